// What the raster kernels share: the packed pixel operations, the per-call records of textured and flat drawing,
// the checks of destinations and sources, and the per-pixel reference step with its test switch.
//
// Depends on the memory-image records, the draw state and the blend tables (KvMemImg). Single-threaded.
#include "Library/Main/KvMemImgRaster.h"

#include "Library/Main/KvMemImgRasterPixel.h"

namespace {

// Holds the test switch for the whole process; WithTexelStep reads it once per textured call
// through UseRasterReference, so changing it mid-call has no effect on the call in progress.
struct RasterSwitches {
  int UseReference = 0;  // 1: the textured kernels draw through RasterReferenceTexel
};
RasterSwitches g_RasterSwitches;

// Keeps p a valid row of the 256-row product and delta tables: 300 becomes 255 and -5 becomes 0.
int ClampParam(int p) { return p < 0 ? 0 : (p > 255 ? 255 : p); }

// Only the low 24 bits count, so the top byte never switches brightness on; white (all three bytes
// 255) means no brightness step.
bool BrightIsOn(K_DWORD bright) { return (bright & 0xFFFFFF) != 0xFFFFFF; }

// Bright bytes in channel order blue, green, red.
int BrightByte(K_DWORD bright, int c) { return static_cast<int>((bright >> (8 * c)) & 0xFF); }

}  // namespace

// Out-of-line names for the inline packed operations, so callers outside the kernels share the
// exact arithmetic of modes 2 and 3.
K_DWORD AddPixelSaturated32(K_DWORD wd, K_DWORD ws) { return raster::PackedAdd32(wd, ws); }
K_DWORD SubtractPixelFloored32(K_DWORD wd, K_DWORD ws) { return raster::PackedSub32(wd, ws); }
K_WORD AddPixelSaturated16(K_WORD wd, K_WORD ws) { return static_cast<K_WORD>(raster::PackedAdd16(wd, ws)); }
K_WORD SubtractPixelFloored16(K_WORD wd, K_WORD ws) { return static_cast<K_WORD>(raster::PackedSub16(wd, ws)); }

// Any non-zero value is stored as 1.
void SetMemImgRasterReferenceKernel(int enable) { g_RasterSwitches.UseReference = enable ? 1 : 0; }

namespace raster {

bool UseRasterReference() { return g_RasterSwitches.UseReference != 0; }

// Example: area (-10, 5, 700, 3) on a 640x480 image gives left 0 and right 640, then bottom 3 is
// raised to top 5, so the area is empty and row loops run zero times.
K_RECT RasterDrawArea(const MEMIMG* destination) {
  K_RECT a = g_MemImgDrawState.DrawArea;
  // The graphics layer keeps the area inside the draw target, but a stale or careless area must not let a kernel
  // write outside the image.
  if (a.left < 0) a.left = 0;
  if (a.top < 0) a.top = 0;
  if (a.right > destination->Width) a.right = destination->Width;
  if (a.bottom > destination->Height) a.bottom = destination->Height;
  // Right is never below left and bottom never below top, so a width or height computed from the
  // area is never negative.
  if (a.right < a.left) a.right = a.left;
  if (a.bottom < a.top) a.bottom = a.top;
  return a;
}

// Only unpaletted, alpha-free R5G6B5 or X8R8G8B8 stores qualify; any other store is refused by the
// kernels and left untouched.
bool IsRasterDestination(const MEMIMG* destination) {
  const MemImgStore* ds = destination->Store;
  return (ds->ColorType == MEMIMG_COLOR_R5G6B5 || ds->ColorType == MEMIMG_COLOR_X8R8G8B8) && !ds->HasPalette &&
         !ds->HasAlpha;
}

// Texel positions are 14.18 values compared against Width << 18, which must stay below 2^31.
constexpr int kMaxTexelAxis = 8191;

// 8191 << 18 is 2147221504, below 2^31; 8192 would reach 2^31 exactly. Negative sizes are refused
// too.
bool IsRasterSourceUsable(const MEMIMG* source, const MEMIMG* blendImage) {
  if (source->Width < 0 || source->Height < 0 || source->Width > kMaxTexelAxis || source->Height > kMaxTexelAxis)
    return false;
  // The blend image is read at the source texel: it must cover every texel.
  if (blendImage && (blendImage->Width < source->Width || blendImage->Height < source->Height)) return false;
  return true;
}

// tc is reset first, so fields a call does not set, such as BlendPixels without a blend image, are
// zero or null. On false the record is only partly filled and must not be drawn with. A palette
// decides the source kind before alpha does.
bool PrepareTexelCall(TexelCall& tc, const MEMIMG* destination, const MEMIMG* source, int transFlag,
                      const MEMIMG* blendImage) {
  const MemImgStore* ss = source->Store;
  const MemImgDrawState& st = g_MemImgDrawState;
  MemImgBlendTables& tb = g_MemImgBlendTables;
  tc = TexelCall{};
  tc.Is32 = destination->Store->ColorType == MEMIMG_COLOR_X8R8G8B8;
  tc.Source = ss->HasPalette ? TexelPalette : (ss->HasAlpha ? TexelAlpha : TexelDirect);
  tc.Param = ClampParam(st.BlendParam);
  tc.Mode = GateTexelMode(st.BlendMode, tc.Param, tc.Source == TexelPalette);
  if (tc.Mode < 0) return false;
  tc.TransColor = ss->TransparentColor;
  tc.Palette = ss->Palette;
  tc.ProdParam = tb.Product[tc.Param];
  // Points at column 255 so a signed difference indexes directly: t - d = -10 reads Delta[p][245].
  tc.DeltaParam = &tb.Delta[tc.Param][255];
  tc.BrightOn = BrightIsOn(st.DrawBright);
  // Filled even when brightness is off; the steps read these rows only when BrightOn is set.
  for (int c = 0; c < 3; ++c) tc.ProdBright[c] = tb.Product[BrightByte(st.DrawBright, c)];
  tc.BlendAlpha = MemImgBlendImageAlphaTable;
  tc.SrcPixels = source->Pixels;
  tc.SrcPitch = ss->Pitch;
  tc.UEnd = static_cast<K_DWORD>(source->Width) << 18;
  tc.VEnd = static_cast<K_DWORD>(source->Height) << 18;
  tc.HasBlend = blendImage != nullptr;
  if (blendImage) {
    tc.BlendPixels = blendImage->Pixels;
    tc.BlendPitch = blendImage->Store->Pitch;
  }
  tc.Trans = transFlag != 0;
  return true;
}

// Must agree with TexelBytes: an alpha source is 4 bytes even for a 16-bit destination, and a
// direct source takes the destination's depth.
int RasterTexelBytes(const TexelCall& tc) {
  if (tc.Source == TexelPalette) return 1;
  if (tc.Source == TexelAlpha) return 4;
  return tc.Is32 ? 4 : 2;
}

// The reference: the same formulas as TexelStep, each setting tested where it matters.
void RasterReferenceTexel(const TexelCall& tc, const K_BYTE* tp, const K_BYTE* bp, K_BYTE* dp) {
  const bool is32 = tc.Is32 != 0;
  const int shift[3] = {0, is32 ? 8 : 5, is32 ? 16 : 11};
  const int bits[3] = {is32 ? 8 : 5, is32 ? 8 : 6, is32 ? 8 : 5};
  const int maxv[3] = {(1 << bits[0]) - 1, (1 << bits[1]) - 1, (1 << bits[2]) - 1};
  const int mode = tc.Mode;
  const int p = tc.Param;

  // Texel, transparency, alpha.
  K_DWORD S;
  int a = 0;
  bool hasA = false;
  if (tc.Source == TexelPalette) {
    const K_DWORD index = tp[0];
    if (tc.Trans && index == tc.TransColor) return;
    S = is32 ? static_cast<const K_DWORD*>(tc.Palette)[index] : static_cast<const K_WORD*>(tc.Palette)[index];
  } else if (tc.Source == TexelDirect) {
    S = is32 ? LoadU32(tp) : LoadU16(tp);
    if (tc.Trans && S == tc.TransColor) return;
  } else {
    const K_DWORD w = LoadU32(tp);
    S = is32 ? w : (w & 0xFFFF);
    a = static_cast<int>(is32 ? w >> 24 : (w >> 16) & 0xFF);
    hasA = true;
    if (tc.Trans) {
      // A zero alpha skips the pixel except in modes 4 and 11; alpha 255 under transparency drops
      // the alpha weight, as the specialised step does with Apply<false>.
      if (a == 0 && mode != 4 && mode != 11) return;
      if (a == 255) hasA = false;
    }
  }
  // A is the product of the weights present and k counts them; each weight is later removed by a
  // shift of 8. With ab 128 and a 255, A is 32640 and k is 2.
  const int ab = tc.HasBlend ? tc.BlendAlpha[*bp] : 0;
  const int k = (tc.HasBlend ? 1 : 0) + (hasA ? 1 : 0);
  long long A = 1;
  if (tc.HasBlend) A *= ab;
  if (hasA) A *= a;

  const K_DWORD D = is32 ? LoadU32(dp) : LoadU16(dp);
  auto store = [&](K_DWORD v) {
    if (is32) StoreU32(dp, v);
    else StoreU16(dp, v);
  };
  auto chan = [&](K_DWORD v, int c) { return static_cast<int>((v >> shift[c]) & static_cast<K_DWORD>(maxv[c])); };
  auto bright = [&](int v, int c) { return tc.BrightOn ? tc.ProdBright[c][v] : v; };
  // Rounds toward minus infinity without shifting a negative value: -1 over 2^8 gives -1, not 0.
  auto floorShift = [](long long v, int n) { return v >= 0 ? v >> n : -((-v + (1LL << n) - 1) >> n); };

  // The plain copy stores the whole source word, including the top byte on 32 bits.
  if (mode == 0 && k == 0 && !tc.BrightOn) {
    store(is32 ? S : (S & 0xFFFF));
    return;
  }
  if (mode == 2 || mode == 3) {
    K_DWORD ws = 0;
    for (int c = 0; c < 3; ++c) {
      long long q;
      if (is32) {
        const long long s = bright(chan(S, c), c);
        // Example: s 200, one weight A 128 (k 1), p 255: 200 x 128 x 255 = 6528000, shifted by 16
        // gives 99.
        q = k == 0 ? tc.ProdParam[s] : (s * A * p) >> (8 * (k + 1));
      } else if (hasA && !tc.HasBlend && tc.BrightOn) {
        // This 16-bit case weights by alpha before brightness, matching the one specialised
        // variant that does so.
        q = tc.ProdParam[tc.ProdBright[c][(chan(S, c) * a) >> 8]];
      } else {
        q = tc.ProdParam[(bright(chan(S, c), c) * A) >> (8 * k)];
      }
      ws |= static_cast<K_DWORD>(q) << shift[c];
    }
    if (is32) store(mode == 2 ? PackedAdd32(D, ws) : PackedSub32(D, ws));
    else store(mode == 2 ? PackedAdd16(D, ws) : PackedSub16(D, ws));
    return;
  }
  // A 32-bit pixel keeps its top byte; a 16-bit pixel has none.
  K_DWORD r = is32 ? (D & 0xFF000000u) : 0;
  for (int c = 0; c < 3; ++c) {
    const int d = chan(D, c);
    long long v;
    if (mode == 0) {
      const int s = bright(chan(S, c), c);
      // Example: s 255 over d 0 with alpha 255 (k 1): 255 x 255 >> 8 = 254, the intended near-full
      // result.
      v = k == 0 ? s : d + floorShift((s - d) * A, 8 * k);
    } else if (mode == 4) {
      v = (static_cast<long long>(d) * bright(chan(S, c), c) * A) >> (bits[c] + 8 * k);
    } else {
      int t;
      if (mode == 1) t = bright(chan(S, c), c);
      else if (mode == 10) t = bright(maxv[c] - chan(S, c), c);
      else t = (d * bright(chan(S, c), c)) >> bits[c];
      // An unweighted 16-bit step divides by 255 through the delta table instead of shifting.
      if (!is32 && k == 0) {
        v = d + tc.DeltaParam[t - d];
      } else if (!is32 && mode == 11 && c == 1 && hasA && !tc.HasBlend && !tc.BrightOn) {
        const int sg = chan(S, 1);
        v = d + floorShift(static_cast<long long>(((d * sg) >> 1) - 32 * d) * a * p, 21);
      } else {
        v = d + floorShift((t - d) * A * p, 8 * (k + 1));
      }
    }
    r |= static_cast<K_DWORD>(v) << shift[c];
  }
  store(r);
}

// ---------------------------------------------------------------------------------------------------------------
// Flat colour

K_DWORD BrightenFlatColorByShift(K_DWORD color, int is32) {
  // Fills and lines take this path; without brightness the colour is returned untouched.
  const K_DWORD bright = g_MemImgDrawState.DrawBright;
  if (!BrightIsOn(bright)) return color;
  if (is32) {
    // The 32-bit top byte passes through unchanged.
    K_DWORD r = color & 0xFF000000u;
    for (int c = 0; c < 3; ++c)
      r |= ((((color >> (8 * c)) & 0xFF) * static_cast<K_DWORD>(BrightByte(bright, c))) >> 8) << (8 * c);
    return r;
  }
  // Shifts by 8 with the 8-bit brightness, so a brightness byte of 255 still lowers a field by one.
  const K_DWORD red = ((color >> 11) & 31) * static_cast<K_DWORD>(BrightByte(bright, 2)) >> 8;
  // Example: green 63 with bright byte 255 gives 63 x 255 >> 8 = 62.
  const K_DWORD green = ((color >> 5) & 63) * static_cast<K_DWORD>(BrightByte(bright, 1)) >> 8;
  const K_DWORD blue = (color & 31) * static_cast<K_DWORD>(BrightByte(bright, 0)) >> 8;
  return red << 11 | green << 5 | blue;
}

// No white test here: every channel goes through its product row, whatever the brightness.
K_DWORD BrightenFlatColorByTable(K_DWORD color, int is32) {
  const K_DWORD bright = g_MemImgDrawState.DrawBright;
  const MemImgBlendTables& tb = g_MemImgBlendTables;
  if (is32) {
    K_DWORD r = color & 0xFF000000u;
    for (int c = 0; c < 3; ++c)
      r |= static_cast<K_DWORD>(tb.Product[BrightByte(bright, c)][(color >> (8 * c)) & 0xFF]) << (8 * c);
    return r;
  }
  const K_DWORD red = static_cast<K_DWORD>(tb.Product[BrightByte(bright, 2)][(color >> 11) & 31]);
  const K_DWORD green = static_cast<K_DWORD>(tb.Product[BrightByte(bright, 1)][(color >> 5) & 63]);
  const K_DWORD blue = static_cast<K_DWORD>(tb.Product[BrightByte(bright, 0)][color & 31]);
  // Multiplying by 64 and then by 32 places red at bit 11 and green at bit 5 as long as each field
  // stays within its width.
  return ((red * 64 | green) * 32) | blue;
}

// The caller brightens the colour first. On false the record is only partly filled.
bool PrepareFlatCall(FlatCall& fc, int is32, K_DWORD color) {
  MemImgBlendTables& tb = g_MemImgBlendTables;
  fc = FlatCall{};
  fc.Is32 = is32;
  fc.Param = ClampParam(g_MemImgDrawState.BlendParam);
  fc.Mode = GateFlatMode(g_MemImgDrawState.BlendMode, fc.Param);
  if (fc.Mode < 0) return false;
  fc.Color = is32 ? color : (color & 0xFFFF);
  // Addressed at a difference of 0, as in PrepareTexelCall, so cc - d can be negative.
  fc.DeltaParam = &tb.Delta[fc.Param][255];
  const int shift[3] = {0, is32 ? 8 : 5, is32 ? 16 : 11};
  const K_DWORD mask[3] = {is32 ? 255u : 31u, is32 ? 255u : 63u, is32 ? 255u : 31u};
  for (int c = 0; c < 3; ++c) {
    fc.C[c] = static_cast<int>((fc.Color >> shift[c]) & mask[c]);
    // The scaled colour of modes 2 and 3; the 32-bit fourth byte is 0.
    fc.Scaled |= static_cast<K_DWORD>(tb.Product[fc.Param][fc.C[c]]) << shift[c];
  }
  return true;
}

}  // namespace raster
