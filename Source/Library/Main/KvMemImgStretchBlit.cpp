// The stretched and mirrored memory-image blit.
//
// The whole source fills a destination rectangle of any size; x2 < x1 or y2 < y1 mirrors. Source columns and rows
// are chosen with 16.16 accumulators whose first values come from the offset into the unclipped rectangle, so
// clipping never changes which source pixel a visible destination pixel takes. Mirroring reverses the source index
// (Width - 1 - k), not the destination pattern. Every pixel runs the general formulas; the only special case is the
// raw subtract with parameter 255. Ratios, offsets and accumulators are 64-bit, so sizes and offsets past 32767
// cannot wrap, and a draw whose ratio is 0 or whose source is empty draws nothing.
#include <algorithm>
#include <cstdint>

#include "Library/Main/KvMemImgBlit.h"
#include "Library/Main/KvMemImgBlitPixel.h"
#include "Library/Main/KvMemImgInternal.h"

namespace {

struct StretchWalk {
  const K_BYTE* Src;    // the source pixel of the first drawn destination pixel
  std::ptrdiff_t SrcColumnStep;
  std::ptrdiff_t SrcRowStep;
  const K_BYTE* Blend;  // its blend-image byte, or null
  std::ptrdiff_t BlendColumnStep;
  std::ptrdiff_t BlendRowStep;
  K_BYTE* Dst;
  int DstPitch;
  int W;  // clipped width and height
  int H;
  long long RatioX;  // destination pixels per source pixel, 16.16
  long long RatioY;
  long long FirstAccX;
  long long FirstAccY;
};

// After a destination step the accumulator loses one pixel; while it is not above 0 the source advances. The
// general stepping stops once the accumulator is above 0, the copy stepping already at 0.
template <bool CopyStepping>
inline int AdvanceCount(long long& acc, long long ratio) {
  acc -= 65536;
  int n = 0;
  if (acc > 0) return 0;
  do {
    ++n;
    acc += ratio;
  } while (CopyStepping ? acc < 0 : acc <= 0);
  return n;
}

template <class Fmt, int Src, class Op, bool HasBlend, bool Trans, bool CopyStepping>
void StretchLoop(const BlitCall& bc, const StretchWalk& sw) {
  const K_BYTE* srow = sw.Src;
  const K_BYTE* brow = sw.Blend;
  long long accY = sw.FirstAccY;
  for (int y = 0; y < sw.H; ++y) {
    const K_BYTE* s = srow;
    const K_BYTE* b = brow;
    K_BYTE* d = sw.Dst + static_cast<std::ptrdiff_t>(y) * sw.DstPitch;
    long long accX = sw.FirstAccX;
    for (int x = 0;;) {
      BlitOnePixel<Fmt, Src, Op, HasBlend, Trans>(bc, s, d, b);
      if (++x == sw.W) break;
      d += Fmt::DestBytes;
      const int n = AdvanceCount<CopyStepping>(accX, sw.RatioX);
      s += n * sw.SrcColumnStep;
      if constexpr (HasBlend) b += n * sw.BlendColumnStep;
    }
    if (y + 1 == sw.H) break;  // the advance after the last row would read nothing
    const int n = AdvanceCount<CopyStepping>(accY, sw.RatioY);
    srow += n * sw.SrcRowStep;
    if constexpr (HasBlend) brow += n * sw.BlendRowStep;
  }
}

template <class Fmt, int Src, class Op, bool HasBlend, bool CopyStepping>
void RunStretch(const BlitCall& bc, const StretchWalk& sw, bool trans) {
  if (trans) StretchLoop<Fmt, Src, Op, HasBlend, true, CopyStepping>(bc, sw);
  else StretchLoop<Fmt, Src, Op, HasBlend, false, CopyStepping>(bc, sw);
}

template <class Fmt>
void DispatchStretch(const BlitCall& bc, const StretchWalk& sw, int mode, int kind, bool hasBlend, bool trans) {
  const bool bright = bc.BrightOn != 0;
  if (mode == 3 && bc.Param == 255 && !hasBlend && !bright && kind != BlitSourceAlpha) {
    WithSourceKind(kind, [&]<int Src>() {
      if (Fmt::Is32 && bc.Mmx) RunStretch<Fmt, Src, RawSubOp<Fmt, true>, false, true>(bc, sw, trans);
      else RunStretch<Fmt, Src, RawSubOp<Fmt, false>, false, true>(bc, sw, trans);
    });
    return;
  }
  // The plain copies step with the copy rule: mode 0 with no blend image, bright off and no source alpha.
  const bool copyStepping = mode == 0 && !hasBlend && !bright && kind != BlitSourceAlpha;
  WithSourceKind(kind, [&]<int Src>() {
    WithGeneralOp<Fmt>(mode, hasBlend, bright, [&]<class Op, bool HB>() {
      if (copyStepping) RunStretch<Fmt, Src, Op, HB, true>(bc, sw, trans);
      else RunStretch<Fmt, Src, Op, HB, false>(bc, sw, trans);
    });
  });
}

// The reference walk: the same stepping, every setting tested per pixel.
void ReferenceStretch(const BlitCall& bc, const StretchWalk& sw, bool is32, int mode, int kind, bool hasBlend,
                      bool trans, bool copyStepping) {
  BlitReferenceSettings st;
  FillBlitReferenceSettings(st, bc, mode, is32, hasBlend, 2, kind == BlitSourceAlpha);
  const K_BYTE* srow = sw.Src;
  const K_BYTE* brow = sw.Blend;
  long long accY = sw.FirstAccY;
  for (int y = 0; y < sw.H; ++y) {
    const K_BYTE* s = srow;
    const K_BYTE* b = brow;
    long long accX = sw.FirstAccX;
    for (int x = 0; x < sw.W; ++x) {
      K_BYTE* d = sw.Dst + static_cast<std::ptrdiff_t>(y) * sw.DstPitch + x * (is32 ? 4 : 2);
      if (x > 0) {
        const int n = copyStepping ? AdvanceCount<true>(accX, sw.RatioX) : AdvanceCount<false>(accX, sw.RatioX);
        s += n * sw.SrcColumnStep;
        if (hasBlend) b += n * sw.BlendColumnStep;
      }
      K_DWORD raw, S;
      int as = 0;
      if (kind == BlitSourcePalette) {
        raw = s[0];
        S = is32 ? static_cast<const K_DWORD*>(bc.Palette)[raw] : static_cast<const K_WORD*>(bc.Palette)[raw];
      } else if (kind == BlitSourceDirect) {
        raw = S = is32 ? LoadU32(s) : LoadU16(s);
      } else {
        raw = LoadU32(s);
        as = static_cast<int>(is32 ? raw >> 24 : (raw >> 16) & 0xFF);
        S = is32 ? raw : raw & 0xFFFF;
      }
      bool hasAs = false;
      if (kind == BlitSourceAlpha) {
        if (trans && as == 0) continue;
        hasAs = !(trans && as == 255);
      } else if (trans && raw == bc.TransColor) {
        continue;
      }
      const int ab = hasBlend ? bc.BlendAlpha[*b] : 0;
      const K_DWORD D = is32 ? LoadU32(d) : LoadU16(d);
      const K_DWORD r = BlitReferencePixel(st, S, D, ab, as, hasAs);
      if (is32) StoreU32(d, r);
      else StoreU16(d, r);
    }
    if (y + 1 == sw.H) break;
    const int n = copyStepping ? AdvanceCount<true>(accY, sw.RatioY) : AdvanceCount<false>(accY, sw.RatioY);
    srow += n * sw.SrcRowStep;
    if (hasBlend) brow += n * sw.BlendRowStep;
  }
}

// One axis of the set-up: the first source index and accumulator of the clipped start.
struct AxisStart {
  long long Ratio;
  long long FirstIndex;  // source index of the first drawn pixel
  long long FirstAcc;
};
bool SetUpAxis(long long size, long long sourceSize, long long clipOffset, bool mirror, AxisStart& a) {
  if (sourceSize <= 0) return false;
  a.Ratio = size * 65536 / sourceSize;
  if (a.Ratio <= 0) return false;  // a source more than 65536 times the rectangle would never advance
  // The last destination pixel must take a source pixel inside the source.
  if ((size - 1) * 65536 / a.Ratio >= sourceSize) return false;
  const long long q = clipOffset * 65536 / a.Ratio;
  const long long r = clipOffset * 65536 % a.Ratio;
  a.FirstAcc = a.Ratio - r;
  a.FirstIndex = mirror ? sourceSize - 1 - q : q;
  return true;
}

}  // namespace

void StretchBlitMemImg(MEMIMG* destination, const MEMIMG* source, const K_RECT* rect, int transFlag,
                       const MEMIMG* blendImage) {
  if (rect == nullptr || !IsMemImgValid(destination) || !IsMemImgValid(source)) return;
  if (blendImage != nullptr && !IsMemImgValid(blendImage)) return;
  const MemImgStore* ss = source->Store;
  MemImgStore* ds = destination->Store;
  if (ss->ColorType != ds->ColorType || ds->HasPalette || ds->HasAlpha) return;

  const bool mirrorX = rect->left > rect->right;
  const bool mirrorY = rect->top > rect->bottom;
  const long long left = std::min(rect->left, rect->right);
  const long long right = std::max(rect->left, rect->right);
  const long long top = std::min(rect->top, rect->bottom);
  const long long bottom = std::max(rect->top, rect->bottom);
  const long long W = right - left;
  const long long H = bottom - top;
  if (W == 0 || H == 0) return;
  if (W == source->Width && H == source->Height && !mirrorX && !mirrorY) {
    BlitMemImg(destination, source, static_cast<int>(left), static_cast<int>(top), transFlag, blendImage);
    return;
  }
  if (ss->ColorType != MEMIMG_COLOR_R5G6B5 && ss->ColorType != MEMIMG_COLOR_X8R8G8B8) return;
  if (source->Width <= 0 || source->Height <= 0) return;
  const int kind = ss->HasPalette ? BlitSourcePalette : (ss->HasAlpha ? BlitSourceAlpha : BlitSourceDirect);
  if (kind == BlitSourcePalette && ss->Palette == nullptr) return;
  // The blend image is walked with the source, so it must cover the whole source.
  if (blendImage != nullptr && (MemImgStoreBytesPerPixel(blendImage->Store) != 1 ||
                                blendImage->Width < source->Width || blendImage->Height < source->Height))
    return;

  // Clip to the draw area and to the destination view.
  K_RECT area = g_MemImgDrawState.DrawArea;
  const K_RECT viewBounds = {0, 0, destination->Width, destination->Height};
  ClipRectToRect(&area, &viewBounds);
  const long long cl = std::max<long long>(left, area.left);
  const long long ct = std::max<long long>(top, area.top);
  const long long cr = std::min<long long>(right, area.right);
  const long long cb = std::min<long long>(bottom, area.bottom);
  if (cr <= cl || cb <= ct) return;

  AxisStart ax, ay;
  if (!SetUpAxis(W, source->Width, cl - left, mirrorX, ax) || !SetUpAxis(H, source->Height, ct - top, mirrorY, ay))
    return;

  const int p = std::clamp(g_MemImgDrawState.BlendParam, 0, 255);
  const int mode = GateBlendMode(g_MemImgDrawState.BlendMode, p, kind == BlitSourcePalette);
  if (mode < 0) return;

  BlitCall bc;
  PrepareBlitCall(bc, ss, ReadBlitMmxFlag());
  const int sbpp = MemImgStoreBytesPerPixel(ss);
  const int dbpp = MemImgStoreBytesPerPixel(ds);
  K_BYTE* dstStart = destination->Pixels + ct * ds->Pitch + cl * dbpp;
  const int cw = static_cast<int>(cr - cl);
  const int ch = static_cast<int>(cb - ct);

  BlitSourceRows rows;
  if (!PrepareBlitSourceRows(rows, source->Pixels, ss->Pitch, source->Width * sbpp, source->Height, dstStart,
                             ds->Pitch, cw * dbpp, ch))
    return;

  StretchWalk sw;
  sw.SrcColumnStep = mirrorX ? -sbpp : sbpp;
  sw.SrcRowStep = mirrorY ? -static_cast<std::ptrdiff_t>(rows.Pitch) : rows.Pitch;
  sw.Src = rows.Pixels + ay.FirstIndex * rows.Pitch + ax.FirstIndex * sbpp;
  sw.Blend = nullptr;
  sw.BlendColumnStep = mirrorX ? -1 : 1;
  sw.BlendRowStep = 0;
  if (blendImage != nullptr) {
    const int bp = blendImage->Store->Pitch;
    sw.BlendRowStep = mirrorY ? -static_cast<std::ptrdiff_t>(bp) : bp;
    sw.Blend = blendImage->Pixels + ay.FirstIndex * bp + ax.FirstIndex;
  }
  sw.Dst = dstStart;
  sw.DstPitch = ds->Pitch;
  sw.W = cw;
  sw.H = ch;
  sw.RatioX = ax.Ratio;
  sw.RatioY = ay.Ratio;
  sw.FirstAccX = ax.FirstAcc;
  sw.FirstAccY = ay.FirstAcc;

  InvalidateMemImgDerivedPlanes(ds);
  const bool hasBlend = blendImage != nullptr;
  const bool trans = transFlag != 0;
  if (UseBlitReference()) {
    const bool rawSub = mode == 3 && bc.Param == 255 && !hasBlend && !bc.BrightOn && kind != BlitSourceAlpha;
    const bool copyStepping = rawSub || (mode == 0 && !hasBlend && !bc.BrightOn && kind != BlitSourceAlpha);
    ReferenceStretch(bc, sw, ss->ColorType == MEMIMG_COLOR_X8R8G8B8, mode, kind, hasBlend, trans, copyStepping);
  } else if (ss->ColorType == MEMIMG_COLOR_X8R8G8B8) {
    DispatchStretch<Blit32>(bc, sw, mode, kind, hasBlend, trans);
  } else {
    DispatchStretch<Blit16>(bc, sw, mode, kind, hasBlend, trans);
  }
  ReleaseBlitSourceRows(rows);
}
