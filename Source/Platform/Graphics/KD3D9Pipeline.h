// Graphics family: the Direct3D 9 device's fixed-function pipeline. The device fills a state block with what its
// Set* methods stored and calls K_D3D9DrawPrimitives for each draw; the pipeline decodes the vertices, transforms
// and lights them, clips, rasterises and shades into the render target and depth views. It shares no pixel code
// with the engine.
//
// Pixel rules (the tests' model follows exactly these):
// - Positions snap to 1/256 pixel (x * 256 rounded to nearest, halves up). Pixel centres lie at integer
//   coordinates: pixel (px, py) is covered by a triangle when its centre (px, py) is inside.
// - Edge functions E_ij(P) = (Xj - Xi)(Py - Yi) - (Yj - Yi)(Px - Xi) in exact 64-bit integers on snapped
//   coordinates. With the vertices ordered so that the area A = E_01(v2) is positive (clockwise on screen), a
//   centre is inside when every E >= 0, and an E == 0 counts only on a top edge (Yj == Yi, Xj > Xi) or a left edge
//   (Yj < Yi): the top-left rule, so a quad's shared diagonal is drawn once. A == 0 draws nothing.
// - Culling: CULL_CCW drops triangles that are counter-clockwise on screen (y down), CULL_CW clockwise ones.
// - Attributes: with barycentric weights l0 = E_12(P), l1 = E_20(P), l2 = E_01(P) and q_i the vertex's rhw
//   (1 / w for transformed vertices), c_i = double(l_i) * q_i and an attribute is
//   (c0 a0 + c1 a1 + c2 a2) * (1.0 / (c0 + c1 + c2)), evaluated in double in this order (so affine when every
//   rhw is 1). A triangle whose three rhw are equal is affine: each attribute lies on its plane through vertex 0,
//   a = (a0 + ay (py - y0)) + ax (px - x0) with (x0, y0) = (X0, Y0) / 256 and the slopes
//   ax = (A0 a0 + A1 a1 + A2 a2) * (1.0 / A), ay likewise with B, where E_k(P) = C_k + A_k px + B_k py is the
//   edge function opposite vertex k (A_k = -256 dY, B_k = 256 dX of that edge), all in double in this order.
//   Depth is affine in screen space: (l0 z0 + l1 z1 + l2 z2) * (1.0 / A) in double. Flat shading takes
//   the diffuse and specular colours of the primitive's first vertex: vertex 3n of list triangle n, vertex n of
//   strip triangle n (odd ones are drawn as n + 1, n, n + 2), vertex n + 1 of fan triangle n (drawn as n + 1,
//   n + 2, 0), the line's first vertex; wireframe edges take their triangle's.
// - Lines (and wireframe edges): x-major when |dx| >= |dy|: the pixel columns c from ceil(x0 - 0.5) up to (not
//   including) ceil(x1 - 0.5), stepping towards x1, each drawn at row ceil(y(c) - 0.5) with y(c) the line's y at
//   x = c; y-major likewise with rows. LASTPIXEL adds the end column (wireframe edges never do). Attributes
//   interpolate along t = (c - x0) / dx, clamped to 0..1, by the same 1/w rule; depth linearly in t. Points cover
//   the pixel (ceil(x - 0.5), ceil(y - 0.5)); point sizes other than 1 are drawn as 1.
// - Clipping: transformed vertices are clipped to 0 <= z <= w and to a guard band in x and y, in clip space;
//   pre-transformed ones to the guard band in screen space (the guard band keeps snapped coordinates in range);
//   then every primitive is rasterised only inside the viewport, the render target and (with SCISSORTESTENABLE)
//   the scissor rectangle, so that it costs only its visible pixels. A vertex with a NaN or infinite coordinate
//   drops its primitive.
// - Viewport: xs = X + (1 + x / w) * Width / 2, ys = Y + (1 - y / w) * Height / 2, zs = MinZ + z / w * (MaxZ -
//   MinZ); pre-transformed vertices are used as given.
// - Textures: texel centres at (i + 0.5) / size. Texel coordinates snap to 1/256 texel, rounded to nearest:
//   POINT takes texel floor(round(u * width * 256) / 256); LINEAR snaps s = u * width - 0.5 the same way, takes
//   texels floor(s) and floor(s) + 1 with the 8-bit fraction f of s (and likewise in v), and the value
//   ((t00 (256 - fx) + t10 fx) (256 - fy) + (t01 (256 - fx) + t11 fx) fy) / 65536 in floats, so that a 1:1 sprite
//   at the engine's -0.5 offset reads one texel per pixel with either filter. Address modes act on
//   texel indices. The level of detail is log2 of the larger screen derivative length of (u * width, v * height),
//   taken from the attribute rule at (px + 1, py) and (px, py + 1), plus MIPMAPLODBIAS; at or below 0 the
//   magnification filter samples the MAXMIPLEVEL level; above it the minification filter samples level
//   floor(lod + 0.5) (mip POINT), floor(lod) and the next blended with an 8-bit fraction (mip LINEAR), or
//   MAXMIPLEVEL (mip NONE), clamped to the chain. A texture that is also the render target is read as it was
//   before the draw.
// - Volume textures take (u, v, w) and address slices with ADDRESSW: POINT reads slice floor(round(w * depth * 256)
//   / 256); LINEAR filters slices floor(r) and floor(r) + 1 of the snapped r = w * depth - 0.5 as 2D levels and
//   mixes them as (a (256 - fr) + b fr) / 256, fr the 8-bit fraction. Cube maps take a direction (x, y, z): the
//   face is its major axis (x on a tie, then y), the face's coordinates (sc / |ma| + 1) / 2 and (tc / |ma| + 1) / 2
//   (+X: sc = -z, tc = -y; -X: z, -y; +Y: x, z; -Y: x, -z; +Z: x, -y; -Z: -x, -y), sampled as a 2D level with CLAMP
//   (filters never cross faces). Their level of detail is that of 2D, measured over (u, v, w) in texels for
//   volumes and over the pixel's face coordinates (the neighbours' directions projected on the same face) for
//   cube maps. The fixed-function stages read the first three coordinates of a stage (a projected volume divides
//   all three; a cube map's direction is not divided); a shader's sampler reads 0, 0, 0, 1 from a texture of
//   another kind than it declares.
// - Colour arithmetic is in single-precision floats: vertex colours are byte / 255, texels as the codec reads
//   them. Each texture stage result saturates to 0..1 (the operations in the .cpp, each written once); TEMP starts
//   at 0, CURRENT at the diffuse colour; TEXTURE of a stage without a texture is opaque white; bump-mapping
//   operations pass CURRENT through. Then the specular colour is
//   added (SPECULARENABLE, saturated), then fog: colour = f * colour + (1 - f) * fog colour, f the interpolated
//   fog factor (vertex fog from the vertex's camera-space depth; pre-transformed vertices carry it in the
//   specular alpha, 1 without a specular colour).
// - Alpha test on the 8-bit alpha: round(clamp(a, 0, 1) * 255) compared with ALPHAREF & 0xFF.
// - Depth: z + DEPTHBIAS + SLOPESCALEDEPTHBIAS * max(|dz/dx|, |dz/dy|), clamped to 0..1, quantised to the depth
//   format (z * (2^bits - 1) rounded to nearest) and compared with the stored integer.
// - Stencil (STENCILENABLE over D24S8, D24X4S4 or D15S1, with or without ZENABLE): after the alpha test,
//   (STENCILREF & STENCILMASK) is compared with (stored & STENCILMASK) by STENCILFUNC, STENCILREF taken to the
//   format's bits; failing, the pixel takes STENCILFAIL; passing but failing the depth test, STENCILZFAIL; else
//   STENCILPASS, and it is drawn. The operation's result is stored under STENCILWRITEMASK (INCR and DECR wrap,
//   INCRSAT and DECRSAT saturate at the format's bits). With TWOSIDEDSTENCILMODE counter-clockwise triangles use the
//   CCW_ states; lines and points count as clockwise. Pixels the alpha test discards change no stencil.
// - Blending in floats: source and destination (byte / 255 or the float texel), every factor and operation,
//   separate alpha with SEPARATEALPHABLENDENABLE. UNORM targets clamp the result to 0..1 and round to nearest
//   (halves up); float targets store it unclamped. COLORWRITEENABLE masks channels. A target without alpha
//   reads a destination alpha of 1.
// - Shaders: a vertex shader runs on every vertex the draw uses (pre-transformed vertices skip it, as they skip
//   the fixed-function transform); it reads the declaration's or the FVF's elements by usage and index (absent
//   ones read 0, 0, 0, 1) and its position output (POSITION0) goes through the clipping and viewport above. The
//   outputs reach the pixel shader's inputs by usage and index (COLOR0-1 and TEXCOORD0-7 of 2.0), or the
//   fixed-function stages as diffuse (COLOR0), specular (COLOR1), texture coordinates (TEXCOORDn) and fog (FOG);
//   outputs never written read 0, fog 1. A pixel shader over the fixed-function vertex stage receives the diffuse
//   and specular colours as COLOR0-1 and stage n's coordinates as TEXCOORDn. Flat shading applies to COLOR inputs.
//   A pixel shader runs on whole 2x2 quads aligned to even coordinates; every lane of a touched quad runs, the
//   uncovered ones as helpers, with attributes from the same rules at their own centres, so derivatives (and the
//   level of detail of every read, dependent ones included: log2 of the longer gradient in texels, plus the
//   instruction's bias and MIPMAPLODBIAS) come from the quad. vPos is the pixel's integer position, vFace +1 for
//   clockwise triangles on screen, -1 for counter-clockwise ones, +1 for lines and points. Then per covered,
//   not discarded pixel: fog (2.0 shaders only, from the interpolated fog), alpha test on oC0, depth (oDepth
//   replaces the interpolated, biased depth when written, clamped to 0..1) and the blending above into render
//   target n from oCn, masked by COLORWRITEENABLE (target 0) and COLORWRITEENABLE1-3. Specular add and the
//   texture stages do not apply. Shader results convert as any colour (NaN writes 0).
// - Bands: a draw may be split into bands of rows run on several threads; every pixel is computed from the
//   primitive alone, so the bytes equal those of one thread.
#pragma once

#include "Platform/Graphics/KD3D9Codec.h"
#include "Platform/Graphics/KDirect3D9.h"
#include "Platform/Graphics/Shader/KShader.h"

inline constexpr K_UINT K_D3D9_PIPELINE_STAGES = 8;     // fixed-function texture stages
inline constexpr K_UINT K_D3D9_PIPELINE_SAMPLERS = 16;  // samplers (stage i samples sampler i)
inline constexpr K_UINT K_D3D9_PIPELINE_LIGHTS = 8;     // lights enabled at once
inline constexpr K_UINT K_D3D9_PIPELINE_MAX_LEVELS = 16;

// What a binding holds (0, the value of a zeroed binding, is a 2D texture).
enum K_D3D9TextureKind : K_UINT { K_D3D9_TEXTURE_2D = 0, K_D3D9_TEXTURE_CUBE = 1, K_D3D9_TEXTURE_VOLUME = 2 };

// A bound texture: its mip chain, level 0 first. levelCount 0 means no texture.
// - 2D: levels[l] is level l.
// - Volume: levels[l] is slice 0 of level l; the level has depths[l] slices, slicePitches[l] bytes apart.
// - Cube: faces[f * levelCount + l] is level l of face f (faces in K_D3DCUBEMAP_FACES order); the views belong to
//   the caller and live through the draw. levels[l] repeats face 0's.
struct K_D3D9TextureBinding {
  K_UINT levelCount;
  K_D3D9SurfaceView levels[K_D3D9_PIPELINE_MAX_LEVELS];
  K_D3D9TextureKind kind;
  K_UINT depths[K_D3D9_PIPELINE_MAX_LEVELS];
  K_SIZE_T slicePitches[K_D3D9_PIPELINE_MAX_LEVELS];
  const K_D3D9SurfaceView* faces;
};

// Everything a draw depends on, filled by the device from its stored state. Arrays are indexed by the interface's
// own numbers (K_D3DRS_, K_D3DTSS_, K_D3DSAMP_ values).
struct K_D3D9PipelineState {
  K_DWORD renderStates[256];
  K_DWORD stageStates[K_D3D9_PIPELINE_STAGES][33];
  K_DWORD samplerStates[K_D3D9_PIPELINE_SAMPLERS][14];
  K_D3DMATRIX world, view, projection;
  K_D3DMATRIX textureTransforms[K_D3D9_PIPELINE_STAGES];
  K_D3DVIEWPORT9 viewport;
  K_RECT scissor;
  K_UINT lightCount;  // enabled lights, in index order
  K_D3DLIGHT9 lights[K_D3D9_PIPELINE_LIGHTS];
  K_D3DMATERIAL9 material;
  K_D3D9TextureBinding textures[K_D3D9_PIPELINE_SAMPLERS];
  // Vertex layout: a declaration when declarationCount > 0 (elements before the end marker, stream 0 only),
  // else the FVF code.
  K_DWORD fvf;
  K_UINT declarationCount;
  const K_D3DVERTEXELEMENT9* declaration;
  // Shaders (null: the fixed-function stage of that side) and their constant files, which the device keeps.
  const KShaderProgram* vertexShader;
  const KShaderProgram* pixelShader;
  const KShaderConstants* vertexConstants;
  const KShaderConstants* pixelConstants;
  // Render targets 1-3, written by a pixel shader's oC1-oC3 (bits null: none); each at least target 0's size.
  K_D3D9SurfaceView extraTargets[3];
  // The textures of the vertex shader's samplers s0-s3 and their sampler states.
  K_D3D9TextureBinding vertexTextures[4];
  K_DWORD vertexSamplerStates[4][14];
};

// Fills every state with the device's defaults (the values a new device reports), identity transforms and a
// viewport of width x height.
void K_D3D9InitPipelineState(K_D3D9PipelineState* state, K_UINT width, K_UINT height);

// One draw: DrawPrimitiveUP / DrawIndexedPrimitiveUP (and the buffer draws, whose memory the device passes).
struct K_D3D9DrawCall {
  K_DWORD primitiveType;  // K_D3DPT_
  K_UINT primitiveCount;  // 0 is D3DERR_INVALIDCALL
  const void* vertices;   // vertex 0 of the stream
  K_UINT vertexStride;    // bytes
  K_UINT vertexCount;     // vertices readable at `vertices` (bounds every index)
  const void* indices;    // null: vertices in order from baseVertex
  K_UINT indexBytes;      // 2 or 4 with indices
  K_INT baseVertex;       // added to every index (or the first vertex without indices)
  K_UINT minVertexIndex;  // indexed draws: the range the indices must fall in
  K_UINT numVertices;
};

// Draws into target (every format K_D3D9IsRenderTargetFormat accepts) and depth (null, or a K_D3D9IsDepthFormat
// surface at least the target's size). D3D_OK, or D3DERR_INVALIDCALL with nothing drawn: zero primitives, more than 0xFFFFF, a
// primitive type, vertex layout, stride or target format it cannot use, an index or vertex outside the given
// ranges.
K_HRESULT K_D3D9DrawPrimitives(const K_D3D9PipelineState& state, const K_D3D9DrawCall& call,
                               const K_D3D9SurfaceView& target, const K_D3D9SurfaceView* depth);

// Band threads for later draws: 0 chooses from the processor count, 1 draws on the calling thread. Whatever the
// number, the bytes drawn are the same.
void K_D3D9SetPipelineThreads(K_UINT count);
K_UINT K_D3D9GetPipelineThreads();

// Switches off the span kernels of the common 2D cases, so that every pixel takes the general path (tests compare
// the two).
void K_D3D9SetPipelineFastPaths(bool enabled);

// The vertex stage alone, for tests of transform and lighting: vertex `index` of the call, processed.
struct K_D3D9ProcessedVertex {
  double clip[4];  // clip-space x, y, z, w (pre-transformed: screen x, y, z and rhw)
  bool pretransformed;
  float diffuse[4];                      // r, g, b, a after lighting, 0..1
  float specular[4];                     // r, g, b, a (a: fog factor source)
  float fog;                             // vertex fog factor, 1 without fog
  float tex[K_D3D9_PIPELINE_STAGES][4];  // per stage: coordinates after generation and transform
};
K_HRESULT K_D3D9ProcessVertex(const K_D3D9PipelineState& state, const K_D3D9DrawCall& call, K_UINT index,
                              K_D3D9ProcessedVertex* out);
