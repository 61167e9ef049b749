// Audio family of the platform layer: the sample-format record shared by the sound buffers, the codecs and the
// engine's conversion to PCM.
#pragma once

#include "Platform/KTypes.h"

// The 18-byte format record as stored in files and handed between modules: packed, fields in this order. Readers of
// outside data fill it field by field from little-endian bytes, never by laying it over the bytes.
#pragma pack(push, 1)
struct K_WAVEFORMATEX {
  K_WORD wFormatTag;
  K_WORD nChannels;
  K_DWORD nSamplesPerSec;
  K_DWORD nAvgBytesPerSec;
  K_WORD nBlockAlign;
  K_WORD wBitsPerSample;
  K_WORD cbSize;
};
#pragma pack(pop)
static_assert(sizeof(K_WAVEFORMATEX) == 18, "the format record is 18 bytes");

inline constexpr K_WORD K_WAVE_FORMAT_PCM = 1;
inline constexpr K_WORD K_WAVE_FORMAT_IEEE_FLOAT = 3;
