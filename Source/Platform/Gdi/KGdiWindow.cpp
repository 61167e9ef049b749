// Gdi family, window side: device contexts on a window's picture, painting, brushes, FillRect and
// StretchDIBits.
//
// A window DC draws into the window's 32-bit picture (blue, green, red, spare) of the client size; releasing the
// DC (ReleaseDC, EndPaint) hands the picture to the backend to show. The screen DC (GetDC(NULL)) has no surface:
// it answers GetDeviceCaps only. StretchDIBits decodes the source rectangle through the family's one DIB decoder
// into a scratch picture, then scales it by the nearest pixel into the destination; rows and columns of the
// destination that map to the same source are copied once and repeated.
//
// Dependencies: the window manager (pictures, paint state, class brushes), the display share, KDibDecode.
#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "Platform/Gdi/KDibDecode.h"
#include "Platform/Gdi/KGdiInternal.h"
#include "Platform/Gdi/KGdiWindow.h"
#include "Platform/Window/KWindowInternal.h"

struct K_HBRUSH__ {
  KGdiKind kind;  // KGdiKind::Brush
  K_COLORREF color;
  bool hollow;    // the null brush paints nothing
  bool stock;
};

namespace {

// A window DC: the family's DC record followed by the picture it holds alive.
struct WindowDc : K_HDC__ {
  std::shared_ptr<KWindowPicture> picture;
  bool paint = false;  // made by BeginPaint
};

K_HBRUSH__ whiteBrush = {KGdiKind::Brush, K_RGB(255, 255, 255), false, true};
K_HBRUSH__ blackBrush = {KGdiKind::Brush, K_RGB(0, 0, 0), false, true};
K_HBRUSH__ nullBrush = {KGdiKind::Brush, 0, true, true};

// Largest source rectangle StretchDIBits decodes, in pixels (the decoder's own limit on a picture).
constexpr long long kMaxStretchSourcePixels = 1LL << 29;

bool WindowDcTarget(K_HDC dc, KDibTarget* target) {
  auto* w = static_cast<WindowDc*>(dc);
  if (w->picture == nullptr || w->picture->pixels.empty()) return false;
  ++w->picture->gdiDraws;  // whoever keeps what it wrote into the picture learns that GDI may have drawn over it
  target->rowZero = reinterpret_cast<std::uint8_t*>(w->picture->pixels.data());
  target->pitch = static_cast<std::ptrdiff_t>(w->picture->width) * 4;
  target->width = w->picture->width;
  target->height = w->picture->height;
  target->bytesPerPixel = 4;
  return true;
}

bool NoTarget(K_HDC, KDibTarget*) { return false; }

K_HDC MakeWindowDc(K_HWND window, bool paint) {
  auto* dc = new (std::nothrow) WindowDc;
  if (dc == nullptr) return nullptr;
  dc->kind = KGdiKind::WindowDc;
  dc->bitmap = nullptr;
  dc->owner = window;
  dc->getTarget = window != nullptr ? WindowDcTarget : NoTarget;
  dc->picture = window != nullptr ? KWindowGetPicture(window) : nullptr;
  dc->paint = paint;
  KGdiRegisterObject(dc);
  return dc;
}

WindowDc* LiveWindowDc(K_HDC dc) {
  return KGdiIsLiveObject(dc, KGdiKind::WindowDc) ? static_cast<WindowDc*>(dc) : nullptr;
}

void FreeWindowDc(WindowDc* dc) {
  KGdiUnregisterObject(dc);
  delete dc;
}

bool TargetOf(K_HDC dc, KDibTarget* target) {
  if (!KGdiIsLiveDc(dc)) return false;
  return dc->getTarget != nullptr && dc->getTarget(dc, target);
}

void FillTarget(const KDibTarget& t, K_RECT r, K_COLORREF color) {
  r.left = std::max<K_LONG>(r.left, 0);
  r.top = std::max<K_LONG>(r.top, 0);
  r.right = std::min<K_LONG>(r.right, t.width);
  r.bottom = std::min<K_LONG>(r.bottom, t.height);
  if (r.right <= r.left || r.bottom <= r.top) return;
  std::uint8_t pixel[4] = {static_cast<std::uint8_t>(color >> 16), static_cast<std::uint8_t>(color >> 8),
                           static_cast<std::uint8_t>(color), 0};
  for (K_LONG y = r.top; y < r.bottom; ++y) {
    std::uint8_t* row = t.rowZero + t.pitch * y + static_cast<std::ptrdiff_t>(r.left) * t.bytesPerPixel;
    for (K_LONG x = r.left; x < r.right; ++x, row += t.bytesPerPixel) std::memcpy(row, pixel, t.bytesPerPixel);
  }
}

}  // namespace

K_BOOL KGdiDeleteBrush(K_HGDIOBJ object) {
  auto* brush = static_cast<K_HBRUSH>(object);
  if (brush->stock) return K_TRUE;
  KGdiUnregisterObject(brush);
  delete brush;
  return K_TRUE;
}

K_HDC K_GetDC(K_HWND window) {
  if (window != nullptr && !K_IsWindow(window)) return nullptr;
  return MakeWindowDc(window, false);
}

int K_ReleaseDC(K_HWND window, K_HDC dc) {
  WindowDc* w = LiveWindowDc(dc);
  if (w == nullptr || w->owner != window || w->paint) return 0;
  if (window != nullptr && w->picture != nullptr) {
    ++w->picture->gdiDraws;  // a draw may still have been under way when the count last moved
    KWindowPresent(window, w->picture);
  }
  FreeWindowDc(w);
  return 1;
}

K_HDC K_BeginPaint(K_HWND window, K_PAINTSTRUCT* paint) {
  if (paint == nullptr) return nullptr;
  K_RECT rect;
  bool erase = false;
  if (!KWindowTakePaintRect(window, &rect, &erase)) return nullptr;
  K_HDC dc = MakeWindowDc(window, true);
  if (dc == nullptr) return nullptr;
  std::memset(paint, 0, sizeof *paint);
  paint->hdc = dc;
  paint->rcPaint = rect;
  // The class brush erases the background; without one the procedure is told to erase.
  K_HBRUSH background = KWindowClassBrush(window);
  if (erase && KGdiIsLiveObject(background, KGdiKind::Brush) && !background->hollow) {
    KDibTarget target;
    if (WindowDcTarget(dc, &target)) FillTarget(target, rect, background->color);
    erase = false;
  } else if (erase && background == nullptr) {
    paint->fErase = K_TRUE;
  }
  return dc;
}

K_BOOL K_EndPaint(K_HWND window, const K_PAINTSTRUCT* paint) {
  if (paint == nullptr) return K_FALSE;
  WindowDc* w = LiveWindowDc(paint->hdc);
  if (w == nullptr || w->owner != window || !w->paint) return K_FALSE;
  if (w->picture != nullptr) {
    ++w->picture->gdiDraws;
    KWindowPresent(window, w->picture, true);
  }
  FreeWindowDc(w);
  return K_TRUE;
}

K_HBRUSH K_CreateSolidBrush(K_COLORREF color) {
  auto* brush = new (std::nothrow) K_HBRUSH__{KGdiKind::Brush, color & 0x00FFFFFF, false, false};
  if (brush == nullptr) return nullptr;
  KGdiRegisterObject(brush);
  return brush;
}

K_HGDIOBJ K_GetStockObject(int index) {
  // Stock brushes live for the whole process; registering them again is harmless.
  switch (index) {
    case K_WHITE_BRUSH: KGdiRegisterObject(&whiteBrush); return &whiteBrush;
    case K_BLACK_BRUSH: KGdiRegisterObject(&blackBrush); return &blackBrush;
    case K_NULL_BRUSH: KGdiRegisterObject(&nullBrush); return &nullBrush;
    default: return nullptr;
  }
}

int K_FillRect(K_HDC dc, const K_RECT* rect, K_HBRUSH brush) {
  if (rect == nullptr || !KGdiIsLiveObject(brush, KGdiKind::Brush)) return 0;
  KDibTarget target;
  if (!TargetOf(dc, &target)) return 0;
  if (!brush->hollow) FillTarget(target, *rect, brush->color);
  return 1;
}

int K_StretchDIBits(K_HDC dc, int xDest, int yDest, int destWidth, int destHeight, int xSrc, int ySrc, int srcWidth,
                    int srcHeight, const void* bits, const K_BITMAPINFO* info, K_UINT colorUse, K_DWORD rop) {
  if (rop != K_SRCCOPY || bits == nullptr || destWidth <= 0 || destHeight <= 0 || srcWidth <= 0 || srcHeight <= 0)
    return 0;
  KDibTarget target;
  if (!TargetOf(dc, &target)) return 0;
  KDibLayout layout;
  if (KDibReadLayout(info, colorUse, &layout) != 0) return 0;
  if (static_cast<long long>(srcWidth) * srcHeight > kMaxStretchSourcePixels) return 0;

  // The source rectangle's top row counted from the top; ySrc counts from the bottom row whatever the row order.
  long long top = static_cast<long long>(layout.height) - ySrc - srcHeight;
  if (top < INT_MIN || top > INT_MAX) return 0;
  int decodeY = layout.topDown ? static_cast<int>(top) : ySrc;  // the decoder's own convention
  // Unscaled, from inside an uncompressed picture onto a 32-bit target (a frame or a part of it presented): decoded
  // straight into place, only the rectangle and once, with the pixels the decode-then-copy below would give.
  if (srcWidth == destWidth && srcHeight == destHeight && target.bytesPerPixel == 4 &&
      layout.compression != K_BI_RLE8 && layout.compression != K_BI_RLE4 && xSrc >= 0 && top >= 0 &&
      static_cast<long long>(xSrc) + srcWidth <= layout.width && top + srcHeight <= layout.height) {
    KDibDecode(layout, bits, target, xDest, yDest, srcWidth, srcHeight, xSrc, decodeY, 0,
               static_cast<unsigned>(layout.height));
    return srcHeight;
  }
  std::vector<std::uint32_t> scratch;
  try {
    scratch.assign(static_cast<std::size_t>(srcWidth) * static_cast<std::size_t>(srcHeight), 0);
  } catch (const std::bad_alloc&) {
    return 0;
  }
  KDibTarget source{reinterpret_cast<std::uint8_t*>(scratch.data()), static_cast<std::ptrdiff_t>(srcWidth) * 4,
                    srcWidth, srcHeight, 4};
  if (KDibDecode(layout, bits, source, 0, 0, srcWidth, srcHeight, xSrc, decodeY, 0,
                 static_cast<unsigned>(layout.height)) == 0)
    return 0;

  // Destination pixels inside the target; each maps to source column (dx * srcWidth / destWidth).
  int x0 = std::max(xDest, 0), x1 = static_cast<int>(std::min<long long>(static_cast<long long>(xDest) + destWidth, target.width));
  int y0 = std::max(yDest, 0), y1 = static_cast<int>(std::min<long long>(static_cast<long long>(yDest) + destHeight, target.height));
  if (x0 >= x1 || y0 >= y1) return srcHeight;
  std::vector<int> columns;
  try {
    columns.resize(static_cast<std::size_t>(x1 - x0));
  } catch (const std::bad_alloc&) {
    return 0;
  }
  for (int x = x0; x < x1; ++x)
    columns[static_cast<std::size_t>(x - x0)] =
        static_cast<int>(static_cast<long long>(x - xDest) * srcWidth / destWidth);
  int previousRow = -1;
  std::uint8_t* previousOut = nullptr;
  std::size_t rowBytes = static_cast<std::size_t>(x1 - x0) * static_cast<std::size_t>(target.bytesPerPixel);
  for (int y = y0; y < y1; ++y) {
    int sy = static_cast<int>(static_cast<long long>(y - yDest) * srcHeight / destHeight);
    std::uint8_t* out = target.rowZero + target.pitch * y + static_cast<std::ptrdiff_t>(x0) * target.bytesPerPixel;
    if (sy == previousRow) {
      std::memcpy(out, previousOut, rowBytes);
      continue;
    }
    const std::uint32_t* in = scratch.data() + static_cast<std::size_t>(sy) * static_cast<std::size_t>(srcWidth);
    if (target.bytesPerPixel == 4) {
      auto* o = reinterpret_cast<std::uint32_t*>(out);
      if (srcWidth == destWidth) std::memcpy(o, in + columns[0], rowBytes);
      else
        for (std::size_t i = 0; i < columns.size(); ++i) o[i] = in[columns[i]];
    } else {
      for (std::size_t i = 0; i < columns.size(); ++i) std::memcpy(out + i * 3, &in[columns[i]], 3);
    }
    previousRow = sy;
    previousOut = out;
  }
  return srcHeight;
}

int K_GetDeviceCaps(K_HDC dc, int index) {
  if (!KGdiIsLiveDc(dc)) return 0;
  int width = 0, height = 0, bits = 0;
  KDisplayVirtualScreen(&width, &height, &bits);
  switch (index) {
    case K_BITSPIXEL: return bits;
    case K_PLANES: return 1;
    case K_HORZRES: return width;
    case K_VERTRES: return height;
    default: return 0;
  }
}
