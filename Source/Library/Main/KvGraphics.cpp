// Placeholder until the rest of graphics lands (draw settings and draw targets live in KvGraphicsBase): answers as graphics does before it is started, and logs nothing.
#include "Library/Main/KvGraphics.h"

int SetScreenMode(int width, int height, int colorBits, int) {
  if (width <= 0 || height <= 0 || (colorBits != 8 && colorBits != 16 && colorBits != 32)) return -1;
  return 0;
}
int ClearDrawTarget(const K_RECT*) { return 0; }
int PresentFrame() { return -1; }

// ---- Calls of the application shell: graphics not started, no device, no display mode. Weak, so that a test
// program can put a recorder in their place. ----
#define KV_PENDING [[gnu::weak]]

#include "Library/Main/Windows/KvWindowState.h"

namespace {
int windowClosedFlag = 0;
int emulate320x240 = 0;
}  // namespace

KV_PENDING int QueryWindowClientSize(int* width, int* height) {
  if (width != nullptr) *width = 640;
  if (height != nullptr) *height = 480;
  return 0;
}
KV_PENDING int QueryColorBitDepth() { return 16; }
KV_PENDING int QueryScreenState(int* width, int* height, int* depth) {
  if (width != nullptr) *width = emulate320x240 != 0 ? 320 : 640;
  if (height != nullptr) *height = emulate320x240 != 0 ? 240 : 480;
  if (depth != nullptr) *depth = 16;
  return 0;
}
KV_PENDING int SetScreenAndWindowSize(int, int) { return 0; }
KV_PENDING int GetUseHardwareRendering() { return 1; }
KV_PENDING int IsHardwareRendering() { return 0; }
KV_PENDING int GetEmulate320x240Flag() { return emulate320x240; }
KV_PENDING int SetEmulate320x240Flag(int flag) {
  emulate320x240 = flag;
  return 0;
}
KV_PENDING int GetHalfSizeModeFlag() { return 0; }
KV_PENDING int IsFullScreenMode() { return WinState.WindowMode == 0 ? 1 : 0; }
KV_PENDING int CountDisplayModes() { return 0; }
KV_PENDING DisplayModeInfo QueryDisplayMode(DisplayModeInfo* out, int) {
  const DisplayModeInfo none{-1, -1, -1, -1};
  if (out != nullptr) *out = none;
  return none;
}
KV_PENDING int ApplyScreenModeChange(int, int, int, int, int) { return 0; }
KV_PENDING int RefreshWindowFromBackBuffer() { return 0; }
KV_PENDING int IsPresentInProgress() { return 0; }
KV_PENDING int QueryClearColor(int*, int*, int*) { return 0; }
KV_PENDING int GetDrawTarget() { return 0; }
KV_PENDING int EnableMaskScreen(int) { return 0; }
KV_PENDING int IsMaskScreenInUse() { return 0; }
KV_PENDING int SetWindowClosedFlag() {
  windowClosedFlag = 1;
  return 0;
}
KV_PENDING int ClearWindowClosedFlag() {
  windowClosedFlag = 0;
  return 0;
}
KV_PENDING int HasGraphicRestoreCallback() { return 0; }
KV_PENDING int HasDirect3DDevice() { return 0; }
KV_PENDING int HasDirectDrawObject() { return 0; }
KV_PENDING int EndDeviceScene() { return 0; }
KV_PENDING int DeviceTestCooperativeLevel() { return 0; }
KV_PENDING int RecoverLostDevice() { return 0; }
KV_PENDING int ReleaseDeviceOnDeactivate() { return 0; }
KV_PENDING int SetDeviceDialogBoxMode(int) { return 0; }
KV_PENDING int SetFullScreenMenuVisible(int) { return 0; }
KV_PENDING int IsFullScreenMenuVisible() { return 0; }
KV_PENDING int GetDrawSamplingMode() { return 0; }
KV_PENDING int SetDrawSamplingMode(int) { return 0; }
KV_PENDING int GetWaitVSyncFlag() { return 1; }
KV_PENDING int SetWaitVSyncFlag(int) { return 0; }
KV_PENDING int IsGraphicHandleValid(int) { return 0; }
KV_PENDING int CreateGraphicFromBaseImages(const BaseImage*, const BaseImage*) { return -1; }
KV_PENDING int MakeScreenCopyGraphic(int, int) { return -1; }
KV_PENDING int CopyDrawTargetToGraphic(int, int, int, int, int) { return -1; }
KV_PENDING int DrawGraphicStretched(int, int, int, int, int, int) { return -1; }
KV_PENDING int ReleaseIdleStagingTextures() { return 0; }
KV_PENDING int ReleaseIdleStagingSurfaces() { return 0; }

// ---- Graphics start-up and shut-down, the DirectDraw object, the on-screen log ----
KV_PENDING int InitializeGraphics() { return 0; }
KV_PENDING int TerminateGraphics() { return 0; }
KV_PENDING int TerminateMovieHandleManager() { return 0; }
KV_PENDING K_IDirectDraw7* GetDirectDrawObject() { return nullptr; }
KV_PENDING int InitializeOnScreenLog() { return 0; }
KV_PENDING int TerminateOnScreenLog() { return 0; }
