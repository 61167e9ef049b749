// Triangles into memory images, textured or in one colour, and four-corner drawing as two textured triangles.
//
// Positions and texture coordinates are 14.18 fixed point (18 fraction bits); positions get half a pixel so that
// an edge rounds to the nearest pixel. They wrap as unsigned 32-bit values, so coordinates outside -8192..8191
// give wrapped positions, but writes stay in the draw area and reads in the source. Leaving 14.18 divides and
// truncates toward zero: a vertex at row -1 lands on row 0, so a triangle reaching above the image can draw a row
// twice. There is no top-left rule: two triangles sharing an edge both draw its pixels.
//
// Depends on the memory-image records, draw state and tables (KvMemImg), the shared pixel pipeline
// (KvMemImgRasterPixel.h) and the number helpers (KvMath). Single-threaded; no allocation.
#include <algorithm>
#include <climits>
#include <cstddef>

#include "Library/Main/KvMath.h"
#include "Library/Main/KvMemImgRaster.h"
#include "Library/Main/KvMemImgRasterPixel.h"

namespace {

using namespace raster;

constexpr int kOne = 262144;  // 1.0 in 14.18
constexpr int kHalf = 131072;

// One edge segment of a side: start X and Y (14.18), whole rows, X step per row (14.18, wrapping).
struct Segment {
  K_DWORD X;
  int Y;
  int Rows;
  K_DWORD Slope;
};

struct TriangleSetup {
  Segment Left[2];
  Segment Right[2];
  int LeftFirst;   // 0 with two segments on the side, 1 with one
  int RightFirst;
  // Texture mapping: u at pixel (x, y) = (x - XRef) * Ux + (y - YRef) * Uy + URef, likewise v; wrapping.
  int XRef;
  int YRef;
  K_DWORD URef, VRef, Ux, Uy, Vx, Vy;
};

K_DWORD ToFixedPosition(int p) { return static_cast<K_DWORD>(p) * kOne + kHalf; }

// The 14.18 value as a signed number (the wrapped bits read as two's complement).
int AsSigned(K_DWORD v) { return static_cast<int>(v); }

// Sorts three indices by key with the exchange pass the rows depend on (ties keep its result: 1, 1, 0 gives 2, 1, 0).
void ExchangeSort(int order[3], const int key[3]) {
  for (int i = 0; i < 2; ++i)
    for (int j = i + 1; j < 3; ++j)
      if (key[order[i]] > key[order[j]]) {
        const int t = order[i];
        order[i] = order[j];
        order[j] = t;
      }
}

// A segment from (x0, y0) to (x1, y1), 14.18 positions with y1 > y0. The difference is formed in 64 bits, so the
// slope is exact for every pair of in-range positions; stepping then wraps.
Segment MakeSegment(int x0, int y0, int x1, int y1) {
  Segment s;
  s.X = static_cast<K_DWORD>(x0);
  s.Y = y0;
  s.Rows = static_cast<int>((static_cast<long long>(y1) - y0) / kOne);
  s.Slope = s.Rows > 0 ? static_cast<K_DWORD>((static_cast<long long>(x1) - x0) / s.Rows) : 0;
  return s;
}

// A double gradient that fits an int, or false.
bool GradientToInt(double g, K_DWORD& out) {
  if (!(g > -2147483649.0 && g < 2147483648.0)) return false;
  out = static_cast<K_DWORD>(TruncateDoubleToInt(g));
  return true;
}

// Edges, rows and (when textured) the texture gradients. False when nothing is drawn: zero area, or gradients
// beyond the 32-bit range (a very thin triangle with large texture coordinates).
bool SetUpTriangle(const int* vertices, bool textured, TriangleSetup& t) {
  int X[3], Y[3];
  K_DWORD U[3], V[3];
  for (int i = 0; i < 3; ++i) {
    X[i] = AsSigned(ToFixedPosition(vertices[4 * i]));
    Y[i] = AsSigned(ToFixedPosition(vertices[4 * i + 1]));
    U[i] = static_cast<K_DWORD>(vertices[4 * i + 2]) * kOne;
    V[i] = static_cast<K_DWORD>(vertices[4 * i + 3]) * kOne;
  }
  int byX[3] = {0, 1, 2};
  int byY[3] = {0, 1, 2};
  ExchangeSort(byX, X);
  ExchangeSort(byY, Y);

  // Whole-pixel differences from the leftmost vertex a; each is at most 16383 in size, so no product overflows.
  const int a = byX[0], b = byX[1], c = byX[2];
  auto pixels = [](long long from, long long to) { return static_cast<long long>((to - from) / kOne); };
  auto texels = [](K_DWORD from, K_DWORD to) {
    return (static_cast<long long>(AsSigned(to)) - AsSigned(from)) / kOne;
  };
  const long long xab = pixels(X[a], X[b]), yab = pixels(Y[a], Y[b]);
  const long long xac = pixels(X[a], X[c]), yac = pixels(Y[a], Y[c]);
  const long long det = yab * xac - yac * xab;
  if (det == 0) return false;
  if (textured) {
    const long long uab = texels(U[a], U[b]), vab = texels(V[a], V[b]);
    const long long uac = texels(U[a], U[c]), vac = texels(V[a], V[c]);
    const double scale = 262144.0 / static_cast<double>(det);
    if (!GradientToInt(static_cast<double>(yab * uac - yac * uab) * scale, t.Ux) ||
        !GradientToInt(static_cast<double>(uab * xac - xab * uac) * scale, t.Uy) ||
        !GradientToInt(static_cast<double>(yab * vac - vab * yac) * scale, t.Vx) ||
        !GradientToInt(static_cast<double>(vab * xac - vac * xab) * scale, t.Vy))
      return false;
    t.XRef = X[a] / kOne;
    t.YRef = Y[a] / kOne;
    t.URef = U[a];
    t.VRef = V[a];
  }

  const int vt = byY[0], vm = byY[1], vb = byY[2];
  if (Y[vt] == Y[vm]) {
    // Flat top; a tie in X makes the top vertex the left one.
    const int l = X[vt] <= X[vm] ? vt : vm;
    const int r = l == vt ? vm : vt;
    t.Left[1] = MakeSegment(X[l], Y[l], X[vb], Y[vb]);
    t.Right[1] = MakeSegment(X[r], Y[r], X[vb], Y[vb]);
    t.LeftFirst = t.RightFirst = 1;
  } else if (Y[vm] == Y[vb]) {
    const int l = X[vm] <= X[vb] ? vm : vb;
    const int r = l == vm ? vb : vm;
    t.Left[1] = MakeSegment(X[vt], Y[vt], X[l], Y[l]);
    t.Right[1] = MakeSegment(X[vt], Y[vt], X[r], Y[r]);
    t.LeftFirst = t.RightFirst = 1;
  } else {
    const double h1 = (static_cast<double>(Y[vm]) - Y[vt]) * (1.0 / kOne);
    const double h2 = (static_cast<double>(Y[vb]) - Y[vt]) * (1.0 / kOne);
    const double smid = (static_cast<double>(X[vm]) - X[vt]) / h1;
    const double slong = (static_cast<double>(X[vb]) - X[vt]) / h2;
    if (smid < slong) {
      t.Left[0] = MakeSegment(X[vt], Y[vt], X[vm], Y[vm]);
      t.Left[1] = MakeSegment(X[vm], Y[vm], X[vb], Y[vb]);
      t.Right[1] = MakeSegment(X[vt], Y[vt], X[vb], Y[vb]);
      t.LeftFirst = 0;
      t.RightFirst = 1;
    } else {
      // The lower right segment starts one 14.18 unit right of the middle vertex, its slope taken from there.
      const int xm1 = AsSigned(static_cast<K_DWORD>(X[vm]) + 1);
      t.Left[1] = MakeSegment(X[vt], Y[vt], X[vb], Y[vb]);
      t.Right[0] = MakeSegment(X[vt], Y[vt], X[vm], Y[vm]);
      t.Right[1] = MakeSegment(xm1, Y[vm], X[vb], Y[vb]);
      t.LeftFirst = 1;
      t.RightFirst = 0;
    }
  }
  for (int i = t.LeftFirst; i < 2; ++i)
    if (t.Left[i].Rows <= 0) return false;
  for (int i = t.RightFirst; i < 2; ++i)
    if (t.Right[i].Rows <= 0) return false;
  return true;
}

// Walks every row of the triangle, those outside the area included, and hands each clipped span to `span`
// (row, first column, pixel count). The bottom vertex's row is never drawn.
template <class Span>
void ScanTriangle(const TriangleSetup& t, const K_RECT& area, Span&& span) {
  int li = t.LeftFirst, ri = t.RightFirst;
  K_DWORD lx = t.Left[li].X, rx = t.Right[ri].X;
  K_DWORD ls = t.Left[li].Slope, rs = t.Right[ri].Slope;
  int lrows = t.Left[li].Rows, rrows = t.Right[ri].Rows;
  int y = t.Left[li].Y / kOne;
  for (;;) {
    int xl = AsSigned(lx) / kOne;
    const int xr = AsSigned(rx) / kOne;
    int count = xr - xl;
    if (xl < area.left) {
      count += xl - area.left;
      xl = area.left;
    }
    const int n = count + 1;
    if (y >= area.top && y < area.bottom && xl < area.right && n > 0)
      span(y, xl, n < area.right - xl ? n : area.right - xl);
    lx += ls;
    rx += rs;
    --rrows;
    --lrows;
    ++y;
    if (lrows == 0) {
      if (li == 1) return;
      li = 1;
      lx = t.Left[1].X;
      ls = t.Left[1].Slope;
      // The row restarts from the middle vertex; with a truncated negative start it repeats a row.
      y = t.Left[1].Y / kOne;
      lrows = t.Left[1].Rows;
    }
    if (rrows == 0) {
      if (ri == 1) return;
      ri = 1;
      rx = t.Right[1].X;
      rs = t.Right[1].Slope;
      rrows = t.Right[1].Rows;
    }
  }
}

template <class Step>
void DrawTexturedTriangle(const TexelCall& tc, const TriangleSetup& t, const K_RECT& area, MEMIMG* destination) {
  K_BYTE* const pixels = destination->Pixels;
  const int pitch = destination->Store->Pitch;
  const int dstBytes = tc.Is32 ? 4 : 2;
  int srcBytes;
  if constexpr (requires { Step::Bytes; }) srcBytes = Step::Bytes;
  else srcBytes = RasterTexelBytes(tc);
  ScanTriangle(t, area, [&](int y, int xl, int n) {
    // Each span starts afresh from the mapping, so no error carries from row to row.
    K_DWORD u = static_cast<K_DWORD>(xl - t.XRef) * t.Ux + static_cast<K_DWORD>(y - t.YRef) * t.Uy + t.URef;
    K_DWORD v = static_cast<K_DWORD>(xl - t.XRef) * t.Vx + static_cast<K_DWORD>(y - t.YRef) * t.Vy + t.VRef;
    K_BYTE* d = pixels + static_cast<std::ptrdiff_t>(y) * pitch + static_cast<std::ptrdiff_t>(xl) * dstBytes;
    for (int i = 0; i < n; ++i, d += dstBytes, u += t.Ux, v += t.Vx) {
      // Unsigned compares: negative positions fail too, nothing wraps or clamps.
      if (u >= tc.UEnd || v >= tc.VEnd) continue;
      const std::ptrdiff_t tx = u >> 18, ty = v >> 18;
      const K_BYTE* b = nullptr;
      if constexpr (Step::BlendRead == 1) b = tc.BlendPixels + ty * tc.BlendPitch + tx;
      if constexpr (Step::BlendRead == 2) b = tc.BlendPixels ? tc.BlendPixels + ty * tc.BlendPitch + tx : nullptr;
      Step::Draw(tc, tc.SrcPixels + ty * tc.SrcPitch + tx * srcBytes, b, d);
    }
  });
}

template <class Fmt, class Op>
void DrawFlatTriangle(const FlatCall& fc, const TriangleSetup& t, const K_RECT& area, MEMIMG* destination) {
  K_BYTE* const pixels = destination->Pixels;
  const int pitch = destination->Store->Pitch;
  ScanTriangle(t, area, [&](int y, int xl, int n) {
    K_BYTE* d = pixels + static_cast<std::ptrdiff_t>(y) * pitch + static_cast<std::ptrdiff_t>(xl) * Fmt::Bytes;
    for (int i = 0; i < n; ++i, d += Fmt::Bytes) Fmt::Store(d, Op::Apply(fc, Fmt::Load(d)));
  });
}

}  // namespace

void DrawMemImgTriangle(MEMIMG* destination, const MEMIMG* source, const int* vertices, int transFlag,
                        const MEMIMG* blendImage, K_DWORD color) {
  if (!destination || !vertices) return;
  MemImgStore* ds = destination->Store;
  if (source && source->Store->ColorType != ds->ColorType) return;
  if (!IsRasterDestination(destination)) return;
  const int is32 = ds->ColorType == MEMIMG_COLOR_X8R8G8B8;
  const K_RECT area = RasterDrawArea(destination);
  if (area.left == area.right || area.top == area.bottom) return;

  TriangleSetup t{};
  if (!SetUpTriangle(vertices, source != nullptr, t)) return;

  if (source) {
    if (!IsRasterSourceUsable(source, blendImage)) return;
    TexelCall tc;
    if (!PrepareTexelCall(tc, destination, source, transFlag, blendImage)) return;
    InvalidateMemImgDerivedPlanes(ds);
    WithTexelStep(tc, [&]<class Step>() { DrawTexturedTriangle<Step>(tc, t, area, destination); });
    return;
  }
  // A 16-bit colour lives in the low word; higher bits are not part of it.
  const K_DWORD c = is32 ? color : (color & 0xFFFF);
  FlatCall fc;
  if (!PrepareFlatCall(fc, is32, BrightenFlatColorByTable(c, is32))) return;
  InvalidateMemImgDerivedPlanes(ds);
  WithFlatOp(fc, [&]<class Fmt, class Op>() { DrawFlatTriangle<Fmt, Op>(fc, t, area, destination); });
}

void DrawMemImgQuad(MEMIMG* destination, const MEMIMG* source, const int* corners, int transFlag,
                    const MEMIMG* blendImage) {
  if (!destination || !source || !corners) return;
  long long minX = corners[0], maxX = corners[0], minY = corners[1], maxY = corners[1];
  for (int i = 1; i < 4; ++i) {
    minX = std::min<long long>(minX, corners[2 * i]);
    maxX = std::max<long long>(maxX, corners[2 * i]);
    minY = std::min<long long>(minY, corners[2 * i + 1]);
    maxY = std::max<long long>(maxY, corners[2 * i + 1]);
  }
  // The box with its margins only decides whether the quad can touch the area; the triangles clip themselves.
  auto toInt = [](long long v) { return static_cast<int>(std::clamp<long long>(v, INT_MIN, INT_MAX)); };
  K_RECT box = {toInt(minX - 2), toInt(minY - 2), toInt(maxX + 4), toInt(maxY + 4)};
  const K_RECT area = RasterDrawArea(destination);
  ClipRectToRect(&box, &area);
  if (box.left == box.right || box.top == box.bottom) return;

  const int w = source->Width, h = source->Height;
  const int uv[4][2] = {{0, 0}, {w, 0}, {0, h}, {w, h}};
  int vx[4][4];
  for (int i = 0; i < 4; ++i) {
    vx[i][0] = corners[2 * i];
    vx[i][1] = corners[2 * i + 1];
    vx[i][2] = uv[i][0];
    vx[i][3] = uv[i][1];
  }
  const int first[12] = {vx[0][0], vx[0][1], vx[0][2], vx[0][3], vx[1][0], vx[1][1],
                         vx[1][2], vx[1][3], vx[2][0], vx[2][1], vx[2][2], vx[2][3]};
  const int second[12] = {vx[1][0], vx[1][1], vx[1][2], vx[1][3], vx[2][0], vx[2][1],
                          vx[2][2], vx[2][3], vx[3][0], vx[3][1], vx[3][2], vx[3][3]};
  DrawMemImgTriangle(destination, source, first, transFlag, blendImage, 0);
  DrawMemImgTriangle(destination, source, second, transFlag, blendImage, 0);
}
