// The unscaled memory-image blit, and what both blit kernels share: the per-call record, the MMX flag, the
// overlap copy and the test switches.
//
// BlitMemImg validates and clips once, picks its loop once (run-length or per-pixel path, colour type, source kind,
// blend mode, blend image, bright, transparent flag, special case, MMX form) and runs it; inside the loops only the
// transparency and alpha tests branch. The arithmetic lives in KvMemImgBlitPixel.h; the common translucent draws
// (a constant parameter over a source without alpha, per-pixel alpha) run their rows several pixels a step through
// the SSE2 loops of KvMemImgBlitSimd.h, which give the same integers, and finish each row per pixel; the plain copy
// of the colour key moves 256 bits a step where the processor has AVX2. Not re-entrant with respect to the draw
// state, which must not change during a call; all scratch state is local.
//
// Depends on the memory-image records and tables (KvMemImg), the tracked allocator (overlap copies), the processor
// report's MMX flag and the system's word on AVX2 (IsProcessorFeaturePresent).
#include "Library/Main/KvMemImgBlit.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <type_traits>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define KV_BLIT_AVX2 1
#else
#define KV_BLIT_AVX2 0
#endif

#include "Library/Main/KvMemImgBlitPixel.h"
#include "Library/Main/KvMemImgBlitSimd.h"
#include "Library/Main/KvMemImgInternal.h"
#include "Library/Main/KvMemory.h"
#include "Library/Main/KvSystemReport.h"
#include "Platform/Kernel/KKernel.h"

namespace {

struct BlitSwitches {
  int MmxOverride = -1;  // -1: follow IsMmxAvailable
  int UseReference = 0;  // 1: draw through the reference kernel
  int LibraryCopy = 0;   // 1: plain copies through the library's memcpy, whatever the processor offers
};
BlitSwitches g_BlitSwitches;

// One unscaled draw: the clipped rectangle's first source, destination and blend-image pixels and their pitches.
struct Walk {
  const K_BYTE* Src;
  int SrcPitch;
  K_BYTE* Dst;
  int DstPitch;
  const K_BYTE* Blend;
  int BlendPitch;
  int W;
  int H;
};

// The average of two direct rows, four 32-bit or eight 16-bit pixels a step: the same per-pixel result as
// AverageOp, since the masks drop every bit that the shift moves across a pixel boundary.
template <class Fmt>
void AverageRow(K_BYTE* d, const K_BYTE* s, int w) {
  typedef K_DWORD Quad __attribute__((vector_size(16)));
  const K_DWORD m = Fmt::Is32 ? 0x007F7F7Fu : 0x7BEF7BEFu;
  const Quad mask = {m, m, m, m};
  constexpr int perStep = 16 / Fmt::DestBytes;
  int x = 0;
  for (; x + perStep <= w; x += perStep) {
    Quad a, b;
    std::memcpy(&a, s + x * Fmt::DestBytes, 16);
    std::memcpy(&b, d + x * Fmt::DestBytes, 16);
    const Quad r = ((a >> 1) & mask) + ((b >> 1) & mask);
    std::memcpy(d + x * Fmt::DestBytes, &r, 16);
  }
  for (; x < w; ++x) {
    K_BYTE* dp = d + x * Fmt::DestBytes;
    Fmt::Store(dp, AverageOp<Fmt>::template Apply<false>(BlitCall{}, Fmt::Load(s + x * Fmt::DestBytes), Fmt::Load(dp),
                                                          0, 0));
  }
}

// The general formulas of a 32-bit direct source without blend image or bright that a SIMD loop computes.
template <class Op>
constexpr bool IsSimdMode32() {
  if constexpr (requires { Op::BlendMode; }) {
    using G = GeneralOp<Blit32, Op::BlendMode, false, false>;
    return std::is_same_v<Op, G> && Op::BlendMode != 0;
  }
  return false;
}

// The longest prefix of a row that a SIMD loop draws with the per-pixel path's results (transparency and alpha
// tests included), or 0 when none serves these settings.
template <class Fmt, int Src, class Op, bool HasBlend, bool Trans>
int SimdPixelRow(const BlitCall& bc, K_BYTE* d, const K_BYTE* s, int w) {
#if KV_BLIT_SIMD
  if constexpr (HasBlend) {
    return 0;
  } else if constexpr (Src == BlitSourceDirect && Fmt::Is32 && IsSimdMode32<Op>()) {
    return blitsimd::ModeRow32<Op::BlendMode, Trans>(d, s, w, bc.Param, bc.TransColor);
  } else if constexpr (Src == BlitSourceDirect && std::is_same_v<Op, Lerp6Op16>) {
    // A transparent colour wider than a pixel never matches one.
    if (Trans && bc.TransColor <= 0xFFFF) return blitsimd::Lerp6Row16<true>(d, s, w, bc.Param, bc.TransColor);
    return blitsimd::Lerp6Row16<false>(d, s, w, bc.Param, 0);
  } else if constexpr (Src == BlitSourceAlpha && std::is_same_v<Op, GeneralOp<Fmt, 0, false, false>>) {
    if constexpr (Fmt::Is32) return blitsimd::AlphaMixRow32<Trans>(d, s, w);
    else return blitsimd::AlphaMixRow16<Trans>(d, s, w);
  } else if constexpr (Src == BlitSourceAlpha && Fmt::Is32 && std::is_same_v<Op, GeneralOp<Fmt, 1, false, false>>) {
    return blitsimd::AlphaParamRow32<Trans>(d, s, w, bc.Param);
  }
#endif
  (void)bc, (void)d, (void)s, (void)w;
  return 0;
}

// The same for a run of the run-length path, whose pixels are all drawn, with the source alpha factor when HasAs.
template <class Fmt, int Src, class Op, bool HasBlend, bool HasAs>
int SimdRunRow(const BlitCall& bc, K_BYTE* d, const K_BYTE* s, int w) {
#if KV_BLIT_SIMD
  if constexpr (HasBlend) {
    return 0;
  } else if constexpr (Src == BlitSourceDirect && !HasAs && Fmt::Is32 && IsSimdMode32<Op>()) {
    return blitsimd::ModeRow32<Op::BlendMode, false>(d, s, w, bc.Param, 0);
  } else if constexpr (Src == BlitSourceDirect && !HasAs && std::is_same_v<Op, GeneralOp<Fmt, 1, false, false>>) {
    return blitsimd::DeltaRow16(d, s, w, bc.Param);
  } else if constexpr (Src == BlitSourceAlpha && std::is_same_v<Op, GeneralOp<Fmt, 0, false, false>>) {
    if constexpr (HasAs && Fmt::Is32) return blitsimd::AlphaMixRow32<false>(d, s, w);
    else if constexpr (HasAs) return blitsimd::AlphaMixRow16<false>(d, s, w);
    else if constexpr (!Fmt::Is32) return blitsimd::LowWordsRow16(d, s, w);
  } else if constexpr (Src == BlitSourceAlpha && Fmt::Is32 && std::is_same_v<Op, GeneralOp<Fmt, 1, false, false>>) {
    // Translucent runs take p times the alpha; opaque runs p alone, the step of a source without alpha.
    if constexpr (HasAs) return blitsimd::AlphaParamRow32<false>(d, s, w, bc.Param);
    else return blitsimd::ModeRow32<1, false>(d, s, w, bc.Param, 0);
  }
#endif
  (void)bc, (void)d, (void)s, (void)w;
  return 0;
}

template <class Fmt, int Src, class Op, bool HasBlend, bool Trans>
void PixelLoop(const BlitCall& bc, const Walk& wk) {
  constexpr int sb = SourceReader<Fmt, Src>::Bytes;
  for (int y = 0; y < wk.H; ++y) {
    const K_BYTE* s = wk.Src + static_cast<std::ptrdiff_t>(y) * wk.SrcPitch;
    K_BYTE* d = wk.Dst + static_cast<std::ptrdiff_t>(y) * wk.DstPitch;
    if constexpr (Op::PlainCopy && !Trans &&
                  (Src == BlitSourceDirect || (Src == BlitSourceAlphaIgnored && Fmt::Is32))) {
      std::memmove(d, s, static_cast<std::size_t>(wk.W) * Fmt::DestBytes);
    } else if constexpr (std::is_same_v<Op, AverageOp<Fmt>> && !Trans && Src == BlitSourceDirect) {
      AverageRow<Fmt>(d, s, wk.W);
    } else {
      const K_BYTE* b = nullptr;
      if constexpr (HasBlend) b = wk.Blend + static_cast<std::ptrdiff_t>(y) * wk.BlendPitch;
      const int done = SimdPixelRow<Fmt, Src, Op, HasBlend, Trans>(bc, d, s, wk.W);
      s += done * sb;
      d += done * Fmt::DestBytes;
      for (int x = done; x < wk.W; ++x) {
        BlitOnePixel<Fmt, Src, Op, HasBlend, Trans>(bc, s, d, b);
        s += sb;
        d += Fmt::DestBytes;
        if constexpr (HasBlend) ++b;
      }
    }
  }
}

// The 16-bit raw add and subtract take each clipped row in pairs from its first pixel; a lone last pixel, and a
// pair member whose partner is transparent, is done by itself.
template <int Src, bool Add, bool Trans>
void RawPairLoop16(const BlitCall& bc, const Walk& wk) {
  constexpr int sb = SourceReader<Blit16, Src>::Bytes;
  auto single = [](K_DWORD S, K_DWORD D) { return Add ? PackedAddRaw<Blit16>(D, S) : PackedSub<Blit16>(D, S); };
  for (int y = 0; y < wk.H; ++y) {
    const K_BYTE* s = wk.Src + static_cast<std::ptrdiff_t>(y) * wk.SrcPitch;
    K_BYTE* d = wk.Dst + static_cast<std::ptrdiff_t>(y) * wk.DstPitch;
    int as = 0;
    int x = 0;
    for (; x + 1 < wk.W; x += 2, s += 2 * sb, d += 4) {
      K_DWORD r0, r1;
      const K_DWORD s0 = SourceReader<Blit16, Src>::Read(bc, s, r0, as);
      const K_DWORD s1 = SourceReader<Blit16, Src>::Read(bc, s + sb, r1, as);
      const bool t0 = Trans && r0 == bc.TransColor;
      const bool t1 = Trans && r1 == bc.TransColor;
      if (t0 && t1) continue;
      if (t0) {
        StoreU16(d + 2, single(s1, LoadU16(d + 2)));
      } else if (t1) {
        StoreU16(d, single(s0, LoadU16(d)));
      } else {
        const K_DWORD S2 = s0 | s1 << 16;
        const K_DWORD D2 = LoadU16(d) | LoadU16(d + 2) << 16;
        const K_DWORD r = Add ? RawPairAdd16(S2, D2) : RawPairSub16(S2, D2);
        StoreU16(d, r);
        StoreU16(d + 2, r >> 16);
      }
    }
    if (x < wk.W) {
      K_DWORD r0;
      const K_DWORD s0 = SourceReader<Blit16, Src>::Read(bc, s, r0, as);
      if (!(Trans && r0 == bc.TransColor)) StoreU16(d, single(s0, LoadU16(d)));
    }
  }
}

// One stretch of the plain copy: n bytes (n >= 1) between memory that does not overlap, by the library's memcpy or,
// where the processor has AVX2, by a loop inlined into the stretch walk. That loop copies two 256-bit vectors a step
// and ends on the last two vectors of the stretch (the overlap is written twice with the same bytes), so no stretch
// has a tail loop; a stretch shorter than 64 bytes is two overlapping moves of the largest size that fits. Sprites
// are a few hundred short stretches, where a call per stretch costs more than the bytes it moves.
struct LibraryCopy {
  void operator()(K_BYTE* d, const K_BYTE* s, std::size_t n) const { std::memcpy(d, s, n); }
};

#if KV_BLIT_AVX2
#define KV_TARGET_AVX2 __attribute__((target("avx2")))
KV_TARGET_AVX2 inline __m256i LoadWide(const K_BYTE* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}
KV_TARGET_AVX2 inline void StoreWide(K_BYTE* p, __m256i v) {
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v);
}
template <class T>
inline void CopyEnds(K_BYTE* d, const K_BYTE* s, std::size_t n) {
  T a, b;
  std::memcpy(&a, s, sizeof(T));
  std::memcpy(&b, s + n - sizeof(T), sizeof(T));
  std::memcpy(d, &a, sizeof(T));
  std::memcpy(d + n - sizeof(T), &b, sizeof(T));
}
struct Bytes16 {
  std::uint64_t Half[2];
};
struct WideCopy {
  KV_TARGET_AVX2 void operator()(K_BYTE* d, const K_BYTE* s, std::size_t n) const {
    if (n >= 64) {
      for (std::size_t i = 0; i + 64 <= n; i += 64) {
        const __m256i a = LoadWide(s + i), b = LoadWide(s + i + 32);
        StoreWide(d + i, a);
        StoreWide(d + i + 32, b);
      }
      const __m256i end0 = LoadWide(s + n - 64), end1 = LoadWide(s + n - 32);
      StoreWide(d + n - 64, end0);
      StoreWide(d + n - 32, end1);
    } else if (n >= 32) {
      const __m256i a = LoadWide(s), b = LoadWide(s + n - 32);
      StoreWide(d, a);
      StoreWide(d + n - 32, b);
    } else if (n >= 16) {
      CopyEnds<Bytes16>(d, s, n);
    } else if (n >= 8) {
      CopyEnds<std::uint64_t>(d, s, n);
    } else if (n >= 4) {
      CopyEnds<std::uint32_t>(d, s, n);
    } else if (n >= 2) {
      CopyEnds<std::uint16_t>(d, s, n);
    } else {
      *d = *s;
    }
  }
};
#endif

// Whether plain copies take the AVX2 loop: the system says the processor has it, unless a test asks for the library
// copy.
bool UseWideCopy() {
#if KV_BLIT_AVX2
  return g_BlitSwitches.LibraryCopy == 0 && K_IsProcessorFeaturePresent(K_PF_AVX2_INSTRUCTIONS_AVAILABLE) != K_FALSE;
#else
  return false;
#endif
}

// The plain copy on the run-length path (mode 0 without blend image or bright, a source without alpha) follows the
// store's list of opaque stretches, made with its run table: no run byte is decoded, and each stretch is one block
// copy. Stretches go on across row ends, so when both images' rows lie back to back (whole-width pictures drawn
// at x 0) a stretch is copied whole: the time goes into moving memory, and fewer, longer copies keep its streams
// running. Otherwise a stretch is cut at each row end. The source and destination never overlap here (an
// overlapping source is read from a private copy).
template <class Fmt, class Copy>
__attribute__((always_inline)) inline void SpanCopyLoop(const Walk& wk, const MemImgSpan* spans, int count,
                                                        Copy copy) {
  constexpr int B = Fmt::DestBytes;
  const int rowBytes = wk.W * B;
  if (wk.SrcPitch == rowBytes && wk.DstPitch == rowBytes) {
    for (const MemImgSpan* sp = spans; sp != spans + count; ++sp) {
      const std::ptrdiff_t at = static_cast<std::ptrdiff_t>(sp->Start) * B;
      copy(wk.Dst + at, wk.Src + at, static_cast<std::size_t>(sp->Count) * B);
    }
    return;
  }
  // The stretches come in pixel order: the row is followed along instead of divided out of each start.
  int rowStart = 0;  // pixel number of the first pixel of the row src and dst point at
  const K_BYTE* src = wk.Src;
  K_BYTE* dst = wk.Dst;
  for (const MemImgSpan* sp = spans; sp != spans + count; ++sp) {
    if (sp->Start < rowStart) {  // never from the store's own list; kept correct all the same
      const int row = sp->Start / wk.W;
      rowStart = row * wk.W;
      src = wk.Src + static_cast<std::ptrdiff_t>(row) * wk.SrcPitch;
      dst = wk.Dst + static_cast<std::ptrdiff_t>(row) * wk.DstPitch;
    }
    while (sp->Start - rowStart >= wk.W) {
      rowStart += wk.W;
      src += wk.SrcPitch;
      dst += wk.DstPitch;
    }
    int x = sp->Start - rowStart;
    for (int left = sp->Count;;) {
      const int n = std::min(left, wk.W - x);
      copy(dst + x * B, src + x * B, static_cast<std::size_t>(n) * B);
      left -= n;
      if (left == 0) break;
      x = 0;
      rowStart += wk.W;
      src += wk.SrcPitch;
      dst += wk.DstPitch;
    }
  }
}

#if KV_BLIT_AVX2
// The stretch walk compiled for AVX2, with the wide copy inlined into it.
template <class Fmt>
KV_TARGET_AVX2 void SpanCopyLoopWide(const Walk& wk, const MemImgSpan* spans, int count) {
  SpanCopyLoop<Fmt>(wk, spans, count, WideCopy{});
}
#endif

// The run-length path: transparent runs are skipped whole, opaque runs drawn with no test, translucent runs with
// the source alpha factor. Only the general formulas run here.
template <class Fmt, int Src, class Op, bool HasBlend>
void RunLoop(const BlitCall& bc, const Walk& wk, const K_BYTE* runs) {
  constexpr int sb = SourceReader<Fmt, Src>::Bytes;
  for (int y = 0; y < wk.H; ++y) {
    const K_BYTE* s = wk.Src + static_cast<std::ptrdiff_t>(y) * wk.SrcPitch;
    K_BYTE* d = wk.Dst + static_cast<std::ptrdiff_t>(y) * wk.DstPitch;
    const K_BYTE* b = nullptr;
    if constexpr (HasBlend) b = wk.Blend + static_cast<std::ptrdiff_t>(y) * wk.BlendPitch;
    int left = wk.W;
    for (;;) {
      const K_BYTE run = *runs++;
      if (TransparencyRunTable::IsEndOfRow(run)) break;
      const int kind = TransparencyRunTable::RunKind(run);
      int length = TransparencyRunTable::RunLength(run);
      // Runs of one kind that follow each other (split at 64 pixels) are drawn as one.
      while (!TransparencyRunTable::IsEndOfRow(*runs) && TransparencyRunTable::RunKind(*runs) == kind)
        length += TransparencyRunTable::RunLength(*runs++);
      // A run never passes the row end, even in a table that says otherwise.
      const int count = std::min(length, left);
      left -= count;
      if (kind != TransparencyRunTable::KindTransparent) {
        int as = 0;
        K_DWORD raw;
        if (kind == TransparencyRunTable::KindTranslucent && Src == BlitSourceAlpha) {
          for (int i = SimdRunRow<Fmt, Src, Op, HasBlend, true>(bc, d, s, count); i < count; ++i) {
            const K_DWORD S = SourceReader<Fmt, Src>::Read(bc, s + i * sb, raw, as);
            K_BYTE* dp = d + i * Fmt::DestBytes;
            Fmt::Store(dp, Op::template Apply<true>(bc, S, Fmt::Load(dp), HasBlend ? bc.BlendAlpha[b[i]] : 0, as));
          }
        } else if constexpr (Op::PlainCopy && (Src == BlitSourceDirect || (Src == BlitSourceAlpha && Fmt::Is32))) {
          std::memcpy(d, s, static_cast<std::size_t>(count) * Fmt::DestBytes);
        } else {
          for (int i = SimdRunRow<Fmt, Src, Op, HasBlend, false>(bc, d, s, count); i < count; ++i) {
            const K_DWORD S = SourceReader<Fmt, Src>::Read(bc, s + i * sb, raw, as);
            K_BYTE* dp = d + i * Fmt::DestBytes;
            Fmt::Store(dp, Op::template Apply<false>(bc, S, Fmt::Load(dp), HasBlend ? bc.BlendAlpha[b[i]] : 0, as));
          }
        }
      }
      s += count * sb;
      d += count * Fmt::DestBytes;
      if constexpr (HasBlend) b += count;
    }
  }
}

template <class Fmt>
void DispatchUnscaled(const BlitCall& bc, const Walk& wk, int mode, int kind, bool hasBlend, bool trans,
                      const MemImgStore* runSource) {
  const bool bright = bc.BrightOn != 0;
  if (runSource != nullptr) {
    if (mode == 0 && kind == BlitSourceDirect && !hasBlend && !bright && runSource->OpaqueSpans != nullptr) {
#if KV_BLIT_AVX2
      if (UseWideCopy()) {
        SpanCopyLoopWide<Fmt>(wk, runSource->OpaqueSpans, runSource->OpaqueSpanCount);
        return;
      }
#endif
      SpanCopyLoop<Fmt>(wk, runSource->OpaqueSpans, runSource->OpaqueSpanCount, LibraryCopy{});
      return;
    }
    const K_BYTE* runs = runSource->RunTable;
    WithSourceKind(kind, [&]<int Src>() {
      WithGeneralOp<Fmt>(mode, hasBlend, bright,
                         [&]<class Op, bool HB>() { RunLoop<Fmt, Src, Op, HB>(bc, wk, runs); });
    });
    return;
  }
  // The plain copy of an alpha source: whole words, alpha ignored.
  if (mode == 0 && kind == BlitSourceAlpha && !trans && !hasBlend && !bright) {
    PixelLoop<Fmt, BlitSourceAlphaIgnored, GeneralOp<Fmt, 0, false, false>, false, false>(bc, wk);
    return;
  }
  auto runPixels = [&]<class Op, bool HB>() {
    WithSourceKind(kind, [&]<int Src>() {
      if (trans) PixelLoop<Fmt, Src, Op, HB, true>(bc, wk);
      else PixelLoop<Fmt, Src, Op, HB, false>(bc, wk);
    });
  };
  const bool special = !hasBlend && !bright && kind != BlitSourceAlpha;
  const int p = bc.Param;
  if (special && mode == 1 && p == 128) {
    runPixels.template operator()<AverageOp<Fmt>, false>();
  } else if (special && mode == 1 && !Fmt::Is32) {
    runPixels.template operator()<Lerp6Op16, false>();
  } else if (special && (mode == 2 || mode == 3) && p == 255) {
    if constexpr (Fmt::Is32) {
      if (mode == 2) {
        if (bc.Mmx) runPixels.template operator()<RawAddOp<Fmt, true>, false>();
        else runPixels.template operator()<RawAddOp<Fmt, false>, false>();
      } else {
        if (bc.Mmx) runPixels.template operator()<RawSubOp<Fmt, true>, false>();
        else runPixels.template operator()<RawSubOp<Fmt, false>, false>();
      }
    } else {
      WithSourceKind(kind, [&]<int Src>() {
        if constexpr (Src != BlitSourceAlpha && Src != BlitSourceAlphaIgnored) {
          if (mode == 2) {
            if (trans) RawPairLoop16<Src, true, true>(bc, wk);
            else RawPairLoop16<Src, true, false>(bc, wk);
          } else {
            if (trans) RawPairLoop16<Src, false, true>(bc, wk);
            else RawPairLoop16<Src, false, false>(bc, wk);
          }
        }
      });
    }
  } else {
    WithGeneralOp<Fmt>(mode, hasBlend, bright, runPixels);
  }
}

// ---------------------------------------------------------------------------------------------------------------
// The reference walk of the unscaled blit: every setting tested per pixel.

struct ReferenceSource {
  bool Is32;
  int Kind;
  const void* Palette;
};

K_DWORD ReadReferenceSource(const ReferenceSource& rs, const K_BYTE* p, K_DWORD& raw, int& as) {
  if (rs.Kind == BlitSourcePalette) {
    raw = p[0];
    return rs.Is32 ? static_cast<const K_DWORD*>(rs.Palette)[raw] : static_cast<const K_WORD*>(rs.Palette)[raw];
  }
  if (rs.Kind == BlitSourceDirect) {
    raw = rs.Is32 ? LoadU32(p) : LoadU16(p);
    return raw;
  }
  raw = LoadU32(p);
  as = static_cast<int>(rs.Is32 ? raw >> 24 : (raw >> 16) & 0xFF);
  return rs.Is32 ? raw : raw & 0xFFFF;
}

void ReferenceUnscaled(const BlitCall& bc, const Walk& wk, bool is32, int mode, int kind, bool hasBlend, bool trans,
                       const K_BYTE* runs) {
  BlitReferenceSettings st;
  FillBlitReferenceSettings(st, bc, mode, is32, hasBlend, runs != nullptr ? 0 : 1, kind == BlitSourceAlpha);
  const ReferenceSource rs = {is32, kind, bc.Palette};
  const int sb = kind == BlitSourcePalette ? 1 : (kind == BlitSourceDirect ? (is32 ? 4 : 2) : 4);
  const int db = is32 ? 4 : 2;
  auto load = [&](const K_BYTE* p) { return is32 ? LoadU32(p) : LoadU16(p); };
  auto store = [&](K_BYTE* p, K_DWORD v) { is32 ? StoreU32(p, v) : StoreU16(p, v); };
  const bool alphaCopy = mode == 0 && kind == BlitSourceAlpha && !trans && !hasBlend && !st.BrightOn;
  const bool pairs = !is32 && runs == nullptr && (mode == 2 || mode == 3) && st.Param == 255 && !hasBlend &&
                     !st.BrightOn && kind != BlitSourceAlpha;
  for (int y = 0; y < wk.H; ++y) {
    const K_BYTE* srow = wk.Src + static_cast<std::ptrdiff_t>(y) * wk.SrcPitch;
    K_BYTE* drow = wk.Dst + static_cast<std::ptrdiff_t>(y) * wk.DstPitch;
    const K_BYTE* brow = hasBlend ? wk.Blend + static_cast<std::ptrdiff_t>(y) * wk.BlendPitch : nullptr;
    // Per pixel: the kind of each pixel from the run table on the run-length path, else from the pixel.
    int runLeft = 0;
    int runKind = 0;
    for (int x = 0; x < wk.W; ++x) {
      K_DWORD raw;
      int as = 0;
      const K_DWORD S = ReadReferenceSource(rs, srow + x * sb, raw, as);
      const int ab = hasBlend ? bc.BlendAlpha[brow[x]] : 0;
      K_BYTE* dp = drow + x * db;
      bool hasAs;
      if (runs != nullptr) {
        if (runLeft == 0) {
          const K_BYTE r = *runs++;
          runLeft = TransparencyRunTable::RunLength(r);
          runKind = TransparencyRunTable::RunKind(r);
        }
        --runLeft;
        if (runKind == TransparencyRunTable::KindTransparent) continue;
        hasAs = runKind == TransparencyRunTable::KindTranslucent && kind == BlitSourceAlpha;
      } else if (pairs) {
        const bool t0 = trans && raw == bc.TransColor;
        bool pairDone = false;
        if ((x & 1) == 0 && x + 1 < wk.W) {
          K_DWORD raw1;
          const K_DWORD S1 = ReadReferenceSource(rs, srow + (x + 1) * sb, raw1, as);
          const bool t1 = trans && raw1 == bc.TransColor;
          if (!t0 && !t1) {
            const K_DWORD S2 = S | S1 << 16;
            const K_DWORD D2 = load(dp) | load(dp + 2) << 16;
            const K_DWORD r = mode == 2 ? RawPairAdd16(S2, D2) : RawPairSub16(S2, D2);
            store(dp, r);
            store(dp + 2, r >> 16);
            ++x;
            pairDone = true;
          }
        }
        if (!pairDone && !t0) store(dp, BlitReferencePixel(st, S, load(dp), ab, as, false));
        continue;
      } else if (kind == BlitSourceAlpha && !alphaCopy) {
        if (trans && as == 0) continue;
        hasAs = !(trans && as == 255);
      } else {
        if (trans && !alphaCopy && raw == bc.TransColor) continue;
        hasAs = false;
      }
      if (alphaCopy) st.SourceHasAlpha = 0;
      store(dp, BlitReferencePixel(st, S, load(dp), ab, as, hasAs));
    }
    if (runs != nullptr) {
      // Skip what is left of the row's runs and its end byte.
      while (!TransparencyRunTable::IsEndOfRow(*runs)) ++runs;
      ++runs;
    }
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------------
// Shared by both kernels

int ReadBlitMmxFlag() {
  if (g_BlitSwitches.MmxOverride >= 0) return g_BlitSwitches.MmxOverride;
  return IsMmxAvailable() ? 1 : 0;
}

int UseBlitReference() { return g_BlitSwitches.UseReference; }

void SetMemImgBlitMmxOverride(int flag) { g_BlitSwitches.MmxOverride = flag < 0 ? -1 : (flag ? 1 : 0); }
void SetMemImgBlitReferenceKernel(int enable) { g_BlitSwitches.UseReference = enable ? 1 : 0; }
void SetMemImgBlitLibraryCopy(int enable) { g_BlitSwitches.LibraryCopy = enable ? 1 : 0; }

void PrepareBlitCall(BlitCall& bc, const MemImgStore* source, int mmx) {
  const MemImgDrawState& ds = g_MemImgDrawState;
  MemImgBlendTables& t = g_MemImgBlendTables;
  // The parameter selects table rows: keep it inside them.
  const int p = std::clamp(ds.BlendParam, 0, 255);
  const K_DWORD bright = ds.DrawBright;
  bc.Param = p;
  bc.BrightOn = (bright & 0xFFFFFF) != 0xFFFFFF ? 1 : 0;
  bc.Mmx = mmx;
  bc.TransColor = source->TransparentColor;
  bc.ProdParam = t.Product[p];
  bc.ProdBright[0] = t.Product[bright & 0xFF];
  bc.ProdBright[1] = t.Product[(bright >> 8) & 0xFF];
  bc.ProdBright[2] = t.Product[(bright >> 16) & 0xFF];
  bc.DeltaParam = &t.Delta[p][255];
  bc.LerpPlane = &t.Lerp[p >> 2][0][0];
  bc.BlendAlpha = MemImgBlendImageAlphaTable;
  bc.Palette = source->Palette;
}

void FillBlitReferenceSettings(BlitReferenceSettings& st, const BlitCall& bc, int mode, int is32, bool hasBlend,
                               int special, bool sourceHasAlpha) {
  st.Is32 = is32;
  st.Mode = mode;
  st.Param = bc.Param;
  st.HasBlend = hasBlend ? 1 : 0;
  st.Bright = g_MemImgDrawState.DrawBright & 0xFFFFFF;
  st.BrightOn = bc.BrightOn;
  st.Mmx = bc.Mmx;
  st.Special = special;
  st.SourceHasAlpha = sourceHasAlpha ? 1 : 0;
}

bool PrepareBlitSourceRows(BlitSourceRows& rows, const K_BYTE* srcStart, int srcPitch, int rowBytes, int height,
                           const K_BYTE* dstStart, int dstPitch, int dstRowBytes, int dstHeight) {
  rows = {srcStart, srcPitch, nullptr};
  const auto s0 = reinterpret_cast<std::uintptr_t>(srcStart);
  const auto s1 = s0 + static_cast<std::uintptr_t>(height - 1) * srcPitch + rowBytes;
  const auto d0 = reinterpret_cast<std::uintptr_t>(dstStart);
  const auto d1 = d0 + static_cast<std::uintptr_t>(dstHeight - 1) * dstPitch + dstRowBytes;
  if (s1 <= d0 || d1 <= s0) return true;
  // Drawing an image onto memory it is read from (a graphic onto its own store): read a private copy instead.
  const long long bytes = static_cast<long long>(rowBytes) * height;
  if (bytes > 0x7FFFFFFF) return false;
  rows.Owned = static_cast<K_BYTE*>(KV_ALLOC(static_cast<int>(bytes)));
  if (rows.Owned == nullptr) return false;
  for (int y = 0; y < height; ++y)
    std::memcpy(rows.Owned + static_cast<std::ptrdiff_t>(y) * rowBytes,
                srcStart + static_cast<std::ptrdiff_t>(y) * srcPitch, static_cast<std::size_t>(rowBytes));
  rows.Pixels = rows.Owned;
  rows.Pitch = rowBytes;
  return true;
}

void ReleaseBlitSourceRows(BlitSourceRows& rows) {
  FreeMemory(rows.Owned);
  rows.Owned = nullptr;
}

// ---------------------------------------------------------------------------------------------------------------

void BlitMemImg(MEMIMG* destination, const MEMIMG* source, int x, int y, int transFlag, const MEMIMG* blendImage) {
  if (!IsMemImgValid(destination) || !IsMemImgValid(source)) return;
  if (blendImage != nullptr && !IsMemImgValid(blendImage)) return;
  const MemImgStore* ss = source->Store;
  MemImgStore* ds = destination->Store;
  if (ss->ColorType != ds->ColorType || ds->HasPalette || ds->HasAlpha) return;
  if (ss->ColorType != MEMIMG_COLOR_R5G6B5 && ss->ColorType != MEMIMG_COLOR_X8R8G8B8) return;
  const int kind = ss->HasPalette ? BlitSourcePalette : (ss->HasAlpha ? BlitSourceAlpha : BlitSourceDirect);
  if (kind == BlitSourcePalette && ss->Palette == nullptr) return;

  // Clip to the draw area and to the destination view, in 64 bits so that far positions cannot wrap.
  K_RECT area = g_MemImgDrawState.DrawArea;
  const K_RECT viewBounds = {0, 0, destination->Width, destination->Height};
  ClipRectToRect(&area, &viewBounds);
  const long long left = std::max<long long>(x, area.left);
  const long long top = std::max<long long>(y, area.top);
  const long long right = std::min<long long>(static_cast<long long>(x) + source->Width, area.right);
  const long long bottom = std::min<long long>(static_cast<long long>(y) + source->Height, area.bottom);
  if (right <= left || bottom <= top) return;
  const int w = static_cast<int>(right - left);
  const int h = static_cast<int>(bottom - top);
  const int ox = static_cast<int>(left - x);
  const int oy = static_cast<int>(top - y);
  // The blend image is read at the source pixel's position: it must cover the drawn part of the source.
  if (blendImage != nullptr && (MemImgStoreBytesPerPixel(blendImage->Store) != 1 ||
                                blendImage->Width < ox + w || blendImage->Height < oy + h))
    return;

  const int p = std::clamp(g_MemImgDrawState.BlendParam, 0, 255);
  const int mode = GateBlendMode(g_MemImgDrawState.BlendMode, p, kind == BlitSourcePalette);
  if (mode < 0) return;

  BlitCall bc;
  PrepareBlitCall(bc, ss, ReadBlitMmxFlag());
  const bool runPath = transFlag == 1 && ss->RunTableValid && ss->RunTable != nullptr && w == source->Width &&
                       h == source->Height && source->Width == ss->Width && source->Height == ss->Height;

  const int sbpp = MemImgStoreBytesPerPixel(ss);
  const int dbpp = MemImgStoreBytesPerPixel(ds);
  const K_BYTE* srcStart = source->Pixels + static_cast<std::ptrdiff_t>(oy) * ss->Pitch + ox * sbpp;
  K_BYTE* dstStart = destination->Pixels + top * ds->Pitch + left * dbpp;
  BlitSourceRows rows;
  if (!PrepareBlitSourceRows(rows, srcStart, ss->Pitch, w * sbpp, h, dstStart, ds->Pitch, w * dbpp, h)) return;
  Walk wk = {rows.Pixels, rows.Pitch, dstStart, ds->Pitch, nullptr, 0, w, h};
  if (blendImage != nullptr) {
    wk.BlendPitch = blendImage->Store->Pitch;
    wk.Blend = blendImage->Pixels + static_cast<std::ptrdiff_t>(oy) * wk.BlendPitch + ox;
  }

  InvalidateMemImgDerivedPlanes(ds);
  const K_BYTE* runs = runPath ? ss->RunTable : nullptr;
  const MemImgStore* runSource = runPath ? ss : nullptr;
  const bool hasBlend = blendImage != nullptr;
  const bool trans = transFlag != 0;
  if (g_BlitSwitches.UseReference)
    ReferenceUnscaled(bc, wk, ss->ColorType == MEMIMG_COLOR_X8R8G8B8, mode, kind, hasBlend, trans, runs);
  else if (ss->ColorType == MEMIMG_COLOR_X8R8G8B8)
    DispatchUnscaled<Blit32>(bc, wk, mode, kind, hasBlend, trans, runSource);
  else
    DispatchUnscaled<Blit16>(bc, wk, mode, kind, hasBlend, trans, runSource);
  ReleaseBlitSourceRows(rows);
}
