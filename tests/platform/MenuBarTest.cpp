// The menu bar in use on the headless backend: its row above the client area, choosing by click and by keyboard
// in Windows' message order, what cannot be chosen, leaving without a choice, and the bar drawn in the GDI font.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "Platform/Window/KWindowInternal.h"
#include "WindowTestSupport.h"

using namespace windowtest;

namespace {

// Names a WM_COMMAND by its id in the recorder's lines.
K_LRESULT NameCommand(K_HWND, K_UINT message, K_WPARAM w, K_LPARAM, bool* handled) {
  if (message == K_WM_COMMAND) CurrentRecorder()->calls.back() = "COMMAND " + std::to_string(w & 0xFFFF);
  *handled = false;
  return 0;
}

class MenuBarTest : public WindowFixture {
 protected:
  void SetUp() override {
    WindowFixture::SetUp();
    recorder.hook = NameCommand;
    // File(Open 101, separator, Recent > (Last 103), Close 104 grayed), Quit 102.
    bar = K_CreateMenu();
    K_HMENU file = K_CreatePopupMenu();
    K_HMENU recent = K_CreatePopupMenu();
    K_AppendMenuA(recent, K_MF_STRING, 103, "Last");
    K_AppendMenuA(file, K_MF_STRING, 101, "Open");
    K_AppendMenuA(file, K_MF_SEPARATOR, 0, nullptr);
    K_AppendMenuA(file, K_MF_POPUP, reinterpret_cast<K_UINT_PTR>(recent), "Recent");
    K_AppendMenuA(file, K_MF_STRING | K_MF_GRAYED, 104, "Close");
    K_AppendMenuA(bar, K_MF_POPUP, reinterpret_cast<K_UINT_PTR>(file), "File");
    K_AppendMenuA(bar, K_MF_STRING, 102, "Quit");
    window = Create(K_WS_POPUP | K_WS_CAPTION | K_WS_VISIBLE);
    ASSERT_TRUE(K_SetMenu(window, bar));
    recorder.recordSetCursor = false;
    PumpAll();
    Take();
  }
  // Client coordinates of the centre of a bar item and of an open drop-down's entry.
  K_POINT BarPoint(int position) {
    K_RECT r{};
    EXPECT_TRUE(KWindowTest_MenuBarItemRect(window, position, &r));
    return K_POINT{(r.left + r.right) / 2, (r.top + r.bottom) / 2 - kMenuBarHeight};
  }
  K_POINT EntryPoint(int level, int position) {
    K_RECT r{};
    EXPECT_TRUE(KWindowTest_MenuEntryRect(window, level, position, &r));
    return K_POINT{(r.left + r.right) / 2, (r.top + r.bottom) / 2 - kMenuBarHeight};
  }
  void Click(K_POINT p) {
    KWindowTest_MouseButton(window, 0, true, p.x, p.y);
    KWindowTest_MouseButton(window, 0, false, p.x, p.y);
    PumpAll();
  }
  void Press(K_BYTE key) {
    KWindowTest_Key(window, key, true);
    KWindowTest_Key(window, key, false);
    PumpAll();
  }
  // The menu messages and commands the window received, in order.
  Lines MenuMessages() {
    Lines out;
    for (const std::string& line : Take())
      if (line == "MSG 0211" || line == "MSG 0212" || line.rfind("COMMAND", 0) == 0)
        out.push_back(line == "MSG 0211" ? "ENTERMENULOOP" : line == "MSG 0212" ? "EXITMENULOOP" : line);
    return out;
  }
  K_HMENU bar = nullptr;
  K_HWND window = nullptr;
};

TEST_F(MenuBarTest, BarRowLiesBetweenCaptionAndClient) {
  K_HWND plain = Create(K_WS_POPUP | K_WS_CAPTION);
  K_RECT withBar{}, without{}, windowRect{};
  K_GetClientRect(window, &withBar);
  K_GetClientRect(plain, &without);
  EXPECT_EQ(without.bottom - withBar.bottom, kMenuBarHeight);
  EXPECT_EQ(without.right, withBar.right);
  K_RECT adjusted{0, 0, 100, 100}, plainAdjusted{0, 0, 100, 100};
  K_AdjustWindowRectEx(&adjusted, K_WS_POPUP | K_WS_CAPTION, K_TRUE, 0);
  K_AdjustWindowRectEx(&plainAdjusted, K_WS_POPUP | K_WS_CAPTION, K_FALSE, 0);
  EXPECT_EQ(plainAdjusted.top - adjusted.top, kMenuBarHeight);
  // Taking the bar away gives the row back and reports the new client size.
  K_GetWindowRect(window, &windowRect);
  ASSERT_TRUE(K_SetMenu(window, nullptr));
  K_RECT after{};
  K_GetClientRect(window, &after);
  EXPECT_EQ(after.bottom, without.bottom);
  const Lines calls = Take();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "SIZE 0 640x460"), calls.end());
  K_RECT windowAfter{};
  K_GetWindowRect(window, &windowAfter);
  EXPECT_EQ(windowAfter.bottom, windowRect.bottom);
  K_DestroyMenu(bar);
}

TEST_F(MenuBarTest, ClickChoosesInWindowsOrder) {
  Click(BarPoint(0));
  int top = -1;
  std::vector<int> highlights;
  ASSERT_TRUE(KWindowTest_MenuState(window, &top, &highlights));
  EXPECT_EQ(top, 0);
  EXPECT_EQ(highlights, std::vector<int>{-1});
  EXPECT_EQ(MenuMessages(), Lines{"ENTERMENULOOP"});
  Click(EntryPoint(0, 0));
  EXPECT_FALSE(KWindowTest_MenuState(window, &top, &highlights));
  EXPECT_EQ(MenuMessages(), (Lines{"EXITMENULOOP", "COMMAND 101"}));
  // A command on the bar itself is chosen by the click that opens the menu; the press is not the window's.
  Click(BarPoint(1));
  const Lines calls = Take();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "LBUTTONDOWN " + std::to_string(BarPoint(1).x) + "," +
                                                       std::to_string(BarPoint(1).y)),
            0);
  recorder.calls = calls;
  EXPECT_EQ(MenuMessages(), (Lines{"ENTERMENULOOP", "EXITMENULOOP", "COMMAND 102"}));
}

TEST_F(MenuBarTest, SubMenuSeparatorGrayedAndOutsideClick) {
  Click(BarPoint(0));
  Click(EntryPoint(0, 1));  // the separator
  Click(EntryPoint(0, 3));  // grayed
  int top = -1;
  std::vector<int> highlights;
  ASSERT_TRUE(KWindowTest_MenuState(window, &top, &highlights));
  Click(EntryPoint(0, 2));  // Recent opens its sub-menu to the right
  ASSERT_TRUE(KWindowTest_MenuState(window, &top, &highlights));
  ASSERT_EQ(highlights.size(), 2u);
  K_RECT recent{}, last{};
  KWindowTest_MenuEntryRect(window, 0, 2, &recent);
  KWindowTest_MenuEntryRect(window, 1, 0, &last);
  EXPECT_GE(last.left, recent.right - 2);
  Click(EntryPoint(1, 0));
  EXPECT_EQ(MenuMessages(), (Lines{"ENTERMENULOOP", "EXITMENULOOP", "COMMAND 103"}));
  // A press outside leaves without a command.
  Click(BarPoint(0));
  Click(K_POINT{600, 400});
  EXPECT_FALSE(KWindowTest_MenuState(window, &top, &highlights));
  EXPECT_EQ(MenuMessages(), (Lines{"ENTERMENULOOP", "EXITMENULOOP"}));
}

TEST_F(MenuBarTest, KeyboardWalksAndChooses) {
  struct Case {
    const char* name;
    std::vector<K_BYTE> keys;  // after F10
    int command;               // -1: none, the menu left
    bool stillOpen;
  };
  const Case cases[] = {
      {"down opens, return chooses the first", {K_VK_DOWN, K_VK_RETURN}, 101, false},
      {"separator skipped, sub-menu by right", {K_VK_DOWN, K_VK_DOWN, K_VK_RIGHT, K_VK_RETURN}, 103, false},
      {"grayed is highlighted but not chosen", {K_VK_DOWN, K_VK_UP, K_VK_RETURN}, -1, true},
      {"right walks the bar to a command", {K_VK_RIGHT, K_VK_RETURN}, 102, false},
      {"left wraps round the bar", {K_VK_LEFT, K_VK_RETURN}, 102, false},
      {"escape closes a level, then leaves", {K_VK_DOWN, K_VK_ESCAPE, K_VK_ESCAPE}, -1, false},
      {"F10 again leaves", {K_VK_F10}, -1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Press(K_VK_F10);
    int top = -1;
    std::vector<int> highlights;
    ASSERT_TRUE(KWindowTest_MenuState(window, &top, &highlights));
    EXPECT_EQ(top, 0);
    EXPECT_TRUE(highlights.empty());
    for (K_BYTE key : c.keys) Press(key);
    EXPECT_EQ(KWindowTest_MenuState(window, &top, &highlights), c.stillOpen);
    Lines want{"ENTERMENULOOP"};
    if (!c.stillOpen) want.push_back("EXITMENULOOP");
    if (c.command >= 0) want.push_back("COMMAND " + std::to_string(c.command));
    EXPECT_EQ(MenuMessages(), want);
    if (c.stillOpen) {
      Press(K_VK_ESCAPE);
      Press(K_VK_ESCAPE);
      Take();
    }
  }
}

TEST_F(MenuBarTest, KeysInMenuModeAreNotTheWindows) {
  Press(K_VK_F10);
  Take();
  Press(K_VK_DOWN);
  KWindowTest_Text(window, "a");
  PumpAll();
  for (const std::string& line : Take()) {
    EXPECT_EQ(line.rfind("KEYDOWN", 0), std::string::npos) << line;
    EXPECT_EQ(line.rfind("CHAR", 0), std::string::npos) << line;
  }
  Press(K_VK_ESCAPE);
  Press(K_VK_ESCAPE);
  Take();
  Press('A');
  const Lines calls = Take();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "KEYDOWN 41"), calls.end());
}

TEST_F(MenuBarTest, DestroyedWindowEndsTheMenuQuietly) {
  Click(BarPoint(0));
  Take();
  ASSERT_TRUE(K_DestroyWindow(window));
  int top = -1;
  std::vector<int> highlights;
  EXPECT_FALSE(KWindowTest_MenuState(window, &top, &highlights));
  EXPECT_EQ(MenuMessages(), Lines{});
}

TEST_F(MenuBarTest, BarIsDrawnWithTextAndHighlight) {
  const int width = 200, height = 120;
  std::vector<std::uint32_t> pixels(static_cast<std::size_t>(width) * height, 0x123456);
  KMenuPaint(window, pixels.data(), width, height);
  K_RECT file{}, quit{};
  ASSERT_TRUE(KWindowTest_MenuBarItemRect(window, 0, &file));
  ASSERT_TRUE(KWindowTest_MenuBarItemRect(window, 1, &quit));
  EXPECT_EQ(file.left, 0);
  EXPECT_EQ(quit.left, file.right);
  EXPECT_GT(file.right, 16);  // the text's width and the padding
  auto count = [&](const K_RECT& r, std::uint32_t colour) {
    int n = 0;
    for (int y = r.top; y < r.bottom; ++y)
      for (int x = r.left; x < r.right; ++x) n += pixels[static_cast<std::size_t>(y) * width + x] == colour;
    return n;
  };
  const int ink = count(file, 0x000000);
  EXPECT_GT(ink, 10);  // the word's strokes
  EXPECT_GT(count(file, 0xF0F0F0), ink);
  EXPECT_EQ(pixels[static_cast<std::size_t>(kMenuBarHeight) * width], 0x123456u);  // the client picture stays
  // The bar item in use is highlighted and its drop-down drawn below it over the picture.
  Click(BarPoint(0));
  KMenuPaint(window, pixels.data(), width, height);
  EXPECT_GT(count(file, 0x3399FF), 0);
  EXPECT_GT(count(file, 0xFFFFFF), 5);
  K_RECT open{};
  ASSERT_TRUE(KWindowTest_MenuEntryRect(window, 0, 0, &open));
  EXPECT_GT(count(open, 0x000000), 5);
  EXPECT_EQ(count(open, 0x123456), 0);
}

}  // namespace

namespace {

TEST_F(MenuBarTest, HoveringFollowsBarItemsAndOpensSubMenus) {
  Click(BarPoint(0));
  K_POINT recent = EntryPoint(0, 2);
  KWindowTest_MouseMove(window, recent.x, recent.y);
  PumpAll();
  int top = -1;
  std::vector<int> highlights;
  ASSERT_TRUE(KWindowTest_MenuState(window, &top, &highlights));
  EXPECT_EQ(highlights, (std::vector<int>{2, -1}));  // the sub-menu opens, nothing in it highlighted yet
  K_POINT separator = EntryPoint(0, 1);
  KWindowTest_MouseMove(window, separator.x, separator.y);
  PumpAll();
  ASSERT_TRUE(KWindowTest_MenuState(window, &top, &highlights));
  EXPECT_EQ(highlights, std::vector<int>{-1});  // a separator is never highlighted; the sub-menu closed
  K_POINT quit = BarPoint(1);
  KWindowTest_MouseMove(window, quit.x, quit.y);
  PumpAll();
  ASSERT_TRUE(KWindowTest_MenuState(window, &top, &highlights));
  EXPECT_EQ(top, 1);
  EXPECT_TRUE(highlights.empty());  // a command on the bar has no drop-down
  K_POINT file = BarPoint(0);
  KWindowTest_MouseMove(window, file.x, file.y);
  PumpAll();
  ASSERT_TRUE(KWindowTest_MenuState(window, &top, &highlights));
  EXPECT_EQ(top, 0);
  EXPECT_EQ(highlights, std::vector<int>{-1});  // back on File: its drop-down opens again
  Press(K_VK_ESCAPE);
  Press(K_VK_ESCAPE);
  EXPECT_FALSE(KWindowTest_MenuState(window, &top, &highlights));
  EXPECT_EQ(MenuMessages(), (Lines{"ENTERMENULOOP", "EXITMENULOOP"}));
}

}  // namespace
