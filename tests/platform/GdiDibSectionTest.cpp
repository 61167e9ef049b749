// Memory DCs, DIB sections and SetDIBitsToDevice of every DIB layout, drawn into 32- and 24-bit sections.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "Platform/Gdi/KGdi.h"

namespace {

// A BITMAPINFO with room for a colour table or masks after the header.
struct DibInfo {
  // Room for the 40-byte header, a full 256-entry table of 4-byte entries and 64 bytes more; every
  // byte not set stays zero.
  std::vector<std::uint8_t> bytes;
  // A negative height describes a top-down DIB. tail is written straight after the header as
  // little-endian words, either a colour table of 0x00RRGGBB values or the red, green and blue
  // masks for BI_BITFIELDS.
  DibInfo(int width, int height, int bitCount, K_DWORD compression, std::vector<std::uint32_t> tail = {},
          K_DWORD clrUsed = 0, K_DWORD sizeImage = 0)
      : bytes(40 + 4 * 256 + 64, 0) {
    K_BITMAPINFOHEADER h{};
    h.biSize = 40;
    h.biWidth = width;
    h.biHeight = height;
    h.biPlanes = 1;
    h.biBitCount = static_cast<K_WORD>(bitCount);
    h.biCompression = compression;
    h.biSizeImage = sizeImage;
    h.biClrUsed = clrUsed;
    std::memcpy(bytes.data(), &h, sizeof h);
    for (std::size_t i = 0; i < tail.size(); ++i) {
      std::uint32_t v = tail[i];
      // Byte b of each word takes bits 8b to 8b+7, so 0x123456 is stored as 56 34 12 00 on any
      // host.
      for (int b = 0; b < 4; ++b) bytes[40 + 4 * i + b] = static_cast<std::uint8_t>(v >> (8 * b));
    }
  }
  const K_BITMAPINFO* get() const { return reinterpret_cast<const K_BITMAPINFO*>(bytes.data()); }
  // Gives writable access so that a test can spoil a field after construction, as the short-header
  // case does.
  K_BITMAPINFOHEADER& header() { return *reinterpret_cast<K_BITMAPINFOHEADER*>(bytes.data()); }
};

// A memory DC with a top-down 32-bit (or 24-bit) section selected; pixels read back as 0xRRGGBB.
struct Canvas {
  K_HDC dc = nullptr;
  K_HBITMAP bitmap = nullptr;
  K_HGDIOBJ old = nullptr;
  // The section's pixels as returned by K_CreateDIBSection; null if the section was not made,
  // which the tests check before drawing.
  std::uint8_t* bits = nullptr;
  // bytes is the number of bytes per pixel, 4 or 3.
  int width, height, bytes;
  Canvas(int w, int h, int bitCount = 32, bool topDown = true) : width(w), height(h), bytes(bitCount / 8) {
    dc = K_CreateCompatibleDC(nullptr);
    DibInfo info(w, topDown ? -h : h, bitCount, K_BI_RGB);
    void* p = nullptr;
    bitmap = K_CreateDIBSection(dc, info.get(), K_DIB_RGB_COLORS, &p, nullptr, 0);
    bits = static_cast<std::uint8_t*>(p);
    // The object that the DC held before is kept so the destructor can put it back.
    old = K_SelectObject(dc, bitmap);
  }
  // The section is deselected before it is deleted, since a selected bitmap refuses deletion.
  ~Canvas() {
    K_SelectObject(dc, old);
    K_DeleteObject(bitmap);
    K_DeleteDC(dc);
  }
  // Rows are padded to 4 bytes: a 5-pixel row takes 20 bytes at 32 bits, and 15 rounded up to 16
  // at 24 bits.
  int pitch() const { return (width * bytes + 3) / 4 * 4; }
  // Pixels are stored as blue, green, red, so byte 2 is red and a 32-bit pixel's fourth byte is
  // ignored; in the default top-down section, y is the picture row.
  std::uint32_t at(int x, int y) const {
    const std::uint8_t* p = bits + y * pitch() + x * bytes;
    return static_cast<std::uint32_t>(p[2]) << 16 | p[1] << 8 | p[0];
  }
  // Every byte, padding included, gets v, so a pixel left alone reads back as v repeated three
  // times, such as 0x5A5A5A.
  void fill(std::uint8_t v) { std::memset(bits, v, static_cast<std::size_t>(pitch()) * height); }
};

constexpr int kW = 5, kH = 3;
// Picture of colour indices, top row first.
const int kPicture[kH][kW] = {{0, 1, 2, 3, 1}, {3, 3, 0, 2, 1}, {1, 0, 0, 3, 2}};
const std::uint32_t kColors[4] = {0x000000, 0xFF0000, 0x00FF00, 0xFFFFFF};

std::vector<std::uint32_t> ColorTable() {
  std::vector<std::uint32_t> t;
  for (std::uint32_t c : kColors) t.push_back(c);  // RGBQUAD read little-endian is 0x00RRGGBB
  return t;
}

// Packs the picture into scan lines of the given depth; value(i) gives the pixel value of colour i.
std::vector<std::uint8_t> PackRows(int bitCount, bool topDown, std::uint32_t (*value)(int)) {
  // Scan lines are padded to 32 bits: 5 pixels of 4 bits need 20 bits, so 4 bytes; at 24 bits, 120
  // bits round up to 128, which is 16 bytes.
  std::size_t stride = (kW * bitCount + 31) / 32 * 4;
  std::vector<std::uint8_t> out(stride * kH, 0);
  for (int s = 0; s < kH; ++s) {
    // A bottom-up DIB begins with the picture's bottom row.
    int row = topDown ? s : kH - 1 - s;
    std::uint8_t* line = out.data() + s * stride;
    for (int x = 0; x < kW; ++x) {
      std::uint32_t v = value(kPicture[row][x]);
      if (bitCount < 8) {
        int bitPos = x * bitCount;
        // Sub-byte pixels fill each byte from its top bits: at 4 bits, pixel 1 lands in the low
        // nibble of byte 0 with shift 8-4-4=0, and at 1 bit, pixel 0 takes bit 7.
        line[bitPos / 8] |= static_cast<std::uint8_t>(v << (8 - bitCount - bitPos % 8));
      } else {
        // Wider pixels are stored little-endian, one byte for each 8 bits.
        for (int b = 0; b < bitCount / 8; ++b) line[x * bitCount / 8 + b] = static_cast<std::uint8_t>(v >> (8 * b));
      }
    }
  }
  return out;
}

std::uint32_t AsIndex(int i) { return static_cast<std::uint32_t>(i); }
// The 1-bit cases use a two-entry table, so colours 1 to 3 all map to entry 1.
std::uint32_t AsOneBit(int i) { return i == 0 ? 0u : 1u; }
// Keeps the top 5 bits of each channel in 0RRRRRGGGGGBBBBB order, so white becomes 0x7FFF.
std::uint32_t As555(int i) {
  std::uint32_t c = kColors[i];
  return ((c >> 19) & 0x1F) << 10 | ((c >> 11) & 0x1F) << 5 | ((c >> 3) & 0x1F);
}
// Green keeps 6 bits, at bits 5 to 10, so 0x00FF00 becomes 0x07E0.
std::uint32_t As565(int i) {
  std::uint32_t c = kColors[i];
  return ((c >> 19) & 0x1F) << 11 | ((c >> 10) & 0x3F) << 5 | ((c >> 3) & 0x1F);
}
std::uint32_t As24(int i) { return kColors[i]; }
// The top byte lies outside every channel; the expected colours leave it out, so the decoder must
// ignore it.
std::uint32_t As32(int i) { return kColors[i] | 0xAB000000u; }
// Bit fields with blue on top: 0xBBGGRR00.
std::uint32_t AsSwapped32(int i) {
  std::uint32_t c = kColors[i];
  // Red moves to bits 8 to 15, green to 16 to 23 and blue to 24 to 31, matching the masks the
  // cases pass; red 0xFF0000 becomes 0x0000FF00.
  return ((c & 0xFF) << 24) | ((c & 0xFF00) << 8) | ((c >> 8) & 0xFF00);
}

// RLE of the picture: each row as single-pixel runs (RLE8) or one pixel per run (RLE4).
std::vector<std::uint8_t> EncodeRle(bool four, bool topDown) {
  std::vector<std::uint8_t> out;
  for (int s = 0; s < kH; ++s) {
    int row = topDown ? s : kH - 1 - s;
    for (int x = 0; x < kW; ++x) {
      out.push_back(1);
      int i = kPicture[row][x];
      // An RLE4 colour byte holds two indices used in turn, so with a count of 1 only the high
      // nibble is drawn.
      out.push_back(static_cast<std::uint8_t>(four ? i << 4 : i));
    }
    out.push_back(0), out.push_back(0);
  }
  out.push_back(0), out.push_back(1);
  return out;
}

// A null value marks an RLE case, which EncodeRle encodes; tail and clrUsed go straight into
// DibInfo.
struct VariantCase {
  const char* name;
  int bitCount;
  K_DWORD compression;
  std::uint32_t (*value)(int);
  std::vector<std::uint32_t> tail;
  K_DWORD clrUsed;
};

TEST(GdiDibSection, EveryLayoutDrawsThePictureInBothRowOrders) {
  // The 8-bit case has clrUsed 0, so the table length follows from the depth, and the entries past
  // the four given are zero bytes. The 1-bit table's second entry, 0x123456, shows that the colour
  // comes from the table and not from the index. 16-bit BI_RGB is read as 5-5-5.
  const VariantCase cases[] = {
      {"1-bit", 1, K_BI_RGB, AsOneBit, {0x000000, 0x123456}, 2},
      {"4-bit", 4, K_BI_RGB, AsIndex, ColorTable(), 4},
      {"8-bit", 8, K_BI_RGB, AsIndex, ColorTable(), 0},
      {"16-bit 5-5-5", 16, K_BI_RGB, As555, {}, 0},
      {"16-bit fields 5-6-5", 16, K_BI_BITFIELDS, As565, {0xF800, 0x7E0, 0x1F}, 0},
      {"24-bit", 24, K_BI_RGB, As24, {}, 0},
      {"32-bit", 32, K_BI_RGB, As32, {}, 0},
      {"32-bit fields", 32, K_BI_BITFIELDS, AsSwapped32, {0xFF00, 0xFF0000, 0xFF000000}, 0},
      {"RLE8", 8, K_BI_RLE8, nullptr, ColorTable(), 4},
      {"RLE4", 4, K_BI_RLE4, nullptr, ColorTable(), 4},
  };
  for (const VariantCase& c : cases) {
    for (bool topDown : {false, true}) {
      for (int depth : {32, 24}) {
        SCOPED_TRACE(std::string(c.name) + (topDown ? " top-down" : " bottom-up") + " into " +
                     std::to_string(depth));
        std::vector<std::uint8_t> bits = c.value != nullptr ? PackRows(c.bitCount, topDown, c.value)
                                                            : EncodeRle(c.compression == K_BI_RLE4, topDown);
        // biSizeImage is set only for RLE, where it gives the length of the compressed stream; for
        // packed rows it stays 0.
        DibInfo info(kW, topDown ? -kH : kH, c.bitCount, c.compression, c.tail, c.clrUsed,
                     c.value != nullptr ? 0 : static_cast<K_DWORD>(bits.size()));
        Canvas canvas(kW, kH, depth);
        ASSERT_NE(canvas.bits, nullptr);
        // The call returns the number of scan lines drawn, all three here.
        EXPECT_EQ(K_SetDIBitsToDevice(canvas.dc, 0, 0, kW, kH, 0, 0, 0, kH, bits.data(), info.get(),
                                      K_DIB_RGB_COLORS),
                  kH);
        for (int y = 0; y < kH; ++y)
          for (int x = 0; x < kW; ++x) {
            int i = kPicture[y][x];
            // kColors holds only 0 and 0xFF channels, which the 5- and 6-bit forms widen back
            // exactly, so one expectation serves every layout.
            std::uint32_t expected = c.bitCount == 1 ? (i == 0 ? 0u : 0x123456u) : kColors[i];
            ASSERT_EQ(canvas.at(x, y), expected) << "pixel " << x << "," << y;
          }
      }
    }
  }
}

TEST(GdiDibSection, OffsetDrawsAreClippedInEveryDepth) {
  const VariantCase cases[] = {
      {"4-bit", 4, K_BI_RGB, AsIndex, ColorTable(), 4},
      {"8-bit", 8, K_BI_RGB, AsIndex, ColorTable(), 0},
      {"16-bit fields 5-6-5", 16, K_BI_BITFIELDS, As565, {0xF800, 0x7E0, 0x1F}, 0},
      {"32-bit", 32, K_BI_RGB, As32, {}, 0},
      {"32-bit fields", 32, K_BI_BITFIELDS, AsSwapped32, {0xFF00, 0xFF0000, 0xFF000000}, 0},
  };
  // The last offset puts the picture wholly left of the canvas; the call still returns 3 though it
  // draws nothing.
  const int offsets[][2] = {{-2, 1}, {3, -1}, {1, 2}, {-6, 0}};
  for (const VariantCase& c : cases) {
    for (auto& o : offsets) {
      SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(o[0]) + "," + std::to_string(o[1]));
      std::vector<std::uint8_t> bits = PackRows(c.bitCount, false, c.value);
      DibInfo info(kW, kH, c.bitCount, c.compression, c.tail, c.clrUsed);
      Canvas canvas(kW, kH);
      // 0x5A marks the pixels that the draw must leave alone.
      canvas.fill(0x5A);
      EXPECT_EQ(K_SetDIBitsToDevice(canvas.dc, o[0], o[1], kW, kH, 0, 0, 0, kH, bits.data(), info.get(),
                                    K_DIB_RGB_COLORS),
                kH);
      for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x) {
          // Canvas pixel (x, y) shows picture pixel (x-ox, y-oy): at offset -2,1, canvas 0,1 shows
          // picture 2,0, and canvas row 0 keeps the fill.
          int px = x - o[0], py = y - o[1];
          bool inside = px >= 0 && px < kW && py >= 0 && py < kH;
          std::uint32_t expected = inside ? kColors[kPicture[py][px]] : 0x5A5A5Au;
          ASSERT_EQ(canvas.at(x, y), expected) << "pixel " << x << "," << y;
        }
    }
  }
}

TEST(GdiDibSection, NarrowChannelsWidenByBitReplication) {
  // 5-5-5 red 16, green 1, blue 31; 5-6-5 green 32 (6 bits).
  DibInfo info555(1, -1, 16, K_BI_RGB);
  std::uint16_t px555 = static_cast<std::uint16_t>(16 << 10 | 1 << 5 | 31);
  Canvas a(1, 1);
  ASSERT_EQ(K_SetDIBitsToDevice(a.dc, 0, 0, 1, 1, 0, 0, 0, 1, &px555, info555.get(), K_DIB_RGB_COLORS), 1);
  // Widening repeats a channel's top bits below it: red 10000b becomes 10000100b, which is 132;
  // green 00001b becomes 00001000b, which is 8; blue 11111b becomes 255.
  EXPECT_EQ(a.at(0, 0), (132u << 16) | (8u << 8) | 255u);

  DibInfo info565(1, -1, 16, K_BI_BITFIELDS, {0xF800, 0x7E0, 0x1F});
  std::uint16_t px565 = static_cast<std::uint16_t>(32 << 5);
  Canvas b(1, 1);
  ASSERT_EQ(K_SetDIBitsToDevice(b.dc, 0, 0, 1, 1, 0, 0, 0, 1, &px565, info565.get(), K_DIB_RGB_COLORS), 1);
  EXPECT_EQ(b.at(0, 0), 130u << 8);  // 100000b -> 10000010b

  // A 10-bit channel keeps its top 8 bits.
  DibInfo info10(1, -1, 32, K_BI_BITFIELDS, {0x3FF00000, 0xFFC00, 0x3FF});
  std::uint32_t px10 = (0x3FFu << 20) | (0x200u << 10) | 0x1FFu;
  Canvas d(1, 1);
  ASSERT_EQ(K_SetDIBitsToDevice(d.dc, 0, 0, 1, 1, 0, 0, 0, 1, &px10, info10.get(), K_DIB_RGB_COLORS), 1);
  // Red 0x3FF keeps 0xFF, green 0x200 keeps 0x80 and blue 0x1FF keeps 0x7F.
  EXPECT_EQ(d.at(0, 0), 0xFF807Fu);
}

TEST(GdiDibSection, IndexPastTheColourTableGivesBlack) {
  DibInfo info(3, -1, 8, K_BI_RGB, {0x112233, 0x445566}, 2);
  // The four bytes are one padded scan line; index 2 is one past the two-entry table, and 255 is
  // far past it.
  const std::uint8_t bits[4] = {1, 2, 255, 0};
  Canvas canvas(3, 1);
  canvas.fill(0x77);
  ASSERT_EQ(K_SetDIBitsToDevice(canvas.dc, 0, 0, 3, 1, 0, 0, 0, 1, bits, info.get(), K_DIB_RGB_COLORS), 1);
  EXPECT_EQ(canvas.at(0, 0), 0x445566u);
  // Both out-of-table indices draw black over the fill; neither leaves the fill in place.
  EXPECT_EQ(canvas.at(1, 0), 0u);
  EXPECT_EQ(canvas.at(2, 0), 0u);
}

TEST(GdiDibSection, RefusesUnsupportedOrIncompleteHeaders) {
  // 64 zero bytes are more than any 2x2 case needs, so each refusal comes from the header and not
  // from short data.
  const std::uint8_t bits[64] = {};
  struct Case {
    const char* name;
    DibInfo info;
    K_UINT colorUse;
  };
  std::vector<Case> cases;
  cases.push_back({"2-bit", DibInfo(2, 2, 2, K_BI_RGB), K_DIB_RGB_COLORS});
  cases.push_back({"JPEG compression", DibInfo(2, 2, 24, 4), K_DIB_RGB_COLORS});
  cases.push_back({"bit fields on 24 bits", DibInfo(2, 2, 24, K_BI_BITFIELDS, {0xFF0000, 0xFF00, 0xFF}),
                   K_DIB_RGB_COLORS});
  cases.push_back({"missing mask", DibInfo(2, 2, 16, K_BI_BITFIELDS, {0xF800, 0, 0x1F}), K_DIB_RGB_COLORS});
  // Each mask must be one unbroken run of bits; 0xF801 has a gap between its bits.
  cases.push_back({"broken mask", DibInfo(2, 2, 16, K_BI_BITFIELDS, {0xF801, 0x7E0, 0x1E}), K_DIB_RGB_COLORS});
  // 0xF8000 reaches bit 19, past the end of a 16-bit pixel.
  cases.push_back({"mask past the pixel", DibInfo(2, 2, 16, K_BI_BITFIELDS, {0xF8000, 0x7E0, 0x1F}),
                   K_DIB_RGB_COLORS});
  // A 4-bit DIB can index at most 16 entries, so a table of 17 is refused.
  cases.push_back({"table larger than the depth", DibInfo(2, 2, 4, K_BI_RGB, {}, 17), K_DIB_RGB_COLORS});
  cases.push_back({"palette indices", DibInfo(2, 2, 8, K_BI_RGB), K_DIB_PAL_COLORS});
  cases.push_back({"RLE8 without length", DibInfo(2, 2, 8, K_BI_RLE8), K_DIB_RGB_COLORS});
  cases.push_back({"RLE8 on 4 bits", DibInfo(2, 2, 4, K_BI_RLE8, {}, 0, 8), K_DIB_RGB_COLORS});
  cases.push_back({"RLE4 on 8 bits", DibInfo(2, 2, 8, K_BI_RLE4, {}, 0, 8), K_DIB_RGB_COLORS});
  cases.push_back({"zero width", DibInfo(0, 2, 24, K_BI_RGB), K_DIB_RGB_COLORS});
  cases.push_back({"zero height", DibInfo(2, 0, 24, K_BI_RGB), K_DIB_RGB_COLORS});
  // INT32_MIN has no positive counterpart in 32 bits.
  cases.push_back({"most negative height", DibInfo(2, INT32_MIN, 24, K_BI_RGB), K_DIB_RGB_COLORS});
  DibInfo small(2, 2, 24, K_BI_RGB);
  // biSize 12 claims a header shorter than the 40 bytes built here.
  small.header().biSize = 12;
  cases.push_back({"short header", small, K_DIB_RGB_COLORS});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Canvas canvas(2, 2);
    canvas.fill(0x5A);
    // Every refusal returns 0 lines and leaves the canvas as it was filled.
    EXPECT_EQ(K_SetDIBitsToDevice(canvas.dc, 0, 0, 2, 2, 0, 0, 0, 2, bits, c.info.get(), c.colorUse), 0);
    EXPECT_EQ(canvas.at(1, 1), 0x5A5A5Au);
  }
}

// Decodes an RLE stream into a canvas pre-filled with 0x5A5A5A, with a two-entry table (1 = 0x0000FF).
std::vector<std::uint32_t> DrawRle(bool four, int width, int height, const std::vector<std::uint8_t>& data,
                                   int* result = nullptr) {
  // The table has three entries, 0 black, 1 blue and 2 green, so any index from 3 up is past it;
  // biSizeImage carries the stream length.
  DibInfo info(width, height, four ? 4 : 8, four ? K_BI_RLE4 : K_BI_RLE8, {0x000000, 0x0000FF, 0x00FF00}, 3,
               static_cast<K_DWORD>(data.size()));
  // A negative height makes the stream top-down, while the canvas is always top-down with the
  // absolute height, so the output comes top row first either way.
  Canvas canvas(width, height < 0 ? -height : height);
  canvas.fill(0x5A);
  int r = K_SetDIBitsToDevice(canvas.dc, 0, 0, width, canvas.height, 0, 0, 0, canvas.height, data.data(),
                              info.get(), K_DIB_RGB_COLORS);
  if (result != nullptr) *result = r;
  // The pixels are collected row by row, starting with the top row.
  std::vector<std::uint32_t> out;
  for (int y = 0; y < canvas.height; ++y)
    for (int x = 0; x < width; ++x) out.push_back(canvas.at(x, y));
  return out;
}

constexpr std::uint32_t K = 0x5A5A5A;  // kept
constexpr std::uint32_t B = 0x0000FF;  // index 1
constexpr std::uint32_t G = 0x00FF00;  // index 2
constexpr std::uint32_t Z = 0x000000;  // index 0

TEST(GdiDibSection, RleStreamsWithDeltasLiteralsAndDamage) {
  struct Case {
    const char* name;
    bool four;
    int height;  // negative: top-down
    std::vector<std::uint8_t> data;
    std::vector<std::uint32_t> expected;  // 4x2, top row first
  };
  // Trace of the first case, top-down 4x2: 1,1 draws one blue pixel at (0,0); 0,2,2,1 is a delta
  // of 2 right and 1 down to (3,1); 1,2 draws green there; 0,1 ends the bitmap, and every skipped
  // pixel keeps the fill.
  const Case cases[] = {
      {"delta skips keep the section", false, -2, {1, 1, 0, 2, 2, 1, 1, 2, 0, 1},
       {B, K, K, K, K, K, K, G}},
      {"odd literal is padded to a word", false, -2, {0, 3, 1, 2, 1, 0, 0, 0, 1, 2, 0, 1},
       {B, G, B, K, G, K, K, K}},
      {"bottom-up stream starts at the bottom row", false, 2, {2, 1, 0, 0, 1, 2, 0, 1},
       {G, K, K, K, B, B, K, K}},
      {"RLE4 runs alternate nibbles", true, -2, {4, 0x12, 0, 1}, {B, G, B, G, K, K, K, K}},
      {"RLE4 literal of three nibbles", true, -2, {0, 3, 0x21, 0x20, 0, 0, 1, 0x10, 0, 1},
       {G, B, G, K, B, K, K, K}},
      {"run longer than the row is clipped", false, -2, {200, 1, 0, 0, 1, 2, 0, 1}, {B, B, B, B, G, K, K, K}},
      {"literal longer than the row is clipped", false, -2, {0, 6, 1, 2, 1, 2, 1, 2, 0, 1},
       {B, G, B, G, K, K, K, K}},
      {"delta past the picture ends drawing", false, -2, {0, 2, 0, 9, 1, 1, 0, 1}, {K, K, K, K, K, K, K, K}},
      {"delta past the row end", false, -2, {0, 2, 250, 0, 1, 1, 0, 0, 1, 2, 0, 1}, {K, K, K, K, G, K, K, K}},
      {"literal cut by the data end", false, -2, {1, 2, 0, 8, 1, 1}, {G, B, B, K, K, K, K, K}},
      {"no end marker", false, -2, {2, 2}, {G, G, K, K, K, K, K, K}},
      {"odd trailing byte", false, -2, {1, 1, 0}, {B, K, K, K, K, K, K, K}},
      {"index past the table is black", false, -2, {1, 9, 0, 1}, {Z, K, K, K, K, K, K, K}},
  };
  // A literal announced longer than the data, such as 0,8 with two bytes left, draws what is
  // present and stops; a delta of 9 rows down leaves the picture, so the run after it is ignored;
  // a delta of 250 right leaves the next run off the row, and 0,0 still moves to the next row.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DrawRle(c.four, 4, c.height, c.data), c.expected);
  }
}

TEST(GdiDibSection, RleCutAtEveryLengthStaysInsideItsData) {
  for (bool four : {false, true}) {
    std::vector<std::uint8_t> full = EncodeRle(four, false);
    // Every prefix is tried, from one byte up to the whole stream.
    for (std::size_t n = 1; n <= full.size(); ++n) {
      SCOPED_TRACE(std::string(four ? "RLE4" : "RLE8") + " cut at " + std::to_string(n));
      // Exactly n bytes on the heap, so a read past them is caught.
      std::vector<std::uint8_t> cut(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(n));
      int rows = 0;
      std::vector<std::uint32_t> got = DrawRle(four, kW, kH, cut, &rows);
      // A cut stream still reports all three rows.
      EXPECT_EQ(rows, kH);
      // Whatever was decoded before the cut is the picture's; the rest keeps the canvas.
      for (std::size_t i = 0; i < got.size(); ++i) {
        int y = static_cast<int>(i) / kW, x = static_cast<int>(i) % kW;
        // Under the DrawRle table, 1 is blue, 2 is green and 0 is black.
        std::uint32_t picture = kPicture[y][x] == 1 ? 0x0000FFu : kPicture[y][x] == 2 ? 0x00FF00u : 0u;
        if (kPicture[y][x] == 3) picture = 0;  // index 3 is past the three-entry table: black
        // Each pixel is either what the full picture has there or the untouched fill, and nothing
        // else.
        ASSERT_TRUE(got[i] == picture || got[i] == K) << "pixel " << x << "," << y;
      }
    }
  }
}

TEST(GdiDibSection, ManyLongDeltasCannotWrapThePosition) {
  std::vector<std::uint8_t> data;
  // Each 0,2,255,0 is a delta of 255 columns to the right; 20000 of them add up to 5,100,000
  // columns past a 4-pixel row.
  for (int i = 0; i < 20000; ++i) data.insert(data.end(), {0, 2, 255, 0});
  data.insert(data.end(), {1, 1});
  // The final run 1,1 must not land anywhere in the picture.
  EXPECT_EQ(DrawRle(false, 4, -2, data), (std::vector<std::uint32_t>{K, K, K, K, K, K, K, K}));
}

TEST(GdiDibSection, SourceAndDestinationRectanglesAreClipped) {
  // 4x3 24-bit picture, pixel value = row * 16 + column in blue.
  std::vector<std::uint8_t> bits(12 * 3, 0);
  for (int s = 0; s < 3; ++s)
    for (int x = 0; x < 4; ++x) bits[s * 12 + x * 3] = static_cast<std::uint8_t>((2 - s) * 16 + x);  // bottom-up
  DibInfo info(4, 3, 24, K_BI_RGB);
  Canvas canvas(4, 3);
  canvas.fill(0);
  // Source columns 1..2 and the lowest two rows (ySrc counts from the bottom), drawn at (3, 0): one column fits.
  EXPECT_EQ(K_SetDIBitsToDevice(canvas.dc, 3, 0, 2, 2, 1, 0, 0, 3, bits.data(), info.get(), K_DIB_RGB_COLORS), 3);
  // The destination's top row shows the upper source row, picture row 1, so (3,0) is 1*16+1 = 0x11
  // and (3,1) comes from row 2, 0x21; the 3 returned is the number of scan lines supplied.
  EXPECT_EQ(canvas.at(3, 0), 0x11u);
  EXPECT_EQ(canvas.at(3, 1), 0x21u);
  EXPECT_EQ(canvas.at(3, 2), 0u);
  EXPECT_EQ(canvas.at(2, 0), 0u);
  // Negative destination: the picture's top-left pixel falls outside.
  canvas.fill(0);
  EXPECT_EQ(K_SetDIBitsToDevice(canvas.dc, -1, -1, 4, 3, 0, 0, 0, 3, bits.data(), info.get(), K_DIB_RGB_COLORS), 3);
  // Canvas (0,0) shows picture (1,1) = 0x11 and canvas (2,1) shows picture (3,2) = 0x23; canvas
  // (3,2) would need picture (4,3), which does not exist.
  EXPECT_EQ(canvas.at(0, 0), 0x11u);
  EXPECT_EQ(canvas.at(2, 1), 0x23u);
  EXPECT_EQ(canvas.at(3, 2), 0u);
  // Only scan lines 1..2 supplied (the top two rows of a bottom-up DIB).
  canvas.fill(0);
  EXPECT_EQ(K_SetDIBitsToDevice(canvas.dc, 0, 0, 4, 3, 0, 0, 1, 5, bits.data() + 12, info.get(), K_DIB_RGB_COLORS),
            2);
  EXPECT_EQ(canvas.at(0, 0), 0x00u);
  EXPECT_EQ(canvas.at(1, 1), 0x11u);
  // Picture row 2 was not supplied, so (1,2) stays 0 where the full picture holds 0x21.
  EXPECT_EQ(canvas.at(1, 2), 0x00u);
}

TEST(GdiDibSection, SectionsAreZeroFilledAlignedAndOrientedByTheHeight) {
  for (bool topDown : {true, false}) {
    SCOPED_TRACE(topDown ? "top-down" : "bottom-up");
    K_HDC dc = K_CreateCompatibleDC(nullptr);
    ASSERT_NE(dc, nullptr);
    DibInfo info(3, topDown ? -2 : 2, 24, K_BI_RGB);
    void* p = nullptr;
    K_HBITMAP bm = K_CreateDIBSection(dc, info.get(), K_DIB_RGB_COLORS, &p, nullptr, 0);
    ASSERT_NE(bm, nullptr);
    auto* bytes = static_cast<std::uint8_t*>(p);
    for (int i = 0; i < 24; ++i) ASSERT_EQ(bytes[i], 0) << i;  // 2 rows of 12 bytes (9 rounded up)
    K_HGDIOBJ old = K_SelectObject(dc, bm);
    ASSERT_NE(old, nullptr);
    // A single top-down pixel with blue 1, green 2 and red 3, its row padded to 4 bytes.
    DibInfo px(1, -1, 24, K_BI_RGB);
    const std::uint8_t one[4] = {1, 2, 3, 0};
    ASSERT_EQ(K_SetDIBitsToDevice(dc, 0, 0, 1, 1, 0, 0, 0, 1, one, px.get(), K_DIB_RGB_COLORS), 1);
    int topRowAt = topDown ? 0 : 12;  // the picture's top row is the last scan line of a bottom-up section
    EXPECT_EQ(bytes[topRowAt], 1);
    EXPECT_EQ(bytes[topRowAt + 2], 3);
    // Selecting the old object back returns the section, which confirms that it was the one
    // selected.
    EXPECT_EQ(K_SelectObject(dc, old), bm);
    EXPECT_EQ(K_DeleteObject(bm), K_TRUE);
    EXPECT_EQ(K_DeleteDC(dc), K_TRUE);
  }
}

TEST(GdiDibSection, HandlesAreCheckedBeforeUse) {
  K_HDC dc = K_CreateCompatibleDC(nullptr);
  DibInfo info(2, 2, 32, K_BI_RGB);
  void* p = nullptr;
  K_HBITMAP bm = K_CreateDIBSection(dc, info.get(), K_DIB_RGB_COLORS, &p, nullptr, 0);
  ASSERT_NE(bm, nullptr);
  // Selecting the section hands back the bitmap that the new DC held before.
  K_HGDIOBJ stock = K_SelectObject(dc, bm);
  ASSERT_NE(stock, nullptr);
  EXPECT_EQ(K_DeleteObject(bm), K_FALSE) << "a selected bitmap must stay alive";
  K_HDC other = K_CreateCompatibleDC(nullptr);
  EXPECT_EQ(K_SelectObject(other, bm), nullptr) << "a bitmap lives in one DC at a time";
  EXPECT_EQ(K_DeleteDC(other), K_TRUE);
  // Drawing into the stock bitmap does nothing.
  EXPECT_EQ(K_SelectObject(dc, stock), bm);
  const std::uint8_t bits[16] = {};
  EXPECT_EQ(K_SetDIBitsToDevice(dc, 0, 0, 2, 2, 0, 0, 0, 2, bits, info.get(), K_DIB_RGB_COLORS), 0);
  // Once deselected, the section can be deleted, but only once, and the dead handle can no longer
  // be selected.
  EXPECT_EQ(K_DeleteObject(bm), K_TRUE);
  EXPECT_EQ(K_DeleteObject(bm), K_FALSE);
  EXPECT_EQ(K_SelectObject(dc, bm), nullptr);
  EXPECT_EQ(K_DeleteDC(dc), K_TRUE);
  EXPECT_EQ(K_DeleteDC(dc), K_FALSE);
  // A deleted DC draws nothing.
  EXPECT_EQ(K_SetDIBitsToDevice(dc, 0, 0, 2, 2, 0, 0, 0, 2, bits, info.get(), K_DIB_RGB_COLORS), 0);
  // An address that was never a DC is refused as the DC to be compatible with.
  EXPECT_EQ(K_CreateCompatibleDC(reinterpret_cast<K_HDC>(&info)), nullptr);
}

TEST(GdiDibSection, SectionRequestsOutsideTheSupportedSetFail) {
  struct Case {
    const char* name;
    DibInfo info;
    K_UINT usage;
  };
  // The too-large case is 2^20 by 2^20 pixels of 4 bytes each, 4 TiB; the largest sides go far
  // beyond that.
  const Case cases[] = {
      {"16-bit section", DibInfo(2, 2, 16, K_BI_RGB), K_DIB_RGB_COLORS},
      {"compressed section", DibInfo(2, 2, 8, K_BI_RLE8, {}, 0, 4), K_DIB_RGB_COLORS},
      {"palette usage", DibInfo(2, 2, 24, K_BI_RGB), K_DIB_PAL_COLORS},
      {"zero width", DibInfo(0, 2, 24, K_BI_RGB), K_DIB_RGB_COLORS},
      {"zero height", DibInfo(2, 0, 24, K_BI_RGB), K_DIB_RGB_COLORS},
      {"too large", DibInfo(1 << 20, 1 << 20, 32, K_BI_RGB), K_DIB_RGB_COLORS},
      {"largest sides", DibInfo(INT32_MAX, INT32_MAX, 32, K_BI_RGB), K_DIB_RGB_COLORS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // p starts out non-null, so the test can see that a failed request writes null into it.
    void* p = reinterpret_cast<void*>(1);
    EXPECT_EQ(K_CreateDIBSection(nullptr, c.info.get(), c.usage, &p, nullptr, 0), nullptr);
    EXPECT_EQ(p, nullptr);
  }
}

}  // namespace
