// The movie renderer filter (KvMovieRenderer.h).
#include "Library/Main/KvMovieRenderer.h"

#include <cstring>
#include <new>
#include <utility>

#include "Library/Main/KvMemImg.h"
#include "Library/Main/KvMemory.h"

namespace {

constexpr const char* kBufferTag = "KvUseCStrmBaseFilter";

// The subtypes in the order they are compared, with their format index.
struct AcceptedType {
  const K_GUID* Subtype;
  int Index;
};
constexpr AcceptedType kAcceptedTypes[] = {
    {&K_MEDIASUBTYPE_NV11, kMovieNv11}, {&K_MEDIASUBTYPE_YVYU, kMovieYvyu}, {&K_MEDIASUBTYPE_UYVY, kMovieUyvy},
    {&K_MEDIASUBTYPE_YUY2, kMovieYuy2}, {&K_MEDIASUBTYPE_NV12, kMovieNv12}, {&K_MEDIASUBTYPE_YV12, kMovieYv12},
    {&K_MEDIASUBTYPE_RGB32, kMovieRgb32}, {&K_MEDIASUBTYPE_RGB24, kMovieRgb24},
};

int FormatIndexOf(const K_GUID& subtype) {
  for (const AcceptedType& t : kAcceptedTypes)
    if (subtype == *t.Subtype) return t.Index;
  return -1;
}

using FrameDecoder = int (*)(const K_BYTE* data, int width, int height, BaseImage* image);
FrameDecoder DecoderOf(int index) {
  switch (index) {
    case kMovieYv12: return DecodeYV12Frame;
    case kMovieNv12: return DecodeNV12Frame;
    case kMovieYuy2: return DecodeYUY2Frame;
    case kMovieUyvy: return DecodeUYVYFrame;
    case kMovieYvyu: return DecodeYVYUFrame;
    case kMovieNv11: return DecodeNV11Frame;
    default: return nullptr;
  }
}

}  // namespace

MovieRendererFilter::MovieRendererFilter(K_IUnknown* outer, K_HRESULT* result)
    : K_CBaseVideoRenderer(kMovieRendererClassId, nullptr, outer, result) {
  InitializeLock(&lock_);
}

MovieRendererFilter::~MovieRendererFilter() {
  FreeBuffers();
  DeleteLock(&lock_);
}

void MovieRendererFilter::FreeBuffers() {
  FreeMemory(FrameBuffer);
  FreeMemory(writing_);
  FreeMemory(ready_);
  FrameBuffer = writing_ = ready_ = nullptr;
  if (Conversion != nullptr) {
    ReleaseBaseImage(Conversion);
    delete Conversion;
    Conversion = nullptr;
  }
}

K_HRESULT MovieRendererFilter::CheckMediaType(const K_CMediaType* mediaType) {
  if (mediaType == nullptr) return K_E_POINTER;
  if (mediaType->formattype != K_FORMAT_VideoInfo) return K_E_INVALIDARG;
  if (mediaType->majortype != K_MEDIATYPE_Video) return K_E_FAIL;
  const int index = FormatIndexOf(mediaType->subtype);
  if (index < 0) return K_E_FAIL;
  FormatIndex = index;
  return K_S_OK;
}

K_HRESULT MovieRendererFilter::SetMediaType(const K_CMediaType* mediaType) {
  // The type is read from the argument itself, never from what an earlier CheckMediaType left behind, and a type
  // whose picture is empty, over the limit or without its format block is refused before anything is sized by it.
  if (mediaType == nullptr) return K_E_POINTER;
  const int index = FormatIndexOf(mediaType->subtype);
  if (index < 0 || mediaType->formattype != K_FORMAT_VideoInfo || mediaType->pbFormat == nullptr ||
      mediaType->cbFormat < sizeof(K_VIDEOINFOHEADER))
    return K_E_FAIL;
  K_VIDEOINFOHEADER info;
  std::memcpy(&info, mediaType->pbFormat, sizeof info);
  const long long width = info.bmiHeader.biWidth;
  const long long height = info.bmiHeader.biHeight < 0 ? -static_cast<long long>(info.bmiHeader.biHeight)
                                                       : info.bmiHeader.biHeight;
  if (width <= 0 || height <= 0 || width > kMovieRendererMaxSide || height > kMovieRendererMaxSide) return K_E_FAIL;

  KV_ENTER_LOCK(&lock_);
  FormatIndex = index;
  Width = static_cast<int>(width);
  Height = static_cast<int>(height);
  BottomUp = info.bmiHeader.biHeight < 0 ? 0 : 1;
  Convert = index >= kMovieYv12 ? 1 : 0;
  if (Convert) BottomUp = 0;
  Pitch = index == kMovieRgb24 ? (3 * Width + 3) & ~3 : 4 * Width;
  FreeBuffers();
  AllocateFrameBuffer();
  NewFrame = 0;
  MediaTypeSet = 1;
  LeaveLock(&lock_);
  return K_S_OK;
}

int MovieRendererFilter::AllocateFrameBuffer() {
  if (!MediaTypeSet) return 0;
  if (Convert && Conversion == nullptr) {
    Conversion = new (std::nothrow) BaseImage{};
    if (Conversion != nullptr && CreateXRGB8BaseImage(Width, Height, Conversion) != 0) {
      delete Conversion;
      Conversion = nullptr;
    }
  }
  const int bytes = Pitch * Height;
  for (std::uint8_t** buffer : {&FrameBuffer, &writing_, &ready_})
    if (*buffer == nullptr) *buffer = static_cast<std::uint8_t*>(AllocateMemory(bytes, kBufferTag, __LINE__));
  return 0;
}

// Exactly the bytes the copy or the format's decoder reads: the decoders convert whole pairs (4:2:0 blocks of 2 x 2,
// NV11 groups of 4 pixels), so a last odd column or row is never read, and their chroma rows stand at the offsets
// below whatever the picture's size.
long long MovieRendererFilter::SampleBytes() const {
  const long long w = Width;
  const long long h = Height;
  const long long luma = w * h;
  switch (FormatIndex) {
    case kMovieRgb24:
    case kMovieRgb32: return static_cast<long long>(Pitch) * h;
    case kMovieYv12:  // V then U, planes of (w / 2) x (h / 2)
      return w < 2 || h < 2 ? 0 : luma + 2 * (w / 2) * (h / 2);
    case kMovieNv12:  // U, V pairs in rows w apart, one row per two luma rows
      return w < 2 || h < 2 ? 0 : luma + (h / 2 - 1) * w + 2 * (w / 2);
    case kMovieNv11:  // U, V pairs in rows w / 2 apart, one row per luma row, one pair per 4 pixels
      return w < 4 ? 0 : luma + (h - 1) * (w / 2) + 2 * (w / 4);
    default:  // the packed 4:2:2 layouts: rows 2w apart, four bytes per two pixels
      return w < 2 ? 0 : (h - 1) * 2 * w + 4 * (w / 2);
  }
}

K_HRESULT MovieRendererFilter::DoRenderSample(K_IMediaSample* sample) {
  if (sample == nullptr) return K_E_POINTER;
  KV_ENTER_LOCK(&lock_);
  AllocateFrameBuffer();
  const bool ready = FrameBuffer != nullptr && writing_ != nullptr && ready_ != nullptr &&
                     (!Convert || Conversion != nullptr);
  std::uint8_t* target = writing_;
  LeaveLock(&lock_);
  // Without its buffers, or for a sample shorter than its format, nothing is stored: the sample is dropped.
  K_BYTE* data = nullptr;
  if (!ready || sample->GetPointer(&data) < 0 || data == nullptr || sample->GetActualDataLength() < SampleBytes())
    return K_S_OK;
  const std::uint8_t* source = data;
  if (Convert) {
    DecoderOf(FormatIndex)(data, Width, Height, Conversion);
    source = Conversion->Pixels;
  }
  const std::size_t rowBytes = static_cast<std::size_t>(Pitch);
  if (Convert && Conversion->Pitch != Pitch) {
    for (int y = 0; y < Height; ++y) std::memcpy(target + y * rowBytes, source + y * Conversion->Pitch, rowBytes);
  } else if (BottomUp) {
    for (int y = 0; y < Height; ++y)
      std::memcpy(target + (Height - 1 - y) * rowBytes, source + y * rowBytes, rowBytes);
  } else {
    std::memcpy(target, source, rowBytes * Height);
  }
  KV_ENTER_LOCK(&lock_);
  std::swap(writing_, ready_);
  NewFrame = 1;
  LeaveLock(&lock_);
  return K_S_OK;
}

int MovieRendererFilter::TakeNewFrame() {
  KV_ENTER_LOCK(&lock_);
  const int taken = NewFrame;
  if (taken) std::swap(ready_, FrameBuffer);
  NewFrame = 0;
  LeaveLock(&lock_);
  return taken;
}

MovieRendererFilter* CreateMovieRendererFilter(K_IUnknown* outer, K_HRESULT* result) {
  return new (std::nothrow) MovieRendererFilter(outer, result);
}
