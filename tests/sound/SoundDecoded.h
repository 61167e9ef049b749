// The PCM the engine's conversion makes of a sound file: the oracle of every mixed-output comparison.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "Library/Main/KvFile.h"
#include "Library/Main/KvMemory.h"
#include "Library/Main/KvSoundConvert.h"

struct DecodedSound {
  int Channels = 0;
  std::vector<std::int16_t> Samples;
  int Frames() const { return static_cast<int>(Samples.size()) / Channels; }
  // Sample `channel` of `frame` as the mixer reads it; a mono sound gives the same on both sides.
  float At(int frame, int channel) const {
    int c = Channels == 1 ? 0 : channel;
    return Samples[static_cast<std::size_t>(frame) * Channels + c] / 32768.0f;
  }
};

inline DecodedSound Decode(const std::vector<unsigned char>& file) {
  DecodedSound d;
  MemoryStream* memory = CreateMemoryStream(file.data(), static_cast<int>(file.size()));
  DataStream stream{*GetMemoryStreamFunctions(), memory};
  auto conversion = std::make_unique<SoundConvertRecord>();
  EXPECT_EQ(0, OpenSoundConversion(conversion.get(), &stream, 0, 2, 0));
  K_WAVEFORMATEX format{};
  void* pcm = nullptr;
  int size = 0;
  EXPECT_EQ(0, ConvertWholeSound(conversion.get(), &format, &pcm, &size));
  CloseConversion(conversion.get());
  CloseMemoryStream(memory);
  d.Channels = format.nChannels;
  d.Samples.resize(static_cast<std::size_t>(size) / 2);
  std::memcpy(d.Samples.data(), pcm, static_cast<std::size_t>(size));
  FreeMemory(pcm);
  return d;
}
