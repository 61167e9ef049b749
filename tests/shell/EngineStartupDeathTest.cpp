// The fatal stop of a running engine: the message goes into the log on a line of its own, the engine is ended
// (COM, the window, the leak listing) and the process ends with exit code -1; from another thread the process
// ends at once.
#include <gtest/gtest.h>

#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "EngineStartupDoubles.h"
#include "Library/Main/KvASyncLoadInternal.h"
#include "Library/Main/KvFatalError.h"
#include "Library/Main/KvInputString.h"
#include "Library/Main/KvLog.h"
#include "Library/Main/Windows/KvWindow.h"
#include "Platform/Kernel/KFile.h"
#include "Platform/Kernel/KKernelTest.h"
#include "Platform/Window/KWindowTest.h"
#include "../support/LogText.h"

namespace {

// In the child: moves into the parent's folder when it was started afresh in one of its own, so that its log is
// read by the parent; then starts the engine in window mode on the headless desktop.
void StartEngineInChild() {
  char own[PATH_MAX];
  const char* parent = std::getenv("KELVO_STARTUP_DEATH_FOLDER");
  const char* parentWindows = std::getenv("KELVO_STARTUP_DEATH_WINDOWS_FOLDER");
  if (parent != nullptr && parentWindows != nullptr && getcwd(own, sizeof own) != nullptr &&
      std::strcmp(own, parent) != 0) {
    if (K_SetCurrentDirectoryA(parentWindows) == 0) std::_Exit(8);
    rmdir(own);  // still empty; the process end skips the usual removal
  }
  KWindowTest_Reset("headless");
  KWindowTest_SetDesktop(1920, 1080, 32);
  K_TestInstallClock();
  K_TestSetClockReadSteps(1, 10000);
  std::memset(&WinState, 0, sizeof WinState);
  WinState.WindowMode = 1;
  SetLogDirectory("");
  if (InitializeEngine() != 0 || WinState.MainWindow == nullptr) std::_Exit(7);
  ProcessFrameMessages();
}

// The parent: its folder for the child, an empty log.
void PrepareForChild() {
  std::remove("Log.txt");
  char folder[PATH_MAX];
  char windowsFolder[K_MAX_PATH];
  ASSERT_NE(getcwd(folder, sizeof folder), nullptr);
  ASSERT_NE(K_GetCurrentDirectoryA(sizeof windowsFolder, windowsFolder), 0u);
  // The child runs the test again from its start: the parent's values are kept.
  setenv("KELVO_STARTUP_DEATH_FOLDER", folder, 0);
  setenv("KELVO_STARTUP_DEATH_WINDOWS_FOLDER", windowsFolder, 0);
}

TEST(EngineStartupDeathTest, FatalErrorEndsTheEngineAndExitsWithMinusOne) {
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  PrepareForChild();
  EXPECT_EXIT(
      {
        StartEngineInChild();
        ExitOnFatalError("致命的な検査用エラーです");
      },
      ::testing::ExitedWithCode(255), "no engine window at exit");
  const std::string log = ReadLog();
  const std::size_t message = log.find("致命的な検査用エラーです\r\n");
  ASSERT_NE(message, std::string::npos) << "log of " << log.size() << " bytes";
  const std::string after = log.substr(message);
  EXPECT_NE(after.find("ウインドウが破棄されようとしています"), std::string::npos);
  EXPECT_NE(after.find("ＣＯＭを終了... 完了"), std::string::npos);
  EXPECT_NE(after.find("Alloc memory dump"), std::string::npos);
}

// A loader thread cannot end the engine (the shut-down waits for the loader threads to stop): the process ends
// at once, with the message in the log.
TEST(EngineStartupDeathTest, FatalErrorOnAnotherThreadEndsTheProcessAtOnce) {
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  PrepareForChild();
  EXPECT_EXIT(
      {
        StartEngineInChild();
        std::thread other([] { ExitOnFatalError("別のスレッドからの致命的なエラーです"); });
        other.join();
      },
      ::testing::ExitedWithCode(255), "engine window left at exit");
  const std::string log = ReadLog();
  const std::string after = log.substr(std::min(log.size(), log.find("別のスレッドからの致命的なエラーです\r\n")));
  EXPECT_FALSE(after.empty()) << "log of " << log.size() << " bytes";
  EXPECT_EQ(after.find("ＣＯＭを終了"), std::string::npos);
}

// A fatal stop raised inside the loading lock (a full request table on the main thread) lets go of the lock
// first: the shut-down stops the loader threads, which need it.
TEST(EngineStartupDeathTest, FatalErrorOfAFullRequestTableStillEndsTheEngine) {
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  PrepareForChild();
  EXPECT_EXIT(
      {
        StartEngineInChild();
        KV_ENTER_LOCK(&AsyncLoad.Lock);
        AsyncLoad.QueuedCount = kAsyncLoadRequestSlots;
        LeaveLock(&AsyncLoad.Lock);
        QueueAsyncLoadRequest(AllocateAsyncLoadRequest(0));
      },
      ::testing::ExitedWithCode(255), "no engine window at exit");
  const std::string log = ReadLog();
  const std::size_t message = log.find("非同期読み込みデータの数が許容量を越えました終了します\r\n");
  ASSERT_NE(message, std::string::npos) << "log of " << log.size() << " bytes";
  EXPECT_NE(log.find("ＣＯＭを終了... 完了", message), std::string::npos);
}

}  // namespace
