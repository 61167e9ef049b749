// Music handles under MCI: the play from a temporary file, the end notice acted on in the rendered pass of the end,
// looping, stop, the playing query, the music-file shortcut, and the notices that must not act on our music.
#include <dirent.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "Library/Main/KvMusicInternal.h"
#include "Library/Main/Windows/KvWindow.h"
#include "MidiFixtures.h"
#include "Platform/Midi/KMci.h"
#include "Platform/Midi/KMidiTest.h"
#include "Platform/Window/KWindow.h"
#include "Platform/Window/KWindowTest.h"
#include "SoundSystemFixture.h"

namespace {

constexpr unsigned kPass = K_AUDIO_PASS_FRAMES;
constexpr const char* kWindowClass = "KelvoTestMusicWindow";

// The engine's window procedure receives the notices, as on the main window.
K_LRESULT MusicWindowProc(K_HWND w, K_UINT m, K_WPARAM wp, K_LPARAM lp) {
  // Only MM_MCINOTIFY goes to the engine's procedure, so notices take the engine's path and
  // everything else gets default handling.
  if (m == K_MM_MCINOTIFY) return EngineWindowProc(w, m, wp, lp);
  return K_DefWindowProcA(w, m, wp, lp);
}

class MusicTest : public SoundSystemFixture {
 protected:
  void SetUp() override {
    SoundSystemFixture::SetUp();
    // TMPDIR is pointed at the test's folder so the music's temporary files land where
    // TemporaryFiles looks; the old value is kept for TearDown.
    const char* old = getenv("TMPDIR");
    oldTmp_ = old != nullptr ? old : "";
    setenv("TMPDIR", folder_.c_str(), 1);
    ASSERT_TRUE(KWindowTest_Reset("headless"));  // the main window that receives the notices
    K_WNDCLASSEXA wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = MusicWindowProc;
    wc.lpszClassName = kWindowClass;
    K_RegisterClassExA(&wc);
    // The engine's main window: notices posted to it reach EngineWindowProc through
    // MusicWindowProc.
    WinState.MainWindow = K_CreateWindowExA(0, kWindowClass, "", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(nullptr, WinState.MainWindow);
    WinState.Active = 1;
    WinState.MainThreadId = K_GetCurrentThreadId();
    ASSERT_EQ(0, InitializeSoundSystem());
  }
  void TearDown() override {
    // The base teardown runs first; after it no MCI device and no "kvm" file may remain.
    SoundSystemFixture::TearDown();
    EXPECT_EQ(0, K_TestGetOpenMciDeviceCount());
    EXPECT_TRUE(TemporaryFiles().empty());
    K_DestroyWindow(WinState.MainWindow);
    WinState.MainWindow = nullptr;
    WinState.Active = 0;
    K_UnregisterClassA(kWindowClass, nullptr);
    // An unset TMPDIR and an empty one are both restored as unset.
    if (oldTmp_.empty()) {
      unsetenv("TMPDIR");
    } else {
      setenv("TMPDIR", oldTmp_.c_str(), 1);
    }
  }

  // The music's temporary files in the test's folder.
  std::vector<std::string> TemporaryFiles() const {
    std::vector<std::string> names;
    DIR* d = opendir(folder_.c_str());
    if (d == nullptr) return names;
    while (dirent* e = readdir(d))
      if (std::string(e->d_name).rfind("kvm", 0) == 0) names.push_back(e->d_name);
    closedir(d);
    return names;
  }
  std::vector<float> Render(unsigned passes) {
    std::vector<float> out(static_cast<std::size_t>(passes) * kPass * 2);
    EXPECT_TRUE(K_TestRenderAudioPasses(passes, out.data()));
    return out;
  }
  int Load(const midifix::Bytes& file) {
    return LoadMusicFromMemory(file.data(), static_cast<int>(file.size()));
  }

  std::string oldTmp_;
};

double Energy(const std::vector<float>& frames) {
  double sum = 0;
  for (float s : frames) sum += static_cast<double>(s) * s;
  return sum;
}

TEST_F(MusicTest, PlaysOnceAndClosesTheDeviceAtTheEndNotice) {
  int h = Load(midifix::TwoNoteTune());
  ASSERT_GE(h, 0);
  ASSERT_EQ(0, PlayMusicHandle(h, 0));
  EXPECT_EQ(1, IsMusicHandlePlaying(h));
  // One play opens one MCI device and writes one temporary file.
  EXPECT_EQ(1, K_TestGetOpenMciDeviceCount());
  EXPECT_EQ(1u, TemporaryFiles().size());
  EXPECT_GT(Energy(Render(10)), 0.0);
  // The tune lasts 88200 samples: 200 passes from the play.
  Render(189);
  // Handles the queued notices as a frame would, through EngineWindowProc.
  ProcessFrameMessagesNoLock();
  EXPECT_EQ(1, IsMusicHandlePlaying(h));
  Render(1);
  // The 200th pass posted the success notice; handling it stops the music and closes the device.
  ProcessFrameMessagesNoLock();
  EXPECT_EQ(0, IsMusicHandlePlaying(h));
  EXPECT_EQ(0, K_TestGetOpenMciDeviceCount());
  EXPECT_EQ(0.0, Energy(Render(2)));  // the closed device is gone from the mix
  // Stop after the end still succeeds and removes the temporary file.
  ASSERT_EQ(0, StopMusicHandle(h));
  EXPECT_TRUE(TemporaryFiles().empty());
}

TEST_F(MusicTest, LoopingRestartsAtEachEnd) {
  int h = Load(midifix::TwoNoteTune());
  ASSERT_GE(h, 0);
  ASSERT_EQ(0, PlayMusicHandle(h, 1));
  for (unsigned round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Round 0 renders 195 + 5; later rounds start after the previous round's 5 repeat passes, so 5
    // + 190 + 5 again make each play 200 passes.
    Render(round == 0 ? 195 : 190);
    ProcessFrameMessagesNoLock();
    EXPECT_EQ(1, IsMusicHandlePlaying(h));
    double restTail = Energy(Render(5));  // the last quarter is a rest: the second note dies away
    ProcessFrameMessagesNoLock();         // the end notice of this play restarts it
    EXPECT_EQ(1, IsMusicHandlePlaying(h));
    // The restart leaves exactly one device open.
    EXPECT_EQ(1, K_TestGetOpenMciDeviceCount());
    EXPECT_GT(Energy(Render(5)), 4 * restTail);  // the first note sounds again at once
  }
  ASSERT_EQ(0, StopMusicHandle(h));
  EXPECT_EQ(0, IsMusicHandlePlaying(h));
  EXPECT_EQ(0, K_TestGetOpenMciDeviceCount());
  EXPECT_TRUE(TemporaryFiles().empty());
}

TEST_F(MusicTest, ActsOnlyOnTheSuccessNoticeOfItsOwnDevice) {
  int h = Load(midifix::TwoNoteTune());
  ASSERT_GE(h, 0);
  ASSERT_EQ(0, PlayMusicHandle(h, 0));
  // Half the tune: the real end notice is 100 passes away.
  Render(100);
  const K_LPARAM ours = static_cast<K_LPARAM>(K_TestGetNewestMciDeviceId());
  ASSERT_NE(0, ours);
  struct Foreign {
    const char* name;
    K_WPARAM code;
    K_LPARAM device;
  };
  // Notices the music must ignore: success from another device id, and failure, abort or
  // superseded for its own.
  const Foreign notices[] = {
      {"another device's success", K_MCI_NOTIFY_SUCCESSFUL, ours + 1},
      {"our failure", K_MCI_NOTIFY_FAILURE, ours},
      {"our abort", K_MCI_NOTIFY_ABORTED, ours},
      {"our superseded", K_MCI_NOTIFY_SUPERSEDED, ours},
  };
  for (const Foreign& f : notices) {
    SCOPED_TRACE(f.name);
    K_PostMessageA(WinState.MainWindow, K_MM_MCINOTIFY, f.code, f.device);
    ProcessFrameMessagesNoLock();
    EXPECT_EQ(1, IsMusicHandlePlaying(h));
    EXPECT_EQ(1, K_TestGetOpenMciDeviceCount());
  }
  // The music goes on to its real end.
  Render(100);
  ProcessFrameMessagesNoLock();
  EXPECT_EQ(0, IsMusicHandlePlaying(h));
  EXPECT_EQ(0, K_TestGetOpenMciDeviceCount());
  ASSERT_EQ(0, StopMusicHandle(h));
}

TEST_F(MusicTest, RefusesADamagedFileWithALogLine) {
  midifix::Bytes damaged = midifix::TwoNoteTune();
  // Bytes 8 and 9 are the header's big-endian format field.
  damaged[8] = 0;
  damaged[9] = 2;  // format 2
  int h = Load(damaged);
  ASSERT_GE(h, 0);
  // Loading accepts the bytes; the play fails to open and must leave no device or temporary file,
  // logging MCI's error code.
  EXPECT_EQ(-1, PlayMusicHandle(h, 1));
  EXPECT_EQ(0, IsMusicHandlePlaying(h));
  EXPECT_EQ(0, K_TestGetOpenMciDeviceCount());
  EXPECT_TRUE(TemporaryFiles().empty());
  EXPECT_NE(std::string::npos, ReadLog().find("MCI で MIDI ファイルを開けませんでした エラーコード 296"));
}

TEST_F(MusicTest, MissingMciFailsCleanly) {
  ReleaseWinApiTable();
  // The reloaded table reports mciSendCommandA as absent from winmm.dll, yet loading still
  // succeeds.
  K_TestApplyAbsentModulesText("winmm.dll!mciSendCommandA");
  ASSERT_EQ(0, LoadWinApiTable());
  int h = Load(midifix::TwoNoteTune());
  ASSERT_GE(h, 0);
  // Play fails without the entry, and stop on the never-played handle still returns 0.
  EXPECT_EQ(-1, PlayMusicHandle(h, 0));
  EXPECT_EQ(0, IsMusicHandlePlaying(h));
  EXPECT_EQ(0, StopMusicHandle(h));
  EXPECT_NE(std::string::npos, ReadLog().find("MCI で MIDI ファイルを開けませんでした エラーコード 261"));
}

TEST_F(MusicTest, MusicFileShortcutIsStoppedAtTheEnd) {
  // The tune is served from memory under this path.
  MemorySoundFiles::Files()["C:\\snd\\tune.mid"] = midifix::TwoNoteTune();
  ASSERT_EQ(0, PlayMusicFile("C:\\snd\\tune.mid", 1));
  int h = GetMusicFileHandle();
  ASSERT_GT(h, 0);
  EXPECT_EQ(1, IsMusicHandlePlaying(h));
  EXPECT_EQ(1, K_TestGetOpenMciDeviceCount());
  Render(3);
  ASSERT_EQ(0, StopMusicFilePlayback());
  // Stopping the shortcut deletes its handle: GetMusicFileHandle gives 0 and the old handle reads
  // -1.
  EXPECT_EQ(0, GetMusicFileHandle());
  EXPECT_EQ(-1, IsMusicHandlePlaying(h));  // deleted
  EXPECT_EQ(0, K_TestGetOpenMciDeviceCount());
  // A path with nothing stored under it fails.
  EXPECT_EQ(-1, PlayMusicFile("C:\\snd\\none.mid", 0));
}

TEST_F(MusicTest, ShutDownClosesPlayingMusic) {
  int h = Load(midifix::TwoNoteTune());
  ASSERT_GE(h, 0);
  ASSERT_EQ(0, PlayMusicHandle(h, 1));
  Render(3);
  // Termination while a loop plays closes the device and deletes the temporary file.
  EXPECT_EQ(0, TerminateSoundSystem());
  EXPECT_EQ(0, K_TestGetOpenMciDeviceCount());
  EXPECT_TRUE(TemporaryFiles().empty());
}

}  // namespace
