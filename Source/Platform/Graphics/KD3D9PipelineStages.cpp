// Graphics family: the pipeline's fixed-function pixel stages (rules in KD3D9Pipeline.h): the texture stages (each
// operation written once, colour and alpha alike), the specular colour and fog, then the per-pixel tests (alpha,
// stencil, depth) and blending into the target, in floats. ShadePixel runs them all for one pixel of the general
// path; the shaded path (KD3D9PipelineShaded.cpp) takes the tests and blending after its shader.
#include <algorithm>
#include <cmath>

#include "Platform/Graphics/KD3D9PipelineDraw.h"

namespace kd3d9 {
namespace {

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

}  // namespace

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

namespace {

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

}  // namespace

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

}  // namespace kd3d9
