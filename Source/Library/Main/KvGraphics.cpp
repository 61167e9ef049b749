// Placeholder until graphics lands: answers as graphics does before it is started, and logs nothing.
#include "Library/Main/KvGraphics.h"

int SetScreenMode(int width, int height, int colorBits, int) {
  if (width <= 0 || height <= 0 || (colorBits != 8 && colorBits != 16 && colorBits != 32)) return -1;
  return 0;
}
int SelectDrawTarget(int target) { return target; }
int SetClearColor(int, int, int) { return 0; }
int ClearDrawTarget(const K_RECT*) { return 0; }
int PresentFrame() { return -1; }
// The default screen is 16-bit R5G6B5.
unsigned int PackScreenColor(int red, int green, int blue) {
  return (static_cast<unsigned>(red & 0xF8) << 8) | (static_cast<unsigned>(green & 0xFC) << 3) |
         (static_cast<unsigned>(blue & 0xFF) >> 3);
}
int SetDrawBlending(int, int) { return 0; }
int LoadGraphicFile(const char*, int) { return -1; }
int DrawGraphicAt(int, int, int, int) { return -1; }
int DrawGraphicRotated(int, int, double, double, int, int, int) { return -1; }
int DrawRectangle(int, int, int, int, unsigned int, int) { return -1; }
