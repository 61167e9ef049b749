// The video renderer base (KBaseRenderer.h).
#include "Platform/DirectShow/KBaseRenderer.h"

#include <chrono>
#include <cmath>

#include "Platform/Kernel/KKernel.h"

class K_CBaseRenderer::InputPin final : public K_CBaseInputPin {
 public:
  explicit InputPin(K_CBaseRenderer* filter) : K_CBaseInputPin(filter, u"In"), renderer_(filter) {}

  K_HRESULT CheckMediaType(const K_CMediaType* mediaType) override { return renderer_->CheckMediaType(mediaType); }
  K_HRESULT SetMediaType(const K_CMediaType* mediaType) override { return renderer_->SetMediaType(mediaType); }
  K_HRESULT CompleteConnect(K_IPin*) override {
    std::lock_guard<std::mutex> guard(renderer_->FilterLock());
    renderer_->ResetForStream();
    return K_S_OK;
  }
  K_HRESULT BreakConnect() override {
    std::lock_guard<std::mutex> guard(renderer_->FilterLock());
    renderer_->cueChanged_.notify_all();  // a sample held goes back
    return K_S_OK;
  }
  K_HRESULT EndOfStream() override { return renderer_->ReceiveEndOfStream(); }
  // The cue and the end of stream go with the flushed stream; a sample held goes back.
  K_HRESULT BeginFlush() override {
    K_CBaseInputPin::BeginFlush();
    std::lock_guard<std::mutex> guard(renderer_->FilterLock());
    renderer_->cued_ = false;
    renderer_->endOfStream_ = false;
    renderer_->completeSent_ = false;
    ++renderer_->flushes_;
    renderer_->cueChanged_.notify_all();
    return K_S_OK;
  }
  K_HRESULT Receive(K_IMediaSample* sample) override {
    const K_HRESULT hr = K_CBaseInputPin::Receive(sample);
    return hr != K_S_OK ? hr : renderer_->ReceiveSample(sample);
  }

 private:
  K_CBaseRenderer* renderer_;
};

K_CBaseRenderer::K_CBaseRenderer(const K_CLSID& classId, const char*, K_IUnknown* outer, K_HRESULT* result)
    : K_CBaseFilter(classId, outer), pin_(new InputPin(this)) {
  if (result != nullptr) *result = K_S_OK;
}

K_CBaseRenderer::~K_CBaseRenderer() { delete pin_; }

K_HRESULT K_CBaseRenderer::SetMediaType(const K_CMediaType*) { return K_S_OK; }

K_HRESULT K_CBaseRenderer::NonDelegatingQueryInterface(const K_IID& iid, void** object) {
  if (object == nullptr) return K_E_POINTER;
  *object = nullptr;
  if (iid == K_IID_IQualityControl)
    *object = static_cast<K_IQualityControl*>(this);
  else if (iid == K_IID_IQualProp)
    *object = static_cast<K_IQualProp*>(this);
  else if (iid == K_IID_IAMovieSetup)
    *object = static_cast<K_IAMovieSetup*>(this);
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
  figures_ = Figures{};
}

K_HRESULT K_CBaseRenderer::Stop() {
  std::lock_guard<std::mutex> guard(FilterLock());
  state_ = K_State_Stopped;
  cued_ = false;
  cueChanged_.notify_all();
  return K_S_OK;
}

K_HRESULT K_CBaseRenderer::Pause() {
  std::lock_guard<std::mutex> guard(FilterLock());
  if (state_ == K_State_Stopped)
    ResetForStream();
  else if (state_ == K_State_Running)
    cued_ = figures_.Drawn > 0;  // the picture last drawn stays on show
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
    cueChanged_.notify_all();
  }
  if (complete) NotifyEvent(K_EC_COMPLETE, K_S_OK, reinterpret_cast<K_LONG_PTR>(static_cast<K_IBaseFilter*>(this)));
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

K_HRESULT K_CBaseRenderer::ReceiveSample(K_IMediaSample* sample) {
  std::unique_lock<std::mutex> lock(FilterLock());
  const unsigned flushes = flushes_;
  if (state_ == K_State_Paused && cued_) {
    // Held: the upstream filter waits with it until the graph runs or stops.
    lock.unlock();
    OnWaitStart();
    lock.lock();
    cueChanged_.wait(lock, [&] {
      return state_ != K_State_Paused || !cued_ || !pin_->ConnectedLocked() || flushes_ != flushes;
    });
    lock.unlock();
    OnWaitEnd();
    lock.lock();
  }
  // Dropped by a stop, a disconnection or a flush.
  if (state_ == K_State_Stopped || !pin_->ConnectedLocked() || flushes_ != flushes) return K_S_FALSE;
  lock.unlock();
  const K_HRESULT drawn = DoRenderSample(sample);
  RecordSample(sample, drawn);
  lock.lock();
  if (state_ == K_State_Paused && !cued_) {
    cued_ = true;
    cueChanged_.notify_all();
  }
  return drawn;
}

K_HRESULT K_CBaseRenderer::ReceiveEndOfStream() {
  bool complete = false;
  {
    std::lock_guard<std::mutex> guard(FilterLock());
    if (!pin_->ConnectedLocked()) return K_VFW_E_NOT_CONNECTED;
    if (state_ == K_State_Stopped) return K_S_OK;  // nothing streams while stopped
    endOfStream_ = true;
    complete = state_ == K_State_Running && !completeSent_;
    completeSent_ = completeSent_ || complete;
    cueChanged_.notify_all();
  }
  if (complete) NotifyEvent(K_EC_COMPLETE, K_S_OK, reinterpret_cast<K_LONG_PTR>(static_cast<K_IBaseFilter*>(this)));
  return K_S_OK;
}

K_REFERENCE_TIME K_CBaseRenderer::StreamTime() const {
  return static_cast<K_REFERENCE_TIME>(K_timeGetTime()) * 10000 - start_;
}

void K_CBaseRenderer::RecordSample(K_IMediaSample* sample, K_HRESULT drawn) {
  K_REFERENCE_TIME due = 0, end = 0;
  const bool timed = sample->GetTime(&due, &end) >= 0;
  K_IQualityControl* sink = nullptr;
  K_Quality quality{};
  {
    std::lock_guard<std::mutex> guard(FilterLock());
    Figures& f = figures_;
    if (drawn < 0) {
      ++f.Dropped;
      return;
    }
    const K_REFERENCE_TIME now = StreamTime();
    if (f.Drawn > 0) {
      const double gap = static_cast<double>(now - f.LastDrawn) / 10000.0;
      f.GapSum += gap;
      f.GapSquares += gap * gap;
    }
    f.LastDrawn = now;
    ++f.Drawn;
    const K_REFERENCE_TIME late = timed ? now - due : 0;
    const double lateMs = static_cast<double>(late) / 10000.0;
    f.LateSum += lateMs;
    f.LateSquares += lateMs * lateMs;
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

bool K_CBaseRenderer::HasEndOfStream() {
  std::lock_guard<std::mutex> guard(FilterLock());
  return endOfStream_;
}
