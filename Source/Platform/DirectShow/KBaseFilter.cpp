// The filter and pin bases (KBaseFilter.h) and the media-type helpers.
#include "Platform/DirectShow/KBaseFilter.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <system_error>
#include <utility>

#include "Platform/DirectShow/KMemAllocator.h"

namespace {

constexpr K_GUID kNullGuid = {};

// Compares two null-terminated wide names exactly, case included: it walks while both agree and
// the first has not ended, then the names match only if both stop on the terminator. Example:
// "Output" against "Out" agrees on O, u and t, then 'p' meets 0, so they differ.
bool SameName(const K_WCHAR* a, const K_WCHAR* b) {
  while (*a != 0 && *a == *b) ++a, ++b;
  return *a == *b;
}

// A type that leaves its major type, subtype or format type open lets the pin choose among its own types.
bool FullySpecified(const K_AM_MEDIA_TYPE* type) {
  // Checked only when Connect is given a type; a type with all three fields set goes straight to
  // TryType and the pin's own list is never consulted.
  return type->majortype != kNullGuid && type->subtype != kNullGuid && type->formattype != kNullGuid;
}

// Whether `type` fits what `wanted` names (its null fields match anything).
bool Fits(const K_AM_MEDIA_TYPE& type, const K_AM_MEDIA_TYPE* wanted) {
  // A null `wanted` is how Connect passes no type at all, so every type the pin proposes fits.
  if (wanted == nullptr) return true;
  return (wanted->majortype == kNullGuid || wanted->majortype == type.majortype) &&
         (wanted->subtype == kNullGuid || wanted->subtype == type.subtype) &&
         (wanted->formattype == kNullGuid || wanted->formattype == type.formattype);
}

}  // namespace

// Frees only what the type owns, which is the format block and the pUnk reference. The GUIDs and
// other fields stay as they are, and the pointers and size are cleared so the type no longer names
// the freed block.
void K_FreeMediaType(K_AM_MEDIA_TYPE* mediaType) {
  if (mediaType == nullptr) return;
  K_CoTaskMemFree(mediaType->pbFormat);
  mediaType->pbFormat = nullptr;
  mediaType->cbFormat = 0;
  if (mediaType->pUnk != nullptr) mediaType->pUnk->Release();
  mediaType->pUnk = nullptr;
}

// Deep-copies the format block into a fresh task-memory allocation. pUnk is not carried over, so
// the copy holds no reference. The target's old contents are overwritten without being freed;
// Attach copies into an empty local for that reason.
K_HRESULT K_CopyMediaType(K_AM_MEDIA_TYPE* target, const K_AM_MEDIA_TYPE* source) {
  if (target == nullptr || source == nullptr) return K_E_POINTER;
  *target = *source;
  target->pUnk = nullptr;
  target->pbFormat = nullptr;
  // A size with no block, or a block with no size, gives a copy with no format: cbFormat 0 and
  // pbFormat null.
  if (source->cbFormat == 0 || source->pbFormat == nullptr) {
    target->cbFormat = 0;
    return K_S_OK;
  }
  target->pbFormat = static_cast<K_BYTE*>(K_CoTaskMemAlloc(source->cbFormat));
  // On a failed allocation the target keeps the source's GUIDs but has no format, and the caller
  // gets K_E_OUTOFMEMORY.
  if (target->pbFormat == nullptr) {
    target->cbFormat = 0;
    return K_E_OUTOFMEMORY;
  }
  std::memcpy(target->pbFormat, source->pbFormat, source->cbFormat);
  return K_S_OK;
}

// --- K_CBaseFilter ---

K_CBaseFilter::K_CBaseFilter(const K_CLSID& classId, K_IUnknown* outer) : classId_(classId), outer_(outer) {}

K_CBaseFilter::~K_CBaseFilter() = default;

// Aggregated, all three IUnknown calls go to the outer object, so the filter's identity and
// lifetime are the outer's. Not aggregated, they go to the NonDelegating set.
K_HRESULT K_CBaseFilter::QueryInterface(const K_IID& iid, void** object) {
  return outer_ != nullptr ? outer_->QueryInterface(iid, object) : NonDelegatingQueryInterface(iid, object);
}
K_ULONG K_CBaseFilter::AddRef() { return outer_ != nullptr ? outer_->AddRef() : NonDelegatingAddRef(); }
K_ULONG K_CBaseFilter::Release() { return outer_ != nullptr ? outer_->Release() : NonDelegatingRelease(); }

K_HRESULT K_CBaseFilter::NonDelegatingQueryInterface(const K_IID& iid, void** object) {
  if (object == nullptr) return K_E_POINTER;
  *object = nullptr;
  // Not aggregated, the filter's IUnknown is its IBaseFilter; aggregated, the outer object's QueryInterface answers
  // IUnknown itself and asks here for the rest.
  if (iid != K_IID_IUnknown && iid != K_IID_IBaseFilter) return K_E_NOINTERFACE;
  *object = static_cast<K_IBaseFilter*>(this);
  // Goes through AddRef, not NonDelegatingAddRef: when aggregated, the interface handed out counts
  // against the outer object, since its holder will Release through it.
  AddRef();
  return K_S_OK;
}
K_ULONG K_CBaseFilter::NonDelegatingAddRef() { return ++references_; }
K_ULONG K_CBaseFilter::NonDelegatingRelease() {
  const K_ULONG left = --references_;
  // `left` is taken before the delete, so the return reads no member of the destroyed filter.
  if (left == 0) delete this;
  return left;
}

K_HRESULT K_CBaseFilter::GetClassID(K_CLSID* classId) {
  if (classId == nullptr) return K_E_POINTER;
  *classId = classId_;
  return K_S_OK;
}

// The state is switched under the lock, but the pins are stopped outside it, since pin methods
// take this same non-recursive mutex. Only a change from Paused or Running reaches the pins, so a
// second Stop leaves them alone.
K_HRESULT K_CBaseFilter::Stop() {
  K_OAFilterState was;
  {
    std::lock_guard<std::mutex> guard(lock_);
    was = state_;
    state_ = K_State_Stopped;
  }
  if (was != K_State_Stopped) SetPinsActive(false);
  return K_S_OK;
}
K_HRESULT K_CBaseFilter::Pause() {
  // Pins are activated only when leaving Stopped; from Running, Pause only changes the state. If
  // activation fails, the state stays as it was and SetPinsActive has already put the pins back.
  if (State() == K_State_Stopped) {
    const K_HRESULT hr = SetPinsActive(true);
    if (hr < 0) return hr;
  }
  std::lock_guard<std::mutex> guard(lock_);
  state_ = K_State_Paused;
  return K_S_OK;
}
K_HRESULT K_CBaseFilter::Run(K_REFERENCE_TIME start) {
  if (State() == K_State_Stopped) {
    const K_HRESULT hr = SetPinsActive(true);
    if (hr < 0) return hr;
  }
  std::lock_guard<std::mutex> guard(lock_);
  // `start_` is the reference time passed to Run, read back through StartTime.
  start_ = start;
  state_ = K_State_Running;
  return K_S_OK;
}

// Every pin is tried even after one fails, and the first failure is returned. Example: pin 0
// activates and pin 1 fails, so the result is pin 1's error and the second pass runs Inactive on
// both. That pass, with `active` false, cannot recurse again.
K_HRESULT K_CBaseFilter::SetPinsActive(bool active) {
  K_HRESULT result = K_S_OK;
  for (int i = 0; i < GetPinCount(); ++i) {
    K_CBasePin* pin = GetPin(i);
    if (pin == nullptr) continue;
    const K_HRESULT hr = active ? pin->Active() : pin->Inactive();
    if (hr < 0 && result >= 0) result = hr;
  }
  // A pin that could not start leaves the others as they were.
  if (active && result < 0) SetPinsActive(false);
  return result;
}
// The timeout is not used: the state is answered at once from state_.
K_HRESULT K_CBaseFilter::GetState(K_DWORD, K_OAFilterState* state) {
  if (state == nullptr) return K_E_POINTER;
  std::lock_guard<std::mutex> guard(lock_);
  *state = state_;
  return K_S_OK;
}

// Matches names exactly through SameName. The pin found comes back with a reference of its own; no
// match gives K_VFW_E_NOT_FOUND with *pin null.
K_HRESULT K_CBaseFilter::FindPin(const K_WCHAR* id, K_IPin** pin) {
  if (id == nullptr || pin == nullptr) return K_E_POINTER;
  *pin = nullptr;
  for (int i = 0; i < GetPinCount(); ++i) {
    K_CBasePin* candidate = GetPin(i);
    if (candidate == nullptr || !SameName(candidate->Name(), id)) continue;
    *pin = candidate;
    candidate->AddRef();
    return K_S_OK;
  }
  return K_VFW_E_NOT_FOUND;
}

K_HRESULT K_CBaseFilter::EnumPins(K_IEnumPins** pins) {
  K_IPin* list[4] = {};
  const int count = GetPinCount();
  // The enumerator holds at most four pins, so a filter reporting more pins, or a negative count,
  // cannot be enumerated.
  if (count < 0 || count > 4) return K_E_UNEXPECTED;
  for (int i = 0; i < count; ++i) list[i] = GetPin(i);
  // The pins are passed without references. The enumerator references the filter and adds a
  // reference to each pin it hands out.
  return KPinEnumerator::Make(static_cast<K_IBaseFilter*>(this), list, count, pins);
}

K_HRESULT K_CBaseFilter::JoinFilterGraph(K_IGraphBuilder* graph, const K_WCHAR*) {
  // The graph's event sink is kept without a reference, as the graph itself: the graph holds the filter and tells
  // it when it leaves, and a reference back would keep both alive.
  K_IMediaEventSink* sink = nullptr;
  // The reference QueryInterface added is dropped at once, which leaves sink_ unreferenced. A null
  // graph, or one without the interface, leaves the sink null.
  if (graph != nullptr && graph->QueryInterface(K_IID_IMediaEventSink, reinterpret_cast<void**>(&sink)) >= 0 &&
      sink != nullptr)
    sink->Release();
  std::lock_guard<std::mutex> guard(lock_);
  sink_ = sink;
  return K_S_OK;
}

K_OAFilterState K_CBaseFilter::State() {
  std::lock_guard<std::mutex> guard(lock_);
  return state_;
}

K_REFERENCE_TIME K_CBaseFilter::StartTime() {
  std::lock_guard<std::mutex> guard(lock_);
  return start_;
}

K_HRESULT K_CBaseFilter::NotifyEvent(K_LONG code, K_LONG_PTR param1, K_LONG_PTR param2) {
  // Under the lock, so that a graph that lets go of the filter (JoinFilterGraph with null) is not called after.
  std::lock_guard<std::mutex> guard(lock_);
  // With no graph joined, or a graph without an event sink, events are dropped with K_E_NOTIMPL.
  if (sink_ == nullptr) return K_E_NOTIMPL;
  return sink_->Notify(code, param1, param2);
}

// --- K_CBasePin ---

K_CBasePin::K_CBasePin(K_CBaseFilter* filter, const K_WCHAR* name, K_PIN_DIRECTION direction)
    : filter_(filter), direction_(direction) {
  // Copies at most 127 characters and writes no terminator itself; a null name copies nothing.
  for (int i = 0; name != nullptr && name[i] != 0 && i < 127; ++i) name_[i] = name[i];
}

K_CBasePin::~K_CBasePin() {
  // A filter can go with a connection of its own side left (its peer was disconnected alone, or no graph ever held
  // them): what that side holds goes with it. The peer does not hold this side, or the filter would not be going.
  K_FreeMediaType(&type_);
  if (peer_ != nullptr) peer_->Release();
}

// These defaults propose no types, accept every type set, and do nothing on connect, break, start
// or stop. Without a GetMediaType override, a Connect given no full type finds nothing and fails
// with K_VFW_E_NO_ACCEPTABLE_TYPES.
K_HRESULT K_CBasePin::GetMediaType(int, K_CMediaType*) { return K_VFW_S_NO_MORE_ITEMS; }
K_HRESULT K_CBasePin::SetMediaType(const K_CMediaType*) { return K_S_OK; }
K_HRESULT K_CBasePin::CompleteConnect(K_IPin*) { return K_S_OK; }
K_HRESULT K_CBasePin::BreakConnect() { return K_S_OK; }
K_HRESULT K_CBasePin::Active() { return K_S_OK; }
K_HRESULT K_CBasePin::Inactive() { return K_S_OK; }

// The pin answers for itself: IUnknown asked of a pin gives the pin, not the filter.
K_HRESULT K_CBasePin::QueryInterface(const K_IID& iid, void** object) {
  if (object == nullptr) return K_E_POINTER;
  *object = nullptr;
  if (iid != K_IID_IUnknown && iid != K_IID_IPin) return K_E_NOINTERFACE;
  *object = static_cast<K_IPin*>(this);
  AddRef();
  return K_S_OK;
}

// The copy is made before the lock is taken, so a failed allocation leaves the old type and peer
// untouched. Under the lock the old type is freed and replaced, and the peer gains a reference
// that Disconnect or the destructor gives back. A null peer still marks the pin connected.
bool K_CBasePin::Attach(K_IPin* peer, const K_AM_MEDIA_TYPE* mediaType) {
  K_CMediaType copy{};
  if (K_CopyMediaType(&copy, mediaType) < 0) return false;
  std::lock_guard<std::mutex> guard(filter_->lock_);
  K_FreeMediaType(&type_);
  type_ = copy;
  peer_ = peer;
  if (peer != nullptr) peer->AddRef();
  connected_ = true;
  return true;
}

// The receiving side of a connection, called by the connecting pin with its proposed type. The
// checks run in order: already connected, opposite direction, type accepted; only then is the type
// set and recorded. A null connector skips the direction check. A CompleteConnect failure is
// undone through Disconnect.
K_HRESULT K_CBasePin::ReceiveConnection(K_IPin* connector, const K_AM_MEDIA_TYPE* mediaType) {
  if (mediaType == nullptr) return K_E_POINTER;
  {
    std::lock_guard<std::mutex> guard(filter_->lock_);
    if (connected_) return K_VFW_E_ALREADY_CONNECTED;
  }
  if (connector != nullptr) {
    // Preset to the pin's own direction, so a successful answer that leaves it unwritten counts as
    // the same direction and is rejected.
    K_PIN_DIRECTION theirs = direction_;
    if (connector->QueryDirection(&theirs) < 0 || theirs == direction_) return K_VFW_E_INVALID_DIRECTION;
  }
  if (CheckMediaType(mediaType) != K_S_OK) return K_VFW_E_TYPE_NOT_ACCEPTED;
  K_HRESULT hr = SetMediaType(mediaType);
  if (hr < 0) return hr;
  if (!Attach(connector, mediaType)) return K_E_OUTOFMEMORY;
  hr = CompleteConnect(connector);
  if (hr < 0) {
    Disconnect();
    return hr;
  }
  return K_S_OK;
}

// One attempt at a type from the connecting side: the pin's own check first, then the receiver's
// ReceiveConnection. Only S_OK counts, so a success code such as S_FALSE becomes
// K_VFW_E_TYPE_NOT_ACCEPTED. The receiver is attached before this side.
K_HRESULT K_CBasePin::TryType(K_IPin* receivePin, const K_AM_MEDIA_TYPE* mediaType) {
  if (CheckMediaType(mediaType) != K_S_OK) return K_VFW_E_TYPE_NOT_ACCEPTED;
  K_HRESULT hr = receivePin->ReceiveConnection(this, mediaType);
  if (hr != K_S_OK) return hr < 0 ? hr : K_VFW_E_TYPE_NOT_ACCEPTED;
  hr = SetMediaType(mediaType);
  if (hr >= 0) hr = Attach(receivePin, mediaType) ? K_S_OK : K_E_OUTOFMEMORY;
  if (hr >= 0) {
    hr = CompleteConnect(receivePin);
    if (hr < 0) Disconnect();
  }
  // The receiver accepted and is connected by now, so any later failure must disconnect it too,
  // leaving neither side half-connected.
  if (hr < 0) receivePin->Disconnect();
  return hr;
}

// Only a stopped output pin connects, and only to an input pin. Example: a wanted type with
// majortype set and subtype null tries the pin's types at positions 0, 1 and so on that share that
// major type. The first the receiver takes wins; the loop ends when GetMediaType stops returning
// S_OK.
K_HRESULT K_CBasePin::Connect(K_IPin* receivePin, const K_AM_MEDIA_TYPE* mediaType) {
  if (receivePin == nullptr) return K_E_POINTER;
  {
    std::lock_guard<std::mutex> guard(filter_->lock_);
    if (connected_) return K_VFW_E_ALREADY_CONNECTED;
    if (filter_->state_ != K_State_Stopped) return K_VFW_E_NOT_STOPPED;
  }
  // Preset to output, so an answer left unwritten fails the input check.
  K_PIN_DIRECTION theirs = K_PINDIR_OUTPUT;
  if (direction_ != K_PINDIR_OUTPUT || receivePin->QueryDirection(&theirs) < 0 || theirs != K_PINDIR_INPUT)
    return K_VFW_E_INVALID_DIRECTION;
  if (mediaType != nullptr && FullySpecified(mediaType)) return TryType(receivePin, mediaType);
  for (int position = 0;; ++position) {
    K_CMediaType proposed{};
    if (GetMediaType(position, &proposed) != K_S_OK) break;
    if (Fits(proposed, mediaType) && TryType(receivePin, &proposed) == K_S_OK) return K_S_OK;
  }
  return K_VFW_E_NO_ACCEPTABLE_TYPES;
}

// connected_ and peer_ are cleared first, under the lock, so a second Disconnect returns S_FALSE
// and does nothing. BreakConnect runs outside the lock, with type_ still holding the connection's
// type. The type is freed after it, and the peer's reference is released last. Only this side is
// disconnected; the peer is not told.
K_HRESULT K_CBasePin::Disconnect() {
  K_IPin* peer = nullptr;
  {
    std::lock_guard<std::mutex> guard(filter_->lock_);
    if (!connected_) return K_S_FALSE;
    connected_ = false;
    peer = peer_;
    peer_ = nullptr;
  }
  BreakConnect();
  {
    std::lock_guard<std::mutex> guard(filter_->lock_);
    K_FreeMediaType(&type_);
    type_ = K_CMediaType{};
  }
  if (peer != nullptr) peer->Release();
  return K_S_OK;
}

K_HRESULT K_CBasePin::QueryAccept(const K_AM_MEDIA_TYPE* mediaType) {
  if (mediaType == nullptr) return K_E_POINTER;
  // Any check result other than S_OK, failure or not, becomes S_FALSE.
  return CheckMediaType(mediaType) == K_S_OK ? K_S_OK : K_S_FALSE;
}

K_HRESULT K_CBasePin::QueryDirection(K_PIN_DIRECTION* direction) {
  if (direction == nullptr) return K_E_POINTER;
  *direction = direction_;
  return K_S_OK;
}

K_HRESULT K_CBasePin::ConnectedTo(K_IPin** pin) {
  if (pin == nullptr) return K_E_POINTER;
  std::lock_guard<std::mutex> guard(filter_->lock_);
  *pin = peer_;
  // *pin is set even when the peer is null, so an unconnected pin gives null with
  // K_VFW_E_NOT_CONNECTED.
  if (peer_ == nullptr) return K_VFW_E_NOT_CONNECTED;
  peer_->AddRef();
  return K_S_OK;
}

K_HRESULT K_CBasePin::ConnectionMediaType(K_AM_MEDIA_TYPE* mediaType) {
  if (mediaType == nullptr) return K_E_POINTER;
  std::lock_guard<std::mutex> guard(filter_->lock_);
  // Unconnected, the caller's struct is zeroed so it holds nothing to free. Connected, it gets a
  // deep copy that the caller frees with K_FreeMediaType.
  if (!connected_) {
    *mediaType = K_AM_MEDIA_TYPE{};
    return K_VFW_E_NOT_CONNECTED;
  }
  return K_CopyMediaType(mediaType, &type_);
}

K_HRESULT K_CBasePin::QueryPinInfo(K_PIN_INFO* info) {
  if (info == nullptr) return K_E_POINTER;
  info->pFilter = static_cast<K_IBaseFilter*>(filter_);
  // The filter comes back referenced, and the caller releases it.
  info->pFilter->AddRef();
  info->dir = direction_;
  std::memcpy(info->achName, name_, sizeof name_);
  return K_S_OK;
}

// Flush and segment calls belong to input pins; an output pin answers K_E_UNEXPECTED.
K_HRESULT K_CBasePin::BeginFlush() { return direction_ == K_PINDIR_INPUT ? K_S_OK : K_E_UNEXPECTED; }
K_HRESULT K_CBasePin::EndFlush() { return direction_ == K_PINDIR_INPUT ? K_S_OK : K_E_UNEXPECTED; }

K_HRESULT K_CBasePin::NewSegment(K_REFERENCE_TIME start, K_REFERENCE_TIME, double) {
  if (direction_ != K_PINDIR_INPUT) return K_E_UNEXPECTED;
  std::lock_guard<std::mutex> guard(filter_->lock_);
  // Only the start is kept, and SegmentStart reads it back; the stop and rate are dropped.
  segmentStart_ = start;
  return K_S_OK;
}

K_REFERENCE_TIME K_CBasePin::SegmentStart() {
  std::lock_guard<std::mutex> guard(filter_->lock_);
  return segmentStart_;
}

// The caller gets its own reference, so the peer stays alive even if Disconnect drops the pin's
// reference meanwhile.
K_IPin* K_CBasePin::ReferencedPeer() {
  std::lock_guard<std::mutex> guard(filter_->lock_);
  if (peer_ != nullptr) peer_->AddRef();
  return peer_;
}

bool K_CBasePin::IsConnected() {
  std::lock_guard<std::mutex> guard(filter_->lock_);
  return connected_;
}

// --- K_CBaseInputPin ---

K_CBaseInputPin::K_CBaseInputPin(K_CBaseFilter* filter, const K_WCHAR* name)
    : K_CBasePin(filter, name, K_PINDIR_INPUT) {}

K_CBaseInputPin::~K_CBaseInputPin() {
  if (allocator_ != nullptr) allocator_->Release();
}

// The allocator is dropped and read-only cleared even when the base returns S_FALSE for a pin that
// was not connected, so a new connection starts with no pool.
K_HRESULT K_CBaseInputPin::Disconnect() {
  const K_HRESULT hr = K_CBasePin::Disconnect();
  K_IMemAllocator* allocator;
  {
    std::lock_guard<std::mutex> guard(Filter()->lock_);
    allocator = allocator_;
    allocator_ = nullptr;
    readOnly_ = false;
  }
  if (allocator != nullptr) allocator->Release();
  return hr;
}

K_HRESULT K_CBaseInputPin::GetAllocator(K_IMemAllocator** allocator) {
  if (allocator == nullptr) return K_E_POINTER;
  std::lock_guard<std::mutex> guard(Filter()->lock_);
  // The pool is made on first request and then kept; each caller gets its own reference to the
  // same pool.
  if (allocator_ == nullptr) {
    const K_HRESULT hr = K_CMemAllocator::Create(&allocator_);
    if (hr < 0) {
      *allocator = nullptr;
      return hr;
    }
  }
  *allocator = allocator_;
  allocator_->AddRef();
  return K_S_OK;
}

K_HRESULT K_CBaseInputPin::NotifyAllocator(K_IMemAllocator* allocator, K_BOOL readOnly) {
  if (allocator == nullptr) return K_E_POINTER;
  // The new allocator is referenced before the old one is released, so notifying the same
  // allocator twice cannot drop its last reference in between.
  allocator->AddRef();
  K_IMemAllocator* previous;
  {
    std::lock_guard<std::mutex> guard(Filter()->lock_);
    previous = allocator_;
    allocator_ = allocator;
    readOnly_ = readOnly != 0;
  }
  if (previous != nullptr) previous->Release();
  return K_S_OK;
}

bool K_CBaseInputPin::ReadOnly() {
  std::lock_guard<std::mutex> guard(Filter()->lock_);
  return readOnly_;
}

K_HRESULT K_CBaseInputPin::QueryInterface(const K_IID& iid, void** object) {
  if (object == nullptr) return K_E_POINTER;
  if (iid != K_IID_IMemInputPin) return K_CBasePin::QueryInterface(iid, object);
  *object = static_cast<K_IMemInputPin*>(this);
  AddRef();
  return K_S_OK;
}

// Order matters: not connected wins over flushing, and flushing wins over a stopped filter.
// Flushing gives S_FALSE, a success code, so a sample sent during a flush is turned away without
// an error.
K_HRESULT K_CBaseInputPin::CheckStreaming() {
  std::lock_guard<std::mutex> guard(Filter()->lock_);
  if (!ConnectedLocked()) return K_VFW_E_NOT_CONNECTED;
  if (flushing_) return K_S_FALSE;
  return Filter()->state_ == K_State_Stopped ? K_VFW_E_WRONG_STATE : K_S_OK;
}

K_HRESULT K_CBaseInputPin::BeginFlush() {
  std::lock_guard<std::mutex> guard(Filter()->lock_);
  // Only sets the flag; nothing is waited for or discarded here.
  flushing_ = true;
  return K_S_OK;
}

K_HRESULT K_CBaseInputPin::EndFlush() {
  std::lock_guard<std::mutex> guard(Filter()->lock_);
  flushing_ = false;
  return K_S_OK;
}

K_HRESULT K_CBaseInputPin::Receive(K_IMediaSample* sample) {
  if (sample == nullptr) return K_E_POINTER;
  // The base Receive only checks the streaming state and keeps no sample.
  return CheckStreaming();
}

// --- K_CBaseOutputPin ---

K_CBaseOutputPin::K_CBaseOutputPin(K_CBaseFilter* filter, const K_WCHAR* name)
    : K_CBasePin(filter, name, K_PINDIR_OUTPUT) {}

K_CBaseOutputPin::~K_CBaseOutputPin() {
  if (allocator_ != nullptr) {
    allocator_->Decommit();
    allocator_->Release();
  }
  if (input_ != nullptr) input_->Release();
}

K_HRESULT K_CBaseOutputPin::DecideBufferSize(K_IMemAllocator* allocator, K_ALLOCATOR_PROPERTIES* request) {
  // The unsigned sample size is capped to fit a K_LONG. Example: an lSampleSize of 0x80000000
  // becomes 0x7FFFFFFF.
  const K_LONG typeBytes = static_cast<K_LONG>(std::min<K_ULONG>(CurrentMediaType().lSampleSize, 0x7FFFFFFF));
  const K_ALLOCATOR_PROPERTIES wanted = KAtLeast(*request, 1, typeBytes);
  K_ALLOCATOR_PROPERTIES actual{};
  // The properties the allocator actually chose are not compared with the request; only
  // SetProperties' result decides.
  return allocator->SetProperties(&wanted, &actual);
}

K_IMemAllocator* K_CBaseOutputPin::DecideAllocator(K_IMemInputPin* input) {
  K_ALLOCATOR_PROPERTIES requirements{};
  // Requirements the input cannot give count as all zero.
  if (input->GetAllocatorRequirements(&requirements) < 0) requirements = K_ALLOCATOR_PROPERTIES{};
  // The input's own pool first, then one of the pin's.
  for (int attempt = 0; attempt < 2; ++attempt) {
    K_IMemAllocator* allocator = nullptr;
    const K_HRESULT got = attempt == 0 ? input->GetAllocator(&allocator) : K_CMemAllocator::Create(&allocator);
    if (got < 0 || allocator == nullptr) continue;
    K_ALLOCATOR_PROPERTIES request = requirements;
    // The pool is offered as not read-only. The allocator is returned still carrying the reference
    // from GetAllocator or Create, and CompleteConnect keeps it. If both attempts fail, the result
    // is null.
    if (DecideBufferSize(allocator, &request) >= 0 && input->NotifyAllocator(allocator, 0) >= 0) return allocator;
    allocator->Release();
  }
  return nullptr;
}

K_HRESULT K_CBaseOutputPin::CompleteConnect(K_IPin* peer) {
  K_IMemInputPin* input = nullptr;
  if (peer == nullptr || peer->QueryInterface(K_IID_IMemInputPin, reinterpret_cast<void**>(&input)) < 0 ||
      input == nullptr)
    return K_E_NOINTERFACE;
  K_IMemAllocator* allocator = DecideAllocator(input);
  if (allocator == nullptr) {
    input->Release();
    return K_VFW_E_NO_ALLOCATOR;
  }
  // Stored under deliverLock_, the lock under which Deliver and GetDeliveryBuffer read them. Both
  // references are kept until BreakConnect.
  std::lock_guard<std::mutex> guard(deliverLock_);
  input_ = input;
  allocator_ = allocator;
  return K_S_OK;
}

K_HRESULT K_CBaseOutputPin::BreakConnect() {
  K_IMemInputPin* input;
  K_IMemAllocator* allocator;
  {
    // The pointers are taken out under the lock and released outside it. A Deliver already holding
    // its own reference to the input finishes with it.
    std::lock_guard<std::mutex> guard(deliverLock_);
    input = input_;
    input_ = nullptr;
    allocator = allocator_;
    allocator_ = nullptr;
  }
  if (allocator != nullptr) {
    allocator->Decommit();
    allocator->Release();
  }
  if (input != nullptr) input->Release();
  return K_S_OK;
}

// The extra reference lets callers use the pool outside deliverLock_ even if BreakConnect drops
// the pin's reference meanwhile.
K_IMemAllocator* K_CBaseOutputPin::ReferencedAllocator() {
  std::lock_guard<std::mutex> guard(deliverLock_);
  if (allocator_ != nullptr) allocator_->AddRef();
  return allocator_;
}

K_HRESULT K_CBaseOutputPin::Active() {
  K_IMemAllocator* allocator = ReferencedAllocator();
  if (allocator == nullptr) return K_S_OK;  // not connected: nothing to deliver
  // Commit's result is what activation reports, so a pool that cannot commit stops the filter from
  // pausing or running.
  const K_HRESULT hr = allocator->Commit();
  allocator->Release();
  return hr;
}

K_HRESULT K_CBaseOutputPin::Inactive() {
  K_IMemAllocator* allocator = ReferencedAllocator();
  if (allocator == nullptr) return K_S_OK;
  // Decommit's result is ignored, so deactivating never fails.
  allocator->Decommit();
  allocator->Release();
  return K_S_OK;
}

K_HRESULT K_CBaseOutputPin::GetDeliveryBuffer(K_IMediaSample** sample, K_REFERENCE_TIME* start,
                                              K_REFERENCE_TIME* end, K_DWORD flags) {
  if (sample == nullptr) return K_E_POINTER;
  *sample = nullptr;
  K_IMemAllocator* allocator = ReferencedAllocator();
  if (allocator == nullptr) return K_VFW_E_NOT_CONNECTED;
  // Not under the lock: the wait for a free sample ends when a sample comes back or the filter stops.
  const K_HRESULT hr = allocator->GetBuffer(sample, start, end, flags);
  allocator->Release();
  return hr;
}

K_HRESULT K_CBaseOutputPin::Deliver(K_IMediaSample* sample) {
  K_IMemInputPin* input;
  {
    std::lock_guard<std::mutex> guard(deliverLock_);
    input = input_;
    if (input == nullptr) return K_VFW_E_NOT_CONNECTED;
    input->AddRef();
  }
  // Not under the lock: a renderer holds a sample it gets while paused until it runs.
  const K_HRESULT hr = input->Receive(sample);
  input->Release();
  return hr;
}

// Calls a no-argument IPin method on the peer while holding a reference, so the peer outlives the
// call even if this pin disconnects during it.
K_HRESULT K_CBaseOutputPin::CallPeer(K_HRESULT (K_IPin::*call)()) {
  K_IPin* pin = ReferencedPeer();
  if (pin == nullptr) return K_VFW_E_NOT_CONNECTED;
  const K_HRESULT hr = (pin->*call)();
  pin->Release();
  return hr;
}

K_HRESULT K_CBaseOutputPin::DeliverEndOfStream() { return CallPeer(&K_IPin::EndOfStream); }
K_HRESULT K_CBaseOutputPin::DeliverBeginFlush() { return CallPeer(&K_IPin::BeginFlush); }
K_HRESULT K_CBaseOutputPin::DeliverEndFlush() { return CallPeer(&K_IPin::EndFlush); }
K_HRESULT K_CBaseOutputPin::DeliverNewSegment(K_REFERENCE_TIME start, K_REFERENCE_TIME stop, double rate) {
  K_IPin* pin = ReferencedPeer();
  if (pin == nullptr) return K_VFW_E_NOT_CONNECTED;
  const K_HRESULT hr = pin->NewSegment(start, stop, rate);
  pin->Release();
  return hr;
}

// --- KPinEnumerator ---

K_HRESULT KPinEnumerator::Make(K_IUnknown* filter, K_IPin* const* pins, int count, K_IEnumPins** result) {
  // Copies up to four pin pointers without referencing them. It references the filter, which the
  // last Release gives back.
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
  if (iid != K_IID_IUnknown && iid != K_IID_IEnumPins) return K_E_NOINTERFACE;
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

// Hands out pins from the cursor, each with a reference. Example: three pins, cursor at 1 and a
// count of 5 give pins 1 and 2, set fetched to 2 and return S_FALSE. A count of 0 gives nothing
// and returns S_OK.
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

bool KStreamingThread::Start(std::function<void()> body) {
  std::lock_guard<std::mutex> guard(lock_);
  // A thread already running is left as it is and counts as success.
  if (thread_.joinable()) return true;
  quit_ = false;
  try {
    // std::thread reports a failed start with std::system_error, which is turned into false. quit_
    // was cleared just before, so a restart after Stop begins with it false.
    thread_ = std::thread(std::move(body));
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

void KStreamingThread::Stop() {
  std::lock_guard<std::mutex> guard(lock_);
  // The join ends only once the body returns, so the body has to watch quit_. Stop on a thread
  // never started only sets quit_.
  quit_ = true;
  if (thread_.joinable()) thread_.join();
}
