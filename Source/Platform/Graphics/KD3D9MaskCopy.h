// Graphics family: the device pipeline's kernel for the select copy through a mask texture, the draw that puts a
// mask screen back onto its target: one axis-aligned quad of pre-transformed vertices whose colour is texture 0's
// and whose alpha is texture 1's, each read texel for texel (point sampling, one texel per pixel), under an alpha
// test and without blending, depth, stencil or fog; through the fixed-function stages (stage 0 selecting its
// texture's colour, stage 1 the current colour and its texture's alpha) or the pixel shader that does the same
// (texld r0, t0, s0; texld r1, t1, s1; mov r0.w, r1.w; mov oC0, r0). Every pixel gets the bytes the general path
// gives it.
#pragma once

#include "Platform/Graphics/KD3D9Pipeline.h"

// Draws the call when it is such a copy and returns true; false (nothing drawn) for any other draw.
bool K_D3D9DrawMaskCopy(const K_D3D9PipelineState& state, const K_D3D9DrawCall& call, const K_D3D9SurfaceView& target,
                        const K_D3D9SurfaceView* depth);

// Draws the kernel has taken so far (tests see that a draw took it).
unsigned long long K_D3D9MaskCopyDraws();
