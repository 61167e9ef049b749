// The game's screens drawn on the Direct3D 9 device match those of the software renderer. One key script plays
// level 1 three times: on the software renderer (KELVO_D3D9=none), through the device's fixed-function stages
// (fixed) and through its pixel shaders (shaders), and the same frames are captured each time: the title, the level
// selection, the first stop's door opening, the stop half typed, its door closing, the move to the next stop and the
// result with its grade.
//
// The game's screen has 16-bit colour, so the pictures are compared in its steps: 5 bits of red and blue, 6 of
// green. Only differences inherent in the two renderers pass: the device rounds where the software kernels truncate
// an integer product (one step for each blend stacked on a pixel, at most two in the game's screens), and edge
// pixels of rotated or scaled pictures, where the two sample differently, bounded by the length of such edges.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "EndToEndGame.h"
#include "EndToEndPlan.h"

using namespace endtoend;

namespace {

constexpr int kStackedSteps = 2;        // the most blends stacked on one pixel of the game's screens
constexpr int kEdgePixels = 2 * (640 + 480);  // pixels on the edges of rotated or scaled pictures of one screen

struct Screen {
  const char* name;
  int frame;
};

// The frames of the screens, timed by the plan's phases for the first stop.
std::vector<Screen> Screens(const Plan& plan, const std::string& firstTarget) {
  const int opening = kSpaceKey + 1 + kOpenFrames / 2;
  const int typingStart = plan.rideShot;
  const int lastLetter = typingStart + 2 * static_cast<int>(firstTarget.size()) - 1;
  return {{"title", kTitleShot},
          {"level selection", kTitleKey + 10},
          {"door opening", opening},
          {"half typed", typingStart + static_cast<int>(firstTarget.size())},
          {"door closing", lastLetter + kCloseFrames / 2},
          {"moving", lastLetter + kCloseFrames + kMoveFrames / 2},
          {"grade", plan.resultShot}};
}

std::string ShotFile(const std::string& profile, const Screen& screen) {
  std::string name = profile + "-" + screen.name + ".png";
  std::replace(name.begin(), name.end(), ' ', '-');
  return name;
}

// The game played once under a profile, its screenshots written with the profile's name.
bool PlayUnder(const std::string& profile, const Plan& plan, const std::vector<Screen>& screens) {
  std::string shots;
  for (const Screen& s : screens) shots += std::to_string(s.frame) + ":" + ShotFile(profile, s) + ";";
  setenv("KELVO_D3D9", profile.c_str(), 1);
  const int status = RunGameWith(plan.script, shots);
  unsetenv("KELVO_D3D9");
  return status == 0;
}

struct Difference {
  int maxSteps = 0;       // the largest difference of one channel, in the screen's steps
  int overStacked = 0;    // pixels differing by more than the stacked blends explain
};

Difference Compare(const Picture& a, const Picture& b) {
  Difference d;
  for (int y = 0; y < a.height; ++y)
    for (int x = 0; x < a.width; ++x) {
      int worst = 0;
      for (int c = 0; c < 3; ++c) {
        const int shift = c == 1 ? 2 : 3;  // 6 bits of green, 5 of red and blue
        worst = std::max(worst, std::abs((a.At(x, y)[c] >> shift) - (b.At(x, y)[c] >> shift)));
      }
      d.maxSteps = std::max(d.maxSteps, worst);
      if (worst > kStackedSteps) ++d.overStacked;
    }
  return d;
}

class ProfileScreens : public ::testing::TestWithParam<const char*> {
 protected:
  static void SetUpTestSuite() {
    const std::vector<std::string> targets = LevelOneTargets(kRunFolder + "/file/Textdata.csv");
    if (targets.empty()) return;
    plan_ = MakePlan(targets);
    screens_ = Screens(plan_, targets.front());
    for (const char* profile : {"none", "fixed", "shaders"}) played_[profile] = PlayUnder(profile, plan_, screens_);
  }
  static Plan plan_;
  static std::vector<Screen> screens_;
  static std::map<std::string, bool> played_;
};
Plan ProfileScreens::plan_;
std::vector<Screen> ProfileScreens::screens_;
std::map<std::string, bool> ProfileScreens::played_;

TEST_P(ProfileScreens, EveryScreenMatchesTheSoftwareRenderers) {
  const std::string profile = GetParam();
  ASSERT_FALSE(screens_.empty()) << "no level 1 in the route table";
  ASSERT_TRUE(played_["none"]) << "the game did not play through on the software renderer";
  ASSERT_TRUE(played_[profile]) << "the game did not play through under " << profile;
  for (const Screen& screen : screens_) {
    SCOPED_TRACE(screen.name);
    Picture software, device;
    ASSERT_TRUE(ReadPicture(ShotFile("none", screen), &software));
    ASSERT_TRUE(ReadPicture(ShotFile(profile, screen), &device));
    ASSERT_EQ(device.width, software.width);
    ASSERT_EQ(device.height, software.height);
    const Difference d = Compare(software, device);
    std::printf("%s, %s: largest difference %d steps, %d pixels beyond %d steps\n", profile.c_str(), screen.name,
                d.maxSteps, d.overStacked, kStackedSteps);
    EXPECT_LE(d.overStacked, kEdgePixels) << "pixels differing by more than " << kStackedSteps << " steps";
  }
}

INSTANTIATE_TEST_SUITE_P(Device, ProfileScreens, ::testing::Values("fixed", "shaders"));

}  // namespace
