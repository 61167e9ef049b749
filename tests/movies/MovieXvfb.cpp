// A Theora movie graphic and an H.264 one played through the filter graph, in a real window: the engine started on
// the SDL backend against an X server (run under xvfb-run), on the software renderer and on the layer's device (where
// the Theora frames go through the device's YUV surface), each movie stepped by the
// settable clock to chosen frames and held there, and the window's area read back from the X server must show each
// chosen frame: its index in the blocks and every block's colour within a tolerance of the encoder's input.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include <unistd.h>

#include "../graphics/XScreenCapture.h"
#include "AvMovieFixture.h"
#include "../support/WholeFile.h"
#include "Library/Main/KvGraphics.h"
#include "Library/Main/KvGraphicsInternal.h"
#include "Library/Main/KvMovieInternal.h"
#include "Library/Main/Windows/KvWindow.h"
#include "MovieFixture.h"
#include "Platform/DirectShow/KDirectShowTest.h"
#include "Platform/Graphics/KDirect3D9Test.h"
#include "Platform/Kernel/KFileInternal.h"
#include "Platform/Kernel/KKernelTest.h"
#include "Platform/Window/KWindowTest.h"

namespace {

constexpr char kCaption[] = "kelvo-movie-xvfb";
constexpr int kScreenW = 640, kScreenH = 480;
constexpr int kMovieW = 128, kMovieH = 96;
constexpr int kAtX = 100, kAtY = 80;
constexpr int kTolerance = 20;  // per channel: the coding is lossy

bool FramesUntil(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    if (ProcessFrameMessages() != 0) return false;
    XCaptureSync();
    if (done()) return true;
    std::this_thread::yield();
  }
  return false;
}

// "" when the shot shows `frame` at the movie's place with the encoder's colours, else what differs.
std::string CheckShot(const std::vector<std::uint32_t>& shot, int frame) {
  std::vector<std::uint8_t> picture(static_cast<std::size_t>(kMovieW) * kMovieH * 4);
  for (int y = 0; y < kMovieH; ++y)
    for (int x = 0; x < kMovieW; ++x) {
      const std::uint32_t c = shot[static_cast<std::size_t>(kAtY + y) * kScreenW + kAtX + x];
      std::uint8_t* p = &picture[(static_cast<std::size_t>(y) * kMovieW + x) * 4];
      p[0] = c & 0xFF, p[1] = c >> 8 & 0xFF, p[2] = c >> 16 & 0xFF, p[3] = 255;
    }
  const int shown = ReadMovieFixtureFrameIndex(picture.data(), kMovieW * 4, kMovieW, kMovieH);
  if (shown != frame) return "frame " + std::to_string(shown) + " shown";
  for (int block = 0; block < 12; ++block) {
    int x0, y0, x1, y1;
    MovieFixtureBlockRect(kMovieW, kMovieH, block, &x0, &y0, &x1, &y1);
    const MovieFixtureSample s = MovieFixtureBlockSample(frame, block);
    std::uint8_t want[3];
    ConvertYuvPixel(s.Y, s.U, s.V, &want[0], &want[1], &want[2]);
    const std::uint8_t* p = &picture[(static_cast<std::size_t>((y0 + y1) / 2) * kMovieW + (x0 + x1) / 2) * 4];
    for (int c = 0; c < 3; ++c)
      if (std::abs(want[c] - p[c]) > kTolerance)
        return "block " + std::to_string(block) + " channel " + std::to_string(c) + ": " + std::to_string(p[c]) +
               " for " + std::to_string(want[c]);
  }
  return "";
}

void ShowTheFramesTheClockSelects(K_D3D9Profile profile, int hardware) {
  ASSERT_TRUE(XCaptureOpen()) << "no X server: run under xvfb-run";
  K_TestD3D9SetProfile(profile);
  ASSERT_TRUE(KWindowTest_Reset("sdl"));
  WinState.WindowMode = 1;
  WinState.RunWhileInactive = 1;  // without a window manager the window may never be told it is active
  SetWindowCaption(kCaption);
  ASSERT_EQ(0, SetScreenMode(kScreenW, kScreenH, 32, 0));
  // The settable clock times the engine from its start (moving on each read while it starts up, as its clock
  // checks need) and the movie afterwards; presents that wait for the vertical blank move it, so the movie is
  // paused on each chosen frame before it is shown.
  K_TestInstallClock();
  K_TestSetClockReadSteps(1, 10000);
  ASSERT_EQ(0, InitializeEngine());
  K_TestSetClockReadSteps(0, 0);
  ASSERT_EQ(hardware, IsHardwareRendering());
  MovieFixtureRecipe recipe;
  recipe.Width = kMovieW;
  recipe.Height = kMovieH;
  recipe.Frames = 40;
  recipe.Quality = 48;
  const std::vector<unsigned char> movie = EncodeTheoraMovieFixture(recipe);
  ASSERT_TRUE(WriteWholeFile("clip.ogv", movie.data(), movie.size()));
  int graphic = LoadGraphicFile("clip.ogv", 0);
  ASSERT_GT(graphic, 0);
  const int handle = LookUpGraphicHandle(graphic, 0)->MovieHandle;
  unsigned long window = 0;
  ASSERT_TRUE(FramesUntil([&] { return (window = XCaptureFindWindow(kCaption)) != 0; }));

  // Shows `frame` in the window and checks it; the movie is paused there first.
  const auto showAndCheck = [&](int frame) {
    std::string difference = "no picture of the window";
    const bool shown = FramesUntil([&] {
      if (SelectDrawTarget(kDrawTargetBackScreen) != 0 || ClearDrawTarget(nullptr) != 0 ||
          DrawGraphicAt(kAtX, kAtY, graphic, 0) != 0 || PresentFrame() != 0) {
        difference = "a draw call or the present failed";
        return false;
      }
      XCaptureSync();
      const std::vector<std::uint32_t> shot = XCaptureWindow(window, kScreenW, kScreenH);
      if (shot.empty()) return false;
      difference = CheckShot(shot, frame);
      return difference.empty();
    });
    EXPECT_TRUE(shown) << difference;
  };

  int current = 0;
  for (int frame : {0, 7, 23, 39}) {
    SCOPED_TRACE(frame);
    ASSERT_EQ(0, StartMoviePlayback(handle, 1, 0));
    K_TestAdvanceClock(static_cast<K_DWORD>((frame - current) * 1000 / 30 + 10));
    ASSERT_EQ(0, PauseMoviePlayback(handle, 0));
    current = frame;
    showAndCheck(frame);
  }
  ASSERT_EQ(0, DeleteHandle(graphic));

  // H.264 in MP4 through the filter graph: the graph's streaming thread delivers the frame the clock made due
  // before the movie is paused on it.
  AvMovieFixtureRecipe h264;
  h264.Container = "mp4";
  h264.VideoCodec = "libx264";
  h264.AudioCodec = nullptr;
  h264.Width = kMovieW;
  h264.Height = kMovieH;
  h264.Frames = 20;
  char folder[PATH_MAX];
  ASSERT_TRUE(WriteAvMovieFixture(std::string(getcwd(folder, sizeof folder)) + "/clip.mp4", h264));
  graphic = LoadGraphicFile("clip.mp4", 0);
  ASSERT_GT(graphic, 0);
  const int graphHandle = LookUpGraphicHandle(graphic, 0)->MovieHandle;
  MovieHandleRecord* record = LookUpMovieHandleRecord(graphHandle);
  ASSERT_NE(nullptr, record->Graph);
  int position = 0;  // milliseconds the movie has run
  for (int frame : {0, 6, 15}) {
    SCOPED_TRACE(frame);
    ASSERT_EQ(0, StartMoviePlayback(graphHandle, 1, 0));
    K_TestAdvanceClock(static_cast<K_DWORD>(frame * 100 + 50 - position));
    position = frame * 100 + 50;
    ASSERT_TRUE(KDirectShowTest_WaitSettled(record->Graph));
    ASSERT_EQ(0, PauseMoviePlayback(graphHandle, 0));
    showAndCheck(frame);
  }
  unlink("clip.mp4");
  ASSERT_EQ(0, TerminateEngine());
  K_TestRemoveClock();
  KWindowTest_Reset("headless");
  K_TestD3D9Reset();
  XCaptureClose();
}

TEST(MovieXvfb, TheWindowShowsTheFramesTheClockSelectsOnTheSoftwareRenderer) {
  ShowTheFramesTheClockSelects(K_D3D9Profile::None, 0);
}

TEST(MovieXvfb, TheWindowShowsTheFramesTheClockSelectsOnTheDevice) {
  ShowTheFramesTheClockSelects(K_D3D9Profile::Shaders, 1);
}

}  // namespace
