// The concurrency kit: the parallel-for (every item exactly once, the caller taking part, nested and concurrent
// callers, back-to-back runs; helpers that follow the process's processors and sleep between runs, small work on the
// caller) and the processor-feature probe with its baseline switch.
// Run under ThreadSanitizer too (scripts/test --tsan): the hand-overs must be ordered, not only the counts right.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <string>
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

// The states ('R', 'S'...) of the pool's helpers, named so by the pool, from /proc/self/task/<id>/stat.
std::vector<char> HelperStates() {
  std::vector<char> states;
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return states;
  while (dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    const std::string task = std::string("/proc/self/task/") + entry->d_name;
    std::string name, stat;
    std::getline(std::ifstream(task + "/comm"), name);
    std::getline(std::ifstream(task + "/stat"), stat);
    const std::size_t close = stat.rfind(')');
    if (name == "kelvo-parallel" && close != std::string::npos && close + 2 < stat.size())
      states.push_back(stat[close + 2]);
  }
  closedir(tasks);
  return states;
}

// Whether every helper of the pool is asleep ('S'), checked again and again for up to a minute: a helper that has
// nothing to do goes to sleep by itself, however busy the machine; one that keeps looking for work never does.
bool HelpersFallAsleep() {
  auto seconds = [] {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
  };
  const double until = seconds() + 60;
  for (;;) {
    bool asleep = true;
    for (char state : HelperStates()) asleep = asleep && state == 'S';
    if (asleep) return true;
    if (seconds() > until) return false;
    std::this_thread::yield();
  }
}

// A helper looks for work when woken for a run and when done with it, never while it waits: over many runs its looks
// follow the runs (a helper that kept polling between them would look thousands of times per run), once the runs are
// over every helper sleeps, and while no run is posted no helper looks.
TEST(KernelConcurrency, IdleHelpersSleepAndLookForWorkOnlyWhenWoken) {
  constexpr int kRuns = 300, kHelpers = 3;
  KParallelFor(64, kHelpers, [](int) {});  // the pool has its helpers
  ASSERT_TRUE(HelpersFallAsleep()) << "helpers left without work keep running";
  const std::size_t poolSize = HelperStates().size();
  ASSERT_GE(poolSize, std::size_t(kHelpers));
  const K_ULONGLONG before = K_TestGetParallelHelperLooks();
  std::atomic<int> items{0};
  for (int run = 0; run < kRuns; ++run) KParallelFor(16, kHelpers, [&](int) { items.fetch_add(1); });
  ASSERT_EQ(kRuns * 16, items.load());
  ASSERT_TRUE(HelpersFallAsleep()) << "helpers left without work keep running";
  const K_ULONGLONG looks = K_TestGetParallelHelperLooks() - before;
  // Per run, a helper it wakes looks once on waking and once when done (a third time if it saw a later run);
  // helpers the runs do not want stay asleep.
  EXPECT_LE(looks, K_ULONGLONG(3 * kRuns * kHelpers + poolSize)) << "helpers looked for work while waiting for it";
  const K_ULONGLONG resting = K_TestGetParallelHelperLooks();
  for (int call = 0; call < 2000; ++call) KParallelFor(8, 0, [&](int) { items.fetch_add(1); });  // all inline
  for (char state : HelperStates()) EXPECT_EQ('S', state);
  EXPECT_EQ(resting, K_TestGetParallelHelperLooks()) << "helpers looked for work while none was posted";
}

// The work of a call below two threads' shares runs on the calling thread alone; above, one helper per share beyond
// the caller's, never more than the process's processors offer; the result is one thread's either way.
TEST(KernelConcurrency, SmallWorkRunsOnTheCallingThread) {
  const int available = KParallelHelpersAvailable();
  struct Case {
    std::int64_t units, perThread;
    int helpers;
  };
  const Case cases[] = {
      {0, 16384, 0},
      {16383, 16384, 0},
      {32767, 16384, 0},
      {32768, 16384, std::min(1, available)},
      {5 * 16384, 16384, std::min(4, available)},
      {std::int64_t(1) << 40, 16384, available},
      {100, 0, std::min(99, available)},  // a share of no units counts as one
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.units << " units, " << c.perThread << " a thread");
    // In a burst (asks close together), so that the count does not hang on how fast this test runs.
    const int helpers = K_TestParallelHelpersFor(c.units, c.perThread, 0, 0, available);
    EXPECT_EQ(c.helpers, helpers);
    constexpr int kItems = 64;
    std::vector<std::uint64_t> alone(kItems), shared(kItems);
    for (int i = 0; i < kItems; ++i) alone[std::size_t(i)] = Mix(i, 2000);
    Tally tally(kItems);
    KParallelFor(kItems, helpers, [&](int i) {
      tally.Count(i);
      shared[std::size_t(i)] = Mix(i, 2000);
    });
    EXPECT_EQ(-1, tally.FirstWrong());
    EXPECT_EQ(alone, shared);
    EXPECT_LE(tally.threads.size(), std::size_t(helpers) + 1);
    if (helpers == 0) {
      EXPECT_EQ(std::set<std::thread::id>{std::this_thread::get_id()}, tally.threads);
    }
  }
}

// While asks for work worth a helper come far apart (the program at rest: its helpers wake cold), a helper's share
// is 32 times larger; a burst of asks, the first asks and any short gap keep the plain share. Gaps in microseconds,
// negative for an ask that never came; seven helpers available unless a case says otherwise.
TEST(KernelConcurrency, HelpersAtRestTakeLargerShares) {
  constexpr std::int64_t kShare = 16384, kRestShare = 32 * kShare, kScreen = 640 * 480;
  struct Case {
    const char* name;
    std::int64_t units, lastGap, gapBefore;
    int helpers;
    int available = 7;
  };
  const Case cases[] = {
      {"a burst", kScreen, 100, 100, 7},
      {"a burst, fewer helpers available", kScreen, 100, 100, 3, 3},
      {"a burst, no helper available", kScreen, 100, 100, 0, 0},
      {"at rest: a screen stays on its caller", kScreen, 16667, 16667, 0},
      {"at rest, just under two rest shares", 2 * kRestShare - 1, 16667, 16667, 0},
      {"at rest, two rest shares", 2 * kRestShare, 16667, 16667, 1},
      {"at rest, five rest shares", 5 * kRestShare, 16667, 16667, 4},
      {"at rest, work larger than all helpers", std::int64_t(1) << 40, 16667, 16667, 7},
      {"at rest from exactly 2 ms", kScreen, 2000, 2000, 0},
      {"last gap just short of rest", kScreen, 1999, 2000, 7},
      {"gap before just short of rest", kScreen, 2000, 1999, 7},
      {"one gap long, the last short", kScreen, 100, 16667, 7},
      {"one gap long, the one before short", kScreen, 16667, 100, 7},
      {"the first ask", kScreen, -1, -1, 7},
      {"the second ask, long after the first", kScreen, 16667, -1, 7},
      {"at rest, under two plain shares", 2 * kShare - 1, 16667, 16667, 0},
      {"a burst, under two plain shares", 2 * kShare - 1, 100, 100, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.helpers, K_TestParallelHelpersFor(c.units, kShare, c.lastGap, c.gapBefore, c.available));
  }
  // Whatever the gaps the clock sees between these asks, work of any size under two shares gets no helper and work
  // larger than every rest share gets them all.
  EXPECT_EQ(0, KParallelHelpersFor(2 * kShare - 1, kShare));
  EXPECT_EQ(KParallelHelpersAvailable(), KParallelHelpersFor(std::int64_t(1) << 40, kShare));
  EXPECT_EQ(0, KParallelHelpersFor(2 * kShare - 1, kShare));
  EXPECT_EQ(KParallelHelpersAvailable(), KParallelHelpersFor(std::int64_t(1) << 40, kShare));
}

// What a copy of this program held to a set of processors reports: its helpers available, and the pool's threads
// after a call that asks for all of them. Run by the test below in a child (KELVO_TEST_HELPERS_REPORT names the pipe
// to write to); skipped otherwise.
TEST(KernelConcurrency, DISABLED_ReportHelpers) {
  const char* fd = std::getenv("KELVO_TEST_HELPERS_REPORT");
  ASSERT_NE(nullptr, fd);
  const int available = KParallelHelpersAvailable();
  std::atomic<int> items{0};
  KParallelFor(256, available, [&](int i) { items.fetch_add(int(Mix(i, 2000) & 1) + 1); });
  ASSERT_GT(items.load(), 0);
  const std::string report = std::to_string(available) + " " + std::to_string(HelperStates().size()) + "\n";
  ASSERT_EQ(ssize_t(report.size()), write(std::atoi(fd), report.data(), report.size()));
}

// The helpers follow the processors the process may use, not the machine's: one processor gives none, two give one
// (children of this program held to the first one or two of ours); ours give one fewer, at most seven.
TEST(KernelConcurrency, HelpersFollowTheProcessorsTheProcessMayUse) {
  cpu_set_t ours;
  ASSERT_EQ(0, sched_getaffinity(0, sizeof ours, &ours));
  const int processors = CPU_COUNT(&ours);
  EXPECT_EQ(std::min(processors - 1, 7), KParallelHelpersAvailable());
  for (int count = 1; count <= std::min(processors, 2); ++count) {
    SCOPED_TRACE(testing::Message() << count << " processor(s)");
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < count; ++cpu)
      if (CPU_ISSET(cpu, &ours)) CPU_SET(cpu, &set), ++taken;
    int pipeFds[2];
    ASSERT_EQ(0, pipe(pipeFds));
    // Everything the child needs is made before the fork: it only sets its processors and starts this program again.
    std::string program(4096, '\0');
    program.resize(std::size_t(std::max<ssize_t>(0, readlink("/proc/self/exe", &program[0], program.size() - 1))));
    ASSERT_FALSE(program.empty());
    std::string filter = "--gtest_filter=KernelConcurrency.DISABLED_ReportHelpers";
    std::string disabled = "--gtest_also_run_disabled_tests";
    std::vector<char*> argv = {&program[0], &filter[0], &disabled[0], nullptr};
    std::string report = "KELVO_TEST_HELPERS_REPORT=" + std::to_string(pipeFds[1]);
    std::vector<char*> envp;
    for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
    envp.push_back(&report[0]);
    envp.push_back(nullptr);
    const int quiet = open("/dev/null", O_WRONLY);  // the child's own test output
    ASSERT_GE(quiet, 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(pipeFds[0]);
      dup2(quiet, 1);
      if (sched_setaffinity(0, sizeof set, &set) == 0) execve(argv[0], argv.data(), envp.data());
      _exit(127);
    }
    close(pipeFds[1]);
    close(quiet);
    std::string text;
    char buffer[64];
    for (ssize_t n; (n = read(pipeFds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, std::size_t(n));
    close(pipeFds[0]);
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child failed: " << status;
    int available = -1, threads = -1;
    ASSERT_EQ(2, std::sscanf(text.c_str(), "%d %d", &available, &threads)) << text;
    EXPECT_EQ(count - 1, available);
    EXPECT_EQ(count - 1, threads) << "the pool made threads nobody asked for";
  }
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
