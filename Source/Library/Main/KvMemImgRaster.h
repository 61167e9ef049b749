// The software raster kernels: textured and flat triangles, four-corner drawing, rotated and scaled pictures,
// filled rectangles and lines, drawn into memory images under the draw state (area, blend mode and parameter,
// brightness) with the blend tables. They return nothing and log nothing: what they refuse they leave untouched.
// Not re-entrant: DrawMemImgRotated writes the global row tables, and all of them read the global draw state.
#pragma once

#include "Library/Main/KvMemImg.h"

// One line of DrawMemImgLines; 24 bytes.
struct MemImgLineRecord {
  int x1;         // first point (drawn)
  int y1;
  int x2;         // second point (not drawn)
  int y2;
  K_DWORD color;  // X8R8G8B8, or R5G6B5 in the low 16 bits for 16-bit destinations
  K_DWORD spare;  // not read
};

// Textured triangle (source given) or flat triangle (source null, `color` used). vertices: 12 ints, x, y, u, v of
// each vertex; x, y in destination pixels, u, v in source texels. blendImage: an 8-bit image at least as large as
// the source, or null.
void DrawMemImgTriangle(MEMIMG* destination, const MEMIMG* source, const int* vertices, int transFlag,
                        const MEMIMG* blendImage, K_DWORD color);
// The whole source mapped onto four corners (8 ints: x, y of its top-left, top-right, bottom-left, bottom-right).
void DrawMemImgQuad(MEMIMG* destination, const MEMIMG* source, const int* corners, int transFlag,
                    const MEMIMG* blendImage);
// The whole source scaled and turned (radians, clockwise on screen) about its centre texel (W/2, H/2) placed at
// (x, y); mirrorFlag non-zero mirrors it left to right first.
void DrawMemImgRotated(MEMIMG* destination, const MEMIMG* source, int x, int y, float angle, float scale,
                       int transFlag, int mirrorFlag, const MEMIMG* blendImage);
// One colour into a rectangle (right and bottom exclusive; null = the whole image), clipped to the draw area.
void DrawMemImgFilledRect(MEMIMG* destination, const K_RECT* rect, K_DWORD color);
// One line of pixels from (x1, y1) up to, not including, (x2, y2), clipped to the draw area.
void DrawMemImgLine(MEMIMG* destination, int x1, int y1, int x2, int y2, K_DWORD color);
// DrawMemImgLine for each record in order; count <= 0 draws nothing.
void DrawMemImgLines(MEMIMG* destination, const MemImgLineRecord* records, int count);

// The packed whole-pixel add and subtract of blend modes 2 and 3. Carries pass between channels on purpose: the
// lowest green and red bits take the carry or borrow of the channel below (see the definitions).
K_DWORD AddPixelSaturated32(K_DWORD wd, K_DWORD ws);     // saturating add of two X8R8G8B8 pixels
K_DWORD SubtractPixelFloored32(K_DWORD wd, K_DWORD ws);  // flooring subtract of two X8R8G8B8 pixels
K_WORD AddPixelSaturated16(K_WORD wd, K_WORD ws);        // saturating add of two R5G6B5 pixels
K_WORD SubtractPixelFloored16(K_WORD wd, K_WORD ws);     // flooring subtract of two R5G6B5 pixels

// Releases the grown part of the rotated kernel's row tables (graphics calls it when software rendering ends).
void ReleaseMemImgRowTables();
// Test switch: 1 makes the textured kernels draw every pixel through the per-pixel reference step.
void SetMemImgRasterReferenceKernel(int enable);
