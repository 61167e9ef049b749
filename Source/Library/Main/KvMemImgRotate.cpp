// Rotated and scaled drawing of a whole memory image about its centre texel.
//
// An unmirrored draw walks the turned picture's bounding rectangle (two pixels of margin before, four after,
// clipped to the draw area), maps each destination pixel back to a 14.18 source position and draws it when that
// position lies inside the source; a mirrored draw hands the turned corners, in mirrored order, to DrawMemImgQuad.
// The set-up rounds to single precision where the picture depends on it (angle factors, half extents, products,
// quotients) and refuses a draw whose numbers would leave the 32-bit range: a scale of 0, a scale or angle that is
// not finite, an extreme scale or a far centre.
//
// The row tables (MemImgRowTables) hold the start of every source and blend-image row; they start at 4096 rows and
// grow to the tallest source drawn. Not re-entrant. Depends on KvMemImg, the shared pixel pipeline, KvMath and the
// tracked allocator.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstddef>

#include "Library/Main/KvMath.h"
#include "Library/Main/KvMemImgRaster.h"
#include "Library/Main/KvMemImgRasterPixel.h"
#include "Library/Main/KvMemory.h"

namespace {

using namespace raster;

constexpr int kOne = 262144;
constexpr int kFixedRows = 4096;

struct MemImgRowTables {
  const K_BYTE* FixedSource[kFixedRows];
  const K_BYTE* FixedBlend[kFixedRows];
  const K_BYTE** Source = FixedSource;
  const K_BYTE** Blend = FixedBlend;
  int Capacity = kFixedRows;
};
MemImgRowTables g_MemImgRowTables;

// Makes room for `rows` rows; false (tables unchanged) when the memory cannot be had.
bool ReserveRowTables(int rows) {
  MemImgRowTables& rt = g_MemImgRowTables;
  if (rows <= rt.Capacity) return true;
  const long long bytes = static_cast<long long>(rows) * static_cast<long long>(sizeof(const K_BYTE*));
  if (bytes > INT_MAX) return false;
  auto* source = static_cast<const K_BYTE**>(KV_ALLOC(static_cast<int>(bytes)));
  auto* blend = static_cast<const K_BYTE**>(KV_ALLOC(static_cast<int>(bytes)));
  if (!source || !blend) {
    FreeMemory(source);
    FreeMemory(blend);
    return false;
  }
  ReleaseMemImgRowTables();
  rt.Source = source;
  rt.Blend = blend;
  rt.Capacity = rows;
  return true;
}

// A float that truncates to an int, or false.
bool FloatToInt(float f, int& out) {
  if (!(f > -2147483649.0f && f < 2147483648.0f)) return false;
  out = TruncateFloatToInt(f);
  return true;
}

// The quotient of an integer product by the scale, rounded to single precision, truncated.
bool ScaledToInt(long long product, float scale, int& out) {
  return FloatToInt(static_cast<float>(static_cast<double>(product) / static_cast<double>(scale)), out);
}

struct RotatedWalk {
  K_BYTE* Dst;        // first pixel of the clipped rectangle
  int DstPitch;
  int W, H;           // clipped rectangle
  K_DWORD U0, V0;     // source position of its top-left pixel
  K_DWORD Ux, Vx;     // per pixel to the right
  K_DWORD Uy, Vy;     // per row
};

template <class Step>
void ScanRotated(const TexelCall& tc, const RotatedWalk& wk, int dstBytes) {
  const K_BYTE* const* srcRows = g_MemImgRowTables.Source;
  const K_BYTE* const* blendRows = g_MemImgRowTables.Blend;
  int srcBytes;
  if constexpr (requires { Step::Bytes; }) srcBytes = Step::Bytes;
  else srcBytes = RasterTexelBytes(tc);
  K_DWORD urow = wk.U0, vrow = wk.V0;
  for (int row = 0; row < wk.H; ++row, urow += wk.Uy, vrow += wk.Vy) {
    K_BYTE* d = wk.Dst + static_cast<std::ptrdiff_t>(row) * wk.DstPitch;
    K_DWORD u = urow, v = vrow;
    for (int i = 0; i < wk.W; ++i, d += dstBytes, u += wk.Ux, v += wk.Vx) {
      // Unsigned compares: negative positions and positions on the right or bottom edge fail.
      if (u >= tc.UEnd || v >= tc.VEnd) continue;
      const std::size_t tx = u >> 18, ty = v >> 18;
      const K_BYTE* b = nullptr;
      if constexpr (Step::BlendRead == 1) b = blendRows[ty] + tx;
      if constexpr (Step::BlendRead == 2) b = tc.HasBlend ? blendRows[ty] + tx : nullptr;
      Step::Draw(tc, srcRows[ty] + tx * srcBytes, b, d);
    }
  }
}

}  // namespace

void ReleaseMemImgRowTables() {
  MemImgRowTables& rt = g_MemImgRowTables;
  if (rt.Source != rt.FixedSource) FreeMemory(rt.Source);
  if (rt.Blend != rt.FixedBlend) FreeMemory(rt.Blend);
  rt.Source = rt.FixedSource;
  rt.Blend = rt.FixedBlend;
  rt.Capacity = kFixedRows;
}

void DrawMemImgRotated(MEMIMG* destination, const MEMIMG* source, int x, int y, float angle, float scale,
                       int transFlag, int mirrorFlag, const MEMIMG* blendImage) {
  if (!destination || !source) return;
  MemImgStore* ds = destination->Store;
  if (source->Store->ColorType != ds->ColorType || ds->HasPalette || ds->HasAlpha) return;
  if (!std::isfinite(angle) || !std::isfinite(scale) || scale == 0.0f) return;
  if (!IsRasterSourceUsable(source, blendImage)) return;
  const int W = source->Width, H = source->Height;

  // Angle factors in units of 1/262144: the inverse mapping's first, then the forward corners'.
  float sn, cs;
  SinCosFloat(-angle, &sn, &cs);
  const int sInv = TruncateFloatToInt(sn * 262144.0f);
  const int cInv = TruncateFloatToInt(cs * 262144.0f);
  SinCosFloat(angle, &sn, &cs);
  const int s = TruncateFloatToInt(sn * 262144.0f);
  const int c = TruncateFloatToInt(cs * 262144.0f);

  const float hw = static_cast<float>(W) * scale * 0.5f;
  const float hh = static_cast<float>(H) * 0.5f * scale;
  const float chw = static_cast<float>(c) * hw, shw = static_cast<float>(s) * hw;
  const float chh = static_cast<float>(c) * hh, shh = static_cast<float>(s) * hh;
  // Corners TL, BL, BR, TR as offsets from the centre, x then y.
  const float offsets[8] = {shh - chw, -chh - shw, -chw - shh, chh - shw, chw - shh, chh + shw, chw + shh, shw - chh};
  int corner[8];
  for (int i = 0; i < 8; ++i) {
    int o;
    if (!FloatToInt(offsets[i], o)) return;
    const long long v = static_cast<long long>(i % 2 == 0 ? x : y) * kOne + o;
    if (v < INT_MIN || v > INT_MAX) return;  // a corner outside 14.18
    corner[i] = static_cast<int>(v);
  }

  if (mirrorFlag) {
    // TR, TL, BR, BL: the source's left edge lands on the turned right edge.
    const int order[4] = {3, 0, 2, 1};
    int points[8];
    for (int i = 0; i < 4; ++i) {
      points[2 * i] = corner[2 * order[i]] / kOne;
      points[2 * i + 1] = corner[2 * order[i] + 1] / kOne;
    }
    DrawMemImgQuad(destination, source, points, transFlag, blendImage);
    return;
  }
  if (!IsRasterDestination(destination)) return;

  int ux, vx;
  if (!FloatToInt(static_cast<float>(static_cast<double>(c) / scale), ux) ||
      !FloatToInt(static_cast<float>(static_cast<double>(sInv) / scale), vx))
    return;

  int xmin = corner[0], xmax = corner[0], ymin = corner[1], ymax = corner[1];
  for (int i = 1; i < 4; ++i) {
    xmin = std::min(xmin, corner[2 * i]);
    xmax = std::max(xmax, corner[2 * i]);
    ymin = std::min(ymin, corner[2 * i + 1]);
    ymax = std::max(ymax, corner[2 * i + 1]);
  }
  K_RECT box = {xmin / kOne - 2, ymin / kOne - 2, xmax / kOne + 4, ymax / kOne + 4};
  const K_RECT area = RasterDrawArea(destination);
  ClipRectToRect(&box, &area);
  if (box.left == box.right || box.top == box.bottom) return;
  const int w = box.right - box.left, h = box.bottom - box.top;

  // Source position of a destination pixel, from 64-bit products so that a centre far from the pixel stays exact.
  const K_DWORD uCentre = (static_cast<K_DWORD>(W) >> 1) << 18, vCentre = (static_cast<K_DWORD>(H) >> 1) << 18;
  auto position = [&](int px, int py, int& u, int& v) {
    const long long ox = static_cast<long long>(px) - x, oy = static_cast<long long>(py) - y;
    return ScaledToInt(ox * cInv - oy * sInv, scale, u) && ScaledToInt(oy * cInv + ox * sInv, scale, v);
  };
  int uTop, vTop, uBottom, vBottom;
  if (!position(box.left, box.top, uTop, vTop) || !position(box.left, box.bottom, uBottom, vBottom)) return;

  TexelCall tc;
  if (!PrepareTexelCall(tc, destination, source, transFlag, blendImage)) return;
  if (!ReserveRowTables(H)) return;
  MemImgRowTables& rt = g_MemImgRowTables;
  for (int j = 0; j < H; ++j) {
    rt.Source[j] = source->Pixels + static_cast<std::ptrdiff_t>(j) * source->Store->Pitch;
    if (blendImage) rt.Blend[j] = blendImage->Pixels + static_cast<std::ptrdiff_t>(j) * blendImage->Store->Pitch;
  }

  RotatedWalk wk;
  const int dstBytes = tc.Is32 ? 4 : 2;
  wk.Dst = destination->Pixels + static_cast<std::ptrdiff_t>(box.top) * ds->Pitch +
           static_cast<std::ptrdiff_t>(box.left) * dstBytes;
  wk.DstPitch = ds->Pitch;
  wk.W = w;
  wk.H = h;
  wk.U0 = static_cast<K_DWORD>(uTop) + uCentre;
  wk.V0 = static_cast<K_DWORD>(vTop) + vCentre;
  wk.Ux = static_cast<K_DWORD>(ux);
  wk.Vx = static_cast<K_DWORD>(vx);
  // Row steps: the left column's change over the rectangle's height, divided evenly (truncating).
  wk.Uy = static_cast<K_DWORD>((static_cast<long long>(uBottom) - uTop) / h);
  wk.Vy = static_cast<K_DWORD>((static_cast<long long>(vBottom) - vTop) / h);

  InvalidateMemImgDerivedPlanes(ds);
  WithTexelStep(tc, [&]<class Step>() { ScanRotated<Step>(tc, wk, dstBytes); });
}
