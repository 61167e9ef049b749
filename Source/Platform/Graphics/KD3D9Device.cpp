// The Direct3D 9 device: its state (stored into the pipeline's state block), its resources and pools, the copies
// between surfaces (StretchRect, UpdateSurface, UpdateTexture, GetRenderTargetData, ColorFill), Clear, the draws
// (handed to the pipeline) and the presents into the window's picture, paced by the layer's vertical-blank clock.
// The implicit swap chain and its back buffers count on the device, as do all its resources.
//
// Dependencies: the pipeline and codec, the window family (pictures, show state), the kernel's blank clock.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <vector>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "Platform/Graphics/KD3D9Internal.h"
#include "Platform/Kernel/KKernelInternal.h"
#include "Platform/Window/KWindowInternal.h"

namespace {

constexpr K_UINT kMaxSurfaceSide = 16384;
constexpr K_UINT kVertexShaderConstantsF = 256;
constexpr K_UINT kPixelShaderConstantsF = 224;
constexpr K_UINT kShaderConstantsIB = 16;
constexpr K_DWORD kSamplerSlots = K_D3D_SAMPLER_COUNT + K_D3D_VERTEX_SAMPLER_COUNT;

// The device's slot of a sampler number: 0-15 the pixel samplers, 16-19 the vertex samplers; -1 none.
int SamplerSlot(K_DWORD sampler) {
  if (sampler < K_D3D_SAMPLER_COUNT) return int(sampler);
  if (sampler >= K_D3DVERTEXTEXTURESAMPLER0 && sampler < K_D3DVERTEXTEXTURESAMPLER0 + K_D3D_VERTEX_SAMPLER_COUNT)
    return int(K_D3D_SAMPLER_COUNT + (sampler - K_D3DVERTEXTEXTURESAMPLER0));
  return -1;
}

bool RectInside(const K_RECT& r, K_UINT width, K_UINT height) {
  return r.left >= 0 && r.top >= 0 && r.left < r.right && r.top < r.bottom && static_cast<K_UINT>(r.right) <= width &&
         static_cast<K_UINT>(r.bottom) <= height;
}

bool Intersect(const K_RECT& a, const K_RECT& b, K_RECT* out) {
  K_RECT r{std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right), std::min(a.bottom, b.bottom)};
  *out = r;
  return r.left < r.right && r.top < r.bottom;
}

bool SameRect(const K_RECT& a, const K_RECT& b) {
  return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

bool Overlap(const K_RECT& a, const K_RECT& b) {
  K_RECT ignored;
  return Intersect(a, b, &ignored);
}

template <class T>
T* AsOur(K_IUnknown* object) {
  return object != nullptr ? dynamic_cast<T*>(object) : nullptr;
}

// Copies a rectangle of bytes between two views of the same format (block-aligned; planar only whole).
void CopyBlocks(const K_D3D9SurfaceView& src, const K_RECT& srcRect, const K_D3D9SurfaceView& dst, K_UINT dstX,
                K_UINT dstY) {
  K_D3D9FormatLayout layout{};
  K_D3D9GetFormatLayout(src.format, &layout);
  if (layout.planar) {
    std::memcpy(dst.bits, src.bits, K_D3D9SurfaceBytes(src.format, src.width, src.height, src.pitch));
    return;
  }
  K_UINT blocksWide = (static_cast<K_UINT>(srcRect.right - srcRect.left) + layout.blockWidth - 1) / layout.blockWidth;
  K_UINT blockRows = (static_cast<K_UINT>(srcRect.bottom - srcRect.top) + layout.blockHeight - 1) / layout.blockHeight;
  K_SIZE_T rowBytes = static_cast<K_SIZE_T>(blocksWide) * layout.blockBytes;
  for (K_UINT row = 0; row < blockRows; ++row) {
    const K_BYTE* in = src.bits + static_cast<K_SIZE_T>(static_cast<K_UINT>(srcRect.top) / layout.blockHeight + row) * src.pitch +
                       static_cast<K_SIZE_T>(static_cast<K_UINT>(srcRect.left) / layout.blockWidth) * layout.blockBytes;
    K_BYTE* out = dst.bits + static_cast<K_SIZE_T>(dstY / layout.blockHeight + row) * dst.pitch +
                  static_cast<K_SIZE_T>(dstX / layout.blockWidth) * layout.blockBytes;
    std::memcpy(out, in, rowBytes);
  }
}

// Copies the levels of a system-memory volume texture into a default-pool one: the destination's top level takes
// the source level of its size, the levels below follow in step, every slice whole (the device keeps no dirty
// regions, for volumes as for 2D textures). Both of one format, no level locked, the source holding every level
// the destination has.
K_HRESULT CopyVolumeLevels(KD3D9VolumeTexture* src, KD3D9VolumeTexture* dst) {
  struct Level {
    K_D3D9SurfaceView slice;  // slice 0
    K_UINT depth;
    K_SIZE_T slicePitch;
  };
  auto level = [](KD3D9VolumeTexture* t, K_UINT i) {
    Level l{};
    t->LevelView(i, &l.slice, &l.depth, &l.slicePitch);
    return l;
  };
  const K_UINT srcLevels = src->LevelCountValue(), dstLevels = dst->LevelCountValue();
  const Level top = level(dst, 0);
  if (level(src, 0).slice.format != top.slice.format) return K_D3DERR_INVALIDCALL;
  K_UINT offset = 0;
  for (; offset < srcLevels; ++offset) {
    const Level l = level(src, offset);
    if (l.slice.width == top.slice.width && l.slice.height == top.slice.height && l.depth == top.depth) break;
  }
  if (offset == srcLevels || srcLevels - offset < dstLevels) return K_D3DERR_INVALIDCALL;
  for (K_UINT i = 0; i < dstLevels; ++i)
    if (src->LevelLocked(offset + i) || dst->LevelLocked(i)) return K_D3DERR_INVALIDCALL;
  for (K_UINT i = 0; i < dstLevels; ++i) {
    Level from = level(src, offset + i), to = level(dst, i);
    const K_RECT whole{0, 0, static_cast<K_LONG>(from.slice.width), static_cast<K_LONG>(from.slice.height)};
    for (K_UINT z = 0; z < from.depth; ++z) {
      CopyBlocks(from.slice, whole, to.slice, 0, 0);
      from.slice.bits += from.slicePitch;
      to.slice.bits += to.slicePitch;
    }
  }
  return K_D3D_OK;
}

bool BlockAligned(K_LONG v, K_UINT block, K_UINT size) {
  return static_cast<K_UINT>(v) % block == 0 || static_cast<K_UINT>(v) == size;
}

struct LightSlot {
  K_D3DLIGHT9 light;
  bool enabled;
};

K_D3DLIGHT9 DefaultLight() {
  K_D3DLIGHT9 light{};
  light.Type = K_D3DLIGHT_DIRECTIONAL;
  light.Diffuse = K_D3DCOLORVALUE{1.0f, 1.0f, 1.0f, 0.0f};
  light.Direction = K_D3DVECTOR{0.0f, 0.0f, 1.0f};
  return light;
}

bool LightValid(const K_D3DLIGHT9& l) {
  if (l.Type < K_D3DLIGHT_POINT || l.Type > K_D3DLIGHT_DIRECTIONAL) return false;
  if (l.Type != K_D3DLIGHT_POINT && l.Direction.x == 0.0f && l.Direction.y == 0.0f && l.Direction.z == 0.0f)
    return false;
  if (l.Type != K_D3DLIGHT_DIRECTIONAL && !(l.Range >= 0.0f && l.Range <= 1.8446743e19f)) return false;
  if (l.Type == K_D3DLIGHT_SPOT && !(l.Theta >= 0.0f && l.Phi >= l.Theta && l.Phi <= 3.14159266f)) return false;
  return true;
}

// Vertices a primitive count of a type needs, 0 for an unknown type.
K_ULONGLONG VerticesFor(K_D3DPRIMITIVETYPE type, K_UINT count) {
  switch (type) {
    case K_D3DPT_POINTLIST: return count;
    case K_D3DPT_LINELIST: return 2ull * count;
    case K_D3DPT_LINESTRIP: return count + 1ull;
    case K_D3DPT_TRIANGLELIST: return 3ull * count;
    case K_D3DPT_TRIANGLESTRIP:
    case K_D3DPT_TRIANGLEFAN: return count + 2ull;
    default: return 0;
  }
}


// The window's 32-bit pixel of each R5G6B5 field alone, read as any texel is read: the codec converts each
// channel by itself, so a pixel's value is its three fields' values together; made once.
struct Rgb565Fields {
  std::uint32_t red[32], green[64], blue[32];
  std::uint32_t Argb(K_UINT v) const { return red[v >> 11] | green[(v >> 5) & 0x3F] | blue[v & 0x1F]; }
};

const Rgb565Fields& Rgb565ToArgb() {
  static const Rgb565Fields fields = [] {
    auto read = [](K_UINT v) {
      K_BYTE bytes[2] = {K_BYTE(v), K_BYTE(v >> 8)};
      return K_D3D9ReadTexelArgb(K_D3D9SurfaceView{K_D3DFMT_R5G6B5, 1, 1, 2, bytes}, 0, 0);
    };
    Rgb565Fields f;
    for (K_UINT i = 0; i < 32; ++i) f.red[i] = read(i << 11), f.blue[i] = read(i);
    for (K_UINT i = 0; i < 64; ++i) f.green[i] = read(i << 5);
    return f;
  }();
  return fields;
}

#if defined(__SSE2__)
// Eight R5G6B5 pixels widened to opaque ARGB in integers, each field's top bits repeated below it: the tables' values
// when WidenedAsTables says so.
inline void WidenRgb565x8(const K_BYTE* in, std::uint32_t* out) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
  const __m128i r5 = _mm_srli_epi16(v, 11);
  const __m128i g6 = _mm_and_si128(_mm_srli_epi16(v, 5), _mm_set1_epi16(63));
  const __m128i b5 = _mm_and_si128(v, _mm_set1_epi16(31));
  const __m128i r = _mm_or_si128(_mm_slli_epi16(r5, 3), _mm_srli_epi16(r5, 2));
  const __m128i g = _mm_or_si128(_mm_slli_epi16(g6, 2), _mm_srli_epi16(g6, 4));
  const __m128i b = _mm_or_si128(_mm_slli_epi16(b5, 3), _mm_srli_epi16(b5, 2));
  const __m128i low = _mm_or_si128(b, _mm_slli_epi16(g, 8));            // blue, green
  const __m128i high = _mm_or_si128(r, _mm_set1_epi16(short(0xFF00)));  // red, alpha
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_unpacklo_epi16(low, high));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4), _mm_unpackhi_epi16(low, high));
}

// Whether the widening above gives the tables' value for every pixel value. It reads each field by itself into a
// byte of its own, a field of 0 giving 0, with the alpha byte always set: a pixel's result is the OR of the results
// of its three fields alone. The tables' value is the OR of the three fields' entries. So each entry equal to the
// widening of its field alone (the other two 0) makes the two agree on all 65536 values, and the 128 entries are
// what is checked (once; the first 16-bit present waits for it).
bool WidenedAsTables() {
  static const bool same = [] {
    const Rgb565Fields& table = Rgb565ToArgb();
    K_UINT values[128];
    std::uint32_t entries[128];
    for (K_UINT i = 0; i < 32; ++i) values[i] = i << 11, entries[i] = table.red[i];
    for (K_UINT i = 0; i < 64; ++i) values[32 + i] = i << 5, entries[32 + i] = table.green[i];
    for (K_UINT i = 0; i < 32; ++i) values[96 + i] = i, entries[96 + i] = table.blue[i];
    for (K_UINT first = 0; first < 128; first += 8) {
      K_BYTE in[16];
      std::uint32_t out[8];
      for (K_UINT i = 0; i < 8; ++i) {
        in[2 * i] = K_BYTE(values[first + i]);
        in[2 * i + 1] = K_BYTE(values[first + i] >> 8);
      }
      WidenRgb565x8(in, out);
      for (K_UINT i = 0; i < 8; ++i)
        if (out[i] != entries[first + i]) return false;
    }
    return true;
  }();
  return same;
}
#endif

// An unscaled row of `count` R5G6B5 pixels widened to ARGB.
void WidenRgb565Row(const K_BYTE* in, std::uint32_t* out, K_SIZE_T count) {
  const Rgb565Fields& table = Rgb565ToArgb();
  K_SIZE_T i = 0;
#if defined(__SSE2__)
  if (WidenedAsTables())
    for (; i + 8 <= count; i += 8) WidenRgb565x8(in + 2 * i, out + i);
#endif
  for (; i < count; ++i) out[i] = table.Argb(in[2 * i] | in[2 * i + 1] << 8);
}

}  // namespace

class KD3D9SwapChain;
class KD3D9Device;

// A vertex or pixel shader: the translated program, which GetFunction answers with the tokens it was made from.
template <class Interface, const K_IID* kIid>
class KD3D9ShaderObject final : public Interface, public KD3D9Life {
 public:
  KD3D9_UNKNOWN(kIid)
  KD3D9ShaderObject(KD3D9Device* device, KShaderProgram* program) : device_(device), program_(program) {
    HoldDevice(device);
  }
  K_HRESULT GetDevice(K_IDirect3DDevice9** device) override {
    if (K_HRESULT hr = KD3D9Enter("GetDevice", "%s", ""); hr != K_D3D_OK) return hr;
    return KD3D9GiveDevice(device_, device);
  }
  // With data NULL the size in bytes; else the tokens, when *size holds them.
  K_HRESULT GetFunction(void* data, K_UINT* size) override {
    if (K_HRESULT hr = KD3D9Enter("GetFunction", "%p", data); hr != K_D3D_OK) return hr;
    if (size == nullptr) return K_D3DERR_INVALIDCALL;
    const KShaderProgramInfo& info = KShaderGetInfo(*program_);
    K_UINT bytes = K_UINT(info.tokenCount * 4);
    if (data != nullptr) {
      if (*size < bytes) return K_D3DERR_INVALIDCALL;
      std::memcpy(data, info.tokens, bytes);
    }
    *size = bytes;
    return K_D3D_OK;
  }
  const KShaderProgram* Program() const { return program_; }
  KD3D9Device* Device() const { return device_; }

 private:
  ~KD3D9ShaderObject() override { KShaderDestroyProgram(program_); }
  KD3D9Device* device_;
  KShaderProgram* program_;
};
using KD3D9VertexShader = KD3D9ShaderObject<K_IDirect3DVertexShader9, &K_IID_IDirect3DVertexShader9>;
using KD3D9PixelShader = KD3D9ShaderObject<K_IDirect3DPixelShader9, &K_IID_IDirect3DPixelShader9>;

class KD3D9Device final : public K_IDirect3DDevice9Ex, public KD3D9Life {
 public:
  K_HRESULT QueryInterface(const K_IID& iid, void** object) override;
  K_ULONG AddRef() override { return AddPublic(); }
  K_ULONG Release() override { return ReleasePublic(); }

  KD3D9Device(KD3D9Direct3D* direct3D, bool ex, K_HWND focusWindow, K_DWORD behaviorFlags,
              const K_D3DPRESENT_PARAMETERS& parameters);
  bool Build();  // the swap chain, its back buffers and the automatic depth surface

  K_HRESULT TestCooperativeLevel() override;
  K_UINT GetAvailableTextureMem() override;
  K_HRESULT GetDirect3D(K_IDirect3D9** direct3D) override;
  K_HRESULT GetDeviceCaps(K_D3DCAPS9* caps) override;
  K_HRESULT GetDisplayMode(K_UINT swapChain, K_D3DDISPLAYMODE* mode) override;
  K_HRESULT GetCreationParameters(K_D3DDEVICE_CREATION_PARAMETERS* parameters) override;
  K_HRESULT GetSwapChain(K_UINT index, K_IDirect3DSwapChain9** swapChain) override;
  K_UINT GetNumberOfSwapChains() override;
  K_HRESULT Present(const K_RECT* sourceRect, const K_RECT* destRect, K_HWND destWindowOverride,
                    const void* dirtyRegion) override;
  K_HRESULT GetBackBuffer(K_UINT swapChain, K_UINT index, K_D3DBACKBUFFER_TYPE type,
                          K_IDirect3DSurface9** backBuffer) override;
  K_HRESULT GetRasterStatus(K_UINT swapChain, K_D3DRASTER_STATUS* status) override;
  K_HRESULT SetDialogBoxMode(K_BOOL enable) override;
  K_HRESULT Reset(K_D3DPRESENT_PARAMETERS* parameters) override;

  K_HRESULT CreateTexture(K_UINT width, K_UINT height, K_UINT levels, K_DWORD usage, K_D3DFORMAT format,
                          K_D3DPOOL pool, K_IDirect3DTexture9** texture, K_HANDLE* sharedHandle) override;
  K_HRESULT CreateVolumeTexture(K_UINT width, K_UINT height, K_UINT depth, K_UINT levels, K_DWORD usage,
                                K_D3DFORMAT format, K_D3DPOOL pool, K_IDirect3DVolumeTexture9** texture,
                                K_HANDLE* sharedHandle) override;
  K_HRESULT CreateCubeTexture(K_UINT edge, K_UINT levels, K_DWORD usage, K_D3DFORMAT format, K_D3DPOOL pool,
                              K_IDirect3DCubeTexture9** texture, K_HANDLE* sharedHandle) override;
  K_HRESULT CreateVertexBuffer(K_UINT length, K_DWORD usage, K_DWORD fvf, K_D3DPOOL pool,
                               K_IDirect3DVertexBuffer9** buffer, K_HANDLE* sharedHandle) override;
  K_HRESULT CreateIndexBuffer(K_UINT length, K_DWORD usage, K_D3DFORMAT format, K_D3DPOOL pool,
                              K_IDirect3DIndexBuffer9** buffer, K_HANDLE* sharedHandle) override;
  K_HRESULT CreateRenderTarget(K_UINT width, K_UINT height, K_D3DFORMAT format, K_D3DMULTISAMPLE_TYPE multiSample,
                               K_DWORD quality, K_BOOL lockable, K_IDirect3DSurface9** surface,
                               K_HANDLE* sharedHandle) override;
  K_HRESULT CreateDepthStencilSurface(K_UINT width, K_UINT height, K_D3DFORMAT format,
                                      K_D3DMULTISAMPLE_TYPE multiSample, K_DWORD quality, K_BOOL discard,
                                      K_IDirect3DSurface9** surface, K_HANDLE* sharedHandle) override;
  K_HRESULT CreateOffscreenPlainSurface(K_UINT width, K_UINT height, K_D3DFORMAT format, K_D3DPOOL pool,
                                        K_IDirect3DSurface9** surface, K_HANDLE* sharedHandle) override;
  K_HRESULT UpdateSurface(K_IDirect3DSurface9* source, const K_RECT* sourceRect, K_IDirect3DSurface9* destination,
                          const K_POINT* destPoint) override;
  K_HRESULT UpdateTexture(K_IDirect3DBaseTexture9* source, K_IDirect3DBaseTexture9* destination) override;
  K_HRESULT GetRenderTargetData(K_IDirect3DSurface9* renderTarget, K_IDirect3DSurface9* destination) override;
  K_HRESULT StretchRect(K_IDirect3DSurface9* source, const K_RECT* sourceRect, K_IDirect3DSurface9* destination,
                        const K_RECT* destRect, K_D3DTEXTUREFILTERTYPE filter) override;
  K_HRESULT ColorFill(K_IDirect3DSurface9* surface, const K_RECT* rect, K_D3DCOLOR color) override;

  K_HRESULT SetRenderTarget(K_DWORD index, K_IDirect3DSurface9* target) override;
  K_HRESULT GetRenderTarget(K_DWORD index, K_IDirect3DSurface9** target) override;
  K_HRESULT SetDepthStencilSurface(K_IDirect3DSurface9* depth) override;
  K_HRESULT GetDepthStencilSurface(K_IDirect3DSurface9** depth) override;
  K_HRESULT BeginScene() override;
  K_HRESULT EndScene() override;
  K_HRESULT Clear(K_DWORD rectCount, const K_RECT* rects, K_DWORD flags, K_D3DCOLOR color, float z,
                  K_DWORD stencil) override;

  K_HRESULT SetTransform(K_D3DTRANSFORMSTATETYPE state, const K_D3DMATRIX* matrix) override;
  K_HRESULT GetTransform(K_D3DTRANSFORMSTATETYPE state, K_D3DMATRIX* matrix) override;
  K_HRESULT SetViewport(const K_D3DVIEWPORT9* viewport) override;
  K_HRESULT GetViewport(K_D3DVIEWPORT9* viewport) override;
  K_HRESULT SetMaterial(const K_D3DMATERIAL9* material) override;
  K_HRESULT GetMaterial(K_D3DMATERIAL9* material) override;
  K_HRESULT SetLight(K_DWORD index, const K_D3DLIGHT9* light) override;
  K_HRESULT GetLight(K_DWORD index, K_D3DLIGHT9* light) override;
  K_HRESULT LightEnable(K_DWORD index, K_BOOL enable) override;
  K_HRESULT GetLightEnable(K_DWORD index, K_BOOL* enable) override;
  K_HRESULT SetRenderState(K_D3DRENDERSTATETYPE state, K_DWORD value) override;
  K_HRESULT GetRenderState(K_D3DRENDERSTATETYPE state, K_DWORD* value) override;
  K_HRESULT SetTexture(K_DWORD sampler, K_IDirect3DBaseTexture9* texture) override;
  K_HRESULT GetTexture(K_DWORD sampler, K_IDirect3DBaseTexture9** texture) override;
  K_HRESULT SetTextureStageState(K_DWORD stage, K_D3DTEXTURESTAGESTATETYPE type, K_DWORD value) override;
  K_HRESULT GetTextureStageState(K_DWORD stage, K_D3DTEXTURESTAGESTATETYPE type, K_DWORD* value) override;
  K_HRESULT SetSamplerState(K_DWORD sampler, K_D3DSAMPLERSTATETYPE type, K_DWORD value) override;
  K_HRESULT GetSamplerState(K_DWORD sampler, K_D3DSAMPLERSTATETYPE type, K_DWORD* value) override;
  K_HRESULT SetScissorRect(const K_RECT* rect) override;
  K_HRESULT GetScissorRect(K_RECT* rect) override;

  K_HRESULT DrawPrimitiveUP(K_D3DPRIMITIVETYPE type, K_UINT primitiveCount, const void* vertices,
                            K_UINT stride) override;
  K_HRESULT DrawIndexedPrimitiveUP(K_D3DPRIMITIVETYPE type, K_UINT minVertexIndex, K_UINT vertexCount,
                                   K_UINT primitiveCount, const void* indices, K_D3DFORMAT indexFormat,
                                   const void* vertices, K_UINT stride) override;

  K_HRESULT SetStreamSource(K_UINT stream, K_IDirect3DVertexBuffer9* buffer, K_UINT offset, K_UINT stride) override;
  K_HRESULT SetStreamSourceFreq(K_UINT stream, K_UINT setting) override;
  K_HRESULT GetStreamSourceFreq(K_UINT stream, K_UINT* setting) override;
  K_HRESULT GetStreamSource(K_UINT stream, K_IDirect3DVertexBuffer9** buffer, K_UINT* offset, K_UINT* stride) override;
  K_HRESULT SetIndices(K_IDirect3DIndexBuffer9* buffer) override;
  K_HRESULT GetIndices(K_IDirect3DIndexBuffer9** buffer) override;
  K_HRESULT DrawPrimitive(K_D3DPRIMITIVETYPE type, K_UINT startVertex, K_UINT primitiveCount) override;
  K_HRESULT DrawIndexedPrimitive(K_D3DPRIMITIVETYPE type, K_INT baseVertexIndex, K_UINT minVertexIndex,
                                 K_UINT numVertices, K_UINT startIndex, K_UINT primitiveCount) override;

  K_HRESULT CreateVertexDeclaration(const K_D3DVERTEXELEMENT9* elements,
                                    K_IDirect3DVertexDeclaration9** declaration) override;
  K_HRESULT SetVertexDeclaration(K_IDirect3DVertexDeclaration9* declaration) override;
  K_HRESULT GetVertexDeclaration(K_IDirect3DVertexDeclaration9** declaration) override;
  K_HRESULT SetFVF(K_DWORD fvf) override;
  K_HRESULT GetFVF(K_DWORD* fvf) override;

  K_HRESULT CreateVertexShader(const K_DWORD* function, K_IDirect3DVertexShader9** shader) override;
  K_HRESULT SetVertexShader(K_IDirect3DVertexShader9* shader) override;
  K_HRESULT GetVertexShader(K_IDirect3DVertexShader9** shader) override;
  K_HRESULT SetVertexShaderConstantF(K_UINT start, const float* data, K_UINT count) override;
  K_HRESULT GetVertexShaderConstantF(K_UINT start, float* data, K_UINT count) override;
  K_HRESULT SetVertexShaderConstantI(K_UINT start, const K_INT* data, K_UINT count) override;
  K_HRESULT GetVertexShaderConstantI(K_UINT start, K_INT* data, K_UINT count) override;
  K_HRESULT SetVertexShaderConstantB(K_UINT start, const K_BOOL* data, K_UINT count) override;
  K_HRESULT GetVertexShaderConstantB(K_UINT start, K_BOOL* data, K_UINT count) override;
  K_HRESULT CreatePixelShader(const K_DWORD* function, K_IDirect3DPixelShader9** shader) override;
  K_HRESULT SetPixelShader(K_IDirect3DPixelShader9* shader) override;
  K_HRESULT GetPixelShader(K_IDirect3DPixelShader9** shader) override;
  K_HRESULT SetPixelShaderConstantF(K_UINT start, const float* data, K_UINT count) override;
  K_HRESULT GetPixelShaderConstantF(K_UINT start, float* data, K_UINT count) override;
  K_HRESULT SetPixelShaderConstantI(K_UINT start, const K_INT* data, K_UINT count) override;
  K_HRESULT GetPixelShaderConstantI(K_UINT start, K_INT* data, K_UINT count) override;
  K_HRESULT SetPixelShaderConstantB(K_UINT start, const K_BOOL* data, K_UINT count) override;
  K_HRESULT GetPixelShaderConstantB(K_UINT start, K_BOOL* data, K_UINT count) override;

  K_HRESULT SetMaximumFrameLatency(K_UINT latency) override;
  K_HRESULT GetMaximumFrameLatency(K_UINT* latency) override;

  // Shared with the swap chain.
  K_HRESULT PresentFrame(const K_RECT* sourceRect, const K_RECT* destRect, K_HWND windowOverride);
  void WaitForFrameQueue();
  bool Lost() const { return KD3D9DevicesLostBefore(serial_); }
  const K_D3DPRESENT_PARAMETERS& Parameters() const { return parameters_; }
  bool IsEx() const { return ex_; }
  void CountDefaultResource(int delta) { defaultResources_ += delta; }

 private:
  ~KD3D9Device() override;
  void LastPublic() override;
  void Unbind();               // every binding of the device released
  void ResetState(K_UINT width, K_UINT height);  // every state at its default, nothing bound
  bool BuildAutoDepth();
  bool Owns(KD3D9Device* device) const { return device == this; }
  // Replaces a binding, moving the internal references.
  template <class T>
  void Bind(T*& slot, T* object) {
    if (object != nullptr) object->AddInternal();
    if (slot != nullptr) slot->ReleaseInternal();
    slot = object;
  }
  void PutIntoPicture(KWindowPicture& picture, const std::shared_ptr<KWindowPicture>& shared,
                      const K_D3D9SurfaceView& view, const K_RECT& src, const K_RECT& dst, const K_RECT& visible);
  K_HRESULT Draw(const K_D3D9DrawCall& call, const std::vector<K_D3DVERTEXELEMENT9>* elements = nullptr);
  bool Gathers(bool instanced) const;
  K_HRESULT DrawGathered(K_D3D9DrawCall call, K_UINT first, K_UINT count, bool instanced);
  void UnbindStreamZero();
  void FillTextures();
  K_DWORD* SamplerStates(int slot) {
    return slot < int(K_D3D_SAMPLER_COUNT) ? state_.samplerStates[slot]
                                           : state_.vertexSamplerStates[slot - int(K_D3D_SAMPLER_COUNT)];
  }
  template <class Shader>
  K_HRESULT MakeShader(const K_DWORD* function, KShaderStage stage, Shader** out);
  K_HRESULT MakeSurface(KD3D9SurfaceKind kind, K_UINT width, K_UINT height, K_D3DFORMAT format, K_DWORD usage,
                        K_D3DPOOL pool, K_D3DMULTISAMPLE_TYPE multiSample, K_DWORD quality, bool lockable,
                        K_IDirect3DSurface9** out);
  template <class T, class I>
  K_HRESULT Finish(T* object, I** out);

  KD3D9Direct3D* direct3D_;
  bool ex_;
  unsigned long long serial_;
  K_D3DDEVICE_CREATION_PARAMETERS creation_;
  K_D3DPRESENT_PARAMETERS parameters_;
  KD3D9SwapChain* swapChain_ = nullptr;
  KD3D9Surface* autoDepth_ = nullptr;
  K_D3D9PipelineState state_;
  KD3D9Surface* renderTarget_ = nullptr;
  KD3D9Surface* extraTargets_[3] = {};  // render targets 1-3
  KD3D9Surface* depth_ = nullptr;
  KD3D9Life* textureLives_[kSamplerSlots] = {};
  K_IDirect3DBaseTexture9* textures_[kSamplerSlots] = {};
  std::vector<K_D3D9SurfaceView> cubeFaces_[kSamplerSlots];  // the face views a bound cube map's binding points at
  KD3D9VertexDeclaration* declaration_ = nullptr;
  struct StreamSource {
    KD3D9VertexBuffer* buffer = nullptr;
    K_UINT offset = 0, stride = 0;
    K_UINT frequency = 1;  // SetStreamSourceFreq's setting
  };
  StreamSource streams_[16];
  KD3D9IndexBuffer* indices_ = nullptr;
  KD3D9VertexShader* vertexShader_ = nullptr;
  KD3D9PixelShader* pixelShader_ = nullptr;
  std::map<K_DWORD, LightSlot> lights_;
  KShaderConstants vsConstants_ = {};
  KShaderConstants psConstants_ = {};
  bool inScene_ = false;
  bool dialogBoxMode_ = false;
  K_UINT frameLatency_ = 3;
  long long lastQueuedBlank_ = -1;  // the blank at which the last frame presented at an interval is shown
  std::atomic<int> defaultResources_{0};  // default-pool resources the application holds
  // What the last present put into a window's picture: the source rows it converted, so that the next present of
  // the same rectangles into the same picture converts only the rows whose source changed. It holds while GDI has
  // not drawn into the picture since.
  struct PresentedRows {
    std::mutex lock;
    std::weak_ptr<KWindowPicture> picture;
    std::uint64_t gdiDraws = 0;
    K_RECT source{}, dest{}, visible{};
    K_D3DFORMAT format = K_D3DFMT_UNKNOWN;
    K_SIZE_T rowBytes = 0;
    KD3D9Bytes rows;                    // source rows top to bottom, rowBytes each
    K_SIZE_T rowsSize = 0;              // bytes of rows
    std::vector<signed char> changed;   // per source row during a present: -1 not compared yet, 0 same, 1 changed
  } presented_;
};

class KD3D9SwapChain final : public K_IDirect3DSwapChain9, public KD3D9Life {
 public:
  KD3D9_UNKNOWN(&K_IID_IDirect3DSwapChain9)
  explicit KD3D9SwapChain(KD3D9Device* device) : device_(device) { container_ = device; }
  ~KD3D9SwapChain() override {
    for (KD3D9Surface* buffer : buffers_) delete buffer;
    for (KD3D9Surface* buffer : retired_) delete buffer;
  }
  bool Build(const K_D3DPRESENT_PARAMETERS& p) {
    K_D3DSURFACE_DESC desc{p.BackBufferFormat, K_D3DRTYPE_SURFACE, K_D3DUSAGE_RENDERTARGET, K_D3DPOOL_DEFAULT,
                           p.MultiSampleType, p.MultiSampleQuality, p.BackBufferWidth, p.BackBufferHeight};
    for (K_UINT i = 0; i < p.BackBufferCount; ++i) {
      auto* buffer = new (std::nothrow)
          KD3D9Surface(device_, KD3D9SurfaceKind::BackBuffer, desc,
                       (p.Flags & K_D3DPRESENTFLAG_LOCKABLE_BACKBUFFER) != 0, this, this);
      if (buffer == nullptr) return false;
      buffers_.push_back(buffer);
      if (!buffer->Allocate()) return false;
    }
    return true;
  }
  KD3D9Surface* Buffer(K_UINT index) { return index < buffers_.size() ? buffers_[index] : nullptr; }
  // The back buffers made again for new parameters. Callers may still hold the old ones (they count on the
  // device, so nothing tells): each keeps its object, reshaped, and surplus buffers stay until the swap chain
  // goes. False when memory runs out.
  bool Rebuild(const K_D3DPRESENT_PARAMETERS& p) {
    K_D3DSURFACE_DESC desc{p.BackBufferFormat, K_D3DRTYPE_SURFACE, K_D3DUSAGE_RENDERTARGET, K_D3DPOOL_DEFAULT,
                           p.MultiSampleType, p.MultiSampleQuality, p.BackBufferWidth, p.BackBufferHeight};
    bool lockable = (p.Flags & K_D3DPRESENTFLAG_LOCKABLE_BACKBUFFER) != 0;
    while (buffers_.size() > p.BackBufferCount) {
      retired_.push_back(buffers_.back());
      buffers_.pop_back();
    }
    for (KD3D9Surface* buffer : buffers_)
      if (!buffer->Reshape(desc, lockable)) return false;
    while (buffers_.size() < p.BackBufferCount) {
      auto* buffer = new (std::nothrow) KD3D9Surface(device_, KD3D9SurfaceKind::BackBuffer, desc, lockable, this, this);
      if (buffer == nullptr) return false;
      buffers_.push_back(buffer);
      if (!buffer->Allocate()) return false;
    }
    return true;
  }

  K_HRESULT Present(const K_RECT* sourceRect, const K_RECT* destRect, K_HWND windowOverride, const void*,
                    K_DWORD flags) override {
    if (K_HRESULT hr = KD3D9Enter("Present", "0x%X", flags); hr != K_D3D_OK) return hr;
    return device_->PresentFrame(sourceRect, destRect, windowOverride);
  }
  K_HRESULT GetBackBuffer(K_UINT index, K_D3DBACKBUFFER_TYPE type, K_IDirect3DSurface9** out) override {
    if (K_HRESULT hr = KD3D9Enter("GetBackBuffer", "%u, %u", index, type); hr != K_D3D_OK) return hr;
    if (out == nullptr) return K_D3DERR_INVALIDCALL;
    *out = type == K_D3DBACKBUFFER_TYPE_MONO ? Buffer(index) : nullptr;
    if (*out == nullptr) return K_D3DERR_INVALIDCALL;
    (*out)->AddRef();
    return K_D3D_OK;
  }
  K_HRESULT GetRasterStatus(K_D3DRASTER_STATUS* status) override {
    return device_->GetRasterStatus(0, status);
  }
  K_HRESULT GetDisplayMode(K_D3DDISPLAYMODE* mode) override { return device_->GetDisplayMode(0, mode); }
  K_HRESULT GetDevice(K_IDirect3DDevice9** device) override {
    if (K_HRESULT hr = KD3D9Enter("GetDevice", "%s", ""); hr != K_D3D_OK) return hr;
    if (device == nullptr) return K_D3DERR_INVALIDCALL;
    *device = device_;
    device_->AddRef();
    return K_D3D_OK;
  }
  K_HRESULT GetPresentParameters(K_D3DPRESENT_PARAMETERS* parameters) override {
    if (K_HRESULT hr = KD3D9Enter("GetPresentParameters", "%s", ""); hr != K_D3D_OK) return hr;
    if (parameters == nullptr) return K_D3DERR_INVALIDCALL;
    *parameters = device_->Parameters();
    return K_D3D_OK;
  }

 private:
  KD3D9Device* device_;
  std::vector<KD3D9Surface*> buffers_;
  std::vector<KD3D9Surface*> retired_;  // buffers a Reset no longer uses
};

// ---- creation and lifetime ----

K_IDirect3DDevice9* KD3D9DeviceInterface(KD3D9Device* device) { return device; }
void KD3D9CountDefaultResource(KD3D9Device* device, int delta) { device->CountDefaultResource(delta); }
bool KD3D9DeviceIsEx(KD3D9Device* device) { return device->IsEx(); }

K_HRESULT KD3D9CreateDevice(KD3D9Direct3D* direct3D, bool ex, K_HWND focusWindow, K_DWORD behaviorFlags,
                            const K_D3DPRESENT_PARAMETERS& parameters, KD3D9Device** device) {
  auto* made = new (std::nothrow) KD3D9Device(direct3D, ex, focusWindow, behaviorFlags, parameters);
  if (made == nullptr) return K_E_OUTOFMEMORY;
  if (!made->Build()) {
    made->Release();
    return K_D3DERR_OUTOFVIDEOMEMORY;
  }
  *device = made;
  return K_D3D_OK;
}

KD3D9Device::KD3D9Device(KD3D9Direct3D* direct3D, bool ex, K_HWND focusWindow, K_DWORD behaviorFlags,
                         const K_D3DPRESENT_PARAMETERS& parameters)
    : direct3D_(direct3D), ex_(ex), serial_(KD3D9NextDeviceSerial()),
      creation_{0, K_D3DDEVTYPE_HAL, focusWindow, behaviorFlags}, parameters_(parameters) {
  direct3D_->AddRef();
  K_D3D9InitPipelineState(&state_, parameters.BackBufferWidth, parameters.BackBufferHeight);
  state_.renderStates[K_D3DRS_ZENABLE] = parameters.EnableAutoDepthStencil ? K_D3DZB_TRUE : K_D3DZB_FALSE;
}

bool KD3D9Device::Build() {
  swapChain_ = new (std::nothrow) KD3D9SwapChain(this);
  if (swapChain_ == nullptr || !swapChain_->Build(parameters_)) return false;
  Bind(renderTarget_, swapChain_->Buffer(0));
  return BuildAutoDepth();
}

// The automatic depth surface of the parameters, bound; an earlier one (counting on the device, as callers may
// still hold it) is reshaped.
bool KD3D9Device::BuildAutoDepth() {
  if (!parameters_.EnableAutoDepthStencil) return true;
  K_D3DSURFACE_DESC desc{parameters_.AutoDepthStencilFormat, K_D3DRTYPE_SURFACE, K_D3DUSAGE_DEPTHSTENCIL,
                         K_D3DPOOL_DEFAULT, parameters_.MultiSampleType, parameters_.MultiSampleQuality,
                         parameters_.BackBufferWidth, parameters_.BackBufferHeight};
  if (autoDepth_ != nullptr) {
    if (!autoDepth_->Reshape(desc, false)) return false;
  } else {
    autoDepth_ = new (std::nothrow) KD3D9Surface(this, KD3D9SurfaceKind::DepthStencil, desc, false, this, nullptr);
    if (autoDepth_ == nullptr || !autoDepth_->Allocate()) return false;
  }
  Bind(depth_, autoDepth_);
  return true;
}

// The last public reference: the bindings go, then the Direct3D object's reference.
void KD3D9Device::LastPublic() {
  Unbind();
  direct3D_->Release();
  direct3D_ = nullptr;
}

void KD3D9Device::Unbind() {
  Bind(renderTarget_, static_cast<KD3D9Surface*>(nullptr));
  for (KD3D9Surface*& target : extraTargets_) Bind(target, static_cast<KD3D9Surface*>(nullptr));
  Bind(depth_, static_cast<KD3D9Surface*>(nullptr));
  Bind(declaration_, static_cast<KD3D9VertexDeclaration*>(nullptr));
  Bind(vertexShader_, static_cast<KD3D9VertexShader*>(nullptr));
  for (StreamSource& stream : streams_) Bind(stream.buffer, static_cast<KD3D9VertexBuffer*>(nullptr));
  Bind(indices_, static_cast<KD3D9IndexBuffer*>(nullptr));
  Bind(pixelShader_, static_cast<KD3D9PixelShader*>(nullptr));
  for (K_DWORD i = 0; i < kSamplerSlots; ++i) {
    if (textureLives_[i] != nullptr) textureLives_[i]->ReleaseInternal();
    textureLives_[i] = nullptr;
    textures_[i] = nullptr;
  }
}

void KD3D9Device::ResetState(K_UINT width, K_UINT height) {
  Unbind();
  K_D3D9InitPipelineState(&state_, width, height);
  state_.renderStates[K_D3DRS_ZENABLE] = parameters_.EnableAutoDepthStencil ? K_D3DZB_TRUE : K_D3DZB_FALSE;
  for (StreamSource& stream : streams_) stream = StreamSource{};
  lights_.clear();
  vsConstants_ = KShaderConstants{};
  psConstants_ = KShaderConstants{};
  inScene_ = false;
  dialogBoxMode_ = false;
}

// What goes: every binding and state (back to a new device's), the back buffers' and automatic depth surface's
// contents. What stays: every object the application holds (managed and system-memory resources with their
// contents, default-pool ones only on an extended device, shaders, declarations), the swap chain and its back
// buffer objects, and the device's counts.
K_HRESULT KD3D9Device::Reset(K_D3DPRESENT_PARAMETERS* parameters) {
  if (K_HRESULT hr = KD3D9Enter("Reset", "%p", static_cast<void*>(parameters)); hr != K_D3D_OK) return hr;
  if (parameters == nullptr) return K_D3DERR_INVALIDCALL;
  if (Lost()) return K_D3DERR_DEVICELOST;
  K_D3DPRESENT_PARAMETERS p = *parameters;
  // An extended device changes full-screen modes through ResetEx only: Reset takes no mode to check.
  if (K_HRESULT hr = direct3D_->ResolvePresentParameters(creation_.hFocusWindow, creation_.BehaviorFlags, nullptr,
                                                         false, &p);
      hr != K_D3D_OK)
    return hr;
  if (!ex_ && defaultResources_.load() > 0) return K_D3DERR_INVALIDCALL;
  parameters_ = p;
  ResetState(p.BackBufferWidth, p.BackBufferHeight);
  if (!swapChain_->Rebuild(p)) return K_D3DERR_OUTOFVIDEOMEMORY;
  Bind(renderTarget_, swapChain_->Buffer(0));
  if (!BuildAutoDepth()) return K_D3DERR_OUTOFVIDEOMEMORY;
  *parameters = p;
  return K_D3D_OK;
}

KD3D9Device::~KD3D9Device() {
  delete swapChain_;
  delete autoDepth_;
}

K_HRESULT KD3D9Device::QueryInterface(const K_IID& iid, void** object) {
  if (object == nullptr) return K_E_POINTER;
  *object = nullptr;
  if (!(iid == K_IID_IUnknown) && !(iid == K_IID_IDirect3DDevice9) && !(ex_ && iid == K_IID_IDirect3DDevice9Ex))
    return K_E_NOINTERFACE;
  *object = static_cast<K_IDirect3DDevice9Ex*>(this);
  AddRef();
  return K_S_OK;
}

// ---- device state and presentation ----

K_HRESULT KD3D9Device::TestCooperativeLevel() {
  if (K_HRESULT hr = KD3D9Enter("TestCooperativeLevel", "%s", ""); hr != K_D3D_OK) return hr;
  return Lost() ? K_D3DERR_DEVICELOST : K_D3D_OK;
}

K_UINT KD3D9Device::GetAvailableTextureMem() {
  KD3D9Enter("GetAvailableTextureMem", "%s", "");
  return 512u << 20;  // a card of 512 MB
}

K_HRESULT KD3D9Device::GetDirect3D(K_IDirect3D9** direct3D) {
  if (K_HRESULT hr = KD3D9Enter("GetDirect3D", "%s", ""); hr != K_D3D_OK) return hr;
  if (direct3D == nullptr) return K_D3DERR_INVALIDCALL;
  *direct3D = direct3D_;
  direct3D_->AddRef();
  return K_D3D_OK;
}

K_HRESULT KD3D9Device::GetDeviceCaps(K_D3DCAPS9* caps) {
  if (K_HRESULT hr = KD3D9Enter("GetDeviceCaps", "%s", ""); hr != K_D3D_OK) return hr;
  if (caps == nullptr) return K_D3DERR_INVALIDCALL;
  KD3D9Caps(caps);
  return K_D3D_OK;
}

K_HRESULT KD3D9Device::GetDisplayMode(K_UINT swapChain, K_D3DDISPLAYMODE* mode) {
  if (K_HRESULT hr = KD3D9Enter("GetDisplayMode", "%u", swapChain); hr != K_D3D_OK) return hr;
  if (swapChain != 0 || mode == nullptr) return K_D3DERR_INVALIDCALL;
  return direct3D_->GetAdapterDisplayMode(0, mode);
}

K_HRESULT KD3D9Device::GetCreationParameters(K_D3DDEVICE_CREATION_PARAMETERS* parameters) {
  if (K_HRESULT hr = KD3D9Enter("GetCreationParameters", "%s", ""); hr != K_D3D_OK) return hr;
  if (parameters == nullptr) return K_D3DERR_INVALIDCALL;
  *parameters = creation_;
  return K_D3D_OK;
}

K_HRESULT KD3D9Device::GetSwapChain(K_UINT index, K_IDirect3DSwapChain9** swapChain) {
  if (K_HRESULT hr = KD3D9Enter("GetSwapChain", "%u", index); hr != K_D3D_OK) return hr;
  if (swapChain == nullptr) return K_D3DERR_INVALIDCALL;
  *swapChain = nullptr;
  if (index != 0) return K_D3DERR_INVALIDCALL;
  *swapChain = swapChain_;
  swapChain_->AddRef();
  return K_D3D_OK;
}

K_UINT KD3D9Device::GetNumberOfSwapChains() {
  KD3D9Enter("GetNumberOfSwapChains", "%s", "");
  return 1;
}

K_HRESULT KD3D9Device::Present(const K_RECT* sourceRect, const K_RECT* destRect, K_HWND windowOverride,
                               const void*) {
  if (K_HRESULT hr = KD3D9Enter("Present", "%p, %p, %p", static_cast<const void*>(sourceRect),
                                static_cast<const void*>(destRect), static_cast<void*>(windowOverride));
      hr != K_D3D_OK)
    return hr;
  return PresentFrame(sourceRect, destRect, windowOverride);
}

// Puts the back buffer's source rectangle into the destination rectangle of the window's picture, each picture
// pixel taking the back-buffer pixel (left + dx * sourceWidth / destWidth, top + dy * sourceHeight / destHeight)
// as GDI's stretch does; then waits for the next vertical blank unless the interval is immediate.
K_HRESULT KD3D9Device::PresentFrame(const K_RECT* sourceRect, const K_RECT* destRect, K_HWND windowOverride) {
  if (Lost()) return K_D3DERR_DEVICELOST;
  if ((sourceRect != nullptr || destRect != nullptr) && parameters_.SwapEffect != K_D3DSWAPEFFECT_COPY)
    return K_D3DERR_INVALIDCALL;
  KD3D9Surface* back = swapChain_->Buffer(0);
  K_RECT src = sourceRect != nullptr ? *sourceRect : back->Whole();
  if (!RectInside(src, back->Desc().Width, back->Desc().Height)) return K_D3DERR_INVALIDCALL;
  K_HWND window = windowOverride != nullptr ? windowOverride : parameters_.hDeviceWindow;
  if (!K_IsWindow(window)) return K_D3DERR_INVALIDCALL;
  std::shared_ptr<KWindowPicture> picture = KWindowGetPicture(window);
  if (picture != nullptr && !K_IsIconic(window)) {
    {
      std::lock_guard<std::mutex> presentedGuard(presented_.lock);
      std::lock_guard<std::mutex> guard(picture->lock);
      K_RECT dst = destRect != nullptr ? *destRect : K_RECT{0, 0, picture->width, picture->height};
      K_LONG dstW = dst.right - dst.left, dstH = dst.bottom - dst.top;
      K_RECT visible;
      if (dstW > 0 && dstH > 0 && Intersect(dst, K_RECT{0, 0, picture->width, picture->height}, &visible))
        PutIntoPicture(*picture, picture, back->View(), src, dst, visible);
    }
    KWindowPresent(window, picture);
  }
  if (parameters_.PresentationInterval != K_D3DPRESENT_INTERVAL_IMMEDIATE) WaitForFrameQueue();
  return K_D3D_OK;
}

// Frames presented at an interval are shown one a blank. As the system's device does, a present returns at once
// while no more than the maximum frame latency of frames wait for their blank, and otherwise waits until the oldest
// of them has been shown.
void KD3D9Device::WaitForFrameQueue() {
  const long long now = KCurrentVerticalBlank();
  const long long latency = static_cast<long long>(frameLatency_);
  // No frame can wait further ahead than that: only a clock set back shows one; the queue starts again.
  if (lastQueuedBlank_ > now + latency) lastQueuedBlank_ = now;
  lastQueuedBlank_ = std::max(now, lastQueuedBlank_) + 1;
  for (long long blank = now; blank < lastQueuedBlank_ - latency; ++blank) KWaitForNextVerticalBlank();
}

// The present's conversion, with the picture locked. Rows of a 32-bit or 16-bit back buffer are kept as presented:
// when the same rectangles go into the same picture again and GDI has not drawn into it since, only the window rows
// whose source row changed are converted again, and the picture learns which rows those were.
void KD3D9Device::PutIntoPicture(KWindowPicture& picture, const std::shared_ptr<KWindowPicture>& shared,
                                 const K_D3D9SurfaceView& view, const K_RECT& src, const K_RECT& dst,
                                 const K_RECT& visible) {
  const long long srcW = src.right - src.left, srcH = src.bottom - src.top;
  const long long dstW = dst.right - dst.left, dstH = dst.bottom - dst.top;
  const bool raw = view.format == K_D3DFMT_X8R8G8B8 || view.format == K_D3DFMT_A8R8G8B8;
  const Rgb565Fields* wide = view.format == K_D3DFMT_R5G6B5 ? &Rgb565ToArgb() : nullptr;
  std::vector<K_UINT> columns(static_cast<K_SIZE_T>(visible.right - visible.left));
  for (K_LONG x = visible.left; x < visible.right; ++x)
    columns[static_cast<K_SIZE_T>(x - visible.left)] =
        static_cast<K_UINT>(src.left + (static_cast<long long>(x) - dst.left) * srcW / dstW);

  PresentedRows& kept = presented_;
  const std::uint64_t gdiDraws = picture.gdiDraws.load();
  const K_SIZE_T rowBytes = static_cast<K_SIZE_T>(srcW) * (raw ? 4 : 2);
  const K_SIZE_T keptBytes = rowBytes * static_cast<K_SIZE_T>(srcH);
  bool keeps = raw || wide != nullptr;
  const bool same = keeps && kept.picture.lock() == shared && picture.keptBy == this && kept.gdiDraws == gdiDraws &&
                    kept.format == view.format && kept.rowBytes == rowBytes && SameRect(kept.source, src) &&
                    SameRect(kept.dest, dst) && SameRect(kept.visible, visible) && kept.rowsSize == keptBytes;
  if (keeps && !same) {
    if (kept.rowsSize != keptBytes) {
      // No zero needed: a row is read back from here only by a present of the same rectangles, and the present
      // before it wrote every row such a present reads.
      kept.rows = KD3D9BytesToZero(keptBytes);
      kept.rowsSize = kept.rows != nullptr ? keptBytes : 0;
    }
    keeps = kept.rows != nullptr;  // without memory, every row is converted and nothing kept
    kept.picture = keeps ? shared : std::shared_ptr<KWindowPicture>();
    kept.format = view.format;
    kept.rowBytes = rowBytes;
    kept.source = src;
    kept.dest = dst;
    kept.visible = visible;
  }
  kept.gdiDraws = gdiDraws;
  kept.changed.assign(keeps ? static_cast<K_SIZE_T>(srcH) : 0, -1);
  // Whether source row sy changed since the last present (always, when nothing was kept); a changed row is kept.
  auto sourceChanged = [&](K_UINT sy) {
    if (!keeps) return true;
    signed char& state = kept.changed[sy - static_cast<K_UINT>(src.top)];
    if (state < 0) {
      const K_BYTE* from =
          view.bits + static_cast<K_SIZE_T>(sy) * view.pitch + (raw ? 4 : 2) * static_cast<K_SIZE_T>(src.left);
      K_BYTE* keptRow = kept.rows.get() + static_cast<K_SIZE_T>(sy - static_cast<K_UINT>(src.top)) * rowBytes;
      state = !same || std::memcmp(keptRow, from, rowBytes) != 0;
      if (state) std::memcpy(keptRow, from, rowBytes);
    }
    return state != 0;
  };

  int firstWritten = visible.bottom, lastWritten = visible.top - 1;
  for (K_LONG y = visible.top; y < visible.bottom; ++y) {
    const K_UINT sy = static_cast<K_UINT>(src.top + (static_cast<long long>(y) - dst.top) * srcH / dstH);
    if (!sourceChanged(sy)) continue;
    firstWritten = std::min<int>(firstWritten, y);
    lastWritten = y;
    std::uint32_t* out = picture.pixels.data() + static_cast<K_SIZE_T>(y) * picture.width + visible.left;
    const K_BYTE* pixels = view.bits + static_cast<K_SIZE_T>(sy) * view.pitch;
    const auto* row = reinterpret_cast<const std::uint32_t*>(pixels);
    if (raw && srcW == dstW) {
      std::memcpy(out, row + columns[0], columns.size() * sizeof(std::uint32_t));  // unscaled rows
    } else if (wide != nullptr && srcW == dstW) {  // unscaled rows: consecutive pixels
      WidenRgb565Row(pixels + 2 * static_cast<K_SIZE_T>(columns[0]), out, columns.size());
    } else if (wide != nullptr) {
      for (K_SIZE_T i = 0; i < columns.size(); ++i)
        out[i] = wide->Argb(pixels[2 * columns[i]] | pixels[2 * columns[i] + 1] << 8);
    } else {
      for (K_SIZE_T i = 0; i < columns.size(); ++i)
        out[i] = raw ? row[columns[i]] : K_D3D9ReadTexelArgb(view, columns[i], sy);
    }
  }
  picture.keptBy = keeps ? this : nullptr;
  picture.RowsChanged(firstWritten, lastWritten + 1);
}

K_HRESULT KD3D9Device::GetBackBuffer(K_UINT swapChain, K_UINT index, K_D3DBACKBUFFER_TYPE type,
                                     K_IDirect3DSurface9** backBuffer) {
  if (backBuffer == nullptr) return K_D3DERR_INVALIDCALL;
  *backBuffer = nullptr;
  if (swapChain != 0) return K_D3DERR_INVALIDCALL;
  return swapChain_->GetBackBuffer(index, type, backBuffer);
}

K_HRESULT KD3D9Device::GetRasterStatus(K_UINT swapChain, K_D3DRASTER_STATUS* status) {
  if (K_HRESULT hr = KD3D9Enter("GetRasterStatus", "%u", swapChain); hr != K_D3D_OK) return hr;
  if (swapChain != 0 || status == nullptr) return K_D3DERR_INVALIDCALL;
  *status = K_D3DRASTER_STATUS{K_FALSE, 0};
  return K_D3D_OK;
}

K_HRESULT KD3D9Device::SetDialogBoxMode(K_BOOL enable) {
  if (K_HRESULT hr = KD3D9Enter("SetDialogBoxMode", "%d", enable); hr != K_D3D_OK) return hr;
  // Dialogs are drawn over the back buffer by GDI: it must be lockable.
  if (!(parameters_.Flags & K_D3DPRESENTFLAG_LOCKABLE_BACKBUFFER) || parameters_.SwapEffect == K_D3DSWAPEFFECT_FLIP)
    return K_D3DERR_INVALIDCALL;
  dialogBoxMode_ = enable != K_FALSE;
  return K_D3D_OK;
}

K_HRESULT KD3D9Device::SetMaximumFrameLatency(K_UINT latency) {
  if (K_HRESULT hr = KD3D9Enter("SetMaximumFrameLatency", "%u", latency); hr != K_D3D_OK) return hr;
  if (latency > 16) return K_D3DERR_INVALIDCALL;
  frameLatency_ = latency == 0 ? 3 : latency;
  return K_D3D_OK;
}

K_HRESULT KD3D9Device::GetMaximumFrameLatency(K_UINT* latency) {
  if (K_HRESULT hr = KD3D9Enter("GetMaximumFrameLatency", "%s", ""); hr != K_D3D_OK) return hr;
  if (latency == nullptr) return K_D3DERR_INVALIDCALL;
  *latency = frameLatency_;
  return K_D3D_OK;
}

// ---- resources ----

template <class T, class I>
K_HRESULT KD3D9Device::Finish(T* object, I** out) {
  if (object == nullptr) return K_E_OUTOFMEMORY;
  if (!object->Allocate()) {
    object->Release();
    return K_D3DERR_OUTOFVIDEOMEMORY;
  }
  *out = object;
  return K_D3D_OK;
}

K_HRESULT KD3D9Device::CreateTexture(K_UINT width, K_UINT height, K_UINT levels, K_DWORD usage, K_D3DFORMAT format,
                                     K_D3DPOOL pool, K_IDirect3DTexture9** texture, K_HANDLE* sharedHandle) {
  if (texture != nullptr) *texture = nullptr;
  if (K_HRESULT hr = KD3D9Enter("CreateTexture", "%u, %u, %u, 0x%X, %u, %u", width, height, levels, usage, format,
                                pool);
      hr != K_D3D_OK)
    return hr;
  if (texture == nullptr || sharedHandle != nullptr) return K_D3DERR_INVALIDCALL;
  if (K_HRESULT hr = KD3D9CheckTextureArguments(K_D3DRTYPE_TEXTURE, width, height, 1, &levels, usage, format, pool,
                                                ex_);
      hr != K_D3D_OK)
    return hr;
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
  if (K_HRESULT hr = KD3D9CheckTextureArguments(K_D3DRTYPE_CUBETEXTURE, edge, edge, 1, &levels, usage, format, pool,
                                                ex_);
      hr != K_D3D_OK)
    return hr;
  return Finish(new (std::nothrow) KD3D9CubeTexture(this, edge, levels, usage, format, pool), texture);
}

// Buffers: a pool and the usages a buffer may have; the length at least one element.
static bool BufferArgumentsValid(K_UINT length, K_DWORD usage, K_D3DPOOL pool, bool ex) {
  constexpr K_DWORD allowed = K_D3DUSAGE_DYNAMIC | K_D3DUSAGE_WRITEONLY | K_D3DUSAGE_SOFTWAREPROCESSING |
                              K_D3DUSAGE_DONOTCLIP | K_D3DUSAGE_POINTS;
  if (length == 0 || (usage & ~allowed) != 0 || pool > K_D3DPOOL_SCRATCH) return false;
  if (ex && pool == K_D3DPOOL_MANAGED) return false;
  if ((usage & K_D3DUSAGE_DYNAMIC) && (pool == K_D3DPOOL_MANAGED || pool == K_D3DPOOL_SCRATCH)) return false;
  return true;
}

K_HRESULT KD3D9Device::CreateVertexBuffer(K_UINT length, K_DWORD usage, K_DWORD fvf, K_D3DPOOL pool,
                                          K_IDirect3DVertexBuffer9** buffer, K_HANDLE* sharedHandle) {
  if (buffer != nullptr) *buffer = nullptr;
  if (K_HRESULT hr = KD3D9Enter("CreateVertexBuffer", "%u, 0x%X, 0x%X, %u", length, usage, fvf, pool);
      hr != K_D3D_OK)
    return hr;
  if (buffer == nullptr || sharedHandle != nullptr || !BufferArgumentsValid(length, usage, pool, ex_))
    return K_D3DERR_INVALIDCALL;
  return Finish(new (std::nothrow) KD3D9VertexBuffer(this, length, usage, fvf, pool), buffer);
}

K_HRESULT KD3D9Device::CreateIndexBuffer(K_UINT length, K_DWORD usage, K_D3DFORMAT format, K_D3DPOOL pool,
                                         K_IDirect3DIndexBuffer9** buffer, K_HANDLE* sharedHandle) {
  if (buffer != nullptr) *buffer = nullptr;
  if (K_HRESULT hr = KD3D9Enter("CreateIndexBuffer", "%u, 0x%X, %u, %u", length, usage, format, pool); hr != K_D3D_OK)
    return hr;
  if (buffer == nullptr || sharedHandle != nullptr || !BufferArgumentsValid(length, usage, pool, ex_) ||
      (format != K_D3DFMT_INDEX16 && format != K_D3DFMT_INDEX32) || KD3D9FormatRefused(format, usage))
    return K_D3DERR_INVALIDCALL;
  if (length < (format == K_D3DFMT_INDEX16 ? 2u : 4u)) return K_D3DERR_INVALIDCALL;
  return Finish(new (std::nothrow) KD3D9IndexBuffer(this, length, usage, format, pool), buffer);
}

// A stand-alone surface: the size, the format for its use and the multisampling checked.
K_HRESULT KD3D9Device::MakeSurface(KD3D9SurfaceKind kind, K_UINT width, K_UINT height, K_D3DFORMAT format,
                                   K_DWORD usage, K_D3DPOOL pool, K_D3DMULTISAMPLE_TYPE multiSample, K_DWORD quality,
                                   bool lockable, K_IDirect3DSurface9** out) {
  if (out == nullptr) return K_D3DERR_INVALIDCALL;
  if (width == 0 || height == 0 || width > kMaxSurfaceSide || height > kMaxSurfaceSide) return K_D3DERR_INVALIDCALL;
  if (!KD3D9FormatSupported(K_D3DRTYPE_SURFACE, usage, format)) return K_D3DERR_INVALIDCALL;
  if (multiSample > K_D3DMULTISAMPLE_16_SAMPLES) return K_D3DERR_INVALIDCALL;
  K_DWORD levels = KD3D9MultisampleLevels(multiSample);
  if (levels == 0 || quality >= levels) return K_D3DERR_INVALIDCALL;
  K_D3D9FormatLayout layout{};
  if (!K_D3D9GetFormatLayout(format, &layout)) return K_D3DERR_INVALIDCALL;
  // Video formats come in whole chroma blocks.
  if ((layout.blockWidth == 2 && width % 2 != 0) || (layout.planar && (width % 2 != 0 || height % 2 != 0)))
    return K_D3DERR_INVALIDCALL;
  K_D3DSURFACE_DESC desc{format, K_D3DRTYPE_SURFACE, usage, pool, multiSample, quality, width, height};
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
  if (sharedHandle != nullptr || (lockable && multiSample != K_D3DMULTISAMPLE_NONE)) return K_D3DERR_INVALIDCALL;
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
  return MakeSurface(KD3D9SurfaceKind::DepthStencil, width, height, format, K_D3DUSAGE_DEPTHSTENCIL,
                     K_D3DPOOL_DEFAULT, multiSample, quality, false, surface);
}

K_HRESULT KD3D9Device::CreateOffscreenPlainSurface(K_UINT width, K_UINT height, K_D3DFORMAT format, K_D3DPOOL pool,
                                                   K_IDirect3DSurface9** surface, K_HANDLE* sharedHandle) {
  if (surface != nullptr) *surface = nullptr;
  if (K_HRESULT hr = KD3D9Enter("CreateOffscreenPlainSurface", "%u, %u, %u, %u", width, height, format, pool);
      hr != K_D3D_OK)
    return hr;
  if (sharedHandle != nullptr || pool == K_D3DPOOL_MANAGED || pool > K_D3DPOOL_SCRATCH) return K_D3DERR_INVALIDCALL;
  return MakeSurface(KD3D9SurfaceKind::Plain, width, height, format, 0, pool, K_D3DMULTISAMPLE_NONE, 0, true,
                     surface);
}

// ---- copies between surfaces ----

K_HRESULT KD3D9Device::UpdateSurface(K_IDirect3DSurface9* source, const K_RECT* sourceRect,
                                     K_IDirect3DSurface9* destination, const K_POINT* destPoint) {
  if (K_HRESULT hr = KD3D9Enter("UpdateSurface", "%p, %p", static_cast<void*>(source),
                                static_cast<void*>(destination));
      hr != K_D3D_OK)
    return hr;
  auto* src = AsOur<KD3D9Surface>(source);
  auto* dst = AsOur<KD3D9Surface>(destination);
  if (src == nullptr || dst == nullptr || !Owns(src->Device()) || !Owns(dst->Device()) || src == dst)
    return K_D3DERR_INVALIDCALL;
  const K_D3DSURFACE_DESC& s = src->Desc();
  const K_D3DSURFACE_DESC& d = dst->Desc();
  if (s.Pool != K_D3DPOOL_SYSTEMMEM || d.Pool != K_D3DPOOL_DEFAULT || s.Format != d.Format ||
      d.MultiSampleType != K_D3DMULTISAMPLE_NONE || src->Kind() == KD3D9SurfaceKind::DepthStencil ||
      dst->Kind() == KD3D9SurfaceKind::DepthStencil || src->Locked() || dst->Locked())
    return K_D3DERR_INVALIDCALL;
  K_RECT r = sourceRect != nullptr ? *sourceRect : src->Whole();
  if (!RectInside(r, s.Width, s.Height)) return K_D3DERR_INVALIDCALL;
  K_POINT at = destPoint != nullptr ? *destPoint : K_POINT{0, 0};
  K_RECT target{at.x, at.y, at.x + (r.right - r.left), at.y + (r.bottom - r.top)};
  if (at.x < 0 || at.y < 0 || at.x > 0x40000000 || at.y > 0x40000000 || !RectInside(target, d.Width, d.Height))
    return K_D3DERR_INVALIDCALL;
  K_D3D9FormatLayout layout{};
  K_D3D9GetFormatLayout(s.Format, &layout);
  if (layout.planar && (r.left != 0 || r.top != 0 || static_cast<K_UINT>(r.right) != s.Width ||
                        static_cast<K_UINT>(r.bottom) != s.Height || s.Width != d.Width || s.Height != d.Height))
    return K_D3DERR_INVALIDCALL;
  if (!BlockAligned(r.left, layout.blockWidth, s.Width) || !BlockAligned(r.top, layout.blockHeight, s.Height) ||
      !BlockAligned(r.right, layout.blockWidth, s.Width) || !BlockAligned(r.bottom, layout.blockHeight, s.Height) ||
      !BlockAligned(target.left, layout.blockWidth, d.Width) || !BlockAligned(target.top, layout.blockHeight, d.Height))
    return K_D3DERR_INVALIDCALL;
  // A partial block at the source's edge must land on the destination's edge too.
  if ((static_cast<K_UINT>(r.right) % layout.blockWidth != 0 && static_cast<K_UINT>(target.right) != d.Width) ||
      (static_cast<K_UINT>(r.bottom) % layout.blockHeight != 0 && static_cast<K_UINT>(target.bottom) != d.Height))
    return K_D3DERR_INVALIDCALL;
  CopyBlocks(src->View(), r, dst->View(), static_cast<K_UINT>(at.x), static_cast<K_UINT>(at.y));
  dst->Written();
  return K_D3D_OK;
}

K_HRESULT KD3D9Device::UpdateTexture(K_IDirect3DBaseTexture9* source, K_IDirect3DBaseTexture9* destination) {
  if (K_HRESULT hr = KD3D9Enter("UpdateTexture", "%p, %p", static_cast<void*>(source),
                                static_cast<void*>(destination));
      hr != K_D3D_OK)
    return hr;
  if (source == nullptr || destination == nullptr || source == destination) return K_D3DERR_INVALIDCALL;
  auto* srcVolume = AsOur<KD3D9VolumeTexture>(source);
  auto* dstVolume = AsOur<KD3D9VolumeTexture>(destination);
  if (srcVolume != nullptr || dstVolume != nullptr) {
    // A volume goes only into a volume, from system memory into the default pool.
    if (srcVolume == nullptr || dstVolume == nullptr || !Owns(srcVolume->Device()) || !Owns(dstVolume->Device()) ||
        srcVolume->Pool() != K_D3DPOOL_SYSTEMMEM || dstVolume->Pool() != K_D3DPOOL_DEFAULT)
      return K_D3DERR_INVALIDCALL;
    return CopyVolumeLevels(srcVolume, dstVolume);
  }
  // The faces of each kind: a texture has one, a cube texture six.
  std::vector<std::vector<KD3D9Surface*>> srcFaces, dstFaces;
  auto collect = [this](K_IDirect3DBaseTexture9* texture, K_D3DPOOL pool,
                        std::vector<std::vector<KD3D9Surface*>>* faces) {
    // The levels callers see: a texture generating its levels shows (and takes) only its first.
    if (auto* t = AsOur<KD3D9Texture>(texture)) {
      if (!Owns(t->Device()) || t->Pool() != pool) return false;
      faces->emplace_back(t->Levels().begin(), t->Levels().begin() + t->PublicLevelCount());
      return true;
    }
    if (auto* c = AsOur<KD3D9CubeTexture>(texture)) {
      if (!Owns(c->Device()) || c->Pool() != pool) return false;
      for (K_UINT face = 0; face < 6; ++face) {
        faces->emplace_back();
        for (K_UINT level = 0; level < c->PublicLevelCount(); ++level) faces->back().push_back(c->Face(face, level));
      }
      return true;
    }
    return false;
  };
  if (!collect(source, K_D3DPOOL_SYSTEMMEM, &srcFaces) || !collect(destination, K_D3DPOOL_DEFAULT, &dstFaces) ||
      srcFaces.size() != dstFaces.size())
    return K_D3DERR_INVALIDCALL;
  // The destination's top level matches a source level of the same size; the levels below follow in step.
  const std::vector<KD3D9Surface*>& s0 = srcFaces[0];
  const std::vector<KD3D9Surface*>& d0 = dstFaces[0];
  if (s0[0]->Desc().Format != d0[0]->Desc().Format) return K_D3DERR_INVALIDCALL;
  K_SIZE_T offset = 0;
  while (offset < s0.size() && (s0[offset]->Desc().Width != d0[0]->Desc().Width ||
                                s0[offset]->Desc().Height != d0[0]->Desc().Height))
    ++offset;
  if (offset == s0.size() || s0.size() - offset < d0.size()) return K_D3DERR_INVALIDCALL;
  for (K_SIZE_T face = 0; face < srcFaces.size(); ++face)
    for (K_SIZE_T level = 0; level < dstFaces[face].size(); ++level)
      if (srcFaces[face][offset + level]->Locked() || dstFaces[face][level]->Locked()) return K_D3DERR_INVALIDCALL;
  for (K_SIZE_T face = 0; face < srcFaces.size(); ++face)
    for (K_SIZE_T level = 0; level < dstFaces[face].size(); ++level) {
      KD3D9Surface* from = srcFaces[face][offset + level];
      CopyBlocks(from->View(), from->Whole(), dstFaces[face][level]->View(), 0, 0);
      dstFaces[face][level]->Written();
    }
  return K_D3D_OK;
}

K_HRESULT KD3D9Device::GetRenderTargetData(K_IDirect3DSurface9* renderTarget, K_IDirect3DSurface9* destination) {
  if (K_HRESULT hr = KD3D9Enter("GetRenderTargetData", "%p, %p", static_cast<void*>(renderTarget),
                                static_cast<void*>(destination));
      hr != K_D3D_OK)
    return hr;
  auto* src = AsOur<KD3D9Surface>(renderTarget);
  auto* dst = AsOur<KD3D9Surface>(destination);
  if (src == nullptr || dst == nullptr || !Owns(src->Device()) || !Owns(dst->Device())) return K_D3DERR_INVALIDCALL;
  const K_D3DSURFACE_DESC& s = src->Desc();
  const K_D3DSURFACE_DESC& d = dst->Desc();
  if (!(s.Usage & K_D3DUSAGE_RENDERTARGET) || s.MultiSampleType != K_D3DMULTISAMPLE_NONE ||
      d.Pool != K_D3DPOOL_SYSTEMMEM || s.Format != d.Format || s.Width != d.Width || s.Height != d.Height ||
      src->Locked() || dst->Locked())
    return K_D3DERR_INVALIDCALL;
  // A target still owing the copy it was made from is read where that copy would come from.
  const K_D3D9SurfaceView to = dst->View();
  K_RECT from{};
  const K_D3D9SurfaceView view = src->ContentOf(&from);
  CopyBlocks(view, from, to, 0, 0);
  return K_D3D_OK;
}

K_HRESULT KD3D9Device::StretchRect(K_IDirect3DSurface9* source, const K_RECT* sourceRect,
                                   K_IDirect3DSurface9* destination, const K_RECT* destRect,
                                   K_D3DTEXTUREFILTERTYPE filter) {
  if (K_HRESULT hr = KD3D9Enter("StretchRect", "%p, %p, %u", static_cast<void*>(source),
                                static_cast<void*>(destination), filter);
      hr != K_D3D_OK)
    return hr;
  auto* src = AsOur<KD3D9Surface>(source);
  auto* dst = AsOur<KD3D9Surface>(destination);
  if (src == nullptr || dst == nullptr || !Owns(src->Device()) || !Owns(dst->Device())) return K_D3DERR_INVALIDCALL;
  if (filter > K_D3DTEXF_LINEAR) return K_D3DERR_INVALIDCALL;
  const K_D3DSURFACE_DESC& s = src->Desc();
  const K_D3DSURFACE_DESC& d = dst->Desc();
  if (s.Pool != K_D3DPOOL_DEFAULT || d.Pool != K_D3DPOOL_DEFAULT || src->Locked() || dst->Locked())
    return K_D3DERR_INVALIDCALL;
  K_RECT sr = sourceRect != nullptr ? *sourceRect : src->Whole();
  K_RECT dr = destRect != nullptr ? *destRect : dst->Whole();
  if (!RectInside(sr, s.Width, s.Height) || !RectInside(dr, d.Width, d.Height)) return K_D3DERR_INVALIDCALL;
  if (src == dst && Overlap(sr, dr)) return K_D3DERR_INVALIDCALL;
  bool stretched = sr.right - sr.left != dr.right - dr.left || sr.bottom - sr.top != dr.bottom - dr.top;
  bool srcDepth = s.Usage & K_D3DUSAGE_DEPTHSTENCIL, dstDepth = d.Usage & K_D3DUSAGE_DEPTHSTENCIL;
  if (srcDepth || dstDepth) {
    // Depth copies: whole surfaces of one format and size, outside a scene.
    if (!srcDepth || !dstDepth || inScene_ || s.Format != d.Format || s.Width != d.Width || s.Height != d.Height ||
        sourceRect != nullptr || destRect != nullptr || filter != K_D3DTEXF_NONE)
      return K_D3DERR_INVALIDCALL;
    CopyBlocks(src->View(), src->Whole(), dst->View(), 0, 0);
    return K_D3D_OK;
  }
  // Sources: plain surfaces and render targets (not ordinary texture levels). Destinations: render targets, or
  // a plain surface receiving an unscaled copy of one format.
  bool srcRenderTarget = (s.Usage & K_D3DUSAGE_RENDERTARGET) != 0;
  bool dstRenderTarget = (d.Usage & K_D3DUSAGE_RENDERTARGET) != 0;
  if (src->IsTextureLevel() && !srcRenderTarget) return K_D3DERR_INVALIDCALL;
  if (!dstRenderTarget && (dst->Kind() != KD3D9SurfaceKind::Plain || src->Kind() != KD3D9SurfaceKind::Plain ||
                           stretched || s.Format != d.Format))
    return K_D3DERR_INVALIDCALL;
  if (d.MultiSampleType != K_D3DMULTISAMPLE_NONE && (stretched || s.MultiSampleType == K_D3DMULTISAMPLE_NONE))
    return K_D3DERR_INVALIDCALL;
  dst->Written();
  // A byte copy over the whole of a stand-alone render target waits until the target is looked at: one read back
  // at once is read from the source, and one written whole or released first never copies.
  if (!stretched && dst->OweCopy(src, sr)) return K_D3D_OK;
  const K_D3D9SurfaceView to = dst->ViewForWrite(dr);
  const K_HRESULT hr = K_D3D9StretchView(src->ContentView(), sr, to, dr, filter);
  dst->EndWrite(K_SUCCEEDED(hr));
  return hr;
}

K_HRESULT KD3D9Device::ColorFill(K_IDirect3DSurface9* surface, const K_RECT* rect, K_D3DCOLOR color) {
  if (K_HRESULT hr = KD3D9Enter("ColorFill", "%p, 0x%08X", static_cast<void*>(surface), color); hr != K_D3D_OK)
    return hr;
  auto* target = AsOur<KD3D9Surface>(surface);
  if (target == nullptr || !Owns(target->Device()) || target->Locked()) return K_D3DERR_INVALIDCALL;
  const K_D3DSURFACE_DESC& d = target->Desc();
  if (d.Pool != K_D3DPOOL_DEFAULT || (d.Usage & K_D3DUSAGE_DEPTHSTENCIL) ||
      (target->IsTextureLevel() && !(d.Usage & K_D3DUSAGE_RENDERTARGET)))
    return K_D3DERR_INVALIDCALL;
  K_RECT r = rect != nullptr ? *rect : target->Whole();
  if (!RectInside(r, d.Width, d.Height)) return K_D3DERR_INVALIDCALL;
  target->Written();
  return K_D3D9FillRect(target->View(), r, color);
}

// ---- targets, scene, clear ----

K_HRESULT KD3D9Device::SetRenderTarget(K_DWORD index, K_IDirect3DSurface9* target) {
  if (K_HRESULT hr = KD3D9Enter("SetRenderTarget", "%u, %p", index, static_cast<void*>(target)); hr != K_D3D_OK)
    return hr;
  auto* surface = AsOur<KD3D9Surface>(target);
  K_D3DCAPS9 caps;
  KD3D9Caps(&caps);
  if (index >= caps.NumSimultaneousRTs || (target != nullptr && surface == nullptr)) return K_D3DERR_INVALIDCALL;
  if (surface != nullptr && (!Owns(surface->Device()) || !(surface->Desc().Usage & K_D3DUSAGE_RENDERTARGET)))
    return K_D3DERR_INVALIDCALL;
  if (index > 0) {  // targets 1-3 may be unset; they keep the viewport
    Bind(extraTargets_[index - 1], surface);
    return K_D3D_OK;
  }
  if (surface == nullptr) return K_D3DERR_INVALIDCALL;
  Bind(renderTarget_, surface);
  // A new target brings a viewport and a scissor rectangle of its whole size.
  state_.viewport = K_D3DVIEWPORT9{0, 0, surface->Desc().Width, surface->Desc().Height, 0.0f, 1.0f};
  state_.scissor = surface->Whole();
  return K_D3D_OK;
}

K_HRESULT KD3D9Device::GetRenderTarget(K_DWORD index, K_IDirect3DSurface9** target) {
  if (K_HRESULT hr = KD3D9Enter("GetRenderTarget", "%u", index); hr != K_D3D_OK) return hr;
  if (target == nullptr) return K_D3DERR_INVALIDCALL;
  *target = nullptr;
  if (index >= 4) return K_D3DERR_INVALIDCALL;
  KD3D9Surface* bound = index == 0 ? renderTarget_ : extraTargets_[index - 1];
  if (bound == nullptr) return K_D3DERR_NOTFOUND;
  *target = bound;
  bound->AddRef();
  return K_D3D_OK;
}

K_HRESULT KD3D9Device::SetDepthStencilSurface(K_IDirect3DSurface9* depth) {
  if (K_HRESULT hr = KD3D9Enter("SetDepthStencilSurface", "%p", static_cast<void*>(depth)); hr != K_D3D_OK) return hr;
  auto* surface = AsOur<KD3D9Surface>(depth);
  if (depth != nullptr && (surface == nullptr || !Owns(surface->Device()) ||
                           !(surface->Desc().Usage & K_D3DUSAGE_DEPTHSTENCIL)))
    return K_D3DERR_INVALIDCALL;
  Bind(depth_, surface);
  return K_D3D_OK;
}

K_HRESULT KD3D9Device::GetDepthStencilSurface(K_IDirect3DSurface9** depth) {
  if (K_HRESULT hr = KD3D9Enter("GetDepthStencilSurface", "%s", ""); hr != K_D3D_OK) return hr;
  if (depth == nullptr) return K_D3DERR_INVALIDCALL;
  *depth = depth_;
  if (depth_ == nullptr) return K_D3DERR_NOTFOUND;
  depth_->AddRef();
  return K_D3D_OK;
}

K_HRESULT KD3D9Device::BeginScene() {
  if (K_HRESULT hr = KD3D9Enter("BeginScene", "%s", ""); hr != K_D3D_OK) return hr;
  if (inScene_) return K_D3DERR_INVALIDCALL;
  inScene_ = true;
  return K_D3D_OK;
}

K_HRESULT KD3D9Device::EndScene() {
  if (K_HRESULT hr = KD3D9Enter("EndScene", "%s", ""); hr != K_D3D_OK) return hr;
  if (!inScene_) return K_D3DERR_INVALIDCALL;
  inScene_ = false;
  return K_D3D_OK;
}

// Clears rectangles (or the whole viewport), each cut to the viewport and, with the scissor test on, to the
// scissor rectangle.
K_HRESULT KD3D9Device::Clear(K_DWORD rectCount, const K_RECT* rects, K_DWORD flags, K_D3DCOLOR color, float z,
                             K_DWORD stencil) {
  if (K_HRESULT hr = KD3D9Enter("Clear", "%u, %p, 0x%X, 0x%08X, %g, %u", rectCount, static_cast<const void*>(rects),
                                flags, color, static_cast<double>(z), stencil);
      hr != K_D3D_OK)
    return hr;
  if ((rectCount != 0 && rects == nullptr) || flags == 0 ||
      (flags & ~(K_D3DCLEAR_TARGET | K_D3DCLEAR_ZBUFFER | K_D3DCLEAR_STENCIL)) != 0)
    return K_D3DERR_INVALIDCALL;
  if (((flags & (K_D3DCLEAR_ZBUFFER | K_D3DCLEAR_STENCIL)) && depth_ == nullptr) ||
      ((flags & K_D3DCLEAR_STENCIL) && K_D3D9StencilBits(depth_->Desc().Format) == 0))
    return K_D3DERR_INVALIDCALL;
  if ((flags & K_D3DCLEAR_ZBUFFER) && !(z >= 0.0f && z <= 1.0f)) return K_D3DERR_INVALIDCALL;
  if (renderTarget_->Locked() || (depth_ != nullptr && depth_->Locked())) return K_D3DERR_INVALIDCALL;
  const K_D3DVIEWPORT9& v = state_.viewport;
  K_RECT area{static_cast<K_LONG>(v.X), static_cast<K_LONG>(v.Y), static_cast<K_LONG>(v.X + v.Width),
              static_cast<K_LONG>(v.Y + v.Height)};
  if (state_.renderStates[K_D3DRS_SCISSORTESTENABLE] && !Intersect(area, state_.scissor, &area)) return K_D3D_OK;
  K_RECT whole{0, 0, 0x7FFFFFFF, 0x7FFFFFFF};
  for (K_DWORD i = 0; i < (rectCount == 0 ? 1 : rectCount); ++i) {
    K_RECT r;
    if (!Intersect(rectCount == 0 ? whole : rects[i], area, &r)) continue;
    if (flags & K_D3DCLEAR_TARGET) {
      K_RECT t;
      if (Intersect(r, renderTarget_->Whole(), &t)) K_D3D9FillRect(renderTarget_->View(), t, color);
      renderTarget_->Written();
    }
    if (flags & K_D3DCLEAR_ZBUFFER) {
      K_RECT t;
      if (Intersect(r, depth_->Whole(), &t)) K_D3D9FillDepth(depth_->View(), t, z);
    }
    if (flags & K_D3DCLEAR_STENCIL) {
      K_RECT t;
      if (Intersect(r, depth_->Whole(), &t)) K_D3D9FillStencil(depth_->View(), t, stencil);
    }
  }
  return K_D3D_OK;
}

// ---- fixed-function state ----

K_HRESULT KD3D9Device::SetTransform(K_D3DTRANSFORMSTATETYPE state, const K_D3DMATRIX* matrix) {
  if (K_HRESULT hr = KD3D9Enter("SetTransform", "%u", state); hr != K_D3D_OK) return hr;
  if (matrix == nullptr) return K_D3DERR_INVALIDCALL;
  if (state == K_D3DTS_WORLD) state_.world = *matrix;
  else if (state == K_D3DTS_VIEW) state_.view = *matrix;
  else if (state == K_D3DTS_PROJECTION) state_.projection = *matrix;
  else if (state >= K_D3DTS_TEXTURE0 && state <= K_D3DTS_TEXTURE7) state_.textureTransforms[state - K_D3DTS_TEXTURE0] = *matrix;
  else return K_D3DERR_INVALIDCALL;
  return K_D3D_OK;
}

K_HRESULT KD3D9Device::GetTransform(K_D3DTRANSFORMSTATETYPE state, K_D3DMATRIX* matrix) {
  if (K_HRESULT hr = KD3D9Enter("GetTransform", "%u", state); hr != K_D3D_OK) return hr;
  if (matrix == nullptr) return K_D3DERR_INVALIDCALL;
  if (state == K_D3DTS_WORLD) *matrix = state_.world;
  else if (state == K_D3DTS_VIEW) *matrix = state_.view;
  else if (state == K_D3DTS_PROJECTION) *matrix = state_.projection;
  else if (state >= K_D3DTS_TEXTURE0 && state <= K_D3DTS_TEXTURE7) *matrix = state_.textureTransforms[state - K_D3DTS_TEXTURE0];
  else return K_D3DERR_INVALIDCALL;
  return K_D3D_OK;
}

K_HRESULT KD3D9Device::SetViewport(const K_D3DVIEWPORT9* viewport) {
  if (K_HRESULT hr = KD3D9Enter("SetViewport", "%u, %u, %u, %u, %g, %g", viewport ? viewport->X : 0,
                                viewport ? viewport->Y : 0, viewport ? viewport->Width : 0,
                                viewport ? viewport->Height : 0, viewport ? double(viewport->MinZ) : 0.0,
                                viewport ? double(viewport->MaxZ) : 0.0);
      hr != K_D3D_OK)
    return hr;
  if (viewport == nullptr) return K_D3DERR_INVALIDCALL;
  const K_D3DVIEWPORT9& v = *viewport;
  const K_D3DSURFACE_DESC& t = renderTarget_->Desc();
  // Inside the render target, non-empty, depth range inside 0..1.
  if (v.Width == 0 || v.Height == 0 || v.X >= t.Width || v.Y >= t.Height || v.Width > t.Width - v.X ||
      v.Height > t.Height - v.Y || !(v.MinZ >= 0.0f && v.MinZ <= 1.0f) || !(v.MaxZ >= 0.0f && v.MaxZ <= 1.0f))
    return K_D3DERR_INVALIDCALL;
  state_.viewport = v;
  return K_D3D_OK;
}

K_HRESULT KD3D9Device::GetViewport(K_D3DVIEWPORT9* viewport) {
  if (K_HRESULT hr = KD3D9Enter("GetViewport", "%s", ""); hr != K_D3D_OK) return hr;
  if (viewport == nullptr) return K_D3DERR_INVALIDCALL;
  *viewport = state_.viewport;
  return K_D3D_OK;
}

K_HRESULT KD3D9Device::SetMaterial(const K_D3DMATERIAL9* material) {
  if (K_HRESULT hr = KD3D9Enter("SetMaterial", "%s", ""); hr != K_D3D_OK) return hr;
  if (material == nullptr) return K_D3DERR_INVALIDCALL;
  state_.material = *material;
  return K_D3D_OK;
}

K_HRESULT KD3D9Device::GetMaterial(K_D3DMATERIAL9* material) {
  if (K_HRESULT hr = KD3D9Enter("GetMaterial", "%s", ""); hr != K_D3D_OK) return hr;
  if (material == nullptr) return K_D3DERR_INVALIDCALL;
  *material = state_.material;
  return K_D3D_OK;
}

K_HRESULT KD3D9Device::SetLight(K_DWORD index, const K_D3DLIGHT9* light) {
  if (K_HRESULT hr = KD3D9Enter("SetLight", "%u, %u", index, light ? light->Type : 0u); hr != K_D3D_OK) return hr;
  if (light == nullptr || !LightValid(*light)) return K_D3DERR_INVALIDCALL;
  auto it = lights_.find(index);
  if (it == lights_.end()) lights_[index] = LightSlot{*light, false};
  else it->second.light = *light;
  return K_D3D_OK;
}

K_HRESULT KD3D9Device::GetLight(K_DWORD index, K_D3DLIGHT9* light) {
  if (K_HRESULT hr = KD3D9Enter("GetLight", "%u", index); hr != K_D3D_OK) return hr;
  auto it = lights_.find(index);
  if (light == nullptr || it == lights_.end()) return K_D3DERR_INVALIDCALL;
  *light = it->second.light;
  return K_D3D_OK;
}

K_HRESULT KD3D9Device::LightEnable(K_DWORD index, K_BOOL enable) {
  if (K_HRESULT hr = KD3D9Enter("LightEnable", "%u, %d", index, enable); hr != K_D3D_OK) return hr;
  auto it = lights_.find(index);
  if (enable) {
    bool wasOn = it != lights_.end() && it->second.enabled;
    if (!wasOn) {
      K_UINT on = 0;
      for (const auto& entry : lights_) on += entry.second.enabled ? 1 : 0;
      if (on >= K_D3D9_PIPELINE_LIGHTS) return K_D3DERR_INVALIDCALL;  // more than MaxActiveLights
    }
  }
  // Enabling a light never set makes the default light, as Direct3D does.
  if (it == lights_.end()) it = lights_.emplace(index, LightSlot{DefaultLight(), false}).first;
  it->second.enabled = enable != K_FALSE;
  return K_D3D_OK;
}

K_HRESULT KD3D9Device::GetLightEnable(K_DWORD index, K_BOOL* enable) {
  if (K_HRESULT hr = KD3D9Enter("GetLightEnable", "%u", index); hr != K_D3D_OK) return hr;
  auto it = lights_.find(index);
  if (enable == nullptr || it == lights_.end()) return K_D3DERR_INVALIDCALL;
  *enable = it->second.enabled ? K_TRUE : K_FALSE;
  return K_D3D_OK;
}

K_HRESULT KD3D9Device::SetRenderState(K_D3DRENDERSTATETYPE state, K_DWORD value) {
  if (K_HRESULT hr = KD3D9Enter("SetRenderState", "%u, 0x%X", state, value); hr != K_D3D_OK) return hr;
  if (state == 0 || state >= K_D3D_RENDERSTATE_COUNT) return K_D3DERR_INVALIDCALL;
  state_.renderStates[state] = value;
  return K_D3D_OK;
}

K_HRESULT KD3D9Device::GetRenderState(K_D3DRENDERSTATETYPE state, K_DWORD* value) {
  if (K_HRESULT hr = KD3D9Enter("GetRenderState", "%u", state); hr != K_D3D_OK) return hr;
  if (value == nullptr || state == 0 || state >= K_D3D_RENDERSTATE_COUNT) return K_D3DERR_INVALIDCALL;
  *value = state_.renderStates[state];
  return K_D3D_OK;
}

K_HRESULT KD3D9Device::SetTexture(K_DWORD sampler, K_IDirect3DBaseTexture9* texture) {
  if (K_HRESULT hr = KD3D9Enter("SetTexture", "%u, %p", sampler, static_cast<void*>(texture)); hr != K_D3D_OK)
    return hr;
  int slot = SamplerSlot(sampler);
  if (slot < 0) return K_D3DERR_INVALIDCALL;
  KD3D9Life* life = nullptr;
  if (texture != nullptr) {
    // Only textures of this device, in the pools the device samples from.
    KD3D9Device* owner = nullptr;
    K_D3DPOOL pool = K_D3DPOOL_SYSTEMMEM;
    if (auto* t = AsOur<KD3D9Texture>(texture)) owner = t->Device(), pool = t->Pool(), life = t;
    else if (auto* c = AsOur<KD3D9CubeTexture>(texture)) owner = c->Device(), pool = c->Pool(), life = c;
    else if (auto* v = AsOur<KD3D9VolumeTexture>(texture)) owner = v->Device(), pool = v->Pool(), life = v;
    if (!Owns(owner) || (pool != K_D3DPOOL_DEFAULT && pool != K_D3DPOOL_MANAGED)) return K_D3DERR_INVALIDCALL;
  }
  Bind(textureLives_[slot], life);
  textures_[slot] = texture;
  return K_D3D_OK;
}

K_HRESULT KD3D9Device::GetTexture(K_DWORD sampler, K_IDirect3DBaseTexture9** texture) {
  if (K_HRESULT hr = KD3D9Enter("GetTexture", "%u", sampler); hr != K_D3D_OK) return hr;
  int slot = SamplerSlot(sampler);
  if (texture == nullptr || slot < 0) return K_D3DERR_INVALIDCALL;
  *texture = textures_[slot];
  if (*texture != nullptr) (*texture)->AddRef();
  return K_D3D_OK;
}

// Stage states that exist: the operations and arguments, the bump matrix, the coordinate index, the bump
// luminance, the transform flags, ARG0, RESULTARG and CONSTANT.
static bool StageStateKnown(K_D3DTEXTURESTAGESTATETYPE type) {
  return (type >= K_D3DTSS_COLOROP && type <= K_D3DTSS_TEXCOORDINDEX) || type == K_D3DTSS_BUMPENVLSCALE ||
         type == K_D3DTSS_BUMPENVLOFFSET || type == K_D3DTSS_TEXTURETRANSFORMFLAGS ||
         (type >= K_D3DTSS_COLORARG0 && type <= K_D3DTSS_RESULTARG) || type == K_D3DTSS_CONSTANT;
}

K_HRESULT KD3D9Device::SetTextureStageState(K_DWORD stage, K_D3DTEXTURESTAGESTATETYPE type, K_DWORD value) {
  if (K_HRESULT hr = KD3D9Enter("SetTextureStageState", "%u, %u, 0x%X", stage, type, value); hr != K_D3D_OK)
    return hr;
  if (stage >= K_D3D_STAGE_COUNT || !StageStateKnown(type)) return K_D3DERR_INVALIDCALL;
  state_.stageStates[stage][type] = value;
  return K_D3D_OK;
}

K_HRESULT KD3D9Device::GetTextureStageState(K_DWORD stage, K_D3DTEXTURESTAGESTATETYPE type, K_DWORD* value) {
  if (K_HRESULT hr = KD3D9Enter("GetTextureStageState", "%u, %u", stage, type); hr != K_D3D_OK) return hr;
  if (value == nullptr || stage >= K_D3D_STAGE_COUNT || !StageStateKnown(type)) return K_D3DERR_INVALIDCALL;
  *value = state_.stageStates[stage][type];
  return K_D3D_OK;
}

K_HRESULT KD3D9Device::SetSamplerState(K_DWORD sampler, K_D3DSAMPLERSTATETYPE type, K_DWORD value) {
  if (K_HRESULT hr = KD3D9Enter("SetSamplerState", "%u, %u, 0x%X", sampler, type, value); hr != K_D3D_OK) return hr;
  int slot = SamplerSlot(sampler);
  if (slot < 0 || type == 0 || type >= K_D3D_SAMPLERSTATE_COUNT) return K_D3DERR_INVALIDCALL;
  SamplerStates(slot)[type] = value;
  return K_D3D_OK;
}

K_HRESULT KD3D9Device::GetSamplerState(K_DWORD sampler, K_D3DSAMPLERSTATETYPE type, K_DWORD* value) {
  if (K_HRESULT hr = KD3D9Enter("GetSamplerState", "%u, %u", sampler, type); hr != K_D3D_OK) return hr;
  int slot = SamplerSlot(sampler);
  if (value == nullptr || slot < 0 || type == 0 || type >= K_D3D_SAMPLERSTATE_COUNT) return K_D3DERR_INVALIDCALL;
  *value = SamplerStates(slot)[type];
  return K_D3D_OK;
}

K_HRESULT KD3D9Device::SetScissorRect(const K_RECT* rect) {
  if (K_HRESULT hr = KD3D9Enter("SetScissorRect", "%ld, %ld, %ld, %ld", rect ? long(rect->left) : 0L,
                                rect ? long(rect->top) : 0L, rect ? long(rect->right) : 0L,
                                rect ? long(rect->bottom) : 0L);
      hr != K_D3D_OK)
    return hr;
  if (rect == nullptr) return K_D3DERR_INVALIDCALL;
  state_.scissor = *rect;
  return K_D3D_OK;
}

K_HRESULT KD3D9Device::GetScissorRect(K_RECT* rect) {
  if (K_HRESULT hr = KD3D9Enter("GetScissorRect", "%s", ""); hr != K_D3D_OK) return hr;
  if (rect == nullptr) return K_D3DERR_INVALIDCALL;
  *rect = state_.scissor;
  return K_D3D_OK;
}

// ---- drawing ----

void KD3D9Device::FillTextures() {
  for (K_DWORD i = 0; i < kSamplerSlots; ++i) {
    K_D3D9TextureBinding& binding =
        i < K_D3D_SAMPLER_COUNT ? state_.textures[i] : state_.vertexTextures[i - K_D3D_SAMPLER_COUNT];
    binding.levelCount = 0;
    binding.kind = K_D3D9_TEXTURE_2D;
    binding.faces = nullptr;
    if (textures_[i] == nullptr) continue;
    if (auto* texture = dynamic_cast<KD3D9Texture*>(textures_[i])) {
      texture->PrepareForSampling();
      std::vector<KD3D9Surface*>& levels = texture->Levels();
      K_UINT count = std::min<K_UINT>(static_cast<K_UINT>(levels.size()), K_D3D9_PIPELINE_MAX_LEVELS);
      for (K_UINT level = 0; level < count; ++level) binding.levels[level] = levels[level]->View();
      binding.levelCount = count;
    } else if (auto* cube = dynamic_cast<KD3D9CubeTexture*>(textures_[i])) {
      cube->PrepareForSampling();
      K_UINT count = std::min<K_UINT>(cube->LevelCountValue(), K_D3D9_PIPELINE_MAX_LEVELS);
      std::vector<K_D3D9SurfaceView>& faces = cubeFaces_[i];
      faces.resize(6 * static_cast<K_SIZE_T>(count));
      for (K_UINT face = 0; face < 6; ++face)
        for (K_UINT level = 0; level < count; ++level) faces[face * count + level] = cube->Face(face, level)->View();
      for (K_UINT level = 0; level < count; ++level) binding.levels[level] = faces[level];
      binding.kind = K_D3D9_TEXTURE_CUBE;
      binding.faces = faces.data();
      binding.levelCount = count;
    } else if (auto* volume = dynamic_cast<KD3D9VolumeTexture*>(textures_[i])) {
      K_UINT count = std::min<K_UINT>(volume->LevelCountValue(), K_D3D9_PIPELINE_MAX_LEVELS);
      for (K_UINT level = 0; level < count; ++level)
        volume->LevelView(level, &binding.levels[level], &binding.depths[level], &binding.slicePitches[level]);
      binding.kind = K_D3D9_TEXTURE_VOLUME;
      binding.levelCount = count;
    }
  }
}

K_HRESULT KD3D9Device::Draw(const K_D3D9DrawCall& call, const std::vector<K_D3DVERTEXELEMENT9>* elements) {
  K_D3DCAPS9 caps;
  KD3D9Caps(&caps);
  if (!inScene_ || call.primitiveCount == 0 || call.primitiveCount > caps.MaxPrimitiveCount ||
      call.vertices == nullptr || call.vertexStride == 0 || renderTarget_->Locked() ||
      (depth_ != nullptr && depth_->Locked()))
    return K_D3DERR_INVALIDCALL;
  state_.vertexShader = vertexShader_ != nullptr ? vertexShader_->Program() : nullptr;
  state_.pixelShader = pixelShader_ != nullptr ? pixelShader_->Program() : nullptr;
  state_.vertexConstants = &vsConstants_;
  state_.pixelConstants = &psConstants_;
  for (int r = 0; r < 3; ++r) {
    KD3D9Surface* extra = extraTargets_[r];
    if (extra != nullptr && extra->Locked()) return K_D3DERR_INVALIDCALL;
    state_.extraTargets[r] = extra != nullptr ? extra->View() : K_D3D9SurfaceView{};
  }
  if (VerticesFor(call.primitiveType, call.primitiveCount) == 0) return K_D3DERR_INVALIDCALL;
  FillTextures();
  if (declaration_ != nullptr) {
    if (elements == nullptr) elements = &declaration_->Elements();
    state_.declarationCount = static_cast<K_UINT>(elements->size());
    state_.declaration = elements->data();
  } else {
    state_.declarationCount = 0;
    state_.declaration = nullptr;
  }
  state_.lightCount = 0;
  for (const auto& entry : lights_)
    if (entry.second.enabled && state_.lightCount < K_D3D9_PIPELINE_LIGHTS)
      state_.lights[state_.lightCount++] = entry.second.light;
  K_D3D9SurfaceView target = renderTarget_->View();
  renderTarget_->Written();
  for (KD3D9Surface* extra : extraTargets_)
    if (extra != nullptr) extra->Written();
  K_D3D9SurfaceView depthView{};
  const K_D3D9SurfaceView* depth = nullptr;
  if (depth_ != nullptr && depth_->Desc().Width >= target.width && depth_->Desc().Height >= target.height) {
    depthView = depth_->View();
    depth = &depthView;
  }
  return K_D3D9DrawPrimitives(state_, call, target, depth);
}

K_HRESULT KD3D9Device::DrawPrimitiveUP(K_D3DPRIMITIVETYPE type, K_UINT primitiveCount, const void* vertices,
                                       K_UINT stride) {
  if (K_HRESULT hr = KD3D9Enter("DrawPrimitiveUP", "%u, %u, %p, %u", type, primitiveCount, vertices, stride);
      hr != K_D3D_OK)
    return hr;
  K_ULONGLONG count = VerticesFor(type, primitiveCount);
  if (count == 0 || count > 0xFFFFFFFFull) return K_D3DERR_INVALIDCALL;
  K_D3D9DrawCall call{};
  call.primitiveType = type;
  call.primitiveCount = primitiveCount;
  call.vertices = vertices;
  call.vertexStride = stride;
  call.vertexCount = static_cast<K_UINT>(count);
  K_HRESULT hr = Draw(call);
  UnbindStreamZero();
  return hr;
}

K_HRESULT KD3D9Device::DrawIndexedPrimitiveUP(K_D3DPRIMITIVETYPE type, K_UINT minVertexIndex, K_UINT vertexCount,
                                              K_UINT primitiveCount, const void* indices, K_D3DFORMAT indexFormat,
                                              const void* vertices, K_UINT stride) {
  if (K_HRESULT hr = KD3D9Enter("DrawIndexedPrimitiveUP", "%u, %u, %u, %u, %p, %u, %p, %u", type, minVertexIndex,
                                vertexCount, primitiveCount, indices, indexFormat, vertices, stride);
      hr != K_D3D_OK)
    return hr;
  K_D3DCAPS9 caps;
  KD3D9Caps(&caps);
  if (indices == nullptr || (indexFormat != K_D3DFMT_INDEX16 && indexFormat != K_D3DFMT_INDEX32) ||
      vertexCount == 0 || static_cast<K_ULONGLONG>(minVertexIndex) + vertexCount > caps.MaxVertexIndex + 1ull)
    return K_D3DERR_INVALIDCALL;
  K_D3D9DrawCall call{};
  call.primitiveType = type;
  call.primitiveCount = primitiveCount;
  call.vertices = vertices;
  call.vertexStride = stride;
  call.vertexCount = minVertexIndex + vertexCount;
  call.indices = indices;
  call.indexBytes = indexFormat == K_D3DFMT_INDEX16 ? 2 : 4;
  call.minVertexIndex = minVertexIndex;
  call.numVertices = vertexCount;
  K_HRESULT hr = Draw(call);
  UnbindStreamZero();
  Bind(indices_, static_cast<KD3D9IndexBuffer*>(nullptr));
  return hr;
}

// ---- drawing from buffers ----

K_HRESULT KD3D9Device::SetStreamSource(K_UINT stream, K_IDirect3DVertexBuffer9* buffer, K_UINT offset, K_UINT stride) {
  if (K_HRESULT hr = KD3D9Enter("SetStreamSource", "%u, %p, %u, %u", stream, static_cast<void*>(buffer), offset, stride);
      hr != K_D3D_OK)
    return hr;
  K_D3DCAPS9 caps;
  KD3D9Caps(&caps);
  auto* ours = AsOur<KD3D9VertexBuffer>(buffer);
  if (stream >= caps.MaxStreams || stride > caps.MaxStreamStride || offset % 4 != 0 ||
      (buffer != nullptr && (ours == nullptr || !Owns(ours->Device()))))
    return K_D3DERR_INVALIDCALL;
  Bind(streams_[stream].buffer, ours);
  streams_[stream].offset = offset;
  streams_[stream].stride = stride;
  return K_D3D_OK;
}

K_HRESULT KD3D9Device::GetStreamSource(K_UINT stream, K_IDirect3DVertexBuffer9** buffer, K_UINT* offset,
                                       K_UINT* stride) {
  if (K_HRESULT hr = KD3D9Enter("GetStreamSource", "%u", stream); hr != K_D3D_OK) return hr;
  K_D3DCAPS9 caps;
  KD3D9Caps(&caps);
  if (buffer == nullptr || offset == nullptr || stride == nullptr || stream >= caps.MaxStreams)
    return K_D3DERR_INVALIDCALL;
  const StreamSource& source = streams_[stream];
  *buffer = source.buffer;
  if (source.buffer != nullptr) source.buffer->AddRef();
  *offset = source.offset;
  *stride = source.stride;
  return K_D3D_OK;
}

K_HRESULT KD3D9Device::SetIndices(K_IDirect3DIndexBuffer9* buffer) {
  if (K_HRESULT hr = KD3D9Enter("SetIndices", "%p", static_cast<void*>(buffer)); hr != K_D3D_OK) return hr;
  auto* ours = AsOur<KD3D9IndexBuffer>(buffer);
  if (buffer != nullptr && (ours == nullptr || !Owns(ours->Device()))) return K_D3DERR_INVALIDCALL;
  Bind(indices_, ours);
  return K_D3D_OK;
}

K_HRESULT KD3D9Device::GetIndices(K_IDirect3DIndexBuffer9** buffer) {
  if (K_HRESULT hr = KD3D9Enter("GetIndices", "%s", ""); hr != K_D3D_OK) return hr;
  if (buffer == nullptr) return K_D3DERR_INVALIDCALL;
  *buffer = indices_;
  if (indices_ != nullptr) indices_->AddRef();
  return K_D3D_OK;
}

// The vertices of stream 0: from the offset to the buffer's end, whole vertices only.
static bool StreamVertices(KD3D9VertexBuffer* stream, K_UINT offset, K_UINT stride, K_D3D9DrawCall* call) {
  if (stream == nullptr || stride == 0 || offset >= stream->Body().length_) return false;
  call->vertices = stream->Body().bytes_.get() + offset;
  call->vertexStride = stride;
  call->vertexCount = (stream->Body().length_ - offset) / stride;
  return true;
}

K_HRESULT KD3D9Device::DrawPrimitive(K_D3DPRIMITIVETYPE type, K_UINT startVertex, K_UINT primitiveCount) {
  if (K_HRESULT hr = KD3D9Enter("DrawPrimitive", "%u, %u, %u", type, startVertex, primitiveCount); hr != K_D3D_OK)
    return hr;
  K_ULONGLONG count = VerticesFor(type, primitiveCount);
  K_D3D9DrawCall call{};
  call.primitiveType = type;
  call.primitiveCount = primitiveCount;
  if (count == 0 || count > 0xFFFFFFFFull || startVertex > 0x7FFFFFFFu) return K_D3DERR_INVALIDCALL;
  if (Gathers(false)) return DrawGathered(call, startVertex, K_UINT(count), false);
  const StreamSource& s0 = streams_[0];
  if (!StreamVertices(s0.buffer, s0.offset, s0.stride, &call) || startVertex + count > call.vertexCount)
    return K_D3DERR_INVALIDCALL;
  call.baseVertex = K_INT(startVertex);
  return Draw(call);
}

K_HRESULT KD3D9Device::DrawIndexedPrimitive(K_D3DPRIMITIVETYPE type, K_INT baseVertexIndex, K_UINT minVertexIndex,
                                            K_UINT numVertices, K_UINT startIndex, K_UINT primitiveCount) {
  if (K_HRESULT hr = KD3D9Enter("DrawIndexedPrimitive", "%u, %d, %u, %u, %u, %u", type, baseVertexIndex,
                                minVertexIndex, numVertices, startIndex, primitiveCount);
      hr != K_D3D_OK)
    return hr;
  K_D3DCAPS9 caps;
  KD3D9Caps(&caps);
  K_ULONGLONG count = VerticesFor(type, primitiveCount);
  K_D3D9DrawCall call{};
  if (count == 0 || indices_ == nullptr || numVertices == 0 ||
      K_ULONGLONG(minVertexIndex) + numVertices > caps.MaxVertexIndex + 1ull)
    return K_D3DERR_INVALIDCALL;
  const StreamSource& s0 = streams_[0];
  bool gathered = Gathers(true);
  if (!gathered && !StreamVertices(s0.buffer, s0.offset, s0.stride, &call)) return K_D3DERR_INVALIDCALL;
  K_UINT indexBytes = indices_->Format() == K_D3DFMT_INDEX32 ? 4 : 2;
  if ((K_ULONGLONG(startIndex) + count) * indexBytes > indices_->Body().length_) return K_D3DERR_INVALIDCALL;
  call.primitiveType = type;
  call.primitiveCount = primitiveCount;
  call.indices = indices_->Body().bytes_.get() + K_SIZE_T(startIndex) * indexBytes;
  call.indexBytes = indexBytes;
  call.baseVertex = baseVertexIndex;
  call.minVertexIndex = minVertexIndex;
  call.numVertices = numVertices;
  if (!gathered) return Draw(call);
  // The vertices the indices may reach, [base + min, base + min + numVertices), gathered from vertex 0 of the copy.
  K_LONGLONG first = K_LONGLONG(baseVertexIndex) + minVertexIndex;
  if (first < 0 || first + numVertices > 0xFFFFFFFFll) return K_D3DERR_INVALIDCALL;
  call.baseVertex = -K_INT(minVertexIndex);
  return DrawGathered(call, K_UINT(first), numVertices, true);
}

// ---- streams 1-15 and instancing ----

void KD3D9Device::UnbindStreamZero() {  // as Direct3D does after drawing from memory
  Bind(streams_[0].buffer, static_cast<KD3D9VertexBuffer*>(nullptr));
  streams_[0].offset = streams_[0].stride = 0;
}

// Settings: 1; INDEXEDDATA | n (n >= 1) for the geometry; INSTANCEDATA | d (d >= 1) on streams 1-15.
K_HRESULT KD3D9Device::SetStreamSourceFreq(K_UINT stream, K_UINT setting) {
  if (K_HRESULT hr = KD3D9Enter("SetStreamSourceFreq", "%u, 0x%X", stream, setting); hr != K_D3D_OK) return hr;
  K_UINT kind = setting & (K_D3DSTREAMSOURCE_INDEXEDDATA | K_D3DSTREAMSOURCE_INSTANCEDATA);
  K_UINT value = setting & ~(K_D3DSTREAMSOURCE_INDEXEDDATA | K_D3DSTREAMSOURCE_INSTANCEDATA);
  bool valid = (kind == 0 && value == 1) || (kind == K_D3DSTREAMSOURCE_INDEXEDDATA && value >= 1) ||
               (kind == K_D3DSTREAMSOURCE_INSTANCEDATA && value >= 1 && stream > 0);
  if (stream >= 16 || !valid) return K_D3DERR_INVALIDCALL;
  streams_[stream].frequency = setting;
  return K_D3D_OK;
}

K_HRESULT KD3D9Device::GetStreamSourceFreq(K_UINT stream, K_UINT* setting) {
  if (K_HRESULT hr = KD3D9Enter("GetStreamSourceFreq", "%u", stream); hr != K_D3D_OK) return hr;
  if (stream >= 16 || setting == nullptr) return K_D3DERR_INVALIDCALL;
  *setting = streams_[stream].frequency;
  return K_D3D_OK;
}

// Whether a buffer draw reads more than stream 0 in place: a declaration naming other streams, or (indexed draws)
// instances.
bool KD3D9Device::Gathers(bool indexed) const {
  if (indexed && (streams_[0].frequency & K_D3DSTREAMSOURCE_INDEXEDDATA)) return true;
  if (declaration_ == nullptr) return false;
  for (const K_D3DVERTEXELEMENT9& e : declaration_->Elements())
    if (e.Stream != 0) return true;
  return false;
}

// Copies the declaration's elements of vertices [first, first + count) (instance streams: the instance's vertex)
// from their streams into one interleaved copy read as stream 0, and draws it once per instance. Every element
// read must lie inside its stream's buffer, else D3DERR_INVALIDCALL and nothing is drawn.
K_HRESULT KD3D9Device::DrawGathered(K_D3D9DrawCall call, K_UINT first, K_UINT count, bool indexed) {
  if (declaration_ == nullptr) {  // an FVF reads stream 0 alone: an instanced FVF draw reads it per vertex
    const StreamSource& s0 = streams_[0];
    if (!StreamVertices(s0.buffer, s0.offset, s0.stride, &call)) return K_D3DERR_INVALIDCALL;
    call.baseVertex += K_INT(first);
  }
  K_UINT instances = 1;
  if (indexed && (streams_[0].frequency & K_D3DSTREAMSOURCE_INDEXEDDATA))
    instances = streams_[0].frequency & ~K_D3DSTREAMSOURCE_INDEXEDDATA;
  if (declaration_ == nullptr) {
    for (K_UINT k = 0; k < instances; ++k)
      if (K_HRESULT hr = Draw(call); hr != K_D3D_OK) return hr;
    return K_D3D_OK;
  }
  std::vector<K_D3DVERTEXELEMENT9> elements = declaration_->Elements();
  std::vector<K_UINT> sourceOffset(elements.size());
  K_UINT stride = 0;
  for (K_SIZE_T i = 0; i < elements.size(); ++i) {
    sourceOffset[i] = elements[i].Offset;
    elements[i].Stream = 0;
    elements[i].Offset = static_cast<K_WORD>(stride);
    stride += K_D3D9DeclTypeBytes(elements[i].Type);
  }
  const std::vector<K_D3DVERTEXELEMENT9>& declared = declaration_->Elements();
  // Each element's last read, checked once: the highest vertex (or instance vertex) inside its buffer.
  for (K_SIZE_T i = 0; i < declared.size(); ++i) {
    const StreamSource& s = streams_[declared[i].Stream];
    if (s.buffer == nullptr) return K_D3DERR_INVALIDCALL;
    bool perInstance = (s.frequency & K_D3DSTREAMSOURCE_INSTANCEDATA) != 0 && indexed;
    K_ULONGLONG last = perInstance ? (instances - 1) / (s.frequency & ~K_D3DSTREAMSOURCE_INSTANCEDATA)
                                   : K_ULONGLONG(first) + count - 1;
    K_ULONGLONG end = s.offset + last * s.stride + sourceOffset[i] + K_D3D9DeclTypeBytes(declared[i].Type);
    if (end > s.buffer->Body().length_) return K_D3DERR_INVALIDCALL;
  }
  if (K_ULONGLONG(count) * stride > (256ull << 20)) return K_E_OUTOFMEMORY;
  std::unique_ptr<K_BYTE[]> bytes(new (std::nothrow) K_BYTE[K_SIZE_T(count) * stride]);
  if (bytes == nullptr) return K_E_OUTOFMEMORY;
  call.vertices = bytes.get();
  call.vertexStride = stride;
  call.vertexCount = count;
  for (K_UINT k = 0; k < instances; ++k) {
    for (K_SIZE_T i = 0; i < declared.size(); ++i) {
      const StreamSource& s = streams_[declared[i].Stream];
      const K_BYTE* base = s.buffer->Body().bytes_.get() + s.offset + sourceOffset[i];
      K_UINT size = K_D3D9DeclTypeBytes(declared[i].Type);
      bool perInstance = (s.frequency & K_D3DSTREAMSOURCE_INSTANCEDATA) != 0 && indexed;
      for (K_UINT v = 0; v < count; ++v) {
        K_ULONGLONG index = perInstance ? k / (s.frequency & ~K_D3DSTREAMSOURCE_INSTANCEDATA) : K_ULONGLONG(first) + v;
        std::memcpy(bytes.get() + K_SIZE_T(v) * stride + elements[i].Offset, base + index * s.stride, size);
      }
    }
    if (K_HRESULT hr = Draw(call, &elements); hr != K_D3D_OK) return hr;
  }
  return K_D3D_OK;
}

// ---- vertex layout ----

K_HRESULT KD3D9Device::CreateVertexDeclaration(const K_D3DVERTEXELEMENT9* elements,
                                               K_IDirect3DVertexDeclaration9** declaration) {
  if (declaration != nullptr) *declaration = nullptr;
  if (K_HRESULT hr = KD3D9Enter("CreateVertexDeclaration", "%p", static_cast<const void*>(elements)); hr != K_D3D_OK)
    return hr;
  if (declaration == nullptr) return K_D3DERR_INVALIDCALL;
  std::vector<K_D3DVERTEXELEMENT9> checked;
  if (K_HRESULT hr = KD3D9CheckDeclaration(elements, &checked); hr != K_D3D_OK) return hr;
  auto* made = new (std::nothrow) KD3D9VertexDeclaration(this, std::move(checked));
  if (made == nullptr) return K_E_OUTOFMEMORY;
  *declaration = made;
  return K_D3D_OK;
}

K_HRESULT KD3D9Device::SetVertexDeclaration(K_IDirect3DVertexDeclaration9* declaration) {
  if (K_HRESULT hr = KD3D9Enter("SetVertexDeclaration", "%p", static_cast<void*>(declaration)); hr != K_D3D_OK)
    return hr;
  auto* ours = AsOur<KD3D9VertexDeclaration>(declaration);
  if (declaration != nullptr && (ours == nullptr || !Owns(ours->Device()))) return K_D3DERR_INVALIDCALL;
  Bind(declaration_, ours);
  state_.fvf = 0;
  return K_D3D_OK;
}

K_HRESULT KD3D9Device::GetVertexDeclaration(K_IDirect3DVertexDeclaration9** declaration) {
  if (K_HRESULT hr = KD3D9Enter("GetVertexDeclaration", "%s", ""); hr != K_D3D_OK) return hr;
  if (declaration == nullptr) return K_D3DERR_INVALIDCALL;
  *declaration = declaration_;
  if (declaration_ != nullptr) declaration_->AddRef();
  return K_D3D_OK;
}

K_HRESULT KD3D9Device::SetFVF(K_DWORD fvf) {
  if (K_HRESULT hr = KD3D9Enter("SetFVF", "0x%X", fvf); hr != K_D3D_OK) return hr;
  Bind(declaration_, static_cast<KD3D9VertexDeclaration*>(nullptr));
  state_.fvf = fvf;
  return K_D3D_OK;
}

K_HRESULT KD3D9Device::GetFVF(K_DWORD* fvf) {
  if (K_HRESULT hr = KD3D9Enter("GetFVF", "%s", ""); hr != K_D3D_OK) return hr;
  if (fvf == nullptr) return K_D3DERR_INVALIDCALL;
  *fvf = state_.fvf;
  return K_D3D_OK;
}

// ---- shaders: made in the profiles whose caps report them; `fixed` refuses them ----

template <class Shader>
K_HRESULT KD3D9Device::MakeShader(const K_DWORD* function, KShaderStage stage, Shader** out) {
  if (out == nullptr || function == nullptr) return K_D3DERR_INVALIDCALL;
  K_D3DCAPS9 caps;
  KD3D9Caps(&caps);
  KShaderCaps limits = KShaderModel3Caps();
  limits.vertexShaderVersion = std::min(limits.vertexShaderVersion, K_UINT(caps.VertexShaderVersion));
  limits.pixelShaderVersion = std::min(limits.pixelShaderVersion, K_UINT(caps.PixelShaderVersion));
  limits.numSimultaneousRTs = std::min(limits.numSimultaneousRTs, int(caps.NumSimultaneousRTs));
  K_UINT version = stage == KShaderStage::Vertex ? limits.vertexShaderVersion : limits.pixelShaderVersion;
  if ((version & 0xFFFF) < 0x0200) return K_D3DERR_INVALIDCALL;  // below 2.0: no shaders at all
  KShaderProgram* program = KShaderCreateProgram(function, SIZE_MAX, stage, limits, nullptr);
  if (program == nullptr) return K_D3DERR_INVALIDCALL;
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
  K_HRESULT hr = MakeShader(function, KShaderStage::Vertex, &made);
  if (hr == K_D3D_OK) *shader = made;
  return hr;
}

K_HRESULT KD3D9Device::SetVertexShader(K_IDirect3DVertexShader9* shader) {
  if (K_HRESULT hr = KD3D9Enter("SetVertexShader", "%p", static_cast<void*>(shader)); hr != K_D3D_OK) return hr;
  auto* ours = AsOur<KD3D9VertexShader>(shader);
  if (shader != nullptr && (ours == nullptr || !Owns(ours->Device()))) return K_D3DERR_INVALIDCALL;
  Bind(vertexShader_, ours);
  return K_D3D_OK;
}

K_HRESULT KD3D9Device::GetVertexShader(K_IDirect3DVertexShader9** shader) {
  if (K_HRESULT hr = KD3D9Enter("GetVertexShader", "%s", ""); hr != K_D3D_OK) return hr;
  if (shader == nullptr) return K_D3DERR_INVALIDCALL;
  *shader = vertexShader_;
  if (vertexShader_ != nullptr) vertexShader_->AddRef();
  return K_D3D_OK;
}

K_HRESULT KD3D9Device::CreatePixelShader(const K_DWORD* function, K_IDirect3DPixelShader9** shader) {
  if (shader != nullptr) *shader = nullptr;
  if (K_HRESULT hr = KD3D9Enter("CreatePixelShader", "%p", static_cast<const void*>(function)); hr != K_D3D_OK)
    return hr;
  KD3D9PixelShader* made = nullptr;
  K_HRESULT hr = MakeShader(function, KShaderStage::Pixel, &made);
  if (hr == K_D3D_OK) *shader = made;
  return hr;
}

K_HRESULT KD3D9Device::SetPixelShader(K_IDirect3DPixelShader9* shader) {
  if (K_HRESULT hr = KD3D9Enter("SetPixelShader", "%p", static_cast<void*>(shader)); hr != K_D3D_OK) return hr;
  auto* ours = AsOur<KD3D9PixelShader>(shader);
  if (shader != nullptr && (ours == nullptr || !Owns(ours->Device()))) return K_D3DERR_INVALIDCALL;
  Bind(pixelShader_, ours);
  return K_D3D_OK;
}

K_HRESULT KD3D9Device::GetPixelShader(K_IDirect3DPixelShader9** shader) {
  if (K_HRESULT hr = KD3D9Enter("GetPixelShader", "%s", ""); hr != K_D3D_OK) return hr;
  if (shader == nullptr) return K_D3DERR_INVALIDCALL;
  *shader = pixelShader_;
  if (pixelShader_ != nullptr) pixelShader_->AddRef();
  return K_D3D_OK;
}

// Copies `count` registers of `width` values between a register file of `size` registers and the caller.
template <class T>
static K_HRESULT CopyRegisters(T* file, K_UINT size, K_UINT width, K_UINT start, K_UINT count, const T* in, T* out) {
  if ((in == nullptr && out == nullptr) || start > size || count > size - start) return K_D3DERR_INVALIDCALL;
  if (in != nullptr) std::memcpy(file + static_cast<K_SIZE_T>(start) * width, in, sizeof(T) * width * count);
  else std::memcpy(out, file + static_cast<K_SIZE_T>(start) * width, sizeof(T) * width * count);
  return K_D3D_OK;
}

#define KD3D9_CONSTANTS(Name, Type, file, size, width)                                                    \
  K_HRESULT KD3D9Device::Set##Name(K_UINT start, const Type* data, K_UINT count) {                        \
    if (K_HRESULT hr = KD3D9Enter("Set" #Name, "%u, %u", start, count); hr != K_D3D_OK) return hr;      \
    return CopyRegisters<Type>(&file[0] + 0, size, width, start, count, data, nullptr);                   \
  }                                                                                                       \
  K_HRESULT KD3D9Device::Get##Name(K_UINT start, Type* data, K_UINT count) {                              \
    if (K_HRESULT hr = KD3D9Enter("Get" #Name, "%u, %u", start, count); hr != K_D3D_OK) return hr;      \
    return CopyRegisters<Type>(&file[0] + 0, size, width, start, count, nullptr, data);                   \
  }

KD3D9_CONSTANTS(VertexShaderConstantF, float, vsConstants_.f[0], kVertexShaderConstantsF, 4)
KD3D9_CONSTANTS(VertexShaderConstantI, K_INT, vsConstants_.i[0], kShaderConstantsIB, 4)
KD3D9_CONSTANTS(VertexShaderConstantB, K_BOOL, vsConstants_.b, kShaderConstantsIB, 1)
KD3D9_CONSTANTS(PixelShaderConstantF, float, psConstants_.f[0], kPixelShaderConstantsF, 4)
KD3D9_CONSTANTS(PixelShaderConstantI, K_INT, psConstants_.i[0], kShaderConstantsIB, 4)
KD3D9_CONSTANTS(PixelShaderConstantB, K_BOOL, psConstants_.b, kShaderConstantsIB, 1)
