// The memory stream, memory reader, sample grabber and null renderer (KMemReader.h, KDirectShow.h).
#include "Platform/DirectShow/KMemReader.h"

#include <cstring>
#include <new>

namespace {

constexpr K_CLSID kMemReaderClassId = {0x6E9E8C51, 0x0B5A, 0x4C31, {0x8F, 0x2D, 0x4B, 0x56, 0x41, 0x4D, 0x52, 0x01}};
constexpr K_CLSID kSampleGrabberClassId = {0xC1F400A0, 0x3F08, 0x11D3, {0x9F, 0x0B, 0x00, 0x60, 0x08, 0x03, 0x9E, 0x37}};
constexpr K_GUID kNullGuid = {};

// Takes every media type and drops every sample.
class KNullRenderer final : public K_CBaseRenderer {
 public:
  KNullRenderer() : K_CBaseRenderer(K_CLSID_NullRenderer, "Null Renderer", nullptr, nullptr) {}
  // A null type or sample gives E_POINTER; any other type is accepted and any other sample is
  // dropped as if rendered.
  K_HRESULT CheckMediaType(const K_CMediaType* mediaType) override { return mediaType == nullptr ? K_E_POINTER : K_S_OK; }
  K_HRESULT DoRenderSample(K_IMediaSample* sample) override { return sample == nullptr ? K_E_POINTER : K_S_OK; }
};

}  // namespace

// The pacing argument is unnamed and unused, and only the data pointer is kept, so the block must
// outlive the stream.
K_CMemStream::K_CMemStream(const K_BYTE* data, K_LONGLONG length, K_DWORD) : data_(data), length_(length) {}

K_HRESULT K_CMemStream::SetPointer(K_LONGLONG position) {
  if (position < 0) return K_E_INVALIDARG;
  position_ = position;
  // A position past the end is still stored, with S_FALSE; with length 100 and position 150, a
  // later Read there copies 0 bytes and returns S_OK.
  return position <= length_ ? K_S_OK : K_S_FALSE;
}

K_HRESULT K_CMemStream::Read(K_BYTE* buffer, K_DWORD bytesToRead, K_BOOL, K_DWORD* bytesRead) {
  if (buffer == nullptr || bytesRead == nullptr) return K_E_POINTER;
  // What is left is clamped at zero at or past the end, and a read takes the lesser of that and
  // the request; 30 left and 64 asked gives 30.
  const K_LONGLONG left = position_ < length_ ? length_ - position_ : 0;
  const K_DWORD n = left < static_cast<K_LONGLONG>(bytesToRead) ? static_cast<K_DWORD>(left) : bytesToRead;
  if (n > 0) std::memcpy(buffer, data_ + position_, n);
  position_ += n;
  *bytesRead = n;
  // Short reads also return S_OK, so a caller tells the end only by bytesRead.
  return K_S_OK;
}

K_LONGLONG K_CMemStream::Size(K_LONGLONG* available) {
  // All of the data is available at once, so available always equals the full length.
  if (available != nullptr) *available = length_;
  return length_;
}

K_CMemReader::K_CMemReader(K_CMemStream* stream, const K_AM_MEDIA_TYPE* mediaType, K_HRESULT* result)
    : K_CAsyncReader("MemReader", nullptr, stream, mediaType, result) {}

K_HRESULT K_CMemReader::GetClassID(K_CLSID* classId) {
  if (classId == nullptr) return K_E_POINTER;
  *classId = kMemReaderClassId;
  return K_S_OK;
}

K_CSampleGrabber::K_CSampleGrabber(K_HRESULT* result)
    : K_CBaseRenderer(kSampleGrabberClassId, "SampleGrabber", nullptr, result) {}

K_CSampleGrabber::~K_CSampleGrabber() { K_CoTaskMemFree(connectedFormat_); }

K_HRESULT K_CSampleGrabber::SetAcceptedMediaType(const K_AM_MEDIA_TYPE* mediaType) {
  std::lock_guard<std::mutex> guard(lock_);
  // A null type resets both GUIDs to GUID_NULL, which CheckMediaType treats as accepting anything.
  acceptedMajor_ = mediaType != nullptr ? mediaType->majortype : kNullGuid;
  acceptedSub_ = mediaType != nullptr ? mediaType->subtype : kNullGuid;
  return K_S_OK;
}

K_HRESULT K_CSampleGrabber::GetConnectedMediaType(K_AM_MEDIA_TYPE* mediaType) {
  if (mediaType == nullptr) return K_E_POINTER;
  if (!IsConnected()) return K_VFW_E_NOT_CONNECTED;
  std::lock_guard<std::mutex> guard(lock_);
  *mediaType = connected_;
  // The struct is copied first; the caller then gets its own format block, so freeing it leaves
  // connectedFormat_ alone. With no format bytes, pbFormat stays null.
  mediaType->pbFormat = nullptr;
  if (connected_.cbFormat > 0) {
    mediaType->pbFormat = static_cast<K_BYTE*>(K_CoTaskMemAlloc(connected_.cbFormat));
    // On failure the rest of the struct is already filled in and pbFormat is null.
    if (mediaType->pbFormat == nullptr) return K_E_OUTOFMEMORY;
    std::memcpy(mediaType->pbFormat, connectedFormat_, connected_.cbFormat);
  }
  return K_S_OK;
}

K_HRESULT K_CSampleGrabber::SetCallback(K_SampleGrabberCallback callback, void* user) {
  std::lock_guard<std::mutex> guard(lock_);
  callback_ = callback;
  user_ = user;
  return K_S_OK;
}

K_HRESULT K_CSampleGrabber::CheckMediaType(const K_CMediaType* mediaType) {
  if (mediaType == nullptr) return K_E_POINTER;
  std::lock_guard<std::mutex> guard(lock_);
  if (acceptedMajor_ != kNullGuid && mediaType->majortype != acceptedMajor_) return K_VFW_E_TYPE_NOT_ACCEPTED;
  if (acceptedSub_ != kNullGuid && mediaType->subtype != acceptedSub_) return K_VFW_E_TYPE_NOT_ACCEPTED;
  return K_S_OK;
}

K_HRESULT K_CSampleGrabber::SetMediaType(const K_CMediaType* mediaType) {
  // The format block is copied before the lock is taken, and the old copy is freed only once the
  // new one exists, so a failed copy leaves the previous type in place.
  K_BYTE* format = nullptr;
  if (mediaType->cbFormat > 0) {
    if (mediaType->pbFormat == nullptr) return K_E_POINTER;
    format = static_cast<K_BYTE*>(K_CoTaskMemAlloc(mediaType->cbFormat));
    if (format == nullptr) return K_E_OUTOFMEMORY;
    std::memcpy(format, mediaType->pbFormat, mediaType->cbFormat);
  }
  std::lock_guard<std::mutex> guard(lock_);
  K_CoTaskMemFree(connectedFormat_);
  connected_ = *mediaType;
  // The stored type keeps no pUnk, and its pbFormat is the grabber's own copy.
  connected_.pUnk = nullptr;
  connected_.pbFormat = format;
  connectedFormat_ = format;
  // The next DoRenderSample passes this flag to the callback once and then clears it.
  typeChanged_ = true;
  return K_S_OK;
}

K_HRESULT K_CSampleGrabber::DoRenderSample(K_IMediaSample* sample) {
  if (sample == nullptr) return K_E_POINTER;
  std::lock_guard<std::mutex> guard(lock_);
  // Without a callback every sample is dropped with S_OK, and typeChanged_ stays set for the first
  // sample after one is set.
  if (callback_ == nullptr) return K_S_OK;
  K_REFERENCE_TIME start = 0, stop = 0;
  // The result is not checked: if GetTime fills nothing, both times stay 0.
  sample->GetTime(&start, &stop);
  const K_BOOL changed = typeChanged_ ? 1 : 0;
  typeChanged_ = false;
  // The callback runs with lock_ held, so calling SetCallback or the other locked methods of this
  // grabber from inside it would block.
  callback_(sample, start, stop, changed, user_);
  return K_S_OK;
}

K_HRESULT KCreateNullRendererObject(K_IUnknown* outer, const K_IID& interfaceId, void** object) {
  if (object == nullptr) return K_E_POINTER;
  *object = nullptr;
  // Aggregation is refused. The temporary reference around QueryInterface keeps the renderer alive
  // during the query, and if the query fails, the release that follows frees it.
  if (outer != nullptr) return K_CLASS_E_NOAGGREGATION;
  auto* renderer = new (std::nothrow) KNullRenderer;
  if (renderer == nullptr) return K_E_OUTOFMEMORY;
  renderer->NonDelegatingAddRef();
  const K_HRESULT hr = renderer->QueryInterface(interfaceId, object);
  renderer->NonDelegatingRelease();
  return hr;
}
