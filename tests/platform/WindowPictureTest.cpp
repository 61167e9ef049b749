// A window's picture through Gdi: DCs, painting, brushes, and the DIB blits checked pixel by pixel.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "Platform/Gdi/KGdiWindow.h"
#include "WindowTestSupport.h"

using namespace windowtest;

namespace {

class WindowPictureTest : public WindowFixture {
 protected:
  // A visible popup window with a client of the given size, already painted once.
  K_HWND Picture(int width, int height) {
    K_HWND w = Create(K_WS_POPUP | K_WS_VISIBLE, 0, 0, 0, width, height);
    K_UpdateWindow(w);
    // Drops whatever the recorder gathered during creation and the first update, so later checks
    // start from an empty call list.
    Take();
    return w;
  }

  // Returns the presented picture as one 0x00RRGGBB value a pixel, row by row from the top, as the
  // tests index it with y * width + x. A failed read is only a non-fatal failure, so the test goes
  // on with the vector as returned.
  std::vector<std::uint32_t> Presented(K_HWND w) {
    int width = 0, height = 0;
    std::vector<std::uint32_t> pixels;
    EXPECT_TRUE(KWindowTest_ReadPresented(w, &width, &height, &pixels));
    return pixels;
  }

  // Fills the picture with one value and shows it, so a failed blit leaves a known picture.
  void Clear(K_HWND w, K_COLORREF color) {
    K_HDC dc = K_GetDC(w);
    K_HBRUSH brush = K_CreateSolidBrush(color);
    // Far larger than any client made here. The fill is clipped to the client, so one rectangle
    // covers every size.
    K_RECT all{0, 0, 10000, 10000};
    K_FillRect(dc, &all, brush);
    K_DeleteObject(brush);
    // Releasing the window DC is what shows the fill, as FillRectOnAWindowDcIsShownWhenReleased
    // checks.
    K_ReleaseDC(w, dc);
  }
};

// A DIB header with room for three masks.
struct Dib {
  K_BITMAPINFOHEADER header{};
  // Follows the header so that the K_BITMAPINFO view returned by Info reaches from the header into
  // these masks. The helpers below leave them zero and use K_BI_RGB.
  K_DWORD masks[3] = {};
  std::vector<std::uint8_t> bits;
  const K_BITMAPINFO* Info() const { return reinterpret_cast<const K_BITMAPINFO*>(&header); }
};

// An image whose pixel (x, y), y counted from the top, is 0x00RRGGBB with R = 16x, G = 16y, B = 0x80.
std::uint32_t SourcePixel(int x, int y) {
  // For x = 2, y = 1: (0x20 << 16) | (0x10 << 8) | 0x80 = 0x201080. Each channel fits its byte
  // only while x and y stay below 16.
  return (static_cast<std::uint32_t>(16 * x) << 16) | (static_cast<std::uint32_t>(16 * y) << 8) | 0x80;
}

Dib MakeDib32(int width, int height, bool topDown) {
  Dib d;
  d.header.biSize = 40;
  d.header.biWidth = width;
  // A negative height marks the rows as stored top row first; a positive one, bottom row first.
  d.header.biHeight = topDown ? -height : height;
  d.header.biPlanes = 1;
  d.header.biBitCount = 32;
  d.header.biCompression = K_BI_RGB;
  // Four bytes a pixel keeps every row a multiple of four bytes, so rows need no padding: 4x3
  // takes 48 bytes.
  d.bits.resize(static_cast<std::size_t>(width * height * 4));
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      // Bottom-up storage puts the picture's last row first. With height 3, picture row 0 goes to
      // memory row 2, so both orders describe the same picture.
      int row = topDown ? y : height - 1 - y;
      std::uint32_t p = SourcePixel(x, y);
      std::memcpy(&d.bits[static_cast<std::size_t>((row * width + x) * 4)], &p, 4);
    }
  return d;
}

// The same picture in 16 bits, 5-5-5: each channel keeps its top five bits and widens back by replication.
Dib MakeDib16(int width, int height, bool topDown) {
  Dib d;
  d.header.biSize = 40;
  d.header.biWidth = width;
  d.header.biHeight = topDown ? -height : height;
  d.header.biPlanes = 1;
  d.header.biBitCount = 16;
  d.header.biCompression = K_BI_RGB;
  // Rows round up to whole four-byte units: width 3 gives 6 bytes, stored as 8; width 4 gives
  // exactly 8.
  int stride = (width * 2 + 3) / 4 * 4;
  d.bits.resize(static_cast<std::size_t>(stride * height));
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      int row = topDown ? y : height - 1 - y;
      std::uint32_t p = SourcePixel(x, y);
      // Red goes to bits 10-14, green to 5-9 and blue to 0-4. SourcePixel(2, 1) = 0x201080 packs
      // as (4 << 10) | (2 << 5) | 16 = 0x1050.
      std::uint16_t v = static_cast<std::uint16_t>((((p >> 19) & 31) << 10) | (((p >> 11) & 31) << 5) | ((p >> 3) & 31));
      std::memcpy(&d.bits[static_cast<std::size_t>(row * stride + x * 2)], &v, 2);
    }
  return d;
}

// Gives the value a 5-5-5 pixel should read back as. For blue 0x80 the five bits are 16, and (16
// << 3) | (16 >> 2) = 0x84; 0x20 becomes 0x21 and 0x10 stays 0x10, so 0x201080 reads back as
// 0x211084.
std::uint32_t Widen555(std::uint32_t p) {
  auto widen = [](std::uint32_t c) { c >>= 3; return (c << 3) | (c >> 2); };
  return (widen((p >> 16) & 255) << 16) | (widen((p >> 8) & 255) << 8) | widen(p & 255);
}

std::string Hex(std::uint32_t v) {
  char text[16];
  // Six uppercase hex digits, zero-padded, so a failing comparison prints a color such as 0x010203
  // as 010203; wider values print more digits.
  std::snprintf(text, sizeof text, "%06X", v);
  return text;
}

TEST_F(WindowPictureTest, FillRectOnAWindowDcIsShownWhenReleased) {
  K_HWND w = Picture(4, 3);
  K_HDC dc = K_GetDC(w);
  ASSERT_NE(dc, nullptr);
  K_HBRUSH red = K_CreateSolidBrush(K_RGB(255, 0, 0));
  K_RECT r{1, 1, 9, 2};  // clipped at the right edge
  EXPECT_EQ(K_FillRect(dc, &r, red), 1);
  // The stock null brush reports success over the whole client but paints nothing, as the expected
  // picture below shows.
  K_RECT none{0, 0, 4, 3};
  EXPECT_EQ(K_FillRect(dc, &none, static_cast<K_HBRUSH>(K_GetStockObject(K_NULL_BRUSH))), 1);
  EXPECT_EQ(K_ReleaseDC(w, dc), 1);
  // The picture starts at 0. The red run is row 1, x 1 to 3, which is indices 5 to 7 with four
  // pixels a row. K_RGB(255, 0, 0) reads back as 0xFF0000 in the presented 0x00RRGGBB form.
  std::vector<std::uint32_t> expected(12, 0);
  for (int x = 1; x < 4; ++x) expected[static_cast<std::size_t>(4 + x)] = 0xFF0000;
  EXPECT_EQ(Presented(w), expected);
  EXPECT_TRUE(K_DeleteObject(red));
  // The handle in red is deleted now, so the same FillRect that drew before must fail.
  K_HDC again = K_GetDC(w);
  EXPECT_EQ(K_FillRect(again, &r, red), 0) << "a deleted brush is refused";
  EXPECT_EQ(K_ReleaseDC(nullptr, again), 0) << "released against the wrong window";
  // The failed release leaves the DC held, so the right window can still release it.
  EXPECT_EQ(K_ReleaseDC(w, again), 1);
}

TEST_F(WindowPictureTest, BeginPaintErasesWithTheClassBrushAndValidates) {
  K_WNDCLASSEXA wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = RecordingProc;
  wc.hbrBackground = static_cast<K_HBRUSH>(K_GetStockObject(K_WHITE_BRUSH));
  wc.lpszClassName = "WhiteClass";
  ASSERT_NE(K_RegisterClassExA(&wc), 0);
  K_HWND w = K_CreateWindowExA(0, "WhiteClass", "", K_WS_POPUP | K_WS_VISIBLE, 0, 0, 3, 2, nullptr, nullptr,
                               nullptr, nullptr);
  K_RECT part{1, 0, 2, 2};
  // Invalidating everything with erase requested makes BeginPaint report the whole 3x2 client as
  // rcPaint.
  K_InvalidateRect(w, nullptr, K_TRUE);
  K_PAINTSTRUCT ps;
  K_HDC dc = K_BeginPaint(w, &ps);
  ASSERT_NE(dc, nullptr);
  EXPECT_EQ(ps.rcPaint.right, 3);
  EXPECT_EQ(ps.rcPaint.bottom, 2);
  // fErase is false because BeginPaint has already erased with the class brush, which the
  // all-white picture after EndPaint confirms.
  EXPECT_FALSE(ps.fErase);
  EXPECT_EQ(K_ReleaseDC(w, dc), 0) << "a paint DC ends with EndPaint";
  EXPECT_TRUE(K_EndPaint(w, &ps));
  EXPECT_EQ(Presented(w), std::vector<std::uint32_t>(6, 0xFFFFFF));
  K_RECT update;
  // EndPaint validated the window, so no update rectangle remains and no WM_PAINT waits in the
  // queue.
  EXPECT_FALSE(K_GetUpdateRect(w, &update, K_FALSE));
  K_MSG msg;
  EXPECT_FALSE(K_PeekMessageA(&msg, nullptr, K_WM_PAINT, K_WM_PAINT, K_PM_NOREMOVE));
  // A partial invalidation without erasing reports its rectangle and leaves the picture alone.
  K_InvalidateRect(w, &part, K_FALSE);
  dc = K_BeginPaint(w, &ps);
  // rcPaint narrows to the columns of part, 1 up to an exclusive right edge of 2.
  EXPECT_EQ(ps.rcPaint.left, 1);
  EXPECT_EQ(ps.rcPaint.right, 2);
  K_EndPaint(w, &ps);
}

TEST_F(WindowPictureTest, SetDIBitsToDeviceCopiesAWholePictureInBothRowOrders) {
  // MakeDib32 lays out the rows so that both orders describe the same picture, so one expectation
  // serves both.
  for (bool topDown : {false, true}) {
    SCOPED_TRACE(topDown ? "top-down" : "bottom-up");
    K_HWND w = Picture(4, 3);
    Dib d = MakeDib32(4, 3, topDown);
    K_HDC dc = K_GetDC(w);
    EXPECT_EQ(K_SetDIBitsToDevice(dc, 0, 0, 4, 3, 0, 0, 0, 3, d.bits.data(), d.Info(), K_DIB_RGB_COLORS), 3);
    K_ReleaseDC(w, dc);
    std::vector<std::uint32_t> got = Presented(w);
    ASSERT_EQ(got.size(), 12u);
    for (int y = 0; y < 3; ++y)
      for (int x = 0; x < 4; ++x)
        EXPECT_EQ(Hex(got[static_cast<std::size_t>(y * 4 + x)]), Hex(SourcePixel(x, y))) << "pixel " << x << "," << y;
    // Each pass makes its own window, so the old one is destroyed here; the fixture resets only in
    // SetUp and TearDown.
    K_DestroyWindow(w);
  }
}

TEST_F(WindowPictureTest, StretchDIBitsCopiesRectanglesByTheNearestPixel) {
  // The destination is 8x6, cleared to 0x111111 before each case. Source rectangles take ySrc from the bottom
  // row of the 4x4 picture in both row orders.
  struct Case {
    const char* name;
    int xDest, yDest, destWidth, destHeight, xSrc, ySrc, srcWidth, srcHeight;
  };
  const Case cases[] = {
      {"whole, unscaled", 0, 0, 4, 4, 0, 0, 4, 4},
      {"bottom two rows", 1, 1, 4, 2, 0, 0, 4, 2},
      {"top two rows", 0, 0, 4, 2, 0, 2, 4, 2},
      {"inner rectangle", 2, 3, 2, 2, 1, 1, 2, 2},
      {"doubled", 0, 0, 8, 6, 0, 1, 4, 3},
      {"halved", 3, 2, 2, 2, 0, 0, 4, 4},
      {"clipped at the destination's edges", -2, -1, 8, 8, 0, 0, 4, 4},
      {"uneven scale", 0, 0, 7, 5, 0, 0, 3, 4},
      {"unscaled, clipped at the top left", -2, -1, 4, 4, 0, 0, 4, 4},
      {"unscaled, clipped at the bottom right", 6, 4, 3, 3, 1, 0, 3, 3},
      {"unscaled, partly outside the picture", 1, 1, 4, 3, 2, 2, 4, 3},
  };
  // Eleven cases in each of two depths and two row orders make 44 runs, each on its own cleared
  // window.
  for (bool sixteen : {false, true})
    for (bool topDown : {false, true})
      for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (topDown ? ", top-down" : ", bottom-up") + (sixteen ? ", 16-bit" : ""));
        K_HWND w = Picture(8, 6);
        // 0x111111 reads the same whichever way the channels are ordered, and marks every pixel
        // the blit must not touch.
        Clear(w, K_RGB(0x11, 0x11, 0x11));
        Dib d = sixteen ? MakeDib16(4, 4, topDown) : MakeDib32(4, 4, topDown);
        K_HDC dc = K_GetDC(w);
        // Every case expects srcHeight back, including those clipped or partly outside the
        // picture.
        EXPECT_EQ(K_StretchDIBits(dc, c.xDest, c.yDest, c.destWidth, c.destHeight, c.xSrc, c.ySrc, c.srcWidth,
                                  c.srcHeight, d.bits.data(), d.Info(), K_DIB_RGB_COLORS, K_SRCCOPY),
                  c.srcHeight);
        K_ReleaseDC(w, dc);
        std::vector<std::uint32_t> got = Presented(w);
        ASSERT_EQ(got.size(), 48u);
        // Converts ySrc, counted from the bottom, to the first row from the top. "top two rows"
        // gives 4 - 2 - 2 = 0, "bottom two rows" 4 - 0 - 2 = 2, "doubled" 4 - 1 - 3 = 0.
        int firstSourceRow = 4 - c.ySrc - c.srcHeight;  // from the top
        for (int y = 0; y < 6; ++y)
          for (int x = 0; x < 8; ++x) {
            std::uint32_t expected = 0x111111;
            // Destination pixels that fall off the 8x6 window, as with xDest = -2, are never
            // visited, so only the visible part is checked.
            if (x >= c.xDest && x < c.xDest + c.destWidth && y >= c.yDest && y < c.yDest + c.destHeight) {
              // Nearest pixel by truncating division. "doubled" maps x = 5 to 5 * 4 / 8 = 2 and y
              // = 3 to 3 * 3 / 6 = 1; "uneven scale" maps x = 6 to 6 * 3 / 7 = 2.
              int sx = c.xSrc + (x - c.xDest) * c.srcWidth / c.destWidth;
              int sy = firstSourceRow + (y - c.yDest) * c.srcHeight / c.destHeight;
              // What lies outside the source picture is drawn black.
              const bool inside = sx >= 0 && sx < 4 && sy >= 0 && sy < 4;
              // "partly outside the picture" reaches sx = 4 and 5, and with 4 - 2 - 3 = -1 it has
              // sy = -1 in its first row; all of these are expected black.
              expected = !inside ? 0 : sixteen ? Widen555(SourcePixel(sx, sy)) : SourcePixel(sx, sy);
            }
            // ASSERT ends the whole test at the first wrong pixel, so a failure reports one case
            // and one position.
            ASSERT_EQ(Hex(got[static_cast<std::size_t>(y * 8 + x)]), Hex(expected)) << "first difference at " << x
                                                                                    << "," << y;
          }
        K_DestroyWindow(w);
      }
}

TEST_F(WindowPictureTest, StretchDIBitsBottomRowsAreTheBottomRowsLiterally) {
  // Pinned by hand: the rectangle at ySrc 0, height 1, is the picture's last row, for both row orders.
  for (bool topDown : {false, true}) {
    SCOPED_TRACE(topDown ? "top-down" : "bottom-up");
    K_HWND w = Picture(2, 1);
    Dib d = MakeDib32(2, 3, topDown);
    K_HDC dc = K_GetDC(w);
    K_StretchDIBits(dc, 0, 0, 2, 1, 0, 0, 2, 1, d.bits.data(), d.Info(), K_DIB_RGB_COLORS, K_SRCCOPY);
    K_ReleaseDC(w, dc);
    // The last row of the 2x3 picture: SourcePixel(0, 2) = 0x002080 and SourcePixel(1, 2) =
    // 0x102080. Its first row would read 0x000080 and 0x100080.
    EXPECT_EQ(Presented(w), (std::vector<std::uint32_t>{0x002080, 0x102080}));
    K_DestroyWindow(w);
  }
}

TEST_F(WindowPictureTest, BadDibsAndArgumentsFailWithoutDrawing) {
  K_HWND w = Picture(4, 4);
  // K_RGB(1, 2, 3) reads back as 0x010203, the picture every failed call must leave.
  Clear(w, K_RGB(1, 2, 3));
  struct Case {
    const char* name;
    // Captureless lambdas convert to this pointer. Each one spoils one field of a fresh, otherwise
    // valid DIB.
    void (*spoil)(Dib&);
    int srcWidth;
    K_DWORD rop;
  };
  const Case cases[] = {
      {"header too small", [](Dib& d) { d.header.biSize = 12; }, 4, K_SRCCOPY},
      {"zero width", [](Dib& d) { d.header.biWidth = 0; }, 4, K_SRCCOPY},
      {"zero height", [](Dib& d) { d.header.biHeight = 0; }, 4, K_SRCCOPY},
      {"unknown compression", [](Dib& d) { d.header.biCompression = 9; }, 4, K_SRCCOPY},
      {"unknown bit count", [](Dib& d) { d.header.biBitCount = 7; }, 4, K_SRCCOPY},
      {"empty source", [](Dib&) {}, 0, K_SRCCOPY},
      {"another raster operation", [](Dib&) {}, 4, 0x00EE0086},
  };
  // Each case releases the DC, which shows whatever was drawn, before checking that nothing
  // changed.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Dib d = MakeDib32(4, 4, false);
    c.spoil(d);
    K_HDC dc = K_GetDC(w);
    EXPECT_EQ(K_StretchDIBits(dc, 0, 0, 4, 4, 0, 0, c.srcWidth, 4, d.bits.data(), d.Info(), K_DIB_RGB_COLORS, c.rop),
              0);
    K_ReleaseDC(w, dc);
    EXPECT_EQ(Presented(w), std::vector<std::uint32_t>(16, 0x010203));
  }
  // A valid DIB still fails without a DC.
  Dib d = MakeDib32(4, 4, false);
  EXPECT_EQ(K_StretchDIBits(nullptr, 0, 0, 4, 4, 0, 0, 4, 4, d.bits.data(), d.Info(), K_DIB_RGB_COLORS, K_SRCCOPY),
            0);
}

TEST_F(WindowPictureTest, StretchDIBitsOntoADibSection) {
  K_BITMAPINFO info{};
  info.bmiHeader.biSize = 40;
  info.bmiHeader.biWidth = 4;
  // A top-down 4x2 section at 24 bits a pixel: rows of 12 bytes, row 0 first.
  info.bmiHeader.biHeight = -2;
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 24;
  void* bits = nullptr;
  K_HDC memory = K_CreateCompatibleDC(nullptr);
  // bits receives the section's pixel memory, which the checks below read directly.
  K_HBITMAP section = K_CreateDIBSection(memory, &info, K_DIB_RGB_COLORS, &bits, nullptr, 0);
  ASSERT_NE(section, nullptr);
  K_HGDIOBJ old = K_SelectObject(memory, section);
  Dib d = MakeDib32(2, 1, true);
  // The 2x1 source doubles across row 1: x 0 and 1 take 0x000080, x 2 and 3 take 0x100080. One
  // scan line is reported.
  EXPECT_EQ(K_StretchDIBits(memory, 0, 1, 4, 1, 0, 0, 2, 1, d.bits.data(), d.Info(), K_DIB_RGB_COLORS, K_SRCCOPY), 1);
  const auto* p = static_cast<const std::uint8_t*>(bits);
  const std::uint8_t expected[24] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // rows are 12 bytes: no padding
                                     0x80, 0, 0, 0x80, 0, 0, 0x80, 0, 0x10, 0x80, 0, 0x10};
  for (int i = 0; i < 24; ++i) EXPECT_EQ(p[i], expected[i]) << "byte " << i;
  // The original bitmap goes back into the DC before the section is deleted.
  K_SelectObject(memory, old);
  K_DeleteObject(section);
  K_DeleteDC(memory);
}

TEST_F(WindowPictureTest, ScreenDcAnswersTheVirtualScreensCapabilities) {
  struct Case {
    int width, height, bits;
  };
  for (const Case& c : {Case{1920, 1080, 32}, Case{1024, 768, 24}, Case{800, 600, 16}}) {
    SCOPED_TRACE(c.bits);
    // Each case sets the virtual desktop first; a fresh screen DC then reports it.
    KWindowTest_SetDesktop(c.width, c.height, c.bits);
    K_HDC screen = K_GetDC(nullptr);
    ASSERT_NE(screen, nullptr);
    // The product is checked, so the depth may be split between the two capabilities.
    EXPECT_EQ(K_GetDeviceCaps(screen, K_BITSPIXEL) * K_GetDeviceCaps(screen, K_PLANES), c.bits);
    EXPECT_EQ(K_GetDeviceCaps(screen, K_HORZRES), c.width);
    EXPECT_EQ(K_GetDeviceCaps(screen, K_VERTRES), c.height);
    K_RECT r{0, 0, 1, 1};
    // The screen DC answers capabilities but refuses drawing: FillRect returns 0.
    EXPECT_EQ(K_FillRect(screen, &r, static_cast<K_HBRUSH>(K_GetStockObject(K_BLACK_BRUSH))), 0);
    // The screen DC is released against the null window it was taken for.
    EXPECT_EQ(K_ReleaseDC(nullptr, screen), 1);
  }
}

}  // namespace
