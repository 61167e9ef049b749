// Device loss and recovery in software mode, on the headless backend and the settable clock: a full-screen game
// that loses the focus gives the desktop its mode back, is minimised and waits; when it gets the focus back it is
// restored, full screen at its mode again, with its graphics' contents, and runs on. The log shows both
// transitions.
#include <png.h>

#include "../images/ImageFixtures.h"
#include "../support/WholeFile.h"
#include "Library/Main/KvGraphicsBase.h"
#include "ScreenFixture.h"

namespace {

class DeviceLossTest : public ScreenFixture {
 protected:
  static std::vector<int> DisplayMode() {
    K_DEVMODEA mode{};
    if (K_EnumDisplaySettingsA(nullptr, K_ENUM_CURRENT_SETTINGS, &mode) == 0) return {};
    return {static_cast<int>(mode.dmPelsWidth), static_cast<int>(mode.dmPelsHeight)};
  }
  // One frame step of the engine; a deactivated game waits in it until it is active again.
  static void Step() { ProcessFrameMessagesNoLock(); }
};

constexpr char kReleased[] = "Direct3D9 DLL の解放 1\n";
constexpr char kDisplayAgain[] = "DirectDraw オブジェクトの取得を行います";
constexpr char kRestored[] = "グラフィックを復帰します\n";

TEST_F(DeviceLossTest, FullScreenFocusLossMinimisesAndReactivationRestoresTheModeAndTheGraphics) {
  WinState.WindowMode = 0;
  SetScreenAndWindowSize(640, 480);
  StartGraphics(32);
  const std::vector<std::uint8_t> png = MakePng(2, 1, PNG_COLOR_TYPE_RGB, 8, {{255, 0, 0, 0, 0, 255}});
  ASSERT_TRUE(WriteWholeFile("red_blue.png", png.data(), png.size()));
  const int graphic = LoadGraphicFile("red_blue.png", 0);
  ASSERT_NE(-1, graphic);
  ASSERT_EQ((std::vector<int>{640, 480}), DisplayMode());
  K_HWND window = WinState.MainWindow;
  K_SetActiveWindow(window);
  Step();
  ASSERT_EQ(1, WinState.Active);
  K_RECT before{};
  K_GetWindowRect(window, &before);
  const std::size_t logBefore = LogText().size();

  // The focus goes to another program.
  KWindowTest_Focus(window, false);
  WinState.RunWhileInactive = 1;  // this step only delivers the loss; the next one waits
  Step();
  EXPECT_EQ(0, WinState.Active);
  EXPECT_NE(0, K_IsIconic(window)) << "the full-screen window is minimised";
  EXPECT_EQ((std::vector<int>{1920, 1080}), DisplayMode()) << "the desktop has its mode back";
  EXPECT_EQ(nullptr, GraphicsDisplay.DirectDraw);
  const std::string afterLoss = LogText().substr(logBefore);
  EXPECT_NE(std::string::npos, afterLoss.find(kReleased)) << afterLoss;

  // The player comes back 5 s later: the waiting frame step sees the focus return and the game runs on.
  const K_DWORD now = K_timeGetTime();
  KWindowTest_Focus(window, true, now + 5000);
  WinState.RunWhileInactive = 0;
  Step();
  EXPECT_GE(K_timeGetTime(), now + 5000) << "the game waited while inactive";
  EXPECT_EQ(1, WinState.Active);
  EXPECT_EQ(0, K_IsIconic(window)) << "the window is restored";
  EXPECT_EQ((std::vector<int>{640, 480}), DisplayMode()) << "full screen at its mode again";
  K_RECT after{};
  K_GetWindowRect(window, &after);
  EXPECT_EQ(0, std::memcmp(&before, &after, sizeof before)) << "the window where it was";
  EXPECT_NE(nullptr, GraphicsDisplay.DirectDraw);
  EXPECT_EQ(1, IsGraphicHandleValid(graphic));
  const std::string afterReturn = LogText().substr(logBefore + afterLoss.size());
  EXPECT_EQ("", ::FirstMissing(afterReturn, {kDisplayAgain, kRestored})) << afterReturn;

  // Drawing goes on: the graphic's pixels are still the picture.
  SelectDrawTarget(kDrawTargetBackScreen);
  DrawGraphicAt(0, 0, graphic, 0);
  EXPECT_EQ(0xFF0000u, ScreenPixel(0, 0));
  EXPECT_EQ(0x0000FFu, ScreenPixel(1, 0));
  DeleteGraphic(graphic);
}

// In window mode nothing is released: losing the focus keeps the display and the device state.
TEST_F(DeviceLossTest, WindowModeFocusLossReleasesNothing) {
  StartGraphics(32);
  K_HWND window = WinState.MainWindow;
  K_SetActiveWindow(window);
  Step();
  const std::size_t logBefore = LogText().size();
  WinState.RunWhileInactive = 1;
  KWindowTest_Focus(window, false);
  Step();
  EXPECT_EQ(0, WinState.Active);
  EXPECT_EQ(0, K_IsIconic(window));
  EXPECT_NE(nullptr, GraphicsDisplay.DirectDraw);
  KWindowTest_Focus(window, true);
  Step();
  EXPECT_EQ(1, WinState.Active);
  EXPECT_EQ(std::string::npos, LogText().find(kReleased, logBefore));
}

}  // namespace
