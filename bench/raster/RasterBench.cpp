// The raster kernels at the game's frame size against SDL2's software renderer doing the same drawing onto an SDL
// surface of the same size and pixel format (32-bit, no alpha), in the same run:
//   - a 256x256 picture turned by 0.6 rad and scaled by 1.5, copied without blending and with nearest sampling;
//   - a whole 640x480 frame filled with one colour blended at weight 128.
// Results are in destination pixels per second.
#include <benchmark/benchmark.h>
#include <SDL.h>

#include <cmath>
#include <cstring>
#include <random>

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

struct EngineFrame {
  MEMIMG frame{};
  MEMIMG picture{};
  EngineFrame() {
    BuildMemImgBlendTables();
    CreateMemImg(&frame, kFrameW, kFrameH, -1, 0, MEMIMG_COLOR_X8R8G8B8, 0, 0, 0, nullptr);
    CreateMemImg(&picture, kPicture, kPicture, -1, 0, MEMIMG_COLOR_X8R8G8B8, 0, 0, 0, nullptr);
    FillRandom(frame.Pixels, frame.Store->Pitch, kFrameH, kFrameW * 4);
    FillRandom(picture.Pixels, picture.Store->Pitch, kPicture, kPicture * 4);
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
    FillRandom(picture->pixels, picture->pitch, kPicture, kPicture * 4);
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

void RotatedEngine(benchmark::State& state) {
  EngineFrame f;
  SetMemImgDrawBlendMode(0, 255);
  for (auto _ : state) {
    DrawMemImgRotated(&f.frame, &f.picture, kFrameW / 2, kFrameH / 2, kAngle, kScale, 0, 0, nullptr);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<long long>(kPicture * kPicture * kScale * kScale));
}
BENCHMARK(RotatedEngine);

void RotatedSdl(benchmark::State& state) {
  SdlFrame f;
  if (!f.Ready()) {
    state.SkipWithError(SDL_GetError());
    return;
  }
  const int side = static_cast<int>(kPicture * kScale);
  const SDL_Rect target = {kFrameW / 2 - side / 2, kFrameH / 2 - side / 2, side, side};
  const double degrees = kAngle * 180.0 / M_PI;
  for (auto _ : state) {
    SDL_RenderCopyEx(f.renderer, f.texture, nullptr, &target, degrees, nullptr, SDL_FLIP_NONE);
    SDL_RenderFlush(f.renderer);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<long long>(kPicture * kPicture * kScale * kScale));
}
BENCHMARK(RotatedSdl);

void FilledRectEngine(benchmark::State& state) {
  EngineFrame f;
  SetMemImgDrawBlendMode(1, 128);
  for (auto _ : state) {
    DrawMemImgFilledRect(&f.frame, nullptr, 0x00336699);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kFrameW * kFrameH);
}
BENCHMARK(FilledRectEngine);

void FilledRectSdl(benchmark::State& state) {
  SdlFrame f;
  if (!f.Ready()) {
    state.SkipWithError(SDL_GetError());
    return;
  }
  SDL_SetRenderDrawBlendMode(f.renderer, SDL_BLENDMODE_BLEND);
  SDL_SetRenderDrawColor(f.renderer, 0x33, 0x66, 0x99, 128);
  for (auto _ : state) {
    SDL_RenderFillRect(f.renderer, nullptr);
    SDL_RenderFlush(f.renderer);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kFrameW * kFrameH);
}
BENCHMARK(FilledRectSdl);

}  // namespace
