// A headless desktop, the settable clock, a clean window state and the neighbour recorders for every shell test
// that needs the window.
#pragma once

#include <gtest/gtest.h>

#include <cstring>

#include "Library/Main/KvASyncLoad.h"
#include "Library/Main/KvFile.h"
#include "Library/Main/KvInputString.h"
#include "Library/Main/KvWinApi.h"
#include "Library/Main/Windows/KvWindow.h"
#include "Platform/Kernel/KKernelTest.h"
#include "Platform/Window/KWindowTest.h"
#include "ShellFakes.h"

class ShellWindowFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(KWindowTest_Reset("headless"));
    KWindowTest_SetDesktop(1920, 1080, 32);
    K_TestInstallClock();
    std::memset(&WinState, 0, sizeof WinState);
    EngineStatus = EngineStatusFlags{};
    TextInput = TextInputState{};
    ResetShellFakes();
    LoadWinApiTable();
    windowStarted = false;
    windowShutDown = false;
  }
  void TearDown() override {
    if (WinState.MainWindow != nullptr && K_IsWindow(WinState.MainWindow)) K_DestroyWindow(WinState.MainWindow);
    if (WinState.ClassName[0] != '\0') K_UnregisterClassA(WinState.ClassName, K_GetModuleHandleA(nullptr));
    ClearDroppedFiles();
    if (windowStarted && !windowShutDown) {
      StopAsyncLoadThreads();
      TerminateFileHandles();
      TerminateAsyncLoad();
    }
    ReleaseWinApiTable();
    K_TestRemoveClock();
    std::memset(&WinState, 0, sizeof WinState);
    EngineStatus = EngineStatusFlags{};
    TextInput = TextInputState{};
  }
  // Window start-up in window mode with the given scale.
  void StartWindowed(double scale = 1) {
    WinState.WindowMode = 1;
    WinState.ScaleX = WinState.ScaleY = scale;
    ASSERT_EQ(StartUpOnMovingClock(), 0);
    ASSERT_NE(WinState.MainWindow, nullptr);
  }
  // Window start-up in window mode, its own messages let through, the recorders cleared.
  void StartWindowedAndSettle() {
    StartWindowed();
    for (int i = 0; i < 4; ++i) ProcessFrameMessagesNoLock();
    ResetShellFakes();
  }
  // Window start-up's timer probe polls the clock until it moves.
  int StartUpOnMovingClock() {
    windowStarted = true;
    K_TestSetClockReadSteps(1, 10000);
    const int result = StartUpWindow();
    K_TestSetClockReadSteps(0, 0);
    return result;
  }
  // Window shut-down, which also ends the loader threads.
  int ShutDown() {
    windowShutDown = true;
    return ShutDownWindow();
  }
  bool windowStarted = false;
  bool windowShutDown = false;
  K_LRESULT Send(K_UINT message, K_WPARAM wParam = 0, K_LPARAM lParam = 0) {
    return EngineWindowProc(WinState.MainWindow, message, wParam, lParam);
  }
  // The number of messages of one kind waiting in this thread's queue, removing them.
  static int DrainMessages(K_UINT message) {
    int count = 0;
    K_MSG msg;
    while (K_PeekMessageA(&msg, nullptr, message, message, K_PM_REMOVE) != 0) ++count;
    return count;
  }
};
