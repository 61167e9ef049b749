// The device's present and read-back: the swap chain's picture in the window for a plain present, a present
// source rectangle, the 320x240 emulation and a rectangle of the program; rectangles outside the picture, an empty
// client area, a minimised window, the wait after a quick return, the sub back buffer copied over the back buffer
// with the force flag left as it was; and reading the screen back by lock and by copy through a staging surface.
#include "Library/Main/KvGraphicsDevice.h"
#include "Library/Main/KvMask.h"
#include "Platform/Graphics/KDirect3D9Test.h"
#include "ScreenFixture.h"

namespace {

class HardwarePresentTest : public ScreenFixture {
 protected:
  void SetUp() override {
    ScreenFixture::SetUp();
    K_TestD3D9SetProfile(K_D3D9Profile::Fixed);
    StartGraphics();
    ASSERT_EQ(1, IsHardwareRendering());
    ASSERT_EQ(0, SelectDrawTarget(kDrawTargetBackScreen));
  }
  void TearDown() override {
    WinState.Minimised = 0;
    ScreenFixture::TearDown();
    EXPECT_EQ(0, K_TestD3D9GetLiveObjectCount());
    K_TestD3D9Reset();
  }

  // The back buffer in four quadrants of known colours.
  static void PaintQuadrants(K_D3DCOLOR base = 0) {
    const K_D3DCOLOR colours[4] = {0x102030u + base, 0x405060u + base, 0x708090u + base, 0xA0B0C0u + base};
    for (int q = 0; q < 4; ++q) {
      const K_RECT r{(q % 2) * 320, (q / 2) * 240, (q % 2) * 320 + 320, (q / 2) * 240 + 240};
      ASSERT_EQ(K_D3D_OK, D3D.Device->ColorFill(D3D.BackBuffer, &r, colours[q]));
    }
  }
  static std::uint32_t Quadrant(int q, K_D3DCOLOR base = 0) {
    const K_D3DCOLOR colours[4] = {0x102030u + base, 0x405060u + base, 0x708090u + base, 0xA0B0C0u + base};
    return colours[q];
  }
  std::uint32_t At(int x, int y) const {
    int w = 0, h = 0;
    const std::vector<std::uint32_t> p = Presented(&w, &h);
    if (x >= w || y >= h) return 0xDEADBEEF;
    return p[static_cast<size_t>(y * w + x)];
  }
};

TEST_F(HardwarePresentTest, ThePictureReachesTheWindowWithItsRectangles) {
  PaintQuadrants();
  ASSERT_EQ(0, PresentFrame());
  EXPECT_EQ(Quadrant(0), At(0, 0));
  EXPECT_EQ(Quadrant(1), At(639, 0));
  EXPECT_EQ(Quadrant(3), At(639, 479));
  const K_RECT& last = GraphicsDisplay.LastPresentSource;
  EXPECT_EQ((std::vector<int>{0, 0, 640, 480}), (std::vector<int>{last.left, last.top, last.right, last.bottom}));

  // A rectangle of the program updates that part only.
  PaintQuadrants(0x010101);
  const K_RECT part{0, 0, 320, 240};
  ASSERT_EQ(0, PresentBackBuffer(&part));
  EXPECT_EQ(Quadrant(0, 0x010101), At(0, 0));
  EXPECT_EQ(Quadrant(3), At(639, 479));
  // Outside the picture: refused, nothing shown.
  const K_RECT outside[] = {{600, 400, 700, 500}, {-1, 0, 10, 10}, {20, 20, 10, 30}};
  for (const K_RECT& r : outside) EXPECT_EQ(-1, PresentToWindow(&r));
  EXPECT_EQ(Quadrant(3), At(639, 479));

  // A present source rectangle stretched over the window.
  GraphicsDisplay.PresentSourceRectSet = 1;
  GraphicsDisplay.PresentSourceRect = K_RECT{300, 220, 340, 260};
  ASSERT_EQ(0, PresentFrame());
  EXPECT_EQ(Quadrant(0, 0x010101), At(0, 0));
  EXPECT_EQ(Quadrant(3, 0x010101), At(639, 479));
  EXPECT_EQ(Quadrant(1, 0x010101), At(639, 0));
  GraphicsDisplay.PresentSourceRectSet = 0;
}

TEST_F(HardwarePresentTest, TheWindowScaleScalesThePicture) {
  PaintQuadrants();
  WinState.ScaleX = WinState.ScaleY = 0.5;
  ASSERT_EQ(0, PresentFrame());
  WinState.ScaleX = WinState.ScaleY = 1;
  const K_RECT& dest = GraphicsDisplay.LastPresentDest;
  EXPECT_EQ((std::vector<int>{0, 0, 320, 240}), (std::vector<int>{dest.left, dest.top, dest.right, dest.bottom}));
  EXPECT_EQ(Quadrant(0), At(0, 0));
  EXPECT_EQ(Quadrant(1), At(160, 0));
  EXPECT_EQ(Quadrant(2), At(0, 120));
  EXPECT_EQ(Quadrant(3), At(319, 239));
}

TEST_F(HardwarePresentTest, The320x240EmulationShowsTheTopLeftQuarter) {
  PaintQuadrants();
  Screen.Emulate320x240 = 1;
  Screen.WindowWidth = 320;
  Screen.WindowHeight = 240;
  ASSERT_EQ(0, PresentFrame());
  // 320x240 of the back buffer into the 320x240 client: the top-left quadrant only.
  EXPECT_EQ(Quadrant(0), At(0, 0));
  EXPECT_EQ(Quadrant(0), At(319, 239));
  Screen.Emulate320x240 = 0;
  Screen.WindowWidth = 640;
  Screen.WindowHeight = 480;
}

TEST_F(HardwarePresentTest, MinimisedQuickReturnAndEmptyClientArea) {
  PaintQuadrants();
  ASSERT_EQ(0, PresentFrame());
  PaintQuadrants(0x020202);
  // Minimised: nothing presented, still a success; a quick return waits for the blank when running inactive.
  WinState.Minimised = 1;
  WinState.RunWhileInactive = 1;
  SetVerticalSyncWait(1);
  GraphicsDisplay.LastVerticalBlank = 0;
  ASSERT_EQ(0, PresentFrame());
  EXPECT_EQ(Quadrant(0), At(0, 0));
  EXPECT_NE(0u, GraphicsDisplay.LastVerticalBlank);
  WinState.Minimised = 0;
  WinState.RunWhileInactive = 0;
  // An empty client area has nothing to map a rectangle by.
  WinState.ScaleX = 0.001;  // a client area shrunk to nothing
  const K_RECT part{0, 0, 10, 10};
  EXPECT_EQ(-1, PresentToWindow(&part));
  WinState.ScaleX = 1;
}

TEST_F(HardwarePresentTest, TheSubBackBufferIsShownAndTheForceFlagKept) {
  PaintQuadrants();
  for (int force : {0, 1}) {
    SCOPED_TRACE(force);
    K_IDirect3DSurface9* before = StateCache.RenderTargets[0];
    StateCache.Force = force;
    ASSERT_EQ(0, EnsureSubBackBufferTarget());
    EXPECT_EQ(force, StateCache.Force);
    ASSERT_NE(nullptr, D3D.SubBackBuffer);
    EXPECT_EQ(force != 0 ? D3D.SubBackBuffer : before, StateCache.RenderTargets[0]);
    StateCache.Force = 0;
    // The back buffer painted anew does not show: the sub back buffer's copy goes over it.
    PaintQuadrants(0x030303);
    ASSERT_EQ(0, PresentFrame());
    EXPECT_EQ(Quadrant(2), At(0, 479));
    D3D.SubBackBuffer->Release();
    D3D.SubBackBuffer = nullptr;
    SetDeviceRenderTarget(0, D3D.BackBuffer);
    PaintQuadrants();
  }
}

TEST_F(HardwarePresentTest, TheScreenIsReadBackByLockAndByCopy) {
  PaintQuadrants();
  for (int lock : {0, 1}) {
    SCOPED_TRACE(lock);
    D3DSettings.BackBufferLock = lock;
    const int surfaces = StagingPools.SurfaceCount;
    const K_RECT rect{310, 230, 330, 250};
    BaseImage image{};
    ASSERT_EQ(0, ReadBackRenderTarget(&rect, &image, -1, -1, 1, 0));
    EXPECT_EQ(20, image.Width);
    EXPECT_EQ(20, image.Height);
    std::uint32_t corner[2];
    std::memcpy(&corner[0], image.Pixels, 4);
    std::memcpy(&corner[1], image.Pixels + 19 * image.Pitch + 19 * 4, 4);
    EXPECT_EQ(Quadrant(0), corner[0] & 0xFFFFFF);
    EXPECT_EQ(Quadrant(3), corner[1] & 0xFFFFFF);
    EXPECT_EQ(lock != 0 ? surfaces : surfaces + (surfaces == 0 ? 1 : 0), StagingPools.SurfaceCount);
    EXPECT_EQ(0, EndRenderTargetReadBack());
    for (const StagingSurfaceEntry& e : StagingPools.Surfaces) EXPECT_EQ(0, e.InUse);
  }
  D3DSettings.BackBufferLock = 0;
  const K_RECT outside[] = {{630, 0, 641, 10}, {0, -1, 10, 10}, {5, 5, 5, 10}};
  BaseImage image{};
  for (const K_RECT& r : outside) EXPECT_EQ(-1, ReadBackRenderTarget(&r, &image, -1, -1, 1, 0));
}

TEST_F(HardwarePresentTest, ScreenTargetsBindTheBackBufferAndTheDefaultDepthBuffer) {
  // One render target on this device: index 1 does not exist; index 0 with surface 0 selects.
  EXPECT_EQ(-1, SetDrawTargetByIndex(1, kDrawTargetBackScreen, 0));
  const std::vector<std::string> before = K_TestD3D9TakeJournal();
  K_TestD3D9SetJournal(true);
  ASSERT_EQ(0, SetDrawTargetByIndex(0, kDrawTargetFrontScreen, 0));
  K_TestD3D9SetJournal(false);
  EXPECT_EQ(kDrawTargetFrontScreen, GetDrawTarget());
  EXPECT_EQ(D3D.BackBuffer, StateCache.RenderTargets[0]);
  int depthCalls = 0;
  for (const std::string& e : K_TestD3D9TakeJournal()) depthCalls += e.rfind("SetDepthStencilSurface(", 0) == 0 ? 1 : 0;
  EXPECT_EQ(1, depthCalls);
  K_IDirect3DSurface9* depth = nullptr;
  ASSERT_EQ(K_D3D_OK, D3D.Device->GetDepthStencilSurface(&depth));
  EXPECT_EQ(D3D.DepthStencil, depth);
  depth->Release();
}

TEST_F(HardwarePresentTest, AClearWhileMaskedDrawingIsActiveClearsTheTargetAndKeepsTheMaskScreenBound) {
  SetClearColor(0x10, 0x20, 0x30);
  ASSERT_EQ(0, ClearDrawTarget(nullptr));
  ASSERT_EQ(0, RequestMaskScreen());
  // Half the mask lets drawing through: a clear does not look at it.
  std::vector<unsigned char> row(640, 0);
  std::memset(row.data(), 255, 320);
  for (int y = 0; y < 480; ++y) ASSERT_EQ(0, WriteMaskBytes(0, y, 640, 1, row.data()));
  ASSERT_EQ(0, EnableMaskScreen(1));
  ASSERT_NE(nullptr, MaskScreen.ScreenSurface);
  ASSERT_EQ(MaskScreen.ScreenSurface, StateCache.RenderTargets[0]);
  ASSERT_EQ(0, SetDrawClipRect(0, 0, 200, 100));

  SetClearColor(0x40, 0x50, 0x60);
  const K_RECT band{100, 200, 500, 300};
  ASSERT_EQ(0, ClearDrawTarget(&band));
  EXPECT_EQ(MaskScreen.ScreenSurface, StateCache.RenderTargets[0]);
  EXPECT_EQ(0u, StateCache.Viewport.X);
  EXPECT_EQ(200u, StateCache.Viewport.Width);
  EXPECT_EQ(100u, StateCache.Viewport.Height);
  ASSERT_EQ(0, EnableMaskScreen(0));
  const K_RECT whole{0, 0, 640, 480};
  BaseImage image{};
  ASSERT_EQ(0, ReadBackRenderTarget(&whole, &image, kDrawTargetBackScreen, 0, 1, 0));
  auto at = [&](int x, int y) {
    std::uint32_t v = 0;
    std::memcpy(&v, image.Pixels + y * image.Pitch + x * 4, 4);
    return v & 0xFFFFFF;
  };
  const struct {
    int X, Y;
    std::uint32_t Colour;
  } points[] = {{100, 200, 0x405060}, {319, 250, 0x405060}, {320, 250, 0x405060}, {499, 299, 0x405060},
                {99, 250, 0x102030},  {500, 250, 0x102030}, {300, 199, 0x102030}, {300, 300, 0x102030}};
  for (const auto& p : points) {
    SCOPED_TRACE(std::to_string(p.X) + "," + std::to_string(p.Y));
    EXPECT_EQ(p.Colour, at(p.X, p.Y));
  }
  EndRenderTargetReadBack();
}

}  // namespace
