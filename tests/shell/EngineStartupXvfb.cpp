// The engine on the SDL window backend against a real X server (run under xvfb-run): start-up in window mode
// brings up a window the X server shows, frames run, a key pressed through XTest is seen by IsKeyPressed, and
// the end leaves no window behind, neither in the engine's window list nor on the X server. Typed text reaches
// the input ring, editing events SDL delivers become a composition and its result, a click on the drawn menu bar
// gives its command, and a see-through layered window is shaped by the colour key.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

#include <string>
#include <vector>

#include <SDL.h>

#include "Library/Main/KvGraphics.h"
#include "Library/Main/KvInput.h"
#include "Library/Main/KvInputString.h"
#include "Library/Main/KvString.h"
#include "Library/Main/Windows/KvWindow.h"
#include "Platform/Window/KWindow.h"
#include "Platform/Window/KWindowInternal.h"
#include "Platform/Window/KWindowTest.h"

// Last: Xlib's macros (None, Bool, Status) would otherwise reach the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/shape.h>
#include <X11/keysym.h>

#include "../support/XWindowSearch.h"

namespace {

constexpr char kCaption[] = "engine-xvfb";
constexpr int kKeyCodeA = 0x1E;  // the engine's key code of A

class EngineStartupXvfb : public ::testing::Test {
 protected:
  void SetUp() override {
    // One connection for the whole program: the X server starts afresh whenever its last client leaves, and a
    // test arriving in that moment would find no server.
    static Display* shared = XOpenDisplay(nullptr);
    display = shared;
    ASSERT_NE(display, nullptr) << "no X server: run under xvfb-run";
    ASSERT_TRUE(KWindowTest_Reset("sdl"));
    ASSERT_STREQ(KWindowTest_BackendName(), "sdl");
  }
  void TearDown() override {
    TerminateEngine();
    KWindowTest_Reset("headless");
  }

  // Runs frames until the condition holds; the X server answers at its own pace, so the wait is bounded in
  // time but never a fixed sleep.
  bool FramesUntil(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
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

  // Starts the engine in window mode under `caption` and runs frames until the X server shows its window.
  Window StartShown(const char* caption) {
    WinState.WindowMode = 1;
    WinState.RunWhileInactive = 1;
    SetWindowCaption(caption);
    if (InitializeEngine() != 0) return 0;
    Window x = 0;
    if (!FramesUntil([&] { return Viewable(x = FindXWindow(caption)); })) return 0;
    return x;
  }

  // The bytes the input ring holds, taken out.
  static std::string RingBytes() {
    std::string bytes;
    unsigned char c[2];
    for (int n; (n = TakeInputChar(c, 1)) > 0;) bytes.append(reinterpret_cast<char*>(c), static_cast<std::size_t>(n));
    return bytes;
  }

  void Click(int screenX, int screenY) {
    XTestFakeMotionEvent(display, -1, screenX, screenY, CurrentTime);
    XTestFakeButtonEvent(display, 1, True, CurrentTime);
    XTestFakeButtonEvent(display, 1, False, CurrentTime);
    XSync(display, False);
  }

  Display* display = nullptr;
};

// The SDL window showing the engine's window, found by its title.
SDL_Window* SdlWindowTitled(const char* title) {
  for (Uint32 id = 1; id < 1000; ++id) {
    SDL_Window* w = SDL_GetWindowFromID(id);
    if (w != nullptr && std::strcmp(SDL_GetWindowTitle(w), title) == 0) return w;
  }
  return nullptr;
}

std::vector<K_WPARAM> menuCommands;
void RecordMenuCommand(K_WPARAM wParam) { menuCommands.push_back(wParam); }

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

TEST_F(EngineStartupXvfb, TypedTextAndCompositionsReachTheRingInCodePage932) {
  SetTextCharSet(1);
  TextInput.UseIme = 1;
  const char kTitle[] = "engine-xvfb-text";
  const Window x = StartShown(kTitle);
  ASSERT_NE(x, 0u);
  K_RECT client{};
  GetClientScreenRect(&client);
  XTestFakeMotionEvent(display, -1, client.left + 20, client.top + 20, CurrentTime);
  XSetInputFocus(display, x, RevertToParent, CurrentTime);
  XSync(display, False);
  RingBytes();
  for (KeySym sym : {XK_k, XK_a}) {
    const KeyCode code = XKeysymToKeycode(display, sym);
    XTestFakeKeyEvent(display, code, True, CurrentTime);
    XTestFakeKeyEvent(display, code, False, CurrentTime);
  }
  std::string typed;
  EXPECT_TRUE(FramesUntil([&] { return (typed += RingBytes()).size() >= 2; }));
  EXPECT_EQ(typed, "ka");

  // Editing events as an input method hands them to SDL: a composition, then its result.
  SDL_Window* sdl = SdlWindowTitled(kTitle);
  ASSERT_NE(sdl, nullptr);
  SDL_Event edit{};
  edit.type = SDL_TEXTEDITING;
  edit.edit.windowID = SDL_GetWindowID(sdl);
  std::strcpy(edit.edit.text, "\xE3\x81\xAB\xE3\x81\xBB\xE3\x82\x93");  // "nihon" in kana
  edit.edit.start = 3;
  edit.edit.length = 0;
  ASSERT_EQ(SDL_PushEvent(&edit), 1);
  EXPECT_TRUE(FramesUntil([] { return TextInput.Composing == 1; }));
  EXPECT_EQ(std::string(TextInput.Composition), "\x82\xC9\x82\xD9\x82\xF1");
  EXPECT_EQ(TextInput.CompositionCursor, 3);
  SDL_Event result{};
  result.type = SDL_TEXTINPUT;
  result.text.windowID = SDL_GetWindowID(sdl);
  std::strcpy(result.text.text, "\xE6\x97\xA5\xE6\x9C\xAC");  // "Japan"
  ASSERT_EQ(SDL_PushEvent(&result), 1);
  std::string committed;
  EXPECT_TRUE(FramesUntil([&] { return (committed += RingBytes()).size() >= 4; }));
  EXPECT_EQ(committed, "\x93\xFA\x96\x7B");
  EXPECT_EQ(TextInput.Composing, 0);
}

TEST_F(EngineStartupXvfb, ClickOnTheMenuBarGivesItsCommand) {
  K_HMENU bar = K_CreateMenu();
  K_HMENU game = K_CreatePopupMenu();
  K_AppendMenuA(game, K_MF_STRING, 40001, "Start");
  K_AppendMenuA(game, K_MF_STRING, 40002, "Quit");
  K_AppendMenuA(bar, K_MF_POPUP, reinterpret_cast<K_UINT_PTR>(game), "Game");
  WinState.Menu = bar;
  WinState.MenuInUse = 1;
  WinState.MenuCommandCallback = RecordMenuCommand;
  menuCommands.clear();
  ASSERT_NE(StartShown("engine-xvfb-menu"), 0u);
  int frames = 0;
  ASSERT_TRUE(FramesUntil([&] { return ++frames >= 5; }));
  K_RECT client{}, item{};
  GetClientScreenRect(&client);
  ASSERT_TRUE(KWindowTest_MenuBarItemRect(WinState.MainWindow, 0, &item));
  Click(client.left + (item.left + item.right) / 2, client.top - kMenuBarHeight / 2);
  int barItem = -1;
  std::vector<int> open;
  ASSERT_TRUE(FramesUntil([&] { return KWindowTest_MenuState(WinState.MainWindow, &barItem, &open) && !open.empty(); }));
  K_RECT entry{};
  ASSERT_TRUE(KWindowTest_MenuEntryRect(WinState.MainWindow, 0, 1, &entry));
  Click(client.left + (entry.left + entry.right) / 2, client.top - kMenuBarHeight + (entry.top + entry.bottom) / 2);
  EXPECT_TRUE(FramesUntil([] { return !menuCommands.empty(); }));
  EXPECT_EQ(menuCommands, std::vector<K_WPARAM>{40002});
}

TEST_F(EngineStartupXvfb, LayeredWindowIsShapedByTheKey) {
  WinState.LayeredColorKey = 1;
  WinState.LayeredPerPixelAlpha = 1;
  const Window x = StartShown("engine-xvfb-layered");
  ASSERT_NE(x, 0u);
  int event = 0, error = 0;
  ASSERT_TRUE(XShapeQueryExtension(display, &event, &error)) << "the X server cannot shape windows";
  // Black, the transparent colour, everywhere but one box.
  SelectDrawTarget(-2);
  SetClearColor(0, 0, 0);
  K_RECT window{}, client{};
  K_GetWindowRect(WinState.MainWindow, &window);
  GetClientScreenRect(&client);
  const int top = client.top - window.top;  // the caption's rows in the layered picture
  auto inside = [&](int wx, int wy) {
    int count = 0, ordering = 0;
    XRectangle* rects = XShapeGetRectangles(display, x, ShapeBounding, &count, &ordering);
    bool in = false;
    for (int i = 0; i < count; ++i)
      in = in || (wx >= rects[i].x && wx < rects[i].x + rects[i].width && wy >= rects[i].y &&
                  wy < rects[i].y + rects[i].height);
    if (rects != nullptr) XFree(rects);
    return in;
  };
  ASSERT_TRUE(FramesUntil([&] {
    ClearDrawTarget(nullptr);
    DrawRectangle(100, 100, 200, 150, PackScreenColor(255, 255, 255), 1);
    PresentFrame();
    return inside(150, top + 120);
  }));
  EXPECT_FALSE(inside(20, top + 20));    // keyed
  EXPECT_FALSE(inside(300, top + 300));  // keyed
  EXPECT_FALSE(inside(150, 2));          // the caption's rows
  EXPECT_TRUE(inside(100, top + 100));
  EXPECT_FALSE(inside(200, top + 150));  // the box's right and bottom edges are outside it
}

}  // namespace
