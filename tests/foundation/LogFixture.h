// A test fixture with a working log: winmm loaded, the settable clock at 1000 ms, the log folder a fresh folder of
// the test's own, the debugger output captured. Tests read back "Log.txt" byte for byte.
#pragma once

#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "../support/LogText.h"
#include "Library/Main/KvDebugInternal.h"
#include "Library/Main/KvLog.h"
#include "Library/Main/KvWinApi.h"
#include "Platform/Kernel/KFile.h"
#include "Platform/Kernel/KKernelTest.h"

class LogFixture : public testing::Test {
 protected:
  void SetUp() override {
    K_TestApplyAbsentModulesText("");
    K_TestInstallClock();
    K_TestSetClockMilliseconds(1000);
    ASSERT_EQ(0, LoadWinApiTable());
    char cwd[PATH_MAX];
    ASSERT_NE(nullptr, getcwd(cwd, sizeof cwd));
    char pattern[] = "logXXXXXX";
    ASSERT_NE(nullptr, mkdtemp(pattern));
    folder_ = std::string(cwd) + "/" + pattern;
    char windowsCwd[K_MAX_PATH];
    ASSERT_NE(0u, K_GetCurrentDirectoryA(sizeof windowsCwd, windowsCwd));
    windowsFolder_ = std::string(windowsCwd) + "\\" + pattern;
    ASSERT_EQ(0, SetLogDirectory(windowsFolder_.c_str()));
    SetLogNoTimeStamp(0);
    SetLogOff(0);
    SetLogDatedFileName(0);
    ASSERT_EQ(0, InitializeLog());
    K_TestCaptureDebugOutput(true);
    K_TestClearDebugOutput();
  }

  void TearDown() override {
    K_TestCaptureDebugOutput(false);
    K_TestClearDebugOutput();
    SetLogNoTimeStamp(0);
    SetLogOff(0);
    SetLogDatedFileName(0);
    SetLogDirectory("");
    ReleaseWinApiTable();
    K_TestResetAbsentModules();
    K_TestRemoveClock();
  }

  std::string ReadLog(const char* name = "Log.txt") const { return ReadWholeFile(folder_ + "/" + name); }

  std::string folder_;         // the log folder as a Linux path
  std::string windowsFolder_;  // the same as the engine names it
};
