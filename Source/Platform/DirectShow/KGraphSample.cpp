// Samples the layer's filters fill (KGraphSample.h).
#include "Platform/DirectShow/KGraphSample.h"

#include <algorithm>
#include <cstring>

#include "Platform/DirectShow/KBaseFilter.h"

K_LONG KFillSample(K_IMediaSample* sample, const std::uint8_t* data, K_LONG bytes, K_REFERENCE_TIME start,
                   K_REFERENCE_TIME end) {
  K_BYTE* buffer = nullptr;
  // A sample whose buffer cannot be had is left unfilled, its length and times untouched, and
  // counts as 0 bytes copied.
  if (sample->GetPointer(&buffer) < 0 || buffer == nullptr) return 0;
  // Clamped to the sample's size and to zero: 5000 bytes into a 4096-byte sample copies 4096.
  const K_LONG copied = std::max<K_LONG>(0, std::min(bytes, sample->GetSize()));
  if (copied > 0) std::memcpy(buffer, data, static_cast<size_t>(copied));
  sample->SetActualDataLength(copied);
  sample->SetTime(&start, &end);
  return copied;
}

bool KDeliverPcm(K_CBaseOutputPin* pin, const std::uint8_t* data, K_LONG bytes, int blockAlign, int rate,
                 K_REFERENCE_TIME start, K_REFERENCE_TIME* next) {
  for (K_LONG sent = 0; sent < bytes;) {
    K_IMediaSample* sample = nullptr;
    if (pin->GetDeliveryBuffer(&sample, nullptr, nullptr, 0) < 0) return false;  // decommitted: stopping
    // The pool's size rounded down to whole frames: 4098 bytes at a blockAlign of 4 gives 4096.
    const K_LONG most = sample->GetSize() / blockAlign * blockAlign;
    if (most <= 0) {
      sample->Release();
      return false;
    }
    const K_LONG chunk = std::min(bytes - sent, most);
    // In 100-nanosecond units: 4096 bytes at 4 per frame is 1024 frames, and at 48000 a second
    // that is 213333.
    const K_REFERENCE_TIME end = start + K_REFERENCE_TIME{chunk / blockAlign} * 10000000 / rate;
    KFillSample(sample, data + sent, chunk, start, end);
    const K_HRESULT hr = pin->Deliver(sample);
    sample->Release();
    if (hr < 0) return false;
    sent += chunk;
    // Each sample starts where the previous one ended, so the stamps run without gaps.
    start = end;
  }
  if (next != nullptr) *next = start;
  return true;
}
