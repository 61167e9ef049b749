// The async-reader base (KAsyncReader.h).
#include "Platform/DirectShow/KAsyncReader.h"

namespace {

constexpr K_CLSID kAsyncReaderClassId = {0x6E9E8C50, 0x0B5A, 0x4C31, {0x8F, 0x2D, 0x4B, 0x56, 0x41, 0x4D, 0x52, 0x00}};

}  // namespace

class K_CAsyncReader::OutputPin final : public K_CBasePin, public K_IAsyncReader {
 public:
  explicit OutputPin(K_CAsyncReader* filter) : K_CBasePin(filter, u"Output", K_PINDIR_OUTPUT), reader_(filter) {}

  K_HRESULT QueryInterface(const K_IID& iid, void** object) override {
    if (object == nullptr) return K_E_POINTER;
    if (iid != K_IID_IAsyncReader) return K_CBasePin::QueryInterface(iid, object);
    *object = static_cast<K_IAsyncReader*>(this);
    AddRef();
    return K_S_OK;
  }
  K_ULONG AddRef() override { return K_CBasePin::AddRef(); }
  K_ULONG Release() override { return K_CBasePin::Release(); }

  // The one type of the filter; the peer pulls, so it needs no sample input.
  K_HRESULT CheckMediaType(const K_CMediaType* mediaType) override {
    return mediaType->majortype == reader_->mediaType_.majortype && mediaType->subtype == reader_->mediaType_.subtype
               ? K_S_OK
               : K_S_FALSE;
  }
  K_HRESULT GetMediaType(int position, K_CMediaType* mediaType) override {
    if (position != 0) return K_VFW_S_NO_MORE_ITEMS;
    *mediaType = reader_->mediaType_;
    return K_S_OK;
  }

  K_HRESULT SyncRead(K_LONGLONG position, K_LONG length, K_BYTE* buffer) override {
    if (buffer == nullptr) return K_E_POINTER;
    if (length < 0 || position < 0) return K_E_INVALIDARG;
    K_CAsyncStream* stream = reader_->stream_;
    K_DWORD read = 0;
    stream->Lock();
    K_HRESULT hr = stream->SetPointer(position);
    if (hr == K_S_OK) hr = stream->Read(buffer, static_cast<K_DWORD>(length), 0, &read);
    stream->Unlock();
    if (hr < 0) return hr;
    return read == static_cast<K_DWORD>(length) ? K_S_OK : K_S_FALSE;
  }
  K_HRESULT Length(K_LONGLONG* total, K_LONGLONG* available) override {
    if (total == nullptr || available == nullptr) return K_E_POINTER;
    *total = reader_->stream_->Size(available);
    return K_S_OK;
  }

 private:
  K_CAsyncReader* reader_;
};

K_CAsyncReader::K_CAsyncReader(const char*, K_IUnknown* outer, K_CAsyncStream* stream,
                               const K_AM_MEDIA_TYPE* mediaType, K_HRESULT* result)
    : K_CBaseFilter(kAsyncReaderClassId, outer), stream_(stream), mediaType_(*mediaType), pin_(new OutputPin(this)) {
  mediaType_.pUnk = nullptr;
  mediaType_.cbFormat = 0;
  mediaType_.pbFormat = nullptr;
  mediaType_.formattype = K_GUID{};
  if (result != nullptr) *result = K_S_OK;
}

K_CAsyncReader::~K_CAsyncReader() { delete pin_; }

K_CBasePin* K_CAsyncReader::GetPin(int n) { return n == 0 ? pin_ : nullptr; }
