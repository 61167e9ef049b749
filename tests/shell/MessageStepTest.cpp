// The per-frame message step: at most five dispatches per call, quitting, waiting while minimised, the pass
// limit while closing, Alt+Enter on the main thread only, the text-input guard, windowless runs, nesting.
#include <thread>

#include "ShellWindowFixture.h"

namespace {

class MessageStepTest : public ShellWindowFixture {
 protected:
  void SetUp() override {
    ShellWindowFixture::SetUp();
    StartWindowedAndSettle();
  }
  // One wheel notch per posted message, so WheelTotal counts the dispatches.
  void PostWheelMessages(int count) {
    for (int i = 0; i < count; ++i) K_PostMessageA(WinState.MainWindow, K_WM_MOUSEWHEEL, 1u << 16, 0);
  }
};

TEST_F(MessageStepTest, DispatchesAtMostFiveMessagesPerCall) {
  PostWheelMessages(12);
  EXPECT_EQ(ProcessFrameMessagesNoLock(), 0);
  EXPECT_EQ(WinState.WheelTotal, 5);
  EXPECT_EQ(ProcessFrameMessagesNoLock(), 0);
  EXPECT_EQ(WinState.WheelTotal, 10);
  EXPECT_EQ(ProcessFrameMessagesNoLock(), 0);
  EXPECT_EQ(WinState.WheelTotal, 12);
  EXPECT_EQ(WinState.MessageStepDepth, 0);
}

TEST_F(MessageStepTest, QuitMakesEveryLaterCallFailWithoutServingRequests) {
  K_PostQuitMessage(0);
  EXPECT_EQ(ProcessFrameMessagesNoLock(), -1);
  EXPECT_EQ(WinState.Quit, 1);
  ResetShellFakes();
  PostWheelMessages(1);
  EXPECT_EQ(ProcessFrameMessagesNoLock(), -1);
  EXPECT_EQ(ProcessFrameMessagesNoLock(), -1);
  EXPECT_EQ(WinState.WheelTotal, 0);  // dropped once quit is set
}

TEST_F(MessageStepTest, MinimisedWindowWaitsUntilRestored) {
  Send(K_WM_SIZE, K_SIZE_MINIMIZED);
  ASSERT_EQ(WinState.Minimised, 1);
  const K_DWORD start = K_timeGetTime();
  // The restore arrives 500 ms later on the layer's clock; the step keeps pumping until then.
  KWindowTest_ShowState(WinState.MainWindow, static_cast<int>(K_SIZE_RESTORED), start + 500);
  K_ShowWindow(WinState.MainWindow, K_SW_MINIMIZE);
  EXPECT_EQ(ProcessFrameMessagesNoLock(), 0);
  EXPECT_EQ(WinState.Minimised, 0);
  EXPECT_GE(K_timeGetTime() - start, 500u);
  EXPECT_GT(CountShellFakeCalls("ProcessNetworkMessages"), 10);  // network and requests served while waiting
}

TEST_F(MessageStepTest, RunWhileInactiveDoesNotWait) {
  WinState.RunWhileInactive = 1;
  WinState.Active = 0;
  const K_DWORD start = K_timeGetTime();
  EXPECT_EQ(ProcessFrameMessagesNoLock(), 0);
  EXPECT_EQ(K_timeGetTime(), start);
  EXPECT_EQ(ShouldWaitWhileInactive(), 0);
  WaitWhileInactive();
  EXPECT_EQ(K_timeGetTime(), start);
}

TEST_F(MessageStepTest, ClosingLimitsTheWaitToTenPasses) {
  WinState.Active = 0;
  WinState.ClosingState = 4;
  const K_DWORD start = K_timeGetTime();
  EXPECT_EQ(ProcessFrameMessagesNoLock(), 0);
  // Each waiting pass serves the network once and sleeps 1 + 24 ms; the jobs serve it once more.
  EXPECT_EQ(CountShellFakeCalls("ProcessNetworkMessages"), 11);
  EXPECT_EQ(K_timeGetTime() - start, 250u);
}

TEST_F(MessageStepTest, AltEnterSwitchesOnceOnTheMainThreadOnly) {
  static int callbacks = 0;
  callbacks = 0;
  ShellFakes.DisplayModes = {{640, 480, 32, 60}};
  WinState.ModeSwitchAllowed = 1;
  WinState.ModeSwitchCallback = [](void* data) { callbacks += *static_cast<int*>(data); };
  int step = 1;
  WinState.ModeSwitchCallbackData = &step;
  WinState.AltEnterPending = 1;
  std::thread other([] { ProcessFrameMessagesNoLock(); });
  other.join();
  EXPECT_EQ(WinState.AltEnterPending, 1);
  EXPECT_EQ(WinState.WindowMode, 1);
  EXPECT_EQ(ProcessFrameMessagesNoLock(), 0);
  EXPECT_EQ(WinState.AltEnterPending, 0);
  EXPECT_EQ(WinState.WindowMode, 0);
  EXPECT_EQ(callbacks, 1);
  EXPECT_EQ(ProcessFrameMessagesNoLock(), 0);
  EXPECT_EQ(WinState.WindowMode, 0);
  EXPECT_EQ(callbacks, 1);
}

TEST_F(MessageStepTest, CallDuringTheKeyInputUpdateReturnsAtOnce) {
  PostWheelMessages(1);
  TextInput.UpdateGuard = 1;
  EXPECT_EQ(ProcessFrameMessagesNoLock(), 0);
  EXPECT_EQ(WinState.WheelTotal, 0);
  EXPECT_TRUE(ShellFakes.Calls.empty());
  TextInput.UpdateGuard = 0;
}

TEST_F(MessageStepTest, WindowlessRunsOnlyTheJobs) {
  K_DestroyWindow(WinState.MainWindow);
  WinState.MainWindow = nullptr;
  WinState.Quit = 0;
  DrainMessages(K_WM_QUIT);
  ResetShellFakes();
  // Without a window and not windowless: nothing runs.
  EXPECT_EQ(ProcessFrameMessagesNoLock(), 0);
  EXPECT_TRUE(ShellFakes.Calls.empty());
  EngineStatus.Windowless = 1;
  EXPECT_EQ(ProcessFrameMessagesNoLock(), 0);
  EXPECT_EQ(CountShellFakeCalls("ProcessNetworkMessages"), 1);
  WinState.Quit = 1;
  EXPECT_EQ(ProcessFrameMessagesNoLock(), -1);
}

TEST_F(MessageStepTest, NestedStepKeepsTheOuterStepQueueing) {
  static int queuedAfterNested = -1;
  queuedAfterNested = -1;
  WinState.UserMessageHook = [](K_HWND window, K_UINT message, K_WPARAM, K_LPARAM, int* handled) -> K_LRESULT {
    if (message != K_WM_USER + 1) return 0;
    *handled = 1;
    ProcessFrameMessagesNoLock();  // a long load pumping messages from inside a dispatch
    K_SendMessageA(window, K_WM_ACTIVATE, K_WA_INACTIVE, 0);
    queuedAfterNested = WinState.ActivationCount;
    return 0;
  };
  K_PostMessageA(WinState.MainWindow, K_WM_USER + 1, 0, 0);
  EXPECT_EQ(ProcessFrameMessagesNoLock(), 0);
  EXPECT_EQ(queuedAfterNested, 1);  // still queued: the outer pump was running
  EXPECT_EQ(WinState.ActivationCount, 0);
  EXPECT_EQ(WinState.Active, 0);  // applied after the pump
  EXPECT_EQ(WinState.MessageStepDepth, 0);
  WinState.UserMessageHook = nullptr;
}

}  // namespace
