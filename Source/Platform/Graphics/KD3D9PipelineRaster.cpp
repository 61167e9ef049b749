// Graphics family: the pipeline's primitive assembly, clipping, rasteriser, texture stages, blending and band
// threads (rules in KD3D9Pipeline.h). A draw runs in three steps: the vertex stage (KD3D9PipelineVertex.cpp) on
// the calling thread, primitive set-up into a list of rasterisable primitives, then the bands, each of which walks
// the whole list over its own rows. Common 2D cases take span kernels that compute the same bytes as the general
// per-pixel path (K_D3D9SetPipelineFastPaths switches them off for the tests that compare the two).
#include <algorithm>
#include <cstdint>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "Platform/Graphics/KD3D9FilterShaped.h"
#include "Platform/Graphics/KD3D9MaskCopy.h"
#include "Platform/Graphics/KD3D9PipelineInternal.h"
#include "Platform/Graphics/KD3D9TriangleSetup.h"
#include "Platform/Graphics/Shader/KShaderTokens.h"

namespace kd3d9 {
namespace {

using i64 = long long;

// Guard band: screen coordinates stay within +-2^20 pixels, so that snapped coordinates (8 fractional bits) and
// their edge-function products fit in 64 bits.
constexpr double kGuardScreen = 1048576.0;
constexpr K_DWORD kMaxPrimitives = 0xFFFFF;
constexpr int kBandRows = 16;  // bands interleave in blocks of this many rows

// ---------------------------------------------------------------------------------------------------------------
// Clip-space and screen-space vertices.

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

// ---------------------------------------------------------------------------------------------------------------
// Pixel configuration of one draw, derived once from the state block.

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
  bool fastPath;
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

enum { kBlendGeneral, kBlendSourceAlpha };

void ColourFromDword(K_DWORD c, float out[4]) {
  out[0] = ByteToUnit((c >> 16) & 0xFF);
  out[1] = ByteToUnit((c >> 8) & 0xFF);
  out[2] = ByteToUnit(c & 0xFF);
  out[3] = ByteToUnit(c >> 24);
}

// ---------------------------------------------------------------------------------------------------------------
// Texture sampling.

// byte / 255 as the codec computes it, by table.
struct ByteUnits {
  float v[256];
  ByteUnits() {
    for (int i = 0; i < 256; ++i) v[i] = float(i) / 255.0f;
  }
};
const ByteUnits kByteUnit;

// The codec's read and write of a texel, with the 32-bit ARGB formats done here (the same values, without the
// codec's format dispatch).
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

void ReadAddressed(const SamplerConfig& s, const K_D3D9SurfaceView& level, i64 x, i64 y, float out[4]) {
  i64 ax = AddressTexel(x, level.width, s.addressU), ay = AddressTexel(y, level.height, s.addressV);
  if (ax < 0 || ay < 0) {
    for (int i = 0; i < 4; ++i) out[i] = s.border[i];
    return;
  }
  ReadTexel(level, K_UINT(ax), K_UINT(ay), out);
}

void SampleLevel(const SamplerConfig& s, const K_D3D9SurfaceView& level, K_DWORD filter, double u, double v,
                 float out[4]) {
  if (filter == K_D3DTEXF_POINT || filter == K_D3DTEXF_NONE) {
    ReadAddressed(s, level, SnapTexel(TexelCoordinate(u, level.width)) >> 8,
                  SnapTexel(TexelCoordinate(v, level.height)) >> 8, out);
    return;
  }
  i64 fx = SnapTexel(TexelCoordinate(u, level.width) - 0.5), fy = SnapTexel(TexelCoordinate(v, level.height) - 0.5);
  i64 x0 = fx >> 8, y0 = fy >> 8;
  float wx1 = float(fx & 255), wy1 = float(fy & 255);
  float wx0 = 256.0f - wx1, wy0 = 256.0f - wy1;
  float t00[4], t10[4], t01[4], t11[4];
  ReadAddressed(s, level, x0, y0, t00);
  ReadAddressed(s, level, x0 + 1, y0, t10);
  ReadAddressed(s, level, x0, y0 + 1, t01);
  ReadAddressed(s, level, x0 + 1, y0 + 1, t11);
  for (int i = 0; i < 4; ++i)
    out[i] = ((t00[i] * wx0 + t10[i] * wx1) * wy0 + (t01[i] * wx0 + t11[i] * wx1) * wy1) / 65536.0f;
}

// The level and filter choice of a mip chain: sampleLevel(level, filter, out) samples one level. lod: log2 of the
// screen footprint in level-0 texels (-infinity when unknown: magnification).
template <class LevelSampler>
void SampleChain(const SamplerConfig& s, double lod, const LevelSampler& sampleLevel, float out[4]) {
  const K_D3D9TextureBinding& t = *s.texture;
  K_UINT last = t.levelCount - 1;
  K_UINT base = s.maxLevel < last ? s.maxLevel : last;
  lod += s.lodBias;
  if (!(lod > 0.0) || s.mipFilter == K_D3DTEXF_NONE) {
    sampleLevel(base, lod > 0.0 ? s.minFilter : s.magFilter, out);
    return;
  }
  if (s.mipFilter == K_D3DTEXF_POINT) {
    double level = std::floor(lod + 0.5);
    K_UINT l = level >= double(last) ? last : std::max(base, K_UINT(level));
    sampleLevel(l, s.minFilter, out);
    return;
  }
  double whole = std::floor(lod);
  float f1 = float(std::floor((lod - whole) * 256.0)), f0 = 256.0f - f1;
  K_UINT l0 = whole >= double(last) ? last : std::max(base, K_UINT(whole));
  K_UINT l1 = l0 + 1 > last ? last : l0 + 1;
  float a[4], b[4];
  sampleLevel(l0, s.minFilter, a);
  sampleLevel(l1, s.minFilter, b);
  for (int i = 0; i < 4; ++i) out[i] = (a[i] * f0 + b[i] * f1) / 256.0f;
}

void Sample(const SamplerConfig& s, double u, double v, double lod, float out[4]) {
  const K_D3D9TextureBinding& t = *s.texture;
  SampleChain(
      s, lod, [&](K_UINT l, K_DWORD filter, float* texel) { SampleLevel(s, t.levels[l], filter, u, v, texel); }, out);
}

// Cube maps. The face is the direction's major axis (x on ties with y or z, then y on ties with z); each face maps
// the other two components to (sc / ma + 1) / 2 and (tc / ma + 1) / 2, ma = |major component|:
// +X: sc = -z, tc = -y; -X: sc = z, tc = -y; +Y: sc = x, tc = z; -Y: sc = x, tc = -z; +Z: sc = x, tc = -y;
// -Z: sc = -x, tc = -y. Texels are addressed with CLAMP inside the face; filters never cross to a neighbour face.
struct CubeAxes {
  int major, s, t;
  double majorSign, sSign, tSign;
};
constexpr CubeAxes kCubeAxes[6] = {{0, 2, 1, 1, -1, -1}, {0, 2, 1, -1, 1, -1}, {1, 0, 2, 1, 1, 1},
                                   {1, 0, 2, -1, 1, -1}, {2, 0, 1, 1, 1, -1},  {2, 0, 1, -1, -1, -1}};

int CubeFace(const double d[3]) {
  double ax = std::fabs(d[0]), ay = std::fabs(d[1]), az = std::fabs(d[2]);
  if (ax >= ay && ax >= az) return d[0] >= 0.0 ? 0 : 1;
  if (ay >= az) return d[1] >= 0.0 ? 2 : 3;
  return d[2] >= 0.0 ? 4 : 5;
}

// The face coordinates of a direction on `face` (also for a neighbour's direction on its pixel's face).
void CubeFaceCoordinates(int face, const double d[3], double* u, double* v) {
  const CubeAxes& a = kCubeAxes[face];
  double ma = a.majorSign * d[a.major];
  *u = (a.sSign * d[a.s] / ma + 1.0) * 0.5;
  *v = (a.tSign * d[a.t] / ma + 1.0) * 0.5;
}

// Volume textures: texel centres at (i + 0.5) / size on each axis, snapped as in 2D; POINT takes one texel, LINEAR
// the two slices floor(r) and floor(r) + 1 of r = w * depth - 0.5, each filtered as a 2D level, mixed with the
// 8-bit fraction of r: (a (256 - fz) + b fz) / 256. ADDRESSW addresses slices.
void SampleVolumeLevel(const SamplerConfig& s, K_UINT l, K_DWORD filter, double u, double v, double w,
                       float out[4]) {
  const K_D3D9TextureBinding& t = *s.texture;
  K_D3D9SurfaceView slice = t.levels[l];
  const K_BYTE* bits = slice.bits;
  i64 depth = t.depths[l];
  auto sampleSlice = [&](i64 z, float texel[4]) {
    i64 az = AddressTexel(z, depth, s.addressW);
    if (az < 0) {
      for (int i = 0; i < 4; ++i) texel[i] = s.border[i];
      return;
    }
    slice.bits = const_cast<K_BYTE*>(bits) + K_SIZE_T(az) * t.slicePitches[l];
    SampleLevel(s, slice, filter, u, v, texel);
  };
  if (filter == K_D3DTEXF_POINT || filter == K_D3DTEXF_NONE) {
    sampleSlice(SnapTexel(TexelCoordinate(w, K_UINT(depth))) >> 8, out);
    return;
  }
  i64 fz = SnapTexel(TexelCoordinate(w, K_UINT(depth)) - 0.5);
  float a[4], b[4];
  sampleSlice(fz >> 8, a);
  sampleSlice((fz >> 8) + 1, b);
  float w1 = float(fz & 255), w0 = 256.0f - w1;
  for (int i = 0; i < 4; ++i) out[i] = (a[i] * w0 + b[i] * w1) / 256.0f;
}

// log2 of the longer of the two footprints (here to the neighbours nx and ny) measured in level-0 texels: over
// (u, v) for 2D, (u, v, w) for volumes and the face coordinates of the pixel's face for cube maps; -infinity
// when both are zero.
double LevelOfDetail3(const K_D3D9TextureBinding& t, const double c[3], const double nx[3], const double ny[3]) {
  const K_D3D9SurfaceView& l0 = t.levels[0];
  double w = l0.width, h = l0.height;
  double rho;
  if (t.kind == K_D3D9_TEXTURE_CUBE) {
    int face = CubeFace(c);
    double u, v, ux, vx, uy, vy;
    CubeFaceCoordinates(face, c, &u, &v);
    CubeFaceCoordinates(face, nx, &ux, &vx);
    CubeFaceCoordinates(face, ny, &uy, &vy);
    double dux = (ux - u) * w, dvx = (vx - v) * h, duy = (uy - u) * w, dvy = (vy - v) * h;
    rho = std::max(dux * dux + dvx * dvx, duy * duy + dvy * dvy);
    if (rho != rho) rho = INFINITY;  // a neighbour on the far side of the face: as far as it gets
  } else {
    double dux = (nx[0] - c[0]) * w, dvx = (nx[1] - c[1]) * h;
    double duy = (ny[0] - c[0]) * w, dvy = (ny[1] - c[1]) * h;
    double x2 = dux * dux + dvx * dvx, y2 = duy * duy + dvy * dvy;
    if (t.kind == K_D3D9_TEXTURE_VOLUME) {
      double d = t.depths[0], dwx = (nx[2] - c[2]) * d, dwy = (ny[2] - c[2]) * d;
      x2 += dwx * dwx;
      y2 += dwy * dwy;
    }
    rho = std::max(x2, y2);
  }
  if (!(rho > 0.0)) return -INFINITY;
  return 0.5 * std::log2(rho);
}

// Any kind of texture at coordinates c (u, v; u, v, w; or a cube direction).
void SampleAny(const SamplerConfig& s, const double c[3], double lod, float out[4]) {
  const K_D3D9TextureBinding& t = *s.texture;
  if (t.kind == K_D3D9_TEXTURE_2D) {
    Sample(s, c[0], c[1], lod, out);
  } else if (t.kind == K_D3D9_TEXTURE_VOLUME) {
    SampleChain(
        s, lod,
        [&](K_UINT l, K_DWORD filter, float* texel) { SampleVolumeLevel(s, l, filter, c[0], c[1], c[2], texel); },
        out);
  } else {
    int face = CubeFace(c);
    double u, v;
    CubeFaceCoordinates(face, c, &u, &v);
    SamplerConfig clamped = s;
    clamped.addressU = clamped.addressV = K_D3DTADDRESS_CLAMP;
    SampleChain(
        s, lod,
        [&](K_UINT l, K_DWORD filter, float* texel) {
          SampleLevel(clamped, t.faces[K_SIZE_T(face) * t.levelCount + l], filter, u, v, texel);
        },
        out);
  }
}

// ---------------------------------------------------------------------------------------------------------------
// Texture stages.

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

void FetchArgument(K_DWORD arg, const float* diffuse, const float* specular, const float* current, const float* temp,
                   const float* texture, const float* tfactor, const float* constant, float out[4]) {
  const float* src;
  switch (arg & K_D3DTA_SELECTMASK) {
    case K_D3DTA_DIFFUSE: src = diffuse; break;
    case K_D3DTA_CURRENT: src = current; break;
    case K_D3DTA_TEXTURE: src = texture; break;
    case K_D3DTA_TFACTOR: src = tfactor; break;
    case K_D3DTA_SPECULAR: src = specular; break;
    case K_D3DTA_TEMP: src = temp; break;
    case K_D3DTA_CONSTANT: src = constant; break;
    default: src = current; break;
  }
  for (int i = 0; i < 4; ++i) out[i] = (arg & K_D3DTA_ALPHAREPLICATE) ? src[3] : src[i];
  if (arg & K_D3DTA_COMPLEMENT)
    for (int i = 0; i < 4; ++i) out[i] = 1.0f - out[i];
}

// Alphas some operations blend by.
struct StageAlphas {
  float diffuse, texture, factor, current;
};

// One operation over channels [first, first + count). Written once; colour and alpha use it alike.
inline void StageOperation(K_DWORD op, const float* a0, const float* a1, const float* a2, const StageAlphas& al,
                           int first, int count, float* out) {
  for (int ch = first; ch < first + count; ++ch) {
    float x = a1[ch], y = a2[ch], r;
    switch (op) {
      case K_D3DTOP_SELECTARG1:
      case K_D3DTOP_PREMODULATE: r = x; break;
      case K_D3DTOP_SELECTARG2: r = y; break;
      case K_D3DTOP_MODULATE: r = x * y; break;
      case K_D3DTOP_MODULATE2X: r = (x * y) * 2.0f; break;
      case K_D3DTOP_MODULATE4X: r = (x * y) * 4.0f; break;
      case K_D3DTOP_ADD: r = x + y; break;
      case K_D3DTOP_ADDSIGNED: r = x + y - 0.5f; break;
      case K_D3DTOP_ADDSIGNED2X: r = (x + y - 0.5f) * 2.0f; break;
      case K_D3DTOP_SUBTRACT: r = x - y; break;
      case K_D3DTOP_ADDSMOOTH: r = x + y - x * y; break;
      case K_D3DTOP_BLENDDIFFUSEALPHA: r = x * al.diffuse + y * (1.0f - al.diffuse); break;
      case K_D3DTOP_BLENDTEXTUREALPHA: r = x * al.texture + y * (1.0f - al.texture); break;
      case K_D3DTOP_BLENDFACTORALPHA: r = x * al.factor + y * (1.0f - al.factor); break;
      case K_D3DTOP_BLENDCURRENTALPHA: r = x * al.current + y * (1.0f - al.current); break;
      case K_D3DTOP_BLENDTEXTUREALPHAPM: r = x + y * (1.0f - al.texture); break;
      case K_D3DTOP_MODULATEALPHA_ADDCOLOR: r = x + a1[3] * y; break;
      case K_D3DTOP_MODULATECOLOR_ADDALPHA: r = x * y + a1[3]; break;
      case K_D3DTOP_MODULATEINVALPHA_ADDCOLOR: r = (1.0f - a1[3]) * y + x; break;
      case K_D3DTOP_MODULATEINVCOLOR_ADDALPHA: r = (1.0f - x) * y + a1[3]; break;
      case K_D3DTOP_DOTPRODUCT3:
        r = 4.0f *
            ((a1[0] - 0.5f) * (a2[0] - 0.5f) + (a1[1] - 0.5f) * (a2[1] - 0.5f) + (a1[2] - 0.5f) * (a2[2] - 0.5f));
        break;
      case K_D3DTOP_MULTIPLYADD: r = a0[ch] + x * y; break;
      case K_D3DTOP_LERP: r = a0[ch] * x + (1.0f - a0[ch]) * y; break;
      default: r = out[ch]; break;  // bump mapping: CURRENT passes through (out holds it)
    }
    out[ch] = SaturateUnit(r);
  }
}

// Runs the stages; returns the pixel colour before specular and fog.
void RunStages(const DrawConfig& dc, const PixelValues& pv, float out[4]) {
  float current[4], temp[4] = {0.0f, 0.0f, 0.0f, 0.0f};
  for (int i = 0; i < 4; ++i) current[i] = pv.diffuse[i];
  bool premodulate = false;
  for (int s = 0; s < dc.stageCount; ++s) {
    const StageConfig& st = dc.stages[s];
    float texel[4] = {1.0f, 1.0f, 1.0f, 1.0f};  // a stage without a texture reads opaque white
    if (st.usesTexture || premodulate) {
      const SamplerConfig& sc = dc.samplers[s];
      if (sc.texture) {
        double c[3] = {pv.tex[s][0], pv.tex[s][1], pv.tex[s][2]};
        double lod = sc.needsLod && pv.haveDerivatives ? LevelOfDetail3(*sc.texture, c, pv.texDx[s], pv.texDy[s])
                                                       : -INFINITY;
        if (sc.projected && sc.texture->kind != K_D3D9_TEXTURE_CUBE) {  // a direction needs no division
          double w = pv.tex[s][sc.projectComponent];
          for (double& x : c) x /= w;
        }
        SampleAny(sc, c, lod, texel);
      }
    }
    if (premodulate) {
      for (int i = 0; i < 4; ++i) current[i] = SaturateUnit(current[i] * texel[i]);
      premodulate = false;
    }
    float c0[4], c1[4], c2[4], x0[4], x1[4], x2[4];
    FetchArgument(st.colorArg[0], pv.diffuse, pv.specular, current, temp, texel, dc.tfactor, st.constant, c0);
    FetchArgument(st.colorArg[1], pv.diffuse, pv.specular, current, temp, texel, dc.tfactor, st.constant, c1);
    FetchArgument(st.colorArg[2], pv.diffuse, pv.specular, current, temp, texel, dc.tfactor, st.constant, c2);
    StageAlphas al = {pv.diffuse[3], texel[3], dc.tfactor[3], current[3]};
    float result[4] = {current[0], current[1], current[2], current[3]};
    StageOperation(st.colorOp, c0, c1, c2, al, 0, 3, result);
    if (st.colorOp == K_D3DTOP_DOTPRODUCT3) {
      result[3] = result[0];
    } else if (st.alphaOp != K_D3DTOP_DISABLE) {
      FetchArgument(st.alphaArg[0], pv.diffuse, pv.specular, current, temp, texel, dc.tfactor, st.constant, x0);
      FetchArgument(st.alphaArg[1], pv.diffuse, pv.specular, current, temp, texel, dc.tfactor, st.constant, x1);
      FetchArgument(st.alphaArg[2], pv.diffuse, pv.specular, current, temp, texel, dc.tfactor, st.constant, x2);
      StageOperation(st.alphaOp, x0, x1, x2, al, 3, 1, result);
    }
    if (st.colorOp == K_D3DTOP_PREMODULATE) premodulate = true;
    float* dest = st.resultTemp ? temp : current;
    for (int i = 0; i < 4; ++i) dest[i] = result[i];
  }
  for (int i = 0; i < 4; ++i) out[i] = current[i];
}

// ---------------------------------------------------------------------------------------------------------------
// Per-pixel tests and blending.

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

// A blend factor's four channels.
inline void BlendFactor(K_DWORD factor, const float* src, const float* dst, const float* constant, float f[4]) {
  switch (factor) {
    case K_D3DBLEND_ZERO: f[0] = f[1] = f[2] = f[3] = 0.0f; return;
    case K_D3DBLEND_SRCCOLOR:
      for (int i = 0; i < 4; ++i) f[i] = src[i];
      return;
    case K_D3DBLEND_INVSRCCOLOR:
      for (int i = 0; i < 4; ++i) f[i] = 1.0f - src[i];
      return;
    case K_D3DBLEND_SRCALPHA:
    case K_D3DBLEND_BOTHSRCALPHA: f[0] = f[1] = f[2] = f[3] = src[3]; return;
    case K_D3DBLEND_INVSRCALPHA:
    case K_D3DBLEND_BOTHINVSRCALPHA: f[0] = f[1] = f[2] = f[3] = 1.0f - src[3]; return;
    case K_D3DBLEND_DESTALPHA: f[0] = f[1] = f[2] = f[3] = dst[3]; return;
    case K_D3DBLEND_INVDESTALPHA: f[0] = f[1] = f[2] = f[3] = 1.0f - dst[3]; return;
    case K_D3DBLEND_DESTCOLOR:
      for (int i = 0; i < 4; ++i) f[i] = dst[i];
      return;
    case K_D3DBLEND_INVDESTCOLOR:
      for (int i = 0; i < 4; ++i) f[i] = 1.0f - dst[i];
      return;
    case K_D3DBLEND_SRCALPHASAT:
      f[0] = f[1] = f[2] = std::min(src[3], 1.0f - dst[3]);
      f[3] = 1.0f;
      return;
    case K_D3DBLEND_BLENDFACTOR:
      for (int i = 0; i < 4; ++i) f[i] = constant[i];
      return;
    case K_D3DBLEND_INVBLENDFACTOR:
      for (int i = 0; i < 4; ++i) f[i] = 1.0f - constant[i];
      return;
    default: f[0] = f[1] = f[2] = f[3] = 1.0f; return;  // ONE
  }
}

inline float BlendOperation(K_DWORD op, float s, float fs, float d, float fd) {
  switch (op) {
    case K_D3DBLENDOP_SUBTRACT: return s * fs - d * fd;
    case K_D3DBLENDOP_REVSUBTRACT: return d * fd - s * fs;
    case K_D3DBLENDOP_MIN: return std::min(s, d);
    case K_D3DBLENDOP_MAX: return std::max(s, d);
    default: return s * fs + d * fd;
  }
}

// The destination factor of a draw whose source factor is BOTHSRCALPHA / BOTHINVSRCALPHA is the source's.
K_DWORD EffectiveDestFactor(K_DWORD src, K_DWORD dst) {
  if (src == K_D3DBLEND_BOTHSRCALPHA) return K_D3DBLEND_INVSRCALPHA;
  if (src == K_D3DBLEND_BOTHINVSRCALPHA) return K_D3DBLEND_SRCALPHA;
  return dst;
}

void BlendAndWriteTo(const DrawConfig& dc, const K_D3D9SurfaceView& target, K_DWORD writeMask, int px, int py,
                     const float src[4]) {
  float out[4];
  if (!dc.blend && writeMask == 0xF) {
    WriteTexel(target, K_UINT(px), K_UINT(py), src);
    return;
  }
  float dst[4];
  ReadTexel(target, K_UINT(px), K_UINT(py), dst);
  if (dc.blendKind == kBlendSourceAlpha && writeMask == 0xF) {  // the sprite blend, as BlendFactor computes it
    float fs = src[3], fd = 1.0f - src[3];
    for (int i = 0; i < 4; ++i) out[i] = src[i] * fs + dst[i] * fd;
    WriteTexel(target, K_UINT(px), K_UINT(py), out);
    return;
  }
  if (dc.blend) {
    float fs[4], fd[4];
    BlendFactor(dc.srcBlend, src, dst, dc.blendFactor, fs);
    BlendFactor(EffectiveDestFactor(dc.srcBlend, dc.dstBlend), src, dst, dc.blendFactor, fd);
    for (int i = 0; i < 3; ++i) out[i] = BlendOperation(dc.blendOp, src[i], fs[i], dst[i], fd[i]);
    if (dc.separateAlpha) {
      float as[4], ad[4];
      BlendFactor(dc.srcBlendAlpha, src, dst, dc.blendFactor, as);
      BlendFactor(EffectiveDestFactor(dc.srcBlendAlpha, dc.dstBlendAlpha), src, dst, dc.blendFactor, ad);
      out[3] = BlendOperation(dc.blendOpAlpha, src[3], as[3], dst[3], ad[3]);
    } else {
      out[3] = BlendOperation(dc.blendOp, src[3], fs[3], dst[3], fd[3]);
    }
  } else {
    for (int i = 0; i < 4; ++i) out[i] = src[i];
  }
  for (int i = 0; i < 4; ++i)
    if (!(writeMask & (1u << i))) out[i] = dst[i];
  WriteTexel(target, K_UINT(px), K_UINT(py), out);
}

inline void BlendAndWrite(const DrawConfig& dc, int px, int py, const float src[4]) {
  BlendAndWriteTo(dc, dc.target, dc.writeMask, px, py, src);
}

// A stencil operation on the stored value s (max: the format's largest stencil value).
K_DWORD StencilOperation(K_DWORD op, K_DWORD s, K_DWORD ref, K_DWORD max) {
  switch (op) {
    case K_D3DSTENCILOP_ZERO: return 0;
    case K_D3DSTENCILOP_REPLACE: return ref;
    case K_D3DSTENCILOP_INCRSAT: return s < max ? s + 1 : max;
    case K_D3DSTENCILOP_DECRSAT: return s > 0 ? s - 1 : 0;
    case K_D3DSTENCILOP_INVERT: return ~s & max;
    case K_D3DSTENCILOP_INCR: return (s + 1) & max;
    case K_D3DSTENCILOP_DECR: return (s - 1) & max;
    default: return s;  // KEEP
  }
}

// The stencil test, then the depth test, of a pixel that passed the alpha test: the stencil value takes the
// operation of the outcome (FAIL, ZFAIL or PASS) under the write mask, and a passing pixel writes its depth.
// True when the pixel is drawn.
bool StencilAndDepth(const DrawConfig& dc, int px, int py, K_ULONGLONG depthValue, bool counterClockwise) {
  int side = counterClockwise ? 1 : 0;
  K_DWORD stored = K_D3D9ReadStencil(dc.depth, K_UINT(px), K_UINT(py));
  K_DWORD op;
  bool drawn = false;
  if (!Compare(dc.stencilFunc[side], dc.stencilRef & dc.stencilMask, stored & dc.stencilMask)) {
    op = dc.stencilFail[side];
  } else if (dc.hasDepth && dc.depthTest &&
             !Compare(dc.depthFunc, depthValue, K_D3D9ReadDepth(dc.depth, K_UINT(px), K_UINT(py)))) {
    op = dc.stencilZFail[side];
  } else {
    op = dc.stencilPass[side];
    drawn = true;
  }
  if (op != K_D3DSTENCILOP_KEEP) {
    K_DWORD result = StencilOperation(op, stored, dc.stencilRef, dc.stencilMax);
    K_DWORD mask = dc.stencilWriteMask;
    K_D3D9WriteStencil(dc.depth, K_UINT(px), K_UINT(py), (stored & ~mask) | (result & mask));
  }
  if (drawn && dc.hasDepth && dc.depthWrite) K_D3D9WriteDepth(dc.depth, K_UINT(px), K_UINT(py), depthValue);
  return drawn;
}

// Everything after the attributes: stages, specular, fog, alpha test, stencil, depth and blending. z is the biased
// depth. Without stencil the depth test comes first (a pixel that fails it is never shaded; the result is the same).
void ShadePixel(const DrawConfig& dc, const PixelValues& pv, int px, int py, double z) {
  K_ULONGLONG depthValue = 0;
  if (dc.hasDepth && (dc.depthTest || dc.depthWrite)) {
    depthValue = K_D3D9QuantizeDepth(dc.depth.format, z);
    if (!dc.stencil && dc.depthTest &&
        !Compare(dc.depthFunc, depthValue, K_D3D9ReadDepth(dc.depth, K_UINT(px), K_UINT(py))))
      return;
  }
  float colour[4];
  RunStages(dc, pv, colour);
  if (dc.specularAdd)
    for (int i = 0; i < 3; ++i) colour[i] = SaturateUnit(colour[i] + pv.specular[i]);
  if (dc.fog) {
    float f = pv.fog;
    for (int i = 0; i < 3; ++i) colour[i] = f * colour[i] + (1.0f - f) * dc.fogColor[i];
  }
  if (dc.alphaTest && !Compare(dc.alphaFunc, UnitToByte(colour[3]), dc.alphaRef)) return;
  if (dc.stencil) {
    if (!StencilAndDepth(dc, px, py, depthValue, pv.counterClockwise)) return;
  } else if (dc.hasDepth && dc.depthWrite) {
    K_D3D9WriteDepth(dc.depth, K_UINT(px), K_UINT(py), depthValue);
  }
  BlendAndWrite(dc, px, py, colour);
}

// ---------------------------------------------------------------------------------------------------------------
// Attribute interpolation.

// Interpolates the listed attributes with weights c_i = l_i q_i (the 1/w rule).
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
// ax = (A_0 a0 + A_1 a1 + A_2 a2) / A (A_k the edge coefficients), in double in this order.
inline double PlaneRow(const double* planes, const float* v0, int a, double dy) {
  return double(v0[a]) + planes[2 * a + 1] * dy;
}

void InterpolatePlanes(const DrawConfig& dc, const Prim& p, const float* v0, const double* planes, double px, double py,
                       double* out) {
  double dx = px - p.planeX, dy = py - p.planeY;
  for (int k = 0; k < dc.attrListCount; ++k) {
    int a = dc.attrList[k];
    out[a] = PlaneRow(planes, v0, a, dy) + planes[2 * a] * dx;
  }
}

void FillPixelValues(const DrawConfig& dc, const Prim& p, const double* attr, PixelValues& pv) {
  for (int i = 0; i < 4; ++i) {
    pv.diffuse[i] = dc.flat ? p.flat[i] : float(attr[kAttrDiffuse + i]);
    pv.specular[i] = dc.flat ? p.flat[4 + i] : float(attr[kAttrSpecular + i]);
  }
  pv.fog = float(attr[kAttrFog]);
  for (int s = 0; s < dc.stageCount; ++s)
    for (int k = 0; k < 4; ++k) pv.tex[s][k] = attr[kAttrTex + 4 * s + k];
}

// ---------------------------------------------------------------------------------------------------------------
// Fast span kernel: pre-transformed triangles, point sampling of level 0 of an A8R8G8B8/X8R8G8B8 texture (or no
// texture), one stage whose colour and alpha each select the texture, the diffuse colour or their product, no
// depth, fog or specular, blending off or SRCALPHA/INVSRCALPHA/ADD, A8R8G8B8/X8R8G8B8/R5G6B5 targets. Each pixel
// goes through the same float operations as the general path, in the same order.

struct UnitTable {
  float v[256];
  float v5[32];
  float v6[64];
  UnitTable() {
    for (int i = 0; i < 256; ++i) v[i] = float(i) / 255.0f;
    for (int i = 0; i < 32; ++i) v5[i] = float((i << 3) | (i >> 2)) / 255.0f;  // bit replication, as the codec
    for (int i = 0; i < 64; ++i) v6[i] = float((i << 2) | (i >> 4)) / 255.0f;
  }
};
const UnitTable kUnit;

// What a fast stage's colour or alpha is.
enum FastSelect { kSelectTexture, kSelectDiffuse, kSelectModulate, kSelectNone };

// At stage 0 CURRENT is the diffuse colour.
K_DWORD FastArgument(K_DWORD arg) { return arg == K_D3DTA_CURRENT ? K_D3DTA_DIFFUSE : arg; }

FastSelect FastSelection(K_DWORD op, K_DWORD arg1, K_DWORD arg2) {
  arg1 = FastArgument(arg1);
  arg2 = FastArgument(arg2);
  auto one = [](K_DWORD arg) {
    return arg == K_D3DTA_TEXTURE ? kSelectTexture : (arg == K_D3DTA_DIFFUSE ? kSelectDiffuse : kSelectNone);
  };
  if (op == K_D3DTOP_SELECTARG1) return one(arg1);
  if (op == K_D3DTOP_SELECTARG2) return one(arg2);
  if (op == K_D3DTOP_MODULATE && one(arg1) != kSelectNone && one(arg2) != kSelectNone && arg1 != arg2)
    return kSelectModulate;  // texture times diffuse; the product is the same in either order
  return kSelectNone;
}

inline float FastChannel(FastSelect select, float texture, float diffuse) {
  if (select == kSelectTexture) return texture;
  if (select == kSelectDiffuse) return diffuse;
  return SaturateUnit(texture * diffuse);
}

bool FastPathApplies(const DrawConfig& dc, const VertexLayout& layout, K_DWORD primitiveType) {
  const K_D3D9PipelineState& st = *dc.state;
  if (!layout.pretransformed || primitiveType < K_D3DPT_TRIANGLELIST || dc.fillMode != K_D3DFILL_SOLID) return false;
  if (dc.fog || dc.specularAdd || dc.depthTest || (dc.hasDepth && dc.depthWrite) || dc.stencil || dc.writeMask != 0xF)
    return false;
  if (dc.stageCount != 1) return false;
  const StageConfig& s = dc.stages[0];
  if (s.resultTemp || FastSelection(s.colorOp, s.colorArg[1], s.colorArg[2]) == kSelectNone ||
      FastSelection(s.alphaOp, s.alphaArg[1], s.alphaArg[2]) == kSelectNone)
    return false;
  if (s.usesTexture && dc.samplers[0].texture) {
    const SamplerConfig& sc = dc.samplers[0];
    K_DWORD f = sc.texture->levels[0].format;
    if (sc.texture->kind != K_D3D9_TEXTURE_2D || (f != K_D3DFMT_A8R8G8B8 && f != K_D3DFMT_X8R8G8B8)) return false;
    if (sc.magFilter != K_D3DTEXF_POINT || sc.minFilter != K_D3DTEXF_POINT || sc.mipFilter != K_D3DTEXF_NONE ||
        sc.maxLevel != 0 || sc.projected)
      return false;
    if (st.stageStates[0][K_D3DTSS_TEXCOORDINDEX] != 0 ||
        st.stageStates[0][K_D3DTSS_TEXTURETRANSFORMFLAGS] != K_D3DTTFF_DISABLE)
      return false;
  }
  if (dc.blend && (dc.srcBlend != K_D3DBLEND_SRCALPHA || dc.dstBlend != K_D3DBLEND_INVSRCALPHA ||
                   dc.blendOp != K_D3DBLENDOP_ADD || dc.separateAlpha))
    return false;
  K_DWORD t = dc.target.format;
  return t == K_D3DFMT_A8R8G8B8 || t == K_D3DFMT_X8R8G8B8 || t == K_D3DFMT_R5G6B5;
}

// Whether a byte read as byte / 255 and written back by the rounding rule is the same byte, for every byte: then
// a span that only selects the texture may copy texel bytes.
bool ComputeUnitRoundTrip() {
  for (int c = 0; c < 256; ++c)
    if (UnitToByte(float(c) / 255.0f) != K_DWORD(c)) return false;
  return true;
}
const bool kUnitRoundTrip = ComputeUnitRoundTrip();

// Bytes as R5G6B5 fields, as a target write converts byte / 255; and whether every 5-6-5 pixel read as a float
// and written back is the same pixel (then s * 0 + d * 1 leaves a pixel as it is).
struct Rgb565Table {
  K_DWORD red[256], green[256], blue[256];
  bool roundTrip = true;
  Rgb565Table() {
    for (int c = 0; c < 256; ++c) {
      red[c] = UnitToBits(kUnit.v[c], 31) << 11;
      green[c] = UnitToBits(kUnit.v[c], 63) << 5;
      blue[c] = UnitToBits(kUnit.v[c], 31);
    }
    for (K_DWORD i = 0; i < 32; ++i) roundTrip = roundTrip && UnitToBits(kUnit.v5[i], 31) == i;
    for (K_DWORD i = 0; i < 64; ++i) roundTrip = roundTrip && UnitToBits(kUnit.v6[i], 63) == i;
  }
};
const Rgb565Table k565;

// Writes the stage result s into an R5G6B5 pixel, blended by its alpha over the pixel's value when `blend`.
inline void WriteRgb565(K_BYTE* out, const float s[4], bool blend) {
  float o[3] = {s[0], s[1], s[2]};
  if (blend) {
    K_DWORD old = K_DWORD(out[0]) | (K_DWORD(out[1]) << 8);
    float dst[3] = {kUnit.v5[old >> 11], kUnit.v6[(old >> 5) & 0x3F], kUnit.v5[old & 0x1F]};
    float fd = 1.0f - s[3];
    for (int i = 0; i < 3; ++i) o[i] = s[i] * s[3] + dst[i] * fd;
  }
  K_DWORD value = (UnitToBits(o[0], 31) << 11) | (UnitToBits(o[1], 63) << 5) | UnitToBits(o[2], 31);
  out[0] = K_BYTE(value);
  out[1] = K_BYTE(value >> 8);
}

// A texel taken as is (its colour and alpha bytes) into an R5G6B5 pixel: unblended or opaque, the pixel is the
// texel converted (s * 1 + d * 0 is s); clear, it stays as it is (s * 0 + d * 1 is d, whose bits round-trip); the
// rest blend in floats.
template <bool Blend>
inline void WriteTexelRgb565(K_BYTE* out, const K_BYTE* texel, K_DWORD alphaByte) {
  if (!Blend || alphaByte == 255) {
    K_DWORD value = k565.red[texel[2]] | k565.green[texel[1]] | k565.blue[texel[0]];
    out[0] = K_BYTE(value);
    out[1] = K_BYTE(value >> 8);
    return;
  }
  if (alphaByte == 0 && k565.roundTrip) return;
  const float s[4] = {kUnit.v[texel[2]], kUnit.v[texel[1]], kUnit.v[texel[0]], kUnit.v[alphaByte]};
  WriteRgb565(out, s, true);
}

#if defined(__SSE2__)
// A byte's R5G6B5 field as the target write converts byte / 255 (k565's tables), in integers: the exact value
// c m / 255 + 1/2 (m = 31 or 63) is never within a float's error of a whole number, so the rounded field is
// (c m + 127) / 255, and x / 255 is (x + 1 + (x >> 8)) >> 8 below 65535. Checked against the tables once.
inline __m128i FieldOfBytes(__m128i bytes16, __m128i maximum16) {
  const __m128i x = _mm_add_epi16(_mm_mullo_epi16(bytes16, maximum16), _mm_set1_epi16(127));
  return _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(x, _mm_set1_epi16(1)), _mm_srli_epi16(x, 8)), 8);
}

bool ComputeRgb565Fields() {
  for (int c = 0; c < 256; ++c) {
    alignas(16) std::uint16_t five[8], six[8];
    _mm_store_si128(reinterpret_cast<__m128i*>(five), FieldOfBytes(_mm_set1_epi16(short(c)), _mm_set1_epi16(31)));
    _mm_store_si128(reinterpret_cast<__m128i*>(six), FieldOfBytes(_mm_set1_epi16(short(c)), _mm_set1_epi16(63)));
    if (k565.red[c] != K_DWORD(five[0]) << 11 || k565.blue[c] != five[0] || k565.green[c] != K_DWORD(six[0]) << 5)
      return false;
  }
  return true;
}
const bool kRgb565Fields = ComputeRgb565Fields();

// The lanes whose alpha passes the alpha test (Compare's rule), four 32-bit lanes at a time.
inline __m128i AlphaTestLanes(K_DWORD func, __m128i alpha, __m128i reference) {
  const __m128i greater = _mm_cmpgt_epi32(alpha, reference), equal = _mm_cmpeq_epi32(alpha, reference);
  const __m128i all = _mm_set1_epi32(-1);
  switch (func) {
    case K_D3DCMP_NEVER: return _mm_setzero_si128();
    case K_D3DCMP_LESS: return _mm_andnot_si128(_mm_or_si128(greater, equal), all);
    case K_D3DCMP_EQUAL: return equal;
    case K_D3DCMP_LESSEQUAL: return _mm_andnot_si128(greater, all);
    case K_D3DCMP_GREATER: return greater;
    case K_D3DCMP_NOTEQUAL: return _mm_andnot_si128(equal, all);
    case K_D3DCMP_GREATEREQUAL: return _mm_or_si128(greater, equal);
    default: return all;
  }
}

// Four texels of a stepped span (texel index (y + k step) >> 8), as 0xAARRGGBB words. Gathered in registers: four
// stores read back as one vector would stall on the store forwarding.
inline __m128i SteppedTexels4(const K_BYTE* texRow, i64 y, i64 step) {
  if (step == 256) return _mm_loadu_si128(reinterpret_cast<const __m128i*>(texRow + K_SIZE_T(y >> 8) * 4));
  auto texel = [&](int k) {
    std::int32_t t;
    std::memcpy(&t, texRow + K_SIZE_T((y + k * step) >> 8) * 4, 4);
    return _mm_cvtsi32_si128(t);
  };
  return _mm_unpacklo_epi64(_mm_unpacklo_epi32(texel(0), texel(1)), _mm_unpacklo_epi32(texel(2), texel(3)));
}

// WriteTexelRgb565 over a stepped span, eight pixels at a time: the alpha test, then opaque texels (and every
// texel without blending) converted in integers, clear ones kept; a group with a texel between clear and opaque
// goes pixel by pixel. Returns the first pixel left to the caller (fewer than eight).
template <bool Blend>
int SteppedTexelsRgb565(const DrawConfig& dc, const K_BYTE* texRow, i64 y, i64 step, bool opaqueTexture, K_BYTE* row,
                        int x0, int x1) {
  const __m128i reference = _mm_set1_epi32(int(dc.alphaRef)), byteMask = _mm_set1_epi32(0xFF);
  const __m128i opaque = _mm_set1_epi32(255), zero = _mm_setzero_si128();
  int px = x0;
  for (; px + 7 <= x1; px += 8, y += 8 * step) {
    const __m128i t[2] = {SteppedTexels4(texRow, y, step), SteppedTexels4(texRow, y + 4 * step, step)};
    __m128i write[2];
    bool partial = false;
    for (int h = 0; h < 2; ++h) {
      const __m128i alpha = opaqueTexture ? opaque : _mm_srli_epi32(t[h], 24);
      write[h] = dc.alphaTest ? AlphaTestLanes(dc.alphaFunc, alpha, reference) : _mm_set1_epi32(-1);
      if (Blend) {
        // Clear texels leave the pixel as it was (its bits round-trip); the ones between need floats.
        const __m128i isOpaque = _mm_cmpeq_epi32(alpha, opaque);
        const __m128i between = _mm_andnot_si128(_mm_or_si128(isOpaque, k565.roundTrip ? _mm_cmpeq_epi32(alpha, zero)
                                                                                        : zero),
                                                 write[h]);
        partial = partial || _mm_movemask_epi8(between) != 0;
        write[h] = _mm_and_si128(write[h], isOpaque);
      }
    }
    K_BYTE* out = row + 2 * px;
    if (partial) {
      for (int k = 0; k < 8; ++k) {
        const K_BYTE* texel = texRow + K_SIZE_T((y + k * step) >> 8) * 4;
        K_DWORD alphaByte = opaqueTexture ? 255 : texel[3];
        if (dc.alphaTest && !Compare(dc.alphaFunc, alphaByte, dc.alphaRef)) continue;
        WriteTexelRgb565<Blend>(out + 2 * k, texel, alphaByte);
      }
      continue;
    }
    const __m128i mask = _mm_packs_epi32(write[0], write[1]);
    if (_mm_movemask_epi8(mask) == 0) continue;
    auto channel = [&](int shift) {
      return _mm_packs_epi32(_mm_and_si128(_mm_srli_epi32(t[0], shift), byteMask),
                             _mm_and_si128(_mm_srli_epi32(t[1], shift), byteMask));
    };
    const __m128i five = _mm_set1_epi16(31), six = _mm_set1_epi16(63);
    const __m128i value = _mm_or_si128(_mm_or_si128(_mm_slli_epi16(FieldOfBytes(channel(16), five), 11),
                                                    _mm_slli_epi16(FieldOfBytes(channel(8), six), 5)),
                                       FieldOfBytes(channel(0), five));
    const __m128i old = _mm_loadu_si128(reinterpret_cast<const __m128i*>(out));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out),
                     _mm_or_si128(_mm_and_si128(mask, value), _mm_andnot_si128(mask, old)));
  }
  return px;
}
#endif

// The rounding error of a * b (Dekker's product without a fused multiply-add): a * b = p + error exactly.
double ProductError(double a, double b, double p) {
  auto split = [](double v, double& high, double& low) {
    double c = 134217729.0 * v;  // 2^27 + 1
    high = c - (c - v);
    low = v - high;
  };
  double ah, al, bh, bl;
  split(a, ah, al);
  split(b, bh, bl);
  return ((ah * bh - p) + ah * bl + al * bh) + al * bl;
}

}  // namespace

// Whether the snapped texel coordinate of every pixel px = x0 + k of an affine span, as the per-pixel path computes
// it (floor(((row + slope (px - planeX)) size) 256 + 0.5)), equals first + step k. Exactly, the values are
// y0 + (slope size 256) k; when slope size 256 lies within eta of an integer step S and y0 lies further from an
// integer than the computation's rounding (a few units of 2^-53 of the magnitudes, bounded generously) plus
// eta k, no pixel's floor can differ from floor(y0) + S k. With coordinates rounded to float (`asFloat`), each
// pixel's value moves by at most half a float step of the largest magnitude, y0's too: twice both (a margin) is
// kept clear.
bool SteppedTexels(double row, double slope, double planeX, int x0, int x1, K_UINT size, bool asFloat, i64* first,
                   i64* step) {
  double scale = double(size) * 256.0;
  double c0 = row + slope * (double(x0) - planeX), c1 = row + slope * (double(x1) - planeX);
  double t0 = TexelCoordinate(asFloat ? double(float(c0)) : c0, size);
  double t1 = TexelCoordinate(asFloat ? double(float(c1)) : c1, size);
  if (!(std::fabs(t0) < 1e9) || !(std::fabs(t1) < 1e9) || !(std::fabs(slope) < 1e6)) return false;
  double rounding = asFloat ? 2.0 * std::max(std::fabs(t0), std::fabs(t1)) * 256.0 * 0x1p-23 : 0.0;
  double y0 = t0 * 256.0 + 0.5;
  double p = slope * scale;
  double s = std::floor(p + 0.5);
  double eta = std::fabs((p - s) + ProductError(slope, scale, p));
  double reach = std::max(std::fabs(double(x0) - planeX), std::fabs(double(x1) - planeX));
  double error = ((std::fabs(row) + std::fabs(slope) * reach) * scale + std::fabs(y0) + 1.0) * 1e-14;
  double below = y0 - std::floor(y0), distance = std::min(below, 1.0 - below);
  if (!(distance > 3.0 * error + rounding + eta * double(x1 - x0) + 1e-9)) return false;
  *first = i64(std::floor(y0));
  *step = i64(s);
  return true;
}

namespace {

template <K_DWORD TargetFormat, bool Blend, FastSelect Colour, FastSelect Alpha>
void FastSpan(const DrawConfig& dc, const Prim& p, const float* v0, const float* v1, const float* v2,
              const double* planes, int py, int x0, int x1, i64 e0, i64 e1, i64 e2) {
  constexpr bool kNeedTexture = Colour != kSelectDiffuse || Alpha != kSelectDiffuse;
  constexpr bool kNeedDiffuse = Colour != kSelectTexture || Alpha != kSelectTexture;
  const SamplerConfig& sc = dc.samplers[0];
  bool textured = kNeedTexture && sc.texture;
  const K_D3D9SurfaceView* tex = textured ? &sc.texture->levels[0] : nullptr;
  bool opaqueTexture = textured && tex->format == K_D3DFMT_X8R8G8B8;
  constexpr int u = kAttrTex, v = kAttrTex + 1;
  // Affine triangles: the row's start of each attribute plane (see PlaneRow).
  double dy = double(py) - p.planeY;
  double rowU = planes ? PlaneRow(planes, v0, u, dy) : 0.0, rowV = planes ? PlaneRow(planes, v0, v, dy) : 0.0;
  double rowD[4] = {0, 0, 0, 0};
  if (planes && !dc.flat)
    for (int i = 0; i < 4; ++i) rowD[i] = PlaneRow(planes, v0, kAttrDiffuse + i, dy);
  double slopeU = planes ? planes[2 * u] : 0.0, slopeV = planes ? planes[2 * v] : 0.0;
  i64 width = textured ? i64(tex->width) : 1, height = textured ? i64(tex->height) : 1;
  K_BYTE* row = dc.target.bits + K_SIZE_T(py) * K_SIZE_T(dc.target.pitch);
  // A diffuse colour constant along an affine span (no x slope) is the same float at every pixel up to the sign of
  // a zero, which the stage's saturation and the UNORM targets do not keep.
  bool constantDiffuse = kNeedDiffuse && planes && !dc.flat;
  for (int i = 0; i < 4 && constantDiffuse; ++i) constantDiffuse = planes[2 * (kAttrDiffuse + i)] == 0.0;
  float flatD[4] = {1.0f, 1.0f, 1.0f, 1.0f};
  if (dc.flat)
    for (int i = 0; i < 4; ++i) flatD[i] = p.flat[i];
  if (constantDiffuse)
    for (int i = 0; i < 4; ++i) flatD[i] = float(rowD[i]);
  // Whether colour and alpha are the texture's own values: selected, or modulated by a flat or constant 1.0 (t * 1
  // is t).
  auto isTexture = [&](FastSelect select, int first, int count) {
    if (select == kSelectTexture) return true;
    if (select != kSelectModulate || !(dc.flat || constantDiffuse)) return false;
    for (int i = first; i < first + count; ++i)
      if (flatD[i] != 1.0f) return false;
    return true;
  };
  bool texelAsIs = textured && kUnitRoundTrip && isTexture(Colour, 0, 3) && isTexture(Alpha, 3, 1);
  // The texture as is, without blending, into a 32-bit target: the bytes are the texel's.
  constexpr bool kCopyable =
      Colour != kSelectDiffuse && Alpha != kSelectDiffuse && !Blend && TargetFormat != K_D3DFMT_R5G6B5;
  bool copy = kCopyable && texelAsIs && !dc.alphaTest;
  // The texture as is, blended by its alpha into a 32-bit target: integer blending gives the same bytes.
  constexpr bool kIntegerBlend =
      Colour != kSelectDiffuse && Alpha != kSelectDiffuse && Blend && TargetFormat != K_D3DFMT_R5G6B5;
  bool integerBlend = kIntegerBlend && texelAsIs;
  // The texture as is into a 16-bit target: opaque and clear texels need no floats.
  constexpr bool kRgb565AsIs = TargetFormat == K_D3DFMT_R5G6B5 && Colour != kSelectDiffuse && Alpha != kSelectDiffuse;
  // An affine span whose v does not change along x (rowV + 0 * dx is rowV) reads one texel row.
  bool rowConstantV = planes && textured && slopeV == 0.0;
  // A shader drawn as stages reads its coordinates as floats.
  auto coordinate = [&dc](double c) { return dc.floatTexCoords ? double(float(c)) : c; };
  i64 rowTy = rowConstantV ? SnapTexel(TexelCoordinate(coordinate(rowV), tex->height)) >> 8 : 0;
  if (rowConstantV && (rowTy < 0 || rowTy >= height)) rowTy = AddressTexel(rowTy, height, sc.addressV);
  // Stepped spans (1:1 and integer-scaled sprites): the texel of each pixel is known without per-pixel floats.
  i64 firstY = 0, stepY = 0;
  bool stepped = false;
  if (rowConstantV && rowTy >= 0 &&
      SteppedTexels(rowU, slopeU, p.planeX, x0, x1, tex->width, dc.floatTexCoords, &firstY, &stepY)) {
    i64 lastY = firstY + stepY * (x1 - x0);
    stepped = (firstY >> 8) >= 0 && (firstY >> 8) < width && (lastY >> 8) >= 0 && (lastY >> 8) < width;
  }
#if defined(__SSE2__)
  // Modulated texels blended into a 32-bit target go four channels at a time.
  constexpr bool kVectorBlend = Colour == kSelectModulate && Alpha == kSelectModulate && Blend &&
                                TargetFormat != K_D3DFMT_R5G6B5;
  const __m128 uniformD = _mm_setr_ps(flatD[0], flatD[1], flatD[2], flatD[3]);
#endif
  if constexpr (kRgb565AsIs) {
    if (texelAsIs && stepped) {  // the loop below without per-pixel coordinates
      const K_BYTE* texRow = tex->bits + K_SIZE_T(rowTy) * K_SIZE_T(tex->pitch);
      int px = x0;
#if defined(__SSE2__)
      if (kRgb565Fields) px = SteppedTexelsRgb565<Blend>(dc, texRow, firstY, stepY, opaqueTexture, row, x0, x1);
#endif
      for (i64 y = firstY + stepY * (px - x0); px <= x1; ++px, y += stepY) {
        const K_BYTE* texel = texRow + K_SIZE_T(y >> 8) * 4;
        K_DWORD alphaByte = opaqueTexture ? 255 : texel[3];
        if (dc.alphaTest && !Compare(dc.alphaFunc, alphaByte, dc.alphaRef)) continue;
        WriteTexelRgb565<Blend>(row + 2 * px, texel, alphaByte);
      }
      return;
    }
  }
  if (copy || integerBlend) {
    if (stepped) {
      const K_BYTE* texRow = tex->bits + K_SIZE_T(rowTy) * K_SIZE_T(tex->pitch);
      i64 y = firstY;
      int px = x0;
#if defined(__SSE2__)
      if (integerBlend && !dc.alphaTest) {
        // The integer blend below on two pixels at once: every channel product fits 16 bits (at most 255 * 255),
        // and so does x + 1 + (x >> 8).
        const __m128i zero = _mm_setzero_si128(), c127 = _mm_set1_epi16(127), c1 = _mm_set1_epi16(1),
                      c255 = _mm_set1_epi16(255);
        const std::int32_t opaque = opaqueTexture ? std::int32_t(0xFF000000u) : 0;
        for (; px + 1 <= x1; px += 2, y += 2 * stepY) {
          std::int32_t first, second;
          std::memcpy(&first, texRow + K_SIZE_T(y >> 8) * 4, 4);
          std::memcpy(&second, texRow + K_SIZE_T((y + stepY) >> 8) * 4, 4);
          __m128i src = _mm_unpacklo_epi8(_mm_set_epi32(0, 0, second | opaque, first | opaque), zero);
          K_BYTE* out = row + 4 * px;
          __m128i dst = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(out)), zero);
          __m128i alpha = _mm_shufflehi_epi16(_mm_shufflelo_epi16(src, 0xFF), 0xFF);
          __m128i x = _mm_add_epi16(
              _mm_add_epi16(_mm_mullo_epi16(src, alpha), _mm_mullo_epi16(dst, _mm_sub_epi16(c255, alpha))), c127);
          x = _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(x, c1), _mm_srli_epi16(x, 8)), 8);
          __m128i bytes = _mm_packus_epi16(x, zero);
          if (TargetFormat == K_D3DFMT_X8R8G8B8) bytes = _mm_or_si128(bytes, _mm_set_epi32(0, 0, -16777216, -16777216));
          _mm_storel_epi64(reinterpret_cast<__m128i*>(out), bytes);
        }
      }
#endif
      for (; px <= x1; ++px, y += stepY) {
        const K_BYTE* texel = texRow + K_SIZE_T(y >> 8) * 4;
        K_BYTE* out = row + 4 * px;
        K_DWORD alphaByte = opaqueTexture ? 255 : texel[3];
        if (copy) {
          out[0] = texel[0];
          out[1] = texel[1];
          out[2] = texel[2];
          out[3] = (TargetFormat == K_D3DFMT_X8R8G8B8 || opaqueTexture) ? 255 : texel[3];
          continue;
        }
        if (dc.alphaTest && !Compare(dc.alphaFunc, alphaByte, dc.alphaRef)) continue;
        K_DWORD inverse = 255 - alphaByte;
        for (int i = 0; i < 3; ++i) {
          K_DWORD x = K_DWORD(texel[i]) * alphaByte + K_DWORD(out[i]) * inverse + 127;
          out[i] = K_BYTE((x + 1 + (x >> 8)) >> 8);
        }
        if (TargetFormat == K_D3DFMT_X8R8G8B8) {
          out[3] = 255;
        } else {
          K_DWORD x = alphaByte * alphaByte + K_DWORD(out[3]) * inverse + 127;
          out[3] = K_BYTE((x + 1 + (x >> 8)) >> 8);
        }
      }
      return;
    }
  }
  for (int px = x0; px <= x1; ++px) {
    double c0 = 0, c1 = 0, c2 = 0, inv = 0, dx = double(px) - p.planeX;
    if (!planes) {
      i64 l0 = e0 + p.a[0] * px, l1 = e1 + p.a[1] * px, l2 = e2 + p.a[2] * px;
      c0 = double(l0) * p.q[0], c1 = double(l1) * p.q[1], c2 = double(l2) * p.q[2];
      inv = 1.0 / (c0 + c1 + c2);
    }
    float d[4] = {flatD[0], flatD[1], flatD[2], flatD[3]};
    if constexpr (kNeedDiffuse) {
      if (!dc.flat && !constantDiffuse) {
        for (int i = 0; i < 4; ++i)
          d[i] = planes ? float(rowD[i] + planes[2 * (kAttrDiffuse + i)] * dx)
                        : float((c0 * double(v0[i]) + c1 * double(v1[i]) + c2 * double(v2[i])) * inv);
      }
    }
    // The texel as four scalars: kept out of an array, whose piecewise stores a vector load would stall on.
    float t0 = 1.0f, t1 = 1.0f, t2 = 1.0f, t3 = 1.0f;
    const K_BYTE* texel = nullptr;
    if (textured) {
      i64 tx, ty = rowTy;
      if (stepped) {
        tx = (firstY + stepY * (px - x0)) >> 8;
      } else {
        double uu = planes ? rowU + slopeU * dx : (c0 * double(v0[u]) + c1 * double(v1[u]) + c2 * double(v2[u])) * inv;
        tx = SnapTexel(TexelCoordinate(coordinate(uu), tex->width)) >> 8;
        if (tx < 0 || tx >= width) tx = AddressTexel(tx, width, sc.addressU);
      }
      if (!rowConstantV) {
        double vv = planes ? rowV + slopeV * dx : (c0 * double(v0[v]) + c1 * double(v1[v]) + c2 * double(v2[v])) * inv;
        ty = SnapTexel(TexelCoordinate(coordinate(vv), tex->height)) >> 8;
        if (ty < 0 || ty >= height) ty = AddressTexel(ty, height, sc.addressV);
      }
      if (tx < 0 || ty < 0) {
        t0 = sc.border[0], t1 = sc.border[1], t2 = sc.border[2], t3 = sc.border[3];
      } else {
        texel = tex->bits + K_SIZE_T(ty) * K_SIZE_T(tex->pitch) + K_SIZE_T(tx) * 4;
        if (copy) {
          K_BYTE* out = row + 4 * px;
          out[0] = texel[0];
          out[1] = texel[1];
          out[2] = texel[2];
          out[3] = (TargetFormat == K_D3DFMT_X8R8G8B8 || opaqueTexture) ? 255 : texel[3];
          continue;
        }
        if constexpr (kIntegerBlend) {
          if (integerBlend) {
            // s a + d (1 - a) in floats, rounded, is (S A + D (255 - A) + 127) / 255 in integers for every byte
            // triple (the exact value is never within float error of a half; checked exhaustively).
            K_DWORD alphaByte = opaqueTexture ? 255 : texel[3];
            if (dc.alphaTest && !Compare(dc.alphaFunc, alphaByte, dc.alphaRef)) continue;
            K_BYTE* out = row + 4 * px;
            K_DWORD inverse = 255 - alphaByte;
            auto mix = [&](K_DWORD src, K_DWORD dst) {
              K_DWORD x = src * alphaByte + dst * inverse + 127;
              return K_BYTE((x + 1 + (x >> 8)) >> 8);  // x / 255 for x < 65535
            };
            out[0] = mix(texel[0], out[0]);
            out[1] = mix(texel[1], out[1]);
            out[2] = mix(texel[2], out[2]);
            out[3] = TargetFormat == K_D3DFMT_X8R8G8B8 ? 255 : mix(alphaByte, out[3]);
            continue;
          }
        }
        if constexpr (kRgb565AsIs) {
          if (texelAsIs) {
            K_DWORD alphaByte = opaqueTexture ? 255 : texel[3];
            if (dc.alphaTest && !Compare(dc.alphaFunc, alphaByte, dc.alphaRef)) continue;
            WriteTexelRgb565<Blend>(row + 2 * px, texel, alphaByte);
            continue;
          }
        }
        t0 = kUnit.v[texel[2]];
        t1 = kUnit.v[texel[1]];
        t2 = kUnit.v[texel[0]];
        t3 = opaqueTexture ? 1.0f : kUnit.v[texel[3]];
      }
    }
#if defined(__SSE2__)
    if constexpr (kVectorBlend) {
      if (texel != nullptr) {  // the scalar code below, four channels at once
        const __m128 zero = _mm_setzero_ps(), one = _mm_set1_ps(1.0f);
        __m128 dv = (dc.flat || constantDiffuse) ? uniformD : _mm_setr_ps(d[0], d[1], d[2], d[3]);
        __m128 sv = _mm_min_ps(_mm_max_ps(_mm_mul_ps(_mm_setr_ps(t0, t1, t2, t3), dv), zero), one);
        float alpha = _mm_cvtss_f32(_mm_shuffle_ps(sv, sv, _MM_SHUFFLE(3, 3, 3, 3)));
        if (dc.alphaTest && !Compare(dc.alphaFunc, UnitToByte(alpha), dc.alphaRef)) continue;
        if (TargetFormat == K_D3DFMT_A8R8G8B8 && kUnitRoundTrip && alpha == 0.0f) continue;
        K_BYTE* out = row + 4 * px;
        __m128 dst = _mm_setr_ps(kUnit.v[out[2]], kUnit.v[out[1]], kUnit.v[out[0]],
                                 TargetFormat == K_D3DFMT_X8R8G8B8 ? 1.0f : kUnit.v[out[3]]);
        __m128 av = _mm_set1_ps(alpha);
        __m128 o = _mm_add_ps(_mm_mul_ps(sv, av), _mm_mul_ps(dst, _mm_sub_ps(one, av)));
        // UnitToByte: 0 at or below 0 (and NaN), 255 at or above 1, else v * 255 + 0.5 truncated.
        __m128 clamped = _mm_min_ps(_mm_max_ps(o, zero), one);
        __m128i bytes = _mm_cvttps_epi32(_mm_add_ps(_mm_mul_ps(clamped, _mm_set1_ps(255.0f)), _mm_set1_ps(0.5f)));
        alignas(16) std::int32_t b[4];
        _mm_store_si128(reinterpret_cast<__m128i*>(b), bytes);
        out[0] = K_BYTE(b[2]);
        out[1] = K_BYTE(b[1]);
        out[2] = K_BYTE(b[0]);
        out[3] = TargetFormat == K_D3DFMT_X8R8G8B8 ? 255 : K_BYTE(b[3]);
        continue;
      }
    }
#endif
    float s[4];
    s[0] = FastChannel(Colour, t0, d[0]);
    s[1] = FastChannel(Colour, t1, d[1]);
    s[2] = FastChannel(Colour, t2, d[2]);
    s[3] = FastChannel(Alpha, t3, d[3]);
    if (dc.alphaTest && !Compare(dc.alphaFunc, UnitToByte(s[3]), dc.alphaRef)) continue;
    if constexpr (TargetFormat == K_D3DFMT_R5G6B5) {
      WriteRgb565(row + 2 * px, s, Blend);
    } else {
      K_BYTE* out = row + 4 * px;
      float o[4] = {s[0], s[1], s[2], s[3]};
      if constexpr (Blend) {
        // s * 0 + d * 1 is d itself, which writes back its own bytes when bytes round-trip.
        if (TargetFormat == K_D3DFMT_A8R8G8B8 && kUnitRoundTrip && s[3] == 0.0f) continue;
        float dst[4] = {kUnit.v[out[2]], kUnit.v[out[1]], kUnit.v[out[0]],
                        TargetFormat == K_D3DFMT_X8R8G8B8 ? 1.0f : kUnit.v[out[3]]};
        float fd = 1.0f - s[3];
        for (int i = 0; i < 4; ++i) o[i] = s[i] * s[3] + dst[i] * fd;
      }
      out[0] = K_BYTE(UnitToByte(o[2]));
      out[1] = K_BYTE(UnitToByte(o[1]));
      out[2] = K_BYTE(UnitToByte(o[0]));
      out[3] = TargetFormat == K_D3DFMT_X8R8G8B8 ? 255 : K_BYTE(UnitToByte(o[3]));
    }
  }
}

using FastSpanFunction = void (*)(const DrawConfig&, const Prim&, const float*, const float*, const float*,
                                  const double*, int, int, int, i64, i64, i64);

template <K_DWORD TargetFormat, bool Blend, FastSelect Colour>
FastSpanFunction ChooseFastSpanAlpha(FastSelect alpha) {
  switch (alpha) {
    case kSelectTexture: return FastSpan<TargetFormat, Blend, Colour, kSelectTexture>;
    case kSelectDiffuse: return FastSpan<TargetFormat, Blend, Colour, kSelectDiffuse>;
    default: return FastSpan<TargetFormat, Blend, Colour, kSelectModulate>;
  }
}

template <K_DWORD TargetFormat, bool Blend>
FastSpanFunction ChooseFastSpanColour(FastSelect colour, FastSelect alpha) {
  switch (colour) {
    case kSelectTexture: return ChooseFastSpanAlpha<TargetFormat, Blend, kSelectTexture>(alpha);
    case kSelectDiffuse: return ChooseFastSpanAlpha<TargetFormat, Blend, kSelectDiffuse>(alpha);
    default: return ChooseFastSpanAlpha<TargetFormat, Blend, kSelectModulate>(alpha);
  }
}

FastSpanFunction ChooseFastSpan(const DrawConfig& dc) {
  const StageConfig& st = dc.stages[0];
  FastSelect colour = FastSelection(st.colorOp, st.colorArg[1], st.colorArg[2]);
  FastSelect alpha = FastSelection(st.alphaOp, st.alphaArg[1], st.alphaArg[2]);
  switch (dc.target.format) {
    case K_D3DFMT_A8R8G8B8:
      return dc.blend ? ChooseFastSpanColour<K_D3DFMT_A8R8G8B8, true>(colour, alpha)
                      : ChooseFastSpanColour<K_D3DFMT_A8R8G8B8, false>(colour, alpha);
    case K_D3DFMT_X8R8G8B8:
      return dc.blend ? ChooseFastSpanColour<K_D3DFMT_X8R8G8B8, true>(colour, alpha)
                      : ChooseFastSpanColour<K_D3DFMT_X8R8G8B8, false>(colour, alpha);
    default:
      return dc.blend ? ChooseFastSpanColour<K_D3DFMT_R5G6B5, true>(colour, alpha)
                      : ChooseFastSpanColour<K_D3DFMT_R5G6B5, false>(colour, alpha);
  }
}

// ---------------------------------------------------------------------------------------------------------------
// Rasterising one primitive over the rows of one band.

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

void RasterTriangle(const DrawConfig& dc, const Prim& p, const float* arena, const double* planeArena, const Band& band,
                    FastSpanFunction fast) {
  const double* planes = p.affine ? planeArena + p.planes : nullptr;
  const float* v0 = arena + p.attrs;
  const float* v1 = v0 + dc.attrCount;
  const float* v2 = v1 + dc.attrCount;
  bool needDerivatives = false;
  for (int s = 0; s < dc.stageCount; ++s)
    if (dc.samplers[s].texture && dc.samplers[s].needsLod) needDerivatives = true;
  double attr[kAttrCount] = {}, attrX[kAttrCount] = {}, attrY[kAttrCount] = {};
  PixelValues pv;
  pv.haveDerivatives = needDerivatives;
  pv.counterClockwise = p.face < 0.0f;
  for (int py = band.NextOwned(p.minY); py <= p.maxY; py = band.NextOwned(py + 1)) {
    i64 e[3], lo, hi;
    if (!RowSpan(p, py, e, &lo, &hi)) continue;
    if (fast) {
      fast(dc, p, v0, v1, v2, planes, py, int(lo), int(hi), e[0], e[1], e[2]);
      continue;
    }
    for (i64 px = lo; px <= hi; ++px) {
      i64 l0 = e[0] + p.a[0] * px, l1 = e[1] + p.a[1] * px, l2 = e[2] + p.a[2] * px;
      if (planes) {
        InterpolatePlanes(dc, p, v0, planes, double(px), double(py), attr);
      } else {
        Interpolate(dc, v0, v1, v2, double(l0) * p.q[0], double(l1) * p.q[1], double(l2) * p.q[2], attr);
      }
      FillPixelValues(dc, p, attr, pv);
      if (needDerivatives) {
        if (planes) {
          InterpolatePlanes(dc, p, v0, planes, double(px + 1), double(py), attrX);
          InterpolatePlanes(dc, p, v0, planes, double(px), double(py + 1), attrY);
        } else {
          Interpolate(dc, v0, v1, v2, double(l0 + p.a[0]) * p.q[0], double(l1 + p.a[1]) * p.q[1],
                      double(l2 + p.a[2]) * p.q[2], attrX);
          Interpolate(dc, v0, v1, v2, double(l0 + p.b[0]) * p.q[0], double(l1 + p.b[1]) * p.q[1],
                      double(l2 + p.b[2]) * p.q[2], attrY);
        }
        for (int s = 0; s < dc.stageCount; ++s)
          for (int k = 0; k < 3; ++k) {
            pv.texDx[s][k] = attrX[kAttrTex + 4 * s + k];
            pv.texDy[s][k] = attrY[kAttrTex + 4 * s + k];
          }
      }
      double z = (double(l0) * p.z[0] + double(l1) * p.z[1] + double(l2) * p.z[2]) * p.invArea;
      z += dc.depthBias + dc.slopeBias * std::max(std::fabs(p.dzdx), std::fabs(p.dzdy));
      ShadePixel(dc, pv, int(px), py, z);
    }
  }
}

// ---------------------------------------------------------------------------------------------------------------
// Shaders: the executor's sampling through the device's samplers, and pixel shaders over whole quads.

struct ShaderSamplerContext {
  const SamplerConfig* samplers;
  int count;
  bool direct;  // point-sampled 32-bit ARGB read without SampleLevel (off: the reference path throughout)
};

// The binding kind a sampler declaration reads.
K_D3D9TextureKind BindingKindOf(KShaderTextureKind kind) {
  return kind == kShaderTextureCube ? K_D3D9_TEXTURE_CUBE
                                    : (kind == kShaderTextureVolume ? K_D3D9_TEXTURE_VOLUME : K_D3D9_TEXTURE_2D);
}

// Four lanes' texel indices along one axis of a level `size` texels long, as SnapTexel(TexelCoordinate(c, size)
// - offset) >> 8 computes them (offset 0 for point sampling, 0.5 for bilinear), with the 8 fractional bits in
// `fraction` when asked. The doubles are those of the scalar steps; the floor goes through 32-bit integers, so the
// lanes must lie within +-2^22 texels: false when one does not (the caller takes the scalar steps then).
inline bool SnappedTexels(const float* c, K_UINT size, double offset, __m128i* whole, __m128i* fraction) {
  const __m128 coords = _mm_loadu_ps(c);
  const __m128d scale = _mm_set1_pd(double(size)), limit = _mm_set1_pd(4194304.0);
  const __m128d sign = _mm_set1_pd(-0.0), half = _mm_set1_pd(0.5), steps = _mm_set1_pd(256.0);
  __m128i snapped[2];
  for (int h = 0; h < 2; ++h) {
    __m128d t = _mm_mul_pd(_mm_cvtps_pd(h == 0 ? coords : _mm_movehl_ps(coords, coords)), scale);
    t = _mm_and_pd(t, _mm_cmpord_pd(t, t));  // NaN reads texel 0
    if (_mm_movemask_pd(_mm_cmplt_pd(_mm_andnot_pd(sign, t), limit)) != 3) return false;
    const __m128d y = _mm_add_pd(_mm_mul_pd(_mm_sub_pd(t, _mm_set1_pd(offset)), steps), half);
    const __m128i i = _mm_cvttpd_epi32(y);  // toward zero; one less where that rounded up
    const __m128i below = _mm_castpd_si128(_mm_cmpgt_pd(_mm_cvtepi32_pd(i), y));
    snapped[h] = _mm_add_epi32(i, _mm_shuffle_epi32(below, _MM_SHUFFLE(3, 3, 2, 0)));
  }
  const __m128i all = _mm_unpacklo_epi64(snapped[0], snapped[1]);
  *whole = _mm_srai_epi32(all, 8);
  if (fraction) *fraction = _mm_and_si128(all, _mm_set1_epi32(255));
  return true;
}

// AddressTexel of four lanes. Lanes that select the border colour read texel 0 and are added to *outside. Wrapping
// a size that is not a power of two and the mirrors take four-lane steps only when every lane lies inside the
// level (where they change nothing): false otherwise.
inline bool AddressBlock(__m128i i, K_UINT size, K_DWORD mode, __m128i* outside, __m128i* addressed) {
  const __m128i last = _mm_set1_epi32(int(size) - 1);
  if (mode == K_D3DTADDRESS_WRAP && (size & (size - 1)) == 0) {
    *addressed = _mm_and_si128(i, last);
    return true;
  }
  const __m128i below = _mm_cmplt_epi32(i, _mm_setzero_si128()), above = _mm_cmpgt_epi32(i, last);
  const __m128i out = _mm_or_si128(below, above);
  switch (mode) {
    case K_D3DTADDRESS_WRAP:
    case K_D3DTADDRESS_MIRROR:
    case K_D3DTADDRESS_MIRRORONCE:
      *addressed = i;
      return _mm_movemask_epi8(out) == 0;
    case K_D3DTADDRESS_BORDER:
      *outside = _mm_or_si128(*outside, out);
      *addressed = _mm_andnot_si128(out, i);
      return true;
    default:  // CLAMP
      *addressed = _mm_or_si128(_mm_and_si128(above, last), _mm_andnot_si128(out, i));
      return true;
  }
}

// ReadTexel of four addressed texels of a 32-bit ARGB level, channel by channel (R, G, B, A), the border colour
// where `outside` is set: byte / 255 in float, as the table holds it.
inline void ReadBlock(const SamplerConfig& s, const K_D3D9SurfaceView& level, __m128i x, __m128i y, __m128i outside,
                      __m128 channel[4]) {
  alignas(16) std::int32_t xs[4], ys[4];
  _mm_store_si128(reinterpret_cast<__m128i*>(xs), x);
  _mm_store_si128(reinterpret_cast<__m128i*>(ys), y);
  __m128i texel[4];
  for (int k = 0; k < 4; ++k) {
    std::int32_t value;
    std::memcpy(&value, level.bits + K_SIZE_T(ys[k]) * K_SIZE_T(level.pitch) + 4 * K_SIZE_T(xs[k]), 4);
    texel[k] = _mm_cvtsi32_si128(value);
  }
  const __m128i t = _mm_unpacklo_epi64(_mm_unpacklo_epi32(texel[0], texel[1]), _mm_unpacklo_epi32(texel[2], texel[3]));
  const __m128i byte = _mm_set1_epi32(0xFF);
  const __m128 scale = _mm_set1_ps(255.0f);
  channel[0] = _mm_div_ps(_mm_cvtepi32_ps(_mm_and_si128(_mm_srli_epi32(t, 16), byte)), scale);
  channel[1] = _mm_div_ps(_mm_cvtepi32_ps(_mm_and_si128(_mm_srli_epi32(t, 8), byte)), scale);
  channel[2] = _mm_div_ps(_mm_cvtepi32_ps(_mm_and_si128(t, byte)), scale);
  channel[3] = level.format == K_D3DFMT_X8R8G8B8 ? _mm_set1_ps(1.0f)
                                                  : _mm_div_ps(_mm_cvtepi32_ps(_mm_srli_epi32(t, 24)), scale);
  if (_mm_movemask_epi8(outside) == 0) return;
  const __m128 border = _mm_castsi128_ps(outside);
  for (int c = 0; c < 4; ++c)
    channel[c] = _mm_or_ps(_mm_and_ps(border, _mm_set1_ps(s.border[c])), _mm_andnot_ps(border, channel[c]));
}

// SampleLevel of four lanes (lane .. lane + 3 of the batch) on a 32-bit ARGB level with point or bilinear
// filtering: the same floats. False when a coordinate lies too far out for the four-lane steps.
bool SampleBlock32(const SamplerConfig& s, const K_D3D9SurfaceView& level, bool point, const KShaderSampleBatch& batch,
                   int lane, float (*out)[kShaderMaxLanes]) {
  __m128i x0, y0, fx, fy;
  if (!SnappedTexels(batch.coord[0] + lane, level.width, point ? 0.0 : 0.5, &x0, point ? nullptr : &fx) ||
      !SnappedTexels(batch.coord[1] + lane, level.height, point ? 0.0 : 0.5, &y0, point ? nullptr : &fy))
    return false;
  __m128 t00[4];
  __m128i outsideX0 = _mm_setzero_si128(), outsideY0 = _mm_setzero_si128(), ax0, ay0;
  if (!AddressBlock(x0, level.width, s.addressU, &outsideX0, &ax0) ||
      !AddressBlock(y0, level.height, s.addressV, &outsideY0, &ay0))
    return false;
  ReadBlock(s, level, ax0, ay0, _mm_or_si128(outsideX0, outsideY0), t00);
  if (point) {
    for (int c = 0; c < 4; ++c) _mm_storeu_ps(out[c] + lane, t00[c]);
    return true;
  }
  const __m128i one = _mm_set1_epi32(1);
  __m128i outsideX1 = _mm_setzero_si128(), outsideY1 = _mm_setzero_si128(), ax1, ay1;
  if (!AddressBlock(_mm_add_epi32(x0, one), level.width, s.addressU, &outsideX1, &ax1) ||
      !AddressBlock(_mm_add_epi32(y0, one), level.height, s.addressV, &outsideY1, &ay1))
    return false;
  __m128 t10[4], t01[4], t11[4];
  ReadBlock(s, level, ax1, ay0, _mm_or_si128(outsideX1, outsideY0), t10);
  ReadBlock(s, level, ax0, ay1, _mm_or_si128(outsideX0, outsideY1), t01);
  ReadBlock(s, level, ax1, ay1, _mm_or_si128(outsideX1, outsideY1), t11);
  const __m128 full = _mm_set1_ps(256.0f);
  const __m128 wx1 = _mm_cvtepi32_ps(fx), wy1 = _mm_cvtepi32_ps(fy);
  const __m128 wx0 = _mm_sub_ps(full, wx1), wy0 = _mm_sub_ps(full, wy1);
  for (int c = 0; c < 4; ++c) {
    const __m128 top = _mm_add_ps(_mm_mul_ps(t00[c], wx0), _mm_mul_ps(t10[c], wx1));
    const __m128 bottom = _mm_add_ps(_mm_mul_ps(t01[c], wx0), _mm_mul_ps(t11[c], wx1));
    _mm_storeu_ps(out[c] + lane,
                  _mm_div_ps(_mm_add_ps(_mm_mul_ps(top, wy0), _mm_mul_ps(bottom, wy1)), _mm_set1_ps(65536.0f)));
  }
  return true;
}

// A sampler without a texture of the declared kind reads 0, 0, 0, 1.
void SampleForShader(void* context, const KShaderSampleBatch& batch, float out[4][kShaderMaxLanes]) {
  const auto& ctx = *static_cast<const ShaderSamplerContext*>(context);
  const SamplerConfig* sc = batch.sampler >= 0 && batch.sampler < ctx.count ? &ctx.samplers[batch.sampler] : nullptr;
  bool usable = sc != nullptr && sc->texture != nullptr && sc->texture->kind == BindingKindOf(batch.kind);
  bool flat = usable && sc->texture->kind == K_D3D9_TEXTURE_2D;
  if (flat && batch.mode == kShaderLodFromGradients && !sc->needsLod) {
    // One level, one filter: what Sample does at a level of detail of minus infinity, lane by lane.
    const K_D3D9TextureBinding& t = *sc->texture;
    K_UINT last = t.levelCount - 1;
    const K_D3D9SurfaceView& level = t.levels[sc->maxLevel < last ? sc->maxLevel : last];
    const bool point = sc->magFilter == K_D3DTEXF_POINT || sc->magFilter == K_D3DTEXF_NONE;
    const bool blocks = ctx.direct && (level.format == K_D3DFMT_A8R8G8B8 || level.format == K_D3DFMT_X8R8G8B8);
    for (int lane = 0; lane < kShaderMaxLanes; lane += 4) {
      const unsigned lanes = (batch.laneMask >> lane) & 0xFu;
      if (lanes == 0) continue;
      // 32-bit ARGB, the texels of 2D drawing, four lanes at a time; partial blocks and far coordinates lane by lane.
      if (blocks && lanes == 0xFu && SampleBlock32(*sc, level, point, batch, lane, out)) continue;
      for (int k = lane; k < lane + 4; ++k) {
        if (!((lanes >> (k - lane)) & 1u)) continue;
        float texel[4];
        SampleLevel(*sc, level, sc->magFilter, batch.coord[0][k], batch.coord[1][k], texel);
        for (int c = 0; c < 4; ++c) out[c][k] = texel[c];
      }
    }
    return;
  }
  for (int lane = 0; lane < kShaderMaxLanes; ++lane) {
    if (!((batch.laneMask >> lane) & 1u)) continue;
    float texel[4] = {0.0f, 0.0f, 0.0f, 1.0f};
    if (usable) {
      double lod = -INFINITY;
      const double c[3] = {batch.coord[0][lane], batch.coord[1][lane], batch.coord[2][lane]};
      if (batch.mode == kShaderLodExplicit) {
        lod = batch.lod[lane];
      } else if (sc->needsLod && flat) {
        const K_D3D9SurfaceView& l0 = sc->texture->levels[0];
        const float dx[3] = {batch.ddx[0][lane], batch.ddx[1][lane], 0.0f};
        const float dy[3] = {batch.ddy[0][lane], batch.ddy[1][lane], 0.0f};
        lod = double(KShaderLodFromGradients(dx, dy, float(l0.width), float(l0.height), 1.0f)) + batch.lod[lane];
      } else if (sc->needsLod) {  // volumes and cube maps: the footprint to the quad's neighbours
        double nx[3], ny[3];
        for (int k = 0; k < 3; ++k) {
          nx[k] = c[k] + double(batch.ddx[k][lane]);
          ny[k] = c[k] + double(batch.ddy[k][lane]);
        }
        lod = LevelOfDetail3(*sc->texture, c, nx, ny) + batch.lod[lane];
      }
      SampleAny(*sc, c, lod, texel);
    }
    for (int c = 0; c < 4; ++c) out[c][lane] = texel[c];
  }
}

// The registers of the calling thread (each band thread has its own), freed when the thread ends.
KShaderMachine* ThreadMachine() {
  struct Holder {
    KShaderMachine* machine = nullptr;
    ~Holder() {
      if (machine) KShaderDestroyMachine(machine);
    }
  };
  thread_local Holder holder;
  if (!holder.machine) holder.machine = KShaderCreateMachine();
  return holder.machine;
}

// Fog, alpha test, depth and blending of one pixel a pixel shader coloured.
void ResolveShadedPixel(const DrawConfig& dc, const KShaderPixelQuads& quads, int lane, int px, int py, double z,
                        float fog) {
  const KShaderProgramInfo& info = *dc.psInfo;
  float colour[kShaderColorOutputs][4];
  for (int r = 0; r < kShaderColorOutputs; ++r)
    for (int c = 0; c < 4; ++c) colour[r][c] = quads.color[r][c][lane];
  if (dc.shaderFog)
    for (int i = 0; i < 3; ++i) colour[0][i] = fog * colour[0][i] + (1.0f - fog) * dc.fogColor[i];
  if (dc.alphaTest && !Compare(dc.alphaFunc, UnitToByte(colour[0][3]), dc.alphaRef)) return;
  K_ULONGLONG depthValue = 0;
  if (dc.hasDepth && (dc.depthTest || dc.depthWrite)) {
    if (info.writesDepth) {
      double d = quads.depth[lane];
      z = d > 0.0 ? (d < 1.0 ? d : 1.0) : 0.0;
    }
    depthValue = K_D3D9QuantizeDepth(dc.depth.format, z);
  }
  if (dc.stencil) {
    if (!StencilAndDepth(dc, px, py, depthValue, quads.face < 0.0f)) return;
  } else if (dc.hasDepth && (dc.depthTest || dc.depthWrite)) {
    if (dc.depthTest && !Compare(dc.depthFunc, depthValue, K_D3D9ReadDepth(dc.depth, K_UINT(px), K_UINT(py)))) return;
    if (dc.depthWrite) K_D3D9WriteDepth(dc.depth, K_UINT(px), K_UINT(py), depthValue);
  }
  for (int r = 0; r < kShaderColorOutputs; ++r)
    if (((info.colorOutputsWritten >> r) & 1u) && dc.targets[r].bits)
      BlendAndWriteTo(dc, dc.targets[r], dc.targetMasks[r], px, py, colour[r]);
}

// Whether the shaded pixels of a draw may take ResolveArgb32Quad: oC0 into one 32-bit ARGB target written whole, with
// no blending or the sprite blend, no fog and no depth work (the alpha test may be on); other outputs unbound.
bool ResolvesToArgb32(const DrawConfig& dc) {
  const KShaderProgramInfo& info = *dc.psInfo;
  for (int r = 1; r < kShaderColorOutputs; ++r)
    if (((info.colorOutputsWritten >> r) & 1u) && dc.targets[r].bits) return false;
  const K_DWORD format = dc.targets[0].format;
  return (info.colorOutputsWritten & 1u) && dc.targets[0].bits &&
         (format == K_D3DFMT_A8R8G8B8 || format == K_D3DFMT_X8R8G8B8) && dc.targetMasks[0] == 0xF &&
         !dc.shaderFog && !(dc.hasDepth && (dc.depthTest || dc.depthWrite)) && !dc.stencil &&
         (!dc.blend || dc.blendKind == kBlendSourceAlpha);
}

// UnitToByte of four floats: 0 at or below 0 (and NaN), 255 at or above 1, else v * 255 + 0.5 truncated.
inline __m128i UnitsToBytes(__m128 v) {
  const __m128i scaled = _mm_cvttps_epi32(_mm_add_ps(_mm_mul_ps(v, _mm_set1_ps(255.0f)), _mm_set1_ps(0.5f)));
  const __m128i positive = _mm_castps_si128(_mm_cmpgt_ps(v, _mm_setzero_ps()));
  const __m128i full = _mm_castps_si128(_mm_cmpge_ps(v, _mm_set1_ps(1.0f)));
  return _mm_or_si128(_mm_and_si128(full, _mm_set1_epi32(255)),
                      _mm_andnot_si128(full, _mm_and_si128(positive, scaled)));
}

// ResolveShadedPixel for the draws ResolvesToArgb32 admits, the four pixels of quad q at (x, y) at once, one float
// row per channel (pixels: bits of `pixels`, k = 0 top-left .. 3 bottom-right): the same values, as each channel's
// arithmetic is unchanged.
inline void ResolveArgb32Quad(const DrawConfig& dc, const KShaderPixelQuads& quads, int q, int x, int y,
                              unsigned pixels) {
  const int lane = 4 * q;
  __m128 v[4];  // R, G, B, A
  for (int c = 0; c < 4; ++c) v[c] = _mm_loadu_ps(quads.color[0][c] + lane);
  const __m128 alpha = v[3];
  if (dc.alphaTest) {
    alignas(16) std::int32_t a[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(a), UnitsToBytes(alpha));
    for (int k = 0; k < 4; ++k)
      if (!Compare(dc.alphaFunc, K_ULONGLONG(a[k]), dc.alphaRef)) pixels &= ~(1u << k);
  }
  if (pixels == 0) return;
  const K_D3D9SurfaceView& target = dc.targets[0];
  auto at = [&](int k) {
    return target.bits + K_SIZE_T(y + (k >> 1)) * K_SIZE_T(target.pitch) + 4 * K_SIZE_T(x + (k & 1));
  };
  if (dc.blend) {
    __m128i rows[2];  // the covered pixels of each row, two at once where both are
    for (int r = 0; r < 2; ++r) {
      const unsigned two = (pixels >> (2 * r)) & 3u;
      std::int32_t one = 0;
      if (two == 3u) {
        rows[r] = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(at(2 * r)));
        continue;
      }
      if (two) std::memcpy(&one, at(2 * r + (two >> 1)), 4);
      rows[r] = _mm_cvtsi32_si128(one);
      if (two == 2u) rows[r] = _mm_slli_si128(rows[r], 4);
    }
    const __m128i d = _mm_unpacklo_epi64(rows[0], rows[1]), byte = _mm_set1_epi32(0xFF);
    const __m128 scale = _mm_set1_ps(255.0f);  // byte / 255, as the codec reads
    const __m128 dst[4] = {_mm_div_ps(_mm_cvtepi32_ps(_mm_and_si128(_mm_srli_epi32(d, 16), byte)), scale),
                           _mm_div_ps(_mm_cvtepi32_ps(_mm_and_si128(_mm_srli_epi32(d, 8), byte)), scale),
                           _mm_div_ps(_mm_cvtepi32_ps(_mm_and_si128(d, byte)), scale),
                           _mm_div_ps(_mm_cvtepi32_ps(_mm_srli_epi32(d, 24)), scale)};
    const __m128 fd = _mm_sub_ps(_mm_set1_ps(1.0f), alpha);
    for (int c = 0; c < 4; ++c) v[c] = _mm_add_ps(_mm_mul_ps(v[c], alpha), _mm_mul_ps(dst[c], fd));
  }
  __m128i packed = _mm_or_si128(_mm_or_si128(UnitsToBytes(v[2]), _mm_slli_epi32(UnitsToBytes(v[1]), 8)),
                                _mm_or_si128(_mm_slli_epi32(UnitsToBytes(v[0]), 16),
                                             _mm_slli_epi32(UnitsToBytes(v[3]), 24)));
  if (target.format == K_D3DFMT_X8R8G8B8) packed = _mm_or_si128(packed, _mm_set1_epi32(int(0xFF000000u)));
  for (int r = 0; r < 2; ++r) {
    const unsigned two = (pixels >> (2 * r)) & 3u;
    const __m128i row = r == 0 ? packed : _mm_unpackhi_epi64(packed, packed);
    if (two == 3u) {
      _mm_storel_epi64(reinterpret_cast<__m128i*>(at(2 * r)), row);
    } else if (two) {
      const std::int32_t one = _mm_cvtsi128_si32(two == 2u ? _mm_srli_si128(row, 4) : row);
      std::memcpy(at(2 * r + (two >> 1)), &one, 4);
    }
  }
}

// An affine triangle's listed attributes on one row pair, each value as a pair of equal doubles: the slope along x
// and the values at x = planeX on the upper and lower row.
struct PlaneRows {
  __m128d slope[kAttrCount], top[kAttrCount], bottom[kAttrCount];
};

// Collects quads of one primitive and runs the pixel shader on them, kShaderMaxQuads at a time.
struct PixelShaderRun {
  const DrawConfig* dc;
  KShaderMachine* machine;
  ShaderSamplerContext samplerContext;
  KShaderSampler sampler;
  KShaderPixelQuads quads;
  int count;
  int qx[kShaderMaxQuads], qy[kShaderMaxQuads];
  unsigned covered[kShaderMaxQuads];  // bit k: pixel k of the quad
  double z[kShaderMaxLanes];
  float fog[kShaderMaxLanes];

  bool argb32;  // ResolvesToArgb32
  float* attrLanes[kAttrCount];  // where each listed attribute's lanes go

  PixelShaderRun(const DrawConfig& config, KShaderMachine* m)
      : dc(&config), machine(m), samplerContext{config.shaderSamplers, int(K_D3D9_PIPELINE_SAMPLERS), config.shaderKernels},
        count(0),
        argb32(config.shaderKernels && ResolvesToArgb32(config)) {
    sampler = KShaderSampler{&samplerContext, SampleForShader};
    for (int j = 0; j < config.attrListCount; ++j) {
      const int a = config.attrList[j];
      attrLanes[j] = a < kAttrShaderFog ? quads.input[a >> 2][a & 3] : fog;
    }
    if (config.shaderKernels)  // SampleForShader reads a sampler's gradients only to choose its level
      for (int s = 0; s < int(K_D3D9_PIPELINE_SAMPLERS); ++s)
        if (!config.shaderSamplers[s].needsLod) sampler.withoutGradients |= 1u << s;
  }

  // One lane's inputs from the attributes at (px, py).
  void SetLane(const Prim& p, int lane, const double* attr, int px, int py, double depth) {
    const KShaderProgramInfo& info = *dc->psInfo;
    for (int k = 0; k < info.inputCount; ++k) {
      int slot = info.inputs[k].slot;
      const float* flat = nullptr;
      if (dc->flat) {
        if (slot == dc->flatSlots[0]) flat = p.flat;
        else if (slot == dc->flatSlots[1]) flat = p.flat + 4;
      }
      for (int c = 0; c < 4; ++c) quads.input[slot][c][lane] = flat ? flat[c] : float(attr[4 * slot + c]);
    }
    quads.position[0][lane] = float(px);
    quads.position[1][lane] = float(py);
    z[lane] = depth;
    fog[lane] = dc->shaderFog ? float(attr[kAttrShaderFog]) : 1.0f;
  }

  // A whole quad's inputs on an affine triangle: what SetLane stores from the planes' values, attribute by
  // attribute over the four lanes (rows: the attributes' slopes and values at x = planeX on the quad's rows).
  // The depth, when needed, is the caller's; the fog factor is among the attributes when the resolve reads it.
  void SetQuadFromPlanes(const Prim& p, const PlaneRows& rows, int x, int y) {
    const int lane0 = 4 * count;
    // Two lanes of a row at a time in doubles: the same products and sums, rounded to float as a conversion does.
    const __m128d dx = _mm_setr_pd(double(x) - p.planeX, double(x + 1) - p.planeX);
    for (int j = 0; j < dc->attrListCount; ++j) {
      const __m128d step = _mm_mul_pd(rows.slope[j], dx);
      const __m128 top = _mm_cvtpd_ps(_mm_add_pd(rows.top[j], step));
      const __m128 bottom = _mm_cvtpd_ps(_mm_add_pd(rows.bottom[j], step));
      _mm_storeu_ps(attrLanes[j] + lane0, _mm_movelh_ps(top, bottom));
    }
    if (dc->flat)  // flat colours are not among the interpolated attributes
      for (int f = 0; f < 2; ++f)
        if (dc->flatSlots[f] >= 0)
          for (int c = 0; c < 4; ++c)
            for (int k = 0; k < 4; ++k) quads.input[dc->flatSlots[f]][c][lane0 + k] = p.flat[4 * f + c];
    // (Positions only for a shader reading vPos.)
    if (dc->psInfo->usesPosition)
      for (int k = 0; k < 4; ++k) {
        quads.position[0][lane0 + k] = float(x + (k & 1));
        quads.position[1][lane0 + k] = float(y + (k >> 1));
      }
  }

  void EndQuad(int x, int y, unsigned mask) {
    qx[count] = x;
    qy[count] = y;
    covered[count] = mask;
    if (++count == kShaderMaxQuads) Flush();
  }

  void Flush() {
    if (count == 0) return;
    quads.quadCount = count;
    quads.killed = 0;
    if (argb32) {  // the target's bytes are on their way while the shader runs
      const K_D3D9SurfaceView& target = dc->targets[0];
      for (int q = 0; q < count; ++q)
        for (int r = 0; r < 2; ++r)
          if ((covered[q] >> (2 * r)) & 3u)
            _mm_prefetch(reinterpret_cast<const char*>(target.bits + K_SIZE_T(qy[q] + r) * K_SIZE_T(target.pitch) +
                                                       4 * K_SIZE_T(qx[q])),
                         _MM_HINT_T0);
    }
    if (dc->shaderKernels) {
      KShaderRunPixelQuads(*dc->pixelShader, *dc->state->pixelConstants, &sampler, *machine, quads);
    } else {
      KShaderRunPixelQuadsInterpreted(*dc->pixelShader, *dc->state->pixelConstants, &sampler, *machine, quads);
    }
    for (int q = 0; q < count; ++q) {
      const unsigned pixels = covered[q] & ~(quads.killed >> (4 * q)) & 0xFu;
      if (argb32) {
        if (pixels) ResolveArgb32Quad(*dc, quads, q, qx[q], qy[q], pixels);
        continue;
      }
      for (int k = 0; k < 4; ++k) {
        const int lane = 4 * q + k;
        if ((pixels >> k) & 1u)
          ResolveShadedPixel(*dc, quads, lane, qx[q] + (k & 1), qy[q] + (k >> 1), z[lane], fog[lane]);
      }
    }
    count = 0;
  }
};

// A triangle through the pixel shader: every 2x2 quad (at even coordinates) with a covered pixel runs whole.
void RasterTriangleShaded(const DrawConfig& dc, PixelShaderRun& run, const Prim& p, const float* arena,
                          const double* planeArena, const Band& band) {
  const double* planes = p.affine ? planeArena + p.planes : nullptr;
  const float* v0 = arena + p.attrs;
  const float* v1 = v0 + dc.attrCount;
  const float* v2 = v1 + dc.attrCount;
  double attr[kAttrCount] = {};
  double rowBase[2][kAttrCount];
  PlaneRows pairs;
  if (planes)
    for (int k = 0; k < dc.attrListCount; ++k) pairs.slope[k] = _mm_set1_pd(planes[2 * dc.attrList[k]]);
  run.quads.face = p.face;
  bool needZ = dc.hasDepth && (dc.depthTest || dc.depthWrite) && !dc.psInfo->writesDepth;
  double bias = dc.depthBias + dc.slopeBias * std::max(std::fabs(p.dzdx), std::fabs(p.dzdy));
  // Both rows of a quad lie in one band (quads and band blocks start at even rows).
  for (int qy = band.NextOwned(p.minY & ~1); qy <= p.maxY; qy = band.NextOwned(qy + 2)) {
    i64 e[2][3], lo[2], hi[2];
    bool rows[2];
    i64 first = 0, last = -1;
    for (int r = 0; r < 2; ++r) {
      int py = qy + r;
      rows[r] = RowSpan(p, py, e[r], &lo[r], &hi[r]) && py >= p.minY && py <= p.maxY;
      if (!rows[r]) continue;
      first = last < first ? lo[r] : std::min(first, lo[r]);
      last = std::max(last, hi[r]);
    }
    if (last < first) continue;
    if (planes) {  // each attribute's value at the rows' x = planeX, as InterpolatePlanes computes it
      for (int r = 0; r < 2; ++r)
        for (int k = 0; k < dc.attrListCount; ++k) {
          int a = dc.attrList[k];
          rowBase[r][a] = PlaneRow(planes, v0, a, double(qy + r) - p.planeY);
        }
      if (dc.shaderKernels)
        for (int k = 0; k < dc.attrListCount; ++k) {
          const int a = dc.attrList[k];
          pairs.top[k] = _mm_set1_pd(rowBase[0][a]);
          pairs.bottom[k] = _mm_set1_pd(rowBase[1][a]);
        }
    }
    for (i64 qx = first & ~i64(1); qx <= last; qx += 2) {
      unsigned mask = 0;
      for (int k = 0; k < 4; ++k) {
        int r = k >> 1;
        i64 px = qx + (k & 1);
        if (rows[r] && px >= lo[r] && px <= hi[r]) mask |= 1u << k;
      }
      if (mask == 0) continue;
      if (planes && dc.shaderKernels) {  // (the reference path goes lane by lane)
        run.SetQuadFromPlanes(p, pairs, int(qx), qy);
        if (needZ)
          for (int k = 0; k < 4; ++k) {
            const i64* er = e[k >> 1];
            i64 px = qx + (k & 1);
            i64 l0 = er[0] + p.a[0] * px, l1 = er[1] + p.a[1] * px, l2 = er[2] + p.a[2] * px;
            run.z[4 * run.count + k] =
                (double(l0) * p.z[0] + double(l1) * p.z[1] + double(l2) * p.z[2]) * p.invArea + bias;
          }
        run.EndQuad(int(qx), qy, mask);
        continue;
      }
      for (int k = 0; k < 4; ++k) {
        const i64* er = e[k >> 1];
        i64 px = qx + (k & 1);
        int py = qy + (k >> 1);
        i64 l0 = er[0] + p.a[0] * px, l1 = er[1] + p.a[1] * px, l2 = er[2] + p.a[2] * px;
        if (planes) {
          const double* base = rowBase[k >> 1];
          double dx = double(px) - p.planeX;
          for (int j = 0; j < dc.attrListCount; ++j) {
            int a = dc.attrList[j];
            attr[a] = base[a] + planes[2 * a] * dx;
          }
        } else {
          Interpolate(dc, v0, v1, v2, double(l0) * p.q[0], double(l1) * p.q[1], double(l2) * p.q[2], attr);
        }
        double z = needZ ? (double(l0) * p.z[0] + double(l1) * p.z[1] + double(l2) * p.z[2]) * p.invArea + bias : 0.0;
        run.SetLane(p, 4 * run.count + k, attr, int(px), py, z);
      }
      run.EndQuad(int(qx), qy, mask);
    }
  }
  run.Flush();
}


// Shades one pixel of a line or point at parameter t along it (t = 0 for points).
// With a pixel shader the pixel runs as a quad of four equal lanes (derivatives 0).
// sprite: a point sprite's (u, v) at the pixel, replacing every texture coordinate's first two; null otherwise.
void ShadeAlong(const DrawConfig& dc, PixelShaderRun* run, const Prim& p, const float* arena, double t, int px,
                int py, const double* sprite = nullptr) {
  const float* v0 = arena + p.attrs;
  const float* v1 = v0 + dc.attrCount;
  double attr[kAttrCount] = {};
  Interpolate(dc, v0, v1, v1, (1.0 - t) * p.q[0], t * p.q[1], 0.0, attr);
  if (sprite && dc.psInfo) {
    for (int k = 0; k < dc.psInfo->inputCount; ++k)
      if (dc.psInfo->inputs[k].usage == K_D3DDECLUSAGE_TEXCOORD)
        for (int c = 0; c < 2; ++c) attr[4 * dc.psInfo->inputs[k].slot + c] = sprite[c];
  } else if (sprite) {
    for (int s = 0; s < dc.stageCount; ++s)
      for (int c = 0; c < 2; ++c) attr[kAttrTex + 4 * s + c] = sprite[c];
  }
  if (run) {
    double z = p.z[0] + (p.z[1] - p.z[0]) * t + dc.depthBias;
    run->quads.face = p.face;
    for (int k = 0; k < 4; ++k) run->SetLane(p, 4 * run->count + k, attr, px, py, z);
    run->EndQuad(px, py, 1u);
    run->Flush();
    return;
  }
  PixelValues pv;
  pv.haveDerivatives = false;
  pv.counterClockwise = false;
  FillPixelValues(dc, p, attr, pv);
  double z = p.z[0] + (p.z[1] - p.z[0]) * t + dc.depthBias;
  ShadePixel(dc, pv, px, py, z);
}

bool InsideClip(const DrawConfig& dc, i64 px, i64 py) {
  return px >= dc.clip.left && px < dc.clip.right && py >= dc.clip.top && py < dc.clip.bottom;
}

void RasterLine(const DrawConfig& dc, PixelShaderRun* run, const Prim& p, const float* arena, const Band& band) {
  double x0 = p.x[0], y0 = p.y[0], x1 = p.x[1], y1 = p.y[1];
  double dx = x1 - x0, dy = y1 - y0;
  bool xMajor = std::fabs(dx) >= std::fabs(dy);
  double major0 = xMajor ? x0 : y0, major1 = xMajor ? x1 : y1;
  double minor0 = xMajor ? y0 : x0, dMajor = xMajor ? dx : dy, dMinor = xMajor ? dy : dx;
  if (dMajor == 0.0) return;
  i64 start = i64(std::ceil(major0 - 0.5)), end = i64(std::ceil(major1 - 0.5));
  i64 step = dMajor > 0 ? 1 : -1;
  if (p.lastPixel) end += step;
  // Only the part of the line inside the clip rectangle is walked.
  i64 clipLo = xMajor ? dc.clip.left : dc.clip.top, clipHi = (xMajor ? dc.clip.right : dc.clip.bottom) - 1;
  if (step > 0) {
    start = std::max(start, clipLo);
    end = std::min(end, clipHi + 1);
  } else {
    start = std::min(start, clipHi);
    end = std::max(end, clipLo - 1);
  }
  for (i64 c = start; c != end && (step > 0 ? c < end : c > end); c += step) {
    double t = (double(c) - major0) / dMajor;
    i64 m = i64(std::ceil(minor0 + t * dMinor - 0.5));
    i64 px = xMajor ? c : m, py = xMajor ? m : c;
    if (!InsideClip(dc, px, py) || !band.Owns(int(py))) continue;
    ShadeAlong(dc, run, p, arena, std::clamp(t, 0.0, 1.0), int(px), int(py));
  }
}

// A point of size s covers the pixels whose centres lie in [x - s/2, x + s/2) x [y - s/2, y + s/2).
void RasterPoint(const DrawConfig& dc, PixelShaderRun* run, const Prim& p, const float* arena, const Band& band) {
  double half = p.pointSize * 0.5, left = p.x[0] - half, top = p.y[0] - half;
  i64 x0 = std::max<i64>(i64(std::ceil(left)), dc.clip.left);
  i64 x1 = std::min<i64>(i64(std::ceil(p.x[0] + half)), dc.clip.right);
  i64 y0 = std::max<i64>(i64(std::ceil(top)), dc.clip.top);
  i64 y1 = std::min<i64>(i64(std::ceil(p.y[0] + half)), dc.clip.bottom);
  for (i64 py = y0; py < y1; ++py) {
    if (!band.Owns(int(py))) continue;
    for (i64 px = x0; px < x1; ++px) {
      double sprite[2] = {(double(px) - left) / p.pointSize, (double(py) - top) / p.pointSize};
      ShadeAlong(dc, run, p, arena, 0.0, int(px), int(py), dc.pointSprites ? sprite : nullptr);
    }
  }
}

// ---------------------------------------------------------------------------------------------------------------
// Band threads: a small pool of helpers for the calling thread. A draw's bands are claimed one at a time by
// whichever thread asks first, the calling thread among them, so that a helper the system has not run yet (the
// processors are shared) never holds the draw up: the calling thread draws the bands nobody has claimed and waits
// only for those being drawn. Claims carry the run's number, so a helper waking after its run is over claims
// nothing of the next one's unless it has seen that one.

class BandPool {
 public:
  ~BandPool() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    for (std::thread& t : threads_) t.join();
  }

  // Runs job(0) .. job(bands - 1) on the calling thread and up to `helpers` helper threads, each band once.
  void Run(int bands, int helpers, const std::function<void(int)>& job) {
    if (bands <= 1 || helpers <= 0) {
      for (int band = 0; band < bands; ++band) job(band);
      return;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    while (int(threads_.size()) < helpers) threads_.emplace_back([this] { Work(); });
    ++run_;
    job_ = &job;
    bands_ = bands;
    finished_.store(0, std::memory_order_relaxed);
    claims_.store(run_ << 32, std::memory_order_release);
    lock.unlock();
    if (helpers >= int(threads_.size())) {
      wake_.notify_all();
    } else {
      for (int i = 0; i < helpers; ++i) wake_.notify_one();
    }
    Draw(run_, bands, job);
    if (finished_.load(std::memory_order_acquire) == bands) return;
    lock.lock();
    done_.wait(lock, [&] { return finished_.load(std::memory_order_acquire) == bands; });
  }

 private:
  // Draws the bands of run `run` still unclaimed.
  void Draw(unsigned long long run, int bands, const std::function<void(int)>& job) {
    for (;;) {
      unsigned long long claim = claims_.load(std::memory_order_acquire);
      do {
        if ((claim >> 32) != run || int(claim & 0xFFFFFFFFu) >= bands) return;
      } while (!claims_.compare_exchange_weak(claim, claim + 1, std::memory_order_acq_rel));
      job(int(claim & 0xFFFFFFFFu));
      if (finished_.fetch_add(1, std::memory_order_acq_rel) + 1 == bands) {
        std::lock_guard<std::mutex> lock(mutex_);  // the caller waits under the lock: no lost wake-up
        done_.notify_all();
      }
    }
  }

  // A helper woken takes part in the latest run it has not seen (one made for a run, in that run).
  void Work() {
    std::unique_lock<std::mutex> lock(mutex_);
    unsigned long long seen = run_ - 1;
    for (;;) {
      wake_.wait(lock, [&] { return stop_ || run_ != seen; });
      if (stop_) return;
      seen = run_;
      // A claim of this run's band succeeds only while the run lasts, and the run lasts until that band is done:
      // the job stays valid while it is drawn.
      const std::function<void(int)>* job = job_;
      int bands = bands_;
      lock.unlock();
      Draw(seen, bands, *job);
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_, done_;
  std::vector<std::thread> threads_;
  const std::function<void(int)>* job_ = nullptr;
  int bands_ = 0;
  unsigned long long run_ = 0;
  std::atomic<unsigned long long> claims_{0};  // the run's number above, the next band to claim below
  std::atomic<int> finished_{0};
  bool stop_ = false;
};

std::atomic<K_UINT> gThreads{0};
std::atomic<bool> gFastPaths{true};
std::mutex gPoolMutex;  // one draw uses the pool at a time

BandPool& Pool() {
  static BandPool pool;
  return pool;
}

// How a draw is split: its bands and the helper threads that may take some of them.
struct BandSplit {
  int bands, helpers;
};

// Rows of a draw's primitives [top, bottom] and its pixels (bounding boxes). Small draws cost more to hand over
// than to draw: they stay on the calling thread. Larger ones are cut into blocks of rows, one band each (at most
// kMaxBands), with helpers in proportion to the pixels.
BandSplit SplitDraw(int top, int bottom, i64 pixels) {
  constexpr i64 kThreadPixels = 16384;  // pixels worth waking one helper for
  constexpr int kMaxBands = 64;
  K_UINT threads = gThreads.load();
  if (threads == 1 || bottom < top) return {1, 0};
  int blocks = bottom / kBandRows - top / kBandRows + 1;
  if (threads == 0) {
    // Asked once: the answer comes from reading system files, too slow for every draw.
    static const unsigned hw = std::thread::hardware_concurrency();
    int most = hw == 0 ? 0 : int(std::min(hw, 8u)) - 1;
    int helpers = int(std::min<i64>(most, pixels / kThreadPixels - 1));
    if (helpers <= 0 || blocks < 2) return {1, 0};
    return {std::min(blocks, kMaxBands), helpers};
  }
  // A count asked for: that many threads, each with a band at least.
  int helpers = int(std::min<K_UINT>(threads, 32)) - 1;
  return {std::max(std::min(blocks, kMaxBands), helpers + 1), helpers};
}

// ---------------------------------------------------------------------------------------------------------------
// Draw configuration and primitive set-up.

// A sampler's states and texture (null, or a binding without levels: none).
void ConfigureSampler(const K_DWORD* ss, const K_D3D9TextureBinding* binding, SamplerConfig& sm) {
  sm.texture = (binding != nullptr && binding->levelCount > 0) ? binding : nullptr;
  sm.addressU = ss[K_D3DSAMP_ADDRESSU];
  sm.addressV = ss[K_D3DSAMP_ADDRESSV];
  sm.addressW = ss[K_D3DSAMP_ADDRESSW];
  sm.magFilter = ss[K_D3DSAMP_MAGFILTER];
  sm.minFilter = ss[K_D3DSAMP_MINFILTER];
  sm.mipFilter = ss[K_D3DSAMP_MIPFILTER] == K_D3DTEXF_ANISOTROPIC ? K_D3DTEXF_LINEAR : ss[K_D3DSAMP_MIPFILTER];
  if (sm.magFilter == K_D3DTEXF_ANISOTROPIC) sm.magFilter = K_D3DTEXF_LINEAR;
  if (sm.minFilter == K_D3DTEXF_ANISOTROPIC) sm.minFilter = K_D3DTEXF_LINEAR;
  sm.lodBias = FloatFromBits(ss[K_D3DSAMP_MIPMAPLODBIAS]);
  if (!std::isfinite(sm.lodBias)) sm.lodBias = 0.0f;
  sm.maxLevel = ss[K_D3DSAMP_MAXMIPLEVEL];
  ColourFromDword(ss[K_D3DSAMP_BORDERCOLOR], sm.border);
  sm.projected = false;
  sm.projectComponent = 3;
  bool mipmapped = sm.texture && sm.texture->levelCount > 1 && sm.mipFilter != K_D3DTEXF_NONE;
  sm.needsLod = sm.texture && (mipmapped || sm.minFilter != sm.magFilter);
}

// With a pixel shader: its samplers, the render targets and the attributes its inputs need.
void BuildPixelShaderConfig(const K_D3D9PipelineState& st, DrawConfig& dc) {
  const KShaderProgramInfo& info = KShaderGetInfo(*st.pixelShader);
  dc.psInfo = &info;
  for (K_UINT s = 0; s < K_D3D9_PIPELINE_SAMPLERS; ++s)
    ConfigureSampler(st.samplerStates[s], info.samplerKinds[s] ? &st.textures[s] : nullptr, dc.shaderSamplers[s]);
  static const K_D3DRENDERSTATETYPE kMasks[kShaderColorOutputs] = {
      K_D3DRS_COLORWRITEENABLE, K_D3DRS_COLORWRITEENABLE1, K_D3DRS_COLORWRITEENABLE2, K_D3DRS_COLORWRITEENABLE3};
  for (int r = 0; r < kShaderColorOutputs; ++r) {
    dc.targets[r] = r == 0 ? dc.target : st.extraTargets[r - 1];
    K_DWORD format = dc.targets[r].format;
    dc.targetMasks[r] = st.renderStates[kMasks[r]] & 0xF;
    if (format == K_D3DFMT_X8R8G8B8 || format == K_D3DFMT_R5G6B5) dc.targetMasks[r] |= 0x8;
  }
  dc.shaderFog = dc.fog && info.major < 3;
  dc.stageCount = 0;
  dc.attrListCount = 0;
  for (int k = 0; k < info.inputCount; ++k) {
    const KShaderSemantic& in = info.inputs[k];
    bool colour = in.usage == K_D3DDECLUSAGE_COLOR && in.usageIndex < 2;
    if (colour) {
      dc.flatSlots[in.usageIndex] = in.slot;
      dc.flatSource[in.usageIndex] = 4 * in.slot;
      if (dc.flat) continue;
    }
    for (int c = 0; c < 4; ++c) dc.attrList[dc.attrListCount++] = 4 * in.slot + c;
  }
  if (dc.shaderFog) dc.attrList[dc.attrListCount++] = kAttrShaderFog;
}

bool BuildConfig(const K_D3D9PipelineState& st, const K_D3D9SurfaceView& target, const K_D3D9SurfaceView* depth,
                 const VertexLayout& layout, DrawConfig& dc) {
  const K_DWORD* rs = st.renderStates;
  dc.state = &st;
  dc.target = target;
  dc.hasDepth = depth != nullptr && rs[K_D3DRS_ZENABLE] != K_D3DZB_FALSE;
  dc.stencil = depth != nullptr && rs[K_D3DRS_STENCILENABLE] != 0 && K_D3D9StencilBits(depth->format) > 0;
  if (dc.hasDepth || dc.stencil) dc.depth = *depth;
  if (dc.stencil) {
    bool twoSided = rs[K_D3DRS_TWOSIDEDSTENCILMODE] != 0;
    dc.stencilMax = (1u << K_D3D9StencilBits(depth->format)) - 1;
    dc.stencilRef = rs[K_D3DRS_STENCILREF] & dc.stencilMax;
    dc.stencilMask = rs[K_D3DRS_STENCILMASK];
    dc.stencilWriteMask = rs[K_D3DRS_STENCILWRITEMASK];
    dc.stencilFunc[0] = rs[K_D3DRS_STENCILFUNC];
    dc.stencilFail[0] = rs[K_D3DRS_STENCILFAIL];
    dc.stencilZFail[0] = rs[K_D3DRS_STENCILZFAIL];
    dc.stencilPass[0] = rs[K_D3DRS_STENCILPASS];
    dc.stencilFunc[1] = twoSided ? rs[K_D3DRS_CCW_STENCILFUNC] : dc.stencilFunc[0];
    dc.stencilFail[1] = twoSided ? rs[K_D3DRS_CCW_STENCILFAIL] : dc.stencilFail[0];
    dc.stencilZFail[1] = twoSided ? rs[K_D3DRS_CCW_STENCILZFAIL] : dc.stencilZFail[0];
    dc.stencilPass[1] = twoSided ? rs[K_D3DRS_CCW_STENCILPASS] : dc.stencilPass[0];
  }
  const ClipRect clip = ClipRectangle(st, target, dc.hasDepth || dc.stencil ? depth : nullptr);
  dc.clip = {K_LONG(clip.left), K_LONG(clip.top), K_LONG(clip.right), K_LONG(clip.bottom)};
  dc.cullMode = rs[K_D3DRS_CULLMODE];
  dc.fillMode = rs[K_D3DRS_FILLMODE];
  dc.flat = rs[K_D3DRS_SHADEMODE] == K_D3DSHADE_FLAT;
  dc.lastPixel = rs[K_D3DRS_LASTPIXEL] != 0;
  // Point sizes: POINTSIZE_MIN to POINTSIZE_MAX, within 0..MaxPointSize.
  dc.pointMax = std::clamp(double(FloatFromBits(rs[K_D3DRS_POINTSIZE_MAX])), 0.0, double(kMaxPointSize));
  dc.pointMin = std::clamp(double(FloatFromBits(rs[K_D3DRS_POINTSIZE_MIN])), 0.0, dc.pointMax);
  if (!(dc.pointMax == dc.pointMax)) dc.pointMax = kMaxPointSize;
  if (!(dc.pointMin == dc.pointMin)) dc.pointMin = 1.0;
  dc.pointSprites = rs[K_D3DRS_POINTSPRITEENABLE] != 0;
  ColourFromDword(rs[K_D3DRS_TEXTUREFACTOR], dc.tfactor);
  dc.specularAdd = rs[K_D3DRS_SPECULARENABLE] != 0;
  dc.fog = rs[K_D3DRS_FOGENABLE] != 0;
  float fogColour[4];
  ColourFromDword(rs[K_D3DRS_FOGCOLOR], fogColour);
  for (int i = 0; i < 3; ++i) dc.fogColor[i] = fogColour[i];
  dc.alphaTest = rs[K_D3DRS_ALPHATESTENABLE] != 0;
  dc.alphaFunc = rs[K_D3DRS_ALPHAFUNC];
  dc.alphaRef = rs[K_D3DRS_ALPHAREF] & 0xFF;
  dc.depthTest = dc.hasDepth;
  dc.depthWrite = dc.hasDepth && rs[K_D3DRS_ZWRITEENABLE] != 0;
  dc.depthFunc = rs[K_D3DRS_ZFUNC];
  dc.depthBias = FloatFromBits(rs[K_D3DRS_DEPTHBIAS]);
  dc.slopeBias = FloatFromBits(rs[K_D3DRS_SLOPESCALEDEPTHBIAS]);
  if (!(std::isfinite(dc.depthBias))) dc.depthBias = 0.0;
  if (!(std::isfinite(dc.slopeBias))) dc.slopeBias = 0.0;
  dc.blend = rs[K_D3DRS_ALPHABLENDENABLE] != 0;
  dc.separateAlpha = rs[K_D3DRS_SEPARATEALPHABLENDENABLE] != 0;
  dc.srcBlend = rs[K_D3DRS_SRCBLEND];
  dc.dstBlend = rs[K_D3DRS_DESTBLEND];
  dc.blendOp = rs[K_D3DRS_BLENDOP];
  dc.srcBlendAlpha = rs[K_D3DRS_SRCBLENDALPHA];
  dc.dstBlendAlpha = rs[K_D3DRS_DESTBLENDALPHA];
  dc.blendOpAlpha = rs[K_D3DRS_BLENDOPALPHA];
  ColourFromDword(rs[K_D3DRS_BLENDFACTOR], dc.blendFactor);
  dc.blendKind = dc.blend && !dc.separateAlpha && dc.srcBlend == K_D3DBLEND_SRCALPHA &&
                         dc.dstBlend == K_D3DBLEND_INVSRCALPHA && dc.blendOp == K_D3DBLENDOP_ADD
                     ? kBlendSourceAlpha
                     : kBlendGeneral;
  dc.writeMask = rs[K_D3DRS_COLORWRITEENABLE] & 0xF;
  if (target.format == K_D3DFMT_X8R8G8B8 || target.format == K_D3DFMT_R5G6B5) dc.writeMask |= 0x8;

  // Stages up to the first disabled colour operation.
  dc.stageCount = 0;
  bool wantDiffuse = false, wantSpecular = dc.specularAdd, wantTex[K_D3D9_PIPELINE_STAGES] = {};
  for (K_UINT s = 0; s < K_D3D9_PIPELINE_STAGES; ++s) {
    const K_DWORD* ts = st.stageStates[s];
    if (ts[K_D3DTSS_COLOROP] == K_D3DTOP_DISABLE || ts[K_D3DTSS_COLOROP] > K_D3DTOP_LERP || ts[K_D3DTSS_COLOROP] == 0)
      break;
    StageConfig& sc = dc.stages[s];
    sc.colorOp = ts[K_D3DTSS_COLOROP];
    sc.alphaOp = ts[K_D3DTSS_ALPHAOP];
    sc.colorArg[0] = ts[K_D3DTSS_COLORARG0];
    sc.colorArg[1] = ts[K_D3DTSS_COLORARG1];
    sc.colorArg[2] = ts[K_D3DTSS_COLORARG2];
    sc.alphaArg[0] = ts[K_D3DTSS_ALPHAARG0];
    sc.alphaArg[1] = ts[K_D3DTSS_ALPHAARG1];
    sc.alphaArg[2] = ts[K_D3DTSS_ALPHAARG2];
    sc.resultTemp = ts[K_D3DTSS_RESULTARG] == K_D3DTA_TEMP;
    ColourFromDword(ts[K_D3DTSS_CONSTANT], sc.constant);
    bool usesTexture = sc.colorOp == K_D3DTOP_BLENDTEXTUREALPHA || sc.colorOp == K_D3DTOP_BLENDTEXTUREALPHAPM ||
                       sc.alphaOp == K_D3DTOP_BLENDTEXTUREALPHA || sc.alphaOp == K_D3DTOP_BLENDTEXTUREALPHAPM ||
                       (s > 0 && dc.stages[s - 1].colorOp == K_D3DTOP_PREMODULATE);
    for (int i = 0; i < 3; ++i) {
      for (K_DWORD arg : {sc.colorArg[i], sc.alphaArg[i]}) {
        K_DWORD which = arg & K_D3DTA_SELECTMASK;
        if (which == K_D3DTA_TEXTURE) usesTexture = true;
        if (which == K_D3DTA_DIFFUSE || which == K_D3DTA_CURRENT) wantDiffuse = true;
        if (which == K_D3DTA_SPECULAR) wantSpecular = true;
      }
    }
    if (sc.colorOp == K_D3DTOP_BLENDDIFFUSEALPHA || sc.alphaOp == K_D3DTOP_BLENDDIFFUSEALPHA) wantDiffuse = true;
    sc.usesTexture = usesTexture;
    SamplerConfig& sm = dc.samplers[s];
    ConfigureSampler(st.samplerStates[s], usesTexture ? &st.textures[s] : nullptr, sm);
    K_DWORD flags = ts[K_D3DTSS_TEXTURETRANSFORMFLAGS];
    K_DWORD count = flags & 0xFF;
    sm.projected = (flags & K_D3DTTFF_PROJECTED) != 0;
    if (sm.projected && count == K_D3DTTFF_DISABLE) {
      // Without a transform the projection divides by the last coordinate the vertex gives.
      K_DWORD set = ts[K_D3DTSS_TEXCOORDINDEX] & 0xFFFF;
      count = (set < 8 && layout.tex[set] >= 0) ? (layout.texType[set] + 1) : 4;
    }
    sm.projectComponent = count >= 2 && count <= 4 ? int(count) - 1 : 3;
    if (sm.projected && count < 2) sm.projected = false;
    if (sm.texture) wantTex[s] = true;
    ++dc.stageCount;
  }
  if (dc.stageCount == 0) wantDiffuse = true;

  dc.attrCount = kAttrCount;
  dc.attrListCount = 0;
  if (wantDiffuse && !dc.flat)
    for (int i = 0; i < 4; ++i) dc.attrList[dc.attrListCount++] = kAttrDiffuse + i;
  if (wantSpecular && !dc.flat)
    for (int i = 0; i < 4; ++i) dc.attrList[dc.attrListCount++] = kAttrSpecular + i;
  if (dc.fog) dc.attrList[dc.attrListCount++] = kAttrFog;
  for (int s = 0; s < dc.stageCount; ++s)
    if (wantTex[s])
      for (int k = 0; k < 4; ++k) dc.attrList[dc.attrListCount++] = kAttrTex + 4 * s + k;

  dc.vertexShader = st.vertexShader;
  dc.pixelShader = st.pixelShader;
  dc.shaderKernels = gFastPaths.load();
  dc.psInfo = nullptr;
  dc.shaderFog = false;
  dc.flatSource[0] = kAttrDiffuse;
  dc.flatSource[1] = kAttrSpecular;
  dc.flatSlots[0] = dc.flatSlots[1] = -1;
  if (st.vertexShader)
    for (int i = 0; i < 4; ++i) ConfigureSampler(st.vertexSamplerStates[i], &st.vertexTextures[i], dc.vertexSamplers[i]);
  if (st.pixelShader) BuildPixelShaderConfig(st, dc);
  return true;
}

// Clipping against planes dot(plane, p) >= 0 in clip space (transformed) or screen space (pre-transformed, where
// the attributes travel premultiplied by rhw so that they stay linear).
using Plane = double[5];  // a x + b y + c z + d w + e >= 0

int ClipPolygon(ClipVertex* in, int count, ClipVertex* scratch, const double (*planes)[5], int planeCount,
                ClipVertex** result) {
  ClipVertex* src = in;
  ClipVertex* dst = scratch;
  for (int pl = 0; pl < planeCount && count > 0; ++pl) {
    const double* P = planes[pl];
    auto dist = [P](const ClipVertex& v) {
      return P[0] * v.p[0] + P[1] * v.p[1] + P[2] * v.p[2] + P[3] * v.p[3] + P[4];
    };
    int out = 0;
    for (int i = 0; i < count; ++i) {
      const ClipVertex& a = src[i];
      const ClipVertex& b = src[(i + 1) % count];
      double da = dist(a), db = dist(b);
      if (da >= 0) dst[out++] = a;
      if ((da >= 0) != (db >= 0)) {
        double t = da / (da - db);
        ClipVertex& n = dst[out++];
        for (int k = 0; k < 4; ++k) n.p[k] = a.p[k] + (b.p[k] - a.p[k]) * t;
        for (int k = 0; k < kAttrCount; ++k) n.attr[k] = float(a.attr[k] + (b.attr[k] - a.attr[k]) * t);
      }
    }
    count = out;
    std::swap(src, dst);
  }
  *result = src;
  return count;
}

struct DrawBuilder {
  const DrawConfig* dc;
  const K_D3D9PipelineState* st;
  bool pretransformed;
  double guardClip;  // |x|, |y| <= guardClip * w in clip space
  std::vector<Prim>* prims;
  std::vector<float>* arena;
  std::vector<double>* planeArena;

  bool Finite(const ClipVertex& v) const {
    for (double c : v.p)
      if (!std::isfinite(c)) return false;
    return true;
  }

  bool InsideGuard(const ClipVertex& v) const {
    if (pretransformed) return std::fabs(v.p[0]) <= kGuardScreen && std::fabs(v.p[1]) <= kGuardScreen;
    double w = v.p[3];
    return v.p[2] >= 0.0 && v.p[2] <= w && std::fabs(v.p[0]) <= guardClip * w && std::fabs(v.p[1]) <= guardClip * w;
  }

  int Planes(double planes[6][5]) const {
    if (pretransformed) {
      double g = kGuardScreen;
      double p[4][5] = {{1, 0, 0, 0, g}, {-1, 0, 0, 0, g}, {0, 1, 0, 0, g}, {0, -1, 0, 0, g}};
      std::memcpy(planes, p, sizeof p);
      return 4;
    }
    double g = guardClip;
    double p[6][5] = {{0, 0, 1, 0, 0},  {0, 0, -1, 1, 0}, {1, 0, 0, g, 0},
                      {-1, 0, 0, g, 0}, {0, 1, 0, g, 0},  {0, -1, 0, g, 0}};
    std::memcpy(planes, p, sizeof p);
    return 6;
  }

  // Pre-transformed attributes are premultiplied by rhw for clipping, and divided again after.
  void Premultiply(ClipVertex& v, bool forward) const {
    double q = v.p[3];
    for (float& a : v.attr) a = forward ? float(a * q) : (q != 0.0 ? float(a / q) : a);
  }

  // Screen position of a clipped vertex: x, y, z, rhw.
  void ToScreen(const ClipVertex& v, double out[4]) const {
    if (pretransformed) {
      for (int k = 0; k < 4; ++k) out[k] = v.p[k];
      return;
    }
    const K_D3DVIEWPORT9& vp = st->viewport;
    double q = 1.0 / v.p[3];
    out[0] = double(vp.X) + (1.0 + v.p[0] * q) * double(vp.Width) * 0.5;
    out[1] = double(vp.Y) + (1.0 - v.p[1] * q) * double(vp.Height) * 0.5;
    out[2] = double(vp.MinZ) + v.p[2] * q * (double(vp.MaxZ) - double(vp.MinZ));
    out[3] = q;
  }

  K_UINT Store(const ClipVertex* const* v, int n) {
    K_UINT at = K_UINT(arena->size());
    for (int i = 0; i < n; ++i) arena->insert(arena->end(), v[i]->attr, v[i]->attr + kAttrCount);
    return at;
  }

  void EmitTriangle(const ClipVertex& a, const ClipVertex& b, const ClipVertex& c, const float* flat) {
    double s[3][4];
    ToScreen(a, s[0]);
    ToScreen(b, s[1]);
    ToScreen(c, s[2]);
    const ClipVertex* v[3] = {&a, &b, &c};
    double x[3], y[3];
    for (int i = 0; i < 3; ++i) {
      if (!std::isfinite(s[i][0]) || !std::isfinite(s[i][1])) return;
      x[i] = s[i][0];
      y[i] = s[i][1];
    }
    Prim p;
    p.kind = kPrimTriangle;
    if (!OrientTriangle(x, y, dc->cullMode, &p)) return;
    for (int i = 0; i < 4; ++i) {
      p.flat[i] = flat[i];
      p.flat[4 + i] = flat[4 + i];
    }
    if (dc->fillMode == K_D3DFILL_POINT || dc->fillMode == K_D3DFILL_WIREFRAME) {  // in the given order
      for (int e = 0; e < 3; ++e) {
        if (dc->fillMode == K_D3DFILL_POINT) {
          EmitPointScreen(*v[e], s[e], flat);
        } else {
          int f = (e + 1) % 3;
          EmitLineScreen(*v[e], *v[f], s[e], s[f], flat, false);
        }
      }
      return;
    }
    for (int i = 0; i < 3; ++i) {
      int o = p.order[i];
      p.x[i] = s[o][0];
      p.y[i] = s[o][1];
      p.z[i] = s[o][2];
      p.q[i] = s[o][3];
    }
    if (!SetUpEdges(dc->clip, &p)) return;
    PlaneSlopes(p, p.z[0], p.z[1], p.z[2], &p.dzdx, &p.dzdy);
    const ClipVertex* stored[3] = {v[p.order[0]], v[p.order[1]], v[p.order[2]]};
    p.attrs = Store(stored, 3);
    p.affine = p.q[0] == p.q[1] && p.q[1] == p.q[2];
    p.planes = 0;
    if (p.affine) {
      p.planes = K_UINT(planeArena->size());
      planeArena->resize(planeArena->size() + 2 * kAttrCount, 0.0);
      double* planes = planeArena->data() + p.planes;
      for (int k = 0; k < dc->attrListCount; ++k) {
        int a = dc->attrList[k];
        PlaneSlopes(p, stored[0]->attr[a], stored[1]->attr[a], stored[2]->attr[a], &planes[2 * a], &planes[2 * a + 1]);
      }
    }
    prims->push_back(p);
  }

  void EmitLineScreen(const ClipVertex& a, const ClipVertex& b, const double* sa, const double* sb, const float* flat,
                      bool lastPixel) {
    Prim p;
    p.kind = kPrimLine;
    p.lastPixel = lastPixel;
    p.face = 1.0f;
    const double* s[2] = {sa, sb};
    for (int i = 0; i < 2; ++i) {
      if (!std::isfinite(s[i][0]) || !std::isfinite(s[i][1])) return;
      p.x[i] = s[i][0];
      p.y[i] = s[i][1];
      p.z[i] = s[i][2];
      p.q[i] = s[i][3];
    }
    for (int i = 0; i < 8; ++i) p.flat[i] = flat[i];
    const ClipVertex* stored[2] = {&a, &b};
    p.attrs = Store(stored, 2);
    prims->push_back(p);
  }

  void EmitPointScreen(const ClipVertex& a, const double* sa, const float* flat) {
    if (!std::isfinite(sa[0]) || !std::isfinite(sa[1])) return;
    Prim p;
    p.kind = kPrimPoint;
    p.face = 1.0f;
    p.pointSize = 1.0;  // wireframe points; point lists set their own
    p.x[0] = sa[0];
    p.y[0] = sa[1];
    p.z[0] = p.z[1] = sa[2];
    p.q[0] = p.q[1] = sa[3];
    p.x[1] = sa[0];
    p.y[1] = sa[1];
    for (int i = 0; i < 8; ++i) p.flat[i] = flat[i];
    const ClipVertex* stored[2] = {&a, &a};
    p.attrs = Store(stored, 2);
    prims->push_back(p);
  }

  void FlatOf(const ClipVertex& v, float flat[8]) const {
    for (int i = 0; i < 4; ++i) {
      flat[i] = v.attr[dc->flatSource[0] + i];
      flat[4 + i] = v.attr[dc->flatSource[1] + i];
    }
  }

  void Triangle(const ClipVertex& a, const ClipVertex& b, const ClipVertex& c, const ClipVertex& flatSource) {
    if (!Finite(a) || !Finite(b) || !Finite(c)) return;
    float flat[8];
    FlatOf(flatSource, flat);
    if (InsideGuard(a) && InsideGuard(b) && InsideGuard(c)) {
      EmitTriangle(a, b, c, flat);
      return;
    }
    ClipVertex poly[16] = {a, b, c}, scratch[16];
    double planes[6][5];
    int planeCount = Planes(planes);
    if (pretransformed)
      for (int i = 0; i < 3; ++i) Premultiply(poly[i], true);
    ClipVertex* out;
    int n = ClipPolygon(poly, 3, scratch, planes, planeCount, &out);
    if (pretransformed)
      for (int i = 0; i < n; ++i) Premultiply(out[i], false);
    for (int i = 1; i + 1 < n; ++i) EmitTriangle(out[0], out[i], out[i + 1], flat);
  }

  void Line(const ClipVertex& a, const ClipVertex& b) {
    if (!Finite(a) || !Finite(b)) return;
    float flat[8];
    FlatOf(a, flat);
    ClipVertex va = a, vb = b;
    if (!(InsideGuard(a) && InsideGuard(b))) {
      double planes[6][5];
      int planeCount = Planes(planes);
      if (pretransformed) {
        Premultiply(va, true);
        Premultiply(vb, true);
      }
      for (int pl = 0; pl < planeCount; ++pl) {
        const double* P = planes[pl];
        double da = P[0] * va.p[0] + P[1] * va.p[1] + P[2] * va.p[2] + P[3] * va.p[3] + P[4];
        double db = P[0] * vb.p[0] + P[1] * vb.p[1] + P[2] * vb.p[2] + P[3] * vb.p[3] + P[4];
        if (da < 0 && db < 0) return;
        if ((da < 0) != (db < 0)) {
          double t = da / (da - db);
          ClipVertex n;
          for (int k = 0; k < 4; ++k) n.p[k] = va.p[k] + (vb.p[k] - va.p[k]) * t;
          for (int k = 0; k < kAttrCount; ++k) n.attr[k] = float(va.attr[k] + (vb.attr[k] - va.attr[k]) * t);
          (da < 0 ? va : vb) = n;
        }
      }
      if (pretransformed) {
        Premultiply(va, false);
        Premultiply(vb, false);
      }
    }
    double sa[4], sb[4];
    ToScreen(va, sa);
    ToScreen(vb, sb);
    EmitLineScreen(va, vb, sa, sb, flat, dc->lastPixel);
  }

  void Point(const ClipVertex& a) {
    if (!Finite(a) || !InsideGuard(a)) return;
    float flat[8];
    FlatOf(a, flat);
    double s[4];
    ToScreen(a, s);
    EmitPointScreen(a, s, flat);
    if (prims->empty() || prims->back().kind != kPrimPoint) return;
    // Pre-transformed attributes are stored as given: the size needs no division by rhw.
    double size = a.attr[kAttrPointSize];
    prims->back().pointSize = std::min(std::max(size, dc->pointMin), dc->pointMax);  // NaN takes the minimum
    if (!(prims->back().pointSize == prims->back().pointSize)) prims->back().pointSize = dc->pointMin;
  }
};

K_UINT VerticesFor(K_DWORD type, K_UINT count) {
  switch (type) {
    case K_D3DPT_POINTLIST: return count;
    case K_D3DPT_LINELIST: return count * 2;
    case K_D3DPT_LINESTRIP: return count + 1;
    case K_D3DPT_TRIANGLELIST: return count * 3;
    case K_D3DPT_TRIANGLESTRIP:
    case K_D3DPT_TRIANGLEFAN: return count + 2;
    default: return 0;
  }
}

// A texture level that shares memory with a target is copied first, so the draw reads what was there before.
void SnapshotOverlappingTextures(const DrawConfig& dc, K_D3D9PipelineState& local,
                                 std::vector<std::vector<K_BYTE>>& copies,
                                 std::vector<std::vector<K_D3D9SurfaceView>>& faceCopies) {
  const K_D3D9SurfaceView* targets[kShaderColorOutputs] = {&dc.target, nullptr, nullptr, nullptr};
  if (dc.pixelShader)
    for (int r = 1; r < kShaderColorOutputs; ++r) targets[r] = dc.targets[r].bits ? &dc.targets[r] : nullptr;
  auto snapshotView = [&](K_D3D9SurfaceView& view) {
    K_SIZE_T bytes = K_D3D9SurfaceBytes(view.format, view.width, view.height, view.pitch);
    for (const K_D3D9SurfaceView* t : targets) {
      if (!t) continue;
      const K_BYTE* t0 = t->bits;
      const K_BYTE* t1 = t0 + K_D3D9SurfaceBytes(t->format, t->width, t->height, t->pitch);
      if (view.bits < t1 && view.bits + bytes > t0) {
        copies.emplace_back(view.bits, view.bits + bytes);
        view.bits = copies.back().data();
        return;
      }
    }
  };
  auto snapshot = [&](K_D3D9TextureBinding& b) {
    if (b.kind == K_D3D9_TEXTURE_VOLUME) return;  // never a render target
    for (K_UINT l = 0; l < b.levelCount && l < K_D3D9_PIPELINE_MAX_LEVELS; ++l) snapshotView(b.levels[l]);
    if (b.kind == K_D3D9_TEXTURE_CUBE && b.levelCount > 0) {  // the faces, in a copy of the caller's list
      faceCopies.emplace_back(b.faces, b.faces + 6 * K_SIZE_T(b.levelCount));
      for (K_D3D9SurfaceView& face : faceCopies.back()) snapshotView(face);
      b.faces = faceCopies.back().data();
    }
  };
  for (K_D3D9TextureBinding& b : local.textures) snapshot(b);
  if (dc.vertexShader)
    for (K_D3D9TextureBinding& b : local.vertexTextures) snapshot(b);
}

// Which vertex values become which attributes, when a shader sits on either side: copies from the source (a
// vertex shader's outputs, slot * 4 + component, or the fixed-function attributes) over defaults.
struct AttributeLink {
  int count = 0;
  K_BYTE dst[kAttrCount], src[kAttrCount];
  bool saturate[kAttrCount];
  float base[kAttrCount];

  void Apply(const float* source, float* out) const {
    for (int i = 0; i < kAttrCount; ++i) out[i] = base[i];
    for (int k = 0; k < count; ++k) out[dst[k]] = saturate[k] ? SaturateUnit(source[src[k]]) : source[src[k]];
  }
};

void BuildLink(const KShaderProgramInfo* vsInfo, const KShaderProgramInfo* psInfo, float pointSize,
               AttributeLink& link) {
  struct Want {
    int usage, index, dst, components;
  };
  Want wants[kShaderPixelInputs + K_D3D9_PIPELINE_STAGES + 4];
  int n = 0;
  for (float& b : link.base) b = 0.0f;
  if (psInfo) {
    for (int k = 0; k < psInfo->inputCount; ++k)
      wants[n++] = {psInfo->inputs[k].usage, psInfo->inputs[k].usageIndex, 4 * psInfo->inputs[k].slot, 4};
    wants[n++] = {K_D3DDECLUSAGE_FOG, 0, kAttrShaderFog, 1};
    link.base[kAttrShaderFog] = 1.0f;
  } else {
    wants[n++] = {K_D3DDECLUSAGE_COLOR, 0, kAttrDiffuse, 4};
    wants[n++] = {K_D3DDECLUSAGE_COLOR, 1, kAttrSpecular, 4};
    wants[n++] = {K_D3DDECLUSAGE_FOG, 0, kAttrFog, 1};
    for (int t = 0; t < int(K_D3D9_PIPELINE_STAGES); ++t) wants[n++] = {K_D3DDECLUSAGE_TEXCOORD, t, kAttrTex + 4 * t, 4};
    link.base[kAttrFog] = 1.0f;
  }
  wants[n++] = {K_D3DDECLUSAGE_PSIZE, 0, kAttrPointSize, 1};
  link.base[kAttrPointSize] = pointSize;  // a vertex shader that writes no size
  link.count = 0;
  for (int w = 0; w < n; ++w) {
    const Want& want = wants[w];
    int src = -1;
    bool saturate = false;
    if (vsInfo) {
      for (int j = 0; j < vsInfo->outputCount; ++j) {
        const KShaderSemantic& out = vsInfo->outputs[j];
        if (out.usage != want.usage || out.usageIndex != want.index) continue;
        if ((vsInfo->outputsWritten >> out.slot) & 1u) src = 4 * out.slot;
        saturate = vsInfo->major < 3 && want.usage == K_D3DDECLUSAGE_COLOR;  // 2.0 colour outputs are clamped
        break;
      }
    } else if (want.usage == K_D3DDECLUSAGE_COLOR && want.index < 2) {
      src = want.index == 0 ? kAttrDiffuse : kAttrSpecular;
    } else if (want.usage == K_D3DDECLUSAGE_FOG && want.index == 0) {
      src = kAttrFog;
    } else if (want.usage == K_D3DDECLUSAGE_TEXCOORD && want.index < int(K_D3D9_PIPELINE_STAGES)) {
      src = kAttrTex + 4 * want.index;
    } else if (want.usage == K_D3DDECLUSAGE_PSIZE) {
      src = kAttrPointSize;
    }
    if (src < 0) continue;
    for (int c = 0; c < want.components; ++c) {
      link.dst[link.count] = K_BYTE(want.dst + c);
      link.src[link.count] = K_BYTE(src + c);
      link.saturate[link.count] = saturate;
      ++link.count;
    }
  }
}

// The vertex shader over the distinct vertices, in groups: inputs from the vertex bytes, position and attributes
// from its outputs. False when the thread has no registers (out of memory).
bool RunVertexShader(const K_D3D9PipelineState& st, const DrawConfig& dc, const ShaderInputMap& inputs,
                     const K_BYTE* vb, K_UINT stride, const std::vector<K_UINT>& distinct,
                     std::vector<ClipVertex>& processed) {
  KShaderMachine* machine = ThreadMachine();
  if (!machine) return false;
  const KShaderProgramInfo& info = KShaderGetInfo(*st.vertexShader);
  int position = -1;
  for (int j = 0; j < info.outputCount; ++j)
    if (info.outputs[j].usage == K_D3DDECLUSAGE_POSITION && info.outputs[j].usageIndex == 0 &&
        ((info.outputsWritten >> info.outputs[j].slot) & 1u))
      position = info.outputs[j].slot;
  AttributeLink link;
  BuildLink(&info, dc.psInfo, FloatFromBits(st.renderStates[K_D3DRS_POINTSIZE]), link);
  ShaderSamplerContext context{dc.vertexSamplers, 4, dc.shaderKernels};
  KShaderSampler sampler{&context, SampleForShader};
  constexpr int kGroup = 64;
  std::vector<KShaderVertex> group(kGroup);
  for (K_SIZE_T first = 0; first < distinct.size(); first += kGroup) {
    int n = int(std::min<K_SIZE_T>(kGroup, distinct.size() - first));
    for (int i = 0; i < n; ++i) ReadShaderInputs(inputs, vb + K_SIZE_T(distinct[first + i]) * stride, &group[i]);
    if (dc.shaderKernels) {
      KShaderRunVertices(*st.vertexShader, *st.vertexConstants, &sampler, *machine, group.data(), n);
    } else {
      KShaderRunVerticesInterpreted(*st.vertexShader, *st.vertexConstants, &sampler, *machine, group.data(), n);
    }
    for (int i = 0; i < n; ++i) {
      ClipVertex& v = processed[first + i];
      for (int c = 0; c < 4; ++c) v.p[c] = position >= 0 ? double(group[i].output[position][c]) : 0.0;
      link.Apply(&group[i].output[0][0], v.attr);
    }
  }
  return true;
}

// What each component of a register holds while a simple 2D pixel shader is followed: channel `channel` of the
// sampled texel, of the diffuse colour, or of their product; anything else is unknown.
enum class Held : std::uint8_t { kUnknown, kTexel, kDiffuse, kProduct };
struct HeldComponent {
  Held what = Held::kUnknown;
  std::uint8_t channel = 0;
  bool operator==(const HeldComponent&) const = default;
};

// Whether a pixel shader is one of the stage forms of 2D drawing, and which: straight-line code that samples
// sampler 0 at TEXCOORD0 (texld, no projection or bias), moves and multiplies components of that texel and of
// COLOR0 without modifiers, and writes each colour channel of oC0 as the texel's, the diffuse colour's or their
// product, all three alike, and its alpha likewise; unread constants may be defined. For textures and colours within
// 0..1 the fixed-function stage selecting or modulating TEXTURE and DIFFUSE computes the same floats (its
// saturation changes nothing there), so the draw may take the fixed-function span kernels.
bool ShaderAsStageSelection(const KShaderProgramInfo& info, FastSelect* colour, FastSelect* alpha) {
  using namespace KShaderToken;
  if (info.stage != KShaderStage::Pixel || info.writesDepth || info.usesTexKill || info.colorOutputsWritten != 1)
    return false;
  std::uint32_t semantic[2][16];  // (usage << 8 | index) of input v# and t#, 0xFFFF unknown
  for (auto& row : semantic)
    for (std::uint32_t& e : row) e = 0xFFFF;
  constexpr int kTemps = 32;
  HeldComponent temps[kTemps][4], output[4];
  bool outputWritten[4] = {false, false, false, false};
  bool model3 = info.major >= 3;
  const std::uint32_t* t = info.tokens;
  std::size_t n = info.tokenCount, at = 1;
  int instructions = 0;
  while (at < n) {
    std::uint32_t token = t[at];
    if (token == kEnd) break;
    std::uint32_t opcode = token & kOpcodeMask;
    if (opcode == kCommentOpcode) {
      at += 1 + ((token & kCommentLengthMask) >> kCommentLengthShift);
      continue;
    }
    std::size_t length = (token & kLengthMask) >> kLengthShift;
    if (at + length >= n || (token & (kPredicated | kControlMask)) != 0) return false;
    const std::uint32_t* operand = t + at + 1;
    at += 1 + length;
    if (opcode == kDcl) {
      std::uint32_t usage = operand[0], reg = operand[1];
      std::uint32_t type = RegisterTypeOf(reg), number = reg & kRegisterNumberMask;
      if ((type == kInput || type == kTexture) && number < 16) {
        std::uint32_t u = model3 ? (usage & kDclUsageMask) : (type == kTexture ? kUsageTexCoord : kUsageColor);
        std::uint32_t index = model3 ? (usage & kDclUsageIndexMask) >> kDclUsageIndexShift : number;
        semantic[type == kTexture][number] = u << 8 | index;
      }
      continue;
    }
    if (opcode == kDef || opcode == kDefI || opcode == kDefB) continue;  // their registers are never read below
    if (++instructions > 8 || length < 2 || length > 3) return false;
    if (operand[0] & (kRelative | kResultModifierMask | kShiftScaleMask)) return false;
    std::uint32_t destType = RegisterTypeOf(operand[0]), destNumber = operand[0] & kRegisterNumberMask;
    std::uint32_t mask = (operand[0] & kWriteMaskBits) >> kWriteMaskShift;
    bool toTemp = destType == kTemp && destNumber < kTemps, toOutput = destType == kColorOut && destNumber == 0;
    if (!toTemp && !toOutput) return false;
    // Component i of source k (1 or 2), through its swizzle; false for any register the forms do not read.
    auto source = [&](std::size_t k, int i, HeldComponent* out) {
      std::uint32_t p = operand[k];
      if (p & (kRelative | kSourceModifierMask)) return false;
      std::uint32_t type = RegisterTypeOf(p), number = p & kRegisterNumberMask;
      int from = int((((p & kSwizzleMask) >> kSwizzleShift) >> (2 * i)) & 3);
      if (type == kTemp && number < kTemps) {
        *out = temps[number][from];
        return true;
      }
      if ((type == kInput || type == kTexture) && number < 16 &&
          semantic[type == kTexture][number] == (kUsageColor << 8 | 0u)) {
        *out = {Held::kDiffuse, std::uint8_t(from)};
        return true;
      }
      return false;
    };
    HeldComponent result[4];
    for (int i = 0; i < 4; ++i) {
      if (!(mask & (1u << i))) continue;
      if (opcode == kTexld && length == 3) {
        std::uint32_t coordinates = operand[1], sampler = operand[2];
        std::uint32_t type = RegisterTypeOf(coordinates), number = coordinates & kRegisterNumberMask;
        if ((coordinates & (kRelative | kSourceModifierMask)) || !(type == kInput || type == kTexture) ||
            number >= 16 || semantic[type == kTexture][number] != (kUsageTexCoord << 8 | 0u) ||
            RegisterTypeOf(sampler) != kSampler || (sampler & kRegisterNumberMask) != 0 ||
            ((coordinates & kSwizzleMask) >> kSwizzleShift & 0xF) != (kIdentitySwizzle & 0xF))
          return false;  // u and v are the coordinates' own x and y
        result[i] = {Held::kTexel, std::uint8_t(i)};
      } else if (opcode == kMov && length == 2) {
        if (!source(1, i, &result[i])) return false;
      } else if (opcode == kMul && length == 3) {
        HeldComponent a, b;
        if (!source(1, i, &a) || !source(2, i, &b) || a.channel != b.channel) return false;
        bool product = (a.what == Held::kTexel && b.what == Held::kDiffuse) ||
                       (a.what == Held::kDiffuse && b.what == Held::kTexel);
        result[i] = {product ? Held::kProduct : Held::kUnknown, a.channel};
      } else {
        return false;
      }
    }
    for (int i = 0; i < 4; ++i) {
      if (!(mask & (1u << i))) continue;
      if (toTemp) temps[destNumber][i] = result[i];
      if (toOutput) output[i] = result[i], outputWritten[i] = true;
    }
  }
  auto select = [&](int first, int count, FastSelect* out) {
    Held what = output[first].what;
    for (int i = first; i < first + count; ++i)
      if (!outputWritten[i] || output[i].what != what || output[i].channel != i) return false;
    switch (what) {
      case Held::kTexel: *out = kSelectTexture; return true;
      case Held::kDiffuse: *out = kSelectDiffuse; return true;
      case Held::kProduct: *out = kSelectModulate; return true;
      default: return false;
    }
  };
  return select(0, 3, colour) && select(3, 1, alpha);
}

// The fixed-function state that draws as such a shader does: stage 0 selecting or modulating TEXTURE and DIFFUSE
// on sampler 0 at TEXCOORD0, no specular; it is used when its draw takes the span kernels (8-bit textures and
// targets, no fog or depth) and the diffuse colours are bytes. The shader's TEXCOORD0 is stage 0's coordinate set,
// generation and transform: only the vertex's own first set, untransformed, is what the stage reads.
bool ShaderAsStages(const K_D3D9PipelineState& state, FastSelect colour, FastSelect alpha,
                    const K_D3D9SurfaceView& target, const K_D3D9SurfaceView* depth, K_DWORD primitiveType,
                    K_D3D9PipelineState* fixed) {
  if (state.stageStates[0][K_D3DTSS_TEXCOORDINDEX] != 0 ||
      state.stageStates[0][K_D3DTSS_TEXTURETRANSFORMFLAGS] != K_D3DTTFF_DISABLE)
    return false;
  std::memcpy(fixed, &state, sizeof *fixed);
  fixed->pixelShader = nullptr;
  fixed->vertexShader = nullptr;
  K_DWORD* ts = fixed->stageStates[0];
  auto stage = [](FastSelect select, K_DWORD* op, K_DWORD* arg1, K_DWORD* arg2) {
    *op = select == kSelectModulate ? K_D3DTOP_MODULATE : K_D3DTOP_SELECTARG1;
    *arg1 = select == kSelectDiffuse ? K_D3DTA_DIFFUSE : K_D3DTA_TEXTURE;
    *arg2 = K_D3DTA_DIFFUSE;
  };
  stage(colour, &ts[K_D3DTSS_COLOROP], &ts[K_D3DTSS_COLORARG1], &ts[K_D3DTSS_COLORARG2]);
  stage(alpha, &ts[K_D3DTSS_ALPHAOP], &ts[K_D3DTSS_ALPHAARG1], &ts[K_D3DTSS_ALPHAARG2]);
  ts[K_D3DTSS_RESULTARG] = K_D3DTA_CURRENT;
  fixed->stageStates[1][K_D3DTSS_COLOROP] = K_D3DTOP_DISABLE;
  fixed->renderStates[K_D3DRS_SPECULARENABLE] = 0;
  VertexLayout layout;
  if (!DecodeVertexLayout(*fixed, &layout)) return false;
  if (layout.diffuse >= 0 && layout.diffuseType != K_D3DDECLTYPE_D3DCOLOR) return false;  // colours within 0..1
  DrawConfig dc;
  BuildConfig(*fixed, target, depth, layout, dc);
  bool textured = colour != kSelectDiffuse || alpha != kSelectDiffuse;
  return (!textured || dc.samplers[0].texture != nullptr) && FastPathApplies(dc, layout, primitiveType);
}

bool ValidView(const K_D3D9SurfaceView& v) { return v.bits && v.width > 0 && v.height > 0 && v.pitch > 0; }

}  // namespace
}  // namespace kd3d9

using namespace kd3d9;

namespace {

// floatTexCoords: the state is a pixel shader's stages (see DrawConfig).
K_HRESULT DrawPrimitives(const K_D3D9PipelineState& state, const K_D3D9DrawCall& call, const K_D3D9SurfaceView& target,
                         const K_D3D9SurfaceView* depth, bool floatTexCoords) {
  if (call.primitiveCount == 0 || call.primitiveCount > kMaxPrimitives || !call.vertices) return K_D3DERR_INVALIDCALL;
  // The copy of a mask screen through its mask takes a kernel of its own (KD3D9MaskCopy.cpp).
  if (gFastPaths.load() && K_D3D9DrawMaskCopy(state, call, target, depth)) return K_D3D_OK;
  K_UINT needed = VerticesFor(call.primitiveType, call.primitiveCount);
  if (needed == 0) return K_D3DERR_INVALIDCALL;
  VertexLayout layout;
  bool haveLayout = DecodeVertexLayout(state, &layout);
  // Pre-transformed vertices skip the vertex shader as they skip the fixed-function transform.
  bool vsActive = state.vertexShader != nullptr && !(haveLayout && layout.pretransformed);
  FastSelect shaderColour, shaderAlpha;
  if (state.pixelShader && !vsActive && haveLayout && gFastPaths.load() && ValidView(target) &&
      ShaderAsStageSelection(KShaderGetInfo(*state.pixelShader), &shaderColour, &shaderAlpha)) {
    auto fixed = std::make_unique<K_D3D9PipelineState>();
    if (ShaderAsStages(state, shaderColour, shaderAlpha, target, depth, call.primitiveType, fixed.get()))
      return DrawPrimitives(*fixed, call, target, depth, true);
  }
  if (state.pixelShader && gFastPaths.load() && K_D3D9DrawFilterShaped(state, call, target, depth)) return K_D3D_OK;
  ShaderInputMap shaderInputs;
  if (vsActive) {
    if (!state.vertexConstants || !DecodeShaderInputs(state, KShaderGetInfo(*state.vertexShader), &shaderInputs) ||
        call.vertexStride < shaderInputs.size)
      return K_D3DERR_INVALIDCALL;
    if (!haveLayout) {
      std::memset(&layout, 0, sizeof layout);
      layout.position = layout.normal = layout.diffuse = layout.specular = layout.psize = -1;
      for (int& t : layout.tex) t = -1;
    }
  } else if (!haveLayout || call.vertexStride < layout.size || layout.size == 0) {
    return K_D3DERR_INVALIDCALL;
  }
  if (state.pixelShader && !state.pixelConstants) return K_D3DERR_INVALIDCALL;
  if (!ValidView(target) || !K_D3D9IsRenderTargetFormat(target.format)) return K_D3DERR_INVALIDCALL;
  if (depth && (!ValidView(*depth) || !K_D3D9IsDepthFormat(depth->format))) return K_D3DERR_INVALIDCALL;
  if (state.pixelShader)
    for (const K_D3D9SurfaceView& extra : state.extraTargets)
      if (extra.bits && (!ValidView(extra) || !K_D3D9IsRenderTargetFormat(extra.format) ||
                         extra.width < target.width || extra.height < target.height))
        return K_D3DERR_INVALIDCALL;

  // Every vertex the draw reads must exist: indices are checked before anything is drawn.
  std::vector<K_UINT> indices(needed);
  if (call.indices) {
    if (call.indexBytes != 2 && call.indexBytes != 4) return K_D3DERR_INVALIDCALL;
    const K_BYTE* ib = static_cast<const K_BYTE*>(call.indices);
    K_ULONGLONG rangeEnd = K_ULONGLONG(call.minVertexIndex) + call.numVertices;
    for (K_UINT i = 0; i < needed; ++i) {
      K_UINT index =
          call.indexBytes == 2
              ? K_UINT(ib[2 * i] | (ib[2 * i + 1] << 8))
              : K_UINT(ib[4 * i] | (ib[4 * i + 1] << 8) | (ib[4 * i + 2] << 16) | (K_UINT(ib[4 * i + 3]) << 24));
      K_LONGLONG vertex = K_LONGLONG(index) + call.baseVertex;
      if (index < call.minVertexIndex || index >= rangeEnd || vertex < 0 || vertex >= K_LONGLONG(call.vertexCount))
        return K_D3DERR_INVALIDCALL;
      indices[i] = K_UINT(vertex);
    }
  } else {
    if (call.baseVertex < 0 || K_ULONGLONG(call.baseVertex) + needed > call.vertexCount) return K_D3DERR_INVALIDCALL;
    for (K_UINT i = 0; i < needed; ++i) indices[i] = K_UINT(call.baseVertex) + i;
  }

  DrawConfig dc;
  K_D3D9PipelineState local;  // a copy only when a texture must be snapshotted
  const K_D3D9PipelineState* st = &state;
  BuildConfig(*st, target, depth, layout, dc);
  if (!vsActive) dc.vertexShader = nullptr;
  std::vector<std::vector<K_BYTE>> copies;
  std::vector<std::vector<K_D3D9SurfaceView>> faceCopies;
  bool sampled = false;
  for (int s = 0; s < dc.stageCount; ++s) sampled = sampled || dc.samplers[s].texture;
  if (dc.pixelShader)
    for (const SamplerConfig& sc : dc.shaderSamplers) sampled = sampled || sc.texture;
  if (dc.vertexShader)
    for (const SamplerConfig& sc : dc.vertexSamplers) sampled = sampled || sc.texture;
  if (sampled) {
    std::memcpy(&local, &state, sizeof local);
    SnapshotOverlappingTextures(dc, local, copies, faceCopies);
    if (!copies.empty()) {
      st = &local;
      BuildConfig(*st, target, depth, layout, dc);
      if (!vsActive) dc.vertexShader = nullptr;
    }
  }
  if (dc.clip.left >= dc.clip.right || dc.clip.top >= dc.clip.bottom) return K_D3D_OK;
  dc.floatTexCoords = floatTexCoords;

  // Vertex stage: each vertex the draw uses, once. Indices may repeat and spread over a wide range: each distinct
  // vertex is found by sorting the positions by index, so the work and memory follow the number of indices, not
  // their range.
  std::vector<K_UINT> distinct;
  std::vector<K_UINT> slotOf(needed);
  if (call.indices) {
    std::vector<K_UINT> order(needed);
    for (K_UINT i = 0; i < needed; ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](K_UINT a, K_UINT b) { return indices[a] < indices[b]; });
    for (K_UINT k = 0; k < needed; ++k) {
      if (k == 0 || indices[order[k]] != indices[order[k - 1]]) distinct.push_back(indices[order[k]]);
      slotOf[order[k]] = K_UINT(distinct.size() - 1);
    }
  } else {
    distinct = indices;
    for (K_UINT i = 0; i < needed; ++i) slotOf[i] = i;
  }
  std::vector<ClipVertex> processed(distinct.size());
  const K_BYTE* vb = static_cast<const K_BYTE*>(call.vertices);
  if (vsActive) {
    if (!RunVertexShader(*st, dc, shaderInputs, vb, call.vertexStride, distinct, processed)) return K_D3D_OK;
  } else {
    VertexStage vs;
    PrepareVertexStage(*st, layout, &vs);
    for (K_SIZE_T i = 0; i < distinct.size(); ++i)
      RunVertexStage(vs, vb + K_SIZE_T(distinct[i]) * call.vertexStride, processed[i].p, processed[i].attr);
    if (dc.pixelShader) {
      AttributeLink link;
      BuildLink(nullptr, dc.psInfo, 1.0f, link);
      for (ClipVertex& v : processed) {
        float fixed[kAttrCount];
        std::memcpy(fixed, v.attr, sizeof fixed);
        link.Apply(fixed, v.attr);
      }
    }
  }
  auto vertex = [&](K_UINT i) -> const ClipVertex& { return processed[slotOf[i]]; };

  // Primitive set-up.
  std::vector<Prim> prims;
  std::vector<float> arena;
  std::vector<double> planeArena;
  prims.reserve(call.primitiveCount);
  DrawBuilder builder;
  builder.dc = &dc;
  builder.st = st;
  builder.pretransformed = layout.pretransformed;
  double extent = std::max<double>({double(st->viewport.Width), double(st->viewport.Height), 1.0});
  builder.guardClip = 262144.0 / extent;
  builder.prims = &prims;
  builder.arena = &arena;
  builder.planeArena = &planeArena;
  for (K_UINT n = 0; n < call.primitiveCount; ++n) {
    switch (call.primitiveType) {
      case K_D3DPT_POINTLIST: builder.Point(vertex(n)); break;
      case K_D3DPT_LINELIST: builder.Line(vertex(2 * n), vertex(2 * n + 1)); break;
      case K_D3DPT_LINESTRIP: builder.Line(vertex(n), vertex(n + 1)); break;
      case K_D3DPT_TRIANGLELIST: {
        const ClipVertex& first = vertex(3 * n);
        builder.Triangle(first, vertex(3 * n + 1), vertex(3 * n + 2), first);
        break;
      }
      case K_D3DPT_TRIANGLESTRIP:
        // Odd triangles swap their first two vertices to keep the winding; vertex n stays the flat colour's source.
        if (n & 1) {
          builder.Triangle(vertex(n + 1), vertex(n), vertex(n + 2), vertex(n));
        } else {
          builder.Triangle(vertex(n), vertex(n + 1), vertex(n + 2), vertex(n));
        }
        break;
      case K_D3DPT_TRIANGLEFAN: builder.Triangle(vertex(n + 1), vertex(n + 2), vertex(0), vertex(n + 1)); break;
      default: break;
    }
  }
  if (prims.empty()) return K_D3D_OK;

  bool fast = gFastPaths.load() && !vsActive && !dc.pixelShader && FastPathApplies(dc, layout, call.primitiveType);
  FastSpanFunction fastSpan = fast ? ChooseFastSpan(dc) : nullptr;
  i64 pixels = 0;
  int top = int(dc.clip.bottom), bottom = int(dc.clip.top) - 1;
  for (const Prim& p : prims) {
    if (p.kind == kPrimTriangle) pixels += i64(p.maxX - p.minX + 1) * (p.maxY - p.minY + 1);
    top = std::min(top, p.kind == kPrimTriangle ? p.minY : int(dc.clip.top));
    bottom = std::max(bottom, p.kind == kPrimTriangle ? p.maxY : int(dc.clip.bottom) - 1);
  }
  const BandSplit split = SplitDraw(top, bottom, pixels);
  auto job = [&](int index) {
    Band band = {index, split.bands};
    std::unique_ptr<PixelShaderRun> run;
    if (dc.pixelShader) {
      KShaderMachine* machine = ThreadMachine();
      if (!machine) return;
      run = std::make_unique<PixelShaderRun>(dc, machine);
    }
    for (const Prim& p : prims) {
      switch (p.kind) {
        case kPrimTriangle:
          if (run) RasterTriangleShaded(dc, *run, p, arena.data(), planeArena.data(), band);
          else RasterTriangle(dc, p, arena.data(), planeArena.data(), band, fastSpan);
          break;
        case kPrimLine: RasterLine(dc, run.get(), p, arena.data(), band); break;
        case kPrimPoint: RasterPoint(dc, run.get(), p, arena.data(), band); break;
      }
    }
  };
  if (split.bands > 1) {
    std::function<void(int)> work = job;
    std::lock_guard<std::mutex> lock(gPoolMutex);
    Pool().Run(split.bands, split.helpers, work);
  } else {
    job(0);
  }
  return K_D3D_OK;
}

}  // namespace

K_HRESULT K_D3D9DrawPrimitives(const K_D3D9PipelineState& state, const K_D3D9DrawCall& call,
                               const K_D3D9SurfaceView& target, const K_D3D9SurfaceView* depth) {
  return DrawPrimitives(state, call, target, depth, false);
}

void K_D3D9SetPipelineThreads(K_UINT count) { gThreads.store(count); }
K_UINT K_D3D9GetPipelineThreads() { return gThreads.load(); }
void K_D3D9SetPipelineFastPaths(bool enabled) { gFastPaths.store(enabled); }
