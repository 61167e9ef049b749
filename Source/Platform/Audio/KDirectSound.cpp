// DirectSound of the audio family (see KDirectSound.h): the device object with its own mixer, the primary and
// secondary buffers, DirectSoundEnumerateA and the test calls.
//
// A secondary buffer is the voice callback of its source voice: before each pass it hands the voice the bytes the
// pass needs from its data at the queued position (wrapping when looping), and each chunk's end moves the play
// cursor to where that chunk ended. Every chunk carries the buffer's generation: Stop and SetCurrentPosition start
// a new one, so chunks dropped by them never move the cursor. Locks: the buffer's own before the mixer's, never the
// other way round (the mixer calls back without its lock); a voice is destroyed with neither held.
#include "Platform/Audio/KDirectSound.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "Platform/Audio/KAudioMixer.h"
#include "Platform/Com/KComInternal.h"
#include "Platform/Kernel/KText.h"

namespace {

// One slot per call a test can make fail, so the Results array below indexes directly by the enum
// value.
constexpr int kCalls = static_cast<int>(K_TestDirectSoundCall::Count);
// CreateSoundBuffer rejects a description with any dwFlags bit outside this mask with
// K_DSERR_INVALIDPARAM.
constexpr K_DWORD kKnownFlags = 0x7FFFF;

// The caps GetCaps reports until a test sets others; K_TestResetDirectSound and
// K_TestSetDirectSoundCaps(nullptr) both come back to this record.
K_DSCAPS DefaultCaps() {
  K_DSCAPS c{};
  c.dwSize = sizeof c;
  c.dwFlags = K_DSCAPS_PRIMARYMONO | K_DSCAPS_PRIMARYSTEREO | K_DSCAPS_PRIMARY8BIT | K_DSCAPS_PRIMARY16BIT |
              K_DSCAPS_SECONDARYMONO | K_DSCAPS_SECONDARYSTEREO | K_DSCAPS_SECONDARY8BIT | K_DSCAPS_SECONDARY16BIT;
  c.dwMinSecondarySampleRate = K_DSBFREQUENCY_MIN;
  c.dwMaxSecondarySampleRate = K_DSBFREQUENCY_MAX;
  c.dwPrimaryBuffers = 1;
  return c;
}

// State steered by the test calls and read by the device and buffers; every field is read and
// written only under Lock. Results are read through K_FAILED, so a success code in a slot lets
// that call go on normally.
struct DirectSoundTestState {
  std::mutex Lock;
  K_HRESULT Results[kCalls]{};
  K_DWORD CreateFailFlags = 0;
  K_HRESULT CreateFailResult = K_S_OK;
  K_DSCAPS Caps = DefaultCaps();
  K_WAVEFORMATEX PrimaryFormat{};
};
// A function-local static is built on first use, so buffers and test calls in any translation unit
// see it initialised whatever the order of static construction.
DirectSoundTestState& TestState() {
  static DirectSoundTestState state;
  return state;
}

// The result a test set for this call; callers return it only when it is a failure. Several
// callers check it before any argument check, so an injected failure wins over bad arguments.
K_HRESULT Injected(K_TestDirectSoundCall call) {
  std::lock_guard<std::mutex> guard(TestState().Lock);
  return TestState().Results[static_cast<int>(call)];
}

// Only integer PCM of 1 to 8 channels is accepted, and nBlockAlign must be exactly channels x
// bytes per sample: 2 channels at 16 bits need 4, 6 channels at 24 bits need 18. cbSize is not
// checked; SetUp zeroes it in its copy.
bool IsPlayableFormat(const K_WAVEFORMATEX* f) {
  return f != nullptr && f->wFormatTag == K_WAVE_FORMAT_PCM && f->nChannels >= 1 && f->nChannels <= 8 &&
         (f->wBitsPerSample == 8 || f->wBitsPerSample == 16 || f->wBitsPerSample == 24 || f->wBitsPerSample == 32) &&
         f->nBlockAlign == f->nChannels * f->wBitsPerSample / 8 && f->nSamplesPerSec >= K_DSBFREQUENCY_MIN &&
         f->nSamplesPerSec <= K_DSBFREQUENCY_MAX;
}

// DirectSound levels are hundredths of a decibel, so the amplitude is 10^(h / 2000): 0 gives 1,
// -600 gives 10^-0.3, about 0.501.
float DecibelsToGain(int hundredths) { return std::pow(10.0f, static_cast<float>(hundredths) / 2000.0f); }

class KDirectSoundDevice;

// One class serves both kinds: a primary buffer has no data and no voice, and its calls either
// succeed without effect or return K_DSERR_INVALIDCALL; a secondary buffer owns a source voice
// whose callbacks it also implements.
class KDirectSoundBuffer final : public KComObject<K_IDirectSoundBuffer>, public K_IXAudio2VoiceCallback {
 public:
  KDirectSoundBuffer(KDirectSoundDevice* device, bool primary);
  // Either from a description (original null) or sharing an existing buffer's data (d null, as
  // DuplicateSoundBuffer calls it).
  K_HRESULT SetUp(const K_DSBUFFERDESC* d, const KDirectSoundBuffer* original);

  K_HRESULT GetCurrentPosition(K_DWORD* playCursor, K_DWORD* writeCursor) override;
  K_HRESULT GetVolume(int* volume) override;
  K_HRESULT GetPan(int* pan) override;
  K_HRESULT GetFrequency(K_DWORD* frequency) override;
  K_HRESULT GetStatus(K_DWORD* status) override;
  K_HRESULT Lock(K_DWORD offset, K_DWORD bytes, void** part1, K_DWORD* part1Bytes, void** part2, K_DWORD* part2Bytes,
                 K_DWORD flags) override;
  K_HRESULT Play(K_DWORD reserved, K_DWORD priority, K_DWORD flags) override;
  K_HRESULT SetCurrentPosition(K_DWORD playCursor) override;
  K_HRESULT SetFormat(const K_WAVEFORMATEX* format) override;
  K_HRESULT SetVolume(int volume) override;
  K_HRESULT SetPan(int pan) override;
  K_HRESULT SetFrequency(K_DWORD frequency) override;
  K_HRESULT Stop() override;
  K_HRESULT Unlock(void* part1, K_DWORD part1Bytes, void* part2, K_DWORD part2Bytes) override;

  void OnVoiceProcessingPassStart(K_UINT bytesRequired) override;
  void OnVoiceProcessingPassEnd() override {}
  void OnStreamEnd() override {}
  void OnBufferStart(void*) override {}
  void OnBufferEnd(void* context) override;
  void OnLoopEnd(void*) override {}
  void OnVoiceError(void*, K_HRESULT) override {}

 protected:
  ~KDirectSoundBuffer() override;

 private:
  const K_IID& OwnIid() const override { return K_IID_IDirectSoundBuffer; }
  void ApplyGains();  // lock held
  // Packs the generation into the high 32 bits and the chunk's end offset into the low 32:
  // generation 3 with end 4096 gives 0x300001000. OnBufferEnd unpacks both.
  void* Context(K_DWORD end) const {
    return reinterpret_cast<void*>((static_cast<std::uintptr_t>(generation_) << 32) | end);
  }

  KDirectSoundDevice* device_;
  bool primary_;
  K_DWORD flags_ = 0;
  K_WAVEFORMATEX format_{};
  // Shared so a duplicate plays the same bytes: what Lock exposes in one buffer is heard through
  // every duplicate.
  std::shared_ptr<std::vector<K_BYTE>> data_;
  // The usable length, a whole number of blocks; data_ can be up to nBlockAlign - 1 bytes longer.
  K_DWORD size_ = 0;
  K_IXAudio2SourceVoice* voice_ = nullptr;
  std::mutex lock_;
  bool playing_ = false;
  bool looping_ = false;
  K_DWORD cursor_ = 0;  // play cursor, bytes
  // Can equal size_ after the last chunk; OnVoiceProcessingPassStart wraps it to 0 only when
  // looping.
  K_DWORD queued_ = 0;  // where the next chunk handed to the voice begins
  std::uint32_t generation_ = 0;
  int volume_ = 0;
  int pan_ = 0;
  K_DWORD frequency_ = 0;  // 0: the data's own rate
};

// Owns its own mixer and the mastering voice Initialize makes; buffers route their voices into
// that mastering voice, so every call that creates or queries needs Initialize first.
class KDirectSoundDevice final : public KComObject<K_IDirectSound> {
 public:
  K_HRESULT CreateSoundBuffer(const K_DSBUFFERDESC* d, K_IDirectSoundBuffer** buffer, K_IUnknown* outer) override {
    if (buffer == nullptr) return K_DSERR_INVALIDPARAM;
    *buffer = nullptr;
    if (outer != nullptr) return K_CLASS_E_NOAGGREGATION;
    if (!initialized_) return K_DSERR_UNINITIALIZED;
    // The description's size must be exactly 36 bytes, and hardware and software placement cannot
    // both be asked for.
    if (d == nullptr || d->dwSize != 36 || (d->dwFlags & ~kKnownFlags) != 0 ||
        ((d->dwFlags & K_DSBCAPS_LOCHARDWARE) && (d->dwFlags & K_DSBCAPS_LOCSOFTWARE)))
      return K_DSERR_INVALIDPARAM;
    {
      std::lock_guard<std::mutex> guard(TestState().Lock);
      // A test failure applies only to a description whose flags equal the set flags exactly.
      if (TestState().CreateFailResult != K_S_OK && TestState().CreateFailFlags == d->dwFlags)
        return TestState().CreateFailResult;
    }
    bool primary = (d->dwFlags & K_DSBCAPS_PRIMARYBUFFER) != 0;
    // A primary buffer takes neither a length nor a format: its format is set later with
    // SetFormat.
    if (primary && (d->dwBufferBytes != 0 || d->lpwfxFormat != nullptr)) return K_DSERR_INVALIDPARAM;
    auto* b = new (std::nothrow) KDirectSoundBuffer(this, primary);
    if (b == nullptr) return K_E_OUTOFMEMORY;
    K_HRESULT hr = b->SetUp(d, nullptr);
    // Release drops the only reference, so the destructor runs: it destroys the voice if SetUp
    // made one and releases the device.
    if (K_FAILED(hr)) {
      b->Release();
      return hr;
    }
    *buffer = b;
    return K_S_OK;
  }
  K_HRESULT GetCaps(K_DSCAPS* caps) override {
    K_HRESULT injected = Injected(K_TestDirectSoundCall::GetCaps);
    if (K_FAILED(injected)) return injected;
    // The caller's dwSize must match before anything is written; the copy overwrites it, so it is
    // put back.
    if (caps == nullptr || caps->dwSize != sizeof(K_DSCAPS)) return K_DSERR_INVALIDPARAM;
    if (!initialized_) return K_DSERR_UNINITIALIZED;
    std::lock_guard<std::mutex> guard(TestState().Lock);
    *caps = TestState().Caps;
    caps->dwSize = sizeof(K_DSCAPS);
    return K_S_OK;
  }
  K_HRESULT DuplicateSoundBuffer(K_IDirectSoundBuffer* original, K_IDirectSoundBuffer** duplicate) override {
    if (duplicate == nullptr) return K_DSERR_INVALIDPARAM;
    *duplicate = nullptr;
    K_HRESULT injected = Injected(K_TestDirectSoundCall::DuplicateSoundBuffer);
    if (K_FAILED(injected)) return injected;
    // Only buffers of this implementation can be duplicated. The duplicate gets flags, format,
    // data, volume, pan and frequency but not the play state: it starts stopped with its cursor at
    // 0.
    auto* source = dynamic_cast<KDirectSoundBuffer*>(original);
    if (source == nullptr) return K_DSERR_INVALIDPARAM;
    auto* b = new (std::nothrow) KDirectSoundBuffer(this, false);
    if (b == nullptr) return K_E_OUTOFMEMORY;
    K_HRESULT hr = b->SetUp(nullptr, source);
    if (K_FAILED(hr)) {
      b->Release();
      return hr;
    }
    *duplicate = b;
    return K_S_OK;
  }
  K_HRESULT SetCooperativeLevel(K_HWND window, K_DWORD level) override {
    K_HRESULT injected = Injected(K_TestDirectSoundCall::SetCooperativeLevel);
    if (K_FAILED(injected)) return injected;
    if (!initialized_) return K_DSERR_UNINITIALIZED;
    // Checks the window and the level's range and stores nothing; the level changes no later
    // behaviour.
    if (window == nullptr || !K_IsWindow(window) || level < K_DSSCL_NORMAL || level > K_DSSCL_WRITEPRIMARY)
      return K_DSERR_INVALIDPARAM;
    return K_S_OK;
  }
  K_HRESULT Initialize(const K_GUID* device) override {
    K_HRESULT injected = Injected(K_TestDirectSoundCall::Initialize);
    if (K_FAILED(injected)) return injected;
    if (initialized_) return K_DSERR_ALREADYINITIALIZED;
    // Any non-null GUID, those DirectSoundEnumerateA hands out included, is refused; a failed
    // mastering voice is reported as K_DSERR_NODRIVER too, and initialized_ stays false so
    // Initialize can be tried again.
    if (device != nullptr) return K_DSERR_NODRIVER;  // the default output is the one device
    if (K_FAILED(mixer_.CreateMasteringVoice(&master_, 0, 0, false))) return K_DSERR_NODRIVER;
    initialized_ = true;
    return K_S_OK;
  }
  KAudioMixer& Mixer() { return mixer_; }
  K_IXAudio2Voice* Master() { return master_; }

 protected:
  ~KDirectSoundDevice() override {
    // Every buffer holds a reference on the device, so this runs only after all their voices are
    // destroyed.
    if (master_ != nullptr) master_->DestroyVoice();
  }

 private:
  const K_IID& OwnIid() const override { return K_IID_IDirectSound; }
  KAudioMixer mixer_;
  K_IXAudio2MasteringVoice* master_ = nullptr;
  bool initialized_ = false;
};

KDirectSoundBuffer::KDirectSoundBuffer(KDirectSoundDevice* device, bool primary) : device_(device), primary_(primary) {
  device_->AddRef();  // the device (and its mixer) outlives its buffers
}

KDirectSoundBuffer::~KDirectSoundBuffer() {
  if (voice_ != nullptr) voice_->DestroyVoice();
  device_->Release();
}

// A new buffer is filled with silence: 0x80, the midpoint of unsigned 8-bit samples, or 0 for
// wider ones. Both paths then make the source voice and apply gains and frequency, so a duplicate
// sounds like its original.
K_HRESULT KDirectSoundBuffer::SetUp(const K_DSBUFFERDESC* d, const KDirectSoundBuffer* original) {
  if (primary_) {
    flags_ = d->dwFlags;
    return K_S_OK;
  }
  if (original != nullptr) {
    std::lock_guard<std::mutex> guard(const_cast<KDirectSoundBuffer*>(original)->lock_);
    flags_ = original->flags_;
    format_ = original->format_;
    data_ = original->data_;
    size_ = original->size_;
    volume_ = original->volume_;
    pan_ = original->pan_;
    frequency_ = original->frequency_;
  } else {
    if (!IsPlayableFormat(d->lpwfxFormat)) return K_DSERR_BADFORMAT;
    if (d->dwBufferBytes < K_DSBSIZE_MIN || d->dwBufferBytes > K_DSBSIZE_MAX ||
        d->dwBufferBytes < d->lpwfxFormat->nBlockAlign)
      return K_DSERR_INVALIDPARAM;
    flags_ = d->dwFlags;
    format_ = *d->lpwfxFormat;
    format_.cbSize = 0;
    // 1000 bytes with a 6-byte block give a usable size of 996.
    size_ = d->dwBufferBytes / format_.nBlockAlign * format_.nBlockAlign;
    try {
      data_ = std::make_shared<std::vector<K_BYTE>>(d->dwBufferBytes, format_.wBitsPerSample == 8 ? 0x80 : 0);
    } catch (const std::bad_alloc&) {
      return K_E_OUTOFMEMORY;
    }
  }
  // The highest ratio SetFrequency can ask for is K_DSBFREQUENCY_MAX over the data's rate; the
  // voice is made to allow it.
  float maxRatio = static_cast<float>(K_DSBFREQUENCY_MAX) / static_cast<float>(format_.nSamplesPerSec);
  K_HRESULT hr = device_->Mixer().CreateSourceVoice(&voice_, &format_, 0, maxRatio, this, nullptr, nullptr);
  if (K_FAILED(hr)) return hr;
  // Taken because ApplyGains expects the lock held.
  std::lock_guard<std::mutex> guard(lock_);
  ApplyGains();
  if (frequency_ != 0)
    voice_->SetFrequencyRatio(static_cast<float>(frequency_) / static_cast<float>(format_.nSamplesPerSec), 0);
  return K_S_OK;
}

// Pan only lowers the far side: pan 600 leaves right at 1 and lowers left to about 0.501; pan -600
// does the reverse. The matrix holds the n left-output coefficients first, then the n right-output
// ones; volume goes to the voice separately.
void KDirectSoundBuffer::ApplyGains() {
  float left = pan_ > 0 ? DecibelsToGain(-pan_) : 1.0f;
  float right = pan_ < 0 ? DecibelsToGain(pan_) : 1.0f;
  float routeLeft[8];
  float routeRight[8];
  KAudioDefaultRouting(format_.nChannels, routeLeft, routeRight);
  float matrix[16] = {};
  K_UINT n = format_.nChannels;
  for (K_UINT c = 0; c < n; ++c) {
    matrix[c] = routeLeft[c] * left;
    matrix[n + c] = routeRight[c] * right;
  }
  voice_->SetOutputMatrix(device_->Master(), n, 2, matrix, 0);
  voice_->SetVolume(DecibelsToGain(volume_), 0);
}

// The write cursor is one output pass ahead of the play cursor: the frames at the buffer's rate
// one pass consumes, rounded up to a whole frame, in bytes, wrapped by the buffer size. The play
// cursor moves only when a queued chunk ends, in steps of whole chunks.
K_HRESULT KDirectSoundBuffer::GetCurrentPosition(K_DWORD* playCursor, K_DWORD* writeCursor) {
  if (primary_) return K_DSERR_INVALIDCALL;
  std::lock_guard<std::mutex> guard(lock_);
  K_DWORD rate = frequency_ != 0 ? frequency_ : format_.nSamplesPerSec;
  K_DWORD pass = (K_AUDIO_PASS_FRAMES * rate + K_AUDIO_OUTPUT_RATE - 1) / K_AUDIO_OUTPUT_RATE * format_.nBlockAlign;
  if (playCursor != nullptr) *playCursor = cursor_;
  if (writeCursor != nullptr) *writeCursor = (cursor_ + pass) % size_;
  return K_S_OK;
}

K_HRESULT KDirectSoundBuffer::GetVolume(int* volume) {
  if (volume == nullptr) return K_DSERR_INVALIDPARAM;
  std::lock_guard<std::mutex> guard(lock_);
  *volume = volume_;
  return K_S_OK;
}

K_HRESULT KDirectSoundBuffer::GetPan(int* pan) {
  if (pan == nullptr) return K_DSERR_INVALIDPARAM;
  std::lock_guard<std::mutex> guard(lock_);
  *pan = pan_;
  return K_S_OK;
}

K_HRESULT KDirectSoundBuffer::GetFrequency(K_DWORD* frequency) {
  if (frequency == nullptr || primary_) return K_DSERR_INVALIDPARAM;
  std::lock_guard<std::mutex> guard(lock_);
  *frequency = frequency_ != 0 ? frequency_ : format_.nSamplesPerSec;
  return K_S_OK;
}

K_HRESULT KDirectSoundBuffer::GetStatus(K_DWORD* status) {
  K_HRESULT injected = Injected(K_TestDirectSoundCall::GetStatus);
  if (K_FAILED(injected)) return injected;
  if (status == nullptr) return K_DSERR_INVALIDPARAM;
  std::lock_guard<std::mutex> guard(lock_);
  *status = playing_ ? (K_DSBSTATUS_PLAYING | (looping_ ? K_DSBSTATUS_LOOPING : 0)) : 0;
  return K_S_OK;
}

// Returns pointers straight into the shared data, split where the range passes the buffer's end:
// size 1000, offset 900, 300 bytes gives 100 bytes at 900 and 200 at 0. The flags are ignored.
K_HRESULT KDirectSoundBuffer::Lock(K_DWORD offset, K_DWORD bytes, void** part1, K_DWORD* part1Bytes, void** part2,
                                   K_DWORD* part2Bytes, K_DWORD) {
  K_HRESULT injected = Injected(K_TestDirectSoundCall::Lock);
  if (K_FAILED(injected)) return injected;
  if (primary_) return K_DSERR_INVALIDCALL;
  if (part1 == nullptr || part1Bytes == nullptr || offset >= size_ || bytes == 0 || bytes > size_)
    return K_DSERR_INVALIDPARAM;
  K_BYTE* data = data_->data();
  K_DWORD first = bytes < size_ - offset ? bytes : size_ - offset;
  *part1 = data + offset;
  *part1Bytes = first;
  if (part2 != nullptr) *part2 = bytes > first ? data : nullptr;
  if (part2Bytes != nullptr) *part2Bytes = bytes - first;
  // When the range wraps but the caller gave no place for the second part, the first part has been
  // written out and the call still fails.
  if (bytes > first && (part2 == nullptr || part2Bytes == nullptr)) return K_DSERR_INVALIDPARAM;
  return K_S_OK;
}

// Lock handed out the data itself, so nothing is copied back; the pointers need only lie inside
// the usable bytes.
K_HRESULT KDirectSoundBuffer::Unlock(void* part1, K_DWORD part1Bytes, void* part2, K_DWORD part2Bytes) {
  K_HRESULT injected = Injected(K_TestDirectSoundCall::Unlock);
  if (K_FAILED(injected)) return injected;
  if (primary_) return K_DSERR_INVALIDCALL;
  auto inside = [this](void* p, K_DWORD n) {
    auto* b = static_cast<K_BYTE*>(p);
    K_BYTE* data = data_->data();
    return b >= data && b + n <= data + size_;
  };
  if (part1 == nullptr || !inside(part1, part1Bytes)) return K_DSERR_INVALIDPARAM;
  if (part2 != nullptr && !inside(part2, part2Bytes)) return K_DSERR_INVALIDPARAM;
  return K_S_OK;
}

K_HRESULT KDirectSoundBuffer::Play(K_DWORD, K_DWORD, K_DWORD flags) {
  K_HRESULT injected = Injected(K_TestDirectSoundCall::Play);
  if (K_FAILED(injected)) return injected;
  if (primary_) return K_S_OK;
  std::lock_guard<std::mutex> guard(lock_);
  // Updated on every call, so Play while playing switches looping on or off without restarting.
  looping_ = (flags & K_DSBPLAY_LOOPING) != 0;
  if (!playing_) {
    playing_ = true;
    queued_ = cursor_;
    // A new generation means any chunk still ending from before is ignored; queuing resumes at the
    // play cursor on the next pass.
    ++generation_;
    voice_->Start(0, 0);
  }
  return K_S_OK;
}

K_HRESULT KDirectSoundBuffer::Stop() {
  if (primary_) return K_S_OK;
  std::lock_guard<std::mutex> guard(lock_);
  if (playing_) {
    playing_ = false;
    // Raised before the flush, so end callbacks of flushed chunks carry the old generation and
    // leave the cursor where the last completed chunk ended; the next Play starts there.
    ++generation_;
    voice_->Stop(0, 0);
    voice_->FlushSourceBuffers();
    queued_ = cursor_;
  }
  return K_S_OK;
}

K_HRESULT KDirectSoundBuffer::SetCurrentPosition(K_DWORD playCursor) {
  if (primary_) return K_DSERR_INVALIDCALL;
  if (playCursor >= size_) return K_DSERR_INVALIDPARAM;
  std::lock_guard<std::mutex> guard(lock_);
  // Rounded down to a whole block: with a 4-byte block, 1003 becomes 1000. Works while playing:
  // the flush drops queued chunks and the next pass queues from here.
  cursor_ = playCursor / format_.nBlockAlign * format_.nBlockAlign;
  queued_ = cursor_;
  ++generation_;
  voice_->FlushSourceBuffers();
  return K_S_OK;
}

K_HRESULT KDirectSoundBuffer::SetFormat(const K_WAVEFORMATEX* format) {
  K_HRESULT injected = Injected(K_TestDirectSoundCall::SetFormat);
  if (K_FAILED(injected)) return injected;
  if (!primary_) return K_DSERR_INVALIDCALL;
  if (!IsPlayableFormat(format)) return K_DSERR_BADFORMAT;
  std::lock_guard<std::mutex> guard(TestState().Lock);
  // Only recorded for the test calls; mixing keeps its own output format.
  TestState().PrimaryFormat = *format;
  return K_S_OK;
}

K_HRESULT KDirectSoundBuffer::SetVolume(int volume) {
  // Volume, pan and frequency are changeable only when the buffer was created with the matching
  // control flag.
  if ((flags_ & K_DSBCAPS_CTRLVOLUME) == 0 || primary_) return K_DSERR_CONTROLUNAVAIL;
  if (volume < K_DSBVOLUME_MIN || volume > K_DSBVOLUME_MAX) return K_DSERR_INVALIDPARAM;
  std::lock_guard<std::mutex> guard(lock_);
  volume_ = volume;
  ApplyGains();
  return K_S_OK;
}

K_HRESULT KDirectSoundBuffer::SetPan(int pan) {
  if ((flags_ & K_DSBCAPS_CTRLPAN) == 0 || primary_) return K_DSERR_CONTROLUNAVAIL;
  if (pan < K_DSBPAN_LEFT || pan > K_DSBPAN_RIGHT) return K_DSERR_INVALIDPARAM;
  std::lock_guard<std::mutex> guard(lock_);
  pan_ = pan;
  ApplyGains();
  return K_S_OK;
}

K_HRESULT KDirectSoundBuffer::SetFrequency(K_DWORD frequency) {
  if ((flags_ & K_DSBCAPS_CTRLFREQUENCY) == 0 || primary_) return K_DSERR_CONTROLUNAVAIL;
  if (frequency != K_DSBFREQUENCY_ORIGINAL && (frequency < K_DSBFREQUENCY_MIN || frequency > K_DSBFREQUENCY_MAX))
    return K_DSERR_INVALIDPARAM;
  std::lock_guard<std::mutex> guard(lock_);
  frequency_ = frequency;
  K_DWORD rate = frequency != 0 ? frequency : format_.nSamplesPerSec;
  voice_->SetFrequencyRatio(static_cast<float>(rate) / static_cast<float>(format_.nSamplesPerSec), 0);
  return K_S_OK;
}

// Runs before each mixer pass and queues chunks until the pass's bytes are covered. Size 1000,
// queued_ 900, 300 bytes needed: looping gives 900 to 1000 then 0 to 200; a one-shot buffer queues
// only the first 100.
void KDirectSoundBuffer::OnVoiceProcessingPassStart(K_UINT bytesRequired) {
  std::lock_guard<std::mutex> guard(lock_);
  if (!playing_) return;
  K_UINT total = 0;
  while (total < bytesRequired) {
    if (queued_ >= size_) {
      if (!looping_) break;
      queued_ = 0;
    }
    K_DWORD n = size_ - queued_;
    // The need is rounded up to a whole block: 301 bytes with a 4-byte block become 304, capped at
    // the buffer's end.
    if (n > bytesRequired - total) n = (bytesRequired - total + format_.nBlockAlign - 1) / format_.nBlockAlign * format_.nBlockAlign;
    if (n > size_ - queued_) n = size_ - queued_;
    K_XAUDIO2_BUFFER chunk{};
    chunk.AudioBytes = n;
    chunk.pAudioData = data_->data() + queued_;
    chunk.pContext = Context(queued_ + n);
    // On failure queued_ is not advanced, so the next pass asks again from the same place.
    if (K_FAILED(voice_->SubmitSourceBuffer(&chunk, nullptr))) break;
    queued_ += n;
    total += n;
  }
}

void KDirectSoundBuffer::OnBufferEnd(void* context) {
  std::lock_guard<std::mutex> guard(lock_);
  auto value = reinterpret_cast<std::uintptr_t>(context);
  if (static_cast<std::uint32_t>(value >> 32) != generation_) return;  // dropped by a stop or a move
  auto end = static_cast<K_DWORD>(value & 0xFFFFFFFFu);
  // Only the last chunk of a one-shot buffer, with nothing queued past it, ends playback; the new
  // generation ignores anything still pending.
  if (end >= size_ && !looping_ && queued_ >= size_) {
    // A one-shot buffer played to its end stops with its cursor at the start.
    playing_ = false;
    ++generation_;
    voice_->Stop(0, 0);
    cursor_ = 0;
    queued_ = 0;
    return;
  }
  // A chunk ending exactly at the end puts the cursor at 0: end 1000 in a 1000-byte buffer gives
  // 0.
  cursor_ = end >= size_ ? end - size_ : end;
}

}  // namespace

// The object starts uninitialised; Initialize must come before buffers can be made.
K_HRESULT KCreateDirectSoundObject(K_IUnknown* outer, const K_IID& iid, void** object) {
  return KCreateComObject<KDirectSoundDevice>(outer, iid, object);
}

K_HRESULT K_DirectSoundEnumerateA(K_LPDSENUMCALLBACKA callback, void* context) {
  if (callback == nullptr) return K_DSERR_INVALIDPARAM;
  // The primary driver comes first with a null GUID; a callback returning false there ends the
  // listing.
  if (!callback(nullptr, "Primary Sound Driver", "", context)) return K_S_OK;
  char names[16][256];
  int count = 0;
  // At most 16 names. Manual render has no device list, so one fixed name stands for its output.
  if (KAudioManualRender()) {
    std::strcpy(names[0], "Kelvo manual render");
    count = 1;
  } else {
    count = KSdlListAudioDeviceNames(names, 16);
  }
  for (int i = 0; i < count; ++i) {
    K_WCHAR wide[256];
    KAudioUtf8ToWide(names[i], wide, 256);
    char text[512];
    // Names are UTF-8; they go through wide text to the ANSI code page, and a name that cannot be
    // converted is passed empty.
    if (K_WideCharToMultiByte(K_CP_ACP, 0, wide, -1, text, sizeof text, nullptr, nullptr) == 0) text[0] = '\0';
    // The GUIDs differ only in their last byte, 1 for the first listed device up to 16.
    K_GUID guid{0x4B3C1A73, 0x7D21, 0x4E7A, {0x9A, 0x11, 0xD5, 0x00, 0x00, 0x00, 0x00, static_cast<K_BYTE>(i + 1)}};
    if (!callback(&guid, text, "", context)) break;
  }
  return K_S_OK;
}

void K_TestSetDirectSoundCallResult(K_TestDirectSoundCall call, K_HRESULT result) {
  std::lock_guard<std::mutex> guard(TestState().Lock);
  TestState().Results[static_cast<int>(call)] = result;
}

void K_TestSetDirectSoundCreateFailure(K_DWORD flags, K_HRESULT result) {
  std::lock_guard<std::mutex> guard(TestState().Lock);
  // CreateSoundBuffer fails with result for descriptions with exactly these flags; a result of
  // K_S_OK turns the failure off.
  TestState().CreateFailFlags = flags;
  TestState().CreateFailResult = result;
}

void K_TestResetDirectSound() {
  std::lock_guard<std::mutex> guard(TestState().Lock);
  for (K_HRESULT& r : TestState().Results) r = K_S_OK;
  TestState().CreateFailResult = K_S_OK;
  TestState().CreateFailFlags = 0;
  TestState().Caps = DefaultCaps();
  // Zeroed so K_TestGetDirectSoundPrimaryFormat shows whether SetFormat succeeded since the reset.
  TestState().PrimaryFormat = {};
}

void K_TestSetDirectSoundCaps(const K_DSCAPS* caps) {
  std::lock_guard<std::mutex> guard(TestState().Lock);
  TestState().Caps = caps != nullptr ? *caps : DefaultCaps();
}

K_WAVEFORMATEX K_TestGetDirectSoundPrimaryFormat() {
  std::lock_guard<std::mutex> guard(TestState().Lock);
  return TestState().PrimaryFormat;
}
