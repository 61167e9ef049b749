// The unscaled blit at the game's frame size, each case beside SDL's blit of the same pixels, and the reference
// kernel for the specialised loops to beat. Results are pixels per second. The "AgainstSdl" cases draw both ways
// in turn within one loop and report "ratio": SDL's median time over ours, so 1 or more means BlitMemImg is at
// least as fast; taking turns gives both the same machine load, and each starts with the other's data in the
// cache. The median leaves out the bursts of other processes that land on either side; "mean_ratio" keeps them.
#include <SDL.h>
#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "Library/Main/KvMemImg.h"
#include "Library/Main/KvMemImgBlit.h"

namespace {

constexpr int kW = 640;
constexpr int kH = 480;
constexpr K_DWORD kKey = 0x00FF00FF;

// A picture with transparent areas, as a screen overlay has them: a transparent window in the middle, a row of
// transparent portholes below it, and a textured frame.
bool IsTransparent(int x, int y) {
  const int cx = x - 320, cy = y - 200;
  if (cx * cx + cy * cy < 150 * 150) return true;
  const int px = x % 64 - 32, py = y - 420;
  return px * px + py * py < 20 * 20;
}

void PaintPicture(K_BYTE* pixels, int pitch) {
  std::mt19937 rng(7);
  for (int y = 0; y < kH; ++y) {
    auto* row = reinterpret_cast<K_DWORD*>(pixels + static_cast<std::ptrdiff_t>(y) * pitch);
    for (int x = 0; x < kW; ++x) {
      K_DWORD v = rng() & 0x00FFFFFF;
      if (v == kKey) v ^= 1;
      row[x] = IsTransparent(x, y) ? kKey : v;
    }
  }
}

struct Fixture {
  MEMIMG src{}, dst{};
  Fixture(bool loaded) {
    BuildMemImgBlendTables();
    CreateMemImg(&src, kW, kH, -1, kKey, MEMIMG_COLOR_X8R8G8B8, 0, 0, loaded ? 1 : 0, nullptr);
    CreateMemImg(&dst, kW, kH, -1, 0, MEMIMG_COLOR_X8R8G8B8, 0, 0, 0, nullptr);
    PaintPicture(src.Pixels, src.Store->Pitch);
    std::memset(dst.Pixels, 0x40, static_cast<std::size_t>(dst.Store->Pitch) * kH);
    if (loaded) BuildMemImgRunTable(src.Store);
    K_RECT area = {0, 0, kW, kH};
    SetMemImgDrawArea(&area);
    SetMemImgDrawBright(0xFFFFFF);
  }
  ~Fixture() {
    ReleaseMemImg(&src);
    ReleaseMemImg(&dst);
  }
};

struct SdlFixture {
  SDL_Surface* src;
  SDL_Surface* dst;
  SdlFixture() {
    src = SDL_CreateRGBSurfaceWithFormat(0, kW, kH, 32, SDL_PIXELFORMAT_XRGB8888);
    dst = SDL_CreateRGBSurfaceWithFormat(0, kW, kH, 32, SDL_PIXELFORMAT_XRGB8888);
    SDL_LockSurface(src);
    PaintPicture(static_cast<K_BYTE*>(src->pixels), src->pitch);
    SDL_UnlockSurface(src);
    SDL_FillRect(dst, nullptr, 0x40404040);
  }
  ~SdlFixture() {
    SDL_FreeSurface(src);
    SDL_FreeSurface(dst);
  }
  void UseAlpha128() {
    SDL_SetSurfaceBlendMode(src, SDL_BLENDMODE_BLEND);
    SDL_SetSurfaceAlphaMod(src, 128);
  }
  void UseColorKeyRle() {
    SDL_SetColorKey(src, SDL_TRUE, kKey);
    SDL_SetSurfaceRLE(src, 1);
    Blit();  // the first blit encodes the runs
  }
  void Blit() {
    SDL_Rect r = {0, 0, kW, kH};
    SDL_BlitSurface(src, nullptr, dst, &r);
  }
};

void CountPixels(benchmark::State& state) {
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kW * kH);
}

// Blend mode 1, parameter 128, a source without alpha, flag 0, no blend image, bright off.
void BM_BlitMemImg_Alpha128(benchmark::State& state) {
  Fixture f(false);
  SetMemImgDrawBlendMode(1, 128);
  SetMemImgBlitReferenceKernel(state.range(0));
  for (auto _ : state) {
    BlitMemImg(&f.dst, &f.src, 0, 0, 0, nullptr);
    benchmark::ClobberMemory();
  }
  SetMemImgBlitReferenceKernel(0);
  CountPixels(state);
}
BENCHMARK(BM_BlitMemImg_Alpha128)->Arg(0)->ArgName("reference");
BENCHMARK(BM_BlitMemImg_Alpha128)->Arg(1)->ArgName("reference");

void BM_Sdl_Alpha128(benchmark::State& state) {
  SdlFixture f;
  f.UseAlpha128();
  for (auto _ : state) {
    f.Blit();
    benchmark::ClobberMemory();
  }
  CountPixels(state);
}
BENCHMARK(BM_Sdl_Alpha128);

// Mode 0, flag 1, a loaded source with a valid run table and transparent areas.
void BM_BlitMemImg_ColorKey(benchmark::State& state) {
  Fixture f(true);
  SetMemImgDrawBlendMode(0, 255);
  SetMemImgBlitReferenceKernel(state.range(0));
  for (auto _ : state) {
    BlitMemImg(&f.dst, &f.src, 0, 0, 1, nullptr);
    benchmark::ClobberMemory();
  }
  SetMemImgBlitReferenceKernel(0);
  CountPixels(state);
}
BENCHMARK(BM_BlitMemImg_ColorKey)->Arg(0)->ArgName("reference");
BENCHMARK(BM_BlitMemImg_ColorKey)->Arg(1)->ArgName("reference");

void BM_Sdl_ColorKeyRle(benchmark::State& state) {
  SdlFixture f;
  f.UseColorKeyRle();
  for (auto _ : state) {
    f.Blit();
    benchmark::ClobberMemory();
  }
  CountPixels(state);
}
BENCHMARK(BM_Sdl_ColorKeyRle);

double Seconds() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

double Median(std::vector<double>& times) {
  std::sort(times.begin(), times.end());
  return times.empty() ? 0 : times[times.size() / 2];
}

template <class Ours, class Sdl>
void TakeTurns(benchmark::State& state, Ours&& ours, Sdl&& sdl) {
  std::vector<double> oursTimes, sdlTimes;
  for (auto _ : state) {
    const double t0 = Seconds();
    ours();
    benchmark::ClobberMemory();
    const double t1 = Seconds();
    sdl();
    benchmark::ClobberMemory();
    const double t2 = Seconds();
    oursTimes.push_back(t1 - t0);
    sdlTimes.push_back(t2 - t1);
    state.SetIterationTime(t1 - t0);
  }
  double oursTotal = 0, sdlTotal = 0;
  for (double t : oursTimes) oursTotal += t;
  for (double t : sdlTimes) sdlTotal += t;
  state.counters["mean_ratio"] = sdlTotal / oursTotal;
  state.counters["ratio"] = Median(sdlTimes) / Median(oursTimes);
  CountPixels(state);
}

void BM_Alpha128AgainstSdl(benchmark::State& state) {
  Fixture f(false);
  SdlFixture g;
  SetMemImgDrawBlendMode(1, 128);
  g.UseAlpha128();
  TakeTurns(state, [&] { BlitMemImg(&f.dst, &f.src, 0, 0, 0, nullptr); }, [&] { g.Blit(); });
}
BENCHMARK(BM_Alpha128AgainstSdl)->UseManualTime();

void BM_ColorKeyAgainstSdlRle(benchmark::State& state) {
  Fixture f(true);
  SdlFixture g;
  SetMemImgDrawBlendMode(0, 255);
  g.UseColorKeyRle();
  TakeTurns(state, [&] { BlitMemImg(&f.dst, &f.src, 0, 0, 1, nullptr); }, [&] { g.Blit(); });
}
BENCHMARK(BM_ColorKeyAgainstSdlRle)->UseManualTime();

}  // namespace
