// Memory images: stores, views, the software draw state and blend tables, and the derived planes (premultiplied
// pixels, transparency runs) of a store.
//
// Depends on the tracked allocator, pixel formats, base images, the pixel conversion copier and the handle
// manager (soft images). Single-threaded: memory images are used from the main thread only. Every
// write into a store's pixels clears RunTableValid and PremulValid, so a kernel never reads stale runs.
#include "Library/Main/KvMemImg.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>

#include "Library/Main/KvBaseImage.h"
#include "Library/Main/KvMemImgInternal.h"
#include "Library/Main/KvMemory.h"
#include "Library/Main/KvPixelCopy.h"
#include "Library/Main/KvPixelFormat.h"

MemImgDrawState g_MemImgDrawState = {1, {0, 0, 0, 0}, 0, 255, 0xFFFFFF};
MemImgBlendTables g_MemImgBlendTables;

namespace {

// The shared pixel formats of memory images, each built on first request: colour types 0 and 1 by alpha and
// palette, then the two single-channel types.
struct MemImgFormats {
  PixelFormatInfo Formats[10];
  bool Built[10];
};
MemImgFormats g_MemImgFormats;

// Soft-image handles: whether the type is registered.
struct SoftImageState {
  bool Started;
};
SoftImageState g_SoftImages;

}  // namespace

namespace {

constexpr int kPaletteBlockBytes = 2048;
constexpr int kPaletteCopyOffset = 1024;

// Pixel planes start on a 64-byte boundary, so that rows of the usual pitches (multiples of 64) never split a wide
// block move across cache lines. The distance back to the allocation (1..64) is kept in the byte before the plane.
constexpr int kPlaneAlign = 64;

K_BYTE* AllocatePlane(int bytes) {
  if (bytes > INT_MAX - kPlaneAlign) return nullptr;
  auto* block = static_cast<K_BYTE*>(KV_ALLOC(bytes + kPlaneAlign));
  if (block == nullptr) return nullptr;
  const int offset = kPlaneAlign - static_cast<int>(reinterpret_cast<std::uintptr_t>(block) % kPlaneAlign);
  K_BYTE* plane = block + offset;
  plane[-1] = static_cast<K_BYTE>(offset);
  return plane;
}

void FreePlane(K_BYTE* plane) {
  if (plane != nullptr) FreeMemory(plane - plane[-1]);
}

void FreeStore(MemImgStore* store) {
  if (!store->PixelsUserOwned) FreePlane(store->Pixels);
  FreePlane(store->PremulPixels);
  FreeMemory(store->RunTable);
  FreeMemory(store->OpaqueSpans);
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

// Lists the stretches of a run table that are not transparent, in the store's row-by-row pixel numbering, so that a
// plain copy need not decode run bytes at each draw. A stretch that reaches a row's end and one that starts the next
// row are one. Called with out null, it only counts them.
int ListOpaqueSpans(const K_BYTE* runs, int width, int height, MemImgSpan* out) {
  int count = 0;
  long long openEnd = -1;  // pixel number just past the stretch listed last
  for (int y = 0; y < height; ++y) {
    int x = 0;
    for (K_BYTE r = *runs++; !TransparencyRunTable::IsEndOfRow(r); r = *runs++) {
      const int start = x;
      x = std::min(width, x + TransparencyRunTable::RunLength(r));
      if (TransparencyRunTable::RunKind(r) == TransparencyRunTable::KindTransparent || x == start) continue;
      const long long first = static_cast<long long>(y) * width + start;
      if (first == openEnd) {
        if (out != nullptr) out[count - 1].Count += x - start;
      } else {
        if (out != nullptr) out[count] = {static_cast<int>(first), x - start};
        ++count;
      }
      openEnd = static_cast<long long>(y) * width + x;
    }
  }
  return count;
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

PixelFormatInfo* GetMemImgPixelFormat(int colorType, int hasAlpha, int hasPalette) {
  int index;
  if (colorType == 0 || colorType == 1) index = colorType * 4 + (hasAlpha ? 2 : 0) + (hasPalette ? 1 : 0);
  else if (colorType == 2 || colorType == 3) index = 6 + colorType;
  else return nullptr;
  PixelFormatInfo* f = &g_MemImgFormats.Formats[index];
  if (g_MemImgFormats.Built[index]) return f;
  if (colorType == 0) {
    InitPixelFormatFromMasks(f, hasPalette ? 8 : (hasAlpha ? 32 : 16), 0xF800, 0x7E0, 0x1F, hasAlpha ? 0xFF0000 : 0, 0,
                             0, 0);
  } else if (colorType == 1) {
    InitPixelFormatFromMasks(f, hasPalette ? 8 : 32, 0xFF0000, 0xFF00, 0xFF, hasAlpha ? 0xFF000000 : 0, 0, 0, 0);
  } else if (colorType == 2) {
    InitPixelFormatFromMasks(f, 8, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0);
  } else {
    InitPixelFormatFromMasks(f, 16, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0, 0, 0);
  }
  g_MemImgFormats.Built[index] = true;
  return f;
}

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
      store->Pixels = AllocatePlane(planeBytes);
      ok = store->Pixels != nullptr;
    }
  }
  if (ok && extraPlanes) {
    if (hasAlpha) {
      store->PremulPixels = AllocatePlane(planeBytes);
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
  const K_RECT bounds = {0, 0, image->Width, image->Height};
  ClipRectToRect(&r, &bounds);
  const int bytesPerPixel = MemImgStoreBytesPerPixel(store);
  if (r.right <= r.left || r.bottom <= r.top) return 0;
  if (bytesPerPixel != 1 && bytesPerPixel != 2 && bytesPerPixel != 4) return 0;
  InvalidateMemImgDerivedPlanes(store);
  K_BYTE bytes[4] = {static_cast<K_BYTE>(value), static_cast<K_BYTE>(value >> 8), static_cast<K_BYTE>(value >> 16),
                     static_cast<K_BYTE>(value >> 24)};
  // The first row is filled by doubling what is written so far; the other rows are copies of it. A clear of the
  // screen runs every frame, so it moves whole rows rather than pixels.
  const std::size_t rowBytes = static_cast<std::size_t>(r.right - r.left) * bytesPerPixel;
  K_BYTE* first = image->Pixels + static_cast<long long>(r.top) * store->Pitch + r.left * bytesPerPixel;
  std::memcpy(first, bytes, bytesPerPixel);
  for (std::size_t done = bytesPerPixel; done < rowBytes;) {
    const std::size_t n = std::min(done, rowBytes - done);
    std::memcpy(first + done, first, n);
    done += n;
  }
  for (int y = r.top + 1; y < r.bottom; ++y)
    std::memcpy(first + static_cast<long long>(y - r.top) * store->Pitch, first, rowBytes);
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
  // Without the list the kernels decode the table itself: a failed allocation costs speed, not the table.
  FreeMemory(store->OpaqueSpans);
  store->OpaqueSpanCount = ListOpaqueSpans(store->RunTable, store->Width, store->Height, nullptr);
  const long long spanBytes = static_cast<long long>(sizeof(MemImgSpan)) * std::max(store->OpaqueSpanCount, 1);
  store->OpaqueSpans =
      spanBytes <= INT_MAX ? static_cast<MemImgSpan*>(KV_ALLOC(static_cast<int>(spanBytes))) : nullptr;
  if (store->OpaqueSpans != nullptr)
    ListOpaqueSpans(store->RunTable, store->Width, store->Height, store->OpaqueSpans);
  store->RunTableValid = 1;
  return 0;
}


// ---------------------------------------------------------------------------------------------------------------
// Copies and loading

// The copier does not clip: the rectangle is cut to the source view and the placement to the destination view
// here, so neither store is overrun.
int CopyMemImgRect(MEMIMG* destination, const MEMIMG* source, const K_RECT* rect, int x, int y) {
  if (!IsMemImgValid(destination) || !IsMemImgValid(source)) return -1;
  long long left = rect != nullptr ? rect->left : 0;
  long long top = rect != nullptr ? rect->top : 0;
  long long right = rect != nullptr ? rect->right : source->Width;
  long long bottom = rect != nullptr ? rect->bottom : source->Height;
  long long dx = x, dy = y;
  // Source view.
  if (left < 0) dx -= left, left = 0;
  if (top < 0) dy -= top, top = 0;
  right = std::min<long long>(right, source->Width);
  bottom = std::min<long long>(bottom, source->Height);
  // Destination view.
  if (dx < 0) left -= dx, dx = 0;
  if (dy < 0) top -= dy, dy = 0;
  right = std::min<long long>(right, left + (destination->Width - dx));
  bottom = std::min<long long>(bottom, top + (destination->Height - dy));
  if (right <= left || bottom <= top) return -1;
  const K_RECT srcRect = {static_cast<int>(left), static_cast<int>(top), static_cast<int>(right),
                          static_cast<int>(bottom)};
  InvalidateMemImgDerivedPlanes(destination->Store);
  return CopyPixelsWithConversion(destination->Pixels, destination->Store->Pitch, destination->Store->Format,
                                  source->Pixels, source->Store->Pitch, source->Store->Format, nullptr, 0, nullptr,
                                  static_cast<int>(dx), static_cast<int>(dy), &srcRect, 0, 0, 0, 0, 0, 0, 0, 0);
}

int LoadBaseImageIntoMemImg(const BaseImage* baseImage, const BaseImage* alphaImage, MEMIMG* image, int srcX,
                            int srcY, int w, int h, int dstX, int dstY, int transToAlpha) {
  if (baseImage == nullptr || baseImage->Pixels == nullptr || !IsMemImgValid(image)) return -1;
  MemImgStore* store = image->Store;
  // The copier trusts its rectangle: it must lie inside the base image, the alpha image and the memory image.
  auto inside = [](long long x, long long y, long long w, long long h, long long width, long long height) {
    return x >= 0 && y >= 0 && w > 0 && h > 0 && x + w <= width && y + h <= height;
  };
  if (!inside(srcX, srcY, w, h, baseImage->Width, baseImage->Height) ||
      !inside(dstX, dstY, w, h, image->Width, image->Height))
    return -1;
  if (alphaImage != nullptr &&
      (alphaImage->Pixels == nullptr || !inside(srcX, srcY, w, h, alphaImage->Width, alphaImage->Height)))
    return -1;
  if (store->Format == nullptr) return -1;

  const K_RECT srcRect = {srcX, srcY, srcX + w, srcY + h};
  InvalidateMemImgDerivedPlanes(store);
  int result;
  if (store->ColorType == MEMIMG_COLOR_GRAY8 || store->ColorType == MEMIMG_COLOR_GRAY16) {
    // The single channel receives the source's red.
    result = CopyPixelsWithConversion(image->Pixels, store->Pitch, store->Format, baseImage->Pixels,
                                      baseImage->Pitch, &baseImage->Format, nullptr, 0, nullptr, dstX, dstY,
                                      &srcRect, 0, 0, 0, 0, 1, 1, 0, 0);
  } else {
    // The copier compares colours as 0xRRGGBB: the store's raw transparent pixel is unpacked through its format
    // (a 16-bit pixel with alpha read as 0xRRGGBB would key another colour).
    int r = 0, g = 0, b = 0;
    UnpackColorCode(store->Format, store->TransparentColor, &r, &g, &b, nullptr);
    const std::uint32_t keyColor = static_cast<std::uint32_t>(r) << 16 | static_cast<std::uint32_t>(g) << 8 |
                                   static_cast<std::uint32_t>(b);
    const bool withAlpha = alphaImage != nullptr;
    result = CopyPixelsWithConversion(image->Pixels, store->Pitch, store->Format, baseImage->Pixels,
                                      baseImage->Pitch, &baseImage->Format, withAlpha ? alphaImage->Pixels : nullptr,
                                      withAlpha ? alphaImage->Pitch : 0, withAlpha ? &alphaImage->Format : nullptr,
                                      dstX, dstY, &srcRect, 0, transToAlpha, keyColor, 0, 0, 0, 0, 0);
    if (result < 0) return result;
    if (store->HasPalette && !withAlpha) store->PaletteCount = result + 1;
  }
  if (result < 0) return result;

  if (store->HasPalette && store->Palette != nullptr) {
    for (int i = 0; i < 256; ++i) {
      const std::uint8_t* e = baseImage->Format.Palette[i];  // blue, green, red, alpha
      if (store->ColorType == MEMIMG_COLOR_R5G6B5) {
        static_cast<K_WORD*>(store->Palette)[i] =
            static_cast<K_WORD>((e[2] & 0xF8) << 8 | (e[1] & 0xFC) << 3 | e[0] >> 3);
      } else {
        static_cast<K_DWORD*>(store->Palette)[i] = static_cast<K_DWORD>(e[2]) << 16 |
                                                   static_cast<K_DWORD>(e[1]) << 8 | e[0];
      }
    }
    std::memcpy(store->PaletteCopy, store->Palette, 1024);
  }

  // Runs and premultiplied pixels describe the whole store: a partial load leaves them invalid.
  if (w < store->Width || h < store->Height) return result;
  if ((store->ColorType == MEMIMG_COLOR_R5G6B5 || store->ColorType == MEMIMG_COLOR_X8R8G8B8) &&
      store->RunTable != nullptr)
    BuildMemImgRunTable(store);
  if (store->HasAlpha && store->PremulPixels != nullptr) BuildMemImgPremulPlane(store);
  return result;
}

// ---------------------------------------------------------------------------------------------------------------
// YUV frames

namespace {

// One chroma pair's contributions in 15-bit fixed point (the full-range BT.601 matrix), shared by the pixels of a
// group; each pixel then adds its luma.
struct Chroma {
  int Red, Green, Blue;
};
Chroma MakeChroma(int u, int v) {
  return {45940 * (v - 128), -11272 * (u - 128) - 23396 * (v - 128), 58064 * (u - 128)};
}
K_BYTE ClampChannel(int value) {
  if (value < 0) return 0;
  if (value > 0x7F8000) return 255;
  return static_cast<K_BYTE>(value >> 15);
}
void PutYuvPixel(K_BYTE* out, int luma, const Chroma& c) {
  const int y = luma * 32768;
  out[0] = ClampChannel(y + c.Blue);
  out[1] = ClampChannel(y + c.Green);
  out[2] = ClampChannel(y + c.Red);
  out[3] = 255;
}

// The frame's pixels must fit the image, which must hold 4-byte pixels.
bool CanDecodeFrame(const K_BYTE* data, int width, int height, const BaseImage* image) {
  return data != nullptr && image != nullptr && image->Pixels != nullptr && width >= 0 && height >= 0 &&
         image->Format.BytesPerPixel == 4 && image->Width >= width && image->Height >= height;
}

K_BYTE* ImageRow(BaseImage* image, int y) { return image->Pixels + static_cast<std::ptrdiff_t>(y) * image->Pitch; }

// The 4:2:0 layouts: V and U planes (YV12) or one interleaved U, V plane (NV12).
int DecodePlanar420(const K_BYTE* data, int width, int height, BaseImage* image, bool interleaved) {
  if (!CanDecodeFrame(data, width, height, image)) return -1;
  const std::size_t lumaBytes = static_cast<std::size_t>(width) * height;
  const std::size_t chromaBytes = static_cast<std::size_t>(width / 2) * (height / 2);
  const K_BYTE* planeV = data + lumaBytes;
  const K_BYTE* planeU = planeV + chromaBytes;
  for (int y = 0; y + 1 < height; y += 2) {
    const K_BYTE* luma0 = data + static_cast<std::size_t>(y) * width;
    const K_BYTE* luma1 = luma0 + width;
    K_BYTE* out0 = ImageRow(image, y);
    K_BYTE* out1 = ImageRow(image, y + 1);
    for (int x = 0; x + 1 < width; x += 2) {
      int u, v;
      if (interleaved) {
        const K_BYTE* pair = data + lumaBytes + static_cast<std::size_t>(y / 2) * width + x;
        u = pair[0];
        v = pair[1];
      } else {
        const std::size_t at = static_cast<std::size_t>(y / 2) * (width / 2) + x / 2;
        u = planeU[at];
        v = planeV[at];
      }
      const Chroma c = MakeChroma(u, v);
      PutYuvPixel(out0 + x * 4, luma0[x], c);
      PutYuvPixel(out0 + x * 4 + 4, luma0[x + 1], c);
      PutYuvPixel(out1 + x * 4, luma1[x], c);
      PutYuvPixel(out1 + x * 4 + 4, luma1[x + 1], c);
    }
  }
  return 0;
}

// The packed 4:2:2 layouts: offsets of Y0, U, Y1 and V within each 4-byte group.
int DecodePacked422(const K_BYTE* data, int width, int height, BaseImage* image, int y0, int u, int y1, int v) {
  if (!CanDecodeFrame(data, width, height, image)) return -1;
  for (int y = 0; y < height; ++y) {
    const K_BYTE* in = data + static_cast<std::size_t>(y) * width * 2;
    K_BYTE* out = ImageRow(image, y);
    for (int x = 0; x + 1 < width; x += 2, in += 4, out += 8) {
      const Chroma c = MakeChroma(in[u], in[v]);
      PutYuvPixel(out, in[y0], c);
      PutYuvPixel(out + 4, in[y1], c);
    }
  }
  return 0;
}

}  // namespace

int DecodeYV12Frame(const K_BYTE* data, int width, int height, BaseImage* image) {
  return DecodePlanar420(data, width, height, image, false);
}

int DecodeNV12Frame(const K_BYTE* data, int width, int height, BaseImage* image) {
  return DecodePlanar420(data, width, height, image, true);
}

int DecodeNV11Frame(const K_BYTE* data, int width, int height, BaseImage* image) {
  if (!CanDecodeFrame(data, width, height, image)) return -1;
  const K_BYTE* chroma = data + static_cast<std::size_t>(width) * height;
  for (int y = 0; y < height; ++y) {
    const K_BYTE* luma = data + static_cast<std::size_t>(y) * width;
    const K_BYTE* pairs = chroma + static_cast<std::size_t>(y) * (width / 2);
    K_BYTE* out = ImageRow(image, y);
    for (int x = 0; x + 3 < width; x += 4) {
      const Chroma c = MakeChroma(pairs[x / 2], pairs[x / 2 + 1]);
      for (int i = 0; i < 4; ++i) PutYuvPixel(out + (x + i) * 4, luma[x + i], c);
    }
  }
  return 0;
}

int DecodeYUY2Frame(const K_BYTE* data, int width, int height, BaseImage* image) {
  return DecodePacked422(data, width, height, image, 0, 1, 2, 3);
}

int DecodeUYVYFrame(const K_BYTE* data, int width, int height, BaseImage* image) {
  return DecodePacked422(data, width, height, image, 1, 0, 3, 2);
}

int DecodeYVYUFrame(const K_BYTE* data, int width, int height, BaseImage* image) {
  return DecodePacked422(data, width, height, image, 0, 3, 2, 1);
}

// ---------------------------------------------------------------------------------------------------------------
// Soft-image handles

namespace {

int ReturnZeroStub(HandleRecordHeader*) { return 0; }

}  // namespace

int DestroySoftImageHandle(HandleRecordHeader* record) {
  ReleaseBaseImage(&reinterpret_cast<SoftImageHandleRecord*>(record)->Image);
  return 0;
}

int StartSoftImageHandles() {
  if (g_SoftImages.Started) return -1;
  if (RegisterHandleType(kSoftImageHandleType, static_cast<int>(sizeof(SoftImageHandleRecord)), kSoftImageHandleLimit,
                         ReturnZeroStub, DestroySoftImageHandle, "ソフトイメージ") != 0)
    return -1;
  g_SoftImages.Started = true;
  return 0;
}

int DeleteAllSoftImages() { return DeleteAllHandlesOfType(kSoftImageHandleType, nullptr); }

int EndSoftImageHandles() {
  if (!g_SoftImages.Started) return -1;
  g_SoftImages.Started = false;
  UnregisterHandleType(kSoftImageHandleType);
  return 0;
}
