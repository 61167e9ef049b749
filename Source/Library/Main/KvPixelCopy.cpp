// The pixel conversion copier. One entry point validates the rectangle, settles which options take effect and
// picks the first path that applies: palette remap, the 8-bit destination paths, the same-layout copy, the
// transparent colour in a same-colour layout, the fast conversions of common layout pairs, the colour key fast
// path, and the general per-pixel path, which is the reference the others are tested against (a test switch
// forces it). Depends on the pixel format module only; never allocates.
#include "Library/Main/KvPixelCopy.h"

#include <bit>
#include <cstddef>
#include <cstring>

#include "Library/Main/KvPixelCopyInternal.h"

namespace {

// Holds the test switch that CopyPixelsWithConversion reads before choosing a path. While
// generalOnly is nonzero, every integer copy goes through CopyGeneral too, so a test can compare a
// fast path's output with the general path's.
struct CopyState {
  // Set only through SetPixelCopyGeneralPathOnly, which stores 1 for any nonzero argument.
  int generalOnly;  // test switch: every copy through the general path
} copyState = {0};

// One parameter block for every path.
struct CopyJob {
  std::uint8_t* dst;
  std::ptrdiff_t dstPitch;
  const PixelFormatInfo* df;
  const std::uint8_t* src;
  std::ptrdiff_t srcPitch;
  const PixelFormatInfo* sf;
  const std::uint8_t* alpha;
  std::ptrdiff_t alphaPitch;
  const PixelFormatInfo* af;
  // dstX and dstY are the destination's top-left pixel, left and top the source rectangle's
  // corner; w and h are both at least 1 once CopyPixelsWithConversion has filled them.
  int dstX, dstY, left, top, w, h;
  // All of these are stored as 0 or 1 except ditherMode: 0 means no dithering, 1 ordered
  // dithering, and any other value error diffusion in CopyGeneral.
  int mirror, transToAlpha, ditherMode, alphaOnly, alphaFromRed, colorKey, paletteRemap;
  std::uint32_t keyColor;
  // alphaSourced means the destination has alpha and either the source or an alpha image can
  // supply it. alphaFromImage means the destination has alpha and only the alpha image supplies
  // it.
  bool alphaSourced, alphaFromImage;

  // The alpha image is addressed with the source's left and top, so it must line up pixel for
  // pixel with the source image.
  const std::uint8_t* SrcRow(int j) const { return src + (top + j) * srcPitch + left * sf->BytesPerPixel; }
  std::uint8_t* DstRow(int j) const { return dst + (dstY + j) * dstPitch + dstX * df->BytesPerPixel; }
  const std::uint8_t* AlphaRow(int j) const { return alpha + (top + j) * alphaPitch + left * af->BytesPerPixel; }
  // With mirror set, source column i lands in column w-1-i: for w = 4, column 0 goes to 3 and
  // column 3 goes to 0.
  int DstCol(int i) const { return mirror ? w - 1 - i : i; }
};

// Gives the low `bits` bits set, for example 5 gives 0x1F. The clamps matter because shifting a
// 32-bit value by 32 is undefined.
std::uint32_t AllOnes(int bits) {
  if (bits >= 32) return 0xFFFFFFFFu;
  if (bits <= 0) return 0;
  return (1u << bits) - 1u;
}

// Reads little-endian whatever the host order is. A byte count other than 1, 2 or 3 reads 4 bytes.
std::uint32_t ReadValue(const std::uint8_t* p, int bytes) {
  switch (bytes) {
    case 1: return p[0];
    case 2: return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8;
    case 3:
      return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
             static_cast<std::uint32_t>(p[2]) << 16;
    default:
      return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
             static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
  }
}

// Writes exactly `bytes` bytes, lowest first; higher bits of v are dropped.
void WriteValue(std::uint8_t* p, int bytes, std::uint32_t v) {
  for (int b = 0; b < bytes; ++b) p[b] = static_cast<std::uint8_t>(v >> (8 * b));
}

// The index is masked to 0..255. The entry's 4 bytes are read little-endian, so byte 2 (red in
// CopyPaletteRemap) ends up in bits 16..23 and byte 0 (blue) in bits 0..7.
std::uint32_t PaletteEntry(const PixelFormatInfo* f, unsigned index) { return ReadValue(f->Palette[index & 0xFF], 4); }

// A packed integer layout: not block-compressed, not float, and without per-channel storage.
bool IsPlain(const PixelFormatInfo* f) { return f->BlockFormat == 0 && f->IsFloat == 0 && f->ChannelCount == 0; }
bool IsPal8(const PixelFormatInfo* f) { return IsPlain(f) && f->BytesPerPixel == 1 && f->BitsPerPixel == 8; }
// The match must be exact, including the byte count equalling bits/8, so a layout with extra
// padding bytes matches none of the helpers below.
bool HasLayout(const PixelFormatInfo* f, int bits, std::uint32_t r, std::uint32_t g, std::uint32_t b,
               std::uint32_t a) {
  return IsPlain(f) && f->BitsPerPixel == bits && f->BytesPerPixel == bits / 8 && f->RedMask == r &&
         f->GreenMask == g && f->BlueMask == b && f->AlphaMask == a;
}
bool IsRGB24(const PixelFormatInfo* f) { return HasLayout(f, 24, 0xFF0000, 0xFF00, 0xFF, 0); }
bool IsXRGB8(const PixelFormatInfo* f) { return HasLayout(f, 32, 0xFF0000, 0xFF00, 0xFF, 0); }
bool IsARGB8(const PixelFormatInfo* f) { return HasLayout(f, 32, 0xFF0000, 0xFF00, 0xFF, 0xFF000000u); }
bool IsR5G6B5(const PixelFormatInfo* f) { return HasLayout(f, 16, 0xF800, 0x7E0, 0x1F, 0); }
bool IsX1R5G5B5(const PixelFormatInfo* f) { return HasLayout(f, 16, 0x7C00, 0x3E0, 0x1F, 0); }
bool IsA1R5G5B5(const PixelFormatInfo* f) { return HasLayout(f, 16, 0x7C00, 0x3E0, 0x1F, 0x8000); }

// Top 5 (or 6) bits of each byte of 0x..RRGGBB, packed.
std::uint32_t RgbTo555(std::uint32_t rgb) { return (rgb >> 9 & 0x7C00) | (rgb >> 6 & 0x3E0) | (rgb >> 3 & 0x1F); }
// For example 0xFFFFFF becomes 0xFFFF and 0x808080 becomes 0x8410.
std::uint32_t RgbTo565(std::uint32_t rgb) { return (rgb >> 8 & 0xF800) | (rgb >> 5 & 0x7E0) | (rgb >> 3 & 0x1F); }
// The fast widening of 5-6-5: channels move to the top of their bytes, low bits stay 0 (0xFFFF -> 0xF8FCF8).
std::uint32_t R565ToRgb(std::uint32_t v) { return (v >> 11) << 19 | ((v >> 5) & 0x3F) << 10 | (v & 0x1F) << 3; }
// Drops green's lowest bit, moves red down one place and keeps blue: 0xFFFF becomes 0x7FFF.
std::uint32_t R565To555(std::uint32_t v) { return (v >> 1 & 0x7FE0) | (v & 0x1F); }

// ---- Path 1: palette remap ----
int CopyPaletteRemap(const CopyJob& j) {
  // Each source palette entry is matched once to a destination index, so each pixel then costs one
  // table lookup. Entry bytes 2, 1 and 0 are passed as red, green and blue.
  std::uint8_t map[256];
  for (int i = 0; i < 256; ++i) {
    const std::uint8_t* e = j.sf->Palette[i];
    map[i] = static_cast<std::uint8_t>(PackColorCode(j.df, e[2], e[1], e[0], 0));
  }
  for (int y = 0; y < j.h; ++y) {
    const std::uint8_t* s = j.SrcRow(y);
    std::uint8_t* d = j.DstRow(y);
    // No mirroring here: the caller takes this path only without mirror.
    for (int x = 0; x < j.w; ++x) d[x] = map[s[x]];
  }
  return 0;
}

// ---- Path 2: 8-bit destinations ----
int CopyToPaletteByNearest(const CopyJob& j) {
  // Each pixel is unpacked to red, green and blue and packed again through the destination format,
  // which for an 8-bit destination yields its nearest palette index.
  int bytes = j.sf->BytesPerPixel;
  // For other source depths nothing is written and 0 is still returned.
  if (j.sf->BitsPerPixel != 16 && j.sf->BitsPerPixel != 24 && j.sf->BitsPerPixel != 32) return 0;
  for (int y = 0; y < j.h; ++y) {
    const std::uint8_t* s = j.SrcRow(y);
    std::uint8_t* d = j.DstRow(y);
    for (int x = 0; x < j.w; ++x) {
      int r, g, b;
      UnpackColorCode(j.sf, ReadValue(s + x * bytes, bytes), &r, &g, &b, nullptr);
      d[x] = static_cast<std::uint8_t>(PackColorCode(j.df, r, g, b, 0));
    }
  }
  return 0;
}

// Copies indices unchanged and returns the largest index it saw. The caller returns that value
// directly, so this path reports 0..255 rather than 0: indices 3, 7 and 2 give 7.
int CopyIndices(const CopyJob& j) {
  int largest = 0;
  for (int y = 0; y < j.h; ++y) {
    const std::uint8_t* s = j.SrcRow(y);
    std::uint8_t* d = j.DstRow(y);
    for (int x = 0; x < j.w; ++x) {
      d[x] = s[x];
      if (s[x] > largest) largest = s[x];
    }
  }
  return largest;
}

// ---- Path 3: same layout ----
int CopySameLayout(const CopyJob& j) {
  // The three branches exclude one another. When mirror is set the caller has already cleared
  // colorKey, so a mirrored copy never applies a key.
  int bytes = j.sf->BytesPerPixel;
  if (j.mirror) {
    for (int y = 0; y < j.h; ++y) {
      const std::uint8_t* s = j.SrcRow(y);
      std::uint8_t* d = j.DstRow(y);
      for (int x = 0; x < j.w; ++x) std::memcpy(d + (j.w - 1 - x) * bytes, s + x * bytes, bytes);
    }
  } else if (j.colorKey) {
    // The key is cut to the pixel size and compared with the whole raw pixel, alpha and spare bits
    // included: with 2-byte pixels, 0x12345678 becomes 0x5678.
    std::uint32_t key = j.keyColor & AllOnes(bytes * 8);
    for (int y = 0; y < j.h; ++y) {
      const std::uint8_t* s = j.SrcRow(y);
      std::uint8_t* d = j.DstRow(y);
      for (int x = 0; x < j.w; ++x)
        if (ReadValue(s + x * bytes, bytes) != key) std::memcpy(d + x * bytes, s + x * bytes, bytes);
    }
  } else {
    // memmove keeps the copy defined when source and destination rows overlap in one buffer.
    std::size_t rowBytes = static_cast<std::size_t>(j.w) * bytes;
    for (int y = 0; y < j.h; ++y) std::memmove(j.DstRow(y), j.SrcRow(y), rowBytes);
  }
  return 0;
}

// ---- Path 4: transparent colour in a same-colour layout ----
int CopyKeyToAlphaSameColour(const CopyJob& j) {
  // Pixels of the key colour get alpha cleared and all others get it fully set. Any alpha the
  // source already held is replaced.
  const PixelFormatInfo* df = j.df;
  int bytes = df->BytesPerPixel;
  // The key is packed into the destination layout with alpha 255, so on a match v carries full
  // alpha bits as well as the key's colour.
  std::uint32_t key = PackColorCode(df, j.keyColor >> 16, j.keyColor >> 8, j.keyColor, 255);
  std::uint32_t rgb = df->RedMask | df->GreenMask | df->BlueMask;
  for (int y = 0; y < j.h; ++y) {
    const std::uint8_t* s = j.SrcRow(y);
    std::uint8_t* d = j.DstRow(y);
    for (int x = 0; x < j.w; ++x) {
      std::uint32_t v = ReadValue(s + x * bytes, bytes);
      if (bytes == 4) v |= ~rgb;  // every bit outside the colour forced on, so the key's full alpha can match
      // For 2- and 3-byte pixels nothing is forced on, so the raw value, including any non-colour
      // bits, must equal the packed key exactly to count as transparent.
      v = v == key ? v & ~df->AlphaMask : v | df->AlphaMask;
      // Mirroring is honoured here through DstCol; the colour key is not used on this path.
      WriteValue(d + j.DstCol(x) * bytes, bytes, v);
    }
  }
  return 0;
}

// ---- Path 5: fast conversions of common pairs ----
static_assert(std::endian::native == std::endian::little, "pixel words are read in host order");

// The 2- and 4-byte loads copy host-order words through memcpy, which allows unaligned addresses.
// The static_assert makes them equal to ReadValue's little-endian result.
template <int Bytes>
std::uint32_t LoadPixel(const std::uint8_t* p) {
  if constexpr (Bytes == 4) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
  } else if constexpr (Bytes == 2) {
    std::uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
  } else {
    return ReadValue(p, Bytes);
  }
}

// A 2-byte store keeps only the low 16 bits of v.
template <int Bytes>
void StorePixel(std::uint8_t* p, std::uint32_t v) {
  if constexpr (Bytes == 4) {
    std::memcpy(p, &v, 4);
  } else if constexpr (Bytes == 2) {
    auto h = static_cast<std::uint16_t>(v);
    std::memcpy(p, &h, 2);
  } else {
    WriteValue(p, Bytes, v);
  }
}

// One loop per byte-size pair, so the per-pixel step is a plain load, convert and store. The sizes live in
// locals (byte stores may alias the parameter block), and the loop is left to the compiler's vectoriser.
template <int SrcBytes, int DstBytes, typename Convert>
__attribute__((optimize("tree-loop-vectorize", "vect-cost-model=dynamic"))) bool ConvertRows(const CopyJob& j,
                                                                                              Convert convert) {
  const int w = j.w, h = j.h;
  const std::ptrdiff_t srcPitch = j.srcPitch, dstPitch = j.dstPitch;
  // Row pointers start at the rectangle's corner and advance by the pitches, which gives the same
  // addresses as SrcRow(y) and DstRow(y).
  const std::uint8_t* s = j.SrcRow(0);
  std::uint8_t* d = j.DstRow(0);
  for (int y = 0; y < h; ++y, s += srcPitch, d += dstPitch)
    for (int x = 0; x < w; ++x) StorePixel<DstBytes>(d + x * DstBytes, convert(LoadPixel<SrcBytes>(s + x * SrcBytes)));
  return true;
}

// 16-bit to 16-bit conversions step over two pixels per 32-bit word; the odd last pixel goes alone.
template <typename Convert>
bool ConvertRows16Paired(const CopyJob& j, Convert convert) {
  // The little-endian word puts the left pixel in the low half. With w = 5, pixels 0-1 and 2-3 go
  // as pairs and pixel 4 goes alone.
  const int w = j.w, h = j.h;
  const std::ptrdiff_t srcPitch = j.srcPitch, dstPitch = j.dstPitch;
  const std::uint8_t* s = j.SrcRow(0);
  std::uint8_t* d = j.DstRow(0);
  for (int y = 0; y < h; ++y, s += srcPitch, d += dstPitch) {
    int x = 0;
    for (; x + 2 <= w; x += 2) {
      std::uint32_t pair = LoadPixel<4>(s + x * 2);
      // The converters passed in return at most 16 bits, so the two converted halves do not
      // overlap.
      StorePixel<4>(d + x * 2, convert(pair & 0xFFFF) | convert(pair >> 16) << 16);
    }
    if (x < w) StorePixel<2>(d + x * 2, convert(LoadPixel<2>(s + x * 2)));
  }
  return true;
}

// Returns true once a conversion has run. False sends the caller on to the colour-key path and the
// general path. The first group handles copies without key-to-alpha, the second turns the 24-bit
// key into alpha.
bool TryFastConversion(const CopyJob& j) {
  const PixelFormatInfo *sf = j.sf, *df = j.df;
  // Colours are compared as 0xRRGGBB, so the key's top byte is ignored.
  std::uint32_t key = j.keyColor & 0xFFFFFF;
  if (!j.transToAlpha) {
    if (IsPal8(sf)) {
      const PixelFormatInfo* pf = sf;
      // Palette entries are written with their top byte forced to 0xFF.
      if (IsXRGB8(df)) return ConvertRows<1, 4>(j, [pf](std::uint32_t i) { return PaletteEntry(pf, i) | 0xFF000000u; });
      if (IsX1R5G5B5(df))
        return ConvertRows<1, 2>(j, [pf](std::uint32_t i) { return 0x8000u + RgbTo555(PaletteEntry(pf, i)); });
      if (IsR5G6B5(df)) return ConvertRows<1, 2>(j, [pf](std::uint32_t i) { return RgbTo565(PaletteEntry(pf, i)); });
      return false;
    }
    if (IsRGB24(sf)) {
      if (IsXRGB8(df)) return ConvertRows<3, 4>(j, [](std::uint32_t v) { return v | 0xFF000000u; });
      if (IsR5G6B5(df)) return ConvertRows<3, 2>(j, [](std::uint32_t v) { return RgbTo565(v); });
      if (IsX1R5G5B5(df)) return ConvertRows<3, 2>(j, [](std::uint32_t v) { return 0x8000u | RgbTo555(v); });
      return false;
    }
    if (j.alphaSourced) return false;
    if (IsXRGB8(sf) && IsR5G6B5(df)) return ConvertRows<4, 2>(j, [](std::uint32_t v) { return RgbTo565(v); });
    if (IsX1R5G5B5(sf) && IsR5G6B5(df))
      return ConvertRows16Paired(j, [](std::uint32_t v) { return (v & 0x7FE0) << 1 | (v & 0x3F); });
    if (IsR5G6B5(sf)) {
      // Low bits stay 0, so white 0xFFFF becomes 0xFFF8FCF8, not 0xFFFFFFFF.
      if (IsXRGB8(df)) return ConvertRows<2, 4>(j, [](std::uint32_t v) { return R565ToRgb(v) | 0xFF000000u; });
      if (IsRGB24(df)) return ConvertRows<2, 3>(j, [](std::uint32_t v) { return R565ToRgb(v); });
      // The 5-6-5 green loses its low bit and the X1R5G5B5 top bit is set.
      if (IsX1R5G5B5(df)) return ConvertRows16Paired(j, [](std::uint32_t v) { return R565To555(v) | 0x8000u; });
    }
    return false;
  }
  // A 5-6-5 source is narrowed to 5-5-5 before comparing, so colours differing only in green's
  // lowest bit both match. For key 0xFFFFFF, both 0xFFFF and 0xFFDF become 0x7FFF and become
  // transparent.
  std::uint32_t key555 = RgbTo555(key);
  if (IsPal8(sf)) {
    const PixelFormatInfo* pf = sf;
    if (IsARGB8(df))
      return ConvertRows<1, 4>(j, [pf, key](std::uint32_t i) {
        std::uint32_t e = PaletteEntry(pf, i);
        return (e & 0xFFFFFF) != key ? e | 0xFF000000u : e;  // the key keeps the palette's alpha byte (0)
      });
    if (IsA1R5G5B5(df))
      return ConvertRows<1, 2>(j, [pf, key](std::uint32_t i) {
        std::uint32_t e = PaletteEntry(pf, i);
        // A key-coloured entry gets the top bit 0; every other entry gets 0x8000.
        return RgbTo555(e) | ((e & 0xFFFFFF) != key ? 0x8000u : 0u);
      });
    return false;
  }
  if (IsR5G6B5(sf)) {
    if (IsARGB8(df))
      return ConvertRows<2, 4>(j, [key555](std::uint32_t v) {
        // A key-coloured pixel keeps its widened colour with alpha 0; all others get alpha 0xFF.
        return R565ToRgb(v) | (R565To555(v) != key555 ? 0xFF000000u : 0u);
      });
    if (IsA1R5G5B5(df))
      return ConvertRows<2, 2>(j, [key555](std::uint32_t v) {
        std::uint32_t p = R565To555(v);
        return p | (p != key555 ? 0x8000u : 0u);
      });
    return false;
  }
  if (IsRGB24(sf)) {
    if (IsARGB8(df))
      return ConvertRows<3, 4>(j, [key](std::uint32_t v) { return v | (v != key ? 0xFF000000u : 0u); });
    if (IsA1R5G5B5(df))
      return ConvertRows<3, 2>(j, [key](std::uint32_t v) { return RgbTo555(v) | (v != key ? 0x8000u : 0u); });
  }
  // Any other pair of layouts returns false and goes to the later paths.
  return false;
}

// ---- Path 6: colour key from X8R8G8B8 into A8R8G8B8 ----
int CopyColourKeyXrgbToArgb(const CopyJob& j) {
  // Key-coloured pixels are skipped, leaving the destination's pixel as it was. Others are written
  // with alpha 0xFF, and the source's top byte plays no part in the comparison.
  std::uint32_t key = j.keyColor & 0xFFFFFF;
  for (int y = 0; y < j.h; ++y) {
    const std::uint8_t* s = j.SrcRow(y);
    std::uint8_t* d = j.DstRow(y);
    for (int x = 0; x < j.w; ++x) {
      std::uint32_t v = ReadValue(s + x * 4, 4);
      if ((v & 0xFFFFFF) != key) WriteValue(d + x * 4, 4, v | 0xFF000000u);
    }
  }
  return 0;
}

// ---- General path ----

// A source channel of width s into a destination channel of width d. Narrowing drops low bits; widening maps
// the source's maximum exactly onto the destination's: (v << (d - s)) + v * (2^(d-s) - 1) / (2^s - 1).
std::uint32_t ConvertWidth(std::uint32_t v, int s, int d) {
  // Worked values: widening 5 to 8 bits turns 31 into 248 + 7 = 255 and 16 into 128 + 3 = 131;
  // narrowing 8 to 5 bits turns 255 into 31.
  if (s == d) return v;
  if (s > d) return d <= 0 ? 0 : v >> (s - d);
  if (s <= 0) return 0;
  // 64-bit arithmetic, because with a destination up to 32 bits wide the shifted value and the
  // product can pass 32 bits.
  std::uint64_t extra = (1ull << (d - s)) - 1;
  return static_cast<std::uint32_t>((static_cast<std::uint64_t>(v) << (d - s)) +
                                    static_cast<std::uint64_t>(v) * extra / ((1ull << s) - 1));
}

// Ordered dither matrix; thresholds count from the rectangle's top-left corner.
constexpr int kDitherMatrix[4][4] = {{0, 8, 2, 10}, {12, 4, 14, 6}, {3, 11, 1, 9}, {15, 7, 13, 5}};

// One colour channel's mask, shift and width in the layout the value is read in, and its shift and
// width in the destination.
struct ChannelPlan {
  std::uint32_t srcMask;
  int srcShift;
  int srcWidth;
  int dstShift;
  int dstWidth;
};

// A channel value over its maximum, so a full channel gives 1.0.
float ByteToUnit(std::uint32_t v, std::uint32_t max) { return static_cast<float>(v) / static_cast<float>(max); }

// Truncates rather than rounds: 0.5 gives 127. Values below 0 give 0, and NaN fails both tests and
// gives 0 too.
std::uint32_t UnitToByte(float f) {
  if (f > 1.0f) return 255;
  if (f > 0.0f) return static_cast<std::uint32_t>(f * 255.0f);
  return 0;  // also NaN
}

// Channels fill red, green, blue and alpha in order; channels the layout lacks read as 1.0, so a
// one-channel image reads as (r, 1, 1, 1). 16-bit channels are halves, anything else 32-bit
// floats.
void ReadFloats(const std::uint8_t* p, const PixelFormatInfo* f, float out[4]) {
  for (int k = 0; k < 4; ++k) {
    if (k >= f->ChannelCount) {
      out[k] = 1.0f;
    } else if (f->ChannelBits == 16) {
      out[k] = HalfToFloat(static_cast<std::uint16_t>(ReadValue(p + 2 * k, 2)));
    } else {
      std::memcpy(&out[k], p + 4 * k, 4);
    }
  }
}

// Writes only the destination's first ChannelCount channels, at most 4; the rest of `in` is
// dropped.
void WriteFloats(std::uint8_t* p, const PixelFormatInfo* f, const float in[4]) {
  for (int k = 0; k < f->ChannelCount && k < 4; ++k) {
    if (f->ChannelBits == 16)
      WriteValue(p + 2 * k, 2, FloatToHalf(in[k]));
    else
      std::memcpy(p + 4 * k, &in[k], 4);
  }
}

// A float layout is usable only with 16- or 32-bit channels and at least one channel.
bool IsFloatLayout(const PixelFormatInfo* f) {
  return f->IsFloat != 0 && (f->ChannelBits == 16 || f->ChannelBits == 32) && f->ChannelCount >= 1;
}

// Handles every format pair the other paths do not. Unsupported layouts return 0 with nothing
// written.
int CopyGeneral(const CopyJob& j) {
  const PixelFormatInfo *sf = j.sf, *df = j.df;
  const bool floatSrc = sf->IsFloat != 0, floatDst = df->IsFloat != 0;
  if ((floatSrc && !IsFloatLayout(sf)) || (floatDst && !IsFloatLayout(df))) return 0;
  // Any 8-bit integer source is read as palette indices.
  const bool palSrc = !floatSrc && sf->BitsPerPixel == 8;
  if (!floatSrc && sf->BitsPerPixel != 8 && sf->BitsPerPixel != 16 && sf->BitsPerPixel != 24 &&
      sf->BitsPerPixel != 32)
    return 0;  // not a supported source depth: nothing written
  if (!floatDst && (df->BytesPerPixel < 1 || df->BytesPerPixel > 4)) return 0;
  const int sb = sf->BytesPerPixel, db = df->BytesPerPixel;

  // A float source read into an integer destination is first made A8R8G8B8.
  PixelFormatInfo argb{};
  // A float source is packed at the top of the pixel loop as 0xAARRGGBB, which is the A8R8G8B8
  // layout, so its channel masks then describe the read value.
  InitARGB8PixelFormat(&argb);
  const PixelFormatInfo* rf = floatSrc ? &argb : sf;  // how the read value is laid out
  ChannelPlan ch[3] = {{rf->RedMask, rf->RedShift, rf->RedWidth, df->RedShift, df->RedWidth},
                       {rf->GreenMask, rf->GreenShift, rf->GreenWidth, df->GreenShift, df->GreenWidth},
                       {rf->BlueMask, rf->BlueShift, rf->BlueWidth, df->BlueShift, df->BlueWidth}};
  const bool dstAlpha = df->AlphaWidth != 0;
  const int dstAlphaWidth = df->AlphaWidth;
  // All alpha bits set, moved down to bit 0: mask 0x8000 gives 1, and 0xFF000000 gives 0xFF.
  const std::uint32_t fullAlpha = df->AlphaMask >> df->AlphaShift;
  // The key-to-alpha, alpha image and colour key options apply only when both formats are integer.
  const bool useKeyAlpha = j.transToAlpha && !floatSrc && !floatDst;
  const bool useImageAlpha = j.alphaFromImage && !floatSrc && !floatDst;
  const bool useColorKey = j.colorKey && !floatSrc && !floatDst;

  // The transparent colour as the source would hold it.
  std::uint32_t rgbSrcMask = sf->RedMask | sf->GreenMask | sf->BlueMask;
  std::uint32_t keyInSource = 0;
  if (useKeyAlpha) {
    // For a palette source the packed key is an index, and its entry colour is taken, because v
    // below is also a palette entry for such sources.
    std::uint32_t packed = PackColorCode(sf, j.keyColor >> 16, j.keyColor >> 8, j.keyColor, 255);
    keyInSource = palSrc ? PaletteEntry(sf, packed) : packed;
  }
  // The colour key cut to the source depth and, for packed sources, to the source's channels. 8-bit sources
  // compare the index itself.
  std::uint32_t channelUnion = rgbSrcMask | sf->AlphaMask;
  // For example, a 2-byte source turns the key 0x12345678 into 0x5678, which is then masked to the
  // source's channel bits.
  std::uint32_t cutKey = j.keyColor & AllOnes(sb * 8);
  if (!palSrc) cutKey &= channelUnion;

  int imageAlphaWidth = 0;
  // An 8-bit alpha image yields 8-bit alpha from a palette byte; any other alpha image uses its
  // red channel's width.
  if (useImageAlpha) imageAlphaWidth = j.af->BitsPerPixel == 8 ? 8 : j.af->RedWidth;

  // Error-diffusion accumulators per channel (red, green, blue, alpha), carried across pixels and rows.
  std::uint32_t accumulators[4] = {0, 0, 0, 0};

  for (int y = 0; y < j.h; ++y) {
    const std::uint8_t* s = j.SrcRow(y);
    std::uint8_t* d = j.DstRow(y);
    // Alpha rows are addressed only when image alpha is in use.
    const std::uint8_t* a = useImageAlpha ? j.AlphaRow(y) : nullptr;
    for (int x = 0; x < j.w; ++x) {
      std::uint8_t* out = d + j.DstCol(x) * db;
      std::uint32_t v;
      float fv[4];
      if (floatSrc) {
        ReadFloats(s + x * sb, sf, fv);
        if (floatDst) {
          // Float to float: channels pass through, red may become alpha, and alphaOnly zeroes the
          // colour.
          if (j.alphaFromRed && dstAlpha) fv[3] = fv[0];
          if (j.alphaOnly) fv[0] = fv[1] = fv[2] = 0.0f;
          WriteFloats(out, df, fv);
          continue;
        }
        // Packed to match the A8R8G8B8 read layout set up before the loop.
        v = UnitToByte(fv[0]) << 16 | UnitToByte(fv[1]) << 8 | UnitToByte(fv[2]) | UnitToByte(fv[3]) << 24;
      } else {
        std::uint32_t raw = ReadValue(s + x * sb, sb);
        // A key-coloured pixel is skipped and the destination keeps its old value. Packed sources
        // compare only channel bits, palette sources the index.
        if (useColorKey && (palSrc ? raw : (raw & channelUnion)) == cutKey) continue;
        v = palSrc ? PaletteEntry(sf, raw) : raw;
      }

      if (floatDst) {
        float out4[4];
        for (int k = 0; k < 3; ++k) {
          // Integer to float: each channel is divided by its maximum; a channel the read layout
          // lacks becomes 1.0.
          std::uint32_t max = ch[k].srcMask >> ch[k].srcShift;
          out4[k] = ch[k].srcWidth == 0 ? 1.0f : ByteToUnit((v & ch[k].srcMask) >> ch[k].srcShift, max);
        }
        out4[3] = sf->AlphaWidth == 0 ? 1.0f
                                      : ByteToUnit((v & sf->AlphaMask) >> sf->AlphaShift,
                                                   sf->AlphaMask >> sf->AlphaShift);
        if (j.alphaFromRed && dstAlpha) out4[3] = out4[0];
        if (j.alphaOnly) out4[0] = out4[1] = out4[2] = 0.0f;
        WriteFloats(out, df, out4);
        continue;
      }

      std::uint32_t c[4];
      int srcWidth[4];
      for (int k = 0; k < 3; ++k) {
        c[k] = (v & ch[k].srcMask) >> ch[k].srcShift;
        srcWidth[k] = ch[k].srcWidth;
      }
      // Alpha, with the width it arrives in.
      if (!dstAlpha) {
        c[3] = 0, srcWidth[3] = 0;
      } else if (useKeyAlpha) {
        // Only colour bits are compared: the key colour gives alpha 0, any other colour full
        // alpha.
        c[3] = ((v ^ keyInSource) & rgbSrcMask) == 0 ? 0 : fullAlpha, srcWidth[3] = dstAlphaWidth;
      } else if (useImageAlpha) {
        const PixelFormatInfo* af = j.af;
        // An 8-bit alpha image takes byte 2 of its palette entry, the byte CopyPaletteRemap treats
        // as red.
        if (af->BitsPerPixel == 8)
          c[3] = af->Palette[a[x]][2];
        else
          c[3] = (ReadValue(a + x * af->BytesPerPixel, af->BytesPerPixel) & af->RedMask) >> af->RedShift;
        srcWidth[3] = imageAlphaWidth;
      } else if (rf->AlphaWidth != 0) {
        c[3] = (v & rf->AlphaMask) >> rf->AlphaShift, srcWidth[3] = rf->AlphaWidth;
      } else {
        c[3] = fullAlpha, srcWidth[3] = dstAlphaWidth;
      }
      // alphaFromRed overrides every alpha source above and takes red's width with it.
      if (j.alphaFromRed && dstAlpha) c[3] = c[0], srcWidth[3] = srcWidth[0];

      const int dstWidth[4] = {ch[0].dstWidth, ch[1].dstWidth, ch[2].dstWidth, dstAlphaWidth};
      for (int k = 0; k < 4; ++k) {
        int sw = srcWidth[k], dw = dstWidth[k];
        std::uint32_t narrowed = ConvertWidth(c[k], sw, dw);
        // Dithering acts only while narrowing into a channel that exists.
        if (sw > dw && dw > 0 && j.ditherMode != 0) {
          int drop = sw - dw;
          std::uint32_t lowMask = AllOnes(drop);
          std::uint32_t dropped = c[k] & lowMask;
          if (j.ditherMode == 1) {
            // The threshold is the matrix value scaled to the dropped range. From 8 to 5 bits
            // (drop 3), matrix value 8 gives t = 4: dropped bits of 5 round up, 4 do not.
            std::uint64_t t = static_cast<std::uint64_t>(kDitherMatrix[y & 3][x & 3]) * (1ull << drop) / 16;
            if (dropped > t) ++narrowed;
          } else {
            // The dropped bits add up until they pass lowMask; then the value rounds up and the
            // remainder is kept. With drop 3, two dropped 5s give 10, which is above 7, so the
            // second pixel rounds up and 2 is carried.
            accumulators[k] += dropped;
            if (accumulators[k] > lowMask) {
              ++narrowed;
              accumulators[k] &= lowMask;
            }
          }
        }
        // Rounding up can pass the channel's maximum, so it is clamped: at width 5, 31 + 1 stays
        // 31.
        std::uint32_t max = AllOnes(dw);
        c[k] = narrowed > max ? max : narrowed;
      }
      // Colour is zeroed only after alpha is settled, so alphaFromRed still reads the real red.
      if (j.alphaOnly) c[0] = c[1] = c[2] = 0;

      if (db == 1 && dstAlphaWidth == 0) {
        // A palette destination receives the nearest entry, never a raw channel byte. An 8-bit layout with an
        // alpha channel (a single-channel memory image) is no palette: it takes the composed byte.
        *out = static_cast<std::uint8_t>(PackColorCode(df, static_cast<int>(c[0]), static_cast<int>(c[1]),
                                                       static_cast<int>(c[2]), 0));
        continue;
      }
      // Channels missing from the destination add nothing.
      std::uint32_t composed = 0;
      for (int k = 0; k < 3; ++k)
        if (ch[k].dstWidth > 0) composed |= c[k] << ch[k].dstShift;
      if (dstAlphaWidth > 0) composed |= c[3] << df->AlphaShift;
      // The destination's spare bits are set in every pixel except 3-byte ones.
      if (db != 3) composed |= df->SpareMask;
      WriteValue(out, db, composed);
    }
  }
  return 0;
}

}  // namespace

// Any nonzero argument switches the general-only mode on; 0 switches it off.
void SetPixelCopyGeneralPathOnly(int on) { copyState.generalOnly = on != 0; }

int CopyPixelsWithConversion(void* dstPixels, int dstPitch, const PixelFormatInfo* dstFormat,
                             const void* srcPixels, int srcPitch, const PixelFormatInfo* srcFormat,
                             const void* alphaPixels, int alphaPitch, const PixelFormatInfo* alphaFormat,
                             int dstX, int dstY, const K_RECT* srcRect, int mirror, int transToAlpha,
                             std::uint32_t keyColor, int ditherMode, int alphaOnly, int alphaFromRed,
                             int colorKey, int paletteRemap) {
  // Returns -1 when a required pointer is missing; alphaPixels and alphaFormat may be null.
  if (srcRect == nullptr || dstPixels == nullptr || srcPixels == nullptr || dstFormat == nullptr ||
      srcFormat == nullptr)
    return -1;
  // The differences are taken in long long so that rectangles spanning most of the int range do
  // not overflow.
  long long w = static_cast<long long>(srcRect->right) - srcRect->left;
  long long h = static_cast<long long>(srcRect->bottom) - srcRect->top;
  if (w <= 0 || h <= 0) return -1;  // an inverted rectangle is as empty as a zero-sized one

  CopyJob j{};
  j.dst = static_cast<std::uint8_t*>(dstPixels);
  j.dstPitch = dstPitch;
  j.df = dstFormat;
  j.src = static_cast<const std::uint8_t*>(srcPixels);
  j.srcPitch = srcPitch;
  j.sf = srcFormat;
  j.af = alphaFormat;
  // alphaPixels is ignored unless alphaFormat is given.
  j.alpha = alphaFormat != nullptr ? static_cast<const std::uint8_t*>(alphaPixels) : nullptr;
  j.alphaPitch = alphaPitch;
  j.dstX = dstX, j.dstY = dstY, j.left = srcRect->left, j.top = srcRect->top;
  j.w = static_cast<int>(w), j.h = static_cast<int>(h);
  j.mirror = mirror != 0, j.ditherMode = ditherMode, j.alphaOnly = alphaOnly != 0;
  j.alphaFromRed = alphaFromRed != 0, j.colorKey = colorKey != 0, j.paletteRemap = paletteRemap != 0;
  j.keyColor = keyColor;

  const PixelFormatInfo *sf = srcFormat, *df = dstFormat;
  const bool isFloat = sf->IsFloat != 0 || df->IsFloat != 0;
  const bool dstAlpha = df->AlphaWidth != 0, srcAlpha = sf->AlphaWidth != 0;
  const bool haveAlphaImage = j.alpha != nullptr;
  // These flags record where destination alpha can come from, before transToAlpha is decided.
  j.alphaSourced = dstAlpha && (haveAlphaImage || srcAlpha);
  j.alphaFromImage = dstAlpha && haveAlphaImage && !srcAlpha;
  // Key-to-alpha is dropped when alpha already comes from the source or an image, when the
  // destination has no alpha, or when alphaFromRed is set. For X8R8G8B8 to A8R8G8B8 with no alpha
  // image it stays on.
  j.transToAlpha = transToAlpha != 0 && !j.alphaSourced && dstAlpha && !j.alphaFromRed;
  // Mirrored copies never use the colour key, so the paths below can treat the key as off whenever
  // mirror is set.
  if (j.mirror) j.colorKey = 0;

  // Float formats always take the general path, as does the test switch.
  if (isFloat || copyState.generalOnly) return CopyGeneral(j);

  // 1. Palette remap.
  if (j.paletteRemap && sf->BytesPerPixel == 1 && df->BytesPerPixel == 1 && !j.mirror &&
      std::memcmp(sf->Palette, df->Palette, sizeof sf->Palette) != 0)
    return CopyPaletteRemap(j);
  // 2. 8-bit destinations.
  if (df->BitsPerPixel == 8) {
    // Integer sources into an 8-bit destination convert pixel by pixel through the destination's
    // palette.
    if (sf->BitsPerPixel != 8 && !j.alphaFromRed && !j.mirror) return CopyToPaletteByNearest(j);
    // The result returned here is CopyIndices' largest index, not 0.
    if (sf->BitsPerPixel == 8 && !j.alphaOnly && !j.colorKey && !j.alphaFromRed && !j.mirror)
      return CopyIndices(j);
  }
  // 3. Same layout.
  const bool sameRgb = sf->BitsPerPixel == df->BitsPerPixel && sf->BytesPerPixel == df->BytesPerPixel &&
                       sf->RedMask == df->RedMask && sf->GreenMask == df->GreenMask && sf->BlueMask == df->BlueMask;
  // An exact layout match, alpha mask included; mirror and colour key are handled inside
  // CopySameLayout.
  if (!j.transToAlpha && !j.alphaFromImage && !j.alphaOnly && !j.alphaFromRed && sameRgb &&
      sf->AlphaMask == df->AlphaMask)
    return CopySameLayout(j);
  // 4. Transparent colour in a same-colour layout.
  if (!j.colorKey && dstAlpha && j.transToAlpha && !j.alphaOnly && !j.alphaFromRed && sameRgb)
    return CopyKeyToAlphaSameColour(j);
  // 5. Fast conversions.
  if (!j.colorKey && j.ditherMode == 0 && !j.alphaOnly && !j.alphaFromRed && !j.mirror && !haveAlphaImage &&
      TryFastConversion(j))
    return 0;
  // 6. Colour key from X8R8G8B8 into A8R8G8B8.
  if (j.colorKey && !j.alphaOnly && !j.alphaFromRed && !j.transToAlpha && !j.mirror && !haveAlphaImage &&
      !srcAlpha && IsXRGB8(sf) && IsARGB8(df))
    return CopyColourKeyXrgbToArgb(j);
  // Anything no earlier path took, for example dithering or alphaOnly, lands here.
  return CopyGeneral(j);
}
