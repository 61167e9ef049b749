// The sound benchmarks' fixtures: an Ogg Vorbis file made by the fixture encoder, decoded by the engine's own
// conversion into 16-bit PCM, and engine sound buffers playing such sounds in a loop.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "Library/Main/KvFile.h"
#include "Library/Main/KvMemory.h"
#include "Library/Main/KvSoundConvert.h"
#include "Library/Main/KvSoundInternal.h"
#include "OggFixture.h"

inline std::vector<std::int16_t> DecodeStereoFixture(int frames) {
  auto file = EncodeOggVorbisFixture({{2, 44100, frames}});
  MemoryStream* memory = CreateMemoryStream(file.data(), static_cast<int>(file.size()));
  DataStream stream{*GetMemoryStreamFunctions(), memory};
  auto* conversion = new SoundConvertRecord;
  OpenSoundConversion(conversion, &stream, 0, 2, 0);
  K_WAVEFORMATEX format{};
  void* pcm = nullptr;
  int size = 0;
  ConvertWholeSound(conversion, &format, &pcm, &size);
  CloseConversion(conversion);
  delete conversion;
  CloseMemoryStream(memory);
  std::vector<std::int16_t> samples(static_cast<std::size_t>(size) / 2);
  std::memcpy(samples.data(), pcm, static_cast<std::size_t>(size));
  FreeMemory(pcm);
  return samples;
}

// Four decoded stereo sounds of different lengths, shared round-robin by the voices of a benchmark.
inline const std::vector<std::vector<std::int16_t>>& DecodedBenchSounds() {
  static const std::vector<std::vector<std::int16_t>> sounds = [] {
    std::vector<std::vector<std::int16_t>> out;
    for (int frames : {44100, 52000, 61000, 70001}) out.push_back(DecodeStereoFixture(frames));
    return out;
  }();
  return sounds;
}

// `count` engine sound buffers started looping, the sounds taken round-robin; the sound system must be running.
inline std::vector<SoundBuffer*> StartLoopingBuffers(int count) {
  const auto& sounds = DecodedBenchSounds();
  std::vector<SoundBuffer*> buffers;
  for (int v = 0; v < count; ++v) {
    const auto& s = sounds[static_cast<std::size_t>(v) % sounds.size()];
    K_WAVEFORMATEX f{K_WAVE_FORMAT_PCM, 2, 44100, 44100 * 4, 4, 16, 0};
    K_DSBUFFERDESC desc{36, 0x80E2, static_cast<K_DWORD>(s.size() * 2), 0, &f, {}};
    auto* b = static_cast<SoundBuffer*>(KV_ALLOC_ZEROED(static_cast<int>(sizeof(SoundBuffer))));
    SetUpSoundBuffer(b, &desc, nullptr, 0);
    std::memcpy(b->WaveData->Data, s.data(), s.size() * 2);
    StartSoundBuffer(b, 1);
    buffers.push_back(b);
  }
  return buffers;
}

inline void DestroyBuffers(std::vector<SoundBuffer*>& buffers) {
  for (SoundBuffer* b : buffers) {
    DestroySoundBuffer(b);
    FreeMemory(b);
  }
  buffers.clear();
}
