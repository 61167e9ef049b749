// Base images: the engine's CPU-side picture (a pixel format, a size and a pixel buffer) and the operations on
// it: creation and release, pixel access, fills, mirror and turn, halving, copies and scaling, alpha
// premultiplication, DIB conversion and DXT decoding.
#pragma once

#include <cstdint>

#include "Library/Main/KvPixelFormat.h"
#include "Platform/Gdi/KGdi.h"

struct BaseImage {
  PixelFormatInfo Format;
  int Width;
  int Height;
  int Pitch;                // bytes from one row to the next; 0 for block-compressed images
  std::uint8_t* Pixels;     // first byte of the top row
  int MipLevelCount;        // 0 or 1 = one level; n >= 2 = n levels one after the other
  std::uint32_t CubeFlag;   // 0 = one picture; 6 = six faces, each with its whole level chain
  int OwnsPixels;           // 1 when Pixels came from the engine allocator for this record
};

// Limits for any image the engine allocates: sides and the bytes of one level's pixels.
inline constexpr int kBaseImageMaxSide = 32768;
inline constexpr long long kBaseImageMaxBytes = 1LL << 30;

int StartBaseImageModule();  // sets the started flag; -1 when already started
int EndBaseImageModule();    // clears the started flag; -1 when not started
int CheckBaseImageSize(long long width, long long height,
                       int bytesPerPixel);  // 0 when 1..32768 per side and the 4-aligned rows fit 2^30; else -1
int CreateBaseImageWithFormat(int width, int height, const PixelFormatInfo* format,
                              BaseImage* image);  // owned, uncleared pixels, pitch 4-aligned; -1 bad size/memory
int CreateARGB8BaseImage(int width, int height, BaseImage* image);  // A8R8G8B8; 0 / -1
int CreateXRGB8BaseImage(int width, int height, BaseImage* image);  // X8R8G8B8; 0 / -1
int ReleaseBaseImage(BaseImage* image);  // frees owned pixels and zero-fills the record; 0
long long GetBaseImageLevelSize(const BaseImage* image, int level);  // bytes of one face's mip level; -1 bad
int GetBaseImageDataSize(const BaseImage* image);  // bytes of one face's level chain; -1 bad format/too big
int MakeBaseImageView(const BaseImage* source, int x1, int y1, int x2, int y2,
                      BaseImage* view);  // non-owning view of a rectangle; -1 outside, blocks or mip chain

int GetBaseImagePixel(BaseImage* image, int x, int y, int* red, int* green, int* blue,
                      int* alpha);  // channels 0..255, null outputs skipped; -1 outside
int SetBaseImagePixel(BaseImage* image, int x, int y, int red, int green, int blue,
                      int alpha);  // packs and writes one pixel; -1 outside
std::uint32_t GetBaseImagePixelColorCode(const BaseImage* image, int x, int y);  // 0xAARRGGBB; 0 for 8-bit
int FillBaseImage(BaseImage* image, int red, int green, int blue, int alpha);      // 2-4 byte pixels; 0
int FillBaseImageRect(BaseImage* image, int x, int y, int w, int h, int red, int green, int blue,
                      int alpha);  // clipped fill; -1 when x/y past the image or w/h <= 0
int ClearBaseImageRect(BaseImage* image, int x, int y, int w, int h);  // clipped zero fill; -1 as above

int FlipBaseImageHorizontally(BaseImage* image);  // mirrors every row; -1 empty image or decode failure
int RotateBaseImage180(BaseImage* image);         // turns in place; -1 for block formats
int ShrinkPixelsByHalf(const PixelFormatInfo* format, void* dstPixels, int dstPitch, const void* srcPixels,
                       int srcPitch, int dstX, int dstY, int srcX, int srcY, int srcW,
                       int srcH);  // half-size mean of 16/32-bit pixels; -1 odd side (not 1) or other depth
int CopyBaseImageRect(int srcX, int srcY, int w, int h, int dstX, int dstY, BaseImage* source,
                      BaseImage* destination);  // clipped, converting copy; -1 decode failure
int CopyBaseImageAt(int x, int y, BaseImage* source, BaseImage* destination);  // whole source at (x, y)
int ScaleBaseImageRect(int sx1, int sy1, int sx2, int sy2, BaseImage* source, int dx1, int dy1, int dx2,
                       int dy2, BaseImage* destination,
                       int filter);  // nearest (filter != 1) or bilinear (1); -1 bad rectangles
int ConvertBaseImageToARGB8(BaseImage* image);  // a decoded image to A8R8G8B8 in place (kept if it is); 0 / -1
int PremultiplyBaseImageAlpha(BaseImage* image);  // colour *= alpha / 255, A8R8G8B8 result; -1 on failure

int ConvertDibToBaseImage(const K_BITMAPINFO* bitmapInfo, const void* bits, BaseImage* image,
                          int copyFlag);  // 1 new buffer, copyFlag when viewing bits, -1 bad DIB/failure
int ConvertDibToRgb24BaseImage(const K_BITMAPINFO* bitmapInfo, const void* bits,
                               BaseImage* image);  // any DIB drawn as R8G8B8; 1 new buffer, -1 bad DIB/failure
int ConvertBaseImageToDib(BaseImage* image, K_BITMAPINFO* bitmapInfo, void** pixels, int copyFlag,
                          int force24);  // top-down 8-bit (bitmapInfo has room for 256 colours) or 24-bit DIB;
                                         // 1 when *pixels is a new buffer the caller frees; -1 on failure
int DecompressBaseImage(BaseImage* image);  // DXT to A8R8G8B8 in place (level 0 of each face); -1 on failure
