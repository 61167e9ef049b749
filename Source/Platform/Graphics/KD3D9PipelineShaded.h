// Graphics family: the pipeline's pixel shaders over quads (KD3D9PipelineShaded.cpp): the registers of each band
// thread, and the run that collects the 2x2 quads of a primitive and shades them kShaderMaxQuads at a time.
#pragma once

#include <emmintrin.h>

#include "Platform/Graphics/KD3D9PipelineDraw.h"

namespace kd3d9 {

// The registers of the calling thread (each band thread has its own), freed when the thread ends; null when out of
// memory.
KShaderMachine* ThreadMachine();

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

  PixelShaderRun(const DrawConfig& config, KShaderMachine* m);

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

  // Runs the shader on the quads collected and resolves their pixels.
  void Flush();
};

// A triangle through the pixel shader over the rows of one band: every 2x2 quad (at even coordinates) with a covered
// pixel runs whole.
void RasterTriangleShaded(const DrawConfig& dc, PixelShaderRun& run, const Prim& p, const float* arena,
                          const double* planeArena, const Band& band);

}  // namespace kd3d9
