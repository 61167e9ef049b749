// The image loader chain and its readers: every format's variants, the load options, the alpha companion's name,
// and damaged input (truncations, crafted headers, mutations), which must give -1 or a well-formed image.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <png.h>

#include "ImageFixtures.h"
#include "Library/Main/KvImageLoad.h"

namespace {

struct LoadedImage {
  BaseImage image{};
  int result = -1;
  LoadedImage(const Bytes& data, int mirror = 0) {
    result = LoadBaseImage(nullptr, data.data(), static_cast<int>(data.size()), 1, &image, mirror);
  }
  ~LoadedImage() { ReleaseBaseImage(&image); }
  // Channels of pixel (x, y) as 0xAARRGGBB; a layout without alpha reads as opaque.
  std::uint32_t Pixel(int x, int y) {
    int r = 0, g = 0, b = 0, a = 0;
    GetBaseImagePixel(&image, x, y, &r, &g, &b, &a);
    if (image.Format.AlphaWidth == 0) a = 255;
    return (static_cast<std::uint32_t>(a) << 24) | (r << 16) | (g << 8) | b;
  }
  const std::uint8_t* Row(int y) const { return image.Pixels + y * image.Pitch; }
};

bool IsArgb(const PixelFormatInfo& f) {
  return f.BitsPerPixel == 32 && f.AlphaMask == 0xFF000000u && f.RedMask == 0xFF0000 && f.BlockFormat == 0;
}
bool IsRgb24(const PixelFormatInfo& f) { return f.BitsPerPixel == 24 && f.BytesPerPixel == 3 && f.RedMask == 0xFF0000; }

// ---- PNG ------------------------------------------------------------------------------------------------------

TEST(PngReaderTest, ColourTypesAndDepths) {
  {  // RGB 8
    LoadedImage png(MakePng(2, 1, PNG_COLOR_TYPE_RGB, 8, {{10, 20, 30, 40, 50, 60}}));
    ASSERT_EQ(0, png.result);
    EXPECT_TRUE(IsRgb24(png.image.Format));
    EXPECT_EQ(6, png.image.Pitch);
    EXPECT_EQ(0xFF0A141Eu, png.Pixel(0, 0));
    EXPECT_EQ((std::vector<std::uint8_t>{30, 20, 10}), std::vector<std::uint8_t>(png.Row(0), png.Row(0) + 3));
  }
  {  // RGBA 8
    LoadedImage png(MakePng(1, 1, PNG_COLOR_TYPE_RGB_ALPHA, 8, {{1, 2, 3, 128}}));
    ASSERT_EQ(0, png.result);
    EXPECT_TRUE(IsArgb(png.image.Format));
    EXPECT_EQ(0x80010203u, png.Pixel(0, 0));
  }
  {  // RGB 16 comes out as R8G8B8 with the high bytes
    LoadedImage png(MakePng(1, 1, PNG_COLOR_TYPE_RGB, 16, {{0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC}}));
    ASSERT_EQ(0, png.result);
    EXPECT_TRUE(IsRgb24(png.image.Format));
    EXPECT_EQ(0xFF12569Au, png.Pixel(0, 0));
  }
  {  // grey 8
    LoadedImage png(MakePng(3, 1, PNG_COLOR_TYPE_GRAY, 8, {{0, 128, 255}}));
    ASSERT_EQ(0, png.result);
    EXPECT_EQ(1, png.image.Format.BytesPerPixel);
    EXPECT_EQ(0xFF808080u, png.Pixel(1, 0));
  }
  {  // grey 2-bit expands to 8-bit grey samples
    LoadedImage png(MakePng(4, 1, PNG_COLOR_TYPE_GRAY, 2, {{0x1B}}));  // samples 0, 1, 2, 3
    ASSERT_EQ(0, png.result);
    EXPECT_EQ(0xFF555555u, png.Pixel(1, 0));
    EXPECT_EQ(0xFFFFFFFFu, png.Pixel(3, 0));
  }
}

// Files that hold alpha keep it; those without load as before. Interlaced files decode every pass silently.
TEST(PngReaderTest, GreyAlphaTransparencyAndInterlace) {
  struct Case {
    const char* name;
    Bytes file;
    int bytesPerPixel;
    std::uint32_t pixels[2];
  };
  const Case cases[] = {
      {"grey with an alpha channel", MakePng(2, 1, PNG_COLOR_TYPE_GRAY_ALPHA, 8, {{90, 10, 200, 255}}), 2,
       {0x0A5A5A5Au, 0xFFC8C8C8u}},
      {"grey with a tRNS grey value", MakePng(2, 1, PNG_COLOR_TYPE_GRAY, 8, {{7, 8}}, {}, {7}), 2,
       {0x00070707u, 0xFF080808u}},
      {"grey without alpha", MakePng(2, 1, PNG_COLOR_TYPE_GRAY, 8, {{7, 8}}), 1, {0xFF070707u, 0xFF080808u}},
      {"interlaced RGB", MakePng(2, 1, PNG_COLOR_TYPE_RGB, 8, {{1, 2, 3, 4, 5, 6}}, {}, {}, true), 3,
       {0xFF010203u, 0xFF040506u}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::internal::CaptureStderr();
    LoadedImage png(c.file);
    EXPECT_EQ("", testing::internal::GetCapturedStderr());
    ASSERT_EQ(0, png.result);
    EXPECT_EQ(c.bytesPerPixel, png.image.Format.BytesPerPixel);
    EXPECT_EQ(c.pixels[0], png.Pixel(0, 0));
    EXPECT_EQ(c.pixels[1], png.Pixel(1, 0));
  }
  // A bigger interlaced picture: every pass lands on its pixels.
  std::vector<Bytes> rows;
  for (int y = 0; y < 9; ++y) {
    Bytes row;
    for (int x = 0; x < 9; ++x) row.insert(row.end(), {static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(y), 9});
    rows.push_back(row);
  }
  LoadedImage big(MakePng(9, 9, PNG_COLOR_TYPE_RGB, 8, rows, {}, {}, true));
  ASSERT_EQ(0, big.result);
  for (int y = 0; y < 9; ++y)
    for (int x = 0; x < 9; ++x) ASSERT_EQ(0xFF000009u | (x << 16) | (y << 8), big.Pixel(x, y)) << x << "," << y;
}

TEST(PngReaderTest, PalettesWithAndWithoutTransparency) {
  {  // 1-bit palette: one byte a pixel, a 256-entry palette filled with zeros past the file's entries
    LoadedImage png(MakePng(3, 1, PNG_COLOR_TYPE_PALETTE, 1, {{0x40}}, {255, 0, 0, 0, 0, 255}));
    ASSERT_EQ(0, png.result);
    EXPECT_EQ(1, png.image.Format.BytesPerPixel);
    EXPECT_EQ((std::vector<std::uint8_t>{0, 1, 0}), std::vector<std::uint8_t>(png.Row(0), png.Row(0) + 3));
    EXPECT_EQ(255, png.image.Format.Palette[1][0]);  // blue of entry 1
    EXPECT_EQ(255, png.image.Format.Palette[0][2]);  // red of entry 0
    EXPECT_EQ(0, png.image.Format.Palette[2][2]);
  }
  {  // palette with tRNS: A8R8G8B8
    LoadedImage png(MakePng(2, 1, PNG_COLOR_TYPE_PALETTE, 8, {{0, 1}}, {10, 20, 30, 40, 50, 60}, {0, 255}));
    ASSERT_EQ(0, png.result);
    EXPECT_TRUE(IsArgb(png.image.Format));
    EXPECT_EQ(0x000A141Eu, png.Pixel(0, 0));
    EXPECT_EQ(0xFF28323Cu, png.Pixel(1, 0));
  }
}

// ---- JPEG -----------------------------------------------------------------------------------------------------

TEST(JpegReaderTest, GreyAndColour) {
  Bytes grey(16 * 8, 200);
  LoadedImage g(MakeJpeg(16, 8, 1, grey));
  ASSERT_EQ(0, g.result);
  EXPECT_EQ(1, g.image.Format.BytesPerPixel);
  EXPECT_EQ(16, g.image.Pitch);
  EXPECT_NEAR(200, static_cast<int>(g.Pixel(5, 5) & 0xFF), 3);

  Bytes colour;
  for (int i = 0; i < 3 * 8; ++i) colour.insert(colour.end(), {250, 10, 10});  // red
  LoadedImage c(MakeJpeg(3, 8, 3, colour));
  ASSERT_EQ(0, c.result);
  EXPECT_TRUE(IsRgb24(c.image.Format));
  EXPECT_EQ(9, c.image.Pitch);  // width x 3, not rounded
  const std::uint8_t* p = c.Row(2);
  EXPECT_NEAR(10, p[0], 8);   // blue first
  EXPECT_NEAR(250, p[2], 8);  // red last
}

// Data that ends before the last scan line fails instead of being completed with made-up rows; a file whose rows
// are all there but whose end marker is missing still loads.
TEST(JpegReaderTest, DataEndingBeforeTheLastRowFails) {
  // Noise makes the scan data far longer than the header, so the cut falls inside the scan.
  Bytes colour(64 * 64 * 3);
  std::mt19937 random(7);
  for (std::uint8_t& sample : colour) sample = static_cast<std::uint8_t>(random());
  const Bytes jpeg = MakeJpeg(64, 64, 3, colour);
  // A small file whose frame header claims 16384x16384: its few bytes of scan data end at once.
  Bytes huge = MakeJpeg(16, 16, 3, Bytes(16 * 16 * 3, 90));
  for (std::size_t i = 0; i + 8 < huge.size(); ++i)
    if (huge[i] == 0xFF && huge[i + 1] == 0xC0) {  // SOF0: length, precision, height, width
      huge[i + 5] = 0x40;
      huge[i + 6] = 0x00;
      huge[i + 7] = 0x40;
      huge[i + 8] = 0x00;
      break;
    }
  struct Case {
    const char* name;
    Bytes file;
    int result;
  };
  const Case cases[] = {
      {"cut at three quarters", Bytes(jpeg.begin(), jpeg.begin() + static_cast<std::ptrdiff_t>(jpeg.size() * 3 / 4)),
       -1},
      {"a 16384x16384 claim over a few bytes", huge, -1},
      {"only the first byte", Bytes{0xFF}, -1},
      {"without its end marker", Bytes(jpeg.begin(), jpeg.end() - 2), 0},
      {"whole", jpeg, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoadedImage loaded(c.file);
    EXPECT_EQ(c.result, loaded.result);
    EXPECT_EQ(c.result == 0 ? 64 : 0, loaded.image.Width);
  }
}

// ---- BMP ------------------------------------------------------------------------------------------------------

TEST(BmpReaderTest, BitDepthsAndRowOrders) {
  {  // 24-bit bottom-up, width 3: stride 12, result top-down with pitch 12
    BmpSpec s;
    s.width = 3;
    s.height = 2;
    s.pixels = {1, 2, 3, 4, 5, 6, 7, 8, 9, 0, 0, 0, 11, 12, 13, 14, 15, 16, 17, 18, 19, 0, 0, 0};
    LoadedImage bmp(MakeBmp(s));
    ASSERT_EQ(0, bmp.result);
    EXPECT_TRUE(IsRgb24(bmp.image.Format));
    EXPECT_EQ(12, bmp.image.Pitch);
    EXPECT_EQ(11, bmp.Row(0)[0]);  // the file's last row is the image's first
    EXPECT_EQ(1, bmp.Row(1)[0]);
  }
  {  // 24-bit top-down
    BmpSpec s;
    s.width = 1;
    s.height = -2;
    s.pixels = {1, 2, 3, 0, 4, 5, 6, 0};
    LoadedImage bmp(MakeBmp(s));
    ASSERT_EQ(0, bmp.result);
    EXPECT_EQ(1, bmp.Row(0)[0]);
    EXPECT_EQ(4, bmp.Row(1)[0]);
  }
  {  // 32-bit with all-zero alpha still loads as A8R8G8B8
    BmpSpec s;
    s.width = 1;
    s.height = 1;
    s.bitCount = 32;
    s.pixels = {1, 2, 3, 0};
    LoadedImage bmp(MakeBmp(s));
    ASSERT_EQ(0, bmp.result);
    EXPECT_TRUE(IsArgb(bmp.image.Format));
  }
  {  // 8-bit palette
    BmpSpec s;
    s.width = 2;
    s.height = 1;
    s.bitCount = 8;
    s.colorTable.assign(256, 0);
    s.colorTable[1] = 0x112233;
    s.pixels = {1, 0, 0, 0};
    LoadedImage bmp(MakeBmp(s));
    ASSERT_EQ(0, bmp.result);
    EXPECT_EQ(1, bmp.Row(0)[0]);
    EXPECT_EQ(0xFF112233u, bmp.Pixel(0, 0));
  }
  {  // 4-bit: one byte a pixel, 16 palette entries
    BmpSpec s;
    s.width = 3;
    s.height = 1;
    s.bitCount = 4;
    s.colorTable.assign(16, 0);
    s.colorTable[2] = 0x00FF00;
    s.pixels = {0x21, 0x20, 0, 0};
    LoadedImage bmp(MakeBmp(s));
    ASSERT_EQ(0, bmp.result);
    EXPECT_EQ((std::vector<std::uint8_t>{2, 1, 2}), std::vector<std::uint8_t>(bmp.Row(0), bmp.Row(0) + 3));
    EXPECT_EQ(0xFF00FF00u, bmp.Pixel(0, 0));
  }
  {  // 1-bit through the DIB section: R8G8B8
    BmpSpec s;
    s.width = 2;
    s.height = 1;
    s.bitCount = 1;
    s.colorTable = {0x000000, 0xFFFFFF};
    s.pixels = {0x80, 0, 0, 0};
    LoadedImage bmp(MakeBmp(s));
    ASSERT_EQ(0, bmp.result);
    EXPECT_TRUE(IsRgb24(bmp.image.Format));
    EXPECT_EQ(0xFFFFFFFFu, bmp.Pixel(0, 0));
    EXPECT_EQ(0xFF000000u, bmp.Pixel(1, 0));
  }
  {  // 16-bit bit fields (5-6-5), bottom-up
    BmpSpec s;
    s.width = 1;
    s.height = 1;
    s.bitCount = 16;
    s.compression = 3;
    s.masks = {0xF800, 0x7E0, 0x1F};
    s.pixels = {0x00, 0xF8, 0, 0};  // pure red
    LoadedImage bmp(MakeBmp(s));
    ASSERT_EQ(0, bmp.result);
    EXPECT_EQ(0xFFFF0000u, bmp.Pixel(0, 0));
  }
  {  // top-down bit fields go through the DIB section too: R8G8B8 whatever the row order
    BmpSpec s;
    s.width = 1;
    s.height = -1;
    s.bitCount = 32;
    s.compression = 3;
    s.masks = {0xFF0000, 0xFF00, 0xFF};
    s.pixels = {0x30, 0x20, 0x10, 0};
    LoadedImage bmp(MakeBmp(s));
    ASSERT_EQ(0, bmp.result);
    EXPECT_TRUE(IsRgb24(bmp.image.Format));
    EXPECT_EQ(0xFF102030u, bmp.Pixel(0, 0));
  }
  {  // a V5 header: the colour table follows the whole header
    BmpSpec s;
    s.width = 1;
    s.height = 1;
    s.bitCount = 8;
    s.infoSize = 124;
    s.colorTable.assign(256, 0);
    s.colorTable[0] = 0xABCDEF;
    s.pixels = {0, 0, 0, 0};
    LoadedImage bmp(MakeBmp(s));
    ASSERT_EQ(0, bmp.result);
    EXPECT_EQ(0xFFABCDEFu, bmp.Pixel(0, 0));
  }
}

// A colour table shorter than 2^bits (biClrUsed entries) is read as it is; the entries it lacks stay 0. Only a
// table that does not fit the file fails.
TEST(BmpReaderTest, ShortColourTables) {
  auto eightBit = [](std::uint32_t colorsUsed, int tableEntries) {
    BmpSpec s;
    s.width = 4;
    s.height = 1;
    s.bitCount = 8;
    s.colorsUsed = colorsUsed;
    for (int i = 0; i < tableEntries; ++i) s.colorTable.push_back(0x010203u * static_cast<std::uint32_t>(i + 1));
    s.pixels = {0, 54, 1, 2};
    return MakeBmp(s);
  };
  struct Case {
    const char* name;
    Bytes file;
    int result;
    std::uint32_t pixel1;  // the colour of index 54
    int red200;            // red of palette entry 200
  };
  const Case cases[] = {
      {"55 entries of 256", eightBit(55, 55), 0, 0xFF376EA5u, 0},
      {"all 256 entries, biClrUsed 0", eightBit(0, 256), 0, 0xFF376EA5u, 0xCA},
      {"biClrUsed above 2^bits reads 2^bits", eightBit(300, 256), 0, 0xFF376EA5u, 0xCA},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoadedImage bmp(c.file);
    ASSERT_EQ(c.result, bmp.result);
    EXPECT_EQ(c.pixel1, bmp.Pixel(1, 0));
    EXPECT_EQ(0xFF010203u, bmp.Pixel(0, 0));
    EXPECT_EQ(c.red200, bmp.image.Format.Palette[200][2]);
  }
  // A table that runs past the end of the file.
  Bytes cut = eightBit(55, 55);
  cut.resize(14 + 40 + 30 * 4);
  LoadedImage refused(cut);
  EXPECT_EQ(-1, refused.result);
}

// 32- and 16-bit bit fields whose V4/V5 header has an alpha mask keep the alpha; without one they load as before.
TEST(BmpReaderTest, BitFieldsWithAnAlphaMask) {
  auto bitFields = [](std::uint32_t infoSize, int bits, std::vector<std::uint32_t> masks, Bytes pixels) {
    BmpSpec s;
    s.width = 2;
    s.height = 1;
    s.bitCount = bits;
    s.compression = 3;
    s.infoSize = infoSize;
    s.headerMasks = std::move(masks);
    s.pixels = std::move(pixels);
    return MakeBmp(s);
  };
  struct Case {
    const char* name;
    Bytes file;
    std::uint32_t alphaMask;
    std::uint32_t pixels[2];
  };
  const Case cases[] = {
      {"V5 32-bit A8R8G8B8",
       bitFields(124, 32, {0xFF0000, 0xFF00, 0xFF, 0xFF000000u}, {1, 2, 3, 0x80, 4, 5, 6, 0xFF}), 0xFF000000u,
       {0x80030201u, 0xFF060504u}},
      {"V4 32-bit A8B8G8R8",
       bitFields(108, 32, {0xFF, 0xFF00, 0xFF0000, 0xFF000000u}, {1, 2, 3, 0x40, 4, 5, 6, 0}), 0xFF000000u,
       {0x40010203u, 0x00040506u}},
      {"V5 16-bit A1R5G5B5", bitFields(124, 16, {0x7C00, 0x3E0, 0x1F, 0x8000}, {0x1F, 0x80, 0x00, 0x7C}), 0x8000u,
       {0xFF0000FFu, 0x00FF0000u}},
      {"V5 32-bit without an alpha mask",
       bitFields(124, 32, {0xFF0000, 0xFF00, 0xFF, 0}, {1, 2, 3, 0x80, 4, 5, 6, 0xFF}), 0, {0xFF030201u, 0xFF060504u}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoadedImage bmp(c.file);
    ASSERT_EQ(0, bmp.result);
    EXPECT_EQ(c.alphaMask, bmp.image.Format.AlphaMask);
    EXPECT_EQ(c.pixels[0], bmp.Pixel(0, 0));
    EXPECT_EQ(c.pixels[1], bmp.Pixel(1, 0));
  }
}

TEST(BmpReaderTest, RunLengthEncodings) {
  {  // RLE8 bottom-up: a run, end of line, a delta, a literal, end of bitmap
    BmpSpec s;
    s.width = 4;
    s.height = 3;
    s.bitCount = 8;
    s.compression = 1;
    s.colorTable.assign(256, 0);
    s.pixels = {3, 7, 0, 0,         // the bottom row: 7 7 7, then end of line (up to the middle row)
                0, 2, 1, 1,         // delta: one right, one row on (up again, to the top row)
                0, 3, 4, 5, 6, 0,   // literal 4 5 6 (padded)
                0, 1};
    LoadedImage bmp(MakeBmp(s));
    ASSERT_EQ(0, bmp.result);
    EXPECT_EQ((std::vector<std::uint8_t>{7, 7, 7, 0}), std::vector<std::uint8_t>(bmp.Row(2), bmp.Row(2) + 4));
    EXPECT_EQ((std::vector<std::uint8_t>{0, 0, 0, 0}), std::vector<std::uint8_t>(bmp.Row(1), bmp.Row(1) + 4));
    EXPECT_EQ((std::vector<std::uint8_t>{0, 4, 5, 6}), std::vector<std::uint8_t>(bmp.Row(0), bmp.Row(0) + 4));
  }
  {  // RLE4: nibbles high first, in runs and literals
    BmpSpec s;
    s.width = 5;
    s.height = -1;
    s.bitCount = 4;
    s.compression = 2;
    s.colorTable.assign(16, 0);
    s.pixels = {3, 0x12, 0, 3, 0x34, 0x50, 0, 1};
    LoadedImage bmp(MakeBmp(s));
    ASSERT_EQ(0, bmp.result);
    // A run of 3 alternates 1 2 1; the literal of 3 nibbles is cut at the row's end after two of them.
    EXPECT_EQ((std::vector<std::uint8_t>{1, 2, 1, 3, 4}), std::vector<std::uint8_t>(bmp.Row(0), bmp.Row(0) + 5));
  }
  {  // runs, literals and deltas past the row and the image are clipped, not written through
    BmpSpec s;
    s.width = 2;
    s.height = 2;
    s.bitCount = 8;
    s.compression = 1;
    s.colorTable.assign(256, 0);
    s.pixels = {255, 9, 0, 2, 200, 200, 0, 6, 1, 2, 3, 4, 5, 6, 0, 0, 255, 8};
    LoadedImage bmp(MakeBmp(s));
    ASSERT_EQ(0, bmp.result);
    EXPECT_EQ(9, bmp.Row(1)[0]);
    EXPECT_EQ(9, bmp.Row(1)[1]);
    EXPECT_EQ(0, bmp.Row(0)[0]);
  }
}

// ---- TGA ------------------------------------------------------------------------------------------------------

TEST(TgaReaderTest, TypesOrientationsAndFooter) {
  const Bytes bottomUp24 = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};  // rows: bottom (1..6), top (7..12)
  {
    TgaSpec s;
    s.data = bottomUp24;
    LoadedImage tga(MakeTga(s));
    ASSERT_EQ(0, tga.result);
    EXPECT_TRUE(IsRgb24(tga.image.Format));
    EXPECT_EQ(6, tga.image.Pitch);
    EXPECT_EQ(7, tga.Row(0)[0]);
  }
  {  // top-down and right-to-left
    TgaSpec s;
    s.descriptor = 0x30;
    s.data = bottomUp24;
    s.footer = true;
    LoadedImage tga(MakeTga(s));
    ASSERT_EQ(0, tga.result);
    EXPECT_EQ((std::vector<std::uint8_t>{4, 5, 6, 1, 2, 3}), std::vector<std::uint8_t>(tga.Row(0), tga.Row(0) + 6));
  }
  {  // 16-bit X1R5G5B5
    TgaSpec s;
    s.width = 1;
    s.height = 1;
    s.pixelBits = 16;
    s.data = {0x00, 0x7C};  // red
    LoadedImage tga(MakeTga(s));
    ASSERT_EQ(0, tga.result);
    EXPECT_EQ(0xFFFF0000u, tga.Pixel(0, 0));
  }
  {  // colour-mapped with 24-bit entries starting at index 2, and an image ID to skip
    TgaSpec s;
    s.type = 1;
    s.width = 2;
    s.height = 1;
    s.pixelBits = 8;
    s.mapEntryBits = 24;
    s.mapFirst = 2;
    s.mapLength = 2;
    s.colorMap = {0x30, 0x20, 0x10, 0x60, 0x50, 0x40};
    s.id = {'h', 'i'};
    s.data = {3, 2};
    LoadedImage tga(MakeTga(s));
    ASSERT_EQ(0, tga.result);
    EXPECT_TRUE(IsRgb24(tga.image.Format));
    EXPECT_EQ(0xFF405060u, tga.Pixel(0, 0));
    EXPECT_EQ(0xFF102030u, tga.Pixel(1, 0));
  }
  {  // RLE true colour with a footer: a repeat packet and a raw packet
    TgaSpec s;
    s.type = 10;
    s.width = 3;
    s.height = 1;
    s.pixelBits = 32;
    s.footer = true;
    s.data = {0x81, 1, 2, 3, 4, 0x00, 5, 6, 7, 8};
    LoadedImage tga(MakeTga(s));
    ASSERT_EQ(0, tga.result);
    EXPECT_TRUE(IsArgb(tga.image.Format));
    EXPECT_EQ(0x04030201u, tga.Pixel(1, 0));
    EXPECT_EQ(0x08070605u, tga.Pixel(2, 0));
  }
  {  // RLE colour-mapped
    TgaSpec s;
    s.type = 9;
    s.width = 2;
    s.height = 1;
    s.pixelBits = 8;
    s.mapEntryBits = 32;
    s.mapLength = 1;
    s.colorMap = {9, 8, 7, 255};
    s.data = {0x81, 0};
    LoadedImage tga(MakeTga(s));
    ASSERT_EQ(0, tga.result);
    EXPECT_EQ(0xFF070809u, tga.Pixel(1, 0));
  }
  {  // a true-colour file that carries a colour map: the map is stepped over
    TgaSpec s;
    s.width = 1;
    s.height = 1;
    s.mapEntryBits = 24;
    s.mapLength = 2;
    s.colorMap = {99, 99, 99, 98, 98, 98};
    s.data = {1, 2, 3};
    LoadedImage tga(MakeTga(s));
    ASSERT_EQ(0, tga.result);
    EXPECT_EQ(0xFF030201u, tga.Pixel(0, 0));
  }
}

// ---- DDS ------------------------------------------------------------------------------------------------------

// 15-bit files are 5-5-5 without alpha; 16-bit ones keep their top bit as alpha when the descriptor declares one
// attribute bit.
TEST(TgaReaderTest, FifteenAndSixteenBitAttributes) {
  auto tga = [](int pixelBits, int descriptor) {
    TgaSpec s;
    s.width = 2;
    s.height = 1;
    s.pixelBits = pixelBits;
    s.descriptor = descriptor;
    s.data = {0x1F, 0x00, 0x00, 0xFC};  // blue with the top bit clear, red with it set
    return MakeTga(s);
  };
  struct Case {
    const char* name;
    Bytes file;
    std::uint32_t alphaMask;
    std::uint32_t pixels[2];
  };
  const Case cases[] = {
      {"15-bit", tga(15, 0), 0, {0xFF0000FFu, 0xFFFF0000u}},
      {"16-bit, no attribute bit", tga(16, 0), 0, {0xFF0000FFu, 0xFFFF0000u}},
      {"16-bit, one attribute bit", tga(16, 1), 0x8000u, {0x000000FFu, 0xFFFF0000u}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoadedImage loaded(c.file);
    ASSERT_EQ(0, loaded.result);
    EXPECT_EQ(2, loaded.image.Format.BytesPerPixel);
    EXPECT_EQ(c.alphaMask, loaded.image.Format.AlphaMask);
    EXPECT_EQ(c.pixels[0], loaded.Pixel(0, 0));
    EXPECT_EQ(c.pixels[1], loaded.Pixel(1, 0));
  }
}

TEST(DdsReaderTest, FormatsLevelsAndFaces) {
  {  // Direct3D format number 23: R5G6B5
    DdsSpec s;
    s.pixelFlags = 4;
    s.fourCC = 23;
    s.data.assign(4 * 4 * 2, 0);
    LoadedImage dds(MakeDds(s));
    ASSERT_EQ(0, dds.result);
    EXPECT_EQ(0x7E0u, dds.image.Format.GreenMask);
    EXPECT_EQ(0x1Fu, dds.image.Format.BlueMask);
    EXPECT_EQ(8, dds.image.Pitch);
  }
  {  // masks
    DdsSpec s;
    s.data.assign(4 * 4 * 4, 0x7F);
    LoadedImage dds(MakeDds(s));
    ASSERT_EQ(0, dds.result);
    EXPECT_TRUE(IsArgb(dds.image.Format));
  }
  {  // DXT1 64x64 with 7 levels: 2048 + 512 + 128 + 32 + 8 + 8 + 8 bytes
    DdsSpec s;
    s.width = s.height = 64;
    s.flags = 0x21007;
    s.caps = 0x401008;
    s.mipCount = 7;
    s.pixelFlags = 4;
    s.fourCC = 0x31545844;  // "DXT1"
    s.data.assign(2048 + 512 + 128 + 32 + 8 + 8 + 8, 0);
    LoadedImage dds(MakeDds(s));
    ASSERT_EQ(0, dds.result);
    EXPECT_EQ(1, dds.image.Format.BlockFormat);
    EXPECT_EQ(7, dds.image.MipLevelCount);
    s.data.pop_back();
    LoadedImage shortOne(MakeDds(s));
    EXPECT_EQ(-1, shortOne.result);
  }
  {  // a DXT5 cube of six 4x4 faces
    DdsSpec s;
    s.pixelFlags = 4;
    s.fourCC = 0x35545844;
    s.caps2 = 0xFE00;
    s.data.assign(6 * 16, 0);
    LoadedImage dds(MakeDds(s));
    ASSERT_EQ(0, dds.result);
    EXPECT_EQ(6u, dds.image.CubeFlag);
  }
}

TEST(RawBgraReaderTest, EightAndSixteenBitChannels) {
  LoadedImage eight(MakeRawBgra(1, 1, false, {1, 2, 3, 4}));
  ASSERT_EQ(0, eight.result);
  EXPECT_EQ(0x04030201u, eight.Pixel(0, 0));
  LoadedImage sixteen(MakeRawBgra(1, 1, true, {0x11, 0xA1, 0x22, 0xA2, 0x33, 0xA3, 0x44, 0xA4}));
  ASSERT_EQ(0, sixteen.result);
  EXPECT_EQ(0xA4A3A2A1u, sixteen.Pixel(0, 0));
}

// ---- Crafted headers: each must be refused without reading or writing outside its buffers ------------------

TEST(ImageReaderRefusalTest, CraftedHeaders) {
  auto bmp = [](auto change) {
    BmpSpec s;
    s.width = 2;
    s.height = 2;
    s.pixels.assign(16, 0);
    change(s);
    return MakeBmp(s);
  };
  auto tga = [](auto change) {
    TgaSpec s;
    s.data.assign(12, 0);
    change(s);
    return MakeTga(s);
  };
  auto dds = [](auto change) {
    DdsSpec s;
    s.data.assign(64, 0);
    change(s);
    return MakeDds(s);
  };
  Bytes bgraHuge = MakeRawBgra(100000, 100000, false, {1, 2, 3, 4});
  Bytes bgraNegative = MakeRawBgra(-1, 1, false, {1, 2, 3, 4});
  Bytes ddsSmallHeader = dds([](DdsSpec& s) { s.headerSize = 2; });
  Bytes ddsLargeHeader = dds([](DdsSpec& s) { s.headerSize = 4000; });
  const struct {
    const char* name;
    Bytes data;
  } cases[] = {
      {"BMP header smaller than 40", bmp([](BmpSpec& s) { s.infoSize = 12; })},
      {"BMP width 0", bmp([](BmpSpec& s) { s.width = 0; })},
      {"BMP height 0", bmp([](BmpSpec& s) { s.height = 0; })},
      {"BMP height INT_MIN", bmp([](BmpSpec& s) { s.height = INT32_MIN; })},
      {"BMP bit count 7", bmp([](BmpSpec& s) { s.bitCount = 7; })},
      {"BMP compression 4", bmp([](BmpSpec& s) { s.compression = 4; })},
      {"BMP pixel data shorter than the rows", bmp([](BmpSpec& s) { s.pixels.resize(10); })},
      {"BMP huge width", bmp([](BmpSpec& s) { s.width = 0x7FFFFFFF; })},
      {"BMP RLE8 with 24 bits", bmp([](BmpSpec& s) { s.compression = 1; })},
      {"TGA grey type 3", tga([](TgaSpec& s) { s.type = 3; })},
      {"TGA width above 8192", tga([](TgaSpec& s) { s.width = 9000; })},
      {"TGA 8-bit true colour", tga([](TgaSpec& s) { s.pixelBits = 8; })},
      {"TGA colour map past 256 entries", tga([](TgaSpec& s) {
         s.type = 1;
         s.pixelBits = 8;
         s.mapEntryBits = 24;
         s.mapFirst = 250;
         s.mapLength = 10;
         s.colorMap.assign(30, 1);
       })},
      {"TGA colour-mapped with 16-bit indices", tga([](TgaSpec& s) {
         s.type = 1;
         s.pixelBits = 16;
         s.mapEntryBits = 24;
         s.mapLength = 1;
         s.colorMap.assign(3, 1);
       })},
      {"TGA pixels cut short", tga([](TgaSpec& s) { s.data.resize(5); })},
      {"DDS header size 2", ddsSmallHeader},
      {"DDS header size 4000", ddsLargeHeader},
      {"DDS table format with neither pitch nor bit count over data too short", dds([](DdsSpec& s) {
         s.pixelFlags = 4;
         s.fourCC = 21;
         s.rgbBits = 0;
         s.data.assign(8, 0);
       })},
      {"DDS pitch below the row", dds([](DdsSpec& s) {
         s.flags |= 8;
         s.pitch = 4;
       })},
      {"DDS bit count 12", dds([](DdsSpec& s) { s.rgbBits = 12; })},
      {"DDS split mask", dds([](DdsSpec& s) { s.masks[0] = 0xF00F; })},
      {"DDS mip chain longer than the image allows", dds([](DdsSpec& s) {
         s.flags |= 0x20000;
         s.caps |= 0x400008;
         s.mipCount = 9;
       })},
      {"raw BGRA over the size limit", bgraHuge},
      {"raw BGRA negative width", bgraNegative},
      {"raw BGRA unknown depth", Bytes{'B', 'G', 'R', 'A', 9, 9, 9, 9, 1, 0, 0, 0, 1, 0, 0, 0, 1, 2, 3, 4}},
      {"no reader's format", Bytes{'x', 'y', 'z'}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoadedImage image(c.data);
    EXPECT_EQ(-1, image.result);
    EXPECT_EQ(nullptr, image.image.Pixels);
  }
}

// ---- Damaged input: every truncation and seeded mutations of valid fixtures of each format ------------------

std::vector<Bytes> ValidFixtures() {
  std::vector<Bytes> out;
  out.push_back(MakePng(5, 3, PNG_COLOR_TYPE_RGB_ALPHA, 8, std::vector<Bytes>(3, Bytes(20, 77))));
  out.push_back(MakeJpeg(9, 7, 3, Bytes(9 * 7 * 3, 90)));
  BmpSpec rle;
  rle.width = 4;
  rle.height = 3;
  rle.bitCount = 8;
  rle.compression = 1;
  rle.colorTable.assign(256, 0x123456);
  rle.pixels = {3, 7, 0, 0, 0, 2, 1, 1, 0, 3, 4, 5, 6, 0, 0, 1};
  out.push_back(MakeBmp(rle));
  BmpSpec plain;
  plain.width = 3;
  plain.height = 2;
  plain.pixels.assign(24, 5);
  out.push_back(MakeBmp(plain));
  TgaSpec tga;
  tga.type = 10;
  tga.width = 3;
  tga.height = 2;
  tga.pixelBits = 24;
  tga.footer = true;
  tga.data = {0x82, 1, 2, 3, 0x02, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  out.push_back(MakeTga(tga));
  DdsSpec dds;
  dds.data.assign(64, 3);
  out.push_back(MakeDds(dds));
  out.push_back(MakeRawBgra(2, 2, true, Bytes(32, 9)));
  return out;
}

void ExpectWellFormedOrRefused(const Bytes& data) {
  LoadedImage image(data);
  if (image.result != 0) {
    EXPECT_EQ(nullptr, image.image.Pixels);
    return;
  }
  ASSERT_GT(image.image.Width, 0);
  ASSERT_GT(image.image.Height, 0);
  ASSERT_NE(nullptr, image.image.Pixels);
  // Touch the last pixel: the sanitizers catch a buffer smaller than the image says.
  if (image.image.Format.BlockFormat == 0) {
    volatile std::uint8_t last =
        image.image.Pixels[static_cast<std::size_t>(image.image.Height - 1) * image.image.Pitch +
                           static_cast<std::size_t>(image.image.Width) * image.image.Format.BytesPerPixel - 1];
    (void)last;
  }
}

TEST(ImageReaderRobustnessTest, EveryTruncation) {
  for (const Bytes& fixture : ValidFixtures()) {
    LoadedImage whole(fixture);
    ASSERT_EQ(0, whole.result);
    for (std::size_t n = 0; n < fixture.size(); ++n) {
      SCOPED_TRACE(n);
      ExpectWellFormedOrRefused(Bytes(fixture.begin(), fixture.begin() + static_cast<std::ptrdiff_t>(n)));
    }
  }
}

TEST(ImageReaderRobustnessTest, SeededMutations) {
  std::mt19937 random(20261214u);
  for (const Bytes& fixture : ValidFixtures()) {
    for (int round = 0; round < 300; ++round) {
      Bytes mutated = fixture;
      const int flips = 1 + static_cast<int>(random() % 4);
      for (int i = 0; i < flips; ++i) mutated[random() % mutated.size()] = static_cast<std::uint8_t>(random());
      ExpectWellFormedOrRefused(mutated);
    }
  }
}

}  // namespace
