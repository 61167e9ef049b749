// A whole frame loop as a game runs it: the engine started (and graphics up on the headless window), PNG pictures
// made here and loaded,
// drawn plain, turned, scaled, blended in mode 1 and with their own alpha, boxes filled and outlined, and the
// frame presented. The window's picture must equal the frame this test builds itself from its pictures and the
// placement and blend rules; with vertical sync on, each present takes one vertical blank.
#include "FrameScene.h"
#include "ScreenFixture.h"

namespace {

using namespace frame_scene;

class FrameLoopTest : public ScreenFixture {
 protected:
  void SetUp() override {
    ScreenFixture::SetUp();
    ASSERT_TRUE(WritePictures());
    StartGraphics(32);
    // The refresh measurement ends before the tests steer the blank clock themselves.
    FinishRefreshMeasurement();
    SetVerticalSyncWait(0);
    // Engine start-up leaves the front screen selected; the game draws into the back screen.
    ASSERT_EQ(0, SelectDrawTarget(kDrawTargetBackScreen));
    ASSERT_TRUE(pictures.Load());
  }
  Pictures pictures;
};

TEST_F(FrameLoopTest, PresentedFrameEqualsTheExpectedPicture) {
  DrawFrame(pictures);
  ASSERT_EQ(0, PresentFrame());
  int w = 0, h = 0;
  const std::vector<std::uint32_t> shown = Presented(&w, &h);
  ASSERT_EQ(kW, w);
  ASSERT_EQ(kH, h);
  const ExpectedFrame want = BuildExpected();
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x)
      ASSERT_EQ(want.At(x, y), shown[y * kW + x]) << "first differing pixel " << x << "," << y;
}

TEST_F(FrameLoopTest, EachPresentWithVerticalSyncTakesOneBlank) {
  SetVerticalSyncWait(1);
  K_TestSetPerformanceCounter(30000000);  // on blank 180
  GraphicsDisplay.LastVerticalBlank = 3000000;
  constexpr int kFrames = 12;
  for (int i = 0; i < kFrames; ++i) {
    DrawFrame(pictures);
    ASSERT_EQ(0, PresentFrame());
  }
  EXPECT_EQ(((180 + kFrames) * 10000000LL + 59) / 60, Counter());
  const std::vector<std::uint32_t> shown = Presented();
  ASSERT_FALSE(shown.empty());
  EXPECT_EQ(BuildExpected().pixels, shown);
}

// The same loop through the engine's own start-up, message step and end.
class EngineFrameLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(KWindowTest_Reset("headless"));
    ResetGraphicsGlobals();
    std::memset(&WinState, 0, sizeof WinState);
    EngineStatus = EngineStatusFlags{};
    WinState.WindowMode = 1;
    WinState.RunWhileInactive = 1;  // the headless window is never activated by a user
    ASSERT_TRUE(WritePictures());
  }
  void TearDown() override {
    TerminateEngine();
    KWindowTest_Reset("headless");
    ResetGraphicsGlobals();
    std::memset(&WinState, 0, sizeof WinState);
    EngineStatus = EngineStatusFlags{};
  }
};

TEST_F(EngineFrameLoopTest, StartedEngineDrawsAndPresentsTheExpectedFrames) {
  ASSERT_EQ(0, SetScreenMode(kW, kH, 32, 0));
  SetVerticalSyncWait(0);
  ASSERT_EQ(0, InitializeEngine());
  ASSERT_EQ(0, SelectDrawTarget(kDrawTargetBackScreen));
  Pictures pictures;
  ASSERT_TRUE(pictures.Load());
  const ExpectedFrame want = BuildExpected();
  for (int frame = 0; frame < 3; ++frame) {
    SCOPED_TRACE(frame);
    ASSERT_EQ(0, ProcessFrameMessages());
    DrawFrame(pictures);
    ASSERT_EQ(0, PresentFrame());
    int w = 0, h = 0;
    std::vector<std::uint32_t> shown;
    ASSERT_TRUE(KWindowTest_ReadPresented(WinState.MainWindow, &w, &h, &shown));
    ASSERT_EQ(kW * kH, w * h);
    for (std::uint32_t& p : shown) p &= 0xFFFFFF;
    EXPECT_EQ(want.pixels, shown);
  }
  ASSERT_EQ(0, TerminateEngine());
  EXPECT_EQ(0, Screen.GraphicsInitialised);
  EXPECT_EQ(0, K_TestGetModuleReferenceCount("d3d9.dll"));
}

}  // namespace
