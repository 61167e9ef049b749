// The sound benchmarks' fixtures: an Ogg Vorbis file made by the fixture encoder, decoded by the engine's own
// conversion into 16-bit PCM.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "Library/Main/KvFile.h"
#include "Library/Main/KvMemory.h"
#include "Library/Main/KvSoundConvert.h"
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
