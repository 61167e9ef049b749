// The one DIB decoder of the Gdi family: every DIB layout the layer accepts (1/4/8-bit with a colour table,
// 16-bit 5-5-5, 24-bit, 32-bit, BI_BITFIELDS 16/32, RLE8 and RLE4 with deltas; bottom-up or top-down) is
// decoded here into a 24- or 32-bit top-down destination. Memory DCs, window DCs and software presentation all
// draw through it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Platform/Gdi/KGdi.h"

// A destination rectangle of pixels stored blue, green, red (and one more byte, written 0, for 4-byte pixels).
// rowZero is the top row; pitch may be negative for pictures stored bottom-up.
struct KDibTarget {
  std::uint8_t* rowZero;
  std::ptrdiff_t pitch;
  int width;
  int height;
  int bytesPerPixel;  // 3 or 4
};

// A validated DIB header.
struct KDibLayout {
  int width;
  int height;  // absolute
  bool topDown;
  int bitCount;
  K_DWORD compression;
  std::uint32_t masks[3];  // red, green, blue
  int maskShift[3];
  int maskWidth[3];
  const K_RGBQUAD* colors;  // colour table, or null
  int colorCount;
  std::size_t stride;     // bytes per scan line (uncompressed layouts)
  std::size_t dataSize;   // biSizeImage (RLE layouts)
};

// Checks a DIB header: 0 when the layout is one of the above, -1 otherwise (other compression or bit count,
// zero or negative width, zero height, a colour table that does not fit the bit count, missing or broken masks,
// RLE without biSizeImage, colorUse other than K_DIB_RGB_COLORS).
int KDibReadLayout(const K_BITMAPINFO* info, K_UINT colorUse, KDibLayout* layout);

// Draws the source rectangle (xSrc, ySrc, width, height; ySrc counted from the bottom for bottom-up DIBs, from
// the top for top-down ones) with its top-left pixel at (xDest, yDest) of the target, clipped to the target.
// bits holds scan lines startScan .. startScan + scanLines - 1 (RLE data always holds the whole picture and
// ignores both). Pixels an RLE stream skips keep the target's content; an index past the colour table gives
// black. Returns the number of scan lines set, 0 on failure.
int KDibDecode(const KDibLayout& layout, const void* bits, const KDibTarget& target, int xDest, int yDest,
               int width, int height, int xSrc, int ySrc, unsigned startScan, unsigned scanLines);

// Tests: decode every layout through the per-pixel reference loop instead of the row kernels.
void KDibForceReferenceDecode(bool on);
