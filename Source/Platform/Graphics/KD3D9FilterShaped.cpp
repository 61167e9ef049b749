// Graphics family: filter-shaped pixel shaders drawn row by row (rules in KD3D9FilterShaped.h).
//
// Image filters draw one screen-aligned quad whose pixel shader reads a few texels at fixed offsets from one
// interpolated coordinate and combines them arithmetically. The general path runs such a shader over 2x2 quads,
// sampling each lane through doubles; here a draw of that shape runs over rows of pixels instead: the inputs come
// from the same attribute planes, the program runs on the spans of several rows at once, four or eight pixels at a
// time (the operations of the executor's kernels, in the same order, without fused multiply-adds), and the texels
// come from a copy of the sampled level converted to floats once per draw (along a sprite's row, by a texel step
// proven exact for the whole row). Every step computes the floats the general path computes, so the bytes written
// are the same (tests compare the two over a table of programs and states).
#include "Platform/Graphics/KD3D9FilterShaped.h"

#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <thread>
#include <vector>

#include "Platform/Graphics/KD3D9PipelineInternal.h"
#include "Platform/Graphics/KD3D9RowBlend.h"
#include "Platform/Graphics/KD3D9RowInputs.h"
#include "Platform/Graphics/KD3D9TriangleSetup.h"
#include "Platform/Graphics/Shader/KShaderInternal.h"
#include "Platform/Graphics/Shader/KShaderTokens.h"

namespace kd3d9 {
namespace {

using i64 = long long;
using namespace KShaderIr;

// Pixels of a row run at once: 1024 and the few lanes past a row's end that a row of two triangles' parts may
// fill, so that a 1024-pixel row's two halves of a quad still run together.
constexpr int kLanes = 1024 + 8;
constexpr double kGuard = 1048576.0;     // the rasteriser's guard band: beyond it triangles are clipped
constexpr int kMaxTriangles = 2048;      // more goes the general way (the triangles are kept for the draw)
constexpr int kBandRows = 16;            // rows of one band block, as the rasteriser interleaves them
// Rows of one item of a draw's rows: a thread ending its last item leaves the others waiting for at most that.
constexpr int kItemRows = 8;

std::atomic<K_ULONGLONG> gDrawCount{0};

// ---------------------------------------------------------------------------------------------------------------
// Sampling: the rasteriser's SampleLevel for one level of a 2D texture, over a float copy of the level.

// The float copies of sampled levels, kept by the drawing thread from one draw to the next so that a draw neither
// allocates nor touches fresh pages.
struct TexelStore {
  std::unique_ptr<float[]> data;
  std::size_t capacity = 0;
  float* Take(std::size_t floats) {
    if (floats > capacity) {
      data.reset(new float[floats]);
      capacity = floats;
    }
    return data.get();
  }
};
thread_local TexelStore tTexelStores[K_D3D9_PIPELINE_SAMPLERS];

struct Sampler {
  bool usable = false;  // false: the sampler reads 0, 0, 0, 1
  bool point = false;
  bool bytes = false;   // texels are byte / 255: finite and never negative
  K_DWORD addressU = 0, addressV = 0;
  alignas(16) float border[4] = {};
  K_D3D9SurfaceView level{};
  float* planes = nullptr;  // every texel of the level as four planes, R, G, B, A, each row after row
  // The level stays as it is through the draw and only one texld reads it, once per pixel: a run of texels one to a
  // lane goes from the level straight into the lanes, the float copy skipped (see CopyStepped).
  bool direct = false;
  bool clamped = false;  // CLAMP both ways: the four-lane path's case (other modes: blocks inside the level)
  // Each row's copy into the planes, made before the draw when the level is also the target or several texlds
  // read it, else by the first read of the row: kRowNone, kRowBusy (being made by another thread), kRowTame
  // (every texel finite, none -0, none past the largest half float: bytes always, 16-bit floats when they are;
  // see TexelRun) or kRowWild.
  mutable std::unique_ptr<std::atomic<std::uint8_t>[]> rows;
};

enum : std::uint8_t { kRowNone, kRowBusy, kRowTame, kRowWild };

// Every 16-bit float's value, as the codec reads it.
struct HalfTable {
  float Of[65536];
  HalfTable() {
    for (K_DWORD h = 0; h < 65536; ++h) Of[h] = K_D3D9HalfToFloat(h);
  }
};
const HalfTable& Halves() {
  static const std::unique_ptr<HalfTable> table(new HalfTable);
  return *table;
}

// Four 16-bit floats (each in the low half of its 32-bit lane) as floats, when every one is a zero or a normal
// half: the codec gives those exactly (sign, exponent rebased, mantissa moved up); false leaves the block to it.
inline bool HalvesBlock(__m128i h, __m128* out) {
  const __m128i exponent = _mm_and_si128(h, _mm_set1_epi32(0x7C00));
  const __m128i magnitude = _mm_and_si128(h, _mm_set1_epi32(0x7FFF));
  const __m128i zero = _mm_cmpeq_epi32(magnitude, _mm_setzero_si128());
  const __m128i odd = _mm_or_si128(_mm_andnot_si128(zero, _mm_cmpeq_epi32(exponent, _mm_setzero_si128())),
                                   _mm_cmpeq_epi32(exponent, _mm_set1_epi32(0x7C00)));
  if (_mm_movemask_epi8(odd) != 0) return false;
  const __m128i value =
      _mm_andnot_si128(zero, _mm_add_epi32(_mm_slli_epi32(magnitude, 13), _mm_set1_epi32(0x38000000)));
  *out = _mm_castsi128_ps(_mm_or_si128(value, _mm_slli_epi32(_mm_and_si128(h, _mm_set1_epi32(0x8000)), 16)));
  return true;
}

// Four bytes (one to a 32-bit lane) divided by 255, each the float the division rounds to, without dividing:
// 1/255 is 2^-8 + 2^-16 + 2^-24 + 2^-24/255. A byte times the first three terms is the byte written thrice,
// 24 bits and so exact; the last term's product is tiny, and the sum's one rounding is the quotient's own, since
// the quotient's bits repeat every eight and never come near a halfway point (the tests draw every byte value).
inline __m128 UnitOfBytes(__m128i bytes) {
  const __m128 f = _mm_cvtepi32_ps(bytes);
  return _mm_add_ps(_mm_mul_ps(f, _mm_set1_ps(0x1.0101p-8f)), _mm_mul_ps(f, _mm_set1_ps((1.0f / 255.0f) * 0x1p-24f)));
}

// Of n 32-bit ARGB texels at p, the blocks of four as floats (UnitOfBytes) into out[c] for each channel c whose out
// is set (alpha 1 when `opaque`); returns how many texels were converted, the rest (fewer than four) left.
namespace sse2 {
K_UINT UnitsOfBytes(const K_BYTE* p, K_UINT n, bool opaque, float* const out[4]) {
  const __m128i byte = _mm_set1_epi32(0xFF);
  K_UINT x = 0;
  for (; x + 4 <= n; x += 4) {
    const __m128i px = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 4 * x));
    if (out[0]) _mm_storeu_ps(out[0] + x, UnitOfBytes(_mm_and_si128(_mm_srli_epi32(px, 16), byte)));
    if (out[1]) _mm_storeu_ps(out[1] + x, UnitOfBytes(_mm_and_si128(_mm_srli_epi32(px, 8), byte)));
    if (out[2]) _mm_storeu_ps(out[2] + x, UnitOfBytes(_mm_and_si128(px, byte)));
    if (out[3]) _mm_storeu_ps(out[3] + x, opaque ? _mm_set1_ps(1.0f) : UnitOfBytes(_mm_srli_epi32(px, 24)));
  }
  return x;
}
}  // namespace sse2

#include "Platform/Graphics/KAvx2Begin.h"
namespace avx2 {
// UnitOfBytes eight lanes at a time: the same multiplies and add on each lane, so the same floats.
inline __m256 UnitOfBytes(__m256i bytes) {
  const __m256 f = _mm256_cvtepi32_ps(bytes);
  return _mm256_add_ps(_mm256_mul_ps(f, _mm256_set1_ps(0x1.0101p-8f)),
                       _mm256_mul_ps(f, _mm256_set1_ps((1.0f / 255.0f) * 0x1p-24f)));
}
// sse2::UnitsOfBytes eight texels at a time, a last block of four by the SSE2 form.
K_UINT UnitsOfBytes(const K_BYTE* p, K_UINT n, bool opaque, float* const out[4]) {
  const __m256i byte = _mm256_set1_epi32(0xFF);
  K_UINT x = 0;
  for (; x + 8 <= n; x += 8) {
    const __m256i px = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 4 * x));
    if (out[0]) _mm256_storeu_ps(out[0] + x, UnitOfBytes(_mm256_and_si256(_mm256_srli_epi32(px, 16), byte)));
    if (out[1]) _mm256_storeu_ps(out[1] + x, UnitOfBytes(_mm256_and_si256(_mm256_srli_epi32(px, 8), byte)));
    if (out[2]) _mm256_storeu_ps(out[2] + x, UnitOfBytes(_mm256_and_si256(px, byte)));
    if (out[3])
      _mm256_storeu_ps(out[3] + x, opaque ? _mm256_set1_ps(1.0f) : UnitOfBytes(_mm256_srli_epi32(px, 24)));
  }
  float* const rest[4] = {out[0] ? out[0] + x : nullptr, out[1] ? out[1] + x : nullptr,
                          out[2] ? out[2] + x : nullptr, out[3] ? out[3] + x : nullptr};
  return x + sse2::UnitsOfBytes(p + 4 * x, n - x, opaque, rest);
}
}  // namespace avx2
#include "Platform/Graphics/KAvx2End.h"

using UnitsOfBytesKernel = K_UINT (*)(const K_BYTE*, K_UINT, bool, float* const[4]);
UnitsOfBytesKernel WidestUnitsOfBytes() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") ? avx2::UnitsOfBytes : sse2::UnitsOfBytes;
}
const UnitsOfBytesKernel kWidestUnitsOfBytes = WidestUnitsOfBytes();
std::atomic<UnitsOfBytesKernel> gUnitsOfBytes{kWidestUnitsOfBytes};

// Texels x0 .. x0 + n - 1 of row y of the level, as the rasteriser's ReadTexel reads them, into out[c][0 .. n - 1]
// for each channel c whose out[c] is not null: 32-bit ARGB by byte / 255 (rounded as the scalar division), 16-bit
// floats by the codec, other formats through it. Returns whether every texel read is tame (see Sampler::rows; of a
// 16-bit float texel, the channels converted alone count).
bool ConvertTexels(const K_D3D9SurfaceView& v, K_UINT y, K_UINT x0, K_UINT n, float* const out[4]) {
  const bool argb = v.format == K_D3DFMT_A8R8G8B8 || v.format == K_D3DFMT_X8R8G8B8;
  const bool opaque = v.format == K_D3DFMT_X8R8G8B8;
  const bool halves = v.format == K_D3DFMT_A16B16G16R16F;
  const HalfTable* table = halves ? &Halves() : nullptr;
  const int bytesPerTexel = argb ? 4 : 8;
  const K_BYTE* p = v.bits + K_SIZE_T(y) * K_SIZE_T(v.pitch) + K_SIZE_T(bytesPerTexel) * x0;
  bool wild = false;
  K_UINT x = 0;
  if (argb) {
    x = gUnitsOfBytes.load(std::memory_order_relaxed)(p, n, opaque, out);
  } else if (halves) {
    const unsigned channels = (out[0] ? 0x0003u : 0) | (out[1] ? 0x000Cu : 0) | (out[2] ? 0x0030u : 0) |
                              (out[3] ? 0x00C0u : 0);
    const unsigned minusZeroBytes = channels | channels << 8;  // two texels a register, 16 bits a channel
    for (; x + 4 <= n; x += 4) {
      // Four pixels of R, G, B, A halves into four lanes of each channel.
      const __m128i q0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 8 * x));
      const __m128i q1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 8 * x + 16));
      const __m128i t0 = _mm_unpacklo_epi16(q0, q1), t1 = _mm_unpackhi_epi16(q0, q1);
      const __m128i rg = _mm_unpacklo_epi16(t0, t1), ba = _mm_unpackhi_epi16(t0, t1);
      const __m128i zero = _mm_setzero_si128();
      const __m128i h[4] = {_mm_unpacklo_epi16(rg, zero), _mm_unpackhi_epi16(rg, zero), _mm_unpacklo_epi16(ba, zero),
                            _mm_unpackhi_epi16(ba, zero)};
      const __m128i minusZero = _mm_set1_epi16(-32768);
      if ((unsigned(_mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi16(q0, minusZero), _mm_cmpeq_epi16(q1, minusZero)))) &
           minusZeroBytes) != 0)
        wild = true;
      for (int c = 0; c < 4; ++c) {
        if (!out[c]) continue;
        __m128 f;
        if (HalvesBlock(h[c], &f)) {
          _mm_storeu_ps(out[c] + x, f);
        } else {
          wild = true;
          alignas(16) std::uint32_t bits[4];
          _mm_store_si128(reinterpret_cast<__m128i*>(bits), h[c]);
          for (int k = 0; k < 4; ++k) out[c][x + k] = table->Of[bits[k]];
        }
      }
    }
  }
  for (; x < n; ++x) {
    float rgba[4];
    if (argb) {
      const K_BYTE* t = p + 4 * x;
      rgba[0] = float(t[2]) / 255.0f, rgba[1] = float(t[1]) / 255.0f, rgba[2] = float(t[0]) / 255.0f;
      rgba[3] = opaque ? 1.0f : float(t[3]) / 255.0f;
    } else if (halves) {
      for (int c = 0; c < 4; ++c) {
        const int h = p[8 * x + 2 * c] | p[8 * x + 2 * c + 1] << 8;
        rgba[c] = table->Of[h];
        if (out[c] && (h == 0x8000 || (h & 0x7C00) == 0x7C00)) wild = true;
      }
    } else {
      K_D3D9ReadTexel(v, x0 + x, y, rgba);
    }
    for (int c = 0; c < 4; ++c)
      if (out[c]) out[c][x] = rgba[c];
  }
  return argb || (halves && !wild);
}

// Rows y0 .. y1 - 1 of the level into the four planes (see ConvertTexels). Returns whether every texel is tame.
bool ConvertRows(const Sampler& s, K_UINT y0, K_UINT y1) {
  const K_D3D9SurfaceView& v = s.level;
  const std::size_t plane = std::size_t(v.width) * v.height;
  bool tame = true;
  for (K_UINT y = y0; y < y1; ++y) {
    float* const row = s.planes + std::size_t(y) * v.width;
    float* const out[4] = {row, row + plane, row + 2 * plane, row + 3 * plane};
    tame = ConvertTexels(v, y, 0, v.width, out) && tame;
  }
  return tame;
}

// Row y's copy, made now unless it is made (or being made by another thread, which is then waited for).
inline std::uint8_t NeedRow(const Sampler& s, std::size_t y) {
  std::atomic<std::uint8_t>& state = s.rows[y];
  std::uint8_t now = state.load(std::memory_order_acquire);
  if (now >= kRowTame) return now;
  if (now == kRowNone && state.compare_exchange_strong(now, kRowBusy, std::memory_order_acquire)) {
    now = ConvertRows(s, K_UINT(y), K_UINT(y) + 1) ? kRowTame : kRowWild;
    state.store(now, std::memory_order_release);
    return now;
  }
  while ((now = state.load(std::memory_order_acquire)) < kRowTame) std::this_thread::yield();
  return now;
}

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

// ---------------------------------------------------------------------------------------------------------------
// The program, decoded into steps over rows.

struct Source {
  int reg = -1;                   // lane register, or -1: the constant below
  alignas(32) float splat[4][8];  // each component of the constant (swizzle and modifier applied) eight times
  std::uint8_t swizzle[4];
  std::uint8_t modifier = kModifierNone;
};

struct Step {
  std::uint16_t opcode;
  std::uint8_t mask, saturate;
  int dst;
  int sourceCount;
  Source src[3];
  int sampler;
  bool byBlocks;  // a component reads one of the destination's that the step writes before it
  // Operations that follow on the result with a constant (add, sub, mul, min, max of the destination and a
  // constant, into the same components), applied before the result is stored: the clamps of a filter tap's
  // coordinate, for one.
  struct Tail {
    std::uint16_t opcode;
    std::uint8_t saturate;
    alignas(32) float splat[4][8];
  } tails[3];
  int tailCount;
  // kFloorPair: `frc aux, x` then `sub x, x, aux` (x the destination), run as one pass; auxDead: no later step
  // reads what the frc wrote, which is then not stored.
  int aux;
  bool auxDead;
  // kPairStep: the two operations, (src0 pair[0] src1) pair[1] src2.
  std::uint16_t pair[2];
};

// The step of a frc followed by the subtraction that floors its source (x - frc(x)), the programs' floor.
constexpr std::uint16_t kFloorPair = 0xFFF0;
// Two sums, differences or products in one pass (see FeedsOnly).
constexpr std::uint16_t kPairStep = 0xFFF1;
// cmp with its condition negated: the second source where the condition is at most 0, else the third.
constexpr std::uint16_t kCmpNegated = 0xFFF2;

struct Plan {
  std::vector<Step> steps;
  // Registers read before any step writes them (the executor starts them at 0), and the input components
  // read at all, by register and component.
  std::vector<std::pair<int, int>> zeroRows;
  bool inputRead[kShaderPixelInputs][4] = {};
  int inputSlots[kShaderPixelInputs];  // attribute offset of each input slot in a vertex (-1: not an input)
  int colour = kOutputBase;  // the register written to the target: oC0, or the one a closing `mov oC0` copies
  Sampler samplers[K_D3D9_PIPELINE_SAMPLERS];
  // The input components read (4 slot + component), in order, for SetInputs.
  int reads[4 * kShaderPixelInputs];
  int readCount = 0;
  // The coordinate components (4 slot + component, or -1) of the first point-sampled texld whose coordinates are
  // an unmodified input, and the sampled level's size along each: triangles prove their steps once (SetUp).
  int stepAttribute[2] = {-1, -1};
  K_UINT stepSize[2] = {0, 0};
  // That texld's index in the steps when no other step reads those input components: a span whose texels it
  // takes by a proven step then leaves them out of its inputs. -1: none.
  int coordinatesOnly = -1;
};

bool IsInputSlot(const KShaderProgramInfo& info, int slot) {
  for (int k = 0; k < info.inputCount; ++k)
    if (info.inputs[k].slot == slot) return true;
  return false;
}

bool MakeSource(const KShaderProgram& program, const KShaderConstants& constants, const Operand& o, Source* out) {
  if (o.relative != kRelNone || o.modifier == kModifierNot) return false;
  std::memcpy(out->swizzle, o.swizzle, 4);
  out->modifier = o.modifier;
  if (o.file == kFileLane) {
    const bool temp = o.index < kInputBase;
    const bool input = o.index >= kInputBase && o.index < kOutputBase &&
                       IsInputSlot(program.info, int(o.index) - kInputBase);
    if (!temp && !input) return false;
    out->reg = o.index;
    return true;
  }
  if (o.file != kFileConst && o.file != kFileDefConst) return false;
  const float* v = o.file == kFileDefConst ? program.defF[o.index] : constants.f[o.index];
  for (int c = 0; c < 4; ++c) {
    float x = v[o.swizzle[c]];
    if (o.modifier == kModifierNeg) x = -x;
    if (o.modifier == kModifierAbs) x = std::fabs(x);
    if (o.modifier == kModifierAbsNeg) x = -std::fabs(x);
    for (float& lane : out->splat[c]) lane = x;
  }
  out->reg = -1;
  return true;
}

bool Arithmetic(std::uint16_t opcode) {
  using namespace KShaderToken;
  switch (opcode) {
    case kMov: case kAdd: case kSub: case kMul: case kMad: case kMin: case kMax: case kSlt: case kSge: case kFrc:
    case kAbs: case kLrp: case kCmp: case kRcp: case kDp3: case kDp4:
      return true;
    default: return false;
  }
}

// Whether `next` only combines `previous`'s result with a constant in the same components (see Step::Tail).
bool Follows(const Step& previous, const Step& next) {
  using namespace KShaderToken;
  const bool elementwise = previous.opcode == kMov || previous.opcode == kAdd || previous.opcode == kSub ||
                           previous.opcode == kMul || previous.opcode == kMad || previous.opcode == kMin ||
                           previous.opcode == kMax || previous.opcode == kFrc || previous.opcode == kAbs ||
                           previous.opcode == kLrp || previous.opcode == kCmp || previous.opcode == kFloorPair ||
                           previous.opcode == kCmpNegated;
  const bool withConstant = next.opcode == kAdd || next.opcode == kSub || next.opcode == kMul ||
                            next.opcode == kMin || next.opcode == kMax;
  if (!elementwise || !withConstant || previous.byBlocks || next.byBlocks || previous.tailCount == 3 ||
      next.dst != previous.dst || next.mask != previous.mask || next.src[1].reg >= 0)
    return false;
  const Source& a = next.src[0];
  if (a.reg != previous.dst || a.modifier != kModifierNone) return false;
  for (int c = 0; c < 4; ++c)
    if ((next.mask & (1u << c)) && a.swizzle[c] != c) return false;
  return true;
}

// Whether `next` (sub x, x, t) floors the source of `previous` (frc t, x): same components, each read in place.
bool FloorsThrough(const Step& previous, const Step& next) {
  using namespace KShaderToken;
  if (previous.opcode != kFrc || next.opcode != kSub || previous.saturate || previous.tailCount != 0 ||
      previous.byBlocks || next.byBlocks || previous.mask != next.mask || previous.dst >= kInputBase)
    return false;
  const Source& x = previous.src[0];
  const Source& a = next.src[0];
  const Source& b = next.src[1];
  if (x.reg < 0 || x.reg == previous.dst || x.modifier != kModifierNone || next.dst != x.reg || a.reg != x.reg ||
      a.modifier != kModifierNone || b.reg != previous.dst || b.modifier != kModifierNone)
    return false;
  for (int c = 0; c < 4; ++c)
    if ((next.mask & (1u << c)) && (x.swizzle[c] != c || a.swizzle[c] != c || b.swizzle[c] != c)) return false;
  return true;
}

// The components of register `reg` that step s reads.
unsigned ComponentsRead(const Step& s, int reg) {
  using namespace KShaderToken;
  unsigned seen = 0;
  auto from = [&](const Source& src, int component) {
    if (src.reg == reg) seen |= 1u << src.swizzle[component];
  };
  switch (s.opcode) {
    case kTexld: from(s.src[0], 0), from(s.src[0], 1); break;
    case kRcp: from(s.src[0], 0); break;
    case kDp3:
    case kDp4:
      for (int c = 0; c < (s.opcode == kDp3 ? 3 : 4); ++c) from(s.src[0], c), from(s.src[1], c);
      break;
    default:
      for (int c = 0; c < 4; ++c)
        if (s.mask & (1u << c))
          for (int k = 0; k < s.sourceCount; ++k) from(s.src[k], c);
      break;
  }
  return seen;
}

// Whether components `mask` of register `reg` may be read after step i: by a later step before they are written
// again, or as the colour the target takes.
bool ReadLater(const Plan& plan, std::size_t i, int reg, unsigned mask) {
  using namespace KShaderToken;
  unsigned live = mask;
  for (std::size_t j = i + 1; j < plan.steps.size() && live != 0; ++j) {
    const Step& s = plan.steps[j];
    if ((ComponentsRead(s, reg) & live) != 0) return true;
    if (s.dst == reg || (s.opcode == kFloorPair && s.aux == reg)) live &= ~unsigned(s.mask);
  }
  return live != 0 && reg == plan.colour;
}

// Whether step i's frc results (its aux components) are written again by a later step before any step reads
// them, or never read again (nor written to the target).
bool Overwritten(const Plan& plan, std::size_t i) {
  const Step& pair = plan.steps[i];
  return !ReadLater(plan, i, pair.aux, pair.mask);
}

// Whether step i + 1 only adds, subtracts or multiplies step i's result (itself a sum, difference or product,
// not saturated) and a constant into another register (`mul r0, r0, v0` then `mul oC0, r0, c0`), step i's
// result being read by nothing else: the two then run as one kPairStep (the same operations on the same floats,
// one pass instead of two).
bool FeedsOnly(const Plan& plan, std::size_t i) {
  using namespace KShaderToken;
  const Step& previous = plan.steps[i];
  const Step& next = plan.steps[i + 1];
  auto sum = [](std::uint16_t op) { return op == kAdd || op == kSub || op == kMul; };
  if (!sum(previous.opcode) || !sum(next.opcode) || previous.saturate || previous.byBlocks || next.byBlocks ||
      previous.tailCount != 0 || next.tailCount != 0 || next.dst == previous.dst || next.mask != previous.mask ||
      next.src[1].reg >= 0)
    return false;
  const Source& a = next.src[0];
  if (a.reg != previous.dst || a.modifier != kModifierNone) return false;
  for (int c = 0; c < 4; ++c)
    if ((next.mask & (1u << c)) && a.swizzle[c] != c) return false;
  for (int k = 0; k < previous.sourceCount; ++k)  // written component by component: no source may be the target
    if (previous.src[k].reg == next.dst) return false;
  return !ReadLater(plan, i + 1, previous.dst, previous.mask);
}

// The sampler of a texld as SampleForShader sees it: false when the general path would take a level of detail.
bool MakeSampler(const K_D3D9PipelineState& state, int index, Sampler* s) {
  const K_DWORD* ss = state.samplerStates[index];
  const K_D3D9TextureBinding& b = state.textures[index];
  if (b.levelCount == 0) {  // no texture: 0, 0, 0, 1
    s->usable = false;
    return true;
  }
  if (b.kind != K_D3D9_TEXTURE_2D) {  // a texture of another kind than declared also reads 0, 0, 0, 1
    s->usable = false;
    return true;
  }
  K_DWORD mag = ss[K_D3DSAMP_MAGFILTER], min = ss[K_D3DSAMP_MINFILTER];
  K_DWORD mip = ss[K_D3DSAMP_MIPFILTER] == K_D3DTEXF_ANISOTROPIC ? K_D3DTEXF_LINEAR : ss[K_D3DSAMP_MIPFILTER];
  if (mag == K_D3DTEXF_ANISOTROPIC) mag = K_D3DTEXF_LINEAR;
  if (min == K_D3DTEXF_ANISOTROPIC) min = K_D3DTEXF_LINEAR;
  const bool mipmapped = b.levelCount > 1 && mip != K_D3DTEXF_NONE;
  if (mipmapped || min != mag) return false;
  const K_UINT last = b.levelCount - 1;
  s->level = b.levels[ss[K_D3DSAMP_MAXMIPLEVEL] < last ? ss[K_D3DSAMP_MAXMIPLEVEL] : last];
  if (!s->level.bits || s->level.width == 0 || s->level.height == 0) return false;
  s->usable = true;
  s->point = mag == K_D3DTEXF_POINT || mag == K_D3DTEXF_NONE;
  s->addressU = ss[K_D3DSAMP_ADDRESSU];
  s->addressV = ss[K_D3DSAMP_ADDRESSV];
  s->bytes = s->level.format == K_D3DFMT_A8R8G8B8 || s->level.format == K_D3DFMT_X8R8G8B8;
  auto clamps = [](K_DWORD mode) {  // AddressTexel clamps every mode it does not name
    return mode != K_D3DTADDRESS_WRAP && mode != K_D3DTADDRESS_MIRROR && mode != K_D3DTADDRESS_BORDER &&
           mode != K_D3DTADDRESS_MIRRORONCE;
  };
  s->clamped = clamps(s->addressU) && clamps(s->addressV);
  const K_DWORD c = ss[K_D3DSAMP_BORDERCOLOR];
  s->border[0] = ByteToUnit((c >> 16) & 0xFF);
  s->border[1] = ByteToUnit((c >> 8) & 0xFF);
  s->border[2] = ByteToUnit(c & 0xFF);
  s->border[3] = ByteToUnit(c >> 24);
  return true;
}

// Which register components the steps read before writing them, and which input components they read: the
// program has no flow control, so its steps run in order.
void FindReads(Plan* plan) {
  using namespace KShaderToken;
  bool written[kLaneRegisters][4] = {};
  auto read = [&](const Source& s, int component) {
    if (s.reg < 0) return;
    const int c = s.swizzle[component];
    if (s.reg >= kInputBase && s.reg < kOutputBase) {
      plan->inputRead[s.reg - kInputBase][c] = true;
    } else if (!written[s.reg][c]) {
      written[s.reg][c] = true;  // zeroed once
      plan->zeroRows.emplace_back(s.reg, c);
    }
  };
  for (const Step& step : plan->steps) {
    switch (step.opcode) {
      case kTexld: read(step.src[0], 0), read(step.src[0], 1); break;
      case kRcp: read(step.src[0], 0); break;
      case kDp3:
      case kDp4:
        for (int c = 0; c < (step.opcode == kDp3 ? 3 : 4); ++c) read(step.src[0], c), read(step.src[1], c);
        break;
      default:
        for (int c = 0; c < 4; ++c)
          if (step.mask & (1u << c))
            for (int i = 0; i < step.sourceCount; ++i) read(step.src[i], c);
        break;
    }
    for (int c = 0; c < 4; ++c)
      if (step.mask & (1u << c)) {
        written[step.dst][c] = true;
        if (step.opcode == kFloorPair) written[step.aux][c] = true;
      }
  }
  for (int c = 0; c < 4; ++c)  // the colour components no step writes are 0
    if (!written[plan->colour][c]) plan->zeroRows.emplace_back(plan->colour, c);
}

// The components of its sources a step reads, as a mask per source (the coordinate of a texld, the first of rcp,
// three or four of dp3 / dp4, else those of its write mask).
unsigned ReadComponents(const Step& s) {
  using namespace KShaderToken;
  switch (s.opcode) {
    case kTexld: return 0x3;
    case kRcp: return 0x1;
    case kDp3: return 0x7;
    case kDp4: return 0xF;
    default: return s.mask;
  }
}

// Components run in order, each over the whole row: only a component that reads one of its destination's
// written before it needs the step run block by block.
bool NeedsBlocks(const Step& s) {
  for (int i = 0; i < s.sourceCount; ++i)
    for (int c = 0; c < 4; ++c) {
      const int from = s.src[i].swizzle[c];
      if (s.src[i].reg == s.dst && (s.mask & (1u << c)) && from < c && (s.mask & (1u << from))) return true;
    }
  return false;
}

// Register components whose value the program fixes before any lane varies it: written by a step of constants
// alone, computed here with the kernels' arithmetic (the same float operations in the same order, so the same
// bits), until a step writes them again.
struct KnownValues {
  bool known[kLaneRegisters][4] = {};
  float value[kLaneRegisters][4] = {};

  // A register source whose read components are all known becomes that constant (swizzle and modifier
  // applied as MakeSource applies them).
  void Substitute(Source* src, unsigned reads) const {
    if (src->reg < 0 || src->reg >= kInputBase) return;
    for (int c = 0; c < 4; ++c)
      if ((reads & (1u << c)) && !known[src->reg][src->swizzle[c]]) return;
    for (int c = 0; c < 4; ++c) {
      float x = (reads & (1u << c)) ? value[src->reg][src->swizzle[c]] : 0.0f;
      if (src->modifier == kModifierNeg) x = -x;
      if (src->modifier == kModifierAbs) x = std::fabs(x);
      if (src->modifier == kModifierAbsNeg) x = -std::fabs(x);
      for (float& lane : src->splat[c]) lane = x;
    }
    src->reg = -1;
  }

  // The step's results when every source is a constant and the operation is one folded here.
  static bool Fold(const Step& s, float out[4]) {
    using namespace KShaderToken;
    for (int i = 0; i < s.sourceCount; ++i)
      if (s.src[i].reg >= 0) return false;
    for (int c = 0; c < 4; ++c) {
      if (!(s.mask & (1u << c))) continue;
      const float x = s.src[0].splat[c][0];
      const float y = s.sourceCount > 1 ? s.src[1].splat[c][0] : x;
      const float z = s.sourceCount > 2 ? s.src[2].splat[c][0] : x;
      float r;
      switch (s.opcode) {
        case kMov: r = x; break;
        case kAdd: r = x + y; break;
        case kSub: r = x - y; break;
        case kMul: r = x * y; break;
        case kMad: {
          const volatile float product = x * y;  // rounded on its own, as the kernels round it
          r = product + z;
          break;
        }
        case kMin: r = x < y ? x : y; break;
        case kMax: r = x >= y ? x : y; break;
        default: return false;
      }
      if (s.saturate) r = r > 0.0f ? (r < 1.0f ? r : 1.0f) : 0.0f;  // NaN gives 0
      out[c] = r;
    }
    return true;
  }

  void Forget(int reg, unsigned mask) {
    if (reg < 0 || reg >= kLaneRegisters) return;
    for (int c = 0; c < 4; ++c)
      if (mask & (1u << c)) known[reg][c] = false;
  }
};

// A cmp whose condition is a constant picks the same source in every lane: a mov of it, when every written
// component picks the same one (the condition's sign bit decides as the kernels' x >= 0 does; NaN picks the
// third source).
void ChooseConstantCondition(Step* s) {
  using namespace KShaderToken;
  if (s->opcode != kCmp || s->src[0].reg >= 0) return;
  int chosen = 0;
  for (int c = 0; c < 4; ++c) {
    if (!(s->mask & (1u << c))) continue;
    const int pick = s->src[0].splat[c][0] >= 0.0f ? 1 : 2;
    if (chosen != 0 && pick != chosen) return;
    chosen = pick;
  }
  if (chosen == 0) return;
  s->opcode = kMov;
  s->src[0] = s->src[chosen];
  s->sourceCount = 1;
}

// Steps none of whose results the colour depends on are left out, and the write masks of the others narrowed
// to the components something reads; lanes never mix, so what is left computes the same bits.
void DropDeadWork(Plan* plan) {
  using namespace KShaderToken;
  bool live[kLaneRegisters][4] = {};
  for (int c = 0; c < 4; ++c) live[plan->colour][c] = true;
  std::vector<Step>& steps = plan->steps;
  for (std::size_t i = steps.size(); i-- > 0;) {
    Step& s = steps[i];
    unsigned needed = 0;
    for (int c = 0; c < 4; ++c)
      if ((s.mask & (1u << c)) && (live[s.dst][c] || (s.opcode == kFloorPair && live[s.aux][c]))) needed |= 1u << c;
    if (needed == 0) {
      steps.erase(steps.begin() + std::ptrdiff_t(i));
      continue;
    }
    s.mask = std::uint8_t(needed);
    if (s.opcode != kTexld) s.byBlocks = NeedsBlocks(s);  // fewer components, fewer to wait for
    for (int c = 0; c < 4; ++c)
      if (needed & (1u << c)) {
        live[s.dst][c] = false;
        if (s.opcode == kFloorPair) live[s.aux][c] = false;
      }
    const unsigned reads = ReadComponents(s);
    for (int k = 0; k < s.sourceCount; ++k) {
      const Source& src = s.src[k];
      if (src.reg < 0) continue;
      for (int c = 0; c < 4; ++c)
        if (reads & (1u << c)) live[src.reg][src.swizzle[c]] = true;
    }
  }
}

// Whether a step runs through Each, tails and all.
bool RunsTails(std::uint16_t opcode) {
  using namespace KShaderToken;
  return opcode == kMov || opcode == kAdd || opcode == kSub || opcode == kMul || opcode == kMad ||
         opcode == kMin || opcode == kMax || opcode == kFrc || opcode == kAbs || opcode == kLrp ||
         opcode == kCmp || opcode == kCmpNegated || opcode == kPairStep;
}

// A floor whose frc result nothing reads, of the very components the step before it wrote (`mad r0, ...` then
// `frc r8, r0` and `add r0, r0, -r8`), becomes a tail of that step: the same subtractions on each result before
// it is stored, the floor's saturation and tails after them, one pass fewer over the row. Only steps that run
// their tails (element by element, not block by block) take it.
void FloorsAsTails(Plan* plan) {
  using namespace KShaderToken;
  std::vector<Step>& steps = plan->steps;
  for (std::size_t i = 1; i < steps.size();) {
    Step& floor = steps[i];
    Step& before = steps[i - 1];
    if (floor.opcode != kFloorPair || !floor.auxDead || !RunsTails(before.opcode) || before.byBlocks || before.dst != floor.dst ||
        before.mask != floor.mask || before.tailCount + 1 + floor.tailCount > 3) {
      ++i;
      continue;
    }
    Step::Tail& tail = before.tails[before.tailCount++];
    tail.opcode = kFloorPair;
    tail.saturate = floor.saturate;
    std::memset(tail.splat, 0, sizeof tail.splat);
    for (int k = 0; k < floor.tailCount; ++k) before.tails[before.tailCount++] = floor.tails[k];
    steps.erase(steps.begin() + std::ptrdiff_t(i));
  }
}

// A plain copy of the components the step before it wrote (`mov r0.xyz, r2` after a step into r2.xyz), whose
// source nothing reads afterwards: that step writes the copy's destination itself and the copy goes (each lane
// computes the same floats; only where they are stored changes).
void CopiesAsTargets(Plan* plan) {
  using namespace KShaderToken;
  std::vector<Step>& steps = plan->steps;
  for (std::size_t i = 1; i < steps.size();) {
    const Step& copy = steps[i];
    const Step& before = steps[i - 1];
    const Source& from = copy.src[0];
    bool plain = copy.opcode == kMov && !copy.saturate && copy.tailCount == 0 && from.reg >= 0 &&
                 from.reg < kInputBase && from.modifier == kModifierNone && from.reg == before.dst &&
                 copy.dst != before.dst && copy.mask == before.mask && RunsTails(before.opcode) &&
                 !before.byBlocks;
    for (int c = 0; plain && c < 4; ++c)
      if ((copy.mask & (1u << c)) && from.swizzle[c] != c) plain = false;
    if (!plain || ReadLater(*plan, i, before.dst, before.mask)) {
      ++i;
      continue;
    }
    Step moved = before;
    moved.dst = copy.dst;
    bool readsTarget = false;  // a pair step is written component by component: none of its sources is the target
    for (int k = 0; k < before.sourceCount; ++k) readsTarget = readsTarget || before.src[k].reg == copy.dst;
    if (NeedsBlocks(moved) || (before.opcode == kPairStep && readsTarget)) {
      ++i;
      continue;
    }
    steps[i - 1] = moved;
    steps.erase(steps.begin() + std::ptrdiff_t(i));
  }
}

// The program as steps, or false when it is not of the shape this path runs.
bool MakePlan(const K_D3D9PipelineState& state, Plan* plan) {
  using namespace KShaderToken;
  const KShaderProgram& program = *state.pixelShader;
  const KShaderProgramInfo& info = program.info;
  if (info.stage != KShaderStage::Pixel || info.colorOutputsWritten != 1 || info.writesDepth || info.usesPosition ||
      info.usesFace || info.usesTexKill || program.relativeInputs)
    return false;
  for (int& slot : plan->inputSlots) slot = -1;
  const bool flat = state.renderStates[K_D3DRS_SHADEMODE] == K_D3DSHADE_FLAT;
  for (int k = 0; k < info.inputCount; ++k) {
    const KShaderSemantic& in = info.inputs[k];
    if (in.usage == K_D3DDECLUSAGE_TEXCOORD && in.usageIndex < int(K_D3D9_PIPELINE_STAGES)) {
      plan->inputSlots[in.slot] = kAttrTex + 4 * in.usageIndex;
    } else if (in.usage == K_D3DDECLUSAGE_COLOR && in.usageIndex < 2 && !flat) {
      plan->inputSlots[in.slot] = in.usageIndex == 0 ? kAttrDiffuse : kAttrSpecular;
    } else {
      return false;
    }
  }
  bool samplerUsed[K_D3D9_PIPELINE_SAMPLERS] = {};
  KnownValues known;
  for (const Op& op : program.ops) {
    if (op.opcode == kNop) continue;
    if (op.predicated) return false;
    const bool texld = op.opcode == kTexld;
    if (!texld && !Arithmetic(op.opcode)) return false;
    if (op.dst.file != kFileLane || op.dst.relative != kRelNone) return false;
    if (op.dst.index >= kInputBase && op.dst.index != kOutputBase) return false;
    Step step{};
    step.opcode = op.opcode;
    step.mask = op.mask;
    step.saturate = op.saturate;
    step.dst = op.dst.index;
    step.sourceCount = texld ? 1 : op.sourceCount;
    step.sampler = -1;
    if (step.sourceCount > 3) return false;
    for (int i = 0; i < step.sourceCount; ++i) {
      if (!MakeSource(program, *state.pixelConstants, op.src[i], &step.src[i])) return false;
      known.Substitute(&step.src[i], ReadComponents(step));
    }
    ChooseConstantCondition(&step);
    // a + -b is a - b, and -a + b is b - a, in every bit but a NaN's sign, which no step or conversion looks at:
    // the negated register is then read as it is instead of through a negated copy.
    if (step.opcode == kAdd && step.src[0].modifier != step.src[1].modifier) {
      if (step.src[0].reg >= 0 && step.src[0].modifier == kModifierNeg && step.src[1].modifier == kModifierNone)
        std::swap(step.src[0], step.src[1]);
      if (step.src[1].reg >= 0 && step.src[1].modifier == kModifierNeg) {
        step.opcode = kSub;
        step.src[1].modifier = kModifierNone;
      }
    }
    step.byBlocks = NeedsBlocks(step);
    // cmp on -x picks its second source where x <= 0, in every bit (-0 and 0 both pick it, NaN neither): the
    // condition is then read as it is instead of through a negated copy.
    if (step.opcode == kCmp && step.src[0].reg >= 0 && step.src[0].modifier == kModifierNeg) {
      step.opcode = kCmpNegated;
      step.src[0].modifier = kModifierNone;
    }
    if (texld) {
      if (op.control != 0 || op.textureKind != kShaderTexture2D || op.src[1].file != kFileSampler ||
          op.src[1].index >= K_D3D9_PIPELINE_SAMPLERS)
        return false;
      step.sampler = op.src[1].index;
      if (!samplerUsed[step.sampler]) {
        if (!MakeSampler(state, step.sampler, &plan->samplers[step.sampler])) return false;
        samplerUsed[step.sampler] = true;
      }
    }
    step.tailCount = 0;
    // What the step writes is known from here on only when it folds (a tail or floor below changes it).
    float folded[4];
    const bool folds = !texld && KnownValues::Fold(step, folded);
    known.Forget(step.dst, step.mask);
    if (!plan->steps.empty() && Follows(plan->steps.back(), step)) {
      Step& into = plan->steps.back();
      Step::Tail& tail = into.tails[into.tailCount++];
      tail.opcode = step.opcode;
      tail.saturate = step.saturate;
      std::memcpy(tail.splat, step.src[1].splat, sizeof tail.splat);
      continue;
    }
    if (!plan->steps.empty() && FloorsThrough(plan->steps.back(), step)) {
      Step& frc = plan->steps.back();
      frc.opcode = kFloorPair;
      frc.aux = frc.dst;
      frc.dst = step.dst;
      frc.saturate = step.saturate;
      continue;
    }
    if (folds && step.dst < kInputBase)
      for (int c = 0; c < 4; ++c)
        if (step.mask & (1u << c)) known.known[step.dst][c] = true, known.value[step.dst][c] = folded[c];
    plan->steps.push_back(step);
  }
  // A closing copy of a whole register into oC0 is left out: the target is written from that register.
  if (!plan->steps.empty()) {
    const Step& last = plan->steps.back();
    const Source& from = last.src[0];
    if (last.opcode == kMov && last.dst == kOutputBase && last.mask == 0xF && !last.saturate &&
        last.tailCount == 0 && from.reg >= 0 && from.reg < kInputBase && from.modifier == kModifierNone &&
        from.swizzle[0] == 0 && from.swizzle[1] == 1 && from.swizzle[2] == 2 && from.swizzle[3] == 3) {
      plan->colour = from.reg;
      plan->steps.pop_back();
    }
  }
  DropDeadWork(plan);
  for (std::size_t i = 0; i + 1 < plan->steps.size();) {
    if (!FeedsOnly(*plan, i)) {
      ++i;
      continue;
    }
    Step& into = plan->steps[i];
    const Step& next = plan->steps[i + 1];
    into.pair[0] = into.opcode;
    into.pair[1] = next.opcode;
    into.opcode = kPairStep;
    into.src[2] = next.src[1];
    into.sourceCount = 3;
    into.saturate = next.saturate;
    into.dst = next.dst;
    plan->steps.erase(plan->steps.begin() + std::ptrdiff_t(i) + 1);
  }
  for (std::size_t i = 0; i < plan->steps.size(); ++i)
    if (plan->steps[i].opcode == kFloorPair) plan->steps[i].auxDead = Overwritten(*plan, i);
  FloorsAsTails(plan);
  CopiesAsTargets(plan);
  FindReads(plan);
  for (int slot = 0; slot < kShaderPixelInputs; ++slot)
    if (plan->inputSlots[slot] >= 0)
      for (int c = 0; c < 4; ++c)
        if (plan->inputRead[slot][c]) plan->reads[plan->readCount++] = 4 * slot + c;
  for (std::size_t i = 0; i < plan->steps.size(); ++i) {
    const Step& step = plan->steps[i];
    if (step.opcode != kTexld) continue;
    const Sampler& sampler = plan->samplers[step.sampler];
    const Source& coordinate = step.src[0];
    if (sampler.usable && sampler.point && !step.saturate && coordinate.reg >= kInputBase &&
        coordinate.reg < kOutputBase && coordinate.modifier == kModifierNone) {
      const int a = 4 * (coordinate.reg - kInputBase);
      plan->stepAttribute[0] = a + coordinate.swizzle[0], plan->stepAttribute[1] = a + coordinate.swizzle[1];
      plan->stepSize[0] = sampler.level.width, plan->stepSize[1] = sampler.level.height;
      const unsigned mine = ComponentsRead(step, coordinate.reg);
      bool alone = true;
      for (std::size_t j = 0; j < plan->steps.size(); ++j)
        if (j != i && (ComponentsRead(plan->steps[j], coordinate.reg) & mine) != 0) alone = false;
      if (alone) plan->coordinatesOnly = int(i);
    }
    break;
  }
  return true;
}

// ---------------------------------------------------------------------------------------------------------------
// Triangles: the pipeline's set-up (KD3D9TriangleSetup.h), for pre-transformed affine triangles inside the guard
// band, with the planes of the inputs the plan reads.

struct Triangle : TriangleSetup {
  // For each of the plan's step attributes that does not change down the triangle: whether every pixel of
  // minX .. maxX snaps to stepFirst + stepStep (x - minX), on every row (SteppedTexels).
  bool stepKnown[2];
  i64 stepFirst[2], stepStep[2];
  double v0[4 * kShaderPixelInputs];          // vertex 0's inputs
  double slopeX[4 * kShaderPixelInputs];      // per input component: change along x and along y
  double slopeY[4 * kShaderPixelInputs];
};

struct ScreenVertex {
  double p[4];
  float in[4 * kShaderPixelInputs];
};

// False when the triangle draws nothing.
bool SetUp(const ScreenVertex* const v[3], K_DWORD cull, const ClipRect& clip, const Plan& plan, Triangle* t) {
  const double x[3] = {v[0]->p[0], v[1]->p[0], v[2]->p[0]}, y[3] = {v[0]->p[1], v[1]->p[1], v[2]->p[1]};
  if (!OrientTriangle(x, y, cull, t) || !SetUpEdges(clip, t)) return false;
  const ScreenVertex* s[3] = {v[t->order[0]], v[t->order[1]], v[t->order[2]]};
  for (int slot = 0; slot < kShaderPixelInputs; ++slot) {
    if (plan.inputSlots[slot] < 0) continue;
    for (int c = 0; c < 4; ++c) {
      const int a = 4 * slot + c;
      const double a0 = s[0]->in[a], a1 = s[1]->in[a], a2 = s[2]->in[a];
      t->v0[a] = a0;
      PlaneSlopes(*t, a0, a1, a2, &t->slopeX[a], &t->slopeY[a]);
    }
  }
  // A coordinate that does not change down the triangle starts every row at v0 (but for the sign of a zero,
  // which snaps alike): one proof over the widest row serves them all.
  for (int k = 0; k < 2; ++k) {
    const int a = plan.stepAttribute[k];
    t->stepKnown[k] = a >= 0 && t->slopeY[a] == 0.0 && t->slopeX[a] != 0.0 &&
                      SteppedTexels(t->v0[a], t->slopeX[a], t->planeX, t->minX, t->maxX, plan.stepSize[k], true,
                                    &t->stepFirst[k], &t->stepStep[k]);
  }
  return true;
}

// ---------------------------------------------------------------------------------------------------------------
// Running the steps over a chunk of a row: registers hold kLanes lanes per component, as the executor's do.

struct Machine {
  alignas(32) float reg[kLaneRegisters][4][kLanes];
  alignas(32) float scratch[3][4][kLanes];
};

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

using sse2::Lanes;
using sse2::Read;
using sse2::Results;

// The arithmetic steps and texel runs of the widest kernels the processor runs (tests may narrow them to SSE2).
struct Kernels {
  void (*arithmetic)(Machine&, const Step&, int);
  void (*sampleRun)(const TexelRun&, const Sampler&, int, float*, bool);
  void (*pair)(Machine&, const Step&, int);
  void (*writeBytes)(const float* const c[4], K_BYTE* p, int n, bool opaque);
  int (*writeHalves)(const float* const c[4], K_BYTE* row, int n, bool blend);  // null: WriteRow's own blocks
};
constexpr Kernels kSse2Kernels{sse2::RunArithmetic, sse2::SampleRun, sse2::RunPair, sse2::WriteBytes, nullptr};
Kernels WidestKernels() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2")
             ? Kernels{avx2::RunArithmetic, avx2::SampleRun, avx2::RunPair, avx2::WriteBytes, avx2::WriteHalves}
             : kSse2Kernels;
}
const Kernels kWidest = WidestKernels();
std::atomic<const Kernels*> gKernels{&kWidest};

// A texld over lanes from .. to - 1 (whole blocks of four; the coordinate rows read through `to` lanes).
void SampleLanes(Machine& m, const Plan& plan, const Step& s, int from, int to) {
  const __m128 zero = _mm_setzero_ps(), one = _mm_set1_ps(1.0f);
  const int n = to;
  const Sampler& sampler = plan.samplers[s.sampler];
  const Results out(m, s);
  const Lanes u = Read(m, s.src[0], 0, m.scratch[0][0], n), v = Read(m, s.src[0], 1, m.scratch[0][1], n);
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

struct Draw {
  const Plan* plan;
  std::vector<Triangle> triangles;
  K_D3D9SurfaceView target;
  bool blend;  // one times the source plus zero times the target
  bool tested;  // 32-bit target under an alpha test or another blend: KD3D9RowBlend.cpp writes it
  K_D3D9RowBlend write;
};

// The inputs of pixels x .. x + n - 1 of row py into lanes at .. at + n - 1: SetQuadFromPlanes' values (blocks
// of four lanes from `at`, so up to three lanes past the last take values too). An attribute that does not change
// along the row (a sprite's one colour) and is not zero is its value on every lane: adding a zero step to it
// changes no bit.
void SetInputs(Machine& m, const Plan& plan, const Triangle& t, int x, int py, int at, int n,
               bool withoutCoordinates = false) {
  const double dy = double(py) - t.planeY;
  for (int i = 0; i < plan.readCount; ++i) {
    const int a = plan.reads[i];
    if (withoutCoordinates && (a == plan.stepAttribute[0] || a == plan.stepAttribute[1])) continue;
    const double start = t.v0[a] + t.slopeY[a] * dy;
    float* row = m.reg[kInputBase + a / 4][a % 4] + at;
    if (t.slopeX[a] == 0.0 && start != 0.0 && std::isfinite(start)) {
      K_D3D9FillRow(float(start), row, n);
      continue;
    }
    K_D3D9InterpolateRow(start, t.slopeX[a], x, t.planeX, row, n);
  }
}

// Four floats as 16-bit floats, the codec's rounding to nearest even, each in the low half of its lane (sign
// extended, for the signed pack that follows): false when some value is not a zero, a normal half or below half
// the smallest subnormal (infinities, NaN, overflow and subnormal results take the codec's own steps).
inline bool HalfBlock(__m128 v, __m128i* out) {
  const __m128i bits = _mm_castps_si128(v);
  const __m128i abs = _mm_and_si128(bits, _mm_set1_epi32(0x7FFFFFFF));
  const __m128i sign = _mm_and_si128(_mm_srli_epi32(bits, 16), _mm_set1_epi32(0x8000));
  const __m128i tiny = _mm_cmplt_epi32(abs, _mm_set1_epi32(0x33000000));
  const __m128i normal = _mm_and_si128(_mm_cmpgt_epi32(abs, _mm_set1_epi32(0x387FFFFF)),
                                       _mm_cmplt_epi32(abs, _mm_set1_epi32(0x477FF000)));
  if (_mm_movemask_epi8(_mm_or_si128(tiny, normal)) != 0xFFFF) return false;
  // (abs - 0x38000000) >> 13, plus one when the rest is above 0x1000, or 0x1000 with an odd result.
  const __m128i odd = _mm_and_si128(_mm_srli_epi32(abs, 13), _mm_set1_epi32(1));
  const __m128i rounded = _mm_srli_epi32(
      _mm_add_epi32(_mm_sub_epi32(abs, _mm_set1_epi32(0x38000000)), _mm_add_epi32(odd, _mm_set1_epi32(0xFFF))), 13);
  const __m128i h = _mm_or_si128(sign, _mm_andnot_si128(tiny, rounded));
  *out = _mm_srai_epi32(_mm_slli_epi32(h, 16), 16);
  return true;
}

// The colour (oC0, or the register a closing mov copies into it) into the target: WriteTexel's conversion (byte:
// 0 at or below 0 and NaN, 255 at or above 1, else v * 255 + 0.5 truncated; other formats through the codec),
// every NaN first made the executor's one quiet NaN.
// With the blend of one times the source plus zero times the target, a float target's own value still takes part:
// s * 1 + d * 0 (NaN or -0 where d is infinite or NaN, or s is -0); bytes come out the same either way.
// The colour is read from lane `at` (a multiple of four) on.
void WriteRow(Machine& m, int colour, const K_D3D9SurfaceView& target, bool blend, int x, int py, int n, int at) {
  const float* const c[4] = {m.reg[colour][0] + at, m.reg[colour][1] + at, m.reg[colour][2] + at,
                             m.reg[colour][3] + at};
  if (target.format == K_D3DFMT_A8R8G8B8 || target.format == K_D3DFMT_X8R8G8B8) {
    K_BYTE* p = target.bits + K_SIZE_T(py) * K_SIZE_T(target.pitch) + 4 * K_SIZE_T(x);
    gKernels.load(std::memory_order_relaxed)->writeBytes(c, p, n, target.format == K_D3DFMT_X8R8G8B8);
    return;
  }
  const bool halves = target.format == K_D3DFMT_A16B16G16R16F;
  K_BYTE* row = target.bits + K_SIZE_T(py) * K_SIZE_T(target.pitch) + 8 * K_SIZE_T(x);
  int l = 0;
  // Blending, s * 1 + d * 0 is s itself unless d is infinite or NaN, or s is -0: such blocks take the steps below.
  auto blendKeeps = [&](int at) {
    const __m128i seven = _mm_set1_epi16(0x7C00);
    const __m128i d0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + 8 * at));
    const __m128i d1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + 8 * at + 16));
    __m128i bad = _mm_or_si128(_mm_cmpeq_epi16(_mm_and_si128(d0, seven), seven),
                               _mm_cmpeq_epi16(_mm_and_si128(d1, seven), seven));
    const __m128i minusZero = _mm_set1_epi32(int(0x80000000u));
    for (int k = 0; k < 4; ++k)
      bad = _mm_or_si128(bad, _mm_cmpeq_epi32(_mm_load_si128(reinterpret_cast<const __m128i*>(c[k] + at)), minusZero));
    return _mm_movemask_epi8(bad) == 0;
  };
  if (halves) {
    const Kernels& kernels = *gKernels.load(std::memory_order_relaxed);
    if (kernels.writeHalves) l = kernels.writeHalves(c, row, n, blend);
  }
  if (halves)
    for (; l + 4 <= n; l += 4) {
      if (blend && !blendKeeps(l)) break;
      __m128i h[4];
      if (!HalfBlock(_mm_load_ps(c[0] + l), &h[0]) || !HalfBlock(_mm_load_ps(c[1] + l), &h[1]) ||
          !HalfBlock(_mm_load_ps(c[2] + l), &h[2]) || !HalfBlock(_mm_load_ps(c[3] + l), &h[3]))
        break;
      // Lane by lane R, G, B, A: interleave the four channels' 16-bit values.
      const __m128i rg = _mm_packs_epi32(_mm_unpacklo_epi32(h[0], h[1]), _mm_unpackhi_epi32(h[0], h[1]));
      const __m128i ba = _mm_packs_epi32(_mm_unpacklo_epi32(h[2], h[3]), _mm_unpackhi_epi32(h[2], h[3]));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(row + 8 * l), _mm_unpacklo_epi32(rg, ba));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(row + 8 * l + 16), _mm_unpackhi_epi32(rg, ba));
    }
  for (; l < n; ++l) {
    float rgba[4];
    for (int k = 0; k < 4; ++k) {
      const float v = c[k][l];
      rgba[k] = v == v ? v : std::numeric_limits<float>::quiet_NaN();
    }
    if (!halves) {
      if (blend) {
        float d[4];
        K_D3D9ReadTexel(target, K_UINT(x + l), K_UINT(py), d);
        for (int k = 0; k < 4; ++k) rgba[k] = rgba[k] * 1.0f + d[k] * 0.0f;
      }
      K_D3D9WriteTexel(target, K_UINT(x + l), K_UINT(py), rgba);
      continue;
    }
    K_BYTE* p = row + 8 * l;
    for (int k = 0; k < 4; ++k, p += 2) {
      if (blend) rgba[k] = rgba[k] * 1.0f + Halves().Of[p[0] | p[1] << 8] * 0.0f;
      const K_DWORD h = K_D3D9FloatToHalf(rgba[k]);
      p[0] = K_BYTE(h & 0xFF);
      p[1] = K_BYTE(h >> 8);
    }
  }
}

// ---------------------------------------------------------------------------------------------------------------
// Spans of pixels gathered into the lanes of one run (a sprite's rows are short: a run of one row would spend more
// on setting up its steps than on its pixels), each span from a multiple of four lanes. The lanes are
// independent (no step looks at another lane), and the spans are written in the order they came, so every pixel
// sees the target its earlier pixels left, as drawn one row at a time.

std::atomic<K_ULONGLONG> gSteppedSpans{0}, gPairRuns{0};

// Pixels x .. x + count - 1 of row py in lanes at .. at + count - 1: the first `split` of triangle t, the rest
// of `next` (when not null).
struct SteppedSpan;

// A point-sampled texld's texels along a span: texel row `row`, columns first + step k >> 8 (k = 0 .. count - 1).
struct SteppedSpan {
  i64 first, step, row;
  int count;
};

// Pixels x .. x + count - 1 of row py in lanes at .. at + count - 1: the first `split` of triangle t, the rest
// of `next` (when not null). `proven`: the plan's coordinatesOnly texld takes the span's texels by a proven step
// (first, and second for `next`), and its coordinates were not set.
struct Span {
  const Triangle* t;
  const Triangle* next;
  int split, x, py, count, at;
  bool proven;
  SteppedSpan first, second;
};

// A point-sampled texld (not saturated) over pixels x .. x + count - 1 of row py of triangle t, when its
// coordinates are an input as SetInputs gives it (each lane float(start + slope (x + l - planeX))): whether every
// pixel's snapped coordinates are exactly first + step k (SteppedTexels) along one row of texels inside the level
// (where every address mode reads the texel itself), so that the texels can be taken from the planes by that
// step, as the lane-by-lane snapping would find them. False leaves the lanes to SampleLanes.
bool ProveStepped(const Plan& plan, const Step& s, const Triangle& t, int x, int py, int count, SteppedSpan* out) {
  const Sampler& sampler = plan.samplers[s.sampler];
  const Source& coordinate = s.src[0];
  if (count <= 0 || !sampler.usable || !sampler.point || s.saturate || coordinate.reg < kInputBase ||
      coordinate.reg >= kOutputBase || coordinate.modifier != kModifierNone)
    return false;
  const int a = 4 * (coordinate.reg - kInputBase);
  const int au = a + coordinate.swizzle[0], av = a + coordinate.swizzle[1];
  const double dy = double(py) - t.planeY;
  const int last = x + count - 1;
  // A coordinate that does not change along the row is float(start + 0 dx) on every lane: float(start) but for
  // the sign of a zero, which snaps alike.
  auto stepped = [&](int attribute, K_UINT size, i64* first, i64* step) {
    for (int k = 0; k < 2; ++k)
      if (attribute == plan.stepAttribute[k] && size == plan.stepSize[k] && t.stepKnown[k]) {
        *first = t.stepFirst[k] + t.stepStep[k] * (x - t.minX);
        *step = t.stepStep[k];
        return true;
      }
    const double start = t.v0[attribute] + t.slopeY[attribute] * dy;
    if (t.slopeX[attribute] != 0.0)
      return SteppedTexels(start, t.slopeX[attribute], t.planeX, x, last, size, true, first, step);
    *first = SnapTexel(TexelCoordinate(double(float(start)), size));
    *step = 0;
    return true;
  };
  i64 firstV, stepV;
  if (!stepped(au, sampler.level.width, &out->first, &out->step) ||
      !stepped(av, sampler.level.height, &firstV, &stepV) || stepV != 0)
    return false;
  const i64 column0 = out->first >> 8, columnN = (out->first + out->step * (count - 1)) >> 8;
  out->row = firstV >> 8;
  out->count = count;
  return std::min(column0, columnN) >= 0 && std::max(column0, columnN) < i64(sampler.level.width) &&
         out->row >= 0 && out->row < i64(sampler.level.height);
}

// The texels of a proven span into the texld's lanes from `at`.
void CopyStepped(Machine& m, const Plan& plan, const Step& s, const SteppedSpan& span, int at) {
  const Sampler& sampler = plan.samplers[s.sampler];
  const Results out(m, s);
  if (sampler.direct && span.step == 256) {
    float* to[4] = {};
    for (int k = 0; k < out.count; ++k) to[out.components[k]] = out.to[out.components[k]] + at;
    ConvertTexels(sampler.level, K_UINT(span.row), K_UINT(span.first >> 8), K_UINT(span.count), to);
    return;
  }
  NeedRow(sampler, std::size_t(span.row));
  const std::size_t plane = std::size_t(sampler.level.width) * sampler.level.height;
  const float* texels = sampler.planes + std::size_t(span.row) * sampler.level.width;
  for (int k = 0; k < out.count; ++k) {
    const int c = out.components[k];
    const float* from = texels + c * plane;
    float* to = out.to[c] + at;
    if (span.step == 256) {
      std::memcpy(to, from + (span.first >> 8), sizeof(float) * std::size_t(span.count));
    } else {
      i64 u = span.first;
      for (int l = 0; l < span.count; ++l, u += span.step) to[l] = from[u >> 8];
    }
  }
}

struct Batch {
  Machine& m;
  const Draw& d;
  Span* spans;  // kLanes / 4 of them (each at least four lanes wide), kept by the thread
  int count = 0, lanes = 0;
  K_ULONGLONG stepped = 0, pairs = 0;

  Batch(Machine& machine, const Draw& draw) : m(machine), d(draw) {
    thread_local std::unique_ptr<Span[]> tSpans(new Span[kLanes / 4]);
    spans = tSpans.get();
  }

  void Add(const Triangle& t, int x, int py, int n, const Triangle* next = nullptr, int split = 0) {
    // The second triangle's inputs start at `split`, in blocks of four: up to three lanes past the span's end.
    const int width = (n + (next ? 3 : 0) + 3) & ~3;
    if (lanes + width > kLanes) Flush();
    spans[count++] = Span{&t, next, split, x, py, n, lanes, false, {}, {}};
    lanes += width;
  }

  // Span p's inputs, as SetInputs sets them for each of its triangles; but an attribute that each triangle holds
  // at one same value along the row (a sprite's colour over the two halves of its quad) is filled once.
  void SetSpanInputs(const Span& p) {
    const Plan& plan = *d.plan;
    if (p.next == nullptr) {
      SetInputs(m, plan, *p.t, p.x, p.py, p.at, p.count, p.proven);
      return;
    }
    const Triangle* const parts[2] = {p.t, p.next};
    const int from[2] = {0, p.split}, lanes[2] = {p.split, p.count - p.split};
    for (int i = 0; i < plan.readCount; ++i) {
      const int a = plan.reads[i];
      if (p.proven && (a == plan.stepAttribute[0] || a == plan.stepAttribute[1])) continue;
      float* row = m.reg[kInputBase + a / 4][a % 4] + p.at;
      double start[2];
      bool constant[2];
      for (int k = 0; k < 2; ++k) {
        const Triangle& t = *parts[k];
        start[k] = t.v0[a] + t.slopeY[a] * (double(p.py) - t.planeY);
        constant[k] = t.slopeX[a] == 0.0 && start[k] != 0.0 && std::isfinite(start[k]);
      }
      if (constant[0] && constant[1] && float(start[0]) == float(start[1])) {
        K_D3D9FillRow(float(start[0]), row, p.count);
        continue;
      }
      for (int k = 0; k < 2; ++k) {  // the first part, then the second over the first's last block
        if (constant[k]) {
          K_D3D9FillRow(float(start[k]), row + from[k], lanes[k]);
        } else {
          K_D3D9InterpolateRow(start[k], parts[k]->slopeX[a], p.x + from[k], parts[k]->planeX, row + from[k],
                               lanes[k]);
        }
      }
    }
  }

  // Whether the texld of step s takes span p's texels by a proven step (first and second set).
  bool Prove(const Step& s, const Span& p, SteppedSpan* first, SteppedSpan* second) const {
    const Plan& plan = *d.plan;
    if (p.next == nullptr) return ProveStepped(plan, s, *p.t, p.x, p.py, p.count, first);
    return ProveStepped(plan, s, *p.t, p.x, p.py, p.split, first) &&
           ProveStepped(plan, s, *p.next, p.x + p.split, p.py, p.count - p.split, second);
  }

  // One texld over every span: by whole spans where ProveStepped can, else lane by lane.
  void Sample(const Step& s, bool coordinatesOnly) {
    const Source& coordinate = s.src[0];
    if (coordinate.modifier != kModifierNone) {
      SampleLanes(m, *d.plan, s, 0, lanes);
      return;
    }
    const Plan& plan = *d.plan;
    const Results out(m, s);
    for (int i = 0; i < count; ++i) {
      Span& p = spans[i];
      const int end = i + 1 < count ? spans[i + 1].at : lanes;
      if (coordinatesOnly ? !p.proven : !Prove(s, p, &p.first, &p.second)) {
        SampleLanes(m, plan, s, p.at, end);
        continue;
      }
      SteppedSpan first = p.first;
      if (p.next == nullptr) {
        CopyStepped(m, plan, s, first, p.at);
      } else if (first.step == 256 && p.second.step == 256 && p.second.row == first.row &&
                 p.second.first >> 8 == (first.first >> 8) + p.split) {  // the halves of a quad: one run of texels
        first.count = p.count;
        CopyStepped(m, plan, s, first, p.at);
      } else {
        CopyStepped(m, plan, s, first, p.at);
        CopyStepped(m, plan, s, p.second, p.at + p.split);
      }
      ++stepped;
      for (int k = 0; k < out.count; ++k)  // lanes past the span: zeros rather than whatever a row left there
        for (int l = p.at + p.count; l < end; ++l) out.to[out.components[k]][l] = 0.0f;
    }
  }

  void Flush() {
    if (count == 0) return;
    const Plan& plan = *d.plan;
    // Registers a run may read before writing start at 0, as the executor's do.
    for (const std::pair<int, int>& row : plan.zeroRows)
      std::memset(m.reg[row.first][row.second], 0, sizeof(float) * std::size_t((lanes + 7) & ~7));
    for (int i = 0; i < count; ++i) {
      Span& p = spans[i];
      p.proven = plan.coordinatesOnly >= 0 && Prove(plan.steps[std::size_t(plan.coordinatesOnly)], p, &p.first, &p.second);
      SetSpanInputs(p);
    }
    const Kernels& kernels = *gKernels.load(std::memory_order_relaxed);
    const int n = (lanes + 7) & ~7;  // whole blocks of the widest kernels (the last four lanes then unused)
    for (std::size_t i = 0; i < plan.steps.size(); ++i) {
      const Step& s = plan.steps[i];
      if (s.opcode == KShaderToken::kTexld) {
        Sample(s, int(i) == plan.coordinatesOnly);
      } else if (s.opcode == kPairStep) {
        kernels.pair(m, s, n);
        ++pairs;
      } else {
        kernels.arithmetic(m, s, n);
      }
    }
    for (int i = 0; i < count; ++i) {
      const Span& p = spans[i];
      if (d.tested) {
        const float* const rgba[4] = {m.reg[plan.colour][0] + p.at, m.reg[plan.colour][1] + p.at,
                                      m.reg[plan.colour][2] + p.at, m.reg[plan.colour][3] + p.at};
        K_D3D9WriteRowBlended(d.write, d.target, rgba, p.x, p.py, p.count);
      } else {
        WriteRow(m, plan.colour, d.target, d.blend, p.x, p.py, p.count, p.at);
      }
    }
    count = lanes = 0;
  }

  // Pixels lo .. hi of row py of triangle t, in spans of at most kLanes.
  void AddSpan(const Triangle& t, int py, i64 lo, i64 hi) {
    for (i64 x = lo; x <= hi; x += kLanes) Add(t, int(x), py, int(std::min<i64>(kLanes, hi - x + 1)));
  }
};

// Rows first .. last of every triangle, in draw order per row block (each pixel's triangles keep their order).
// Triangles go in pairs, row by row, the first's part of a row before the second's; where their parts of a row
// meet (the two halves of a quad), they make one span.
void RunRows(const Draw& d, int first, int last) {
  thread_local std::unique_ptr<Machine> machine;
  if (!machine) machine.reset(new Machine);
  Batch batch(*machine, d);
  const std::vector<Triangle>& triangles = d.triangles;
  for (std::size_t i = 0; i < triangles.size(); i += 2) {
    const Triangle& a = triangles[i];
    if (i + 1 == triangles.size()) {
      for (int py = std::max(first, a.minY); py <= std::min(last, a.maxY); ++py) {
        i64 e[3], lo, hi;
        if (RowSpan(a, py, e, &lo, &hi)) batch.AddSpan(a, py, lo, hi);
      }
      break;
    }
    const Triangle& b = triangles[i + 1];
    const int top = std::max(first, std::min(a.minY, b.minY)), bottom = std::min(last, std::max(a.maxY, b.maxY));
    for (int py = top; py <= bottom; ++py) {
      i64 e[3], alo, ahi, blo, bhi;
      const bool inA = py >= a.minY && py <= a.maxY && RowSpan(a, py, e, &alo, &ahi);
      const bool inB = py >= b.minY && py <= b.maxY && RowSpan(b, py, e, &blo, &bhi);
      if (inA && inB && std::max(ahi, bhi) - std::min(alo, blo) + 1 + 4 <= kLanes) {
        if (blo == ahi + 1) {
          batch.Add(a, int(alo), py, int(bhi - alo + 1), &b, int(ahi - alo + 1));
          continue;
        }
        if (alo == bhi + 1) {
          batch.Add(b, int(blo), py, int(ahi - blo + 1), &a, int(bhi - blo + 1));
          continue;
        }
      }
      if (inA) batch.AddSpan(a, py, alo, ahi);
      if (inB) batch.AddSpan(b, py, blo, bhi);
    }
  }
  batch.Flush();
  if (batch.stepped != 0) gSteppedSpans.fetch_add(batch.stepped, std::memory_order_relaxed);
  if (batch.pairs != 0) gPairRuns.fetch_add(batch.pairs, std::memory_order_relaxed);
}

// Threads that take the items of a job one at a time from a shared count, the caller among them: a thread the
// machine keeps waiting holds up no share of the work but the item it is on. One job at a time.
// A draw hands its threads two or three jobs in quick succession (the copies of the sampled levels, the rows, the
// next pass): a thread out of items keeps looking for the next job for a short while before it sleeps, so that
// the next job neither waits for threads to wake nor pays for waking them; the caller, out of items, likewise
// waits a short while for the last ones before it sleeps.
class ItemPool {
 public:
  ~ItemPool() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    for (std::thread& t : threads_) t.join();
  }

  void Run(int count, int threads, const std::function<void(int)>& job) {
    std::lock_guard<std::mutex> one(running_);
    std::unique_lock<std::mutex> lock(mutex_);
    while (int(threads_.size()) < threads - 1) threads_.emplace_back([this] { Work(); });
    job_ = &job;
    next_ = done_ = 0;
    count_ = count;
    finishedItems_.store(0, std::memory_order_relaxed);
    jobs_.fetch_add(1, std::memory_order_release);
    const bool sleepers = sleeping_ > 0;
    lock.unlock();
    if (sleepers) wake_.notify_all();
    lock.lock();
    Drain(lock);
    if (done_ != count_) {
      lock.unlock();
      Waited([&] { return finishedItems_.load(std::memory_order_acquire) == count; });
      lock.lock();
      finished_.wait(lock, [this] { return done_ == count_; });
    }
    job_ = nullptr;
  }

 private:
  // A millisecond: longer than a draw takes between its jobs, or an image filter between the draws of its passes
  // (a thread out of items looks from its last item on, and the last items of a job still run), short beside a
  // frame. A fifth of it left most threads asleep by the next pass.
  static constexpr int kPatienceMicroseconds = 1000;

  // Whether `ready` came true within the patience, checked between pauses; past the first twentieth of it, the
  // processor is offered to other threads between checks (the machine may be shared).
  template <class Ready>
  static bool Waited(Ready ready) {
    const auto start = std::chrono::steady_clock::now();
    const auto polite = start + std::chrono::microseconds(kPatienceMicroseconds / 20);
    const auto until = start + std::chrono::microseconds(kPatienceMicroseconds);
    for (int i = 0;; ++i) {
      if (ready()) return true;
      if ((i & 63) == 63) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= until) return false;
        if (now >= polite) std::this_thread::yield();
      }
      _mm_pause();
    }
  }

  void Drain(std::unique_lock<std::mutex>& lock) {
    while (job_ && next_ < count_) {
      const std::function<void(int)>* job = job_;
      const int item = next_++;
      lock.unlock();
      (*job)(item);
      lock.lock();
      finishedItems_.store(++done_, std::memory_order_release);
      if (done_ == count_) finished_.notify_all();
    }
  }

  // Out of items, a thread looks for the next job (one posted after it last looked) before it sleeps.
  void Work() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      if (stop_) return;
      if (job_ && next_ < count_) {
        Drain(lock);
        continue;
      }
      const unsigned long long seen = jobs_.load(std::memory_order_relaxed);
      lock.unlock();
      const bool posted = Waited([&] { return jobs_.load(std::memory_order_acquire) != seen; });
      lock.lock();
      if (posted) continue;
      ++sleeping_;
      wake_.wait(lock, [this] { return stop_ || (job_ && next_ < count_); });
      --sleeping_;
    }
  }

  std::mutex running_, mutex_;
  std::condition_variable wake_, finished_;
  std::vector<std::thread> threads_;
  // Under mutex_:
  const std::function<void(int)>* job_ = nullptr;
  int next_ = 0, count_ = 0, done_ = 0;
  int sleeping_ = 0;  // threads waiting on wake_
  bool stop_ = false;
  // Written under mutex_, read without it while looking: jobs posted, and done_ of the job.
  std::atomic<unsigned long long> jobs_{0};
  std::atomic<int> finishedItems_{0};
};

ItemPool& Pool() {
  static ItemPool pool;
  return pool;
}

int ThreadCount(i64 pixels) {
  K_UINT n = K_D3D9GetPipelineThreads();
  if (n == 0) {
    const unsigned hw = std::thread::hardware_concurrency();
    n = hw == 0 ? 1 : std::min(hw, 8u);
    if (pixels < 64 * 64) n = 1;
  }
  return int(std::min<K_UINT>(n, 32));
}

// Runs job(0) .. job(count - 1) on `threads` threads.
void Parallel(int count, int threads, const std::function<void(int)>& job) {
  if (threads <= 1 || count <= 1) {
    for (int i = 0; i < count; ++i) job(i);
    return;
  }
  Pool().Run(count, threads, job);
}

}  // namespace
}  // namespace kd3d9

using namespace kd3d9;

bool K_D3D9DrawFilterShaped(const K_D3D9PipelineState& state, const K_D3D9DrawCall& call,
                            const K_D3D9SurfaceView& target, const K_D3D9SurfaceView* depth) {
  const K_DWORD* rs = state.renderStates;
  if (!state.pixelShader || !state.pixelConstants || !call.vertices || call.indices || call.primitiveCount == 0 ||
      call.primitiveCount > K_UINT(kMaxTriangles) || call.baseVertex < 0)
    return false;
  K_UINT needed;
  switch (call.primitiveType) {
    case K_D3DPT_TRIANGLELIST: needed = 3 * call.primitiveCount; break;
    case K_D3DPT_TRIANGLESTRIP:
    case K_D3DPT_TRIANGLEFAN: needed = call.primitiveCount + 2; break;
    default: return false;
  }
  if (K_ULONGLONG(call.baseVertex) + needed > call.vertexCount) return false;
  if (!target.bits || target.width == 0 || target.height == 0 || target.pitch <= 0 ||
      !K_D3D9IsRenderTargetFormat(target.format))
    return false;
  if (rs[K_D3DRS_FILLMODE] != K_D3DFILL_SOLID) return false;
  // Into 32-bit targets the alpha test and every blend (KD3D9RowBlend.h); into others nothing between the shader
  // and the target but the conversion: no blending but one times the source plus zero times the target, an alpha
  // test that always passes.
  K_D3D9RowBlend write;
  const bool bytes = K_D3D9MakeRowBlend(rs, target, &write);
  const bool tested = bytes && (write.alphaTest || write.blend);
  const K_DWORD alphaFunc = rs[K_D3DRS_ALPHAFUNC];
  if (!bytes && rs[K_D3DRS_ALPHATESTENABLE] && alphaFunc >= K_D3DCMP_NEVER && alphaFunc <= K_D3DCMP_GREATEREQUAL)
    return false;
  const bool blend = rs[K_D3DRS_ALPHABLENDENABLE] != 0 && !tested;
  auto replaces = [&](K_D3DRENDERSTATETYPE src, K_D3DRENDERSTATETYPE dst, K_D3DRENDERSTATETYPE op) {
    return rs[src] == K_D3DBLEND_ONE && rs[dst] == K_D3DBLEND_ZERO && rs[op] == K_D3DBLENDOP_ADD;
  };
  if (blend && !bytes && (!replaces(K_D3DRS_SRCBLEND, K_D3DRS_DESTBLEND, K_D3DRS_BLENDOP) ||
                (rs[K_D3DRS_SEPARATEALPHABLENDENABLE] &&
                 !replaces(K_D3DRS_SRCBLENDALPHA, K_D3DRS_DESTBLENDALPHA, K_D3DRS_BLENDOPALPHA))))
    return false;
  if (rs[K_D3DRS_FOGENABLE] && state.pixelShader->info.major < 3) return false;
  if (depth && (rs[K_D3DRS_ZENABLE] != K_D3DZB_FALSE || rs[K_D3DRS_STENCILENABLE])) return false;
  K_DWORD mask = rs[K_D3DRS_COLORWRITEENABLE] & 0xF;
  if (target.format == K_D3DFMT_X8R8G8B8 || target.format == K_D3DFMT_R5G6B5) mask |= 0x8;
  if (mask != 0xF) return false;
  for (const K_D3D9SurfaceView& extra : state.extraTargets)
    if (extra.bits) return false;
  VertexLayout layout;
  if (!DecodeVertexLayout(state, &layout) || !layout.pretransformed || layout.size == 0 ||
      call.vertexStride < layout.size)
    return false;
  std::unique_ptr<Plan> plan(new Plan);
  if (!MakePlan(state, plan.get())) return false;

  // Vertices: the vertex stage's screen positions and the attributes each input slot takes.
  VertexStage stage;
  PrepareVertexStage(state, layout, &stage);
  // The vertices and triangles of a draw go into stores the drawing thread keeps from one draw to the next, so
  // that a draw of many sprites neither allocates nor touches fresh pages.
  thread_local std::vector<ScreenVertex> tVertices;
  thread_local std::vector<Triangle> tTriangles;
  std::vector<ScreenVertex>& vertices = tVertices;
  vertices.resize(needed);
  const K_BYTE* vb = static_cast<const K_BYTE*>(call.vertices);
  for (K_UINT i = 0; i < needed; ++i) {
    float attr[kAttrCount];
    ScreenVertex& v = vertices[i];
    RunVertexStage(stage, vb + K_SIZE_T(K_UINT(call.baseVertex) + i) * call.vertexStride, v.p, attr);
    for (double c : v.p)
      if (!std::isfinite(c)) return false;
    if (std::fabs(v.p[0]) > kGuard || std::fabs(v.p[1]) > kGuard) return false;
    if (v.p[3] != vertices[0].p[3]) return false;  // attributes would follow the 1/w rule
    std::memset(v.in, 0, sizeof v.in);
    for (int slot = 0; slot < kShaderPixelInputs; ++slot)
      if (plan->inputSlots[slot] >= 0) std::memcpy(v.in + 4 * slot, attr + plan->inputSlots[slot], 4 * sizeof(float));
  }
  for (int i = 0; i < int(K_D3D9_PIPELINE_SAMPLERS); ++i) {
    Sampler& s = plan->samplers[i];
    if (!s.usable) continue;
    const std::size_t count = std::size_t(s.level.width) * s.level.height;
    s.planes = tTexelStores[i].Take(4 * count);
    s.rows.reset(new std::atomic<std::uint8_t>[s.level.height]);
    for (K_UINT y = 0; y < s.level.height; ++y) s.rows[y].store(kRowNone, std::memory_order_relaxed);
  }

  // The clip rectangle: viewport, target and scissor.
  const ClipRect clip = ClipRectangle(state, target, nullptr);

  Draw draw;
  draw.plan = plan.get();
  draw.target = target;
  draw.blend = blend;
  draw.tested = tested;
  draw.write = write;
  i64 pixels = 0;
  draw.triangles.swap(tTriangles);
  draw.triangles.clear();
  draw.triangles.reserve(call.primitiveCount);
  if (clip.left < clip.right && clip.top < clip.bottom)
    for (K_UINT n = 0; n < call.primitiveCount; ++n) {
      const ScreenVertex* v[3];
      switch (call.primitiveType) {
        case K_D3DPT_TRIANGLELIST: v[0] = &vertices[3 * n], v[1] = &vertices[3 * n + 1], v[2] = &vertices[3 * n + 2]; break;
        case K_D3DPT_TRIANGLESTRIP:
          if (n & 1) v[0] = &vertices[n + 1], v[1] = &vertices[n], v[2] = &vertices[n + 2];
          else v[0] = &vertices[n], v[1] = &vertices[n + 1], v[2] = &vertices[n + 2];
          break;
        default: v[0] = &vertices[n + 1], v[1] = &vertices[n + 2], v[2] = &vertices[0]; break;
      }
      Triangle t;
      if (!SetUp(v, rs[K_D3DRS_CULLMODE], clip, *plan, &t)) continue;
      draw.triangles.push_back(t);
      pixels += i64(t.maxX - t.minX + 1) * (t.maxY - t.minY + 1);
    }
  // A level whose bytes the target shares is copied whole first, so that it reads as it was before the draw, and
  // so is one that several texlds read (a blur's taps: rows that neighbouring bands share, which one band would
  // otherwise wait for another to copy); a level read once per pixel is copied row by row as the draw first reads
  // it, while the row is still in the cache. Then the rows, in blocks of rows.
  const int threads = ThreadCount(pixels);
  auto span = [](const K_D3D9SurfaceView& v) {
    const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(v.bits);
    return std::make_pair(start, start + K_SIZE_T(v.pitch) * v.height);
  };
  std::vector<std::pair<const Sampler*, K_UINT>> blocks;
  for (int i = 0; i < int(K_D3D9_PIPELINE_SAMPLERS); ++i) {
    const Sampler& s = plan->samplers[i];
    int reads = 0;
    for (const Step& step : plan->steps) reads += step.opcode == KShaderToken::kTexld && step.sampler == i;
    if (!s.usable) continue;
    if (reads == 1 && (span(s.level).first >= span(target).second || span(target).first >= span(s.level).second)) {
      plan->samplers[i].direct = true;
      continue;
    }
    for (K_UINT y = 0; y < s.level.height; y += kBandRows) blocks.emplace_back(&s, y);
  }
  Parallel(int(blocks.size()), threads, [&](int i) {
    const Sampler& s = *blocks[std::size_t(i)].first;
    const K_UINT y0 = blocks[std::size_t(i)].second, y1 = std::min<K_UINT>(s.level.height, y0 + kBandRows);
    const std::uint8_t state = ConvertRows(s, y0, y1) ? kRowTame : kRowWild;
    for (K_UINT y = y0; y < y1; ++y) s.rows[y].store(state, std::memory_order_release);
  });
  if (!draw.triangles.empty()) {
    int top = draw.triangles[0].minY, bottom = draw.triangles[0].maxY;
    for (const Triangle& t : draw.triangles) top = std::min(top, t.minY), bottom = std::max(bottom, t.maxY);
    Parallel((bottom - top) / kItemRows + 1, threads, [&](int i) {
      RunRows(draw, top + i * kItemRows, std::min(bottom, top + i * kItemRows + kItemRows - 1));
    });
  }
  tTriangles.swap(draw.triangles);
  gDrawCount.fetch_add(1);
  return true;
}

K_ULONGLONG K_D3D9FilterShapedDrawCount() { return gDrawCount.load(); }

void K_D3D9SetFilterShapedSse2Only(bool only) {
  gKernels.store(only ? &kSse2Kernels : &kWidest);
  gUnitsOfBytes.store(only ? sse2::UnitsOfBytes : kWidestUnitsOfBytes);
}

K_ULONGLONG K_D3D9FilterShapedSteppedSpans() { return gSteppedSpans.load(); }

K_ULONGLONG K_D3D9FilterShapedPairRuns() { return gPairRuns.load(); }
