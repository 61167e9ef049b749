// The process heap: zeroing, re-allocation, refusal of foreign blocks and failure injection.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "Platform/Com/KCom.h"
#include "Platform/Kernel/KKernel.h"
#include "Platform/Kernel/KKernelTest.h"

namespace {

class KernelHeap : public ::testing::Test {
 protected:
  void TearDown() override { K_TestClearHeapFailure(); }
  K_HHEAP heap = K_GetProcessHeap();
};

TEST_F(KernelHeap, ZeroMemoryFlagZeroesNewBlockAndOnlyTheGrowth) {
  auto* block = static_cast<unsigned char*>(K_HeapAlloc(heap, K_HEAP_ZERO_MEMORY, 16));
  ASSERT_NE(nullptr, block);
  for (int i = 0; i < 16; ++i) ASSERT_EQ(0, block[i]) << i;
  std::memset(block, 0xAB, 16);
  block = static_cast<unsigned char*>(K_HeapReAlloc(heap, K_HEAP_ZERO_MEMORY, block, 4096));
  ASSERT_NE(nullptr, block);
  for (int i = 0; i < 16; ++i) ASSERT_EQ(0xAB, block[i]) << i;
  for (int i = 16; i < 4096; ++i) ASSERT_EQ(0, block[i]) << i;
  block = static_cast<unsigned char*>(K_HeapReAlloc(heap, 0, block, 8));
  ASSERT_NE(nullptr, block);
  EXPECT_EQ(0xAB, block[7]);
  EXPECT_TRUE(K_HeapFree(heap, 0, block));
}

TEST_F(KernelHeap, FreeRefusesBlocksTheHeapDidNotGive) {
  EXPECT_TRUE(K_HeapFree(heap, 0, nullptr));
  int local = 0;
  K_SetLastError(0);
  EXPECT_FALSE(K_HeapFree(heap, 0, &local));
  EXPECT_EQ(K_ERROR_INVALID_PARAMETER, K_GetLastError());
  void* block = K_HeapAlloc(heap, 0, 8);
  ASSERT_NE(nullptr, block);
  ASSERT_TRUE(K_HeapFree(heap, 0, block));
  EXPECT_FALSE(K_HeapFree(heap, 0, block)) << "a second free must be refused, not passed to free()";
  EXPECT_EQ(nullptr, K_HeapReAlloc(heap, 0, nullptr, 8));
  EXPECT_EQ(nullptr, K_HeapAlloc(nullptr, 0, 8));
}

TEST_F(KernelHeap, ZeroByteBlocksAreDistinct) {
  void* a = K_HeapAlloc(heap, 0, 0);
  void* b = K_HeapAlloc(heap, 0, 0);
  ASSERT_NE(nullptr, a);
  ASSERT_NE(nullptr, b);
  EXPECT_NE(a, b);
  K_HeapFree(heap, 0, a);
  K_HeapFree(heap, 0, b);
}

TEST_F(KernelHeap, NthCallFailsOnceAndReAllocKeepsTheOldBlock) {
  struct Case {
    const char* name;
    unsigned nth;
  };
  const Case cases[] = {{"next call", 1}, {"third call", 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    void* kept = K_HeapAlloc(heap, 0, 32);
    ASSERT_NE(nullptr, kept);
    std::memset(kept, 0x5A, 32);
    K_TestFailNthHeapCall(c.nth, K_TestHeapFailureScope::ArmingThread);
    std::vector<void*> blocks;
    for (unsigned i = 1; i < c.nth; ++i) {
      void* block = K_HeapAlloc(heap, 0, 8);
      ASSERT_NE(nullptr, block) << "call " << i << " must succeed";
      blocks.push_back(block);
    }
    K_SetLastError(0);
    EXPECT_EQ(nullptr, K_HeapReAlloc(heap, 0, kept, 64));
    EXPECT_EQ(K_ERROR_NOT_ENOUGH_MEMORY, K_GetLastError());
    EXPECT_EQ(0x5A, static_cast<unsigned char*>(kept)[31]) << "the refused re-allocation keeps the block";
    void* after = K_HeapAlloc(heap, 0, 8);
    EXPECT_NE(nullptr, after) << "a single failure disarms itself";
    blocks.push_back(after);
    for (void* block : blocks) K_HeapFree(heap, 0, block);
    EXPECT_TRUE(K_HeapFree(heap, 0, kept));
  }
}

TEST_F(KernelHeap, EveryCallFailsUntilCleared) {
  K_TestFailEveryHeapCall(K_TestHeapFailureScope::Process);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(nullptr, K_HeapAlloc(heap, 0, 8));
  EXPECT_EQ(nullptr, K_CoTaskMemAlloc(8)) << "task memory comes from the same heap";
  K_TestClearHeapFailure();
  void* block = K_HeapAlloc(heap, 0, 8);
  EXPECT_NE(nullptr, block);
  K_HeapFree(heap, 0, block);
}

// A worker allocates in a loop while the test thread has armed failures for itself only: the worker never fails
// and the test thread fails exactly where it armed.
TEST_F(KernelHeap, ArmingThreadScopeLeavesOtherThreadsAlone) {
  struct Worker {
    K_HANDLE started;
    std::atomic<bool> stop{false};
    std::atomic<int> failures{0};
    std::atomic<int> allocations{0};
  } worker;
  worker.started = K_CreateEventA(nullptr, K_TRUE, K_FALSE, nullptr);
  ASSERT_NE(nullptr, worker.started);
  K_TestFailEveryHeapCall(K_TestHeapFailureScope::ArmingThread);
  K_HANDLE thread = K_CreateThread(
      nullptr, 0,
      [](void* parameter) -> K_DWORD {
        auto* w = static_cast<Worker*>(parameter);
        while (!w->stop.load()) {
          void* block = K_HeapAlloc(K_GetProcessHeap(), 0, 24);
          if (block == nullptr) ++w->failures;
          K_HeapFree(K_GetProcessHeap(), 0, block);
          if (++w->allocations == 100) K_SetEvent(w->started);
        }
        return 0;
      },
      &worker, 0, nullptr);
  ASSERT_NE(nullptr, thread);
  ASSERT_EQ(K_WAIT_OBJECT_0, K_WaitForSingleObject(worker.started, K_INFINITE));
  for (int i = 0; i < 50; ++i) EXPECT_EQ(nullptr, K_HeapAlloc(heap, 0, 8));
  int seen = worker.allocations.load();
  while (worker.allocations.load() < seen + 100) {
  }
  worker.stop = true;
  ASSERT_EQ(K_WAIT_OBJECT_0, K_WaitForSingleObject(thread, K_INFINITE));
  EXPECT_EQ(0, worker.failures.load());
  K_CloseHandle(thread);
  K_CloseHandle(worker.started);
}

// Process scope: the n-th call counts across threads, so exactly one of the callers fails.
TEST_F(KernelHeap, ProcessScopeCountsEveryThread) {
  K_TestFailNthHeapCall(2, K_TestHeapFailureScope::Process);
  void* first = K_HeapAlloc(heap, 0, 8);
  ASSERT_NE(nullptr, first);
  struct Result {
    void* block = nullptr;
  } result;
  K_HANDLE thread = K_CreateThread(
      nullptr, 0,
      [](void* parameter) -> K_DWORD {
        static_cast<Result*>(parameter)->block = K_HeapAlloc(K_GetProcessHeap(), 0, 8);
        return 0;
      },
      &result, 0, nullptr);
  ASSERT_NE(nullptr, thread);
  ASSERT_EQ(K_WAIT_OBJECT_0, K_WaitForSingleObject(thread, K_INFINITE));
  K_CloseHandle(thread);
  EXPECT_EQ(nullptr, result.block) << "the other thread made the second call";
  void* third = K_HeapAlloc(heap, 0, 8);
  EXPECT_NE(nullptr, third);
  K_HeapFree(heap, 0, first);
  K_HeapFree(heap, 0, third);
}

}  // namespace

#if defined(__SANITIZE_ADDRESS__)
#include <pthread.h>
#include <sanitizer/lsan_interface.h>
#include <sys/mman.h>

namespace {

constexpr K_SIZE_T kLostBytes = 12345;

// Allocates the block and drops it; the slot stays in this thread's frame as the thread ends.
void* LoseAHeapBlock(void*) {
  void* volatile block = K_HeapAlloc(K_GetProcessHeap(), 0, kLostBytes);
  (void)block;
  return nullptr;
}

// Loses the block on a thread whose stack the caller owns, then unmaps that stack once the thread is joined: its
// frames, saved registers and thread-local storage (which sits at the top of a caller's stack) are gone with it.
// The calling thread never sees the address, so afterwards only the heap's own bookkeeping could still reach the
// block. A scrub of the caller's own stack cannot promise that: a dead frame's slot may lie beyond what it reaches.
// Returns false if the thread or its stack could not be set up or taken down.
bool LoseAHeapBlockOnAThreadThatEnds() {
  const std::size_t stackBytes = 1 << 20;
  void* stack = mmap(nullptr, stackBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (stack == MAP_FAILED) return false;
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_t thread;
  bool ran = pthread_attr_setstack(&attributes, stack, stackBytes) == 0 &&
             pthread_create(&thread, &attributes, LoseAHeapBlock, nullptr) == 0 && pthread_join(thread, nullptr) == 0;
  pthread_attr_destroy(&attributes);
  return munmap(stack, stackBytes) == 0 && ran;
}

// The heap's own bookkeeping must not hide a lost block from the leak checker.
TEST(KernelHeapDeathTest, LostBlockIsReportedByTheLeakChecker) {
  EXPECT_EXIT(
      {
        if (!LoseAHeapBlockOnAThreadThatEnds()) std::_Exit(2);
        std::_Exit(__lsan_do_recoverable_leak_check() != 0 ? 1 : 0);
      },
      ::testing::ExitedWithCode(1), "12345 byte");
}

}  // namespace
#endif
