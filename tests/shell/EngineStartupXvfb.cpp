// The engine on the SDL window backend against a real X server (run under xvfb-run): start-up in window mode
// brings up a window the X server shows, frames run, a key pressed through XTest is seen by IsKeyPressed, and
// the end leaves no window behind, neither in the engine's window list nor on the X server.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

#include "Library/Main/KvInput.h"
#include "Library/Main/Windows/KvWindow.h"
#include "Platform/Window/KWindow.h"
#include "Platform/Window/KWindowTest.h"

// Last: Xlib's macros (None, Bool, Status) would otherwise reach the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include "../support/XWindowSearch.h"

namespace {

constexpr char kCaption[] = "engine-xvfb";
constexpr int kKeyCodeA = 0x1E;  // the engine's key code of A

class EngineStartupXvfb : public ::testing::Test {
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

  // Runs frames until the condition holds; the X server answers at its own pace, so the wait is bounded in
  // time but never a fixed sleep.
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

  Window FindXWindow(const char* title) { return FindXWindowByTitle(display, title); }

  bool Viewable(Window w) {
    XWindowAttributes a;
    return w != 0 && XGetWindowAttributes(display, w, &a) && a.map_state == IsViewable;
  }

  Display* display = nullptr;
};

TEST_F(EngineStartupXvfb, StartFramesKeyThroughXTestEnd) {
  WinState.WindowMode = 1;
  // Without a window manager the window may never be told it is active: frames must not wait for that.
  WinState.RunWhileInactive = 1;
  SetWindowCaption(kCaption);
  ASSERT_EQ(InitializeEngine(), 0);
  K_HWND window = WinState.MainWindow;
  ASSERT_NE(window, nullptr);

  Window x = 0;
  ASSERT_TRUE(FramesUntil([&] { return Viewable(x = FindXWindow(kCaption)); }));
  int frames = 0;
  ASSERT_TRUE(FramesUntil([&] { return ++frames >= 10; }));

  // Keys go to the window under the pointer and with the focus.
  K_RECT client{};
  GetClientScreenRect(&client);
  XTestFakeMotionEvent(display, -1, client.left + 20, client.top + 20, CurrentTime);
  XSetInputFocus(display, x, RevertToParent, CurrentTime);
  XSync(display, False);
  EXPECT_EQ(IsKeyPressed(kKeyCodeA), 0);
  const KeyCode a = XKeysymToKeycode(display, XK_a);
  XTestFakeKeyEvent(display, a, True, CurrentTime);
  EXPECT_TRUE(FramesUntil([] { return IsKeyPressed(kKeyCodeA) == 1; }));
  XTestFakeKeyEvent(display, a, False, CurrentTime);
  EXPECT_TRUE(FramesUntil([] { return IsKeyPressed(kKeyCodeA) == 0; }));

  ASSERT_EQ(TerminateEngine(), 0);
  EXPECT_FALSE(K_IsWindow(window));
  EXPECT_EQ(K_FindWindowA(WinState.ClassName, nullptr), nullptr);
  XSync(display, False);
  const Window left = FindXWindow(kCaption);
  EXPECT_TRUE(left == 0 || !Viewable(left));
}

}  // namespace
