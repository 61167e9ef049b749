// What the memory-image kernels share with KvMemImg and with each other; the game never includes this.
#pragma once

#include "Library/Main/KvMemImg.h"

// Cuts a rectangle to a clip rectangle: an inverted rectangle first becomes empty; then bottom, top, right and
// left are each pulled inside the clip. A rectangle wholly outside collapses onto the clip's edge (empty).
inline void ClipMemImgRect(K_RECT& r, const K_RECT& clip) {
  if (r.right < r.left) r.right = r.left;
  if (r.bottom < r.top) r.bottom = r.top;
  if (r.bottom > clip.bottom) r.bottom = clip.bottom;
  else if (r.bottom < clip.top) r.bottom = clip.top;
  if (r.top > clip.bottom) r.top = clip.bottom;
  else if (r.top < clip.top) r.top = clip.top;
  if (r.right > clip.right) r.right = clip.right;
  else if (r.right < clip.left) r.right = clip.left;
  if (r.left > clip.right) r.left = clip.right;
  else if (r.left < clip.left) r.left = clip.left;
}

// Bytes per pixel of a store (0 when invalid).
inline int MemImgStoreBytesPerPixel(const MemImgStore* store) {
  return GetMemImgBytesPerPixel(store->ColorType, store->HasPalette, store->HasAlpha);
}
