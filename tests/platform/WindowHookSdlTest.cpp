// The key script and screenshot hooks on the SDL backend, in a real window (run under xvfb-run): scripted keys
// arrive through the SDL pump after their frame, and the screenshot holds the picture that went on screen.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "Platform/Window/KWindow.h"
#include "Platform/Window/KWindowHook.h"
#include "Platform/Window/KWindowTest.h"
#include "WindowHookSupport.h"

using namespace windowhooktest;

namespace {

// It points at the fixture's keys only between SetUp and TearDown, so messages outside a test are
// not recorded.
std::vector<std::string>* received = nullptr;

// Records key messages; paints nothing, so that the server's expose events add no frames.
K_LRESULT KeyRecordingProc(K_HWND window, K_UINT message, K_WPARAM w, K_LPARAM l) {
  if (received != nullptr && (message == K_WM_KEYDOWN || message == K_WM_KEYUP)) {
    char text[32];
    // wParam is printed as two hex digits: the scripted LEFT arrives as 25 and X as 58.
    std::snprintf(text, sizeof text, "%s %02X", message == K_WM_KEYDOWN ? "KEYDOWN" : "KEYUP", static_cast<int>(w));
    received->push_back(text);
  }
  return K_DefWindowProcA(window, message, w, l);
}

constexpr int kWidth = 640;
constexpr int kHeight = 480;

// Red follows x + frame and blue is frame * 50 (at most 200 for frame 4), so each frame's picture
// differs and the screenshot shows which frame it caught.
std::vector<std::uint32_t> FramePicture(int frame) {
  std::vector<std::uint32_t> pixels(static_cast<std::size_t>(kWidth) * kHeight);
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x)
      pixels[static_cast<std::size_t>(y * kWidth + x)] = (static_cast<std::uint32_t>((x + frame) & 255) << 16) |
                                                          (static_cast<std::uint32_t>(y & 255) << 8) |
                                                          static_cast<std::uint32_t>(frame * 50);
  return pixels;
}

class WindowHookSdlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each script line is a frame number, a direction and a key. The screenshot setting names
    // frame 2 and the file it goes to.
    std::ofstream("keys.txt") << "1 down LEFT\n2 up LEFT\n2 down X\n3 up X\n";
    setenv("KELVO_KEY_SCRIPT", "keys.txt", 1);
    setenv("KELVO_SCREENSHOT", "2:shot.png", 1);
    ASSERT_TRUE(KWindowTest_Reset("sdl")) << "no X server: run under xvfb-run";
    ASSERT_STREQ(KWindowTest_BackendName(), "sdl");
    K_WNDCLASSEXA wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = KeyRecordingProc;
    wc.lpszClassName = "WindowHookSdlClass";
    ASSERT_NE(K_RegisterClassExA(&wc), 0);
    received = &keys;
  }
  // received is cleared first, so the window procedure stops writing into keys before anything
  // else is torn down.
  void TearDown() override {
    received = nullptr;
    unsetenv("KELVO_KEY_SCRIPT");
    unsetenv("KELVO_SCREENSHOT");
    KWindowTest_Reset("headless");
  }

  void Pump() {
    K_MSG msg;
    while (K_PeekMessageA(&msg, nullptr, 0, 0, K_PM_REMOVE)) {
      K_TranslateMessage(&msg);
      K_DispatchMessageA(&msg);
    }
  }

  std::vector<std::string> keys;
};

TEST_F(WindowHookSdlTest, ScriptedKeysAndTheScreenshotFollowThePresentedFrames) {
  K_HWND w = K_CreateWindowExA(0, "WindowHookSdlClass", "hooks", K_WS_POPUP | K_WS_VISIBLE, 0, 0, kWidth, kHeight,
                               nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(w, nullptr);
  Pump();
  // Keys scripted for frame 1 must wait for that frame's present.
  EXPECT_EQ(keys, std::vector<std::string>{}) << "nothing before the first frame";
  // Keys scripted for frame N arrive only in the pump after frame N's present. Frame 4 has no
  // script lines, so it gets none.
  const std::vector<std::vector<std::string>> expected = {
      {"KEYDOWN 25"}, {"KEYUP 25", "KEYDOWN 58"}, {"KEYUP 58"}, {}};
  for (int frame = 1; frame <= 4; ++frame) {
    SCOPED_TRACE("frame " + std::to_string(frame));
    PresentPicture(w, kWidth, kHeight, FramePicture(frame));
    // Every present counts one frame, which is why the window procedure paints nothing of its own.
    ASSERT_EQ(KWindowHookFrameCount(), static_cast<std::uint32_t>(frame));
    keys.clear();
    Pump();
    EXPECT_EQ(keys, expected[static_cast<std::size_t>(frame - 1)]);
  }

  KWindowHookFlushScreenshots();  // written by the hook's own thread
  int width = 0, height = 0;
  std::vector<std::uint32_t> pixels;
  ASSERT_TRUE(ReadRgbPng("shot.png", &width, &height, &pixels));
  ASSERT_EQ(width, kWidth);
  ASSERT_EQ(height, kHeight);
  // The saved picture matches frame 2 even though frames 3 and 4 were presented afterward.
  EXPECT_EQ(FirstDifference(kWidth, pixels, FramePicture(2)), "");
  K_DestroyWindow(w);
}

}  // namespace
