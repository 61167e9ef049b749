// Reading back what the software renderer wrote: one pixel of a 32-bit memory image.
#pragma once

#include <cstdint>
#include <cstring>

#include "Library/Main/KvMemImg.h"

// The raw value of pixel (x, y) of a 32-bit memory image, alpha or unused byte included.
inline std::uint32_t MemImgPixel32(const MEMIMG& image, int x, int y) {
  std::uint32_t v;
  std::memcpy(&v, image.Pixels + y * image.Store->Pitch + x * 4, 4);
  return v;
}
