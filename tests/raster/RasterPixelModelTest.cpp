// The textured pixel pipeline against the scalar model, over every combination of depth, source kind, blend mode,
// parameter, blend image, brightness and transparent flag; the same texel through the rotated and the triangle
// kernel; the specialised loops against the reference step; and the worked values of each blend mode.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "RasterTestSupport.h"

namespace {

using namespace rastertest;

class RasterPixelModelTest : public RasterTest {};

constexpr int kW = 7, kH = 5;       // source size
constexpr int kOx = 2, kOy = 2;     // where texel (0, 0) lands
constexpr int kDw = 12, kDh = 10;   // destination size

int TypeOf(bool is32) { return is32 ? MEMIMG_COLOR_X8R8G8B8 : MEMIMG_COLOR_R5G6B5; }

// A source with the values the tests care about: alpha 0, 1, 254 and 255, repeated transparent colours, and for
// 32-bit sources a pixel that equals the transparent colour in bytes 0-2 only.
void MakeSource(Image& src, std::mt19937& rng, bool is32, SourceKind kind) {
  // Alpha sources put alphas 0, 255, 1 and 254 into the first four texels of row 0, in the top
  // byte for 32-bit and bits 16-23 for 16-bit. Texel (1, 1) becomes the transparent colour and is
  // copied to (2, 1) and (4, 3). A 32-bit direct source also gets (3, 1), differing from it only
  // in bit 24.
  src.Randomize(rng);
  if (kind == kAlpha) {
    const int alphas[4] = {0, 255, 1, 254};
    for (int i = 0; i < 4; ++i) {
      K_DWORD w = src.Get(i, 0);
      w = is32 ? (w & 0x00FFFFFF) | static_cast<K_DWORD>(alphas[i]) << 24
               : (w & 0xFF00FFFF) | static_cast<K_DWORD>(alphas[i]) << 16;
      src.Set(i, 0, w);
    }
  }
  const K_DWORD trans = src.Get(1, 1);
  src.m.Store->TransparentColor = trans;
  src.Set(2, 1, trans);
  src.Set(4, 3, trans);
  if (kind == kDirect && is32) src.Set(3, 1, trans ^ 0x01000000u);
}

K_DWORD ExpectedAt(const PixelSettings& s, const Image& src, const Image& blend, int x, int y, K_DWORD d) {
  // Destination (x, y) shows texel (x - 2, y - 2), and outside the 7 x 5 source the start value d
  // is expected.
  const int tx = x - kOx, ty = y - kOy;
  if (tx < 0 || ty < 0 || tx >= kW || ty >= kH) return d;
  const K_DWORD texel = src.Get(tx, ty);
  // Palette sources pass the index as the texel and the looked-up entry beside it; other kinds
  // pass 0 as the entry.
  const K_DWORD entry = s.Src == kPalette ? src.PaletteEntry(static_cast<int>(texel)) : 0;
  // The blend byte goes through MemImgBlendImageAlphaTable before it reaches the model.
  const int ab = MemImgBlendImageAlphaTable[blend.Get(tx, ty)];
  return ModelTexel(s, texel, entry, ab, d, src.m.Store->TransparentColor);
}

void Apply(const PixelSettings& s) {
  SetMemImgDrawBlendMode(s.Mode, s.Param);
  SetMemImgDrawBright(s.Bright);
}

TEST_F(RasterPixelModelTest, RotatedTriangleAndReferenceAgreeWithTheModel) {
  // Which destination pixels the triangle covers, from the flat path.
  Image mask(MEMIMG_COLOR_X8R8G8B8, kDw, kDh);
  // Each vertex is destination x, y, then source x, y. (2, 2) maps texel (0, 0), (9, 2) maps texel
  // (7, 0) and (2, 7) maps texel (0, 5), covering the upper-left half of the source.
  const int tri[12] = {kOx, kOy, 0, 0, kOx + kW, kOy, kW, 0, kOx, kOy + kH, 0, kH};
  // With no source the triangle is drawn flat in 0xFFFFFFFF over zeros, so the nonzero mask pixels
  // are the ones the triangle covers.
  DrawMemImgTriangle(&mask.m, nullptr, tri, 0, nullptr, 0xFFFFFFFF);

  std::mt19937 rng(12);
  int covered = 0;
  for (const PixelSettings& s : AllTexelSettings()) {
    SCOPED_TRACE(Describe(s));
    Image src(TypeOf(s.Is32), kW, kH, s.Src);
    MakeSource(src, rng, s.Is32, s.Src);
    Image blend(MEMIMG_COLOR_GRAY8, kW + 1, kH + 1);  // larger than the source is allowed
    blend.Randomize(rng);
    // Blend bytes 0 and 255 at texels (0, 1) and (1, 1) make sure both extremes appear.
    blend.Set(0, 1, 0);
    blend.Set(1, 1, 255);
    Image start(TypeOf(s.Is32), kDw, kDh);
    start.Randomize(rng);
    const MEMIMG* b = s.Blend ? &blend.m : nullptr;

    // All four destinations start from the same random image: a fast and a reference kernel each
    // for the rotated and the triangle draw.
    Image rotated(TypeOf(s.Is32), kDw, kDh), triangle(TypeOf(s.Is32), kDw, kDh);
    Image rotatedRef(TypeOf(s.Is32), kDw, kDh), triangleRef(TypeOf(s.Is32), kDw, kDh);
    for (Image* img : {&rotated, &triangle, &rotatedRef, &triangleRef})
      for (int y = 0; y < kDh; ++y)
        for (int x = 0; x < kDw; ++x) img->Set(x, y, start.Get(x, y));
    Apply(s);
    // Centre (5, 4) with angle 0 and scale 1 puts source centre (3, 2) there, so texel (0, 0)
    // lands at (2, 2), as the model assumes.
    const int cx = kOx + (kW >> 1), cy = kOy + (kH >> 1);
    DrawMemImgRotated(&rotated.m, &src.m, cx, cy, 0.0f, 1.0f, s.Trans, 0, b);
    DrawMemImgTriangle(&triangle.m, &src.m, tri, s.Trans, b, 0);
    // The reference switch is turned off again right after, so the next settings run the fast
    // kernels.
    SetMemImgRasterReferenceKernel(1);
    DrawMemImgRotated(&rotatedRef.m, &src.m, cx, cy, 0.0f, 1.0f, s.Trans, 0, b);
    DrawMemImgTriangle(&triangleRef.m, &src.m, tri, s.Trans, b, 0);
    SetMemImgRasterReferenceKernel(0);

    for (int y = 0; y < kDh; ++y)
      for (int x = 0; x < kDw; ++x) {
        const K_DWORD want = ExpectedAt(s, src, blend, x, y, start.Get(x, y));
        ASSERT_EQ(want, rotated.Get(x, y)) << "rotated at " << x << "," << y;
        // The triangle is checked against the model only where the mask shows coverage, and it
        // must leave every other pixel at its start value.
        if (mask.Get(x, y)) {
          ++covered;
          ASSERT_EQ(want, triangle.Get(x, y)) << "triangle at " << x << "," << y;
        } else {
          ASSERT_EQ(start.Get(x, y), triangle.Get(x, y)) << "triangle outside at " << x << "," << y;
        }
      }
    ASSERT_TRUE(SamePixels(rotated, rotatedRef));
    ASSERT_TRUE(SamePixels(triangle, triangleRef));
  }
  // Guards against a mask that covered nothing, which would let every triangle check pass unseen.
  EXPECT_GT(covered, 0);
}

// The rotated draw's inside runs and its several-pixels loops against the reference walk, which tests every pixel
// of the bounding rectangle: every setting under an unturned scale-1 draw (the source row walked texel by texel)
// and a turned, scaled one (texels gathered), on a source wider than the loops' steps and partly clipped; then
// angles, scales and centres with the common settings, down to a scale whose positions wrap across a row.
TEST_F(RasterPixelModelTest, RotatedRunsAgreeWithTheReferenceWalk) {
  constexpr int w = 37, h = 21, dw = 70, dh = 50;
  struct Geometry {
    int x, y;
    float angle, scale;
  };
  // check draws one geometry with the fast and with the reference kernel onto two copies of one
  // random image and reports whether they match.
  auto check = [](const PixelSettings& s, const Geometry& g, std::mt19937& rng) {
    Image src(TypeOf(s.Is32), w, h, s.Src);
    src.Randomize(rng);
    if (s.Src == kAlpha)  // alpha 0 and 255 in stretches, the rest random
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
          // Stretches of five columns: (x / 5 + y) % 3 gives 0 for alpha 0, 1 for alpha 255 and 2
          // to keep the random value. At x 7, row 1 it is 2.
          const int pick = (x / 5 + y) % 3;
          if (pick == 2) continue;
          const K_DWORD a = pick ? 255u : 0u, v = src.Get(x, y);
          src.Set(x, y, s.Is32 ? (v & 0x00FFFFFF) | a << 24 : (v & 0xFF00FFFF) | a << 16);
        }
    if (s.Src == kAlpha) {
      // Clear rows, two of them with one visible texel at an end: the stretches passed over unread.
      const auto alpha = [&](int x, int y, K_DWORD a) {
        const K_DWORD v = src.Get(x, y);
        src.Set(x, y, s.Is32 ? (v & 0x00FFFFFF) | a << 24 : (v & 0xFF00FFFF) | a << 16);
      };
      for (int y = 12; y < 16; ++y)
        for (int x = 0; x < w; ++x) alpha(x, y, 0);
      // Rows 12-15 are cleared to alpha 0. Then row 14 gets a visible texel at x 34, row 15 at x
      // 36 (the last column), and row 13 at x 0.
      alpha(w - 3, 14, 200);
      alpha(w - 1, 15, 200);
      alpha(0, 13, 255);
    }
    const K_DWORD trans = src.Get(3, 2);
    src.m.Store->TransparentColor = trans;
    // A run of ten transparent texels on row 5, columns 10-19.
    for (int x = 10; x < 20; ++x) src.Set(x, 5, trans);
    Image blend(MEMIMG_COLOR_GRAY8, w, h);
    blend.Randomize(rng);
    Image fast(TypeOf(s.Is32), dw, dh), ref(TypeOf(s.Is32), dw, dh);
    fast.Randomize(rng);
    // ref starts with the same bytes as fast, so any difference comes from the kernels.
    ref.SetBytes(fast.Bytes());
    Apply(s);
    const MEMIMG* b = s.Blend ? &blend.m : nullptr;
    DrawMemImgRotated(&fast.m, &src.m, g.x, g.y, g.angle, g.scale, s.Trans, 0, b);
    SetMemImgRasterReferenceKernel(1);
    DrawMemImgRotated(&ref.m, &src.m, g.x, g.y, g.angle, g.scale, s.Trans, 0, b);
    SetMemImgRasterReferenceKernel(0);
    return SamePixels(ref, fast);
  };
  std::mt19937 rng(31);
  // Three geometries: centred and unturned, unturned with its left part outside the destination,
  // and turned 0.4 with scale 1.6. Only strengths 0, 128 and 255 are run.
  for (const Geometry& g : {Geometry{30, 20, 0.0f, 1.0f}, Geometry{-3, 40, 0.0f, 1.0f}, Geometry{40, 25, 0.4f, 1.6f}})
    for (const PixelSettings& s : AllTexelSettings()) {
      if (s.Param != 128 && s.Param != 255 && s.Param != 0) continue;
      SCOPED_TRACE(::testing::Message() << Describe(s) << " at " << g.x << "," << g.y << " turned " << g.angle
                                        << " x " << g.scale);
      ASSERT_TRUE(check(s, g, rng));
    }
  // Fields in order: 32-bit, source kind, mode, strength, blend image, brightness, transparent
  // flag.
  const PixelSettings common[] = {{false, kAlpha, 0, 255, false, 0xFFFFFF, true},
                                  {false, kAlpha, 0, 255, false, 0xFFFFFF, false},
                                  {true, kAlpha, 0, 255, false, 0xFFFFFF, true},
                                  {true, kDirect, 1, 100, false, 0xFFFFFF, true},
                                  {false, kDirect, 0, 255, false, 0xFFFFFF, true}};
  // Includes angles near a quarter and a half turn, and the scales include a negative one.
  const float angles[] = {0.0f, 0.001f, -0.3f, 1.5707964f, 3.1415927f, 2.5f, -1.2f};
  const float scales[] = {1.0f, 2.0f, 0.5f, 1.37f, -1.0f};
  // Centres at the middle, a corner, near the right edge and on the bottom row; their angle and
  // scale fields are unused and replaced in the loop.
  const Geometry centres[] = {{35, 25, 0, 0}, {0, 0, 0, 0}, {69, 3, 0, 0}, {20, 49, 0, 0}};
  for (const PixelSettings& s : common) {
    for (float angle : angles)
      for (float scale : scales)
        for (const Geometry& c : centres) {
          const Geometry g = {c.x, c.y, angle, scale};
          SCOPED_TRACE(::testing::Message() << Describe(s) << " at " << g.x << "," << g.y << " turned " << angle
                                            << " x " << scale);
          ASSERT_TRUE(check(s, g, rng));
        }
    // Positions a few pixels from the centre pass the signed 32-bit range: those rows are tested pixel by pixel.
    for (float scale : {0.0003f, 0.0004f, -0.00035f}) {
      SCOPED_TRACE(::testing::Message() << Describe(s) << " x " << scale);
      ASSERT_TRUE(check(s, {35, 25, 0.2f, scale}, rng));
    }
  }
}

// Worked values: one texel drawn at (0, 0) through both kernels.
struct WorkedCase {
  const char* name;
  bool is32;
  SourceKind src;
  int mode;
  int param;
  K_DWORD bright;
  bool trans;
  int blendByte;  // -1: no blend image
  K_DWORD texel;  // pixel word with alpha, or the palette entry for palette sources (index 7)
  K_DWORD before;
  K_DWORD expected;
};

TEST_F(RasterPixelModelTest, WorkedValues) {
  constexpr K_DWORD kWhite = 0x00FFFFFF, kNoBright = 0xFFFFFF;
  // Each case gives one texel and one destination value with the result both kernels must produce.
  // For instance, mode 0 with alpha 255 writes an exact copy only with the transparent flag on and
  // 254 per channel with it off. Mode 10 at 255 turns black on black into 0xFE.
  const WorkedCase cases[] = {
      {"mode 0, blend 255: 255 over 0 gives 254", true, kDirect, 0, 255, kNoBright, false, 255, kWhite, 0, 0x00FEFEFE},
      {"mode 0, blend 128: 0 over 255 gives 127", true, kDirect, 0, 255, kNoBright, false, 128, 0, kWhite, 0x007F7F7F},
      {"mode 0, alpha 255, flag off: 254", true, kAlpha, 0, 255, kNoBright, false, -1, 0xFFFFFFFF, 0, 0x00FEFEFE},
      {"mode 0, alpha 255, flag on: exact copy", true, kAlpha, 0, 255, kNoBright, true, -1, 0xFFFFFFFF, 0, 0xFFFFFFFF},
      {"mode 0, palette: byte 3 from the entry", true, kPalette, 0, 255, kNoBright, false, -1, 0xAB102030, 0x77000000,
       0xAB102030},
      {"mode 0, palette, brightness: byte 3 kept", true, kPalette, 0, 255, 0xFFFFFE, false, -1, 0xAB102030, 0x77000000,
       0x7710202F},
      {"mode 1, p 1", true, kDirect, 1, 1, kNoBright, false, -1, kWhite, 0, 0},
      {"mode 1, p 254", true, kDirect, 1, 254, kNoBright, false, -1, kWhite, 0, 0x00FDFDFD},
      {"mode 1, p 128 toward 0", true, kDirect, 1, 128, kNoBright, false, -1, 0, kWhite, 0x007F7F7F},
      {"mode 1, blend 255, p 254", true, kDirect, 1, 254, kNoBright, false, 255, 0, kWhite, 0x00020202},
      {"mode 1, blend 255, alpha 254, p 254: past 2^31 and exact", true, kAlpha, 1, 254, kNoBright, false, 255,
       0xFEFFFFFF, 0, 0x00FAFAFA},
      {"16-bit mode 1, p 128: G up, R down", false, kDirect, 1, 128, kNoBright, false, -1, 0x07E0, 0xF800, 0x83E0},
      {"16-bit mode 1, p 128: G from 63 toward 0", false, kDirect, 1, 128, kNoBright, false, -1, 0, 0x07E0, 0x0400},
      {"16-bit mode 1, p 254: R toward 31", false, kDirect, 1, 254, kNoBright, false, -1, 0xF800, 0, 0xF000},
      {"mode 2, blend 255, p 255: 253", true, kDirect, 2, 255, kNoBright, false, 255, kWhite, 0, 0x00FDFDFD},
      {"16-bit mode 2, blend 255, p 255", false, kDirect, 2, 255, kNoBright, false, 255, 0xFFFF, 0, 0xF7DE},
      {"mode 2, alpha 255, flag on", true, kAlpha, 2, 255, kNoBright, true, -1, 0xFFFFFFFF, 0, kWhite},
      {"mode 2, alpha 255, flag off", true, kAlpha, 2, 255, kNoBright, false, -1, 0xFFFFFFFF, 0, 0x00FDFDFD},
      {"mode 3, p 0, palette", true, kPalette, 3, 0, kNoBright, false, -1, 0x00FFFFFF, 0xAB123456, 0x00133556},
      {"16-bit mode 3, p 0, palette, black", false, kPalette, 3, 0, kNoBright, false, -1, 0xFFFF, 0, 0x0800},
      {"16-bit mode 3, p 0, palette, white", false, kPalette, 3, 0, kNoBright, false, -1, 0xFFFF, 0xFFFF, 0xFFDF},
      {"mode 4: 255 x 255 gives 254", true, kDirect, 4, 0, kNoBright, false, -1, kWhite, 0x12FFFFFF, 0x12FEFEFE},
      {"16-bit mode 4 white on white", false, kDirect, 4, 9, kNoBright, false, -1, 0xFFFF, 0xFFFF, 0xF7DE},
      {"mode 4, alpha 255, flag on", true, kAlpha, 4, 0, kNoBright, true, -1, 0xFFFFFFFF, kWhite, 0x00FEFEFE},
      {"mode 4, alpha 255, flag off", true, kAlpha, 4, 0, kNoBright, false, -1, 0xFFFFFFFF, kWhite, 0x00FDFDFD},
      {"mode 4, alpha 0, flag on: black", true, kAlpha, 4, 0, kNoBright, true, -1, kWhite, kWhite, 0},
      {"mode 4, blend 0: black", true, kDirect, 4, 0, kNoBright, false, 0, kWhite, kWhite, 0},
      {"mode 11, p 128", true, kDirect, 11, 128, kNoBright, false, -1, 0, kWhite, 0x007F7F7F},
      {"16-bit mode 11, p 128: R 31 to 16", false, kDirect, 11, 128, kNoBright, false, -1, 0, 0xF800, 0x8000},
      {"mode 11, blend 255, p 255: 1", true, kDirect, 11, 255, kNoBright, false, 255, 0, kWhite, 0x00010101},
      {"mode 11, alpha 0: unchanged", true, kAlpha, 11, 200, kNoBright, true, -1, 0, 0x00123456, 0x00123456},
      {"16-bit mode 11, alpha 255, flag off: green keeps more bits", false, kAlpha, 11, 255, kNoBright, false, -1,
       0x00FF0020, 0x07E0, 0x0020},
      {"mode 10, p 128", true, kDirect, 10, 128, kNoBright, false, -1, 0x00323232, 0x00646464, 0x00989898},
      {"mode 10, p 255, black on black", true, kDirect, 10, 255, kNoBright, false, -1, 0, 0, 0x00FEFEFE},
      {"mode 10, p 255, white on white", true, kDirect, 10, 255, kNoBright, false, -1, kWhite, kWhite, 0},
      {"mode 10, brightness 128 on the complement", true, kDirect, 10, 255, 0x808080, false, -1, 0, 0, 0x007F7F7F},
      {"16-bit mode 10, p 128", false, kDirect, 10, 128, kNoBright, false, -1, 0x0280, 0x0140, 0x7B4F},
      {"16-bit mode 10, blend 255, p 255", false, kDirect, 10, 255, kNoBright, false, 255, 0x07FF, 0, 0xF000},
      {"mode 10, alpha 255, blend 255, flag off: 252", true, kAlpha, 10, 255, kNoBright, false, 255, 0xFF000000, 0,
       0x00FCFCFC},
      {"mode 10, alpha 255, blend 255, flag on: 253", true, kAlpha, 10, 255, kNoBright, true, 255, 0xFF000000, 0,
       0x00FDFDFD},
      {"16-bit mode 10, alpha 255, flag on", false, kAlpha, 10, 255, kNoBright, true, -1, 0x00FF07FF, 0, 0xF800},
      {"16-bit mode 10, alpha 255, flag off", false, kAlpha, 10, 255, kNoBright, false, -1, 0x00FF07FF, 0, 0xF000},
      {"mode 10, palette: byte 3 kept", true, kPalette, 10, 255, kNoBright, false, -1, 0xFFFFFFFF, 0x55FFFFFF,
       0x55000000},
  };
  for (int kernel = 0; kernel < 2; ++kernel)
    for (const auto& c : cases) {
      SCOPED_TRACE(::testing::Message() << c.name << (kernel ? " (triangle)" : " (rotated)"));
      Image src(TypeOf(c.is32), 1, 1, c.src);
      // Palette sources store index 7 and put the case's texel in palette entry 7.
      if (c.src == kPalette) {
        src.Set(0, 0, 7);
        src.SetPalette(7, c.texel);
      } else {
        src.Set(0, 0, c.texel);
      }
      src.m.Store->TransparentColor = 0x5A5A;  // matches nothing here
      Image blend(MEMIMG_COLOR_GRAY8, 1, 1);
      // Without a blend image the byte is not used and b stays null.
      blend.Set(0, 0, c.blendByte < 0 ? 0 : static_cast<K_DWORD>(c.blendByte));
      const MEMIMG* b = c.blendByte < 0 ? nullptr : &blend.m;
      // A 2 x 2 destination: (1, 1) must keep its value, showing that the single texel reached
      // only (0, 0).
      Image dst(TypeOf(c.is32), 2, 2);
      dst.Fill(c.before);
      SetMemImgDrawBlendMode(c.mode, c.param);
      SetMemImgDrawBright(c.bright);
      if (kernel == 0) {
        DrawMemImgRotated(&dst.m, &src.m, 0, 0, 0.0f, 1.0f, c.trans, 0, b);
      } else {
        // A one-pixel triangle from (0, 0), (1, 0) and (0, 1) with matching source coordinates,
        // covering only pixel (0, 0).
        const int v[12] = {0, 0, 0, 0, 1, 0, 1, 0, 0, 1, 0, 1};
        DrawMemImgTriangle(&dst.m, &src.m, v, c.trans, b, 0);
      }
      EXPECT_EQ(c.expected, dst.Get(0, 0));
      EXPECT_EQ(c.before, dst.Get(1, 1));
      // The model says the same.
      PixelSettings s = {c.is32, c.src, c.mode, c.param, c.blendByte >= 0, c.bright, c.trans};
      EXPECT_EQ(c.expected, ModelTexel(s, c.src == kPalette ? 7 : c.texel, c.texel,
                                       c.blendByte < 0 ? 0 : c.blendByte, c.before, 0x5A5A));
    }
}

TEST_F(RasterPixelModelTest, BrightnessOffAndOn) {
  struct Case {
    K_DWORD bright;
    K_DWORD expected;
  };
  // Bits 24-31 are ignored; 0xFFFFFE lowers blue by at most one step.
  const Case cases[] = {{0xFFFFFF, 0x00804020}, {0xFFFFFFFF, 0x00804020}, {0x00FFFFFE, 0xAA80401F}};
  // The destination starts at 0xAA000000. At full brightness, with or without bits 24-31 set, the
  // drawn pixel is 0x00804020. With 0xFFFFFE only blue drops, from 0x20 to 0x1F, and the top byte
  // 0xAA remains.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bright);
    Image src(MEMIMG_COLOR_X8R8G8B8, 1, 1);
    src.Set(0, 0, 0x00804020);
    Image dst(MEMIMG_COLOR_X8R8G8B8, 1, 1);
    dst.Set(0, 0, 0xAA000000);
    SetMemImgDrawBright(c.bright);
    DrawMemImgRotated(&dst.m, &src.m, 0, 0, 0.0f, 1.0f, 0, 0, nullptr);
    EXPECT_EQ(c.expected, dst.Get(0, 0));
  }
}

}  // namespace
