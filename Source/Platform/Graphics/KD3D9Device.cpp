// The Direct3D 9 device's creation, lifetime and Reset: the implicit swap chain, its back buffers and the automatic
// depth surface made and made again, the display mode of a full-screen swap chain taken and given back, every
// binding released when the last public reference goes, every state back to a new device's on Reset; and what the
// device answers about itself (caps, display mode, creation parameters).
// The device's other concerns have files of their own: KD3D9DeviceState.cpp (state, bindings, streams),
// KD3D9DeviceCreate.cpp (resources, declarations, shaders), KD3D9DeviceCopy.cpp (copies between surfaces),
// KD3D9DeviceDraw.cpp (scene, Clear, draws) and KD3D9DevicePresent.cpp (swap chain, presents). The class itself
// is in KD3D9Internal.h. The implicit swap chain and its back buffers count on the device, as do all its resources.
//
// Dependencies: the pipeline (its state block), the Direct3D object (present parameters, display mode).
#include <new>

#include "Platform/Graphics/KD3D9Internal.h"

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
  if (!BuildAutoDepth()) return false;
  FollowDisplayMode();
  return true;
}

// A full-screen swap chain sets the display mode of its back buffer: its window, covering that screen, is then shown
// full screen with the picture scaled, as the software renderer's is. A windowed one gives the desktop its mode back.
void KD3D9Device::FollowDisplayMode() {
  if (parameters_.Windowed) {
    KD3D9GiveBackDisplayMode(this);
  } else {
    KD3D9TakeDisplayMode(this, parameters_.BackBufferWidth, parameters_.BackBufferHeight,
                         parameters_.BackBufferFormat);
  }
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
  KD3D9GiveBackDisplayMode(this);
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
// buffer objects, and the device's counts. The display mode follows the new parameters.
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
  FollowDisplayMode();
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

// ---- what the device answers about itself ----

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
