// UpdateLayeredWindow on the headless backend: the picture a layered window is given, pixel by pixel per mode,
// where it is placed, and the calls that are refused.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "Platform/Gdi/KGdiWindow.h"
#include "WindowTestSupport.h"

using namespace windowtest;

namespace {

// A memory DC holding a top-down DIB section of 32 (blue, green, red, alpha) or 24 bits per pixel.
struct SourceDc {
  K_HDC dc = nullptr;
  K_HBITMAP bitmap = nullptr;
  std::uint8_t* bits = nullptr;
  int bytesPerPixel = 4;
  int pitch = 0;
  SourceDc(int width, int height, int bitCount) {
    K_BITMAPINFO info{};
    // 40 is the size of the info header. The negative height makes rows run top-down, so row y
    // starts at bits + y * pitch.
    info.bmiHeader.biSize = 40;
    info.bmiHeader.biWidth = width;
    info.bmiHeader.biHeight = -height;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = static_cast<K_WORD>(bitCount);
    info.bmiHeader.biCompression = K_BI_RGB;
    void* pixels = nullptr;
    bitmap = K_CreateDIBSection(nullptr, &info, K_DIB_RGB_COLORS, &pixels, nullptr, 0);
    bits = static_cast<std::uint8_t*>(pixels);
    dc = K_CreateCompatibleDC(nullptr);
    K_SelectObject(dc, bitmap);
    bytesPerPixel = bitCount / 8;
    // Rows are padded to a multiple of 4 bytes: 3 pixels at 24 bits take 9 bytes, rounded up to
    // 12, while at 32 bits 12 stays 12.
    pitch = (width * bytesPerPixel + 3) & ~3;
  }
  ~SourceDc() {
    K_DeleteDC(dc);
    K_DeleteObject(bitmap);
  }
  void Set(int x, int y, std::uint32_t argb) {
    std::uint8_t* p = bits + y * pitch + x * bytesPerPixel;
    // Writes the low bytes of argb first: at 32 bits that is B, G, R, A, and at 24 bits the alpha
    // byte is dropped.
    for (int i = 0; i < bytesPerPixel; ++i) p[i] = static_cast<std::uint8_t>(argb >> (8 * i));
  }
};

class LayeredWindowTest : public WindowFixture {
 protected:
  // The visible layered popup with a caption that every case draws into.
  K_HWND Layered() { return Create(K_WS_POPUP | K_WS_CAPTION | K_WS_VISIBLE, K_WS_EX_LAYERED, 100, 50, 8, 6); }
  struct Shown {
    int width = 0, height = 0;
    K_POINT origin{};
    std::vector<std::uint32_t> pixels;
  };
  static Shown Read(K_HWND w) {
    Shown s;
    // EXPECT rather than ASSERT, so a failed read is recorded without leaving the helper, and the
    // caller's own size checks then fail.
    EXPECT_TRUE(KWindowTest_ReadLayered(w, &s.width, &s.height, &s.origin, &s.pixels));
    return s;
  }
};

TEST_F(LayeredWindowTest, PixelsPerMode) {
  const K_COLORREF key = K_RGB(0xFF, 0x00, 0xFF);
  struct Case {
    const char* name;
    int bitCount;
    K_DWORD flags;
    K_BYTE constantAlpha, alphaFormat;
    std::uint32_t source;  // 0xAARRGGBB in the DC
    std::uint32_t want;    // premultiplied 0xAARRGGBB shown
  };
  // Colour keys compare RGB only, and a 24-bit source has no alpha byte. Constant alpha scales
  // each premultiplied channel by value/255; with 128, 0x80 becomes 0x40, 0x40 becomes 0x20, 0x20
  // becomes 0x10 and 0x10 becomes 0x08. Without AC_SRC_ALPHA only the constant applies, so 0 gives
  // full transparency.
  const Case cases[] = {
      {"key pixel is cut out", 32, K_ULW_COLORKEY, 255, 0, 0x00FF00FF, 0},
      {"key ignores the alpha byte", 32, K_ULW_COLORKEY, 255, 0, 0x12FF00FF, 0},
      {"other pixel is opaque", 32, K_ULW_COLORKEY, 255, 0, 0x00123456, 0xFF123456},
      {"per-pixel alpha as given", 32, K_ULW_ALPHA, 255, K_AC_SRC_ALPHA, 0x80402010, 0x80402010},
      {"transparent pixel", 32, K_ULW_ALPHA, 255, K_AC_SRC_ALPHA, 0x00000000, 0x00000000},
      {"constant alpha scales all four", 32, K_ULW_ALPHA, 128, K_AC_SRC_ALPHA, 0x80402010, 0x40201008},
      {"no source alpha: opaque", 32, K_ULW_ALPHA, 255, 0, 0x00123456, 0xFF123456},
      {"no source alpha, constant alpha", 32, K_ULW_ALPHA, 0, 0, 0xFF123456, 0x00000000},
      {"key and alpha: key wins", 32, K_ULW_ALPHA | K_ULW_COLORKEY, 255, K_AC_SRC_ALPHA, 0xFFFF00FF, 0},
      {"key and alpha: alpha elsewhere", 32, K_ULW_ALPHA | K_ULW_COLORKEY, 255, K_AC_SRC_ALPHA, 0x80400000,
       0x80400000},
      {"opaque ignores alpha", 32, K_ULW_OPAQUE, 255, 0, 0x00123456, 0xFF123456},
      {"24-bit source is opaque under alpha", 24, K_ULW_ALPHA, 255, K_AC_SRC_ALPHA, 0x00123456, 0xFF123456},
      {"24-bit key", 24, K_ULW_COLORKEY, 255, 0, 0x00FF00FF, 0},
  };
  K_HWND w = Layered();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh 3 by 2 source for each case with only pixel (1, 1) set; in the 3-wide row-major
    // readback that pixel is index 1 * 3 + 1 = 4.
    SourceDc source(3, 2, c.bitCount);
    source.Set(1, 1, c.source);
    K_SIZE size{3, 2};
    K_POINT from{0, 0};
    K_BLENDFUNCTION blend{K_AC_SRC_OVER, 0, c.constantAlpha, c.alphaFormat};
    // The key is passed in every case but only takes effect when ULW_COLORKEY is among the flags.
    ASSERT_TRUE(K_UpdateLayeredWindow(w, nullptr, nullptr, &size, source.dc, &from, key, &blend, c.flags));
    Shown s = Read(w);
    ASSERT_EQ(s.pixels.size(), 6u);
    EXPECT_EQ(s.pixels[4], c.want);
  }
}

TEST_F(LayeredWindowTest, PlacementAndSourcePoint) {
  K_HWND w = Layered();
  K_RECT rect{};
  K_GetWindowRect(w, &rect);
  SourceDc source(4, 4, 32);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x) source.Set(x, y, 0xFF000000u | static_cast<std::uint32_t>(y * 16 + x));
  K_SIZE size{2, 3};
  // Reading 2 by 3 from source point (1, 1) takes columns 1 and 2 of rows 1 to 3, which gives
  // 0x11, 0x12, 0x21, 0x22, 0x31 and 0x32.
  K_POINT from{1, 1};
  K_BLENDFUNCTION blend{K_AC_SRC_OVER, 0, 255, K_AC_SRC_ALPHA};
  ASSERT_TRUE(K_UpdateLayeredWindow(w, nullptr, nullptr, &size, source.dc, &from, 0, &blend, K_ULW_ALPHA));
  Shown s = Read(w);
  EXPECT_EQ(s.width, 2);
  EXPECT_EQ(s.height, 3);
  EXPECT_EQ(s.origin.x, rect.left);  // no destination: the window's top-left
  EXPECT_EQ(s.origin.y, rect.top);
  const std::vector<std::uint32_t> want = {0xFF000011, 0xFF000012, 0xFF000021, 0xFF000022, 0xFF000031, 0xFF000032};
  EXPECT_EQ(s.pixels, want);
  K_POINT to{300, 200};
  // With a destination given, the picture's origin is that point, and the window rectangle is
  // checked below to be unchanged.
  ASSERT_TRUE(K_UpdateLayeredWindow(w, nullptr, &to, &size, source.dc, nullptr, 0, &blend, K_ULW_ALPHA));
  s = Read(w);
  EXPECT_EQ(s.origin.x, 300);
  EXPECT_EQ(s.origin.y, 200);
  EXPECT_EQ(s.pixels[0], 0xFF000000u);  // no source point: (0, 0)
  K_RECT after{};
  K_GetWindowRect(w, &after);
  EXPECT_EQ(after.left, rect.left);  // the window itself stays where it is
}

TEST_F(LayeredWindowTest, RefusedCalls) {
  K_HWND layered = Layered();
  K_HWND plain = Create(K_WS_POPUP | K_WS_VISIBLE, 0, 0, 0, 8, 6);
  SourceDc source(4, 4, 32);
  K_BLENDFUNCTION blend{K_AC_SRC_OVER, 0, 255, K_AC_SRC_ALPHA};
  // A blend operation other than AC_SRC_OVER.
  K_BLENDFUNCTION badOp{1, 0, 255, K_AC_SRC_ALPHA};
  K_SIZE fits{4, 4}, wide{5, 4}, empty{0, 4};
  // Width 4 starting at x = 1 needs column 4, one past the 4-wide source, and x = -1 starts before
  // the source.
  K_POINT inside{1, 0}, negative{-1, 0};
  struct Case {
    const char* name;
    K_HWND window;
    const K_SIZE* size;
    K_HDC dc;
    const K_POINT* from;
    const K_BLENDFUNCTION* blend;
    K_DWORD flags;
  };
  // Each case changes one argument of an otherwise valid call, so each refusal points at that
  // argument.
  const Case cases[] = {
      {"window without WS_EX_LAYERED", plain, &fits, source.dc, nullptr, &blend, K_ULW_ALPHA},
      {"no window", nullptr, &fits, source.dc, nullptr, &blend, K_ULW_ALPHA},
      {"unknown flag", layered, &fits, source.dc, nullptr, &blend, 0x10},
      {"alpha without a blend", layered, &fits, source.dc, nullptr, nullptr, K_ULW_ALPHA},
      {"alpha with another operation", layered, &fits, source.dc, nullptr, &badOp, K_ULW_ALPHA},
      {"no size", layered, nullptr, source.dc, nullptr, &blend, K_ULW_ALPHA},
      {"empty size", layered, &empty, source.dc, nullptr, &blend, K_ULW_ALPHA},
      {"wider than the source", layered, &wide, source.dc, nullptr, &blend, K_ULW_ALPHA},
      {"source point pushes it out", layered, &fits, source.dc, &inside, &blend, K_ULW_ALPHA},
      {"negative source point", layered, &fits, source.dc, &negative, &blend, K_ULW_ALPHA},
      {"no source DC", layered, &fits, nullptr, nullptr, &blend, K_ULW_ALPHA},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(K_UpdateLayeredWindow(c.window, nullptr, nullptr, c.size, c.dc, c.from, 0, c.blend, c.flags));
  }
  int width = 0, height = 0;
  K_POINT origin{};
  std::vector<std::uint32_t> pixels;
  // None of the refused calls stored a picture, and the plain window never had one, so both reads
  // fail.
  EXPECT_FALSE(KWindowTest_ReadLayered(layered, &width, &height, &origin, &pixels));
  EXPECT_FALSE(KWindowTest_ReadLayered(plain, &width, &height, &origin, &pixels));
}

}  // namespace
