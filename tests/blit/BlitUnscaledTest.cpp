// The unscaled blit: refusals, clipping and its offsets, blend-image alignment, the run-length/per-pixel choice,
// 16-bit pairs, transparent groups, views of part of a store, overlapping memory and stale derived planes.
#include <functional>
#include <string>

#include "BlitTestSupport.h"
#include "Platform/Kernel/KKernelTest.h"

namespace blittest {
namespace {

class BlitUnscaledTest : public BlitTest {};

void FillCoordinates(Image& src) {
  for (int y = 0; y < src.m.Height; ++y)
    for (int x = 0; x < src.m.Width; ++x) src.Set(x, y, static_cast<K_DWORD>(0x00100000 | x | y << 8));
}

TEST_F(BlitUnscaledTest, RefusedDrawsLeaveTheDestination) {
  struct Case {
    const char* name;
    int srcType;
    SourceKind srcKind;
    int dstType;
    SourceKind dstKind;
    int x, y, mode, param;
  };
  const Case cases[] = {
      {"colour types differ", 0, kDirect, 1, kDirect, 0, 0, 0, 255},
      {"destination with palette", 1, kDirect, 1, kPalette, 0, 0, 0, 255},
      {"destination with alpha", 1, kDirect, 1, kAlpha, 0, 0, 0, 255},
      {"single channel images", 2, kDirect, 2, kDirect, 0, 0, 0, 255},
      {"wholly right of the area", 1, kDirect, 1, kDirect, 8, 0, 0, 255},
      {"wholly above the area", 1, kDirect, 1, kDirect, 0, -4, 0, 255},
      {"far away", 1, kDirect, 1, kDirect, 2147483600, 2147483600, 0, 255},
      {"mode 7", 1, kDirect, 1, kDirect, 0, 0, 7, 255},
      {"mode 12", 1, kDirect, 1, kDirect, 0, 0, 12, 255},
      {"mode 1 p 0", 1, kDirect, 1, kDirect, 0, 0, 1, 0},
      {"mode 2 p 0", 1, kDirect, 1, kDirect, 0, 0, 2, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetMemImgDrawBlendMode(c.mode, c.param);
    Image src(c.srcType, 4, 4, c.srcKind);
    FillMemImgRaw(&src.m, nullptr, 0x00ABCDEF);
    Image dst(c.dstType, 8, 8, c.dstKind);
    FillMemImgRaw(&dst.m, nullptr, 0x11223344);
    K_RECT area = {0, 0, 8, 8};
    SetMemImgDrawArea(&area);
    const std::vector<K_BYTE> before = dst.Bytes();
    BlitMemImg(&dst.m, &src.m, c.x, c.y, 0, nullptr);
    EXPECT_EQ(before, dst.Bytes());
  }
}

// A source record of width or height 0 draws nothing.
TEST_F(BlitUnscaledTest, EmptySourceDrawsNothing) {
  Image src(1, 4, 4);
  FillMemImgRaw(&src.m, nullptr, 0x00ABCDEF);
  Image dst(1, 4, 4);
  for (int which : {0, 1}) {
    SCOPED_TRACE(which);
    (which == 0 ? src.m.Width : src.m.Height) = 0;
    BlitMemImg(&dst.m, &src.m, 0, 0, 0, nullptr);
    src.m.Width = src.m.Height = 4;
    EXPECT_EQ(std::vector<K_BYTE>(64, 0), dst.Bytes());
  }
}

// x = -3 on a draw area starting at 0: the first drawn pixel is source column 3, and it meets blend-image column 3.
TEST_F(BlitUnscaledTest, ClippingOffsetsAlignSourceAndBlendImage) {
  Image src(1, 6, 2);
  FillCoordinates(src);
  Image blend(MEMIMG_COLOR_GRAY8, 6, 2);
  blend.Set(3, 1, 255);  // alpha 255 through the threshold table; every other byte maps to 0
  ASSERT_EQ(0, MemImgBlendImageAlphaTable[0]);
  ASSERT_EQ(255, MemImgBlendImageAlphaTable[255]);
  Image dst(1, 4, 4);
  K_RECT area = {0, 0, 4, 4};
  SetMemImgDrawArea(&area);
  BlitMemImg(&dst.m, &src.m, -3, 0, 0, &blend.m);
  // Only destination (0, 1) changed: source (3, 1) mixed with weight 255/256 over black.
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x) {
      SCOPED_TRACE(::testing::Message() << x << "," << y);
      const K_DWORD s = src.Get(3, 1);
      const K_DWORD expected = x == 0 && y == 1 ? (((s & 0xFF) * 255 >> 8) | (((s >> 8 & 0xFF) * 255 >> 8) << 8) |
                                                   (((s >> 16 & 0xFF) * 255 >> 8) << 16))
                                                : 0u;
      EXPECT_EQ(expected, dst.Get(x, y));
    }
  // Without the blend image the same draw copies source columns 3 to 5.
  BlitMemImg(&dst.m, &src.m, -3, 0, 0, nullptr);
  EXPECT_EQ(src.Get(3, 0), dst.Get(0, 0));
  EXPECT_EQ(src.Get(5, 1), dst.Get(2, 1));
  EXPECT_EQ(0u, dst.Get(3, 0));
}

// The draw area is also cut to the destination view: a view of part of a larger store is never drawn past.
TEST_F(BlitUnscaledTest, ClipsToTheDestinationView) {
  Image store(1, 8, 8);
  FillMemImgRaw(&store.m, nullptr, 0x11111111);
  MEMIMG view{};
  ASSERT_EQ(0, DeriveMemImg(&view, &store.m, 2, 2, 3, 3));
  Image src(1, 6, 6);
  FillMemImgRaw(&src.m, nullptr, 0x00222222);
  BlitMemImg(&view, &src.m, -1, -1, 0, nullptr);
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) {
      const bool inside = x >= 2 && x < 5 && y >= 2 && y < 5;
      EXPECT_EQ(inside ? 0x00222222u : 0x11111111u, store.Get(x, y)) << x << "," << y;
    }
  ReleaseMemImg(&view);
}

// Where the run-length path and the per-pixel path differ (the average at p = 128), the choice shows.
TEST_F(BlitUnscaledTest, RunLengthOrPerPixelPath) {
  const K_DWORD S = 0x00030303, D = 0xFF010101;
  const K_DWORD average = ((S >> 1) & 0x7F7F7F) + ((D >> 1) & 0x7F7F7F);  // 0x00010101 with top byte 0
  const K_DWORD general = 0xFF020202;                                      // 1 + floor(2 x 128 / 256)
  struct Case {
    const char* name;
    int transFlag;
    bool validTable;
    int x;
    bool partView;
    K_DWORD expected;
  };
  const Case cases[] = {
      {"flag 1, valid table, unclipped", 1, true, 0, false, general},
      {"flag 2 takes the per-pixel path", 2, true, 0, false, average},
      {"flag 0", 0, true, 0, false, average},
      {"run table not valid", 1, false, 0, false, average},
      {"clipped by one pixel", 1, true, -1, false, average},
      {"view of part of the store", 1, true, 0, true, average},
  };
  SetMemImgDrawBlendMode(1, 128);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Image src(1, 4, 2, kDirect, 0x00FFFFFF, 1);
    FillMemImgRaw(&src.m, nullptr, S);
    if (c.validTable) {
      ASSERT_EQ(0, BuildMemImgRunTable(src.m.Store));
    }
    MEMIMG view{};
    ASSERT_EQ(0, DeriveMemImg(&view, &src.m, 0, 0, c.partView ? 3 : 4, 2));
    Image dst(1, 4, 2);
    FillMemImgRaw(&dst.m, nullptr, D);
    BlitMemImg(&dst.m, &view, c.x, 0, c.transFlag, nullptr);
    EXPECT_EQ(c.expected, dst.Get(1, 1));
    ReleaseMemImg(&view);
  }
}

// The run-length path skips what the table says is transparent and draws the rest.
TEST_F(BlitUnscaledTest, RunLengthPathFollowsTheTable) {
  for (int colorType : {0, 1}) {
    SCOPED_TRACE(colorType);
    const K_DWORD key = colorType == 1 ? 0x00FF00FF : 0xF81F;
    Image src(colorType, 70, 2, kDirect, key, 1);  // a row longer than one run
    for (int y = 0; y < 2; ++y)
      for (int x = 0; x < 70; ++x) src.Set(x, y, (x % 5 == 0 || x > 60) ? key : static_cast<K_DWORD>(x + y));
    ASSERT_EQ(0, BuildMemImgRunTable(src.m.Store));
    Image dst(colorType, 70, 2);
    FillMemImgRaw(&dst.m, nullptr, 0x7777);
    BlitMemImg(&dst.m, &src.m, 0, 0, 1, nullptr);
    for (int y = 0; y < 2; ++y)
      for (int x = 0; x < 70; ++x)
        ASSERT_EQ((x % 5 == 0 || x > 60) ? 0x7777u : static_cast<K_DWORD>(x + y), dst.Get(x, y)) << x << "," << y;
  }
}

// Whole-width pictures whose rows lie back to back in both images: a stretch that reaches a row's end and one that
// starts the next row may be drawn as one, and must still leave every transparent pixel alone. Destinations whose
// rows are not back to back (wider, or a view of part of a store) take the same draw row by row. A store whose
// list of stretches could not be made draws the same from its run table.
TEST_F(BlitUnscaledTest, RunLengthPathOverRowsThatLieBackToBack) {
  constexpr int kW = 80;  // more than one run; rows without padding in both colour types
  // Each row's transparent pixels, so that every kind of row end meets every kind of row start.
  const std::function<bool(int)> rowKinds[] = {
      [](int) { return false; },                       // all drawn
      [](int x) { return x >= 20 && x < 50; },         // a hole in the middle
      [](int x) { return x < 10; },                    // transparent start
      [](int x) { return x >= 70; },                   // transparent end
      [](int) { return true; },                        // nothing drawn
      [](int x) { return x != 0; },                    // only the first pixel
      [](int x) { return x != kW - 1; },               // only the last pixel
      [](int x) { return x % 2 == 1; },                // every other pixel
      [](int x) { return x == 64 || x == 65; },        // a hole where a long run is split
  };
  constexpr int kKinds = static_cast<int>(sizeof rowKinds / sizeof rowKinds[0]);
  // Rows 2n and 2n + 1 take kinds n / kKinds and n % kKinds: every pair of kinds follows each other.
  constexpr int kH = 2 * kKinds * kKinds;
  auto transparent = [&](int x, int y) {
    const int n = y / 2;
    return rowKinds[y % 2 == 0 ? n / kKinds : n % kKinds](x);
  };
  for (int colorType : {0, 1})
    for (bool listed : {true, false}) {
      const K_DWORD key = colorType == 1 ? 0x00FF00FF : 0xF81F;
      Image src(colorType, kW, kH, kDirect, key, 1);
      for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x) src.Set(x, y, transparent(x, y) ? key : static_cast<K_DWORD>(1 + x + y * 97));
      if (!listed) K_TestFailNthHeapCall(2, K_TestHeapFailureScope::ArmingThread);  // the list, after the scratch row
      ASSERT_EQ(0, BuildMemImgRunTable(src.m.Store));
      K_TestClearHeapFailure();
      ASSERT_EQ(listed, src.m.Store->OpaqueSpans != nullptr);
      ASSERT_EQ(src.m.Store->Pitch, kW * src.Bpp());

      struct Case {
        const char* name;
        int storeWidth, storeHeight, viewWidth, y;
      };
      const Case cases[] = {
          {"same size", kW, kH, kW, 0},
          {"taller, drawn lower", kW, kH + 5, kW, 3},
          {"wider", kW + 8, kH, kW + 8, 0},
          {"view of part of a wider store", kW + 16, kH, kW, 0},
      };
      for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " colour type " + std::to_string(colorType) + (listed ? "" : " unlisted"));
        Image store(colorType, c.storeWidth, c.storeHeight);
        FillMemImgRaw(&store.m, nullptr, 0x7777);
        MEMIMG view{};
        ASSERT_EQ(0, DeriveMemImg(&view, &store.m, 0, 0, c.viewWidth, c.storeHeight));
        BlitMemImg(&view, &src.m, 0, c.y, 1, nullptr);
        ReleaseMemImg(&view);
        for (int y = 0; y < c.storeHeight; ++y)
          for (int x = 0; x < c.storeWidth; ++x) {
            const int sy = y - c.y;
            const bool drawn = x < kW && sy >= 0 && sy < kH && !transparent(x, sy);
            ASSERT_EQ(drawn ? src.Get(x, sy) : 0x7777u, store.Get(x, y)) << x << "," << y;
          }
      }
    }
}

// 16-bit raw add: pairs start at each clipped row's first drawn pixel; the last pixel of an odd row is alone; a
// member whose partner is transparent is alone too.
TEST_F(BlitUnscaledTest, SixteenBitPairsStartAtTheFirstDrawnPixel) {
  SetMemImgDrawBlendMode(2, 255);
  struct Case {
    const char* name;
    std::vector<K_DWORD> src;
    int x;
    int transFlag;
    std::vector<K_DWORD> expected;  // destination starts as {0x8000, 0, 0x8000, 0}
  };
  const Case cases[] = {
      {"pair then lone pixel", {0x8000, 0, 0x8000}, 0, 0, {0xF800, 0x0001, 0xF800, 0}},
      {"clipped: the pair starts at source column 1", {0x1234, 0x8000, 0, 0x8000}, -1, 0,
       {0xF800, 0x0001, 0xF800, 0}},
      {"partner transparent", {0x8000, 0xF81F}, 0, 1, {0xF800, 0, 0x8000, 0}},
      {"both transparent", {0xF81F, 0xF81F}, 0, 1, {0x8000, 0, 0x8000, 0}},
      {"transparent not honoured with flag 0", {0x8000, 0xF81F}, 0, 0, {0xF800, 0xF01F, 0x8000, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int w = static_cast<int>(c.src.size());
    Image src(0, w, 1, kDirect, 0xF81F);
    for (int x = 0; x < w; ++x) src.Set(x, 0, c.src[x]);
    Image dst(0, 4, 1);
    const K_DWORD start[4] = {0x8000, 0, 0x8000, 0};
    for (int x = 0; x < 4; ++x) dst.Set(x, 0, start[x]);
    BlitMemImg(&dst.m, &src.m, c.x, 0, c.transFlag, nullptr);
    for (int x = 0; x < 4; ++x) EXPECT_EQ(c.expected[x], dst.Get(x, 0)) << "pixel " << x;
  }
}

// Palette sources: transparent indices in groups, and indices past PaletteCount read the store's own palette.
TEST_F(BlitUnscaledTest, PaletteTransparencyAndIndices) {
  Image src(1, 8, 2, kPalette, 9);
  for (int i = 0; i < 256; ++i) src.SetPalette(i, 0x00010000u * (i & 0xFF) + 0x20);
  src.m.Store->PaletteCount = 2;
  for (int x = 0; x < 8; ++x) {
    src.Set(x, 0, 9);                 // a whole row of the transparent index
    src.Set(x, 1, x == 5 ? 200 : 9);  // one group of four with one visible index, past PaletteCount
  }
  Image dst(1, 8, 2);
  FillMemImgRaw(&dst.m, nullptr, 0x44444444);
  BlitMemImg(&dst.m, &src.m, 0, 0, 1, nullptr);
  for (int x = 0; x < 8; ++x) {
    EXPECT_EQ(0x44444444u, dst.Get(x, 0)) << x;
    EXPECT_EQ(x == 5 ? 0x00C80020u : 0x44444444u, dst.Get(x, 1)) << x;
  }
}

// A graphic drawn onto its own store: the result is as if the source had been read before any write.
TEST_F(BlitUnscaledTest, OverlappingSourceAndDestination) {
  std::mt19937 rng(3);
  for (int mode : {0, 1}) {
    for (int shift : {-1, 1}) {
      SCOPED_TRACE(::testing::Message() << "mode " << mode << " shift " << shift);
      SetMemImgDrawBlendMode(mode, 100);
      Image store(1, 8, 4);
      store.Randomize(rng);
      Image copy(1, 8, 4);
      copy.SetBytes(store.Bytes());
      Image expected(1, 8, 4);
      expected.SetBytes(store.Bytes());
      MEMIMG part{};
      ASSERT_EQ(0, DeriveMemImg(&part, &store.m, 1, 1, 6, 3));
      MEMIMG copyPart{};
      ASSERT_EQ(0, DeriveMemImg(&copyPart, &copy.m, 1, 1, 6, 3));
      BlitMemImg(&expected.m, &copyPart, 1 + shift, shift > 0 ? 0 : 1, 0, nullptr);
      BlitMemImg(&store.m, &part, 1 + shift, shift > 0 ? 0 : 1, 0, nullptr);
      EXPECT_TRUE(SamePixels(expected, store));
      ReleaseMemImg(&part);
      ReleaseMemImg(&copyPart);
    }
  }
}

// Every write into a store makes its run table and premultiplied plane stale, so a later transparent blit does
// not follow runs that describe the old pixels.
TEST_F(BlitUnscaledTest, DrawingIntoAStoreInvalidatesItsDerivedPlanes) {
  enum Writer { kBlit, kStretch, kFill };
  for (Writer w : {kBlit, kStretch, kFill}) {
    SCOPED_TRACE(static_cast<int>(w));
    Image target(1, 4, 1, kDirect, 0x00FF00FF, 1);
    FillMemImgRaw(&target.m, nullptr, 0x00FF00FF);
    ASSERT_EQ(0, BuildMemImgRunTable(target.m.Store));
    Image src(1, 4, 1);
    FillMemImgRaw(&src.m, nullptr, 0x00123456);
    K_RECT r = {4, 0, 0, 1};
    if (w == kBlit) BlitMemImg(&target.m, &src.m, 0, 0, 0, nullptr);
    if (w == kStretch) StretchBlitMemImg(&target.m, &src.m, &r, 0, nullptr);
    if (w == kFill) FillMemImgRaw(&target.m, nullptr, 0x00123456);
    EXPECT_EQ(0, target.m.Store->RunTableValid);
    EXPECT_EQ(0, target.m.Store->PremulValid);
    // The target, now opaque everywhere, drawn with flag 1 covers the whole destination.
    Image dst(1, 4, 1);
    BlitMemImg(&dst.m, &target.m, 0, 0, 1, nullptr);
    EXPECT_EQ(0x00123456u, dst.Get(0, 0));
    EXPECT_EQ(0x00123456u, dst.Get(3, 0));
  }
}

// A blend image smaller than the drawn part of the source would be read past its end: nothing is drawn.
TEST_F(BlitUnscaledTest, TooSmallBlendImageDrawsNothing) {
  Image src(1, 4, 4);
  FillMemImgRaw(&src.m, nullptr, 0x00ABCDEF);
  Image blend(MEMIMG_COLOR_GRAY8, 3, 4);
  FillMemImgRaw(&blend.m, nullptr, 255);
  Image dst(1, 4, 4);
  BlitMemImg(&dst.m, &src.m, 0, 0, 0, &blend.m);
  EXPECT_EQ(std::vector<K_BYTE>(64, 0), dst.Bytes());
  K_RECT r = {0, 0, 8, 8};
  StretchBlitMemImg(&dst.m, &src.m, &r, 0, &blend.m);
  EXPECT_EQ(std::vector<K_BYTE>(64, 0), dst.Bytes());
  // Clipped so that only the covered columns are drawn, the same blend image is enough.
  K_RECT area = {0, 0, 3, 4};
  SetMemImgDrawArea(&area);
  BlitMemImg(&dst.m, &src.m, 0, 0, 0, &blend.m);
  EXPECT_NE(0u, dst.Get(2, 3));
  EXPECT_EQ(0u, dst.Get(3, 3));
}

}  // namespace
}  // namespace blittest
