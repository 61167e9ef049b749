// The process heap over malloc, so that the sanitizers see every block with its exact size, and the heap-failure
// injection of the test interface.
//
// Each live block's size sits in a side table rather than a header in front of the block: a header would hide
// underruns from AddressSanitizer. The size lets HeapReAlloc zero exactly the growth, and the table lets HeapFree
// refuse a pointer that the heap never gave out instead of corrupting malloc. The table keys are the addresses
// with every bit inverted, so that the table itself does not keep a lost block reachable for the leak checker.
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <unordered_map>

#include "Platform/Kernel/KKernel.h"
#include "Platform/Kernel/KKernelTest.h"

namespace {

struct HeapState {
  std::mutex Mutex;
  std::unordered_map<std::uintptr_t, K_SIZE_T> Sizes;  // key: HiddenAddress(block)
};

HeapState& Heap() {
  static HeapState* state = new HeapState;  // lives to the end: blocks may be freed from static destructors
  return *state;
}

// Heap-failure injection. Armed = 0: off. The countdown reaches 0 at the failing call.
struct HeapFailureState {
  std::mutex Mutex;
  bool Armed = false;
  bool Every = false;
  unsigned Countdown = 0;
  bool ArmingThreadOnly = false;
  K_DWORD ArmingThread = 0;
};
HeapFailureState heapFailure;
std::atomic<bool> heapFailureArmed{false};

char processHeapTag;  // its address is the process heap's handle

bool ShouldFailHeapCall() {
  if (!heapFailureArmed.load(std::memory_order_acquire)) return false;
  std::lock_guard<std::mutex> guard(heapFailure.Mutex);
  if (!heapFailure.Armed) return false;
  if (heapFailure.ArmingThreadOnly && K_GetCurrentThreadId() != heapFailure.ArmingThread) return false;
  if (heapFailure.Every) return true;
  if (--heapFailure.Countdown != 0) return false;
  heapFailure.Armed = false;
  heapFailureArmed.store(false, std::memory_order_release);
  return true;
}

std::uintptr_t HiddenAddress(const void* block) { return ~reinterpret_cast<std::uintptr_t>(block); }

bool IsProcessHeap(K_HHEAP heap) { return heap == static_cast<K_HHEAP>(&processHeapTag); }

}  // namespace

K_HHEAP K_GetProcessHeap() { return &processHeapTag; }

void* K_HeapAlloc(K_HHEAP heap, K_DWORD flags, K_SIZE_T bytes) {
  if (!IsProcessHeap(heap)) {
    K_SetLastError(K_ERROR_INVALID_HANDLE);
    return nullptr;
  }
  if (ShouldFailHeapCall()) {
    K_SetLastError(K_ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  // malloc(0) may give NULL; a zero-byte block is still a distinct block.
  K_SIZE_T requested = bytes == 0 ? 1 : bytes;
  void* block = (flags & K_HEAP_ZERO_MEMORY) != 0 ? std::calloc(1, requested) : std::malloc(requested);
  if (block == nullptr) {
    K_SetLastError(K_ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  HeapState& state = Heap();
  try {
    std::lock_guard<std::mutex> guard(state.Mutex);
    state.Sizes[HiddenAddress(block)] = bytes;
  } catch (const std::bad_alloc&) {
    std::free(block);
    K_SetLastError(K_ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  return block;
}

void* K_HeapReAlloc(K_HHEAP heap, K_DWORD flags, void* block, K_SIZE_T bytes) {
  if (!IsProcessHeap(heap) || block == nullptr) {
    K_SetLastError(block == nullptr ? K_ERROR_INVALID_PARAMETER : K_ERROR_INVALID_HANDLE);
    return nullptr;
  }
  HeapState& state = Heap();
  std::lock_guard<std::mutex> guard(state.Mutex);
  auto found = state.Sizes.find(HiddenAddress(block));
  if (found == state.Sizes.end()) {
    K_SetLastError(K_ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (ShouldFailHeapCall()) {
    K_SetLastError(K_ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  K_SIZE_T oldBytes = found->second;
  // Make room in the table before moving the block, so that nothing can fail once realloc has succeeded.
  try {
    state.Sizes.reserve(state.Sizes.size() + 1);
  } catch (const std::bad_alloc&) {
    K_SetLastError(K_ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  void* moved = std::realloc(block, bytes == 0 ? 1 : bytes);
  if (moved == nullptr) {
    K_SetLastError(K_ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  if ((flags & K_HEAP_ZERO_MEMORY) != 0 && bytes > oldBytes)
    std::memset(static_cast<char*>(moved) + oldBytes, 0, bytes - oldBytes);
  // Re-keying the extracted node allocates nothing, and the reserve above rules out a rehash.
  auto node = state.Sizes.extract(found);
  node.key() = HiddenAddress(moved);
  node.mapped() = bytes;
  state.Sizes.insert(std::move(node));
  return moved;
}

K_BOOL K_HeapFree(K_HHEAP heap, K_DWORD, void* block) {
  if (!IsProcessHeap(heap)) {
    K_SetLastError(K_ERROR_INVALID_HANDLE);
    return K_FALSE;
  }
  if (block == nullptr) return K_TRUE;
  HeapState& state = Heap();
  {
    std::lock_guard<std::mutex> guard(state.Mutex);
    auto found = state.Sizes.find(HiddenAddress(block));
    if (found == state.Sizes.end()) {
      K_SetLastError(K_ERROR_INVALID_PARAMETER);
      return K_FALSE;
    }
    state.Sizes.erase(found);
  }
  std::free(block);
  return K_TRUE;
}

void K_TestFailNthHeapCall(unsigned nth, K_TestHeapFailureScope scope) {
  std::lock_guard<std::mutex> guard(heapFailure.Mutex);
  heapFailure.Armed = nth != 0;
  heapFailure.Every = false;
  heapFailure.Countdown = nth;
  heapFailure.ArmingThreadOnly = scope == K_TestHeapFailureScope::ArmingThread;
  heapFailure.ArmingThread = K_GetCurrentThreadId();
  heapFailureArmed.store(heapFailure.Armed, std::memory_order_release);
}

void K_TestFailEveryHeapCall(K_TestHeapFailureScope scope) {
  std::lock_guard<std::mutex> guard(heapFailure.Mutex);
  heapFailure.Armed = true;
  heapFailure.Every = true;
  heapFailure.Countdown = 0;
  heapFailure.ArmingThreadOnly = scope == K_TestHeapFailureScope::ArmingThread;
  heapFailure.ArmingThread = K_GetCurrentThreadId();
  heapFailureArmed.store(true, std::memory_order_release);
}

void K_TestClearHeapFailure() {
  std::lock_guard<std::mutex> guard(heapFailure.Mutex);
  heapFailure.Armed = false;
  heapFailure.Every = false;
  heapFailureArmed.store(false, std::memory_order_release);
}

K_SIZE_T K_TestGetLiveHeapBlockCount() {
  HeapState& state = Heap();
  std::lock_guard<std::mutex> guard(state.Mutex);
  return state.Sizes.size();
}
