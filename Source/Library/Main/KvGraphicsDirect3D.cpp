// Direct3D start-up and shut-down: the library "d3d9.dll", the DirectDraw 7 object for vertical-blank waits, the
// device loop (the object and device themselves are made in KvGraphicsDevice) and the fall-back to the software
// renderer; the full-screen display mode, the display-mode list, the refresh measurement and the process-wide
// flags graphics keeps beside them.
//
// Dependencies: the log, the run-time COM call (KvWinApi), the window state and the shell's window calls, the
// timer, the handle manager (movie handle type), the models' device buffers.
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "Library/Main/KvFatalError.h"
#include "Library/Main/KvGraphics.h"
#include "Library/Main/KvGraphicsDevice.h"
#include "Library/Main/KvMask.h"
#include "Library/Main/KvGraphicsInternal.h"
#include "Library/Main/KvHandle.h"
#include "Library/Main/KvLog.h"
#include "Library/Main/KvModel.h"
#include "Library/Main/KvTimer.h"
#include "Library/Main/KvWinApi.h"
#include "Platform/Graphics/KDirect3D9.h"
#include "Platform/Graphics/KDirectDraw.h"
#include "Platform/Kernel/KKernel.h"

GraphicsDisplayState GraphicsDisplay;

namespace {

constexpr int kRefreshRounds = 60;
constexpr int kStableIntervals = 10;

// The refresh measurement waits for a dozen blanks or more: it runs beside start-up as thread-pool work, made once
// and closed with the DirectDraw object it waits on.
K_PTP_WORK refreshWork = nullptr;
bool refreshSubmitted = false;             // a measurement was started and nobody has waited for it yet
std::atomic<bool> refreshStopRequested{false};

}  // namespace

// ---------------------------------------------------------------------------------------------------------------
// The library and DirectDraw

int LoadDirect3DLibrary() {
  GraphicsDisplay.Direct3DLibrary = K_LoadLibraryA("d3d9.dll");
  if (GraphicsDisplay.Direct3DLibrary == nullptr) return WriteLogText("d3d9.dll の読み込みに失敗しました\n");
  return 0;
}

int UnloadDirect3DLibrary() {
  WriteLogText("Direct3D9 DLL の解放 1\n");
  if (GraphicsDisplay.Direct3DLibrary != nullptr) {
    K_FreeLibrary(GraphicsDisplay.Direct3DLibrary);
    GraphicsDisplay.Direct3DLibrary = nullptr;
  }
  return 0;
}

int ReleaseDirectDrawObject() {
  // The measurement waits on this object.
  StopRefreshMeasurement();
  if (refreshWork != nullptr) {
    K_CloseThreadpoolWork(refreshWork);
    refreshWork = nullptr;
  }
  if (GraphicsDisplay.DirectDraw != nullptr) {
    GraphicsDisplay.DirectDraw->Release();
    GraphicsDisplay.DirectDraw = nullptr;
  }
  return 0;
}

int CreateDirectDrawObject() {
  ReleaseDirectDrawObject();
  WriteLogText("DirectDraw オブジェクトの取得を行います....  ");
  void* object = nullptr;
  K_HRESULT hr = CreateComInstance(K_CLSID_DirectDraw7, nullptr,
                                   K_CLSCTX_INPROC_SERVER | K_CLSCTX_INPROC_HANDLER | K_CLSCTX_LOCAL_SERVER,
                                   K_IID_IDirectDraw7, &object, 0);
  if (K_FAILED(hr) || object == nullptr) return WriteLogText("オブジェクトの取得に失敗しました\n");
  GraphicsDisplay.DirectDraw = static_cast<K_IDirectDraw7*>(object);
  WriteLogText("成功\n");
  WriteLogText("引き続き初期化処理... ");
  if (K_FAILED(GraphicsDisplay.DirectDraw->Initialize(nullptr))) {
    WriteLogText("DirectDrawオブジェクトの初期化に失敗しました\n");
    ReleaseDirectDrawObject();
    return -1;
  }
  WriteLogText("初期化に成功しました\n");
  GraphicsDisplay.DirectDraw->SetCooperativeLevel(
      GetEngineWindowHandle(), K_DDSCL_NORMAL | (WinState.PreserveFpu != 0 ? K_DDSCL_FPUPRESERVE : 0));
  return 0;
}

// ---------------------------------------------------------------------------------------------------------------
// Start-up and shut-down

namespace {

// What the device attempts may change of the requested mode: a fall-back to software puts it back.
struct RequestedMode {
  int Width, Height, WindowWidth, WindowHeight, Bits, MemImgColorType;
};

RequestedMode SaveRequestedMode() {
  return RequestedMode{Screen.ScreenWidth, Screen.ScreenHeight, Screen.WindowWidth, Screen.WindowHeight,
                       Screen.ColorBitDepth, g_MemImgDrawState.DefaultColorType};
}

void RestoreRequestedMode(const RequestedMode& m) {
  Screen.ScreenWidth = m.Width;
  Screen.ScreenHeight = m.Height;
  Screen.WindowWidth = m.WindowWidth;
  Screen.WindowHeight = m.WindowHeight;
  Screen.ColorBitDepth = m.Bits;
  SetMemImgDefaultFormat(m.MemImgColorType);
  SetMatrixAspectScreenSize(Screen.WindowWidth == 0 ? 640 : Screen.WindowWidth,
                            Screen.WindowHeight == 0 ? 480 : Screen.WindowHeight);
}

// Everything of the device: surfaces, built-in shader objects, the device and the Direct3D object.
void ReleaseDeviceObjects() {
  ReleaseDeviceMaskSurfaces();
  ReleaseVertexDeclarations();
  ReleaseBuiltInShaderObjects();
  K_IUnknown** held[] = {reinterpret_cast<K_IUnknown**>(&D3D.DepthStencil),
                         reinterpret_cast<K_IUnknown**>(&D3D.SubBackBuffer),
                         reinterpret_cast<K_IUnknown**>(&D3D.BackBuffer),
                         reinterpret_cast<K_IUnknown**>(&D3D.LookupVolume)};
  for (K_IUnknown** object : held) {
    if (*object != nullptr) (*object)->Release();
    *object = nullptr;
  }
  ReleaseDirect3DDevice();
  D3D.InScene = 0;
  ReleaseDirect3DObject();
}

// The device loop: 0 with a device, -1 when none could be made.
int StartDevice() {
  for (;;) {
    if (CreateDirect3DObject() != 0) return -1;
    const int result = SetUpCreatedDevice();
    if (result == -2) continue;  // the extended interface is not asked again
    if (result != 0) return -1;
    if (CreateDefaultDepthBuffer() != 0) return -1;
    Screen.HardwareRendering = 1;
    CreateBasePixelShaders();
    if (D3DSettings.ProgrammableShaders != 0) {
      CreateVertexDeclarations();
      CreateMaxBrightnessVolumeTexture();
    }
    return 0;
  }
}

}  // namespace

int InitializeDirect3D() {
  if (LoadDirect3DLibrary() != 0) return -1;
  if (CreateDirectDrawObject() != 0) {
    UnloadDirect3DLibrary();
    return -1;
  }
  Screen.HardwareRendering = 0;
  if (Screen.SoftwareOnlyRequest == 0) {
    const RequestedMode requested = SaveRequestedMode();
    bool tryDevice = true;
    // On newer systems a full screen with a source rectangle or the 320x240 emulation runs as a windowed device
    // on the changed desktop, so the mode changes first.
    if (IsWindowedMode() == 0 && WinState.OsVersionCode >= 0x108 &&
        (GraphicsDisplay.PresentSourceRectSet != 0 || Screen.Emulate320x240 != 0)) {
      if (ChangeDisplayMode() != 0) tryDevice = false;
    }
    if (tryDevice && StartDevice() == 0) return 0;
    // No device: nothing of Direct3D is held; DirectDraw and the library stay for the software renderer, which
    // runs in the mode the program asked for, not in the last one the ladder tried.
    ReleaseDeviceObjects();
    Screen.HardwareRendering = 0;
    RestoreRequestedMode(requested);
  }
  if (IsWindowedMode() == 0 && ChangeDisplayMode() < 0) {
    // Nothing above will be ended by graphics shut-down, which sees graphics down: release it here.
    ReleaseDirectDrawObject();
    UnloadDirect3DLibrary();
    return -1;
  }
  MeasureRefreshInterval();
  return 0;
}

int TerminateDirect3D() {
  ReleaseAllModelVertexBuffers();
  if (GraphicsDisplay.DisplayModeChanged != 0) {
    GraphicsDisplay.DisplayModeChanged = 0;
    K_ChangeDisplaySettingsA(nullptr, 0);
  }
  ReleaseDeviceObjects();
  Screen.HardwareRendering = 0;
  ReleaseDirectDrawObject();
  UnloadDirect3DLibrary();
  if (GraphicsDisplay.DisplayModes != nullptr) K_HeapFree(K_GetProcessHeap(), 0, GraphicsDisplay.DisplayModes);
  GraphicsDisplay.DisplayModes = nullptr;
  GraphicsDisplay.DisplayModeCount = 0;
  return 0;
}

// ---------------------------------------------------------------------------------------------------------------
// Display modes and the refresh interval

int ChangeDisplayMode() {
  WriteLogFormat("画面モードの変更処理を開始します %u x %u  %u bit ", static_cast<unsigned>(Screen.ScreenWidth),
                 static_cast<unsigned>(Screen.ScreenHeight), static_cast<unsigned>(QueryColorBitDepth()));
  IncreaseLogIndent();
  const int bits = QueryColorBitDepth();
  if (bits != 16 && bits != 32) {
    DecreaseLogIndent();
    return -1;
  }
  WriteLogText("画面解像度を変更します... ");
  K_DEVMODEA mode{};
  mode.dmSize = 156;
  mode.dmBitsPerPel = static_cast<K_DWORD>(bits);
  mode.dmPelsWidth = static_cast<K_DWORD>(Screen.ScreenWidth);
  mode.dmPelsHeight = static_cast<K_DWORD>(Screen.ScreenHeight);
  mode.dmFields = K_DM_BITSPERPEL | K_DM_PELSWIDTH | K_DM_PELSHEIGHT;
  if (Screen.RefreshRate != 0) {
    mode.dmFields |= K_DM_DISPLAYFREQUENCY;
    mode.dmDisplayFrequency = static_cast<K_DWORD>(Screen.RefreshRate);
  }
  bool changed = K_ChangeDisplaySettingsA(&mode, K_CDS_FULLSCREEN) == K_DISP_CHANGE_SUCCESSFUL;
  if (!changed) {
    Screen.RefreshRate = 0;
    mode.dmFields &= ~K_DM_DISPLAYFREQUENCY;
    mode.dmDisplayFrequency = 0;
    changed = K_ChangeDisplaySettingsA(&mode, 0) == K_DISP_CHANGE_SUCCESSFUL;
  }
  if (!changed && Screen.ScreenWidth == 320 && Screen.ScreenHeight == 240) {
    // A system without 320x240 shows it through 640x480.
    SetScreenAndWindowSize(640, 480);
    Screen.Emulate320x240 = 1;
    mode.dmPelsWidth = 640;
    mode.dmPelsHeight = 480;
    changed = K_ChangeDisplaySettingsA(&mode, 0) == K_DISP_CHANGE_SUCCESSFUL;
    if (changed) ApplyWindowStyle();
  }
  if (!changed) {
    WriteLogText("画面モードの変更に失敗しました\n");
    DecreaseLogIndent();
    return -1;
  }
  WriteLogText("成功しました\n");
  GraphicsDisplay.DisplayModeChanged = 1;
  DecreaseLogIndent();
  return 0;
}

int EnumerateDisplayModes(int* count, DisplayModeRecord** list) {
  if (*list != nullptr) K_HeapFree(K_GetProcessHeap(), 0, *list);
  *list = nullptr;
  *count = 0;
  int found = 0;
  K_DEVMODEA mode{};
  mode.dmSize = 156;
  for (K_DWORD i = 0; K_EnumDisplaySettingsA(nullptr, i, &mode) != 0; ++i) {
    if (mode.dmBitsPerPel >= 16) ++found;
  }
  if (found == 0) return 0;
  auto* modes = static_cast<DisplayModeRecord*>(
      K_HeapAlloc(K_GetProcessHeap(), 0, static_cast<K_SIZE_T>(found) * sizeof(DisplayModeRecord)));
  if (modes == nullptr) return 0;
  // The list may have changed since it was counted: fill no more than was allocated.
  int filled = 0;
  for (K_DWORD i = 0; filled < found && K_EnumDisplaySettingsA(nullptr, i, &mode) != 0; ++i) {
    if (mode.dmBitsPerPel < 16) continue;
    modes[filled++] = DisplayModeRecord{static_cast<int>(mode.dmPelsWidth), static_cast<int>(mode.dmPelsHeight),
                                        static_cast<int>(mode.dmBitsPerPel),
                                        static_cast<int>(mode.dmDisplayFrequency)};
  }
  *list = modes;
  *count = filled;
  return 0;
}

namespace {

void EnsureDisplayModeList() {
  if (GraphicsDisplay.DisplayModes == nullptr)
    EnumerateDisplayModes(&GraphicsDisplay.DisplayModeCount, &GraphicsDisplay.DisplayModes);
}

long long MicrosecondsNow() { return static_cast<long long>(ReadMicrosecondTimer()); }

}  // namespace

int CountDisplayModes() {
  EnsureDisplayModeList();
  return GraphicsDisplay.DisplayModeCount;
}

DisplayModeInfo QueryDisplayMode(DisplayModeInfo* out, int index) {
  EnsureDisplayModeList();
  DisplayModeInfo mode{-1, -1, -1, -1};
  if (index >= 0 && index < GraphicsDisplay.DisplayModeCount) {
    const DisplayModeRecord& m = GraphicsDisplay.DisplayModes[index];
    mode = DisplayModeInfo{m.Width, m.Height, m.ColorBits, m.RefreshRate};
  }
  if (out != nullptr) *out = mode;
  return mode;
}

int IsDisplayModeAvailable(int width, int height, int bits) {
  EnsureDisplayModeList();
  for (int i = 0; i < GraphicsDisplay.DisplayModeCount; ++i) {
    const DisplayModeRecord& m = GraphicsDisplay.DisplayModes[i];
    if (m.Width == width && m.Height == height && m.ColorBits == bits) return 1;
  }
  return 0;
}

namespace {

// Measures the time from one vertical blank to the next, once ten intervals in a row agree within a millisecond.
// The 5 ms pause lies between a blank and the next start time, so the value is the blank period less that pause;
// the vertical-sync wait's threshold is derived from this value. A stop request ends it after the current round.
void MeasureRefreshIntervalNow(K_PTP_CALLBACK_INSTANCE, void*, K_PTP_WORK) {
  K_IDirectDraw7* draw = GraphicsDisplay.DirectDraw;
  draw->WaitForVerticalBlank(K_DDWAITVB_BLOCKBEGIN, nullptr);
  long long t = MicrosecondsNow();
  long long previous = 0, sum = 0;
  int count = 0;
  for (int round = 0; round < kRefreshRounds && count < kStableIntervals; ++round) {
    if (refreshStopRequested.load(std::memory_order_relaxed)) return;
    draw->WaitForVerticalBlank(K_DDWAITVB_BLOCKBEGIN, nullptr);
    long long d = MicrosecondsNow() - t;
    if (std::llabs(d - previous) < 1000) {
      ++count;
      sum += d;
    } else {
      count = 0;
      sum = 0;
    }
    if (count == kStableIntervals) GraphicsDisplay.RefreshInterval = sum / count;
    // The next interval starts at this blank, not after the pause: measured from the end of the pause it would
    // come out 5 ms short of the refresh period.
    t = MicrosecondsNow();
    K_Sleep(5);
    previous = d;
  }
  WaitForVerticalSyncMeasured();
}

}  // namespace

void MeasureRefreshInterval() {
  StopRefreshMeasurement();
  GraphicsDisplay.RefreshInterval = -1;
  // Without DirectDraw the closing vertical-sync wait returns at once: nothing to measure or wait for.
  if (GraphicsDisplay.DirectDraw == nullptr) return;
  if (refreshWork == nullptr) refreshWork = K_CreateThreadpoolWork(MeasureRefreshIntervalNow, nullptr, nullptr);
  if (refreshWork == nullptr) {
    MeasureRefreshIntervalNow(nullptr, nullptr, nullptr);  // no work object: measured here, as it always could be
    return;
  }
  refreshSubmitted = true;
  K_SubmitThreadpoolWork(refreshWork);
}

void FinishRefreshMeasurement() {
  if (!refreshSubmitted) return;
  K_WaitForThreadpoolWorkCallbacks(refreshWork, K_FALSE);
  refreshSubmitted = false;
}

void StopRefreshMeasurement() {
  if (!refreshSubmitted) return;
  refreshStopRequested.store(true, std::memory_order_relaxed);
  K_WaitForThreadpoolWorkCallbacks(refreshWork, K_TRUE);
  refreshStopRequested.store(false, std::memory_order_relaxed);
  refreshSubmitted = false;
}

// ---------------------------------------------------------------------------------------------------------------
// Flags and small operations

int ClearWindowClosedFlag() {
  GraphicsDisplay.WindowClosed = 0;
  return 0;
}

int SetWindowClosedFlag() {
  GraphicsDisplay.WindowClosed = 1;
  return 0;
}

int IsMainWindowClosed() { return GraphicsDisplay.WindowClosed; }

void ExitWithFormattedError(const char* format, ...) {
  char message[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(message, sizeof message, format, args);
  va_end(args);
  ExitOnFatalError(message);
}

K_IDirectDraw7* GetDirectDrawObject() { return GraphicsDisplay.DirectDraw; }
int HasDirectDrawObject() { return GraphicsDisplay.DirectDraw != nullptr ? 1 : 0; }

int SetFullScreenMenuVisible(int visible) {
  GraphicsDisplay.FullScreenMenuVisible = visible;
  // A menu is drawn over a full-screen device only in the device's dialog-box mode.
  if (Screen.HardwareRendering != 0 && D3D.Device != nullptr) {
    SetDeviceDialogBoxMode(0);
    if (visible != 0) SetDeviceDialogBoxMode(1);
  }
  return 0;
}

int IsFullScreenMenuVisible() { return GraphicsDisplay.FullScreenMenuVisible; }

