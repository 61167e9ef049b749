// The transform-in-place base (KTransInPlace.h).
#include "Platform/DirectShow/KTransInPlace.h"

// Two nested pins make up a transform-in-place filter. The input pin accepts a type through the
// filter's CheckInputType, passes each received sample to Transform, and delivers that same sample
// downstream through the output pin. The output pin accepts and offers only the major type,
// subtype and format type the input connected with, so the input must connect first. Flushes, new
// segments and end of stream go from the input on to the output. With nothing downstream, samples
// stop at the filter and end of stream is reported to the graph as EC_COMPLETE.
class K_CTransInPlaceFilter::OutputPin final : public K_CBaseOutputPin {
 public:
  OutputPin(K_CTransInPlaceFilter* filter) : K_CBaseOutputPin(filter, u"Output"), filter_(filter) {}
  // The input's type and nothing else: the filter changes samples, not their type.
  K_HRESULT CheckMediaType(const K_CMediaType* mediaType) override;
  K_HRESULT GetMediaType(int position, K_CMediaType* mediaType) override;
  K_HRESULT SetMediaType(const K_CMediaType* mediaType) override {
    return filter_->SetMediaType(K_PINDIR_OUTPUT, mediaType);
  }

 private:
  K_CTransInPlaceFilter* filter_;
};

class K_CTransInPlaceFilter::InputPin final : public K_CBaseInputPin {
 public:
  InputPin(K_CTransInPlaceFilter* filter) : K_CBaseInputPin(filter, u"Input"), filter_(filter) {}
  K_HRESULT CheckMediaType(const K_CMediaType* mediaType) override {
    if (filter_->CheckInputType(mediaType) != K_S_OK) return K_S_FALSE;
    // Connected downstream already (a reconnection upstream): the output's peer must take the type too.
    K_IPin* peer = nullptr;
    // ConnectedTo gives back a referenced peer only on success, which is released after
    // QueryAccept; with no downstream pin, the filter's own check decides.
    if (filter_->output_->ConnectedTo(&peer) != K_S_OK) return K_S_OK;
    const K_HRESULT accepted = peer->QueryAccept(mediaType);
    peer->Release();
    return accepted == K_S_OK ? K_S_OK : K_S_FALSE;
  }
  K_HRESULT SetMediaType(const K_CMediaType* mediaType) override {
    return filter_->SetMediaType(K_PINDIR_INPUT, mediaType);
  }
  K_HRESULT Receive(K_IMediaSample* sample) override {
    // Any result other than S_OK from the base pin means the sample is refused before Transform
    // sees it.
    K_HRESULT hr = K_CBaseInputPin::Receive(sample);
    if (hr != K_S_OK) return hr;
    hr = filter_->Transform(sample);
    // A dropped sample still reports success, so upstream keeps streaming.
    if (hr == K_S_FALSE) return K_S_OK;
    if (hr < 0) {
      filter_->NotifyEvent(K_EC_ERRORABORT, hr, 0);
      return hr;
    }
    // The sample is delivered as-is, changed in place, with no copy or new buffer.
    return filter_->output_->IsConnected() ? filter_->output_->Deliver(sample) : K_S_OK;
  }
  // With its output unconnected the filter is where its stream ends: it tells the graph, as a renderer does.
  K_HRESULT EndOfStream() override {
    if (!IsConnected()) return K_VFW_E_NOT_CONNECTED;
    if (!filter_->output_->IsConnected())
      return filter_->NotifyEvent(K_EC_COMPLETE, K_S_OK, reinterpret_cast<K_LONG_PTR>(static_cast<K_IBaseFilter*>(filter_)));
    return filter_->output_->DeliverEndOfStream();
  }
  K_HRESULT BeginFlush() override {
    // The base pin is flushed before downstream is told, and S_OK is returned whatever the
    // downstream pin answers.
    K_CBaseInputPin::BeginFlush();
    filter_->output_->DeliverBeginFlush();
    return K_S_OK;
  }
  K_HRESULT EndFlush() override {
    K_CBaseInputPin::EndFlush();
    filter_->output_->DeliverEndFlush();
    return K_S_OK;
  }
  K_HRESULT NewSegment(K_REFERENCE_TIME start, K_REFERENCE_TIME stop, double rate) override {
    K_CBaseInputPin::NewSegment(start, stop, rate);
    if (filter_->output_->IsConnected()) filter_->output_->DeliverNewSegment(start, stop, rate);
    return K_S_OK;
  }

 private:
  K_CTransInPlaceFilter* filter_;
};

K_HRESULT K_CTransInPlaceFilter::OutputPin::CheckMediaType(const K_CMediaType* mediaType) {
  InputPin* input = filter_->input_;
  if (!input->IsConnected()) return K_S_FALSE;
  const K_CMediaType& in = input->CurrentMediaType();
  // Only the three type GUIDs are compared; the format block's contents are not.
  return mediaType->majortype == in.majortype && mediaType->subtype == in.subtype &&
                 mediaType->formattype == in.formattype
             ? K_S_OK
             : K_S_FALSE;
}

K_HRESULT K_CTransInPlaceFilter::OutputPin::GetMediaType(int position, K_CMediaType* mediaType) {
  InputPin* input = filter_->input_;
  // Only position 0 exists, and only once the input is connected; before that the output offers
  // nothing.
  if (position != 0 || !input->IsConnected()) return K_VFW_S_NO_MORE_ITEMS;
  *mediaType = input->CurrentMediaType();
  return K_S_OK;
}

K_CTransInPlaceFilter::K_CTransInPlaceFilter(const char*, K_IUnknown* outer, const K_CLSID& classId,
                                             K_HRESULT* result)
    : K_CBaseFilter(classId, outer), input_(new InputPin(this)), output_(new OutputPin(this)) {
  // Pin allocation is the only step here, so the result is always S_OK.
  if (result != nullptr) *result = K_S_OK;
}

K_CTransInPlaceFilter::~K_CTransInPlaceFilter() {
  delete input_;
  delete output_;
}

// By default the filter ignores the type; subclasses override it to learn it.
K_HRESULT K_CTransInPlaceFilter::SetMediaType(K_PIN_DIRECTION, const K_CMediaType*) { return K_S_OK; }

// Index 0 is the input, 1 the output, and any other index gives null, matching GetPinCount's 2.
K_CBasePin* K_CTransInPlaceFilter::GetPin(int n) {
  if (n == 0) return input_;
  return n == 1 ? output_ : nullptr;
}
