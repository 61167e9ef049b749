// Device loss and recovery: what a full-screen window's deactivation releases, and the rebuild that runs when it
// is active again (or when a window-mode device reports itself unusable).
//
// The engine never resets a device in place: graphics' hold on the display (Direct3D, DirectDraw, the full-screen
// display mode) ends on deactivation and is started again from scratch on recovery, input is restarted, and with a
// device the contents of every graphic, the model textures and the font caches are rebuilt from what the engine
// keeps in system memory: staging pools and graphic textures, the draw target, the device states, the draw area and
// the four transforms (world included), and the screen shows the clear colour before the program draws again. The
// software renderer keeps everything in system memory: its recovery only starts the display again and stays in
// software mode.
//
// Depends on: the Direct3D start-up and shut-down (KvGraphicsDirect3D), input start-up, the loader threads, graphic
// restoring (KvGraphicsLoad), model textures and fonts, the window state (processor count).
#include <cstring>

#include "Library/Main/KvASyncLoad.h"
#include "Library/Main/KvFont.h"
#include "Library/Main/KvGraphics.h"
#include "Library/Main/KvGraphicsBase.h"
#include "Library/Main/KvGraphicsDevice.h"
#include "Library/Main/KvMask.h"
#include "Library/Main/KvGraphicsInternal.h"
#include "Library/Main/KvInput.h"
#include "Library/Main/KvInputInternal.h"
#include "Library/Main/KvModel.h"
#include "Library/Main/Windows/KvWindowState.h"
#include "Platform/Kernel/KKernel.h"

namespace {

struct LossHook {
  DeviceLossHook Function = nullptr;
  void* UserValue = nullptr;
};
LossHook LostHook, RestoredHook;

bool GraphicsRunning() { return EngineStatus.NoGraphics == 0 && Screen.GraphicsInitialised != 0; }

// Loader threads may hold queued work that needs the display: it is finished first, running the calls they hand
// to the main thread meanwhile. A program that must quit stops waiting (false).
bool WaitForLoaderThreads() {
  while (GetQueuedAsyncLoadCount() > 0) {
    if (WinState.Quit != 0 || WinState.WindowDestroyed != 0) return false;
    ServiceMainThreadRequests();
    K_Sleep(WinState.LogicalProcessorCount > 1 ? 0 : 2);
  }
  return true;
}

void CallHook(const LossHook& hook) {
  if (hook.Function != nullptr) hook.Function(hook.UserValue);
}

// The device's own resources go before the device: the mask surfaces, then the staging pools and every resource
// of the records (their descriptions stay for the re-creation).
void ReleaseDeviceResources() {
  DiscardMaskSurfaces();
  ReleaseStagingPools();
}

}  // namespace

int SetDeviceLostCallback(DeviceLossHook hook, void* userValue) {
  LostHook = LossHook{hook, userValue};
  return 0;
}

int SetDeviceRestoredCallback(DeviceLossHook hook, void* userValue) {
  RestoredHook = LossHook{hook, userValue};
  return 0;
}

int ReleaseDeviceOnDeactivate() {
  if (!GraphicsRunning()) return 0;
  if (Screen.HardwareRendering != 0) ReleaseDeviceResources();
  // Ends Direct3D and DirectDraw and gives the desktop its display mode back.
  const int hardware = Screen.HardwareRendering;
  TerminateDirect3D();
  // Until the device is made again, graphics stays in hardware mode without one: draws do nothing.
  Screen.HardwareRendering = hardware;
  return 0;
}

int RestoreGraphicsContent() {
  // Every reload below completes before this returns.
  const int asyncLoading = IsAsyncLoadingEnabled();
  EnableAsyncLoading(0);
  if (GraphicsBase.RestoreFunction != nullptr)
    GraphicsBase.RestoreFunction();
  else
    RestoreAllGraphics();
  RestoreModelTextures();
  RebuildAllFonts();
  EnableAsyncLoading(asyncLoading);
  return 0;
}

int RecreateGraphicsDevice() {
  if (!WaitForLoaderThreads()) return -1;
  CallHook(LostHook);
  const bool graphics = GraphicsRunning();
  const int hardware = Screen.HardwareRendering;
  if (graphics) {
    if (hardware != 0) ReleaseDeviceResources();
    TerminateDirect3D();
  }
  // Input devices are tied to the window's activation.
  if (IsInputStarted()) {
    TerminateInputDevices();
    InitializeInputDevices();
  }
  if (!graphics) return 0;
  if (hardware == 0) {
    // The software renderer's graphics, fonts and draw targets live in system memory and lost nothing: only the
    // display is started again, and nothing is reloaded (a reload would undo every change made in place). A game
    // that runs without a device keeps doing so even when one could be made now: none of its records holds a
    // device resource, and the rebuild below only makes again what a device held.
    const int softwareOnly = Screen.SoftwareOnlyRequest;
    Screen.SoftwareOnlyRequest = 1;
    InitializeDirect3D();
    Screen.SoftwareOnlyRequest = softwareOnly;
    return 0;
  }
  // The display is started again with the current screen settings.
  InitializeDirect3D();
  if (D3D.Device == nullptr) {
    // No new device: the textures are gone, so this is no recovery. Graphics stays in hardware mode without a
    // device (draws do nothing) and tries again at the next activation.
    Screen.HardwareRendering = 1;
    return -1;
  }
  RecreateDeviceResources();
  // The cache's render targets were the old device's surfaces.
  std::memset(StateCache.RenderTargets, 0, sizeof StateCache.RenderTargets);
  // The mask screen exists again before the draw target is bound, which binds it while masked drawing is on.
  RecreateMaskScreen();
  const Matrix4 world = GraphicsBase.World, view = GraphicsBase.ViewTransform;
  const Matrix4 projection = GraphicsBase.ProjectionTransform, viewport = GraphicsBase.ViewportTransform;
  const DrawTargetState& t = GraphicsBase.Target;
  SetDrawTargetByIndex(0, t.Targets[0], t.SurfaceIndex[0]);
  ReapplyDeviceStatesAfterReset();
  for (int i = 0; i < 2; ++i) {
    ClearDrawTarget(nullptr);
    PresentBackBuffer(nullptr);
  }
  DeleteGraphicsMarkedForDeviceLoss();
  RestoreGraphicsContent();
  CallHook(RestoredHook);
  ForceReapplyDeviceStates();
  SetupAllModelVertexBuffers(0);
  GraphicsBase.Lights.DeviceReset = 1;
  const K_RECT area = Screen.SavedDrawArea;
  SetDrawClipRect(area.left, area.top, area.right, area.bottom);
  SetWorldTransform(&world);
  SetViewTransform(&view);
  SetProjectionTransform(&projection);
  SetViewportTransform(&viewport);
  for (int i = 1; i < DeviceCaps.RenderTargetCount; ++i) SetDrawTargetByIndex(i, t.Targets[i], t.SurfaceIndex[i]);
  return 0;
}

int RecoverLostDevice() { return RecreateGraphicsDevice(); }
