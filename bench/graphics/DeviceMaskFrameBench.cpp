// A game's frame drawn wholly under a mask against the same frame unmasked, on the layer's Direct3D 9 device
// (profiles `fixed` and `shaders`, headless window, 640x480 32-bit, vertical sync off), in the same run with the
// sides alternating. The frame: clear, a full-screen background picture, twenty 64x64 sprites with alpha drawn half
// transparent, a line of text, present. The masked side draws it with masked drawing on and a mask of noisy
// blocks (half the pixels take the drawing), as a shape's edge would give; every draw then goes into the mask
// screen, and what the frame drew there is written back through the mask before the present.
//
// Checked once before timing: with a mask that lets every pixel through, the masked frame equals the unmasked one;
// with the noisy mask, each pixel is the unmasked frame's where the mask lets drawing through and the clear colour
// elsewhere. Items are frames; "ratio" is the unmasked frame's time over the masked one's (the target: 1/3 or more).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "../BenchTurns.h"
#include "Library/Main/KvBaseImage.h"
#include "Library/Main/KvDebugInternal.h"
#include "Library/Main/KvFont.h"
#include "Library/Main/KvGraphics.h"
#include "Library/Main/KvGraphicsBase.h"
#include "Library/Main/KvGraphicsDevice.h"
#include "Library/Main/KvGraphicsInternal.h"
#include "Library/Main/KvMask.h"
#include "Library/Main/Windows/KvWindow.h"
#include "Library/Main/Windows/KvWindowState.h"
#include "Platform/Graphics/KDirect3D9Test.h"
#include "Platform/Window/KWindowTest.h"

namespace {

constexpr int kW = 640, kH = 480, kSprite = 64, kSprites = 20;

std::uint32_t Noise(int x, int y) {
  std::uint32_t v = static_cast<std::uint32_t>(x) * 2654435761u ^ static_cast<std::uint32_t>(y) * 40503u;
  v ^= v >> 15;
  v *= 0x2c1b3c6du;
  return v ^ (v >> 12);
}

// A graphic from a picture painted by `colour` (A8R8G8B8 when `alpha`).
template <typename Colour>
int PaintedGraphic(int w, int h, bool alpha, Colour colour) {
  BaseImage image{};
  if ((alpha ? CreateARGB8BaseImage(w, h, &image) : CreateXRGB8BaseImage(w, h, &image)) != 0) return -1;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const std::uint32_t v = colour(x, y);
      std::memcpy(image.Pixels + y * image.Pitch + x * 4, &v, 4);
    }
  GraphicLoadParams params;
  InitializeGraphicLoadParams(&params);
  const int g = LoadGraphicFromBaseImage(&params, 0, -1, &image, nullptr, 0, 0, 0, 0);
  ReleaseBaseImage(&image);
  return g;
}

struct MaskedFrame {
  int background = -1, sprite = -1;
  bool ready = false;
  std::vector<unsigned char> noisyMask;

  explicit MaskedFrame(K_D3D9Profile profile) {
    KWindowTest_Reset("headless");
    K_TestD3D9SetProfile(profile);
    WinState.WindowMode = 1;
    WinState.RunWhileInactive = 1;
    Screen.ColorBitDepth = 32;
    SetLogOff(1);
    SetVerticalSyncWait(0);
    if (InitializeEngine() != 0 || IsHardwareRendering() == 0) return;
    if (SelectDrawTarget(kDrawTargetBackScreen) != 0) return;
    background = PaintedGraphic(kW, kH, false, [](int x, int y) {
      return 0xFF000000u | static_cast<std::uint32_t>(x * 255 / kW) << 16 | static_cast<std::uint32_t>(y * 255 / kH) << 8 |
             (Noise(x / 8, y / 8) & 0x3F);
    });
    sprite = PaintedGraphic(kSprite, kSprite, true, [](int x, int y) {
      const int dx = x - kSprite / 2, dy = y - kSprite / 2;
      const int d2 = dx * dx + dy * dy;
      const std::uint32_t a = d2 >= 31 * 31 ? 0 : static_cast<std::uint32_t>(255 - d2 * 255 / (31 * 31));
      return a << 24 | static_cast<std::uint32_t>(200 + x) << 16 | static_cast<std::uint32_t>(4 * y) << 8 | 0x30;
    });
    if (background < 0 || sprite < 0) return;
    if (RequestMaskScreen() != 0) return;
    noisyMask.resize(static_cast<std::size_t>(kW) * kH);
    for (int y = 0; y < kH; ++y)
      for (int x = 0; x < kW; ++x)
        noisyMask[static_cast<std::size_t>(y) * kW + x] = (Noise(x / 3, y / 2) & 1) != 0 ? 200 : 0;
    SetClearColor(16, 24, 40);
    ready = true;
  }
  ~MaskedFrame() {
    TerminateEngine();
    KWindowTest_Reset("headless");
    K_TestD3D9Reset();
  }

  void SetMask(const std::vector<unsigned char>& bytes) { WriteMaskBytes(0, 0, kW, kH, bytes.data()); }

  // The frame's drawing, from the clear to the last draw; false when a draw failed.
  bool DrawFrame() const {
    bool drawn = ClearDrawTarget(nullptr) == 0;
    SetDrawBlending(0, 255);
    drawn = DrawGraphicAt(0, 0, background, 0) == 0 && drawn;
    SetDrawBlending(1, 128);
    for (int i = 0; i < kSprites; ++i)
      drawn = DrawGraphicAt(24 + (i % 5) * 120, 20 + (i / 5) * 110 + (i % 2) * 17, sprite, 1) == 0 && drawn;
    SetDrawBlending(0, 255);
    const char* text = "SCORE 0012345  LEVEL 07  SPEED 183 km/h";
    return DrawTextWithDefaultFont(16, 448, text, PackScreenColor(255, 255, 255), 0) == 0 && drawn;
  }

  void Frame(int masked) const {
    EnableMaskScreen(masked);
    DrawFrame();
    PresentFrame();
  }

  // The back buffer's colours after the frame's drawing (no present).
  std::vector<std::uint32_t> Drawn(int masked) const {
    EnableMaskScreen(masked);
    const bool drawn = DrawFrame();
    EnableMaskScreen(0);  // finishes the masked drawing
    return drawn ? BackBuffer() : std::vector<std::uint32_t>{};
  }
  std::vector<std::uint32_t> Cleared() const {
    EnableMaskScreen(0);
    ClearDrawTarget(nullptr);
    return BackBuffer();
  }
  static std::vector<std::uint32_t> BackBuffer() {
    std::vector<std::uint32_t> out;
    FlushVertexBatch(0);
    const K_RECT all{0, 0, kW, kH};
    BaseImage image{};
    if (ReadBackRenderTarget(&all, &image, kDrawTargetBackScreen, 0, 1, 0) != 0 || image.Pixels == nullptr) return out;
    out.resize(static_cast<std::size_t>(kW) * kH);
    for (int y = 0; y < kH; ++y)
      for (int x = 0; x < kW; ++x) {
        std::uint32_t v = 0;
        std::memcpy(&v, image.Pixels + y * image.Pitch + x * 4, 4);
        out[static_cast<std::size_t>(y) * kW + x] = v & 0xFFFFFF;
      }
    EndRenderTargetReadBack();
    return out;
  }

  // The two checks; an empty string when both hold.
  std::string Check() {
    SetMask(std::vector<unsigned char>(static_cast<std::size_t>(kW) * kH, 0));
    const std::vector<std::uint32_t> unmasked = Drawn(0), allPass = Drawn(1);
    if (unmasked.empty()) return "a draw failed or the back buffer could not be read";
    if (unmasked != allPass) return "the masked frame under an all-pass mask differs";
    SetMask(noisyMask);
    const std::vector<std::uint32_t> cleared = Cleared(), masked = Drawn(1);
    if (masked.size() != unmasked.size()) return "no read-back";
    for (std::size_t i = 0; i < masked.size(); ++i)
      if (masked[i] != (noisyMask[i] == 0 ? unmasked[i] : cleared[i])) return "the noisy mask did not mask the frame";
    return "";
  }
};

void BM_MaskedFrameAgainstUnmasked(benchmark::State& state, K_D3D9Profile profile) {
  MaskedFrame frame(profile);
  if (!frame.ready) {
    state.SkipWithError("the engine did not start on the device");
    return;
  }
  const std::string fault = frame.Check();
  if (!fault.empty()) {
    state.SkipWithError(fault.c_str());
    return;
  }
  benchturns::TakeTurns(state, 1, [&] { frame.Frame(1); }, [&] { frame.Frame(0); });
  EnableMaskScreen(0);
}
BENCHMARK_CAPTURE(BM_MaskedFrameAgainstUnmasked, fixed, K_D3D9Profile::Fixed)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0);
BENCHMARK_CAPTURE(BM_MaskedFrameAgainstUnmasked, shaders, K_D3D9Profile::Shaders)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0);

}  // namespace
