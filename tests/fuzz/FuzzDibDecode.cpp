// The layer's DIB decoding of outside pictures: a header (and colour table or masks) from the input, the bits
// after it, drawn with a placement the input chooses into a small target. The decoder is given only bits that
// its layout says it reads, as its callers do; a refused header draws nothing.
#include <cstring>
#include <vector>

#include "FuzzSupport.h"
#include "Platform/Gdi/KDibDecode.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput in{data, size};
  const int xDest = static_cast<std::int8_t>(in.TakeByte()), yDest = static_cast<std::int8_t>(in.TakeByte());
  const int width = in.TakeByte(), height = in.TakeByte();
  const int xSrc = static_cast<std::int8_t>(in.TakeByte()), ySrc = static_cast<std::int8_t>(in.TakeByte());
  const unsigned startScan = in.TakeByte(), scanLines = in.TakeByte();
  const int bytesPerPixel = (in.TakeByte() & 1) != 0 ? 4 : 3;
  // The header with room for 256 colours, zero where the input ends.
  std::vector<std::uint8_t> header(sizeof(K_BITMAPINFOHEADER) + 256 * sizeof(K_RGBQUAD), 0);
  const std::size_t headerBytes = in.size < header.size() ? in.size : header.size();
  std::memcpy(header.data(), in.data, headerBytes);
  K_BITMAPINFOHEADER h;
  std::memcpy(&h, header.data(), sizeof h);
  h.biSize = sizeof h;
  std::memcpy(header.data(), &h, sizeof h);
  KDibLayout layout;
  if (KDibReadLayout(reinterpret_cast<const K_BITMAPINFO*>(header.data()), K_DIB_RGB_COLORS, &layout) != 0) return 0;
  const std::uint8_t* bits = in.data + headerBytes;
  const std::size_t bitsSize = in.size - headerBytes;
  const bool rle = layout.compression == 1 || layout.compression == 2;
  const std::size_t needed = rle ? layout.dataSize : layout.stride * (scanLines < static_cast<unsigned>(layout.height)
                                                                          ? scanLines
                                                                          : static_cast<unsigned>(layout.height));
  if (needed > bitsSize || needed > (1u << 22)) return 0;
  // Only the bytes it may read: an overrun is found by the address sanitizer.
  std::vector<std::uint8_t> exact(bits, bits + needed);
  constexpr int kTargetWidth = 48, kTargetHeight = 40;
  std::vector<std::uint8_t> target(static_cast<std::size_t>(kTargetWidth * kTargetHeight * bytesPerPixel), 0xEE);
  KDibTarget t{target.data(), kTargetWidth * bytesPerPixel, kTargetWidth, kTargetHeight, bytesPerPixel};
  const int lines = KDibDecode(layout, exact.data(), t, xDest, yDest, width, height, xSrc, ySrc, startScan, scanLines);
  FUZZ_CHECK(lines >= 0);
  return 0;
}
