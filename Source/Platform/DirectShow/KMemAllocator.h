// The memory allocator of the base-class kit: a pool of samples over one block of memory (K_IMemAllocator), which
// connected pins settle on (KBaseFilter.h) and an output pin fills for its peer.
//
// Counting: the allocator starts with one reference. A sample handed out holds one on the allocator until it comes
// back, so that a pool outlives its samples whoever lets go of it first. A sample comes back on its last Release;
// its times, flags and data length are cleared on the way.
//
// Threads: any thread takes and returns samples; GetBuffer waits on a condition that a returning sample or a
// Decommit signals.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "Platform/DirectShow/KDirectShow.h"

class K_CMemAllocator;

// A sample of a K_CMemAllocator's pool.
class K_CMediaSample final : public K_IMediaSample {
 public:
  K_CMediaSample(K_CMemAllocator* allocator, K_BYTE* buffer, K_LONG bytes)
      : allocator_(allocator), buffer_(buffer), size_(bytes), actual_(bytes) {}
  K_CMediaSample(const K_CMediaSample&) = delete;
  K_CMediaSample& operator=(const K_CMediaSample&) = delete;

  K_HRESULT QueryInterface(const K_IID& iid, void** object) override;
  K_ULONG AddRef() override { return ++references_; }
  K_ULONG Release() override;  // the last one gives the sample back to its pool

  K_HRESULT GetPointer(K_BYTE** buffer) override;
  K_LONG GetSize() override { return size_; }
  K_HRESULT GetTime(K_REFERENCE_TIME* start, K_REFERENCE_TIME* end) override;
  K_LONG GetActualDataLength() override { return actual_; }
  K_HRESULT SetTime(K_REFERENCE_TIME* start, K_REFERENCE_TIME* end) override;
  K_HRESULT SetActualDataLength(K_LONG bytes) override;
  K_HRESULT IsSyncPoint() override { return syncPoint_ ? K_S_OK : K_S_FALSE; }
  K_HRESULT SetSyncPoint(K_BOOL isSyncPoint) override;
  K_HRESULT IsDiscontinuity() override { return discontinuity_ ? K_S_OK : K_S_FALSE; }
  K_HRESULT SetDiscontinuity(K_BOOL isDiscontinuity) override;
  K_HRESULT IsPreroll() override { return preroll_ ? K_S_OK : K_S_FALSE; }
  K_HRESULT SetPreroll(K_BOOL isPreroll) override;

 private:
  friend class K_CMemAllocator;
  void Clear();  // as the pool hands it out

  K_CMemAllocator* allocator_;
  K_BYTE* buffer_;
  K_LONG size_;
  K_LONG actual_;
  std::atomic<K_ULONG> references_{0};  // 0 while in the pool
  bool timeSet_ = false, stopSet_ = false;
  K_REFERENCE_TIME start_ = 0, end_ = 0;
  bool syncPoint_ = false, discontinuity_ = false, preroll_ = false;
};

class K_CMemAllocator final : public K_IMemAllocator {
 public:
  // A new allocator holding one reference; E_OUTOFMEMORY.
  static K_HRESULT Create(K_IMemAllocator** allocator);
  K_CMemAllocator(const K_CMemAllocator&) = delete;
  K_CMemAllocator& operator=(const K_CMemAllocator&) = delete;

  K_HRESULT QueryInterface(const K_IID& iid, void** object) override;
  K_ULONG AddRef() override { return ++references_; }
  K_ULONG Release() override;

  K_HRESULT SetProperties(const K_ALLOCATOR_PROPERTIES* request, K_ALLOCATOR_PROPERTIES* actual) override;
  K_HRESULT GetProperties(K_ALLOCATOR_PROPERTIES* properties) override;
  K_HRESULT Commit() override;
  K_HRESULT Decommit() override;
  K_HRESULT GetBuffer(K_IMediaSample** sample, K_REFERENCE_TIME* start, K_REFERENCE_TIME* end,
                      K_DWORD flags) override;
  K_HRESULT ReleaseBuffer(K_IMediaSample* sample) override;

  // For tests: the callers waiting in GetBuffer now, and the samples out of the pool.
  int Waiting();
  int Outstanding();

  // Bounds of a pool, refused by SetProperties with E_INVALIDARG: a buffer count and a whole block in bytes.
  static constexpr K_LONG kMostBuffers = 1024;
  static constexpr std::int64_t kMostBytes = std::int64_t{1} << 30;

 private:
  K_CMemAllocator() = default;
  ~K_CMemAllocator() = default;
  void FreeUnlessOut();  // under the lock: the memory goes once decommitted with every sample back

  std::atomic<K_ULONG> references_{1};
  std::mutex lock_;
  std::condition_variable returned_;  // a sample came back, or the pool was decommitted
  K_ALLOCATOR_PROPERTIES properties_{};
  bool propertiesSet_ = false;
  bool committed_ = false;
  int waiting_ = 0;
  std::unique_ptr<K_BYTE[]> memory_;
  std::vector<std::unique_ptr<K_CMediaSample>> samples_;
  std::vector<K_CMediaSample*> free_;
};
