// Graphics family: the alpha test and blending of shaded rows into 32-bit ARGB targets (rules in KD3D9RowBlend.h).
//
// The general path tests and blends each shaded pixel with scalar floats: the alpha byte against the reference,
// then the factors of BlendFactor and the operation of BlendOperation, the target read as byte / 255 and the
// result written as UnitToByte of each channel. Here four pixels go at once, each channel's arithmetic unchanged
// (products and sums in the same order, no fused multiply-adds, min and max with the same comparisons), so every
// byte is the one the general path writes.
#include "Platform/Graphics/KD3D9RowBlend.h"

#include <immintrin.h>

#include <cstdint>
#include <cstring>

#include "Platform/Kernel/KConcurrency.h"

namespace {

inline __m128 Select(__m128 mask, __m128 yes, __m128 no) {
  return _mm_or_ps(_mm_and_ps(mask, yes), _mm_andnot_ps(mask, no));
}

// UnitToByte of four floats: 0 at or below 0 (and NaN), 255 at or above 1, else v * 255 + 0.5 truncated. The
// maximum with 0 gives 0 for NaN (the second operand) and for -0; 1 * 255 + 0.5 truncates to 255.
inline __m128i Bytes(__m128 v) {
  const __m128 unit = _mm_min_ps(_mm_max_ps(v, _mm_setzero_ps()), _mm_set1_ps(1.0f));
  return _mm_cvttps_epi32(_mm_add_ps(_mm_mul_ps(unit, _mm_set1_ps(255.0f)), _mm_set1_ps(0.5f)));
}

// The alpha test's comparison of four alpha bytes with the reference (all bits set where the pixel passes); an
// unknown function passes, as the general path's comparison does.
inline __m128i Passes(K_DWORD func, __m128i value, __m128i reference) {
  const __m128i all = _mm_set1_epi32(-1);
  switch (func) {
    case K_D3DCMP_NEVER: return _mm_setzero_si128();
    case K_D3DCMP_LESS: return _mm_cmplt_epi32(value, reference);
    case K_D3DCMP_EQUAL: return _mm_cmpeq_epi32(value, reference);
    case K_D3DCMP_LESSEQUAL: return _mm_xor_si128(_mm_cmpgt_epi32(value, reference), all);
    case K_D3DCMP_GREATER: return _mm_cmpgt_epi32(value, reference);
    case K_D3DCMP_NOTEQUAL: return _mm_xor_si128(_mm_cmpeq_epi32(value, reference), all);
    case K_D3DCMP_GREATEREQUAL: return _mm_xor_si128(_mm_cmplt_epi32(value, reference), all);
    default: return all;
  }
}

// Channel c of a blend factor (BlendFactor's cases).
inline __m128 Factor(K_DWORD factor, int c, const __m128 s[4], const __m128 d[4], const float* constant) {
  const __m128 one = _mm_set1_ps(1.0f);
  switch (factor) {
    case K_D3DBLEND_ZERO: return _mm_setzero_ps();
    case K_D3DBLEND_SRCCOLOR: return s[c];
    case K_D3DBLEND_INVSRCCOLOR: return _mm_sub_ps(one, s[c]);
    case K_D3DBLEND_SRCALPHA:
    case K_D3DBLEND_BOTHSRCALPHA: return s[3];
    case K_D3DBLEND_INVSRCALPHA:
    case K_D3DBLEND_BOTHINVSRCALPHA: return _mm_sub_ps(one, s[3]);
    case K_D3DBLEND_DESTALPHA: return d[3];
    case K_D3DBLEND_INVDESTALPHA: return _mm_sub_ps(one, d[3]);
    case K_D3DBLEND_DESTCOLOR: return d[c];
    case K_D3DBLEND_INVDESTCOLOR: return _mm_sub_ps(one, d[c]);
    case K_D3DBLEND_SRCALPHASAT: {
      if (c == 3) return one;
      const __m128 rest = _mm_sub_ps(one, d[3]);  // std::min(src alpha, rest)
      return Select(_mm_cmplt_ps(rest, s[3]), rest, s[3]);
    }
    case K_D3DBLEND_BLENDFACTOR: return _mm_set1_ps(constant[c]);
    case K_D3DBLEND_INVBLENDFACTOR: return _mm_sub_ps(one, _mm_set1_ps(constant[c]));
    default: return one;  // ONE
  }
}

// BlendOperation of one channel.
inline __m128 Operation(K_DWORD op, __m128 s, __m128 fs, __m128 d, __m128 fd) {
  switch (op) {
    case K_D3DBLENDOP_SUBTRACT: return _mm_sub_ps(_mm_mul_ps(s, fs), _mm_mul_ps(d, fd));
    case K_D3DBLENDOP_REVSUBTRACT: return _mm_sub_ps(_mm_mul_ps(d, fd), _mm_mul_ps(s, fs));
    case K_D3DBLENDOP_MIN: return Select(_mm_cmplt_ps(d, s), d, s);  // std::min(s, d)
    case K_D3DBLENDOP_MAX: return Select(_mm_cmplt_ps(s, d), d, s);  // std::max(s, d)
    default: return _mm_add_ps(_mm_mul_ps(s, fs), _mm_mul_ps(d, fd));
  }
}

// The destination factor of a draw whose source factor is BOTHSRCALPHA / BOTHINVSRCALPHA is the source's.
K_DWORD EffectiveDest(K_DWORD src, K_DWORD dst) {
  if (src == K_D3DBLEND_BOTHSRCALPHA) return K_D3DBLEND_INVSRCALPHA;
  if (src == K_D3DBLEND_BOTHINVSRCALPHA) return K_D3DBLEND_SRCALPHA;
  return dst;
}

}  // namespace

bool K_D3D9MakeRowBlend(const K_DWORD* rs, const K_D3D9SurfaceView& target, K_D3D9RowBlend* out) {
  if (target.format != K_D3DFMT_A8R8G8B8 && target.format != K_D3DFMT_X8R8G8B8) return false;
  K_DWORD mask = rs[K_D3DRS_COLORWRITEENABLE] & 0xF;
  if (target.format == K_D3DFMT_X8R8G8B8) mask |= 0x8;
  if (mask != 0xF) return false;
  *out = K_D3D9RowBlend{};
  out->opaqueTarget = target.format == K_D3DFMT_X8R8G8B8;
  out->alphaTest = rs[K_D3DRS_ALPHATESTENABLE] != 0;
  out->alphaFunc = rs[K_D3DRS_ALPHAFUNC];
  out->alphaRef = rs[K_D3DRS_ALPHAREF] & 0xFF;
  out->blend = rs[K_D3DRS_ALPHABLENDENABLE] != 0;
  out->srcBlend = rs[K_D3DRS_SRCBLEND];
  out->dstBlend = EffectiveDest(rs[K_D3DRS_SRCBLEND], rs[K_D3DRS_DESTBLEND]);
  out->blendOp = rs[K_D3DRS_BLENDOP];
  if (rs[K_D3DRS_SEPARATEALPHABLENDENABLE]) {
    out->srcBlendAlpha = rs[K_D3DRS_SRCBLENDALPHA];
    out->dstBlendAlpha = EffectiveDest(rs[K_D3DRS_SRCBLENDALPHA], rs[K_D3DRS_DESTBLENDALPHA]);
    out->blendOpAlpha = rs[K_D3DRS_BLENDOPALPHA];
  } else {
    out->srcBlendAlpha = out->srcBlend;
    out->dstBlendAlpha = out->dstBlend;
    out->blendOpAlpha = out->blendOp;
  }
  // One times the source plus zero times a target of bytes (finite, not negative) is the source, but for the
  // sign of a zero, which no byte shows.
  auto keeps = [](K_DWORD src, K_DWORD dst, K_DWORD op) {
    return src == K_D3DBLEND_ONE && dst == K_D3DBLEND_ZERO && op == K_D3DBLENDOP_ADD;
  };
  if (keeps(out->srcBlend, out->dstBlend, out->blendOp) &&
      keeps(out->srcBlendAlpha, out->dstBlendAlpha, out->blendOpAlpha))
    out->blend = false;
  if (out->alphaFunc == K_D3DCMP_ALWAYS) out->alphaTest = false;
  const K_DWORD c = rs[K_D3DRS_BLENDFACTOR];
  out->constant[0] = float((c >> 16) & 0xFF) / 255.0f;
  out->constant[1] = float((c >> 8) & 0xFF) / 255.0f;
  out->constant[2] = float(c & 0xFF) / 255.0f;
  out->constant[3] = float(c >> 24) / 255.0f;
  return true;
}

namespace {

enum class Mode { kNone, kSourceAlpha, kGeneral };  // no blending; SRCALPHA, INVSRCALPHA, ADD for all four; any

template <Mode M>
void WriteRow(const K_D3D9RowBlend& write, const K_D3D9SurfaceView& target, const float* const rgba[4], int x, int y,
              int n) {
  K_BYTE* row = target.bits + K_SIZE_T(y) * K_SIZE_T(target.pitch) + 4 * K_SIZE_T(x);
  const __m128i reference = _mm_set1_epi32(int(write.alphaRef)), byte = _mm_set1_epi32(0xFF);
  const __m128i opaque = _mm_set1_epi32(write.opaqueTarget ? int(0xFF000000u) : 0);
  const __m128 unit = _mm_set1_ps(255.0f), one = _mm_set1_ps(1.0f);
  for (int l = 0; l < n; l += 4) {
    const int count = n - l < 4 ? n - l : 4;
    K_BYTE* at = row + 4 * l;
    __m128 s[4];
    for (int c = 0; c < 4; ++c) s[c] = _mm_loadu_ps(rgba[c] + l);
    __m128i pass = _mm_set1_epi32(-1);
    if (write.alphaTest) {
      pass = Passes(write.alphaFunc, Bytes(s[3]), reference);
      if (_mm_movemask_epi8(pass) == 0) continue;
    }
    alignas(16) std::uint32_t part[4] = {};
    if (count < 4) std::memcpy(part, at, 4 * std::size_t(count));
    const __m128i old = count < 4 ? _mm_load_si128(reinterpret_cast<const __m128i*>(part))
                                  : _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    __m128 out[4] = {s[0], s[1], s[2], s[3]};
    if constexpr (M == Mode::kSourceAlpha) {
      // Alpha 0 over finite colours gives 0 + d: the target's own bytes. Alpha 1 gives s + 0 (d * 0 is 0 for a
      // target of bytes): the source's bytes, as without blending.
      const int transparent = _mm_movemask_ps(_mm_cmpeq_ps(s[3], _mm_setzero_ps()));
      if (transparent == 0xF) {
        const __m128 zero = _mm_setzero_ps();
        const __m128 finite = _mm_and_ps(_mm_and_ps(_mm_cmpeq_ps(_mm_sub_ps(s[0], s[0]), zero),
                                                    _mm_cmpeq_ps(_mm_sub_ps(s[1], s[1]), zero)),
                                         _mm_cmpeq_ps(_mm_sub_ps(s[2], s[2]), zero));
        if (_mm_movemask_ps(finite) == 0xF) continue;
      }
    }
    const bool opaqueSource = M == Mode::kSourceAlpha && _mm_movemask_ps(_mm_cmpeq_ps(s[3], one)) == 0xF;
    if (M != Mode::kNone && !opaqueSource) {
      const __m128i bits = _mm_or_si128(old, opaque);  // XRGB reads alpha 1
      const __m128 d[4] = {_mm_div_ps(_mm_cvtepi32_ps(_mm_and_si128(_mm_srli_epi32(bits, 16), byte)), unit),
                           _mm_div_ps(_mm_cvtepi32_ps(_mm_and_si128(_mm_srli_epi32(bits, 8), byte)), unit),
                           _mm_div_ps(_mm_cvtepi32_ps(_mm_and_si128(bits, byte)), unit),
                           _mm_div_ps(_mm_cvtepi32_ps(_mm_srli_epi32(bits, 24)), unit)};
      if constexpr (M == Mode::kSourceAlpha) {
        const __m128 fs = s[3], fd = _mm_sub_ps(one, s[3]);
        for (int c = 0; c < 4; ++c) out[c] = _mm_add_ps(_mm_mul_ps(s[c], fs), _mm_mul_ps(d[c], fd));
      } else {
        for (int c = 0; c < 3; ++c)
          out[c] = Operation(write.blendOp, s[c], Factor(write.srcBlend, c, s, d, write.constant), d[c],
                             Factor(write.dstBlend, c, s, d, write.constant));
        out[3] = Operation(write.blendOpAlpha, s[3], Factor(write.srcBlendAlpha, 3, s, d, write.constant), d[3],
                           Factor(write.dstBlendAlpha, 3, s, d, write.constant));
      }
    }
    __m128i packed = _mm_or_si128(_mm_or_si128(_mm_slli_epi32(Bytes(out[3]), 24), _mm_slli_epi32(Bytes(out[0]), 16)),
                                  _mm_or_si128(_mm_slli_epi32(Bytes(out[1]), 8), Bytes(out[2])));
    packed = _mm_or_si128(packed, opaque);
    packed = _mm_or_si128(_mm_and_si128(pass, packed), _mm_andnot_si128(pass, old));
    if (count == 4) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(at), packed);
    } else {
      _mm_store_si128(reinterpret_cast<__m128i*>(part), packed);
      std::memcpy(at, part, 4 * std::size_t(count));
    }
  }
}

// The sprite blend eight pixels at a time on AVX2 (the same operations on wider vectors: no fused multiply-adds,
// the same maximum and minimum semantics); returns the pixels written, a multiple of eight.
#include "Platform/Graphics/KAvx2Begin.h"
namespace avx2 {

inline __m256i Bytes(__m256 v) {
  const __m256 unit = _mm256_min_ps(_mm256_max_ps(v, _mm256_setzero_ps()), _mm256_set1_ps(1.0f));
  return _mm256_cvttps_epi32(_mm256_add_ps(_mm256_mul_ps(unit, _mm256_set1_ps(255.0f)), _mm256_set1_ps(0.5f)));
}

inline __m256i Passes(K_DWORD func, __m256i value, __m256i reference) {
  const __m256i all = _mm256_set1_epi32(-1);
  switch (func) {
    case K_D3DCMP_NEVER: return _mm256_setzero_si256();
    case K_D3DCMP_LESS: return _mm256_cmpgt_epi32(reference, value);
    case K_D3DCMP_EQUAL: return _mm256_cmpeq_epi32(value, reference);
    case K_D3DCMP_LESSEQUAL: return _mm256_xor_si256(_mm256_cmpgt_epi32(value, reference), all);
    case K_D3DCMP_GREATER: return _mm256_cmpgt_epi32(value, reference);
    case K_D3DCMP_NOTEQUAL: return _mm256_xor_si256(_mm256_cmpeq_epi32(value, reference), all);
    case K_D3DCMP_GREATEREQUAL: return _mm256_xor_si256(_mm256_cmpgt_epi32(reference, value), all);
    default: return all;
  }
}

int WriteSourceAlpha(const K_D3D9RowBlend& write, K_BYTE* row, const float* const rgba[4], int n) {
  const __m256i reference = _mm256_set1_epi32(int(write.alphaRef)), byte = _mm256_set1_epi32(0xFF);
  const __m256i opaque = _mm256_set1_epi32(write.opaqueTarget ? int(0xFF000000u) : 0);
  const __m256 unit = _mm256_set1_ps(255.0f), one = _mm256_set1_ps(1.0f), zero = _mm256_setzero_ps();
  int l = 0;
  for (; l + 8 <= n; l += 8) {
    K_BYTE* at = row + 4 * l;
    __m256 s[4];
    for (int c = 0; c < 4; ++c) s[c] = _mm256_loadu_ps(rgba[c] + l);
    __m256i pass = _mm256_set1_epi32(-1);
    if (write.alphaTest) {
      pass = Passes(write.alphaFunc, Bytes(s[3]), reference);
      if (_mm256_testz_si256(pass, pass)) continue;
    }
    if (_mm256_movemask_ps(_mm256_cmp_ps(s[3], zero, _CMP_EQ_OQ)) == 0xFF) {  // see the SSE2 form
      const __m256 finite =
          _mm256_and_ps(_mm256_and_ps(_mm256_cmp_ps(_mm256_sub_ps(s[0], s[0]), zero, _CMP_EQ_OQ),
                                      _mm256_cmp_ps(_mm256_sub_ps(s[1], s[1]), zero, _CMP_EQ_OQ)),
                        _mm256_cmp_ps(_mm256_sub_ps(s[2], s[2]), zero, _CMP_EQ_OQ));
      if (_mm256_movemask_ps(finite) == 0xFF) continue;
    }
    const __m256i old = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
    __m256 out[4] = {s[0], s[1], s[2], s[3]};
    if (_mm256_movemask_ps(_mm256_cmp_ps(s[3], one, _CMP_EQ_OQ)) != 0xFF) {
      const __m256i bits = _mm256_or_si256(old, opaque);
      const __m256 d[4] = {
          _mm256_div_ps(_mm256_cvtepi32_ps(_mm256_and_si256(_mm256_srli_epi32(bits, 16), byte)), unit),
          _mm256_div_ps(_mm256_cvtepi32_ps(_mm256_and_si256(_mm256_srli_epi32(bits, 8), byte)), unit),
          _mm256_div_ps(_mm256_cvtepi32_ps(_mm256_and_si256(bits, byte)), unit),
          _mm256_div_ps(_mm256_cvtepi32_ps(_mm256_srli_epi32(bits, 24)), unit)};
      const __m256 fs = s[3], fd = _mm256_sub_ps(one, s[3]);
      for (int c = 0; c < 4; ++c) out[c] = _mm256_add_ps(_mm256_mul_ps(s[c], fs), _mm256_mul_ps(d[c], fd));
    }
    __m256i packed = _mm256_or_si256(
        _mm256_or_si256(_mm256_slli_epi32(Bytes(out[3]), 24), _mm256_slli_epi32(Bytes(out[0]), 16)),
        _mm256_or_si256(_mm256_slli_epi32(Bytes(out[1]), 8), Bytes(out[2])));
    packed = _mm256_or_si256(packed, opaque);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(at), _mm256_blendv_epi8(old, packed, pass));
  }
  return l;
}

}  // namespace avx2
#include "Platform/Graphics/KAvx2End.h"

}  // namespace

void K_D3D9WriteRowBlended(const K_D3D9RowBlend& write, const K_D3D9SurfaceView& target, const float* const rgba[4],
                           int x, int y, int n) {
  if (!write.blend) return WriteRow<Mode::kNone>(write, target, rgba, x, y, n);
  const bool sourceAlpha = write.srcBlend == K_D3DBLEND_SRCALPHA && write.dstBlend == K_D3DBLEND_INVSRCALPHA &&
                           write.blendOp == K_D3DBLENDOP_ADD && write.srcBlendAlpha == K_D3DBLEND_SRCALPHA &&
                           write.dstBlendAlpha == K_D3DBLEND_INVSRCALPHA && write.blendOpAlpha == K_D3DBLENDOP_ADD;
  if (sourceAlpha) {
    int done = 0;
    if (KProcessorHasAvx2())
      done = avx2::WriteSourceAlpha(write, target.bits + K_SIZE_T(y) * K_SIZE_T(target.pitch) + 4 * K_SIZE_T(x),
                                    rgba, n);
    if (done == n) return;
    const float* const rest[4] = {rgba[0] + done, rgba[1] + done, rgba[2] + done, rgba[3] + done};
    return WriteRow<Mode::kSourceAlpha>(write, target, rest, x + done, y, n - done);
  }
  WriteRow<Mode::kGeneral>(write, target, rgba, x, y, n);
}
