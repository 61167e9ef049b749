// The pipeline's span kernels against its general per-pixel path on one 2D frame, in the same run: a 640x480
// X8R8G8B8 target, a point-sampled background quad, then 300 64x64 A8R8G8B8 sprites alpha-blended
// (SRCALPHA/INVSRCALPHA) in three triangle lists, one band thread. The two frames are compared once before timing.
// The sides run in turns (../BenchTurns.h: "ratio" is the general path's time over the span kernels'); rates are
// destination pixels per second.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include "../BenchTurns.h"
#include "Platform/Graphics/KD3D9Pipeline.h"

namespace {

struct Vertex {
  float x, y, z, rhw;
  K_DWORD diffuse;
  float u, v;
};

constexpr int kWidth = 640, kHeight = 480, kSprite = 64, kSprites = 300;
constexpr double kPixelsPerFrame = double(kWidth) * kHeight + double(kSprites) * kSprite * kSprite;

struct Frame {
  std::vector<K_DWORD> target, background, sprite;
  std::vector<Vertex> backQuad, sprites;
  K_D3D9PipelineState state;

  Frame() : target(kWidth * kHeight), background(kWidth * kHeight), sprite(kSprite * kSprite) {
    std::mt19937 rng(1);
    for (K_DWORD& p : background) p = rng() | 0xFF000000u;
    for (K_DWORD& p : sprite) p = rng();
    K_D3D9InitPipelineState(&state, kWidth, kHeight);
    state.fvf = K_D3DFVF_XYZRHW | K_D3DFVF_DIFFUSE | (1u << 8);
    state.renderStates[K_D3DRS_CULLMODE] = K_D3DCULL_NONE;
    state.renderStates[K_D3DRS_SHADEMODE] = K_D3DSHADE_FLAT;
    state.stageStates[0][K_D3DTSS_COLOROP] = K_D3DTOP_SELECTARG1;
    state.stageStates[0][K_D3DTSS_ALPHAOP] = K_D3DTOP_SELECTARG1;
    state.renderStates[K_D3DRS_SRCBLEND] = K_D3DBLEND_SRCALPHA;
    state.renderStates[K_D3DRS_DESTBLEND] = K_D3DBLEND_INVSRCALPHA;
    state.textures[0].levelCount = 1;
    Quad(backQuad, -0.5f, -0.5f, kWidth - 0.5f, kHeight - 0.5f);
    for (int i = 0; i < kSprites; ++i) {
      float x = float(rng() % (kWidth - kSprite)), y = float(rng() % (kHeight - kSprite));
      Quad(sprites, x - 0.5f, y - 0.5f, x + kSprite - 0.5f, y + kSprite - 0.5f);
    }
  }

  static void Quad(std::vector<Vertex>& v, float x0, float y0, float x1, float y1) {
    Vertex tl{x0, y0, 0, 1, 0xFFFFFFFF, 0, 0}, tr{x1, y0, 0, 1, 0xFFFFFFFF, 1, 0};
    Vertex bl{x0, y1, 0, 1, 0xFFFFFFFF, 0, 1}, br{x1, y1, 0, 1, 0xFFFFFFFF, 1, 1};
    v.insert(v.end(), {tl, tr, bl, br, bl, tr});
  }

  void Draw(bool fast) {
    K_D3D9SetPipelineThreads(1);
    K_D3D9SetPipelineFastPaths(fast);
    K_D3D9SurfaceView view = {K_D3DFMT_X8R8G8B8, kWidth, kHeight, kWidth * 4, reinterpret_cast<K_BYTE*>(target.data())};
    state.textures[0].levels[0] = {K_D3DFMT_X8R8G8B8, kWidth, kHeight, kWidth * 4,
                                   reinterpret_cast<K_BYTE*>(background.data())};
    state.renderStates[K_D3DRS_ALPHABLENDENABLE] = 0;
    K_D3D9DrawCall call = {};
    call.primitiveType = K_D3DPT_TRIANGLELIST;
    call.vertexStride = sizeof(Vertex);
    call.primitiveCount = 2;
    call.vertices = backQuad.data();
    call.vertexCount = 6;
    K_D3D9DrawPrimitives(state, call, view, nullptr);
    state.textures[0].levels[0] = {K_D3DFMT_A8R8G8B8, kSprite, kSprite, kSprite * 4,
                                   reinterpret_cast<K_BYTE*>(sprite.data())};
    state.renderStates[K_D3DRS_ALPHABLENDENABLE] = 1;
    for (int part = 0; part < 3; ++part) {
      call.primitiveCount = kSprites / 3 * 2;
      call.vertices = sprites.data() + part * (kSprites / 3) * 6;
      call.vertexCount = kSprites / 3 * 6;
      K_D3D9DrawPrimitives(state, call, view, nullptr);
    }
    K_D3D9SetPipelineFastPaths(true);
    K_D3D9SetPipelineThreads(0);
  }
};

// Both sides draw the same frame: checked once.
bool SameFrames() {
  static const bool same = [] {
    Frame a, b;
    a.Draw(true);
    b.Draw(false);
    return a.target == b.target;
  }();
  return same;
}

void SpriteFrameSpanKernelsAgainstGeneralPath(benchmark::State& state) {
  if (!SameFrames()) {
    state.SkipWithError("span kernels and the general path drew different frames");
    return;
  }
  Frame spans, general;
  benchturns::TakeTurns(
      state, kPixelsPerFrame,
      [&] {
        spans.Draw(true);
        benchmark::DoNotOptimize(spans.target.data());
      },
      [&] {
        general.Draw(false);
        benchmark::DoNotOptimize(general.target.data());
      });
}

BENCHMARK(SpriteFrameSpanKernelsAgainstGeneralPath)->Unit(benchmark::kMillisecond)->UseManualTime();

}  // namespace
