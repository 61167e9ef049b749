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
  K_HRESULT CheckMediaType(const K_CMediaType* mediaType) override { return mediaType == nullptr ? K_E_POINTER : K_S_OK; }
  K_HRESULT DoRenderSample(K_IMediaSample* sample) override { return sample == nullptr ? K_E_POINTER : K_S_OK; }
};

}  // namespace

K_CMemStream::K_CMemStream(const K_BYTE* data, K_LONGLONG length, K_DWORD) : data_(data), length_(length) {}

K_LONG K_CMemStream::Read(K_LONGLONG position, K_LONG length, K_BYTE* buffer) const {
  if (position < 0 || length <= 0 || position >= length_) return 0;
  const K_LONGLONG left = length_ - position;
  const K_LONG n = left < length ? static_cast<K_LONG>(left) : length;
  std::memcpy(buffer, data_ + position, static_cast<size_t>(n));
  return n;
}

class K_CMemReader::OutputPin final : public K_IPin, public K_IAsyncReader {
 public:
  explicit OutputPin(K_CMemReader* filter) : filter_(filter) {}
  K_HRESULT QueryInterface(const K_IID& iid, void** object) override {
    if (object == nullptr) return K_E_POINTER;
    *object = nullptr;
    if (iid == K_IID_IUnknown || iid == K_IID_IPin)
      *object = static_cast<K_IPin*>(this);
    else if (iid == K_IID_IAsyncReader)
      *object = static_cast<K_IAsyncReader*>(this);
    else
      return K_E_NOINTERFACE;
    AddRef();
    return K_S_OK;
  }
  K_ULONG AddRef() override { return filter_->AddRef(); }
  K_ULONG Release() override { return filter_->Release(); }
  // The graph reads the pin; nothing connects to it.
  K_HRESULT ReceiveConnection(K_IPin*, const K_AM_MEDIA_TYPE*) override { return K_E_FAIL; }
  K_HRESULT Disconnect() override { return K_S_FALSE; }
  K_HRESULT QueryAccept(const K_AM_MEDIA_TYPE*) override { return K_S_FALSE; }
  K_HRESULT EndOfStream() override { return K_E_FAIL; }
  K_HRESULT QueryDirection(K_PIN_DIRECTION* direction) override {
    if (direction == nullptr) return K_E_POINTER;
    *direction = K_PINDIR_OUTPUT;
    return K_S_OK;
  }
  K_HRESULT SyncRead(K_LONGLONG position, K_LONG length, K_BYTE* buffer) override {
    if (buffer == nullptr) return K_E_POINTER;
    if (length < 0) return K_E_INVALIDARG;
    return filter_->stream_->Read(position, length, buffer) == length ? K_S_OK : K_S_FALSE;
  }
  K_HRESULT Length(K_LONGLONG* total, K_LONGLONG* available) override {
    if (total == nullptr || available == nullptr) return K_E_POINTER;
    *total = *available = filter_->stream_->Size();
    return K_S_OK;
  }

 private:
  K_CMemReader* filter_;
};

K_CMemReader::K_CMemReader(K_CMemStream* stream, const K_AM_MEDIA_TYPE* mediaType, K_HRESULT* result)
    : stream_(stream), mediaType_(*mediaType), pin_(new OutputPin(this)) {
  mediaType_.pUnk = nullptr;
  mediaType_.cbFormat = 0;
  mediaType_.pbFormat = nullptr;
  if (result != nullptr) *result = K_S_OK;
}

K_CMemReader::~K_CMemReader() { delete pin_; }

K_HRESULT K_CMemReader::QueryInterface(const K_IID& iid, void** object) {
  if (object == nullptr) return K_E_POINTER;
  *object = nullptr;
  if (iid != K_IID_IUnknown && iid != K_IID_IBaseFilter) return K_E_NOINTERFACE;
  *object = static_cast<K_IBaseFilter*>(this);
  AddRef();
  return K_S_OK;
}

K_ULONG K_CMemReader::Release() {
  const K_ULONG left = --references_;
  if (left == 0) delete this;
  return left;
}

K_HRESULT K_CMemReader::GetClassID(K_CLSID* classId) {
  if (classId == nullptr) return K_E_POINTER;
  *classId = kMemReaderClassId;
  return K_S_OK;
}

K_HRESULT K_CMemReader::GetState(K_DWORD, K_OAFilterState* state) {
  if (state == nullptr) return K_E_POINTER;
  *state = K_State_Stopped;
  return K_S_OK;
}

K_HRESULT K_CMemReader::FindPin(const K_WCHAR* id, K_IPin** pin) {
  if (id == nullptr || pin == nullptr) return K_E_POINTER;
  *pin = nullptr;
  if (!(id[0] == u'O' && id[1] == u'u' && id[2] == u't' && id[3] == 0)) return K_VFW_E_NOT_FOUND;
  *pin = pin_;
  pin_->AddRef();
  return K_S_OK;
}

K_HRESULT K_CMemReader::EnumPins(K_IEnumPins** pins) {
  K_IPin* pin = pin_;
  return KPinEnumerator::Make(static_cast<K_IBaseFilter*>(this), &pin, 1, pins);
}

K_CSampleGrabber::K_CSampleGrabber(K_HRESULT* result)
    : K_CBaseRenderer(kSampleGrabberClassId, "SampleGrabber", nullptr, result) {}

K_CSampleGrabber::~K_CSampleGrabber() { K_CoTaskMemFree(connectedFormat_); }

K_HRESULT K_CSampleGrabber::SetAcceptedMediaType(const K_AM_MEDIA_TYPE* mediaType) {
  std::lock_guard<std::mutex> guard(lock_);
  acceptedMajor_ = mediaType != nullptr ? mediaType->majortype : kNullGuid;
  acceptedSub_ = mediaType != nullptr ? mediaType->subtype : kNullGuid;
  return K_S_OK;
}

K_HRESULT K_CSampleGrabber::GetConnectedMediaType(K_AM_MEDIA_TYPE* mediaType) {
  if (mediaType == nullptr) return K_E_POINTER;
  if (!IsConnected()) return K_VFW_E_NOT_CONNECTED;
  std::lock_guard<std::mutex> guard(lock_);
  *mediaType = connected_;
  mediaType->pbFormat = nullptr;
  if (connected_.cbFormat > 0) {
    mediaType->pbFormat = static_cast<K_BYTE*>(K_CoTaskMemAlloc(connected_.cbFormat));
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
  connected_.pUnk = nullptr;
  connected_.pbFormat = format;
  connectedFormat_ = format;
  typeChanged_ = true;
  return K_S_OK;
}

K_HRESULT K_CSampleGrabber::DoRenderSample(K_IMediaSample* sample) {
  if (sample == nullptr) return K_E_POINTER;
  std::lock_guard<std::mutex> guard(lock_);
  if (callback_ == nullptr) return K_S_OK;
  K_REFERENCE_TIME start = 0, stop = 0;
  sample->GetTime(&start, &stop);
  const K_BOOL changed = typeChanged_ ? 1 : 0;
  typeChanged_ = false;
  callback_(sample, start, stop, changed, user_);
  return K_S_OK;
}

K_HRESULT KCreateNullRendererObject(K_IUnknown* outer, const K_IID& interfaceId, void** object) {
  if (object == nullptr) return K_E_POINTER;
  *object = nullptr;
  if (outer != nullptr) return K_CLASS_E_NOAGGREGATION;
  auto* renderer = new (std::nothrow) KNullRenderer;
  if (renderer == nullptr) return K_E_OUTOFMEMORY;
  renderer->NonDelegatingAddRef();
  const K_HRESULT hr = renderer->QueryInterface(interfaceId, object);
  renderer->NonDelegatingRelease();
  return hr;
}
