// The blend and stage set-up with the built-in pixel shaders: for every selectable stage kind, blend graphic,
// modulation and texture-alpha kind the base shader's pixel equals the fixed-function stages' pixel on the same
// device; the border ramp and the texture factor reach pixel float register 5; the shader is bound once and the
// register uploaded only when it changes; between tiles only the textures are bound again.
#include "Library/Main/KvGraphicsBuiltInShaders.h"
#include "Library/Main/KvGraphicsShaderConstants.h"
#include "StageSetupFixture.h"

namespace {

class ShaderStageSetupTest : public StageSetupFixture {
 protected:
  void SetUp() override {
    StageSetupFixture::SetUp();
    ASSERT_NO_FATAL_FAILURE(StartOn(K_D3D9Profile::Shaders));
    ASSERT_EQ(1, D3DSettings.ProgrammableShaders);
  }
  void TearDown() override {
    D3DSettings.ProgrammableShaders = 1;
    StageSetupFixture::TearDown();
  }

  // The pixel of a set-up built from the draw settings with the base shaders (1) or the stages (0), blending and
  // alpha test off so that the pixel is the set-up's own output.
  std::uint32_t DrawWith(int programmable, int mode, int z, std::uint32_t diffuse) {
    D3DSettings.ProgrammableShaders = programmable;
    if (programmable == 0) {
      D3D.Device->SetPixelShader(nullptr);
      StateCache.PixelShader = nullptr;
    }
    Build(mode, z == 2 ? 1 : 0, z == 1 ? 1 : 0);
    if (programmable != 0) {
      EXPECT_NE(nullptr, StateCache.PixelShader);
      EXPECT_EQ(1, StateCache.PixelShaderFromBlend);
    }
    D3D.Device->SetRenderState(K_D3DRS_ALPHABLENDENABLE, 0);
    D3D.Device->SetRenderState(K_D3DRS_ALPHATESTENABLE, 0);
    const std::uint32_t pixel = DrawQuad(diffuse);
    if (programmable == 0) {
      // The store kept what the stages' set-up wrote without uploading it: the device gets the store's copy, as
      // a device made with programmable shaders does.
      D3DSettings.ProgrammableShaders = 1;
      UploadAllShaderConstants(&ShaderConstants);
    }
    return pixel;
  }

  static void ExpectSamePixel(std::uint32_t stages, std::uint32_t shader) {
    for (int shift = 0; shift < 32; shift += 8)
      EXPECT_EQ(stages >> shift & 0xFF, shader >> shift & 0xFF) << "channel at bit " << shift << std::hex
                                                                  << ": stages " << stages << ", shader " << shader;
  }

  static std::vector<float> Register5() {
    std::vector<float> v(4);
    D3D.Device->GetPixelShaderConstantF(5, v.data(), 1);
    return v;
  }
};

// A blend mode whose row has the stage kind `k` (without a blend graphic), or that selects the blend graphic's
// variant `k` (with one).
int ModeOf(int k, int g) {
  static const int kByKind[7] = {1, 11, 10, 12, 17, 20, 21};
  return g == 0 ? kByKind[k] : k == 2 ? 10 : k == 3 ? 12 : 1;
}

TEST_F(ShaderStageSetupTest, EveryBaseShaderGivesTheStagesPixels) {
  UseOwnTarget();
  K_IDirect3DTexture9* T = ConstantTexture(kT);
  K_IDirect3DTexture9* opaqueT = ConstantTexture(kT | 0xFF000000);
  K_IDirect3DTexture9* B = ConstantTexture(0xE0E01070);
  struct Blend {
    int g;
    int params[2];
  } blends[] = {{0, {0, 0}},     {1, {0x70, 0}},  {2, {200, 40}}, {2, {60, 100}},
                {2, {150, 200}}, {2, {40, 0}},    {3, {0, 0}}};
  for (const Blend& blend : blends) {
    const int g = blend.g;
    for (int k = 0; k < 7; ++k) {
      if (g != 0 && k != 0 && k != 2 && k != 3) continue;
      for (int c = 0; c < 2; ++c)
        for (int a = 0; a < 2; ++a)
          for (int z = 0; z < 3; ++z) {
            SCOPED_TRACE(testing::Message() << "k " << k << " g " << g << " c " << c << " a " << a << " z " << z
                                            << " parameters " << blend.params[0] << "," << blend.params[1]);
            // The vertex colour a draw with these flags has: white without colour modulation, opaque without
            // alpha modulation (only mode 0 goes without it, and its vertex alpha is opaque).
            const std::uint32_t diffuse =
                (c != 0 ? kD & 0xFFFFFF : 0xFFFFFF) | (a != 0 ? kD & 0xFF000000 : 0xFF000000);
            // Alpha-tested textures are opaque or clear: the border's stages scale after the texture alpha then.
            SetDrawTexture(g == 2 && z == 2 ? opaqueT : T);
            SetBlendTexture(g != 0 ? B : nullptr, 4, 4);
            if (g != 0) SetBlendGraphicTypeInput(blend.params, g - 1);
            SetColorModulationInput(c);
            SetAlphaModulationInput(a);
            const int mode = ModeOf(k, g);
            const std::uint32_t stages = DrawWith(0, mode, z, diffuse);
            const std::uint32_t shader = DrawWith(1, mode, z, diffuse);
            ExpectSamePixel(stages, shader);
          }
    }
  }
  // Untextured draws of every stage kind.
  SetDrawTexture(nullptr);
  SetBlendTexture(nullptr, 4, 4);
  for (int k = 0; k < 7; ++k) {
    SCOPED_TRACE(testing::Message() << "untextured kind " << k);
    const std::uint32_t stages = DrawWith(0, ModeOf(k, 0), 0, kD);
    const std::uint32_t shader = DrawWith(1, ModeOf(k, 0), 0, kD);
    EXPECT_EQ(UntexturedPixelShaders[k][0], StateCache.PixelShader);
    ExpectSamePixel(stages, shader);
  }
}

TEST_F(ShaderStageSetupTest, TheSelectionNamesItsShaderAndRegisterFive) {
  K_IDirect3DTexture9* T = ConstantTexture(kT);
  K_IDirect3DTexture9* B = ConstantTexture(kB);
  SetDeviceZEnable(0);  // a depth-tested draw would use the texture's alpha
  SetDrawTexture(T);
  // Plain: [0][kind][0][texture alpha unused][0], register 5 the white factor.
  Build(17, 0, 0);
  EXPECT_EQ(TexturedPixelShaders[0][4][0][1][0], StateCache.PixelShader);
  EXPECT_EQ((std::vector<float>{1, 1, 1, 1}), Register5());
  Build(17, 0, 1);
  EXPECT_EQ(TexturedPixelShaders[0][4][0][0][0], StateCache.PixelShader);
  // Cross-fade: the factor as (blue, green, red, alpha).
  SetBlendTexture(B, 4, 4);
  const int fade[2] = {0x33, 0};
  SetBlendGraphicTypeInput(fade, 0);
  Build(12, 1, 0);
  EXPECT_EQ(TexturedPixelShaders[1][3][0][0][0], StateCache.PixelShader);
  EXPECT_EQ((std::vector<float>{1, 1, 1, 0x33 / 255.0f}), Register5());
  // Border: (0, 0, scale, the factor alpha added or taken away); (0, 0, 1, 0) for a range of 0 or 1.
  struct Case {
    int position, range;
    std::vector<float> reg;
  } cases[] = {{200, 40, {0, 0, 4, -187 / 255.0f}},
               {128, 32, {0, 0, 4, -0x61 / 255.0f}},
               {60, 100, {0, 0, 2, 38 / 255.0f}},
               {10, 100, {0, 0, 2, 0x71 / 255.0f}},
               {150, 200, {0, 0, 1, -45 / 255.0f}},
               {0, 200, {0, 0, 1, 1}},
               {40, 0, {0, 0, 1, 0}},
               {0, 1, {0, 0, 1, 0}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "position " << c.position << " range " << c.range);
    const int params[2] = {c.position, c.range};
    SetBlendGraphicTypeInput(params, 1);
    Build(10, 0, 0);
    EXPECT_EQ(TexturedPixelShaders[2][2][0][1][0], StateCache.PixelShader);
    const std::vector<float> got = Register5();
    for (int i = 0; i < 4; ++i) EXPECT_FLOAT_EQ(c.reg[i], got[i]) << i;
  }
}

TEST_F(ShaderStageSetupTest, TheShaderAndRegisterAreSentOnlyWhenTheyChange) {
  K_IDirect3DTexture9* first = ConstantTexture(kT);
  K_IDirect3DTexture9* second = ConstantTexture(kB);
  K_IDirect3DTexture9* blend = ConstantTexture(kD);
  SetDrawTexture(first);
  SetBlendTexture(blend, 4, 4);
  const int params[2] = {100, 40};
  SetBlendGraphicTypeInput(params, 1);
  std::vector<std::string> j = Journal([] { Build(0, 0, 0); });
  EXPECT_EQ(1, Count(j, "SetPixelShader("));
  EXPECT_EQ(1, Count(j, "SetPixelShaderConstantF(5,"));
  EXPECT_EQ(0, Count(j, "SetTextureStageState"));  // the program does what the stages would
  EXPECT_EQ(0, Count(j, "SetRenderState(60,"));     // no texture factor either
  // The same set-up again: neither the shader nor the register.
  j = Journal([] { Build(0, 0, 0); });
  EXPECT_EQ(0, Count(j, "SetPixelShader("));
  EXPECT_EQ(0, Count(j, "SetPixelShaderConstantF"));
  // Between tiles: the drawn texture on stage 0 and the blend texture on stage 1, nothing else.
  SetDrawTexture(second);
  j = Journal([] { EXPECT_EQ(0, ApplyBlendAndTextureStages(nullptr, 0, 0)); });
  EXPECT_EQ(1, Count(j, "SetTexture(0,"));
  EXPECT_EQ(0, Count(j, "SetTexture(1,"));  // unchanged, so not sent again
  EXPECT_EQ(0, Count(j, "SetPixelShader("));
  // Forced, the shader goes again (the register with every constant of the store, after the states).
  StateCache.Force = 1;
  j = Journal([] { Build(0, 0, 0); });
  StateCache.Force = 0;
  EXPECT_EQ(1, Count(j, "SetPixelShader("));
  // A new ramp: the register alone changes.
  const int steeper[2] = {100, 200};
  SetBlendGraphicTypeInput(steeper, 1);
  j = Journal([] { Build(0, 0, 0); });
  EXPECT_EQ(0, Count(j, "SetPixelShader("));
  EXPECT_EQ(1, Count(j, "SetPixelShaderConstantF(5,"));
}

}  // namespace
