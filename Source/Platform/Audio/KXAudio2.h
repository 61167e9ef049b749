// Audio family of the platform layer: the XAudio2 2.8 and 2.7 interfaces, served by one software mixer
// (KAudioMixer.h) whose output goes to SDL2 audio, or to a test that renders it by hand (KAudioTest.h).
//
// Version 2.8 lives in the module "XAudio2_8.dll" (exports XAudio2Create, CreateAudioReverb, X3DAudioInitialize,
// X3DAudioCalculate); version 2.7 is the COM class K_CLSID_XAudio2_27 served by "xaudio2_7.dll", with its
// X3DAudio functions in "X3DAudio1_7.dll". Both versions share the voice interfaces below.
#pragma once

#include "Platform/Audio/KWaveFormat.h"
#include "Platform/Com/KCom.h"
#include "Platform/KTypes.h"

// ---- Results and limits -----------------------------------------------------------------------------------------

inline constexpr K_HRESULT K_XAUDIO2_E_INVALID_CALL = static_cast<K_HRESULT>(0x88960001u);
inline constexpr K_HRESULT K_XAUDIO2_E_DEVICE_INVALIDATED = static_cast<K_HRESULT>(0x88960004u);

inline constexpr K_UINT K_XAUDIO2_COMMIT_NOW = 0;
inline constexpr K_UINT K_XAUDIO2_DEFAULT_CHANNELS = 0;
inline constexpr K_UINT K_XAUDIO2_DEFAULT_SAMPLERATE = 0;
inline constexpr K_UINT K_XAUDIO2_ANY_PROCESSOR = 0xFFFFFFFF;
inline constexpr K_UINT K_XAUDIO2_MAX_QUEUED_BUFFERS = 64;  // chunks a source voice holds at once
inline constexpr float K_XAUDIO2_MIN_FREQ_RATIO = 1.0f / 1024.0f;
inline constexpr float K_XAUDIO2_DEFAULT_FREQ_RATIO = 2.0f;
inline constexpr K_UINT K_XAUDIO2_MAX_CHANNELS = 8;  // source voices take 1 to 8 channels
inline constexpr K_UINT K_XAUDIO2_SEND_USEFILTER = 0x80;
inline constexpr int K_AudioCategory_GameEffects = 6;

inline constexpr K_DWORD K_SPEAKER_FRONT_LEFT = 0x1;
inline constexpr K_DWORD K_SPEAKER_FRONT_RIGHT = 0x2;

// ---- Data handed to voices --------------------------------------------------------------------------------------

struct K_XAUDIO2_BUFFER {
  K_UINT Flags;
  K_UINT AudioBytes;
  const K_BYTE* pAudioData;
  K_UINT PlayBegin;   // first frame played; 0 = the chunk's start
  K_UINT PlayLength;  // frames played; 0 = up to the chunk's end
  K_UINT LoopBegin;   // loops are not served: a chunk plays once
  K_UINT LoopLength;
  K_UINT LoopCount;
  void* pContext;  // handed back to OnBufferEnd
};

struct K_IXAudio2Voice;

// One output of a voice: the mastering voice or a submix voice of the same engine. With K_XAUDIO2_SEND_USEFILTER
// the send carries a low-pass filter (SetOutputFilterParameters).
struct K_XAUDIO2_SEND_DESCRIPTOR {
  K_UINT Flags;
  K_IXAudio2Voice* pOutputVoice;
};
// A voice's outputs; a null list sends to the mastering voice alone.
struct K_XAUDIO2_VOICE_SENDS {
  K_UINT SendCount;
  K_XAUDIO2_SEND_DESCRIPTOR* pSends;
};

// One effect of a submix voice's chain: the effect object (the reverb, K_XAUDIO2FX in KXAudio2Fx.h), whether it
// starts enabled, and its output channel count (the voice's channel count).
struct K_XAUDIO2_EFFECT_DESCRIPTOR {
  K_IUnknown* pEffect;
  K_BOOL InitialState;
  K_UINT OutputChannels;
};
struct K_XAUDIO2_EFFECT_CHAIN {
  K_UINT EffectCount;  // 1: a chain holds one effect
  K_XAUDIO2_EFFECT_DESCRIPTOR* pEffectDescriptors;
};

inline constexpr int K_LowPassFilter = 0;  // the one filter type served
// The state-variable low-pass of a send: Frequency is 2 sin(pi x cutoff / rate), in [0, 1]; 1 passes everything
// unchanged. OneOverQ in (0, 1.5].
struct K_XAUDIO2_FILTER_PARAMETERS {
  int Type;
  float Frequency;
  float OneOverQ;
};
inline constexpr float K_XAUDIO2_MAX_FILTER_ONEOVERQ = 1.5f;
inline constexpr K_UINT K_XAUDIO2_MAX_SUBMIX_CHANNELS = 8;

// The voice callback the engine implements. Called on the layer's mixing thread, never with the mixer's lock held:
// a callback may Stop its voice and submit chunks.
struct K_IXAudio2VoiceCallback {
  // Before each pass of a started voice: the bytes still missing for the pass at the voice's format and ratio, 0
  // when enough is queued.
  virtual void OnVoiceProcessingPassStart(K_UINT bytesRequired) = 0;
  virtual void OnVoiceProcessingPassEnd() = 0;
  virtual void OnStreamEnd() = 0;
  virtual void OnBufferStart(void* context) = 0;
  // Once per chunk consumed, and once per chunk dropped by FlushSourceBuffers (at the start of the next pass).
  virtual void OnBufferEnd(void* context) = 0;
  virtual void OnLoopEnd(void* context) = 0;
  virtual void OnVoiceError(void* context, K_HRESULT error) = 0;

 protected:
  ~K_IXAudio2VoiceCallback() = default;
};

// ---- Voices -----------------------------------------------------------------------------------------------------

struct K_IXAudio2Voice {
  // Gains per input channel of the voice (channels must be the voice's channel count).
  virtual K_HRESULT SetChannelVolumes(K_UINT channels, const float* volumes, K_UINT operationSet) = 0;
  virtual K_HRESULT SetVolume(float volume, K_UINT operationSet) = 0;
  // Effects of a submix voice's chain (source and mastering voices have none: invalid call). A change applies from
  // the next pass on; a disabled effect passes its input unchanged.
  virtual K_HRESULT EnableEffect(K_UINT effectIndex, K_UINT operationSet) = 0;
  virtual K_HRESULT DisableEffect(K_UINT effectIndex, K_UINT operationSet) = 0;
  virtual K_HRESULT SetEffectParameters(K_UINT effectIndex, const void* parameters, K_UINT bytes,
                                        K_UINT operationSet) = 0;  // refused when out of range
  // The levels of the send to `destination` (a voice this one sends to): level of source channel s into
  // destination channel d at matrix[d x sourceChannels + s]. Channel counts must be the two voices' own.
  virtual K_HRESULT SetOutputMatrix(K_IXAudio2Voice* destination, K_UINT sourceChannels,
                                    K_UINT destinationChannels, const float* matrix, K_UINT operationSet) = 0;
  // The low-pass of the send to `destination`, which must have been made with K_XAUDIO2_SEND_USEFILTER.
  virtual K_HRESULT SetOutputFilterParameters(K_IXAudio2Voice* destination,
                                              const K_XAUDIO2_FILTER_PARAMETERS* parameters,
                                              K_UINT operationSet) = 0;
  // Waits for a callback of this voice in flight on the mixing thread; no callback follows. Source voices first,
  // the mastering voice last.
  virtual void DestroyVoice() = 0;

 protected:
  ~K_IXAudio2Voice() = default;
};

struct K_IXAudio2SourceVoice : K_IXAudio2Voice {
  virtual K_HRESULT Start(K_UINT flags, K_UINT operationSet) = 0;  // from the next pass on
  virtual K_HRESULT Stop(K_UINT flags, K_UINT operationSet) = 0;   // keeps the queue; a pass under way finishes
  virtual K_HRESULT SubmitSourceBuffer(const K_XAUDIO2_BUFFER* buffer, const void* wmaBuffer) = 0;
  virtual K_HRESULT FlushSourceBuffers() = 0;  // drops the queue; each dropped chunk ends at the next pass
  virtual K_HRESULT SetFrequencyRatio(float ratio, K_UINT operationSet) = 0;  // clamped to [1/1024, maximum]
  virtual void GetFrequencyRatio(float* ratio) = 0;

 protected:
  ~K_IXAudio2SourceVoice() = default;
};

struct K_IXAudio2SubmixVoice : K_IXAudio2Voice {
 protected:
  ~K_IXAudio2SubmixVoice() = default;
};

struct K_IXAudio2MasteringVoice : K_IXAudio2Voice {
  virtual K_HRESULT GetChannelMask(K_DWORD* channelMask) = 0;  // front left and right

 protected:
  ~K_IXAudio2MasteringVoice() = default;
};

// ---- Version 2.8: the engine object of XAudio2Create --------------------------------------------------------------

struct K_IXAudio2 : K_IUnknown {
  virtual K_HRESULT CreateSourceVoice(K_IXAudio2SourceVoice** voice, const K_WAVEFORMATEX* format, K_UINT flags,
                                      float maxFrequencyRatio, K_IXAudio2VoiceCallback* callback,
                                      const K_XAUDIO2_VOICE_SENDS* sends,
                                      const K_XAUDIO2_EFFECT_CHAIN* effects) = 0;
  virtual K_HRESULT CreateSubmixVoice(K_IXAudio2SubmixVoice** voice, K_UINT inputChannels, K_UINT inputSampleRate,
                                      K_UINT flags, K_UINT processingStage, const K_XAUDIO2_VOICE_SENDS* sends,
                                      const K_XAUDIO2_EFFECT_CHAIN* effects) = 0;
  // One 2-channel mastering voice at 44100 Hz; fails when the audio output cannot be opened.
  virtual K_HRESULT CreateMasteringVoice(K_IXAudio2MasteringVoice** voice, K_UINT inputChannels,
                                         K_UINT inputSampleRate, K_UINT flags, const K_WCHAR* deviceId,
                                         const K_XAUDIO2_EFFECT_CHAIN* effects, int streamCategory) = 0;

 protected:
  ~K_IXAudio2() = default;
};

// The exports of "XAudio2_8.dll" (reached through GetProcAddress). XAudio2Create makes an engine object with one
// reference; CreateAudioReverb makes a reverb effect object (one reference) taking the 56-byte native record.
K_HRESULT K_XAudio2Create(K_IXAudio2** engine, K_UINT flags, K_UINT processor);
K_HRESULT K_CreateAudioReverb(K_IUnknown** effect);
using K_PFN_XAudio2Create = decltype(&K_XAudio2Create);
using K_PFN_CreateAudioReverb = decltype(&K_CreateAudioReverb);

// ---- Version 2.7: the COM class ---------------------------------------------------------------------------------

struct K_WAVEFORMATEXTENSIBLE {
  K_WAVEFORMATEX Format;
  K_WORD wValidBitsPerSample;
  K_DWORD dwChannelMask;
  K_GUID SubFormat;
};

inline constexpr int K_XAUDIO2_DEVICE_NAME_CHARS = 256;
struct K_XAUDIO2_DEVICE_DETAILS {
  K_WCHAR DeviceID[K_XAUDIO2_DEVICE_NAME_CHARS];
  K_WCHAR DisplayName[K_XAUDIO2_DEVICE_NAME_CHARS];  // the output device's name, NUL-terminated
  int Role;
  K_WAVEFORMATEXTENSIBLE OutputFormat;  // 2 channels, 44100 Hz, 32-bit float
};

struct K_IXAudio2_27 : K_IUnknown {
  virtual K_HRESULT GetDeviceCount(K_UINT* count) = 0;
  virtual K_HRESULT GetDeviceDetails(K_UINT index, K_XAUDIO2_DEVICE_DETAILS* details) = 0;
  virtual K_HRESULT Initialize(K_UINT flags, K_UINT processor) = 0;  // before any voice
  virtual K_HRESULT CreateSourceVoice(K_IXAudio2SourceVoice** voice, const K_WAVEFORMATEX* format, K_UINT flags,
                                      float maxFrequencyRatio, K_IXAudio2VoiceCallback* callback,
                                      const K_XAUDIO2_VOICE_SENDS* sends,
                                      const K_XAUDIO2_EFFECT_CHAIN* effects) = 0;
  virtual K_HRESULT CreateSubmixVoice(K_IXAudio2SubmixVoice** voice, K_UINT inputChannels, K_UINT inputSampleRate,
                                      K_UINT flags, K_UINT processingStage, const K_XAUDIO2_VOICE_SENDS* sends,
                                      const K_XAUDIO2_EFFECT_CHAIN* effects) = 0;
  virtual K_HRESULT CreateMasteringVoice(K_IXAudio2MasteringVoice** voice, K_UINT inputChannels,
                                         K_UINT inputSampleRate, K_UINT flags, K_UINT deviceIndex,
                                         const K_XAUDIO2_EFFECT_CHAIN* effects) = 0;

 protected:
  ~K_IXAudio2_27() = default;
};

inline constexpr K_CLSID K_CLSID_XAudio2_27 = {0x4B3C1A60, 0x7D21, 0x4E7A, {0x9A, 0x11, 0x27, 0x00, 0x4B, 0x56, 0x41, 0x01}};
inline constexpr K_CLSID K_CLSID_XAudio2_27_Debug = {0x4B3C1A60, 0x7D21, 0x4E7A, {0x9A, 0x11, 0x27, 0x00, 0x4B, 0x56, 0x41, 0x02}};
inline constexpr K_IID K_IID_IXAudio2_27 = {0x4B3C1A61, 0x7D21, 0x4E7A, {0x9A, 0x11, 0x27, 0x00, 0x4B, 0x56, 0x41, 0x03}};
