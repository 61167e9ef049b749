// The fixed constant registers of the built-in shaders on the layer's device under `shaders`: transforms
// (transposed), material, global ambient, lights in view space with their colours times the material's, fog and
// the flags, through bank 0 of the constant store; unchanged registers are not sent again, and without
// programmable shaders nothing is sent.
#include <cmath>

#include "Library/Main/KvGraphicsBuiltInShaders.h"
#include "StageSetupFixture.h"

namespace {

class FixedShaderConstantsTest : public StageSetupFixture {
 protected:
  static std::vector<float> Vertex(int first, int count = 1) {
    std::vector<float> v(4 * static_cast<std::size_t>(count));
    D3D.Device->GetVertexShaderConstantF(static_cast<K_UINT>(first), v.data(), static_cast<K_UINT>(count));
    return v;
  }
  static std::vector<float> Pixel(int first, int count = 1) {
    std::vector<float> v(4 * static_cast<std::size_t>(count));
    D3D.Device->GetPixelShaderConstantF(static_cast<K_UINT>(first), v.data(), static_cast<K_UINT>(count));
    return v;
  }
  static std::vector<int> Flags() {
    K_BOOL b[16] = {};
    D3D.Device->GetVertexShaderConstantB(0, b, 16);
    return std::vector<int>(b, b + 16);
  }
  static void ExpectNear(const std::vector<float>& want, const std::vector<float>& got) {
    ASSERT_EQ(want.size(), got.size());
    for (std::size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(want[i], got[i], 1e-5f) << "component " << i;
  }
  // The constant uploads of a journal.
  static std::vector<std::string> Constants(const std::vector<std::string>& journal) {
    std::vector<std::string> out;
    for (const std::string& e : journal)
      if (e.find("ShaderConstant") != std::string::npos && e.rfind("Set", 0) == 0) out.push_back(e);
    return out;
  }
  static K_D3DMATERIAL9 Material() {
    K_D3DMATERIAL9 m{};
    m.Diffuse = {0.5f, 0.25f, 1.0f, 1.0f};
    m.Ambient = {0.5f, 0.5f, 0.25f, 1.0f};
    m.Specular = {0.75f, 0.5f, 0.5f, 0.0f};
    m.Emissive = {0.125f, 0.0f, 0.0f, 0.0f};
    m.Power = 12.0f;
    return m;
  }
};

TEST_F(FixedShaderConstantsTest, TheSettersFillTheirRegisters) {
  ASSERT_NO_FATAL_FAILURE(StartOn(K_D3D9Profile::Shaders));
  ASSERT_EQ(1, D3DSettings.ProgrammableShaders);
  // Transforms, transposed: register i is column i.
  Matrix4 world{}, view{};
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) world.m[r][c] = static_cast<float>(r * 4 + c + 1);
  view = Matrix4{{{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {10, 20, 30, 1}}};
  SetDeviceWorldTransform(&world);
  SetDeviceViewTransform(&view);
  SetDeviceProjectionTransform(&world);
  ExpectNear({1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15, 4, 8, 12, 16}, Vertex(94, 4));
  ExpectNear({1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15, 4, 8, 12, 16}, Vertex(2, 4));
  ExpectNear({1, 0, 0, 10, 0, 1, 0, 20, 0, 0, 1, 30, 0, 0, 0, 1}, Vertex(6, 4));
  // Material and global ambient (ambient colour x material ambient + emissive).
  const K_D3DMATERIAL9 material = Material();
  SetDeviceMaterial(&material);
  SetDeviceAmbient(0x80FF8000);  // red 1, green 128/255, blue 0, alpha 128/255
  ExpectNear({0.5f, 0.25f, 1, 1, 0.75f, 0.5f, 0.5f, 0, 12, 0, 0, 0}, Vertex(11, 3));
  ExpectNear({0.5f, 0.25f, 1, 1, 0.75f, 0.5f, 0.5f, 0, 12, 0, 0, 0}, Pixel(2, 3));
  const std::vector<float> ambient = {0.5f + 0.125f, 0.5f * 128 / 255, 0, 128 / 255.0f};
  ExpectNear(ambient, Vertex(1));
  ExpectNear(ambient, Pixel(1));
  // A spot light as device light 1, with equal cones.
  K_D3DLIGHT9 light{};
  light.Type = K_D3DLIGHT_SPOT;
  light.Diffuse = {1, 1, 0.5f, 1};
  light.Specular = {0.5f, 1, 1, 1};
  light.Ambient = {1, 0.5f, 1, 1};
  light.Position = {1, 2, 3};
  light.Direction = {0, 0, 1};
  light.Range = 3;
  light.Falloff = 1;
  light.Attenuation0 = 0.5f, light.Attenuation1 = 0.25f, light.Attenuation2 = 0.125f;
  light.Theta = light.Phi = 1.0f;
  SetDeviceLight(&light, 1);
  SetDeviceLightEnable(1, 1);
  const std::vector<float> regs = {11, 22, 33, 1,                 // position through the view
                                   0, 0, 1, 0,                    // direction through its rotation
                                   0.5f, 0.25f, 0.5f, 1,          // diffuse x material diffuse
                                   0.375f, 0.5f, 0.5f, 0,         // specular x material specular
                                   0.5f, 0.25f, 0.25f, 1,         // ambient x material ambient
                                   9, 1, 0.5f, 0.25f,             // range squared, falloff, attenuation 0 and 1
                                   0.125f, std::cos(0.5f), 0, 0};  // equal cones: 0, not a division by zero
  ExpectNear(regs, Vertex(21, 7));
  ExpectNear(regs, Pixel(39, 7));
  ExpectNear(std::vector<float>(regs.begin() + 8, regs.begin() + 20), Pixel(77, 3));
  std::vector<int> flags = Flags();
  EXPECT_EQ(1, flags[7]);  // enabled
  EXPECT_EQ(1, flags[8]);  // point or spot
  EXPECT_EQ(1, flags[9]);  // spot
  EXPECT_EQ(0, flags[4]);  // light 0 is off
  // Fog: range, density, colour and the mode flags; register 3 needs fog on and a mode.
  const float start = 10, end = 110, density = 0.5f;
  K_DWORD startBits, endBits, densityBits;
  std::memcpy(&startBits, &start, 4);
  std::memcpy(&endBits, &end, 4);
  std::memcpy(&densityBits, &density, 4);
  SetDeviceFogRange(startBits, endBits);
  SetDeviceFogDensity(densityBits);
  SetDeviceFogColor(0x00FF8000);
  ExpectNear({1.1f, -0.01f, 0.5f, 2.7182817f}, Vertex(10));
  ExpectNear({1, 128 / 255.0f, 0, 1}, Pixel(8));
  struct FogCase {
    int on, mode;
    std::vector<int> flags;
  } fogs[] = {{1, K_D3DFOG_LINEAR, {1, 0, 0, 1}}, {1, K_D3DFOG_EXP, {0, 1, 0, 1}}, {0, K_D3DFOG_EXP2, {0, 0, 1, 0}},
              {1, K_D3DFOG_NONE, {0, 0, 0, 0}}};
  for (const FogCase& f : fogs) {
    SCOPED_TRACE(testing::Message() << "fog " << f.on << " mode " << f.mode);
    SetDeviceFogEnable(f.on);
    SetDeviceFogMode(f.mode);
    flags = Flags();
    EXPECT_EQ(f.flags, std::vector<int>(flags.begin(), flags.begin() + 4));
  }
  // The material sources.
  SetDeviceDiffuseMaterialSource(1);
  SetDeviceSpecularMaterialSource(0);
  ExpectNear({1, 0, 0, 0}, Vertex(43));
  SetDeviceDiffuseMaterialSource(0);
  SetDeviceSpecularMaterialSource(1);
  ExpectNear({0, 1, 0, 0}, Vertex(43));
  // The constants every program may read.
  ExpectNear({0, 1, 0, 0}, Vertex(0));
  ExpectNear({0, 0.5f, 1, 2}, Pixel(0));
}

TEST_F(FixedShaderConstantsTest, OnlyChangesReachTheDeviceAndFixedFunctionGetsNone) {
  ASSERT_NO_FATAL_FAILURE(StartOn(K_D3D9Profile::Shaders));
  const K_D3DMATERIAL9 material = Material();
  SetDeviceMaterial(&material);
  std::vector<std::string> j = Journal([] { WriteFixedShaderConstants(0); });
  EXPECT_TRUE(Constants(j).empty());
  K_D3DMATERIAL9 other = material;
  other.Power = 3;
  j = Journal([&] { SetDeviceMaterial(&other); });
  // Only the ranges that hold the power's registers are sent again, each once.
  EXPECT_EQ((std::vector<std::string>{"SetVertexShaderConstantF(0, 44)", "SetPixelShaderConstantF(0, 5)"}),
            Constants(j));
  EngineStatus.Initialised = 0;
  TerminateGraphics();
  K_TestD3D9Reset();
  ASSERT_NO_FATAL_FAILURE(StartOn(K_D3D9Profile::Fixed));
  j = Journal([&] {
    SetDeviceMaterial(&material);
    SetDeviceFogEnable(1);
  });
  EXPECT_TRUE(Constants(j).empty());
}

}  // namespace
