// Every module of the layer made absent alone, under the whole engine started as a game starts it (headless, the
// settable clock): start-up either runs on its documented fall-back or fails, and either way the log says so.
// A module the layer adds needs its row here.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>

#include "Library/Main/KvGraphics.h"
#include "Library/Main/KvInputString.h"
#include "Library/Main/KvLog.h"
#include "Library/Main/KvMemory.h"
#include "Library/Main/Windows/KvWindow.h"
#include "Platform/Kernel/KFile.h"
#include "Platform/Kernel/KKernel.h"
#include "Platform/Kernel/KKernelTest.h"
#include "Platform/Kernel/KModuleInternal.h"
#include "Platform/Window/KWindowTest.h"
#include "../support/LogText.h"

namespace {

struct Absence {
  int startResult;       // InitializeEngine's result
  const char* logLine;   // a line the log holds
};

// What each module's absence does, by name. Modules that start-up does not need show in the log only by the
// start-up's success.
const std::map<std::string, Absence> kAbsences = {
    {"kernel32.dll", {0, "ＣＯＭの初期化"}},
    // The clocks read the performance counter: the timer check sees the multimedia timer never move.
    {"winmm.dll", {0, "マルチメディアタイマー：0 "}},
    {"ole32.dll", {-1, "ＣＯＭの初期化に失敗しました"}},
    {"user32.dll", {0, "ウインドウの作成に成功しました"}},
    {"dwmapi.dll", {0, "ウインドウの作成に成功しました"}},
    {"comctl32.dll", {0, "ウインドウの作成に成功しました"}},
    {"xaudio2_8.dll", {0, "ウインドウの作成に成功しました"}},
    {"xaudio2_7.dll", {0, "ウインドウの作成に成功しました"}},
    {"x3daudio1_7.dll", {0, "ウインドウの作成に成功しました"}},
    {"d3d9.dll", {-1, "d3d9.dll の読み込みに失敗しました"}},
    {"ddraw.dll", {-1, "オブジェクトの取得に失敗しました"}},
    {"ws2_32.dll", {0, "ウインドウの作成に成功しました"}},
    {"dsound.dll", {0, "ウインドウの作成に成功しました"}},
    {"dinput.dll", {0, "ウインドウの作成に成功しました"}},
    {"dinput8.dll", {0, "ウインドウの作成に成功しました"}},
    {"xinput1_4.dll", {0, "ウインドウの作成に成功しました"}},
    {"xinput1_3.dll", {0, "ウインドウの作成に成功しました"}},
    {"imm32.dll", {0, "ウインドウの作成に成功しました"}},
    {"msacm32.dll", {0, "ウインドウの作成に成功しました"}},
    {"dmloader.dll", {0, "ウインドウの作成に成功しました"}},
    {"dmime.dll", {0, "ウインドウの作成に成功しました"}},
    {"dmusic.dll", {0, "ウインドウの作成に成功しました"}},
    {"quartz.dll", {0, "ウインドウの作成に成功しました"}},
    {"qedit.dll", {0, "ウインドウの作成に成功しました"}},
};

class AbsentModuleEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(KWindowTest_Reset("headless"));
    KWindowTest_SetDesktop(1920, 1080, 32);
    K_TestInstallClock();
    K_TestApplyAbsentModulesText("");
  }
  void TearDown() override {
    K_TestApplyAbsentModulesText("");
    K_TestResetAbsentModules();
    K_TestSetClockReadSteps(0, 0);
    K_TestRemoveClock();
    ClearEngineState();
  }
  static void ClearEngineState() {
    std::memset(&WinState, 0, sizeof WinState);
    EngineStatus = EngineStatusFlags{};
    TextInput = TextInputState{};
  }
};

TEST_F(AbsentModuleEngineTest, EachModuleAbsentAloneGivesItsFallBackOrAStartUpFailure) {
  char folder[K_MAX_PATH];
  ASSERT_NE(0u, K_GetCurrentDirectoryA(sizeof folder, folder));
  for (K_SIZE_T i = 0; i < KModuleTableSize; ++i) {
    const std::string name = KModuleTable[i].Name;
    SCOPED_TRACE(name);
    const auto absence = kAbsences.find(name);
    ASSERT_NE(kAbsences.end(), absence) << "a module without its row in this test";
    ClearEngineState();
    WinState.WindowMode = 1;
    WinState.RunWhileInactive = 1;
    SetLogDirectory(folder);
    K_TestApplyAbsentModulesText(name.c_str());
    K_TestSetClockReadSteps(1, 10000);
    const int blocks = GetAllocatedBlockCount();
    EXPECT_EQ(absence->second.startResult, InitializeEngine());
    const std::string log = ReadLog();
    EXPECT_NE(std::string::npos, log.find(absence->second.logLine)) << log;
    if (absence->second.startResult == 0) {
      EXPECT_EQ(0, ProcessFrameMessages());
      EXPECT_EQ(0, PresentFrame());
    }
    TerminateEngine();
    EXPECT_EQ(blocks, GetAllocatedBlockCount());
    K_TestApplyAbsentModulesText("");
  }
}

}  // namespace
