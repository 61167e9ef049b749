// The async-reader base: a source filter whose one output pin, "Output", offers a stream of bytes of one media type
// and is read by the filter it connects to (a parser) through the pin's IAsyncReader, at any position. The bytes
// come from a K_CAsyncStream that the program supplies and keeps: reads lock it, set its position and read.
//
// Requests (IAsyncReader::Request) are read in the order they came on a thread of the filter's, started with the
// first request and ended with the filter; WaitForNext hands them back in that order. A flush ends the requests not
// yet read; one being read when the flush begins is read to its end and handed back with the flush's error too.
//
// Pools: the pin offers the reader that pulls a pool whose buffers lie on the stream's alignment (RequestAllocator):
// the puller's own when it suits, else one of the reader's. The puller commits and decommits it; samples of a pool
// queued in requests are held by the reader until they are handed back, or until the connection or the filter goes.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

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
  friend class OutputPin;
  struct Request {
    K_IMediaSample* Sample;  // referenced until handed back
    K_DWORD_PTR User;
    K_HRESULT Result;
    unsigned Flushes;  // flushes_ when it was made
  };

  // IAsyncReader::RequestAllocator (KDirectShow.h).
  K_HRESULT Allocator(K_IMemAllocator* preferred, const K_ALLOCATOR_PROPERTIES* properties, K_IMemAllocator** actual);
  // Checks a sample's read and gives its position, length and buffer; VFW_E_... when it cannot be made.
  K_HRESULT ReadOf(K_IMediaSample* sample, K_LONGLONG* position, K_LONG* length, K_BYTE** buffer);
  // Reads a checked request into its sample and sets its data length; S_OK or S_FALSE (the data ended first).
  K_HRESULT Read(K_IMediaSample* sample);
  K_HRESULT Queue(K_IMediaSample* sample, K_DWORD_PTR user);
  K_HRESULT Next(K_DWORD timeoutMilliseconds, K_IMediaSample** sample, K_DWORD_PTR* user);
  void Flush(bool begin);
  // The connection broke: its requests are let go unanswered, as is the one being read once it is read.
  void Forget();
  void Serve();  // the reading thread

  K_CAsyncStream* stream_;
  K_AM_MEDIA_TYPE mediaType_;
  OutputPin* pin_;
  std::mutex requestLock_;  // guards what follows
  std::condition_variable requestsChanged_;
  std::deque<Request> pending_;
  std::deque<Request> done_;
  bool reading_ = false;    // the thread reads a request taken off pending_
  bool flushing_ = false;
  unsigned flushes_ = 0;    // flushes begun: the request being read across one ends with the flush's error
  unsigned connections_ = 0;  // connections broken: a request read across one is let go
  bool quit_ = false;
  std::thread reader_;
};
