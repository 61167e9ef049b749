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
