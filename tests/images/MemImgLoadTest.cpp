// Loading base images into memory images, rectangle copies between memory images, and the YUV frame decoders.
#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <vector>

#include "Library/Main/KvBaseImage.h"
#include "Library/Main/KvMemImg.h"
#include "Library/Main/KvPixelFormat.h"

namespace {

// Owns one MEMIMG for a test and releases it on scope exit. Get copies one pixel's bytes into a
// zeroed word, sized by the store's colour type, palette and alpha flags, so a 1- or 2-byte pixel
// leaves the rest of the word zero.
struct OwnedMemImg {
  MEMIMG m{};
  ~OwnedMemImg() { ReleaseMemImg(&m); }
  K_DWORD Get(int x, int y) const {
    const int bpp = GetMemImgBytesPerPixel(m.Store->ColorType, m.Store->HasPalette, m.Store->HasAlpha);
    K_DWORD v = 0;
    // Pixels is the record's own origin, so offsets here are relative to the record rather than to
    // the store's first pixel.
    std::memcpy(&v, m.Pixels + y * m.Store->Pitch + x * bpp, bpp);
    return v;
  }
};

// Same wrapper for a BaseImage. Set copies only the first BytesPerPixel bytes of v's storage,
// which is how the palette test stores a byte index through a K_DWORD argument.
struct OwnedBase {
  BaseImage b{};
  ~OwnedBase() { ReleaseBaseImage(&b); }
  K_DWORD Get(int x, int y) const {
    K_DWORD v = 0;
    std::memcpy(&v, b.Pixels + y * b.Pitch + x * b.Format.BytesPerPixel, b.Format.BytesPerPixel);
    return v;
  }
  void Set(int x, int y, K_DWORD v) {
    std::memcpy(b.Pixels + y * b.Pitch + x * b.Format.BytesPerPixel, &v, b.Format.BytesPerPixel);
  }
};

// Each case maps colour type, alpha flag and palette flag to bytes, bits, red mask and alpha mask.
// A palette turns types 0 and 1 into 1-byte pixels. Alpha widens a 16-bit pixel to 4 bytes with
// its alpha mask at bits 16-23. Type 3 stays 2 bytes whatever the flags.
TEST(MemImgFormatTest, SharedFormats) {
  struct Case {
    int colorType, hasAlpha, hasPalette;
    int bytes, bits;
    K_DWORD red, alpha;
  };
  const Case cases[] = {
      {0, 0, 0, 2, 16, 0xF800, 0},          {0, 0, 1, 1, 8, 0xF800, 0},
      {0, 1, 0, 4, 32, 0xF800, 0xFF0000},   {1, 0, 0, 4, 32, 0xFF0000, 0},
      {1, 1, 0, 4, 32, 0xFF0000, 0xFF000000}, {1, 0, 1, 1, 8, 0xFF0000, 0},
      {2, 0, 0, 1, 8, 0xFF, 0xFF},          {3, 1, 1, 2, 16, 0xFFFF, 0xFFFF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.colorType << "/" << c.hasAlpha << "/" << c.hasPalette);
    const PixelFormatInfo* f = GetMemImgPixelFormat(c.colorType, c.hasAlpha, c.hasPalette);
    ASSERT_NE(nullptr, f);
    // Pointer equality: a second lookup with the same flags must return the same record, not a
    // fresh one.
    EXPECT_EQ(f, GetMemImgPixelFormat(c.colorType, c.hasAlpha, c.hasPalette));  // one shared record
    EXPECT_EQ(c.bytes, f->BytesPerPixel);
    EXPECT_EQ(c.bits, f->BitsPerPixel);
    EXPECT_EQ(c.red, f->RedMask);
    EXPECT_EQ(c.alpha, f->AlphaMask);
  }
  EXPECT_EQ(0u, GetMemImgPixelFormat(2, 0, 0)->SpareMask);
  // Colour types outside 0 to 3, as 4 and -1 show, give no format at all.
  EXPECT_EQ(nullptr, GetMemImgPixelFormat(4, 0, 0));
  EXPECT_EQ(nullptr, GetMemImgPixelFormat(-1, 0, 0));
}

// Runs once for a 16-bit store and once for a 32-bit palette store. Index 3 is passed to
// CreateMemImg as the transparent colour, and that shapes the run table checked at the end.
TEST(MemImgLoadTest, PaletteImageWithRunsAndPalette) {
  for (int colorType : {0, 1}) {
    SCOPED_TRACE(colorType);
    OwnedBase base;
    PixelFormatInfo pal{};
    InitPalette8PixelFormat(&pal);
    // Entries are stored blue, green, red. Entry 9 becomes blue 9, green 246 and red 0xF0, which
    // are the values checked below.
    for (int i = 0; i < 256; ++i) {
      pal.Palette[i][0] = static_cast<std::uint8_t>(i);        // blue
      pal.Palette[i][1] = static_cast<std::uint8_t>(255 - i);  // green
      pal.Palette[i][2] = 0xF0;                                // red
    }
    ASSERT_EQ(0, CreateBaseImageWithFormat(4, 2, &pal, &base.b));
    const K_BYTE indices[8] = {3, 3, 9, 0, 1, 3, 3, 3};
    // Fills row by row, so i = 2 puts index 9 at (2, 0), the pixel checked after the load.
    for (int i = 0; i < 8; ++i) base.Set(i % 4, i / 4, indices[i]);
    OwnedMemImg img;
    // The arguments are 4 by 2 pixels, pitch -1 so the pitch is computed, transparent colour 3,
    // the colour type, palette on and alpha off. The ninth argument is 1, which gives the store a
    // run table, and there is no caller buffer.
    ASSERT_EQ(0, CreateMemImg(&img.m, 4, 2, -1, 3, colorType, 1, 0, 1, nullptr));
    // A non-negative result means success. The last argument is 0, so no colour keying is applied.
    EXPECT_LE(0, LoadBaseImageIntoMemImg(&base.b, nullptr, &img.m, 0, 0, 4, 2, 0, 0, 0));
    const MemImgStore* s = img.m.Store;
    // The image uses only four distinct indices (0, 1, 3, 9), yet the expected count is 10. That
    // matches the highest index used plus one.
    EXPECT_EQ(10, s->PaletteCount);
    EXPECT_EQ(9u, img.Get(2, 0));
    if (colorType == 1) {
      // A 32-bit palette entry reads as 0x00RRGGBB: red 0xF0, green 246 (0xF6), blue 9.
      EXPECT_EQ(0x00F0F609u, static_cast<K_DWORD*>(s->Palette)[9]);
    } else {
      // A 16-bit entry keeps the top bits of each channel: 0xF0 << 8 = 0xF000, 244 << 3 = 0x7A0,
      // and 9 >> 3 = 1, giving 0xF7A1.
      EXPECT_EQ((0xF0 & 0xF8) << 8 | (246 & 0xFC) << 3 | 9 >> 3, static_cast<K_WORD*>(s->Palette)[9]);
    }
    // After the load, PaletteCopy must mirror Palette over the full 1024 bytes.
    EXPECT_EQ(0, std::memcmp(s->Palette, s->PaletteCopy, 1024));
    ASSERT_EQ(1, s->RunTableValid);
    // Row 0 holds indices 3, 3, 9, 0: two transparent pixels (0x01), then two opaque (0x41), then
    // the row end 0xC0. Row 1 holds 1, 3, 3, 3: one opaque pixel (0x40), then three transparent
    // (0x02). The low bits carry count minus one.
    const K_BYTE row0[] = {0x01, 0x41, 0xC0};
    const K_BYTE row1[] = {0x40, 0x02, 0xC0};
    EXPECT_EQ(0, std::memcmp(row0, s->RunTable, 3));
    EXPECT_EQ(0, std::memcmp(row1, s->RunTable + 3, 3));
  }
}

TEST(MemImgLoadTest, AlphaImageGetsItsPremultipliedPlaneAndRuns) {
  OwnedBase base;
  ASSERT_EQ(0, CreateARGB8BaseImage(3, 1, &base.b));
  // Alphas 0, 0x80 and 0xFF give one transparent, one translucent and one opaque pixel.
  base.Set(0, 0, 0x00FFFFFF);
  base.Set(1, 0, 0x80FF8040);
  base.Set(2, 0, 0xFF102030);
  OwnedMemImg img;
  ASSERT_EQ(0, CreateMemImg(&img.m, 3, 1, -1, 0, 1, 0, 1, 1, nullptr));
  EXPECT_LE(0, LoadBaseImageIntoMemImg(&base.b, nullptr, &img.m, 0, 0, 3, 1, 0, 0, 0));
  // The store keeps the ARGB value unchanged. The premultiplied form lives in a separate plane.
  EXPECT_EQ(0x80FF8040u, img.Get(1, 0));
  ASSERT_EQ(1, img.m.Store->PremulValid);
  K_DWORD premul;
  std::memcpy(&premul, img.m.PremulPixels + 4, 4);
  // Each colour byte of 0x80FF8040 is scaled by alpha 0x80: 255 becomes 0x7F, 0x80 becomes 0x40
  // and 0x40 becomes 0x20. The alpha byte itself stays 0x80.
  EXPECT_EQ(0x807F4020u, premul);
  ASSERT_EQ(1, img.m.Store->RunTableValid);
  // One transparent pixel (0x00), one translucent (0x80), one opaque (0x40), then the row end.
  const K_BYTE runs[] = {0x00, 0x80, 0x40, 0xC0};
  EXPECT_EQ(0, std::memcmp(runs, img.m.Store->RunTable, 4));
}

// A load of part of the image leaves the run table and premultiplied plane invalid; a later whole load builds them.
TEST(MemImgLoadTest, PartialLoadLeavesDerivedPlanesInvalid) {
  OwnedBase base;
  ASSERT_EQ(0, CreateARGB8BaseImage(4, 4, &base.b));
  FillBaseImage(&base.b, 10, 20, 30, 255);
  OwnedMemImg img;
  ASSERT_EQ(0, CreateMemImg(&img.m, 4, 4, -1, 0, 1, 0, 1, 1, nullptr));
  // A whole-image load is done first so both derived planes are valid before the partial load.
  ASSERT_LE(0, LoadBaseImageIntoMemImg(&base.b, nullptr, &img.m, 0, 0, 4, 4, 0, 0, 0));
  EXPECT_EQ(1, img.m.Store->RunTableValid);
  // Copies source columns 0-1 to destination columns 1-2, because dstX is 1.
  ASSERT_LE(0, LoadBaseImageIntoMemImg(&base.b, nullptr, &img.m, 0, 0, 2, 4, 1, 0, 0));
  EXPECT_EQ(0, img.m.Store->RunTableValid);
  EXPECT_EQ(0, img.m.Store->PremulValid);
  // Pixel (1, 0) holds the fill as alpha 255, red 10 (0x0A), green 20 (0x14) and blue 30 (0x1E).
  EXPECT_EQ(0xFF0A141Eu, img.Get(1, 0));
}

// The store's raw transparent colour is a pixel of its own format; the copier is handed it as 0xRRGGBB.
TEST(MemImgLoadTest, TransparentColourIsUnpackedThroughTheStoreFormat) {
  OwnedBase base;
  ASSERT_EQ(0, CreateXRGB8BaseImage(3, 1, &base.b));
  base.Set(0, 0, 0xFFFF0000);  // pure red
  base.Set(1, 0, 0xFFF80000);  // red that a 0xRRGGBB reading of the raw 16-bit pixel would key
  base.Set(2, 0, 0xFF00FF00);
  OwnedMemImg img;
  // 16-bit with alpha: red 31 in R5G6B5 is 0xF800; the raw value also carries a byte in bits 16-23.
  ASSERT_EQ(0, CreateMemImg(&img.m, 3, 1, -1, 0x00FFF800, 0, 0, 1, 1, nullptr));
  // The last argument 1 turns on keying: pixels equal to the unpacked transparent colour get alpha
  // 0.
  ASSERT_LE(0, LoadBaseImageIntoMemImg(&base.b, nullptr, &img.m, 0, 0, 3, 1, 0, 0, 1));
  // Only the exact 0xFF0000 pixel is keyed, so the 5-bit red of 31 must widen to 255. If it
  // widened to 0xF8, the second pixel would be keyed instead.
  EXPECT_EQ(0u, img.Get(0, 0) >> 16 & 0xFF) << "red keyed to alpha 0";
  EXPECT_EQ(255u, img.Get(1, 0) >> 16 & 0xFF);
  EXPECT_EQ(255u, img.Get(2, 0) >> 16 & 0xFF);
  // 32-bit: the low 24 bits.
  OwnedMemImg img32;
  // The top byte 0xAB of the transparent value plays no part in the match; the key is green
  // 0x00FF00.
  ASSERT_EQ(0, CreateMemImg(&img32.m, 3, 1, -1, 0xAB00FF00, 1, 0, 1, 1, nullptr));
  ASSERT_LE(0, LoadBaseImageIntoMemImg(&base.b, nullptr, &img32.m, 0, 0, 3, 1, 0, 0, 1));
  // The keyed green pixel keeps its colour bytes and loses only its alpha byte.
  EXPECT_EQ(0x0000FF00u, img32.Get(2, 0));
  // Unkeyed pixels keep alpha 255.
  EXPECT_EQ(0xFFFF0000u, img32.Get(0, 0));
}

TEST(MemImgLoadTest, SingleChannelTakesTheRed) {
  OwnedBase base;
  ASSERT_EQ(0, CreateXRGB8BaseImage(2, 1, &base.b));
  base.Set(0, 0, 0xFF7F1020);
  base.Set(1, 0, 0xFF01FFFF);
  OwnedMemImg img;
  // Colour type 2 gives 1-byte pixels, so Get reads a single byte.
  ASSERT_EQ(0, CreateMemImg(&img.m, 2, 1, -1, 0, 2, 0, 0, 1, nullptr));
  ASSERT_LE(0, LoadBaseImageIntoMemImg(&base.b, nullptr, &img.m, 0, 0, 2, 1, 0, 0, 0));
  // Only the red byte survives: 0xFF7F1020 becomes 0x7F, and green and blue are dropped.
  EXPECT_EQ(0x7Fu, img.Get(0, 0));
  EXPECT_EQ(0x01u, img.Get(1, 0));
}

TEST(MemImgLoadTest, AlphaFromASecondImage) {
  OwnedBase base, alpha;
  ASSERT_EQ(0, CreateXRGB8BaseImage(2, 1, &base.b));
  FillBaseImage(&base.b, 1, 2, 3, 255);
  PixelFormatInfo gray{};
  InitGray8PixelFormat(&gray);
  // The one-byte-per-pixel gray image supplies the alpha values that are passed as the second
  // argument.
  ASSERT_EQ(0, CreateBaseImageWithFormat(2, 1, &gray, &alpha.b));
  alpha.b.Pixels[0] = 0x40;
  alpha.b.Pixels[1] = 0xFF;
  OwnedMemImg img;
  ASSERT_EQ(0, CreateMemImg(&img.m, 2, 1, -1, 0, 1, 0, 1, 1, nullptr));
  ASSERT_LE(0, LoadBaseImageIntoMemImg(&base.b, &alpha.b, &img.m, 0, 0, 2, 1, 0, 0, 0));
  // RGB 1, 2, 3 comes from the base image. Alpha 0x40 comes from the gray byte, not from the
  // base's 255.
  EXPECT_EQ(0x40010203u, img.Get(0, 0));
  EXPECT_EQ(0xFF010203u, img.Get(1, 0));
}

// The copier trusts its rectangle: one that leaves either image is refused before anything is written.
TEST(MemImgLoadTest, RectanglesOutsideEitherImageAreRefused) {
  OwnedBase base;
  ASSERT_EQ(0, CreateXRGB8BaseImage(4, 4, &base.b));
  OwnedMemImg img;
  ASSERT_EQ(0, CreateMemImg(&img.m, 4, 4, -1, 0, 1, 0, 0, 1, nullptr));
  struct Case {
    const char* name;
    int srcX, srcY, w, h, dstX, dstY;
  };
  // The checks fail as follows. Source x 2 plus width 3 reaches column 5 of a 4-wide image.
  // Destination x 1 plus width 4 does the same on the other side. Negative coordinates and a zero
  // width fail on their own.
  const Case cases[] = {
      {"past the base image", 2, 0, 3, 4, 0, 0}, {"past the memory image", 0, 0, 4, 4, 1, 0},
      {"negative source", -1, 0, 2, 2, 0, 0},    {"negative destination", 0, 0, 2, 2, 0, -1},
      {"empty", 0, 0, 0, 2, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(-1, LoadBaseImageIntoMemImg(&base.b, nullptr, &img.m, c.srcX, c.srcY, c.w, c.h, c.dstX, c.dstY, 0));
  }
  // A zero-filled record is not a valid memory image, so the load returns -1.
  MEMIMG invalid{};
  EXPECT_EQ(-1, LoadBaseImageIntoMemImg(&base.b, nullptr, &invalid, 0, 0, 1, 1, 0, 0, 0));
}

// Copies are cut to the source and destination views, whatever the caller asks.
TEST(MemImgCopyTest, RectangleCopiesClipToBothViews) {
  struct Case {
    const char* name;
    bool whole;
    K_RECT rect;
    int x, y;
    int result;
    std::vector<K_DWORD> dst;  // 3x3 destination after copying a 4x4 source whose pixel (x, y) is 0x10 * y + x
  };
  // Whole source at (-1, 2): only source row 0, columns 1-3, lands, in destination row 2. Left of
  // the source: cutting two columns off the left moves the destination two columns right, so
  // source (0, 0) lands at (2, 0). Its value 0 matches the cleared background.
  const Case cases[] = {
      {"whole source at (-1, 2)", true, {}, -1, 2, 0, {0, 0, 0, 0, 0, 0, 0x01, 0x02, 0x03}},
      {"rectangle past the source", false, {2, 2, 9, 9}, 0, 0, 0, {0x22, 0x23, 0, 0x32, 0x33, 0, 0, 0, 0}},
      {"rectangle left of the source", false, {-2, 0, 1, 1}, 0, 0, 0, {0, 0, 0x00, 0, 0, 0, 0, 0, 0}},
      {"wholly outside", true, {}, 3, 0, -1, {0, 0, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OwnedMemImg src, dst;
    // The source has no run table (ninth argument 0), while the destination has one, so the copy's
    // effect on the destination's table can be seen.
    ASSERT_EQ(0, CreateMemImg(&src.m, 4, 4, -1, 0, 1, 0, 0, 0, nullptr));
    ASSERT_EQ(0, CreateMemImg(&dst.m, 3, 3, -1, 0, 1, 0, 0, 1, nullptr));
    for (int y = 0; y < 4; ++y)
      for (int x = 0; x < 4; ++x) {
        K_DWORD v = static_cast<K_DWORD>(0x10 * y + x);
        std::memcpy(src.m.Pixels + y * src.m.Store->Pitch + x * 4, &v, 4);
      }
    // The clear covers the padding too, so any pixel the copy leaves alone reads 0.
    std::memset(dst.m.Pixels, 0, static_cast<std::size_t>(dst.m.Store->Pitch) * 3);
    // The flag is set by hand so the test can see a successful copy reset it.
    dst.m.Store->RunTableValid = 1;
    EXPECT_EQ(c.result, CopyMemImgRect(&dst.m, &src.m, c.whole ? nullptr : &c.rect, c.x, c.y));
    // Only the low 24 bits are compared; the top byte is not checked.
    for (int i = 0; i < 9; ++i) EXPECT_EQ(c.dst[i], dst.Get(i % 3, i / 3) & 0xFFFFFF) << "pixel " << i;
    // The refused, wholly-outside case leaves the flag unchecked.
    if (c.result == 0) {
      EXPECT_EQ(0, dst.m.Store->RunTableValid);
    }
  }
}

// ---------------------------------------------------------------------------------------------------------------
// YUV

using DecodeFn = int (*)(const K_BYTE*, int, int, BaseImage*);

// Pairs each decoder with a builder for a one-colour frame. The group size lets the partial-group
// test predict which pixels get written.
struct YuvLayout {
  const char* name;
  DecodeFn decode;
  // Builds a frame of the given size where every pixel has luma `y` and chroma (u, v).
  std::vector<K_BYTE> (*make)(int w, int h, K_BYTE y, K_BYTE u, K_BYTE v);
  int groupW, groupH;  // pixels per chroma pair
};

// Lays out a full Y plane, then a quarter-size V plane, then a quarter-size U plane, with V first.
// Odd sizes round the chroma planes down.
std::vector<K_BYTE> MakeYV12(int w, int h, K_BYTE y, K_BYTE u, K_BYTE v) {
  std::vector<K_BYTE> f(w * h, y);
  f.insert(f.end(), (w / 2) * (h / 2), v);
  f.insert(f.end(), (w / 2) * (h / 2), u);
  return f;
}
// Lays out a Y plane, then h/2 rows of w bytes that alternate U and V, giving one pair for each
// 2x2 block.
std::vector<K_BYTE> MakeNV12(int w, int h, K_BYTE y, K_BYTE u, K_BYTE v) {
  std::vector<K_BYTE> f(w * h, y);
  for (int i = 0; i < w * (h / 2); ++i) f.push_back(i % 2 == 0 ? u : v);
  return f;
}
// Lays out a Y plane, then h rows of w/2 bytes that alternate U and V. Each pair covers four
// pixels of one row, hence the group size of 4 by 1.
std::vector<K_BYTE> MakeNV11(int w, int h, K_BYTE y, K_BYTE u, K_BYTE v) {
  std::vector<K_BYTE> f(w * h, y);
  for (int i = 0; i < (w / 2) * h; ++i) f.push_back(i % 2 == 0 ? u : v);
  return f;
}
// Packed rows are width x 2 bytes: an odd width ends a row in the middle of a group.
std::vector<K_BYTE> MakePacked(int w, int h, std::initializer_list<K_BYTE> group) {
  std::vector<K_BYTE> f;
  for (int y = 0; y < h; ++y)
    for (int i = 0; i < w * 2; ++i) f.push_back(group.begin()[i % 4]);
  return f;
}
std::vector<K_BYTE> MakeYUY2(int w, int h, K_BYTE y, K_BYTE u, K_BYTE v) { return MakePacked(w, h, {y, u, y, v}); }
std::vector<K_BYTE> MakeUYVY(int w, int h, K_BYTE y, K_BYTE u, K_BYTE v) { return MakePacked(w, h, {u, y, v, y}); }
std::vector<K_BYTE> MakeYVYU(int w, int h, K_BYTE y, K_BYTE u, K_BYTE v) { return MakePacked(w, h, {y, v, y, u}); }

// groupW and groupH here must agree with how each builder shares chroma, or the partial-group test
// predicts the wrong pixels.
const YuvLayout kLayouts[] = {
    {"YV12", DecodeYV12Frame, MakeYV12, 2, 2}, {"NV12", DecodeNV12Frame, MakeNV12, 2, 2},
    {"NV11", DecodeNV11Frame, MakeNV11, 4, 1}, {"YUY2", DecodeYUY2Frame, MakeYUY2, 2, 1},
    {"UYVY", DecodeUYVYFrame, MakeUYVY, 2, 1}, {"YVYU", DecodeYVYUFrame, MakeYVYU, 2, 1},
};

TEST(YuvTest, ColoursOfEveryLayout) {
  struct Colour {
    const char* name;
    K_BYTE y, u, v;
    K_DWORD pixel;  // bytes blue, green, red, 255 read as a little-endian word
  };
  const Colour colours[] = {
      {"white", 255, 128, 128, 0xFFFFFFFF},
      {"black", 0, 128, 128, 0xFF000000},
      {"red clamps, green truncates", 128, 128, 255, 0xFFFF2580},  // red 255, green 37, blue 128
      {"blue clamps at 255, red and green truncate", 200, 255, 0, 0xFF14F7FF},
  };
  for (const YuvLayout& l : kLayouts) {
    for (const Colour& c : colours) {
      SCOPED_TRACE(std::string(l.name) + " " + c.name);
      BaseImage img{};
      // A 4x2 frame divides evenly into every layout's groups, so every pixel is written.
      ASSERT_EQ(0, CreateXRGB8BaseImage(4, 2, &img));
      // Pixels are cleared first so that any pixel the decoder skips reads 0 and fails the check.
      std::memset(img.Pixels, 0, static_cast<std::size_t>(img.Pitch) * 2);
      const std::vector<K_BYTE> frame = l.make(4, 2, c.y, c.u, c.v);
      EXPECT_EQ(0, l.decode(frame.data(), 4, 2, &img));
      for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 4; ++x) {
          K_DWORD v;
          std::memcpy(&v, img.Pixels + y * img.Pitch + x * 4, 4);
          EXPECT_EQ(c.pixel, v) << x << "," << y;
        }
      ReleaseBaseImage(&img);
    }
  }
}

// Pixels after the last whole group are left as they were.
TEST(YuvTest, PartialGroupsAreNotWritten) {
  for (const YuvLayout& l : kLayouts) {
    SCOPED_TRACE(l.name);
    const int w = 7, h = 3;
    BaseImage img{};
    // The image is one column and one row larger than the frame, so pixels outside the frame are
    // checked too.
    ASSERT_EQ(0, CreateXRGB8BaseImage(w + 1, h + 1, &img));
    // 0x5A marks every pixel the decoder does not touch.
    std::memset(img.Pixels, 0x5A, static_cast<std::size_t>(img.Pitch) * (h + 1));
    const std::vector<K_BYTE> frame = l.make(w, h, 255, 128, 128);
    EXPECT_EQ(0, l.decode(frame.data(), w, h, &img));
    // With w = 7 and h = 3, the 2x2 layouts write 6 by 2 pixels, NV11 writes 4 by 3, and the
    // packed layouts write 6 by 3.
    const int doneW = w / l.groupW * l.groupW, doneH = h / l.groupH * l.groupH;
    for (int y = 0; y <= h; ++y)
      for (int x = 0; x <= w; ++x) {
        K_DWORD v;
        std::memcpy(&v, img.Pixels + y * img.Pitch + x * 4, 4);
        EXPECT_EQ(x < doneW && y < doneH ? 0xFFFFFFFFu : 0x5A5A5A5Au, v) << x << "," << y;
      }
    ReleaseBaseImage(&img);
  }
}

// Each layout reads its own byte order: a frame with distinct lumas and one chroma shows where each byte goes.
TEST(YuvTest, ByteOrderOfThePackedLayouts) {
  // Two pixels, Y0 = 10, Y1 = 200, U = 128, V = 128: grey 10 then grey 200.
  struct Case {
    const char* name;
    DecodeFn decode;
    std::vector<K_BYTE> frame;
  };
  // The luma bytes are the same for YUY2 and YVYU because both put Y in the even positions. UYVY
  // puts Y in the odd positions.
  const Case cases[] = {
      {"YUY2", DecodeYUY2Frame, {10, 128, 200, 128}},
      {"UYVY", DecodeUYVYFrame, {128, 10, 128, 200}},
      {"YVYU", DecodeYVYUFrame, {10, 128, 200, 128}},
      {"YUY2 chroma", DecodeYUY2Frame, {128, 255, 128, 128}},  // U 255 raises blue only
      {"YVYU chroma", DecodeYVYUFrame, {128, 128, 128, 255}},  // its U is the fourth byte
      {"UYVY chroma", DecodeUYVYFrame, {255, 128, 128, 128}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BaseImage img{};
    ASSERT_EQ(0, CreateXRGB8BaseImage(2, 1, &img));
    ASSERT_EQ(0, c.decode(c.frame.data(), 2, 1, &img));
    K_DWORD p0, p1;
    std::memcpy(&p0, img.Pixels, 4);
    std::memcpy(&p1, img.Pixels + 4, 4);
    // In the chroma cases both pixels share one chroma pair, so they must come out equal.
    if (std::string(c.name).find("chroma") != std::string::npos) {
      EXPECT_EQ(0xFF, p0 & 0xFF) << std::hex << p0;  // blue = 128 + 1.772 x 127 clamps
      EXPECT_EQ(p0, p1);
    } else {
      // Neutral chroma 128 leaves luma unchanged, so grey 10 gives 0x0A in each channel and grey
      // 200 gives 0xC8.
      EXPECT_EQ(0xFF0A0A0Au, p0);
      EXPECT_EQ(0xFFC8C8C8u, p1);
    }
    ReleaseBaseImage(&img);
  }
}

TEST(YuvTest, RefusesWhatWouldBeWrittenOutOfBounds) {
  BaseImage small{};
  ASSERT_EQ(0, CreateXRGB8BaseImage(4, 2, &small));
  BaseImage narrow{};
  PixelFormatInfo rgb565{};
  // A 16-bit 5-6-5 format; a decoder handed this 2-byte-pixel image must refuse it.
  InitPixelFormatFromMasks(&rgb565, 16, 0xF800, 0x7E0, 0x1F, 0, 0, 0, 0);
  ASSERT_EQ(0, CreateBaseImageWithFormat(8, 8, &rgb565, &narrow));
  // 128 bytes cover every layout at the sizes used, so each refusal comes from the checked
  // arguments rather than from a short frame.
  const std::vector<K_BYTE> frame(8 * 8 * 2, 128);
  for (const YuvLayout& l : kLayouts) {
    SCOPED_TRACE(l.name);
    EXPECT_EQ(-1, l.decode(frame.data(), 8, 2, &small)) << "wider than the image";
    EXPECT_EQ(-1, l.decode(frame.data(), 4, 4, &small)) << "higher than the image";
    EXPECT_EQ(-1, l.decode(nullptr, 4, 2, &small));
    EXPECT_EQ(-1, l.decode(frame.data(), 4, 2, nullptr));
    EXPECT_EQ(-1, l.decode(frame.data(), 4, 2, &narrow)) << "2-byte pixels";
    // A negative width is refused.
    EXPECT_EQ(-1, l.decode(frame.data(), -4, 2, &small));
    // A call that fits the 4x2 image exactly still succeeds after all the refusals.
    EXPECT_EQ(0, l.decode(frame.data(), 4, 2, &small));
  }
  ReleaseBaseImage(&small);
  ReleaseBaseImage(&narrow);
}

}  // namespace
