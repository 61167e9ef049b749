// Fonts on the scripted GDI over software graphics: a 640x480 32-bit screen that is the software draw target, the
// font system started (with its default font), every engine block returned at the end.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "../graphics/GraphicsFixture.h"
#include "Library/Main/KvASyncLoad.h"
#include "Library/Main/KvFontInternal.h"
#include "Library/Main/KvGraphicsBase.h"
#include "Library/Main/KvGraphicsInternal.h"
#include "Library/Main/KvMemImg.h"
#include "Library/Main/KvString.h"
#include "ScriptedGdi.h"

class FontFixture : public GraphicsFixture {
 protected:
  void SetUp() override {
    GraphicsFixture::SetUp();
    ResetScriptedGdi();
    std::memset(&FontSystem, 0, sizeof(FontSystem));
    SetTextCharSet(1);
    SoftwareDrawTarget = &SoftwarePrimaryScreen;
    SetClip(0, 0, 640, 480);
    FillTarget(kBackground);
    ASSERT_EQ(0, InitializeFontSystem());
  }

  void TearDown() override {
    TerminateFontSystem();
    ReleaseMemImg(&GraphicsDisplay.TextWorkScreens[0]);
    ReleaseMemImg(&GraphicsDisplay.TextWorkScreens[1]);
    std::memset(&GraphicsDisplay.TextWorkScreens[0], 0, sizeof(GraphicsDisplay.TextWorkScreens[0]));
    std::memset(&GraphicsDisplay.TextWorkScreens[1], 0, sizeof(GraphicsDisplay.TextWorkScreens[1]));
    for (MEMIMG* image : ownImages_) {
      ReleaseMemImg(image);
      delete image;
    }
    ownImages_.clear();
    std::memset(&FontSystem, 0, sizeof(FontSystem));
    SetTextCharSet(0);
    GraphicsFixture::TearDown();
    EXPECT_EQ(0, Gdi.LiveFonts) << "GDI fonts left behind";
  }

  static void SetClip(int left, int top, int right, int bottom) {
    GraphicsBase.Draw.DrawArea = K_RECT{left, top, right, bottom};
    GraphicsBase.Draw.DrawAreaEmpty = left >= right || top >= bottom ? 1 : 0;
    SetMemImgDrawArea(&GraphicsBase.Draw.DrawArea);
  }

  // A target image of the screen's type for a depth (8: one byte a pixel), made the software draw target.
  MEMIMG* MakeTarget(int depth, int width = 640, int height = 480) {
    auto* image = new MEMIMG{};
    if (depth == 8) {
      CreateMemImg(image, width, height, -1, 0, MEMIMG_COLOR_GRAY8, 0, 0, 0, nullptr);
    } else {
      CreateMemImgScreen(image, width, height, depth == 16 ? MEMIMG_COLOR_R5G6B5 : MEMIMG_COLOR_X8R8G8B8);
    }
    ownImages_.push_back(image);
    Screen.ColorBitDepth = depth;
    SoftwareDrawTarget = image;
    const K_RECT all{0, 0, width, height};
    FillMemImgRaw(image, &all, kBackground & (depth == 8 ? 0xFF : depth == 16 ? 0xFFFF : 0xFFFFFFFF));
    return image;
  }

  // An image with alpha of the screen's type (4-byte pixels at 16 and 32 bits).
  MEMIMG* MakeAlphaImage(int depth, int width, int height) {
    auto* image = new MEMIMG{};
    CreateMemImg(image, width, height, -1, 0, depth == 16 ? MEMIMG_COLOR_R5G6B5 : MEMIMG_COLOR_X8R8G8B8, 0, 1, 0,
                 nullptr);
    ownImages_.push_back(image);
    return image;
  }

  void MakeWorkImages() {
    const int type = Screen.ColorBitDepth == 16 ? MEMIMG_COLOR_R5G6B5 : MEMIMG_COLOR_X8R8G8B8;
    ASSERT_EQ(0, CreateMemImg(&GraphicsDisplay.TextWorkScreens[0], 640, 480, -1, 0, type, 0, 0, 0, nullptr));
    ASSERT_EQ(0, CreateMemImg(&GraphicsDisplay.TextWorkScreens[1], 640, 480, -1, 0, type, 0, 1, 0, nullptr));
  }

  void FillTarget(std::uint32_t value) {
    const K_RECT all{0, 0, SoftwareDrawTarget->Width, SoftwareDrawTarget->Height};
    FillMemImgRaw(SoftwareDrawTarget, &all, value);
  }

  static std::uint32_t PixelOf(const MEMIMG* image, int x, int y) {
    const int bpp = GetMemImgBytesPerPixel(image->Store->ColorType, image->Store->HasPalette, image->Store->HasAlpha);
    const unsigned char* at = image->Pixels + y * image->Store->Pitch + x * bpp;
    std::uint32_t v = 0;
    std::memcpy(&v, at, static_cast<std::size_t>(bpp));
    return v;
  }

  // The pixels of a rectangle as text rows, for comparing two drawings; '.' where the pixel is the background.
  static std::string Picture(const MEMIMG* image, int left, int top, int right, int bottom, std::uint32_t background) {
    std::string s;
    for (int y = top; y < bottom; ++y) {
      for (int x = left; x < right; ++x) s += PixelOf(image, x, y) == background ? '.' : '#';
      s += '\n';
    }
    return s;
  }

  static int CountChanged(const MEMIMG* image, std::uint32_t background) {
    int n = 0;
    for (int y = 0; y < image->Height; ++y) {
      for (int x = 0; x < image->Width; ++x) n += PixelOf(image, x, y) != background ? 1 : 0;
    }
    return n;
  }

  // A font with a memory cache of the given capacity.
  int MakeFont(int size, int type, int edge = -1, int cacheCount = 0, const char* face = nullptr) {
    FontCreateParams params{};
    params.CacheCharCount = cacheCount;
    return CreateFontHandleWithParams(&params, face, size, -1, type, -1, edge, 0, -1, 0);
  }

  static FontHandleRecord* Record(int handle) { return LookUpFontRecord(handle, 0); }

  static constexpr std::uint32_t kBackground = 0x00123456;
  std::vector<MEMIMG*> ownImages_;
};
