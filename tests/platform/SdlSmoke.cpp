// The SDL backend against a real X server (run under xvfb-run, screen 1280x720x24): pictures drawn with
// StretchDIBits are read back from the screen, XTest input arrives as messages at the right client
// coordinates, WM_DELETE_WINDOW arrives as WM_CLOSE, and a full-screen window shows its picture scaled with the
// aspect kept, also when a full-screen Direct3D 9 device presents it.
#include <SDL.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Gdi/KGdiWindow.h"
#include "Platform/Graphics/KDirect3D9.h"
#include "Platform/Graphics/KDirect3D9Test.h"
#include "Platform/Window/KWindow.h"
#include "Platform/Window/KWindowTest.h"

// Last: Xlib's macros (None, Bool, Status) would otherwise reach the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include "../support/XShownWindows.h"
#include "../support/XWindowSearch.h"

namespace {

std::vector<std::string>* received = nullptr;

std::string Describe(K_UINT message, K_WPARAM w, K_LPARAM l) {
  char text[64];
  int x = static_cast<std::int16_t>(l & 0xFFFF), y = static_cast<std::int16_t>((l >> 16) & 0xFFFF);
  switch (message) {
    case K_WM_MOUSEMOVE: std::snprintf(text, sizeof text, "MOUSEMOVE %d,%d", x, y); return text;
    case K_WM_LBUTTONDOWN: std::snprintf(text, sizeof text, "LBUTTONDOWN %d,%d", x, y); return text;
    case K_WM_LBUTTONUP: std::snprintf(text, sizeof text, "LBUTTONUP %d,%d", x, y); return text;
    case K_WM_KEYDOWN: std::snprintf(text, sizeof text, "KEYDOWN %02X", static_cast<int>(w)); return text;
    case K_WM_KEYUP: std::snprintf(text, sizeof text, "KEYUP %02X", static_cast<int>(w)); return text;
    case K_WM_CHAR: std::snprintf(text, sizeof text, "CHAR %02X", static_cast<int>(w)); return text;
    case K_WM_CLOSE: return "CLOSE";
    default: return "";
  }
}

K_LRESULT SmokeProc(K_HWND window, K_UINT message, K_WPARAM w, K_LPARAM l) {
  std::string d = Describe(message, w, l);
  if (!d.empty() && received != nullptr) received->push_back(d);
  if (message == K_WM_CLOSE) return 0;  // kept open: the test closes it
  return K_DefWindowProcA(window, message, w, l);
}

class SdlSmoke : public ::testing::Test {
 protected:
  // One connection for the whole program: the X server that xvfb-run started for it.
  static void SetUpTestSuite() { display = XOpenDisplay(nullptr); }
  static void TearDownTestSuite() {
    if (display != nullptr) XCloseDisplay(display);
    display = nullptr;
  }

  void SetUp() override {
    ASSERT_NE(display, nullptr) << "no X server: run under xvfb-run";
    ASSERT_TRUE(KWindowTest_Reset("sdl"));
    ASSERT_STREQ(KWindowTest_BackendName(), "sdl");
    K_WNDCLASSEXA wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = SmokeProc;
    wc.hCursor = K_LoadCursorA(nullptr, K_IDC_ARROW);
    wc.lpszClassName = "SdlSmokeClass";
    ASSERT_NE(K_RegisterClassExA(&wc), 0);
    received = &messages;
  }
  void TearDown() override {
    received = nullptr;
    KWindowTest_Reset("headless");
  }

  void Pump() {
    K_MSG msg;
    while (K_PeekMessageA(&msg, nullptr, 0, 0, K_PM_REMOVE)) {
      K_TranslateMessage(&msg);
      K_DispatchMessageA(&msg);
    }
  }

  // Pumps until the condition holds; the X server answers at its own pace, so the wait is bounded in time but
  // never a fixed sleep.
  bool PumpUntil(const std::function<bool()>& done) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      Pump();
      XSync(display, False);
      if (done()) return true;
      std::this_thread::yield();
    }
    return false;
  }

  bool Received(const std::string& line) {
    for (const std::string& m : messages)
      if (m == line) return true;
    return false;
  }

  Window FindXWindow(const char* title) { return FindXWindowByTitle(display, title); }

  bool Viewable(Window w) {
    XWindowAttributes a;
    return w != 0 && XGetWindowAttributes(display, w, &a) && a.map_state == IsViewable;
  }

  unsigned long ScreenPixel(int x, int y) {
    XImage* image = XGetImage(display, DefaultRootWindow(display), x, y, 1, 1, AllPlanes, ZPixmap);
    if (image == nullptr) return 0xFFFFFFFF;
    unsigned long p = XGetPixel(image, 0, 0) & 0xFFFFFF;
    XDestroyImage(image);
    return p;
  }

  // A 32-bit bottom-up DIB of four quadrants: red, green (top) and blue, white (bottom).
  struct Quadrants {
    K_BITMAPINFOHEADER header{};
    std::vector<std::uint32_t> pixels;
  };
  static Quadrants MakeQuadrants(int width, int height) {
    Quadrants q;
    q.header.biSize = 40;
    q.header.biWidth = width;
    q.header.biHeight = height;
    q.header.biPlanes = 1;
    q.header.biBitCount = 32;
    q.pixels.resize(static_cast<std::size_t>(width * height));
    for (int row = 0; row < height; ++row)
      for (int x = 0; x < width; ++x) {
        bool top = row >= height / 2;  // bottom-up: the last rows are the top
        bool left = x < width / 2;
        q.pixels[static_cast<std::size_t>(row * width + x)] =
            top ? (left ? 0xFF0000u : 0x00FF00u) : (left ? 0x0000FFu : 0xFFFFFFu);
      }
    return q;
  }

  void Draw(K_HWND w, int destWidth, int destHeight, const Quadrants& q) {
    K_HDC dc = K_GetDC(w);
    ASSERT_NE(dc, nullptr);
    EXPECT_EQ(K_StretchDIBits(dc, 0, 0, destWidth, destHeight, 0, 0, q.header.biWidth, q.header.biHeight,
                              q.pixels.data(), reinterpret_cast<const K_BITMAPINFO*>(&q.header), K_DIB_RGB_COLORS,
                              K_SRCCOPY),
              q.header.biHeight);
    K_ReleaseDC(w, dc);
  }

  // Switches to a full-screen mode of the given size and 32 bits and opens a top-most pop-up of that size titled
  // `title`, once the window system shows it.
  void OpenFullScreen(K_DWORD width, K_DWORD height, const char* title, K_HWND* window) {
    K_DEVMODEA mode{};
    mode.dmSize = sizeof mode;
    mode.dmPelsWidth = width;
    mode.dmPelsHeight = height;
    mode.dmBitsPerPel = 32;
    mode.dmFields = K_DM_PELSWIDTH | K_DM_PELSHEIGHT | K_DM_BITSPERPEL;
    ASSERT_EQ(K_ChangeDisplaySettingsA(&mode, K_CDS_FULLSCREEN), K_DISP_CHANGE_SUCCESSFUL);
    *window = K_CreateWindowExA(K_WS_EX_TOPMOST, "SdlSmokeClass", title, K_WS_POPUP | K_WS_VISIBLE, 0, 0,
                                static_cast<int>(width), static_cast<int>(height), nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(*window, nullptr);
    ASSERT_TRUE(PumpUntil([&] { return Viewable(FindXWindow(title)); }));
  }

  static Display* display;
  std::vector<std::string> messages;
};

Display* SdlSmoke::display = nullptr;

TEST_F(SdlSmoke, PictureInputAndClose) {
  K_HWND w = K_CreateWindowExA(0, "SdlSmokeClass", "smoke-window", K_WS_POPUP | K_WS_VISIBLE, 50, 40, 64, 48,
                               nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(w, nullptr);
  Window x = 0;
  ASSERT_TRUE(PumpUntil([&] { return Viewable(x = FindXWindow("smoke-window")); }));

  Quadrants q = MakeQuadrants(32, 24);
  Draw(w, 64, 48, q);
  struct Probe {
    int x, y;
    unsigned long color;
  };
  const Probe probes[] = {{50 + 5, 40 + 5, 0xFF0000}, {50 + 60, 40 + 5, 0x00FF00}, {50 + 5, 40 + 44, 0x0000FF},
                          {50 + 60, 40 + 44, 0xFFFFFF}};
  ASSERT_TRUE(PumpUntil([&] {
    for (const Probe& p : probes)
      if (ScreenPixel(p.x, p.y) != p.color) return false;
    return true;
  })) << "screen pixel at the red quadrant: " << std::hex << ScreenPixel(55, 45);

  XTestFakeMotionEvent(display, -1, 50 + 10, 40 + 20, CurrentTime);
  XTestFakeButtonEvent(display, 1, True, CurrentTime);
  XTestFakeButtonEvent(display, 1, False, CurrentTime);
  EXPECT_TRUE(PumpUntil([&] { return Received("LBUTTONUP 10,20"); }));
  EXPECT_TRUE(Received("MOUSEMOVE 10,20"));
  EXPECT_TRUE(Received("LBUTTONDOWN 10,20"));

  messages.clear();
  for (KeySym sym : {XK_a, XK_Return}) {
    KeyCode code = XKeysymToKeycode(display, sym);
    XTestFakeKeyEvent(display, code, True, CurrentTime);
    XTestFakeKeyEvent(display, code, False, CurrentTime);
  }
  EXPECT_TRUE(PumpUntil([&] { return Received("KEYUP 0D"); }));
  std::vector<std::string> keys;
  for (const std::string& m : messages)
    if (m.rfind("KEY", 0) == 0 || m.rfind("CHAR", 0) == 0) keys.push_back(m);
  EXPECT_EQ(keys, (std::vector<std::string>{"KEYDOWN 41", "CHAR 61", "KEYUP 41", "KEYDOWN 0D", "CHAR 0D",
                                            "KEYUP 0D"}));

  messages.clear();
  x = FindXWindow("smoke-window");
  ASSERT_NE(x, 0u);
  XEvent close{};
  close.xclient.type = ClientMessage;
  close.xclient.window = x;
  close.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  close.xclient.format = 32;
  close.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  close.xclient.data.l[1] = CurrentTime;
  XSendEvent(display, x, False, NoEventMask, &close);
  EXPECT_TRUE(PumpUntil([&] { return Received("CLOSE"); }));
  EXPECT_TRUE(K_IsWindow(w));
  K_DestroyWindow(w);
  EXPECT_TRUE(PumpUntil([&] { return FindXWindow("smoke-window") == 0 || !Viewable(FindXWindow("smoke-window")); }));
}

// A window that switches to or from full screen is made again as another SDL window. SDL releases the keys held in
// the window it destroys, and those releases name that window: they must still reach the layer, or the key stays
// down for good (SDL takes its real release for a key already up). Letters typed as a game comes back full screen
// after a focus loss met this.
TEST_F(SdlSmoke, AKeyHeldWhileTheWindowIsMadeAgainDoesNotStayDown) {
  K_HWND w = K_CreateWindowExA(0, "SdlSmokeClass", "remade-window", K_WS_POPUP | K_WS_VISIBLE, 50, 40, 64, 48,
                               nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(w, nullptr);
  ASSERT_TRUE(PumpUntil([&] { return Viewable(FindXWindow("remade-window")); }));
  XTestFakeMotionEvent(display, -1, 50 + 10, 40 + 20, CurrentTime);
  const KeyCode a = XKeysymToKeycode(display, XK_a);
  XTestFakeKeyEvent(display, a, True, CurrentTime);
  ASSERT_TRUE(PumpUntil([&] { return Received("KEYDOWN 41"); }));
  ASSERT_NE(K_GetKeyState('A') & 0x8000, 0);

  // Covering the screen, the pop-up becomes a full-screen window.
  ASSERT_TRUE(K_SetWindowPos(w, nullptr, 0, 0, K_GetSystemMetrics(K_SM_CXSCREEN), K_GetSystemMetrics(K_SM_CYSCREEN),
                             K_SWP_NOZORDER));
  XTestFakeKeyEvent(display, a, False, CurrentTime);
  EXPECT_TRUE(PumpUntil([&] { return Received("KEYUP 41"); })) << "the key's release never came";
  EXPECT_EQ(K_GetKeyState('A') & 0x8000, 0);
  EXPECT_EQ(K_GetAsyncKeyState('A') & 0x8000, 0);
  K_DestroyWindow(w);
}

TEST_F(SdlSmoke, AnUnchangedPictureIsNotUploadedAgain) {
  K_HWND w = K_CreateWindowExA(0, "SdlSmokeClass", "unchanged-window", K_WS_POPUP | K_WS_VISIBLE, 30, 30, 32, 24,
                               nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(w, nullptr);
  ASSERT_TRUE(PumpUntil([&] { return Viewable(FindXWindow("unchanged-window")); }));
  Quadrants q = MakeQuadrants(32, 24);
  Draw(w, 32, 24, q);
  const long long first = KWindowTest_SdlPictureUploads(w);
  ASSERT_GT(first, 0);
  Draw(w, 32, 24, q);
  Draw(w, 32, 24, q);
  EXPECT_EQ(first, KWindowTest_SdlPictureUploads(w));
  // One changed pixel is a new picture, and it reaches the screen.
  q.pixels[0] = 0x123456;  // bottom-up: the bottom-left pixel
  Draw(w, 32, 24, q);
  EXPECT_EQ(first + 1, KWindowTest_SdlPictureUploads(w));
  EXPECT_TRUE(PumpUntil([&] { return ScreenPixel(30, 30 + 23) == 0x123456; }));
  K_DestroyWindow(w);
}

// An exposure the window system reported before the window's last whole drawing is covered by that drawing: the
// picture is neither uploaded nor drawn again for it. One reported after it is drawn again.
TEST_F(SdlSmoke, AnExposureReportedBeforeTheLastWholeDrawingIsNotDrawnAgain) {
  K_HWND w = K_CreateWindowExA(0, "SdlSmokeClass", "exposed-window", K_WS_POPUP | K_WS_VISIBLE, 30, 30, 32, 24,
                               nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(w, nullptr);
  ASSERT_TRUE(PumpUntil([&] { return Viewable(FindXWindow("exposed-window")); }));
  // Asks the window system to expose the window, and lets SDL queue the exposure without handing it on yet.
  auto expose = [&] {
    XClearArea(display, FindXWindow("exposed-window"), 0, 0, 0, 0, True);
    XSync(display, False);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    SDL_Event queued[16];
    while (std::chrono::steady_clock::now() < deadline) {
      SDL_PumpEvents();
      const int n = SDL_PeepEvents(queued, 16, SDL_PEEKEVENT, SDL_WINDOWEVENT, SDL_WINDOWEVENT);
      for (int i = 0; i < n; ++i)
        if (queued[i].window.event == SDL_WINDOWEVENT_EXPOSED) return true;
      std::this_thread::yield();
    }
    return false;
  };
  ASSERT_TRUE(expose());
  Quadrants q = MakeQuadrants(32, 24);
  Draw(w, 32, 24, q);
  const long long first = KWindowTest_SdlPictureUploads(w);
  ASSERT_GT(first, 0);
  Pump();
  EXPECT_EQ(first, KWindowTest_SdlPictureUploads(w));
  ASSERT_TRUE(expose());
  Pump();
  EXPECT_EQ(first + 1, KWindowTest_SdlPictureUploads(w));
  EXPECT_TRUE(PumpUntil([&] { return ScreenPixel(30, 30) == 0xFF0000; }));
  K_DestroyWindow(w);
}

// Only the rows that changed since the picture on screen are put into the texture; the rows between the first and
// last changed one go with them, the others stay as they were, and the whole picture shows.
TEST_F(SdlSmoke, OnlyChangedRowsAreUploaded) {
  K_HWND w = K_CreateWindowExA(0, "SdlSmokeClass", "rows-window", K_WS_POPUP | K_WS_VISIBLE, 30, 30, 32, 24, nullptr,
                               nullptr, nullptr, nullptr);
  ASSERT_NE(w, nullptr);
  ASSERT_TRUE(PumpUntil([&] { return Viewable(FindXWindow("rows-window")); }));
  Quadrants q = MakeQuadrants(32, 24);
  Draw(w, 32, 24, q);
  int top = -1, bottom = -1;
  ASSERT_TRUE(KWindowTest_SdlLastUploadRows(w, &top, &bottom));
  EXPECT_EQ(0, top);
  EXPECT_EQ(24, bottom);
  struct Change {
    const char* name;
    std::vector<std::pair<int, int>> pixels;  // (x, screen row) set to the case's colour
    int top, bottom;
  };
  const Change changes[] = {
      {"one pixel in the first row", {{5, 0}}, 0, 1},
      {"one pixel in the last row", {{31, 23}}, 23, 24},
      {"two rows apart: the rows between go too", {{0, 7}, {20, 12}}, 7, 13},
      {"the whole picture", {{0, 0}, {31, 23}}, 0, 24},
  };
  std::uint32_t colour = 0x102030;
  for (const Change& c : changes) {
    SCOPED_TRACE(c.name);
    colour += 0x010101;
    for (const auto& [x, row] : c.pixels) q.pixels[static_cast<std::size_t>((23 - row) * 32 + x)] = colour;
    const long long before = KWindowTest_SdlPictureUploads(w);
    Draw(w, 32, 24, q);
    EXPECT_EQ(before + 1, KWindowTest_SdlPictureUploads(w));
    ASSERT_TRUE(KWindowTest_SdlLastUploadRows(w, &top, &bottom));
    EXPECT_EQ(c.top, top);
    EXPECT_EQ(c.bottom, bottom);
    // Every pixel on screen is the picture's, changed and unchanged alike.
    EXPECT_TRUE(PumpUntil([&] {
      for (int row = 0; row < 24; ++row)
        for (int x = 0; x < 32; ++x)
          if (ScreenPixel(30 + x, 30 + row) != q.pixels[static_cast<std::size_t>((23 - row) * 32 + x)]) return false;
      return true;
    }));
  }
  K_DestroyWindow(w);
}

// On a whole scale (a 320x240 mode on the 1280x720 screen: three times, with bars of 160 pixels), the rows that
// changed are drawn alone, and the screen is every pixel what a whole drawing shows: the picture's pixel (x / 3,
// y / 3) inside, black in the bars.
TEST_F(SdlSmoke, ChangedRowsDrawnAloneShowAsTheWholePictureWould) {
  KWindowTest_SetDisplayModes({320, 240, 32});
  K_HWND w = nullptr;
  ASSERT_NO_FATAL_FAILURE(OpenFullScreen(320, 240, "rows-full", &w));
  Quadrants q = MakeQuadrants(320, 240);
  auto screenShowsPicture = [&] {
    XImage* image = XGetImage(display, DefaultRootWindow(display), 0, 0, 1280, 720, AllPlanes, ZPixmap);
    if (image == nullptr) return false;
    bool same = true;
    for (int y = 0; y < 720 && same; ++y)
      for (int x = 0; x < 1280 && same; ++x) {
        const bool inside = x >= 160 && x < 1120;
        const std::uint32_t want =
            inside ? q.pixels[static_cast<std::size_t>((239 - y / 3) * 320 + (x - 160) / 3)] & 0xFFFFFF : 0;
        same = (XGetPixel(image, x, y) & 0xFFFFFF) == want;
      }
    XDestroyImage(image);
    return same;
  };
  Draw(w, 320, 240, q);
  ASSERT_TRUE(PumpUntil(screenShowsPicture));
  struct Change {
    const char* name;
    std::vector<std::pair<int, int>> pixels;  // (x, screen row) set to the case's colour
  };
  const Change changes[] = {
      {"one pixel in the first row", {{0, 0}}},
      {"one pixel in the last row", {{319, 239}}},
      {"two rows apart", {{3, 50}, {300, 181}}},
      {"a row in the middle", {{160, 120}}},
  };
  std::uint32_t colour = 0x204060;
  int alone = 0;
  for (const Change& c : changes) {
    SCOPED_TRACE(c.name);
    colour += 0x030507;
    for (const auto& [x, row] : c.pixels) q.pixels[static_cast<std::size_t>((239 - row) * 320 + x)] = colour;
    Draw(w, 320, 240, q);
    alone += KWindowTest_SdlLastDrewRowsAlone(w) ? 1 : 0;
    EXPECT_TRUE(PumpUntil(screenShowsPicture));
  }
  // A window event (the window system's own) may make a drawing whole; once they are over, rows go alone.
  EXPECT_GT(alone, 0);
  K_DestroyWindow(w);
  K_ChangeDisplaySettingsA(nullptr, 0);
}

// A picture that fills the screen exactly is drawn without clearing first; a smaller one of another aspect drawn
// after it has black bars beside it, not what the larger picture left there.
TEST_F(SdlSmoke, BarsAreBlackOverWhatAnEarlierPictureLeftThere) {
  K_HWND w = nullptr;
  ASSERT_NO_FATAL_FAILURE(OpenFullScreen(1280, 720, "bars-full", &w));
  Draw(w, 1280, 720, MakeQuadrants(64, 48));
  ASSERT_TRUE(PumpUntil([&] { return ScreenPixel(80, 400) == 0x0000FF && ScreenPixel(1200, 400) == 0xFFFFFF; }));
  K_DEVMODEA mode{};
  mode.dmSize = sizeof mode;
  mode.dmPelsWidth = 640;
  mode.dmPelsHeight = 480;
  mode.dmBitsPerPel = 32;
  mode.dmFields = K_DM_PELSWIDTH | K_DM_PELSHEIGHT | K_DM_BITSPERPEL;
  ASSERT_EQ(K_ChangeDisplaySettingsA(&mode, K_CDS_FULLSCREEN), K_DISP_CHANGE_SUCCESSFUL);
  K_SetWindowPos(w, nullptr, 0, 0, 640, 480, K_SWP_NOZORDER);
  Quadrants q = MakeQuadrants(64, 48);
  std::fill(q.pixels.begin(), q.pixels.end(), 0x00FF00u);
  Draw(w, 640, 480, q);
  // 640x480 scales by 1.5 to 960x720, with bars of 160 pixels on each side.
  EXPECT_TRUE(PumpUntil([&] {
    return ScreenPixel(80, 400) == 0 && ScreenPixel(1200, 400) == 0 && ScreenPixel(640, 400) == 0x00FF00;
  })) << "bars: " << std::hex << ScreenPixel(80, 400) << " " << ScreenPixel(1200, 400);
  K_DestroyWindow(w);
  K_ChangeDisplaySettingsA(nullptr, 0);
}

TEST_F(SdlSmoke, FullScreenPictureIsScaledWithTheAspectKept) {
  // The X screen is 1280x720; a 640x480 mode scales by 1.5 to 960x720 with bars of 160 pixels on each side.
  K_HWND w = nullptr;
  ASSERT_NO_FATAL_FAILURE(OpenFullScreen(640, 480, "smoke-full", &w));
  Draw(w, 640, 480, MakeQuadrants(64, 48));
  struct Probe {
    int x, y;
    unsigned long color;
  };
  const Probe probes[] = {
      {80, 360, 0x000000},   {1200, 360, 0x000000},  // the bars
      {170, 10, 0xFF0000},   {1110, 10, 0x00FF00},   {170, 710, 0x0000FF}, {1110, 710, 0xFFFFFF},
      {630, 350, 0xFF0000},  {650, 370, 0xFFFFFF},   // either side of the picture's centre
  };
  EXPECT_TRUE(PumpUntil([&] {
    for (const Probe& p : probes)
      if (ScreenPixel(p.x, p.y) != p.color) return false;
    return true;
  })) << "pixels: bar " << std::hex << ScreenPixel(80, 360) << ", red " << ScreenPixel(170, 10) << ", white "
      << ScreenPixel(1110, 710);

  // Mouse positions come back through the scale.
  XTestFakeMotionEvent(display, -1, 160 + 150, 75, CurrentTime);
  EXPECT_TRUE(PumpUntil([&] { return Received("MOUSEMOVE 100,50"); }));
  K_DestroyWindow(w);
  K_ChangeDisplaySettingsA(nullptr, 0);
}

// A full-screen window that gets the desktop's mode back while active keeps showing its picture scaled, also when it
// repaints (as a game does when it gets the focus back, before it sets its mode again, and as its end gives the mode
// back before the window goes): never unscaled in a plain window. The first frame it presents at the desktop's mode
// shows it so, unscaled in a window of its size.
TEST_F(SdlSmoke, AFullScreenWindowGivenTheDesktopsModeStaysScaledUntilItPresentsAFrame) {
  K_HWND w = nullptr;
  ASSERT_NO_FATAL_FAILURE(OpenFullScreen(640, 480, "leaving-full", &w));
  const Quadrants q = MakeQuadrants(64, 48);
  Draw(w, 640, 480, q);
  auto shows = [&](int width, int height, int x, int y, unsigned long color) {
    XWindowAttributes a;
    const Window shown = FindXWindow("leaving-full");
    return shown != 0 && XGetWindowAttributes(display, shown, &a) && a.map_state == IsViewable &&
           a.width == width && a.height == height && ScreenPixel(x, y) == color;
  };
  ASSERT_TRUE(PumpUntil([&] { return shows(1280, 720, 1110, 710, 0xFFFFFF); })) << "full screen";
  ASSERT_EQ(w, K_GetForegroundWindow());

  ShownWindowsWatch watch(640, 480);
  watch.Start(display);
  ASSERT_EQ(K_ChangeDisplaySettingsA(nullptr, 0), K_DISP_CHANGE_SUCCESSFUL);
  Pump();
  K_InvalidateRect(w, nullptr, K_FALSE);
  K_PAINTSTRUCT paint{};
  ASSERT_NE(K_BeginPaint(w, &paint), nullptr);
  K_EndPaint(w, &paint);
  Pump();
  EXPECT_EQ("", watch.Unscaled()) << "before a frame";
  EXPECT_TRUE(shows(1280, 720, 1110, 710, 0xFFFFFF)) << "still full screen";

  Draw(w, 640, 480, q);
  EXPECT_TRUE(PumpUntil([&] { return shows(640, 480, 634, 474, 0xFFFFFF); })) << "in a window after a frame";
  K_DestroyWindow(w);
}

// A full-screen device's back buffer reaches the screen as the software picture does: the device sets its mode, its
// window then covers the screen and is shown full screen, the picture scaled with the aspect kept. A reset to a
// window shows the back buffer unscaled in a plain window of its size; a reset back to full screen scales it again.
// 16- and 32-bit back buffers alike.
TEST_F(SdlSmoke, AFullScreenDeviceIsScaledAsTheSoftwarePictureIsAlsoAfterAResetThroughAWindow) {
  K_TestD3D9SetProfile(K_D3D9Profile::Shaders);
  struct Probe {
    int x, y;
    unsigned long color;
  };
  // The X screen is 1280x720: 640x480 scales by 1.5 to 960x720, with bars of 160 pixels on each side.
  const std::vector<Probe> scaled = {
      {80, 360, 0x000000},  {1200, 360, 0x000000},  // the bars
      {170, 10, 0xFF0000},  {1110, 10, 0x00FF00},  {170, 710, 0x0000FF}, {1110, 710, 0xFFFFFF},
      {630, 350, 0xFF0000}, {650, 370, 0xFFFFFF},  // either side of the picture's centre
  };
  const std::vector<Probe> unscaled = {{5, 5, 0xFF0000},     {634, 5, 0x00FF00},   {5, 474, 0x0000FF},
                                       {634, 474, 0xFFFFFF}, {319, 239, 0xFF0000}, {320, 240, 0xFFFFFF}};
  for (const K_D3DFORMAT format : {K_D3DFMT_R5G6B5, K_D3DFMT_X8R8G8B8}) {
    SCOPED_TRACE(format == K_D3DFMT_R5G6B5 ? "R5G6B5" : "X8R8G8B8");
    K_HWND w = K_CreateWindowExA(K_WS_EX_TOPMOST, "SdlSmokeClass", "device-full", K_WS_POPUP | K_WS_VISIBLE, 0, 0,
                                 640, 480, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(w, nullptr);
    ASSERT_TRUE(PumpUntil([&] { return Viewable(FindXWindow("device-full")); }));
    K_IDirect3D9* d3d = K_Direct3DCreate9(K_D3D_SDK_VERSION);
    ASSERT_NE(d3d, nullptr);
    auto parameters = [&](bool windowed) {
      K_D3DPRESENT_PARAMETERS p{};
      p.BackBufferWidth = 640;
      p.BackBufferHeight = 480;
      p.BackBufferFormat = format;
      p.BackBufferCount = 1;
      p.SwapEffect = K_D3DSWAPEFFECT_COPY;
      p.hDeviceWindow = w;
      p.Windowed = windowed ? K_TRUE : K_FALSE;
      p.PresentationInterval = K_D3DPRESENT_INTERVAL_IMMEDIATE;
      return p;
    };
    K_D3DPRESENT_PARAMETERS p = parameters(false);
    K_IDirect3DDevice9* device = nullptr;
    ASSERT_EQ(d3d->CreateDevice(0, K_D3DDEVTYPE_HAL, w, K_D3DCREATE_SOFTWARE_VERTEXPROCESSING, &p, &device),
              K_D3D_OK);
    // Quadrants as MakeQuadrants draws them: red, green (top), blue, white (bottom); presented.
    auto presentQuadrants = [&] {
      const K_RECT quarters[] = {{0, 0, 320, 240}, {320, 0, 640, 240}, {0, 240, 320, 480}, {320, 240, 640, 480}};
      const K_D3DCOLOR colours[] = {0xFFFF0000u, 0xFF00FF00u, 0xFF0000FFu, 0xFFFFFFFFu};
      for (int i = 0; i < 4; ++i)
        EXPECT_EQ(device->Clear(1, &quarters[i], K_D3DCLEAR_TARGET, colours[i], 1.0f, 0), K_D3D_OK);
      EXPECT_EQ(device->Present(nullptr, nullptr, nullptr, nullptr), K_D3D_OK);
    };
    auto shows = [&](const std::vector<Probe>& probes, int width, int height) {
      XWindowAttributes a;
      const Window x = FindXWindow("device-full");
      if (x == 0 || !XGetWindowAttributes(display, x, &a) || a.width != width || a.height != height) return false;
      for (const Probe& probe : probes)
        if (ScreenPixel(probe.x, probe.y) != probe.color) return false;
      return true;
    };
    presentQuadrants();
    EXPECT_TRUE(PumpUntil([&] { return shows(scaled, 1280, 720); }))
        << "full screen: bar " << std::hex << ScreenPixel(80, 360) << ", red " << ScreenPixel(170, 10);

    p = parameters(true);
    ASSERT_EQ(device->Reset(&p), K_D3D_OK);
    presentQuadrants();
    EXPECT_TRUE(PumpUntil([&] { return shows(unscaled, 640, 480); }))
        << "in a window: " << std::hex << ScreenPixel(5, 5) << " " << ScreenPixel(634, 474);

    p = parameters(false);
    ASSERT_EQ(device->Reset(&p), K_D3D_OK);
    presentQuadrants();
    EXPECT_TRUE(PumpUntil([&] { return shows(scaled, 1280, 720); }))
        << "full screen again: bar " << std::hex << ScreenPixel(80, 360) << ", red " << ScreenPixel(170, 10);

    EXPECT_EQ(device->Release(), 0u);
    EXPECT_EQ(d3d->Release(), 0u);
    K_DestroyWindow(w);
  }
  K_TestD3D9Reset();
}

}  // namespace
