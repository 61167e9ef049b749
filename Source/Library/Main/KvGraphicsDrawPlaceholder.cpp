// Placeholder for the float draw calls until the software draw path lands: they answer as drawing does before
// graphics is started. Weak, so that the draw module's definitions replace them.
#include "Library/Main/KvGraphicsInternal.h"

__attribute__((weak)) int DrawGraphicAtF(float, float, int, int) { return -1; }
__attribute__((weak)) int DrawGraphicMirroredF(float, float, int, int) { return -1; }
__attribute__((weak)) int DrawGraphicStretchedF(float, float, float, float, int, int) { return -1; }

// The public draw calls, answering as drawing does before graphics is started.
#include "Library/Main/KvGraphics.h"

__attribute__((weak)) int DrawGraphicAt(int, int, int, int) { return -1; }
__attribute__((weak)) int DrawGraphicRotated(int, int, double, double, int, int, int) { return -1; }
__attribute__((weak)) int DrawRectangle(int, int, int, int, unsigned int, int) { return -1; }
