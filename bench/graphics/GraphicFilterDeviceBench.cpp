// Filters through their filter shaders on the layer's Direct3D 9 device (profile shaders, headless window) against
// the engine's own software form of the same filter, on the same 1024x768 picture in the same process: the Gauss
// blur (width 32) and the HSB filter (mode 0), each applied in place to a device graphic and to a software graphic
// made as software mode makes it. The two results are compared once (within the two steps per channel the filter
// shaders are allowed) before timing. Items are pixels.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "../BenchTurns.h"
#include "Library/Main/KvBaseImage.h"
#include "Library/Main/KvDebugInternal.h"
#include "Library/Main/KvGraphicFilter.h"
#include "Library/Main/KvGraphics.h"
#include "Library/Main/KvGraphicsBase.h"
#include "Library/Main/KvGraphicsDevice.h"
#include "Library/Main/Windows/KvWindow.h"
#include "Library/Main/Windows/KvWindowState.h"
#include "Platform/Graphics/KDirect3D9Test.h"
#include "Platform/Window/KWindowTest.h"

namespace {

constexpr int kW = 1024, kH = 768;

std::uint32_t Pixel(int x, int y) {
  std::uint32_t v = static_cast<std::uint32_t>(x) * 2654435761u ^ static_cast<std::uint32_t>(y) * 40503u;
  v ^= v >> 15;
  v *= 0x2c1b3c6du;
  v ^= v >> 12;
  // Smooth gradients with some noise, as a photo-like picture.
  const std::uint32_t r = (x * 255 / kW + (v & 15)) & 0xFF, g = (y * 255 / kH + ((v >> 4) & 15)) & 0xFF;
  const std::uint32_t b = ((x + y) * 255 / (kW + kH) + ((v >> 8) & 15)) & 0xFF;
  return 0xFF000000u | r << 16 | g << 8 | b;
}

// The engine on the device with filter shaders, one device graphic and one software graphic holding the picture.
struct FilterScene {
  int device = -1, software = -1;
  bool ready = false;

  FilterScene() {
    KWindowTest_Reset("headless");
    K_TestD3D9SetProfile(K_D3D9Profile::Shaders);
    WinState.WindowMode = 1;
    WinState.RunWhileInactive = 1;
    SetLogOff(1);
    SetVerticalSyncWait(0);
    if (InitializeEngine() != 0 || IsHardwareRendering() == 0 || AreFilterShadersInUse() == 0) return;
    device = MakeGraphic(0);
    software = MakeGraphic(1);
    ready = device >= 0 && software >= 0;
  }
  ~FilterScene() {
    if (device >= 0) DeleteGraphic(device);
    if (software >= 0) DeleteGraphic(software);
    TerminateEngine();
    KWindowTest_Reset("headless");
    K_TestD3D9Reset();
  }

  // A graphic with the picture; software: with a software store, as software mode makes it.
  static int MakeGraphic(int softwareStore) {
    BaseImage picture{};
    if (CreateARGB8BaseImage(kW, kH, &picture) != 0) return -1;
    for (int y = 0; y < kH; ++y)
      for (int x = 0; x < kW; ++x) {
        const std::uint32_t v = Pixel(x, y);
        std::memcpy(picture.Pixels + y * picture.Pitch + x * 4, &v, 4);
      }
    const int hardware = Screen.HardwareRendering;
    if (softwareStore) Screen.HardwareRendering = 0;
    GraphicCreateParams params;
    InitializeGraphicCreateParams(&params, 32, 1, 0);
    int graphic = CreateEmptyGraphic(&params, kW, kH, 0, 0, 0);
    Screen.HardwareRendering = hardware;
    const K_RECT all{0, 0, kW, kH};
    if (graphic >= 0 &&
        TransferImageToGraphic(&picture, 0, graphic, nullptr, nullptr, nullptr, &all, 0, 0, 0, nullptr, 0, 0, 0, 0) != 0)
      graphic = -1;
    ReleaseBaseImage(&picture);
    return graphic;
  }

  // The software form: the filter run as software mode runs it.
  static int Software(const std::function<int()>& filter) {
    const int hardware = Screen.HardwareRendering;
    Screen.HardwareRendering = 0;
    const int result = filter();
    Screen.HardwareRendering = hardware;
    return result;
  }

  // Whether the two graphics hold the same picture within `steps` per channel.
  bool Agree(int steps) const {
    BaseImage a{}, b{};
    bool same = ReadGraphicToBaseImage(device, &a, nullptr) == 0 && ReadGraphicToBaseImage(software, &b, nullptr) == 0;
    for (int y = 0; same && y < kH; ++y)
      for (int i = 0; same && i < kW * 4; ++i)
        same = std::abs(int(a.Pixels[y * a.Pitch + i]) - int(b.Pixels[y * b.Pitch + i])) <= steps;
    ReleaseBaseImage(&a);
    ReleaseBaseImage(&b);
    return same;
  }
};

void Compare(benchmark::State& state, const std::function<int(int)>& filter) {
  FilterScene scene;
  if (!scene.ready) {
    state.SkipWithError("no device with filter shaders");
    return;
  }
  const int drawsBefore = FilterShaderDrawCount;
  if (filter(scene.device) != 0 || FilterShaderDrawCount == drawsBefore ||
      FilterScene::Software([&] { return filter(scene.software); }) != 0) {
    state.SkipWithError("a filter did not run its way");
    return;
  }
  if (!scene.Agree(2)) {
    state.SkipWithError("the filter shader and the software form differ by more than two steps");
    return;
  }
  benchturns::TakeTurns(
      state, static_cast<double>(kW) * kH, [&] { filter(scene.device); },
      [&] { FilterScene::Software([&] { return filter(scene.software); }); });
}

void BM_GaussWidth32ShaderAgainstSoftware(benchmark::State& state) {
  Compare(state, [](int graphic) { return ApplyGraphicFilter(graphic, kFilterGauss, 32, 300); });
}
BENCHMARK(BM_GaussWidth32ShaderAgainstSoftware)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_HsbShaderAgainstSoftware(benchmark::State& state) {
  Compare(state, [](int graphic) { return ApplyGraphicFilter(graphic, kFilterHsb, 0, 40, 30, -20); });
}
BENCHMARK(BM_HsbShaderAgainstSoftware)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
