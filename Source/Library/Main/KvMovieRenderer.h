// The engine's own video renderer filter: the last filter of the graph that plays a movie through the movie
// framework. It draws nothing: it takes uncompressed pictures (RGB24, RGB32 and six YUV layouts), keeps the newest
// as top-down rows (YUV converted to 32-bit XRGB) and raises a new-frame flag for the main thread.
//
// Hand-over: the streaming thread writes each picture into a buffer of its own, then, under the filter's lock,
// exchanges it with the ready buffer and raises the flag. The main thread takes a new frame by exchanging the ready
// buffer with the shown one (`FrameBuffer`) under the same lock; the streaming thread never touches the shown
// buffer, so the movie's frame image can point at it between takes.
#pragma once

#include <cstdint>

#include "Library/Main/KvBaseImage.h"
#include "Library/Main/KvThread.h"
#include "Platform/DirectShow/KBaseRenderer.h"

inline constexpr K_CLSID kMovieRendererClassId = {0x71771540, 0x2017, 0x11CF, {0xAE, 0x26, 0x00, 0x20, 0xAF, 0xD7, 0x97, 0x67}};
inline constexpr int kMovieRendererMaxSide = 8192;

// Format indexes of the connected media type.
enum MovieRendererFormat {
  kMovieRgb24 = 0,
  kMovieRgb32 = 1,
  kMovieYv12 = 2,
  kMovieNv12 = 3,
  kMovieYuy2 = 4,
  kMovieUyvy = 5,
  kMovieYvyu = 6,
  kMovieNv11 = 7,
};

class MovieRendererFilter final : public K_CBaseVideoRenderer {
 public:
  MovieRendererFilter(K_IUnknown* outer, K_HRESULT* result);
  ~MovieRendererFilter() override;

  K_HRESULT CheckMediaType(const K_CMediaType* mediaType) override;
  K_HRESULT SetMediaType(const K_CMediaType* mediaType) override;
  K_HRESULT DoRenderSample(K_IMediaSample* sample) override;
  int AllocateFrameBuffer();  // 0; what is missing of the buffers and the conversion image

  // Main thread: 1 and the newest frame in FrameBuffer when one came since the last take, else 0.
  int TakeNewFrame();

  int MediaTypeSet = 0;
  int Convert = 0;
  BaseImage* Conversion = nullptr;
  int FormatIndex = 0;
  std::uint8_t* FrameBuffer = nullptr;  // the shown frame
  volatile int NewFrame = 0;
  int BottomUp = 0;
  int Width = 0;
  int Height = 0;
  int Pitch = 0;

 private:
  void FreeBuffers();
  long long SampleBytes() const;  // what the copy or decoder of the connected type reads from one sample

  EngineLock lock_;
  std::uint8_t* writing_ = nullptr;  // the streaming thread's
  std::uint8_t* ready_ = nullptr;    // the last frame written, not yet taken
};

// A new filter holding no reference, or null when it cannot be allocated.
MovieRendererFilter* CreateMovieRendererFilter(K_IUnknown* outer, K_HRESULT* result);
