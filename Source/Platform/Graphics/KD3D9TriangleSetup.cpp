// Graphics family: the pipeline's triangle set-up (KD3D9TriangleSetup.h).
#include "Platform/Graphics/KD3D9TriangleSetup.h"

#include <cmath>
#include <utility>

namespace kd3d9 {

// The rectangle has an exclusive right and bottom. It is the viewport cut to the target, then to
// the scissor when scissor testing is on, then to the depth surface. It is held in long long so
// that X + Width cannot overflow.
ClipRect ClipRectangle(const K_D3D9PipelineState& state, const K_D3D9SurfaceView& target,
                       const K_D3D9SurfaceView* depth) {
  const K_D3DVIEWPORT9& vp = state.viewport;
  ClipRect r{vp.X, vp.Y, K_LONGLONG(vp.X) + vp.Width, K_LONGLONG(vp.Y) + vp.Height};
  r.right = std::min<long long>(r.right, target.width);
  r.bottom = std::min<long long>(r.bottom, target.height);
  if (state.renderStates[K_D3DRS_SCISSORTESTENABLE]) {
    r.left = std::max<long long>(r.left, state.scissor.left);
    r.top = std::max<long long>(r.top, state.scissor.top);
    r.right = std::min<long long>(r.right, state.scissor.right);
    r.bottom = std::min<long long>(r.bottom, state.scissor.bottom);
  }
  if (depth) {
    r.right = std::min<long long>(r.right, depth->width);
    r.bottom = std::min<long long>(r.bottom, depth->height);
  }
  // An empty intersection collapses to zero width or height rather than a negative one.
  r.right = std::max(r.right, r.left);
  r.bottom = std::max(r.bottom, r.top);
  return r;
}

// Each coordinate is snapped to 1/256 pixel, rounding halves up; x = 1.3 gives floor(333.3) = 333.
// A zero twice-area is rejected, and so is any area whose sign the cull mode removes. A negative
// area swaps vertices 1 and 2, and order keeps the original indices of the vertices.
bool OrientTriangle(const double x[3], const double y[3], K_DWORD cullMode, TriangleSetup* t) {
  for (int i = 0; i < 3; ++i) {
    t->X[i] = (long long)(std::floor(x[i] * 256.0 + 0.5));
    t->Y[i] = (long long)(std::floor(y[i] * 256.0 + 0.5));
    t->order[i] = i;
  }
  long long area = (t->X[1] - t->X[0]) * (t->Y[2] - t->Y[0]) - (t->Y[1] - t->Y[0]) * (t->X[2] - t->X[0]);
  if (area == 0) return false;
  if ((cullMode == K_D3DCULL_CW && area > 0) || (cullMode == K_D3DCULL_CCW && area < 0)) return false;
  t->face = area > 0 ? 1.0f : -1.0f;
  if (area < 0) {
    std::swap(t->order[1], t->order[2]);
    std::swap(t->X[1], t->X[2]);
    std::swap(t->Y[1], t->Y[2]);
    area = -area;
  }
  t->invArea = 1.0 / double(area);
  return true;
}

// Evaluated at a pixel P in 1/256 units, edge k gives dx * (Py - Yi) - dy * (Px - Xi). The factor
// 256 on a and b lets whole-pixel coordinates be used directly. Top-left edges get a bias of 0 and
// all other edges get 1.
bool SetUpEdges(const ClipRect& clip, TriangleSetup* t) {
  for (int k = 0; k < 3; ++k) {
    const int i = (k + 1) % 3, j = (k + 2) % 3;  // edge i -> j, opposite vertex k
    const long long dx = t->X[j] - t->X[i], dy = t->Y[j] - t->Y[i];
    t->a[k] = -256 * dy;
    t->b[k] = 256 * dx;
    t->c[k] = dy * t->X[i] - dx * t->Y[i];
    const bool topLeft = (dy == 0 && dx > 0) || dy < 0;
    t->bias[k] = topLeft ? 0 : 1;
  }
  const long long minX = std::min({t->X[0], t->X[1], t->X[2]}), maxX = std::max({t->X[0], t->X[1], t->X[2]});
  const long long minY = std::min({t->Y[0], t->Y[1], t->Y[2]}), maxY = std::max({t->Y[0], t->Y[1], t->Y[2]});
  // Taking the negated FloorDiv of the negated minimum rounds the minimum up, so 333 becomes pixel
  // 2. The maximum rounds down, so 700 also becomes pixel 2. The box is then clipped, with right -
  // 1 because right is exclusive.
  t->minX = int(std::max<long long>(-FloorDiv(-minX, 256), clip.left));
  t->maxX = int(std::min<long long>(FloorDiv(maxX, 256), clip.right - 1));
  t->minY = int(std::max<long long>(-FloorDiv(-minY, 256), clip.top));
  t->maxY = int(std::min<long long>(FloorDiv(maxY, 256), clip.bottom - 1));
  if (t->minX > t->maxX || t->minY > t->maxY) return false;
  // The attribute planes are anchored at vertex 0 after any swap, in pixels.
  t->planeX = double(t->X[0]) / 256.0;
  t->planeY = double(t->Y[0]) / 256.0;
  return true;
}

}  // namespace kd3d9
