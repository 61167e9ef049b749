// What the memory-image kernels share with KvMemImg and with each other; the game never includes this.
#pragma once

#include "Library/Main/KvMath.h"
#include "Library/Main/KvMemImg.h"

// Bytes per pixel of a store (0 when invalid).
inline int MemImgStoreBytesPerPixel(const MemImgStore* store) {
  return GetMemImgBytesPerPixel(store->ColorType, store->HasPalette, store->HasAlpha);
}

#include "Library/Main/KvBaseImage.h"
#include "Library/Main/KvHandle.h"

// A soft image: a base image behind a handle of type 2.
inline constexpr int kSoftImageHandleType = 2;
inline constexpr int kSoftImageHandleLimit = 8192;
struct SoftImageHandleRecord {
  HandleRecordHeader Header;
  BaseImage Image;
};
int DestroySoftImageHandle(HandleRecordHeader* record);  // delete callback: releases the image; 0
