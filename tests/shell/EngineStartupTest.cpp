// Engine start-up and shut-down on the headless desktop, with the graphics layer's display modes and screen
// settings scripted: the full-screen check, the 24-bit refusal, a second instance, the order of the log, failures
// of window, input and graphics start-up, start after end, settings made before start-up, the leak listing and a
// main window that will not go.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "EngineStartupDoubles.h"
#include "Library/Main/KvFile.h"
#include "Library/Main/KvInputString.h"
#include "Library/Main/KvLog.h"
#include "Library/Main/KvMemory.h"
#include "Library/Main/KvWinApi.h"
#include "Library/Main/Windows/KvWindow.h"
#include "Platform/Kernel/KKernelTest.h"
#include "Platform/Window/KWindowTest.h"
#include "../support/LogText.h"

namespace {

constexpr char kRefusal[] = "Kelvoは２４ビットカラーモードに対応していません";
constexpr char kComEnd[] = "ＣＯＭを終了... 完了";

// What the log holds after the last occurrence of a text ("<missing>" when the text is not there).
std::string LogAfter(const std::string& log, const char* text) {
  const std::size_t found = log.rfind(text);
  if (found == std::string::npos) return "<missing>";
  return log.substr(found + std::strlen(text));
}

bool EngineClassHasWindow() {
  const char* name = WinState.ClassName[0] != '\0' ? WinState.ClassName : kDefaultWindowClassName;
  return K_FindWindowA(name, nullptr) != nullptr;
}

class EngineStartupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(KWindowTest_Reset("headless"));
    KWindowTest_SetDesktop(1920, 1080, 32);
    K_TestInstallClock();
    // The timer probes of start-up poll the clock until it moves.
    K_TestSetClockReadSteps(1, 10000);
    std::memset(&WinState, 0, sizeof WinState);
    EngineStatus = EngineStatusFlags{};
    TextInput = TextInputState{};
    ResetEngineStartupDoubles();
    SetLogDirectory("");
  }
  void TearDown() override {
    StartupDoubles.RefuseDestroyWindow = false;
    TerminateEngine();
    if (WinState.MainWindow != nullptr && K_IsWindow(WinState.MainWindow)) K_DestroyWindow(WinState.MainWindow);
    K_TestSetClockReadSteps(0, 0);
    K_TestRemoveClock();
    std::memset(&WinState, 0, sizeof WinState);
    EngineStatus = EngineStatusFlags{};
    TextInput = TextInputState{};
  }
  // Window mode, the state every test starts from unless it checks full screen.
  static void Windowed() { WinState.WindowMode = 1; }
  static void ListModes(std::initializer_list<DisplayModeInfo> modes) { StartupDoubles.DisplayModes = modes; }
};

// ---- The full-screen check ----

struct FullScreenCase {
  const char* name;
  std::vector<DisplayModeInfo> listed;
  int width, height, bits;
  int hardwareAllowed;
  int windowModeAfter;      // 1 window mode, 0 full screen
  bool retriedAt32;         // SetScreenMode(640,480,32) asked for
  bool emulated;            // the 320x240 emulation set, shown through 640x480
};

TEST_F(EngineStartupTest, FullScreenModeCheckedAgainstTheDisplayList) {
  const FullScreenCase cases[] = {
      {"listed mode kept", {{1024, 768, 32, 60}}, 1024, 768, 32, 1, 0, false, false},
      {"16 bits retried at 32", {{640, 480, 32, 60}}, 640, 480, 16, 1, 0, true, false},
      {"16 and 32 bits unlisted", {{800, 600, 32, 60}}, 640, 480, 16, 1, 1, true, false},
      {"320x240 emulated", {{640, 480, 16, 60}}, 320, 240, 16, 1, 0, false, true},
      {"320x240 software only", {{640, 480, 16, 60}}, 320, 240, 16, 0, 1, false, false},
      {"other mode unlisted", {{640, 480, 16, 60}}, 800, 600, 32, 1, 1, false, false},
      {"same size other depth", {{800, 600, 16, 60}}, 800, 600, 32, 1, 1, false, false},
  };
  for (const FullScreenCase& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    StartupDoubles.DisplayModes = c.listed;
    StartupDoubles.Width = c.width;
    StartupDoubles.Height = c.height;
    StartupDoubles.ColorBits = c.bits;
    StartupDoubles.HardwareAllowed = c.hardwareAllowed;
    WinState.WindowMode = 0;
    ASSERT_EQ(InitializeEngine(), 0);
    EXPECT_EQ(WinState.WindowMode, c.windowModeAfter);
    EXPECT_EQ(WasCalled("SetScreenMode(640,480,32,0)"), c.retriedAt32);
    EXPECT_EQ(WasCalled("SetEmulate320x240Flag(1)"), c.emulated);
    EXPECT_EQ(WasCalled("SetScreenAndWindowSize(640,480)"), c.emulated);
    const std::string log = ReadLog();
    const std::string wanted =
        "設定されている画面設定 " + std::to_string(c.width) + "x" + std::to_string(c.height) + " " +
        std::to_string(c.bits) + "bit color";
    EXPECT_NE(log.find(wanted), std::string::npos);
    const bool listed = c.windowModeAfter == 0 && !c.retriedAt32 && !c.emulated;
    EXPECT_EQ(log.find("対応している画面モードなし") == std::string::npos, listed);
    if (c.retriedAt32) {
      EXPECT_EQ(FirstMissing(log, {"設定されている画面設定 640x480 16bit color", "対応している画面モードなし",
                                   "設定されている画面設定 640x480 32bit color"}),
                "");
    }
    EXPECT_TRUE(EngineClassHasWindow());
    EXPECT_EQ(TerminateEngine(), 0);
  }
}

TEST_F(EngineStartupTest, WindowModeSkipsTheFullScreenCheck) {
  Windowed();
  ASSERT_EQ(InitializeEngine(), 0);
  EXPECT_EQ(ReadLog().find("設定されている画面設定"), std::string::npos);
  EXPECT_EQ(WinState.WindowMode, 1);
}

// ---- The 24-bit refusal ----

TEST_F(EngineStartupTest, TwentyFourBitsRefusedSilentlyUndoneThenAStartSucceeds) {
  struct Case {
    const char* name;
    int desktopBits;
    int windowMode;
    int wantedBits;
    std::vector<DisplayModeInfo> listed;
  };
  const Case cases[] = {
      {"24-bit desktop in window mode", 24, 1, 16, {}},
      {"24 bits wanted in window mode", 32, 1, 24, {}},
      {"24 bits wanted in full screen", 32, 0, 24, {{640, 480, 24, 60}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    KWindowTest_SetDesktop(1920, 1080, c.desktopBits);
    StartupDoubles.ColorBits = c.wantedBits;
    StartupDoubles.DisplayModes = c.listed;
    WinState.WindowMode = c.windowMode;
    const int blocksBefore = GetAllocatedBlockCount();

    EXPECT_EQ(InitializeEngine(), -1);
    const std::string log = ReadLog();
    const std::string after = LogAfter(log, kRefusal);
    EXPECT_TRUE(after == "\r\n" || after == "\n") << "after the refusal: [" << after << "]";
    EXPECT_FALSE(EngineClassHasWindow());
    EXPECT_EQ(EngineStatus.Initialised, 0);
    EXPECT_EQ(EngineStatus.Initialising, 0);
    // The archive layer and the function table are down again, as after a shut-down.
    EXPECT_EQ(WinApi.Ole32Module, nullptr);
    EXPECT_EQ(WinApi.timeGetTime, nullptr);
    EXPECT_EQ(TerminateArchiveLayer(), -1);
    EXPECT_EQ(GetAllocatedBlockCount(), blocksBefore);

    KWindowTest_SetDesktop(1920, 1080, 32);
    StartupDoubles.ColorBits = 16;
    StartupDoubles.DisplayModes = {{640, 480, 16, 60}};
    ASSERT_EQ(InitializeEngine(), 0);
    EXPECT_TRUE(EngineClassHasWindow());
    EXPECT_EQ(ProcessFrameMessages(), 0);
    EXPECT_EQ(TerminateEngine(), 0);
    EXPECT_FALSE(EngineClassHasWindow());
  }
}

// ---- A second instance ----

K_LRESULT FirstInstanceProc(K_HWND window, K_UINT message, K_WPARAM wParam, K_LPARAM lParam) {
  return K_DefWindowProcA(window, message, wParam, lParam);
}

TEST_F(EngineStartupTest, SecondInstanceRefusedAndTheRunningOneUntouched) {
  K_WNDCLASSEXA windowClass{};
  windowClass.cbSize = sizeof windowClass;
  windowClass.lpfnWndProc = FirstInstanceProc;
  windowClass.lpszClassName = kDefaultWindowClassName;
  ASSERT_NE(K_RegisterClassExA(&windowClass), 0);
  K_HWND running = K_CreateWindowExA(0, kDefaultWindowClassName, "running", K_WS_POPUP | K_WS_VISIBLE, 10, 20, 320,
                                     200, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(running, nullptr);
  K_RECT before{};
  K_GetWindowRect(running, &before);

  Windowed();
  EXPECT_EQ(InitializeEngine(), -1);
  EXPECT_EQ(EngineStatus.Initialised, 0);
  EXPECT_EQ(EngineStatus.Initialising, 0);
  // The failure ran the shut-down sequence: COM ended, the leaks listed.
  EXPECT_EQ(FirstMissing(ReadLog(), {"二重起動されています、ソフトを終了します", kComEnd, "Alloc memory dump"}), "");

  EXPECT_TRUE(K_IsWindow(running));
  EXPECT_TRUE(K_IsWindowVisible(running));
  EXPECT_EQ(K_FindWindowA(kDefaultWindowClassName, nullptr), running);
  char title[32] = {};
  K_GetWindowTextA(running, title, sizeof title);
  EXPECT_STREQ(title, "running");
  K_RECT after{};
  K_GetWindowRect(running, &after);
  EXPECT_EQ(std::memcmp(&before, &after, sizeof before), 0);

  // Once the first instance has gone, the engine starts.
  K_DestroyWindow(running);
  ASSERT_NE(K_UnregisterClassA(kDefaultWindowClassName, nullptr), 0);
  ASSERT_EQ(InitializeEngine(), 0);
  EXPECT_TRUE(EngineClassHasWindow());
  EXPECT_EQ(ProcessFrameMessages(), 0);
}

// ---- Order of the log ----

TEST_F(EngineStartupTest, SystemReportBetweenTheScreenChecksAndCom) {
  ListModes({{640, 480, 16, 60}});
  WinState.WindowMode = 0;
  ASSERT_EQ(InitializeEngine(), 0);
  const std::string log = ReadLog();
  EXPECT_EQ(FirstMissing(log, {"設定されている画面設定 640x480 16bit color", "システムの情報を出力します",
                               "Kelvo Ver", "論理プロセッサの数", "ＣＯＭの初期化", "ソフトの二重起動検査",
                               "ウインドウの作成に成功しました",
                               "文字コードバッファの初期化を行います... 完了しました"}),
            "");
  // Exactly one report.
  EXPECT_EQ(log.find("システムの情報を出力します"), log.rfind("システムの情報を出力します"));
  EXPECT_GT(WinState.LogicalProcessorCount, 0);
  EXPECT_EQ(WinState.PerformanceCounterInUse, 1);
}

// ---- Start, end, start ----

TEST_F(EngineStartupTest, StartEndStart) {
  Windowed();
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(InitializeEngine(), 0);
    EXPECT_EQ(EngineStatus.Initialised, 1);
    EXPECT_EQ(EngineStatus.Initialising, 0);
    K_HWND window = WinState.MainWindow;
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(K_IsWindow(window));
    EXPECT_NE(WinApi.timeGetTime, nullptr);
    for (int frame = 0; frame < 3; ++frame) EXPECT_EQ(ProcessFrameMessages(), 0);
    // A second start of a running engine changes nothing.
    EXPECT_EQ(InitializeEngine(), 0);
    EXPECT_EQ(WinState.MainWindow, window);

    EXPECT_EQ(TerminateEngine(), 0);
    EXPECT_EQ(EngineStatus.Initialised, 0);
    EXPECT_FALSE(K_IsWindow(window));
    EXPECT_FALSE(EngineClassHasWindow());
    // The class is gone with its window.
    EXPECT_EQ(K_UnregisterClassA(WinState.ClassName, nullptr), 0);
    EXPECT_EQ(FirstMissing(ReadLog(), {kComEnd, "Alloc memory dump"}), "");
    EXPECT_EQ(WinApi.timeGetTime, nullptr);
    EXPECT_EQ(TerminateArchiveLayer(), -1);
  }
  // Ending an engine that is not running does nothing.
  const std::string log = ReadLog();
  EXPECT_EQ(TerminateEngine(), 0);
  EXPECT_EQ(TerminateEngineNoLock(), 0);
  EXPECT_EQ(ReadLog(), log);
}

// ---- Failures after the window ----

TEST_F(EngineStartupTest, InputOrGraphicsFailureEndsWhatStartedAndReturnsMinusOne) {
  struct Case {
    const char* name;
    bool failInput;
    int graphicsResult;
    bool graphicsTried;
  };
  const Case cases[] = {
      {"input", true, 0, false},
      {"graphics", false, -1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    Windowed();
    StartupDoubles.FailInputStart = c.failInput;
    StartupDoubles.GraphicsStartResult = c.graphicsResult;
    const int blocksBefore = GetAllocatedBlockCount();

    EXPECT_EQ(InitializeEngine(), -1);
    EXPECT_EQ(EngineStatus.Initialised, 0);
    EXPECT_EQ(EngineStatus.Initialising, 0);
    EXPECT_EQ(WasCalled("InitializeGraphics"), c.graphicsTried);
    EXPECT_TRUE(WasCalled("TerminateGraphics"));
    EXPECT_FALSE(EngineClassHasWindow());
    EXPECT_EQ(K_UnregisterClassA(WinState.ClassName, nullptr), 0);
    const std::string log = ReadLog();
    EXPECT_EQ(FirstMissing(log, {"ウインドウの作成に成功しました", kComEnd, "Alloc memory dump"}), "");
    // Nothing after the window was started: no text-input start.
    EXPECT_EQ(log.find("文字コードバッファの初期化"), std::string::npos);
    EXPECT_EQ(WinApi.timeGetTime, nullptr);
    EXPECT_EQ(GetAllocatedBlockCount(), blocksBefore);

    StartupDoubles.FailInputStart = false;
    StartupDoubles.GraphicsStartResult = 0;
    ASSERT_EQ(InitializeEngine(), 0);
    EXPECT_EQ(ProcessFrameMessages(), 0);
    EXPECT_EQ(TerminateEngine(), 0);
  }
}

// ---- Settings made before start-up ----

TEST_F(EngineStartupTest, SettingsMadeBeforeStartUpSurviveIt) {
  Windowed();
  SetWindowCaption("settings probe");
  WinState.RunWhileInactive = 1;
  WinState.AllowSecondInstance = 1;
  WinState.KeepWindowOnClose = 1;
  WinState.ScaleX = WinState.ScaleY = 1.5;
  TextInput.UseIme = 1;
  TextInput.ImeEnabled = 1;
  TextInput.ReadIndex = TextInput.WriteIndex = 7;  // a ring left over: start-up empties it
  TextInput.ImeRestoreStep = 2;

  ASSERT_EQ(InitializeEngine(), 0);
  char title[64] = {};
  K_GetWindowTextA(WinState.MainWindow, title, sizeof title);
  EXPECT_STREQ(title, "settings probe");
  EXPECT_EQ(WinState.RunWhileInactive, 1);
  EXPECT_EQ(WinState.AllowSecondInstance, 1);
  EXPECT_EQ(WinState.KeepWindowOnClose, 1);
  EXPECT_EQ(WinState.WindowMode, 1);
  K_RECT client{};
  K_GetClientRect(WinState.MainWindow, &client);
  EXPECT_EQ(client.right, 960);
  EXPECT_EQ(client.bottom, 720);
  EXPECT_EQ(TextInput.UseIme, 1);
  EXPECT_EQ(TextInput.ImeEnabled, 1);
  EXPECT_EQ(TextInput.ReadIndex, 0);
  EXPECT_EQ(TextInput.WriteIndex, 0);
  EXPECT_EQ(TextInput.ImeRestoreStep, 0);
}

// ---- The leak listing ----

TEST_F(EngineStartupTest, LeakListingAtTheEnd) {
  ASSERT_EQ(GetAllocatedBlockCount(), 0);
  Windowed();
  ASSERT_EQ(InitializeEngine(), 0);
  ASSERT_EQ(TerminateEngine(), 0);
  std::string dump = LogAfter(ReadLog(), "Alloc memory dump");
  EXPECT_EQ(dump.find("\tsize:"), std::string::npos) << dump;
  EXPECT_NE(dump.find("Alloc num:0"), std::string::npos) << dump;

  ASSERT_EQ(InitializeEngine(), 0);
  char* leaked = static_cast<char*>(KV_ALLOC(4321));
  ASSERT_NE(leaked, nullptr);
  std::memcpy(leaked, "LEAKPROBE", 10);
  ASSERT_EQ(TerminateEngine(), 0);
  dump = LogAfter(ReadLog(), "Alloc memory dump");
  EXPECT_NE(dump.find("size:      4321"), std::string::npos) << dump;
  EXPECT_NE(dump.find("<LEAKPROBE"), std::string::npos) << dump;
  EXPECT_NE(dump.find("Alloc num:1"), std::string::npos) << dump;
  FreeMemory(leaked);
}

// ---- A main window that outlives the window's shut-down ----

TEST_F(EngineStartupTest, QuitPendingAtTheEndStillRemovesWindowAndClass) {
  Windowed();
  ASSERT_EQ(InitializeEngine(), 0);
  K_HWND window = WinState.MainWindow;
  // A quit that arrived before the end: the window's own shut-down pumps nothing more.
  WinState.Quit = 1;
  EXPECT_EQ(TerminateEngine(), 0);
  EXPECT_FALSE(K_IsWindow(window));
  EXPECT_FALSE(EngineClassHasWindow());
  EXPECT_EQ(K_UnregisterClassA(WinState.ClassName, nullptr), 0);

  // The first run's quit message is still queued for the thread (nothing pumped after the window went); a program
  // that starts the engine again has read it, or input start-up's message step would take it as a new quit.
  K_MSG quit{};
  EXPECT_TRUE(K_PeekMessageA(&quit, nullptr, K_WM_QUIT, K_WM_QUIT, K_PM_REMOVE));
  // The class could be registered again: the start-up did not stop on it.
  ASSERT_EQ(InitializeEngine(), 0);
  EXPECT_EQ(WinState.Quit, 0);
  EXPECT_TRUE(EngineClassHasWindow());
}

TEST_F(EngineStartupTest, WindowThatRefusesToGoIsTriedABoundedNumberOfTimes) {
  Windowed();
  ASSERT_EQ(InitializeEngine(), 0);
  K_HWND window = WinState.MainWindow;
  WinState.Quit = 1;
  StartupDoubles.RefuseDestroyWindow = true;
  StartupDoubles.DestroyWindowCalls = 0;
  EXPECT_EQ(TerminateEngine(), 0);
  EXPECT_GT(StartupDoubles.DestroyWindowCalls, 1);
  EXPECT_LE(StartupDoubles.DestroyWindowCalls, 100);
  EXPECT_TRUE(K_IsWindow(window));
  EXPECT_EQ(EngineStatus.Initialised, 0);
  // Shut-down went on to the end.
  EXPECT_EQ(FirstMissing(ReadLog(), {kComEnd, "Alloc memory dump"}), "");
  StartupDoubles.RefuseDestroyWindow = false;
  K_DestroyWindow(window);
  K_UnregisterClassA(WinState.ClassName, nullptr);
}

}  // namespace
