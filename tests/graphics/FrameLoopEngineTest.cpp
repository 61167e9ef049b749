// A game loop on the whole engine, started as a game starts it, on the headless window backend and the settable
// clock: pictures loaded from PNG files, a frame of boxes, plain, clipped, stretched, turned and scaled pictures and
// blended pictures drawn and presented on a 32-bit and a 16-bit screen, the window's picture compared with the one
// built from the pictures and the blend arithmetic; a turn and scale that are not exact, compared away from texel
// borders; and the vertical-sync pacing of the presents measured on the clock.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "FrameLoopScene.h"
#include "Library/Main/KvInputString.h"
#include "Library/Main/KvLog.h"
#include "Library/Main/KvMemory.h"
#include "Library/Main/Windows/KvWindow.h"
#include "Platform/Kernel/KKernel.h"
#include "Platform/Kernel/KKernelTest.h"
#include "Platform/Window/KWindowTest.h"

namespace {

using namespace frameloop;

class FrameLoopEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(KWindowTest_Reset("headless"));
    KWindowTest_SetDesktop(1920, 1080, 32);
    K_TestInstallClock();
    ClearEngineState();
    SetLogDirectory("");
    WinState.WindowMode = 1;
    // Frames go on whether or not the headless window is told it is active.
    WinState.RunWhileInactive = 1;
    WriteFramePictures();
  }

  void TearDown() override {
    StopEngine();
    K_TestSetClockReadSteps(0, 0);
    K_TestRemoveClock();
    ClearEngineState();
  }

  // The shell's state as before any start-up.
  static void ClearEngineState() {
    std::memset(&WinState, 0, sizeof WinState);
    EngineStatus = EngineStatusFlags{};
    TextInput = TextInputState{};
  }

  // The engine started as a game starts it, with a screen of the given depth, and the frame's pictures loaded.
  void StartEngine(int bits) {
    // The timer probes of start-up poll the clock until it moves.
    K_TestSetClockReadSteps(1, 10000);
    blocksBefore_ = GetAllocatedBlockCount();
    ASSERT_EQ(0, SetScreenMode(kScreenW, kScreenH, bits, 0));
    ASSERT_EQ(0, InitializeEngine());
    // From here on the clock moves only when the engine sleeps or waits for a blank.
    K_TestSetClockReadSteps(0, 0);
    graphics_ = LoadFrameGraphics();
    ASSERT_GT(graphics_.opaque, 0);
    ASSERT_GT(graphics_.alpha, 0);
    ASSERT_GT(graphics_.small, 0);
    started_ = true;
  }
  void StopEngine() {
    if (!started_) return;
    started_ = false;
    EXPECT_EQ(0, TerminateEngine());
    EXPECT_EQ(blocksBefore_, GetAllocatedBlockCount()) << "engine blocks left after the end";
  }

  // One pass of the loop: messages, the frame, the present.
  void RunFrame() {
    ASSERT_EQ(0, ProcessFrameMessages());
    ASSERT_EQ(0, DrawFrame(graphics_));
    ASSERT_EQ(0, PresentFrame());
  }

  static std::vector<std::uint32_t> Presented(int* width, int* height) {
    std::vector<std::uint32_t> pixels;
    if (!KWindowTest_ReadPresented(WinState.MainWindow, width, height, &pixels)) return {};
    return pixels;
  }

  static K_LONGLONG Counter() {
    K_LARGE_INTEGER c;
    K_QueryPerformanceCounter(&c);
    return c.QuadPart;
  }
  static K_LONGLONG Frequency() {
    K_LARGE_INTEGER f;
    K_QueryPerformanceFrequency(&f);
    return f.QuadPart;
  }
  // Blank k of the 60 Hz blank clock as a counter value: the first count at or after k / 60 seconds.
  static K_LONGLONG Blank(K_LONGLONG k) { return (k * Frequency() + 59) / 60; }

  FrameGraphics graphics_;
  int blocksBefore_ = 0;
  bool started_ = false;
};

TEST_F(FrameLoopEngineTest, PresentedFrameEqualsThePictureBuiltFromThePicturesAndTheBlendArithmetic) {
  for (int bits : {32, 16}) {
    SCOPED_TRACE(std::to_string(bits) + "-bit screen");
    ASSERT_NO_FATAL_FAILURE(StartEngine(bits));
    const Canvas want = ExpectedFrame(bits);
    // Several passes: each frame starts from the clear, so the picture must not drift from one frame to the next.
    for (int frame = 0; frame < 3; ++frame) {
      SCOPED_TRACE(frame);
      ASSERT_NO_FATAL_FAILURE(RunFrame());
      int w = 0, h = 0;
      const std::vector<std::uint32_t> shown = Presented(&w, &h);
      ASSERT_EQ(kScreenW, w);
      ASSERT_EQ(kScreenH, h);
      EXPECT_EQ("", FirstDifference(shown, want));
    }
    StopEngine();
  }
}

TEST_F(FrameLoopEngineTest, WithVerticalSyncEachPresentWaitsForExactlyOneBlank) {
  ASSERT_NO_FATAL_FAILURE(StartEngine(16));
  ASSERT_EQ(0, SetWaitVSyncFlag(1));
  // The first present meets a blank; every later one the blank after it.
  ASSERT_NO_FATAL_FAILURE(RunFrame());
  const K_LONGLONG first = Counter();
  const K_LONGLONG k0 = first * 60 / Frequency();
  ASSERT_EQ(Blank(k0), first) << "the first present did not end on a blank";
  for (int n = 1; n <= 5; ++n) {
    SCOPED_TRACE(n);
    ASSERT_NO_FATAL_FAILURE(RunFrame());
    EXPECT_EQ(Blank(k0 + n), Counter());
  }
  // Five blanks are 5 x 1,000,000 / 60 microseconds.
  const long long micros = (Counter() - first) * 1000000 / Frequency();
  EXPECT_NEAR(5 * 1000000.0 / 60, static_cast<double>(micros), 1.0);

  // Without the wait the loop runs ahead of the blank clock.
  ASSERT_EQ(0, SetWaitVSyncFlag(0));
  const K_LONGLONG before = Counter();
  for (int n = 0; n < 5; ++n) ASSERT_NO_FATAL_FAILURE(RunFrame());
  EXPECT_LT(Counter(), Blank(k0 + 6)) << "a present waited for a blank with the wait off";
  EXPECT_EQ(before, Counter());
}

// A turn and a scale that are not exact: which texel a pixel right on a texel border or the picture's edge takes
// depends on the rasteriser's fixed-point stepping (sine and cosine cut to 1/262144, steps truncated), so those
// pixels may show either neighbour, or the background at the edge. Every pixel whose source position lies more than
// kBand texels from any texel border is compared exactly, and so is every pixel clearly outside the picture. The
// stepping's error over this draw stays far below kBand.
TEST_F(FrameLoopEngineTest, OffAngleTurnAndScaleMatchesTheInverseMapAwayFromTexelBorders) {
  ASSERT_NO_FATAL_FAILURE(StartEngine(32));
  constexpr double kBand = 0.02;
  constexpr int cx = 320, cy = 240;
  constexpr double angle = M_PI / 6, scale = 1.5;
  const Picture p = MakeOpaquePicture();
  const std::uint32_t back = static_cast<std::uint32_t>(kClearR << 16 | kClearG << 8 | kClearB);
  ASSERT_EQ(0, ProcessFrameMessages());
  ASSERT_EQ(0, SelectDrawTarget(kBackScreen));
  ASSERT_EQ(0, SetClearColor(kClearR, kClearG, kClearB));
  ASSERT_EQ(0, ClearDrawTarget(nullptr));
  ASSERT_EQ(0, DrawGraphicRotated(cx, cy, scale, angle, graphics_.opaque, 0, 0));
  ASSERT_EQ(0, PresentFrame());
  int w = 0, h = 0;
  const std::vector<std::uint32_t> shown = Presented(&w, &h);
  ASSERT_EQ(kScreenW, w);
  ASSERT_EQ(kScreenH, h);

  auto nearBorder = [](double t) { return std::fabs(t - std::round(t)) <= kBand; };
  int exactInside = 0;
  for (int py = 0; py < kScreenH; ++py)
    for (int px = 0; px < kScreenW; ++px) {
      const double ox = px - cx, oy = py - cy;
      const double u = p.w / 2 + (ox * std::cos(angle) + oy * std::sin(angle)) / scale;
      const double v = p.h / 2 + (oy * std::cos(angle) - ox * std::sin(angle)) / scale;
      const std::uint32_t got = shown[static_cast<std::size_t>(py * kScreenW + px)] & 0xFFFFFF;
      const bool outside = u < -kBand || v < -kBand || u >= p.w + kBand || v >= p.h + kBand;
      if (outside) {
        ASSERT_EQ(back, got) << "outside the picture at (" << px << ", " << py << ")";
      } else if (!nearBorder(u) && !nearBorder(v)) {
        ++exactInside;
        ASSERT_EQ(p.At(static_cast<int>(u), static_cast<int>(v)) & 0xFFFFFF, got)
            << "texel (" << u << ", " << v << ") at (" << px << ", " << py << ")";
      } else {
        // On a border: the background or a texel on either side of it.
        bool allowed = got == back;
        for (double du : {-kBand, kBand})
          for (double dv : {-kBand, kBand}) {
            const int tu = static_cast<int>(std::floor(u + du)), tv = static_cast<int>(std::floor(v + dv));
            if (tu >= 0 && tv >= 0 && tu < p.w && tv < p.h) allowed |= got == (p.At(tu, tv) & 0xFFFFFF);
          }
        ASSERT_TRUE(allowed) << "border pixel (" << px << ", " << py << ") shows 0x" << std::hex << got;
      }
    }
  // Most of the turned picture (40 x 30 at 1.5 x 1.5) lies away from the borders.
  EXPECT_GT(exactInside, p.w * p.h * 2);
}

}  // namespace
