// The Direct3D object and device: creating them with the retry ladder, reading the device's capabilities, choosing
// the texture and depth formats of this device, measuring how the back buffer is best read, the default depth
// buffer, the multisample level and shader model queries, the pixel layouts of Direct3D formats, and the release
// of all of it. Every failing step releases what it made, so a fall-back to software leaves no object alive.
//
// Dependencies: the log, the window state and window calls, memory images (default colour type), the matrix
// builders' screen size, the timer, the state cache (shader and FVF bindings forgotten at device creation).
#include <algorithm>
#include <cstring>
#include <mutex>

#include "Library/Main/KvGraphicFilter.h"
#include "Library/Main/KvGraphics.h"
#include "Library/Main/KvGraphicsDevice.h"
#include "Library/Main/KvGraphicsDeviceCalls.h"
#include "Library/Main/KvGraphicsInternal.h"
#include "Library/Main/KvGraphicsStageSetup.h"
#include "Library/Main/KvLog.h"
#include "Library/Main/KvMath.h"
#include "Library/Main/KvTimer.h"
#include "Library/Main/KvWinApi.h"
#include "Library/Main/Windows/KvWindow.h"
#include "Library/Main/Windows/KvWindowState.h"

// Shared state for the device: the Direct3D object, the device, its swap chain, back buffer and
// depth surface. The Ex pointers hold the same objects as the plain ones, so the release functions
// only clear them and never release them a second time.
Direct3DObjectsState D3D;
Direct3DDeviceSettingsState D3DSettings;
DeviceCapabilitiesState DeviceCaps;
// Filled by ChooseDeviceFormats. Slots 0..5 are texture colour formats, 6..10 block-compressed
// formats or their fall-backs, 11..24 draw-target formats, and 25 and 26 are copies picked by the
// screen depth. A draw-target slot holds 0 when none of its candidates passed the check.
K_D3DFORMAT TextureFormatTable[kTextureFormatTableSize];
// Indexed 0, 1 and 2 for 16, 24 and 32-bit depth requests, as CreateDefaultDepthBuffer maps
// ZBufferBits onto them.
K_D3DFORMAT DepthFormatTable[3];
// Read from the back buffer surface in SetUpCreatedDevice. Every format check and the read-back
// benchmark pass it as the adapter format, so it must be set before ChooseDeviceFormats runs.
K_D3DFORMAT BackBufferFormat = K_D3DFMT_UNKNOWN;

namespace {

// Uses the configured adapter only once one has been chosen; otherwise it falls back to adapter 0,
// the default adapter.
K_UINT Adapter() { return D3DSettings.AdapterChosen != 0 ? D3DSettings.Adapter : 0; }

template <typename T>
void ReleaseAndClear(T*& object) {
  // Accepts a null pointer and always leaves it null, so the cleanup paths can call it again on
  // objects that are already gone.
  if (object != nullptr) ReleaseComObject(object);
  object = nullptr;
}

// Takes a colour depth as the screen's, with the memory images' default colour type following it.
void TakeColorDepth(int bits) {
  // Any depth other than 32, such as 16 or 24, gives the memory images the R5G6B5 type.
  Screen.ColorBitDepth = bits;
  SetMemImgDefaultFormat(bits == 32 ? MEMIMG_COLOR_X8R8G8B8 : MEMIMG_COLOR_R5G6B5);
}

void TakeScreenSize(int width, int height) {
  // The window size is forced equal to the screen size, and the matrix builders' aspect follows.
  // The retry ladder in SetUpCreatedDevice depends on this.
  Screen.ScreenWidth = Screen.WindowWidth = width;
  Screen.ScreenHeight = Screen.WindowHeight = height;
  SetMatrixAspectScreenSize(width, height);
}

K_D3DCOLOR ClearColor() {
  // Only the low byte of each channel is kept and alpha stays 0. For example, R=255, G=128, B=0
  // gives 0x00FF8000, and R=300 would wrap to 44.
  return static_cast<K_D3DCOLOR>((Screen.ClearR & 0xFF) << 16 | (Screen.ClearG & 0xFF) << 8 | (Screen.ClearB & 0xFF));
}

bool EarlyDisplayModeChange() {
  // Only for full screen, on an OS version code at or above the threshold, and when a present
  // source rectangle or the 320x240 emulation is in use. In that case the display mode has already
  // been changed elsewhere.
  return IsWindowedMode() == 0 && WinState.OsVersionCode >= 0x108 &&
         (GraphicsDisplay.PresentSourceRectSet != 0 || Screen.Emulate320x240 != 0);
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------------
// Release

int ReleaseDirect3DDevice() {
  // The swap chain was fetched from the device, so it is let go before the device itself.
  ReleaseAndClear(D3D.SwapChain);
  if (D3D.Device != nullptr) {
    WriteLogText("Direct3DDevice9 の解放 2\n");
    ReleaseComObject(D3D.Device);
  }
  D3D.Device = nullptr;
  // DeviceEx is the same object as Device when the Ex path made it, so clearing it is enough.
  D3D.DeviceEx = nullptr;
  // Cached stage states describe what was sent to the device just released, so they are forgotten
  // here.
  ForgetSentStageStates();
  return 0;
}

int ReleaseDirect3DObject() {
  ReleaseAndClear(D3D.Direct3D);
  // Direct3DEx aliases Direct3D, so it is only cleared.
  D3D.Direct3DEx = nullptr;
  return 0;
}

// ---------------------------------------------------------------------------------------------------------------
// The Direct3D object

int CreateDirect3DObject() {
  // A second call first drops the earlier object, so repeated creation keeps at most one alive.
  ReleaseDirect3DObject();
  // CreateDirect3DDevice sets NoExtendedInterface when an Ex device cannot be made. The next
  // creation then skips straight to the plain interface.
  if (D3DSettings.NoExtendedInterface == 0) {
    WriteLogText("IDirect3D9Ex オブジェクトを取得します.... ");
    using Create9Ex = K_HRESULT (*)(K_UINT, K_IDirect3D9Ex**);
    auto create9Ex =
        reinterpret_cast<Create9Ex>(K_GetProcAddress(GraphicsDisplay.Direct3DLibrary, "Direct3DCreate9Ex"));
    K_IDirect3D9Ex* extended = nullptr;
    // A failure here is silent: the plain interface is asked next.
    if (create9Ex != nullptr && K_SUCCEEDED(create9Ex(K_D3D_SDK_VERSION, &extended)) && extended != nullptr) {
      // The single reference is stored in both fields. Only Direct3D is ever released.
      D3D.Direct3D = extended;
      D3D.Direct3DEx = extended;
    }
  }
  if (D3D.Direct3D == nullptr) {
    WriteLogText("IDirect3D9 オブジェクトを取得します.... ");
    using Create9 = K_IDirect3D9* (*)(K_UINT);
    auto create9 = reinterpret_cast<Create9>(K_GetProcAddress(GraphicsDisplay.Direct3DLibrary, "Direct3DCreate9"));
    // The result is whatever WriteLogText returns, and Direct3D stays null, so SetUpCreatedDevice
    // refuses to run.
    if (create9 == nullptr) return WriteLogText("Direct3DCreate9 APIのアドレス取得に失敗しました\n");
    D3D.Direct3D = create9(K_D3D_SDK_VERSION);
    if (D3D.Direct3D == nullptr) return WriteLogText("IDirect3D9 オブジェクトの取得に失敗しました\n");
  }
  WriteLogText("成功\n");
  return 0;
}

// ---------------------------------------------------------------------------------------------------------------
// Multisampling and the shader model

int FindMultisampleLevel(K_D3DFORMAT format, int* type, K_DWORD* quality, int strict) {
  // With no object, the type and quality are zeroed. A strict caller is told -1; any other caller
  // is told the request was met with no multisampling.
  if (D3D.Direct3D == nullptr) {
    *type = 0;
    *quality = 0;
    return strict != 0 ? -1 : 0;
  }
  // Multisample support can differ between windowed and full-screen use, so the current mode is
  // passed with each check.
  const K_BOOL windowed = IsWindowedMode() != 0 ? 1 : 0;
  // A check that succeeds with no quality level reports a type the format cannot have: it counts as refused.
  auto supported = [&](K_D3DFORMAT f, K_DWORD* levels) {
    *levels = 0;
    const K_HRESULT hr = D3D.Direct3D->CheckDeviceMultiSampleType(
        Adapter(), K_D3DDEVTYPE_HAL, f, windowed, static_cast<K_D3DMULTISAMPLE_TYPE>(*type), levels);
    return K_SUCCEEDED(hr) && *levels > 0;
  };
  K_DWORD levels[2] = {0, 0};
  // The default depth buffer is made with the same type and quality, so D16 must accept the type
  // as well as the colour format.
  const K_D3DFORMAT formats[2] = {format, K_D3DFMT_D16};
  for (int i = 0; i < 2; ++i) {
    // When not strict, the shared type steps down until the format accepts it. For example, a
    // request of 8 that the format accepts only at 4 is lowered 8, 7, 6, 5, 4, and the D16 check
    // then starts from 4. When strict, the first refusal ends the search.
    while (*type > 0 && !supported(formats[i], &levels[i])) {
      if (strict != 0) {
        *quality = 0;
        return -1;
      }
      --*type;
    }
    // Stepping down to 0 means no multisampling at all, and a quality is meaningless there.
    if (*type <= 0) {
      *type = 0;
      *quality = 0;
      return 0;
    }
  }
  // A check reports how many quality levels there are, and valid qualities run from 0 to that
  // count minus 1. For example, 4 levels for the colour format and 2 for D16 give a highest
  // quality of 1, so a requested quality of 3 is lowered to 1, while 0 is kept.
  const K_DWORD highest = std::min(levels[0], levels[1]) - 1;
  if (highest < *quality) *quality = highest;
  return 0;
}

int QueryShaderModel() {
  // Once a device exists with programmable shaders turned off, no shader model is reported.
  // Without a device, the adapter's HAL caps decide.
  if (D3D.Device != nullptr && D3DSettings.ProgrammableShaders == 0) return 0;
  if (D3D.Direct3D == nullptr) return 0;
  K_D3DCAPS9 caps{};
  if (K_FAILED(Direct3DGetDeviceCaps(Adapter(), K_D3DDEVTYPE_HAL, &caps))) return 0;
  // The mask drops the high word, which marks the shader type, leaving the major version in the
  // high byte and the minor in the low byte: 0x0300 is 3.0.
  const K_DWORD vs = caps.VertexShaderVersion & 0xFFFF, ps = caps.PixelShaderVersion & 0xFFFF;
  if (vs < 0x200 && ps < 0x200) return 0;
  // 300 needs both versions at 3.0 or above. Otherwise 200 is enough if either reaches 2.0. For
  // example, vs 0x300 with ps 0x200 gives 200.
  return vs >= 0x300 && ps >= 0x300 ? 300 : 200;
}

// ---------------------------------------------------------------------------------------------------------------
// The device

int CreateDirect3DDevice() {
  // Zeroed so that every field not set below, such as the auto depth stencil, stays off.
  K_D3DPRESENT_PARAMETERS pp{};
  pp.BackBufferWidth = static_cast<K_UINT>(Screen.ScreenWidth);
  pp.BackBufferHeight = static_cast<K_UINT>(Screen.ScreenHeight);
  K_D3DDISPLAYMODEEX fullScreenMode{};
  bool fullScreenModeUsed = false;
  if (IsWindowedMode() != 0) {
    K_D3DDISPLAYMODE desktop{};
    // A windowed back buffer must match the desktop, and the screen's colour depth is taken from
    // whatever the desktop uses.
    D3D.Direct3D->GetAdapterDisplayMode(Adapter(), &desktop);
    pp.BackBufferFormat = desktop.Format;
    if (desktop.Format == K_D3DFMT_X8R8G8B8) TakeColorDepth(32);
    else if (desktop.Format == K_D3DFMT_R5G6B5 || desktop.Format == K_D3DFMT_X1R5G5B5 ||
             desktop.Format == K_D3DFMT_A1R5G5B5)
      TakeColorDepth(16);
    pp.BackBufferCount = 1;
    pp.Windowed = 1;
    // A setting of 2 leaves composition untouched for a windowed device. In full screen below, a
    // setting of 1 leaves it untouched.
    if (D3DSettings.DesktopComposition != 2) EnableDesktopComposition(1);
  } else {
    // Only 16 and 32 bits have a back buffer format; any other depth fails creation, and the retry
    // ladder's first step then sets 32.
    const int bits = QueryColorBitDepth();
    if (bits == 16) {
      // R5G6B5 is used only if the adapter lists modes for it; otherwise X1R5G5B5.
      pp.BackBufferFormat = D3D.Direct3D->GetAdapterModeCount(Adapter(), K_D3DFMT_R5G6B5) != 0 ? K_D3DFMT_R5G6B5
                                                                                              : K_D3DFMT_X1R5G5B5;
    } else if (bits == 32) {
      pp.BackBufferFormat = K_D3DFMT_X8R8G8B8;
    } else {
      return WriteLogText("非対応のバックバッファービット深度が指定されました\n");
    }
    pp.BackBufferCount = 1;
    if (EarlyDisplayModeChange()) {
      // The desktop already has the mode: the device is a windowed one on it.
      pp.Windowed = 1;
    } else {
      pp.Windowed = 0;
      pp.FullScreen_RefreshRateInHz = static_cast<K_UINT>(Screen.RefreshRate);
      // The first field is the structure's size: six 32-bit fields, 24 bytes. This mode is passed
      // only to CreateDeviceEx, and only for exclusive full screen.
      fullScreenMode = K_D3DDISPLAYMODEEX{24, pp.BackBufferWidth, pp.BackBufferHeight,
                                          static_cast<K_UINT>(Screen.RefreshRate), pp.BackBufferFormat,
                                          K_D3DSCANLINEORDERING_PROGRESSIVE};
      fullScreenModeUsed = true;
      if (D3DSettings.DesktopComposition != 1) {
        EnableDesktopComposition(0);
        if (WinApi.DwmEnableComposition != nullptr) WriteLogText("Desktop Window Manager を無効にしました\n");
      }
    }
  }
  const bool multisample = D3DSettings.MultisampleType != 0;
  // Direct3D requires the discard swap effect for a multisampled back buffer.
  pp.SwapEffect = multisample ? K_D3DSWAPEFFECT_DISCARD : K_D3DSWAPEFFECT_COPY;
  pp.hDeviceWindow = GetDrawTargetWindow();
  pp.PresentationInterval = GetVerticalSyncWait() != 0 ? K_D3DPRESENT_INTERVAL_ONE : K_D3DPRESENT_INTERVAL_IMMEDIATE;
  // A multisampled back buffer cannot be lockable. RunBackBufferReadBenchmark leaves the lock off
  // in that case, for the same reason.
  pp.Flags = multisample ? 0 : K_D3DPRESENTFLAG_LOCKABLE_BACKBUFFER;
  if (multisample) {
    // Not strict, so the settings themselves are lowered to what the adapter accepts.
    // CreateDefaultDepthBuffer later reads the same lowered type and quality.
    FindMultisampleLevel(pp.BackBufferFormat, &D3DSettings.MultisampleType, &D3DSettings.MultisampleQuality, 0);
  } else {
    D3DSettings.MultisampleQuality = 0;
  }
  pp.MultiSampleType = static_cast<K_D3DMULTISAMPLE_TYPE>(D3DSettings.MultisampleType);
  pp.MultiSampleQuality = D3DSettings.MultisampleQuality;

  // These flags go into every creation attempt, whichever vertex processing each one asks for.
  const K_DWORD extraFlags = (D3DSettings.Multithreaded != 0 ? K_D3DCREATE_MULTITHREADED : 0) |
                             (WinState.PreserveFpu != 0 ? K_D3DCREATE_FPU_PRESERVE : 0);
  bool firstAttempt = true;
  // A setting of 1 skips the mixed or software first attempt and goes straight to the software
  // one.
  if (D3DSettings.SoftwareVertexProcessing == 1) {
    D3DSettings.MixedVertexProcessing = 0;
    firstAttempt = false;
  } else {
    K_D3DCAPS9 hal{};
    Direct3DGetDeviceCaps(Adapter(), K_D3DDEVTYPE_HAL, &hal);
    // Mixed processing is tried only if the HAL has both shader versions at 2.0 or above. The HAL
    // vertex version is kept for the log in SetUpCreatedDevice.
    D3DSettings.MixedVertexProcessing =
        (hal.VertexShaderVersion & 0xFFFF) >= 0x200 && (hal.PixelShaderVersion & 0xFFFF) >= 0x200 ? 1 : 0;
    D3DSettings.HalVertexShaderVersion = hal.VertexShaderVersion;
  }
  K_HWND focus = GetEngineWindowHandle();
  K_IDirect3DDevice9* device = nullptr;
  // The Ex path stores the new device both as device and as DeviceEx. The plain path leaves
  // DeviceEx null, which later decides whether the frame latency is set.
  auto create = [&](K_DWORD flags) -> bool {
    if (D3D.Direct3DEx != nullptr) {
      K_IDirect3DDevice9Ex* deviceEx = nullptr;
      const K_HRESULT hr = D3D.Direct3DEx->CreateDeviceEx(Adapter(), K_D3DDEVTYPE_HAL, focus, flags, &pp,
                                                          fullScreenModeUsed ? &fullScreenMode : nullptr, &deviceEx);
      if (K_FAILED(hr) || deviceEx == nullptr) return false;
      device = deviceEx;
      D3D.DeviceEx = deviceEx;
      return true;
    }
    return K_SUCCEEDED(D3D.Direct3D->CreateDevice(Adapter(), K_D3DDEVTYPE_HAL, focus, flags, &pp, &device)) &&
           device != nullptr;
  };
  WriteLogText(D3D.Direct3DEx != nullptr ? "IDirect3DDevice9Ex オブジェクトを取得します.... "
                                         : "IDirect3DDevice9 オブジェクトを取得します.... ");
  bool made = false;
  if (firstAttempt) {
    const K_DWORD processing = D3DSettings.MixedVertexProcessing != 0 ? K_D3DCREATE_MIXED_VERTEXPROCESSING
                                                                      : K_D3DCREATE_SOFTWARE_VERTEXPROCESSING;
    made = create(processing | extraFlags);
    if (made)
      WriteLogText(D3DSettings.MixedVertexProcessing != 0 ? "ハードウエア頂点演算を使用します\n"
                                                          : "ソフトウエア頂点演算を使用します\n");
  }
  // The fall-back attempt always uses software vertex processing, so MixedVertexProcessing is
  // cleared to match.
  if (!made) {
    D3DSettings.MixedVertexProcessing = 0;
    made = create(K_D3DCREATE_SOFTWARE_VERTEXPROCESSING | extraFlags);
    if (made) {
      WriteLogText("ソフトウエア頂点演算を使用します\n");
    } else if (D3D.Direct3DEx != nullptr) {
      // A failed Ex device marks the Ex interface unwanted and returns -2. The -2 bypasses the
      // ladder in SetUpCreatedDevice, which retries only on -1.
      D3DSettings.NoExtendedInterface = 1;
      WriteLogText("Direct3DDevice9Ex の作成に失敗しました\n");
      return -2;
    } else {
      return WriteLogText("Direct3DDevice9 の作成に失敗しました\n");
    }
  }
  // D3D.Device is set only after a successful creation, so every failure above leaves it null.
  D3D.Device = device;
  // Holds the Ex device to one queued frame.
  if (D3D.DeviceEx != nullptr) D3D.DeviceEx->SetMaximumFrameLatency(1);
  DeviceSetRenderState(K_D3DRS_ZENABLE, 1);
  // Each pass clears the back buffer to the clear colour and presents it, so the window shows that
  // colour. The clear after the loop leaves the back buffer cleared for the first frame.
  for (int i = 0; i < 3; ++i) {
    DeviceClear(0, nullptr, K_D3DCLEAR_TARGET, ClearColor(), 1.0f, 0);
    device->Present(nullptr, nullptr, GetDrawTargetWindow(), nullptr);
  }
  DeviceClear(0, nullptr, K_D3DCLEAR_TARGET, ClearColor(), 1.0f, 0);
  // This swap chain is the one ReleaseDirect3DDevice releases first.
  device->GetSwapChain(0, &D3D.SwapChain);
  return 0;
}

int SetUpCreatedDevice() {
  if (D3D.Direct3D == nullptr) return -1;
  // Any earlier device is released first, and the scene flag is reset because a new device is
  // never inside a scene.
  ReleaseDirect3DDevice();
  D3D.InScene = 0;
  // Below shader model 2.0, multisampling is turned off before the device is created.
  if (QueryShaderModel() < 200) {
    D3DSettings.MultisampleType = 0;
    D3DSettings.MultisampleQuality = 0;
  }
  int result = CreateDirect3DDevice();
  if (result == -1) {
    // The ladder: 32 bits, then 800x600, then 1024x768, each keeping what the attempts before it changed.
    const int sizes[2][2] = {{800, 600}, {1024, 768}};
    // Only a result of -1 moves the ladder on. For example, if all three steps fail, the last try
    // is 32-bit at 1024x768, because the depth set by the first step is never undone.
    for (int attempt = 0; attempt < 3 && result == -1; ++attempt) {
      if (attempt == 0) TakeColorDepth(32);
      else TakeScreenSize(sizes[attempt - 1][0], sizes[attempt - 1][1]);
      result = CreateDirect3DDevice();
    }
  }
  // Failures such as -2 from the Ex path are passed to the caller unchanged.
  if (result != 0) return result;
  MeasureRefreshInterval();
  // Bindings cached for the old device would otherwise make the cache skip setting them on the new
  // one.
  StateCache.VertexShader = nullptr;
  StateCache.PixelShader = nullptr;
  StateCache.Declaration = nullptr;
  StateCache.Fvf = 0;
  if (K_FAILED(DeviceGetBackBuffer(0, 0, K_D3DBACKBUFFER_TYPE_MONO, &D3D.BackBuffer))) return -1;
  WriteLogText("成功\n");

  DeviceCapabilitiesState& dc = DeviceCaps;
  DeviceGetDeviceCaps(&dc.Caps);
  // A zero limit is treated as 256, so the size math below never works with 0.
  if (dc.Caps.MaxTextureWidth == 0) dc.Caps.MaxTextureWidth = 256;
  if (dc.Caps.MaxTextureHeight == 0) dc.Caps.MaxTextureHeight = 256;
  // The smaller side bounds a square texture. For example, 4096x2048 gives 2048.
  dc.MaxTextureSize = std::min(dc.Caps.MaxTextureWidth, dc.Caps.MaxTextureHeight);
  // Capped at the number of draw targets this code keeps.
  dc.RenderTargetCount = static_cast<int>(std::min<K_DWORD>(dc.Caps.NumSimultaneousRTs, kRenderTargetCount));
  dc.TextureBlendStages = static_cast<int>(dc.Caps.MaxTextureBlendStages);
  // Bit 10 matches D3DPMISCCAPS_TSSARGTEMP and bit 11 matches D3DPMISCCAPS_BLENDOP.
  dc.TempRegister = (dc.Caps.PrimitiveMiscCaps >> 10) & 1;
  dc.BlendOperation = (dc.Caps.PrimitiveMiscCaps >> 11) & 1;
  // Bit 8 matches D3DPTEXTURECAPS_NONPOW2CONDITIONAL and bit 1 matches D3DPTEXTURECAPS_POW2.
  dc.NonPow2Conditional = (dc.Caps.TextureCaps >> 8) & 1;
  dc.Pow2Only = (dc.Caps.TextureCaps >> 1) & 1;
  dc.MaxPrimitiveCount = dc.Caps.MaxPrimitiveCount;
  GraphicLimits.MaxTextureWidth = static_cast<int>(dc.Caps.MaxTextureWidth);
  GraphicLimits.MaxTextureHeight = static_cast<int>(dc.Caps.MaxTextureHeight);
  GraphicLimits.PowerOfTwoOnly = dc.Pow2Only;
  GraphicLimits.ConditionalNonPowerOfTwo = dc.NonPow2Conditional;
  // Bit 5 matches D3DPTEXTURECAPS_SQUAREONLY.
  GraphicLimits.SquareOnly = (dc.Caps.TextureCaps >> 5) & 1;
  // All four flags are cleared first, so a software vertex processing setting leaves every one of
  // them at 0.
  D3DSettings.VertexShader20 = D3DSettings.PixelShader20 = D3DSettings.VertexShader30 = D3DSettings.PixelShader30 = 0;
  if (D3DSettings.SoftwareVertexProcessing == 0) {
    const K_DWORD vs = dc.Caps.VertexShaderVersion & 0xFFFF, ps = dc.Caps.PixelShaderVersion & 0xFFFF;
    D3DSettings.VertexShader20 = vs >= 0x200 ? 1 : 0;
    D3DSettings.PixelShader20 = ps >= 0x200 ? 1 : 0;
    if (vs >= 0x300 && ps >= 0x300) D3DSettings.VertexShader30 = D3DSettings.PixelShader30 = 1;
  }
  // 255 is none of the D3DMCS material source values, so any real setting differs from the cached
  // one.
  StateCache.DiffuseMaterialSource = 255;
  StateCache.SpecularMaterialSource = 255;
  StateCache.StatesDirty = 1;

  K_D3DADAPTER_IDENTIFIER9 identifier{};
  Direct3DGetAdapterIdentifier(0, 0, &identifier);
  WriteLogFormat("Driver:%s  Description:%s", identifier.Driver, identifier.Description);
  K_D3DSURFACE_DESC desc{};
  SurfaceGetDesc(D3D.BackBuffer, &desc);
  BackBufferFormat = desc.Format;
  // An unrecognised format is logged by its number, and the format line then shows an empty name.
  const char* name = "";
  if (desc.Format == K_D3DFMT_X8R8G8B8) name = "D3DFMT_X8R8G8B8";
  else if (desc.Format == K_D3DFMT_R5G6B5) name = "D3DFMT_R5G6B5";
  else if (desc.Format == K_D3DFMT_X1R5G5B5) name = "D3DFMT_X1R5G5B5";
  else WriteLogFormat("バックバッファが対応していないフォーマット %d です", static_cast<int>(desc.Format));
  WriteLogFormat("画面のフォーマットは %s です", name);
  // ChooseDeviceFormats needs BackBufferFormat, set just above. Its failure makes the whole setup
  // fail.
  if (ChooseDeviceFormats() != 0) return -1;

  WriteLogFormat("一度に描画できるプリミティブの最大数:%d", static_cast<int>(dc.Caps.MaxPrimitiveCount));
  WriteLogFormat("対応している最大頂点インデックス:%d", static_cast<int>(dc.Caps.MaxVertexIndex));
  WriteLogFormat("同時にレンダリングできるバッファの数:%d", dc.RenderTargetCount);
  WriteLogFormat("最大テクスチャサイズ　幅:%d 高さ:%d", static_cast<int>(dc.Caps.MaxTextureWidth),
                 static_cast<int>(dc.Caps.MaxTextureHeight));
  WriteLogFormat("テクスチャステージテンポラリレジスタ：%s", dc.TempRegister != 0 ? "使用可" : "使用不可");
  WriteLogFormat("減算合成のハードウェア対応：%s", dc.BlendOperation != 0 ? "ネイティブ" : "エミュレート");
  const unsigned deviceVs = dc.Caps.VertexShaderVersion & 0xFFFF;
  // With mixed processing, the device caps hold the hardware version. With software processing,
  // they hold the emulated version, and the hardware one comes from the HAL caps saved at
  // creation.
  if (D3DSettings.MixedVertexProcessing != 0) {
    WriteLogFormat("ハードウェア頂点シェーダーバージョンコード：%x", deviceVs);
    WriteLogFormat("エミュレーション頂点シェーダーバージョンコード：エミュレーション無し");
  } else {
    WriteLogFormat("ハードウェア頂点シェーダーバージョンコード：%x",
                   static_cast<unsigned>(D3DSettings.HalVertexShaderVersion & 0xFFFF));
    WriteLogFormat("エミュレーション頂点シェーダーバージョンコード：%x", deviceVs);
  }
  WriteLogFormat("ピクセルシェーダーバージョンコード：%x", static_cast<unsigned>(dc.Caps.PixelShaderVersion & 0xFFFF));
  // Runs last because it needs the back buffer and BackBufferFormat.
  RunBackBufferReadBenchmark();
  return 0;
}

// ---------------------------------------------------------------------------------------------------------------
// The read-back benchmark

void RunBackBufferReadBenchmark() {
  // The lock stays off unless a benchmark pass proves it faster.
  D3DSettings.BackBufferLock = 0;
  if (D3DSettings.MultisampleType != 0) {
    WriteLogText("フルシーンアンチエイリアスを使用する場合はバックバッファはロックできません\n");
    return;
  }
  const PixelFormatInfo* format = GetColorDataForD3DFormat(BackBufferFormat);
  // An unknown format is measured as 4 bytes a pixel.
  const int bytes = format != nullptr ? format->BytesPerPixel : 4;
  long long direct = -1, copy = -1;
  auto now = [] { return static_cast<long long>(ReadMicrosecondTimer()); };
  // Each pass resets both times, so only the last pass's measurements reach
  // TakeBackBufferReadTimes.
  for (int pass = 0; pass < 3; ++pass) {
    direct = copy = -1;
    // n is the largest power of two up to 256 that fits the screen. For example, a 200x150 screen
    // gives 128.
    int n = 256;
    while (n > Screen.ScreenWidth || n > Screen.ScreenHeight) n /= 2;
    // n reaches 0 only when a screen side is below 1.
    if (n <= 0) break;
    const K_RECT rect{0, 0, n, n};
    K_IDirect3DSurface9 *s1 = nullptr, *s2 = nullptr, *target = nullptr;
    K_D3DLOCKED_RECT l1{}, lb{}, l2{};
    // Copies n rows of n pixels into s1. Each side keeps its own pitch, since the back buffer's
    // and s1's pitches may differ.
    auto copyRows = [&](const K_D3DLOCKED_RECT& from) {
      for (int y = 0; y < n; ++y)
        std::memcpy(static_cast<unsigned char*>(l1.pBits) + y * l1.Pitch,
                    static_cast<const unsigned char*>(from.pBits) + y * from.Pitch, static_cast<size_t>(n * bytes));
    };
    bool s1Locked = false;
    // The single-pass loop gives every failing step a break. The cleanup after it runs whatever
    // step failed.
    do {
      if (K_FAILED(DeviceCreateOffscreenPlainSurface(n, n, BackBufferFormat, K_D3DPOOL_SYSTEMMEM, &s1, nullptr)))
        break;
      if (K_FAILED(SurfaceLockRect(s1, &l1, nullptr, K_D3DLOCK_READONLY))) break;
      s1Locked = true;
      // The direct time covers locking part of the back buffer, copying it and unlocking.
      long long t = now();
      if (K_FAILED(SurfaceLockRect(D3D.BackBuffer, &lb, &rect, K_D3DLOCK_READONLY))) break;
      copyRows(lb);
      SurfaceUnlockRect(D3D.BackBuffer);
      direct = now() - t;
      // The copy time covers making the draw target and staging surface, the stretch, the fetch
      // into system memory, the row copy and the releases.
      t = now();
      if (K_FAILED(DeviceCreateRenderTarget(n, n, BackBufferFormat, 0, 0, 0, &target, nullptr))) break;
      if (K_FAILED(DeviceCreateOffscreenPlainSurface(n, n, BackBufferFormat, K_D3DPOOL_SYSTEMMEM, &s2, nullptr)))
        break;
      if (K_FAILED(DeviceStretchRect(D3D.BackBuffer, &rect, target, nullptr, K_D3DTEXF_NONE))) break;
      if (K_FAILED(DeviceGetRenderTargetData(target, s2))) break;
      if (K_FAILED(SurfaceLockRect(s2, &l2, nullptr, K_D3DLOCK_READONLY))) break;
      copyRows(l2);
      SurfaceUnlockRect(s2);
      // These are released inside the timed span. The releases after the loop then find null and
      // do nothing.
      ReleaseAndClear(s2);
      ReleaseAndClear(target);
      copy = now() - t;
    } while (false);
    // s1 is unlocked only if the lock succeeded, whichever step failed after it.
    if (s1Locked) SurfaceUnlockRect(s1);
    ReleaseAndClear(s1);
    ReleaseAndClear(s2);
    ReleaseAndClear(target);
  }
  TakeBackBufferReadTimes(direct, copy);
}

void TakeBackBufferReadTimes(long long direct, long long copy) {
  // Either path failing, marked by -1, leaves the lock off.
  if (direct < 0 || copy < 0) {
    WriteLogText("バックバッファはロックできません\n");
    return;
  }
  // Each time is cut to 32 bits only for the log line.
  WriteLogFormat("バックバッファロック転送の時間:%dnsec  一時的な描画可能バッファを使用した転送の時間:%dnsec",
                 static_cast<int>(static_cast<std::uint32_t>(direct)),
                 static_cast<int>(static_cast<std::uint32_t>(copy)));
  // The lock is chosen only when it is strictly faster; a tie uses the draw-target path.
  if (static_cast<unsigned long long>(direct) < static_cast<unsigned long long>(copy)) {
    D3DSettings.BackBufferLock = 1;
    WriteLogText("バックバッファロックを使用します\n");
  } else {
    WriteLogText("バックバッファロックを使用しません\n");
  }
}

// ---------------------------------------------------------------------------------------------------------------
// The default depth buffer

int CreateDefaultDepthBuffer() {
  // Requires a device. Any earlier depth surface is replaced.
  if (D3D.Device == nullptr) return -1;
  ReleaseAndClear(D3D.DepthStencil);
  WriteLogText("Ｚバッファを作成します.... ");
  Direct3DDeviceSettingsState& s = D3DSettings;
  // Without a set size, each side becomes the smallest power of two covering the screen. For
  // example, 800x600 gives 1024x1024.
  if (!(s.ZBufferSizeSet != 0 && s.ZBufferWidth != 0 && s.ZBufferHeight != 0)) {
    int w = 1, h = 1;
    while (w < Screen.ScreenWidth) w <<= 1;
    while (h < Screen.ScreenHeight) h <<= 1;
    s.ZBufferWidth = w;
    s.ZBufferHeight = h;
  }
  int index = 0;
  // 24 picks index 1 and 32 picks index 2. Any other set value, 16 included, picks the 16-bit
  // entry, and the set value is kept as it is.
  if (s.ZBufferDepthSet != 0 && s.ZBufferBits != 0) {
    index = s.ZBufferBits == 24 ? 1 : s.ZBufferBits == 32 ? 2 : 0;
  } else {
    s.ZBufferBits = 16;
  }
  // The depth surface uses the back buffer's multisample type and quality, as FindMultisampleLevel
  // left them.
  if (K_FAILED(DeviceCreateDepthStencilSurface(
          static_cast<K_UINT>(s.ZBufferWidth), static_cast<K_UINT>(s.ZBufferHeight), DepthFormatTable[index],
          static_cast<K_D3DMULTISAMPLE_TYPE>(s.MultisampleType), s.MultisampleQuality, 1, &D3D.DepthStencil,
          nullptr))) {
    // The pointer is cleared so a failed call leaves no surface to release.
    D3D.DepthStencil = nullptr;
    return WriteLogText("Ｚバッファの作成に失敗しました\n");
  }
  DeviceSetDepthStencilSurface(D3D.DepthStencil);
  // The depth is cleared to 1.0, the far end, so the first frame's depth tests start from an empty
  // buffer.
  DeviceClear(0, nullptr, K_D3DCLEAR_ZBUFFER, 0, 1.0f, 0);
  WriteLogText("成功\n");
  return 0;
}

// ---------------------------------------------------------------------------------------------------------------
// Format choice

namespace {

struct Candidate {
  K_D3DFORMAT Format;
  const char* Name;
};

// The back buffer format serves as the adapter format. A usage of 0 asks about a plain texture and
// RENDERTARGET about a draw target.
bool TextureUsable(K_D3DFORMAT format, K_DWORD usage) {
  return K_SUCCEEDED(Direct3DCheckDeviceFormat(Adapter(), K_D3DDEVTYPE_HAL, BackBufferFormat, usage,
                                                     K_D3DRTYPE_TEXTURE, format));
}

// The format must both be a depth surface the adapter takes and pair with the back buffer's colour
// format.
bool IsDepthFormatUsable(K_D3DFORMAT format) {
  return K_SUCCEEDED(Direct3DCheckDeviceFormat(Adapter(), K_D3DDEVTYPE_HAL, BackBufferFormat,
                                                     K_D3DUSAGE_DEPTHSTENCIL, K_D3DRTYPE_SURFACE, format)) &&
         K_SUCCEEDED(Direct3DCheckDepthStencilMatch(Adapter(), K_D3DDEVTYPE_HAL, BackBufferFormat,
                                                          BackBufferFormat, format));
}

constexpr Candidate kR5G6B5{K_D3DFMT_R5G6B5, "D3DFMT_R5G6B5"};
constexpr Candidate kX1R5G5B5{K_D3DFMT_X1R5G5B5, "D3DFMT_X1R5G5B5"};
// Same format as kX1R5G5B5, under the name the draw-target log lines use.
constexpr Candidate kX1R5G5B5Draw{K_D3DFMT_X1R5G5B5, "D3DFMT_R5G5B5"};
constexpr Candidate kX8R8G8B8{K_D3DFMT_X8R8G8B8, "D3DFMT_X8R8G8B8"};
constexpr Candidate kA8R8G8B8{K_D3DFMT_A8R8G8B8, "D3DFMT_A8R8G8B8"};
constexpr Candidate kA4R4G4B4{K_D3DFMT_A4R4G4B4, "D3DFMT_A4R4G4B4"};
constexpr Candidate kA1R5G5B5{K_D3DFMT_A1R5G5B5, "D3DFMT_A1R5G5B5"};
constexpr Candidate kA16B16G16R16{K_D3DFMT_A16B16G16R16, "D3DFMT_A16B16G16R16"};
constexpr Candidate kA16B16G16R16F{K_D3DFMT_A16B16G16R16F, "D3DFMT_A16B16G16R16F"};
constexpr Candidate kA32B32G32R32F{K_D3DFMT_A32B32G32R32F, "D3DFMT_A32B32G32R32F"};
constexpr Candidate kL8{K_D3DFMT_L8, "D3DFMT_L8"};
constexpr Candidate kA8L8{K_D3DFMT_A8L8, "D3DFMT_A8L8"};
constexpr Candidate kL16{K_D3DFMT_L16, "D3DFMT_L16"};
constexpr Candidate kG16R16{K_D3DFMT_G16R16, "D3DFMT_G16R16"};
constexpr Candidate kR16F{K_D3DFMT_R16F, "D3DFMT_R16F"};
constexpr Candidate kG16R16F{K_D3DFMT_G16R16F, "D3DFMT_G16R16F"};
constexpr Candidate kR32F{K_D3DFMT_R32F, "D3DFMT_R32F"};
constexpr Candidate kG32R32F{K_D3DFMT_G32R32F, "D3DFMT_G32R32F"};

struct FormatEntry {
  // Slot in TextureFormatTable that the choice is written to.
  int Index;
  K_DWORD Usage;
  // Tried in order; only the first CandidateCount are used.
  Candidate Candidates[4];
  int CandidateCount;
  const char* Line;     // with the chosen name
  const char* Failure;  // NULL: the entry has a last resort
  bool Required;
};

// Tries an entry's candidates in order: the chosen one, or none (index -1).
int ChooseCandidate(const FormatEntry& e) {
  for (int i = 0; i < e.CandidateCount; ++i)
    if (TextureUsable(e.Candidates[i].Format, e.Usage)) return i;
  return -1;
}

// Entries 0..5 and 11..24: a line naming the choice, or the failure line (fatal for the required ones).
int ChooseListedEntry(const FormatEntry& e) {
  // The first usable candidate wins, so array order is preference order.
  const int chosen = ChooseCandidate(e);
  if (chosen < 0) {
    WriteLogText(e.Failure);
    // A failed entry's slot holds 0. Only a required entry stops format choice.
    TextureFormatTable[e.Index] = 0;
    return e.Required ? -1 : 0;
  }
  TextureFormatTable[e.Index] = e.Candidates[chosen].Format;
  WriteLogFormat(e.Line, e.Candidates[chosen].Name);
  return 0;
}

}  // namespace

int ChooseDeviceFormats() {
  // Depth formats.
  DepthFormatTable[0] = K_D3DFMT_D16;
  WriteLogFormat("16bit Zバッファフォーマットは %s です", "D3DFMT_D16");
  // 24-bit requests prefer D24X8, then D32, and fall to D16 if neither passes.
  const Candidate d24[2] = {{K_D3DFMT_D24X8, "D3DFMT_D24X8"}, {K_D3DFMT_D32, "D3DFMT_D32"}};
  Candidate chosen24{K_D3DFMT_D16, "D3DFMT_D16"};
  for (const Candidate& c : d24) {
    if (IsDepthFormatUsable(c.Format)) {
      chosen24 = c;
      break;
    }
  }
  DepthFormatTable[1] = chosen24.Format;
  WriteLogFormat("24bit Zバッファフォーマットは %s です", chosen24.Name);
  const Candidate d32[3] = {{K_D3DFMT_D32, "D3DFMT_D32"}, {K_D3DFMT_D24X8, "D3DFMT_D24X8"}, {K_D3DFMT_D16, "D3DFMT_D16"}};
  // None usable: the 24-bit entry's format and name.
  Candidate chosen32 = chosen24;
  // 32-bit requests try D32, D24X8 and D16 in that order. For example, an adapter with only D24X8
  // gets D24X8 for both the 24 and 32-bit slots.
  for (const Candidate& c : d32) {
    if (IsDepthFormatUsable(c.Format)) {
      chosen32 = c;
      break;
    }
  }
  DepthFormatTable[2] = chosen32.Format;
  WriteLogFormat("32bit Zバッファフォーマットは %s です", chosen32.Name);

  // Colour formats 0..5.
  const FormatEntry colour[6] = {
      {0, 0, {kR5G6B5, kX1R5G5B5}, 2, "16bit カラーフォーマットは %s です",
       "使用できる 16bit カラーフォーマットが見つかりませんでした\n", true},
      {1, 0, {kX8R8G8B8}, 1, "32bit カラーフォーマットは %s です", nullptr, false},
      {2, 0, {kA4R4G4B4, kA8R8G8B8}, 2, "アルファ付き 16bit カラーフォーマットは %s です",
       "使用できるアルファ付き 16bit カラーフォーマットが見つかりませんでした\n", true},
      {3, 0, {kA8R8G8B8, kA4R4G4B4}, 2, "アルファ付き 32bit カラーフォーマットは %s です",
       "使用できるアルファ付き 32bit カラーフォーマットが見つかりませんでした\n", true},
      {4, 0, {kA1R5G5B5, kA8R8G8B8, kA4R4G4B4}, 3, "アルファテスト用 16bit カラーフォーマットは %s です",
       "使用できるアルファテスト用 16bit カラーフォーマットが見つかりませんでした\n", true},
      {5, 0, {kA8R8G8B8, kA1R5G5B5, kA4R4G4B4}, 3, "アルファテスト用 32bit カラーフォーマットは %s です",
       "使用できるアルファテスト用 32bit カラーフォーマットが見つかりませんでした\n", true},
  };
  // Entry 0 comes first in the array, so its name is known by the time entry 1 needs it.
  const char* entry0Name = nullptr;
  for (const FormatEntry& e : colour) {
    if (e.Index == 1) {
      // Without 32-bit textures, 32-bit pictures use the 16-bit format.
      const bool usable = TextureUsable(K_D3DFMT_X8R8G8B8, 0);
      // For example, with no X8R8G8B8 texture and R5G6B5 in slot 0, slot 1 becomes R5G6B5 and the
      // log names it.
      TextureFormatTable[1] = usable ? K_D3DFMT_X8R8G8B8 : TextureFormatTable[0];
      WriteLogFormat(e.Line, usable ? "D3DFMT_X8R8G8B8" : entry0Name);
      continue;
    }
    // A required entry failing ends format choice at once, and later slots keep their old
    // contents.
    if (ChooseListedEntry(e) != 0) return -1;
    if (e.Index == 0) entry0Name = TextureFormatTable[0] == K_D3DFMT_R5G6B5 ? "D3DFMT_R5G6B5" : "D3DFMT_X1R5G5B5";
  }

  // Block-compressed formats 6..10, each falling back to an uncompressed format.
  const char* dxtLines[5] = {"ＤＸＴ１テクスチャフォーマットは%s", "ＤＸＴ２テクスチャフォーマットは%s",
                             "ＤＸＴ３テクスチャフォーマットは%s", "ＤＸＴ４テクスチャフォーマットは%s",
                             "ＤＸＴ５テクスチャフォーマットは%s"};
  const char* dxtNames[5] = {"D3DFMT_DXT1 です", "D3DFMT_DXT2 です", "D3DFMT_DXT3 です", "D3DFMT_DXT4 です",
                             "D3DFMT_DXT5 です"};
  const K_D3DFORMAT dxt[5] = {K_D3DFMT_DXT1, K_D3DFMT_DXT2, K_D3DFMT_DXT3, K_D3DFMT_DXT4, K_D3DFMT_DXT5};
  for (int i = 0; i < 5; ++i) {
    const bool usable = TextureUsable(dxt[i], 0);
    // DXT1 falls back to slot 4, the alpha-test 16-bit format. The others fall back to slot 3, the
    // 32-bit format with alpha. For example, an unusable DXT3 puts slot 3's format into slot 8.
    TextureFormatTable[6 + i] = usable ? dxt[i] : TextureFormatTable[i == 0 ? 4 : 3];
    WriteLogFormat(dxtLines[i], usable ? dxtNames[i] : "使えません");
  }

  // Draw-target formats 11..24.
  const bool backBuffer565 = BackBufferFormat == K_D3DFMT_R5G6B5;
  const FormatEntry targets[14] = {
      {11, K_D3DUSAGE_RENDERTARGET,
       {backBuffer565 ? kR5G6B5 : kX1R5G5B5Draw, backBuffer565 ? kX1R5G5B5Draw : kR5G6B5, kX8R8G8B8}, 3,
       "描画用 16bit カラーフォーマットは %s です", "使用できる描画用 16bit カラーフォーマットがありませんでした\n",
       false},
      {12, K_D3DUSAGE_RENDERTARGET, {kX8R8G8B8, kR5G6B5, kX1R5G5B5Draw}, 3, "描画用 32bit カラーフォーマットは %s です",
       "使用できる描画用 32bit カラーフォーマットがありませんでした\n", false},
      {13, K_D3DUSAGE_RENDERTARGET, {kA8R8G8B8, kA4R4G4B4}, 2, "描画用アルファ付き 32bit カラーフォーマットは %s です",
       "使用できる描画用アルファ付き 32bit カラーフォーマットがありませんでした\n", false},
      {14, K_D3DUSAGE_RENDERTARGET, {kA16B16G16R16}, 1, "描画用ABGR整数16ビット型カラーフォーマットは %s です",
       "使用できる描画用ABGR整数16ビット型カラーフォーマットがありませんでした\n", false},
      {15, K_D3DUSAGE_RENDERTARGET, {kA16B16G16R16F}, 1, "描画用ABGR浮動小数点16ビット型カラーフォーマットは %s です",
       "使用できる描画用ABGR浮動小数点16ビット型カラーフォーマットがありませんでした\n", false},
      {16, K_D3DUSAGE_RENDERTARGET, {kA32B32G32R32F, kA16B16G16R16F}, 2,
       "描画用ABGR浮動小数点32ビット型カラーフォーマットは %s です",
       "使用できる描画用ABGR浮動小数点32ビット型カラーフォーマットがありませんでした\n", false},
      {17, K_D3DUSAGE_RENDERTARGET, {kL8, kA8L8, kA8R8G8B8}, 3, "描画用１チャンネル整数8ビット型カラーフォーマットは %s です",
       "使用できる描画用１チャンネル整数8ビット型カラーフォーマットがありませんでした\n", false},
      {18, K_D3DUSAGE_RENDERTARGET, {kL16, kG16R16, kA16B16G16R16}, 3,
       "描画用１チャンネル整数16ビット型カラーフォーマットは %s です",
       "使用できる描画用１チャンネル整数16ビット型カラーフォーマットがありませんでした\n", false},
      {19, K_D3DUSAGE_RENDERTARGET, {kR16F, kG16R16F, kA16B16G16R16F, kA32B32G32R32F}, 4,
       "描画用１チャンネル浮動小数点16ビット型カラーフォーマットは %s です",
       "使用できる描画用１チャンネル浮動小数点16ビット型カラーフォーマットがありませんでした\n", false},
      {20, K_D3DUSAGE_RENDERTARGET, {kR32F, kG32R32F, kA32B32G32R32F, kA16B16G16R16F}, 4,
       "描画用１チャンネル浮動小数点32ビット型カラーフォーマットは %s です",
       "使用できる描画用１チャンネル浮動小数点32ビット型カラーフォーマットがありませんでした\n", false},
      {21, K_D3DUSAGE_RENDERTARGET, {kA8L8, kA8R8G8B8}, 2, "描画用２チャンネル整数8ビット型カラーフォーマットは %s です",
       "使用できる描画用２チャンネル整数8ビット型カラーフォーマットがありませんでした\n", false},
      {22, K_D3DUSAGE_RENDERTARGET, {kG16R16, kA16B16G16R16}, 2,
       "描画用２チャンネル整数16ビット型カラーフォーマットは %s です",
       "使用できる描画用２チャンネル整数16ビット型カラーフォーマットがありませんでした\n", false},
      {23, K_D3DUSAGE_RENDERTARGET, {kG16R16F, kA16B16G16R16F, kA32B32G32R32F}, 3,
       "描画用２チャンネル浮動小数点16ビット型カラーフォーマットは %s です",
       "使用できる描画用２チャンネル浮動小数点16ビット型カラーフォーマットがありませんでした\n", false},
      {24, K_D3DUSAGE_RENDERTARGET, {kG32R32F, kA32B32G32R32F, kA16B16G16R16F}, 3,
       "描画用２チャンネル浮動小数点32ビット型カラーフォーマットは %s です",
       "使用できる描画用２チャンネル浮動小数点32ビット型カラーフォーマットがありませんでした\n", false},
  };
  // No draw-target entry is required, so results are ignored and a missing one just leaves 0 in
  // its slot.
  for (const FormatEntry& e : targets) ChooseListedEntry(e);
  const bool depth32 = QueryColorBitDepth() == 32;
  // Slots 25 and 26 copy the draw-target and alpha-test entries for the screen's depth: 12 and 5
  // at 32 bits, 11 and 4 otherwise. They must come after those slots are filled.
  TextureFormatTable[25] = TextureFormatTable[depth32 ? 12 : 11];
  TextureFormatTable[26] = TextureFormatTable[depth32 ? 5 : 4];
  return 0;
}

// ---------------------------------------------------------------------------------------------------------------
// Pixel layouts of Direct3D formats

namespace {

struct D3DFormatLayout {
  K_D3DFORMAT Code;
  PixelFormatInfo Info;
};

constexpr int kLayoutCount = 34;
D3DFormatLayout Layouts[kLayoutCount];
std::once_flag LayoutsOnce;

void BuildLayouts() {
  // n counts filled entries. 31 of the 34 slots get a format and the rest are marked unknown.
  int n = 0;
  // Packed formats are described by channel masks; a zero alpha mask means no alpha.
  auto packed = [&n](K_D3DFORMAT code, int bits, std::uint32_t r, std::uint32_t g, std::uint32_t b,
                     std::uint32_t a) {
    Layouts[n].Code = code;
    InitPixelFormatFromMasks(&Layouts[n++].Info, bits, r, g, b, a, 0, 0, 0);
  };
  // Formats with whole channels are described by channel count, bits per channel and a float flag
  // instead of masks.
  auto channels = [&n](K_D3DFORMAT code, int count, int bits, int isFloat) {
    Layouts[n].Code = code;
    InitPixelFormatFromMasks(&Layouts[n++].Info, 0, 0, 0, 0, 0, count, bits, isFloat);
  };
  // R8G8B8 has its own initialiser.
  Layouts[n].Code = K_D3DFMT_R8G8B8;
  InitRGB24PixelFormat(&Layouts[n++].Info);
  packed(K_D3DFMT_A8R8G8B8, 32, 0xFF0000, 0xFF00, 0xFF, 0xFF000000);
  packed(K_D3DFMT_X8R8G8B8, 32, 0xFF0000, 0xFF00, 0xFF, 0);
  packed(K_D3DFMT_R5G6B5, 16, 0xF800, 0x07E0, 0x001F, 0);
  packed(K_D3DFMT_X1R5G5B5, 16, 0x7C00, 0x03E0, 0x001F, 0);
  packed(K_D3DFMT_A1R5G5B5, 16, 0x7C00, 0x03E0, 0x001F, 0x8000);
  packed(K_D3DFMT_A4R4G4B4, 16, 0x0F00, 0x00F0, 0x000F, 0xF000);
  packed(K_D3DFMT_X4R4G4B4, 16, 0x0F00, 0x00F0, 0x000F, 0);
  packed(K_D3DFMT_R3G3B2, 8, 0xE0, 0x1C, 0x03, 0);
  packed(K_D3DFMT_A8R3G3B2, 16, 0xE0, 0x1C, 0x03, 0xFF00);
  packed(K_D3DFMT_A2B10G10R10, 32, 0x3FF, 0xFFC00, 0x3FF00000, 0xC0000000);
  packed(K_D3DFMT_A2R10G10B10, 32, 0x3FF00000, 0xFFC00, 0x3FF, 0xC0000000);
  packed(K_D3DFMT_A8B8G8R8, 32, 0xFF, 0xFF00, 0xFF0000, 0xFF000000);
  packed(K_D3DFMT_X8B8G8R8, 32, 0xFF, 0xFF00, 0xFF0000, 0);
  channels(K_D3DFMT_G16R16, 2, 16, 0);
  channels(K_D3DFMT_A16B16G16R16, 4, 16, 0);
  packed(K_D3DFMT_L8, 8, 0xFF, 0, 0, 0);
  // Two 8-bit channels: the first in the low byte. A8L8 is how draw targets of two 8-bit channels come.
  packed(K_D3DFMT_V8U8, 16, 0x00FF, 0xFF00, 0, 0);
  packed(K_D3DFMT_A8L8, 16, 0x00FF, 0xFF00, 0, 0);
  packed(K_D3DFMT_L16, 16, 0xFFFF, 0, 0, 0);
  channels(K_D3DFMT_R16F, 1, 16, 1);
  channels(K_D3DFMT_G16R16F, 2, 16, 1);
  channels(K_D3DFMT_A16B16G16R16F, 4, 16, 1);
  channels(K_D3DFMT_R32F, 1, 32, 1);
  channels(K_D3DFMT_G32R32F, 2, 32, 1);
  channels(K_D3DFMT_A32B32G32R32F, 4, 32, 1);
  // Block-compressed textures decode into 32-bit colour with alpha, one block of 4x4 pixels at a time.
  const K_D3DFORMAT dxt[5] = {K_D3DFMT_DXT1, K_D3DFMT_DXT2, K_D3DFMT_DXT3, K_D3DFMT_DXT4, K_D3DFMT_DXT5};
  for (int i = 0; i < 5; ++i) {
    Layouts[n].Code = dxt[i];
    InitARGB8PixelFormat(&Layouts[n].Info);
    // BlockFormat runs 1 to 5 in DXT order. DXT1 stores 8 bytes per 16-pixel block, 4 bits a
    // pixel; the others store 16 bytes, 8 bits a pixel.
    Layouts[n].Info.BlockFormat = static_cast<std::uint8_t>(i + 1);
    Layouts[n++].Info.BitsPerPixel = static_cast<std::uint8_t>(i == 0 ? 4 : 8);
  }
  // The leftover slots carry the unknown code, which the lookup never matches.
  for (; n < kLayoutCount; ++n) Layouts[n].Code = K_D3DFMT_UNKNOWN;
}

}  // namespace

const PixelFormatInfo* GetColorDataForD3DFormat(K_D3DFORMAT format) {
  // std::call_once builds the table exactly once, even if several threads ask first at the same
  // time.
  std::call_once(LayoutsOnce, BuildLayouts);
  // The unknown code returns null before the scan, so it can never match the unused slots.
  if (format == K_D3DFMT_UNKNOWN) return nullptr;
  for (const D3DFormatLayout& l : Layouts)
    if (l.Code == format) return &l.Info;
  return nullptr;
}

// ---------------------------------------------------------------------------------------------------------------
// The in-place filter self-test

int InvertedChannelsMatch(const BaseImage* written, const BaseImage* read) {
  // Only the diagonal pixels (0,0) to (3,3) are checked, the ones the self-test writes.
  for (int i = 0; i < 4; ++i) {
    int wr, wg, wb, wa, rr, rg, rb, ra;
    std::uint32_t w, r;
    std::memcpy(&w, written->Pixels + i * written->Pitch + i * written->Format.BytesPerPixel, 4);
    std::memcpy(&r, read->Pixels + i * read->Pitch + i * read->Format.BytesPerPixel, 4);
    UnpackColorCode(&written->Format, w, &wr, &wg, &wb, &wa);
    UnpackColorCode(&read->Format, r, &rr, &rg, &rb, &ra);
    // Each colour channel written and read must add up to 255, give or take 1. For example, 204
    // read back as 51 or 52 passes, while 60 fails. Alpha is not compared.
    for (int sum : {wr + rr, wg + rg, wb + rb})
      if (sum < 254 || sum > 256) return 0;
  }
  return 1;
}

int RunInPlaceFilterSelfTest() {
  // The flag stays off unless the whole test passes.
  GraphicsDisplay.InPlaceFilterAllowed = 0;
  // The test runs only with hardware rendering and programmable shaders; otherwise the flag stays
  // off.
  if (Screen.HardwareRendering == 0 || D3DSettings.ProgrammableShaders == 0) return 0;
  GraphicCreateParams params{};
  GetCurrentGraphicCreateParams(&params);
  // An 8x8 draw target with no alpha channel.
  params.DrawTarget = 1;
  params.DrawTargetAlpha = 0;
  params.AlphaChannel = 0;
  const int graphic = CreateEmptyGraphic(&params, 8, 8, 0, 0, 0);
  if (graphic < 0) return 0;
  BaseImage written{}, read{};
  if (CreateXRGB8BaseImage(8, 8, &written) == 0 && CreateXRGB8BaseImage(8, 8, &read) == 0) {
    // Four test colours, written one per diagonal pixel with full alpha.
    const int colours[4][3] = {{204, 168, 80}, {128, 100, 245}, {66, 222, 143}, {34, 255, 78}};
    for (int i = 0; i < 4; ++i) {
      const std::uint32_t v = 0xFF000000u | static_cast<std::uint32_t>(colours[i][0] << 16 | colours[i][1] << 8 |
                                                                        colours[i][2]);
      std::memcpy(written.Pixels + i * written.Pitch + i * 4, &v, 4);
    }
    TransferImageToWholeGraphic(nullptr, nullptr, nullptr, 0, &written, nullptr, 0, 0, graphic, 0, 0);
    // The flag is on only while the filter runs, then cleared until the result is checked.
    GraphicsDisplay.InPlaceFilterAllowed = 1;
    ApplyGraphicFilter(graphic, 5);
    GraphicsDisplay.InPlaceFilterAllowed = 0;
    const K_RECT rect{0, 0, 8, 8};
    BaseImage view{};
    // A nonzero FilterSelfTestReadBackFailsForTest skips the read-back, so the test fails.
    if (FilterSelfTestReadBackFailsForTest == 0 && ReadBackRenderTarget(&rect, &view, graphic, 0, 1, 0) == 0) {
      // The target has the screen's format (16 bits on a 16-bit screen): converted, not copied byte for byte.
      CopyBaseImageAt(0, 0, &view, &read);
      // The read-back ends once the pixels have been copied into read.
      EndRenderTargetReadBack();
      // The flag is set again only if every checked pixel matches.
      if (InvertedChannelsMatch(&written, &read) != 0) GraphicsDisplay.InPlaceFilterAllowed = 1;
    }
  }
  // The graphic and both images are released whether the test passed or not.
  DeleteGraphic(graphic);
  ReleaseBaseImage(&written);
  ReleaseBaseImage(&read);
  return 0;
}
