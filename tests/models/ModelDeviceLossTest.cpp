// Models across device losses: their buffers released before the device goes, packed again with the same bytes
// once it is back, their textures remade, and the number of device objects the same after every loss.
#include "../graphics/DeviceTextureRead.h"
#include "ModelFixture.h"

namespace {

// The device's re-creation makes the built-in shaders again; until they exist for real, the hook stands in.
void ShadersBack(void*) { D3DSettings.ProgrammableShaders = 1; }

class ModelDeviceLossTest : public ModelFixture {
 protected:
  void TearDown() override {
    SetDeviceRestoredCallback(nullptr, nullptr);
    ModelFixture::TearDown();
  }

  // Every block's vertex and index bytes, in group and chain order.
  static std::vector<std::vector<std::uint8_t>> PackedBytes(int base) {
    std::vector<std::vector<std::uint8_t>> out;
    const ModelBaseHandleRecord* b = Base(base);
    for (int g = 0; g < kModelLayoutGroupCount; ++g)
      for (const ModelVertexBufferBlock* k = b->GroupHead[g]; k != nullptr; k = k->Next) {
        out.push_back(ReadBuffer(k->VertexBuffer));
        out.push_back(ReadBuffer(k->IndexBuffer));
      }
    return out;
  }

  static K_IDirect3DTexture9* FirstTexture(int graphic) {
    GraphicHandleRecord* r = LookUpGraphicHandle(graphic, 0);
    return r != nullptr && r->Store != nullptr ? static_cast<K_IDirect3DTexture9*>(r->Store->Tiles[0].Texture)
                                               : nullptr;
  }
};

TEST_F(ModelDeviceLossTest, TwentyLossesPackAndRemakeEverythingAndLeakNothing) {
  MakeDefaultTextures();
  const TextureShape bump{MakeRgbPng(6, 6, [](int x, int) { return x < 3 ? 0x202020u : 0xE0E0E0u; }), {}, 1, 3};
  const int base = MakeBase({{0, 0, 1, 40, 60, 6, true}, {1, 1, 2, 30, 45, 0, true}, {2, 0, 8, 20, 30, 3, false}},
                            {bump});
  const int model = MakeInstance(base);
  ASSERT_EQ(0, SetupAllModelVertexBuffers(0));
  const std::vector<std::vector<std::uint8_t>> packed = PackedBytes(base);
  ASSERT_EQ(6u, packed.size());
  int w = 0;
  const std::vector<std::uint32_t> normals = ReadTextureLevel(FirstTexture(Base(base)->Textures[0].Graphic), 0, &w);
  ASSERT_EQ(8, w);
  SetDeviceRestoredCallback(ShadersBack, nullptr);
  int liveAfterRecovery = -1;
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    K_TestD3D9LoseDevices();
    ASSERT_EQ(0, RecoverLostDevice());
    ASSERT_NE(nullptr, D3D.Device);
    if (liveAfterRecovery < 0) liveAfterRecovery = K_TestD3D9GetLiveObjectCount();
    EXPECT_EQ(liveAfterRecovery, K_TestD3D9GetLiveObjectCount());
    ASSERT_EQ(1, Base(base)->SetUp);
    EXPECT_EQ(packed, PackedBytes(base));
    EXPECT_NE(nullptr, Model(model)->ListBuffers[0].Buffer);
    EXPECT_NE(nullptr, Model(model)->ListBuffers[1].Buffer);
    // The model textures were remade from their pictures: the 6 x 6 height map as an 8 x 8 normal map.
    const std::vector<std::uint32_t> texels = ReadTextureLevel(FirstTexture(Base(base)->Textures[0].Graphic), 0, &w);
    ASSERT_EQ(8, w);
    EXPECT_EQ(normals, texels);
    EXPECT_EQ(0xFFFFFFFFu, ReadTextureLevel(FirstTexture(ModelModule.DefaultTextures[0]), 0)[0]);
  }
  EXPECT_NE(normals[0], normals[3]) << "a normal map with slopes";
  // Six shared buffers and two of the instance's own.
  ReleaseAllModelVertexBuffers();
  EXPECT_EQ(nullptr, Base(base)->GroupHead[0]);
  EXPECT_EQ(nullptr, Model(model)->ListBuffers[0].Buffer);
  EXPECT_EQ(liveAfterRecovery - 8, K_TestD3D9GetLiveObjectCount());
  for (int t : ModelModule.DefaultTextures) DeleteGraphic(t);
}

}  // namespace
