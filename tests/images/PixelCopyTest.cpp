// The pixel conversion copier: every fast path against the general path on the same input, each option, both
// dither modes, float layouts and the mended cases.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "Library/Main/KvPixelCopy.h"
#include "Library/Main/KvPixelCopyInternal.h"
#include "Library/Main/KvPixelFormat.h"

namespace {

// Builds a packed layout from a total bit count and four channel masks. The last three arguments
// are zero because they are the per-channel count, width and float flag used only by Float.
PixelFormatInfo Layout(int bits, std::uint32_t r, std::uint32_t g, std::uint32_t b, std::uint32_t a) {
  PixelFormatInfo f;
  InitPixelFormatFromMasks(&f, bits, r, g, b, a, 0, 0, 0);
  return f;
}
// The record is zeroed first because the palette initialiser leaves the palette bytes as they
// were. Index 0 holds blue, 1 green and 2 red; see Rgb. For example, entry 9 gets blue 66, green 9
// and red 246.
PixelFormatInfo Pal8() {
  PixelFormatInfo f;
  std::memset(&f, 0, sizeof f);
  InitPalette8PixelFormat(&f);
  // Distinct entries, so the nearest entry of an entry's own colour is that entry.
  for (int i = 0; i < 256; ++i) {
    f.Palette[i][0] = static_cast<std::uint8_t>(i * 7 + 3);
    f.Palette[i][1] = static_cast<std::uint8_t>(i);
    f.Palette[i][2] = static_cast<std::uint8_t>(255 - i);
  }
  return f;
}
// Describes a per-pixel run of count channels, each bits wide, with the float flag set and no
// masks. The byte size is count times bits over 8, so Float(4, 16) is 8 bytes.
PixelFormatInfo Float(int count, int bits) {
  PixelFormatInfo f;
  InitPixelFormatFromMasks(&f, 0, 0, 0, 0, 0, count, bits, 1);
  return f;
}
// These are built during static initialisation and shared read-only by every test below. The X
// layouts leave their top bits as spare bits, while the A layouts use those bits for alpha.
const PixelFormatInfo kRGB24 = Layout(24, 0xFF0000, 0xFF00, 0xFF, 0);
const PixelFormatInfo kXRGB8 = Layout(32, 0xFF0000, 0xFF00, 0xFF, 0);
const PixelFormatInfo kARGB8 = Layout(32, 0xFF0000, 0xFF00, 0xFF, 0xFF000000u);
const PixelFormatInfo kR5G6B5 = Layout(16, 0xF800, 0x7E0, 0x1F, 0);
const PixelFormatInfo kX1R5G5B5 = Layout(16, 0x7C00, 0x3E0, 0x1F, 0);
const PixelFormatInfo kA1R5G5B5 = Layout(16, 0x7C00, 0x3E0, 0x1F, 0x8000);
const PixelFormatInfo kA4R4G4B4 = Layout(16, 0xF00, 0xF0, 0xF, 0xF000);
const PixelFormatInfo kPal8 = Pal8();

// A pixel buffer with a padded pitch.
struct Buffer {
  PixelFormatInfo format;
  int width, height, pitch;
  std::vector<std::uint8_t> bytes;
  // The pitch is 5 bytes wider than a row, so a copier that steps rows by width rather than pitch
  // writes into the wrong place. All bytes start at zero, which later tests read back as
  // "untouched".
  Buffer(const PixelFormatInfo& f, int w, int h)
      : format(f), width(w), height(h), pitch(w * f.BytesPerPixel + 5), bytes(static_cast<std::size_t>(pitch) * h, 0) {}
  // No bounds check is made: callers keep x and y inside width and height.
  std::uint8_t* at(int x, int y) { return bytes.data() + y * pitch + x * format.BytesPerPixel; }
  // Reads the pixel little-endian and stops at 4 bytes. For float layouts wider than 4 bytes only
  // the first 4 bytes are seen, which is why the float test compares raw bytes instead.
  std::uint32_t get(int x, int y) {
    std::uint32_t v = 0;
    // For 24-bit formats only 3 bytes are read, so the top byte of the result is always 0.
    for (int b = 0; b < format.BytesPerPixel && b < 4; ++b) v |= static_cast<std::uint32_t>(at(x, y)[b]) << (8 * b);
    return v;
  }
  void set(int x, int y, std::uint32_t v) {
    // Writes only the low BytesPerPixel bytes of v, so the top bits of a 32-bit value are dropped
    // for 16- and 24-bit layouts.
    for (int b = 0; b < format.BytesPerPixel && b < 4; ++b) at(x, y)[b] = static_cast<std::uint8_t>(v >> (8 * b));
  }
  // Deterministic noise; spare bits set as every writer leaves them.
  void fillNoise(std::uint32_t seed) {
    // A linear congruential step keeps its top byte, so a given seed always gives the same bytes.
    // The padding bytes past each row keep this noise too.
    for (auto& b : bytes) {
      seed = seed * 1664525u + 1013904223u;
      b = static_cast<std::uint8_t>(seed >> 24);
    }
    // Float layouts have no spare mask to apply (SpareMask is 0 for them in the format tests), so
    // only packed layouts get the second pass.
    if (format.IsFloat) return;
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) set(x, y, get(x, y) | format.SpareMask);
  }
};

// Each field feeds the same-named trailing argument of CopyPixelsWithConversion, and zero means
// the option is off. alpha, when set, names a separate image whose pixels supply alpha.
struct Options {
  int mirror = 0, transToAlpha = 0;
  std::uint32_t keyColor = 0;
  int ditherMode = 0, alphaOnly = 0, alphaFromRed = 0, colorKey = 0, paletteRemap = 0;
  const Buffer* alpha = nullptr;
};

// Without an alpha image, the data pointer, pitch and format are passed as null, 0 and null
// together. The returned value is the copier's own result: 0 on the successes below and -1 for an
// empty rectangle.
int Copy(Buffer& dst, const Buffer& src, K_RECT rect, int dstX, int dstY, const Options& o = {}) {
  return CopyPixelsWithConversion(dst.bytes.data(), dst.pitch, &dst.format, src.bytes.data(), src.pitch, &src.format,
                                  o.alpha ? o.alpha->bytes.data() : nullptr, o.alpha ? o.alpha->pitch : 0,
                                  o.alpha ? &o.alpha->format : nullptr, dstX, dstY, &rect, o.mirror, o.transToAlpha,
                                  o.keyColor, o.ditherMode, o.alphaOnly, o.alphaFromRed, o.colorKey, o.paletteRemap);
}

// Forces the general path for the lifetime of the object. The destructor switches it back, so a
// copy made after the guard's scope uses whichever path the copier picks.
struct GeneralOnly {
  GeneralOnly() { SetPixelCopyGeneralPathOnly(1); }
  ~GeneralOnly() { SetPixelCopyGeneralPathOnly(0); }
};

// Names the first differing pixel.
::testing::AssertionResult SamePixels(Buffer& a, Buffer& b) {
  // Only the width-by-height pixels are compared, not the row padding. The report shows both
  // values as read by get, in hex.
  for (int y = 0; y < a.height; ++y)
    for (int x = 0; x < a.width; ++x)
      if (std::memcmp(a.at(x, y), b.at(x, y), a.format.BytesPerPixel) != 0)
        return ::testing::AssertionFailure() << "first difference at " << x << "," << y << ": " << std::hex << a.get(x, y)
                                             << " vs " << b.get(x, y);
  return ::testing::AssertionSuccess();
}

std::uint32_t Rgb(const PixelFormatInfo& pal, int i) {
  // Repacks entry i as 0xRRGGBB from red [2], green [1] and blue [0]. For kPal8 entry 9 that is
  // 0xF60942.
  return static_cast<std::uint32_t>(pal.Palette[i][2]) << 16 | pal.Palette[i][1] << 8 | pal.Palette[i][0];
}

struct PathCase {
  const char* name;
  PixelFormatInfo src, dst;
  Options options;
  bool plantKey;  // write keyColor's pixel into the source at a few places
};

TEST(PixelCopy, EveryFastPathMatchesTheGeneralPath) {
  // The same indices map to other colours here because green becomes 255 - i, so a remap has to
  // translate indices rather than copy them.
  PixelFormatInfo otherPal = Pal8();
  for (int i = 0; i < 256; ++i) otherPal.Palette[i][1] = static_cast<std::uint8_t>(255 - i);
  Options remap;
  remap.paletteRemap = 1;
  Options mirror;
  mirror.mirror = 1;
  Options key;
  key.colorKey = 1;
  // The top byte is set so that the planted 32-bit pixel also carries the spare byte that
  // fillNoise leaves set.
  key.keyColor = 0xFF123456u;
  Options trans;
  trans.transToAlpha = 1;
  trans.keyColor = 0x123456;
  Options transMirror = trans;
  transMirror.mirror = 1;
  Options key16;
  key16.colorKey = 1;
  key16.keyColor = 0x1234;
  Options transPal;
  transPal.transToAlpha = 1;
  transPal.keyColor = Rgb(kPal8, 9);
  const PathCase cases[] = {
      {"palette remap", kPal8, otherPal, remap, false},
      {"16-bit into palette by nearest colour", kR5G6B5, kPal8, {}, false},
      {"24-bit into palette by nearest colour", kRGB24, kPal8, {}, false},
      {"32-bit into palette by nearest colour", kXRGB8, kPal8, {}, false},
      {"index copy", kPal8, kPal8, {}, false},
      {"index copy mirrored", kPal8, kPal8, mirror, false},
      {"same layout 32", kXRGB8, kXRGB8, {}, false},
      {"same layout 24 mirrored", kRGB24, kRGB24, mirror, false},
      {"same layout 16 mirrored", kR5G6B5, kR5G6B5, mirror, false},
      {"same layout 32 colour key", kXRGB8, kXRGB8, key, true},
      {"same layout 24 colour key", kRGB24, kRGB24, key, true},
      {"transparent colour, same colour 32", kXRGB8, kARGB8, trans, true},
      {"transparent colour, same colour 16", kX1R5G5B5, kA1R5G5B5, trans, true},
      {"transparent colour, same colour 32 mirrored", kXRGB8, kARGB8, transMirror, true},
      {"same layout 16 colour key", kR5G6B5, kR5G6B5, key16, true},
      {"palette to X8R8G8B8", kPal8, kXRGB8, {}, false},
      {"palette to X1R5G5B5", kPal8, kX1R5G5B5, {}, false},
      {"palette to R5G6B5", kPal8, kR5G6B5, {}, false},
      {"R8G8B8 to X8R8G8B8", kRGB24, kXRGB8, {}, false},
      {"R8G8B8 to R5G6B5", kRGB24, kR5G6B5, {}, false},
      {"R8G8B8 to X1R5G5B5", kRGB24, kX1R5G5B5, {}, false},
      {"X8R8G8B8 to R5G6B5", kXRGB8, kR5G6B5, {}, false},
      {"R5G6B5 to X1R5G5B5", kR5G6B5, kX1R5G5B5, {}, false},
      {"palette to A8R8G8B8 keyed", kPal8, kARGB8, transPal, true},
      {"palette to A1R5G5B5 keyed", kPal8, kA1R5G5B5, transPal, true},
      {"R8G8B8 to A8R8G8B8 keyed", kRGB24, kARGB8, trans, true},
      {"R8G8B8 to A1R5G5B5 keyed", kRGB24, kA1R5G5B5, trans, true},
      {"colour key X8R8G8B8 to A8R8G8B8", kXRGB8, kARGB8, key, true},
  };
  for (const PathCase& c : cases) {
    // Row lengths 1, 6 and 7 compare a single pixel, an even run and an odd run under each case.
    for (int width : {1, 6, 7}) {
      SCOPED_TRACE(std::string(c.name) + " width " + std::to_string(width));
      Buffer src(c.src, 9, 4);
      // The seed depends on the width, so each width sees different source noise.
      src.fillNoise(static_cast<std::uint32_t>(width) * 77u);
      if (c.plantKey) {
        std::uint32_t k = c.options.keyColor;
        // A transparency key is an RGB colour, so it is packed into the source layout before being
        // planted. Only the low 8 bits of each shifted argument count. For example, 0x123456 into
        // X1R5G5B5 packs 0x12, 0x34, 0x56 to 2, 6, 10, giving 0x08CA plus spare bit 0x8000 =
        // 0x88CA.
        if (c.options.transToAlpha) k = c.src.BitsPerPixel == 8 ? 9u : PackColorCode(&c.src, k >> 16, k >> 8, k, 0);
        src.set(1, 1, k);
        // With width 1 the rectangle's right edge is 2 and exclusive, so only the pixel at (1,1)
        // lies inside it.
        src.set(2, 2, k);
      }
      // Both destinations start from the same noise, so keyed pixels that are skipped, and the
      // area outside the copy, must also match.
      Buffer fast(c.dst, 10, 4), general(c.dst, 10, 4);
      fast.fillNoise(5);
      general.bytes = fast.bytes;
      // The fields run left, top, right, bottom, with right and bottom exclusive. This copies rows
      // 1 to 3 to destination (2,1), and the widest case ends at column 8 of 10.
      K_RECT rect{1, 1, 1 + width, 4};
      int fastResult = Copy(fast, src, rect, 2, 1, c.options);
      int generalResult;
      {
        // The guard is confined to this block, so the fast copy above ran on the chosen path.
        GeneralOnly force;
        generalResult = Copy(general, src, rect, 2, 1, c.options);
      }
      // Unmirrored index copies are exempt from the result check because their return value may
      // differ between the paths. Their pixels must still match.
      if (std::string(c.name).rfind("index copy", 0) != 0 || c.options.mirror) {
        EXPECT_EQ(fastResult, generalResult);
      }
      EXPECT_TRUE(SamePixels(fast, general));
    }
  }
}

TEST(PixelCopy, FastPathsKeepTheirOwnRoundingWhereItDiffers) {
  struct Case {
    const char* name;
    PixelFormatInfo src, dst;
    std::uint32_t in;
    Options options;
    std::uint32_t fast, general;
  };
  Options trans;
  trans.transToAlpha = 1;
  trans.keyColor = 0xFF00FF;
  const Case cases[] = {
      // The fast widening leaves low bits 0; the general path maps the maximum onto 255.
      {"R5G6B5 white to X8R8G8B8", kR5G6B5, kXRGB8, 0xFFFF, {}, 0xFFF8FCF8u, 0xFFFFFFFFu},
      {"R5G6B5 white to R8G8B8", kR5G6B5, kRGB24, 0xFFFF, {}, 0xF8FCF8u, 0xFFFFFFu},
      // The fast 5-5-5 to 5-6-5 repeats the lowest green bit; the general widening gives 2 for 1.
      {"X1R5G5B5 green 1 to R5G6B5", kX1R5G5B5, kR5G6B5, 0x8020, {}, 0x0060, 0x0040},
      // Keyed 5-6-5: the fast path compares 5-5-5, so a differing lowest green bit still matches the key.
      {"R5G6B5 near-key to A1R5G5B5", kR5G6B5, kA1R5G5B5, 0xF81F | 0x20, trans, 0x7C1F, 0xFC1F},
      {"R5G6B5 white to A8R8G8B8 keyed", kR5G6B5, kARGB8, 0xFFFF, trans, 0xFFF8FCF8u, 0xFFFFFFFFu},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Buffer src(c.src, 1, 1), fast(c.dst, 1, 1), general(c.dst, 1, 1);
    src.set(0, 0, c.in);
    EXPECT_EQ(Copy(fast, src, {0, 0, 1, 1}, 0, 0, c.options), 0);
    // The guard is declared after the fast copy and ends with each loop pass, so every iteration
    // starts on the chosen path.
    GeneralOnly force;
    EXPECT_EQ(Copy(general, src, {0, 0, 1, 1}, 0, 0, c.options), 0);
    EXPECT_EQ(fast.get(0, 0), c.fast);
    EXPECT_EQ(general.get(0, 0), c.general);
  }
}

TEST(PixelCopy, DocumentedSinglePixelResults) {
  {
    Buffer src(kRGB24, 1, 1), dst(kXRGB8, 1, 1);
    src.set(0, 0, 0x0A141E);
    EXPECT_EQ(Copy(dst, src, {0, 0, 1, 1}, 0, 0), 0);
    // The spare top byte comes out set, as PackColorCode sets it.
    EXPECT_EQ(dst.get(0, 0), 0xFF0A141Eu);
  }
  {
    Buffer src(kR5G6B5, 1, 1), dst(kARGB8, 1, 1);
    src.set(0, 0, 0xFFFF);
    EXPECT_EQ(Copy(dst, src, {0, 0, 1, 1}, 0, 0), 0);
    // A source without alpha gives full alpha, and the general widening maps 31 and 63 onto 255.
    EXPECT_EQ(dst.get(0, 0), 0xFFFFFFFFu);
  }
  {
    Buffer src(kPal8, 3, 1), dst(kPal8, 3, 1);
    src.set(0, 0, 3), src.set(1, 0, 9), src.set(2, 0, 4);
    EXPECT_EQ(Copy(dst, src, {0, 0, 3, 1}, 0, 0), 9);
    EXPECT_EQ(dst.get(1, 0), 9u);
  }
  for (bool general : {false, true}) {
    SCOPED_TRACE(general ? "general" : "chosen path");
    // The flag is set and cleared by hand, so the second pass runs both copies on the general
    // path.
    if (general) SetPixelCopyGeneralPathOnly(1);
    Buffer src(kRGB24, 2, 1), dst(kARGB8, 2, 1);
    src.set(0, 0, 0xFF00FF), src.set(1, 0, 0xFE00FF);
    Options o;
    o.transToAlpha = 1;
    o.keyColor = 0xFF00FF;
    EXPECT_EQ(Copy(dst, src, {0, 0, 2, 1}, 0, 0, o), 0);
    // The exact key gives alpha 0 but keeps the colour bits.
    EXPECT_EQ(dst.get(0, 0), 0x00FF00FFu);
    // This pixel differs from the key by one in red, so it keeps full alpha.
    EXPECT_EQ(dst.get(1, 0), 0xFFFE00FFu);
    SetPixelCopyGeneralPathOnly(0);
  }
}

TEST(PixelCopy, EmptyOrInvertedRectanglesWriteNothing) {
  // The cases are zero width, zero height, inverted columns, inverted rows, and zero height with a
  // span of INT32_MAX - INT32_MIN, which does not fit in an int.
  const K_RECT rects[] = {{2, 0, 2, 1}, {0, 1, 2, 1}, {3, 0, 1, 1}, {0, 2, 1, 0}, {INT32_MIN, 0, INT32_MAX, 0}};
  for (const K_RECT& r : rects) {
    SCOPED_TRACE(std::to_string(r.left) + "," + std::to_string(r.top) + "," + std::to_string(r.right) + "," +
                 std::to_string(r.bottom));
    Buffer src(kXRGB8, 4, 2), dst(kXRGB8, 4, 2);
    src.fillNoise(1);
    dst.fillNoise(2);
    std::vector<std::uint8_t> before = dst.bytes;
    EXPECT_EQ(Copy(dst, src, r, 0, 0), -1);
    // The whole byte vector is compared, padding included, so not even a stray byte may be
    // written.
    EXPECT_EQ(dst.bytes, before);
  }
}

TEST(PixelCopy, OrderedDitherCountsFromTheRectangleCorner) {
  Buffer src(kRGB24, 6, 6), dst(kR5G6B5, 4, 4);
  // Value 2 lies below the first step of both a 5-bit channel (8) and a 6-bit channel (4), so any
  // nonzero output comes from the dither alone.
  for (int y = 0; y < 6; ++y)
    for (int x = 0; x < 6; ++x) src.set(x, y, 0x020202);
  Options o;
  o.ditherMode = 1;
  // The source rectangle starts at (2,2) while the destination starts at (0,0), so the dither
  // position is counted from the rectangle's corner.
  EXPECT_EQ(Copy(dst, src, {2, 2, 6, 6}, 0, 0, o), 0);
  EXPECT_EQ(dst.get(0, 0), (1u << 11) | (1u << 5) | 1u) << "all thresholds 0";
  EXPECT_EQ(dst.get(1, 1), 1u << 5) << "matrix 4: red and blue threshold 2, green 1";
  EXPECT_EQ(dst.get(2, 2), (1u << 11) | (1u << 5) | 1u) << "matrix 1: thresholds 0";
  EXPECT_EQ(dst.get(3, 3), 1u << 5) << "matrix 5: red and blue threshold 2, green 1";
  // Without dithering the dropped bits are lost.
  Buffer plain(kR5G6B5, 4, 4);
  EXPECT_EQ(Copy(plain, src, {2, 2, 6, 6}, 0, 0), 0);
  EXPECT_EQ(plain.get(0, 0), 0u);
}

TEST(PixelCopy, ErrorDiffusionCarriesAcrossPixelsAndRows) {
  // Red 3 into 5 bits drops 3 of 7 per pixel: the accumulator passes 7 on every third pixel, across rows.
  Buffer src(kRGB24, 2, 3), dst(kR5G6B5, 2, 3);
  // Green and blue are 0, so only red, above bit 11, is checked.
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 2; ++x) src.set(x, y, 0x030000);
  Options o;
  o.ditherMode = 2;
  EXPECT_EQ(Copy(dst, src, {0, 0, 2, 3}, 0, 0, o), 0);
  // Pixels are taken in row order with index x + 2y, so the third carry-out lands on (0,1), after
  // the row has ended.
  const std::uint32_t expectedRed[6] = {0, 0, 1, 0, 0, 1};
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(dst.get(i % 2, i / 2) >> 11, expectedRed[i]);
  }
}

TEST(PixelCopy, DitherNeverOverflowsAChannel) {
  Buffer src(kRGB24, 4, 4), dst(kR5G6B5, 4, 4);
  // Full white is the edge case: any dither increment on channels already at their maximum would
  // wrap to 0 or spill into the next channel.
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x) src.set(x, y, 0xFFFFFF);
  for (int mode : {1, 2}) {
    SCOPED_TRACE(mode);
    Options o;
    o.ditherMode = mode;
    EXPECT_EQ(Copy(dst, src, {0, 0, 4, 4}, 0, 0, o), 0);
    for (int y = 0; y < 4; ++y)
      for (int x = 0; x < 4; ++x) ASSERT_EQ(dst.get(x, y), 0xFFFFu);
  }
}

TEST(PixelCopy, MirrorWritesRowsRightToLeftOnEveryPath) {
  // The pairs cover a same-layout copy, 24-to-32 widening, 16-bit into a layout with alpha, and a
  // palette source.
  const PixelFormatInfo* pairs[][2] = {{&kXRGB8, &kXRGB8}, {&kRGB24, &kXRGB8}, {&kR5G6B5, &kARGB8}, {&kPal8, &kR5G6B5}};
  for (auto& p : pairs) {
    SCOPED_TRACE(std::to_string(p[0]->BitsPerPixel) + " to " + std::to_string(p[1]->BitsPerPixel));
    Buffer src(*p[0], 5, 2), plain(*p[1], 5, 2), mirrored(*p[1], 5, 2);
    src.fillNoise(9);
    Options o;
    o.mirror = 1;
    EXPECT_EQ(Copy(plain, src, {1, 0, 4, 2}, 1, 0), 0);
    EXPECT_EQ(Copy(mirrored, src, {1, 0, 4, 2}, 1, 0, o), 0);
    for (int y = 0; y < 2; ++y)
      for (int i = 0; i < 3; ++i) ASSERT_EQ(mirrored.get(1 + i, y), plain.get(3 - i, y)) << i << "," << y;
    // The columns next to the copied run stay at their initial zero, so mirroring must not shift
    // the run.
    EXPECT_EQ(mirrored.get(0, 0), 0u);
    EXPECT_EQ(mirrored.get(4, 1), 0u);
  }
}

TEST(PixelCopy, ColourKeySkipsMatchingPixelsUnlessMirrored) {
  struct Case {
    const char* name;
    PixelFormatInfo src, dst;
    std::uint32_t key, hit, miss;
    int mirror;
    bool skipped;
  };
  const Case cases[] = {
      {"32-bit general path", kXRGB8, kA4R4G4B4, 0x00102030, 0xFF102030u, 0xFF102031u, 0, true},
      {"16-bit key cut to the channels", kX1R5G5B5, kARGB8, 0xFFFF7C00u, 0x7C00, 0x7C01, 0, true},
      {"8-bit source compares the index", kPal8, kARGB8, 0x0000000Au, 10, 11, 0, true},
      {"mirror turns the key off", kXRGB8, kA4R4G4B4, 0x00102030, 0xFF102030u, 0xFF102031u, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool general : {false, true}) {
      SCOPED_TRACE(general ? "general" : "chosen path");
      SetPixelCopyGeneralPathOnly(general ? 1 : 0);
      Buffer src(c.src, 2, 1), dst(c.dst, 2, 1);
      src.set(0, 0, c.hit);
      src.set(1, 0, c.miss);
      // A destination pixel still holding 0x1234 after the copy was skipped. Every miss written
      // here packs to a different value; for example, 0xFF102031 into A4R4G4B4 gives 0xF123.
      dst.set(0, 0, 0x1234), dst.set(1, 0, 0x1234);
      Options o;
      o.colorKey = 1;
      o.keyColor = c.key;
      o.mirror = c.mirror;
      EXPECT_EQ(Copy(dst, src, {0, 0, 2, 1}, 0, 0, o), 0);
      // Mirroring a two-pixel row moves source pixel 0 to destination pixel 1.
      int hitAt = c.mirror ? 1 : 0, missAt = 1 - hitAt;
      EXPECT_EQ(dst.get(hitAt, 0) == 0x1234u, c.skipped);
      EXPECT_NE(dst.get(missAt, 0), 0x1234u);
      SetPixelCopyGeneralPathOnly(0);
    }
  }
}

TEST(PixelCopy, AlphaComesFromTheSourceTheAlphaImageOrTheKey) {
  PixelFormatInfo greyAlpha;
  std::memset(&greyAlpha, 0, sizeof greyAlpha);
  // The grey initialiser fills the palette, but the record is zeroed first so no other byte is
  // left unset.
  InitGray8PixelFormat(&greyAlpha);
  struct Case {
    const char* name;
    PixelFormatInfo src, dst, alphaFormat;
    bool useAlphaImage;
    std::uint32_t pixel, alphaPixel;
    Options options;
    std::uint32_t expected;
  };
  Options fromRed;
  fromRed.alphaFromRed = 1;
  Options only;
  only.alphaOnly = 1;
  Options onlyFromRed;
  onlyFromRed.alphaOnly = 1;
  onlyFromRed.alphaFromRed = 1;
  Options trans;
  trans.transToAlpha = 1;
  trans.keyColor = 0x102030;
  const Case cases[] = {
      {"source alpha narrowed", kARGB8, kA4R4G4B4, kARGB8, false, 0x9F102030u, 0, {}, 0x9123},
      {"no source alpha gives full alpha", kRGB24, kA4R4G4B4, kARGB8, false, 0x102030, 0, {}, 0xF123},
      {"alpha image (32-bit red channel)", kRGB24, kARGB8, kXRGB8, true, 0x102030, 0xFF7F0000u, {}, 0x7F102030u},
      {"alpha image (8-bit grey)", kRGB24, kARGB8, greyAlpha, true, 0x102030, 0x40, {}, 0x40102030u},
      {"alpha image widened to 4 bits", kRGB24, kA4R4G4B4, greyAlpha, true, 0x102030, 0xFF, {}, 0xF123},
      {"source alpha beats the alpha image", kARGB8, kARGB8, greyAlpha, true, 0x22102030u, 0x40, {}, 0x22102030u},
      {"alpha from red", kXRGB8, kARGB8, kARGB8, false, 0xFF802030u, 0, fromRed, 0x80802030u},
      {"alpha from red, 5-bit red widened", kR5G6B5, kARGB8, kARGB8, false, 0x8000, 0, fromRed, 0x83830000u},
      {"alpha only", kARGB8, kARGB8, kARGB8, false, 0x7F102030u, 0, only, 0x7F000000u},
      {"single channel takes the red", kXRGB8, kA4R4G4B4, kARGB8, false, 0xFFA02030u, 0, onlyFromRed, 0xA000},
      {"key gives alpha 0", kRGB24, kA4R4G4B4, kARGB8, false, 0x102030, 0, trans, 0x0123},
      {"non-key keeps full alpha", kRGB24, kA4R4G4B4, kARGB8, false, 0x102031, 0, trans, 0xF123},
      // Mended: with no alpha channel in the destination, alpha from red changes nothing.
      {"alpha from red without destination alpha", kXRGB8, kR5G6B5, kARGB8, false, 0xFFF80000u, 0, fromRed,
       0xF800},
  };
  for (const Case& c : cases) {
    for (bool general : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (general ? " general" : ""));
      SetPixelCopyGeneralPathOnly(general ? 1 : 0);
      Buffer src(c.src, 1, 1), dst(c.dst, 1, 1), alpha(c.alphaFormat, 1, 1);
      src.set(0, 0, c.pixel);
      alpha.set(0, 0, c.alphaPixel);
      Options o = c.options;
      // The alpha image is attached only when the case asks for it. Otherwise Copy passes no alpha
      // image at all.
      if (c.useAlphaImage) o.alpha = &alpha;
      EXPECT_EQ(Copy(dst, src, {0, 0, 1, 1}, 0, 0, o), 0);
      EXPECT_EQ(dst.get(0, 0), c.expected);
      SetPixelCopyGeneralPathOnly(0);
    }
  }
}

TEST(PixelCopy, MirroredCopiesIntoAPaletteUseTheNearestEntry) {
  // The blue byte of the colour is not an index: a mirrored 24-bit copy must pick the nearest entries.
  Buffer src(kRGB24, 3, 1), dst(kPal8, 3, 1);
  src.set(0, 0, Rgb(kPal8, 40));
  src.set(1, 0, Rgb(kPal8, 41));
  src.set(2, 0, Rgb(kPal8, 200));
  Options o;
  o.mirror = 1;
  EXPECT_EQ(Copy(dst, src, {0, 0, 3, 1}, 0, 0, o), 0);
  // The entries differ from each other, so each exact colour is nearest to its own entry.
  // Mirroring then reverses the order to 200, 41, 40.
  EXPECT_EQ(dst.get(0, 0), 200u);
  EXPECT_EQ(dst.get(1, 0), 41u);
  EXPECT_EQ(dst.get(2, 0), 40u);
  // The same with alpha from red on an 8-bit source between two palettes.
  PixelFormatInfo grey;
  std::memset(&grey, 0, sizeof grey);
  InitGray8PixelFormat(&grey);
  Buffer greySrc(grey, 1, 1), palDst(kPal8, 1, 1);
  greySrc.set(0, 0, 255 - 17);  // grey 238: nearest kPal8 entry has red 238 at index 17
  Options r;
  r.alphaFromRed = 1;
  EXPECT_EQ(Copy(palDst, greySrc, {0, 0, 1, 1}, 0, 0, r), 0);
  // The expected index comes from PackColorCode's own nearest search rather than a fixed number.
  // kPal8 has no alpha mask, so alpha from red leaves only the colour.
  int expected = static_cast<int>(PackColorCode(&kPal8, 238, 238, 238, 0));
  EXPECT_EQ(palDst.get(0, 0), static_cast<std::uint32_t>(expected));
}

TEST(PixelCopy, FloatAndHalfLayouts) {
  struct Case {
    const char* name;
    PixelFormatInfo src, dst;
    std::vector<std::uint8_t> in;
    std::vector<std::uint8_t> expected;
  };
  auto halves = [](std::initializer_list<std::uint16_t> v) {
    std::vector<std::uint8_t> out;
    // Each half is stored low byte first.
    for (std::uint16_t h : v) out.push_back(static_cast<std::uint8_t>(h)), out.push_back(static_cast<std::uint8_t>(h >> 8));
    return out;
  };
  auto floats = [](std::initializer_list<float> v) {
    std::vector<std::uint8_t> out;
    for (float f : v) {
      std::uint8_t b[4];
      std::memcpy(b, &f, 4);
      out.insert(out.end(), b, b + 4);
    }
    return out;
  };
  auto le32 = [](std::uint32_t v) {
    return std::vector<std::uint8_t>{static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
                                     static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
  };
  const Case cases[] = {
      {"half RGBA to A8R8G8B8", Float(4, 16), kARGB8, halves({0x3C00, 0x0000, 0x3800, 0x3C00}), le32(0xFFFF007Fu)},
      {"float RGB clamps, missing alpha is 1", Float(3, 32), kARGB8, floats({2.0f, -1.0f, 0.5f}), le32(0xFFFF007Fu)},
      {"float into X8R8G8B8 keeps spare bits", Float(1, 32), kXRGB8, floats({0.25f}), le32(0xFF3FFFFFu)},
      {"A8R8G8B8 to float", kARGB8, Float(4, 32), le32(0x80FF0033u), floats({1.0f, 0.0f, 0.2f, 128.0f / 255.0f})},
      {"R5G6B5 to half, absent alpha is 1", kR5G6B5, Float(4, 16), {0x1F, 0x00},
       halves({0x0000, 0x0000, 0x3C00, 0x3C00})},
      {"half to float passes values", Float(2, 16), Float(2, 32), halves({0x3555, 0xC000}),
       floats({HalfToFloat(0x3555), -2.0f})},
      {"float to half truncates", Float(1, 32), Float(1, 16), floats({65519.0f}), halves({0x7BFF})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Buffer src(c.src, 1, 1), dst(c.dst, 1, 1);
    // Only the case's bytes are written. The rest of the pixel and the padding stay zero.
    std::memcpy(src.at(0, 0), c.in.data(), c.in.size());
    EXPECT_EQ(Copy(dst, src, {0, 0, 1, 1}, 0, 0), 0);
    // Only as many bytes as the expectation holds are compared.
    EXPECT_EQ(std::vector<std::uint8_t>(dst.at(0, 0), dst.at(0, 0) + c.expected.size()), c.expected);
  }
}

TEST(PixelCopy, OnlySupportedSourceDepthsAreRead) {
  PixelFormatInfo odd = Layout(16, 0xF800, 0x7E0, 0x1F, 0);
  // The masks are a valid 16-bit layout, but the bit count is 12, a depth the copier does not
  // read.
  odd.BitsPerPixel = 12;
  Buffer src(odd, 2, 1), dst(kXRGB8, 2, 1);
  src.fillNoise(3);
  // The copy reports 0 yet leaves both destination pixels at their initial zero.
  EXPECT_EQ(Copy(dst, src, {0, 0, 2, 1}, 0, 0), 0);
  EXPECT_EQ(dst.get(0, 0), 0u);
  EXPECT_EQ(dst.get(1, 0), 0u);
}

}  // namespace
