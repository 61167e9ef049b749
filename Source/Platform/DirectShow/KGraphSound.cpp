// The filter graph's audio renderer (KGraphSound.h). Locking as in the MIDI voice: the voice's callbacks take the
// renderer's lock on the mixer's thread, so the voice is destroyed with the lock let go; the list of open renderers
// has one lock, taken before a renderer's.
#include "Platform/DirectShow/KGraphSound.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <new>

#include "Platform/Audio/KAudioMixer.h"
#include "Platform/Audio/KWaveFormat.h"

namespace {

// Carries a voice request into the mixer callback and its result back out; Voice and Mixer stay
// null unless the voice was made.
struct VoiceRequest {
  K_IXAudio2VoiceCallback* Callback;
  K_WAVEFORMATEX Format;
  K_IXAudio2SourceVoice* Voice;
  KAudioMixer* Mixer;
};

void MakeVoiceInCurrentMixer(KAudioMixer* mixer, void* context) {
  auto* r = static_cast<VoiceRequest*>(context);
  // With no current mixer the request is left untouched, so Voice stays null and Open fails.
  if (mixer == nullptr) return;
  if (K_FAILED(mixer->CreateSourceVoice(&r->Voice, &r->Format, 0, 2.0f, r->Callback, nullptr, nullptr)))
    r->Voice = nullptr;
  else
    r->Mixer = mixer;
}

struct SoundList {
  std::mutex Lock;
  std::vector<KGraphSound*> Sounds;
};

// One list for the process, built on first use; DetachFromMixer walks it to find the voices of a
// withdrawn mixer.
SoundList& OpenSounds() {
  static SoundList list;
  return list;
}

}  // namespace

std::unique_ptr<KGraphSound> KGraphSound::Open(int rate, int channels) {
  if (rate <= 0 || channels < 1 || channels > 2) return nullptr;
  static std::once_flag listen;
  // The withdraw listener is registered once for the process, by the first call that passes the
  // checks above.
  std::call_once(listen, [] { KAudioAddMixerWithdrawListener(&KGraphSound::DetachFromMixer); });
  std::unique_ptr<KGraphSound> sound(new (std::nothrow) KGraphSound(channels));
  if (sound == nullptr) return nullptr;
  // 16-bit PCM frames: 44100 Hz stereo gives a block of 4 bytes and 176400 bytes a second.
  const K_WORD align = static_cast<K_WORD>(channels * 2);
  VoiceRequest request{sound.get(),
                       {K_WAVE_FORMAT_PCM, static_cast<K_WORD>(channels), static_cast<K_DWORD>(rate),
                        static_cast<K_DWORD>(rate) * align, align, 16, 0},
                       nullptr, nullptr};
  // Listed before the voice is made, so that a mixer withdrawn in between finds it.
  {
    std::lock_guard<std::mutex> guard(OpenSounds().Lock);
    try {
      OpenSounds().Sounds.push_back(sound.get());
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
  }
  {
    // The voice is made and recorded under the sound's lock, so a withdraw arriving meanwhile
    // waits here, then finds voice_ and mixer_ set.
    std::lock_guard<std::mutex> guard(sound->lock_);
    KAudioWithCurrentMixer(MakeVoiceInCurrentMixer, &request);
    sound->voice_ = request.Voice;
    sound->mixer_ = request.Mixer;
  }
  if (request.Voice == nullptr) return nullptr;
  return sound;
}

void KGraphSound::DetachFromMixer(KAudioMixer* mixer) {
  std::vector<K_IXAudio2SourceVoice*> voices;
  {
    std::lock_guard<std::mutex> guard(OpenSounds().Lock);
    for (KGraphSound* s : OpenSounds().Sounds) {
      std::lock_guard<std::mutex> soundGuard(s->lock_);
      if (s->mixer_ != mixer || s->voice_ == nullptr) continue;
      voices.push_back(s->voice_);
      s->voice_ = nullptr;
      s->mixer_ = nullptr;
      // Queued PCM goes with the voice; Queue then refuses more because voice_ is null.
      s->queue_.clear();
    }
  }
  // Destroyed only after both locks are let go, since the voice's callbacks take the sound's lock.
  for (K_IXAudio2SourceVoice* v : voices) v->DestroyVoice();
}

KGraphSound::~KGraphSound() {
  {
    std::lock_guard<std::mutex> guard(OpenSounds().Lock);
    auto& sounds = OpenSounds().Sounds;
    // Taken off the list first, so a later withdraw no longer reaches this sound while it is torn
    // down.
    sounds.erase(std::remove(sounds.begin(), sounds.end(), this), sounds.end());
  }
  K_IXAudio2SourceVoice* voice;
  {
    std::lock_guard<std::mutex> guard(lock_);
    voice = voice_;
    voice_ = nullptr;
    mixer_ = nullptr;
  }
  // Destroyed outside lock_, as in DetachFromMixer; a voice already withdrawn leaves nothing to
  // destroy.
  if (voice != nullptr) voice->DestroyVoice();
}

void KGraphSound::Queue(const std::vector<std::int16_t>& pcm) {
  std::lock_guard<std::mutex> guard(lock_);
  if (voice_ == nullptr) return;  // its mixer went: nothing plays it
  // The space left in the queue, never negative; whatever will not fit is dropped rather than
  // blocking the caller.
  const K_SIZE_T room = kMaxQueuedSamples > queue_.size() ? kMaxQueuedSamples - queue_.size() : 0;
  // Rounded down to whole frames: with 2 channels, 7 samples of room and 10 offered, 6 are taken.
  const K_SIZE_T taken = std::min(room, pcm.size()) / channels_ * channels_;
  queue_.insert(queue_.end(), pcm.begin(), pcm.begin() + static_cast<std::ptrdiff_t>(taken));
}

K_SIZE_T KGraphSound::QueuedFrames() {
  std::lock_guard<std::mutex> guard(lock_);
  return queue_.size() / channels_;
}

void KGraphSound::Start() {
  std::lock_guard<std::mutex> guard(lock_);
  if (voice_ != nullptr) voice_->Start(0, 0);
}

void KGraphSound::Stop() {
  std::lock_guard<std::mutex> guard(lock_);
  if (voice_ != nullptr) voice_->Stop(0, 0);
}

void KGraphSound::Flush() {
  std::lock_guard<std::mutex> guard(lock_);
  queue_.clear();
  if (voice_ != nullptr) voice_->FlushSourceBuffers();
}

void KGraphSound::SetVolume(K_LONG hundredthsOfDecibel) {
  std::lock_guard<std::mutex> guard(lock_);
  // Hundredths of a decibel become an amplitude factor, 10 to the power dB over 20: -600 gives
  // about 0.5, and 0 gives 1.
  if (voice_ != nullptr) voice_->SetVolume(std::pow(10.0f, static_cast<float>(hundredthsOfDecibel) / 2000.0f), 0);
}

// Runs on the mixer's thread before each pass and hands the voice at most what the pass asks for,
// copied into a free chunk.
void KGraphSound::OnVoiceProcessingPassStart(K_UINT bytesRequired) {
  std::lock_guard<std::mutex> guard(lock_);
  // The bytes asked for become 16-bit samples in whole frames, capped at what is queued: 1002
  // bytes in stereo is 501 samples, cut to 500.
  const K_SIZE_T samples = std::min<K_SIZE_T>(bytesRequired / 2 / channels_ * channels_, queue_.size());
  if (voice_ == nullptr || samples == 0) return;
  int slot = 0;
  while (slot < kChunks && chunkBusy_[slot]) ++slot;
  // With every chunk still playing, nothing is submitted this pass and the queue keeps its
  // samples.
  if (slot == kChunks) return;
  std::vector<std::int16_t>& chunk = chunks_[slot];
  try {
    chunk.assign(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(samples));
  } catch (const std::bad_alloc&) {
    return;
  }
  queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(samples));
  K_XAUDIO2_BUFFER buffer{};
  buffer.AudioBytes = static_cast<K_UINT>(samples * 2);
  buffer.pAudioData = reinterpret_cast<const K_BYTE*>(chunk.data());
  // The slot travels as the buffer's context so that OnBufferEnd frees that chunk; its storage
  // stays untouched while the voice reads it.
  buffer.pContext = reinterpret_cast<void*>(static_cast<std::uintptr_t>(slot));
  // If the submit fails, the slot stays free and the samples already taken from the queue are not
  // put back.
  if (K_SUCCEEDED(voice_->SubmitSourceBuffer(&buffer, nullptr))) chunkBusy_[slot] = true;
}

void KGraphSound::OnBufferEnd(void* context) {
  std::lock_guard<std::mutex> guard(lock_);
  const auto slot = reinterpret_cast<std::uintptr_t>(context);
  if (slot < kChunks) chunkBusy_[slot] = false;
}

namespace {

constexpr K_CLSID kAudioRendererClassId = {0x4B465034, 0x6B76, 0x4C6F, {0x80, 0x01, 0x4B, 0x45, 0x4C, 0x56, 0x4F, 0x04}};

class KAudioRenderer final : public K_CBaseRenderer, public K_IBasicAudio {
 public:
  KAudioRenderer() : K_CBaseRenderer(kAudioRendererClassId, "Audio Renderer", nullptr, nullptr) {}

  K_HRESULT QueryInterface(const K_IID& iid, void** object) override {
    return K_CBaseRenderer::QueryInterface(iid, object);
  }
  K_ULONG AddRef() override { return K_CBaseRenderer::AddRef(); }
  K_ULONG Release() override { return K_CBaseRenderer::Release(); }
  K_HRESULT NonDelegatingQueryInterface(const K_IID& iid, void** object) override {
    if (object == nullptr) return K_E_POINTER;
    // Only IBasicAudio is answered here, with a reference added; every other interface goes to the
    // base renderer.
    if (iid != K_IID_IBasicAudio) return K_CBaseRenderer::NonDelegatingQueryInterface(iid, object);
    *object = static_cast<K_IBasicAudio*>(this);
    AddRef();
    return K_S_OK;
  }

  K_HRESULT CheckMediaType(const K_CMediaType* type) override {
    if (type->majortype != K_MEDIATYPE_Audio || type->subtype != K_MEDIASUBTYPE_PCM ||
        type->formattype != K_FORMAT_WaveFormatEx || type->pbFormat == nullptr ||
        type->cbFormat < sizeof(K_WAVEFORMATEX) - sizeof(K_WORD))
      return K_S_FALSE;
    K_WAVEFORMATEX wave{};
    // Copied into a zeroed struct, at most the bytes given, so a format one K_WORD short reads its
    // last field as zero.
    std::memcpy(&wave, type->pbFormat, std::min<size_t>(type->cbFormat, sizeof wave));
    // Accepts only what KGraphSound::Open takes: 16-bit mono or stereo with a 2- or 4-byte block,
    // at up to 384000 Hz.
    const bool usable = wave.wFormatTag == K_WAVE_FORMAT_PCM && wave.wBitsPerSample == 16 &&
                        (wave.nChannels == 1 || wave.nChannels == 2) && wave.nBlockAlign == wave.nChannels * 2 &&
                        wave.nSamplesPerSec > 0 && wave.nSamplesPerSec <= 384000;
    return usable ? K_S_OK : K_S_FALSE;
  }
  // The voice is made for the connected format; without a mixer the sound goes nowhere.
  K_HRESULT SetMediaType(const K_CMediaType* type) override {
    K_WAVEFORMATEX wave{};
    std::memcpy(&wave, type->pbFormat, std::min<size_t>(type->cbFormat, sizeof wave));
    std::unique_ptr<KGraphSound> sound = KGraphSound::Open(static_cast<int>(wave.nSamplesPerSec), wave.nChannels);
    // The stored volume is applied before the sound is published, so it starts at the level
    // put_Volume last set.
    if (sound != nullptr) sound->SetVolume(volume_);
    std::lock_guard<std::mutex> guard(soundLock_);
    sound_ = std::move(sound);
    return K_S_OK;
  }
  // Disconnected, the renderer plays nothing: its voice goes from the mixer (destroyed with the lock let go).
  K_HRESULT BreakConnect() override {
    std::unique_ptr<KGraphSound> sound;
    {
      std::lock_guard<std::mutex> guard(soundLock_);
      // The old sound leaves under the lock and is destroyed when `sound` goes out of scope, after
      // the lock is released.
      sound.swap(sound_);
    }
    return K_S_OK;
  }
  K_HRESULT DoRenderSample(K_IMediaSample* sample) override {
    K_BYTE* data = nullptr;
    if (sample->GetPointer(&data) < 0) return K_E_POINTER;
    const K_LONG bytes = sample->GetActualDataLength();
    if (bytes <= 0) return K_S_OK;
    try {
      // Reused across samples; an odd trailing byte is left out, and Queue then trims the rest to
      // whole frames.
      pcm_.assign(reinterpret_cast<const std::int16_t*>(data),
                  reinterpret_cast<const std::int16_t*>(data) + bytes / sizeof(std::int16_t));
    } catch (const std::bad_alloc&) {
      return K_E_OUTOFMEMORY;
    }
    std::lock_guard<std::mutex> guard(soundLock_);
    if (sound_ != nullptr) sound_->Queue(pcm_);
    return K_S_OK;
  }

  // The voice plays while the filter runs; a stop drops what it has queued.
  K_HRESULT Stop() override {
    const K_HRESULT hr = K_CBaseRenderer::Stop();
    std::lock_guard<std::mutex> guard(soundLock_);
    if (sound_ != nullptr) {
      sound_->Stop();
      // Both the queue and the buffers already submitted are dropped; Pause below only halts the
      // voice, so Run resumes where it stopped.
      sound_->Flush();
    }
    return hr;
  }
  K_HRESULT Pause() override {
    const K_HRESULT hr = K_CBaseRenderer::Pause();
    std::lock_guard<std::mutex> guard(soundLock_);
    if (sound_ != nullptr) sound_->Stop();
    return hr;
  }
  K_HRESULT Run(K_REFERENCE_TIME start) override {
    const K_HRESULT hr = K_CBaseRenderer::Run(start);
    std::lock_guard<std::mutex> guard(soundLock_);
    if (sound_ != nullptr) sound_->Start();
    return hr;
  }

  // IBasicAudio
  K_HRESULT put_Volume(K_LONG volume) override {
    // Hundredths of a decibel from -10000 (-100 dB) to 0; the value is kept even while no sound is
    // open.
    if (volume < -10000 || volume > 0) return K_E_INVALIDARG;
    volume_ = volume;
    std::lock_guard<std::mutex> guard(soundLock_);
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

 private:
  std::mutex soundLock_;  // the voice, between the streaming thread and state changes
  std::unique_ptr<KGraphSound> sound_;
  std::vector<std::int16_t> pcm_;  // the streaming thread's
  // Atomic because put_Volume and get_Volume use it outside soundLock_, and SetMediaType reads it
  // before taking that lock.
  std::atomic<K_LONG> volume_{0};
  std::atomic<K_LONG> balance_{0};
};

}  // namespace

// The renderer comes back with one reference for the caller to release, or null when allocation
// fails.
K_CBaseFilter* KCreateAudioRendererFilter() {
  auto* made = new (std::nothrow) KAudioRenderer;
  if (made != nullptr) made->NonDelegatingAddRef();
  return made;
}
