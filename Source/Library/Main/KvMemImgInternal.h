// What the memory-image kernels share with KvMemImg and with each other; the game never includes this.
#pragma once

#include "Library/Main/KvMath.h"
#include "Library/Main/KvMemImg.h"

// Bytes per pixel of a store (0 when invalid).
inline int MemImgStoreBytesPerPixel(const MemImgStore* store) {
  return GetMemImgBytesPerPixel(store->ColorType, store->HasPalette, store->HasAlpha);
}
