// Graphic handles: records, lookup, deletion, sizes, derived graphics, the work draw-target cache, image stores
// and transfers of base images into software stores.
#include <cstring>

#include "Library/Main/KvBaseImage.h"
#include "Library/Main/KvGraphicsBase.h"
#include "Library/Main/KvGraphicsDevice.h"
#include "Library/Main/KvGraphicsInternal.h"
#include "Library/Main/KvShadowMap.h"
#include "Library/Main/KvLog.h"
#include "Library/Main/KvMainThreadCall.h"
#include "Library/Main/KvMemory.h"

namespace {

// Reinterprets a handle record header as a graphic record; this relies on the header being the
// record's first member, as the code reads `record->Header` elsewhere.
GraphicHandleRecord* AsGraphic(HandleRecordHeader* header) { return reinterpret_cast<GraphicHandleRecord*>(header); }

// A handle value is a graphic only if it is non-negative and its 5-bit type field, taken at
// kHandleTypeShift, equals the graphic type. The value is not looked up, so a stale or unused
// graphic handle still passes.
int IsGraphicHandleValue(int handle) {
  return handle >= 0 && ((handle >> kHandleTypeShift) & 0x1F) == kGraphicHandleType;
}

// Drops one reference of a store; the last one frees it with its memory image.
void ReleaseImageStore(GraphicImageStore* store) {
  // Null is ignored. The store is freed only when this call takes its count to zero, so a store
  // shared by derived graphics lives until the last of them lets go.
  if (store == nullptr || --store->RefCount > 0) return;
  // A software store frees its memory image; a texture store releases its textures. Then the
  // single allocation holding the store and its tiles is freed.
  if (store->Params.Software) ReleaseMemImg(&store->Image);
  else ReleaseGraphicTextures(store);
  FreeMemory(store);
}

// Lets go of a graphic's store: its view of the store's image, then its reference.
void DropGraphicStore(GraphicHandleRecord* record) {
  // Only software graphics hold their own derived view (SoftImage) of the store's image. It is
  // released before the reference is dropped, because the view refers to that image.
  if (record->Store->Params.Software) ReleaseMemImg(&record->SoftImage);
  ReleaseImageStore(record->Store);
}

// The transparent colour of the creation settings in a memory-image colour type; 0 for an unknown type.
std::uint32_t CreationKeyColour(int colorType, int alpha) {
  // The alpha argument picks the pixel format. The creation settings' colour is read as 0xRRGGBB.
  // For example, 0x00FF00FF packs red 255, green 0 and blue 255 with alpha 255.
  const PixelFormatInfo* f = GetMemImgPixelFormat(colorType, alpha, 0);
  const std::uint32_t t = static_cast<std::uint32_t>(GraphicsBase.CreateSettings.TransparentColor);
  return f != nullptr ? PackColorCode(f, (t >> 16) & 0xFF, (t >> 8) & 0xFF, t & 0xFF, 255) : 0;
}

// The block kind (1..5 for DXT1..DXT5, 0 for pixels) of the textures a store's uploads write: the Direct3D
// format the device gave the store's format index, which for a refused DXT format is an uncompressed one.
int StoreTextureBlockKind(const GraphicImageStore* store) {
  // Software stores have no textures, so their uploads never write blocks.
  if (store->Params.Software) return 0;
  // The device's format for the index is tried first. The index's own description is used only
  // when that format has no description.
  const PixelFormatInfo* format = GetColorDataForD3DFormat(TextureFormatTable[store->FormatIndex]);
  if (format == nullptr) format = GetColorDataForTextureFormat(store->FormatIndex);
  return format != nullptr ? format->BlockFormat : 0;
}

}  // namespace

// One zeroed allocation holds the store followed directly by its tileCount tiles. One FreeMemory
// therefore frees both, and Tiles points just past the header. The size is computed in 64 bits and
// then narrowed to int for the allocator.
GraphicImageStore* AllocateGraphicImageStore(int tileCount) {
  long long size = sizeof(GraphicImageStore) + static_cast<long long>(sizeof(GraphicTextureTile)) * tileCount;
  auto* store = static_cast<GraphicImageStore*>(KV_ALLOC_ZEROED(static_cast<int>(size)));
  if (store == nullptr) return nullptr;
  store->TileCount = tileCount;
  // No tiles, as for a software store, leaves Tiles null rather than pointing past the header.
  store->Tiles = tileCount > 0 ? reinterpret_cast<GraphicTextureTile*>(store + 1) : nullptr;
  // The creator holds the first reference; each derived graphic adds one.
  store->RefCount = 1;
  return store;
}

int InitializeGraphicRecord(HandleRecordHeader* header) {
  // -1 marks "no movie". Termination tests for it before deleting the movie handle.
  AsGraphic(header)->MovieHandle = -1;
  return 0;
}

int TerminateGraphicRecord(HandleRecordHeader* header) {
  GraphicHandleRecord* record = AsGraphic(header);
  const int handle = header->Handle;
  // A graphic playing a movie owns that movie's handle, so it is deleted with the graphic.
  if (record->MovieHandle != -1) DeleteHandle(record->MovieHandle);
  // Index 0 is tested whatever the device's render-target count: in software mode that count is 0, and a
  // deleted target left selected would have drawing write into freed memory.
  if (GraphicsBase.Target.Targets[0] == handle) {
    // The front screen is selected in place of the dying target. Only when that call returns
    // nonzero are the target slot and the software target set here directly.
    if (SelectDrawTarget(kDrawTargetFrontScreen) != 0) {
      GraphicsBase.Target.Targets[0] = kDrawTargetFrontScreen;
      SoftwareDrawTarget = &SoftwarePrimaryScreen;
    }
  }
  // Other caches that may still name this handle as a target are cleared before the store goes.
  ForgetDeletedTargetGraphic(handle);
  // A user depth buffer taken from this graphic is unset, so it is never used after deletion.
  if (GraphicsBase.Target.UserDepthGraphic == handle) SetUserDepthBufferGraphic(-1);
  if (record->Store != nullptr) {
    // Store is nulled after dropping so that later code in this record never touches freed memory.
    DropGraphicStore(record);
    record->Store = nullptr;
  }
  ReleaseGraphicRestoreSource(record);
  // The int registered through SetGraphicDeletedFlagTarget becomes 1, telling its owner the
  // graphic is gone. The owner must keep that int alive until then.
  if (record->DeletedFlagTarget != nullptr) *record->DeletedFlagTarget = 1;
  return 0;
}

// A new graphic record; its store and pieces are filled in later by CreateGraphicImage or the
// derive calls.
int AddGraphicHandle() { return CreateHandle(kGraphicHandleType, -1); }

GraphicHandleRecord* LookUpGraphicHandle(int handle, int allowLoading) {
  // The manager must be initialised and the value must carry the graphic type before the record
  // table is touched.
  if (!HandleTypeManagers[kGraphicHandleType].Initialized || !IsGraphicHandleValue(handle)) return nullptr;
  HandleRecordHeader* header = LookUpHandleRecord(handle);
  if (header == nullptr) return nullptr;
  // With allowLoading 0, a graphic whose asynchronous load is still pending is treated as absent.
  // Loader-side code passes 1 to reach it.
  if (!allowLoading && ReadPendingAsyncLoads(header) > 0) return nullptr;
  return AsGraphic(header);
}

// Validity here means "present and not loading", since lookup is done with allowLoading 0.
int IsGraphicHandleValid(int handle) { return LookUpGraphicHandle(handle, 0) != nullptr ? 1 : 0; }

// The second argument is not read. Non-graphic values are refused before DeleteHandle, so this
// call never deletes a handle of another type.
int DeleteGraphic(int handle, int) {
  if (!IsGraphicHandleValue(handle)) return -1;
  return DeleteHandle(handle);
}

int SetGraphicDeletedFlagTarget(int handle, int* target) {
  GraphicHandleRecord* record = LookUpGraphicHandle(handle, 0);
  if (record == nullptr) return -1;
  record->DeletedFlagTarget = target;
  // The flag starts at 0 when registered and is set to 1 by termination.
  if (target != nullptr) *target = 0;
  return 0;
}

int SetGraphicDeleteOnDeviceLoss(int handle, int flag) {
  // Loading is allowed, so the mark can be set while a load is still pending.
  GraphicHandleRecord* record = LookUpGraphicHandle(handle, 1);
  if (record == nullptr) return -1;
  // Any nonzero flag is stored as 1, which is the exact value the device-loss sweep compares with.
  record->DeleteOnDeviceLoss = flag != 0 ? 1 : 0;
  return 0;
}

int DeleteGraphicsMarkedForDeviceLoss() {
  HandleTypeManager& m = HandleTypeManagers[kGraphicHandleType];
  if (!m.Initialized) return 0;
  // The scan stops early once the manager has no live records left. Deleting inside the loop is
  // expected to empty the slot it clears.
  for (int i = m.LowestIndex; i <= m.HighestIndex && m.LiveCount > 0; ++i) {
    HandleRecordHeader* header = m.Slots[i];
    if (header == nullptr) continue;
    GraphicHandleRecord* record = AsGraphic(header);
    // Only graphics with a store are deleted. One whose image was never created is left alone.
    if (record->Store != nullptr && record->DeleteOnDeviceLoss == 1) DeleteHandle(header->Handle);
  }
  return 0;
}

int QueryGraphicSize(int handle, int* width, int* height) {
  int w, h;
  // Both screen pseudo-handles report the screen size, not any graphic's.
  if (handle == kDrawTargetFrontScreen || handle == kDrawTargetBackScreen) {
    w = Screen.ScreenWidth;
    h = Screen.ScreenHeight;
  } else if (GraphicHandleRecord* record = LookUpGraphicHandle(handle, 1); record != nullptr) {
    // A graphic without a store reports 0 x 0 and still succeeds.
    w = record->Store != nullptr ? record->Width : 0;
    h = record->Store != nullptr ? record->Height : 0;
  } else {
    // Any other value is tried as a shadow map, which gives the result and fills the outputs.
    return QueryShadowMapSize(handle, width, height);
  }
  if (width != nullptr) *width = w;
  if (height != nullptr) *height = h;
  return 0;
}

int QueryGraphicTextureSize(int handle, int* width, int* height) {
  GraphicHandleRecord* record = LookUpGraphicHandle(handle, 0);
  if (record == nullptr) return QueryShadowMapSize(handle, width, height);
  if (record->Store == nullptr) return -1;
  int w = record->Width, h = record->Height;
  // Hardware graphics report the first tile's texture dimensions, which need not equal the
  // graphic's width and height. Software graphics and tile-less stores report the graphic's size.
  if (!record->Store->Params.Software && record->Store->TileCount > 0) {
    w = record->Store->Tiles[0].TextureWidth;
    h = record->Store->Tiles[0].TextureHeight;
  }
  if (width != nullptr) *width = w;
  if (height != nullptr) *height = h;
  return 0;
}

int IsGraphicMultisampled(int handle) {
  GraphicHandleRecord* record = LookUpGraphicHandle(handle, 0);
  // Software stores and graphics without a store count as not multisampled.
  if (record == nullptr || record->Store == nullptr || !record->Store->Params.Hardware) return 0;
  return record->Store->Params.MultisampleCount != 0 ? 1 : 0;
}

// ---------------------------------------------------------------------------------------------------------------
// Draw pieces

int BuildGraphicDrawPieces(int handle, int allowLoading) {
  GraphicHandleRecord* record = LookUpGraphicHandle(handle, allowLoading);
  if (record == nullptr || record->Store == nullptr) return -1;
  GraphicImageStore* store = record->Store;
  // For a software store the "pieces" are just a view of the store's image, cut at the graphic's
  // offset and size. This is how a derived graphic shares its source's pixels.
  if (store->Params.Software) {
    ReleaseMemImg(&record->SoftImage);
    return DeriveMemImg(&record->SoftImage, &store->Image, record->StoreX, record->StoreY, record->Width,
                        record->Height) == 0
               ? 0
               : -1;
  }
  // The capacity is the pieces that fit in the record's bytes beyond the base size, plus the
  // inline ones. For example, a record of exactly GraphicRecordSize(0) holds
  // kGraphicInlineDrawPieces.
  int capacity = (record->Header.RecordSize - GraphicRecordSize(0)) / static_cast<int>(sizeof(GraphicDrawPiece)) +
                 kGraphicInlineDrawPieces;
  // The count returned can exceed the capacity given. In that case the record is grown to hold
  // count pieces and the pieces are computed again into the larger array.
  int count = ComputeGraphicDrawPieces(store, record->StoreX, record->StoreY, record->Width, record->Height,
                                       record->Pieces, capacity);
  // Zero pieces is a failure; the result of the log call is returned.
  if (count == 0) return WriteLogText("テクスチャ描画情報の作成に失敗しました\n");
  if (count > capacity) {
    if (ResizeHandleRecord(handle, GraphicRecordSize(count)) != 0)
      return WriteLogText("画像描画情報格納用メモリの確保に失敗しました\n");
    // The record may have moved.
    record = LookUpGraphicHandle(handle, allowLoading);
    // A record that vanished during the resize ends the build with failure.
    if (record == nullptr) return -1;
    ComputeGraphicDrawPieces(store, record->StoreX, record->StoreY, record->Width, record->Height, record->Pieces,
                             count);
  }
  record->DrawPieceCount = count;
  return 0;
}

// ---------------------------------------------------------------------------------------------------------------
// Image stores

int CreateGraphicImage(const GraphicCreateParams* createParams, int handle, int width, int height, int,
                       int alpha, int palette, int blockKind, int mipLevels, int onLoaderThread) {
  // The graphic is looked up with loading allowed, because loader threads create images for
  // graphics whose loads are pending.
  GraphicHandleRecord* record = LookUpGraphicHandle(handle, 1);
  if (record == nullptr) return -1;
  // A failure deletes the graphic, except on a loader thread: deleting waits for the load that is running here,
  // so the asynchronous step deletes it after lowering the pending-load count.
  auto fail = [handle, onLoaderThread]() {
    if (!onLoaderThread) DeleteGraphic(handle, 0);
  };
  TextureCreateParams params;
  // Texture parameters are derived from the creation settings, the size and the pixel options.
  // Params.Hardware and Params.Software decide which path below runs.
  FillTextureCreateParams(createParams, &params, width, height, alpha, palette, blockKind, mipLevels);

  GraphicTextureTile tiles[kMaxTilesPerGrid];
  int tileCount = 0;
  if (params.Hardware) {
    // The tile grid is built into a stack array first, so the store can be allocated with exactly
    // tileCount tiles.
    tileCount = BuildTextureTileGrid(&params, createParams->MaxTileSize, width, height, tiles);
    if (tileCount < 0) {
      fail();
      return WriteLogFormat("グラフィックのテクスチャ分割数が多すぎます Size:%dx%d", width, height);
    }
  }
  GraphicImageStore* store = AllocateGraphicImageStore(tileCount);
  if (store == nullptr) {
    fail();
    return WriteLogText("グラフィックのオリジナル画像データ保存用メモリの確保に失敗しました\n");
  }
  // A store replaced here loses this graphic's reference first.
  if (record->Store != nullptr) DropGraphicStore(record);
  record->Store = store;
  store->Params = params;
  store->TransparentColor = static_cast<std::uint32_t>(createParams->TransparentColor);
  record->StoreX = 0;
  record->StoreY = 0;
  record->Width = width;
  record->Height = height;
  store->Width = width;
  store->Height = height;

  if (params.Hardware) {
    store->FormatIndex = ChooseTextureFormat(&params);
    // Format indexes 6 to 10 get a single mip level; every other index takes the requested count.
    store->MipLevelCount = (store->FormatIndex >= 6 && store->FormatIndex <= 10) ? 1 : params.MipLevels;
    std::memcpy(store->Tiles, tiles, sizeof(GraphicTextureTile) * tileCount);
    if (params.DrawTarget && createParams->DepthBuffer) {
      store->DepthBufferFlag = 1;
      // A depth of 24 gives index 1, 32 gives index 2, and any other depth gives 0.
      store->DepthFormatIndex = createParams->DepthBitDepth == 24 ? 1 : (createParams->DepthBitDepth == 32 ? 2 : 0);
    }
    if (CreateGraphicTextures(store, onLoaderThread) != 0) {
      fail();
      return -1;
    }
  } else if (params.BlendGraphic) {
    // A blend graphic kept in software is a one-channel 8-bit grey image.
    if (CreateMemImg(&store->Image, width, height, -1, 0, MEMIMG_COLOR_GRAY8, 0, 0, 0, nullptr) != 0) {
      fail();
      return WriteLogText("ブレンド画像用メモリイメージの作成に失敗しました\n");
    }
  } else {
    const int is32 = params.ColorBitDepth != 16;
    const int colorType = is32 ? MEMIMG_COLOR_X8R8G8B8 : MEMIMG_COLOR_R5G6B5;
    // The format index is picked by colour depth, plus one when the image has alpha.
    store->FormatIndex = (is32 ? 29 : 27) + (alpha ? 1 : 0);
    const std::uint32_t key = palette ? 0xFFFF : CreationKeyColour(colorType, alpha);
    if (CreateMemImg(&store->Image, width, height, -1, key, colorType, palette, alpha, 0, nullptr) != 0) {
      fail();
      return WriteLogText("メモリイメージの作成に失敗しました\n");
    }
  }
  store->Params.Software = params.Software;
  // Pieces are built last, once the store and its textures or image exist. A failure there deletes
  // the graphic like the others.
  if (BuildGraphicDrawPieces(handle, 1) != 0) {
    fail();
    return -1;
  }
  return 0;
}

// A GDI bitmap described as a base image of the given pixel format (rows 4-byte aligned, one level).
int DescribeBitmapAsBaseImage(const PixelFormatInfo* format, K_HBITMAP bitmap, BaseImage* out) {
  std::memset(out, 0, sizeof(*out));
  K_BITMAP info;
  // A missing format, a failed GetObject call or a bitmap with no pixel pointer (not a DIB
  // section) is refused.
  if (format == nullptr || K_GetObjectA(bitmap, sizeof(info), &info) == 0 || info.bmBits == nullptr) return -1;
  out->Format = *format;
  out->Width = info.bmWidth;
  out->Height = info.bmHeight;
  long long rowBytes = static_cast<long long>(info.bmWidth) * format->BitsPerPixel / 8;
  // Rows are padded to 4 bytes. For example, a width of 3 at 24 bits per pixel gives 9 bytes of
  // row data and a pitch of 12.
  long long pitch = (rowBytes + 3) & ~3LL;
  // The description must not claim more bytes than the bitmap has.
  if (pitch > info.bmWidthBytes) return -1;
  out->Pitch = static_cast<int>(pitch);
  out->Pixels = static_cast<std::uint8_t*>(info.bmBits);
  return 0;
}

int TransferImageToGraphic(const BaseImage* image, int, int handle, const PixelFormatInfo* gdiFormat,
                           K_HBITMAP bitmap, K_HBITMAP alphaBitmap, const K_RECT* sourceRect, int destX, int destY,
                           int useBitmaps, const BaseImage* alphaImage, int, int keyToAlpha, int storeCoordinates,
                           int onLoaderThread) {
  // Nothing is transferred before graphics is started.
  if (!Screen.GraphicsInitialised) return -1;
  GraphicHandleRecord* record = LookUpGraphicHandle(handle, onLoaderThread);
  if (record == nullptr || record->Store == nullptr) return -1;
  BaseImage bitmapImage, bitmapAlpha;
  if (useBitmaps) {
    if (DescribeBitmapAsBaseImage(gdiFormat, bitmap, &bitmapImage) != 0) return -1;
    image = &bitmapImage;
    alphaImage = nullptr;
    if (alphaBitmap != nullptr) {
      if (DescribeBitmapAsBaseImage(gdiFormat, alphaBitmap, &bitmapAlpha) != 0) return -1;
      alphaImage = &bitmapAlpha;
    }
  }
  if (image == nullptr || sourceRect == nullptr) return -1;
  // The rectangle is the caller's: cut it to the image before any pixel is read.
  K_RECT rect = *sourceRect;
  // A negative origin moves the destination by the same amount. For example, left -5 with destX 10
  // becomes left 0 with destX 15.
  if (rect.left < 0) { destX -= rect.left; rect.left = 0; }
  if (rect.top < 0) { destY -= rect.top; rect.top = 0; }
  if (rect.right > image->Width) rect.right = image->Width;
  if (rect.bottom > image->Height) rect.bottom = image->Height;
  if (alphaImage != nullptr) {
    if (rect.right > alphaImage->Width) rect.right = alphaImage->Width;
    if (rect.bottom > alphaImage->Height) rect.bottom = alphaImage->Height;
  }
  // And to the destination: the graphic, or with store coordinates the whole store it shares.
  GraphicImageStore* store = record->Store;
  const bool wholeStore = storeCoordinates != 0 && store->Params.Software;
  MEMIMG* target = wholeStore ? &store->Image : &record->SoftImage;
  const int destWidth = wholeStore ? store->Image.Width : record->Width;
  const int destHeight = wholeStore ? store->Image.Height : record->Height;
  if (destX < 0) { rect.left -= destX; destX = 0; }
  if (destY < 0) { rect.top -= destY; destY = 0; }
  // The width is capped to what remains right of destX. For example, with destWidth 64 and destX
  // 15 at most 49 columns are copied, so a left of 0 gives right 49.
  if (rect.right - rect.left > destWidth - destX) rect.right = rect.left + destWidth - destX;
  if (rect.bottom - rect.top > destHeight - destY) rect.bottom = rect.top + destHeight - destY;
  // A rectangle clipped to nothing is success with no write.
  if (rect.right - rect.left < 1 || rect.bottom - rect.top < 1) return 0;

  // A cube image may go only into a cube store, and a flat image only into a flat store.
  if ((image->CubeFlag != 0) != (store->Params.CubeMap != 0)) return -1;
  // The flush keeps queued draws of this graphic ahead of its new pixels.
  if (!store->Params.Software) FlushVertexBatch(onLoaderThread);
  // Masked drawing held for this graphic as the draw target goes in first: written back later, it would cover
  // the new pixels with the target as it was.
  if (!store->Params.Software && store->Params.DrawTarget)
    mainthreadcall::Run(onLoaderThread, [&] { return FinishDeferredMaskDrawingForGraphic(handle); });

  // Copies with OwnsPixels cleared alias the caller's pixels. After a decompression they own new
  // pixels, and release() frees only those.
  BaseImage colour = *image, alpha = {};
  colour.OwnsPixels = 0;
  if (alphaImage != nullptr) {
    alpha = *alphaImage;
    alpha.OwnsPixels = 0;
  }
  auto release = [&]() {
    if (colour.OwnsPixels) ReleaseBaseImage(&colour);
    if (alpha.OwnsPixels) ReleaseBaseImage(&alpha);
  };
  // Block-compressed data is passed through only into a texture of the same kind; into any other texture it goes
  // as pixels.
  const int keptBlockKind = StoreTextureBlockKind(store);
  // Colour in a block kind other than the store's is decompressed. Alpha in any block kind is
  // always decompressed.
  if ((colour.Format.BlockFormat != 0 && colour.Format.BlockFormat != keptBlockKind &&
       DecompressBaseImage(&colour) != 0) ||
      (alphaImage != nullptr && alpha.Format.BlockFormat != 0 && DecompressBaseImage(&alpha) != 0)) {
    release();
    return WriteLogText("標準イメージ用のメモリ確保に失敗しました\n");
  }
  // Texture stores hand the clipped rectangle to the texture upload. The memory-image path and the
  // palette keying below run only for software stores.
  if (!store->Params.Software) {
    const int result = TransferImageToGraphicTextures(record, &colour, alphaImage != nullptr ? &alpha : nullptr,
                                                      rect, destX, destY, keyToAlpha, onLoaderThread);
    release();
    return result;
  }
  int result = LoadBaseImageIntoMemImg(&colour, alphaImage != nullptr ? &alpha : nullptr, target,
                                       rect.left, rect.top, rect.right - rect.left, rect.bottom - rect.top, destX,
                                       destY, keyToAlpha);
  MemImgStore* ms = store->Image.Store;
  // After the load the key is searched again, because the palette can now hold the key colour at
  // another entry.
  if (ms->HasPalette && ms->Palette != nullptr) {
    // A palette image keys the first entry of the transparent colour, or entry 0.
    const std::uint32_t key = CreationKeyColour(ms->ColorType, 0);
    ms->TransparentColor = 0;
    for (int i = 0; i < 256; ++i) {
      std::uint32_t entry = ms->ColorType == MEMIMG_COLOR_R5G6B5 ? static_cast<const K_WORD*>(ms->Palette)[i]
                                                                  : static_cast<const K_DWORD*>(ms->Palette)[i];
      // 16-bit entries compare all 16 bits; other types compare only the low 24 bits, so the top
      // byte never blocks a match.
      std::uint32_t bits = ms->ColorType == MEMIMG_COLOR_R5G6B5 ? 0xFFFFu : 0xFFFFFFu;
      if ((entry & bits) == (key & bits)) {
        ms->TransparentColor = static_cast<K_DWORD>(i);
        break;
      }
    }
  }
  release();
  return result < 0 ? -1 : 0;
}

int TransferImageToWholeGraphic(const PixelFormatInfo* gdiFormat, K_HBITMAP bitmap, K_HBITMAP alphaBitmap,
                                int useBitmaps, const BaseImage* image, const BaseImage* alphaImage, int x, int y,
                                int handle, int keyToAlpha, int onLoaderThread) {
  GraphicHandleRecord* record = LookUpGraphicHandle(handle, onLoaderThread);
  if (record == nullptr) return -1;
  // The offsets are kept so the graphic can later be refilled from the same place in the source.
  record->RestoreX = x;
  record->RestoreY = y;
  // The source rectangle is the graphic's size taken at (x, y) in the image, written to the
  // graphic's origin.
  K_RECT rect = {x, y, x + record->Width, y + record->Height};
  return TransferImageToGraphic(image, 0, handle, gdiFormat, bitmap, alphaBitmap, &rect, 0, 0, useBitmaps,
                                alphaImage, 0, keyToAlpha, 0, onLoaderThread);
}

int CopyImageIntoGraphicRect(const PixelFormatInfo* gdiFormat, K_HBITMAP bitmap, K_HBITMAP alphaBitmap,
                             int useBitmaps, const BaseImage* image, const BaseImage* alphaImage,
                             const K_RECT* sourceRect, int destX, int destY, int handle) {
  GraphicHandleRecord* record = LookUpGraphicHandle(handle, 0);
  if (record == nullptr) return -1;
  // Recorded offset is the source point that maps to the graphic's origin. For example, source
  // left 20 with destX 5 gives RestoreX 15.
  record->RestoreX = sourceRect != nullptr ? sourceRect->left - destX : 0;
  record->RestoreY = sourceRect != nullptr ? sourceRect->top - destY : 0;
  K_RECT whole = {0, 0, record->Width, record->Height};
  // Without a rectangle the whole image is copied when one is given; otherwise the graphic's size
  // is used.
  if (sourceRect == nullptr && image != nullptr) whole = K_RECT{0, 0, image->Width, image->Height};
  return TransferImageToGraphic(image, 0, handle, gdiFormat, bitmap, alphaBitmap,
                                sourceRect != nullptr ? sourceRect : &whole, destX, destY, useBitmaps, alphaImage, 0,
                                0, 0, 0);
}

// ---------------------------------------------------------------------------------------------------------------
// Derived graphics

int DeriveGraphicRecord(int source, int target, int x, int y, int width, int height, int allowLoading) {
  GraphicHandleRecord* src = LookUpGraphicHandle(source, allowLoading);
  GraphicHandleRecord* dst = LookUpGraphicHandle(target, allowLoading);
  if (src == nullptr || dst == nullptr || src->Store == nullptr) return -1;
  // Target shares the source's store and takes one more reference to it, so deleting either
  // graphic keeps the pixels while the other lives.
  dst->Store = src->Store;
  ++src->Store->RefCount;
  ShareGraphicRestoreSource(target, source, allowLoading);
  // Both records are looked up again after the sharing call, so no pointer taken before it is
  // used.
  dst = LookUpGraphicHandle(target, allowLoading);
  src = LookUpGraphicHandle(source, allowLoading);
  dst->RestoreX = src->RestoreX + x;
  dst->RestoreY = src->RestoreY + y;
  // Offsets accumulate across derivations. For example, a source at StoreX 16 derived at x 8 sits
  // at StoreX 24 in the shared store.
  dst->StoreX = src->StoreX + x;
  dst->StoreY = src->StoreY + y;
  dst->Width = width;
  dst->Height = height;
  // A derived graphic whose pieces cannot be built is no graphic.
  return BuildGraphicDrawPieces(target, allowLoading);
}

int DeriveGraphicIntoHandle(int target, int x, int y, int width, int height, int source, int allowLoading) {
  GraphicHandleRecord* src = LookUpGraphicHandle(source, allowLoading);
  if (src == nullptr || src->Store == nullptr) return -1;
  // The origin must lie inside the source and the size must be positive. The size is then cut to
  // fit, so width 20 at x 90 of a 100-wide source becomes 10.
  if (x < 0 || y < 0 || x >= src->Width || y >= src->Height || width <= 0 || height <= 0) return -1;
  if (width > src->Width - x) width = src->Width - x;
  if (height > src->Height - y) height = src->Height - y;
  return DeriveGraphicRecord(source, target, x, y, width, height, allowLoading);
}

int DeriveGraphicAllowLoading(int x, int y, int width, int height, int source, int allowLoading) {
  int handle = CreateHandle(kGraphicHandleType, -1);
  if (handle < 0) return -1;
  // A failed derivation deletes the new handle, so no empty graphic is left behind.
  if (DeriveGraphicIntoHandle(handle, x, y, width, height, source, allowLoading) != 0) {
    DeleteGraphic(handle, 0);
    return -1;
  }
  return handle;
}

int DeriveGraphic(int x, int y, int width, int height, int source) {
  // Loading is not allowed, so a source that is still loading fails.
  return DeriveGraphicAllowLoading(x, y, width, height, source, 0);
}

namespace {

// A part of a graphic drawn as a graphic of its own, derived for the draw and deleted after it.
template <typename Drawing>
int DrawThroughDerivedPart(int handle, int sourceX, int sourceY, int width, int height, Drawing draw) {
  // An empty part draws nothing and fails before any handle is made.
  if (width <= 0 || height <= 0) return -1;
  const int part = DeriveGraphic(sourceX, sourceY, width, height, handle);
  if (part < 0) return -1;
  const int result = draw(part);
  // The temporary part is deleted whatever the draw returned; only the shared store's reference
  // count changes for the source.
  DeleteGraphic(part, 0);
  return result;
}

}  // namespace

int DrawGraphicPartF(float x, float y, int sourceX, int sourceY, int width, int height, int handle, int transparent,
                     int turned) {
  return DrawThroughDerivedPart(handle, sourceX, sourceY, width, height, [&](int part) {
    // A nonzero turned draws the part mirrored; otherwise it is drawn at (x, y) as is.
    return turned ? DrawGraphicMirroredF(x, y, part, transparent) : DrawGraphicAtF(x, y, part, transparent);
  });
}

int DrawGraphicPartStretchedF(float x1, float y1, float x2, float y2, int sourceX, int sourceY, int width,
                              int height, int handle, int transparent) {
  return DrawThroughDerivedPart(handle, sourceX, sourceY, width, height, [&](int part) {
    return DrawGraphicStretchedF(x1, y1, x2, y2, part, transparent);
  });
}

// ---------------------------------------------------------------------------------------------------------------
// Work draw targets

int GetWorkRenderTargetGraphic(int kind, int width, int height, int slot) {
  // The cache has two kinds, two slots and sizes up to 2^15; anything else would index past it.
  if (kind < 0 || kind > 1 || slot < 0 || slot > 1) return -1;
  // The size is the smallest power of two that covers the larger side. For example, 300 x 120
  // gives level 9 and a 512 x 512 target; a side of 1 or less gives level 0.
  int side = width > height ? width : height;
  int level = 0;
  while (level < kWorkTargetLevels && (1 << level) < side) ++level;
  if (level >= kWorkTargetLevels) return -1;
  int size = 1 << level;
  int& entry = GraphicsBase.WorkTargets[kind][level][slot];
  // A cached entry is reused while it is a live graphic with a store. A deleted entry or -1 fails
  // the lookup and is created again.
  GraphicHandleRecord* record = LookUpGraphicHandle(entry, 0);
  if (record != nullptr && record->Store != nullptr) return entry;
  GraphicCreateParams params;
  InitializeRenderTargetCreateParams(&params, 32, 1);
  // The kind chooses between the two target variants through DrawTargetFloat.
  params.DrawTargetFloat = kind;
  entry = CreateEmptyGraphic(&params, size, size, 0, 0, 0);
  if (entry < 0) {
    // The entry is reset to -1 so the next request tries creation again rather than using the
    // failed value.
    entry = -1;
    return WriteLogFormat("作業用描画可能テクスチャの作成に失敗しました Size:%dx%d", size, size);
  }
  return entry;
}
