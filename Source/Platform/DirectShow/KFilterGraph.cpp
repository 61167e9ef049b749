// The filter graph object: one reference count behind every interface it answers for, its state and positions under
// one lock (the engine calls it from its main thread and from loader threads).
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "Platform/Com/KComInternal.h"
#include "Platform/DirectShow/KDirectShow.h"
#include "Platform/DirectShow/KDirectShowTest.h"
#include "Platform/DirectShow/KFfmpegSource.h"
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

class KFilterGraph final : public K_IGraphBuilder,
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
    else if (iid == K_IID_IMediaEvent)
      *object = static_cast<K_IMediaEvent*>(this);
    else if (iid == K_IID_IMediaSeeking)
      *object = static_cast<K_IMediaSeeking*>(this);
    else if (iid == K_IID_IBasicAudio)
      *object = static_cast<K_IBasicAudio*>(this);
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
  K_HRESULT RenderFile(const K_WCHAR* file, const K_WCHAR* playList) override {
    if (file == nullptr) return K_E_POINTER;
    if (playList != nullptr) return K_E_INVALIDARG;
    std::lock_guard<std::mutex> lock(mutex_);
    if (source_ != nullptr) return K_VFW_E_WRONG_STATE;
    std::string path;
    if (!LinuxPathOf(file, &path)) return K_VFW_E_NOT_FOUND;
    const K_HRESULT hr = KFfmpegSource::Open(path, &source_);
    if (hr < 0) return hr;
    duration_ = source_->Duration();
    stop_ = duration_;
    return K_S_OK;
  }

  // IMediaControl
  K_HRESULT Run() override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (source_ == nullptr) return K_VFW_E_WRONG_STATE;
    if (state_ == K_State_Running) return K_S_OK;
    state_ = K_State_Running;
    runClock_ = K_timeGetTime();
    return K_S_OK;
  }
  K_HRESULT Pause() override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (source_ == nullptr) return K_VFW_E_WRONG_STATE;
    Advance();
    state_ = K_State_Paused;
    return K_S_OK;
  }
  K_HRESULT Stop() override {
    std::lock_guard<std::mutex> lock(mutex_);
    state_ = K_State_Stopped;
    if (source_ != nullptr && position_ != 0) source_->Seek(0);
    position_ = 0;
    completed_ = false;
    return K_S_OK;
  }
  K_HRESULT GetState(K_LONG, K_OAFilterState* state) override {
    if (state == nullptr) return K_E_POINTER;
    std::lock_guard<std::mutex> lock(mutex_);
    *state = state_;
    return K_S_OK;
  }

  // IMediaEvent
  K_HRESULT GetEvent(K_LONG* code, K_LONG_PTR* param1, K_LONG_PTR* param2, K_LONG) override {
    if (code == nullptr || param1 == nullptr || param2 == nullptr) return K_E_POINTER;
    std::lock_guard<std::mutex> lock(mutex_);
    *param1 = *param2 = 0;
    Advance();
    if (!completePending_) return K_E_ABORT;
    completePending_ = false;
    *code = K_EC_COMPLETE;
    return K_S_OK;
  }
  K_HRESULT WaitForCompletion(K_LONG, K_LONG* code) override {
    if (code == nullptr) return K_E_POINTER;
    std::lock_guard<std::mutex> lock(mutex_);
    *code = 0;
    if (state_ != K_State_Running) return K_VFW_E_WRONG_STATE;
    Advance();
    if (!completed_) return K_E_ABORT;
    completePending_ = false;  // the wait consumes the completion, as it does on Windows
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
    if (currentHow != K_AM_SEEKING_NoPositioning) source_->Seek(newPosition);
    position_ = newPosition;
    stop_ = newStop;
    if (currentHow != K_AM_SEEKING_NoPositioning || stopHow != K_AM_SEEKING_NoPositioning) {
      completed_ = false;
      completePending_ = false;
    }
    runClock_ = K_timeGetTime();
    Advance();
    return K_S_OK;
  }

  // IBasicAudio: kept for the sound output of the graph's audio renderer.
  K_HRESULT put_Volume(K_LONG volume) override {
    if (volume < -10000 || volume > 0) return K_E_INVALIDARG;
    volume_ = volume;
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
    if (source_ == nullptr || !source_->HasVideo()) return K_E_FAIL;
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
    if (source_ == nullptr || !source_->HasSound()) return K_E_FAIL;
    *rate = source_->SoundRate();
    *channels = source_->SoundChannels();
    Advance();
    source_->ReadSoundUntil(position_);
    source_->TakeSound(pcm);
    return K_S_OK;
  }

 private:
  ~KFilterGraph() = default;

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
    if (state_ != K_State_Running) return;
    const K_DWORD now = K_timeGetTime();
    const K_LONGLONG elapsed = static_cast<K_LONGLONG>(static_cast<K_DWORD>(now - runClock_)) * 10000;
    runClock_ = now;
    if (position_ < stop_) position_ = position_ + elapsed < stop_ ? position_ + elapsed : stop_;
    if (position_ >= stop_ && !completed_) {
      completed_ = true;
      completePending_ = true;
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
  bool completePending_ = false;
  std::atomic<K_LONG> volume_{0};
  std::atomic<K_LONG> balance_{0};
};

KFilterGraph* GraphOf(K_IGraphBuilder* graph) { return static_cast<KFilterGraph*>(graph); }

}  // namespace

K_HRESULT KCreateFilterGraphObject(K_IUnknown* outer, const K_IID& interfaceId, void** object) {
  return KCreateComObject<KFilterGraph>(outer, interfaceId, object);
}

K_HRESULT KDirectShowTest_CurrentPicture(K_IGraphBuilder* graph, std::vector<std::uint8_t>* pixels, int* width,
                                         int* height) {
  return GraphOf(graph)->CurrentPicture(pixels, width, height);
}

K_HRESULT KDirectShowTest_TakeSound(K_IGraphBuilder* graph, std::vector<std::int16_t>* pcm, int* rate,
                                    int* channels) {
  return GraphOf(graph)->TakeSound(pcm, rate, channels);
}
