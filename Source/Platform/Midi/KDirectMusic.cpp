// DirectMusic's three classes (KDirectMusic.h). Segments hold a read MIDI file; the performance plays each segment
// through a MIDI voice of its own in the mixer of the DirectSound object it made.
#include "Platform/Midi/KDirectMusic.h"

#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "Platform/Audio/KAudioMixer.h"
#include "Platform/Com/KComInternal.h"
#include "Platform/Midi/KMidiFile.h"
#include "Platform/Midi/KMidiTest.h"
#include "Platform/Midi/KMidiVoice.h"

namespace {

// A loader descriptor longer than this (64 × 1024 × 1024 = 67,108,864 bytes) is refused with
// K_E_INVALIDARG before any parsing, which also keeps the cast to std::size_t in GetObject within
// range.
constexpr K_LONGLONG kMaxSegmentBytes = 64LL * 1024 * 1024;

std::mutex gTestLock;
// Guarded by gTestLock; a failing code here makes every InitAudio return it before the
// performance's own lock or state is touched.
K_HRESULT gInitAudioResult = K_S_OK;

class KDirectMusicSegment final : public KComObject<K_IDirectMusicSegment8> {
 public:
  // Only stored; PlaySegmentEx passes it to the voice's Play on every play of this segment.
  K_HRESULT SetRepeats(K_DWORD repeats) override {
    repeats_ = repeats;
    return K_S_OK;
  }
  // Neither call keeps the performance or loads anything; a non-null pointer is all they check.
  K_HRESULT Download(K_IUnknown* performance) override { return performance != nullptr ? K_S_OK : K_E_POINTER; }
  K_HRESULT Unload(K_IUnknown* performance) override { return performance != nullptr ? K_S_OK : K_E_POINTER; }
  KMidiSequence Sequence;
  K_DWORD Repeats() const { return repeats_; }

 private:
  const K_IID& OwnIid() const override { return K_IID_IDirectMusicSegment8; }
  K_DWORD repeats_ = 0;
};

class KDirectMusicLoader final : public KComObject<K_IDirectMusicLoader8> {
 public:
  K_HRESULT GetObject(const K_DMUS_OBJECTDESC* d, const K_IID& iid, void** object) override {
    if (object == nullptr || d == nullptr) return K_E_POINTER;
    *object = nullptr;
    // All four conditions must hold: both the class and memory bits set, the segment class, a
    // non-null buffer, and a length in 1..kMaxSegmentBytes; a file or name descriptor fails here.
    if ((d->dwValidData & (K_DMUS_OBJ_CLASS | K_DMUS_OBJ_MEMORY)) != (K_DMUS_OBJ_CLASS | K_DMUS_OBJ_MEMORY) ||
        !(d->guidClass == K_CLSID_DirectMusicSegment) || d->pbMemData == nullptr || d->llMemLength <= 0 ||
        d->llMemLength > kMaxSegmentBytes)
      return K_E_INVALIDARG;
    auto* segment = new (std::nothrow) KDirectMusicSegment;
    if (segment == nullptr) return K_E_OUTOFMEMORY;
    // A buffer that is not a readable MIDI file releases the new segment, so nothing stays in
    // kept_.
    if (!KReadMidiFile(d->pbMemData, static_cast<std::size_t>(d->llMemLength), &segment->Sequence, nullptr)) {
      segment->Release();
      return K_DMUS_E_UNSUPPORTED_STREAM;
    }
    K_HRESULT hr = segment->QueryInterface(iid, object);
    if (K_FAILED(hr)) {
      segment->Release();
      return hr;
    }
    try {
      kept_.push_back(segment);  // the loader's own reference
    } catch (const std::bad_alloc&) {
      // Both references are dropped and *object cleared, so a caller never holds a segment the
      // loader does not track.
      static_cast<K_IUnknown*>(*object)->Release();
      *object = nullptr;
      segment->Release();
      return K_E_OUTOFMEMORY;
    }
    return K_S_OK;
  }
  K_HRESULT ReleaseObjectByUnknown(K_IUnknown* object) override {
    if (object == nullptr) return K_E_POINTER;
    // Matching is by pointer identity with the segment seen as K_IUnknown*; only the first match
    // is released, and an unknown pointer gives K_S_FALSE.
    for (auto it = kept_.begin(); it != kept_.end(); ++it) {
      if (static_cast<K_IUnknown*>(*it) != object) continue;
      (*it)->Release();
      kept_.erase(it);
      return K_S_OK;
    }
    return K_S_FALSE;
  }

 protected:
  // Drops only the loader's references; segments still held by callers or by a performance's
  // playing_ map stay alive.
  ~KDirectMusicLoader() override {
    for (KDirectMusicSegment* s : kept_) s->Release();
  }

 private:
  const K_IID& OwnIid() const override { return K_IID_IDirectMusicLoader8; }
  std::vector<KDirectMusicSegment*> kept_;
};

class KDirectMusicObject final : public KComObject<K_IDirectMusic8> {
 public:
  // Answers for both IDirectMusic and IDirectMusic8: the one interface serves both.
  K_HRESULT QueryInterface(const K_IID& iid, void** object) override {
    // Requests for IDirectMusic are answered as IDirectMusic8.
    if (iid == K_IID_IDirectMusic) return KComObject::QueryInterface(K_IID_IDirectMusic8, object);
    return KComObject::QueryInterface(iid, object);
  }
  K_HRESULT EnumPort(K_DWORD index, K_DMUS_PORTCAPS* caps) override {
    if (caps == nullptr) return K_E_POINTER;
    if (caps->dwSize != sizeof(K_DMUS_PORTCAPS)) return K_E_INVALIDARG;
    // Only index 0 describes a port; index 1 returns K_S_FALSE, which ends a caller's enumeration
    // loop.
    if (index > 0) return K_S_FALSE;
    *caps = K_DMUS_PORTCAPS{};
    caps->dwSize = sizeof(K_DMUS_PORTCAPS);
    caps->dwClass = K_DMUS_PC_OUTPUTCLASS;
    caps->dwMaxChannelGroups = 1;
    caps->dwMaxVoices = 256;
    caps->dwMaxAudioChannels = 2;
    KAudioUtf8ToWide("Kelvo General MIDI Synthesizer", caps->wszDescription, 128);
    return K_S_OK;
  }

 private:
  const K_IID& OwnIid() const override { return K_IID_IDirectMusic8; }
};

class KDirectMusicPerformance final : public KComObject<K_IDirectMusicPerformance8> {
 public:
  K_HRESULT InitAudio(K_IDirectMusic8** directMusic, K_IDirectSound** directSound, K_HWND window, K_DWORD,
                      K_DWORD, K_DWORD, K_DMUS_AUDIOPARAMS*) override {
    {
      std::lock_guard<std::mutex> guard(gTestLock);
      if (K_FAILED(gInitAudioResult)) return gInitAudioResult;
    }
    std::lock_guard<std::mutex> guard(lock_);
    // A second InitAudio without CloseDown in between fails; CloseDown clears sound_ and allows
    // another.
    if (sound_ != nullptr) return K_DMUS_E_ALREADY_INITED;
    K_IDirectSound* sound = directSound != nullptr ? *directSound : nullptr;
    if (sound != nullptr) {
      sound->AddRef();
    } else {
      K_HRESULT hr = KCreateDirectSoundObject(nullptr, K_IID_IDirectSound, reinterpret_cast<void**>(&sound));
      // Each step runs only when the one before succeeded; a window of null falls back to the
      // desktop window for the cooperative level.
      if (K_SUCCEEDED(hr)) hr = sound->Initialize(nullptr);
      if (K_SUCCEEDED(hr))
        hr = sound->SetCooperativeLevel(window != nullptr ? window : K_GetDesktopWindow(), K_DSSCL_PRIORITY);
      if (K_FAILED(hr)) {
        if (sound != nullptr) sound->Release();
        return hr;
      }
    }
    // Filled only when the caller passes a pointer to null; an existing object is left as it is
    // and gets no reference.
    if (directMusic != nullptr && *directMusic == nullptr) {
      K_HRESULT hr = KCreateDirectMusicObject(nullptr, K_IID_IDirectMusic8, reinterpret_cast<void**>(directMusic));
      if (K_FAILED(hr)) {
        sound->Release();
        return hr;
      }
    }
    // Stored only after both objects exist, so a failure leaves the performance uninitialised.
    sound_ = sound;
    if (directSound != nullptr && *directSound == nullptr) {
      // The extra reference lets the caller and the performance each release the sound on their
      // own.
      sound->AddRef();
      *directSound = sound;
    }
    return K_S_OK;
  }
  K_HRESULT PlaySegmentEx(K_IUnknown* source, const K_WCHAR*, K_IUnknown*, K_DWORD, K_LONGLONG,
                          K_IUnknown** segmentState, K_IUnknown*, K_IUnknown*) override {
    if (segmentState != nullptr) *segmentState = nullptr;
    KDirectMusicSegment* segment = AsSegment(source);
    if (segment == nullptr) return K_E_POINTER;
    std::unique_lock<std::mutex> guard(lock_);
    if (sound_ == nullptr) return K_DMUS_E_NOT_INIT;
    auto it = playing_.find(segment);
    // The first play of a segment opens its voice and takes a reference that lasts until
    // CloseDown; later plays restart the same voice from position 0. If Open fails, no entry or
    // reference is made.
    if (it == playing_.end()) {
      auto voice = std::make_unique<KMidiVoice>();
      K_HRESULT hr = voice->Open(segment->Sequence, nullptr);
      if (K_FAILED(hr)) return hr;
      segment->AddRef();
      it = playing_.emplace(segment, std::move(voice)).first;
    }
    it->second->Play(0, segment->Repeats());
    return K_S_OK;
  }
  K_HRESULT IsPlaying(K_IDirectMusicSegment8* segment, K_IUnknown* segmentState) override {
    // Only the segment is looked up; a null segment with a state object finds nothing and gives
    // K_S_FALSE.
    if (segment == nullptr && segmentState == nullptr) return K_E_POINTER;
    std::lock_guard<std::mutex> guard(lock_);
    auto it = playing_.find(AsSegment(segment));
    return it != playing_.end() && it->second->Sounding() ? K_S_OK : K_S_FALSE;
  }
  // An object that is not one of the layer's segments maps to null, and Halt then stops every
  // voice.
  K_HRESULT StopEx(K_IUnknown* object, K_LONGLONG, K_DWORD) override { return Halt(AsSegment(object)); }
  K_HRESULT Stop(K_IDirectMusicSegment8* segment, K_IUnknown*, K_LONG, K_DWORD) override {
    return Halt(AsSegment(segment));
  }
  K_HRESULT CloseDown() override {
    std::map<KDirectMusicSegment*, std::unique_ptr<KMidiVoice>> playing;
    K_IDirectSound* sound;
    {
      std::lock_guard<std::mutex> guard(lock_);
      // Swapping under the lock and closing afterwards means voices close and references drop
      // without lock_ held; a second call finds an empty map and no sound.
      playing.swap(playing_);
      sound = sound_;
      sound_ = nullptr;
    }
    for (auto& [segment, voice] : playing) {
      voice->Close();
      segment->Release();
    }
    if (sound != nullptr) sound->Release();
    return K_S_OK;
  }

 protected:
  // A performance released without CloseDown still closes its voices and drops its segments and
  // sound.
  ~KDirectMusicPerformance() override { CloseDown(); }

 private:
  const K_IID& OwnIid() const override { return K_IID_IDirectMusicPerformance8; }
  // The layer's segment behind an interface, or null for anything else.
  static KDirectMusicSegment* AsSegment(K_IUnknown* object) {
    K_IDirectMusicSegment8* s = nullptr;
    // The Release that follows leaves the returned pointer borrowed: it stays valid only while the
    // caller's own reference does.
    if (object == nullptr || K_FAILED(object->QueryInterface(K_IID_IDirectMusicSegment8, reinterpret_cast<void**>(&s))))
      return nullptr;
    s->Release();  // the caller holds its own reference
    return static_cast<KDirectMusicSegment*>(s);
  }
  // Always K_S_OK, whether or not the segment was ever played; voices stay in playing_ and can be
  // played again.
  K_HRESULT Halt(KDirectMusicSegment* segment) {
    std::lock_guard<std::mutex> guard(lock_);
    for (auto& [s, voice] : playing_)
      if (segment == nullptr || s == segment) voice->Halt();
    return K_S_OK;
  }

  // Guards sound_ and playing_; each key of playing_ carries one reference taken in PlaySegmentEx.
  std::mutex lock_;
  K_IDirectSound* sound_ = nullptr;
  std::map<KDirectMusicSegment*, std::unique_ptr<KMidiVoice>> playing_;
};

}  // namespace

K_HRESULT KCreateDirectMusicLoaderObject(K_IUnknown* outer, const K_IID& iid, void** object) {
  return KCreateComObject<KDirectMusicLoader>(outer, iid, object);
}
K_HRESULT KCreateDirectMusicPerformanceObject(K_IUnknown* outer, const K_IID& iid, void** object) {
  return KCreateComObject<KDirectMusicPerformance>(outer, iid, object);
}
K_HRESULT KCreateDirectMusicObject(K_IUnknown* outer, const K_IID& iid, void** object) {
  return KCreateComObject<KDirectMusicObject>(outer, iid, object);
}

// Applies to every performance's later InitAudio calls; setting K_S_OK restores normal
// initialisation.
void K_TestSetDirectMusicInitAudioResult(K_HRESULT result) {
  std::lock_guard<std::mutex> guard(gTestLock);
  gInitAudioResult = result;
}
