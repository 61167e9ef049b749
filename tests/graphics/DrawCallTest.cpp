// The public draw calls on the software renderer: where each one puts the graphic's pixels, its entry checks,
// the affected rectangle it reports, the part draw's temporary area, the rectangles, and the user vertices.
// Expected screens are built here from the graphic's own pixels and the placement rules.
#include <algorithm>
#include <climits>
#include <cmath>
#include <functional>

#include "GraphicsFixture.h"
#include "Library/Main/KvGraphics.h"
#include "Library/Main/KvGraphicsInternal.h"
#include "Library/Main/KvMemImgRaster.h"
#include "Library/Main/Windows/KvWindowState.h"

namespace {

constexpr int kW = 640;
constexpr int kH = 480;
// Every pixel is set to this before a draw, so an expected pixel still holding it means the call
// was meant to leave that spot alone.
constexpr K_DWORD kBack = 0x203040;

// A texel value that names its position and is never the transparent colour.
K_DWORD Texel(int x, int y) { return 0x550000u | static_cast<K_DWORD>(x + 1) << 8 | static_cast<K_DWORD>(y + 1); }

// The screen the test expects, with the draw area the kernels clip to.
struct ExpectedScreen {
  // Row-major, indexed y * kW + x, and starting all background, so a default ExpectedScreen stands
  // for an untouched screen.
  std::vector<K_DWORD> px = std::vector<K_DWORD>(kW * kH, kBack);
  // Defaults to the whole screen; cases copy in the rectangle they gave SetDrawClipRect so that
  // Put drops what the kernels must clip.
  K_RECT area = {0, 0, kW, kH};
  void Put(int x, int y, K_DWORD v) {
    // Half-open test: left and top are inclusive, right and bottom exclusive, so the area {12, 21,
    // 14, 100} keeps only columns 12 and 13.
    if (x >= area.left && x < area.right && y >= area.top && y < area.bottom) px[y * kW + x] = v;
  }
  // The graphic's texel (i, j) = texel(i, j) at (left + i, top + j).
  void Place(int left, int top, int w, int h, const std::function<K_DWORD(int, int)>& texel) {
    // The callback receives graphic-relative (i, j), so mirrored, stretched or turned cases pass a
    // lambda that maps a drawn offset back to its source texel.
    for (int j = 0; j < h; ++j)
      for (int i = 0; i < w; ++i) Put(left + i, top + j, texel(i, j));
  }
};

// Each test starts with the engine marked initialised, the software back screen as the draw target
// and every pixel at kBack.
class DrawCallTest : public GraphicsFixture {
 protected:
  void SetUp() override {
    GraphicsFixture::SetUp();
    // DrawGraphicAt refuses while this is 0; the entry-check test clears it on purpose to see that
    // refusal.
    EngineStatus.Initialised = 1;
    // The helpers below read and write SoftwarePrimaryScreen directly, so the draw target must be
    // that screen or the comparisons would look at the wrong pixels.
    ASSERT_EQ(0, SelectDrawTarget(kDrawTargetBackScreen));
    ASSERT_EQ(&SoftwarePrimaryScreen, SoftwareDrawTarget);
    FillScreen();
  }
  void TearDown() override {
    // Frees the user-vertex work buffer and the row tables the draws may have built, before the
    // base fixture tears the rest down.
    ReleaseUserVertexWorkBuffer();
    ReleaseMemImgRowTables();
    // Cleared here so the next test's SetUp starts from the same state.
    EngineStatus.Initialised = 0;
    GraphicsFixture::TearDown();
  }

  static void FillScreen() {
    for (int y = 0; y < kH; ++y)
      for (int x = 0; x < kW; ++x) SetScreenPixel(x, y, kBack);
  }
  static void SetScreenPixel(int x, int y, K_DWORD v) {
    // Rows are stepped by the store's Pitch rather than kW * 4; memcpy writes the four bytes
    // without needing the address aligned for K_DWORD.
    std::memcpy(SoftwarePrimaryScreen.Pixels + y * SoftwarePrimaryScreen.Store->Pitch + x * 4, &v, 4);
  }
  // Only the low 24 bits count, so whatever the store keeps in the top byte never fails a
  // comparison; expected values are masked the same way.
  static K_DWORD ScreenPixel(int x, int y) { return MemImgPixel32(SoftwarePrimaryScreen, x, y) & 0xFFFFFF; }
  // Scans row by row and stops at the first mismatch, reporting its position and both values in
  // hex instead of flooding the log.
  static ::testing::AssertionResult ScreenIs(const ExpectedScreen& want) {
    for (int y = 0; y < kH; ++y)
      for (int x = 0; x < kW; ++x)
        if (ScreenPixel(x, y) != want.px[y * kW + x])
          return ::testing::AssertionFailure() << "first difference at (" << x << ", " << y << "): 0x" << std::hex
                                               << ScreenPixel(x, y) << ", expected 0x" << want.px[y * kW + x];
    return ::testing::AssertionSuccess();
  }

  // A 32-bit graphic whose pixel (x, y) is colour(x, y).
  static int MakeGraphic(int w, int h, const std::function<K_DWORD(int, int)>& colour = Texel, int blend = 0) {
    GraphicCreateParams cp;
    InitializeGraphicCreateParams(&cp, 32, 0, 0);
    cp.BlendGraphic = blend;
    // A handle at or below zero skips painting and is returned as is, for the caller's ASSERT_GT
    // to reject.
    const int handle = CreateEmptyGraphic(&cp, w, h, 0, 0, 0);
    if (handle >= 0) PaintGraphic(handle, colour);
    return handle;
  }
  static void PaintGraphic(int handle, const std::function<K_DWORD(int, int)>& colour) {
    MEMIMG& m = LookUpGraphicHandle(handle, 0)->SoftImage;
    // Bytes per pixel come from the store, not from the 32 asked for, so a blend graphic stored as
    // one byte per pixel is painted correctly.
    const int bpp = GetMemImgBytesPerPixel(m.Store->ColorType, m.Store->HasPalette, m.Store->HasAlpha);
    for (int y = 0; y < m.Height; ++y)
      for (int x = 0; x < m.Width; ++x) {
        const K_DWORD v = colour(x, y);
        // Copies only the first bpp bytes of v, which on a little-endian host are its low bytes;
        // the weight graphics depend on that to store 0 or 0xFF in a single byte.
        std::memcpy(m.Pixels + y * m.Store->Pitch + x * bpp, &v, bpp);
      }
    // The pixels were changed behind the store's back; this marks the planes it derived from them
    // as out of date before any draw uses them.
    InvalidateMemImgDerivedPlanes(m.Store);
  }
  // The raw pixel value the graphic's store treats as transparent.
  static K_DWORD KeyOf(int graphic) { return LookUpGraphicHandle(graphic, 0)->SoftImage.Store->TransparentColor; }
};

TEST_F(DrawCallTest, PlainDrawsPlaceEveryPixelAndClipToTheArea) {
  const int g = MakeGraphic(6, 4);
  ASSERT_GT(g, 0);
  struct Case {
    const char* name;
    std::function<int()> draw;
    int left, top;  // where texel (0, 0) lands
    K_RECT area;
  };
  // For the cut case, texels (2..3, 1..3) are all that remain: x 10 + i must lie in 12..13 and y
  // 20 + j in 21..99. Off the screen at (-3, 478), only texels (3..5, 0..1) land.
  const Case cases[] = {
      {"at", [&] { return DrawGraphicAt(10, 20, g, 0); }, 10, 20, {0, 0, kW, kH}},
      {"at, cut by the area", [&] { return DrawGraphicAt(10, 20, g, 0); }, 10, 20, {12, 21, 14, 100}},
      {"at, partly off the screen", [&] { return DrawGraphicAt(-3, 478, g, 0); }, -3, 478, {0, 0, kW, kH}},
      // Float positions are truncated toward zero, also below zero.
      {"float", [&] { return DrawGraphicAtF(10.9f, 20.5f, g, 0); }, 10, 20, {0, 0, kW, kH}},
      {"float below zero", [&] { return DrawGraphicAtF(-2.7f, -1.2f, g, 0); }, -2, -1, {0, 0, kW, kH}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared per case, since the previous case's pixels would otherwise survive and hide a
    // missing draw.
    FillScreen();
    ASSERT_EQ(0, SetDrawClipRect(c.area.left, c.area.top, c.area.right, c.area.bottom));
    EXPECT_EQ(0, c.draw());
    ExpectedScreen want;
    want.area = c.area;
    want.Place(c.left, c.top, 6, 4, Texel);
    EXPECT_TRUE(ScreenIs(want));
  }
}

TEST_F(DrawCallTest, TransparentFlagSkipsTheKeyColour) {
  const int g = MakeGraphic(4, 4);
  ASSERT_GT(g, 0);
  // The raw key is read back from the store so the checkerboard uses exactly the value the kernels
  // compare against.
  const K_DWORD key = KeyOf(g);
  PaintGraphic(g, [&](int x, int y) { return (x + y) % 2 != 0 ? key : Texel(x, y); });
  for (int trans : {0, 1}) {
    SCOPED_TRACE(trans);
    FillScreen();
    ASSERT_EQ(0, DrawGraphicAt(5, 5, g, trans));
    ExpectedScreen want;
    want.Place(5, 5, 4, 4, [&](int x, int y) {
      // With the flag set the odd cells keep the background; without it the key colour itself is
      // drawn, compared in its low 24 bits.
      return (x + y) % 2 != 0 ? (trans ? kBack : key & 0xFFFFFF) : Texel(x, y);
    });
    EXPECT_TRUE(ScreenIs(want));
  }
}

TEST_F(DrawCallTest, StretchedAndMirroredDraws) {
  const int g = MakeGraphic(4, 3);
  ASSERT_GT(g, 0);
  struct Case {
    const char* name;
    std::function<int()> draw;
    int left, top, w, h;
    std::function<K_DWORD(int, int)> texel;  // of the drawn rectangle's pixel (i, j)
  };
  // Doubling maps the 4x3 graphic onto 8x6 pixels, so texel (i / 2, j / 2) fills a 2x2 block. The
  // float corners 10.7, 10.2, 18.9 and 16.99 truncate to the same 10, 10, 18, 16. With corners
  // swapped, columns 20..23 show the source from column 3 down to column 0.
  const Case cases[] = {
      {"doubled", [&] { return DrawGraphicStretched(10, 10, 18, 16, g, 0); }, 10, 10, 8, 6,
       [](int i, int j) { return Texel(i / 2, j / 2); }},
      {"float corners truncated", [&] { return DrawGraphicStretchedF(10.7f, 10.2f, 18.9f, 16.99f, g, 0); }, 10, 10,
       8, 6, [](int i, int j) { return Texel(i / 2, j / 2); }},
      // Right edge left of the left edge: mirrored left to right.
      {"corners swapped", [&] { return DrawGraphicStretched(24, 10, 20, 13, g, 0); }, 20, 10, 4, 3,
       [](int i, int j) { return Texel(3 - i, j); }},
      {"bottom above top", [&] { return DrawGraphicStretched(20, 13, 24, 10, g, 0); }, 20, 10, 4, 3,
       [](int i, int j) { return Texel(i, 2 - j); }},
      {"mirrored", [&] { return DrawGraphicMirrored(30, 40, g, 0); }, 30, 40, 4, 3,
       [](int i, int j) { return Texel(3 - i, j); }},
      {"mirrored float", [&] { return DrawGraphicMirroredF(30.6f, 40.3f, g, 0); }, 30, 40, 4, 3,
       [](int i, int j) { return Texel(3 - i, j); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FillScreen();
    EXPECT_EQ(0, c.draw());
    ExpectedScreen want;
    want.Place(c.left, c.top, c.w, c.h, c.texel);
    EXPECT_TRUE(ScreenIs(want));
  }
}

TEST_F(DrawCallTest, RotatedDrawsAboutTheCentre) {
  const int g = MakeGraphic(4, 2);
  ASSERT_GT(g, 0);
  struct Case {
    const char* name;
    double scale, angle;
    int turned;
    int left, top, w, h;
    std::function<K_DWORD(int, int)> texel;
  };
  // For the unturned cases the top-left is the centre minus half the scaled size: 100 - 4/2 = 98
  // and 100 - 2/2 = 99 at scale 1, and 100 - 8/2 = 96 and 100 - 4/2 = 98 at scale 2.
  const Case cases[] = {
      {"unturned", 1.0, 0.0, 0, 98, 99, 4, 2, Texel},
      // Mirrored about the centre texel: one column further right.
      {"mirrored", 1.0, 0.0, 1, 99, 99, 4, 2, [](int i, int j) { return Texel(3 - i, j); }},
      {"scale two", 2.0, 0.0, 0, 96, 98, 8, 4, [](int i, int j) { return Texel(i / 2, j / 2); }},
      // A quarter turn clockwise: pixel (100 + i, 100 + j) shows column 2 + j and row 1 - i.
      {"quarter turn", 1.0, M_PI / 2, 0, 100, 98, 2, 4, [](int i, int j) { return Texel(j, 1 - i); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FillScreen();
    EXPECT_EQ(0, DrawGraphicRotated(100, 100, c.scale, c.angle, g, 0, c.turned));
    ExpectedScreen want;
    want.Place(c.left, c.top, c.w, c.h, c.texel);
    EXPECT_TRUE(ScreenIs(want));
  }
}

TEST_F(DrawCallTest, QuadOnTheGraphicsOwnRectangleCopiesItAndDrawsTheKeyColour) {
  // The diagonal holds the transparent colour: the software quad draws with transparency off.
  const int g = MakeGraphic(8, 6);
  ASSERT_GT(g, 0);
  const K_DWORD key = KeyOf(g);
  PaintGraphic(g, [&](int x, int y) { return x == y ? key : Texel(x, y); });
  // The corners truncate to 50..58 across and 60..66 down, exactly the 8x6 graphic, so each texel
  // lands one to one with no resampling.
  EXPECT_EQ(0, DrawGraphicQuadF(50.5f, 60.9f, 58.2f, 60.0f, 58.0f, 66.7f, 50.0f, 66.0f, g, 1));
  ExpectedScreen want;
  want.Place(50, 60, 8, 6, [&](int x, int y) { return x == y ? key & 0xFFFFFF : Texel(x, y); });
  EXPECT_TRUE(ScreenIs(want));
}

TEST_F(DrawCallTest, EmptyDrawAreaDrawsNothing) {
  const int g = MakeGraphic(8, 8);
  ASSERT_GT(g, 0);
  // Left equal to right gives a zero-wide area, which sets the empty flag checked next.
  ASSERT_EQ(0, SetDrawClipRect(10, 10, 10, 200));
  ASSERT_EQ(1, GraphicsBase.Draw.DrawAreaEmpty);
  // The kernels would still draw into a wide software area: only the empty flag stops them.
  const K_RECT wide = {0, 0, kW, kH};
  // The software area is widened behind the draw area's back, so any pixel reaching the screen
  // would prove that a call ignored the empty flag.
  SetMemImgDrawArea(&wide);
  const std::pair<const char*, std::function<int()>> calls[] = {
      {"at", [&] { return DrawGraphicAt(0, 0, g, 0); }},
      {"at float", [&] { return DrawGraphicAtF(0, 0, g, 0); }},
      {"stretched", [&] { return DrawGraphicStretched(0, 0, 30, 30, g, 0); }},
      {"stretched float", [&] { return DrawGraphicStretchedF(0, 0, 30, 30, g, 0); }},
      {"mirrored", [&] { return DrawGraphicMirrored(0, 0, g, 0); }},
      {"rotated", [&] { return DrawGraphicRotated(20, 20, 1.0, 0.5, g, 0, 0); }},
      {"part", [&] { return DrawGraphicPart(0, 0, 0, 0, 8, 8, g, 0, 0); }},
      {"quad", [&] { return DrawGraphicQuadF(0, 0, 8, 0, 8, 8, 0, 8, g, 0); }},
      {"fill", [&] { return DrawRectangle(0, 0, 30, 30, 0xFFFFFF, 1); }},
      {"outline", [&] { return DrawRectangle(0, 0, 30, 30, 0xFFFFFF, 0); }},
  };
  // Each call returns 0: an empty area is not an error, it just draws nothing.
  for (const auto& [name, draw] : calls) {
    SCOPED_TRACE(name);
    EXPECT_EQ(0, draw());
  }
  EXPECT_TRUE(ScreenIs(ExpectedScreen{}));
}

TEST_F(DrawCallTest, EntryChecksRefuseWithoutDrawing) {
  const int g = MakeGraphic(8, 8);
  ASSERT_GT(g, 0);
  // A handle one past g, which this test never creates, so the lookup has nothing to find.
  const int missing = g + 1;
  const std::pair<const char*, std::function<int(int)>> calls[] = {
      {"at", [](int h) { return DrawGraphicAt(0, 0, h, 0); }},
      {"at float", [](int h) { return DrawGraphicAtF(0, 0, h, 0); }},
      {"stretched", [](int h) { return DrawGraphicStretched(0, 0, 30, 30, h, 0); }},
      {"stretched float", [](int h) { return DrawGraphicStretchedF(0, 0, 30, 30, h, 0); }},
      {"mirrored", [](int h) { return DrawGraphicMirrored(0, 0, h, 0); }},
      {"mirrored float", [](int h) { return DrawGraphicMirroredF(0, 0, h, 0); }},
      {"rotated", [](int h) { return DrawGraphicRotated(20, 20, 1.0, 0.5, h, 0, 0); }},
      {"part", [](int h) { return DrawGraphicPart(0, 0, 0, 0, 8, 8, h, 0, 0); }},
      {"part turned", [](int h) { return DrawGraphicPart(0, 0, 0, 0, 8, 8, h, 0, 1); }},
      {"quad", [](int h) { return DrawGraphicQuadF(0, 0, 8, 0, 8, 8, 0, 8, h, 0); }},
      {"vertices", [](int h) { return DrawUserVertices(nullptr, 0, 4, h, 0); }},
  };
  for (const auto& [name, draw] : calls) {
    SCOPED_TRACE(name);
    EXPECT_EQ(-1, draw(missing));
    EXPECT_EQ(-1, draw(-3));
    // A graphic whose load has not finished.
    HandleRecordHeader& header = LookUpGraphicHandle(g, 0)->Header;
    // Set only for the next call and cleared right after, so the following success check and the
    // next case see a finished graphic.
    header.PendingAsyncLoads = 1;
    EXPECT_EQ(-1, draw(g));
    header.PendingAsyncLoads = 0;
    // Here the vertex call passes a null pointer with a count of 0, which is accepted once the
    // handle checks pass.
    EXPECT_EQ(0, draw(g));
  }

  // Only the integer draw at a position refuses while the engine is down.
  FillScreen();
  EngineStatus.Initialised = 0;
  EXPECT_EQ(-1, DrawGraphicAt(0, 0, g, 0));
  EXPECT_TRUE(ScreenIs(ExpectedScreen{}));
  // The float draw still succeeds with the engine down; the screen is not checked after it.
  EXPECT_EQ(0, DrawGraphicAtF(0, 0, g, 0));
}

TEST_F(DrawCallTest, BlendGraphicMustCoverTheGraphicAndWeighsItsPixels) {
  const int g = MakeGraphic(8, 4);
  // A 4x4 blend graphic cannot cover the 8x4 graphic, which is what the refusals below rely on.
  const int small = MakeGraphic(4, 4, [](int, int) { return 0xFFu; }, 1);
  // Left half weight 0, right half weight 255.
  const int weights = MakeGraphic(8, 4, [](int x, int) { return x < 4 ? 0u : 0xFFu; }, 1);
  ASSERT_GT(g, 0);
  ASSERT_GT(small, 0);
  ASSERT_GT(weights, 0);
  // Gray8 means one byte per pixel, so PaintGraphic stores the weight 0 or 0xFF as a single byte.
  ASSERT_EQ(MEMIMG_COLOR_GRAY8, LookUpGraphicHandle(weights, 0)->SoftImage.Store->ColorType);

  ASSERT_EQ(0, SetBlendGraphicWithBorder(small, 128, 255));  // each byte weighs its own value
  // All three calls refuse because the blend graphic is narrower than the drawn graphic; the
  // screen check confirms none of them drew.
  EXPECT_EQ(-1, DrawGraphicAt(10, 10, g, 0));
  EXPECT_EQ(-1, DrawGraphicRotated(10, 10, 1.0, 0.0, g, 0, 0));
  EXPECT_EQ(-1, DrawGraphicQuadF(0, 0, 8, 0, 8, 4, 0, 4, g, 0));
  EXPECT_TRUE(ScreenIs(ExpectedScreen{}));

  ASSERT_EQ(0, SetBlendGraphicWithBorder(weights, 128, 255));
  ASSERT_EQ(0, DrawGraphicAt(10, 10, g, 0));
  ExpectedScreen want;
  want.Place(10, 10, 8, 4, [](int x, int y) {
    if (x < 4) return kBack;
    // Weight 255 of 256 toward the texel, per channel, floored.
    K_DWORD out = 0;
    for (int shift : {0, 8, 16}) {
      const int s = static_cast<int>(Texel(x, y) >> shift & 0xFF), d = static_cast<int>(kBack >> shift & 0xFF);
      // Worked on texel (4, 0) = 0x550501 over kBack: low 1 + floor(-63 * 255 / 256) gives 1,
      // middle 5, high 32 + floor(53 * 255 / 256) = 84, so 0x540501, with the high channel one
      // short of the texel.
      out |= static_cast<K_DWORD>(d + static_cast<int>(std::floor((s - d) * 255 / 256.0))) << shift;
    }
    return out;
  });
  EXPECT_TRUE(ScreenIs(want));
  // A deleted blend graphic refuses the draw too.
  DeleteGraphic(weights, 0);
  EXPECT_EQ(-1, DrawGraphicAt(10, 10, g, 0));
  // Dropping the blend graphic lifts the coverage rule, and the same draw succeeds again.
  SetBlendGraphic(0, 0, 0);
  EXPECT_EQ(0, DrawGraphicAt(10, 10, g, 0));
}

// The box of the graphic's four corners turned by angle and scaled about (x, y), widened by 5 on every side.
K_RECT RotatedBox(int x, int y, int w, int h, double scale, double angle) {
  const double cx[4] = {-w / 2.0, w / 2.0, w / 2.0, -w / 2.0}, cy[4] = {-h / 2.0, -h / 2.0, h / 2.0, h / 2.0};
  // The sentinels are replaced by the first corner, so the box is always taken from real corners.
  double minX = 1e9, minY = 1e9, maxX = -1e9, maxY = -1e9;
  for (int i = 0; i < 4; ++i) {
    const double px = (std::cos(angle) * cx[i] - std::sin(angle) * cy[i]) * scale + x;
    const double py = (std::sin(angle) * cx[i] + std::cos(angle) * cy[i]) * scale + y;
    minX = std::min(minX, px);
    maxX = std::max(maxX, px);
    minY = std::min(minY, py);
    maxY = std::max(maxY, py);
  }
  // The casts truncate toward zero. At angle 0 and scale 1 a 10x6 graphic at (100, 100) has
  // corners 95..105 by 97..103, giving {90, 92, 110, 108}.
  return K_RECT{static_cast<int>(minX - 5), static_cast<int>(minY - 5), static_cast<int>(maxX + 5),
                static_cast<int>(maxY + 5)};
}

TEST_F(DrawCallTest, AffectedRectangleOfEachCall) {
  const int g = MakeGraphic(10, 6);
  ASSERT_GT(g, 0);
  // With destination copy on, each draw records the rectangle it affects in DrawAffectedRect,
  // which the cases read.
  GraphicsBase.Draw.DestinationCopy = 1;
  ASSERT_EQ(0, SetDrawClipRect(20, 30, 300, 200));
  struct Case {
    const char* name;
    std::function<int()> draw;
    K_RECT want;
  };
  // Rectangles are clamped into {20, 30, 300, 200} side by side: at (295, 10) the raw {295, 10,
  // 305, 16} becomes {295, 30, 300, 30}, top and bottom both pushed to 30. The quad's box comes
  // from truncated corner extremes, 45.2 giving 45 and 95.9 giving 95. The fill keeps right 100
  // below left 250 and only clamps bottom 500 to 200.
  const Case cases[] = {
      {"at", [&] { return DrawGraphicAt(40, 50, g, 0); }, {40, 50, 50, 56}},
      {"at, clamped", [&] { return DrawGraphicAt(295, 10, g, 0); }, {295, 30, 300, 30}},
      {"at float", [&] { return DrawGraphicAtF(40.9f, -3.5f, g, 0); }, {40, 30, 50, 30}},
      {"stretched, put in order", [&] { return DrawGraphicStretched(90, 80, 60, 40, g, 0); }, {60, 40, 90, 80}},
      {"stretched float", [&] { return DrawGraphicStretchedF(60.8f, 40.2f, 90.9f, 80.1f, g, 0); }, {60, 40, 90, 80}},
      {"mirrored", [&] { return DrawGraphicMirrored(100, 100, g, 0); }, {100, 100, 110, 106}},
      // Angle 0, scale 1, even size: the graphic's box widened by 5.
      {"rotated", [&] { return DrawGraphicRotated(100, 100, 1.0, 0.0, g, 0, 0); }, {90, 92, 110, 108}},
      {"rotated, clamped", [&] { return DrawGraphicRotated(22, 31, 1.0, 0.0, g, 0, 0); }, {20, 30, 32, 39}},
      {"rotated and scaled", [&] { return DrawGraphicRotated(100, 100, 1.5, 0.5, g, 0, 0); },
       RotatedBox(100, 100, 10, 6, 1.5, 0.5)},
      // Corners given clockwise from the top-left; a box that leaves the area is clamped into it.
      {"quad", [&] { return DrawGraphicQuadF(50, 60, 80.5f, 55, 90, 95.9f, 45.2f, 90, g, 0); }, {45, 55, 90, 95}},
      {"quad, clamped", [&] { return DrawGraphicQuadF(-50, -60, 400, -60, 400, 300, -50, 300, g, 0); },
       {20, 30, 300, 200}},
      {"fill, not put in order", [&] { return FillRectangle(250, 40, 100, 500, 0x123456); }, {250, 40, 100, 200}},
      {"outline", [&] { return OutlineRectangle(0, 0, 50, 60, 0x123456); }, {20, 30, 50, 60}},
      {"vertices", [&] { return DrawUserVertices(nullptr, 0, 4, -5, 0); }, {20, 30, 300, 200}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A sentinel that no clamped rectangle can equal, so a call that leaves the rectangle alone is
    // noticed.
    DrawAffectedRect = K_RECT{-1, -1, -1, -1};
    EXPECT_EQ(0, c.draw());
    const K_RECT& r = DrawAffectedRect;
    EXPECT_EQ((std::vector<int>{c.want.left, c.want.top, c.want.right, c.want.bottom}),
              (std::vector<int>{r.left, r.top, r.right, r.bottom}));
  }
  // Without destination copy, mask or emulation nothing reads it, and it is left alone.
  GraphicsBase.Draw.DestinationCopy = 0;
  DrawAffectedRect = K_RECT{-1, -1, -1, -1};
  EXPECT_EQ(0, DrawGraphicAt(40, 50, g, 0));
  EXPECT_EQ(-1, DrawAffectedRect.left);
  // Masked drawing reads it as well.
  GraphicsBase.MaskDrawingActive = 1;
  EXPECT_EQ(0, DrawGraphicAt(40, 50, g, 0));
  GraphicsBase.MaskDrawingActive = 0;
  EXPECT_EQ(40, DrawAffectedRect.left);
  EXPECT_EQ(56, DrawAffectedRect.bottom);
}

TEST_F(DrawCallTest, PartDrawsTheSourceRectangleAndPutsTheAreaBack) {
  const int g = MakeGraphic(10, 8);
  ASSERT_GT(g, 0);
  ASSERT_EQ(0, SetDrawClipRect(0, 0, 200, 150));
  // A part draw narrows the area while it draws; this checks that the integer area, its float
  // right and bottom, the software state's area and the empty flag all match the clip rectangle
  // again afterwards.
  auto expectAreaKept = [] {
    const K_RECT& a = GraphicsBase.Draw.DrawArea;
    EXPECT_EQ((std::vector<int>{0, 0, 200, 150}), (std::vector<int>{a.left, a.top, a.right, a.bottom}));
    EXPECT_FLOAT_EQ(150.0f, GraphicsBase.Draw.DrawAreaF[3]);
    EXPECT_FLOAT_EQ(200.0f, GraphicsBase.Draw.DrawAreaF[2]);
    const K_RECT& s = g_MemImgDrawState.DrawArea;
    EXPECT_EQ((std::vector<int>{0, 0, 200, 150}), (std::vector<int>{s.left, s.top, s.right, s.bottom}));
    EXPECT_EQ(0, GraphicsBase.Draw.DrawAreaEmpty);
  };
  struct Case {
    const char* name;
    int x, y, sx, sy, w, h, turned;
    K_RECT area;  // the part's rectangle cut by the area
    std::function<K_DWORD(int, int)> texel;  // of screen pixel (x + i, y + j)
  };
  // The plain case shows source texels starting at (2, 3). The turned case starts from column 2 +
  // 5 - 1 = 6. At (196, 147) the 10x8 part is cut to 4 columns and 3 rows by the 200x150 area.
  const Case cases[] = {
      {"plain", 30, 40, 2, 3, 5, 4, 0, {30, 40, 35, 44}, [](int i, int j) { return Texel(2 + i, 3 + j); }},
      // Turned: the part mirrored in place, its right column first.
      {"turned", 30, 40, 2, 3, 5, 4, 1, {30, 40, 35, 44}, [](int i, int j) { return Texel(6 - i, 3 + j); }},
      {"cut by the area", 196, 147, 0, 0, 10, 8, 0, {196, 147, 200, 150}, Texel},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FillScreen();
    EXPECT_EQ(0, DrawGraphicPart(c.x, c.y, c.sx, c.sy, c.w, c.h, g, 0, c.turned));
    ExpectedScreen want;
    want.area = c.area;
    want.Place(c.x, c.y, c.w, c.h, c.texel);
    EXPECT_TRUE(ScreenIs(want));
    expectAreaKept();
  }

  FillScreen();
  // Zero width, negative height and a missing handle are refused; the area must still come back
  // unchanged.
  EXPECT_EQ(-1, DrawGraphicPart(30, 40, 0, 0, 0, 4, g, 0, 0));
  EXPECT_EQ(-1, DrawGraphicPart(30, 40, 0, 0, 4, -1, g, 0, 0));
  EXPECT_EQ(-1, DrawGraphicPart(30, 40, 0, 0, 4, 4, g + 1, 0, 1));
  expectAreaKept();
  // A part wholly outside the area narrows it to nothing: even a graphic placed back inside it is not drawn.
  GraphicsBase.Draw.DestinationCopy = 1;
  DrawAffectedRect = K_RECT{-1, -1, -1, -1};
  // Destination copy is on, so a real draw would change the rectangle; the second part, at x
  // -20..-15, lies left of the area as well.
  EXPECT_EQ(0, DrawGraphicPart(250, 10, 240, 0, 5, 5, g, 0, 0));
  EXPECT_EQ(0, DrawGraphicPart(-20, 10, -30, 0, 5, 5, g, 0, 1));
  EXPECT_EQ(-1, DrawAffectedRect.left);
  EXPECT_TRUE(ScreenIs(ExpectedScreen{}));
  expectAreaKept();
}

TEST_F(DrawCallTest, FilledAndOutlinedRectangles) {
  struct Case {
    const char* name;
    int x1, y1, x2, y2, fill;
    std::function<bool(int, int)> inside;
  };
  // The second corner is exclusive: the filled box covers x 10..14 and y 20..22, and the outline
  // draws columns 10 and 14 and rows 20 and 23. At (630, 470) only the left and top edges fall on
  // the screen.
  const Case cases[] = {
      {"filled", 10, 20, 15, 23, 1, [](int x, int y) { return x >= 10 && x < 15 && y >= 20 && y < 23; }},
      {"outlined", 10, 20, 15, 24, 0,
       [](int x, int y) {
         const bool box = x >= 10 && x < 15 && y >= 20 && y < 24;
         return box && (x == 10 || x == 14 || y == 20 || y == 23);
       }},
      {"outlined, one column", 10, 20, 11, 24, 0, [](int x, int y) { return x == 10 && y >= 20 && y < 24; }},
      {"outlined, clipped", 630, 470, 650, 490, 0,
       [](int x, int y) { return x >= 630 && y >= 470 && (x == 630 || y == 470); }},
      // An empty box has no edge to draw.
      {"outlined, no width", 10, 20, 10, 30, 0, [](int, int) { return false; }},
      {"outlined, no height", 10, 20, 30, 20, 0, [](int, int) { return false; }},
      {"outlined, reversed", 30, 20, 10, 25, 0, [](int, int) { return false; }},
  };
  // The expected colour 0xC08040 is compared in 24 bits against the packed value.
  const unsigned int colour = PackScreenColor(0xC0, 0x80, 0x40);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FillScreen();
    EXPECT_EQ(0, DrawRectangle(c.x1, c.y1, c.x2, c.y2, colour, c.fill));
    ExpectedScreen want;
    for (int y = 0; y < kH; ++y)
      for (int x = 0; x < kW; ++x)
        if (c.inside(x, y)) want.Put(x, y, 0xC08040);
    EXPECT_TRUE(ScreenIs(want));
  }
}

TEST_F(DrawCallTest, UserVertexCountsThatCannotBeCopiedAreRefused) {
  UserVertex v[3] = {};
  // Brightness other than white makes the call convert the vertices into a work buffer, so the
  // count checks on that copy are reached.
  SetDrawBrightness(128, 128, 128);  // forces the copy
  EXPECT_EQ(-1, DrawUserVertices(v, -1, 4, -5, 0));
  EXPECT_EQ(-1, DrawUserVertices(v, INT_MIN, 4, -5, 0));
  // The smallest count whose product with 28 exceeds INT_MAX; it and INT_MAX are refused, as are
  // the negative counts above.
  EXPECT_EQ(-1, DrawUserVertices(v, INT_MAX / 28 + 1, 4, -5, 0));
  EXPECT_EQ(-1, DrawUserVertices(v, INT_MAX, 4, -5, 0));
  // A positive count with no array is refused too; only the 0-count call below may pass a null
  // pointer.
  EXPECT_EQ(-1, DrawUserVertices(nullptr, 3, 4, -5, 0));
  // The software renderer draws no free vertices.
  EXPECT_EQ(0, DrawUserVertices(v, 3, 4, -5, 0));
  EXPECT_EQ(0, DrawUserVertices(nullptr, 0, 4, -5, 0));
  EXPECT_TRUE(ScreenIs(ExpectedScreen{}));
}

TEST_F(DrawCallTest, UserVertexColoursTakeTheBrightnessAndBlendParameter) {
  UserVertex in[2] = {{1.5f, 2.5f, 0.25f, 1.0f, 0x10, 0x80, 0xFF, 0xC8, 0.5f, 0.75f},
                      {3.0f, 4.0f, 0.5f, 0.5f, 0xFF, 0x00, 0x33, 0xFF, 1.0f, 0.0f}};
  // White and mode 0, or white and parameter 255: the caller's vertices as they are.
  EXPECT_EQ(&in[0], ModulateUserVertices(in, 2));
  SetDrawBlending(1, 255);
  EXPECT_EQ(&in[0], ModulateUserVertices(in, 2));

  struct Case {
    const char* name;
    int red, green, blue, mode, param;
  };
  // Integer division floors each product: in mode 1 with parameter 128, alpha 0xC8 becomes 200 *
  // 128 / 255 = 100. In mode 0 alpha stays as it is whatever the parameter.
  const Case cases[] = {
      {"tint, mode 0 keeps alpha", 0x80, 0x40, 0xFF, 0, 100},
      {"white, mode 1", 0xFF, 0xFF, 0xFF, 1, 128},
      {"tint, mode 2", 0x01, 0xFE, 0x7F, 2, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetDrawBrightness(c.red, c.green, c.blue);
    SetDrawBlending(c.mode, c.param);
    const UserVertex* out = ModulateUserVertices(in, 2);
    ASSERT_NE(nullptr, out);
    ASSERT_NE(&in[0], out);
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(in[i].Blue * c.blue / 255, out[i].Blue);
      EXPECT_EQ(in[i].Green * c.green / 255, out[i].Green);
      EXPECT_EQ(in[i].Red * c.red / 255, out[i].Red);
      EXPECT_EQ(c.mode == 0 ? in[i].Alpha : in[i].Alpha * c.param / 255, out[i].Alpha);
      EXPECT_EQ(0, std::memcmp(&in[i], &out[i], 16));  // position untouched
      EXPECT_EQ(in[i].U, out[i].U);
      EXPECT_EQ(in[i].V, out[i].V);
    }
  }
  // The caller's vertices are never written.
  EXPECT_EQ(0x10, in[0].Blue);
  EXPECT_EQ(0xC8, in[0].Alpha);

  // A larger count grows the work buffer; each vertex is still converted.
  std::vector<UserVertex> many(300, in[1]);
  // The last case's brightness and blending are still set, so the final vertex's blue 0xFF becomes
  // 0xFF * 0x7F / 255 = 0x7F.
  const UserVertex* out = ModulateUserVertices(many.data(), 300);
  ASSERT_NE(nullptr, out);
  EXPECT_EQ(0xFF * 0x7F / 255, out[299].Blue);
}

}  // namespace
