// Graphics family: the pipeline's general rasteriser (rules in KD3D9Pipeline.h): each triangle row by row over the
// rows of one band, every pixel's attributes by the 1/w rule or on the attribute planes of affine triangles, then
// the fixed-function stages (KD3D9PipelineStages.cpp) or, row by row, the draw's span kernel
// (KD3D9PipelineSpans.cpp); and lines and points, through the stages or the pixel shader. Pixel shaders over
// triangles take their own quads (KD3D9PipelineShaded.cpp). This per-pixel path is the oracle of every fast path.
#include <algorithm>
#include <cmath>

#include "Platform/Graphics/KD3D9PipelineShaded.h"

namespace kd3d9 {
namespace {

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

}  // namespace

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

namespace {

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

}  // namespace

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

}  // namespace kd3d9
