// Audio family of the platform layer: the X3DAudio functions, exported by "XAudio2_8.dll" and "X3DAudio1_7.dll".
//
// The calculation, for a listener and an emitter (left-handed: the listener's right is top x front):
//   distance  d = |emitter - listener|; curves are read at d / CurveDistanceScaler, piece-wise linear between
//             their points and flat past the ends. Null curves take these defaults: volume 1 up to 1 and 1 / x past
//             it; low-frequency the volume curve; direct low-pass (0, 1) (1, 0.75); reverb low-pass a flat 0.75;
//             reverb (0, 1) (1, 0).
//   cones     the listener's cone by the angle between its front and the emitter's direction, the emitter's by the
//             angle between its front and the listener's direction. Inside half the inner angle the inner values
//             hold, past half the outer angle the outer ones, linear in between. Volume and reverb values scale;
//             low-pass values are subtracted from the coefficient (which stays in [0, 1]). A cone whose outer
//             angle is 0 covers no direction and is left out.
//   panning   each emitter channel sits ChannelRadius from the emitter at its azimuth (turned with the emitter's
//             front; one channel sits at the emitter). Its azimuth seen from the listener (0 ahead, pi/2 right)
//             is panned at constant power between the two speakers of the mask around it (the front pair
//             only: by the sine of the azimuth). Within InnerRadius the sound spreads evenly over every speaker
//             but the low-frequency one, fully at the listener; a channel at the listener is taken as ahead.
//             With X3DAUDIO_CALCULATE_REDIRECT_TO_LFE and a low-frequency speaker in the mask, each channel also
//             sends the low-frequency curve's level, scaled like the volume, to it.
//   Doppler   u = the unit direction from listener to emitter; factor = (c + Vl.u x s) / (c + Ve.u x s) with c
//             the speed of sound and s the DopplerScaler, each velocity term held within +-(c / 2): above 1 as
//             they approach, below 1 as they part, 1 at the listener.
// Matrix entries are destination-major: source channel s into speaker d at [d x SrcChannelCount + s]. The result
// is deterministic; non-finite inputs give a silent, finite result (matrix 0, coefficients 1, reverb 0,
// Doppler 1).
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

struct K_X3DAUDIO_DISTANCE_CURVE_POINT {
  float Distance;  // normalised: distance / CurveDistanceScaler, from 0 upwards
  float DSPSetting;
};
struct K_X3DAUDIO_DISTANCE_CURVE {
  K_X3DAUDIO_DISTANCE_CURVE_POINT* pPoints;  // in ascending distance
  K_UINT PointCount;
};

struct K_X3DAUDIO_EMITTER {
  K_X3DAUDIO_CONE* pCone;  // null: omnidirectional
  K_X3DAUDIO_VECTOR OrientFront;
  K_X3DAUDIO_VECTOR OrientTop;
  K_X3DAUDIO_VECTOR Position;
  K_X3DAUDIO_VECTOR Velocity;
  float InnerRadius;
  float InnerRadiusAngle;
  K_UINT ChannelCount;
  float ChannelRadius;
  float* pChannelAzimuths;  // ChannelCount azimuths, radians
  K_X3DAUDIO_DISTANCE_CURVE* pVolumeCurve;
  K_X3DAUDIO_DISTANCE_CURVE* pLFECurve;
  K_X3DAUDIO_DISTANCE_CURVE* pLPFDirectCurve;
  K_X3DAUDIO_DISTANCE_CURVE* pLPFReverbCurve;
  K_X3DAUDIO_DISTANCE_CURVE* pReverbCurve;
  float CurveDistanceScaler;
  float DopplerScaler;
};

struct K_X3DAUDIO_DSP_SETTINGS {
  float* pMatrixCoefficients;  // SrcChannelCount x DstChannelCount
  float* pDelayTimes;          // optional: DstChannelCount, left 0
  K_UINT SrcChannelCount;
  K_UINT DstChannelCount;
  float LPFDirectCoefficient;
  float LPFReverbCoefficient;
  float ReverbLevel;
  float DopplerFactor;
  float EmitterToListenerAngle;
  float EmitterToListenerDistance;
  float EmitterVelocityComponent;
  float ListenerVelocityComponent;
};

inline constexpr K_UINT K_X3DAUDIO_CALCULATE_MATRIX = 0x1;
inline constexpr K_UINT K_X3DAUDIO_CALCULATE_DELAY = 0x2;
inline constexpr K_UINT K_X3DAUDIO_CALCULATE_LPF_DIRECT = 0x4;
inline constexpr K_UINT K_X3DAUDIO_CALCULATE_LPF_REVERB = 0x8;
inline constexpr K_UINT K_X3DAUDIO_CALCULATE_REVERB = 0x10;
inline constexpr K_UINT K_X3DAUDIO_CALCULATE_DOPPLER = 0x20;
inline constexpr K_UINT K_X3DAUDIO_CALCULATE_EMITTER_ANGLE = 0x40;
inline constexpr K_UINT K_X3DAUDIO_CALCULATE_REDIRECT_TO_LFE = 0x20000;

inline constexpr K_DWORD K_SPEAKER_FRONT_CENTER = 0x4;
inline constexpr K_DWORD K_SPEAKER_LOW_FREQUENCY = 0x8;
inline constexpr K_DWORD K_SPEAKER_BACK_LEFT = 0x10;
inline constexpr K_DWORD K_SPEAKER_BACK_RIGHT = 0x20;
inline constexpr K_DWORD K_SPEAKER_SIDE_LEFT = 0x200;
inline constexpr K_DWORD K_SPEAKER_SIDE_RIGHT = 0x400;

inline constexpr float K_X3DAUDIO_SPEED_OF_SOUND = 343.5f;

// Fills the instance from the speaker mask and the speed of sound; E_INVALIDARG for a mask with no speaker, a speed
// below the smallest positive float or a null instance.
K_HRESULT K_X3DAudioInitialize(K_UINT speakerChannelMask, float speedOfSound, K_X3DAUDIO_HANDLE instance);
// Fills the settings the flags ask for (see above); nothing for a null argument or an instance not initialised.
void K_X3DAudioCalculate(const K_X3DAUDIO_HANDLE instance, const K_X3DAUDIO_LISTENER* listener,
                         const K_X3DAUDIO_EMITTER* emitter, K_UINT flags, K_X3DAUDIO_DSP_SETTINGS* settings);

using K_PFN_X3DAudioInitialize = decltype(&K_X3DAudioInitialize);
using K_PFN_X3DAudioCalculate = decltype(&K_X3DAudioCalculate);
