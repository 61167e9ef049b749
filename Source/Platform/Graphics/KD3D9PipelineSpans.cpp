// Graphics family: the pipeline's span kernels, the rows of 2D drawing taken whole instead of pixel by pixel
// (FastPathApplies in KD3D9PipelineSpans.h says which draws; the general path of KD3D9PipelineRaster.cpp is
// their oracle). Each pixel goes through the same float operations as the general path, in the same order, or
// through integer steps proven to give the same bytes.
#include <emmintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "Platform/Graphics/KD3D9PipelineSpans.h"

namespace kd3d9 {
namespace {

struct UnitTable {
  float v[256];
  float v5[32];
  float v6[64];
  UnitTable() {
    for (int i = 0; i < 256; ++i) v[i] = float(i) / 255.0f;
    for (int i = 0; i < 32; ++i) v5[i] = float((i << 3) | (i >> 2)) / 255.0f;  // bit replication, as the codec
    for (int i = 0; i < 64; ++i) v6[i] = float((i << 2) | (i >> 4)) / 255.0f;
  }
};
const UnitTable kUnit;

// At stage 0 CURRENT is the diffuse colour.
K_DWORD FastArgument(K_DWORD arg) { return arg == K_D3DTA_CURRENT ? K_D3DTA_DIFFUSE : arg; }

}  // namespace

FastSelect FastSelection(K_DWORD op, K_DWORD arg1, K_DWORD arg2) {
  arg1 = FastArgument(arg1);
  arg2 = FastArgument(arg2);
  auto one = [](K_DWORD arg) {
    return arg == K_D3DTA_TEXTURE ? kSelectTexture : (arg == K_D3DTA_DIFFUSE ? kSelectDiffuse : kSelectNone);
  };
  if (op == K_D3DTOP_SELECTARG1) return one(arg1);
  if (op == K_D3DTOP_SELECTARG2) return one(arg2);
  if (op == K_D3DTOP_MODULATE && one(arg1) != kSelectNone && one(arg2) != kSelectNone && arg1 != arg2)
    return kSelectModulate;  // texture times diffuse; the product is the same in either order
  return kSelectNone;
}

namespace {

inline float FastChannel(FastSelect select, float texture, float diffuse) {
  if (select == kSelectTexture) return texture;
  if (select == kSelectDiffuse) return diffuse;
  return SaturateUnit(texture * diffuse);
}

}  // namespace

bool FastPathApplies(const DrawConfig& dc, const VertexLayout& layout, K_DWORD primitiveType) {
  const K_D3D9PipelineState& st = *dc.state;
  if (!layout.pretransformed || primitiveType < K_D3DPT_TRIANGLELIST || dc.fillMode != K_D3DFILL_SOLID) return false;
  if (dc.fog || dc.specularAdd || dc.depthTest || (dc.hasDepth && dc.depthWrite) || dc.stencil || dc.writeMask != 0xF)
    return false;
  if (dc.stageCount != 1) return false;
  const StageConfig& s = dc.stages[0];
  if (s.resultTemp || FastSelection(s.colorOp, s.colorArg[1], s.colorArg[2]) == kSelectNone ||
      FastSelection(s.alphaOp, s.alphaArg[1], s.alphaArg[2]) == kSelectNone)
    return false;
  if (s.usesTexture && dc.samplers[0].texture) {
    const SamplerConfig& sc = dc.samplers[0];
    K_DWORD f = sc.texture->levels[0].format;
    if (sc.texture->kind != K_D3D9_TEXTURE_2D || (f != K_D3DFMT_A8R8G8B8 && f != K_D3DFMT_X8R8G8B8)) return false;
    if (sc.magFilter != K_D3DTEXF_POINT || sc.minFilter != K_D3DTEXF_POINT || sc.mipFilter != K_D3DTEXF_NONE ||
        sc.maxLevel != 0 || sc.projected)
      return false;
    if (st.stageStates[0][K_D3DTSS_TEXCOORDINDEX] != 0 ||
        st.stageStates[0][K_D3DTSS_TEXTURETRANSFORMFLAGS] != K_D3DTTFF_DISABLE)
      return false;
  }
  if (dc.blend && (dc.srcBlend != K_D3DBLEND_SRCALPHA || dc.dstBlend != K_D3DBLEND_INVSRCALPHA ||
                   dc.blendOp != K_D3DBLENDOP_ADD || dc.separateAlpha))
    return false;
  K_DWORD t = dc.target.format;
  return t == K_D3DFMT_A8R8G8B8 || t == K_D3DFMT_X8R8G8B8 || t == K_D3DFMT_R5G6B5;
}

namespace {

// Whether a byte read as byte / 255 and written back by the rounding rule is the same byte, for every byte: then
// a span that only selects the texture may copy texel bytes.
bool ComputeUnitRoundTrip() {
  for (int c = 0; c < 256; ++c)
    if (UnitToByte(float(c) / 255.0f) != K_DWORD(c)) return false;
  return true;
}
const bool kUnitRoundTrip = ComputeUnitRoundTrip();

// Bytes as R5G6B5 fields, as a target write converts byte / 255; and whether every 5-6-5 pixel read as a float
// and written back is the same pixel (then s * 0 + d * 1 leaves a pixel as it is).
struct Rgb565Table {
  K_DWORD red[256], green[256], blue[256];
  bool roundTrip = true;
  Rgb565Table() {
    for (int c = 0; c < 256; ++c) {
      red[c] = UnitToBits(kUnit.v[c], 31) << 11;
      green[c] = UnitToBits(kUnit.v[c], 63) << 5;
      blue[c] = UnitToBits(kUnit.v[c], 31);
    }
    for (K_DWORD i = 0; i < 32; ++i) roundTrip = roundTrip && UnitToBits(kUnit.v5[i], 31) == i;
    for (K_DWORD i = 0; i < 64; ++i) roundTrip = roundTrip && UnitToBits(kUnit.v6[i], 63) == i;
  }
};
const Rgb565Table k565;

// Writes the stage result s into an R5G6B5 pixel, blended by its alpha over the pixel's value when `blend`.
inline void WriteRgb565(K_BYTE* out, const float s[4], bool blend) {
  float o[3] = {s[0], s[1], s[2]};
  if (blend) {
    K_DWORD old = K_DWORD(out[0]) | (K_DWORD(out[1]) << 8);
    float dst[3] = {kUnit.v5[old >> 11], kUnit.v6[(old >> 5) & 0x3F], kUnit.v5[old & 0x1F]};
    float fd = 1.0f - s[3];
    for (int i = 0; i < 3; ++i) o[i] = s[i] * s[3] + dst[i] * fd;
  }
  K_DWORD value = (UnitToBits(o[0], 31) << 11) | (UnitToBits(o[1], 63) << 5) | UnitToBits(o[2], 31);
  out[0] = K_BYTE(value);
  out[1] = K_BYTE(value >> 8);
}

// A texel taken as is (its colour and alpha bytes) into an R5G6B5 pixel: unblended or opaque, the pixel is the
// texel converted (s * 1 + d * 0 is s); clear, it stays as it is (s * 0 + d * 1 is d, whose bits round-trip); the
// rest blend in floats.
template <bool Blend>
inline void WriteTexelRgb565(K_BYTE* out, const K_BYTE* texel, K_DWORD alphaByte) {
  if (!Blend || alphaByte == 255) {
    K_DWORD value = k565.red[texel[2]] | k565.green[texel[1]] | k565.blue[texel[0]];
    out[0] = K_BYTE(value);
    out[1] = K_BYTE(value >> 8);
    return;
  }
  if (alphaByte == 0 && k565.roundTrip) return;
  const float s[4] = {kUnit.v[texel[2]], kUnit.v[texel[1]], kUnit.v[texel[0]], kUnit.v[alphaByte]};
  WriteRgb565(out, s, true);
}

#if defined(__SSE2__)
// A byte's R5G6B5 field as the target write converts byte / 255 (k565's tables), in integers: the exact value
// c m / 255 + 1/2 (m = 31 or 63) is never within a float's error of a whole number, so the rounded field is
// (c m + 127) / 255, and x / 255 is (x + 1 + (x >> 8)) >> 8 below 65535. Checked against the tables once.
inline __m128i FieldOfBytes(__m128i bytes16, __m128i maximum16) {
  const __m128i x = _mm_add_epi16(_mm_mullo_epi16(bytes16, maximum16), _mm_set1_epi16(127));
  return _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(x, _mm_set1_epi16(1)), _mm_srli_epi16(x, 8)), 8);
}

bool ComputeRgb565Fields() {
  for (int c = 0; c < 256; ++c) {
    alignas(16) std::uint16_t five[8], six[8];
    _mm_store_si128(reinterpret_cast<__m128i*>(five), FieldOfBytes(_mm_set1_epi16(short(c)), _mm_set1_epi16(31)));
    _mm_store_si128(reinterpret_cast<__m128i*>(six), FieldOfBytes(_mm_set1_epi16(short(c)), _mm_set1_epi16(63)));
    if (k565.red[c] != K_DWORD(five[0]) << 11 || k565.blue[c] != five[0] || k565.green[c] != K_DWORD(six[0]) << 5)
      return false;
  }
  return true;
}
const bool kRgb565Fields = ComputeRgb565Fields();

// The lanes whose alpha passes the alpha test (Compare's rule), four 32-bit lanes at a time.
inline __m128i AlphaTestLanes(K_DWORD func, __m128i alpha, __m128i reference) {
  const __m128i greater = _mm_cmpgt_epi32(alpha, reference), equal = _mm_cmpeq_epi32(alpha, reference);
  const __m128i all = _mm_set1_epi32(-1);
  switch (func) {
    case K_D3DCMP_NEVER: return _mm_setzero_si128();
    case K_D3DCMP_LESS: return _mm_andnot_si128(_mm_or_si128(greater, equal), all);
    case K_D3DCMP_EQUAL: return equal;
    case K_D3DCMP_LESSEQUAL: return _mm_andnot_si128(greater, all);
    case K_D3DCMP_GREATER: return greater;
    case K_D3DCMP_NOTEQUAL: return _mm_andnot_si128(equal, all);
    case K_D3DCMP_GREATEREQUAL: return _mm_or_si128(greater, equal);
    default: return all;
  }
}

// Four texels of a stepped span (texel index (y + k step) >> 8), as 0xAARRGGBB words. Gathered in registers: four
// stores read back as one vector would stall on the store forwarding.
inline __m128i SteppedTexels4(const K_BYTE* texRow, i64 y, i64 step) {
  if (step == 256) return _mm_loadu_si128(reinterpret_cast<const __m128i*>(texRow + K_SIZE_T(y >> 8) * 4));
  auto texel = [&](int k) {
    std::int32_t t;
    std::memcpy(&t, texRow + K_SIZE_T((y + k * step) >> 8) * 4, 4);
    return _mm_cvtsi32_si128(t);
  };
  return _mm_unpacklo_epi64(_mm_unpacklo_epi32(texel(0), texel(1)), _mm_unpacklo_epi32(texel(2), texel(3)));
}

// WriteTexelRgb565 over a stepped span, eight pixels at a time: the alpha test, then opaque texels (and every
// texel without blending) converted in integers, clear ones kept; a group with a texel between clear and opaque
// goes pixel by pixel. Returns the first pixel left to the caller (fewer than eight).
template <bool Blend>
int SteppedTexelsRgb565(const DrawConfig& dc, const K_BYTE* texRow, i64 y, i64 step, bool opaqueTexture, K_BYTE* row,
                        int x0, int x1) {
  const __m128i reference = _mm_set1_epi32(int(dc.alphaRef)), byteMask = _mm_set1_epi32(0xFF);
  const __m128i opaque = _mm_set1_epi32(255), zero = _mm_setzero_si128();
  int px = x0;
  for (; px + 7 <= x1; px += 8, y += 8 * step) {
    const __m128i t[2] = {SteppedTexels4(texRow, y, step), SteppedTexels4(texRow, y + 4 * step, step)};
    __m128i write[2];
    bool partial = false;
    for (int h = 0; h < 2; ++h) {
      const __m128i alpha = opaqueTexture ? opaque : _mm_srli_epi32(t[h], 24);
      write[h] = dc.alphaTest ? AlphaTestLanes(dc.alphaFunc, alpha, reference) : _mm_set1_epi32(-1);
      if (Blend) {
        // Clear texels leave the pixel as it was (its bits round-trip); the ones between need floats.
        const __m128i isOpaque = _mm_cmpeq_epi32(alpha, opaque);
        const __m128i between = _mm_andnot_si128(_mm_or_si128(isOpaque, k565.roundTrip ? _mm_cmpeq_epi32(alpha, zero)
                                                                                        : zero),
                                                 write[h]);
        partial = partial || _mm_movemask_epi8(between) != 0;
        write[h] = _mm_and_si128(write[h], isOpaque);
      }
    }
    K_BYTE* out = row + 2 * px;
    if (partial) {
      for (int k = 0; k < 8; ++k) {
        const K_BYTE* texel = texRow + K_SIZE_T((y + k * step) >> 8) * 4;
        K_DWORD alphaByte = opaqueTexture ? 255 : texel[3];
        if (dc.alphaTest && !Compare(dc.alphaFunc, alphaByte, dc.alphaRef)) continue;
        WriteTexelRgb565<Blend>(out + 2 * k, texel, alphaByte);
      }
      continue;
    }
    const __m128i mask = _mm_packs_epi32(write[0], write[1]);
    if (_mm_movemask_epi8(mask) == 0) continue;
    auto channel = [&](int shift) {
      return _mm_packs_epi32(_mm_and_si128(_mm_srli_epi32(t[0], shift), byteMask),
                             _mm_and_si128(_mm_srli_epi32(t[1], shift), byteMask));
    };
    const __m128i five = _mm_set1_epi16(31), six = _mm_set1_epi16(63);
    const __m128i value = _mm_or_si128(_mm_or_si128(_mm_slli_epi16(FieldOfBytes(channel(16), five), 11),
                                                    _mm_slli_epi16(FieldOfBytes(channel(8), six), 5)),
                                       FieldOfBytes(channel(0), five));
    const __m128i old = _mm_loadu_si128(reinterpret_cast<const __m128i*>(out));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out),
                     _mm_or_si128(_mm_and_si128(mask, value), _mm_andnot_si128(mask, old)));
  }
  return px;
}
#endif

template <K_DWORD TargetFormat, bool Blend, FastSelect Colour, FastSelect Alpha>
void FastSpan(const DrawConfig& dc, const Prim& p, const float* v0, const float* v1, const float* v2,
              const double* planes, int py, int x0, int x1, i64 e0, i64 e1, i64 e2) {
  constexpr bool kNeedTexture = Colour != kSelectDiffuse || Alpha != kSelectDiffuse;
  constexpr bool kNeedDiffuse = Colour != kSelectTexture || Alpha != kSelectTexture;
  const SamplerConfig& sc = dc.samplers[0];
  bool textured = kNeedTexture && sc.texture;
  const K_D3D9SurfaceView* tex = textured ? &sc.texture->levels[0] : nullptr;
  bool opaqueTexture = textured && tex->format == K_D3DFMT_X8R8G8B8;
  constexpr int u = kAttrTex, v = kAttrTex + 1;
  // Affine triangles: the row's start of each attribute plane (see PlaneRow).
  double dy = double(py) - p.planeY;
  double rowU = planes ? PlaneRow(planes, v0, u, dy) : 0.0, rowV = planes ? PlaneRow(planes, v0, v, dy) : 0.0;
  double rowD[4] = {0, 0, 0, 0};
  if (planes && !dc.flat)
    for (int i = 0; i < 4; ++i) rowD[i] = PlaneRow(planes, v0, kAttrDiffuse + i, dy);
  double slopeU = planes ? planes[2 * u] : 0.0, slopeV = planes ? planes[2 * v] : 0.0;
  i64 width = textured ? i64(tex->width) : 1, height = textured ? i64(tex->height) : 1;
  K_BYTE* row = dc.target.bits + K_SIZE_T(py) * K_SIZE_T(dc.target.pitch);
  // A diffuse colour constant along an affine span (no x slope) is the same float at every pixel up to the sign of
  // a zero, which the stage's saturation and the UNORM targets do not keep.
  bool constantDiffuse = kNeedDiffuse && planes && !dc.flat;
  for (int i = 0; i < 4 && constantDiffuse; ++i) constantDiffuse = planes[2 * (kAttrDiffuse + i)] == 0.0;
  float flatD[4] = {1.0f, 1.0f, 1.0f, 1.0f};
  if (dc.flat)
    for (int i = 0; i < 4; ++i) flatD[i] = p.flat[i];
  if (constantDiffuse)
    for (int i = 0; i < 4; ++i) flatD[i] = float(rowD[i]);
  // Whether colour and alpha are the texture's own values: selected, or modulated by a flat or constant 1.0 (t * 1
  // is t).
  auto isTexture = [&](FastSelect select, int first, int count) {
    if (select == kSelectTexture) return true;
    if (select != kSelectModulate || !(dc.flat || constantDiffuse)) return false;
    for (int i = first; i < first + count; ++i)
      if (flatD[i] != 1.0f) return false;
    return true;
  };
  bool texelAsIs = textured && kUnitRoundTrip && isTexture(Colour, 0, 3) && isTexture(Alpha, 3, 1);
  // The texture as is, without blending, into a 32-bit target: the bytes are the texel's.
  constexpr bool kCopyable =
      Colour != kSelectDiffuse && Alpha != kSelectDiffuse && !Blend && TargetFormat != K_D3DFMT_R5G6B5;
  bool copy = kCopyable && texelAsIs && !dc.alphaTest;
  // The texture as is, blended by its alpha into a 32-bit target: integer blending gives the same bytes.
  constexpr bool kIntegerBlend =
      Colour != kSelectDiffuse && Alpha != kSelectDiffuse && Blend && TargetFormat != K_D3DFMT_R5G6B5;
  bool integerBlend = kIntegerBlend && texelAsIs;
  // The texture as is into a 16-bit target: opaque and clear texels need no floats.
  constexpr bool kRgb565AsIs = TargetFormat == K_D3DFMT_R5G6B5 && Colour != kSelectDiffuse && Alpha != kSelectDiffuse;
  // An affine span whose v does not change along x (rowV + 0 * dx is rowV) reads one texel row.
  bool rowConstantV = planes && textured && slopeV == 0.0;
  // A shader drawn as stages reads its coordinates as floats.
  auto coordinate = [&dc](double c) { return dc.floatTexCoords ? double(float(c)) : c; };
  i64 rowTy = rowConstantV ? SnapTexel(TexelCoordinate(coordinate(rowV), tex->height)) >> 8 : 0;
  if (rowConstantV && (rowTy < 0 || rowTy >= height)) rowTy = AddressTexel(rowTy, height, sc.addressV);
  // Stepped spans (1:1 and integer-scaled sprites): the texel of each pixel is known without per-pixel floats.
  i64 firstY = 0, stepY = 0;
  bool stepped = false;
  if (rowConstantV && rowTy >= 0 &&
      SteppedTexels(rowU, slopeU, p.planeX, x0, x1, tex->width, dc.floatTexCoords, &firstY, &stepY)) {
    i64 lastY = firstY + stepY * (x1 - x0);
    stepped = (firstY >> 8) >= 0 && (firstY >> 8) < width && (lastY >> 8) >= 0 && (lastY >> 8) < width;
  }
#if defined(__SSE2__)
  // Modulated texels blended into a 32-bit target go four channels at a time.
  constexpr bool kVectorBlend = Colour == kSelectModulate && Alpha == kSelectModulate && Blend &&
                                TargetFormat != K_D3DFMT_R5G6B5;
  const __m128 uniformD = _mm_setr_ps(flatD[0], flatD[1], flatD[2], flatD[3]);
#endif
  if constexpr (kRgb565AsIs) {
    if (texelAsIs && stepped) {  // the loop below without per-pixel coordinates
      const K_BYTE* texRow = tex->bits + K_SIZE_T(rowTy) * K_SIZE_T(tex->pitch);
      int px = x0;
#if defined(__SSE2__)
      if (kRgb565Fields) px = SteppedTexelsRgb565<Blend>(dc, texRow, firstY, stepY, opaqueTexture, row, x0, x1);
#endif
      for (i64 y = firstY + stepY * (px - x0); px <= x1; ++px, y += stepY) {
        const K_BYTE* texel = texRow + K_SIZE_T(y >> 8) * 4;
        K_DWORD alphaByte = opaqueTexture ? 255 : texel[3];
        if (dc.alphaTest && !Compare(dc.alphaFunc, alphaByte, dc.alphaRef)) continue;
        WriteTexelRgb565<Blend>(row + 2 * px, texel, alphaByte);
      }
      return;
    }
  }
  if (copy || integerBlend) {
    if (stepped) {
      const K_BYTE* texRow = tex->bits + K_SIZE_T(rowTy) * K_SIZE_T(tex->pitch);
      i64 y = firstY;
      int px = x0;
#if defined(__SSE2__)
      if (integerBlend && !dc.alphaTest) {
        // The integer blend below on two pixels at once: every channel product fits 16 bits (at most 255 * 255),
        // and so does x + 1 + (x >> 8).
        const __m128i zero = _mm_setzero_si128(), c127 = _mm_set1_epi16(127), c1 = _mm_set1_epi16(1),
                      c255 = _mm_set1_epi16(255);
        const std::int32_t opaque = opaqueTexture ? std::int32_t(0xFF000000u) : 0;
        for (; px + 1 <= x1; px += 2, y += 2 * stepY) {
          std::int32_t first, second;
          std::memcpy(&first, texRow + K_SIZE_T(y >> 8) * 4, 4);
          std::memcpy(&second, texRow + K_SIZE_T((y + stepY) >> 8) * 4, 4);
          __m128i src = _mm_unpacklo_epi8(_mm_set_epi32(0, 0, second | opaque, first | opaque), zero);
          K_BYTE* out = row + 4 * px;
          __m128i dst = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(out)), zero);
          __m128i alpha = _mm_shufflehi_epi16(_mm_shufflelo_epi16(src, 0xFF), 0xFF);
          __m128i x = _mm_add_epi16(
              _mm_add_epi16(_mm_mullo_epi16(src, alpha), _mm_mullo_epi16(dst, _mm_sub_epi16(c255, alpha))), c127);
          x = _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(x, c1), _mm_srli_epi16(x, 8)), 8);
          __m128i bytes = _mm_packus_epi16(x, zero);
          if (TargetFormat == K_D3DFMT_X8R8G8B8) bytes = _mm_or_si128(bytes, _mm_set_epi32(0, 0, -16777216, -16777216));
          _mm_storel_epi64(reinterpret_cast<__m128i*>(out), bytes);
        }
      }
#endif
      for (; px <= x1; ++px, y += stepY) {
        const K_BYTE* texel = texRow + K_SIZE_T(y >> 8) * 4;
        K_BYTE* out = row + 4 * px;
        K_DWORD alphaByte = opaqueTexture ? 255 : texel[3];
        if (copy) {
          out[0] = texel[0];
          out[1] = texel[1];
          out[2] = texel[2];
          out[3] = (TargetFormat == K_D3DFMT_X8R8G8B8 || opaqueTexture) ? 255 : texel[3];
          continue;
        }
        if (dc.alphaTest && !Compare(dc.alphaFunc, alphaByte, dc.alphaRef)) continue;
        K_DWORD inverse = 255 - alphaByte;
        for (int i = 0; i < 3; ++i) {
          K_DWORD x = K_DWORD(texel[i]) * alphaByte + K_DWORD(out[i]) * inverse + 127;
          out[i] = K_BYTE((x + 1 + (x >> 8)) >> 8);
        }
        if (TargetFormat == K_D3DFMT_X8R8G8B8) {
          out[3] = 255;
        } else {
          K_DWORD x = alphaByte * alphaByte + K_DWORD(out[3]) * inverse + 127;
          out[3] = K_BYTE((x + 1 + (x >> 8)) >> 8);
        }
      }
      return;
    }
  }
  for (int px = x0; px <= x1; ++px) {
    double c0 = 0, c1 = 0, c2 = 0, inv = 0, dx = double(px) - p.planeX;
    if (!planes) {
      i64 l0 = e0 + p.a[0] * px, l1 = e1 + p.a[1] * px, l2 = e2 + p.a[2] * px;
      c0 = double(l0) * p.q[0], c1 = double(l1) * p.q[1], c2 = double(l2) * p.q[2];
      inv = 1.0 / (c0 + c1 + c2);
    }
    float d[4] = {flatD[0], flatD[1], flatD[2], flatD[3]};
    if constexpr (kNeedDiffuse) {
      if (!dc.flat && !constantDiffuse) {
        for (int i = 0; i < 4; ++i)
          d[i] = planes ? float(rowD[i] + planes[2 * (kAttrDiffuse + i)] * dx)
                        : float((c0 * double(v0[i]) + c1 * double(v1[i]) + c2 * double(v2[i])) * inv);
      }
    }
    // The texel as four scalars: kept out of an array, whose piecewise stores a vector load would stall on.
    float t0 = 1.0f, t1 = 1.0f, t2 = 1.0f, t3 = 1.0f;
    const K_BYTE* texel = nullptr;
    if (textured) {
      i64 tx, ty = rowTy;
      if (stepped) {
        tx = (firstY + stepY * (px - x0)) >> 8;
      } else {
        double uu = planes ? rowU + slopeU * dx : (c0 * double(v0[u]) + c1 * double(v1[u]) + c2 * double(v2[u])) * inv;
        tx = SnapTexel(TexelCoordinate(coordinate(uu), tex->width)) >> 8;
        if (tx < 0 || tx >= width) tx = AddressTexel(tx, width, sc.addressU);
      }
      if (!rowConstantV) {
        double vv = planes ? rowV + slopeV * dx : (c0 * double(v0[v]) + c1 * double(v1[v]) + c2 * double(v2[v])) * inv;
        ty = SnapTexel(TexelCoordinate(coordinate(vv), tex->height)) >> 8;
        if (ty < 0 || ty >= height) ty = AddressTexel(ty, height, sc.addressV);
      }
      if (tx < 0 || ty < 0) {
        t0 = sc.border[0], t1 = sc.border[1], t2 = sc.border[2], t3 = sc.border[3];
      } else {
        texel = tex->bits + K_SIZE_T(ty) * K_SIZE_T(tex->pitch) + K_SIZE_T(tx) * 4;
        if (copy) {
          K_BYTE* out = row + 4 * px;
          out[0] = texel[0];
          out[1] = texel[1];
          out[2] = texel[2];
          out[3] = (TargetFormat == K_D3DFMT_X8R8G8B8 || opaqueTexture) ? 255 : texel[3];
          continue;
        }
        if constexpr (kIntegerBlend) {
          if (integerBlend) {
            // s a + d (1 - a) in floats, rounded, is (S A + D (255 - A) + 127) / 255 in integers for every byte
            // triple (the exact value is never within float error of a half; checked exhaustively).
            K_DWORD alphaByte = opaqueTexture ? 255 : texel[3];
            if (dc.alphaTest && !Compare(dc.alphaFunc, alphaByte, dc.alphaRef)) continue;
            K_BYTE* out = row + 4 * px;
            K_DWORD inverse = 255 - alphaByte;
            auto mix = [&](K_DWORD src, K_DWORD dst) {
              K_DWORD x = src * alphaByte + dst * inverse + 127;
              return K_BYTE((x + 1 + (x >> 8)) >> 8);  // x / 255 for x < 65535
            };
            out[0] = mix(texel[0], out[0]);
            out[1] = mix(texel[1], out[1]);
            out[2] = mix(texel[2], out[2]);
            out[3] = TargetFormat == K_D3DFMT_X8R8G8B8 ? 255 : mix(alphaByte, out[3]);
            continue;
          }
        }
        if constexpr (kRgb565AsIs) {
          if (texelAsIs) {
            K_DWORD alphaByte = opaqueTexture ? 255 : texel[3];
            if (dc.alphaTest && !Compare(dc.alphaFunc, alphaByte, dc.alphaRef)) continue;
            WriteTexelRgb565<Blend>(row + 2 * px, texel, alphaByte);
            continue;
          }
        }
        t0 = kUnit.v[texel[2]];
        t1 = kUnit.v[texel[1]];
        t2 = kUnit.v[texel[0]];
        t3 = opaqueTexture ? 1.0f : kUnit.v[texel[3]];
      }
    }
#if defined(__SSE2__)
    if constexpr (kVectorBlend) {
      if (texel != nullptr) {  // the scalar code below, four channels at once
        const __m128 zero = _mm_setzero_ps(), one = _mm_set1_ps(1.0f);
        __m128 dv = (dc.flat || constantDiffuse) ? uniformD : _mm_setr_ps(d[0], d[1], d[2], d[3]);
        __m128 sv = _mm_min_ps(_mm_max_ps(_mm_mul_ps(_mm_setr_ps(t0, t1, t2, t3), dv), zero), one);
        float alpha = _mm_cvtss_f32(_mm_shuffle_ps(sv, sv, _MM_SHUFFLE(3, 3, 3, 3)));
        if (dc.alphaTest && !Compare(dc.alphaFunc, UnitToByte(alpha), dc.alphaRef)) continue;
        if (TargetFormat == K_D3DFMT_A8R8G8B8 && kUnitRoundTrip && alpha == 0.0f) continue;
        K_BYTE* out = row + 4 * px;
        __m128 dst = _mm_setr_ps(kUnit.v[out[2]], kUnit.v[out[1]], kUnit.v[out[0]],
                                 TargetFormat == K_D3DFMT_X8R8G8B8 ? 1.0f : kUnit.v[out[3]]);
        __m128 av = _mm_set1_ps(alpha);
        __m128 o = _mm_add_ps(_mm_mul_ps(sv, av), _mm_mul_ps(dst, _mm_sub_ps(one, av)));
        // UnitToByte: 0 at or below 0 (and NaN), 255 at or above 1, else v * 255 + 0.5 truncated.
        __m128 clamped = _mm_min_ps(_mm_max_ps(o, zero), one);
        __m128i bytes = _mm_cvttps_epi32(_mm_add_ps(_mm_mul_ps(clamped, _mm_set1_ps(255.0f)), _mm_set1_ps(0.5f)));
        alignas(16) std::int32_t b[4];
        _mm_store_si128(reinterpret_cast<__m128i*>(b), bytes);
        out[0] = K_BYTE(b[2]);
        out[1] = K_BYTE(b[1]);
        out[2] = K_BYTE(b[0]);
        out[3] = TargetFormat == K_D3DFMT_X8R8G8B8 ? 255 : K_BYTE(b[3]);
        continue;
      }
    }
#endif
    float s[4];
    s[0] = FastChannel(Colour, t0, d[0]);
    s[1] = FastChannel(Colour, t1, d[1]);
    s[2] = FastChannel(Colour, t2, d[2]);
    s[3] = FastChannel(Alpha, t3, d[3]);
    if (dc.alphaTest && !Compare(dc.alphaFunc, UnitToByte(s[3]), dc.alphaRef)) continue;
    if constexpr (TargetFormat == K_D3DFMT_R5G6B5) {
      WriteRgb565(row + 2 * px, s, Blend);
    } else {
      K_BYTE* out = row + 4 * px;
      float o[4] = {s[0], s[1], s[2], s[3]};
      if constexpr (Blend) {
        // s * 0 + d * 1 is d itself, which writes back its own bytes when bytes round-trip.
        if (TargetFormat == K_D3DFMT_A8R8G8B8 && kUnitRoundTrip && s[3] == 0.0f) continue;
        float dst[4] = {kUnit.v[out[2]], kUnit.v[out[1]], kUnit.v[out[0]],
                        TargetFormat == K_D3DFMT_X8R8G8B8 ? 1.0f : kUnit.v[out[3]]};
        float fd = 1.0f - s[3];
        for (int i = 0; i < 4; ++i) o[i] = s[i] * s[3] + dst[i] * fd;
      }
      out[0] = K_BYTE(UnitToByte(o[2]));
      out[1] = K_BYTE(UnitToByte(o[1]));
      out[2] = K_BYTE(UnitToByte(o[0]));
      out[3] = TargetFormat == K_D3DFMT_X8R8G8B8 ? 255 : K_BYTE(UnitToByte(o[3]));
    }
  }
}

template <K_DWORD TargetFormat, bool Blend, FastSelect Colour>
FastSpanFunction ChooseFastSpanAlpha(FastSelect alpha) {
  switch (alpha) {
    case kSelectTexture: return FastSpan<TargetFormat, Blend, Colour, kSelectTexture>;
    case kSelectDiffuse: return FastSpan<TargetFormat, Blend, Colour, kSelectDiffuse>;
    default: return FastSpan<TargetFormat, Blend, Colour, kSelectModulate>;
  }
}

template <K_DWORD TargetFormat, bool Blend>
FastSpanFunction ChooseFastSpanColour(FastSelect colour, FastSelect alpha) {
  switch (colour) {
    case kSelectTexture: return ChooseFastSpanAlpha<TargetFormat, Blend, kSelectTexture>(alpha);
    case kSelectDiffuse: return ChooseFastSpanAlpha<TargetFormat, Blend, kSelectDiffuse>(alpha);
    default: return ChooseFastSpanAlpha<TargetFormat, Blend, kSelectModulate>(alpha);
  }
}

}  // namespace

FastSpanFunction ChooseFastSpan(const DrawConfig& dc) {
  const StageConfig& st = dc.stages[0];
  FastSelect colour = FastSelection(st.colorOp, st.colorArg[1], st.colorArg[2]);
  FastSelect alpha = FastSelection(st.alphaOp, st.alphaArg[1], st.alphaArg[2]);
  switch (dc.target.format) {
    case K_D3DFMT_A8R8G8B8:
      return dc.blend ? ChooseFastSpanColour<K_D3DFMT_A8R8G8B8, true>(colour, alpha)
                      : ChooseFastSpanColour<K_D3DFMT_A8R8G8B8, false>(colour, alpha);
    case K_D3DFMT_X8R8G8B8:
      return dc.blend ? ChooseFastSpanColour<K_D3DFMT_X8R8G8B8, true>(colour, alpha)
                      : ChooseFastSpanColour<K_D3DFMT_X8R8G8B8, false>(colour, alpha);
    default:
      return dc.blend ? ChooseFastSpanColour<K_D3DFMT_R5G6B5, true>(colour, alpha)
                      : ChooseFastSpanColour<K_D3DFMT_R5G6B5, false>(colour, alpha);
  }
}

}  // namespace kd3d9
