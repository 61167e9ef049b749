// Sound: the playable buffer layer and buffer creation. A SoundBuffer is one block of PCM played through an
// XAudio2 source voice that the engine feeds itself (SOUNDBUFFER_CALLBACK), through a secondary buffer of the
// DirectSound object, or kept in memory only when the memory-only setting is on (its positions never advance
// there). Duplicates share one WaveDataBlock, or under DirectSound the data of the buffer they duplicate.
//
// Back end order, read from SoundSystem by every operation: memory-only, then DirectSound (when start-up fell back
// to it, or MIDI mode 1 started it), then XAudio2.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>

#include "Library/Main/KvLog.h"
#include "Library/Main/KvMemory.h"
#include "Library/Main/KvSoundInternal.h"
#include "Library/Main/KvTimer.h"
#include "Library/Main/KvWinApi.h"
#include "Platform/Kernel/KKernel.h"

namespace {

bool MemoryOnly() { return SoundSystem.MemoryOnly != 0; }
bool DirectSoundMode() { return !MemoryOnly() && SoundSystem.ForceDirectSound != 0; }

constexpr K_UINT kBlockHead = (sizeof(WaveDataBlock) + 15u) & ~15u;

K_BYTE* AlignUp16(K_BYTE* p) {
  auto v = reinterpret_cast<std::uintptr_t>(p);
  return reinterpret_cast<K_BYTE*>((v + 15u) & ~static_cast<std::uintptr_t>(15u));
}

// Copies `bytes` of mono samples at `data` into the widened copy as stereo frames (each sample twice), whatever the
// sample depth.
void WidenSamples(const SoundBuffer* b, const K_BYTE* part, K_UINT bytes) {
  const WaveDataBlock* w = b->WaveData;
  K_UINT k = b->Format.wBitsPerSample / 8;
  if (k == 0 || part == nullptr) return;
  K_UINT first = static_cast<K_UINT>(part - w->Data) / k;
  K_UINT count = bytes / k;
  for (K_UINT i = 0; i < count; ++i) {
    const K_BYTE* s = w->Data + static_cast<K_SIZE_T>(first + i) * k;
    K_BYTE* d = w->WidenedCopy + static_cast<K_SIZE_T>(first + i) * 2 * k;
    std::memcpy(d, s, k);
    std::memcpy(d + k, s, k);
  }
}

K_IXAudio2Voice* MasteringVoice() {
  return SoundSystem.MasteringVoice28 != nullptr ? SoundSystem.MasteringVoice28 : SoundSystem.MasteringVoice27;
}

K_HRESULT CreateSourceVoiceOnDevice(K_IXAudio2SourceVoice** voice, const K_WAVEFORMATEX* format,
                                    K_IXAudio2VoiceCallback* callback, const K_XAUDIO2_VOICE_SENDS* sends) {
  if (SoundSystem.Device28 != nullptr)
    return SoundSystem.Device28->CreateSourceVoice(voice, format, 0, 2.0f, callback, sends, nullptr);
  if (SoundSystem.Device27 != nullptr)
    return SoundSystem.Device27->CreateSourceVoice(voice, format, 0, 2.0f, callback, sends, nullptr);
  return K_E_FAIL;
}

// The reverb submix of a 3D buffer: the effect of the version in use in a one-effect chain, preset 0 handed over
// and the effect switched off until the buffer starts. The submix holds the effect; the creator's reference goes.
bool CreateReverbSubmix(SoundBuffer* b, int channels) {
  K_IUnknown* effect = nullptr;
  K_HRESULT hr = K_E_FAIL;
  if (SoundSystem.Device28 != nullptr) {
    if (SoundSystem.CreateAudioReverbEntry != nullptr) hr = SoundSystem.CreateAudioReverbEntry(&effect);
  } else {
    hr = CreateComInstance(K_CLSID_AudioReverb_27, nullptr, K_CLSCTX_INPROC_SERVER, K_IID_IUnknown,
                           reinterpret_cast<void**>(&effect), 0);
  }
  if (K_FAILED(hr) || effect == nullptr) return false;
  K_XAUDIO2_EFFECT_DESCRIPTOR descriptor{effect, 1, static_cast<K_UINT>(channels)};
  K_XAUDIO2_EFFECT_CHAIN chain{1, &descriptor};
  K_UINT rate = static_cast<K_UINT>(SoundSystem.MasteringSampleRate);
  if (SoundSystem.Device28 != nullptr) {
    hr = SoundSystem.Device28->CreateSubmixVoice(&b->SubmixVoice, static_cast<K_UINT>(channels), rate, 0, 0, nullptr,
                                                 &chain);
  } else {
    hr = SoundSystem.Device27->CreateSubmixVoice(&b->SubmixVoice, static_cast<K_UINT>(channels), rate, 0, 0, nullptr,
                                                 &chain);
  }
  effect->Release();
  if (K_FAILED(hr) || b->SubmixVoice == nullptr) {
    b->SubmixVoice = nullptr;
    return false;
  }
  K_UINT bytes = sizeof(K_XAUDIO2FX_REVERB_PARAMETERS_27);
  if (SoundSystem.Device28 != nullptr) {
    b->ReverbParams = SoundSystem.ReverbPresets28[0];
    bytes = sizeof(K_XAUDIO2FX_REVERB_PARAMETERS);
  } else {
    std::memcpy(&b->ReverbParams, &SoundSystem.ReverbPresets27[0], bytes);
  }
  b->SubmixVoice->SetEffectParameters(0, &b->ReverbParams, bytes, K_XAUDIO2_COMMIT_NOW);
  b->SubmixVoice->DisableEffect(0, K_XAUDIO2_COMMIT_NOW);
  return true;
}

// Lets go of what a buffer holds (voices, callback, effect, its reference to the PCM), whether it was fully set up
// or its set-up stopped half-way; every pointer is left null.
void ReleaseBufferParts(SoundBuffer* b) {
  if (b->Voice != nullptr) b->Voice->DestroyVoice();
  if (b->SubmixVoice != nullptr) b->SubmixVoice->DestroyVoice();
  if (b->DsBuffer != nullptr) b->DsBuffer->Release();
  b->DsBuffer = nullptr;
  b->Voice = nullptr;
  b->SubmixVoice = nullptr;
  delete b->Callback;
  b->Callback = nullptr;
  if (b->ReverbEffect != nullptr) b->ReverbEffect->Release();
  b->ReverbEffect = nullptr;
  ReleaseWaveData(b->WaveData);
  b->WaveData = nullptr;
}

int Clamp(int v, int lo, int hi) { return v < lo ? lo : (v > hi ? hi : v); }

// Decibels (1/100 dB) of a gain, held to the silence floor before the truncation: a gain of 0 gives -10000, not the
// truncation of the most negative float.
int GainToLevel(float gain) {
  float db = GainToDecibel(gain) * 100.0f;
  if (!(db > -10000.0f)) return -10000;
  return static_cast<int>(db);
}

// The device's volume and pan from the stored levels: more than two channels take volume[0] and the pan as they
// are; otherwise the left and right levels (for a 3D buffer scaled by the 3D gain, the side away from the source
// attenuated by the 3D pan, as X3DAudio's panning does) and the pan's side factors give the louder side's level as
// the volume and the quieter side's share of it as the pan.
int ApplyDirectSoundVolumePan(SoundBuffer* b) {
  int n = b->Format.nChannels > kSoundChannelVolumes ? kSoundChannelVolumes : b->Format.nChannels;
  if (n > 2) {
    b->DsBuffer->SetVolume(Clamp(b->Volume[0], -10000, 0));
    b->DsBuffer->SetPan(b->Pan);
    return 0;
  }
  int vl = b->Volume[0];
  int vr = b->Volume[1];
  if (b->Is3D) {
    float gl = DecibelToGain(static_cast<float>(b->Volume[0]) / 100.0f);
    float gr = DecibelToGain(static_cast<float>(b->Volume[1]) / 100.0f);
    float s = b->Pan3D;
    if (s > 0) gl *= 1.0f - s;
    if (s < 0) gr *= 1.0f + s;
    vl = GainToLevel(gl * b->Gain3D);
    vr = GainToLevel(gr * b->Gain3D);
  }
  vl = Clamp(vl, -10000, 0);
  vr = Clamp(vr, -10000, 0);
  int p = b->Pan;
  int fl = p < 0 ? 10000 : 10000 - p;
  int fr = p < 0 ? 10000 + p : 10000;
  int a = (vl + 10000) * fl / 10000;
  int c = (vr + 10000) * fr / 10000;
  int pan = 0;
  int volume = a - 10000;
  if (a > c) {
    pan = static_cast<int>(10000.0f * static_cast<float>(c) / static_cast<float>(a)) - 10000;
  } else if (a < c) {
    pan = 10000 - static_cast<int>(10000.0f * static_cast<float>(a) / static_cast<float>(c));
    volume = c - 10000;
  }
  b->DsBuffer->SetPan(pan);
  b->DsBuffer->SetVolume(volume);
  return 0;
}

}  // namespace

// ---- Shared PCM -------------------------------------------------------------------------------------------------

WaveDataBlock* AllocateWaveData(K_UINT size, int widenedCopy) {
  // Head, data at the next 16-byte boundary (up to 15 bytes of slack), and the copy likewise.
  std::uint64_t total = kBlockHead + 15u + static_cast<std::uint64_t>(size);
  if (widenedCopy) total += 15u + 2ull * size;
  if (total > static_cast<std::uint64_t>(std::numeric_limits<int>::max())) return nullptr;
  auto* raw = static_cast<K_BYTE*>(KV_ALLOC(static_cast<int>(total)));
  if (raw == nullptr) return nullptr;
  auto* block = new (raw) WaveDataBlock;
  block->Data = AlignUp16(raw + kBlockHead);
  block->WidenedCopy = widenedCopy ? AlignUp16(block->Data + size) : nullptr;
  block->Size = size;
  block->ReferenceCount = 1;
  return block;
}

void ReleaseWaveData(WaveDataBlock* block) {
  if (block == nullptr) return;
  if (--block->ReferenceCount == 0) {
    block->~WaveDataBlock();
    FreeMemory(block);
  }
}

// ---- The voice callback -----------------------------------------------------------------------------------------

// Hands the voice chunks of at most 1/60 second until the bytes asked for are queued; the chunk that completes the
// request may end past it. At the end of the data a one-shot buffer stops its voice; a looping one wraps.
void SOUNDBUFFER_CALLBACK::OnVoiceProcessingPassStart(K_UINT bytesRequired) {
  SoundBuffer* b = Buffer;
  std::lock_guard<std::mutex> guard(b->PositionLock);
  WaveDataBlock* w = b->WaveData;
  K_UINT p = b->QueuedTo;
  const K_BYTE* source = w->WidenedCopy != nullptr ? w->WidenedCopy : w->Data;
  K_UINT f = static_cast<K_UINT>(b->Format.wBitsPerSample) * b->VoiceChannels / 8;
  K_UINT m = b->Format.nSamplesPerSec / 60;
  K_UINT length = static_cast<K_UINT>(b->Length);
  if (f == 0) return;
  K_UINT total = 0;
  while (total < bytesRequired) {
    if (p >= length) {
      if (!b->Loop) {
        if (b->Valid) {
          b->Voice->Stop(0, K_XAUDIO2_COMMIT_NOW);
          b->Playing = 0;
        }
        break;
      }
      p = 0;
    }
    K_UINT n = length - p < m ? length - p : m;
    K_UINT bytes = n * f;
    if (bytes > bytesRequired) {
      n = bytesRequired / f;
      bytes = n * f;
    }
    // No whole frame fits (also a looping buffer of no frame): nothing more can be handed over in this pass.
    if (n == 0) break;
    K_XAUDIO2_BUFFER chunk{};
    chunk.AudioBytes = bytes;
    chunk.pAudioData = source + static_cast<K_SIZE_T>(p) * f;
    chunk.pContext = b;
    if (K_FAILED(b->Voice->SubmitSourceBuffer(&chunk, nullptr))) break;
    total += bytes;
    p += n;
  }
  b->QueuedTo = p;
}

void SOUNDBUFFER_CALLBACK::OnBufferEnd(void* context) {
  auto* b = static_cast<SoundBuffer*>(context);
  if (b == nullptr) return;
  std::lock_guard<std::mutex> guard(b->PositionLock);
  b->PlayPosition = b->QueuedTo.load();
}

// ---- Operations -------------------------------------------------------------------------------------------------

int DestroySoundBuffer(SoundBuffer* b) {
  if (b == nullptr || !b->Valid) return -1;
  b->Valid = 0;
  ReleaseBufferParts(b);
  return 0;
}

namespace {

int StartBufferVoice(SoundBuffer* b, int loop) {
  b->Loop = loop;
  if (MemoryOnly()) {
    b->Playing = 1;
    return 0;
  }
  if (DirectSoundMode()) return static_cast<int>(b->DsBuffer->Play(0, 0, loop ? K_DSBPLAY_LOOPING : 0));
  b->Playing = 1;
  b->Voice->Start(0, K_XAUDIO2_COMMIT_NOW);
  if (b->SubmixVoice != nullptr) b->SubmixVoice->EnableEffect(0, K_XAUDIO2_COMMIT_NOW);
  b->EffectState = 1;
  b->EffectStopTime = 0;
  return 0;
}

}  // namespace

int StartSoundBuffer(SoundBuffer* b, int loop) {
  if (b == nullptr || !b->Valid) return -1;
  const int result = StartBufferVoice(b, loop);
  // After the start, so that the worker's next pass sees the buffer playing (a stream's refills, a soft player's).
  WakeSoundWorker();
  return result;
}

int HaltSoundBuffer(SoundBuffer* b, int effectOff) {
  if (b == nullptr || !b->Valid) return -1;
  if (MemoryOnly()) {
    b->Playing = 0;
    return 0;
  }
  if (DirectSoundMode()) {
    b->DsBuffer->Stop();
    return 0;
  }
  b->Voice->Stop(0, K_XAUDIO2_COMMIT_NOW);
  if (b->SubmixVoice != nullptr && effectOff) b->SubmixVoice->DisableEffect(0, K_XAUDIO2_COMMIT_NOW);
  b->Playing = 0;
  return 0;
}

int GetSoundBufferStatus(SoundBuffer* b, K_DWORD* status) {
  if (b == nullptr || !b->Valid) return -1;
  if (DirectSoundMode()) {
    K_DWORD s = 0;
    if (K_FAILED(b->DsBuffer->GetStatus(&s))) return -1;
    if (status != nullptr) *status = s;
    return 0;
  }
  if (status != nullptr) *status = b->Playing ? 1u : 0u;
  return 0;
}

int GetSoundBufferPosition(SoundBuffer* b, K_DWORD* playOffset, K_DWORD* writeOffset) {
  if (b == nullptr || !b->Valid) return -1;
  if (DirectSoundMode()) {
    K_DWORD play = 0;
    K_DWORD write = 0;
    b->DsBuffer->GetCurrentPosition(&play, &write);
    if (playOffset != nullptr) *playOffset = play;
    if (writeOffset != nullptr) *writeOffset = write;
    return 0;
  }
  K_DWORD at = b->PlayPosition * b->Format.nBlockAlign;
  if (playOffset != nullptr) *playOffset = at;
  if (writeOffset != nullptr) *writeOffset = at;
  return 0;
}

int SetSoundBufferPosition(SoundBuffer* b, K_DWORD byteOffset) {
  if (b == nullptr || !b->Valid || b->Format.nBlockAlign == 0) return -1;
  if (DirectSoundMode()) {
    b->DsBuffer->SetCurrentPosition(byteOffset);
    return 0;
  }
  std::lock_guard<std::mutex> guard(b->PositionLock);
  K_UINT frame = byteOffset / b->Format.nBlockAlign;
  b->PlayPosition = frame;
  b->QueuedTo = frame;
  // The dropped chunks report their end at the next pass, which then moves the play position to the new queued-to
  // position.
  if (!MemoryOnly() && b->Voice != nullptr) b->Voice->FlushSourceBuffers();
  return 0;
}

// Without DirectSound a lock works in whole frames of the data: the offset is taken down to a frame, a span past
// the data's end wraps to its start, and the count is held to the buffer's length.
int LockSoundBuffer(SoundBuffer* b, K_DWORD byteOffset, K_DWORD byteCount, void** part1, K_DWORD* part1Bytes,
                    void** part2, K_DWORD* part2Bytes) {
  if (b == nullptr || !b->Valid || part1 == nullptr || part1Bytes == nullptr) return -1;
  if (DirectSoundMode())
    return K_FAILED(b->DsBuffer->Lock(byteOffset, byteCount, part1, part1Bytes, part2, part2Bytes, 0)) ? -1 : 0;
  K_UINT align = b->Format.nBlockAlign;
  K_UINT length = static_cast<K_UINT>(b->Length);
  if (align == 0) return -1;
  K_UINT start = byteOffset / align;
  K_UINT count = byteCount / align;
  if (count > length) count = length;
  if (start >= length && length > 0) return -1;
  K_BYTE* data = b->WaveData->Data;
  if (count > length - start) {
    *part1 = data + static_cast<K_SIZE_T>(start) * align;
    *part1Bytes = (length - start) * align;
    if (part2 != nullptr) *part2 = data;
    if (part2Bytes != nullptr) *part2Bytes = (count - (length - start)) * align;
  } else {
    *part1 = data + static_cast<K_SIZE_T>(start) * align;
    *part1Bytes = count * align;
    if (part2 != nullptr) *part2 = nullptr;
    if (part2Bytes != nullptr) *part2Bytes = 0;
  }
  return 0;
}

int UnlockSoundBuffer(SoundBuffer* b, void* part1, K_DWORD part1Bytes, void* part2, K_DWORD part2Bytes) {
  if (b == nullptr || !b->Valid) return -1;
  if (DirectSoundMode()) return K_FAILED(b->DsBuffer->Unlock(part1, part1Bytes, part2, part2Bytes)) ? -1 : 0;
  if (b->WaveData->WidenedCopy == nullptr) return 0;
  WidenSamples(b, static_cast<const K_BYTE*>(part1), part1Bytes);
  WidenSamples(b, static_cast<const K_BYTE*>(part2), part2Bytes);
  return 0;
}

int SetSoundBufferFrequency(SoundBuffer* b, int frequency) {
  if (b == nullptr || !b->Valid) return -1;
  b->Frequency = frequency == 0 ? -1 : frequency;
  if (MemoryOnly()) return 0;
  if (DirectSoundMode()) {
    b->DsBuffer->SetFrequency(b->Frequency == -1 ? 0u : static_cast<K_DWORD>(b->Frequency));
    return 0;
  }
  float ratio = 1.0f;
  if (b->Frequency != -1) {
    ratio = static_cast<float>(static_cast<K_UINT>(b->Frequency)) /
            static_cast<float>(static_cast<K_UINT>(b->Format.nSamplesPerSec));
  }
  b->Voice->SetFrequencyRatio(ratio, K_XAUDIO2_COMMIT_NOW);
  return 0;
}

int SetSoundBufferChannelVolume(SoundBuffer* b, int volume, int channel) {
  if (b == nullptr || !b->Valid) return -1;
  if (channel < 0 || channel >= kSoundChannelVolumes) return -1;
  b->Volume[channel] = volume;
  return ApplySoundBufferVolumePan(b);
}

int SetSoundBufferPan(SoundBuffer* b, int pan) {
  if (b == nullptr || !b->Valid) return -1;
  b->Pan = pan < -10000 ? -10000 : (pan > 10000 ? 10000 : pan);
  return ApplySoundBufferVolumePan(b);
}

int ApplySoundBufferVolumePan(SoundBuffer* b) {
  if (b == nullptr || !b->Valid) return -1;
  if (MemoryOnly()) return 0;
  if (DirectSoundMode()) return ApplyDirectSoundVolumePan(b);
  float gain[kSoundChannelVolumes];
  for (int i = 0; i < kSoundChannelVolumes; ++i)
    gain[i] = std::pow(10.0f, (static_cast<float>(b->Volume[i]) / 100.0f) / 20.0f);
  int channels = b->Format.nChannels > kSoundChannelVolumes ? kSoundChannelVolumes : b->Format.nChannels;
  if (channels <= 2) {
    if (b->Pan < 0) gain[1] *= std::pow(10.0f, (static_cast<float>(b->Pan) / 100.0f) / 20.0f);
    if (b->Pan > 0) gain[0] *= std::pow(10.0f, (static_cast<float>(-b->Pan) / 100.0f) / 20.0f);
  }
  b->Voice->SetChannelVolumes(static_cast<K_UINT>(b->VoiceChannels), gain, K_XAUDIO2_COMMIT_NOW);
  return 0;
}

int StepSoundBufferEffectOff(SoundBuffer* b) {
  if (b == nullptr || !b->Valid) return -1;
  if (MemoryOnly() || DirectSoundMode() || b->SubmixVoice == nullptr || b->EffectState == 0) return -1;
  if (b->Playing) return 0;
  int now = static_cast<int>(K_timeGetTime());
  if (b->EffectState == 1) {
    b->EffectState = 2;
    b->EffectStopTime = now;
    return 0;
  }
  // The millisecond tick wraps; the elapsed time is taken modulo 2^31.
  if (ElapsedMilliseconds(b->EffectStopTime, now) < 3000) return 0;
  b->EffectState = 0;
  b->SubmixVoice->DisableEffect(0, K_XAUDIO2_COMMIT_NOW);
  return -1;
}

float DecibelToGain(float decibel) { return std::pow(10.0f, decibel / 20.0f); }

float GainToDecibel(float gain) {
  if (gain == 0.0f) return -std::numeric_limits<float>::max();
  return 20.0f * std::log10(gain);
}

// ---- Creation ---------------------------------------------------------------------------------------------------

int SetUpSoundBuffer(SoundBuffer* b, const K_DSBUFFERDESC* description, SoundBuffer* source, int is3D) {
  if (b == nullptr || b->Valid) return -1;
  if (source == nullptr && (description == nullptr || description->lpwfxFormat == nullptr)) return -1;
  if (source != nullptr && !source->Valid) return -1;
  b->Is3D = is3D;
  b->WaveData = nullptr;
  b->Voice = nullptr;
  b->DsBuffer = nullptr;
  b->SubmixVoice = nullptr;
  b->ReverbEffect = nullptr;
  b->Callback = nullptr;
  b->EffectState = 0;
  b->EffectStopTime = 0;
  const K_WAVEFORMATEX& format = source != nullptr ? source->Format : *description->lpwfxFormat;
  K_WAVEFORMATEX voiceFormat = format;
  // More channels than the eight volumes, or no frame at all, cannot be played.
  if (format.nChannels == 0 || format.nChannels > kSoundChannelVolumes || format.nBlockAlign == 0) return -1;

  auto fail = [b]() {
    ReleaseBufferParts(b);
    return -1;
  };
  // A duplicate takes one more reference to its source's PCM; a new buffer gets a block of its own.
  auto takeWaveData = [b, source, description](int widenedCopy) {
    if (source != nullptr) {
      b->WaveData = source->WaveData;
      ++b->WaveData->ReferenceCount;
    } else {
      b->WaveData = AllocateWaveData(description->dwBufferBytes, widenedCopy);
    }
    return b->WaveData != nullptr;
  };

  if (MemoryOnly()) {
    if (!takeWaveData(0)) return fail();
    b->VoiceChannels = format.nChannels;
  } else if (SoundSystem.ForceDirectSound) {
    // A duplicate shares its source's data and starts with its volume, pan and frequency.
    K_HRESULT hr = source != nullptr
                       ? SoundSystem.DirectSoundDevice->DuplicateSoundBuffer(source->DsBuffer, &b->DsBuffer)
                       : SoundSystem.DirectSoundDevice->CreateSoundBuffer(description, &b->DsBuffer, nullptr);
    if (K_FAILED(hr) || b->DsBuffer == nullptr) {
      b->DsBuffer = nullptr;
      return fail();
    }
    b->VoiceChannels = format.nChannels;
  } else {
    if (is3D && !CreateReverbSubmix(b, format.nChannels)) return fail();
    int widened = 0;
    if (format.nChannels == 1 && !is3D) {
      voiceFormat.nChannels = 2;
      voiceFormat.nBlockAlign = static_cast<K_WORD>(format.wBitsPerSample * 2 / 8);
      voiceFormat.nAvgBytesPerSec = voiceFormat.nBlockAlign * voiceFormat.nSamplesPerSec;
      widened = 1;
    }
    b->VoiceChannels = voiceFormat.nChannels;
    if (!takeWaveData(widened)) return fail();
    b->Callback = new (std::nothrow) SOUNDBUFFER_CALLBACK;
    if (b->Callback == nullptr) return fail();
    b->Callback->Buffer = b;
    // A 3D voice sends through filters to the mastering voice and to its reverb submix.
    K_XAUDIO2_SEND_DESCRIPTOR sendList[2] = {{K_XAUDIO2_SEND_USEFILTER, MasteringVoice()},
                                             {K_XAUDIO2_SEND_USEFILTER, b->SubmixVoice}};
    K_XAUDIO2_VOICE_SENDS sends{2, sendList};
    if (K_FAILED(CreateSourceVoiceOnDevice(&b->Voice, &voiceFormat, b->Callback, is3D ? &sends : nullptr)) ||
        b->Voice == nullptr) {
      b->Voice = nullptr;
      return fail();
    }
  }

  b->Playing = 0;
  b->PlayPosition = 0;
  b->QueuedTo = 0;
  b->Loop = 0;
  b->Format = format;
  if (source != nullptr) {
    b->Pan = source->Pan;
    for (int i = 0; i < kSoundChannelVolumes; ++i) b->Volume[i] = source->Volume[i];
    b->Frequency = source->Frequency;
    b->Length = source->Length;
  } else {
    b->Pan = 0;
    for (int& v : b->Volume) v = 0;
    b->Frequency = -1;
    b->Length = static_cast<int>(description->dwBufferBytes / format.nBlockAlign);
  }
  b->Gain3D = 1.0f;
  b->Pan3D = 0.0f;
  if (is3D) {
    if (source != nullptr) {
      CopySoundBuffer3D(b, source);
    } else {
      SetSoundBuffer3DDefaults(b, format.nChannels);
    }
    b->Stale3D = 1;
  }
  b->Valid = 1;
  // A duplicate's voice takes over its source's volumes, pan and frequency.
  if (source != nullptr && !MemoryOnly()) {
    ApplySoundBufferVolumePan(b);
    SetSoundBufferFrequency(b, b->Frequency);
  }
  return 0;
}

// ---- Locked spans -------------------------------------------------------------------------------------------------

int LockStreamSpan(SoundBuffer* b, K_DWORD offset, K_DWORD bytes, LockedSpan* span) {
  void* p1 = nullptr;
  void* p2 = nullptr;
  K_DWORD b1 = 0;
  K_DWORD b2 = 0;
  if (LockSoundBuffer(b, offset, bytes, &p1, &b1, &p2, &b2) != 0) return -1;
  *span = {offset, p1, p2, b1, b2, 0, 0, b1, p2 != nullptr ? b2 : 0};
  return 0;
}

int UnlockStreamSpan(SoundBuffer* b, LockedSpan* span) {
  return UnlockSoundBuffer(b, span->Part1, span->Part1Bytes, span->Part2, span->Part2Bytes);
}

namespace {

// The part of a span still to be filled: part 1 while it has room, then part 2; false when both are full.
bool NextSpanPart(LockedSpan* span, K_BYTE** at, K_UINT** done, K_UINT** remaining) {
  if (span->Part1Remaining > 0) {
    *at = static_cast<K_BYTE*>(span->Part1) + span->Part1Done;
    *done = &span->Part1Done;
    *remaining = &span->Part1Remaining;
    return true;
  }
  if (span->Part2Remaining > 0) {
    *at = static_cast<K_BYTE*>(span->Part2) + span->Part2Done;
    *done = &span->Part2Done;
    *remaining = &span->Part2Remaining;
    return true;
  }
  return false;
}

}  // namespace

int WriteSilentSamples(SoundHandleRecord* r, LockedSpan* span, K_UINT n) {
  const int silence = r->Format.wBitsPerSample == 8 ? 0x80 : 0;
  while (n > 0) {
    K_BYTE* at = nullptr;
    K_UINT* done = nullptr;
    K_UINT* remaining = nullptr;
    if (!NextSpanPart(span, &at, &done, &remaining)) break;
    K_UINT k = n < *remaining ? n : *remaining;
    std::memset(at, silence, k);
    *done += k;
    *remaining -= k;
    n -= k;
  }
  return 0;
}

int PullConvertedPcm(LockedSpan* span, SoundConvertRecord* conversion, K_UINT n) {
  int total = 0;
  while (n > 0) {
    K_BYTE* at = nullptr;
    K_UINT* done = nullptr;
    K_UINT* remaining = nullptr;
    if (!NextSpanPart(span, &at, &done, &remaining)) break;
    K_UINT k = n < *remaining ? n : *remaining;
    int got = ConvertSoundBytes(conversion, at, static_cast<int>(k));
    if (got <= 0) break;
    *done += static_cast<K_UINT>(got);
    *remaining -= static_cast<K_UINT>(got);
    n -= static_cast<K_UINT>(got);
    total += got;
  }
  return total;
}
