// Graphics family: the pipeline's row kernels for filter-shaped pixel shaders (KD3D9FilterShaped.cpp).
#pragma once

#include "Platform/Graphics/KD3D9Pipeline.h"

// Draws `call` when it has the shape of an image filter and returns true; otherwise draws nothing and returns
// false, and the general path draws it. The shape: at most 2048 pre-transformed triangles with one rhw (affine),
// inside the guard band, without indices; a pixel shader without flow control, kill, vPos, vFace or depth output,
// made of element-wise arithmetic (mov add sub mul mad min max slt sge frc abs lrp cmp, rcp dp3 dp4) and plain
// texld from 2D samplers of one level and one filter, writing oC0 alone; no fog before shader model 3, no depth or
// stencil test, every channel written. Into 32-bit targets the alpha test and every blend follow the shader
// (KD3D9RowBlend.h); into other targets only a blend that keeps the source alone and an alpha test that always
// passes. Sampled levels are read from a float copy: made before anything is drawn when the level is also the
// target (which then reads as it was before the draw) or read by several texlds, else row by row as the draw
// first reads each row, or not at all where its texels go one to a pixel along a row, straight from the level into
// the program's registers. The bytes are those of the general path.
bool K_D3D9DrawFilterShaped(const K_D3D9PipelineState& state, const K_D3D9DrawCall& call,
                            const K_D3D9SurfaceView& target, const K_D3D9SurfaceView* depth);

// Draws this path has taken since the program started (tests tell the two paths apart by it).
K_ULONGLONG K_D3D9FilterShapedDrawCount();

// The kernels run on the widest vectors the processor offers (SSE2, or AVX2 when it has it); a test narrows them to
// SSE2 by forcing the baseline processor (K_TestForceBaselineProcessor, KKernelTest.h).

// Spans (a row of a triangle, or of the two halves of a quad) whose point-sampled texld this path took by a proven
// step along one row of texels instead of snapping each pixel's coordinates (tests check the draws they make take
// it).
K_ULONGLONG K_D3D9FilterShapedSteppedSpans();

// Runs of two steps in one pass (a sum, difference or product whose result another such step alone combines with
// a constant, as `mul r0, r0, v0` then `mul oC0, r0, c0`): tests tell the programs paired by it.
K_ULONGLONG K_D3D9FilterShapedPairRuns();
