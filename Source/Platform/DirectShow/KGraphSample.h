// The samples the layer's own streams deliver: borrowed data, alive for one Receive call.
#pragma once

#include <cstdint>

#include "Platform/DirectShow/KDirectShow.h"

// A sample over a picture or sound of the layer's, alive for one Receive call.
class KPictureSample final : public K_IMediaSample {
 public:
  KPictureSample(const std::uint8_t* data, K_LONG bytes, K_REFERENCE_TIME start, K_REFERENCE_TIME end)
      : data_(const_cast<std::uint8_t*>(data)), bytes_(bytes), start_(start), end_(end) {}
  K_HRESULT QueryInterface(const K_IID& iid, void** object) override {
    if (object == nullptr) return K_E_POINTER;
    *object = nullptr;
    if (iid != K_IID_IUnknown && iid != K_IID_IMediaSample) return K_E_NOINTERFACE;
    *object = static_cast<K_IMediaSample*>(this);
    return K_S_OK;
  }
  K_ULONG AddRef() override { return 1; }  // lives on the streaming thread's stack for the call
  K_ULONG Release() override { return 1; }
  K_HRESULT GetPointer(K_BYTE** buffer) override {
    if (buffer == nullptr) return K_E_POINTER;
    *buffer = data_;
    return K_S_OK;
  }
  K_LONG GetSize() override { return bytes_; }
  K_HRESULT GetTime(K_REFERENCE_TIME* start, K_REFERENCE_TIME* end) override {
    if (start == nullptr || end == nullptr) return K_E_POINTER;
    *start = start_;
    *end = end_;
    return K_S_OK;
  }
  K_LONG GetActualDataLength() override { return bytes_; }
  K_HRESULT SetTime(K_REFERENCE_TIME*, K_REFERENCE_TIME*) override { return K_E_NOTIMPL; }
  K_HRESULT SetActualDataLength(K_LONG) override { return K_E_NOTIMPL; }
  K_HRESULT IsSyncPoint() override { return K_S_OK; }
  K_HRESULT SetSyncPoint(K_BOOL) override { return K_E_NOTIMPL; }
  K_HRESULT IsDiscontinuity() override { return K_S_FALSE; }
  K_HRESULT SetDiscontinuity(K_BOOL) override { return K_E_NOTIMPL; }
  K_HRESULT IsPreroll() override { return K_S_FALSE; }
  K_HRESULT SetPreroll(K_BOOL) override { return K_E_NOTIMPL; }

 private:
  std::uint8_t* data_;
  K_LONG bytes_;
  K_REFERENCE_TIME start_, end_;
};
