// Pixel formats: initialisers of the standard layouts, colour packing and unpacking, half floats.
// Depends on nothing but the record itself.
#include "Library/Main/KvPixelFormat.h"

#include <cstring>

namespace {

// All ones for 32 bits and more, so that no shift reaches the width of the type.
std::uint32_t AllOnes(int bits) {
  if (bits >= 32) return 0xFFFFFFFFu;
  if (bits <= 0) return 0;
  return (1u << bits) - 1u;
}

// Finds the lowest set bit, then counts the consecutive ones above it. For example, 0x03E0 gives
// shift 5 and width 5. Only the first run of ones is described, and a zero mask leaves both values
// at 0.
void DescribeRun(std::uint32_t mask, std::uint8_t* shift, std::uint8_t* width) {
  *shift = 0;
  *width = 0;
  if (mask == 0) return;
  int s = 0;
  while (((mask >> s) & 1u) == 0) ++s;
  int w = 0;
  while (s + w < 32 && ((mask >> (s + w)) & 1u) != 0) ++w;
  *shift = static_cast<std::uint8_t>(s);
  *width = static_cast<std::uint8_t>(w);
}

// Fills in the 8-8-8 layout shared by the standard initialisers: red at bit 16, green at bit 8,
// blue at bit 0, no alpha. Each caller sets the pixel size and the spare mask afterwards.
void SetRgb8Channels(PixelFormatInfo* f) {
  f->BlockFormat = 0;
  f->ChannelCount = 0;
  f->ChannelBits = 0;
  f->IsFloat = 0;
  f->RedWidth = 8, f->RedShift = 16, f->RedMask = 0xFF0000;
  f->GreenWidth = 8, f->GreenShift = 8, f->GreenMask = 0xFF00;
  f->BlueWidth = 8, f->BlueShift = 0, f->BlueMask = 0xFF;
  f->AlphaWidth = 0, f->AlphaShift = 0, f->AlphaMask = 0;
}

// An 8-bit component into a channel of `width` bits. Narrow channels drop low bits (truncation, no rounding);
// wider ones repeat the component's bits so that 255 still fills the channel.
std::uint32_t NarrowComponent(int component, int width) {
  // Examples: 200 into 5 bits is 200>>3 = 25. 200 into 10 bits builds 0xC8C8 (16 bits filled) and
  // shifts right by 6, giving 803. 255 into 10 bits gives 1023.
  std::uint32_t c = static_cast<std::uint32_t>(component) & 0xFFu;
  if (width <= 0) return 0;
  if (width <= 8) return c >> (8 - width);
  std::uint64_t r = 0;
  int filled = 0;
  while (filled < width) {
    r = (r << 8) | c;
    filled += 8;
  }
  return static_cast<std::uint32_t>(r >> (filled - width));
}

// Extracts the field and rescales it to 0..255 by value*255/max, truncating. With 5 bits, 31
// becomes 255 and 16 becomes 131. A missing channel (width 0) reads as 0.
int ScaleChannel(std::uint32_t value, std::uint32_t mask, int shift, int width) {
  if (width <= 0) return 0;
  std::uint64_t v = (value & mask) >> shift;
  return static_cast<int>(v * 255u / AllOnes(width));
}

int DistanceSquared(const std::uint8_t* e, int red, int green, int blue) {
  // Palette entries hold blue, green and red at indices 0, 1 and 2.
  int db = e[0] - blue, dg = e[1] - green, dr = e[2] - red;
  return db * db + dg * dg + dr * dr;
}

}  // namespace

// Palette formats also get the 8-bit RGB masks, so unpacking a palette entry's colour uses the
// same field layout.
int InitPalette8PixelFormat(PixelFormatInfo* format) {
  SetRgb8Channels(format);
  format->BytesPerPixel = 1;
  format->BitsPerPixel = 8;
  format->SpareMask = 0xFF000000u;
  return 0;
}

int InitGray8PixelFormat(PixelFormatInfo* format) {
  InitPalette8PixelFormat(format);
  // Entry i is the grey level i in all three colour bytes, with the fourth byte 0.
  for (int i = 0; i < 256; ++i) {
    format->Palette[i][0] = format->Palette[i][1] = format->Palette[i][2] = static_cast<std::uint8_t>(i);
    format->Palette[i][3] = 0;
  }
  return 0;
}

int InitRGB24PixelFormat(PixelFormatInfo* format) {
  SetRgb8Channels(format);
  format->BytesPerPixel = 3;
  format->BitsPerPixel = 24;
  format->SpareMask = 0;
  return 0;
}

int InitXRGB8PixelFormat(PixelFormatInfo* format) {
  SetRgb8Channels(format);
  format->BytesPerPixel = 4;
  format->BitsPerPixel = 32;
  format->SpareShift = 24;
  format->SpareWidth = 8;
  format->SpareMask = 0xFF000000u;
  return 0;
}

int InitARGB8PixelFormat(PixelFormatInfo* format) {
  SetRgb8Channels(format);
  format->BytesPerPixel = 4;
  format->BitsPerPixel = 32;
  format->AlphaWidth = 8, format->AlphaShift = 24, format->AlphaMask = 0xFF000000u;
  format->SpareMask = 0;
  return 0;
}

int InitPixelFormatFromMasks(PixelFormatInfo* format, int bitsPerPixel, std::uint32_t redMask,
                             std::uint32_t greenMask, std::uint32_t blueMask, std::uint32_t alphaMask,
                             int channelCount, int channelBits, int isFloat) {
  std::memset(format, 0, sizeof *format);
  // Channel layouts (e.g. 4 channels of 16 bits = 8 bytes) return here with every mask, shift and
  // BitsPerPixel left at zero from the memset.
  if (channelCount != 0 && channelBits != 0) {
    format->ChannelCount = static_cast<std::uint8_t>(channelCount);
    format->ChannelBits = static_cast<std::uint8_t>(channelBits);
    format->IsFloat = static_cast<std::uint8_t>(isFloat);
    format->BytesPerPixel = static_cast<std::uint8_t>(channelCount * channelBits / 8);
    return 0;
  }
  format->BytesPerPixel = static_cast<std::uint8_t>(bitsPerPixel / 8);
  format->BitsPerPixel = static_cast<std::uint8_t>(bitsPerPixel);
  format->RedMask = redMask;
  format->GreenMask = greenMask;
  format->BlueMask = blueMask;
  format->AlphaMask = alphaMask;
  // Bits not claimed by any channel within the pixel become spare. For example, 16 bits with
  // 0x7C00/0x03E0/0x001F gives spare 0x8000, shift 15, width 1.
  format->SpareMask = AllOnes(bitsPerPixel) & ~(redMask | greenMask | blueMask | alphaMask);
  DescribeRun(redMask, &format->RedShift, &format->RedWidth);
  DescribeRun(greenMask, &format->GreenShift, &format->GreenWidth);
  DescribeRun(blueMask, &format->BlueShift, &format->BlueWidth);
  DescribeRun(alphaMask, &format->AlphaShift, &format->AlphaWidth);
  DescribeRun(format->SpareMask, &format->SpareShift, &format->SpareWidth);
  return 0;
}

PixelFormatInfo* UpdatePixelFormatSpareMask(PixelFormatInfo* format) {
  int sum = format->RedWidth + format->GreenWidth + format->BlueWidth + format->AlphaWidth;
  // When the four widths fill the pixel there are no spare bits. Otherwise the spare bits are
  // recomputed from the masks. The same pointer is returned so calls can be chained.
  if (sum == format->BitsPerPixel) {
    format->SpareMask = 0;
  } else {
    format->SpareMask = AllOnes(format->BitsPerPixel) &
                        ~(format->RedMask | format->GreenMask | format->BlueMask | format->AlphaMask);
  }
  return format;
}

std::uint32_t PackColorCode(const PixelFormatInfo* format, int red, int green, int blue, int alpha) {
  red &= 0xFF, green &= 0xFF, blue &= 0xFF;
  // One-byte formats return a palette index, found by squared RGB distance. Alpha is ignored.
  if (format->BytesPerPixel == 1) {
    // Nearest palette entry; the first of equally near entries wins. All 256 entries take part.
    int best = 0;
    int bestDistance = DistanceSquared(format->Palette[0], red, green, blue);
    for (int i = 1; i < 256; ++i) {
      int d = DistanceSquared(format->Palette[i], red, green, blue);
      if (d < bestDistance) {
        bestDistance = d;
        best = i;
      }
    }
    return static_cast<std::uint32_t>(best);
  }
  // Starting from SpareMask sets every unused bit to one, so XRGB8 codes carry 0xFF in the top
  // byte. For ARGB8, (255,128,0,255) packs to 0xFFFF8000.
  std::uint32_t v = format->SpareMask;
  v += NarrowComponent(blue, format->BlueWidth) << format->BlueShift;
  v += NarrowComponent(green, format->GreenWidth) << format->GreenShift;
  v += NarrowComponent(red, format->RedWidth) << format->RedShift;
  // Alpha is written only if the format has an alpha field.
  if (format->AlphaWidth != 0) v += NarrowComponent(alpha, format->AlphaWidth) << format->AlphaShift;
  return v;
}

int UnpackColorCode(const PixelFormatInfo* format, std::uint32_t value, int* red, int* green, int* blue,
                    int* alpha) {
  const PixelFormatInfo& f = *format;
  int r, g, b, a;
  // When all three colour fields are 8 bits wide, the colour fields are extracted without scaling.
  // Other widths go through ScaleChannel.
  if (f.RedWidth == 8 && f.GreenWidth == 8 && f.BlueWidth == 8) {
    r = static_cast<int>((value & f.RedMask) >> f.RedShift);
    g = static_cast<int>((value & f.GreenMask) >> f.GreenShift);
    b = static_cast<int>((value & f.BlueMask) >> f.BlueShift);
    if (f.AlphaWidth == 8)
      a = static_cast<int>((value & f.AlphaMask) >> f.AlphaShift);
    else
      a = ScaleChannel(value, f.AlphaMask, f.AlphaShift, f.AlphaWidth);
  } else {
    r = ScaleChannel(value, f.RedMask, f.RedShift, f.RedWidth);
    g = ScaleChannel(value, f.GreenMask, f.GreenShift, f.GreenWidth);
    b = ScaleChannel(value, f.BlueMask, f.BlueShift, f.BlueWidth);
    a = ScaleChannel(value, f.AlphaMask, f.AlphaShift, f.AlphaWidth);
  }
  // Each output pointer may be null, which skips that component.
  if (red != nullptr) *red = r;
  if (green != nullptr) *green = g;
  if (blue != nullptr) *blue = b;
  if (alpha != nullptr) *alpha = a;
  return 0;
}

float HalfToFloat(std::uint16_t half) {
  std::uint32_t sign = static_cast<std::uint32_t>(half & 0x8000u) << 16;
  // Half exponent bias 15 becomes float bias 127 by adding 112. For example, 0x3C00 (exponent 15,
  // mantissa 0) yields 1.0f.
  std::uint32_t exponent = (half >> 10) & 0x1Fu;
  std::uint32_t mantissa = half & 0x3FFu;
  std::uint32_t bits;
  if (exponent == 0) {
    if (mantissa == 0) {
      bits = sign;
    } else {
      // Subnormal: normalise the mantissa into an implicit leading one.
      int e = -1;
      // Shifts until bit 10 is set, and e counts the extra shifts. Mantissa 1 (2^-24) takes 10
      // shifts, so e=9 and the float exponent is 103, i.e. 2^-24.
      do {
        ++e;
        mantissa <<= 1;
      } while ((mantissa & 0x400u) == 0);
      bits = sign | static_cast<std::uint32_t>(127 - 15 - e) << 23 | (mantissa & 0x3FFu) << 13;
    }
  } else if (exponent == 31) {
    bits = sign | 0x7F800000u | mantissa << 13;  // infinity, or NaN with its payload
  } else {
    bits = sign | (exponent + 112) << 23 | mantissa << 13;
  }
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

// The mantissa is truncated, never rounded. Float subnormals have exponent 0, so e is -112 and
// they become signed zero.
std::uint16_t FloatToHalf(float value) {
  std::uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  auto sign = static_cast<std::uint16_t>((bits >> 16) & 0x8000u);
  int exponent = static_cast<int>((bits >> 23) & 0xFFu);
  std::uint32_t mantissa = bits & 0x7FFFFFu;
  if (exponent == 255) {
    if (mantissa == 0) return static_cast<std::uint16_t>(sign | 0x7C00u);
    std::uint32_t payload = mantissa >> 13;
    // A NaN whose payload sits only in the dropped low 13 bits gets 0x200, so that it does not
    // turn into infinity.
    return static_cast<std::uint16_t>(sign | 0x7C00u | (payload != 0 ? payload : 0x200u));  // stays NaN
  }
  int e = exponent - 112;  // rebias from 127 to 15
  if (e >= 31) return static_cast<std::uint16_t>(sign | 0x7BFFu);  // toward zero: the largest finite half
  // Normal halves keep the top 10 mantissa bits.
  if (e > 0) return static_cast<std::uint16_t>(sign | e << 10 | mantissa >> 13);
  // Below the normal range: a subnormal half (or zero), truncated.
  if (e < -10) return sign;
  // The implicit leading one is restored before shifting. For example, 2^-15 has e=0, so
  // 0x800000>>14 = 0x200, the subnormal half for 2^-15. At e=-10 the shift of 24 already yields
  // zero.
  std::uint32_t full = mantissa | 0x800000u;
  return static_cast<std::uint16_t>(sign | full >> (14 - e));
}
