// The screen-mode change: the wish recorded before start-up, refusals, the rebuild of graphics (old handles become
// invalid), the forced rebuild of the window-mode switch, the 320x240 emulation, a full-screen mode the display
// does not list, and the fall-back chain ending in -2.
#include "ScreenFixture.h"

namespace {

class ScreenModeChangeTest : public ScreenFixture {
 protected:
  int CountInLog(const char* text) const {
    const std::string log = LogText();
    int count = 0;
    for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++count;
    return count;
  }
  static int MakeGraphic() {
    GraphicCreateParams params;
    GetCurrentGraphicCreateParams(&params);
    return CreateEmptyGraphic(&params, 8, 8, 0, 0, 0);
  }
  static std::vector<int> Mode() {
    return {Screen.ScreenWidth, Screen.ScreenHeight, QueryColorBitDepth(), Screen.RefreshRate};
  }
  // Graphics up in full screen at the given mode, as engine start-up leaves it.
  void StartFullScreen(int width, int height, int bits) {
    WinState.WindowMode = 0;
    SetScreenAndWindowSize(width, height);
    StartGraphics(bits);
  }
};

constexpr char kOpening[] = "画面モード変更処理を開始します\n";
constexpr char kClosing[] = "画面モード変更処理は正常に終了しました\n";

TEST_F(ScreenModeChangeTest, BeforeStartUpTheWishIsRecorded) {
  EXPECT_EQ(0, SetScreenMode(800, 600, 32, 0));
  EXPECT_EQ((std::vector<int>{800, 600, 32, 0}), Mode());
  EXPECT_EQ(MEMIMG_COLOR_X8R8G8B8, g_MemImgDrawState.DefaultColorType);
  struct Case {
    int width, height, bits;
  } refused[] = {{1600, 900, 24}, {0, 480, 16}, {640, -1, 16}, {640, 480, 15}};
  for (const Case& c : refused) {
    SCOPED_TRACE(c.bits * 10000 + c.width);
    EXPECT_EQ(-1, SetScreenMode(c.width, c.height, c.bits, 60));
    EXPECT_EQ((std::vector<int>{800, 600, 32, 0}), Mode());
  }
  EXPECT_EQ(0, SetScreenMode(640, 480, 16, 0));
  EXPECT_EQ(MEMIMG_COLOR_R5G6B5, g_MemImgDrawState.DefaultColorType);
}

TEST_F(ScreenModeChangeTest, WindowModeChangeRebuildsGraphics) {
  StartGraphics(16);
  const int old = MakeGraphic();
  ASSERT_NE(-1, old);
  EXPECT_EQ(-1, SetScreenMode(1600, 900, 24, 60));
  EXPECT_EQ(1, IsGraphicHandleValid(old));

  EXPECT_EQ(0, SetScreenMode(800, 600, 32, 0));
  EXPECT_EQ((std::vector<int>{800, 600, 32, 0}), Mode());
  EXPECT_EQ(800, SoftwarePrimaryScreen.Width);
  EXPECT_EQ(0, IsGraphicHandleValid(old));
  EXPECT_EQ(1, Screen.GraphicsInitialised);
  EXPECT_EQ(kDrawTargetFrontScreen, GetDrawTarget());
  EXPECT_EQ(0, GraphicsDisplay.ModeChangeActive);
  EXPECT_EQ("", FirstMissing({kOpening, "DirectDraw オブジェクトの取得を行います", kClosing}));
  EXPECT_TRUE(LogIndentIsZero());

  // The same mode again changes nothing and writes nothing.
  const int fresh = MakeGraphic();
  EXPECT_EQ(0, SetScreenMode(800, 600, 32, 0));
  EXPECT_EQ(1, CountInLog(kOpening));
  EXPECT_EQ(1, IsGraphicHandleValid(fresh));
}

TEST_F(ScreenModeChangeTest, ForcedRebuildKeepsTheModeAndRenewsGraphics) {
  StartGraphics(16);
  const int old = MakeGraphic();
  ASSERT_EQ(0, ApplyScreenModeChange(-1, -1, -1, 1, -1));
  EXPECT_EQ((std::vector<int>{640, 480, 16, 0}), Mode());
  EXPECT_EQ(0, IsGraphicHandleValid(old));
  EXPECT_EQ(1, CountInLog(kOpening));
  EXPECT_EQ(1, CountInLog(kClosing));
}

TEST_F(ScreenModeChangeTest, FullScreen320x240RunsThrough640x480) {
  StartFullScreen(800, 600, 16);
  EXPECT_EQ(0, SetScreenMode(320, 240, 16, 0));
  EXPECT_EQ(640, Screen.ScreenWidth);
  EXPECT_EQ(480, Screen.ScreenHeight);
  EXPECT_EQ(1, GetEmulate320x240Flag());
  int w = 0, h = 0;
  QueryScreenState(&w, &h, nullptr);
  EXPECT_EQ(320, w);
  EXPECT_EQ(240, h);
  QueryWindowClientSize(&w, &h);
  EXPECT_EQ(320, w);
  K_DEVMODEA mode{};
  ASSERT_NE(0, K_EnumDisplaySettingsA(nullptr, K_ENUM_CURRENT_SETTINGS, &mode));
  EXPECT_EQ(640u, mode.dmPelsWidth);
}

TEST_F(ScreenModeChangeTest, FullScreenModeMissingFromTheListChangesNothing) {
  StartFullScreen(640, 480, 16);
  const int old = MakeGraphic();
  EXPECT_EQ(-1, SetScreenMode(1000, 700, 32, 0));
  EXPECT_EQ((std::vector<int>{640, 480, 16, 0}), Mode());
  EXPECT_EQ(1, IsGraphicHandleValid(old));
  // The opened log level is closed again although nothing happened.
  EXPECT_EQ(1, CountInLog(kOpening));
  EXPECT_EQ(0, CountInLog(kClosing));
  EXPECT_TRUE(LogIndentIsZero());
}

TEST_F(ScreenModeChangeTest, FailedModeFallsBackTo640x480) {
  StartFullScreen(1024, 768, 32);
  const int old = MakeGraphic();
  ASSERT_EQ(1, IsDisplayModeAvailable(800, 600, 32));  // the list as graphics read it
  // The display then loses every mode but 640x480: neither the new nor the old mode can be set.
  KWindowTest_SetDisplayModes({640, 480, 16, 640, 480, 32});
  EXPECT_EQ(-2, SetScreenMode(800, 600, 32, 0));
  EXPECT_EQ((std::vector<int>{640, 480, 16, 0}), Mode());
  EXPECT_EQ(1, Screen.GraphicsInitialised);
  EXPECT_EQ(0, IsGraphicHandleValid(old));
  EXPECT_EQ("", FirstMissing({kOpening, "画面モードの変更処理を開始します 800 x 600  32 bit \n",
                              "画面モードの変更に失敗しました\n",
                              "画面モードの変更処理を開始します 1024 x 768  32 bit \n",
                              "画面モードの変更に失敗しました\n",
                              "画面モードの変更処理を開始します 640 x 480  16 bit \n", "成功しました\n", kClosing}));
  EXPECT_TRUE(LogIndentIsZero());
}

TEST_F(ScreenModeChangeTest, FullScreenDepthThatCannotBeSetIsNoSuccess) {
  StartFullScreen(640, 480, 16);
  ASSERT_EQ(1, IsDisplayModeAvailable(640, 480, 32));
  KWindowTest_SetDisplayModes({640, 480, 16});
  // The rebuild falls back to the old 16-bit mode: the size matches, the depth does not.
  EXPECT_EQ(-1, SetScreenMode(640, 480, 32, 0));
  EXPECT_EQ((std::vector<int>{640, 480, 16, 0}), Mode());
  EXPECT_EQ(1, Screen.GraphicsInitialised);
}

}  // namespace
