// The tool bar's helpers and its teardown, with a test tool bar: a child window that records TB_DELETEBUTTON and
// WM_CLOSE.
#include <vector>

#include "ShellWindowFixture.h"

namespace {

// The window procedure is a plain function, so it reaches the fixture's vector through this
// pointer. The pointer is set in SetUp and cleared in TearDown.
std::vector<K_UINT>* recorded = nullptr;

// Records message 0x0416 and WM_CLOSE and answers 1 for them; every other message, and every
// message while no vector is set, goes to DefWindowProcA.
K_LRESULT ToolBarProc(K_HWND window, K_UINT message, K_WPARAM wParam, K_LPARAM lParam) {
  if ((message == 0x0416 || message == K_WM_CLOSE) && recorded != nullptr) {
    recorded->push_back(message);
    return 1;
  }
  return K_DefWindowProcA(window, message, wParam, lParam);
}

class ToolBarTest : public ShellWindowFixture {
 protected:
  void SetUp() override {
    ShellWindowFixture::SetUp();
    recorded = &messages;
    K_WNDCLASSEXA wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = ToolBarProc;
    wc.lpszClassName = "TestToolBar";
    K_RegisterClassExA(&wc);
  }
  void TearDown() override {
    if (toolBar != nullptr) K_DestroyWindow(toolBar);
    WinState.ToolBarInUse = 0;
    WinState.ToolBarWindow = nullptr;
    WinState.ToolBarButtonCount = 0;
    recorded = nullptr;
    K_UnregisterClassA("TestToolBar", nullptr);
    ShellWindowFixture::TearDown();
  }
  // The 24-pixel-high child is what MeasureToolBarHeight reports. The middle entry reuses id 8, so
  // FindToolBarButton(8) returning 2 shows the separator is passed over.
  void GiveToolBar() {
    toolBar = K_CreateWindowExA(0, "TestToolBar", "", K_WS_CHILD | K_WS_VISIBLE, 0, 0, 640, 24, WinState.MainWindow,
                                nullptr, nullptr, nullptr);
    ASSERT_NE(toolBar, nullptr);
    WinState.ToolBarInUse = 1;
    WinState.ToolBarWindow = toolBar;
    WinState.ToolBarButtonCount = 3;
    WinState.ToolBarButtons[0] = {7, 0, 0, 0, 0};
    WinState.ToolBarButtons[1] = {8, 0, 3, 0, 0};  // a separator
    WinState.ToolBarButtons[2] = {8, 0, 0, 0, 0};
  }
  std::vector<K_UINT> messages;
  K_HWND toolBar = nullptr;
};

// Before GiveToolBar, with no tool bar in use, the helpers answer -1, -1 and 0.
TEST_F(ToolBarTest, HelpersAndTeardown) {
  StartWindowed();
  EXPECT_EQ(FindToolBarButton(7), -1);
  EXPECT_EQ(DeleteToolBarButtons(), -1);
  EXPECT_EQ(MeasureToolBarHeight(), 0);
  GiveToolBar();
  EXPECT_EQ(MeasureToolBarHeight(), 24);
  const struct {
    int Id, Index;
  } kFinds[] = {{7, 0}, {8, 2}, {9, -1}};
  for (const auto& c : kFinds) EXPECT_EQ(FindToolBarButton(c.Id), c.Index) << c.Id;
  // Whatever libraries are loaded, the tool bar goes with the window: buttons, window, then the flag.
  EXPECT_EQ(TearDownToolBar(), 0);
  // One 0x0416 per button, separator included, and only then WM_CLOSE.
  EXPECT_EQ(messages, (std::vector<K_UINT>{0x0416, 0x0416, 0x0416, K_WM_CLOSE}));
  EXPECT_EQ(WinState.ToolBarInUse, 0);
  EXPECT_EQ(WinState.ToolBarButtonCount, 0);
  EXPECT_EQ(MeasureToolBarHeight(), 0);
}

}  // namespace
