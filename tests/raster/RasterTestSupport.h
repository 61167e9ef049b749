// Small memory images, a clean draw state and a scalar model of the textured and flat pixel rules for the raster
// kernel tests. The model is written from the formulas with plain integer and floating-point arithmetic, not from
// the kernels' tables or packed tricks (except the packed add and subtract, which are the definition).
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "../support/MemImgTestImage.h"
#include "Library/Main/KvMemImg.h"
#include "Library/Main/KvMemImgRaster.h"

namespace rastertest {

using memimgtest::kAlpha;
using memimgtest::kDirect;
using memimgtest::kPalette;
using memimgtest::SamePixels;
using memimgtest::SourceKind;

// The shared test image; random palettes are full and counted.
struct Image : memimgtest::Image {
  using memimgtest::Image::Image;
  template <class Rng>
  void Randomize(Rng& rng) {
    RandomizePixels(rng);
    if (m.Store->HasPalette) {
      for (int i = 0; i < 256; ++i) SetPalette(i, rng());
      m.Store->PaletteCount = 256;
    }
  }
};

// Blend tables built, draw area wide open, mode 0 without brightness, a blend threshold that maps bytes onto a
// spread of weights, the specialised kernels.
class RasterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { BuildMemImgBlendTables(); }
  void SetUp() override {
    SetArea(0, 0, 1 << 20, 1 << 20);
    SetMemImgDrawBlendMode(0, 255);
    SetMemImgDrawBright(0xFFFFFF);
    SetMemImgBlendImageThreshold(128, 255);  // each byte weighs its own value
    SetMemImgRasterReferenceKernel(0);
  }
  void TearDown() override {
    SetMemImgRasterReferenceKernel(0);
    ReleaseMemImgRowTables();
  }
  static void SetArea(int l, int t, int r, int b) {
    K_RECT area = {l, t, r, b};
    SetMemImgDrawArea(&area);
  }
};

// ---------------------------------------------------------------------------------------------------------------
// The scalar model

struct PixelSettings {
  bool Is32;
  SourceKind Src;
  int Mode;
  int Param;
  bool Blend;
  K_DWORD Bright;
  bool Trans;
};

inline std::string Describe(const PixelSettings& s) {
  const char* kind = s.Src == kPalette ? " palette" : s.Src == kAlpha ? " alpha" : " direct";
  return std::string(s.Is32 ? "32-bit" : "16-bit") + kind +
         " mode " + std::to_string(s.Mode) + " p " + std::to_string(s.Param) + (s.Blend ? " blend" : "") +
         " bright " + std::to_string(s.Bright) + (s.Trans ? " trans" : "");
}

inline long long FloorDiv(long long x, int n) {
  return static_cast<long long>(std::floor(static_cast<double>(x) / std::ldexp(1.0, n)));
}
inline int Prod(int b, int i) { return i * b / 255; }
inline int Delta(int p, int k) { return k * p / 255; }  // C++ division truncates toward zero

// The destination word after one texel. texel: the palette index, or the source pixel word (alpha included);
// entry: the palette entry for palette sources; ab: the blend-image weight.
inline K_DWORD ModelTexel(const PixelSettings& s, K_DWORD texel, K_DWORD entry, int ab, K_DWORD D, K_DWORD trans) {
  const int p = s.Param < 0 ? 0 : (s.Param > 255 ? 255 : s.Param);
  int mode = s.Mode;
  if (mode == 1 && p == 255) mode = 0;
  if ((mode == 1 || mode == 2) && p == 0) return D;
  if (mode == 3 && p == 0 && s.Src != kPalette) return D;
  if (!(mode == 0 || mode == 1 || mode == 2 || mode == 3 || mode == 4 || mode == 10 || mode == 11)) return D;

  K_DWORD S;
  int a = 0;
  bool hasA = false;
  if (s.Src == kPalette) {
    if (s.Trans && texel == trans) return D;
    S = entry;
  } else if (s.Src == kDirect) {
    if (s.Trans && texel == trans) return D;
    S = texel;
  } else {
    S = s.Is32 ? texel : (texel & 0xFFFF);
    a = static_cast<int>(s.Is32 ? texel >> 24 : (texel >> 16) & 0xFF);
    if (s.Trans && a == 0 && mode != 4 && mode != 11) return D;
    hasA = !(s.Trans && a == 255);
  }
  const bool brightOn = (s.Bright & 0xFFFFFF) != 0xFFFFFF;
  const int sh[3] = {0, s.Is32 ? 8 : 5, s.Is32 ? 16 : 11};
  const int w[3] = {s.Is32 ? 8 : 5, s.Is32 ? 8 : 6, s.Is32 ? 8 : 5};
  auto ch = [&](K_DWORD v, int c) { return static_cast<int>((v >> sh[c]) & ((1u << w[c]) - 1)); };
  auto br = [&](int v, int c) { return brightOn ? Prod(static_cast<int>((s.Bright >> (8 * c)) & 0xFF), v) : v; };
  long long A = 1;
  int k = 0;
  if (s.Blend) A *= ab, ++k;
  if (hasA) A *= a, ++k;

  if (mode == 0 && k == 0 && !brightOn) return s.Is32 ? S : (S & 0xFFFF);
  if (mode == 2 || mode == 3) {
    K_DWORD ws = 0;
    for (int c = 0; c < 3; ++c) {
      long long q;
      if (s.Is32) q = k == 0 ? Prod(p, br(ch(S, c), c)) : FloorDiv(br(ch(S, c), c) * A * p, 8 * (k + 1));
      else if (hasA && !s.Blend && brightOn) q = Prod(p, br(static_cast<int>(FloorDiv(ch(S, c) * a, 8)), c));
      else q = Prod(p, static_cast<int>(FloorDiv(br(ch(S, c), c) * A, 8 * k)));
      ws |= static_cast<K_DWORD>(q) << sh[c];
    }
    if (s.Is32) return mode == 2 ? AddPixelSaturated32(D, ws) : SubtractPixelFloored32(D, ws);
    return mode == 2 ? AddPixelSaturated16(static_cast<K_WORD>(D), static_cast<K_WORD>(ws))
                     : SubtractPixelFloored16(static_cast<K_WORD>(D), static_cast<K_WORD>(ws));
  }
  K_DWORD r = s.Is32 ? (D & 0xFF000000u) : 0;
  for (int c = 0; c < 3; ++c) {
    const int d = ch(D, c);
    long long v;
    if (mode == 0) {
      v = k == 0 ? br(ch(S, c), c) : d + FloorDiv((br(ch(S, c), c) - d) * A, 8 * k);
    } else if (mode == 4) {
      v = FloorDiv(static_cast<long long>(d) * br(ch(S, c), c) * A, w[c] + 8 * k);
    } else {
      const int maxv = (1 << w[c]) - 1;
      int t = mode == 1 ? br(ch(S, c), c)
                        : mode == 10 ? br(maxv - ch(S, c), c) : static_cast<int>(FloorDiv(d * br(ch(S, c), c), w[c]));
      if (!s.Is32 && k == 0) v = d + Delta(p, t - d);
      else if (!s.Is32 && mode == 11 && c == 1 && s.Src == kAlpha && hasA && !s.Blend && !brightOn)
        v = d + FloorDiv((FloorDiv(d * ch(S, 1), 1) - 32 * d) * a * p, 21);
      else v = d + FloorDiv((t - d) * A * p, 8 * (k + 1));
    }
    r |= static_cast<K_DWORD>(v) << sh[c];
  }
  return r;
}

// Every combination of depth, source kind, drawing mode, a spread of parameters (two outside 0-255, which are
// clamped), blend image, brightness and transparent flag.
inline std::vector<PixelSettings> AllTexelSettings() {
  std::vector<PixelSettings> out;
  for (bool is32 : {true, false})
    for (SourceKind src : {kDirect, kPalette, kAlpha})
      for (int mode : {0, 1, 2, 3, 4, 10, 11})
        for (int param : {-5, 0, 1, 128, 254, 255, 300})
          for (bool blend : {false, true})
            for (K_DWORD bright : {0xFFFFFFu, 0x80C0FEu})
              for (bool trans : {false, true}) out.push_back({is32, src, mode, param, blend, bright, trans});
  return out;
}

}  // namespace rastertest
