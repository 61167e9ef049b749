// Textures that generate their levels: creation and its refusals, the filter type, and the levels a draw samples,
// made again after every kind of write into the top level, against the rule in KD3D9Internal.h.
#include <algorithm>
#include <random>
#include <string>

#include "D3D9DeviceFixture.h"

using namespace d3d9device;

namespace {

using MipGenerationTest = DeviceTest;

// Layout must match kFvf, since DrawPrimitiveUP reads vertices with a stride of sizeof(Vertex):
// pre-transformed screen position with rhw, then one texture coordinate pair.
struct Vertex {
  float x, y, z, rhw, u, v;
};
constexpr K_DWORD kFvf = K_D3DFVF_XYZRHW | K_D3DFVF_TEX1;

// Asking for 0 levels with AUTOGENMIPMAP still leaves the caller one level; the generated levels
// below it cannot be reached through the texture's own calls.
TEST_F(MipGenerationTest, CreationShowsOneLevelAndRefusesWhatCannotBeGenerated) {
  MakeDevice();
  K_IDirect3DTexture9* texture = nullptr;
  ASSERT_EQ(K_D3D_OK, device->CreateTexture(16, 8, 0, K_D3DUSAGE_AUTOGENMIPMAP, K_D3DFMT_A8R8G8B8, K_D3DPOOL_MANAGED,
                                            &texture, nullptr));
  EXPECT_EQ(1u, texture->GetLevelCount());
  K_IDirect3DSurface9* level = nullptr;
  EXPECT_EQ(K_D3DERR_INVALIDCALL, texture->GetSurfaceLevel(1, &level));
  EXPECT_EQ(K_D3DTEXF_LINEAR, texture->GetAutoGenFilterType());
  EXPECT_EQ(K_D3D_OK, texture->SetAutoGenFilterType(K_D3DTEXF_POINT));
  EXPECT_EQ(K_D3DTEXF_POINT, texture->GetAutoGenFilterType());
  // A refused filter type leaves the previously set one in place, as the next check shows.
  EXPECT_EQ(K_D3DERR_INVALIDCALL, texture->SetAutoGenFilterType(K_D3DTEXF_NONE));
  EXPECT_EQ(K_D3DTEXF_POINT, texture->GetAutoGenFilterType());
  EXPECT_EQ(0u, texture->Release());
  K_IDirect3DCubeTexture9* cube = nullptr;
  ASSERT_EQ(K_D3D_OK, device->CreateCubeTexture(8, 1, K_D3DUSAGE_AUTOGENMIPMAP, K_D3DFMT_X8R8G8B8, K_D3DPOOL_DEFAULT,
                                                &cube, nullptr));
  EXPECT_EQ(1u, cube->GetLevelCount());
  EXPECT_EQ(K_D3DERR_INVALIDCALL, cube->GetCubeMapSurface(K_D3DCUBEMAP_FACE_NEGATIVE_Y, 1, &level));
  EXPECT_EQ(0u, cube->Release());

  struct Case {
    const char* name;
    K_UINT levels;
    K_D3DFORMAT format;
    K_D3DPOOL pool;
  } refused[] = {{"two levels", 2, K_D3DFMT_A8R8G8B8, K_D3DPOOL_MANAGED},
                 {"system memory", 0, K_D3DFMT_A8R8G8B8, K_D3DPOOL_SYSTEMMEM},
                 {"a block-compressed format", 0, K_D3DFMT_DXT1, K_D3DPOOL_MANAGED}};
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    // Given a non-null value so that the following check proves the refused call writes nullptr
    // back rather than leaving the out pointer untouched.
    texture = reinterpret_cast<K_IDirect3DTexture9*>(1);
    EXPECT_EQ(K_D3DERR_INVALIDCALL,
              device->CreateTexture(8, 8, c.levels, K_D3DUSAGE_AUTOGENMIPMAP, c.format, c.pool, &texture, nullptr));
    EXPECT_EQ(nullptr, texture);
  }
  K_IDirect3DVolumeTexture9* volume = nullptr;
  EXPECT_EQ(K_D3DERR_INVALIDCALL, device->CreateVolumeTexture(4, 4, 4, 0, K_D3DUSAGE_AUTOGENMIPMAP,
                                                              K_D3DFMT_X8R8G8B8, K_D3DPOOL_MANAGED, &volume, nullptr));
  // The volume case reports the success code D3DOK_NOAUTOGEN rather than an error, even though
  // creating such a volume texture was refused just above.
  EXPECT_EQ(K_D3DOK_NOAUTOGEN, d3d->CheckDeviceFormat(0, K_D3DDEVTYPE_HAL, K_D3DFMT_X8R8G8B8, K_D3DUSAGE_AUTOGENMIPMAP,
                                                      K_D3DRTYPE_VOLUMETEXTURE, K_D3DFMT_X8R8G8B8));
  EXPECT_EQ(K_D3D_OK, d3d->CheckDeviceFormat(0, K_D3DDEVTYPE_HAL, K_D3DFMT_X8R8G8B8, K_D3DUSAGE_AUTOGENMIPMAP,
                                             K_D3DRTYPE_CUBETEXTURE, K_D3DFMT_A8R8G8B8));
}

// The model of level 1 of a 4x4 A8R8G8B8 level: each texel from its 2x2 block.
K_DWORD ModelLevelOne(const K_DWORD top[16], int x, int y, bool linear) {
  // Points at the top-left texel of the 2x2 block in a 4-texel-wide level: for x = 1, y = 1 the
  // offset is 2*1*4 + 2 = 10, so the block is texels 10, 11, 14 and 15.
  const K_DWORD* t = top + 2 * y * 4 + 2 * x;
  // Point filtering takes the block's top-left texel unchanged.
  if (!linear) return t[0];
  K_DWORD out = 0;
  for (int shift = 0; shift < 32; shift += 8) {
    float c[4] = {float((t[0] >> shift) & 255) / 255.0f, float((t[1] >> shift) & 255) / 255.0f,
                  float((t[4] >> shift) & 255) / 255.0f, float((t[5] >> shift) & 255) / 255.0f};
    // Each 8-bit channel is averaged over the four texels and rounded to nearest: values 0, 255,
    // 0, 255 give 0.5, and 0.5 * 255 + 0.5 truncates to 128.
    float mean = ((c[0] + c[1]) + (c[2] + c[3])) * 0.25f;
    out |= K_DWORD(mean * 255.0f + 0.5f) << shift;
  }
  return out;
}

class MipDrawTest : public MipGenerationTest {
 protected:
  // Draws the texture's 4x4 top level over the 2x2 pixels at the origin: two texels a pixel, so level 1 (mip
  // POINT, POINT filters) shows texel (x, y) of level 1 in pixel (x, y).
  void DrawMinified(K_IDirect3DBaseTexture9* texture) {
    ASSERT_EQ(K_D3D_OK, device->SetTexture(0, texture));
    ASSERT_EQ(K_D3D_OK, device->SetFVF(kFvf));
    ASSERT_EQ(K_D3D_OK, device->SetTextureStageState(0, K_D3DTSS_COLOROP, K_D3DTOP_SELECTARG1));
    ASSERT_EQ(K_D3D_OK, device->SetTextureStageState(0, K_D3DTSS_COLORARG1, K_D3DTA_TEXTURE));
    // Point mip filtering makes the draw sample a single level, chosen by the two-to-one
    // minification.
    ASSERT_EQ(K_D3D_OK, device->SetSamplerState(0, K_D3DSAMP_MIPFILTER, K_D3DTEXF_POINT));
    ASSERT_EQ(K_D3D_OK, device->SetRenderState(K_D3DRS_CULLMODE, K_D3DCULL_NONE));
    // Screen x runs from -0.5 to 1.5 while u runs from 0 to 1, so pixel centres 0 and 1 sample u =
    // 0.25 and 0.75, the centres of the two texels in a 2-wide level.
    const Vertex quad[4] = {{-0.5f, -0.5f, 0.5f, 1, 0, 0},
                            {1.5f, -0.5f, 0.5f, 1, 1, 0},
                            {-0.5f, 1.5f, 0.5f, 1, 0, 1},
                            {1.5f, 1.5f, 0.5f, 1, 1, 1}};
    ASSERT_EQ(K_D3D_OK, device->BeginScene());
    ASSERT_EQ(K_D3D_OK, device->DrawPrimitiveUP(K_D3DPT_TRIANGLESTRIP, 2, quad, sizeof(Vertex)));
    ASSERT_EQ(K_D3D_OK, device->EndScene());
    // Unbinds the texture so it is not left on stage 0 when the test next writes into or releases
    // it.
    ASSERT_EQ(K_D3D_OK, device->SetTexture(0, nullptr));
  }
  void ExpectLevelOne(const K_DWORD top[16], bool linear) {
    K_IDirect3DSurface9* back = BackBuffer();
    for (int y = 0; y < 2; ++y)
      for (int x = 0; x < 2; ++x)
        EXPECT_EQ(ModelLevelOne(top, x, y, linear) & 0xFFFFFF, Pixel(back, x, y) & 0xFFFFFF)
            << "pixel " << x << ", " << y;
    back->Release();
  }
};

void Fill(K_IDirect3DSurface9* level, K_DWORD top[16], std::uint32_t seed) {
  std::mt19937 rng(seed);
  // A fixed seed makes each fill repeatable, so the model and the surface get the same sixteen
  // texels.
  for (int i = 0; i < 16; ++i) top[i] = K_DWORD(rng());
  K_D3DLOCKED_RECT locked{};
  ASSERT_EQ(K_D3D_OK, level->LockRect(&locked, nullptr, 0));
  // Copies 16 bytes per row (four 4-byte texels), stepping the destination by Pitch, which may be
  // wider than the row.
  for (int y = 0; y < 4; ++y) std::memcpy(static_cast<K_BYTE*>(locked.pBits) + y * locked.Pitch, top + 4 * y, 16);
  ASSERT_EQ(K_D3D_OK, level->UnlockRect());
}

TEST_F(MipDrawTest, LevelsFollowEveryWriteIntoTheTopLevelWithEitherFilter) {
  MakeDevice();
  K_IDirect3DTexture9* texture = nullptr;
  ASSERT_EQ(K_D3D_OK, device->CreateTexture(4, 4, 0, K_D3DUSAGE_AUTOGENMIPMAP, K_D3DFMT_A8R8G8B8, K_D3DPOOL_MANAGED,
                                            &texture, nullptr));
  K_IDirect3DSurface9* level = nullptr;
  ASSERT_EQ(K_D3D_OK, texture->GetSurfaceLevel(0, &level));
  K_DWORD top[16];
  for (bool linear : {true, false}) {
    SCOPED_TRACE(linear ? "linear" : "point");
    ASSERT_EQ(K_D3D_OK, texture->SetAutoGenFilterType(linear ? K_D3DTEXF_LINEAR : K_D3DTEXF_POINT));
    for (std::uint32_t seed : {1u, 2u}) {  // written twice: the second draw shows the second contents
      // Adding 10 for the linear pass gives four distinct contents across the passes: seeds 11 and
      // 12 for linear, 1 and 2 for point.
      Fill(level, top, seed + (linear ? 10 : 0));
      DrawMinified(texture);
      ExpectLevelOne(top, linear);
    }
  }
  level->Release();
  EXPECT_EQ(0u, texture->Release());
}

TEST_F(MipDrawTest, DeviceWritesIntoTheTopLevelMakeTheLevelsAgain) {
  MakeDevice();
  K_IDirect3DTexture9* texture = nullptr;
  // Created as a default-pool render target so that ColorFill and Clear can write into its top
  // level.
  ASSERT_EQ(K_D3D_OK, device->CreateTexture(4, 4, 0, K_D3DUSAGE_AUTOGENMIPMAP | K_D3DUSAGE_RENDERTARGET,
                                            K_D3DFMT_A8R8G8B8, K_D3DPOOL_DEFAULT, &texture, nullptr));
  K_IDirect3DSurface9* level = nullptr;
  ASSERT_EQ(K_D3D_OK, texture->GetSurfaceLevel(0, &level));
  K_DWORD top[16];
  // ColorFill of the whole level, then of one quarter.
  std::fill(top, top + 16, 0xFF204060u);
  ASSERT_EQ(K_D3D_OK, device->ColorFill(level, nullptr, 0xFF204060));
  DrawMinified(texture);
  ExpectLevelOne(top, true);
  // Covers exactly the bottom-right 2x2 block, so only texel (1, 1) of level 1 takes the new
  // colour, while the other three keep the first fill's colour.
  K_RECT quarter{2, 2, 4, 4};
  ASSERT_EQ(K_D3D_OK, device->ColorFill(level, &quarter, 0xFFA0C0E0));
  for (int y = 2; y < 4; ++y)
    for (int x = 2; x < 4; ++x) top[4 * y + x] = 0xFFA0C0E0;
  DrawMinified(texture);
  ExpectLevelOne(top, true);
  // A clear of the level as the render target.
  K_IDirect3DSurface9* back = BackBuffer();
  // The level is drawn into as render target 0 and the back buffer is restored straight away,
  // because DrawMinified and ExpectLevelOne work on the back buffer.
  ASSERT_EQ(K_D3D_OK, device->SetRenderTarget(0, level));
  ASSERT_EQ(K_D3D_OK, device->Clear(0, nullptr, K_D3DCLEAR_TARGET, 0xFF0080FF, 1.0f, 0));
  ASSERT_EQ(K_D3D_OK, device->SetRenderTarget(0, back));
  std::fill(top, top + 16, 0xFF0080FFu);
  DrawMinified(texture);
  ExpectLevelOne(top, true);
  // The back buffer and level references are dropped first, so the texture's own Release can be
  // expected to return 0.
  back->Release();
  level->Release();
  EXPECT_EQ(0u, texture->Release());
}

}  // namespace
