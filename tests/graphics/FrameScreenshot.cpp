// The frame of the frame-loop test in a real window: the SDL backend under Xvfb, the frame presented, and a
// screenshot taken from the X server compared with the expected picture pixel for pixel.
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

#include "FrameScene.h"
#include "ScreenFixture.h"
#include "XScreenCapture.h"

namespace {

using namespace frame_scene;

constexpr char kCaption[] = "kelvo-frame-screenshot";

class FrameScreenshot : public ScreenFixture {
 protected:
  static void SetUpTestSuite() { connected = XCaptureOpen(); }
  static void TearDownTestSuite() { XCaptureClose(); }
  const char* Backend() const override { return "sdl"; }

  void SetUp() override {
    ASSERT_TRUE(connected) << "no X server: run under xvfb-run";
    ScreenFixture::SetUp();
    SetWindowCaption(kCaption);
    ASSERT_TRUE(WritePictures());
    StartGraphics(32);
    SetVerticalSyncWait(0);
    ASSERT_EQ(0, SelectDrawTarget(kDrawTargetBackScreen));
    ASSERT_TRUE(pictures.Load());
  }

  static void Pump() {
    K_MSG msg;
    while (K_PeekMessageA(&msg, nullptr, 0, 0, K_PM_REMOVE) != 0) {
      K_TranslateMessage(&msg);
      K_DispatchMessageA(&msg);
    }
  }

  // Pumps until the condition holds; the X server answers at its own pace, so the wait is bounded in time but
  // never a fixed sleep.
  static bool PumpUntil(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      Pump();
      XCaptureSync();
      if (done()) return true;
      std::this_thread::yield();
    }
    return false;
  }

  static bool connected;
  Pictures pictures;
};

bool FrameScreenshot::connected = false;

TEST_F(FrameScreenshot, ScreenShowsTheExpectedFrame) {
  unsigned long window = 0;
  ASSERT_TRUE(PumpUntil([&] { return (window = XCaptureFindWindow(kCaption)) != 0; }));
  const ExpectedFrame want = BuildExpected();
  std::vector<std::uint32_t> shot;
  const bool same = PumpUntil([&] {
    DrawFrame(pictures);
    PresentFrame();
    shot = XCaptureWindow(window, kW, kH);
    return shot == want.pixels;
  });
  ASSERT_EQ(want.pixels.size(), shot.size()) << "no whole picture of the window on the screen";
  if (!same) {
    for (int i = 0; i < kW * kH; ++i)
      ASSERT_EQ(want.pixels[i], shot[i]) << "first differing pixel " << i % kW << "," << i / kW;
  }
}

}  // namespace
