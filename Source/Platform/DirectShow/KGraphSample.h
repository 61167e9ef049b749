// Samples of the layer's own streams, taken from a pool settled with the input pin they go to.
#pragma once

#include <cstdint>

#include "Platform/DirectShow/KDirectShow.h"

// Copies `bytes` of `data` into `sample` (at most its size) with the stream times; the bytes copied.
K_LONG KFillSample(K_IMediaSample* sample, const std::uint8_t* data, K_LONG bytes, K_REFERENCE_TIME start,
                   K_REFERENCE_TIME end);

// The graph's own stream into an input pin that no filter's output pin feeds: the feed settles a pool with the
// input as an output pin would (the input's allocator first, else its own) and delivers copies from it.
class KSampleFeed {
 public:
  KSampleFeed() = default;
  ~KSampleFeed() { Close(); }
  KSampleFeed(const KSampleFeed&) = delete;
  KSampleFeed& operator=(const KSampleFeed&) = delete;

  // Settles and commits a pool of at least `buffers` samples of `bytes` for `input`, which the feed does not
  // reference (its owner holds the pin while the feed is open); false when no pool is settled.
  bool Open(K_IMemInputPin* input, K_LONG bytes, K_LONG buffers);
  void Close();  // decommits the pool and lets go of it
  bool IsOpen() const { return input_ != nullptr; }
  K_LONG SampleBytes() const { return bytes_; }

  // Hands the input a copy of `bytes` of `data` (at most a sample's worth: `taken` says how much) with the stream
  // times, without waiting: VFW_E_TIMEOUT when every sample is still held downstream. Otherwise the input's answer.
  K_HRESULT Deliver(const std::uint8_t* data, K_LONG bytes, K_REFERENCE_TIME start, K_REFERENCE_TIME end,
                    K_LONG* taken = nullptr);

 private:
  K_IMemInputPin* input_ = nullptr;  // not referenced
  K_IMemAllocator* allocator_ = nullptr;
  K_LONG bytes_ = 0;
};
