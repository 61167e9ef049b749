// The DIB decoder's row kernels (32-bit, 5-5-5 and 5-6-5 onto 4-byte targets) against its per-pixel reference
// loop: same bytes for every width, clipping and placement.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "Platform/Gdi/KDibDecode.h"

namespace {

// Info keeps the three mask words right after the header, so they follow it when Info is passed as
// a K_BITMAPINFO at the layout read.
struct Info {
  K_BITMAPINFOHEADER header{};
  K_DWORD masks[3] = {};
};

struct Placement {
  const char* name;
  int xDest, yDest, width, height, xSrc, ySrc;
};

// Decodes the same bits twice per placement in the test: once with the row kernels and once with
// the forced reference loop, resetting the flag afterwards so it does not carry into later
// decodes.
std::vector<std::uint8_t> Decode(const Info& info, const std::vector<std::uint8_t>& bits, const Placement& p,
                                 int targetWidth, int targetHeight, bool reference) {
  KDibLayout layout;
  EXPECT_EQ(KDibReadLayout(reinterpret_cast<const K_BITMAPINFO*>(&info), K_DIB_RGB_COLORS, &layout), 0);
  // The 0xEE fill makes pixels the clipped decode never touches identical in both runs, so the
  // comparison also checks that neither path writes outside its rectangle.
  std::vector<std::uint8_t> target(static_cast<std::size_t>(targetWidth * targetHeight * 4), 0xEE);
  KDibTarget t{target.data(), targetWidth * 4, targetWidth, targetHeight, 4};
  KDibForceReferenceDecode(reference);
  KDibDecode(layout, bits.data(), t, p.xDest, p.yDest, p.width, p.height, p.xSrc, p.ySrc, 0,
             static_cast<unsigned>(layout.height));
  KDibForceReferenceDecode(false);
  return target;
}

TEST(DibRowKernelTest, RowKernelsMatchTheReferenceLoop) {
  struct Layout {
    const char* name;
    int bitCount;
    K_DWORD compression;
    K_DWORD masks[3];
  };
  const Layout layouts[] = {
      {"32-bit", 32, K_BI_RGB, {}},
      {"32-bit standard masks", 32, K_BI_BITFIELDS, {0xFF0000, 0xFF00, 0xFF}},
      {"5-5-5", 16, K_BI_RGB, {}},
      {"5-6-5", 16, K_BI_BITFIELDS, {0xF800, 0x7E0, 0x1F}},
  };
  // A fixed seed makes any failing pixel data reproducible.
  std::mt19937 random(12345);
  for (const Layout& l : layouts)
    for (int width : {1, 3, 4, 7, 8, 9, 15, 16, 17, 33})
      for (bool topDown : {false, true}) {
        const int height = 5;
        Info info;
        info.header.biSize = 40;
        info.header.biWidth = width;
        // A negative biHeight marks a top-down bitmap.
        info.header.biHeight = topDown ? -height : height;
        info.header.biPlanes = 1;
        info.header.biBitCount = static_cast<K_WORD>(l.bitCount);
        info.header.biCompression = l.compression;
        std::memcpy(info.masks, l.masks, sizeof info.masks);
        // Rows are padded to a multiple of 4 bytes, e.g. width 7 at 16 bits gives 14 bytes,
        // rounded to 16.
        std::size_t stride = (static_cast<std::size_t>(width) * l.bitCount / 8 + 3) / 4 * 4;
        std::vector<std::uint8_t> bits(stride * height);
        for (auto& b : bits) b = static_cast<std::uint8_t>(random());
        // With width 33 and a 40-pixel target, "past the right edge" leaves 10 columns visible;
        // the inner rectangle for width 7 is 4 wide starting at source column 3.
        const Placement placements[] = {
            {"whole", 0, 0, width, height, 0, 0},
            {"offset in the target", 3, 2, width, height, 0, 0},
            {"partly left of and above the target", -2, -1, width, height, 0, 0},
            {"inner source rectangle", 1, 1, width - width / 2, 3, width / 2, 1},
            {"past the right edge", 30, 0, width, height, 0, 0},
        };
        for (const Placement& p : placements) {
          SCOPED_TRACE(std::string(l.name) + ", width " + std::to_string(width) + (topDown ? ", top-down, " : ", ") +
                       p.name);
          std::vector<std::uint8_t> fast = Decode(info, bits, p, 40, 9, false);
          std::vector<std::uint8_t> reference = Decode(info, bits, p, 40, 9, true);
          // Byte offset i maps to pixel (i/4)%40, (i/4)/40 in the 40-wide target.
          for (std::size_t i = 0; i < fast.size(); i += 4)
            ASSERT_EQ(std::memcmp(&fast[i], &reference[i], 4), 0)
                << "first differing pixel " << (i / 4) % 40 << "," << (i / 4) / 40;
        }
      }
}

}  // namespace
