// Per-pixel arithmetic of the memory-image blit kernels, shared by the unscaled and the stretched blit.
//
// Every formula here is bit-exact by design: divisions by 255 come from the product and signed delta tables,
// everything else is a shift by 8, 16 or 24, and add and subtract run on all channels of a pixel at once with
// guard bits. Results that look odd (255 over 0 giving 254, carries that leak between packed channels, low bits
// lost by the raw add) are the intended results; pictures depend on them.
//
// Each operation is a policy type with
//   template <bool HasAlphaFactor> static K_DWORD Apply(const BlitCall&, K_DWORD S, K_DWORD D, int ab, int as)
// where S is the source colour word (a palette entry already looked up), D the destination word, ab the blend-image
// alpha and as the source alpha. The loops choose the policy once per call.
#pragma once

#include <cstring>

#include "Library/Main/KvMemImg.h"
#include "Library/Main/KvMemImgPixelIo.h"

// Everything a blit reads from the draw state and the tables, fixed for one call.
struct BlitCall {
  int Param;                     // blend parameter p, 0..255
  int BrightOn;                  // DrawBright's low 24 bits are not 0xFFFFFF
  int Mmx;                       // the MMX flag, read once per call
  K_DWORD TransColor;            // the source store's transparent colour
  const K_INT* ProdParam;        // product row p
  const K_INT* ProdBright[3];    // product rows of the bright bytes, blue, green, red
  const K_INT* DeltaParam;       // signed delta row p, addressed at d = 0
  const K_BYTE* LerpPlane;       // 6-bit lerp plane p / 4
  const K_BYTE* BlendAlpha;      // blend-image alpha table
  const void* Palette;           // the source store's palette (256 entries), or null
};

// d + floor((t - d) * F / 2^(8k)): the sign-keeping shift rounds toward minus infinity, so the result always lies
// between t and d. Three factors need more than 31 bits, hence the 64-bit product.
inline int MixChannel(int t, int d, K_DWORD factor, int k) {
  return d + static_cast<int>((static_cast<long long>(t - d) * factor) >> (8 * k));
}

// Pixel layouts of the destination: 32-bit X8R8G8B8 and 16-bit R5G6B5. Channel order blue, green, red.
struct Blit32 {
  static constexpr bool Is32 = true;
  static constexpr int DestBytes = 4;
  static constexpr int Shift[3] = {0, 8, 16};
  static constexpr int Width[3] = {8, 8, 8};
  static constexpr int Max[3] = {255, 255, 255};
  static constexpr K_DWORD ColorMask = 0x00FFFFFF;
  static K_DWORD Load(const K_BYTE* p) { return LoadU32(p); }
  static void Store(K_BYTE* p, K_DWORD v) { StoreU32(p, v); }
};
struct Blit16 {
  static constexpr bool Is32 = false;
  static constexpr int DestBytes = 2;
  static constexpr int Shift[3] = {0, 5, 11};
  static constexpr int Width[3] = {5, 6, 5};
  static constexpr int Max[3] = {31, 63, 31};
  static constexpr K_DWORD ColorMask = 0xFFFF;
  static K_DWORD Load(const K_BYTE* p) { return LoadU16(p); }
  static void Store(K_BYTE* p, K_DWORD v) { StoreU16(p, v); }
};

template <class Fmt>
inline int Channel(K_DWORD v, int c) {
  return static_cast<int>((v >> Fmt::Shift[c]) & static_cast<K_DWORD>(Fmt::Max[c]));
}

// Packed add of a scaled source Q: the lowest bits of green and red are set aside so that no carry crosses a
// channel, an overflowing channel saturates, and the set-aside bits are ORed back. The carry out of blue still lands
// in green's lowest bit (and green's in red's): that leak is part of the result.
template <class Fmt>
inline K_DWORD PackedAdd(K_DWORD D, K_DWORD Q) {
  if constexpr (Fmt::Is32) {
    const K_DWORD T = (D & 0x00FEFEFFu) + (Q & 0x00FEFEFFu);
    const K_DWORD C = T & 0x01010100u;
    return T | (C - (C >> 8)) | ((D | Q) & 0x00010100u);
  } else {
    const K_DWORD T = (D & 0xF7DFu) + (Q & 0xF7DFu);
    const K_DWORD C = T & 0x00010820u;
    return (T | (C - (C >> 5)) | ((D | Q) & 0x0820u)) & 0xFFFF;
  }
}
// Packed subtract: a guard bit above each channel survives only when the channel did not underflow; a channel
// whose guard was used up becomes 0.
template <class Fmt>
inline K_DWORD PackedSub(K_DWORD D, K_DWORD Q) {
  if constexpr (Fmt::Is32) {
    const K_DWORD U = (D | 0x01010100u) - (Q & 0xFEFEFEFFu);
    const K_DWORD M = U & 0x01010100u;
    return U & (M - (M >> 8));
  } else {
    const K_DWORD U = (D | 0x00010820u) - (Q & 0xF7DFu);
    const K_DWORD M = U & 0x00010820u;
    return U & (M - (M >> 5)) & 0xFFFF;
  }
}
// The raw add without MMX: the packed add without the final OR, so the inputs' lowest green and red bits are lost.
template <class Fmt>
inline K_DWORD PackedAddRaw(K_DWORD D, K_DWORD S) {
  if constexpr (Fmt::Is32) {
    const K_DWORD T = (D & 0x00FEFEFFu) + (S & 0x00FEFEFFu);
    const K_DWORD C = T & 0x01010100u;
    return T | (C - (C >> 8));
  } else {
    const K_DWORD T = (D & 0xF7DFu) + (S & 0xF7DFu);
    const K_DWORD C = T & 0x00010820u;
    return (T | (C - (C >> 5))) & 0xFFFF;
  }
}
// The raw add and subtract with the MMX flag: every byte of the word, the top byte included, saturates by itself.
inline K_DWORD SaturatingAddBytes(K_DWORD D, K_DWORD S) {
  K_DWORD r = 0;
  for (int i = 0; i < 32; i += 8) {
    K_DWORD v = ((D >> i) & 0xFF) + ((S >> i) & 0xFF);
    r |= (v > 255 ? 255 : v) << i;
  }
  return r;
}
inline K_DWORD SaturatingSubBytes(K_DWORD D, K_DWORD S) {
  K_DWORD r = 0;
  for (int i = 0; i < 32; i += 8) {
    int v = static_cast<int>((D >> i) & 0xFF) - static_cast<int>((S >> i) & 0xFF);
    r |= static_cast<K_DWORD>(v < 0 ? 0 : v) << i;
  }
  return r;
}

// The general formulas of every blend mode. Mode is the effective mode after the parameter gate (mode 1 with
// p = 255 arrives as mode 0).
template <class Fmt, int Mode, bool HasBlend, bool BrightOn>
struct GeneralOp {
  static constexpr int BlendMode = Mode;
  static constexpr bool PlainCopy = Mode == 0 && !HasBlend && !BrightOn;

  static int Bright(const BlitCall& bc, int v, int c) { return BrightOn ? bc.ProdBright[c][v] : v; }

  template <bool HasAs>
  static K_DWORD Apply(const BlitCall& bc, K_DWORD S, K_DWORD D, int ab, int as) {
    constexpr int k = (Mode == 1 || Mode == 10 || Mode == 11 ? 1 : 0) + (HasBlend ? 1 : 0) + (HasAs ? 1 : 0);
    const K_DWORD top = Fmt::Is32 ? (D & 0xFF000000u) : 0;
    const int p = bc.Param;

    if constexpr (Mode == 0 && k == 0) {
      // No factor: the source is stored; without bright the whole word, top byte included.
      if constexpr (!BrightOn) return Fmt::Is32 ? S : (S & 0xFFFF);
      K_DWORD r = top;
      for (int c = 0; c < 3; ++c) r |= static_cast<K_DWORD>(Bright(bc, Channel<Fmt>(S, c), c)) << Fmt::Shift[c];
      return r;
    } else if constexpr (Mode == 0 || Mode == 1 || Mode == 10 || Mode == 11) {
      K_DWORD F = 1;
      if constexpr (Mode != 0) F *= static_cast<K_DWORD>(p);
      if constexpr (HasBlend) F *= static_cast<K_DWORD>(ab);
      if constexpr (HasAs) F *= static_cast<K_DWORD>(as);
      K_DWORD r = top;
      for (int c = 0; c < 3; ++c) {
        const int d = Channel<Fmt>(D, c);
        int t;
        if constexpr (Mode == 10) {
          t = Bright(bc, Fmt::Max[c] - Channel<Fmt>(S, c), c);
        } else {
          t = Bright(bc, Channel<Fmt>(S, c), c);
          if constexpr (Mode == 11) t = (t * d) >> Fmt::Width[c];
        }
        int v;
        if constexpr (!Fmt::Is32 && Mode != 0 && !HasBlend && !HasAs) {
          v = d + bc.DeltaParam[t - d];
        } else if constexpr (!Fmt::Is32 && Mode == 11 && HasAs && !HasBlend && !BrightOn) {
          if (c == 1) {
            // Green keeps five more fractional bits of the product here.
            const int sg = Channel<Fmt>(S, 1);
            const int tg = (sg * d) >> 1;
            v = d + static_cast<int>((static_cast<long long>(tg - 32 * d) * as * p) >> 21);
          } else {
            v = MixChannel(t, d, F, k);
          }
        } else {
          v = MixChannel(t, d, F, k);
        }
        r |= static_cast<K_DWORD>(v) << Fmt::Shift[c];
      }
      return r;
    } else if constexpr (Mode == 4) {
      constexpr int j = (HasBlend ? 1 : 0) + (HasAs ? 1 : 0);
      K_DWORD r = top;
      for (int c = 0; c < 3; ++c) {
        K_DWORD v = static_cast<K_DWORD>(Bright(bc, Channel<Fmt>(S, c), c)) * static_cast<K_DWORD>(Channel<Fmt>(D, c));
        if constexpr (HasBlend) v *= static_cast<K_DWORD>(ab);
        if constexpr (HasAs) v *= static_cast<K_DWORD>(as);
        r |= (v >> (Fmt::Width[c] + 8 * j)) << Fmt::Shift[c];
      }
      return r;
    } else {
      static_assert(Mode == 2 || Mode == 3);
      K_DWORD Q = 0;
      for (int c = 0; c < 3; ++c) {
        K_DWORD q;
        if constexpr (Fmt::Is32) {
          const K_DWORD s = static_cast<K_DWORD>(Bright(bc, Channel<Fmt>(S, c), c));
          if constexpr (HasBlend) {
            q = HasAs ? (s * ab * as * p) >> 24 : (s * ab * p) >> 16;
          } else if constexpr (HasAs) {
            q = (s * as * p) >> 16;
          } else {
            q = bc.ProdParam[s];
          }
        } else {
          if constexpr (HasAs && !HasBlend) {
            q = bc.ProdParam[Bright(bc, (Channel<Fmt>(S, c) * as) >> 8, c)];
          } else if constexpr (HasBlend) {
            const K_DWORD s = static_cast<K_DWORD>(Bright(bc, Channel<Fmt>(S, c), c));
            q = bc.ProdParam[HasAs ? (s * ab * as) >> 16 : (s * ab) >> 8];
          } else {
            q = bc.ProdParam[Bright(bc, Channel<Fmt>(S, c), c)];
          }
        }
        Q |= q << Fmt::Shift[c];
      }
      return Mode == 2 ? PackedAdd<Fmt>(D, Q) : PackedSub<Fmt>(D, Q);
    }
  }
};

// Special cases of the unscaled per-pixel path (never the run-length path, never the stretched kernel except
// RawSubOp).

// Mode 1 with p = 128: floor(s/2) + floor(d/2) per channel on whole words; the 32-bit top byte becomes 0.
template <class Fmt>
struct AverageOp {
  static constexpr bool PlainCopy = false;
  template <bool HasAs>
  static K_DWORD Apply(const BlitCall&, K_DWORD S, K_DWORD D, int, int) {
    if constexpr (Fmt::Is32) return ((S >> 1) & 0x007F7F7Fu) + ((D >> 1) & 0x007F7F7Fu);
    return ((S >> 1) & 0x7BEFu) + ((D >> 1) & 0x7BEFu);
  }
};

// 16-bit mode 1 through the 6-bit lerp plane p/4, applied to the raw 5- and 6-bit fields.
struct Lerp6Op16 {
  static constexpr bool PlainCopy = false;
  template <bool HasAs>
  static K_DWORD Apply(const BlitCall& bc, K_DWORD S, K_DWORD D, int, int) {
    K_DWORD r = 0;
    for (int c = 0; c < 3; ++c)
      r |= static_cast<K_DWORD>(bc.LerpPlane[Channel<Blit16>(S, c) * 64 + Channel<Blit16>(D, c)]) << Blit16::Shift[c];
    return r;
  }
};

// Modes 2 and 3 with p = 255 on the unscaled source word. With the MMX flag each byte saturates by itself.
template <class Fmt, bool Mmx>
struct RawAddOp {
  static constexpr bool PlainCopy = false;
  template <bool HasAs>
  static K_DWORD Apply(const BlitCall&, K_DWORD S, K_DWORD D, int, int) {
    if constexpr (Mmx) return SaturatingAddBytes(D, S);
    return PackedAddRaw<Fmt>(D, S);
  }
};
template <class Fmt, bool Mmx>
struct RawSubOp {
  static constexpr bool PlainCopy = false;
  template <bool HasAs>
  static K_DWORD Apply(const BlitCall&, K_DWORD S, K_DWORD D, int, int) {
    if constexpr (Mmx) return SaturatingSubBytes(D, S);
    return PackedSub<Fmt>(D, S);
  }
};

// The 16-bit raw add and subtract of two neighbouring pixels in one 32-bit word: the first pixel's red carry
// (add) or guard (subtract) passes into the second pixel's lowest blue bit. Pairs start at each clipped row's first
// pixel.
inline K_DWORD RawPairAdd16(K_DWORD S2, K_DWORD D2) {
  const unsigned long long sum =
      static_cast<unsigned long long>(S2 & 0xF7DEF7DFu) + static_cast<unsigned long long>(D2 & 0xF7DEF7DFu);
  const K_DWORD carry = static_cast<K_DWORD>(sum >> 32);
  const K_DWORD T = static_cast<K_DWORD>(sum);
  const K_DWORD C = T & 0x08210820u;
  const K_DWORD mask = C - (C >> 5) - carry * 0x08000000u;
  return T | mask;
}
inline K_DWORD RawPairSub16(K_DWORD S2, K_DWORD D2) {
  const long long diff = static_cast<long long>(D2 | 0x08210820u) - static_cast<long long>(S2 & 0xF7DEF7DFu);
  const bool borrow = diff < 0;
  const K_DWORD U = static_cast<K_DWORD>(diff);
  const K_DWORD M = U & 0x08210820u;
  const K_DWORD mask = (M - (M >> 5)) | (borrow ? 0u : 0xF8000000u);
  return U & mask;
}

// Source pixel kinds.
enum BlitSourceKind {
  BlitSourcePalette = 0,      // 1-byte index into the palette
  BlitSourceDirect = 1,       // colour word without alpha
  BlitSourceAlpha = 2,        // colour word with alpha (32-bit byte 3, 16-bit byte 2 of a 4-byte pixel)
  BlitSourceAlphaIgnored = 3  // an alpha source copied as words with its alpha ignored (unscaled plain copy)
};

template <class Fmt, int Src>
struct SourceReader {
  static constexpr int Bytes = Src == BlitSourcePalette ? 1 : (Src == BlitSourceDirect ? Fmt::DestBytes : 4);
  // Returns the colour word; `raw` is what the transparent test compares (index or pixel), `as` the alpha.
  static K_DWORD Read(const BlitCall& bc, const K_BYTE* p, K_DWORD& raw, int& as) {
    if constexpr (Src == BlitSourcePalette) {
      raw = p[0];
      if constexpr (Fmt::Is32) return static_cast<const K_DWORD*>(bc.Palette)[raw];
      return static_cast<const K_WORD*>(bc.Palette)[raw];
    } else if constexpr (Src == BlitSourceDirect) {
      raw = Fmt::Load(p);
      return raw;
    } else {
      const K_DWORD w = LoadU32(p);
      raw = w;
      if constexpr (Fmt::Is32) {
        as = static_cast<int>(w >> 24);
        return w;
      } else {
        as = static_cast<int>((w >> 16) & 0xFF);
        return w & 0xFFFF;
      }
    }
  }
};

// Draws one source pixel: the transparency and alpha tests are the only branches.
template <class Fmt, int Src, class Op, bool HasBlend, bool Trans>
inline void BlitOnePixel(const BlitCall& bc, const K_BYTE* s, K_BYTE* d, const K_BYTE* b) {
  K_DWORD raw;
  int as = 0;
  const K_DWORD S = SourceReader<Fmt, Src>::Read(bc, s, raw, as);
  const int ab = HasBlend ? bc.BlendAlpha[*b] : 0;
  if constexpr (Src == BlitSourceAlpha) {
    if constexpr (Trans) {
      if (as == 0) return;
      if (as == 255) {
        Fmt::Store(d, Op::template Apply<false>(bc, S, Fmt::Load(d), ab, as));
        return;
      }
    }
    Fmt::Store(d, Op::template Apply<true>(bc, S, Fmt::Load(d), ab, as));
  } else {
    if constexpr (Trans && Src != BlitSourceAlphaIgnored) {
      if (raw == bc.TransColor) return;
    }
    Fmt::Store(d, Op::template Apply<false>(bc, S, Fmt::Load(d), ab, as));
  }
}

// ---------------------------------------------------------------------------------------------------------------
// The reference: one pixel by the formulas, every setting tested at run time and every table value computed. It is
// the oracle of the kernel tests and the fallback a test switch can force.
struct BlitReferenceSettings {
  int Is32;
  int Mode;        // effective mode
  int Param;
  int HasBlend;
  K_DWORD Bright;  // 0x00RRGGBB
  int BrightOn;
  int Mmx;
  int Special;     // 0 general formulas only; 1 the unscaled per-pixel special cases; 2 the stretched raw subtract
  int SourceHasAlpha;  // the source kind is an alpha source (not a palette)
};
K_DWORD BlitReferencePixel(const BlitReferenceSettings& st, K_DWORD S, K_DWORD D, int ab, int as, bool hasAs);

// ---------------------------------------------------------------------------------------------------------------
// Variant dispatch, once per call: run-time settings become template arguments of the loop. `f` is a generic
// lambda `[&]<class Op, bool HasBlend>() {...}`.

template <class Fmt, int Mode, class F>
inline void WithGeneralOpOfMode(bool blend, bool bright, F&& f) {
  if (blend) {
    if (bright) f.template operator()<GeneralOp<Fmt, Mode, true, true>, true>();
    else f.template operator()<GeneralOp<Fmt, Mode, true, false>, true>();
  } else {
    if (bright) f.template operator()<GeneralOp<Fmt, Mode, false, true>, false>();
    else f.template operator()<GeneralOp<Fmt, Mode, false, false>, false>();
  }
}

template <class Fmt, class F>
inline void WithGeneralOp(int mode, bool blend, bool bright, F&& f) {
  switch (mode) {
    case 0: WithGeneralOpOfMode<Fmt, 0>(blend, bright, f); break;
    case 1: WithGeneralOpOfMode<Fmt, 1>(blend, bright, f); break;
    case 2: WithGeneralOpOfMode<Fmt, 2>(blend, bright, f); break;
    case 3: WithGeneralOpOfMode<Fmt, 3>(blend, bright, f); break;
    case 4: WithGeneralOpOfMode<Fmt, 4>(blend, bright, f); break;
    case 10: WithGeneralOpOfMode<Fmt, 10>(blend, bright, f); break;
    case 11: WithGeneralOpOfMode<Fmt, 11>(blend, bright, f); break;
    default: break;
  }
}

// `f` is `[&]<int Src>() {...}`.
template <class F>
inline void WithSourceKind(int kind, F&& f) {
  switch (kind) {
    case BlitSourcePalette: f.template operator()<BlitSourcePalette>(); break;
    case BlitSourceDirect: f.template operator()<BlitSourceDirect>(); break;
    case BlitSourceAlpha: f.template operator()<BlitSourceAlpha>(); break;
    default: f.template operator()<BlitSourceAlphaIgnored>(); break;
  }
}

// The blend mode after the parameter gate, or -1 when the call draws nothing. p is already 0..255.
inline int GateBlendMode(int mode, int p, bool paletteSource) {
  switch (mode) {
    case 0: case 4: case 10: case 11: return mode;
    case 1: return p == 255 ? 0 : (p == 0 ? -1 : 1);
    case 2: return p == 0 ? -1 : 2;
    case 3: return p == 0 && !paletteSource ? -1 : 3;  // a palette source still runs the packed subtract at p = 0
    default: return -1;
  }
}

// Fills the per-call record from the draw state and the tables; p is clamped to the table rows.
void PrepareBlitCall(BlitCall& bc, const MemImgStore* source, int mmx);
int ReadBlitMmxFlag();  // the MMX flag for this call (the processor report, or the test override)
int UseBlitReference();  // 1 when a test forced the reference kernel
void FillBlitReferenceSettings(BlitReferenceSettings& st, const BlitCall& bc, int mode, int is32, bool hasBlend,
                               int special, bool sourceHasAlpha);

// Source pixels that overlap the destination are read from a private copy of the source rows.
struct BlitSourceRows {
  const K_BYTE* Pixels;
  int Pitch;
  K_BYTE* Owned;  // the private copy, or null
};
bool PrepareBlitSourceRows(BlitSourceRows& rows, const K_BYTE* srcStart, int srcPitch, int rowBytes, int height,
                           const K_BYTE* dstStart, int dstPitch, int dstRowBytes, int dstHeight);
void ReleaseBlitSourceRows(BlitSourceRows& rows);
