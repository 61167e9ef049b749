// Audio family of the platform layer: the reverb effect's parameter records and the class of the version 2.7 reverb.
// The effect object (KAudioReverb.h) is made by CreateAudioReverb of "XAudio2_8.dll" (56-byte record) or as the COM
// class K_CLSID_AudioReverb_27 of "xaudio2_7.dll" (52-byte record), and placed in a submix voice's effect chain.
#pragma once

#include "Platform/KTypes.h"

// The room description in the I3DL2 form (levels in 1/100 dB, times in seconds).
struct K_XAUDIO2FX_REVERB_I3DL2_PARAMETERS {
  float WetDryMix;
  K_INT Room;
  K_INT RoomHF;
  float RoomRolloffFactor;
  float DecayTime;
  float DecayHFRatio;
  K_INT Reflections;
  float ReflectionsDelay;
  K_INT Reverb;
  float ReverbDelay;
  float Diffusion;
  float Density;
  float HFReference;
};

// The effect's native record of version 2.7 (52 bytes).
struct K_XAUDIO2FX_REVERB_PARAMETERS_27 {
  float WetDryMix;
  K_UINT ReflectionsDelay;
  K_BYTE ReverbDelay;
  K_BYTE RearDelay;
  K_BYTE PositionLeft;
  K_BYTE PositionRight;
  K_BYTE PositionMatrixLeft;
  K_BYTE PositionMatrixRight;
  K_BYTE EarlyDiffusion;
  K_BYTE LateDiffusion;
  K_BYTE LowEQGain;
  K_BYTE LowEQCutoff;
  K_BYTE HighEQGain;
  K_BYTE HighEQCutoff;
  float RoomFilterFreq;
  float RoomFilterMain;
  float RoomFilterHF;
  float ReflectionsGain;
  float ReverbGain;
  float DecayTime;
  float Density;
  float RoomSize;
};
static_assert(sizeof(K_XAUDIO2FX_REVERB_PARAMETERS_27) == 52, "the 2.7 reverb record is 52 bytes");

// Version 2.8: the same fields and one more 32-bit field (56 bytes).
struct K_XAUDIO2FX_REVERB_PARAMETERS {
  float WetDryMix;
  K_UINT ReflectionsDelay;
  K_BYTE ReverbDelay;
  K_BYTE RearDelay;
  K_BYTE PositionLeft;
  K_BYTE PositionRight;
  K_BYTE PositionMatrixLeft;
  K_BYTE PositionMatrixRight;
  K_BYTE EarlyDiffusion;
  K_BYTE LateDiffusion;
  K_BYTE LowEQGain;
  K_BYTE LowEQCutoff;
  K_BYTE HighEQGain;
  K_BYTE HighEQCutoff;
  float RoomFilterFreq;
  float RoomFilterMain;
  float RoomFilterHF;
  float ReflectionsGain;
  float ReverbGain;
  float DecayTime;
  float Density;
  float RoomSize;
  K_BOOL DisableLateField;
};
static_assert(sizeof(K_XAUDIO2FX_REVERB_PARAMETERS) == 56, "the 2.8 reverb record is 56 bytes");

inline constexpr K_CLSID K_CLSID_AudioReverb_27 = {0x4B3C1A62, 0x7D21, 0x4E7A, {0x9A, 0x11, 0x27, 0x00, 0x4B, 0x56, 0x41, 0x10}};

// Ranges of the native record's fields; SetEffectParameters refuses a record with any field outside them.
inline constexpr float K_XAUDIO2FX_REVERB_MIN_WET_DRY_MIX = 0.0f;
inline constexpr float K_XAUDIO2FX_REVERB_MAX_WET_DRY_MIX = 100.0f;
inline constexpr K_UINT K_XAUDIO2FX_REVERB_MAX_REFLECTIONS_DELAY = 300;  // ms
inline constexpr K_BYTE K_XAUDIO2FX_REVERB_MAX_REVERB_DELAY = 85;        // ms
inline constexpr K_BYTE K_XAUDIO2FX_REVERB_MAX_REAR_DELAY = 5;           // ms
inline constexpr K_BYTE K_XAUDIO2FX_REVERB_MAX_POSITION = 30;
inline constexpr K_BYTE K_XAUDIO2FX_REVERB_MAX_DIFFUSION = 15;
inline constexpr K_BYTE K_XAUDIO2FX_REVERB_MAX_LOW_EQ_GAIN = 12;
inline constexpr K_BYTE K_XAUDIO2FX_REVERB_MAX_LOW_EQ_CUTOFF = 9;
inline constexpr K_BYTE K_XAUDIO2FX_REVERB_MAX_HIGH_EQ_GAIN = 8;
inline constexpr K_BYTE K_XAUDIO2FX_REVERB_MAX_HIGH_EQ_CUTOFF = 14;
inline constexpr float K_XAUDIO2FX_REVERB_MIN_ROOM_FILTER_FREQ = 20.0f;  // Hz
inline constexpr float K_XAUDIO2FX_REVERB_MAX_ROOM_FILTER_FREQ = 20000.0f;
inline constexpr float K_XAUDIO2FX_REVERB_MIN_ROOM_FILTER_MAIN = -100.0f;  // dB
inline constexpr float K_XAUDIO2FX_REVERB_MIN_ROOM_FILTER_HF = -100.0f;
inline constexpr float K_XAUDIO2FX_REVERB_MIN_GAIN = -100.0f;  // reflections and reverb, dB
inline constexpr float K_XAUDIO2FX_REVERB_MAX_GAIN = 20.0f;
inline constexpr float K_XAUDIO2FX_REVERB_MIN_DECAY_TIME = 0.1f;  // s
inline constexpr float K_XAUDIO2FX_REVERB_MAX_DENSITY = 100.0f;   // %
inline constexpr float K_XAUDIO2FX_REVERB_MIN_ROOM_SIZE = 1.0f;   // feet
inline constexpr float K_XAUDIO2FX_REVERB_MAX_ROOM_SIZE = 100.0f;
