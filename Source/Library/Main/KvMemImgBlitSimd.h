// Row loops of the unscaled blit that take several pixels a step with SSE2, for the translucent draws that games
// issue most: a constant parameter over a source without alpha, and a source with per-pixel alpha.
//
// They compute the very integers of the per-pixel formulas in KvMemImgBlitPixel.h, only in 16-bit lanes:
//   d + floor((t - d) * f / 256)  ==  (d * (256 - f) + t * f) >> 8      (0 <= f <= 256, both sides non-negative)
// which never exceeds 255 * 256, and the divisions by 63 and 255 of the 16-bit formulas as a high multiply and a
// shift that is exact over every value the formulas can reach (checked against the reference by the kernel tests).
// Each function draws the longest prefix of the row that fills whole steps and returns its length; the caller draws
// the rest with the per-pixel formulas, so a row of any width gives the same pixels.
#pragma once

#include "Library/Main/KvMemImgBlitPixel.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#define KV_BLIT_SIMD 1
#else
#define KV_BLIT_SIMD 0
#endif

#if KV_BLIT_SIMD
namespace blitsimd {

inline __m128i Load(const K_BYTE* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline void Store(K_BYTE* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }
// Where mask is set, a; elsewhere b.
inline __m128i Select(__m128i mask, __m128i a, __m128i b) {
  return _mm_or_si128(_mm_and_si128(mask, a), _mm_andnot_si128(mask, b));
}

// (d * wd + t * wt) >> 8 in eight 16-bit lanes.
inline __m128i Mix16(__m128i t, __m128i d, __m128i wt, __m128i wd) {
  return _mm_srli_epi16(_mm_add_epi16(_mm_mullo_epi16(d, wd), _mm_mullo_epi16(t, wt)), 8);
}

// Two 32-bit pixels a half: blue, green and red mixed by their factor lanes, the top byte kept (its lanes weigh the
// destination by 256 and the source by 0).
inline __m128i MixPixels32(__m128i s, __m128i d, __m128i wtLo, __m128i wdLo, __m128i wtHi, __m128i wdHi) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i lo = Mix16(_mm_unpacklo_epi8(s, zero), _mm_unpacklo_epi8(d, zero), wtLo, wdLo);
  const __m128i hi = Mix16(_mm_unpackhi_epi8(s, zero), _mm_unpackhi_epi8(d, zero), wtHi, wdHi);
  return _mm_packus_epi16(lo, hi);
}

// floor(v / 63) for 0 <= v <= 63 * 63, and floor(v / 255) for 0 <= v <= 255 * 255.
inline __m128i Div63(__m128i v) { return _mm_srli_epi16(_mm_mulhi_epu16(v, _mm_set1_epi16(2081)), 1); }
inline __m128i Div255(__m128i v) {
  return _mm_srli_epi16(_mm_mulhi_epu16(v, _mm_set1_epi16(static_cast<short>(32897))), 7);
}

// The packed add and subtract of KvMemImgBlitPixel.h on four 32-bit words.
inline __m128i PackedAdd32(__m128i D, __m128i Q) {
  const __m128i low = _mm_set1_epi32(0x00FEFEFF);
  const __m128i T = _mm_add_epi32(_mm_and_si128(D, low), _mm_and_si128(Q, low));
  const __m128i C = _mm_and_si128(T, _mm_set1_epi32(0x01010100));
  return _mm_or_si128(_mm_or_si128(T, _mm_sub_epi32(C, _mm_srli_epi32(C, 8))),
                      _mm_and_si128(_mm_or_si128(D, Q), _mm_set1_epi32(0x00010100)));
}
inline __m128i PackedSub32(__m128i D, __m128i Q) {
  const __m128i guard = _mm_set1_epi32(0x01010100);
  const __m128i U = _mm_sub_epi32(_mm_or_si128(D, guard), _mm_and_si128(Q, _mm_set1_epi32(static_cast<int>(0xFEFEFEFFu))));
  const __m128i M = _mm_and_si128(U, guard);
  return _mm_and_si128(U, _mm_sub_epi32(M, _mm_srli_epi32(M, 8)));
}

// Blue, green, red and the top byte of two 32-bit pixels in 16-bit lanes, drawn by blend mode Mode's general
// formula with parameter lanes pv = (p, p, p, 0) and npv = (256 - p, ..., 256); modes 2 and 3 return Q, the scaled
// source, whose top lane is 0. The top lane of the other modes keeps the destination's top byte, except mode 4's,
// which the caller restores.
template <int Mode>
inline __m128i ModeHalf32(__m128i s, __m128i d, __m128i pv, __m128i npv) {
  if constexpr (Mode == 1) {
    return Mix16(s, d, pv, npv);
  } else if constexpr (Mode == 10) {
    return Mix16(_mm_sub_epi16(_mm_set1_epi16(255), s), d, pv, npv);
  } else if constexpr (Mode == 11) {
    return Mix16(_mm_srli_epi16(_mm_mullo_epi16(s, d), 8), d, pv, npv);
  } else if constexpr (Mode == 4) {
    return _mm_srli_epi16(_mm_mullo_epi16(s, d), 8);
  } else {
    static_assert(Mode == 2 || Mode == 3);
    return Div255(_mm_mullo_epi16(s, pv));
  }
}

// 32-bit blend mode Mode (1, 2, 3, 4, 10 or 11) with parameter p over a direct source, no blend image, no bright:
// four pixels a step. With Keyed, source words equal to key leave the destination as it is.
template <int Mode, bool Keyed>
inline int ModeRow32(K_BYTE* d, const K_BYTE* s, int w, int p, K_DWORD key) {
  const short tp = static_cast<short>(p);
  const short dp = static_cast<short>(256 - p);
  const __m128i pv = _mm_setr_epi16(tp, tp, tp, 0, tp, tp, tp, 0);
  const __m128i npv = _mm_setr_epi16(dp, dp, dp, 256, dp, dp, dp, 256);
  const __m128i k = _mm_set1_epi32(static_cast<int>(key));
  const __m128i top = _mm_set1_epi32(static_cast<int>(0xFF000000u));
  const __m128i zero = _mm_setzero_si128();
  int x = 0;
  for (; x + 4 <= w; x += 4) {
    const __m128i sv = Load(s + 4 * x);
    const __m128i dv = Load(d + 4 * x);
    const __m128i lo = ModeHalf32<Mode>(_mm_unpacklo_epi8(sv, zero), _mm_unpacklo_epi8(dv, zero), pv, npv);
    const __m128i hi = ModeHalf32<Mode>(_mm_unpackhi_epi8(sv, zero), _mm_unpackhi_epi8(dv, zero), pv, npv);
    __m128i r = _mm_packus_epi16(lo, hi);
    if constexpr (Mode == 2) r = PackedAdd32(dv, r);
    if constexpr (Mode == 3) r = PackedSub32(dv, r);
    if constexpr (Mode == 4) r = Select(top, dv, r);
    if constexpr (Keyed) r = Select(_mm_cmpeq_epi32(sv, k), dv, r);
    Store(d + 4 * x, r);
  }
  return x;
}

// The source alpha of two pixels as factor lanes (a, a, a, 0) each.
inline __m128i AlphaLanes(__m128i s16) {
  const __m128i a = _mm_shufflehi_epi16(_mm_shufflelo_epi16(s16, _MM_SHUFFLE(3, 3, 3, 3)), _MM_SHUFFLE(3, 3, 3, 3));
  return _mm_and_si128(a, _mm_setr_epi16(-1, -1, -1, 0, -1, -1, -1, 0));
}

// 32-bit mode 0 over an A8R8G8B8 source, no blend image, no bright: each pixel mixed by its own alpha, top byte
// kept. With OpaqueWhole (the transparent flag's per-pixel test) a pixel of alpha 255 is stored whole, as the
// per-pixel path does; alpha 0 needs no test, since the mix then gives the destination itself. With OpaqueWhole a
// step whose pixels are all clear is skipped and one whose pixels are all opaque is stored whole: the same pixels,
// and the common case of pictures with clear and opaque areas.
template <bool OpaqueWhole>
inline int AlphaMixRow32(K_BYTE* d, const K_BYTE* s, int w) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i w256 = _mm_set1_epi16(256);
  const __m128i opaque = _mm_set1_epi32(static_cast<int>(0xFF000000u));
  int x = 0;
  for (; x + 4 <= w; x += 4) {
    const __m128i sv = Load(s + 4 * x);
    if constexpr (OpaqueWhole) {
      const __m128i alpha = _mm_and_si128(sv, opaque);
      if (_mm_movemask_epi8(_mm_cmpeq_epi32(alpha, zero)) == 0xFFFF) continue;
      if (_mm_movemask_epi8(_mm_cmpeq_epi32(alpha, opaque)) == 0xFFFF) {
        Store(d + 4 * x, sv);
        continue;
      }
    }
    const __m128i dv = Load(d + 4 * x);
    const __m128i wtLo = AlphaLanes(_mm_unpacklo_epi8(sv, zero));
    const __m128i wtHi = AlphaLanes(_mm_unpackhi_epi8(sv, zero));
    __m128i r = MixPixels32(sv, dv, wtLo, _mm_sub_epi16(w256, wtLo), wtHi, _mm_sub_epi16(w256, wtHi));
    if constexpr (OpaqueWhole) r = Select(_mm_cmpeq_epi32(_mm_and_si128(sv, opaque), opaque), sv, r);
    Store(d + 4 * x, r);
  }
  return x;
}

// d + floor((t - d) * f / 65536) in eight 16-bit lanes, through 32-bit products (f up to 65535).
inline __m128i Mix16Wide(__m128i t, __m128i d, __m128i f) {
  const __m128i tl = _mm_mullo_epi16(t, f), th = _mm_mulhi_epu16(t, f);
  const __m128i dl = _mm_mullo_epi16(d, f), dh = _mm_mulhi_epu16(d, f);
  const __m128i lo = _mm_srai_epi32(_mm_sub_epi32(_mm_unpacklo_epi16(tl, th), _mm_unpacklo_epi16(dl, dh)), 16);
  const __m128i hi = _mm_srai_epi32(_mm_sub_epi32(_mm_unpackhi_epi16(tl, th), _mm_unpackhi_epi16(dl, dh)), 16);
  return _mm_add_epi16(d, _mm_packs_epi32(lo, hi));
}

// 32-bit mode 1 with parameter p over an A8R8G8B8 source, no blend image, no bright: each pixel mixed by p times
// its alpha over 65536, top byte kept. With OpaqueWhole (the transparent flag's per-pixel test) a pixel of alpha
// 255 is mixed by p alone, as the formula without the alpha factor does: p * 256 over 65536 is that same step.
template <bool OpaqueWhole>
inline int AlphaParamRow32(K_BYTE* d, const K_BYTE* s, int w, int p) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i pv = _mm_set1_epi16(static_cast<short>(p));
  const __m128i full = _mm_set1_epi16(static_cast<short>(p * 256));
  auto factor = [&](__m128i s16) {
    const __m128i a = AlphaLanes(s16);
    const __m128i f = _mm_mullo_epi16(a, pv);
    if constexpr (!OpaqueWhole) return f;
    return Select(_mm_cmpeq_epi16(a, _mm_set1_epi16(255)), full, f);  // the top lanes' a is 0
  };
  int x = 0;
  for (; x + 4 <= w; x += 4) {
    const __m128i sv = Load(s + 4 * x);
    const __m128i dv = Load(d + 4 * x);
    const __m128i sl = _mm_unpacklo_epi8(sv, zero), sh = _mm_unpackhi_epi8(sv, zero);
    const __m128i lo = Mix16Wide(sl, _mm_unpacklo_epi8(dv, zero), factor(sl));
    const __m128i hi = Mix16Wide(sh, _mm_unpackhi_epi8(dv, zero), factor(sh));
    Store(d + 4 * x, _mm_packus_epi16(lo, hi));
  }
  return x;
}

// The R5G6B5 fields of eight 16-bit pixels, each in its own 16-bit lanes.
struct Fields16 {
  __m128i b, g, r;
};
inline Fields16 Split16(__m128i v) {
  const __m128i m5 = _mm_set1_epi16(31);
  return {_mm_and_si128(v, m5), _mm_and_si128(_mm_srli_epi16(v, 5), _mm_set1_epi16(63)), _mm_srli_epi16(v, 11)};
}
inline __m128i Join16(const Fields16& f) {
  return _mm_or_si128(_mm_or_si128(f.b, _mm_slli_epi16(f.g, 5)), _mm_slli_epi16(f.r, 11));
}

// The low 16 bits of eight 32-bit words (two vectors), in order.
inline __m128i LowWords(__m128i a, __m128i b) {
  return _mm_packs_epi32(_mm_srai_epi32(_mm_slli_epi32(a, 16), 16), _mm_srai_epi32(_mm_slli_epi32(b, 16), 16));
}

// 16-bit mode 0 over an alpha source (colour in the low 16 bits of each 4-byte pixel, alpha in byte 2): eight
// pixels a step; OpaqueWhole as for 32 bits.
template <bool OpaqueWhole>
inline int AlphaMixRow16(K_BYTE* d, const K_BYTE* s, int w) {
  const __m128i w256 = _mm_set1_epi16(256);
  const __m128i byteMask = _mm_set1_epi32(0xFF);
  int x = 0;
  for (; x + 8 <= w; x += 8) {
    const __m128i s0 = Load(s + 4 * x);
    const __m128i s1 = Load(s + 4 * x + 16);
    const __m128i a = _mm_packs_epi32(_mm_and_si128(_mm_srli_epi32(s0, 16), byteMask),
                                      _mm_and_si128(_mm_srli_epi32(s1, 16), byteMask));
    if constexpr (OpaqueWhole) {
      if (_mm_movemask_epi8(_mm_cmpeq_epi16(a, _mm_setzero_si128())) == 0xFFFF) continue;
      if (_mm_movemask_epi8(_mm_cmpeq_epi16(a, _mm_set1_epi16(255))) == 0xFFFF) {
        Store(d + 2 * x, LowWords(s0, s1));
        continue;
      }
    }
    const __m128i colour = LowWords(s0, s1);
    const __m128i na = _mm_sub_epi16(w256, a);
    const __m128i dv = Load(d + 2 * x);
    const Fields16 t = Split16(colour);
    const Fields16 f = Split16(dv);
    __m128i r = Join16({Mix16(t.b, f.b, a, na), Mix16(t.g, f.g, a, na), Mix16(t.r, f.r, a, na)});
    if constexpr (OpaqueWhole) r = Select(_mm_cmpeq_epi16(a, _mm_set1_epi16(255)), colour, r);
    Store(d + 2 * x, r);
  }
  return x;
}

// A copy of 32-bit (Bytes 4) or 16-bit (Bytes 2) pixels that leaves the destination where the source equals key:
// sixteen bytes a step.
template <int Bytes>
inline int KeyedCopyRow(K_BYTE* d, const K_BYTE* s, int w, K_DWORD key) {
  static_assert(Bytes == 2 || Bytes == 4);
  constexpr int perStep = 16 / Bytes;
  const __m128i k = Bytes == 4 ? _mm_set1_epi32(static_cast<int>(key)) : _mm_set1_epi16(static_cast<short>(key));
  int x = 0;
  for (; x + perStep <= w; x += perStep) {
    const __m128i sv = Load(s + Bytes * x);
    const __m128i same = Bytes == 4 ? _mm_cmpeq_epi32(sv, k) : _mm_cmpeq_epi16(sv, k);
    Store(d + Bytes * x, Select(same, Load(d + Bytes * x), sv));
  }
  return x;
}

// Whether the n 4-byte pixels at s all have 0 in their byte `alphaByte` (3 for A8R8G8B8, 2 for an alpha source
// of 16 bits).
inline bool AlphaClear(const K_BYTE* s, int n, int alphaByte) {
  const __m128i mask = _mm_set1_epi32(static_cast<int>(0xFFu << (8 * alphaByte)));
  __m128i any = _mm_setzero_si128();
  int x = 0;
  for (; x + 4 <= n; x += 4) any = _mm_or_si128(any, _mm_and_si128(Load(s + 4 * x), mask));
  if (_mm_movemask_epi8(_mm_cmpeq_epi32(any, _mm_setzero_si128())) != 0xFFFF) return false;
  for (; x < n; ++x)
    if (s[4 * x + alphaByte] != 0) return false;
  return true;
}

// The colour words of an alpha source's run drawn opaque onto 16 bits: eight pixels a step.
inline int LowWordsRow16(K_BYTE* d, const K_BYTE* s, int w) {
  int x = 0;
  for (; x + 8 <= w; x += 8) Store(d + 2 * x, LowWords(Load(s + 4 * x), Load(s + 4 * x + 16)));
  return x;
}

// 16-bit mode 1 of the per-pixel path: each field (s * a + d * (63 - a)) / 63 with a = p / 4, the arithmetic the
// 6-bit lerp plane holds. Eight pixels a step; Keyed as for 32 bits.
template <bool Keyed>
inline int Lerp6Row16(K_BYTE* d, const K_BYTE* s, int w, int p, K_DWORD key) {
  const __m128i a = _mm_set1_epi16(static_cast<short>(p >> 2));
  const __m128i na = _mm_set1_epi16(static_cast<short>(63 - (p >> 2)));
  const __m128i k = _mm_set1_epi16(static_cast<short>(key));
  auto lerp = [&](__m128i t, __m128i f) { return Div63(_mm_add_epi16(_mm_mullo_epi16(t, a), _mm_mullo_epi16(f, na))); };
  int x = 0;
  for (; x + 8 <= w; x += 8) {
    const __m128i sv = Load(s + 2 * x);
    const __m128i dv = Load(d + 2 * x);
    const Fields16 t = Split16(sv);
    const Fields16 f = Split16(dv);
    __m128i r = Join16({lerp(t.b, f.b), lerp(t.g, f.g), lerp(t.r, f.r)});
    if constexpr (Keyed) r = Select(_mm_cmpeq_epi16(sv, k), dv, r);
    Store(d + 2 * x, r);
  }
  return x;
}

// 16-bit mode 1 of the run-length path: each field d + (p * (t - d)) / 255, the division truncating toward zero
// as the signed delta table does. Eight pixels a step, every pixel drawn.
inline int DeltaRow16(K_BYTE* d, const K_BYTE* s, int w, int p) {
  const __m128i pv = _mm_set1_epi16(static_cast<short>(p));
  auto mix = [&](__m128i t, __m128i f) {
    const __m128i up = _mm_cmpgt_epi16(t, f);  // t > d: the delta is added, else subtracted
    const __m128i diff = Select(up, _mm_sub_epi16(t, f), _mm_sub_epi16(f, t));
    const __m128i q = Div255(_mm_mullo_epi16(diff, pv));
    return Select(up, _mm_add_epi16(f, q), _mm_sub_epi16(f, q));
  };
  int x = 0;
  for (; x + 8 <= w; x += 8) {
    const Fields16 t = Split16(Load(s + 2 * x));
    const Fields16 f = Split16(Load(d + 2 * x));
    Store(d + 2 * x, Join16({mix(t.b, f.b), mix(t.g, f.g), mix(t.r, f.r)}));
  }
  return x;
}

}  // namespace blitsimd
#endif
