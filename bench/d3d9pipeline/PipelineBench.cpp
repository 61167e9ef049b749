// The pipeline's fast paths against its general per-pixel path on one 2D frame, in the same run: a 640x480
// X8R8G8B8 target, a point-sampled background quad, then 300 64x64 A8R8G8B8 sprites alpha-blended
// (SRCALPHA/INVSRCALPHA) in three triangle lists, one band thread. First through the fixed-function stages (span
// kernels against the general path; argument 1: every sprite tinted by a colour of its own, MODULATE of texture and
// diffuse), then with every draw coloured by a ps_2_0 pixel shader (the shader's
// translated span program against the reference interpreter, both through the same rasteriser). The two frames
// are compared once before timing. The sides run in turns (../BenchTurns.h: "ratio" is the general path's time
// over the fast one's); rates are destination pixels per second.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "../BenchTurns.h"
#include "Platform/Graphics/KD3D9Pipeline.h"
#include "Platform/Graphics/Shader/KShader.h"
#include "tools/shaderasm/KShaderAsm.h"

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

  explicit Frame(const KShaderProgram* shader = nullptr, const KShaderConstants* constants = nullptr,
                 bool tinted = false)
      : target(kWidth * kHeight), background(kWidth * kHeight), sprite(kSprite * kSprite) {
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
    if (tinted) {
      state.stageStates[0][K_D3DTSS_COLOROP] = K_D3DTOP_MODULATE;
      state.stageStates[0][K_D3DTSS_ALPHAOP] = K_D3DTOP_MODULATE;
    }
    state.pixelShader = shader;
    state.pixelConstants = constants;
    Quad(backQuad, -0.5f, -0.5f, kWidth - 0.5f, kHeight - 0.5f);
    for (int i = 0; i < kSprites; ++i) {
      float x = float(rng() % (kWidth - kSprite)), y = float(rng() % (kHeight - kSprite));
      K_DWORD tint = tinted ? 0xFF000000u | K_DWORD(rng() & 0xFFFFFF) | 0x80808080u : 0xFFFFFFFFu;
      Quad(sprites, x - 0.5f, y - 0.5f, x + kSprite - 0.5f, y + kSprite - 0.5f, tint);
    }
  }

  static void Quad(std::vector<Vertex>& v, float x0, float y0, float x1, float y1, K_DWORD c = 0xFFFFFFFF) {
    Vertex tl{x0, y0, 0, 1, c, 0, 0}, tr{x1, y0, 0, 1, c, 1, 0};
    Vertex bl{x0, y1, 0, 1, c, 0, 1}, br{x1, y1, 0, 1, c, 1, 1};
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

void SpriteFrameSpanKernelsAgainstGeneralPath(benchmark::State& state) {
  const bool tinted = state.range(0) == 1;
  Frame spans(nullptr, nullptr, tinted), general(nullptr, nullptr, tinted);
  spans.Draw(true);
  general.Draw(false);
  if (spans.target != general.target) {  // both sides draw the same frame: checked once
    state.SkipWithError("span kernels and the general path drew different frames");
    return;
  }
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

BENCHMARK(SpriteFrameSpanKernelsAgainstGeneralPath)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseManualTime();

// Pixel shaders of 2D drawing that the pipeline does not take for fixed-function stages: a tinted sprite (texel
// times diffuse times a constant colour) and a sprite faded towards grey by a constant (swizzles, dp3, lrp).
const char* const kShaders[] = {
    "ps_2_0\ndcl t0.xy\ndcl v0\ndcl_2d s0\ntexld r0, t0, s0\nmul r0, r0, v0\nmul oC0, r0, c0\n",
    "ps_2_0\ndef c1, 0.299, 0.587, 0.114, 0\ndcl t0.xy\ndcl v0\ndcl_2d s0\ntexld r0, t0, s0\n"
    "dp3 r1.x, r0, c1\nlrp r0.rgb, c0.w, r1.x, r0\nmul oC0, r0, v0\n",
};

void SpriteFrameShaderProgramAgainstInterpreter(benchmark::State& state) {
  std::vector<std::uint32_t> tokens;
  std::string error;
  if (!KShaderAssemble(kShaders[state.range(0)], "sprite.asm", &tokens, &error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  KShaderProgram* program =
      KShaderCreateProgram(tokens.data(), tokens.size() * 4, KShaderStage::Pixel, KShaderModel3Caps(), nullptr);
  if (program == nullptr) {
    state.SkipWithError("the shader was refused");
    return;
  }
  static KShaderConstants constants{};
  const float tint[4] = {0.9f, 0.75f, 0.5f, 0.625f};
  std::memcpy(constants.f[0], tint, sizeof tint);
  Frame fast(program, &constants), general(program, &constants);
  fast.Draw(true);
  general.Draw(false);
  if (fast.target != general.target) {
    state.SkipWithError("the span program and the interpreter drew different frames");
  } else {
    benchturns::TakeTurns(
        state, kPixelsPerFrame,
        [&] {
          fast.Draw(true);
          benchmark::DoNotOptimize(fast.target.data());
        },
        [&] {
          general.Draw(false);
          benchmark::DoNotOptimize(general.target.data());
        });
  }
  KShaderDestroyProgram(program);
}

BENCHMARK(SpriteFrameShaderProgramAgainstInterpreter)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseManualTime();

}  // namespace
