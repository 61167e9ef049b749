// The base classes of filters that programs write themselves: a filter's COM identity with aggregation, its state
// and its graph (K_CBaseFilter), and its pins (K_CBasePin, with K_CBaseInputPin taking samples and K_CBaseOutputPin
// delivering them). The renderer, transform-in-place and async-reader bases are built on them.
//
// Samples: an output pin settles on a pool of samples with its peer when they connect (the input's allocator, else
// its own; DecideBufferSize sizes it), commits it when its filter leaves stopped and decommits it when the filter
// stops, which lets go of a streaming thread waiting for a free sample. See KMemAllocator.h.
//
// Counting: a pin has no count of its own; its references are its filter's. A new filter holds no reference: the
// first one is taken by whoever adds it to a graph, and the filter destroys itself when its last reference goes.
// Aggregated, its IUnknown methods go to the outer object; the outer object reaches the filter's own through
// K_INonDelegatingUnknown. Two connected pins hold a reference on each other (their filters'), which the
// disconnection of each side lets go: a graph disconnects its filters when it removes them or ends.
//
// Threads: state changes and connections come from the thread that drives the graph, samples from a streaming
// thread. A filter's state and its pins' connections are under the filter's lock; no hook is called under it.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include "Platform/DirectShow/KDirectShow.h"

struct K_INonDelegatingUnknown {
  virtual K_HRESULT NonDelegatingQueryInterface(const K_IID& iid, void** object) = 0;
  virtual K_ULONG NonDelegatingAddRef() = 0;
  virtual K_ULONG NonDelegatingRelease() = 0;

 protected:
  ~K_INonDelegatingUnknown() = default;
};

using K_CMediaType = K_AM_MEDIA_TYPE;

class K_CBasePin;

class K_CBaseFilter : public K_INonDelegatingUnknown, public K_IBaseFilter {
 public:
  K_CBaseFilter(const K_CLSID& classId, K_IUnknown* outer);
  virtual ~K_CBaseFilter();
  K_CBaseFilter(const K_CBaseFilter&) = delete;
  K_CBaseFilter& operator=(const K_CBaseFilter&) = delete;

  // The filter's pins, numbered from 0; a pin lives as long as its filter.
  virtual int GetPinCount() = 0;
  virtual K_CBasePin* GetPin(int n) = 0;

  // IUnknown, delegating to the outer object when aggregated.
  K_HRESULT QueryInterface(const K_IID& iid, void** object) override;
  K_ULONG AddRef() override;
  K_ULONG Release() override;
  // IUnknown and IBaseFilter; a derived filter answers for its own interfaces first and calls this for the rest.
  K_HRESULT NonDelegatingQueryInterface(const K_IID& iid, void** object) override;
  K_ULONG NonDelegatingAddRef() override;
  K_ULONG NonDelegatingRelease() override;

  // IBaseFilter. Run's start is the clock's time (100 ns) at stream time 0.
  K_HRESULT GetClassID(K_CLSID* classId) override;
  K_HRESULT Stop() override;
  K_HRESULT Pause() override;
  K_HRESULT Run(K_REFERENCE_TIME start) override;
  K_HRESULT GetState(K_DWORD timeoutMilliseconds, K_OAFilterState* state) override;
  K_HRESULT FindPin(const K_WCHAR* id, K_IPin** pin) override;  // by the pin's name
  K_HRESULT EnumPins(K_IEnumPins** pins) override;
  K_HRESULT JoinFilterGraph(K_IGraphBuilder* graph, const K_WCHAR* name) override;

  K_OAFilterState State();
  K_REFERENCE_TIME StartTime();  // as Run last gave it
  // Tells the graph that holds the filter of an event (its IMediaEventSink); E_NOTIMPL outside a graph. Not to be
  // called under the filter's lock.
  K_HRESULT NotifyEvent(K_LONG code, K_LONG_PTR param1, K_LONG_PTR param2);

 protected:
  // The filter's lock, and what it guards for derived filters: the state and Run's start.
  std::mutex& FilterLock() { return lock_; }
  // Each pin's Active (committing its pool; all undone when one fails) or Inactive. Not under the filter's lock.
  K_HRESULT SetPinsActive(bool active);
  K_OAFilterState state_ = K_State_Stopped;
  K_REFERENCE_TIME start_ = 0;

 private:
  friend class K_CBasePin;
  friend class K_CBaseInputPin;
  K_CLSID classId_;
  K_IUnknown* outer_;  // null: not aggregated
  std::atomic<K_ULONG> references_{0};
  std::mutex lock_;
  K_IMediaEventSink* sink_ = nullptr;  // the graph's, not referenced: the graph holds the filter
};

class K_CBasePin : public K_IPin {
 public:
  // `name` (at most 127 units) is copied.
  K_CBasePin(K_CBaseFilter* filter, const K_WCHAR* name, K_PIN_DIRECTION direction);
  virtual ~K_CBasePin();
  K_CBasePin(const K_CBasePin&) = delete;
  K_CBasePin& operator=(const K_CBasePin&) = delete;

  // The pin's hooks. CheckMediaType: S_OK when the pin takes the type. GetMediaType: the types an output pin
  // proposes, in order (S_OK; VFW_S_NO_MORE_ITEMS past the last; the format block stays the pin's). SetMediaType
  // hears of the type connected; CompleteConnect of the peer once both sides agreed (a failure undoes the
  // connection); BreakConnect of the disconnection.
  virtual K_HRESULT CheckMediaType(const K_CMediaType* mediaType) = 0;
  virtual K_HRESULT GetMediaType(int position, K_CMediaType* mediaType);
  virtual K_HRESULT SetMediaType(const K_CMediaType* mediaType);
  virtual K_HRESULT CompleteConnect(K_IPin* peer);
  virtual K_HRESULT BreakConnect();
  // The filter leaves stopped (Active) or stops (Inactive); called outside the filter's lock.
  virtual K_HRESULT Active();
  virtual K_HRESULT Inactive();

  // IUnknown: the filter's count.
  K_HRESULT QueryInterface(const K_IID& iid, void** object) override;
  K_ULONG AddRef() override { return filter_->AddRef(); }
  K_ULONG Release() override { return filter_->Release(); }

  // IPin
  K_HRESULT ReceiveConnection(K_IPin* connector, const K_AM_MEDIA_TYPE* mediaType) override;
  K_HRESULT Disconnect() override;
  K_HRESULT QueryAccept(const K_AM_MEDIA_TYPE* mediaType) override;
  K_HRESULT EndOfStream() override { return K_E_UNEXPECTED; }
  K_HRESULT QueryDirection(K_PIN_DIRECTION* direction) override;
  K_HRESULT Connect(K_IPin* receivePin, const K_AM_MEDIA_TYPE* mediaType) override;
  K_HRESULT ConnectedTo(K_IPin** pin) override;
  K_HRESULT ConnectionMediaType(K_AM_MEDIA_TYPE* mediaType) override;
  K_HRESULT QueryPinInfo(K_PIN_INFO* info) override;
  K_HRESULT BeginFlush() override;  // S_OK on an input pin, E_UNEXPECTED on an output pin
  K_HRESULT EndFlush() override;
  K_HRESULT NewSegment(K_REFERENCE_TIME start, K_REFERENCE_TIME stop, double rate) override;  // kept (input pins)

  bool IsConnected();
  bool ConnectedLocked() const { return connected_; }  // under the filter's lock
  const K_WCHAR* Name() const { return name_; }
  K_CBaseFilter* Filter() const { return filter_; }
  // The connected type without copying its format block; valid while connected (read on the streaming thread).
  const K_CMediaType& CurrentMediaType() const { return type_; }
  // The start of the segment an input pin was last told of (NewSegment); 0 before any.
  K_REFERENCE_TIME SegmentStart();

 protected:
  K_IPin* ReferencedPeer();  // the connected pin, referenced; null when not connected to a pin

 private:
  K_HRESULT TryType(K_IPin* receivePin, const K_AM_MEDIA_TYPE* mediaType);
  // Records the connection; false when its type cannot be copied.
  bool Attach(K_IPin* peer, const K_AM_MEDIA_TYPE* mediaType);

  K_CBaseFilter* filter_;
  K_WCHAR name_[128] = {};
  K_PIN_DIRECTION direction_;
  bool connected_ = false;  // under the filter's lock
  K_IPin* peer_ = nullptr;  // referenced; null when connected without a peer pin
  K_CMediaType type_{};     // its format block owned
  K_REFERENCE_TIME segmentStart_ = 0;  // under the filter's lock
};

// An input pin taking samples: a derived pin (or its filter) renders or passes on each one in Receive, after
// CheckStreaming has let it through.
class K_CBaseInputPin : public K_CBasePin, public K_IMemInputPin {
 public:
  K_CBaseInputPin(K_CBaseFilter* filter, const K_WCHAR* name);
  ~K_CBaseInputPin() override;
  K_HRESULT QueryInterface(const K_IID& iid, void** object) override;
  K_ULONG AddRef() override { return K_CBasePin::AddRef(); }
  K_ULONG Release() override { return K_CBasePin::Release(); }
  // S_OK while connected, not flushing and the filter is not stopped; VFW_E_NOT_CONNECTED, S_FALSE (flushing: the
  // sample is dropped), VFW_E_WRONG_STATE otherwise.
  K_HRESULT CheckStreaming();
  K_HRESULT Receive(K_IMediaSample* sample) override;  // CheckStreaming only
  K_HRESULT BeginFlush() override;
  K_HRESULT EndFlush() override;
  K_HRESULT Disconnect() override;  // lets go of the pool too

  // The pin's own allocator, made on the first call, unless the output settled on another (NotifyAllocator).
  K_HRESULT GetAllocator(K_IMemAllocator** allocator) override;
  K_HRESULT NotifyAllocator(K_IMemAllocator* allocator, K_BOOL readOnly) override;
  K_HRESULT GetAllocatorRequirements(K_ALLOCATOR_PROPERTIES*) override { return K_E_NOTIMPL; }
  bool ReadOnly();  // the samples must not be written into

 private:
  bool flushing_ = false;                 // under the filter's lock
  K_IMemAllocator* allocator_ = nullptr;  // referenced; under the filter's lock
  bool readOnly_ = false;
};

// An output pin delivering samples to the input it is connected to.
class K_CBaseOutputPin : public K_CBasePin {
 public:
  K_CBaseOutputPin(K_CBaseFilter* filter, const K_WCHAR* name);
  ~K_CBaseOutputPin() override;
  // E_NOINTERFACE when the peer takes no samples, VFW_E_NO_ALLOCATOR when no pool could be settled.
  K_HRESULT CompleteConnect(K_IPin* peer) override;
  K_HRESULT BreakConnect() override;
  K_HRESULT Active() override;    // commits the pool
  K_HRESULT Inactive() override;  // decommits it
  // Sizes the pool: `request` holds the input's requirements (zero when it has none). By default at least one
  // buffer of the connected type's sample size (at least a byte), aligned as asked (at least to 1).
  virtual K_HRESULT DecideBufferSize(K_IMemAllocator* allocator, K_ALLOCATOR_PROPERTIES* request);
  // A free sample of the pool, waiting while none is (see K_IMemAllocator::GetBuffer); VFW_E_NOT_CONNECTED.
  K_HRESULT GetDeliveryBuffer(K_IMediaSample** sample, K_REFERENCE_TIME* start, K_REFERENCE_TIME* end,
                              K_DWORD flags);
  // The connected input's Receive and EndOfStream; VFW_E_NOT_CONNECTED.
  K_HRESULT Deliver(K_IMediaSample* sample);
  K_HRESULT DeliverEndOfStream();
  K_HRESULT DeliverBeginFlush();
  K_HRESULT DeliverEndFlush();
  K_HRESULT DeliverNewSegment(K_REFERENCE_TIME start, K_REFERENCE_TIME stop, double rate);

 private:
  K_HRESULT CallPeer(K_HRESULT (K_IPin::*call)());
  K_IMemAllocator* DecideAllocator(K_IMemInputPin* input);  // referenced; null when none
  K_IMemAllocator* ReferencedAllocator();
  std::mutex deliverLock_;
  K_IMemInputPin* input_ = nullptr;       // referenced while connected
  K_IMemAllocator* allocator_ = nullptr;  // referenced while connected
};

// A filter's pins listed one after the other, each handed out with a reference. Holds a reference on the filter.
class KPinEnumerator final : public K_IEnumPins {
 public:
  // `pins` (at most 4) are the filter's, which the enumerator does not reference itself.
  static K_HRESULT Make(K_IUnknown* filter, K_IPin* const* pins, int count, K_IEnumPins** result);
  K_HRESULT QueryInterface(const K_IID& iid, void** object) override;
  K_ULONG AddRef() override { return ++references_; }
  K_ULONG Release() override;
  K_HRESULT Next(K_ULONG count, K_IPin** pins, K_ULONG* fetched) override;
  K_HRESULT Reset() override {
    next_ = 0;
    return K_S_OK;
  }

 private:
  KPinEnumerator() = default;
  ~KPinEnumerator() = default;
  std::atomic<K_ULONG> references_{1};
  K_IUnknown* filter_ = nullptr;
  K_IPin* pins_[4] = {};
  int count_ = 0;
  int next_ = 0;
};

// A filter's streaming thread: started when the filter runs or pauses, told to quit and joined when it stops.
class KStreamingThread {
 public:
  // Runs `body` on a thread of its own unless one is running; false when the thread could not be made.
  bool Start(std::function<void()> body);
  // Tells the body to quit (`Quitting`) and waits for it to end.
  void Stop();
  bool Quitting() const { return quit_; }

 private:
  std::mutex lock_;
  std::thread thread_;
  std::atomic<bool> quit_{false};
};
