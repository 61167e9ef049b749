// The video renderer base (KBaseRenderer.h).
#include "Platform/DirectShow/KBaseRenderer.h"

#include <chrono>
#include <cmath>

#include "Platform/Kernel/KKernel.h"
#include "Platform/Kernel/KKernelInternal.h"
#include "Platform/Kernel/KKernelTest.h"

namespace {

constexpr K_REFERENCE_TIME kClockTick = 10000;                // the clock counts milliseconds
constexpr K_REFERENCE_TIME kLongestWithoutPicture = 1000000;  // a video renderer draws at least every 100 ms

// The layer's clock now, in 100 ns.
K_REFERENCE_TIME ClockNow() { return static_cast<K_REFERENCE_TIME>(K_timeGetTime()) * kClockTick; }

}  // namespace

class K_CBaseRenderer::InputPin final : public K_CBaseInputPin {
 public:
  explicit InputPin(K_CBaseRenderer* filter) : K_CBaseInputPin(filter, u"In"), renderer_(filter) {}

  K_HRESULT CheckMediaType(const K_CMediaType* mediaType) override { return renderer_->CheckMediaType(mediaType); }
  K_HRESULT SetMediaType(const K_CMediaType* mediaType) override { return renderer_->SetMediaType(mediaType); }
  K_HRESULT CompleteConnect(K_IPin* peer) override {
    std::lock_guard<std::mutex> guard(renderer_->FilterLock());
    renderer_->ResetForStream();
    renderer_->fedByGraph_ = peer == nullptr;
    return K_S_OK;
  }
  K_HRESULT BreakConnect() override {
    {
      std::lock_guard<std::mutex> guard(renderer_->FilterLock());
      ++renderer_->stream_;
      renderer_->endPending_ = false;
      renderer_->cueChanged_.notify_all();  // a sample held goes back
    }
    return renderer_->BreakConnect();
  }
  K_HRESULT EndOfStream() override { return renderer_->ReceiveEndOfStream(); }
  // The cue and the end of stream go with the flushed stream; a sample held goes back.
  K_HRESULT BeginFlush() override {
    K_CBaseInputPin::BeginFlush();
    std::lock_guard<std::mutex> guard(renderer_->FilterLock());
    renderer_->cued_ = false;
    renderer_->shown_ = false;
    renderer_->endOfStream_ = false;
    renderer_->completeSent_ = false;
    renderer_->endPending_ = false;
    ++renderer_->stream_;
    renderer_->cueChanged_.notify_all();
    return K_S_OK;
  }
  K_HRESULT Receive(K_IMediaSample* sample) override {
    const K_HRESULT hr = K_CBaseInputPin::Receive(sample);
    if (hr != K_S_OK) return hr;
    // Preroll is there to decode what follows: it is neither drawn nor a cue, and counts in no figure.
    return sample->IsPreroll() == K_S_OK ? K_S_OK : renderer_->ReceiveSample(sample);
  }

 private:
  K_CBaseRenderer* renderer_;
};

K_CBaseRenderer::K_CBaseRenderer(const K_CLSID& classId, const char*, K_IUnknown* outer, K_HRESULT* result)
    : K_CBaseFilter(classId, outer), pin_(new InputPin(this)) {
  KAddClockWatcher(&ClockMoved, this);
  if (result != nullptr) *result = K_S_OK;
}

K_CBaseRenderer::~K_CBaseRenderer() {
  KRemoveClockWatcher(&ClockMoved, this);
  delete pin_;
}

// A sample waiting for its time looks at the clock again (under the lock, so that the move is not missed between
// its look and its wait).
void K_CBaseRenderer::ClockMoved(void* renderer) {
  auto* self = static_cast<K_CBaseRenderer*>(renderer);
  std::lock_guard<std::mutex> guard(self->FilterLock());
  self->cueChanged_.notify_all();
}

K_HRESULT K_CBaseRenderer::SetMediaType(const K_CMediaType*) { return K_S_OK; }
K_HRESULT K_CBaseRenderer::BreakConnect() { return K_S_OK; }

K_HRESULT K_CBaseRenderer::NonDelegatingQueryInterface(const K_IID& iid, void** object) {
  if (object == nullptr) return K_E_POINTER;
  *object = nullptr;
  if (iid == K_IID_IQualityControl)
    *object = static_cast<K_IQualityControl*>(this);
  else if (iid == K_IID_IQualProp)
    *object = static_cast<K_IQualProp*>(this);
  else if (iid == K_IID_IAMovieSetup)
    *object = static_cast<K_IAMovieSetup*>(this);
  else if (iid == K_IID_IMediaFilter)
    *object = static_cast<K_IMediaFilter*>(this);
  else
    return K_CBaseFilter::NonDelegatingQueryInterface(iid, object);
  AddRef();
  return K_S_OK;
}

K_CBasePin* K_CBaseRenderer::GetPin(int n) { return n == 0 ? pin_ : nullptr; }

void K_CBaseRenderer::ResetForStream() {
  endOfStream_ = false;
  completeSent_ = false;
  cued_ = false;
  shown_ = false;
  figures_ = Figures{};
}

K_HRESULT K_CBaseRenderer::Stop() {
  std::lock_guard<std::mutex> guard(FilterLock());
  state_ = K_State_Stopped;
  cued_ = false;
  endPending_ = false;
  ++stream_;  // a sample waiting goes back, even if the filter is paused again before it wakes
  cueChanged_.notify_all();
  return K_S_OK;
}

K_HRESULT K_CBaseRenderer::Pause() {
  std::lock_guard<std::mutex> guard(FilterLock());
  if (state_ == K_State_Stopped)
    ResetForStream();
  else if (state_ == K_State_Running)
    cued_ = shown_;  // the picture last drawn stays on show
  state_ = K_State_Paused;
  cueChanged_.notify_all();
  // The cue comes with the first sample, on the streaming thread.
  return cued_ || endOfStream_ || !pin_->ConnectedLocked() ? K_S_OK : K_S_FALSE;
}

K_HRESULT K_CBaseRenderer::Run(K_REFERENCE_TIME start) {
  bool complete = false;
  {
    std::lock_guard<std::mutex> guard(FilterLock());
    if (state_ == K_State_Stopped) ResetForStream();
    start_ = start;
    state_ = K_State_Running;
    cued_ = false;
    // An end of stream met while paused is told now that the filter runs.
    complete = endOfStream_ && !completeSent_;
    completeSent_ = completeSent_ || complete;
    cueChanged_.notify_all();  // a sample waiting for its time looks at the new start
  }
  if (complete) TellComplete();
  return K_S_OK;
}

K_HRESULT K_CBaseRenderer::GetState(K_DWORD timeoutMilliseconds, K_OAFilterState* state) {
  if (state == nullptr) return K_E_POINTER;
  std::unique_lock<std::mutex> lock(FilterLock());
  const auto settled = [&] { return state_ != K_State_Paused || cued_ || endOfStream_ || !pin_->ConnectedLocked(); };
  if (timeoutMilliseconds == 0xFFFFFFFFu)
    cueChanged_.wait(lock, settled);
  else if (timeoutMilliseconds > 0)
    cueChanged_.wait_for(lock, std::chrono::milliseconds(timeoutMilliseconds), settled);
  *state = state_;
  return settled() ? K_S_OK : K_VFW_S_STATE_INTERMEDIATE;
}

template <typename Woken>
void K_CBaseRenderer::Wait(std::unique_lock<std::mutex>& lock, K_REFERENCE_TIME dueClock, Woken woken) {
  lock.unlock();
  OnWaitStart();
  lock.lock();
  // The clock is in the due millisecond.
  const auto due = [&] { return dueClock >= 0 && ClockNow() + kClockTick > dueClock; };
  waiting_ = true;
  waitDue_ = dueClock;
  waitStart_ = start_;
  while (!woken() && !due()) {
    // The settable clock moves only when moved, and its watcher wakes the wait; the real one by itself.
    if (dueClock < 0 || K_TestIsClockInstalled())
      cueChanged_.wait(lock);
    else
      cueChanged_.wait_for(lock, std::chrono::microseconds((dueClock - ClockNow()) / 10));
  }
  waiting_ = false;
  lock.unlock();
  OnWaitEnd();
  lock.lock();
}

K_HRESULT K_CBaseRenderer::ReceiveSample(K_IMediaSample* sample) {
  K_REFERENCE_TIME start = 0, end = 0;
  const bool timed = sample->GetTime(&start, &end) >= 0;
  std::unique_lock<std::mutex> lock(FilterLock());
  const unsigned stream = stream_;
  ++inFlight_;
  // Dropped by a stop, a disconnection or a flush.
  const auto dropped = [&] { return state_ == K_State_Stopped || !pin_->ConnectedLocked() || stream_ != stream; };
  bool cue = false;
  for (;;) {
    if (dropped()) {
      --inFlight_;
      return K_S_FALSE;
    }
    if (state_ == K_State_Paused) {
      // The first picture is the cue, shown at once; after it the stream waits until the graph runs or stops.
      if (!cued_) {
        cue = true;
        break;
      }
      Wait(lock, -1, [&] { return dropped() || state_ != K_State_Paused || !cued_; });
      continue;
    }
    if (!timed || !clocked_ || fedByGraph_) break;
    const K_REFERENCE_TIME dueClock = start_ + start;
    if (ClockNow() + kClockTick > dueClock) break;
    const K_REFERENCE_TIME runStart = start_;
    Wait(lock, dueClock,
         [&] { return dropped() || state_ != K_State_Running || start_ != runStart || !clocked_; });
  }
  // Late beyond what the clock can tell: the filter's rule says whether it is still drawn.
  const K_REFERENCE_TIME late = timed ? StreamTime() - start : 0;
  const bool judged = !cue && timed && clocked_ && !fedByGraph_ && late >= kClockTick;
  const K_REFERENCE_TIME sinceShown = shown_ ? ClockNow() - shownClock_ : -1;
  lock.unlock();
  const bool draw = !judged || ShouldDrawLateSample(late, end - start, sinceShown);
  const K_HRESULT drawn = draw ? DoRenderSample(sample) : K_S_OK;
  // The cue is shown at once, not at a time of the stream: it counts in no figure.
  if (!cue) RecordSample(timed, start, drawn, !draw);
  lock.lock();
  if (draw && drawn >= 0) {
    shown_ = true;
    shownClock_ = ClockNow();
  }
  if (state_ == K_State_Paused && !cued_) {
    cued_ = true;
    cueChanged_.notify_all();
  }
  // An end of stream that came meanwhile follows the last sample.
  bool complete = false;
  if (--inFlight_ == 0 && endPending_ && stream_ == stream) {
    endPending_ = false;
    complete = TakeEndOfStream();
  }
  lock.unlock();
  if (complete) TellComplete();
  return drawn;
}

bool K_CBaseRenderer::TakeEndOfStream() {
  endOfStream_ = true;
  const bool complete = state_ == K_State_Running && !completeSent_;
  completeSent_ = completeSent_ || complete;
  cueChanged_.notify_all();
  return complete;
}

void K_CBaseRenderer::TellComplete() {
  NotifyEvent(K_EC_COMPLETE, K_S_OK, reinterpret_cast<K_LONG_PTR>(static_cast<K_IBaseFilter*>(this)));
}

K_HRESULT K_CBaseRenderer::ReceiveEndOfStream() {
  bool complete;
  {
    std::lock_guard<std::mutex> guard(FilterLock());
    if (!pin_->ConnectedLocked()) return K_VFW_E_NOT_CONNECTED;
    if (state_ == K_State_Stopped) return K_S_OK;  // nothing streams while stopped
    if (inFlight_ > 0) {
      endPending_ = true;  // taken once the sample in Receive is done
      return K_S_OK;
    }
    complete = TakeEndOfStream();
  }
  if (complete) TellComplete();
  return K_S_OK;
}

K_REFERENCE_TIME K_CBaseRenderer::StreamTime() const { return ClockNow() - start_; }

bool K_CBaseRenderer::ShouldDrawLateSample(K_REFERENCE_TIME, K_REFERENCE_TIME, K_REFERENCE_TIME) { return true; }

bool K_CBaseVideoRenderer::ShouldDrawLateSample(K_REFERENCE_TIME late, K_REFERENCE_TIME span,
                                                K_REFERENCE_TIME sinceShown) {
  const bool passed = span > 0 && late >= span;
  return !passed || sinceShown < 0 || sinceShown >= kLongestWithoutPicture;
}

void K_CBaseRenderer::RecordSample(bool timed, K_REFERENCE_TIME due, K_HRESULT drawn, bool lateDrop) {
  K_IQualityControl* sink = nullptr;
  K_Quality quality{};
  {
    std::lock_guard<std::mutex> guard(FilterLock());
    Figures& f = figures_;
    if (drawn < 0 || lateDrop) ++f.Dropped;
    if (drawn < 0) return;
    const K_REFERENCE_TIME now = StreamTime();
    const K_REFERENCE_TIME late = timed ? now - due : 0;
    if (!lateDrop) {
      if (f.Drawn > 0) {
        const double gap = static_cast<double>(now - f.LastDrawn) / 10000.0;
        f.GapSum += gap;
        f.GapSquares += gap * gap;
      }
      f.LastDrawn = now;
      ++f.Drawn;
      const double lateMs = static_cast<double>(late) / 10000.0;
      f.LateSum += lateMs;
      f.LateSquares += lateMs * lateMs;
    }
    sink = sink_;
    quality = {late > 0 ? K_Flood : K_Famine, 1000, late, due};
  }
  if (sink != nullptr) sink->Notify(this, quality);
}

K_HRESULT K_CBaseRenderer::Notify(K_IBaseFilter* self, K_Quality quality) {
  K_IQualityControl* sink;
  {
    std::lock_guard<std::mutex> guard(FilterLock());
    sink = sink_;
  }
  return sink != nullptr ? sink->Notify(self, quality) : K_E_FAIL;
}

K_HRESULT K_CBaseRenderer::SetSink(K_IQualityControl* sink) {
  std::lock_guard<std::mutex> guard(FilterLock());
  sink_ = sink;
  return K_S_OK;
}

namespace {

// The deviation of values from their sum and sum of squares, rounded to whole units.
int Deviation(double sum, double squares, int count) {
  if (count <= 0) return 0;
  const double mean = sum / count;
  const double variance = squares / count - mean * mean;
  return static_cast<int>(std::lround(variance > 0 ? std::sqrt(variance) : 0.0));
}

}  // namespace

K_HRESULT K_CBaseRenderer::get_FramesDroppedInRenderer(int* frames) {
  if (frames == nullptr) return K_E_POINTER;
  std::lock_guard<std::mutex> guard(FilterLock());
  *frames = figures_.Dropped;
  return K_S_OK;
}

K_HRESULT K_CBaseRenderer::get_FramesDrawn(int* frames) {
  if (frames == nullptr) return K_E_POINTER;
  std::lock_guard<std::mutex> guard(FilterLock());
  *frames = figures_.Drawn;
  return K_S_OK;
}

K_HRESULT K_CBaseRenderer::get_AvgFrameRate(int* hundredthsPerSecond) {
  if (hundredthsPerSecond == nullptr) return K_E_POINTER;
  std::lock_guard<std::mutex> guard(FilterLock());
  const int gaps = figures_.Drawn - 1;
  *hundredthsPerSecond =
      gaps > 0 && figures_.GapSum > 0 ? static_cast<int>(std::lround(100000.0 * gaps / figures_.GapSum)) : 0;
  return K_S_OK;
}

K_HRESULT K_CBaseRenderer::get_Jitter(int* milliseconds) {
  if (milliseconds == nullptr) return K_E_POINTER;
  std::lock_guard<std::mutex> guard(FilterLock());
  *milliseconds = Deviation(figures_.GapSum, figures_.GapSquares, figures_.Drawn - 1);
  return K_S_OK;
}

K_HRESULT K_CBaseRenderer::get_AvgSyncOffset(int* milliseconds) {
  if (milliseconds == nullptr) return K_E_POINTER;
  std::lock_guard<std::mutex> guard(FilterLock());
  *milliseconds = figures_.Drawn > 0 ? static_cast<int>(std::lround(figures_.LateSum / figures_.Drawn)) : 0;
  return K_S_OK;
}

K_HRESULT K_CBaseRenderer::get_DevSyncOffset(int* milliseconds) {
  if (milliseconds == nullptr) return K_E_POINTER;
  std::lock_guard<std::mutex> guard(FilterLock());
  *milliseconds = Deviation(figures_.LateSum, figures_.LateSquares, figures_.Drawn);
  return K_S_OK;
}

bool K_CBaseRenderer::IsConnected() { return pin_->IsConnected(); }

K_HRESULT K_CBaseRenderer::SetSyncSource(K_IUnknown* clock) {
  std::lock_guard<std::mutex> guard(FilterLock());
  clocked_ = clock != nullptr;
  cueChanged_.notify_all();  // a sample waiting for its time goes at once without a clock
  return K_S_OK;
}

bool K_CBaseRenderer::HasClock() {
  std::lock_guard<std::mutex> guard(FilterLock());
  return clocked_;
}

bool K_CBaseRenderer::IsSettled() {
  std::lock_guard<std::mutex> guard(FilterLock());
  if (!pin_->ConnectedLocked() || state_ == K_State_Stopped || endOfStream_) return true;
  if (state_ == K_State_Paused) return cued_;
  return waiting_ && waitDue_ >= 0 && clocked_ && start_ == waitStart_ && ClockNow() + kClockTick <= waitDue_;
}

bool K_CBaseRenderer::HasEndOfStream() {
  std::lock_guard<std::mutex> guard(FilterLock());
  return endOfStream_;
}
