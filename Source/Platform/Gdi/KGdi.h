// Gdi family: device contexts, bitmaps and device-independent bitmaps.
#pragma once

#include "Platform/KTypes.h"

using K_HDC = struct K_HDC__*;
using K_HBITMAP = struct K_HBITMAP__*;
using K_HGDIOBJ = void*;

struct K_BITMAPINFOHEADER {
  K_DWORD biSize;
  K_LONG biWidth;
  K_LONG biHeight;  // < 0: rows stored top-down
  K_WORD biPlanes;
  K_WORD biBitCount;
  K_DWORD biCompression;
  K_DWORD biSizeImage;
  K_LONG biXPelsPerMeter;
  K_LONG biYPelsPerMeter;
  K_DWORD biClrUsed;
  K_DWORD biClrImportant;
};

struct K_RGBQUAD {
  K_BYTE rgbBlue;
  K_BYTE rgbGreen;
  K_BYTE rgbRed;
  K_BYTE rgbReserved;
};

// The colour table (or the three BI_BITFIELDS masks) follows the header; callers allocate room for it.
struct K_BITMAPINFO {
  K_BITMAPINFOHEADER bmiHeader;
  K_RGBQUAD bmiColors[1];
};

inline constexpr K_DWORD K_BI_RGB = 0;
inline constexpr K_DWORD K_BI_RLE8 = 1;
inline constexpr K_DWORD K_BI_RLE4 = 2;
inline constexpr K_DWORD K_BI_BITFIELDS = 3;
inline constexpr K_UINT K_DIB_RGB_COLORS = 0;
inline constexpr K_UINT K_DIB_PAL_COLORS = 1;

// Memory side: memory DCs, DIB sections and drawing DIBs into them.
K_HDC K_CreateCompatibleDC(K_HDC dc);  // a memory DC holding a 1x1 stock bitmap; dc must be null
K_BOOL K_DeleteDC(K_HDC dc);           // frees a memory DC; its selected bitmap stays alive
K_HGDIOBJ K_SelectObject(K_HDC dc, K_HGDIOBJ object);  // selects a bitmap, returns the previous; null on failure
K_BOOL K_DeleteObject(K_HGDIOBJ object);  // frees a bitmap; FALSE for bad handles or a selected bitmap
K_HBITMAP K_CreateDIBSection(K_HDC dc, const K_BITMAPINFO* info, K_UINT usage, void** bits, K_HANDLE section,
                             K_DWORD offset);  // zero-filled 24/32-bit section, rows 4-byte aligned; null on failure
// A bitmap's description as GetObjectA gives it.
struct K_BITMAP {
  K_LONG bmType;        // 0
  K_LONG bmWidth;
  K_LONG bmHeight;      // absolute
  K_LONG bmWidthBytes;  // bytes per scan line
  K_WORD bmPlanes;      // 1
  K_WORD bmBitsPixel;
  void* bmBits;         // the first scan line in memory; null for the stock bitmap
};
int K_GetObjectA(K_HGDIOBJ object, int size, void* out);  // a bitmap's K_BITMAP; bytes written, 0 on failure
int K_SetDIBitsToDevice(K_HDC dc, int xDest, int yDest, K_DWORD width, K_DWORD height, int xSrc, int ySrc,
                        K_UINT startScan, K_UINT scanLines, const void* bits, const K_BITMAPINFO* info,
                        K_UINT colorUse);  // rows set, 0 on failure
