// Pindro end to end: the built game runs in a real window (under xvfb-run, sound on SDL's dummy driver) with a
// key script that passes the title, starts level 1, types every stop of the route right and leaves the result
// with Escape. Screenshots of the title, of the first stop and of the result are checked: the title shows its
// picture, the first stop's sign carries ink where its three texts belong, the result shows a grade (not F), and
// the game exits with 0.
//
// The key script and the frames of the screenshots come from EndToEndPlan.h.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "EndToEndGame.h"
#include "EndToEndPlan.h"

using namespace endtoend;

namespace {

// The plan's run with its three screenshots.
int RunGame(const Plan& plan) {
  const std::string shots = std::to_string(kTitleShot) + ":title.png;" + std::to_string(plan.rideShot) +
                            ":ride.png;" + std::to_string(plan.resultShot) + ":result.png";
  return RunGameWith(plan.script, shots);
}

// Pixels of a rectangle whose channels are all at most `level` (ink of the black sign texts).
int CountDark(const Picture& p, int left, int top, int right, int bottom, int level) {
  int count = 0;
  for (int y = top; y < bottom; ++y)
    for (int x = left; x < right; ++x) {
      const std::uint8_t* c = p.At(x, y);
      if (c[0] <= level && c[1] <= level && c[2] <= level) ++count;
    }
  return count;
}

int CountBright(const Picture& p, int left, int top, int right, int bottom, int level) {
  int count = 0;
  for (int y = top; y < bottom; ++y)
    for (int x = left; x < right; ++x) {
      const std::uint8_t* c = p.At(x, y);
      if (c[0] >= level && c[1] >= level && c[2] >= level) ++count;
    }
  return count;
}

bool Near(const std::uint8_t* a, const std::uint8_t* b, int tolerance) {
  for (int i = 0; i < 3; ++i)
    if (std::abs(static_cast<int>(a[i]) - static_cast<int>(b[i])) > tolerance) return false;
  return true;
}

TEST(EndToEnd, LevelOneIsPlayedToAGradeAndEscapeEndsTheGame) {
  std::vector<std::string> targets = LevelOneTargets(kRunFolder + "/file/Textdata.csv");
  ASSERT_FALSE(targets.empty()) << "no level 1 in the route table";
  Plan plan = MakePlan(targets);
  ASSERT_EQ(RunGame(plan), 0) << "the game did not end with 0 after Escape at frame " << plan.lastFrame;

  // The title: its picture as drawn (the screen has 16-bit colour), away from the blinking prompt.
  Picture title, titlePicture;
  ASSERT_TRUE(ReadPicture("title.png", &title));
  ASSERT_TRUE(ReadPicture(kRunFolder + "/file/titles.png", &titlePicture));
  ASSERT_EQ(title.width, 640);
  ASSERT_EQ(title.height, 480);
  int compared = 0, differing = 0;
  for (int y = 4; y < 480; y += 8)
    for (int x = 4; x < 640; x += 8) {
      if (y >= 170 && y < 230) continue;  // the prompt
      ++compared;
      if (!Near(title.At(x, y), titlePicture.At(x, y), 12)) ++differing;
    }
  EXPECT_EQ(differing, 0) << "of " << compared << " points of the title";

  // The first stop: the sign's plate is plain where no text stands, and its three texts have ink.
  Picture ride;
  ASSERT_TRUE(ReadPicture("ride.png", &ride));
  ASSERT_EQ(ride.width, 640);
  ASSERT_EQ(ride.height, 480);
  EXPECT_EQ(CountDark(ride, 140, 120, 200, 210, 100), 0) << "the plate left of the texts";
  EXPECT_GT(CountBright(ride, 140, 120, 200, 210, 200), 60 * 90 / 2) << "the plate is light";
  EXPECT_GT(CountDark(ride, 260, 128, 420, 166, 100), 150) << "the stop's name";
  EXPECT_GT(CountDark(ride, 260, 167, 400, 188, 100), 40) << "its reading";
  EXPECT_GT(CountDark(ride, 260, 189, 400, 212, 100), 40) << "what to type";

  // The result: the grade, white in a dark outline, stands in the box where the plain picture has one colour.
  Picture result, resultPicture;
  ASSERT_TRUE(ReadPicture("result.png", &result));
  ASSERT_TRUE(ReadPicture(kRunFolder + "/file/result.png", &resultPicture));
  ASSERT_EQ(result.width, 640);
  ASSERT_EQ(result.height, 480);
  int changed = 0;
  for (int y = 300; y < 390; ++y)
    for (int x = 515; x < 605; ++x)
      if (!Near(result.At(x, y), resultPicture.At(x, y), 12)) ++changed;
  EXPECT_GT(changed, 800) << "the grade's area is the plain picture";
  EXPECT_GT(CountBright(result, 515, 300, 605, 390, 235), 400) << "a grade A to D is white (F is not)";
  EXPECT_GT(CountDark(result, 505, 295, 615, 395, 40), 200) << "the grade's outline";
}

// Without "winmm.dll" the engine's clock falls back to the performance counter: keys are read, the ride is
// played to a grade, and the log is written.
TEST(EndToEnd, WithoutWinmmTheClockFallsBackAndTheGameIsPlayed) {
  std::vector<std::string> targets = LevelOneTargets(kRunFolder + "/file/Textdata.csv");
  ASSERT_FALSE(targets.empty()) << "no level 1 in the route table";
  Plan plan = MakePlan(targets);
  std::remove("Log.txt");
  setenv("KELVO_ABSENT_MODULES", "winmm.dll", 1);
  const int status = RunGame(plan);
  unsetenv("KELVO_ABSENT_MODULES");
  ASSERT_EQ(status, 0) << "the game did not end with 0 after Escape at frame " << plan.lastFrame;
  Picture result;
  ASSERT_TRUE(ReadPicture("result.png", &result));
  EXPECT_GT(CountBright(result, 515, 300, 605, 390, 235), 400) << "a grade A to D is white (F is not)";
  std::ifstream logFile("Log.txt", std::ios::binary);
  std::stringstream log;
  log << logFile.rdbuf();
  // The timer check of start-up: the multimedia timer never moves, the counter does (code page 932 text).
  EXPECT_NE(log.str().find("\x83\x7D\x83\x8B\x83\x60\x83\x81\x83\x66\x83\x42\x83\x41\x83\x5E\x83\x43\x83\x7D\x81\x5B\x81\x46\x30"),
            std::string::npos)
      << "the log holds the timer check";
}

}  // namespace
