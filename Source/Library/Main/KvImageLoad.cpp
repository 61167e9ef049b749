// Image loading: the reader chain and the load options.
//
// A load opens a stream over the file (through the file function table, so files inside archives load too) or
// over a memory block, offers it to the game's own readers and then to the built-in ones (BMP, JPEG, PNG, raw
// BGRA, TGA, DDS), each from position 0 on a zero-filled image, and post-processes what the first accepting
// reader produced: mirroring, premultiplied alpha or a transparent colour key, and DIB output.
//
// Depends on the base images, the file layer and the allocator. Readers log nothing: every picture passes
// through several refusals on its way down the chain; a failed load is logged by its caller.
#include "Library/Main/KvImageLoad.h"

#include <cstring>

#include "Library/Main/KvImageReaderInternal.h"
#include "Library/Main/KvMemory.h"
#include "Library/Main/KvString.h"

const ImageReader ImageLoaderTable[] = {LoadBmpImage,     LoadJpegImage, LoadPngImage,
                                        LoadRawBgraImage, LoadTgaImage,  LoadDdsImage, nullptr};

namespace {

ImageLoadSettings settings = {};


bool TryReader(ImageReader reader, DataStream* stream, BaseImage* image) {
  SeekStream(stream, 0, 0);
  std::memset(image, 0, sizeof *image);
  return reader(stream, image) == 0;
}

// Keys out the transparent colour of an image without alpha: the result is A8R8G8B8 in which every pixel of
// that colour is transparent black and every other pixel is opaque (already premultiplied).
int ApplyTransparentColorKey(BaseImage* image, std::uint32_t transparentColor) {
  if (DecompressBaseImage(image) != 0 || ConvertBaseImageToARGB8(image) != 0) return -1;
  const std::uint32_t key = transparentColor | 0xFF000000u;
  for (int y = 0; y < image->Height; ++y) {
    std::uint8_t* row = image->Pixels + static_cast<std::ptrdiff_t>(y) * image->Pitch;
    for (int x = 0; x < image->Width; ++x) {
      std::uint8_t* p = row + 4 * x;
      if (ReadU32LE(p) == key) std::memset(p, 0, 4);
    }
  }
  return 0;
}

bool HasAlpha(const BaseImage* image) { return image->Format.AlphaWidth != 0; }

}  // namespace

ImageLoadSettings* GetImageLoadSettings() { return &settings; }

int CopyUserImageLoaders(ImageLoadParams* params) {
  int count = settings.userReaderCount;
  if (count < 0) count = 0;
  if (count > kMaxUserImageReaders) count = kMaxUserImageReaders;
  for (int i = 0; i < kMaxUserImageReaders; ++i) params->userReaders[i] = i < count ? settings.userReaders[i] : nullptr;
  params->userReaderCount = count;
  return 0;
}

int InitImageLoadParams(ImageLoadParams* params) {
  CopyUserImageLoaders(params);
  params->files = *GetFileFunctionTable();
  params->fileStream = *GetFileStreamFunctions();
  params->memoryStream = *GetMemoryStreamFunctions();
  params->premultiplyAlpha = settings.premultiplyAlpha;
  params->useTransparentColor = settings.useTransparentColor;
  params->transparentColor = settings.transparentColor;
  return 0;
}

int RunImageLoaders(const ImageLoadParams* params, DataStream* stream, BaseImage* image) {
  std::memset(image, 0, sizeof *image);
  for (int i = 0; i < params->userReaderCount && i < kMaxUserImageReaders; ++i)
    if (params->userReaders[i] != nullptr && TryReader(params->userReaders[i], stream, image)) return 0;
  for (const ImageReader* reader = ImageLoaderTable; *reader != nullptr; ++reader)
    if (TryReader(*reader, stream, image)) return 0;
  std::memset(image, 0, sizeof *image);
  return -1;
}

int LoadBaseImageWithParams(const ImageLoadParams* params, const char* fileName, const void* memoryData,
                            int memorySize, int fromMemory, int wantDib, int mirror, BaseImage* image,
                            K_BITMAPINFO** bitmapInfo, void** dibPixels) {
  BaseImage loaded;
  std::memset(&loaded, 0, sizeof loaded);
  std::memset(image, 0, sizeof *image);

  DataStream stream;
  FileValue file = 0;
  if (fromMemory) {
    MemoryStream* memory = CreateMemoryStream(memoryData, memorySize);
    if (memory == nullptr) return -1;
    stream.functions = params->memoryStream;
    stream.data = memory;
  } else {
    if (fileName == nullptr || params->files.Open == nullptr) return -1;
    file = params->files.Open(fileName, 0, 1, 0);
    if (file == 0) return -1;
    stream.functions = params->fileStream;
    stream.data = reinterpret_cast<void*>(file);
  }
  auto closeStream = [&]() {
    if (stream.data != nullptr) stream.functions.Close(stream.data);
    stream.data = nullptr;
  };
  auto fail = [&]() {
    ReleaseBaseImage(&loaded);
    closeStream();
    return -1;
  };

  if (RunImageLoaders(params, &stream, &loaded) != 0) return fail();
  if (fromMemory) closeStream();

  if (mirror == 1 && (DecompressBaseImage(&loaded) != 0 || FlipBaseImageHorizontally(&loaded) != 0)) return fail();

  if (params->premultiplyAlpha != 0) {
    if (HasAlpha(&loaded) || params->useTransparentColor != 1) {
      if (PremultiplyBaseImageAlpha(&loaded) != 0) return fail();
    } else if (ApplyTransparentColorKey(&loaded, params->transparentColor) != 0) {
      return fail();
    }
  }

  if (wantDib != 1) {
    *image = loaded;
    closeStream();
    return 0;
  }

  // DIB output: the caller gets a BITMAPINFO (room for 256 colours) and the pixels, and frees both.
  if (bitmapInfo == nullptr || dibPixels == nullptr || DecompressBaseImage(&loaded) != 0) return fail();
  auto* info = static_cast<K_BITMAPINFO*>(
      KV_ALLOC_ZEROED(static_cast<int>(sizeof(K_BITMAPINFOHEADER) + 256 * sizeof(K_RGBQUAD))));
  if (info == nullptr) return fail();
  void* pixels = nullptr;
  int converted = ConvertBaseImageToDib(&loaded, info, &pixels, 0, 0);
  if (converted < 0) {
    FreeMemory(info);
    *bitmapInfo = nullptr;
    return fail();
  }
  if (converted == 1) {
    ReleaseBaseImage(&loaded);  // the DIB has its own buffer
  }
  // Otherwise the DIB is the image's own buffer, which now belongs to the caller.
  *bitmapInfo = info;
  *dibPixels = pixels;
  closeStream();
  return 0;
}

int LoadBaseImageOrDib(const char* fileName, const void* memoryData, int memorySize, int fromMemory, int wantDib,
                       int mirror, BaseImage* image, K_BITMAPINFO** bitmapInfo, void** dibPixels) {
  ImageLoadParams params;
  InitImageLoadParams(&params);
  return LoadBaseImageWithParams(&params, fileName, memoryData, memorySize, fromMemory, wantDib, mirror, image,
                                 bitmapInfo, dibPixels);
}

int LoadBaseImage(const char* fileName, const void* memoryData, int memorySize, int fromMemory, BaseImage* image,
                  int mirror) {
  return LoadBaseImageOrDib(fileName, memoryData, memorySize, fromMemory, 0, mirror, image, nullptr, nullptr);
}

int MakeAlphaFileName(char* destination, const char* fileName) {
  destination[0] = '\0';
  // The extension is looked for in the last path component only. The walk steps over double-byte characters,
  // whose trail byte may be 0x5C ('\\'), and a lone lead byte before the NUL ends the text.
  const int charSet = GetTextCharSet();
  int dot = -1;
  int length = 0;
  while (fileName[length] != '\0') {
    unsigned char c = static_cast<unsigned char>(fileName[length]);
    if (IsDoubleByteLead(c, charSet) && fileName[length + 1] != '\0') {
      length += 2;
      continue;
    }
    if (c == '\\' || c == '/')
      dot = -1;
    else if (c == '.')
      dot = length;
    ++length;
  }
  const int insertAt = dot >= 0 ? dot : length;
  if (length + 2 > kAlphaFileNameCapacity - 1) return -1;
  std::memcpy(destination, fileName, static_cast<std::size_t>(insertAt));
  std::memcpy(destination + insertAt, "_a", 2);
  std::memcpy(destination + insertAt + 2, fileName + insertAt, static_cast<std::size_t>(length - insertAt) + 1);
  return 0;
}

int LoadColorAndAlphaImages(const ImageLoadParams* params, const char* fileName, const void* memoryData,
                            int memorySize, int fromMemory, const void* alphaMemoryData, int alphaMemorySize,
                            int alphaSource, BaseImage* colorImage, BaseImage* alphaImage, int mirror) {
  std::memset(alphaImage, 0, sizeof *alphaImage);
  if (LoadBaseImageWithParams(params, fileName, memoryData, memorySize, fromMemory, 0, mirror, colorImage, nullptr,
                              nullptr) != 0)
    return -1;
  if (alphaSource == 0) {
    // A colour image from memory has no name to derive the alpha name from.
    if (fromMemory || fileName == nullptr) return 1;
    char alphaName[kAlphaFileNameCapacity];
    if (MakeAlphaFileName(alphaName, fileName) != 0) return 1;
    // Most pictures have no alpha companion: it is looked for quietly first, so that its absence is not opened
    // (and logged) as a missing file.
    if (params->files.FindFirst != nullptr) {
      const FindValue find = params->files.FindFirst(alphaName, nullptr);
      if (find == static_cast<FindValue>(-1)) return 1;
      if (params->files.FindClose != nullptr) params->files.FindClose(find);
    }
    return LoadBaseImageWithParams(params, alphaName, nullptr, 0, 0, 0, mirror, alphaImage, nullptr, nullptr) == 0
               ? 0
               : 1;
  }
  if (alphaSource == 1)
    return LoadBaseImageWithParams(params, nullptr, alphaMemoryData, alphaMemorySize, 1, 0, mirror, alphaImage,
                                   nullptr, nullptr) == 0
               ? 0
               : 1;
  return 1;
}

int LoadColorAndAlphaImagesDefault(const char* fileName, const void* memoryData, int memorySize, int fromMemory,
                                   const void* alphaMemoryData, int alphaMemorySize, int alphaSource,
                                   BaseImage* colorImage, BaseImage* alphaImage, int mirror) {
  ImageLoadParams params;
  InitImageLoadParams(&params);
  return LoadColorAndAlphaImages(&params, fileName, memoryData, memorySize, fromMemory, alphaMemoryData,
                                 alphaMemorySize, alphaSource, colorImage, alphaImage, mirror);
}
