// The end-to-end run's key script played against the game's own logic (the recording engine stands in for the
// real one): read as the window hook reads it and delivered as the hook delivers it, one present per frame, it
// passes the title, types every stop of level 1 right, shows a grade and leaves with Escape, and each screenshot
// frame shows what the run checks in it.
#include <gtest/gtest.h>

#include <cctype>
#include <set>

#include "../support/LogText.h"
#include "EndToEndPlan.h"
#include "GameTestSupport.h"
#include "Platform/Window/KWindowHook.h"

using namespace endtoend;

namespace {

// The game's keyboard codes of the virtual keys the script uses.
int KeyCodeOf(K_BYTE virtualKey) {
  if (virtualKey >= 'A' && virtualKey <= 'Z') return LetterKeyCode(static_cast<char>(std::tolower(virtualKey)));
  switch (virtualKey) {
    case K_VK_RETURN: return 0x1C;
    case K_VK_SPACE: return kKeySpace;
    case K_VK_ESCAPE: return kKeyEscape;
    default: return -1;
  }
}

TEST(EndToEndPlan, TheScriptPlaysLevelOneToAGradeAndEscapeLeaves) {
  recorder.Reset();
  WriteRouteTable(ReadWholeFile(PINDRO_ROUTE_SOURCE));
  std::vector<std::string> targets = LevelOneTargets(PINDRO_ROUTE_SOURCE);
  ASSERT_EQ(targets.size(), 8u);
  Plan plan = MakePlan(targets);

  std::vector<std::string> messages;
  std::vector<KWindowHookKey> keys = KWindowHookParseKeyScript(plan.script, &messages);
  EXPECT_EQ(messages, std::vector<std::string>{});
  ASSERT_FALSE(keys.empty());

  PindroLoop loop;
  ASSERT_EQ(StartPindro(&loop), 0);
  // The window's first paint and the engine's first clear come before the game's first frame.
  std::uint32_t presented = 2;
  std::size_t next = 0;
  std::set<int> held;
  bool sawTitle = false, sawRide = false, sawResult = false;
  int framesRun = 0;
  bool running = true;
  while (running && framesRun < 10000) {
    // The pump at the start of a frame delivers the keys of every frame presented so far.
    for (; next < keys.size() && keys[next].frame <= presented; ++next) {
      int code = KeyCodeOf(keys[next].virtualKey);
      ASSERT_NE(code, -1) << "a key the game does not know";
      if (keys[next].down) held.insert(code);
      else held.erase(code);
    }
    recorder.keysDown = held;
    recorder.firstPressedInput = held.empty() ? 0 : *held.begin();
    running = StepPindroFrame(&loop);
    ++framesRun;
    if (!running) break;
    ++presented;
    if (presented == static_cast<std::uint32_t>(kTitleShot)) {
      sawTitle = true;
      EXPECT_EQ(loop.screenState, 0);
      EXPECT_FALSE(loop.titlePassed) << "the title with its prompt";
    }
    if (presented == static_cast<std::uint32_t>(plan.rideShot)) {
      sawRide = true;
      ASSERT_EQ(loop.screenState, 1);
      EXPECT_EQ(loop.game->currentRow, 0) << "the first stop";
      EXPECT_EQ(loop.game->doorOffset, 130) << "the door is open";
      EXPECT_FALSE(loop.game->doorPhase || loop.game->advancing) << "typing";
      EXPECT_EQ(loop.game->typedCount, 0) << "nothing typed yet";
    }
    if (presented == static_cast<std::uint32_t>(plan.resultShot)) {
      sawResult = true;
      ASSERT_EQ(loop.screenState, 2);
      EXPECT_EQ(loop.rideResult, -1) << "the route was finished, not timed out";
      EXPECT_GT(loop.resultFrames, kGradeAfter) << "the grade shows";
      EXPECT_LE(loop.resultFrames, kLeaveAfter) << "no prompt yet";
      EXPECT_STREQ(GradeForFrames(loop.routeLevelId, loop.framesUsed), "A");
    }
  }
  EXPECT_FALSE(running) << "the game still runs after " << framesRun << " frames";
  EXPECT_TRUE(sawTitle && sawRide && sawResult);
  EXPECT_EQ(presented, static_cast<std::uint32_t>(plan.lastFrame)) << "Escape ends the frame after its own";
  EXPECT_EQ(loop.screenState, 2) << "left from the result";
  EndPindro(&loop);
}

}  // namespace
