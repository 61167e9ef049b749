// What the mask tests share: the patterned mask screen they draw through, and the pixels of a target read back
// as the renderer holds them.
#pragma once
#include <cstdint>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "Library/Main/KvBaseImage.h"
#include "Library/Main/KvGraphicsDevice.h"
#include "Library/Main/KvGraphicsInternal.h"
#include "Library/Main/KvMask.h"

// The mask screen requested with `byteAt`'s pattern over the whole 640x480 screen, masked drawing off.
inline void RequestPatternedMask(unsigned char (*byteAt)(int x, int y)) {
  ASSERT_EQ(0, RequestMaskScreen());
  std::vector<unsigned char> bytes(640 * 480);
  for (int y = 0; y < 480; ++y)
    for (int x = 0; x < 640; ++x) bytes[y * 640 + x] = byteAt(x, y);
  ASSERT_EQ(0, WriteMaskBytes(0, 0, 640, 480, bytes.data()));
  ASSERT_EQ(0, EnableMaskScreen(0));
}

// The raw pixels of the rectangle of a target (the screen, or a draw-target graphic), row after row: the software
// image's bytes, or on the device the read-back's (32-bit pixels without their unused top byte).
inline std::vector<std::uint32_t> ReadTargetPixels(bool onDevice, const K_RECT& r, int target) {
  std::vector<std::uint32_t> out;
  if (!onDevice) {
    const MEMIMG* image = &SoftwarePrimaryScreen;
    if (target != kDrawTargetBackScreen) image = &LookUpGraphicHandle(target, 0)->SoftImage;
    const int bytes =
        GetMemImgBytesPerPixel(image->Store->ColorType, image->Store->HasPalette, image->Store->HasAlpha);
    for (int y = r.top; y < r.bottom; ++y)
      for (int x = r.left; x < r.right; ++x) {
        std::uint32_t v = 0;
        std::memcpy(&v, image->Pixels + y * image->Store->Pitch + x * bytes, static_cast<std::size_t>(bytes));
        out.push_back(v);
      }
    return out;
  }
  FlushVertexBatch(0);
  BaseImage image{};
  EXPECT_EQ(0, ReadBackRenderTarget(&r, &image, target, 0, 1, 0));
  if (image.Pixels == nullptr) return out;
  const int bytes = image.Format.BytesPerPixel;
  for (int y = 0; y < r.bottom - r.top; ++y)
    for (int x = 0; x < r.right - r.left; ++x) {
      std::uint32_t v = 0;
      std::memcpy(&v, image.Pixels + y * image.Pitch + x * bytes, static_cast<std::size_t>(bytes));
      out.push_back(bytes == 4 ? v & 0xFFFFFF : v);
    }
  EndRenderTargetReadBack();
  return out;
}
