// The filter graph object: one reference count behind every interface it answers for, its state and positions under
// one lock (the engine calls it from its main thread and from loader threads).
//
// Streaming: once a file is rendered into a renderer filter of the program's or into the mixer, a streaming thread
// of the graph makes a pass every few milliseconds while it runs: it moves the position by the clock, hands the
// picture that the position selects to the renderer when it is a new one, and queues the sound decoded so far for
// the mixer. Samples are thus delivered when due; the renderer draws them at once. The thread ends with the graph.
//
// Filters of the program's connected to one another (ConnectDirect, Connect) stream on their own: the graph moves
// their states, downstream filters first, and gathers their renderers' ends of stream into EC_COMPLETE. Its renderers
// are the filters with an input pin connected to another filter's and no output pin, counted when the graph runs.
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
#include "Platform/DirectShow/KDirectShow.h"
#include "Platform/DirectShow/KDirectShowTest.h"
#include "Platform/DirectShow/KFfmpegFilters.h"
#include "Platform/DirectShow/KFfmpegSource.h"
#include "Platform/DirectShow/KGraphSample.h"
#include "Platform/DirectShow/KGraphSound.h"
#include "Platform/DirectShow/KMpegAudioDecoder.h"
#include "Platform/Kernel/KFileInternal.h"
#include "Platform/Kernel/KKernel.h"
#include "Platform/Kernel/KText.h"

namespace {

constexpr auto kStreamingPass = std::chrono::milliseconds(4);
constexpr K_LONGLONG kSoundLead = 2000000;  // sound read ahead of the position in a file without pictures (200 ms)
constexpr K_LONG kFeedPictures = 3;       // samples of the pool the graph's pictures go to a renderer in
constexpr K_LONG kFeedSoundSeconds = 4;   // samples (a second each) of the pool its sound goes to a filter in
constexpr size_t kMostPendingSound = 4 * 48000 * 2;  // sound a sink that holds every sample lets wait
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

// Whether the pin is connected to another filter's pin (not to the graph's own stream).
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
    return K_S_OK;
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
      if (pin == rendererPin_) LetGoOfRenderer();
      if (pin == soundPin_) LetGoOfSoundSink();
      K_IPin* peer = nullptr;
      if (pin->ConnectedTo(&peer) == K_S_OK && peer != nullptr) {
        peer->Disconnect();
        peer->Release();
      }
      pin->Disconnect();
    }
    ReleasePins(pins);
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
    if (pin == rendererPin_) LetGoOfRenderer();
    if (pin == soundPin_) LetGoOfSoundSink();
    return pin->Disconnect();
  }

  // IMediaEventSink: on the filter's thread, under its lock.
  K_HRESULT Notify(K_LONG code, K_LONG_PTR param1, K_LONG_PTR param2) override {
    std::lock_guard<std::mutex> lock(eventLock_);
    if (code == K_EC_COMPLETE) {
      // A renderer of the program's streams, once each per run; the graph's own streams end by the position.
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

  K_HRESULT RenderFile(const K_WCHAR* file, const K_WCHAR* playList) override {
    if (file == nullptr) return K_E_POINTER;
    if (playList != nullptr) return K_E_INVALIDARG;
    std::lock_guard<std::mutex> lock(mutex_);
    if (source_ != nullptr) return K_VFW_E_WRONG_STATE;
    std::string path;
    if (!LinuxPathOf(file, &path)) return K_VFW_E_NOT_FOUND;
    const K_HRESULT hr = KFfmpegSource::Open(path, &source_);
    if (hr < 0) return hr;
    return StartStreams();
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
    if (source_ != nullptr) return K_VFW_E_WRONG_STATE;
    K_IAsyncReader* reader = nullptr;
    if (output->QueryInterface(K_IID_IAsyncReader, reinterpret_cast<void**>(&reader)) < 0 || reader == nullptr)
      return K_VFW_E_UNSUPPORTED_STREAM;
    const K_HRESULT hr = KFfmpegSource::OpenMpegAudio(reader, &source_);
    if (hr < 0) {
      reader->Release();
      return hr;
    }
    reader_ = reader;  // kept while the source reads through it
    return StartStreams();
  }

  // IMediaFilter
  K_HRESULT SetSyncSource(K_IUnknown* clock) override {
    std::lock_guard<std::mutex> lock(mutex_);
    clockless_ = clock == nullptr;
    return K_S_OK;
  }

 private:
  // After the source opened: the renderers connected, the sound's sink found and the streaming thread started.
  K_HRESULT StartStreams() {
    duration_ = source_->Duration();
    stop_ = duration_;
    if (source_->HasVideo()) ConnectRenderer();
    if (source_->HasSound()) ConnectSoundSink();
    if (source_->HasSound() && soundInput_ == nullptr)
      sound_ = KGraphSound::Open(source_->SoundRate(), source_->SoundChannels());
    if (sound_ != nullptr) sound_->SetVolume(volume_);
    if (rendererInput_ != nullptr || soundInput_ != nullptr || sound_ != nullptr) {
      try {
        streamer_ = std::thread([this] { Stream(); });
      } catch (const std::system_error&) {
        return K_E_OUTOFMEMORY;
      }
    }
    return K_S_OK;
  }

 public:
  // IMediaControl
  K_HRESULT Run() override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (source_ == nullptr && filters_.empty()) return K_VFW_E_WRONG_STATE;
    if (state_ == K_State_Running) return K_S_OK;
    if (state_ == K_State_Stopped) ForgetEnds();
    CountRenderers();
    state_ = K_State_Running;
    runClock_ = K_timeGetTime();
    // The filters' start: the clock's time at stream time 0, so that a sample's due time is the position it shows.
    const K_REFERENCE_TIME start = static_cast<K_REFERENCE_TIME>(runClock_) * 10000 - position_;
    for (K_IBaseFilter* filter : DownstreamFirst()) filter->Run(start);
    if (sound_ != nullptr) sound_->Start();
    wake_.notify_all();
    return K_S_OK;
  }
  K_HRESULT Pause() override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (source_ == nullptr && filters_.empty()) return K_VFW_E_WRONG_STATE;
    Advance();
    if (state_ == K_State_Stopped) ForgetEnds();
    state_ = K_State_Paused;
    for (K_IBaseFilter* filter : DownstreamFirst()) filter->Pause();
    if (sound_ != nullptr) sound_->Stop();
    CuePicture();
    return K_S_OK;
  }
  K_HRESULT Stop() override {
    std::lock_guard<std::mutex> lock(mutex_);
    state_ = K_State_Stopped;
    if (source_ != nullptr && position_ != 0) source_->Seek(0);
    position_ = 0;
    completed_ = false;
    completeTaken_ = false;
    for (K_IBaseFilter* filter : DownstreamFirst()) filter->Stop();
    Restream();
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
  // The filters' events in the order they came, then EC_COMPLETE once the graph's own streams and every renderer of
  // the program's have ended. Waits for the program's filters only (real time, within the timeout).
  K_HRESULT GetEvent(K_LONG* code, K_LONG_PTR* param1, K_LONG_PTR* param2, K_LONG timeoutMilliseconds) override {
    if (code == nullptr || param1 == nullptr || param2 == nullptr) return K_E_POINTER;
    std::unique_lock<std::mutex> lock(mutex_);
    *param1 = *param2 = 0;
    Advance();
    const bool ownDone = source_ == nullptr || completed_;
    std::unique_lock<std::mutex> events(eventLock_);
    if (events_.empty() && (completeTaken_ || !CompleteLocked())) {
      if (!ownDone || completeTaken_ || timeoutMilliseconds == 0 || renderers_.empty()) return K_E_ABORT;
      lock.unlock();
      const auto came = [&] { return !events_.empty() || ProgramStreamsEnded(); };
      if (timeoutMilliseconds < 0)
        eventCame_.wait(events, came);
      else
        eventCame_.wait_for(events, std::chrono::milliseconds(timeoutMilliseconds), came);
      events.unlock();
      lock.lock();
      events.lock();
    }
    if (!events_.empty()) {
      const Event event = events_.front();
      events_.pop_front();
      *code = event.Code;
      *param1 = event.Param1;
      *param2 = event.Param2;
      return K_S_OK;
    }
    if (completeTaken_ || !CompleteLocked()) return K_E_ABORT;
    completeTaken_ = true;
    *code = K_EC_COMPLETE;
    return K_S_OK;
  }
  // EC_COMPLETE, or EC_ERRORABORT (or another abort) of a filter, as its code.
  K_HRESULT WaitForCompletion(K_LONG timeoutMilliseconds, K_LONG* code) override {
    if (code == nullptr) return K_E_POINTER;
    std::unique_lock<std::mutex> lock(mutex_);
    *code = 0;
    if (state_ != K_State_Running) return K_VFW_E_WRONG_STATE;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMilliseconds);
    // Without a clock the streaming thread runs to the end on its own: that is waited for, in real time.
    if (Clockless() && streamer_.joinable() && !completed_) {
      const auto done = [&] { return completed_; };
      if (timeoutMilliseconds < 0)
        passed_.wait(lock, done);
      else
        passed_.wait_until(lock, deadline, done);
    }
    Advance();
    std::unique_lock<std::mutex> events(eventLock_);
    const auto ended = [&] { return Aborted() || ProgramStreamsEnded(); };
    if ((source_ == nullptr || completed_) && !renderers_.empty() && !ended()) {
      // The program's filters stream on their own threads, which tell the end under the event lock alone.
      lock.unlock();
      if (timeoutMilliseconds < 0)
        eventCame_.wait(events, ended);
      else
        eventCame_.wait_until(events, deadline, ended);
      events.unlock();
      lock.lock();
      events.lock();
    }
    if (Aborted()) {
      *code = events_.front().Code;
      events_.pop_front();
      return K_S_OK;
    }
    if (!CompleteLocked()) return K_E_ABORT;
    completeTaken_ = true;  // the wait consumes the completion, as it does on Windows
    *code = K_EC_COMPLETE;
    return K_S_OK;
  }
  K_HRESULT FreeEventParams(K_LONG, K_LONG_PTR, K_LONG_PTR) override { return K_S_OK; }

  // IMediaSeeking
  K_HRESULT GetDuration(K_LONGLONG* duration) override {
    if (duration == nullptr) return K_E_POINTER;
    std::lock_guard<std::mutex> lock(mutex_);
    if (source_ == nullptr) return K_E_FAIL;
    *duration = duration_;
    return K_S_OK;
  }
  K_HRESULT GetStopPosition(K_LONGLONG* stop) override {
    if (stop == nullptr) return K_E_POINTER;
    std::lock_guard<std::mutex> lock(mutex_);
    if (source_ == nullptr) return K_E_FAIL;
    *stop = stop_;
    return K_S_OK;
  }
  K_HRESULT GetCurrentPosition(K_LONGLONG* current) override {
    if (current == nullptr) return K_E_POINTER;
    std::lock_guard<std::mutex> lock(mutex_);
    if (source_ == nullptr) return K_E_FAIL;
    Advance();
    *current = position_;
    return K_S_OK;
  }
  K_HRESULT SetPositions(K_LONGLONG* current, K_DWORD currentFlags, K_LONGLONG* stop, K_DWORD stopFlags) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (source_ == nullptr) return K_E_FAIL;
    const K_DWORD currentHow = currentFlags & K_AM_SEEKING_PositioningBitsMask;
    const K_DWORD stopHow = stopFlags & K_AM_SEEKING_PositioningBitsMask;
    if ((currentHow != K_AM_SEEKING_NoPositioning && current == nullptr) ||
        (stopHow != K_AM_SEEKING_NoPositioning && stop == nullptr))
      return K_E_POINTER;
    Advance();
    K_LONGLONG newPosition = position_, newStop = stop_;
    if (!Positioned(currentHow, current, position_, &newPosition) || !Positioned(stopHow, stop, stop_, &newStop))
      return K_E_INVALIDARG;
    if (currentHow != K_AM_SEEKING_NoPositioning) {
      source_->Seek(newPosition);
      Restream();
    }
    position_ = newPosition;
    stop_ = newStop;
    if (currentHow != K_AM_SEEKING_NoPositioning || stopHow != K_AM_SEEKING_NoPositioning) {
      completed_ = false;
      completeTaken_ = false;
      ForgetEnds();
    }
    runClock_ = K_timeGetTime();
    Advance();
    // Paused, the renderer lets go of its cue and is cued again on the picture at the new position.
    if (state_ == K_State_Paused && currentHow != K_AM_SEEKING_NoPositioning && rendererPin_ != nullptr) {
      rendererPin_->BeginFlush();
      rendererPin_->EndFlush();
      CuePicture();
    }
    return K_S_OK;
  }

  // IBasicAudio: kept for the sound output of the graph's audio renderer.
  K_HRESULT put_Volume(K_LONG volume) override {
    if (volume < -10000 || volume > 0) return K_E_INVALIDARG;
    volume_ = volume;
    std::lock_guard<std::mutex> lock(mutex_);
    if (sound_ != nullptr) sound_->SetVolume(volume);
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
    return K_S_OK;
  }
  K_HRESULT get_Balance(K_LONG* balance) override {
    if (balance == nullptr) return K_E_POINTER;
    *balance = balance_;
    return K_S_OK;
  }

  K_HRESULT CurrentPicture(std::vector<std::uint8_t>* pixels, int* width, int* height) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A picture in a renderer filter's layout is the renderer's to read.
    if (source_ == nullptr || !source_->HasVideo() || rendererInput_ != nullptr) return K_E_FAIL;
    Advance();
    const std::uint8_t* data = nullptr;
    int pitch = 0;
    // At the stop position the last picture is the one that starts before it: no sample at or after the stop is sent.
    const K_LONGLONG shown = position_ >= stop_ && stop_ > 0 ? stop_ - 1 : position_;
    if (!source_->VideoFrameAt(shown, &data, &pitch)) return K_S_FALSE;
    *width = source_->Width();
    *height = source_->Height();
    pixels->assign(data, data + static_cast<size_t>(pitch) * *height);
    return K_S_OK;
  }

  K_HRESULT TakeSound(std::vector<std::int16_t>* pcm, int* rate, int* channels) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (source_ == nullptr || !source_->HasSound() || sound_ != nullptr) return K_E_FAIL;
    *rate = source_->SoundRate();
    *channels = source_->SoundChannels();
    Advance();
    source_->ReadSoundUntil(position_);
    source_->TakeSound(pcm);
    return K_S_OK;
  }

  // Waits until the streaming thread has made a whole pass begun after the call; false when it does not run or the
  // pass does not come within five seconds.
  bool WaitStreamingPass() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!streamer_.joinable()) return false;
    const unsigned long long wanted = passes_ + 2;
    wake_.notify_all();
    return passed_.wait_for(lock, std::chrono::seconds(5), [&] { return passes_ >= wanted; });
  }

 private:
  ~KFilterGraph() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      quit_ = true;
    }
    wake_.notify_all();
    if (streamer_.joinable()) streamer_.join();
    sound_.reset();
    // Told first that they left, the filters tell the graph nothing more; stopped, they let go of held samples and
    // can be disconnected, which ends the references connected pins hold on each other.
    for (K_IBaseFilter* filter : filters_) filter->JoinFilterGraph(nullptr, nullptr);
    for (K_IBaseFilter* filter : DownstreamFirst()) filter->Stop();
    LetGoOfRenderer();
    LetGoOfSoundSink();
    for (K_IBaseFilter* filter : filters_) {
      std::vector<K_IPin*> pins = PinsOf(filter);
      for (K_IPin* pin : pins) pin->Disconnect();
      ReleasePins(pins);
    }
    source_.reset();
    if (reader_ != nullptr) reader_->Release();
    for (K_IBaseFilter* filter : filters_) filter->Release();
  }

  // The graph's own picture stream stops going to the renderer's pin, which is disconnected; the pictures are then
  // the layer's own renderer's.
  void LetGoOfRenderer() {
    if (rendererPin_ == nullptr) return;
    rendererPin_->Disconnect();
    rendererPin_->Release();
    rendererInput_->Release();
    videoFeed_.Close();
    rendererPin_ = nullptr;
    rendererInput_ = nullptr;
    rendererFilter_ = nullptr;
    if (source_ != nullptr) source_->SetPictureLayout(KPictureLayout::Xrgb);
  }
  // Likewise for the sound sink; the sound then goes nowhere.
  void LetGoOfSoundSink() {
    if (soundPin_ == nullptr) return;
    soundPin_->Disconnect();
    soundPin_->Release();
    soundInput_->Release();
    soundFeed_.Close();
    soundPending_.clear();
    soundPin_ = nullptr;
    soundInput_ = nullptr;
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

  // Connects through a decoder of the layer's, which the graph adds for good when it takes the output's type and
  // gives one the input takes, and takes out again otherwise.
  bool ConnectThroughLayerFilter(K_IPin* output, K_IPin* input) {
    for (K_CBaseFilter* (*make)() :
         {KCreateMpegAudioDecoderFilter, KCreateFfmpegVideoDecoderFilter, KCreateFfmpegSoundDecoderFilter})
      if (ConnectThroughNew(make(), output, input)) return true;
    return false;
  }
  bool ConnectThroughNew(K_CBaseFilter* decoder, K_IPin* output, K_IPin* input) {
    if (decoder == nullptr) return false;
    K_IPin* between = decoder->GetPin(0);
    K_IPin* onward = decoder->GetPin(1);
    bool connected = false;
    if (AddLocked(decoder, u"MPEG Audio Decoder") == K_S_OK) {
      if (output->Connect(between, nullptr) == K_S_OK) {
        connected = onward->Connect(input, nullptr) == K_S_OK;
        if (!connected) {
          output->Disconnect();
          between->Disconnect();
        }
      }
      if (!connected) {
        RemoveLocked(std::find(filters_.begin(), filters_.end(), decoder));
        decoder->Release();
      }
    }
    decoder->Release();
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

  // The renderers of the program's streams for this run: filters with an input connected to another filter's and no
  // output pin.
  void CountRenderers() {
    std::vector<K_IUnknown*> renderers;
    for (K_IBaseFilter* filter : filters_) {
      std::vector<K_IPin*> pins = PinsOf(filter);
      bool fed = false, feeds = false;
      for (K_IPin* pin : pins) {
        if (DirectionOf(pin) == K_PINDIR_OUTPUT)
          feeds = true;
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
  }

  // Under the event lock.
  bool ProgramStreamsEnded() const { return !renderers_.empty() && ended_.size() >= renderers_.size(); }
  bool Aborted() const {
    return !events_.empty() && (events_.front().Code == K_EC_ERRORABORT || events_.front().Code == K_EC_USERABORT);
  }
  // Under both locks: the graph's own streams (when a file was rendered) and the program's (when it has renderers)
  // have ended, and one of them at least was there.
  bool CompleteLocked() const {
    if (source_ == nullptr && renderers_.empty()) return false;
    return (source_ == nullptr || completed_) && (renderers_.empty() || ProgramStreamsEnded());
  }

  // Paused: a renderer of the graph's own pictures that waits for its cue gets the picture at the position (which
  // it draws and holds, without waiting, being its first).
  void CuePicture() {
    if (rendererInput_ == nullptr || rendererFilter_ == nullptr) return;
    K_OAFilterState state = K_State_Stopped;
    if (rendererFilter_->GetState(0, &state) != K_VFW_S_STATE_INTERMEDIATE) return;
    DeliverPictureAt(position_ >= stop_ && stop_ > 0 ? stop_ - 1 : position_);
  }

  // The picture shown at `time` to the renderer, unless it is the one last delivered.
  void DeliverPictureAt(K_LONGLONG time) {
    const std::uint8_t* data = nullptr;
    int pitch = 0;
    if (!source_->VideoFrameAt(time, &data, &pitch) || source_->ShownTime() == delivered_) return;
    // With every sample still held by the renderer, the picture goes at a later pass.
    const K_LONGLONG shown = source_->ShownTime();
    if (videoFeed_.Deliver(data, source_->PictureBytes(), shown, shown + 1) != K_VFW_E_TIMEOUT) delivered_ = shown;
  }

  // The sound taken from the source, and what a sink still holding every sample left of it before, to the sink in
  // samples of the feed's size; what finds no free sample waits for the next pass (up to a bound, beyond which the
  // oldest goes). With `advancing`, each sample starts where the one before ended and the position follows them;
  // otherwise each is stamped with the position.
  void DeliverSound(bool advancing) {
    try {
      soundPending_.insert(soundPending_.end(), soundTaken_.begin(), soundTaken_.end());
    } catch (const std::bad_alloc&) {
      return;
    }
    if (soundPending_.size() > kMostPendingSound)
      soundPending_.erase(soundPending_.begin(), soundPending_.end() - kMostPendingSound);
    const size_t frame = static_cast<size_t>(source_->SoundChannels());
    size_t sent = 0;
    while (sent < soundPending_.size()) {
      // Whole frames only.
      const size_t most = static_cast<size_t>(soundFeed_.SampleBytes()) / sizeof(std::int16_t) / frame * frame;
      const size_t count = std::min(most, soundPending_.size() - sent);
      if (count == 0) break;
      const K_LONGLONG end =
          advancing ? position_ + static_cast<K_LONGLONG>(count / frame) * 10000000 / source_->SoundRate() : position_;
      const K_HRESULT hr = soundFeed_.Deliver(reinterpret_cast<const std::uint8_t*>(soundPending_.data() + sent),
                                              static_cast<K_LONG>(count * sizeof(std::int16_t)), position_, end);
      if (hr == K_VFW_E_TIMEOUT) break;
      sent += count;
      if (advancing) position_ = end;
    }
    soundPending_.erase(soundPending_.begin(), soundPending_.begin() + static_cast<std::ptrdiff_t>(sent));
  }

  // Offers the video stream to the graph's filters, each in the offered types' order; the first filter that takes
  // one is the stream's renderer and the pictures come in its layout.
  void ConnectRenderer() {
    const int width = source_->Width(), height = source_->Height();
    for (K_IBaseFilter* filter : filters_) {
      K_IPin* pin = nullptr;
      if (filter->FindPin(u"In", &pin) < 0 || pin == nullptr) continue;
      K_IMemInputPin* input = nullptr;
      if (pin->QueryInterface(K_IID_IMemInputPin, reinterpret_cast<void**>(&input)) < 0 || input == nullptr) {
        pin->Release();
        continue;
      }
      for (const KOfferedPictureType& offered : kOfferedPictureTypes) {
        if (!KLayoutFits(offered, width, height)) continue;
        source_->SetPictureLayout(offered.Layout);
        K_VIDEOINFOHEADER info;
        K_AM_MEDIA_TYPE type;
        KMakePictureType(offered, width, height, &info, &type);
        if (pin->QueryAccept(&type) != K_S_OK || pin->ReceiveConnection(nullptr, &type) != K_S_OK) continue;
        if (!videoFeed_.Open(input, source_->PictureBytes(), kFeedPictures)) {
          pin->Disconnect();
          continue;
        }
        rendererPin_ = pin;
        rendererInput_ = input;
        rendererFilter_ = filter;
        return;
      }
      source_->SetPictureLayout(KPictureLayout::Xrgb);
      input->Release();
      pin->Release();
    }
  }

  // Offers the decoded sound, 16-bit PCM in a WAVEFORMATEX, to the input pins of the graph's filters; the first that
  // takes it receives the sound instead of the mixer.
  void ConnectSoundSink() {
    K_WAVEFORMATEX format{};
    format.wFormatTag = 1;
    format.nChannels = static_cast<K_WORD>(source_->SoundChannels());
    format.nSamplesPerSec = static_cast<K_DWORD>(source_->SoundRate());
    format.wBitsPerSample = 16;
    format.nBlockAlign = static_cast<K_WORD>(format.nChannels * 2);
    format.nAvgBytesPerSec = format.nSamplesPerSec * format.nBlockAlign;
    K_AM_MEDIA_TYPE type{K_MEDIATYPE_Audio, K_MEDIASUBTYPE_PCM, 1, 0, format.nBlockAlign,
                         K_FORMAT_WaveFormatEx, nullptr, sizeof format, reinterpret_cast<K_BYTE*>(&format)};
    for (K_IBaseFilter* filter : filters_) {
      K_IEnumPins* pins = nullptr;
      if (filter->EnumPins(&pins) < 0 || pins == nullptr) continue;
      K_IPin* pin = nullptr;
      while (soundInput_ == nullptr && pins->Next(1, &pin, nullptr) == K_S_OK) {
        K_PIN_DIRECTION direction = K_PINDIR_OUTPUT;
        K_IMemInputPin* input = nullptr;
        if (pin != rendererPin_ && pin->QueryDirection(&direction) >= 0 && direction == K_PINDIR_INPUT &&
            pin->QueryInterface(K_IID_IMemInputPin, reinterpret_cast<void**>(&input)) >= 0 &&
            pin->QueryAccept(&type) == K_S_OK && pin->ReceiveConnection(nullptr, &type) == K_S_OK) {
          if (!soundFeed_.Open(input, static_cast<K_LONG>(format.nAvgBytesPerSec), kFeedSoundSeconds)) {
            pin->Disconnect();
            input->Release();
            pin->Release();
            continue;
          }
          soundPin_ = pin;
          soundInput_ = input;
          break;
        }
        if (input != nullptr) input->Release();
        pin->Release();
      }
      pins->Release();
      if (soundInput_ != nullptr) return;
    }
  }

  // The streaming thread (see the top of the file).
  void Stream() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!quit_) {
      if (state_ == K_State_Running) StreamPass();
      ++passes_;
      passed_.notify_all();
      // Without a clock the next pass follows at once until the end, the lock let go in between for the others.
      if (Clockless() && state_ == K_State_Running && !completed_) {
        lock.unlock();
        std::this_thread::yield();
        lock.lock();
        continue;
      }
      wake_.wait_for(lock, kStreamingPass);
    }
  }

  void StreamPass() {
    if (Clockless()) {
      if (rendererInput_ != nullptr)
        ClocklessVideoPass();
      else
        ClocklessSoundPass();
      return;
    }
    Advance();
    if (rendererInput_ != nullptr) {
      // At the stop position the last picture is the one that starts before it.
      DeliverPictureAt(position_ >= stop_ && stop_ > 0 ? stop_ - 1 : position_);
      if (completed_ && !endSent_) {
        endSent_ = true;
        rendererPin_->EndOfStream();
      }
    }
    if (soundInput_ != nullptr) {
      source_->ReadSoundUntil(position_ + kSoundLead);
      source_->TakeSound(&soundTaken_);
      DeliverSound(false);
    } else if (sound_ != nullptr) {
      source_->ReadSoundUntil(position_ + kSoundLead);
      source_->TakeSound(&soundTaken_);
      sound_->Queue(soundTaken_);
    }
  }

  // Whether the graph runs without a clock (no sync source): the pictures into a renderer filter of the program's, or
  // a sound file into a filter of the program's.
  bool Clockless() const {
    if (!clockless_ || source_ == nullptr) return false;
    return source_->HasVideo() ? rendererInput_ != nullptr : soundInput_ != nullptr;
  }

  // Without a clock, every picture goes to the renderer as soon as it is decoded, the first one being the picture
  // at the position; the position follows the pictures. The sound met on the way goes to a filter of the program's
  // that takes it (the mixer keeps its own time and gets none). After the last picture, the end of stream and the
  // completion.
  void ClocklessVideoPass() {
    const std::uint8_t* data = nullptr;
    int pitch = 0;
    const bool picture = delivered_ < 0 ? source_->VideoFrameAt(position_, &data, &pitch)
                                        : source_->NextVideoFrame(&data, &pitch);
    if (picture) {
      delivered_ = source_->ShownTime();
      if (delivered_ > position_) position_ = stop_ > 0 && delivered_ > stop_ ? stop_ : delivered_;
      // A picture that finds every sample held downstream is skipped.
      videoFeed_.Deliver(data, source_->PictureBytes(), delivered_, delivered_ + 1);
    }
    source_->TakeSound(&soundTaken_);
    if (soundInput_ != nullptr) DeliverSound(false);
    // A file that does not say its length (stop 0) runs to its last picture.
    if ((!picture || (stop_ > 0 && delivered_ >= stop_)) && !completed_) {
      if (stop_ > 0) position_ = stop_;
      rendererPin_->EndOfStream();
      if (soundPin_ != nullptr) soundPin_->EndOfStream();
      endSent_ = true;
      completed_ = true;
    }
  }

  // Without a clock, a sound file runs through as fast as it decodes: a second of PCM a pass to the sink, then its
  // end of stream and the completion.
  void ClocklessSoundPass() {
    source_->ReadSoundUntil(position_ + 10000000);
    source_->TakeSound(&soundTaken_);
    DeliverSound(true);
    if (source_->SoundEnded() && soundPending_.empty() && !completed_) {
      soundPin_->EndOfStream();
      completed_ = true;
    }
  }

  // After a seek or a stop: the next pass delivers the picture of the new position and the sound from there.
  void Restream() {
    delivered_ = -1;
    endSent_ = false;
    soundPending_.clear();
    if (sound_ != nullptr) sound_->Flush();
  }

  // A new position by its flags, clamped to the stream; false for flags it does not know.
  bool Positioned(K_DWORD how, const K_LONGLONG* given, K_LONGLONG now, K_LONGLONG* result) const {
    if (how == K_AM_SEEKING_NoPositioning) return true;
    if (how != K_AM_SEEKING_AbsolutePositioning && how != K_AM_SEEKING_RelativePositioning) return false;
    K_LONGLONG wanted = *given;
    if (how == K_AM_SEEKING_RelativePositioning)
      wanted = *given > 0 && now > INT64_MAX - *given ? INT64_MAX : now + *given;
    *result = wanted < 0 ? 0 : wanted > duration_ ? duration_ : wanted;
    return true;
  }

  // Moves the position by the clock's advance since it was last read (running only), up to the stop position,
  // and posts the completion once on reaching it.
  void Advance() {
    if (state_ != K_State_Running || Clockless()) return;
    const K_DWORD now = K_timeGetTime();
    const K_LONGLONG elapsed = static_cast<K_LONGLONG>(static_cast<K_DWORD>(now - runClock_)) * 10000;
    runClock_ = now;
    if (position_ < stop_) position_ = position_ + elapsed < stop_ ? position_ + elapsed : stop_;
    if (position_ >= stop_ && !completed_) {
      completed_ = true;
    }
  }

  std::atomic<K_ULONG> references_{1};
  std::mutex mutex_;
  std::unique_ptr<KFfmpegSource> source_;
  K_OAFilterState state_ = K_State_Stopped;
  K_LONGLONG duration_ = 0;
  K_LONGLONG position_ = 0;
  K_LONGLONG stop_ = 0;
  K_DWORD runClock_ = 0;
  bool completed_ = false;
  bool completeTaken_ = false;  // EC_COMPLETE handed out since the completion
  std::atomic<K_LONG> volume_{0};
  std::atomic<K_LONG> balance_{0};
  std::vector<K_IBaseFilter*> filters_;  // a reference each
  K_IPin* rendererPin_ = nullptr;        // the connected renderer's input, a reference each
  K_IMemInputPin* rendererInput_ = nullptr;
  K_IBaseFilter* rendererFilter_ = nullptr;  // its filter, held in filters_
  unsigned version_ = 0;                     // moves when a filter is added or removed
  // The program's streams, under eventLock_: this run's renderers and those that ended (identities), the filters'
  // other events in order.
  struct Event {
    K_LONG Code;
    K_LONG_PTR Param1, Param2;
  };
  std::mutex eventLock_;
  std::condition_variable eventCame_;
  std::vector<K_IUnknown*> renderers_;
  std::vector<K_IUnknown*> ended_;
  std::deque<Event> events_;
  K_IPin* soundPin_ = nullptr;  // a filter's input taking the sound, a reference each
  K_IMemInputPin* soundInput_ = nullptr;
  K_IAsyncReader* reader_ = nullptr;  // the source pin rendered, referenced
  bool clockless_ = false;
  std::unique_ptr<KGraphSound> sound_;
  std::vector<std::int16_t> soundTaken_;
  // The samples of the graph's own streams into the program's filters, and the sound waiting for a free one.
  KSampleFeed videoFeed_;
  KSampleFeed soundFeed_;
  std::vector<std::int16_t> soundPending_;
  std::thread streamer_;
  std::condition_variable wake_;    // the streaming thread's pause between passes
  std::condition_variable passed_;  // a pass ended
  unsigned long long passes_ = 0;
  bool quit_ = false;
  K_LONGLONG delivered_ = -1;  // start of the picture last handed to the renderer
  bool endSent_ = false;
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

K_HRESULT KDirectShowTest_CurrentPicture(K_IGraphBuilder* graph, std::vector<std::uint8_t>* pixels, int* width,
                                         int* height) {
  return GraphOf(graph)->CurrentPicture(pixels, width, height);
}

bool KDirectShowTest_WaitStreamingPass(K_IGraphBuilder* graph) { return GraphOf(graph)->WaitStreamingPass(); }

K_HRESULT KDirectShowTest_TakeSound(K_IGraphBuilder* graph, std::vector<std::int16_t>* pcm, int* rate,
                                    int* channels) {
  return GraphOf(graph)->TakeSound(pcm, rate, channels);
}
