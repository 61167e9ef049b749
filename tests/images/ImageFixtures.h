// Small picture files made by the tests: PNG and JPEG through their libraries' writers, the rest byte by byte.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

using Bytes = std::vector<std::uint8_t>;

inline void PutU16(Bytes& b, unsigned v) {
  b.push_back(static_cast<std::uint8_t>(v));
  b.push_back(static_cast<std::uint8_t>(v >> 8));
}
inline void PutU32(Bytes& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
inline void PutBytes(Bytes& b, const Bytes& more) { b.insert(b.end(), more.begin(), more.end()); }

// A PNG of the given colour type and bit depth; `rows` are the packed samples of each row, as libpng takes them.
// `transparency`: the tRNS alphas of palette entries, or for grey pictures the one grey value that is transparent.
Bytes MakePng(int width, int height, int colorType, int bitDepth, const std::vector<Bytes>& rows,
              const std::vector<std::uint8_t>& paletteRgb = {}, const std::vector<std::uint8_t>& transparency = {},
              bool interlaced = false);
// A baseline JPEG of 1 or 3 components from interleaved samples.
Bytes MakeJpeg(int width, int height, int components, const Bytes& samples, int quality = 95);

// A BMP: file header, 40-byte info header (or `infoSize` bytes, padded), colour table or masks, then `pixels`.
struct BmpSpec {
  int width = 2;
  int height = 2;  // negative: top-down
  int bitCount = 24;
  std::uint32_t compression = 0;
  std::uint32_t infoSize = 40;
  std::vector<std::uint32_t> colorTable;  // 0x00RRGGBB entries, written as B, G, R, 0
  std::vector<std::uint32_t> masks;       // BI_BITFIELDS: red, green, blue
  std::vector<std::uint32_t> headerMasks;  // masks inside a longer header (V4, V5): red, green, blue, alpha
  std::uint32_t colorsUsed = 0;            // biClrUsed
  Bytes pixels;
};
Bytes MakeBmp(const BmpSpec& s);

// A TGA with an 18-byte header, optional colour map and footer.
struct TgaSpec {
  int type = 2;
  int width = 2;
  int height = 2;
  int pixelBits = 24;
  int descriptor = 0;  // bit 4 right-to-left, bit 5 top-down
  int mapFirst = 0;
  int mapEntryBits = 0;
  Bytes colorMap;  // entries, mapEntryBits / 8 bytes each
  int mapLength = 0;
  Bytes id;
  Bytes data;
  bool footer = false;
};
Bytes MakeTga(const TgaSpec& s);

struct DdsSpec {
  int width = 4;
  int height = 4;
  std::uint32_t flags = 0x1007;
  std::uint32_t pitch = 0;
  std::uint32_t mipCount = 0;
  std::uint32_t pixelFlags = 0x40;
  std::uint32_t fourCC = 0;
  std::uint32_t rgbBits = 32;
  std::uint32_t masks[4] = {0xFF0000, 0xFF00, 0xFF, 0xFF000000u};
  std::uint32_t caps = 0x1000;
  std::uint32_t caps2 = 0;
  std::uint32_t headerSize = 124;
  Bytes data;
};
Bytes MakeDds(const DdsSpec& s);

Bytes MakeRawBgra(int width, int height, bool sixteenBit, const Bytes& samples);
