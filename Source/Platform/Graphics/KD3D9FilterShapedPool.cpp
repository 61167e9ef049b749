// Graphics family: the filter-shaped path's threads (KD3D9FilterShapedInternal.h): how many a draw takes, and the
// pool that runs a job's items on them.
#include <immintrin.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "Platform/Graphics/KD3D9FilterShapedInternal.h"

namespace kd3d9::filtershaped {
namespace {

// Threads that take the items of a job one at a time from a shared count, the caller among them: a thread the
// machine keeps waiting holds up no share of the work but the item it is on. One job at a time.
// A draw hands its threads two or three jobs in quick succession (the copies of the sampled levels, the rows, the
// next pass): a thread out of items keeps looking for the next job for a short while before it sleeps, so that
// the next job neither waits for threads to wake nor pays for waking them; the caller, out of items, likewise
// waits a short while for the last ones before it sleeps.
class ItemPool {
 public:
  ~ItemPool() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    for (std::thread& t : threads_) t.join();
  }

  void Run(int count, int threads, const std::function<void(int)>& job) {
    std::lock_guard<std::mutex> one(running_);
    std::unique_lock<std::mutex> lock(mutex_);
    while (int(threads_.size()) < threads - 1) threads_.emplace_back([this] { Work(); });
    job_ = &job;
    next_ = done_ = 0;
    count_ = count;
    finishedItems_.store(0, std::memory_order_relaxed);
    jobs_.fetch_add(1, std::memory_order_release);
    const bool sleepers = sleeping_ > 0;
    lock.unlock();
    if (sleepers) wake_.notify_all();
    lock.lock();
    Drain(lock);
    if (done_ != count_) {
      lock.unlock();
      Waited([&] { return finishedItems_.load(std::memory_order_acquire) == count; });
      lock.lock();
      finished_.wait(lock, [this] { return done_ == count_; });
    }
    job_ = nullptr;
  }

 private:
  // A millisecond: longer than a draw takes between its jobs, or an image filter between the draws of its passes
  // (a thread out of items looks from its last item on, and the last items of a job still run), short beside a
  // frame. A fifth of it left most threads asleep by the next pass.
  static constexpr int kPatienceMicroseconds = 1000;

  // Whether `ready` came true within the patience, checked between pauses; past the first twentieth of it, the
  // processor is offered to other threads between checks (the machine may be shared).
  template <class Ready>
  static bool Waited(Ready ready) {
    const auto start = std::chrono::steady_clock::now();
    const auto polite = start + std::chrono::microseconds(kPatienceMicroseconds / 20);
    const auto until = start + std::chrono::microseconds(kPatienceMicroseconds);
    for (int i = 0;; ++i) {
      if (ready()) return true;
      if ((i & 63) == 63) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= until) return false;
        if (now >= polite) std::this_thread::yield();
      }
      _mm_pause();
    }
  }

  void Drain(std::unique_lock<std::mutex>& lock) {
    while (job_ && next_ < count_) {
      const std::function<void(int)>* job = job_;
      const int item = next_++;
      lock.unlock();
      (*job)(item);
      lock.lock();
      finishedItems_.store(++done_, std::memory_order_release);
      if (done_ == count_) finished_.notify_all();
    }
  }

  // Out of items, a thread looks for the next job (one posted after it last looked) before it sleeps.
  void Work() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      if (stop_) return;
      if (job_ && next_ < count_) {
        Drain(lock);
        continue;
      }
      const unsigned long long seen = jobs_.load(std::memory_order_relaxed);
      lock.unlock();
      const bool posted = Waited([&] { return jobs_.load(std::memory_order_acquire) != seen; });
      lock.lock();
      if (posted) continue;
      ++sleeping_;
      wake_.wait(lock, [this] { return stop_ || (job_ && next_ < count_); });
      --sleeping_;
    }
  }

  std::mutex running_, mutex_;
  std::condition_variable wake_, finished_;
  std::vector<std::thread> threads_;
  // Under mutex_:
  const std::function<void(int)>* job_ = nullptr;
  int next_ = 0, count_ = 0, done_ = 0;
  int sleeping_ = 0;  // threads waiting on wake_
  bool stop_ = false;
  // Written under mutex_, read without it while looking: jobs posted, and done_ of the job.
  std::atomic<unsigned long long> jobs_{0};
  std::atomic<int> finishedItems_{0};
};

ItemPool& Pool() {
  static ItemPool pool;
  return pool;
}

}  // namespace

int ThreadCount(i64 pixels) {
  K_UINT n = K_D3D9GetPipelineThreads();
  if (n == 0) {
    const unsigned hw = std::thread::hardware_concurrency();
    n = hw == 0 ? 1 : std::min(hw, 8u);
    if (pixels < 64 * 64) n = 1;
  }
  return int(std::min<K_UINT>(n, 32));
}

// Runs job(0) .. job(count - 1) on `threads` threads.
void Parallel(int count, int threads, const std::function<void(int)>& job) {
  if (threads <= 1 || count <= 1) {
    for (int i = 0; i < count; ++i) job(i);
    return;
  }
  Pool().Run(count, threads, job);
}

}  // namespace kd3d9::filtershaped
