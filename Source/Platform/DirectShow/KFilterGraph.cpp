// The filter graph object: one reference count behind every interface it answers for, its state and positions under
// one lock (the engine calls it from its main thread and from loader threads).
//
// A file is rendered through filters, as a program would connect them: the layer's source filter opened by the file's
// path, each of its streams into a filter of the graph's that takes it (the layer's decoders put between by media
// type), a sound stream no filter takes into the layer's audio renderer (the mixer), and on from each filter reached,
// whether the graph added it or it was there, down to renderers. The filters stream on their own threads: the graph
// moves their states, downstream filters first, and gathers their renderers' ends of stream into EC_COMPLETE. Its
// renderers are the filters with an input pin connected to another filter's and no output pin connected, counted when
// the graph runs. Its positions are the source filters' (IMediaSeeking): the current position follows the clock from
// where it was set; a new one flushes the streams and starts them there.
//
// Locks: the graph's lock, then a filter's lock, then the graph's event lock, in that order only. Filters tell the
// graph of events (IMediaEventSink) under their own lock, so that call takes the event lock alone.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Com/KComInternal.h"
#include "Platform/DirectShow/KBaseRenderer.h"
#include "Platform/DirectShow/KDirectShow.h"
#include "Platform/DirectShow/KDirectShowTest.h"
#include "Platform/DirectShow/KFfmpegFilters.h"
#include "Platform/DirectShow/KGraphSound.h"
#include "Platform/DirectShow/KMpegAudioDecoder.h"
#include "Platform/Kernel/KFileInternal.h"
#include "Platform/Kernel/KKernel.h"
#include "Platform/Kernel/KText.h"

namespace {

constexpr int kMaxPathUnits = 260;  // a longer name fails to open, as it would on Windows

// The Linux path of a UTF-16 Windows path; false when it is too long or has no CP932 form.
bool LinuxPathOf(const K_WCHAR* file, std::string* linuxPath) {
  int units = 0;
  while (file[units] != 0)
    if (++units >= kMaxPathUnits) return false;
  if (units == 0) return false;
  char windowsPath[kMaxPathUnits * 2 + 1];
  K_BOOL lossy = 0;
  const int bytes = K_WideCharToMultiByte(K_CP_ACP, 0, file, units, windowsPath, kMaxPathUnits * 2, nullptr, &lossy);
  if (bytes <= 0 || lossy) return false;
  windowsPath[bytes] = 0;
  return KResolveWindowsPath(windowsPath, linuxPath) == 0;
}

// The object's identity: the IUnknown it answers with, compared but not kept.
K_IUnknown* IdentityOf(K_IUnknown* object) {
  K_IUnknown* identity = nullptr;
  if (object == nullptr || object->QueryInterface(K_IID_IUnknown, reinterpret_cast<void**>(&identity)) < 0)
    return object;
  identity->Release();
  return identity;
}

// The filter a pin belongs to, unreferenced (its graph holds it); null when the pin does not say.
K_IBaseFilter* FilterOf(K_IPin* pin) {
  K_PIN_INFO info{};
  if (pin->QueryPinInfo(&info) < 0 || info.pFilter == nullptr) return nullptr;
  info.pFilter->Release();
  return info.pFilter;
}

// A filter's pins, each referenced (ReleasePins).
std::vector<K_IPin*> PinsOf(K_IBaseFilter* filter) {
  std::vector<K_IPin*> pins;
  K_IEnumPins* list = nullptr;
  if (filter->EnumPins(&list) < 0 || list == nullptr) return pins;
  K_IPin* pin = nullptr;
  while (list->Next(1, &pin, nullptr) == K_S_OK) {
    try {
      pins.push_back(pin);
    } catch (const std::bad_alloc&) {
      pin->Release();
      break;
    }
  }
  list->Release();
  return pins;
}

void ReleasePins(const std::vector<K_IPin*>& pins) {
  for (K_IPin* pin : pins) pin->Release();
}

K_PIN_DIRECTION DirectionOf(K_IPin* pin) {
  K_PIN_DIRECTION direction = K_PINDIR_INPUT;
  pin->QueryDirection(&direction);
  return direction;
}

// Whether the pin is connected to another filter's pin.
bool HasPeer(K_IPin* pin) {
  K_IPin* peer = nullptr;
  if (pin->ConnectedTo(&peer) != K_S_OK || peer == nullptr) return false;
  peer->Release();
  return true;
}

class KFilterGraph final : public K_IGraphBuilder,
                           public K_IMediaEventSink,
                           public K_IMediaFilter,
                           public K_IMediaControl,
                           public K_IMediaEvent,
                           public K_IMediaSeeking,
                           public K_IBasicAudio {
 public:
  // IUnknown, one count for all interfaces.
  K_HRESULT QueryInterface(const K_IID& iid, void** object) override {
    if (object == nullptr) return K_E_POINTER;
    *object = nullptr;
    if (iid == K_IID_IUnknown || iid == K_IID_IGraphBuilder)
      *object = static_cast<K_IGraphBuilder*>(this);
    else if (iid == K_IID_IMediaControl)
      *object = static_cast<K_IMediaControl*>(this);
    else if (iid == K_IID_IMediaFilter)
      *object = static_cast<K_IMediaFilter*>(this);
    else if (iid == K_IID_IMediaEvent)
      *object = static_cast<K_IMediaEvent*>(this);
    else if (iid == K_IID_IMediaSeeking)
      *object = static_cast<K_IMediaSeeking*>(this);
    else if (iid == K_IID_IBasicAudio)
      *object = static_cast<K_IBasicAudio*>(this);
    else if (iid == K_IID_IMediaEventSink)
      *object = static_cast<K_IMediaEventSink*>(this);
    else
      return K_E_NOINTERFACE;
    AddRef();
    return K_S_OK;
  }
  K_ULONG AddRef() override { return ++references_; }
  K_ULONG Release() override {
    const K_ULONG left = --references_;
    if (left == 0) delete this;
    return left;
  }

  // IGraphBuilder
  K_HRESULT AddFilter(K_IBaseFilter* filter, const K_WCHAR* name) override {
    if (filter == nullptr) return K_E_POINTER;
    std::lock_guard<std::mutex> lock(mutex_);
    return AddLocked(filter, name);
  }

 private:
  K_HRESULT AddLocked(K_IBaseFilter* filter, const K_WCHAR* name) {
    try {
      filters_.reserve(filters_.size() + 1);
    } catch (const std::bad_alloc&) {
      return K_E_OUTOFMEMORY;
    }
    filter->AddRef();
    filters_.push_back(filter);
    ++version_;
    filter->JoinFilterGraph(this, name);
    GiveClock(filter);
    return K_S_OK;
  }

  // Tells a filter that times its samples (IMediaFilter) the graph's clock: the layer's, unless the program set none.
  void GiveClock(K_IBaseFilter* filter) {
    K_IMediaFilter* timed = nullptr;
    if (filter->QueryInterface(K_IID_IMediaFilter, reinterpret_cast<void**>(&timed)) < 0 || timed == nullptr) return;
    timed->SetSyncSource(clockless_ ? nullptr : static_cast<K_IMediaFilter*>(this));
    timed->Release();
  }

 public:
  K_HRESULT RemoveFilter(K_IBaseFilter* filter) override {
    if (filter == nullptr) return K_E_POINTER;
    std::unique_lock<std::mutex> lock(mutex_);
    const auto held = std::find(filters_.begin(), filters_.end(), filter);
    if (held == filters_.end()) return K_VFW_E_NOT_FOUND;
    if (state_ != K_State_Stopped) return K_VFW_E_NOT_STOPPED;
    RemoveLocked(held);
    lock.unlock();
    filter->Release();
    return K_S_OK;
  }

 private:
  // Takes the filter out of the graph, disconnected; the graph's reference is the caller's to let go.
  void RemoveLocked(std::vector<K_IBaseFilter*>::iterator held) {
    K_IBaseFilter* filter = *held;
    std::vector<K_IPin*> pins = PinsOf(filter);
    for (K_IPin* pin : pins) {
      K_IPin* peer = nullptr;
      if (pin->ConnectedTo(&peer) == K_S_OK && peer != nullptr) {
        peer->Disconnect();
        peer->Release();
      }
      pin->Disconnect();
    }
    ReleasePins(pins);
    if (filter == fileSource_) fileSource_ = nullptr;
    filters_.erase(held);
    ++version_;
    filter->JoinFilterGraph(nullptr, nullptr);
  }

 public:
  K_HRESULT EnumFilters(K_IEnumFilters** filters) override;

  K_HRESULT ConnectDirect(K_IPin* output, K_IPin* input, const K_AM_MEDIA_TYPE* mediaType) override {
    if (output == nullptr || input == nullptr) return K_E_POINTER;
    std::lock_guard<std::mutex> lock(mutex_);
    const K_HRESULT hr = CheckConnection(output, input);
    return hr < 0 ? hr : output->Connect(input, mediaType);
  }

  K_HRESULT Connect(K_IPin* output, K_IPin* input) override {
    if (output == nullptr || input == nullptr) return K_E_POINTER;
    std::lock_guard<std::mutex> lock(mutex_);
    const K_HRESULT hr = CheckConnection(output, input);
    if (hr < 0) return hr;
    if (output->Connect(input, nullptr) == K_S_OK) return K_S_OK;
    if (ConnectThrough(output, input, kMostFiltersBetween)) return K_S_OK;
    return ConnectThroughLayerFilter(output, input) ? K_S_OK : K_VFW_E_CANNOT_CONNECT;
  }

  K_HRESULT Disconnect(K_IPin* pin) override {
    if (pin == nullptr) return K_E_POINTER;
    std::lock_guard<std::mutex> lock(mutex_);
    if (state_ != K_State_Stopped) return K_VFW_E_NOT_STOPPED;
    return pin->Disconnect();
  }

  // IMediaEventSink: on the filter's thread, under its lock.
  K_HRESULT Notify(K_LONG code, K_LONG_PTR param1, K_LONG_PTR param2) override {
    std::lock_guard<std::mutex> lock(eventLock_);
    if (code == K_EC_COMPLETE) {
      // A renderer of the graph's, once each per run.
      K_IUnknown* renderer = IdentityOf(reinterpret_cast<K_IBaseFilter*>(param2));
      const bool counted = std::find(renderers_.begin(), renderers_.end(), renderer) != renderers_.end();
      if (counted && std::find(ended_.begin(), ended_.end(), renderer) == ended_.end()) {
        try {
          ended_.push_back(renderer);
        } catch (const std::bad_alloc&) {
          return K_E_OUTOFMEMORY;
        }
      }
    } else {
      try {
        events_.push_back({code, param1, param2});
      } catch (const std::bad_alloc&) {
        return K_E_OUTOFMEMORY;
      }
    }
    eventCame_.notify_all();
    return K_S_OK;
  }

  // For the enumerator: up to `count` filters from `position` on, referenced, as the graph is at `version`.
  K_HRESULT FiltersFrom(size_t position, unsigned version, K_ULONG count, K_IBaseFilter** filters, K_ULONG* given) {
    std::lock_guard<std::mutex> lock(mutex_);
    *given = 0;
    if (version != version_) return K_VFW_E_ENUM_OUT_OF_SYNC;
    for (; *given < count && position + *given < filters_.size(); ++*given) {
      K_IBaseFilter* filter = filters_[position + *given];
      if (filters != nullptr) {
        filters[*given] = filter;
        filter->AddRef();
      }
    }
    return *given == count ? K_S_OK : K_S_FALSE;
  }
  unsigned Version() {
    std::lock_guard<std::mutex> lock(mutex_);
    return version_;
  }

  // The file's source filter, then each of its streams rendered as Render renders a pin. S_OK when every stream is
  // rendered completely, VFW_S_PARTIAL_RENDER when some are, in part or whole; VFW_E_CANNOT_RENDER, the graph left as
  // it was, when none is. A graph renders one file.
  K_HRESULT RenderFile(const K_WCHAR* file, const K_WCHAR* playList) override {
    if (file == nullptr) return K_E_POINTER;
    if (playList != nullptr) return K_E_INVALIDARG;
    std::lock_guard<std::mutex> lock(mutex_);
    if (fileSource_ != nullptr) return K_VFW_E_WRONG_STATE;
    if (state_ != K_State_Stopped) return K_VFW_E_NOT_STOPPED;
    std::string path;
    if (!LinuxPathOf(file, &path)) return K_VFW_E_NOT_FOUND;
    K_CBaseFilter* source = nullptr;
    K_HRESULT hr = KCreateFfmpegSplitterFilter(path.c_str(), &source);
    if (hr < 0) return hr;
    hr = AddLocked(source, file);
    source->Release();  // the graph's reference remains
    if (hr < 0) return hr;
    const int streams = source->GetPinCount();
    int rendered = 0, whole = 0;
    for (int n = 0; n < streams; ++n) {
      RenderWalk walk;
      const K_HRESULT stream = RenderThroughFilters(source->GetPin(n), &walk);
      rendered += stream >= 0;
      whole += stream == K_S_OK;
    }
    if (rendered == 0) {
      RemoveLocked(std::find(filters_.begin(), filters_.end(), static_cast<K_IBaseFilter*>(source)));
      source->Release();
      return K_VFW_E_CANNOT_RENDER;
    }
    fileSource_ = source;
    return whole == streams ? K_S_OK : K_VFW_S_PARTIAL_RENDER;
  }

  K_HRESULT AddSourceFilter(const K_WCHAR* file, const K_WCHAR* name, K_IBaseFilter** filter) override {
    if (file == nullptr || filter == nullptr) return K_E_POINTER;
    *filter = nullptr;
    std::string path;
    if (!LinuxPathOf(file, &path)) return K_VFW_E_NOT_FOUND;
    K_CBaseFilter* source = nullptr;
    const K_HRESULT hr = KCreateFfmpegSplitterFilter(path.c_str(), &source);
    if (hr < 0) return hr;
    std::lock_guard<std::mutex> lock(mutex_);
    const K_HRESULT added = AddLocked(source, name != nullptr ? name : file);
    if (added < 0) {
      source->Release();
      return added;
    }
    *filter = source;  // the creation's reference, the caller's now
    return K_S_OK;
  }

  K_HRESULT Render(K_IPin* output) override {
    if (output == nullptr) return K_E_POINTER;
    std::lock_guard<std::mutex> lock(mutex_);
    RenderWalk walk;
    return RenderThroughFilters(output, &walk);
  }

  // IMediaFilter
  K_HRESULT SetSyncSource(K_IUnknown* clock) override {
    std::lock_guard<std::mutex> lock(mutex_);
    clockless_ = clock == nullptr;
    for (K_IBaseFilter* filter : filters_) GiveClock(filter);
    return K_S_OK;
  }

 public:
  // IMediaControl
  K_HRESULT Run() override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (filters_.empty()) return K_VFW_E_WRONG_STATE;
    if (state_ == K_State_Running) return K_S_OK;
    if (state_ == K_State_Stopped) ForgetEnds();
    CountRenderers();
    state_ = K_State_Running;
    runClock_ = K_timeGetTime();
    // The filters' start: the clock's time at stream time 0, so that a sample's due time is the position it shows.
    const K_REFERENCE_TIME start = static_cast<K_REFERENCE_TIME>(runClock_) * 10000 - position_;
    for (K_IBaseFilter* filter : DownstreamFirst()) filter->Run(start);
    return K_S_OK;
  }
  K_HRESULT Pause() override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (filters_.empty()) return K_VFW_E_WRONG_STATE;
    K_LONGLONG length = 0;
    AdvanceProgram(ProgramDuration(&length) ? length : INT64_MAX);
    if (state_ == K_State_Stopped) ForgetEnds();
    state_ = K_State_Paused;
    for (K_IBaseFilter* filter : DownstreamFirst()) filter->Pause();
    return K_S_OK;
  }
  K_HRESULT Stop() override {
    std::lock_guard<std::mutex> lock(mutex_);
    state_ = K_State_Stopped;
    position_ = 0;  // the source filters start again from the start
    for (K_IBaseFilter* filter : DownstreamFirst()) filter->Stop();
    std::lock_guard<std::mutex> events(eventLock_);
    completeTaken_ = false;
    return K_S_OK;
  }
  // The graph's state; VFW_S_STATE_INTERMEDIATE while a filter has not finished its change (a renderer waiting for
  // its first picture when paused) within the timeout (negative: no limit).
  K_HRESULT GetState(K_LONG timeoutMilliseconds, K_OAFilterState* state) override {
    if (state == nullptr) return K_E_POINTER;
    std::vector<K_IBaseFilter*> filters;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      *state = state_;
      try {
        filters = filters_;
      } catch (const std::bad_alloc&) {
        return K_E_OUTOFMEMORY;
      }
      for (K_IBaseFilter* filter : filters) filter->AddRef();
    }
    // Asked outside the graph's lock: a cue comes on a streaming thread, which may need it.
    using std::chrono::steady_clock;
    const auto deadline = steady_clock::now() + std::chrono::milliseconds(timeoutMilliseconds);
    K_HRESULT result = K_S_OK;
    for (K_IBaseFilter* filter : filters) {
      K_DWORD wait = K_INFINITE;
      if (timeoutMilliseconds >= 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady_clock::now());
        wait = left.count() > 0 ? static_cast<K_DWORD>(left.count()) : 0;
      }
      K_OAFilterState filterState = K_State_Stopped;
      if (result == K_S_OK && filter->GetState(wait, &filterState) == K_VFW_S_STATE_INTERMEDIATE)
        result = K_VFW_S_STATE_INTERMEDIATE;
      filter->Release();
    }
    return result;
  }

  // IMediaEvent
  // The filters' events in the order they came, then EC_COMPLETE once every renderer has ended (real time, within
  // the timeout).
  K_HRESULT GetEvent(K_LONG* code, K_LONG_PTR* param1, K_LONG_PTR* param2, K_LONG timeoutMilliseconds) override {
    if (code == nullptr || param1 == nullptr || param2 == nullptr) return K_E_POINTER;
    *param1 = *param2 = 0;
    std::unique_lock<std::mutex> events(eventLock_);
    const auto came = [&] { return !events_.empty() || (!completeTaken_ && ProgramStreamsEnded()); };
    if (!came()) {
      if (timeoutMilliseconds == 0 || renderers_.empty()) return K_E_ABORT;
      if (timeoutMilliseconds < 0)
        eventCame_.wait(events, came);
      else
        eventCame_.wait_for(events, std::chrono::milliseconds(timeoutMilliseconds), came);
    }
    if (!events_.empty()) {
      const Event event = events_.front();
      events_.pop_front();
      *code = event.Code;
      *param1 = event.Param1;
      *param2 = event.Param2;
      return K_S_OK;
    }
    if (completeTaken_ || !ProgramStreamsEnded()) return K_E_ABORT;
    completeTaken_ = true;
    *code = K_EC_COMPLETE;
    return K_S_OK;
  }
  // EC_COMPLETE, or EC_ERRORABORT (or another abort) of a filter, as its code.
  K_HRESULT WaitForCompletion(K_LONG timeoutMilliseconds, K_LONG* code) override {
    if (code == nullptr) return K_E_POINTER;
    *code = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (state_ != K_State_Running) return K_VFW_E_WRONG_STATE;
    }
    std::unique_lock<std::mutex> events(eventLock_);
    const auto ended = [&] { return Aborted() || ProgramStreamsEnded(); };
    if (!renderers_.empty() && !ended()) {
      if (timeoutMilliseconds < 0)
        eventCame_.wait(events, ended);
      else
        eventCame_.wait_for(events, std::chrono::milliseconds(timeoutMilliseconds), ended);
    }
    if (Aborted()) {
      *code = events_.front().Code;
      events_.pop_front();
      return K_S_OK;
    }
    if (!ProgramStreamsEnded()) return K_E_ABORT;
    completeTaken_ = true;  // the wait consumes the completion, as it does on Windows
    *code = K_EC_COMPLETE;
    return K_S_OK;
  }
  K_HRESULT FreeEventParams(K_LONG, K_LONG_PTR, K_LONG_PTR) override { return K_S_OK; }

  // IMediaSeeking: through the graph's filters that seek (the source filters): the longest duration, the first
  // one's stop; the position follows the clock from where it was set.
  K_HRESULT GetDuration(K_LONGLONG* duration) override {
    if (duration == nullptr) return K_E_POINTER;
    std::lock_guard<std::mutex> lock(mutex_);
    return ProgramDuration(duration) ? K_S_OK : K_E_FAIL;
  }
  K_HRESULT GetStopPosition(K_LONGLONG* stop) override {
    if (stop == nullptr) return K_E_POINTER;
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<K_IMediaSeeking*> seekers = SeekingFilters();
    const K_HRESULT hr = seekers.empty() ? K_E_FAIL : seekers.front()->GetStopPosition(stop);
    for (K_IMediaSeeking* seeking : seekers) seeking->Release();
    return hr;
  }
  K_HRESULT GetCurrentPosition(K_LONGLONG* current) override {
    if (current == nullptr) return K_E_POINTER;
    std::lock_guard<std::mutex> lock(mutex_);
    K_LONGLONG length = 0;
    if (!ProgramDuration(&length)) return K_E_FAIL;
    AdvanceProgram(length);
    // Without a clock the position is as far as the streams went (the first seeking filter's), and at the stop once
    // every renderer has ended.
    if (clockless_ && state_ != K_State_Stopped) {
      bool ended;
      {
        std::lock_guard<std::mutex> events(eventLock_);
        ended = ProgramStreamsEnded();
      }
      const K_LONGLONG end = ProgramEnd(length);
      K_LONGLONG reached = position_;
      std::vector<K_IMediaSeeking*> seekers = SeekingFilters();
      if (!seekers.empty()) seekers.front()->GetCurrentPosition(&reached);
      for (K_IMediaSeeking* seeking : seekers) seeking->Release();
      position_ = ended ? end : std::min(std::max(position_, reached), end);
    }
    *current = position_;
    return K_S_OK;
  }
  K_HRESULT SetPositions(K_LONGLONG* current, K_DWORD currentFlags, K_LONGLONG* stop, K_DWORD stopFlags) override {
    std::lock_guard<std::mutex> lock(mutex_);
    return SetProgramPositions(current, currentFlags, stop, stopFlags);
  }

  // IBasicAudio: the volume and balance of the graph's audio renderers (the filters answering IBasicAudio).
  K_HRESULT put_Volume(K_LONG volume) override {
    if (volume < -10000 || volume > 0) return K_E_INVALIDARG;
    volume_ = volume;
    std::lock_guard<std::mutex> lock(mutex_);
    ForEachAudioRenderer([&](K_IBasicAudio* audio) { audio->put_Volume(volume); });
    return K_S_OK;
  }
  K_HRESULT get_Volume(K_LONG* volume) override {
    if (volume == nullptr) return K_E_POINTER;
    *volume = volume_;
    return K_S_OK;
  }
  K_HRESULT put_Balance(K_LONG balance) override {
    if (balance < -10000 || balance > 10000) return K_E_INVALIDARG;
    balance_ = balance;
    std::lock_guard<std::mutex> lock(mutex_);
    ForEachAudioRenderer([&](K_IBasicAudio* audio) { audio->put_Balance(balance); });
    return K_S_OK;
  }
  K_HRESULT get_Balance(K_LONG* balance) override {
    if (balance == nullptr) return K_E_POINTER;
    *balance = balance_;
    return K_S_OK;
  }

  // Waits until every renderer of the layer's renderer base in the graph has settled (K_CBaseRenderer::IsSettled);
  // false when they do not within a minute, long enough for a loaded machine, so that only a fault reaches it.
  bool WaitSettled() {
    std::vector<K_IBaseFilter*> filters;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      try {
        filters = filters_;
      } catch (const std::bad_alloc&) {
        return false;
      }
      for (K_IBaseFilter* filter : filters) filter->AddRef();
    }
    const auto settled = [&] {
      for (K_IBaseFilter* filter : filters) {
        auto* renderer = dynamic_cast<K_CBaseRenderer*>(filter);
        if (renderer != nullptr && !renderer->IsSettled()) return false;
      }
      return true;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool done = settled();
    while (!done && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      done = settled();
    }
    for (K_IBaseFilter* filter : filters) filter->Release();
    return done;
  }

 private:
  ~KFilterGraph() {
    // Told first that they left, the filters tell the graph nothing more; stopped, they let go of held samples and
    // can be disconnected, which ends the references connected pins hold on each other.
    for (K_IBaseFilter* filter : filters_) filter->JoinFilterGraph(nullptr, nullptr);
    for (K_IBaseFilter* filter : DownstreamFirst()) filter->Stop();
    for (K_IBaseFilter* filter : filters_) {
      std::vector<K_IPin*> pins = PinsOf(filter);
      for (K_IPin* pin : pins) pin->Disconnect();
      ReleasePins(pins);
    }
    for (K_IBaseFilter* filter : filters_) filter->Release();
  }

  template <typename Call>
  void ForEachAudioRenderer(Call call) {
    for (K_IBaseFilter* filter : filters_) {
      K_IBasicAudio* audio = nullptr;
      if (filter->QueryInterface(K_IID_IBasicAudio, reinterpret_cast<void**>(&audio)) < 0 || audio == nullptr) continue;
      call(audio);
      audio->Release();
    }
  }

  // One Render or one stream of RenderFile: the filters its connections reached, whose outputs it renders. Each
  // filter is rendered on from once, however often the walk comes to it (two streams joining, a loop of connections
  // back into a filter's other input). Each render of an output takes a free input of the graph's or ends in filters
  // the layer adds, which end in renderers: the walk ends.
  struct RenderWalk {
    std::vector<K_IUnknown*> Reached;  // identities
  };

  // What a try at rendering found before it connected anything: the filters then in the graph, the outputs then
  // connected (compared, not kept), and the filters the walk had reached. Connections made since are the try's.
  struct RenderMark {
    size_t Filters = 0;
    std::vector<K_IPin*> ConnectedOutputs;
    size_t Reached = 0;
  };
  bool Mark(const RenderWalk& walk, RenderMark* mark) {
    mark->Filters = filters_.size();
    mark->Reached = walk.Reached.size();
    mark->ConnectedOutputs.clear();
    bool kept = true;
    for (K_IBaseFilter* filter : filters_) {
      std::vector<K_IPin*> pins = PinsOf(filter);
      for (K_IPin* pin : pins) {
        if (!kept || DirectionOf(pin) != K_PINDIR_OUTPUT || !HasPeer(pin)) continue;
        try {
          mark->ConnectedOutputs.push_back(pin);
        } catch (const std::bad_alloc&) {
          kept = false;
        }
      }
      ReleasePins(pins);
    }
    return kept;
  }
  static bool ConnectedBefore(const RenderMark& mark, K_IPin* output) {
    return std::find(mark.ConnectedOutputs.begin(), mark.ConnectedOutputs.end(), output) !=
           mark.ConnectedOutputs.end();
  }
  // Takes back what a try did: the connections it made, the filters it added.
  void Undo(const RenderMark& mark, RenderWalk* walk) {
    for (K_IBaseFilter* filter : filters_) {
      std::vector<K_IPin*> pins = PinsOf(filter);
      for (K_IPin* pin : pins) {
        K_IPin* peer = nullptr;
        if (DirectionOf(pin) != K_PINDIR_OUTPUT || ConnectedBefore(mark, pin) || pin->ConnectedTo(&peer) != K_S_OK ||
            peer == nullptr)
          continue;
        peer->Disconnect();
        peer->Release();
        pin->Disconnect();
      }
      ReleasePins(pins);
    }
    while (filters_.size() > mark.Filters) {
      K_IBaseFilter* added = filters_.back();
      RemoveLocked(filters_.end() - 1);
      added->Release();
    }
    walk->Reached.resize(std::min(walk->Reached.size(), mark.Reached));
  }

  // Renders a pin that streams samples (a stream of a source filter, or a filter's output) completely, as a program's
  // graph does: it goes to the first free input of the graph's other filters that takes it, directly or through
  // filters as Connect puts them between, failing that to a new audio renderer of the layer's (through the layer's
  // decoders); then every output left free on the filters that connection reached, whether the graph added them or
  // they were there, is rendered in turn, down to renderers. A try whose stream reaches no renderer at all is taken
  // back and the next one made.
  //   S_OK: every end of the stream reached a renderer. VFW_S_PARTIAL_RENDER: some did; the outputs that could not
  //   be rendered are left free. VFW_E_CANNOT_CONNECT: nothing took the pin; VFW_E_CANNOT_RENDER: something took it,
  //   but its stream reached no renderer. On a failure the graph is as it was.
  K_HRESULT RenderThroughFilters(K_IPin* output, RenderWalk* walk) {
    if (DirectionOf(output) != K_PINDIR_OUTPUT) return K_VFW_E_INVALID_DIRECTION;
    if (HasPeer(output)) return K_VFW_E_ALREADY_CONNECTED;
    if (!Holds(FilterOf(output))) return K_VFW_E_NOT_IN_GRAPH;
    if (state_ != K_State_Stopped) return K_VFW_E_NOT_STOPPED;
    std::vector<K_IBaseFilter*> candidates;
    try {
      candidates = filters_;  // the graph may add decoders on the way
    } catch (const std::bad_alloc&) {
      return K_E_OUTOFMEMORY;
    }
    const K_IUnknown* own = IdentityOf(FilterOf(output));
    bool tookIt = false;
    RenderMark mark;
    // Makes one try (a connection or nothing), keeps it when its stream reaches a renderer.
    const auto attempt = [&](auto connect, K_HRESULT* result) {
      if (!Mark(*walk, &mark)) {
        *result = K_E_OUTOFMEMORY;
        return true;
      }
      if (!connect()) return false;
      tookIt = true;
      *result = RenderOnward(output, mark, walk);
      if (*result >= 0) return true;
      Undo(mark, walk);
      return false;
    };
    K_HRESULT result = K_S_OK;
    for (K_IBaseFilter* filter : candidates) {
      if (IdentityOf(filter) == own) continue;
      std::vector<K_IPin*> pins = PinsOf(filter);
      bool done = false;
      for (K_IPin* input : pins) {
        if (done || DirectionOf(input) != K_PINDIR_INPUT || HasPeer(input)) continue;
        done = attempt([&] { return output->Connect(input, nullptr) == K_S_OK; }, &result) ||
               attempt([&] { return ConnectThrough(output, input, kMostFiltersBetween); }, &result) ||
               attempt([&] { return ConnectThroughLayerFilter(output, input); }, &result);
      }
      ReleasePins(pins);
      if (done) return result;
    }
    if (attempt([&] { return ConnectToNewAudioRenderer(output); }, &result)) return result;
    return tookIt ? K_VFW_E_CANNOT_RENDER : K_VFW_E_CANNOT_CONNECT;
  }

  // After a try connected `output`: the filters its new connections reach, and every output of theirs left free
  // rendered in turn. An end of the stream is a filter without outputs (a renderer), an output connected before the
  // try, a filter this walk reached already, or a free output, which counts as far as its own render goes. Fails
  // (VFW_E_CANNOT_RENDER) when no end reaches a renderer.
  K_HRESULT RenderOnward(K_IPin* output, const RenderMark& mark, RenderWalk* walk) {
    int rendered = 0, partly = 0, unrendered = 0;
    std::vector<K_IPin*> free;  // referenced until rendered
    std::vector<K_IBaseFilter*> next;
    bool kept = true;
    const auto keep = [&](auto* list, auto item) {
      try {
        list->push_back(item);
      } catch (const std::bad_alloc&) {
        kept = false;
      }
      return kept;
    };
    K_IPin* peer = nullptr;
    if (output->ConnectedTo(&peer) == K_S_OK && peer != nullptr) {
      K_IBaseFilter* first = FilterOf(peer);
      peer->Release();
      if (first != nullptr) keep(&next, first);
    }
    while (kept && !next.empty()) {
      K_IBaseFilter* filter = next.back();
      next.pop_back();
      K_IUnknown* identity = IdentityOf(filter);
      if (std::find(walk->Reached.begin(), walk->Reached.end(), identity) != walk->Reached.end()) {
        ++rendered;  // its outputs are rendered where it was reached first
        continue;
      }
      if (!keep(&walk->Reached, identity)) break;
      std::vector<K_IPin*> pins = PinsOf(filter);
      bool outputs = false;
      for (K_IPin* pin : pins) {
        if (!kept || DirectionOf(pin) != K_PINDIR_OUTPUT) continue;
        outputs = true;
        K_IPin* onward = nullptr;
        if (pin->ConnectedTo(&onward) != K_S_OK || onward == nullptr) {
          if (keep(&free, pin)) pin->AddRef();
          continue;
        }
        K_IBaseFilter* fed = ConnectedBefore(mark, pin) ? nullptr : FilterOf(onward);
        onward->Release();
        if (fed == nullptr)
          ++rendered;  // the stream goes on where it went before
        else
          keep(&next, fed);
      }
      ReleasePins(pins);
      if (!outputs) ++rendered;  // a renderer
    }
    for (K_IPin* pin : free) {
      if (kept) {
        // An output another render connected meanwhile (through a filter between) is rendered with it.
        const K_HRESULT hr = HasPeer(pin) ? K_S_OK : RenderThroughFilters(pin, walk);
        if (hr == K_S_OK)
          ++rendered;
        else if (hr >= 0)
          ++partly;
        else
          ++unrendered;
      }
      pin->Release();
    }
    if (!kept) return K_E_OUTOFMEMORY;
    if (rendered + partly == 0) return K_VFW_E_CANNOT_RENDER;
    return partly + unrendered == 0 ? K_S_OK : K_VFW_S_PARTIAL_RENDER;
  }

  bool ConnectToNewAudioRenderer(K_IPin* output) {
    K_CBaseFilter* renderer = KCreateAudioRendererFilter();
    if (renderer == nullptr) return false;
    bool connected = false;
    if (AddLocked(renderer, u"Audio Renderer") == K_S_OK) {
      K_IPin* input = renderer->GetPin(0);
      connected = output->Connect(input, nullptr) == K_S_OK || ConnectThroughLayerFilter(output, input);
      if (connected) {
        K_IBasicAudio* audio = nullptr;
        if (renderer->QueryInterface(K_IID_IBasicAudio, reinterpret_cast<void**>(&audio)) >= 0) {
          audio->put_Volume(volume_);
          audio->put_Balance(balance_);
          audio->Release();
        }
      } else {
        RemoveLocked(std::find(filters_.begin(), filters_.end(), static_cast<K_IBaseFilter*>(renderer)));
        renderer->Release();
      }
    }
    renderer->Release();
    return connected;
  }

  // The graph's filters that seek, each referenced.
  std::vector<K_IMediaSeeking*> SeekingFilters() {
    std::vector<K_IMediaSeeking*> seekers;
    for (K_IBaseFilter* filter : filters_) {
      K_IMediaSeeking* seeking = nullptr;
      if (filter->QueryInterface(K_IID_IMediaSeeking, reinterpret_cast<void**>(&seeking)) < 0 || seeking == nullptr)
        continue;
      try {
        seekers.push_back(seeking);
      } catch (const std::bad_alloc&) {
        seeking->Release();
      }
    }
    return seekers;
  }

  // The longest duration of the filters that seek; false when none does.
  bool ProgramDuration(K_LONGLONG* duration) {
    std::vector<K_IMediaSeeking*> seekers = SeekingFilters();
    *duration = 0;
    for (K_IMediaSeeking* seeking : seekers) {
      K_LONGLONG length = 0;
      if (seeking->GetDuration(&length) >= 0 && length > *duration) *duration = length;
      seeking->Release();
    }
    return !seekers.empty();
  }

  // The position (the stream time) moves by the clock while the graph runs, up to the stop position (the first
  // seeking filter's, else the length).
  void AdvanceProgram(K_LONGLONG length) {
    if (state_ != K_State_Running) return;
    const K_DWORD now = K_timeGetTime();
    const K_LONGLONG elapsed = static_cast<K_LONGLONG>(static_cast<K_DWORD>(now - runClock_)) * 10000;
    runClock_ = now;
    const K_LONGLONG end = ProgramEnd(length);
    if (position_ < end) position_ = position_ > end - elapsed ? end : position_ + elapsed;
  }
  // The first seeking filter's stop position, else the length.
  K_LONGLONG ProgramEnd(K_LONGLONG length) {
    K_LONGLONG end = length;
    std::vector<K_IMediaSeeking*> seekers = SeekingFilters();
    if (!seekers.empty() && seekers.front()->GetStopPosition(&end) < 0) end = length;
    for (K_IMediaSeeking* seeking : seekers) seeking->Release();
    return end;
  }

  // Each filter that seeks is told the new positions (it flushes its streams downstream and starts them again from
  // there); the graph's ends are forgotten. While the graph runs, its filters are first run again with the start
  // that puts the new position at the clock's now, so that the new streams' samples are timed by it.
  K_HRESULT SetProgramPositions(K_LONGLONG* current, K_DWORD currentFlags, K_LONGLONG* stop, K_DWORD stopFlags) {
    const K_DWORD currentHow = currentFlags & K_AM_SEEKING_PositioningBitsMask;
    const K_DWORD stopHow = stopFlags & K_AM_SEEKING_PositioningBitsMask;
    if ((currentHow != K_AM_SEEKING_NoPositioning && current == nullptr) ||
        (stopHow != K_AM_SEEKING_NoPositioning && stop == nullptr))
      return K_E_POINTER;
    K_LONGLONG length = 0;
    if (!ProgramDuration(&length)) return K_E_FAIL;
    AdvanceProgram(length);
    K_LONGLONG newPosition = position_;
    if (currentHow == K_AM_SEEKING_AbsolutePositioning) newPosition = *current;
    else if (currentHow == K_AM_SEEKING_RelativePositioning)
      newPosition = *current > 0 && position_ > INT64_MAX - *current ? INT64_MAX : position_ + *current;
    else if (currentHow != K_AM_SEEKING_NoPositioning) return K_E_INVALIDARG;
    if (stopHow > K_AM_SEEKING_RelativePositioning) return K_E_INVALIDARG;
    newPosition = newPosition < 0 ? 0 : newPosition > length ? length : newPosition;
    // The ends of the streams before the seek are forgotten first: the new streams may end before the seek returns.
    // A running graph's filters are paused across the seek, so that no sample of the new streams is timed by the
    // old start; they then run with the start that puts the new position at the clock's now.
    const bool restart = currentHow != K_AM_SEEKING_NoPositioning && state_ == K_State_Running;
    if (currentHow != K_AM_SEEKING_NoPositioning) ForgetEnds();
    if (restart)
      for (K_IBaseFilter* filter : DownstreamFirst()) filter->Pause();
    K_LONGLONG absolute = newPosition;
    K_HRESULT result = K_S_OK;
    std::vector<K_IMediaSeeking*> seekers = SeekingFilters();
    for (K_IMediaSeeking* seeking : seekers) {
      const K_HRESULT hr = seeking->SetPositions(&absolute, currentHow == K_AM_SEEKING_NoPositioning
                                                              ? K_AM_SEEKING_NoPositioning
                                                              : K_AM_SEEKING_AbsolutePositioning,
                                                 stop, stopFlags);
      if (hr < 0 && result >= 0) result = hr;
      seeking->Release();
    }
    if (currentHow == K_AM_SEEKING_NoPositioning) return result;
    position_ = newPosition;
    runClock_ = K_timeGetTime();
    if (restart) {
      const K_REFERENCE_TIME start = static_cast<K_REFERENCE_TIME>(runClock_) * 10000 - position_;
      for (K_IBaseFilter* filter : DownstreamFirst()) filter->Run(start);
    }
    return result;
  }

  // Both pins of filters in the graph, an output and an input, and the graph stopped.
  K_HRESULT CheckConnection(K_IPin* output, K_IPin* input) {
    if (!Holds(FilterOf(output)) || !Holds(FilterOf(input))) return K_VFW_E_NOT_IN_GRAPH;
    if (state_ != K_State_Stopped) return K_VFW_E_NOT_STOPPED;
    if (DirectionOf(output) != K_PINDIR_OUTPUT || DirectionOf(input) != K_PINDIR_INPUT)
      return K_VFW_E_INVALID_DIRECTION;
    return K_S_OK;
  }

  bool Holds(K_IBaseFilter* filter) {
    if (filter == nullptr) return false;
    K_IUnknown* identity = IdentityOf(filter);
    for (K_IBaseFilter* held : filters_)
      if (held == filter || IdentityOf(held) == identity) return true;
    return false;
  }

  static constexpr int kMostFiltersBetween = 3;

  // Connects `output` to `input` through free filters of the graph's (up to `depth` of them in a chain), in the order
  // they were added: each whose free input takes the output and whose free output reaches the input. Whatever a
  // failed try connected is disconnected again.
  bool ConnectThrough(K_IPin* output, K_IPin* input, int depth) {
    if (depth <= 0) return false;
    K_IBaseFilter* const ends[2] = {FilterOf(output), FilterOf(input)};
    for (K_IBaseFilter* filter : filters_) {
      if (filter == ends[0] || filter == ends[1]) continue;
      std::vector<K_IPin*> pins = PinsOf(filter);
      bool connected = false;
      for (K_IPin* between : pins) {
        if (connected || DirectionOf(between) != K_PINDIR_INPUT || HasPeer(between)) continue;
        if (output->Connect(between, nullptr) != K_S_OK) continue;
        for (K_IPin* onward : pins) {
          if (connected || DirectionOf(onward) != K_PINDIR_OUTPUT || HasPeer(onward)) continue;
          connected = onward->Connect(input, nullptr) == K_S_OK || ConnectThrough(onward, input, depth - 1);
        }
        if (!connected) {
          output->Disconnect();
          between->Disconnect();
        }
      }
      ReleasePins(pins);
      if (connected) return true;
    }
    return false;
  }

  // Connects through a filter of the layer's (a decoder, or the parser of a byte stream followed by a decoder), which
  // the graph adds for good when it takes the output's type and one of its outputs reaches the input, and takes out
  // again otherwise.
  static constexpr int kMostLayerFiltersBetween = 2;
  bool ConnectThroughLayerFilter(K_IPin* output, K_IPin* input, int depth = kMostLayerFiltersBetween) {
    if (depth <= 0) return false;
    struct Maker {
      K_CBaseFilter* (*Make)();
      const K_WCHAR* Name;
    };
    for (const Maker& maker : {Maker{KCreateMpegAudioDecoderFilter, u"MPEG Audio Decoder"},
                               Maker{KCreateFfmpegVideoDecoderFilter, u"Video Decoder"},
                               Maker{KCreateFfmpegSoundDecoderFilter, u"Audio Decoder"},
                               Maker{KCreateFfmpegParserFilter, u"Splitter"}})
      if (ConnectThroughNew(maker.Make(), maker.Name, output, input, depth)) return true;
    return false;
  }
  bool ConnectThroughNew(K_CBaseFilter* filter, const K_WCHAR* name, K_IPin* output, K_IPin* input, int depth) {
    if (filter == nullptr) return false;
    K_IPin* between = filter->GetPin(0);  // the layer's filters have their input first
    bool connected = false;
    if (AddLocked(filter, name) == K_S_OK) {
      if (output->Connect(between, nullptr) == K_S_OK) {
        // Its outputs are there once its input is connected (a parser's, one for each stream).
        for (int n = 1; !connected && n < filter->GetPinCount(); ++n) {
          K_IPin* onward = filter->GetPin(n);
          connected = onward->Connect(input, nullptr) == K_S_OK || ConnectThroughLayerFilter(onward, input, depth - 1);
        }
        if (!connected) {
          output->Disconnect();
          between->Disconnect();
        }
      }
      if (!connected) {
        RemoveLocked(std::find(filters_.begin(), filters_.end(), filter));
        filter->Release();
      }
    }
    filter->Release();
    return connected;
  }

  // The filters in an order where each comes after those its output pins feed, so that a filter never streams into
  // one that has not changed state yet.
  std::vector<K_IBaseFilter*> DownstreamFirst() {
    struct Node {
      K_IBaseFilter* Filter;
      std::vector<K_IBaseFilter*> Feeds;
      bool Placed = false;
    };
    std::vector<Node> nodes;
    std::vector<K_IBaseFilter*> order;
    try {
      for (K_IBaseFilter* filter : filters_) {
        nodes.push_back({filter, {}});
        std::vector<K_IPin*> pins = PinsOf(filter);
        for (K_IPin* pin : pins) {
          K_IPin* peer = nullptr;
          if (DirectionOf(pin) != K_PINDIR_OUTPUT || pin->ConnectedTo(&peer) != K_S_OK || peer == nullptr) continue;
          K_IBaseFilter* fed = FilterOf(peer);
          if (fed != nullptr && IdentityOf(fed) != IdentityOf(filter)) nodes.back().Feeds.push_back(fed);
          peer->Release();
        }
        ReleasePins(pins);
      }
      const auto placed = [&](K_IBaseFilter* fed) {
        for (const Node& node : nodes)
          if (node.Filter == fed || IdentityOf(node.Filter) == IdentityOf(fed)) return node.Placed;
        return true;  // outside the graph
      };
      while (order.size() < nodes.size()) {
        bool progress = false;
        for (Node& node : nodes) {
          if (node.Placed || !std::all_of(node.Feeds.begin(), node.Feeds.end(), placed)) continue;
          node.Placed = progress = true;
          order.push_back(node.Filter);
        }
        if (!progress) break;  // a loop of connections: the rest in the order they were added
      }
      for (Node& node : nodes)
        if (!node.Placed) order.push_back(node.Filter);
    } catch (const std::bad_alloc&) {
      return filters_;
    }
    return order;
  }

  // The renderers for this run: filters with an input connected to another filter's and no output connected.
  void CountRenderers() {
    std::vector<K_IUnknown*> renderers;
    for (K_IBaseFilter* filter : filters_) {
      std::vector<K_IPin*> pins = PinsOf(filter);
      bool fed = false, feeds = false;
      for (K_IPin* pin : pins) {
        if (DirectionOf(pin) == K_PINDIR_OUTPUT)
          feeds = feeds || HasPeer(pin);
        else
          fed = fed || HasPeer(pin);
      }
      ReleasePins(pins);
      if (fed && !feeds) {
        try {
          renderers.push_back(IdentityOf(filter));
        } catch (const std::bad_alloc&) {
        }
      }
    }
    std::lock_guard<std::mutex> events(eventLock_);
    renderers_.swap(renderers);
  }

  // A new run from stopped or a new position: no renderer has ended yet, no completion was handed out.
  void ForgetEnds() {
    std::lock_guard<std::mutex> events(eventLock_);
    ended_.clear();
    events_.clear();
    completeTaken_ = false;
  }

  // Under the event lock.
  bool ProgramStreamsEnded() const { return !renderers_.empty() && ended_.size() >= renderers_.size(); }
  bool Aborted() const {
    return !events_.empty() && (events_.front().Code == K_EC_ERRORABORT || events_.front().Code == K_EC_USERABORT);
  }
  std::atomic<K_ULONG> references_{1};
  std::mutex mutex_;
  K_OAFilterState state_ = K_State_Stopped;
  K_LONGLONG position_ = 0;
  K_DWORD runClock_ = 0;
  std::atomic<K_LONG> volume_{0};
  std::atomic<K_LONG> balance_{0};
  std::vector<K_IBaseFilter*> filters_;  // a reference each
  K_IBaseFilter* fileSource_ = nullptr;  // the source filter of the file rendered, held in filters_
  unsigned version_ = 0;                 // moves when a filter is added or removed
  // Under eventLock_: this run's renderers and those that ended (identities), the filters' other events in order,
  // and whether EC_COMPLETE was handed out since the renderers ended.
  struct Event {
    K_LONG Code;
    K_LONG_PTR Param1, Param2;
  };
  std::mutex eventLock_;
  std::condition_variable eventCame_;
  std::vector<K_IUnknown*> renderers_;
  std::vector<K_IUnknown*> ended_;
  std::deque<Event> events_;
  bool completeTaken_ = false;
  bool clockless_ = false;
};

// The graph's filters one after the other (see K_IEnumFilters); holds a reference on the graph.
class KFilterEnumerator final : public KComObject<K_IEnumFilters> {
 public:
  KFilterEnumerator(KFilterGraph* graph, size_t position, unsigned version)
      : graph_(graph), position_(position), version_(version) {
    graph_->AddRef();
  }
  K_HRESULT Next(K_ULONG count, K_IBaseFilter** filters, K_ULONG* fetched) override {
    if (filters == nullptr) return K_E_POINTER;
    // Several at once only with a count to say how many came.
    if (count > 1 && fetched == nullptr) return K_E_INVALIDARG;
    K_ULONG given = 0;
    const K_HRESULT hr = graph_->FiltersFrom(position_, version_, count, filters, &given);
    position_ += given;
    if (fetched != nullptr) *fetched = given;
    return hr;
  }
  K_HRESULT Skip(K_ULONG count) override {
    K_ULONG given = 0;
    const K_HRESULT hr = graph_->FiltersFrom(position_, version_, count, nullptr, &given);
    position_ += given;
    return hr;
  }
  K_HRESULT Reset() override {
    position_ = 0;
    version_ = graph_->Version();
    return K_S_OK;
  }
  K_HRESULT Clone(K_IEnumFilters** copy) override {
    if (copy == nullptr) return K_E_POINTER;
    *copy = new (std::nothrow) KFilterEnumerator(graph_, position_, version_);
    return *copy != nullptr ? K_S_OK : K_E_OUTOFMEMORY;
  }

 private:
  ~KFilterEnumerator() override { graph_->Release(); }
  const K_IID& OwnIid() const override { return K_IID_IEnumFilters; }
  KFilterGraph* graph_;
  size_t position_;
  unsigned version_;
};

K_HRESULT KFilterGraph::EnumFilters(K_IEnumFilters** filters) {
  if (filters == nullptr) return K_E_POINTER;
  *filters = new (std::nothrow) KFilterEnumerator(this, 0, Version());
  return *filters != nullptr ? K_S_OK : K_E_OUTOFMEMORY;
}

KFilterGraph* GraphOf(K_IGraphBuilder* graph) { return static_cast<KFilterGraph*>(graph); }

}  // namespace

K_HRESULT KCreateFilterGraphObject(K_IUnknown* outer, const K_IID& interfaceId, void** object) {
  return KCreateComObject<KFilterGraph>(outer, interfaceId, object);
}

bool KDirectShowTest_WaitSettled(K_IGraphBuilder* graph) { return GraphOf(graph)->WaitSettled(); }
