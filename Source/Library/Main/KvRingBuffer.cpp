// Growable byte ring buffer.
//
// Writers (the network's receive side, soft sounds) reserve room, normalise the offsets and copy their bytes to
// the write offset themselves, wrapping at the storage's end; readers take bytes from the read offset. Growth
// straightens the contents so that they start at offset 0.
//
// Depends on the engine allocator and the log.
#include "Library/Main/KvRingBuffer.h"

#include <climits>
#include <cstring>

#include "Library/Main/KvLog.h"
#include "Library/Main/KvMemory.h"

int InitializeRingBuffer(RingBuffer* ring) {
  std::memset(ring, 0, sizeof *ring);
  return 0;
}

int TerminateRingBuffer(RingBuffer* ring) {
  FreeMemory(ring->Data);
  std::memset(ring, 0, sizeof *ring);
  return 0;
}

RingBuffer* NormalizeRingBuffer(RingBuffer* ring) {
  if (ring->ReadOffset == ring->Size) ring->ReadOffset = 0;
  if (ring->WriteOffset == ring->Size) ring->WriteOffset = 0;
  return ring;
}

int ReserveRingBuffer(RingBuffer* ring, int n) {
  // n comes from network peers among others: a negative n is refused rather than read as "fits".
  if (n < 0) return -1;
  NormalizeRingBuffer(ring);
  const long long stored = ring->StoredCount;
  if (static_cast<long long>(ring->Size) >= n + stored) return 0;

  // The new size is n + stored * 3 / 2 + 1000; computed wide so that a size past the int range is refused
  // instead of wrapping into a small block that the writer would then overrun.
  const long long wanted = n + stored * 3 / 2 + 1000;
  if (wanted > INT_MAX) return -1;
  const int newSize = static_cast<int>(wanted);
  auto* grown = static_cast<unsigned char*>(KV_ALLOC(newSize));
  if (grown == nullptr) {
    // The old storage and its bytes stay: a failed growth loses nothing already stored.
    return WriteLogFormat("リングバッファの再確保に失敗しました(確保しようとしたサイズ %d byte)", newSize);
  }

  if (ring->StoredCount != 0) {
    const int firstPart = ring->Size - ring->ReadOffset;
    if (ring->StoredCount <= firstPart) {
      std::memcpy(grown, ring->Data + ring->ReadOffset, static_cast<size_t>(ring->StoredCount));
    } else {
      std::memcpy(grown, ring->Data + ring->ReadOffset, static_cast<size_t>(firstPart));
      std::memcpy(grown + firstPart, ring->Data, static_cast<size_t>(ring->StoredCount - firstPart));
    }
  }
  FreeMemory(ring->Data);
  ring->Data = grown;
  ring->Size = newSize;
  ring->ReadOffset = 0;
  ring->WriteOffset = ring->StoredCount;
  return 0;
}

int ReadRingBuffer(RingBuffer* ring, void* destination, int n, int peek) {
  if (n < 0 || ring->StoredCount < n) return -1;
  NormalizeRingBuffer(ring);
  auto* out = static_cast<unsigned char*>(destination);
  if (n == 0) return 0;
  const int firstPart = ring->Size - ring->ReadOffset;
  int newReadOffset;
  if (n > firstPart) {
    std::memcpy(out, ring->Data + ring->ReadOffset, static_cast<size_t>(firstPart));
    std::memcpy(out + firstPart, ring->Data, static_cast<size_t>(n - firstPart));
    newReadOffset = n - firstPart;
  } else {
    std::memcpy(out, ring->Data + ring->ReadOffset, static_cast<size_t>(n));
    newReadOffset = ring->ReadOffset + n;
  }
  if (!peek) {
    ring->ReadOffset = newReadOffset;
    ring->StoredCount -= n;
  }
  return 0;
}
