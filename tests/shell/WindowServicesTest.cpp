// The window's small services: the mouse position in game pixels, the cursor's visibility, and the first paint
// with the clear colour.
#include <cstdint>
#include <vector>

#include "ShellWindowFixture.h"

namespace {

class WindowServicesTest : public ShellWindowFixture {};

// StartWindowed(2) makes the expected positions half the client offsets, truncated: 100 gives 50,
// 101 gives 50, 61 gives 30 and 959 gives 479.
TEST_F(WindowServicesTest, MousePositionIsInGamePixels) {
  StartWindowed(2);
  struct Case {
    int dx, dy;
    int x, y;
  };
  const Case cases[] = {{100, 0, 50, 0}, {101, 61, 50, 30}, {0, 959, 0, 479}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dx);
    // Offsets are added to the client rectangle's top-left corner, so each case is a position
    // inside the client area.
    K_SetCursorPos(WinState.ClientRect.left + c.dx, WinState.ClientRect.top + c.dy);
    int x = -1, y = -1;
    EXPECT_EQ(ReadMousePosition(&x, &y), 0);
    EXPECT_EQ(x, c.x);
    EXPECT_EQ(y, c.y);
  }
  // Full screen reads the screen position unchanged.
  WinState.WindowMode = 0;
  K_SetCursorPos(123, 45);
  int x = -1;
  // The y output may be null; only x is read here.
  ReadMousePosition(&x, nullptr);
  EXPECT_EQ(x, 123);
  WinState.WindowMode = 1;
}

TEST_F(WindowServicesTest, ShowMouseCursorAppliesOnlyChangesUnlessAskedAgain) {
  StartWindowed();
  ShowMouseCursor(0);
  EXPECT_FALSE(KWindowTest_CursorVisible());
  // Clears the message posted by the first hide, so the next count starts from zero.
  DrainMessages(K_WM_SETCURSOR);
  ShowMouseCursor(0);  // no change: nothing posted
  EXPECT_EQ(DrainMessages(K_WM_SETCURSOR), 0);
  // Passing -1 applies the current hidden setting again: one message is posted and the cursor
  // stays hidden.
  ShowMouseCursor(-1);  // re-applies the setting
  EXPECT_EQ(DrainMessages(K_WM_SETCURSOR), 1);
  EXPECT_FALSE(KWindowTest_CursorVisible());
  ShowMouseCursor(1);
  EXPECT_TRUE(KWindowTest_CursorVisible());
}

TEST_F(WindowServicesTest, FirstPaintFillsWithTheClearColour) {
  ShellFakes.ClearColorSet = 1;
  ShellFakes.ClearColor[0] = 10;
  ShellFakes.ClearColor[1] = 20;
  ShellFakes.ClearColor[2] = 30;
  StartWindowed();
  // Each of the three rounds repaints, but only the first paint is counted, so Painted stays at 1.
  for (int round = 0; round < 3; ++round) {
    K_InvalidateRect(WinState.MainWindow, nullptr, 0);
    K_UpdateWindow(WinState.MainWindow);
  }
  EXPECT_EQ(WinState.Painted, 1);
  EXPECT_EQ(WinState.InPaint, 0);
  int width = 0, height = 0;
  std::vector<std::uint32_t> pixels;
  ASSERT_TRUE(KWindowTest_ReadPresented(WinState.MainWindow, &width, &height, &pixels));
  ASSERT_FALSE(pixels.empty());
  // Clear colour 10, 20, 30 packs as 0x0A141E; the mask drops the top byte, so only the colour
  // channels are compared, at the first and last pixel.
  EXPECT_EQ(pixels[0] & 0xFFFFFFu, 0x0A141Eu);
  EXPECT_EQ(pixels[pixels.size() - 1] & 0xFFFFFFu, 0x0A141Eu);
}

}  // namespace
