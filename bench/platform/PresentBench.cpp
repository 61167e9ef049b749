// The present of a 640x480 16-bit frame, as the engine's software renderer hands it to the window (SetDIBitsToDevice
// of the R5G6B5 screen with its bit-field masks, then ReleaseDC), through the SDL backend onto a full-screen window
// of the X server's 1280x1024 screen after the display mode became 640x480: the backend converts, uploads its
// 640x480 texture and lets the renderer scale it. The reference is the minimal SDL program in the same process: a
// 1280x1024 window, a changing 640x480 32-bit frame uploaded to a streaming texture and rendered scaled with the aspect
// kept. Both use SDL's software renderer. Each frame changes on both sides (made outside the timed part); the two
// present in turns, and each present's processor time (every thread of the process) is taken. "ratio" is the
// reference's median processor time over the engine's; the benchmark's own time is the engine's processor time.
// Needs an X server: run it under xvfb-run -s "-screen 0 1280x1024x24".
#include <SDL.h>
#include <benchmark/benchmark.h>
#include <time.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "../BenchTurns.h"
#include "Platform/Gdi/KGdi.h"
#include "Platform/Gdi/KGdiWindow.h"
#include "Platform/Window/KWindow.h"
#include "Platform/Window/KWindowTest.h"

namespace {

constexpr int kW = 640, kH = 480;

double ProcessSeconds() {
  timespec t;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

K_LRESULT PresentProc(K_HWND w, K_UINT m, K_WPARAM wp, K_LPARAM lp) { return K_DefWindowProcA(w, m, wp, lp); }

void Pump() {
  K_MSG msg;
  while (K_PeekMessageA(&msg, nullptr, 0, 0, K_PM_REMOVE)) K_DispatchMessageA(&msg);
}

// The engine's side: a full-screen window of the layer on a 640x480 display mode.
struct EngineSide {
  K_HWND window = nullptr;
  struct {
    K_BITMAPINFOHEADER header{};
    K_DWORD masks[3] = {0xF800, 0x07E0, 0x001F};
  } info;
  std::vector<std::uint16_t> frame = std::vector<std::uint16_t>(kW * kH);

  bool Start() {
    if (!KWindowTest_Reset("sdl")) return false;
    K_DEVMODEA mode{};
    mode.dmSize = 156;
    mode.dmBitsPerPel = 16;
    mode.dmPelsWidth = kW;
    mode.dmPelsHeight = kH;
    mode.dmFields = K_DM_BITSPERPEL | K_DM_PELSWIDTH | K_DM_PELSHEIGHT;
    if (K_ChangeDisplaySettingsA(&mode, K_CDS_FULLSCREEN) != K_DISP_CHANGE_SUCCESSFUL) return false;
    K_WNDCLASSEXA wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = PresentProc;
    wc.lpszClassName = "PresentBenchClass";
    K_RegisterClassExA(&wc);
    window = K_CreateWindowExA(0, "PresentBenchClass", "present-bench", K_WS_POPUP | K_WS_VISIBLE, 0, 0, kW, kH,
                               nullptr, nullptr, nullptr, nullptr);
    if (window == nullptr) return false;
    Pump();
    info.header.biSize = 40;
    info.header.biWidth = kW;
    info.header.biHeight = -kH;
    info.header.biPlanes = 1;
    info.header.biBitCount = 16;
    info.header.biCompression = K_BI_BITFIELDS;
    return true;
  }
  ~EngineSide() {
    if (window != nullptr) K_DestroyWindow(window);
    K_ChangeDisplaySettingsA(nullptr, 0);
    KWindowTest_Reset("headless");
  }
  void Change(std::int64_t n) {
    for (int y = 0; y < kH; ++y)
      for (int x = 0; x < kW; ++x) frame[y * kW + x] = static_cast<std::uint16_t>((x + n) * 33 ^ y);
  }
  void Present() {
    K_HDC dc = K_GetDC(window);
    K_SetDIBitsToDevice(dc, 0, 0, kW, kH, 0, 0, 0, kH, frame.data(), reinterpret_cast<const K_BITMAPINFO*>(&info),
                        K_DIB_RGB_COLORS);
    K_ReleaseDC(window, dc);
    Pump();
  }
};

// The minimal SDL program's present.
struct MinimalSide {
  SDL_Window* window = nullptr;
  SDL_Renderer* renderer = nullptr;
  SDL_Texture* texture = nullptr;
  std::vector<std::uint32_t> frame = std::vector<std::uint32_t>(kW * kH);

  bool Start() {
    window = SDL_CreateWindow("present-minimal", 0, 0, 1280, 1024, SDL_WINDOW_BORDERLESS);
    if (window == nullptr) return false;
    renderer = SDL_CreateRenderer(window, -1, 0);
    if (renderer == nullptr) return false;
    SDL_RenderSetLogicalSize(renderer, kW, kH);
    texture = SDL_CreateTexture(renderer, SDL_PIXELFORMAT_RGB888, SDL_TEXTUREACCESS_STREAMING, kW, kH);
    return texture != nullptr;
  }
  ~MinimalSide() {
    if (texture != nullptr) SDL_DestroyTexture(texture);
    if (renderer != nullptr) SDL_DestroyRenderer(renderer);
    if (window != nullptr) SDL_DestroyWindow(window);
  }
  void Change(std::int64_t n) {
    for (int y = 0; y < kH; ++y)
      for (int x = 0; x < kW; ++x) frame[y * kW + x] = static_cast<std::uint32_t>((x + n) * 33 ^ y) * 0x010101u;
  }
  void Present() {
    SDL_UpdateTexture(texture, nullptr, frame.data(), kW * 4);
    SDL_SetRenderDrawColor(renderer, 0, 0, 0, 255);
    SDL_RenderClear(renderer);
    SDL_RenderCopy(renderer, texture, nullptr, nullptr);
    SDL_RenderPresent(renderer);
  }
};

void BM_PresentAgainstMinimalSdl(benchmark::State& state) {
  if (std::getenv("DISPLAY") == nullptr) {
    state.SkipWithError("no X server: run under xvfb-run -s \"-screen 0 1280x1024x24\"");
    return;
  }
  setenv("SDL_RENDER_DRIVER", "software", 1);
  EngineSide engine;
  if (!engine.Start()) {
    state.SkipWithError("the layer's full-screen window could not be made");
    return;
  }
  MinimalSide minimal;
  if (!minimal.Start()) {
    state.SkipWithError("the minimal SDL window could not be made");
    return;
  }
  std::vector<double> engineTimes, minimalTimes;
  std::int64_t round = 0;
  auto timed = [](auto& side) {
    const double t0 = ProcessSeconds();
    side.Present();
    return ProcessSeconds() - t0;
  };
  for (auto _ : state) {
    engine.Change(round);
    minimal.Change(round);
    double te, tm;
    if (round++ % 2 == 0) {
      te = timed(engine);
      tm = timed(minimal);
    } else {
      tm = timed(minimal);
      te = timed(engine);
    }
    engineTimes.push_back(te);
    minimalTimes.push_back(tm);
    state.SetIterationTime(te);
  }
  const double me = benchturns::Median(engineTimes), mm = benchturns::Median(minimalTimes);
  state.counters["ratio"] = me > 0 ? mm / me : 0;
  state.counters["engine_cpu_ms"] = me * 1e3;
  state.counters["minimal_cpu_ms"] = mm * 1e3;
}
BENCHMARK(BM_PresentAgainstMinimalSdl)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
