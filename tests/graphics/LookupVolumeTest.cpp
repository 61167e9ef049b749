// The full-brightness lookup volume on the device after start-up: sampled slice by slice, it holds for each texel
// (c, r, s) the full-brightness colour of (2c, 2r, 2s) (white near black); an upload the device refuses logs its
// line and leaves no volume behind.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "Library/Main/KvGraphicsBuiltInShaders.h"
#include "Library/Main/KvGraphicsDevice.h"
#include "StageSetupFixture.h"

namespace {

class LookupVolumeTest : public StageSetupFixture {};

// Slice `slice` of a volume texture's level 0 as 0xAARRGGBB per texel, row after row: drawn 1:1 into a render
// target of its own with point sampling at the texel centres (a default-pool volume cannot be locked). The
// device's render target 0 is put back and the engine's states are sent again at the next draw.
std::vector<std::uint32_t> ReadVolumeSlice(K_IDirect3DVolumeTexture9* volume, int slice) {
  K_IDirect3DDevice9* device = D3D.Device;
  K_D3DVOLUME_DESC d{};
  if (volume == nullptr || volume->GetLevelDesc(0, &d) != K_D3D_OK) return {};
  K_IDirect3DSurface9 *target = nullptr, *copy = nullptr, *previous = nullptr;
  if (device->CreateRenderTarget(d.Width, d.Height, K_D3DFMT_A8R8G8B8, K_D3DMULTISAMPLE_NONE, 0, 0, &target,
                                 nullptr) != K_D3D_OK)
    return {};
  device->GetRenderTarget(0, &previous);
  device->SetRenderTarget(0, target);
  const bool inScene = D3D.InScene != 0;
  if (!inScene) device->BeginScene();
  device->SetVertexShader(nullptr);
  device->SetPixelShader(nullptr);
  device->SetFVF(K_D3DFVF_XYZRHW | K_D3DFVF_TEX1 | K_D3DFVF_TEXCOORDSIZE3(0));
  device->SetTexture(0, volume);
  device->SetTextureStageState(0, K_D3DTSS_COLOROP, K_D3DTOP_SELECTARG1);
  device->SetTextureStageState(0, K_D3DTSS_COLORARG1, K_D3DTA_TEXTURE);
  device->SetTextureStageState(0, K_D3DTSS_ALPHAOP, K_D3DTOP_SELECTARG1);
  device->SetTextureStageState(0, K_D3DTSS_ALPHAARG1, K_D3DTA_TEXTURE);
  device->SetTextureStageState(0, K_D3DTSS_TEXCOORDINDEX, 0);
  device->SetTextureStageState(0, K_D3DTSS_TEXTURETRANSFORMFLAGS, 0);
  device->SetTextureStageState(1, K_D3DTSS_COLOROP, K_D3DTOP_DISABLE);
  for (K_D3DSAMPLERSTATETYPE filter : {K_D3DSAMP_MINFILTER, K_D3DSAMP_MAGFILTER, K_D3DSAMP_MIPFILTER})
    device->SetSamplerState(0, filter, K_D3DTEXF_POINT);
  for (K_D3DSAMPLERSTATETYPE address : {K_D3DSAMP_ADDRESSU, K_D3DSAMP_ADDRESSV, K_D3DSAMP_ADDRESSW})
    device->SetSamplerState(0, address, K_D3DTADDRESS_CLAMP);
  for (K_D3DRENDERSTATETYPE state : {K_D3DRS_ALPHABLENDENABLE, K_D3DRS_ALPHATESTENABLE, K_D3DRS_ZENABLE,
                                     K_D3DRS_FOGENABLE, K_D3DRS_SCISSORTESTENABLE, K_D3DRS_STENCILENABLE})
    device->SetRenderState(state, 0);
  device->SetRenderState(K_D3DRS_CULLMODE, K_D3DCULL_NONE);
  device->SetRenderState(K_D3DRS_COLORWRITEENABLE, 0xF);
  const K_D3DVIEWPORT9 viewport{0, 0, d.Width, d.Height, 0.0f, 1.0f};
  device->SetViewport(&viewport);
  const float w = static_cast<float>(d.Width) - 0.5f, h = static_cast<float>(d.Height) - 0.5f;
  const float depth = (static_cast<float>(slice) + 0.5f) / static_cast<float>(d.Depth);
  const float quad[4][7] = {{-0.5f, -0.5f, 0, 1, 0, 0, depth},
                            {w, -0.5f, 0, 1, 1, 0, depth},
                            {-0.5f, h, 0, 1, 0, 1, depth},
                            {w, h, 0, 1, 1, 1, depth}};
  const bool drawn = device->DrawPrimitiveUP(K_D3DPT_TRIANGLESTRIP, 2, quad, sizeof quad[0]) == K_D3D_OK;
  if (!inScene) device->EndScene();
  device->SetTexture(0, nullptr);
  if (previous != nullptr) {
    device->SetRenderTarget(0, previous);
    previous->Release();
  }
  ForceReapplyDeviceStates();
  std::vector<std::uint32_t> out;
  K_D3DLOCKED_RECT locked{};
  if (drawn &&
      device->CreateOffscreenPlainSurface(d.Width, d.Height, K_D3DFMT_A8R8G8B8, K_D3DPOOL_SYSTEMMEM, &copy,
                                          nullptr) == K_D3D_OK &&
      device->GetRenderTargetData(target, copy) == K_D3D_OK &&
      copy->LockRect(&locked, nullptr, K_D3DLOCK_READONLY) == K_D3D_OK) {
    out.resize(static_cast<std::size_t>(d.Width) * d.Height);
    for (K_UINT y = 0; y < d.Height; ++y)
      std::memcpy(&out[y * d.Width], static_cast<const std::uint8_t*>(locked.pBits) + y * locked.Pitch, 4 * d.Width);
    copy->UnlockRect();
  }
  if (copy != nullptr) copy->Release();
  target->Release();
  return out;
}

// Slice `slice` of the engine's volume holds, at each texel, the full brightness of the colour it stands for (the
// near-black corner of eight texels a side: white); the first wrong texels are named.
void ExpectSliceHoldsFullBrightness(int slice) {
  constexpr int kSide = kMaxBrightnessVolumeSide;
  SCOPED_TRACE(testing::Message() << "slice " << slice);
  const std::vector<std::uint32_t> texels = ReadVolumeSlice(D3D.LookupVolume, slice);
  ASSERT_EQ(static_cast<std::size_t>(kSide * kSide), texels.size());
  int wrong = 0;
  for (int r = 0; r < kSide; ++r)
    for (int c = 0; c < kSide; ++c) {
      std::uint8_t red = 255, green = 255, blue = 255;
      if (c >= 8 || r >= 8 || slice >= 8) ComputeMaxBrightnessColor(2 * c, 2 * r, 2 * slice, &red, &green, &blue);
      const std::uint32_t want = 0xFF000000u | red << 16 | green << 8 | blue;
      const std::uint32_t got = texels[static_cast<std::size_t>(r) * kSide + c];
      if (got != want && ++wrong <= 5) ADD_FAILURE() << c << "," << r << std::hex << ": " << got << " not " << want;
    }
  EXPECT_EQ(0, wrong);
}

TEST_F(LookupVolumeTest, AfterStartUpTheVolumeHoldsTheFullBrightnessOfEveryColour) {
  ASSERT_NO_FATAL_FAILURE(StartOn(K_D3D9Profile::Shaders));
  ASSERT_NE(nullptr, D3D.LookupVolume);
  // The near-black corner (white), its edge, a middle slice and the last one.
  for (const int slice : {0, 7, 8, 64, 127}) ExpectSliceHoldsFullBrightness(slice);
}

TEST_F(LookupVolumeTest, AnUploadTheDeviceRefusesLogsItsLineAndKeepsNoVolume) {
  ASSERT_NO_FATAL_FAILURE(StartOn(K_D3D9Profile::Shaders));
  const char* const line = "RGBカラーを輝度を最大にしたRGB値に変換するためのボリュームテクスチャへの転送に失敗しました\n";
  ReleaseDeviceObject(D3D.LookupVolume);
  const int live = K_TestD3D9GetLiveObjectCount();
  const std::size_t before = LogText().size();
  K_TestD3D9FailCall("UpdateTexture", 1, K_D3DERR_INVALIDCALL);
  EXPECT_EQ(-1, CreateMaxBrightnessVolumeTexture());
  EXPECT_EQ(nullptr, D3D.LookupVolume);
  EXPECT_EQ(live, K_TestD3D9GetLiveObjectCount());  // neither volume is kept
  // The line as it stands, after the log's time stamp, ending the log.
  const std::string log = LogText().substr(before);
  ASSERT_GE(log.size(), std::strlen(line));
  EXPECT_EQ(line, log.substr(log.size() - std::strlen(line)));
  EXPECT_EQ(1u, static_cast<std::size_t>(std::count(log.begin(), log.end(), '\n')));
  // Made again, it is there and filled.
  EXPECT_EQ(0, CreateMaxBrightnessVolumeTexture());
  ASSERT_NE(nullptr, D3D.LookupVolume);
  const std::vector<std::uint32_t> texels = ReadVolumeSlice(D3D.LookupVolume, 0);
  ASSERT_EQ(static_cast<std::size_t>(kMaxBrightnessVolumeSide * kMaxBrightnessVolumeSide), texels.size());
  std::uint8_t red = 0, green = 0, blue = 0;
  ComputeMaxBrightnessColor(2 * 100, 2 * 50, 0, &red, &green, &blue);
  EXPECT_EQ(0xFF000000u | red << 16 | green << 8 | blue, texels[50 * kMaxBrightnessVolumeSide + 100]);
  EXPECT_EQ(0xFFFFFFFFu, texels[0]);
}

}  // namespace
