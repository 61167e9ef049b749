// Triangle coverage and span clipping, texel bounds, four-corner drawing and the triangle's refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <utility>
#include <vector>

#include "RasterTestSupport.h"

namespace {

using namespace rastertest;

class RasterTriangleTest : public RasterTest {};

struct CoverageCase {
  const char* name;
  int v[6];                // x, y of three vertices
  K_RECT area;
  // Expected per row: first column, last column and count of each drawn pixel (1 or 2).
  std::vector<std::vector<int>> rows;  // {row, first, last, count}
};

// Flat triangles in mode 2 with a blue step of 1: each pixel's value counts how often it was drawn.
TEST_F(RasterTriangleTest, Coverage) {
  const CoverageCase cases[] = {
      {"flat top", {0, 0, 4, 0, 0, 4}, {0, 0, 20, 20}, {{0, 0, 4, 1}, {1, 0, 3, 1}, {2, 0, 2, 1}, {3, 0, 1, 1}}},
      {"flat top, vertices in another order", {4, 0, 0, 4, 0, 0}, {0, 0, 20, 20},
       {{0, 0, 4, 1}, {1, 0, 3, 1}, {2, 0, 2, 1}, {3, 0, 1, 1}}},
      {"flat bottom", {2, 0, 0, 4, 4, 4}, {0, 0, 20, 20}, {{0, 2, 2, 1}, {1, 2, 3, 1}, {2, 1, 3, 1}, {3, 1, 4, 1}}},
      {"negative start row truncated toward zero", {0, -2, 4, -2, 0, 2}, {0, 0, 20, 20},
       {{0, 0, 3, 1}, {1, 0, 2, 1}, {2, 0, 1, 1}}},
      {"middle vertex on the right", {0, 0, 6, 3, 0, 6}, {0, 0, 20, 20},
       {{0, 0, 0, 1}, {1, 0, 2, 1}, {2, 0, 4, 1}, {3, 0, 6, 1}, {4, 0, 4, 1}, {5, 0, 2, 1}}},
      {"middle vertex on the left", {6, 0, 0, 3, 6, 6}, {0, 0, 20, 20},
       {{0, 6, 6, 1}, {1, 4, 6, 1}, {2, 2, 6, 1}, {3, 0, 6, 1}, {4, 2, 6, 1}, {5, 4, 6, 1}}},
      // The upper part covers rows -2 to 3 and the lower part restarts at row 3: columns 1-6 of row 3 twice.
      {"middle vertex on the left, top above row 0", {6, -3, 0, 3, 6, 8}, {0, 0, 20, 20},
       {{0, 4, 6, 1}, {1, 3, 6, 1}, {2, 2, 6, 1}, {3, 0, 0, 1}, {3, 1, 6, 2}, {4, 1, 6, 1}, {5, 2, 6, 1},
        {6, 4, 6, 1}, {7, 5, 6, 1}}},
      {"rows above the area", {0, 0, 4, 0, 0, 4}, {0, 2, 20, 20}, {{2, 0, 2, 1}, {3, 0, 1, 1}}},
      {"rows below the area", {0, 0, 4, 0, 0, 4}, {0, 0, 20, 2}, {{0, 0, 4, 1}, {1, 0, 3, 1}}},
      {"columns left of the area", {0, 0, 4, 0, 0, 4}, {2, 0, 20, 20}, {{0, 2, 4, 1}, {1, 2, 3, 1}, {2, 2, 2, 1}}},
      {"columns right of the area", {0, 0, 4, 0, 0, 4}, {0, 0, 2, 20},
       {{0, 0, 1, 1}, {1, 0, 1, 1}, {2, 0, 1, 1}, {3, 0, 1, 1}}},
      {"wholly above", {0, -9, 4, -9, 0, -5}, {0, 0, 20, 20}, {}},
      {"wholly below", {0, 30, 4, 30, 0, 34}, {0, 0, 20, 20}, {}},
      {"wholly left", {-9, 0, -5, 0, -9, 4}, {0, 0, 20, 20}, {}},
      {"wholly right", {25, 0, 29, 0, 25, 4}, {0, 0, 20, 20}, {}},
      {"collinear", {0, 0, 2, 2, 5, 5}, {0, 0, 20, 20}, {}},
      {"two coincident", {1, 1, 1, 1, 7, 3}, {0, 0, 20, 20}, {}},
      {"all coincident", {3, 3, 3, 3, 3, 3}, {0, 0, 20, 20}, {}},
  };
  for (bool is32 : {true, false})
    for (const auto& c : cases) {
      SCOPED_TRACE(::testing::Message() << c.name << (is32 ? " 32" : " 16"));
      Image img(is32 ? MEMIMG_COLOR_X8R8G8B8 : MEMIMG_COLOR_R5G6B5, 20, 20);
      SetArea(c.area.left, c.area.top, c.area.right, c.area.bottom);
      SetMemImgDrawBlendMode(2, 255);
      const int v[12] = {c.v[0], c.v[1], 0, 0, c.v[2], c.v[3], 0, 0, c.v[4], c.v[5], 0, 0};
      DrawMemImgTriangle(&img.m, nullptr, v, 0, nullptr, 1);
      // Build the expected image and compare pixel by pixel.
      Image want(is32 ? MEMIMG_COLOR_X8R8G8B8 : MEMIMG_COLOR_R5G6B5, 20, 20);
      for (const auto& r : c.rows)
        for (int x = r[1]; x <= r[2]; ++x) want.Set(x, r[0], static_cast<K_DWORD>(r[3]));
      EXPECT_TRUE(SamePixels(want, img));
    }
}

// Shared edges are drawn by both triangles: no top-left rule.
TEST_F(RasterTriangleTest, SharedEdgeIsDrawnByBoth) {
  Image img(MEMIMG_COLOR_X8R8G8B8, 8, 8);
  SetMemImgDrawBlendMode(2, 255);
  const int a[12] = {0, 0, 0, 0, 4, 0, 0, 0, 0, 4, 0, 0};
  const int b[12] = {4, 0, 0, 0, 0, 4, 0, 0, 4, 4, 0, 0};
  DrawMemImgTriangle(&img.m, nullptr, a, 0, nullptr, 1);
  DrawMemImgTriangle(&img.m, nullptr, b, 0, nullptr, 1);
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) {
      K_DWORD want = 0;
      if (y < 4 && x + y <= 4) ++want;        // the first triangle's rows
      if (y < 4 && x + y >= 4 && x <= 4) ++want;  // the second's
      EXPECT_EQ(want, img.Get(x, y)) << x << "," << y;
    }
}

// A picture drawn as texels: pixel (x, y) holds texel (x, y) as its value.
void NumberTexels(Image& src) {
  for (int y = 0; y < src.m.Height; ++y)
    for (int x = 0; x < src.m.Width; ++x) src.Set(x, y, 0x00010000u * static_cast<K_DWORD>(y + 1) + x + 1);
}

TEST_F(RasterTriangleTest, TexelBounds) {
  Image src(MEMIMG_COLOR_X8R8G8B8, 4, 4);
  NumberTexels(src);
  struct Case {
    const char* name;
    int v[12];
    std::vector<std::vector<int>> drawn;  // {x, y, tx, ty}
  };
  std::vector<std::vector<int>> square;
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x <= std::min(3, 4 - y); ++x) square.push_back({x, y, x, y});
  std::vector<std::vector<int>> doubled;
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x <= std::min(7, 8 - y); ++x) doubled.push_back({x, y, x / 2, y / 2});
  std::vector<std::vector<int>> shifted;  // u = x - 1, v = y: column 0 shows nothing
  for (int y = 0; y < 4; ++y)
    for (int x = 1; x <= 4 - y; ++x) shifted.push_back({x, y, x - 1, y});
  const Case cases[] = {
      // Column 4 of row 0 maps to u = 4, one past the right edge, and is skipped.
      {"one texel per pixel", {0, 0, 0, 0, 4, 0, 4, 0, 0, 4, 0, 4}, square},
      // Row 0 draws columns 0-7; column 8 maps to u = 4 and is skipped.
      {"doubled", {0, 0, 0, 0, 8, 0, 4, 0, 0, 8, 0, 4}, doubled},
      {"negative texel column", {0, 0, -1, 0, 4, 0, 3, 0, 0, 4, -1, 4}, shifted},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Image img(MEMIMG_COLOR_X8R8G8B8, 12, 12);
    DrawMemImgTriangle(&img.m, &src.m, c.v, 0, nullptr, 0);
    Image want(MEMIMG_COLOR_X8R8G8B8, 12, 12);
    for (const auto& d : c.drawn) want.Set(d[0], d[1], src.Get(d[2], d[3]));
    EXPECT_TRUE(SamePixels(want, img));
  }
}

TEST_F(RasterTriangleTest, StretchedTexelsStopAtTheRightEdge) {
  // Half a texel per pixel: pixel 3 lands at u = 1.5, pixel 4 exactly on the right edge.
  Image src(MEMIMG_COLOR_X8R8G8B8, 2, 1);
  src.Set(0, 0, 0x10);
  src.Set(1, 0, 0x20);
  Image img(MEMIMG_COLOR_X8R8G8B8, 8, 4);
  const int v[12] = {0, 0, 0, 0, 4, 0, 2, 0, 0, 4, 0, 1};
  DrawMemImgTriangle(&img.m, &src.m, v, 0, nullptr, 0);
  EXPECT_EQ(0x10u, img.Get(0, 0));
  EXPECT_EQ(0x10u, img.Get(1, 0));
  EXPECT_EQ(0x20u, img.Get(2, 0));
  EXPECT_EQ(0x20u, img.Get(3, 0));
  EXPECT_EQ(0u, img.Get(4, 0));  // u = 2.0: outside
}

TEST_F(RasterTriangleTest, QuadDrawsTheSquareAndItsDiagonalTwice) {
  Image src(MEMIMG_COLOR_X8R8G8B8, 4, 4);
  NumberTexels(src);
  Image img(MEMIMG_COLOR_X8R8G8B8, 8, 8);
  const int corners[8] = {0, 0, 4, 0, 0, 4, 4, 4};
  DrawMemImgQuad(&img.m, &src.m, corners, 0, nullptr);
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) EXPECT_EQ(x < 4 && y < 4 ? src.Get(x, y) : 0u, img.Get(x, y)) << x << "," << y;

  // Under an additive mode the diagonal from corner 1 to corner 2 is combined twice.
  Image src1(MEMIMG_COLOR_X8R8G8B8, 4, 4);
  src1.Fill(1);
  Image add(MEMIMG_COLOR_X8R8G8B8, 8, 8);
  SetMemImgDrawBlendMode(2, 255);
  DrawMemImgQuad(&add.m, &src1.m, corners, 0, nullptr);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x) EXPECT_EQ(x + y == 4 && y >= 1 ? 2u : 1u, add.Get(x, y)) << x << "," << y;
}

TEST_F(RasterTriangleTest, QuadCrossedCornersMirror) {
  Image src(MEMIMG_COLOR_X8R8G8B8, 4, 4);
  NumberTexels(src);
  Image img(MEMIMG_COLOR_X8R8G8B8, 8, 8);
  const int corners[8] = {4, 0, 0, 0, 4, 4, 0, 4};  // corners 0 and 1 exchanged, 2 and 3 too
  DrawMemImgQuad(&img.m, &src.m, corners, 0, nullptr);
  // The corner with texture coordinate (0, 0) is corner 0, now on the right: pixel x shows texel 4 - x, and
  // column 0 maps onto the right edge of the source and stays empty.
  for (int y = 0; y < 4; ++y) {
    EXPECT_EQ(0u, img.Get(0, y)) << y;
    for (int x = 1; x <= 4; ++x) EXPECT_EQ(src.Get(4 - x, y), img.Get(x, y)) << x << "," << y;
  }
}

TEST_F(RasterTriangleTest, QuadBoxRejection) {
  Image src(MEMIMG_COLOR_X8R8G8B8, 2, 2);
  src.Fill(0xFFFFFF);
  struct Case {
    const char* name;
    int dx, dy;   // offset of a 2x2 quad (corners (dx, dy) .. (dx + 2, dy + 2))
    bool reaches;  // goes on to the triangles
  };
  // Area (10, 10, 20, 20). The box is (min - 2, min - 2, max + 4, max + 4).
  const Case cases[] = {
      {"largest x at left - 4", 4, 12, false},
      {"largest x at left - 3", 5, 12, true},
      {"largest y at top - 4", 12, 4, false},
      {"smallest x at right + 2", 22, 12, false},
      {"smallest x at right + 1", 21, 12, true},
      {"smallest y at bottom + 2", 12, 22, false},
      {"inside", 12, 12, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Image img(MEMIMG_COLOR_X8R8G8B8, 30, 30);
    SetArea(10, 10, 20, 20);
    const int corners[8] = {c.dx, c.dy, c.dx + 2, c.dy, c.dx, c.dy + 2, c.dx + 2, c.dy + 2};
    img.m.Store->RunTableValid = 1;  // a call that reaches a drawing triangle makes it stale
    DrawMemImgQuad(&img.m, &src.m, corners, 0, nullptr);
    EXPECT_EQ(c.reaches ? 0 : 1, img.m.Store->RunTableValid);
  }
  // All corners on one line: both triangles have no area.
  Image img(MEMIMG_COLOR_X8R8G8B8, 30, 30);
  const int line[8] = {0, 0, 2, 2, 4, 4, 6, 6};
  DrawMemImgQuad(&img.m, &src.m, line, 0, nullptr);
  for (int y = 0; y < 30; ++y)
    for (int x = 0; x < 30; ++x) ASSERT_EQ(0u, img.Get(x, y));
}

TEST_F(RasterTriangleTest, RefusalsLeaveTheTargetAsItWas) {
  struct Case {
    const char* name;
    int dstType;
    SourceKind dstKind;
    int srcType;
    int mode;
    int param;
    SourceKind srcKind;
  };
  const Case cases[] = {
      {"colour types differ", MEMIMG_COLOR_X8R8G8B8, kDirect, MEMIMG_COLOR_R5G6B5, 0, 255, kDirect},
      {"palette target", MEMIMG_COLOR_X8R8G8B8, kPalette, MEMIMG_COLOR_X8R8G8B8, 0, 255, kDirect},
      {"alpha target", MEMIMG_COLOR_R5G6B5, kAlpha, MEMIMG_COLOR_R5G6B5, 0, 255, kDirect},
      {"single-channel images", MEMIMG_COLOR_GRAY8, kDirect, MEMIMG_COLOR_GRAY8, 0, 255, kDirect},
      {"mode 5", MEMIMG_COLOR_X8R8G8B8, kDirect, MEMIMG_COLOR_X8R8G8B8, 5, 255, kDirect},
      {"mode 9", MEMIMG_COLOR_R5G6B5, kDirect, MEMIMG_COLOR_R5G6B5, 9, 255, kPalette},
      {"mode 12", MEMIMG_COLOR_X8R8G8B8, kDirect, MEMIMG_COLOR_X8R8G8B8, 12, 255, kAlpha},
      {"mode -1", MEMIMG_COLOR_R5G6B5, kDirect, MEMIMG_COLOR_R5G6B5, -1, 255, kDirect},
      {"mode 1 at 0", MEMIMG_COLOR_X8R8G8B8, kDirect, MEMIMG_COLOR_X8R8G8B8, 1, 0, kPalette},
      {"mode 2 at 0", MEMIMG_COLOR_R5G6B5, kDirect, MEMIMG_COLOR_R5G6B5, 2, 0, kAlpha},
      {"mode 3 at 0, direct", MEMIMG_COLOR_X8R8G8B8, kDirect, MEMIMG_COLOR_X8R8G8B8, 3, 0, kDirect},
      {"mode 3 at 0, alpha", MEMIMG_COLOR_R5G6B5, kDirect, MEMIMG_COLOR_R5G6B5, 3, 0, kAlpha},
  };
  std::mt19937 rng(1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Image dst(c.dstType, 10, 10, c.dstKind);
    dst.Randomize(rng);
    Image src(c.srcType, 6, 6, c.srcKind);
    src.Randomize(rng);
    const auto before = dst.Plane();
    SetMemImgDrawBlendMode(c.mode, c.param);
    const int v[12] = {0, 0, 0, 0, 9, 0, 6, 0, 0, 9, 0, 6};
    DrawMemImgTriangle(&dst.m, &src.m, v, 0, nullptr, 0);
    DrawMemImgTriangle(&dst.m, &src.m, v, 1, nullptr, 0);
    const int corners[8] = {1, 1, 8, 1, 1, 8, 8, 8};
    DrawMemImgQuad(&dst.m, &src.m, corners, 0, nullptr);
    for (int mirror : {0, 1}) DrawMemImgRotated(&dst.m, &src.m, 5, 5, 0.3f, 1.2f, 0, mirror, nullptr);
    EXPECT_EQ(before, dst.Plane());
  }
}

TEST_F(RasterTriangleTest, FlatColourPreparationAndModes) {
  struct Case {
    const char* name;
    bool is32;
    int mode;
    int param;
    K_DWORD bright;
    K_DWORD color;
    K_DWORD before;
    K_DWORD expected;
  };
  const Case cases[] = {
      {"mode 0 stores byte 3", true, 0, 255, 0xFFFFFF, 0xAB102030, 0x11111111, 0xAB102030},
      {"mode 1 at 255 is mode 0", true, 1, 255, 0xFFFFFF, 0xAB102030, 0x11111111, 0xAB102030},
      {"brightness through the table", true, 0, 255, 0x808080, 0x00FF6432, 0, 0x00803219},
      {"brightness 255 keeps the channel", true, 0, 255, 0xFF80FF, 0x00FF6432, 0, 0x00FF3232},
      {"mode 1 keeps byte 3", true, 1, 128, 0xFFFFFF, 0x00000000, 0x77FFFFFF, 0x777F7F7F},
      {"mode 2 writes byte 3", true, 2, 255, 0xFFFFFF, 0x00800000, 0x77800000, 0x01FF0000},
      {"mode 3 at 128", true, 3, 128, 0xFFFFFF, 0x00FFFFFF, 0x77808080, 0x00010100},
      {"mode 4", true, 4, 0, 0xFFFFFF, 0x00FFFFFF, 0x12FFFFFF, 0x12FEFEFE},
      {"mode 10 at 0", true, 10, 0, 0xFFFFFF, 0x00000000, 0x12345678, 0x12345678},
      {"mode 11 at 255", true, 11, 255, 0xFFFFFF, 0x00808080, 0x12FFFFFF, 0x127F7F7F},
      {"16-bit mode 0, high bits ignored", false, 0, 255, 0xFFFFFF, 0xFFFF1234, 0, 0x1234},
      {"16-bit brightness through the table", false, 0, 255, 0x808080, 0xFFFF, 0, (15 << 11) | (31 << 5) | 15},
      {"16-bit mode 1 at 128 toward 0", false, 1, 128, 0xFFFFFF, 0, 0xFFFF, (16 << 11) | (32 << 5) | 16},
      {"16-bit mode 4 white on white", false, 4, 77, 0xFFFFFF, 0xFFFF, 0xFFFF, (30 << 11) | (62 << 5) | 30},
      {"16-bit mode 10 at 255", false, 10, 255, 0xFFFFFF, 0, 0, 0xFFFF},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Image img(c.is32 ? MEMIMG_COLOR_X8R8G8B8 : MEMIMG_COLOR_R5G6B5, 4, 4);
    img.Fill(c.before);
    SetMemImgDrawBlendMode(c.mode, c.param);
    SetMemImgDrawBright(c.bright);
    const int v[12] = {0, 0, 0, 0, 4, 0, 0, 0, 0, 4, 0, 0};
    DrawMemImgTriangle(&img.m, nullptr, v, 0, nullptr, c.color);
    EXPECT_EQ(c.expected, img.Get(0, 0));
    EXPECT_EQ(c.before, img.Get(3, 3));
  }
}

TEST_F(RasterTriangleTest, MendedFaults) {
  Image src(MEMIMG_COLOR_X8R8G8B8, 8, 8);
  src.Fill(0x00FFFFFF);
  std::mt19937 rng(4);
  struct Case {
    const char* name;
    int v[12];
    int blendW, blendH;  // 0: no blend image
  };
  const Case cases[] = {
      // Gradients of 16383 x 2^18 texels per pixel: beyond the 32-bit range, refused.
      {"very thin triangle with large texture coordinates", {0, 0, 0, 0, 1, 1, 8191, 0, 2, 1, -8192, 0}, 0, 0},
      {"blend image narrower than the source", {0, 0, 0, 0, 8, 0, 8, 0, 0, 8, 0, 8}, 7, 8},
      {"blend image shorter than the source", {0, 0, 0, 0, 8, 0, 8, 0, 0, 8, 0, 8}, 8, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Image dst(MEMIMG_COLOR_X8R8G8B8, 10, 10);
    dst.Randomize(rng);
    const auto before = dst.Plane();
    if (c.blendW) {
      Image blend(MEMIMG_COLOR_GRAY8, c.blendW, c.blendH);
      blend.Fill(0xFF);
      DrawMemImgTriangle(&dst.m, &src.m, c.v, 0, &blend.m, 0);
    } else {
      DrawMemImgTriangle(&dst.m, &src.m, c.v, 0, nullptr, 0);
    }
    EXPECT_EQ(before, dst.Plane());
  }
  // A source 8192 texels wide overflows the 14.18 texel bounds.
  Image wide(MEMIMG_COLOR_X8R8G8B8, 8192, 1);
  wide.Fill(0xFFFFFF);
  Image dst(MEMIMG_COLOR_X8R8G8B8, 10, 10);
  const int v[12] = {0, 0, 0, 0, 8, 0, 8, 0, 0, 8, 0, 1};
  DrawMemImgTriangle(&dst.m, &wide.m, v, 0, nullptr, 0);
  EXPECT_EQ(std::vector<K_BYTE>(dst.Plane().size(), 0), dst.Plane());
  // A view whose area reaches past it draws only into the view.
  Image whole(MEMIMG_COLOR_X8R8G8B8, 12, 12);
  MEMIMG view{};
  ASSERT_EQ(0, DeriveMemImg(&view, &whole.m, 3, 3, 4, 4));
  SetArea(-20, -20, 50, 50);
  const int big[12] = {-10, -10, 0, 0, 30, -10, 0, 0, -10, 30, 0, 0};
  DrawMemImgTriangle(&view, nullptr, big, 0, nullptr, 0xFFFFFFFF);
  for (int y = 0; y < 12; ++y)
    for (int x = 0; x < 12; ++x)
      EXPECT_EQ(x >= 3 && x < 7 && y >= 3 && y < 7 ? 0xFFFFFFFFu : 0u, whole.Get(x, y)) << x << "," << y;
  // Coordinates far outside the 14.18 range wrap, and still nothing outside the view is written.
  const int far[12] = {-20000, 0, 0, 0, 30000, 0, 0, 0, 5000, 40000, 0, 0};
  DrawMemImgTriangle(&view, nullptr, far, 0, nullptr, 0x12345678);
  for (int y = 0; y < 12; ++y)
    for (int x = 0; x < 12; ++x)
      if (!(x >= 3 && x < 7 && y >= 3 && y < 7)) {
        EXPECT_EQ(0u, whole.Get(x, y)) << x << "," << y;
      }
  ReleaseMemImg(&view);
}

}  // namespace
