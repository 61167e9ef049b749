// Graphics family: what the stage files of the pipeline share (rules in KD3D9Pipeline.h): a draw's configuration,
// derived once from the state block, its primitives after clipping, the values of one pixel, and each stage's entry
// points. Not for the device: it uses KD3D9Pipeline.h. A draw goes through the stages in this order:
//   KD3D9PipelineDraw.cpp     checks the call, runs the vertex stage (KD3D9PipelineVertex.cpp, or the vertex shader),
//                             chooses a fast path and hands the draw's bands to the band threads
//   KD3D9PipelineConfig.cpp   the draw configuration
//   KD3D9PipelineClip.cpp     primitive assembly, clipping and the screen mapping; triangles through the one set-up
//                             (KD3D9TriangleSetup.cpp)
//   KD3D9PipelineRaster.cpp   the general rasteriser: the rows of triangles, lines and points, interpolation
//   KD3D9PipelineSpans.cpp    the span kernels of the common 2D cases, each behind the predicate that admits it
//   KD3D9PipelineShaded.cpp   pixel shaders over 2x2 quads, and what follows them
//   KD3D9PipelineSample.cpp   texture sampling, for the stages and for the shaders
//   KD3D9PipelineStages.cpp   the fixed-function texture stages, fog, the alpha, stencil and depth tests, blending
//   KD3D9PipelineBands.cpp    the band threads
// Fast paths beside them, each with its own predicate and the general path as its oracle: the mask copy
// (KD3D9MaskCopy.cpp), a pixel shader drawn as stage 0 (KD3D9PipelineShaderAsStages.cpp) and the filter-shaped row
// kernels (KD3D9FilterShaped.cpp). K_D3D9SetPipelineFastPaths switches them all off.
#pragma once

#include <functional>
#include <vector>

#include "Platform/Graphics/KD3D9PipelineInternal.h"
#include "Platform/Graphics/KD3D9TriangleSetup.h"

namespace kd3d9 {

using i64 = long long;

// ---------------------------------------------------------------------------------------------------------------
// Vertices and primitives.

// A vertex after the vertex stage, before clipping.
struct ClipVertex {
  double p[4];  // clip x, y, z, w; or screen x, y, z, rhw for pre-transformed vertices
  float attr[kAttrCount];
};

enum PrimKind { kPrimTriangle, kPrimLine, kPrimPoint };

// One rasterisable primitive after clipping, in screen space. Triangles carry their set-up (edges, bounds and the
// planes' origin); face, vFace, is +1 for lines and points.
struct Prim : TriangleSetup {
  PrimKind kind;
  double dzdx, dzdy;
  // All kinds: screen positions (lines and points), depth, rhw.
  double x[3], y[3], z[3], q[3];
  K_UINT attrs;      // offset into the draw's attribute arena: 3 vertices x attribute count floats
  bool affine;       // triangles whose three rhw are equal use attribute planes
  K_UINT planes;     // offset into the plane arena: x and y slope of every attribute
  float flat[8];     // diffuse and specular of the first vertex (flat shading)
  bool lastPixel;    // lines: the end pixel is drawn
  double pointSize;  // points: the side of their square in pixels
};

// A draw's primitives, and the attributes and attribute planes they point into.
struct PrimitiveList {
  std::vector<Prim> prims;
  std::vector<float> arena;
  std::vector<double> planeArena;
};

// ---------------------------------------------------------------------------------------------------------------
// The pixel configuration of one draw.

struct SamplerConfig {
  const K_D3D9TextureBinding* texture;
  K_DWORD addressU, addressV, addressW, magFilter, minFilter, mipFilter;
  float lodBias;
  K_UINT maxLevel;
  float border[4];
  bool needsLod;
  bool projected;
  int projectComponent;
};

struct StageConfig {
  K_DWORD colorOp, alphaOp;
  K_DWORD colorArg[3], alphaArg[3];  // arg0, arg1, arg2
  bool resultTemp;
  bool usesTexture;
  float constant[4];
};

enum { kBlendGeneral, kBlendSourceAlpha };

struct DrawConfig {
  const K_D3D9PipelineState* state;
  K_D3D9SurfaceView target;
  K_D3D9SurfaceView depth;
  bool hasDepth;
  ClipRect clip;  // viewport, target, scissor and depth surface (within 32-bit coordinates)
  K_DWORD cullMode, fillMode;
  bool flat, lastPixel;
  int stageCount;
  StageConfig stages[K_D3D9_PIPELINE_STAGES];
  SamplerConfig samplers[K_D3D9_PIPELINE_STAGES];
  float tfactor[4];
  bool specularAdd, fog;
  float fogColor[3];
  bool alphaTest;
  K_DWORD alphaFunc, alphaRef;
  bool depthTest, depthWrite;
  K_DWORD depthFunc;
  // Stencil (STENCILENABLE over a depth surface with stencil bits): side 0 for clockwise triangles, lines and
  // points, side 1 for counter-clockwise triangles (the CCW_ states with TWOSIDEDSTENCILMODE, else side 0's).
  bool stencil;
  K_DWORD stencilRef, stencilMask, stencilWriteMask, stencilMax;
  K_DWORD stencilFunc[2], stencilFail[2], stencilZFail[2], stencilPass[2];
  double depthBias, slopeBias;
  bool blend, separateAlpha;
  int blendKind;  // kBlendSourceAlpha: SRCALPHA, INVSRCALPHA, ADD, no separate alpha
  K_DWORD srcBlend, dstBlend, blendOp, srcBlendAlpha, dstBlendAlpha, blendOpAlpha;
  float blendFactor[4];
  K_DWORD writeMask;
  // Attributes the pixels need, by index into the vertex's attribute array.
  int attrList[kAttrCount];
  int attrListCount;
  int attrCount;  // floats per vertex in the arena (= kAttrCount)
  // A pixel shader drawn as these stages: the shader reads its texture coordinates from float registers, so the
  // spans round each interpolated coordinate to float before sampling.
  bool floatTexCoords = false;
  // Shaders. With a pixel shader the attributes are its input slots (slot i at 4 i) and the fog factor.
  const KShaderProgram* vertexShader;
  const KShaderProgram* pixelShader;
  const KShaderProgramInfo* psInfo;
  SamplerConfig shaderSamplers[K_D3D9_PIPELINE_SAMPLERS];
  SamplerConfig vertexSamplers[4];
  K_D3D9SurfaceView targets[kShaderColorOutputs];  // bits null: no target
  K_DWORD targetMasks[kShaderColorOutputs];
  bool shaderFog;      // fixed fog after a 2.0 pixel shader
  bool shaderKernels;  // shaders run with their translated kernels (off: the reference interpreter alone)
  double pointMin, pointMax;  // the point size's clamp
  bool pointSprites;          // texture coordinates run 0..1 across each point
  int flatSource[2];   // attribute offsets of the two flat colours
  int flatSlots[2];    // pixel input slots of COLOR0 and COLOR1 (-1: none)
};

// With a pixel shader, where the fog factor travels.
constexpr int kAttrShaderFog = 4 * kShaderPixelInputs;
static_assert(kAttrShaderFog < kAttrCount, "pixel shader inputs and the fog factor fit a vertex's attributes");

// Whether the fast paths may be taken (K_D3D9SetPipelineFastPaths; KD3D9PipelineDraw.cpp).
bool FastPathsEnabled();

// KD3D9PipelineConfig.cpp: a sampler's states and texture (null, or a binding without levels: none), and the
// whole configuration of a draw.
void ConfigureSampler(const K_DWORD* samplerStates, const K_D3D9TextureBinding* binding, SamplerConfig& out);
void BuildConfig(const K_D3D9PipelineState& state, const K_D3D9SurfaceView& target, const K_D3D9SurfaceView* depth,
                 const VertexLayout& layout, DrawConfig& dc);

// KD3D9PipelineClip.cpp: the call's primitives, clipped and set up, into `out`. The i-th vertex the primitive
// type reads is processed[slotOf[i]].
void AssemblePrimitives(const DrawConfig& dc, const K_D3D9PipelineState& state, bool pretransformed,
                        const K_D3D9DrawCall& call, const std::vector<ClipVertex>& processed,
                        const std::vector<K_UINT>& slotOf, PrimitiveList* out);

// ---------------------------------------------------------------------------------------------------------------
// One pixel.

// What the fixed-function stages read of a pixel.
struct PixelValues {
  float diffuse[4];
  float specular[4];
  float fog;
  double tex[K_D3D9_PIPELINE_STAGES][4];
  double texDx[K_D3D9_PIPELINE_STAGES][3];  // coordinates at (px + 1, py), for the level of detail
  double texDy[K_D3D9_PIPELINE_STAGES][3];  // at (px, py + 1)
  bool haveDerivatives;
  bool counterClockwise;  // the pixel's triangle (its stencil side)
};

// KD3D9PipelineSample.cpp: byte / 255 as the codec computes it, by table; the codec's read and write of a texel,
// with the 32-bit ARGB formats done here (the same values, without the codec's format dispatch).
struct ByteUnits {
  float v[256];
  ByteUnits() {
    for (int i = 0; i < 256; ++i) v[i] = float(i) / 255.0f;
  }
};
extern const ByteUnits kByteUnit;

inline void ReadTexel(const K_D3D9SurfaceView& view, K_UINT x, K_UINT y, float out[4]) {
  if (view.format == K_D3DFMT_A8R8G8B8 || view.format == K_D3DFMT_X8R8G8B8) {
    const K_BYTE* p = view.bits + K_SIZE_T(y) * K_SIZE_T(view.pitch) + 4 * K_SIZE_T(x);
    out[0] = kByteUnit.v[p[2]];
    out[1] = kByteUnit.v[p[1]];
    out[2] = kByteUnit.v[p[0]];
    out[3] = view.format == K_D3DFMT_X8R8G8B8 ? 1.0f : kByteUnit.v[p[3]];
    return;
  }
  K_D3D9ReadTexel(view, x, y, out);
}

inline void WriteTexel(const K_D3D9SurfaceView& view, K_UINT x, K_UINT y, const float rgba[4]) {
  if (view.format == K_D3DFMT_A8R8G8B8 || view.format == K_D3DFMT_X8R8G8B8) {
    K_BYTE* p = view.bits + K_SIZE_T(y) * K_SIZE_T(view.pitch) + 4 * K_SIZE_T(x);
    p[0] = K_BYTE(UnitToByte(rgba[2]));
    p[1] = K_BYTE(UnitToByte(rgba[1]));
    p[2] = K_BYTE(UnitToByte(rgba[0]));
    p[3] = K_BYTE(view.format == K_D3DFMT_X8R8G8B8 ? 255 : UnitToByte(rgba[3]));
    return;
  }
  K_D3D9WriteTexel(view, x, y, rgba);
}

// One level of a 2D texture, point or bilinear (filter), at (u, v).
void SampleLevel(const SamplerConfig& s, const K_D3D9SurfaceView& level, K_DWORD filter, double u, double v,
                 float out[4]);
// log2 of the longer of the two footprints to the neighbours nx and ny, in level-0 texels (-infinity when both
// are zero).
double LevelOfDetail3(const K_D3D9TextureBinding& t, const double c[3], const double nx[3], const double ny[3]);
// Any kind of texture at coordinates c (u, v; u, v, w; or a cube direction) and a level of detail.
void SampleAny(const SamplerConfig& s, const double c[3], double lod, float out[4]);

// The shader executor's sampler over the draw's samplers (KShaderSampler's callback).
struct ShaderSamplerContext {
  const SamplerConfig* samplers;
  int count;
  bool direct;  // point-sampled 32-bit ARGB read without SampleLevel (off: the reference path throughout)
};
void SampleForShader(void* context, const KShaderSampleBatch& batch, float out[4][kShaderMaxLanes]);

// KD3D9PipelineStages.cpp: the alpha, depth and stencil tests' comparison.
inline bool Compare(K_DWORD func, K_ULONGLONG value, K_ULONGLONG reference) {
  switch (func) {
    case K_D3DCMP_NEVER: return false;
    case K_D3DCMP_LESS: return value < reference;
    case K_D3DCMP_EQUAL: return value == reference;
    case K_D3DCMP_LESSEQUAL: return value <= reference;
    case K_D3DCMP_GREATER: return value > reference;
    case K_D3DCMP_NOTEQUAL: return value != reference;
    case K_D3DCMP_GREATEREQUAL: return value >= reference;
    default: return true;
  }
}
// Blending of the colour src into the pixel (px, py) of a target under its write mask.
void BlendAndWriteTo(const DrawConfig& dc, const K_D3D9SurfaceView& target, K_DWORD writeMask, int px, int py,
                     const float src[4]);
// The stencil test, then the depth test, of a pixel that passed the alpha test; true when the pixel is drawn.
bool StencilAndDepth(const DrawConfig& dc, int px, int py, K_ULONGLONG depthValue, bool counterClockwise);
// Everything after the attributes: stages, specular, fog, alpha test, stencil, depth and blending; z is the biased
// depth.
void ShadePixel(const DrawConfig& dc, const PixelValues& pv, int px, int py, double z);

// ---------------------------------------------------------------------------------------------------------------
// Rows and bands.

constexpr int kBandRows = 16;  // bands interleave in blocks of this many rows

// Band `index` of `count` owns the blocks of kBandRows rows whose number is index modulo count (rows are never
// negative: they lie in the clip rectangle).
struct Band {
  int index, count;
  bool Owns(int y) const { return count == 1 || ((y / kBandRows) % count) == index; }
  // The first row at or after y that the band owns.
  int NextOwned(int y) const {
    if (count == 1) return y;
    int block = y / kBandRows, ahead = (index - block % count + count) % count;
    return ahead == 0 ? y : (block + ahead) * kBandRows;
  }
};

// KD3D9PipelineBands.cpp: how a draw is split (its bands and the helper threads that may take some of them), for
// its rows [top, bottom] and its pixels (bounding boxes); and the run of job(0) .. job(bands - 1).
struct BandSplit {
  int bands, helpers;
};
BandSplit SplitDraw(int top, int bottom, i64 pixels);
void RunBands(const BandSplit& split, const std::function<void(int)>& job);

// KD3D9PipelineRaster.cpp. Interpolation of the listed attributes with weights c_i = l_i q_i (the 1/w rule).
inline void Interpolate(const DrawConfig& dc, const float* v0, const float* v1, const float* v2, double c0, double c1,
                        double c2, double* out) {
  double inv = 1.0 / (c0 + c1 + c2);
  for (int k = 0; k < dc.attrListCount; ++k) {
    int a = dc.attrList[k];
    out[a] = (c0 * double(v0[a]) + c1 * double(v1[a]) + c2 * double(v2[a])) * inv;
  }
}

// Affine triangles (all three rhw equal) evaluate each attribute on its plane through vertex 0:
// a = (a0 + ay (py - y0)) + ax (px - x0), with x0, y0 vertex 0's snapped position and the slopes
// ax = (A_0 a0 + A_1 a1 + A_2 a2) / A (A_k the edge coefficients), in double in this order. PlaneRow is the part
// before the x term.
inline double PlaneRow(const double* planes, const float* v0, int a, double dy) {
  return double(v0[a]) + planes[2 * a + 1] * dy;
}

// A span kernel (KD3D9PipelineSpans.cpp): pixels x0 .. x1 of row py of a triangle, with the row's edge values
// e0 .. e2 at px = 0 and the triangle's vertices' attributes (planes: its attribute planes when affine, else null).
using FastSpanFunction = void (*)(const DrawConfig&, const Prim&, const float*, const float*, const float*,
                                  const double*, int, int, int, i64, i64, i64);

struct PixelShaderRun;

// A triangle over the rows of one band: pixel by pixel through the stages, or by `fast` (not null) row by row.
void RasterTriangle(const DrawConfig& dc, const Prim& p, const float* arena, const double* planeArena, const Band& band,
                    FastSpanFunction fast);
// Lines and points over the rows of one band; with a pixel shader (run) each pixel runs as a quad of its own.
void RasterLine(const DrawConfig& dc, PixelShaderRun* run, const Prim& p, const float* arena, const Band& band);
void RasterPoint(const DrawConfig& dc, PixelShaderRun* run, const Prim& p, const float* arena, const Band& band);

}  // namespace kd3d9
