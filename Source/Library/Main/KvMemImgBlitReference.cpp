// The reference pixel of the memory-image blits: every blend formula written out once, with every setting tested
// at run time and every table value computed by division. The kernel tests compare the specialised loops against
// it pixel for pixel, and a test switch makes both blit entry points draw through it.
#include "Library/Main/KvMemImgBlitPixel.h"

namespace {

// Scales by an 8-bit factor over 255, truncating: Prod(128, 200) = 25600 / 255 = 100.
int Prod(int i, int j) { return i * j / 255; }
// Truncates rather than floors, so Delta(128, -10) = -1280 / 255 = -5 and Delta(128, -3) = -1, not
// -2.
int Delta(int p, int x) { return p * x / 255; }  // C++ division truncates toward zero
// The 6-bit weight a runs 0..63; Lerp6(32, 31, 0) = 992 / 63 = 15.
int Lerp6(int a, int s, int d) { return (s * a + d * (63 - a)) / 63; }

struct Layout {
  int shift[3];
  int width[3];
  int max[3];
};
constexpr Layout kLayout32 = {{0, 8, 16}, {8, 8, 8}, {255, 255, 255}};
constexpr Layout kLayout16 = {{0, 5, 11}, {5, 6, 5}, {31, 63, 31}};

// Channel c = 0 is the lowest field; in the 16-bit layout the fields are 5, 6 and 5 bits wide.
int Field(const Layout& l, K_DWORD v, int c) { return static_cast<int>((v >> l.shift[c]) & l.max[c]); }

// The brightness keeps one byte per channel, channel c in byte c.
int BrightByte(const BlitReferenceSettings& st, int c) { return static_cast<int>((st.Bright >> (8 * c)) & 0xFF); }
int Bright(const BlitReferenceSettings& st, int v, int c) { return st.BrightOn ? Prod(BrightByte(st, c), v) : v; }

// Each of the k factors in F is divided out by 256 with an arithmetic shift, which floors where
// Delta truncates: t = 0, d = 3, F = 128, k = 1 gives 3 + (-384 >> 8) = 1.
int Mix(int t, int d, long long F, int k) { return d + static_cast<int>(((t - d) * F) >> (8 * k)); }

}  // namespace

K_DWORD BlitReferencePixel(const BlitReferenceSettings& st, K_DWORD S, K_DWORD D, int ab, int as, bool hasAs) {
  const Layout& L = st.Is32 ? kLayout32 : kLayout16;
  const int p = st.Param;
  const int mode = st.Mode;
  const bool blend = st.HasBlend != 0;
  // The general modes below start their result from the destination's top byte, so a 32-bit draw
  // keeps it.
  const K_DWORD top = st.Is32 ? (D & 0xFF000000u) : 0;
  if (!st.Is32) {
    S &= 0xFFFF;
    D &= 0xFFFF;
  }

  // Special cases of the unscaled per-pixel path.
  if (st.Special == 1 && !blend && !st.BrightOn && !st.SourceHasAlpha) {
    if (mode == 1 && p == 128) {
      return st.Is32 ? ((S >> 1) & 0x007F7F7F) + ((D >> 1) & 0x007F7F7F) : ((S >> 1) & 0x7BEF) + ((D >> 1) & 0x7BEF);
    }
    if (mode == 1 && !st.Is32) {
      K_DWORD r = 0;
      for (int c = 0; c < 3; ++c) r |= static_cast<K_DWORD>(Lerp6(p >> 2, Field(L, S, c), Field(L, D, c))) << L.shift[c];
      return r;
    }
  }
  // These are the mode and special pairs whose full-strength case is the unscaled packed add or
  // subtract.
  const bool raw = (st.Special == 1 && (mode == 2 || mode == 3)) || (st.Special == 2 && mode == 3);
  if (raw && p == 255 && !blend && !st.BrightOn && !st.SourceHasAlpha) {
    if (st.Is32 && st.Mmx) {
      K_DWORD r = 0;
      for (int i = 0; i < 4; ++i) {
        // This path works on all four bytes, the top one included, clamping each to 0..255; 200 +
        // 100 gives 255.
        int v = static_cast<int>((D >> (8 * i)) & 0xFF) + (mode == 2 ? 1 : -1) * static_cast<int>((S >> (8 * i)) & 0xFF);
        r |= static_cast<K_DWORD>(v < 0 ? 0 : (v > 255 ? 255 : v)) << (8 * i);
      }
      return r;
    }
    if (mode == 2) {
      K_DWORD T = st.Is32 ? (D & 0x00FEFEFF) + (S & 0x00FEFEFF) : (D & 0xF7DF) + (S & 0xF7DF);
      // C holds the carry out of each field; C - (C >> width) fills an overflowed field with ones,
      // saturating it.
      K_DWORD C = T & (st.Is32 ? 0x01010100u : 0x00010820u);
      return (T | (C - (C >> (st.Is32 ? 8 : 5)))) & (st.Is32 ? 0xFFFFFFFFu : 0xFFFFu);
    }
    // The raw subtract is the general packed subtract with the source word in place of Q.
    K_DWORD U = st.Is32 ? (D | 0x01010100u) - (S & 0xFEFEFEFFu) : (D | 0x00010820u) - (S & 0xF7DFu);
    // M keeps the guard bit of each field that did not borrow; M - (M >> shift) masks those
    // fields, and a field that went below zero becomes 0.
    K_DWORD M = U & (st.Is32 ? 0x01010100u : 0x00010820u);
    return (U & (M - (M >> (st.Is32 ? 8 : 5)))) & (st.Is32 ? 0xFFFFFFFFu : 0xFFFFu);
  }

  K_DWORD r = top;
  if (mode == 0 && !blend && !hasAs) {
    if (!st.BrightOn) return S;
    for (int c = 0; c < 3; ++c) r |= static_cast<K_DWORD>(Bright(st, Field(L, S, c), c)) << L.shift[c];
    return r;
  }
  if (mode == 0 || mode == 1 || mode == 10 || mode == 11) {
    long long F = 1;
    int k = 0;
    // With mode 1, a blend image and p = 128, ab = 255, F = 32640 and k = 2, so the step is
    // divided by 65536.
    if (mode != 0) F *= p, ++k;
    if (blend) F *= ab, ++k;
    if (hasAs) F *= as, ++k;
    for (int c = 0; c < 3; ++c) {
      const int d = Field(L, D, c);
      int t = mode == 10 ? Bright(st, L.max[c] - Field(L, S, c), c) : Bright(st, Field(L, S, c), c);
      if (mode == 11) t = t * d >> L.width[c];
      int v;
      // A 16-bit constant-parameter draw uses the truncating Delta instead of the flooring Mix.
      if (!st.Is32 && mode != 0 && !blend && !hasAs) {
        v = d + Delta(p, t - d);
      } else if (!st.Is32 && mode == 11 && hasAs && !blend && !st.BrightOn && c == 1) {
        // The green product keeps one extra bit here; (tg - 32 * d) is 32 * (t - d), and the shift
        // by 21 takes out that 32 together with both 8-bit factors.
        const int tg = Field(L, S, 1) * d / 2;
        v = d + static_cast<int>((static_cast<long long>(tg - 32 * d) * as * p) >> 21);
      } else {
        v = Mix(t, d, F, k);
      }
      r |= static_cast<K_DWORD>(v) << L.shift[c];
    }
    return r;
  }
  if (mode == 4) {
    int j = 0;
    for (int c = 0; c < 3; ++c) {
      unsigned long long v = static_cast<unsigned long long>(Bright(st, Field(L, S, c), c)) * Field(L, D, c);
      // j counts the factors per channel, so it restarts for each channel.
      j = 0;
      if (blend) v *= ab, ++j;
      if (hasAs) v *= as, ++j;
      // The product s * d loses the field width, and each factor loses 8 bits.
      r |= static_cast<K_DWORD>(v >> (L.width[c] + 8 * j)) << L.shift[c];
    }
    return r;
  }
  // Modes 2 and 3: scale the source, then the packed add or subtract.
  K_DWORD Q = 0;
  for (int c = 0; c < 3; ++c) {
    unsigned long long q;
    if (st.Is32) {
      const unsigned long long s = Bright(st, Field(L, S, c), c);
      if (blend) q = hasAs ? (s * ab * as * p) >> 24 : (s * ab * p) >> 16;
      else if (hasAs) q = (s * as * p) >> 16;
      else q = Prod(p, static_cast<int>(s));
    } else {
      if (hasAs && !blend) {
        q = Prod(p, Bright(st, (Field(L, S, c) * as) >> 8, c));
      } else if (blend) {
        const unsigned long long s = Bright(st, Field(L, S, c), c);
        q = Prod(p, static_cast<int>(hasAs ? (s * ab * as) >> 16 : (s * ab) >> 8));
      } else {
        q = Prod(p, Bright(st, Field(L, S, c), c));
      }
    }
    Q |= static_cast<K_DWORD>(q) << L.shift[c];
  }
  if (st.Is32) {
    if (mode == 2) {
      K_DWORD T = (D & 0x00FEFEFF) + (Q & 0x00FEFEFF);
      K_DWORD C = T & 0x01010100;
      // The lowest bits of green and red, cleared before the add so that carries stop at field
      // edges, are put back as the OR of both words' bits.
      return T | (C - (C >> 8)) | ((D | Q) & 0x00010100);
    }
    K_DWORD U = (D | 0x01010100) - (Q & 0xFEFEFEFF);
    K_DWORD M = U & 0x01010100;
    return U & (M - (M >> 8));
  }
  if (mode == 2) {
    K_DWORD T = (D & 0xF7DF) + (Q & 0xF7DF);
    K_DWORD C = T & 0x00010820;
    return (T | (C - (C >> 5)) | ((D | Q) & 0x0820)) & 0xFFFF;
  }
  K_DWORD U = (D | 0x00010820) - (Q & 0xF7DF);
  K_DWORD M = U & 0x00010820;
  return U & (M - (M >> 5)) & 0xFFFF;
}
