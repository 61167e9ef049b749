// The async-reader base: a source filter whose one output pin, "Output", offers a stream of bytes of one media type
// and is read by the filter it connects to (a parser) through the pin's IAsyncReader, at any position. The bytes
// come from a K_CAsyncStream that the program supplies and keeps: reads lock it, set its position and read.
#pragma once

#include "Platform/DirectShow/KBaseFilter.h"

class K_CAsyncStream {
 public:
  virtual ~K_CAsyncStream() = default;
  virtual K_HRESULT SetPointer(K_LONGLONG position) = 0;  // S_FALSE past the end
  // Up to `bytesToRead` bytes from the position on, which moves past them; `bytesRead` gets the count.
  virtual K_HRESULT Read(K_BYTE* buffer, K_DWORD bytesToRead, K_BOOL align, K_DWORD* bytesRead) = 0;
  virtual K_LONGLONG Size(K_LONGLONG* available = nullptr) = 0;  // in bytes; `available` what can be read now
  virtual K_DWORD Alignment() = 0;
  virtual void Lock() = 0;  // around a SetPointer and its Read
  virtual void Unlock() = 0;
};

class K_CAsyncReader : public K_CBaseFilter {
 public:
  // `mediaType` (its major type and subtype; the format block is not kept) is what the pin offers.
  K_CAsyncReader(const char* objectName, K_IUnknown* outer, K_CAsyncStream* stream, const K_AM_MEDIA_TYPE* mediaType,
                 K_HRESULT* result);
  ~K_CAsyncReader() override;

  int GetPinCount() override { return 1; }
  K_CBasePin* GetPin(int n) override;
  const K_AM_MEDIA_TYPE& MediaType() const { return mediaType_; }

 private:
  class OutputPin;
  K_CAsyncStream* stream_;
  K_AM_MEDIA_TYPE mediaType_;
  OutputPin* pin_;
};
