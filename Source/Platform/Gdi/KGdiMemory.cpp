// Gdi memory side: memory DCs, DIB sections, selection and deletion, and SetDIBitsToDevice (through the shared
// DIB decoder). Objects are checked against the registry before use, so a deleted or foreign handle fails the
// call instead of being dereferenced.
#include <climits>
#include <cstdlib>
#include <mutex>
#include <new>
#include <unordered_set>

#include "Platform/Gdi/KGdiInternal.h"

namespace {

// The live set holds the address of every registered object; a handle counts as live only while
// its address is here, and its kind is then read from the object's first member.
struct GdiRegistry {
  std::mutex lock;
  std::unordered_set<const void*> live;
};

// A function-local static, so it is built on first use from whichever file registers first.
GdiRegistry& Registry() {
  static GdiRegistry registry;
  return registry;
}

// Selected into every new memory DC; a 1x1 monochrome bitmap nothing can draw into.
K_HBITMAP__ stockBitmap = {KGdiKind::Bitmap, 1, 1, 1, 4, false, true, nullptr, 0};

// Largest section the layer makes, in bytes of pixels.
constexpr unsigned long long kMaxSectionBytes = 1ULL << 31;

// A memory DC's drawing surface: only a 24- or 32-bit selected bitmap gives one, so with the stock
// bitmap or an 8-bit section drawing calls get false.
bool MemoryDcTarget(K_HDC dc, KDibTarget* target) { return KGdiBitmapTarget(dc->bitmap, target); }

}  // namespace

void KGdiRegisterObject(void* object) {
  GdiRegistry& r = Registry();
  std::lock_guard<std::mutex> guard(r.lock);
  // An insert that throws is swallowed: the object then stays unregistered, and every later check
  // of its handle fails.
  try {
    r.live.insert(object);
  } catch (...) {
  }
}

void KGdiUnregisterObject(void* object) {
  GdiRegistry& r = Registry();
  std::lock_guard<std::mutex> guard(r.lock);
  r.live.erase(object);
}

bool KGdiIsLiveObject(const void* object, KGdiKind kind) {
  if (object == nullptr) return false;
  // The stock bitmap is never registered and is recognised by address alone.
  if (object == &stockBitmap) return kind == KGdiKind::Bitmap;
  GdiRegistry& r = Registry();
  std::lock_guard<std::mutex> guard(r.lock);
  // Membership is confirmed before the kind is read, so an unregistered pointer is never
  // dereferenced.
  if (r.live.count(object) == 0) return false;
  return *static_cast<const KGdiKind*>(object) == kind;
}

bool KGdiIsLiveDc(const void* object) {
  return KGdiIsLiveObject(object, KGdiKind::MemoryDc) || KGdiIsLiveObject(object, KGdiKind::WindowDc);
}

bool KGdiBitmapTarget(K_HBITMAP bitmap, KDibTarget* target) {
  if (bitmap == nullptr || bitmap->bits == nullptr || (bitmap->bitsPerPixel != 24 && bitmap->bitsPerPixel != 32))
    return false;
  auto pitch = static_cast<std::ptrdiff_t>(bitmap->pitch);
  // A bottom-up bitmap's top row is its last scan line in memory, reached with a negative pitch:
  // with height 3 and pitch 12, rowZero is bits + 24 and row 1 is at bits + 12.
  target->rowZero = bitmap->topDown ? bitmap->bits : bitmap->bits + (bitmap->height - 1) * pitch;
  target->pitch = bitmap->topDown ? pitch : -pitch;
  target->width = bitmap->width;
  target->height = bitmap->height;
  target->bytesPerPixel = bitmap->bitsPerPixel / 8;
  return true;
}

K_HDC K_CreateCompatibleDC(K_HDC dc) {
  if (dc != nullptr) return nullptr;  // only screen-compatible memory DCs are made
  auto* made = new (std::nothrow) K_HDC__{KGdiKind::MemoryDc, &stockBitmap, nullptr, MemoryDcTarget};
  if (made == nullptr) return nullptr;
  KGdiRegisterObject(made);
  return made;
}

K_BOOL K_DeleteDC(K_HDC dc) {
  if (!KGdiIsLiveObject(dc, KGdiKind::MemoryDc)) return K_FALSE;
  KGdiUnregisterObject(dc);
  // Only a section's count is kept; dropping it lets DeleteObject free that section later.
  if (dc->bitmap != nullptr && !dc->bitmap->stock) --dc->bitmap->selectedCount;
  delete dc;
  return K_TRUE;
}

K_HGDIOBJ K_SelectObject(K_HDC dc, K_HGDIOBJ object) {
  // Fonts go to the font side; bitmaps can only be selected into a memory DC.
  if (KGdiIsLiveObject(object, KGdiKind::Font)) return KGdiSelectFont(dc, static_cast<K_HFONT>(object));
  if (!KGdiIsLiveObject(dc, KGdiKind::MemoryDc) || !KGdiIsLiveObject(object, KGdiKind::Bitmap)) return nullptr;
  auto* bitmap = static_cast<K_HBITMAP>(object);
  K_HBITMAP previous = dc->bitmap;
  // A bitmap lives in one memory DC at a time.
  if (bitmap != previous && !bitmap->stock && bitmap->selectedCount > 0) return nullptr;
  // The count moves from the previous bitmap to the new one; reselecting the same section lowers
  // it and raises it again, leaving it unchanged.
  if (previous != nullptr && !previous->stock) --previous->selectedCount;
  if (!bitmap->stock) ++bitmap->selectedCount;
  dc->bitmap = bitmap;
  return previous;
}

K_BOOL K_DeleteObject(K_HGDIOBJ object) {
  // The stock bitmap is never freed; deleting it still reports success.
  if (object == &stockBitmap) return K_TRUE;
  if (KGdiIsLiveObject(object, KGdiKind::Brush)) return KGdiDeleteBrush(object);
  if (KGdiIsLiveObject(object, KGdiKind::Font)) return KGdiDeleteFont(object);
  if (!KGdiIsLiveObject(object, KGdiKind::Bitmap)) return K_FALSE;
  auto* bitmap = static_cast<K_HBITMAP>(object);
  if (bitmap->selectedCount > 0) return K_FALSE;  // still drawn into: freeing it would leave the DC dangling
  KGdiUnregisterObject(bitmap);
  std::free(bitmap->bits);
  delete bitmap;
  return K_TRUE;
}

int K_GetObjectA(K_HGDIOBJ object, int size, void* out) {
  if (out == nullptr || size < static_cast<int>(sizeof(K_BITMAP))) return 0;
  // The stock bitmap passes by address; it reports no bits, so callers cannot write through it.
  if (object != &stockBitmap && !KGdiIsLiveObject(object, KGdiKind::Bitmap)) return 0;
  const auto* bitmap = static_cast<const K_HBITMAP__*>(object);
  K_BITMAP info = {};
  info.bmWidth = bitmap->width;
  info.bmHeight = bitmap->height;
  info.bmWidthBytes = static_cast<K_LONG>(bitmap->pitch);
  info.bmPlanes = 1;
  info.bmBitsPixel = static_cast<K_WORD>(bitmap->bitsPerPixel);
  info.bmBits = bitmap->stock ? nullptr : bitmap->bits;
  *static_cast<K_BITMAP*>(out) = info;
  return static_cast<int>(sizeof(K_BITMAP));
}

K_HBITMAP K_CreateDIBSection(K_HDC dc, const K_BITMAPINFO* info, K_UINT usage, void** bits, K_HANDLE section,
                             K_DWORD offset) {
  (void)offset;
  if (bits != nullptr) *bits = nullptr;
  if (dc != nullptr && !KGdiIsLiveDc(dc)) return nullptr;
  if (info == nullptr || section != nullptr) return nullptr;
  const K_BITMAPINFOHEADER& h = info->bmiHeader;
  // INT_MIN is refused because its absolute value does not fit an int.
  if (h.biSize < 40 || h.biWidth <= 0 || h.biHeight == 0 || h.biHeight == INT_MIN) return nullptr;
  // 8-bit sections hold palette indexes (the colour table is not kept); they take text (KGdiFont.cpp).
  if (h.biBitCount == 8 ? usage > K_DIB_PAL_COLORS : usage != K_DIB_RGB_COLORS) return nullptr;
  if ((h.biBitCount != 8 && h.biBitCount != 24 && h.biBitCount != 32) || h.biCompression != K_BI_RGB) return nullptr;
  unsigned long long height = h.biHeight < 0 ? -static_cast<long long>(h.biHeight) : h.biHeight;
  // Scan lines are padded to whole DWORDs: 10 pixels at 24 bits give (240 + 31) / 32 * 4 = 32
  // bytes.
  unsigned long long pitch = (static_cast<unsigned long long>(h.biWidth) * h.biBitCount + 31) / 32 * 4;
  // Each factor is capped at 2^31 first, so their product fits in 64 bits before it is compared.
  if (pitch > kMaxSectionBytes || height > kMaxSectionBytes || pitch * height > kMaxSectionBytes) return nullptr;
  // calloc zeroes the pixels, so a new section starts all black or all index 0.
  auto* pixels = static_cast<std::uint8_t*>(std::calloc(pitch * height, 1));
  if (pixels == nullptr) return nullptr;
  // A negative biHeight marks a top-down section; height is stored as its absolute value.
  auto* made = new (std::nothrow) K_HBITMAP__{KGdiKind::Bitmap,   h.biWidth, static_cast<int>(height),
                                               h.biBitCount,      pitch,     h.biHeight < 0,
                                               false,             pixels,    0};
  if (made == nullptr) {
    std::free(pixels);
    return nullptr;
  }
  KGdiRegisterObject(made);
  if (bits != nullptr) *bits = pixels;
  return made;
}

int K_SetDIBitsToDevice(K_HDC dc, int xDest, int yDest, K_DWORD width, K_DWORD height, int xSrc, int ySrc,
                        K_UINT startScan, K_UINT scanLines, const void* bits, const K_BITMAPINFO* info,
                        K_UINT colorUse) {
  if (!KGdiIsLiveDc(dc)) return 0;
  // Both sizes must fit an int before they are cast for the decoder.
  if (width > INT_MAX || height > INT_MAX) return 0;
  KDibTarget target;
  // The DC picks its own surface; a memory DC without a 24- or 32-bit bitmap draws nothing and
  // returns 0.
  if (dc->getTarget == nullptr || !dc->getTarget(dc, &target)) return 0;
  KDibLayout layout;
  if (KDibReadLayout(info, colorUse, &layout) != 0) return 0;
  return KDibDecode(layout, bits, target, xDest, yDest, static_cast<int>(width), static_cast<int>(height), xSrc,
                    ySrc, startScan, scanLines);
}
