// Graphics family: the pipeline's span kernels of 2D drawing (KD3D9PipelineSpans.cpp) and the pixel shaders drawn
// as their stage (KD3D9PipelineShaderAsStages.cpp): when each applies, and the kernel of a draw.
#pragma once

#include "Platform/Graphics/KD3D9PipelineDraw.h"

namespace kd3d9 {

// What a fast stage's colour or alpha is: the texel, the diffuse colour or their product.
enum FastSelect { kSelectTexture, kSelectDiffuse, kSelectModulate, kSelectNone };

// The selection of a stage-0 operation on its two arguments (kSelectNone: none the spans take).
FastSelect FastSelection(K_DWORD op, K_DWORD arg1, K_DWORD arg2);

// Whether the span kernels draw the triangles of a draw: pre-transformed triangles, solid fill, point sampling of
// level 0 of an A8R8G8B8 or X8R8G8B8 2D texture (or no texture) at the stage's own first coordinates, one stage
// whose colour and alpha each select the texture, the diffuse colour or their product, no depth, stencil, fog or
// specular, every channel written, blending off or SRCALPHA, INVSRCALPHA, ADD, into A8R8G8B8, X8R8G8B8 or R5G6B5.
// Each pixel then goes through the same float operations as the general path, in the same order.
bool FastPathApplies(const DrawConfig& dc, const VertexLayout& layout, K_DWORD primitiveType);

// The span kernel of a draw FastPathApplies admits.
FastSpanFunction ChooseFastSpan(const DrawConfig& dc);

// Whether a pixel shader is one of the stage forms of 2D drawing, and which (KD3D9PipelineShaderAsStages.cpp).
bool ShaderAsStageSelection(const KShaderProgramInfo& info, FastSelect* colour, FastSelect* alpha);

// The fixed-function state that draws as such a shader does, into *fixed; false when the draw would not take the
// span kernels that way.
bool ShaderAsStages(const K_D3D9PipelineState& state, FastSelect colour, FastSelect alpha,
                    const K_D3D9SurfaceView& target, const K_D3D9SurfaceView* depth, K_DWORD primitiveType,
                    K_D3D9PipelineState* fixed);

}  // namespace kd3d9
