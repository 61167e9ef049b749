// Surfaces, vertices and draw helpers for the tests of the device's codec and pipeline.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "Platform/Graphics/KD3D9Codec.h"
#include "Platform/Graphics/KD3D9Pipeline.h"
#include "Platform/Graphics/Shader/KShader.h"
#include "tools/shaderasm/KShaderAsm.h"

namespace d3d9test {

// A surface owned by the test, with a margin of guard bytes around it that no draw may touch.
struct Surface {
  static constexpr int kGuard = 64;
  std::vector<std::uint8_t> bytes;
  K_D3D9SurfaceView view;

  Surface(K_DWORD format, K_UINT width, K_UINT height, K_INT extraPitch = 0) {
    K_INT pitch = K_INT(K_D3D9MinimumPitch(format, width)) + extraPitch;
    K_SIZE_T size = K_D3D9SurfaceBytes(format, width, height, pitch);
    bytes.assign(size + 2 * kGuard, 0xA5);
    view = {format, width, height, pitch, bytes.data() + kGuard};
  }
  Surface(const Surface& other) : bytes(other.bytes), view(other.view) { view.bits = bytes.data() + kGuard; }
  Surface& operator=(const Surface& other) {
    bytes = other.bytes;
    view = other.view;
    view.bits = bytes.data() + kGuard;
    return *this;
  }
  void Randomize(std::uint32_t seed) {
    std::mt19937 rng(seed);
    K_SIZE_T size = bytes.size() - 2 * kGuard;
    for (K_SIZE_T i = 0; i < size; ++i) view.bits[i] = std::uint8_t(rng());
  }
  bool GuardsIntact() const {
    for (int i = 0; i < kGuard; ++i)
      if (bytes[K_SIZE_T(i)] != 0xA5 || bytes[bytes.size() - 1 - K_SIZE_T(i)] != 0xA5) return false;
    return true;
  }
  std::uint8_t* Row(int y) { return view.bits + K_SIZE_T(y) * K_SIZE_T(view.pitch); }
  const std::uint8_t* Row(int y) const { return view.bits + K_SIZE_T(y) * K_SIZE_T(view.pitch); }
};

// Names the first differing byte of two surfaces of the same layout, or returns "".
inline std::string FirstDifference(const Surface& a, const Surface& b, int bytesPerPixel) {
  for (K_UINT y = 0; y < a.view.height; ++y)
    for (K_UINT x = 0; x < a.view.width * K_UINT(bytesPerPixel); ++x)
      if (a.Row(int(y))[x] != b.Row(int(y))[x])
        return "pixel (" + std::to_string(x / K_UINT(bytesPerPixel)) + ", " + std::to_string(y) + ") byte " +
               std::to_string(x % K_UINT(bytesPerPixel)) + ": " + std::to_string(a.Row(int(y))[x]) + " vs " +
               std::to_string(b.Row(int(y))[x]);
  return "";
}

// The pre-transformed vertex of most tests: FVF XYZRHW | DIFFUSE | SPECULAR | TEX1.
struct TLVertex {
  float x, y, z, rhw;
  K_DWORD diffuse, specular;
  float u, v;
};
inline constexpr K_DWORD kTLVertexFvf = K_D3DFVF_XYZRHW | K_D3DFVF_DIFFUSE | K_D3DFVF_SPECULAR | (1u << 8);

// The models' comparison function (alpha, depth and stencil tests): whether `a` passes against `b`.
inline bool ModelPasses(K_DWORD f, K_ULONGLONG a, K_ULONGLONG b) {
  switch (f) {
    case K_D3DCMP_NEVER: return false;
    case K_D3DCMP_LESS: return a < b;
    case K_D3DCMP_EQUAL: return a == b;
    case K_D3DCMP_LESSEQUAL: return a <= b;
    case K_D3DCMP_GREATER: return a > b;
    case K_D3DCMP_NOTEQUAL: return a != b;
    case K_D3DCMP_GREATEREQUAL: return a >= b;
    default: return true;
  }
}

inline K_DWORD FloatBits(float f) {
  K_DWORD bits;
  std::memcpy(&bits, &f, 4);
  return bits;
}

inline float FloatBitsToFloat(K_DWORD bits) {
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

inline K_D3D9DrawCall DrawOf(K_DWORD type, K_UINT count, const void* vertices, K_UINT stride, K_UINT vertexCount) {
  K_D3D9DrawCall call = {};
  call.primitiveType = type;
  call.primitiveCount = count;
  call.vertices = vertices;
  call.vertexStride = stride;
  call.vertexCount = vertexCount;
  return call;
}

inline void BindTexture(K_D3D9PipelineState& state, int stage, const Surface& texture) {
  state.textures[stage].levelCount = 1;
  state.textures[stage].levels[0] = texture.view;
}

// Runs the fixture's draw with the given number of band threads (and fast paths on or off), restoring defaults.
struct PipelineSettings {
  PipelineSettings(K_UINT threads, bool fast) {
    K_D3D9SetPipelineThreads(threads);
    K_D3D9SetPipelineFastPaths(fast);
  }
  ~PipelineSettings() {
    K_D3D9SetPipelineThreads(0);
    K_D3D9SetPipelineFastPaths(true);
  }
};

struct ShaderProgramDeleter {
  void operator()(KShaderProgram* p) const { KShaderDestroyProgram(p); }
};
using ShaderProgram = std::unique_ptr<KShaderProgram, ShaderProgramDeleter>;

// A pixel shader assembled from source by the project's assembler (a test failure and null when it is refused).
inline ShaderProgram AssemblePixelShader(const std::string& source) {
  std::vector<std::uint32_t> tokens;
  std::string error;
  EXPECT_TRUE(KShaderAssemble(source, "test.asm", &tokens, &error)) << error;
  return ShaderProgram(KShaderCreateProgram(tokens.data(), tokens.size() * 4, KShaderStage::Pixel,
                                            KShaderModel3Caps(), nullptr));
}

}  // namespace d3d9test
