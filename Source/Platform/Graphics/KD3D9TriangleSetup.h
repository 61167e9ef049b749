// Graphics family: the pipeline's triangle set-up, the one both rasterisers use (the general one of
// KD3D9PipelineRaster.cpp and the filter-shaped row kernels): the rectangle a draw may touch, snapping, culling and
// orientation, the edge functions with the top-left rule, the pixel bounds, the attribute planes' slopes, and the
// span of one row (rules in KD3D9Pipeline.h).
#pragma once

#include <algorithm>

#include "Platform/Graphics/KD3D9Pipeline.h"

namespace kd3d9 {

inline long long FloorDiv(long long n, long long d) {  // d > 0
  long long q = n / d;
  return (n % d != 0 && n < 0) ? q - 1 : q;
}

// The pixels a draw may touch, [left, right) x [top, bottom): the viewport inside the target, the scissor rectangle
// with SCISSORTESTENABLE, and the depth surface when one takes part (null: none). Empty rectangles have right ==
// left or bottom == top.
struct ClipRect {
  long long left, top, right, bottom;
};
ClipRect ClipRectangle(const K_D3D9PipelineState& state, const K_D3D9SurfaceView& target,
                       const K_D3D9SurfaceView* depth);

// A triangle on screen. Its vertices are snapped to 1/256 pixel and ordered so that the area is positive; edge k is
// opposite vertex k: E_k(px, py) = c[k] + a[k] px + b[k] py, and a pixel centre is covered when E_k >= bias[k] for
// every k (bias 0 on top and left edges, 1 elsewhere).
struct TriangleSetup {
  long long X[3], Y[3];  // snapped coordinates, in the oriented order
  long long a[3], b[3], c[3], bias[3];
  double invArea;
  int order[3];                // the given vertex each oriented vertex is
  float face;                  // +1 clockwise on screen as given, -1 counter-clockwise
  int minX, maxX, minY, maxY;  // pixel bounds inside the clip rectangle (inclusive)
  double planeX, planeY;       // vertex 0's snapped position in pixels: the attribute planes' origin
};

// Snaps the three screen positions (finite, inside the guard band), measures the area, culls (K_D3DCULL_) and
// orients: X, Y, order and face. False when the triangle draws nothing: zero area, or culled.
bool OrientTriangle(const double x[3], const double y[3], K_DWORD cullMode, TriangleSetup* t);

// The edge functions, 1 / area, the pixel bounds inside `clip` and the planes' origin of an oriented triangle.
// False when no pixel of the clip rectangle lies within its bounds.
bool SetUpEdges(const ClipRect& clip, TriangleSetup* t);

// An attribute's plane through the oriented vertices' values a0, a1, a2: its change along x and along y,
// (A_0 a0 + A_1 a1 + A_2 a2) / A with the edges' a (and b), in double in this order.
inline void PlaneSlopes(const TriangleSetup& t, double a0, double a1, double a2, double* alongX, double* alongY) {
  *alongX = (double(t.a[0]) * a0 + double(t.a[1]) * a1 + double(t.a[2]) * a2) * t.invArea;
  *alongY = (double(t.b[0]) * a0 + double(t.b[1]) * a1 + double(t.b[2]) * a2) * t.invArea;
}

// The vertices of triangle n of a list, strip or fan (a K_D3DPT_ type), in drawing order; returns the vertex whose
// colours flat shading takes. Odd strip triangles swap their first two vertices to keep the winding, and vertex n
// stays their flat colours' source; fan triangle n is drawn as n + 1, n + 2, 0.
inline K_UINT TriangleCorners(K_DWORD type, K_UINT n, K_UINT corner[3]) {
  switch (type) {
    case K_D3DPT_TRIANGLELIST:
      corner[0] = 3 * n, corner[1] = 3 * n + 1, corner[2] = 3 * n + 2;
      return 3 * n;
    case K_D3DPT_TRIANGLESTRIP:
      corner[0] = n & 1 ? n + 1 : n, corner[1] = n & 1 ? n : n + 1, corner[2] = n + 2;
      return n;
    default:  // K_D3DPT_TRIANGLEFAN
      corner[0] = n + 1, corner[1] = n + 2, corner[2] = 0;
      return n + 1;
  }
}

// The pixels [lo, hi] of row py the triangle covers (false: none), and the row's edge values e at px = 0 (all
// three, also for a row it does not cover: a pixel shader's helper lanes read them).
inline bool RowSpan(const TriangleSetup& t, int py, long long e[3], long long* lo, long long* hi) {
  for (int k = 0; k < 3; ++k) e[k] = t.c[k] + t.b[k] * py;
  *lo = t.minX;
  *hi = t.maxX;
  for (int k = 0; k < 3; ++k) {
    const long long need = t.bias[k] - e[k];  // a px >= need
    if (t.a[k] > 0) {
      *lo = std::max(*lo, -FloorDiv(-need, t.a[k]));
    } else if (t.a[k] < 0) {
      *hi = std::min(*hi, FloorDiv(-need, -t.a[k]));
    } else if (need > 0) {
      return false;
    }
  }
  return *lo <= *hi;
}

}  // namespace kd3d9
