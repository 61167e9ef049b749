// Pixel formats: the one record that describes every pixel buffer of the engine (packed 8- to 32-bit pixels
// with channel masks, 8-bit palette indices, half/float channels, DXT1-5 blocks), the initialisers of the
// standard layouts, packing of an 8-bit-per-channel colour into a pixel value and back, and half floats.
#pragma once

#include <cstdint>

struct PixelFormatInfo {
  std::uint8_t BlockFormat;    // 0 = pixels; 1..5 = DXT1..DXT5 blocks
  std::uint8_t ChannelCount;   // per-channel formats: 1..4 channels (red, green, blue, alpha); else 0
  std::uint8_t ChannelBits;    // per-channel formats: 16 = half, 32 = float; else 0
  std::uint8_t IsFloat;        // 1 when the per-channel values are floating point
  std::uint8_t BytesPerPixel;  // 1..4 packed/palette; ChannelCount * ChannelBits / 8; 4 for blocks (decoded)
  std::uint8_t BitsPerPixel;   // 8, 16, 24, 32; 0 per-channel; 4 (DXT1) or 8 (DXT2..5)
  std::uint8_t SpareShift;
  std::uint8_t SpareWidth;
  std::uint8_t RedWidth;
  std::uint8_t GreenWidth;
  std::uint8_t BlueWidth;
  std::uint8_t AlphaWidth;
  std::uint8_t RedShift;
  std::uint8_t GreenShift;
  std::uint8_t BlueShift;
  std::uint8_t AlphaShift;
  std::uint32_t RedMask;
  std::uint32_t GreenMask;
  std::uint32_t BlueMask;
  std::uint32_t AlphaMask;
  std::uint32_t SpareMask;       // bits of a BitsPerPixel-wide value in no channel; writers set them to 1
  std::uint8_t Palette[256][4];  // blue, green, red, alpha per entry
};

int InitPalette8PixelFormat(PixelFormatInfo* format);  // 8-bit palette layout, palette untouched; 0
int InitGray8PixelFormat(PixelFormatInfo* format);     // 8-bit palette layout with the grey ramp; 0
int InitRGB24PixelFormat(PixelFormatInfo* format);     // R8G8B8, 3 bytes; 0
int InitXRGB8PixelFormat(PixelFormatInfo* format);     // X8R8G8B8, spare byte on top; 0
int InitARGB8PixelFormat(PixelFormatInfo* format);     // A8R8G8B8; 0
int InitPixelFormatFromMasks(PixelFormatInfo* format, int bitsPerPixel, std::uint32_t redMask,
                             std::uint32_t greenMask, std::uint32_t blueMask, std::uint32_t alphaMask,
                             int channelCount, int channelBits, int isFloat);  // zero-fills, then packed or
                                                                               // per-channel layout; 0
PixelFormatInfo* UpdatePixelFormatSpareMask(PixelFormatInfo* format);  // recomputes SpareMask; the format
std::uint32_t PackColorCode(const PixelFormatInfo* format, int red, int green, int blue,
                            int alpha);  // pixel value (palette formats: nearest entry's index)
int UnpackColorCode(const PixelFormatInfo* format, std::uint32_t value, int* red, int* green, int* blue,
                    int* alpha);                // channels scaled to 0..255, null outputs skipped; 0
float HalfToFloat(std::uint16_t half);          // IEEE half to single precision, exact
std::uint16_t FloatToHalf(float value);         // single to half precision, rounding toward zero
