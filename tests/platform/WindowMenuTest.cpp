// Menus: the item model read back by position and by command, names cut to the caller's buffer, the bar of a
// window and its lifetime, and a chosen command reaching the window.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "WindowTestSupport.h"

using namespace windowtest;

namespace {

class MenuTest : public WindowFixture {
 protected:
  // File(Open 101, separator, Recent > (Last 103)), Quit 102 (grayed).
  K_HMENU MakeBar(K_HMENU* recentOut = nullptr) {
    // Two levels deep: command 103 sits in Recent inside File, which the by-command lookup and the
    // destroy tests rely on.
    K_HMENU bar = K_CreateMenu();
    K_HMENU file = K_CreatePopupMenu();
    K_HMENU recent = K_CreatePopupMenu();
    EXPECT_TRUE(K_AppendMenuA(recent, K_MF_STRING, 103, "Last"));
    EXPECT_TRUE(K_AppendMenuA(file, K_MF_STRING, 101, "Open"));
    EXPECT_TRUE(K_AppendMenuA(file, K_MF_SEPARATOR, 0, nullptr));
    EXPECT_TRUE(K_AppendMenuA(file, K_MF_POPUP, reinterpret_cast<K_UINT_PTR>(recent), "Recent"));
    EXPECT_TRUE(K_AppendMenuA(bar, K_MF_POPUP, reinterpret_cast<K_UINT_PTR>(file), "File"));
    EXPECT_TRUE(K_AppendMenuA(bar, K_MF_STRING | K_MF_GRAYED, 102, "Quit"));
    // Recent is handed out because the return value gives only the bar.
    if (recentOut != nullptr) *recentOut = recent;
    return bar;
  }

  // Builds a query with cbSize set; dwTypeData and cch say where the name goes and how large that
  // buffer is.
  K_MENUITEMINFOA Info(K_UINT mask, char* buffer, K_UINT size) {
    K_MENUITEMINFOA info{};
    info.cbSize = sizeof info;
    info.fMask = mask;
    info.dwTypeData = buffer;
    info.cch = size;
    return info;
  }
};

TEST_F(MenuTest, ItemsReadBackByPositionAndCommand) {
  K_HMENU recent = nullptr;
  K_HMENU bar = MakeBar(&recent);
  EXPECT_EQ(K_GetMenuItemCount(bar), 2);
  // Asks only for the sub-menu, so no name buffer is needed.
  K_MENUITEMINFOA top = Info(K_MIIM_SUBMENU, nullptr, 0);
  ASSERT_TRUE(K_GetMenuItemInfoA(bar, 0, K_TRUE, &top));
  K_HMENU file = top.hSubMenu;
  EXPECT_EQ(K_GetMenuItemCount(file), 3);

  struct Case {
    K_HMENU menu;
    K_UINT item;
    K_BOOL byPosition;
    K_UINT type, state, id;
    K_HMENU sub;
    const char* name;
  } cases[] = {
      {file, 0, K_TRUE, K_MFT_STRING, 0, 101, nullptr, "Open"},
      {file, 1, K_TRUE, K_MFT_SEPARATOR, 0, 0, nullptr, ""},
      {file, 2, K_TRUE, K_MFT_STRING, 0, 0, recent, "Recent"},
      {bar, 1, K_TRUE, K_MFT_STRING, K_MFS_GRAYED, 102, nullptr, "Quit"},
      {bar, 103, K_FALSE, K_MFT_STRING, 0, 103, nullptr, "Last"},  // by command, found in a sub-menu
  };
  // A separator reads back an empty name and id 0, a popup item id 0 and its sub-menu; lookup by
  // command searches sub-menus, so 103 is found from the bar.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.item));
    char name[32] = "";
    K_MENUITEMINFOA info = Info(K_MIIM_TYPE | K_MIIM_STATE | K_MIIM_ID | K_MIIM_SUBMENU, name, sizeof name);
    ASSERT_TRUE(K_GetMenuItemInfoA(c.menu, c.item, c.byPosition, &info));
    EXPECT_EQ(info.fType, c.type);
    EXPECT_EQ(info.fState, c.state);
    EXPECT_EQ(info.wID, c.id);
    EXPECT_EQ(info.hSubMenu, c.sub);
    EXPECT_STREQ(name, c.name);
  }
  K_MENUITEMINFOA missing = Info(K_MIIM_ID, nullptr, 0);
  // Position 3 is one past File's three items, and no item anywhere has command 999.
  EXPECT_FALSE(K_GetMenuItemInfoA(file, 3, K_TRUE, &missing));
  EXPECT_FALSE(K_GetMenuItemInfoA(bar, 999, K_FALSE, &missing));
  // -1 marks a handle that is not a menu.
  EXPECT_EQ(K_GetMenuItemCount(nullptr), -1);
  EXPECT_TRUE(K_DestroyMenu(bar));
}

TEST_F(MenuTest, NamesAreCutToTheBuffer) {
  K_HMENU menu = K_CreatePopupMenu();
  // "Options..." has 10 characters; cch counts the terminator going in and the characters copied
  // coming out.
  ASSERT_TRUE(K_AppendMenuA(menu, K_MF_STRING, 1, "Options..."));
  struct Case {
    K_UINT cch;
    bool buffer;
    const char* expected;
    K_UINT cchAfter;
  } cases[] = {
      {32, true, "Options...", 10},
      {11, true, "Options...", 10},
      {10, true, "Options..", 9},
      {1, true, "", 0},
      {0, false, "", 10},  // no buffer: the length is asked for
  };
  // cch 11 fits all 10 characters and the terminator, cch 10 keeps 9 and the terminator, cch 1
  // only the terminator, and with no buffer the full length 10 comes back.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cch);
    char name[40];
    // Filled with X so any byte written at or past cch would show.
    std::memset(name, 'X', sizeof name);
    K_MENUITEMINFOA info = Info(K_MIIM_TYPE, c.buffer ? name : nullptr, c.cch);  // the buffer is larger than cch
    ASSERT_TRUE(K_GetMenuItemInfoA(menu, 0, K_TRUE, &info));
    EXPECT_EQ(info.cch, c.cchAfter);
    if (c.buffer) {
      EXPECT_STREQ(name, c.expected);
      EXPECT_EQ(name[c.cch], 'X');  // nothing written past the buffer
    }
  }
  K_DestroyMenu(menu);
}

TEST_F(MenuTest, BadAppendsAreRefused) {
  K_HMENU parent = K_CreatePopupMenu();
  K_HMENU child = K_CreatePopupMenu();
  ASSERT_TRUE(K_AppendMenuA(parent, K_MF_POPUP, reinterpret_cast<K_UINT_PTR>(child), "Child"));
  // Child already sits under parent, so putting parent under child would make a cycle.
  EXPECT_FALSE(K_AppendMenuA(child, K_MF_POPUP, reinterpret_cast<K_UINT_PTR>(parent), "Loop"));
  EXPECT_FALSE(K_AppendMenuA(parent, K_MF_POPUP, reinterpret_cast<K_UINT_PTR>(parent), "Self"));
  // A value that is not a menu handle is refused as a sub-menu.
  EXPECT_FALSE(K_AppendMenuA(parent, K_MF_POPUP, 0x12345, "Unknown"));
  EXPECT_FALSE(K_AppendMenuA(nullptr, K_MF_STRING, 1, "x"));
  // Only the first append succeeded.
  EXPECT_EQ(K_GetMenuItemCount(parent), 1);
  // The sub-menu goes with its parent.
  EXPECT_TRUE(K_DestroyMenu(parent));
  // The child's handle went with its parent, so destroying it again fails.
  EXPECT_EQ(K_GetMenuItemCount(child), -1);
  EXPECT_FALSE(K_DestroyMenu(child));
}

TEST_F(MenuTest, TheBarBelongsToItsWindow) {
  K_HMENU recent = nullptr;
  K_HMENU bar = MakeBar(&recent);
  // The bar is passed at creation as the menu argument.
  K_HWND window = K_CreateWindowExA(0, "RecordingClass", "menu", K_WS_OVERLAPPEDWINDOW, 0, 0, 320, 240, nullptr,
                                    bar, nullptr, nullptr);
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(K_GetMenu(window), bar);
  EXPECT_TRUE(K_DrawMenuBar(window));
  // A drop-down cannot be a bar; a bar cannot serve two windows.
  K_HWND other = Create();
  EXPECT_FALSE(K_SetMenu(other, recent));
  EXPECT_FALSE(K_SetMenu(other, bar));
  // The refused SetMenu calls left other with no bar, so there is nothing to draw.
  EXPECT_FALSE(K_DrawMenuBar(other));
  // Detached, the bar lives on and can come back.
  EXPECT_TRUE(K_SetMenu(window, nullptr));
  EXPECT_EQ(K_GetMenu(window), nullptr);
  EXPECT_EQ(K_GetMenuItemCount(bar), 2);
  EXPECT_TRUE(K_SetMenu(window, bar));
  // Destroying the window destroys its bar and the bar's sub-menus.
  EXPECT_TRUE(K_DestroyWindow(window));
  // Recent sits two levels down, under File, and goes too.
  EXPECT_EQ(K_GetMenuItemCount(bar), -1);
  EXPECT_EQ(K_GetMenuItemCount(recent), -1);
}

TEST_F(MenuTest, ChoosingAnItemSendsTheMenuLoopAndPostsTheCommand) {
  K_HMENU bar = MakeBar();
  K_HWND window = Create();
  ASSERT_TRUE(K_SetMenu(window, bar));
  // Drops the creation records so each case sees only what choosing adds.
  Take();
  struct Case {
    K_UINT id;
    bool chosen;
  } cases[] = {{101, true}, {103, true}, {102, false} /* grayed */, {555, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    // Choosing works for enabled commands anywhere in the bar, 103 inside a sub-menu included;
    // grayed 102 and unknown 555 return false and send nothing.
    EXPECT_EQ(KWindowTest_ChooseMenuItem(window, c.id), c.chosen);
    if (c.chosen) {
      // The loop messages are sent at once; the command waits in the queue.
      EXPECT_EQ(Take(), (Lines{"MSG 0211", "MSG 0212"}));
      EXPECT_EQ(PumpAll(), (Lines{"MSG 0111"}));
      EXPECT_EQ(Take(), (Lines{"MSG 0111"}));
      K_MSG unused;
      // The command was the only queued message.
      EXPECT_FALSE(K_PeekMessageA(&unused, nullptr, 0, 0, K_PM_NOREMOVE));
    } else {
      EXPECT_TRUE(Take().empty());
    }
  }
  EXPECT_FALSE(KWindowTest_ChooseMenuItem(Create(), 101));  // no bar
}

}  // namespace
