// Rotated and scaled drawing of a whole memory image about its centre texel.
//
// An unmirrored draw walks the turned picture's bounding rectangle (two pixels of margin before, four after,
// clipped to the draw area), maps each destination pixel back to a 14.18 source position and draws it when that
// position lies inside the source; a mirrored draw hands the turned corners, in mirrored order, to DrawMemImgQuad.
// Each row's pixels inside the source form one run, found from the row's first position and step, and only the run
// is walked; the common translucent settings draw it several pixels a step (the blit's SSE2 loops, same integers).
// The reference step walks the whole rectangle with a test per pixel, and so checks the runs.
// The set-up rounds to single precision where the picture depends on it (angle factors, half extents, products,
// quotients) and refuses a draw whose numbers would leave the 32-bit range: a scale of 0, a scale or angle that is
// not finite, an extreme scale or a far centre.
//
// The row tables (MemImgRowTables) hold the start of every source and blend-image row; they start at 4096 rows and
// grow to the tallest source drawn. Not re-entrant. Depends on KvMemImg, the shared pixel pipeline, the blit's SSE2
// row loops, KvMath and the tracked allocator.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "Library/Main/KvMath.h"
#include "Library/Main/KvMemImgBlitSimd.h"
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
  int DstBytes;       // 4 or 2
};

// The pixels i of [0, n) whose position a + i * step (32 bits, wrapping) lies below end (at most 2^31), as [lo, hi).
// Seen as signed numbers the positions run in one direction, so the pixels inside form one run; false when a row's
// positions leave the signed range, where the wrap could break the run (the caller then tests every pixel).
bool InsideRun(K_DWORD a, K_DWORD step, K_DWORD end, int n, int& lo, int& hi) {
  const long long first = static_cast<std::int32_t>(a), dt = static_cast<std::int32_t>(step);
  const long long last = first + dt * (n - 1);
  if (last < INT32_MIN || last > INT32_MAX) return false;
  const long long e = end;
  // Smallest i >= 0 with t_i >= bound for a rising row, or with t_i < bound for a falling one.
  auto rising = [&](long long bound) { return first >= bound ? 0 : (bound - first + dt - 1) / dt; };
  auto falling = [&](long long bound) { return first < bound ? 0 : (first - bound) / -dt + 1; };
  long long l, h;
  if (dt > 0) {
    l = rising(0);
    h = rising(e);
  } else if (dt < 0) {
    l = falling(e);
    h = falling(0);
  } else {
    const bool in = first >= 0 && first < e;
    l = 0;
    h = in ? n : 0;
  }
  lo = static_cast<int>(std::clamp<long long>(l, 0, n));
  hi = static_cast<int>(std::clamp<long long>(h, lo, n));
  return true;
}

// The several-pixels-a-step loop of a step over n texels lying back to back at `texels`, drawing the longest prefix
// it can and returning its length; 0 where no loop serves the settings. The loops are the blit's, whose formulas
// for these settings are the textured step's: mode 0 over an alpha source, the plain and keyed copy, and the 32-bit
// modes with a constant parameter over a source without alpha.
template <class Step>
int TexelRow(const TexelCall& tc, const K_BYTE* texels, K_BYTE* d, int n) {
#if KV_BLIT_SIMD
  if constexpr (requires { Step::BlendMode; }) {
    using Fmt = typename Step::Format;
    constexpr bool trans = Step::HasTrans;
    if constexpr (Step::HasBlend || Step::HasBright) {
      return 0;
    } else if constexpr (Step::Source == TexelAlpha && Step::BlendMode == 0) {
      if constexpr (Fmt::Is32) return blitsimd::AlphaMixRow32<trans>(d, texels, n);
      else return blitsimd::AlphaMixRow16<trans>(d, texels, n);
    } else if constexpr (Step::Source == TexelDirect && Step::BlendMode == 0) {
      // A transparent colour wider than a 16-bit pixel never matches one.
      if (!trans || (!Fmt::Is32 && tc.TransColor > 0xFFFF)) {
        std::memcpy(d, texels, static_cast<std::size_t>(n) * Fmt::Bytes);
        return n;
      }
      return blitsimd::KeyedCopyRow<Fmt::Bytes>(d, texels, n, tc.TransColor);
    } else if constexpr (Step::Source == TexelDirect && Fmt::Is32 && Step::BlendMode != 0) {
      return blitsimd::ModeRow32<Step::BlendMode, trans>(d, texels, n, tc.Param, tc.TransColor);
    }
  }
#endif
  (void)tc, (void)texels, (void)d, (void)n;
  return 0;
}

template <class Step>
constexpr bool HasTexelRow() {
#if KV_BLIT_SIMD
  if constexpr (requires { Step::BlendMode; })
    return !Step::HasBlend && !Step::HasBright && Step::Source != TexelPalette &&
           (Step::BlendMode == 0 || (Step::Source == TexelDirect && Step::Format::Is32));
#endif
  return false;
}

// Every pixel of the rectangle, each one's position tested: the reference walk, and the rows whose positions wrap.
template <class Step>
void ScanRotatedPixels(const TexelCall& tc, const RotatedWalk& wk, int srcBytes, K_BYTE* d, K_DWORD u, K_DWORD v,
                       int n) {
  const K_BYTE* const* srcRows = g_MemImgRowTables.Source;
  const K_BYTE* const* blendRows = g_MemImgRowTables.Blend;
  for (int i = 0; i < n; ++i, d += wk.DstBytes, u += wk.Ux, v += wk.Vx) {
    // Unsigned compares: negative positions and positions on the right or bottom edge fail.
    if (u >= tc.UEnd || v >= tc.VEnd) continue;
    const std::size_t tx = u >> 18, ty = v >> 18;
    const K_BYTE* b = nullptr;
    if constexpr (Step::BlendRead == 1) b = blendRows[ty] + tx;
    if constexpr (Step::BlendRead == 2) b = tc.HasBlend ? blendRows[ty] + tx : nullptr;
    Step::Draw(tc, srcRows[ty] + tx * srcBytes, b, d);
  }
}

// The run of a row that lies inside the source: no position tests. Where a several-pixels loop serves the settings,
// it runs over the source row itself when the row walks it texel by texel (unturned at scale 1), else over the
// texels gathered into a small buffer.
template <class Step>
void ScanRotatedRun(const TexelCall& tc, const RotatedWalk& wk, int srcBytes, K_BYTE* d, K_DWORD u, K_DWORD v,
                    int n) {
  const K_BYTE* const* srcRows = g_MemImgRowTables.Source;
  const K_BYTE* const* blendRows = g_MemImgRowTables.Blend;
  if constexpr (HasTexelRow<Step>()) {
    constexpr int bytes = Step::Bytes;
    if (wk.Ux == kOne && wk.Vx == 0) {
      const K_BYTE* s = srcRows[v >> 18] + static_cast<std::size_t>(u >> 18) * bytes;
      const int done = TexelRow<Step>(tc, s, d, n);
      for (int i = done; i < n; ++i) Step::Draw(tc, s + i * bytes, nullptr, d + i * wk.DstBytes);
      return;
    }
    constexpr int kChunk = 64;
    alignas(16) K_BYTE texels[kChunk * bytes];
    for (int start = 0; start < n; start += kChunk) {
      const int m = std::min(kChunk, n - start);
      if constexpr (Step::Source == TexelAlpha && Step::BlendMode == 0 && Step::HasTrans) {
        // Unturned, the chunk reads one stretch of one source row; clear texels leave the target as it is, so a
        // clear stretch (a frame's middle, scaled up) is passed over unread.
        if (wk.Vx == 0) {
          const K_DWORD last = u + static_cast<K_DWORD>(m - 1) * wk.Ux;
          const K_DWORD first = std::min(u >> 18, last >> 18), end = std::max(u >> 18, last >> 18) + 1;
          if (blitsimd::AlphaClear(srcRows[v >> 18] + first * 4, static_cast<int>(end - first),
                                   Step::Format::Is32 ? 3 : 2)) {
            u = last + wk.Ux;
            continue;
          }
        }
      }
      for (int i = 0; i < m; ++i, u += wk.Ux, v += wk.Vx)
        std::memcpy(texels + i * bytes, srcRows[v >> 18] + static_cast<std::size_t>(u >> 18) * bytes, bytes);
      K_BYTE* dc = d + static_cast<std::ptrdiff_t>(start) * wk.DstBytes;
      const int done = TexelRow<Step>(tc, texels, dc, m);
      for (int i = done; i < m; ++i) Step::Draw(tc, texels + i * bytes, nullptr, dc + i * wk.DstBytes);
    }
  } else {
    for (int i = 0; i < n; ++i, d += wk.DstBytes, u += wk.Ux, v += wk.Vx) {
      const std::size_t tx = u >> 18, ty = v >> 18;
      const K_BYTE* b = nullptr;
      if constexpr (Step::BlendRead == 1) b = blendRows[ty] + tx;
      if constexpr (Step::BlendRead == 2) b = tc.HasBlend ? blendRows[ty] + tx : nullptr;
      Step::Draw(tc, srcRows[ty] + tx * srcBytes, b, d);
    }
  }
}

template <class Step>
void ScanRotated(const TexelCall& tc, const RotatedWalk& wk) {
  int srcBytes;
  if constexpr (requires { Step::Bytes; }) srcBytes = Step::Bytes;
  else srcBytes = RasterTexelBytes(tc);
  K_DWORD urow = wk.U0, vrow = wk.V0;
  for (int row = 0; row < wk.H; ++row, urow += wk.Uy, vrow += wk.Vy) {
    K_BYTE* d = wk.Dst + static_cast<std::ptrdiff_t>(row) * wk.DstPitch;
    int ulo, uhi, vlo, vhi;
    // The reference step keeps the plain walk, so that the runs are checked against it.
    if (std::is_same_v<Step, ReferenceStep> || !InsideRun(urow, wk.Ux, tc.UEnd, wk.W, ulo, uhi) ||
        !InsideRun(vrow, wk.Vx, tc.VEnd, wk.W, vlo, vhi)) {
      ScanRotatedPixels<Step>(tc, wk, srcBytes, d, urow, vrow, wk.W);
      continue;
    }
    const int lo = std::max(ulo, vlo), hi = std::min(uhi, vhi);
    if (lo >= hi) continue;
    const K_DWORD step = static_cast<K_DWORD>(lo);
    ScanRotatedRun<Step>(tc, wk, srcBytes, d + static_cast<std::ptrdiff_t>(lo) * wk.DstBytes, urow + step * wk.Ux,
                         vrow + step * wk.Vx, hi - lo);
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
  wk.DstBytes = dstBytes;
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
  WithTexelStep(tc, [&]<class Step>() { ScanRotated<Step>(tc, wk); });
}
