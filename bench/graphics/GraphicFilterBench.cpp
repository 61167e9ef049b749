// Software image filters on a 1024x768 picture: the engine's Gauss blur (width 32) and HSB filter (mode 0), run
// through ApplyGraphicFilter on a graphic in software mode, against the same filters written out plainly here:
// a separable blur with the same taps, integer weights and edge clamping, and a per-pixel HSB adjustment with the
// same integer steps. Both sides are checked once to give the same picture.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "../BenchTurns.h"
#include "FilterPicture.h"
#include "Library/Main/KvGraphicFilter.h"
#include "Library/Main/KvGraphics.h"
#include "Library/Main/KvGraphicsBase.h"

namespace {

using filterbench::kH;
using filterbench::kW;
using filterbench::PicturePixel;

// Graphics in software mode on a bare 32-bit memory screen, with one 1024x768 graphic holding the picture.
struct FilterEngine {
  // Handle of the 1024x768 graphic that both the check and the timed filter run on; it stays -1
  // when creation fails, and each benchmark tests that before filtering.
  int graphic = -1;
  FilterEngine() {
    // CreateEmptyGraphic can only hand out a handle once the graphic handle type is registered;
    // the destructor unregisters it first.
    RegisterHandleType(kGraphicHandleType, GraphicRecordSize(kGraphicInlineDrawPieces), kGraphicHandleLimit,
                       InitializeGraphicRecord, TerminateGraphicRecord, "graphic");
    // The screen state is global, so it is zeroed before its fields are set and zeroed again in
    // the destructor, leaving nothing for the next benchmark.
    std::memset(&Screen, 0, sizeof(Screen));
    Screen.ScreenWidth = 640;
    Screen.ScreenHeight = 480;
    Screen.ColorBitDepth = 32;
    Screen.GraphicsInitialised = 1;
    BuildMemImgBlendTables();
    CreateMemImgScreen(&SoftwarePrimaryScreen, 640, 480, MEMIMG_COLOR_X8R8G8B8);
    ResetGraphicsBaseState();
    GraphicCreateParams cp;
    InitializeGraphicCreateParams(&cp, 32, 1, 0);
    graphic = CreateEmptyGraphic(&cp, kW, kH, 0, 0, 0);
    Reset();
  }
  ~FilterEngine() {
    UnregisterHandleType(kGraphicHandleType);
    ReleaseMemImg(&SoftwarePrimaryScreen);
    std::memset(&SoftwarePrimaryScreen, 0, sizeof(SoftwarePrimaryScreen));
    std::memset(&Screen, 0, sizeof(Screen));
    SoftwareDrawTarget = nullptr;
  }
  // Looks the graphic up on every call and steps by the store's pitch, which can be wider than
  // kW*4 bytes, so callers go row by row.
  std::uint8_t* Row(int y) const {
    const MEMIMG& m = LookUpGraphicHandle(graphic, 0)->SoftImage;
    return m.Pixels + static_cast<std::ptrdiff_t>(y) * m.Store->Pitch;
  }
  void Reset() const {
    for (int y = 0; y < kH; ++y)
      for (int x = 0; x < kW; ++x) {
        const std::uint32_t v = PicturePixel(x, y);
        std::memcpy(Row(y) + x * 4, &v, 4);
      }
  }
  // Compares only the kW*4 visible bytes of each row with the tightly packed vector, so padding
  // past a row's end never counts.
  bool Matches(const std::vector<std::uint8_t>& bytes) const {
    for (int y = 0; y < kH; ++y)
      if (std::memcmp(Row(y), bytes.data() + static_cast<std::size_t>(y) * kW * 4, kW * 4) != 0) return false;
    return true;
  }
};

// The same picture that Reset writes into the graphic, packed at kW*4 bytes a row, so the
// reference starts from identical bytes.
std::vector<std::uint8_t> PictureBytes() {
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(kW) * kH * 4);
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) {
      const std::uint32_t v = PicturePixel(x, y);
      std::memcpy(&bytes[(static_cast<std::size_t>(y) * kW + x) * 4], &v, 4);
    }
  return bytes;
}

// ---------------------------------------------------------------------------------------------------------------
// The reference separable blur: per pixel and byte, each neighbour clamped to the row or column.

struct ReferenceGauss {
  // taps is width/2, 16 for width 32; weights has 16 entries, so this constructor can take a width
  // of at most 33.
  int taps;
  int weights[16];
  std::vector<std::uint8_t> middle;

  ReferenceGauss(int width, float s) : taps(width / 2), middle(static_cast<std::size_t>(kW) * kH * 4) {
    float w[16], sum = 0;
    for (int i = 0; i < taps; ++i) {
      w[i] = std::exp(-0.5f * static_cast<float>(i * i) / s);
      // The centre weight counts once and every other weight twice, matching Pass, where
      // weights[k] covers four neighbours at half weight each (the acc >> 1), 2*weights[k] in all.
      sum += i == 0 ? w[i] : 2.0f * w[i];
    }
    // Fixed point with 16 fraction bits; truncating keeps the weights' total at or under 65536, so
    // a blurred byte never exceeds 255.
    for (int i = 0; i < taps; ++i) weights[i] = static_cast<int>(w[i] / sum * 65536.0f);
  }
  // in and out must be different buffers: every output reads neighbours from in, and an in-place
  // pass would already have overwritten them.
  void Pass(const std::uint8_t* in, std::uint8_t* out, bool horizontal) const {
    for (int y = 0; y < kH; ++y)
      for (int x = 0; x < kW; ++x)
        for (int ch = 0; ch < 4; ++ch) {
          // Reads byte ch of the pixel j steps away along the pass, clamped to the edge, so near a
          // border the edge pixel is repeated.
          auto c = [&](int j) {
            const int xx = horizontal ? std::clamp(x + j, 0, kW - 1) : x;
            const int yy = horizontal ? y : std::clamp(y + j, 0, kH - 1);
            return static_cast<int>(in[(static_cast<std::size_t>(yy) * kW + xx) * 4 + ch]);
          };
          int acc = 0;
          // Tap k takes the pixels at distances 2k-1 and 2k on both sides, so 16 taps reach 30
          // pixels each way.
          for (int k = 1; k < taps; ++k) acc += weights[k] * (c(-2 * k + 1) + c(-2 * k) + c(2 * k - 1) + c(2 * k));
          out[(static_cast<std::size_t>(y) * kW + x) * 4 + ch] =
              static_cast<std::uint8_t>((c(0) * weights[0] + (acc >> 1)) >> 16);
        }
  }
  // middle is allocated once in the constructor, so timed runs allocate nothing.
  void Run(std::vector<std::uint8_t>& pixels) {
    Pass(pixels.data(), middle.data(), true);
    Pass(middle.data(), pixels.data(), false);
  }
};

void BM_GaussWidth32(benchmark::State& state) {
  FilterEngine engine;
  ReferenceGauss reference(32, 3.0f);
  std::vector<std::uint8_t> pixels = PictureBytes();
  // If the graphic was not made, the short-circuit skips the filter call; otherwise the graphic is
  // filtered once here and the reference then filters the packed copy.
  if (engine.graphic < 0 || ApplyGraphicFilter(engine.graphic, kFilterGauss, 32, 300) != 0) {
    state.SkipWithError("the engine's filter did not run");
    return;
  }
  reference.Run(pixels);
  if (!engine.Matches(pixels)) {
    state.SkipWithError("the engine and the reference blur differ");
    return;
  }
  // In the timed turns both sides keep filtering their already filtered pictures; kW*kH, 786,432
  // pixels, is passed as each turn's item count.
  benchturns::TakeTurns(
      state, static_cast<double>(kW) * kH, [&] { ApplyGraphicFilter(engine.graphic, kFilterGauss, 32, 300); },
      [&] { reference.Run(pixels); });
}
BENCHMARK(BM_GaussWidth32)->UseManualTime()->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------------------------------------------------------
// The reference HSB adjustment (mode 0): every step per pixel, with its divisions.

struct ReferenceHsb {
  // hi is the hue shift in units where 1536 is a full turn (256 per sextant); sf and bi are in
  // 256ths.
  int hi, sf, bi;
  ReferenceHsb(float hue, float saturation, float brightness) {
    // With the benchmark's values: hue 40 gives 40/360*1536 = 170.67, so hi = 170; saturation
    // 11.76 gives 0.1176*5*256 = 150.6, so sf = 406; brightness -7.84 gives bi = -20.
    const float hn = std::clamp(hue / 360.0f, -0.5f, 0.5f);
    hi = static_cast<int>(hn * 6.0f * 256.0f);
    float s = std::clamp(saturation / 100.0f, -1.0f, 1.0f);
    if (s > 0) s *= 5.0f;
    sf = static_cast<int>(s * 256.0f) + 256;
    bi = static_cast<int>(std::clamp(brightness / 100.0f, -1.0f, 1.0f) * 256.0f);
  }
  void Run(std::vector<std::uint8_t>& pixels) const {
    for (std::size_t i = 0; i < pixels.size(); i += 4) {
      std::uint8_t* p = &pixels[i];
      // Bytes are B, G, R, A in memory, so c holds R, G, B; the alpha byte p[3] is left unchanged.
      int c[3] = {p[2], p[1], p[0]};
      // A positive bi moves each channel toward 255; otherwise the channel is scaled by (bi +
      // 256)/256, so with bi = -20 a channel of 200 becomes 200*236 >> 8 = 184.
      for (int& v : c) v = bi > 0 ? v + (((255 - v) * bi) >> 8) : (v * (bi + 256)) >> 8;
      const int mx = std::max({c[0], c[1], c[2]}), mn = std::min({c[0], c[1], c[2]});
      const int l = (mx + mn) >> 1;
      int sat = 0, h = 0;
      if (mx != mn) {
        // For grey (mx == mn), sat and h stay 0, which also avoids dividing by d = 0.
        sat = l <= 128 ? (mx - mn) * 256 / (mx + mn) : (mx - mn) * 256 / (512 - mx - mn);
        const int d = mx - mn;
        const int r = (mx - c[0]) * 256 / d, g = (mx - c[1]) * 256 / d, b = (mx - c[2]) * 256 / d;
        // A red maximum gives -256..256, green 256..768 and blue 768..1280, so after the wrap h
        // lies in 0..1535.
        h = c[0] == mx ? b - g : (c[1] == mx ? r - b + 512 : g - r + 1024);
        if (h < 0) h += 1536;
      }
      h += hi;
      // One correction each way suffices because hi stays within ±768 and h within 0..1535, which
      // keeps sextant at 0..5.
      if (h < 0) h += 1536;
      if (h >= 1536) h -= 1536;
      const int s2 = std::min(256, (sf * sat) >> 8);
      const int f = h & 255;
      const int sextant = h >> 8;
      int o[3];
      if (sextant == 0) o[0] = 255, o[1] = f, o[2] = 0;
      else if (sextant == 1) o[0] = 255 - f, o[1] = 255, o[2] = 0;
      else if (sextant == 2) o[0] = 0, o[1] = 255, o[2] = f;
      else if (sextant == 3) o[0] = 0, o[1] = 255 - f, o[2] = 255;
      else if (sextant == 4) o[0] = f, o[1] = 0, o[2] = 255;
      else o[0] = 255, o[1] = 0, o[2] = 255 - f;
      for (int& v : o) {
        // Blends toward grey 128 by the saturation lost, then darkens for l up to 128 or lightens
        // toward 255 above it, staying within 0..255.
        v = v + (((128 - v) * (256 - s2)) >> 8);
        v = l <= 128 ? (2 * l * v) >> 8 : v + (((255 - v) * (l - 128) * 2) >> 8);
      }
      p[2] = static_cast<std::uint8_t>(o[0]);
      p[1] = static_cast<std::uint8_t>(o[1]);
      p[0] = static_cast<std::uint8_t>(o[2]);
    }
  }
};

void BM_HsbShift(benchmark::State& state) {
  FilterEngine engine;
  // Hue 40 degrees, saturation +30 and brightness -20 of the caller's -255..255 scale.
  ReferenceHsb reference(40.0f, 30.0f * 100.0f / 255.0f, -20.0f * 100.0f / 255.0f);
  std::vector<std::uint8_t> pixels = PictureBytes();
  if (engine.graphic < 0 || ApplyGraphicFilter(engine.graphic, kFilterHsb, 0, 40, 30, -20) != 0) {
    state.SkipWithError("the engine's filter did not run");
    return;
  }
  reference.Run(pixels);
  if (!engine.Matches(pixels)) {
    state.SkipWithError("the engine and the reference adjustment differ");
    return;
  }
  benchturns::TakeTurns(
      state, static_cast<double>(kW) * kH, [&] { ApplyGraphicFilter(engine.graphic, kFilterHsb, 0, 40, 30, -20); },
      [&] { reference.Run(pixels); });
}
BENCHMARK(BM_HsbShift)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
