// Rotated and scaled drawing: placement, quarter turns, scales, odd sizes, the mirrored path through
// DrawMemImgQuad, and the refusals and limits that keep it inside its images and tables.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "RasterTestSupport.h"

namespace {

using namespace rastertest;

class RasterRotatedTest : public RasterTest {};

// Every texel a distinct non-zero value: (row + 1) << 8 | (column + 1).
void NumberTexels(Image& src) {
  for (int y = 0; y < src.m.Height; ++y)
    for (int x = 0; x < src.m.Width; ++x) src.Set(x, y, static_cast<K_DWORD>((y + 1) << 8 | (x + 1)));
}

TEST_F(RasterRotatedTest, UnturnedPlacementAndOddSizes) {
  struct Case {
    int w, h, cx, cy, left, top;  // texel (i, j) lands on (left + i, top + j)
  };
  const Case cases[] = {{4, 2, 10, 20, 8, 19}, {5, 3, 10, 10, 8, 9}, {1, 1, 3, 3, 3, 3}, {6, 7, 3, 3, 0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h);
    Image src(MEMIMG_COLOR_X8R8G8B8, c.w, c.h);
    NumberTexels(src);
    Image dst(MEMIMG_COLOR_X8R8G8B8, 30, 30);
    DrawMemImgRotated(&dst.m, &src.m, c.cx, c.cy, 0.0f, 1.0f, 0, 0, nullptr);
    for (int y = 0; y < 30; ++y)
      for (int x = 0; x < 30; ++x) {
        const int i = x - c.left, j = y - c.top;
        const K_DWORD want = i >= 0 && j >= 0 && i < c.w && j < c.h ? src.Get(i, j) : 0;
        ASSERT_EQ(want, dst.Get(x, y)) << x << "," << y;
      }
  }
}

TEST_F(RasterRotatedTest, QuarterTurnIsClockwise) {
  Image src(MEMIMG_COLOR_X8R8G8B8, 4, 2);
  NumberTexels(src);
  Image dst(MEMIMG_COLOR_X8R8G8B8, 30, 30);
  const float quarter = static_cast<float>(M_PI / 2);
  DrawMemImgRotated(&dst.m, &src.m, 10, 20, quarter, 1.0f, 0, 0, nullptr);
  // Pixel (10 + i, 20 + j) shows column 2 + j and row 1 - i: the source's top edge on the right.
  int drawn = 0;
  for (int y = 0; y < 30; ++y)
    for (int x = 0; x < 30; ++x) {
      const int col = 2 + (y - 20), row = 1 - (x - 10);
      const K_DWORD want = col >= 0 && col < 4 && row >= 0 && row < 2 ? src.Get(col, row) : 0;
      ASSERT_EQ(want, dst.Get(x, y)) << x << "," << y;
      drawn += want != 0;
    }
  EXPECT_EQ(8, drawn);
}

TEST_F(RasterRotatedTest, ScaleTwoDoublesEachTexel) {
  Image src(MEMIMG_COLOR_R5G6B5, 4, 4);
  NumberTexels(src);
  Image dst(MEMIMG_COLOR_R5G6B5, 30, 30);
  DrawMemImgRotated(&dst.m, &src.m, 10, 10, 0.0f, 2.0f, 0, 0, nullptr);
  for (int y = 0; y < 30; ++y)
    for (int x = 0; x < 30; ++x) {
      // u = (x - 10) / 2 + 2 texels, floored by the truncation of a non-negative position.
      const int i = static_cast<int>(std::floor((x - 10) / 2.0)) + 2;
      const int j = static_cast<int>(std::floor((y - 10) / 2.0)) + 2;
      const K_DWORD want = i >= 0 && j >= 0 && i < 4 && j < 4 ? src.Get(i, j) : 0;
      ASSERT_EQ(want, dst.Get(x, y)) << x << "," << y;
    }
}

// Any angle and scale: every drawn pixel shows a texel within one texel of the exact inverse mapping, and the
// drawn area is about the picture's scaled area.
TEST_F(RasterRotatedTest, AnyAngleMapsBackToTheRightTexel) {
  const int w = 16, h = 12;
  Image src(MEMIMG_COLOR_X8R8G8B8, w, h);
  NumberTexels(src);
  struct Case {
    float angle, scale;
  };
  const Case cases[] = {{0.5f, 1.0f}, {0.5f, 1.5f}, {-2.0f, 0.75f}, {3.0f, 2.5f}, {1.0f, -1.0f}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.angle << " x " << c.scale);
    Image dst(MEMIMG_COLOR_X8R8G8B8, 64, 64);
    DrawMemImgRotated(&dst.m, &src.m, 32, 32, c.angle, c.scale, 0, 0, nullptr);
    int drawn = 0;
    for (int y = 0; y < 64; ++y)
      for (int x = 0; x < 64; ++x) {
        const K_DWORD v = dst.Get(x, y);
        if (!v) continue;
        ++drawn;
        const int col = static_cast<int>(v & 0xFF) - 1, row = static_cast<int>(v >> 8) - 1;
        // Inverse: turn the offset back by the angle and divide by the scale.
        const double ox = x - 32, oy = y - 32;
        const double u = (ox * std::cos(c.angle) + oy * std::sin(c.angle)) / c.scale + (w >> 1);
        const double vv = (oy * std::cos(c.angle) - ox * std::sin(c.angle)) / c.scale + (h >> 1);
        ASSERT_LE(std::fabs(u - (col + 0.5)), 1.6) << x << "," << y;
        ASSERT_LE(std::fabs(vv - (row + 0.5)), 1.6) << x << "," << y;
      }
    const double area = w * h * c.scale * c.scale;
    EXPECT_NEAR(drawn, area, area * 0.15 + 8);
  }
}

TEST_F(RasterRotatedTest, MirroredDrawGoesThroughTheQuad) {
  Image src(MEMIMG_COLOR_X8R8G8B8, 4, 2);
  NumberTexels(src);
  Image viaRotated(MEMIMG_COLOR_X8R8G8B8, 30, 30), viaQuad(MEMIMG_COLOR_X8R8G8B8, 30, 30);
  DrawMemImgRotated(&viaRotated.m, &src.m, 10, 20, 0.0f, 1.0f, 0, 1, nullptr);
  const int points[8] = {12, 19, 8, 19, 12, 21, 8, 21};
  DrawMemImgQuad(&viaQuad.m, &src.m, points, 0, nullptr);
  EXPECT_TRUE(SamePixels(viaQuad, viaRotated));
  // The source's left column shows on the right.
  EXPECT_EQ(src.Get(0, 0), viaRotated.Get(12, 19));
  EXPECT_EQ(src.Get(3, 1), viaRotated.Get(9, 20));
  EXPECT_EQ(0u, viaRotated.Get(8, 19));

  // Turned and scaled, both paths still agree on the corners handed over.
  Image a(MEMIMG_COLOR_X8R8G8B8, 40, 40);
  DrawMemImgRotated(&a.m, &src.m, 20, 20, 0.7f, 3.0f, 0, 1, nullptr);
  int drawn = 0;
  for (int y = 0; y < 40; ++y)
    for (int x = 0; x < 40; ++x) drawn += a.Get(x, y) != 0;
  EXPECT_NEAR(drawn, 4 * 2 * 9, 20);
}

TEST_F(RasterRotatedTest, BoxOutsideTheAreaDrawsNothing) {
  Image src(MEMIMG_COLOR_X8R8G8B8, 4, 4);
  src.Fill(0xFFFFFF);
  Image dst(MEMIMG_COLOR_X8R8G8B8, 40, 40);
  SetArea(20, 20, 40, 40);
  for (int mirror : {0, 1}) DrawMemImgRotated(&dst.m, &src.m, 5, 5, 0.3f, 1.0f, 0, mirror, nullptr);
  for (int y = 0; y < 40; ++y)
    for (int x = 0; x < 40; ++x) ASSERT_EQ(0u, dst.Get(x, y));
}

TEST_F(RasterRotatedTest, BlendImageFollowsTheTexel) {
  Image src(MEMIMG_COLOR_X8R8G8B8, 4, 4);
  src.Fill(0x00FFFFFF);
  Image blend(MEMIMG_COLOR_GRAY8, 4, 4);
  blend.Set(0, 0, 255);  // only the top-left texel shows
  Image dst(MEMIMG_COLOR_X8R8G8B8, 20, 20);
  const float quarter = static_cast<float>(M_PI / 2);
  DrawMemImgRotated(&dst.m, &src.m, 10, 10, quarter, 1.0f, 0, 0, &blend.m);
  // Texel (0, 0) after a clockwise quarter turn lies at the top right: pixel (10 + 2, 10 - 2).
  for (int y = 0; y < 20; ++y)
    for (int x = 0; x < 20; ++x) EXPECT_EQ(x == 12 && y == 8 ? 0x00FEFEFEu : 0u, dst.Get(x, y)) << x << "," << y;
}

TEST_F(RasterRotatedTest, RefusedDrawsLeaveTheTargetAsItWas) {
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* name;
    int srcW, srcH;
    int blendW, blendH;  // 0: none
    int x, y;
    float angle, scale;
  };
  const Case cases[] = {
      {"scale 0", 4, 4, 0, 0, 8, 8, 0.0f, 0.0f},
      {"NaN angle", 4, 4, 0, 0, 8, 8, nan, 1.0f},
      {"infinite angle", 4, 4, 0, 0, 8, 8, inf, 1.0f},
      {"NaN scale", 4, 4, 0, 0, 8, 8, 0.0f, nan},
      {"infinite scale", 4, 4, 0, 0, 8, 8, 0.0f, inf},
      {"extreme scale", 4, 4, 0, 0, 8, 8, 0.3f, 1e30f},
      {"vanishing scale", 4, 4, 0, 0, 8, 8, 0.3f, 1e-30f},
      {"far centre", 4, 4, 0, 0, 100000, 8, 0.0f, 1.0f},
      {"source 8192 wide", 8192, 1, 0, 0, 8, 8, 0.0f, 1.0f},
      {"source 8192 tall", 1, 8192, 0, 0, 8, 8, 0.0f, 1.0f},
      {"blend image narrower", 4, 4, 3, 4, 8, 8, 0.0f, 1.0f},
      {"blend image shorter", 4, 4, 4, 2, 8, 8, 0.3f, 1.0f},
  };
  std::mt19937 rng(2);
  for (const auto& c : cases)
    for (int mirror : {0, 1}) {
      SCOPED_TRACE(::testing::Message() << c.name << (mirror ? " mirrored" : ""));
      Image src(MEMIMG_COLOR_X8R8G8B8, c.srcW, c.srcH);
      src.Fill(0x00FFFFFF);
      Image dst(MEMIMG_COLOR_X8R8G8B8, 16, 16);
      dst.Randomize(rng);
      const auto before = dst.Plane();
      if (c.blendW) {
        Image blend(MEMIMG_COLOR_GRAY8, c.blendW, c.blendH);
        blend.Fill(200);
        DrawMemImgRotated(&dst.m, &src.m, c.x, c.y, c.angle, c.scale, 0, mirror, &blend.m);
      } else {
        DrawMemImgRotated(&dst.m, &src.m, c.x, c.y, c.angle, c.scale, 0, mirror, nullptr);
      }
      EXPECT_EQ(before, dst.Plane());
    }
}

TEST_F(RasterRotatedTest, SourcesTallerThanTheFixedRowTables) {
  // A source of 5000 rows: its last rows are drawn from the grown tables.
  const int h = 5000;
  Image src(MEMIMG_COLOR_X8R8G8B8, 3, h);
  NumberTexels(src);
  Image blend(MEMIMG_COLOR_GRAY8, 3, 6000);  // a blend image taller still
  blend.Fill(255);
  Image dst(MEMIMG_COLOR_X8R8G8B8, 10, 10);
  SetMemImgBlendImageThreshold(0, 0);  // every byte weighs 255
  // Texel (i, j) lands on (4 + i, y - 2500 + j); y puts row 4995 on row 5.
  const int y = 5 + (h >> 1) - 4995;
  DrawMemImgRotated(&dst.m, &src.m, 5, y, 0.0f, 1.0f, 0, 0, nullptr);
  for (int r = 0; r < 10; ++r)
    for (int i = 0; i < 3; ++i) ASSERT_EQ(src.Get(i, 4990 + r), dst.Get(4 + i, r)) << i << "," << r;
  Image withBlend(MEMIMG_COLOR_X8R8G8B8, 10, 10);
  DrawMemImgRotated(&withBlend.m, &src.m, 5, y, 0.0f, 1.0f, 0, 0, &blend.m);
  for (int r = 0; r < 10; ++r)
    for (int i = 0; i < 3; ++i) {
      // 0 + floor(S x 255 / 256) per channel.
      const K_DWORD s = src.Get(i, 4990 + r);
      K_DWORD want = 0;
      for (int c = 0; c < 3; ++c) want |= (((s >> (8 * c)) & 0xFF) * 255 / 256) << (8 * c);
      ASSERT_EQ(want, withBlend.Get(4 + i, r)) << i << "," << r;
    }
  // A small draw after the large one still works from the tables.
  Image small(MEMIMG_COLOR_X8R8G8B8, 2, 2);
  NumberTexels(small);
  Image dst2(MEMIMG_COLOR_X8R8G8B8, 4, 4);
  DrawMemImgRotated(&dst2.m, &small.m, 1, 1, 0.0f, 1.0f, 0, 0, nullptr);
  EXPECT_EQ(small.Get(1, 1), dst2.Get(1, 1));
}

TEST_F(RasterRotatedTest, PaletteIsReadFromTheStore) {
  for (int colorType : {MEMIMG_COLOR_X8R8G8B8, MEMIMG_COLOR_R5G6B5}) {
    SCOPED_TRACE(colorType);
    Image src(colorType, 4, 1, kPalette);
    for (int i = 0; i < 4; ++i) src.Set(i, 0, static_cast<K_DWORD>(250 + i));
    for (int i = 0; i < 256; ++i) src.SetPalette(i, 0x1000u + static_cast<K_DWORD>(i));
    src.m.Store->PaletteCount = 1000;  // more than the store holds: only the 256 entries exist
    Image dst(colorType, 8, 2);
    DrawMemImgRotated(&dst.m, &src.m, 2, 0, 0.0f, 1.0f, 0, 0, nullptr);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(0x1000u + 250 + i, dst.Get(i, 0));
    // A second draw sees a changed palette, nothing left from the first.
    src.SetPalette(251, 0x0042);
    src.m.Store->PaletteCount = 3;
    DrawMemImgRotated(&dst.m, &src.m, 2, 1, 0.0f, 1.0f, 0, 0, nullptr);
    EXPECT_EQ(0x0042u, dst.Get(1, 1));
  }
}

TEST_F(RasterRotatedTest, AViewIsDrawnWithoutTouchingItsStoreAround) {
  Image whole(MEMIMG_COLOR_X8R8G8B8, 12, 12);
  MEMIMG view{};
  ASSERT_EQ(0, DeriveMemImg(&view, &whole.m, 3, 3, 4, 4));
  Image src(MEMIMG_COLOR_X8R8G8B8, 10, 10);
  src.Fill(0xFFFFFFFF);
  SetArea(-20, -20, 50, 50);
  DrawMemImgRotated(&view, &src.m, 2, 2, 0.4f, 1.5f, 0, 0, nullptr);
  for (int y = 0; y < 12; ++y)
    for (int x = 0; x < 12; ++x)
      EXPECT_EQ(x >= 3 && x < 7 && y >= 3 && y < 7 ? 0xFFFFFFFFu : 0u, whole.Get(x, y)) << x << "," << y;
  ReleaseMemImg(&view);
}

}  // namespace
