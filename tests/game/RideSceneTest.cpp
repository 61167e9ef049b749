// The ride's drawing: the recorded draw calls by phase and vehicle type, the next stop's sign, the typed letters
// and the clock's needle.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "GameTestSupport.h"

namespace {

// Each test starts from a fresh recorder and a level-1 game over four rows: two level-1 bus stops,
// a third row whose first column is 3 (a vehicle type with no pictures), and one level-2 train
// station.
class RideSceneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    recorder.Reset();
    // The table is written before NewTypingGame, which reads it when the game is created.
    WriteRouteTable(
        "1,1,Ekimae,eki,ekimae\n1,1,Honmachi,hon,honmachi\n3,1,Odd,odd,odd\n2,2,Aoba,ao,aoba\n");
    game = NewTypingGame(1);
    ASSERT_NE(nullptr, game);
  }
  void TearDown() override { DeleteTypingGame(game); }

  // Returns only the calls DrawRideScene made, by slicing the recorder at its size before the
  // call.
  std::vector<std::string> Draw() {
    std::size_t before = recorder.calls.size();
    DrawRideScene(game);
    return recorder.CallsSince(before);
  }

  TypingGame* game = nullptr;
};

TEST_F(RideSceneTest, BusAtAStopWithTheNextStopFarOff) {
  // 130 is the door's fully open offset after the opening phase; the bus door is drawn at -5 × 130
  // = -650, and the next stop's sign and texts sit far to the left, at -2880.
  game->doorOffset = 130;  // open
  EXPECT_EQ((std::vector<std::string>{
                "DrawGraphicRotated(320,240,1,0.000000,bbackground.png,1,0)",
                "DrawGraphicRotated(320,240,1,0.000000,busstop.png,1,0)",
                "DrawGraphicRotated(-320,240,1,0.000000,bbackground.png,1,0)",
                "DrawGraphicRotated(-2880,240,1,0.000000,busstop.png,1,0)",
                "DrawTextWithFont(280,130,Ekimae,000000,font32,0,0)",
                "DrawTextWithDefaultFont(313,170,eki,000000,0)",
                "DrawTextWithDefaultFont(301,190,ekimae,000000,0)",
                "DrawTextWithFont(-2940,130,Honmachi,000000,font32,0,0)",
                "DrawTextWithDefaultFont(-2887,170,hon,000000,0)",
                "DrawTextWithDefaultFont(-2907,190,honmachi,000000,0)",
                "DrawGraphicAt(-650,0,bdoor.png,1)",
                "DrawGraphicRotated(320,240,2,0.000000,margin.png,1,0)",
            }),
            Draw());
}

TEST_F(RideSceneTest, MovingSlidesBackgroundAndSignsAtTheirSpeeds) {
  game->doorOffset = 0;
  // Background copies move with the scroll (320 → 420, -320 → -220), while the signs move five
  // times as fast (320 → 820, -2880 → -2380).
  game->scrollOffset = 100;
  std::vector<std::string> calls = Draw();
  ASSERT_GE(calls.size(), 4u);
  EXPECT_EQ("DrawGraphicRotated(420,240,1,0.000000,bbackground.png,1,0)", calls[0]);
  EXPECT_EQ("DrawGraphicRotated(820,240,1,0.000000,busstop.png,1,0)", calls[1]);
  EXPECT_EQ("DrawGraphicRotated(-220,240,1,0.000000,bbackground.png,1,0)", calls[2]);
  EXPECT_EQ("DrawGraphicRotated(-2380,240,1,0.000000,busstop.png,1,0)", calls[3]);
  // The door is second to last because the margin picture is drawn after it.
  EXPECT_EQ("DrawGraphicAt(0,0,bdoor.png,1)", calls[calls.size() - 2]);
}

TEST_F(RideSceneTest, TrainDoorsPartFromTheMiddle) {
  // Train doors part by two pixels per offset step: the left one goes from 160 to 160 - 2 × 130 =
  // -100, and the right one from 480 to 740.
  game->currentRow = 3;  // the only row of level 2 here: the last stop of its route
  game->startRow = 3;
  const struct {
    int doorOffset;
    const char* left;
    const char* right;
  } cases[] = {
      {0, "DrawGraphicRotated(160,240,1,0.000000,tdoor.png,1,0)", "DrawGraphicRotated(480,240,1,0.000000,tdoor.png,1,1)"},
      {130, "DrawGraphicRotated(-100,240,1,0.000000,tdoor.png,1,0)",
       "DrawGraphicRotated(740,240,1,0.000000,tdoor.png,1,1)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doorOffset);
    game->doorOffset = c.doorOffset;
    std::vector<std::string> calls = Draw();
    // Three pictures, the stop's three texts and the two doors, with no margin drawn after the
    // doors.
    ASSERT_EQ(3u + 3u + 2u, calls.size());  // no next sign and no next texts on the last stop
    EXPECT_EQ("DrawGraphicRotated(320,240,1,0.000000,tbackground.png,1,0)", calls[0]);
    EXPECT_EQ("DrawGraphicRotated(320,240,1,0.000000,tstation.png,1,0)", calls[1]);
    EXPECT_EQ(c.left, calls[6]);
    EXPECT_EQ(c.right, calls[7]);
  }
}

// Row 2's type matches neither picture set, so only its three texts are drawn.
TEST_F(RideSceneTest, UnknownVehicleTypeGetsTextsOnly) {
  game->currentRow = 2;
  std::vector<std::string> calls = Draw();
  ASSERT_EQ(3u, calls.size());
  EXPECT_EQ("DrawTextWithFont(310,130,Odd,000000,font32,0,0)", calls[0]);
}

TEST_F(RideSceneTest, HudShowsTheLettersTypedAndTheNeedle) {
  game->typedCount = 3;
  // Level 1's limit is 2100 frames, so 1050 turns the needle to 2.094395 (2π/3) radians.
  game->typingFrames = 1050;  // half of level 1's limit
  std::size_t before = recorder.calls.size();
  DrawTypingHud(game);
  std::vector<std::string> calls = recorder.CallsSince(before);
  // The typed letters are the first typedCount letters of "ekimae", drawn 10 pixels apart starting
  // at x = 60.
  EXPECT_EQ((std::vector<std::string>{
                "DrawFormattedTextWithDefaultFont(60,420,ffffff,e)",
                "DrawFormattedTextWithDefaultFont(70,420,ffffff,k)",
                "DrawFormattedTextWithDefaultFont(80,420,ffffff,i)",
                "DrawGraphicRotated(550,80,1,0.000000,clock.png,1,0)",
                "DrawGraphicRotated(550,80,1,2.094395,needle.png,1,0)",
            }),
            calls);

  // Nothing typed draws no letters, and at zero frames the needle stays at angle 0 as the last
  // call.
  game->typedCount = 0;
  game->typingFrames = 0;
  before = recorder.calls.size();
  DrawTypingHud(game);
  EXPECT_TRUE(recorder.Matching("DrawFormattedText", before).empty());
  EXPECT_EQ("DrawGraphicRotated(550,80,1,0.000000,needle.png,1,0)", recorder.calls.back());
}

}  // namespace
