// Small memory images and a clean draw state for the blit kernel tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "Library/Main/KvMemImg.h"
#include "Library/Main/KvMemImgBlit.h"

namespace blittest {

enum SourceKind { kDirect = 0, kPalette = 1, kAlpha = 2 };

// A memory image released at scope end.
struct Image {
  MEMIMG m{};
  Image() = default;
  Image(int colorType, int w, int h, SourceKind kind = kDirect, K_DWORD trans = 0, int extraPlanes = 0) {
    EXPECT_EQ(0, CreateMemImg(&m, w, h, -1, trans, colorType, kind == kPalette, kind == kAlpha, extraPlanes,
                              nullptr));
    std::memset(m.Pixels, 0, static_cast<std::size_t>(m.Store->Pitch) * h);
  }
  Image(const Image&) = delete;
  Image& operator=(const Image&) = delete;
  ~Image() { ReleaseMemImg(&m); }

  int Bpp() const { return GetMemImgBytesPerPixel(m.Store->ColorType, m.Store->HasPalette, m.Store->HasAlpha); }
  K_BYTE* At(int x, int y) const { return m.Pixels + static_cast<std::ptrdiff_t>(y) * m.Store->Pitch + x * Bpp(); }
  K_DWORD Get(int x, int y) const {
    K_DWORD v = 0;
    std::memcpy(&v, At(x, y), Bpp());
    return v;
  }
  void Set(int x, int y, K_DWORD v) { std::memcpy(At(x, y), &v, Bpp()); }
  void SetPalette(int i, K_DWORD v) {
    if (m.Store->ColorType == MEMIMG_COLOR_X8R8G8B8) static_cast<K_DWORD*>(m.Store->Palette)[i] = v;
    else static_cast<K_WORD*>(m.Store->Palette)[i] = static_cast<K_WORD>(v);
  }
  // Every byte of the pixel plane random (palette entries too, top byte 0 as the loader stores them).
  void Randomize(std::mt19937& rng) {
    for (int y = 0; y < m.Height; ++y)
      for (int x = 0; x < m.Width * Bpp(); ++x) At(0, y)[x] = static_cast<K_BYTE>(rng());
    if (m.Store->HasPalette)
      for (int i = 0; i < 256; ++i)
        SetPalette(i, m.Store->ColorType == MEMIMG_COLOR_X8R8G8B8 ? rng() & 0xFFFFFF : rng() & 0xFFFF);
  }
  std::vector<K_BYTE> Bytes() const {
    std::vector<K_BYTE> out;
    for (int y = 0; y < m.Height; ++y) out.insert(out.end(), At(0, y), At(0, y) + m.Width * Bpp());
    return out;
  }
  void SetBytes(const std::vector<K_BYTE>& in) {
    std::size_t i = 0;
    for (int y = 0; y < m.Height; ++y)
      for (int x = 0; x < m.Width * Bpp(); ++x) At(0, y)[x] = in[i++];
  }
};

// Names the first differing pixel of two equally sized images.
inline ::testing::AssertionResult SamePixels(const Image& a, const Image& b) {
  for (int y = 0; y < a.m.Height; ++y)
    for (int x = 0; x < a.m.Width; ++x)
      if (a.Get(x, y) != b.Get(x, y))
        return ::testing::AssertionFailure() << "first difference at (" << x << ", " << y << "): 0x" << std::hex
                                             << a.Get(x, y) << " vs 0x" << b.Get(x, y);
  return ::testing::AssertionSuccess();
}

// Blend tables built, draw area wide open, mode 0 without bright, MMX flag 0, the fast kernels.
class BlitTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { BuildMemImgBlendTables(); }
  void SetUp() override {
    K_RECT area = {0, 0, 1 << 20, 1 << 20};
    SetMemImgDrawArea(&area);
    SetMemImgDrawBlendMode(0, 255);
    SetMemImgDrawBright(0xFFFFFF);
    SetMemImgBlendImageThreshold(100, 150);
    SetMemImgBlitMmxOverride(0);
    SetMemImgBlitReferenceKernel(0);
  }
  void TearDown() override {
    SetMemImgBlitMmxOverride(-1);
    SetMemImgBlitReferenceKernel(0);
  }
};

}  // namespace blittest
