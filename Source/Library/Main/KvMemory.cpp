// Placeholder until the tracked allocator lands: plain heap blocks with a size prefix, no tracking.
#include "Library/Main/KvMemory.h"

#include <cstdlib>
#include <cstring>

namespace {
constexpr int kPrefix = 16;
}

void* AllocateMemory(int size, const char*, int) {
  if (size < 0) return nullptr;
  auto* block = static_cast<unsigned char*>(std::malloc(static_cast<std::size_t>(size) + kPrefix));
  if (block == nullptr) return nullptr;
  std::memcpy(block, &size, sizeof size);
  return block + kPrefix;
}

void* AllocateZeroedMemory(int size, const char* sourceFile, int sourceLine) {
  void* p = AllocateMemory(size, sourceFile, sourceLine);
  if (p != nullptr) std::memset(p, 0, static_cast<std::size_t>(size));
  return p;
}

void* ReallocateMemory(void* pointer, int newSize, const char* sourceFile, int sourceLine) {
  if (pointer == nullptr) return AllocateMemory(newSize, sourceFile, sourceLine);
  if (newSize < 0) return nullptr;
  auto* block = static_cast<unsigned char*>(pointer) - kPrefix;
  int oldSize;
  std::memcpy(&oldSize, block, sizeof oldSize);
  auto* grown = static_cast<unsigned char*>(std::realloc(block, static_cast<std::size_t>(newSize) + kPrefix));
  if (grown == nullptr) return nullptr;
  if (newSize > oldSize) std::memset(grown + kPrefix + oldSize, 0, static_cast<std::size_t>(newSize - oldSize));
  std::memcpy(grown, &newSize, sizeof newSize);
  return grown + kPrefix;
}

int FreeMemory(void* pointer) {
  if (pointer != nullptr) std::free(static_cast<unsigned char*>(pointer) - kPrefix);
  return 0;
}

int DumpAllocations() { return 0; }
int VerifyAllAllocations() { return 0; }
int GetAllocatedTotalSize() { return 0; }
int GetAllocatedBlockCount() { return 0; }
