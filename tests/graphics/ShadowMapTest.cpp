// Shadow maps on the layer's device under `fixed` and `shaders` (refused in software): a new map's light basis and
// the basis for other directions; the light projection fitted to a point set and to a flat one; textures and depth
// surfaces per bit depth and precision, refused formats and failed creations with their log lines, re-creation
// after a forced loss with the settings kept; the slot constants for empty, filled and deleted slots; drawing into
// a map (cleared, then written by a user pixel shader and read back at the format's precision), its end by a
// target change and by EndShadowMapDrawing with everything put back, and the map sampled through a texture slot.
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "Library/Main/KvGraphicFilter.h"
#include "Library/Main/KvGraphicsBase.h"
#include "Library/Main/KvGraphicsDevice.h"
#include "Library/Main/KvGraphicsInternal.h"
#include "Library/Main/KvGraphicsShader.h"
#include "Library/Main/KvGraphicsShaderConstants.h"
#include "Library/Main/KvMask.h"
#include "Library/Main/KvShadowMap.h"
#include "Platform/Graphics/KDirect3D9Test.h"
#include "ProfileTestName.h"
#include "ScreenFixture.h"
#include "AssembledShader.h"

namespace {

// Writes 0.3125 (exact in every channel format a map may take) into red.
constexpr char kWriteValueShader[] =
    "ps_2_0\n"
    "def c0, 0.3125, 0, 0, 1\n"
    "mov oC0, c0\n";
// Copies the texture of slot 0.
constexpr char kSampleShader[] =
    "ps_2_0\n"
    "dcl t0.xy\n"
    "dcl_2d s0\n"
    "texld r0, t0, s0\n"
    "mov oC0, r0\n";

// Decodes an IEEE half: 5 exponent bits, 10 mantissa bits. A zero exponent is subnormal, mantissa
// x 2^-24. Otherwise the hidden bit 0x400 is added and the result scaled by 2^(exponent-25), which
// is 1.m x 2^(exponent-15). Example: 0.3125 is stored with exponent 13 and mantissa 0x100, so
// (0x100 | 0x400) = 1280 and 1280 x 2^-12 = 0.3125.
float HalfToFloat(std::uint16_t h) {
  const int exponent = h >> 10 & 0x1F, mantissa = h & 0x3FF;
  const float sign = (h & 0x8000) != 0 ? -1.0f : 1.0f;
  if (exponent == 0) return sign * std::ldexp(static_cast<float>(mantissa), -24);
  return sign * std::ldexp(static_cast<float>(mantissa | 0x400), exponent - 25);
}

// The red channel of a map texel as a number 0..1, by the texture's format.
float RedOf(const std::uint8_t* texel, K_D3DFORMAT format) {
  // Bytes are copied out with memcpy rather than read through a cast pointer, so a texel at any
  // offset in the locked rows can be read. In each format listed, red occupies the first bytes of
  // the texel.
  std::uint16_t h = 0;
  float f = 0;
  switch (format) {
    case K_D3DFMT_R32F:
    case K_D3DFMT_G32R32F:
    case K_D3DFMT_A32B32G32R32F:
      std::memcpy(&f, texel, 4);
      return f;
    case K_D3DFMT_R16F:
    case K_D3DFMT_G16R16F:
    case K_D3DFMT_A16B16G16R16F:
      std::memcpy(&h, texel, 2);
      return HalfToFloat(h);
    default:  // L16, G16R16, A16B16G16R16: red in the first 16 bits
      std::memcpy(&h, texel, 2);
      return static_cast<float>(h) / 65535.0f;
  }
}

// One vertex of DrawUserQuad's strip: position with rhw, diffuse and specular colours, and two
// coordinate pairs. That is 40 bytes, passed to DrawPrimitiveUP as the stride through
// sizeof(Quad).
struct Quad {
  float x, y, z, rhw;
  std::uint32_t diffuse, specular;
  float u0, v0, u1, v1;
};

class ShadowMapTest : public ScreenFixture, public ::testing::WithParamInterface<K_D3D9Profile> {
 protected:
  // The profile is set before StartGraphics, so the graphics start on that profile's device (or in
  // software for None).
  void SetUp() override {
    ScreenFixture::SetUp();
    K_TestD3D9SetProfile(GetParam());
    StartGraphics(32);
  }
  // The test's own device objects are released before the fixture shuts graphics down, and the
  // user shader selection is zeroed so none stays selected. Only then can the live-object count be
  // expected to reach zero.
  void TearDown() override {
    for (K_IUnknown* o : objects_) o->Release();
    objects_.clear();
    std::memset(&UserShaderSelection, 0, sizeof UserShaderSelection);
    ScreenFixture::TearDown();
    EXPECT_EQ(0, ShadowMaps.InProgress);
    EXPECT_EQ(0, K_TestD3D9GetLiveObjectCount()) << "a device object outlived shut-down";
    K_TestD3D9Reset();
  }
  bool OnDevice() const { return GetParam() != K_D3D9Profile::None; }
  bool Shaders() const { return GetParam() == K_D3D9Profile::Shaders; }

  // Four floats (x, y, z, w) of register r in the first block of the given constant kind, at r
  // register-sizes into its bytes.
  static const float* Register(int kind, int r) {
    return reinterpret_cast<const float*>(ShaderConstants.Blocks[kind][0].Values + r * kShaderConstantRegisterBytes);
  }

  // Every texel's red of the map, read back through a system-memory copy.
  static std::vector<float> ReadMap(int handle) {
    // A render-target surface is not locked directly: GetRenderTargetData copies it into a
    // system-memory surface of the same size and format, which is then locked read-only.
    ShadowMapHandleRecord* r = LookUpShadowMap(handle);
    K_D3DSURFACE_DESC d{};
    EXPECT_EQ(K_D3D_OK, r->TextureSurface->GetDesc(&d));
    K_IDirect3DSurface9* copy = nullptr;
    EXPECT_EQ(K_D3D_OK, D3D.Device->CreateOffscreenPlainSurface(d.Width, d.Height, d.Format, K_D3DPOOL_SYSTEMMEM,
                                                                &copy, nullptr));
    std::vector<float> reds;
    if (copy == nullptr) return reds;
    // Batched vertices are flushed first, so draws still held in the batch reach the map before it
    // is copied.
    FlushVertexBatch(0);
    EXPECT_EQ(K_D3D_OK, D3D.Device->GetRenderTargetData(r->TextureSurface, copy));
    K_D3DLOCKED_RECT locked{};
    if (copy->LockRect(&locked, nullptr, K_D3DLOCK_READONLY) == K_D3D_OK) {
      // Bytes per texel by format: 2 for R16F and L16; 4 for R32F, G16R16 and G16R16F; 8 for
      // G32R32F and both four-channel 16-bit formats; 16 for anything else, which RedOf reads as
      // 32-bit floats.
      const int texelBytes = K_D3DFMT_R32F == d.Format                                   ? 4
                             : d.Format == K_D3DFMT_R16F || d.Format == K_D3DFMT_L16     ? 2
                             : d.Format == K_D3DFMT_G16R16 || d.Format == K_D3DFMT_G16R16F ? 4
                             : d.Format == K_D3DFMT_G32R32F || d.Format == K_D3DFMT_A16B16G16R16 ||
                                     d.Format == K_D3DFMT_A16B16G16R16F
                                 ? 8
                                 : 16;
      // Rows go out in order, so texel (x, y) lands at index y x Width + x. On a 16x16 map, (8, 8)
      // is index 136.
      for (K_UINT y = 0; y < d.Height; ++y)
        for (K_UINT x = 0; x < d.Width; ++x)
          reds.push_back(RedOf(static_cast<const std::uint8_t*>(locked.pBits) + y * locked.Pitch + x * texelBytes,
                               d.Format));
      copy->UnlockRect();
    }
    // The copy is released on every path past its creation, whether or not the lock succeeded.
    copy->Release();
    return reds;
  }

  // Draws a full quad of w x h with the user pixel shader `pixel` into whatever render target 0 is.
  static void DrawUserQuad(int pixel, int w, int h) {
    ASSERT_EQ(0, SelectUserPixelShader(pixel));
    ASSERT_EQ(0, PrepareUserShaderDraw(0, -1, 1, 0));
    // Positions are shifted by -0.5 so pixel centres meet texel centres. Coordinates run 0..1 over
    // w and h, so each pixel samples its own texel.
    auto corner = [&](float x, float y) {
      return Quad{x - 0.5f, y - 0.5f, 0, 1, 0xFFFFFFFF, 0, x / static_cast<float>(w), y / static_cast<float>(h), 0, 0};
    };
    // Strip order (0,0), (w,0), (0,h), (w,h): the two triangles cover the whole w x h rectangle.
    const Quad quad[4] = {corner(0, 0), corner(static_cast<float>(w), 0), corner(0, static_cast<float>(h)),
                          corner(static_cast<float>(w), static_cast<float>(h))};
    BeginDeviceScene();
    ASSERT_EQ(K_D3D_OK, D3D.Device->DrawPrimitiveUP(K_D3DPT_TRIANGLESTRIP, 2, quad, sizeof(Quad)));
  }

  // The map read through texture slot 0 by the sampling shader into an 8x4 target: 0.3125 in red.
  void ExpectSampledThroughSlot(int map, int sampler);

  // Device objects owned by the test, released at tear-down or earlier by the test itself.
  std::vector<K_IUnknown*> objects_;
};

// columns[c] is compared with column c of the upper 3x3. The cases pass right, up and light
// direction in that order.
void ExpectColumns(const Matrix4& m, const Vector3 (&columns)[3]) {
  for (int c = 0; c < 3; ++c) {
    SCOPED_TRACE(testing::Message() << "column " << c);
    EXPECT_NEAR(columns[c].x, m.m[0][c], 1e-6f);
    EXPECT_NEAR(columns[c].y, m.m[1][c], 1e-6f);
    EXPECT_NEAR(columns[c].z, m.m[2][c], 1e-6f);
  }
}

// A new 64x32 map has light direction (0, -1, 0) and biases 0.002 and 0.0007.
TEST_P(ShadowMapTest, ANewMapLooksStraightDownAndTheBasisFollowsTheLight) {
  if (!OnDevice()) GTEST_SKIP() << "software rendering has no shadow maps";
  const int map = CreateShadowMap(64, 32, 32, 0);
  ASSERT_GT(map, 0);
  ShadowMapHandleRecord* r = LookUpShadowMap(map);
  EXPECT_EQ(0.0f, r->LightDirection[0]);
  EXPECT_EQ(-1.0f, r->LightDirection[1]);
  EXPECT_FLOAT_EQ(0.002f, r->Bias);
  EXPECT_FLOAT_EQ(0.0007f, r->Bias2);
  // Straight down is parallel to the default up: the right vector comes from (1, 0, 0).
  ExpectColumns(r->LightRotation, {{0, 0, -1}, {1, 0, 0}, {0, -1, 0}});
  // The view of a new map carries the same basis as its light rotation.
  ExpectColumns(r->View, {{0, 0, -1}, {1, 0, 0}, {0, -1, 0}});
  struct Case {
    float x, y, z;
    Vector3 right, up, direction;
  };
  // Every expected basis fits right = up0 x d and up = d x right, with up0 = (0, 1, 0), or (1, 0,
  // 0) when d is parallel to it. For d = (1, 0, 0): right = (0, 1, 0) x (1, 0, 0) = (0, 0, -1).
  const Case cases[] = {
      {0, 0, 1, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}},
      {2, 0, 0, {0, 0, -1}, {0, 1, 0}, {1, 0, 0}},  // not normalised as given
      {0, 3, 0, {0, 0, 1}, {1, 0, 0}, {0, 1, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "direction " << c.x << "," << c.y << "," << c.z);
    ASSERT_EQ(0, SetShadowMapLightDirection(map, c.x, c.y, c.z));
    ExpectColumns(r->LightRotation, {c.right, c.up, c.direction});
    // The stored direction keeps the value as given (2 stays 2); only the basis columns are unit
    // length.
    EXPECT_EQ(c.x, r->LightDirection[0]);
  }
  // A zero direction has no basis: refused, nothing changed.
  const Matrix4 before = r->LightRotation;
  EXPECT_EQ(-1, SetShadowMapLightDirection(map, 0, 0, 0));
  EXPECT_EQ(0, std::memcmp(&before, &r->LightRotation, sizeof before));
  // A handle that is not a live map is refused as well.
  EXPECT_EQ(-1, SetShadowMapLightDirection(map + 1, 0, 1, 0));
}

// The box spans x -2..6, y 1..3 and z 10..14. An orthographic fit scales x by 2/8 = 0.25 about its
// centre 2, sending -2 to -1, 6 to 1 and z 10..14 to 0..1. So the centre (2, 2, 12) lands at (0,
// 0, 0.5) with w 1.
TEST_P(ShadowMapTest, TheLightProjectionFitsThePointSetAndAFlatSetKeepsScaleOne) {
  if (!OnDevice()) GTEST_SKIP() << "software rendering has no shadow maps";
  const int map = CreateShadowMap(16, 16, 32, 0);
  ASSERT_GT(map, 0);
  ASSERT_EQ(0, SetShadowMapLightDirection(map, 0, 0, 1));  // the light's axes are the world's
  Vector3 box[8];
  // Bits 0, 1 and 2 of i pick the low or high end of x, y and z, giving each of the eight corners
  // once.
  for (int i = 0; i < 8; ++i)
    box[i] = Vector3{(i & 1) != 0 ? 6.0f : -2.0f, (i & 2) != 0 ? 3.0f : 1.0f, (i & 4) != 0 ? 14.0f : 10.0f};
  ASSERT_EQ(0, SetShadowMapAreaPoints(map, 1, box));
  ShadowMapHandleRecord* r = LookUpShadowMap(map);
  ASSERT_EQ(0, UpdateShadowMapProjection(r));
  // The box's corners land on the corners of the unit cube the device clips to.
  struct Case {
    Vector3 point, want;
  };
  const Case cases[] = {{{-2, 1, 10}, {-1, -1, 0}}, {{6, 3, 14}, {1, 1, 1}}, {{2, 2, 12}, {0, 0, 0.5f}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.point.x << "," << c.point.y << "," << c.point.z);
    Vector3 out;
    float w = 0;
    TransformVector4(&out, &w, &c.point, 1.0f, &r->ViewProjection);
    EXPECT_NEAR(c.want.x, out.x, 1e-5f);
    EXPECT_NEAR(c.want.y, out.y, 1e-5f);
    EXPECT_NEAR(c.want.z, out.z, 1e-5f);
    EXPECT_FLOAT_EQ(1.0f, w);
  }
  // The camera took the light's view and projection.
  EXPECT_EQ(0, std::memcmp(&r->View, &GraphicsBase.ViewTransform, sizeof r->View));
  // UpdateShadowMapProjection also set the camera's projection kind to 2.
  EXPECT_EQ(2, GraphicsBase.Camera.ProjectionKind);
  // A flat set: no span in z, the axis keeps scale 1 (no infinity or NaN reaches the matrix).
  for (Vector3& p : box) p.z = 5.0f;
  ASSERT_EQ(0, SetShadowMapAreaPoints(map, 1, box));
  ASSERT_EQ(0, UpdateShadowMapProjection(r));
  EXPECT_EQ(1.0f, r->Projection.m[2][2]);
  EXPECT_FLOAT_EQ(0.25f, r->Projection.m[0][0]);
  for (const auto& row : r->ViewProjection.m)
    for (const float v : row) EXPECT_TRUE(std::isfinite(v));
  // The same points with 2 in place of 1 are refused.
  EXPECT_EQ(-1, SetShadowMapAreaPoints(map, 2, box));
}

TEST_P(ShadowMapTest, TexturesFollowBitDepthAndPrecisionAndComeBackAfterALoss) {
  if (!OnDevice()) GTEST_SKIP() << "software rendering has no shadow maps";
  struct Case {
    int bits, high, format, depth;
  };
  // Format index by bits and precision: 16 bits gives 18, or 19 with high precision, and 32 bits
  // gives 20 either way. The depth surface takes index 0 at 16 bits and 2 at 32.
  for (const Case& c : {Case{16, 0, 18, 0}, Case{16, 1, 19, 0}, Case{32, 0, 20, 2}, Case{32, 1, 20, 2}}) {
    SCOPED_TRACE(testing::Message() << c.bits << " bits, high " << c.high);
    const int map = CreateShadowMap(100, 60, c.bits, c.high);
    ASSERT_GT(map, 0);
    ShadowMapHandleRecord* r = LookUpShadowMap(map);
    K_D3DSURFACE_DESC d{};
    ASSERT_EQ(K_D3D_OK, r->Texture->GetLevelDesc(0, &d));
    EXPECT_EQ(TextureFormatTable[c.format], d.Format);
    EXPECT_EQ(100u, d.Width);
    EXPECT_EQ(60u, d.Height);
    EXPECT_NE(0u, d.Usage & K_D3DUSAGE_RENDERTARGET);
    ASSERT_EQ(K_D3D_OK, r->DepthSurface->GetDesc(&d));
    EXPECT_EQ(DepthFormatTable[c.depth], d.Format);
    EXPECT_EQ(100u, d.Width);
    ASSERT_NE(nullptr, r->TextureSurface);
    int w = 0, h = 0;
    // QueryGraphicSize answers for a map handle with the texture's size.
    EXPECT_EQ(0, QueryGraphicSize(map, &w, &h));
    EXPECT_EQ(100, w);
    EXPECT_EQ(60, h);
    ASSERT_EQ(0, DeleteHandle(map));
  }
  // Sizes outside 1..the largest texture.
  const int largest = static_cast<int>(DeviceCaps.MaxTextureSize);
  // A zero width, a negative height and a width one past the device's largest texture are each
  // refused.
  for (const auto& size : {std::pair{0, 8}, std::pair{8, -1}, std::pair{largest + 1, 8}}) {
    SCOPED_TRACE(testing::Message() << size.first << "x" << size.second);
    EXPECT_EQ(-1, CreateShadowMap(size.first, size.second, 32, 0));
  }
  // The refused sizes and the deletes above leave no map handle alive.
  EXPECT_EQ(0, HandleTypeManagers[kShadowMapHandleType].LiveCount);
  // No format for the map's data: the log line and -1.
  const K_D3DFORMAT kept = TextureFormatTable[20];
  // Emptying entry 20 leaves 32-bit maps with no format. It is restored before the log check, so
  // later creations see the real table.
  TextureFormatTable[20] = K_D3DFMT_UNKNOWN;
  EXPECT_EQ(-1, CreateShadowMap(8, 8, 32, 0));
  TextureFormatTable[20] = kept;
  EXPECT_EQ("", FirstMissing({"シャドウマップデータ用のフォーマットで作成できるテクスチャフォーマットがありませんでした\n"}));
  // The depth surface creation is made to fail with the injected error code. Creation returns -1
  // and logs its line.
  K_TestD3D9FailCall("CreateDepthStencilSurface", 1, static_cast<K_HRESULT>(0x8876086C));
  EXPECT_EQ(-1, CreateShadowMap(8, 8, 32, 0));
  EXPECT_EQ("", FirstMissing({"シャドウマップ用深度サーフェスの作成に失敗しました\n"}));
  K_TestD3D9FailCall("CreateTexture", 1, static_cast<K_HRESULT>(0x8876086C));
  EXPECT_EQ(-1, CreateShadowMap(8, 8, 32, 0));
  EXPECT_EQ("", FirstMissing({"シャドウマップ用テクスチャの作成に失敗しました\n"}));
  // No failed creation leaves a handle behind.
  EXPECT_EQ(0, HandleTypeManagers[kShadowMapHandleType].LiveCount);

  // A loss: the objects go with the device and come back at the same size; the settings stay.
  const int map = CreateShadowMap(40, 20, 16, 1);
  ASSERT_GT(map, 0);
  ASSERT_EQ(0, SetShadowMapBias(map, 0.01f, 0.003f));
  ASSERT_EQ(0, SetShadowMapBlur(map, 3));
  ASSERT_EQ(0, SetShadowMapLightDirection(map, 1, -1, 0));
  ASSERT_EQ(0, SetShadowMapSlot(2, map));
  // The rotation is copied before the loss, to be compared byte for byte with the recovered one.
  const Matrix4 rotation = LookUpShadowMap(map)->LightRotation;
  K_TestD3D9LoseDevices();
  ASSERT_EQ(0, RecoverLostDevice());
  // The record is looked up again after recovery rather than kept from before the loss.
  ShadowMapHandleRecord* r = LookUpShadowMap(map);
  ASSERT_NE(nullptr, r) << "the handle did not survive the loss";
  ASSERT_NE(nullptr, r->Texture);
  ASSERT_NE(nullptr, r->DepthSurface);
  K_D3DSURFACE_DESC d{};
  ASSERT_EQ(K_D3D_OK, r->Texture->GetLevelDesc(0, &d));
  EXPECT_EQ(TextureFormatTable[19], d.Format);
  EXPECT_EQ(40u, d.Width);
  EXPECT_FLOAT_EQ(0.01f, r->Bias);
  EXPECT_EQ(3, r->BlurStrength);
  EXPECT_EQ(0, std::memcmp(&rotation, &r->LightRotation, sizeof rotation));
  EXPECT_EQ(map, ShadowMaps.Slots[2]);
}

TEST_P(ShadowMapTest, SlotConstantsForEmptyFilledAndDeletedSlots) {
  if (!OnDevice()) GTEST_SKIP() << "software rendering has no shadow maps";
  // Both constant sets are written with no map in any slot, to show the empty values.
  ASSERT_EQ(0, UploadShadowMapMatrices());
  ASSERT_EQ(0, UploadShadowMapLightMasks());
  auto expectEmpty = [&] {
    // Registers 44..55 hold three slots of four rows each; slot s starts at 44 + 4s. An empty slot
    // gives every row (0, 0, 0, -1).
    for (int reg = 44; reg < 56; ++reg) {
      SCOPED_TRACE(testing::Message() << "vertex register " << reg);
      const float* v = Register(kVertexFloatConstants, reg);
      EXPECT_EQ(0.0f, v[0]);
      EXPECT_EQ(0.0f, v[1]);
      EXPECT_EQ(0.0f, v[2]);
      EXPECT_EQ(-1.0f, v[3]);
    }
    // Slot places: Bias 1, Bias2 0, factors 1; the sixteenth value 0.
    const float want[16] = {1, 0, 1, 1, 1, 1, 0, 1, 1, 1, 1, 0, 1, 1, 1, 0};
    for (int i = 0; i < 16; ++i) {
      SCOPED_TRACE(testing::Message() << "pixel value " << i);
      // Sixteen values packed four per register from 18. Value i sits in register 18 + i/4,
      // component i%4, so value 7 is register 19's w.
      EXPECT_EQ(want[i], Register(kPixelFloatConstants, 18 + i / 4)[i % 4]);
    }
  };
  expectEmpty();
  // Under shaders, slot 0's last row (register 47) has also reached the device.
  if (Shaders()) {
    float device[4] = {};
    D3D.Device->GetVertexShaderConstantF(47, device, 1);
    EXPECT_EQ(-1.0f, device[3]);
  }

  const int map = CreateShadowMap(16, 16, 32, 0);
  ASSERT_GT(map, 0);
  ASSERT_EQ(0, SetShadowMapBias(map, 0.25f, 0.125f));
  // Two lights on; the first one's flag for slot 1 is off (the second keeps its shadow).
  const int a = CreateDirectionalLight(Vector3{0, -1, 0}), b = CreateDirectionalLight(Vector3{1, 0, 0});
  ASSERT_GT(a, 0);
  ASSERT_GT(b, 0);
  ApplyLights();
  LightState& lights = GraphicsBase.Lights;
  ASSERT_GE(lights.EnabledCount, 2);
  for (int l = 0; l < lights.EnabledCount; ++l) {
    LightRecord* light = lights.Lights[lights.EnabledSlots[l]];
    // The first enabled light gets 0 in Reserved[1], the others 1. Its factor for slot 1 must then
    // read 0.
    light->Reserved[1] = l == 0 ? 0 : 1;
  }
  // Slot 3 is past the three slots; map + 1 is not a live map.
  EXPECT_EQ(-1, SetShadowMapSlot(3, map));
  EXPECT_EQ(-1, SetShadowMapSlot(0, map + 1));
  ASSERT_EQ(0, SetShadowMapSlot(1, map));
  const ShadowMapHandleRecord* r = LookUpShadowMap(map);
  // Register 48 + row holds column row of ViewProjection: the matrix goes out transposed.
  for (int row = 0; row < 4; ++row) {
    const float* v = Register(kVertexFloatConstants, 48 + row);
    for (int col = 0; col < 4; ++col) EXPECT_EQ(r->ViewProjection.m[col][row], v[col]) << row << "," << col;
  }
  // Slot 1 owns values 5..9: Bias, Bias2, factors of lights 0, 1, 2.
  const float* p19 = Register(kPixelFloatConstants, 19);
  const float* p20 = Register(kPixelFloatConstants, 20);
  EXPECT_EQ(0.25f, p19[1]);
  EXPECT_EQ(0.125f, p19[2]);
  EXPECT_EQ(0.0f, p19[3]) << "light 0 is off for slot 1";
  EXPECT_EQ(1.0f, p20[0]);
  // Slot 0's Bias place still reads 1, as when empty.
  EXPECT_EQ(1.0f, Register(kPixelFloatConstants, 18)[0]) << "slot 0 stays empty";
  // Deleting the map empties its slot and both sets are written again.
  ASSERT_EQ(0, DeleteHandle(map));
  EXPECT_EQ(0, ShadowMaps.Slots[1]);
  expectEmpty();
}

TEST_P(ShadowMapTest, DrawingIntoAMapAndItsEndPutEverythingBack) {
  if (!OnDevice()) GTEST_SKIP() << "software rendering has no shadow maps";
  ASSERT_EQ(0, SelectDrawTarget(kDrawTargetBackScreen));
  ASSERT_EQ(0, RequestMaskScreen());
  ASSERT_EQ(0, EnableMaskScreen(1));
  // Camera and projection are saved so their restoration by EndShadowMapDrawing can be checked
  // byte for byte.
  const CameraProjectionState camera = GraphicsBase.Camera;
  const Matrix4 projection = GraphicsBase.ProjectionTransform;
  const int map = CreateShadowMap(8, 4, 32, 0);
  ASSERT_GT(map, 0);
  // A map handle is not accepted as a draw target or drawn as a graphic.
  EXPECT_EQ(-1, SelectDrawTarget(map)) << "a shadow map is not a graphic";
  EXPECT_EQ(-1, DrawGraphicAt(0, 0, map, 0));
  GraphicCreateParams params;
  InitializeRenderTargetCreateParams(&params, 32, 0);
  const int graphic = CreateEmptyGraphic(&params, 8, 8, 0, 0, 0);
  ASSERT_GT(graphic, 0);
  EXPECT_EQ(-1, SetShadowMapSlot(0, graphic)) << "a graphic is not a shadow map";
  EXPECT_EQ(-1, BeginShadowMapDrawing(graphic));
  ASSERT_EQ(0, BeginShadowMapDrawing(map));
  ShadowMapHandleRecord* r = LookUpShadowMap(map);
  EXPECT_EQ(1, r->Drawing);
  EXPECT_EQ(r->TextureSurface, StateCache.RenderTargets[0]);
  EXPECT_EQ(0, GraphicsBase.MaskDrawingActive) << "a map is drawn unmasked";
  K_IDirect3DSurface9* depth = nullptr;
  // GetDepthStencilSurface adds a reference, released just after the comparison.
  ASSERT_EQ(K_D3D_OK, D3D.Device->GetDepthStencilSurface(&depth));
  EXPECT_EQ(r->DepthSurface, depth);
  if (depth != nullptr) depth->Release();
  // The draw area shrinks to the map's 8x4.
  EXPECT_EQ(8, GraphicsBase.Draw.DrawArea.right);
  EXPECT_EQ(4, GraphicsBase.Draw.DrawArea.bottom);
  // Cleared: red 255 reads back as 1.
  SetClearColor(255, 0, 0);
  ASSERT_EQ(0, ClearDrawTarget(nullptr));
  for (const float v : ReadMap(map)) EXPECT_FLOAT_EQ(1.0f, v);
  int sampler = 0;
  if (Shaders()) {
    // Under shaders only: one shader writes 0.3125 into the map and the other samples it later,
    // through a texture slot.
    const std::vector<std::uint8_t> write = Assemble(kWriteValueShader), sample = Assemble(kSampleShader);
    const int writer = CreateShaderHandle(0, write.data(), static_cast<int>(write.size()), 0, 0, 0);
    sampler = CreateShaderHandle(0, sample.data(), static_cast<int>(sample.size()), 0, 0, 0);
    ASSERT_GT(writer, 0);
    ASSERT_GT(sampler, 0);
    ASSERT_NO_FATAL_FAILURE(DrawUserQuad(writer, 8, 4));
    // Deselected so the end of drawing and later draws do not run the writer.
    SelectUserPixelShader(0);
    for (const float v : ReadMap(map)) EXPECT_NEAR(0.3125f, v, 1e-6f);
  }
  ASSERT_EQ(0, EndShadowMapDrawing());
  // With drawing already ended, a second end is refused.
  EXPECT_EQ(-1, EndShadowMapDrawing()) << "none is in progress";
  EXPECT_EQ(0, r->Drawing);
  EXPECT_EQ(kDrawTargetBackScreen, GraphicsBase.Target.Targets[0]);
  EXPECT_EQ(CurrentTargetSurface(), D3D.BackBuffer);
  EXPECT_EQ(1, GraphicsBase.MaskDrawingActive) << "the mask request came back";
  EXPECT_EQ(0, std::memcmp(&camera.Position, &GraphicsBase.Camera.Position, sizeof camera.Position));
  EXPECT_EQ(0, std::memcmp(&camera.View, &GraphicsBase.ViewTransform, sizeof camera.View));
  EXPECT_EQ(0, std::memcmp(&projection, &GraphicsBase.ProjectionTransform, sizeof projection));
  // The draw area is back at the screen's 640 width.
  EXPECT_EQ(640, GraphicsBase.Draw.DrawArea.right);
  // The mask is turned off so the drawing below starts unmasked.
  ASSERT_EQ(0, EnableMaskScreen(0));

  // A target change during drawing ends it.
  ASSERT_EQ(0, BeginShadowMapDrawing(map));
  ASSERT_EQ(0, SelectDrawTarget(kDrawTargetBackScreen));
  EXPECT_EQ(0, ShadowMaps.InProgress);
  EXPECT_EQ(0, r->Drawing);

  if (Shaders()) ASSERT_NO_FATAL_FAILURE(ExpectSampledThroughSlot(map, sampler));
  // The target and copy from ExpectSampledThroughSlot are released here, before the forced loss
  // below, rather than at tear-down.
  for (K_IUnknown* o : objects_) o->Release();
  objects_.clear();

  // A loss during drawing ends it: the program's target is bound again on the new device.
  ASSERT_EQ(0, BeginShadowMapDrawing(map));
  K_TestD3D9LoseDevices();
  ASSERT_EQ(0, RecoverLostDevice());
  EXPECT_EQ(0, ShadowMaps.InProgress);
  // Looked up again after recovery, as the earlier pointer is not reused across a loss.
  r = LookUpShadowMap(map);
  ASSERT_NE(nullptr, r);
  EXPECT_EQ(0, r->Drawing);
  EXPECT_NE(nullptr, r->TextureSurface);
  EXPECT_EQ(kDrawTargetBackScreen, GraphicsBase.Target.Targets[0]);
  EXPECT_EQ(D3D.BackBuffer, StateCache.RenderTargets[0]);
}

// Target and copy go into objects_ at once, so they are released even if a later ASSERT returns
// early.
void ShadowMapTest::ExpectSampledThroughSlot(int map, int sampler) {
  // The map sampled through texture slot 0 by a second shader into a 8x4 target.
  K_IDirect3DSurface9* target = nullptr;
  ASSERT_EQ(K_D3D_OK, D3D.Device->CreateRenderTarget(8, 4, K_D3DFMT_A8R8G8B8, K_D3DMULTISAMPLE_NONE, 0, 0, &target,
                                                     nullptr));
  objects_.push_back(target);
  // The device's own render target is set directly, not through SelectDrawTarget, and depth
  // testing is off so the quad always reaches the target.
  SetDeviceRenderTarget(0, target);
  SetDeviceZEnable(0);
  ASSERT_EQ(0, SetShaderTextureSlot(0, map));
  ASSERT_NO_FATAL_FAILURE(DrawUserQuad(sampler, 8, 4));
  K_IDirect3DSurface9* copy = nullptr;
  ASSERT_EQ(K_D3D_OK,
            D3D.Device->CreateOffscreenPlainSurface(8, 4, K_D3DFMT_A8R8G8B8, K_D3DPOOL_SYSTEMMEM, &copy, nullptr));
  objects_.push_back(copy);
  FlushVertexBatch(0);
  ASSERT_EQ(K_D3D_OK, D3D.Device->GetRenderTargetData(target, copy));
  K_D3DLOCKED_RECT locked{};
  ASSERT_EQ(K_D3D_OK, copy->LockRect(&locked, nullptr, K_D3DLOCK_READONLY));
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 8; ++x) {
      std::uint32_t v = 0;
      std::memcpy(&v, static_cast<const std::uint8_t*>(locked.pBits) + y * locked.Pitch + x * 4, 4);
      // In A8R8G8B8, red is bits 16..23. 0.3125 x 255 = 79.7, so 80 within one step.
      EXPECT_NEAR(80, static_cast<int>(v >> 16 & 0xFF), 1) << x << "," << y;  // 0.3125 x 255
    }
  copy->UnlockRect();
  // The user shader and the back buffer are put back for the rest of the test.
  SelectUserPixelShader(0);
  SetDeviceRenderTarget(0, D3D.BackBuffer);
}

TEST_P(ShadowMapTest, TheEndOfDrawingSoftensTheMapWhenABlurIsSet) {
  if (!OnDevice()) GTEST_SKIP() << "software rendering has no shadow maps";
  const int map = CreateShadowMap(16, 16, 32, 0);
  ASSERT_GT(map, 0);
  // The draw target before any map drawing, which must be bound again once a blurred end has run.
  const int target = GraphicsBase.Target.Targets[0];
  // Clears the whole map black, then one texel (8, 8) red. That texel reads 1 and its neighbours 0
  // unless the end of drawing blurs.
  auto drawSpike = [&](int strength) {
    ASSERT_EQ(0, SetShadowMapBlur(map, strength));
    ASSERT_EQ(0, BeginShadowMapDrawing(map));
    SetClearColor(0, 0, 0);
    ASSERT_EQ(0, ClearDrawTarget(nullptr));
    SetClearColor(255, 0, 0);
    const K_RECT spike{8, 8, 9, 9};
    ASSERT_EQ(0, ClearDrawTarget(&spike));
    ASSERT_EQ(0, EndShadowMapDrawing());
  };
  // Without a blur the map keeps what was drawn.
  ASSERT_NO_FATAL_FAILURE(drawSpike(0));
  std::vector<float> reds = ReadMap(map);
  ASSERT_EQ(256u, reds.size());
  // Index 8 x 16 + 8 is texel (8, 8); index 8 x 16 + 9 is its right neighbour.
  EXPECT_EQ(1.0f, reds[8 * 16 + 8]);
  EXPECT_EQ(0.0f, reds[8 * 16 + 9]);
  // Without filter shaders the blur cannot run, so only the unblurred half is checked.
  if (AreFilterShadersInUse() == 0) GTEST_SKIP() << "no filter shaders on this device to blur with";
  ASSERT_NO_FATAL_FAILURE(drawSpike(100));
  reds = ReadMap(map);
  ASSERT_EQ(256u, reds.size());
  EXPECT_LT(reds[8 * 16 + 8], 1.0f) << "the spike was not softened";
  EXPECT_GT(reds[8 * 16 + 9], 0.0f) << "nothing spread to the right";
  // Index 9 x 16 + 8 is the texel below the spike.
  EXPECT_GT(reds[9 * 16 + 8], 0.0f) << "nothing spread downwards";
  EXPECT_EQ(target, GraphicsBase.Target.Targets[0]) << "the blur left another target bound";
}

TEST_P(ShadowMapTest, DeletingTheMapBeingDrawnEndsTheDrawingFirst) {
  if (!OnDevice()) GTEST_SKIP() << "software rendering has no shadow maps";
  const int map = CreateShadowMap(32, 32, 16, 0);
  ASSERT_GT(map, 0);
  ASSERT_EQ(0, SetShadowMapSlot(0, map));
  ASSERT_EQ(0, SelectDrawTarget(kDrawTargetBackScreen));
  ASSERT_EQ(0, BeginShadowMapDrawing(map));
  // The map is deleted while it is both being drawn and in slot 0.
  ASSERT_EQ(0, DeleteHandle(map));
  EXPECT_EQ(0, ShadowMaps.InProgress);
  EXPECT_EQ(0, ShadowMaps.Slots[0]);
  EXPECT_EQ(kDrawTargetBackScreen, GraphicsBase.Target.Targets[0]);
  EXPECT_EQ(D3D.BackBuffer, StateCache.RenderTargets[0]);
  EXPECT_EQ(640, GraphicsBase.Draw.DrawArea.right);
  // Drawing to the screen works again after the deletion.
  EXPECT_EQ(0, DrawRectangle(0, 0, 10, 10, PackScreenColor(255, 0, 0), 1));
}

TEST_P(ShadowMapTest, SoftwareRenderingHasNoShadowMaps) {
  if (GetParam() != K_D3D9Profile::None) GTEST_SKIP() << "the device makes maps";
  EXPECT_EQ(-1, CreateShadowMap(16, 16, 32, 0));
  // Handle 0 and an end with nothing begun are both refused.
  EXPECT_EQ(-1, BeginShadowMapDrawing(0));
  EXPECT_EQ(-1, EndShadowMapDrawing());
}

// Each test runs under software (None), fixed function and shaders, named by ProfileTestName.
// Device-only tests skip under None, and the software test skips under the others.
INSTANTIATE_TEST_SUITE_P(Profiles, ShadowMapTest,
                         ::testing::Values(K_D3D9Profile::None, K_D3D9Profile::Fixed, K_D3D9Profile::Shaders),
                         ProfileTestName);

}  // namespace
