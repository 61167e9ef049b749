// Samples of the layer's own streams (KGraphSample.h).
#include "Platform/DirectShow/KGraphSample.h"

#include <algorithm>
#include <cstring>

#include "Platform/DirectShow/KMemAllocator.h"

K_LONG KFillSample(K_IMediaSample* sample, const std::uint8_t* data, K_LONG bytes, K_REFERENCE_TIME start,
                   K_REFERENCE_TIME end) {
  K_BYTE* buffer = nullptr;
  if (sample->GetPointer(&buffer) < 0 || buffer == nullptr) return 0;
  const K_LONG copied = std::max<K_LONG>(0, std::min(bytes, sample->GetSize()));
  if (copied > 0) std::memcpy(buffer, data, static_cast<size_t>(copied));
  sample->SetActualDataLength(copied);
  sample->SetTime(&start, &end);
  return copied;
}

bool KSampleFeed::Open(K_IMemInputPin* input, K_LONG bytes, K_LONG buffers) {
  Close();
  K_ALLOCATOR_PROPERTIES wanted{};
  if (input->GetAllocatorRequirements(&wanted) < 0) wanted = K_ALLOCATOR_PROPERTIES{};
  wanted.cBuffers = std::max(wanted.cBuffers, buffers);
  wanted.cbBuffer = std::max(std::max(wanted.cbBuffer, bytes), K_LONG{1});
  wanted.cbAlign = std::max(wanted.cbAlign, K_LONG{1});
  wanted.cbPrefix = std::max(wanted.cbPrefix, K_LONG{0});
  for (int attempt = 0; attempt < 2 && allocator_ == nullptr; ++attempt) {
    K_IMemAllocator* allocator = nullptr;
    const K_HRESULT got = attempt == 0 ? input->GetAllocator(&allocator) : K_CMemAllocator::Create(&allocator);
    if (got < 0 || allocator == nullptr) continue;
    K_ALLOCATOR_PROPERTIES actual{};
    if (allocator->SetProperties(&wanted, &actual) >= 0 && allocator->Commit() >= 0 &&
        input->NotifyAllocator(allocator, 0) >= 0) {
      allocator_ = allocator;
      bytes_ = actual.cbBuffer;
    } else {
      allocator->Decommit();
      allocator->Release();
    }
  }
  if (allocator_ == nullptr) return false;
  input_ = input;
  return true;
}

void KSampleFeed::Close() {
  if (allocator_ != nullptr) {
    allocator_->Decommit();
    allocator_->Release();
  }
  allocator_ = nullptr;
  input_ = nullptr;
  bytes_ = 0;
}

K_HRESULT KSampleFeed::Deliver(const std::uint8_t* data, K_LONG bytes, K_REFERENCE_TIME start,
                               K_REFERENCE_TIME end, K_LONG* taken) {
  if (taken != nullptr) *taken = 0;
  if (input_ == nullptr) return K_VFW_E_NOT_CONNECTED;
  K_IMediaSample* sample = nullptr;
  const K_HRESULT got = allocator_->GetBuffer(&sample, nullptr, nullptr, K_AM_GBF_NOWAIT);
  if (got < 0) return got;
  const K_LONG copied = KFillSample(sample, data, bytes, start, end);
  if (taken != nullptr) *taken = copied;
  const K_HRESULT hr = input_->Receive(sample);
  sample->Release();
  return hr;
}
