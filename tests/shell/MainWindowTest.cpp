// The main window: class and caption defaults, the scaled and centred client area, the move onto the desktop,
// the mode switch, the scale rules, the set position, settings made before start-up, what start-up and shut-down
// carry (file handles, the hook library's file) and COM for the main thread.
#include <sys/stat.h>

#include <cstdio>
#include <string>

#include "../support/WholeFile.h"
#include "Library/Main/KvGraphicsInternal.h"
#include "Library/Main/KvHandle.h"
#include "Library/Main/KvString.h"
#include "Platform/Kernel/KKernel.h"
#include "ShellWindowFixture.h"

namespace {

class MainWindowTest : public ShellWindowFixture {};

TEST_F(MainWindowTest, ClassNameAndCaptionDefaults) {
  struct Case {
    const char* caption;  // set before start-up, NULL for none
    const char* className;
    const char* windowText;
  };
  const Case cases[] = {{nullptr, "K460215V", "Kelvo"}, {"Pindro", "Pindro", "Pindro"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.className);
    TearDown();
    SetUp();
    if (c.caption != nullptr) SetWindowCaption(c.caption);
    StartWindowed();
    EXPECT_STREQ(WinState.ClassName, c.className);
    char text[64] = {};
    K_GetWindowTextA(WinState.MainWindow, text, sizeof text);
    EXPECT_STREQ(text, c.windowText);
    EXPECT_EQ(K_FindWindowA(c.className, nullptr), WinState.MainWindow);
  }
}

TEST_F(MainWindowTest, CaptionIsCutAtACharacterBoundary) {
  SetTextCharSet(1);
  std::string text(254, 'a');
  text += "\x82\xA0";  // a double-byte character in bytes 254 and 255
  SetWindowCaption(text.c_str());
  EXPECT_EQ(std::string(WinState.Caption), std::string(254, 'a'));
}

TEST_F(MainWindowTest, ScaledClientAreaIsCentredByItsOuterRectangle) {
  StartWindowed(2);
  K_RECT client{};
  K_GetClientRect(WinState.MainWindow, &client);
  EXPECT_EQ(client.right, 1280);
  EXPECT_EQ(client.bottom, 960);
  K_RECT outer{0, 0, 1280, 960};
  K_AdjustWindowRectEx(&outer, ComposeWindowStyle(), 0, ComposeWindowExStyle());
  const int ow = outer.right - outer.left, oh = outer.bottom - outer.top;
  K_RECT window{};
  K_GetWindowRect(WinState.MainWindow, &window);
  EXPECT_EQ(window.left, outer.left + (1920 - ow) / 2);
  EXPECT_EQ(window.top, outer.top + (1080 - oh) / 2);
  EXPECT_EQ(window.right - window.left, ow);
}

TEST_F(MainWindowTest, ClientAreaOffTheDesktopIsMovedToZero) {
  KWindowTest_SetDesktop(640, 480, 32);  // the frame pushes the client area left of and above the desktop
  StartWindowed();
  K_POINT origin{0, 0};
  K_ClientToScreen(WinState.MainWindow, &origin);
  EXPECT_EQ(origin.x, 0);
  EXPECT_EQ(origin.y, 0);
  EXPECT_EQ(WinState.ClientRect.left, 0);
  EXPECT_EQ(WinState.ClientRect.top, 0);
  EXPECT_EQ(WinState.ClientRect.right, 640);
}

TEST_F(MainWindowTest, ChangeWindowModeNoOpSwitchAndRefusal) {
  struct Case {
    const char* name;
    int to;
    std::vector<DisplayModeInfo> modes;
    int result;
    int modeAfter;
    int rebuilds;
  };
  const Case cases[] = {
      {"already windowed", 1, {}, 0, 1, 0},
      {"full screen offered", 0, {{800, 600, 32, 60}, {640, 480, 16, 60}}, 0, 0, 1},
      {"full screen size missing", 0, {{800, 600, 32, 60}}, -1, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    StartWindowed();
    ShellFakes.DisplayModes = c.modes;
    EXPECT_EQ(ChangeWindowMode(c.to), c.result);
    EXPECT_EQ(WinState.WindowMode, c.modeAfter);
    EXPECT_EQ(CountShellFakeCalls("ApplyScreenModeChange(1)"), c.rebuilds);
    EXPECT_EQ(WinState.ModeChangeRunning, 0);
    if (c.modeAfter == 0) {
      const auto style = static_cast<K_DWORD>(K_GetWindowLongA(WinState.MainWindow, K_GWL_STYLE));
      EXPECT_EQ(style & K_WS_CAPTION, 0u);
      EXPECT_NE(style & K_WS_POPUP, 0u);
      K_RECT window{};
      K_GetWindowRect(WinState.MainWindow, &window);
      EXPECT_EQ(window.right - window.left, 640);
      EXPECT_EQ(window.bottom - window.top, 480);
    }
  }
}

TEST_F(MainWindowTest, ChangeWindowModeBeforeTheWindowOnlyStoresTheMode) {
  EXPECT_EQ(ChangeWindowMode(1), 0);
  EXPECT_EQ(WinState.WindowMode, 1);
  EXPECT_TRUE(ShellFakes.Calls.empty());
}

TEST_F(MainWindowTest, SetWindowScaleRules) {
  struct Case {
    double x, y;
    double wantX, wantY;
  };
  const Case cases[] = {{2, 0, 2, 2}, {1.5, 3, 1.5, 3}, {-1, 2, 1, 2}, {0.5, -4, 0.5, 0.5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.x);
    WinState.ScaleX = WinState.ScaleY = 1;
    WinState.ClientSizeSet = 1;
    WinState.WindowMode = 1;
    EXPECT_EQ(SetWindowScale(c.x, c.y), 0);
    double x = 0, y = 0;
    EXPECT_EQ(GetWindowScale(&x, &y), c.wantX);
    EXPECT_EQ(x, c.wantX);
    EXPECT_EQ(y, c.wantY);
    EXPECT_EQ(WinState.ClientSizeSet, 0);
  }
  // Full screen always reads 1.
  WinState.WindowMode = 0;
  double x = 0, y = 0;
  EXPECT_EQ(GetWindowScale(&x, &y), 1);
  EXPECT_EQ(y, 1);
}

TEST_F(MainWindowTest, SettingsMadeBeforeStartUpSurviveIt) {
  SetWindowCaption("Game");
  WinState.RunWhileInactive = 1;
  WinState.KeepWindowOnClose = 1;
  WinState.ModeSwitchAllowed = 1;
  WinState.ComInitialised = 1;
  WinState.Quit = 1;  // not a setting: start-up clears it
  WinState.WheelTotal = 7;
  StartWindowed(1.5);
  EXPECT_STREQ(WinState.Caption, "Game");
  EXPECT_EQ(WinState.CaptionSet, 1);
  EXPECT_EQ(WinState.RunWhileInactive, 1);
  EXPECT_EQ(WinState.KeepWindowOnClose, 1);
  EXPECT_EQ(WinState.ModeSwitchAllowed, 1);
  EXPECT_EQ(WinState.ComInitialised, 1);
  EXPECT_EQ(WinState.ScaleX, 1.5);
  EXPECT_EQ(WinState.Quit, 0);
  EXPECT_EQ(WinState.WheelTotal, 0);
  EXPECT_EQ(WinState.Active, 1);
  EXPECT_EQ(WinState.MainThreadId, K_GetCurrentThreadId());
  WinState.ComInitialised = 0;
}

// A position set for the window holds for one sizing: FitWindowToClientSize moves the window there and uses the
// position up, unless engine start-up or a screen mode change runs, which size the window more than once. Then a
// layered window, whose picture covers the whole window, takes the screen's size and the caption's rows.
TEST_F(MainWindowTest, SetPositionHoldsThroughStartUpAndModeChanges) {
  StartWindowed();
  enum class Running { kNothing, kStartUp, kWindowModeSwitch, kScreenModeChange };
  struct Case {
    const char* name;
    Running running;
    int colourKey, perPixelAlpha;
    int preset;
    int flagAfter;
    bool screenSized;  // the screen's size and the caption's height, not the frame around 640x480
  };
  const Case cases[] = {
      {"nothing runs", Running::kNothing, 0, 0, 0, 0, false},
      {"nothing runs, layered", Running::kNothing, 1, 0, 0, 0, false},
      {"start-up", Running::kStartUp, 0, 0, 0, 1, false},
      {"start-up, colour key", Running::kStartUp, 1, 0, 0, 1, true},
      {"window mode switch", Running::kWindowModeSwitch, 0, 0, 0, 1, false},
      {"window mode switch, per-pixel alpha", Running::kWindowModeSwitch, 0, 1, 0, 1, true},
      {"screen mode change", Running::kScreenModeChange, 0, 0, 0, 1, false},
      {"screen mode change, colour key", Running::kScreenModeChange, 1, 0, 0, 1, true},
      {"screen mode change, colour key, no caption", Running::kScreenModeChange, 1, 0, 2, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WinState.StylePreset = c.preset;
    WinState.LayeredColorKey = c.colourKey;
    WinState.LayeredPerPixelAlpha = c.perPixelAlpha;
    WinState.PositionX = 37 + static_cast<int>(&c - cases);
    WinState.PositionY = 21;
    WinState.PositionSet = 1;
    K_RECT window{}, client{};
    K_GetWindowRect(WinState.MainWindow, &window);
    K_GetClientRect(WinState.MainWindow, &client);
    const int frameW = (window.right - window.left) - client.right;
    const int frameH = (window.bottom - window.top) - client.bottom;
    EngineStatus.Initialising = c.running == Running::kStartUp ? 1 : 0;
    WinState.ModeChangeRunning = c.running == Running::kWindowModeSwitch ? 1 : 0;
    GraphicsDisplay.ModeChangeActive = c.running == Running::kScreenModeChange ? 1 : 0;
    EXPECT_EQ(0, FitWindowToClientSize());
    EngineStatus.Initialising = 0;
    WinState.ModeChangeRunning = 0;
    GraphicsDisplay.ModeChangeActive = 0;
    EXPECT_EQ(c.flagAfter, WinState.PositionSet);
    K_GetWindowRect(WinState.MainWindow, &window);
    EXPECT_EQ(WinState.PositionX, window.left);
    EXPECT_EQ(21, window.top);
    K_RECT caption{0, 0, 0, 0};
    K_AdjustWindowRectEx(&caption, ComposeWindowStyle(), 0, ComposeWindowExStyle());
    const int captionHeight = c.preset == 0 ? -caption.top : 0;
    EXPECT_EQ(c.screenSized ? 640 : frameW + 640, window.right - window.left);
    EXPECT_EQ(c.screenSized ? 480 + captionHeight : frameH + 480, window.bottom - window.top);
  }
  WinState.StylePreset = 0;
  WinState.LayeredColorKey = 0;
  WinState.LayeredPerPixelAlpha = 0;
}

// Engine start-up with a set position and a colour-keyed layered window: 640x480 and the caption's rows, where the
// frame around the client area would make the window wider and taller.
TEST_F(MainWindowTest, LayeredWindowAtASetPositionStartsScreenSized) {
  WinState.LayeredColorKey = 1;
  WinState.PositionX = 40;
  WinState.PositionY = 30;
  WinState.PositionSet = 1;
  EngineStatus.Initialising = 1;
  StartWindowed();
  EngineStatus.Initialising = 0;
  K_RECT window{};
  K_GetWindowRect(WinState.MainWindow, &window);
  K_RECT caption{0, 0, 0, 0};
  K_AdjustWindowRectEx(&caption, ComposeWindowStyle(), 0, ComposeWindowExStyle());
  EXPECT_EQ(40, window.left);
  EXPECT_EQ(30, window.top);
  EXPECT_EQ(640, window.right - window.left);
  EXPECT_EQ(480 - caption.top, window.bottom - window.top);
  EXPECT_EQ(0, WinState.PositionSet) << "start-up uses the position up at its end";
}

// Window start-up registers the file handle type and window shut-down unregisters it, closing what the handles
// hold; shut-down deletes the hook library's file when its delete flag asks for it.
TEST_F(MainWindowTest, StartUpAndShutDownCarryFileHandlesAndTheHookLibraryFile) {
  struct Case {
    const char* name;
    int deleteFlag;
    bool fileLeft;
  };
  const Case cases[] = {{"file kept", 0, true}, {"file deleted", 1, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    ASSERT_TRUE(WriteWholeFile("hook.dll", "MZ", 2));
    CopyString(WinState.HookLibraryFile, "hook.dll");
    WinState.HookLibraryDelete = c.deleteFlag;
    ASSERT_EQ(0, HandleTypeManagers[kFileHandleType].Initialized);
    StartWindowed();
    EXPECT_EQ(1, HandleTypeManagers[kFileHandleType].Initialized);
    const int handle = CreateHandle(kFileHandleType, -1);
    EXPECT_NE(-1, handle);
    EXPECT_EQ(0, ShutDown());
    EXPECT_EQ(0, HandleTypeManagers[kFileHandleType].Initialized);
    EXPECT_EQ(nullptr, LookUpHandleRecord(handle));
    struct stat info;
    EXPECT_EQ(c.fileLeft, stat("hook.dll", &info) == 0);
    std::remove("hook.dll");
  }
}

TEST_F(MainWindowTest, SecondInstanceWithTheSameClassIsRefused) {
  StartWindowed();
  K_HWND first = WinState.MainWindow;
  WinState.MainWindow = nullptr;
  EXPECT_EQ(StartUpOnMovingClock(), -1);
  EXPECT_EQ(WinState.Quit, 1);
  EXPECT_TRUE(K_IsWindow(first));
  K_DestroyWindow(first);
}

TEST_F(MainWindowTest, ComStartedTwiceRefusesTheSecondStart) {
  EXPECT_EQ(InitializeComApartment(), 0);
  EXPECT_EQ(InitializeComApartment(), -1);
  // The flag outlives the clearing of window start-up, so the end still runs.
  ClearWindowStateKeepingSettings();
  EXPECT_EQ(UninitializeComApartment(), 0);
  EXPECT_EQ(UninitializeComApartment(), -1);
}

TEST_F(MainWindowTest, LayeredPixelRule) {
  struct Case {
    K_DWORD argb;
    int premultiplied, perPixelAlpha;
    K_DWORD want;
  };
  const K_DWORD key = 0x00FF00FF;
  const Case cases[] = {
      {0x80FF8040, 0, 1, 0x807F4020},  // each channel times alpha, shifted right by 8
      {0xFF123456, 0, 1, 0xFF123456},  // opaque stays
      {0x00123456, 0, 1, 0x00000000},  // transparent becomes 0
      {0xFFFF00FF, 0, 0, 0x00000000},  // the colour key without per-pixel alpha
      {0xFFFF00FF, 0, 1, 0xFFFF00FF},  // ... and with it
      {0x80402010, 1, 1, 0x80402010},  // already premultiplied: copied
      {0x80FF00FF, 1, 0, 0x00000000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argb);
    EXPECT_EQ(LayeredArgbPixel(c.argb, key, c.premultiplied, c.perPixelAlpha), c.want);
  }
}

}  // namespace
