// The device's draw kernels and draw states on the layer's device under the fixed and shaders profiles: the
// vertices each kernel puts into the batch; the pixels it covers (seamless tiles, the clipped edge column, mirrored
// stretch, the outline's pixels once, the four-corner grid and parallelogram, the filled rectangle); subtraction
// emulated on a device without blend operations against the device's reverse subtraction; the state decisions of
// ApplyDrawStates; the blend graphic's texture; and public draws on the device against the software renderer.
#include <algorithm>
#include <cstdio>
#include <cmath>
#include <functional>

#include "Library/Main/KvBaseImage.h"
#include "Library/Main/KvGraphicsDevice.h"
#include "Library/Main/KvGraphicsDeviceKernels.h"
#include "Library/Main/KvGraphicsInternal.h"
#include "Library/Main/KvGraphicsStageSetup.h"
#include "Platform/Graphics/KDirect3D9Test.h"
#include "DeviceJournal.h"
#include "ScreenFixture.h"

namespace {

// The back screen's size, as Clear and Pixels walk it.
constexpr int kW = 640, kH = 480;
// Pixels strips alpha, so this compares directly with a read-back pixel.
constexpr std::uint32_t kBack = 0x203040;

// The pattern of the test pictures: every pixel tells its position, and none is black (the transparent colour).
std::uint32_t Colour(int x, int y) {
  // Red is x·7 and green is y·5, each taken mod 256. Blue is (x + y) mod 128 with its top bit set,
  // so blue is at least 0x80 and no pixel is black. For example, (3, 4) gives 0x15, 0x14 and 0x87,
  // which is 0x151487. Because 7 and 5 are odd, red tells x and green tells y for any picture up
  // to 256 wide and high.
  return static_cast<std::uint32_t>((x * 7 & 0xFF) << 16 | (y * 5 & 0xFF) << 8 | (((x + y) & 0x7F) | 0x80));
}

// Shift 0 gives blue, 8 gives green and 16 gives red.
int Channel(std::uint32_t v, int shift) { return static_cast<int>(v >> shift & 0xFF); }
// The largest difference over the three colour channels, ignoring alpha. For example, 0x808080
// against 0x817F80 gives 1.
int ChannelDistance(std::uint32_t a, std::uint32_t b) {
  int d = 0;
  for (int s : {0, 8, 16}) d = std::max(d, std::abs(Channel(a, s) - Channel(b, s)));
  return d;
}

// Each test runs once for every profile given in INSTANTIATE_TEST_SUITE_P below.
class DeviceKernelTest : public ScreenFixture, public ::testing::WithParamInterface<K_D3D9Profile> {
 protected:
  void SetUp() override {
    ScreenFixture::SetUp();
    K_TestD3D9SetProfile(GetParam());
    // The default caps of the parameter's profile. Start edits a copy, so each Start begins from
    // these.
    K_TestD3D9GetDefaultCaps(&caps_);
  }
  void TearDown() override {
    // Recording is switched off, whatever state a test left it in, before the base teardown runs.
    K_TestD3D9SetJournal(false);
    ScreenFixture::TearDown();
    // Every device object, including the read-back copies Pixels makes, must be released by now.
    EXPECT_EQ(0, K_TestD3D9GetLiveObjectCount());
    K_TestD3D9Reset();
  }

  // Graphics on the device (or the software renderer for the none profile), the back screen cleared to kBack.
  void Start(K_D3D9Profile profile, K_DWORD maxTexture = 0, bool blendOperations = true) {
    K_TestD3D9SetProfile(profile);
    K_D3DCAPS9 caps = caps_;
    if (maxTexture != 0) {
      // With the maximum side capped and power-of-two textures required, a larger picture is split
      // into tiles. For example, 150 x 100 under 64 gives more than four pieces.
      caps.MaxTextureWidth = caps.MaxTextureHeight = maxTexture;
      caps.TextureCaps |= K_D3DPTEXTURECAPS_POW2;
    }
    // Without the blend-operation cap, DeviceHasBlendOperations answers 0, and the subtraction
    // test uses this to force emulation.
    if (!blendOperations) caps.PrimitiveMiscCaps &= ~K_D3DPMISCCAPS_BLENDOP;
    K_TestD3D9SetCaps(&caps);
    StartGraphics();
    // The None profile renders in software, and every other profile on the device.
    ASSERT_EQ(profile != K_D3D9Profile::None ? 1 : 0, IsHardwareRendering());
    ASSERT_EQ(0, SelectDrawTarget(kDrawTargetBackScreen));
    Clear(kBack);
  }
  void Stop() {
    // Stop followed by Start is how the subtraction and software-comparison tests change caps or
    // profile within one test.
    EngineStatus.Initialised = 0;
    TerminateGraphics();
  }

  static void Clear(std::uint32_t colour) {
    // The software screen is written directly, with alpha forced to 0xFF. The pitch counts bytes.
    if (Screen.HardwareRendering == 0) {
      for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x) {
          const std::uint32_t v = colour | 0xFF000000u;
          std::memcpy(SoftwarePrimaryScreen.Pixels + y * SoftwarePrimaryScreen.Store->Pitch + x * 4, &v, 4);
        }
      return;
    }
    // Vertices still in the batch would otherwise be drawn after the clear, on top of it.
    FlushVertexBatch(0);
    D3D.Device->Clear(0, nullptr, K_D3DCLEAR_TARGET, colour | 0xFF000000u, 1.0f, 0);
  }

  // The screen as 0x00RRGGBB per pixel: the back buffer read back, or the software screen.
  static std::vector<std::uint32_t> Pixels() {
    std::vector<std::uint32_t> out(kW * kH);
    if (Screen.HardwareRendering == 0) {
      for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x) out[y * kW + x] = ScreenPixel(x, y);
      return out;
    }
    // Pending draws are sent first, so the back buffer holds everything drawn so far.
    FlushVertexBatch(0);
    K_IDirect3DSurface9* copy = nullptr;
    // A render target cannot be locked, so it is copied into a system-memory X8R8G8B8 surface and
    // that surface is read.
    EXPECT_EQ(K_D3D_OK, D3D.Device->CreateOffscreenPlainSurface(kW, kH, K_D3DFMT_X8R8G8B8, K_D3DPOOL_SYSTEMMEM,
                                                                &copy, nullptr));
    EXPECT_EQ(K_D3D_OK, D3D.Device->GetRenderTargetData(D3D.BackBuffer, copy));
    K_D3DLOCKED_RECT locked{};
    if (copy->LockRect(&locked, nullptr, K_D3DLOCK_READONLY) == K_D3D_OK) {
      for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x) {
          std::uint32_t v;
          std::memcpy(&v, static_cast<const std::uint8_t*>(locked.pBits) + y * locked.Pitch + x * 4, 4);
          // The top byte is masked off, so results compare with 0x00RRGGBB colours.
          out[y * kW + x] = v & 0xFFFFFF;
        }
      copy->UnlockRect();
    }
    // The copy is released at once, so TearDown's live count can reach zero.
    copy->Release();
    return out;
  }

  // A picture of w x h whose pixel (x, y) is colour(x, y), loaded as a graphic with the current settings.
  static int Picture(int w, int h, const std::function<std::uint32_t(int, int)>& colour = Colour) {
    BaseImage image{};
    // -1 when the base image cannot be made. Callers assert that the handle is above 0.
    if (CreateXRGB8BaseImage(w, h, &image) != 0) return -1;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        // Alpha is forced opaque, so the picture has no transparent pixels unless the pattern
        // gives black.
        const std::uint32_t v = colour(x, y) | 0xFF000000u;
        std::memcpy(image.Pixels + y * image.Pitch + x * 4, &v, 4);
      }
    GraphicLoadParams params;
    InitializeGraphicLoadParams(&params);
    params.Create.Create.MipSetting = 1;
    const int g = LoadGraphicFromBaseImage(&params, 0, -1, &image, nullptr, 0, 0, 0, 0);
    ReleaseBaseImage(&image);
    return g;
  }

  // The journal of `action` and of the batch it left.
  static std::vector<std::string> Journal(const std::function<void()>& action) {
    // The flush is inside the recorded action, so the batch's draw calls are journaled too.
    return DeviceJournalOf([&] {
      action();
      FlushVertexBatch(0);
    });
  }
  static int Count(const std::vector<std::string>& journal, const std::string& prefix) {
    return CountJournalEntries(journal, prefix);
  }

  // The vertex i of the batch: x, y, then the drawn texture's u, v.
  static std::vector<float> BatchVertex(int i) {
    const int layout = VertexBatch.Layout;
    // Each layout has its own buffer and stride, and vertex i starts i strides in.
    const unsigned char* v = VertexBatch.Buffers[layout] + i * BatchLayouts[layout].Stride;
    float f[2], uv[2];
    std::memcpy(f, v, 8);
    // u and v sit after x, y, z, rhw and the diffuse colour: 16 + 4 = 20 bytes for layouts 0 and
    // 1, and 32 for layout 2. Layout 0 is untextured, so its u and v are not read.
    std::memcpy(uv, v + (layout == 2 ? 32 : 20), 8);
    return {f[0], f[1], uv[0], uv[1]};
  }

  K_D3DCAPS9 caps_{};
};

// ---------------------------------------------------------------------------------------------------------------
// Vertices

TEST_P(DeviceKernelTest, EachSpriteKernelWritesItsQuadsCorners) {
  Start(GetParam());
  const int even = Picture(4, 2), odd = Picture(3, 3);
  ASSERT_GT(even, 0);
  ASSERT_GT(odd, 0);
  // Vertices carry the half-pixel offset. DrawGraphicAt(10, 20) of 4 x 2 spans 9.5 to 13.5 and
  // 19.5 to 21.5. The even rotated draw lands at (20 − 2, 30 − 1) − 0.5. The odd 3 x 3 centres its
  // middle pixel: 20 − 1 − 0.5 = 18.5. Mirrored and turned draws swap the x ends. Drawn at −2, the
  // left edge −2.5 clamps to 0, a 2.5-pixel move that clippedU carries into u.
  struct Case {
    const char* name;
    int graphic;
    std::function<int()> draw;
    float tlx, tly, brx, bry;  // where the graphic's top-left and bottom-right corners land
    float clippedU;            // how far (texels) the top-left u moved inward, from a clamp
  } cases[] = {
      {"at", even, [&] { return DrawGraphicAt(10, 20, even, 0); }, 9.5f, 19.5f, 13.5f, 21.5f, 0},
      {"at a float position", even, [&] { return DrawGraphicAtF(10.25f, 20.75f, even, 0); }, 9.75f, 20.25f, 13.75f,
       22.25f, 0},
      {"stretched", even, [&] { return DrawGraphicStretched(10, 20, 18, 26, even, 0); }, 9.5f, 19.5f, 17.5f, 25.5f, 0},
      {"mirrored", even, [&] { return DrawGraphicMirrored(10, 20, even, 0); }, 13.5f, 19.5f, 9.5f, 21.5f, 0},
      // Even sides at angle 0 and scale 1: where the plain draw at (x - W / 2, y - H / 2) lands.
      {"rotated, even", even, [&] { return DrawGraphicRotated(20, 30, 1.0, 0.0, even, 0, 0); }, 17.5f, 28.5f, 21.5f,
       30.5f, 0},
      // Odd sides keep their centre pixel on (x, y).
      {"rotated, odd", odd, [&] { return DrawGraphicRotated(20, 30, 1.0, 0.0, odd, 0, 0); }, 18.5f, 28.5f, 21.5f,
       31.5f, 0},
      {"rotated, turned", even, [&] { return DrawGraphicRotated(20, 30, 1.0, 0.0, even, 0, 1); }, 21.5f, 28.5f,
       17.5f, 30.5f, 0},
      // Partly left of the draw area: the corner moves to the area's edge and its u inward with it.
      {"clipped", even, [&] { return DrawGraphicAt(-2, 20, even, 0); }, 0.0f, 19.5f, 1.5f, 21.5f, 2.5f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Empties the batch, so the case's quad starts at vertex 0.
    FlushVertexBatch(0);
    ASSERT_EQ(0, c.draw());
    // Six vertices are two triangles of one quad. Layout 1 is a textured draw without a blend
    // graphic.
    ASSERT_EQ(6, VertexBatch.Count);
    ASSERT_EQ(1, VertexBatch.Layout);
    const GraphicHandleRecord* r = LookUpGraphicHandle(c.graphic, 0);
    const GraphicDrawPiece& p = r->Pieces[0];
    const float texW = static_cast<float>(p.Tile->TextureWidth);
    // TL, TR, BL, BR, BL, TR.
    const std::vector<float> tl = BatchVertex(0), tr = BatchVertex(1), bl = BatchVertex(2), br = BatchVertex(3);
    // The second triangle repeats bottom-left and top-right.
    EXPECT_EQ(BatchVertex(4), bl);
    EXPECT_EQ(BatchVertex(5), tr);
    EXPECT_FLOAT_EQ(c.tlx, tl[0]);
    EXPECT_FLOAT_EQ(c.tly, tl[1]);
    EXPECT_FLOAT_EQ(c.brx, br[0]);
    EXPECT_FLOAT_EQ(c.bry, br[1]);
    EXPECT_FLOAT_EQ(tl[0], bl[0]);
    EXPECT_FLOAT_EQ(tr[1], tl[1]);
    // The clamp's texel move becomes u by dividing by the tile's texture width.
    EXPECT_FLOAT_EQ(p.Corners[0].U + c.clippedU / texW, tl[2]);
    EXPECT_FLOAT_EQ(p.Corners[0].V, tl[3]);
    EXPECT_FLOAT_EQ(p.Corners[3].U, br[2]);
    EXPECT_FLOAT_EQ(p.Corners[3].V, br[3]);
  }
}

TEST_P(DeviceKernelTest, AnOddSidedGraphicTurnedNearARightAngleIsSnappedOffWholePixels) {
  Start(GetParam());
  // A 31 x 31 picture is odd-sided, so its centre pixel is drawn about (100, 100).
  const int g = Picture(31, 31);
  ASSERT_GT(g, 0);
  // 90 degrees in radians.
  const double right = 3.14159265358979323846 / 2;
  struct Case {
    const char* name;
    double scale, angle;
    float tlx, tly, brx, bry;
  } cases[] = {
      // Scale 3: the corners come out on whole numbers and move half a pixel left and up.
      {"scale 3 at 90 degrees", 3.0, right, 145.5f, 52.5f, 52.5f, 145.5f},
      // Scale 1: the corners lie on halves and stay.
      {"scale 1 at 90 degrees", 1.0, right, 115.5f, 84.5f, 84.5f, 115.5f},
      // Far from a right angle nothing moves: 45 degrees at scale 1 about (100, 100).
      {"scale 1 at 45 degrees", 1.0, right / 2, 100.0f, 100.0f - 15.5f * std::sqrt(2.0f), 100.0f,
       100.0f + 15.5f * std::sqrt(2.0f)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FlushVertexBatch(0);
    ASSERT_EQ(0, DrawGraphicRotated(100, 100, c.scale, c.angle, g, 0, 0));
    ASSERT_EQ(6, VertexBatch.Count);
    const std::vector<float> tl = BatchVertex(0), br = BatchVertex(3);
    // The tolerance absorbs the rounding of sine and cosine at the angle, but not a half-pixel
    // shift.
    EXPECT_NEAR(c.tlx, tl[0], 0.0005);
    EXPECT_NEAR(c.tly, tl[1], 0.0005);
    EXPECT_NEAR(c.brx, br[0], 0.0005);
    EXPECT_NEAR(c.bry, br[1], 0.0005);
  }
}

TEST_P(DeviceKernelTest, FourIntegerCornersOnAnAxisAlignedRectangleDrawAsTheStretchedGraphic) {
  Start(GetParam());
  const int g = Picture(20, 10);
  ASSERT_GT(g, 0);
  GraphicHandleRecord* r = LookUpGraphicHandle(g, 0);
  Clear(kBack);
  // Each of the 20 x 10 picture's pixels covers 2 x 2 screen pixels.
  ASSERT_EQ(0, DrawGraphicStretched(30, 20, 70, 40, g, 0));
  const std::vector<std::uint32_t> stretched = Pixels();
  Clear(kBack);
  // The corners are given as top-left, top-right, bottom-left, bottom-right. Whole-number corners
  // of an upright rectangle must match the stretched draw pixel for pixel.
  ASSERT_EQ(0, DrawGraphicQuadHardware(r, 30, 20, 70, 20, 30, 40, 70, 40, nullptr, 0));
  EXPECT_EQ(stretched, Pixels());
  // Right to left: mirrored.
  Clear(kBack);
  ASSERT_EQ(0, DrawGraphicQuadHardware(r, 70, 20, 30, 20, 70, 40, 30, 40, nullptr, 0));
  const std::vector<std::uint32_t> px = Pixels();
  // With x swapped, screen (30, 20) shows picture column 19, row 0, and screen (69, 39) shows
  // column 0, row 9.
  EXPECT_EQ(Colour(19, 0), px[20 * kW + 30]);
  EXPECT_EQ(Colour(0, 9), px[39 * kW + 69]);
}

TEST_P(DeviceKernelTest, RectanglesWriteWholePixelEdges) {
  Start(GetParam());
  FlushVertexBatch(0);
  // The corners are given bottom-right first, and the quad still comes out from (10, 12) to (20,
  // 30). Layout 0 is untextured.
  ASSERT_EQ(0, FillRectangle(20, 30, 10, 12, PackScreenColor(255, 255, 255)));
  ASSERT_EQ(6, VertexBatch.Count);
  ASSERT_EQ(0, VertexBatch.Layout);
  const std::vector<float> tl = BatchVertex(0), br = BatchVertex(3);
  // Plain rectangles take no half-pixel offset: their vertices lie on whole numbers.
  EXPECT_EQ(10.0f, tl[0]);
  EXPECT_EQ(12.0f, tl[1]);
  EXPECT_EQ(20.0f, br[0]);
  EXPECT_EQ(30.0f, br[1]);
  FlushVertexBatch(0);
  ASSERT_EQ(0, OutlineRectangle(10, 10, 20, 20, PackScreenColor(255, 255, 255)));
  // Four edge quads of six vertices each.
  EXPECT_EQ(24, VertexBatch.Count);
  // Nothing for an empty rectangle or one wholly outside the draw area.
  FlushVertexBatch(0);
  // A zero-width rectangle. The next one lies wholly right of the 640-wide area.
  EXPECT_EQ(0, OutlineRectangle(10, 10, 10, 20, PackScreenColor(255, 255, 255)));
  EXPECT_EQ(0, FillRectangle(700, 10, 800, 20, PackScreenColor(255, 255, 255)));
  EXPECT_EQ(0, VertexBatch.Count);
}

// ---------------------------------------------------------------------------------------------------------------
// Coverage

TEST_P(DeviceKernelTest, TilesDrawSeamlesslyAndClipAtTheAreasEdge) {
  Start(GetParam(), 64);
  const int w = 150, h = 100;
  // Under the 64 cap, this picture splits into tiles, checked by the next assert.
  const int g = Picture(w, h);
  ASSERT_GT(g, 0);
  ASSERT_GT(LookUpGraphicHandle(g, 0)->DrawPieceCount, 4);
  struct Case {
    const char* name;
    K_RECT area;
    std::function<int()> draw;
    int left, top;   // where the picture's (0, 0) lands
    bool mirrored;
  } cases[] = {
      {"at", {0, 0, kW, kH}, [&] { return DrawGraphicAt(7, 5, g, 0); }, 7, 5, false},
      {"ten columns left of the area", {20, 0, kW, kH}, [&] { return DrawGraphicAt(10, 5, g, 0); }, 10, 5, false},
      {"stretched 1:1 left of the area", {20, 0, kW, kH},
       [&] { return DrawGraphicStretched(10, 5, 10 + w, 5 + h, g, 0); }, 10, 5, false},
      {"mirrored", {0, 0, kW, kH}, [&] { return DrawGraphicMirrored(7, 5, g, 0); }, 7, 5, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Clear(kBack);
    // The clip area is set for each case. Its left edge at 20 cuts off picture columns 0 to 9 of a
    // draw at x = 10.
    ASSERT_EQ(0, SetDrawClipRect(c.area.left, c.area.top, c.area.right, c.area.bottom));
    ASSERT_EQ(0, c.draw());
    const std::vector<std::uint32_t> px = Pixels();
    for (int y = 0; y < kH; ++y)
      for (int x = 0; x < 200; ++x) {
        const bool in = x >= c.left && x < c.left + w && y >= c.top && y < c.top + h && x >= c.area.left;
        const int gx = x - c.left;
        const std::uint32_t want = in ? Colour(c.mirrored ? w - 1 - gx : gx, y - c.top) : kBack;
        // Exact equality: any seam between tiles, or any texel borrowed across a tile edge, would
        // change a pixel here.
        ASSERT_EQ(want, px[y * kW + x]) << "first difference at (" << x << ", " << y << ")";
      }
  }
}

TEST_P(DeviceKernelTest, OutlineCoversEveryBorderPixelOnceWhicheverWayTheCornersAreGiven) {
  Start(GetParam());
  // On black, each draw adds 0x10 to every channel, so a pixel drawn twice shows 0x202020.
  ASSERT_EQ(0, SetDrawBlending(2, 255));  // added: a pixel drawn twice would show
  const std::uint32_t step = 0x101010;
  // The same rectangle given from each of its four corners.
  const int corners[4][4] = {{10, 10, 20, 20}, {20, 20, 10, 10}, {20, 10, 10, 20}, {10, 20, 20, 10}};
  for (const auto& k : corners) {
    SCOPED_TRACE(testing::Message() << k[0] << "," << k[1] << " - " << k[2] << "," << k[3]);
    Clear(0);
    ASSERT_EQ(0, OutlineRectangle(k[0], k[1], k[2], k[3], PackScreenColor(16, 16, 16)));
    const std::vector<std::uint32_t> px = Pixels();
    int covered = 0;
    for (int y = 0; y < 40; ++y)
      for (int x = 0; x < 40; ++x) {
        // The border is the outer ring of x and y from 10 to 19. The right and bottom values are
        // exclusive.
        const bool border = x >= 10 && x <= 19 && y >= 10 && y <= 19 && (x == 10 || x == 19 || y == 10 || y == 19);
        ASSERT_EQ(border ? step : 0u, px[y * kW + x]) << x << "," << y;
        covered += border ? 1 : 0;
      }
    // Ten pixels per side, four sides, less the four shared corners: 36.
    EXPECT_EQ(36, covered);
  }
}

TEST_P(DeviceKernelTest, FilledRectangleCoversItsPixelsInEitherOrder) {
  Start(GetParam());
  for (const auto& k : {std::array<int, 4>{10, 10, 20, 20}, std::array<int, 4>{20, 20, 10, 10}}) {
    Clear(0);
    ASSERT_EQ(0, FillRectangle(k[0], k[1], k[2], k[3], PackScreenColor(255, 128, 0)));
    const std::vector<std::uint32_t> px = Pixels();
    for (int y = 0; y < 30; ++y)
      for (int x = 0; x < 30; ++x) {
        const bool in = x >= 10 && x < 20 && y >= 10 && y < 20;
        // PackScreenColor(255, 128, 0) reads back as 0xFF8000, and the right and bottom edges are
        // exclusive.
        ASSERT_EQ(in ? 0xFF8000u : 0u, px[y * kW + x]) << x << "," << y;
      }
  }
}

TEST_P(DeviceKernelTest, FourCornersDrawAParallelogramAsTwoTrianglesAndAnyOtherQuadAsAGrid) {
  Start(GetParam());
  const std::uint32_t fill = 0x4080C0;
  // A single colour, so any pixel is either fill or background, and coverage can be counted
  // exactly.
  const int g = Picture(16, 16, [&](int, int) { return fill; });
  ASSERT_GT(g, 0);
  struct Case {
    const char* name;
    float corners[8];  // top-left, top-right, bottom-right, bottom-left
    int gridDraws;
    int minCovered, maxCovered;
  } cases[] = {
      // Rows 100 to 139, each 40 pixels wide whatever the slant.
      {"parallelogram", {100, 100, 140, 100, 150, 140, 110, 140}, 0, 1600, 1600},
      // (40 + 60) / 2 x 40 = 2000, within the edges' length.
      {"trapezoid", {100, 100, 140, 100, 150, 140, 90, 140}, 1, 2000 - 90, 2000 + 90},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Clear(kBack);
    const float* k = c.corners;
    const std::vector<std::string> j =
        Journal([&] { ASSERT_EQ(0, DrawGraphicQuadF(k[0], k[1], k[2], k[3], k[4], k[5], k[6], k[7], g, 0)); });
    // A parallelogram is drawn as two plain triangles with no indexed draw. Other shapes go
    // through one indexed grid draw.
    EXPECT_EQ(c.gridDraws, Count(j, "DrawIndexedPrimitiveUP"));
    const std::vector<std::uint32_t> px = Pixels();
    int covered = 0;
    for (std::uint32_t v : px) {
      ASSERT_TRUE(v == fill || v == kBack) << std::hex << v;
      covered += v == fill ? 1 : 0;
    }
    EXPECT_GE(covered, c.minCovered);
    EXPECT_LE(covered, c.maxCovered);
    // (120, 120) is inside both shapes. At row 101, the trapezoid's left edge has moved from x =
    // 100 to about 99.75, so x = 95 is outside both.
    EXPECT_EQ(fill, px[120 * kW + 120]);
    EXPECT_EQ(kBack, px[101 * kW + 95]);
  }
}

TEST_P(DeviceKernelTest, TheStripGridRefusesTooFewColumnsOrRows) {
  Start(GetParam());
  const float grid[4 * 9] = {};
  // Fewer than two in either dimension is refused with −1.
  EXPECT_EQ(-1, DrawIndexedStripGrid(1, grid, 4));
  EXPECT_EQ(-1, DrawIndexedStripGrid(4, grid, 1));
  // Two rows of two: one strip of four indices, two triangles.
  const std::vector<std::string> j = Journal([&] { EXPECT_EQ(0, DrawIndexedStripGrid(2, grid, 2)); });
  ASSERT_EQ(1, Count(j, "DrawIndexedPrimitiveUP"));
  // The entry gives the minimum index 0, four vertices and two primitives.
  EXPECT_EQ(1, Count(j, "DrawIndexedPrimitiveUP(5, 0, 4, 2,"));
}

// ---------------------------------------------------------------------------------------------------------------
// Subtraction

TEST_P(DeviceKernelTest, EmulatedSubtractionMatchesTheDevicesReverseSubtraction) {
  struct Draw {
    const char* name;
    int parameter;
    bool rectangle;
  } draws[] = {{"graphic at full weight", 255, false}, {"graphic at half weight", 128, false},
               {"rectangle", 200, true}};
  // One screen per draw, indexed first by whether subtraction was emulated.
  std::vector<std::uint32_t> screens[2][3];
  for (int emulated = 0; emulated < 2; ++emulated) {
    // The first pass keeps the blend-operation cap, and the second removes it.
    Start(GetParam(), 0, emulated == 0);
    ASSERT_EQ(emulated == 0 ? 1 : 0, DeviceHasBlendOperations());
    const int g = Picture(32, 24);
    ASSERT_GT(g, 0);
    for (int d = 0; d < 3; ++d) {
      Clear(0x808080);
      // Mode 3 with the draw's weight. Mode 0 is restored before reading back, so Pixels sees only
      // this draw.
      ASSERT_EQ(0, SetDrawBlending(3, draws[d].parameter));
      if (draws[d].rectangle) ASSERT_EQ(0, FillRectangle(10, 10, 60, 40, PackScreenColor(40, 90, 130)));
      else ASSERT_EQ(0, DrawGraphicAt(10, 10, g, 0));
      ASSERT_EQ(0, SetDrawBlending(0, 0));
      screens[emulated][d] = Pixels();
    }
    // Stop lets the next pass start a device with other caps.
    Stop();
  }
  for (int d = 0; d < 3; ++d) {
    SCOPED_TRACE(draws[d].name);
    for (int i = 0; i < kW * kH; ++i)
      ASSERT_LE(ChannelDistance(screens[0][d][i], screens[1][d][i]), 1)
          << "at (" << i % kW << ", " << i / kW << "): " << std::hex << screens[0][d][i] << " " << screens[1][d][i];
    // The draw took something off the grey.
    EXPECT_LT(Channel(screens[1][d][15 * kW + 15], 0), 0x80);
  }
  // White at full weight over mid-grey gives black.
  Start(GetParam(), 0, false);
  const int white = Picture(8, 8, [](int, int) { return 0xFFFFFFu; });
  Clear(0x808080);
  SetDrawBlending(3, 255);
  ASSERT_EQ(0, DrawGraphicAt(0, 0, white, 0));
  // 0x80 − 0xFF clamps to 0 in every channel.
  EXPECT_EQ(0u, Pixels()[4 * kW + 4]);
}

// ---------------------------------------------------------------------------------------------------------------
// Draw states

TEST_P(DeviceKernelTest, ApplyDrawStatesDecidesTransparencyModulationDepthCullingAndAddressing) {
  Start(GetParam());
  const int g = Picture(4, 4);
  // The texture of the graphic's first tile, as a textured case binds it.
  auto* texture = static_cast<K_IDirect3DTexture9*>(LookUpGraphicHandle(g, 0)->Store->Tiles[0].Texture);
  // An alias: cases change the live draw settings, and the loop restores them.
  DrawSettings& d = GraphicsBase.Draw;
  struct Case {
    const char* name;
    std::function<void()> settings;
    bool textured;
    int flags;
    std::function<void()> expect;
  } cases[] = {
      {"opaque", [] {}, true, kDrawFlagTransparent | kDrawFlagWholePixel,
       [] { EXPECT_EQ(0, StateCache.AlphaTestTransparency + StateCache.AlphaBlendTransparency); }},
      {"colour key 1:1", [] {}, true, kDrawFlagTransparent | kDrawFlagWholePixel | kDrawFlagAlphaTest, [] {
         // Colour key drawn one-to-one on whole pixels: an alpha test is enough.
         EXPECT_EQ(1, StateCache.AlphaTestTransparency);
         EXPECT_EQ(0, StateCache.AlphaBlendTransparency);
       }},
      {"colour key filtered between texels", [&] { d.SamplingMode = 1; }, true,
       kDrawFlagTransparent | kDrawFlagAlphaTest, [] {
         // Filtered sampling mixes texels at the key's edge, so blending replaces the test.
         EXPECT_EQ(0, StateCache.AlphaTestTransparency);
         EXPECT_EQ(1, StateCache.AlphaBlendTransparency);
       }},
      {"colour key blended", [&] { d.BlendMode = 1; }, true,
       kDrawFlagTransparent | kDrawFlagWholePixel | kDrawFlagAlphaTest, [] {
         // Blending is on, so the key is blended, and alpha is modulated by the draw's weight.
         EXPECT_EQ(0, StateCache.AlphaTestTransparency);
         EXPECT_EQ(1, StateCache.AlphaBlendTransparency);
         EXPECT_EQ(1, StateCache.AlphaModulation);
       }},
      {"colour key, destination kept", [&] { d.BlendMode = 8; }, true,
       kDrawFlagTransparent | kDrawFlagWholePixel | kDrawFlagAlphaTest,
       [] { EXPECT_EQ(1, StateCache.AlphaTestTransparency); }},
      {"alpha channel", [] {}, true, kDrawFlagTransparent | kDrawFlagWholePixel | kDrawFlagAlphaChannel,
       [] { EXPECT_EQ(1, StateCache.AlphaBlendTransparency); }},
      {"transparency not asked", [] {}, true, kDrawFlagAlphaChannel | kDrawFlagAlphaTest,
       [] { EXPECT_EQ(0, StateCache.AlphaTestTransparency + StateCache.AlphaBlendTransparency); }},
      {"untextured", [] {}, false, kDrawFlagTransparent | kDrawFlagAlphaTest,
       [] { EXPECT_EQ(0, StateCache.AlphaTestTransparency + StateCache.AlphaBlendTransparency); }},
      {"tinted", [&] { d.DrawBright = 0x80FFFF; }, true, 0, [] {
         // A tint other than white modulates colour only.
         EXPECT_EQ(1, StateCache.ColorModulation);
         EXPECT_EQ(0, StateCache.AlphaModulation);
       }},
      {"modulation asked", [] {}, true, kDrawFlagModulateColor | kDrawFlagModulateAlpha, [] {
         EXPECT_EQ(1, StateCache.ColorModulation);
         EXPECT_EQ(1, StateCache.AlphaModulation);
       }},
      {"plain", [] {}, true, 0, [] {
         EXPECT_EQ(0, StateCache.ColorModulation + StateCache.AlphaModulation);
         EXPECT_EQ(0, StateCache.Lighting);
         EXPECT_EQ(K_D3DSHADE_FLAT, StateCache.ShadeMode);
         EXPECT_EQ(0, StateCache.SpecularEnable);
         EXPECT_EQ(0, StateCache.FogEnable);
       }},
      {"lit, specular, Gouraud, fogged", [&] { d.FogOn = 1; }, false,
       kDrawFlagLit | kDrawFlagSpecular | kDrawFlagGouraud | kDrawFlagFog, [] {
         EXPECT_EQ(1, StateCache.Lighting);
         EXPECT_EQ(1, StateCache.SpecularEnable);
         EXPECT_EQ(K_D3DSHADE_GOURAUD, StateCache.ShadeMode);
         EXPECT_EQ(1, StateCache.FogEnable);
       }},
      {"2D depth on", [] { GraphicsBase.DepthTest2D = 1, GraphicsBase.DepthWrite2D = 1; }, false, 0, [] {
         EXPECT_EQ(1, StateCache.ZEnable);
         EXPECT_EQ(1, StateCache.ZWriteEnable);
         // The 2D depth settings set the comparison function along with the test.
         EXPECT_EQ(4, StateCache.ZFunc);
       }},
      {"2D depth off", [] { SetDeviceZEnable(1), SetDeviceZWriteEnable(1); }, false, 0, [] {
         // The device's Z states, switched on beforehand, are turned off by the 2D settings.
         EXPECT_EQ(0, StateCache.ZEnable);
         EXPECT_EQ(0, StateCache.ZWriteEnable);
       }},
      // The 3D settings switch the test off and leave writing as it is.
      {"3D depth off", [] { SetDeviceZEnable(1), SetDeviceZWriteEnable(1); }, false, kDrawFlagDepth3D, [] {
         EXPECT_EQ(0, StateCache.ZEnable);
         EXPECT_EQ(1, StateCache.ZWriteEnable);
       }},
      {"3D depth on", [] { GraphicsBase.DepthTest3D = 1, GraphicsBase.DepthFunc3D = 8; }, false, kDrawFlagDepth3D,
       [] {
         EXPECT_EQ(1, StateCache.ZEnable);
         EXPECT_EQ(8, StateCache.ZFunc);
       }},
      {"culling left to the draw settings", [] { SetDeviceCullMode(1); }, false, kDrawFlagCulling,
       [] { EXPECT_EQ(0, StateCache.CullMode); }},
      {"no culling", [] { SetDeviceCullMode(2); }, false, 0, [] { EXPECT_EQ(0, StateCache.CullMode); }},
      {"addressing of the draw settings", [&] { d.TextureAddressU[1] = 1, d.TextureAddressV[5] = 2; }, true,
       kDrawFlagAddressing, [] {
         // Per-stage addressing taken from the draw settings' arrays.
         EXPECT_EQ(1, StateCache.AddressU[1]);
         EXPECT_EQ(2, StateCache.AddressV[5]);
       }},
      {"clamped addressing", [] { SetDeviceTextureAddress(1, 2); }, true, 0, [] {
         // Without the addressing flag, stage 2 is clamped in U and W, whatever the device was
         // given before.
         EXPECT_EQ(K_D3DTADDRESS_CLAMP, StateCache.AddressU[2]);
         EXPECT_EQ(K_D3DTADDRESS_CLAMP, StateCache.AddressW[2]);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Copies taken before the case changes anything, so the loop can restore them.
    const DrawSettings saved = d;
    const GraphicsBaseState base = GraphicsBase;
    c.settings();
    ApplyDrawStates(c.textured ? texture : nullptr, c.flags);
    c.expect();
    // A full apply leaves nothing marked dirty.
    EXPECT_EQ(0, StateCache.StatesDirty);
    // Applied again with nothing changed: not one device call.
    const std::vector<std::string> j =
        Journal([&] { ApplyDrawStatesWhenChanged(c.textured ? texture : nullptr, c.flags); });
    EXPECT_TRUE(j.empty()) << j.front();
    d = saved;
    // Only the depth fields a case may change are put back.
    GraphicsBase.DepthTest2D = base.DepthTest2D, GraphicsBase.DepthWrite2D = base.DepthWrite2D;
    GraphicsBase.DepthTest3D = base.DepthTest3D, GraphicsBase.DepthFunc3D = base.DepthFunc3D;
    // The next case starts from the untextured, no-flag states.
    ApplyDrawStates(nullptr, 0);
  }
}

TEST_P(DeviceKernelTest, ABoundVertexShaderIsDroppedUnlessTheDrawKeepsIt) {
  Start(GetParam());
  // Settles the states, so only the shader decision shows in the journals below.
  ApplyDrawStates(nullptr, 0);
  // A shader the cache believes bound: only a draw that keeps shaders leaves it.
  StateCache.VertexShader = reinterpret_cast<K_IDirect3DVertexShader9*>(0x10);
  std::vector<std::string> j = Journal([] { ApplyDrawStates(nullptr, kDrawFlagKeepShaders); });
  EXPECT_EQ(0, Count(j, "SetVertexShader"));
  j = Journal([] { ApplyDrawStates(nullptr, 0); });
  EXPECT_EQ(1, Count(j, "SetVertexShader("));
  // Dropping the shader also clears the cached FVF to 0.
  EXPECT_EQ(nullptr, StateCache.VertexShader);
  EXPECT_EQ(0u, StateCache.Fvf);
}

TEST_P(DeviceKernelTest, AForcedReapplicationSendsEveryCachedStateInItsOrder) {
  Start(GetParam());
  // Settles the states, so the journal holds only what the forced pass sends.
  ApplyDrawStates(nullptr, 0);
  const std::vector<std::string> j = Journal([] { ForceReapplyDeviceStates(); });
  // The forced pass clears its own request and leaves the states marked dirty.
  EXPECT_EQ(0, StateCache.Force);
  EXPECT_EQ(1, StateCache.StatesDirty);
  // Fog, viewport and scissor first; the default states; the blend set-up; then depth, fill, cull, shading,
  // material, specular and the material sources.
  const char* order[] = {"SetRenderState(28,", "SetViewport(",        "SetScissorRect(",  "SetRenderState(26,",
                         "SetRenderState(27,", "SetRenderState(7,",   "SetRenderState(14,", "SetRenderState(23,",
                         "SetRenderState(8,",  "SetRenderState(22,",  "SetRenderState(9,",  "SetMaterial(",
                         "SetRenderState(29,", "SetRenderState(145,", "SetRenderState(146,"};
  std::size_t at = 0;
  // Each entry is searched for after the previous match. Order is enforced, and other entries may
  // come in between.
  for (const char* entry : order) {
    SCOPED_TRACE(entry);
    const auto found = std::find_if(j.begin() + static_cast<std::ptrdiff_t>(at), j.end(),
                                    [&](const std::string& e) { return e.rfind(entry, 0) == 0; });
    ASSERT_NE(j.end(), found);
    at = static_cast<std::size_t>(found - j.begin()) + 1;
  }
  // Without a device nothing happens.
  K_IDirect3DDevice9* device = D3D.Device;
  D3D.Device = nullptr;
  // With no device it answers 0 and leaves Force at 0. The device is put back so TearDown can
  // release it.
  EXPECT_EQ(0, ForceReapplyDeviceStates());
  EXPECT_EQ(0, StateCache.Force);
  D3D.Device = device;
}

TEST_P(DeviceKernelTest, AUserBlendDescriptionStandsForTheDrawSettingsUntilDropped) {
  Start(GetParam());
  const int g = Picture(8, 8);
  auto* texture = static_cast<K_IDirect3DTexture9*>(LookUpGraphicHandle(g, 0)->Store->Tiles[0].Texture);
  DeviceBlendInfo info{};
  info.AlphaTest = 0;
  info.AlphaRef = info.AlphaFunc = -1;
  info.AlphaBlend = 1;
  info.TextureFactor = 0xFFFFFFFF;
  info.SrcBlend = K_D3DBLEND_DESTCOLOR;
  info.DestBlend = K_D3DBLEND_ZERO;
  info.BlendOp = K_D3DBLENDOP_ADD;
  info.SrcBlendAlpha = info.DestBlendAlpha = info.BlendOpAlpha = -1;
  info.StageCount = 2;
  // Stage 0's texture field carries the graphic handle as a pointer value, and SetUserBlendInfo
  // resolves it.
  info.Stages[0] = TextureStageSetting{reinterpret_cast<void*>(static_cast<std::intptr_t>(g)), 0, -1,
                                       K_D3DTA_TEXTURE, K_D3DTA_DIFFUSE, K_D3DTOP_SELECTARG1,
                                       K_D3DTA_TEXTURE, K_D3DTA_DIFFUSE, K_D3DTOP_SELECTARG1};
  info.Stages[1] = TextureStageSetting{nullptr, -1, -1, -1, -1, K_D3DTOP_DISABLE, -1, -1, K_D3DTOP_DISABLE};
  // Sent at once, its graphic handle resolved to the graphic's texture.
  std::vector<std::string> j = Journal([&] { EXPECT_EQ(0, SetUserBlendInfo(&info, 0)); });
  // K_D3DBLEND_DESTCOLOR is expected to be sent once, as the source blend.
  EXPECT_EQ(1, Count(j, "SetRenderState(19, 0x9)"));
  char bound[64];
  // The journal is expected to print the pointer the way %p does.
  std::snprintf(bound, sizeof bound, "SetTexture(0, %p)", static_cast<void*>(texture));
  EXPECT_EQ(1, Count(j, bound));
  // A draw's own set-up is not built while it stands: the draw settings' mode 0 would switch blending off.
  j = Journal([&] { ApplyDrawStates(texture, kDrawFlagRebuildBlend); });
  EXPECT_EQ(0, Count(j, "SetRenderState(27, 0x0)"));
  // Dropped: nothing is sent, and the next set-up is the draw settings' again.
  j = Journal([] { EXPECT_EQ(0, SetUserBlendInfo(nullptr, 0)); });
  EXPECT_EQ(0, Count(j, "SetRenderState"));
  j = Journal([&] { ApplyDrawStates(texture, 0); });
  EXPECT_EQ(1, Count(j, "SetRenderState(27, 0x0)"));
}

TEST_P(DeviceKernelTest, RenderTargetZeroIsNeverLeftEmpty) {
  Start(GetParam());
  K_IDirect3DSurface9* before = StateCache.RenderTargets[0];
  // A null for target 0 is refused with −1 before any device call, and the cache keeps its
  // surface.
  const std::vector<std::string> j = Journal([] { EXPECT_EQ(-1, SetDeviceRenderTarget(0, nullptr)); });
  EXPECT_EQ(0, Count(j, "SetRenderTarget"));
  EXPECT_EQ(before, StateCache.RenderTargets[0]);
  // Further targets may be unset.
  EXPECT_EQ(0, SetDeviceRenderTarget(1, nullptr));
}

// ---------------------------------------------------------------------------------------------------------------
// User vertices and the blend graphic

TEST_P(DeviceKernelTest, UserVerticesDrawOnlyWholePrimitives) {
  Start(GetParam());
  UserVertex v[3];
  // The vertices are (10, 10), (20, 10) and (10, 20): a right triangle whose hypotenuse is x + y =
  // 30.
  for (int i = 0; i < 3; ++i) v[i] = UserVertex{10.0f + 10 * (i & 1), 10.0f + 10 * (i >> 1), 0.2f, 1.0f, 255, 255, 255, 255, 0, 0};
  struct Case {
    int count, type, draws;
  } cases[] = {{3, K_D3DPT_TRIANGLELIST, 1}, {2, K_D3DPT_TRIANGLELIST, 0}, {0, K_D3DPT_TRIANGLESTRIP, 0},
               {1, K_D3DPT_LINESTRIP, 0},    {2, K_D3DPT_LINELIST, 1},     {3, 99, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.count << " of type " << c.type);
    const std::vector<std::string> j = Journal([&] { EXPECT_EQ(0, DrawUserVertices(v, c.count, c.type, -5, 0)); });
    EXPECT_EQ(c.draws, Count(j, "DrawPrimitiveUP"));
  }
  // The triangle lands where its vertices say, in their colour.
  Clear(0);
  ASSERT_EQ(0, DrawUserVertices(v, 3, K_D3DPT_TRIANGLELIST, -5, 0));
  const std::vector<std::uint32_t> px = Pixels();
  // (11, 11) has x + y = 22, inside the triangle. (19, 19) has x + y = 38, outside.
  EXPECT_EQ(0xFFFFFFu, px[11 * kW + 11]);
  EXPECT_EQ(0u, px[19 * kW + 19]);
}

TEST_P(DeviceKernelTest, TheBlendGraphicsTextureIsBoundAndCrossFades) {
  Start(GetParam());
  const int g = Picture(16, 16, [](int, int) { return 0x2060A0u; });
  const int b = Picture(16, 16, [](int, int) { return 0xE0A040u; });
  ASSERT_GT(g, 0);
  ASSERT_GT(b, 0);
  // Position 255 shows only the blend graphic's colour, and position 0 only the drawn graphic's.
  ASSERT_EQ(0, SetBlendGraphic(b, 0, 255));
  EXPECT_EQ(LookUpGraphicHandle(b, 0)->Store->Tiles[0].Texture, StateCache.BlendTexture);
  ASSERT_EQ(0, DrawGraphicAt(10, 10, g, 0));
  // Layout 2 is used while a blend graphic is set. Dropping the blend graphic returns the draw to
  // layout 1.
  EXPECT_EQ(2, VertexBatch.Layout);
  EXPECT_LE(ChannelDistance(0xE0A040u, Pixels()[15 * kW + 15]), 1);
  ASSERT_EQ(0, SetBlendGraphic(b, 0, 0));
  ASSERT_EQ(0, DrawGraphicAt(10, 10, g, 0));
  EXPECT_LE(ChannelDistance(0x2060A0u, Pixels()[15 * kW + 15]), 1);
  // Dropped: the blend texture goes with it.
  ASSERT_EQ(0, SetBlendGraphic(-1, 0, 0));
  EXPECT_EQ(nullptr, StateCache.BlendTexture);
  ASSERT_EQ(0, DrawGraphicAt(10, 10, g, 0));
  EXPECT_EQ(1, VertexBatch.Layout);
}

TEST_P(DeviceKernelTest, ABorderBlendGraphicSetThroughThePublicCallRevealsByItsPosition) {
  Start(GetParam());
  const int g = Picture(16, 16, [](int, int) { return 0x2060A0u; });
  // An opaque blend graphic: position 0 lets every pixel through, position 255 none.
  const int b = Picture(16, 16, [](int x, int) { return static_cast<std::uint32_t>(x * 16 + 8) * 0x010101u; });
  ASSERT_GT(b, 0);
  struct Case {
    int position;
    bool anyDrawn, allDrawn;
  } cases[] = {{255, false, false}, {0, true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.position);
    ASSERT_EQ(0, SetBlendGraphicWithBorder(b, c.position, 0));
    // The border variant marks the cached blend graphic as type 1.
    EXPECT_EQ(1, StateCache.BlendGraphicType);
    Clear(kBack);
    ASSERT_EQ(0, DrawGraphicAt(10, 10, g, 0));
    const std::vector<std::uint32_t> px = Pixels();
    int drawn = 0;
    for (int y = 10; y < 26; ++y)
      for (int x = 10; x < 26; ++x) drawn += px[y * kW + x] == 0x2060A0u ? 1 : 0;
    EXPECT_EQ(c.anyDrawn, drawn > 0);
    // A position of 255 draws none of the 256 pixels, and 0 draws all of them.
    EXPECT_EQ(c.allDrawn, drawn == 256);
  }
  // Dropped, so later draws in this fixture run without it.
  SetBlendGraphic(-1, 0, 0);
}

TEST_P(DeviceKernelTest, ADeletedBlendGraphicsTextureIsNeverBoundAgain) {
  Start(GetParam());
  const int g = Picture(16, 16, [](int, int) { return 0x2060A0u; });
  const int b = Picture(16, 16, [](int, int) { return 0xE0A040u; });
  ASSERT_EQ(0, SetBlendGraphic(b, 0, 128));
  ASSERT_EQ(0, DrawGraphicAt(10, 10, g, 0));
  ASSERT_NE(nullptr, StateCache.BlendTexture);
  char gone[32];
  // The pointer text is saved before the graphic goes, so the journal can be searched for it.
  std::snprintf(gone, sizeof gone, "%p", static_cast<void*>(StateCache.BlendTexture));
  // The batch holding the draw that used that texture is sent before the graphic is deleted.
  FlushVertexBatch(0);
  ASSERT_EQ(0, DeleteGraphic(b));
  // The next draw that applies its states (text, say) with the blend graphic still named by the settings.
  auto* texture = static_cast<K_IDirect3DTexture9*>(LookUpGraphicHandle(g, 0)->Store->Tiles[0].Texture);
  const std::vector<std::string> j = Journal([&] { ApplyDrawStates(texture, kDrawFlagWholePixel); });
  // The cache forgets the deleted texture, and the draw falls back to layout 1 without binding it.
  EXPECT_EQ(nullptr, StateCache.BlendTexture);
  EXPECT_EQ(1, VertexBatch.Layout);
  for (const std::string& e : j) EXPECT_EQ(std::string::npos, e.find(gone)) << e;
  // A draw of the graphic now fails on the missing blend graphic and binds nothing.
  EXPECT_EQ(-1, DrawGraphicAt(10, 10, g, 0));
  SetBlendGraphic(-1, 0, 0);
}

TEST_P(DeviceKernelTest, FourCornersWithABlendGraphicDrawOneStripPerTile) {
  Start(GetParam());
  const int g = Picture(16, 16, [](int, int) { return 0x2060A0u; });
  const int b = Picture(16, 16, [](int, int) { return 0xE0A040u; });
  ASSERT_EQ(0, SetBlendGraphic(b, 0, 255));
  Clear(kBack);
  // A trapezoid: the float corners are truncated and drawn as one strip of two triangles in layout 2.
  const std::vector<std::string> j =
      Journal([&] { ASSERT_EQ(0, DrawGraphicQuadF(100.7f, 100, 140, 100, 150, 140, 90, 140, g, 0)); });
  // One strip of two triangles, and no indexed grid, as when no blend graphic is set.
  EXPECT_EQ(1, Count(j, "DrawPrimitiveUP(5, 2,"));
  EXPECT_EQ(0, Count(j, "DrawIndexedPrimitiveUP"));
  const std::vector<std::uint32_t> px = Pixels();
  EXPECT_LE(ChannelDistance(0xE0A040u, px[120 * kW + 120]), 1);
  EXPECT_EQ(kBack, px[101 * kW + 95]);
  // Row 141 lies below the bottom edge at 140.
  EXPECT_EQ(kBack, px[141 * kW + 120]);
}

TEST_P(DeviceKernelTest, AFilterPassesQuadsTakeTheFirstTilesCoordinates) {
  Start(GetParam());
  const int w = 20, h = 10;
  const int g = Picture(w, h);
  GraphicHandleRecord* r = LookUpGraphicHandle(g, 0);
  for (int mirror = 0; mirror < 2; ++mirror) {
    SCOPED_TRACE(mirror);
    // One quad at (30, 20) of the picture's size, its coordinates left for the kernel to fill.
    struct Vertex {
      float x, y, z, rhw;
      std::uint32_t diffuse;
      float u, v, u1, v1;
    } quad[6];
    // The quad carries the half-pixel offset, so screen (30, 20) shows picture pixel (0, 0).
    const float l = 29.5f, t = 19.5f, rr = l + w, b = t + h;
    const float corners[6][2] = {{l, t}, {rr, t}, {l, b}, {rr, b}, {l, b}, {rr, t}};
    for (int i = 0; i < 6; ++i) quad[i] = Vertex{corners[i][0], corners[i][1], 0.2f, 1.0f, 0xFFFFFFFF, 7, 7, 0, 0};
    Clear(kBack);
    ASSERT_EQ(0, DrawFilterPrimitiveHardware(0, 0, r, quad, 6, K_D3DPT_TRIANGLELIST, 0, 1, mirror));
    const GraphicDrawPiece& p = r->Pieces[0];
    // Mirrored, the first vertex takes the piece's right-hand u.
    EXPECT_FLOAT_EQ(mirror != 0 ? p.Corners[3].U : p.Corners[0].U, quad[0].u);
    EXPECT_FLOAT_EQ(p.Corners[3].V, quad[3].v);
    const std::vector<std::uint32_t> px = Pixels();
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        ASSERT_EQ(Colour(mirror != 0 ? w - 1 - x : x, y), px[(20 + y) * kW + 30 + x]) << x << "," << y;
  }
  // Too few vertices: nothing drawn.
  float none[9 * 2] = {};
  const std::vector<std::string> j =
      Journal([&] { EXPECT_EQ(0, DrawFilterPrimitiveHardware(0, 0, r, none, 2, K_D3DPT_TRIANGLELIST, 0, 1, 0)); });
  EXPECT_EQ(0, Count(j, "DrawPrimitiveUP"));
}

TEST_P(DeviceKernelTest, BetweenTilesOnlyTheTexturesAreBoundAgain) {
  Start(GetParam(), 64);
  const int g = Picture(150, 100);
  ASSERT_GT(g, 0);
  const int tiles = LookUpGraphicHandle(g, 0)->DrawPieceCount;
  ASSERT_GT(tiles, 1);
  // The first draw sets the draw's states, and the flush sends it, so the recorded draw finds
  // everything in place.
  ASSERT_EQ(0, DrawGraphicAt(0, 0, g, 0));  // the states of this draw are in place
  FlushVertexBatch(0);
  const std::vector<std::string> j = Journal([&] { ASSERT_EQ(0, DrawGraphicAt(5, 5, g, 0)); });
  // No state other than textures is sent again between tiles.
  EXPECT_EQ(0, Count(j, "SetTextureStageState"));
  EXPECT_EQ(0, Count(j, "SetRenderState"));
  // Each tile's texture once (the first one again, as the last draw ended on the last tile), each tile drawn.
  EXPECT_EQ(tiles, Count(j, "SetTexture(0,"));
  // Two triangles per tile, one call each.
  EXPECT_EQ(tiles, Count(j, "DrawPrimitiveUP(4, 2,"));
}

// ---------------------------------------------------------------------------------------------------------------
// The device against the software renderer

TEST_P(DeviceKernelTest, PublicDrawsGiveTheSoftwareRenderersPixels) {
  const auto scene = [] {
    const int g = Picture(40, 30);
    // Mid-grey rises with x and y, so the pattern has no black pixels and no transparent ones.
    const int opaque = Picture(20, 20, [](int x, int y) { return static_cast<std::uint32_t>(0x808080 + x * 3 + y * 0x300); });
    ASSERT_GT(g, 0);
    ASSERT_EQ(0, DrawGraphicAt(10, 10, g, 0));
    ASSERT_EQ(0, DrawGraphicStretched(100, 10, 180, 70, g, 0));
    ASSERT_EQ(0, DrawGraphicRotated(300, 60, 1.0, 0.0, g, 0, 0));
    ASSERT_EQ(0, DrawGraphicMirrored(400, 10, g, 0));
    ASSERT_EQ(0, FillRectangle(10, 100, 200, 150, PackScreenColor(200, 100, 50)));
    ASSERT_EQ(0, OutlineRectangle(250, 100, 300, 140, PackScreenColor(20, 200, 90)));
    // Blending of modes 1, 2 and 3 at different weights, each compared between the two renderers.
    ASSERT_EQ(0, SetDrawBlending(1, 128));
    ASSERT_EQ(0, DrawGraphicAt(20, 110, opaque, 0));
    ASSERT_EQ(0, SetDrawBlending(2, 200));
    ASSERT_EQ(0, FillRectangle(150, 120, 220, 170, PackScreenColor(60, 30, 90)));
    ASSERT_EQ(0, SetDrawBlending(3, 255));
    ASSERT_EQ(0, DrawGraphicAt(60, 120, opaque, 0));
    ASSERT_EQ(0, SetDrawBlending(0, 0));
  };
  std::vector<std::uint32_t> screens[2];
  for (int onDevice = 0; onDevice < 2; ++onDevice) {
    // Pass 0 renders in software, pass 1 on the parameter's device.
    Start(onDevice != 0 ? GetParam() : K_D3D9Profile::None);
    ASSERT_NO_FATAL_FAILURE(scene());
    screens[onDevice] = Pixels();
    Stop();
  }
  // The device rounds where the software kernels truncate: one step of a channel per blend.
  for (int i = 0; i < kW * kH; ++i)
    ASSERT_LE(ChannelDistance(screens[0][i], screens[1][i]), 1)
        << "at (" << i % kW << ", " << i / kW << "): software " << std::hex << screens[0][i] << ", device "
        << screens[1][i];
}

TEST_P(DeviceKernelTest, TurnedAndScaledDrawsDifferFromTheSoftwareRenderersOnlyAtTheirEdges) {
  const int w = 40, h = 30;
  struct Case {
    const char* name;
    double scale, angle;
  } cases[] = {{"turned", 1.0, 0.5}, {"scaled", 1.5, 0.0}, {"both", 2.0, 2.0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint32_t> screens[2];
    for (int onDevice = 0; onDevice < 2; ++onDevice) {
      Start(onDevice != 0 ? GetParam() : K_D3D9Profile::None);
      // Colour changes only at 8 x 6 block borders, so differences can only come from edges and
      // block seams.
      const int g = Picture(w, h, [](int x, int y) { return 0x406080u + static_cast<std::uint32_t>(x / 8 * 0x200000 + y / 6 * 0x20); });
      ASSERT_EQ(0, DrawGraphicRotated(200, 150, c.scale, c.angle, g, 0, 0));
      screens[onDevice] = Pixels();
      Stop();
    }
    int differing = 0, drawn = 0;
    for (int i = 0; i < kW * kH; ++i) {
      // Only differences larger than one step per channel count.
      differing += ChannelDistance(screens[0][i], screens[1][i]) > 1 ? 1 : 0;
      drawn += screens[1][i] != kBack ? 1 : 0;
    }
    // Pixels on the edges, and where the sampling of inner blocks of the picture meets, may land on either side;
    // their number is bounded by the scaled edge and block lengths.
    EXPECT_GT(drawn, static_cast<int>(w * h * c.scale * c.scale * 0.9));
    // The bound is three pixels along each scaled side: at scale 2, 2 · 70 · 2 · 3 = 840.
    EXPECT_LE(differing, static_cast<int>(2 * (w + h) * c.scale * 3));
  }
}

INSTANTIATE_TEST_SUITE_P(Profiles, DeviceKernelTest, ::testing::Values(K_D3D9Profile::Fixed, K_D3D9Profile::Shaders),
                         [](const ::testing::TestParamInfo<K_D3D9Profile>& info) {
                           // Test names end in "fixed" or "shaders".
                           return info.param == K_D3D9Profile::Fixed ? "fixed" : "shaders";
                         });

}  // namespace
