// Graphics start-up and shut-down without a Direct3D device: the software fall-back with its log lines, the handle
// types, the primary screen in the clear colour, absent libraries, repeated starts, the screen defaults and the
// 320x240 emulation, the full-screen display mode and the display-mode list.
#include "Library/Main/KvHandle.h"
#include "Library/Main/KvMovie.h"
#include "Platform/Graphics/KDirect3D9Test.h"
#include "Platform/Graphics/KDirectDraw.h"
#include "ScreenFixture.h"

// The display's mode list as the engine reads it: the layer's own, and once armed, a list that gains a mode each
// time its end is reached, as a display does whose modes change while they are being listed.
extern "C" K_BOOL __real__Z22K_EnumDisplaySettingsAPKcjP10K_DEVMODEA(const char*, K_DWORD, K_DEVMODEA*);
int growingModesAdded = -1;  // -1: not armed
extern "C" K_BOOL __wrap__Z22K_EnumDisplaySettingsAPKcjP10K_DEVMODEA(const char* device, K_DWORD index,
                                                                    K_DEVMODEA* mode) {
  const K_BOOL real = __real__Z22K_EnumDisplaySettingsAPKcjP10K_DEVMODEA(device, index, mode);
  if (growingModesAdded < 0 || real != 0 || index >= 0x80000000u) return real;
  // Past the real list: as many extra modes as ends were reached before.
  K_DEVMODEA first{};
  __real__Z22K_EnumDisplaySettingsAPKcjP10K_DEVMODEA(device, 0, &first);
  K_DWORD realCount = 0;
  while (__real__Z22K_EnumDisplaySettingsAPKcjP10K_DEVMODEA(device, realCount, &first) != 0) ++realCount;
  if (index - realCount < static_cast<K_DWORD>(growingModesAdded)) {
    *mode = first;
    mode->dmPelsWidth = 2000 + index;
    mode->dmPelsHeight = 1000;
    mode->dmBitsPerPel = 32;
    return 1;
  }
  ++growingModesAdded;
  return 0;
}

// Handle-type registrations in the order they are made: positive for a registration, negative for its end.
std::vector<int> handleTypeCalls;
// The calls of the graphics handle types among them (fonts register their own type in between).
std::vector<int> GraphicsTypeCalls() {
  std::vector<int> out;
  for (int t : handleTypeCalls) {
    const int type = t < 0 ? -t : t;
    if (type == 1 || type == 12 || type == 15 || type == 16 || type == 18) out.push_back(t);
  }
  return out;
}
extern "C" int __real__Z18RegisterHandleTypeiiiPFiP18HandleRecordHeaderES2_PKc(int, int, int, HandleCreateCallback,
                                                                             HandleDeleteCallback, const char*);
extern "C" int __wrap__Z18RegisterHandleTypeiiiPFiP18HandleRecordHeaderES2_PKc(int type, int size, int limit,
                                                                             HandleCreateCallback create,
                                                                             HandleDeleteCallback remove,
                                                                             const char* name) {
  handleTypeCalls.push_back(type);
  return __real__Z18RegisterHandleTypeiiiPFiP18HandleRecordHeaderES2_PKc(type, size, limit, create, remove, name);
}
extern "C" int __real__Z20UnregisterHandleTypei(int);
extern "C" int __wrap__Z20UnregisterHandleTypei(int type) {
  handleTypeCalls.push_back(-type);
  return __real__Z20UnregisterHandleTypei(type);
}

namespace {

using GraphicsStartupTest = ScreenFixture;

std::uint16_t Pixel16(int x, int y) {
  std::uint16_t v;
  std::memcpy(&v, SoftwarePrimaryScreen.Pixels + y * SoftwarePrimaryScreen.Store->Pitch + x * 2, 2);
  return v;
}

TEST_F(GraphicsStartupTest, NoDirect3DObjectFallsBackToSoftware) {
  SetClearColor(200, 100, 40);
  handleTypeCalls.clear();
  ASSERT_EQ(0, InitializeGraphics());
  EXPECT_EQ((std::vector<int>{1, 12, 15, 16, 18}), GraphicsTypeCalls());

  EXPECT_EQ("", FirstMissing({"DirectDraw オブジェクトの取得を行います....  成功\n",
                              "引き続き初期化処理... 初期化に成功しました\n",
                              "IDirect3D9Ex オブジェクトを取得します.... IDirect3D9 オブジェクトを取得します.... "
                              "IDirect3D9 オブジェクトの取得に失敗しました\n"}));
  EXPECT_EQ(1, Screen.GraphicsInitialised);
  EXPECT_EQ(0, IsHardwareRendering());
  EXPECT_NE(nullptr, GetDirectDrawObject());
  EXPECT_EQ(1, K_TestGetModuleReferenceCount("d3d9.dll"));

  // The screen defaults: 640x480 in 16 bits, window client 640x480.
  int w = 0, h = 0, depth = 0;
  QueryScreenState(&w, &h, &depth);
  EXPECT_EQ((std::vector<int>{640, 480, 16}), (std::vector<int>{w, h, depth}));
  QueryWindowClientSize(&w, &h);
  EXPECT_EQ((std::vector<int>{640, 480}), (std::vector<int>{w, h}));
  EXPECT_EQ(MEMIMG_COLOR_R5G6B5, g_MemImgDrawState.DefaultColorType);

  // The handle types of graphics, each with its limit, record header and name.
  struct Type {
    int type, limit;
    const char* name;
  } types[] = {{1, 32768, "グラフィック"},
               {12, 4096, "シェーダー"},
               {15, 16384, "頂点バッファ"},
               {16, 16384, "インデックスバッファ"},
               {18, 8192, "シャドウマップ"}};
  for (const Type& t : types) {
    SCOPED_TRACE(t.type);
    const HandleTypeManager& m = HandleTypeManagers[t.type];
    ASSERT_EQ(1, m.Initialized);
    EXPECT_EQ(t.limit, m.Limit);
    EXPECT_STREQ(t.name, m.Name);
    EXPECT_GE(m.RecordSize, static_cast<int>(sizeof(HandleRecordHeader)));
    if (t.type != 1) {
      // The records of the later modules hold nothing yet; deleting them releases nothing.
      const int handle = CreateHandle(t.type, -1);
      ASSERT_NE(-1, handle);
      EXPECT_EQ(0, DeleteHandle(handle));
    }
  }

  // The primary screen in the clear colour, the text work screens beside it, drawing into the front screen.
  ASSERT_EQ(1, IsMemImgValid(&SoftwarePrimaryScreen));
  EXPECT_EQ(640, SoftwarePrimaryScreen.Width);
  EXPECT_EQ(480, SoftwarePrimaryScreen.Height);
  const std::uint16_t clear = static_cast<std::uint16_t>((200 >> 3) << 11 | (100 >> 2) << 5 | (40 >> 3));
  EXPECT_EQ(clear, Pixel16(0, 0));
  EXPECT_EQ(clear, Pixel16(639, 479));
  ASSERT_EQ(1, IsMemImgValid(&GraphicsDisplay.TextWorkScreens[0]));
  ASSERT_EQ(1, IsMemImgValid(&GraphicsDisplay.TextWorkScreens[1]));
  EXPECT_EQ(0, GraphicsDisplay.TextWorkScreens[0].Store->HasAlpha);
  EXPECT_EQ(1, GraphicsDisplay.TextWorkScreens[1].Store->HasAlpha);
  EXPECT_EQ(&SoftwarePrimaryScreen, SoftwareDrawTarget);
  EXPECT_EQ(kDrawTargetFrontScreen, GetDrawTarget());
  EXPECT_EQ(0, GraphicsDisplay.InPlaceFilterAllowed);

  // The refresh interval measured on the blank clock (beside start-up, so waited for here): one blank period of
  // 60 Hz, the pause between rounds not taken off it.
  FinishRefreshMeasurement();
  EXPECT_GE(GraphicsDisplay.RefreshInterval, 16666);
  EXPECT_LE(GraphicsDisplay.RefreshInterval, 16667);

  // A second start-up changes nothing.
  MemImgStore* store = SoftwarePrimaryScreen.Store;
  ASSERT_EQ(0, InitializeGraphics());
  EXPECT_EQ(store, SoftwarePrimaryScreen.Store);

  handleTypeCalls.clear();
  ASSERT_EQ(0, TerminateGraphics());
  EXPECT_EQ((std::vector<int>{-18, -15, -16, -12, -1}), GraphicsTypeCalls());
  EXPECT_EQ(0, Screen.GraphicsInitialised);
  EXPECT_EQ(nullptr, GetDirectDrawObject());
  EXPECT_EQ(0, K_TestGetModuleReferenceCount("d3d9.dll"));
  EXPECT_EQ(0, IsMemImgValid(&SoftwarePrimaryScreen));
  for (const Type& t : types) EXPECT_EQ(0, HandleTypeManagers[t.type].Initialized) << t.type;
  EXPECT_EQ("", FirstMissing({"Direct3D9 DLL の解放 1\n"}));
  // Ending again only ends fonts.
  EXPECT_EQ(0, TerminateGraphics());
}

TEST_F(GraphicsStartupTest, AProfileWithADeviceStartsOnItAndShutDownKeepsNoObject) {
  for (K_D3D9Profile profile : {K_D3D9Profile::Fixed, K_D3D9Profile::Ex}) {
    SCOPED_TRACE(static_cast<int>(profile));
    K_TestD3D9SetProfile(profile);
    ASSERT_EQ(0, InitializeGraphics());
    EXPECT_EQ(1, IsHardwareRendering());
    EXPECT_GT(K_TestD3D9GetLiveObjectCount(), 0);
    TerminateGraphics();
    EXPECT_EQ(0, IsHardwareRendering());
    EXPECT_EQ(0, K_TestD3D9GetLiveObjectCount());
  }
  K_TestD3D9Reset();
}

TEST_F(GraphicsStartupTest, TextWorkScreenThatCannotBeMadeEndsTheProcess) {
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  ASSERT_EQ(0, InitializeGraphics());
  ReleaseMemImg(&SoftwarePrimaryScreen);
  ReleaseMemImg(&GraphicsDisplay.TextWorkScreens[0]);
  ReleaseMemImg(&GraphicsDisplay.TextWorkScreens[1]);
  // Each screen takes two heap blocks (its store, then its pixels): the third block is the first text screen's.
  EXPECT_EXIT(
      {
        K_TestFailNthHeapCall(3, K_TestHeapFailureScope::ArmingThread);
        CreateSoftwarePrimaryScreen();
        K_TestClearHeapFailure();
        std::exit(IsMemImgValid(&SoftwarePrimaryScreen) != 0 ? 0 : 1);
      },
      ::testing::ExitedWithCode(255), "");
  // The same screens made again in this process.
  ASSERT_EQ(0, CreateSoftwarePrimaryScreen());
}

TEST_F(GraphicsStartupTest, MissingLibraryOrDirectDrawFailsAndLeavesNothing) {
  struct Case {
    const char* absent;
    const char* line;
  } cases[] = {{"d3d9.dll", "d3d9.dll の読み込みに失敗しました\n"},
               {"ddraw.dll", "DirectDraw オブジェクトの取得を行います....  オブジェクトの取得に失敗しました\n"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.absent);
    K_TestApplyAbsentModulesText(c.absent);
    const int blocks = GetAllocatedBlockCount();
    EXPECT_EQ(-1, InitializeGraphics());
    EXPECT_EQ("", FirstMissing({c.line}));
    EXPECT_EQ(0, Screen.GraphicsInitialised);
    EXPECT_EQ(nullptr, GetDirectDrawObject());
    EXPECT_EQ(0, K_TestGetModuleReferenceCount("d3d9.dll"));
    EXPECT_EQ(0, HandleTypeManagers[kGraphicHandleType].Initialized);
    EXPECT_EQ(0, IsMemImgValid(&SoftwarePrimaryScreen));
    EXPECT_EQ(blocks, GetAllocatedBlockCount());
  }
  K_TestApplyAbsentModulesText("");
}

TEST_F(GraphicsStartupTest, RepeatedStartAndEndHoldsNothingBetween) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const int blocks = GetAllocatedBlockCount();
    ASSERT_EQ(0, InitializeGraphics());
    // A graphic left alive is deleted by shut-down, its memory with it.
    GraphicCreateParams params;
    GetCurrentGraphicCreateParams(&params);
    ASSERT_NE(-1, CreateEmptyGraphic(&params, 16, 8, 0, 0, 0));
    ASSERT_EQ(0, TerminateGraphics());
    EXPECT_EQ(blocks, GetAllocatedBlockCount());
    EXPECT_EQ(0, K_TestGetModuleReferenceCount("d3d9.dll"));
  }
}

TEST_F(GraphicsStartupTest, ScreenDefaultsAndThe320x240Emulation) {
  struct Case {
    int windowed, width, height;
    int screenW, screenH, clientW, clientH, emulate, shownW, shownH;
  } cases[] = {
      {1, 0, 0, 640, 480, 640, 480, 0, 640, 480},
      {1, 320, 240, 320, 240, 320, 240, 0, 320, 240},   // a window keeps a real 320x240 screen
      {0, 320, 240, 640, 480, 320, 240, 1, 320, 240},   // full screen shows it through 640x480
      {0, 800, 600, 800, 600, 800, 600, 0, 800, 600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.windowed * 10000 + c.width);
    ResetGraphicsGlobals();
    WinState.WindowMode = c.windowed;
    if (c.width != 0) SetScreenAndWindowSize(c.width, c.height);
    ASSERT_EQ(0, InitializeGraphics());
    EXPECT_EQ(c.screenW, Screen.ScreenWidth);
    EXPECT_EQ(c.screenH, Screen.ScreenHeight);
    int w = 0, h = 0;
    QueryWindowClientSize(&w, &h);
    EXPECT_EQ(c.clientW, w);
    EXPECT_EQ(c.clientH, h);
    EXPECT_EQ(c.emulate, GetEmulate320x240Flag());
    QueryScreenState(&w, &h, nullptr);
    EXPECT_EQ(c.shownW, w);
    EXPECT_EQ(c.shownH, h);
    if (c.windowed == 0) {
      // Software full screen sets the display mode, and shut-down gives the desktop back.
      EXPECT_EQ(1, GraphicsDisplay.DisplayModeChanged);
      K_DEVMODEA mode{};
      ASSERT_NE(0, K_EnumDisplaySettingsA(nullptr, K_ENUM_CURRENT_SETTINGS, &mode));
      EXPECT_EQ(static_cast<K_DWORD>(c.screenW), mode.dmPelsWidth);
      EXPECT_EQ(16u, mode.dmBitsPerPel);
      EXPECT_TRUE(LogIndentIsZero());
    }
    ASSERT_EQ(0, TerminateGraphics());
    K_DEVMODEA mode{};
    ASSERT_NE(0, K_EnumDisplaySettingsA(nullptr, K_ENUM_CURRENT_SETTINGS, &mode));
    EXPECT_EQ(1920u, mode.dmPelsWidth);
  }
}

TEST_F(GraphicsStartupTest, RefusedFullScreenModeReleasesDirectDrawAndTheLibrary) {
  KWindowTest_SetDisplayModes({640, 480, 16, 640, 480, 32});
  WinState.WindowMode = 0;
  SetScreenAndWindowSize(1024, 768);
  const int blocks = GetAllocatedBlockCount();
  EXPECT_EQ(-1, InitializeGraphics());
  EXPECT_EQ("", FirstMissing({"画面モードの変更処理を開始します 1024 x 768  16 bit \n",
                              "画面解像度を変更します... 画面モードの変更に失敗しました\n"}));
  EXPECT_TRUE(LogIndentIsZero());
  EXPECT_EQ(nullptr, GetDirectDrawObject());
  EXPECT_EQ(0, K_TestGetModuleReferenceCount("d3d9.dll"));
  EXPECT_EQ(0, Screen.GraphicsInitialised);
  EXPECT_EQ(blocks, GetAllocatedBlockCount());
}

TEST_F(GraphicsStartupTest, DisplayModeChangeKeepsTheIndentOnEveryExit) {
  struct Case {
    int width, height, bits, refresh, result, changed;
  } cases[] = {
      {640, 480, 16, 0, 0, 1},
      {640, 480, 32, 75, 0, 1},   // the frequency is dropped and the mode set without it
      {640, 480, 8, 0, -1, 0},    // a depth the display cannot take
      {1000, 700, 32, 0, -1, 0},  // a mode the display does not list
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.width * 100 + c.bits);
    GraphicsDisplay.DisplayModeChanged = 0;
    Screen.ScreenWidth = c.width;
    Screen.ScreenHeight = c.height;
    Screen.ColorBitDepth = c.bits;
    Screen.RefreshRate = c.refresh;
    EXPECT_EQ(c.result, ChangeDisplayMode());
    EXPECT_EQ(c.changed, GraphicsDisplay.DisplayModeChanged);
    EXPECT_TRUE(LogIndentIsZero());
    if (c.refresh != 0) {
      EXPECT_EQ(0, Screen.RefreshRate);
    }
  }
  K_ChangeDisplaySettingsA(nullptr, 0);
}

TEST_F(GraphicsStartupTest, DisplayModeListFollowsTheDisplay) {
  KWindowTest_SetDisplayModes({640, 480, 16, 800, 600, 8, 800, 600, 32, 1024, 768, 32});
  ASSERT_EQ(3, CountDisplayModes());  // the 8-bit mode is left out
  DisplayModeInfo m{};
  QueryDisplayMode(&m, 1);
  EXPECT_EQ((std::vector<int>{800, 600, 32, 60}), (std::vector<int>{m.Width, m.Height, m.ColorBits, m.RefreshRate}));
  for (int index : {-1, 3}) {
    const DisplayModeInfo none = QueryDisplayMode(&m, index);
    EXPECT_EQ((std::vector<int>{-1, -1, -1, -1}), (std::vector<int>{m.Width, m.Height, m.ColorBits, m.RefreshRate}));
    EXPECT_EQ(-1, none.Width);
  }
  EXPECT_EQ(1, IsDisplayModeAvailable(1024, 768, 32));
  EXPECT_EQ(0, IsDisplayModeAvailable(1024, 768, 16));
  EXPECT_EQ(0, IsDisplayModeAvailable(800, 600, 8));
  // The list is kept until Direct3D ends.
  TerminateDirect3D();
  EXPECT_EQ(nullptr, GraphicsDisplay.DisplayModes);
  EXPECT_EQ(0, GraphicsDisplay.DisplayModeCount);
}

TEST_F(GraphicsStartupTest, DisplayModesThatGrowWhileListedFillOnlyWhatWasCounted) {
  KWindowTest_SetDisplayModes({640, 480, 16, 800, 600, 32});
  growingModesAdded = 0;
  // The count pass sees two modes; the fill pass would see a third.
  const int count = CountDisplayModes();
  growingModesAdded = -1;
  ASSERT_EQ(2, count);
  DisplayModeInfo m{};
  QueryDisplayMode(&m, 1);
  EXPECT_EQ(800, m.Width);
  QueryDisplayMode(&m, 2);
  EXPECT_EQ(-1, m.Width);
  TerminateDirect3D();  // frees the list
}

TEST_F(GraphicsStartupTest, ProcessWideFlags) {
  EXPECT_EQ(0, IsMainWindowClosed());
  SetWindowClosedFlag();
  EXPECT_EQ(1, IsMainWindowClosed());
  ClearWindowClosedFlag();
  EXPECT_EQ(0, IsMainWindowClosed());
  SetFullScreenMenuVisible(1);
  EXPECT_EQ(1, IsFullScreenMenuVisible());
  SetFullScreenMenuVisible(0);
  // The movie handle type is ended only when it was started, and once only.
  EXPECT_EQ(-1, TerminateMovieHandleManager());
  ASSERT_EQ(0, InitializeMovieManager());
  EXPECT_EQ(0, TerminateMovieHandleManager());
  EXPECT_EQ(0, HandleTypeManagers[6].Initialized);
  EXPECT_EQ(-1, TerminateMovieHandleManager());
  // Software-only rendering can be asked for only before the engine is up.
  EXPECT_EQ(0, SetUseHardwareRendering(0));
  EXPECT_EQ(0, GetUseHardwareRendering());
  EngineStatus.Initialised = 1;
  EXPECT_EQ(-1, SetUseHardwareRendering(1));
  EXPECT_EQ(0, GetUseHardwareRendering());
  EngineStatus.Initialised = 0;
  SetUseHardwareRendering(1);
}

}  // namespace
