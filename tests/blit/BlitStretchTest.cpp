// The stretched and mirrored blit: which source pixel each destination pixel takes under both stepping rules,
// clipping, the hand-off to the unscaled kernel, and draws outside the caller's contract.
#include <cstdlib>

#include "BlitTestSupport.h"

namespace blittest {
namespace {

class BlitStretchTest : public BlitTest {};

// A 32-bit source whose pixel (x, y) holds x in blue and y in green.
void FillCoordinates(Image& src) {
  for (int y = 0; y < src.m.Height; ++y)
    for (int x = 0; x < src.m.Width; ++x) src.Set(x, y, static_cast<K_DWORD>(x | y << 8));
}

enum Stepping { kCopy, kGeneral };

// Mode 0 without bright is a plain copy (copy stepping); a bright that leaves blue and green alone turns it into
// a general variant with the same colours.
void SetStepping(Stepping s) {
  SetMemImgDrawBlendMode(0, 255);
  SetMemImgDrawBright(s == kCopy ? 0xFFFFFF : 0x00FFFF);
}

std::vector<int> Columns(int srcW, int x1, int x2, Stepping s, int dstW = 16) {
  Image src(1, srcW, 1);
  FillCoordinates(src);
  Image dst(1, dstW, 1);
  FillMemImgRaw(&dst.m, nullptr, 0xFFFFFFFF);
  SetStepping(s);
  K_RECT r = {x1, 0, x2, 1};
  StretchBlitMemImg(&dst.m, &src.m, &r, 0, nullptr);
  std::vector<int> out;
  for (int x = 0; x < dstW; ++x)
    if (dst.Get(x, 0) != 0xFFFFFFFF) out.push_back(static_cast<int>(dst.Get(x, 0) & 0xFF));
  return out;
}

TEST_F(BlitStretchTest, ColumnsUnderBothSteppingRules) {
  struct Case {
    const char* name;
    int srcW, x1, x2;
    Stepping stepping;
    std::vector<int> expected;
  };
  const Case cases[] = {
      {"3 to 7", 3, 0, 7, kGeneral, {0, 0, 0, 1, 1, 2, 2}},
      {"3 to 7 copy", 3, 0, 7, kCopy, {0, 0, 0, 1, 1, 2, 2}},
      {"3 to 7 mirrored", 3, 7, 0, kGeneral, {2, 2, 2, 1, 1, 0, 0}},
      {"3 to 7 mirrored copy", 3, 7, 0, kCopy, {2, 2, 2, 1, 1, 0, 0}},
      {"4 to 2", 4, 0, 2, kGeneral, {0, 2}},
      {"4 to 2 copy", 4, 0, 2, kCopy, {0, 1}},
      {"4 to 2 mirrored", 4, 2, 0, kGeneral, {3, 1}},
      {"4 to 2 mirrored copy", 4, 2, 0, kCopy, {3, 2}},
      {"10 to 3", 10, 0, 3, kGeneral, {0, 3, 6}},
      {"10 to 3 copy", 10, 0, 3, kCopy, {0, 3, 6}},
      {"6 to 4", 6, 0, 4, kGeneral, {0, 1, 3, 4}},
      {"6 to 4 copy", 6, 0, 4, kCopy, {0, 1, 3, 4}},
      {"4 to 8", 4, 0, 8, kGeneral, {0, 0, 1, 1, 2, 2, 3, 3}},
      {"4 to 8 copy", 4, 0, 8, kCopy, {0, 0, 1, 1, 2, 2, 3, 3}},
      {"same size mirrored", 4, 4, 0, kGeneral, {3, 2, 1, 0}},
      {"same size mirrored copy", 4, 4, 0, kCopy, {3, 2, 1, 0}},
      {"clipped on the left", 3, -2, 5, kGeneral, {0, 1, 1, 2, 2}},
      {"clipped on the left copy", 3, -2, 5, kCopy, {0, 1, 1, 2, 2}},
      {"empty", 3, 4, 4, kGeneral, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.expected, Columns(c.srcW, c.x1, c.x2, c.stepping));
  }
}

TEST_F(BlitStretchTest, RowsStepLikeColumns) {
  for (Stepping s : {kCopy, kGeneral}) {
    for (bool mirror : {false, true}) {
      SCOPED_TRACE(std::string(s == kCopy ? "copy" : "general") + (mirror ? " mirrored" : ""));
      Image src(1, 1, 4);
      FillCoordinates(src);
      Image dst(1, 1, 8);
      FillMemImgRaw(&dst.m, nullptr, 0xFFFFFFFF);
      SetStepping(s);
      K_RECT r = mirror ? K_RECT{0, 2, 1, 0} : K_RECT{0, 0, 1, 2};
      StretchBlitMemImg(&dst.m, &src.m, &r, 0, nullptr);
      std::vector<int> rows = {static_cast<int>(dst.Get(0, 0) >> 8 & 0xFF), static_cast<int>(dst.Get(0, 1) >> 8 & 0xFF)};
      const std::vector<int> expected = s == kGeneral ? (mirror ? std::vector<int>{3, 1} : std::vector<int>{0, 2})
                                                      : (mirror ? std::vector<int>{3, 2} : std::vector<int>{0, 1});
      EXPECT_EQ(expected, rows);
      EXPECT_EQ(0xFFFFFFFFu, dst.Get(0, 2));
    }
  }
}

// Clipping by the draw area never changes which source pixel a visible destination pixel takes. The first
// accumulator of a clipped draw is the general stepping's, so under the copy stepping this holds for enlargements;
// a shrunk copy clipped at its start takes the general stepping's column (see ClippedShrunkCopyStartsOnTheGeneralColumn).
TEST_F(BlitStretchTest, ClippedDrawsMatchTheUnclippedDraw) {
  Image src(1, 5, 4);
  FillCoordinates(src);
  const K_RECT rects[] = {{0, 0, 13, 11}, {13, 11, 0, 0}, {0, 0, 3, 2}, {12, 0, 0, 3}};
  for (const K_RECT& r : rects) {
    for (Stepping s : {kCopy, kGeneral}) {
      const bool shrunk = std::abs(r.right - r.left) < 5 || std::abs(r.bottom - r.top) < 4;
      if (s == kCopy && shrunk) continue;
      SCOPED_TRACE(::testing::Message() << r.left << "," << r.top << "," << r.right << "," << r.bottom << " "
                                        << (s == kCopy ? "copy" : "general"));
      SetStepping(s);
      Image whole(1, 16, 16);
      FillMemImgRaw(&whole.m, nullptr, 0xFFFFFFFF);
      K_RECT open = {0, 0, 16, 16};
      SetMemImgDrawArea(&open);
      StretchBlitMemImg(&whole.m, &src.m, &r, 0, nullptr);
      Image clipped(1, 16, 16);
      FillMemImgRaw(&clipped.m, nullptr, 0xFFFFFFFF);
      K_RECT area = {2, 1, 9, 7};
      SetMemImgDrawArea(&area);
      StretchBlitMemImg(&clipped.m, &src.m, &r, 0, nullptr);
      for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x) {
          const bool inside = x >= 2 && x < 9 && y >= 1 && y < 7;
          ASSERT_EQ(inside ? whole.Get(x, y) : 0xFFFFFFFFu, clipped.Get(x, y)) << "pixel " << x << ", " << y;
        }
    }
  }
}

TEST_F(BlitStretchTest, ClippedShrunkCopyStartsOnTheGeneralColumn) {
  // 4 columns into 2: the copy stepping takes 0 and 1 unclipped; clipped to the second column it starts from the
  // offset into the unclipped rectangle, floor(1 x 65536 / ratio) = 2.
  EXPECT_EQ((std::vector<int>{0, 1}), Columns(4, 0, 2, kCopy));
  K_RECT area = {1, 0, 16, 1};
  SetMemImgDrawArea(&area);
  EXPECT_EQ((std::vector<int>{2}), Columns(4, 0, 2, kCopy));
}

// A same-size rectangle that is not mirrored goes to the unscaled kernel, special cases included.
TEST_F(BlitStretchTest, SameSizeHandsOffToTheUnscaledKernel) {
  std::mt19937 rng(5);
  Image src(1, 5, 3, kDirect, 0, 1);
  src.Randomize(rng);
  ASSERT_EQ(0, BuildMemImgRunTable(src.m.Store));
  for (int mode : {1, 2}) {
    SCOPED_TRACE(mode);
    SetMemImgDrawBlendMode(mode, mode == 1 ? 128 : 255);  // the average and the raw add exist only unscaled
    Image a(1, 8, 6), b(1, 8, 6);
    a.Randomize(rng);
    b.SetBytes(a.Bytes());
    K_RECT r = {2, 1, 7, 4};
    StretchBlitMemImg(&a.m, &src.m, &r, 2, nullptr);
    BlitMemImg(&b.m, &src.m, 2, 1, 2, nullptr);
    EXPECT_TRUE(SamePixels(a, b));
  }
}

// The stretched kernel has none of the unscaled kernel's special cases except the 255-subtract.
TEST_F(BlitStretchTest, DiffersFromTheUnscaledKernelWhereTheSpecialCasesDo) {
  struct Case {
    const char* name;
    int colorType;
    SourceKind kind;
    int mode, param;
    K_DWORD src, dst;
    bool differs;
  };
  const Case cases[] = {
      {"alpha source copy", 1, kAlpha, 0, 0, 0xFFFFFFFF, 0x00000000, true},
      {"average", 1, kDirect, 1, 128, 0x00030303, 0x00010101, true},
      {"6-bit lerp", 0, kDirect, 1, 200, 0xFFFF, 0x0000, true},
      {"raw add", 1, kDirect, 2, 255, 0, 0x00FF8181, true},
      {"raw subtract", 1, kDirect, 3, 255, 0x00203010, 0x00102030, false},
      {"general mix", 1, kDirect, 1, 64, 0x00FF0000, 0x000000FF, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetMemImgDrawBlendMode(c.mode, c.param);
    // One pixel: a mirrored 1x1 rectangle is drawn by the stretched kernel with a ratio of exactly one.
    Image src(c.colorType, 1, 1, c.kind, 0xFFFFFFFF);
    src.Set(0, 0, c.src);
    Image unscaled(c.colorType, 1, 1), stretched(c.colorType, 1, 1);
    unscaled.Set(0, 0, c.dst);
    stretched.Set(0, 0, c.dst);
    BlitMemImg(&unscaled.m, &src.m, 0, 0, 0, nullptr);
    K_RECT r = {1, 0, 0, 1};
    StretchBlitMemImg(&stretched.m, &src.m, &r, 0, nullptr);
    EXPECT_EQ(c.differs, unscaled.Get(0, 0) != stretched.Get(0, 0))
        << std::hex << unscaled.Get(0, 0) << " " << stretched.Get(0, 0);
  }
}

TEST_F(BlitStretchTest, RefusalsAndDrawsOutsideTheContractLeaveTheDestination) {
  struct Case {
    const char* name;
    int srcType, srcW, srcH;
    SourceKind kind;
    int dstType;
    SourceKind dstKind;
    K_RECT rect;
    int mode;
  };
  const Case cases[] = {
      {"colour types differ", 0, 4, 4, kDirect, 1, kDirect, {0, 0, 8, 8}, 0},
      {"destination with palette", 1, 4, 4, kDirect, 1, kPalette, {0, 0, 8, 8}, 0},
      {"destination with alpha", 1, 4, 4, kDirect, 1, kAlpha, {0, 0, 8, 8}, 0},
      {"zero width", 1, 4, 4, kDirect, 1, kDirect, {3, 0, 3, 8}, 0},
      {"zero height", 1, 4, 4, kDirect, 1, kDirect, {0, 5, 8, 5}, 0},
      {"outside the draw area", 1, 4, 4, kDirect, 1, kDirect, {20, 20, 28, 28}, 0},
      {"mode 5", 1, 4, 4, kDirect, 1, kDirect, {0, 0, 8, 8}, 5},
      {"negative mode", 1, 4, 4, kDirect, 1, kDirect, {0, 0, 8, 8}, -3},
      // Outside the contract: a ratio of 0 would never advance, huge sizes would overflow 32 bits.
      {"source 65537 times wider", 1, 65537, 1, kDirect, 1, kDirect, {0, 0, 1, 1}, 0},
      {"rectangle of 40000", 1, 4, 4, kDirect, 1, kDirect, {-40000, 0, 40000, 8}, 0},
      {"far offset", 1, 4, 4, kDirect, 1, kDirect, {-2000000000, -2000000000, 2000000000, 2000000000}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetMemImgDrawBlendMode(c.mode, 255);
    Image src(c.srcType, c.srcW, c.srcH, c.kind);
    FillMemImgRaw(&src.m, nullptr, 0x00ABCDEF);
    Image dst(c.dstType, 8, 8, c.dstKind);
    FillMemImgRaw(&dst.m, nullptr, 0x11223344);
    const std::vector<K_BYTE> before = dst.Bytes();
    K_RECT area = {0, 0, 8, 8};
    SetMemImgDrawArea(&area);
    StretchBlitMemImg(&dst.m, &src.m, &c.rect, 0, nullptr);
    if (std::string(c.name) == "rectangle of 40000" || std::string(c.name) == "far offset") {
      // Within the contract's arithmetic these draw the one source pixel that covers the visible part.
      EXPECT_EQ(0x00ABCDEFu, dst.Get(0, 0));
    } else {
      EXPECT_EQ(before, dst.Bytes());
    }
  }
}

// A source of width 0 (a view cannot be made so, but a store record can hold it) draws nothing.
TEST_F(BlitStretchTest, EmptySourceDrawsNothing) {
  Image src(1, 4, 4);
  Image dst(1, 8, 8);
  FillMemImgRaw(&dst.m, nullptr, 0x11223344);
  const std::vector<K_BYTE> before = dst.Bytes();
  src.m.Width = 0;
  K_RECT r = {0, 0, 8, 8};
  StretchBlitMemImg(&dst.m, &src.m, &r, 0, nullptr);
  src.m.Width = 4;
  src.m.Height = 0;
  StretchBlitMemImg(&dst.m, &src.m, &r, 0, nullptr);
  src.m.Height = 4;
  EXPECT_EQ(before, dst.Bytes());
}

}  // namespace
}  // namespace blittest
