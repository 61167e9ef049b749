// A small memory image for the kernel tests, released at scope end with its pixels zeroed at creation, and the
// comparison that names the first differing pixel of two of them.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <vector>

#include "Library/Main/KvMemImg.h"

namespace memimgtest {

enum SourceKind { kDirect = 0, kPalette = 1, kAlpha = 2 };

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
  void Fill(K_DWORD v) {
    for (int y = 0; y < m.Height; ++y)
      for (int x = 0; x < m.Width; ++x) Set(x, y, v);
  }
  K_DWORD PaletteEntry(int i) const {
    if (m.Store->ColorType == MEMIMG_COLOR_X8R8G8B8) return static_cast<const K_DWORD*>(m.Store->Palette)[i];
    return static_cast<const K_WORD*>(m.Store->Palette)[i];
  }
  void SetPalette(int i, K_DWORD v) {
    if (m.Store->ColorType == MEMIMG_COLOR_X8R8G8B8) static_cast<K_DWORD*>(m.Store->Palette)[i] = v;
    else static_cast<K_WORD*>(m.Store->Palette)[i] = static_cast<K_WORD>(v);
  }
  // Every byte of the pixel plane random.
  template <class Rng>
  void RandomizePixels(Rng& rng) {
    for (int y = 0; y < m.Height; ++y)
      for (int x = 0; x < m.Width * Bpp(); ++x) At(0, y)[x] = static_cast<K_BYTE>(rng());
  }
  // The pixels row by row, without the padding.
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
  // The whole pixel plane, padding included, so that a stray write anywhere shows.
  std::vector<K_BYTE> Plane() const {
    return std::vector<K_BYTE>(m.Store->Pixels, m.Store->Pixels + static_cast<std::size_t>(m.Store->Pitch) *
                                                                      m.Store->Height);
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

}  // namespace memimgtest
