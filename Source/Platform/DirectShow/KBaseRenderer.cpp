// The video renderer base (KBaseRenderer.h).
#include "Platform/DirectShow/KBaseRenderer.h"

#include <cmath>
#include <new>

#include "Platform/Kernel/KKernel.h"

class K_CBaseRenderer::InputPin final : public K_IPin, public K_IMemInputPin {
 public:
  explicit InputPin(K_CBaseRenderer* filter) : filter_(filter) {}

  // The pin lives and dies with its filter: its references are the filter's.
  K_HRESULT QueryInterface(const K_IID& iid, void** object) override {
    if (object == nullptr) return K_E_POINTER;
    *object = nullptr;
    if (iid == K_IID_IUnknown || iid == K_IID_IPin)
      *object = static_cast<K_IPin*>(this);
    else if (iid == K_IID_IMemInputPin)
      *object = static_cast<K_IMemInputPin*>(this);
    else
      return K_E_NOINTERFACE;
    AddRef();
    return K_S_OK;
  }
  K_ULONG AddRef() override { return filter_->AddRef(); }
  K_ULONG Release() override { return filter_->Release(); }

  K_HRESULT ReceiveConnection(K_IPin*, const K_AM_MEDIA_TYPE* mediaType) override {
    if (mediaType == nullptr) return K_E_POINTER;
    {
      std::lock_guard<std::mutex> guard(filter_->lock_);
      if (filter_->connected_) return K_VFW_E_ALREADY_CONNECTED;
    }
    if (filter_->CheckMediaType(mediaType) != K_S_OK) return K_VFW_E_TYPE_NOT_ACCEPTED;
    const K_HRESULT hr = filter_->SetMediaType(mediaType);
    if (hr < 0) return hr;
    std::lock_guard<std::mutex> guard(filter_->lock_);
    filter_->connected_ = true;
    filter_->endOfStream_ = false;
    filter_->figures_ = Figures{};
    return K_S_OK;
  }
  K_HRESULT Disconnect() override {
    std::lock_guard<std::mutex> guard(filter_->lock_);
    if (!filter_->connected_) return K_S_FALSE;
    filter_->connected_ = false;
    return K_S_OK;
  }
  K_HRESULT QueryAccept(const K_AM_MEDIA_TYPE* mediaType) override {
    if (mediaType == nullptr) return K_E_POINTER;
    return filter_->CheckMediaType(mediaType) == K_S_OK ? K_S_OK : K_S_FALSE;
  }
  K_HRESULT QueryDirection(K_PIN_DIRECTION* direction) override {
    if (direction == nullptr) return K_E_POINTER;
    *direction = K_PINDIR_INPUT;
    return K_S_OK;
  }
  K_HRESULT EndOfStream() override {
    std::lock_guard<std::mutex> guard(filter_->lock_);
    filter_->endOfStream_ = true;
    return K_S_OK;
  }

  K_HRESULT Receive(K_IMediaSample* sample) override {
    if (sample == nullptr) return K_E_POINTER;
    {
      std::lock_guard<std::mutex> guard(filter_->lock_);
      if (!filter_->connected_) return K_VFW_E_NOT_CONNECTED;
      if (filter_->state_ == K_State_Stopped) return K_VFW_E_WRONG_STATE;
    }
    const K_HRESULT drawn = filter_->DoRenderSample(sample);
    filter_->RecordSample(sample, drawn);
    return drawn;
  }

 private:
  K_CBaseRenderer* filter_;
};

K_CBaseRenderer::K_CBaseRenderer(const K_CLSID& classId, const char*, K_IUnknown* outer, K_HRESULT* result)
    : classId_(classId),
      outer_(outer),
      pin_(new InputPin(this)) {
  if (result != nullptr) *result = K_S_OK;
}

K_CBaseRenderer::~K_CBaseRenderer() { delete pin_; }

K_HRESULT K_CBaseRenderer::SetMediaType(const K_CMediaType*) { return K_S_OK; }

K_HRESULT K_CBaseRenderer::QueryInterface(const K_IID& iid, void** object) {
  return outer_ != nullptr ? outer_->QueryInterface(iid, object) : NonDelegatingQueryInterface(iid, object);
}
K_ULONG K_CBaseRenderer::AddRef() { return outer_ != nullptr ? outer_->AddRef() : NonDelegatingAddRef(); }
K_ULONG K_CBaseRenderer::Release() { return outer_ != nullptr ? outer_->Release() : NonDelegatingRelease(); }

K_HRESULT K_CBaseRenderer::NonDelegatingQueryInterface(const K_IID& iid, void** object) {
  if (object == nullptr) return K_E_POINTER;
  *object = nullptr;
  // Not aggregated, the filter's IUnknown is its IBaseFilter; aggregated, the outer object's QueryInterface answers
  // IUnknown itself and asks here for the rest.
  if (iid == K_IID_IUnknown || iid == K_IID_IBaseFilter)
    *object = static_cast<K_IBaseFilter*>(this);
  else if (iid == K_IID_IQualityControl)
    *object = static_cast<K_IQualityControl*>(this);
  else if (iid == K_IID_IQualProp)
    *object = static_cast<K_IQualProp*>(this);
  else if (iid == K_IID_IAMovieSetup)
    *object = static_cast<K_IAMovieSetup*>(this);
  else
    return K_E_NOINTERFACE;
  AddRef();
  return K_S_OK;
}
K_ULONG K_CBaseRenderer::NonDelegatingAddRef() { return ++references_; }
K_ULONG K_CBaseRenderer::NonDelegatingRelease() {
  const K_ULONG left = --references_;
  if (left == 0) delete this;
  return left;
}

K_HRESULT K_CBaseRenderer::GetClassID(K_CLSID* classId) {
  if (classId == nullptr) return K_E_POINTER;
  *classId = classId_;
  return K_S_OK;
}

K_HRESULT K_CBaseRenderer::Stop() {
  std::lock_guard<std::mutex> guard(lock_);
  state_ = K_State_Stopped;
  return K_S_OK;
}
K_HRESULT K_CBaseRenderer::Pause() {
  std::lock_guard<std::mutex> guard(lock_);
  state_ = K_State_Paused;
  return K_S_OK;
}
K_HRESULT K_CBaseRenderer::Run(K_REFERENCE_TIME start) {
  std::lock_guard<std::mutex> guard(lock_);
  if (state_ == K_State_Stopped) {
    endOfStream_ = false;
    figures_ = Figures{};
  }
  start_ = start;
  state_ = K_State_Running;
  return K_S_OK;
}
K_HRESULT K_CBaseRenderer::GetState(K_DWORD, K_OAFilterState* state) {
  if (state == nullptr) return K_E_POINTER;
  std::lock_guard<std::mutex> guard(lock_);
  *state = state_;
  return K_S_OK;
}

K_HRESULT K_CBaseRenderer::FindPin(const K_WCHAR* id, K_IPin** pin) {
  if (id == nullptr || pin == nullptr) return K_E_POINTER;
  *pin = nullptr;
  if (!(id[0] == u'I' && id[1] == u'n' && id[2] == 0)) return K_VFW_E_NOT_FOUND;
  *pin = pin_;
  pin_->AddRef();
  return K_S_OK;
}

K_HRESULT K_CBaseRenderer::EnumPins(K_IEnumPins** pins) {
  K_IPin* pin = pin_;
  return KPinEnumerator::Make(static_cast<K_IBaseFilter*>(this), &pin, 1, pins);
}

K_HRESULT K_CBaseRenderer::JoinFilterGraph(K_IGraphBuilder* graph, const K_WCHAR*) {
  std::lock_guard<std::mutex> guard(lock_);
  graph_ = graph;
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
    std::lock_guard<std::mutex> guard(lock_);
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
    std::lock_guard<std::mutex> guard(lock_);
    sink = sink_;
  }
  return sink != nullptr ? sink->Notify(self, quality) : K_E_FAIL;
}

K_HRESULT K_CBaseRenderer::SetSink(K_IQualityControl* sink) {
  std::lock_guard<std::mutex> guard(lock_);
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
  std::lock_guard<std::mutex> guard(lock_);
  *frames = figures_.Dropped;
  return K_S_OK;
}

K_HRESULT K_CBaseRenderer::get_FramesDrawn(int* frames) {
  if (frames == nullptr) return K_E_POINTER;
  std::lock_guard<std::mutex> guard(lock_);
  *frames = figures_.Drawn;
  return K_S_OK;
}

K_HRESULT K_CBaseRenderer::get_AvgFrameRate(int* hundredthsPerSecond) {
  if (hundredthsPerSecond == nullptr) return K_E_POINTER;
  std::lock_guard<std::mutex> guard(lock_);
  const int gaps = figures_.Drawn - 1;
  *hundredthsPerSecond =
      gaps > 0 && figures_.GapSum > 0 ? static_cast<int>(std::lround(100000.0 * gaps / figures_.GapSum)) : 0;
  return K_S_OK;
}

K_HRESULT K_CBaseRenderer::get_Jitter(int* milliseconds) {
  if (milliseconds == nullptr) return K_E_POINTER;
  std::lock_guard<std::mutex> guard(lock_);
  *milliseconds = Deviation(figures_.GapSum, figures_.GapSquares, figures_.Drawn - 1);
  return K_S_OK;
}

K_HRESULT K_CBaseRenderer::get_AvgSyncOffset(int* milliseconds) {
  if (milliseconds == nullptr) return K_E_POINTER;
  std::lock_guard<std::mutex> guard(lock_);
  *milliseconds = figures_.Drawn > 0 ? static_cast<int>(std::lround(figures_.LateSum / figures_.Drawn)) : 0;
  return K_S_OK;
}

K_HRESULT K_CBaseRenderer::get_DevSyncOffset(int* milliseconds) {
  if (milliseconds == nullptr) return K_E_POINTER;
  std::lock_guard<std::mutex> guard(lock_);
  *milliseconds = Deviation(figures_.LateSum, figures_.LateSquares, figures_.Drawn);
  return K_S_OK;
}

bool K_CBaseRenderer::IsConnected() {
  std::lock_guard<std::mutex> guard(lock_);
  return connected_;
}

bool K_CBaseRenderer::HasEndOfStream() {
  std::lock_guard<std::mutex> guard(lock_);
  return endOfStream_;
}

K_HRESULT KPinEnumerator::Make(K_IUnknown* filter, K_IPin* const* pins, int count, K_IEnumPins** result) {
  if (result == nullptr) return K_E_POINTER;
  *result = nullptr;
  if (count < 0 || count > 4) return K_E_INVALIDARG;
  auto* made = new (std::nothrow) KPinEnumerator;
  if (made == nullptr) return K_E_OUTOFMEMORY;
  made->filter_ = filter;
  filter->AddRef();
  for (int i = 0; i < count; ++i) made->pins_[i] = pins[i];
  made->count_ = count;
  *result = made;
  return K_S_OK;
}

K_HRESULT KPinEnumerator::QueryInterface(const K_IID& iid, void** object) {
  if (object == nullptr) return K_E_POINTER;
  *object = nullptr;
  if (iid != K_IID_IUnknown) return K_E_NOINTERFACE;
  *object = static_cast<K_IEnumPins*>(this);
  AddRef();
  return K_S_OK;
}

K_ULONG KPinEnumerator::Release() {
  const K_ULONG left = --references_;
  if (left == 0) {
    filter_->Release();
    delete this;
  }
  return left;
}

K_HRESULT KPinEnumerator::Next(K_ULONG count, K_IPin** pins, K_ULONG* fetched) {
  if (pins == nullptr) return K_E_POINTER;
  K_ULONG given = 0;
  while (given < count && next_ < count_) {
    pins[given] = pins_[next_++];
    pins[given++]->AddRef();
  }
  if (fetched != nullptr) *fetched = given;
  return given == count ? K_S_OK : K_S_FALSE;
}
