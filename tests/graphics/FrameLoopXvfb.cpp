// The frame of the headless frame-loop test in a real window: the engine started on the SDL backend against an X
// server (run under xvfb-run), the frame drawn and presented at the vertical-sync pace, and the window's area read
// back from the X server with XGetImage must equal the picture built from the pictures and the blend arithmetic.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

#include "FrameLoopScene.h"
#include "Library/Main/Windows/KvWindow.h"
#include "Platform/Window/KWindow.h"
#include "Platform/Window/KWindowTest.h"

// Last: Xlib's macros (None, Bool, Status) would otherwise reach the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

using namespace frameloop;

constexpr char kCaption[] = "frame-loop-xvfb";

class FrameLoopXvfb : public ::testing::Test {
 protected:
  void SetUp() override {
    display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr) << "no X server: run under xvfb-run";
    ASSERT_TRUE(KWindowTest_Reset("sdl"));
    ASSERT_STREQ(KWindowTest_BackendName(), "sdl");
  }
  void TearDown() override {
    TerminateEngine();
    KWindowTest_Reset("headless");
    if (display != nullptr) XCloseDisplay(display);
  }

  // Runs frames until the condition holds; the X server answers at its own pace, so the wait is bounded in time
  // but never a fixed sleep.
  bool FramesUntil(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      if (ProcessFrameMessages() != 0) return false;
      XSync(display, False);
      if (done()) return true;
      std::this_thread::yield();
    }
    return false;
  }

  Window FindXWindow(const char* title) {
    Window root = DefaultRootWindow(display), parent, *children = nullptr;
    unsigned count = 0;
    Window found = 0;
    if (XQueryTree(display, root, &root, &parent, &children, &count) == 0) return 0;
    for (unsigned i = 0; i < count && found == 0; ++i) {
      char* name = nullptr;
      if (XFetchName(display, children[i], &name) && name != nullptr) {
        if (std::strcmp(name, title) == 0) found = children[i];
        XFree(name);
      }
    }
    if (children != nullptr) XFree(children);
    return found;
  }

  bool Viewable(Window w) {
    XWindowAttributes a;
    return w != 0 && XGetWindowAttributes(display, w, &a) && a.map_state == IsViewable;
  }

  // The screen's pixels under the window's client area, 0x00RRGGBB, as the X server shows them.
  std::vector<std::uint32_t> Screenshot() {
    K_RECT client{};
    GetClientScreenRect(&client);
    XImage* image = XGetImage(display, DefaultRootWindow(display), client.left, client.top, kScreenW, kScreenH,
                              AllPlanes, ZPixmap);
    if (image == nullptr) return {};
    std::vector<std::uint32_t> pixels;
    pixels.reserve(static_cast<std::size_t>(kScreenW * kScreenH));
    for (int y = 0; y < kScreenH; ++y)
      for (int x = 0; x < kScreenW; ++x) pixels.push_back(static_cast<std::uint32_t>(XGetPixel(image, x, y) & 0xFFFFFF));
    XDestroyImage(image);
    return pixels;
  }

  Display* display = nullptr;
};

// The game's own depth, 16 bits, and 32 bits.
class FrameLoopXvfbDepth : public FrameLoopXvfb, public ::testing::WithParamInterface<int> {};

TEST_P(FrameLoopXvfbDepth, FrameInARealWindowEqualsTheExpectedPicture) {
  const int bits = GetParam();
  WinState.WindowMode = 1;
  // Without a window manager the window may never be told it is active: frames must not wait for that.
  WinState.RunWhileInactive = 1;
  SetWindowCaption(kCaption);
  ASSERT_EQ(0, SetScreenMode(kScreenW, kScreenH, bits, 0));
  ASSERT_EQ(0, InitializeEngine());
  ASSERT_EQ(0, SetWaitVSyncFlag(1));
  WriteFramePictures();
  const FrameGraphics graphics = LoadFrameGraphics();
  ASSERT_GT(graphics.opaque, 0);
  ASSERT_GT(graphics.alpha, 0);
  ASSERT_GT(graphics.small, 0);
  ASSERT_TRUE(FramesUntil([&] { return Viewable(FindXWindow(kCaption)); }));

  // The X server shows a present a little later: frames run until the screen holds the frame.
  const Canvas want = ExpectedFrame(bits);
  std::string difference = "no frame read back";
  const bool shown = FramesUntil([&] {
    if (DrawFrame(graphics) != 0 || PresentFrame() != 0) {
      difference = "a draw call or the present failed";
      return false;
    }
    XSync(display, False);
    difference = FirstDifference(Screenshot(), want);
    return difference.empty();
  });
  EXPECT_TRUE(shown) << difference;

  ASSERT_EQ(0, TerminateEngine());
}

INSTANTIATE_TEST_SUITE_P(Depths, FrameLoopXvfbDepth, ::testing::Values(16, 32));

}  // namespace
