// The audio family's software mixer: one output of 44100 Hz stereo float, mixed in passes of 441 frames, fed by
// source voices of 8-, 16-, 24- or 32-bit integer PCM with 1 to 8 channels, through submix voices of 1 to 8 float
// channels that may carry one effect (the reverb). Both XAudio2 facades (2.8 and 2.7) create their voices here.
// Private to the family.
//
// Routing: every voice has sends, each with an output matrix. A voice made without a send list sends to the
// mastering voice through the default matrix: a mono voice goes to both sides at its gain; a stereo voice left to
// left, right to right; voices of 3 to 8 channels are folded down by one fixed rule, in the usual channel order
// (front left, front right, centre, low frequency, back left, back right, side left, side right): the left
// channels go left, the right channels go right, the centre to both, each channel past the first two at
// 1/sqrt(2); the low-frequency channel is dropped. A send to a submix starts with the identity matrix (a mono voice
// into every channel; other channel counts channel by channel). A send made with K_XAUDIO2_SEND_USEFILTER runs
// each destination channel through a state-variable low-pass (low += f band; high = x - low - q band;
// band += f high; out = low), which a frequency of 1 leaves out.
// Resampling is linear between neighbouring frames; at a rate step of exactly 1 a frame passes unchanged. A pass
// mixes the source voices, then the submix voices in order of processing stage (each applying its effect when
// enabled), then clamps the mastering sum to [-1, 1].
#pragma once

#include <atomic>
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
class KMixerSubmixVoice;
struct KAudioEffect;

// One output of a voice, with its matrix (destination-major) and its optional low-pass, whose state runs per
// destination channel.
struct KMixerSend {
  KMixerSubmixVoice* Submix;  // null: the mastering voice
  K_UINT Channels;            // the destination's
  float Matrix[K_XAUDIO2_MAX_CHANNELS * K_XAUDIO2_MAX_CHANNELS];
  bool UseFilter;
  K_XAUDIO2_FILTER_PARAMETERS Filter;
  float Low[K_XAUDIO2_MAX_CHANNELS];
  float Band[K_XAUDIO2_MAX_CHANNELS];
};

// The send list and channel gains every voice but the mastering one has. Guarded by the mixer's lock.
class KMixerOutputs {
 protected:
  K_HRESULT SetSendMatrix(KAudioMixer* mixer, K_IXAudio2Voice* destination, K_UINT sourceChannels,
                          K_UINT destinationChannels, const float* matrix);
  K_HRESULT SetSendFilter(KAudioMixer* mixer, K_IXAudio2Voice* destination,
                          const K_XAUDIO2_FILTER_PARAMETERS* parameters);
  friend class KAudioMixer;
  K_UINT channels_ = 0;
  std::vector<KMixerSend> sends_;
  float gains_[K_XAUDIO2_MAX_CHANNELS]{};
  float volume_ = 1.0f;
};

class KMixerSourceVoice final : public K_IXAudio2SourceVoice, private KMixerOutputs {
 public:
  K_HRESULT SetChannelVolumes(K_UINT channels, const float* volumes, K_UINT operationSet) override;
  K_HRESULT SetVolume(float volume, K_UINT operationSet) override;
  K_HRESULT EnableEffect(K_UINT effectIndex, K_UINT operationSet) override;
  K_HRESULT DisableEffect(K_UINT effectIndex, K_UINT operationSet) override;
  K_HRESULT SetEffectParameters(K_UINT effectIndex, const void* parameters, K_UINT bytes,
                                K_UINT operationSet) override;
  K_HRESULT SetOutputMatrix(K_IXAudio2Voice* destination, K_UINT sourceChannels, K_UINT destinationChannels,
                            const float* matrix, K_UINT operationSet) override;
  K_HRESULT SetOutputFilterParameters(K_IXAudio2Voice* destination, const K_XAUDIO2_FILTER_PARAMETERS* parameters,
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
};

class KMixerSubmixVoice final : public K_IXAudio2SubmixVoice, private KMixerOutputs {
 public:
  K_HRESULT SetChannelVolumes(K_UINT channels, const float* volumes, K_UINT operationSet) override;
  K_HRESULT SetVolume(float volume, K_UINT operationSet) override;
  K_HRESULT EnableEffect(K_UINT effectIndex, K_UINT operationSet) override;
  K_HRESULT DisableEffect(K_UINT effectIndex, K_UINT operationSet) override;
  K_HRESULT SetEffectParameters(K_UINT effectIndex, const void* parameters, K_UINT bytes,
                                K_UINT operationSet) override;
  K_HRESULT SetOutputMatrix(K_IXAudio2Voice* destination, K_UINT sourceChannels, K_UINT destinationChannels,
                            const float* matrix, K_UINT operationSet) override;
  K_HRESULT SetOutputFilterParameters(K_IXAudio2Voice* destination, const K_XAUDIO2_FILTER_PARAMETERS* parameters,
                                      K_UINT operationSet) override;
  void DestroyVoice() override;

 private:
  friend class KAudioMixer;
  friend class KMixerOutputs;
  KAudioMixer* mixer_ = nullptr;
  K_UINT stage_ = 0;
  K_UINT serial_ = 0;  // creation order, to keep submixes of one stage in order
  // Guarded by the mixer's lock.
  KAudioEffect* effect_ = nullptr;  // holds one reference
  bool effectEnabled_ = false;
  bool effectRan_ = false;  // the effect processed the last pass; a re-enabled effect starts from silence
  bool destroyed_ = false;
  std::vector<float> input_;
};

class KMixerMasteringVoice final : public K_IXAudio2MasteringVoice {
 public:
  K_HRESULT SetChannelVolumes(K_UINT channels, const float* volumes, K_UINT operationSet) override;
  K_HRESULT SetVolume(float volume, K_UINT operationSet) override;
  K_HRESULT EnableEffect(K_UINT effectIndex, K_UINT operationSet) override;
  K_HRESULT DisableEffect(K_UINT effectIndex, K_UINT operationSet) override;
  K_HRESULT SetEffectParameters(K_UINT effectIndex, const void* parameters, K_UINT bytes,
                                K_UINT operationSet) override;
  K_HRESULT SetOutputMatrix(K_IXAudio2Voice* destination, K_UINT sourceChannels, K_UINT destinationChannels,
                            const float* matrix, K_UINT operationSet) override;
  K_HRESULT SetOutputFilterParameters(K_IXAudio2Voice* destination, const K_XAUDIO2_FILTER_PARAMETERS* parameters,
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
  // 1 to 8 channels at the output rate (0 = the output rate); sends only to voices of a later stage.
  K_HRESULT CreateSubmixVoice(K_IXAudio2SubmixVoice** voice, K_UINT inputChannels, K_UINT inputSampleRate,
                              K_UINT flags, K_UINT processingStage, const K_XAUDIO2_VOICE_SENDS* sends,
                              const K_XAUDIO2_EFFECT_CHAIN* effects);
  // Opens the output (SDL2 audio and the mixing thread, or manual render when the test switch is set). `injectable`
  // lets the XAudio2 test call fail it; DirectSound's own mixer is not.
  K_HRESULT CreateMasteringVoice(K_IXAudio2MasteringVoice** voice, K_UINT inputChannels, K_UINT inputSampleRate,
                                 bool injectable = true);

  // One pass of K_AUDIO_PASS_FRAMES stereo frames into `frames`, on the calling thread. Passes never overlap.
  void RenderPass(float* frames);

  // Whether the next pass has anything to do: a started voice, flushed chunks to report, or a submix effect that
  // ran in the last pass (its tail). Without work a pass gives silence and calls nothing, so the output may stop
  // asking for passes. Read without the mixer's lock.
  bool HasWork() const { return work_.load(std::memory_order_acquire); }
  // Called, outside the mixer's lock, when work arrives while the mixer has none (a voice started, chunks flushed).
  void SetWakeHook(void (*hook)(void*), void* context);

 private:
  friend class KMixerSourceVoice;
  friend class KMixerSubmixVoice;
  friend class KMixerMasteringVoice;
  friend class KMixerOutputs;
  struct PendingCall {
    KMixerSourceVoice* Voice;
    int Kind;  // 0 pass start, 1 buffer end
    K_UINT Bytes;
    void* Context;
  };

  // Builds a send list from the caller's (null: the mastering voice); false when a target is not a voice of this
  // mixer that may be sent to from `stage` (source voices: any submix; submixes: later stages only). Lock held.
  bool BuildSends(const K_XAUDIO2_VOICE_SENDS* sends, K_UINT sourceChannels, bool fromSubmix, K_UINT stage,
                  std::vector<KMixerSend>& out);
  KMixerSubmixVoice* FindSubmix(K_IXAudio2Voice* voice) const;  // lock held
  void WaitForPassOrDefer(std::unique_lock<std::mutex>& lock, void* voice, bool submix);
  void DestroySourceVoice(KMixerSourceVoice* voice);
  void DestroySubmixVoice(KMixerSubmixVoice* voice);
  void DestroyMasteringVoice();
  void RunCallbacks(std::unique_lock<std::mutex>& lock, std::vector<PendingCall>& calls);
  void MixVoice(KMixerSourceVoice& voice, std::vector<PendingCall>& ended);
  void MixSends(const float* frames, K_UINT produced, KMixerOutputs& from);
  K_UINT MissingBytes(const KMixerSourceVoice& voice) const;

  std::mutex lock_;
  std::condition_variable passDone_;
  std::mutex passLock_;  // one pass at a time
  bool passRunning_ = false;
  std::uint64_t passSerial_ = 0;  // passes finished
  std::thread::id passThread_;
  std::vector<KMixerSourceVoice*> voices_;
  std::vector<KMixerSubmixVoice*> submixes_;  // in order of stage, then creation
  std::vector<KMixerSourceVoice*> graveyard_;  // destroyed from inside a callback; freed at the pass's end
  std::vector<KMixerSubmixVoice*> submixGraveyard_;
  K_UINT submixSerial_ = 0;
  KMixerMasteringVoice* master_ = nullptr;
  float masterVolume_ = 1.0f;
  KAudioOutput* output_ = nullptr;
  bool manual_ = false;
  std::vector<float> mix_;
  std::vector<float> scratch_;  // one pass of one voice's frames, resampled
  std::vector<PendingCall> calls_;
  std::vector<KMixerSourceVoice*> playing_;
  std::atomic<bool> work_{false};  // written with lock_ held
  std::mutex hookLock_;  // taken without lock_, before the output's own lock
  void (*wakeHook_)(void*) = nullptr;
  void* wakeContext_ = nullptr;

  // Marks work with lock_ held; true when the mixer had none, so the caller calls WakeOutput after the lock.
  bool NoteWork() { return !work_.exchange(true, std::memory_order_acq_rel); }
  void WakeOutput();
};

// The SDL2 output (Sdl/KSdlAudioOutput.cpp): opens the default device at 44100 Hz stereo float and keeps a FIFO
// about three passes ahead of it, filled by a mixing thread of the layer. SDL's own thread only copies.
KAudioOutput* KSdlOpenAudioOutput(KAudioMixer* mixer);  // null when SDL audio cannot be opened
void KSdlCloseAudioOutput(KAudioOutput* output);        // stops the mixing thread, closes the device
bool KSdlGetAudioDeviceName(char* utf8Name, K_SIZE_T capacity);  // the default output's name

// The default matrix's weights of a voice of `channels` channels into the left and right sides (KAudioMixer.cpp).
void KAudioDefaultRouting(int channels, float* left, float* right);
// Decodes UTF-8 into NUL-terminated UTF-16 of at most `capacity` units (KXAudio2Engine.cpp).
void KAudioUtf8ToWide(const char* text, K_WCHAR* out, int capacity);
// The names of SDL's output devices, UTF-8, at most `capacity` of them (Sdl/KSdlAudioOutput.cpp); the count.
int KSdlListAudioDeviceNames(char (*names)[256], int capacity);

// The mixers with a mastering voice (KAudioMixerRegistry.cpp), for players of the layer that have no device object
// of their own (the MIDI sequencer plays into the newest). A mixer is published when its mastering voice is made and
// withdrawn before its mastering voice or the mixer itself goes; the listener then hears of it, outside the
// registry's lock, while the mixer still works.
void KAudioPublishMixer(KAudioMixer* mixer);
void KAudioWithdrawMixer(KAudioMixer* mixer);  // nothing when not published
// Calls `make` with the newest published mixer (null: none) under the registry's lock, so that the mixer stays while
// `make` creates its voice.
void KAudioWithCurrentMixer(void (*make)(KAudioMixer* mixer, void* context), void* context);
void KAudioSetMixerWithdrawListener(void (*listener)(KAudioMixer* mixer));
// A further listener beside the one set (at most four, each added once); false when there is no room.
bool KAudioAddMixerWithdrawListener(void (*listener)(KAudioMixer* mixer));

// Family-private state shared by the facades and the test hooks (KAudioTestHooks.cpp).
K_HRESULT KAudioTestCallResult(K_TestAudioCall call);  // K_S_OK when no failure is set
bool KAudioManualRender();
void KAudioSetManualMixer(KAudioMixer* mixer);   // the manual-render mastering voice's mixer, or null
void KAudioCountVoice(int delta);
// The class factory of K_CLSID_XAudio2_27 (KXAudio2Engine.cpp), listed in the COM class table.
K_HRESULT KCreateXAudio2Object27(K_IUnknown* outer, const K_IID& iid, void** object);
