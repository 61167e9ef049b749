// Staging pools: system-memory textures and plain surfaces reused by size and format for uploads and read-backs,
// released after two idle seconds; the release and re-creation of every pooled object around a device
// re-creation; and the wrappers that let loader threads reach the device through the main thread.
//
// Dependencies: the device objects (KvGraphicsDevice), the loader threads' main-thread requests, the allocator's
// totals, the log, the timer, the handle manager (graphic textures on device loss).
#include <cstring>

#include "Library/Main/KvASyncLoad.h"
#include "Library/Main/KvGraphics.h"
#include "Library/Main/KvGraphicsDevice.h"
#include "Library/Main/KvGraphicsDeviceCalls.h"
#include "Library/Main/KvGraphicsInternal.h"
#include "Library/Main/KvShadowMap.h"
#include "Library/Main/KvGraphicsShader.h"
#include "Library/Main/KvHandle.h"
#include "Library/Main/KvLog.h"
#include "Library/Main/KvMainThreadCall.h"
#include "Library/Main/KvMemory.h"
#include "Library/Main/KvMovieInternal.h"
#include "Library/Main/KvTimer.h"

// The pool state shared by every function here through the alias P. None of the shown paths locks
// it. The calls that take fromLoaderThread hand loader-thread calls to the main thread through
// Post rather than touching the state directly.
StagingPoolsState StagingPools;

namespace {

StagingPoolsState& P = StagingPools;

using mainthreadcall::MustPost;
using mainthreadcall::Pointer;
using mainthreadcall::Post;
using mainthreadcall::Word;

// Writes one failure line with the HRESULT, the requested size and format, then the allocator's
// block count and its total bytes, given both as bytes and divided by 1024 (3145728 bytes gives
// 3145728 and 3072). Both are narrowed to int for the format.
void LogCreationFailure(const char* line, K_HRESULT hr, int width, int height, K_D3DFORMAT format) {
  const long long bytes = GetAllocatedTotalSize();
  WriteLogFormat(line, static_cast<unsigned>(hr), width, height, static_cast<int>(format), GetAllocatedBlockCount(),
                 static_cast<int>(bytes), static_cast<int>(bytes / 1024));
}

// Makes a system-memory, dynamic-usage object for an entry's key: a cube texture whose edge is
// Width (Height is unused), or a 2D texture of Width by Height. Object is cleared first, so after
// any failure, including no device, the entry holds no object. The first failed 2D creation also
// lists every valid texture entry. Once TextureDumped is set, later failures log only their own
// line, and cube failures never list.
K_HRESULT CreateTextureObject(StagingTextureEntry& e) {
  e.Object = nullptr;
  if (D3D.Device == nullptr) return K_D3DERR_INVALIDCALL;
  K_HRESULT hr;
  if (e.CubeMap != 0) {
    K_IDirect3DCubeTexture9* cube = nullptr;
    hr = DeviceCreateCubeTexture(static_cast<K_UINT>(e.Width), e.MipLevels, K_D3DUSAGE_DYNAMIC, e.Format,
                                       K_D3DPOOL_SYSTEMMEM, &cube, nullptr);
    e.Object = cube;
  } else {
    K_IDirect3DTexture9* texture = nullptr;
    hr = DeviceCreateTexture(static_cast<K_UINT>(e.Width), static_cast<K_UINT>(e.Height), e.MipLevels,
                                   K_D3DUSAGE_DYNAMIC, e.Format, K_D3DPOOL_SYSTEMMEM, &texture, nullptr);
    e.Object = texture;
  }
  if (K_FAILED(hr)) {
    e.Object = nullptr;
    LogCreationFailure(e.CubeMap != 0 ? "メモリキューブマップテクスチャの作成に失敗しました  エラーコード:0x%08x SizeX:%d "
                                        "SizeY:%d Format:%d 総メモリ確保数:%d 総確保メモリサイズ:%dByte(%dKByte)"
                                      : "メモリテクスチャの作成に失敗しました  エラーコード:0x%08x SizeX:%d SizeY:%d "
                                        "Format:%d 総メモリ確保数:%d 総確保メモリサイズ:%dByte(%dKByte)",
                       hr, e.Width, e.Height, e.Format);
    if (e.CubeMap == 0 && P.TextureDumped == 0) {
      P.TextureDumped = 1;
      WriteLogFormat("非管理テクスチャへのデータ転送用システムメモリ配置テクスチャの数：%d", P.TextureCount);
      // number counts only valid entries, so the listing is numbered densely, not by slot.
      int number = 0;
      for (const StagingTextureEntry& x : P.Textures) {
        if (x.Valid == 0) continue;
        WriteLogFormat("No%d. UseFlag:%d UseCount:%d CubeMap:%d SizeX:%d SizeY:%d MipMapCount:%d Format:%d", number++,
                       x.InUse, static_cast<int>(x.UseCount), x.CubeMap, x.Width, x.Height, x.MipLevels,
                       static_cast<int>(x.Format));
      }
    }
  }
  return hr;
}

// The surface counterpart of CreateTextureObject: an offscreen plain surface in system memory,
// written straight into e.Object. On failure the object is cleared and the line written. While
// SurfaceDumped is clear, the failure also lists every valid surface entry.
K_HRESULT CreateSurfaceObject(StagingSurfaceEntry& e) {
  e.Object = nullptr;
  if (D3D.Device == nullptr) return K_D3DERR_INVALIDCALL;
  const K_HRESULT hr = DeviceCreateOffscreenPlainSurface(static_cast<K_UINT>(e.Width),
                                                               static_cast<K_UINT>(e.Height), e.Format,
                                                               K_D3DPOOL_SYSTEMMEM, &e.Object, nullptr);
  if (K_FAILED(hr)) {
    e.Object = nullptr;
    LogCreationFailure("メモリサーフェスの作成に失敗しました  エラーコード:0x%08x SizeX:%d SizeY:%d Format:%d "
                       "総メモリ確保数:%d 総確保メモリサイズ:%dByte(%dKByte)",
                       hr, e.Width, e.Height, e.Format);
    if (P.SurfaceDumped == 0) {
      P.SurfaceDumped = 1;
      WriteLogFormat("非管理テクスチャへのデータ転送用システムメモリ配置サーフェスの数：%d", P.SurfaceCount);
      int number = 0;
      for (const StagingSurfaceEntry& x : P.Surfaces) {
        if (x.Valid == 0) continue;
        WriteLogFormat("No%d. UseFlag:%d UseCount:%d SizeX:%d SizeY:%d Format:%d", number++, x.InUse,
                       static_cast<int>(x.UseCount), x.Width, x.Height, static_cast<int>(x.Format));
      }
    }
  }
  return hr;
}

// Nulls the pointer even when it was already null, so a second call on the same field does
// nothing.
template <typename T>
void ReleaseObject(T*& object) {
  if (object != nullptr) ReleaseComObject(object);
  object = nullptr;
}

// The acquisition shared by both pools: `matches` tells an entry of the key, `fill` writes the key into a slot,
// `create` makes its object, `releaseIdle` makes room before the one retry.
template <typename Entry, typename Matches, typename Fill, typename Create, typename ReleaseAll>
int Acquire(Entry* entries, int& count, Matches matches, Fill fill, Create create, ReleaseAll releaseIdle) {
  // The scan walks slots until it has seen count valid entries, noting the first empty slot and
  // the last valid one on the way. A matching idle entry is reused at once: its UseCount grows and
  // it is marked in use, and its index is what the caller later gives back.
  int inUseMatches = 0, freeSlot = -1, lastValid = -1;
  for (int i = 0, seen = 0; i < kStagingPoolSize && seen < count; ++i) {
    Entry& e = entries[i];
    if (e.Valid == 0) {
      if (freeSlot < 0) freeSlot = i;
      continue;
    }
    ++seen;
    lastValid = i;
    if (!matches(e)) continue;
    if (e.InUse == 0) {
      ++e.UseCount;
      e.InUse = 1;
      return i;
    }
    // No caller may hold more than sixteen of one key.
    if (++inUseMatches >= kStagingPerKeyLimit) return -1;
  }
  int slot;
  if (count >= kStagingPoolSize) {
    // Full: the least used idle entry (the highest slot among equals) makes room.
    slot = -1;
    for (int i = 0; i < kStagingPoolSize; ++i) {
      const Entry& e = entries[i];
      if (e.Valid != 0 && e.InUse == 0 && (slot < 0 || e.UseCount <= entries[slot].UseCount)) slot = i;
    }
    // With every slot valid and in use there is no room: nothing is released and -1 is returned.
    if (slot < 0) return -1;
    Entry& victim = entries[slot];
    ReleaseObject(victim.Object);
    victim.Valid = victim.InUse = 0;
    victim.UseCount = 0;
    --count;
  } else {
    // The pool is not full here, and the scan stopped once every valid entry was seen, so the slot
    // after lastValid is empty. Example: valid slots 0, 1 and 3 with count 3 give freeSlot 2,
    // below 4, so slot 2. With slots 0 to 2 valid, slot 3 is used.
    slot = freeSlot >= 0 && freeSlot < lastValid + 1 ? freeSlot : lastValid + 1;
  }
  // The key is written and UseCount set to 1 while Valid stays 0, so the releaseIdle call after a
  // first failure skips this slot and frees only idle valid entries of the same pool before the
  // single retry. If the retry fails too, the slot is cleared and -1 returned. On success the
  // entry becomes valid, in use and counted.
  Entry& e = entries[slot];
  fill(e);
  e.UseCount = 1;
  if (K_FAILED(create(e))) {
    releaseIdle();
    if (K_FAILED(create(e))) {
      e.Valid = e.InUse = 0;
      e.UseCount = 0;
      return -1;
    }
  }
  e.Valid = 1;
  e.InUse = 1;
  ++count;
  return slot;
}

template <typename Entry>
int ReleaseEntries(Entry* entries, int& count, int onlyIdle, int maxAgeMs) {
  const int now = ReadMillisecondTimer();
  int released = 0;
  for (int i = 0; i < kStagingPoolSize; ++i) {
    Entry& e = entries[i];
    if (e.Valid == 0) continue;
    if (onlyIdle != 0 && e.InUse != 0) continue;
    // The age on the tick's own 31-bit circle: a wrap between the two readings is no jump.
    if (maxAgeMs > 0 && ElapsedMilliseconds(static_cast<int>(e.LastUse), now) < maxAgeMs) continue;
    ReleaseObject(e.Object);
    e.Valid = e.InUse = 0;
    e.UseCount = 0;
    ++released;
  }
  count -= released;
  return 0;
}

// Each runner unpacks a posted request's words in the order the matching Post packed them. It then
// calls the public function again with fromLoaderThread 0, so that call does the work itself.
int RunAcquireTexture(MainThreadRequest* r) {
  return AcquireStagingTexture(static_cast<int>(r->Arguments[0]), static_cast<int>(r->Arguments[1]),
                               static_cast<int>(r->Arguments[2]), static_cast<int>(r->Arguments[3]),
                               static_cast<K_D3DFORMAT>(r->Arguments[4]), 0);
}
int RunAcquireSurface(MainThreadRequest* r) {
  return AcquireStagingSurface(static_cast<int>(r->Arguments[0]), static_cast<int>(r->Arguments[1]),
                               static_cast<K_D3DFORMAT>(r->Arguments[2]), 0);
}
int RunReleaseTextureUse(MainThreadRequest* r) { return ReleaseStagingTextureUse(static_cast<int>(r->Arguments[0]), 0); }
int RunReleaseSurfaceUse(MainThreadRequest* r) { return ReleaseStagingSurfaceUse(static_cast<int>(r->Arguments[0]), 0); }

// An out-of-range slot gives -1. A slot that is empty or already idle is left as it is and still
// gives 0. Giving back stamps LastUse, which ReleaseEntries measures idleness from, so an entry
// ages from its last give-back.
template <typename Entry>
int GiveBack(Entry* entries, int slot) {
  if (slot < 0 || slot >= kStagingPoolSize) return -1;
  Entry& e = entries[slot];
  if (e.Valid != 0 && e.InUse != 0) {
    e.InUse = 0;
    e.LastUse = StagingTick();
  }
  return 0;
}

}  // namespace

// The millisecond timer as an unsigned stamp for LastUse; ReleaseEntries casts it back to int
// before measuring the age.
std::uint32_t StagingTick() { return static_cast<std::uint32_t>(ReadMillisecondTimer()); }

// Returns a pool slot index or -1. A loader-thread call is posted with the five key words.
// Otherwise entries match only when cube flag, size, mip count and format are all equal. The cube
// argument is reduced to 0 or 1 both for matching and for storing, so 2 and 1 are one key.
int AcquireStagingTexture(int cube, int width, int height, int mipLevels, K_D3DFORMAT format, int fromLoaderThread) {
  if (MustPost(fromLoaderThread))
    return Post(RunAcquireTexture, cube, width, height, mipLevels, static_cast<std::uintptr_t>(format));
  return Acquire(
      P.Textures, P.TextureCount,
      [&](const StagingTextureEntry& e) {
        return e.CubeMap == (cube != 0 ? 1 : 0) && e.Width == width && e.Height == height && e.MipLevels == mipLevels &&
               e.Format == format;
      },
      [&](StagingTextureEntry& e) {
        e.CubeMap = static_cast<std::uint8_t>(cube != 0 ? 1 : 0);
        e.MipLevels = static_cast<std::uint8_t>(mipLevels);
        e.Width = static_cast<std::int16_t>(width);
        e.Height = static_cast<std::int16_t>(height);
        e.Format = format;
      },
      CreateTextureObject, [] { ReleaseStagingTexturesIdleOrAll(1); });
}

// Takes the key from a tile and its store: the tile's texture size, the store's cube flag, its mip
// count raised to at least 1, and the format looked up in TextureFormatTable by the store's format
// index.
int AcquireTileStagingTexture(const GraphicImageStore* store, const GraphicTextureTile* tile, int fromLoaderThread) {
  const int levels = store->MipLevelCount < 1 ? 1 : store->MipLevelCount;
  return AcquireStagingTexture(store->Params.CubeMap != 0 ? 1 : 0, tile->TextureWidth, tile->TextureHeight, levels,
                               TextureFormatTable[store->FormatIndex], fromLoaderThread);
}

// Same protocol as textures, with a width, height and format key. The idle release before the
// retry touches only the surface pool.
int AcquireStagingSurface(int width, int height, K_D3DFORMAT format, int fromLoaderThread) {
  if (MustPost(fromLoaderThread)) return Post(RunAcquireSurface, width, height, static_cast<std::uintptr_t>(format));
  return Acquire(
      P.Surfaces, P.SurfaceCount,
      [&](const StagingSurfaceEntry& e) { return e.Width == width && e.Height == height && e.Format == format; },
      [&](StagingSurfaceEntry& e) {
        e.Width = static_cast<std::int16_t>(width);
        e.Height = static_cast<std::int16_t>(height);
        e.Format = format;
      },
      CreateSurfaceObject, [] { ReleaseStagingSurfacesIdleOrAll(1); });
}

// Give-back goes through the main thread like acquisition; a loader-thread call posts just the
// slot index.
int ReleaseStagingTextureUse(int slot, int fromLoaderThread) {
  if (MustPost(fromLoaderThread)) return Post(RunReleaseTextureUse, slot);
  return GiveBack(P.Textures, slot);
}

int ReleaseStagingSurfaceUse(int slot, int fromLoaderThread) {
  if (MustPost(fromLoaderThread)) return Post(RunReleaseSurfaceUse, slot);
  return GiveBack(P.Surfaces, slot);
}

// Outside the main thread it returns -1 and does nothing. On it, it frees idle entries whose last
// give-back is at least kStagingIdleMs old, and never entries still in use.
int ReleaseIdleStagingTextures() {
  if (IsMainThread() == 0) return -1;
  return ReleaseEntries(P.Textures, P.TextureCount, 1, kStagingIdleMs);
}

int ReleaseIdleStagingSurfaces() {
  if (IsMainThread() == 0) return -1;
  return ReleaseEntries(P.Surfaces, P.SurfaceCount, 1, kStagingIdleMs);
}

// onlyIdle 1 frees every idle entry whatever its age, as Acquire's retry does. onlyIdle 0 also
// frees entries that callers still hold.
int ReleaseStagingTexturesIdleOrAll(int onlyIdle) { return ReleaseEntries(P.Textures, P.TextureCount, onlyIdle, 0); }
int ReleaseStagingSurfacesIdleOrAll(int onlyIdle) { return ReleaseEntries(P.Surfaces, P.SurfaceCount, onlyIdle, 0); }

// ---------------------------------------------------------------------------------------------------------------
// Release and re-creation around a new device

int ReleaseStagingPools() {
  // Frees the objects of valid entries but keeps their keys, Valid, InUse and counts, so
  // RecreateDeviceResources can remake each one for the new device and callers holding a slot keep
  // it.
  for (StagingTextureEntry& e : P.Textures)
    if (e.Valid != 0) ReleaseObject(e.Object);
  for (StagingSurfaceEntry& e : P.Surfaces)
    if (e.Valid != 0) ReleaseObject(e.Object);
  // Walks graphic handles from LowestIndex to HighestIndex while LiveCount is positive. It frees
  // the textures of each record with an image store and disables the YUV surface of each record
  // tied to a movie. Shadow maps, then shader and buffer objects, follow.
  if (HandleTypeManagers[kGraphicHandleType].Initialized != 0) {
    const HandleTypeManager& m = HandleTypeManagers[kGraphicHandleType];
    for (int i = m.LowestIndex; m.LiveCount > 0 && i <= m.HighestIndex; ++i) {
      auto* record = reinterpret_cast<GraphicHandleRecord*>(m.Slots[i]);
      if (record != nullptr && record->Store != nullptr) ReleaseGraphicTextures(record->Store);
      // A movie's YUV surface is the old device's too.
      if (record != nullptr && record->MovieHandle != -1) DisableMovieYuvSurface(record->MovieHandle);
    }
  }
  ReleaseShadowMapObjects();
  ReleaseShaderAndBufferObjects();
  return 0;
}

namespace {

// An entry whose object the new device refuses goes as a refused first creation goes: its failure line is written
// and its slot emptied, so that it is never handed out without an object; the next acquisition of its key makes
// the object anew (or fails as any refused creation does).
template <typename Entry, typename Create>
void RecreateEntries(Entry* entries, int& count, Create create) {
  // Each valid entry is made again with its stored key; on success InUse and UseCount stay as they
  // were.
  for (int i = 0; i < kStagingPoolSize; ++i) {
    Entry& e = entries[i];
    if (e.Valid == 0 || K_SUCCEEDED(create(e))) continue;
    e.Valid = e.InUse = 0;
    e.UseCount = 0;
    --count;
  }
}

}  // namespace

// Runs in the same order as ReleaseStagingPools: staging textures, staging surfaces,
// graphic-handle textures, shadow maps, then shaders and buffers. Graphic textures are made for
// every record with a store; movie YUV surfaces are not touched here.
int RecreateDeviceResources() {
  RecreateEntries(P.Textures, P.TextureCount, CreateTextureObject);
  RecreateEntries(P.Surfaces, P.SurfaceCount, CreateSurfaceObject);
  if (HandleTypeManagers[kGraphicHandleType].Initialized != 0) {
    const HandleTypeManager& m = HandleTypeManagers[kGraphicHandleType];
    for (int i = m.LowestIndex; m.LiveCount > 0 && i <= m.HighestIndex; ++i) {
      auto* record = reinterpret_cast<GraphicHandleRecord*>(m.Slots[i]);
      if (record != nullptr && record->Store != nullptr) CreateGraphicTextures(record->Store, 0);
    }
  }
  RecreateShadowMapObjects();
  RecreateShaderAndBufferObjects();
  return 0;
}

// ---------------------------------------------------------------------------------------------------------------
// Main-thread wrappers

namespace {

// Each runner mirrors one wrapper below. Pointer words come back through Pointer<T> and numbers
// through static_cast, in the posted order, and the wrapper is called with fromLoaderThread 0.
int RunRelease(MainThreadRequest* r) {
  return static_cast<int>(ReleaseOnMainThread(Pointer<K_IUnknown>(r->Arguments[0]), 0));
}
int RunLockSurface(MainThreadRequest* r) {
  return LockSurfaceOnMainThread(Pointer<K_IDirect3DSurface9>(r->Arguments[0]),
                                 Pointer<K_D3DLOCKED_RECT>(r->Arguments[1]), Pointer<const K_RECT>(r->Arguments[2]),
                                 static_cast<K_DWORD>(r->Arguments[3]), 0);
}
int RunUnlockSurface(MainThreadRequest* r) {
  return UnlockSurfaceOnMainThread(Pointer<K_IDirect3DSurface9>(r->Arguments[0]), 0);
}
int RunCreateTexture(MainThreadRequest* r) {
  return CreateTextureOnMainThread(static_cast<K_UINT>(r->Arguments[0]), static_cast<K_UINT>(r->Arguments[1]),
                                   static_cast<K_UINT>(r->Arguments[2]), static_cast<K_DWORD>(r->Arguments[3]),
                                   static_cast<K_D3DFORMAT>(r->Arguments[4]), static_cast<K_D3DPOOL>(r->Arguments[5]),
                                   Pointer<K_IDirect3DTexture9*>(r->Arguments[6]), 0);
}
int RunCreatePlainSurface(MainThreadRequest* r) {
  return CreateOffscreenPlainSurfaceOnMainThread(
      static_cast<K_UINT>(r->Arguments[0]), static_cast<K_UINT>(r->Arguments[1]),
      static_cast<K_D3DFORMAT>(r->Arguments[2]), static_cast<K_D3DPOOL>(r->Arguments[3]),
      Pointer<K_IDirect3DSurface9*>(r->Arguments[4]), 0);
}
int RunCreateRenderTarget(MainThreadRequest* r) {
  return CreateRenderTargetOnMainThread(
      static_cast<K_UINT>(r->Arguments[0]), static_cast<K_UINT>(r->Arguments[1]),
      static_cast<K_D3DFORMAT>(r->Arguments[2]), static_cast<K_D3DMULTISAMPLE_TYPE>(r->Arguments[3]),
      static_cast<K_DWORD>(r->Arguments[4]), static_cast<K_BOOL>(r->Arguments[5]),
      Pointer<K_IDirect3DSurface9*>(r->Arguments[6]), 0);
}
int RunUpdateSurface(MainThreadRequest* r) {
  return UpdateSurfaceOnMainThread(Pointer<K_IDirect3DSurface9>(r->Arguments[0]),
                                   Pointer<const K_RECT>(r->Arguments[1]),
                                   Pointer<K_IDirect3DSurface9>(r->Arguments[2]),
                                   Pointer<const K_POINT>(r->Arguments[3]), 0);
}
// FindMultisampleLevel returns nothing, so the request reports 0; its results reach the poster
// only through the type and quality pointers.
int RunFindMultisample(MainThreadRequest* r) {
  FindMultisampleLevel(static_cast<K_D3DFORMAT>(r->Arguments[0]), Pointer<int>(r->Arguments[1]),
                       Pointer<K_DWORD>(r->Arguments[2]), static_cast<int>(r->Arguments[3]));
  return 0;
}

}  // namespace

// A loader-thread call posts the object pointer and returns the posted result as K_ULONG. On the
// main thread a null object gives 0 without a release.
K_ULONG ReleaseOnMainThread(K_IUnknown* object, int fromLoaderThread) {
  if (MustPost(fromLoaderThread)) return static_cast<K_ULONG>(Post(RunRelease, Word(object)));
  return object != nullptr ? ReleaseComObject(object) : 0;
}

// The wrapper pattern: a loader-thread call posts its arguments as words. Otherwise the call gives
// K_D3DERR_INVALIDCALL while there is no device, or creates directly. Output pointers are posted
// as addresses, so they must stay valid until the main thread has run the request.
K_HRESULT CreateTextureOnMainThread(K_UINT width, K_UINT height, K_UINT levels, K_DWORD usage, K_D3DFORMAT format,
                                    K_D3DPOOL pool, K_IDirect3DTexture9** texture, int fromLoaderThread) {
  if (MustPost(fromLoaderThread))
    return Post(RunCreateTexture, width, height, levels, usage, static_cast<std::uintptr_t>(format),
                static_cast<std::uintptr_t>(pool), Word(texture));
  if (D3D.Device == nullptr) return K_D3DERR_INVALIDCALL;
  return DeviceCreateTexture(width, height, levels, usage, format, pool, texture, nullptr);
}

K_HRESULT CreateOffscreenPlainSurfaceOnMainThread(K_UINT width, K_UINT height, K_D3DFORMAT format, K_D3DPOOL pool,
                                                  K_IDirect3DSurface9** surface, int fromLoaderThread) {
  if (MustPost(fromLoaderThread))
    return Post(RunCreatePlainSurface, width, height, static_cast<std::uintptr_t>(format),
                static_cast<std::uintptr_t>(pool), Word(surface));
  if (D3D.Device == nullptr) return K_D3DERR_INVALIDCALL;
  return DeviceCreateOffscreenPlainSurface(width, height, format, pool, surface, nullptr);
}

K_HRESULT CreateRenderTargetOnMainThread(K_UINT width, K_UINT height, K_D3DFORMAT format,
                                         K_D3DMULTISAMPLE_TYPE multisample, K_DWORD quality, K_BOOL lockable,
                                         K_IDirect3DSurface9** surface, int fromLoaderThread) {
  if (MustPost(fromLoaderThread))
    return Post(RunCreateRenderTarget, width, height, static_cast<std::uintptr_t>(format),
                static_cast<std::uintptr_t>(multisample), quality, static_cast<std::uintptr_t>(lockable), Word(surface));
  if (D3D.Device == nullptr) return K_D3DERR_INVALIDCALL;
  return DeviceCreateRenderTarget(width, height, format, multisample, quality, lockable, surface, nullptr);
}

// Lock and unlock go straight to the surface, without the device check that the creation wrappers
// make.
K_HRESULT LockSurfaceOnMainThread(K_IDirect3DSurface9* surface, K_D3DLOCKED_RECT* locked, const K_RECT* rect,
                                  K_DWORD flags, int fromLoaderThread) {
  if (MustPost(fromLoaderThread)) return Post(RunLockSurface, Word(surface), Word(locked), Word(rect), flags);
  return SurfaceLockRect(surface, locked, rect, flags);
}

K_HRESULT UnlockSurfaceOnMainThread(K_IDirect3DSurface9* surface, int fromLoaderThread) {
  if (MustPost(fromLoaderThread)) return Post(RunUnlockSurface, Word(surface));
  return SurfaceUnlockRect(surface);
}

K_HRESULT UpdateSurfaceOnMainThread(K_IDirect3DSurface9* source, const K_RECT* sourceRect,
                                    K_IDirect3DSurface9* destination, const K_POINT* destPoint, int fromLoaderThread) {
  if (MustPost(fromLoaderThread))
    return Post(RunUpdateSurface, Word(source), Word(sourceRect), Word(destination), Word(destPoint));
  if (D3D.Device == nullptr) return K_D3DERR_INVALIDCALL;
  return DeviceUpdateSurface(source, sourceRect, destination, destPoint);
}

// Posted like the others; the loader-thread caller reads type and quality through its own pointers
// once the request has run.
void FindMultisampleLevelOnMainThread(K_D3DFORMAT format, int* type, K_DWORD* quality, int strict,
                                      int fromLoaderThread) {
  if (MustPost(fromLoaderThread)) {
    Post(RunFindMultisample, static_cast<std::uintptr_t>(format), Word(type), Word(quality), strict);
    return;
  }
  FindMultisampleLevel(format, type, quality, strict);
}
