// Clearing and the software present: the rectangles, the half-size picture, window scaling, the re-entry guard,
// the repaint timer of the front screen, the vertical-sync wait with a measured and an unknown interval, and the
// copies of a draw target into a graphic.
#include "Platform/Graphics/KDirectDraw.h"
#include "ScreenFixture.h"

namespace {

class PresentTest : public ScreenFixture {
 protected:
  void SetUp() override {
    ScreenFixture::SetUp();
    StartGraphics(32);
    // The refresh measurement ends before the tests steer the blank clock themselves.
    FinishRefreshMeasurement();
    SetVerticalSyncWait(0);
    PaintPattern();
  }
  // The first blank after `counter` on the 10 MHz test counter: blank k lies at k x 10,000,000 / 60 counts.
  static K_LONGLONG NextBlank(K_LONGLONG counter) {
    const K_LONGLONG k = counter * 60 / 10000000 + 1;
    return (k * 10000000 + 59) / 60;
  }
  // Pumps the thread's messages (timers included) once.
  static void Pump() {
    K_MSG msg;
    while (K_PeekMessageA(&msg, nullptr, 0, 0, K_PM_REMOVE) != 0) K_DispatchMessageA(&msg);
  }
};

TEST_F(PresentTest, ClearFillsTheTargetInTheClearColour) {
  SetClearColor(1, 2, 3);
  const K_RECT part{10, 20, 30, 40}, negative{-1, 5, 6, 7};
  ASSERT_EQ(0, ClearDrawTarget(&part));
  EXPECT_EQ(0x010203u, ScreenPixel(10, 20));
  EXPECT_EQ(0x010203u, ScreenPixel(29, 39));
  EXPECT_EQ(PatternAt(30, 39), ScreenPixel(30, 39));
  EXPECT_EQ(PatternAt(9, 20), ScreenPixel(9, 20));
  // The draw area does not limit the clear; a rectangle with a negative corner clears everything.
  SetDrawClipRect(0, 0, 5, 5);
  SetClearColor(7, 8, 9);
  ASSERT_EQ(0, ClearDrawTarget(&negative));
  EXPECT_EQ(0x070809u, ScreenPixel(639, 479));
  EXPECT_EQ(0x070809u, ScreenPixel(100, 100));
}

TEST_F(PresentTest, PlainPresentShowsTheScreenAtScaleOne) {
  ASSERT_EQ(0, PresentFrame());
  int w = 0, h = 0;
  std::vector<std::uint32_t> shown = Presented(&w, &h);
  ASSERT_EQ(640, w);
  ASSERT_EQ(480, h);
  for (int y = 0; y < 480; y += 7)
    for (int x = 0; x < 640; x += 5) ASSERT_EQ(PatternAt(x, y), shown[y * 640 + x]) << x << "," << y;
  EXPECT_EQ(PatternAt(639, 479), shown.back());
  const K_RECT& last = GraphicsDisplay.LastPresentSource;
  EXPECT_EQ((std::vector<int>{0, 0, 640, 480}), (std::vector<int>{last.left, last.top, last.right, last.bottom}));
  EXPECT_EQ(0, IsPresentInProgress());
}

TEST_F(PresentTest, ScaledWindowStretchesByTheNearestPixel) {
  WinState.ScaleX = 2;
  WinState.ScaleY = 2;
  ASSERT_EQ(0, PresentFrame());
  std::vector<std::uint32_t> shown = Presented();
  ASSERT_EQ(640u * 480u, shown.size());
  // The picture is drawn at 1280x960 into the 640x480 client: its top-left quarter shows, each pixel doubled.
  for (int y = 0; y < 480; y += 11)
    for (int x = 0; x < 640; x += 13) ASSERT_EQ(PatternAt(x / 2, y / 2), shown[y * 640 + x]) << x << "," << y;
  const K_RECT& last = GraphicsDisplay.LastPresentSource;
  EXPECT_EQ(1280, last.right);
  EXPECT_EQ(960, last.bottom);
}

TEST_F(PresentTest, HalfSizePictureDoublesTheTopLeftQuarter) {
  SetHalfSizeModeFlag(1);
  ASSERT_EQ(0, PresentFrame());
  std::vector<std::uint32_t> shown = Presented();
  ASSERT_EQ(640u * 480u, shown.size());
  for (int y = 0; y < 480; y += 9)
    for (int x = 0; x < 640; x += 7) ASSERT_EQ(PatternAt(x / 2, y / 2), shown[y * 640 + x]) << x << "," << y;
  const K_RECT& s = GraphicsDisplay.LastPresentSource;
  const K_RECT& d = GraphicsDisplay.LastPresentDest;
  EXPECT_EQ((std::vector<int>{0, 0, 640, 480, 0, 0, 640, 480}),
            (std::vector<int>{s.left, s.top, s.right, s.bottom, d.left, d.top, d.right, d.bottom}));
  SetHalfSizeModeFlag(0);
}

TEST_F(PresentTest, SourceRectangleIsStretchedOverTheWindow) {
  GraphicsDisplay.PresentSourceRectSet = 1;
  GraphicsDisplay.PresentSourceRect = K_RECT{100, 50, 420, 290};  // 320x240, shown at double size
  ASSERT_EQ(0, PresentFrame());
  std::vector<std::uint32_t> shown = Presented();
  ASSERT_EQ(640u * 480u, shown.size());
  for (int y = 0; y < 480; y += 9)
    for (int x = 0; x < 640; x += 7)
      ASSERT_EQ(PatternAt(100 + x / 2, 50 + y / 2), shown[y * 640 + x]) << x << "," << y;
  const K_RECT& s = GraphicsDisplay.LastPresentSource;
  EXPECT_EQ((std::vector<int>{100, 50, 420, 290}), (std::vector<int>{s.left, s.top, s.right, s.bottom}));
}

TEST_F(PresentTest, RectanglePresentUpdatesOnlyThatPart) {
  // Before a plain present there is no source rectangle to map it by.
  const K_RECT part{100, 100, 200, 150};
  const std::vector<std::uint32_t> before = Presented();
  EXPECT_EQ(-1, PresentToWindow(&part));
  EXPECT_EQ(before, Presented());

  ASSERT_EQ(0, PresentFrame());
  SetClearColor(9, 9, 9);
  ClearDrawTarget(nullptr);
  ASSERT_EQ(0, PresentBackBuffer(&part));
  std::vector<std::uint32_t> shown = Presented();
  EXPECT_EQ(0x090909u, shown[100 * 640 + 100]);
  EXPECT_EQ(0x090909u, shown[149 * 640 + 199]);
  EXPECT_EQ(PatternAt(200, 149), shown[149 * 640 + 200]);
  EXPECT_EQ(PatternAt(99, 100), shown[100 * 640 + 99]);
  // The last rectangles stay those of the plain present; an empty mapped area presents nothing.
  EXPECT_EQ(640, GraphicsDisplay.LastPresentSource.right);
  const K_RECT empty{5, 5, 5, 20};
  EXPECT_EQ(-1, PresentToWindow(&empty));
}

TEST_F(PresentTest, GuardsOfThePresent) {
  // A present asked for from inside the on-screen log's drawing returns at once; the outer present ends it.
  GraphicsDisplay.OnScreenLogDrawing = 1;
  const std::vector<std::uint32_t> before = Presented();
  EXPECT_EQ(0, PresentFrame());
  EXPECT_EQ(before, Presented());
  EXPECT_EQ(1, IsPresentInProgress());
  GraphicsDisplay.OnScreenLogDrawing = 0;
  EXPECT_EQ(0, PresentFrame());
  EXPECT_EQ(0, IsPresentInProgress());

  // Before the engine is up and after the window closed: -1, and the present is no longer in progress.
  EngineStatus.Initialised = 0;
  EXPECT_EQ(-1, PresentFrame());
  EXPECT_EQ(0, IsPresentInProgress());
  EngineStatus.Initialised = 1;
  SetWindowClosedFlag();
  EXPECT_EQ(-1, PresentFrame());
  EXPECT_EQ(0, IsPresentInProgress());
  ClearWindowClosedFlag();

  // A minimised window still takes the present without complaint.
  K_ShowWindow(WinState.MainWindow, K_SW_MINIMIZE);
  Pump();
  EXPECT_EQ(1, WinState.Minimised);
  EXPECT_EQ(0, PresentFrame());
}

TEST_F(PresentTest, SelectingTheFrontScreenPresentsAndStartsTheRepaintTimer) {
  WinState.Active = 1;
  ASSERT_EQ(0, SelectDrawTarget(kDrawTargetBackScreen));
  ASSERT_EQ(0, SelectDrawTarget(kDrawTargetFrontScreen));
  std::vector<std::uint32_t> shown = Presented();
  ASSERT_FALSE(shown.empty());
  EXPECT_EQ(PatternAt(3, 4), shown[4 * 640 + 3]);

  // Every 32 ms the timer shows the front screen again.
  SetClearColor(0, 0, 255);
  ClearDrawTarget(nullptr);
  K_TestAdvanceClock(40);
  Pump();
  EXPECT_EQ(0x0000FFu, Presented()[0]);
  SetClearColor(0, 255, 0);
  ClearDrawTarget(nullptr);
  K_TestAdvanceClock(40);
  Pump();
  EXPECT_EQ(0x00FF00u, Presented()[0]);

  // Another target stops it at its next tick, without a present.
  ASSERT_EQ(0, SelectDrawTarget(kDrawTargetBackScreen));
  SetClearColor(255, 0, 0);
  ClearDrawTarget(nullptr);
  for (int i = 0; i < 3; ++i) {
    K_TestAdvanceClock(40);
    Pump();
  }
  EXPECT_EQ(0x00FF00u, Presented()[0]);
}

TEST_F(PresentTest, VerticalSyncWaitsForTheBlankAfterTheThreshold) {
  struct Case {
    long long interval;     // -1 unknown
    K_LONGLONG start;       // counter, 10 MHz
    long long lastBlankUs;  // relative to the start
    K_LONGLONG expected;
  } cases[] = {
      // Unknown interval: at least 4 ms after the last blank, then the next blank.
      {-1, 1100000, 0, NextBlank(1100000 + 40000)},
      // Measured 11666 us: the threshold is 8666 us, which passes blank 7.
      {11666, 1100000, 0, NextBlank(1100000 + 87000)},
      // Long past the threshold already: straight to the next blank.
      {11666, 1100000, -20000, NextBlank(1100000)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.interval * 10 + c.lastBlankUs);
    K_TestSetPerformanceCounter(c.start);
    GraphicsDisplay.RefreshInterval = c.interval;
    GraphicsDisplay.LastVerticalBlank = static_cast<unsigned long long>(c.start / 10 + c.lastBlankUs);
    WaitForVerticalSync();
    EXPECT_EQ(c.expected, Counter());
    EXPECT_EQ(static_cast<unsigned long long>(c.expected / 10), GraphicsDisplay.LastVerticalBlank);
  }
  EXPECT_NE(NextBlank(1100000 + 40000), NextBlank(1100000 + 87000));

  // Without DirectDraw there is nothing to wait for.
  K_IDirectDraw7* draw = GraphicsDisplay.DirectDraw;
  GraphicsDisplay.DirectDraw = nullptr;
  K_TestSetPerformanceCounter(5000000);
  WaitForVerticalSync();
  EXPECT_EQ(5000000, Counter());
  GraphicsDisplay.DirectDraw = draw;
}

TEST_F(PresentTest, PresentsWithVerticalSyncAdvanceOneBlankEach) {
  SetVerticalSyncWait(1);
  const K_LONGLONG start = NextBlank(20000000);
  K_TestSetPerformanceCounter(start);
  GraphicsDisplay.LastVerticalBlank = static_cast<unsigned long long>(start / 10);
  for (int i = 0; i < 5; ++i) ASSERT_EQ(0, PresentFrame());
  // Blank k + 5 of the blank the frames started on.
  const K_LONGLONG k = start * 60 / 10000000;
  EXPECT_EQ(((k + 5) * 10000000 + 59) / 60, Counter());
}

TEST_F(PresentTest, CopiesOfTheDrawTargetIntoAGraphic) {
  GraphicCreateParams params;
  GetCurrentGraphicCreateParams(&params);
  const int graphic = CreateEmptyGraphic(&params, 40, 30, 0, 0, 0);
  ASSERT_NE(-1, graphic);
  GraphicHandleRecord* record = LookUpGraphicHandle(graphic, 0);
  ASSERT_NE(nullptr, record);
  auto pixel = [&](int x, int y) { return MemImgPixel32(record->SoftImage, x, y) & 0xFFFFFF; };
  ASSERT_EQ(0, CopyDrawTargetToGraphic(200, 100, 240, 130, graphic));
  EXPECT_EQ(PatternAt(200, 100), pixel(0, 0));
  EXPECT_EQ(PatternAt(239, 129), pixel(39, 29));
  // The graphic must be exactly the rectangle's size.
  EXPECT_EQ(-1, CopyDrawTargetToGraphic(200, 100, 239, 130, graphic));
  EXPECT_EQ(-1, CopyDrawTargetToGraphic(0, 0, 40, 30, graphic + 1));

  struct Case {
    int x1, y1, x2, y2, destX, destY, result;
  } cases[] = {
      {600, 450, 640, 480, 0, 0, 0},     // the screen's own corner
      {600, 450, 641, 480, 0, 0, -1},    // past the screen
      {10, 10, 10, 20, 0, 0, -1},        // empty
      {0, 0, 20, 10, 21, 0, -1},         // past the graphic
      {0, 0, 20, 10, 20, 20, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.x1 * 1000 + c.x2);
    EXPECT_EQ(c.result, CopyTargetRectToGraphic(kDrawTargetBackScreen, 0, c.x1, c.y1, c.x2, c.y2, c.destX, c.destY,
                                                graphic));
  }
  EXPECT_EQ(PatternAt(600, 450), pixel(0, 0));
  EXPECT_EQ(PatternAt(19, 9), pixel(39, 29));
}

TEST_F(PresentTest, ScreenSourceIsBoundedByTheScreenNotTheCurrentTarget) {
  GraphicCreateParams params;
  InitializeRenderTargetCreateParams(&params, 32, 0);
  const int target = CreateEmptyGraphic(&params, 16, 16, 0, 0, 0);
  ASSERT_NE(-1, target);
  GraphicCreateParams plain;
  GetCurrentGraphicCreateParams(&plain);
  const int dest = CreateEmptyGraphic(&plain, 64, 64, 0, 0, 0);
  ASSERT_NE(-1, dest);
  ASSERT_EQ(0, SelectDrawTarget(target));
  // The current target is 16x16, but a copy from the screen reads the 640x480 screen.
  EXPECT_EQ(0, CopyTargetRectToGraphic(kDrawTargetBackScreen, 0, 500, 400, 564, 464, 0, 0, dest));
  GraphicHandleRecord* record = LookUpGraphicHandle(dest, 0);
  EXPECT_EQ(PatternAt(563, 463), MemImgPixel32(record->SoftImage, 63, 63) & 0xFFFFFF);
}

}  // namespace
