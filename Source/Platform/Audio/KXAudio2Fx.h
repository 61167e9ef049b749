// Audio family of the platform layer: the reverb effect's parameter records. The effect object itself arrives with
// the submix voices; until then CreateAudioReverb fails.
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
