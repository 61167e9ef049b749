// The software blit kernels: one memory image drawn onto another under the draw state (clip area, blend mode and
// parameter, bright), unscaled or stretched and mirrored, with the transparent colour or the source alpha and an
// optional 8-bit blend image. They return nothing and log nothing: what they cannot draw they leave untouched.
#pragma once

#include "Library/Main/KvMemImg.h"

// Draws the whole source with its top-left pixel at (x, y) of the destination. transFlag 0 draws every pixel, any
// other value skips the transparent colour (or honours the source alpha); blend image null or an 8-bit image at least
// as large as the source, read at the source pixel's position.
void BlitMemImg(MEMIMG* destination, const MEMIMG* source, int x, int y, int transFlag, const MEMIMG* blendImage);
// Draws the whole source stretched into rect (x1, y1, x2, y2; right and bottom exclusive); x2 < x1 or y2 < y1
// mirrors. A same-size unmirrored rectangle is drawn by BlitMemImg.
void StretchBlitMemImg(MEMIMG* destination, const MEMIMG* source, const K_RECT* rect, int transFlag,
                       const MEMIMG* blendImage);

// Test switches.
void SetMemImgBlitMmxOverride(int flag);        // -1 follows IsMmxAvailable; 0 or 1 forces the flag
void SetMemImgBlitReferenceKernel(int enable);  // 1 draws through the per-pixel reference kernel
void SetMemImgBlitLibraryCopy(int enable);      // 1 makes plain copies with memcpy instead of the widest loop
