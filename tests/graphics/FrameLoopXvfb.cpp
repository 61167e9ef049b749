// The frames of the engine frame-loop test in a real window: the engine started on the SDL backend against an X
// server (run under xvfb-run) on a 16-bit screen, the game's own depth, and on a 32-bit one, the frame drawn and
// presented at the vertical-sync pace, and the window's area read back from the X server must equal the picture
// built from the pictures and the blend arithmetic.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "FrameLoopScene.h"
#include "Library/Main/Windows/KvWindow.h"
#include "Platform/Window/KWindowTest.h"
#include "XScreenCapture.h"

namespace {

using namespace frameloop;

constexpr char kCaption[] = "kelvo-frame-loop-xvfb";

class FrameLoopXvfb : public ::testing::TestWithParam<int> {
 protected:
  static void SetUpTestSuite() { connected = XCaptureOpen(); }
  static void TearDownTestSuite() { XCaptureClose(); }

  void SetUp() override {
    ASSERT_TRUE(connected) << "no X server: run under xvfb-run";
    ASSERT_TRUE(KWindowTest_Reset("sdl"));
    ASSERT_STREQ(KWindowTest_BackendName(), "sdl");
  }
  void TearDown() override {
    TerminateEngine();
    KWindowTest_Reset("headless");
  }

  // Runs frames until the condition holds; the X server answers at its own pace, so the wait is bounded in time
  // but never a fixed sleep.
  static bool FramesUntil(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      if (ProcessFrameMessages() != 0) return false;
      XCaptureSync();
      if (done()) return true;
      std::this_thread::yield();
    }
    return false;
  }

  static bool connected;
};

bool FrameLoopXvfb::connected = false;

TEST_P(FrameLoopXvfb, FrameInARealWindowEqualsTheExpectedPicture) {
  const int bits = GetParam();
  WinState.WindowMode = 1;
  // Without a window manager the window may never be told it is active: frames must not wait for that.
  WinState.RunWhileInactive = 1;
  SetWindowCaption(kCaption);
  ASSERT_EQ(0, SetScreenMode(kScreenW, kScreenH, bits, 0));
  ASSERT_EQ(0, InitializeEngine());
  ASSERT_EQ(0, SetWaitVSyncFlag(1));
  WriteFramePictures();
  const FrameGraphics graphics = LoadFrameGraphics();
  ASSERT_GT(graphics.opaque, 0);
  ASSERT_GT(graphics.alpha, 0);
  ASSERT_GT(graphics.small, 0);
  unsigned long window = 0;
  ASSERT_TRUE(FramesUntil([&] { return (window = XCaptureFindWindow(kCaption)) != 0; }));

  // The X server shows a present a little later: frames run until the screen holds the frame.
  const Canvas want = ExpectedFrame(bits);
  std::string difference = "no whole picture of the window on the screen";
  const bool shown = FramesUntil([&] {
    if (DrawFrame(graphics) != 0 || PresentFrame() != 0) {
      difference = "a draw call or the present failed";
      return false;
    }
    XCaptureSync();
    const std::vector<std::uint32_t> shot = XCaptureWindow(window, kScreenW, kScreenH);
    if (shot.empty()) return false;
    difference = FirstDifference(shot, want);
    return difference.empty();
  });
  EXPECT_TRUE(shown) << difference;
  ASSERT_EQ(0, TerminateEngine());
}

INSTANTIATE_TEST_SUITE_P(Depths, FrameLoopXvfb, ::testing::Values(16, 32),
                         [](const ::testing::TestParamInfo<int>& info) { return std::to_string(info.param) + "bit"; });

}  // namespace
