// Sound module internals shared by its files (KvSound.cpp, KvSoundBuffer.cpp, KvSoundReverb.cpp) and the tests:
// the system's global block, the playable buffer and its shared PCM block, the reverb presets. The game never
// includes this header.
#pragma once

#include <atomic>
#include <mutex>

#include "Platform/Audio/KDirectSound.h"
#include "Platform/Audio/KWaveFormat.h"
#include "Platform/Audio/KX3DAudio.h"
#include "Platform/Audio/KXAudio2.h"
#include "Platform/Audio/KXAudio2Fx.h"
#include "Library/Main/KvHandle.h"
#include "Library/Main/KvMath.h"
#include "Library/Main/KvSound.h"
#include "Library/Main/KvSoundConvert.h"
#include "Platform/KTypes.h"

inline constexpr int kReverbPresetCount = 30;
inline constexpr int kSoundChannelVolumes = 8;

// ---- Reverb presets ---------------------------------------------------------------------------------------------

extern const K_XAUDIO2FX_REVERB_I3DL2_PARAMETERS ReverbPresetsI3DL2[kReverbPresetCount];
void ConvertReverbParams27(const K_XAUDIO2FX_REVERB_I3DL2_PARAMETERS* preset, K_XAUDIO2FX_REVERB_PARAMETERS_27* out);
void ConvertReverbParams28(const K_XAUDIO2FX_REVERB_I3DL2_PARAMETERS* preset, K_XAUDIO2FX_REVERB_PARAMETERS* out);

// ---- Shared PCM -------------------------------------------------------------------------------------------------

// The PCM of one or more buffers in one engine allocation: this typed head, the data at the first 16-byte boundary
// past the head, and (for a mono buffer played by a stereo voice) the widened copy at the next 16-byte boundary at
// or after the data's end, twice the data's size. The allocation is sized to hold exactly that.
struct WaveDataBlock {
  K_BYTE* Data;
  K_BYTE* WidenedCopy;  // null when there is none
  K_UINT Size;          // data bytes
  std::atomic<int> ReferenceCount;
};

WaveDataBlock* AllocateWaveData(K_UINT size, int widenedCopy);  // reference count 1; null when refused
void ReleaseWaveData(WaveDataBlock* block);  // drops one reference; frees the block at exactly 0

// ---- Playable buffer --------------------------------------------------------------------------------------------

struct SoundBuffer;

// The voice callback: feeds its buffer's voice from the shared block on the mixer's thread.
struct SOUNDBUFFER_CALLBACK final : K_IXAudio2VoiceCallback {
  SoundBuffer* Buffer = nullptr;
  void OnVoiceProcessingPassStart(K_UINT bytesRequired) override;
  void OnVoiceProcessingPassEnd() override {}
  void OnStreamEnd() override {}
  void OnBufferStart(void*) override {}
  void OnBufferEnd(void* context) override;
  void OnLoopEnd(void*) override {}
  void OnVoiceError(void*, K_HRESULT) override {}
};

struct SoundBuffer {
  std::atomic<int> Valid;
  K_IXAudio2SourceVoice* Voice;        // XAudio2; none in memory-only mode
  K_IDirectSoundBuffer* DsBuffer;      // DirectSound
  K_IXAudio2SubmixVoice* SubmixVoice;  // XAudio2 3D buffers
  K_IUnknown* ReverbEffect;            // null: the submix voice holds the reverb of a 3D buffer
  SOUNDBUFFER_CALLBACK* Callback;      // XAudio2
  K_XAUDIO2FX_REVERB_PARAMETERS ReverbParams;  // the larger (2.8) form
  int Pan;
  int Volume[kSoundChannelVolumes];
  int Frequency;  // -1: the data's own rate
  int Length;     // frames
  K_WAVEFORMATEX Format;
  WaveDataBlock* WaveData;
  std::atomic<int> Playing;
  std::atomic<K_UINT> PlayPosition;   // frames
  std::atomic<K_UINT> QueuedTo;       // frames: where the next chunk handed to the voice begins
  std::atomic<int> Loop;
  int VoiceChannels;
  int EffectState;     // 0 nothing pending, 1 started with the reverb on, 2 stop seen and waiting
  int EffectStopTime;  // millisecond tick of the stop
  int Is3D;
  // 3D (KvSound3D.cpp): the X3DAudio emitter with its own cone and azimuths, the own model's emitter, the audible
  // radius, the stale flag and the own model's results.
  K_X3DAUDIO_EMITTER Emitter;
  K_X3DAUDIO_CONE EmitterCone;
  float ChannelAzimuths[kSoundChannelVolumes];
  Vector3 OwnPosition, OwnFront, OwnTop, OwnVelocity;
  float ConeInnerAngle, ConeOuterAngle, ConeInnerVolume, ConeOuterVolume;
  float Radius;
  int Stale3D;
  float Gain3D;  // 1 until the 3D output is computed
  float Pan3D;
  std::mutex PositionLock;  // between SetSoundBufferPosition and the callbacks, never around DestroyVoice
};

// A span given by LockSoundBuffer, in up to two parts, with fill progress.
struct LockedSpan {
  K_UINT LockOffset;
  void* Part1;
  void* Part2;
  K_UINT Part1Bytes;
  K_UINT Part2Bytes;
  K_UINT Part1Done;
  K_UINT Part2Done;
  K_UINT Part1Remaining;
  K_UINT Part2Remaining;
};

int SetUpSoundBuffer(SoundBuffer* buffer, const K_DSBUFFERDESC* description, SoundBuffer* source, int is3D);
int DestroySoundBuffer(SoundBuffer* buffer);
int StartSoundBuffer(SoundBuffer* buffer, int loop);
int HaltSoundBuffer(SoundBuffer* buffer, int effectOff);
int GetSoundBufferStatus(SoundBuffer* buffer, K_DWORD* status);
int GetSoundBufferPosition(SoundBuffer* buffer, K_DWORD* playOffset, K_DWORD* writeOffset);
int SetSoundBufferPosition(SoundBuffer* buffer, K_DWORD byteOffset);
int LockSoundBuffer(SoundBuffer* buffer, K_DWORD byteOffset, K_DWORD byteCount, void** part1, K_DWORD* part1Bytes,
                    void** part2, K_DWORD* part2Bytes);
int UnlockSoundBuffer(SoundBuffer* buffer, void* part1, K_DWORD part1Bytes, void* part2, K_DWORD part2Bytes);
int SetSoundBufferFrequency(SoundBuffer* buffer, int frequency);
int SetSoundBufferChannelVolume(SoundBuffer* buffer, int volume, int channel);
int SetSoundBufferPan(SoundBuffer* buffer, int pan);
int ApplySoundBufferVolumePan(SoundBuffer* buffer);
int StepSoundBufferEffectOff(SoundBuffer* buffer);
float DecibelToGain(float decibel);
float GainToDecibel(float gain);

// 3D output (KvSound3D.cpp). The setters ignore a change below 0.001 in every component and recompute a playing
// buffer at once; a stopped one stays stale until it starts.
int SetSoundBuffer3DPosition(SoundBuffer* buffer, const Vector3* position);  // -1 when not 3D
int SetSoundBuffer3DRadius(SoundBuffer* buffer, float radius);
int SetSoundBuffer3DVelocity(SoundBuffer* buffer, const Vector3* velocity);
void RecomputeSound3DOutput(SoundBuffer* buffer);
void SetSoundBuffer3DDefaults(SoundBuffer* buffer, int channels);     // a new 3D buffer's emitter
void CopySoundBuffer3D(SoundBuffer* buffer, const SoundBuffer* source);  // a duplicate's, aimed at its own copies

// ---- The system's global block ----------------------------------------------------------------------------------

struct SoundSystemState {
  int Initialized;
  K_HMODULE XAudio28Module;
  K_PFN_XAudio2Create XAudio2CreateEntry;
  K_PFN_CreateAudioReverb CreateAudioReverbEntry;
  K_PFN_X3DAudioInitialize X3DAudioInitializeEntry;
  K_PFN_X3DAudioCalculate X3DAudioCalculateEntry;
  K_HMODULE X3DAudio17Module;
  K_IXAudio2* Device28;
  K_IXAudio2_27* Device27;
  K_XAUDIO2FX_REVERB_PARAMETERS ReverbPresets28[kReverbPresetCount];
  K_XAUDIO2FX_REVERB_PARAMETERS_27 ReverbPresets27[kReverbPresetCount];
  K_IDirectSound* DirectSoundDevice;  // the device object under DirectSound
  K_IDirectSoundBuffer* PrimaryBuffer;
  K_IDirectSoundBuffer* SilentBuffer;
  K_IXAudio2MasteringVoice* MasteringVoice27;
  K_IXAudio2MasteringVoice* MasteringVoice28;
  K_DWORD SpeakerChannelMask;
  int SpeakerChannelCount;
  int MasteringSampleRate;  // 0 means 44100
  K_X3DAUDIO_HANDLE X3DInstance;
  K_X3DAUDIO_LISTENER Listener;
  K_X3DAUDIO_CONE ListenerCone;
  // the own model's listener (DirectSound)
  Vector3 OwnListenerPosition, OwnListenerFront, OwnListenerSide;
  float OwnConeInnerAngle, OwnConeOuterAngle, OwnConeInnerVolume, OwnConeOuterVolume;
  // settings
  int ForceDirectSound;
  int MidiMode;
  int DirectSoundSoftwareBuffers;
  int MemoryOnly;
  SoundLoadParams DefaultLoadParams;
  // the five lists, each a head and a tail sentinel
  HandleListNode Sound3DHead, Sound3DTail;
  HandleListNode StreamSoundHead, StreamSoundTail;
  HandleListNode SoftSoundPlayerHead, SoftSoundPlayerTail;
  HandleListNode PlayThenDeleteHead, PlayThenDeleteTail;
  HandleListNode EffectOffHead, EffectOffTail;
  // worker
  K_HANDLE WorkerThread;
  K_DWORD WorkerThreadId;
  std::atomic<int> WorkerState;  // 0 run, 1 stop asked, 2 stopped
  // The worker blocks on WorkerWake (auto-reset) while no job is pending and runs a pass every 10 ms otherwise.
  // WorkerWakePending is 1 from a wake until the worker's next pass begins, so that a burst of wakes sets the event
  // once. WorkerWaiting, WorkerPasses and WorkerIdleWaits tell tests where the worker stands.
  K_HANDLE WorkerWake;
  std::atomic<int> WorkerWakePending;
  std::atomic<int> WorkerWaiting;        // 1 from the decision to block until the wait returns
  std::atomic<unsigned> WorkerPasses;    // passes ended
  std::atomic<unsigned> WorkerIdleWaits; // blocking waits begun
};

extern SoundSystemState SoundSystem;

// ---- Sound handles (handle type 3) ------------------------------------------------------------------------------

inline constexpr int kSoundHandleType = 3;
inline constexpr int kSoftSoundHandleType = 4;
inline constexpr int kMusicHandleType = 5;
inline constexpr int kSoundPlayBuffers = 10;

inline constexpr int kStreamSources = 3;

// One source of a stream sound: its data (kinds 0 and 2 in memory, kind 3 the caller's stream) and its open
// conversion, which must stay in place while open.
struct StreamSourceEntry {
  signed char RepeatCount;  // n >= 0 plays n + 1 times; -1 loops from LoopStart
  int Kind;                 // 0, 2 or 3
  void* Image;              // kinds 0 and 2: owned by the entry
  int ImageSize;
  DataStream Stream;  // a memory stream over the image (kinds 0 and 2)
  int LoopStart;      // frames
  int EndFrame;       // -1: none
  SoundConvertRecord Conversion;
};

struct SoundHandleRecord {
  HandleRecordHeader Header;
  HandleListNode Node3D;
  int Is3D;
  int InEffectOffList;
  HandleListNode EffectOffNode;
  int InPlayThenDeleteList;
  HandleListNode PlayThenDeleteNode;
  int BufferCount;
  int Paused[kSoundPlayBuffers];
  int WasPlaying[kSoundPlayBuffers];
  SoundBuffer Buffers[kSoundPlayBuffers];
  K_WAVEFORMATEX Format;
  int Kind;  // 0 whole sound, 1 stream sound
  // Stream state (KvSoundStream.cpp); everything below is guarded by the type's lock.
  int StreamPlayType;
  int SharedBufferSource;  // the stream whose buffer this one plays through; -1 its own
  int SharerCount;
  int CurrentBufferUser;  // on a buffer's owner: the stream using it; -1 none
  int DeletePending;
  int StreamBufferSize;
  int WriteCursor;    // -800: nothing written yet
  int GuardPosition;  // -1 before the first fill
  StreamSourceEntry Sources[kStreamSources];
  K_BYTE CloseStreamFlags[kStreamSources];
  int SourceCount;
  int CurrentSource;
  int RepeatCounter;
  int SourcePosition;  // bytes of the current source written
  int TotalSampleFrames;
  int CompletedLength;  // bytes played
  int LastPlayPosition;
  K_BYTE RefillActive, DataEnded, LoopPending, ListEnd;
  int LoopStartBytes;
  int DataEndWritePosition;
  int PlayPositionAtDataEnd;
  int LoopWritePosition;
  int ListBytesSinceLoop;  // bytes of data written since the list last started: 0 at its end means no data at all
  HandleListNode StreamNode;
  int PcmSize;
  void* Pcm;
  int* PcmReferenceCount;
  int LastBuffer;
  K_BYTE ReverbParams[sizeof(K_XAUDIO2FX_REVERB_PARAMETERS_27)];
  int Volume[kSoundChannelVolumes];
  int Pan;
  int Frequency;
  Vector3 Position;
  float Radius;
  Vector3 Velocity;
  K_BYTE NextVolumeFlags[kSoundChannelVolumes];
  K_BYTE NextPanFlag, NextFrequencyFlag, NextPositionFlag, NextRadiusFlag, NextVelocityFlag;
  int NextVolume[kSoundChannelVolumes];
  int NextPan;
  int NextFrequency;
  Vector3 NextPosition;
  float NextRadius;
  Vector3 NextVelocity;
  int LoadFailed;  // 1 once its asynchronous load failed: invalid, deleted by the periodic work
};

int AllocateSoundHandle(int is3D);  // a new type-3 handle, linked into Sound3DList when 3D; -1
SoundHandleRecord* GetSoundHandleRecord(int handle, int loaderThread);  // null when not valid
int CopyReverbPreset(void* destination, unsigned index);  // 52 bytes of native preset index; 0, -1
int SamplesToMilliseconds(int frames, int rate);          // frames x 1000 / rate; 0 for a rate <= 0
int PickPlayBuffer(SoundHandleRecord* record, int topFlag);  // 1 still playing (top 0), -1, 0
int ReadWholeSoundFile(const char* path, void** data, int* size);  // 0, -1 after a log line
int LoadSoundAsPcm(SoundHandleRecord* record, SoundLoadParams* params, const void* data, int size, int bufferCount,
                   int shareHandle, int loaderThread);  // 0, -1 after a log line
int MarkSoundPlayThenDelete(int handle);  // the sound is deleted once it falls silent; 0, -1
int InitializeSoundHandleRecord(HandleRecordHeader* record);
int ReleaseSoundHandleRecord(HandleRecordHeader* record);
K_DWORD SoundWorkerThread(void* parameter);
// Wakes the worker for work just added (a voice started, a list joined, a stream primed); the caller adds the work
// first. Nothing without a worker.
void WakeSoundWorker();
bool SoundWorkPending();  // a pass has something to do: a refill, a deletion, an effect-off timer, a soft player
// Steps 7 and 8 of a play: channel volumes, pan and frequency (next-play values first), and for a 3D sound its
// position, radius and velocity, with the 3D output computed when still stale.
void ApplySoundSettingsToBuffer(SoundHandleRecord* record, SoundBuffer* buffer);
int CreateStreamBuffer(SoundHandleRecord* record);  // one second of the record's format; 0, -1
void LinkSoundEffectOff(SoundHandleRecord* record, int handle);  // once, under the type's lock (caller's)
void WaitUntilSoundEnds(int handle);  // play type 0: the message step until the sound ends or quit comes

// Stream sounds (KvSoundStream.cpp).
int AddSreamSound(SoundLoadParams* params, DataStream* stream, int repeatCount, int handle, int kind, int* closeFlag,
                  int shareHandle, int loaderThread);
int AddStreamSourceFromFile(SoundLoadParams* params, const char* path, int repeatCount, int handle, int kind,
                            int shareHandle, int loaderThread);
int AddStreamSourceFromMemory(SoundLoadParams* params, const void* data, int size, int repeatCount, int handle,
                              int kind, int shareHandle, int loaderThread);
int ReadWholeSoundStream(DataStream* stream, void** data, int* size);
int BuildWaveImage(void** image, int* imageSize, const K_WAVEFORMATEX* format, int formatSize, const void* pcm,
                   int pcmSize);
int GetStreamSoundBuffer(int handle, SoundHandleRecord* record, SoundBuffer** buffer, int takeOver);
int ReleaseStreamSound(SoundHandleRecord* record);  // 1 keeps the record (delete-pending), 0
int PrimeStreamSound(int handle, int loaderThread);
int RefillStreamSound(int handle, int loaderThread);
int AdvanceStreamSource(SoundHandleRecord* record, LockedSpan* span, K_DWORD playCursor);
int UpdateStreamCompletedLength(int handle, int playCursor, int loaderThread);
int PrepareStreamBufferForPlay(SoundBuffer** buffer, int handle, SoundHandleRecord* record, int playType,
                               int topFlag);
int PlayStreamSound(int handle, int playType, int topFlag);
int StopStreamSound(int handle);
int IsStreamSoundPlaying(int handle);
int GetStreamPlayPositionMilliseconds(int handle);
int WriteSilentSamples(SoundHandleRecord* record, LockedSpan* span, K_UINT bytes);
int PullConvertedPcm(LockedSpan* span, SoundConvertRecord* conversion, K_UINT bytes);  // bytes written
int LockStreamSpan(SoundBuffer* buffer, K_DWORD offset, K_DWORD bytes, LockedSpan* span);  // 0, -1
int UnlockStreamSpan(SoundBuffer* buffer, LockedSpan* span);

// The type-3 lock, taken for the scope of the guard (recursive).
inline EngineLock* SoundTypeLock() { return &HandleTypeManagers[kSoundHandleType].Lock; }
struct SoundLockGuard {
  explicit SoundLockGuard(EngineLock* lock) : Lock(lock) { EnterLock(Lock, __FILE__, __LINE__); }
  ~SoundLockGuard() { LeaveLock(Lock); }
  SoundLockGuard(const SoundLockGuard&) = delete;
  SoundLockGuard& operator=(const SoundLockGuard&) = delete;
  EngineLock* Lock;
};

// true while a device object (XAudio2 2.8 or 2.7, or DirectSound) exists.
inline bool SoundDeviceExists() {
  return SoundSystem.Device28 != nullptr || SoundSystem.Device27 != nullptr || SoundSystem.DirectSoundDevice != nullptr;
}
// true when the buffer has its device object (always in memory-only mode, which has none).
inline bool SoundBufferHasDevice(const SoundBuffer* b) {
  return SoundSystem.MemoryOnly != 0 || b->Voice != nullptr || b->DsBuffer != nullptr;
}
int LogDirectSoundDeviceProc(K_GUID* guid, const char* description, const char* module, void* context);
