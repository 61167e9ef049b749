// The window's calls into the window system: bringing the window to the foreground (topmost or not, the
// foreground lock timeout put back), switching desktop composition only on a change, and accepting dropped files
// by the setting from start-up on and when it is applied again.
#include <string>
#include <vector>

#include "Platform/Kernel/KKernelTest.h"
#include "ShellWindowFixture.h"

namespace {

class WindowSystemCallsTest : public ShellWindowFixture {
 protected:
  void TearDown() override {
    if (other != nullptr && K_IsWindow(other)) K_DestroyWindow(other);
    ShellWindowFixture::TearDown();
    K_TestResetAbsentModules();
  }
  K_HWND other = nullptr;
};

TEST_F(WindowSystemCallsTest, ForceForegroundWindowByTopmostFlag) {
  for (int topmost : {0, 1}) {
    SCOPED_TRACE(topmost);
    TearDown();
    SetUp();
    StartWindowedAndSettle();
    other = K_CreateWindowExA(0, WinState.ClassName, "other", K_WS_POPUP | K_WS_VISIBLE, 0, 0, 10, 10, nullptr,
                              nullptr, nullptr, nullptr);
    ASSERT_NE(other, nullptr);
    K_SetForegroundWindow(other);
    ASSERT_EQ(K_GetForegroundWindow(), other);
    ASSERT_TRUE(K_SystemParametersInfoA(K_SPI_SETFOREGROUNDLOCKTIMEOUT, 0, reinterpret_cast<void*>(200000), 0));
    ForceForegroundWindow(WinState.MainWindow, topmost);
    EXPECT_EQ(K_GetForegroundWindow(), WinState.MainWindow);
    K_DWORD timeout = 0;
    K_SystemParametersInfoA(K_SPI_GETFOREGROUNDLOCKTIMEOUT, 0, &timeout, 0);
    EXPECT_EQ(timeout, 200000u);  // put back after the switch
    const auto exStyle = static_cast<K_DWORD>(K_GetWindowLongA(WinState.MainWindow, K_GWL_EXSTYLE));
    EXPECT_EQ((exStyle & K_WS_EX_TOPMOST) != 0, topmost == 1);
  }
}

TEST_F(WindowSystemCallsTest, DesktopCompositionIsSwitchedOnlyOnAChange) {
  struct Step {
    int flag;
    int calls;        // DwmEnableComposition calls so far
    bool enabled;     // composition as the layer has it
    int disabledFlag;
  };
  const Step steps[] = {{1, 0, true, 0}, {0, 1, false, 1}, {0, 1, false, 1}, {1, 2, true, 0}, {1, 2, true, 0}};
  K_DwmEnableComposition(1);  // composition on, as the desktop starts
  int base = 0;
  KWindowTest_DesktopComposition(&base);
  for (const Step& s : steps) {
    SCOPED_TRACE(s.calls);
    EXPECT_EQ(EnableDesktopComposition(s.flag), 0);
    int calls = 0;
    EXPECT_EQ(KWindowTest_DesktopComposition(&calls), s.enabled);
    EXPECT_EQ(calls - base, s.calls);
    EXPECT_EQ(WinState.CompositionDisabled, s.disabledFlag);
  }
  // Without dwmapi the flag still follows, and nothing is called.
  ReleaseWinApiTable();
  K_TestSetModuleAbsent("dwmapi.dll", true);
  LoadWinApiTable();
  EXPECT_EQ(EnableDesktopComposition(0), 0);
  EXPECT_EQ(WinState.CompositionDisabled, 1);
  int calls = 0;
  KWindowTest_DesktopComposition(&calls);
  EXPECT_EQ(calls - base, 2);
}

TEST_F(WindowSystemCallsTest, DroppedFilesArriveByTheSetting) {
  for (int accept : {0, 1}) {
    SCOPED_TRACE(accept);
    TearDown();
    SetUp();
    WinState.AcceptDroppedFiles = accept;  // kept over window start-up
    StartWindowedAndSettle();
    KWindowTest_Drop(WinState.MainWindow, {"/tmp/a.txt"}, 10, 10);
    for (int i = 0; i < 3; ++i) ProcessFrameMessagesNoLock();
    EXPECT_EQ(WinState.DroppedFileCount, accept);
    ClearDroppedFiles();
    // The setting turned round and applied again, as a screen mode change does.
    WinState.AcceptDroppedFiles = 1 - accept;
    EXPECT_EQ(ApplyDropFilesSetting(), 0);
    KWindowTest_Drop(WinState.MainWindow, {"/tmp/b.txt"}, 10, 10);
    for (int i = 0; i < 3; ++i) ProcessFrameMessagesNoLock();
    EXPECT_EQ(WinState.DroppedFileCount, 1 - accept);
    ClearDroppedFiles();
  }
}

}  // namespace
