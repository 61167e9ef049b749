// The pipeline's fast paths against its general per-pixel path on one 2D frame, in the same run: a 640x480
// X8R8G8B8 target, a point-sampled background quad, then 300 64x64 A8R8G8B8 sprites alpha-blended
// (SRCALPHA/INVSRCALPHA) in three triangle lists, one band thread. First through the fixed-function stages (span
// kernels against the general path; argument 1: every sprite tinted by a colour of its own, MODULATE of texture and
// diffuse), then with every draw coloured by a ps_2_0 pixel shader (the shader's
// translated span program against the reference interpreter, both through the same rasteriser). The two frames
// are compared once before timing. The sides run in turns (../BenchTurns.h: "ratio" is the general path's time
// over the fast one's); rates are destination pixels per second. The parallel-for's threads against one thread:
// the sprite frame cut into bands, and a blur pass through the filter-shaped row kernels.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "../BenchTurns.h"
#include "Platform/Graphics/KD3D9FilterShaped.h"
#include "Platform/Graphics/KD3D9Pipeline.h"
#include "Platform/Graphics/Shader/KShader.h"
#include "tools/shaderasm/KShaderAsm.h"

namespace {

struct Vertex {
  float x, y, z, rhw;
  K_DWORD diffuse;
  float u, v;
};

// A triangle list of `quads` quads, six vertices each (Frame::Quad).
K_D3D9DrawCall QuadList(const Vertex* vertices, int quads) {
  K_D3D9DrawCall call = {};
  call.primitiveType = K_D3DPT_TRIANGLELIST;
  call.vertexStride = sizeof(Vertex);
  call.primitiveCount = K_UINT(quads * 2);
  call.vertices = vertices;
  call.vertexCount = K_UINT(quads * 6);
  return call;
}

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

  void Draw(bool fast, K_UINT threads = 1) {
    K_D3D9SetPipelineThreads(threads);
    K_D3D9SetPipelineFastPaths(fast);
    K_D3D9SurfaceView view = {K_D3DFMT_X8R8G8B8, kWidth, kHeight, kWidth * 4, reinterpret_cast<K_BYTE*>(target.data())};
    state.textures[0].levels[0] = {K_D3DFMT_X8R8G8B8, kWidth, kHeight, kWidth * 4,
                                   reinterpret_cast<K_BYTE*>(background.data())};
    state.renderStates[K_D3DRS_ALPHABLENDENABLE] = 0;
    K_D3D9DrawPrimitives(state, QuadList(backQuad.data(), 1), view, nullptr);
    state.textures[0].levels[0] = {K_D3DFMT_A8R8G8B8, kSprite, kSprite, kSprite * 4,
                                   reinterpret_cast<K_BYTE*>(sprite.data())};
    state.renderStates[K_D3DRS_ALPHABLENDENABLE] = 1;
    for (int part = 0; part < 3; ++part)
      K_D3D9DrawPrimitives(state, QuadList(sprites.data() + part * (kSprites / 3) * 6, kSprites / 3), view, nullptr);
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

// The same frame (argument 1: tinted) with its draws cut into bands for the parallel-for's threads, as many as the
// processors offer, against one thread; the engine side is the threaded one.
void SpriteFrameBandThreadsAgainstOneThread(benchmark::State& state) {
  const bool tinted = state.range(0) == 1;
  Frame bands(nullptr, nullptr, tinted), one(nullptr, nullptr, tinted);
  bands.Draw(true, 0);
  one.Draw(true, 1);
  if (bands.target != one.target) {
    state.SkipWithError("band threads and one thread drew different frames");
    return;
  }
  benchturns::TakeTurns(
      state, kPixelsPerFrame,
      [&] {
        bands.Draw(true, 0);
        benchmark::DoNotOptimize(bands.target.data());
      },
      [&] {
        one.Draw(true, 1);
        benchmark::DoNotOptimize(one.target.data());
      });
}

BENCHMARK(SpriteFrameBandThreadsAgainstOneThread)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseManualTime();

// One alpha-blended quad of the given side (argument) sampling the 64x64 sprite, on two threads (one helper asked
// for) against one thread: from which size a helper pays for being handed a share, the pixels per thread at which
// a draw starts taking helpers (kThreadPixels, KD3D9PipelineBands.cpp). Pixels are the quad's.
void SpriteQuadTwoThreadsAgainstOneThread(benchmark::State& state) {
  const float side = float(state.range(0));
  Frame two, one;
  std::vector<Vertex> quad;
  Frame::Quad(quad, 7.5f, 5.5f, 7.5f + side, 5.5f + side);
  auto draw = [&quad](Frame& f, K_UINT threads) {
    K_D3D9SetPipelineThreads(threads);
    K_D3D9SurfaceView view = {K_D3DFMT_X8R8G8B8, kWidth, kHeight, kWidth * 4,
                              reinterpret_cast<K_BYTE*>(f.target.data())};
    f.state.textures[0].levels[0] = {K_D3DFMT_A8R8G8B8, kSprite, kSprite, kSprite * 4,
                                     reinterpret_cast<K_BYTE*>(f.sprite.data())};
    f.state.renderStates[K_D3DRS_ALPHABLENDENABLE] = 1;
    K_D3D9DrawPrimitives(f.state, QuadList(quad.data(), 1), view, nullptr);
    K_D3D9SetPipelineThreads(0);
  };
  draw(two, 2);
  draw(one, 1);
  if (two.target != one.target) {
    state.SkipWithError("two threads and one thread drew different quads");
    return;
  }
  benchturns::TakeTurns(
      state, double(side) * side,
      [&] {
        draw(two, 2);
        benchmark::DoNotOptimize(two.target.data());
      },
      [&] {
        draw(one, 1);
        benchmark::DoNotOptimize(one.target.data());
      });
}

BENCHMARK(SpriteQuadTwoThreadsAgainstOneThread)
    ->Arg(32)->Arg(64)->Arg(96)->Arg(128)->Arg(181)->Arg(256)->Arg(362)
    ->Unit(benchmark::kMicrosecond)->UseManualTime();

// A pixel shader assembled and translated for the pipeline, or NULL with the benchmark skipped and the reason given.
KShaderProgram* AssemblePixelShader(const char* source, const char* name, benchmark::State& state) {
  std::vector<std::uint32_t> tokens;
  std::string error;
  if (!KShaderAssemble(source, name, &tokens, &error)) {
    state.SkipWithError(error.c_str());
    return nullptr;
  }
  KShaderProgram* program =
      KShaderCreateProgram(tokens.data(), tokens.size() * 4, KShaderStage::Pixel, KShaderModel3Caps(), nullptr);
  if (program == nullptr) state.SkipWithError("the shader was refused");
  return program;
}

// A filter pass as the engine's blur draws it: one quad over a 640x480 A8R8G8B8 target reading a picture of that
// size through eight clamped taps along x (bilinear), taken by the filter-shaped row kernels; its copies of the
// sampled level and its rows shared among the parallel-for's threads, against one thread. Pixels are the target's.
struct FilterPass {
  std::vector<K_DWORD> target, picture;
  KShaderConstants constants{};
  K_D3D9PipelineState state;
  struct Vertex {
    float x, y, z, rhw, u, v;
  };
  Vertex quad[4];

  explicit FilterPass(const KShaderProgram* program) : target(kWidth * kHeight), picture(kWidth * kHeight) {
    std::mt19937 rng(3);
    for (K_DWORD& p : picture) p = rng();
    for (int k = 0; k < 8; ++k) constants.f[1 + k / 4][k % 4] = 0.06f;
    for (int k = 1; k <= 4; ++k) constants.f[5 + k][0] = (2.0f * float(k) - 0.5f) / float(kWidth);
    constants.f[21][0] = 0.5f / kWidth, constants.f[21][1] = 0.5f / kHeight;
    constants.f[22][0] = 1.0f - constants.f[21][0], constants.f[22][1] = 1.0f - constants.f[21][1];
    K_D3D9InitPipelineState(&state, kWidth, kHeight);
    state.fvf = K_D3DFVF_XYZRHW | (1u << 8);
    state.renderStates[K_D3DRS_CULLMODE] = K_D3DCULL_NONE;
    state.pixelShader = program;
    state.pixelConstants = &constants;
    state.textures[0].levelCount = 1;
    state.textures[0].levels[0] = {K_D3DFMT_A8R8G8B8, kWidth, kHeight, kWidth * 4,
                                   reinterpret_cast<K_BYTE*>(picture.data())};
    state.samplerStates[0][K_D3DSAMP_MAGFILTER] = state.samplerStates[0][K_D3DSAMP_MINFILTER] = K_D3DTEXF_LINEAR;
    state.samplerStates[0][K_D3DSAMP_ADDRESSU] = state.samplerStates[0][K_D3DSAMP_ADDRESSV] = K_D3DTADDRESS_CLAMP;
    const float x1 = kWidth - 0.5f, y1 = kHeight - 0.5f;
    quad[0] = {-0.5f, -0.5f, 0.5f, 1, 0, 0}, quad[1] = {x1, -0.5f, 0.5f, 1, 1, 0};
    quad[2] = {-0.5f, y1, 0.5f, 1, 0, 1}, quad[3] = {x1, y1, 0.5f, 1, 1, 1};
  }

  void Draw(K_UINT threads) {
    K_D3D9SetPipelineThreads(threads);
    K_D3D9SurfaceView view = {K_D3DFMT_A8R8G8B8, kWidth, kHeight, kWidth * 4, reinterpret_cast<K_BYTE*>(target.data())};
    K_D3D9DrawCall call = {};
    call.primitiveType = K_D3DPT_TRIANGLESTRIP;
    call.primitiveCount = 2;
    call.vertices = quad;
    call.vertexStride = sizeof(Vertex);
    call.vertexCount = 4;
    K_D3D9DrawPrimitives(state, call, view, nullptr);
    K_D3D9SetPipelineThreads(0);
  }
};

// Four taps each side, each clamped to the picture's texel centres, the sum floored to bytes.
const char kBlurPass[] =
    "ps_2_x\ndef c28, 255.0, 0.003921568627451, 256.0, 0.00390625\ndef c29, 0.0, 0.001, 1.0, 128.0\n"
    "dcl t0.xy\ndcl_2d s0\ntexld r0, t0, s0\nmul r0, r0, c1.x\n"
    "add r1.xy, t0, c6\nmax r1.xy, r1, c21\nmin r1.xy, r1, c22\nadd r2.xy, t0, -c6\nmax r2.xy, r2, c21\n"
    "min r2.xy, r2, c22\ntexld r3, r1, s0\ntexld r4, r2, s0\nadd r3, r3, r4\nmad r0, r3, c1.y, r0\n"
    "add r1.xy, t0, c7\nmax r1.xy, r1, c21\nmin r1.xy, r1, c22\nadd r2.xy, t0, -c7\nmax r2.xy, r2, c21\n"
    "min r2.xy, r2, c22\ntexld r3, r1, s0\ntexld r4, r2, s0\nadd r3, r3, r4\nmad r0, r3, c1.z, r0\n"
    "add r1.xy, t0, c8\nmax r1.xy, r1, c21\nmin r1.xy, r1, c22\nadd r2.xy, t0, -c8\nmax r2.xy, r2, c21\n"
    "min r2.xy, r2, c22\ntexld r3, r1, s0\ntexld r4, r2, s0\nadd r3, r3, r4\nmad r0, r3, c1.w, r0\n"
    "add r1.xy, t0, c9\nmax r1.xy, r1, c21\nmin r1.xy, r1, c22\nadd r2.xy, t0, -c9\nmax r2.xy, r2, c21\n"
    "min r2.xy, r2, c22\ntexld r3, r1, s0\ntexld r4, r2, s0\nadd r3, r3, r4\nmad r0, r3, c2.x, r0\n"
    "mad r0, r0, c28.x, c29.y\nfrc r1, r0\nadd r0, r0, -r1\nmul r0, r0, c28.y\nmov oC0, r0\n";

void FilterPassItemThreadsAgainstOneThread(benchmark::State& state) {
  KShaderProgram* program = AssemblePixelShader(kBlurPass, "blur.asm", state);
  if (program == nullptr) return;
  FilterPass items(program), one(program);
  const K_ULONGLONG before = K_D3D9FilterShapedDrawCount();
  items.Draw(0);
  one.Draw(1);
  if (K_D3D9FilterShapedDrawCount() - before != 2) {
    state.SkipWithError("the filter-shaped kernels did not take the pass");
  } else if (items.target != one.target) {
    state.SkipWithError("item threads and one thread drew different passes");
  } else {
    benchturns::TakeTurns(
        state, double(kWidth) * kHeight,
        [&] {
          items.Draw(0);
          benchmark::DoNotOptimize(items.target.data());
        },
        [&] {
          one.Draw(1);
          benchmark::DoNotOptimize(one.target.data());
        });
  }
  KShaderDestroyProgram(program);
}

BENCHMARK(FilterPassItemThreadsAgainstOneThread)->Unit(benchmark::kMillisecond)->UseManualTime();

// Pixel shaders of 2D drawing that the pipeline does not take for fixed-function stages: a tinted sprite (texel
// times diffuse times a constant colour) and a sprite faded towards grey by a constant (swizzles, dp3, lrp).
const char* const kShaders[] = {
    "ps_2_0\ndcl t0.xy\ndcl v0\ndcl_2d s0\ntexld r0, t0, s0\nmul r0, r0, v0\nmul oC0, r0, c0\n",
    "ps_2_0\ndef c1, 0.299, 0.587, 0.114, 0\ndcl t0.xy\ndcl v0\ndcl_2d s0\ntexld r0, t0, s0\n"
    "dp3 r1.x, r0, c1\nlrp r0.rgb, c0.w, r1.x, r0\nmul oC0, r0, v0\n",
};

void SpriteFrameShaderProgramAgainstInterpreter(benchmark::State& state) {
  KShaderProgram* program = AssemblePixelShader(kShaders[state.range(0)], "sprite.asm", state);
  if (program == nullptr) return;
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
