// What a player sees of the game full screen, on the software renderer (KELVO_D3D9=none) and on every profile of the
// Direct3D 9 device (fixed, shaders, ex), on a 1280x1024 X screen with a window manager and without one (run under
// xvfb-run; the test starts the window manager on that X server itself). The game's window covers the whole screen,
// is full screen to the window manager, and shows the title's 640x480 frame scaled to 1280x960 between black bars of
// 32 rows, pixel for pixel the game's own frame (its screenshot) scaled; the same after another program took the focus
// and the game got it back. Escape then ends the game with 0. From the focus's loss to the game's end the screen never
// shows the frame unscaled in a plain window: no window of the picture's size or larger but smaller than the screen is
// shown on it.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "EndToEndGame.h"
#include "EndToEndPlan.h"

// Last: Xlib's macros (None, Bool, Status) would otherwise reach the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include "../support/XClientState.h"
#include "../support/XShownWindows.h"
#include "../support/XWindowSearch.h"

extern char** environ;

using namespace endtoend;

namespace {

constexpr char kCaption[] = "Pindro";
constexpr double kWait = 60;  // seconds the game, the X server and the window manager get to answer
constexpr int kScreenW = 1280, kScreenH = 1024;  // the X screen (see CMakeLists.txt)
constexpr int kScale = 2;                         // 640x480 to 1280x960
constexpr int kBar = (kScreenH - 480 * kScale) / 2;
constexpr int kPromptTop = 160, kPromptBottom = 240;  // the title's blinking prompt: rows left out

// Whether the window carries _NET_WM_STATE_FULLSCREEN.
bool MarkedFullScreen(Display* display, Window w) {
  const Atom state = XInternAtom(display, "_NET_WM_STATE", False);
  const Atom fullScreen = XInternAtom(display, "_NET_WM_STATE_FULLSCREEN", False);
  Atom type;
  int format;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  bool marked = false;
  if (XGetWindowProperty(display, w, state, 0, 32, False, XA_ATOM, &type, &format, &count, &after, &data) ==
          Success &&
      data != nullptr && format == 32)
    for (unsigned long i = 0; i < count; ++i) marked = marked || reinterpret_cast<Atom*>(data)[i] == fullScreen;
  if (data != nullptr) XFree(data);
  return marked;
}

// How often `text` occurs in the game's log (its own lines are code page 932; the ones looked for are ASCII).
int CountInLog(const std::string& text) {
  std::ifstream file("Log.txt", std::ios::binary);
  std::stringstream log;
  log << file.rdbuf();
  const std::string all = log.str();
  int count = 0;
  for (std::size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++count;
  return count;
}

// The game's release of Direct3D when it loses the focus, and its new start of DirectDraw when it comes back.
constexpr char kReleased[] = "Direct3D9 DLL";
constexpr char kStarted[] = "DirectDraw";

struct Profile {
  const char* name;
};
const Profile kProfiles[] = {{"none"}, {"fixed"}, {"shaders"}, {"ex"}};

class FullScreenRun : public ::testing::TestWithParam<std::tuple<Profile, bool>> {
 protected:
  void SetUp() override {
    display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr) << "no X server: run under xvfb-run";
    XSetErrorHandler(IgnoreXError);
    ASSERT_EQ(kScreenW, DisplayWidth(display, DefaultScreen(display)));
    ASSERT_EQ(kScreenH, DisplayHeight(display, DefaultScreen(display)));
    // An earlier window manager's name on the root window would make the game believe one runs.
    XDeleteProperty(display, DefaultRootWindow(display), XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", False));
    XSync(display, False);
    if (WithWindowManager()) {
      ASSERT_NO_FATAL_FAILURE(StartWindowManager());
    }
  }
  void TearDown() override {
    if (game > 0) {
      kill(game, SIGKILL);
      waitpid(game, nullptr, 0);
    }
    if (windowManager > 0) {
      kill(windowManager, SIGTERM);
      waitpid(windowManager, nullptr, 0);
    }
    if (display != nullptr) XCloseDisplay(display);
  }

  bool WithWindowManager() const { return std::get<1>(GetParam()); }

  // Starts the window manager and waits until it manages the screen: it then names its check window on the root.
  void StartWindowManager() {
    char* argv[] = {const_cast<char*>(KELVO_TEST_WINDOW_MANAGER), const_cast<char*>("--sm-disable"), nullptr};
    ASSERT_EQ(0, posix_spawn(&windowManager, argv[0], nullptr, nullptr, argv, environ)) << argv[0];
    const Atom check = XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", False);
    ASSERT_TRUE(Until(display, [&] {
      Atom type;
      int format;
      unsigned long count = 0, after = 0;
      unsigned char* data = nullptr;
      const bool named = XGetWindowProperty(display, DefaultRootWindow(display), check, 0, 1, False, XA_WINDOW,
                                            &type, &format, &count, &after, &data) == Success &&
                         count == 1;
      if (data != nullptr) XFree(data);
      return named;
    }, kWait)) << "the window manager does not start";
  }

  Window GameWindow() { return FindXClientByTitle(display, kCaption); }

  // What the player sees, "" when it is the game full screen with `frame` scaled between the bars, else the first
  // things that differ.
  std::string Look(const Picture& frame) {
    const Window w = GameWindow();
    XWindowAttributes a;
    if (w == 0 || !XGetWindowAttributes(display, w, &a) || a.map_state != IsViewable) return "no game window shown";
    int x = 0, y = 0;
    Window child;
    XTranslateCoordinates(display, w, DefaultRootWindow(display), 0, 0, &x, &y, &child);
    if (x != 0 || y != 0 || a.width != kScreenW || a.height != kScreenH)
      return "a window of " + std::to_string(a.width) + "x" + std::to_string(a.height) + " at " + std::to_string(x) +
             "," + std::to_string(y);
    if (WithWindowManager() && !MarkedFullScreen(display, w)) return "no _NET_WM_STATE_FULLSCREEN";
    XImage* image = XGetImage(display, DefaultRootWindow(display), 0, 0, kScreenW, kScreenH, AllPlanes, ZPixmap);
    if (image == nullptr) return "no screen image";
    std::string out;
    int differing = 0;
    auto note = [&](int sx, int sy, unsigned long got, unsigned long want) {
      if (++differing <= 4) {
        char text[80];
        std::snprintf(text, sizeof text, "(%d,%d) %06lx, not %06lx; ", sx, sy, got, want);
        out += text;
      }
    };
    for (int sy = 0; sy < kScreenH; ++sy) {
      const bool bar = sy < kBar || sy >= kScreenH - kBar;
      const int fy = (sy - kBar) / kScale;
      if (!bar && fy >= kPromptTop && fy < kPromptBottom) continue;
      for (int sx = 0; sx < kScreenW; ++sx) {
        unsigned long want = 0;
        if (!bar) {
          const std::uint8_t* c = frame.At(sx / kScale, fy);
          want = static_cast<unsigned long>(c[0]) << 16 | static_cast<unsigned long>(c[1]) << 8 | c[2];
        }
        const unsigned long got = XGetPixel(image, sx, sy) & 0xFFFFFF;
        if (got != want) note(sx, sy, got, want);
      }
    }
    XDestroyImage(image);
    if (differing > 0) out += std::to_string(differing) + " pixels differ";
    return out;
  }

  // Another program's window takes the focus; the game lets Direct3D go (the log says so) and, under a window
  // manager, is iconified. Then the player chooses the game again: through the window manager, as a task bar does,
  // or, without one, by giving its window the focus.
  void LoseAndRegainTheFocus() {
    const Window other = XCreateSimpleWindow(display, DefaultRootWindow(display), 100, 100, 300, 200, 0, 0, 0xFFFFFF);
    XStoreName(display, other, "another-program");
    XMapRaised(display, other);
    ASSERT_TRUE(Until(display, [&] { return Viewable(display, other); }, kWait));
    const Window gameWindow = GameWindow();
    ASSERT_NE(0u, gameWindow);
    const int started = CountInLog(kStarted);
    XSetInputFocus(display, other, RevertToParent, CurrentTime);
    ASSERT_TRUE(Until(display, [&] { return CountInLog(kReleased) > 0; }, kWait)) << "the game kept Direct3D";
    if (WithWindowManager()) {
      ASSERT_TRUE(Until(display, [&] {
        return WmState(display, gameWindow) == IconicState && !Viewable(display, gameWindow);
      }, kWait)) << "the window manager did not iconify the game";
      XEvent e{};
      e.xclient.type = ClientMessage;
      e.xclient.window = gameWindow;
      e.xclient.message_type = XInternAtom(display, "_NET_ACTIVE_WINDOW", False);
      e.xclient.format = 32;
      e.xclient.data.l[0] = 2;  // from a pager or task bar
      e.xclient.data.l[1] = CurrentTime;
      XSendEvent(display, DefaultRootWindow(display), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
    } else {
      XSetInputFocus(display, gameWindow, RevertToParent, CurrentTime);
    }
    XFlush(display);
    ASSERT_TRUE(Until(display, [&] { return CountInLog(kStarted) > started; }, kWait)) << "the game did not come back";
    XDestroyWindow(display, other);
  }

  // Escape, held as the player holds it until the game has read it in a frame, ends the game; its exit status, or -1
  // when it did not end.
  int EndGame() {
    const KeyCode escape = XKeysymToKeycode(display, XK_Escape);
    int status = 0;
    XTestFakeKeyEvent(display, escape, True, CurrentTime);
    const bool ended = Until(display, [&] { return waitpid(game, &status, WNOHANG) == game; }, kWait);
    XTestFakeKeyEvent(display, escape, False, CurrentTime);
    XSync(display, False);
    if (!ended) return -1;
    game = 0;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  Display* display = nullptr;
  pid_t windowManager = 0;
  pid_t game = 0;
};

TEST_P(FullScreenRun, TheTitleFillsTheScreenScaledAlsoAfterAFocusLoss) {
  const std::string profile = std::get<0>(GetParam()).name;
  const std::string shot = "title-" + profile + (WithWindowManager() ? "-wm" : "") + ".png";
  std::remove(shot.c_str());
  std::remove("Log.txt");
  setenv("KELVO_D3D9", profile.c_str(), 1);
  game = StartGameWith("", std::to_string(kTitleShot) + ":" + shot);
  unsetenv("KELVO_D3D9");
  ASSERT_GT(game, 0) << "the game did not start";
  Picture frame;
  ASSERT_TRUE(Until(display, [&] { return ReadPicture(shot, &frame); }, kWait)) << "no screenshot of the title";
  ASSERT_EQ(640, frame.width);
  ASSERT_EQ(480, frame.height);

  std::string seen;
  EXPECT_TRUE(Until(display, [&] { return (seen = Look(frame)).empty(); }, kWait)) << "at the start: " << seen;
  ShownWindowsWatch watch(640, 480);
  watch.Start(display);
  ASSERT_NO_FATAL_FAILURE(LoseAndRegainTheFocus());
  EXPECT_TRUE(Until(display, [&] { return (seen = Look(frame)).empty(); }, kWait))
      << "after the focus came back: " << seen;
  EXPECT_EQ("", watch.Unscaled()) << "while the focus came back";
  EXPECT_EQ(0, EndGame()) << "Escape did not end the game with 0";
  EXPECT_EQ("", watch.Unscaled()) << "while the game ended";
}

INSTANTIATE_TEST_SUITE_P(ProfilesAndWindowManagers, FullScreenRun,
                         ::testing::Combine(::testing::ValuesIn(kProfiles), ::testing::Values(false, true)),
                         [](const ::testing::TestParamInfo<std::tuple<Profile, bool>>& info) {
                           return std::string(std::get<0>(info.param).name) +
                                  (std::get<1>(info.param) ? "_window_manager" : "_no_window_manager");
                         });

}  // namespace
