// Small memory images and a clean draw state for the blit kernel tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "../support/MemImgTestImage.h"
#include "Library/Main/KvMemImg.h"
#include "Library/Main/KvMemImgBlit.h"

namespace blittest {

using memimgtest::kAlpha;
using memimgtest::kDirect;
using memimgtest::kPalette;
using memimgtest::SamePixels;
using memimgtest::SourceKind;

// The shared test image; random palettes keep the top byte 0, as the loader stores them.
struct Image : memimgtest::Image {
  using memimgtest::Image::Image;
  template <class Rng>
  void Randomize(Rng& rng) {
    RandomizePixels(rng);
    if (m.Store->HasPalette)
      for (int i = 0; i < 256; ++i)
        SetPalette(i, m.Store->ColorType == MEMIMG_COLOR_X8R8G8B8 ? rng() & 0xFFFFFF : rng() & 0xFFFF);
  }
};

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
