// The blend and texture-stage set-up of a device draw: the blend row of the draw settings' mode, the
// fixed-function stages that give each stage kind its colour and alpha (with and without a blend graphic), the
// border ramp of border blending, and the sending of the whole description through a cache of what the device
// holds. Between the tiles of one graphic only the textures change, so only they are bound again.
//
// Dependencies: the device state cache and batch (KvGraphicsDevice), graphic handles and loading (the white
// stage graphic), the device caps.
#include "Library/Main/KvGraphicsDeviceCalls.h"
#include "Library/Main/KvGraphicsStageSetup.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "Library/Main/KvGraphicsBuiltInShaders.h"
#include "Library/Main/KvGraphicsInternal.h"
#include "Library/Main/KvShadowMap.h"
#include "Library/Main/KvGraphicsShaderConstants.h"

const BlendModeRow BlendModeTable[kBlendModeCount] = {
    {-1, -1, 0, K_D3DBLENDOP_ADD, 0},
    {K_D3DBLEND_INVSRCALPHA, K_D3DBLEND_SRCALPHA, 0, K_D3DBLENDOP_ADD, 1},
    {K_D3DBLEND_ONE, K_D3DBLEND_SRCALPHA, 0, K_D3DBLENDOP_ADD, 1},
    {K_D3DBLEND_ZERO, K_D3DBLEND_INVDESTCOLOR, 0, K_D3DBLENDOP_ADD, 1},
    {K_D3DBLEND_SRCCOLOR, K_D3DBLEND_ZERO, 0, K_D3DBLENDOP_ADD, 1},
    {K_D3DBLEND_ONE, K_D3DBLEND_SRCALPHA, 0, K_D3DBLENDOP_ADD, 1},
    {-1, -1, 0, K_D3DBLENDOP_ADD, 0},
    {-1, -1, 0, K_D3DBLENDOP_ADD, 0},
    {K_D3DBLEND_ONE, K_D3DBLEND_ZERO, 0, K_D3DBLENDOP_ADD, 1},
    {K_D3DBLEND_ZERO, K_D3DBLEND_INVDESTCOLOR, 0, K_D3DBLENDOP_ADD, 1},
    {K_D3DBLEND_INVSRCALPHA, K_D3DBLEND_SRCALPHA, 2, K_D3DBLENDOP_ADD, 1},
    {K_D3DBLEND_SRCCOLOR, K_D3DBLEND_ZERO, 1, K_D3DBLENDOP_ADD, 1},
    {K_D3DBLEND_INVSRCALPHA, K_D3DBLEND_SRCALPHA, 3, K_D3DBLENDOP_ADD, 1},
    {K_D3DBLEND_ONE, K_D3DBLEND_SRCALPHA, 3, K_D3DBLENDOP_ADD, 1},
    {K_D3DBLEND_ZERO, K_D3DBLEND_ONE, 0, K_D3DBLENDOP_ADD, 1},
    {K_D3DBLEND_INVSRCALPHA, K_D3DBLEND_ONE, 0, K_D3DBLENDOP_ADD, 1},
    {K_D3DBLEND_ONE, K_D3DBLEND_SRCALPHA, 0, K_D3DBLENDOP_REVSUBTRACT, 1},
    {K_D3DBLEND_INVSRCALPHA, K_D3DBLEND_ONE, 4, K_D3DBLENDOP_ADD, 1},
    {K_D3DBLEND_ONE, K_D3DBLEND_ONE, 4, K_D3DBLENDOP_ADD, 1},
    {K_D3DBLEND_ONE, K_D3DBLEND_ONE, 4, K_D3DBLENDOP_REVSUBTRACT, 1},
    {K_D3DBLEND_INVSRCALPHA, K_D3DBLEND_ONE, 5, K_D3DBLENDOP_ADD, 1},
    {K_D3DBLEND_INVSRCALPHA, K_D3DBLEND_ONE, 6, K_D3DBLENDOP_ADD, 1},
    {K_D3DBLEND_ONE, K_D3DBLEND_ONE, 6, K_D3DBLENDOP_ADD, 1},
};

int WhiteStageGraphic = -1;

namespace {

using Stage = TextureStageSetting;
using Entry = std::array<Stage, kDescriptionStages>;

constexpr int kDiffuse = K_D3DTA_DIFFUSE, kCurrent = K_D3DTA_CURRENT, kTexture = K_D3DTA_TEXTURE,
              kFactor = K_D3DTA_TFACTOR, kSpecular = K_D3DTA_SPECULAR, kInverse = K_D3DTA_COMPLEMENT,
              kAlphaOf = K_D3DTA_ALPHAREPLICATE;

constexpr Stage kDisabled{nullptr, -1, -1, -1, -1, K_D3DTOP_DISABLE, -1, -1, K_D3DTOP_DISABLE};

// A stage computing colour = colourOp(c1, c2) and alpha = alphaOp(a1, a2); the texture coordinate set and the
// result register are the description's business.
constexpr Stage Op(int colourOp, int c1, int c2, int alphaOp, int a1, int a2, int coordinates = -1) {
  return Stage{nullptr,
               coordinates,
               0,
               static_cast<std::int16_t>(a1),
               static_cast<std::int16_t>(a2),
               static_cast<std::int16_t>(alphaOp),
               static_cast<std::int16_t>(c1),
               static_cast<std::int16_t>(c2),
               static_cast<std::int16_t>(colourOp)};
}
constexpr Stage Pass(int alphaOp = K_D3DTOP_SELECTARG1, int a1 = kCurrent, int a2 = kCurrent) {
  return Op(K_D3DTOP_SELECTARG1, kCurrent, kCurrent, alphaOp, a1, a2);
}

// Builds the stages of one selectable entry; the count is returned and kept in the first texture field.
int BuildEntry(int k, int g, int c, int a, int z, Entry& e) {
  int n = 0;
  auto add = [&](const Stage& s) { e[n++] = s; };
  if (g == 0) {
    // Stage 0 samples the drawn texture with coordinate set 0.
    const int t = (k == 2 || k == 5) ? kTexture | kInverse : kTexture;
    // Alpha: the vertex alpha when the texture's is not used, else the texture's (by the vertex's when asked).
    const int alphaOp = z == 0 ? K_D3DTOP_SELECTARG2 : a != 0 ? K_D3DTOP_MODULATE : K_D3DTOP_SELECTARG1;
    const int colourOp = k == 3 || k == 6 ? K_D3DTOP_MODULATE4X : c != 0 ? K_D3DTOP_MODULATE : K_D3DTOP_SELECTARG1;
    add(Op(colourOp, t, kDiffuse, alphaOp, kTexture, kDiffuse, 0));
    if (k == 1) add(Op(K_D3DTOP_BLENDCURRENTALPHA, kCurrent, kFactor, K_D3DTOP_SELECTARG1, kCurrent, kCurrent));
    if ((k == 4 || k == 5 || k == 6) && a != 0)
      add(Op(K_D3DTOP_MODULATE, kCurrent, kDiffuse | kAlphaOf, K_D3DTOP_SELECTARG1, kCurrent, kCurrent));
  } else if (g == 1) {
    // Cross-fade: stage 0 the blend texture (set 0), stage 1 the drawn texture (set 1) faded in by the factor.
    add(Op(K_D3DTOP_SELECTARG1, kTexture, kDiffuse, K_D3DTOP_SELECTARG1, kTexture, kDiffuse, 0));
    add(Op(K_D3DTOP_BLENDFACTORALPHA, kCurrent, kTexture, K_D3DTOP_BLENDFACTORALPHA, kCurrent, kTexture, 1));
    if (k == 0 && (c != 0 || a != 0))
      add(Op(K_D3DTOP_MODULATE, kCurrent, kDiffuse, K_D3DTOP_MODULATE, kCurrent, kDiffuse));
    if (k == 2) add(Op(K_D3DTOP_MODULATE, kCurrent | kInverse, kDiffuse, K_D3DTOP_MODULATE, kCurrent, kDiffuse));
    if (k == 3) add(Op(K_D3DTOP_MODULATE4X, kCurrent, kDiffuse, K_D3DTOP_MODULATE, kCurrent, kDiffuse));
  } else if (g == 2) {
    // Border: stage 0 the ramp's offset of the blend texture's alpha, the next stage its scale with the factor.
    const int t = k == 2 ? kTexture | kInverse : kTexture;
    const int colourOp = k == 3 ? K_D3DTOP_MODULATE4X : c != 0 ? K_D3DTOP_MODULATE : K_D3DTOP_SELECTARG1;
    add(Op(K_D3DTOP_SELECTARG1, kDiffuse, kDiffuse, K_D3DTOP_ADD, kTexture, kFactor, 0));
    if (z == 0) {
      add(Op(colourOp, t, kDiffuse, K_D3DTOP_MODULATE, kCurrent, kDiffuse, 1));
    } else if (z == 2) {
      add(Op(colourOp, t, kDiffuse, K_D3DTOP_MODULATE, kCurrent, kTexture, 1));
      if (a != 0) add(Pass(K_D3DTOP_MODULATE, kCurrent, kDiffuse));
    } else {
      add(Op(K_D3DTOP_SELECTARG1, kCurrent, kCurrent, K_D3DTOP_MODULATE, kCurrent, kSpecular));
      add(Op(colourOp, t, kDiffuse, K_D3DTOP_MODULATE, kCurrent, kTexture, 1));
      if (a != 0) add(Pass(K_D3DTOP_MODULATE, kCurrent, kDiffuse));
    }
  } else {
    // Alpha mask: stage 0 the drawn texture (set 1), stage 1 the blend texture's alpha (set 0).
    const bool modulate = c != 0 || a != 0;
    if (k == 0) {
      add(Op(K_D3DTOP_SELECTARG1, kTexture, kDiffuse, K_D3DTOP_SELECTARG1, kTexture, kDiffuse, 1));
      add(Op(K_D3DTOP_SELECTARG1, kCurrent, kCurrent, K_D3DTOP_MODULATE, kTexture, kCurrent, 0));
      if (modulate) add(Op(K_D3DTOP_MODULATE, kCurrent, kDiffuse, K_D3DTOP_MODULATE, kCurrent, kDiffuse));
    } else {
      const int colourOp = k == 3 ? K_D3DTOP_MODULATE4X : K_D3DTOP_MODULATE;
      const int t = k == 2 ? kTexture | kInverse : kTexture;
      const int alphaOp = k == 2 || modulate ? K_D3DTOP_MODULATE : K_D3DTOP_SELECTARG1;
      add(Op(colourOp, t, kDiffuse, alphaOp, kTexture, kDiffuse, 1));
      add(Op(K_D3DTOP_SELECTARG1, kCurrent, kCurrent, K_D3DTOP_MODULATE, kTexture, kCurrent, 0));
    }
  }
  for (int i = n; i < kDescriptionStages; ++i) e[i] = kDisabled;
  e[0].Texture = reinterpret_cast<void*>(static_cast<std::intptr_t>(n));
  return n;
}

bool Selectable(int k, int g) { return g == 0 || k == 0 || k == 2 || k == 3; }

struct SetupTable {
  TextureStageSetting Entries[kStageSetupCount][kDescriptionStages];
  SetupTable() {
    std::memset(Entries, 0, sizeof Entries);
    for (int k = 0; k < 7; ++k)
      for (int g = 0; g < 4; ++g) {
        if (!Selectable(k, g)) continue;
        for (int c = 0; c < 2; ++c)
          for (int a = 0; a < 2; ++a)
            for (int z = 0; z < 3; ++z) {
              Entry e{};
              BuildEntry(k, g, c, a, z, e);
              std::copy(e.begin(), e.end(), Entries[StageSetupIndex(k, g, c, a, z)]);
            }
      }
  }
};
const SetupTable& Table() {
  static const SetupTable table;
  return table;
}

// ---------------------------------------------------------------------------------------------------------------
// What the device holds of the description's states

struct Known {
  K_DWORD Value;
  bool Set;
};

struct StageStates {
  void* Texture;
  Known TexCoordIndex, ResultArg, AlphaOp, AlphaArg1, AlphaArg2, ColorOp, ColorArg1, ColorArg2;
};

struct BlendStates {
  K_IDirect3DDevice9* Device;  // the device these values were sent to
  Known AlphaFunc, AlphaRef, AlphaTest, AlphaBlend, TextureFactor, SrcBlend, DestBlend, BlendOp, SeparateAlpha,
      SrcBlendAlpha, DestBlendAlpha, BlendOpAlpha;
  StageStates Stages[kDescriptionStages];
  float Register5[4];  // the last value uploaded into pixel float register 5
  bool Register5Set;
  int Invisible;
};
BlendStates Sent{};
// Set when the white stage graphic is deleted; kept apart from the device's states, which a new device forgets.
int WhiteStageGraphicDeleted = 0;

bool Forced() { return StateCache.Force != 0; }

// How -1 reads in a render state of the description: a value like any other (the texture factor), leave the state
// alone, or leave it alone except that a forced pass sends a remembered blend factor or operation above 1 again.
enum class Leave { Never, Plain, ResendAboveOne };

void SendRenderState(Known& known, int value, K_D3DRENDERSTATETYPE state, Leave leave) {
  K_DWORD v = static_cast<K_DWORD>(value);
  if (value == -1 && leave != Leave::Never) {
    if (!Forced() || leave != Leave::ResendAboveOne || !known.Set || known.Value <= 1) return;
    v = known.Value;
  } else if (known.Set && known.Value == v && !Forced()) {
    return;
  }
  DeviceSetRenderState(state, v);
  known = Known{v, true};
}

void SendStageState(Known& known, int value, int stage, K_D3DTEXTURESTAGESTATETYPE state) {
  if (value == -1) return;
  const K_DWORD v = static_cast<K_DWORD>(value);
  if (known.Set && known.Value == v && !Forced()) return;
  DeviceSetTextureStageState(static_cast<K_DWORD>(stage), state, v);
  known = Known{v, true};
}

void SendTexture(int stage, void* texture) {
  StageStates& s = Sent.Stages[stage];
  if (s.Texture == texture && !Forced()) return;
  DeviceSetTexture(static_cast<K_DWORD>(stage), static_cast<K_IDirect3DBaseTexture9*>(texture));
  s.Texture = texture;
}

void SendStage(int stage, const Stage& st, bool fixedFunction, bool userShaderMode) {
  StageStates& s = Sent.Stages[stage];
  const bool deviceHasStage = stage < DeviceCaps.TextureBlendStages;
  SendTexture(stage, st.Texture);
  if (fixedFunction && deviceHasStage) SendStageState(s.TexCoordIndex, st.TexCoordIndex, stage, K_D3DTSS_TEXCOORDINDEX);
  if (userShaderMode || !fixedFunction || !deviceHasStage) return;
  if (DeviceCaps.TempRegister != 0 && st.ResultTemp != -1)
    SendStageState(s.ResultArg, st.ResultTemp != 0 ? K_D3DTA_TEMP : K_D3DTA_CURRENT, stage, K_D3DTSS_RESULTARG);
  SendStageState(s.AlphaOp, st.AlphaOp, stage, K_D3DTSS_ALPHAOP);
  SendStageState(s.AlphaArg1, st.AlphaArg1, stage, K_D3DTSS_ALPHAARG1);
  SendStageState(s.AlphaArg2, st.AlphaArg2, stage, K_D3DTSS_ALPHAARG2);
  SendStageState(s.ColorOp, st.ColorOp, stage, K_D3DTSS_COLOROP);
  SendStageState(s.ColorArg1, st.ColorArg1, stage, K_D3DTSS_COLORARG1);
  SendStageState(s.ColorArg2, st.ColorArg2, stage, K_D3DTSS_COLORARG2);
}

// What a description built from the draw settings adds under programmable shaders: the base shader it draws with
// and the value of pixel float register 5 (the texture factor, or the border ramp's scale and offset).
struct ShaderChoice {
  K_IDirect3DPixelShader9* Shader = nullptr;
  bool HasShader = false;
  bool RampRegister = false;
  float Register5[4] = {};
};

void SendRegister5(const DeviceBlendInfo& d, const ShaderChoice& choice) {
  float v[4];
  if (choice.RampRegister) {
    std::memcpy(v, choice.Register5, sizeof v);
  } else {
    for (int i = 0; i < 4; ++i) v[i] = static_cast<float>((d.TextureFactor >> (8 * i)) & 0xFF) / 255.0f;
  }
  if (Sent.Register5Set && std::memcmp(v, Sent.Register5, sizeof v) == 0 && !Forced()) return;
  WriteShaderConstants(&ShaderConstants, kPixelFloatConstants, 0, 5, v, 1, 1);
  // Only programmable shaders upload it; without them the next upload must not be skipped.
  std::memcpy(Sent.Register5, v, sizeof v);
  Sent.Register5Set = D3DSettings.ProgrammableShaders != 0;
}

void SendPixelShader(K_IDirect3DPixelShader9* shader) {
  if (StateCache.PixelShader != shader || Forced()) DeviceSetPixelShader(shader);
  StateCache.PixelShader = shader;
  StateCache.PixelShaderFromBlend = 1;
}

void SendDescription(const DeviceBlendInfo& d, bool userShaderMode, const ShaderChoice& choice) {
  if (Sent.Device != D3D.Device) {
    // A device the cache has never talked to: nothing it holds is known.
    std::memset(&Sent, 0, sizeof Sent);
    Sent.Device = D3D.Device;
  }
  const bool fixedFunction = D3DSettings.ProgrammableShaders == 0;
  SendRenderState(Sent.AlphaFunc, d.AlphaFunc, K_D3DRS_ALPHAFUNC, Leave::Plain);
  SendRenderState(Sent.AlphaRef, d.AlphaRef, K_D3DRS_ALPHAREF, Leave::Plain);
  SendRenderState(Sent.AlphaTest, d.AlphaTest, K_D3DRS_ALPHATESTENABLE, Leave::Never);
  SendRenderState(Sent.AlphaBlend, d.AlphaBlend, K_D3DRS_ALPHABLENDENABLE, Leave::Never);
  if (fixedFunction)
    SendRenderState(Sent.TextureFactor, static_cast<int>(d.TextureFactor), K_D3DRS_TEXTUREFACTOR, Leave::Never);
  else
    Sent.TextureFactor = Known{d.TextureFactor, true};
  SendRegister5(d, choice);
  SendRenderState(Sent.SrcBlend, d.SrcBlend, K_D3DRS_SRCBLEND, Leave::ResendAboveOne);
  SendRenderState(Sent.DestBlend, d.DestBlend, K_D3DRS_DESTBLEND, Leave::ResendAboveOne);
  SendRenderState(Sent.BlendOp, d.BlendOp, K_D3DRS_BLENDOP, Leave::ResendAboveOne);
  SendRenderState(Sent.SeparateAlpha, d.SeparateAlphaBlend, K_D3DRS_SEPARATEALPHABLENDENABLE, Leave::Never);
  SendRenderState(Sent.SrcBlendAlpha, d.SrcBlendAlpha, K_D3DRS_SRCBLENDALPHA, Leave::ResendAboveOne);
  SendRenderState(Sent.DestBlendAlpha, d.DestBlendAlpha, K_D3DRS_DESTBLENDALPHA, Leave::ResendAboveOne);
  SendRenderState(Sent.BlendOpAlpha, d.BlendOpAlpha, K_D3DRS_BLENDOPALPHA, Leave::ResendAboveOne);

  const int count = std::clamp(d.StageCount, 0, kDescriptionStages);
  const bool sendShader = !fixedFunction && !userShaderMode && choice.HasShader;
  if (Forced()) {
    for (int s = 0; s < kDescriptionStages; ++s) {
      if (s < count) {
        SendStage(s, d.Stages[s], fixedFunction, userShaderMode);
        if (s == 0 && sendShader) SendPixelShader(choice.Shader);
        continue;
      }
      const Stage off{nullptr, 0, 0, kDiffuse, kDiffuse, K_D3DTOP_DISABLE, kDiffuse, kDiffuse, K_D3DTOP_DISABLE};
      SendStage(s, off, fixedFunction, userShaderMode);
    }
    return;
  }
  int s = 0;
  for (; s < count; ++s) {
    SendStage(s, d.Stages[s], fixedFunction, userShaderMode);
    if (s == 0 && sendShader) SendPixelShader(choice.Shader);
    if (s >= 2 && fixedFunction && !userShaderMode && d.Stages[s].AlphaOp == K_D3DTOP_DISABLE) {
      ++s;
      break;
    }
  }
  for (; s < kDescriptionStages; ++s)
    if (Sent.Stages[s].Texture != nullptr) SendTexture(s, nullptr);
}

// ---------------------------------------------------------------------------------------------------------------
// The description of the draw settings

DeviceStateCacheState& C = StateCache;

int SelectedRow(bool textured, bool blendGraphic) {
  int row = C.BlendMode;
  if (row < 0 || row >= kBlendModeCount) row = 0;  // outside the table: the plain mode
  if (row == 0 && GraphicsBase.Draw.DestinationCopy != 0) row = 14;
  if (C.BlendMode == 0 && textured) {
    const bool transparent = C.AlphaTestTransparency != 0 || C.AlphaBlendTransparency != 0;
    if ((blendGraphic && (C.BlendGraphicType == 1 || transparent)) ||
        (!blendGraphic && C.AlphaBlendTransparency != 0))
      row = 1;
  }
  if (C.BlendMode == 3 && DeviceCaps.BlendOperation != 0) row = 16;
  return row;
}

int TextureAlphaKind(bool blendGraphic) {
  if (C.AlphaBlendTransparency != 0) return 1;
  if (C.AlphaTestTransparency != 0 || (C.ZEnable != 0 && !blendGraphic)) return 2;
  return 0;
}

void AlphaTest(DeviceBlendInfo& d, int on, int reference, int func) {
  d.AlphaTest = on;
  d.AlphaRef = on != 0 ? reference : -1;
  d.AlphaFunc = on != 0 ? func : -1;
}

// Border blending: the add or subtract of stage 0, the scale of the next stage and the factor's alpha.
void ApplyBorderRamp(DeviceBlendInfo& d, bool transparent, ShaderChoice& choice) {
  const int p = std::clamp(C.BlendGraphicParam[0], 0, 255), range = std::clamp(C.BlendGraphicParam[1], 0, 255);
  Sent.Invisible = p == 255 ? 1 : 0;
  // The shaders take the ramp from register 5: (0, 0, scale, the factor alpha added or taken away).
  choice.RampRegister = true;
  choice.Register5[0] = choice.Register5[1] = choice.Register5[3] = 0.0f;
  choice.Register5[2] = 1.0f;
  if (range <= 1) {
    d.TextureFactor = 0x00FFFFFF;
    d.AlphaBlend = 0;
    AlphaTest(d, 1, p == 0 && transparent ? 1 : p, K_D3DCMP_GREATEREQUAL);
    return;
  }
  int span, split, scaleOp, aboveScale;
  float scale;
  if (range <= 64) span = 1280, split = 1024, scaleOp = K_D3DTOP_MODULATE4X, aboveScale = 64, scale = 4.0f;
  else if (range <= 128) span = 768, split = 512, scaleOp = K_D3DTOP_MODULATE2X, aboveScale = 128, scale = 2.0f;
  else span = 512, split = 256, scaleOp = K_D3DTOP_MODULATE, aboveScale = 255, scale = 1.0f;
  const int v = span - p * span / 255;
  int op, factorAlpha;
  if (v < split) op = K_D3DTOP_SUBTRACT, factorAlpha = 255 - v * 255 / split;
  else op = K_D3DTOP_ADD, factorAlpha = (v - split) * aboveScale / 256;
  d.Stages[0].AlphaOp = static_cast<std::int16_t>(op);
  d.Stages[1].AlphaOp = static_cast<std::int16_t>(scaleOp);
  factorAlpha = std::clamp(factorAlpha, 0, 255);
  d.TextureFactor = static_cast<K_D3DCOLOR>(factorAlpha) << 24 | 0xFFFFFF;
  choice.Register5[2] = scale;
  choice.Register5[3] = (op == K_D3DTOP_SUBTRACT ? -1.0f : 1.0f) * static_cast<float>(factorAlpha) / 255.0f;
  d.AlphaBlend = 1;
  AlphaTest(d, 0, -1, -1);
}

// The untextured stages of a stage kind, all reading the vertex colour.
int UntexturedStages(DeviceBlendInfo& d, int kind) {
  Stage* st = d.Stages;
  if (C.BlendMode == 3 && DeviceCaps.BlendOperation == 0) kind = 0;
  const int alpha = K_D3DTOP_SELECTARG1;
  void* white = nullptr;
  int whiteArg = kFactor;  // white as the texture factor when the white graphic cannot be had
  if (kind == 3 || kind == 6) {
    white = WhiteStageTexture();
    if (white != nullptr) whiteArg = kTexture;
  }
  switch (kind) {
    case 1: st[0] = Op(K_D3DTOP_BLENDDIFFUSEALPHA, kDiffuse, kFactor, alpha, kDiffuse, kDiffuse); break;
    case 2: st[0] = Op(K_D3DTOP_SELECTARG1, kDiffuse | kInverse, kDiffuse, alpha, kDiffuse, kDiffuse); break;
    case 4: st[0] = Op(K_D3DTOP_MODULATE, kDiffuse, kDiffuse | kAlphaOf, alpha, kDiffuse, kDiffuse); break;
    case 5: st[0] = Op(K_D3DTOP_MODULATE, kDiffuse | kInverse, kDiffuse | kAlphaOf, alpha, kDiffuse, kDiffuse); break;
    case 3:
    case 6: st[0] = Op(K_D3DTOP_MODULATE4X, whiteArg, kDiffuse, alpha, kDiffuse, kDiffuse, 0); break;
    default: st[0] = Op(K_D3DTOP_SELECTARG1, kDiffuse, kDiffuse, alpha, kDiffuse, kDiffuse); break;
  }
  st[0].Texture = white;
  int n = 1;
  if (kind == 6) st[n++] = Op(K_D3DTOP_MODULATE, kCurrent, kDiffuse | kAlphaOf, alpha, kCurrent, kCurrent);
  return n;
}

// The drawn and blend textures on the stages of the current set-up (fixed function).
void BindTextures(Stage* st, bool blendGraphic, int z) {
  if (!blendGraphic) {
    st[0].Texture = C.Texture;
    return;
  }
  switch (C.BlendGraphicType) {
    case 0:
      st[0].Texture = C.BlendTexture;
      st[1].Texture = st[3].Texture = C.Texture;
      break;
    case 1:
      st[0].Texture = C.BlendTexture;
      st[z == 1 ? 2 : 1].Texture = C.Texture;
      break;
    default:
      st[0].Texture = C.Texture;
      st[1].Texture = C.BlendTexture;
      break;
  }
}

// Between the tiles of one graphic: the new textures on the stages that sample them, nothing else.
void Rebind() {
  Stage st[kDescriptionStages]{};
  const bool blendGraphic = C.BlendTexture != nullptr && C.Texture != nullptr;
  if (blendGraphic && D3DSettings.ProgrammableShaders != 0) {
    st[0].Texture = C.Texture;
    st[1].Texture = C.BlendTexture;
  } else {
    BindTextures(st, blendGraphic, C.AlphaBlendTransparency != 0 ? 1 : 0);
  }
  for (int s = 0; s < kDescriptionStages; ++s)
    if (st[s].Texture != nullptr) SendTexture(s, st[s].Texture);
}

// The base shader of a textured draw: [blend-graphic kind][stage kind][ignore colour][texture alpha unused][0].
K_IDirect3DPixelShader9* TexturedShader(int g, int k, int z) {
  return TexturedPixelShaders[g][k][C.IgnoreTextureColor != 0 ? 1 : 0][z == 0 ? 1 : 0][0];
}

void BuildFromDrawSettings(DeviceBlendInfo& d, ShaderChoice& choice) {
  const bool textured = C.Texture != nullptr;
  const bool blendGraphic = textured && C.BlendTexture != nullptr;
  const BlendModeRow& row = BlendModeTable[SelectedRow(textured, blendGraphic)];
  std::memset(&d, 0, sizeof d);
  d.AlphaBlend = row.AlphaBlend;
  d.SrcBlend = row.SrcBlend;
  d.DestBlend = row.DestBlend;
  d.BlendOp = row.BlendOp;
  d.SeparateAlphaBlend = 0;
  d.SrcBlendAlpha = d.DestBlendAlpha = d.BlendOpAlpha = -1;
  d.TextureFactor = 0xFFFFFFFF;
  AlphaTest(d, 0, -1, -1);
  Sent.Invisible = 0;
  const int z = TextureAlphaKind(blendGraphic);
  const bool transparent = C.AlphaTestTransparency != 0 || C.AlphaBlendTransparency != 0;
  const bool programmable = D3DSettings.ProgrammableShaders != 0;
  choice.HasShader = programmable;
  int n;
  if (!textured) {
    SelectBatchLayout(0);
    if (programmable) {
      choice.Shader = UntexturedPixelShaders[std::clamp(row.StageKind, 0, 6)][0];
      n = 0;
    } else {
      n = UntexturedStages(d, row.StageKind);
    }
  } else {
    int k = row.StageKind, g = 0;
    if (blendGraphic) {
      g = std::clamp(C.BlendGraphicType, 0, 2) + 1;
      k = C.BlendMode == 12 || C.BlendMode == 13 ? 3 : C.BlendMode == 10 ? 2 : 0;
    }
    SelectBatchLayout(blendGraphic ? 2 : 1);
    if (programmable) {
      // One program does what the stages do: the drawn texture on stage 0, the blend texture on stage 1.
      choice.Shader = TexturedShader(g, std::clamp(k, 0, 6), z);
      n = blendGraphic ? 2 : 1;
      std::fill(d.Stages, d.Stages + n, kDisabled);
      d.Stages[0].Texture = C.Texture;
      if (blendGraphic) d.Stages[1].Texture = C.BlendTexture;
    } else {
      const TextureStageSetting* entry =
          Table().Entries[StageSetupIndex(k, g, C.ColorModulation != 0, C.AlphaModulation != 0, z)];
      n = static_cast<int>(reinterpret_cast<std::intptr_t>(entry[0].Texture));
      std::copy(entry, entry + kDescriptionStages, d.Stages);
      d.Stages[0].Texture = nullptr;
      if (C.IgnoreTextureColor != 0)
        for (std::int16_t* arg : {&d.Stages[0].ColorArg1, &d.Stages[0].ColorArg2})
          if ((*arg & K_D3DTA_SELECTMASK) == kTexture) *arg = static_cast<std::int16_t>((*arg & ~K_D3DTA_SELECTMASK) | kFactor);
      BindTextures(d.Stages, blendGraphic, z);
    }
    if (!blendGraphic) {
      if (C.AlphaTestTransparency != 0) AlphaTest(d, 1, 16, K_D3DCMP_GREATER);
      else if (row.AlphaBlend != 0) AlphaTest(d, 1, 0, K_D3DCMP_GREATER);
    } else if (C.BlendGraphicType == 0) {
      d.TextureFactor = static_cast<K_D3DCOLOR>(std::clamp(C.BlendGraphicParam[0], 0, 255)) << 24 | 0xFFFFFF;
      if (transparent || row.AlphaBlend != 0) AlphaTest(d, 1, 0, K_D3DCMP_GREATER);
    } else if (C.BlendGraphicType == 1) {
      ApplyBorderRamp(d, transparent, choice);
    } else if (row.AlphaBlend != 0) {
      AlphaTest(d, 1, 0, K_D3DCMP_GREATER);
    }
  }
  // The set-up ends with a disabled stage.
  d.StageCount = std::min(n + 1, kDescriptionStages);
  if (n < kDescriptionStages) {
    void* texture = d.Stages[n].Texture;
    d.Stages[n] = kDisabled;
    d.Stages[n].Texture = texture;
  }
  if (d.StageCount != C.StagesInUse) {
    C.StagesInUse = d.StageCount;
    const int force = C.Force;
    C.Force = 1;
    if (C.SamplingMode >= 0 && C.SamplingMode < 3) SetDeviceSamplingMode(C.SamplingMode);
    SetDeviceMaxAnisotropy(C.MaxAnisotropyValue);
    C.Force = force;
  }
  if (C.UserAlphaTestFunc != -1) AlphaTest(d, 1, C.UserAlphaTestRef, C.UserAlphaTestFunc);
}

void ResolveHandles(DeviceBlendInfo& d) {
  for (int s = 0; s < std::clamp(d.StageCount, 0, kDescriptionStages); ++s) {
    const int handle = static_cast<int>(reinterpret_cast<std::intptr_t>(d.Stages[s].Texture));
    GraphicHandleRecord* r = handle != 0 && IsGraphicHandleValid(handle) ? LookUpGraphicHandle(handle, 0) : nullptr;
    d.Stages[s].Texture = r != nullptr && r->Store != nullptr && r->Store->TileCount > 0 ? r->Store->Tiles[0].Texture
                                                                                          : ShadowMapTexture(handle);
  }
}

// The white graphic: an 8x8 run-length-encoded 32-bit picture of opaque white.
std::array<std::uint8_t, 84> WhitePicture() {
  std::array<std::uint8_t, 84> f{};
  const std::uint8_t header[18] = {0, 0, 10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 8, 0, 8, 0, 32, 8};
  std::memcpy(f.data(), header, 18);
  for (int i = 0; i < 8; ++i) {
    std::uint8_t* packet = f.data() + 18 + i * 5;
    packet[0] = 0x87;
    std::memset(packet + 1, 0xFF, 4);
  }
  std::memcpy(f.data() + 84 - 18, "TRUEVISION-XFILE.\0", 18);
  return f;
}

}  // namespace

const TextureStageSetting (&TextureStageSetupTable)[kStageSetupCount][kDescriptionStages] = Table().Entries;

void ComputeMaxBrightnessColor(int red, int green, int blue, std::uint8_t* outRed, std::uint8_t* outGreen,
                               std::uint8_t* outBlue) {
  // Each channel is taken as 0..255 before anything else: a negative channel could make the sum or the largest
  // channel zero and divide by it.
  red = std::clamp(red, 0, 255);
  green = std::clamp(green, 0, 255);
  blue = std::clamp(blue, 0, 255);
  std::uint8_t* out[3] = {outRed, outGreen, outBlue};
  const int in[3] = {red, green, blue};
  if (red + green + blue == 0 || (red == green && green == blue)) {
    *outRed = *outGreen = *outBlue = 255;
    return;
  }
  int max, min, mid;
  if (red > green && red > blue) max = 0, min = green <= blue ? 1 : 2;
  else if (green >= red && green > blue) max = 1, min = red <= blue ? 0 : 2;
  else max = 2, min = red <= green ? 0 : 1;
  mid = 3 - max - min;
  const int M = in[max], m = in[min], x = in[mid];
  const int S = (M - m) * 255 / M;
  *out[max] = 255;
  *out[min] = static_cast<std::uint8_t>(255 - S);
  *out[mid] = static_cast<std::uint8_t>(255 - ((255 + (m - x) * 255 / (M - m)) * S / 255));
}

K_IDirect3DTexture9* WhiteStageTexture() {
  if (WhiteStageGraphicDeleted != 0) {
    WhiteStageGraphic = -1;
    WhiteStageGraphicDeleted = 0;
  }
  if (WhiteStageGraphic < 0 || IsGraphicHandleValid(WhiteStageGraphic) == 0) {
    WhiteStageGraphic = -1;
    static const std::array<std::uint8_t, 84> picture = WhitePicture();
    GraphicLoadParams params;
    InitializeGraphicLoadParams(&params);
    InitializeGraphicCreateParams(&params.Create.Create, 16, 1, 0);
    params.Create.Create.TransparentColor = 0xFF00FF;
    const int handle = LoadGraphicFromMemoryFile(&params, 0, -1, picture.data(), static_cast<int>(picture.size()),
                                                 nullptr, 0, 0, 0, 0);
    if (handle < 0) return nullptr;
    SetGraphicDeleteOnDeviceLoss(handle, 1);
    SetGraphicDeletedFlagTarget(handle, &WhiteStageGraphicDeleted);
    WhiteStageGraphic = handle;
  }
  GraphicHandleRecord* r = LookUpGraphicHandle(WhiteStageGraphic, 0);
  if (r == nullptr || r->Store == nullptr || r->Store->TileCount == 0) return nullptr;
  return static_cast<K_IDirect3DTexture9*>(r->Store->Tiles[0].Texture);
}

int BlendSetUpIsInvisible() { return Sent.Invisible; }

namespace {

// A caller's description that stands for the draw settings' own until it is dropped.
struct UserBlendOverride {
  int Present;
  int UserShaderMode;
  DeviceBlendInfo Info;
};
UserBlendOverride Override{};

}  // namespace

int SetUserBlendInfo(const DeviceBlendInfo* info, int userShaderMode) {
  FlushVertexBatch(0);
  if (info == nullptr) {
    Override.Present = 0;
    return 0;
  }
  Override.Info = *info;
  Override.UserShaderMode = userShaderMode;
  Override.Present = 1;
  C.BlendChanged = C.TextureChanged = C.StatesDirty = 1;
  ApplyBlendAndTextureStages(nullptr, 0, 1);
  return 0;
}

int ApplyBlendAndTextureStages(const void* info, int userShaderMode, int infoTexturesAreHandles) {
  if (D3D.Device == nullptr) return -1;
  DeviceBlendInfo d;
  ShaderChoice choice;
  if (info != nullptr) {
    std::memcpy(&d, info, sizeof d);
    if (infoTexturesAreHandles != 0) ResolveHandles(d);
  } else {
    if (!Forced() && C.BlendChanged == 0) {
      if (C.TextureChanged == 0) return -1;
      if (VertexBatch.Count > 0) FlushVertexBatch(0);
      Rebind();
      C.TextureChanged = 0;
      C.StatesDirty = 1;
      return 0;
    }
    if (VertexBatch.Count > 0) FlushVertexBatch(0);
    C.BlendChanged = C.TextureChanged = 0;
    C.StatesDirty = 1;
    if (Override.Present != 0) {
      d = Override.Info;
      ResolveHandles(d);
      userShaderMode = Override.UserShaderMode;
    } else {
      BuildFromDrawSettings(d, choice);
      userShaderMode = 0;
    }
  }
  if (VertexBatch.Count > 0) FlushVertexBatch(0);
  SendDescription(d, userShaderMode != 0, choice);
  return 0;
}
