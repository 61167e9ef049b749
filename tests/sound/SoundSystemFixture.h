// Fixture of the sound system tests: a log read back byte for byte, sound files served from memory through the
// file function table, manual-render audio, and the settings of the sound system put back between tests.
#pragma once

#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "../support/LogText.h"
#include "Library/Main/KvASyncLoad.h"
#include "Library/Main/KvDebugInternal.h"
#include "Library/Main/KvFile.h"
#include "Library/Main/KvLog.h"
#include "Library/Main/KvMemory.h"
#include "Library/Main/KvSound.h"
#include "Library/Main/KvSoundInternal.h"
#include "Library/Main/KvWinApi.h"
#include "Library/Main/Windows/KvWindowState.h"
#include "Platform/Audio/KAudioMixer.h"
#include "Platform/Audio/KAudioTest.h"
#include "Platform/Com/KCom.h"
#include "Platform/Kernel/KFile.h"
#include "Platform/Kernel/KKernelTest.h"

// Files held in memory under their full path ("C:\snd\" + name), served through the file function table.
struct MemorySoundFiles {
  // A function-local static, so one map serves the whole test process and outlives each open
  // handle. Lookups in OpenFile match the key string exactly, so a test must store its files under
  // the same "C:\snd\" + name path the engine asks for. TearDown empties it.
  static std::map<std::string, std::vector<unsigned char>>& Files() {
    static std::map<std::string, std::vector<unsigned char>> files;
    return files;
  }
  // Per-handle state. Data points at the vector inside the map, so bytes written to the map after
  // the open show in later reads, and the entry must stay in the map while the handle is open.
  struct Open {
    const std::vector<unsigned char>* Data;
    std::int64_t Position;
  };
  // Opens that asked for an asynchronous read: the callers read what they open at once, so they must ask for none.
  static std::atomic<int>& AsynchronousOpens() {
    static std::atomic<int> count{0};
    return count;
  }
  // The two middle arguments are ignored. A missing path gives 0 as the failed handle; any other
  // path gives a heap Open that only Close frees.
  static FileValue OpenFile(const char* path, int, int, int asynchronous) {
    if (asynchronous != 0) ++AsynchronousOpens();
    auto it = Files().find(path);
    if (it == Files().end()) return 0;
    return reinterpret_cast<FileValue>(new Open{&it->second, 0});
  }
  static int Close(FileValue f) {
    delete reinterpret_cast<Open*>(f);
    return 0;
  }
  static std::int64_t Tell(FileValue f) { return reinterpret_cast<Open*>(f)->Position; }
  // Origin 0 counts from the start, 1 from the current position, any other value from the end.
  // There is no range check, so a position before the start or past the end is stored as it is.
  static int Seek(FileValue f, std::int64_t offset, int origin) {
    auto* o = reinterpret_cast<Open*>(f);
    std::int64_t base = origin == 0 ? 0 : origin == 1 ? o->Position : static_cast<std::int64_t>(o->Data->size());
    o->Position = base + offset;
    return 0;
  }
  // Whole elements only, as fread: with 10 bytes left, elementSize 4 and count 5, it copies 2
  // elements (8 bytes) and moves the position 8. A negative position casts to a huge size and so
  // also reads nothing.
  static std::size_t Read(void* buffer, std::size_t elementSize, std::size_t count, FileValue f) {
    auto* o = reinterpret_cast<Open*>(f);
    // A file that shrank under an open handle reads nothing past its new end.
    std::size_t fileSize = o->Data->size();
    std::size_t at = static_cast<std::size_t>(o->Position);
    std::size_t left = at < fileSize ? fileSize - at : 0;
    std::size_t n = elementSize == 0 ? 0 : std::min(count, left / elementSize);
    if (n > 0) std::memcpy(buffer, o->Data->data() + o->Position, n * elementSize);
    o->Position += static_cast<std::int64_t>(n * elementSize);
    return n;
  }
  static int Eof(FileValue f) {
    auto* o = reinterpret_cast<Open*>(f);
    return o->Position >= static_cast<std::int64_t>(o->Data->size());
  }
  static int Idle(FileValue) { return 1; }
  static int ChangeDirectory(const char*) { return -1; }
  // The folder matches the prefix of every key in Files(), while ChangeDirectory and the find
  // functions report failure or nothing.
  static int GetDirectory(char* buffer) {
    std::strcpy(buffer, "C:\\snd");
    return 0;
  }
  static FindValue FindFirst(const char*, FileFindResult*) { return -1; }
  static int FindNext(FindValue, FileFindResult*) { return -1; }
  static int FindClose(FindValue) { return 0; }
  // The table is static so its address stays valid after Install returns. Its entries are
  // positional and must follow the field order of FileFunctionTable.
  static void Install() {
    static const FileFunctionTable table = {OpenFile,        Close,        Tell,      Seek,     Read,     Eof, Idle,
                                            ChangeDirectory, GetDirectory, FindFirst, FindNext, FindClose};
    InstallFileFunctionTable(&table);
  }
};

class SoundSystemFixture : public testing::Test {
 protected:
  // The clock is fixed at 1000 ms so timed behaviour starts from a known value. The temporary
  // folder is named twice, in POSIX form in folder_ and in Windows form for the log, so ReadLog
  // finds the engine's Log.txt. Timestamps are off so the log can be compared byte for byte.
  void SetUp() override {
    K_TestApplyAbsentModulesText("");
    K_TestResetAudioCallResults();
    K_TestSetAudioManualRender(true);
    K_TestInstallClock();
    K_TestSetClockMilliseconds(1000);
    ASSERT_EQ(0, LoadWinApiTable());
    ASSERT_TRUE(K_SUCCEEDED(K_CoInitializeEx(nullptr, K_COINIT_MULTITHREADED)));
    char cwd[PATH_MAX];
    ASSERT_NE(nullptr, getcwd(cwd, sizeof cwd));
    char pattern[] = "sndXXXXXX";
    ASSERT_NE(nullptr, mkdtemp(pattern));
    folder_ = std::string(cwd) + "/" + pattern;
    char windowsCwd[K_MAX_PATH];
    ASSERT_NE(0u, K_GetCurrentDirectoryA(sizeof windowsCwd, windowsCwd));
    ASSERT_EQ(0, SetLogDirectory((std::string(windowsCwd) + "\\" + pattern).c_str()));
    SetLogNoTimeStamp(1);
    ASSERT_EQ(0, InitializeLog());
    ASSERT_EQ(0, InitializeAsyncLoad(K_GetCurrentThreadId()));
    MemorySoundFiles::Install();
    WinState.LogicalProcessorCount = 1;
    SoundSystem.ForceDirectSound = 0;
    SoundSystem.MidiMode = 0;
    SoundSystem.MemoryOnly = 0;
    SoundSystem.MasteringSampleRate = 0;
    // Taken last, so the blocks that setup itself allocated are not counted as leaks.
    blocksBefore_ = GetAllocatedBlockCount();
  }

  // The sound system is terminated before the block count is compared, so its own allocations are
  // freed first. The loader threads are stopped only when StartLoaders ran.
  void TearDown() override {
    TerminateSoundSystem();
    EXPECT_EQ(GetAllocatedBlockCount(), blocksBefore_) << "engine blocks left behind";
    EXPECT_EQ(K_TestGetLiveAudioVoiceCount(), 0);
    if (loadersStarted_) StopAsyncLoadThreads();
    TerminateAsyncLoad();
    MemorySoundFiles::Files().clear();
    MemorySoundFiles::AsynchronousOpens() = 0;
    SoundSystem.ForceDirectSound = 0;
    SoundSystem.MemoryOnly = 0;
    WinState.LogicalProcessorCount = 0;
    SetLogNoTimeStamp(0);
    SetLogDirectory("");
    K_CoUninitialize();
    ReleaseWinApiTable();
    K_TestResetAbsentModules();
    K_TestResetAudioCallResults();
    K_TestSetAudioManualRender(false);
    K_TestRemoveClock();
  }

  std::string ReadLog() const { return ReadWholeFile(folder_ + "/Log.txt"); }

  // The flag is set only after the start succeeded, so TearDown never stops threads that were not
  // started.
  void StartLoaders() {
    ASSERT_EQ(0, StartAsyncLoadThreads(2));
    loadersStarted_ = true;
  }

  std::string folder_;
  int blocksBefore_ = 0;
  bool loadersStarted_ = false;
};
