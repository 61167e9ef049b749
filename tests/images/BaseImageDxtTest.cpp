// DXT1-5 decoding of base images: colour modes, alpha modes, premultiplied colour, partial blocks, level chains
// and cube faces.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "Library/Main/KvBaseImage.h"
#include "Library/Main/KvMemory.h"

namespace {

// A block-compressed image over an allocator block holding `data`.
struct BlockImage {
  BaseImage b;
  // BitsPerPixel is 4 for DXT1, whose 8-byte blocks cover 16 pixels, and 8 for 16-byte blocks.
  // Pitch starts at 0; decoding sets it.
  BlockImage(int blockFormat, int w, int h, const std::vector<std::uint8_t>& data, int levels = 0, int cube = 0) {
    std::memset(&b, 0, sizeof b);
    InitARGB8PixelFormat(&b.Format);
    b.Format.BlockFormat = static_cast<std::uint8_t>(blockFormat);
    b.Format.BitsPerPixel = static_cast<std::uint8_t>(blockFormat == 1 ? 4 : 8);
    b.Width = w, b.Height = h, b.Pitch = 0, b.MipLevelCount = levels, b.CubeFlag = static_cast<std::uint32_t>(cube);
    // Allocated with KV_ALLOC and marked owned, so ReleaseBaseImage frees this buffer or its
    // decoded replacement.
    b.Pixels = static_cast<std::uint8_t*>(KV_ALLOC(static_cast<int>(data.size())));
    std::memcpy(b.Pixels, data.data(), data.size());
    b.OwnsPixels = 1;
  }
  ~BlockImage() { ReleaseBaseImage(&b); }
  // Reads a decoded 32-bit pixel through Pitch, so it means something only after decoding.
  std::uint32_t at(int x, int y) {
    std::uint32_t v;
    std::memcpy(&v, b.Pixels + y * b.Pitch + x * 4, 4);
    return v;
  }
};

// Low byte first, the order the block fields are stored in.
void Put16(std::vector<std::uint8_t>& v, std::uint32_t x) {
  v.push_back(static_cast<std::uint8_t>(x));
  v.push_back(static_cast<std::uint8_t>(x >> 8));
}
void Put32(std::vector<std::uint8_t>& v, std::uint32_t x) { Put16(v, x & 0xFFFF), Put16(v, x >> 16); }

// Colour block with the given endpoints; pixel k (row-major) uses index idx[k].
std::vector<std::uint8_t> ColourBlock(std::uint32_t c0, std::uint32_t c1, const int idx[16]) {
  std::vector<std::uint8_t> v;
  Put16(v, c0), Put16(v, c1);
  // Pixel k's 2-bit index goes in bits 2k and 2k + 1, with pixel 0 in the lowest bits.
  std::uint32_t bits = 0;
  for (int k = 0; k < 16; ++k) bits |= static_cast<std::uint32_t>(idx[k]) << (2 * k);
  Put32(v, bits);
  return v;
}
// Column x of every row uses index x, so one row shows all four indices in order.
const int kRamp[16] = {0, 1, 2, 3, 0, 1, 2, 3, 0, 1, 2, 3, 0, 1, 2, 3};
// Every pixel uses index 0, the first endpoint.
const int kZero[16] = {};

std::uint32_t Argb(int a, int r, int g, int b) {
  return static_cast<std::uint32_t>(a) << 24 | static_cast<std::uint32_t>(r) << 16 |
         static_cast<std::uint32_t>(g) << 8 | static_cast<std::uint32_t>(b);
}

TEST(BaseImageDxt, ColourBlocksInBothModes) {
  struct Case {
    const char* name;
    int blockFormat;
    std::uint32_t c0, c1;
    std::uint32_t expected[4];  // indices 0..3
  };
  // In four-colour mode, index 2 is (2c0 + c1) / 3 and index 3 is (c0 + 2c1) / 3, truncated: red
  // against blue gives 170, 85 and 85, 170. When c0 <= c1, DXT1 index 2 is (255 + 0) / 2 = 127 and
  // index 3 has that colour with alpha 0. Widening is 255v / max truncated: 0x8410 holds 16, 32,
  // 16, giving 131, 129, 131; index 2 is then 2 x 131 / 3 = 87.
  const Case cases[] = {
      {"DXT1 four colours", 1, 0xF800, 0x001F,
       {Argb(255, 255, 0, 0), Argb(255, 0, 0, 255), Argb(255, 170, 0, 85), Argb(255, 85, 0, 170)}},
      {"DXT1 equal endpoints: three colours, transparent average", 1, 0x07E0, 0x07E0,
       {Argb(255, 0, 255, 0), Argb(255, 0, 255, 0), Argb(255, 0, 255, 0), Argb(0, 0, 255, 0)}},
      {"DXT1 smaller first endpoint", 1, 0x001F, 0xF800,
       {Argb(255, 0, 0, 255), Argb(255, 255, 0, 0), Argb(255, 127, 0, 127), Argb(0, 127, 0, 127)}},
      {"DXT1 5-6-5 widening truncates", 1, 0x8410, 0x0000,
       {Argb(255, 131, 129, 131), Argb(255, 0, 0, 0), Argb(255, 87, 86, 87), Argb(255, 43, 43, 43)}},
      {"DXT3 always four colours", 3, 0x001F, 0xF800,
       {Argb(255, 0, 0, 255), Argb(255, 255, 0, 0), Argb(255, 85, 0, 170), Argb(255, 170, 0, 85)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> data;
    // DXT3 puts 8 bytes of 4-bit alphas before the colour block; 0xFF gives alpha 15, read back as
    // 255.
    if (c.blockFormat != 1) data.assign(8, 0xFF);  // opaque explicit alpha
    std::vector<std::uint8_t> colour = ColourBlock(c.c0, c.c1, kRamp);
    data.insert(data.end(), colour.begin(), colour.end());
    BlockImage img(c.blockFormat, 4, 4, data);
    ASSERT_EQ(DecompressBaseImage(&img.b), 0);
    // Under kRamp, row 2 column k has index k.
    for (int k = 0; k < 4; ++k) EXPECT_EQ(img.at(k, 2), c.expected[k]) << "index " << k;
  }
}

TEST(BaseImageDxt, AlphaBlocks) {
  // DXT3: explicit 4-bit alpha, pixel k in bits 4k.
  std::vector<std::uint8_t> dxt3;
  // Byte i holds pixel 2i in its low nibble and pixel 2i + 1 in its high nibble, so pixel k gets
  // alpha nibble k, widened as k x 17.
  for (int i = 0; i < 8; ++i) dxt3.push_back(static_cast<std::uint8_t>((2 * i) | (2 * i + 1) << 4));
  // Both endpoints white and every index 0.
  std::vector<std::uint8_t> white = ColourBlock(0xFFFF, 0xFFFF, kZero);
  dxt3.insert(dxt3.end(), white.begin(), white.end());
  BlockImage a3(3, 4, 4, dxt3);
  ASSERT_EQ(DecompressBaseImage(&a3.b), 0);
  for (int k = 0; k < 16; ++k) EXPECT_EQ(a3.at(k % 4, k / 4) >> 24, static_cast<std::uint32_t>(k * 17)) << k;

  struct Case {
    const char* name;
    int a0, a1;
    std::uint32_t table[8];
  };
  // With a0 > a1, index i from 2 to 7 is ((8 - i) a0 + (i - 1) a1) / 7 truncated, e.g. (6 x 200 +
  // 100) / 7 = 185. Otherwise indices 2 to 5 are ((6 - i) a0 + (i - 1) a1) / 5, e.g. (4 x 50 +
  // 100) / 5 = 60, with 6 giving 0 and 7 giving 255.
  const Case cases[] = {
      {"eight values", 200, 100, {200, 100, 185, 171, 157, 142, 128, 114}},
      {"six values with 0 and 255", 50, 100, {50, 100, 60, 70, 80, 90, 0, 255}},
      {"equal endpoints", 77, 77, {77, 77, 77, 77, 77, 77, 0, 255}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> data = {static_cast<std::uint8_t>(c.a0), static_cast<std::uint8_t>(c.a1)};
    std::uint64_t bits = 0;
    // Pixel k gets 3-bit index k % 8 at bit 3k; the 48 bits follow the two endpoints, low byte
    // first.
    for (int k = 0; k < 16; ++k) bits |= static_cast<std::uint64_t>(k % 8) << (3 * k);
    for (int b = 0; b < 6; ++b) data.push_back(static_cast<std::uint8_t>(bits >> (8 * b)));
    data.insert(data.end(), white.begin(), white.end());
    BlockImage img(5, 4, 4, data);
    ASSERT_EQ(DecompressBaseImage(&img.b), 0);
    for (int k = 0; k < 16; ++k) EXPECT_EQ(img.at(k % 4, k / 4) >> 24, c.table[k % 8]) << k;
  }
}

TEST(BaseImageDxt, PremultipliedColourIsRecoveredWithoutDividingByZero) {
  // Colour 0x8410 (131, 129, 131) under DXT2 alphas: 255, 136, 0 (value 0), and 17 (colour above alpha).
  std::vector<std::uint8_t> data(8, 0);
  data[0] = 0x8F;  // pixel 0 alpha 15, pixel 1 alpha 8
  data[1] = 0x10;  // pixel 2 alpha 0, pixel 3 alpha 1
  std::vector<std::uint8_t> colour = ColourBlock(0x8410, 0x0000, kZero);
  data.insert(data.end(), colour.begin(), colour.end());
  // DXT2 and DXT4 store colour already multiplied by alpha; decoding divides it back out.
  for (int format : {2, 4}) {
    SCOPED_TRACE(format);
    std::vector<std::uint8_t> block = data;
    if (format == 4) {
      // Interpolated alpha with a0 = 255, a1 = 136 (index 1), a0 = 255 for 0: use 6-value mode with 0 at index 6.
      block[0] = 136, block[1] = 255;  // a0 <= a1: indices 0 -> 136, 1 -> 255, 6 -> 0, 7 -> 255
      std::uint64_t bits = 1ull | 0ull << 3 | 6ull << 6 | 2ull << 9;  // pixel 3: (4*136 + 255)/5 = 159
      for (int b = 0; b < 6; ++b) block[2 + b] = static_cast<std::uint8_t>(bits >> (8 * b));
    }
    BlockImage img(format, 4, 4, block);
    ASSERT_EQ(DecompressBaseImage(&img.b), 0);
    if (format == 2) {
      EXPECT_EQ(img.at(0, 0), Argb(255, 131, 129, 131));
      // 131 x 255 / 136 = 245 and 129 x 255 / 136 = 241, truncated.
      EXPECT_EQ(img.at(1, 0), Argb(136, 245, 241, 245));
      EXPECT_EQ(img.at(2, 0), Argb(0, 0, 0, 0)) << "alpha 0 gives colour 0";
      // 131 x 255 / 17 is far above 255.
      EXPECT_EQ(img.at(3, 0), Argb(17, 255, 255, 255)) << "channels above their alpha are clamped";
    } else {
      EXPECT_EQ(img.at(0, 0), Argb(255, 131, 129, 131));
      EXPECT_EQ(img.at(1, 0), Argb(136, 245, 241, 245));
      EXPECT_EQ(img.at(2, 0), Argb(0, 0, 0, 0));
      // 131 x 255 / 159 = 210 and 129 x 255 / 159 = 206.
      EXPECT_EQ(img.at(3, 0), Argb(159, 210, 206, 210));
    }
  }
}

TEST(BaseImageDxt, PartialBlocksAreDecodedAndClipped) {
  // 6x5 DXT1: 2x2 blocks, each a solid colour; every pixel of the picture is written.
  const std::uint32_t colours[4] = {0xF800, 0x07E0, 0x001F, 0xFFFF};
  // Six columns need two blocks across and five rows two blocks down: four blocks in row-major
  // order.
  std::vector<std::uint8_t> data;
  for (std::uint32_t c : colours) {
    std::vector<std::uint8_t> b = ColourBlock(c, 0, kZero);
    data.insert(data.end(), b.begin(), b.end());
  }
  BlockImage img(1, 6, 5, data);
  ASSERT_EQ(DecompressBaseImage(&img.b), 0);
  // Decoded rows are 6 x 4 = 24 bytes, not padded to whole blocks.
  EXPECT_EQ(img.b.Pitch, 24);
  const std::uint32_t argb[4] = {0xFFFF0000u, 0xFF00FF00u, 0xFF0000FFu, 0xFFFFFFFFu};
  for (int y = 0; y < 5; ++y)
    for (int x = 0; x < 6; ++x) ASSERT_EQ(img.at(x, y), argb[(y / 4) * 2 + x / 4]) << x << "," << y;
}

TEST(BaseImageDxt, CubeFacesStepOverWholeLevelChains) {
  // 4x4 DXT1 cube with three levels per face (8 bytes each): face f is solid colour f; its lower levels are
  // filled with a colour that must never appear.
  const std::uint32_t faceColour[6] = {0xF800, 0x07E0, 0x001F, 0xFFE0, 0x07FF, 0xF81F};
  std::vector<std::uint8_t> data;
  for (std::uint32_t c : faceColour) {
    for (int level = 0; level < 3; ++level) {
      // Levels 1 and 2 of a 4x4 chain are 2x2 and 1x1, one 8-byte block each, so faces are 24
      // bytes apart.
      std::vector<std::uint8_t> b = ColourBlock(level == 0 ? c : 0x0841, 0, kZero);
      data.insert(data.end(), b.begin(), b.end());
    }
  }
  BlockImage img(1, 4, 4, data, 3, 6);
  // 24 bytes: the size of one face's three-block chain.
  ASSERT_EQ(GetBaseImageDataSize(&img.b), 24);
  ASSERT_EQ(DecompressBaseImage(&img.b), 0);
  // Decoding keeps only level 0 of each face, packed 64 bytes apart, and sets the level count to
  // 0.
  EXPECT_EQ(img.b.MipLevelCount, 0);
  EXPECT_EQ(img.b.CubeFlag, 6u);
  EXPECT_EQ(img.b.Format.BlockFormat, 0);
  EXPECT_EQ(GetBaseImageDataSize(&img.b), 64) << "one level of one face is described";
  const std::uint32_t argb[6] = {0xFFFF0000u, 0xFF00FF00u, 0xFF0000FFu, 0xFFFFFF00u, 0xFF00FFFFu, 0xFFFF00FFu};
  for (int face = 0; face < 6; ++face) {
    SCOPED_TRACE(face);
    for (int p = 0; p < 16; ++p) {
      std::uint32_t v;
      std::memcpy(&v, img.b.Pixels + face * 64 + p * 4, 4);
      ASSERT_EQ(v, argb[face]) << p;
    }
  }
}

TEST(BaseImageDxt, PixelOperationsDecodeFirst) {
  std::vector<std::uint8_t> twoColours = ColourBlock(0xF800, 0x001F, kRamp);
  // Mirroring must decode before moving pixels, or the block bytes would be swapped.
  BlockImage flip(1, 4, 4, twoColours);
  ASSERT_EQ(FlipBaseImageHorizontally(&flip.b), 0);
  EXPECT_EQ(flip.b.Format.BlockFormat, 0);
  // (0,0) now holds what was (3,0), index 3: (255 + 2 x 0) / 3 = 85 red and (0 + 2 x 255) / 3 =
  // 170 blue.
  EXPECT_EQ(flip.at(0, 0), Argb(255, 85, 0, 170));
  // (3,3) was (0,3), which uses index 0, pure red.
  EXPECT_EQ(flip.at(3, 3), Argb(255, 255, 0, 0));
  // Reads and fills see decoded pixels.
  BlockImage read(1, 4, 4, twoColours);
  int r = -1, g = -1, b = -1, a = -1;
  // (1,0) uses index 1, the blue second endpoint.
  ASSERT_EQ(GetBaseImagePixel(&read.b, 1, 0, &r, &g, &b, &a), 0);
  EXPECT_EQ(r, 0);
  EXPECT_EQ(b, 255);
  EXPECT_EQ(a, 255);
  BlockImage fill(1, 4, 4, twoColours);
  EXPECT_EQ(FillBaseImage(&fill.b, 1, 2, 3, 4), 0);
  // FillBaseImage takes red, green, blue, alpha; the pixel stores them as 0xAARRGGBB.
  EXPECT_EQ(fill.at(3, 3), 0x04010203u);
  // An unknown block format cannot be decoded.
  BlockImage bad(7, 4, 4, twoColours);
  // Block format 7 is outside the known ones.
  EXPECT_EQ(DecompressBaseImage(&bad.b), -1);
  EXPECT_EQ(GetBaseImagePixel(&bad.b, 0, 0, &r, &g, &b, &a), -1);
  EXPECT_EQ(bad.b.Format.BlockFormat, 7) << "the block data is kept";
}

}  // namespace
