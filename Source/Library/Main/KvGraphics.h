// Graphics: screen mode, draw targets, graphic handles, draw settings and draw calls.
#pragma once

#include "Platform/KTypes.h"

int SetScreenMode(int width, int height, int colorBits,
                  int refreshRate);                        // 0 set, -2 fell back to 640x480x16, -1 refused
int SelectDrawTarget(int target);                          // -2 is the back screen; the target selected
int SetClearColor(int red, int green, int blue);           // colour of ClearDrawTarget, each 0..255; 0
int ClearDrawTarget(const K_RECT* rect);                   // NULL clears the whole target; 0
int PresentFrame();                                        // ends the frame and presents it; 0, -1
unsigned int PackScreenColor(int red, int green, int blue);  // the colour in the screen's pixel format
int SetDrawBlending(int mode, int parameter);              // 0 none, 1 alpha, ...; parameter 0..255; 0
int LoadGraphicFile(const char* path, int flag);           // a graphic handle holding the picture, -1
int DrawGraphicAt(int x, int y, int graphic, int transparent);  // top-left at (x, y); 0, -1 bad handle
int DrawGraphicRotated(int x, int y, double scale, double angle, int graphic, int transparent,
                       int mirror);  // centred on (x, y), angle in radians; 0, -1 bad handle
int DrawRectangle(int x1, int y1, int x2, int y2, unsigned int color, int fill);  // 0, -1
int ApplyGraphicFilter(int graphic, int type, ...);  // filters the whole graphic in place; the type's arguments
                                                     // follow (all int); 0, -1 bad handle, type or argument

// ---- Calls of the application shell ----
struct DisplayModeInfo {
  int Width;
  int Height;
  int ColorBits;
  int RefreshRate;
};
int QueryWindowClientSize(int* width, int* height);  // the window client size, 640x480 when unset; 0
int QueryColorBitDepth();                             // 16 when unset
int QueryScreenState(int* width, int* height, int* depth);  // each optional; 0
int SetScreenAndWindowSize(int width, int height);   // 0
int GetUseHardwareRendering();                       // 1 unless software-only rendering was requested
int IsHardwareRendering();                           // 1 while Direct3D draws
int GetEmulate320x240Flag();
int SetEmulate320x240Flag(int flag);                 // 0
int GetHalfSizeModeFlag();
int IsFullScreenMode();                              // 1 when the window is not in window mode
int CountDisplayModes();
DisplayModeInfo QueryDisplayMode(DisplayModeInfo* out, int index);  // all -1 out of range
int ApplyScreenModeChange(int width, int height, int bits, int forceRebuild, int refreshRate);  // 0
int RefreshWindowFromBackBuffer();                   // 0, -1
int IsPresentInProgress();                           // 1 while a present runs
int QueryClearColor(int* red, int* green, int* blue);  // 1 once a clear colour was set, else 0
int GetDrawTarget();                                 // the current draw target
int EnableMaskScreen(int on);                        // 0, -1
int IsMaskScreenInUse();
int SetWindowClosedFlag();                           // 0
int ClearWindowClosedFlag();                         // 0
int HasGraphicRestoreCallback();                     // 1 when a restore function is installed
int HasDirect3DDevice();
int HasDirectDrawObject();
int EndDeviceScene();                                // 0
int DeviceTestCooperativeLevel();                    // 0 usable, 1 lost or no device in hardware mode
int RecoverLostDevice();                             // rebuilds graphics after a device loss (keeps the mode); 0
int ReleaseDeviceOnDeactivate();                     // ends graphics' hold on the display for a full-screen
                                                     // deactivation; 0
int RecreateGraphicsDevice();                        // ends and starts the display again, restarts input and
                                                     // restores every graphic's contents; 0
int RestoreGraphicsContent();                        // reloads graphics, model textures and fonts, synchronously; 0
int SetDeviceDialogBoxMode(int on);                  // 0
int SetFullScreenMenuVisible(int visible);           // 0
int IsFullScreenMenuVisible();
int GetDrawSamplingMode();
int SetDrawSamplingMode(int mode);                   // 0
int GetWaitVSyncFlag();
int SetWaitVSyncFlag(int flag);                      // 0
int IsGraphicHandleValid(int graphic);               // 1, 0
int CreateGraphicFromBaseImages(const struct BaseImage* image, const struct BaseImage* alpha,
                                int reservedFlag = 0);  // made at once, no restore source; handle, -1
int MakeScreenCopyGraphic(int width, int height);    // an empty 32-bit graphic; handle, -1
int CopyDrawTargetToGraphic(int x1, int y1, int x2, int y2, int graphic);  // 0, -1
int DrawGraphicStretched(int x1, int y1, int x2, int y2, int graphic, int transparent);  // 0, -1
int DeleteGraphic(int graphic, int flag = 0);        // 0, -1; the flag is ignored
int ReleaseIdleStagingTextures();                    // 0
int ReleaseIdleStagingSurfaces();                    // 0

// ---- Graphics start-up and shut-down, the DirectDraw object, the on-screen log ----
struct K_IDirectDraw7;
int InitializeGraphics();                   // 0, -1 when graphics cannot start
int TerminateGraphics();                    // 0
K_IDirectDraw7* GetDirectDrawObject();      // the DirectDraw object graphics made, or null
int InitializeOnScreenLog();                // 0
int TerminateOnScreenLog();                 // 0
