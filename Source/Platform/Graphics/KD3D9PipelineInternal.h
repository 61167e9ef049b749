// Graphics family: what the pipeline's vertex stage and rasteriser share. Not for the device: it uses
// KD3D9Pipeline.h.
#pragma once

#include <algorithm>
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

// ---- Texel addressing, shared by the rasteriser and the filter-shaped path so that both sample alike ----

// A texel index under an address mode; -1 selects the border colour.
inline long long AddressTexel(long long i, long long size, K_DWORD mode) {
  switch (mode) {
    case K_D3DTADDRESS_WRAP: {
      if ((size & (size - 1)) == 0) return i & (size - 1);  // the same residue, without a division
      long long m = i % size;
      return m < 0 ? m + size : m;
    }
    case K_D3DTADDRESS_MIRROR: {
      long long period = 2 * size;
      long long m = i % period;
      if (m < 0) m += period;
      return m < size ? m : period - 1 - m;
    }
    case K_D3DTADDRESS_BORDER: return (i < 0 || i >= size) ? -1 : i;
    case K_D3DTADDRESS_MIRRORONCE: {
      long long m = i < 0 ? -1 - i : i;
      return m >= size ? size - 1 : m;
    }
    default:  // CLAMP
      return i < 0 ? 0 : (i >= size ? size - 1 : i);
  }
}

// Texture coordinates times the size, kept in a range whose floor converts to an integer; NaN reads texel 0.
inline double TexelCoordinate(double uv, K_UINT size) {
  double t = uv * double(size);
  if (!(t == t)) return 0.0;
  return std::clamp(t, -1099511627776.0, 1099511627776.0);
}

// A texel coordinate snapped to 1/256 texel (rounded to nearest), so that a coordinate a rounding error away from
// a texel centre or edge samples as the exact value would.
inline long long SnapTexel(double t) {
  double y = t * 256.0 + 0.5;  // |y| < 2^49 after TexelCoordinate's clamp: the conversion is exact
  long long i = static_cast<long long>(y);
  return double(i) > y ? i - 1 : i;
}

// Whether the snapped texel coordinate (SnapTexel(TexelCoordinate(c, size))) of every pixel px = x0 + k of an affine
// span, c = row + slope (px - planeX) (rounded to float when `asFloat`), is exactly *first + *step k; false when
// rounding could make some pixel's differ (KD3D9PipelineSample.cpp).
bool SteppedTexels(double row, double slope, double planeX, int x0, int x1, K_UINT size, bool asFloat,
                   long long* first, long long* step);

}  // namespace kd3d9
