// The filter graph's audio renderer: a source voice of 16-bit PCM in the audio family's newest mixer (the one the
// program's own sound plays in), fed at each mixer pass from what the graph's streaming thread queued. Without a
// mixer the graph plays no sound. When that mixer goes while the graph lives (the program's sound ended first), the
// voice goes with it and the graph plays on without sound.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "Platform/Audio/KXAudio2.h"
#include "Platform/DirectShow/KBaseRenderer.h"

class KAudioMixer;

// The layer's audio renderer filter: takes 16-bit PCM (mono or stereo, WAVEFORMATEX) and queues each sample into a
// KGraphSound voice when the clock reaches its start (the renderer base's scheduling); the voice, made when the input
// connects and gone when it disconnects, plays while the filter runs. It answers IBasicAudio for the voice's volume. Holds one reference; null when out of memory.
K_CBaseFilter* KCreateAudioRendererFilter();

class KGraphSound final : private K_IXAudio2VoiceCallback {
 public:
  // Null when no mixer is there or the voice cannot be made.
  static std::unique_ptr<KGraphSound> Open(int rate, int channels);
  ~KGraphSound();
  KGraphSound(const KGraphSound&) = delete;
  KGraphSound& operator=(const KGraphSound&) = delete;

  void Queue(const std::vector<std::int16_t>& pcm);  // interleaved frames of the voice's channels
  K_SIZE_T QueuedFrames();
  void Start();
  void Stop();   // keeps what is queued
  void Flush();  // drops what is queued
  void SetVolume(K_LONG hundredthsOfDecibel);  // -10000 .. 0

 private:
  static constexpr int kChunks = 4;
  static constexpr K_SIZE_T kMaxQueuedSamples = 4 * 48000 * 2;  // a bound on what a stalled mixer leaves queued

  KGraphSound(int channels) : channels_(channels) {}
  static void DetachFromMixer(KAudioMixer* mixer);  // the mixer is withdrawn: its voices here go

  void OnVoiceProcessingPassStart(K_UINT bytesRequired) override;
  void OnVoiceProcessingPassEnd() override {}
  void OnStreamEnd() override {}
  void OnBufferStart(void*) override {}
  void OnBufferEnd(void* context) override;
  void OnLoopEnd(void*) override {}
  void OnVoiceError(void*, K_HRESULT) override {}

  int channels_;
  std::mutex lock_;
  K_IXAudio2SourceVoice* voice_ = nullptr;  // null once its mixer went
  KAudioMixer* mixer_ = nullptr;            // the voice's
  std::deque<std::int16_t> queue_;
  std::vector<std::int16_t> chunks_[kChunks];
  bool chunkBusy_[kChunks] = {};
};
