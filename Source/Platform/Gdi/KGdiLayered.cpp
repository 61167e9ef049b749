// UpdateLayeredWindow: a layered window's whole picture, taken from a memory DC, made into premultiplied ARGB with
// alpha 0 wherever the window is see-through, and handed to the window backend, which shows it instead of the
// window's GDI picture (the SDL backend as a shaped window, the headless one keeps it for tests).
#include <memory>

#include "Platform/Gdi/KGdiInternal.h"
#include "Platform/Gdi/KGdiWindow.h"
#include "Platform/Kernel/KKernel.h"
#include "Platform/Window/KWindowInternal.h"

namespace {

constexpr K_DWORD kKnownFlags = K_ULW_COLORKEY | K_ULW_ALPHA | K_ULW_OPAQUE;
// A picture larger than this many pixels is refused rather than allocated (a 16384 x 16384 window at most).
constexpr long long kMaxLayeredPixels = 16384LL * 16384LL;

// v * a / 255, rounded to nearest: a constant alpha of 255 leaves v as it is.
std::uint32_t ScaleByAlpha(std::uint32_t v, std::uint32_t a) { return (v * a + 127) / 255; }

// One source pixel (blue, green, red and, for 32-bit sources, alpha in memory) as it shows in the window.
std::uint32_t LayeredPixel(const std::uint8_t* p, int bytesPerPixel, K_COLORREF key, const K_BLENDFUNCTION& blend,
                           K_DWORD flags) {
  const std::uint32_t b = p[0], g = p[1], r = p[2];
  if ((flags & K_ULW_COLORKEY) != 0 && K_RGB(static_cast<int>(r), static_cast<int>(g), static_cast<int>(b)) ==
                                           (key & 0x00FFFFFF))
    return 0;
  if ((flags & K_ULW_ALPHA) == 0) return 0xFF000000u | (r << 16) | (g << 8) | b;
  const std::uint32_t pixelAlpha = bytesPerPixel == 4 && (blend.AlphaFormat & K_AC_SRC_ALPHA) != 0 ? p[3] : 255;
  const std::uint32_t constant = blend.SourceConstantAlpha;
  const std::uint32_t a = ScaleByAlpha(pixelAlpha, constant);
  // Without AC_SRC_ALPHA the colours are opaque ones: the constant alpha premultiplies them here.
  return (a << 24) | (ScaleByAlpha(r, constant) << 16) | (ScaleByAlpha(g, constant) << 8) | ScaleByAlpha(b, constant);
}

}  // namespace

K_BOOL K_UpdateLayeredWindow(K_HWND window, K_HDC, const K_POINT* destination, const K_SIZE* size, K_HDC sourceDc,
                             const K_POINT* sourcePoint, K_COLORREF key, const K_BLENDFUNCTION* blend,
                             K_DWORD flags) {
  KWindowInfo info;
  if (!KWindowQueryInfo(window, &info) || (info.exStyle & K_WS_EX_LAYERED) == 0 || (flags & ~kKnownFlags) != 0 ||
      size == nullptr || size->cx <= 0 || size->cy <= 0 || static_cast<long long>(size->cx) * size->cy > kMaxLayeredPixels ||
      sourceDc == nullptr || !KGdiIsLiveDc(sourceDc)) {
    K_SetLastError(K_ERROR_INVALID_PARAMETER);
    return K_FALSE;
  }
  const K_BLENDFUNCTION opaque{K_AC_SRC_OVER, 0, 255, 0};
  if ((flags & K_ULW_ALPHA) != 0 && (blend == nullptr || blend->BlendOp != K_AC_SRC_OVER)) {
    K_SetLastError(K_ERROR_INVALID_PARAMETER);
    return K_FALSE;
  }
  KDibTarget source{};
  const K_POINT from = sourcePoint != nullptr ? *sourcePoint : K_POINT{0, 0};
  // The source rectangle must lie inside the DC's surface; the comparisons cannot overflow.
  if (sourceDc->getTarget == nullptr || !sourceDc->getTarget(sourceDc, &source) || from.x < 0 || from.y < 0 ||
      size->cx > source.width - from.x || size->cy > source.height - from.y) {
    K_SetLastError(K_ERROR_INVALID_PARAMETER);
    return K_FALSE;
  }
  auto picture = std::make_shared<KLayeredPicture>();
  picture->width = size->cx;
  picture->height = size->cy;
  picture->origin = destination != nullptr ? *destination : K_POINT{info.windowRect.left, info.windowRect.top};
  picture->pixels.resize(static_cast<std::size_t>(size->cx) * static_cast<std::size_t>(size->cy));
  const K_BLENDFUNCTION& b = (flags & K_ULW_ALPHA) != 0 ? *blend : opaque;
  std::uint32_t* out = picture->pixels.data();
  for (int y = 0; y < size->cy; ++y) {
    const std::uint8_t* row = source.rowZero + (from.y + y) * source.pitch + from.x * source.bytesPerPixel;
    for (int x = 0; x < size->cx; ++x) *out++ = LayeredPixel(row + x * source.bytesPerPixel, source.bytesPerPixel, key, b, flags);
  }
  const KWindowBackend* backend = KWindowCurrentBackend();
  if (backend != nullptr && backend->PresentLayered != nullptr) backend->PresentLayered(window, picture);
  return K_TRUE;
}
