// Device loss and recovery: what a full-screen window's deactivation releases, and the rebuild that runs when it
// is active again (or when a window-mode device reports itself unusable).
//
// The engine never resets a device in place: graphics' hold on the display (Direct3D, DirectDraw, the full-screen
// display mode) ends on deactivation and is started again from scratch on recovery, input is restarted, and the
// contents of every graphic, the model textures and the font caches are rebuilt from what the engine keeps in
// system memory. This build runs the software renderer: the steps that only concern a Direct3D device (staging
// pools, mask surfaces, device resources, draw target and transform re-binding, the two clearing presents) join
// when the engine draws through the device.
//
// Depends on: the Direct3D start-up and shut-down (KvGraphicsDirect3D), input start-up, the loader threads, graphic
// restoring (KvGraphicsLoad), model textures and fonts, the window state (processor count).
#include "Library/Main/KvASyncLoad.h"
#include "Library/Main/KvFont.h"
#include "Library/Main/KvGraphics.h"
#include "Library/Main/KvGraphicsBase.h"
#include "Library/Main/KvGraphicsInternal.h"
#include "Library/Main/KvInput.h"
#include "Library/Main/KvInputInternal.h"
#include "Library/Main/KvModel.h"
#include "Library/Main/Windows/KvWindowState.h"
#include "Platform/Kernel/KKernel.h"

namespace {

bool GraphicsRunning() { return EngineStatus.NoGraphics == 0 && Screen.GraphicsInitialised != 0; }

// Loader threads may hold queued work that needs the display: it is finished first, running the calls they hand
// to the main thread meanwhile.
void WaitForLoaderThreads() {
  while (GetQueuedAsyncLoadCount() > 0) {
    ServiceMainThreadRequests();
    K_Sleep(WinState.LogicalProcessorCount > 1 ? 0 : 2);
  }
}

}  // namespace

int ReleaseDeviceOnDeactivate() {
  if (!GraphicsRunning()) return 0;
  // Ends Direct3D and DirectDraw and gives the desktop its display mode back.
  TerminateDirect3D();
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
  WaitForLoaderThreads();
  const bool graphics = GraphicsRunning();
  if (graphics) TerminateDirect3D();
  // Input devices are tied to the window's activation.
  if (IsInputStarted()) {
    TerminateInputDevices();
    InitializeInputDevices();
  }
  if (!graphics) return 0;
  // The display mode is set again with the current screen settings; without a device graphics stays in software.
  InitializeDirect3D();
  RestoreGraphicsContent();
  return 0;
}

int RecoverLostDevice() { return RecreateGraphicsDevice(); }
