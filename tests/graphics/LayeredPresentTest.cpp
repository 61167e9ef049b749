// The presents into a see-through layered window: with both layered settings on, the screen goes through the
// layered update (keyed by the transparent colour, caption rows see-through) instead of GDI or the swap chain, for
// each screen depth and from the device's read-back; with one setting alone, or in full screen, the present stays
// a plain one.
#include "Library/Main/KvGraphicsDevice.h"
#include "Platform/Graphics/KDirect3D9Test.h"
#include "ScreenFixture.h"

namespace {

class LayeredPresentTest : public ScreenFixture {
 protected:
  void TearDown() override {
    ScreenFixture::TearDown();
    K_TestD3D9Reset();  // back to the software renderer's profile
  }
  // Graphics at `bits`, the window made layered with the given settings as the system's version says (Windows 7).
  void StartLayered(int bits, int colorKey, int perPixelAlpha) {
    WinState.OsVersionCode = 0x109;
    StartGraphics(bits);
    SetVerticalSyncWait(0);
    WinState.LayeredColorKey = colorKey;
    WinState.LayeredPerPixelAlpha = perPixelAlpha;
    ApplyWindowStyle();
  }
  static void SetScreenPixel(int x, int y, std::uint32_t raw) {
    const int bytes = SoftwarePrimaryScreen.Store->Format->BytesPerPixel;
    std::memcpy(SoftwarePrimaryScreen.Pixels + y * SoftwarePrimaryScreen.Store->Pitch + x * bytes, &raw,
                static_cast<std::size_t>(bytes));
  }
  static int CaptionRows() {
    K_RECT r{0, 0, 0, 0};
    K_AdjustWindowRectEx(&r, ComposeWindowStyle(), 0, ComposeWindowExStyle());
    return -r.top;
  }
};

TEST_F(LayeredPresentTest, ScreenGoesThroughTheLayeredWindowPerDepth) {
  struct Case {
    int bits;
    std::uint32_t fill;   // raw screen value
    std::uint32_t shown;  // premultiplied 0xAARRGGBB
  };
  const Case cases[] = {{32, 0x00123456, 0xFF123456}, {16, 0xFFFF, 0xFFFFFFFF}, {16, 0x0841, 0xFF080808}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bits);
    TearDown();
    SetUp();
    StartLayered(c.bits, 1, 1);
    ASSERT_NE(0u, static_cast<K_DWORD>(K_GetWindowLongA(WinState.MainWindow, K_GWL_EXSTYLE)) & K_WS_EX_LAYERED);
    ASSERT_EQ(0, GraphicsBase.CreateSettings.TransparentColor);  // black, as graphics start-up leaves it
    const std::vector<std::uint32_t> before = Presented();
    FillMemImgRaw(&SoftwarePrimaryScreen, nullptr, c.fill);
    SetScreenPixel(3, 2, 0);  // the key
    ASSERT_EQ(0, PresentFrame());
    int w = 0, h = 0;
    K_POINT origin{};
    std::vector<std::uint32_t> shown;
    ASSERT_TRUE(KWindowTest_ReadLayered(WinState.MainWindow, &w, &h, &origin, &shown));
    const int caption = CaptionRows();
    ASSERT_GT(caption, 0);
    ASSERT_EQ(640, w);
    ASSERT_EQ(480 + caption, h);
    K_RECT window{};
    K_GetWindowRect(WinState.MainWindow, &window);
    EXPECT_EQ(window.left, origin.x);
    EXPECT_EQ(window.top, origin.y);
    EXPECT_EQ(0u, shown[0]);                            // caption rows are see-through
    EXPECT_EQ(0u, shown[(caption + 2) * 640 + 3]);       // the keyed pixel
    EXPECT_EQ(c.shown, shown[(caption + 2) * 640 + 4]);
    EXPECT_EQ(c.shown, shown.back());
    EXPECT_EQ(before, Presented());  // nothing went through GDI
  }
}

TEST_F(LayeredPresentTest, OneSettingAlonePresentsThroughGdi) {
  StartLayered(32, 1, 0);
  PaintPattern();
  ASSERT_EQ(0, PresentFrame());
  EXPECT_EQ(PatternAt(5, 7), Presented()[7 * 640 + 5]);
  int w = 0, h = 0;
  K_POINT origin{};
  std::vector<std::uint32_t> shown;
  EXPECT_FALSE(KWindowTest_ReadLayered(WinState.MainWindow, &w, &h, &origin, &shown));
}

TEST_F(LayeredPresentTest, FullScreenPresentsThroughGdi) {
  StartLayered(32, 1, 1);
  WinState.WindowMode = 0;  // full-screen styles carry no WS_EX_LAYERED
  ApplyWindowStyle();
  ASSERT_EQ(0u, static_cast<K_DWORD>(K_GetWindowLongA(WinState.MainWindow, K_GWL_EXSTYLE)) & K_WS_EX_LAYERED);
  PaintPattern();
  ASSERT_EQ(0, PresentFrame());
  const std::vector<std::uint32_t> shown = Presented();
  ASSERT_FALSE(shown.empty());
  EXPECT_EQ(PatternAt(5, 7), shown[7 * 640 + 5]);
  WinState.WindowMode = 1;
}

TEST_F(LayeredPresentTest, DeviceScreenIsReadBackIntoTheLayeredWindow) {
  K_TestD3D9SetProfile(K_D3D9Profile::Fixed);
  StartLayered(32, 1, 1);
  ASSERT_EQ(1, IsHardwareRendering());
  ASSERT_EQ(0, SelectDrawTarget(kDrawTargetBackScreen));
  const K_RECT all{0, 0, 640, 480}, box{100, 100, 200, 150};
  ASSERT_EQ(K_D3D_OK, D3D.Device->ColorFill(D3D.BackBuffer, &all, 0x000000));  // the key, black
  ASSERT_EQ(K_D3D_OK, D3D.Device->ColorFill(D3D.BackBuffer, &box, 0x123456));
  const std::vector<std::uint32_t> before = Presented();
  ASSERT_EQ(0, PresentFrame());
  int w = 0, h = 0;
  K_POINT origin{};
  std::vector<std::uint32_t> shown;
  ASSERT_TRUE(KWindowTest_ReadLayered(WinState.MainWindow, &w, &h, &origin, &shown));
  const int caption = CaptionRows();
  ASSERT_EQ(640, w);
  ASSERT_EQ(480 + caption, h);
  EXPECT_EQ(0u, shown[static_cast<std::size_t>(caption + 10) * 640 + 10]);
  EXPECT_EQ(0xFF123456u, shown[static_cast<std::size_t>(caption + 120) * 640 + 150]);
  EXPECT_EQ(0u, shown[static_cast<std::size_t>(caption + 150) * 640 + 200]);
  EXPECT_EQ(before, Presented());  // the swap chain presented nothing
  EXPECT_EQ(kDrawTargetBackScreen, GetDrawTarget());
}

}  // namespace
