// Graphics family: what the pipeline's vertex stage and rasteriser share. Not for the device: it uses
// KD3D9Pipeline.h.
#pragma once

#include <cstring>

#include "Platform/Graphics/KD3D9Pipeline.h"

namespace kd3d9 {

// Vertex attributes after the vertex stage, in one float array per vertex.
inline constexpr int kAttrDiffuse = 0;   // r, g, b, a
inline constexpr int kAttrSpecular = 4;  // r, g, b, a
inline constexpr int kAttrFog = 8;
inline constexpr int kAttrTex = 9;  // stage s: kAttrTex + 4 s .. + 3
inline constexpr int kAttrPointSize = kAttrTex + 4 * int(K_D3D9_PIPELINE_STAGES);  // pixels, before the clamp
inline constexpr int kAttrCount = kAttrPointSize + 1;
inline constexpr float kMaxPointSize = 64.0f;  // the caps' MaxPointSize

// Where a vertex's inputs lie in its bytes; -1 when absent.
struct VertexLayout {
  K_UINT size;  // bytes the layout needs
  bool pretransformed;
  int position;
  K_BYTE positionType;  // a K_D3DDECLTYPE_ (FLOAT3 or FLOAT4)
  int normal;
  K_BYTE normalType;
  int diffuse;
  K_BYTE diffuseType;
  int specular;
  K_BYTE specularType;
  int tex[8];
  K_BYTE texType[8];
  int psize;  // point size (FVF PSIZE or the declaration's PSIZE0)
  K_BYTE psizeType;
};

bool DecodeVertexLayout(const K_D3D9PipelineState& state, VertexLayout* out);  // false: unusable layout

// Where each vertex shader input register's element lies in the vertex (by usage and index; POSITION also
// matches POSITIONT). Inputs without an element read 0, 0, 0, 1.
struct ShaderInputMap {
  K_UINT size;  // bytes the elements need
  int count;
  int reg[kShaderVertexInputs];
  int offset[kShaderVertexInputs];
  K_BYTE type[kShaderVertexInputs];
};
bool DecodeShaderInputs(const K_D3D9PipelineState& state, const KShaderProgramInfo& info, ShaderInputMap* out);
void ReadShaderInputs(const ShaderInputMap& map, const K_BYTE* vertex, KShaderVertex* v);

// Per-draw constants of the vertex stage (matrices in double, lights in view space).
struct VertexStage {
  const K_D3D9PipelineState* state;
  VertexLayout layout;
  double worldView[4][4];
  double worldViewProjection[4][4];
  double normalMatrix[3][3];  // inverse transpose of world-view's upper 3x3
  bool lighting;
  bool fog;  // vertex fog
  double lightPosition[K_D3D9_PIPELINE_LIGHTS][3];
  double lightDirection[K_D3D9_PIPELINE_LIGHTS][3];  // towards the light, normalised (directional and spot)
};

void PrepareVertexStage(const K_D3D9PipelineState& state, const VertexLayout& layout, VertexStage* out);
// One vertex: clip-space (or screen-space, pre-transformed) position and every attribute.
void RunVertexStage(const VertexStage& stage, const K_BYTE* vertex, double position[4], float attr[kAttrCount]);

inline float SaturateUnit(float v) { return v > 0.0f ? (v < 1.0f ? v : 1.0f) : 0.0f; }
inline float ByteToUnit(K_DWORD c) { return float(c) / 255.0f; }
inline K_DWORD UnitToByte(float v) {
  if (!(v > 0.0f)) return 0;
  if (v >= 1.0f) return 255;
  return K_DWORD(v * 255.0f + 0.5f);
}
inline K_DWORD UnitToBits(float v, K_DWORD maximum) {
  if (!(v > 0.0f)) return 0;
  if (v >= 1.0f) return maximum;
  return K_DWORD(v * float(maximum) + 0.5f);
}
inline float FloatFromBits(K_DWORD bits) {
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

}  // namespace kd3d9
