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

// The selection of a stage-0 operation on its two arguments (kSelectNone: none the spans take).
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

// Four texels of a stepped span (texel index (u + k step) >> 8, u a snapped u coordinate), as 0xAARRGGBB words.
// Gathered in registers: four stores read back as one vector would stall on the store forwarding.
inline __m128i SteppedTexels4(const K_BYTE* texRow, i64 u, i64 step) {
  if (step == 256) return _mm_loadu_si128(reinterpret_cast<const __m128i*>(texRow + K_SIZE_T(u >> 8) * 4));
  auto texel = [&](int k) {
    std::int32_t t;
    std::memcpy(&t, texRow + K_SIZE_T((u + k * step) >> 8) * 4, 4);
    return _mm_cvtsi32_si128(t);
  };
  return _mm_unpacklo_epi64(_mm_unpacklo_epi32(texel(0), texel(1)), _mm_unpacklo_epi32(texel(2), texel(3)));
}

// WriteTexelRgb565 over a stepped span, eight pixels at a time: the alpha test, then opaque texels (and every
// texel without blending) converted in integers, clear ones kept; a group with a texel between clear and opaque
// goes pixel by pixel. Returns the first pixel left to the caller (fewer than eight).
template <bool Blend>
int SteppedTexelsRgb565(const DrawConfig& dc, const K_BYTE* texRow, i64 u, i64 step, bool opaqueTexture, K_BYTE* row,
                        int x0, int x1) {
  const __m128i reference = _mm_set1_epi32(int(dc.alphaRef)), byteMask = _mm_set1_epi32(0xFF);
  const __m128i opaque = _mm_set1_epi32(255), zero = _mm_setzero_si128();
  int px = x0;
  for (; px + 7 <= x1; px += 8, u += 8 * step) {
    const __m128i t[2] = {SteppedTexels4(texRow, u, step), SteppedTexels4(texRow, u + 4 * step, step)};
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
        const K_BYTE* texel = texRow + K_SIZE_T((u + k * step) >> 8) * 4;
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

// ---------------------------------------------------------------------------------------------------------------
// The span kernels. A kernel is chosen per draw by its target format, blending and stage selections (the Kind
// below); each row first learns what holds along it (SpanRow), then takes the first of these that applies:
// - stepped texels into R5G6B5 (SteppedRgb565Span): the texels as they are, at proven steps along one texel row;
// - stepped texels copied or blended in integers into 32-bit targets (SteppedTexelSpan), likewise;
// - otherwise pixel by pixel (PixelSpan), where a texel as it is still takes the copy, the integer blend or the
//   16-bit write, and modulated texels blend four channels at a time.

template <K_DWORD TargetFormat, bool Blend, FastSelect Colour, FastSelect Alpha>
struct Kind {
  static constexpr K_DWORD kTarget = TargetFormat;
  static constexpr bool kBlend = Blend;
  static constexpr FastSelect kColour = Colour, kAlpha = Alpha;
  static constexpr bool kNeedTexture = Colour != kSelectDiffuse || Alpha != kSelectDiffuse;
  static constexpr bool kNeedDiffuse = Colour != kSelectTexture || Alpha != kSelectTexture;
  // Colour and alpha both read the texture: they may be the texel's own bytes.
  static constexpr bool kTexelBytes = Colour != kSelectDiffuse && Alpha != kSelectDiffuse;
  static constexpr bool kCopyable = kTexelBytes && !Blend && TargetFormat != K_D3DFMT_R5G6B5;
  static constexpr bool kIntegerBlend = kTexelBytes && Blend && TargetFormat != K_D3DFMT_R5G6B5;
  static constexpr bool kRgb565AsIs = kTexelBytes && TargetFormat == K_D3DFMT_R5G6B5;
  // Modulated texels blended into a 32-bit target go four channels at a time.
  static constexpr bool kVectorBlend =
      Colour == kSelectModulate && Alpha == kSelectModulate && Blend && TargetFormat != K_D3DFMT_R5G6B5;
};

// What a kernel knows of its row before the first pixel.
struct SpanRow {
  const SamplerConfig* sampler;
  const K_D3D9SurfaceView* tex;  // level 0 of stage 0's texture, or null: no texel is read
  bool opaqueTexture;            // X8R8G8B8: alpha 1
  // Affine triangles: the row's start of each attribute plane (see PlaneRow) and the slopes along x.
  double rowU, rowV, rowD[4], slopeU, slopeV;
  i64 width, height;             // the texture's (1 without one)
  K_BYTE* row;                   // the target's row
  // The diffuse colour is flatD on every pixel: flat shading, or a colour constant along an affine span (no x
  // slope: the same float at every pixel up to the sign of a zero, which the stage's saturation and the UNORM
  // targets do not keep).
  bool constantDiffuse;
  float flatD[4];
  bool texelAsIs;     // colour and alpha are the texture's own values (see TexelAsIs)
  bool rowConstantV;  // an affine span whose v does not change along x (rowV + 0 * dx is rowV): one texel row
  i64 rowTy;          // that row, addressed (-1: the border colour)
  // The snapped u coordinate (8 fractional bits) of pixel x0 and its step per pixel, proven for every pixel of the
  // span and inside the level (see SteppedTexels).
  bool stepped;
  i64 firstU, stepU;
};

// Whether colour and alpha are the texture's own values: selected, or modulated by a constant 1.0 (t * 1 is t);
// bytes then read as byte / 255 and write back unchanged.
template <class K>
bool TexelAsIs(const SpanRow& r) {
  auto isTexture = [&](FastSelect select, int first, int count) {
    if (select == kSelectTexture) return true;
    if (select != kSelectModulate || !r.constantDiffuse) return false;
    for (int i = first; i < first + count; ++i)
      if (r.flatD[i] != 1.0f) return false;
    return true;
  };
  return r.tex != nullptr && kUnitRoundTrip && isTexture(K::kColour, 0, 3) && isTexture(K::kAlpha, 3, 1);
}

// A coordinate as the stage reads it: a shader drawn as stages reads its coordinates as floats.
inline double StageCoordinate(const DrawConfig& dc, double c) { return dc.floatTexCoords ? double(float(c)) : c; }

// Whether the texel of each pixel x0 .. x1 is known without per-pixel floats (1:1 and integer-scaled sprites):
// one texel row, a proven step along it, and every texel inside the level.
__attribute__((always_inline)) inline bool SteppedRow(const DrawConfig& dc, const Prim& p, int x0, int x1,
                                                      SpanRow* r) {
  i64 first, step;
  if (!r->rowConstantV || r->rowTy < 0 ||
      !SteppedTexels(r->rowU, r->slopeU, p.planeX, x0, x1, r->tex->width, dc.floatTexCoords, &first, &step))
    return false;
  r->firstU = first;
  r->stepU = step;
  const i64 lastU = first + step * (x1 - x0);
  return (first >> 8) >= 0 && (first >> 8) < r->width && (lastU >> 8) >= 0 && (lastU >> 8) < r->width;
}

// The pieces below are inlined into FastSpan, each instantiation's only caller.
template <class K>
__attribute__((always_inline)) inline SpanRow PrepareSpanRow(const DrawConfig& dc, const Prim& p, const float* v0,
                                                             const double* planes, int py, int x0, int x1) {
  constexpr int u = kAttrTex, v = kAttrTex + 1;
  SpanRow row;
  SpanRow* r = &row;
  r->sampler = &dc.samplers[0];
  const bool textured = K::kNeedTexture && r->sampler->texture;
  r->tex = textured ? &r->sampler->texture->levels[0] : nullptr;
  r->opaqueTexture = textured && r->tex->format == K_D3DFMT_X8R8G8B8;
  const double dy = double(py) - p.planeY;
  r->rowU = planes ? PlaneRow(planes, v0, u, dy) : 0.0;
  r->rowV = planes ? PlaneRow(planes, v0, v, dy) : 0.0;
  for (int i = 0; i < 4; ++i) r->rowD[i] = planes && !dc.flat ? PlaneRow(planes, v0, kAttrDiffuse + i, dy) : 0.0;
  r->slopeU = planes ? planes[2 * u] : 0.0;
  r->slopeV = planes ? planes[2 * v] : 0.0;
  r->width = textured ? i64(r->tex->width) : 1;
  r->height = textured ? i64(r->tex->height) : 1;
  r->row = dc.target.bits + K_SIZE_T(py) * K_SIZE_T(dc.target.pitch);
  bool constantAlongRow = K::kNeedDiffuse && planes && !dc.flat;
  for (int i = 0; i < 4 && constantAlongRow; ++i) constantAlongRow = planes[2 * (kAttrDiffuse + i)] == 0.0;
  for (int i = 0; i < 4; ++i)
    r->flatD[i] = constantAlongRow ? float(r->rowD[i]) : (dc.flat ? p.flat[i] : 1.0f);
  r->constantDiffuse = dc.flat || constantAlongRow;
  r->texelAsIs = TexelAsIs<K>(*r);
  r->rowConstantV = planes && textured && r->slopeV == 0.0;
  r->rowTy = r->rowConstantV ? SnapTexel(TexelCoordinate(StageCoordinate(dc, r->rowV), r->tex->height)) >> 8 : 0;
  if (r->rowConstantV && (r->rowTy < 0 || r->rowTy >= r->height))
    r->rowTy = AddressTexel(r->rowTy, r->height, r->sampler->addressV);
  r->firstU = r->stepU = 0;
  r->stepped = SteppedRow(dc, p, x0, x1, r);
  return row;
}

// The texels as they are, without blending, into a 32-bit target: the bytes are the texel's.
template <class K>
bool CopiesTexels(const DrawConfig& dc, const SpanRow& r) {
  return K::kCopyable && r.texelAsIs && !dc.alphaTest;
}

// The texels as they are, blended by their alpha into a 32-bit target: integer blending gives the same bytes.
template <class K>
bool BlendsTexelsInIntegers(const SpanRow& r) {
  return K::kIntegerBlend && r.texelAsIs;
}

// The texels as they are into a 16-bit target: opaque and clear texels need no floats.
template <class K>
bool WritesTexelsAsRgb565(const SpanRow& r) {
  return K::kRgb565AsIs && r.texelAsIs;
}

// One texel's bytes into a 32-bit pixel (opaqueTexture: alpha 255).
template <class K>
__attribute__((always_inline)) inline void CopyTexel(bool opaqueTexture, const K_BYTE* texel, K_BYTE* out) {
  out[0] = texel[0];
  out[1] = texel[1];
  out[2] = texel[2];
  out[3] = (K::kTarget == K_D3DFMT_X8R8G8B8 || opaqueTexture) ? 255 : texel[3];
}

// s a + d (1 - a) in floats, rounded, is (S A + D (255 - A) + 127) / 255 in integers for every byte triple (the
// exact value is never within float error of a half; checked exhaustively); x / 255 is (x + 1 + (x >> 8)) >> 8
// for x < 65535.
template <class K>
__attribute__((always_inline)) inline void BlendTexelBytes(const K_BYTE* texel, K_DWORD alphaByte, K_BYTE* out) {
  K_DWORD inverse = 255 - alphaByte;
  auto mix = [&](K_DWORD src, K_DWORD dst) {
    K_DWORD x = src * alphaByte + dst * inverse + 127;
    return K_BYTE((x + 1 + (x >> 8)) >> 8);
  };
  out[0] = mix(texel[0], out[0]);
  out[1] = mix(texel[1], out[1]);
  out[2] = mix(texel[2], out[2]);
  out[3] = K::kTarget == K_D3DFMT_X8R8G8B8 ? 255 : mix(alphaByte, out[3]);
}

// SteppedTexelsRgb565's pixels, then the rest one at a time.
template <bool Blend>
__attribute__((always_inline)) inline void SteppedRgb565Span(const DrawConfig& dc, const SpanRow& r, int x0, int x1) {
  const K_BYTE* texRow = r.tex->bits + K_SIZE_T(r.rowTy) * K_SIZE_T(r.tex->pitch);
  int px = x0;
  if (kRgb565Fields) px = SteppedTexelsRgb565<Blend>(dc, texRow, r.firstU, r.stepU, r.opaqueTexture, r.row, x0, x1);
  for (i64 u = r.firstU + r.stepU * (px - x0); px <= x1; ++px, u += r.stepU) {
    const K_BYTE* texel = texRow + K_SIZE_T(u >> 8) * 4;
    K_DWORD alphaByte = r.opaqueTexture ? 255 : texel[3];
    if (dc.alphaTest && !Compare(dc.alphaFunc, alphaByte, dc.alphaRef)) continue;
    WriteTexelRgb565<Blend>(r.row + 2 * px, texel, alphaByte);
  }
}

// BlendTexelBytes on two pixels at once, without the alpha test: every channel product fits 16 bits (at most
// 255 * 255), and so does x + 1 + (x >> 8). Returns the first pixel left (at most one).
template <class K>
__attribute__((always_inline)) inline int BlendTexelPairs(const SpanRow& r, const K_BYTE* texRow, int x0, int x1) {
  const __m128i zero = _mm_setzero_si128(), c127 = _mm_set1_epi16(127), c1 = _mm_set1_epi16(1),
                c255 = _mm_set1_epi16(255);
  const std::int32_t opaque = r.opaqueTexture ? std::int32_t(0xFF000000u) : 0;
  int px = x0;
  for (i64 u = r.firstU; px + 1 <= x1; px += 2, u += 2 * r.stepU) {
    std::int32_t first, second;
    std::memcpy(&first, texRow + K_SIZE_T(u >> 8) * 4, 4);
    std::memcpy(&second, texRow + K_SIZE_T((u + r.stepU) >> 8) * 4, 4);
    __m128i src = _mm_unpacklo_epi8(_mm_set_epi32(0, 0, second | opaque, first | opaque), zero);
    K_BYTE* out = r.row + 4 * px;
    __m128i dst = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(out)), zero);
    __m128i alpha = _mm_shufflehi_epi16(_mm_shufflelo_epi16(src, 0xFF), 0xFF);
    __m128i x = _mm_add_epi16(
        _mm_add_epi16(_mm_mullo_epi16(src, alpha), _mm_mullo_epi16(dst, _mm_sub_epi16(c255, alpha))), c127);
    x = _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(x, c1), _mm_srli_epi16(x, 8)), 8);
    __m128i bytes = _mm_packus_epi16(x, zero);
    if (K::kTarget == K_D3DFMT_X8R8G8B8) bytes = _mm_or_si128(bytes, _mm_set_epi32(0, 0, -16777216, -16777216));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out), bytes);
  }
  return px;
}

// Stepped texels copied (copy) or blended in integers into a 32-bit target.
template <class K>
__attribute__((always_inline)) inline void SteppedTexelSpan(const DrawConfig& dc, const SpanRow& r, bool copy, int x0,
                                                            int x1) {
  const K_BYTE* texRow = r.tex->bits + K_SIZE_T(r.rowTy) * K_SIZE_T(r.tex->pitch);
  int px = x0;
  if constexpr (K::kIntegerBlend)
    if (!dc.alphaTest) px = BlendTexelPairs<K>(r, texRow, x0, x1);
  for (i64 u = r.firstU + r.stepU * (px - x0); px <= x1; ++px, u += r.stepU) {
    const K_BYTE* texel = texRow + K_SIZE_T(u >> 8) * 4;
    K_BYTE* out = r.row + 4 * px;
    if (copy) {
      CopyTexel<K>(r.opaqueTexture, texel, out);
      continue;
    }
    K_DWORD alphaByte = r.opaqueTexture ? 255 : texel[3];
    if (dc.alphaTest && !Compare(dc.alphaFunc, alphaByte, dc.alphaRef)) continue;
    BlendTexelBytes<K>(texel, alphaByte, out);
  }
}

// How the pixels of a row that is not stepped find their texels: the row's start and slope of each coordinate
// (affine triangles), or the 1/w rule.
struct TexelWalk {
  const K_D3D9SurfaceView* tex;
  K_DWORD addressU, addressV;
  i64 width, height;
  double rowU, rowV, slopeU, slopeV;
  bool rowConstantV;
  i64 rowTy;
  bool floatCoordinates;
};

// The texel of pixel px of a row that is not stepped (dx from the planes' origin, or the 1/w weights c and their
// sum's inverse without planes): its bytes, or null for the border colour.
__attribute__((always_inline)) inline const K_BYTE* PixelTexel(TexelWalk w, const float* v0, const float* v1,
                                                              const float* v2, const double* planes, double dx,
                                                              const double c[3], double inv) {
  constexpr int u = kAttrTex, v = kAttrTex + 1;
  auto coordinate = [&w](double x) { return w.floatCoordinates ? double(float(x)) : x; };
  double uu = planes ? w.rowU + w.slopeU * dx
                     : (c[0] * double(v0[u]) + c[1] * double(v1[u]) + c[2] * double(v2[u])) * inv;
  i64 tx = SnapTexel(TexelCoordinate(coordinate(uu), w.tex->width)) >> 8, ty = w.rowTy;
  if (tx < 0 || tx >= w.width) tx = AddressTexel(tx, w.width, w.addressU);
  if (!w.rowConstantV) {
    double vv = planes ? w.rowV + w.slopeV * dx
                       : (c[0] * double(v0[v]) + c[1] * double(v1[v]) + c[2] * double(v2[v])) * inv;
    ty = SnapTexel(TexelCoordinate(coordinate(vv), w.tex->height)) >> 8;
    if (ty < 0 || ty >= w.height) ty = AddressTexel(ty, w.height, w.addressV);
  }
  if (tx < 0 || ty < 0) return nullptr;
  return w.tex->bits + K_SIZE_T(ty) * K_SIZE_T(w.tex->pitch) + K_SIZE_T(tx) * 4;
}

// A texel as it is into pixel px of the target's row, where one of the byte paths applies (copy, the integer
// blend, the 16-bit write); false leaves the pixel to the floats.
template <class K>
__attribute__((always_inline)) inline bool WriteTexelAsIs(const DrawConfig& dc, K_BYTE* row, bool opaqueTexture,
                                                          bool texelAsIs, bool copy, const K_BYTE* texel, int px) {
  if (copy) {
    CopyTexel<K>(opaqueTexture, texel, row + 4 * px);
    return true;
  }
  if constexpr (K::kIntegerBlend || K::kRgb565AsIs) {
    if (!texelAsIs) return false;
    K_DWORD alphaByte = opaqueTexture ? 255 : texel[3];
    if (dc.alphaTest && !Compare(dc.alphaFunc, alphaByte, dc.alphaRef)) return true;
    if constexpr (K::kIntegerBlend) BlendTexelBytes<K>(texel, alphaByte, row + 4 * px);
    else WriteTexelRgb565<K::kBlend>(row + 2 * px, texel, alphaByte);
    return true;
  }
  return false;
}

// A modulated texel (t0 .. t3) times the diffuse colour dv, blended into pixel px of a 32-bit target's row, four
// channels at once: the scalar steps of WriteStageResult.
template <class K>
__attribute__((always_inline)) inline void BlendModulatedTexel(const DrawConfig& dc, K_BYTE* row, __m128 dv, float t0,
                                                               float t1, float t2, float t3, int px) {
  const __m128 zero = _mm_setzero_ps(), one = _mm_set1_ps(1.0f);
  __m128 sv = _mm_min_ps(_mm_max_ps(_mm_mul_ps(_mm_setr_ps(t0, t1, t2, t3), dv), zero), one);
  float alpha = _mm_cvtss_f32(_mm_shuffle_ps(sv, sv, _MM_SHUFFLE(3, 3, 3, 3)));
  if (dc.alphaTest && !Compare(dc.alphaFunc, UnitToByte(alpha), dc.alphaRef)) return;
  if (K::kTarget == K_D3DFMT_A8R8G8B8 && kUnitRoundTrip && alpha == 0.0f) return;
  K_BYTE* out = row + 4 * px;
  __m128 dst = _mm_setr_ps(kUnit.v[out[2]], kUnit.v[out[1]], kUnit.v[out[0]],
                           K::kTarget == K_D3DFMT_X8R8G8B8 ? 1.0f : kUnit.v[out[3]]);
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
  out[3] = K::kTarget == K_D3DFMT_X8R8G8B8 ? 255 : K_BYTE(b[3]);
}

// The stage's result from texel t0 .. t3 and diffuse d, through the alpha test and the blend into pixel px of the
// target's row.
template <class K>
__attribute__((always_inline)) inline void WriteStageResult(const DrawConfig& dc, K_BYTE* row, float t0, float t1,
                                                            float t2, float t3, const float d[4], int px) {
  float s[4];
  s[0] = FastChannel(K::kColour, t0, d[0]);
  s[1] = FastChannel(K::kColour, t1, d[1]);
  s[2] = FastChannel(K::kColour, t2, d[2]);
  s[3] = FastChannel(K::kAlpha, t3, d[3]);
  if (dc.alphaTest && !Compare(dc.alphaFunc, UnitToByte(s[3]), dc.alphaRef)) return;
  if constexpr (K::kTarget == K_D3DFMT_R5G6B5) {
    WriteRgb565(row + 2 * px, s, K::kBlend);
  } else {
    K_BYTE* out = row + 4 * px;
    float o[4] = {s[0], s[1], s[2], s[3]};
    if constexpr (K::kBlend) {
      // s * 0 + d * 1 is d itself, which writes back its own bytes when bytes round-trip.
      if (K::kTarget == K_D3DFMT_A8R8G8B8 && kUnitRoundTrip && s[3] == 0.0f) return;
      float dst[4] = {kUnit.v[out[2]], kUnit.v[out[1]], kUnit.v[out[0]],
                      K::kTarget == K_D3DFMT_X8R8G8B8 ? 1.0f : kUnit.v[out[3]]};
      float fd = 1.0f - s[3];
      for (int i = 0; i < 4; ++i) o[i] = s[i] * s[3] + dst[i] * fd;
    }
    out[0] = K_BYTE(UnitToByte(o[2]));
    out[1] = K_BYTE(UnitToByte(o[1]));
    out[2] = K_BYTE(UnitToByte(o[0]));
    out[3] = K::kTarget == K_D3DFMT_X8R8G8B8 ? 255 : K_BYTE(UnitToByte(o[3]));
  }
}

// Pixel by pixel: the attributes on the planes or by the 1/w rule, the texel (on a stepped row, at its proven
// step: inside the level), then the byte paths, the vector blend or the floats.
template <class K>
__attribute__((always_inline)) inline void PixelSpan(const DrawConfig& dc, const Prim& p, const float* v0,
                                                     const float* v1, const float* v2, const double* planes,
                                                     const SpanRow& r, bool copy, int x0, int x1, i64 e0, i64 e1,
                                                     i64 e2) {
  // The row's values the loop reads, as locals: the loop's writes to the target's bytes then cannot reach them.
  K_BYTE* const row = r.row;
  const K_D3D9SurfaceView* const tex = r.tex;
  const bool stepped = r.stepped, constantDiffuse = r.constantDiffuse;
  const bool opaqueTexture = r.opaqueTexture, texelAsIs = r.texelAsIs;
  const K_BYTE* const steppedRow = stepped ? tex->bits + K_SIZE_T(r.rowTy) * K_SIZE_T(tex->pitch) : nullptr;
  const i64 stepU = r.stepU;
  const float flatD[4] = {r.flatD[0], r.flatD[1], r.flatD[2], r.flatD[3]};
  const double rowD[4] = {r.rowD[0], r.rowD[1], r.rowD[2], r.rowD[3]};
  const __m128 uniformD = _mm_setr_ps(flatD[0], flatD[1], flatD[2], flatD[3]);
  const TexelWalk walk = {tex,      r.sampler->addressU, r.sampler->addressV, r.width, r.height, r.rowU, r.rowV,
                          r.slopeU, r.slopeV, r.rowConstantV, r.rowTy, dc.floatTexCoords};
  i64 u = r.firstU;
  for (int px = x0; px <= x1; ++px, u += stepU) {
    double c[3] = {0, 0, 0}, inv = 0, dx = double(px) - p.planeX;
    if (!planes) {
      i64 l0 = e0 + p.a[0] * px, l1 = e1 + p.a[1] * px, l2 = e2 + p.a[2] * px;
      c[0] = double(l0) * p.q[0], c[1] = double(l1) * p.q[1], c[2] = double(l2) * p.q[2];
      inv = 1.0 / (c[0] + c[1] + c[2]);
    }
    float d[4] = {flatD[0], flatD[1], flatD[2], flatD[3]};
    if constexpr (K::kNeedDiffuse) {
      if (!constantDiffuse) {
        for (int i = 0; i < 4; ++i)
          d[i] = planes ? float(rowD[i] + planes[2 * (kAttrDiffuse + i)] * dx)
                        : float((c[0] * double(v0[i]) + c[1] * double(v1[i]) + c[2] * double(v2[i])) * inv);
      }
    }
    // The texel as four scalars: kept out of an array, whose piecewise stores a vector load would stall on.
    float t0 = 1.0f, t1 = 1.0f, t2 = 1.0f, t3 = 1.0f;
    const K_BYTE* texel = nullptr;
    if (tex) {
      texel = stepped ? steppedRow + K_SIZE_T(u >> 8) * 4 : PixelTexel(walk, v0, v1, v2, planes, dx, c, inv);
      if (!texel) {
        const float* border = r.sampler->border;
        t0 = border[0], t1 = border[1], t2 = border[2], t3 = border[3];
      } else {
        if (WriteTexelAsIs<K>(dc, row, opaqueTexture, texelAsIs, copy, texel, px)) continue;
        t0 = kUnit.v[texel[2]];
        t1 = kUnit.v[texel[1]];
        t2 = kUnit.v[texel[0]];
        t3 = opaqueTexture ? 1.0f : kUnit.v[texel[3]];
      }
    }
    if constexpr (K::kVectorBlend) {
      if (texel != nullptr) {
        BlendModulatedTexel<K>(dc, row, constantDiffuse ? uniformD : _mm_setr_ps(d[0], d[1], d[2], d[3]), t0, t1,
                               t2, t3, px);
        continue;
      }
    }
    WriteStageResult<K>(dc, row, t0, t1, t2, t3, d, px);
  }
}

template <K_DWORD TargetFormat, bool Blend, FastSelect Colour, FastSelect Alpha>
void FastSpan(const DrawConfig& dc, const Prim& p, const float* v0, const float* v1, const float* v2,
              const double* planes, int py, int x0, int x1, i64 e0, i64 e1, i64 e2) {
  using K = Kind<TargetFormat, Blend, Colour, Alpha>;
  const SpanRow r = PrepareSpanRow<K>(dc, p, v0, planes, py, x0, x1);
  if constexpr (K::kRgb565AsIs) {
    if (WritesTexelsAsRgb565<K>(r) && r.stepped) return SteppedRgb565Span<Blend>(dc, r, x0, x1);
  }
  const bool copy = CopiesTexels<K>(dc, r);
  if constexpr (K::kCopyable || K::kIntegerBlend) {
    if ((copy || BlendsTexelsInIntegers<K>(r)) && r.stepped) return SteppedTexelSpan<K>(dc, r, copy, x0, x1);
  }
  PixelSpan<K>(dc, p, v0, v1, v2, planes, r, copy, x0, x1, e0, e1, e2);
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
