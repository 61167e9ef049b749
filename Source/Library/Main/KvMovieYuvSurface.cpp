// The device's YUV surface of a Theora movie: an off-screen plain surface of the picture's size (rounded up to even
// sides, which YUV layouts need) in the first YUV layout the device takes (YV12, then YUY2, then UYVY), into which each new picture is written as it stands in the
// decoder's planes, and which graphics stretches into the movie graphic's texture, the device converting it to RGB.
// Creation (handed whole to the main thread from a loader thread), lock and unlock run on the main thread; the
// release on the thread that closes the decoder.
//
// Depends on: the engine's Direct3D layer (KvGraphicsDevice.h); the decoder's record and stock (KvMovieInternal.h).
#include <algorithm>

#include "Library/Main/KvGraphicsDevice.h"
#include "Library/Main/KvGraphicsInternal.h"
#include "Library/Main/KvMainThreadCall.h"
#include "Library/Main/KvMovieInternal.h"

namespace {

constexpr int kSurfaceAttempts = 3;  // a lock that fails re-creates the surface, this many times at most

// The surface layouts, in the order they are tried.
constexpr K_D3DFORMAT kSurfaceFormats[] = {K_D3DFMT_YV12, K_D3DFMT_YUY2, K_D3DFMT_UYVY};

K_IDirect3DSurface9* SurfaceOf(const TheoraDecoder* d) { return static_cast<K_IDirect3DSurface9*>(d->YuvSurface); }

K_UINT EvenAbove(K_UINT side) { return (side + 1) & ~1u; }

// The plane index of a chroma sample under luma position `at` of `lumaSize`, by the planes' size ratio.
int ChromaIndex(int at, int chromaSize, int lumaSize) {
  return static_cast<int>(static_cast<long long>(at) * chromaSize / lumaSize);
}

}  // namespace

void WriteTheoraPlanesToSurface(const TheoraFrameStockEntry* e, int offsetX, int offsetY, int width, int height,
                                std::uint32_t format, std::uint8_t* bits, int pitch, int surfaceHeight) {
  // The surface is the picture's size; the planes may end before the picture does (a damaged header).
  const int w = std::min(width, e->YWidth - offsetX);
  const int h = std::min(height, e->YHeight - offsetY);
  if (w <= 0 || h <= 0 || e->UvWidth <= 0 || e->UvHeight <= 0 || offsetX < 0 || offsetY < 0) return;
  const std::uint8_t* yPlane = e->Planes[0];
  const std::uint8_t* uPlane = e->Planes[1];
  const std::uint8_t* vPlane = e->Planes[2];
  auto luma = [&](int x, int y) { return yPlane[static_cast<std::ptrdiff_t>(y + offsetY) * e->YStride + x + offsetX]; };
  // The chroma of the block or pair whose top-left pixel is (x, y) of the picture.
  auto chroma = [&](const std::uint8_t* plane, int x, int y) {
    const int cx = ChromaIndex(x + offsetX, e->UvWidth, e->YWidth);
    const int cy = ChromaIndex(y + offsetY, e->UvHeight, e->YHeight);
    return plane[static_cast<std::ptrdiff_t>(cy) * e->UvStride + cx];
  };
  if (format == K_D3DFMT_YV12) {
    // Y rows at the pitch, then V rows and U rows at half the pitch, one sample per 2 x 2 block.
    const int chromaPitch = pitch / 2;
    std::uint8_t* vRows = bits + static_cast<std::ptrdiff_t>(surfaceHeight) * pitch;
    std::uint8_t* uRows = vRows + static_cast<std::ptrdiff_t>((surfaceHeight + 1) / 2) * chromaPitch;
    for (int y = 0; y < h; ++y) {
      std::uint8_t* out = bits + static_cast<std::ptrdiff_t>(y) * pitch;
      for (int x = 0; x < w; ++x) out[x] = luma(x, y);
    }
    for (int y = 0; y < h; y += 2) {
      std::uint8_t* v = vRows + static_cast<std::ptrdiff_t>(y / 2) * chromaPitch;
      std::uint8_t* u = uRows + static_cast<std::ptrdiff_t>(y / 2) * chromaPitch;
      for (int x = 0; x < w; x += 2) {
        v[x / 2] = chroma(vPlane, x, y);
        u[x / 2] = chroma(uPlane, x, y);
      }
    }
    return;
  }
  // YUY2 (Y0 U Y1 V) and UYVY (U Y0 V Y1): two pixels in four bytes; a last odd pixel repeats its luma.
  const bool yuy2 = format == K_D3DFMT_YUY2;
  for (int y = 0; y < h; ++y) {
    std::uint8_t* out = bits + static_cast<std::ptrdiff_t>(y) * pitch;
    for (int x = 0; x < w; x += 2, out += 4) {
      const std::uint8_t y0 = luma(x, y), y1 = x + 1 < w ? luma(x + 1, y) : y0;
      const std::uint8_t u = chroma(uPlane, x, y), v = chroma(vPlane, x, y);
      if (yuy2) {
        out[0] = y0, out[1] = u, out[2] = y1, out[3] = v;
      } else {
        out[0] = u, out[1] = y0, out[2] = v, out[3] = y1;
      }
    }
  }
}

int RunTheoraYuvSurfaceCreation(MainThreadRequest* request) {
  CreateTheoraYuvSurface(mainthreadcall::Pointer<TheoraDecoder>(request->Arguments[0]), nullptr);
  return 0;
}

void CreateTheoraYuvSurface(TheoraDecoder* d, void* loaderThreadContext) {
  // From a loader thread the whole creation is handed to the main thread, which the thread waits for.
  if (mainthreadcall::MustPost(loaderThreadContext != nullptr ? 1 : 0)) {
    mainthreadcall::Post(RunTheoraYuvSurfaceCreation, mainthreadcall::Word(d));
    return;
  }
  ReleaseTheoraYuvSurface(d);
  if (Screen.HardwareRendering == 0 || DeviceExists() == 0) return;
  for (const K_D3DFORMAT format : kSurfaceFormats) {
    d->SurfaceFormat = format;
    K_IDirect3DSurface9* surface = nullptr;
    if (CreateOffscreenPlainSurfaceOnMainThread(EvenAbove(d->Info.frame_width), EvenAbove(d->Info.frame_height), format,
                                                K_D3DPOOL_DEFAULT, &surface, 0) >= 0 &&
        surface != nullptr) {
      d->YuvSurface = surface;
      return;
    }
  }
  d->SurfaceFormat = 0;
}

void ReleaseTheoraYuvSurface(TheoraDecoder* d) {
  d->SurfaceUnusable = 0;
  if (d->YuvSurface == nullptr) return;
  SurfaceOf(d)->Release();
  d->YuvSurface = nullptr;
}

int DisableTheoraYuvSurface(TheoraDecoder* d) {
  // A surface of the default pool must go before the device is reset or made again: it is released now, and the
  // flag has the next conversion make it anew.
  ReleaseTheoraYuvSurface(d);
  d->SurfaceUnusable = 1;
  return 0;
}

int WantsTheoraYuvSurface(const TheoraDecoder* d) { return d->YuvSurface != nullptr || d->SurfaceUnusable != 0; }

int RefreshTheoraYuvSurface(TheoraDecoder* d, const TheoraFrameStockEntry* entry, void* loaderThreadContext) {
  const int fromLoaderThread = loaderThreadContext != nullptr ? 1 : 0;
  for (int attempt = 0; attempt < kSurfaceAttempts; ++attempt) {
    K_IDirect3DSurface9* surface = SurfaceOf(d);
    K_D3DLOCKED_RECT locked{};
    if (surface == nullptr || d->SurfaceUnusable != 0 ||
        LockSurfaceOnMainThread(surface, &locked, nullptr, 0, fromLoaderThread) < 0) {
      CreateTheoraYuvSurface(d, loaderThreadContext);
      continue;
    }
    WriteTheoraPlanesToSurface(entry, static_cast<int>(d->Info.offset_x), static_cast<int>(d->Info.offset_y),
                               static_cast<int>(d->Info.frame_width), static_cast<int>(d->Info.frame_height),
                               d->SurfaceFormat, static_cast<std::uint8_t*>(locked.pBits), locked.Pitch,
                               static_cast<int>(EvenAbove(d->Info.frame_height)));
    UnlockSurfaceOnMainThread(surface, fromLoaderThread);
    d->SurfaceDone = 1;
    return 1;
  }
  return 0;
}
