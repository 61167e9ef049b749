// MIDI family of the platform layer: a sequencer (KMidiSynth.h) playing as a 16-bit stereo source voice of the audio
// family's mixer: the mixer of the newest mastering voice, or a mixer of its own when none exists. The voice's
// pass-start callback renders exactly what the pass asks for, so the music's clock is the mixer's output, also in
// the mixer's manual render. MCI's sequencer device and DirectMusic's performance play through it.
//
// When the mixer's mastering voice goes first, the voice goes with it: the music falls silent and its clock stops.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "Platform/Audio/KAudioMixer.h"
#include "Platform/Audio/KXAudio2.h"
#include "Platform/Midi/KMidiSynth.h"

class KMidiVoice final : private K_IXAudio2VoiceCallback {
 public:
  // Hears the ends of plays, on the mixer's thread with no lock of the voice held.
  struct Listener {
    virtual void OnMidiEnd(unsigned play) = 0;  // `play` as Play returned it
   protected:
    ~Listener() = default;
  };
  static constexpr std::uint32_t kRepeatForever = 0xFFFFFFFFu;

  KMidiVoice() = default;
  ~KMidiVoice();  // closes
  KMidiVoice(const KMidiVoice&) = delete;
  KMidiVoice& operator=(const KMidiVoice&) = delete;

  // Takes the music and makes the voice: S_OK, or the mixer's failure.
  K_HRESULT Open(KMidiSequence sequence, Listener* listener);
  // Starts from `sample`, starting again from the beginning `repeats` times at the end; the play's number.
  unsigned Play(std::uint64_t sample, std::uint32_t repeats);
  void Halt();  // the clock stops and notes stop; the voice rings on silent
  // true from the first pass rendered for the current play until its end (repeats included).
  bool Sounding();
  std::uint64_t Position();  // samples into the music
  bool Running();
  void Close();  // destroys the voice: no callback runs afterwards

  static void DetachFromMixer(KAudioMixer* mixer);  // the registry's listener

 private:
  void OnVoiceProcessingPassStart(K_UINT bytesRequired) override;
  void OnVoiceProcessingPassEnd() override {}
  void OnStreamEnd() override {}
  void OnBufferStart(void*) override {}
  void OnBufferEnd(void* context) override;
  void OnLoopEnd(void*) override {}
  void OnVoiceError(void*, K_HRESULT) override {}

  static constexpr int kChunks = 4;  // chunks in flight: one per pass is the usual need

  std::mutex lock_;
  Listener* listener_ = nullptr;
  KMidiSequencer sequencer_;
  K_IXAudio2SourceVoice* voice_ = nullptr;
  KAudioMixer* mixer_ = nullptr;
  std::unique_ptr<KAudioMixer> ownMixer_;
  K_IXAudio2MasteringVoice* ownMaster_ = nullptr;
  bool closed_ = false;
  unsigned play_ = 0;
  std::uint32_t repeats_ = 0;
  bool sounding_ = false;
  std::vector<std::int16_t> chunks_[kChunks];
  bool chunkBusy_[kChunks] = {};
};
