// The per-pixel pipeline of the textured raster kernels (triangles and rotated drawing), and the flat-colour rules
// of fills, lines and flat triangles.
//
// Textured: the geometry finds a destination pixel and its texel; TexelStep<Fmt, Src, Mode, Blend, Bright, Trans>
// then reads the texel, applies the transparent colour and the source-alpha tests, brightness and the blend-image
// weight, and combines it with the destination by the blend mode. Every combination is its own instantiation,
// chosen once per call by WithTexelStep, so the loops carry no test of a setting. RasterReferenceTexel does the
// same with every setting tested at run time; it is the test oracle and the fallback a test switch forces.
//
// Arithmetic is integer and exact: an 8-bit weight factor is removed by a shift of 8 (floor, toward minus
// infinity), a division by 255 is a lookup in the product or signed delta table. Results that look odd are
// intended: 255 over 0 at full weight gives 254, the packed add and subtract carry between channels.
#pragma once

#include <cstddef>
#include <cstring>

#include "Library/Main/KvMemImg.h"
#include "Library/Main/KvMemImgPixelIo.h"

namespace raster {

// Destination layouts; channels in the order blue, green, red.
struct Fmt32 {
  static constexpr bool Is32 = true;
  static constexpr int Bytes = 4;
  static constexpr int Shift[3] = {0, 8, 16};
  static constexpr int Bits[3] = {8, 8, 8};
  static constexpr int Max[3] = {255, 255, 255};
  static K_DWORD Load(const K_BYTE* p) { return LoadU32(p); }
  static void Store(K_BYTE* p, K_DWORD v) { StoreU32(p, v); }
  static K_DWORD Keep(K_DWORD d) { return d & 0xFF000000u; }  // what a channel write leaves of the old pixel
};
struct Fmt16 {
  static constexpr bool Is32 = false;
  static constexpr int Bytes = 2;
  static constexpr int Shift[3] = {0, 5, 11};
  static constexpr int Bits[3] = {5, 6, 5};
  static constexpr int Max[3] = {31, 63, 31};
  static K_DWORD Load(const K_BYTE* p) { return LoadU16(p); }
  static void Store(K_BYTE* p, K_DWORD v) { StoreU16(p, v); }
  static K_DWORD Keep(K_DWORD) { return 0; }
};

template <class Fmt>
inline int Channel(K_DWORD v, int c) {
  return static_cast<int>((v >> Fmt::Shift[c]) & static_cast<K_DWORD>(Fmt::Max[c]));
}

// d + floor(delta * factor / 2^shift). The product can pass 2^31 (four 8-bit factors), so it is formed in 64 bits;
// the arithmetic shift of a negative value rounds toward minus infinity.
inline int Step(int d, int delta, K_DWORD factor, int shift) {
  return d + static_cast<int>((static_cast<long long>(delta) * factor) >> shift);
}

// The packed operations of modes 2 and 3 (definitions in KvMemImgRaster.cpp, inline here for the loops).
inline K_DWORD PackedAdd32(K_DWORD wd, K_DWORD ws) {
  const K_DWORD t = (wd & 0x00FEFEFFu) + (ws & 0x00FEFEFFu);
  const K_DWORD c = t & 0x01010100u;
  return t | (c - (c >> 8)) | ((wd | ws) & 0x00010100u);
}
inline K_DWORD PackedSub32(K_DWORD wd, K_DWORD ws) {
  const K_DWORD u = (wd | 0x01010100u) - (ws & 0xFEFEFEFFu);
  const K_DWORD m = u & 0x01010100u;
  return (m - (m >> 8)) & u;
}
// The 16-bit masks are those of a pixel pair; with one pixel, bit 16 carries red's carry (add) or guard (subtract).
inline K_DWORD PackedAdd16(K_DWORD wd, K_DWORD ws) {
  const K_DWORD t = (wd & 0xF7DEF7DFu) + (ws & 0xF7DEF7DFu);
  const K_DWORD c = t & 0x08210820u;
  return ((t & 0xFFFF) | (c - (c >> 5)) | ((wd | ws) & 0x0820u)) & 0xFFFF;
}
inline K_DWORD PackedSub16(K_DWORD wd, K_DWORD ws) {
  const K_DWORD u = (wd | 0x08210820u) - (ws & 0xF7DEF7DFu);
  const K_DWORD m = u & 0x08210820u;
  return ((m - (m >> 5)) & u) & 0xFFFF;
}
template <class Fmt>
inline K_DWORD PackedAdd(K_DWORD wd, K_DWORD ws) {
  if constexpr (Fmt::Is32) return PackedAdd32(wd, ws);
  else return PackedAdd16(wd, ws);
}
template <class Fmt>
inline K_DWORD PackedSub(K_DWORD wd, K_DWORD ws) {
  if constexpr (Fmt::Is32) return PackedSub32(wd, ws);
  else return PackedSub16(wd, ws);
}

// ---------------------------------------------------------------------------------------------------------------
// Textured drawing

enum TexelSource {
  TexelPalette = 0,  // 1-byte index into the store's palette
  TexelDirect = 1,   // a colour word (2 or 4 bytes) without alpha
  TexelAlpha = 2,    // 4 bytes: X8R8G8B8 with alpha in byte 3, or R5G6B5 in bytes 0-1 with alpha in byte 2
};

// Everything a textured draw reads from the source, the state and the tables, fixed for one call.
struct TexelCall {
  int Param;                   // blend parameter p, clamped to 0..255
  K_DWORD TransColor;          // the source store's transparent colour
  const void* Palette;         // the source store's 256-entry palette (palette sources)
  const K_INT* ProdParam;      // product row p
  const K_INT* ProdBright[3];  // product rows of the bright bytes: blue, green, red
  const K_INT* DeltaParam;     // signed delta row p, addressed at a difference of 0
  const K_BYTE* BlendAlpha;    // blend-image byte -> weight
  // Texel addressing.
  const K_BYTE* SrcPixels;
  int SrcPitch;
  K_DWORD UEnd;                // source Width << 18: u below it lies inside
  K_DWORD VEnd;                // source Height << 18
  const K_BYTE* BlendPixels;   // null without a blend image
  int BlendPitch;
  // Selection keys (the reference reads them per pixel, the specialised steps only at selection).
  int Is32;
  int Source;                  // TexelSource
  int Mode;                    // blend mode after the parameter gate
  int HasBlend;
  int BrightOn;
  int Trans;
};

// The combine of one texel whose colour word S, alpha a and blend-image weight ab are known. HasA: the source alpha
// is a weight factor for this pixel.
template <class Fmt, int Src, int Mode, bool Blend, bool Bright>
struct TexelCombine {
  static int Bright1(const TexelCall& tc, int v, int c) { return Bright ? tc.ProdBright[c][v] : v; }

  template <bool HasA>
  static void Apply(const TexelCall& tc, K_DWORD S, int a, int ab, K_BYTE* dp) {
    constexpr int k = (Blend ? 1 : 0) + (HasA ? 1 : 0);
    const K_DWORD D = Fmt::Load(dp);
    const int p = tc.Param;
    K_DWORD A = 1;
    if constexpr (Blend) A *= static_cast<K_DWORD>(ab);
    if constexpr (HasA) A *= static_cast<K_DWORD>(a);

    if constexpr (Mode == 0 && k == 0 && !Bright) {
      // A plain copy: the whole source word, byte 3 included (bytes 0-1 of a 16-bit pixel with alpha).
      Fmt::Store(dp, Fmt::Is32 ? S : (S & 0xFFFF));
    } else if constexpr (Mode == 2 || Mode == 3) {
      K_DWORD ws = 0;
      for (int c = 0; c < 3; ++c) {
        K_DWORD q;
        if constexpr (Fmt::Is32) {
          const K_DWORD s = static_cast<K_DWORD>(Bright1(tc, Channel<Fmt>(S, c), c));
          // At most 255^4 before the shift: fits 32 unsigned bits.
          q = k == 0 ? static_cast<K_DWORD>(tc.ProdParam[s]) : (s * A * static_cast<K_DWORD>(p)) >> (8 * (k + 1));
        } else if constexpr (HasA && !Blend && Bright) {
          // This one variant weights by the alpha before the brightness.
          const K_DWORD s0 = static_cast<K_DWORD>(Channel<Fmt>(S, c));
          q = static_cast<K_DWORD>(tc.ProdParam[tc.ProdBright[c][(s0 * static_cast<K_DWORD>(a)) >> 8]]);
        } else {
          const K_DWORD s = static_cast<K_DWORD>(Bright1(tc, Channel<Fmt>(S, c), c));
          q = static_cast<K_DWORD>(tc.ProdParam[(s * A) >> (8 * k)]);
        }
        ws |= q << Fmt::Shift[c];
      }
      Fmt::Store(dp, Mode == 2 ? PackedAdd<Fmt>(D, ws) : PackedSub<Fmt>(D, ws));
    } else {
      K_DWORD r = Fmt::Keep(D);
      for (int c = 0; c < 3; ++c) {
        const int d = Channel<Fmt>(D, c);
        int v;
        if constexpr (Mode == 0) {
          const int s = Bright1(tc, Channel<Fmt>(S, c), c);
          v = k == 0 ? s : Step(d, s - d, A, 8 * k);
        } else if constexpr (Mode == 4) {
          const K_DWORD s = static_cast<K_DWORD>(Bright1(tc, Channel<Fmt>(S, c), c));
          v = static_cast<int>((static_cast<K_DWORD>(d) * s * A) >> (Fmt::Bits[c] + 8 * k));
        } else {
          int t;  // the target of the step
          if constexpr (Mode == 1) {
            t = Bright1(tc, Channel<Fmt>(S, c), c);
          } else if constexpr (Mode == 10) {
            // The complement comes first and the brightness applies to it.
            t = Bright1(tc, Fmt::Max[c] - Channel<Fmt>(S, c), c);
          } else {
            t = (d * Bright1(tc, Channel<Fmt>(S, c), c)) >> Fmt::Bits[c];
          }
          if constexpr (!Fmt::Is32 && k == 0) {
            v = d + tc.DeltaParam[t - d];
          } else if constexpr (!Fmt::Is32 && Mode == 11 && Src == TexelAlpha && HasA && !Blend && !Bright) {
            if (c == 1) {
              // Green keeps five more fractional bits of the product in this variant.
              const int sg = Channel<Fmt>(S, 1);
              v = Step(d, ((d * sg) >> 1) - 32 * d, static_cast<K_DWORD>(a) * static_cast<K_DWORD>(p), 21);
            } else {
              v = Step(d, t - d, A * static_cast<K_DWORD>(p), 8 * (k + 1));
            }
          } else {
            v = Step(d, t - d, A * static_cast<K_DWORD>(p), 8 * (k + 1));
          }
        }
        r |= static_cast<K_DWORD>(v) << Fmt::Shift[c];
      }
      Fmt::Store(dp, r);
    }
  }
};

template <class Fmt, int Src>
constexpr int TexelBytes() {
  return Src == TexelPalette ? 1 : (Src == TexelDirect ? Fmt::Bytes : 4);
}

// One destination pixel from the texel at `tp` (and the blend-image byte at `bp`). The transparency and alpha tests
// are the only branches.
template <class Fmt, int Src, int Mode, bool Blend, bool Bright, bool Trans>
struct TexelStep {
  using Format = Fmt;
  static constexpr int Source = Src;
  static constexpr int BlendMode = Mode;
  static constexpr bool HasBlend = Blend, HasBright = Bright, HasTrans = Trans;
  static constexpr int Bytes = TexelBytes<Fmt, Src>();
  static constexpr int BlendRead = Blend ? 1 : 0;  // 0 no blend image, 1 always one, 2 decided per call
  using Combine = TexelCombine<Fmt, Src, Mode, Blend, Bright>;

  static void Draw(const TexelCall& tc, const K_BYTE* tp, const K_BYTE* bp, K_BYTE* dp) {
    const int ab = Blend ? tc.BlendAlpha[*bp] : 0;
    if constexpr (Src == TexelPalette) {
      const K_DWORD index = *tp;
      if (Trans && index == tc.TransColor) return;
      const K_DWORD S = Fmt::Is32 ? static_cast<const K_DWORD*>(tc.Palette)[index]
                                  : static_cast<const K_WORD*>(tc.Palette)[index];
      Combine::template Apply<false>(tc, S, 0, ab, dp);
    } else if constexpr (Src == TexelDirect) {
      const K_DWORD S = Fmt::Load(tp);
      if (Trans && S == tc.TransColor) return;
      Combine::template Apply<false>(tc, S, 0, ab, dp);
    } else {
      const K_DWORD w = LoadU32(tp);
      const K_DWORD S = Fmt::Is32 ? w : (w & 0xFFFF);
      const int a = static_cast<int>(Fmt::Is32 ? w >> 24 : (w >> 16) & 0xFF);
      if constexpr (Trans) {
        // Modes 4 and 11 skip nothing for its alpha: a weight of 0 has its own result there.
        if (Mode != 4 && Mode != 11 && a == 0) return;
        if (a == 255) {
          Combine::template Apply<false>(tc, S, a, ab, dp);
          return;
        }
      }
      Combine::template Apply<true>(tc, S, a, ab, dp);
    }
  }
};

// The reference step: the formulas with every setting tested per pixel.
void RasterReferenceTexel(const TexelCall& tc, const K_BYTE* tp, const K_BYTE* bp, K_BYTE* dp);
struct ReferenceStep {
  static constexpr int BlendRead = 2;
  static void Draw(const TexelCall& tc, const K_BYTE* tp, const K_BYTE* bp, K_BYTE* dp) {
    RasterReferenceTexel(tc, tp, bp, dp);
  }
};
int RasterTexelBytes(const TexelCall& tc);

// The blend mode after the parameter gate of textured drawing, or -1 when the call draws nothing.
inline int GateTexelMode(int mode, int p, bool paletteSource) {
  switch (mode) {
    case 0: case 4: case 10: case 11: return mode;
    case 1: return p == 255 ? 0 : (p == 0 ? -1 : 1);
    case 2: return p == 0 ? -1 : 2;
    case 3: return p == 0 && !paletteSource ? -1 : 3;  // a palette source still subtracts at p = 0
    default: return -1;
  }
}

// Fills the per-call record: draw state, tables, source, blend image. Returns false when the call draws nothing
// (colour type, blend mode and parameter gate). The caller has checked the images.
bool PrepareTexelCall(TexelCall& tc, const MEMIMG* destination, const MEMIMG* source, int transFlag,
                      const MEMIMG* blendImage);
bool UseRasterReference();

// Runs f.template operator()<Step>() with the step of the call's settings, or the reference step when forced.
template <class Fmt, int Src, int Mode, class F>
inline void WithTexelStepOfMode(const TexelCall& tc, F&& f) {
  auto pick = [&]<bool Blend, bool Bright>() {
    if (tc.Trans) f.template operator()<TexelStep<Fmt, Src, Mode, Blend, Bright, true>>();
    else f.template operator()<TexelStep<Fmt, Src, Mode, Blend, Bright, false>>();
  };
  if (tc.HasBlend) {
    if (tc.BrightOn) pick.template operator()<true, true>();
    else pick.template operator()<true, false>();
  } else {
    if (tc.BrightOn) pick.template operator()<false, true>();
    else pick.template operator()<false, false>();
  }
}
template <class Fmt, int Src, class F>
inline void WithTexelStepOfSource(const TexelCall& tc, F&& f) {
  switch (tc.Mode) {
    case 0: WithTexelStepOfMode<Fmt, Src, 0>(tc, f); break;
    case 1: WithTexelStepOfMode<Fmt, Src, 1>(tc, f); break;
    case 2: WithTexelStepOfMode<Fmt, Src, 2>(tc, f); break;
    case 3: WithTexelStepOfMode<Fmt, Src, 3>(tc, f); break;
    case 4: WithTexelStepOfMode<Fmt, Src, 4>(tc, f); break;
    case 10: WithTexelStepOfMode<Fmt, Src, 10>(tc, f); break;
    case 11: WithTexelStepOfMode<Fmt, Src, 11>(tc, f); break;
    default: break;
  }
}
template <class F>
inline void WithTexelStep(const TexelCall& tc, F&& f) {
  if (UseRasterReference()) {
    f.template operator()<ReferenceStep>();
    return;
  }
  auto bySource = [&]<class Fmt>() {
    switch (tc.Source) {
      case TexelPalette: WithTexelStepOfSource<Fmt, TexelPalette>(tc, f); break;
      case TexelDirect: WithTexelStepOfSource<Fmt, TexelDirect>(tc, f); break;
      default: WithTexelStepOfSource<Fmt, TexelAlpha>(tc, f); break;
    }
  };
  if (tc.Is32) bySource.template operator()<Fmt32>();
  else bySource.template operator()<Fmt16>();
}

// ---------------------------------------------------------------------------------------------------------------
// Flat colour: fills, lines and flat triangles share the per-mode rules; they differ in how the colour is prepared.

struct FlatCall {
  int Param;                 // p, 0..255
  K_DWORD Color;             // the colour after brightness (16-bit: the low word)
  K_DWORD Scaled;            // modes 2 and 3: the packed scaled colour s
  int C[3];                  // the colour's channels, blue, green, red (fields on 16-bit)
  const K_INT* DeltaParam;   // signed delta row p at a difference of 0
  int Mode;                  // after the parameter gate
  int Is32;
};

// The flat rule of one mode on one destination pixel word.
template <class Fmt, int Mode>
struct FlatOp {
  static K_DWORD Apply(const FlatCall& fc, K_DWORD D) {
    if constexpr (Mode == 0) {
      return fc.Color;
    } else if constexpr (Mode == 2) {
      return PackedAdd<Fmt>(D, fc.Scaled);
    } else if constexpr (Mode == 3) {
      return PackedSub<Fmt>(D, fc.Scaled);
    } else if constexpr (Fmt::Is32) {
      const K_DWORD p = static_cast<K_DWORD>(fc.Param);
      if constexpr (Mode == 1) {
        // (d * 256 + (c - d) * p) >> 8 = (d * (256 - p) + c * p) >> 8, every term non-negative, so red and blue
        // go through together in 16-bit lanes.
        const K_DWORD q = 256 - p;
        const K_DWORD rb = (((D & 0x00FF00FFu) * q + (fc.Color & 0x00FF00FFu) * p) >> 8) & 0x00FF00FFu;
        const K_DWORD g = (((D & 0x0000FF00u) * q + (fc.Color & 0x0000FF00u) * p) >> 8) & 0x0000FF00u;
        return (D & 0xFF000000u) | rb | g;
      } else {
        K_DWORD r = D & 0xFF000000u;
        for (int c = 0; c < 3; ++c) {
          const K_DWORD d = (D >> (8 * c)) & 0xFF;
          const K_DWORD cc = static_cast<K_DWORD>(fc.C[c]);
          K_DWORD v;
          if constexpr (Mode == 4) v = (cc * d) >> 8;
          else if constexpr (Mode == 10) v = (d * (256 - p) + (255 - cc) * p) >> 8;
          else v = (d * (256 - p) + ((cc * d) >> 8) * p) >> 8;  // mode 11
          r |= v << (8 * c);
        }
        return r;
      }
    } else {
      K_DWORD r = 0;
      for (int c = 0; c < 3; ++c) {
        const int d = Channel<Fmt>(D, c);
        const int cc = fc.C[c];
        int v;
        if constexpr (Mode == 1) v = d + fc.DeltaParam[cc - d];
        else if constexpr (Mode == 4) v = (cc * d) >> Fmt::Bits[c];
        else if constexpr (Mode == 10) v = d + fc.DeltaParam[(Fmt::Max[c] - cc) - d];
        else v = d + fc.DeltaParam[((cc * d) >> Fmt::Bits[c]) - d];  // mode 11
        r |= static_cast<K_DWORD>(v) << Fmt::Shift[c];
      }
      return r;
    }
  }
};

// The flat blend mode after the parameter gate, or -1 when the call draws nothing.
inline int GateFlatMode(int mode, int p) {
  switch (mode) {
    case 0: case 4: case 10: case 11: return mode;
    case 1: return p == 255 ? 0 : (p == 0 ? -1 : 1);
    case 2: case 3: return p == 0 ? -1 : mode;
    default: return -1;
  }
}

// Prepares a flat call from a colour whose channels are already brightened. False when nothing is drawn.
bool PrepareFlatCall(FlatCall& fc, int is32, K_DWORD color);
// The brightness of fills and lines: channel x bright byte >> 8, only when the brightness is not white.
K_DWORD BrightenFlatColorByShift(K_DWORD color, int is32);
// The brightness of flat triangles: through the product table, always.
K_DWORD BrightenFlatColorByTable(K_DWORD color, int is32);

// Runs f.template operator()<Fmt, Op>() for the call's depth and mode.
template <class F>
inline void WithFlatOp(const FlatCall& fc, F&& f) {
  auto byMode = [&]<class Fmt>() {
    switch (fc.Mode) {
      case 0: f.template operator()<Fmt, FlatOp<Fmt, 0>>(); break;
      case 1: f.template operator()<Fmt, FlatOp<Fmt, 1>>(); break;
      case 2: f.template operator()<Fmt, FlatOp<Fmt, 2>>(); break;
      case 3: f.template operator()<Fmt, FlatOp<Fmt, 3>>(); break;
      case 4: f.template operator()<Fmt, FlatOp<Fmt, 4>>(); break;
      case 10: f.template operator()<Fmt, FlatOp<Fmt, 10>>(); break;
      case 11: f.template operator()<Fmt, FlatOp<Fmt, 11>>(); break;
      default: break;
    }
  };
  if (fc.Is32) byMode.template operator()<Fmt32>();
  else byMode.template operator()<Fmt16>();
}

// ---------------------------------------------------------------------------------------------------------------
// Shared checks

// The draw area cut to the destination's own size; empty when nothing can be drawn.
K_RECT RasterDrawArea(const MEMIMG* destination);
// A destination the kernels draw into: colour type 0 or 1, no palette, no alpha.
bool IsRasterDestination(const MEMIMG* destination);
// Sources and blend images the 14.18 texel addressing can reach: smaller than 8192 on both axes, and a blend image
// at least as large as the source.
bool IsRasterSourceUsable(const MEMIMG* source, const MEMIMG* blendImage);

}  // namespace raster
