// The software mixer behind both XAudio2 facades (see KAudioMixer.h for routing and resampling).
//
// A pass runs in three steps, each voice callback made without the mixer's lock so that a callback may Stop its
// voice or submit chunks:
//   1. chunks dropped by FlushSourceBuffers since the last pass report their end;
//   2. the voices started at this moment are the ones this pass plays; each gets OnVoiceProcessingPassStart with
//      the bytes still missing for the pass;
//   3. those voices are mixed; every chunk used up reports its end.
// A voice started between passes plays from the next pass on; a Stop made in step 2 lets the pass play what is
// queued. DestroyVoice waits for a pass under way on another thread, so no callback follows it.
#include "Platform/Audio/KAudioMixer.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

namespace {

constexpr std::uint64_t kOne = std::uint64_t{1} << 32;  // one frame in the 32.32 position
constexpr float kFoldGain = 0.70710678f;

// Reads channel `c` of a frame as a float in [-1, 1).
template <int Bytes>
inline float ReadSample(const K_BYTE* frame, int c) {
  const K_BYTE* s = frame + c * Bytes;
  if constexpr (Bytes == 1) {
    return (static_cast<int>(s[0]) - 128) * (1.0f / 128.0f);
  } else if constexpr (Bytes == 2) {
    return static_cast<std::int16_t>(s[0] | (s[1] << 8)) * (1.0f / 32768.0f);
  } else if constexpr (Bytes == 3) {
    std::int32_t v = static_cast<std::int32_t>((static_cast<std::uint32_t>(s[0]) << 8) |
                                               (static_cast<std::uint32_t>(s[1]) << 16) |
                                               (static_cast<std::uint32_t>(s[2]) << 24));
    return static_cast<float>(v >> 8) * (1.0f / 8388608.0f);
  } else {
    std::int32_t v = static_cast<std::int32_t>(static_cast<std::uint32_t>(s[0]) |
                                               (static_cast<std::uint32_t>(s[1]) << 8) |
                                               (static_cast<std::uint32_t>(s[2]) << 16) |
                                               (static_cast<std::uint32_t>(s[3]) << 24));
    return static_cast<float>(static_cast<double>(v) * (1.0 / 2147483648.0));
  }
}

// Left and right weights of each input channel for a voice of `channels` channels (the fold-down rule).
void RoutingFor(int channels, float* left, float* right) {
  for (int c = 0; c < 8; ++c) left[c] = right[c] = 0.0f;
  if (channels == 1) {
    left[0] = right[0] = 1.0f;
    return;
  }
  left[0] = 1.0f;
  right[1] = 1.0f;
  if (channels <= 2) return;
  left[2] = right[2] = kFoldGain;  // centre
  // channel 3, low frequency, is dropped
  for (int c = 4; c < channels; ++c) (c % 2 == 0 ? left : right)[c] = kFoldGain;
}

bool IsSupportedFormat(const K_WAVEFORMATEX* f) {
  if (f == nullptr || f->wFormatTag != K_WAVE_FORMAT_PCM) return false;
  if (f->nChannels < 1 || f->nChannels > K_XAUDIO2_MAX_CHANNELS) return false;
  if (f->wBitsPerSample != 8 && f->wBitsPerSample != 16 && f->wBitsPerSample != 24 && f->wBitsPerSample != 32)
    return false;
  if (f->nBlockAlign != f->nChannels * f->wBitsPerSample / 8) return false;
  return f->nSamplesPerSec >= 1000 && f->nSamplesPerSec <= 200000;
}

std::uint64_t StepFor(float ratio, K_UINT rate) {
  double step = static_cast<double>(ratio) * rate / K_AUDIO_OUTPUT_RATE;
  return static_cast<std::uint64_t>(std::llround(step * static_cast<double>(kOne)));
}

template <int Bytes>
void MixFrames(const K_BYTE* const* chunkData, const K_UINT* chunkFrames, int chunkCount, int channels,
               K_UINT& frame, std::uint32_t& fraction, std::uint64_t step, const float* gl, const float* gr,
               float* mix, int& chunksDone) {
  const int stride = channels * Bytes;
  int ci = 0;
  for (K_UINT i = 0; i < K_AUDIO_PASS_FRAMES && ci < chunkCount; ++i) {
    const K_BYTE* f0 = chunkData[ci] + static_cast<K_SIZE_T>(frame) * stride;
    float l = 0.0f;
    float r = 0.0f;
    if (fraction == 0) {
      for (int c = 0; c < channels; ++c) {
        float s = ReadSample<Bytes>(f0, c);
        l += s * gl[c];
        r += s * gr[c];
      }
    } else {
      // The next frame may sit in a later chunk (one without a frame has nothing to read); with none queued the
      // last frame is held.
      const K_BYTE* f1 = f0;
      if (frame + 1 < chunkFrames[ci]) {
        f1 = f0 + stride;
      } else {
        for (int next = ci + 1; next < chunkCount; ++next) {
          if (chunkFrames[next] != 0) {
            f1 = chunkData[next];
            break;
          }
        }
      }
      float t = static_cast<float>(fraction * (1.0 / 4294967296.0));
      for (int c = 0; c < channels; ++c) {
        float a = ReadSample<Bytes>(f0, c);
        float b = ReadSample<Bytes>(f1, c);
        float s = a + (b - a) * t;
        l += s * gl[c];
        r += s * gr[c];
      }
    }
    mix[2 * i] += l;
    mix[2 * i + 1] += r;
    std::uint64_t pos = (static_cast<std::uint64_t>(frame) << 32 | fraction) + step;
    frame = static_cast<K_UINT>(pos >> 32);
    fraction = static_cast<std::uint32_t>(pos);
    while (ci < chunkCount && frame >= chunkFrames[ci]) {
      frame -= chunkFrames[ci];
      ++ci;
    }
  }
  chunksDone = ci;
}

}  // namespace

// ---- Source voices ------------------------------------------------------------------------------------------------

K_HRESULT KMixerSourceVoice::SetChannelVolumes(K_UINT channels, const float* volumes, K_UINT) {
  if (volumes == nullptr || channels != format_.nChannels) return K_XAUDIO2_E_INVALID_CALL;
  std::lock_guard<std::mutex> guard(mixer_->lock_);
  for (K_UINT c = 0; c < channels; ++c) gains_[c] = volumes[c];
  return K_S_OK;
}

K_HRESULT KMixerSourceVoice::SetVolume(float volume, K_UINT) {
  std::lock_guard<std::mutex> guard(mixer_->lock_);
  volume_ = volume;
  return K_S_OK;
}

K_HRESULT KMixerSourceVoice::EnableEffect(K_UINT, K_UINT) { return K_XAUDIO2_E_INVALID_CALL; }
K_HRESULT KMixerSourceVoice::DisableEffect(K_UINT, K_UINT) { return K_XAUDIO2_E_INVALID_CALL; }
K_HRESULT KMixerSourceVoice::SetEffectParameters(K_UINT, const void*, K_UINT, K_UINT) {
  return K_XAUDIO2_E_INVALID_CALL;
}

void KMixerSourceVoice::DestroyVoice() { mixer_->DestroySourceVoice(this); }

K_HRESULT KMixerSourceVoice::Start(K_UINT, K_UINT) {
  std::lock_guard<std::mutex> guard(mixer_->lock_);
  started_ = true;
  return K_S_OK;
}

K_HRESULT KMixerSourceVoice::Stop(K_UINT, K_UINT) {
  std::lock_guard<std::mutex> guard(mixer_->lock_);
  started_ = false;
  return K_S_OK;
}

K_HRESULT KMixerSourceVoice::SubmitSourceBuffer(const K_XAUDIO2_BUFFER* buffer, const void*) {
  if (buffer == nullptr || (buffer->AudioBytes > 0 && buffer->pAudioData == nullptr)) return K_XAUDIO2_E_INVALID_CALL;
  K_UINT total = buffer->AudioBytes / format_.nBlockAlign;
  if (buffer->PlayBegin > total) return K_XAUDIO2_E_INVALID_CALL;
  K_UINT frames = buffer->PlayLength == 0 ? total - buffer->PlayBegin : buffer->PlayLength;
  if (frames > total - buffer->PlayBegin) return K_XAUDIO2_E_INVALID_CALL;
  std::lock_guard<std::mutex> guard(mixer_->lock_);
  if (queue_.size() >= K_XAUDIO2_MAX_QUEUED_BUFFERS) return K_XAUDIO2_E_INVALID_CALL;
  Chunk chunk{buffer->pAudioData + static_cast<K_SIZE_T>(buffer->PlayBegin) * format_.nBlockAlign, frames,
              buffer->pContext};
  try {
    queue_.push_back(chunk);
  } catch (const std::bad_alloc&) {
    return K_E_OUTOFMEMORY;
  }
  return K_S_OK;
}

K_HRESULT KMixerSourceVoice::FlushSourceBuffers() {
  std::lock_guard<std::mutex> guard(mixer_->lock_);
  try {
    for (const Chunk& c : queue_) flushed_.push_back(c.Context);
  } catch (const std::bad_alloc&) {
    return K_E_OUTOFMEMORY;
  }
  queue_.clear();
  frame_ = 0;
  fraction_ = 0;
  return K_S_OK;
}

K_HRESULT KMixerSourceVoice::SetFrequencyRatio(float ratio, K_UINT) {
  if (!(ratio == ratio)) return K_XAUDIO2_E_INVALID_CALL;  // NaN
  std::lock_guard<std::mutex> guard(mixer_->lock_);
  ratio_ = std::clamp(ratio, K_XAUDIO2_MIN_FREQ_RATIO, maxRatio_);
  return K_S_OK;
}

void KMixerSourceVoice::GetFrequencyRatio(float* ratio) {
  if (ratio == nullptr) return;
  std::lock_guard<std::mutex> guard(mixer_->lock_);
  *ratio = ratio_;
}

// ---- Mastering voice ----------------------------------------------------------------------------------------------

K_HRESULT KMixerMasteringVoice::SetChannelVolumes(K_UINT channels, const float*, K_UINT) {
  return channels == K_AUDIO_OUTPUT_CHANNELS ? K_S_OK : K_XAUDIO2_E_INVALID_CALL;
}

K_HRESULT KMixerMasteringVoice::SetVolume(float volume, K_UINT) {
  std::lock_guard<std::mutex> guard(mixer_->lock_);
  mixer_->masterVolume_ = volume;
  return K_S_OK;
}

K_HRESULT KMixerMasteringVoice::EnableEffect(K_UINT, K_UINT) { return K_XAUDIO2_E_INVALID_CALL; }
K_HRESULT KMixerMasteringVoice::DisableEffect(K_UINT, K_UINT) { return K_XAUDIO2_E_INVALID_CALL; }
K_HRESULT KMixerMasteringVoice::SetEffectParameters(K_UINT, const void*, K_UINT, K_UINT) {
  return K_XAUDIO2_E_INVALID_CALL;
}

void KMixerMasteringVoice::DestroyVoice() { mixer_->DestroyMasteringVoice(); }

K_HRESULT KMixerMasteringVoice::GetChannelMask(K_DWORD* channelMask) {
  if (channelMask == nullptr) return K_XAUDIO2_E_INVALID_CALL;
  *channelMask = K_SPEAKER_FRONT_LEFT | K_SPEAKER_FRONT_RIGHT;
  return K_S_OK;
}

// ---- The mixer ----------------------------------------------------------------------------------------------------

KAudioMixer::~KAudioMixer() {
  std::vector<KMixerSourceVoice*> left;
  {
    std::lock_guard<std::mutex> guard(lock_);
    left = voices_;
  }
  for (KMixerSourceVoice* v : left) DestroySourceVoice(v);
  if (master_ != nullptr) DestroyMasteringVoice();
}

K_HRESULT KAudioMixer::CreateSourceVoice(K_IXAudio2SourceVoice** voice, const K_WAVEFORMATEX* format, K_UINT,
                                         float maxFrequencyRatio, K_IXAudio2VoiceCallback* callback,
                                         const K_XAUDIO2_VOICE_SENDS* sends, const K_XAUDIO2_EFFECT_CHAIN* effects) {
  if (voice == nullptr) return K_XAUDIO2_E_INVALID_CALL;
  *voice = nullptr;
  // Sends and effects need submix voices, which this mixer does not have yet.
  if (sends != nullptr || effects != nullptr) return K_XAUDIO2_E_INVALID_CALL;
  if (!IsSupportedFormat(format)) return K_XAUDIO2_E_INVALID_CALL;
  if (!(maxFrequencyRatio >= K_XAUDIO2_MIN_FREQ_RATIO)) return K_XAUDIO2_E_INVALID_CALL;
  std::lock_guard<std::mutex> guard(lock_);
  if (master_ == nullptr) return K_XAUDIO2_E_INVALID_CALL;  // a source voice needs the mastering voice
  auto* v = new (std::nothrow) KMixerSourceVoice;
  if (v == nullptr) return K_E_OUTOFMEMORY;
  v->mixer_ = this;
  v->format_ = *format;
  v->callback_ = callback;
  v->maxRatio_ = std::min(maxFrequencyRatio, 1024.0f);
  for (float& g : v->gains_) g = 1.0f;
  try {
    voices_.push_back(v);
  } catch (const std::bad_alloc&) {
    delete v;
    return K_E_OUTOFMEMORY;
  }
  KAudioCountVoice(1);
  *voice = v;
  return K_S_OK;
}

K_HRESULT KAudioMixer::CreateMasteringVoice(K_IXAudio2MasteringVoice** voice, K_UINT inputChannels,
                                            K_UINT inputSampleRate) {
  if (voice == nullptr) return K_XAUDIO2_E_INVALID_CALL;
  *voice = nullptr;
  K_HRESULT injected = KAudioTestCallResult(K_TestAudioCall::CreateMasteringVoice);
  if (K_FAILED(injected)) return injected;
  if (inputChannels != K_XAUDIO2_DEFAULT_CHANNELS && inputChannels != K_AUDIO_OUTPUT_CHANNELS)
    return K_XAUDIO2_E_INVALID_CALL;
  if (inputSampleRate != K_XAUDIO2_DEFAULT_SAMPLERATE && inputSampleRate != K_AUDIO_OUTPUT_RATE)
    return K_XAUDIO2_E_INVALID_CALL;
  if (master_ != nullptr) return K_XAUDIO2_E_INVALID_CALL;
  auto* m = new (std::nothrow) KMixerMasteringVoice;
  if (m == nullptr) return K_E_OUTOFMEMORY;
  m->mixer_ = this;
  try {
    mix_.assign(K_AUDIO_PASS_FRAMES * K_AUDIO_OUTPUT_CHANNELS, 0.0f);
    calls_.reserve(64);
  } catch (const std::bad_alloc&) {
    delete m;
    return K_E_OUTOFMEMORY;
  }
  {
    std::lock_guard<std::mutex> guard(lock_);
    master_ = m;
    masterVolume_ = 1.0f;
  }
  manual_ = KAudioManualRender();
  if (manual_) {
    KAudioSetManualMixer(this);
  } else {
    output_ = KSdlOpenAudioOutput(this);
    if (output_ == nullptr) {
      std::lock_guard<std::mutex> guard(lock_);
      master_ = nullptr;
      delete m;
      return K_XAUDIO2_E_DEVICE_INVALIDATED;
    }
  }
  KAudioCountVoice(1);
  *voice = m;
  return K_S_OK;
}

void KAudioMixer::DestroyMasteringVoice() {
  // The output stops first, so no pass runs on the mixing thread afterwards.
  if (output_ != nullptr) {
    KSdlCloseAudioOutput(output_);
    output_ = nullptr;
  }
  if (manual_) KAudioSetManualMixer(nullptr);
  std::unique_lock<std::mutex> lock(lock_);
  std::uint64_t serial = passSerial_;
  passDone_.wait(lock, [this, serial] {
    return !passRunning_ || passSerial_ != serial || passThread_ == std::this_thread::get_id();
  });
  delete master_;
  master_ = nullptr;
  KAudioCountVoice(-1);
}

void KAudioMixer::DestroySourceVoice(KMixerSourceVoice* voice) {
  std::unique_lock<std::mutex> lock(lock_);
  if (voice->destroyed_) return;
  voice->destroyed_ = true;
  voices_.erase(std::remove(voices_.begin(), voices_.end(), voice), voices_.end());
  KAudioCountVoice(-1);
  if (passRunning_ && passThread_ == std::this_thread::get_id()) {
    // Called from one of this pass's callbacks: the pass still holds the voice; it is freed at the pass's end.
    graveyard_.push_back(voice);
    return;
  }
  std::uint64_t serial = passSerial_;
  passDone_.wait(lock, [this, serial] { return !passRunning_ || passSerial_ != serial; });
  delete voice;
}

K_UINT KAudioMixer::MissingBytes(const KMixerSourceVoice& v) const {
  std::uint64_t step = StepFor(v.ratio_, v.format_.nSamplesPerSec);
  // The frames the pass reads (the last position, and the frame after it when it falls between two frames), or
  // the frames it moves past, whichever is more, so that the next pass starts on queued data.
  std::uint64_t last = static_cast<std::uint64_t>(v.fraction_) + step * (K_AUDIO_PASS_FRAMES - 1);
  std::uint64_t read = (last >> 32) + 1 + ((last & 0xFFFFFFFFu) != 0 ? 1 : 0);
  std::uint64_t passed = (static_cast<std::uint64_t>(v.fraction_) + step * K_AUDIO_PASS_FRAMES) >> 32;
  std::uint64_t needed = (read > passed ? read : passed) + v.frame_;
  std::uint64_t queued = 0;
  for (const auto& c : v.queue_) queued += c.Frames;
  if (queued >= needed) return 0;
  std::uint64_t bytes = (needed - queued) * v.format_.nBlockAlign;
  return bytes > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<K_UINT>(bytes);
}

void KAudioMixer::RunCallbacks(std::unique_lock<std::mutex>& lock, std::vector<PendingCall>& calls) {
  for (const PendingCall& call : calls) {
    KMixerSourceVoice* v = call.Voice;
    if (v->destroyed_ || v->callback_ == nullptr) continue;
    K_IXAudio2VoiceCallback* cb = v->callback_;
    lock.unlock();
    if (call.Kind == 0) {
      cb->OnVoiceProcessingPassStart(call.Bytes);
    } else {
      cb->OnBufferEnd(call.Context);
    }
    lock.lock();
  }
  calls.clear();
}

void KAudioMixer::MixVoice(KMixerSourceVoice& v, float* mix, std::vector<PendingCall>& ended) {
  // Chunks of no frame end before anything is read.
  while (!v.queue_.empty() && v.queue_.front().Frames == 0) {
    ended.push_back({&v, 1, 0, v.queue_.front().Context});
    v.queue_.pop_front();
  }
  if (v.queue_.empty()) return;
  const K_BYTE* data[K_XAUDIO2_MAX_QUEUED_BUFFERS];
  K_UINT frames[K_XAUDIO2_MAX_QUEUED_BUFFERS];
  int count = 0;
  for (const auto& c : v.queue_) {
    if (count == static_cast<int>(K_XAUDIO2_MAX_QUEUED_BUFFERS)) break;
    data[count] = c.Data;
    frames[count] = c.Frames;
    ++count;
  }
  float routeLeft[8];
  float routeRight[8];
  RoutingFor(v.format_.nChannels, routeLeft, routeRight);
  float gl[8];
  float gr[8];
  for (int c = 0; c < v.format_.nChannels; ++c) {
    float g = v.gains_[c] * v.volume_;
    gl[c] = routeLeft[c] * g;
    gr[c] = routeRight[c] * g;
  }
  std::uint64_t step = StepFor(v.ratio_, v.format_.nSamplesPerSec);
  int done = 0;
  int channels = v.format_.nChannels;
  switch (v.format_.wBitsPerSample) {
    case 8: MixFrames<1>(data, frames, count, channels, v.frame_, v.fraction_, step, gl, gr, mix, done); break;
    case 16: MixFrames<2>(data, frames, count, channels, v.frame_, v.fraction_, step, gl, gr, mix, done); break;
    case 24: MixFrames<3>(data, frames, count, channels, v.frame_, v.fraction_, step, gl, gr, mix, done); break;
    default: MixFrames<4>(data, frames, count, channels, v.frame_, v.fraction_, step, gl, gr, mix, done); break;
  }
  for (int i = 0; i < done; ++i) {
    ended.push_back({&v, 1, 0, v.queue_.front().Context});
    v.queue_.pop_front();
  }
  if (v.queue_.empty()) {
    // Starved: the next chunk starts at its first frame.
    v.frame_ = 0;
    v.fraction_ = 0;
  }
}

void KAudioMixer::RenderPass(float* frames) {
  std::lock_guard<std::mutex> passGuard(passLock_);
  std::unique_lock<std::mutex> lock(lock_);
  passRunning_ = true;
  passThread_ = std::this_thread::get_id();

  // 1. Ends of flushed chunks.
  for (KMixerSourceVoice* v : voices_) {
    for (void* context : v->flushed_) calls_.push_back({v, 1, 0, context});
    v->flushed_.clear();
  }
  RunCallbacks(lock, calls_);

  // 2. The voices of this pass, and their pass-start callbacks.
  std::vector<KMixerSourceVoice*>& playing = playing_;
  playing.clear();
  for (KMixerSourceVoice* v : voices_)
    if (v->started_) playing.push_back(v);
  for (KMixerSourceVoice* v : playing) calls_.push_back({v, 0, MissingBytes(*v), nullptr});
  RunCallbacks(lock, calls_);

  // 3. Mixing.
  std::fill(mix_.begin(), mix_.end(), 0.0f);
  for (KMixerSourceVoice* v : playing)
    if (!v->destroyed_) MixVoice(*v, mix_.data(), calls_);
  float master = masterVolume_;
  for (K_SIZE_T i = 0; i < mix_.size(); ++i) {
    float s = mix_[i] * master;
    mix_[i] = s > 1.0f ? 1.0f : (s < -1.0f ? -1.0f : s);
  }
  if (frames != nullptr) std::memcpy(frames, mix_.data(), mix_.size() * sizeof(float));
  RunCallbacks(lock, calls_);

  passRunning_ = false;
  ++passSerial_;
  std::vector<KMixerSourceVoice*> dead;
  dead.swap(graveyard_);
  lock.unlock();
  passDone_.notify_all();
  for (KMixerSourceVoice* v : dead) delete v;
}
