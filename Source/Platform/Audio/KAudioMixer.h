// The audio family's software mixer: one output of 44100 Hz stereo float, mixed in passes of 441 frames, fed by
// source voices of 8-, 16-, 24- or 32-bit integer PCM with 1 to 8 channels. Both XAudio2 facades (2.8 and 2.7)
// create their voices here. Private to the family.
//
// Routing: a mono voice goes to both sides at its gain; a stereo voice left to left, right to right. Voices of 3
// to 8 channels are folded down by one fixed rule, in the usual channel order (front left, front right, centre,
// low frequency, back left, back right, side left, side right): the left channels go left, the right channels go
// right, the centre to both, each channel past the first two at 1/sqrt(2); the low-frequency channel is dropped.
// Resampling is linear between neighbouring frames; at a rate step of exactly 1 a frame passes unchanged. The
// mixed sum is clamped to [-1, 1].
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "Platform/Audio/KAudioTest.h"
#include "Platform/Audio/KXAudio2.h"

inline constexpr K_UINT K_AUDIO_OUTPUT_RATE = 44100;
inline constexpr K_UINT K_AUDIO_OUTPUT_CHANNELS = 2;
inline constexpr K_UINT K_AUDIO_PASS_FRAMES = 441;

class KAudioMixer;
class KAudioOutput;

class KMixerSourceVoice final : public K_IXAudio2SourceVoice {
 public:
  K_HRESULT SetChannelVolumes(K_UINT channels, const float* volumes, K_UINT operationSet) override;
  K_HRESULT SetVolume(float volume, K_UINT operationSet) override;
  K_HRESULT EnableEffect(K_UINT effectIndex, K_UINT operationSet) override;
  K_HRESULT DisableEffect(K_UINT effectIndex, K_UINT operationSet) override;
  K_HRESULT SetEffectParameters(K_UINT effectIndex, const void* parameters, K_UINT bytes,
                                K_UINT operationSet) override;
  void DestroyVoice() override;
  K_HRESULT Start(K_UINT flags, K_UINT operationSet) override;
  K_HRESULT Stop(K_UINT flags, K_UINT operationSet) override;
  K_HRESULT SubmitSourceBuffer(const K_XAUDIO2_BUFFER* buffer, const void* wmaBuffer) override;
  K_HRESULT FlushSourceBuffers() override;
  K_HRESULT SetFrequencyRatio(float ratio, K_UINT operationSet) override;
  void GetFrequencyRatio(float* ratio) override;

 private:
  friend class KAudioMixer;
  struct Chunk {
    const K_BYTE* Data;  // the first frame played
    K_UINT Frames;
    void* Context;
  };

  KAudioMixer* mixer_ = nullptr;
  K_WAVEFORMATEX format_{};
  K_IXAudio2VoiceCallback* callback_ = nullptr;
  float maxRatio_ = 2.0f;
  // Guarded by the mixer's lock.
  bool started_ = false;
  bool destroyed_ = false;
  std::deque<Chunk> queue_;
  std::vector<void*> flushed_;  // contexts of dropped chunks, reported at the next pass
  K_UINT frame_ = 0;            // frame of the front chunk being played
  std::uint32_t fraction_ = 0;  // position between frame_ and the next, in 1/2^32
  float ratio_ = 1.0f;
  float gains_[K_XAUDIO2_MAX_CHANNELS]{};
  float volume_ = 1.0f;
};

class KMixerMasteringVoice final : public K_IXAudio2MasteringVoice {
 public:
  K_HRESULT SetChannelVolumes(K_UINT channels, const float* volumes, K_UINT operationSet) override;
  K_HRESULT SetVolume(float volume, K_UINT operationSet) override;
  K_HRESULT EnableEffect(K_UINT effectIndex, K_UINT operationSet) override;
  K_HRESULT DisableEffect(K_UINT effectIndex, K_UINT operationSet) override;
  K_HRESULT SetEffectParameters(K_UINT effectIndex, const void* parameters, K_UINT bytes,
                                K_UINT operationSet) override;
  void DestroyVoice() override;
  K_HRESULT GetChannelMask(K_DWORD* channelMask) override;

 private:
  friend class KAudioMixer;
  KAudioMixer* mixer_ = nullptr;
};

class KAudioMixer {
 public:
  KAudioMixer() = default;
  ~KAudioMixer();  // destroys what voices remain
  KAudioMixer(const KAudioMixer&) = delete;
  KAudioMixer& operator=(const KAudioMixer&) = delete;

  K_HRESULT CreateSourceVoice(K_IXAudio2SourceVoice** voice, const K_WAVEFORMATEX* format, K_UINT flags,
                              float maxFrequencyRatio, K_IXAudio2VoiceCallback* callback,
                              const K_XAUDIO2_VOICE_SENDS* sends, const K_XAUDIO2_EFFECT_CHAIN* effects);
  // Opens the output (SDL2 audio and the mixing thread, or manual render when the test switch is set).
  K_HRESULT CreateMasteringVoice(K_IXAudio2MasteringVoice** voice, K_UINT inputChannels, K_UINT inputSampleRate);

  // One pass of K_AUDIO_PASS_FRAMES stereo frames into `frames`, on the calling thread. Passes never overlap.
  void RenderPass(float* frames);

 private:
  friend class KMixerSourceVoice;
  friend class KMixerMasteringVoice;
  struct PendingCall {
    KMixerSourceVoice* Voice;
    int Kind;  // 0 pass start, 1 buffer end
    K_UINT Bytes;
    void* Context;
  };

  void DestroySourceVoice(KMixerSourceVoice* voice);
  void DestroyMasteringVoice();
  void RunCallbacks(std::unique_lock<std::mutex>& lock, std::vector<PendingCall>& calls);
  void MixVoice(KMixerSourceVoice& voice, float* mix, std::vector<PendingCall>& ended);
  K_UINT MissingBytes(const KMixerSourceVoice& voice) const;

  std::mutex lock_;
  std::condition_variable passDone_;
  std::mutex passLock_;  // one pass at a time
  bool passRunning_ = false;
  std::uint64_t passSerial_ = 0;  // passes finished
  std::thread::id passThread_;
  std::vector<KMixerSourceVoice*> voices_;
  std::vector<KMixerSourceVoice*> graveyard_;  // destroyed from inside a callback; freed at the pass's end
  KMixerMasteringVoice* master_ = nullptr;
  float masterVolume_ = 1.0f;
  KAudioOutput* output_ = nullptr;
  bool manual_ = false;
  std::vector<float> mix_;
  std::vector<PendingCall> calls_;
  std::vector<KMixerSourceVoice*> playing_;
};

// The SDL2 output (Sdl/KSdlAudioOutput.cpp): opens the default device at 44100 Hz stereo float and keeps a FIFO
// about three passes ahead of it, filled by a mixing thread of the layer. SDL's own thread only copies.
KAudioOutput* KSdlOpenAudioOutput(KAudioMixer* mixer);  // null when SDL audio cannot be opened
void KSdlCloseAudioOutput(KAudioOutput* output);        // stops the mixing thread, closes the device
bool KSdlGetAudioDeviceName(char* utf8Name, K_SIZE_T capacity);  // the default output's name

// Family-private state shared by the facades and the test hooks (KAudioTestHooks.cpp).
K_HRESULT KAudioTestCallResult(K_TestAudioCall call);  // K_S_OK when no failure is set
bool KAudioManualRender();
void KAudioSetManualMixer(KAudioMixer* mixer);   // the manual-render mastering voice's mixer, or null
void KAudioCountVoice(int delta);
// The class factory of K_CLSID_XAudio2_27 (KXAudio2Engine.cpp), listed in the COM class table.
K_HRESULT KCreateXAudio2Object27(K_IUnknown* outer, const K_IID& iid, void** object);
