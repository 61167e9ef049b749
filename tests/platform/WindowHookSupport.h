// Shared by the window hook tests of both backends: a present as the engine makes it, and reading a saved
// screenshot back.
#pragma once

#include <gtest/gtest.h>
#include <png.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "Platform/Gdi/KGdi.h"
#include "Platform/Gdi/KGdiWindow.h"
#include "Platform/Window/KWindow.h"

namespace windowhooktest {

// The engine's present: a top-down 32-bit picture drawn with SetDIBitsToDevice on a window DC, then released.
inline void PresentPicture(K_HWND w, int width, int height, const std::vector<std::uint32_t>& pixels) {
  K_BITMAPINFO info{};
  info.bmiHeader.biSize = 40;
  info.bmiHeader.biWidth = width;
  info.bmiHeader.biHeight = -height;
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = K_BI_RGB;
  K_HDC dc = K_GetDC(w);
  ASSERT_NE(dc, nullptr);
  EXPECT_EQ(K_SetDIBitsToDevice(dc, 0, 0, static_cast<K_DWORD>(width), static_cast<K_DWORD>(height), 0, 0, 0,
                                static_cast<K_UINT>(height), pixels.data(), &info, K_DIB_RGB_COLORS),
            height);
  EXPECT_EQ(K_ReleaseDC(w, dc), 1);
}

// Reads an RGB PNG without alpha (what the hook writes) as 0x00RRGGBB pixels; false otherwise.
inline bool ReadRgbPng(const std::string& path, int* width, int* height, std::vector<std::uint32_t>* pixels) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_file(&image, path.c_str()) == 0) return false;
  if ((image.format & PNG_FORMAT_FLAG_COLOR) == 0 || (image.format & PNG_FORMAT_FLAG_ALPHA) != 0) {
    png_image_free(&image);
    return false;
  }
  image.format = PNG_FORMAT_RGB;
  std::vector<std::uint8_t> rgb(PNG_IMAGE_SIZE(image));
  if (png_image_finish_read(&image, nullptr, rgb.data(), 0, nullptr) == 0) return false;
  *width = static_cast<int>(image.width);
  *height = static_cast<int>(image.height);
  pixels->resize(rgb.size() / 3);
  for (std::size_t i = 0; i < pixels->size(); ++i)
    (*pixels)[i] = (static_cast<std::uint32_t>(rgb[3 * i]) << 16) | (static_cast<std::uint32_t>(rgb[3 * i + 1]) << 8) |
                   rgb[3 * i + 2];
  return true;
}

// The first pixel where two pictures of one size differ, as "x,y: got G, expected E"; empty when they agree.
inline std::string FirstDifference(int width, const std::vector<std::uint32_t>& got,
                                   const std::vector<std::uint32_t>& expected) {
  if (got.size() != expected.size()) return "sizes differ";
  for (std::size_t i = 0; i < got.size(); ++i)
    if (got[i] != expected[i]) {
      char text[80];
      std::snprintf(text, sizeof text, "%d,%d: got %06X, expected %06X", static_cast<int>(i % width),
                    static_cast<int>(i / width), got[i], expected[i]);
      return text;
    }
  return "";
}

}  // namespace windowhooktest
