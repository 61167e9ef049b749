// The packed add and subtract of blend modes 2 and 3: per-channel meaning, carries between channels, and the
// results of subtracting a pixel from itself.
#include <gtest/gtest.h>

#include <random>

#include "Library/Main/KvMemImgRaster.h"

namespace {

// One packed case: destination word, source word and the expected result.
struct PackedCase {
  const char* name;
  K_DWORD wd;
  K_DWORD ws;
  K_DWORD expected;
};

// Blue adds exactly and saturates at 255, its overflow setting green's lowest bit. Green and red
// add their upper seven bits and OR in the low bits; red's overflow lands in bit 24, and the old
// top byte is lost. 0xFF + 0x01 in blue gives 0xFF with green 1, which is 0x000001FF.
TEST(RasterPackedOps, Add32) {
  const PackedCase cases[] = {
      {"blue saturates and sets green's lowest bit", 0x000000FF, 0x00000001, 0x000001FF},
      {"green lowest bits are ORed, not added", 0x00000100, 0x00000100, 0x00000100},
      {"red saturates and sets the fourth byte", 0x00800000, 0x00800000, 0x01FF0000},
      {"the old fourth byte is dropped", 0xAB102030, 0x00010203, 0x00112233},
      {"plain sums", 0x00102030, 0x00203040, 0x00305070},
      {"all saturate", 0x00FFFFFF, 0x00FFFFFF, 0x01FFFFFF},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.expected, AddPixelSaturated32(c.wd, c.ws));
  }
}

// Blue subtracts exactly and floors at 0. Green and red subtract their upper seven bits, floor at
// 0, and add 1 when the channel below did not floor. So 0 - 0x010101 gives blue 0 and no guard,
// green 0, then red 0 plus green's guard, 0x00010000.
TEST(RasterPackedOps, Subtract32) {
  const PackedCase cases[] = {
      {"zero minus one in each channel", 0x00000000, 0x00010101, 0x00010000},
      {"plain differences, green and red take the guard of the channel below", 0x00304050, 0x00102030, 0x00212120},
      {"blue floors at zero and passes no guard to green", 0x00000310, 0x00000020, 0x00010200},
      {"fourth byte becomes 0", 0xFF808080, 0x00000000, 0x00818180},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.expected, SubtractPixelFloored32(c.wd, c.ws));
  }
  // Any pixel minus itself: blue 0, green 1, red 1, fourth byte 0.
  std::mt19937 rng(7);
  // For v - v, blue is 0 and its guard makes green 1, green's guard makes red 1, and the top byte
  // is cleared.
  for (int i = 0; i < 2000; ++i) {
    const K_DWORD v = rng();
    ASSERT_EQ(0x00010100u, SubtractPixelFloored32(v, v)) << std::hex << v;
  }
}

// Packs 5-bit red, 6-bit green and 5-bit blue, with red highest.
K_WORD Rgb16(int r, int g, int b) { return static_cast<K_WORD>(r << 11 | g << 5 | b); }

// Blue saturates at 31 and sets green's low bit. Green's upper five bits saturate and its low bit
// is the OR of both inputs, so 62 + 62 gives 62 and 63 + 63 gives 63, each setting red's low bit.
// Red tops out at 31.
TEST(RasterPackedOps, Add16) {
  const PackedCase cases[] = {
      {"B 31 + B 1 gives B 31 and G 1", Rgb16(0, 0, 31), Rgb16(0, 0, 1), Rgb16(0, 1, 31)},
      {"G 62 + G 62 gives G 62 and R 1", Rgb16(0, 62, 0), Rgb16(0, 62, 0), Rgb16(1, 62, 0)},
      {"G 63 + G 63 gives G 63 and R 1", Rgb16(0, 63, 0), Rgb16(0, 63, 0), Rgb16(1, 63, 0)},
      {"R saturates at 31", Rgb16(20, 0, 0), Rgb16(20, 0, 0), Rgb16(31, 0, 0)},
      {"plain sums", Rgb16(4, 10, 3), Rgb16(6, 20, 5), Rgb16(10, 30, 8)},
      {"white plus white", 0xFFFF, 0xFFFF, 0xFFFF},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.expected, AddPixelSaturated16(static_cast<K_WORD>(c.wd), static_cast<K_WORD>(c.ws)));
  }
}

// 10,31,9 minus 4,10,3: blue 9 - 3 = 6, green 30 - 10 = 20 after dropping its low bit, and red 10
// - 4 = 6 plus green's guard gives 7.
TEST(RasterPackedOps, Subtract16) {
  const PackedCase cases[] = {
      {"G loses its lowest bit, R takes G's guard", Rgb16(10, 31, 9), Rgb16(4, 10, 3), Rgb16(7, 20, 6)},
      {"each field floors at 0", Rgb16(1, 2, 3), Rgb16(30, 60, 31), Rgb16(0, 0, 0)},
      {"zero minus zero gives R 1", 0, 0, Rgb16(1, 0, 0)},
      {"white minus zero gives G 62", 0xFFFF, 0, Rgb16(31, 62, 31)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.expected, SubtractPixelFloored16(static_cast<K_WORD>(c.wd), static_cast<K_WORD>(c.ws)));
  }
  // All 65536 values: a pixel minus itself is red 1, green 0, blue 0.
  for (int v = 0; v < 65536; ++v)
    ASSERT_EQ(Rgb16(1, 0, 0), SubtractPixelFloored16(static_cast<K_WORD>(v), static_cast<K_WORD>(v))) << v;
}

// The per-channel descriptions: blue exact, green and red on their top seven (or four/five) bits with the carry or
// borrow of the channel below in the lowest bit.
TEST(RasterPackedOps, MatchTheChannelRulesOnRandomPixels) {
  std::mt19937 rng(11);
  for (int i = 0; i < 20000; ++i) {
    // The top byte is masked off so the fourth-byte rules stay out of the model.
    const K_DWORD wd = rng() & 0x00FFFFFF, ws = rng() & 0x00FFFFFF;
    auto B = [](K_DWORD x) { return static_cast<int>(x & 0xFF); };
    auto G = [](K_DWORD x) { return static_cast<int>((x >> 8) & 0xFF); };
    auto R = [](K_DWORD x) { return static_cast<int>((x >> 16) & 0xFF); };
    // Add.
    const int b = B(wd) + B(ws);
    // c1, c2 and c3 are the overflows of blue, green and red. A channel that did not overflow
    // takes its low bit from the carry below or from either input's low bit.
    const int c1 = b > 255;
    int g = (G(wd) & 0xFE) + (G(ws) & 0xFE);
    const int c2 = g > 255;
    g = c2 ? 255 : (g | ((c1 || ((G(wd) | G(ws)) & 1)) ? 1 : 0));
    int r = (R(wd) & 0xFE) + (R(ws) & 0xFE);
    const int c3 = r > 255;
    r = c3 ? 255 : (r | ((c2 || ((R(wd) | R(ws)) & 1)) ? 1 : 0));
    const K_DWORD add = static_cast<K_DWORD>(c3) << 24 | static_cast<K_DWORD>(r) << 16 | static_cast<K_DWORD>(g) << 8 |
                        static_cast<K_DWORD>(c1 ? 255 : b);
    ASSERT_EQ(add, AddPixelSaturated32(wd, ws)) << std::hex << wd << " + " << ws;
    // Subtract.
    const int f1 = B(wd) >= B(ws), f2 = (G(wd) >> 1) >= (G(ws) >> 1), f3 = (R(wd) >> 1) >= (R(ws) >> 1);
    const int sb = f1 ? B(wd) - B(ws) : 0;
    const int sg = f2 ? (G(wd) & 0xFE) - (G(ws) & 0xFE) + f1 : 0;
    const int sr = f3 ? (R(wd) & 0xFE) - (R(ws) & 0xFE) + f2 : 0;
    const K_DWORD sub = static_cast<K_DWORD>(sr) << 16 | static_cast<K_DWORD>(sg) << 8 | static_cast<K_DWORD>(sb);
    ASSERT_EQ(sub, SubtractPixelFloored32(wd, ws)) << std::hex << wd << " - " << ws;
  }
}

}  // namespace
