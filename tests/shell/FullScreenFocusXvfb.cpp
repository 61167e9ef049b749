// A full-screen game that loses the focus under a real window manager (run under xvfb-run; the test starts the
// window manager on that X server itself): the engine runs full screen on the SDL backend, another program's
// window takes the focus, and the game must be iconified and paused with the desktop's mode back; when the player
// chooses it again (as a task bar does, through the window manager), it must be full screen again at the same
// scale, with its picture's contents, and running. The log shows both transitions. A game that switches to a
// window and back to full screen shows its picture unscaled in the window and scaled again after. Each on the
// software renderer and on every profile of the Direct3D 9 device, whose full-screen swap chain is shown as the
// software renderer's picture is.
#include <gtest/gtest.h>
#include <png.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>


#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "../images/ImageFixtures.h"
#include "../support/LogText.h"
#include "../support/WholeFile.h"
#include "Library/Main/KvGraphics.h"
#include "Library/Main/Windows/KvWindow.h"
#include "Platform/Graphics/KDirect3D9Test.h"
#include "Platform/Window/KWindow.h"
#include "Platform/Window/KWindowTest.h"

// The software renderer and the device's profiles (named before Xlib's None is a macro).
namespace {
struct Profile {
  const char* name;
  K_D3D9Profile profile;
};

const Profile kProfiles[] = {{"none", K_D3D9Profile::None},
                             {"fixed", K_D3D9Profile::Fixed},
                             {"shaders", K_D3D9Profile::Shaders},
                             {"ex", K_D3D9Profile::Ex}};

std::string ProfileName(const ::testing::TestParamInfo<Profile>& info) { return info.param.name; }
}  // namespace

// Last: Xlib's macros (None, Bool, Status) would otherwise reach the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "../support/XClientState.h"
#include "../support/XWindowSearch.h"

extern char** environ;

namespace {

constexpr char kCaption[] = "kelvo-focus-loss";
constexpr double kWait = 30;  // seconds the X server and the window manager get to answer, on a loaded machine too
constexpr int kScreenW = 1280;  // the X screen (see CMakeLists.txt)
constexpr int kScreenH = 720;
// The game's 640x480 picture scaled to the screen with its aspect kept: 960x720, centred.
constexpr int kPictureX = 160;
constexpr int kScale2 = 3;  // twice the scale, 1.5
constexpr std::uint32_t kBlue = 0x0000FF, kRed = 0xFF0000, kBlack = 0x000000;

constexpr char kReleased[] = "Direct3D9 DLL の解放 1\n";
constexpr char kDisplayAgain[] = "DirectDraw オブジェクトの取得を行います";
constexpr char kRestored[] = "グラフィックを復帰します\n";

// red.png: a 48x48 picture, all red.
bool WriteRedPicture() {
  std::vector<Bytes> rows(48);
  for (Bytes& row : rows)
    for (int i = 0; i < 48; ++i) row.insert(row.end(), {255, 0, 0});
  const Bytes red = MakePng(48, 48, PNG_COLOR_TYPE_RGB, 8, rows);
  return WriteWholeFile("red.png", red.data(), red.size());
}

std::vector<int> DisplayMode() {
  K_DEVMODEA mode{};
  if (K_EnumDisplaySettingsA(nullptr, K_ENUM_CURRENT_SETTINGS, &mode) == 0) return {};
  return {static_cast<int>(mode.dmPelsWidth), static_cast<int>(mode.dmPelsHeight)};
}

// The log with its line ends as "\n", from `at` on.
std::string LogFrom(std::size_t at) {
  std::string log;
  for (char c : ReadLog())
    if (c != '\r') log += c;
  return at < log.size() ? log.substr(at) : std::string();
}

// The game thread's frame steps, as the player sees them: whether one is running, and how many have ended.
std::atomic<bool> inFrameStep{false};
std::atomic<int> frameStepsEnded{0};

// The player at the desktop, on an X connection and a thread of its own (the game's frame step waits while the
// game is away): another program's window comes up and takes the focus; once the window manager holds the game
// iconified, the player looks at the desktop and the game, and then chooses the game again, as a task bar does.
struct Player {
  explicit Player(std::size_t logAt) : logBefore(logAt) {}
  ~Player() {
    if (display != nullptr) XCloseDisplay(display);
  }

  void Play() {
    display = XOpenDisplay(nullptr);
    if (display != nullptr) Away();
    done = true;
  }

  void Away() {
    const Window other =
        XCreateSimpleWindow(display, DefaultRootWindow(display), 100, 100, 300, 200, 0, 0, 0xFFFFFF);
    XStoreName(display, other, "another-program");
    XMapRaised(display, other);
    if (!Until(display, [&] { return Viewable(display, other); }, kWait)) return;
    XSetInputFocus(display, other, RevertToParent, CurrentTime);
    Window game = 0;
    iconified = Until(display, [&] {
      game = FindXClientByTitle(display, kCaption, false);
      return game != 0 && WmState(display, game) == IconicState && !Viewable(display, game);
    }, kWait);
    if (!iconified) return;
    // The game's frame step does not end while it is away (the step that handles the loss still does): many
    // round trips of the X server on end it is still the same step.
    paused = Until(display, [&] {
      const int steps = frameStepsEnded.load();
      for (int i = 0; i < 3000; ++i) XSync(display, False);
      return inFrameStep.load() && frameStepsEnded.load() == steps;
    }, kWait);
    modeWhileAway = DisplayMode();
    logWhileAway = LogFrom(logBefore);

    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = game;
    e.xclient.message_type = XInternAtom(display, "_NET_ACTIVE_WINDOW", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = 2;  // from a pager or task bar
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(display, DefaultRootWindow(display), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
    XFlush(display);
  }

  const std::size_t logBefore;
  Display* display = nullptr;
  std::atomic<bool> done{false};
  bool iconified = false;
  bool paused = false;
  std::vector<int> modeWhileAway;
  std::string logWhileAway;
};


class FullScreenXvfb : public ::testing::Test {
 protected:
  void SetUp() override {
    display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr) << "no X server: run under xvfb-run";
    XSetErrorHandler(IgnoreXError);
    ASSERT_EQ(kScreenW, DisplayWidth(display, DefaultScreen(display)));
    ASSERT_NO_FATAL_FAILURE(StartWindowManager());
    ASSERT_TRUE(KWindowTest_Reset("sdl"));
    ASSERT_STREQ(KWindowTest_BackendName(), "sdl");
  }
  void TearDown() override {
    TerminateEngine();
    K_TestD3D9Reset();
    KWindowTest_Reset("headless");
    if (windowManager > 0) {
      kill(windowManager, SIGTERM);
      waitpid(windowManager, nullptr, 0);
    }
    if (display != nullptr) XCloseDisplay(display);
  }

  // Starts the window manager on the test's X server and waits until it manages the screen: it then names its
  // check window on the root window. The name an earlier test's window manager left there goes first.
  void StartWindowManager() {
    const Atom check = XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", False);
    XDeleteProperty(display, DefaultRootWindow(display), check);
    XSync(display, False);
    char* argv[] = {const_cast<char*>(KELVO_TEST_WINDOW_MANAGER), const_cast<char*>("--sm-disable"), nullptr};
    ASSERT_EQ(0, posix_spawn(&windowManager, argv[0], nullptr, nullptr, argv, environ)) << argv[0];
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

  // Runs the game's frame steps until the condition holds, bounded in time.
  bool FramesUntil(const std::function<bool()>& done) {
    return Until(display, [&] {
      inFrameStep = true;
      const int result = ProcessFrameMessages();
      inFrameStep = false;
      ++frameStepsEnded;
      XSync(display, False);
      return result == 0 && done();
    }, kWait);
  }

  // The game's window on the X server: the client window with its title, inside the window manager's frame.
  Window GameWindow() { return FindXClientByTitle(display, kCaption); }

  // Whether the game's window is shown and covers the whole X screen, as a full-screen window does.
  bool GameFullScreen() {
    const Window w = GameWindow();
    XWindowAttributes a;
    if (w == 0 || !XGetWindowAttributes(display, w, &a) || a.map_state != IsViewable) return false;
    int x = 0, y = 0;
    Window child;
    XTranslateCoordinates(display, w, DefaultRootWindow(display), 0, 0, &x, &y, &child);
    return x == 0 && y == 0 && a.width == kScreenW && a.height == kScreenH;
  }

  // Colours equal at the game's 16-bit depth: each channel within what 5 or 6 bits keep.
  static bool Near(std::uint32_t a, std::uint32_t b) {
    for (int shift = 0; shift < 24; shift += 8) {
      const int d = static_cast<int>((a >> shift) & 0xFF) - static_cast<int>((b >> shift) & 0xFF);
      if (d > 8 || d < -8) return false;
    }
    return true;
  }

  // The screen's pixel at (x, y), 0x00RRGGBB.
  std::uint32_t ScreenPixel(int x, int y) {
    XImage* image = XGetImage(display, DefaultRootWindow(display), x, y, 1, 1, AllPlanes, ZPixmap);
    if (image == nullptr) return 0xFFFFFFFF;
    const auto pixel = static_cast<std::uint32_t>(XGetPixel(image, 0, 0) & 0xFFFFFF);
    XDestroyImage(image);
    return pixel;
  }

  // Draws one game frame (the back screen cleared to blue, the red picture at the top left, presented) and
  // looks at the screen: "" when it shows the frame at its scale, with the bars beside it, else what it shows.
  std::string DrawFrameAndLook(int graphic) {
    ClearDrawTarget(nullptr);
    DrawGraphicAt(0, 0, graphic, 0);
    PresentFrame();
    XSync(display, False);
    struct Sample {
      int x, y;  // in the game's 640x480
      std::uint32_t want;
    };
    const Sample samples[] = {{20, 20, kRed}, {44, 44, kRed}, {52, 20, kBlue}, {320, 240, kBlue}, {620, 460, kBlue}};
    std::string out;
    for (const Sample& s : samples) {
      const int sx = kPictureX + s.x * kScale2 / 2, sy = s.y * kScale2 / 2;
      const std::uint32_t got = ScreenPixel(sx, sy);
      if (!Near(got, s.want))
        out += "(" + std::to_string(sx) + "," + std::to_string(sy) + ")=" + std::to_string(got) + " ";
    }
    for (const int x : {kPictureX / 2, kScreenW - kPictureX / 2})
      if (!Near(ScreenPixel(x, kScreenH / 2), kBlack)) out += "no bar at x " + std::to_string(x) + " ";
    return out;
  }

  // As DrawFrameAndLook, for a game in a window: the frame unscaled in the game's 640x480 client area, wherever the
  // window manager put it.
  std::string DrawFrameAndLookInWindow(int graphic) {
    ClearDrawTarget(nullptr);
    DrawGraphicAt(0, 0, graphic, 0);
    PresentFrame();
    XSync(display, False);
    const Window w = GameWindow();
    XWindowAttributes a;
    if (w == 0 || !XGetWindowAttributes(display, w, &a)) return "no window";
    if (a.width != 640 || a.height != 480)
      return "a window of " + std::to_string(a.width) + "x" + std::to_string(a.height);
    int left = 0, top = 0;
    Window child;
    XTranslateCoordinates(display, w, DefaultRootWindow(display), 0, 0, &left, &top, &child);
    struct Sample {
      int x, y;
      std::uint32_t want;
    };
    const Sample samples[] = {{0, 0, kRed}, {47, 47, kRed}, {48, 0, kBlue}, {0, 48, kBlue}, {639, 479, kBlue}};
    std::string out;
    for (const Sample& s : samples) {
      const std::uint32_t got = ScreenPixel(left + s.x, top + s.y);
      if (!Near(got, s.want))
        out += "(" + std::to_string(s.x) + "," + std::to_string(s.y) + ")=" + std::to_string(got) + " ";
    }
    return out;
  }

  Display* display = nullptr;
  pid_t windowManager = 0;
};

class FullScreenFocusXvfb : public FullScreenXvfb, public ::testing::WithParamInterface<Profile> {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(FullScreenXvfb::SetUp());
    K_TestD3D9SetProfile(GetParam().profile);
  }
};

// A profile and the screen's colour depth.
class WindowSwitchXvfb : public FullScreenXvfb, public ::testing::WithParamInterface<std::tuple<Profile, int>> {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(FullScreenXvfb::SetUp());
    K_TestD3D9SetProfile(std::get<0>(GetParam()).profile);
  }
};

TEST_P(FullScreenFocusXvfb, FocusLossIconifiesAndPausesAndReturnIsFullScreenAgainAndRunning) {
  // A 48x48 red picture, loaded from its file: the device must restore its contents after the loss, the software
  // renderer keeps them.
  ASSERT_TRUE(WriteRedPicture());

  ASSERT_EQ(0, ChangeWindowMode(0));
  SetWindowCaption(kCaption);
  ASSERT_EQ(0, SetScreenMode(640, 480, 16, 60));
  ASSERT_EQ(0, InitializeEngine());
  SetClearColor(0, 0, 255);
  SelectDrawTarget(-2);
  const int graphic = LoadGraphicFile("red.png", 0);
  ASSERT_NE(-1, graphic);

  // Full screen and active under the window manager, the picture scaled to the screen with its aspect kept.
  std::string shown;
  ASSERT_TRUE(FramesUntil([&] {
    return (shown = DrawFrameAndLook(graphic)).empty() && GameFullScreen() && WinState.Active == 1;
  })) << "the game is not full screen and active: " << shown;
  ASSERT_EQ((std::vector<int>{640, 480}), DisplayMode());
  ASSERT_EQ(std::string(GetParam().name) != "none" ? 1 : 0, IsHardwareRendering());

  Player player(LogFrom(0).size());
  std::thread playing([&] { player.Play(); });
  const bool back = FramesUntil([&] {
    return player.done.load() && WinState.Active == 1 && K_IsIconic(WinState.MainWindow) == 0 && GameFullScreen();
  });
  playing.join();
  ASSERT_TRUE(player.iconified) << "the window manager did not iconify the game";
  EXPECT_TRUE(player.paused) << "the game's frames ran on while it was away";
  EXPECT_EQ((std::vector<int>{kScreenW, kScreenH}), player.modeWhileAway) << "the desktop has its mode back";
  EXPECT_NE(std::string::npos, player.logWhileAway.find(kReleased)) << player.logWhileAway;
  ASSERT_TRUE(back) << "the game did not come back full screen: active " << WinState.Active << ", iconic "
                    << K_IsIconic(WinState.MainWindow);
  EXPECT_EQ((std::vector<int>{640, 480}), DisplayMode()) << "at its mode again";
  EXPECT_EQ(NormalState, WmState(display, GameWindow()));
  const std::string afterReturn = LogFrom(player.logBefore + player.logWhileAway.size());
  if (std::string(GetParam().name) != "none") {
    EXPECT_EQ("", FirstMissing(afterReturn, {kDisplayAgain, kRestored})) << afterReturn;
  } else {
    // The software renderer lost nothing while away: nothing is loaded again.
    EXPECT_EQ("", FirstMissing(afterReturn, {kDisplayAgain})) << afterReturn;
    EXPECT_EQ(std::string::npos, afterReturn.find(kRestored)) << afterReturn;
  }

  // Frames run on: the frame, with the picture's contents, shows at the same scale as before.
  EXPECT_TRUE(FramesUntil([&] { return (shown = DrawFrameAndLook(graphic)).empty(); })) << shown;
  ASSERT_EQ(0, TerminateEngine());
}

// The engine's switch to a window and back to full screen: in the window the picture is unscaled in a client area
// of its size, and full screen again it is scaled and centred as before.
TEST_P(WindowSwitchXvfb, ASwitchToAWindowAndBackKeepsThePictureScaledAndCentred) {
  const int bits = std::get<1>(GetParam());
  ASSERT_TRUE(WriteRedPicture());
  ASSERT_EQ(0, ChangeWindowMode(0));
  SetWindowCaption(kCaption);
  ASSERT_EQ(0, SetScreenMode(640, 480, bits, 60));
  ASSERT_EQ(0, InitializeEngine());
  ASSERT_EQ(bits, QueryColorBitDepth());
  SetClearColor(0, 0, 255);
  SelectDrawTarget(-2);
  int graphic = LoadGraphicFile("red.png", 0);
  ASSERT_NE(-1, graphic);
  std::string shown;
  EXPECT_TRUE(FramesUntil([&] { return (shown = DrawFrameAndLook(graphic)).empty() && GameFullScreen(); }))
      << "full screen: " << shown;
  EXPECT_EQ((std::vector<int>{640, 480}), DisplayMode());

  ASSERT_EQ(0, ChangeWindowMode(1));
  EXPECT_EQ((std::vector<int>{kScreenW, kScreenH}), DisplayMode()) << "a window on the desktop's mode";
  graphic = LoadGraphicFile("red.png", 0);  // the mode change made graphics anew
  ASSERT_NE(-1, graphic);
  EXPECT_TRUE(FramesUntil([&] { return (shown = DrawFrameAndLookInWindow(graphic)).empty(); }))
      << "in a window: " << shown;

  ASSERT_EQ(0, ChangeWindowMode(0));
  // (A device made for the window takes the desktop's 32 bits, which the screen keeps: only the size is looked at.)
  EXPECT_EQ((std::vector<int>{640, 480}), DisplayMode());
  graphic = LoadGraphicFile("red.png", 0);
  ASSERT_NE(-1, graphic);
  EXPECT_TRUE(FramesUntil([&] { return (shown = DrawFrameAndLook(graphic)).empty() && GameFullScreen(); }))
      << "full screen again: " << shown;
  ASSERT_EQ(0, TerminateEngine());
}

INSTANTIATE_TEST_SUITE_P(Profiles, FullScreenFocusXvfb, ::testing::ValuesIn(kProfiles), ProfileName);
INSTANTIATE_TEST_SUITE_P(ProfilesAndDepths, WindowSwitchXvfb,
                         ::testing::Combine(::testing::ValuesIn(kProfiles), ::testing::Values(16, 32)),
                         [](const ::testing::TestParamInfo<std::tuple<Profile, int>>& info) {
                           return std::string(std::get<0>(info.param).name) + "_" +
                                  std::to_string(std::get<1>(info.param)) + "bits";
                         });

}  // namespace
