// Graphics brought up the way the tests need it: handle type 1, software mode on a 640x480 screen, the blend
// tables and the base defaults; at the end every graphic is deleted and no engine block may be left.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "../foundation/LogFixture.h"
#include "../support/WholeFile.h"
#include "EngineTestFolder.h"
#include "Library/Main/KvFile.h"
#include "Library/Main/KvGraphicsBase.h"
#include "Library/Main/KvMemory.h"
#include "SoftImagePixel.h"

class GraphicsFixture : public LogFixture {
 protected:
  void SetUp() override {
    LogFixture::SetUp();
    ASSERT_NO_FATAL_FAILURE(UseTestFolderForEngineFiles());
    blocksBefore_ = GetAllocatedBlockCount();
    ASSERT_EQ(0, RegisterHandleType(kGraphicHandleType, GraphicRecordSize(kGraphicInlineDrawPieces),
                                    kGraphicHandleLimit, InitializeGraphicRecord, TerminateGraphicRecord,
                                    "グラフィック"));
    std::memset(&Screen, 0, sizeof(Screen));
    std::memset(&GraphicLimits, 0, sizeof(GraphicLimits));
    Screen.ScreenWidth = 640;
    Screen.ScreenHeight = 480;
    Screen.ColorBitDepth = 32;
    Screen.GraphicsInitialised = 1;
    BuildMemImgBlendTables();
    ASSERT_EQ(0, CreateMemImgScreen(&SoftwarePrimaryScreen, 640, 480, MEMIMG_COLOR_X8R8G8B8));
    ASSERT_EQ(0, ResetGraphicsBaseState());
  }

  void TearDown() override {
    UnregisterHandleType(kGraphicHandleType);
    DeleteAllLights();
    DeleteLight(GraphicsBase.Lights.DefaultLight);
    ReleaseMemImg(&SoftwarePrimaryScreen);
    std::memset(&SoftwarePrimaryScreen, 0, sizeof(SoftwarePrimaryScreen));
    std::memset(&GraphicsBase, 0, sizeof(GraphicsBase));
    std::memset(&Screen, 0, sizeof(Screen));
    SoftwareDrawTarget = nullptr;
    SoftwareBlendImage = nullptr;
    EXPECT_EQ(blocksBefore_, GetAllocatedBlockCount()) << "engine blocks leaked";
    LogFixture::TearDown();
  }

  int blocksBefore_ = 0;
};

// A bottom-up 24-bit BMP of w x h whose pixel (x, y) is colour(x, y) as 0xRRGGBB.
template <typename ColourOf>
std::vector<unsigned char> MakeTestBmp(int w, int h, ColourOf colour) {
  const int pitch = (w * 3 + 3) & ~3;
  const int size = 54 + pitch * h;
  std::vector<unsigned char> b(size, 0);
  auto put32 = [&b](int at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<unsigned char>(v >> (8 * i));
  };
  b[0] = 'B';
  b[1] = 'M';
  put32(2, size);
  put32(10, 54);
  put32(14, 40);
  put32(18, w);
  put32(22, h);
  b[26] = 1;
  b[28] = 24;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      std::uint32_t c = colour(x, y);
      unsigned char* p = &b[54 + (h - 1 - y) * pitch + x * 3];
      p[0] = c & 0xFF;
      p[1] = (c >> 8) & 0xFF;
      p[2] = (c >> 16) & 0xFF;
    }
  }
  return b;
}

inline void WriteTestFile(const std::string& name, const std::vector<unsigned char>& bytes) {
  ASSERT_TRUE(WriteWholeFile(name, bytes.data(), bytes.size())) << name;
}

// The 32-bit pixel (x, y) of a graphic's software image, as 0xRRGGBB.
inline std::uint32_t GraphicPixel(int handle, int x, int y) {
  GraphicHandleRecord* r = LookUpGraphicHandle(handle, 0);
  if (r == nullptr || !IsMemImgValid(&r->SoftImage)) return 0xDEADBEEF;
  return MemImgPixel32(r->SoftImage, x, y) & 0xFFFFFF;
}
