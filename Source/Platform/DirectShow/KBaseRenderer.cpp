// The video renderer base (KBaseRenderer.h).
#include "Platform/DirectShow/KBaseRenderer.h"

#include <new>

class K_CBaseVideoRenderer::InputPin final : public K_IPin, public K_IMemInputPin {
 public:
  explicit InputPin(K_CBaseVideoRenderer* filter) : filter_(filter) {}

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
    return filter_->DoRenderSample(sample);
  }

 private:
  K_CBaseVideoRenderer* filter_;
};

K_CBaseVideoRenderer::K_CBaseVideoRenderer(const K_CLSID& classId, const char*, K_IUnknown* outer, K_HRESULT* result)
    : classId_(classId),
      outer_(outer),
      pin_(new InputPin(this)) {
  if (result != nullptr) *result = K_S_OK;
}

K_CBaseVideoRenderer::~K_CBaseVideoRenderer() { delete pin_; }

K_HRESULT K_CBaseVideoRenderer::SetMediaType(const K_CMediaType*) { return K_S_OK; }

K_HRESULT K_CBaseVideoRenderer::QueryInterface(const K_IID& iid, void** object) {
  return outer_ != nullptr ? outer_->QueryInterface(iid, object) : NonDelegatingQueryInterface(iid, object);
}
K_ULONG K_CBaseVideoRenderer::AddRef() { return outer_ != nullptr ? outer_->AddRef() : NonDelegatingAddRef(); }
K_ULONG K_CBaseVideoRenderer::Release() { return outer_ != nullptr ? outer_->Release() : NonDelegatingRelease(); }

K_HRESULT K_CBaseVideoRenderer::NonDelegatingQueryInterface(const K_IID& iid, void** object) {
  if (object == nullptr) return K_E_POINTER;
  *object = nullptr;
  // Not aggregated, the filter's IUnknown is its IBaseFilter; aggregated, the outer object's QueryInterface answers
  // IUnknown itself and asks here for the rest.
  if (iid != K_IID_IUnknown && iid != K_IID_IBaseFilter) return K_E_NOINTERFACE;
  *object = static_cast<K_IBaseFilter*>(this);
  AddRef();
  return K_S_OK;
}
K_ULONG K_CBaseVideoRenderer::NonDelegatingAddRef() { return ++references_; }
K_ULONG K_CBaseVideoRenderer::NonDelegatingRelease() {
  const K_ULONG left = --references_;
  if (left == 0) delete this;
  return left;
}

K_HRESULT K_CBaseVideoRenderer::GetClassID(K_CLSID* classId) {
  if (classId == nullptr) return K_E_POINTER;
  *classId = classId_;
  return K_S_OK;
}

K_HRESULT K_CBaseVideoRenderer::Stop() {
  std::lock_guard<std::mutex> guard(lock_);
  state_ = K_State_Stopped;
  return K_S_OK;
}
K_HRESULT K_CBaseVideoRenderer::Pause() {
  std::lock_guard<std::mutex> guard(lock_);
  state_ = K_State_Paused;
  return K_S_OK;
}
K_HRESULT K_CBaseVideoRenderer::Run(K_REFERENCE_TIME) {
  std::lock_guard<std::mutex> guard(lock_);
  if (state_ == K_State_Stopped) endOfStream_ = false;
  state_ = K_State_Running;
  return K_S_OK;
}
K_HRESULT K_CBaseVideoRenderer::GetState(K_DWORD, K_OAFilterState* state) {
  if (state == nullptr) return K_E_POINTER;
  std::lock_guard<std::mutex> guard(lock_);
  *state = state_;
  return K_S_OK;
}

K_HRESULT K_CBaseVideoRenderer::FindPin(const K_WCHAR* id, K_IPin** pin) {
  if (id == nullptr || pin == nullptr) return K_E_POINTER;
  *pin = nullptr;
  if (!(id[0] == u'I' && id[1] == u'n' && id[2] == 0)) return K_VFW_E_NOT_FOUND;
  *pin = pin_;
  pin_->AddRef();
  return K_S_OK;
}

K_HRESULT K_CBaseVideoRenderer::JoinFilterGraph(K_IGraphBuilder* graph, const K_WCHAR*) {
  std::lock_guard<std::mutex> guard(lock_);
  graph_ = graph;
  return K_S_OK;
}

bool K_CBaseVideoRenderer::IsConnected() {
  std::lock_guard<std::mutex> guard(lock_);
  return connected_;
}

bool K_CBaseVideoRenderer::HasEndOfStream() {
  std::lock_guard<std::mutex> guard(lock_);
  return endOfStream_;
}
