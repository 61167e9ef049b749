// Audio family of the platform layer: the X3DAudio functions, exported by "XAudio2_8.dll" and "X3DAudio1_7.dll".
// The instance is set up now; the per-emitter calculation arrives with the 3D voices (sends and filters).
#pragma once

#include "Platform/KTypes.h"

inline constexpr int K_X3DAUDIO_HANDLE_BYTESIZE = 20;
using K_X3DAUDIO_HANDLE = K_BYTE[K_X3DAUDIO_HANDLE_BYTESIZE];

struct K_X3DAUDIO_VECTOR {
  float x;
  float y;
  float z;
};

struct K_X3DAUDIO_CONE {
  float InnerAngle;
  float OuterAngle;
  float InnerVolume;
  float OuterVolume;
  float InnerLPF;
  float OuterLPF;
  float InnerReverb;
  float OuterReverb;
};

struct K_X3DAUDIO_LISTENER {
  K_X3DAUDIO_VECTOR OrientFront;
  K_X3DAUDIO_VECTOR OrientTop;
  K_X3DAUDIO_VECTOR Position;
  K_X3DAUDIO_VECTOR Velocity;
  K_X3DAUDIO_CONE* pCone;
};

struct K_X3DAUDIO_EMITTER;      // defined with the 3D calculation
struct K_X3DAUDIO_DSP_SETTINGS;  // defined with the 3D calculation

inline constexpr float K_X3DAUDIO_SPEED_OF_SOUND = 343.5f;

// Fills the instance from the speaker mask and the speed of sound; E_INVALIDARG for a mask with no speaker, a speed
// below the smallest positive float or a null instance.
K_HRESULT K_X3DAudioInitialize(K_UINT speakerChannelMask, float speedOfSound, K_X3DAUDIO_HANDLE instance);
// Leaves the settings untouched: no 3D voice exists yet to use them.
void K_X3DAudioCalculate(const K_X3DAUDIO_HANDLE instance, const K_X3DAUDIO_LISTENER* listener,
                         const K_X3DAUDIO_EMITTER* emitter, K_UINT flags, K_X3DAUDIO_DSP_SETTINGS* settings);

using K_PFN_X3DAudioInitialize = decltype(&K_X3DAudioInitialize);
using K_PFN_X3DAudioCalculate = decltype(&K_X3DAudioCalculate);
