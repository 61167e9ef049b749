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
