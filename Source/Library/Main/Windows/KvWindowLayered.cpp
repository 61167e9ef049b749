// Showing pictures through a layered window: the layered-update function of user32 (kept loaded from window
// start-up to window shut-down), the 32-bit DIB section the picture is prepared in, and the pixel rules by format
// and mode: per-pixel alpha, premultiplied or not, and the transparent colour of graphics as a colour key.
//
// The DIB section gets the caption's rows on top when the window-mode style has a caption, because a layered
// window's picture covers the whole window: those rows stay see-through.
#include <cstring>

#include "Library/Main/KvGraphics.h"
#include "Library/Main/KvGraphicsBase.h"
#include "Library/Main/KvPixelCopy.h"
#include "Library/Main/Windows/KvWindow.h"
#include "Platform/Gdi/KGdiWindow.h"
#include "Platform/Kernel/KKernel.h"

namespace {

using UpdateLayeredWindowFunction = K_BOOL (*)(K_HWND, K_HDC, const K_POINT*, const K_SIZE*, K_HDC, const K_POINT*,
                                               K_COLORREF, const K_BLENDFUNCTION*, K_DWORD);

constexpr int kVistaVersionCode = 0x108;

// The transparent colour of graphics as 0x00RRGGBB.
std::uint32_t KeyColour() { return static_cast<std::uint32_t>(GraphicsBase.CreateSettings.TransparentColor) & 0xFFFFFF; }

bool IsFormat(const PixelFormatInfo& f, int bits, std::uint32_t a, std::uint32_t r, std::uint32_t g, std::uint32_t b) {
  return f.BlockFormat == 0 && f.ChannelCount == 0 && f.BitsPerPixel == bits && f.AlphaMask == a && f.RedMask == r &&
         f.GreenMask == g && f.BlueMask == b;
}

// A (re)made DIB section of width x height, cleared; false when none can be made.
bool EnsureLayeredDib(int width, int height) {
  if (WinState.LayeredDib != nullptr && WinState.LayeredDibWidth == width && WinState.LayeredDibHeight == height) {
    std::memset(WinState.LayeredDibBits, 0, static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);
    return true;
  }
  ReleaseLayeredWindowDib();
  K_BITMAPINFO info{};
  info.bmiHeader.biSize = 40;
  info.bmiHeader.biWidth = width;
  info.bmiHeader.biHeight = -height;
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = K_BI_RGB;
  void* bits = nullptr;
  K_HBITMAP dib = K_CreateDIBSection(nullptr, &info, K_DIB_RGB_COLORS, &bits, nullptr, 0);
  if (dib == nullptr || bits == nullptr) return false;
  WinState.LayeredDib = dib;
  WinState.LayeredDibBits = bits;
  WinState.LayeredDibWidth = width;
  WinState.LayeredDibHeight = height;
  InitARGB8PixelFormat(&WinState.LayeredDibFormat);
  std::memset(bits, 0, static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);
  return true;
}

std::uint32_t* DibRow(int y) {
  return static_cast<std::uint32_t*>(WinState.LayeredDibBits) + static_cast<std::size_t>(y) * WinState.LayeredDibWidth;
}

// Converts the image into the DIB's rows from `top` on, in `format` (A8R8G8B8 or X8R8G8B8).
void ConvertInto(const BaseImage& image, int top, const PixelFormatInfo& format, int keyToAlpha) {
  const K_RECT all{0, 0, image.Width, image.Height};
  CopyPixelsWithConversion(DibRow(top), WinState.LayeredDibWidth * 4, &format, image.Pixels, image.Pitch,
                           &image.Format, nullptr, 0, nullptr, 0, 0, &all, 0, keyToAlpha, KeyColour(), 0, 0, 0, 0, 0);
}

// Fills the DIB from the image by the rules of the alpha flag, the premultiplied flag, the per-pixel alpha setting
// and the system's version.
void FillLayeredDib(const BaseImage& image, int top, int alphaFlag, int premultipliedFlag) {
  const std::uint32_t key = KeyColour();
  const int perPixelAlpha = WinState.LayeredPerPixelAlpha;
  const PixelFormatInfo& f = image.Format;
  const int w = image.Width, h = image.Height;
  auto sourceRow = [&](int y) { return image.Pixels + static_cast<std::size_t>(y) * image.Pitch; };
  if (alphaFlag != 0) {
    if (IsFormat(f, 32, 0xFF000000u, 0xFF0000, 0xFF00, 0xFF)) {
      for (int y = 0; y < h; ++y) {
        const std::uint8_t* src = sourceRow(y);
        std::uint32_t* dst = DibRow(top + y);
        for (int x = 0; x < w; ++x) {
          std::uint32_t argb;
          std::memcpy(&argb, src + x * 4, 4);
          dst[x] = LayeredArgbPixel(argb, key, premultipliedFlag, perPixelAlpha);
        }
      }
      return;
    }
    ConvertInto(image, top, WinState.LayeredDibFormat, perPixelAlpha == 0 ? 1 : 0);
    if (premultipliedFlag == 0) {
      for (int y = 0; y < h; ++y) {
        std::uint32_t* dst = DibRow(top + y);
        for (int x = 0; x < w; ++x) dst[x] = LayeredArgbPixel(dst[x], 0, 0, 1);
      }
    }
    return;
  }
  if (WinState.OsVersionCode >= kVistaVersionCode) {
    if (IsFormat(f, 32, 0, 0xFF0000, 0xFF00, 0xFF)) {
      for (int y = 0; y < h; ++y) {
        const std::uint8_t* src = sourceRow(y);
        std::uint32_t* dst = DibRow(top + y);
        for (int x = 0; x < w; ++x) {
          std::uint32_t xrgb;
          std::memcpy(&xrgb, src + x * 4, 4);
          xrgb &= 0xFFFFFF;
          dst[x] = xrgb == key ? 0 : 0xFF000000u | xrgb;
        }
      }
    } else if (IsFormat(f, 16, 0, 0xF800, 0x07E0, 0x001F)) {
      const std::uint32_t key565 = ((key >> 8) & 0xF800) | ((key >> 5) & 0x07E0) | ((key >> 3) & 0x001F);
      for (int y = 0; y < h; ++y) {
        const std::uint8_t* src = sourceRow(y);
        std::uint32_t* dst = DibRow(top + y);
        for (int x = 0; x < w; ++x) {
          const std::uint32_t p = static_cast<std::uint32_t>(src[x * 2]) | (static_cast<std::uint32_t>(src[x * 2 + 1]) << 8);
          // Each channel widened by repeating its top bits, so that white stays white.
          const std::uint32_t r5 = p >> 11, g6 = (p >> 5) & 0x3F, b5 = p & 0x1F;
          const std::uint32_t r = (r5 << 3) | (r5 >> 2), g = (g6 << 2) | (g6 >> 4), b = (b5 << 3) | (b5 >> 2);
          dst[x] = p == key565 ? 0 : 0xFF000000u | (r << 16) | (g << 8) | b;
        }
      }
    } else {
      ConvertInto(image, top, WinState.LayeredDibFormat, 0);
      for (int y = 0; y < h; ++y) {
        std::uint32_t* dst = DibRow(top + y);
        for (int x = 0; x < w; ++x) dst[x] = (dst[x] & 0xFFFFFF) == key ? 0 : 0xFF000000u | dst[x];
      }
    }
    return;
  }
  // Older systems show the picture through the colour key alone: the caption rows take the key.
  for (int y = 0; y < top; ++y) {
    std::uint32_t* dst = DibRow(y);
    for (int x = 0; x < WinState.LayeredDibWidth; ++x) dst[x] = key;
  }
  PixelFormatInfo xrgb{};
  InitXRGB8PixelFormat(&xrgb);
  ConvertInto(image, top, xrgb, 0);
}

}  // namespace

int LoadLayeredWindowFunction() {
  if (WinState.LayeredUser32 != nullptr) return 0;
  K_HMODULE user32 = K_LoadLibraryA("user32");
  if (user32 == nullptr) return -1;
  K_FARPROC entry = K_GetProcAddress(user32, "UpdateLayeredWindow");
  if (entry == nullptr) {
    K_FreeLibrary(user32);
    return -1;
  }
  // Kept loaded while the entry is in use: window shut-down frees it.
  WinState.LayeredUser32 = user32;
  WinState.UpdateLayeredWindowEntry = reinterpret_cast<void*>(entry);
  return 0;
}

void ReleaseLayeredWindowDib() {
  if (WinState.LayeredDib != nullptr) K_DeleteObject(static_cast<K_HBITMAP>(WinState.LayeredDib));
  WinState.LayeredDib = nullptr;
  WinState.LayeredDibBits = nullptr;
  WinState.LayeredDibWidth = 0;
  WinState.LayeredDibHeight = 0;
}

void ReleaseLayeredWindowResources() {
  ReleaseLayeredWindowDib();
  WinState.UpdateLayeredWindowEntry = nullptr;
  if (WinState.LayeredUser32 != nullptr) K_FreeLibrary(WinState.LayeredUser32);
  WinState.LayeredUser32 = nullptr;
}

int PresentToLayeredWindow(const BaseImage* image, const K_RECT* rect, K_HDC sourceDc, int alphaFlag,
                           int premultipliedFlag) {
  auto update = reinterpret_cast<UpdateLayeredWindowFunction>(WinState.UpdateLayeredWindowEntry);
  if (update == nullptr || WinState.MainWindow == nullptr) return -1;
  K_RECT windowRect{};
  K_GetWindowRect(WinState.MainWindow, &windowRect);
  K_POINT destination{windowRect.left, windowRect.top};
  K_POINT origin{0, 0};
  int screenWidth = 0, screenHeight = 0;
  QueryWindowClientSize(&screenWidth, &screenHeight);
  const std::uint32_t key = KeyColour();
  const K_COLORREF keyRef = ((key & 0xFF) << 16) | (key & 0xFF00) | ((key >> 16) & 0xFF);
  if (sourceDc != nullptr) {
    K_SIZE size{screenWidth, screenHeight};
    return update(WinState.MainWindow, nullptr, &destination, &size, sourceDc, &origin, keyRef, nullptr,
                  K_ULW_COLORKEY) != 0
               ? 0
               : -1;
  }
  if (image == nullptr) return -1;
  BaseImage view{};
  if (rect != nullptr) {
    if (MakeBaseImageView(image, rect->left, rect->top, rect->right, rect->bottom, &view) != 0) return -1;
    image = &view;
  }
  if (image->Pixels == nullptr || image->Width <= 0 || image->Height <= 0) return -1;
  const int captionRows = MeasureCaptionHeight();
  if (!EnsureLayeredDib(image->Width, image->Height + captionRows)) return -1;
  FillLayeredDib(*image, captionRows, alphaFlag, premultipliedFlag);
  K_HDC memoryDc = K_CreateCompatibleDC(nullptr);
  if (memoryDc == nullptr) return -1;
  K_HGDIOBJ previous = K_SelectObject(memoryDc, static_cast<K_HBITMAP>(WinState.LayeredDib));
  const bool alpha = alphaFlag != 0 || (WinState.OsVersionCode >= kVistaVersionCode && WinState.LayeredPerPixelAlpha != 0);
  if (!alpha && WinState.OsVersionCode >= kVistaVersionCode) {
    // A colour-keyed update sees only colours: the pixels made see-through above (0) take the key colour, or they
    // would show as black. (Older systems fill the DIB with the key already.)
    std::uint32_t* p = DibRow(0);
    const std::size_t count = static_cast<std::size_t>(WinState.LayeredDibWidth) * WinState.LayeredDibHeight;
    for (std::size_t i = 0; i < count; ++i)
      if ((p[i] >> 24) == 0) p[i] = key;
  }
  const K_BLENDFUNCTION blend{K_AC_SRC_OVER, 0, 255, K_AC_SRC_ALPHA};
  K_SIZE size{screenWidth, screenHeight + captionRows};
  // A picture smaller than the screen is shown at its own size rather than read past the DIB section.
  if (size.cx > WinState.LayeredDibWidth) size.cx = WinState.LayeredDibWidth;
  if (size.cy > WinState.LayeredDibHeight) size.cy = WinState.LayeredDibHeight;
  const K_BOOL done = update(WinState.MainWindow, nullptr, &destination, &size, memoryDc, &origin, keyRef,
                             alpha ? &blend : nullptr, alpha ? K_ULW_ALPHA : K_ULW_COLORKEY);
  if (previous != nullptr) K_SelectObject(memoryDc, previous);
  K_DeleteDC(memoryDc);
  return done != 0 ? 0 : -1;
}
