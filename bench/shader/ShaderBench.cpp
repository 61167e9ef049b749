// The shader executor running the sprite shader of ps_2_0 (texel from a point sampler times the diffuse colour)
// over a 640x480 frame of quads, kShaderMaxQuads quads per call, against the reference: a plain C++ loop computing
// the same product per pixel through the same sampling function. Then a table of ps_2_0 shaders over the same
// frame, the executor's translated kernels against its reference interpreter (KShaderRunPixelQuadsInterpreted).
// Both sides are checked once to give the same frame, then run in turns (../BenchTurns.h: "ratio" is the
// reference's time over the executor's); rates are pixels per second.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "../BenchTurns.h"
#include "Platform/Graphics/Shader/KShader.h"
#include "tools/shaderasm/KShaderAsm.h"

namespace {

constexpr int kFrameW = 640, kFrameH = 480, kTexture = 256;

struct Texture {
  std::vector<std::uint32_t> texels = std::vector<std::uint32_t>(kTexture * kTexture);
  Texture() {
    std::uint32_t seed = 1;
    for (std::uint32_t& t : texels) t = seed = seed * 1664525u + 1013904223u;
  }
  // Point sampling with wrapped addresses, channels as 0..1.
  void Fetch(float u, float v, float out[4]) const {
    const int x = int(std::floor(u * kTexture)) & (kTexture - 1), y = int(std::floor(v * kTexture)) & (kTexture - 1);
    const std::uint32_t t = texels[std::size_t(y) * kTexture + std::size_t(x)];
    for (int c = 0; c < 4; ++c) out[c] = float((t >> (8 * c)) & 0xFF) * (1.0f / 255.0f);
  }
};

const Texture& TheTexture() {
  static const Texture texture;
  return texture;
}

void SampleBatch(void* context, const KShaderSampleBatch& b, float out[4][kShaderMaxLanes]) {
  const Texture& t = *static_cast<const Texture*>(context);
  for (int l = 0; l < kShaderMaxLanes; ++l) {
    if (!(b.laneMask & (1u << l))) continue;
    float texel[4];
    t.Fetch(b.coord[0][l], b.coord[1][l], texel);
    for (int c = 0; c < 4; ++c) out[c][l] = texel[c];
  }
}

float U(int x) { return (x + 0.5f) / 300.0f; }
float V(int y) { return (y + 0.5f) / 300.0f; }
float Diffuse(int x, int y, int c) { return float((x + y * 3 + c * 7) & 0xFF) / 255.0f; }

using RunQuads = void (*)(const KShaderProgram&, const KShaderConstants&, const KShaderSampler*, KShaderMachine&,
                         KShaderPixelQuads&);

void RenderWithShader(const KShaderProgram& program, KShaderMachine& machine, std::vector<float>& frame,
                      RunQuads run = KShaderRunPixelQuads, const KShaderConstants& constants = KShaderConstants{}) {
  const KShaderSampler sampler{const_cast<Texture*>(&TheTexture()), &SampleBatch};
  KShaderPixelQuads quads{};
  quads.quadCount = kShaderMaxQuads;
  for (int y = 0; y < kFrameH; y += 2) {
    for (int x = 0; x < kFrameW; x += 2 * kShaderMaxQuads) {
      for (int l = 0; l < kShaderMaxLanes; ++l) {
        const int px = x + l / 4 * 2 + l % 2, py = y + l % 4 / 2;
        quads.input[2][0][l] = U(px), quads.input[2][1][l] = V(py);  // t0
        for (int c = 0; c < 4; ++c) quads.input[0][c][l] = Diffuse(px, py, c);  // v0
      }
      run(program, constants, &sampler, machine, quads);
      for (int l = 0; l < kShaderMaxLanes; ++l) {
        const int px = x + l / 4 * 2 + l % 2, py = y + l % 4 / 2;
        for (int c = 0; c < 4; ++c) frame[(std::size_t(py) * kFrameW + std::size_t(px)) * 4 + std::size_t(c)] = quads.color[0][c][l];
      }
    }
  }
}

void RenderReference(std::vector<float>& frame) {
  const Texture& t = TheTexture();
  for (int y = 0; y < kFrameH; ++y)
    for (int x = 0; x < kFrameW; ++x) {
      float texel[4];
      t.Fetch(U(x), V(y), texel);
      for (int c = 0; c < 4; ++c) frame[(std::size_t(y) * kFrameW + std::size_t(x)) * 4 + std::size_t(c)] = texel[c] * Diffuse(x, y, c);
    }
}

const char kSpriteShader[] = "ps_2_0\ndcl t0.xy\ndcl v0\ndcl_2d s0\ntexld r0, t0, s0\nmul r0, r0, v0\nmov oC0, r0\n";

KShaderProgram* Program(const char* source) {
  std::vector<std::uint32_t> tokens;
  std::string error;
  if (!KShaderAssemble(source, "bench.asm", &tokens, &error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return nullptr;
  }
  return KShaderCreateProgram(tokens.data(), tokens.size() * 4, KShaderStage::Pixel, KShaderModel3Caps(), nullptr);
}

void BM_SpriteShader(benchmark::State& state) {
  KShaderProgram* program = Program(kSpriteShader);
  KShaderMachine* machine = KShaderCreateMachine();
  std::vector<float> frame(std::size_t(kFrameW) * kFrameH * 4), reference(frame.size());
  RenderWithShader(*program, *machine, frame);
  RenderReference(reference);
  if (frame != reference) state.SkipWithError("the shader's frame differs from the reference");
  benchturns::TakeTurns(
      state, double(kFrameW) * kFrameH,
      [&] {
        RenderWithShader(*program, *machine, frame);
        benchmark::DoNotOptimize(frame.data());
      },
      [&] {
        RenderReference(reference);
        benchmark::DoNotOptimize(reference.data());
      });
  KShaderDestroyMachine(machine);
  KShaderDestroyProgram(program);
}

BENCHMARK(BM_SpriteShader)->Unit(benchmark::kMillisecond)->UseManualTime();

// Pixel shaders of a 2D game beyond the plain sprite: tinted by a constant, faded towards grey, lit by a normal
// map (a dependent read and per-pixel arithmetic), and a colour grade of several steps.
const char* const kShaders[] = {
    "ps_2_0\ndcl t0.xy\ndcl v0\ndcl_2d s0\ntexld r0, t0, s0\nmul r0, r0, v0\nmul oC0, r0, c0\n",
    "ps_2_0\ndef c1, 0.299, 0.587, 0.114, 0\ndcl t0.xy\ndcl v0\ndcl_2d s0\ntexld r0, t0, s0\n"
    "dp3 r1.x, r0, c1\nlrp r0.rgb, c0.w, r1.x, r0\nmul oC0, r0, v0\n",
    "ps_2_0\ndef c2, 2, -1, 0.5, 0\ndcl t0.xy\ndcl v0\ndcl_2d s0\ntexld r0, t0, s0\nmad r1, r0, c2.x, c2.y\n"
    "dp3 r2.x, r1, r1\nrsq r2.x, r2.x\nmul r1.xyz, r1, r2.x\ndp3_sat r3.x, r1, c0\nmad r4, r0, c2.z, t0\n"
    "texld r5, r4, s0\nmul r5.rgb, r5, r3.x\nmad oC0, r5, v0, c1\n",
    "ps_2_0\ndef c3, 1, 0.5, 0.25, 0\ndcl t0.xy\ndcl v0\ndcl_2d s0\ntexld r0, t0, s0\nmul r0, r0, v0\n"
    "mad r1, r0, c0, c1\nmax r1, r1, c3.w\nmin r1, r1, c3.x\nadd r2, r1, -c3.y\ncmp r3, r2, r1, r0\n"
    "lrp r4, c3.z, r3, r1\nmul r4.rgb, r4, r4\nmov r4.a, r0.a\nmov oC0, r4\n",
};

void BM_ShaderKernelsAgainstInterpreter(benchmark::State& state) {
  KShaderProgram* program = Program(kShaders[state.range(0)]);
  KShaderMachine* machine = KShaderCreateMachine();
  if (program == nullptr || machine == nullptr) {
    state.SkipWithError("no program");
    return;
  }
  KShaderConstants constants{};
  const float values[2][4] = {{0.9f, 0.75f, 0.5f, 0.625f}, {0.05f, 0.1f, 0.0f, 0.0f}};
  std::memcpy(constants.f, values, sizeof values);
  std::vector<float> frame(std::size_t(kFrameW) * kFrameH * 4), reference(frame.size());
  RenderWithShader(*program, *machine, frame, KShaderRunPixelQuads, constants);
  RenderWithShader(*program, *machine, reference, KShaderRunPixelQuadsInterpreted, constants);
  if (std::memcmp(frame.data(), reference.data(), frame.size() * sizeof(float)) != 0) {
    state.SkipWithError("the kernels' frame differs from the interpreter's");
  } else {
    benchturns::TakeTurns(
        state, double(kFrameW) * kFrameH,
        [&] {
          RenderWithShader(*program, *machine, frame, KShaderRunPixelQuads, constants);
          benchmark::DoNotOptimize(frame.data());
        },
        [&] {
          RenderWithShader(*program, *machine, reference, KShaderRunPixelQuadsInterpreted, constants);
          benchmark::DoNotOptimize(reference.data());
        });
  }
  KShaderDestroyMachine(machine);
  KShaderDestroyProgram(program);
}

BENCHMARK(BM_ShaderKernelsAgainstInterpreter)->DenseRange(0, 3)->Unit(benchmark::kMillisecond)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
