// Graphics family: the pipeline's band threads: how a draw is split into bands of rows, and a small pool of helpers
// for the calling thread that draws them. A draw's bands are claimed one at a time by whichever thread asks first,
// the calling thread among them, so that a helper the system has not run yet (the processors are shared) never
// holds the draw up: the calling thread draws the bands nobody has claimed and waits only for those being drawn.
// Claims carry the run's number, so a helper waking after its run is over claims nothing of the next one's unless
// it has seen that one.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "Platform/Graphics/KD3D9PipelineDraw.h"

namespace kd3d9 {
namespace {

class BandPool {
 public:
  ~BandPool() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    for (std::thread& t : threads_) t.join();
  }

  // Runs job(0) .. job(bands - 1) on the calling thread and up to `helpers` helper threads, each band once.
  void Run(int bands, int helpers, const std::function<void(int)>& job) {
    if (bands <= 1 || helpers <= 0) {
      for (int band = 0; band < bands; ++band) job(band);
      return;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    while (int(threads_.size()) < helpers) threads_.emplace_back([this] { Work(); });
    ++run_;
    job_ = &job;
    bands_ = bands;
    finished_.store(0, std::memory_order_relaxed);
    claims_.store(run_ << 32, std::memory_order_release);
    lock.unlock();
    if (helpers >= int(threads_.size())) {
      wake_.notify_all();
    } else {
      for (int i = 0; i < helpers; ++i) wake_.notify_one();
    }
    Draw(run_, bands, job);
    if (finished_.load(std::memory_order_acquire) == bands) return;
    lock.lock();
    done_.wait(lock, [&] { return finished_.load(std::memory_order_acquire) == bands; });
  }

 private:
  // Draws the bands of run `run` still unclaimed.
  void Draw(unsigned long long run, int bands, const std::function<void(int)>& job) {
    for (;;) {
      unsigned long long claim = claims_.load(std::memory_order_acquire);
      do {
        if ((claim >> 32) != run || int(claim & 0xFFFFFFFFu) >= bands) return;
      } while (!claims_.compare_exchange_weak(claim, claim + 1, std::memory_order_acq_rel));
      job(int(claim & 0xFFFFFFFFu));
      if (finished_.fetch_add(1, std::memory_order_acq_rel) + 1 == bands) {
        std::lock_guard<std::mutex> lock(mutex_);  // the caller waits under the lock: no lost wake-up
        done_.notify_all();
      }
    }
  }

  // A helper woken takes part in the latest run it has not seen (one made for a run, in that run).
  void Work() {
    std::unique_lock<std::mutex> lock(mutex_);
    unsigned long long seen = run_ - 1;
    for (;;) {
      wake_.wait(lock, [&] { return stop_ || run_ != seen; });
      if (stop_) return;
      seen = run_;
      // A claim of this run's band succeeds only while the run lasts, and the run lasts until that band is done:
      // the job stays valid while it is drawn.
      const std::function<void(int)>* job = job_;
      int bands = bands_;
      lock.unlock();
      Draw(seen, bands, *job);
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_, done_;
  std::vector<std::thread> threads_;
  const std::function<void(int)>* job_ = nullptr;
  int bands_ = 0;
  unsigned long long run_ = 0;
  std::atomic<unsigned long long> claims_{0};  // the run's number above, the next band to claim below
  std::atomic<int> finished_{0};
  bool stop_ = false;
};

std::atomic<K_UINT> gThreads{0};
std::mutex gPoolMutex;  // one draw uses the pool at a time

BandPool& Pool() {
  static BandPool pool;
  return pool;
}

}  // namespace

// Rows of a draw's primitives [top, bottom] and its pixels (bounding boxes). Small draws cost more to hand over
// than to draw: they stay on the calling thread. Larger ones are cut into blocks of rows, one band each (at most
// kMaxBands), with helpers in proportion to the pixels.
BandSplit SplitDraw(int top, int bottom, i64 pixels) {
  constexpr i64 kThreadPixels = 16384;  // pixels worth waking one helper for
  constexpr int kMaxBands = 64;
  K_UINT threads = gThreads.load();
  if (threads == 1 || bottom < top) return {1, 0};
  int blocks = bottom / kBandRows - top / kBandRows + 1;
  if (threads == 0) {
    // Asked once: the answer comes from reading system files, too slow for every draw.
    static const unsigned hw = std::thread::hardware_concurrency();
    int most = hw == 0 ? 0 : int(std::min(hw, 8u)) - 1;
    int helpers = int(std::min<i64>(most, pixels / kThreadPixels - 1));
    if (helpers <= 0 || blocks < 2) return {1, 0};
    return {std::min(blocks, kMaxBands), helpers};
  }
  // A count asked for: that many threads, each with a band at least.
  int helpers = int(std::min<K_UINT>(threads, 32)) - 1;
  return {std::max(std::min(blocks, kMaxBands), helpers + 1), helpers};
}

void RunBands(const BandSplit& split, const std::function<void(int)>& job) {
  if (split.bands <= 1) {
    job(0);
    return;
  }
  std::lock_guard<std::mutex> lock(gPoolMutex);
  Pool().Run(split.bands, split.helpers, job);
}

}  // namespace kd3d9

using namespace kd3d9;

void K_D3D9SetPipelineThreads(K_UINT count) { gThreads.store(count); }
K_UINT K_D3D9GetPipelineThreads() { return gThreads.load(); }
