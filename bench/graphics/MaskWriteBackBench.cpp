// The software mask's write-back of a masked 640x480 rectangle on a 32-bit screen: the end of a masked draw puts
// back the mask screen's pixels wherever the mask byte is 0, against a straightforward loop written here that
// copies each such pixel. The mask is a noisy half-and-half pattern, as a shape's edge would give. Both sides are
// checked once to give the same screen.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "../BenchTurns.h"
#include "Library/Main/KvGraphics.h"
#include "Library/Main/KvGraphicsBase.h"
#include "Library/Main/KvMask.h"

namespace {

constexpr int kW = 640, kH = 480;

std::uint32_t Noise(int x, int y) {
  std::uint32_t v = static_cast<std::uint32_t>(x) * 2654435761u ^ static_cast<std::uint32_t>(y) * 40503u;
  v ^= v >> 15;
  v *= 0x2c1b3c6du;
  return v ^ (v >> 12);
}

// Software graphics on a bare 32-bit screen, the mask screen made at its size and masked drawing on.
struct MaskEngine {
  MaskEngine() {
    std::memset(&Screen, 0, sizeof(Screen));
    Screen.ScreenWidth = kW;
    Screen.ScreenHeight = kH;
    Screen.ColorBitDepth = 32;
    Screen.GraphicsInitialised = 1;
    BuildMemImgBlendTables();
    CreateMemImgScreen(&SoftwarePrimaryScreen, kW, kH, MEMIMG_COLOR_X8R8G8B8);
    ResetGraphicsBaseState();
    GraphicsBase.Target.Targets[0] = kDrawTargetBackScreen;
    GraphicsBase.Target.TargetWidth = kW;
    GraphicsBase.Target.TargetHeight = kH;
    SetDrawClipRect(0, 0, kW, kH);
    InitializeMaskManager();
    RequestMaskScreen();
    std::vector<unsigned char> bytes(static_cast<std::size_t>(kW) * kH);
    for (int y = 0; y < kH; ++y)
      for (int x = 0; x < kW; ++x) bytes[static_cast<std::size_t>(y) * kW + x] = (Noise(x / 3, y / 2) & 1) * 200;
    WriteMaskBytes(0, 0, kW, kH, bytes.data());
    EnableMaskScreen(1);
    for (int y = 0; y < kH; ++y)
      for (int x = 0; x < kW; ++x) {
        const std::uint32_t v = Noise(x, y) | 0xFF000000u;
        std::memcpy(MaskScreen.SoftwareScreen.Pixels + y * MaskScreen.SoftwareScreen.Store->Pitch + x * 4, &v, 4);
      }
  }
  ~MaskEngine() {
    EnableMaskScreen(0);
    TerminateMaskManager();
    ReleaseMemImg(&SoftwarePrimaryScreen);
    std::memset(&SoftwarePrimaryScreen, 0, sizeof(SoftwarePrimaryScreen));
    std::memset(&Screen, 0, sizeof(Screen));
    SoftwareDrawTarget = nullptr;
  }
  static void ClearTarget() {
    for (int y = 0; y < kH; ++y)
      std::memset(SoftwarePrimaryScreen.Pixels + y * SoftwarePrimaryScreen.Store->Pitch, 0, kW * 4);
  }
  // The end of one masked draw over the whole screen.
  static void WriteBack() {
    const K_RECT all{0, 0, kW, kH};
    MaskScreen.Nesting = 1;
    EndMaskedDraw(&all);
  }
  // The same written plainly.
  static void ReferenceWriteBack() {
    const MEMIMG& from = MaskScreen.SoftwareScreen;
    MEMIMG& to = SoftwarePrimaryScreen;
    for (int y = 0; y < kH; ++y) {
      const unsigned char* mask = MaskScreen.MaskBuffer + y * MaskScreen.MaskPitch;
      const auto* source = reinterpret_cast<const std::uint32_t*>(from.Pixels + y * from.Store->Pitch);
      auto* destination = reinterpret_cast<std::uint32_t*>(to.Pixels + y * to.Store->Pitch);
      for (int x = 0; x < kW; ++x)
        if (mask[x] == 0) destination[x] = source[x];
    }
  }
  static std::vector<std::uint8_t> TargetBytes() {
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(kW) * kH * 4);
    for (int y = 0; y < kH; ++y)
      std::memcpy(bytes.data() + static_cast<std::size_t>(y) * kW * 4,
                  SoftwarePrimaryScreen.Pixels + y * SoftwarePrimaryScreen.Store->Pitch, kW * 4);
    return bytes;
  }
};

void BM_MaskWriteBack640x480(benchmark::State& state) {
  MaskEngine engine;
  MaskEngine::ClearTarget();
  MaskEngine::WriteBack();
  const std::vector<std::uint8_t> engineBytes = MaskEngine::TargetBytes();
  MaskEngine::ClearTarget();
  MaskEngine::ReferenceWriteBack();
  if (engineBytes != MaskEngine::TargetBytes()) {
    state.SkipWithError("the write-back and the plain loop differ");
    return;
  }
  benchturns::TakeTurns(state, static_cast<double>(kW) * kH, [] { MaskEngine::WriteBack(); },
                        [] { MaskEngine::ReferenceWriteBack(); });
}
BENCHMARK(BM_MaskWriteBack640x480)->UseManualTime()->MinTime(1.0);

}  // namespace
