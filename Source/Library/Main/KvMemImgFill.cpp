// Filled rectangles and lines in one colour.
//
// Both brighten the colour by channel x brightness >> 8 (only when the brightness is not white), unlike flat
// triangles, which go through the ÷255 product table; then every pixel is combined by the flat rule of the blend
// mode (KvMemImgRasterPixel.h). Both refuse palette and alpha destinations, whose pixels are not 2 or 4 bytes of
// colour, and both clip to the draw area cut to the image.
//
// Lines run from the first point up to, not including, the second; clipping pulls the first point onto the first
// column or row inside the area and the second onto the first one outside it, along equations taken from the
// caller's points. Depends on KvMemImg, the shared pixel pipeline, the blit's SSE2 row loops and KvMath.
// Single-threaded; no allocation.
#include <algorithm>
#include <cstddef>
#include <type_traits>

#include "Library/Main/KvMath.h"
#include "Library/Main/KvMemImgBlitSimd.h"
#include "Library/Main/KvMemImgRaster.h"
#include "Library/Main/KvMemImgRasterPixel.h"

namespace {

using namespace raster;

template <class Fmt, class Op>
void FillRows(const FlatCall& fc, K_BYTE* first, int pitch, int w, int h) {
#if KV_BLIT_SIMD
  if constexpr (std::is_same_v<Op, FlatOp<Fmt16, 1>>) {
    // The translucent box of 16 bits: the blit's row loop of the same formula (each field d + p * (c - d) / 255,
    // truncating toward zero) over a row of the colour, eight pixels a step; the row's end per pixel.
    constexpr int kChunk = 64;
    alignas(16) K_BYTE colour[kChunk * 2];
    for (int i = 0; i < kChunk; ++i) StoreU16(colour + 2 * i, fc.Color);
    for (int y = 0; y < h; ++y) {
      K_BYTE* row = first + static_cast<std::ptrdiff_t>(y) * pitch;
      for (int x = 0; x < w; x += kChunk) {
        K_BYTE* d = row + 2 * x;
        const int n = std::min(kChunk, w - x);
        for (int i = blitsimd::DeltaRow16(d, colour, n, fc.Param); i < n; ++i)
          Fmt::Store(d + 2 * i, Op::Apply(fc, Fmt::Load(d + 2 * i)));
      }
    }
    return;
  }
#endif
  for (int y = 0; y < h; ++y) {
    K_BYTE* d = first + static_cast<std::ptrdiff_t>(y) * pitch;
    if constexpr (std::is_same_v<Op, FlatOp<Fmt, 0>>) {
      // A whole-row store; a 16-bit row of odd width ends with one 16-bit store, nothing past its last pixel.
      for (int x = 0; x < w; ++x, d += Fmt::Bytes) Fmt::Store(d, fc.Color);
    } else {
      for (int x = 0; x < w; ++x, d += Fmt::Bytes) Fmt::Store(d, Op::Apply(fc, Fmt::Load(d)));
    }
  }
}

// Brightened colour and flat call for a fill or a line; false when nothing is drawn.
bool PrepareShiftBrightCall(FlatCall& fc, const MEMIMG* destination, K_DWORD color) {
  if (!IsRasterDestination(destination)) return false;
  const int is32 = destination->Store->ColorType == MEMIMG_COLOR_X8R8G8B8;
  const K_DWORD c = is32 ? color : (color & 0xFFFF);  // a 16-bit colour is the low word
  return PrepareFlatCall(fc, is32, BrightenFlatColorByShift(c, is32));
}

// A line coordinate from its equation, truncated toward zero; values beyond the int range are pulled to its ends,
// which the clamps that follow treat like any other far value.
int LineCoordinate(double v) {
  if (v < -2147483648.0) v = -2147483648.0;
  if (v > 2147483647.0) v = 2147483647.0;
  return TruncateDoubleToInt(v);
}

template <class Fmt, class Op>
void StepLine(const FlatCall& fc, K_BYTE* d, int pitch, int ex, int ey) {
  const std::ptrdiff_t xStep = ex < 0 ? -Fmt::Bytes : Fmt::Bytes;
  const std::ptrdiff_t yStep = ey < 0 ? -static_cast<std::ptrdiff_t>(pitch) : pitch;
  const int ax = ex < 0 ? -ex : ex, ay = ey < 0 ? -ey : ey;
  // Ties are x-major; the minor coordinate steps only once the error reaches the major length.
  const std::ptrdiff_t majorStep = ax >= ay ? xStep : yStep, minorStep = ax >= ay ? yStep : xStep;
  const int major = std::max(ax, ay), minor = std::min(ax, ay);
  int e = 0;
  for (int i = 0; i < major; ++i) {
    Fmt::Store(d, Op::Apply(fc, Fmt::Load(d)));
    if (i + 1 == major) break;  // never step past the last pixel
    e += minor;
    d += majorStep;
    if (e >= major) {
      d += minorStep;
      e -= major;
    }
  }
}

}  // namespace

void DrawMemImgFilledRect(MEMIMG* destination, const K_RECT* rect, K_DWORD color) {
  if (!destination) return;
  K_RECT r = {0, 0, destination->Width, destination->Height};
  if (rect) {
    r.left = std::min(rect->left, rect->right);
    r.right = std::max(rect->left, rect->right);
    r.top = std::min(rect->top, rect->bottom);
    r.bottom = std::max(rect->top, rect->bottom);
  }
  const K_RECT area = RasterDrawArea(destination);
  ClipRectToRect(&r, &area);
  const int w = r.right - r.left, h = r.bottom - r.top;
  if (w <= 0 || h <= 0) return;
  FlatCall fc;
  if (!PrepareShiftBrightCall(fc, destination, color)) return;
  MemImgStore* ds = destination->Store;
  InvalidateMemImgDerivedPlanes(ds);
  WithFlatOp(fc, [&]<class Fmt, class Op>() {
    K_BYTE* first = destination->Pixels + static_cast<std::ptrdiff_t>(r.top) * ds->Pitch +
                    static_cast<std::ptrdiff_t>(r.left) * Fmt::Bytes;
    FillRows<Fmt, Op>(fc, first, ds->Pitch, w, h);
  });
}

void DrawMemImgLine(MEMIMG* destination, int x1, int y1, int x2, int y2, K_DWORD color) {
  if (!destination) return;
  const K_RECT area = RasterDrawArea(destination);
  // With an empty area the clamps below have no pixel inside it to pull the points onto.
  if (area.left == area.right || area.top == area.bottom) return;
  const long long L = area.left, T = area.top, R = area.right, B = area.bottom;
  // Early rejection; differences in 64 bits so that far points cannot wrap into the area.
  if (std::max(y1, y2) < T || std::min(y1, y2) >= B || std::min(x1, x2) >= R || std::max(x1, x2) < L) return;
  FlatCall fc;
  if (!PrepareShiftBrightCall(fc, destination, color)) return;

  // Equations from the caller's points: x = bx + kx * y and y = by + ky * x.
  const double kx = y1 == y2 ? 0.0 : (static_cast<double>(x2) - x1) / (static_cast<double>(y2) - y1);
  const double bx = x1 - kx * y1;
  const double ky = x1 == x2 ? 0.0 : (static_cast<double>(y2) - y1) / (static_cast<double>(x2) - x1);
  const double by = y1 - ky * x1;
  auto xAt = [&](long long yy) { return LineCoordinate(bx + kx * static_cast<double>(yy)); };
  auto yAt = [&](long long xx) { return LineCoordinate(by + ky * static_cast<double>(xx)); };

  long long px1 = x1, py1 = y1, px2 = x2, py2 = y2;
  if (px1 < L) px1 = L, py1 = yAt(L);
  else if (px1 >= R) px1 = R - 1, py1 = yAt(R - 1);
  if (px2 < L) px2 = L - 1, py2 = yAt(L - 1);
  else if (px2 >= R) px2 = R, py2 = yAt(R);
  if (py1 < T) py1 = T, px1 = xAt(T);
  else if (py1 >= B) py1 = B - 1, px1 = xAt(B - 1);
  if (py2 < T) py2 = T - 1, px2 = xAt(T - 1);
  else if (py2 >= B) py2 = B, px2 = xAt(B);
  px1 = std::clamp(px1, L, R - 1);
  py1 = std::clamp(py1, T, B - 1);
  px2 = std::clamp(px2, L - 1, R);
  py2 = std::clamp(py2, T - 1, B);

  const int ex = static_cast<int>(px2 - px1), ey = static_cast<int>(py2 - py1);
  if (ex == 0 && ey == 0) return;
  MemImgStore* ds = destination->Store;
  InvalidateMemImgDerivedPlanes(ds);
  WithFlatOp(fc, [&]<class Fmt, class Op>() {
    K_BYTE* d = destination->Pixels + static_cast<std::ptrdiff_t>(py1) * ds->Pitch +
                static_cast<std::ptrdiff_t>(px1) * Fmt::Bytes;
    StepLine<Fmt, Op>(fc, d, ds->Pitch, ex, ey);
  });
}

void DrawMemImgLines(MEMIMG* destination, const MemImgLineRecord* records, int count) {
  if (!records) return;
  for (int i = 0; i < count; ++i)
    DrawMemImgLine(destination, records[i].x1, records[i].y1, records[i].x2, records[i].y2, records[i].color);
}
