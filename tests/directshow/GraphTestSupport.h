// Pieces the graph tests share: a sample the test hands over as it is, and a streaming thread whose end is waited for
// within a limit.
#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>

#include "Platform/DirectShow/KDirectShow.h"

// A sample made by the test and handed over as it is: what a receiver may set is refused, and it is a sync point,
// neither a discontinuity nor preroll. The test's samples add their data, times and reference counting.
class FixedTestSample : public K_IMediaSample {
 public:
  K_HRESULT SetTime(K_REFERENCE_TIME*, K_REFERENCE_TIME*) override { return K_E_NOTIMPL; }
  K_HRESULT SetActualDataLength(K_LONG) override { return K_E_NOTIMPL; }
  K_HRESULT IsSyncPoint() override { return K_S_OK; }
  K_HRESULT SetSyncPoint(K_BOOL) override { return K_E_NOTIMPL; }
  K_HRESULT IsDiscontinuity() override { return K_S_FALSE; }
  K_HRESULT SetDiscontinuity(K_BOOL) override { return K_E_NOTIMPL; }
  K_HRESULT IsPreroll() override { return K_S_FALSE; }
  K_HRESULT SetPreroll(K_BOOL) override { return K_E_NOTIMPL; }
};

// A streaming thread of the test's. Join waits for its end within the limit; one still blocked then is let go by
// stopping the graph, so that a fault fails the test instead of hanging it.
class Streaming {
 public:
  static constexpr auto kLimit = std::chrono::seconds(60);  // reached only by a fault

  template <typename Body>
  explicit Streaming(Body body)
      : thread_([this, body] {
          body();
          std::lock_guard<std::mutex> guard(lock_);
          done_ = true;
          ended_.notify_all();
        }) {}
  ~Streaming() {
    if (thread_.joinable()) thread_.join();
  }
  // True when the thread ended within the limit.
  bool Join(K_IMediaControl* control) {
    bool done;
    {
      std::unique_lock<std::mutex> lock(lock_);
      done = ended_.wait_for(lock, kLimit, [&] { return done_; });
    }
    if (!done) control->Stop();
    thread_.join();
    return done;
  }

 private:
  std::mutex lock_;
  std::condition_variable ended_;
  bool done_ = false;
  std::thread thread_;
};
