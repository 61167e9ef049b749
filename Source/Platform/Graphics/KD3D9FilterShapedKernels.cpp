// Graphics family: the filter-shaped path's kernels (KD3D9FilterShapedInternal.h): a texld over lanes (the general
// path's SampleLevel four lanes at a time, and along a row in runs of neighbouring texels), and the arithmetic
// steps, texel runs and target writes for SSE2 and AVX2 (KD3D9FilterShapedSteps.h, KD3D9RowPair.h), the widest the
// processor runs chosen once at start-up. Every step computes the floats of the shader executor's kernels, in the
// same order, without fused multiply-adds.
#include "Platform/Graphics/KD3D9FilterShaped.h"

#include <immintrin.h>

#include <cstring>
#include <limits>

#include "Platform/Graphics/KD3D9FilterShapedInternal.h"
#include "Platform/Graphics/Shader/KShaderTokens.h"

namespace kd3d9::filtershaped {
namespace {

// ---------------------------------------------------------------------------------------------------------------
// Sampling over lanes.

// The four channels of texel `at` (row * width + column) from the planes.
inline __m128 PlaneTexel(const Sampler& s, std::size_t at) {
  NeedRow(s, at / s.level.width);
  const std::size_t plane = std::size_t(s.level.width) * s.level.height;
  const float* p = s.planes + at;
  return _mm_setr_ps(p[0], p[plane], p[2 * plane], p[3 * plane]);
}

// The four channels of a texel (the border colour outside the level where the address mode gives none).
inline __m128 TexelAt(const Sampler& s, i64 x, i64 y) {
  const i64 ax = AddressTexel(x, s.level.width, s.addressU), ay = AddressTexel(y, s.level.height, s.addressV);
  if (ax < 0 || ay < 0) return _mm_load_ps(s.border);
  return PlaneTexel(s, std::size_t(ay) * s.level.width + std::size_t(ax));
}

inline __m128 Bilinear(__m128 t00, __m128 t10, __m128 t01, __m128 t11, __m128 wx1, __m128 wy1) {
  const __m128 wx0 = _mm_sub_ps(_mm_set1_ps(256.0f), wx1), wy0 = _mm_sub_ps(_mm_set1_ps(256.0f), wy1);
  const __m128 top = _mm_add_ps(_mm_mul_ps(t00, wx0), _mm_mul_ps(t10, wx1));
  const __m128 bottom = _mm_add_ps(_mm_mul_ps(t01, wx0), _mm_mul_ps(t11, wx1));
  // x / 65536 and x * 2^-16 round the same exact value: the same float.
  return _mm_mul_ps(_mm_add_ps(_mm_mul_ps(top, wy0), _mm_mul_ps(bottom, wy1)), _mm_set1_ps(1.0f / 65536.0f));
}

// One lane: SampleLevel's steps, the four channels at once (each channel's arithmetic unchanged).
inline __m128 SampleLane(const Sampler& s, float u, float v) {
  if (!s.usable) return _mm_setr_ps(0.0f, 0.0f, 0.0f, 1.0f);
  if (s.point)
    return TexelAt(s, SnapTexel(TexelCoordinate(u, s.level.width)) >> 8,
                   SnapTexel(TexelCoordinate(v, s.level.height)) >> 8);
  const i64 fx = SnapTexel(TexelCoordinate(u, s.level.width) - 0.5);
  const i64 fy = SnapTexel(TexelCoordinate(v, s.level.height) - 0.5);
  const i64 x0 = fx >> 8, y0 = fy >> 8;
  return Bilinear(TexelAt(s, x0, y0), TexelAt(s, x0 + 1, y0), TexelAt(s, x0, y0 + 1), TexelAt(s, x0 + 1, y0 + 1),
                  _mm_set1_ps(float(fx & 255)), _mm_set1_ps(float(fy & 255)));
}

// SnapTexel(TexelCoordinate(c, size) - shift) >> 8 of four lanes (shift 0.5 for bilinear, 0 for point), in the
// same double operations as the scalar steps, for coordinates whose texel coordinate stays below 2^22 (false:
// some lane does not, and nothing is stored). NaN reads as 0, as TexelCoordinate reads it.
inline bool SnapBlock(const float* c, K_UINT size, double shift, __m128i* snapped) {
  const __m128 v = _mm_load_ps(c);
  const __m128d scale = _mm_set1_pd(double(size)), limit = _mm_set1_pd(4194304.0);
  const __m128d sign = _mm_set1_pd(-0.0), offset = _mm_set1_pd(shift);
  __m128i half[2];
  for (int h = 0; h < 2; ++h) {
    __m128d t = _mm_mul_pd(_mm_cvtps_pd(h == 0 ? v : _mm_movehl_ps(v, v)), scale);
    t = _mm_and_pd(t, _mm_cmpord_pd(t, t));
    if (_mm_movemask_pd(_mm_cmpge_pd(_mm_andnot_pd(sign, t), limit)) != 0) return false;
    const __m128d y = _mm_add_pd(_mm_mul_pd(_mm_sub_pd(t, offset), _mm_set1_pd(256.0)), _mm_set1_pd(0.5));
    __m128i i = _mm_cvttpd_epi32(y);
    const __m128d above = _mm_cmpgt_pd(_mm_cvtepi32_pd(i), y);  // truncated up (negative y): one less
    i = _mm_add_epi32(i, _mm_shuffle_epi32(_mm_castpd_si128(above), _MM_SHUFFLE(3, 3, 2, 0)));
    half[h] = i;
  }
  *snapped = _mm_unpacklo_epi64(half[0], half[1]);
  return true;
}

// SnapBlock for a power-of-two size, in floats: u x size x 256 is then exact, and the double steps come to
// floor(a + 0.5) of it (less 128 for bilinear), which the nearest integer gives but at ties, where it may have
// gone down to the even one.
inline bool SnapBlockExact(const float* c, float scale, bool bilinear, __m128i* snapped) {
  __m128 v = _mm_load_ps(c);
  v = _mm_and_ps(v, _mm_cmpord_ps(v, v));
  const __m128 a = _mm_mul_ps(v, _mm_set1_ps(scale));
  if (_mm_movemask_ps(_mm_cmpge_ps(_mm_andnot_ps(_mm_set1_ps(-0.0f), a), _mm_set1_ps(1073741824.0f))) != 0)
    return false;
  __m128i r = _mm_cvtps_epi32(a);
  const __m128 tie = _mm_cmpeq_ps(_mm_sub_ps(a, _mm_cvtepi32_ps(r)), _mm_set1_ps(0.5f));
  r = _mm_sub_epi32(r, _mm_castps_si128(tie));
  *snapped = bilinear ? _mm_sub_epi32(r, _mm_set1_epi32(128)) : r;
  return true;
}

inline __m128i ClampBlock(__m128i v, int last) {
  const __m128i zero = _mm_setzero_si128(), top = _mm_set1_epi32(last);
  v = _mm_and_si128(v, _mm_cmpgt_epi32(v, zero));
  const __m128i over = _mm_cmpgt_epi32(v, top);
  return _mm_or_si128(_mm_andnot_si128(over, v), _mm_and_si128(over, top));
}

// Whether every texel a block of snapped coordinates reads lies inside the level, where every address mode reads
// the texel itself, as CLAMP does.
inline bool Inside(const Sampler& s, __m128i fx, __m128i fy) {
  const int reach = s.point ? 1 : 2;  // bilinear reads the next texel too
  const __m128i ix = _mm_srai_epi32(fx, 8), iy = _mm_srai_epi32(fy, 8), zero = _mm_setzero_si128();
  const __m128i out = _mm_or_si128(
      _mm_or_si128(_mm_cmplt_epi32(ix, zero), _mm_cmpgt_epi32(ix, _mm_set1_epi32(int(s.level.width) - reach))),
      _mm_or_si128(_mm_cmplt_epi32(iy, zero), _mm_cmpgt_epi32(iy, _mm_set1_epi32(int(s.level.height) - reach))));
  return _mm_movemask_epi8(out) == 0;
}

// Four lanes at once: out[c] holds channel c of the four lanes. fx, fy: the lanes' snapped coordinates (valid:
// SnapBlock gave them); four neighbouring texels of one row at one fraction, the case of a filter tap, read four
// texels of each plane at once.
void SampleBlock(const Sampler& s, const float* u, const float* v, bool valid, __m128i fx, __m128i fy,
                 __m128 out[4]) {
  if (!valid) {
    out[0] = SampleLane(s, u[0], v[0]), out[1] = SampleLane(s, u[1], v[1]);
    out[2] = SampleLane(s, u[2], v[2]), out[3] = SampleLane(s, u[3], v[3]);
    _MM_TRANSPOSE4_PS(out[0], out[1], out[2], out[3]);
    return;
  }
  const int lastX = int(s.level.width) - 1, lastY = int(s.level.height) - 1;
  const std::size_t plane = std::size_t(s.level.width) * s.level.height;
  const __m128i ix = _mm_srai_epi32(fx, 8), iy = _mm_srai_epi32(fy, 8);
  const __m128i steps = _mm_setr_epi32(0, 1, 2, 3);
  const int x = _mm_cvtsi128_si32(ix), y = _mm_cvtsi128_si32(iy);
  const bool oneRowOfTexels =
      _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi32(ix, _mm_add_epi32(_mm_set1_epi32(x), steps)),
                                      _mm_cmpeq_epi32(iy, _mm_set1_epi32(y)))) == 0xFFFF &&
      x >= 0 && y >= 0 && y <= lastY;
  if (s.point && oneRowOfTexels && x + 3 <= lastX) {
    NeedRow(s, std::size_t(y));
    const float* at = s.planes + std::size_t(y) * s.level.width + std::size_t(x);
    for (int c = 0; c < 4; ++c) out[c] = _mm_loadu_ps(at + c * plane);
    return;
  }
  const __m128i fraction = _mm_set1_epi32(255);
  const __m128i sameFraction = _mm_and_si128(
      _mm_cmpeq_epi32(_mm_and_si128(fx, fraction), _mm_set1_epi32(_mm_cvtsi128_si32(fx) & 255)),
      _mm_cmpeq_epi32(fy, _mm_set1_epi32(_mm_cvtsi128_si32(fy))));
  if (!s.point && oneRowOfTexels && x + 4 <= lastX && _mm_movemask_epi8(sameFraction) == 0xFFFF) {
    const float fwx = float(_mm_cvtsi128_si32(fx) & 255), fwy = float(_mm_cvtsi128_si32(fy) & 255);
    const __m128 wx1 = _mm_set1_ps(fwx), wx0 = _mm_set1_ps(256.0f - fwx);
    NeedRow(s, std::size_t(y));
    const float* r0 = s.planes + std::size_t(y) * s.level.width + std::size_t(x);
    if (s.bytes && fwy == 0.0f) {  // see below: one row of texels
      for (int c = 0; c < 4; ++c) {
        const float* at = r0 + c * plane;
        const __m128 top = _mm_add_ps(_mm_mul_ps(_mm_loadu_ps(at), wx0), _mm_mul_ps(_mm_loadu_ps(at + 1), wx1));
        out[c] = _mm_mul_ps(top, _mm_set1_ps(1.0f / 256.0f));
      }
      return;
    }
    if (y + 1 <= lastY) {
      NeedRow(s, std::size_t(y) + 1);
      const __m128 wy1 = _mm_set1_ps(fwy), wy0 = _mm_set1_ps(256.0f - fwy);
      for (int c = 0; c < 4; ++c) {
        const float* at = r0 + c * plane;
        const float* below = at + s.level.width;
        const __m128 top = _mm_add_ps(_mm_mul_ps(_mm_loadu_ps(at), wx0), _mm_mul_ps(_mm_loadu_ps(at + 1), wx1));
        const __m128 bottom =
            _mm_add_ps(_mm_mul_ps(_mm_loadu_ps(below), wx0), _mm_mul_ps(_mm_loadu_ps(below + 1), wx1));
        out[c] = _mm_mul_ps(_mm_add_ps(_mm_mul_ps(top, wy0), _mm_mul_ps(bottom, wy1)), _mm_set1_ps(1.0f / 65536.0f));
      }
      return;
    }
  }
  alignas(16) std::int32_t x0[4], x1[4], y0[4], y1[4];
  _mm_store_si128(reinterpret_cast<__m128i*>(x0), ClampBlock(ix, lastX));
  _mm_store_si128(reinterpret_cast<__m128i*>(y0), ClampBlock(iy, lastY));
  __m128 t[4];
  if (s.point) {
    for (int l = 0; l < 4; ++l) t[l] = PlaneTexel(s, std::size_t(y0[l]) * s.level.width + std::size_t(x0[l]));
  } else {
    const __m128i one = _mm_set1_epi32(1);
    _mm_store_si128(reinterpret_cast<__m128i*>(x1), ClampBlock(_mm_add_epi32(ix, one), lastX));
    _mm_store_si128(reinterpret_cast<__m128i*>(y1), ClampBlock(_mm_add_epi32(iy, one), lastY));
    alignas(16) float wx[4], wy[4];
    _mm_store_ps(wx, _mm_cvtepi32_ps(_mm_and_si128(fx, fraction)));
    _mm_store_ps(wy, _mm_cvtepi32_ps(_mm_and_si128(fy, fraction)));
    // Byte texels are finite and not negative: with no weight on the second row, (top * 256 + bottom * 0) / 65536
    // is top / 256 exactly.
    const bool oneRow = s.bytes && wy[0] == 0.0f && wy[1] == 0.0f && wy[2] == 0.0f && wy[3] == 0.0f;
    for (int l = 0; l < 4; ++l) {
      const std::size_t r0 = std::size_t(y0[l]) * s.level.width;
      const __m128 t00 = PlaneTexel(s, r0 + std::size_t(x0[l])), t10 = PlaneTexel(s, r0 + std::size_t(x1[l]));
      const __m128 wx1 = _mm_set1_ps(wx[l]);
      if (oneRow) {
        const __m128 top = _mm_add_ps(_mm_mul_ps(t00, _mm_sub_ps(_mm_set1_ps(256.0f), wx1)), _mm_mul_ps(t10, wx1));
        t[l] = _mm_mul_ps(top, _mm_set1_ps(1.0f / 256.0f));
        continue;
      }
      const std::size_t r1 = std::size_t(y1[l]) * s.level.width;
      t[l] = Bilinear(t00, t10, PlaneTexel(s, r1 + std::size_t(x0[l])), PlaneTexel(s, r1 + std::size_t(x1[l])), wx1,
                      _mm_set1_ps(wy[l]));
    }
  }
  _MM_TRANSPOSE4_PS(t[0], t[1], t[2], t[3]);
  for (int c = 0; c < 4; ++c) out[c] = t[c];
}

}  // namespace

// Blocks that SampleBlock reads from four neighbouring texels of one row at one fraction, gathered into runs
// along the row: a block whose texels follow the last block's continues its run, and a run is sampled plane by
// plane in one loop, with SampleBlock's arithmetic.
struct TexelRun {
  enum Kind { kPoint, kOneRow, kTwoRows };
  int kind = -1;
  int start = 0, blocks = 0;  // first lane, blocks of four lanes
  int x = 0, y = 0, fractionX = 0, fractionY = 0;

  // The run kind of a block (-1: none) with its first texel and fractions.
  static int Of(const Sampler& s, __m128i fx, __m128i fy, int* x, int* y, int* fractionX, int* fractionY) {
    const __m128i ix = _mm_srai_epi32(fx, 8);
    *x = _mm_cvtsi128_si32(ix);
    const int snappedY = _mm_cvtsi128_si32(fy);
    *y = snappedY >> 8;
    const int lastX = int(s.level.width) - 1, lastY = int(s.level.height) - 1;
    if (*x < 0 || *y < 0 || *y > lastY) return -1;
    const __m128i consecutive = _mm_cmpeq_epi32(ix, _mm_add_epi32(_mm_set1_epi32(*x), _mm_setr_epi32(0, 1, 2, 3)));
    if (s.point) {
      const __m128i sameRow = _mm_cmpeq_epi32(_mm_srai_epi32(fy, 8), _mm_set1_epi32(*y));
      return _mm_movemask_epi8(_mm_and_si128(consecutive, sameRow)) == 0xFFFF && *x + 3 <= lastX ? kPoint : -1;
    }
    *fractionX = _mm_cvtsi128_si32(fx) & 255;
    *fractionY = snappedY & 255;
    const __m128i same = _mm_and_si128(
        _mm_cmpeq_epi32(_mm_and_si128(fx, _mm_set1_epi32(255)), _mm_set1_epi32(*fractionX)),
        _mm_cmpeq_epi32(fy, _mm_set1_epi32(snappedY)));
    if (_mm_movemask_epi8(_mm_and_si128(consecutive, same)) != 0xFFFF || *x + 4 > lastX) return -1;
    // Tame texels with no weight on the second row: (top x 256 + bottom x 0) / 65536 is top / 256 exactly, as
    // bottom x 0 is a zero, top (a sum of products of tame texels and weights, the first weight not zero) is never
    // -0, and top x 256 stays finite.
    if (*fractionY == 0 && NeedRow(s, std::size_t(*y)) == kRowTame) return kOneRow;
    return *y + 1 <= lastY ? kTwoRows : -1;
  }

  // Whether a block of that kind at that texel continues this run.
  bool Continues(int k, int bx, int by, int fx, int fy) const {
    return blocks > 0 && k == kind && by == y && bx == x + 4 * blocks && (k == kPoint || (fx == fractionX && fy == fractionY));
  }

  // Channel c of the run's lanes, block by block into `store(lane, value)`.
  template <class Store>
  void Sample(const Sampler& s, int c, Store store) const {
    const std::size_t width = s.level.width;
    NeedRow(s, std::size_t(y));
    if (kind == kTwoRows) NeedRow(s, std::size_t(y) + 1);
    const float* at = s.planes + c * width * s.level.height + std::size_t(y) * width + std::size_t(x);
    if (kind == kPoint) {
      for (int i = 0; i < blocks; ++i) store(start + 4 * i, _mm_loadu_ps(at + 4 * i));
      return;
    }
    const __m128 wx1 = _mm_set1_ps(float(fractionX)), wx0 = _mm_set1_ps(256.0f - float(fractionX));
    if (kind == kOneRow && fractionX == 0) {  // t0 x 256 + t1 x 0 is t0 x 256 exactly: the texels themselves
      for (int i = 0; i < blocks; ++i) store(start + 4 * i, _mm_loadu_ps(at + 4 * i));
      return;
    }
    if (kind == kOneRow) {
      for (int i = 0; i < blocks; ++i) {
        const float* p = at + 4 * i;
        const __m128 top = _mm_add_ps(_mm_mul_ps(_mm_loadu_ps(p), wx0), _mm_mul_ps(_mm_loadu_ps(p + 1), wx1));
        store(start + 4 * i, _mm_mul_ps(top, _mm_set1_ps(1.0f / 256.0f)));
      }
      return;
    }
    const __m128 wy1 = _mm_set1_ps(float(fractionY)), wy0 = _mm_set1_ps(256.0f - float(fractionY));
    for (int i = 0; i < blocks; ++i) {
      const float* p = at + 4 * i;
      const float* below = p + width;
      const __m128 top = _mm_add_ps(_mm_mul_ps(_mm_loadu_ps(p), wx0), _mm_mul_ps(_mm_loadu_ps(p + 1), wx1));
      const __m128 bottom =
          _mm_add_ps(_mm_mul_ps(_mm_loadu_ps(below), wx0), _mm_mul_ps(_mm_loadu_ps(below + 1), wx1));
      store(start + 4 * i,
            _mm_mul_ps(_mm_add_ps(_mm_mul_ps(top, wy0), _mm_mul_ps(bottom, wy1)), _mm_set1_ps(1.0f / 65536.0f)));
    }
  }
};

namespace {

// ---------------------------------------------------------------------------------------------------------------
// The steps for each instruction set.

inline bool ClampTails(const Step& s) {
  return s.tailCount == 2 && s.tails[0].opcode == KShaderToken::kMax && s.tails[1].opcode == KShaderToken::kMin &&
         !s.tails[0].saturate && !s.tails[1].saturate;
}

// The steps for each instruction set the kernels come in (KD3D9FilterShapedSteps.h), the widest the processor
// runs chosen once at start-up.
namespace sse2 {
struct V {
  using T = __m128;
  static constexpr int kWidth = 4;
  static T Load(const float* p) { return _mm_load_ps(p); }
  static void Store(float* p, T v) { _mm_store_ps(p, v); }
  static T LoadU(const float* p) { return _mm_loadu_ps(p); }
  static void StoreU(float* p, T v) { _mm_storeu_ps(p, v); }
  static T Set1(float x) { return _mm_set1_ps(x); }
  static T Zero() { return _mm_setzero_ps(); }
  static T Add(T a, T b) { return _mm_add_ps(a, b); }
  static T Sub(T a, T b) { return _mm_sub_ps(a, b); }
  static T Mul(T a, T b) { return _mm_mul_ps(a, b); }
  static T Div(T a, T b) { return _mm_div_ps(a, b); }
  static T And(T a, T b) { return _mm_and_ps(a, b); }
  static T AndNot(T a, T b) { return _mm_andnot_ps(a, b); }
  static T Or(T a, T b) { return _mm_or_ps(a, b); }
  static T Xor(T a, T b) { return _mm_xor_ps(a, b); }
  static T CmpLt(T a, T b) { return _mm_cmplt_ps(a, b); }
  static T CmpGe(T a, T b) { return _mm_cmpge_ps(a, b); }
  static T CmpGt(T a, T b) { return _mm_cmpgt_ps(a, b); }
  static T CmpEq(T a, T b) { return _mm_cmpeq_ps(a, b); }
  static T CmpLe(T a, T b) { return _mm_cmple_ps(a, b); }
  static T Select(T mask, T yes, T no) { return _mm_or_ps(_mm_and_ps(mask, yes), _mm_andnot_ps(mask, no)); }
  // std::floor: through the integer conversion below 2^23, the value itself at or above (whole, infinite or NaN);
  // floor(-0) stays -0.
  static T Floor(T x) {
    const T sign = _mm_set1_ps(-0.0f);
    const T small = _mm_cmplt_ps(_mm_andnot_ps(sign, x), _mm_set1_ps(8388608.0f));
    T t = _mm_cvtepi32_ps(_mm_cvttps_epi32(x));
    t = _mm_sub_ps(t, _mm_and_ps(_mm_cmpgt_ps(t, x), _mm_set1_ps(1.0f)));
    t = _mm_or_ps(t, _mm_and_ps(_mm_and_ps(_mm_cmpeq_ps(t, _mm_setzero_ps()), x), sign));
    return Select(small, t, x);
  }
};
// Lanes 0 .. n - 1 of the four channels into n pixels of a 32-bit target at p, as WriteRow converts them; `opaque`:
// alpha written as 255 (X8R8G8B8). The channels start on 16-byte boundaries.
void WriteBytes(const float* const c[4], K_BYTE* p, int n, bool opaque) {
  const __m128 zero = _mm_setzero_ps(), one = _mm_set1_ps(1.0f);
  const __m128 scale = _mm_set1_ps(255.0f), half = _mm_set1_ps(0.5f);
  const __m128i alpha = _mm_set1_epi32(opaque ? int(0xFF000000u) : 0);
  auto bytes = [&](__m128 v) {
    const __m128i scaled = _mm_cvttps_epi32(_mm_add_ps(_mm_mul_ps(v, scale), half));
    const __m128i positive = _mm_castps_si128(_mm_cmpgt_ps(v, zero));
    const __m128i full = _mm_castps_si128(_mm_cmpge_ps(v, one));
    return _mm_or_si128(_mm_and_si128(full, _mm_set1_epi32(255)),
                        _mm_andnot_si128(full, _mm_and_si128(positive, scaled)));
  };
  for (int l = 0; l < n; l += 4) {
    const __m128i r = bytes(_mm_load_ps(c[0] + l)), g = bytes(_mm_load_ps(c[1] + l));
    const __m128i b = bytes(_mm_load_ps(c[2] + l)), a = bytes(_mm_load_ps(c[3] + l));
    __m128i argb = _mm_or_si128(_mm_or_si128(_mm_slli_epi32(a, 24), _mm_slli_epi32(r, 16)),
                                _mm_or_si128(_mm_slli_epi32(g, 8), b));
    argb = _mm_or_si128(argb, alpha);
    if (n - l >= 4) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(p + 4 * l), argb);
    } else {
      alignas(16) std::uint32_t v[4];
      _mm_store_si128(reinterpret_cast<__m128i*>(v), argb);
      std::memcpy(p + 4 * l, v, 4 * std::size_t(n - l));
    }
  }
}
#include "Platform/Graphics/KD3D9FilterShapedSteps.h"
#include "Platform/Graphics/KD3D9RowPair.h"
}  // namespace sse2

#include "Platform/Graphics/KAvx2Begin.h"
namespace avx2 {
struct V {
  using T = __m256;
  static constexpr int kWidth = 8;
  static T Load(const float* p) { return _mm256_load_ps(p); }
  static void Store(float* p, T v) { _mm256_store_ps(p, v); }
  static T LoadU(const float* p) { return _mm256_loadu_ps(p); }
  static void StoreU(float* p, T v) { _mm256_storeu_ps(p, v); }
  static T Set1(float x) { return _mm256_set1_ps(x); }
  static T Zero() { return _mm256_setzero_ps(); }
  static T Add(T a, T b) { return _mm256_add_ps(a, b); }
  static T Sub(T a, T b) { return _mm256_sub_ps(a, b); }
  static T Mul(T a, T b) { return _mm256_mul_ps(a, b); }
  static T Div(T a, T b) { return _mm256_div_ps(a, b); }
  static T And(T a, T b) { return _mm256_and_ps(a, b); }
  static T AndNot(T a, T b) { return _mm256_andnot_ps(a, b); }
  static T Or(T a, T b) { return _mm256_or_ps(a, b); }
  static T Xor(T a, T b) { return _mm256_xor_ps(a, b); }
  // The ordered, signalling-free predicates of the SSE2 compares (false on NaN).
  static T CmpLt(T a, T b) { return _mm256_cmp_ps(a, b, _CMP_LT_OQ); }
  static T CmpGe(T a, T b) { return _mm256_cmp_ps(a, b, _CMP_GE_OQ); }
  static T CmpGt(T a, T b) { return _mm256_cmp_ps(a, b, _CMP_GT_OQ); }
  static T CmpEq(T a, T b) { return _mm256_cmp_ps(a, b, _CMP_EQ_OQ); }
  static T CmpLe(T a, T b) { return _mm256_cmp_ps(a, b, _CMP_LE_OQ); }
  static T Select(T mask, T yes, T no) { return _mm256_blendv_ps(no, yes, mask); }
  // std::floor exactly (-0 stays -0; NaN stays NaN, quieted, which the subtraction of frc would do anyway).
  static T Floor(T x) { return _mm256_round_ps(x, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC); }
};
// WriteBytes (see sse2) eight lanes at a time, the last block of fewer by the SSE2 form: the same steps, so the
// same bytes.
void WriteBytes(const float* const c[4], K_BYTE* p, int n, bool opaque) {
  const __m256 zero = _mm256_setzero_ps(), one = _mm256_set1_ps(1.0f);
  const __m256 scale = _mm256_set1_ps(255.0f), half = _mm256_set1_ps(0.5f);
  const __m256i alpha = _mm256_set1_epi32(opaque ? int(0xFF000000u) : 0);
  auto bytes = [&](__m256 v) {
    const __m256i scaled = _mm256_cvttps_epi32(_mm256_add_ps(_mm256_mul_ps(v, scale), half));
    const __m256i positive = _mm256_castps_si256(_mm256_cmp_ps(v, zero, _CMP_GT_OQ));
    const __m256i full = _mm256_castps_si256(_mm256_cmp_ps(v, one, _CMP_GE_OQ));
    return _mm256_or_si256(_mm256_and_si256(full, _mm256_set1_epi32(255)),
                           _mm256_andnot_si256(full, _mm256_and_si256(positive, scaled)));
  };
  int l = 0;
  for (; l + 8 <= n; l += 8) {
    const __m256i r = bytes(_mm256_loadu_ps(c[0] + l)), g = bytes(_mm256_loadu_ps(c[1] + l));
    const __m256i b = bytes(_mm256_loadu_ps(c[2] + l)), a = bytes(_mm256_loadu_ps(c[3] + l));
    __m256i argb = _mm256_or_si256(_mm256_or_si256(_mm256_slli_epi32(a, 24), _mm256_slli_epi32(r, 16)),
                                   _mm256_or_si256(_mm256_slli_epi32(g, 8), b));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p + 4 * l), _mm256_or_si256(argb, alpha));
  }
  if (l < n) {
    const float* const rest[4] = {c[0] + l, c[1] + l, c[2] + l, c[3] + l};
    sse2::WriteBytes(rest, p + 4 * l, n - l, opaque);
  }
}
// HalfBlock (see WriteRow) of eight floats: the same integer steps on each lane.
inline bool HalfBlock(__m256 v, __m256i* out) {
  const __m256i bits = _mm256_castps_si256(v);
  const __m256i abs = _mm256_and_si256(bits, _mm256_set1_epi32(0x7FFFFFFF));
  const __m256i sign = _mm256_and_si256(_mm256_srli_epi32(bits, 16), _mm256_set1_epi32(0x8000));
  const __m256i tiny = _mm256_cmpgt_epi32(_mm256_set1_epi32(0x33000000), abs);
  const __m256i normal = _mm256_and_si256(_mm256_cmpgt_epi32(abs, _mm256_set1_epi32(0x387FFFFF)),
                                          _mm256_cmpgt_epi32(_mm256_set1_epi32(0x477FF000), abs));
  if (_mm256_movemask_epi8(_mm256_or_si256(tiny, normal)) != -1) return false;
  const __m256i odd = _mm256_and_si256(_mm256_srli_epi32(abs, 13), _mm256_set1_epi32(1));
  const __m256i rounded = _mm256_srli_epi32(
      _mm256_add_epi32(_mm256_sub_epi32(abs, _mm256_set1_epi32(0x38000000)), _mm256_add_epi32(odd, _mm256_set1_epi32(0xFFF))),
      13);
  const __m256i h = _mm256_or_si256(sign, _mm256_andnot_si256(tiny, rounded));
  *out = _mm256_srai_epi32(_mm256_slli_epi32(h, 16), 16);
  return true;
}
// WriteRow's blocks into a 16-bit float target (row: the row's first pixel written), eight lanes at a time, for as
// long as each block takes the short steps (see WriteRow); returns the lanes written, the rest left to WriteRow.
int WriteHalves(const float* const c[4], K_BYTE* row, int n, bool blend) {
  int l = 0;
  for (; l + 8 <= n; l += 8) {
    if (blend) {  // s * 1 + d * 0 is s itself unless d is infinite or NaN, or s is -0
      const __m256i seven = _mm256_set1_epi16(0x7C00);
      const __m256i d0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + 8 * l));
      const __m256i d1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + 8 * l + 32));
      __m256i bad = _mm256_or_si256(_mm256_cmpeq_epi16(_mm256_and_si256(d0, seven), seven),
                                    _mm256_cmpeq_epi16(_mm256_and_si256(d1, seven), seven));
      const __m256i minusZero = _mm256_set1_epi32(int(0x80000000u));
      for (int k = 0; k < 4; ++k)
        bad = _mm256_or_si256(bad, _mm256_cmpeq_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(c[k] + l)),
                                                      minusZero));
      if (_mm256_movemask_epi8(bad) != 0) break;
    }
    __m256i h[4];
    if (!HalfBlock(_mm256_loadu_ps(c[0] + l), &h[0]) || !HalfBlock(_mm256_loadu_ps(c[1] + l), &h[1]) ||
        !HalfBlock(_mm256_loadu_ps(c[2] + l), &h[2]) || !HalfBlock(_mm256_loadu_ps(c[3] + l), &h[3]))
      break;
    // Each half of the lanes as the SSE2 form interleaves four: R, G, B, A lane by lane.
    for (int half = 0; half < 2; ++half) {
      __m128i q[4];
      for (int k = 0; k < 4; ++k)
        q[k] = half == 0 ? _mm256_castsi256_si128(h[k]) : _mm256_extracti128_si256(h[k], 1);
      const __m128i rg = _mm_packs_epi32(_mm_unpacklo_epi32(q[0], q[1]), _mm_unpackhi_epi32(q[0], q[1]));
      const __m128i ba = _mm_packs_epi32(_mm_unpacklo_epi32(q[2], q[3]), _mm_unpackhi_epi32(q[2], q[3]));
      K_BYTE* to = row + 8 * (l + 4 * half);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(to), _mm_unpacklo_epi32(rg, ba));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(to + 16), _mm_unpackhi_epi32(rg, ba));
    }
  }
  return l;
}
#include "Platform/Graphics/KD3D9FilterShapedSteps.h"
#include "Platform/Graphics/KD3D9RowPair.h"
}  // namespace avx2
#include "Platform/Graphics/KAvx2End.h"

constexpr Kernels kSse2Kernels{sse2::RunArithmetic, sse2::SampleRun, sse2::RunPair, sse2::WriteBytes, nullptr};
Kernels WidestKernels() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2")
             ? Kernels{avx2::RunArithmetic, avx2::SampleRun, avx2::RunPair, avx2::WriteBytes, avx2::WriteHalves}
             : kSse2Kernels;
}
const Kernels kWidest = WidestKernels();

}  // namespace

std::atomic<const Kernels*> gKernels{&kWidest};

// A texld over lanes from .. to - 1 (whole blocks of four; the coordinate rows read through `to` lanes).
void SampleLanes(Machine& m, const Plan& plan, const Step& s, int from, int to) {
  const __m128 zero = _mm_setzero_ps(), one = _mm_set1_ps(1.0f);
  const int n = to;
  const Sampler& sampler = plan.samplers[s.sampler];
  const sse2::Results out(m, s);
  const sse2::Lanes u = sse2::Read(m, s.src[0], 0, m.scratch[0][0], n);
  const sse2::Lanes v = sse2::Read(m, s.src[0], 1, m.scratch[0][1], n);
  alignas(16) float uu[4], vv[4];
  const double shift = sampler.point ? 0.0 : 0.5;
  auto powerOfTwo = [](K_UINT size) { return size != 0 && (size & (size - 1)) == 0 && size <= (1u << 20); };
  const bool exactU = powerOfTwo(sampler.level.width), exactV = powerOfTwo(sampler.level.height);
  const float scaleU = float(sampler.level.width) * 256.0f, scaleV = float(sampler.level.height) * 256.0f;
  // A coordinate that repeats from one block to the next (the other axis of a filter tap) is snapped once.
  __m128 lastU = _mm_set1_ps(std::numeric_limits<float>::quiet_NaN()), lastV = lastU;
  __m128i fx = _mm_setzero_si128(), fy = fx;
  bool validU = false, validV = false;
  TexelRun run;
  const Kernels& kernels = *gKernels.load(std::memory_order_relaxed);
  // The run's first block as its lanes' snapped coordinates (a point run: texel columns), its row, and how
  // far a block moves them.
  __m128i runFirst = _mm_setzero_si128(), runRow = runFirst;
  const int runStep = sampler.point ? 4 : 4 * 256;
  const int lastX = int(sampler.level.width) - 1;
  auto flush = [&] {
    for (int k = 0; k < out.count; ++k) {
      const int c = out.components[k];
      kernels.sampleRun(run, sampler, c, out.to[c], out.saturate);
    }
    run.blocks = 0;
  };
  for (int l = from; l < n; l += 4) {
    __m128 t[4];
    if (sampler.usable) {
      const __m128 bu = u.Load(l), bv = v.Load(l);
      _mm_store_ps(uu, bu);
      _mm_store_ps(vv, bv);
      // Compared bit for bit: -0 and 0, or two NaNs, need not snap alike.
      if (_mm_movemask_epi8(_mm_cmpeq_epi32(_mm_castps_si128(bu), _mm_castps_si128(lastU))) != 0xFFFF) {
        validU = (exactU ? SnapBlockExact(uu, scaleU, !sampler.point, &fx)
                                            : SnapBlock(uu, sampler.level.width, shift, &fx));
        lastU = bu;
      }
      if (_mm_movemask_epi8(_mm_cmpeq_epi32(_mm_castps_si128(bv), _mm_castps_si128(lastV))) != 0xFFFF) {
        validV = (exactV ? SnapBlockExact(vv, scaleV, !sampler.point, &fy)
                                            : SnapBlock(vv, sampler.level.height, shift, &fy));
        lastV = bv;
      }
      const bool valid = validU && validV && (sampler.clamped || Inside(sampler, fx, fy));
      if (valid) {
        // The next block of a run, told at once: its snapped coordinates are the run's first block's moved
        // on by whole blocks of texels (for a point run, the texels alone), and it stays inside the level.
        if (run.blocks > 0 && run.x + 4 * run.blocks + (sampler.point ? 3 : 4) <= lastX) {
          const __m128i moved = _mm_add_epi32(runFirst, _mm_set1_epi32(runStep * run.blocks));
          const __m128i same =
              sampler.point ? _mm_and_si128(_mm_cmpeq_epi32(_mm_srai_epi32(fx, 8), moved),
                                            _mm_cmpeq_epi32(_mm_srai_epi32(fy, 8), runRow))
                            : _mm_and_si128(_mm_cmpeq_epi32(fx, moved), _mm_cmpeq_epi32(fy, runRow));
          if (_mm_movemask_epi8(same) == 0xFFFF) {
            ++run.blocks;
            continue;
          }
        }
        int bx, by, bfx = 0, bfy = 0;
        const int kind = TexelRun::Of(sampler, fx, fy, &bx, &by, &bfx, &bfy);
        if (kind >= 0 && run.Continues(kind, bx, by, bfx, bfy)) {
          ++run.blocks;
          continue;
        }
        if (run.blocks > 0) flush();
        if (kind >= 0) {
          run.kind = kind, run.start = l, run.blocks = 1;
          run.x = bx, run.y = by, run.fractionX = bfx, run.fractionY = bfy;
          const __m128i lanes = _mm_add_epi32(_mm_set1_epi32(bx), _mm_setr_epi32(0, 1, 2, 3));
          runFirst = sampler.point ? lanes : _mm_or_si128(_mm_slli_epi32(lanes, 8), _mm_set1_epi32(bfx));
          runRow = _mm_set1_epi32(sampler.point ? by : (by << 8) | bfy);
          continue;
        }
      } else if (run.blocks > 0) {
        flush();
      }
      SampleBlock(sampler, uu, vv, valid, fx, fy, t);
    } else {
      t[0] = t[1] = t[2] = zero;
      t[3] = one;
    }
    for (int k = 0; k < out.count; ++k) out.Store(out.components[k], l, t[out.components[k]]);
  }
  if (run.blocks > 0) flush();
}

}  // namespace kd3d9::filtershaped

void K_D3D9SetFilterShapedSse2Only(bool only) {
  using namespace kd3d9::filtershaped;
  gKernels.store(only ? &kSse2Kernels : &kWidest);
  UnitsOfBytesSse2Only(only);
}
