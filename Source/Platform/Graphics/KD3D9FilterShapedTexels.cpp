// Graphics family: the filter-shaped path's float copies of the sampled levels (KD3D9FilterShapedInternal.h): each
// texel as the general path reads it, in four planes of floats, 32-bit ARGB converted four or eight texels at a time
// (the same floats as the scalar division), 16-bit floats through the codec's table; kept by the drawing thread
// from one draw to the next.
#include <immintrin.h>

#include <cstring>
#include <memory>

#include "Platform/Graphics/KD3D9FilterShapedInternal.h"

namespace kd3d9::filtershaped {

float* TexelStore(int sampler, std::size_t floats) {
  struct Store {
    std::unique_ptr<float[]> data;
    std::size_t capacity = 0;
  };
  thread_local Store stores[K_D3D9_PIPELINE_SAMPLERS];
  Store& store = stores[sampler];
  if (floats > store.capacity) {
    store.data.reset(new float[floats]);
    store.capacity = floats;
  }
  return store.data.get();
}

HalfTable::HalfTable() {
  for (K_DWORD h = 0; h < 65536; ++h) Of[h] = K_D3D9HalfToFloat(h);
}

const HalfTable& Halves() {
  static const std::unique_ptr<HalfTable> table(new HalfTable);
  return *table;
}

namespace {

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

}  // namespace

void UnitsOfBytesSse2Only(bool only) { gUnitsOfBytes.store(only ? sse2::UnitsOfBytes : kWidestUnitsOfBytes); }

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

}  // namespace kd3d9::filtershaped
