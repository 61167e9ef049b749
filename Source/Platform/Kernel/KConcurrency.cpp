// The parallel-for's pool (rules in KConcurrency.h).
//
// The pool: helper threads made as the first runs ask for them and kept until the process ends, one run at a time.
// A run is posted under the pool's lock (its number, its job, its item count, the helpers it wants); helpers learn
// all of it under that lock. Items are then claimed without the lock from one 64-bit count that carries the run's
// number in its upper half and the next item in its lower half: a claim succeeds only while that count still holds
// the claimant's run, and a run lasts until each of its items has finished, so a helper that comes late to a run
// claims nothing of the next one's and never runs an item of a job already over. The calling thread claims items
// like any helper, then waits for those still running.
//
// Between runs every helper sleeps on its own condition variable, and the caller waiting for the last items sleeps
// on another: nothing looks for work while there is none, so a resting program whose frames post a few small runs
// costs no more processor time than its own drawing. A run wakes only the helpers it wants and those asleep; each
// wake-up is counted for the tests (K_TestGetParallelHelperLooks, KKernelTest.h).
#include "Platform/Kernel/KConcurrency.h"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "Platform/Kernel/KKernelTest.h"

namespace {

constexpr int kMaxHelpers = 31;

// True on the pool's helpers, and on a caller while its run goes on: a parallel-for from there runs inline.
thread_local bool tInsideRun = false;

// Each time a helper looked whether a run was posted: after it was made, after each wake-up, after each run.
std::atomic<K_ULONGLONG> gLooks{0};

// A run posted within this long of the previous one's end belongs to a burst (a draw's passes, a frame's draws):
// after it the helpers, and the caller waiting for its last items, keep looking this long before they sleep, so that
// the next run of the burst neither waits for threads to wake nor pays for waking them. Runs further apart, as a
// resting game's one run a frame, never make anything look for work.
constexpr auto kLinger = std::chrono::microseconds(200);

void Pause() {
#if defined(__x86_64__) || defined(__i386__)
  _mm_pause();
#endif
}

// Whether `ready` came true within kLinger, checked between pauses; the processor is offered to other threads
// between checks past the first tenth of it (the machine may be shared).
template <class Ready>
bool Lingered(Ready ready) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0;; ++i) {
    if (ready()) return true;
    if ((i & 63) == 63) {
      const auto waited = std::chrono::steady_clock::now() - start;
      if (waited >= kLinger) return false;
      if (waited >= kLinger / 10) std::this_thread::yield();
    }
    Pause();
  }
}

using Job = std::function<void(int)>;

class Pool {
 public:
  ~Pool() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    for (const std::unique_ptr<Helper>& h : helpers_) h->wake.notify_one();
    for (const std::unique_ptr<Helper>& h : helpers_) h->thread.join();
  }

  // Held by the caller for the whole of its run: one run at a time.
  std::mutex& Turn() { return turn_; }

  // Runs the items on the calling thread and up to `helpers` helpers (fewer when no thread can be made).
  void Run(int count, int helpers, const Job& job) {
    std::array<Helper*, kMaxHelpers> sleepers;
    int asleep = 0;
    std::unique_lock<std::mutex> lock(mutex_);
    while (int(helpers_.size()) < helpers && AddHelper()) {
    }
    const std::uint32_t run = ++run_;
    const auto posted = std::chrono::steady_clock::now();
    linger_ = posted - lastEnd_ < kLinger;
    const bool linger = linger_;
    job_ = &job;
    count_ = count;
    helpersWanted_ = helpers;
    finished_.store(0, std::memory_order_relaxed);
    claims_.store(std::uint64_t{run} << 32, std::memory_order_release);
    for (int i = 0; i < std::min(helpers, int(helpers_.size())); ++i)
      if (helpers_[std::size_t(i)]->sleeping) sleepers[std::size_t(asleep++)] = helpers_[std::size_t(i)].get();
    lock.unlock();
    for (int i = 0; i < asleep; ++i) sleepers[std::size_t(i)]->wake.notify_one();
    Claim(run, count, &job);
    auto finished = [&] { return finished_.load(std::memory_order_acquire) == count; };
    if (!finished() && !(linger && Lingered(finished))) {
      lock.lock();
      done_.wait(lock, finished);
      lock.unlock();
    }
    lastEnd_ = std::chrono::steady_clock::now();
  }

 private:
  struct Helper {
    std::thread thread;
    std::condition_variable wake;
    bool sleeping = false;  // under mutex_
  };

  // Under mutex_. False when the system has no thread to give.
  bool AddHelper() {
    auto helper = std::make_unique<Helper>();
    const int index = int(helpers_.size());
    Helper* self = helper.get();
    try {
      helper->thread = std::thread([this, index, self] { Work(index, *self); });
    } catch (const std::system_error&) {
      return false;
    }
    pthread_setname_np(helper->thread.native_handle(), "kelvo-parallel");  // named before the run it joins
    helpers_.push_back(std::move(helper));
    return true;
  }

  // Runs the items of run `run` still unclaimed.
  void Claim(std::uint32_t run, int count, const Job* job) {
    for (;;) {
      std::uint64_t claim = claims_.load(std::memory_order_acquire);
      do {
        if (std::uint32_t(claim >> 32) != run || int(claim & 0xFFFFFFFFu) >= count) return;
      } while (!claims_.compare_exchange_weak(claim, claim + 1, std::memory_order_acq_rel));
      (*job)(int(claim & 0xFFFFFFFFu));
      if (finished_.fetch_add(1, std::memory_order_acq_rel) + 1 == count) {
        std::lock_guard<std::mutex> lock(mutex_);  // the caller sleeps under the lock: no lost wake-up
        done_.notify_all();
      }
    }
  }

  // Helper `index` takes part in each run that wants more than `index` helpers, from the latest run when it starts
  // (it was made for that one), and sleeps whenever it has seen the latest run.
  void Work(int index, Helper& self) {
    tInsideRun = true;
    std::unique_lock<std::mutex> lock(mutex_);
    std::uint32_t seen = run_ - 1;
    for (;;) {
      gLooks.fetch_add(1, std::memory_order_relaxed);
      if (stop_) return;
      if (run_ != seen) {
        seen = run_;
        if (index < helpersWanted_) {
          const Job* job = job_;
          const int count = count_;
          lock.unlock();
          Claim(seen, count, job);
          lock.lock();
        }
        continue;
      }
      if (linger_) {  // one look that lingers, in a burst of runs
        lock.unlock();
        const bool posted =
            Lingered([&] { return std::uint32_t(claims_.load(std::memory_order_relaxed) >> 32) != seen; });
        lock.lock();
        if (posted) continue;
        gLooks.fetch_add(1, std::memory_order_relaxed);
        if (stop_ || run_ != seen) continue;
      }
      self.sleeping = true;
      self.wake.wait(lock);
      self.sleeping = false;
    }
  }

  std::mutex turn_;
  std::mutex mutex_;
  std::condition_variable done_;
  // Under mutex_:
  std::vector<std::unique_ptr<Helper>> helpers_;
  std::uint32_t run_ = 0;  // the latest run's number (wrapping: only equality counts)
  const Job* job_ = nullptr;
  int count_ = 0;
  int helpersWanted_ = 0;
  bool linger_ = false;  // the latest run came in a burst
  // The caller's, under turn_: when the latest run ended.
  std::chrono::steady_clock::time_point lastEnd_;
  bool stop_ = false;
  // Lock-free: the latest run's number above, its next item below; and its items finished.
  std::atomic<std::uint64_t> claims_{0};
  std::atomic<int> finished_{0};
};

Pool& ThePool() {
  static Pool pool;
  return pool;
}

}  // namespace

void KParallelFor(int count, int helpers, const Job& job) {
  helpers = std::min({helpers, count - 1, kMaxHelpers});
  if (helpers > 0 && !tInsideRun) {
    Pool& pool = ThePool();
    std::unique_lock<std::mutex> turn(pool.Turn(), std::try_to_lock);
    if (turn.owns_lock()) {
      tInsideRun = true;
      pool.Run(count, helpers, job);
      tInsideRun = false;
      return;
    }
  }
  for (int i = 0; i < count; ++i) job(i);
}

int KParallelHelpersAvailable() {
  static const int helpers = [] {
    long processors = 0;
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) processors = CPU_COUNT(&set);
    if (processors <= 0) processors = sysconf(_SC_NPROCESSORS_ONLN);  // a mask wider than cpu_set_t
    return int(std::clamp(processors - 1, 0L, 7L));
  }();
  return helpers;
}

namespace {

// "At rest": each of the last two asks for work worth a helper came kRestGap or more after the one before. A program
// at rest, as a game at its title that draws one full-screen run a frame, asks rarely: by the time it asks again its
// helpers are asleep and their caches cold, so each one it wakes spends about twice the processor time per item that
// the caller does, and the waking costs as much again. Such asks hand over work only in shares kRestShareFactor times
// larger: a frame's one run then stays on its caller, while work that large still gets helpers. A burst (a large
// frame's draws, a filter's passes) asks more often than that, finds its helpers awake, and keeps them all. An ask
// with no ask before it, or only one, is not at rest: nothing yet says the program is resting.
constexpr std::int64_t kRestGapMicroseconds = 2000;
constexpr std::int64_t kRestShareFactor = 32;

// `lastGap` and `gapBefore` in microseconds; negative: no such ask.
int HelpersFor(std::int64_t units, std::int64_t unitsPerThread, std::int64_t lastGap, std::int64_t gapBefore,
               int available) {
  unitsPerThread = std::max<std::int64_t>(unitsPerThread, 1);
  if (lastGap >= kRestGapMicroseconds && gapBefore >= kRestGapMicroseconds) unitsPerThread *= kRestShareFactor;
  const std::int64_t shares = units / unitsPerThread;
  return int(std::clamp<std::int64_t>(shares - 1, 0, available));
}

}  // namespace

int KParallelHelpersFor(std::int64_t units, std::int64_t unitsPerThread) {
  const int available = KParallelHelpersAvailable();
  if (available == 0 || units / std::max<std::int64_t>(unitsPerThread, 1) < 2) return 0;
  // The gaps between asks worth a helper, shared by every thread that asks (concurrent asks may swap a gap; either
  // order tells a burst from rest alike). Microseconds since the first ask; the first ask finds none before it.
  static const auto start = std::chrono::steady_clock::now();
  static std::atomic<std::int64_t> lastAsk{-1}, lastGap{-1};
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
  const std::int64_t previous = lastAsk.exchange(now, std::memory_order_relaxed);
  const std::int64_t gap = previous < 0 ? -1 : now - previous;
  const std::int64_t gapBefore = lastGap.exchange(gap, std::memory_order_relaxed);
  return HelpersFor(units, unitsPerThread, gap, gapBefore, available);
}

int K_TestParallelHelpersFor(K_LONGLONG units, K_LONGLONG unitsPerThread, K_LONGLONG lastGapMicroseconds,
                             K_LONGLONG gapBeforeMicroseconds, int helpersAvailable) {
  return HelpersFor(units, unitsPerThread, lastGapMicroseconds, gapBeforeMicroseconds, helpersAvailable);
}

K_ULONGLONG K_TestGetParallelHelperLooks() { return gLooks.load(std::memory_order_relaxed); }
