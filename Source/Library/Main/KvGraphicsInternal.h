// Calls the graphics modules make of one another and of neighbours that are not built yet.
#pragma once

#include "Library/Main/KvGraphicsBase.h"
#include "Library/Main/Windows/KvWindow.h"  // the shell's inactive wait

// Graphic records (the handle module).
GraphicHandleRecord* LookUpGraphicHandle(int handle, int allowLoading);
int QueryGraphicSize(int handle, int* width, int* height);

// The camera of 2D drawing into a target of w x h pixels, set when a draw target is selected.
int SetupCameraFor2D(int width, int height);
// Makes an area (in order, inside the target) the draw area: its integers, floats and the software renderer's
// copy. The empty flag is left to the caller.
void StoreDrawArea(const K_RECT& area);

// The device textures of an image store: whatever textures and surfaces of its tiles are missing are made (0; -1
// without a device or on a failure, logged); and the pixels of `rect` of a base image (DXT only in the texture's
// own kind) written to (destX, destY) of a hardware graphic (0 / -1; 0 without a device).
int CreateGraphicTextures(GraphicImageStore* store, int onLoaderThread);
int TransferImageToGraphicTextures(GraphicHandleRecord* record, const struct BaseImage* image,
                                   const struct BaseImage* alpha, const K_RECT& rect, int destX, int destY,
                                   int keyToAlpha, int fromLoaderThread);

// Draw calls (KvGraphicsDraw) that the part draws of the handle module go through.
int DrawGraphicAtF(float x, float y, int graphic, int transparent);
int DrawGraphicMirroredF(float x, float y, int graphic, int transparent);
int DrawGraphicStretchedF(float x1, float y1, float x2, float y2, int graphic, int transparent);

// A file that is no picture opened as a movie graphic (the movie module).
int OpenMovieAsGraphic(GraphicLoadParams* params, int handle, const char* fileName, int reservedFlag, int movieOption,
                       int onLoaderThread);

// ---- Graphics start-up and shut-down, Direct3D start-up without a device, the present and the mode change ----

struct K_IDirectDraw7;

// One entry of the display-mode list.
struct DisplayModeRecord {
  int Width, Height, ColorBits, RefreshRate;
};

// The display side of graphics that ScreenSettings does not hold: the loaded library and the DirectDraw object,
// the display-mode list and flags, the present's rectangles and flags, and the refresh timing.
struct GraphicsDisplayState {
  K_HMODULE Direct3DLibrary = nullptr;
  K_IDirectDraw7* DirectDraw = nullptr;
  int DisplayModeChanged = 0;    // the desktop mode was changed for full screen; restored at Direct3D shut-down
  int DisplayModeCount = 0;
  DisplayModeRecord* DisplayModes = nullptr;  // process heap; made on first use
  int ModeChangeActive = 0;      // 1 while ApplyScreenModeChange runs
  int PresentSourceRectSet = 0;
  K_RECT PresentSourceRect = {0, 0, 0, 0};
  K_RECT LastPresentSource = {0, 0, 0, 0};
  K_RECT LastPresentDest = {0, 0, 0, 0};
  long long RefreshInterval = -1;          // microseconds, -1 unknown
  unsigned long long LastVerticalBlank = 0;  // microseconds
  int PresentInProgress = 0;
  int OnScreenLogDrawing = 0;    // 1 while the on-screen log is drawn inside a present
  int WindowClosed = 0;          // from then on presents are skipped
  int FullScreenMenuVisible = 0;
  int InPlaceFilterAllowed = 0;  // the self-test of hardware start-up; 0 in software mode
  MEMIMG TextWorkScreens[2] = {};  // software mode: without and with an alpha plane (the text path of fonts)
};
extern GraphicsDisplayState GraphicsDisplay;

int CreateSoftwarePrimaryScreen();  // 0; a screen that cannot be made ends the process
int InitializeDirect3D();           // 0 (a device, or software rendering); -1 no library, no DirectDraw, no mode
int TerminateDirect3D();            // 0
int LoadDirect3DLibrary();          // 0, -1
int UnloadDirect3DLibrary();        // 0
int CreateDirectDrawObject();       // 0, -1
int ReleaseDirectDrawObject();      // 0
int CreateDirect3DObject();         // 0, -1 (no object can be had)
int ChangeDisplayMode();            // 0, -1
// Starts measuring the refresh interval beside the caller (the interval is -1 until it ends), ending a measurement
// still under way first.
void MeasureRefreshInterval();
void FinishRefreshMeasurement();     // waits until a measurement under way has ended
void StopRefreshMeasurement();       // ends a measurement under way early (the interval then stays -1) and waits
// WaitForVerticalSync without waiting for the measurement: for the measurement itself.
void WaitForVerticalSyncMeasured();
int EnumerateDisplayModes(int* count, DisplayModeRecord** list);  // 0; frees the old list, builds a new one
int IsDisplayModeAvailable(int width, int height, int bits);  // 1 when the list holds exactly that mode
int IsMainWindowClosed();
int SetUseHardwareRendering(int flag);  // -1 once the engine is initialised
[[noreturn]] void ExitWithFormattedError(const char* format, ...) __attribute__((format(printf, 1, 2)));
void WaitForVerticalSync();
int PresentToWindow(const K_RECT* rect);   // 0, -1
int PresentBackBuffer(const K_RECT* rect);  // 0, -1
int StartRepaintTimer(int on);              // 0
void RepaintTimerProc(K_HWND window, K_UINT message, K_UINT_PTR id, K_DWORD time);
int CopyTargetRectToGraphic(int sourceTarget, int surfaceIndex, int x1, int y1, int x2, int y2, int destX, int destY,
                            int destGraphic);  // 0, -1

// Neighbours of graphics start-up that are not built yet (masks, shaders and buffers, shadow maps).
int InitializeMaskManager();  // 0
int TerminateMaskManager();   // 0
int ResetShaderConstantStore();       // 0
int SelectConstantBanks(int banks);   // 0
int TerminateShaderRecord(HandleRecordHeader* record);     // delete callback of handle type 12
int TerminateBufferRecord(HandleRecordHeader* record);     // delete callback of handle types 15 and 16
int InitializeShadowMapRecord(HandleRecordHeader* record);  // create callback of handle type 18
int TerminateShadowMapRecord(HandleRecordHeader* record);   // delete callback of handle type 18

// ---- Draw calls and their software path ----
// The target rectangle the current draw may change, clamped into the draw area; written before drawing while
// destination copy, subtractive emulation or masked drawing is in force.
extern K_RECT DrawAffectedRect;

// A caller-supplied vertex: the engine's pre-transformed 2D vertex.
struct UserVertex {
  float X, Y, Z, Rhw;
  std::uint8_t Blue, Green, Red, Alpha;
  float U, V;
};
static_assert(sizeof(UserVertex) == 28, "a user vertex is 28 bytes");

int DrawGraphicMirrored(int x, int y, int graphic, int transparent);  // 0, -1 bad handle
int DrawGraphicPart(int x, int y, int sourceX, int sourceY, int width, int height, int graphic, int transparent,
                    int turned);  // the draw's result; -1 for an empty size
int DrawGraphicQuadF(float x1, float y1, float x2, float y2, float x3, float y3, float x4, float y4, int graphic,
                     int transparent);  // corners top-left, top-right, bottom-right, bottom-left; 0, -1
int DrawUserVertices(const UserVertex* vertices, int count, int primitiveType, int graphic,
                     int transparent);  // graphic -5 for none; 0, -1 bad handle, count or memory
int FillRectangle(int x1, int y1, int x2, int y2, unsigned int color);     // 0, -1
int OutlineRectangle(int x1, int y1, int x2, int y2, unsigned int color);  // 0, -1
// The vertices to draw: the caller's, or a copy in the work buffer with the brightness and blend parameter
// multiplied into their colours; NULL when the work buffer cannot grow.
const UserVertex* ModulateUserVertices(const UserVertex* vertices, int count);
void ReleaseUserVertexWorkBuffer();  // frees the work buffer (graphics shut-down)

// Masked drawing (KvMask) and the subtractive emulation of devices without blend operations (the device's shape
// kernels).
int BeginMaskedDraw(const K_RECT* rect);              // 0
int EndMaskedDraw(const K_RECT* rect);                // 0
// On the device masked draws are written back together, at the next point that reads the target or changes what
// it holds; whatever reads or rewrites a draw target outside the draw calls calls this first.
int FinishDeferredMaskDrawing();                      // 0
// The same, only when the drawing is held for a surface of `graphic` (a draw target or a graphic sharing its
// store): a draw from the graphic reads its pixels, an upload into it rewrites them. Nothing to do costs no lookup.
int FinishDeferredMaskDrawingForGraphic(int graphic);  // 0
int BeginSubtractBlendEmulation(const K_RECT* rect);  // 0
int EndSubtractBlendEmulation(const K_RECT* rect);    // 0
int DeviceHasBlendOperations();                       // 1 when the device blends with operations
