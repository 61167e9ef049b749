// Input state: the cursor's display count and visibility, and the keyboard state that follows retrieved input.
#include <gtest/gtest.h>

#include <cstring>

#include "WindowTestSupport.h"

using namespace windowtest;

namespace {

class WindowInputStateTest : public WindowFixture {};

TEST_F(WindowInputStateTest, ShowCursorKeepsACountFromZero) {
  struct Step {
    const char* name;
    int call;  // 1 show, 0 hide, -1 SetCursor(NULL), 2 SetCursor(arrow)
    int count;
    bool visible;
  };
  // Trace: two hides reach -2, two shows return to 0 and the cursor shows, a third gives 1;
  // removing the cursor hides it whatever the count, and the arrow brings it back at count 0.
  const Step steps[] = {
      {"hide once", 0, -1, false},    {"hide twice", 0, -2, false}, {"show once", 1, -1, false},
      {"show back to 0", 1, 0, true}, {"show above 0", 1, 1, true}, {"no cursor", -1, 1, false},
      {"hide with no cursor", 0, 0, false}, {"arrow again", 2, 0, true},
  };
  // A fresh window system starts with the cursor visible.
  EXPECT_TRUE(KWindowTest_CursorVisible());
  int count = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    // Only ShowCursor steps update count, so SetCursor steps check the value the step before left,
    // such as 1 after "no cursor".
    if (step.call == 1 || step.call == 0) count = K_ShowCursor(step.call == 1 ? K_TRUE : K_FALSE);
    else K_SetCursor(step.call == 2 ? K_LoadCursorA(nullptr, K_IDC_ARROW) : nullptr);
    EXPECT_EQ(count, step.count);
    EXPECT_EQ(KWindowTest_CursorVisible(), step.visible);
  }
}

TEST_F(WindowInputStateTest, SetCursorMessageSetsTheClassCursor) {
  K_HWND w = Create(K_WS_POPUP | K_WS_VISIBLE);
  // With no cursor set, the display count alone cannot show it.
  K_SetCursor(nullptr);
  EXPECT_FALSE(KWindowTest_CursorVisible());
  // The pumped mouse move brings WM_SETCURSOR, whose handling puts the class cursor back, here the
  // arrow.
  KWindowTest_MouseMove(w, 1, 1);
  PumpAll();
  EXPECT_EQ(K_GetCursor(), K_LoadCursorA(nullptr, K_IDC_ARROW));
  EXPECT_TRUE(KWindowTest_CursorVisible());
}

TEST_F(WindowInputStateTest, KeyboardStateFollowsRetrievedMessages) {
  struct Press {
    K_BYTE vk;
    bool down;
  };
  struct Case {
    const char* name;
    std::vector<Press> presses;
    std::vector<int> mouse;  // button numbers pressed (and held)
    std::vector<std::pair<K_BYTE, K_BYTE>> expected;  // key, state byte; all others 0
  };
  const Case cases[] = {
      {"left shift", {{K_VK_LSHIFT, true}}, {}, {{K_VK_SHIFT, 0x80}, {K_VK_LSHIFT, 0x80}}},
      {"right shift", {{K_VK_RSHIFT, true}}, {}, {{K_VK_SHIFT, 0x80}, {K_VK_RSHIFT, 0x80}}},
      {"both shifts, left released",
       {{K_VK_LSHIFT, true}, {K_VK_RSHIFT, true}, {K_VK_LSHIFT, false}},
       {},
       {{K_VK_SHIFT, 0x80}, {K_VK_RSHIFT, 0x80}}},
      {"right control", {{K_VK_RCONTROL, true}}, {}, {{K_VK_CONTROL, 0x80}, {K_VK_RCONTROL, 0x80}}},
      {"left alt and a letter",
       {{K_VK_LMENU, true}, {'K', true}},
       {},
       {{K_VK_MENU, 0x80}, {K_VK_LMENU, 0x80}, {'K', 0x80}}},
      {"right alt released", {{K_VK_RMENU, true}, {K_VK_RMENU, false}}, {}, {}},
      {"caps lock pressed and released toggles", {{K_VK_CAPITAL, true}, {K_VK_CAPITAL, false}}, {},
       {{K_VK_CAPITAL, 0x01}}},
      {"caps lock twice toggles back",
       {{K_VK_CAPITAL, true}, {K_VK_CAPITAL, false}, {K_VK_CAPITAL, true}, {K_VK_CAPITAL, false}},
       {},
       {}},
      {"num lock held", {{K_VK_NUMLOCK, true}}, {}, {{K_VK_NUMLOCK, 0x81}}},
      {"scroll lock auto-repeat toggles once", {{K_VK_SCROLL, true}, {K_VK_SCROLL, true}}, {},
       {{K_VK_SCROLL, 0x81}}},
      {"mouse buttons", {}, {0, 1, 2}, {{K_VK_LBUTTON, 0x80}, {K_VK_RBUTTON, 0x80}, {K_VK_MBUTTON, 0x80}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts on a fresh system so no key or toggle is left from the case before.
    KWindowTest_Reset("headless");
    SetUp();
    K_HWND w = Create(K_WS_POPUP | K_WS_VISIBLE);
    for (const Press& p : c.presses) KWindowTest_Key(w, p.vk, p.down);
    for (int button : c.mouse) KWindowTest_MouseButton(w, button, true, 5, 5);
    // Pumped into the queue but not yet retrieved: the state has not moved.
    K_MSG msg;
    // Brings the injected input into the queue without retrieving it.
    K_PeekMessageA(&msg, nullptr, 0, 0, K_PM_NOREMOVE);
    K_BYTE state[256];
    ASSERT_TRUE(K_GetKeyboardState(state));
    for (int i = 0; i < 256; ++i) ASSERT_EQ(state[i], 0) << "key " << i << " before retrieval";
    PumpAll();
    ASSERT_TRUE(K_GetKeyboardState(state));
    K_BYTE expected[256] = {};
    // Bit 0x80 marks held and bit 0x01 toggled; the generic SHIFT, CONTROL and MENU entries follow
    // whichever side is held, and every other entry must be 0.
    for (auto [key, value] : c.expected) expected[key] = value;
    for (int i = 0; i < 256; ++i) EXPECT_EQ(state[i], expected[i]) << "key " << i;
    for (auto [key, value] : c.expected)
      EXPECT_EQ(static_cast<std::uint16_t>(K_GetKeyState(key)), ((value & 0x80) ? 0x8000u : 0u) | (value & 1u));
  }
}

}  // namespace
