// Placeholder for the device's texture creation until Direct3D lands: no device exists, so creating textures
// fails as it does without a device. Weak, so that the device module's definition replaces it.
#include "Library/Main/KvGraphicsInternal.h"

__attribute__((weak)) int CreateGraphicTextures(GraphicImageStore*, int) { return -1; }
