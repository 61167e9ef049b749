// Graphic loading and creation (at once or on the loader threads) and the restore sources that let every
// graphic be filled again.
#include <cstring>

#include "Library/Main/KvASyncLoad.h"
#include "Library/Main/KvBaseImage.h"
#include "Library/Main/KvFile.h"
#include "Library/Main/KvGraphics.h"
#include "Library/Main/KvGraphicsBase.h"
#include "Library/Main/KvGraphicsInternal.h"
#include "Library/Main/KvImageLoad.h"
#include "Library/Main/KvLog.h"
#include "Library/Main/KvMemory.h"

// ---------------------------------------------------------------------------------------------------------------
// Settings

int EnableAsyncLoading(int on) {
  // LoadGraphicFile reads this setting back through IsAsyncLoadingEnabled as its async argument,
  // so it decides whether plain file loads are queued or done at once. Any non-zero value reads
  // back as 1.
  GraphicsBase.AsyncLoadingEnabled = on;
  return 0;
}

int IsAsyncLoadingEnabled() { return GraphicsBase.AsyncLoadingEnabled != 0 ? 1 : 0; }

namespace {
int LoadSettingPair[2];  // nothing in this system writes it
}

// Copies both ints of the pair into `out`, which must hold at least two, and returns `out` itself.
// InitializeGraphicLoadParams uses it to fill MovieSettings.
int* CopyLoadSettingPair(int* out) {
  out[0] = LoadSettingPair[0];
  out[1] = LoadSettingPair[1];
  return out;
}

// The memset zeroes every field not named below, such as DrawTarget and DepthBuffer. Unlike the
// draw-target variant, this one turns ManagedPool and AlphaTest on and leaves DrawTarget and
// DrawTargetAlpha at 0.
int InitializeGraphicCreateParams(GraphicCreateParams* params, int bitDepth, int alpha, int alphaTest) {
  std::memset(params, 0, sizeof(*params));
  params->TransparentColor = 0xFF00FF;
  params->ColorBitDepth = bitDepth;
  params->AlphaChannel = alpha;
  params->AlphaTest = alphaTest;
  params->ManagedPool = 1;
  params->MipSetting = 1;
  params->Initialized = 1;
  return 0;
}

// Same start as InitializeGraphicCreateParams, but ManagedPool stays 0 and AlphaTest is not set.
// DrawTargetAlpha mirrors the alpha flag so the target keeps an alpha plane when drawn into.
int InitializeRenderTargetCreateParams(GraphicCreateParams* params, int bitDepth, int alpha) {
  std::memset(params, 0, sizeof(*params));
  params->TransparentColor = 0xFF00FF;
  params->ColorBitDepth = bitDepth;
  params->AlphaChannel = alpha;
  params->DrawTargetAlpha = alpha;
  params->DrawTarget = 1;
  params->MipSetting = 1;
  params->Initialized = 1;
  return 0;
}

// Copies the stored settings, then overrides ManagedPool and DepthBuffer from the inverted
// NotManaged and NoDepthBuffer flags, so those two fields of CreateSettings are never what the
// caller gets. For example, NotManaged 0 gives ManagedPool 1.
int GetCurrentGraphicCreateParams(GraphicCreateParams* params) {
  *params = GraphicsBase.CreateSettings;
  params->ManagedPool = GraphicsBase.NotManaged ? 0 : 1;
  params->DepthBuffer = GraphicsBase.NoDepthBuffer ? 0 : 1;
  return 0;
}

// The value ends up in GraphicLoadParams::KeepNoRestoreSource. While it is non-zero,
// SetGraphicRestoreSource releases a graphic's old source and stores no new one.
int GetKeepNoRestoreSourceSetting(int* out) {
  *out = GraphicsBase.KeepNoRestoreSource;
  return 0;
}

// Takes a snapshot of the current global settings into the params. A filled params struct,
// including the copy a queued load carries, is unaffected by later changes to GraphicsBase.
int InitializeGraphicLoadParams(GraphicLoadParams* params) {
  std::memset(params, 0, sizeof(*params));
  InitImageLoadParams(&params->Image);
  CopyLoadSettingPair(params->MovieSettings);
  GetCurrentGraphicCreateParams(&params->Create.Create);
  params->Create.NoKeyToAlpha = GraphicsBase.NoKeyToAlpha;
  params->Create.EdgeFill = GraphicsBase.EdgeFill;
  params->Create.KeyFromCorner = GraphicsBase.KeyFromCorner;
  GetKeepNoRestoreSourceSetting(&params->KeepNoRestoreSource);
  return 0;
}

// ---------------------------------------------------------------------------------------------------------------
// Restore sources

struct GraphicRestoreSource {
  int Reserved;
  // MakeRestoreSource sets exactly one of FileName, Memory and Image, each pointing inside the
  // same allocation just past this header. The zeroed allocation leaves the other two null, and
  // RestoreAllGraphics picks its branch by those nulls.
  char* FileName;
  BaseImage* Image;
  BaseImage* AlphaImage;
  void* Memory;
  int MemorySize;
  // Set only for memory sources made with an alpha buffer; AlphaImage is likewise set only for
  // image sources given an alpha image.
  void* AlphaMemory;
  int AlphaMemorySize;
  // Passed to the loader when a file or memory source is decoded again, and part of the test for
  // reusing a cached decode.
  int Mirror;
  // One count per graphic holding the source. SetGraphicRestoreSource's sharing branch adds one,
  // and DropRestoreSource frees at zero or below.
  int RefCount;
};

namespace {

// A null source is ignored. Name, file bytes and image pixels all live inside the one allocation,
// so a single FreeMemory releases everything. The embedded image records have OwnsPixels 0,
// marking their pixels as not their own.
void DropRestoreSource(GraphicRestoreSource* source) {
  if (source != nullptr && --source->RefCount <= 0) FreeMemory(source);
}

// A null image counts 0 bytes, so a missing alpha image adds nothing. A failed size query gives
// -1, which makes MakeRestoreSource return null. Any non-zero CubeFlag counts six faces: a
// 4096-byte face gives 24576.
long long ImageDataBytes(const BaseImage* image) {
  if (image == nullptr) return 0;
  long long bytes = GetBaseImageDataSize(image);
  if (bytes < 0) return -1;
  return bytes * (image->CubeFlag != 0 ? 6 : 1);
}

// One allocation: the header, then the text, file bytes or image records with their pixels.
GraphicRestoreSource* MakeRestoreSource(const char* fullPath, const void* memory, int memorySize,
                                        const void* alphaMemory, int alphaMemorySize, const BaseImage* image,
                                        const BaseImage* alphaImage) {
  // Only the branch actually stored is counted. A 20-character path adds 21 bytes for its
  // terminator. Memory adds the alpha size only when an alpha buffer is given. Images always
  // reserve two BaseImage records plus 16 spare bytes, covering the at most 7 bytes each of the
  // two 8-byte roundings in copyImage can add.
  long long size = sizeof(GraphicRestoreSource);
  long long imageBytes = 0, alphaBytes = 0;
  if (fullPath != nullptr) {
    size += static_cast<long long>(std::strlen(fullPath)) + 1;
  } else if (memory != nullptr) {
    size += memorySize + (alphaMemory != nullptr ? alphaMemorySize : 0);
  } else {
    imageBytes = ImageDataBytes(image);
    alphaBytes = ImageDataBytes(alphaImage);
    if (imageBytes < 0 || alphaBytes < 0) return nullptr;
    size += 2 * static_cast<long long>(sizeof(BaseImage)) + imageBytes + alphaBytes + 16;
  }
  // The size must fit an int because KV_ALLOC_ZEROED takes one. A larger source gives null, which
  // callers log as an allocation failure.
  if (size > 0x7FFFFFFF) return nullptr;
  auto* source = static_cast<GraphicRestoreSource*>(KV_ALLOC_ZEROED(static_cast<int>(size)));
  if (source == nullptr) return nullptr;
  // Data is packed in the same order the sizes were added above, starting right after the header.
  auto* cursor = reinterpret_cast<std::uint8_t*>(source + 1);
  if (fullPath != nullptr) {
    source->FileName = reinterpret_cast<char*>(cursor);
    std::memcpy(cursor, fullPath, std::strlen(fullPath) + 1);
  } else if (memory != nullptr) {
    source->Memory = cursor;
    source->MemorySize = memorySize;
    std::memcpy(cursor, memory, memorySize);
    cursor += memorySize;
    if (alphaMemory != nullptr) {
      source->AlphaMemory = cursor;
      source->AlphaMemorySize = alphaMemorySize;
      std::memcpy(cursor, alphaMemory, alphaMemorySize);
    }
  } else {
    // Copies the image record, points its Pixels at the bytes that follow and clears OwnsPixels,
    // because the pixels belong to the allocation. The cursor then moves on by the byte count
    // rounded up to a multiple of 8: 13 bytes advance it by 16.
    auto copyImage = [&cursor](const BaseImage* from, long long bytes) {
      auto* record = reinterpret_cast<BaseImage*>(cursor);
      cursor += sizeof(BaseImage);
      std::memcpy(record, from, sizeof(BaseImage));
      record->Pixels = cursor;
      record->OwnsPixels = 0;
      std::memcpy(cursor, from->Pixels, static_cast<std::size_t>(bytes));
      cursor += (bytes + 7) & ~7LL;
      return record;
    };
    source->Image = copyImage(image, imageBytes);
    if (alphaImage != nullptr) source->AlphaImage = copyImage(alphaImage, alphaBytes);
  }
  // The single reference belongs to the graphic that SetGraphicRestoreSource stores this source
  // in.
  source->RefCount = 1;
  return source;
}

}  // namespace

// Clearing the pointer makes a second call drop nothing, since DropRestoreSource ignores null.
void ReleaseGraphicRestoreSource(GraphicHandleRecord* record) {
  DropRestoreSource(record->RestoreSource);
  record->RestoreSource = nullptr;
}

// The old source is released before anything can fail, so a failed bitmap description or
// allocation leaves the graphic with no restore source. A GDI bitmap replaces the image arguments.
// With keepNone set, nothing new is stored. Otherwise a file name wins over memory, and memory
// over images, as long as no other graphic is named to share from. When one is, that graphic's
// source is shared if it has one.
int SetGraphicRestoreSource(const int* keepNone, int handle, const char* fileName, const PixelFormatInfo* gdiFormat,
                            K_HBITMAP bitmap, K_HBITMAP alphaBitmap, const void* memoryImage, int memorySize,
                            const void* alphaMemoryImage, int alphaMemorySize, const BaseImage* image,
                            const BaseImage* alphaImage, int mirror, int sourceHandle, int onLoaderThread) {
  GraphicHandleRecord* record = LookUpGraphicHandle(handle, onLoaderThread);
  if (record == nullptr) return -1;
  // The sharing graphic is looked up only when sourceHandle differs from handle, with loading
  // allowed.
  GraphicHandleRecord* sourceGraphic = sourceHandle != handle ? LookUpGraphicHandle(sourceHandle, 1) : nullptr;
  ReleaseGraphicRestoreSource(record);
  BaseImage bitmapImage, bitmapAlpha;
  if (bitmap != nullptr) {
    if (DescribeBitmapAsBaseImage(gdiFormat, bitmap, &bitmapImage) != 0) return -1;
    image = &bitmapImage;
    alphaImage = nullptr;
    // A colour bitmap that cannot be described fails the call. An alpha bitmap that cannot be
    // described is dropped, and the colour is kept alone.
    if (alphaBitmap != nullptr && DescribeBitmapAsBaseImage(gdiFormat, alphaBitmap, &bitmapAlpha) == 0)
      alphaImage = &bitmapAlpha;
  }
  if (*keepNone != 0) return 0;
  if ((fileName != nullptr || memoryImage != nullptr || image != nullptr) && sourceGraphic == nullptr) {
    GraphicRestoreSource* source = nullptr;
    if (fileName != nullptr) {
      char fullPath[kFilePathCapacity];
      // The full path is stored rather than the name as given. A failed resolve and a failed
      // allocation both log the same line and return what WriteLogText returns.
      if (ResolveFullPath(fileName, fullPath, sizeof(fullPath), nullptr) != 0 ||
          (source = MakeRestoreSource(fullPath, nullptr, 0, nullptr, 0, nullptr, nullptr)) == nullptr)
        return WriteLogText("転送する画像ファイルのファイル名を保存するメモリ領域の確保に失敗しました\n");
    } else if (memoryImage != nullptr) {
      source = MakeRestoreSource(nullptr, memoryImage, memorySize, alphaMemoryImage, alphaMemorySize, nullptr, nullptr);
      if (source == nullptr) return WriteLogText("転送する画像データを保存するメモリ領域の確保に失敗しました\n");
    } else {
      source = MakeRestoreSource(nullptr, nullptr, 0, nullptr, 0, image, alphaImage);
      if (source == nullptr) return WriteLogText("転送する基本イメージを保存するメモリ領域の確保に失敗しました\n");
    }
    // Mirror is recorded for every kind of source. Only the file and memory branches of
    // RestoreAllGraphics pass it on to the loader.
    source->Mirror = mirror;
    record = LookUpGraphicHandle(handle, onLoaderThread);
    record->RestoreSource = source;
    return 0;
  }
  // Both graphics now point at one source, and the added count makes each later release drop only
  // its own reference.
  if (sourceGraphic != nullptr && sourceGraphic->RestoreSource != nullptr) {
    record->RestoreSource = sourceGraphic->RestoreSource;
    ++record->RestoreSource->RefCount;
  }
  return 0;
}

// Honours the keep-none setting. With no file, memory or image given, only the sharing branch can
// store anything, and the graphic's old source is released in every case once its handle is found.
int ShareGraphicRestoreSource(int handle, int sourceHandle, int onLoaderThread) {
  int keepNone = 0;
  GetKeepNoRestoreSourceSetting(&keepNone);
  return SetGraphicRestoreSource(&keepNone, handle, nullptr, nullptr, nullptr, nullptr, nullptr, 0, nullptr, 0,
                                 nullptr, nullptr, 0, sourceHandle, onLoaderThread);
}

// A null function installs RestoreAllGraphics, so after this call RestoreFunction is not null.
int SetGraphicRestoreCallback(GraphicRestoreFunction function) {
  GraphicsBase.RestoreFunction = function != nullptr ? function : RestoreAllGraphics;
  return 0;
}

int HasGraphicRestoreCallback() { return GraphicsBase.RestoreFunction != nullptr ? 1 : 0; }

// Walks every graphic slot from the lowest to the highest index, skipping empty slots and graphics
// without a source or image store. File and memory sources are decoded again; image sources are
// used in place. The region at RestoreX, RestoreY, the size of the graphic, is written back into
// it. The last decode is kept, so graphics cut from one picture one after another decode it once.
void RestoreAllGraphics() {
  WriteLogText("グラフィックを復帰します\n");
  HandleTypeManager& m = HandleTypeManagers[kGraphicHandleType];
  BaseImage image = {}, alpha = {};
  int haveImages = 0, haveAlpha = 0;
  // The source whose decode image and alpha currently hold. dropCache releases that decode and
  // forgets it.
  const GraphicRestoreSource* cached = nullptr;
  auto dropCache = [&]() {
    if (haveImages) ReleaseBaseImage(&image);
    if (haveAlpha) ReleaseBaseImage(&alpha);
    haveImages = haveAlpha = 0;
    cached = nullptr;
  };
  auto logFailure = [](const GraphicRestoreSource* source) {
    if (source->FileName != nullptr) WriteLogFormat("ファイル:%s がロードできませんでした", source->FileName);
    else WriteLogFormat("メモリからの画像データのローができませんでした");
  };
  const int keyToAlpha = GraphicsBase.NoKeyToAlpha ? 0 : 1;
  // When the manager is not initialised, the condition fails at once and no slot is read.
  for (int i = m.Initialized ? m.LowestIndex : 1; m.Initialized && i <= m.HighestIndex; ++i) {
    HandleRecordHeader* header = m.Slots[i];
    if (header == nullptr) continue;
    auto* record = reinterpret_cast<GraphicHandleRecord*>(header);
    const GraphicRestoreSource* source = record->RestoreSource;
    if (source == nullptr || record->Store == nullptr) continue;
    const BaseImage* useImage = nullptr;
    const BaseImage* useAlpha = nullptr;
    if (source->FileName != nullptr || source->Memory != nullptr) {
      // File sources match by path text, so separate loads of one file still reuse a decode.
      // Memory sources match by pointer; because each source holds its own copy of the bytes, only
      // graphics sharing one source object match. Mirror must also agree, since a mirrored decode
      // differs.
      bool same = cached != nullptr && cached->Mirror == source->Mirror &&
                  (source->FileName != nullptr
                       ? cached->FileName != nullptr && std::strcmp(cached->FileName, source->FileName) == 0
                       : cached->Memory == source->Memory && cached->AlphaMemory == source->AlphaMemory);
      if (!same) {
        dropCache();
        // A negative result is failure. 0 means an alpha image was produced as well; any other
        // non-negative result means colour only. The memory arguments follow the same convention
        // as LoadGraphicSourceImages.
        int loaded = source->FileName != nullptr
                         ? LoadColorAndAlphaImagesDefault(source->FileName, nullptr, 0, 0, nullptr, 0, 0, &image,
                                                          &alpha, source->Mirror)
                         : LoadColorAndAlphaImagesDefault(nullptr, source->Memory, source->MemorySize, 1,
                                                          source->AlphaMemory, source->AlphaMemorySize,
                                                          source->AlphaMemory != nullptr ? 1 : 2, &image, &alpha,
                                                          source->Mirror);
        // The cache was already dropped, so the next graphic decodes afresh, and this graphic
        // keeps whatever pixels it holds.
        if (loaded < 0) {
          logFailure(source);
          continue;
        }
        haveImages = 1;
        haveAlpha = loaded == 0 ? 1 : 0;
        cached = source;
      }
      useImage = &image;
      useAlpha = haveAlpha ? &alpha : nullptr;
    } else {
      useImage = source->Image;
      useAlpha = source->AlphaImage;
    }
    // A file replaced by a smaller picture no longer covers the graphic's rectangle.
    if (useImage == nullptr || record->RestoreX < 0 || record->RestoreY < 0 ||
        record->RestoreX + record->Width > useImage->Width || record->RestoreY + record->Height > useImage->Height) {
      // The graphic's rectangle must lie inside the picture. A graphic 32 pixels wide at RestoreX
      // 96 needs a picture at least 128 pixels wide; a 100-pixel picture skips it with a log line.
      logFailure(source);
      continue;
    }
    // Colour-key-to-alpha follows the current global setting, not the setting the graphic was
    // loaded with. The last argument 0 marks the call as not on a loader thread.
    TransferImageToWholeGraphic(nullptr, nullptr, nullptr, 0, useImage, useAlpha, record->RestoreX,
                                record->RestoreY, header->Handle, keyToAlpha, 0);
  }
  // Releases the decode still cached from the last graphic.
  dropCache();
  WriteLogText("グラフィックの復帰が完了しました\n");
}

// ---------------------------------------------------------------------------------------------------------------
// Creation

int CreateGraphicImageForBaseImage(const GraphicCreateParams* createParams, int handle, const BaseImage* image,
                                   const BaseImage* alphaImage, int reservedFlag, int onLoaderThread) {
  // Fails before graphics are initialised and when an alpha image differs in size. CubeMap is set
  // only for a CubeFlag of exactly 6. A mip count of 0 becomes -1. An 8-bit image with no alpha
  // bits and no alpha image is made as a palette graphic with alpha 0; adding an alpha image gives
  // palette 0 and alpha 1.
  if (!Screen.GraphicsInitialised) return -1;
  if (!onLoaderThread) WaitWhileInactive();
  if (alphaImage != nullptr && (alphaImage->Width != image->Width || alphaImage->Height != image->Height)) return -1;
  GraphicCreateParams params = *createParams;
  params.CubeMap = image->CubeFlag == 6 ? 1 : 0;
  int mipLevels = image->MipLevelCount != 0 ? image->MipLevelCount : -1;
  int palette = (image->Format.BytesPerPixel == 1 && image->Format.AlphaWidth == 0 && alphaImage == nullptr) ? 1 : 0;
  int alpha = (image->Format.AlphaWidth != 0 || alphaImage != nullptr) ? 1 : 0;
  return CreateGraphicImage(&params, handle, image->Width, image->Height, reservedFlag, alpha, palette,
                            image->Format.BlockFormat, mipLevels, onLoaderThread);
}

namespace {

// Reads pixel (0,0) of a copy, since GetBaseImagePixel takes a non-const image, and packs it as r
// << 16 | g << 8 | b. Red 255, green 0, blue 128 gives 0xFF0080.
std::uint32_t TopLeftColor(const BaseImage* image) {
  int r = 0, g = 0, b = 0;
  BaseImage copy = *image;
  GetBaseImagePixel(&copy, 0, 0, &r, &g, &b, nullptr);
  return static_cast<std::uint32_t>(r << 16 | g << 8 | b);
}

// Transparent pixels next to opaque ones take their neighbour's colour (alpha stays 0), so that filtering at
// the edge of a sprite does not pull in the key colour.
int MakeEdgeFilledCopy(const BaseImage* image, std::uint32_t key, BaseImage* out) {
  // The output is always ARGB8, whatever the source format. On a -1 return nothing has to be
  // released.
  if (CreateARGB8BaseImage(image->Width, image->Height, out) != 0) return -1;
  BaseImage src = *image;
  const int w = image->Width, h = image->Height;
  auto isKey = [&](int x, int y) {
    int r, g, b;
    GetBaseImagePixel(&src, x, y, &r, &g, &b, nullptr);
    return static_cast<std::uint32_t>(r << 16 | g << 8 | b) == (key & 0xFFFFFF);
  };
  // First pass: key-coloured pixels get alpha 0. Others keep their own alpha, or 255 when the
  // source format has no alpha bits.
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      int r, g, b, a;
      GetBaseImagePixel(&src, x, y, &r, &g, &b, &a);
      if (isKey(x, y)) a = 0;
      else if (image->Format.AlphaWidth == 0) a = 255;
      SetBaseImagePixel(out, x, y, r, g, b, a);
    }
  }
  // Second pass: each non-key pixel paints its key-coloured left, upper, right and lower
  // neighbours with its colour at alpha 0. isKey reads the unchanged source, so paint never
  // spreads further. A key pixel with opaque pixels to its left and below ends with the lower
  // one's colour, because that pixel is visited later in scan order.
  const int dx[4] = {-1, 0, 1, 0}, dy[4] = {0, -1, 0, 1};
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      if (isKey(x, y)) continue;
      int r, g, b;
      GetBaseImagePixel(&src, x, y, &r, &g, &b, nullptr);
      for (int k = 0; k < 4; ++k) {
        int nx = x + dx[k], ny = y + dy[k];
        if (nx < 0 || ny < 0 || nx >= w || ny >= h || !isKey(nx, ny)) continue;
        SetBaseImagePixel(out, nx, ny, r, g, b, 0);
      }
    }
  }
  return 0;
}

}  // namespace

// Edge fill is applied only on a first load with keying on and a non-block format; if the copy
// cannot be made, the original is used. A reload transfers only into a graphic of exactly the
// image's size and otherwise returns -1, leaving the graphic untouched. A first load creates the
// graphic, then fills it.
int CreateGraphicFromLoadedImages(const GraphicCreateLoadParams* loadParams, int reload, int handle,
                                  const BaseImage* image, const BaseImage* alphaImage, int reservedFlag,
                                  int onLoaderThread) {
  GraphicCreateParams params = loadParams->Create;
  BaseImage filled = {};
  int haveFilled = 0;
  if (!reload && loadParams->EdgeFill && !loadParams->NoKeyToAlpha && image->Format.BlockFormat == 0) {
    if (MakeEdgeFilledCopy(image, static_cast<std::uint32_t>(params.TransparentColor), &filled) == 0) {
      image = &filled;
      haveFilled = 1;
    }
  }
  // Shallow copies share the pixels, so UpdatePixelFormatSpareMask changes only the local formats,
  // never the caller's records.
  BaseImage colour = *image, alpha = {};
  UpdatePixelFormatSpareMask(&colour.Format);
  if (alphaImage != nullptr) {
    alpha = *alphaImage;
    UpdatePixelFormatSpareMask(&alpha.Format);
  }
  const BaseImage* alphaUse = alphaImage != nullptr ? &alpha : nullptr;
  const int keyToAlpha = loadParams->NoKeyToAlpha ? 0 : 1;
  int result = -1;
  if (reload) {
    GraphicHandleRecord* record = LookUpGraphicHandle(handle, onLoaderThread);
    if (record != nullptr && record->Width == colour.Width && record->Height == colour.Height &&
        (alphaUse == nullptr || (alphaUse->Width == colour.Width && alphaUse->Height == colour.Height))) {
      TransferImageToWholeGraphic(nullptr, nullptr, nullptr, 0, &colour, alphaUse, 0, 0, handle, keyToAlpha,
                                  onLoaderThread);
      result = 0;
    }
  } else {
    // With KeyFromCorner set, the top-left pixel replaces the configured key colour for this
    // graphic.
    if (loadParams->KeyFromCorner) params.TransparentColor = static_cast<int>(TopLeftColor(&colour));
    if (CreateGraphicImageForBaseImage(&params, handle, &colour, alphaUse, reservedFlag, onLoaderThread) == 0) {
      TransferImageToWholeGraphic(nullptr, nullptr, nullptr, 0, &colour, alphaUse, 0, 0, handle, keyToAlpha,
                                  onLoaderThread);
      result = 0;
    }
  }
  // The edge-filled copy is released only here, after the transfer has read it.
  if (haveFilled) ReleaseBaseImage(&filled);
  return result;
}

// Outputs are reset first, so the caller can decide what to release from the flags alone. Decoded
// images are owned; the alpha image exists only when the loader returned 0. Caller images are
// shallow copies with OwnsPixels cleared, unless mirroring replaced them with flipped copies.
// Returns 0 or -1.
int LoadGraphicSourceImages(GraphicLoadParams* params, BaseImage* colourImage, BaseImage* alphaImage,
                            int* haveAlphaImage, int* ownsImages) {
  BaseImage& colour = *colourImage;
  BaseImage& alpha = *alphaImage;
  int& haveAlpha = *haveAlphaImage;
  colour = {};
  alpha = {};
  haveAlpha = 0;
  *ownsImages = 0;
  int loaded = -1;
  if (params->FileName != nullptr || params->Memory != nullptr) {
    // Memory loads pass 1, and an alpha mode of 1 with an alpha buffer or 2 without; file loads
    // pass 0 for both.
    const bool fromMemory = params->FileName == nullptr;
    loaded = LoadColorAndAlphaImages(&params->Image, params->FileName, params->Memory, params->MemorySize,
                                     fromMemory ? 1 : 0, params->AlphaMemory, params->AlphaMemorySize,
                                     fromMemory ? (params->AlphaMemory != nullptr ? 1 : 2) : 0, &colour, &alpha,
                                     params->Mirror);
    *ownsImages = loaded >= 0;
    haveAlpha = loaded == 0;
  } else if (params->BaseImage != nullptr) {
    // The caller's images are never written: a mirrored load works on copies (the caller may be drawing from
    // them while a queued load runs).
    colour = *params->BaseImage;
    colour.OwnsPixels = 0;
    if (params->AlphaBaseImage != nullptr) {
      alpha = *params->AlphaBaseImage;
      alpha.OwnsPixels = 0;
      haveAlpha = 1;
    }
    loaded = 0;
    if (params->Mirror) {
      // Replaces *image with a flipped copy only on success. On failure the shallow record is left
      // as it was.
      auto copyFlipped = [](BaseImage* image) {
        BaseImage copy;
        if (CreateBaseImageWithFormat(image->Width, image->Height, &image->Format, &copy) != 0) return -1;
        CopyBaseImageRect(0, 0, image->Width, image->Height, 0, 0, image, &copy);
        if (FlipBaseImageHorizontally(&copy) != 0) {
          ReleaseBaseImage(&copy);
          return -1;
        }
        *image = copy;
        return 0;
      };
      if (copyFlipped(&colour) != 0) {
        loaded = -1;
      } else if (haveAlpha && copyFlipped(&alpha) != 0) {
        // The colour copy is released here because a -1 return makes LoadGraphicCore return before
        // its own release.
        ReleaseBaseImage(&colour);
        loaded = -1;
      }
    }
  }
  return loaded < 0 ? -1 : 0;
}

namespace {

// Why a picture file that gave no image cannot be one, in the log with its full path: missing, a folder, there but
// not to be opened, or empty. 1 when it opened and holds bytes (a movie, perhaps); -1 after the log line.
int ReportUnloadablePictureFile(const FileFunctionTable& files, const char* fileName) {
  // If the name cannot be resolved, the log shows it as given, cut to the buffer and terminated.
  char fullPath[kFilePathCapacity];
  if (ResolveFullPath(fileName, fullPath, sizeof(fullPath), nullptr) != 0)
    std::strncpy(fullPath, fileName, sizeof(fullPath) - 1);
  fullPath[sizeof(fullPath) - 1] = '\0';
  // A file table without Open counts as a file that could not be opened.
  FileValue file = files.Open != nullptr ? files.Open(fileName, 0, 0, 0) : 0;
  if (file == 0) {
    // The find operation tells a missing file from one that is there; a name with wildcards names no one file.
    FileFindResult found{};
    const bool wildcards = std::strpbrk(fileName, "*?") != nullptr;
    const FindValue find = files.FindFirst != nullptr && !wildcards ? files.FindFirst(fileName, &found) : -1;
    if (find == -1) return WriteLogFormat("画像ファイル %s がありません", fullPath);
    if (files.FindClose != nullptr) files.FindClose(find);
    if (found.isDirectory != 0) return WriteLogFormat("画像ファイル %s はフォルダです", fullPath);
    return WriteLogFormat("画像ファイル %s はありますが開けませんでした", fullPath);
  }
  // The file counts as empty only when Seek returns 0 and Tell then reports position 0. A failing
  // seek counts as holding bytes and returns 1.
  const bool empty = files.Seek(file, 0, 2) == 0 && files.Tell(file) == 0;
  files.Close(file);
  if (empty) return WriteLogFormat("画像ファイル %s は空です（0 バイト）", fullPath);
  return 1;
}

}  // namespace

// If no image can be had, reloads and non-file loads fail at once. A picture file is diagnosed,
// and one that opens and holds bytes is tried as a movie. After a successful create, the restore
// source is recorded from the file name, the memory, or the images actually used, which for
// mirrored base images are the flipped copies.
int LoadGraphicCore(GraphicLoadParams* params, int onLoaderThread) {
  BaseImage colour, alpha;
  int haveAlpha = 0, ownsImages = 0;
  const int loaded = LoadGraphicSourceImages(params, &colour, &alpha, &haveAlpha, &ownsImages);
  if (loaded < 0) {
    if (params->Reload || params->FileName == nullptr) return -1;
    if (ReportUnloadablePictureFile(params->Image.files, params->FileName) < 0) return -1;
    return OpenMovieAsGraphic(params, params->Handle, params->FileName, params->ReservedFlag, params->MovieOption,
                              onLoaderThread);
  }
  const BaseImage* alphaUse = haveAlpha ? &alpha : nullptr;
  int result = CreateGraphicFromLoadedImages(&params->Create, params->Reload, params->Handle, &colour, alphaUse,
                                             params->ReservedFlag, onLoaderThread);
  if (result == 0) {
    const bool fromBase = params->FileName == nullptr && params->Memory == nullptr;
    // A source handle of -1 asks for no sharing. Because the image branch copies pixels into the
    // source, the images can be released just below.
    SetGraphicRestoreSource(&params->KeepNoRestoreSource, params->Handle, params->FileName, nullptr, nullptr,
                            nullptr, params->Memory, params->MemorySize, params->AlphaMemory,
                            params->AlphaMemorySize, fromBase ? &colour : nullptr, fromBase ? alphaUse : nullptr,
                            params->Mirror, -1, onLoaderThread);
  }
  // Releases decoded images and flipped copies. The caller's own base images have OwnsPixels
  // cleared and are left alone.
  if (ownsImages || colour.OwnsPixels) ReleaseBaseImage(&colour);
  if (haveAlpha && (ownsImages || alpha.OwnsPixels)) ReleaseBaseImage(&alpha);
  return result;
}

namespace {

// The end of a queued step: the handle's load is over, and a graphic the step failed to make is deleted.
void FinishGraphicAsyncStep(AsyncLoadRequest* request, int handle, bool deleteGraphic) {
  // Decremented before the delete below. Since deleting waits for the handle's running loads, this
  // step must no longer count as one of them.
  DecrementHandleAsyncLoadCount(handle);
  if (deleteGraphic) {
    // Deleting waits for the handle's running loads; this request no longer works on it.
    __atomic_store_n(&request->Handle, -1, __ATOMIC_RELEASE);
    DeleteGraphic(handle, 0);
  }
}

// Unpacks in the order QueueGraphicRequest packed: params, path, image, alpha. The packed
// BaseImage and AlphaBaseImage pointers serve only as presence flags and are replaced with local
// copies. Failed first loads delete the graphic; failed reloads keep it. The step returns 0 either
// way.
int LoadGraphicAsyncStep(AsyncLoadRequest* request) {
  int offset = 0;
  GraphicLoadParams params;
  std::memcpy(&params, UnpackAsyncLoadStruct(request, &offset), sizeof(params));
  params.FileName = UnpackAsyncLoadString(request, &offset);
  BaseImage image, alpha;
  if (params.BaseImage != nullptr) {
    std::memcpy(&image, UnpackAsyncLoadStruct(request, &offset), sizeof(image));
    params.BaseImage = &image;
  }
  if (params.AlphaBaseImage != nullptr) {
    std::memcpy(&alpha, UnpackAsyncLoadStruct(request, &offset), sizeof(alpha));
    params.AlphaBaseImage = &alpha;
  }
  const int result = LoadGraphicCore(&params, 1);
  FinishGraphicAsyncStep(request, params.Handle, result != 0 && !params.Reload);
  return 0;
}

struct EmptyGraphicRequest {
  GraphicCreateParams Create;
  int Handle, Width, Height, ReservedFlag, Alpha;
};

// Uses the create params' MipSetting, where the immediate path of CreateEmptyGraphic passes -1.
// Any failure deletes the handle.
int CreateEmptyGraphicAsyncStep(AsyncLoadRequest* request) {
  int offset = 0;
  EmptyGraphicRequest r;
  std::memcpy(&r, UnpackAsyncLoadStruct(request, &offset), sizeof(r));
  const int result = CreateGraphicImage(&r.Create, r.Handle, r.Width, r.Height, r.ReservedFlag, r.Alpha, 0, 0,
                                        r.Create.MipSetting, 1);
  FinishGraphicAsyncStep(request, r.Handle, result != 0);
  return 0;
}

// Packs the request in two passes (measure, then write) and queues it for the handle.
int QueueGraphicRequest(int handle, AsyncLoadFunction function, const void* block, int blockSize,
                        const char* fullPath, const BaseImage* image, const BaseImage* alphaImage) {
  AsyncLoadRequest* request = nullptr;
  for (int pass = 0; pass < 2; ++pass) {
    int offset = 0;
    if (PackAsyncLoadStruct(request, &offset, block, blockSize) != 0) return -1;
    if (function == LoadGraphicAsyncStep) {
      if (PackAsyncLoadString(request, &offset, fullPath) != 0) return -1;
      if (image != nullptr && PackAsyncLoadStruct(request, &offset, image, sizeof(*image)) != 0) return -1;
      if (alphaImage != nullptr && PackAsyncLoadStruct(request, &offset, alphaImage, sizeof(*alphaImage)) != 0)
        return -1;
    }
    if (pass == 0) {
      request = AllocateAsyncLoadRequest(offset);
      if (request == nullptr) return -1;
      request->Function = function;
    }
  }
  QueueAsyncLoadRequestForHandle(request, handle);
  return 0;
}

}  // namespace

// A first load gets a new handle. A reload is refused while its handle still has a queued load.
// fail deletes only a handle made here. Loader threads and non-async calls load at once. Queued
// loads copy the params, including the Memory and image pointers, so the caller's buffers and
// pixels must outlive the queued step. The handle is returned before the graphic is filled.
int LoadGraphicWithParams(GraphicLoadParams* params, int async, int onLoaderThread) {
  if (!onLoaderThread) WaitWhileInactive();
  if (!params->Reload) {
    params->Handle = AddGraphicHandle();
    if (params->Handle < 0) return -1;
  } else if (QueryHandleAsyncLoad(params->Handle) != 0) {
    return -1;
  }
  auto fail = [params]() {
    if (!params->Reload) {
      DeleteGraphic(params->Handle, 0);
      params->Handle = -1;
    }
    return -1;
  };
  if (onLoaderThread || !async) {
    if (LoadGraphicCore(params, onLoaderThread) != 0) return fail();
    return params->Reload ? 0 : params->Handle;
  }
  // The name is resolved here on the calling thread, and the queued step loads from the full path
  // packed with the request.
  char fullPath[kFilePathCapacity];
  if (params->FileName != nullptr && ResolveFullPath(params->FileName, fullPath, sizeof(fullPath), nullptr) != 0)
    return fail();
  if (QueueGraphicRequest(params->Handle, LoadGraphicAsyncStep, params, sizeof(*params),
                          params->FileName != nullptr ? fullPath : nullptr, params->BaseImage,
                          params->AlphaBaseImage) != 0)
    return fail();
  return params->Reload ? 0 : params->Handle;
}

namespace {

// The defaults with the fields every kind of load sets; the caller adds where the picture comes from.
GraphicLoadParams LoadParamsFrom(const GraphicLoadParams* defaults, int reload, int handle, int reservedFlag,
                                 int mirror) {
  GraphicLoadParams params = *defaults;
  params.Reload = reload;
  params.Handle = handle;
  params.ReservedFlag = reservedFlag;
  params.Mirror = mirror;
  return params;
}

}  // namespace

// Always called as the main thread. Returns the new handle, or 0 for a reload, and -1 on failure.
int LoadGraphicFileWithParams(const GraphicLoadParams* defaults, int reload, int handle, const char* fileName,
                              int reservedFlag, int mirror, int movieOption, int async) {
  GraphicLoadParams params = LoadParamsFrom(defaults, reload, handle, reservedFlag, mirror);
  params.FileName = fileName;
  params.MovieOption = movieOption;
  return LoadGraphicWithParams(&params, async, 0);
}

// The buffers are read when the load runs and copied into the restore source. A queued load holds
// only their pointers.
int LoadGraphicFromMemoryFile(const GraphicLoadParams* defaults, int reload, int handle, const void* memoryImage,
                              int memorySize, const void* alphaMemoryImage, int alphaMemorySize, int reservedFlag,
                              int mirror, int async) {
  GraphicLoadParams params = LoadParamsFrom(defaults, reload, handle, reservedFlag, mirror);
  params.Memory = memoryImage;
  params.MemorySize = memorySize;
  params.AlphaMemory = alphaMemoryImage;
  params.AlphaMemorySize = alphaMemorySize;
  return LoadGraphicWithParams(&params, async, 0);
}

int LoadGraphicFromBaseImage(const GraphicLoadParams* defaults, int reload, int handle, const BaseImage* image,
                             const BaseImage* alphaImage, int reservedFlag, int mirror, int async,
                             int onLoaderThread) {
  GraphicLoadParams params = LoadParamsFrom(defaults, reload, handle, reservedFlag, mirror);
  params.BaseImage = image;
  params.AlphaBaseImage = alphaImage;
  return LoadGraphicWithParams(&params, async, onLoaderThread);
}

// Loads at once with the current settings, on a new handle, and keeps no restore source, so
// RestoreAllGraphics will not refill this graphic.
int CreateGraphicFromBaseImages(const BaseImage* image, const BaseImage* alphaImage, int reservedFlag) {
  GraphicLoadParams params;
  InitializeGraphicLoadParams(&params);
  params.KeepNoRestoreSource = 1;
  return LoadGraphicFromBaseImage(&params, 0, -1, image, alphaImage, reservedFlag, 0, 0, 0);
}

// An immediate 32-bit graphic with no alpha and no alpha test, made with the current create
// defaults.
int MakeScreenCopyGraphic(int width, int height) {
  GraphicCreateParams params;
  InitializeGraphicCreateParams(&params, 32, 0, 0);
  return CreateEmptyGraphic(&params, width, height, 0, 0, 0);
}

int CreateEmptyGraphic(const GraphicCreateParams* createParams, int width, int height, int reservedFlag, int async,
                       int onLoaderThread) {
  // Loader threads never wait for the window: the main thread may be the one waiting for them.
  if (!onLoaderThread) WaitWhileInactive();
  int handle = AddGraphicHandle();
  if (handle < 0) return -1;
  if (async && !onLoaderThread) {
    // The alpha flag comes from the create params, exactly as on the immediate path.
    EmptyGraphicRequest r = {*createParams, handle, width, height, reservedFlag, createParams->AlphaChannel};
    if (QueueGraphicRequest(handle, CreateEmptyGraphicAsyncStep, &r, sizeof(r), nullptr, nullptr, nullptr) != 0) {
      DeleteGraphic(handle, 0);
      return -1;
    }
    return handle;
  }
  if (CreateGraphicImage(createParams, handle, width, height, reservedFlag, createParams->AlphaChannel, 0, 0,
                         -1, onLoaderThread) != 0) {
    // The immediate path makes no mip levels of its own, passing -1.
    DeleteGraphic(handle, 0);  // made here and not loading: nothing waits for it
    return -1;
  }
  return handle;
}

// flag 0 loads with reservedFlag 1, and any other value with 0. Uses the current load settings and
// the async-loading setting.
int LoadGraphicFile(const char* path, int flag) {
  GraphicLoadParams params;
  InitializeGraphicLoadParams(&params);
  return LoadGraphicFileWithParams(&params, 0, -1, path, flag == 0 ? 1 : 0, 0, 0, IsAsyncLoadingEnabled());
}
