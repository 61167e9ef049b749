// Image loading: the chain of image readers that turns a picture file or a memory block into a BaseImage, and the
// load options (mirror, premultiplied alpha or a transparent colour key, DIB output, the "_a" alpha companion).
#pragma once

#include <cstdint>

#include "Library/Main/KvBaseImage.h"
#include "Library/Main/KvFile.h"

// A reader: (stream, image) -> 0 when it recognised and decoded the data, non-zero otherwise.
using ImageReader = int (*)(DataStream* stream, BaseImage* image);

inline constexpr int kMaxUserImageReaders = 10;
inline constexpr int kAlphaFileNameCapacity = 260;  // an alpha companion's name: at most 259 bytes and a NUL

// Everything one load needs, copied from the global settings when the load starts.
struct ImageLoadParams {
  ImageReader userReaders[kMaxUserImageReaders];
  int userReaderCount;
  FileFunctionTable files;        // the file operations in force
  StreamFunctionTable fileStream;
  StreamFunctionTable memoryStream;
  int premultiplyAlpha;           // 1: premultiply on load
  int useTransparentColor;        // 1: with premultiply, pixels of the transparent colour become transparent
  std::uint32_t transparentColor;  // 0x00RRGGBB
};

// The global load settings.
struct ImageLoadSettings {
  ImageReader userReaders[kMaxUserImageReaders];
  int userReaderCount;
  int premultiplyAlpha;            // default 0
  int useTransparentColor;         // 0 at program start; graphics start-up turns it on
  std::uint32_t transparentColor;  // default black
  int bmpZeroAlphaAsXrgb;          // 1: 32-bit BMPs whose fourth bytes are all 0 load as X8R8G8B8; default 0
};
ImageLoadSettings* GetImageLoadSettings();  // the one global settings record

int CopyUserImageLoaders(ImageLoadParams* params);  // the global reader list into the params; 0
int InitImageLoadParams(ImageLoadParams* params);   // readers, file table, stream tables, settings; 0
int RunImageLoaders(const ImageLoadParams* params, DataStream* stream,
                    BaseImage* image);  // user readers, then the built-in ones, from position 0 each; 0 / -1
int LoadBaseImageWithParams(const ImageLoadParams* params, const char* fileName, const void* memoryData,
                            int memorySize, int fromMemory, int wantDib, int mirror, BaseImage* image,
                            K_BITMAPINFO** bitmapInfo, void** dibPixels);  // 0 / -1 (image zero-filled)
int LoadBaseImageOrDib(const char* fileName, const void* memoryData, int memorySize, int fromMemory, int wantDib,
                       int mirror, BaseImage* image, K_BITMAPINFO** bitmapInfo,
                       void** dibPixels);  // with the current settings; 0 / -1
int LoadBaseImage(const char* fileName, const void* memoryData, int memorySize, int fromMemory, BaseImage* image,
                  int mirror);  // a BaseImage from a file or memory block; 0 / -1
int MakeAlphaFileName(char* destination, const char* fileName);  // "_a" before the extension; 0, -1 too long
int LoadColorAndAlphaImages(const ImageLoadParams* params, const char* fileName, const void* memoryData,
                            int memorySize, int fromMemory, const void* alphaMemoryData, int alphaMemorySize,
                            int alphaSource, BaseImage* colorImage, BaseImage* alphaImage,
                            int mirror);  // -1 colour failed; 0 both loaded; 1 colour only
int LoadColorAndAlphaImagesDefault(const char* fileName, const void* memoryData, int memorySize, int fromMemory,
                                   const void* alphaMemoryData, int alphaMemorySize, int alphaSource,
                                   BaseImage* colorImage, BaseImage* alphaImage, int mirror);

// The built-in readers, in the order the chain tries them.
int LoadBmpImage(DataStream* stream, BaseImage* image);
int LoadJpegImage(DataStream* stream, BaseImage* image);
int LoadPngImage(DataStream* stream, BaseImage* image);
int LoadRawBgraImage(DataStream* stream, BaseImage* image);
int LoadTgaImage(DataStream* stream, BaseImage* image);
int LoadDdsImage(DataStream* stream, BaseImage* image);
// The same readers as a table in that order, ended by a null entry.
extern const ImageReader ImageLoaderTable[];
