// Memory images: stores, views, the software draw state and blend tables, and the derived planes (premultiplied
// pixels, transparency runs) of a store.
//
// Depends on the tracked allocator. Single-threaded: memory images are used from the main thread only. Every
// write into a store's pixels clears RunTableValid and PremulValid, so a kernel never reads stale runs.
#include "Library/Main/KvMemImg.h"

#include <climits>
#include <cstring>

#include "Library/Main/KvMemImgInternal.h"
#include "Library/Main/KvMemory.h"

MemImgDrawState g_MemImgDrawState = {1, {0, 0, 0, 0}, 0, 255, 0xFFFFFF};
MemImgBlendTables g_MemImgBlendTables;

namespace {

constexpr int kPaletteBlockBytes = 2048;
constexpr int kPaletteCopyOffset = 1024;

void FreeStore(MemImgStore* store) {
  if (!store->PixelsUserOwned) FreeMemory(store->Pixels);
  FreeMemory(store->PremulPixels);
  FreeMemory(store->RunTable);
  FreeMemory(store->Palette);
  FreeMemory(store);
}

// Size in bytes of `rows` rows of `pitch`, or -1 when it does not fit the allocator's int sizes.
int PlaneBytes(int pitch, int rows) {
  long long bytes = static_cast<long long>(pitch) * rows;
  return bytes > INT_MAX ? -1 : static_cast<int>(bytes);
}

// Appends the runs of one row of `kinds` (one kind per pixel) and the end byte; returns the bytes written.
int WriteRowRuns(const K_BYTE* kinds, int width, K_BYTE* out) {
  int n = 0;
  int x = 0;
  while (x < width) {
    int kind = kinds[x];
    int count = 1;
    while (x + count < width && kinds[x + count] == kind && count < TransparencyRunTable::MaxRun) ++count;
    out[n++] = TransparencyRunTable::MakeRun(kind, count);
    x += count;
  }
  out[n++] = TransparencyRunTable::EndOfRow;
  return n;
}

K_DWORD ReadU32(const K_BYTE* p) {
  return static_cast<K_DWORD>(p[0]) | static_cast<K_DWORD>(p[1]) << 8 | static_cast<K_DWORD>(p[2]) << 16 |
         static_cast<K_DWORD>(p[3]) << 24;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------------
// Draw state and tables

int BuildMemImgBlendTables() {
  MemImgBlendTables& t = g_MemImgBlendTables;
  for (int a = 0; a < 64; ++a)
    for (int s = 0; s < 64; ++s)
      for (int d = 0; d < 64; ++d) t.Lerp[a][s][d] = static_cast<K_BYTE>((s * a + d * (63 - a)) / 63);
  for (int b = 0; b < 256; ++b)
    for (int i = 0; i < 256; ++i) t.Product[b][i] = i * b / 255;
  // C++ division truncates toward zero, which is the rule of the signed delta (-1.5 gives -1).
  for (int p = 0; p < 256; ++p) {
    for (int d = -255; d <= 255; ++d) t.Delta[p][d + 255] = p * d / 255;
    t.Delta[p][511] = 0;
  }
  return 0;
}

int SetMemImgDefaultFormat(int colorType) {
  g_MemImgDrawState.DefaultColorType = colorType;
  return 0;
}

int SetMemImgDrawArea(const K_RECT* rect) {
  if (rect == nullptr) return -1;
  g_MemImgDrawState.DrawArea = *rect;
  return 0;
}

int SetMemImgDrawBlendMode(int mode, int param) {
  g_MemImgDrawState.BlendMode = mode;
  g_MemImgDrawState.BlendParam = param;
  return 0;
}

int SetMemImgDrawBright(K_DWORD color) {
  g_MemImgDrawState.DrawBright = color;
  return 0;
}

// The blend image's byte i maps to the alpha (256 i / k + s): a ramp of slope 256/k whose start moves with the
// border. A range below 0 would divide by zero (k = 0) or turn the ramp around, so it is refused.
int SetMemImgBlendImageThreshold(int border, int range) {
  if (range < 0) return -1;
  long long k = static_cast<long long>(range) + 1;
  long long s = 256 - ((65536 / k + 256) * border) / 256;
  for (int i = 0; i < 256; ++i) {
    long long v = (256LL * i) / k + s;
    if (v > 255) v = 255;
    if (v < 0) v = 0;
    MemImgBlendImageAlphaTable[i] = static_cast<K_BYTE>(v);
  }
  return 0;
}

// ---------------------------------------------------------------------------------------------------------------
// Memory images

int GetMemImgBytesPerPixel(int colorType, int hasPalette, int hasAlpha) {
  if (colorType < 0 || colorType > 3) return 0;
  if (colorType >= 2) return colorType == 2 ? 1 : 2;
  if (hasPalette) return 1;
  if (colorType == 0) return hasAlpha ? 4 : 2;
  return 4;
}

int CreateMemImg(MEMIMG* image, int width, int height, int pitch, K_DWORD transparentColor, int colorType,
                 int hasPalette, int hasAlpha, int extraPlanes, void* userPixels) {
  if (image == nullptr || image->Marker == MEMIMG_VALID_MARKER) return -1;
  if (colorType < 0 || colorType > 3 || width <= 0 || height <= 0) return -1;
  if (colorType >= 2) hasPalette = hasAlpha = 0;
  if (hasPalette) hasAlpha = 0;
  hasPalette = hasPalette ? 1 : 0;
  hasAlpha = hasAlpha ? 1 : 0;

  const int bytesPerPixel = GetMemImgBytesPerPixel(colorType, hasPalette, hasAlpha);
  const long long rowBytes = static_cast<long long>(width) * bytesPerPixel;
  if (rowBytes > INT_MAX - 15) return -1;
  const int realPitch = pitch == -1 ? static_cast<int>((rowBytes + 15) & ~15LL) : pitch;
  // A row shorter than the pixels it holds would make every kernel run into the next row or past the plane.
  if (realPitch < rowBytes) return -1;
  const int planeBytes = PlaneBytes(realPitch, height);
  const int runBytes = PlaneBytes(width + 5, height);
  if (planeBytes < 0 || (extraPlanes && runBytes < 0)) return -1;

  // Whatever the record held before (a released view, or garbage) is not ours: always start a fresh store, and on
  // failure free everything this call made, so nothing hangs from an invalid record.
  image->Store = nullptr;
  auto* store = static_cast<MemImgStore*>(KV_ALLOC_ZEROED(sizeof(MemImgStore)));
  if (store == nullptr) return -1;
  store->Width = width;
  store->Height = height;
  store->RefCount = 1;
  store->TransparentColor = transparentColor;
  store->ColorType = colorType;
  store->HasPalette = hasPalette;
  store->HasAlpha = hasAlpha;
  store->Pitch = realPitch;
  long long target = pitch == -1 ? rowBytes : pitch;
  int k = 0;
  while ((1LL << k) < target) ++k;
  store->PitchShift = (1LL << k) == realPitch ? k : -1;
  store->Format = GetMemImgPixelFormat(colorType, hasAlpha, hasPalette);

  bool ok = true;
  if (hasPalette) {
    store->Palette = KV_ALLOC_ZEROED(kPaletteBlockBytes);
    ok = store->Palette != nullptr;
    if (ok) store->PaletteCopy = static_cast<K_BYTE*>(store->Palette) + kPaletteCopyOffset;
  }
  if (ok) {
    if (userPixels != nullptr) {
      store->Pixels = static_cast<K_BYTE*>(userPixels);
      store->PixelsUserOwned = 1;
    } else {
      store->Pixels = static_cast<K_BYTE*>(KV_ALLOC(planeBytes));
      ok = store->Pixels != nullptr;
    }
  }
  if (ok && extraPlanes) {
    if (hasAlpha) {
      store->PremulPixels = static_cast<K_BYTE*>(KV_ALLOC(planeBytes));
      ok = store->PremulPixels != nullptr;
    }
    if (ok && colorType != MEMIMG_COLOR_GRAY8) {
      store->RunTable = static_cast<K_BYTE*>(KV_ALLOC(runBytes));
      ok = store->RunTable != nullptr;
    }
  }
  if (!ok) {
    FreeStore(store);
    std::memset(image, 0, sizeof *image);
    return -1;
  }

  image->Marker = MEMIMG_VALID_MARKER;
  image->Width = width;
  image->Height = height;
  image->Pixels = store->Pixels;
  image->PremulPixels = store->PremulPixels;
  image->Store = store;
  return 0;
}

int CreateMemImgScreen(MEMIMG* image, int width, int height, int colorType) {
  if (image == nullptr) return -1;
  std::memset(image, 0, sizeof *image);
  if (colorType == -1) colorType = g_MemImgDrawState.DefaultColorType;
  return CreateMemImg(image, width, height, -1, 0, colorType, 0, 0, 0, nullptr);
}

int IsMemImgValid(const MEMIMG* image) {
  return image != nullptr && image->Marker == MEMIMG_VALID_MARKER && image->Store != nullptr ? 1 : 0;
}

void ReleaseMemImg(MEMIMG* image) {
  if (image == nullptr || image->Marker != MEMIMG_VALID_MARKER) return;
  MemImgStore* store = image->Store;
  if (store != nullptr && --store->RefCount <= 0) FreeStore(store);
  image->Store = nullptr;
  image->Marker = 0;
}

int DeriveMemImg(MEMIMG* view, const MEMIMG* source, int x, int y, int w, int h) {
  if (view == nullptr || !IsMemImgValid(source)) return -1;
  if (w <= 0 || h <= 0 || x < 0 || y < 0) return -1;
  if (static_cast<long long>(x) + w > source->Width || static_cast<long long>(y) + h > source->Height) return -1;
  MemImgStore* store = source->Store;
  const int bytesPerPixel = MemImgStoreBytesPerPixel(store);
  const long long offset = static_cast<long long>(x) * bytesPerPixel + static_cast<long long>(y) * store->Pitch;
  K_BYTE* pixels = source->Pixels + offset;
  K_BYTE* premul = source->PremulPixels != nullptr ? source->PremulPixels + offset : nullptr;
  // Take the new reference before dropping the old one: the view may already be a view of the same store, or the
  // source itself.
  ++store->RefCount;
  ReleaseMemImg(view);
  view->Marker = MEMIMG_VALID_MARKER;
  view->Width = w;
  view->Height = h;
  view->Pixels = pixels;
  view->PremulPixels = premul;
  view->Store = store;
  return 0;
}

int FillMemImgRaw(MEMIMG* image, const K_RECT* rect, K_DWORD value) {
  if (!IsMemImgValid(image)) return -1;
  MemImgStore* store = image->Store;
  K_RECT r = rect != nullptr ? *rect : K_RECT{0, 0, image->Width, image->Height};
  ClipMemImgRect(r, K_RECT{0, 0, image->Width, image->Height});
  const int bytesPerPixel = MemImgStoreBytesPerPixel(store);
  if (r.right <= r.left || r.bottom <= r.top) return 0;
  if (bytesPerPixel != 1 && bytesPerPixel != 2 && bytesPerPixel != 4) return 0;
  InvalidateMemImgDerivedPlanes(store);
  K_BYTE bytes[4] = {static_cast<K_BYTE>(value), static_cast<K_BYTE>(value >> 8), static_cast<K_BYTE>(value >> 16),
                     static_cast<K_BYTE>(value >> 24)};
  for (int y = r.top; y < r.bottom; ++y) {
    K_BYTE* p = image->Pixels + static_cast<long long>(y) * store->Pitch + r.left * bytesPerPixel;
    for (int x = r.left; x < r.right; ++x, p += bytesPerPixel) std::memcpy(p, bytes, bytesPerPixel);
  }
  return 0;
}

// ---------------------------------------------------------------------------------------------------------------
// Derived planes

int BuildMemImgPremulPlane(MemImgStore* store) {
  if (store == nullptr || !store->HasAlpha || store->PremulPixels == nullptr) return -1;
  if (store->ColorType != MEMIMG_COLOR_R5G6B5 && store->ColorType != MEMIMG_COLOR_X8R8G8B8) return -1;
  for (int y = 0; y < store->Height; ++y) {
    const K_BYTE* s = store->Pixels + static_cast<long long>(y) * store->Pitch;
    K_BYTE* d = store->PremulPixels + static_cast<long long>(y) * store->Pitch;
    for (int x = 0; x < store->Width; ++x, s += 4, d += 4) {
      if (store->ColorType == MEMIMG_COLOR_X8R8G8B8) {
        const K_DWORD a = s[3];
        d[0] = static_cast<K_BYTE>(s[0] * a >> 8);
        d[1] = static_cast<K_BYTE>(s[1] * a >> 8);
        d[2] = static_cast<K_BYTE>(s[2] * a >> 8);
        d[3] = static_cast<K_BYTE>(a);
      } else {
        const K_DWORD c = static_cast<K_DWORD>(s[0]) | static_cast<K_DWORD>(s[1]) << 8;
        const K_DWORD a = s[2];
        const K_DWORD m = (((c & 0xF800) * a) & 0xF80000) | (((c & 0x7E0) * a) & 0x7E000) |
                          (((c & 0x1F) * a) & 0x1F00);
        const K_DWORD v = m >> 8;
        d[0] = static_cast<K_BYTE>(v);
        d[1] = static_cast<K_BYTE>(v >> 8);
        d[2] = static_cast<K_BYTE>(a);
        d[3] = 0;
      }
    }
  }
  store->PremulValid = 1;
  return 0;
}

int BuildMemImgRunTable(MemImgStore* store) {
  if (store == nullptr || store->RunTable == nullptr) return -1;
  if (store->ColorType != MEMIMG_COLOR_R5G6B5 && store->ColorType != MEMIMG_COLOR_X8R8G8B8) return -1;
  const int bytesPerPixel = MemImgStoreBytesPerPixel(store);
  K_BYTE* kinds = static_cast<K_BYTE*>(KV_ALLOC(store->Width));
  if (kinds == nullptr) return -1;
  K_BYTE* out = store->RunTable;
  for (int y = 0; y < store->Height; ++y) {
    const K_BYTE* p = store->Pixels + static_cast<long long>(y) * store->Pitch;
    for (int x = 0; x < store->Width; ++x, p += bytesPerPixel) {
      int kind;
      if (store->HasPalette) {
        kind = p[0] == store->TransparentColor ? TransparencyRunTable::KindTransparent
                                               : TransparencyRunTable::KindOpaque;
      } else if (store->HasAlpha) {
        const int a = store->ColorType == MEMIMG_COLOR_X8R8G8B8 ? p[3] : p[2];
        kind = a == 0     ? TransparencyRunTable::KindTransparent
               : a == 255 ? TransparencyRunTable::KindOpaque
                          : TransparencyRunTable::KindTranslucent;
      } else {
        const K_DWORD v = store->ColorType == MEMIMG_COLOR_X8R8G8B8
                              ? ReadU32(p)
                              : (static_cast<K_DWORD>(p[0]) | static_cast<K_DWORD>(p[1]) << 8);
        kind = v == store->TransparentColor ? TransparencyRunTable::KindTransparent
                                            : TransparencyRunTable::KindOpaque;
      }
      kinds[x] = static_cast<K_BYTE>(kind);
    }
    out += WriteRowRuns(kinds, store->Width, out);
  }
  FreeMemory(kinds);
  store->RunTableValid = 1;
  return 0;
}

// The shared formats are described by the pixel-format module, which is not in this build yet; until it is, stores
// carry no format record and the kernels take the pixel size from the colour type (GetMemImgBytesPerPixel).
PixelFormatInfo* GetMemImgPixelFormat(int, int, int) { return nullptr; }
