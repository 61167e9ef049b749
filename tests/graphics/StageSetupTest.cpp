// The blend and texture-stage set-up on the layer's device under fixed function: every selectable entry of the
// stage set-up table drawn with constant textures and compared with the colour and alpha it must give; the
// border ramp's stage operations and factor; only the textures bound again when only the texture changes; a
// left-alone blend factor sent again under force only when it means something; the white stage graphic made on
// first need and again after a device loss; the full-brightness colour of any input.
#include <algorithm>
#include <cmath>
#include <functional>

#include "StageSetupFixture.h"

namespace {

struct Rgba {
  float r, g, b, a;
};

Rgba FromColour(std::uint32_t v) {
  return {(v >> 16 & 0xFF) / 255.0f, (v >> 8 & 0xFF) / 255.0f, (v & 0xFF) / 255.0f, (v >> 24) / 255.0f};
}
float Sat(float v) { return std::clamp(v, 0.0f, 1.0f); }
Rgba Map(const Rgba& x, const std::function<float(float)>& f) { return {f(x.r), f(x.g), f(x.b), x.a}; }
Rgba Mul(const Rgba& x, const Rgba& y) { return {x.r * y.r, x.g * y.g, x.b * y.b, x.a}; }
Rgba Inv(const Rgba& x) { return Map(x, [](float v) { return 1.0f - v; }); }
Rgba Times4(const Rgba& x, const Rgba& y) { return Map(Mul(x, y), [](float v) { return Sat(4.0f * v); }); }
Rgba Scale(const Rgba& x, float s) { return Map(x, [&](float v) { return v * s; }); }

// The colour (alpha aside) and alpha every entry must give.
Rgba Expected(int k, int g, int c, int a, int z) {
  const Rgba T = FromColour(kT), B = FromColour(kB), D = FromColour(kD), F = FromColour(kF);
  Rgba colour{};
  float alpha = 0;
  if (g == 0) {
    const Rgba t = k == 2 || k == 5 ? Inv(T) : T;
    const Rgba c0 = c != 0 ? Mul(t, D) : t;
    const float a0 = z == 0 ? D.a : a != 0 ? T.a * D.a : T.a;
    alpha = a0;
    switch (k) {
      case 1: colour = Map(c0, [&](float v) { return v * a0 + 1.0f * (1 - a0); }); break;
      case 3: colour = Times4(T, D); break;
      case 4: case 5: colour = a != 0 ? Scale(c0, D.a) : c0; break;
      case 6: colour = a != 0 ? Scale(Times4(T, D), D.a) : Times4(T, D); break;
      default: colour = c0; break;
    }
  } else if (g == 1) {
    const float f = F.a;
    const Rgba X{B.r * f + T.r * (1 - f), B.g * f + T.g * (1 - f), B.b * f + T.b * (1 - f), B.a * f + T.a * (1 - f)};
    if (k == 0) {
      colour = c != 0 || a != 0 ? Mul(X, D) : X;
      alpha = c != 0 || a != 0 ? X.a * D.a : X.a;
    } else {
      colour = k == 2 ? Mul(Inv(X), D) : Times4(X, D);
      alpha = X.a * D.a;
    }
  } else if (g == 2) {
    colour = k == 0 ? (c != 0 ? Mul(T, D) : T) : k == 2 ? (c != 0 ? Mul(Inv(T), D) : Inv(T)) : Times4(T, D);
    const float s = Sat(B.a + F.a);  // the ramp's operation is an addition until the ramp sets it
    alpha = z == 0 ? s * D.a : s * T.a;
    if (z != 0 && a != 0) alpha *= D.a;
  } else {
    const bool m = c != 0 || a != 0;
    if (k == 0) {
      colour = m ? Mul(T, D) : T;
      alpha = m ? T.a * B.a * D.a : T.a * B.a;
    } else if (k == 2) {
      colour = Mul(Inv(T), D);
      alpha = T.a * B.a * D.a;
    } else {
      colour = Times4(T, D);
      alpha = m ? T.a * B.a * D.a : T.a * B.a;
    }
  }
  colour.a = alpha;
  return colour;
}

class StageSetupTest : public StageSetupFixture {
 protected:
  void SetUp() override {
    StageSetupFixture::SetUp();
    ASSERT_NO_FATAL_FAILURE(StartOn(K_D3D9Profile::Fixed));
    ASSERT_EQ(0, D3DSettings.ProgrammableShaders);
    // The blend inputs of a first untextured draw with the default draw settings (start-up's own application ran
    // before the draw settings had their defaults).
    ApplyDrawStates(nullptr, 0);
    FlushVertexBatch(0);
  }
};

TEST_F(StageSetupTest, EverySelectableEntryGivesItsColourAndAlpha) {
  UseOwnTarget();
  K_IDirect3DTexture9* T = ConstantTexture(kT);
  K_IDirect3DTexture9* B = ConstantTexture(kB);
  int checked = 0;
  for (int k = 0; k < 7; ++k)
    for (int g = 0; g < 4; ++g) {
      const bool selectable = g == 0 || k == 0 || k == 2 || k == 3;
      for (int c = 0; c < 2; ++c)
        for (int a = 0; a < 2; ++a)
          for (int z = 0; z < 3; ++z) {
            SCOPED_TRACE(testing::Message() << "k " << k << " g " << g << " c " << c << " a " << a << " z " << z);
            const TextureStageSetting* entry = TextureStageSetupTable[StageSetupIndex(k, g, c, a, z)];
            const int n = static_cast<int>(reinterpret_cast<std::intptr_t>(entry[0].Texture));
            if (!selectable) {
              EXPECT_EQ(0, n);
              continue;
            }
            ASSERT_GE(n, 1);
            ASSERT_LE(n, 6);
            for (int s = n; s < kDescriptionStages; ++s) {
              EXPECT_EQ(K_D3DTOP_DISABLE, entry[s].ColorOp);
              EXPECT_EQ(K_D3DTOP_DISABLE, entry[s].AlphaOp);
              EXPECT_EQ(nullptr, entry[s].Texture);
            }
            // The entry as a caller's description: textures where the set-up binds them, nothing blended.
            DeviceBlendInfo d{};
            d.AlphaTest = 0;
            d.AlphaRef = d.AlphaFunc = -1;
            d.AlphaBlend = 0;
            d.TextureFactor = kF;
            d.SrcBlend = d.DestBlend = d.BlendOp = d.SrcBlendAlpha = d.DestBlendAlpha = d.BlendOpAlpha = -1;
            std::copy(entry, entry + kDescriptionStages, d.Stages);
            d.Stages[0].Texture = nullptr;
            if (g == 0) d.Stages[0].Texture = T;
            if (g == 1) d.Stages[0].Texture = B, d.Stages[1].Texture = d.Stages[3].Texture = T;
            if (g == 2) d.Stages[0].Texture = B, d.Stages[z == 1 ? 2 : 1].Texture = T;
            if (g == 3) d.Stages[0].Texture = T, d.Stages[1].Texture = B;
            d.StageCount = std::min(n + 1, kDescriptionStages);
            ASSERT_EQ(0, ApplyBlendAndTextureStages(&d, 0, 0));
            SelectBatchLayout(g == 0 ? 1 : 2);
            const Rgba got = FromColour(DrawQuad()), want = Expected(k, g, c, a, z);
            const float step = 2.5f / 255;
            EXPECT_NEAR(want.r, got.r, step);
            EXPECT_NEAR(want.g, got.g, step);
            EXPECT_NEAR(want.b, got.b, step);
            EXPECT_NEAR(want.a, got.a, step);
            ++checked;
          }
    }
  EXPECT_EQ(7 * 12 + 3 * 3 * 12, checked);
}

TEST_F(StageSetupTest, TheDrawSettingsSelectTheirEntryAndAlphaTest) {
  UseOwnTarget();
  SetDrawTexture(ConstantTexture(kT));
  SetColorModulationInput(1);
  SetAlphaModulationInput(1);
  // Mode 0 with an opaque texture: no blending, no alpha test, the texture modulated by the vertex colour. Forced,
  // so that the states the untextured start-up draw left show as well.
  StateCache.Force = 1;
  std::vector<std::string> j = Journal([] { Build(0, 0, 0); });
  StateCache.Force = 0;
  EXPECT_EQ(1, Count(j, "SetRenderState(15, 0x0)"));
  EXPECT_EQ(0, Count(j, "SetRenderState(19,"));
  const Rgba got = FromColour(DrawQuad()), want = Expected(0, 0, 1, 1, 0);
  EXPECT_NEAR(want.r, got.r, 2.5f / 255);
  EXPECT_NEAR(want.a, got.a, 2.5f / 255);
  // A colour key drawn 1:1: alpha test above 16.
  j = Journal([] { Build(0, 1, 0); });
  EXPECT_EQ(1, Count(j, "SetRenderState(24, 0x10)"));
  EXPECT_EQ(1, Count(j, "SetRenderState(25, 0x5)"));
  EXPECT_EQ(1, Count(j, "SetRenderState(15, 0x1)"));
  // Blended transparency in mode 0 takes the alpha-blending row.
  j = Journal([] { Build(0, 0, 1); });
  EXPECT_EQ(1, Count(j, "SetRenderState(19, 0x5)"));
  EXPECT_EQ(1, Count(j, "SetRenderState(20, 0x6)"));
  EXPECT_EQ(1, Count(j, "SetRenderState(24, 0x0)"));
  // Subtraction: reverse subtraction on a device with blend operations.
  j = Journal([] { Build(3, 0, 0); });
  EXPECT_EQ(DeviceCaps.BlendOperation != 0 ? 1 : 0, Count(j, "SetRenderState(171, 0x3)"));
  // A user alpha test replaces the automatic one.
  SetUserAlphaTestInput(77, K_D3DCMP_LESS);
  j = Journal([] { Build(1, 0, 1); });
  EXPECT_EQ(1, Count(j, "SetRenderState(24, 0x4D)"));
  EXPECT_EQ(1, Count(j, "SetRenderState(25, 0x2)"));
  SetUserAlphaTestInput(0, -1);
}

TEST_F(StageSetupTest, UntexturedDrawsGiveTheirStageKindsColour) {
  UseOwnTarget();
  SetDrawTexture(nullptr);
  const Rgba D = FromColour(kD);
  const Rgba white{1, 1, 1, 1};
  struct Case {
    int mode, kind;
    Rgba colour;
  } cases[] = {
      {1, 0, D},
      {11, 1, Map(D, [&](float v) { return v * D.a + (1 - D.a); })},
      {10, 2, Inv(D)},
      {12, 3, Times4(D, white)},
      {17, 4, Scale(D, D.a)},
      {20, 5, Scale(Inv(D), D.a)},
      {21, 6, Scale(Times4(D, white), D.a)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "mode " << c.mode << " kind " << c.kind);
    EXPECT_EQ(c.kind, BlendModeTable[c.mode].StageKind);
    Build(c.mode, 0, 0);
    EXPECT_EQ(0, VertexBatch.Layout);
    D3D.Device->SetRenderState(K_D3DRS_ALPHABLENDENABLE, 0);  // the stage output itself
    const Rgba got = FromColour(DrawQuad());
    EXPECT_NEAR(c.colour.r, got.r, 2.5f / 255);
    EXPECT_NEAR(c.colour.g, got.g, 2.5f / 255);
    EXPECT_NEAR(c.colour.b, got.b, 2.5f / 255);
    EXPECT_NEAR(D.a, got.a, 2.5f / 255);
  }
}

TEST_F(StageSetupTest, TheBorderRampSetsItsOperationsAndFactor) {
  SetDrawTexture(ConstantTexture(kT));
  SetBlendTexture(ConstantTexture(kB), 4, 4);
  struct Case {
    int position, range, alphaBlend;
    const char* stage0;     // the stage-0 alpha operation sent, or nullptr
    const char* stage1;     // the stage-1 alpha operation sent, or nullptr
    const char* factor;     // the texture factor sent
    const char* alphaTest;  // the alpha test sent
    int invisible;
  } cases[] = {
      {128, 32, 0, "SetTextureStageState(0, 4, 0xA)", "SetTextureStageState(1, 4, 0x6)", "SetRenderState(60, 0x61FFFFFF)",
       "SetRenderState(15, 0x0)", 0},
      {10, 100, 0, "SetTextureStageState(0, 4, 0x7)", "SetTextureStageState(1, 4, 0x5)", "SetRenderState(60, 0x71FFFFFF)",
       "SetRenderState(15, 0x0)", 0},
      {0, 200, 0, "SetTextureStageState(0, 4, 0x7)", "SetTextureStageState(1, 4, 0x4)", "SetRenderState(60, 0xFFFFFFFF)",
       "SetRenderState(15, 0x0)", 0},
      {0, 1, 1, nullptr, nullptr, "SetRenderState(60, 0xFFFFFF)", "SetRenderState(24, 0x1)", 0},
      {40, 0, 0, nullptr, nullptr, "SetRenderState(60, 0xFFFFFF)", "SetRenderState(24, 0x28)", 0},
      {255, 0, 0, nullptr, nullptr, "SetRenderState(60, 0xFFFFFF)", "SetRenderState(24, 0xFF)", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "position " << c.position << " range " << c.range);
    const int params[2] = {c.position, c.range};
    SetBlendGraphicTypeInput(params, 1);
    StateCache.Force = 1;  // every state goes, so that each case's values show
    const std::vector<std::string> j = Journal([&] { Build(0, 0, c.alphaBlend); });
    StateCache.Force = 0;
    if (c.stage0 != nullptr) { EXPECT_EQ(1, Count(j, c.stage0)); }
    if (c.stage1 != nullptr) { EXPECT_EQ(1, Count(j, c.stage1)); }
    EXPECT_EQ(1, Count(j, c.factor));
    EXPECT_EQ(1, Count(j, c.alphaTest));
    if (c.range <= 1) { EXPECT_EQ(1, Count(j, "SetRenderState(25, 0x7)")); }
    EXPECT_EQ(c.invisible, BlendSetUpIsInvisible());
  }
}

TEST_F(StageSetupTest, TheBorderRampGivesItsAlpha) {
  UseOwnTarget();
  SetDrawTexture(ConstantTexture(kT));
  SetBlendTexture(ConstantTexture(0xE0000000), 4, 4);
  // Range 100 at position 200: the blend alpha less 173, doubled, times the vertex alpha.
  const int params[2] = {200, 100};
  SetBlendGraphicTypeInput(params, 1);
  Build(0, 0, 0);
  EXPECT_EQ(0, BlendSetUpIsInvisible());
  D3D.Device->SetRenderState(K_D3DRS_ALPHABLENDENABLE, 0);  // the stage output itself
  const Rgba got = FromColour(DrawQuad()), T = FromColour(kT), D = FromColour(kD);
  EXPECT_NEAR(Sat(2.0f * (0xE0 - 173) / 255.0f * D.a), got.a, 2.5f / 255);
  EXPECT_NEAR(T.g, got.g, 2.5f / 255);
}

TEST_F(StageSetupTest, OnlyTheTexturesAreBoundAgainWhenOnlyTheTextureChanges) {
  K_IDirect3DTexture9* first = ConstantTexture(kT);
  K_IDirect3DTexture9* second = ConstantTexture(kB);
  K_IDirect3DTexture9* blend = ConstantTexture(kD);
  struct Case {
    const char* name;
    int type;  // -1 without a blend graphic
    std::vector<int> stages;  // the stages the drawn texture is bound to
  } cases[] = {{"plain", -1, {0}}, {"cross-fade", 0, {1, 3}}, {"border", 1, {1}}, {"alpha mask", 2, {0}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetDrawTexture(first);
    SetBlendTexture(c.type >= 0 ? blend : nullptr, 4, 4);
    const int params[2] = {100, 40};
    if (c.type >= 0) SetBlendGraphicTypeInput(params, c.type);
    Build(0, 0, 0);
    // The next tile's texture: no stage operation, no render state, only the drawn texture's stages.
    SetDrawTexture(second);
    EXPECT_EQ(0, StateCache.BlendChanged);
    const std::vector<std::string> j = Journal([] { EXPECT_EQ(0, ApplyBlendAndTextureStages(nullptr, 0, 0)); });
    EXPECT_EQ(0, Count(j, "SetTextureStageState"));
    EXPECT_EQ(0, Count(j, "SetRenderState"));
    EXPECT_EQ(static_cast<int>(c.stages.size()), Count(j, "SetTexture("));
    for (int s : c.stages) EXPECT_EQ(1, Count(j, "SetTexture(" + std::to_string(s) + ","));
    EXPECT_EQ(0, StateCache.TextureChanged);
    EXPECT_EQ(1, StateCache.StatesDirty);
    // Nothing changed since: nothing to apply.
    EXPECT_EQ(-1, ApplyBlendAndTextureStages(nullptr, 0, 0));
  }
}

TEST_F(StageSetupTest, ALeftAloneFactorIsSentAgainUnderForceOnlyAboveOne) {
  SetDrawTexture(ConstantTexture(kT));
  Build(4, 0, 0);  // source factor zero (1), destination source colour (3)
  std::vector<std::string> j = Journal([] { Build(6, 0, 0); });
  EXPECT_EQ(0, Count(j, "SetRenderState(19,"));
  EXPECT_EQ(0, Count(j, "SetRenderState(20,"));
  EXPECT_EQ(1, Count(j, "SetRenderState(27, 0x0)"));
  StateCache.Force = 1;
  j = Journal([] { Build(6, 0, 0); });
  StateCache.Force = 0;
  EXPECT_EQ(0, Count(j, "SetRenderState(19,"));
  EXPECT_EQ(1, Count(j, "SetRenderState(20, 0x3)"));
  EXPECT_EQ(1, Count(j, "SetRenderState(171, 0x1)"));
  // Forced, every stage is sent: the unused ones disabled and without texture.
  EXPECT_EQ(1, Count(j, "SetTextureStageState(7, 1, 0x1)"));
  EXPECT_EQ(1, Count(j, "SetTexture(11, (nil))") + Count(j, "SetTexture(11, 0x0)") + Count(j, "SetTexture(11, 0)"));
}

TEST_F(StageSetupTest, TheWhiteStageGraphicIsMadeOnFirstNeedAndAgainAfterALoss) {
  UseOwnTarget();
  SetDrawTexture(nullptr);
  SetColorModulationInput(1);
  auto made = [] { return WhiteStageGraphic >= 0 && IsGraphicHandleValid(WhiteStageGraphic) != 0; };
  EXPECT_FALSE(made());
  Build(0, 0, 0);
  EXPECT_FALSE(made());  // kind 0 does not need it
  Build(12, 0, 0);  // stage kind 3: 4 x vertex colour x white
  ASSERT_GE(WhiteStageGraphic, 0);
  D3D.Device->SetRenderState(K_D3DRS_ALPHABLENDENABLE, 0);  // the stage output itself
  const Rgba D = FromColour(kD);
  Rgba got = FromColour(DrawQuad());
  EXPECT_NEAR(Sat(4 * D.g), got.g, 2.5f / 255);
  EXPECT_NEAR(Sat(4 * D.r), got.r, 2.5f / 255);
  EXPECT_NEAR(D.a, got.a, 2.5f / 255);
  // The graphic goes with the device's loss; the next such draw makes it again.
  const int before = WhiteStageGraphic;
  DeleteGraphicsMarkedForDeviceLoss();
  EXPECT_FALSE(IsGraphicHandleValid(before));
  Build(21, 0, 0);  // stage kind 6
  ASSERT_GE(WhiteStageGraphic, 0);
  EXPECT_TRUE(IsGraphicHandleValid(WhiteStageGraphic));
  // When it cannot be made, white comes from the texture factor: the same pixels.
  DeleteGraphic(WhiteStageGraphic);
  K_TestD3D9FailCall("CreateTexture", 1, K_D3DERR_OUTOFVIDEOMEMORY);
  std::vector<std::string> j = Journal([] { Build(12, 0, 0); });
  EXPECT_EQ(1, Count(j, "SetTextureStageState(0, 2, 0x3)"));  // the factor as first colour argument
  D3D.Device->SetRenderState(K_D3DRS_ALPHABLENDENABLE, 0);
  got = FromColour(DrawQuad());
  EXPECT_NEAR(Sat(4 * D.g), got.g, 2.5f / 255);
  EXPECT_NEAR(Sat(4 * D.r), got.r, 2.5f / 255);
}

TEST(MaxBrightnessColor, GivesTheFullBrightnessColourAndTakesChannelsOutsideTheByteRange) {
  struct Case {
    int r, g, b;
    int outR, outG, outB;
  } cases[] = {
      {0, 0, 0, 255, 255, 255},      {100, 100, 100, 255, 255, 255}, {200, 100, 0, 255, 127, 0},
      {300, 100, 0, 255, 100, 0},    {0, 80, 0, 0, 255, 0},          {10, 20, 40, 64, 128, 255},
      // Negative channels count as 0: no division by a zero largest channel or difference.
      {-1, 0, 0, 255, 255, 255},     {-40, 80, 0, 0, 255, 0},        {-5, -5, -5, 255, 255, 255},
      {-300, 100, 100, 0, 255, 255},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.r << "," << c.g << "," << c.b);
    std::uint8_t r = 1, g = 1, b = 1;
    ComputeMaxBrightnessColor(c.r, c.g, c.b, &r, &g, &b);
    EXPECT_EQ(c.outR, r);
    EXPECT_EQ(c.outG, g);
    EXPECT_EQ(c.outB, b);
  }
}

// A device given the address of a released one (as an allocator may well do) is a new device: every state the
// set-up sent to the old one is sent to it again. The device object is kept alive here so that the address is
// certainly the same.
TEST_F(StageSetupTest, ADeviceAtAReleasedDevicesAddressIsSentEveryStateAgain) {
  UseOwnTarget();
  SetDrawTexture(ConstantTexture(kT));
  Build(0, 0, 1);  // blending: source and destination factors sent
  std::vector<std::string> j = Journal([] { Build(0, 0, 1); });
  EXPECT_EQ(0, Count(j, "SetRenderState(19,"));  // known, not sent twice
  K_IDirect3DDevice9* device = D3D.Device;
  K_IDirect3DDevice9Ex* extended = D3D.DeviceEx;
  K_IDirect3DSwapChain9* swapChain = D3D.SwapChain;
  device->AddRef();
  if (swapChain != nullptr) swapChain->AddRef();
  ASSERT_EQ(0, ReleaseDirect3DDevice());
  // The references taken above become the layer's again.
  D3D.Device = device;
  D3D.DeviceEx = extended;
  D3D.SwapChain = swapChain;
  j = Journal([] { Build(0, 0, 1); });
  EXPECT_EQ(1, Count(j, "SetRenderState(19, 0x5)"));
  EXPECT_EQ(1, Count(j, "SetRenderState(20, 0x6)"));
  EXPECT_EQ(1, Count(j, "SetRenderState(27, 0x1)"));
}

}  // namespace
