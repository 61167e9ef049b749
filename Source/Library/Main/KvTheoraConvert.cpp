// The conversion of the Theora decoder's pictures (three planes of 8-bit samples) to 32-bit XRGB. A 4:2:0 picture
// converts in integers through BT.601 factors times 16384, every other layout in single-precision floats, as the
// decoder always has. Whole runs of eight pixels go through SSE2 with the same factors and float operations in the
// same order, so the results are those of the per-pixel form exactly; the per-pixel form stays for the ends of
// rows, for plane size ratios other than 1 and 2, and for tests.
//
// Depends on: the stock entry of KvMovieInternal.h, BaseImage.
#include <algorithm>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "Library/Main/KvMovieInternal.h"

namespace {

// The tables of the conversion: BT.601 factors times 16384, and the clamp to 0 .. 255 for sums -512 .. 767.
std::uint8_t YuvClampTable[1280];
int VToRed[256], UToGreen[256], VToGreen[256], UToBlue[256], YToAll[256];
bool YuvTablesBuilt = false;

inline std::uint8_t Clamp(int value) { return YuvClampTable[value + 512]; }

void ConvertIntegerPixel(int y, int u, int v, std::uint8_t* out) {
  ConvertYuvPixel(y, u, v, out, out + 1, out + 2);
  out[3] = 255;
}

void ConvertFloatPixel(int y, int u, int v, std::uint8_t* out) {
  const float luma = static_cast<float>(y - 16) * 1.164f;
  const float channel[3] = {luma + 2.018f * static_cast<float>(u - 128),
                            luma - 0.391f * static_cast<float>(u - 128) - 0.813f * static_cast<float>(v - 128),
                            luma + 1.596f * static_cast<float>(v - 128)};
  for (int i = 0; i < 3; ++i) {
    const int value = static_cast<int>(channel[i]);
    out[i] = static_cast<std::uint8_t>(value < 0 ? 0 : value > 255 ? 255 : value);
  }
  out[3] = 255;
}

// One row of pixels, or two that share their chroma row (4:2:0 rows in pairs), and where they go.
struct RowPair {
  const std::uint8_t* Y[2];
  std::uint8_t* Out[2];
  int Rows;  // 1 or 2

  RowPair From(int x) const {
    return {{Y[0] + x, Y[1] + x}, {Out[0] + 4 * x, Out[1] + 4 * x}, Rows};
  }
};

// `count` pixels of each row from `rows.Y`, their chroma from `u` and `v` at one sample a pixel or, with
// `halfChroma`, one sample for each pair of pixels starting at the first.
using RowConverter = void (*)(const RowPair& rows, const std::uint8_t* u, const std::uint8_t* v, int count,
                              bool halfChroma);

template <void (*Pixel)(int, int, int, std::uint8_t*)>
void ConvertRowsPerPixel(const RowPair& rows, const std::uint8_t* u, const std::uint8_t* v, int count,
                         bool halfChroma) {
  for (int r = 0; r < rows.Rows; ++r)
    for (int x = 0; x < count; ++x) {
      const int c = halfChroma ? x / 2 : x;
      Pixel(rows.Y[r][x], u[c], v[c], rows.Out[r] + 4 * x);
    }
}

#if defined(__SSE2__)

// Eight chroma samples for eight pixels, widened to 16 bits less 128: with `halfChroma` the first four samples,
// each standing twice.
inline void LoadChroma(const std::uint8_t* u, const std::uint8_t* v, bool halfChroma, __m128i* u16, __m128i* v16) {
  const __m128i zero = _mm_setzero_si128();
  __m128i us, vs;
  if (halfChroma) {
    std::int32_t u4, v4;
    std::memcpy(&u4, u, 4);
    std::memcpy(&v4, v, 4);
    us = _mm_unpacklo_epi8(_mm_cvtsi32_si128(u4), _mm_cvtsi32_si128(u4));
    vs = _mm_unpacklo_epi8(_mm_cvtsi32_si128(v4), _mm_cvtsi32_si128(v4));
  } else {
    us = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(u));
    vs = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(v));
  }
  const __m128i bias = _mm_set1_epi16(128);
  *u16 = _mm_sub_epi16(_mm_unpacklo_epi8(us, zero), bias);
  *v16 = _mm_sub_epi16(_mm_unpacklo_epi8(vs, zero), bias);
}

// Eight pixels of blue, green and red (16-bit lanes, any range) into 32 bytes of B, G, R, 255, clamping to 0 .. 255.
inline void StoreXrgb(__m128i b, __m128i g, __m128i r, std::uint8_t* out) {
  const __m128i bg = _mm_unpacklo_epi8(_mm_packus_epi16(b, b), _mm_packus_epi16(g, g));
  const __m128i ra = _mm_unpacklo_epi8(_mm_packus_epi16(r, r), _mm_set1_epi8(-1));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_unpacklo_epi16(bg, ra));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16), _mm_unpackhi_epi16(bg, ra));
}

// A sum divided by 16384 as the per-pixel form's clamped quotient sees it: the shift rounds a negative sum down
// where the division truncates, but either quotient of a negative sum clamps to 0.
inline __m128i DivideBy16384(__m128i sum) { return _mm_srai_epi32(sum, 14); }

// The integer form of eight pixels a row: (19070 (Y - 16) + chroma term) / 16384 per channel, the chroma terms made
// once for both rows by pmaddwd from sample pairs (33062 does not fit 16 bits: U + U times 16531 makes it).
void ConvertRowsInteger(const RowPair& rows, const std::uint8_t* u, const std::uint8_t* v, int count,
                        bool halfChroma) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i blueFactor = _mm_set1_epi16(16531);
  const __m128i redFactor = _mm_set1_epi16(13074);
  const __m128i greenFactors = _mm_set_epi16(-13320, -6406, -13320, -6406, -13320, -6406, -13320, -6406);
  const __m128i lumaFactor = _mm_set1_epi16(19070);
  int x = 0;
  for (; x + 8 <= count; x += 8) {
    const int c = halfChroma ? x / 2 : x;
    __m128i u16, v16;
    LoadChroma(u + c, v + c, halfChroma, &u16, &v16);
    const __m128i blue[2] = {_mm_madd_epi16(_mm_unpacklo_epi16(u16, u16), blueFactor),
                             _mm_madd_epi16(_mm_unpackhi_epi16(u16, u16), blueFactor)};
    const __m128i green[2] = {_mm_madd_epi16(_mm_unpacklo_epi16(u16, v16), greenFactors),
                              _mm_madd_epi16(_mm_unpackhi_epi16(u16, v16), greenFactors)};
    const __m128i red[2] = {_mm_madd_epi16(_mm_unpacklo_epi16(v16, v16), redFactor),
                            _mm_madd_epi16(_mm_unpackhi_epi16(v16, v16), redFactor)};
    for (int r = 0; r < rows.Rows; ++r) {
      const __m128i y16 = _mm_sub_epi16(
          _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(rows.Y[r] + x)), zero),
          _mm_set1_epi16(16));
      const __m128i productLow = _mm_mullo_epi16(y16, lumaFactor), productHigh = _mm_mulhi_epi16(y16, lumaFactor);
      const __m128i t[2] = {_mm_unpacklo_epi16(productLow, productHigh),
                            _mm_unpackhi_epi16(productLow, productHigh)};
      auto channel = [&t](const __m128i* term) {
        return _mm_packs_epi32(DivideBy16384(_mm_add_epi32(t[0], term[0])),
                               DivideBy16384(_mm_add_epi32(t[1], term[1])));
      };
      StoreXrgb(channel(blue), channel(green), channel(red), rows.Out[r] + 4 * x);
    }
  }
  const int c = halfChroma ? x / 2 : x;
  ConvertRowsPerPixel<ConvertIntegerPixel>(rows.From(x), u + c, v + c, count - x, halfChroma);
}

// Four signed 16-bit lanes (the low or high half) as floats.
inline __m128 LowToFloat(__m128i v) { return _mm_cvtepi32_ps(_mm_srai_epi32(_mm_unpacklo_epi16(v, v), 16)); }
inline __m128 HighToFloat(__m128i v) { return _mm_cvtepi32_ps(_mm_srai_epi32(_mm_unpackhi_epi16(v, v), 16)); }

// The float form of eight pixels a row, each operation in the per-pixel form's order (the chroma products made once
// for both rows), truncated as a cast truncates.
void ConvertRowsFloat(const RowPair& rows, const std::uint8_t* u, const std::uint8_t* v, int count,
                      bool halfChroma) {
  const __m128i zero = _mm_setzero_si128();
  int x = 0;
  for (; x + 8 <= count; x += 8) {
    const int c = halfChroma ? x / 2 : x;
    __m128i u16, v16;
    LoadChroma(u + c, v + c, halfChroma, &u16, &v16);
    const __m128 uf[2] = {LowToFloat(u16), HighToFloat(u16)};
    const __m128 vf[2] = {LowToFloat(v16), HighToFloat(v16)};
    __m128 blue[2], greenU[2], greenV[2], red[2];
    for (int half = 0; half < 2; ++half) {
      blue[half] = _mm_mul_ps(_mm_set1_ps(2.018f), uf[half]);
      greenU[half] = _mm_mul_ps(_mm_set1_ps(0.391f), uf[half]);
      greenV[half] = _mm_mul_ps(_mm_set1_ps(0.813f), vf[half]);
      red[half] = _mm_mul_ps(_mm_set1_ps(1.596f), vf[half]);
    }
    for (int r = 0; r < rows.Rows; ++r) {
      const __m128i y16 = _mm_sub_epi16(
          _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(rows.Y[r] + x)), zero),
          _mm_set1_epi16(16));
      const __m128 luma[2] = {_mm_mul_ps(LowToFloat(y16), _mm_set1_ps(1.164f)),
                              _mm_mul_ps(HighToFloat(y16), _mm_set1_ps(1.164f))};
      __m128i channel[3][2];
      for (int half = 0; half < 2; ++half) {
        channel[0][half] = _mm_cvttps_epi32(_mm_add_ps(luma[half], blue[half]));
        channel[1][half] = _mm_cvttps_epi32(_mm_sub_ps(_mm_sub_ps(luma[half], greenU[half]), greenV[half]));
        channel[2][half] = _mm_cvttps_epi32(_mm_add_ps(luma[half], red[half]));
      }
      StoreXrgb(_mm_packs_epi32(channel[0][0], channel[0][1]), _mm_packs_epi32(channel[1][0], channel[1][1]),
                _mm_packs_epi32(channel[2][0], channel[2][1]), rows.Out[r] + 4 * x);
    }
  }
  const int c = halfChroma ? x / 2 : x;
  ConvertRowsPerPixel<ConvertFloatPixel>(rows.From(x), u + c, v + c, count - x, halfChroma);
}

#else

constexpr RowConverter ConvertRowsInteger = ConvertRowsPerPixel<ConvertIntegerPixel>;
constexpr RowConverter ConvertRowsFloat = ConvertRowsPerPixel<ConvertFloatPixel>;

#endif

// The part of the picture that lies inside both the planes and the image; false when nothing does.
bool ConversionArea(const TheoraFrameStockEntry* e, int offsetX, int offsetY, const BaseImage* image, int* width,
                    int* height) {
  *width = std::min(image->Width, e->YWidth - offsetX);
  *height = std::min(image->Height, e->YHeight - offsetY);
  return *width > 0 && *height > 0 && e->UvWidth > 0 && e->UvHeight > 0;
}

bool Is420(const TheoraFrameStockEntry* e) { return e->YWidth == 2 * e->UvWidth && e->YHeight == 2 * e->UvHeight; }

}  // namespace

void BuildYuvConversionTables() {
  for (int i = -512; i < 768; ++i) YuvClampTable[i + 512] = static_cast<std::uint8_t>(i < 0 ? 0 : i > 255 ? 255 : i);
  for (int s = 0; s < 256; ++s) {
    VToRed[s] = 26148 * (s - 128);
    UToGreen[s] = -6406 * (s - 128);
    VToGreen[s] = -13320 * (s - 128);
    UToBlue[s] = 33062 * (s - 128);
    YToAll[s] = 19070 * (s - 16);
  }
  YuvTablesBuilt = true;
}

int LookUpYuvClamp(int value) { return Clamp(value); }

void ConvertYuvPixel(int y, int u, int v, std::uint8_t* blue, std::uint8_t* green, std::uint8_t* red) {
  const int t = YToAll[y];
  *blue = Clamp((t + UToBlue[u]) / 16384);
  *green = Clamp((t + UToGreen[u] + VToGreen[v]) / 16384);
  *red = Clamp((t + VToRed[v]) / 16384);
}

void ConvertTheoraPlanesToXrgbPerPixel(const TheoraFrameStockEntry* e, int offsetX, int offsetY, BaseImage* image) {
  if (!YuvTablesBuilt) BuildYuvConversionTables();
  int width, height;
  if (!ConversionArea(e, offsetX, offsetY, image, &width, &height)) return;
  const bool is420 = Is420(e);
  // The chroma sample of a pixel is found by the ratio of the planes' sizes.
  for (int row = 0; row < height; ++row) {
    const int sy = row + offsetY;
    const int cy = static_cast<int>(static_cast<long long>(sy) * e->UvHeight / e->YHeight);
    std::uint8_t* out = image->Pixels + static_cast<std::ptrdiff_t>(row) * image->Pitch;
    for (int column = 0; column < width; ++column) {
      const int sx = column + offsetX;
      const int cx = static_cast<int>(static_cast<long long>(sx) * e->UvWidth / e->YWidth);
      const std::ptrdiff_t chroma = static_cast<std::ptrdiff_t>(cy) * e->UvStride + cx;
      const int y = e->Planes[0][static_cast<std::ptrdiff_t>(sy) * e->YStride + sx];
      (is420 ? ConvertIntegerPixel : ConvertFloatPixel)(y, e->Planes[1][chroma], e->Planes[2][chroma],
                                                        out + column * 4);
    }
  }
}

void ConvertTheoraPlanesToXrgb(const TheoraFrameStockEntry* e, int offsetX, int offsetY, BaseImage* image) {
  if (!YuvTablesBuilt) BuildYuvConversionTables();
  int width, height;
  if (!ConversionArea(e, offsetX, offsetY, image, &width, &height)) return;
  // Planes in a ratio of 1 or 2 each way: a chroma sample covers whole pixels, found by a shift.
  const int shiftX = e->YWidth == e->UvWidth ? 0 : e->YWidth == 2 * e->UvWidth ? 1 : -1;
  const int shiftY = e->YHeight == e->UvHeight ? 0 : e->YHeight == 2 * e->UvHeight ? 1 : -1;
  if (shiftX < 0 || shiftY < 0) {
    ConvertTheoraPlanesToXrgbPerPixel(e, offsetX, offsetY, image);
    return;
  }
  const RowConverter convert = Is420(e) ? ConvertRowsInteger : ConvertRowsFloat;
  // With halved chroma and an odd offset, the first pixel of a row shares its sample with the pixel left of the
  // picture; it is converted alone so that the rest start on a pair. With halved rows, rows go in the pairs that
  // share a chroma row.
  const int lead = shiftX == 1 ? offsetX & 1 : 0;
  for (int row = 0; row < height;) {
    const int sy = row + offsetY;
    const int rowCount = shiftY == 1 && (sy & 1) == 0 && row + 1 < height ? 2 : 1;
    const std::uint8_t* y = e->Planes[0] + static_cast<std::ptrdiff_t>(sy) * e->YStride + offsetX;
    std::uint8_t* out = image->Pixels + static_cast<std::ptrdiff_t>(row) * image->Pitch;
    const RowPair rows = {{y, rowCount == 2 ? y + e->YStride : y}, {out, rowCount == 2 ? out + image->Pitch : out},
                          rowCount};
    const std::ptrdiff_t chroma = static_cast<std::ptrdiff_t>(sy >> shiftY) * e->UvStride + (offsetX >> shiftX);
    const std::uint8_t* u = e->Planes[1] + chroma;
    const std::uint8_t* v = e->Planes[2] + chroma;
    if (lead != 0) convert(rows, u, v, 1, false);
    convert(rows.From(lead), u + lead, v + lead, width - lead, shiftX == 1);
    row += rowCount;
  }
}
