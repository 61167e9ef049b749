// Gdi family, window side: a window's picture as a device context, painting, brushes and rectangle fills, the
// stretched DIB blit, and the screen's device capabilities.
#pragma once

#include "Platform/Gdi/KGdi.h"
#include "Platform/Window/KWindow.h"

using K_COLORREF = K_DWORD;  // 0x00BBGGRR
inline constexpr K_COLORREF K_RGB(int r, int g, int b) {
  return static_cast<K_COLORREF>((r & 0xFF) | ((g & 0xFF) << 8) | ((b & 0xFF) << 16));
}

inline constexpr int K_WHITE_BRUSH = 0;
inline constexpr int K_BLACK_BRUSH = 4;
inline constexpr int K_NULL_BRUSH = 5;
inline constexpr K_DWORD K_SRCCOPY = 0x00CC0020;
inline constexpr int K_HORZRES = 8;
inline constexpr int K_VERTRES = 10;
inline constexpr int K_BITSPIXEL = 12;
inline constexpr int K_PLANES = 14;

K_HDC K_GetDC(K_HWND window);              // the window's picture (32-bit, client size); NULL: the screen
int K_ReleaseDC(K_HWND window, K_HDC dc);  // shows the picture; 1, or 0 for a DC that is not the window's
K_HDC K_BeginPaint(K_HWND window, K_PAINTSTRUCT* paint);  // validates the window; erases with the class brush
K_BOOL K_EndPaint(K_HWND window, const K_PAINTSTRUCT* paint);  // shows the picture
K_HBRUSH K_CreateSolidBrush(K_COLORREF color);
K_HGDIOBJ K_GetStockObject(int index);  // white, black and null brushes
int K_FillRect(K_HDC dc, const K_RECT* rect, K_HBRUSH brush);  // clipped to the DC's surface; 1 / 0
// SRCCOPY of a DIB rectangle onto a DC's surface, scaled to the destination by the nearest pixel. ySrc counts
// from the picture's bottom row for both row orders. Rows drawn, 0 on failure.
int K_StretchDIBits(K_HDC dc, int xDest, int yDest, int destWidth, int destHeight, int xSrc, int ySrc, int srcWidth,
                    int srcHeight, const void* bits, const K_BITMAPINFO* info, K_UINT colorUse, K_DWORD rop);
int K_GetDeviceCaps(K_HDC dc, int index);  // BITSPIXEL, PLANES, HORZRES, VERTRES of the virtual screen

// Layered windows. UpdateLayeredWindow gives a WS_EX_LAYERED window its whole picture (frame included) from a
// memory DC: ULW_COLORKEY makes pixels of the key colour see-through, ULW_ALPHA takes per-pixel alpha (colours
// premultiplied, AC_SRC_OVER) times the constant alpha. The picture is placed at `destination` (the window's
// top-left when NULL) and shown instead of the window's GDI picture; the window's own rectangle is left as it
// is. A source DC is required (a NULL one does not re-place an earlier picture).
struct K_BLENDFUNCTION {
  K_BYTE BlendOp;
  K_BYTE BlendFlags;
  K_BYTE SourceConstantAlpha;
  K_BYTE AlphaFormat;
};
inline constexpr K_BYTE K_AC_SRC_OVER = 0x00;
inline constexpr K_BYTE K_AC_SRC_ALPHA = 0x01;
inline constexpr K_DWORD K_ULW_COLORKEY = 0x00000001;
inline constexpr K_DWORD K_ULW_ALPHA = 0x00000002;
inline constexpr K_DWORD K_ULW_OPAQUE = 0x00000004;
K_BOOL K_UpdateLayeredWindow(K_HWND window, K_HDC screenDc, const K_POINT* destination, const K_SIZE* size,
                             K_HDC sourceDc, const K_POINT* sourcePoint, K_COLORREF key,
                             const K_BLENDFUNCTION* blend, K_DWORD flags);
