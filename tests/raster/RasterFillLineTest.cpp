// Rectangle fills and lines: areas and clipping, brightness by shift, every blend mode on both depths against the
// flat model, refusals, and the mended faults (alpha and palette targets, empty areas, far points, areas reaching
// outside the image).
#include <gtest/gtest.h>

#include <climits>
#include <random>
#include <set>
#include <utility>
#include <vector>

#include "RasterTestSupport.h"

namespace {

using namespace rastertest;

using Pixels = std::set<std::pair<int, int>>;

// The pixels of an image that differ from `background`.
Pixels Changed(const Image& img, K_DWORD background) {
  // Scans every pixel row by row and returns the coordinates whose value differs from background,
  // so a pixel drawn in exactly the background colour is not reported as changed.
  Pixels out;
  for (int y = 0; y < img.m.Height; ++y)
    for (int x = 0; x < img.m.Width; ++x)
      if (img.Get(x, y) != background) out.insert({x, y});
  return out;
}

// The flat rule of the fill and line table, written out per channel.
K_DWORD FlatModel(bool is32, int mode, int p, K_DWORD c, K_DWORD d) {
  // Mode 1 at full strength is treated as the plain copy of mode 0, and modes 1 to 3 at strength 0
  // leave the destination as it was; the refusal test below expects the drawing calls to behave
  // the same way.
  if (mode == 1 && p == 255) mode = 0;
  if ((mode == 1 || mode == 2 || mode == 3) && p == 0) return d;
  // Channel layout in index order blue, green, red: shifts 0/8/16 and widths 8/8/8 for 32-bit,
  // shifts 0/5/11 and widths 5/6/5 for 16-bit. ch extracts channel i, so for 0xF800 on 16 bits
  // ch(..., 2) is 31 and the other two are 0.
  const int sh[3] = {0, is32 ? 8 : 5, is32 ? 16 : 11};
  const int w[3] = {is32 ? 8 : 5, is32 ? 8 : 6, is32 ? 8 : 5};
  auto ch = [&](K_DWORD v, int i) { return static_cast<int>((v >> sh[i]) & ((1u << w[i]) - 1)); };
  // Mode 0 writes the colour. On 16 bits only the low half-word counts, which is why the high bits
  // of a 16-bit colour make no difference further down.
  if (mode == 0) return is32 ? c : (c & 0xFFFF);
  // Modes 2 and 3 first scale each channel of the colour by p with Prod, then use the packed
  // saturating add or floored subtract, so the model inherits the guard-bit behaviour checked in
  // the packed-ops tests.
  if (mode == 2 || mode == 3) {
    K_DWORD s = 0;
    for (int i = 0; i < 3; ++i) s |= static_cast<K_DWORD>(Prod(p, ch(c, i))) << sh[i];
    if (is32) return mode == 2 ? AddPixelSaturated32(d, s) : SubtractPixelFloored32(d, s);
    return mode == 2 ? AddPixelSaturated16(static_cast<K_WORD>(d), static_cast<K_WORD>(s))
                     : SubtractPixelFloored16(static_cast<K_WORD>(d), static_cast<K_WORD>(s));
  }
  // 32-bit results keep the destination's top byte; 16-bit results start from zero and are filled
  // from the three fields.
  K_DWORD r = is32 ? (d & 0xFF000000u) : 0;
  for (int i = 0; i < 3; ++i) {
    const int cc = ch(c, i), dd = ch(d, i), maxv = (1 << w[i]) - 1;
    long long v;
    // 32-bit channels: mode 1 moves from dd toward cc by p, and mode 4 multiplies and shifts by 8,
    // so 255 x 255 gives 254. Mode 10 moves toward the complement 255 - cc, and the last branch,
    // which mode 11 reaches here, moves toward the product.
    if (is32) {
      if (mode == 1) v = FloorDiv(dd * 256LL + (cc - dd) * p, 8);
      else if (mode == 4) v = (cc * dd) >> 8;
      else if (mode == 10) v = FloorDiv(dd * 256LL + ((255 - cc) - dd) * p, 8);
      else v = FloorDiv(dd * 256LL + (((cc * dd) >> 8) - dd) * p, 8);
    } else {
      // 16-bit fields use Delta for the step instead, and the product and complement follow each
      // field's width: green 63 x 63 >> 6 gives 62, and the complement of a 5-bit red is 31 - cc.
      if (mode == 1) v = dd + Delta(p, cc - dd);
      else if (mode == 4) v = (cc * dd) >> w[i];
      else if (mode == 10) v = dd + Delta(p, (maxv - cc) - dd);
      else v = dd + Delta(p, ((cc * dd) >> w[i]) - dd);
    }
    // v is shifted in without a mask, so the model relies on each branch staying within its
    // channel's range.
    r |= static_cast<K_DWORD>(v) << sh[i];
  }
  return r;
}

class RasterFillTest : public RasterTest {};
class RasterLineTest : public RasterTest {};

// The case table covers plain, reversed, empty and out-of-area rectangles, a null rectangle, and
// an area that reaches past the image.
TEST_F(RasterFillTest, AreasAreNormalisedAndClipped) {
  struct Case {
    const char* name;
    bool nullRect;
    K_RECT rect;
    K_RECT area;
    K_RECT expected;  // filled pixels; empty when nothing changes
  };
  // Rectangles are half-open, with right and bottom excluded. A null rectangle means the whole
  // area, the reversed one is put back in order, and zero width or height draws nothing. An area
  // bigger than the image is cut to its 12 x 10 pixels.
  const Case cases[] = {
      {"null rectangle fills the image", true, {}, {0, 0, 100, 100}, {0, 0, 12, 10}},
      {"null rectangle clipped to the area", true, {}, {3, 2, 7, 5}, {3, 2, 7, 5}},
      {"normal rectangle", false, {2, 4, 10, 10}, {0, 0, 12, 10}, {2, 4, 10, 10}},
      {"given reversed", false, {10, 10, 2, 4}, {0, 0, 12, 10}, {2, 4, 10, 10}},
      {"zero width", false, {5, 1, 5, 8}, {0, 0, 12, 10}, {0, 0, 0, 0}},
      {"zero height", false, {1, 6, 9, 6}, {0, 0, 12, 10}, {0, 0, 0, 0}},
      {"outside the area", false, {0, 0, 3, 3}, {5, 5, 10, 10}, {0, 0, 0, 0}},
      {"area reaching outside the image", false, {-50, -50, 50, 50}, {-10, -10, 100, 100}, {0, 0, 12, 10}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Changed is read against 0, so the freshly made image is taken to start all zero.
    Image img(MEMIMG_COLOR_X8R8G8B8, 12, 10);
    SetArea(c.area.left, c.area.top, c.area.right, c.area.bottom);
    DrawMemImgFilledRect(&img.m, c.nullRect ? nullptr : &c.rect, 0x11223344);
    Pixels expected;
    // Builds the expected set from the half-open rectangle: {2, 4, 10, 10} gives columns 2-9 and
    // rows 4-9, 48 pixels, and an all-zero rectangle gives none.
    for (int y = c.expected.top; y < c.expected.bottom; ++y)
      for (int x = c.expected.left; x < c.expected.right; ++x) expected.insert({x, y});
    EXPECT_EQ(expected, Changed(img, 0));
    // With the default mode every changed pixel must hold the colour exactly, not a blend of it.
    for (const auto& [x, y] : Changed(img, 0)) EXPECT_EQ(0x11223344u, img.Get(x, y));
  }
}

TEST_F(RasterFillTest, AViewIsFilledWithoutTouchingItsStoreAround) {
  Image whole(MEMIMG_COLOR_R5G6B5, 9, 8);
  MEMIMG view{};
  // The view starts at column 2, row 3 of the larger image and is 5 wide and 3 high, matching the
  // expected block below; a return of 0 means the view was made.
  ASSERT_EQ(0, DeriveMemImg(&view, &whole.m, 2, 3, 5, 3));
  SetArea(-4, -4, 40, 40);  // careless area, wider than the view
  DrawMemImgFilledRect(&view, nullptr, 0xFFFF);
  Pixels expected;
  for (int y = 3; y < 6; ++y)
    for (int x = 2; x < 7; ++x) expected.insert({x, y});
  // Only the 15 pixels under the view change, although the area reaches past the whole image on
  // every side.
  EXPECT_EQ(expected, Changed(whole, 0));
  ReleaseMemImg(&view);
}

// A five-pixel run starting at column 1 on 16 bits. Columns 1-5 take the colour and columns 0, 6
// and 7 must keep 0x1234. This holds for mode 0 and for mode 1 at 255, which acts as a copy.
TEST_F(RasterFillTest, OddSixteenBitRowStopsAtItsLastPixel) {
  for (int mode : {0, 1}) {
    SCOPED_TRACE(mode);
    Image img(MEMIMG_COLOR_R5G6B5, 8, 2);
    img.Fill(0x1234);
    SetMemImgDrawBlendMode(mode, 255);
    const K_RECT r = {1, 0, 6, 2};
    DrawMemImgFilledRect(&img.m, &r, 0xF00F);
    for (int y = 0; y < 2; ++y)
      for (int x = 0; x < 8; ++x) EXPECT_EQ(x >= 1 && x <= 5 ? 0xF00Fu : 0x1234u, img.Get(x, y)) << x << "," << y;
  }
}

// Each colour channel is multiplied by the matching byte of the brightness and shifted right by 8.
// With 0x80 everywhere, 0xFF becomes 0x7F, 0x80 becomes 0x40 and 0x40 becomes 0x20, and the top
// byte 0xAA is kept. Only 0xFFFFFF in the low three bytes leaves the colour as given.
TEST_F(RasterFillTest, BrightnessShiftsByEight) {
  struct Case {
    K_DWORD bright;
    K_DWORD color;
    K_DWORD expected;
  };
  const Case cases[] = {
      {0x808080, 0xAAFF8040, 0xAA7F4020},
      {0xFFFFFF, 0xAAFF8040, 0xAAFF8040},
      {0xFFFFFFFF, 0xAAFF8040, 0xAAFF8040},  // bits 24-31 play no part
      {0xFFFFFE, 0x00FF8040, 0x00FE7F3F},    // not white: even the 255 channels drop by one
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bright);
    Image img(MEMIMG_COLOR_X8R8G8B8, 2, 1);
    SetMemImgDrawBright(c.bright);
    DrawMemImgFilledRect(&img.m, nullptr, c.color);
    EXPECT_EQ(c.expected, img.Get(0, 0));
  }
  // 16-bit: each field x its channel's byte >> 8.
  Image img(MEMIMG_COLOR_R5G6B5, 1, 1);
  // Red byte 0x80, green 0xFF, blue 0x40: red 31 x 128 >> 8 = 15, green 63 x 255 >> 8 = 62, blue
  // 31 x 64 >> 8 = 7.
  SetMemImgDrawBright(0x80FF40);
  DrawMemImgFilledRect(&img.m, nullptr, (31 << 11) | (63 << 5) | 31);
  EXPECT_EQ(static_cast<K_DWORD>((15 << 11) | (62 << 5) | 7), img.Get(0, 0));
}

// Rows wider than a chunk of the several-pixels loops, with an odd end.
TEST_F(RasterFillTest, EveryModeOnBothDepthsMatchesTheModel) {
  constexpr int w = 83, h = 3;
  std::mt19937 rng(3);
  // Two depths, seven modes, eight strengths and two brightnesses make 224 runs. Strengths 300 and
  // -5 lie outside 0-255 and are clamped before the model is asked.
  for (bool is32 : {true, false})
    for (int mode : {0, 1, 2, 3, 4, 10, 11})
      for (int p : {0, 1, 100, 128, 254, 255, 300, -5})
        for (K_DWORD bright : {0xFFFFFFu, 0x40A0F0u}) {
          SCOPED_TRACE(::testing::Message() << is32 << " mode " << mode << " p " << p << " bright " << bright);
          Image img(is32 ? MEMIMG_COLOR_X8R8G8B8 : MEMIMG_COLOR_R5G6B5, w, h);
          img.Randomize(rng);
          // A pixel-by-pixel copy of the random start, kept because the fill overwrites img.
          Image before(is32 ? MEMIMG_COLOR_X8R8G8B8 : MEMIMG_COLOR_R5G6B5, w, h);
          for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) before.Set(x, y, img.Get(x, y));
          const K_DWORD color = is32 ? rng() : (rng() & 0xFFFF);
          SetMemImgDrawBlendMode(mode, p);
          SetMemImgDrawBright(bright);
          DrawMemImgFilledRect(&img.m, nullptr, color);
          K_DWORD c = color;
          // With brightness on, the model is given the already dimmed colour. Byte i of the
          // brightness scales channel i, so with 0x40A0F0 a 16-bit green of 63 becomes 63 x 160 >>
          // 8 = 39. A 32-bit colour keeps its top byte.
          if (bright != 0xFFFFFF) {
            const int sh[3] = {0, is32 ? 8 : 5, is32 ? 16 : 11};
            const K_DWORD m[3] = {is32 ? 255u : 31u, is32 ? 255u : 63u, is32 ? 255u : 31u};
            c = is32 ? (color & 0xFF000000u) : 0;
            for (int i = 0; i < 3; ++i)
              c |= ((((color >> sh[i]) & m[i]) * ((bright >> (8 * i)) & 0xFF)) >> 8) << sh[i];
          }
          // 300 becomes 255 and -5 becomes 0, the values the drawing is expected to use.
          const int pc = p < 0 ? 0 : (p > 255 ? 255 : p);
          for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
              ASSERT_EQ(FlatModel(is32, mode, pc, c, before.Get(x, y)), img.Get(x, y)) << x << "," << y;
        }
}

// Each case is a target kind or depth, a mode number outside the tested set, or a blending mode at
// strength 0. For every case, fills and lines must leave the image exactly as it went in.
TEST_F(RasterFillTest, RefusalsLeaveTheImageAsItWas) {
  struct Case {
    const char* name;
    int colorType;
    SourceKind kind;
    int mode;
    int param;
  };
  const Case cases[] = {
      {"palette target", MEMIMG_COLOR_X8R8G8B8, kPalette, 0, 255},
      {"alpha target", MEMIMG_COLOR_X8R8G8B8, kAlpha, 0, 255},
      {"16-bit alpha target", MEMIMG_COLOR_R5G6B5, kAlpha, 0, 255},
      {"single-channel target", MEMIMG_COLOR_GRAY8, kDirect, 0, 255},
      {"mode 5", MEMIMG_COLOR_X8R8G8B8, kDirect, 5, 255},
      {"mode 9", MEMIMG_COLOR_X8R8G8B8, kDirect, 9, 255},
      {"mode 12", MEMIMG_COLOR_R5G6B5, kDirect, 12, 255},
      {"mode -1", MEMIMG_COLOR_R5G6B5, kDirect, -1, 255},
      {"mode 1 at 0", MEMIMG_COLOR_X8R8G8B8, kDirect, 1, 0},
      {"mode 2 at 0", MEMIMG_COLOR_R5G6B5, kDirect, 2, 0},
      {"mode 3 at 0", MEMIMG_COLOR_X8R8G8B8, kDirect, 3, 0},
      {"mode 10 at 0", MEMIMG_COLOR_X8R8G8B8, kDirect, 10, 0},
      {"mode 11 at 0", MEMIMG_COLOR_R5G6B5, kDirect, 11, 0},
  };
  std::mt19937 rng(5);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Image img(c.colorType, 6, 4, c.kind);
    img.Randomize(rng);
    // The snapshot from Plane() is compared after four draws: a null and a given rectangle, then a
    // diagonal and a horizontal line.
    const auto before = img.Plane();
    SetMemImgDrawBlendMode(c.mode, c.param);
    DrawMemImgFilledRect(&img.m, nullptr, 0x00FFFFFF);
    const K_RECT r = {1, 1, 5, 3};
    DrawMemImgFilledRect(&img.m, &r, 0x00123456);
    DrawMemImgLine(&img.m, 0, 0, 6, 4, 0xFFFFFFFF);
    DrawMemImgLine(&img.m, 0, 3, 6, 3, 0xFFFFFFFF);
    EXPECT_EQ(before, img.Plane());
  }
}

TEST_F(RasterFillTest, ModeFourIgnoresTheParameterAndHighSixteenBitColourBitsAreIgnored) {
  // Mode 4 runs at strengths 0 and 200 on identical images, and equal results show the strength
  // plays no part. Red 0xC0 x 0x80 >> 8 = 0x60, green 0xFF gives 0x7F and blue 0x40 gives 0x20,
  // while the top byte 0x80 survives.
  Image a(MEMIMG_COLOR_X8R8G8B8, 3, 3), b(MEMIMG_COLOR_X8R8G8B8, 3, 3);
  a.Fill(0x80C0FF40);
  b.Fill(0x80C0FF40);
  SetMemImgDrawBlendMode(4, 0);
  DrawMemImgFilledRect(&a.m, nullptr, 0x00808080);
  SetMemImgDrawBlendMode(4, 200);
  DrawMemImgFilledRect(&b.m, nullptr, 0x00808080);
  EXPECT_TRUE(SamePixels(a, b));
  EXPECT_EQ(0x80607F20u, a.Get(1, 1));

  Image c(MEMIMG_COLOR_R5G6B5, 3, 1), d(MEMIMG_COLOR_R5G6B5, 3, 1);
  // Mode 0 with brightness 0x80 on 16 bits: 0xABCDF81F and 0xF81F give the same pixels, with red
  // and blue 31 each becoming 31 x 128 >> 8 = 15.
  SetMemImgDrawBlendMode(0, 255);
  SetMemImgDrawBright(0x808080);
  DrawMemImgFilledRect(&c.m, nullptr, 0xABCDF81F);
  DrawMemImgFilledRect(&d.m, nullptr, 0xF81F);
  EXPECT_TRUE(SamePixels(c, d));
  EXPECT_EQ(static_cast<K_DWORD>((15 << 11) | 15), c.Get(0, 0));
}

TEST_F(RasterFillTest, DrawingMakesTheDerivedPlanesStale) {
  Image img(MEMIMG_COLOR_X8R8G8B8, 4, 4);
  // Both valid flags are set before each draw, and the fill, the line and a flat triangle must
  // each clear both.
  for (int kernel = 0; kernel < 3; ++kernel) {
    SCOPED_TRACE(kernel);
    img.m.Store->RunTableValid = 1;
    img.m.Store->PremulValid = 1;
    // Three vertices of four ints each, position first, forming a triangle with legs of 4 pixels;
    // with a null source it is drawn in the plain colour 1.
    const int v[12] = {0, 0, 0, 0, 4, 0, 0, 0, 0, 4, 0, 0};
    if (kernel == 0) DrawMemImgFilledRect(&img.m, nullptr, 1);
    if (kernel == 1) DrawMemImgLine(&img.m, 0, 0, 3, 0, 1);
    if (kernel == 2) DrawMemImgTriangle(&img.m, nullptr, v, 0, nullptr, 1);
    EXPECT_EQ(0, img.m.Store->RunTableValid);
    EXPECT_EQ(0, img.m.Store->PremulValid);
  }
}

// ---------------------------------------------------------------------------------------------------------------
// Lines

struct LineCase {
  const char* name;
  int x1, y1, x2, y2;
  // The pixels the line should draw, each once, in any order.
  std::vector<std::pair<int, int>> expected;
};

// Inclusive at both ends: RowRun(0, 3, 0) gives four pixels, x 0 to 3 on row 0, and Column does
// the same down a column.
std::vector<std::pair<int, int>> RowRun(int x0, int x1, int y) {
  std::vector<std::pair<int, int>> out;
  for (int x = x0; x <= x1; ++x) out.push_back({x, y});
  return out;
}
std::vector<std::pair<int, int>> Column(int x, int y0, int y1) {
  std::vector<std::pair<int, int>> out;
  for (int y = y0; y <= y1; ++y) out.push_back({x, y});
  return out;
}

TEST_F(RasterLineTest, PixelsAndClippingInTheArea) {
  std::vector<std::pair<int, int>> diagonal;
  for (int i = 0; i < 10; ++i) diagonal.push_back({i, i});
  // The end point is never drawn and the area is half-open. So a line starting at x = 10 on the
  // right edge, or running from x = -1 to end at x = 0, draws nothing. Lines through or far
  // outside the area, even at INT_MIN and INT_MAX, are clipped to columns or rows 0-9. In the
  // steep case x steps at row 3, and in the shallow one y steps at column 2.
  const LineCase cases[] = {
      {"horizontal, end not drawn", 0, 0, 4, 0, RowRun(0, 3, 0)},
      {"vertical, end not drawn", 3, 0, 3, 4, Column(3, 0, 3)},
      {"steep", 0, 0, 2, 5, {{0, 0}, {0, 1}, {0, 2}, {1, 3}, {1, 4}}},
      {"minor steps late", 0, 0, 4, 2, {{0, 0}, {1, 0}, {2, 1}, {3, 1}}},
      {"one point", 5, 5, 5, 5, {}},
      {"through left and right", -5, 5, 15, 5, RowRun(0, 9, 5)},
      {"through right and left", 15, 5, -5, 5, RowRun(0, 9, 5)},
      {"through top and bottom", 5, -5, 5, 15, Column(5, 0, 9)},
      {"through bottom and top", 5, 15, 5, -5, Column(5, 0, 9)},
      {"diagonal through both corners", -2, -2, 12, 12, diagonal},
      {"reversed diagonal", 12, 12, -2, -2, diagonal},
      {"clipped at the left onto row 4", -3, 0, 3, 9, {{0, 4}, {0, 5}, {1, 6}, {1, 7}, {2, 8}}},
      {"leaves at the right after one pixel", 9, 9, 20, 9, {{9, 9}}},
      {"starts on the right edge", 10, 5, 20, 5, {}},
      {"ends on the left edge", -1, 5, 0, 5, {}},
      {"far points", INT_MIN, 2, INT_MAX, 2, RowRun(0, 9, 2)},
      {"far points reversed", INT_MAX, 3, INT_MIN, 3, RowRun(0, 9, 3)},
      {"far vertical", 4, INT_MIN, 4, INT_MAX, Column(4, 0, 9)},
      {"clear above", 0, -9, 9, -1, {}},
      {"clear below", 0, 10, 9, 19, {}},
  };
  for (bool is32 : {true, false})
    for (const auto& c : cases) {
      SCOPED_TRACE(::testing::Message() << c.name << (is32 ? " 32" : " 16"));
      Image img(is32 ? MEMIMG_COLOR_X8R8G8B8 : MEMIMG_COLOR_R5G6B5, 12, 12);
      // The 12 x 12 image is larger than the 10 x 10 area, so a pixel drawn in columns or rows 10
      // and 11 would show as a change.
      SetArea(0, 0, 10, 10);
      // Mode 2 with a blue step of 1 counts how often each pixel is drawn.
      SetMemImgDrawBlendMode(2, 255);
      DrawMemImgLine(&img.m, c.x1, c.y1, c.x2, c.y2, 1);
      Pixels expected(c.expected.begin(), c.expected.end());
      EXPECT_EQ(expected, Changed(img, 0));
      // Mode 2 with colour 1 adds one per draw, so each changed pixel must read exactly 1, meaning
      // no pixel was drawn twice.
      for (const auto& [x, y] : Changed(img, 0)) EXPECT_EQ(1u, img.Get(x, y)) << x << "," << y;
    }
}

TEST_F(RasterLineTest, ClippingToAnAreaAwayFromTheOrigin) {
  const LineCase cases[] = {
      {"left to right", 0, 5, 10, 5, RowRun(2, 7, 5)},
      {"right to left", 10, 4, 0, 4, RowRun(2, 7, 4)},
      {"top to bottom", 3, 0, 3, 10, Column(3, 3, 6)},
      {"bottom to top", 6, 10, 6, 0, Column(6, 3, 6)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Image img(MEMIMG_COLOR_X8R8G8B8, 10, 10);
    // The area spans columns 2-7 and rows 3-6. The line from x 0 to 10 keeps x 2 to 7, and the
    // vertical lines keep rows 3 to 6.
    SetArea(2, 3, 8, 7);
    DrawMemImgLine(&img.m, c.x1, c.y1, c.x2, c.y2, 0xFFFFFFFF);
    EXPECT_EQ(Pixels(c.expected.begin(), c.expected.end()), Changed(img, 0));
  }
}

TEST_F(RasterLineTest, EveryClippedLineStaysInTheArea) {
  std::mt19937 rng(9);
  std::uniform_int_distribution<int> coord(-30, 40);
  Image img(MEMIMG_COLOR_X8R8G8B8, 16, 16);
  SetArea(3, 2, 13, 11);
  // The image is never cleared, so each check covers every line drawn so far. A stray pixel fails
  // on the line that made it, since all earlier lines already passed.
  for (int i = 0; i < 3000; ++i) {
    const int x1 = coord(rng), y1 = coord(rng), x2 = coord(rng), y2 = coord(rng);
    DrawMemImgLine(&img.m, x1, y1, x2, y2, 0xFFFFFFFF);
    for (const auto& [x, y] : Changed(img, 0))
      ASSERT_TRUE(x >= 3 && x < 13 && y >= 2 && y < 11) << x1 << "," << y1 << " - " << x2 << "," << y2;
  }
}

TEST_F(RasterLineTest, BoxOutlineDrawsEachBorderPixelOnce) {
  const int x1 = 2, y1 = 3, x2 = 9, y2 = 8;
  // Each side ends where the next one starts, and the end point is not drawn, so every corner is
  // drawn once, by the side starting at it. With mode 2 and colour 1, the border reads 1 and
  // everything else 0.
  const MemImgLineRecord box[4] = {{x1, y1, x2 - 1, y1, 1, 0},
                                   {x2 - 1, y1, x2 - 1, y2 - 1, 1, 0},
                                   {x2 - 1, y2 - 1, x1, y2 - 1, 1, 0},
                                   {x1, y2 - 1, x1, y1, 1, 0}};
  for (bool is32 : {true, false}) {
    SCOPED_TRACE(is32);
    Image img(is32 ? MEMIMG_COLOR_X8R8G8B8 : MEMIMG_COLOR_R5G6B5, 12, 12);
    SetMemImgDrawBlendMode(2, 255);
    DrawMemImgLines(&img.m, box, 4);
    for (int y = 0; y < 12; ++y)
      for (int x = 0; x < 12; ++x) {
        const bool inside = x >= x1 && x < x2 && y >= y1 && y < y2;
        const bool border = inside && (x == x1 || x == x2 - 1 || y == y1 || y == y2 - 1);
        EXPECT_EQ(border ? 1u : 0u, img.Get(x, y)) << x << "," << y;
      }
  }
}

TEST_F(RasterLineTest, NothingForEmptyCountsAreasAndPaletteTargets) {
  const MemImgLineRecord one[1] = {{0, 0, 5, 5, 0xFFFFFFFF, 0}};
  Image img(MEMIMG_COLOR_X8R8G8B8, 8, 8);
  // Counts of 0 and -3 must draw nothing.
  DrawMemImgLines(&img.m, one, 0);
  DrawMemImgLines(&img.m, one, -3);
  EXPECT_TRUE(Changed(img, 0).empty());

  // An empty area has no pixel to pull the points onto.
  for (K_RECT area : {K_RECT{5, 0, 5, 8}, K_RECT{0, 4, 8, 4}, K_RECT{6, 6, 2, 2}}) {
    // A zero-width, a zero-height and a reversed area must each leave the image untouched for
    // diagonals in both directions and for lines across and down.
    SetArea(area.left, area.top, area.right, area.bottom);
    DrawMemImgLine(&img.m, 0, 0, 8, 8, 0xFFFFFFFF);
    DrawMemImgLine(&img.m, 8, 8, 0, 0, 0xFFFFFFFF);
    DrawMemImgLine(&img.m, 0, 4, 8, 4, 0xFFFFFFFF);
    DrawMemImgLine(&img.m, 5, 0, 5, 8, 0xFFFFFFFF);
    EXPECT_TRUE(Changed(img, 0).empty()) << area.left << "," << area.top << "," << area.right << "," << area.bottom;
  }

  // A palette image has one byte per pixel: a line stepping two or four bytes would leave it.
  SetArea(0, 0, 100, 100);
  // Both colour types with a palette store must leave the bytes as they were.
  for (int colorType : {MEMIMG_COLOR_X8R8G8B8, MEMIMG_COLOR_R5G6B5}) {
    Image pal(colorType, 4, 4, kPalette);
    const auto before = pal.Plane();
    DrawMemImgLine(&pal.m, 0, 3, 4, 3, 0xFFFFFFFF);
    DrawMemImgLine(&pal.m, 3, 0, 3, 4, 0xFFFFFFFF);
    EXPECT_EQ(before, pal.Plane());
  }
}

// The line from (1, 1) to (8, 8) draws (1, 1) to (7, 7), its end excluded. Seven one-pixel fills
// at those points, with the same mode, strength, brightness and colour, must give an identical
// image.
TEST_F(RasterLineTest, ModesAndBrightnessFollowTheFillRules) {
  std::mt19937 rng(21);
  for (bool is32 : {true, false})
    for (int mode : {0, 1, 2, 3, 4, 10, 11})
      for (int p : {1, 128, 255}) {
        SCOPED_TRACE(::testing::Message() << is32 << " mode " << mode << " p " << p);
        Image line(is32 ? MEMIMG_COLOR_X8R8G8B8 : MEMIMG_COLOR_R5G6B5, 9, 9);
        line.Randomize(rng);
        Image fill(is32 ? MEMIMG_COLOR_X8R8G8B8 : MEMIMG_COLOR_R5G6B5, 9, 9);
        for (int y = 0; y < 9; ++y)
          for (int x = 0; x < 9; ++x) fill.Set(x, y, line.Get(x, y));
        SetMemImgDrawBlendMode(mode, p);
        SetMemImgDrawBright(0xC0FF20);
        const K_DWORD color = is32 ? rng() : (rng() & 0xFFFF);
        // A diagonal line and the one-pixel fills of its pixels give the same image.
        DrawMemImgLine(&line.m, 1, 1, 8, 8, color);
        for (int i = 1; i < 8; ++i) {
          const K_RECT r = {i, i, i + 1, i + 1};
          DrawMemImgFilledRect(&fill.m, &r, color);
        }
        EXPECT_TRUE(SamePixels(line, fill));
      }
}

}  // namespace
