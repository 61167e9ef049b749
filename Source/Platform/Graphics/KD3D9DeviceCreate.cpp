// The Direct3D 9 device's resource creation: textures, cube and volume textures, vertex and index buffers,
// stand-alone surfaces (render targets, depth surfaces, plain surfaces), vertex declarations and shaders, each
// with its arguments checked against the caps, the format table and the pools before anything is made.
//
// Dependencies: the resources (KD3D9Resources.cpp), the shader translator.
#include <algorithm>
#include <cstdint>
#include <new>
#include <vector>

#include "Platform/Graphics/KD3D9Internal.h"

namespace {

// Largest width or height MakeSurface accepts; 0 and anything above this are refused before the
// format is looked at.
constexpr K_UINT kMaxSurfaceSide = 16384;

}  // namespace

// ---- resources ----

template <class T, class I>
K_HRESULT KD3D9Device::Finish(T* object, I** out) {
  // The object comes from a nothrow new, so null here means the allocation itself failed.
  if (object == nullptr) return K_E_OUTOFMEMORY;
  // Allocate is the second stage, which reserves the resource's storage. When it fails, the
  // half-made object is released rather than handed out, and the caller's pointer stays null as
  // set on entry.
  if (!object->Allocate()) {
    object->Release();
    return K_D3DERR_OUTOFVIDEOMEMORY;
  }
  *out = object;
  return K_D3D_OK;
}

K_HRESULT KD3D9Device::CreateTexture(K_UINT width, K_UINT height, K_UINT levels, K_DWORD usage, K_D3DFORMAT format,
                                     K_D3DPOOL pool, K_IDirect3DTexture9** texture, K_HANDLE* sharedHandle) {
  // The output is cleared before anything else, so every failing return below leaves the caller
  // holding null.
  if (texture != nullptr) *texture = nullptr;
  // A non-OK result from KD3D9Enter is returned unchanged, before any argument is checked.
  if (K_HRESULT hr = KD3D9Enter("CreateTexture", "%u, %u, %u, 0x%X, %u, %u", width, height, levels, usage, format,
                                pool);
      hr != K_D3D_OK)
    return hr;
  // A null output pointer and any shared handle are refused.
  if (texture == nullptr || sharedHandle != nullptr) return K_D3DERR_INVALIDCALL;
  // levels is passed by address, so the texture below is built with the count as the check leaves
  // it; a plain texture is checked as depth 1.
  if (K_HRESULT hr = KD3D9CheckTextureArguments(K_D3DRTYPE_TEXTURE, width, height, 1, &levels, usage, format, pool,
                                                ex_);
      hr != K_D3D_OK)
    return hr;
  // Construction and the Allocate step both go through Finish, which maps their failures to
  // out-of-memory codes.
  return Finish(new (std::nothrow) KD3D9Texture(this, width, height, levels, usage, format, pool), texture);
}

K_HRESULT KD3D9Device::CreateVolumeTexture(K_UINT width, K_UINT height, K_UINT depth, K_UINT levels, K_DWORD usage,
                                           K_D3DFORMAT format, K_D3DPOOL pool, K_IDirect3DVolumeTexture9** texture,
                                           K_HANDLE* sharedHandle) {
  if (texture != nullptr) *texture = nullptr;
  if (K_HRESULT hr = KD3D9Enter("CreateVolumeTexture", "%u, %u, %u, %u, 0x%X, %u, %u", width, height, depth, levels,
                                usage, format, pool);
      hr != K_D3D_OK)
    return hr;
  if (texture == nullptr || sharedHandle != nullptr) return K_D3DERR_INVALIDCALL;
  // Same path as CreateTexture, with the real depth checked instead of 1.
  if (K_HRESULT hr = KD3D9CheckTextureArguments(K_D3DRTYPE_VOLUMETEXTURE, width, height, depth, &levels, usage,
                                                format, pool, ex_);
      hr != K_D3D_OK)
    return hr;
  return Finish(new (std::nothrow) KD3D9VolumeTexture(this, width, height, depth, levels, usage, format, pool),
                texture);
}

K_HRESULT KD3D9Device::CreateCubeTexture(K_UINT edge, K_UINT levels, K_DWORD usage, K_D3DFORMAT format,
                                         K_D3DPOOL pool, K_IDirect3DCubeTexture9** texture, K_HANDLE* sharedHandle) {
  if (texture != nullptr) *texture = nullptr;
  if (K_HRESULT hr = KD3D9Enter("CreateCubeTexture", "%u, %u, 0x%X, %u, %u", edge, levels, usage, format, pool);
      hr != K_D3D_OK)
    return hr;
  if (texture == nullptr || sharedHandle != nullptr) return K_D3DERR_INVALIDCALL;
  // A cube is checked as a square of side edge, one deep; the six faces are left to
  // KD3D9CubeTexture.
  if (K_HRESULT hr = KD3D9CheckTextureArguments(K_D3DRTYPE_CUBETEXTURE, edge, edge, 1, &levels, usage, format, pool,
                                                ex_);
      hr != K_D3D_OK)
    return hr;
  return Finish(new (std::nothrow) KD3D9CubeTexture(this, edge, levels, usage, format, pool), texture);
}

// Buffers: a pool and the usages a buffer may have; the length at least one element.
static bool BufferArgumentsValid(K_UINT length, K_DWORD usage, K_D3DPOOL pool, bool ex) {
  // Any usage bit outside this set makes a buffer invalid.
  constexpr K_DWORD allowed = K_D3DUSAGE_DYNAMIC | K_D3DUSAGE_WRITEONLY | K_D3DUSAGE_SOFTWAREPROCESSING |
                              K_D3DUSAGE_DONOTCLIP | K_D3DUSAGE_POINTS;
  // A zero length, an unknown usage bit or a pool value past K_D3DPOOL_SCRATCH is refused.
  if (length == 0 || (usage & ~allowed) != 0 || pool > K_D3DPOOL_SCRATCH) return false;
  // With ex set, the managed pool is not allowed at all.
  if (ex && pool == K_D3DPOOL_MANAGED) return false;
  // A dynamic buffer must not be managed or scratch: DYNAMIC|WRITEONLY in K_D3DPOOL_DEFAULT
  // passes, while DYNAMIC in K_D3DPOOL_MANAGED fails.
  if ((usage & K_D3DUSAGE_DYNAMIC) && (pool == K_D3DPOOL_MANAGED || pool == K_D3DPOOL_SCRATCH)) return false;
  return true;
}

K_HRESULT KD3D9Device::CreateVertexBuffer(K_UINT length, K_DWORD usage, K_DWORD fvf, K_D3DPOOL pool,
                                          K_IDirect3DVertexBuffer9** buffer, K_HANDLE* sharedHandle) {
  if (buffer != nullptr) *buffer = nullptr;
  if (K_HRESULT hr = KD3D9Enter("CreateVertexBuffer", "%u, 0x%X, 0x%X, %u", length, usage, fvf, pool);
      hr != K_D3D_OK)
    return hr;
  // The fvf value is not checked here; it is only handed to the buffer.
  if (buffer == nullptr || sharedHandle != nullptr || !BufferArgumentsValid(length, usage, pool, ex_))
    return K_D3DERR_INVALIDCALL;
  return Finish(new (std::nothrow) KD3D9VertexBuffer(this, length, usage, fvf, pool), buffer);
}

K_HRESULT KD3D9Device::CreateIndexBuffer(K_UINT length, K_DWORD usage, K_D3DFORMAT format, K_D3DPOOL pool,
                                         K_IDirect3DIndexBuffer9** buffer, K_HANDLE* sharedHandle) {
  if (buffer != nullptr) *buffer = nullptr;
  if (K_HRESULT hr = KD3D9Enter("CreateIndexBuffer", "%u, 0x%X, %u, %u", length, usage, format, pool); hr != K_D3D_OK)
    return hr;
  // Only 16- and 32-bit index formats pass, and KD3D9FormatRefused may still turn one down for
  // this usage.
  if (buffer == nullptr || sharedHandle != nullptr || !BufferArgumentsValid(length, usage, pool, ex_) ||
      (format != K_D3DFMT_INDEX16 && format != K_D3DFMT_INDEX32) || KD3D9FormatRefused(format, usage))
    return K_D3DERR_INVALIDCALL;
  // The buffer must hold at least one index: a 3-byte buffer passes as INDEX16 but fails as
  // INDEX32.
  if (length < (format == K_D3DFMT_INDEX16 ? 2u : 4u)) return K_D3DERR_INVALIDCALL;
  return Finish(new (std::nothrow) KD3D9IndexBuffer(this, length, usage, format, pool), buffer);
}

// A stand-alone surface: the size, the format for its use and the multisampling checked.
K_HRESULT KD3D9Device::MakeSurface(KD3D9SurfaceKind kind, K_UINT width, K_UINT height, K_D3DFORMAT format,
                                   K_DWORD usage, K_D3DPOOL pool, K_D3DMULTISAMPLE_TYPE multiSample, K_DWORD quality,
                                   bool lockable, K_IDirect3DSurface9** out) {
  // Callers have already cleared their output, so only null needs refusing here.
  if (out == nullptr) return K_D3DERR_INVALIDCALL;
  if (width == 0 || height == 0 || width > kMaxSurfaceSide || height > kMaxSurfaceSide) return K_D3DERR_INVALIDCALL;
  // The format must be supported as a surface for the usage the caller passes: render target,
  // depth stencil or none.
  if (!KD3D9FormatSupported(K_D3DRTYPE_SURFACE, usage, format)) return K_D3DERR_INVALIDCALL;
  if (multiSample > K_D3DMULTISAMPLE_16_SAMPLES) return K_D3DERR_INVALIDCALL;
  // levels is the number of quality levels for the sample type; 0 means the type is not offered.
  K_DWORD levels = KD3D9MultisampleLevels(multiSample);
  // quality indexes those levels, so with 4 levels only 0 to 3 pass.
  if (levels == 0 || quality >= levels) return K_D3DERR_INVALIDCALL;
  K_D3D9FormatLayout layout{};
  // The layout supplies the chroma-block rules checked next; a format without a layout is refused.
  if (!K_D3D9GetFormatLayout(format, &layout)) return K_D3DERR_INVALIDCALL;
  // Video formats come in whole chroma blocks.
  if ((layout.blockWidth == 2 && width % 2 != 0) || (layout.planar && (width % 2 != 0 || height % 2 != 0)))
    return K_D3DERR_INVALIDCALL;
  K_D3DSURFACE_DESC desc{format, K_D3DRTYPE_SURFACE, usage, pool, multiSample, quality, width, height};
  // Stand-alone surfaces pass null for the last two constructor arguments, then go through the
  // same Allocate step as textures.
  return Finish(new (std::nothrow) KD3D9Surface(this, kind, desc, lockable, nullptr, nullptr), out);
}

K_HRESULT KD3D9Device::CreateRenderTarget(K_UINT width, K_UINT height, K_D3DFORMAT format,
                                          K_D3DMULTISAMPLE_TYPE multiSample, K_DWORD quality, K_BOOL lockable,
                                          K_IDirect3DSurface9** surface, K_HANDLE* sharedHandle) {
  if (surface != nullptr) *surface = nullptr;
  if (K_HRESULT hr = KD3D9Enter("CreateRenderTarget", "%u, %u, %u, %u, %u, %d", width, height, format, multiSample,
                                quality, lockable);
      hr != K_D3D_OK)
    return hr;
  // A lockable render target must not be multisampled; shared handles are refused as elsewhere.
  if (sharedHandle != nullptr || (lockable && multiSample != K_D3DMULTISAMPLE_NONE)) return K_D3DERR_INVALIDCALL;
  // Render targets are always made in the default pool with render-target usage.
  return MakeSurface(KD3D9SurfaceKind::RenderTarget, width, height, format, K_D3DUSAGE_RENDERTARGET,
                     K_D3DPOOL_DEFAULT, multiSample, quality, lockable != K_FALSE, surface);
}

K_HRESULT KD3D9Device::CreateDepthStencilSurface(K_UINT width, K_UINT height, K_D3DFORMAT format,
                                                 K_D3DMULTISAMPLE_TYPE multiSample, K_DWORD quality, K_BOOL discard,
                                                 K_IDirect3DSurface9** surface, K_HANDLE* sharedHandle) {
  if (surface != nullptr) *surface = nullptr;
  if (K_HRESULT hr = KD3D9Enter("CreateDepthStencilSurface", "%u, %u, %u, %u, %u, %d", width, height, format,
                                multiSample, quality, discard);
      hr != K_D3D_OK)
    return hr;
  if (sharedHandle != nullptr) return K_D3DERR_INVALIDCALL;
  // Depth surfaces are made in the default pool with depth-stencil usage and are never lockable.
  return MakeSurface(KD3D9SurfaceKind::DepthStencil, width, height, format, K_D3DUSAGE_DEPTHSTENCIL,
                     K_D3DPOOL_DEFAULT, multiSample, quality, false, surface);
}

K_HRESULT KD3D9Device::CreateOffscreenPlainSurface(K_UINT width, K_UINT height, K_D3DFORMAT format, K_D3DPOOL pool,
                                                   K_IDirect3DSurface9** surface, K_HANDLE* sharedHandle) {
  if (surface != nullptr) *surface = nullptr;
  if (K_HRESULT hr = KD3D9Enter("CreateOffscreenPlainSurface", "%u, %u, %u, %u", width, height, format, pool);
      hr != K_D3D_OK)
    return hr;
  // Plain surfaces may use any pool up to K_D3DPOOL_SCRATCH except the managed one.
  if (sharedHandle != nullptr || pool == K_D3DPOOL_MANAGED || pool > K_D3DPOOL_SCRATCH) return K_D3DERR_INVALIDCALL;
  // No usage and no multisampling, and always lockable.
  return MakeSurface(KD3D9SurfaceKind::Plain, width, height, format, 0, pool, K_D3DMULTISAMPLE_NONE, 0, true,
                     surface);
}

// ---- vertex declarations ----

K_HRESULT KD3D9Device::CreateVertexDeclaration(const K_D3DVERTEXELEMENT9* elements,
                                               K_IDirect3DVertexDeclaration9** declaration) {
  if (declaration != nullptr) *declaration = nullptr;
  if (K_HRESULT hr = KD3D9Enter("CreateVertexDeclaration", "%p", static_cast<const void*>(elements)); hr != K_D3D_OK)
    return hr;
  if (declaration == nullptr) return K_D3DERR_INVALIDCALL;
  std::vector<K_D3DVERTEXELEMENT9> checked;
  // The check validates the caller's element array and fills checked with the elements the
  // declaration will keep.
  if (K_HRESULT hr = KD3D9CheckDeclaration(elements, &checked); hr != K_D3D_OK) return hr;
  // The checked elements are moved into the declaration. Unlike the other resources there is no
  // Allocate step, so only the allocation can fail.
  auto* made = new (std::nothrow) KD3D9VertexDeclaration(this, std::move(checked));
  if (made == nullptr) return K_E_OUTOFMEMORY;
  *declaration = made;
  return K_D3D_OK;
}

// ---- shaders: made in the profiles whose caps report them; `fixed` refuses them ----

template <class Shader>
K_HRESULT KD3D9Device::MakeShader(const K_DWORD* function, KShaderStage stage, Shader** out) {
  if (out == nullptr || function == nullptr) return K_D3DERR_INVALIDCALL;
  K_D3DCAPS9 caps;
  // The shader limits start from the shader model 3 set and are lowered to what the device's caps
  // report, so a profile the caps do not offer is never used.
  KD3D9Caps(&caps);
  KShaderCaps limits = KShaderModel3Caps();
  limits.vertexShaderVersion = std::min(limits.vertexShaderVersion, K_UINT(caps.VertexShaderVersion));
  limits.pixelShaderVersion = std::min(limits.pixelShaderVersion, K_UINT(caps.PixelShaderVersion));
  limits.numSimultaneousRTs = std::min(limits.numSimultaneousRTs, int(caps.NumSimultaneousRTs));
  K_UINT version = stage == KShaderStage::Vertex ? limits.vertexShaderVersion : limits.pixelShaderVersion;
  // The version keeps major and minor in its low 16 bits: 0x0300 (3.0) passes, while 0x0104 (1.4)
  // is refused.
  if ((version & 0xFFFF) < 0x0200) return K_D3DERR_INVALIDCALL;  // below 2.0: no shaders at all
  // The translator gets no length bound for the token stream, plus the capped limits; a null
  // program means the tokens were rejected.
  KShaderProgram* program = KShaderCreateProgram(function, SIZE_MAX, stage, limits, nullptr);
  if (program == nullptr) return K_D3DERR_INVALIDCALL;
  // The program is handed to the shader object; if that object cannot be allocated, the program is
  // destroyed here so it is not lost.
  auto* made = new (std::nothrow) Shader(this, program);
  if (made == nullptr) {
    KShaderDestroyProgram(program);
    return K_E_OUTOFMEMORY;
  }
  *out = made;
  return K_D3D_OK;
}

K_HRESULT KD3D9Device::CreateVertexShader(const K_DWORD* function, K_IDirect3DVertexShader9** shader) {
  if (shader != nullptr) *shader = nullptr;
  if (K_HRESULT hr = KD3D9Enter("CreateVertexShader", "%p", static_cast<const void*>(function)); hr != K_D3D_OK)
    return hr;
  KD3D9VertexShader* made = nullptr;
  // The shader reaches the caller's pointer only when MakeShader succeeds, so a failure leaves the
  // null set above.
  K_HRESULT hr = MakeShader(function, KShaderStage::Vertex, &made);
  if (hr == K_D3D_OK) *shader = made;
  return hr;
}

K_HRESULT KD3D9Device::CreatePixelShader(const K_DWORD* function, K_IDirect3DPixelShader9** shader) {
  if (shader != nullptr) *shader = nullptr;
  if (K_HRESULT hr = KD3D9Enter("CreatePixelShader", "%p", static_cast<const void*>(function)); hr != K_D3D_OK)
    return hr;
  KD3D9PixelShader* made = nullptr;
  // Same path as CreateVertexShader, translated for the pixel stage.
  K_HRESULT hr = MakeShader(function, KShaderStage::Pixel, &made);
  if (hr == K_D3D_OK) *shader = made;
  return hr;
}
