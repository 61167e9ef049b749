// Device loss and recovery in software mode, on the headless backend and the settable clock: a full-screen game
// that loses the focus gives the desktop its mode back, is minimised and waits; when it gets the focus back it is
// restored, full screen at its mode again, with its graphics' contents as they were (changes made in place kept,
// nothing reloaded), and runs on. The log shows both transitions. A game that started without a device stays on
// the software renderer at a recovery, also when a device could be made by then.
#include <png.h>

#include "../images/ImageFixtures.h"
#include "../support/WholeFile.h"
#include "Library/Main/KvGraphicFilter.h"
#include "Library/Main/KvGraphicsBase.h"
#include "Library/Main/KvGraphicsDevice.h"
#include "Platform/Graphics/KDirect3D9Test.h"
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
  // A change made in place, which the picture file does not hold.
  ASSERT_EQ(0, ApplyGraphicFilter(graphic, kFilterInvert));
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
  EXPECT_EQ("", ::FirstMissing(afterReturn, {kDisplayAgain})) << afterReturn;
  // The software renderer's graphics lived in system memory all along: nothing is reloaded.
  EXPECT_EQ(std::string::npos, afterReturn.find(kRestored)) << afterReturn;

  // Drawing goes on: the graphic's pixels are still the inverted picture.
  SelectDrawTarget(kDrawTargetBackScreen);
  DrawGraphicAt(0, 0, graphic, 0);
  EXPECT_EQ(0x00FFFFu, ScreenPixel(0, 0));
  EXPECT_EQ(0xFFFF00u, ScreenPixel(1, 0));
  DeleteGraphic(graphic);
}

// A game that started on the software renderer because no device could be made keeps it at a recovery, also when
// a device could be made by then: its graphics, fonts and draw targets exist only in system memory, and they keep
// their contents, changes made in place included.
TEST_F(DeviceLossTest, AGameStartedWithoutADeviceStaysOnTheSoftwareRendererAtARecovery) {
  struct Case {
    const char* name;
    bool deviceNow;
  };
  for (const Case& c : {Case{"still no device", false}, Case{"a device could be made now", true}}) {
    SCOPED_TRACE(c.name);
    StartGraphics(32);
    ASSERT_EQ(0, IsHardwareRendering());
    const std::vector<std::uint8_t> png = MakePng(1, 1, PNG_COLOR_TYPE_RGB, 8, {{0, 255, 0}});
    ASSERT_TRUE(WriteWholeFile("green.png", png.data(), png.size()));
    const int graphic = LoadGraphicFile("green.png", 0);
    ASSERT_NE(-1, graphic);
    ASSERT_EQ(0, ApplyGraphicFilter(graphic, kFilterInvert));
    if (c.deviceNow) K_TestD3D9SetProfile(K_D3D9Profile::Shaders);
    const std::size_t logBefore = LogText().size();
    ASSERT_EQ(0, RecoverLostDevice());
    EXPECT_EQ(0, IsHardwareRendering());
    EXPECT_EQ(nullptr, D3D.Device);
    EXPECT_EQ(0, K_TestD3D9GetLiveObjectCount());
    EXPECT_EQ(std::string::npos, LogText().find(kRestored, logBefore)) << LogText().substr(logBefore);
    SelectDrawTarget(kDrawTargetBackScreen);
    ClearDrawTarget(nullptr);
    EXPECT_EQ(0, DrawGraphicAt(5, 6, graphic, 0));
    EXPECT_EQ(0xFF00FFu, ScreenPixel(5, 6));
    DeleteGraphic(graphic);
    EngineStatus.Initialised = 0;
    TerminateGraphics();
    K_TestD3D9Reset();
  }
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
