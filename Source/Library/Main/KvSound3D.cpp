// Sound: 3D output of a buffer. On XAudio2 the platform's X3DAudio gives the speaker matrix, the Doppler ratio,
// the low-pass filters and the reverb level of the buffer's two sends; on DirectSound the engine's own model gives
// a gain and a left/right pan from the distance within the audible radius and the listener's cone.
//
// The own model's two corner cases: a source at the listener has distance gain 1, the cone's inner volume and pan
// 0 (it has no direction); a radius of 0 or less hears nothing (gain 0). The cosine is held to [-1, 1] before its
// arc cosine, so rounding never makes the angle NaN.
#include <cmath>
#include <cstring>

#include "Library/Main/KvSoundInternal.h"

namespace {

constexpr float kPi = 3.14159265358979f;

// The curves every 3D buffer shares: volume falls linearly to the radius, the low-frequency send falls by a
// quarter of it, the reverb rises to three quarters and then falls.
K_X3DAUDIO_DISTANCE_CURVE_POINT kVolumePoints[] = {{0.0f, 1.0f}, {1.0f, 0.0f}};
K_X3DAUDIO_DISTANCE_CURVE_POINT kLfePoints[] = {{0.0f, 1.0f}, {0.25f, 0.0f}, {1.0f, 0.0f}};
K_X3DAUDIO_DISTANCE_CURVE_POINT kReverbPoints[] = {{0.0f, 0.5f}, {0.75f, 1.0f}, {1.0f, 0.0f}};
K_X3DAUDIO_DISTANCE_CURVE kVolumeCurve = {kVolumePoints, 2};
K_X3DAUDIO_DISTANCE_CURVE kLfeCurve = {kLfePoints, 3};
K_X3DAUDIO_DISTANCE_CURVE kReverbCurve = {kReverbPoints, 3};

bool Near(const K_X3DAUDIO_VECTOR& a, const Vector3& b) {
  return std::fabs(a.x - b.x) < 0.001f && std::fabs(a.y - b.y) < 0.001f && std::fabs(a.z - b.z) < 0.001f;
}

bool IsPlaying(SoundBuffer* b) {
  K_DWORD status = 0;
  return GetSoundBufferStatus(b, &status) == 0 && (status & 1) != 0;
}

// Step 4 of the setters: a playing buffer follows at once.
int AfterChange(SoundBuffer* b) {
  b->Stale3D = 1;
  if (b->Valid && b->Is3D && IsPlaying(b)) RecomputeSound3DOutput(b);
  return 0;
}

float Dot(const Vector3& a, const Vector3& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }

void RecomputeOwnModel(SoundBuffer* b) {
  const SoundSystemState& s = SoundSystem;
  Vector3 d{b->OwnPosition.x - s.OwnListenerPosition.x, b->OwnPosition.y - s.OwnListenerPosition.y,
            b->OwnPosition.z - s.OwnListenerPosition.z};
  float l = GetVectorLength(d.x, d.y, d.z);
  float gain = 0.0f;
  float cone = s.OwnConeInnerVolume;
  float pan = 0.0f;
  if (b->Radius > 0.0f && !(b->Radius < l)) gain = 1.0f - l / b->Radius;
  if (l > 0.0f) {
    Vector3 n{d.x / l, d.y / l, d.z / l};
    float c = Dot(s.OwnListenerFront, n);
    c = c > 1.0f ? 1.0f : (c < -1.0f ? -1.0f : c);
    float a = 2.0f * AcosFloat(c);
    if (a < s.OwnConeInnerAngle) {
      cone = s.OwnConeInnerVolume;
    } else if (a > s.OwnConeOuterAngle) {
      cone = s.OwnConeOuterVolume;
    } else {
      cone = s.OwnConeInnerVolume + (s.OwnConeOuterVolume - s.OwnConeInnerVolume) * (a - s.OwnConeInnerAngle) /
                                        (s.OwnConeOuterAngle - s.OwnConeInnerAngle);
    }
    pan = Dot(s.OwnListenerSide, n);
    pan = pan < -0.8f ? -0.8f : (pan > 0.8f ? 0.8f : pan);
  }
  b->Gain3D = gain * cone;
  b->Pan3D = pan;
  ApplySoundBufferVolumePan(b);
}

void RecomputeX3DAudio(SoundBuffer* b) {
  K_UINT flags = K_X3DAUDIO_CALCULATE_MATRIX | K_X3DAUDIO_CALCULATE_LPF_DIRECT | K_X3DAUDIO_CALCULATE_LPF_REVERB |
                 K_X3DAUDIO_CALCULATE_REVERB | K_X3DAUDIO_CALCULATE_DOPPLER;
  if (SoundSystem.SpeakerChannelMask & K_SPEAKER_LOW_FREQUENCY) flags |= K_X3DAUDIO_CALCULATE_REDIRECT_TO_LFE;
  float matrix[256] = {};
  K_X3DAUDIO_DSP_SETTINGS settings{};
  K_UINT channels = b->Format.nChannels;
  K_UINT speakers = static_cast<K_UINT>(SoundSystem.SpeakerChannelCount);
  settings.pMatrixCoefficients = matrix;
  settings.SrcChannelCount = channels;
  settings.DstChannelCount = speakers;
  if (SoundSystem.X3DAudioCalculateEntry == nullptr || b->Voice == nullptr || channels * speakers > 256) return;
  SoundSystem.X3DAudioCalculateEntry(SoundSystem.X3DInstance, &SoundSystem.Listener, &b->Emitter, flags, &settings);
  K_XAUDIO2_FILTER_PARAMETERS direct{K_LowPassFilter, 2.0f * std::sin(kPi / 6.0f * settings.LPFDirectCoefficient),
                                     1.0f};
  K_XAUDIO2_FILTER_PARAMETERS reverb{K_LowPassFilter, 2.0f * std::sin(kPi / 6.0f * settings.LPFReverbCoefficient),
                                     1.0f};
  K_IXAudio2Voice* master = SoundSystem.MasteringVoice28 != nullptr
                                ? static_cast<K_IXAudio2Voice*>(SoundSystem.MasteringVoice28)
                                : SoundSystem.MasteringVoice27;
  b->Voice->SetFrequencyRatio(settings.DopplerFactor, K_XAUDIO2_COMMIT_NOW);
  b->Voice->SetOutputMatrix(master, channels, speakers, matrix, K_XAUDIO2_COMMIT_NOW);
  for (K_UINT i = 0; i < channels * channels; ++i) matrix[i] = settings.ReverbLevel;
  if (b->SubmixVoice != nullptr) b->Voice->SetOutputMatrix(b->SubmixVoice, channels, channels, matrix, K_XAUDIO2_COMMIT_NOW);
  b->Voice->SetOutputFilterParameters(master, &direct, K_XAUDIO2_COMMIT_NOW);
  if (b->SubmixVoice != nullptr) b->Voice->SetOutputFilterParameters(b->SubmixVoice, &reverb, K_XAUDIO2_COMMIT_NOW);
}

}  // namespace

void SetSoundBuffer3DDefaults(SoundBuffer* b, int channels) {
  b->EmitterCone = {0.0f, 0.0f, 0.0f, 1.0f, 0.0f, 1.0f, 0.0f, 1.0f};
  for (float& a : b->ChannelAzimuths) a = 0.0f;
  K_X3DAUDIO_EMITTER& e = b->Emitter;
  e = {};
  e.pCone = &b->EmitterCone;
  e.OrientFront = {0, 0, 1};
  e.OrientTop = {0, 1, 0};
  e.InnerRadius = 2.0f;
  e.InnerRadiusAngle = kPi / 4.0f;
  e.ChannelCount = static_cast<K_UINT>(channels);
  e.ChannelRadius = 0.1f;
  e.pChannelAzimuths = b->ChannelAzimuths;
  e.pVolumeCurve = &kVolumeCurve;
  e.pLFECurve = &kLfeCurve;
  e.pReverbCurve = &kReverbCurve;
  e.CurveDistanceScaler = 14.0f;
  e.DopplerScaler = 1.0f;
  b->OwnPosition = {0, 0, 0};
  b->OwnFront = {0, 0, 1};
  b->OwnTop = {0, 1, 0};
  b->OwnVelocity = {0, 0, 0};
  b->ConeInnerAngle = b->EmitterCone.InnerAngle;
  b->ConeOuterAngle = b->EmitterCone.OuterAngle;
  b->ConeInnerVolume = b->EmitterCone.InnerVolume;
  b->ConeOuterVolume = b->EmitterCone.OuterVolume;
  b->Radius = 14.0f;
}

void CopySoundBuffer3D(SoundBuffer* b, const SoundBuffer* source) {
  b->EmitterCone = source->EmitterCone;
  std::memcpy(b->ChannelAzimuths, source->ChannelAzimuths, sizeof b->ChannelAzimuths);
  b->Emitter = source->Emitter;
  // The copy's pointers aim at its own cone and azimuths, never at its source's.
  b->Emitter.pCone = &b->EmitterCone;
  b->Emitter.pChannelAzimuths = b->ChannelAzimuths;
  b->OwnPosition = source->OwnPosition;
  b->OwnFront = source->OwnFront;
  b->OwnTop = source->OwnTop;
  b->OwnVelocity = source->OwnVelocity;
  b->ConeInnerAngle = source->ConeInnerAngle;
  b->ConeOuterAngle = source->ConeOuterAngle;
  b->ConeInnerVolume = source->ConeInnerVolume;
  b->ConeOuterVolume = source->ConeOuterVolume;
  b->Radius = source->Radius;
}

int SetSoundBuffer3DPosition(SoundBuffer* b, const Vector3* position) {
  if (b == nullptr || !b->Is3D || position == nullptr) return -1;
  if (Near(b->Emitter.Position, *position)) return 0;
  b->Emitter.Position = {position->x, position->y, position->z};
  b->OwnPosition = *position;
  return AfterChange(b);
}

int SetSoundBuffer3DRadius(SoundBuffer* b, float radius) {
  if (b == nullptr || !b->Is3D) return -1;
  if (std::fabs(b->Emitter.CurveDistanceScaler - radius) < 0.001f) return 0;
  b->Emitter.CurveDistanceScaler = radius;
  b->Radius = radius;
  return AfterChange(b);
}

int SetSoundBuffer3DVelocity(SoundBuffer* b, const Vector3* velocity) {
  if (b == nullptr || !b->Is3D || velocity == nullptr) return -1;
  if (Near(b->Emitter.Velocity, *velocity)) return 0;
  b->Emitter.Velocity = {velocity->x, velocity->y, velocity->z};
  b->OwnVelocity = *velocity;
  return AfterChange(b);
}

void RecomputeSound3DOutput(SoundBuffer* b) {
  if (b == nullptr) return;
  if (!SoundSystem.MemoryOnly) {
    if (SoundSystem.ForceDirectSound) {
      RecomputeOwnModel(b);
    } else {
      RecomputeX3DAudio(b);
    }
  }
  b->Stale3D = 0;
}
