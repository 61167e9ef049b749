// The device state cache and the vertex batch. The cache keeps the last value sent for each device state the
// engine uses and sends a state only when it changes; every real change first draws the pending batch, whose
// vertices were written for the old state. A force flag sends everything again after device creation or when
// state was changed behind the cache's back. The batch gathers the 2D draw kernels' vertices in client memory and
// draws them with one DrawPrimitiveUP when something forces it.
//
// Dependencies: the device objects (KvGraphicsDevice), the draw settings, the log, the loader threads' main-thread
// requests, the drawing module's blend set-up and shader constants.
#include <algorithm>
#include <cstring>

#include "Library/Main/KvASyncLoad.h"
#include "Library/Main/KvGraphics.h"
#include "Library/Main/KvGraphicsDevice.h"
#include "Library/Main/KvGraphicsDeviceCalls.h"
#include "Library/Main/KvGraphicsShaderConstants.h"
#include "Library/Main/KvGraphicsInternal.h"
#include "Library/Main/KvLog.h"

// The one cache instance. The kernels and these setters reach it through the alias C.
DeviceStateCacheState StateCache;
VertexBatchState VertexBatch;

// Indexed by Dimension × 3 + Layout: slots 0–2 are the 2D layouts and 3–4 the 3D ones. Each entry
// holds Fvf, Stride and Capacity, and a slot's stride times its capacity fits its 65536-byte
// buffer, for example 1820 × 36 = 65520. Slot 5 is empty, matching Buffers[5] == nullptr.
const BatchLayoutInfo BatchLayouts[kBatchLayoutCount] = {
    {0x144, 28, 2304}, {0x244, 36, 1820}, {0x3C4, 48, 1365}, {0x42, 16, 4096}, {0x142, 24, 2730}, {0, 0, 0},
};

namespace {

// The batch buffers: 2D layout 0, 2D layouts 1 and 2, and one shared by the two 3D layouts.
alignas(16) unsigned char Batch2D0[2304 * 28];
// Layouts 1 and 2 each get 64 KiB, sized by the table's stride × capacity products.
alignas(16) unsigned char Batch2D1[65536];
alignas(16) unsigned char Batch2D2[65536];
// Slots 3 and 4 share this buffer. The batch only ever writes one slot at a time, chosen by
// Dimension and Layout.
alignas(16) unsigned char Batch3D[65536];

// The alias keeps the setters short. It refers to StateCache and holds no copy.
DeviceStateCacheState& C = StateCache;

// Render state values are DWORDs, so float states such as fog start, end and density travel as the
// float's bit pattern.
K_DWORD FloatBits(float f) {
  K_DWORD d;
  std::memcpy(&d, &f, 4);
  return d;
}

// UnlessForced skips the flush while Force is set. During re-application the batch has just been
// emptied, so nothing is pending.
enum class Flush { UnlessForced, Always, Never };

// How one render-state setter follows the common rule.
struct Rule {
  int NoDevice;   // result without a device
  bool Dirty;     // marks the states dirty
  // Chooses when the pending batch is drawn before the state is sent.
  Flush FlushMode;
  bool Result;    // -1 when the device call fails
};

// Always flushes regardless of Force. UnlessForced flushes only when Force is 0. Never does
// nothing.
void FlushFor(Flush mode) {
  if (mode == Flush::Always || (mode == Flush::UnlessForced && C.Force == 0)) FlushVertexBatch(0);
}

// The common rule for one render state: compare (unless forced), flush, send, record, mark.
template <typename T>
int CachedRenderState(T& cached, T value, K_D3DRENDERSTATETYPE state, K_DWORD sent, const Rule& rule) {
  if (D3D.Device == nullptr) return rule.NoDevice;
  // While Force is set, the state is sent even when the cached value already matches. This is how
  // ReapplyDeviceStatesAfterReset pushes every value again.
  if (cached == value && C.Force == 0) return 0;
  FlushFor(rule.FlushMode);
  const K_HRESULT hr = DeviceSetRenderState(state, sent);
  // The cached field keeps the caller's value, which may differ from sent (for example the cull
  // setting rather than the D3DCULL constant).
  cached = value;
  if (rule.Dirty) C.StatesDirty = 1;
  // With Result false, a failed device call still returns 0.
  return rule.Result && K_FAILED(hr) ? -1 : 0;
}

// -1 without a device, 0 otherwise, whatever the device call returns.
constexpr Rule kDirtyNoDeviceFails{-1, true, Flush::UnlessForced, false};
// 0 without a device, -1 only when the device rejects the state.
constexpr Rule kDirtyResult{0, true, Flush::UnlessForced, true};

// A blend input: recorded only, the stage set-up is rebuilt at the next draw.
template <typename T>
int BlendInput(T& cached, T value, bool flushAlways) {
  if (cached == value && C.Force == 0) return 0;
  FlushFor(flushAlways ? Flush::Always : Flush::UnlessForced);
  cached = value;
  C.StatesDirty = 1;
  C.BlendChanged = 1;
  return 0;
}

// Copies the 16 floats as they lie in memory, so Matrix4 and K_D3DMATRIX must store them in the
// same order.
K_D3DMATRIX ToDevice(const Matrix4& m) {
  K_D3DMATRIX d;
  std::memcpy(d.m, m.m, sizeof d.m);
  return d;
}

// The samplers the sampling mode and anisotropy cover: those of the stages in use, at least four, at most eight.
int FilteredSamplerCount() { return std::min(std::max(C.StagesInUse, 4), 8); }

// Mode 0 is point with no mip, mode 1 is linear with no mip, and every other mode is anisotropic
// minification with linear magnification and linear mip.
void FiltersOfMode(int mode, K_DWORD* mag, K_DWORD* min, K_DWORD* mip) {
  switch (mode) {
    case 0: *mag = K_D3DTEXF_POINT; *min = K_D3DTEXF_POINT; *mip = K_D3DTEXF_NONE; break;
    case 1: *mag = K_D3DTEXF_LINEAR; *min = K_D3DTEXF_LINEAR; *mip = K_D3DTEXF_NONE; break;
    default: *mag = K_D3DTEXF_LINEAR; *min = K_D3DTEXF_ANISOTROPIC; *mip = K_D3DTEXF_LINEAR; break;
  }
}

// One addressing direction (0 U, 1 V, 2 W) of one sampler or (-1) all twelve.
int AddressDirection(int direction, int mode, int sampler, bool dirty) {
  if (D3D.Device == nullptr) return 0;
  if (sampler > kSamplerCount - 1 || sampler < -1) return -1;
  // Direction 0 picks U and 1 picks V; any other value falls to W.
  int* cached = direction == 0 ? C.AddressU : direction == 1 ? C.AddressV : C.AddressW;
  const int first = sampler < 0 ? 0 : sampler, last = sampler < 0 ? kSamplerCount - 1 : sampler;
  bool equal = true;
  // The call is skipped only when every sampler in the range already has the mode.
  for (int s = first; s <= last; ++s) equal = equal && cached[s] == mode;
  if (equal && C.Force == 0) return 0;
  FlushFor(Flush::Always);
  K_HRESULT hr = K_D3D_OK;
  for (int s = first; s <= last; ++s) {
    // The direction is added to K_D3DSAMP_ADDRESSU, relying on the D3D9 order of ADDRESSU,
    // ADDRESSV and ADDRESSW.
    hr = DeviceSetSamplerState(static_cast<K_DWORD>(s), K_D3DSAMP_ADDRESSU + direction,
                                     static_cast<K_DWORD>(mode));
    cached[s] = mode;
  }
  if (dirty) C.StatesDirty = 1;
  // Only the last sampler's result decides the return value.
  return K_FAILED(hr) ? -1 : 0;
}

}  // namespace

// Lights are handed to the device without conversion, and only the size of the two types is
// checked.
static_assert(sizeof(LightDescription) == sizeof(K_D3DLIGHT9), "a light is handed to the device as it is");

// Sets both flags: the drawing layer's flag and the cache's own.
void MarkDeviceStatesDirty() {
  GraphicsBase.DeviceStatesDirty = 1;
  StateCache.StatesDirty = 1;
}

// ---------------------------------------------------------------------------------------------------------------
// Scene and device tests

int DeviceExists() { return D3D.Device != nullptr ? 1 : 0; }
int HasDirect3DDevice() { return DeviceExists(); }
int Direct3DObjectExists() { return D3D.Direct3D != nullptr ? 1 : 0; }
int Direct3DExObjectExists() { return D3D.Direct3DEx != nullptr ? 1 : 0; }

// Does nothing without a Direct3D object or device, or when a scene is already open, so repeated
// calls are harmless. Opening a scene marks the texture and states changed, so the first draw in
// it applies them again.
void BeginDeviceScene() {
  if (D3D.Direct3D == nullptr || D3D.Device == nullptr || D3D.InScene != 0) return;
  DeviceBeginScene();
  D3D.InScene = 1;
  C.TextureChanged = 1;
  C.StatesDirty = 1;
}

// The viewport, scissor and render-target setters close the scene before changing. The next flush
// reopens it through BeginDeviceScene.
int EndDeviceScene() {
  if (D3D.Direct3D == nullptr || D3D.Device == nullptr || D3D.InScene == 0) return 0;
  DeviceEndScene();
  D3D.InScene = 0;
  return 0;
}

// 1 means unusable: any result of TestCooperativeLevel other than K_D3D_OK counts.
int DeviceTestCooperativeLevel() {
  // Hardware mode without a device (a re-creation that failed) is as unusable as a lost device.
  if (D3D.Device == nullptr) return Screen.HardwareRendering != 0 ? 1 : 0;
  return D3D.Device->TestCooperativeLevel() != K_D3D_OK ? 1 : 0;
}

// The open scene is ended before dialog mode changes.
int SetDeviceDialogBoxMode(int on) {
  if (D3D.Device == nullptr) return 0;
  EndDeviceScene();
  DeviceSetDialogBoxMode(on != 0 ? 1 : 0);
  return 0;
}

// ---------------------------------------------------------------------------------------------------------------
// Render states

int SetDeviceZEnable(int value) {
  // Only exactly 1 sends 1; any other value sends 0. The cache still keeps the raw value, so 2 is
  // cached as 2 and sent as 0.
  return CachedRenderState(C.ZEnable, value, K_D3DRS_ZENABLE, value == 1 ? 1u : 0u, kDirtyNoDeviceFails);
}
int SetDeviceZWriteEnable(int value) {
  return CachedRenderState(C.ZWriteEnable, value, K_D3DRS_ZWRITEENABLE, static_cast<K_DWORD>(value),
                           kDirtyNoDeviceFails);
}
int SetDeviceZFunction(int func) {
  return CachedRenderState(C.ZFunc, func, K_D3DRS_ZFUNC, static_cast<K_DWORD>(func), kDirtyNoDeviceFails);
}
int SetDeviceDepthBias(K_DWORD bits) {
  return CachedRenderState(C.DepthBias, bits, K_D3DRS_DEPTHBIAS, bits, kDirtyNoDeviceFails);
}
int SetDeviceFillMode(int mode) {
  return CachedRenderState(C.FillMode, mode, K_D3DRS_FILLMODE, static_cast<K_DWORD>(mode), kDirtyNoDeviceFails);
}
int SetDeviceShadeMode(int mode) {
  return CachedRenderState(C.ShadeMode, mode, K_D3DRS_SHADEMODE, static_cast<K_DWORD>(mode), kDirtyResult);
}
int SetDeviceCullMode(int setting) {
  // 1 gives counter-clockwise culling, 2 clockwise, and anything else none.
  const K_DWORD cull = setting == 1 ? K_D3DCULL_CCW : setting == 2 ? K_D3DCULL_CW : K_D3DCULL_NONE;
  return CachedRenderState(C.CullMode, setting, K_D3DRS_CULLMODE, cull, Rule{0, true, Flush::UnlessForced, false});
}
int SetDeviceLighting(int on) {
  // Flush::Never: the pending batch is not drawn before lighting changes.
  return CachedRenderState(C.Lighting, on, K_D3DRS_LIGHTING, static_cast<K_DWORD>(on), Rule{0, true, Flush::Never, true});
}
int SetDeviceSpecularEnable(int on) {
  return CachedRenderState(C.SpecularEnable, on, K_D3DRS_SPECULARENABLE, static_cast<K_DWORD>(on), kDirtyResult);
}
int SetDeviceDiffuseMaterialSource(int flag) {
  const int r = CachedRenderState(C.DiffuseMaterialSource, flag, K_D3DRS_DIFFUSEMATERIALSOURCE,
                                  flag != 0 ? K_D3DMCS_COLOR1 : K_D3DMCS_MATERIAL, kDirtyResult);
  // The fixed shader constants are rewritten whenever a device exists, even when the state itself
  // was unchanged and not sent.
  if (D3D.Device != nullptr) WriteFixedShaderConstants(0);
  return r;
}
int SetDeviceSpecularMaterialSource(int flag) {
  const int r = CachedRenderState(C.SpecularMaterialSource, flag, K_D3DRS_SPECULARMATERIALSOURCE,
                                  flag != 0 ? K_D3DMCS_COLOR2 : K_D3DMCS_MATERIAL, kDirtyResult);
  if (D3D.Device != nullptr) WriteFixedShaderConstants(0);
  return r;
}

// There is no cache comparison: the colour is always flushed and sent. It is stored as floats in
// R, G, B, A order, so 0x80FF0000 becomes {1, 0, 0, 128/255}.
int SetDeviceAmbient(K_D3DCOLOR color) {
  if (D3D.Device == nullptr) return 0;
  FlushVertexBatch(0);
  const K_HRESULT hr = DeviceSetRenderState(K_D3DRS_AMBIENT, color);
  C.Ambient[0] = static_cast<float>((color >> 16) & 0xFF) / 255.0f;
  C.Ambient[1] = static_cast<float>((color >> 8) & 0xFF) / 255.0f;
  C.Ambient[2] = static_cast<float>(color & 0xFF) / 255.0f;
  C.Ambient[3] = static_cast<float>((color >> 24) & 0xFF) / 255.0f;
  WriteFixedShaderConstants(0);
  return K_FAILED(hr) ? -1 : 0;
}

int SetDeviceFogEnable(int on) {
  const int r = CachedRenderState(C.FogEnable, on, K_D3DRS_FOGENABLE, static_cast<K_DWORD>(on),
                                  Rule{0, true, Flush::Always, true});
  if (D3D.Device != nullptr) WriteFixedShaderConstants(0);
  return r;
}
int SetDeviceFogMode(int mode) {
  const int r = CachedRenderState(C.FogMode, mode, K_D3DRS_FOGVERTEXMODE, static_cast<K_DWORD>(mode),
                                  Rule{0, false, Flush::Always, true});
  // Fog mode reaches the shader constants only when programmable shaders are in use.
  if (D3D.Device != nullptr && D3DSettings.ProgrammableShaders != 0) WriteFixedShaderConstants(0);
  return r;
}
int SetDeviceFogColor(K_D3DCOLOR color) {
  const int r = CachedRenderState(C.FogColor, color, K_D3DRS_FOGCOLOR, color, Rule{0, false, Flush::Always, true});
  if (D3D.Device != nullptr) WriteFixedShaderConstants(0);
  return r;
}
// Start and end are cached and sent separately, and a failure of either is ignored: the result is
// 0 whenever a device exists.
int SetDeviceFogRange(K_DWORD startBits, K_DWORD endBits) {
  if (D3D.Device == nullptr) return 0;
  const Rule rule{0, false, Flush::Always, false};
  CachedRenderState(C.FogStart, startBits, K_D3DRS_FOGSTART, startBits, rule);
  CachedRenderState(C.FogEnd, endBits, K_D3DRS_FOGEND, endBits, rule);
  WriteFixedShaderConstants(0);
  return 0;
}
// The comparison uses the floats rather than the bits. The patterns of 0.0f and -0.0f compare
// equal and skip the send, while a NaN never equals itself and is always sent.
int SetDeviceFogDensity(K_DWORD bits) {
  if (D3D.Device == nullptr) return 0;
  float now, cached;
  std::memcpy(&now, &bits, 4);
  std::memcpy(&cached, &C.FogDensity, 4);
  if (now == cached && C.Force == 0) return 0;
  FlushVertexBatch(0);
  const K_HRESULT hr = DeviceSetRenderState(K_D3DRS_FOGDENSITY, bits);
  C.FogDensity = bits;
  WriteFixedShaderConstants(0);
  return K_FAILED(hr) ? -1 : 0;
}

// ---------------------------------------------------------------------------------------------------------------
// Material and lights

int SetDeviceMaterial(const K_D3DMATERIAL9* material) {
  if (D3D.Device == nullptr) return 0;
  // Compares byte by byte, so any difference in any field, padding included, counts as a change.
  if (std::memcmp(&C.Material, material, sizeof(K_D3DMATERIAL9)) == 0 && C.Force == 0) return 0;
  FlushFor(Flush::UnlessForced);
  const K_HRESULT hr = DeviceSetMaterial(material);
  C.Material = *material;
  WriteFixedShaderConstants(0);
  return K_FAILED(hr) ? -1 : 0;
}

// There is no cache comparison. The cache keeps only indices 0–255, and only lights 0–5 feed the
// fixed shader constants.
int SetDeviceLight(const K_D3DLIGHT9* light, int index) {
  if (D3D.Device == nullptr) return 0;
  FlushVertexBatch(0);
  const K_HRESULT hr = DeviceSetLight(static_cast<K_DWORD>(index), light);
  if (index >= 0 && index < 256) C.Lights[index] = *light;
  if (index >= 0 && index < 6) WriteFixedShaderConstants(0);
  return K_FAILED(hr) ? -1 : 0;
}

// HighestLight tracks the highest enabled index. Only lights 0–3 rewrite the shader constants.
int SetDeviceLightEnable(int index, int on) {
  if (D3D.Device == nullptr) return 0;
  FlushVertexBatch(0);
  const K_HRESULT hr = DeviceLightEnable(static_cast<K_DWORD>(index), on != 0 ? 1 : 0);
  if (index >= 0 && index < 256) {
    C.LightEnabled[index] = on != 0 ? 1 : 0;
    if (on != 0) {
      if (index > C.HighestLight) C.HighestLight = index;
    } else if (index == C.HighestLight) {
      // Example: lights 0, 2 and 5 are on and 5 is turned off. The search steps through 4 and 3,
      // stops at 2, and HighestLight becomes 2. The loop never looks at light 0, so reaching it
      // gives 0 whatever its state.
      int next = index - 1;
      while (next > 0 && C.LightEnabled[next] == 0) --next;
      C.HighestLight = next > 0 ? next : 0;
    }
  }
  if (index >= 0 && index < 4) WriteFixedShaderConstants(0);
  return K_FAILED(hr) ? -1 : 0;
}

// The description is sent only when on is exactly 1. Other nonzero values still enable the light
// with whatever description the device already holds.
int SetLightAndEnable(int index, int on, const K_D3DLIGHT9* light) {
  if (D3D.Device == nullptr) return 0;
  if (on == 1) SetDeviceLight(light, index);
  SetDeviceLightEnable(index, on);
  return 0;
}

// ---------------------------------------------------------------------------------------------------------------
// Viewport and scissor

int SetDeviceViewport(const K_D3DVIEWPORT9* viewport) {
  if (D3D.Device == nullptr) return -1;
  const K_D3DVIEWPORT9& v = C.Viewport;
  // Only the position and size are compared: a viewport that differs only in MinZ or MaxZ is
  // skipped.
  if (v.X == viewport->X && v.Y == viewport->Y && v.Width == viewport->Width && v.Height == viewport->Height &&
      C.Force == 0)
    return 0;
  FlushFor(Flush::UnlessForced);
  EndDeviceScene();
  const K_HRESULT hr = DeviceSetViewport(viewport);
  // On failure the error code is logged and the cache keeps the old viewport, so the next
  // identical request is tried again.
  if (K_FAILED(hr)) {
    WriteLogFormat("ビューポートのセットに失敗しました ErrorCode %x\n", static_cast<unsigned>(hr));
    return -1;
  }
  C.Viewport = *viewport;
  return 0;
}

int SetDeviceViewportRect(int left, int top, int right, int bottom) {
  // Right and bottom are exclusive edges: (10, 20, 110, 70) gives a 100 × 50 viewport at (10, 20)
  // with depth 0–1.
  const K_D3DVIEWPORT9 v{static_cast<K_DWORD>(left), static_cast<K_DWORD>(top), static_cast<K_DWORD>(right - left),
                         static_cast<K_DWORD>(bottom - top), 0.0f, 1.0f};
  return SetDeviceViewport(&v);
}

int SetDeviceScissorRect(const K_RECT* rect) {
  if (D3D.Device == nullptr) return -1;
  const K_RECT& s = C.Scissor;
  if (s.left == rect->left && s.top == rect->top && s.right == rect->right && s.bottom == rect->bottom &&
      C.Force == 0)
    return 0;
  FlushFor(Flush::UnlessForced);
  EndDeviceScene();
  // The device's result is not checked: once a device exists the return value is 0.
  DeviceSetScissorRect(rect);
  C.Scissor = *rect;
  return 0;
}

// ---------------------------------------------------------------------------------------------------------------
// Samplers

int SetDeviceTextureAddress(int mode, int sampler) {
  if (D3D.Device == nullptr) return 0;
  if (sampler > kSamplerCount - 1 || sampler < -1) return -1;
  const int first = sampler < 0 ? 0 : sampler, last = sampler < 0 ? kSamplerCount - 1 : sampler;
  bool equal = true;
  for (int s = first; s <= last; ++s)
    equal = equal && C.AddressU[s] == mode && C.AddressV[s] == mode && C.AddressW[s] == mode;
  if (equal && C.Force == 0) return 0;
  FlushVertexBatch(0);
  K_HRESULT hr = K_D3D_OK;
  int* cached[3] = {C.AddressU, C.AddressV, C.AddressW};
  for (int s = first; s <= last; ++s) {
    for (int direction = 0; direction < 3; ++direction) {
      hr = DeviceSetSamplerState(static_cast<K_DWORD>(s), K_D3DSAMP_ADDRESSU + direction,
                                       static_cast<K_DWORD>(mode));
      cached[direction][s] = mode;
    }
  }
  C.StatesDirty = 1;
  return K_FAILED(hr) ? -1 : 0;
}
int SetDeviceTextureAddressU(int mode, int sampler) { return AddressDirection(0, mode, sampler, true); }
int SetDeviceTextureAddressV(int mode, int sampler) { return AddressDirection(1, mode, sampler, true); }
// Unlike U and V, a W change does not mark the states dirty.
int SetDeviceTextureAddressW(int mode, int sampler) { return AddressDirection(2, mode, sampler, false); }

int SetDeviceSamplingMode(int mode) {
  if (D3D.Device == nullptr) return -1;
  if (C.SamplingMode == mode && C.Force == 0) return 0;
  // This flush comes before the range check, so an out-of-range mode that differs from the cached
  // one still draws the batch before returning -1.
  FlushFor(Flush::UnlessForced);
  if (mode < 0 || mode > 2) return -1;
  K_DWORD mag, min, mip;
  FiltersOfMode(mode, &mag, &min, &mip);
  const int count = FilteredSamplerCount();
  // Only the samplers that FilteredSamplerCount covers are updated. Each filter is sent only where
  // it differs, unless Force is set.
  for (int s = 0; s < count; ++s) {
    const K_DWORD sampler = static_cast<K_DWORD>(s);
    if (C.MagFilter[s] != mag || C.Force != 0) DeviceSetSamplerState(sampler, K_D3DSAMP_MAGFILTER, mag);
    if (C.MinFilter[s] != min || C.Force != 0) DeviceSetSamplerState(sampler, K_D3DSAMP_MINFILTER, min);
    if (C.MipFilter[s] != mip || C.Force != 0) DeviceSetSamplerState(sampler, K_D3DSAMP_MIPFILTER, mip);
    C.MagFilter[s] = mag;
    C.MinFilter[s] = min;
    C.MipFilter[s] = mip;
  }
  C.SamplingMode = mode;
  C.StatesDirty = 1;
  return 0;
}

int SetDeviceMaxAnisotropy(int value) {
  if (D3D.Device == nullptr) return -1;
  // Zero or negative values become 1.
  if (value <= 0) value = 1;
  if (C.MaxAnisotropyValue == value && C.Force == 0) return 0;
  FlushVertexBatch(0);
  const int count = FilteredSamplerCount();
  for (int s = 0; s < count; ++s) {
    if (C.MaxAnisotropy[s] != static_cast<K_DWORD>(value) || C.Force != 0)
      DeviceSetSamplerState(static_cast<K_DWORD>(s), K_D3DSAMP_MAXANISOTROPY, static_cast<K_DWORD>(value));
    C.MaxAnisotropy[s] = static_cast<K_DWORD>(value);
  }
  C.MaxAnisotropyValue = value;
  C.StatesDirty = 1;
  return 0;
}

int SetDeviceTextureTransform(int stage, int on, const K_D3DMATRIX* matrix) {
  // Without a device there is nothing to send to.
  if (D3D.Device == nullptr || stage < -1 || stage > 3) return -1;
  FlushVertexBatch(0);
  const int first = stage < 0 ? 0 : stage, last = stage < 0 ? 3 : stage;
  for (int s = first; s <= last; ++s) {
    // With -1 all four stages are sent, with no device-capability test and no skipping of stages
    // that are off.
    if (stage >= 0) {
      // One stage: only one the device has, and only when it is on or turns off.
      if (s >= DeviceCaps.TextureBlendStages) break;
      if (on == 0 && C.TextureTransformOn[s] == 0 && C.Force == 0) continue;
    }
    DeviceSetTextureStageState(static_cast<K_DWORD>(s), K_D3DTSS_TEXTURETRANSFORMFLAGS,
                                     on != 0 ? K_D3DTTFF_COUNT3 : K_D3DTTFF_DISABLE);
    // A null matrix changes only the on/off flag and keeps the stage's previous matrix.
    if (matrix != nullptr) {
      DeviceSetTransform(K_D3DTS_TEXTURE0 + static_cast<K_DWORD>(s), matrix);
      C.TextureTransform[s] = *matrix;
    }
    C.TextureTransformOn[s] = on != 0 ? 1 : 0;
  }
  return 0;
}

// Gives stage s texture coordinate set s, for as many stages as the device has, at most 8.
int ResetStageTexCoordIndices() {
  if (D3D.Device == nullptr) return -1;
  const int stages = std::min(DeviceCaps.TextureBlendStages, 8);
  for (int s = 0; s < stages; ++s) {
    if (C.Stages[s].TexCoordIndex == static_cast<K_DWORD>(s) && C.Force == 0) continue;
    DeviceSetTextureStageState(static_cast<K_DWORD>(s), K_D3DTSS_TEXCOORDINDEX, static_cast<K_DWORD>(s));
    C.Stages[s].TexCoordIndex = static_cast<K_DWORD>(s);
  }
  return 0;
}

// ---------------------------------------------------------------------------------------------------------------
// Blend inputs

int SetDrawTexture(K_IDirect3DTexture9* texture) {
  // There is no device test. Only a change between no texture and a texture marks the blend
  // set-up, while a change from one texture to another marks just TextureChanged.
  if (C.Texture == texture && C.Force == 0) return 0;
  FlushFor(Flush::UnlessForced);
  if ((C.Texture == nullptr) != (texture == nullptr)) C.BlendChanged = 1;
  C.Texture = texture;
  C.TextureChanged = 1;
  C.StatesDirty = 1;
  return 0;
}

int SetBlendTexture(K_IDirect3DTexture9* texture, int width, int height) {
  if (C.BlendTexture == texture && C.Force == 0) return 0;
  FlushFor(Flush::UnlessForced);
  if ((C.BlendTexture == nullptr) != (texture == nullptr)) C.BlendChanged = 1;
  C.BlendTexture = texture;
  C.BlendWidth = static_cast<float>(width);
  C.BlendHeight = static_cast<float>(height);
  // A zero size gives an inverse of 0 rather than a division by zero.
  C.BlendWidthInv = width != 0 ? 1.0f / static_cast<float>(width) : 0.0f;
  C.BlendHeightInv = height != 0 ? 1.0f / static_cast<float>(height) : 0.0f;
  C.TextureChanged = 1;
  C.StatesDirty = 1;
  return 0;
}

int SetBlendGraphicTypeInput(const int* params, int type) {
  // Type 0 compares and stores one parameter, type 1 two, and any other type none.
  const int count = type == 0 ? 1 : type == 1 ? 2 : 0;
  bool equal = C.BlendGraphicType == type;
  for (int i = 0; i < count; ++i) equal = equal && C.BlendGraphicParam[i] == params[i];
  if (equal && C.Force == 0) return 0;
  FlushFor(Flush::UnlessForced);
  C.BlendGraphicType = type;
  for (int i = 0; i < count; ++i) C.BlendGraphicParam[i] = params[i];
  C.StatesDirty = 1;
  C.BlendChanged = 1;
  return 0;
}

int SetBlendModeInput(int mode, int alphaTest, int alphaBlend) {
  if (C.BlendMode == mode && C.AlphaTestTransparency == alphaTest && C.AlphaBlendTransparency == alphaBlend &&
      C.Force == 0)
    return 0;
  // Flushes even while Force is set, unlike the UnlessForced setters.
  FlushVertexBatch(0);
  C.BlendMode = mode;
  C.AlphaTestTransparency = alphaTest;
  C.AlphaBlendTransparency = alphaBlend;
  C.StatesDirty = 1;
  C.BlendChanged = 1;
  return 0;
}

int SetIgnoreTextureColorInput(int flag) { return BlendInput(C.IgnoreTextureColor, flag, true); }
int SetColorModulationInput(int flag) { return BlendInput(C.ColorModulation, flag, true); }
int SetAlphaModulationInput(int flag) { return BlendInput(C.AlphaModulation, flag, true); }

int SetUserAlphaTestInput(int reference, int func) {
  if (C.UserAlphaTestRef == reference && C.UserAlphaTestFunc == func && C.Force == 0) return 0;
  FlushVertexBatch(0);
  C.UserAlphaTestRef = reference;
  C.UserAlphaTestFunc = func;
  C.StatesDirty = 1;
  C.BlendChanged = 1;
  return 0;
}

int SetBlendRebuildInput(int bit) {
  // Marks only BlendChanged, not StatesDirty.
  if (C.BlendRebuildBit == bit && C.Force == 0) return 0;
  FlushVertexBatch(0);
  C.BlendRebuildBit = bit;
  C.BlendChanged = 1;
  return 0;
}

// Applies the blend and stages at once, after drawing the batch built under the old set-up. All
// three flags are then set so the next draw also applies them.
int ApplyBlendAndMarkDirty(const void* blendInfo, int userShaderMode, int handleFlag) {
  FlushVertexBatch(0);
  ApplyBlendAndTextureStages(blendInfo, userShaderMode, handleFlag);
  C.BlendChanged = 1;
  C.TextureChanged = 1;
  C.StatesDirty = 1;
  return 0;
}

int SetDeviceZEnableForMask(int value) { return SetDeviceZEnable(value); }

// ---------------------------------------------------------------------------------------------------------------
// Transforms and render targets

int SetDeviceWorldTransform(const Matrix4* matrix) {
  if (D3D.Device == nullptr) return 0;
  const K_D3DMATRIX m = ToDevice(*matrix);
  DeviceSetTransform(K_D3DTS_WORLD, &m);
  WriteFixedShaderConstants(0);
  return 0;
}
int SetDeviceViewTransform(const Matrix4* matrix) {
  if (D3D.Device == nullptr) return 0;
  const K_D3DMATRIX m = ToDevice(*matrix);
  DeviceSetTransform(K_D3DTS_VIEW, &m);
  WriteFixedShaderConstants(0);
  return 0;
}
int SetDeviceProjectionTransform(const Matrix4* matrix) {
  if (D3D.Device == nullptr) return 0;
  const K_D3DMATRIX m = ToDevice(*matrix);
  DeviceSetTransform(K_D3DTS_PROJECTION, &m);
  WriteFixedShaderConstants(0);
  return 0;
}

int SetDeviceRenderTarget(int index, K_IDirect3DSurface9* surface) {
  // Indices outside 0 to kRenderTargetCount − 1, or no device, give -1.
  if (D3D.Device == nullptr || index < 0 || index >= kRenderTargetCount) return -1;
  // Render target 0 is where every draw goes: the device cannot be left without one, and its size gives the
  // viewport.
  if (index == 0 && surface == nullptr) return -1;
  if (C.RenderTargets[index] == surface && C.Force == 0) return 0;
  FlushFor(Flush::UnlessForced);
  EndDeviceScene();
  // On failure the cache still holds the old surface.
  if (K_FAILED(DeviceSetRenderTarget(static_cast<K_DWORD>(index), surface))) return -1;
  C.RenderTargets[index] = surface;
  K_D3DSURFACE_DESC desc{};
  if (index == 0 && K_SUCCEEDED(SurfaceGetDesc(surface, &desc))) {
    // The device gives a new target 0 a viewport and a scissor rectangle of its whole size; the cache follows.
    C.Scissor = K_RECT{0, 0, static_cast<K_LONG>(desc.Width), static_cast<K_LONG>(desc.Height)};
    const K_D3DVIEWPORT9 whole{0, 0, desc.Width, desc.Height, 0.0f, 1.0f};
    SetDeviceViewport(&whole);
  }
  return 0;
}

// ---------------------------------------------------------------------------------------------------------------
// Start values and re-application

int SetDefaultSamplerAndRenderStates() {
  if (D3D.Device == nullptr) return -1;
  if (C.Force == 0) FlushVertexBatch(0);
  for (K_DWORD s = 0; s < 4; ++s) {
    DeviceSetSamplerState(s, K_D3DSAMP_ADDRESSU, static_cast<K_DWORD>(C.AddressU[s]));
    DeviceSetSamplerState(s, K_D3DSAMP_ADDRESSV, static_cast<K_DWORD>(C.AddressV[s]));
  }
  // Stage 2 reads coordinate set 1 and stage 3 reads set 0, unlike ResetStageTexCoordIndices,
  // which gives each stage its own index.
  const K_DWORD indices[4] = {0, 1, 1, 0};
  for (K_DWORD s = 0; s < 4; ++s) {
    DeviceSetTextureStageState(s, K_D3DTSS_TEXCOORDINDEX, indices[s]);
    C.Stages[s].TexCoordIndex = indices[s];
  }
  // Only devices that report a temp register get the result argument set to current for stages
  // 0–3.
  if (DeviceCaps.TempRegister != 0) {
    for (K_DWORD s = 0; s < 4; ++s) {
      DeviceSetTextureStageState(s, K_D3DTSS_RESULTARG, K_D3DTA_CURRENT);
      C.Stages[s].ResultArg = K_D3DTA_CURRENT;
    }
  }
  DeviceSetRenderState(K_D3DRS_SHADEMODE, static_cast<K_DWORD>(C.ShadeMode));
  DeviceSetRenderState(K_D3DRS_LIGHTING, static_cast<K_DWORD>(C.Lighting));
  DeviceSetRenderState(K_D3DRS_CULLMODE, K_D3DCULL_NONE);
  DeviceSetRenderState(K_D3DRS_DITHERENABLE, 0);
  if (D3DSettings.ProgrammableShaders != 0) {
    const float vs0[4] = {0, 1, 0, 0}, ps0[4] = {0, 0.5f, 1, 2};
    // Held in bank 0 of the constant store, so that a higher bank that borrows c0 hands these back when it is
    // cleared.
    WriteShaderConstants(&ShaderConstants, kVertexFloatConstants, 0, 0, vs0, 1, 1);
    WriteShaderConstants(&ShaderConstants, kPixelFloatConstants, 0, 0, ps0, 1, 1);
  }
  // Unbinding a shader also forgets the declaration.
  if (C.VertexShader != nullptr) {
    DeviceSetVertexShader(nullptr);
    C.VertexShader = nullptr;
    C.Declaration = nullptr;
  }
  if (C.PixelShader != nullptr) {
    DeviceSetPixelShader(nullptr);
    C.PixelShader = nullptr;
    C.PixelShaderFromBlend = 0;
    C.StatesDirty = 1;
  }
  // With 0 cached, the next draw always sends its FVF.
  C.Fvf = 0;
  C.UserConstantSelection[0] = C.UserConstantSelection[1] = 0;
  return 0;
}

int InitializeDeviceStateAndBatches() {
  if (D3D.Device == nullptr) return -1;
  DrawSettings& draw = GraphicsBase.Draw;
  // Zero addresses in the draw settings are replaced by clamp in the settings themselves, so the
  // cache copied from them below matches what was sent.
  for (int s = 0; s < kSamplerCount; ++s) {
    if (draw.TextureAddressU[s] == 0) draw.TextureAddressU[s] = K_D3DTADDRESS_CLAMP;
    if (draw.TextureAddressV[s] == 0) draw.TextureAddressV[s] = K_D3DTADDRESS_CLAMP;
    if (draw.TextureAddressW[s] == 0) draw.TextureAddressW[s] = K_D3DTADDRESS_CLAMP;
    DeviceSetSamplerState(static_cast<K_DWORD>(s), K_D3DSAMP_ADDRESSU, static_cast<K_DWORD>(draw.TextureAddressU[s]));
    DeviceSetSamplerState(static_cast<K_DWORD>(s), K_D3DSAMP_ADDRESSV, static_cast<K_DWORD>(draw.TextureAddressV[s]));
    DeviceSetSamplerState(static_cast<K_DWORD>(s), K_D3DSAMP_ADDRESSW, static_cast<K_DWORD>(draw.TextureAddressW[s]));
  }
  for (int s = 0; s < 8; ++s) {
    K_DWORD mag = C.MagFilter[s], min = C.MinFilter[s], mip = C.MipFilter[s];
    // Mode 0 sets all three filters to point and mode 1 to linear. Mode 2 sets anisotropic
    // magnification and minification with linear mip, and any other mode keeps the cached filters.
    if (C.SamplingMode == 0 || C.SamplingMode == 1) {
      mag = min = mip = C.SamplingMode == 0 ? K_D3DTEXF_POINT : K_D3DTEXF_LINEAR;
    } else if (C.SamplingMode == 2) {
      mag = min = K_D3DTEXF_ANISOTROPIC;
      mip = K_D3DTEXF_LINEAR;
    }
    DeviceSetSamplerState(static_cast<K_DWORD>(s), K_D3DSAMP_MAGFILTER, mag);
    DeviceSetSamplerState(static_cast<K_DWORD>(s), K_D3DSAMP_MINFILTER, min);
    DeviceSetSamplerState(static_cast<K_DWORD>(s), K_D3DSAMP_MIPFILTER, mip);
    C.MagFilter[s] = mag;
    C.MinFilter[s] = min;
    C.MipFilter[s] = mip;
    C.MaxAnisotropy[s] = 1;
  }
  const struct {
    K_D3DRENDERSTATETYPE State;
    K_DWORD Value;
  } states[] = {{K_D3DRS_CULLMODE, K_D3DCULL_NONE},
                {K_D3DRS_LIGHTING, 1},
                {K_D3DRS_SHADEMODE, K_D3DSHADE_FLAT},
                {K_D3DRS_DITHERENABLE, 0},
                {K_D3DRS_SPECULARENABLE, 1},
                {K_D3DRS_AMBIENTMATERIALSOURCE, K_D3DMCS_MATERIAL},
                {K_D3DRS_NORMALIZENORMALS, 1},
                {K_D3DRS_FOGENABLE, 0},
                {K_D3DRS_FOGVERTEXMODE, 0},
                {K_D3DRS_FOGCOLOR, 0},
                {K_D3DRS_FOGSTART, FloatBits(0.0f)},
                {K_D3DRS_FOGEND, FloatBits(1.0f)}};
  for (const auto& s : states) DeviceSetRenderState(s.State, s.Value);
  // The material cache starts as whatever the device reports, so the first SetDeviceMaterial
  // compares against real device state.
  DeviceGetMaterial(&C.Material);
  std::memset(C.Lights, 0, sizeof C.Lights);
  std::memset(C.LightEnabled, 0, sizeof C.LightEnabled);
  C.HighestLight = 0;
  C.StagesInUse = 0;
  for (TextureStageCache& s : C.Stages) s = TextureStageCache{0, 0};
  // The viewport cache assumes the whole screen, though no viewport is sent here.
  C.Viewport = K_D3DVIEWPORT9{0, 0, static_cast<K_DWORD>(Screen.ScreenWidth), static_cast<K_DWORD>(Screen.ScreenHeight),
                              0.0f, 1.0f};
  // With -1 cached, a first call with any other parameter counts as a change.
  C.BlendGraphicParam[0] = C.BlendGraphicParam[1] = -1;
  C.UserAlphaTestFunc = -1;
  C.UserAlphaTestRef = 0;
  C.ZEnable = 1;
  C.ZWriteEnable = 0;
  C.ZFunc = K_D3DCMP_LESSEQUAL;
  C.DepthBias = 0;
  C.FillMode = K_D3DFILL_SOLID;
  C.BlendMode = C.AlphaTestTransparency = C.AlphaBlendTransparency = 0;
  C.ColorModulation = C.AlphaModulation = C.IgnoreTextureColor = 0;
  C.BlendChanged = 1;
  // Cleared here, but BeginDeviceScene below sets it again.
  C.TextureChanged = 0;
  C.CullMode = 0;
  C.SpecularEnable = 1;
  for (int s = 0; s < kSamplerCount; ++s) {
    C.AddressU[s] = draw.TextureAddressU[s];
    C.AddressV[s] = draw.TextureAddressV[s];
    C.AddressW[s] = draw.TextureAddressW[s];
  }
  C.FogStart = FloatBits(0.0f);
  C.FogEnd = FloatBits(1.0f);
  C.FogColor = 0;
  C.FogMode = 0;
  C.FogEnable = 0;
  C.Lighting = 1;
  // 3 is a value no setter accepts, so any valid mode requested later differs from the cache and
  // is sent.
  C.SamplingMode = 3;
  C.MaxAnisotropyValue = 1;
  std::memset(C.RenderTargets, 0, sizeof C.RenderTargets);
  C.RenderTargets[0] = D3D.BackBuffer;
  // Cleared so that BeginDeviceScene below opens a new scene.
  D3D.InScene = 0;
  C.Texture = nullptr;
  C.BlendTexture = nullptr;
  C.BlendGraphicType = 0;
  C.ShadeMode = K_D3DSHADE_FLAT;
  C.StatesDirty = 1;

  // The batch: pre-filled z and rhw (and layout 2's white specular), then one point at the top-left corner that
  // the first flush draws.
  const float z = 0.0f, rhw = 1.0f;
  const K_DWORD white = 0xFFFFFFFF;
  unsigned char* buffers[3] = {Batch2D0, Batch2D1, Batch2D2};
  for (int layout = 0; layout < 3; ++layout) {
    const BatchLayoutInfo& info = BatchLayouts[layout];
    for (int i = 0; i < info.Capacity; ++i) {
      // z sits at byte 8, rhw at byte 12, and layout 2's specular at byte 20. A writer that fills
      // only x and y, as below, still leaves z = 0 and rhw = 1.
      unsigned char* v = buffers[layout] + i * info.Stride;
      std::memcpy(v + 8, &z, 4);
      std::memcpy(v + 12, &rhw, 4);
      if (layout == 2) std::memcpy(v + 20, &white, 4);
    }
  }
  VertexBatch.Buffers[0] = Batch2D0;
  VertexBatch.Buffers[1] = Batch2D1;
  VertexBatch.Buffers[2] = Batch2D2;
  VertexBatch.Buffers[3] = Batch3D;
  VertexBatch.Buffers[4] = Batch3D;
  VertexBatch.Buffers[5] = nullptr;
  VertexBatch.Count = 0;
  VertexBatch.Dimension = 0;
  // The batch starts in layout 1 with a point list, so the reservation below matches and does not
  // flush. The one point at (0, 0) stays pending until the first flush draws it.
  VertexBatch.Layout = 1;
  VertexBatch.PrimitiveType = K_D3DPT_POINTLIST;
  VertexBatch.Write = Batch2D1;

  // Forced re-application comes before the scene opens and the states are applied, so every state
  // is sent once.
  ForceReapplyDeviceStates();
  BeginDeviceScene();
  ApplyDrawStates(nullptr, 0);
  unsigned char* v = ReserveBatchVertices(1, K_D3DPT_POINTLIST);
  const float origin[2] = {0.0f, 0.0f};
  std::memcpy(v, origin, 8);
  return 0;
}

int ReapplyDeviceStatesAfterReset() {
  if (D3D.Device == nullptr) return -1;
  // Pending vertices are discarded without drawing and the write pointer returns to the start of
  // the current slot.
  VertexBatch.Count = 0;
  VertexBatch.Write = VertexBatch.Buffers[VertexBatch.Dimension * 3 + VertexBatch.Layout];
  C.Texture = nullptr;
  // While Force is set, every setter below sends what the cache holds even when equal, and
  // UnlessForced flushes are skipped.
  C.Force = 1;
  DeviceSetRenderState(K_D3DRS_DITHERENABLE, 0);
  C.StatesDirty = C.BlendChanged = 1;
  const int sampling = C.SamplingMode;
  SetDeviceCullMode(C.CullMode);
  SetDeviceSamplingMode(sampling);
  SetDeviceShadeMode(C.ShadeMode);
  SetDeviceMaxAnisotropy(C.MaxAnisotropyValue);
  SetDeviceCullMode(C.CullMode);
  for (int s = 0; s < 8; ++s) {
    SetDeviceTextureAddressU(C.AddressU[s], s);
    SetDeviceTextureAddressV(C.AddressV[s], s);
    SetDeviceTextureAddressW(C.AddressW[s], s);
  }
  // Uses the single-stage path, so stages beyond the device's count are skipped and stages that
  // are off send nothing.
  for (int s = 0; s < 4; ++s) SetDeviceTextureTransform(s, C.TextureTransformOn[s], &C.TextureTransform[s]);
  SetDeviceFogEnable(C.FogEnable);
  SetDeviceFogMode(C.FogMode);
  SetDeviceFogColor(C.FogColor);
  SetDeviceFogRange(C.FogStart, C.FogEnd);
  SetDeviceFogDensity(C.FogDensity);
  SetDeviceZEnable(C.ZEnable);
  SetDeviceZWriteEnable(C.ZWriteEnable);
  SetDeviceZFunction(C.ZFunc);
  SetDeviceDepthBias(C.DepthBias);
  SetDeviceFillMode(C.FillMode);
  FlushVertexBatch(0);
  SetDeviceWorldTransform(&GraphicsBase.World);
  SetDeviceViewTransform(&GraphicsBase.ViewTransform);
  SetProjectionTransform(&GraphicsBase.ProjectionTransform);
  const K_D3DMATERIAL9 material = C.Material;
  SetDeviceMaterial(&material);
  SetDeviceSpecularEnable(C.SpecularEnable);
  SetDeviceDiffuseMaterialSource(C.DiffuseMaterialSource);
  SetDeviceSpecularMaterialSource(C.SpecularMaterialSource);
  K_D3DCOLOR ambient = 0;
  // Rebuilds 0xAARRGGBB from the float cache: {1, 0, 0, 0.502} gives 0x80FF0000, since 0.502 × 255
  // truncates to 128.
  const int shifts[4] = {16, 8, 0, 24};
  for (int i = 0; i < 4; ++i)
    ambient |= static_cast<K_D3DCOLOR>(static_cast<int>(C.Ambient[i] * 255.0f) & 0xFF) << shifts[i];
  SetDeviceAmbient(ambient);
  SetDeviceLighting(C.Lighting);
  for (int i = 0; i < 256; ++i) {
    // Lights never enabled and never described (type 0) are skipped.
    if (C.LightEnabled[i] == 0 && C.Lights[i].Type == 0) continue;
    const K_D3DLIGHT9 light = C.Lights[i];
    SetDeviceLight(&light, i);
    SetDeviceLightEnable(i, C.LightEnabled[i]);
  }
  const K_RECT& area = GraphicsBase.Draw.DrawArea;
  // The viewport comes from the draw area, not from the cached viewport.
  SetDeviceViewportRect(area.left, area.top, area.right, area.bottom);
  const K_RECT scissor = C.Scissor;
  SetDeviceScissorRect(&scissor);
  const int stages = std::min(DeviceCaps.TextureBlendStages, 8);
  for (int s = 0; s < stages; ++s) {
    DeviceSetTextureStageState(static_cast<K_DWORD>(s), K_D3DTSS_TEXCOORDINDEX, static_cast<K_DWORD>(s));
    C.Stages[s].TexCoordIndex = static_cast<K_DWORD>(s);
  }
  ApplyBlendAndTextureStages(nullptr, 0, 0);
  ForceReapplyDeviceStates();
  // Force is cleared last, after the forced reapply, so later setters compare against the cache
  // again.
  C.Force = 0;
  return 0;
}

// ---------------------------------------------------------------------------------------------------------------
// The vertex batch

int PrimitiveCountOf(int type, int n) {
  switch (type) {
    case K_D3DPT_POINTLIST: return n;
    case K_D3DPT_LINELIST: return n / 2;
    case K_D3DPT_LINESTRIP: return n - 1;
    case K_D3DPT_TRIANGLELIST: return n / 3;
    case K_D3DPT_TRIANGLESTRIP:
    case K_D3DPT_TRIANGLEFAN: return n - 2;
    default: return 0;
  }
}

namespace {

int RunFlushRequest(MainThreadRequest*) { return FlushVertexBatch(0); }

}  // namespace

int FlushVertexBatch(int fromLoaderThread) {
  // Only a loader thread posts; the main thread flushes itself (posting there would wait for itself).
  if (fromLoaderThread != 0 && IsMainThread() == 0) {
    MainThreadRequest request{};
    request.Function = RunFlushRequest;
    return PostMainThreadRequest(&request);
  }
  if (D3D.Device == nullptr) return -1;
  VertexBatchState& b = VertexBatch;
  const int slot = b.Dimension * 3 + b.Layout;
  // With the main window closed, or when the blend set-up draws nothing, the vertices are dropped
  // but the batch is still emptied.
  if (b.Count > 0 && IsMainWindowClosed() == 0) {
    BeginDeviceScene();
    const int primitives = PrimitiveCountOf(b.PrimitiveType, b.Count);
    // A primitive count of 0 (a strip of one vertex) has nothing to draw.
    if (BlendSetUpIsInvisible() == 0 && primitives > 0) {
      const K_DWORD fvf = BatchLayouts[slot].Fvf;
      if (C.Fvf != fvf) {
        DeviceSetFVF(fvf);
        C.Fvf = fvf;
        C.Declaration = nullptr;
      }
      // 3D batch vertices are drawn under an identity world transform, and the program's world
      // transform is sent again afterwards.
      if (b.Dimension == 1) {
        const Matrix4 identity{{{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}}};
        SetDeviceWorldTransform(&identity);
      }
      DeviceDrawPrimitiveUP(b.PrimitiveType, static_cast<K_UINT>(primitives), b.Buffers[slot],
                                  static_cast<K_UINT>(BatchLayouts[slot].Stride));
      if (b.Dimension == 1) SetDeviceWorldTransform(&GraphicsBase.World);
    }
  }
  b.Count = 0;
  b.Write = b.Buffers[slot];
  return 0;
}

void FlushVertexBatchNow() { FlushVertexBatch(0); }

unsigned char* ReserveBatchVertices(int count, int type) {
  VertexBatchState& b = VertexBatch;
  const BatchLayoutInfo& layout = BatchLayouts[b.Layout];
  // A 3D batch, a different primitive type, or an overflow flushes and starts a new 2D batch in
  // the current layout. The test uses >=, so layout 0 (capacity 2304) holds 383 rectangles (2298
  // vertices) and the 384th flushes first.
  if (b.Dimension != 0 || b.PrimitiveType != type || b.Count + count >= layout.Capacity) {
    FlushVertexBatch(0);
    b.Dimension = 0;
    b.PrimitiveType = type;
    b.Count = 0;
    b.Write = b.Buffers[b.Layout];
  }
  // The caller must fill all count vertices at the returned address, because Count already
  // includes them.
  unsigned char* at = b.Write;
  b.Count += count;
  b.Write += count * layout.Stride;
  return at;
}

// Neither flushes nor resets Count, so a caller with pending vertices in another layout must flush
// first, as BeginRectangle does.
void SelectBatchLayout(int layout) {
  VertexBatch.Layout = layout;
  VertexBatch.Write = VertexBatch.Buffers[VertexBatch.Dimension * 3 + layout];
}
