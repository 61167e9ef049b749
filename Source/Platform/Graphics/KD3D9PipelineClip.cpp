// Graphics family: the pipeline's primitive assembly and clipping (rules in KD3D9Pipeline.h): the points, lines and
// triangles of a call from its processed vertices, with their flat colours; transformed vertices clipped to
// 0 <= z <= w and to the guard band in clip space, pre-transformed ones to the guard band in screen space (their
// attributes premultiplied by rhw meanwhile, so that they stay linear); the viewport mapping; then each primitive
// as the rasterisers take it, triangles through the one set-up (KD3D9TriangleSetup.cpp) with their attribute
// planes when affine. Primitives with a NaN or infinite coordinate are dropped.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#include "Platform/Graphics/KD3D9PipelineDraw.h"

namespace kd3d9 {
namespace {

// Guard band: screen coordinates stay within +-2^20 pixels, so that snapped coordinates (8 fractional bits) and
// their edge-function products fit in 64 bits.
constexpr double kGuardScreen = 1048576.0;

// Clipping against planes dot(plane, p) >= 0 in clip space (transformed) or screen space (pre-transformed, where
// the attributes travel premultiplied by rhw so that they stay linear).
using Plane = double[5];  // a x + b y + c z + d w + e >= 0

// Sutherland–Hodgman clipping: for each plane it walks every edge a→b of the current polygon,
// keeps a when dist(a) >= 0 and adds the crossing point when a and b lie on opposite sides. Output
// alternates between in and scratch, and *result points at the buffer that holds the last pass.
// Returns the vertex count, or 0 once a pass leaves nothing, which also ends the loop early.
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
        // The signs of da and db differ here, so da - db is never 0. For example, da = 2 and db =
        // -6 give t = 0.25, which puts the new vertex on the plane a quarter of the way from a to
        // b. Attributes take the same t, which keeps them linear in the clipping space.
        double t = da / (da - db);
        ClipVertex& n = dst[out++];
        for (int k = 0; k < 4; ++k) n.p[k] = a.p[k] + (b.p[k] - a.p[k]) * t;
        for (int k = 0; k < kAttrCount; ++k) n.attr[k] = float(a.attr[k] + (b.attr[k] - a.attr[k]) * t);
      }
    }
    count = out;
    // The next plane reads this pass's output; after the last plane src holds the final polygon.
    std::swap(src, dst);
  }
  *result = src;
  return count;
}

// AssemblePrimitives sets every field, then calls Point, Line or Triangle once per primitive. Each
// Prim is appended to *prims, and it refers to its vertex attributes in *arena and its affine
// planes in *planeArena by offset, not by pointer.
struct DrawBuilder {
  const DrawConfig* dc;
  const K_D3D9PipelineState* st;
  bool pretransformed;
  // Set to 262144 / max(viewport width, height, 1). With a 1024-wide viewport this is 256, so x
  // stays within about 131584 pixels of vp.X, well inside kGuardScreen.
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
    // Pre-transformed vertices are tested on x and y only; their z and rhw are not bounded.
    if (pretransformed) return std::fabs(v.p[0]) <= kGuardScreen && std::fabs(v.p[1]) <= kGuardScreen;
    double w = v.p[3];
    return v.p[2] >= 0.0 && v.p[2] <= w && std::fabs(v.p[0]) <= guardClip * w && std::fabs(v.p[1]) <= guardClip * w;
  }

  // Fills rows (a, b, c, d, e) and returns their count. Transformed vertices get six planes: z >=
  // 0, w - z >= 0 and g*w ± x, g*w ± y >= 0. Pre-transformed vertices get four: kGuardScreen ± x,
  // ± y >= 0, with no depth planes.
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
    // q is the stored rhw. The forward pass multiplies by it; the backward pass divides, but
    // leaves the attributes as they are when q is 0.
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
    // A perspective divide followed by the viewport map: NDC x -1..1 becomes X..X+Width, y is
    // flipped, and z 0..1 becomes MinZ..MaxZ. For example, Width 640, X 0 and NDC x 0.5 give
    // (1.5)*320 = 480. 1/w is kept as rhw.
    double q = 1.0 / v.p[3];
    out[0] = double(vp.X) + (1.0 + v.p[0] * q) * double(vp.Width) * 0.5;
    out[1] = double(vp.Y) + (1.0 - v.p[1] * q) * double(vp.Height) * 0.5;
    out[2] = double(vp.MinZ) + v.p[2] * q * (double(vp.MaxZ) - double(vp.MinZ));
    out[3] = q;
  }

  // Appends kAttrCount floats per vertex and returns the offset of the first one. Offsets stay
  // valid when the arena reallocates as it grows.
  K_UINT Store(const ClipVertex* const* v, int n) {
    K_UINT at = K_UINT(arena->size());
    for (int i = 0; i < n; ++i) arena->insert(arena->end(), v[i]->attr, v[i]->attr + kAttrCount);
    return at;
  }

  // OrientTriangle applies culling (false drops the triangle) and fills p.order, so culled
  // triangles also yield no wireframe lines or points. Solid triangles are then reordered, set up
  // against the clip rectangle and given depth slopes. Their attributes are stored in that same
  // order.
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
        // Point and wireframe fill use the unreordered corners. Wireframe edges go 0→1, 1→2, 2→0
        // with lastPixel off, and each carries the triangle's flat colours.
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
    // Equal q at all corners means no perspective, so attributes can be evaluated from planes
    // rather than per-pixel division.
    p.affine = p.q[0] == p.q[1] && p.q[1] == p.q[2];
    p.planes = 0;
    if (p.affine) {
      p.planes = K_UINT(planeArena->size());
      // Zero-filled room for every attribute keeps the index 2*a valid for any a. Only attributes
      // in attrList get real x and y slopes; the rest stay 0.
      planeArena->resize(planeArena->size() + 2 * kAttrCount, 0.0);
      double* planes = planeArena->data() + p.planes;
      for (int k = 0; k < dc->attrListCount; ++k) {
        int a = dc->attrList[k];
        PlaneSlopes(p, stored[0]->attr[a], stored[1]->attr[a], stored[2]->attr[a], &planes[2 * a], &planes[2 * a + 1]);
      }
    }
    prims->push_back(p);
  }

  // No clipping happens here. A line is dropped only when an endpoint's screen x or y is not
  // finite.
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

  // Both endpoints and both stored attribute copies are the same vertex.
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

  // Reads two groups of 4 floats at the flatSource offsets. By default these are diffuse and
  // specular; with a pixel shader they are its colour inputs at 4 * slot.
  void FlatOf(const ClipVertex& v, float flat[8]) const {
    for (int i = 0; i < 4; ++i) {
      flat[i] = v.attr[dc->flatSource[0] + i];
      flat[4 + i] = v.attr[dc->flatSource[1] + i];
    }
  }

  // The flat colours come from the vertex TriangleCorners chose, not from corner a. Triangles
  // fully inside the guard skip clipping.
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
    // The clipped polygon is split as a fan around out[0]. For example, n = 5 gives (0,1,2),
    // (0,2,3) and (0,3,4); n < 3 yields nothing.
    for (int i = 1; i + 1 < n; ++i) EmitTriangle(out[0], out[i], out[i + 1], flat);
  }

  // The segment is clipped in place. When both ends are outside a plane the line is dropped; when
  // one end is outside, that end is replaced by the crossing point. Flat colours come from the
  // first vertex.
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

  // Points are not clipped: a point whose centre is outside the guard (or, transformed, outside 0
  // <= z <= w) is dropped whole.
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
    // For example, size 0.5 with pointMin 1 and pointMax 64 becomes 1.
    prims->back().pointSize = std::min(std::max(size, dc->pointMin), dc->pointMax);  // NaN takes the minimum
    // NaN is the only value unequal to itself. std::max and std::min return a NaN first argument
    // unchanged, so this test is what replaces it.
    if (!(prims->back().pointSize == prims->back().pointSize)) prims->back().pointSize = dc->pointMin;
  }
};

}  // namespace

// The n-th index position resolves through slotOf to its processed vertex. Clipping may emit
// several triangles per primitive, so the reserve is a starting size only. Unknown primitive types
// emit nothing.
void AssemblePrimitives(const DrawConfig& dc, const K_D3D9PipelineState& state, bool pretransformed,
                        const K_D3D9DrawCall& call, const std::vector<ClipVertex>& processed,
                        const std::vector<K_UINT>& slotOf, PrimitiveList* out) {
  out->prims.reserve(call.primitiveCount);
  DrawBuilder builder;
  builder.dc = &dc;
  builder.st = &state;
  builder.pretransformed = pretransformed;
  double extent = std::max<double>({double(state.viewport.Width), double(state.viewport.Height), 1.0});
  builder.guardClip = 262144.0 / extent;
  builder.prims = &out->prims;
  builder.arena = &out->arena;
  builder.planeArena = &out->planeArena;
  auto vertex = [&](K_UINT i) -> const ClipVertex& { return processed[slotOf[i]]; };
  for (K_UINT n = 0; n < call.primitiveCount; ++n) {
    switch (call.primitiveType) {
      case K_D3DPT_POINTLIST: builder.Point(vertex(n)); break;
      case K_D3DPT_LINELIST: builder.Line(vertex(2 * n), vertex(2 * n + 1)); break;
      case K_D3DPT_LINESTRIP: builder.Line(vertex(n), vertex(n + 1)); break;
      case K_D3DPT_TRIANGLELIST:
      case K_D3DPT_TRIANGLESTRIP:
      case K_D3DPT_TRIANGLEFAN: {
        K_UINT corner[3];
        const K_UINT flat = TriangleCorners(call.primitiveType, n, corner);
        builder.Triangle(vertex(corner[0]), vertex(corner[1]), vertex(corner[2]), vertex(flat));
        break;
      }
      default: break;
    }
  }
}

}  // namespace kd3d9
