// Graphics family: the Direct3D 9 device's texel codec (layouts and value rules in KD3D9Codec.h).
#include "Platform/Graphics/KD3D9Codec.h"

#include <cmath>
#include <cstring>
#include <new>

#include "Platform/Graphics/KDirect3D9.h"

namespace {

// Texel words are built byte by byte, so every read and write is little-endian whatever the host
// order, and none needs alignment.
K_DWORD ReadU16(const K_BYTE* p) { return K_DWORD(p[0]) | (K_DWORD(p[1]) << 8); }
K_DWORD ReadU32(const K_BYTE* p) {
  return K_DWORD(p[0]) | (K_DWORD(p[1]) << 8) | (K_DWORD(p[2]) << 16) | (K_DWORD(p[3]) << 24);
}
void WriteU16(K_BYTE* p, K_DWORD v) {
  p[0] = K_BYTE(v);
  p[1] = K_BYTE(v >> 8);
}
void WriteU32(K_BYTE* p, K_DWORD v) {
  p[0] = K_BYTE(v);
  p[1] = K_BYTE(v >> 8);
  p[2] = K_BYTE(v >> 16);
  p[3] = K_BYTE(v >> 24);
}
// memcpy moves the bit pattern into a float without a type-punning cast; WriteF32 does the
// reverse.
float ReadF32(const K_BYTE* p) {
  K_DWORD bits = ReadU32(p);
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}
void WriteF32(K_BYTE* p, float f) {
  K_DWORD bits;
  std::memcpy(&bits, &f, 4);
  WriteU32(p, bits);
}

// IEEE half to float, exact.
float HalfToFloat(K_DWORD h) {
  // The sign moves from bit 15 to bit 31. The exponent and the 10-bit mantissa are split apart for
  // the three cases below.
  K_DWORD sign = (h & 0x8000u) << 16;
  K_DWORD exponent = (h >> 10) & 0x1F;
  K_DWORD mantissa = h & 0x3FF;
  K_DWORD bits;
  if (exponent == 0) {
    if (mantissa == 0) {
      bits = sign;
    } else {  // subnormal: normalise
      // A subnormal is shifted left until its hidden bit (0x400) appears, and e counts the shifts
      // past the first. For h = 0x0001 that is ten shifts, so e = 9, the float exponent is
      // 127-15-9 = 103, and the result is 2^-24, the smallest half subnormal.
      int e = -1;
      do {
        ++e;
        mantissa <<= 1;
      } while ((mantissa & 0x400) == 0);
      bits = sign | (K_DWORD(127 - 15 - e) << 23) | ((mantissa & 0x3FF) << 13);
    }
  } else if (exponent == 31) {
    // Exponent 31 becomes the float's all-ones exponent: mantissa 0 gives infinity, any other
    // mantissa a NaN with its payload moved up 13 bits.
    bits = sign | 0x7F800000u | (mantissa << 13);
  } else {
    // Normal case: rebias from 15 to 127 and widen the mantissa with 13 zero bits. For example
    // 0x3C00 (exponent 15) becomes 0x3F800000, which is 1.0.
    bits = sign | ((exponent + 127 - 15) << 23) | (mantissa << 13);
  }
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

// Float to IEEE half, rounding to nearest even; overflow becomes infinity, NaN stays NaN.
K_DWORD FloatToHalf(float f) {
  K_DWORD bits;
  std::memcpy(&bits, &f, 4);
  K_DWORD sign = (bits >> 16) & 0x8000u;
  K_DWORD absBits = bits & 0x7FFFFFFFu;
  // Infinity or NaN. A NaN also gets the quiet bit 0x200, so its mantissa can never read as zero,
  // which would mean infinity.
  if (absBits >= 0x7F800000u) return sign | 0x7C00u | (absBits > 0x7F800000u ? 0x200u : 0u);
  // 0x477FF000 is halfway between 65504, the largest half, and the next step. At or above it the
  // value rounds to infinity; at the exact tie the result would be odd 0x7BFF, so ties-to-even
  // also rounds up.
  if (absBits >= 0x477FF000u) return sign | 0x7C00u;  // rounds past the largest half
  if (absBits < 0x38800000u) {                        // below the smallest normal half: subnormal or zero
    // 0x33000000 is 2^-25, half of the smallest half subnormal 2^-24. Anything below it becomes a
    // signed zero, and exactly 2^-25 is a tie that rounds to even, which is also zero.
    if (absBits < 0x33000000u) return sign;           // below half of the smallest subnormal
    // Restores the hidden bit. The half subnormal is this 24-bit mantissa shifted right by 126
    // minus the float exponent.
    K_DWORD mantissa = (absBits & 0x7FFFFFu) | 0x800000u;
    // Float exponent 112 gives shift 14 and exponent 102 gives 24. The shift is never below 14, so
    // shift - 1 below never goes negative.
    int shift = 126 - int(absBits >> 23);  // 14 .. 24 + ...
    K_DWORD value = mantissa >> (shift);
    K_DWORD rest = mantissa & ((1u << shift) - 1);
    K_DWORD half = 1u << (shift - 1);
    // Round to nearest, ties to even. A carry out of 0x3FF gives 0x400, which is exactly the bit
    // pattern of the smallest normal half.
    if (rest > half || (rest == half && (value & 1))) ++value;
    return sign | value;
  }
  // Subtracting 0x38000000 (112 << 23) rebiases the exponent from 127 to 15 in place. Shifting by
  // 13 then keeps the top 10 mantissa bits.
  K_DWORD value = ((absBits - 0x38000000u) >> 13);
  K_DWORD rest = absBits & 0x1FFF;
  // Ties-to-even on the 13 dropped bits. A carry may ripple into the exponent, which still gives
  // the correct half. The limit tested above keeps the result from passing 0x7BFF into the
  // infinity range.
  if (rest > 0x1000 || (rest == 0x1000 && (value & 1))) ++value;
  return sign | value;
}

// clamp(v, 0, 1) * maximum rounded to nearest, halves up; NaN gives 0.
K_DWORD ToUnorm(float v, K_DWORD maximum) {
  // The negated test sends NaN, zero and negative values to 0. Example: 0.5 with maximum 255 gives
  // 127.5 + 0.5, truncated to 128.
  if (!(v > 0.0f)) return 0;
  if (v >= 1.0f) return maximum;
  return K_DWORD(v * float(maximum) + 0.5f);
}
K_DWORD ToUnorm10(float v) { return ToUnorm(v, 1023); }
K_DWORD ToUnorm16(float v) {
  // Same rule as ToUnorm, but the product with 65535 is taken in double so it keeps more precision
  // before truncation.
  if (!(v > 0.0f)) return 0;
  if (v >= 1.0f) return 65535;
  return K_DWORD(double(v) * 65535.0 + 0.5);
}

// The endpoints are exact: 0 gives 0.0 and maximum gives 1.0.
float FromUnorm(K_DWORD c, K_DWORD maximum) { return float(c) / float(maximum); }

// Repeating the top bits in the low bits maps full scale to 255 and zero to 0. For example, 5-bit
// 16 gives 128 | 4 = 132, and 31 gives 255.
K_BYTE Widen5(K_DWORD c) { return K_BYTE((c << 3) | (c >> 2)); }
K_BYTE Widen6(K_DWORD c) { return K_BYTE((c << 2) | (c >> 4)); }
K_BYTE Widen4(K_DWORD c) { return K_BYTE((c << 4) | c); }

int Clamp255(int v) { return v < 0 ? 0 : (v > 255 ? 255 : v); }

// Packs 0xAARRGGBB. Each part must already lie within 0..255.
K_DWORD Argb(K_DWORD a, K_DWORD r, K_DWORD g, K_DWORD b) { return (a << 24) | (r << 16) | (g << 8) | b; }

// The four colours of a DXT colour block (rows of 5:6:5 end points widened by replication).
void DxtPalette(const K_BYTE* block, bool threeColourAllowed, K_DWORD palette[4]) {
  // The two 5:6:5 end points are little-endian words at bytes 0 and 2, with red in the top five
  // bits.
  K_DWORD c0 = ReadU16(block), c1 = ReadU16(block + 2);
  int r[4], g[4], b[4];
  r[0] = Widen5(c0 >> 11);
  g[0] = Widen6((c0 >> 5) & 0x3F);
  b[0] = Widen5(c0 & 0x1F);
  r[1] = Widen5(c1 >> 11);
  g[1] = Widen6((c1 >> 5) & 0x3F);
  b[1] = Widen5(c1 & 0x1F);
  // Three-colour mode applies only when allowed (DXT1) and c0 <= c1 as words. Entry 2 is then the
  // midpoint and entry 3 is transparent black (0). Otherwise entries 2 and 3 lie one and two
  // thirds of the way from c0 to c1; reds 255 and 0 give 170 and 85.
  bool threeColour = threeColourAllowed && c0 <= c1;
  if (threeColour) {
    r[2] = (r[0] + r[1]) / 2;
    g[2] = (g[0] + g[1]) / 2;
    b[2] = (b[0] + b[1]) / 2;
  } else {
    r[2] = (2 * r[0] + r[1]) / 3;
    g[2] = (2 * g[0] + g[1]) / 3;
    b[2] = (2 * b[0] + b[1]) / 3;
    r[3] = (r[0] + 2 * r[1]) / 3;
    g[3] = (g[0] + 2 * g[1]) / 3;
    b[3] = (b[0] + 2 * b[1]) / 3;
  }
  // Every entry gets alpha 255 except the transparent one.
  for (int i = 0; i < 4; ++i) palette[i] = (i == 3 && threeColour) ? 0u : Argb(255, r[i], g[i], b[i]);
}

}  // namespace

// Fills a layout: block width and height in texels, bytes per block, and flags for planar,
// floating and depth formats. Pixel formats keep the 1x1 default and set only the byte count.
// Unknown formats return false and leave out untouched. out may be null, which turns the call into
// a test of whether the format is known.
bool K_D3D9GetFormatLayout(K_DWORD format, K_D3D9FormatLayout* out) {
  K_D3D9FormatLayout l = {1, 1, 0, false, false, false};
  switch (format) {
    case K_D3DFMT_A8R8G8B8:
    case K_D3DFMT_X8R8G8B8:
    case K_D3DFMT_A8B8G8R8:
    case K_D3DFMT_X8B8G8R8:
    case K_D3DFMT_A2R10G10B10:
    case K_D3DFMT_A2B10G10R10:
    case K_D3DFMT_G16R16: l.blockBytes = 4; break;
    case K_D3DFMT_R8G8B8: l.blockBytes = 3; break;
    case K_D3DFMT_R5G6B5:
    case K_D3DFMT_X1R5G5B5:
    case K_D3DFMT_A1R5G5B5:
    case K_D3DFMT_A4R4G4B4:
    case K_D3DFMT_X4R4G4B4:
    case K_D3DFMT_A8L8:
    case K_D3DFMT_L16: l.blockBytes = 2; break;
    case K_D3DFMT_A8:
    case K_D3DFMT_L8: l.blockBytes = 1; break;
    case K_D3DFMT_A16B16G16R16: l.blockBytes = 8; break;
    case K_D3DFMT_R16F:
      l.blockBytes = 2;
      l.floating = true;
      break;
    case K_D3DFMT_G16R16F:
    case K_D3DFMT_R32F:
      l.blockBytes = 4;
      l.floating = true;
      break;
    case K_D3DFMT_A16B16G16R16F:
    case K_D3DFMT_G32R32F:
      l.blockBytes = 8;
      l.floating = true;
      break;
    case K_D3DFMT_A32B32G32R32F:
      l.blockBytes = 16;
      l.floating = true;
      break;
    case K_D3DFMT_D16:
    case K_D3DFMT_D15S1:
      l.blockBytes = 2;
      l.depth = true;
      break;
    case K_D3DFMT_D24X8:
    case K_D3DFMT_D24S8:
    case K_D3DFMT_D24X4S4:
    case K_D3DFMT_D32:
      l.blockBytes = 4;
      l.depth = true;
      break;
    case K_D3DFMT_DXT1: l = {4, 4, 8, false, false, false}; break;
    case K_D3DFMT_DXT2:
    case K_D3DFMT_DXT3:
    case K_D3DFMT_DXT4:
    case K_D3DFMT_DXT5: l = {4, 4, 16, false, false, false}; break;
    case K_D3DFMT_YUY2:
    // In YUY2 and UYVY two texels share 4 bytes, so they are described as 2x1 blocks.
    case K_D3DFMT_UYVY: l = {2, 1, 4, false, false, false}; break;
    // YV12's one byte per texel covers the luma plane only. The chroma planes are added through
    // the planar flag in the pitch and size functions.
    case K_D3DFMT_YV12: l = {1, 1, 1, true, false, false}; break;
    default: return false;
  }
  if (out) *out = l;
  return true;
}

K_UINT K_D3D9MinimumPitch(K_DWORD format, K_UINT width) {
  K_D3D9FormatLayout l;
  if (!K_D3D9GetFormatLayout(format, &l)) return 0;
  // The width rounds up to whole blocks in 64 bits, so nothing overflows. DXT1 width 5 gives 2
  // blocks, 16 bytes.
  K_ULONGLONG blocks = (K_ULONGLONG(width) + l.blockWidth - 1) / l.blockWidth;
  K_ULONGLONG bytes = blocks * l.blockBytes;
  // Planar rows round up to an even count so that half the pitch is a whole number of bytes. Width
  // 5 gives pitch 6 and chroma pitch 3.
  if (l.planar) bytes = (bytes + 1) & ~1ull;  // the chroma planes take half the pitch
  // 0 is the failure value, both for unknown formats and for pitches beyond the signed 32-bit
  // range.
  return bytes > 0x7FFFFFFFull ? 0 : K_UINT(bytes);
}

K_SIZE_T K_D3D9SurfaceBytes(K_DWORD format, K_UINT width, K_UINT height, K_INT pitch) {
  K_D3D9FormatLayout l;
  // The pitch must be positive and at least the minimum for the width. Otherwise the result is 0,
  // the same as for an unknown format.
  if (!K_D3D9GetFormatLayout(format, &l) || pitch <= 0 || K_UINT(pitch) < K_D3D9MinimumPitch(format, width)) return 0;
  // Rows are counted in block rows, so a DXT surface of height 5 has 2.
  K_ULONGLONG rows = (K_ULONGLONG(height) + l.blockHeight - 1) / l.blockHeight;
  K_ULONGLONG bytes = rows * K_ULONGLONG(pitch);
  // YV12 adds two chroma planes, each ceil(height/2) rows at half the pitch. Height 5 with pitch 6
  // gives 30 + 2*3*3 = 48 bytes.
  if (l.planar) bytes += 2 * ((K_ULONGLONG(height) + 1) / 2) * K_ULONGLONG(pitch / 2);
  // Sizes above 2^40 bytes are refused with 0.
  if (bytes > (K_ULONGLONG(1) << 40)) return 0;
  return K_SIZE_T(bytes);
}

// These are the formats the texel writer encodes one at a time: every known format except the
// depth, block-compressed and video ones.
bool K_D3D9IsRenderTargetFormat(K_DWORD format) {
  switch (format) {
    case K_D3DFMT_A8R8G8B8:
    case K_D3DFMT_X8R8G8B8:
    case K_D3DFMT_R5G6B5:
    case K_D3DFMT_X1R5G5B5:
    case K_D3DFMT_A1R5G5B5:
    case K_D3DFMT_A4R4G4B4:
    case K_D3DFMT_X4R4G4B4:
    case K_D3DFMT_A8:
    case K_D3DFMT_A8B8G8R8:
    case K_D3DFMT_X8B8G8R8:
    case K_D3DFMT_A2R10G10B10:
    case K_D3DFMT_A2B10G10R10:
    case K_D3DFMT_L8:
    case K_D3DFMT_A8L8:
    case K_D3DFMT_L16:
    case K_D3DFMT_G16R16:
    case K_D3DFMT_A16B16G16R16:
    case K_D3DFMT_R16F:
    case K_D3DFMT_G16R16F:
    case K_D3DFMT_A16B16G16R16F:
    case K_D3DFMT_R32F:
    case K_D3DFMT_G32R32F:
    case K_D3DFMT_A32B32G32R32F: return true;
    default: return false;
  }
}

bool K_D3D9IsDepthFormat(K_DWORD format) {
  // Depth formats without stencil are listed here. Formats with stencil come in through
  // StencilBits, so D24S8, D24X4S4 and D15S1 also count.
  return format == K_D3DFMT_D16 || format == K_D3DFMT_D24X8 || format == K_D3DFMT_D32 || K_D3D9StencilBits(format) > 0;
}

K_UINT K_D3D9StencilBits(K_DWORD format) {
  switch (format) {
    case K_D3DFMT_D24S8: return 8;
    case K_D3DFMT_D24X4S4: return 4;
    case K_D3DFMT_D15S1: return 1;
    default: return 0;
  }
}

void K_D3D9DecodeDxtBlock(K_DWORD format, const K_BYTE* block, K_DWORD argb[16]) {
  // DXT1 is only the 8-byte colour block. DXT2-5 put 8 bytes of alpha first and the colour block
  // after them.
  const K_BYTE* colour = format == K_D3DFMT_DXT1 ? block : block + 8;
  K_DWORD palette[4];
  // Only DXT1 may use three-colour mode; the other formats always get the four-colour palette.
  DxtPalette(colour, format == K_D3DFMT_DXT1, palette);
  // 32 bits of 2-bit indices. Texel i, counted row-major through the 4x4 block, sits at bits 2i.
  K_DWORD indices = ReadU32(colour + 4);
  for (int i = 0; i < 16; ++i) argb[i] = palette[(indices >> (2 * i)) & 3];
  if (format == K_D3DFMT_DXT1) return;
  K_DWORD alpha[16];
  if (format == K_D3DFMT_DXT2 || format == K_D3DFMT_DXT3) {
    // Explicit 4-bit alpha: texel i is in byte i/2, even texels in the low nibble. Each value is
    // widened so that 0xF gives 255.
    for (int i = 0; i < 16; ++i) alpha[i] = Widen4((block[i / 2] >> (4 * (i & 1))) & 0xF);
  } else {
    int a0 = block[0], a1 = block[1];
    int steps[8] = {a0, a1, 0, 0, 0, 0, 0, 0};
    // Interpolated alpha. With a0 > a1, six steps lie between the end points; a0 = 200 and a1 = 60
    // make step 2 equal (6*200+60)/7 = 180. Otherwise four steps lie between them, and codes 6 and
    // 7 are fixed at 0 and 255.
    if (a0 > a1) {
      for (int i = 1; i < 7; ++i) steps[i + 1] = ((7 - i) * a0 + i * a1) / 7;
    } else {
      for (int i = 1; i < 5; ++i) steps[i + 1] = ((5 - i) * a0 + i * a1) / 5;
      steps[6] = 0;
      steps[7] = 255;
    }
    // The six index bytes form a 48-bit little-endian field of 3-bit codes, with texel i at bits
    // 3i.
    K_ULONGLONG codes = 0;
    for (int i = 0; i < 6; ++i) codes |= K_ULONGLONG(block[2 + i]) << (8 * i);
    for (int i = 0; i < 16; ++i) alpha[i] = K_DWORD(steps[(codes >> (3 * i)) & 7]);
  }
  // Replaces the palette's alpha byte with the decoded alpha and keeps RGB.
  for (int i = 0; i < 16; ++i) argb[i] = (argb[i] & 0x00FFFFFFu) | (alpha[i] << 24);
}

K_DWORD K_D3D9YuvToArgb(int y, int u, int v) {
  // Integer conversion with a luma offset of 16 and chroma centred on 128. Coefficients are scaled
  // by 256, and +128 rounds before the shift. Example: y 235 with u = v = 128 gives
  // (298*219+128)>>8 = 255 in each channel, white; y 16 gives black.
  int c = y - 16, d = u - 128, e = v - 128;
  int r = Clamp255((298 * c + 409 * e + 128) >> 8);
  int g = Clamp255((298 * c - 100 * d - 208 * e + 128) >> 8);
  int b = Clamp255((298 * c + 516 * d + 128) >> 8);
  return Argb(255, K_DWORD(r), K_DWORD(g), K_DWORD(b));
}

// The largest stored depth per format: 16, 15, 24 or 32 bits. Any other format gives 0.
K_ULONGLONG K_D3D9DepthMaximum(K_DWORD format) {
  switch (format) {
    case K_D3DFMT_D16: return 0xFFFFull;
    case K_D3DFMT_D15S1: return 0x7FFFull;
    case K_D3DFMT_D24X8:
    case K_D3DFMT_D24S8:
    case K_D3DFMT_D24X4S4: return 0xFFFFFFull;
    case K_D3DFMT_D32: return 0xFFFFFFFFull;
    default: return 0;
  }
}

// Same clamping and rounding as ToUnorm, done in double and 64 bits so that D32's maximum fits.
// NaN gives 0, and an unknown format's maximum of 0 makes every result 0.
K_ULONGLONG K_D3D9QuantizeDepth(K_DWORD format, double z) {
  K_ULONGLONG maximum = K_D3D9DepthMaximum(format);
  if (!(z > 0.0)) return 0;
  if (z >= 1.0) return maximum;
  return K_ULONGLONG(z * double(maximum) + 0.5);
}

// The stored word of a depth texel and where its depth and stencil bits lie.
struct DepthWord {
  K_BYTE* p;
  bool wide;  // 32 bits, else 16
  // depthMask selects the depth bits at the bottom of the word. Stencil is the word shifted right
  // by stencilShift, then masked with stencilMask.
  K_DWORD depthMask, stencilShift, stencilMask, spare;  // spare: bits written as 1
};

// Builds the word for (x,y) from the view's format. Any format not listed is treated as one 32-bit
// word of depth alone, D32's layout.
DepthWord DepthWordAt(const K_D3D9SurfaceView& view, K_UINT x, K_UINT y) {
  K_BYTE* row = view.bits + K_SIZE_T(y) * K_SIZE_T(view.pitch);
  switch (view.format) {
    case K_D3DFMT_D16: return {row + 2 * x, false, 0xFFFFu, 0, 0, 0};
    case K_D3DFMT_D15S1: return {row + 2 * x, false, 0x7FFFu, 15, 1, 0};
    // For D24X8 and D24X4S4, spare forces the unused high bits to ones on every write.
    case K_D3DFMT_D24X8: return {row + 4 * x, true, 0xFFFFFFu, 24, 0, 0xFF000000u};
    case K_D3DFMT_D24S8: return {row + 4 * x, true, 0xFFFFFFu, 24, 0xFF, 0};
    case K_D3DFMT_D24X4S4: return {row + 4 * x, true, 0xFFFFFFu, 24, 0xF, 0xF0000000u};
    default: return {row + 4 * x, true, 0xFFFFFFFFu, 0, 0, 0};
  }
}

K_DWORD ReadWord(const DepthWord& w) { return w.wide ? ReadU32(w.p) : ReadU16(w.p); }
void WriteWord(const DepthWord& w, K_DWORD v) {
  // spare applies only to 32-bit words, since neither 16-bit layout has unused bits.
  if (w.wide) WriteU32(w.p, v | w.spare);
  else WriteU16(w.p, v);
}

namespace {

// Writes the texel pattern (bytes bytes) over a rectangle: the first row a texel, then ever longer copies of what
// it already holds, then the other rows copied from it.
void FillRows(const K_D3D9SurfaceView& view, const K_RECT& rect, const K_BYTE* pattern, K_SIZE_T bytes) {
  // An empty or inverted rectangle writes nothing. The rectangle must lie inside the view, because
  // nothing here clips it.
  if (rect.left >= rect.right || rect.top >= rect.bottom) return;
  const K_SIZE_T rowBytes = K_SIZE_T(rect.right - rect.left) * bytes;
  K_BYTE* first = view.bits + K_SIZE_T(rect.top) * K_SIZE_T(view.pitch) + K_SIZE_T(rect.left) * bytes;
  // The copies double each time. With 4-byte texels and a 10-texel row (40 bytes) they are 4, 4,
  // 8, 16 and a final 8. Each source range is already filled and never overlaps its destination.
  std::memcpy(first, pattern, bytes);
  for (K_SIZE_T done = bytes; done < rowBytes; done *= 2)
    std::memcpy(first + done, first, done < rowBytes - done ? done : rowBytes - done);
  // Every later row receives the finished first row. This needs a pitch of at least rowBytes so
  // that rows do not overlap.
  for (K_LONG y = rect.top + 1; y < rect.bottom; ++y)
    std::memcpy(first + K_SIZE_T(y - rect.top) * K_SIZE_T(view.pitch), first, rowBytes);
}

// Replaces each depth word of a rectangle by change(old word).
template <class Change>
void ChangeDepthWords(const K_D3D9SurfaceView& view, const K_RECT& rect, bool wide, Change change) {
  // Read-modify-write row by row, at 4 or 2 bytes per word; an empty rectangle skips both loops.
  // change sees the whole stored word, including stencil and spare bits.
  for (K_LONG y = rect.top; y < rect.bottom; ++y) {
    K_BYTE* p = view.bits + K_SIZE_T(y) * K_SIZE_T(view.pitch) + K_SIZE_T(rect.left) * (wide ? 4 : 2);
    if (wide) {
      for (K_LONG x = rect.left; x < rect.right; ++x, p += 4) WriteU32(p, change(ReadU32(p)));
    } else {
      for (K_LONG x = rect.left; x < rect.right; ++x, p += 2) WriteU16(p, change(ReadU16(p)));
    }
  }
}

}  // namespace

K_ULONGLONG K_D3D9ReadDepth(const K_D3D9SurfaceView& view, K_UINT x, K_UINT y) {
  DepthWord w = DepthWordAt(view, x, y);
  // The mask drops the stencil and unused bits.
  return ReadWord(w) & w.depthMask;
}

void K_D3D9WriteDepth(const K_D3D9SurfaceView& view, K_UINT x, K_UINT y, K_ULONGLONG value) {
  DepthWord w = DepthWordAt(view, x, y);
  // The old stencil bits are kept, and WriteWord then sets the spare bits.
  K_DWORD stencil = ReadWord(w) & (w.stencilMask << w.stencilShift);
  WriteWord(w, (K_DWORD(value) & w.depthMask) | stencil);
}

K_DWORD K_D3D9ReadStencil(const K_D3D9SurfaceView& view, K_UINT x, K_UINT y) {
  DepthWord w = DepthWordAt(view, x, y);
  // Formats without stencil have mask 0, so this returns 0.
  return (ReadWord(w) >> w.stencilShift) & w.stencilMask;
}

void K_D3D9WriteStencil(const K_D3D9SurfaceView& view, K_UINT x, K_UINT y, K_DWORD value) {
  DepthWord w = DepthWordAt(view, x, y);
  // With no stencil bits there is nothing to store, and the word is left as it is.
  if (w.stencilMask == 0) return;
  K_DWORD kept = ReadWord(w) & ~(w.stencilMask << w.stencilShift);
  // The value is cut to the stencil width: 0x1F in D24X4S4 stores 0xF at bits 24-27.
  WriteWord(w, kept | ((value & w.stencilMask) << w.stencilShift));
}

namespace {

// The texel readers by layout, for K_D3D9ReadTexel's switch: each writes the texel's RGBA as the codec's value rules
// give it (KD3D9Codec.h). `p` points at the texel, `c` is its word read little-endian.

void SetArgb(K_DWORD c, float rgba[4]) {
  // c is 0xAARRGGBB, and rgba is written in R, G, B, A order.
  rgba[0] = FromUnorm((c >> 16) & 0xFF, 255);
  rgba[1] = FromUnorm((c >> 8) & 0xFF, 255);
  rgba[2] = FromUnorm(c & 0xFF, 255);
  rgba[3] = FromUnorm(c >> 24, 255);
}

// A8B8G8R8 and X8B8G8R8: bytes R, G, B, A.
void ReadAbgr8888(const K_BYTE* p, bool opaque, float rgba[4]) {
  rgba[0] = FromUnorm(p[0], 255);
  rgba[1] = FromUnorm(p[1], 255);
  rgba[2] = FromUnorm(p[2], 255);
  rgba[3] = opaque ? 1.0f : FromUnorm(p[3], 255);
}

void ReadR5G6B5(K_DWORD c, float rgba[4]) {
  // The 5- and 6-bit fields are widened to 8 bits first, so full scale reads as exactly 1.0.
  rgba[0] = FromUnorm(Widen5(c >> 11), 255);
  rgba[1] = FromUnorm(Widen6((c >> 5) & 0x3F), 255);
  rgba[2] = FromUnorm(Widen5(c & 0x1F), 255);
  rgba[3] = 1.0f;
}

// A1R5G5B5, or X1R5G5B5 with `opaque`.
void ReadA1R5G5B5(K_DWORD c, bool opaque, float rgba[4]) {
  rgba[0] = FromUnorm(Widen5((c >> 10) & 0x1F), 255);
  rgba[1] = FromUnorm(Widen5((c >> 5) & 0x1F), 255);
  rgba[2] = FromUnorm(Widen5(c & 0x1F), 255);
  // The single alpha bit at bit 15 gives 0 or 1; opaque overrides it.
  rgba[3] = (opaque || (c & 0x8000)) ? 1.0f : 0.0f;
}

// A4R4G4B4, or X4R4G4B4 with `opaque`.
void ReadA4R4G4B4(K_DWORD c, bool opaque, float rgba[4]) {
  rgba[0] = FromUnorm(Widen4((c >> 8) & 0xF), 255);
  rgba[1] = FromUnorm(Widen4((c >> 4) & 0xF), 255);
  rgba[2] = FromUnorm(Widen4(c & 0xF), 255);
  rgba[3] = opaque ? 1.0f : FromUnorm(Widen4(c >> 12), 255);
}

// A2R10G10B10 (red in the high field, `redHigh`) and A2B10G10R10.
void ReadA2Rgb10(K_DWORD c, bool redHigh, float rgba[4]) {
  // The 10-bit fields sit at bits 0, 10 and 20, and redHigh picks which outer field is red. Alpha
  // has 2 bits, so it reads as 0, 1/3, 2/3 or 1.
  float lo = FromUnorm(c & 0x3FF, 1023), hi = FromUnorm((c >> 20) & 0x3FF, 1023);
  rgba[0] = redHigh ? hi : lo;
  rgba[1] = FromUnorm((c >> 10) & 0x3FF, 1023);
  rgba[2] = redHigh ? lo : hi;
  rgba[3] = FromUnorm(c >> 30, 3);
}

// R16F, G16R16F, A16B16G16R16F: `n` halves, the channels after them 1.
void ReadHalfChannels(const K_BYTE* p, int n, float rgba[4]) {
  // Channels come in memory order, red first. G16R16F therefore fills red and green, and blue and
  // alpha read as 1.
  for (int i = 0; i < 4; ++i) rgba[i] = i < n ? HalfToFloat(ReadU16(p + 2 * i)) : 1.0f;
}

// R32F, G32R32F, A32B32G32R32F: `n` floats, the channels after them 1.
void ReadFloatChannels(const K_BYTE* p, int n, float rgba[4]) {
  for (int i = 0; i < 4; ++i) rgba[i] = i < n ? ReadF32(p + 4 * i) : 1.0f;
}

// A depth format: the depth over its maximum in red, green and blue.
void ReadDepthTexel(const K_D3D9SurfaceView& view, K_UINT x, K_UINT y, float rgba[4]) {
  // The quotient is taken in double so a 32-bit depth keeps its precision until the narrowing to
  // float.
  float d = float(double(K_D3D9ReadDepth(view, x, y)) / double(K_D3D9DepthMaximum(view.format)));
  rgba[0] = rgba[1] = rgba[2] = d;
  rgba[3] = 1.0f;
}

// DXT1-5: the texel's 4x4 block decoded whole.
void ReadDxtTexel(const K_D3D9SurfaceView& view, K_UINT x, K_UINT y, float rgba[4]) {
  // Finds the texel's block from the block-row pitch, then decodes all 16 texels to pick one.
  // Every single texel read decodes a whole block.
  K_UINT blockBytes = view.format == K_D3DFMT_DXT1 ? 8 : 16;
  const K_BYTE* block = view.bits + K_SIZE_T(y / 4) * K_SIZE_T(view.pitch) + K_SIZE_T(x / 4) * blockBytes;
  K_DWORD texels[16];
  K_D3D9DecodeDxtBlock(view.format, block, texels);
  SetArgb(texels[(y % 4) * 4 + (x % 4)], rgba);
}

// YUY2 (Y0 U Y1 V) and UYVY (U Y0 V Y1): two texels share four bytes.
void ReadPackedYuvTexel(const K_BYTE* row, K_UINT x, bool yuy2, float rgba[4]) {
  const K_BYTE* p = row + 4 * (x / 2);
  // Pair x/2 of the row holds both texels. The even texel takes the first luma byte, the odd one
  // the second, and both share U and V.
  int luma = yuy2 ? p[(x & 1) * 2] : p[1 + (x & 1) * 2];
  int u = yuy2 ? p[1] : p[0], v = yuy2 ? p[3] : p[2];
  SetArgb(K_D3D9YuvToArgb(luma, u, v), rgba);
}

// YV12: the luma plane, then the V and U planes at half the pitch and half the rows.
void ReadYv12Texel(const K_D3D9SurfaceView& view, const K_BYTE* row, K_UINT x, K_UINT y, float rgba[4]) {
  // The chroma planes use half the pitch and ceil(height/2) rows. V comes directly after the luma
  // plane and U after V; height 5 gives 3 chroma rows.
  K_SIZE_T chromaPitch = K_SIZE_T(view.pitch / 2);
  K_SIZE_T chromaRows = (K_SIZE_T(view.height) + 1) / 2;
  const K_BYTE* vPlane = view.bits + K_SIZE_T(view.height) * K_SIZE_T(view.pitch);
  const K_BYTE* uPlane = vPlane + chromaRows * chromaPitch;
  // Each chroma byte covers a 2x2 square of luma texels.
  K_SIZE_T at = K_SIZE_T(y / 2) * chromaPitch + x / 2;
  SetArgb(K_D3D9YuvToArgb(row[x], uPlane[at], vPlane[at]), rgba);
}

}  // namespace

// Decodes the texel at (x,y) into normalised RGBA, or raw floats for floating formats. x and y
// must lie within the view, as nothing is checked. Unknown formats read as opaque black.
void K_D3D9ReadTexel(const K_D3D9SurfaceView& view, K_UINT x, K_UINT y, float rgba[4]) {
  const K_BYTE* row = view.bits + K_SIZE_T(y) * K_SIZE_T(view.pitch);
  switch (view.format) {
    case K_D3DFMT_A8R8G8B8: return SetArgb(ReadU32(row + 4 * x), rgba);
    // X8R8G8B8's unused byte is forced to full alpha.
    case K_D3DFMT_X8R8G8B8: return SetArgb(ReadU32(row + 4 * x) | 0xFF000000u, rgba);
    case K_D3DFMT_A8B8G8R8:
    case K_D3DFMT_X8B8G8R8: return ReadAbgr8888(row + 4 * x, view.format == K_D3DFMT_X8B8G8R8, rgba);
    case K_D3DFMT_R8G8B8: {
      const K_BYTE* p = row + 3 * x;
      // Memory holds blue, green, red in that order.
      return SetArgb(Argb(255, p[2], p[1], p[0]), rgba);
    }
    case K_D3DFMT_R5G6B5: return ReadR5G6B5(ReadU16(row + 2 * x), rgba);
    case K_D3DFMT_X1R5G5B5:
    case K_D3DFMT_A1R5G5B5: return ReadA1R5G5B5(ReadU16(row + 2 * x), view.format == K_D3DFMT_X1R5G5B5, rgba);
    case K_D3DFMT_A4R4G4B4:
    case K_D3DFMT_X4R4G4B4: return ReadA4R4G4B4(ReadU16(row + 2 * x), view.format == K_D3DFMT_X4R4G4B4, rgba);
    case K_D3DFMT_A8:
      // Alpha-only texels read as black with the stored alpha.
      rgba[0] = rgba[1] = rgba[2] = 0.0f;
      rgba[3] = FromUnorm(row[x], 255);
      return;
    case K_D3DFMT_L8:
      rgba[0] = rgba[1] = rgba[2] = FromUnorm(row[x], 255);
      rgba[3] = 1.0f;
      return;
    case K_D3DFMT_A8L8:
      rgba[0] = rgba[1] = rgba[2] = FromUnorm(row[2 * x], 255);
      rgba[3] = FromUnorm(row[2 * x + 1], 255);
      return;
    case K_D3DFMT_L16:
      rgba[0] = rgba[1] = rgba[2] = FromUnorm(ReadU16(row + 2 * x), 65535);
      rgba[3] = 1.0f;
      return;
    case K_D3DFMT_A2R10G10B10:
    case K_D3DFMT_A2B10G10R10: return ReadA2Rgb10(ReadU32(row + 4 * x), view.format == K_D3DFMT_A2R10G10B10, rgba);
    case K_D3DFMT_G16R16:
      // Red is the first 16-bit word and green the second; blue and alpha read as 1.
      rgba[0] = FromUnorm(ReadU16(row + 4 * x), 65535);
      rgba[1] = FromUnorm(ReadU16(row + 4 * x + 2), 65535);
      rgba[2] = rgba[3] = 1.0f;
      return;
    case K_D3DFMT_A16B16G16R16:
      for (int i = 0; i < 4; ++i) rgba[i] = FromUnorm(ReadU16(row + 8 * x + 2 * i), 65535);
      return;
    case K_D3DFMT_R16F: return ReadHalfChannels(row + 2 * x, 1, rgba);
    case K_D3DFMT_G16R16F: return ReadHalfChannels(row + 4 * x, 2, rgba);
    case K_D3DFMT_A16B16G16R16F: return ReadHalfChannels(row + 8 * x, 4, rgba);
    case K_D3DFMT_R32F: return ReadFloatChannels(row + 4 * x, 1, rgba);
    case K_D3DFMT_G32R32F: return ReadFloatChannels(row + 8 * x, 2, rgba);
    case K_D3DFMT_A32B32G32R32F: return ReadFloatChannels(row + 16 * x, 4, rgba);
    case K_D3DFMT_D16:
    case K_D3DFMT_D15S1:
    case K_D3DFMT_D24X8:
    case K_D3DFMT_D24S8:
    case K_D3DFMT_D24X4S4:
    case K_D3DFMT_D32: return ReadDepthTexel(view, x, y, rgba);
    case K_D3DFMT_DXT1:
    case K_D3DFMT_DXT2:
    case K_D3DFMT_DXT3:
    case K_D3DFMT_DXT4:
    case K_D3DFMT_DXT5: return ReadDxtTexel(view, x, y, rgba);
    case K_D3DFMT_YUY2:
    case K_D3DFMT_UYVY: return ReadPackedYuvTexel(row, x, view.format == K_D3DFMT_YUY2, rgba);
    case K_D3DFMT_YV12: return ReadYv12Texel(view, row, x, y, rgba);
    default:
      rgba[0] = rgba[1] = rgba[2] = 0.0f;
      rgba[3] = 1.0f;
      return;
  }
}

// Rounds the float channels back to 8 bits and packs 0xAARRGGBB. Floating formats are clamped to
// 0..1 on the way.
K_DWORD K_D3D9ReadTexelArgb(const K_D3D9SurfaceView& view, K_UINT x, K_UINT y) {
  float c[4];
  K_D3D9ReadTexel(view, x, y, c);
  return Argb(ToUnorm(c[3], 255), ToUnorm(c[0], 255), ToUnorm(c[1], 255), ToUnorm(c[2], 255));
}

float K_D3D9HalfToFloat(K_DWORD half) { return HalfToFloat(half); }
K_DWORD K_D3D9FloatToHalf(float value) { return FloatToHalf(value); }

// Encodes normalised RGBA at (x,y), the reverse of the reader for each pixel format. X formats
// store full alpha whatever rgba[3] holds.
void K_D3D9WriteTexel(const K_D3D9SurfaceView& view, K_UINT x, K_UINT y, const float rgba[4]) {
  K_BYTE* row = view.bits + K_SIZE_T(y) * K_SIZE_T(view.pitch);
  switch (view.format) {
    case K_D3DFMT_A8R8G8B8:
    case K_D3DFMT_X8R8G8B8: {
      K_DWORD a = view.format == K_D3DFMT_X8R8G8B8 ? 255 : ToUnorm(rgba[3], 255);
      WriteU32(row + 4 * x, Argb(a, ToUnorm(rgba[0], 255), ToUnorm(rgba[1], 255), ToUnorm(rgba[2], 255)));
      return;
    }
    case K_D3DFMT_A8B8G8R8:
    case K_D3DFMT_X8B8G8R8: {
      K_BYTE* p = row + 4 * x;
      p[0] = K_BYTE(ToUnorm(rgba[0], 255));
      p[1] = K_BYTE(ToUnorm(rgba[1], 255));
      p[2] = K_BYTE(ToUnorm(rgba[2], 255));
      p[3] = K_BYTE(view.format == K_D3DFMT_X8B8G8R8 ? 255 : ToUnorm(rgba[3], 255));
      return;
    }
    case K_D3DFMT_R8G8B8: {
      K_BYTE* p = row + 3 * x;
      p[0] = K_BYTE(ToUnorm(rgba[2], 255));
      p[1] = K_BYTE(ToUnorm(rgba[1], 255));
      p[2] = K_BYTE(ToUnorm(rgba[0], 255));
      return;
    }
    case K_D3DFMT_R5G6B5:
      // 5:6:5 quantises each channel to its own width; red 1.0 gives 31 << 11 = 0xF800.
      WriteU16(row + 2 * x, (ToUnorm(rgba[0], 31) << 11) | (ToUnorm(rgba[1], 63) << 5) | ToUnorm(rgba[2], 31));
      return;
    case K_D3DFMT_X1R5G5B5:
    case K_D3DFMT_A1R5G5B5: {
      // The 1-bit alpha rounds at one half: 0.5 gives 0.5 + 0.5 = 1, so the bit is set.
      K_DWORD a = view.format == K_D3DFMT_X1R5G5B5 ? 1 : ToUnorm(rgba[3], 1);
      WriteU16(row + 2 * x,
               (a << 15) | (ToUnorm(rgba[0], 31) << 10) | (ToUnorm(rgba[1], 31) << 5) | ToUnorm(rgba[2], 31));
      return;
    }
    case K_D3DFMT_A4R4G4B4:
    case K_D3DFMT_X4R4G4B4: {
      K_DWORD a = view.format == K_D3DFMT_X4R4G4B4 ? 15 : ToUnorm(rgba[3], 15);
      WriteU16(row + 2 * x,
               (a << 12) | (ToUnorm(rgba[0], 15) << 8) | (ToUnorm(rgba[1], 15) << 4) | ToUnorm(rgba[2], 15));
      return;
    }
    case K_D3DFMT_A8: row[x] = K_BYTE(ToUnorm(rgba[3], 255)); return;
    case K_D3DFMT_L8: row[x] = K_BYTE(ToUnorm(rgba[0], 255)); return;
    case K_D3DFMT_A8L8:
      row[2 * x] = K_BYTE(ToUnorm(rgba[0], 255));
      row[2 * x + 1] = K_BYTE(ToUnorm(rgba[3], 255));
      return;
    case K_D3DFMT_L16: WriteU16(row + 2 * x, ToUnorm16(rgba[0])); return;
    case K_D3DFMT_A2R10G10B10:
    case K_D3DFMT_A2B10G10R10: {
      K_DWORD r = ToUnorm10(rgba[0]), g = ToUnorm10(rgba[1]), b = ToUnorm10(rgba[2]);
      // The high field at bit 20 is red for A2R10G10B10 and blue for A2B10G10R10; the low field
      // takes the other.
      K_DWORD hi = view.format == K_D3DFMT_A2R10G10B10 ? r : b, lo = view.format == K_D3DFMT_A2R10G10B10 ? b : r;
      WriteU32(row + 4 * x, (ToUnorm(rgba[3], 3) << 30) | (hi << 20) | (g << 10) | lo);
      return;
    }
    case K_D3DFMT_G16R16:
      WriteU16(row + 4 * x, ToUnorm16(rgba[0]));
      WriteU16(row + 4 * x + 2, ToUnorm16(rgba[1]));
      return;
    case K_D3DFMT_A16B16G16R16:
      for (int i = 0; i < 4; ++i) WriteU16(row + 8 * x + 2 * i, ToUnorm16(rgba[i]));
      return;
    case K_D3DFMT_R16F:
    case K_D3DFMT_G16R16F:
    case K_D3DFMT_A16B16G16R16F: {
      // n channels in memory order, red first. The texel stride is 2n bytes here and 4n bytes for
      // the 32-bit floats below.
      int n = view.format == K_D3DFMT_R16F ? 1 : (view.format == K_D3DFMT_G16R16F ? 2 : 4);
      for (int i = 0; i < n; ++i) WriteU16(row + 2 * n * x + 2 * i, FloatToHalf(rgba[i]));
      return;
    }
    case K_D3DFMT_R32F:
    case K_D3DFMT_G32R32F:
    case K_D3DFMT_A32B32G32R32F: {
      int n = view.format == K_D3DFMT_R32F ? 1 : (view.format == K_D3DFMT_G32R32F ? 2 : 4);
      for (int i = 0; i < n; ++i) WriteF32(row + 4 * n * x + 4 * i, rgba[i]);
      return;
    }
    case K_D3DFMT_D16:
    case K_D3DFMT_D15S1:
    case K_D3DFMT_D24X8:
    case K_D3DFMT_D24S8:
    case K_D3DFMT_D24X4S4:
    // Depth formats take rgba[0] as the depth, quantised to the format's maximum; stencil bits are
    // kept.
    case K_D3DFMT_D32: K_D3D9WriteDepth(view, x, y, K_D3D9QuantizeDepth(view.format, rgba[0])); return;
    default: return;  // compressed and video formats are not written texel by texel
  }
}

K_DWORD K_D3D9ArgbToYuv(K_DWORD argb) {
  // Integer RGB-to-YUV matching YuvToArgb's ranges: luma 16-235, chroma around 128, alpha ignored.
  // For white, (220*255+128)>>8 = 219, plus 16 gives 235, and U and V come out 128. The result is
  // packed as 0x00YYUUVV.
  int r = int((argb >> 16) & 0xFF), g = int((argb >> 8) & 0xFF), b = int(argb & 0xFF);
  int y = ((66 * r + 129 * g + 25 * b + 128) >> 8) + 16;
  int u = ((-38 * r - 74 * g + 112 * b + 128) >> 8) + 128;
  int v = ((112 * r - 94 * g - 18 * b + 128) >> 8) + 128;
  return (K_DWORD(y) << 16) | (K_DWORD(u) << 8) | K_DWORD(v);
}

namespace {

// Video surfaces: luma per pixel, chroma for every pair (YUY2, UYVY) or 2x2 block (YV12) the rectangle touches.
void FillYuv(const K_D3D9SurfaceView& view, const K_RECT& rect, K_DWORD argb) {
  // The colour is converted once, so every touched texel gets the same three bytes.
  K_DWORD yuv = K_D3D9ArgbToYuv(argb);
  K_BYTE y = K_BYTE(yuv >> 16), u = K_BYTE(yuv >> 8), v = K_BYTE(yuv);
  if (view.format == K_D3DFMT_YV12) {
    K_SIZE_T chromaPitch = K_SIZE_T(view.pitch / 2), chromaRows = (K_SIZE_T(view.height) + 1) / 2;
    K_BYTE* vPlane = view.bits + K_SIZE_T(view.height) * K_SIZE_T(view.pitch);
    K_BYTE* uPlane = vPlane + chromaRows * chromaPitch;
    for (K_LONG row = rect.top; row < rect.bottom; ++row) {
      // Luma is set for each texel, one byte each, in the luma plane.
      std::memset(view.bits + K_SIZE_T(row) * K_SIZE_T(view.pitch) + rect.left, y, K_SIZE_T(rect.right - rect.left));
      // Chroma columns run from left/2 to (right-1)/2, so a partly covered pair gets the new
      // chroma too; left 3, right 6 writes columns 1 and 2. Two luma rows share each chroma row,
      // which may therefore be written twice.
      for (K_LONG x = rect.left / 2; x <= (rect.right - 1) / 2; ++x) {
        uPlane[K_SIZE_T(row / 2) * chromaPitch + K_SIZE_T(x)] = u;
        vPlane[K_SIZE_T(row / 2) * chromaPitch + K_SIZE_T(x)] = v;
      }
    }
    return;
  }
  bool yuy2 = view.format == K_D3DFMT_YUY2;
  for (K_LONG row = rect.top; row < rect.bottom; ++row) {
    K_BYTE* line = view.bits + K_SIZE_T(row) * K_SIZE_T(view.pitch);
    for (K_LONG x = rect.left; x < rect.right; ++x) {
      // Every texel writes its pair's shared U and V. A rectangle edge at an odd x therefore also
      // changes its neighbour's colour.
      K_BYTE* pair = line + 4 * K_SIZE_T(x / 2);
      pair[yuy2 ? (x & 1) * 2 : 1 + (x & 1) * 2] = y;
      pair[yuy2 ? 1 : 0] = u;
      pair[yuy2 ? 3 : 2] = v;
    }
  }
}

}  // namespace

// Fills a rectangle with one 0xAARRGGBB colour. Unknown, depth and block-compressed formats are
// refused, and video formats take the YUV path. Every other format encodes one texel and repeats
// its bytes. An empty rectangle succeeds without writing.
K_HRESULT K_D3D9FillRect(const K_D3D9SurfaceView& view, const K_RECT& rect, K_DWORD argb) {
  K_D3D9FormatLayout l;
  // blockHeight != 1 excludes the DXT formats. YUY2 and UYVY have block height 1 and pass.
  if (!K_D3D9GetFormatLayout(view.format, &l) || l.depth || l.blockHeight != 1) return K_D3DERR_INVALIDCALL;
  if (view.format == K_D3DFMT_YUY2 || view.format == K_D3DFMT_UYVY || view.format == K_D3DFMT_YV12) {
    if (rect.left < rect.right && rect.top < rect.bottom) FillYuv(view, rect, argb);
    return K_D3D_OK;
  }
  // The colour is split into normalised floats so WriteTexel's encoders can be reused.
  float c[4] = {FromUnorm((argb >> 16) & 0xFF, 255), FromUnorm((argb >> 8) & 0xFF, 255), FromUnorm(argb & 0xFF, 255),
                FromUnorm(argb >> 24, 255)};
  if (rect.left >= rect.right || rect.top >= rect.bottom) return K_D3D_OK;
  // Encode one texel, then copy its bytes across the rectangle.
  K_BYTE pattern[16];
  // A one-texel view over the scratch buffer. 16 bytes hold the largest texel, A32B32G32R32F.
  K_D3D9SurfaceView one = {view.format, 1, 1, 16, pattern};
  K_D3D9WriteTexel(one, 0, 0, c);
  // For these 1x1 formats the layout's block bytes are exactly the size of the texel just written.
  FillRows(view, rect, pattern, l.blockBytes);
  return K_D3D_OK;
}

// Fills depth over a rectangle, keeping stencil where the format has it. Formats that are not
// depth formats are refused.
K_HRESULT K_D3D9FillDepth(const K_D3D9SurfaceView& view, const K_RECT& rect, float z) {
  if (!K_D3D9IsDepthFormat(view.format)) return K_D3DERR_INVALIDCALL;
  K_ULONGLONG value = K_D3D9QuantizeDepth(view.format, z);
  // Only the format's layout is taken from this word; its pointer into the view is not used.
  const DepthWord w = DepthWordAt(view, 0, 0);
  const K_DWORD depth = K_DWORD(value) & w.depthMask;
  // D16, D24X8 and D32 take the repeated-pattern path, with D24X8's spare ones included in the
  // pattern.
  if (w.stencilMask == 0) {
    // Nothing to keep: every word is the same.
    K_BYTE pattern[4];
    if (w.wide) WriteU32(pattern, depth | w.spare);
    else WriteU16(pattern, depth);
    FillRows(view, rect, pattern, w.wide ? 4 : 2);
    return K_D3D_OK;
  }
  const K_DWORD stencilBits = w.stencilMask << w.stencilShift;
  // Formats with stencil read each word, keep its stencil bits, and add the depth and any spare
  // bits.
  ChangeDepthWords(view, rect, w.wide, [&](K_DWORD old) { return depth | (old & stencilBits) | w.spare; });
  return K_D3D_OK;
}

// Only formats with stencil bits are accepted. Depth bits are kept and the value is cut to the
// stencil width.
K_HRESULT K_D3D9FillStencil(const K_D3D9SurfaceView& view, const K_RECT& rect, K_DWORD stencil) {
  if (K_D3D9StencilBits(view.format) == 0) return K_D3DERR_INVALIDCALL;
  const DepthWord w = DepthWordAt(view, 0, 0);
  const K_DWORD stencilBits = w.stencilMask << w.stencilShift;
  // Example: in D15S1, stencil 3 keeps only 1 and so sets bit 15.
  const K_DWORD value = (stencil & w.stencilMask) << w.stencilShift;
  ChangeDepthWords(view, rect, w.wide, [&](K_DWORD old) { return (old & ~stencilBits) | value | w.spare; });
  return K_D3D_OK;
}

// Copies srcRect to dstRect, scaling by point or bilinear sampling. Both formats must be known and
// both rectangles non-empty. The rectangles must lie inside their views.
K_HRESULT K_D3D9StretchView(const K_D3D9SurfaceView& src, const K_RECT& srcRect, const K_D3D9SurfaceView& dst,
                            const K_RECT& dstRect, K_DWORD filter) {
  K_D3D9FormatLayout sl, dl;
  if (!K_D3D9GetFormatLayout(src.format, &sl) || !K_D3D9GetFormatLayout(dst.format, &dl)) return K_D3DERR_INVALIDCALL;
  K_LONG sw = srcRect.right - srcRect.left, sh = srcRect.bottom - srcRect.top;
  K_LONG dw = dstRect.right - dstRect.left, dh = dstRect.bottom - dstRect.top;
  if (sw <= 0 || sh <= 0 || dw <= 0 || dh <= 0) return K_D3DERR_INVALIDCALL;
  bool sameSize = sw == dw && sh == dh;
  // Equal formats of equal size: a byte copy (also depth and whole DXT blocks).
  if (src.format == dst.format && sameSize && !sl.planar && sl.blockWidth == 1) {
    // Each row moves as raw bytes, so depth layouts copy exactly, stencil included.
    for (K_LONG y = 0; y < sh; ++y)
      std::memmove(dst.bits + K_SIZE_T(dstRect.top + y) * K_SIZE_T(dst.pitch) + K_SIZE_T(dstRect.left) * dl.blockBytes,
                   src.bits + K_SIZE_T(srcRect.top + y) * K_SIZE_T(src.pitch) + K_SIZE_T(srcRect.left) * sl.blockBytes,
                   K_SIZE_T(sw) * sl.blockBytes);
    return K_D3D_OK;
  }
  // Past the byte copy, the destination must be a 1x1 non-planar format and neither side may be
  // depth. Packed YUV has block width 2, so it is refused as a destination but may still be a
  // source.
  if (dl.blockWidth != 1 || dl.blockHeight != 1 || dl.planar || sl.depth || dl.depth) return K_D3DERR_INVALIDCALL;
  // Linear filtering is skipped at equal sizes, where every destination centre lands on a source
  // centre.
  bool linear = filter == K_D3DTEXF_LINEAR && !sameSize;
  // A copy within one surface reads the source as it was before the copy started.
  bool overlap = src.bits == dst.bits;
  float row[4];
  // On overlap every result is staged as 4 floats per destination texel before any write. A failed
  // allocation returns INVALIDCALL.
  K_SIZE_T cells = overlap ? K_SIZE_T(dw) * K_SIZE_T(dh) * 4 : 0;
  float* staged = overlap ? new (std::nothrow) float[cells] : nullptr;
  if (overlap && !staged) return K_D3DERR_INVALIDCALL;
  for (K_LONG dy = 0; dy < dh; ++dy) {
    for (K_LONG dx = 0; dx < dw; ++dx) {
      // Without staging, one scratch texel is reused and written out at once.
      float* out = staged ? staged + (K_SIZE_T(dy) * dw + dx) * 4 : row;
      if (!linear) {
        // Maps the destination centre back into the source: floor((2dx+1)*sw / (2dw)). With sw 4
        // and dw 2 this reads columns 1 and 3.
        K_LONG sx = srcRect.left + K_LONG((K_LONGLONG(2 * dx + 1) * sw) / (2 * K_LONGLONG(dw)));
        K_LONG sy = srcRect.top + K_LONG((K_LONGLONG(2 * dy + 1) * sh) / (2 * K_LONGLONG(dh)));
        K_D3D9ReadTexel(src, K_UINT(sx), K_UINT(sy), out);
      } else {
        // Centre of the destination pixel in source texels, minus half a texel; 8-bit fractions.
        K_LONGLONG fx256 = ((K_LONGLONG(2 * dx + 1) * sw * 256) / (2 * K_LONGLONG(dw))) - 128;
        K_LONGLONG fy256 = ((K_LONGLONG(2 * dy + 1) * sh * 256) / (2 * K_LONGLONG(dh))) - 128;
        // Floor of the 8.8 position, using an arithmetic right shift. With sw 2 and dw 4, dx 0
        // gives 64-128 = -64, so x0 = -1 and fx = 192, which clamps to column 0. dx 1 gives 64, so
        // x0 = 0 and column 1 gets a weight of 64/256.
        K_LONGLONG x0 = fx256 >> 8, y0 = fy256 >> 8;
        int fx = int(fx256 & 255), fy = int(fy256 & 255);
        // Neighbours outside the source rectangle clamp to its edges, so edge texels repeat.
        auto clampX = [&](K_LONGLONG x) { return K_UINT(srcRect.left + (x < 0 ? 0 : (x >= sw ? sw - 1 : x))); };
        auto clampY = [&](K_LONGLONG y) { return K_UINT(srcRect.top + (y < 0 ? 0 : (y >= sh ? sh - 1 : y))); };
        float t00[4], t10[4], t01[4], t11[4];
        K_D3D9ReadTexel(src, clampX(x0), clampY(y0), t00);
        K_D3D9ReadTexel(src, clampX(x0 + 1), clampY(y0), t10);
        K_D3D9ReadTexel(src, clampX(x0), clampY(y0 + 1), t01);
        K_D3D9ReadTexel(src, clampX(x0 + 1), clampY(y0 + 1), t11);
        float wx0 = float(256 - fx), wx1 = float(fx), wy0 = float(256 - fy), wy1 = float(fy);
        // Each axis's weights sum to 256, so dividing by 65536 normalises the result.
        for (int i = 0; i < 4; ++i)
          out[i] = ((t00[i] * wx0 + t10[i] * wx1) * wy0 + (t01[i] * wx0 + t11[i] * wx1) * wy1) / 65536.0f;
      }
      if (!staged) K_D3D9WriteTexel(dst, K_UINT(dstRect.left + dx), K_UINT(dstRect.top + dy), out);
    }
  }
  // The second pass writes the staged results only after every read from the shared surface is
  // done.
  if (staged) {
    for (K_LONG dy = 0; dy < dh; ++dy)
      for (K_LONG dx = 0; dx < dw; ++dx)
        K_D3D9WriteTexel(dst, K_UINT(dstRect.left + dx), K_UINT(dstRect.top + dy),
                         staged + (K_SIZE_T(dy) * dw + dx) * 4);
    delete[] staged;
  }
  return K_D3D_OK;
}
