// Movie handles on the settable clock: opening, starting, pausing, suspending and resuming, loops and the end,
// the frame callback on every update, the handle limit and failed opens; and with a real Vorbis track played
// through the mixer in manual mode, frames that follow the sound's position.
#include "MovieTestFixture.h"

namespace {

struct CallbackLog {
  int Calls = 0;
  int LastValue = 0;
  int LastShown = -1;
};
CallbackLog Callbacks;

// The frame callback of the tests: converts the current frame and reads the index it shows.
int RecordFrame(MovieHandleRecord* record, int value) {
  ++Callbacks.Calls;
  Callbacks.LastValue = value;
  ConvertTheoraFrameToImage(record->Theora, 1, 0, nullptr);
  const BaseImage* image = record->FrameImage;
  Callbacks.LastShown = ReadMovieFixtureFrameIndex(image->Pixels, image->Pitch, image->Width, image->Height);
  return 0;
}

class MovieHandleTest : public MovieTestFixture {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(MovieTestFixture::SetUp());
    Callbacks = CallbackLog{};
  }
  void TearDown() override {
    DeleteAllHandlesOfType(kMovieHandleType, nullptr);
    MovieTestFixture::TearDown();
  }
  int Open(const char* name, int* width = nullptr, int* height = nullptr) {
    const int flags[2] = {0, 0};
    const int h = OpenMovie(flags, (std::string("C:\\snd\\") + name).c_str(), width, height, 0, nullptr);
    if (h != -1) SetMovieFrameCallback(h, RecordFrame, 77);
    return h;
  }
  // The frame an update shows.
  static int Update(int h) {
    const int calls = Callbacks.Calls;
    EXPECT_EQ(0, UpdateMovieFrame(h, 0));
    EXPECT_EQ(calls + 1, Callbacks.Calls) << "the callback runs on every update";
    return Callbacks.LastShown;
  }
  static MovieFixtureRecipe Recipe(int frames) {
    MovieFixtureRecipe recipe;
    recipe.Frames = frames;
    recipe.Quality = 30;
    return recipe;
  }
};

TEST_F(MovieHandleTest, TheClockDrivesTheFramesThroughStartPauseRestartAndTheEnd) {
  AddMovie("m.ogv", Recipe(30));
  int width = 0, height = 0;
  const int h = Open("m.ogv", &width, &height);
  ASSERT_NE(-1, h);
  EXPECT_EQ(64, width);
  EXPECT_EQ(48, height);
  MovieHandleRecord* r = LookUpMovieHandleRecord(h);
  ASSERT_NE(nullptr, r);
  EXPECT_EQ(1, r->TheoraFlag);
  EXPECT_EQ(1, r->Stopped);
  EXPECT_EQ(1, r->PlayType);
  EXPECT_EQ(0, r->Resume);
  EXPECT_EQ(-1, r->SoundHandle);
  EXPECT_EQ(1000, r->LengthMilliseconds);
  // Stopped, the update shows the first frame and still calls back.
  K_TestAdvanceClock(500);
  EXPECT_EQ(0, Update(h));
  EXPECT_EQ(77, Callbacks.LastValue);

  ASSERT_EQ(0, StartMoviePlayback(h, 0, 0));
  EXPECT_EQ(1, r->PlayType);
  EXPECT_EQ(0, r->Stopped);
  EXPECT_EQ(1, r->Resume);
  const struct {
    int advanceMs, shown;
  } steps[] = {{10, 0}, {100, 3}, {33, 4}, {1, 4}, {100, 7}};
  for (const auto& s : steps) {
    K_TestAdvanceClock(static_cast<K_DWORD>(s.advanceMs));
    EXPECT_EQ(s.shown, Update(h)) << "after " << s.advanceMs;
  }
  // Paused, the clock runs on but the frame stays; a pause of a stopped movie changes nothing.
  K_TestAdvanceClock(40);
  ASSERT_EQ(0, PauseMoviePlayback(h, 0));
  EXPECT_EQ(8, Callbacks.LastShown) << "the pause catches the frame up";
  EXPECT_EQ(1, r->Stopped);
  EXPECT_EQ(0, r->Resume);
  r->Resume = 1;
  ASSERT_EQ(0, PauseMoviePlayback(h, 0));
  EXPECT_EQ(1, r->Resume);
  r->Resume = 0;
  K_TestAdvanceClock(5000);
  EXPECT_EQ(8, Update(h));
  // A resume-only start of a movie paused for good does nothing; a start goes on from the paused frame.
  ASSERT_EQ(0, StartMoviePlayback(h, -1, 1));
  EXPECT_EQ(1, r->Stopped);
  ASSERT_EQ(0, StartMoviePlayback(h, -1, 0));
  K_TestAdvanceClock(70);
  EXPECT_EQ(10, Update(h));
  // Past the end a movie that does not loop holds its last frame, then ends on the next update.
  K_TestAdvanceClock(3000);
  EXPECT_EQ(29, Update(h));
  EXPECT_EQ(0, r->Stopped);
  EXPECT_EQ(29, Update(h));
  EXPECT_EQ(1, r->Stopped);
  EXPECT_EQ(0, r->Resume);
  // Started again it shows its last frame and ends again.
  ASSERT_EQ(0, StartMoviePlayback(h, -1, 0));
  K_TestAdvanceClock(100);
  EXPECT_EQ(29, Update(h));
  EXPECT_EQ(1, r->Stopped);
}

TEST_F(MovieHandleTest, ALoopingMovieWrapsAndAPlayingMovieKeepsItsPlayType) {
  AddMovie("m.ogv", Recipe(30));
  const int h = Open("m.ogv");
  ASSERT_NE(-1, h);
  ASSERT_EQ(0, StartMoviePlayback(h, 3, 0));
  ASSERT_EQ(0, StartMoviePlayback(h, 1, 0));
  MovieHandleRecord* r = LookUpMovieHandleRecord(h);
  EXPECT_EQ(3, r->PlayType);
  const struct {
    int advanceMs, shown;
  } steps[] = {{510, 15}, {500, 0}, {110, 3}, {1000, 3}, {2000, 3}, {900, 0}};
  for (const auto& s : steps) {
    K_TestAdvanceClock(static_cast<K_DWORD>(s.advanceMs));
    EXPECT_EQ(s.shown, Update(h)) << "after " << s.advanceMs;
    EXPECT_EQ(0, r->Stopped);
  }
}

TEST_F(MovieHandleTest, SuspendingAllMoviesAndResumingThemRestartsOnlyThoseThatWerePlaying) {
  AddMovie("m.ogv", Recipe(30));
  const int playing = Open("m.ogv");
  const int paused = Open("m.ogv");
  const int idle = Open("m.ogv");
  ASSERT_NE(-1, idle);
  ASSERT_EQ(0, StartMoviePlayback(playing, 3, 0));
  ASSERT_EQ(0, StartMoviePlayback(paused, 3, 0));
  ASSERT_EQ(0, PauseMoviePlayback(paused, 0));
  K_TestAdvanceClock(200);
  ASSERT_EQ(0, SuspendAllMovies());
  EXPECT_EQ(1, LookUpMovieHandleRecord(playing)->Stopped);
  EXPECT_EQ(1, LookUpMovieHandleRecord(playing)->Resume);
  K_TestAdvanceClock(3000);
  ASSERT_EQ(0, ResumeAllMovies());
  EXPECT_EQ(0, LookUpMovieHandleRecord(playing)->Stopped);
  EXPECT_EQ(1, LookUpMovieHandleRecord(paused)->Stopped);
  EXPECT_EQ(1, LookUpMovieHandleRecord(idle)->Stopped);
  // The suspended movie goes on from its frame: the time away does not count.
  K_TestAdvanceClock(100);
  EXPECT_EQ(9, Update(playing));
  // Without the type registered both refuse.
  ASSERT_EQ(0, TerminateMovieHandleManager());
  EXPECT_EQ(-1, SuspendAllMovies());
  EXPECT_EQ(-1, ResumeAllMovies());
  EXPECT_EQ(-1, CheckMovieManagerReady());
  EXPECT_EQ(-1, UpdateMovieFrame(playing, 0));
  ASSERT_EQ(0, InitializeMovieManager());
  EXPECT_EQ(-1, InitializeMovieManager());
  EXPECT_EQ(0, CheckMovieManagerReady());
}

TEST_F(MovieHandleTest, InvalidHandlesAndFailedOpensLeaveNothingBehind) {
  for (int bad : {-1, 0, 12345, (1 << kHandleTypeShift) | 1}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(-1, StartMoviePlayback(bad, 1, 0));
    EXPECT_EQ(-1, PauseMoviePlayback(bad, 0));
    EXPECT_EQ(-1, UpdateMovieFrame(bad, 0));
    EXPECT_EQ(-1, SetMovieFrameCallback(bad, nullptr, 0));
    EXPECT_EQ(-1, DisableMovieYuvSurface(bad));
    EXPECT_EQ(nullptr, LookUpMovieHandleRecord(bad));
  }
  AddBytes("text.ogv", std::vector<unsigned char>(300, 'x'));
  for (const char* name : {"text.ogv", "missing.ogv"}) {
    SCOPED_TRACE(name);
    const int blocks = GetAllocatedBlockCount();
    EXPECT_EQ(-1, Open(name));
    EXPECT_EQ(0, HandleTypeManagers[kMovieHandleType].LiveCount);
    EXPECT_EQ(blocks, GetAllocatedBlockCount());
  }
  // Neither is a movie the filter graph renders: the one the file table reads is tried again through a temporary
  // copy, the missing one cannot even be copied.
  EXPECT_EQ("", FirstMissing(ReadLog(), {"ファイル:C:\\snd\\text.ogv が開けませんでした",
                                         "ムービーファイルオープン処理時にエラーが発生しました",
                                         "ファイル:C:\\snd\\missing.ogv が開けませんでした",
                                         "ムービーファイルオープン処理時にエラーが発生しました"}));
}

TEST_F(MovieHandleTest, TheHundredFirstMovieIsRefusedByTheHandleLimit) {
  AddMovie("m.ogv", Recipe(4));
  std::vector<int> handles;
  for (int i = 0; i < kMovieHandleLimit; ++i) {
    handles.push_back(Open("m.ogv"));
    ASSERT_NE(-1, handles.back()) << i;
  }
  EXPECT_EQ(-1, Open("m.ogv"));
  EXPECT_NE(std::string::npos,
            ReadLog().find("ムービーハンドルの数が限界数( 100 )に達していて新たなハンドルを作成できません"));
  // Deleting one makes room again.
  ASSERT_EQ(0, DeleteHandleForwarder(handles[50]));
  EXPECT_NE(-1, Open("m.ogv"));
}

class MovieSoundTest : public MovieHandleTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(MovieHandleTest::SetUp());
    ASSERT_EQ(0, InitializeSoundSystem());
  }
  // Renders mixer passes, each followed by the sound worker's refill.
  static void Play(int passes) {
    for (int i = 0; i < passes; ++i) {
      ASSERT_TRUE(K_TestRenderAudioPasses(1, nullptr));
      RefillAllStreamSounds();
    }
  }
  static MovieFixtureRecipe SoundRecipe(int frames, int soundMs) {
    MovieFixtureRecipe recipe = Recipe(frames);
    recipe.SoundChannels = 2;
    recipe.SoundRate = 22050;
    recipe.SoundMilliseconds = soundMs;
    return recipe;
  }
};

TEST_F(MovieSoundTest, WhileTheSoundTrackPlaysItsPositionPicksTheFrame) {
  AddMovie("av.ogv", SoundRecipe(30, 1000));
  const int h = Open("av.ogv");
  ASSERT_NE(-1, h);
  MovieHandleRecord* r = LookUpMovieHandleRecord(h);
  ASSERT_NE(-1, r->SoundHandle);
  EXPECT_NEAR(1000, r->SoundMilliseconds, 30);
  ASSERT_EQ(0, StartMoviePlayback(h, 1, 0));
  EXPECT_EQ(1, IsSoundHandlePlaying(r->SoundHandle));
  // The clock stands still: only the sound moves the pictures.
  int shownBefore = 0;
  for (int round = 0; round < 12; ++round) {
    Play(4);
    const int position = GetSoundPlayPositionMilliseconds(r->SoundHandle);
    if (IsSoundHandlePlaying(r->SoundHandle) != 1) break;
    const int expected = std::min(29, static_cast<int>(position * 1000.0 * 30.0 / 1000000.0));
    const int shown = Update(h);
    SCOPED_TRACE(position);
    EXPECT_EQ(expected, shown);
    EXPECT_GE(shown, shownBefore);
    shownBefore = shown;
  }
  EXPECT_GT(shownBefore, 10);
  // Paused, the sound stops with the pictures (and stays stopped although the clock lags behind the sound);
  // started, it goes on from where it stood.
  Play(2);
  ASSERT_EQ(0, PauseMoviePlayback(h, 0));
  EXPECT_EQ(0, IsSoundHandlePlaying(r->SoundHandle));
  EXPECT_GT(Callbacks.LastShown, shownBefore) << "the pause caught the frame up with the sound";
  const int stoppedAt = GetSoundPlayPositionMilliseconds(r->SoundHandle);
  ASSERT_EQ(0, StartMoviePlayback(h, -1, 0));
  Play(1);
  EXPECT_GE(GetSoundPlayPositionMilliseconds(r->SoundHandle), stoppedAt);
}

TEST_F(MovieSoundTest, ALoopingMovieRestartsASoundThatIsNotLongerAtTheWrap) {
  AddMovie("av.ogv", SoundRecipe(15, 500));
  const int h = Open("av.ogv");
  ASSERT_NE(-1, h);
  MovieHandleRecord* r = LookUpMovieHandleRecord(h);
  ASSERT_NE(-1, r->SoundHandle);
  EXPECT_EQ(0, r->MovieShorterThanSound);
  ASSERT_EQ(0, StartMoviePlayback(h, 3, 0));
  // The sound plays once to its end, the pictures following it to the last frame. At the end the clock drives
  // them: it stands at the start, so the frames wrap and the same update starts the sound over.
  int lastPosition = 0, restarts = 0;
  bool sawLast = false;
  for (int i = 0; i < 125; ++i) {
    Play(1);
    const int shown = Update(h);
    const int position = GetSoundPlayPositionMilliseconds(r->SoundHandle);
    ASSERT_EQ(1, IsSoundHandlePlaying(r->SoundHandle)) << i;
    sawLast = sawLast || shown == 14;
    if (position < lastPosition) {
      ++restarts;
      EXPECT_TRUE(sawLast);
      EXPECT_LE(shown, 1) << "the frames wrapped with the sound";
    }
    lastPosition = position;
  }
  EXPECT_EQ(2, restarts) << "one restart per length of the movie";
  EXPECT_EQ(0, r->Stopped);
}

TEST_F(MovieSoundTest, ASoundLongerThanALoopingMovieLoopsItselfAndTheLastFrameWaitsForIt) {
  AddMovie("av.ogv", SoundRecipe(6, 800));
  const int h = Open("av.ogv");
  ASSERT_NE(-1, h);
  MovieHandleRecord* r = LookUpMovieHandleRecord(h);
  ASSERT_NE(-1, r->SoundHandle);
  EXPECT_EQ(1, r->MovieShorterThanSound);
  ASSERT_EQ(0, StartMoviePlayback(h, 3, 0));
  int lastHeld = 0;
  for (int i = 0; i < 200; ++i) {
    Play(1);
    const int position = GetSoundPlayPositionMilliseconds(r->SoundHandle);
    const int shown = Update(h);
    if (position > 300) {
      EXPECT_EQ(5, shown) << position;
      ++lastHeld;
    }
  }
  EXPECT_GT(lastHeld, 0);
  // The sound, played with the loop type, is still playing after several lengths.
  EXPECT_EQ(1, IsSoundHandlePlaying(r->SoundHandle));
}

TEST_F(MovieSoundTest, DeletingTheMovieDeletesItsSoundTrack) {
  AddMovie("av.ogv", SoundRecipe(10, 400));
  const int h = Open("av.ogv");
  ASSERT_NE(-1, h);
  const int sound = LookUpMovieHandleRecord(h)->SoundHandle;
  ASSERT_NE(-1, sound);
  ASSERT_EQ(0, StartMoviePlayback(h, 3, 0));
  Play(3);
  ASSERT_EQ(0, DeleteHandleForwarder(h));
  EXPECT_EQ(-1, IsSoundHandlePlaying(sound));
  EXPECT_EQ(nullptr, LookUpMovieHandleRecord(h));
}

}  // namespace
