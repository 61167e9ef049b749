// Growable byte ring buffer: the network keeps the bytes received and to be sent on each connection in one, soft
// sounds read their samples from one. The ring has no lock; its owner uses it from one thread at a time.
#pragma once

struct RingBuffer {
  unsigned char* Data;  // storage from the engine allocator; NULL while nothing was ever reserved
  int ReadOffset;       // next byte to read; equal to Size means 0
  int WriteOffset;      // where the next byte goes; equal to Size means 0
  int StoredCount;      // bytes stored, from ReadOffset forwards, wrapping at Size
  int Size;             // storage size in bytes
};

int InitializeRingBuffer(RingBuffer* ring);         // clears every field, allocates nothing; 0
int TerminateRingBuffer(RingBuffer* ring);          // frees the storage and clears every field; 0
RingBuffer* NormalizeRingBuffer(RingBuffer* ring);  // offsets equal to the size become 0; the ring
int ReserveRingBuffer(RingBuffer* ring, int n);     // room for n more bytes; 0, -1 (contents kept)
int ReadRingBuffer(RingBuffer* ring, void* destination, int n,
                   int peek);  // copies n bytes out, removes them unless peek; 0, -1 when fewer are stored
