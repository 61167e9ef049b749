// The ride frame by frame: phase lengths, the sounds in order, judging of typed letters, hold counts, the time
// limit and the end of the route.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "GameTestSupport.h"

namespace {

constexpr int kOpeningFrames = 26;
constexpr int kClosingFrames = 26;
constexpr int kMovingFrames = 64;

class RideTest : public ::testing::Test {
 protected:
  void StartRide(const std::string& table, int level = 1) {
    recorder.Reset();
    WriteRouteTable(table);
    game = NewTypingGame(level);
    ASSERT_NE(nullptr, game);
  }
  void TearDown() override {
    DeleteTypingGame(game);
    recorder.keysDown.clear();
  }

  // Runs `frames` frames with nothing held; returns the last result.
  int Run(int frames) {
    int result = 0;
    for (int i = 0; i < frames; ++i) result = game->UpdateTypingGame();
    return result;
  }
  // Types `letters` one per frame, releasing between letters (two frames a letter).
  void Type(const std::string& letters) {
    for (char c : letters) {
      HoldLetters(std::string(1, c));
      game->UpdateTypingGame();
      HoldLetters("");
      game->UpdateTypingGame();
    }
  }
  std::vector<std::string> Sounds(std::size_t from = 0) const { return recorder.Matching("PlaySoundHandle", from); }
  bool Typing() const { return !game->doorPhase && !game->advancing; }

  TypingGame* game = nullptr;
};

const char kTwoStops[] = "1,1,First,f,ab\n1,1,Second,s,cd\n2,2,Other,o,zz\n";

TEST_F(RideTest, StopGoesThroughOpeningTypingClosingAndMoving) {
  StartRide(kTwoStops);
  EXPECT_EQ(0, game->currentRow);
  EXPECT_EQ(0, game->UpdateTypingGame());
  // The first frame already opens the door with its sound.
  EXPECT_EQ(std::vector<std::string>{"PlaySoundHandle(open_door.ogg,1,1)"}, Sounds());
  Run(kOpeningFrames - 2);
  EXPECT_FALSE(Typing());
  Run(1);
  EXPECT_TRUE(Typing());
  EXPECT_EQ(130, game->doorOffset);

  std::size_t before = recorder.calls.size();
  Type("ab");  // the frame after the completing letter is already a closing frame
  EXPECT_EQ((std::vector<std::string>{"PlaySoundHandle(typing.ogg,1,1)", "PlaySoundHandle(answer_right.ogg,1,1)",
                                      "PlaySoundHandle(typing.ogg,1,1)", "PlaySoundHandle(close_door.ogg,1,1)"}),
            Sounds(before));
  EXPECT_EQ(3, game->typingFrames);
  EXPECT_EQ(125, game->doorOffset);

  Run(kClosingFrames - 2);
  EXPECT_EQ(5, game->doorOffset);
  EXPECT_FALSE(game->advancing);
  before = recorder.calls.size();
  Run(1);
  EXPECT_TRUE(game->advancing);
  EXPECT_FALSE(game->doorPhase);
  EXPECT_EQ(0, game->doorOffset);

  Run(kMovingFrames - 1);
  EXPECT_EQ(0, game->currentRow);
  EXPECT_EQ(630, game->scrollOffset);
  EXPECT_EQ(0, Run(1));
  EXPECT_EQ(1, game->currentRow);
  EXPECT_EQ(0, game->scrollOffset);
  EXPECT_TRUE(game->doorPhase && game->advancing);
  EXPECT_EQ(std::vector<std::string>{"PlaySoundHandle(transportation.ogg,1,1)"}, Sounds(before));
  EXPECT_EQ(3, game->typingFrames);  // only typing frames count
}

TEST_F(RideTest, RouteEndsAfterTheMoveFromTheLastStop) {
  StartRide(kTwoStops);
  Run(kOpeningFrames);
  Type("ab");
  Run(kClosingFrames - 1 + kMovingFrames);
  ASSERT_EQ(1, game->currentRow);
  Run(kOpeningFrames);
  Type("cd");
  EXPECT_EQ(0, Run(kClosingFrames - 1 + kMovingFrames - 1));
  EXPECT_EQ(-1, game->UpdateTypingGame());  // row 2 belongs to level 2
  EXPECT_EQ(2, game->currentRow);
}

TEST_F(RideTest, RouteEndsAtTheEndOfTheTable) {
  std::string table;
  for (int i = 0; i < 50; ++i) table += "2,3,m,s,a\n";
  StartRide(table, 3);
  ASSERT_EQ(25, game->currentRow);
  int result = 0;
  for (int stop = 25; stop < 50 && result == 0; ++stop) {
    // One typing frame with nothing held: the release during the move was not sampled.
    Run(kOpeningFrames + 1);
    Type("a");
    result = Run(kClosingFrames - 1 + kMovingFrames);
  }
  EXPECT_EQ(-1, result);  // the stop after row 49 belongs to no level
  EXPECT_EQ(50, game->currentRow);
}

TEST_F(RideTest, LettersOfOneFrameAreJudgedAlphabetically) {
  StartRide("1,1,m,s,ba\n");
  Run(kOpeningFrames);
  std::size_t before = recorder.calls.size();
  HoldLetters("ab");  // 'a' is judged first: wrong at position 0; then 'b' is right
  game->UpdateTypingGame();
  EXPECT_EQ(1, game->typedCount);
  EXPECT_EQ((std::vector<std::string>{"PlaySoundHandle(answer_wrong.ogg,1,1)", "PlaySoundHandle(typing.ogg,1,1)",
                                      "PlaySoundHandle(typing.ogg,1,1)"}),
            Sounds(before));
  // Still held: no new press.
  game->UpdateTypingGame();
  EXPECT_EQ(1, game->typedCount);
}

TEST_F(RideTest, LetterAfterTheCompletingOneMeetsTheEndOfTheText) {
  StartRide("1,1,m,s,ab\n");
  Run(kOpeningFrames);
  Type("a");
  std::size_t before = recorder.calls.size();
  HoldLetters("bc");  // 'b' completes the stop; 'c' finds the end of the text
  game->UpdateTypingGame();
  EXPECT_EQ(0, game->typedCount);
  EXPECT_TRUE(game->doorPhase);
  EXPECT_EQ((std::vector<std::string>{"PlaySoundHandle(answer_right.ogg,1,1)", "PlaySoundHandle(typing.ogg,1,1)",
                                      "PlaySoundHandle(answer_wrong.ogg,1,1)", "PlaySoundHandle(typing.ogg,1,1)"}),
            Sounds(before));
}

TEST_F(RideTest, HoldCountsChangeOnlyInTypingFrames) {
  StartRide("1,1,m,s,aa\n1,1,m,s,ab\n");
  HoldLetters("a");  // pressed while the door opens...
  Run(kOpeningFrames);
  EXPECT_EQ(0, game->heldFrames['a']);
  game->UpdateTypingGame();  // ...counts as new in the first typing frame
  EXPECT_EQ(1, game->typedCount);
  game->UpdateTypingGame();  // held: no second press
  EXPECT_EQ(2, game->heldFrames['a']);
  EXPECT_EQ(1, game->typedCount);
  HoldLetters("");
  game->UpdateTypingGame();
  HoldLetters("a");
  game->UpdateTypingGame();  // completes "aa"
  EXPECT_TRUE(game->doorPhase);
  // Held from the last typing frame of this stop into the first of the next: not a new press there.
  Run(kClosingFrames + kMovingFrames + kOpeningFrames);
  EXPECT_EQ(1, game->currentRow);
  game->UpdateTypingGame();
  EXPECT_EQ(0, game->typedCount);
  EXPECT_EQ(2, game->heldFrames['a']);
}

TEST_F(RideTest, TimeRunsOutOnTheFrameAfterTheLimit) {
  const struct {
    const char* table;
    int level;
    int limit;
  } cases[] = {{"1,1,m,s,zz\n", 1, 2100}, {"2,2,m,s,zz\n", 1, 2160}, {"2,3,m,s,zz\n", 1, 2460}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit);
    StartRide(c.table, c.level);
    Run(kOpeningFrames);
    EXPECT_EQ(0, Run(c.limit));
    EXPECT_EQ(c.limit, game->typingFrames);
    EXPECT_EQ(1, game->UpdateTypingGame());
    DeleteTypingGame(game);
    game = nullptr;
  }
}

TEST_F(RideTest, ShiftDoesNotMatterAndUpperCaseTargetsCannotBeCompleted) {
  StartRide("1,1,m,s,Ab\n");
  Run(kOpeningFrames);
  recorder.keysDown = {0x2A, LetterKeyCode('a')};  // left Shift with A
  game->UpdateTypingGame();
  EXPECT_EQ(0, game->typedCount);
  EXPECT_FALSE(game->doorPhase);
}

TEST_F(RideTest, DeleteReleasesEveryHandle) {
  StartRide(kTwoStops);
  std::size_t before = recorder.calls.size();
  DeleteTypingGame(game);
  game = nullptr;
  EXPECT_EQ(6u + 9u + 1u, recorder.Matching("DeleteHandle", before).size());
}

}  // namespace
