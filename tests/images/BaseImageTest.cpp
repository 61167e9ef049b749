// Base images: creation and ownership, sizes, views, pixel access, fills, transforms, halving, copies, scaling,
// conversion to A8R8G8B8 and premultiplication.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "Library/Main/KvBaseImage.h"

namespace {

// An all-zero record to build on.
BaseImage Blank() {
  BaseImage image;
  std::memset(&image, 0, sizeof image);
  return image;
}

// A layout from a bit count and red, green, blue and alpha masks; the last three arguments are
// passed as zero.
PixelFormatInfo Layout(int bits, std::uint32_t r, std::uint32_t g, std::uint32_t b, std::uint32_t a) {
  PixelFormatInfo f;
  InitPixelFormatFromMasks(&f, bits, r, g, b, a, 0, 0, 0);
  return f;
}

// An owned image that releases itself.
struct Image {
  BaseImage b = Blank();
  Image(int w, int h, const PixelFormatInfo& f) { EXPECT_EQ(CreateBaseImageWithFormat(w, h, &f, &b), 0); }
  ~Image() { ReleaseBaseImage(&b); }
  // Reads BytesPerPixel bytes, low byte first, so a 24-bit pixel comes back as 0x00RRGGBB and a
  // 16-bit one as its 16-bit value.
  std::uint32_t get(int x, int y) const {
    std::uint32_t v = 0;
    for (int i = 0; i < b.Format.BytesPerPixel; ++i) v |= static_cast<std::uint32_t>(b.Pixels[y * b.Pitch + x * b.Format.BytesPerPixel + i]) << (8 * i);
    return v;
  }
  // Writes the bytes get reads, truncating v to the pixel size.
  void set(int x, int y, std::uint32_t v) {
    for (int i = 0; i < b.Format.BytesPerPixel; ++i) b.Pixels[y * b.Pitch + x * b.Format.BytesPerPixel + i] = static_cast<std::uint8_t>(v >> (8 * i));
  }
  // Gives pixel (x, y) the value base + y x 16 + x + 1, e.g. (2, 1) gets base + 0x13. Values are
  // distinct up to 16 pixels wide and nonzero when base is 0.
  void number(std::uint32_t base = 0) {
    for (int y = 0; y < b.Height; ++y)
      for (int x = 0; x < b.Width; ++x) set(x, y, base + static_cast<std::uint32_t>(y * 16 + x + 1));
  }
};

// A 32-bit layout with no alpha mask; its top byte becomes the spare byte checked below.
const PixelFormatInfo kXRGB8 = Layout(32, 0xFF0000, 0xFF00, 0xFF, 0);
const PixelFormatInfo kARGB8 = Layout(32, 0xFF0000, 0xFF00, 0xFF, 0xFF000000u);
const PixelFormatInfo kRGB24 = Layout(24, 0xFF0000, 0xFF00, 0xFF, 0);
const PixelFormatInfo kR5G6B5 = Layout(16, 0xF800, 0x7E0, 0x1F, 0);
const PixelFormatInfo kA1R5G5B5 = Layout(16, 0x7C00, 0x3E0, 0x1F, 0x8000);
const PixelFormatInfo kA4R4G4B4 = Layout(16, 0xF00, 0xF0, 0xF, 0xF000);
// Zeroed before InitGray8PixelFormat fills in the grey layout and palette.
PixelFormatInfo Grey() {
  PixelFormatInfo f;
  std::memset(&f, 0, sizeof f);
  InitGray8PixelFormat(&f);
  return f;
}
const PixelFormatInfo kGrey = Grey();

// A second start and a second end each return -1, so the calls must pair up.
TEST(BaseImage, StartAndEndPairUp) {
  EXPECT_EQ(StartBaseImageModule(), 0);
  EXPECT_EQ(StartBaseImageModule(), -1);
  EXPECT_EQ(EndBaseImageModule(), 0);
  EXPECT_EQ(EndBaseImageModule(), -1);
}

TEST(BaseImage, CreationAlignsRowsAndOwnsThePixels) {
  struct Case {
    const char* name;
    int w, h;
    PixelFormatInfo format;
    int pitch;
  };
  // Rows round up to four bytes: 3 x 3 = 9 gives 12, 3 x 2 = 6 gives 8, and 5 grey bytes give 8.
  const Case cases[] = {
      {"24-bit odd width", 3, 2, kRGB24, 12}, {"16-bit", 3, 1, kR5G6B5, 8}, {"8-bit", 5, 2, kGrey, 8},
      {"32-bit", 7, 3, kARGB8, 28},           {"one pixel", 1, 1, kRGB24, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BaseImage b = Blank();
    // Set before creation, to check that creation resets them.
    b.MipLevelCount = 5;
    b.CubeFlag = 6;
    ASSERT_EQ(CreateBaseImageWithFormat(c.w, c.h, &c.format, &b), 0);
    EXPECT_EQ(b.Pitch, c.pitch);
    EXPECT_EQ(b.Width, c.w);
    EXPECT_EQ(b.Height, c.h);
    EXPECT_EQ(b.MipLevelCount, 0);
    EXPECT_EQ(b.CubeFlag, 0u);
    EXPECT_EQ(b.OwnsPixels, 1);
    ASSERT_NE(b.Pixels, nullptr);
    // Writing pitch x height bytes checks the whole buffer was allocated.
    std::memset(b.Pixels, 0xEE, static_cast<std::size_t>(c.pitch) * c.h);  // the whole buffer is there
    EXPECT_EQ(ReleaseBaseImage(&b), 0);
    // Release clears the pointer and the size.
    EXPECT_EQ(b.Pixels, nullptr);
    EXPECT_EQ(b.Width, 0);
  }
  BaseImage argb = Blank(), xrgb = Blank();
  ASSERT_EQ(CreateARGB8BaseImage(2, 2, &argb), 0);
  ASSERT_EQ(CreateXRGB8BaseImage(2, 2, &xrgb), 0);
  EXPECT_EQ(argb.Format.AlphaMask, 0xFF000000u);
  EXPECT_EQ(xrgb.Format.SpareMask, 0xFF000000u);
  ReleaseBaseImage(&argb);
  ReleaseBaseImage(&xrgb);
}

// The arguments are width, height and bytes per pixel. The side limit is 32768 and the total limit
// 2^30 bytes; 32768 x 8192 x 4 is exactly 2^30.
TEST(BaseImage, SizesPastTheLimitAreRefusedBeforeAllocating) {
  struct Case {
    const char* name;
    long long w, h;
    int bytes;
    int expected;
  };
  // Rounding matters: 32767 x 3 = 98301 bytes per row, times 10923 is 1073741823, one under 2^30.
  // Rows rounded to 98304 bytes give 1073774592, over the limit.
  const Case cases[] = {
      {"largest side", 32768, 1, 4, 0},
      {"side too long", 32769, 1, 1, -1},
      {"negative", -1, 5, 4, -1},
      {"zero", 0, 5, 4, -1},
      {"exactly 2^30 bytes", 32768, 8192, 4, 0},
      {"one row more", 32768, 8193, 4, -1},
      {"rows rounded up past the limit", 32767, 10923, 3, -1},
      {"INT_MAX wide", INT_MAX, 1, 4, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CheckBaseImageSize(c.w, c.h, c.bytes), c.expected);
  }
  // The literal width x bytes would wrap in 32 bits; nothing is allocated and the record is untouched.
  const int sizes[][2] = {{INT_MAX, 1}, {0x40000001, 4}, {-5, 3}, {3, INT_MIN}, {40000, 40000}};
  for (auto& s : sizes) {
    SCOPED_TRACE(std::to_string(s[0]) + "x" + std::to_string(s[1]));
    BaseImage b = Blank();
    b.Width = 77;
    EXPECT_EQ(CreateBaseImageWithFormat(s[0], s[1], &kARGB8, &b), -1);
    // A refused size leaves the record's fields as they were.
    EXPECT_EQ(b.Width, 77);
    EXPECT_EQ(b.Pixels, nullptr);
  }
}

TEST(BaseImage, ViewsShareAndNeverFreeThePixels) {
  Image src(4, 3, kXRGB8);
  src.number();
  BaseImage view = Blank();
  // The rectangle is half-open: corners (1,1) and (3,3) give a 2x2 view, starting one row and one
  // 4-byte pixel into the source.
  ASSERT_EQ(MakeBaseImageView(&src.b, 1, 1, 3, 3, &view), 0);
  EXPECT_EQ(view.Width, 2);
  EXPECT_EQ(view.Height, 2);
  EXPECT_EQ(view.OwnsPixels, 0);
  EXPECT_EQ(view.Pixels, src.b.Pixels + src.b.Pitch + 4);
  // The view's (0,0) is the source's (1,1); the colour code leaves out the spare byte.
  EXPECT_EQ(GetBaseImagePixelColorCode(&view, 0, 0), src.get(1, 1) & 0xFFFFFF);
  SetBaseImagePixel(&view, 1, 1, 1, 2, 3, 0);
  // The view's (1,1) is the source's (2,2); writing in this layout sets the spare byte to 0xFF.
  EXPECT_EQ(src.get(2, 2), 0xFF010203u);
  // Releasing the view must leave the source's buffer alive (the source frees it once, at its own end).
  EXPECT_EQ(ReleaseBaseImage(&view), 0);
  EXPECT_EQ(src.get(2, 2), 0xFF010203u);

  struct Case {
    const char* name;
    int x1, y1, x2, y2;
  };
  // Refused: zero width, a negative corner, past the right or bottom edge, and x2 below x1.
  const Case bad[] = {{"empty", 1, 1, 1, 2}, {"negative", -1, 0, 2, 2}, {"past the right", 0, 0, 5, 1},
                      {"past the bottom", 0, 2, 1, 4}, {"inverted", 3, 0, 2, 1}};
  for (const Case& c : bad) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MakeBaseImageView(&src.b, c.x1, c.y1, c.x2, c.y2, &view), -1);
  }
  // Only single-level images can be viewed: a count of 2 is refused, 1 accepted.
  src.b.MipLevelCount = 2;
  EXPECT_EQ(MakeBaseImageView(&src.b, 0, 0, 1, 1, &view), -1);
  src.b.MipLevelCount = 1;
  EXPECT_EQ(MakeBaseImageView(&src.b, 0, 0, 1, 1, &view), 0);
  src.b.MipLevelCount = 0;
  // Block-compressed images cannot be viewed; each field is set back before the Image destructor
  // runs.
  src.b.Format.BlockFormat = 1;
  EXPECT_EQ(MakeBaseImageView(&src.b, 0, 0, 1, 1, &view), -1);
  src.b.Format.BlockFormat = 0;
}

TEST(BaseImage, LevelAndDataSizesFollowOneRule) {
  struct Case {
    const char* name;
    int blockFormat, w, h, pitch, bytes, levels;
    int expected;
  };
  // DXT1 256x256 is 64x64 blocks of 8 bytes, 32768. Each level halves, and from 4x4 down every
  // level still takes a whole block, so the last three add 8 each. DXT5 8x4 is 32, then 4x2, 2x1
  // and 1x1 take a 16-byte block each. Plain level 0 is 24 x 3 = 72, then 2x1 packed is 8 and 1x1
  // is 4.
  const Case cases[] = {
      {"DXT1 256 with 9 levels", 1, 256, 256, 0, 4, 9, 32768 + 8192 + 2048 + 512 + 128 + 32 + 8 + 8 + 8},
      {"DXT1 single level", 1, 256, 256, 0, 4, 0, 32768},
      {"DXT3 not a multiple of 4", 3, 6, 6, 0, 4, 1, 4 * 16},
      {"DXT5 non-square chain", 5, 8, 4, 0, 4, 4, 32 + 16 + 16 + 16},
      {"DXT2 1x1", 2, 1, 1, 0, 4, 0, 16},
      {"plain level 0 uses the pitch", 0, 5, 3, 24, 4, 0, 72},
      {"plain chain below level 0 is packed", 0, 5, 3, 24, 4, 3, 72 + 2 * 4 * 1 + 1 * 4 * 1},
      {"unknown block format", 6, 4, 4, 0, 4, 0, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BaseImage b = Blank();
    b.Format.BlockFormat = static_cast<std::uint8_t>(c.blockFormat);
    b.Format.BytesPerPixel = static_cast<std::uint8_t>(c.bytes);
    b.Width = c.w, b.Height = c.h, b.Pitch = c.pitch, b.MipLevelCount = c.levels;
    EXPECT_EQ(GetBaseImageDataSize(&b), c.expected);
  }
}

// Block formats round a level up to whole 4x4 blocks; plain images use pitch x height at level 0
// and packed rows below it.
TEST(BaseImage, EachLevelRoundsUpToWholeBlocks) {
  struct Case {
    const char* name;
    int blockFormat, w, h, pitch, bytes, level;
    long long expected;
  };
  // DXT1 5x3 is 2 x 1 blocks, 16 bytes, and level 1 (2x1) is one block. Sides stop at 1, so level
  // 9 is still one block. DXT4 9x17 is 3 x 5 blocks, 240 bytes, and level 2 (2x4) is one block.
  // Plain 5x3 at level 3 is 1x1, 4 bytes.
  const Case cases[] = {
      {"DXT1 5x3 level 0", 1, 5, 3, 0, 4, 0, 2 * 1 * 8},
      {"DXT1 5x3 level 1", 1, 5, 3, 0, 4, 1, 8},
      {"DXT1 far below 1x1", 1, 5, 3, 0, 4, 9, 8},
      {"DXT4 9x17 level 0", 4, 9, 17, 0, 4, 0, 3 * 5 * 16},
      {"DXT4 9x17 level 2", 4, 9, 17, 0, 4, 2, 1 * 1 * 16},
      {"plain level 0 is pitch x height", 0, 5, 3, 24, 4, 0, 72},
      {"plain level 1 is packed", 0, 5, 3, 24, 4, 1, 2 * 4 * 1},
      {"plain level 3 never below one pixel", 0, 5, 3, 24, 4, 3, 4},
      {"negative level", 0, 5, 3, 24, 4, -1, -1},
      {"unknown block format", 9, 4, 4, 0, 4, 0, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BaseImage b = Blank();
    b.Format.BlockFormat = static_cast<std::uint8_t>(c.blockFormat);
    b.Format.BytesPerPixel = static_cast<std::uint8_t>(c.bytes);
    b.Width = c.w, b.Height = c.h, b.Pitch = c.pitch;
    EXPECT_EQ(GetBaseImageLevelSize(&b, c.level), c.expected);
  }
}

TEST(BaseImage, PixelsReadAndWriteInEveryDepth) {
  struct Case {
    const char* name;
    PixelFormatInfo format;
    int r, g, b, a;
    std::uint32_t stored;
    int rr, rg, rb, ra;  // read back
  };
  PixelFormatInfo grey = kGrey;
  // R5G6B5 stores 255, 128, 8 as 31, 32, 1, i.e. 0xFC01, and widens back to 255, 32 x 255 / 63 =
  // 129 and 1 x 255 / 31 = 8. The one alpha bit stores 200 as set and reads back 255. Layouts
  // without alpha read alpha 0.
  const Case cases[] = {
      {"grey palette", grey, 10, 10, 11, 0, 10, 10, 10, 10, 0},
      {"R5G6B5", kR5G6B5, 255, 128, 8, 0, 0xFC01, 255, 129, 8, 0},
      {"A1R5G5B5", kA1R5G5B5, 0, 0, 255, 200, 0x801F, 0, 0, 255, 255},
      {"R8G8B8", kRGB24, 1, 2, 3, 4, 0x010203, 1, 2, 3, 0},
      {"A8R8G8B8", kARGB8, 1, 2, 3, 4, 0x04010203, 1, 2, 3, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Image img(2, 2, c.format);
    ASSERT_EQ(SetBaseImagePixel(&img.b, 1, 1, c.r, c.g, c.b, c.a), 0);
    EXPECT_EQ(img.get(1, 1), c.stored);
    int r, g, b, a;
    ASSERT_EQ(GetBaseImagePixel(&img.b, 1, 1, &r, &g, &b, &a), 0);
    EXPECT_EQ(r, c.rr);
    EXPECT_EQ(g, c.rg);
    EXPECT_EQ(b, c.rb);
    EXPECT_EQ(a, c.ra);
    // Both far edges, negative coordinates and INT_MIN are refused by writes and reads alike.
    const int outside[][2] = {{2, 0}, {0, 2}, {-1, 0}, {0, -1}, {INT_MIN, 0}};
    for (auto& o : outside) {
      EXPECT_EQ(SetBaseImagePixel(&img.b, o[0], o[1], 1, 1, 1, 1), -1);
      EXPECT_EQ(GetBaseImagePixel(&img.b, o[0], o[1], &r, nullptr, nullptr, nullptr), -1);
    }
    // All output pointers may be null.
    EXPECT_EQ(GetBaseImagePixel(&img.b, 1, 1, nullptr, nullptr, nullptr, nullptr), 0);
  }
}

// Colour codes are 0xAARRGGBB, with each channel's top bit moved to bit 7 of its byte and the
// lower bits zero.
TEST(BaseImage, ColourCodesPutEachChannelAtTheTopOfItsLane) {
  struct Case {
    const char* name;
    PixelFormatInfo format;
    std::uint32_t value, code;
  };
  // R5G6B5 white gives 0xF8, 0xFC, 0xF8, and A4R4G4B4 0x1234 gives 0x10, 0x20, 0x30, 0x40. In the
  // 10-bit layout, 0x7FF00201 holds 2-bit alpha 1 (0x40), red 0x3FF (0xFF), green 0 and blue
  // 0x201, whose top 8 bits are 0x80.
  const Case cases[] = {
      {"R5G6B5 white", kR5G6B5, 0xFFFF, 0x00F8FCF8u},
      {"A1R5G5B5 alpha only", kA1R5G5B5, 0x8000, 0x80000000u},
      {"A4R4G4B4", kA4R4G4B4, 0x1234, 0x10203040u},
      {"R8G8B8", kRGB24, 0x123456, 0x00123456u},
      {"X8R8G8B8 spare dropped", kXRGB8, 0xAB123456u, 0x00123456u},
      // Wide channels keep their top 8 bits instead of shifting by a negative count.
      {"A2R10G10B10", Layout(32, 0x3FF00000, 0xFFC00, 0x3FF, 0xC0000000u), 0x7FF00201u, 0x40FF0080u},
      {"grey 8-bit", kGrey, 0x40, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Image img(1, 1, c.format);
    img.set(0, 0, c.value);
    EXPECT_EQ(GetBaseImagePixelColorCode(&img.b, 0, 0), c.code);
  }
  BaseImage none = Blank();
  // A record with no format or pixels gives 0.
  EXPECT_EQ(GetBaseImagePixelColorCode(&none, 0, 0), 0u);
}

struct RectCase {
  const char* name;
  int x, y, w, h;
  int result;
  const char* touched;  // 4x2 map, top row first: '#' changed
};

// Fill and clear clip alike. A start at or past the right or bottom edge, or a size below 1,
// returns -1; a rectangle wholly above or left returns 0 and changes nothing.
TEST(BaseImage, FillAndClearClipTheirRectangles) {
  // -5 + 7 = 2 keeps columns 0 and 1. INT_MIN + INT_MAX = -1 ends above and left of the image,
  // while 0 + INT_MAX clips to the whole image.
  const RectCase cases[] = {
      {"inside", 1, 0, 2, 1, 0, ".##....."},
      {"left overhang", -5, 0, 7, 2, 0, "##..##.."},
      {"wholly left", -20, 0, 10, 2, 0, "........"},
      {"wholly above", 0, -9, 4, 3, 0, "........"},
      {"right and bottom overhang", 3, 1, 10, 10, 0, ".......#"},
      {"x at the width", 4, 0, 1, 1, -1, "........"},
      {"y at the height", 0, 2, 1, 1, -1, "........"},
      {"zero width", 0, 0, 0, 1, -1, "........"},
      {"negative height", 0, 0, 1, -1, -1, "........"},
      {"huge", INT_MIN, INT_MIN, INT_MAX, INT_MAX, 0, "........"},
      {"huge from the corner", 0, 0, INT_MAX, INT_MAX, 0, "########"},
  };
  for (const RectCase& c : cases) {
    for (bool clear : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (clear ? " clear" : " fill"));
      Image img(4, 2, kR5G6B5);
      for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 4; ++x) img.set(x, y, 0x1234);
      int r = clear ? ClearBaseImageRect(&img.b, c.x, c.y, c.w, c.h)
                    : FillBaseImageRect(&img.b, c.x, c.y, c.w, c.h, 255, 255, 255, 0);
      EXPECT_EQ(r, c.result);
      for (int i = 0; i < 8; ++i) {
        // In R5G6B5, white without alpha fills as 0xFFFF and a clear writes 0.
        std::uint32_t expected = c.touched[i] == '#' ? (clear ? 0u : 0xFFFFu) : 0x1234u;
        EXPECT_EQ(img.get(i % 4, i / 4), expected) << "pixel " << i % 4 << "," << i / 4;
      }
    }
  }
  // The documented case: clearing x = -5, w = 10 on a 3-pixel-wide image clears columns 0..2.
  Image three(3, 1, kRGB24);
  three.number(0x100);
  EXPECT_EQ(ClearBaseImageRect(&three.b, -5, 0, 10, 1), 0);
  for (int x = 0; x < 3; ++x) EXPECT_EQ(three.get(x, 0), 0u);
  EXPECT_EQ(ClearBaseImageRect(&three.b, 3, 0, 1, 1), -1);
}

TEST(BaseImage, FillWritesEveryPixelButLeavesPalettesAlone) {
  for (int w : {1, 2, 5}) {
    SCOPED_TRACE(w);
    Image img(w, 3, kR5G6B5);
    // Green 255 alone gives 0x07E0 in R5G6B5.
    FillBaseImage(&img.b, 0, 255, 0, 0);
    for (int y = 0; y < 3; ++y)
      for (int x = 0; x < w; ++x) ASSERT_EQ(img.get(x, y), 0x07E0u);
  }
  Image grey(3, 1, kGrey);
  grey.number();
  // A palette image accepts fills and returns 0, but its pixels keep their indices.
  EXPECT_EQ(FillBaseImage(&grey.b, 9, 9, 9, 9), 0);
  EXPECT_EQ(grey.get(2, 0), 3u);
  EXPECT_EQ(FillBaseImageRect(&grey.b, 0, 0, 1, 1, 9, 9, 9, 9), 0);
  EXPECT_EQ(grey.get(0, 0), 1u);
}

TEST(BaseImage, AFilledRectangleHoldsTheColourInEveryPixelSizeAndWidth) {
  // Rows filled in one go must hold the packed colour in each pixel, whatever the pixel size and the width (odd
  // ones and ones past a power of two included), and leave the pixels around the rectangle alone.
  struct Case {
    const char* name;
    const PixelFormatInfo* format;
    std::uint32_t colour;  // red 0x12, green 0x34, blue 0x56, alpha 0x78 packed
  };
  // 0x11AA packs 0x12 >> 3 = 2, 0x34 >> 2 = 13 and 0x56 >> 3 = 10 as 5-6-5; the 24-bit layout
  // drops alpha.
  const Case cases[] = {{"16-bit", &kR5G6B5, 0x11AAu}, {"24-bit", &kRGB24, 0x123456u}, {"32-bit", &kARGB8, 0x78123456u}};
  for (const Case& c : cases)
    for (int w : {1, 2, 3, 7, 8, 9, 33}) {
      SCOPED_TRACE(std::string(c.name) + " width " + std::to_string(w));
      // A one-pixel numbered border around the rectangle shows any write past it.
      Image img(w + 2, 4, *c.format);
      img.number(0x100);
      ASSERT_EQ(0, FillBaseImageRect(&img.b, 1, 1, w, 2, 0x12, 0x34, 0x56, 0x78));
      for (int y = 0; y < 4; ++y)
        for (int x = 0; x < w + 2; ++x) {
          const bool inside = x >= 1 && x <= w && y >= 1 && y <= 2;
          const std::uint32_t expected = inside ? c.colour : 0x100u + static_cast<std::uint32_t>(y * 16 + x + 1);
          ASSERT_EQ(expected, img.get(x, y)) << "pixel " << x << "," << y;
        }
    }
}

TEST(BaseImage, MirrorAndTurnInEveryPixelSize) {
  const PixelFormatInfo formats[] = {kGrey, kR5G6B5, kRGB24, kARGB8};
  for (const PixelFormatInfo& f : formats) {
    for (int w : {1, 2, 3}) {
      for (int h : {1, 2, 3}) {
        SCOPED_TRACE(std::to_string(f.BytesPerPixel) + " bytes " + std::to_string(w) + "x" + std::to_string(h));
        // Each image is compared with a numbered copy that was left unchanged.
        Image flip(w, h, f), turn(w, h, f), orig(w, h, f);
        flip.number(), turn.number(), orig.number();
        ASSERT_EQ(FlipBaseImageHorizontally(&flip.b), 0);
        ASSERT_EQ(RotateBaseImage180(&turn.b), 0);
        for (int y = 0; y < h; ++y)
          for (int x = 0; x < w; ++x) {
            ASSERT_EQ(flip.get(x, y), orig.get(w - 1 - x, y)) << x << "," << y;
            ASSERT_EQ(turn.get(x, y), orig.get(w - 1 - x, h - 1 - y)) << x << "," << y;
          }
      }
    }
  }
  BaseImage empty = Blank();
  // An empty record is refused, and so is a block format, which is then set back for the
  // destructor.
  EXPECT_EQ(FlipBaseImageHorizontally(&empty), -1);
  Image block(4, 4, kARGB8);
  block.b.Format.BlockFormat = 1;
  EXPECT_EQ(RotateBaseImage180(&block.b), -1);
  block.b.Format.BlockFormat = 0;
}

TEST(BaseImage, ShrinkingAveragesEachChannel) {
  // A8R8G8B8 2x2 -> 1 pixel: truncated means per channel, alpha included.
  Image src(4, 4, kARGB8), dst(2, 2, kARGB8);
  src.set(0, 0, 0x10FF0001u), src.set(1, 0, 0x11FF0002u), src.set(0, 1, 0x12000003u), src.set(1, 1, 0x13000004u);
  // The arguments are layout, destination pixels and pitch, source pixels and pitch, destination x
  // and y, source x and y, then source width and height. The 2x2 source becomes dst (1,1): alpha
  // (0x10 + 0x11 + 0x12 + 0x13) / 4 = 0x11, red 510 / 4 = 0x7F, blue 10 / 4 = 2.
  EXPECT_EQ(ShrinkPixelsByHalf(&kARGB8, dst.b.Pixels, dst.b.Pitch, src.b.Pixels, src.b.Pitch, 1, 1, 0, 0, 2, 2), 0);
  EXPECT_EQ(dst.get(1, 1), 0x117F0002u);
  // A 1-wide column halves by vertical pairs.
  Image col(1, 4, kR5G6B5), half(1, 2, kR5G6B5);
  col.set(0, 0, 0xF800), col.set(0, 1, 0x0800), col.set(0, 2, 0x07E0), col.set(0, 3, 0x0020);
  EXPECT_EQ(ShrinkPixelsByHalf(&kR5G6B5, half.b.Pixels, half.b.Pitch, col.b.Pixels, col.b.Pitch, 0, 0, 0, 0, 1, 4), 0);
  // Red (31 + 1) / 2 = 16 and green (63 + 1) / 2 = 32.
  EXPECT_EQ(half.get(0, 0), 16u << 11);
  EXPECT_EQ(half.get(0, 1), 32u << 5);
  // X1R5G5B5 keeps its spare bit set.
  PixelFormatInfo x1 = Layout(16, 0x7C00, 0x3E0, 0x1F, 0);
  Image xs(2, 1, x1), xd(1, 1, x1);
  xs.set(0, 0, 0x8001), xs.set(1, 0, 0x8003);
  EXPECT_EQ(ShrinkPixelsByHalf(&x1, xd.b.Pixels, xd.b.Pitch, xs.b.Pixels, xs.b.Pitch, 0, 0, 0, 0, 2, 1), 0);
  // Blue (1 + 3) / 2 = 2, with the top bit still set.
  EXPECT_EQ(xd.get(0, 0), 0x8002u);

  struct Case {
    const char* name;
    PixelFormatInfo format;
    int w, h, result;
  };
  // Odd or non-positive sizes are refused; 24- and 8-bit layouts accept only the 1x1 case, which
  // copies the pixel.
  const Case cases[] = {
      {"odd width", kARGB8, 3, 2, -1},   {"odd height", kARGB8, 2, 5, -1}, {"zero", kARGB8, 0, 2, -1},
      {"negative", kARGB8, -2, 2, -1},   {"24-bit 2x2", kRGB24, 2, 2, -1}, {"8-bit 2x1", kGrey, 2, 1, -1},
      {"24-bit 1x1 copies", kRGB24, 1, 1, 0}, {"8-bit 1x1 copies", kGrey, 1, 1, 0},
      {"32-bit 1x1 copies", kARGB8, 1, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Image s(4, 4, c.format), d(4, 4, c.format);
    s.number(0x40);
    std::memset(d.b.Pixels, 0, static_cast<std::size_t>(d.b.Pitch) * 4);
    // The destination point is (2,3) and the source point is (1,1).
    EXPECT_EQ(ShrinkPixelsByHalf(&c.format, d.b.Pixels, d.b.Pitch, s.b.Pixels, s.b.Pitch, 2, 3, 1, 1, c.w, c.h),
              c.result);
    if (c.result == 0) {
      EXPECT_EQ(d.get(2, 3), s.get(1, 1)) << "the single pixel is copied";
    }
  }
}

TEST(BaseImage, CopyClipsAgainstBothImages) {
  struct Case {
    const char* name;
    int sx, sy, w, h, dx, dy;
    const char* map;  // 4x3 destination: '.' untouched, digit = source column+1 of row 0 ... letters for rows
  };
  // Source 3x2 numbered 0x011.. (row*16 + column + 1), destination 4x3.
  const Case cases[] = {
      {"inside", 0, 0, 2, 1, 1, 1, "....|.12.|...."},
      {"negative source x moves the destination", -1, 0, 3, 1, 0, 0, ".12.|....|...."},
      {"negative destination y moves the source", 0, 0, 3, 2, 0, -1, "HIJ.|....|...."},
      {"cut by the destination", 1, 0, 9, 9, 2, 1, "....|..23|..IJ"},
      {"cut by the source", 0, 1, 5, 5, 0, 0, "HIJ.|....|...."},
      {"empty after clipping", 0, 0, 2, 2, 4, 0, "....|....|...."},
      {"nothing asked", 0, 0, 0, 5, 0, 0, "....|....|...."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Image src(3, 2, kXRGB8), dst(4, 3, kXRGB8);
    src.number(0xFF000000u);
    std::memset(dst.b.Pixels, 0, static_cast<std::size_t>(dst.b.Pitch) * 3);
    // Arguments: source x, y, width and height, destination x and y, then source and destination.
    // Every case returns 0, even when clipping leaves nothing to copy.
    EXPECT_EQ(CopyBaseImageRect(c.sx, c.sy, c.w, c.h, c.dx, c.dy, &src.b, &dst.b), 0);
    std::string map;
    for (int y = 0; y < 3; ++y) {
      if (y > 0) map += '|';
      for (int x = 0; x < 4; ++x) {
        std::uint32_t v = dst.get(x, y);
        // Zero means untouched. Row 0 pixels have a zero second nibble and print column + 1 as a
        // digit; row 1 pixels print 'G' + column + 1, so H, I, J.
        if (v == 0) map += '.';
        else if (((v >> 4) & 0xF) == 0) map += static_cast<char>('0' + (v & 0xF));
        else map += static_cast<char>('G' + (v & 0xF));
      }
    }
    EXPECT_EQ(map, c.map);
  }
  // Layout conversion and palette remapping go through the copier.
  Image grey(2, 1, kGrey), rgb(2, 1, kRGB24);
  grey.set(0, 0, 0x20), grey.set(1, 0, 0xF0);
  // Grey entries are read as colours when copied to 24 bits, so 0x20 becomes 0x202020.
  EXPECT_EQ(CopyBaseImageAt(0, 0, &grey.b, &rgb.b), 0);
  EXPECT_EQ(rgb.get(0, 0), 0x202020u);
  EXPECT_EQ(rgb.get(1, 0), 0xF0F0F0u);
  PixelFormatInfo inverted = kGrey;
  for (int i = 0; i < 256; ++i)
    inverted.Palette[i][0] = inverted.Palette[i][1] = inverted.Palette[i][2] = static_cast<std::uint8_t>(255 - i);
  Image inv(2, 1, inverted);
  EXPECT_EQ(CopyBaseImageAt(0, 0, &grey.b, &inv.b), 0);
  // Copying into the inverted palette picks the entry with the same colour: 0x20 maps to 255 -
  // 0x20 = 0xDF, and 0xF0 to 0x0F.
  EXPECT_EQ(inv.get(0, 0), 0xDFu);
  EXPECT_EQ(inv.get(1, 0), 0x0Fu);
}

TEST(BaseImage, ScalingNearestAndBilinear) {
  // Equal sizes are the rectangle copy.
  Image src(3, 2, kXRGB8), a(4, 4, kXRGB8), b(4, 4, kXRGB8);
  src.number(0xFF000000u);
  std::memset(a.b.Pixels, 0, 64), std::memset(b.b.Pixels, 0, 64);
  // Arguments: source corners, source, destination corners, destination, then 1 for bilinear or 0
  // for nearest. 3x2 into (1,1)-(4,3) is still 3x2, so all 64 bytes must match the copy.
  EXPECT_EQ(ScaleBaseImageRect(0, 0, 3, 2, &src.b, 1, 1, 4, 3, &a.b, 1), 0);
  EXPECT_EQ(CopyBaseImageRect(0, 0, 3, 2, 1, 1, &src.b, &b.b), 0);
  EXPECT_EQ(std::memcmp(a.b.Pixels, b.b.Pixels, 64), 0);

  // Nearest doubling repeats each pixel.
  Image up(6, 4, kXRGB8);
  // Each destination pixel takes source (x / 2, y / 2).
  EXPECT_EQ(ScaleBaseImageRect(0, 0, 3, 2, &src.b, 0, 0, 6, 4, &up.b, 0), 0);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 6; ++x) ASSERT_EQ(up.get(x, y), src.get(x / 2, y / 2)) << x << "," << y;

  // Bilinear: 0 and 200 stretched over four pixels; the last one's right neighbour is clamped to the last
  // column, and full weights are 0xFFFE, so 200 comes out as 199.
  Image line(2, 1, kRGB24), wide(4, 1, kRGB24);
  line.set(0, 0, 0x000000), line.set(1, 0, 0xC8C8C8);
  EXPECT_EQ(ScaleBaseImageRect(0, 0, 2, 1, &line.b, 0, 0, 4, 1, &wide.b, 1), 0);
  const std::uint32_t expected[4] = {0x000000, 0x636363, 0xC7C7C7, 0xC7C7C7};
  for (int x = 0; x < 4; ++x) EXPECT_EQ(wide.get(x, 0), expected[x]) << x;

  // Bad rectangles.
  struct Case {
    const char* name;
    int s[4], d[4];
  };
  // Refused: source x2 of 4 past a 3-wide source, zero source width, a negative destination
  // corner, and destination y1 below y2.
  const Case bad[] = {
      {"source past the right", {0, 0, 4, 2}, {0, 0, 2, 2}},
      {"source empty", {1, 0, 1, 2}, {0, 0, 2, 2}},
      {"destination negative", {0, 0, 3, 2}, {-1, 0, 2, 2}},
      {"destination inverted", {0, 0, 3, 2}, {0, 3, 2, 2}},
  };
  for (const Case& c : bad) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ScaleBaseImageRect(c.s[0], c.s[1], c.s[2], c.s[3], &src.b, c.d[0], c.d[1], c.d[2], c.d[3], &a.b, 1), -1);
  }
}

// Premultiplying truncates channel x alpha / 255. With alpha 0x80, 200 gives 100, 100 gives 50 and
// 50 gives 25, i.e. 0x80643219; alpha 0 clears the pixel.
TEST(BaseImage, PremultiplyScalesColourByAlpha) {
  Image argb(2, 1, kARGB8);
  argb.set(0, 0, 0x80C86432u), argb.set(1, 0, 0x00FFFFFFu);
  EXPECT_EQ(PremultiplyBaseImageAlpha(&argb.b), 0);
  EXPECT_EQ(argb.get(0, 0), 0x80643219u);
  EXPECT_EQ(argb.get(1, 0), 0u);

  // Other layouts with alpha become A8R8G8B8 first.
  Image four(1, 1, kA4R4G4B4);
  // 0x8F0F widens to alpha 0x88, red 0xFF, green 0, blue 0xFF, and 0xFF x 0x88 / 255 = 0x88.
  four.set(0, 0, 0x8F0F);
  EXPECT_EQ(PremultiplyBaseImageAlpha(&four.b), 0);
  EXPECT_EQ(four.b.Format.BytesPerPixel, 4);
  EXPECT_EQ(four.b.Format.AlphaMask, 0xFF000000u);
  EXPECT_EQ(four.b.OwnsPixels, 1);
  EXPECT_EQ(four.get(0, 0), 0x88880088u);

  // No alpha: nothing changes.
  Image rgb(1, 1, kRGB24);
  rgb.set(0, 0, 0x123456);
  EXPECT_EQ(PremultiplyBaseImageAlpha(&rgb.b), 0);
  EXPECT_EQ(rgb.get(0, 0), 0x123456u);
}

TEST(BaseImage, ConversionToArgbKeepsAnArgbImageAndWidensOthers) {
  Image argb(1, 1, kARGB8);
  argb.set(0, 0, 0x40123456u);
  const std::uint8_t* pixels = argb.b.Pixels;
  // A record already in A8R8G8B8 keeps its buffer and its values.
  EXPECT_EQ(ConvertBaseImageToARGB8(&argb.b), 0);
  EXPECT_EQ(argb.b.Pixels, pixels) << "already A8R8G8B8: the same buffer";
  EXPECT_EQ(argb.get(0, 0), 0x40123456u);

  Image rgb(2, 1, kRGB24);
  rgb.set(0, 0, 0x123456), rgb.set(1, 0, 0xABCDEF);
  // 24-bit widens into a new owned 32-bit buffer with alpha 0xFF.
  EXPECT_EQ(ConvertBaseImageToARGB8(&rgb.b), 0);
  EXPECT_EQ(rgb.b.Format.BytesPerPixel, 4);
  EXPECT_EQ(rgb.b.Format.AlphaMask, 0xFF000000u);
  EXPECT_EQ(rgb.b.OwnsPixels, 1);
  EXPECT_EQ(rgb.get(0, 0), 0xFF123456u) << "a layout without alpha becomes opaque";
  EXPECT_EQ(rgb.get(1, 0), 0xFFABCDEFu);
}

}  // namespace
