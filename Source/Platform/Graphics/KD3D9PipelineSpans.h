// Graphics family: the pipeline's span kernels of 2D drawing (KD3D9PipelineSpans.cpp) and the pixel shaders drawn
// as their stage (KD3D9PipelineShaderAsStages.cpp): when each applies, and the kernel of a draw.
#pragma once

#include <memory>

#include "Platform/Graphics/KD3D9PipelineDraw.h"

namespace kd3d9 {

// What a fast stage's colour or alpha is: the texel, the diffuse colour or their product.
enum FastSelect { kSelectTexture, kSelectDiffuse, kSelectModulate, kSelectNone };

// Whether the span kernels draw the triangles of a draw: pre-transformed triangles, solid fill, point sampling of
// level 0 of an A8R8G8B8 or X8R8G8B8 2D texture (or no texture) at the stage's own first coordinates, one stage
// whose colour and alpha each select the texture, the diffuse colour or their product, no depth, stencil, fog or
// specular, every channel written, blending off or SRCALPHA, INVSRCALPHA, ADD, into A8R8G8B8, X8R8G8B8 or R5G6B5.
// Each pixel then goes through the same float operations as the general path, in the same order.
bool FastPathApplies(const DrawConfig& dc, const VertexLayout& layout, K_DWORD primitiveType);

// The span kernel of a draw FastPathApplies admits.
FastSpanFunction ChooseFastSpan(const DrawConfig& dc);

// A draw whose pixel shader is one of the stage forms of 2D drawing (straight-line code that writes each colour
// channel of oC0 as sampler 0's texel at TEXCOORD0, COLOR0 or their product, and its alpha likewise) and which,
// drawn through that fixed-function stage 0, takes the span kernels: the fixed-function state that draws it, whose
// draw reads its texture coordinates as floats (KD3D9PipelineShaderAsStages.cpp). Null: the draw does not.
std::unique_ptr<K_D3D9PipelineState> ShaderAsStages(const K_D3D9PipelineState& state, K_DWORD primitiveType,
                                                    const K_D3D9SurfaceView& target, const K_D3D9SurfaceView* depth);

}  // namespace kd3d9
