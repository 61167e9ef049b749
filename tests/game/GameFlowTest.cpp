// The game's screens frame by frame: start-up, the title, the level selection with its frame lock, the ride's
// start, the result with its grade and cue, and leaving.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <string>
#include <vector>

#include "GameTestSupport.h"

namespace {

const char kRoutes[] = "1,1,A,a,a\n1,1,B,b,b\n";

class GameFlowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    recorder.Reset();
    WriteRouteTable(kRoutes);
  }
  void TearDown() override {
    DeleteTypingGame(loop.game);
    loop.game = nullptr;
  }

  void Start() { ASSERT_EQ(0, StartPindro(&loop)); }
  // One frame with the given input; returns the calls it made.
  std::vector<std::string> Frame(std::set<int> keys = {}, int firstPressed = 0) {
    recorder.keysDown = std::move(keys);
    recorder.firstPressedInput = firstPressed;
    std::size_t before = recorder.calls.size();
    running = StepPindroFrame(&loop);
    return recorder.CallsSince(before);
  }
  void Frames(int count) {
    for (int i = 0; i < count; ++i) Frame();
  }
  static bool Has(const std::vector<std::string>& calls, const std::string& call) {
    for (const std::string& c : calls)
      if (c == call) return true;
    return false;
  }
  // From the title into the level selection.
  void PassTitle() {
    Frame({}, 57);
    ASSERT_TRUE(loop.titlePassed);
  }

  PindroLoop loop;
  bool running = true;
};

TEST_F(GameFlowTest, StartUpConfiguresTheEngineAndLoadsInOrder) {
  Start();
  EXPECT_EQ((std::vector<std::string>{
                "ChangeWindowMode(0)",
                "SetWindowCaption(Pindro)",
                "InitializeEngine()",
                "SetScreenMode(1600,900,24,60)",
                "SelectDrawTarget(-2)",
                "SetClearColor(0,0,255)",
                "LoadGraphicFile(file\\titles.png,0)",
                "LoadSoundFile(SE\\choice.ogg,3,-1)",
                "LoadSoundFile(SE\\select.ogg,3,-1)",
                "LoadSoundFile(SE\\success.ogg,3,-1)",
                "LoadSoundFile(SE\\failure.ogg,3,-1)",
                "LoadSoundFile(SE\\bgm.ogg,3,-1)",
                "LoadGraphicFile(file\\PressAnyKey.png,0)",
                "LoadGraphicFile(file\\titles2.png,0)",
                "LoadGraphicFile(file\\titles3.png,0)",
                "LoadGraphicFile(file\\titles1.png,0)",
                "LoadGraphicFile(file\\result.png,0)",
                "CreateFontToHandle(null,32,-1,0,-1,-1,0,-1)",
                "CreateFontToHandle(null,96,-1,0,-1,-1,0,-1)",
            }),
            recorder.calls);
}

TEST_F(GameFlowTest, FailedEngineStartEndsAtOnce) {
  recorder.initializeResult = -1;
  EXPECT_EQ(-1, RunPindro());
  EXPECT_EQ((std::vector<std::string>{"ChangeWindowMode(0)", "SetWindowCaption(Pindro)", "InitializeEngine()"}),
            recorder.calls);
}

TEST_F(GameFlowTest, QuitOrEscapeEndsTheLoopAndTheEngine) {
  recorder.quitAfterFrames = 3;
  EXPECT_EQ(0, RunPindro());
  EXPECT_EQ("TerminateEngine()", recorder.calls.back());
  EXPECT_EQ(3u, recorder.Matching("PresentFrame").size());

  recorder.quitAfterFrames = -1;
  Start();
  Frame();
  EXPECT_TRUE(running);
  Frame({kKeyEscape});
  EXPECT_FALSE(running);
}

TEST_F(GameFlowTest, TitleShowsTheBlinkingPromptAndPassesOnAnyInputAtOnce) {
  Start();
  std::vector<std::string> calls = Frame();
  EXPECT_EQ((std::vector<std::string>{"DrawGraphicAt(0,0,titles.png,1)", "SetDrawBlending(1,255)",
                                      "DrawGraphicRotated(320,200,0.5,0.000000,PressAnyKey.png,1,0)",
                                      "SetDrawBlending(0,255)", "PresentFrame()"}),
            calls);
  // The alpha follows 155 - trunc(cos(phase) * -100), truncated toward zero.
  for (int frame = 1; frame < 30; ++frame) {
    double phase = frame * 0.15;
    int alpha = 155 - static_cast<int>(std::cos(phase) * -100.0);
    SCOPED_TRACE(frame);
    EXPECT_TRUE(Has(Frame(), "SetDrawBlending(1," + std::to_string(alpha) + ")"));
  }
  // No frame lock on the title: an input passes it in the very frame, and the level picture is drawn over it.
  calls = Frame({}, 30);
  EXPECT_TRUE(loop.titlePassed);
  EXPECT_EQ((std::vector<std::string>{"PlaySoundHandle(select.ogg,1,1)", "DrawGraphicAt(0,0,titles.png,1)",
                                      "DrawGraphicAt(0,0,titles2.png,1)", "PresentFrame()"}),
            calls);
}

TEST_F(GameFlowTest, LevelSelectionStepsEveryElevenFramesAndClamps) {
  Start();
  PassTitle();
  // Held Right: accepted on the 11th frame after the last action, then every 11 frames.
  int accepted = 0;
  for (int frame = 1; frame <= 33; ++frame) {
    std::vector<std::string> calls = Frame({kKeyRight});
    if (Has(calls, "PlaySoundHandle(choice.ogg,1,1)")) {
      ++accepted;
      EXPECT_EQ(0, frame % 11) << frame;
    }
  }
  EXPECT_EQ(3, accepted);
  EXPECT_EQ(3, loop.selectedLevel);  // 1 -> 2 -> 3 -> still 3, with the sound each time
  EXPECT_TRUE(Has(Frame(), "DrawGraphicAt(0,0,titles1.png,1)"));

  // Left and Right together: only Left is taken in that frame, and Space in it starts nothing.
  Frames(10);
  std::size_t choices = recorder.Matching("PlaySoundHandle(choice").size();
  std::vector<std::string> calls = Frame({kKeyLeft, kKeyRight, kKeySpace});
  EXPECT_EQ(choices + 1, recorder.Matching("PlaySoundHandle(choice").size());
  EXPECT_EQ(2, loop.selectedLevel);
  EXPECT_EQ(0, loop.screenState);
  EXPECT_TRUE(Has(calls, "DrawGraphicAt(0,0,titles3.png,1)"));
}

TEST_F(GameFlowTest, SpaceStartsTheRideAfterTheLock) {
  Start();
  PassTitle();
  Frames(9);
  Frame({kKeySpace});  // the 10th frame: still locked
  EXPECT_EQ(0, loop.screenState);
  std::vector<std::string> calls = Frame({kKeySpace});
  EXPECT_EQ(1, loop.screenState);
  EXPECT_EQ(1, loop.routeLevelId);
  ASSERT_NE(nullptr, loop.game);
  EXPECT_TRUE(Has(calls, "PlaySoundHandle(select.ogg,1,1)"));
}

// A missing or broken route table starts no ride, and the log says why.
TEST_F(GameFlowTest, BrokenRouteTableStartsNoRide) {
  struct Case {
    const char* name;
    const char* table;  // NULL: no file
    const char* logged;
  };
  const Case cases[] = {
      {"no playable row", "9,9,x,y,z\n",
       "WriteLogText(路線表 file\\Textdata.csv にレベル 1 の走行できる行がないため走行を始められません\n)"},
      {"empty", "", "WriteLogText(路線表 file\\Textdata.csv にレベル 1 の走行できる行がないため走行を始められません\n)"},
      {"missing", nullptr, "WriteLogText(路線表 file\\Textdata.csv を開けないため走行を始められません\n)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    recorder.Reset();
    loop = PindroLoop();
    if (c.table != nullptr)
      WriteRouteTable(c.table);
    else
      RemoveRouteTable();
    Start();
    PassTitle();
    Frames(10);
    std::vector<std::string> calls = Frame({kKeySpace});
    EXPECT_EQ(0, loop.screenState);
    EXPECT_EQ(nullptr, loop.game);
    EXPECT_FALSE(Has(calls, "PlaySoundHandle(select.ogg,1,1)"));
    EXPECT_TRUE(Has(calls, c.logged));
  }
}

TEST_F(GameFlowTest, RideFrameRestartsMusicAndDrawsTheBand) {
  Start();
  PassTitle();
  Frames(10);
  Frame({kKeySpace});
  std::vector<std::string> calls = Frame();
  EXPECT_TRUE(Has(calls, "PlaySoundHandle(bgm.ogg,1,1)"));
  EXPECT_TRUE(Has(calls, "DrawRectangle(50,400,590,450,000000,1)"));
  recorder.bgmPlaying = 1;
  EXPECT_FALSE(Has(Frame(), "PlaySoundHandle(bgm.ogg,1,1)"));
  recorder.bgmPlaying = -1;  // a sound that failed to load is not restarted every frame
  EXPECT_FALSE(Has(Frame(), "PlaySoundHandle(bgm.ogg,1,1)"));
}

// Grades by level and frames used: strict bounds, F for time over.
TEST_F(GameFlowTest, GradeBounds) {
  const struct {
    int level, frames;
    const char* grade;
  } cases[] = {{1, 839, "A"},  {1, 840, "B"},  {1, 1199, "B"}, {1, 1200, "C"}, {1, 1560, "D"},
               {2, 1079, "A"}, {2, 1080, "B"}, {2, 1800, "D"}, {3, 1379, "A"}, {3, 1740, "C"},
               {3, 2099, "C"}, {3, 2100, "D"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.level) + "/" + std::to_string(c.frames));
    EXPECT_STREQ(c.grade, GradeForFrames(c.level, c.frames));
  }
}

class ResultScreenTest : public GameFlowTest {
 protected:
  void EnterResult(int rideResult, int framesUsed) {
    Start();
    loop.screenState = 2;
    loop.rideResult = rideResult;
    loop.framesUsed = framesUsed;
    loop.routeLevelId = 1;
    loop.game = NewTypingGame(1);
  }
};

TEST_F(ResultScreenTest, GradeAndCueComeOnFrame92AndInputLeavesFrom152) {
  EnterResult(-1, 900);
  for (int frame = 1; frame <= 91; ++frame) {
    std::vector<std::string> calls = Frame({}, 30);
    ASSERT_EQ(2, loop.screenState) << frame;
    EXPECT_FALSE(Has(calls, "DrawFormattedTextWithFont(520,300,ffffff,font96,B)")) << frame;
    EXPECT_TRUE(Has(calls, "DrawFormattedTextWithFont(320,240,ffffff,font32,あなたの成績は...)"));
  }
  std::vector<std::string> calls = Frame();
  EXPECT_TRUE(Has(calls, "PlaySoundHandle(success.ogg,1,1)"));
  EXPECT_TRUE(Has(calls, "DrawFormattedTextWithFont(520,300,ffffff,font96,B)"));
  // The grade and the caption, each ringed by sixteen dark copies.
  EXPECT_EQ(34u, recorder.Matching("DrawFormattedTextWithFont(", recorder.calls.size() - calls.size()).size());
  Frames(59);
  EXPECT_EQ(1u, recorder.Matching("PlaySoundHandle(success").size());  // once per result screen
  EXPECT_EQ(2, loop.screenState);
  calls = Frame({}, 30);  // the 152nd frame leaves
  EXPECT_EQ(0, loop.screenState);
  EXPECT_FALSE(loop.titlePassed);
  EXPECT_EQ(nullptr, loop.game);
  EXPECT_FALSE(Has(calls, "DrawFormattedTextWithFont(520,300,ffffff,font96,B)"));
  EXPECT_TRUE(Has(calls, "DrawGraphicRotated(320,420,0.5,0.000000,PressAnyKey.png,1,0)"));
  EXPECT_TRUE(Has(calls, "DrawFormattedTextWithFont(320,240,ffffff,font32,あなたの成績は...)"));
}

TEST_F(ResultScreenTest, TimeOverShowsFAndPlaysTheFailureCueAfterDrawingIt) {
  EnterResult(1, 10);
  Frames(91);
  std::vector<std::string> calls = Frame();
  ASSERT_TRUE(Has(calls, "DrawFormattedTextWithFont(520,300,9b9b64,font96,F)"));
  ASSERT_TRUE(Has(calls, "PlaySoundHandle(failure.ogg,1,1)"));
  auto at = [&](const std::string& call) { return std::find(calls.begin(), calls.end(), call) - calls.begin(); };
  EXPECT_LT(at("DrawFormattedTextWithFont(520,300,9b9b64,font96,F)"), at("PlaySoundHandle(failure.ogg,1,1)"));
  // The dark ring: sixteen copies on an ellipse of radii 3 and 2 around the letter.
  EXPECT_TRUE(Has(calls, "DrawFormattedTextWithFont(520,302,141414,font96,F)"));
  EXPECT_TRUE(Has(calls, "DrawFormattedTextWithFont(523,300,141414,font96,F)"));
}

TEST_F(ResultScreenTest, LevelIsKeptForTheNextRideAndEscapeFreesTheRide) {
  std::string table;
  for (int i = 0; i < 8; ++i) table += "1,1,m,s,a\n";
  WriteRouteTable(table + "2,2,m,s,b\n");
  EnterResult(-1, 100);
  loop.selectedLevel = 2;
  Frames(151);
  Frame({}, 30);  // leave the result
  Frame({}, 30);  // the key still down passes the title at once
  EXPECT_TRUE(loop.titlePassed);
  EXPECT_EQ(2, loop.selectedLevel);
  Frames(10);
  Frame({kKeySpace});
  ASSERT_EQ(1, loop.screenState);
  Frame({kKeyEscape});
  EXPECT_FALSE(running);
  EXPECT_EQ(0, EndPindro(&loop));
  EXPECT_EQ(nullptr, loop.game);
  EXPECT_EQ("TerminateEngine()", recorder.calls.back());
}

}  // namespace
