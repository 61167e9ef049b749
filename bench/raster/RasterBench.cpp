// The raster kernels at the game's frame size against SDL2's software renderer doing the same drawing onto an SDL
// surface of the same size and pixel format (32-bit, no alpha), in the same run:
//   - a 256x256 picture turned by 0.6 rad and scaled by 1.5, copied without blending and with nearest sampling;
//   - a whole 640x480 frame filled with one colour blended at weight 128.
// Each case draws once both ways onto equal frames and compares them (the share of pixels whose channels differ
// by more than SDL's rounding, which the rotation's edge sampling raises a little), then times the two in turns
// (see ../BenchTurns.h; "ratio" is SDL's time over the engine's). Rates are destination pixels a second.
#include <benchmark/benchmark.h>
#include <SDL.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>

#include "../BenchTurns.h"
#include "Library/Main/KvMemImg.h"
#include "Library/Main/KvMemImgRaster.h"

namespace {

constexpr int kFrameW = 640, kFrameH = 480, kPicture = 256;
constexpr float kAngle = 0.6f, kScale = 1.5f;

void FillRandom(void* pixels, int pitch, int rows, int rowBytes) {
  std::mt19937 rng(1);
  for (int y = 0; y < rows; ++y) {
    auto* p = static_cast<unsigned char*>(pixels) + static_cast<std::ptrdiff_t>(y) * pitch;
    for (int x = 0; x < rowBytes; ++x) p[x] = static_cast<unsigned char>(rng());
  }
}

// A picture of 16x16 blocks of random colours: the rotated copies of both sides can then differ only where their
// sampling conventions pick a neighbouring block at block edges, not in every pixel as with noise.
void FillBlocks(void* pixels, int pitch, int rows, int width) {
  std::mt19937 rng(2);
  std::uint32_t colours[16][16];
  for (auto& row : colours)
    for (auto& c : row) c = static_cast<std::uint32_t>(rng()) & 0x00FFFFFFu;
  for (int y = 0; y < rows; ++y) {
    auto* p = reinterpret_cast<std::uint32_t*>(static_cast<unsigned char*>(pixels) + static_cast<std::ptrdiff_t>(y) * pitch);
    for (int x = 0; x < width; ++x) p[x] = colours[(y / 16) % 16][(x / 16) % 16];
  }
}

struct EngineFrame {
  MEMIMG frame{};
  MEMIMG picture{};
  EngineFrame() {
    BuildMemImgBlendTables();
    CreateMemImg(&frame, kFrameW, kFrameH, -1, 0, MEMIMG_COLOR_X8R8G8B8, 0, 0, 0, nullptr);
    CreateMemImg(&picture, kPicture, kPicture, -1, 0, MEMIMG_COLOR_X8R8G8B8, 0, 0, 0, nullptr);
    FillRandom(frame.Pixels, frame.Store->Pitch, kFrameH, kFrameW * 4);
    FillBlocks(picture.Pixels, picture.Store->Pitch, kPicture, kPicture);
    K_RECT area = {0, 0, kFrameW, kFrameH};
    SetMemImgDrawArea(&area);
    SetMemImgDrawBright(0xFFFFFF);
  }
  ~EngineFrame() {
    ReleaseMemImg(&picture);
    ReleaseMemImg(&frame);
    ReleaseMemImgRowTables();
  }
};

struct SdlFrame {
  SDL_Surface* frame = nullptr;
  SDL_Surface* picture = nullptr;
  SDL_Renderer* renderer = nullptr;
  SDL_Texture* texture = nullptr;
  SdlFrame() {
    frame = SDL_CreateRGBSurfaceWithFormat(0, kFrameW, kFrameH, 32, SDL_PIXELFORMAT_RGB888);
    picture = SDL_CreateRGBSurfaceWithFormat(0, kPicture, kPicture, 32, SDL_PIXELFORMAT_RGB888);
    if (!frame || !picture) return;
    FillRandom(frame->pixels, frame->pitch, kFrameH, kFrameW * 4);
    FillBlocks(picture->pixels, picture->pitch, kPicture, kPicture);
    renderer = SDL_CreateSoftwareRenderer(frame);
    if (!renderer) return;
    texture = SDL_CreateTextureFromSurface(renderer, picture);
    if (!texture) return;
    SDL_SetTextureBlendMode(texture, SDL_BLENDMODE_NONE);
    SDL_SetTextureScaleMode(texture, SDL_ScaleModeNearest);
  }
  bool Ready() const { return texture != nullptr; }
  ~SdlFrame() {
    if (texture) SDL_DestroyTexture(texture);
    if (renderer) SDL_DestroyRenderer(renderer);
    if (picture) SDL_FreeSurface(picture);
    if (frame) SDL_FreeSurface(frame);
  }
};

// The share of pixels of two 32-bit frames whose blue, green or red differ by more than tolerance.
double DifferingShare(const MEMIMG& ours, const SDL_Surface* theirs, int tolerance) {
  long long differing = 0;
  for (int y = 0; y < kFrameH; ++y) {
    const auto* a = reinterpret_cast<const std::uint32_t*>(ours.Pixels + static_cast<std::ptrdiff_t>(y) * ours.Store->Pitch);
    const auto* b = reinterpret_cast<const std::uint32_t*>(static_cast<const unsigned char*>(theirs->pixels) +
                                                           static_cast<std::ptrdiff_t>(y) * theirs->pitch);
    for (int x = 0; x < kFrameW; ++x)
      for (int c = 0; c < 24; c += 8)
        if (std::abs(static_cast<int>((a[x] >> c) & 0xFF) - static_cast<int>((b[x] >> c) & 0xFF)) > tolerance) {
          ++differing;
          break;
        }
  }
  return static_cast<double>(differing) / (static_cast<double>(kFrameW) * kFrameH);
}

// Draws once each way, compares, then times both in turns.
template <class Ours, class Theirs>
void CompareAndTakeTurns(benchmark::State& state, EngineFrame& e, SdlFrame& s, double items, double allowedShare,
                         Ours&& ours, Theirs&& theirs) {
  ours();
  theirs();
  const double share = DifferingShare(e.frame, s.frame, 2);
  state.counters["differing_share"] = share;
  if (share > allowedShare) {
    state.SkipWithError("the engine's and SDL's frames differ");
    return;
  }
  benchturns::TakeTurns(state, items, ours, theirs);
}

void BM_RotatedAgainstSdl(benchmark::State& state) {
  EngineFrame e;
  SdlFrame s;
  if (!s.Ready()) {
    state.SkipWithError(SDL_GetError());
    return;
  }
  SetMemImgDrawBlendMode(0, 255);
  const int side = static_cast<int>(kPicture * kScale);
  const SDL_Rect target = {kFrameW / 2 - side / 2, kFrameH / 2 - side / 2, side, side};
  const double degrees = kAngle * 180.0 / M_PI;
  CompareAndTakeTurns(
      state, e, s, kPicture * kPicture * kScale * kScale, 0.03,
      [&] { DrawMemImgRotated(&e.frame, &e.picture, kFrameW / 2, kFrameH / 2, kAngle, kScale, 0, 0, nullptr); },
      [&] {
        SDL_RenderCopyEx(s.renderer, s.texture, nullptr, &target, degrees, nullptr, SDL_FLIP_NONE);
        SDL_RenderFlush(s.renderer);
      });
}
BENCHMARK(BM_RotatedAgainstSdl)->UseManualTime();

void BM_FilledRectAgainstSdl(benchmark::State& state) {
  EngineFrame e;
  SdlFrame s;
  if (!s.Ready()) {
    state.SkipWithError(SDL_GetError());
    return;
  }
  SetMemImgDrawBlendMode(1, 128);
  SDL_SetRenderDrawBlendMode(s.renderer, SDL_BLENDMODE_BLEND);
  SDL_SetRenderDrawColor(s.renderer, 0x33, 0x66, 0x99, 128);
  CompareAndTakeTurns(
      state, e, s, static_cast<double>(kFrameW) * kFrameH, 0.0,
      [&] { DrawMemImgFilledRect(&e.frame, nullptr, 0x00336699); },
      [&] {
        SDL_RenderFillRect(s.renderer, nullptr);
        SDL_RenderFlush(s.renderer);
      });
}
BENCHMARK(BM_FilledRectAgainstSdl)->UseManualTime();

}  // namespace
