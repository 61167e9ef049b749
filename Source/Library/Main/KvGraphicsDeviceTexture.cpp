// The graphics' device textures: the textures, surfaces and depth surfaces of every tile made and released, and
// the pixels of base images brought into them: converted into the texture's format level by level, written in
// place into managed textures, through pooled staging textures into default-pool ones, and through plain
// surfaces into draw targets. On a loader thread every device call is handed to the main thread.
//
// Dependencies: the device objects and staging pools (KvGraphicsDevice), the pixel conversion copier, base
// images, the handle manager, the log, the loader threads' main-thread requests.
#include <algorithm>
#include <cstring>

#include "Library/Main/KvASyncLoad.h"
#include "Library/Main/KvBaseImage.h"
#include "Library/Main/KvGraphics.h"
#include "Library/Main/KvGraphicsDevice.h"
#include "Library/Main/KvGraphicsDeviceCalls.h"
#include "Library/Main/KvGraphicsInternal.h"
#include "Library/Main/KvLog.h"
#include "Library/Main/KvMainThreadCall.h"
#include "Library/Main/KvMemory.h"
#include "Library/Main/KvPixelCopy.h"
#include "Library/Main/KvThread.h"
#include "Library/Main/Windows/KvWindowState.h"

namespace {

// Runs `f` on the main thread: at once there, posted from a loader thread that asks for it.
template <typename F>
int OnMainThread(int fromLoaderThread, F&& f) {
  return mainthreadcall::Run(fromLoaderThread, std::forward<F>(f));
}

template <typename T>
void ReleaseOn(T*& object, int fromLoaderThread) {
  if (object != nullptr) ReleaseOnMainThread(reinterpret_cast<K_IUnknown*>(object), fromLoaderThread);
  object = nullptr;
}

int BlockBytesOf(int kind) { return kind == 1 ? 8 : 16; }

// A staging texture of the pools, as `acquire` asks for it; the pools may be busy for a moment while other uploads
// hold every fitting entry, so the wait retries a bounded number of times (a creation that keeps failing must not
// hang the program) and stops when the program must quit. -1 when none came.
template <typename Acquire>
int WaitForStagingTexture(Acquire acquire) {
  for (int attempt = 0; attempt < 64; ++attempt) {
    int slot = acquire();
    if (slot >= 0) return slot;
    if (WinState.Quit != 0) break;
    if (IsMainThread() != 0) ServiceMainThreadRequests();
    SleepMilliseconds(1);
  }
  return -1;
}

K_IDirect3DTexture9* StagingTexture(int slot) {
  return static_cast<K_IDirect3DTexture9*>(StagingPools.Textures[slot].Object);
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------------
// Creation and release

int CreateGraphicTextures(GraphicImageStore* store, int onLoaderThread) {
  if (store == nullptr) return -1;
  if (store->Params.Software || !store->Params.Hardware) return 0;
  if (D3D.Device == nullptr) return -1;
  const K_D3DFORMAT format = TextureFormatTable[store->FormatIndex];
  if (format == 0) return WriteLogText("指定のフォーマットで作成できるテクスチャフォーマットがありませんでした\n");
  TextureCreateParams& p = store->Params;
  if (D3D.DeviceEx != nullptr) p.ManagedPool = 0;
  const bool cube = p.CubeMap != 0;
  const bool target = p.DrawTarget != 0;
  const K_DWORD usage = target ? K_D3DUSAGE_RENDERTARGET : 0;
  const K_D3DPOOL pool = (p.ManagedPool != 0 && !target) ? K_D3DPOOL_MANAGED : K_D3DPOOL_DEFAULT;
  const int levels = store->MipLevelCount < 1 ? 1 : store->MipLevelCount;
  for (int t = 0; t < store->TileCount; ++t) {
    GraphicTextureTile& tile = store->Tiles[t];
    auto* multisample = reinterpret_cast<K_IDirect3DSurface9**>(&tile.MultisampleSurface);
    auto* depth = reinterpret_cast<K_IDirect3DSurface9**>(&tile.DepthSurface);
    if (target && !cube) {
      int msType = p.MultisampleCount;
      K_DWORD msQuality = p.MultisampleQuality;
      if (msType != 0) FindMultisampleLevelOnMainThread(format, &msType, &msQuality, 0, onLoaderThread);
      if (msType != 0 && *multisample == nullptr &&
          CreateRenderTargetOnMainThread(tile.TextureWidth, tile.TextureHeight, format,
                                         static_cast<K_D3DMULTISAMPLE_TYPE>(msType), msQuality, 0, multisample,
                                         onLoaderThread) < 0) {
        *multisample = nullptr;
        return WriteLogText("書き込み専用サーフェスの作成に失敗しました\n");
      }
      const bool ownDepth = (msType != 0) != (D3DSettings.MultisampleType != 0) || store->DepthBufferFlag != 0;
      ReleaseOn(*depth, onLoaderThread);
      if (ownDepth) {
        const K_D3DFORMAT depthFormat = DepthFormatTable[store->DepthFormatIndex];
        const int hr = OnMainThread(onLoaderThread, [&]() {
          return DeviceCreateDepthStencilSurface(tile.TextureWidth, tile.TextureHeight, depthFormat,
                                                       static_cast<K_D3DMULTISAMPLE_TYPE>(msType), msQuality, 0,
                                                       depth, nullptr);
        });
        if (hr < 0) {
          *depth = nullptr;
          return WriteLogText("書き込み専用マルチサンプル深度サーフェスの作成に失敗しました\n");
        }
      }
    }
    if (tile.Texture == nullptr) {
      if (cube) {
        const int hr = OnMainThread(onLoaderThread, [&]() {
          return DeviceCreateCubeTexture(tile.TextureWidth, levels, usage, format, pool,
                                               reinterpret_cast<K_IDirect3DCubeTexture9**>(&tile.Texture), nullptr);
        });
        if (hr < 0) {
          tile.Texture = nullptr;
          return WriteLogText("キューブマップテクスチャの作成に失敗しました\n");
        }
      } else if (CreateTextureOnMainThread(tile.TextureWidth, tile.TextureHeight, levels, usage, format, pool,
                                           reinterpret_cast<K_IDirect3DTexture9**>(&tile.Texture),
                                           onLoaderThread) < 0) {
        tile.Texture = nullptr;
        return WriteLogText("テクスチャの作成に失敗しました\n");
      }
    }
    const int faces = cube ? 6 : 1;
    for (int f = 0; f < faces; ++f) {
      if (tile.Surfaces[f] != nullptr) continue;
      auto* surface = reinterpret_cast<K_IDirect3DSurface9**>(&tile.Surfaces[f]);
      const int hr = OnMainThread(onLoaderThread, [&]() {
        return cube ? CubeTextureGetCubeMapSurface(static_cast<K_IDirect3DCubeTexture9*>(tile.Texture),
                                                   static_cast<K_D3DCUBEMAP_FACES>(f), 0, surface)
                    : TextureGetSurfaceLevel(static_cast<K_IDirect3DTexture9*>(tile.Texture), 0, surface);
      });
      if (hr < 0) {
        *surface = nullptr;
        return WriteLogText(cube ? "キューブテクスチャのサーフェスアドレスの取得に失敗しました\n"
                                 : "テクスチャのサーフェスアドレスの取得に失敗しました\n");
      }
    }
    if (target) {
      // A new draw target starts transparent black.
      OnMainThread(onLoaderThread, [&]() {
        for (int f = 0; f < faces; ++f)
          DeviceColorFill(static_cast<K_IDirect3DSurface9*>(tile.Surfaces[f]), nullptr, 0);
        if (*multisample != nullptr) DeviceColorFill(*multisample, nullptr, 0);
        return 0;
      });
    }
  }
  return 0;
}

int ReleaseGraphicTextures(GraphicImageStore* store) {
  if (store == nullptr || store->Params.Software || !store->Params.Hardware) return 0;
  for (int t = 0; t < store->TileCount; ++t) {
    GraphicTextureTile& tile = store->Tiles[t];
    for (void*& surface : tile.Surfaces) ReleaseOn(surface, 0);
    ReleaseOn(tile.MultisampleSurface, 0);
    ReleaseOn(tile.DepthSurface, 0);
    ForgetDeviceTexture(tile.Texture);  // a texture made later at the same address must be bound as new
    ReleaseOn(tile.Texture, 0);
  }
  return 0;
}

// ---------------------------------------------------------------------------------------------------------------
// Uploads

namespace {

// Where the pixels of one upload come from and how they are converted.
struct UploadSource {
  const BaseImage* Image;
  const BaseImage* Alpha;  // may be null
  int Face;                // the cube face read (0 for one picture)
  int TransToAlpha;
  std::uint32_t Key;
};

// The first byte of level `level` of `face` of an image, and the level's pitch.
const std::uint8_t* LevelPixels(const BaseImage* image, int face, int level, int* pitch) {
  const std::uint8_t* p = image->Pixels;
  if (face > 0) p += static_cast<long long>(GetBaseImageDataSize(image)) * face;
  for (int l = 0; l < level; ++l) p += GetBaseImageLevelSize(image, l);
  if (image->Format.BlockFormat != 0) {
    int w = std::max(1, image->Width >> level);
    *pitch = (w + 3) / 4 * BlockBytesOf(image->Format.BlockFormat);
  } else {
    *pitch = level == 0 ? image->Pitch : std::max(1, image->Width >> level) * image->Format.BytesPerPixel;
  }
  return p;
}

int ConvertInto(void* dst, int dstPitch, const PixelFormatInfo* dstFormat, const UploadSource& s, int level,
                const K_RECT& rect) {
  int pitch = 0, alphaPitch = 0;
  const std::uint8_t* pixels = LevelPixels(s.Image, s.Face, level, &pitch);
  const std::uint8_t* alpha = s.Alpha != nullptr ? LevelPixels(s.Alpha, s.Face, level, &alphaPitch) : nullptr;
  return CopyPixelsWithConversion(dst, dstPitch, dstFormat, pixels, pitch, &s.Image->Format, alpha, alphaPitch,
                                  s.Alpha != nullptr ? &s.Alpha->Format : nullptr, 0, 0, &rect, 0, s.TransToAlpha,
                                  s.Key, 0, 0, 0, 0, 0);
}

// The destination of one upload: one face of a tile's texture, or of a staging texture that is copied into it.
struct LevelTarget {
  K_IDirect3DBaseTexture9* Texture;
  int Cube;
  int Face;
  int Partial;  // default-pool texture written in part: each level goes through a staging texture of its size
  K_D3DFORMAT Format;
  int FromLoaderThread;
};

// Locks `rect` of level `level` (the whole level when `wholeLevel`), lets `fill` write it, unlocks; through a
// staging texture for partial writes.
template <typename Fill>
int WriteLevel(const LevelTarget& t, int level, const K_RECT& rect, const char* lockFailure, Fill fill,
               bool wholeLevel = false) {
  const K_RECT* lockRect = wholeLevel ? nullptr : &rect;
  K_D3DLOCKED_RECT locked{};
  if (t.Partial) {
    const int w = rect.right - rect.left, h = rect.bottom - rect.top;
    const int slot =
        WaitForStagingTexture([&] { return AcquireStagingTexture(0, w, h, 1, t.Format, t.FromLoaderThread); });
    if (slot < 0) return WriteLogText("ミップマップテクスチャ用のメモリサーフェスの取得に失敗しました\n");
    K_IDirect3DTexture9* staging = StagingTexture(slot);
    int hr = OnMainThread(t.FromLoaderThread, [&]() { return TextureLockRect(staging, 0, &locked, nullptr, 0); });
    if (hr < 0) {
      ReleaseStagingTextureUse(slot, t.FromLoaderThread);
      return WriteLogText(lockFailure);
    }
    fill(locked);
    hr = OnMainThread(t.FromLoaderThread, [&]() {
      TextureUnlockRect(staging, 0);
      K_IDirect3DSurface9 *from = nullptr, *to = nullptr;
      K_HRESULT r = TextureGetSurfaceLevel(staging, 0, &from);
      if (r >= 0)
        r = t.Cube ? CubeTextureGetCubeMapSurface(static_cast<K_IDirect3DCubeTexture9*>(t.Texture),
                                                  static_cast<K_D3DCUBEMAP_FACES>(t.Face), level, &to)
                   : TextureGetSurfaceLevel(static_cast<K_IDirect3DTexture9*>(t.Texture), level, &to);
      const K_POINT at = {rect.left, rect.top};
      if (r >= 0) r = DeviceUpdateSurface(from, nullptr, to, &at);
      if (from != nullptr) ReleaseComObject(from);
      if (to != nullptr) ReleaseComObject(to);
      return r;
    });
    ReleaseStagingTextureUse(slot, t.FromLoaderThread);
    return hr < 0 ? -1 : 0;
  }
  int hr = OnMainThread(t.FromLoaderThread, [&]() {
    return t.Cube ? CubeTextureLockRect(static_cast<K_IDirect3DCubeTexture9*>(t.Texture),
                                        static_cast<K_D3DCUBEMAP_FACES>(t.Face), level, &locked, lockRect, 0)
                  : TextureLockRect(static_cast<K_IDirect3DTexture9*>(t.Texture), level, &locked, lockRect, 0);
  });
  if (hr < 0) return WriteLogText(lockFailure);
  fill(locked);
  OnMainThread(t.FromLoaderThread, [&]() {
    return t.Cube ? CubeTextureUnlockRect(static_cast<K_IDirect3DCubeTexture9*>(t.Texture),
                                          static_cast<K_D3DCUBEMAP_FACES>(t.Face), level)
                  : TextureUnlockRect(static_cast<K_IDirect3DTexture9*>(t.Texture), level);
  });
  return 0;
}

// Block-compressed levels copied unchanged, block row by block row against the lock's pitch: a side that is not a
// multiple of 4 still has whole blocks, max(1, ceil(side / 4)) of them.
int CopyBlockLevels(const LevelTarget& t, const UploadSource& s, int levels, int width, int height) {
  const int kind = s.Image->Format.BlockFormat;
  for (int level = 0; level < levels; ++level) {
    const int w = std::max(1, width >> level), h = std::max(1, height >> level);
    const int rowBytes = std::max(1, (w + 3) / 4) * BlockBytesOf(kind), rows = std::max(1, (h + 3) / 4);
    int pitch = 0;
    const std::uint8_t* data = LevelPixels(s.Image, s.Face, level, &pitch);
    const K_RECT rect = {0, 0, w, h};
    if (WriteLevel(t, level, rect, "テクスチャのロックに失敗しました\n", [&](const K_D3DLOCKED_RECT& locked) {
          for (int r = 0; r < rows; ++r)
            std::memcpy(static_cast<std::uint8_t*>(locked.pBits) + static_cast<long long>(r) * locked.Pitch,
                        data + static_cast<long long>(r) * rowBytes, rowBytes);
        }, true) != 0)
      return -1;
  }
  return 0;
}

// The last column and row of a converted rectangle repeated once beyond it (and the corner), so that filtering at
// the picture's edge inside a larger texture does not read undefined texels.
void DuplicateEdges(std::uint8_t* pixels, int pitch, int bytes, int w, int h, bool right, bool below) {
  if (right)
    for (int y = 0; y < h; ++y) {
      std::uint8_t* row = pixels + static_cast<long long>(y) * pitch;
      std::memcpy(row + w * bytes, row + (w - 1) * bytes, bytes);
    }
  if (below) {
    const int width = w + (right ? 1 : 0);
    std::memcpy(pixels + static_cast<long long>(h) * pitch, pixels + static_cast<long long>(h - 1) * pitch,
                static_cast<size_t>(width) * bytes);
    if (right) {
      // The corner takes the pixel diagonally inside.
      std::memcpy(pixels + static_cast<long long>(h) * pitch + w * bytes,
                  pixels + static_cast<long long>(h - 1) * pitch + (w - 1) * bytes, bytes);
    }
  }
}

int NextPowerOfTwo(int v) {
  int p = 1;
  while (p < v) p <<= 1;
  return p;
}

// One face of one tile: `rect` of the source image goes to (x, y) of the tile's texture.
int UploadFace(const LevelTarget& t, const UploadSource& s, const GraphicTextureTile& tile, int textureLevels,
               const K_RECT& rect, int x, int y, const PixelFormatInfo* format) {
  const int w = rect.right - rect.left, h = rect.bottom - rect.top;
  const BaseImage* image = s.Image;
  const int imageLevels = image->MipLevelCount >= 2 ? image->MipLevelCount : 1;
  const int blockKind = format->BlockFormat;
  if (blockKind != 0) {
    if (image->Format.BlockFormat == blockKind && x == 0 && y == 0 && rect.left == 0 && rect.top == 0 &&
        image->Width == tile.TextureWidth && image->Height == tile.TextureHeight && imageLevels >= textureLevels)
      return CopyBlockLevels(t, s, textureLevels, image->Width, image->Height);
    WriteLogText("DXTフォーマットのテクスチャに標準形式のイメージを転送することはできません\n");
    return 0;
  }
  const int bytes = format->BitsPerPixel / 8;
  const bool pixelFormat = format->BitsPerPixel == 16 || format->BitsPerPixel == 32;
  if (textureLevels <= 1) {
    const bool right = pixelFormat && x + w == tile.UsedWidth && tile.TextureWidth > tile.UsedWidth;
    const bool below = pixelFormat && y + h == tile.UsedHeight && tile.TextureHeight > tile.UsedHeight;
    const K_RECT lock = {x, y, x + w + (right ? 1 : 0), y + h + (below ? 1 : 0)};
    return WriteLevel(t, 0, lock, "テクスチャのロックに失敗しました\n", [&](const K_D3DLOCKED_RECT& locked) {
      auto* pixels = static_cast<std::uint8_t*>(locked.pBits);
      ConvertInto(pixels, locked.Pitch, format, s, 0, rect);
      DuplicateEdges(pixels, locked.Pitch, bytes, w, h, right, below);
    });
  }
  const char* lockFailure = t.Cube ? "キューブマップミップマップテクスチャのロックに失敗しました\n"
                                   : "ミップマップテクスチャのロックに失敗しました\n";
  if (imageLevels >= textureLevels) {
    for (int level = 0; level < textureLevels; ++level) {
      const K_RECT from = {rect.left >> level, rect.top >> level, std::max((rect.left >> level) + 1, rect.right >> level),
                           std::max((rect.top >> level) + 1, rect.bottom >> level)};
      const K_RECT to = {x >> level, y >> level, (x >> level) + from.right - from.left,
                         (y >> level) + from.bottom - from.top};
      if (WriteLevel(t, level, to, lockFailure, [&](const K_D3DLOCKED_RECT& locked) {
            ConvertInto(locked.pBits, locked.Pitch, format, s, level, from);
          }) != 0)
        return -1;
    }
    return 0;
  }
  // Fewer levels in the image than in the texture: the chain is made here, each level the half-size mean of the
  // one before. An odd side repeats its last column or row first, so that every source pixel counts.
  const int bufferW = NextPowerOfTwo(w), bufferH = NextPowerOfTwo(h);
  const int pitch = bufferW * bytes;
  const long long size = static_cast<long long>(pitch) * bufferH;
  auto* a = static_cast<std::uint8_t*>(AllocateMemory(static_cast<int>(size), __FILE__, __LINE__));
  auto* b = static_cast<std::uint8_t*>(AllocateMemory(static_cast<int>(size), __FILE__, __LINE__));
  if (a == nullptr || b == nullptr) {
    FreeMemory(a);
    FreeMemory(b);
    return WriteLogText("テクスチャへ転送する画像を一時的に格納するメモリ領域の確保に失敗しました\n");
  }
  ConvertInto(a, pitch, format, s, 0, rect);
  int lw = w, lh = h, result = 0;
  for (int level = 0; level < textureLevels && result == 0; ++level) {
    if (level > 0) {
      int sw = lw, sh = lh;
      if (sw > 1 && (sw & 1) != 0) {
        DuplicateEdges(a, pitch, bytes, sw, sh, true, false);
        ++sw;
      }
      if (sh > 1 && (sh & 1) != 0) {
        DuplicateEdges(a, pitch, bytes, sw, sh, false, true);
        ++sh;
      }
      ShrinkPixelsByHalf(format, b, pitch, a, pitch, 0, 0, 0, 0, sw, sh);
      std::swap(a, b);
      lw = std::max(1, sw / 2);
      lh = std::max(1, sh / 2);
    }
    const int lx = x >> level, ly = y >> level;
    const K_RECT to = {lx, ly, lx + lw, ly + lh};
    result = WriteLevel(t, level, to, lockFailure, [&](const K_D3DLOCKED_RECT& locked) {
      for (int row = 0; row < lh; ++row)
        std::memcpy(static_cast<std::uint8_t*>(locked.pBits) + static_cast<long long>(row) * locked.Pitch,
                    a + static_cast<long long>(row) * pitch, static_cast<size_t>(lw) * bytes);
    });
  }
  FreeMemory(a);
  FreeMemory(b);
  return result;
}

// The part `rect` of the source to (x, y) of one texture tile: in place into a managed texture, through one
// staging texture of the tile's size and one UpdateTexture when the part covers the whole texture, else level by
// level through staging textures.
int UploadToTile(const GraphicImageStore* store, GraphicTextureTile& tile, const UploadSource& source,
                 const K_RECT& rect, int x, int y, int fromLoaderThread) {
  auto* texture = static_cast<K_IDirect3DBaseTexture9*>(tile.Texture);
  if (texture == nullptr) return -1;
  const K_D3DFORMAT d3dFormat = TextureFormatTable[store->FormatIndex];
  const PixelFormatInfo* format = GetColorDataForD3DFormat(d3dFormat);
  if (format == nullptr) format = GetColorDataForTextureFormat(store->FormatIndex);
  if (format == nullptr) return -1;
  const bool cube = store->Params.CubeMap != 0;
  const bool managed = store->Params.ManagedPool != 0 && D3D.DeviceEx == nullptr;
  const int w = rect.right - rect.left, h = rect.bottom - rect.top;
  const bool whole = x == 0 && y == 0 && w == tile.TextureWidth && h == tile.TextureHeight;
  const int levels = store->MipLevelCount < 1 ? 1 : store->MipLevelCount;
  const int faces = cube ? 6 : 1;
  int staging = -1;
  LevelTarget target{texture, cube ? 1 : 0, 0, (!managed && !whole) ? 1 : 0, d3dFormat, fromLoaderThread};
  if (!managed && whole) {
    staging = WaitForStagingTexture([&] { return AcquireTileStagingTexture(store, &tile, fromLoaderThread); });
    if (staging < 0) return WriteLogText("ミップマップテクスチャ用のメモリサーフェスの取得に失敗しました\n");
    target.Texture = StagingPools.Textures[staging].Object;
  }
  int result = 0;
  for (int f = 0; f < faces && result == 0; ++f) {
    UploadSource s = source;
    s.Face = f;
    target.Face = f;
    result = UploadFace(target, s, tile, levels, rect, x, y, format);
  }
  if (staging >= 0) {
    if (result == 0) {
      const K_HRESULT hr = OnMainThread(fromLoaderThread, [&]() {
        return DeviceUpdateTexture(StagingPools.Textures[staging].Object, texture);
      });
      if (hr < 0) result = -1;
    }
    ReleaseStagingTextureUse(staging, fromLoaderThread);
  }
  return result;
}

// A draw-target store: the rectangle converted into a plain system-memory surface per face, then copied into
// every touched tile's level-0 surface (and its multisample surface) with UpdateSurface.
int UploadToDrawTarget(GraphicHandleRecord* record, const UploadSource& source, const K_RECT& rect, int destX,
                       int destY, int fromLoaderThread) {
  GraphicImageStore* store = record->Store;
  const K_D3DFORMAT d3dFormat = TextureFormatTable[store->FormatIndex];
  const PixelFormatInfo* format = GetColorDataForD3DFormat(d3dFormat);
  if (format == nullptr) return -1;
  const int w = rect.right - rect.left, h = rect.bottom - rect.top;
  const int faces = store->Params.CubeMap != 0 ? 6 : 1;
  int result = 0;
  for (int f = 0; f < faces && result == 0; ++f) {
    K_IDirect3DSurface9* plain = nullptr;
    if (CreateOffscreenPlainSurfaceOnMainThread(w, h, d3dFormat, K_D3DPOOL_SYSTEMMEM, &plain, fromLoaderThread) < 0)
      return WriteLogText("画像転送用のシステムメモリテクスチャの作成に失敗しました\n");
    K_D3DLOCKED_RECT locked{};
    if (LockSurfaceOnMainThread(plain, &locked, nullptr, 0, fromLoaderThread) < 0) {
      ReleaseOn(plain, fromLoaderThread);
      return WriteLogText("テクスチャのロックに失敗しました\n");
    }
    UploadSource s = source;
    s.Face = f;
    ConvertInto(locked.pBits, locked.Pitch, format, s, 0, rect);
    UnlockSurfaceOnMainThread(plain, fromLoaderThread);
    for (int i = 0; i < record->DrawPieceCount && result == 0; ++i) {
      const GraphicDrawPiece& piece = record->Pieces[i];
      GraphicTextureTile& tile = *piece.Tile;
      // The piece covers (DestX, DestY)+(Width, Height) of the graphic, from (SourceX, SourceY) of its tile.
      const int left = std::max(destX, piece.DestX), top = std::max(destY, piece.DestY);
      const int right = std::min(destX + w, piece.DestX + piece.Width);
      const int bottom = std::min(destY + h, piece.DestY + piece.Height);
      if (right <= left || bottom <= top) continue;
      const K_RECT from = {left - destX, top - destY, right - destX, bottom - destY};
      const K_POINT at = {piece.SourceX + left - piece.DestX, piece.SourceY + top - piece.DestY};
      for (void* surface : {tile.Surfaces[f], f == 0 ? tile.MultisampleSurface : nullptr}) {
        if (surface == nullptr) continue;
        if (UpdateSurfaceOnMainThread(plain, &from, static_cast<K_IDirect3DSurface9*>(surface), &at,
                                      fromLoaderThread) < 0) {
          result = WriteLogText("描画可能テクスチャへの画像の転送に失敗しました\n");
          break;
        }
      }
    }
    ReleaseOn(plain, fromLoaderThread);
  }
  return result;
}

}  // namespace

int TransferImageToGraphicTextures(GraphicHandleRecord* record, const BaseImage* image, const BaseImage* alpha,
                                   const K_RECT& rect, int destX, int destY, int keyToAlpha, int fromLoaderThread) {
  GraphicImageStore* store = record->Store;
  if (D3D.Device == nullptr) return 0;
  const PixelFormatInfo* format = GetColorDataForD3DFormat(TextureFormatTable[store->FormatIndex]);
  const bool targetHasAlpha = format != nullptr && format->AlphaMask != 0;
  UploadSource source{image, alpha, 0, (keyToAlpha != 0 && targetHasAlpha && alpha == nullptr) ? 1 : 0,
                      store->TransparentColor & 0xFFFFFFu};
  if (store->Params.DrawTarget) return UploadToDrawTarget(record, source, rect, destX, destY, fromLoaderThread);
  const int w = rect.right - rect.left, h = rect.bottom - rect.top;
  for (int i = 0; i < record->DrawPieceCount; ++i) {
    const GraphicDrawPiece& piece = record->Pieces[i];
    const int left = std::max(destX, piece.DestX), top = std::max(destY, piece.DestY);
    const int right = std::min(destX + w, piece.DestX + piece.Width);
    const int bottom = std::min(destY + h, piece.DestY + piece.Height);
    if (right <= left || bottom <= top) continue;
    const K_RECT part = {rect.left + left - destX, rect.top + top - destY, rect.left + right - destX,
                         rect.top + bottom - destY};
    if (UploadToTile(store, *piece.Tile, source, part, piece.SourceX + left - piece.DestX,
                     piece.SourceY + top - piece.DestY, fromLoaderThread) != 0)
      return -1;
  }
  return 0;
}
