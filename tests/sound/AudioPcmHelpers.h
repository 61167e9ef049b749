// Helpers of the mixer and sound buffer tests: a PCM format of a given shape, and passes rendered by hand from the
// manual-render mastering voice.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "Platform/Audio/KAudioMixer.h"
#include "Platform/Audio/KAudioTest.h"
#include "Platform/Audio/KWaveFormat.h"

// Integer PCM of `channels` channels of `bits` bits at `rate` frames a second.
inline K_WAVEFORMATEX Pcm(int channels, int bits, K_DWORD rate = 44100) {
  K_WAVEFORMATEX f{};
  f.wFormatTag = K_WAVE_FORMAT_PCM;
  f.nChannels = static_cast<K_WORD>(channels);
  f.nSamplesPerSec = rate;
  f.wBitsPerSample = static_cast<K_WORD>(bits);
  f.nBlockAlign = static_cast<K_WORD>(channels * bits / 8);
  f.nAvgBytesPerSec = f.nBlockAlign * rate;
  return f;
}

// `passes` passes of stereo frames (left, right) from the manual-render mastering voice.
inline std::vector<float> Render(unsigned passes) {
  std::vector<float> out(passes * K_AUDIO_PASS_FRAMES * 2);
  EXPECT_TRUE(K_TestRenderAudioPasses(passes, out.data()));
  return out;
}
