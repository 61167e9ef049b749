// Pixel format initialisers, colour packing and unpacking, and half floats.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

#include "Library/Main/KvPixelFormat.h"

namespace {

// The named initialisers do not write every byte, for example the palette, so records start zeroed
// to make whole-record comparisons meaningful.
PixelFormatInfo Zeroed() {
  PixelFormatInfo f;
  std::memset(&f, 0, sizeof f);
  return f;
}

PixelFormatInfo FromMasks(int bits, std::uint32_t r, std::uint32_t g, std::uint32_t b, std::uint32_t a) {
  PixelFormatInfo f;
  InitPixelFormatFromMasks(&f, bits, r, g, b, a, 0, 0, 0);
  return f;
}

struct LayoutCase {
  const char* name;
  // init is a standard initialiser that returns 0 on success.
  int (*init)(PixelFormatInfo*);
  int bytes, bits;
  std::uint32_t r, g, b, a, spare;
  int spareShift, spareWidth;
};

TEST(PixelFormat, StandardInitialisersMatchTheirMaskForms) {
  const LayoutCase cases[] = {
      {"palette", InitPalette8PixelFormat, 1, 8, 0xFF0000, 0xFF00, 0xFF, 0, 0xFF000000u, 0, 0},
      {"grey", InitGray8PixelFormat, 1, 8, 0xFF0000, 0xFF00, 0xFF, 0, 0xFF000000u, 0, 0},
      {"R8G8B8", InitRGB24PixelFormat, 3, 24, 0xFF0000, 0xFF00, 0xFF, 0, 0, 0, 0},
      {"X8R8G8B8", InitXRGB8PixelFormat, 4, 32, 0xFF0000, 0xFF00, 0xFF, 0, 0xFF000000u, 24, 8},
      {"A8R8G8B8", InitARGB8PixelFormat, 4, 32, 0xFF0000, 0xFF00, 0xFF, 0xFF000000u, 0, 0, 0},
  };
  for (const LayoutCase& c : cases) {
    SCOPED_TRACE(c.name);
    PixelFormatInfo f = Zeroed();
    // A marker byte shows whether the initialiser writes the palette.
    f.Palette[7][1] = 99;
    EXPECT_EQ(c.init(&f), 0);
    EXPECT_EQ(f.BytesPerPixel, c.bytes);
    EXPECT_EQ(f.BitsPerPixel, c.bits);
    EXPECT_EQ(f.RedMask, c.r);
    EXPECT_EQ(f.GreenMask, c.g);
    EXPECT_EQ(f.BlueMask, c.b);
    EXPECT_EQ(f.AlphaMask, c.a);
    EXPECT_EQ(f.SpareMask, c.spare);
    EXPECT_EQ(f.SpareShift, c.spareShift);
    EXPECT_EQ(f.SpareWidth, c.spareWidth);
    EXPECT_EQ(f.RedShift, 16);
    EXPECT_EQ(f.GreenShift, 8);
    EXPECT_EQ(f.AlphaWidth, c.a != 0 ? 8 : 0);
    EXPECT_EQ(f.AlphaShift, c.a != 0 ? 24 : 0);
    // Grey fills each entry with its index in the first three bytes and 0 in the fourth, as the
    // three checks show.
    if (c.init == InitGray8PixelFormat) {
      EXPECT_EQ(f.Palette[7][1], 7);
      EXPECT_EQ(f.Palette[200][2], 200);
      EXPECT_EQ(f.Palette[200][3], 0);
    } else {
      EXPECT_EQ(f.Palette[7][1], 99) << "the palette is not touched";
    }
    // Packed layouts equal the record InitPixelFormatFromMasks makes (apart from the palette).
    if (c.bytes > 1) {
      PixelFormatInfo m = FromMasks(c.bits, c.r, c.g, c.b, c.a);
      m.Palette[7][1] = 99;
      EXPECT_EQ(std::memcmp(&m, &f, sizeof f), 0);
    }
  }
}

TEST(PixelFormat, MasksGiveShiftsWidthsAndSpareBits) {
  struct Case {
    const char* name;
    int bits;
    std::uint32_t r, g, b, a;
    int rw, rs, aw, as;
    std::uint32_t spare;
    int spareShift, spareWidth;
  };
  const Case cases[] = {
      {"1-5-5-5 with alpha", 16, 0x7C00, 0x3E0, 0x1F, 0x8000, 5, 10, 1, 15, 0, 0, 0},
      {"X1R5G5B5", 16, 0x7C00, 0x3E0, 0x1F, 0, 5, 10, 0, 0, 0x8000, 15, 1},
      {"R5G6B5", 16, 0xF800, 0x7E0, 0x1F, 0, 5, 11, 0, 0, 0, 0, 0},
      {"X4R4G4B4", 16, 0xF00, 0xF0, 0xF, 0, 4, 8, 0, 0, 0xF000, 12, 4},
      {"32-bit with unused top", 32, 0xFF0000, 0xFF00, 0xFF, 0, 8, 16, 0, 0, 0xFF000000u, 24, 8},
      {"A2R10G10B10", 32, 0x3FF00000, 0xFFC00, 0x3FF, 0xC0000000u, 10, 20, 2, 30, 0, 0, 0},
      {"one 32-bit channel", 32, 0xFFFFFFFFu, 0, 0, 0, 32, 0, 0, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PixelFormatInfo f;
    // The 0xCD fill exposes any field the initialiser leaves unset.
    std::memset(&f, 0xCD, sizeof f);
    EXPECT_EQ(InitPixelFormatFromMasks(&f, c.bits, c.r, c.g, c.b, c.a, 0, 0, 0), 0);
    EXPECT_EQ(f.BlockFormat, 0);
    // BlockFormat is 0 for every mask layout here, and the byte count is bits / 8.
    EXPECT_EQ(f.BytesPerPixel, c.bits / 8);
    EXPECT_EQ(f.RedWidth, c.rw);
    EXPECT_EQ(f.RedShift, c.rs);
    EXPECT_EQ(f.AlphaWidth, c.aw);
    EXPECT_EQ(f.AlphaShift, c.as);
    EXPECT_EQ(f.SpareMask, c.spare);
    EXPECT_EQ(f.SpareShift, c.spareShift);
    EXPECT_EQ(f.SpareWidth, c.spareWidth);
    EXPECT_EQ(f.Palette[255][3], 0) << "the whole record is zero-filled";
  }
}

TEST(PixelFormat, PerChannelLayoutsSetOnlyTheirFields) {
  PixelFormatInfo f;
  InitPixelFormatFromMasks(&f, 0, 0, 0, 0, 0, 4, 16, 1);
  // 4 channels of 16 bits give 8 bytes, and BitsPerPixel stays 0 because no packed width applies.
  EXPECT_EQ(f.BytesPerPixel, 8);
  EXPECT_EQ(f.BitsPerPixel, 0);
  EXPECT_EQ(f.ChannelCount, 4);
  EXPECT_EQ(f.ChannelBits, 16);
  EXPECT_EQ(f.IsFloat, 1);
  EXPECT_EQ(f.SpareMask, 0u);
  InitPixelFormatFromMasks(&f, 0, 0, 0, 0, 0, 3, 32, 1);
  // 3 channels of 32 bits give 12 bytes.
  EXPECT_EQ(f.BytesPerPixel, 12);
}

TEST(PixelFormat, SpareMaskUpdateFollowsTheWidthSum) {
  PixelFormatInfo f = FromMasks(16, 0x7C00, 0x3E0, 0x1F, 0);
  // Clearing the mask first shows that the update recomputes it rather than keeping it. Widths 5 +
  // 5 + 5 sum to 15, so only bit 15 is spare.
  f.SpareMask = 0;
  // The call returns the record it was given.
  EXPECT_EQ(UpdatePixelFormatSpareMask(&f), &f);
  EXPECT_EQ(f.SpareMask, 0x8000u);
  f = FromMasks(32, 0xFF0000, 0xFF00, 0xFF, 0xFF000000u);
  // Widths sum to 32 here, so a stale value is cleared to 0.
  f.SpareMask = 0x1234;
  UpdatePixelFormatSpareMask(&f);
  EXPECT_EQ(f.SpareMask, 0u);
  f = FromMasks(32, 0xFF0000, 0xFF00, 0xFF, 0);
  f.SpareMask = 0;
  UpdatePixelFormatSpareMask(&f);
  EXPECT_EQ(f.SpareMask, 0xFF000000u) << "32 bits: all ones, not 2^32 - 1 by a shift of 32";
}

struct PackCase {
  const char* name;
  PixelFormatInfo format;
  int r, g, b, a;
  std::uint32_t value;
};

TEST(PixelFormat, PackingTruncatesAndSetsSpareBits) {
  PixelFormatInfo xrgb = Zeroed(), argb = Zeroed(), rgb = Zeroed();
  InitXRGB8PixelFormat(&xrgb);
  InitARGB8PixelFormat(&argb);
  InitRGB24PixelFormat(&rgb);
  const PackCase cases[] = {
      {"R5G6B5 white", FromMasks(16, 0xF800, 0x7E0, 0x1F, 0), 255, 255, 255, 0, 0xFFFF},
      {"R5G6B5 drops low bits", FromMasks(16, 0xF800, 0x7E0, 0x1F, 0), 7, 3, 0x0F, 0, 0x0001},
      {"X8R8G8B8 spare set", xrgb, 1, 2, 3, 0, 0xFF010203u},
      {"A8R8G8B8", argb, 1, 2, 3, 4, 0x04010203u},
      {"R8G8B8", rgb, 0x12, 0x34, 0x56, 0x99, 0x123456},
      {"X1R5G5B5 spare set", FromMasks(16, 0x7C00, 0x3E0, 0x1F, 0), 0, 0, 0, 0, 0x8000},
      {"A1R5G5B5 alpha truncates", FromMasks(16, 0x7C00, 0x3E0, 0x1F, 0x8000), 255, 0, 0, 127, 0x7C00},
      {"A4R4G4B4", FromMasks(16, 0xF00, 0xF0, 0xF, 0xF000), 0x1F, 0x2F, 0x3F, 0x4F, 0x4123},
      {"only low 8 bits used", argb, 0x101, 0x202, 0x303, 0x404, 0x04010203u},
      // Channels wider than 8 bits repeat the component's bits: 255 fills them, 0x80 -> 10 0000 0010.
      {"10-bit channels", FromMasks(32, 0x3FF00000, 0xFFC00, 0x3FF, 0xC0000000u), 255, 0x80, 0, 255,
       0xC0000000u | 0x3FFu << 20 | 0x202u << 10},
      {"16-bit channel", FromMasks(32, 0xFFFF0000u, 0xFF00, 0xFF, 0), 0xAB, 1, 2, 0, 0xABAB0102u},
  };
  for (const PackCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PackColorCode(&c.format, c.r, c.g, c.b, c.a), c.value);
  }
}

TEST(PixelFormat, PalettePackingTakesTheFirstNearestEntry) {
  PixelFormatInfo f = Zeroed();
  InitPalette8PixelFormat(&f);
  // Every other entry is mid-grey 200, far from the test colours, so only the planted entries
  // compete.
  for (int i = 0; i < 256; ++i) f.Palette[i][0] = f.Palette[i][1] = f.Palette[i][2] = 200;
  // Stores in the palette's blue, green, red byte order.
  auto set = [&](int i, int r, int g, int b) {
    f.Palette[i][0] = static_cast<std::uint8_t>(b);
    f.Palette[i][1] = static_cast<std::uint8_t>(g);
    f.Palette[i][2] = static_cast<std::uint8_t>(r);
  };
  set(3, 10, 20, 30);
  set(7, 10, 20, 30);
  set(9, 11, 20, 30);
  set(255, 0, 0, 250);
  struct Case {
    const char* name;
    int r, g, b;
    std::uint32_t index;
  };
  const Case cases[] = {
      {"exact tie goes to the lower index", 10, 20, 30, 3},
      {"nearer later entry wins", 12, 20, 30, 9},
      {"equal distance keeps the earlier", 10, 21, 30, 3},
      {"the last entry takes part", 0, 0, 255, 255},
      {"alpha is ignored", 10, 20, 30, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Alpha 77 is passed every time, and no case's index depends on it.
    EXPECT_EQ(PackColorCode(&f, c.r, c.g, c.b, 77), c.index);
  }
}

TEST(PixelFormat, UnpackingScalesEachChannel) {
  PixelFormatInfo argb = Zeroed(), xrgb = Zeroed();
  InitARGB8PixelFormat(&argb);
  InitXRGB8PixelFormat(&xrgb);
  struct Case {
    const char* name;
    PixelFormatInfo format;
    std::uint32_t value;
    int r, g, b, a;
  };
  const Case cases[] = {
      {"X1R5G5B5 white", FromMasks(16, 0x7C00, 0x3E0, 0x1F, 0), 0x7FFF, 255, 255, 255, 0},
      {"A8R8G8B8", argb, 0x80FF0000u, 255, 0, 0, 128},
      {"X8R8G8B8 spare ignored", xrgb, 0xAB102030u, 0x10, 0x20, 0x30, 0},
      {"R5G6B5 mid", FromMasks(16, 0xF800, 0x7E0, 0x1F, 0), 0x8410, 131, 129, 131, 0},
      {"A1R5G5B5 alpha", FromMasks(16, 0x7C00, 0x3E0, 0x1F, 0x8000), 0x801F, 0, 0, 255, 255},
      {"8-bit colour with 2-bit alpha", FromMasks(32, 0xFF0000, 0xFF00, 0xFF, 0x3000000), 0x2000000u, 0, 0, 0, 170},
      // Wide channels scale in 64 bits: 0x3FF * 255 / 1023 is exact.
      {"10-bit channels", FromMasks(32, 0x3FF00000, 0xFFC00, 0x3FF, 0xC0000000u), 0xFFFFFFFFu, 255, 255, 255, 255},
      {"one 32-bit channel", FromMasks(32, 0xFFFFFFFFu, 0, 0, 0), 0xFFFFFFFFu, 255, 0, 0, 0},
      {"absent channel reads 0", FromMasks(16, 0xF800, 0x7E0, 0, 0), 0xFFFF, 255, 255, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every output starts at -1, so a channel that is never written shows up.
    int r = -1, g = -1, b = -1, a = -1;
    EXPECT_EQ(UnpackColorCode(&c.format, c.value, &r, &g, &b, &a), 0);
    EXPECT_EQ(r, c.r);
    EXPECT_EQ(g, c.g);
    EXPECT_EQ(b, c.b);
    EXPECT_EQ(a, c.a);
  }
  int g = -1;
  // Null output pointers are allowed, and only green is written.
  EXPECT_EQ(UnpackColorCode(&argb, 0x00123456u, nullptr, &g, nullptr, nullptr), 0);
  EXPECT_EQ(g, 0x34);
}

// memcpy copies the bits without type punning. Both helpers assume a 4-byte float.
std::uint32_t Bits(float f) {
  std::uint32_t b;
  std::memcpy(&b, &f, 4);
  return b;
}
float FromBits(std::uint32_t b) {
  float f;
  std::memcpy(&f, &b, 4);
  return f;
}

TEST(PixelFormat, HalfToFloatCoversEveryClass) {
  struct Case {
    const char* name;
    std::uint16_t half;
    std::uint32_t floatBits;
  };
  const Case cases[] = {
      {"one", 0x3C00, 0x3F800000u},
      {"zero", 0x0000, 0x00000000u},
      {"negative zero", 0x8000, 0x80000000u},
      {"infinity", 0x7C00, 0x7F800000u},
      {"negative infinity", 0xFC00, 0xFF800000u},
      {"half", 0x3800, 0x3F000000u},
      {"largest finite", 0x7BFF, Bits(65504.0f)},
      {"smallest normal", 0x0400, Bits(std::ldexp(1.0f, -14))},
      {"smallest subnormal", 0x0001, Bits(std::ldexp(1.0f, -24))},
      {"largest subnormal", 0x03FF, Bits(1023 * std::ldexp(1.0f, -24))},
      {"negative subnormal", 0x8200, Bits(-std::ldexp(1.0f, -15))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Bits(HalfToFloat(c.half)), c.floatBits);
  }
  // 0x7E00 is a NaN, and 0xFC01 is a negative NaN with payload 1. Only NaN-ness is checked, not
  // exact bits.
  EXPECT_TRUE(std::isnan(HalfToFloat(0x7E00)));
  EXPECT_TRUE(std::isnan(HalfToFloat(0xFC01)));
}

TEST(PixelFormat, FloatToHalfTruncatesTowardZero) {
  struct Case {
    const char* name;
    float value;
    std::uint16_t half;
  };
  const Case cases[] = {
      {"one", 1.0f, 0x3C00},
      {"negative two", -2.0f, 0xC000},
      {"zero", 0.0f, 0x0000},
      {"negative zero", -0.0f, 0x8000},
      {"dropped mantissa bits truncate", FromBits(0x3F801FFFu), 0x3C00},
      {"just below two", FromBits(0x3FFFFFFFu), 0x3FFF},
      {"largest finite", 65504.0f, 0x7BFF},
      {"above the range", 70000.0f, 0x7BFF},
      {"far above, negative", -1e20f, 0xFBFF},
      {"infinity", std::numeric_limits<float>::infinity(), 0x7C00},
      {"negative infinity", -std::numeric_limits<float>::infinity(), 0xFC00},
      {"smallest normal", std::ldexp(1.0f, -14), 0x0400},
      {"just below the smallest normal", std::nextafter(std::ldexp(1.0f, -14), 0.0f), 0x03FF},
      {"subnormal", std::ldexp(1.0f, -20), 0x0010},
      {"smallest subnormal", std::ldexp(1.0f, -24), 0x0001},
      {"below the smallest subnormal", std::ldexp(1.9f, -25), 0x0000},
      {"tiny negative", -1e-30f, 0x8000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FloatToHalf(c.value), c.half);
  }
  // The exponent must be all ones and the mantissa nonzero, otherwise the result would read as
  // infinity.
  std::uint16_t nan = FloatToHalf(std::numeric_limits<float>::quiet_NaN());
  EXPECT_EQ(nan & 0x7C00, 0x7C00);
  EXPECT_NE(nan & 0x3FF, 0);
  std::uint16_t lowPayload = FloatToHalf(FromBits(0x7F800001u));  // payload only in the dropped bits
  EXPECT_NE(lowPayload & 0x3FF, 0) << "a NaN must not become infinity";
}

TEST(PixelFormat, EveryHalfSurvivesARoundTrip) {
  // The counter is 32-bit so that the loop can end. A 16-bit counter would wrap to 0 before
  // reaching 0x10000.
  for (std::uint32_t h = 0; h < 0x10000; ++h) {
    float f = HalfToFloat(static_cast<std::uint16_t>(h));
    // NaNs are skipped because their payload bits need not survive. Every other half is exact as a
    // float, so it must come back unchanged.
    if (std::isnan(f)) continue;
    ASSERT_EQ(FloatToHalf(f), h) << std::hex << h;
  }
}

}  // namespace
