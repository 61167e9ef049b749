// The conversion of the Theora decoder's pictures to 32-bit XRGB: the vector form against the per-pixel form, byte
// for byte over the whole image (what lies beside the picture included), for 4:2:0, 4:2:2, 4:4:4 and other plane
// ratios, picture offsets even and odd, widths that leave a tail, images wider or taller than the planes.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "Library/Main/KvMovieInternal.h"

namespace {

struct Planes {
  std::vector<std::uint8_t> y, u, v;
  TheoraFrameStockEntry entry{};
};

// Planes of random samples, with every extreme of the samples in their first row (clamps on both sides).
Planes MakePlanes(int yWidth, int yHeight, int uvWidth, int uvHeight, int padding, unsigned seed) {
  Planes p;
  p.entry.YWidth = yWidth, p.entry.YHeight = yHeight, p.entry.YStride = yWidth + padding;
  p.entry.UvWidth = uvWidth, p.entry.UvHeight = uvHeight, p.entry.UvStride = uvWidth + padding;
  std::mt19937 random(seed);
  auto fill = [&](std::vector<std::uint8_t>& plane, int stride, int rows, int phase) {
    plane.resize(static_cast<std::size_t>(stride) * rows);
    for (auto& sample : plane) sample = static_cast<std::uint8_t>(random());
    for (int x = 0; x < stride; ++x) plane[x] = static_cast<std::uint8_t>(((x + phase) % 3) * 255 / 2 + (x & 1));
  };
  fill(p.y, p.entry.YStride, yHeight, 0);
  fill(p.u, p.entry.UvStride, uvHeight, 1);
  fill(p.v, p.entry.UvStride, uvHeight, 2);
  p.entry.Planes[0] = p.y.data(), p.entry.Planes[1] = p.u.data(), p.entry.Planes[2] = p.v.data();
  return p;
}

// An XRGB image over a buffer filled with a mark, its pitch wider than its rows.
BaseImage MakeImage(std::vector<std::uint8_t>& pixels, int width, int height) {
  BaseImage image{};
  image.Width = width, image.Height = height, image.Pitch = width * 4 + 12;
  pixels.assign(static_cast<std::size_t>(image.Pitch) * height, 0xA5);
  image.Pixels = pixels.data();
  return image;
}

TEST(TheoraConvert, TheVectorFormEqualsThePerPixelForm) {
  BuildYuvConversionTables();
  const struct {
    const char* name;
    int yWidth, yHeight, uvWidth, uvHeight, offsetX, offsetY, width, height, padding;
  } cases[] = {
      {"4:2:0 640x480", 640, 480, 320, 240, 0, 0, 640, 480, 32},
      {"4:2:0 odd offsets, odd width", 48, 32, 24, 16, 3, 5, 37, 21, 0},
      {"4:2:0 even offsets, tail of 5", 48, 32, 24, 16, 2, 4, 29, 17, 16},
      {"4:2:0 narrower than a run", 16, 16, 8, 8, 1, 1, 7, 3, 0},
      {"4:2:0 image larger than the planes", 48, 32, 24, 16, 0, 0, 64, 40, 0},
      {"4:2:2 odd offset", 48, 32, 24, 32, 1, 0, 45, 31, 8},
      {"4:2:2 even offset", 64, 16, 32, 16, 4, 2, 53, 14, 0},
      {"4:4:4", 48, 32, 48, 32, 0, 0, 48, 32, 0},
      {"4:4:4 offsets, odd width", 48, 32, 48, 32, 5, 3, 43, 29, 4},
      {"4:4:0 (halved rows only)", 32, 32, 32, 16, 0, 1, 31, 31, 0},
      {"a third of the chroma", 48, 30, 16, 10, 2, 1, 45, 29, 0},
  };
  unsigned seed = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Planes planes = MakePlanes(c.yWidth, c.yHeight, c.uvWidth, c.uvHeight, c.padding, seed++);
    std::vector<std::uint8_t> fast, plain;
    BaseImage fastImage = MakeImage(fast, c.width, c.height);
    BaseImage plainImage = MakeImage(plain, c.width, c.height);
    ConvertTheoraPlanesToXrgb(&planes.entry, c.offsetX, c.offsetY, &fastImage);
    ConvertTheoraPlanesToXrgbPerPixel(&planes.entry, c.offsetX, c.offsetY, &plainImage);
    ASSERT_EQ(plain.size(), fast.size());
    std::size_t firstDifference = 0;
    while (firstDifference < fast.size() && fast[firstDifference] == plain[firstDifference]) ++firstDifference;
    EXPECT_EQ(fast.size(), firstDifference) << "row " << firstDifference / fastImage.Pitch << ", byte "
                                            << firstDifference % fastImage.Pitch;
    // The picture was written: its first pixel is opaque, what lies past the planes keeps the mark.
    EXPECT_EQ(255, fast[3]);
    const int writtenWidth = std::min(c.width, c.yWidth - c.offsetX);
    if (writtenWidth < c.width) {
      EXPECT_EQ(0xA5, fast[static_cast<std::size_t>(writtenWidth) * 4]);
    }
  }
}

// Every luma value against each chroma extreme and middle, on 4:2:0 (integers) and 4:4:4 (floats): each sample
// meets the vector lanes in every position.
TEST(TheoraConvert, EveryLumaValueConvertsAsThePerPixelForm) {
  BuildYuvConversionTables();
  for (const int uvRatio : {2, 1}) {
    SCOPED_TRACE(uvRatio);
    Planes planes = MakePlanes(256, 10, 256 / uvRatio, 10 / uvRatio, 0, 99);
    const int chroma[] = {0, 1, 16, 127, 128, 129, 240, 254, 255, 60};
    for (int row = 0; row < 10; ++row)
      for (int x = 0; x < 256; ++x) planes.y[static_cast<std::size_t>(row) * 256 + x] = static_cast<std::uint8_t>(x);
    for (std::size_t i = 0; i < planes.u.size(); ++i) {
      planes.u[i] = static_cast<std::uint8_t>(chroma[i % 10]);
      planes.v[i] = static_cast<std::uint8_t>(chroma[(i / 3) % 10]);
    }
    std::vector<std::uint8_t> fast, plain;
    BaseImage fastImage = MakeImage(fast, 256, 10);
    BaseImage plainImage = MakeImage(plain, 256, 10);
    ConvertTheoraPlanesToXrgb(&planes.entry, 0, 0, &fastImage);
    ConvertTheoraPlanesToXrgbPerPixel(&planes.entry, 0, 0, &plainImage);
    EXPECT_EQ(plain, fast);
  }
}

}  // namespace
