// A whole run on the headless desktop: window start-up, frames with the focus lost and regained, a user resize,
// the user closing the window, window shut-down; no window, class, allocation or timer period is left behind.
#include <vector>

#include "Library/Main/KvMemory.h"
#include "ShellWindowFixture.h"

namespace {

std::vector<int> activations;

class HeadlessRunTest : public ShellWindowFixture {};

TEST_F(HeadlessRunTest, StartFramesResizeCloseShutDown) {
  const int blocksBefore = GetAllocatedBlockCount();
  const K_UINT periodsBefore = K_TestGetTimerPeriodCount();
  activations.clear();
  StartWindowed();
  WinState.ActivationCallback = [](int active, void*) { activations.push_back(active); };
  K_HWND window = WinState.MainWindow;
  const K_DWORD t0 = K_timeGetTime();
  KWindowTest_Focus(window, false, t0 + 100);
  KWindowTest_Focus(window, true, t0 + 400);
  KWindowTest_UserResize(window, 800, 600, t0 + 600);
  int frames = 0;
  K_DWORD inactiveSeenAt = 0;
  while (K_timeGetTime() < t0 + 700 && frames < 1000) {
    ASSERT_EQ(ProcessFrameMessages(), 0);
    if (WinState.Active == 0 && inactiveSeenAt == 0) inactiveSeenAt = K_timeGetTime();
    K_TestAdvanceClock(16);
    ++frames;
  }
  EXPECT_EQ(activations, (std::vector<int>{0, 1}));
  // While the window was inactive the step kept waiting inside one call, so fewer frames ran than 700 / 16.
  EXPECT_LT(frames, 700 / 16);
  K_RECT client{};
  K_GetClientRect(window, &client);
  EXPECT_EQ(client.right, 800);
  EXPECT_EQ(client.bottom, 600);
  EXPECT_DOUBLE_EQ(WinState.ScaleX, 1.25);

  KWindowTest_Close(window);
  int result = 0;
  for (int i = 0; i < 10 && result == 0; ++i) result = ProcessFrameMessages();
  EXPECT_EQ(result, -1);
  EXPECT_FALSE(K_IsWindow(window));
  EXPECT_EQ(WinState.ClosingState, 4);

  EXPECT_EQ(ShutDown(), 0);
  EXPECT_EQ(K_FindWindowA(WinState.ClassName, nullptr), nullptr);
  EXPECT_EQ(K_UnregisterClassA(WinState.ClassName, K_GetModuleHandleA(nullptr)), 0);  // already gone
  EXPECT_EQ(GetAllocatedBlockCount(), blocksBefore);
  EXPECT_EQ(K_TestGetTimerPeriodCount(), periodsBefore);
  WinState.ActivationCallback = nullptr;
}

TEST_F(HeadlessRunTest, ShutDownClosesALiveWindow) {
  StartWindowed();
  K_HWND window = WinState.MainWindow;
  EXPECT_EQ(ShutDown(), 0);
  EXPECT_FALSE(K_IsWindow(window));
  EXPECT_EQ(WinState.WindowDestroyed, 1);
  EXPECT_EQ(K_FindWindowA(WinState.ClassName, nullptr), nullptr);
}

}  // namespace
