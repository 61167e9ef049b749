// Conversion between base images and device-independent bitmaps, through the platform layer's DIB sections.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "Library/Main/KvBaseImage.h"
#include "Library/Main/KvMemory.h"

namespace {

// A BITMAPINFO with room for 256 colours (or the three masks).
struct DibInfo {
  // Forty bytes for the header, then 1024 zeroed bytes: room for 256 four-byte table entries. A
  // shorter table leaves the rest zero, and ConvertBaseImageToDib can write a full grey table
  // here.
  std::vector<std::uint8_t> bytes = std::vector<std::uint8_t>(40 + 1024, 0);
  // Only the header and the entries right after it are written. clrUsed and sizeImage stay 0
  // unless a case passes them, as the colour-table and RLE cases do.
  DibInfo(int w, int h, int bitCount, K_DWORD compression, const std::vector<std::uint32_t>& tail = {},
          K_DWORD clrUsed = 0, K_DWORD sizeImage = 0) {
    // Value-initialised, so every header field not set below is zero.
    K_BITMAPINFOHEADER hd{};
    hd.biSize = 40, hd.biWidth = w, hd.biHeight = h, hd.biPlanes = 1;
    hd.biBitCount = static_cast<K_WORD>(bitCount), hd.biCompression = compression;
    hd.biClrUsed = clrUsed, hd.biSizeImage = sizeImage;
    std::memcpy(bytes.data(), &hd, sizeof hd);
    // Entry i lands at byte 40 + 4i. On a little-endian host, 0x00RRGGBB is stored as blue, green,
    // red, zero, the order of a colour-table entry; masks land as plain 32-bit words.
    for (std::size_t i = 0; i < tail.size(); ++i) std::memcpy(bytes.data() + 40 + 4 * i, &tail[i], 4);
  }
  // The pointer refers into the vector, so it is valid only while this DibInfo lives.
  K_BITMAPINFO* get() { return reinterpret_cast<K_BITMAPINFO*>(bytes.data()); }
};

// Five pixels per row make most depths need row padding; for example, 24 bits give 15 bytes,
// padded to 16.
constexpr int kW = 5, kH = 3;
// Each entry indexes kColors. Row 0 is the top of the picture whatever order the DIB stores its
// rows in.
const int kPicture[kH][kW] = {{0, 1, 2, 3, 1}, {3, 3, 0, 2, 1}, {1, 0, 0, 3, 2}};
const std::uint32_t kColors[4] = {0x000000, 0xFF0000, 0x00FF00, 0xFFFFFF};

// Lays the picture out as uncompressed DIB rows of bitCount bits, using value to turn each colour
// index into the stored pixel value.
std::vector<std::uint8_t> PackRows(int bitCount, bool topDown, std::uint32_t (*value)(int)) {
  // Rows round up to whole 32-bit words. At 4 bits, 5 pixels are 20 bits, giving 4 bytes; at 24
  // bits they are 120 bits, giving 16 bytes; at 1 bit they give 4 bytes.
  std::size_t stride = (kW * bitCount + 31) / 32 * 4;
  std::vector<std::uint8_t> out(stride * kH, 0);
  for (int s = 0; s < kH; ++s) {
    // A bottom-up DIB stores the picture's last row first, so stored row 0 holds picture row 2.
    int row = topDown ? s : kH - 1 - s;
    for (int x = 0; x < kW; ++x) {
      std::uint32_t v = value(kPicture[row][x]);
      std::uint8_t* line = out.data() + s * stride;
      // Sub-byte pixels pack from the high bit down. At 4 bits, x = 0 goes in the high nibble of
      // byte 0 (shift 4) and x = 1 in its low nibble (shift 0); at 1 bit, x = 2 shifts by 5. Wider
      // pixels are written low byte first, so 24-bit colours come out as blue, green, red.
      if (bitCount < 8)
        line[x * bitCount / 8] |= static_cast<std::uint8_t>(v << (8 - bitCount - (x * bitCount) % 8));
      else
        for (int b = 0; b < bitCount / 8; ++b) line[x * bitCount / 8 + b] = static_cast<std::uint8_t>(v >> (8 * b));
    }
  }
  return out;
}
// The palette index as it is, for the tables built by Table.
std::uint32_t AsIndex(int i) { return static_cast<std::uint32_t>(i); }
// The 1-bit table holds only black and white, so red and green both become white.
std::uint32_t AsOneBit(int i) { return i == 0 ? 0u : 1u; }
// Keeps the top five bits of each channel; red 0xFF0000, for example, gives 0x1F << 10 = 0x7C00.
// It also sets the unused top bit, which the expected colours require the converter to ignore.
std::uint32_t As555(int i) {
  std::uint32_t c = kColors[i];
  return ((c >> 19) & 0x1F) << 10 | ((c >> 11) & 0x1F) << 5 | ((c >> 3) & 0x1F) | 0x8000;
}
// Top five, six and five bits; green takes (c >> 10) & 0x3F. The colours have only 0x00 and 0xFF
// channels, so every field comes out all zeros or all ones.
std::uint32_t As565(int i) {
  std::uint32_t c = kColors[i];
  return ((c >> 19) & 0x1F) << 11 | ((c >> 10) & 0x3F) << 5 | ((c >> 3) & 0x1F);
}
std::uint32_t As24(int i) { return kColors[i]; }
// Adds 0xFF as the fourth byte, so each 32-bit pixel carries an opaque alpha byte.
std::uint32_t As32(int i) { return kColors[i] | 0xFF000000u; }
// Four entries in the same index order as kColors.
std::vector<std::uint32_t> Table() { return {kColors[0], kColors[1], kColors[2], kColors[3]}; }

// Builds an RLE8 or RLE4 stream of the picture, rows in the same stored order as PackRows. Each
// row's first three pixels go out as one absolute run and the last two as runs of one.
std::vector<std::uint8_t> EncodeRle(bool four, bool topDown) {
  std::vector<std::uint8_t> out;
  for (int s = 0; s < kH; ++s) {
    int row = topDown ? s : kH - 1 - s;
    // First two pixels as a literal when they differ, then single-pixel runs.
    out.insert(out.end(), {0, 3});
    // In RLE4 the three absolute pixels fill one and a half bytes; a zero nibble pads them to two
    // bytes, keeping the run on a 16-bit boundary.
    if (four) {
      out.push_back(static_cast<std::uint8_t>(kPicture[row][0] << 4 | kPicture[row][1]));
      out.push_back(static_cast<std::uint8_t>(kPicture[row][2] << 4));
    } else {
      // In RLE8 the three absolute bytes are followed by a zero byte, so the run ends on a 16-bit
      // boundary.
      out.insert(out.end(), {static_cast<std::uint8_t>(kPicture[row][0]), static_cast<std::uint8_t>(kPicture[row][1]),
                             static_cast<std::uint8_t>(kPicture[row][2]), 0});
    }
    // Each run: count 1, then the index, which RLE4 puts in the high nibble.
    for (int x = 3; x < kW; ++x) {
      int i = kPicture[row][x];
      out.push_back(1);
      out.push_back(static_cast<std::uint8_t>(four ? i << 4 : i));
    }
    // End of line. Each row takes 2 + 4 + 4 + 2 = 12 bytes in RLE8 and 2 + 2 + 4 + 2 = 10 bytes in
    // RLE4.
    out.insert(out.end(), {0, 0});
  }
  // End of bitmap; the whole RLE8 stream is 3 x 12 + 2 = 38 bytes.
  out.insert(out.end(), {0, 1});
  return out;
}

struct Variant {
  const char* name;
  int bitCount;
  K_DWORD compression;
  std::uint32_t (*value)(int);
  // The three masks for bit fields, or the colour table for paletted depths, placed after the
  // header by DibInfo.
  std::vector<std::uint32_t> tail;
  bool topDown;
  int expectedBytes;  // BytesPerPixel of the result (3 = through the DIB section unless direct 24-bit)
  bool direct;        // the caller's layout is kept
};

// Reads every pixel back as red, green and blue and compares it with kColors. A failing ASSERT
// stops only this helper, not the calling test.
void ExpectPicture(BaseImage* image) {
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) {
      int r, g, b;
      ASSERT_EQ(GetBaseImagePixel(image, x, y, &r, &g, &b, nullptr), 0);
      std::uint32_t got = static_cast<std::uint32_t>(r) << 16 | static_cast<std::uint32_t>(g) << 8 | static_cast<std::uint32_t>(b);
      ASSERT_EQ(got, kColors[kPicture[y][x]]) << "pixel " << x << "," << y;
    }
}

// Each layout is converted with copyFlag 0 and with copyFlag 1. The test checks the result code,
// the record's fields, who owns the pixels and the colours read back.
TEST(BaseImageDib, EveryLayoutConverts) {
  const Variant variants[] = {
      {"top-down 16-bit fields", 16, K_BI_BITFIELDS, As565, {0xF800, 0x7E0, 0x1F}, true, 2, true},
      {"top-down 32-bit fields", 32, K_BI_BITFIELDS, As32, {0xFF0000, 0xFF00, 0xFF}, true, 4, true},
      {"top-down 16-bit 5-5-5", 16, K_BI_RGB, As555, {}, true, 2, true},
      {"top-down 24-bit", 24, K_BI_RGB, As24, {}, true, 3, true},
      {"bottom-up 24-bit", 24, K_BI_RGB, As24, {}, false, 3, false},
      {"bottom-up 32-bit", 32, K_BI_RGB, As32, {}, false, 3, false},
      {"bottom-up 16-bit 5-5-5", 16, K_BI_RGB, As555, {}, false, 3, false},
      {"bottom-up 16-bit fields", 16, K_BI_BITFIELDS, As565, {0xF800, 0x7E0, 0x1F}, false, 3, false},
      {"1-bit", 1, K_BI_RGB, AsOneBit, {0x000000, 0xFFFFFF}, false, 3, false},
      {"4-bit top-down", 4, K_BI_RGB, AsIndex, Table(), true, 3, false},
      {"4-bit", 4, K_BI_RGB, AsIndex, Table(), false, 3, false},
      {"8-bit top-down", 8, K_BI_RGB, AsIndex, Table(), true, 3, false},
      {"8-bit", 8, K_BI_RGB, AsIndex, Table(), false, 3, false},
      {"RLE8", 8, K_BI_RLE8, nullptr, Table(), false, 3, false},
      {"RLE4", 4, K_BI_RLE4, nullptr, Table(), false, 3, false},
  };
  for (const Variant& v : variants) {
    for (int copyFlag : {0, 1}) {
      SCOPED_TRACE(std::string(v.name) + " copyFlag " + std::to_string(copyFlag));
      // Layouts without a value function are the RLE ones, encoded from the same picture.
      std::vector<std::uint8_t> bits = v.value ? PackRows(v.bitCount, v.topDown, v.value)
                                               : EncodeRle(v.compression == K_BI_RLE4, v.topDown);
      // A negative height marks a top-down DIB. clrUsed is the table length only at 8 bits or
      // fewer; sizeImage is given only for RLE, as the encoded byte count.
      DibInfo info(kW, v.topDown ? -kH : kH, v.bitCount, v.compression, v.tail,
                   v.bitCount <= 8 ? static_cast<K_DWORD>(v.tail.size()) : 0,
                   v.value ? 0 : static_cast<K_DWORD>(bits.size()));
      BaseImage image;
      // Filling with 0x5C makes any field the converter leaves unset show up as a mismatch.
      std::memset(&image, 0x5C, sizeof image);
      int result = ConvertDibToBaseImage(info.get(), bits.data(), &image, copyFlag);
      // Only direct layouts with copyFlag 0 become a view of bits, with result 0. Every other
      // conversion returns 1 and owns new pixels.
      bool view = v.direct && copyFlag == 0;
      EXPECT_EQ(result, view ? 0 : 1);
      EXPECT_EQ(image.Format.BytesPerPixel, v.expectedBytes);
      EXPECT_EQ(image.Width, kW);
      EXPECT_EQ(image.Height, kH);
      // Rows are padded to four bytes: 5 x 3 = 15 gives 16, 5 x 2 = 10 gives 12, and 5 x 4 = 20
      // stays 20.
      EXPECT_EQ(image.Pitch, (kW * v.expectedBytes + 3) / 4 * 4);
      EXPECT_EQ(image.MipLevelCount, 0);
      EXPECT_EQ(image.OwnsPixels, view ? 0 : 1);
      EXPECT_EQ(image.Pixels == bits.data(), view);
      // At one bit, red and green both turn white, so only black at (0,0) and white at (1,0) are
      // checked, through red.
      if (v.bitCount != 1) {
        ExpectPicture(&image);
      } else {
        int r;
        ASSERT_EQ(GetBaseImagePixel(&image, 1, 0, &r, nullptr, nullptr, nullptr), 0);
        EXPECT_EQ(r, 255);
        ASSERT_EQ(GetBaseImagePixel(&image, 0, 0, &r, nullptr, nullptr, nullptr), 0);
        EXPECT_EQ(r, 0);
      }
      // Releasing a view of the caller's bits must not free them (they live in this test's vector).
      ReleaseBaseImage(&image);
    }
  }
}

TEST(BaseImageDib, RleSkipsStayBlackAndCraftedStreamsStayInside) {
  // RLE8 2x2 bottom-up: a delta jumps over the bottom row's first pixel; a run of 200 is clipped to the row.
  std::vector<std::uint8_t> rle = {0, 2, 1, 0, 1, 1, 0, 0, 200, 2, 0, 1};
  // A 2x2 image at 8 bits with black, blue and green entries. Reading bottom-up: delta (0, 2, 1,
  // 0) skips one bottom-row pixel, (1, 1) paints the next one blue, (0, 0) ends the line, (200, 2)
  // asks for 200 green pixels in a two-pixel row, and (0, 1) ends the bitmap.
  DibInfo info(2, 2, 8, K_BI_RLE8, {0x000000, 0x0000FF, 0x00FF00}, 3, static_cast<K_DWORD>(rle.size()));
  BaseImage image;
  // Even with copyFlag 0, an RLE DIB decodes into a buffer of its own, so the result is 1.
  ASSERT_EQ(ConvertDibToBaseImage(info.get(), rle.data(), &image, 0), 1);
  EXPECT_EQ(GetBaseImagePixelColorCode(&image, 0, 1), 0x000000u);
  EXPECT_EQ(GetBaseImagePixelColorCode(&image, 1, 1), 0x0000FFu);
  EXPECT_EQ(GetBaseImagePixelColorCode(&image, 0, 0), 0x00FF00u);
  // The run of 200 writes only the two pixels of the top row.
  EXPECT_EQ(GetBaseImagePixelColorCode(&image, 1, 0), 0x00FF00u);
  ReleaseBaseImage(&image);
}

// Every refused DIB must return -1 and leave the record all zero, even after it was filled with
// 0x5C.
TEST(BaseImageDib, BadDibsFailCleanly) {
  // 4096 zero bytes, more than any small case reads.
  std::vector<std::uint8_t> bits(4096, 0);
  struct Case {
    const char* name;
    DibInfo info;
  };
  std::vector<Case> cases;
  DibInfo shortHeader(2, 2, 24, K_BI_RGB);
  // One byte short of the 40-byte header.
  shortHeader.get()->bmiHeader.biSize = 39;
  cases.push_back({"short header", shortHeader});
  cases.push_back({"zero width", DibInfo(0, 2, 24, K_BI_RGB)});
  cases.push_back({"negative width", DibInfo(-4, 2, 24, K_BI_RGB)});
  cases.push_back({"zero height", DibInfo(2, 0, 24, K_BI_RGB)});
  // INT_MIN cannot be negated in an int, so this top-down height has no positive row count.
  cases.push_back({"most negative height", DibInfo(2, INT_MIN, 24, K_BI_RGB)});
  // Two bits per pixel is not a DIB depth.
  cases.push_back({"2-bit", DibInfo(2, 2, 2, K_BI_RGB)});
  cases.push_back({"unknown compression", DibInfo(2, 2, 24, 7)});
  // 40000 is above 32768, the largest side CheckBaseImageSize accepts.
  cases.push_back({"side past the limit", DibInfo(40000, 1, 24, K_BI_RGB)});
  // At three bytes per pixel, 30000 rows of 90000 bytes come to 2.7e9 bytes, past 2^30.
  cases.push_back({"pixels past the limit", DibInfo(30000, -30000, 24, K_BI_RGB)});
  // The 8-bit rows total 4e8 bytes, but as 24-bit rows of 60000 bytes they reach 1.2e9, past 2^30.
  cases.push_back({"rows past the limit, bottom-up", DibInfo(20000, 20000, 8, K_BI_RGB)});
  // Known values that the DIB decoder refuses: the draw fails, and that must not come back as a black picture.
  cases.push_back({"RLE8 without a length", DibInfo(2, 2, 8, K_BI_RLE8)});
  cases.push_back({"bit fields on 8 bits", DibInfo(2, 2, 8, K_BI_BITFIELDS)});
  // Three table entries for a depth that can index only two.
  cases.push_back({"table larger than the depth", DibInfo(2, 2, 1, K_BI_RGB, {}, 3)});
  // Bit fields whose three masks are all zero.
  cases.push_back({"bottom-up fields without masks", DibInfo(2, 2, 16, K_BI_BITFIELDS, {0, 0, 0})});
  // In the log test below, this refusal writes no log line.
  cases.push_back({"top-down 32-bit without masks", DibInfo(2, -2, 32, K_BI_RGB)});
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    BaseImage image;
    std::memset(&image, 0x5C, sizeof image);
    // copyFlag 1, so no case can come back as a view.
    EXPECT_EQ(ConvertDibToBaseImage(c.info.get(), bits.data(), &image, 1), -1);
    BaseImage zero;
    std::memset(&zero, 0, sizeof zero);
    EXPECT_EQ(std::memcmp(&image, &zero, sizeof image), 0) << "the image is left zero-filled";
  }
  BaseImage image;
  DibInfo ok(2, 2, 24, K_BI_RGB);
  // A null header or null bits is refused as well.
  EXPECT_EQ(ConvertDibToBaseImage(nullptr, bits.data(), &image, 1), -1);
  EXPECT_EQ(ConvertDibToBaseImage(ok.get(), nullptr, &image, 1), -1);
}

// An owned image in a given format, with pixel values that vary with x and y. Tests compare
// against what reads back from it, not against these inputs.
struct Image {
  BaseImage b;
  Image(int w, int h, int (*init)(PixelFormatInfo*)) {
    std::memset(&b, 0, sizeof b);
    init(&b.Format);
    EXPECT_EQ(CreateBaseImageWithFormat(w, h, &b.Format, &b), 0);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) SetBaseImagePixel(&b, x, y, x * 40, y * 60, 200 - x * 30, 255 - x);
  }
  ~Image() { ReleaseBaseImage(&b); }
};

// Converts images to DIBs and back, checking the header, whether the DIB shares the image's
// buffer, and that the colours survive.
TEST(BaseImageDib, ImagesBecomeDibsAndComeBack) {
  struct Case {
    const char* name;
    int (*init)(PixelFormatInfo*);
    int w;
    // result 0 means the DIB uses the image's own buffer; result 1 means a new one that the caller
    // frees.
    int copyFlag, force24;
    int bitCount, result;
    bool ownBuffer;
  };
  // The shared cases have rows that already fit DIB padding: 8 grey bytes, or 4 x 3 = 12 bytes.
  // Forced 24-bit and the alpha layouts need rewritten rows.
  const Case cases[] = {
      {"grey stays 8-bit, same pitch", InitGray8PixelFormat, 8, 0, 0, 8, 0, true},
      {"grey copied on request", InitGray8PixelFormat, 8, 1, 0, 8, 1, false},
      {"grey forced to 24 bits", InitGray8PixelFormat, 5, 0, 1, 24, 1, false},
      {"R8G8B8 with DIB pitch", InitRGB24PixelFormat, 4, 0, 0, 24, 0, true},
      {"R8G8B8 copied on request", InitRGB24PixelFormat, 3, 1, 0, 24, 1, false},
      {"A8R8G8B8 converted", InitARGB8PixelFormat, 3, 0, 0, 24, 1, false},
      {"X8R8G8B8 converted", InitXRGB8PixelFormat, 5, 0, 0, 24, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Image img(c.w, 3, c.init);
    // An all-zero header used as output space; the converter overwrites the header and, for grey,
    // the table.
    DibInfo info(0, 0, 0, 0);
    void* pixels = nullptr;
    ASSERT_EQ(ConvertBaseImageToDib(&img.b, info.get(), &pixels, c.copyFlag, c.force24), c.result);
    const K_BITMAPINFOHEADER& h = info.get()->bmiHeader;
    EXPECT_EQ(h.biSize, 40u);
    EXPECT_EQ(h.biWidth, c.w);
    // A height of -3 means the DIB is written top-down.
    EXPECT_EQ(h.biHeight, -3);
    EXPECT_EQ(h.biPlanes, 1);
    EXPECT_EQ(h.biBitCount, c.bitCount);
    EXPECT_EQ(h.biCompression, K_BI_RGB);
    EXPECT_EQ(pixels == img.b.Pixels, c.ownBuffer);
    // Back into a base image through the DIB path: the same colours.
    BaseImage back;
    // copyFlag 1 decodes the return trip into its own buffer; any result of 0 or more is a
    // success.
    ASSERT_GE(ConvertDibToBaseImage(info.get(), pixels, &back, 1), 0);
    for (int y = 0; y < 3; ++y)
      for (int x = 0; x < c.w; ++x) {
        int r, g, b;
        GetBaseImagePixel(&img.b, x, y, &r, &g, &b, nullptr);
        // The expected colour is what the original image reads back, with alpha left out.
        std::uint32_t expected = static_cast<std::uint32_t>(r << 16 | g << 8 | b);
        ASSERT_EQ(GetBaseImagePixelColorCode(&back, x, y) & 0xFFFFFF, expected) << x << "," << y;
      }
    ReleaseBaseImage(&back);
    // Only a new buffer (result 1) is freed here; a shared one goes with the Image.
    if (c.result == 1) FreeMemory(pixels);
  }
}

// A view three pixels wide keeps the source pitch of 8, while a 3-pixel 8-bit DIB row is 4 bytes.
// The rows cannot be shared and are copied.
TEST(BaseImageDib, NarrowViewsOf8BitImagesGetTheirOwnRows) {
  Image wide(8, 2, InitGray8PixelFormat);
  BaseImage view;
  ASSERT_EQ(MakeBaseImageView(&wide.b, 1, 0, 4, 2, &view), 0);
  DibInfo info(0, 0, 0, 0);
  void* pixels = nullptr;
  ASSERT_EQ(ConvertBaseImageToDib(&view, info.get(), &pixels, 0, 0), 1) << "DIB pitch 4 differs from 8";
  auto* p = static_cast<std::uint8_t*>(pixels);
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 3; ++x) EXPECT_EQ(p[y * 4 + x], view.Pixels[y * view.Pitch + x]);
  // The grey table written into the header maps entry 200 to red 200.
  EXPECT_EQ(info.get()->bmiColors[200].rgbRed, 200);
  FreeMemory(pixels);
}

}  // namespace

// ---- Log lines and allocation failures ----

#include "../foundation/LogFixture.h"
#include "Platform/Kernel/KKernelTest.h"

namespace {

// A log fixture with timestamps off, so log lines compare as exact text.
class BaseImageDibLog : public LogFixture {
 protected:
  void SetUp() override {
    LogFixture::SetUp();
    SetLogNoTimeStamp(1);
  }
  // Clearing the armed failure here too means a test stopped by a failed ASSERT does not leave the
  // allocator failing for the next one.
  void TearDown() override {
    K_TestClearHeapFailure();
    LogFixture::TearDown();
  }
};

// Each case runs one conversion on a fresh log, optionally with the first heap call on this thread
// failing. It then checks the result, the log text and that nothing leaked.
TEST_F(BaseImageDibLog, EachFailureLogsItsOneLine) {
  std::vector<std::uint8_t> bits(64, 0);
  struct Case {
    const char* name;
    DibInfo info;
    unsigned failHeapCall;  // 0 = none
    int result;
    std::string log;
  };
  // Both expected lines end in CRLF and are compared as whole strings.
  const std::string dibFailed = "ＤＩＢの作成に失敗しました3\r\n";
  const std::string noMemory = "２４ビットカラー化したグラフィックを格納するメモリ領域の確保に失敗しました\r\n";
  std::vector<Case> cases;
  cases.push_back({"good bottom-up DIB", DibInfo(2, 2, 24, K_BI_RGB), 0, 1, ""});
  cases.push_back({"bad header", DibInfo(0, 2, 24, K_BI_RGB), 0, -1, dibFailed});
  cases.push_back({"draw refused", DibInfo(2, 2, 8, K_BI_RLE8), 0, -1, dibFailed});
  cases.push_back({"top-down 32-bit refused quietly", DibInfo(2, -2, 32, K_BI_RGB), 0, -1, ""});
  // A bottom-up DIB must be copied, so failing the first heap call hits the 24-bit copy.
  cases.push_back({"no memory for the 24-bit copy", DibInfo(2, 2, 24, K_BI_RGB), 1, -1, noMemory});
  // A top-down 24-bit layout is direct, but copyFlag 1 still allocates; that failure adds no line
  // of this module's own.
  cases.push_back({"no memory for a direct copy", DibInfo(2, -2, 24, K_BI_RGB), 1, -1, ""});
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(0, InitializeLog());
    // Blocks held before the call, compared with the count after a failure.
    int blocks = GetAllocatedBlockCount();
    if (c.failHeapCall != 0) K_TestFailNthHeapCall(c.failHeapCall, K_TestHeapFailureScope::ArmingThread);
    BaseImage image;
    EXPECT_EQ(ConvertDibToBaseImage(c.info.get(), bits.data(), &image, 1), c.result);
    // Disarmed right after the call, so no allocation made by the checks fails.
    K_TestClearHeapFailure();
    std::string log = ReadLog();
    // With no injected failure, the log must be exactly the expected line, or empty.
    if (c.failHeapCall == 0) {
      EXPECT_EQ(log, c.log);
    } else {
      // The allocator writes its own report of the refusal first; this module's line comes last, once.
      ASSERT_GE(log.size(), c.log.size());
      EXPECT_EQ(log.substr(log.size() - c.log.size()), c.log);
      // A failed allocation must not also be reported as a failed DIB.
      EXPECT_EQ(log.find(dibFailed), std::string::npos);
      // find of an empty string returns 0, so this check runs only when a line is expected.
      if (!c.log.empty()) {
        // The first occurrence is the one at the end, so the line appears once.
        EXPECT_EQ(log.find(c.log), log.size() - c.log.size());
      }
    }
    if (c.result < 0) {
      EXPECT_EQ(GetAllocatedBlockCount(), blocks) << "nothing is left allocated";
    }
    // A failed conversion leaves the record zero-filled, so releasing it frees nothing.
    ReleaseBaseImage(&image);
  }
}

// Each step fails the next heap call and checks the image is unchanged, then restores the
// allocator.
TEST_F(BaseImageDibLog, FailedAllocationsLeaveImagesAsTheyWere) {
  // Block data stays when its decoded buffer cannot be had.
  BaseImage dxt;
  std::memset(&dxt, 0, sizeof dxt);
  InitARGB8PixelFormat(&dxt.Format);
  dxt.Format.BlockFormat = 1;
  dxt.Width = dxt.Height = 4;
  // Eight zeroed bytes, one DXT1 block for 4x4 pixels, owned by the image so ReleaseBaseImage
  // frees them.
  dxt.Pixels = static_cast<std::uint8_t*>(KV_ALLOC_ZEROED(8));
  dxt.OwnsPixels = 1;
  std::uint8_t* blocks = dxt.Pixels;
  K_TestFailNthHeapCall(1, K_TestHeapFailureScope::ArmingThread);
  EXPECT_EQ(DecompressBaseImage(&dxt), -1);
  // The block buffer is neither freed nor replaced when the decoded buffer cannot be had.
  EXPECT_EQ(dxt.Pixels, blocks);
  EXPECT_EQ(dxt.Format.BlockFormat, 1);
  K_TestClearHeapFailure();
  // With allocation restored, the same block decodes.
  EXPECT_EQ(DecompressBaseImage(&dxt), 0);
  ReleaseBaseImage(&dxt);

  // Premultiplying a layout that must first become A8R8G8B8.
  BaseImage four;
  std::memset(&four, 0, sizeof four);
  // A 16-bit A4R4G4B4 layout, which premultiplying first turns into A8R8G8B8 in a new buffer.
  InitPixelFormatFromMasks(&four.Format, 16, 0xF00, 0xF0, 0xF, 0xF000, 0, 0, 0);
  ASSERT_EQ(CreateBaseImageWithFormat(1, 1, &four.Format, &four), 0);
  std::uint8_t* before = four.Pixels;
  K_TestFailNthHeapCall(1, K_TestHeapFailureScope::ArmingThread);
  EXPECT_EQ(PremultiplyBaseImageAlpha(&four), -1);
  // Still the 2-byte layout on its old buffer.
  EXPECT_EQ(four.Pixels, before);
  EXPECT_EQ(four.Format.BytesPerPixel, 2);
  K_TestClearHeapFailure();

  // A DIB copy that cannot be had.
  DibInfo info(0, 0, 0, 0);
  // A non-null starting value; only the return code is checked.
  void* pixels = reinterpret_cast<void*>(1);
  K_TestFailNthHeapCall(1, K_TestHeapFailureScope::ArmingThread);
  // copyFlag 1 needs a new buffer, so the failed heap call makes the conversion fail.
  EXPECT_EQ(ConvertBaseImageToDib(&four, info.get(), &pixels, 1, 0), -1);
  K_TestClearHeapFailure();
  ReleaseBaseImage(&four);

  // Creation.
  BaseImage made;
  std::memset(&made, 0, sizeof made);
  K_TestFailNthHeapCall(1, K_TestHeapFailureScope::ArmingThread);
  // The record stays zero: no pixels and no size.
  EXPECT_EQ(CreateARGB8BaseImage(2, 2, &made), -1);
  EXPECT_EQ(made.Pixels, nullptr);
  EXPECT_EQ(made.Width, 0);
}

}  // namespace
