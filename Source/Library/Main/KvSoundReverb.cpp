// Sound: the 30 reverb presets in the I3DL2 form and their conversion to the reverb effect's native records of
// XAudio2 2.7 and 2.8. Part of the sound module (KvSound); start-up converts the table once.
#include <cmath>
#include <cstring>

#include "Library/Main/KvSoundInternal.h"

// The published I3DL2 room presets, typed in. Index 0 is the forest, the preset every 3D sound starts with.
// Fields: WetDryMix, Room, RoomHF, RoomRolloffFactor, DecayTime, DecayHFRatio, Reflections, ReflectionsDelay,
// Reverb, ReverbDelay, Diffusion, Density, HFReference.
const K_XAUDIO2FX_REVERB_I3DL2_PARAMETERS ReverbPresetsI3DL2[kReverbPresetCount] = {
    {100, -1000, -3300, 0, 1.49f, 0.54f, -2560, 0.162f, -613, 0.088f, 79, 100, 5000},     // 0 forest
    {100, -10000, 0, 0, 1.0f, 0.5f, -10000, 0.02f, -10000, 0.04f, 100, 100, 5000},       // 1 default
    {100, -1000, -100, 0, 1.49f, 0.83f, -2602, 0.007f, 200, 0.011f, 100, 100, 5000},     // 2 generic
    {100, -1000, -6000, 0, 0.17f, 0.10f, -1204, 0.001f, 207, 0.002f, 100, 100, 5000},    // 3 padded cell
    {100, -1000, -454, 0, 0.40f, 0.83f, -1646, 0.002f, 53, 0.003f, 100, 100, 5000},      // 4 room
    {100, -1000, -1200, 0, 1.49f, 0.54f, -370, 0.007f, 1030, 0.011f, 100, 60, 5000},     // 5 bathroom
    {100, -1000, -6000, 0, 0.50f, 0.10f, -1376, 0.003f, -1104, 0.004f, 100, 100, 5000},  // 6 living room
    {100, -1000, -300, 0, 2.31f, 0.64f, -711, 0.012f, 83, 0.017f, 100, 100, 5000},       // 7 stone room
    {100, -1000, -476, 0, 4.32f, 0.59f, -789, 0.020f, -289, 0.030f, 100, 100, 5000},     // 8 auditorium
    {100, -1000, -500, 0, 3.92f, 0.70f, -1230, 0.020f, -2, 0.029f, 100, 100, 5000},      // 9 concert hall
    {100, -1000, 0, 0, 2.91f, 1.30f, -602, 0.015f, -302, 0.022f, 100, 100, 5000},        // 10 cave
    {100, -1000, -698, 0, 7.24f, 0.33f, -1166, 0.020f, 16, 0.030f, 100, 100, 5000},      // 11 arena
    {100, -1000, -1000, 0, 10.05f, 0.23f, -602, 0.020f, 198, 0.030f, 100, 100, 5000},    // 12 hangar
    {100, -1000, -4000, 0, 0.30f, 0.10f, -1831, 0.002f, -1630, 0.030f, 100, 100, 5000},  // 13 carpeted hallway
    {100, -1000, -300, 0, 1.49f, 0.59f, -1219, 0.007f, 441, 0.011f, 100, 100, 5000},     // 14 hallway
    {100, -1000, -237, 0, 2.70f, 0.79f, -1214, 0.013f, 395, 0.020f, 100, 100, 5000},     // 15 stone corridor
    {100, -1000, -270, 0, 1.49f, 0.86f, -1204, 0.007f, -4, 0.011f, 100, 100, 5000},      // 16 alley
    {100, -1000, -800, 0, 1.49f, 0.67f, -2273, 0.007f, -2217, 0.011f, 50, 100, 5000},    // 17 city
    {100, -1000, -2500, 0, 1.49f, 0.21f, -2780, 0.300f, -2014, 0.100f, 27, 100, 5000},   // 18 mountains
    {100, -1000, -1000, 0, 1.49f, 0.83f, -10000, 0.061f, 500, 0.025f, 100, 100, 5000},   // 19 quarry
    {100, -1000, -2000, 0, 1.49f, 0.50f, -2466, 0.179f, -2514, 0.100f, 21, 100, 5000},   // 20 plain
    {100, -1000, 0, 0, 1.65f, 1.50f, -1363, 0.008f, -1153, 0.012f, 100, 100, 5000},      // 21 parking lot
    {100, -1000, -1000, 0, 2.81f, 0.14f, 429, 0.014f, 648, 0.021f, 80, 60, 5000},        // 22 sewer pipe
    {100, -1000, -4000, 0, 1.49f, 0.10f, -449, 0.007f, 1700, 0.011f, 100, 100, 5000},    // 23 underwater
    {100, -1000, -600, 0, 1.10f, 0.83f, -400, 0.005f, 500, 0.010f, 100, 100, 5000},      // 24 small room
    {100, -1000, -600, 0, 1.30f, 0.83f, -1000, 0.010f, -200, 0.020f, 100, 100, 5000},    // 25 medium room
    {100, -1000, -600, 0, 1.50f, 0.83f, -1600, 0.020f, -1000, 0.040f, 100, 100, 5000},   // 26 large room
    {100, -1000, -600, 0, 1.80f, 0.70f, -1300, 0.015f, -800, 0.030f, 100, 100, 5000},    // 27 medium hall
    {100, -1000, -600, 0, 1.80f, 0.70f, -2000, 0.030f, -1400, 0.060f, 100, 100, 5000},   // 28 large hall
    {100, -1000, -200, 0, 1.30f, 0.90f, 0, 0.002f, 0, 0.010f, 100, 75, 5000},            // 29 plate
};

// The I3DL2-to-native rule shared by both versions. The delays are scaled by 1000 in single precision, as the
// rule is published; RoomRolloffFactor has no native field.
template <typename Native>
static void ConvertReverbParams(const K_XAUDIO2FX_REVERB_I3DL2_PARAMETERS* in, Native* out) {
  out->RearDelay = 5;
  out->PositionLeft = 6;
  out->PositionRight = 6;
  out->PositionMatrixLeft = 27;
  out->PositionMatrixRight = 27;
  out->LowEQCutoff = 4;
  out->HighEQCutoff = 6;
  out->RoomSize = 100.0f;
  out->RoomFilterMain = static_cast<float>(in->Room) / 100.0f;
  out->RoomFilterHF = static_cast<float>(in->RoomHF) / 100.0f;
  if (in->DecayHFRatio >= 1.0f) {
    int i = static_cast<int>(-4.0 * std::log10(in->DecayHFRatio));
    if (i < -8) i = -8;
    out->LowEQGain = static_cast<K_BYTE>(i < 0 ? i + 8 : 8);
    out->HighEQGain = 8;
    out->DecayTime = in->DecayTime * in->DecayHFRatio;
  } else {
    int i = static_cast<int>(4.0 * std::log10(in->DecayHFRatio));
    if (i < -8) i = -8;
    out->LowEQGain = 8;
    out->HighEQGain = static_cast<K_BYTE>(i < 0 ? i + 8 : 8);
    out->DecayTime = in->DecayTime;
  }
  float reflectionsDelay = in->ReflectionsDelay * 1000.0f;
  if (reflectionsDelay >= 300.0f) reflectionsDelay = 299.0f;
  if (reflectionsDelay <= 1.0f) reflectionsDelay = 1.0f;
  out->ReflectionsDelay = static_cast<K_UINT>(reflectionsDelay);
  float reverbDelay = in->ReverbDelay * 1000.0f;
  if (reverbDelay >= 85.0f) reverbDelay = 84.0f;
  out->ReverbDelay = static_cast<K_BYTE>(reverbDelay);
  out->ReflectionsGain = static_cast<float>(in->Reflections) / 100.0f;
  out->ReverbGain = static_cast<float>(in->Reverb) / 100.0f;
  out->EarlyDiffusion = static_cast<K_BYTE>(15.0f * in->Diffusion / 100.0f);
  out->LateDiffusion = out->EarlyDiffusion;
  out->Density = in->Density;
  out->RoomFilterFreq = in->HFReference;
  out->WetDryMix = in->WetDryMix;
}

void ConvertReverbParams27(const K_XAUDIO2FX_REVERB_I3DL2_PARAMETERS* preset, K_XAUDIO2FX_REVERB_PARAMETERS_27* out) {
  ConvertReverbParams(preset, out);
}

void ConvertReverbParams28(const K_XAUDIO2FX_REVERB_I3DL2_PARAMETERS* preset, K_XAUDIO2FX_REVERB_PARAMETERS* out) {
  ConvertReverbParams(preset, out);
  out->DisableLateField = 0;
}
