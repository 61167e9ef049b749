// The 1024x768 picture the filter benchmarks run on: smooth gradients with some noise, as a photo-like picture.
#pragma once

#include <cstdint>

namespace filterbench {

constexpr int kW = 1024, kH = 768;

inline std::uint32_t PicturePixel(int x, int y) {
  std::uint32_t v = static_cast<std::uint32_t>(x) * 2654435761u ^ static_cast<std::uint32_t>(y) * 40503u;
  v ^= v >> 15;
  v *= 0x2c1b3c6du;
  v ^= v >> 12;
  const std::uint32_t r = (x * 255 / kW + (v & 15)) & 0xFF, g = (y * 255 / kH + ((v >> 4) & 15)) & 0xFF;
  const std::uint32_t b = ((x + y) * 255 / (kW + kH) + ((v >> 8) & 15)) & 0xFF;
  return 0xFF000000u | r << 16 | g << 8 | b;
}

}  // namespace filterbench
