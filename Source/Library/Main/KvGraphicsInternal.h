// Calls the graphics modules make of one another and of neighbours that are not built yet.
#pragma once

#include "Library/Main/KvGraphicsBase.h"
#include "Library/Main/Windows/KvWindow.h"  // the shell's inactive wait

// Graphic records (the handle module).
GraphicHandleRecord* LookUpGraphicHandle(int handle, int allowLoading);
int QueryGraphicSize(int handle, int* width, int* height);

// The camera of 2D drawing into a target of w x h pixels, set when a draw target is selected.
int SetupCameraFor2D(int width, int height);

// The device's texture creation (a later device issue). Without a device it fails as the device path does.
int CreateGraphicTextures(GraphicImageStore* store, int onLoaderThread);

// The draw calls of the software-graphics issue.
int DrawGraphicAtF(float x, float y, int graphic, int transparent);
int DrawGraphicMirroredF(float x, float y, int graphic, int transparent);
int DrawGraphicStretchedF(float x1, float y1, float x2, float y2, int graphic, int transparent);

// The movie graphic (the movie issue).
int OpenMovieAsGraphic(GraphicLoadParams* params, int handle, const char* fileName, int reservedFlag, int movieOption,
                       int onLoaderThread);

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

// Masked drawing and the subtractive emulation of devices without blend operations (their issues). The
// placeholders leave the target as it is.
int BeginMaskedDraw(const K_RECT* rect);              // 0
int EndMaskedDraw(const K_RECT* rect);                // 0
int BeginSubtractBlendEmulation(const K_RECT* rect);  // 0
int EndSubtractBlendEmulation(const K_RECT* rect);    // 0
int DeviceHasBlendOperations();                       // 1 when the device blends with operations
