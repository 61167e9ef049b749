// The concurrency kit: the parallel-for (every item exactly once, the caller taking part, nested and concurrent
// callers, back-to-back runs) and the processor-feature probe with its baseline switch.
// Run under ThreadSanitizer too (scripts/test --tsan): the hand-overs must be ordered, not only the counts right.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "Platform/Kernel/KConcurrency.h"
#include "Platform/Kernel/KKernel.h"
#include "Platform/Kernel/KKernelTest.h"

namespace {

// How often each item of one run ran, and on which threads.
struct Tally {
  explicit Tally(int count) : runs(std::size_t(count)) {}

  void Count(int item) {
    runs[std::size_t(item)].fetch_add(1, std::memory_order_relaxed);
    std::lock_guard<std::mutex> lock(mutex);
    threads.insert(std::this_thread::get_id());
  }

  // The first item not run exactly once, or -1.
  int FirstWrong() const {
    for (std::size_t i = 0; i < runs.size(); ++i)
      if (runs[i].load() != 1) return int(i);
    return -1;
  }

  std::vector<std::atomic<int>> runs;
  std::mutex mutex;
  std::set<std::thread::id> threads;
};

// A value that takes some work per item (`rounds` steps), so that helpers and the caller overlap.
std::uint64_t Mix(int item, int rounds) {
  std::uint64_t h = std::uint64_t(item) * 0x9E3779B97F4A7C15ull;
  for (int i = 0; i < rounds; ++i) h = (h ^ (h >> 29)) * 0xBF58476D1CE4E5B9ull;
  return h;
}

TEST(KernelConcurrency, EveryItemRunsOnceAndTheResultIsOneThreads) {
  struct Case {
    const char* name;
    int count, helpers;
    int rounds = 200;
  };
  const Case cases[] = {
      {"no item", 0, 7},
      {"one item", 1, 7},
      {"no helper asked for", 100, 0},
      {"fewer items than helpers", 3, 31},
      {"one helper", 257, 1},
      {"the machine's helpers", 5000, KParallelHelpersAvailable()},
      {"more helpers than processors", 20000, 31},
      {"more helpers than the pool keeps", 4096, 1000},
      // Right after a run with every helper: those still looking for work stay out of a run that wants fewer.
      {"one helper after many, long items", 64, 1, 20000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint64_t> alone(std::size_t(c.count)), shared(std::size_t(c.count));
    for (int i = 0; i < c.count; ++i) alone[std::size_t(i)] = Mix(i, c.rounds);
    Tally tally(c.count);
    KParallelFor(c.count, c.helpers, [&](int i) {
      tally.Count(i);
      shared[std::size_t(i)] = Mix(i, c.rounds);  // read below without a lock: the return orders it
    });
    EXPECT_EQ(-1, tally.FirstWrong()) << "the first item not run exactly once";
    EXPECT_EQ(alone, shared);
    EXPECT_LE(tally.threads.size(), std::size_t(std::max(0, std::min({c.helpers, c.count - 1, 31}))) + 1)
        << "no more threads than the caller and the helpers asked for";
    if (c.helpers == 0 || c.count <= 1)
      for (const std::thread::id& id : tally.threads)
        EXPECT_EQ(std::this_thread::get_id(), id) << "runs without helpers stay on the calling thread";
  }
}

// Two items that each wait for the other to start can only finish on two threads at once; with one helper asked
// for, one of them is the calling thread.
TEST(KernelConcurrency, TheCallingThreadTakesPartBesideItsHelper) {
  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE(round);
    std::atomic<int> started{0};
    std::atomic<bool> callerRan{false};
    const std::thread::id caller = std::this_thread::get_id();
    KParallelFor(2, 1, [&](int) {
      started.fetch_add(1);
      while (started.load() < 2) std::this_thread::yield();
      if (std::this_thread::get_id() == caller) callerRan.store(true);
    });
    EXPECT_TRUE(callerRan.load());
  }
}

// Runs posted back to back, each with its own job and item count: a helper late to a run must claim nothing of
// the next one's (it would run the old job on the new run's items, or an item twice).
TEST(KernelConcurrency, BackToBackRunsKeepTheirOwnItems) {
  for (int run = 0; run < 20000; ++run) {
    const int count = 2 + run % 5;
    auto tally = std::make_unique<Tally>(count);
    KParallelFor(count, 7, [&tally](int i) { tally->Count(i); });
    const int wrong = tally->FirstWrong();
    ASSERT_EQ(-1, wrong) << "run " << run << ", item " << wrong;
  }
}

// An item that itself asks for a parallel-for: the inner loop runs inline on the thread of the item, whether that
// is a helper or the caller, and every inner item runs once.
TEST(KernelConcurrency, ANestedLoopRunsInsideTheItemThatAsksForIt) {
  constexpr int kOuter = 16, kInner = 50;
  std::vector<std::atomic<int>> runs(kOuter * kInner);
  std::atomic<int> offThread{0};
  KParallelFor(kOuter, 3, [&](int outer) {
    const std::thread::id self = std::this_thread::get_id();
    KParallelFor(kInner, 3, [&](int inner) {
      if (std::this_thread::get_id() != self) offThread.fetch_add(1);
      runs[std::size_t(outer * kInner + inner)].fetch_add(1);
    });
  });
  for (std::size_t i = 0; i < runs.size(); ++i) ASSERT_EQ(1, runs[i].load()) << "item " << i;
  EXPECT_EQ(0, offThread.load());
}

// Several threads asking at once: each call runs its own items exactly once (one on the pool, the others inline).
TEST(KernelConcurrency, ConcurrentCallersEachRunTheirOwnItems) {
  constexpr int kCallers = 4, kRuns = 200;
  std::atomic<int> wrong{0};
  std::vector<std::thread> callers;
  for (int c = 0; c < kCallers; ++c) {
    callers.emplace_back([&, c] {
      for (int r = 0; r < kRuns; ++r) {
        const int count = 5 + (c * 7 + r) % 40;
        Tally tally(count);
        KParallelFor(count, 3, [&](int i) { tally.Count(i); });
        if (tally.FirstWrong() != -1) wrong.fetch_add(1);
      }
    });
  }
  for (std::thread& t : callers) t.join();
  EXPECT_EQ(0, wrong.load()) << "runs with an item not run exactly once";
}

TEST(KernelConcurrency, TheProbeReportsTheProcessorUnlessTheBaselineIsForced) {
  __builtin_cpu_init();
  const bool avx2 = __builtin_cpu_supports("avx2") != 0;
  EXPECT_EQ(avx2, KProcessorHasAvx2());
  EXPECT_EQ(avx2 ? K_TRUE : K_FALSE, K_IsProcessorFeaturePresent(K_PF_AVX2_INSTRUCTIONS_AVAILABLE));
  for (K_DWORD other : {0u, 10u, 17u, 39u, 41u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(other);
    EXPECT_EQ(K_FALSE, K_IsProcessorFeaturePresent(other)) << "features nobody asks for read as absent";
  }
  K_TestForceBaselineProcessor(true);
  EXPECT_FALSE(KProcessorHasAvx2());
  EXPECT_EQ(K_FALSE, K_IsProcessorFeaturePresent(K_PF_AVX2_INSTRUCTIONS_AVAILABLE));
  K_TestForceBaselineProcessor(false);
  EXPECT_EQ(avx2, KProcessorHasAvx2());
  EXPECT_EQ(avx2 ? K_TRUE : K_FALSE, K_IsProcessorFeaturePresent(K_PF_AVX2_INSTRUCTIONS_AVAILABLE));
}

}  // namespace
