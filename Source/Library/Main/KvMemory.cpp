// Tracked memory allocator. Every engine block comes from the process heap with a header in front that names the
// source module and line that asked for it, a running ID and the size; all live blocks form one list (newest
// first, ending at a static end marker) that the leak listing walks. The header is guarded by two copies, one
// right after it and one after the user bytes; a block whose copies differ stops the process after a report.
//
// Depends on the platform heap (K_HeapAlloc, K_HeapReAlloc, K_HeapFree), the engine lock and the log. Debug
// settings (KvDebugInternal.h, all off by default): log every call, totals after every call, verify every block on
// every call, and the trap size, whose default 0 logs every allocation, reallocation and release of 0 bytes.
//
// Lock order: the allocator's lock is innermost among the engine's locks; it is held while logging, and the log
// takes its own lock only around its file writes, never while it allocates.
#include "Library/Main/KvMemory.h"

#include <atomic>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "Library/Main/KvDebugInternal.h"
#include "Library/Main/KvLog.h"
#include "Library/Main/KvThread.h"
#include "Platform/Kernel/KKernel.h"

namespace {

constexpr unsigned char kFileFill = 0xA5;
constexpr int kFileNameChars = 15;  // the file field keeps the last 15 characters and a NUL

struct AllocatorState {
  unsigned char* Newest;         // most recently linked block, NULL before the first allocation
  std::uint16_t IdCounter;       // wraps from 65535 to 0
  std::atomic<int> TotalSize;    // read without the lock by the getters
  std::atomic<int> BlockCount;
  int LogEveryCall;
  int TotalsEveryCall;
  int VerifyEveryCall;
  int TrapSize;
  std::once_flag LockCreated;
  EngineLock Lock;
};

AllocatorState allocator;

// The end marker: a block with header, no user bytes and trailer, after the oldest real block.
alignas(16) unsigned char endMarker[kMemoryBlockOverhead];

MemoryBlockHeader* HeaderOf(unsigned char* block) { return reinterpret_cast<MemoryBlockHeader*>(block); }
unsigned char* BlockOf(void* pointer) { return static_cast<unsigned char*>(pointer) - kMemoryUserOffset; }

class AllocatorLock {
 public:
  AllocatorLock() {
    std::call_once(allocator.LockCreated, [] { InitializeLock(&allocator.Lock); });
    EnterLock(&allocator.Lock, __FILE__, __LINE__);
  }
  ~AllocatorLock() { LeaveLock(&allocator.Lock); }
  AllocatorLock(const AllocatorLock&) = delete;
  AllocatorLock& operator=(const AllocatorLock&) = delete;
};

void Seal(unsigned char* block) {
  std::int32_t size = HeaderOf(block)->Size;
  std::memcpy(block + kMemorySealedBytes, block, kMemorySealedBytes);
  std::memcpy(block + kMemoryUserOffset + size, block, kMemorySealedBytes);
}

void StampHeader(unsigned char* block, const char* sourceFile, int sourceLine) {
  MemoryBlockHeader* header = HeaderOf(block);
  std::memset(header->SourceFile, kFileFill, sizeof header->SourceFile);
  if (sourceFile != nullptr) {
    std::size_t length = std::strlen(sourceFile);
    std::size_t keep = length < kFileNameChars ? length : kFileNameChars;
    std::memcpy(header->SourceFile, sourceFile + (length - keep), keep);
    header->SourceFile[keep] = '\0';
  } else {
    header->SourceFile[0] = '\0';
  }
  header->Line = static_cast<std::uint16_t>(sourceLine);
  header->Id = allocator.IdCounter++;
}

// A size the block layout can hold: not negative, and with header and trailer still within an int.
bool IsValidSize(int size) { return size >= 0 && size <= INT_MAX - kMemoryBlockOverhead; }

// A zeroed block comes zeroed from the heap: a large one is then fresh memory whose pages are touched only where
// they are used, instead of all at once by a clearing pass.
void* AllocateFromProcessHeap(int bytes, bool zeroed) {
  return K_HeapAlloc(K_GetProcessHeap(), zeroed ? K_HEAP_ZERO_MEMORY : 0, static_cast<K_SIZE_T>(bytes));
}
void* ReallocateInProcessHeap(void* pointer, int bytes) {
  return K_HeapReAlloc(K_GetProcessHeap(), K_HEAP_ZERO_MEMORY, pointer, static_cast<K_SIZE_T>(bytes));
}
void FreeToProcessHeap(void* pointer) { K_HeapFree(K_GetProcessHeap(), 0, pointer); }

void TrapTest(const char* what, unsigned char* block, int size) {
  if (allocator.TrapSize < 0 || allocator.TrapSize == size || allocator.LogEveryCall == 1) {
    WriteLogText(what);
    LogAllocationBlock(block, 1);
  }
}

void AfterCallSettings() {
  if (allocator.TotalsEveryCall == 1) LogAllocationTotals();
  if (allocator.VerifyEveryCall == 1) VerifyAllAllocations();
}

// One "HEAD" line: 40 byte values in groups of four joined by two blanks, four blanks after every 16 values.
void LogHeadLine(const char* label, const unsigned char* bytes) {
  char line[256];
  int used = std::snprintf(line, sizeof line, "%s", label);
  for (int i = 0; i < kMemorySealedBytes; ++i) {
    const char* separator = i == 0 ? "" : i % 16 == 0 ? "    " : i % 4 == 0 ? "  " : " ";
    used += std::snprintf(line + used, sizeof line - static_cast<std::size_t>(used), "%s%02x", separator, bytes[i]);
  }
  WriteLogFormat("%s", line);
}

// Where the trailer of a damaged block is read. The two size fields may disagree when one of them is the damage;
// the smaller, never below 0, lies inside the heap block whichever of them is right.
int TrailerOffsetForReport(unsigned char* block) {
  std::int32_t sealedSize, guardSize;
  std::memcpy(&sealedSize, block + offsetof(MemoryBlockHeader, Size), sizeof sealedSize);
  std::memcpy(&guardSize, block + kMemorySealedBytes + offsetof(MemoryBlockHeader, Size), sizeof guardSize);
  std::int32_t size = sealedSize < guardSize ? sealedSize : guardSize;
  if (size < 0) size = 0;
  return kMemoryUserOffset + size;
}

// Formats one block line. `header` may be a damaged copy: the file field is printed to at most its 16 bytes, and
// the data part reads at most 16 user bytes, which the trailer's 40 bytes always cover.
void FormatBlockLine(char* line, std::size_t size, const unsigned char* header, const unsigned char* userBytes,
                     bool withData) {
  MemoryBlockHeader fields;
  std::memcpy(&fields, header, sizeof fields);
  int used = std::snprintf(line, size, "\tsize:%10d(%10.3fkb)  file:%-26.16s  line:%-5d  ID:%-5d  addr:%016llx",
                           fields.Size, static_cast<double>(static_cast<std::uint32_t>(fields.Size)) / 1024.0,
                           fields.SourceFile, fields.Line, fields.Id,
                           static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(userBytes)));
  if (!withData) {
    std::snprintf(line + used, size - static_cast<std::size_t>(used), "\n");
    return;
  }
  int count = fields.Size < 16 ? (fields.Size < 0 ? 0 : fields.Size) : 16;
  used += std::snprintf(line + used, size - static_cast<std::size_t>(used), "  data:<");
  for (int i = 0; i < count; ++i)
    line[used++] = userBytes[i] >= 0x20 && userBytes[i] <= 0x7F ? static_cast<char>(userBytes[i]) : '.';
  used += std::snprintf(line + used, size - static_cast<std::size_t>(used), "> [");
  for (int i = 0; i < count; ++i)
    used += std::snprintf(line + used, size - static_cast<std::size_t>(used), "%02x ", userBytes[i]);
  // The last blank (or, without bytes, the "[" itself) becomes "]\n".
  std::snprintf(line + used - 1, size - static_cast<std::size_t>(used - 1), "]\n");
}

[[noreturn]] void ReportDamageAndExit(unsigned char* block) {
  unsigned char* guardCopy = block + kMemorySealedBytes;
  unsigned char* trailerCopy = block + TrailerOffsetForReport(block);
  unsigned char guard[kMemorySealedBytes], trailer[kMemorySealedBytes];
  std::memcpy(guard, guardCopy, sizeof guard);
  std::memcpy(trailer, trailerCopy, sizeof trailer);
  WriteLogText("以下のメモリ確保情報が破損しました、強制終了します\n");
  LogHeadLine("HEAD  BASE:", block);
  LogHeadLine("HEAD TEMP1:", guard);
  LogHeadLine("HEAD TEMP2:", trailer);
  char line[256];
  FormatBlockLine(line, sizeof line, block, block + kMemoryUserOffset, true);
  WriteLogText(line);
  // The copies are read as if they were block headers, user bytes and all.
  FormatBlockLine(line, sizeof line, guard, guardCopy + kMemoryUserOffset, false);
  WriteLogText(line);
  FormatBlockLine(line, sizeof line, trailer, trailerCopy + kMemoryUserOffset, false);
  WriteLogText(line);
  K_ExitProcess(3);
}

void* AllocateBlock(int size, const char* sourceFile, int sourceLine, bool zeroed) {
  if (!IsValidSize(size)) return nullptr;
  AllocatorLock lock;
  auto* block = static_cast<unsigned char*>(AllocateFromProcessHeap(size + kMemoryBlockOverhead, zeroed));
  if (block == nullptr) {
    DumpAllocations();
    VerifyAllAllocations();
    return nullptr;
  }
  MemoryBlockHeader* header = HeaderOf(block);
  header->Size = size;
  StampHeader(block, sourceFile, sourceLine);

  if (allocator.Newest == nullptr) {
    Seal(endMarker);
    allocator.Newest = endMarker;
  }
  HeaderOf(allocator.Newest)->Previous = block;
  header->Next = allocator.Newest;
  header->Previous = nullptr;
  allocator.Newest = block;
  Seal(block);
  Seal(header->Next);

  allocator.TotalSize += size;
  allocator.BlockCount += 1;
  TrapTest("mem alloc  ", block, size);
  AfterCallSettings();
  return block + kMemoryUserOffset;
}

}  // namespace

void* AllocateMemory(int size, const char* sourceFile, int sourceLine) {
  return AllocateBlock(size, sourceFile, sourceLine, false);
}

void* AllocateZeroedMemory(int size, const char* sourceFile, int sourceLine) {
  return AllocateBlock(size, sourceFile, sourceLine, true);
}

void* ReallocateMemory(void* pointer, int newSize, const char* sourceFile, int sourceLine) {
  if (pointer == nullptr) return AllocateMemory(newSize, sourceFile, sourceLine);
  if (!IsValidSize(newSize)) return nullptr;
  AllocatorLock lock;
  unsigned char* block = BlockOf(pointer);
  int oldSize = HeaderOf(block)->Size;
  if (newSize != oldSize) {
    auto* moved = static_cast<unsigned char*>(ReallocateInProcessHeap(block, newSize + kMemoryBlockOverhead));
    if (moved == nullptr) {
      DumpAllocations();
      return nullptr;
    }
    block = moved;
    // The heap zeroes only what lies past the old heap block; the former trailer stays in the first bytes of the
    // growth and is cleared here, so every added byte reads 0.
    if (newSize > oldSize) {
      int formerTrailer = newSize - oldSize < kMemorySealedBytes ? newSize - oldSize : kMemorySealedBytes;
      std::memset(block + kMemoryUserOffset + oldSize, 0, static_cast<std::size_t>(formerTrailer));
    }
  }
  MemoryBlockHeader* header = HeaderOf(block);
  StampHeader(block, sourceFile, sourceLine);

  HeaderOf(header->Next)->Previous = block;
  if (header->Previous != nullptr) HeaderOf(header->Previous)->Next = block;
  else allocator.Newest = block;

  allocator.TotalSize += newSize - oldSize;
  header->Size = newSize;
  Seal(block);
  Seal(header->Next);
  if (header->Previous != nullptr) Seal(header->Previous);

  TrapTest("mem realloc  ", block, newSize);
  AfterCallSettings();
  return block + kMemoryUserOffset;
}

int FreeMemory(void* pointer) {
  if (pointer == nullptr) return 0;
  AllocatorLock lock;
  unsigned char* block = BlockOf(pointer);
  MemoryBlockHeader* header = HeaderOf(block);
  if (allocator.VerifyEveryCall == 1) VerifyAllAllocations();
  else VerifyAllocationBlock(block);
  allocator.TotalSize -= header->Size;
  allocator.BlockCount -= 1;

  HeaderOf(header->Next)->Previous = header->Previous;
  if (header->Previous != nullptr) HeaderOf(header->Previous)->Next = header->Next;
  else allocator.Newest = header->Next;
  if (header->Previous != nullptr) Seal(header->Previous);
  Seal(header->Next);

  TrapTest("mem free  ", block, header->Size);
  if (allocator.TotalsEveryCall == 1) LogAllocationTotals();
  FreeToProcessHeap(block);
  return 0;
}

int VerifyAllocationBlock(void* blockAddress) {
  auto* block = static_cast<unsigned char*>(blockAddress);
  AllocatorLock lock;
  bool guardMatches = std::memcmp(block, block + kMemorySealedBytes, kMemorySealedBytes) == 0;
  // The trailer is found by the guard's size field only once the guard is known to be whole.
  if (guardMatches &&
      std::memcmp(block, block + kMemoryUserOffset + HeaderOf(block)->Size, kMemorySealedBytes) == 0)
    return 0;
  ReportDamageAndExit(block);
}

int VerifyAllAllocations() {
  AllocatorLock lock;
  if (allocator.Newest == nullptr) return 0;
  for (unsigned char* block = allocator.Newest; block != endMarker; block = HeaderOf(block)->Next)
    VerifyAllocationBlock(block);
  return 0;
}

int DumpAllocations() {
  AllocatorLock lock;
  WriteLogText("\n");
  WriteLogText("Alloc memory dump\n");
  if (allocator.Newest != nullptr)
    for (unsigned char* block = allocator.Newest; block != endMarker; block = HeaderOf(block)->Next)
      LogAllocationBlock(block, 1);
  LogAllocationTotals();
  WriteLogText("\n");
  return 0;
}

int LogAllocationTotals() {
  int total = allocator.TotalSize;
  WriteLogFormat("\tTotal size:%d(%.3fkb)  Alloc num:%d", total,
                 static_cast<double>(static_cast<std::uint32_t>(total)) / 1024.0, allocator.BlockCount.load());
  return 0;
}

int LogAllocationBlock(void* blockAddress, int withData) {
  auto* block = static_cast<unsigned char*>(blockAddress);
  char line[256];
  FormatBlockLine(line, sizeof line, block, block + kMemoryUserOffset, withData != 0);
  WriteLogText(line);
  return 0;
}

int GetAllocatedTotalSize() { return allocator.TotalSize.load(std::memory_order_relaxed); }
int GetAllocatedBlockCount() { return allocator.BlockCount.load(std::memory_order_relaxed); }

int SetAllocatorLogEveryCall(int on) {
  AllocatorLock lock;
  allocator.LogEveryCall = on;
  return 0;
}

int SetAllocatorTotalsEveryCall(int on) {
  AllocatorLock lock;
  allocator.TotalsEveryCall = on;
  return 0;
}

int SetAllocatorVerifyEveryCall(int on) {
  AllocatorLock lock;
  allocator.VerifyEveryCall = on;
  return 0;
}

int SetAllocatorTrapSize(int size) {
  AllocatorLock lock;
  allocator.TrapSize = size;
  return 0;
}
