// Frame metrics: AdjustWindowRectEx agrees with GetWindowRect and GetClientRect for every style the engine's
// window presets use, in window and full-screen mode.
#include <gtest/gtest.h>

#include "WindowTestSupport.h"

using namespace windowtest;

namespace {

class WindowGeometryTest : public WindowFixture {};

constexpr K_DWORD kPopupCaption = K_WS_POPUP | K_WS_CAPTION | K_WS_SYSMENU;
constexpr K_DWORD kEdges = K_WS_EX_WINDOWEDGE | K_WS_EX_CLIENTEDGE;

TEST_F(WindowGeometryTest, AdjustedRectanglesMatchTheWindowAndItsClient) {
  struct Case {
    const char* name;
    K_DWORD style, exStyle;
    int left, top, right, bottom;  // the frame's share of each side
  };
  // The pairs isolate single bits. The layered preset 3 matches preset 3, so WS_EX_LAYERED adds no
  // frame. WS_THICKFRAME widens preset 0 from 5 to 6 per side and preset 2 from 0 to 4. The
  // tool-window caption is 4 shorter than preset 9's (19 against 23).
  const Case cases[] = {
      {"preset 0", kPopupCaption | K_WS_MINIMIZEBOX, kEdges, 5, 25, 5, 5},
      {"preset 1", K_WS_POPUP | K_WS_SYSMENU, kEdges, 2, 2, 2, 2},
      {"preset 2", K_WS_POPUP | K_WS_SYSMENU, 0, 0, 0, 0, 0},
      {"preset 3", kPopupCaption | K_WS_MINIMIZEBOX, K_WS_EX_TOOLWINDOW, 3, 19, 3, 3},
      {"preset 4", K_WS_POPUP | K_WS_SYSMENU, K_WS_EX_TOOLWINDOW, 0, 0, 0, 0},
      {"preset 5", kPopupCaption, K_WS_EX_WINDOWEDGE, 3, 23, 3, 3},
      {"preset 6", kPopupCaption | K_WS_MINIMIZEBOX, kEdges, 5, 25, 5, 5},
      {"preset 7", kPopupCaption | K_WS_MINIMIZEBOX | K_WS_MAXIMIZEBOX, kEdges, 5, 25, 5, 5},
      {"preset 8", kPopupCaption | K_WS_MAXIMIZE | K_WS_MINIMIZEBOX | K_WS_MAXIMIZEBOX, kEdges, 5, 25, 5, 5},
      {"preset 9", kPopupCaption | K_WS_MINIMIZEBOX, K_WS_EX_WINDOWEDGE, 3, 23, 3, 3},
      {"preset 10", kPopupCaption | K_WS_MAXIMIZE | K_WS_MINIMIZEBOX | K_WS_MAXIMIZEBOX, K_WS_EX_WINDOWEDGE, 3, 23,
       3, 3},
      {"preset 11", K_WS_POPUP | K_WS_CAPTION, kEdges, 5, 25, 5, 5},
      {"preset 0, sizable", kPopupCaption | K_WS_MINIMIZEBOX | K_WS_THICKFRAME, kEdges, 6, 26, 6, 6},
      {"preset 2, sizable", K_WS_POPUP | K_WS_SYSMENU | K_WS_THICKFRAME, 0, 4, 4, 4, 4},
      {"preset 3, layered", kPopupCaption | K_WS_MINIMIZEBOX, K_WS_EX_TOOLWINDOW | K_WS_EX_LAYERED, 3, 19, 3, 3},
      {"full screen", K_WS_POPUP, K_WS_EX_TOPMOST, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The adjusted rectangle grows outward from a 640x480 client, so left and top go negative.
    K_RECT r{0, 0, 640, 480};
    ASSERT_TRUE(K_AdjustWindowRectEx(&r, c.style, K_FALSE, c.exStyle));
    EXPECT_EQ(r.left, -c.left);
    EXPECT_EQ(r.top, -c.top);
    EXPECT_EQ(r.right, 640 + c.right);
    EXPECT_EQ(r.bottom, 480 + c.bottom);

    // The window gets the adjusted outer size at (100, 60), so its client must come back as
    // exactly 640x480.
    K_HWND w = Create(c.style, c.exStyle, 100, 60, r.right - r.left, r.bottom - r.top);
    ASSERT_NE(w, nullptr);
    K_RECT outer, client;
    ASSERT_TRUE(K_GetWindowRect(w, &outer));
    ASSERT_TRUE(K_GetClientRect(w, &client));
    EXPECT_EQ(outer.left, 100);
    EXPECT_EQ(outer.top, 60);
    EXPECT_EQ(outer.right, 100 + r.right - r.left);
    EXPECT_EQ(outer.bottom, 60 + r.bottom - r.top);
    EXPECT_EQ(client.left, 0);
    EXPECT_EQ(client.top, 0);
    EXPECT_EQ(client.right, 640);
    EXPECT_EQ(client.bottom, 480);
    // The client origin on screen is the window position plus the left and top frame. For preset 0
    // that is (105, 85).
    K_POINT origin{0, 0};
    K_ClientToScreen(w, &origin);
    EXPECT_EQ(origin.x, 100 + c.left);
    EXPECT_EQ(origin.y, 60 + c.top);
    K_POINT back = origin;
    K_ScreenToClient(w, &back);
    EXPECT_EQ(back.x, 0);
    EXPECT_EQ(back.y, 0);
    K_DestroyWindow(w);
  }
}

// The window is built with a frame and then switched to frameless full-screen styles through
// SetWindowLongA.
TEST_F(WindowGeometryTest, SwitchingToFullScreenStylesShowsAtTheNextGeometryCall) {
  K_RECT r{0, 0, 640, 480};
  K_AdjustWindowRectEx(&r, kPopupCaption, K_FALSE, kEdges);
  K_HWND w = Create(kPopupCaption, kEdges, 0, 0, r.right - r.left, r.bottom - r.top);
  K_SetWindowLongA(w, K_GWL_EXSTYLE, static_cast<K_LONG>(K_WS_EX_TOPMOST));
  K_SetWindowLongA(w, K_GWL_STYLE, static_cast<K_LONG>(K_WS_POPUP));
  K_RECT client;
  K_GetClientRect(w, &client);
  // The client already spans the whole former outer size, so the new styles count at this first
  // geometry read without a SetWindowPos.
  EXPECT_EQ(client.right, r.right - r.left);
  EXPECT_EQ(client.bottom, r.bottom - r.top);
  Take();
  // The client keeps its size; only its origin moves to the window's corner.
  K_SetWindowPos(w, K_HWND_TOPMOST, 0, 0, 640, 480, K_SWP_NOREDRAW);
  EXPECT_EQ(Take(), (Lines{"MOVE 0,0"}));
  EXPECT_EQ(static_cast<K_DWORD>(K_GetWindowLongA(w, K_GWL_EXSTYLE)) & K_WS_EX_TOPMOST, K_WS_EX_TOPMOST);
  // HWND_NOTOPMOST with NOMOVE and NOSIZE changes only the z-order bit, clearing WS_EX_TOPMOST.
  K_SetWindowPos(w, K_HWND_NOTOPMOST, 0, 0, 0, 0, K_SWP_NOMOVE | K_SWP_NOSIZE);
  EXPECT_EQ(static_cast<K_DWORD>(K_GetWindowLongA(w, K_GWL_EXSTYLE)) & K_WS_EX_TOPMOST, 0u);
}

// Creation reports exactly the given style. After a minimize the read adds WS_VISIBLE and
// WS_MINIMIZE, and the client rectangle is empty.
TEST_F(WindowGeometryTest, StyleReadsCarryTheShowState) {
  K_HWND w = Create(kPopupCaption);
  EXPECT_EQ(static_cast<K_DWORD>(K_GetWindowLongA(w, K_GWL_STYLE)), kPopupCaption);
  K_ShowWindow(w, K_SW_MINIMIZE);
  EXPECT_EQ(static_cast<K_DWORD>(K_GetWindowLongA(w, K_GWL_STYLE)), kPopupCaption | K_WS_VISIBLE | K_WS_MINIMIZE);
  K_RECT client;
  K_GetClientRect(w, &client);
  EXPECT_EQ(client.right, 0);
  EXPECT_EQ(client.bottom, 0);
}

}  // namespace
