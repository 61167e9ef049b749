// Filters of the base-class kit for programs that feed a graph from memory and take its output back: a memory
// stream, a source filter reading it through its output pin, and a sample grabber that hands every sample to a
// callback. Like every filter of the kit, a new one holds no reference until someone takes one.
#pragma once

#include <mutex>

#include "Platform/DirectShow/KAsyncReader.h"
#include "Platform/DirectShow/KBaseRenderer.h"

// A block of memory read as a stream; the data stays the caller's. The pacing (kilobytes a second; 0xFFFFFFFF for
// none) is accepted and not applied: reads are served at once.
class K_CMemStream final : public K_CAsyncStream {
 public:
  K_CMemStream(const K_BYTE* data, K_LONGLONG length, K_DWORD kilobytesPerSecond);
  K_HRESULT SetPointer(K_LONGLONG position) override;
  K_HRESULT Read(K_BYTE* buffer, K_DWORD bytesToRead, K_BOOL align, K_DWORD* bytesRead) override;
  K_LONGLONG Size(K_LONGLONG* available = nullptr) override;
  K_DWORD Alignment() override { return 1; }
  void Lock() override { lock_.lock(); }
  void Unlock() override { lock_.unlock(); }

 private:
  const K_BYTE* data_;
  K_LONGLONG length_;
  K_LONGLONG position_ = 0;
  std::mutex lock_;
};

// A source filter over a memory stream: the async reader with the given media type (without its format block).
class K_CMemReader final : public K_CAsyncReader {
 public:
  K_CMemReader(K_CMemStream* stream, const K_AM_MEDIA_TYPE* mediaType, K_HRESULT* result);
  K_HRESULT GetClassID(K_CLSID* classId) override;
};

// The grabber's callback: every sample that reaches its input, on the streaming thread, under the grabber's lock.
using K_SampleGrabberCallback = K_HRESULT (*)(K_IMediaSample* sample, K_REFERENCE_TIME start, K_REFERENCE_TIME stop,
                                              K_BOOL typeChanged, void* user);

class K_CSampleGrabber final : public K_CBaseRenderer {
 public:
  explicit K_CSampleGrabber(K_HRESULT* result);
  ~K_CSampleGrabber() override;

  // The major type and subtype its input takes (GUID_NULL in either: any). S_OK.
  K_HRESULT SetAcceptedMediaType(const K_AM_MEDIA_TYPE* mediaType);
  // The connected type, its format block copied into memory of CoTaskMemAlloc (free it with CoTaskMemFree).
  // VFW_E_NOT_CONNECTED before a connection; E_OUTOFMEMORY.
  K_HRESULT GetConnectedMediaType(K_AM_MEDIA_TYPE* mediaType);
  K_HRESULT SetCallback(K_SampleGrabberCallback callback, void* user);

  K_HRESULT CheckMediaType(const K_CMediaType* mediaType) override;
  K_HRESULT SetMediaType(const K_CMediaType* mediaType) override;
  K_HRESULT DoRenderSample(K_IMediaSample* sample) override;

 private:
  std::mutex lock_;
  K_GUID acceptedMajor_{};
  K_GUID acceptedSub_{};
  K_AM_MEDIA_TYPE connected_{};
  K_BYTE* connectedFormat_ = nullptr;
  bool typeChanged_ = false;
  K_SampleGrabberCallback callback_ = nullptr;
  void* user_ = nullptr;
};
