// The device's blend and texture-stage set-up: the blend modes as device factors, the fixed-function stage
// set-ups of every stage kind with and without a blend graphic, and the description a draw sends.
#pragma once

#include <cstdint>

#include "Library/Main/KvGraphicsDevice.h"
#include "Library/Main/KvGraphicsInternal.h"

inline constexpr int kStageSetupCount = 336;
inline constexpr int kDescriptionStages = 12;

// One row of the blend modes: -1 in a factor leaves it alone (blending is off in those rows).
struct BlendModeRow {
  int DestBlend, SrcBlend, StageKind, BlendOp, AlphaBlend;
};
extern const BlendModeRow BlendModeTable[kBlendModeCount];

// One fixed-function texture stage; -1 in every field after the texture leaves that state alone. In a set-up
// table entry the first stage's texture field holds the number of stages the entry uses.
struct TextureStageSetting {
  void* Texture;
  int TexCoordIndex;
  int ResultTemp;
  std::int16_t AlphaArg1, AlphaArg2, AlphaOp, ColorArg1, ColorArg2, ColorOp;
};

// A whole blend and stage description. The six blend factors and operations take -1 to leave them alone, and
// so do the alpha reference and function.
struct DeviceBlendInfo {
  int AlphaTest, AlphaRef, AlphaFunc, AlphaBlend, SeparateAlphaBlend;
  K_D3DCOLOR TextureFactor;
  int SrcBlend, DestBlend, BlendOp, SrcBlendAlpha, DestBlendAlpha, BlendOpAlpha;
  int StageCount;
  TextureStageSetting Stages[kDescriptionStages];
};

// Makes `info` the description of every draw until it is dropped with NULL (sent at once; its textures are
// graphic handles); userShaderMode sends no stage operation or pixel shader. 0.
int SetUserBlendInfo(const DeviceBlendInfo* info, int userShaderMode);

// Forgets every state the set-up sent to the device, which is being released: the next device, wherever the
// allocator puts it, is sent each of them again.
void ForgetSentStageStates();

// Indexed by ((k * 16 + g * 4 + c * 2 + a) * 3 + z); entries no draw can select are zero.
extern const TextureStageSetting (&TextureStageSetupTable)[kStageSetupCount][kDescriptionStages];
inline constexpr int StageSetupIndex(int k, int g, int c, int a, int z) { return ((k * 16 + g * 4 + c * 2 + a) * 3 + z); }

// The 8x8 white graphic that untextured draws of stage kinds 3 and 6 sample; -1 until made, again after it is
// deleted (device loss, graphics end).
extern int WhiteStageGraphic;
// Its texture, made on first need; NULL when it cannot be made.
K_IDirect3DTexture9* WhiteStageTexture();

// The colour of the same hue and saturation at full brightness.
void ComputeMaxBrightnessColor(int red, int green, int blue, std::uint8_t* outRed, std::uint8_t* outGreen,
                               std::uint8_t* outBlue);
