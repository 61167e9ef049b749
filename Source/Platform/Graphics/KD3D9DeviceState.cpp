// The Direct3D 9 device's state and bindings: render targets and the depth surface, transforms, viewport, material,
// lights, render, stage and sampler states, textures, the scissor rectangle, stream sources, indices and stream
// frequencies, the vertex declaration or FVF, shaders and their constants. Everything is stored into the pipeline's
// state block or the device's bindings; the draws read it there (KD3D9DeviceDraw.cpp).
//
// Dependencies: the pipeline's state block, the resources and shader objects of KD3D9Internal.h.
#include <cstring>
#include <vector>

#include "Platform/Graphics/KD3D9Internal.h"

namespace {

// Register counts of the shader constant files. A float or integer register is four values and a
// boolean register is one, as the widths passed to CopyRegisters at the end show; the integer and
// boolean files share the count of 16.
constexpr K_UINT kVertexShaderConstantsF = 256;
constexpr K_UINT kPixelShaderConstantsF = 224;
constexpr K_UINT kShaderConstantsIB = 16;

// The device's slot of a sampler number: 0-15 the pixel samplers, 16-19 the vertex samplers; -1 none.
int SamplerSlot(K_DWORD sampler) {
  // The comparison is unsigned, so this one test covers the whole pixel range and no lower bound
  // is needed.
  if (sampler < K_D3D_SAMPLER_COUNT) return int(sampler);
  // Vertex sampler numbers are placed after the pixel slots. For example,
  // K_D3DVERTEXTEXTURESAMPLER0 + 2 gives slot K_D3D_SAMPLER_COUNT + 2.
  if (sampler >= K_D3DVERTEXTEXTURESAMPLER0 && sampler < K_D3DVERTEXTEXTURESAMPLER0 + K_D3D_VERTEX_SAMPLER_COUNT)
    return int(K_D3D_SAMPLER_COUNT + (sampler - K_D3DVERTEXTEXTURESAMPLER0));
  // Numbers between the two ranges, or past the vertex range, give -1, and every caller refuses
  // that as INVALIDCALL.
  return -1;
}

// The light that LightEnable creates for an index never set. It is directional with white diffuse
// and zero alpha, points along +z, and every other member is zero from the value initialization.
K_D3DLIGHT9 DefaultLight() {
  K_D3DLIGHT9 light{};
  light.Type = K_D3DLIGHT_DIRECTIONAL;
  light.Diffuse = K_D3DCOLORVALUE{1.0f, 1.0f, 1.0f, 0.0f};
  light.Direction = K_D3DVECTOR{0.0f, 0.0f, 1.0f};
  return light;
}

// Checks a light before SetLight stores it. A light that fails leaves any light already stored at
// that index unchanged.
bool LightValid(const K_D3DLIGHT9& l) {
  // This relies on the enumerators' order: every type from point to directional inclusive is
  // accepted.
  if (l.Type < K_D3DLIGHT_POINT || l.Type > K_D3DLIGHT_DIRECTIONAL) return false;
  // Every light except a point light needs a direction that is not all zero.
  if (l.Type != K_D3DLIGHT_POINT && l.Direction.x == 0.0f && l.Direction.y == 0.0f && l.Direction.z == 0.0f)
    return false;
  // The comparison is negated so that a NaN range fails as well. Directional lights skip the range
  // check.
  if (l.Type != K_D3DLIGHT_DIRECTIONAL && !(l.Range >= 0.0f && l.Range <= 1.8446743e19f)) return false;
  // Spot cone: Theta is at least 0, Phi is not below Theta and not above about pi. A NaN in either
  // one fails.
  if (l.Type == K_D3DLIGHT_SPOT && !(l.Theta >= 0.0f && l.Phi >= l.Theta && l.Phi <= 3.14159266f)) return false;
  return true;
}

}  // namespace

// ---- targets ----

K_HRESULT KD3D9Device::SetRenderTarget(K_DWORD index, K_IDirect3DSurface9* target) {
  // Target 0 is the one the viewport and scissor follow. Targets 1 to 3 are extra bindings kept in
  // extraTargets_.
  if (K_HRESULT hr = KD3D9Enter("SetRenderTarget", "%u, %p", index, static_cast<void*>(target)); hr != K_D3D_OK)
    return hr;
  // KD3D9AsOur gives null for an interface that is not this layer's surface. A non-null target
  // that comes back null is refused on the next lines.
  auto* surface = KD3D9AsOur<KD3D9Surface>(target);
  K_D3DCAPS9 caps;
  // The caps give NumSimultaneousRTs, which bounds the index.
  KD3D9Caps(&caps);
  if (index >= caps.NumSimultaneousRTs || (target != nullptr && surface == nullptr)) return K_D3DERR_INVALIDCALL;
  // The surface must belong to this device and have been created with render-target usage; a depth
  // surface, for example, is refused.
  if (surface != nullptr && (!Owns(surface->Device()) || !(surface->Desc().Usage & K_D3DUSAGE_RENDERTARGET)))
    return K_D3DERR_INVALIDCALL;
  // extraTargets_ starts at target 1, so index 1 uses element 0.
  if (index > 0) {  // targets 1-3 may be unset; they keep the viewport
    Bind(extraTargets_[index - 1], surface);
    return K_D3D_OK;
  }
  // Target 0 can never be unset. This is why the draws and SetViewport can read renderTarget_
  // after any successful call here.
  if (surface == nullptr) return K_D3DERR_INVALIDCALL;
  // The viewport and scissor reset only after the bind succeeds. A refused call leaves all three
  // as they were.
  Bind(renderTarget_, surface);
  // A new target brings a viewport and a scissor rectangle of its whole size.
  state_.viewport = K_D3DVIEWPORT9{0, 0, surface->Desc().Width, surface->Desc().Height, 0.0f, 1.0f};
  state_.scissor = surface->Whole();
  return K_D3D_OK;
}

// Serves indices 0 to 3 from renderTarget_ and extraTargets_. An empty slot returns NOTFOUND with
// *target already null.
K_HRESULT KD3D9Device::GetRenderTarget(K_DWORD index, K_IDirect3DSurface9** target) {
  if (K_HRESULT hr = KD3D9Enter("GetRenderTarget", "%u", index); hr != K_D3D_OK) return hr;
  if (target == nullptr) return K_D3DERR_INVALIDCALL;
  *target = nullptr;
  if (index >= 4) return K_D3DERR_INVALIDCALL;
  KD3D9Surface* bound = index == 0 ? renderTarget_ : extraTargets_[index - 1];
  if (bound == nullptr) return K_D3DERR_NOTFOUND;
  *target = bound;
  // The caller receives its own reference and must release it.
  bound->AddRef();
  return K_D3D_OK;
}

// A null surface unbinds the depth surface. Any other surface must be this layer's, belong to this
// device and have depth-stencil usage.
K_HRESULT KD3D9Device::SetDepthStencilSurface(K_IDirect3DSurface9* depth) {
  if (K_HRESULT hr = KD3D9Enter("SetDepthStencilSurface", "%p", static_cast<void*>(depth)); hr != K_D3D_OK) return hr;
  auto* surface = KD3D9AsOur<KD3D9Surface>(depth);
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
  // *depth has already been set to the null binding, so NOTFOUND still leaves the out pointer
  // defined.
  if (depth_ == nullptr) return K_D3DERR_NOTFOUND;
  depth_->AddRef();
  return K_D3D_OK;
}

// ---- fixed-function state ----

K_HRESULT KD3D9Device::SetTransform(K_D3DTRANSFORMSTATETYPE state, const K_D3DMATRIX* matrix) {
  // Only world, view, projection and the eight texture transforms are stored. For example,
  // K_D3DTS_TEXTURE3 goes into textureTransforms[3].
  if (K_HRESULT hr = KD3D9Enter("SetTransform", "%u", state); hr != K_D3D_OK) return hr;
  if (matrix == nullptr) return K_D3DERR_INVALIDCALL;
  // Any other type falls through to INVALIDCALL without changing anything.
  if (state == K_D3DTS_WORLD) state_.world = *matrix;
  else if (state == K_D3DTS_VIEW) state_.view = *matrix;
  else if (state == K_D3DTS_PROJECTION) state_.projection = *matrix;
  else if (state >= K_D3DTS_TEXTURE0 && state <= K_D3DTS_TEXTURE7) state_.textureTransforms[state - K_D3DTS_TEXTURE0] = *matrix;
  else return K_D3DERR_INVALIDCALL;
  return K_D3D_OK;
}

// Reads the same four kinds of transform that SetTransform stores; any other type is refused.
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
  // Each field is logged. A null viewport logs zeros before it is refused below.
  if (K_HRESULT hr = KD3D9Enter("SetViewport", "%u, %u, %u, %u, %g, %g", viewport ? viewport->X : 0,
                                viewport ? viewport->Y : 0, viewport ? viewport->Width : 0,
                                viewport ? viewport->Height : 0, viewport ? double(viewport->MinZ) : 0.0,
                                viewport ? double(viewport->MaxZ) : 0.0);
      hr != K_D3D_OK)
    return hr;
  if (viewport == nullptr) return K_D3DERR_INVALIDCALL;
  const K_D3DVIEWPORT9& v = *viewport;
  // The checks below compare Width with t.Width - X only after X < t.Width is known, so X + Width
  // is never computed and cannot wrap. For example, with a target 640 wide and X 600, Width 40
  // passes and Width 41 fails.
  const K_D3DSURFACE_DESC& t = renderTarget_->Desc();
  // Inside the render target, non-empty, depth range inside 0..1.
  if (v.Width == 0 || v.Height == 0 || v.X >= t.Width || v.Y >= t.Height || v.Width > t.Width - v.X ||
      v.Height > t.Height - v.Y || !(v.MinZ >= 0.0f && v.MinZ <= 1.0f) || !(v.MaxZ >= 0.0f && v.MaxZ <= 1.0f))
    return K_D3DERR_INVALIDCALL;
  // The viewport is stored whole. Nothing here orders MinZ against MaxZ.
  state_.viewport = v;
  return K_D3D_OK;
}

K_HRESULT KD3D9Device::GetViewport(K_D3DVIEWPORT9* viewport) {
  if (K_HRESULT hr = KD3D9Enter("GetViewport", "%s", ""); hr != K_D3D_OK) return hr;
  if (viewport == nullptr) return K_D3DERR_INVALIDCALL;
  *viewport = state_.viewport;
  return K_D3D_OK;
}

// The material is stored as given; no member is checked.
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
  // A failing light leaves the map untouched, so an index never set stays unknown to GetLight.
  if (light == nullptr || !LightValid(*light)) return K_D3DERR_INVALIDCALL;
  // A new index is added disabled. Setting a known index keeps its enabled flag.
  auto it = lights_.find(index);
  if (it == lights_.end()) lights_[index] = LightSlot{*light, false};
  else it->second.light = *light;
  return K_D3D_OK;
}

// Only indices stored by SetLight or created by LightEnable are found; others return INVALIDCALL.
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
  // Only a light that is turning on is counted. Re-enabling a light that is already on, and any
  // disable, never hit the limit.
  if (enable) {
    bool wasOn = it != lights_.end() && it->second.enabled;
    if (!wasOn) {
      K_UINT on = 0;
      // Counts every enabled entry. If the limit were 8 and eight lights were on, a ninth would be
      // refused and the map left unchanged.
      for (const auto& entry : lights_) on += entry.second.enabled ? 1 : 0;
      if (on >= K_D3D9_PIPELINE_LIGHTS) return K_D3DERR_INVALIDCALL;  // more than MaxActiveLights
    }
  }
  // Enabling a light never set makes the default light, as Direct3D does.
  if (it == lights_.end()) it = lights_.emplace(index, LightSlot{DefaultLight(), false}).first;
  // Disabling an index never set also creates it, holding the default light and marked disabled.
  it->second.enabled = enable != K_FALSE;
  return K_D3D_OK;
}

// Reports only indices already in the map. An unknown index is refused rather than reported as
// off.
K_HRESULT KD3D9Device::GetLightEnable(K_DWORD index, K_BOOL* enable) {
  if (K_HRESULT hr = KD3D9Enter("GetLightEnable", "%u", index); hr != K_D3D_OK) return hr;
  auto it = lights_.find(index);
  if (enable == nullptr || it == lights_.end()) return K_D3DERR_INVALIDCALL;
  *enable = it->second.enabled ? K_TRUE : K_FALSE;
  return K_D3D_OK;
}

K_HRESULT KD3D9Device::SetRenderState(K_D3DRENDERSTATETYPE state, K_DWORD value) {
  if (K_HRESULT hr = KD3D9Enter("SetRenderState", "%u, 0x%X", state, value); hr != K_D3D_OK) return hr;
  // Type 0 and types at or past K_D3D_RENDERSTATE_COUNT are refused. The value is stored
  // unchecked, and the type indexes the array directly.
  if (state == 0 || state >= K_D3D_RENDERSTATE_COUNT) return K_D3DERR_INVALIDCALL;
  state_.renderStates[state] = value;
  return K_D3D_OK;
}

// Uses the same bounds as SetRenderState, so every type it reads is one the setter could have
// written.
K_HRESULT KD3D9Device::GetRenderState(K_D3DRENDERSTATETYPE state, K_DWORD* value) {
  if (K_HRESULT hr = KD3D9Enter("GetRenderState", "%u", state); hr != K_D3D_OK) return hr;
  if (value == nullptr || state == 0 || state >= K_D3D_RENDERSTATE_COUNT) return K_D3DERR_INVALIDCALL;
  *value = state_.renderStates[state];
  return K_D3D_OK;
}

K_HRESULT KD3D9Device::SetTexture(K_DWORD sampler, K_IDirect3DBaseTexture9* texture) {
  if (K_HRESULT hr = KD3D9Enter("SetTexture", "%u, %p", sampler, static_cast<void*>(texture)); hr != K_D3D_OK)
    return hr;
  // Maps pixel and vertex sampler numbers into one array of slots shared with the sampler states.
  int slot = SamplerSlot(sampler);
  if (slot < 0) return K_D3DERR_INVALIDCALL;
  // life is the texture's lifetime object, handed to Bind. It stays null when a texture is
  // unbound.
  KD3D9Life* life = nullptr;
  if (texture != nullptr) {
    // Only textures of this device, in the pools the device samples from.
    KD3D9Device* owner = nullptr;
    // pool starts as SYSTEMMEM, so an interface that is none of the three texture kinds fails the
    // pool test whatever Owns says about a null owner.
    K_D3DPOOL pool = K_D3DPOOL_SYSTEMMEM;
    if (auto* t = KD3D9AsOur<KD3D9Texture>(texture)) owner = t->Device(), pool = t->Pool(), life = t;
    else if (auto* c = KD3D9AsOur<KD3D9CubeTexture>(texture)) owner = c->Device(), pool = c->Pool(), life = c;
    else if (auto* v = KD3D9AsOur<KD3D9VolumeTexture>(texture)) owner = v->Device(), pool = v->Pool(), life = v;
    if (!Owns(owner) || (pool != K_D3DPOOL_DEFAULT && pool != K_D3DPOOL_MANAGED)) return K_D3DERR_INVALIDCALL;
  }
  // The life goes through Bind. The raw interface pointer is kept as the caller passed it, and
  // that is what GetTexture hands back.
  Bind(textureLives_[slot], life);
  textures_[slot] = texture;
  return K_D3D_OK;
}

// Returns the interface exactly as SetTexture received it.
K_HRESULT KD3D9Device::GetTexture(K_DWORD sampler, K_IDirect3DBaseTexture9** texture) {
  if (K_HRESULT hr = KD3D9Enter("GetTexture", "%u", sampler); hr != K_D3D_OK) return hr;
  int slot = SamplerSlot(sampler);
  if (texture == nullptr || slot < 0) return K_D3DERR_INVALIDCALL;
  *texture = textures_[slot];
  // Adds a reference for the caller when a texture is bound. An empty slot yields null with
  // D3D_OK.
  if (*texture != nullptr) (*texture)->AddRef();
  return K_D3D_OK;
}

// Stage states that exist: the operations and arguments, the bump matrix, the coordinate index, the bump
// luminance, the transform flags, ARG0, RESULTARG and CONSTANT.
static bool StageStateKnown(K_D3DTEXTURESTAGESTATETYPE type) {
  // This relies on the enumerators' order: each range accepts every type between its two ends.
  return (type >= K_D3DTSS_COLOROP && type <= K_D3DTSS_TEXCOORDINDEX) || type == K_D3DTSS_BUMPENVLSCALE ||
         type == K_D3DTSS_BUMPENVLOFFSET || type == K_D3DTSS_TEXTURETRANSFORMFLAGS ||
         (type >= K_D3DTSS_COLORARG0 && type <= K_D3DTSS_RESULTARG) || type == K_D3DTSS_CONSTANT;
}

K_HRESULT KD3D9Device::SetTextureStageState(K_DWORD stage, K_D3DTEXTURESTAGESTATETYPE type, K_DWORD value) {
  if (K_HRESULT hr = KD3D9Enter("SetTextureStageState", "%u, %u, 0x%X", stage, type, value); hr != K_D3D_OK)
    return hr;
  // stageStates is indexed by the raw type value, so only known types and stages below
  // K_D3D_STAGE_COUNT reach it.
  if (stage >= K_D3D_STAGE_COUNT || !StageStateKnown(type)) return K_D3DERR_INVALIDCALL;
  state_.stageStates[stage][type] = value;
  return K_D3D_OK;
}

K_HRESULT KD3D9Device::GetTextureStageState(K_DWORD stage, K_D3DTEXTURESTAGESTATETYPE type, K_DWORD* value) {
  if (K_HRESULT hr = KD3D9Enter("GetTextureStageState", "%u, %u", stage, type); hr != K_D3D_OK) return hr;
  // Uses the same checks as the setter, so an unknown type is refused instead of read.
  if (value == nullptr || stage >= K_D3D_STAGE_COUNT || !StageStateKnown(type)) return K_D3DERR_INVALIDCALL;
  *value = state_.stageStates[stage][type];
  return K_D3D_OK;
}

K_HRESULT KD3D9Device::SetSamplerState(K_DWORD sampler, K_D3DSAMPLERSTATETYPE type, K_DWORD value) {
  if (K_HRESULT hr = KD3D9Enter("SetSamplerState", "%u, %u, 0x%X", sampler, type, value); hr != K_D3D_OK) return hr;
  // Uses the same slot mapping as SetTexture, so the vertex samplers' states sit after the pixel
  // ones. Type 0 and types at or past the count are refused.
  int slot = SamplerSlot(sampler);
  if (slot < 0 || type == 0 || type >= K_D3D_SAMPLERSTATE_COUNT) return K_D3DERR_INVALIDCALL;
  SamplerStates(slot)[type] = value;
  return K_D3D_OK;
}

K_HRESULT KD3D9Device::GetSamplerState(K_DWORD sampler, K_D3DSAMPLERSTATETYPE type, K_DWORD* value) {
  if (K_HRESULT hr = KD3D9Enter("GetSamplerState", "%u, %u", sampler, type); hr != K_D3D_OK) return hr;
  // Mirrors SetSamplerState's checks.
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
  // The rectangle is stored as given. Neither the order of its edges nor the render target's size
  // is checked here.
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

// ---- streams and indices ----

K_HRESULT KD3D9Device::SetStreamSource(K_UINT stream, K_IDirect3DVertexBuffer9* buffer, K_UINT offset, K_UINT stride) {
  // Streams are bounded by the caps' MaxStreams, not by the 16 slots used for frequencies.
  if (K_HRESULT hr = KD3D9Enter("SetStreamSource", "%u, %p, %u, %u", stream, static_cast<void*>(buffer), offset, stride);
      hr != K_D3D_OK)
    return hr;
  K_D3DCAPS9 caps;
  KD3D9Caps(&caps);
  auto* ours = KD3D9AsOur<KD3D9VertexBuffer>(buffer);
  // The stride is bounded by the caps, and the offset must be a multiple of 4: 8 passes, 6 fails.
  // A null buffer unbinds the stream but still records the offset and stride.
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
  // All three out pointers are required, even when the caller wants only one.
  if (K_HRESULT hr = KD3D9Enter("GetStreamSource", "%u", stream); hr != K_D3D_OK) return hr;
  K_D3DCAPS9 caps;
  KD3D9Caps(&caps);
  if (buffer == nullptr || offset == nullptr || stride == nullptr || stream >= caps.MaxStreams)
    return K_D3DERR_INVALIDCALL;
  const StreamSource& source = streams_[stream];
  *buffer = source.buffer;
  // The buffer is returned with a reference for the caller when bound. Offset and stride are
  // returned even when the stream is unbound.
  if (source.buffer != nullptr) source.buffer->AddRef();
  *offset = source.offset;
  *stride = source.stride;
  return K_D3D_OK;
}

K_HRESULT KD3D9Device::SetIndices(K_IDirect3DIndexBuffer9* buffer) {
  if (K_HRESULT hr = KD3D9Enter("SetIndices", "%p", static_cast<void*>(buffer)); hr != K_D3D_OK) return hr;
  // A null buffer unbinds the indices. Any other buffer must be this layer's and belong to this
  // device.
  auto* ours = KD3D9AsOur<KD3D9IndexBuffer>(buffer);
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

K_HRESULT KD3D9Device::SetStreamSourceFreq(K_UINT stream, K_UINT setting) {
  if (K_HRESULT hr = KD3D9Enter("SetStreamSourceFreq", "%u, 0x%X", stream, setting); hr != K_D3D_OK) return hr;
  // The setting splits into a kind (the indexed and instance flags) and a count held in the
  // remaining bits.
  K_UINT kind = setting & (K_D3DSTREAMSOURCE_INDEXEDDATA | K_D3DSTREAMSOURCE_INSTANCEDATA);
  K_UINT value = setting & ~(K_D3DSTREAMSOURCE_INDEXEDDATA | K_D3DSTREAMSOURCE_INSTANCEDATA);
  // Valid settings: no flag with count 1, the reset value; indexed data with a count of at least
  // 1; instance data with a count of at least 1 on a stream other than 0. For example,
  // INSTANCEDATA|1 passes on stream 1 and fails on stream 0. A plain 2, or both flags together,
  // fails.
  bool valid = (kind == 0 && value == 1) || (kind == K_D3DSTREAMSOURCE_INDEXEDDATA && value >= 1) ||
               (kind == K_D3DSTREAMSOURCE_INSTANCEDATA && value >= 1 && stream > 0);
  // Sixteen streams are tracked. The whole setting, flags included, is stored, so the getter
  // returns it unchanged.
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
// ---- vertex layout ----

K_HRESULT KD3D9Device::SetVertexDeclaration(K_IDirect3DVertexDeclaration9* declaration) {
  if (K_HRESULT hr = KD3D9Enter("SetVertexDeclaration", "%p", static_cast<void*>(declaration)); hr != K_D3D_OK)
    return hr;
  // A null declaration unbinds it. Any other declaration must be this layer's and belong to this
  // device.
  auto* ours = KD3D9AsOur<KD3D9VertexDeclaration>(declaration);
  if (declaration != nullptr && (ours == nullptr || !Owns(ours->Device()))) return K_D3DERR_INVALIDCALL;
  Bind(declaration_, ours);
  // A declaration and an FVF are exclusive: binding a declaration clears the FVF, so a null
  // declaration leaves neither set.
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
  // Setting an FVF unbinds the declaration. Any value is accepted, 0 included.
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

// ---- shaders and their constants ----

K_HRESULT KD3D9Device::SetVertexShader(K_IDirect3DVertexShader9* shader) {
  if (K_HRESULT hr = KD3D9Enter("SetVertexShader", "%p", static_cast<void*>(shader)); hr != K_D3D_OK) return hr;
  // A null shader unbinds; any other must be this layer's and belong to this device.
  // SetPixelShader follows the same rule.
  auto* ours = KD3D9AsOur<KD3D9VertexShader>(shader);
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

K_HRESULT KD3D9Device::SetPixelShader(K_IDirect3DPixelShader9* shader) {
  if (K_HRESULT hr = KD3D9Enter("SetPixelShader", "%p", static_cast<void*>(shader)); hr != K_D3D_OK) return hr;
  auto* ours = KD3D9AsOur<KD3D9PixelShader>(shader);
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
  // Exactly one of in and out is used, in first; both null is refused. start > size is tested
  // first, so size - start cannot wrap. For example, with size 256, start 250 and count 6,
  // registers 250 to 255 are copied; count 7 fails. Count 0 copies nothing and succeeds.
  if ((in == nullptr && out == nullptr) || start > size || count > size - start) return K_D3DERR_INVALIDCALL;
  // Register r starts at element r * width of the flat file, so 4 floats per register means 16
  // bytes each.
  if (in != nullptr) std::memcpy(file + static_cast<K_SIZE_T>(start) * width, in, sizeof(T) * width * count);
  else std::memcpy(out, file + static_cast<K_SIZE_T>(start) * width, sizeof(T) * width * count);
  return K_D3D_OK;
}

// Defines the Set and Get pair of one register file. &file[0] turns the file's first row, or its
// first boolean, into a pointer to the first element, so the whole file is copied as one flat run.
#define KD3D9_CONSTANTS(Name, Type, file, size, width)                                                    \
  K_HRESULT KD3D9Device::Set##Name(K_UINT start, const Type* data, K_UINT count) {                        \
    if (K_HRESULT hr = KD3D9Enter("Set" #Name, "%u, %u", start, count); hr != K_D3D_OK) return hr;      \
    return CopyRegisters<Type>(&file[0] + 0, size, width, start, count, data, nullptr);                   \
  }                                                                                                       \
  K_HRESULT KD3D9Device::Get##Name(K_UINT start, Type* data, K_UINT count) {                              \
    if (K_HRESULT hr = KD3D9Enter("Get" #Name, "%u, %u", start, count); hr != K_D3D_OK) return hr;      \
    return CopyRegisters<Type>(&file[0] + 0, size, width, start, count, nullptr, data);                   \
  }

// Float and integer files pass width 4 and boolean files width 1, matching the register layouts
// that CopyRegisters indexes.
KD3D9_CONSTANTS(VertexShaderConstantF, float, vsConstants_.f[0], kVertexShaderConstantsF, 4)
KD3D9_CONSTANTS(VertexShaderConstantI, K_INT, vsConstants_.i[0], kShaderConstantsIB, 4)
KD3D9_CONSTANTS(VertexShaderConstantB, K_BOOL, vsConstants_.b, kShaderConstantsIB, 1)
KD3D9_CONSTANTS(PixelShaderConstantF, float, psConstants_.f[0], kPixelShaderConstantsF, 4)
KD3D9_CONSTANTS(PixelShaderConstantI, K_INT, psConstants_.i[0], kShaderConstantsIB, 4)
KD3D9_CONSTANTS(PixelShaderConstantB, K_BOOL, psConstants_.b, kShaderConstantsIB, 1)
