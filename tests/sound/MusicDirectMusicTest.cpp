// MIDI mode 1: the DirectMusic start-up branch by branch, its port lines, segments played on the performance with
// the started-then-playing rule of the per-frame poll, looping, stop and release.
#include <string>
#include <vector>

#include "Library/Main/KvMusicInternal.h"
#include "MidiFixtures.h"
#include "Platform/Midi/KMidiTest.h"
#include "SoundSystemFixture.h"

namespace {

// The base teardown runs first, then the InitAudio result and MIDI mode 0 are restored so a test's
// changes do not carry into the next.
class DirectMusicTest : public SoundSystemFixture {
 protected:
  void TearDown() override {
    SoundSystemFixture::TearDown();
    K_TestSetDirectMusicInitAudioResult(K_S_OK);
    SoundSystem.MidiMode = 0;
  }
  // Start-up returns 0 and keeps mode 1 only on the branch where every DirectMusic part loads; a
  // missing loader returns 0 but drops to mode 0.
  void StartInModeOne() {
    ASSERT_EQ(0, SetMidiMode(1));
    ASSERT_EQ(0, InitializeSoundSystem());
    ASSERT_EQ(1, SoundSystem.MidiMode);
  }
  // Expects the lines in this order in the log, from byte `at` on.
  void ExpectInOrder(const std::vector<std::string>& lines, std::size_t at) {
    // Each line is searched from the end of the previous match, which enforces the order; a
    // missing line fails without moving at, so the lines after it are still checked.
    const std::string log = ReadLog();
    for (const std::string& line : lines) {
      std::size_t found = log.find(line, at);
      EXPECT_NE(std::string::npos, found) << "missing in order: " << line << "\n" << log;
      if (found != std::string::npos) at = found + line.size();
    }
  }
  double RenderEnergy(unsigned passes) {
    std::vector<float> out(static_cast<std::size_t>(passes) * K_AUDIO_PASS_FRAMES * 2);
    EXPECT_TRUE(K_TestRenderAudioPasses(passes, out.data()));
    double sum = 0;
    for (float s : out) sum += static_cast<double>(s) * s;
    return sum;
  }
};

TEST_F(DirectMusicTest, StartUpLogsEachBranch) {
  struct Case {
    const char* name;
    const char* absent;
    K_HRESULT initAudio;
    int result;
    int modeAfter;
    std::vector<std::string> lines;
  };
  // Only a missing loader falls back to the older DirectSound path, returning 0 with MIDI mode 0;
  // the other failures return -1, keep mode 1 and leave no device.
  const Case cases[] = {
      {"all present", "", K_S_OK, 0, 1,
       {"DirectSound8 の初期化を行います\r\n", "出力ポート  Device0:Kelvo General MIDI Synthesizer \r\n",
        "DirectSound デバイスを列挙します\r\n", "DirectSound の初期化は正常に終了しました\r\n"}},
      {"no loader", "dmloader.dll", K_S_OK, 0, 0,
       {"DirectSound8 の初期化を行います\r\n", "DirectMusicLoader8 オブジェクトの作成に失敗しました\r\n",
        "前バージョンでの初期化処理に移ります\r\n", "DirectSound の初期化を行います\r\n",
        "DirectSound の初期化は正常に終了しました\r\n"}},
      {"no performance", "dmime.dll", K_S_OK, -1, 1,
       {"DirectSound8 の初期化を行います\r\n", "DirectMusicPerformance オブジェクトの作成に失敗しました\r\n"}},
      {"no DirectMusic", "dmusic.dll", K_S_OK, -1, 1,
       {"DirectSound8 の初期化を行います\r\n", "DirectMusic オブジェクトの取得に失敗しました\r\n"}},
      {"InitAudio failing", "", K_E_FAIL, -1, 1,
       {"出力ポート  Device0:Kelvo General MIDI Synthesizer \r\n",
        "DirectMusicPerformanceオブジェクトの初期化に失敗しました\r\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Reset on every round because every branch must leave it at 1.
    SoundSystem.ForceDirectSound = 0;
    ASSERT_EQ(0, SetMidiMode(1));
    K_TestApplyAbsentModulesText(c.absent);
    K_TestSetDirectMusicInitAudioResult(c.initAudio);
    // The search starts at the log's size before this start-up, so lines from earlier cases cannot
    // match.
    const std::size_t logStart = ReadLog().size();
    EXPECT_EQ(c.result, InitializeSoundSystem());
    EXPECT_EQ(c.modeAfter, SoundSystem.MidiMode);
    EXPECT_EQ(1, SoundSystem.ForceDirectSound);
    ExpectInOrder(c.lines, logStart);
    // A successful start-up leaves a device and is shut down so the next case starts
    // uninitialized; a failed one must leave nothing behind.
    if (c.result == 0) {
      EXPECT_NE(nullptr, SoundSystem.DirectSoundDevice);
      EXPECT_EQ(0, TerminateSoundSystem());
    } else {
      EXPECT_FALSE(SoundDeviceExists());
      EXPECT_EQ(0, SoundSystem.Initialized);
    }
    // Restored after each case so the next begins with every module present and InitAudio
    // succeeding.
    K_TestApplyAbsentModulesText("");
    K_TestSetDirectMusicInitAudioResult(K_S_OK);
  }
}

TEST_F(DirectMusicTest, SegmentReadsPlayingOnlyOnceItSoundsAndEndsWithTheMusic) {
  StartInModeOne();
  const midifix::Bytes tune = midifix::TwoNoteTune();
  int h = LoadMusicFromMemory(tune.data(), static_cast<int>(tune.size()));
  ASSERT_GE(h, 0);
  ASSERT_EQ(0, PlayMusicHandle(h, 0));
  // The record is read directly to watch the Started flag.
  auto* r = reinterpret_cast<MidiMusicRecord*>(LookUpHandleRecord(h));
  // Not yet sounding: the flag stays, the started flag waits.
  ASSERT_EQ(0, UpdateMusicPlayState());
  EXPECT_EQ(1, IsMusicHandlePlaying(h));
  EXPECT_EQ(0, r->Started);
  EXPECT_GT(RenderEnergy(1), 0.0);
  // After one pass with sound the poll sets Started.
  UpdateMusicPlayState();
  EXPECT_EQ(1, r->Started);
  EXPECT_EQ(1, IsMusicHandlePlaying(h));
  // 1 + 198 = 199 passes, one short of the tune's 200, so the poll still reports playing.
  RenderEnergy(198);  // 199 of the tune's 200 passes
  UpdateMusicPlayState();
  EXPECT_EQ(1, IsMusicHandlePlaying(h));
  RenderEnergy(1);
  UpdateMusicPlayState();
  // The 200th pass ends the tune and the poll after it clears playing.
  EXPECT_EQ(0, IsMusicHandlePlaying(h));
  EXPECT_EQ(0, DeleteHandle(h));
}

TEST_F(DirectMusicTest, LoopingSegmentPlaysOnAndStopsOnStopEx) {
  StartInModeOne();
  const midifix::Bytes tune = midifix::TwoNoteTune();
  int h = LoadMusicFromMemory(tune.data(), static_cast<int>(tune.size()));
  ASSERT_GE(h, 0);
  ASSERT_EQ(0, PlayMusicHandle(h, 1));
  // 195 + 5 = 200 passes reach the end, the last 5 falling in the final quarter's rest.
  RenderEnergy(195);
  UpdateMusicPlayState();
  const double restTail = RenderEnergy(5);
  UpdateMusicPlayState();
  EXPECT_EQ(1, IsMusicHandlePlaying(h));
  // The repeat starts at the pass after the end.
  EXPECT_GT(RenderEnergy(5), 4 * restTail);
  UpdateMusicPlayState();
  EXPECT_EQ(1, IsMusicHandlePlaying(h));
  // Stop clears playing at once, without a poll.
  ASSERT_EQ(0, StopMusicHandle(h));
  EXPECT_EQ(0, IsMusicHandlePlaying(h));
  RenderEnergy(2);
  auto* r = reinterpret_cast<MidiMusicRecord*>(LookUpHandleRecord(h));
  // Both flags are forced back to 1 so that only the performance's answer can clear playing at the
  // next poll.
  r->Playing = 1;  // the performance itself says the segment no longer sounds
  r->Started = 1;
  UpdateMusicPlayState();
  EXPECT_EQ(0, IsMusicHandlePlaying(h));
  EXPECT_EQ(0, DeleteHandle(h));  // the release unloads and frees the segment
}

TEST_F(DirectMusicTest, RefusesADamagedFileWithALogLine) {
  StartInModeOne();
  midifix::Bytes damaged = midifix::TwoNoteTune();
  // Twenty bytes hold the header and only the start of the MTrk chunk; loading still gives a
  // handle, and the damage shows when play fails and logs the loader's error code.
  damaged.resize(20);
  int h = LoadMusicFromMemory(damaged.data(), static_cast<int>(damaged.size()));
  ASSERT_GE(h, 0);
  EXPECT_EQ(-1, PlayMusicHandle(h, 0));
  EXPECT_EQ(0, IsMusicHandlePlaying(h));
  EXPECT_NE(std::string::npos, ReadLog().find("DirectMusic で MIDI データを読み込めませんでした エラーコード 88781151"));
}

}  // namespace
