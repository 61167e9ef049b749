// The pixel conversion copier: moves a rectangle between two buffers of any two pixel layouts.
#pragma once

#include <cstdint>

#include "Library/Main/KvPixelFormat.h"
#include "Platform/KTypes.h"

// Copies srcRect (right and bottom exclusive) of the source to (dstX, dstY) of the destination, converting the
// layout. alphaPixels (may be null) gives the alpha per source position. Options: mirror (rows written right to
// left), transToAlpha (keyColor 0xRRGGBB becomes alpha 0), ditherMode (0 none, 1 ordered 4x4, 2 error
// diffusion), alphaOnly (colour channels 0), alphaFromRed (alpha = source red), colorKey (pixels equal to
// keyColor are skipped), paletteRemap (8-bit to 8-bit by nearest colour when the palettes differ).
// Result: -1 for an empty rectangle, the largest index for the plain 8-bit copy, else 0.
int CopyPixelsWithConversion(void* dstPixels, int dstPitch, const PixelFormatInfo* dstFormat,
                             const void* srcPixels, int srcPitch, const PixelFormatInfo* srcFormat,
                             const void* alphaPixels, int alphaPitch, const PixelFormatInfo* alphaFormat,
                             int dstX, int dstY, const K_RECT* srcRect, int mirror, int transToAlpha,
                             std::uint32_t keyColor, int ditherMode, int alphaOnly, int alphaFromRed,
                             int colorKey, int paletteRemap);
