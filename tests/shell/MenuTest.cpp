// The engine's menu: the item table walked depth first at window start-up (at most 128 items, names cut to the
// table), names read back by command, and chosen commands reaching both callbacks once recorded.
#include <string>
#include <vector>

#include "Library/Main/Windows/KvWindowState.h"
#include "Platform/Window/KWindowInternal.h"
#include "ShellWindowFixture.h"

namespace {

std::vector<K_WPARAM> commands;
std::vector<std::pair<std::string, int>> names;

void RecordCommand(K_WPARAM wParam) { commands.push_back(wParam); }
void RecordName(const char* name, int id) { names.emplace_back(name, id); }

class EngineMenuTest : public ShellWindowFixture {
 protected:
  void SetUp() override {
    ShellWindowFixture::SetUp();
    commands.clear();
    names.clear();
  }
  void Use(K_HMENU menu) {
    WinState.Menu = menu;
    WinState.MenuInUse = 1;
    WinState.MenuCommandCallback = RecordCommand;
    WinState.MenuNameCallback = RecordName;
  }
  void Choose(K_UINT id) {
    ASSERT_TRUE(KWindowTest_ChooseMenuItem(WinState.MainWindow, id));
    ProcessFrameMessagesNoLock();
  }
};

std::string LongName() { return std::string(200, 'n'); }

TEST_F(EngineMenuTest, ItemsAreWalkedDepthFirstUpTo128) {
  // Bar: Game > (1..3, separator, Deep > (1001..1040), 4..99), Help 2000 > (2001..2050).
  K_HMENU bar = K_CreateMenu();
  K_HMENU game = K_CreatePopupMenu();
  K_HMENU deep = K_CreatePopupMenu();
  K_HMENU help = K_CreatePopupMenu();
  for (int id = 1001; id <= 1040; ++id) K_AppendMenuA(deep, K_MF_STRING, id, ("Deep " + std::to_string(id)).c_str());
  for (int id = 1; id <= 3; ++id) K_AppendMenuA(game, K_MF_STRING, id, ("Item " + std::to_string(id)).c_str());
  K_AppendMenuA(game, K_MF_SEPARATOR, 0, nullptr);
  K_AppendMenuA(game, K_MF_POPUP, reinterpret_cast<K_UINT_PTR>(deep), LongName().c_str());
  for (int id = 4; id <= 99; ++id) K_AppendMenuA(game, K_MF_STRING, id, ("Item " + std::to_string(id)).c_str());
  for (int id = 2001; id <= 2050; ++id) K_AppendMenuA(help, K_MF_STRING, id, "Help item");
  K_AppendMenuA(bar, K_MF_POPUP, reinterpret_cast<K_UINT_PTR>(game), "Game");
  K_AppendMenuA(bar, K_MF_POPUP, reinterpret_cast<K_UINT_PTR>(help), "Help");
  Use(bar);
  StartWindowed();
  EXPECT_EQ(K_GetMenu(WinState.MainWindow), bar);

  ASSERT_EQ(WinState.MenuItemCount, 128);
  struct Case {
    int index;
    K_HMENU menu;
    int position;
    int id;
    std::string name;
  } cases[] = {
      {0, bar, 0, 0, "Game"},
      {1, game, 0, 1, "Item 1"},
      {3, game, 2, 3, "Item 3"},
      {4, game, 4, 0, std::string(126, 'n')},  // the separator at 3 is skipped; the long name is cut
      {5, deep, 0, 1001, "Deep 1001"},
      {44, deep, 39, 1040, "Deep 1040"},
      {45, game, 5, 4, "Item 4"},  // the walk comes back after the sub-menu
      {127, game, 87, 86, "Item 86"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.index);
    const auto& entry = WinState.MenuItems[c.index];
    EXPECT_EQ(entry.Menu, c.menu);
    EXPECT_EQ(entry.Position, c.position);
    EXPECT_EQ(entry.CommandId, c.id);
    EXPECT_EQ(std::string(entry.Name), c.name);
  }

  // Looked up by command: bounded by the caller's size; ids past the table are unknown.
  struct Lookup {
    int id;
    int size;
    int result;
    std::string name;
  } lookups[] = {
      {1040, 64, 0, "Deep 1040"},
      {1040, 5, 0, "Deep"},
      {0x10000 + 3, 64, 0, "Item 3"},  // compared as 16 bits
      {87, 64, -1, ""},
      {2001, 64, -1, ""},
  };
  for (const Lookup& l : lookups) {
    SCOPED_TRACE(l.id);
    char text[64] = "";
    EXPECT_EQ(LookUpMenuItemName(l.id, text, l.size), l.result);
    EXPECT_EQ(std::string(text), l.name);
  }
}

TEST_F(EngineMenuTest, ChosenCommandsReachBothCallbacksAndAreRecordedOnce) {
  K_HMENU bar = K_CreateMenu();
  K_HMENU file = K_CreatePopupMenu();
  K_AppendMenuA(file, K_MF_STRING, 40001, "Open");
  K_AppendMenuA(file, K_MF_STRING, 40002, LongName().c_str());
  K_AppendMenuA(bar, K_MF_POPUP, reinterpret_cast<K_UINT_PTR>(file), "File");
  Use(bar);
  StartWindowed();

  Choose(40001);
  Choose(40002);
  Choose(40001);
  EXPECT_EQ(commands, (std::vector<K_WPARAM>{40001, 40002, 40001}));
  ASSERT_EQ(names.size(), 3u);
  EXPECT_EQ(names[0], (std::pair<std::string, int>{"Open", 40001}));
  EXPECT_EQ(names[1], (std::pair<std::string, int>{std::string(126, 'n'), 40002}));
  ASSERT_EQ(WinState.ChosenCommandCount, 2);
  EXPECT_EQ(WinState.ChosenCommands[0], 40001);
  EXPECT_EQ(WinState.ChosenCommands[1], 40002);

  // A command for no item still reaches the callbacks, with an empty name.
  Send(K_WM_COMMAND, 777, 0);
  ASSERT_EQ(names.size(), 4u);
  EXPECT_EQ(names[3], (std::pair<std::string, int>{"", 777}));

  // Without a menu in use nothing is handled.
  WinState.MenuInUse = 0;
  Send(K_WM_COMMAND, 40001, 0);
  EXPECT_EQ(commands.size(), 4u);
  EXPECT_EQ(LookUpMenuItemName(40001, nullptr, 0), -1);
}

TEST_F(EngineMenuTest, AtMost64CommandsAreRecorded) {
  K_HMENU bar = K_CreateMenu();
  Use(bar);
  StartWindowed();
  for (int id = 1; id <= 70; ++id) Send(K_WM_COMMAND, id, 0);
  ASSERT_EQ(WinState.ChosenCommandCount, 64);
  EXPECT_EQ(WinState.ChosenCommands[63], 64);
  EXPECT_EQ(commands.size(), 70u);
}

}  // namespace

namespace {

// The bar by mode: attached in window mode with the client area still the screen size, clicked and chosen from
// through the window system; detached in full screen.
TEST_F(EngineMenuTest, BarInWindowModeIsClickedAndChosen) {
  K_HMENU bar = K_CreateMenu();
  K_HMENU file = K_CreatePopupMenu();
  K_AppendMenuA(file, K_MF_STRING, 40001, "Open");
  K_AppendMenuA(file, K_MF_STRING, 40002, "Save");
  K_AppendMenuA(bar, K_MF_POPUP, reinterpret_cast<K_UINT_PTR>(file), "File");
  Use(bar);
  StartWindowed();
  for (int i = 0; i < 4; ++i) ProcessFrameMessagesNoLock();
  EXPECT_EQ(K_GetMenu(WinState.MainWindow), bar);
  K_RECT client{};
  K_GetClientRect(WinState.MainWindow, &client);
  EXPECT_EQ(client.right, 640);
  EXPECT_EQ(client.bottom, 480);  // the window grew by the bar's row

  K_RECT item{};
  ASSERT_TRUE(KWindowTest_MenuBarItemRect(WinState.MainWindow, 0, &item));
  const int barY = -kMenuBarHeight / 2;
  KWindowTest_MouseButton(WinState.MainWindow, 0, true, (item.left + item.right) / 2, barY);
  KWindowTest_MouseButton(WinState.MainWindow, 0, false, (item.left + item.right) / 2, barY);
  // The menu loop counts as a deactivation, so the message step would wait for the user's next click: the test
  // pumps this one itself.
  K_MSG msg;
  while (K_PeekMessageA(&msg, nullptr, 0, 0, K_PM_REMOVE) != 0) {
    K_TranslateMessage(&msg);
    K_DispatchMessageA(&msg);
  }
  EXPECT_EQ(WinState.MenuOrSizeMoveDeactivation, 1);
  EXPECT_EQ(WinState.Active, 0);
  K_RECT entry{};
  ASSERT_TRUE(KWindowTest_MenuEntryRect(WinState.MainWindow, 0, 1, &entry));
  const int x = (entry.left + entry.right) / 2, y = (entry.top + entry.bottom) / 2 - kMenuBarHeight;
  KWindowTest_MouseButton(WinState.MainWindow, 0, true, x, y);
  KWindowTest_MouseButton(WinState.MainWindow, 0, false, x, y);
  for (int i = 0; i < 3; ++i) ProcessFrameMessagesNoLock();
  EXPECT_EQ(commands, (std::vector<K_WPARAM>{40002}));
  EXPECT_EQ(WinState.MenuOrSizeMoveDeactivation, 0);
  EXPECT_EQ(WinState.Active, 1);
  EXPECT_EQ(WinState.ClickCount, 0);  // clicks into the menu are not the game's

  // Full screen takes the bar away.
  StoreWindowModeFlag(0);
  EXPECT_EQ(K_GetMenu(WinState.MainWindow), nullptr);
  K_RECT window{};
  K_GetWindowRect(WinState.MainWindow, &window);
  K_GetClientRect(WinState.MainWindow, &client);
  K_RECT frame{0, 0, 0, 0};
  K_AdjustWindowRectEx(&frame, ComposeWindowStyle(), 0, ComposeWindowExStyle());
  EXPECT_EQ(window.bottom - window.top - client.bottom, frame.bottom - frame.top);
}

}  // namespace
