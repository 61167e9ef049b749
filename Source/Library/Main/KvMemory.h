// Tracked memory allocator: every engine block carries a header naming the module and line that asked for it,
// so that blocks still held at shut-down can be listed in the log and a damaged header stops the process.
#pragma once

#include <cstdint>

// The header in front of every block, in its 64-bit form. A block is laid out as
//   sealed fields (40 bytes) | guard copy of them (40) | user bytes | trailer copy of them (40),
// so it costs 120 bytes more than its user size, and with a 16-byte-aligned heap block its user bytes are 16-byte
// aligned. To seal a block is to copy its sealed fields into the guard copy and the trailer.
struct MemoryBlockHeader {
  char SourceFile[16];          // 0xA5-filled, then the last 15 characters of the caller's path and a NUL
  std::uint16_t Id;             // the allocator's ID counter when the block was allocated or last reallocated
  std::uint16_t Line;           // the caller's line, cut to 16 bits
  std::int32_t Size;            // user bytes
  unsigned char* Next;          // the next older block (the end marker after the oldest)
  unsigned char* Previous;      // the next newer block; NULL for the newest
};
static_assert(sizeof(MemoryBlockHeader) == 40, "the sealed fields are 40 bytes");
inline constexpr int kMemorySealedBytes = 40;
inline constexpr int kMemoryUserOffset = 2 * kMemorySealedBytes;  // user bytes start after header and guard
inline constexpr int kMemoryBlockOverhead = 3 * kMemorySealedBytes;

void* AllocateMemory(int size, const char* sourceFile, int sourceLine);        // user bytes, NULL when refused
void* AllocateZeroedMemory(int size, const char* sourceFile, int sourceLine);  // as AllocateMemory, bytes zeroed
void* ReallocateMemory(void* pointer, int newSize, const char* sourceFile,
                       int sourceLine);  // NULL pointer allocates; NULL when refused, old block kept
int FreeMemory(void* pointer);           // 0; NULL is ignored
int DumpAllocations();                   // writes the list of live blocks into the log
int VerifyAllocationBlock(void* block);  // 0 for a block (its header address) whose copies match, else ends
int VerifyAllAllocations();              // 0, or ends the process on a damaged block
int LogAllocationTotals();               // writes the totals line into the log; 0
int LogAllocationBlock(void* block, int withData);  // writes one block line (header address) into the log; 0
int GetAllocatedTotalSize();             // sum of the user sizes of all live blocks
int GetAllocatedBlockCount();            // number of live blocks

// The calling module's own source path and line, as every caller passes them.
#define KV_ALLOC(size) AllocateMemory((size), __FILE__, __LINE__)
#define KV_ALLOC_ZEROED(size) AllocateZeroedMemory((size), __FILE__, __LINE__)
#define KV_REALLOC(pointer, size) ReallocateMemory((pointer), (size), __FILE__, __LINE__)
