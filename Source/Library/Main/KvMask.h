// Masks: a one-byte-per-pixel buffer the size of the draw target that decides where drawing may change it. While
// masked drawing is on, each draw goes into the mask screen, which first receives a copy of the target under the
// affected rectangle; at its end only the pixels the mask lets through are put back into the target. On the device
// the put-back of consecutive draws is one: the mask screen holds their drawing over a copy of the target until the
// target is next read or changed (present, clear, target or draw-area change, read-back, a mask change, a draw from
// the target graphic itself, a picture or movie frame put into it...), which gives every reader the pixels that
// putting each draw back at its end would give.
#pragma once

#include "Library/Main/KvHandle.h"
#include "Library/Main/KvMemImg.h"
#include "Platform/KTypes.h"

struct K_IDirect3DTexture9;
struct K_IDirect3DSurface9;

inline constexpr int kMaskHandleType = 7;
inline constexpr int kMaskHandleLimit = 512;

struct MaskHandleRecord {
  HandleRecordHeader Header;
  void* Data;  // the mask's data, owned
};

struct MaskScreenState {
  int ManagerUp;
  int MaskWidth, MaskHeight;
  unsigned char* MaskBuffer;  // MaskPitch x MaskHeight bytes; 0 = the pixel takes the drawing
  int MaskPitch;              // MaskWidth rounded up to a multiple of 4
  int MaskReverse;            // 1: non-zero bytes take the drawing
  int PendingApply;           // a mask application waits to be finished
  int MaskScreenCreated;      // the mask screen was requested
  int MaskUseRequested;       // the program wants masked drawing (default 1; survives target changes)
  int MaskDrawActive;         // drawing goes into the mask screen now
  int Nesting;                // open BeginMaskedDraw calls
  int SoftwareScreenMade;
  MEMIMG SoftwareScreen;      // the software mask screen
  int TextureWidth, TextureHeight;  // the device's mask textures: powers of two covering the mask
  K_IDirect3DTexture9* ImageTexture;   // the mask bytes in its alpha channel (dynamic)
  K_IDirect3DTexture9* ScreenTexture;  // the device's mask screen, a render target of the screen format
  K_IDirect3DSurface9* ScreenSurface;  // its level 0
  K_IDirect3DSurface9* SavedTargetSurface;  // the real target of the drawing the mask screen holds
  // The device's masked draws are not written back one by one: the mask screen keeps them until a point that
  // reads the target or changes what it holds, and then one write-back puts them all through the mask. This is
  // the part of the mask screen that holds that drawing over a copy of the target (empty: nothing waits).
  K_RECT DeferredRect;
  // The mask screen's pixels are of the held target's format. When they are not (a 16-bit target under a 32-bit
  // mask screen), held drawing keeps bits the target would drop, which a later blended draw would read: such a
  // target has each draw written back at its end.
  int SameFormatAsTarget;
};

extern MaskScreenState MaskScreen;

int InitializeMaskManager();                         // 0, -1 when already up
int TerminateMaskManager();                          // 0, -1 when not up
int TerminateMaskRecord(HandleRecordHeader* record);  // 0
int IsMaskScreenInUse();                             // MaskUseRequested
int CreateMaskScreen(int create, int width, int height);  // 0
int RecreateMaskScreen();                            // 0, -1 when not up
int DiscardMaskSurfaces();                           // 0
int EnableMaskScreen(int on);                        // 0, -1 before the manager or the buffer exists
int BeginMaskedDraw(const K_RECT* rect);             // 0
int EndMaskedDraw(const K_RECT* rect);               // 0
int UploadMaskToTexture(const K_RECT* rect);         // 0, -1 when the mask texture cannot be written
int FinishPendingMaskApply();                        // 0

// The engine's own way to make a mask screen and fill it (no public call makes one): the mask screen at the
// current target's size, mask bytes written into a rectangle (rows of `width` bytes), the reverse switch and a
// pending application.
int RequestMaskScreen();                                                         // 0
int WriteMaskBytes(int x, int y, int width, int height, const unsigned char* bytes);  // 0, -1 outside the mask
int SetMaskReverse(int reverse);                                                 // 0
int MarkMaskApplyPending();                                                      // 0

// The device half (KvMaskDevice.cpp). The screen's textures made at the texture size, taking the whole mask buffer
// (a grown screen keeps the old screen's pixels and binding); the fatal ends when a format or a texture is missing.
int CreateDeviceMaskScreen();                                 // 0
int WriteMaskBytesToDeviceTexture(const K_RECT& rect);        // 0, -1 the texture cannot be locked
int SelectDeviceMaskTarget();                                 // 0, -1 the mask screen is not there to bind
int CopyTargetToDeviceMaskScreen(const K_RECT& rect);         // 0; only what DeferredRect does not hold yet
int WriteBackDeviceMaskScreen(const K_RECT& rect);            // 0
int WriteBackDeferredDeviceMaskDrawing();                     // 0; DeferredRect is then empty
void ReleaseDeviceMaskSurfaces();  // the device objects released (device loss, shut-down); the buffer stays
