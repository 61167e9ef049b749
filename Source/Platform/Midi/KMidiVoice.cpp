// The MIDI voice (KMidiVoice.h).
//
// Locking: each voice has its lock, taken by its methods and by its callbacks on the mixer's thread; the list of
// open voices has one lock, taken before a voice's. Nothing waits for a mixer pass while holding either: source
// voices are destroyed after both are let go. Listeners are called with no lock held.
#include "Platform/Midi/KMidiVoice.h"

#include <algorithm>

#include "Platform/Audio/KAudioMixer.h"

namespace {

struct VoiceList {
  std::mutex Lock;
  std::vector<KMidiVoice*> Voices;
};

VoiceList& OpenVoices() {
  static VoiceList list;
  return list;
}

struct VoiceRequest {
  K_IXAudio2VoiceCallback* Callback;
  K_IXAudio2SourceVoice** Voice;
  KAudioMixer** Mixer;
  K_HRESULT Result;
  bool NoMixer;
};

K_HRESULT MakeSourceVoice(KAudioMixer* mixer, K_IXAudio2VoiceCallback* callback, K_IXAudio2SourceVoice** voice) {
  K_WAVEFORMATEX format{K_WAVE_FORMAT_PCM, 2, kMidiSampleRate, kMidiSampleRate * 4, 4, 16, 0};
  return mixer->CreateSourceVoice(voice, &format, 0, 1.0f, callback, nullptr, nullptr);
}

// Under the registry's lock: a voice in the newest mixer, when there is one.
void MakeVoiceInCurrentMixer(KAudioMixer* mixer, void* context) {
  auto* r = static_cast<VoiceRequest*>(context);
  r->NoMixer = mixer == nullptr;
  if (mixer == nullptr) return;
  r->Result = MakeSourceVoice(mixer, r->Callback, r->Voice);
  if (K_SUCCEEDED(r->Result)) *r->Mixer = mixer;
}

}  // namespace

KMidiVoice::~KMidiVoice() { Close(); }

K_HRESULT KMidiVoice::Open(KMidiSequence sequence, Listener* listener) {
  static std::once_flag listen;
  std::call_once(listen, [] { KAudioSetMixerWithdrawListener(&KMidiVoice::DetachFromMixer); });
  listener_ = listener;
  sequencer_.Open(std::move(sequence));
  VoiceRequest request{this, &voice_, &mixer_, K_S_OK, false};
  KAudioWithCurrentMixer(MakeVoiceInCurrentMixer, &request);
  if (request.NoMixer) {
    // A mixer of the voice's own: its output, or manual render in tests. It stays out of the registry, so that
    // no other music plays into a mixer that goes with this voice.
    ownMixer_.reset(new (std::nothrow) KAudioMixer);
    if (ownMixer_ == nullptr) return K_E_OUTOFMEMORY;
    request.Result = ownMixer_->CreateMasteringVoice(&ownMaster_, 0, 0, false);
    if (K_FAILED(request.Result)) {
      ownMixer_.reset();
      return request.Result;
    }
    KAudioWithdrawMixer(ownMixer_.get());
    request.Result = MakeSourceVoice(ownMixer_.get(), this, &voice_);
    if (K_SUCCEEDED(request.Result)) mixer_ = ownMixer_.get();
  }
  if (K_FAILED(request.Result)) {
    Close();
    return request.Result;
  }
  std::lock_guard<std::mutex> guard(OpenVoices().Lock);
  try {
    OpenVoices().Voices.push_back(this);
  } catch (const std::bad_alloc&) {
    Close();
    return K_E_OUTOFMEMORY;
  }
  return K_S_OK;
}

unsigned KMidiVoice::Play(std::uint64_t sample, std::uint32_t repeats) {
  std::lock_guard<std::mutex> guard(lock_);
  sequencer_.Start(sample);
  repeats_ = repeats;
  sounding_ = false;
  if (voice_ != nullptr) voice_->Start(0, 0);
  return ++play_;
}

void KMidiVoice::Halt() {
  std::lock_guard<std::mutex> guard(lock_);
  sequencer_.Halt();
  sounding_ = false;
}

bool KMidiVoice::Sounding() {
  std::lock_guard<std::mutex> guard(lock_);
  return sounding_;
}

std::uint64_t KMidiVoice::Position() {
  std::lock_guard<std::mutex> guard(lock_);
  return sequencer_.Position();
}

bool KMidiVoice::Running() {
  std::lock_guard<std::mutex> guard(lock_);
  return sequencer_.Running();
}

void KMidiVoice::Close() {
  {
    std::lock_guard<std::mutex> guard(OpenVoices().Lock);
    auto& v = OpenVoices().Voices;
    v.erase(std::remove(v.begin(), v.end(), this), v.end());
  }
  K_IXAudio2SourceVoice* voice;
  {
    std::lock_guard<std::mutex> guard(lock_);
    closed_ = true;
    sequencer_.Halt();
    voice = voice_;
    voice_ = nullptr;
    mixer_ = nullptr;
  }
  if (voice != nullptr) voice->DestroyVoice();
  if (ownMaster_ != nullptr) ownMaster_->DestroyVoice();
  ownMaster_ = nullptr;
  ownMixer_.reset();
}

void KMidiVoice::DetachFromMixer(KAudioMixer* mixer) {
  std::vector<K_IXAudio2SourceVoice*> voices;
  {
    std::lock_guard<std::mutex> guard(OpenVoices().Lock);
    for (KMidiVoice* m : OpenVoices().Voices) {
      std::lock_guard<std::mutex> voiceGuard(m->lock_);
      if (m->mixer_ != mixer || m->voice_ == nullptr) continue;
      voices.push_back(m->voice_);
      m->voice_ = nullptr;
      m->mixer_ = nullptr;
      m->sounding_ = false;
    }
  }
  for (K_IXAudio2SourceVoice* v : voices) v->DestroyVoice();
}

void KMidiVoice::OnVoiceProcessingPassStart(K_UINT bytesRequired) {
  unsigned ended = 0;
  {
    std::lock_guard<std::mutex> guard(lock_);
    K_UINT frames = bytesRequired / 4;
    if (closed_ || voice_ == nullptr || frames == 0) return;
    int slot = 0;
    while (slot < kChunks && chunkBusy_[slot]) ++slot;
    if (slot == kChunks) return;
    std::vector<std::int16_t>& chunk = chunks_[slot];
    try {
      chunk.resize(static_cast<std::size_t>(frames) * 2);
    } catch (const std::bad_alloc&) {
      return;
    }
    if (sequencer_.Running()) sounding_ = true;
    if (sequencer_.Render(chunk.data(), frames)) {
      // A repeat starts with the next pass: the music keeps time with the output.
      if (repeats_ > 0) {
        if (repeats_ != kRepeatForever) --repeats_;
        sequencer_.Start(0);
      } else {
        sounding_ = false;
        ended = play_;
      }
    }
    K_XAUDIO2_BUFFER buffer{};
    buffer.AudioBytes = frames * 4;
    buffer.pAudioData = reinterpret_cast<const K_BYTE*>(chunk.data());
    buffer.pContext = reinterpret_cast<void*>(static_cast<std::uintptr_t>(slot));
    if (K_SUCCEEDED(voice_->SubmitSourceBuffer(&buffer, nullptr))) chunkBusy_[slot] = true;
  }
  if (ended != 0 && listener_ != nullptr) listener_->OnMidiEnd(ended);
}

void KMidiVoice::OnBufferEnd(void* context) {
  std::lock_guard<std::mutex> guard(lock_);
  auto slot = reinterpret_cast<std::uintptr_t>(context);
  if (slot < kChunks) chunkBusy_[slot] = false;
}
