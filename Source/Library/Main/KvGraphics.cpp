// Placeholder until the rest of graphics lands (draw settings and draw targets live in KvGraphicsBase): answers as graphics does before it is started, and logs nothing.
#include "Library/Main/KvGraphics.h"

int SetScreenMode(int width, int height, int colorBits, int) {
  if (width <= 0 || height <= 0 || (colorBits != 8 && colorBits != 16 && colorBits != 32)) return -1;
  return 0;
}
int ClearDrawTarget(const K_RECT*) { return 0; }
int PresentFrame() { return -1; }
int DrawGraphicAt(int, int, int, int) { return -1; }
int DrawGraphicRotated(int, int, double, double, int, int, int) { return -1; }
int DrawRectangle(int, int, int, int, unsigned int, int) { return -1; }
