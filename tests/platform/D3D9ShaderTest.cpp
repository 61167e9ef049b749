// The Direct3D 9 device running shaders: caps by profile, creation and refusal of shader streams, COM counts of
// shader objects, constant files, and draws through vertex and pixel shaders compared with values worked out by
// hand (float targets where a value is exact, byte targets where conversions matter). Then draws from vertex and
// index buffers, against the same draws from memory.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "Platform/Graphics/KD3D9Pipeline.h"
#include "Platform/Graphics/KDirect3D9.h"
#include "Platform/Graphics/KDirect3D9Test.h"
#include "WindowTestSupport.h"
#include "tools/shaderasm/KShaderAsm.h"

namespace {

using windowtest::WindowFixture;

// Side of the window, back buffer and default render targets: 8 by 8 pixels, so a draw over the
// whole screen steps texture coordinates by 1/8 per pixel.
constexpr K_UINT kSize = 8;
// The value a shader's rcp of zero is expected to give.
constexpr float kInf = std::numeric_limits<float>::infinity();

// Reads an object's reference count without changing it. AddRef raises the count by one and
// Release returns the count after dropping it again, which is the count before the call. The
// object must be alive when called.
K_ULONG Count(K_IUnknown* object) {
  object->AddRef();
  return object->Release();
}

// Turns assembly text into a token stream for CreatePixelShader or CreateVertexShader. With
// `checked` false the assembler skips its own checks, so streams it would refuse can still be
// built and offered to the device's validation. A failed assembly is recorded with the assembler's
// message, and whatever tokens were produced are returned.
std::vector<K_DWORD> Assemble(const std::string& source, bool checked = true) {
  std::vector<std::uint32_t> tokens;
  std::string error;
  bool ok = checked ? KShaderAssemble(source, "test.asm", &tokens, &error)
                    : KShaderAssembleUnchecked(source, "test.asm", &tokens, &error);
  EXPECT_TRUE(ok) << error;
  return std::vector<K_DWORD>(tokens.begin(), tokens.end());
}

// A pre-transformed vertex with a diffuse colour and a four-component texture coordinate.
struct ScreenVertex {
  // Field order and sizes must match kScreenFvf: four position floats, the diffuse colour at byte
  // 16, then four texture floats. The vertex declaration in the buffer-draw test relies on the
  // colour sitting at offset 16.
  float x, y, z, rhw;
  K_DWORD diffuse;
  float u, v, s, q;
};
// TEXCOORDSIZE4(0) makes the single texture coordinate set four floats wide, matching u, v, s and
// q, so texldp can divide by q.
constexpr K_DWORD kScreenFvf = K_D3DFVF_XYZRHW | K_D3DFVF_DIFFUSE | K_D3DFVF_TEX1 | K_D3DFVF_TEXCOORDSIZE4(0);

// An untransformed vertex for the vertex shaders: position, colour, one 2D texture coordinate.
struct ModelVertex {
  float x, y, z;
  K_DWORD diffuse;
  float u, v;
};
// Matches ModelVertex field by field: three position floats, the diffuse colour, two texture
// floats.
constexpr K_DWORD kModelFvf = K_D3DFVF_XYZ | K_D3DFVF_DIFFUSE | K_D3DFVF_TEX1;

// Each test gets an 8x8 popup window, a Direct3D object under the Shaders profile and a windowed
// device with a lockable back buffer, already inside BeginScene. Objects passed to Own are
// released in TearDown before the device, and the live-object count at the end must equal the
// count at the start.
class D3D9ShaderTest : public WindowFixture {
 protected:
  // Resets the test hooks and selects the Shaders profile before the Direct3D object exists, so
  // the object and device are created under shader caps.
  void SetUp() override {
    WindowFixture::SetUp();
    K_TestD3D9Reset();
    K_TestD3D9SetProfile(K_D3D9Profile::Shaders);
    window = Create(K_WS_POPUP, 0, 0, 0, int(kSize), int(kSize));
    ASSERT_NE(nullptr, window);
    // Taken after the window exists but before the Direct3D object, so TearDown's comparison
    // covers the Direct3D object, the device and everything made from them.
    liveAtStart = K_TestD3D9GetLiveObjectCount();
    d3d = K_Direct3DCreate9(K_D3D_SDK_VERSION);
    ASSERT_NE(nullptr, d3d);
    K_D3DPRESENT_PARAMETERS p{};
    p.BackBufferWidth = p.BackBufferHeight = kSize;
    p.BackBufferFormat = K_D3DFMT_X8R8G8B8;
    p.BackBufferCount = 1;
    p.SwapEffect = K_D3DSWAPEFFECT_COPY;
    p.hDeviceWindow = window;
    p.Windowed = K_TRUE;
    p.Flags = K_D3DPRESENTFLAG_LOCKABLE_BACKBUFFER;
    ASSERT_EQ(K_D3D_OK, d3d->CreateDevice(0, K_D3DDEVTYPE_HAL, window, K_D3DCREATE_SOFTWARE_VERTEXPROCESSING, &p,
                                          &device));
    // Culling off lets the counter-clockwise rectangles of the VFace test reach the pixel shader;
    // lighting off keeps vertex diffuse colours as they are for the fixed-function stages.
    ASSERT_EQ(K_D3D_OK, device->SetRenderState(K_D3DRS_CULLMODE, K_D3DCULL_NONE));
    ASSERT_EQ(K_D3D_OK, device->SetRenderState(K_D3DRS_LIGHTING, K_FALSE));
    // Every test draws inside this one scene; TearDown ends it before releasing the device.
    ASSERT_EQ(K_D3D_OK, device->BeginScene());
  }
  void TearDown() override {
    // Owned objects go first: shaders hold a reference to their device (checked in the counting
    // test), so the device could not reach a count of zero while they lived.
    for (K_IUnknown* object : owned) object->Release();
    if (device != nullptr) {
      EXPECT_EQ(K_D3D_OK, device->EndScene());
      // Zero means no test left a reference on the device behind.
      EXPECT_EQ(0u, device->Release());
    }
    if (d3d != nullptr) {
      EXPECT_EQ(0u, d3d->Release());
    }
    EXPECT_EQ(liveAtStart, K_TestD3D9GetLiveObjectCount());  // no object left behind
    K_TestD3D9Reset();
    WindowFixture::TearDown();
  }

  // Registers one reference for release in TearDown. Null is skipped so a failed creation is
  // recorded by its own expectation instead of crashing later. An owned reference must not also be
  // released by the test.
  template <class T>
  T* Own(T* object) {
    if (object != nullptr) owned.push_back(object);
    return object;
  }
  // The shader's source is printed with a failed creation. The shader is owned, so a test may bind
  // it and forget it.
  K_IDirect3DPixelShader9* PixelShader(const std::string& source) {
    std::vector<K_DWORD> tokens = Assemble(source);
    K_IDirect3DPixelShader9* shader = nullptr;
    EXPECT_EQ(K_D3D_OK, device->CreatePixelShader(tokens.data(), &shader)) << source;
    return Own(shader);
  }
  K_IDirect3DVertexShader9* VertexShader(const std::string& source) {
    std::vector<K_DWORD> tokens = Assemble(source);
    K_IDirect3DVertexShader9* shader = nullptr;
    EXPECT_EQ(K_D3D_OK, device->CreateVertexShader(tokens.data(), &shader)) << source;
    return Own(shader);
  }
  // Creates a lockable render target (the K_TRUE argument) so the test can read pixels back; it is
  // not made the current target.
  K_IDirect3DSurface9* Target(K_D3DFORMAT format, K_UINT width = kSize, K_UINT height = kSize) {
    K_IDirect3DSurface9* surface = nullptr;
    EXPECT_EQ(K_D3D_OK, device->CreateRenderTarget(width, height, format, K_D3DMULTISAMPLE_NONE, 0, K_TRUE, &surface,
                                                   nullptr));
    return Own(surface);
  }
  // A float target made render target 0 and cleared to kCleared.
  K_IDirect3DSurface9* FloatTarget() {
    // A four-float target makes exact values comparable; it replaces render target 0 and is
    // cleared to 0x40 in every channel, which reads back as kCleared in each component.
    K_IDirect3DSurface9* target = Target(K_D3DFMT_A32B32G32R32F);
    EXPECT_EQ(K_D3D_OK, device->SetRenderTarget(0, target));
    EXPECT_EQ(K_D3D_OK, device->Clear(0, nullptr, K_D3DCLEAR_TARGET, 0x40404040u, 1.0f, 0));
    return target;
  }
  // A texture whose levels are given as rows of A8R8G8B8 texels (level n is (size >> n) square).
  K_IDirect3DTexture9* Texture(K_UINT size, const std::vector<std::vector<K_DWORD>>& levels) {
    // One MANAGED A8R8G8B8 texture with as many levels as `levels` has entries. Each level's
    // vector must hold side * side texels, side being size >> level.
    K_IDirect3DTexture9* texture = nullptr;
    EXPECT_EQ(K_D3D_OK, device->CreateTexture(size, size, K_UINT(levels.size()), 0, K_D3DFMT_A8R8G8B8,
                                              K_D3DPOOL_MANAGED, &texture, nullptr));
    if (texture == nullptr) return nullptr;
    for (K_UINT l = 0; l < levels.size(); ++l) {
      K_UINT side = size >> l;
      K_D3DLOCKED_RECT locked{};
      EXPECT_EQ(K_D3D_OK, texture->LockRect(l, &locked, nullptr, 0));
      for (K_UINT y = 0; y < side; ++y)
        std::memcpy(static_cast<K_BYTE*>(locked.pBits) + y * K_UINT(locked.Pitch), &levels[l][y * side], 4 * side);
      texture->UnlockRect(l);
    }
    return Own(texture);
  }
  // A solid colour per level.
  K_IDirect3DTexture9* SolidLevels(K_UINT size, const std::vector<K_DWORD>& colours) {
    std::vector<std::vector<K_DWORD>> levels;
    // For example size 16 with five colours gives solid levels of 16, 8, 4, 2 and 1 texels square.
    for (K_UINT l = 0; l < colours.size(); ++l) levels.emplace_back((size >> l) * (size >> l), colours[l]);
    return Texture(size, levels);
  }

  // Pixels [x0, x1) x [y0, y1) as a pre-transformed strip; texture coordinates 0..1 over the rectangle (times q,
  // with q as the fourth coordinate). Clockwise on screen unless `clockwise` is false.
  void DrawRect(int x0, int y0, int x1, int y1, float q = 1.0f, bool clockwise = true, float z = 0.0f,
                K_DWORD diffuse = 0xFFFFFFFFu) {
    // Shifting each edge by half a pixel puts it between pixel centres, which sit at integer
    // coordinates, so exactly pixels x0..x1-1 are covered. For DrawRect(2, 2, 6, 6) the edges are
    // 1.5 and 5.5, covering centres 2 to 5.
    float l = float(x0) - 0.5f, t = float(y0) - 0.5f, r = float(x1) - 0.5f, b = float(y1) - 0.5f;
    ScreenVertex v[4] = {{l, t, z, 1, diffuse, 0, 0, 0, q},
                         {r, t, z, 1, diffuse, q, 0, 0, q},
                         {l, b, z, 1, diffuse, 0, q, 0, q},
                         {r, b, z, 1, diffuse, q, q, 0, q}};
    // Swapping the second and third vertex of the strip reverses the winding of both triangles,
    // which is what vFace tells apart.
    if (!clockwise) std::swap(v[1], v[2]);
    ASSERT_EQ(K_D3D_OK, device->SetFVF(kScreenFvf));
    ASSERT_EQ(K_D3D_OK, device->DrawPrimitiveUP(K_D3DPT_TRIANGLESTRIP, 2, v, sizeof(ScreenVertex)));
  }
  // Covers all 64 pixels; pixel x is sampled at u = (x + 0.5) / 8, the centre of texel x on an
  // 8-wide texture.
  void DrawScreen() { DrawRect(0, 0, int(kSize), int(kSize)); }

  // A quad covering clip space -1..1 (texture coordinates 0..1 from the top left), for the vertex shaders.
  void DrawModelQuad(K_DWORD diffuse = 0xFF336699u) {
    // Corners at clip -1 and 1 with z 0.5; the shaders' identity matrix leaves them in clip space,
    // so the quad fills the viewport and pixel (x, y) gets u = x / 8 and v = y / 8.
    ModelVertex v[4] = {{-1, 1, 0.5f, diffuse, 0, 0}, {1, 1, 0.5f, diffuse, 1, 0},
                        {-1, -1, 0.5f, diffuse, 0, 1}, {1, -1, 0.5f, diffuse, 1, 1}};
    ASSERT_EQ(K_D3D_OK, device->SetFVF(kModelFvf));
    ASSERT_EQ(K_D3D_OK, device->DrawPrimitiveUP(K_D3DPT_TRIANGLESTRIP, 2, v, sizeof(ModelVertex)));
  }

  // Reads one texel of a four-float target: 16 bytes per pixel, copied as four floats in stored
  // order.
  static void ReadFloats(K_IDirect3DSurface9* surface, int x, int y, float out[4]) {
    K_D3DLOCKED_RECT locked{};
    ASSERT_EQ(K_D3D_OK, surface->LockRect(&locked, nullptr, K_D3DLOCK_READONLY));
    std::memcpy(out, static_cast<K_BYTE*>(locked.pBits) + y * locked.Pitch + x * 16, 16);
    surface->UnlockRect();
  }
  // Reads one 32-bit pixel. If the lock gives no memory, a fixed marker value is returned instead
  // of reading through null, and the surface is not unlocked.
  static K_DWORD ReadPixel(K_IDirect3DSurface9* surface, int x, int y) {
    K_D3DLOCKED_RECT locked{};
    EXPECT_EQ(K_D3D_OK, surface->LockRect(&locked, nullptr, K_D3DLOCK_READONLY));
    if (locked.pBits == nullptr) return 0xDEADBEEFu;
    K_DWORD value;
    std::memcpy(&value, static_cast<K_BYTE*>(locked.pBits) + y * locked.Pitch + x * 4, 4);
    surface->UnlockRect();
    return value;
  }
  static void ExpectFloats(K_IDirect3DSurface9* surface, int x, int y, const float expected[4]) {
    float got[4];
    ReadFloats(surface, x, y, got);
    // Exact comparison, so only values a shader computes without rounding are checked here; where
    // rounding can occur the tests use EXPECT_NEAR instead.
    for (int c = 0; c < 4; ++c) EXPECT_EQ(expected[c], got[c]) << "component " << c << " of (" << x << ", " << y << ")";
  }
  // GetBackBuffer adds a reference; Own gives it back at TearDown.
  K_IDirect3DSurface9* BackBuffer() {
    K_IDirect3DSurface9* back = nullptr;
    EXPECT_EQ(K_D3D_OK, device->GetBackBuffer(0, 0, K_D3DBACKBUFFER_TYPE_MONO, &back));
    return Own(back);
  }

  // References released in TearDown, in the order they were owned.
  std::vector<K_IUnknown*> owned;
  // Live Direct3D objects when SetUp began, compared in TearDown.
  int liveAtStart = 0;
  K_HWND window = nullptr;
  K_IDirect3D9* d3d = nullptr;
  K_IDirect3DDevice9* device = nullptr;
};

// The cleared value 0x40 = 64 per channel, as a float target reads it back.
constexpr float kCleared = 64.0f / 255.0f;

// ---- caps, creation, counts, constants ----

TEST_F(D3D9ShaderTest, ShaderProfilesReportModelThreeAndFourTargetsAndFixedReportsNone) {
  struct Case {
    K_D3D9Profile profile;
    K_DWORD vs, ps, targets;
  } cases[] = {{K_D3D9Profile::Shaders, K_D3DVS_VERSION(3, 0), K_D3DPS_VERSION(3, 0), 4},
               {K_D3D9Profile::Ex, K_D3DVS_VERSION(3, 0), K_D3DPS_VERSION(3, 0), 4},
               {K_D3D9Profile::Fixed, 0, 0, 1}};
  // The profile is switched on an existing device: the HAL caps and the device's own caps must
  // stay identical byte for byte under each profile.
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.profile));
    K_TestD3D9SetProfile(c.profile);
    K_D3DCAPS9 hal{}, dev{};
    ASSERT_EQ(K_D3D_OK, d3d->GetDeviceCaps(0, K_D3DDEVTYPE_HAL, &hal));
    ASSERT_EQ(K_D3D_OK, device->GetDeviceCaps(&dev));
    EXPECT_EQ(0, std::memcmp(&hal, &dev, sizeof hal));
    // For the fixed profile only the low 16 bits, where the version number sits, are compared with
    // zero; the high word of a version token holds the shader type tag, which is not checked
    // there.
    EXPECT_EQ(c.vs, hal.VertexShaderVersion & (c.vs ? 0xFFFFFFFFu : 0xFFFFu));
    EXPECT_EQ(c.ps, hal.PixelShaderVersion & (c.ps ? 0xFFFFFFFFu : 0xFFFFu));
    EXPECT_EQ(c.targets, hal.NumSimultaneousRTs);
    // The fixed profile reports no shader limits worth checking, so only the two shader profiles
    // go on to the model-three limits below.
    if (c.vs == 0) continue;
    EXPECT_EQ(256u, hal.MaxVertexShaderConst);
    EXPECT_EQ(32, hal.PS20Caps.NumTemps);
    EXPECT_EQ(512, hal.PS20Caps.NumInstructionSlots);
    EXPECT_NE(0u, hal.PS20Caps.Caps & K_D3DPS20CAPS_GRADIENTINSTRUCTIONS);
    EXPECT_NE(0u, hal.VS20Caps.Caps & K_D3DVS20CAPS_PREDICATION);
    EXPECT_LE(512u, hal.MaxVertexShader30InstructionSlots);
    EXPECT_LE(512u, hal.MaxPixelShader30InstructionSlots);
    EXPECT_NE(0u, hal.VertexTextureFilterCaps);
  }
}

TEST_F(D3D9ShaderTest, TheFixedProfileRefusesEveryShader) {
  // The streams are assembled before switching to the fixed profile; assembling does not involve
  // the device.
  std::vector<K_DWORD> ps = Assemble("ps_2_0\nmov oC0, c0\n");
  std::vector<K_DWORD> vs = Assemble("vs_2_0\ndcl_position v0\nmov oPos, v0\n");
  K_TestD3D9SetProfile(K_D3D9Profile::Fixed);
  int live = K_TestD3D9GetLiveObjectCount();
  // Out-pointers start at a non-null dummy so the test sees the device write null on refusal.
  K_IDirect3DPixelShader9* pixel = reinterpret_cast<K_IDirect3DPixelShader9*>(1);
  K_IDirect3DVertexShader9* vertex = reinterpret_cast<K_IDirect3DVertexShader9*>(1);
  EXPECT_EQ(K_D3DERR_INVALIDCALL, device->CreatePixelShader(ps.data(), &pixel));
  EXPECT_EQ(K_D3DERR_INVALIDCALL, device->CreateVertexShader(vs.data(), &vertex));
  EXPECT_EQ(nullptr, pixel);
  EXPECT_EQ(nullptr, vertex);
  // A refused creation must leave no object behind.
  EXPECT_EQ(live, K_TestD3D9GetLiveObjectCount());
}

TEST_F(D3D9ShaderTest, InvalidStreamsAreRefusedWithNoObjectAndValidOnesKeepTheirTokens) {
  // Each stream has one fault.
  const K_DWORD end = 0x0000FFFFu;
  struct Case {
    const char* name;
    bool vertex;
    std::vector<K_DWORD> tokens;
  } refused[] = {
      {"a pixel stream made as a vertex shader", true, Assemble("ps_2_0\nmov oC0, c0\n")},
      {"a vertex stream made as a pixel shader", false, Assemble("vs_2_0\ndcl_position v0\nmov oPos, v0\n")},
      {"version 1.1", false, {K_D3DPS_VERSION(1, 1), end}},
      {"version 4.0", false, {K_D3DPS_VERSION(4, 0), end}},
      {"an unknown opcode", false, {K_D3DPS_VERSION(2, 0), 0x00000077u, end}},
      {"a pixel opcode in a vertex shader", true,
       Assemble("vs_2_0\ndcl_position v0\ntexkill v0\nmov oPos, v0\n", false)},
      {"a temporary beyond the model", false, Assemble("ps_2_0\nmov oC0, r40\n", false)},
      {"an undeclared sampler", false, Assemble("ps_2_0\ndcl t0\ntexld r0, t0, s0\nmov oC0, r0\n", false)},
      {"an undeclared input", false, Assemble("ps_2_0\nmov oC0, t0\n", false)},
      {"an unbalanced endif", false, Assemble("ps_3_0\nendif\nmov oC0, c0\n", false)},
      {"a render target beyond the caps", false, Assemble("ps_3_0\nmov oC0, c0\nmov oC4, c0\n", false)},
  };
  // Every case in `refused` must fail, write null to the out-pointer and leave the live count
  // unchanged. The unchecked assemblies build streams with one deliberate model violation each,
  // such as r40 past the temporaries or oC4 past four targets.
  int live = K_TestD3D9GetLiveObjectCount();
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    if (c.vertex) {
      K_IDirect3DVertexShader9* shader = reinterpret_cast<K_IDirect3DVertexShader9*>(1);
      EXPECT_EQ(K_D3DERR_INVALIDCALL, device->CreateVertexShader(c.tokens.data(), &shader));
      EXPECT_EQ(nullptr, shader);
    } else {
      K_IDirect3DPixelShader9* shader = reinterpret_cast<K_IDirect3DPixelShader9*>(1);
      EXPECT_EQ(K_D3DERR_INVALIDCALL, device->CreatePixelShader(c.tokens.data(), &shader));
      EXPECT_EQ(nullptr, shader);
    }
    EXPECT_EQ(live, K_TestD3D9GetLiveObjectCount());
  }
  K_IDirect3DPixelShader9* none = nullptr;
  // A null token pointer is refused as well.
  EXPECT_EQ(K_D3DERR_INVALIDCALL, device->CreatePixelShader(nullptr, &none));

  // Caps in force bound the models: a device reporting pixel shader 2.0 refuses ps_3_0.
  std::vector<K_DWORD> ps3 = Assemble("ps_3_0\nmov oC0, c0\n");
  K_D3DCAPS9 caps{};
  ASSERT_EQ(K_D3D_OK, device->GetDeviceCaps(&caps));
  // The test hook overrides the caps in force; with pixel shader 2.0 reported, a ps_3_0 stream
  // must be refused even under the Shaders profile. Passing null restores the profile's own caps.
  caps.PixelShaderVersion = K_D3DPS_VERSION(2, 0);
  K_TestD3D9SetCaps(&caps);
  EXPECT_EQ(K_D3DERR_INVALIDCALL, device->CreatePixelShader(ps3.data(), &none));
  K_TestD3D9SetCaps(nullptr);

  // A valid stream, placed at an odd address as inside an archive image, gives back its own tokens.
  std::vector<K_BYTE> image(ps3.size() * 4 + 1);
  std::memcpy(image.data() + 1, ps3.data(), ps3.size() * 4);
  K_IDirect3DPixelShader9* shader = nullptr;
  ASSERT_EQ(K_D3D_OK, device->CreatePixelShader(reinterpret_cast<const K_DWORD*>(image.data() + 1), &shader));
  Own(shader);
  K_UINT size = 0;
  // With null data GetFunction reports the stream size in bytes, which must equal the assembled
  // stream's bytes.
  ASSERT_EQ(K_D3D_OK, shader->GetFunction(nullptr, &size));
  EXPECT_EQ(ps3.size() * 4, size);
  std::vector<K_DWORD> back(size / 4);
  // A buffer four bytes short of the stream is refused; the exact size gives back the tokens as
  // assembled.
  K_UINT small = size - 4;
  EXPECT_EQ(K_D3DERR_INVALIDCALL, shader->GetFunction(back.data(), &small));
  ASSERT_EQ(K_D3D_OK, shader->GetFunction(back.data(), &size));
  EXPECT_EQ(ps3, back);
}

// Each stream sits in a block of exactly its size, so that a read past it shows under the sanitizer. An
// instruction's literals are read only within its length field: one too short for them is refused before the
// reader passes the end token; a literal that equals the end token is a literal.
TEST_F(D3D9ShaderTest, AnInstructionIsReadOnlyWithinItsLength) {
  // The case names give each stream's opcode and length. A def carries one destination token and
  // four literals, a defi the same, a defb one destination and one literal, so any shorter length
  // leaves the literals outside the instruction. The two accepted cases then need a following mov
  // to be read as code, not as the end.
  const K_DWORD end = 0x0000FFFFu;
  const K_DWORD ps2 = K_D3DPS_VERSION(2, 0), ps3 = K_D3DPS_VERSION(3, 0);
  const K_DWORD c0 = 0xA00F0000u, i0 = 0xF00F0000u, b0 = 0xE00F0800u, oC0 = 0x800F0800u, readC0 = 0xA0E40000u;
  struct Case {
    const char* name;
    std::vector<K_DWORD> tokens;
    bool accepted;
  } cases[] = {
      {"def of length 0 before the end token", {ps2, 0x00000051u, c0, end}, false},
      {"def of length 1", {ps2, 0x01000051u, c0, end}, false},
      {"def of length 3", {ps2, 0x03000051u, c0, 0x3F800000u, end}, false},
      {"defi of length 2", {ps3, 0x02000030u, i0, 1, end}, false},
      {"defb of length 0", {ps3, 0x0000002Fu, b0, end}, false},
      {"def whose literals hold the end token's value",
       {ps2, 0x05000051u, c0, end, end, end, end, 0x02000001u, oC0, readC0, end}, true},
      {"defi whose literal holds the end token's value",
       {ps3, 0x05000030u, i0, end, 0, 0, 0, 0x02000001u, oC0, readC0, end}, true},
  };
  const int live = K_TestD3D9GetLiveObjectCount();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A heap block exactly the stream's size, so an address sanitizer reports any read past the
    // end token.
    std::unique_ptr<K_DWORD[]> block(new K_DWORD[c.tokens.size()]);
    std::memcpy(block.get(), c.tokens.data(), c.tokens.size() * sizeof(K_DWORD));
    // Preset to a non-null dummy so a refusal must be seen to write null.
    K_IDirect3DPixelShader9* shader = reinterpret_cast<K_IDirect3DPixelShader9*>(1);
    if (!c.accepted) {
      EXPECT_EQ(K_D3DERR_INVALIDCALL, device->CreatePixelShader(block.get(), &shader));
      EXPECT_EQ(nullptr, shader);
      EXPECT_EQ(live, K_TestD3D9GetLiveObjectCount());
      continue;
    }
    ASSERT_EQ(K_D3D_OK, device->CreatePixelShader(block.get(), &shader));
    K_UINT size = 0;
    ASSERT_EQ(K_D3D_OK, shader->GetFunction(nullptr, &size));
    // An accepted stream's size runs to its real end token, past the literals that hold the same
    // value.
    EXPECT_EQ(c.tokens.size() * sizeof(K_DWORD), size);
    // Released directly to zero since the shader is not owned; the live count check in TearDown
    // would catch a leak.
    EXPECT_EQ(0u, shader->Release());
  }
}

TEST_F(D3D9ShaderTest, ShaderObjectsCountLikeOtherObjectsAndBindingsKeepThemAlive) {
  int live = K_TestD3D9GetLiveObjectCount();
  K_ULONG deviceCount = Count(device);
  std::vector<K_DWORD> ps = Assemble("ps_2_0\nmov oC0, c0\n");
  std::vector<K_DWORD> vs = Assemble("vs_2_0\ndcl_position v0\nmov oPos, v0\n");
  K_IDirect3DPixelShader9* pixel = nullptr;
  K_IDirect3DVertexShader9* vertex = nullptr;
  ASSERT_EQ(K_D3D_OK, device->CreatePixelShader(ps.data(), &pixel));
  ASSERT_EQ(K_D3D_OK, device->CreateVertexShader(vs.data(), &vertex));
  EXPECT_EQ(live + 2, K_TestD3D9GetLiveObjectCount());
  // A fresh shader has one reference, held by the caller.
  EXPECT_EQ(1u, Count(pixel));
  EXPECT_EQ(1u, Count(vertex));
  // Each shader adds one reference to its device, so the device's count rises by two.
  EXPECT_EQ(deviceCount + 2, Count(device));  // each shader holds its device
  K_IDirect3DDevice9* owner = nullptr;
  ASSERT_EQ(K_D3D_OK, pixel->GetDevice(&owner));
  EXPECT_EQ(device, owner);
  owner->Release();

  ASSERT_EQ(K_D3D_OK, device->SetPixelShader(pixel));
  ASSERT_EQ(K_D3D_OK, device->SetVertexShader(vertex));
  // Binding keeps an internal hold that the count seen through AddRef and Release does not
  // include.
  EXPECT_EQ(1u, Count(pixel));  // binding changes no count callers see
  K_IDirect3DPixelShader9* gotPixel = nullptr;
  K_IDirect3DVertexShader9* gotVertex = nullptr;
  ASSERT_EQ(K_D3D_OK, device->GetPixelShader(&gotPixel));
  ASSERT_EQ(K_D3D_OK, device->GetVertexShader(&gotVertex));
  EXPECT_EQ(pixel, gotPixel);
  EXPECT_EQ(vertex, gotVertex);
  // The getter adds one visible reference, so the count becomes 2 until the getter's reference is
  // released.
  EXPECT_EQ(2u, Count(pixel));
  EXPECT_EQ(1u, gotPixel->Release());
  EXPECT_EQ(1u, gotVertex->Release());

  // Released while bound: the device keeps them until it binds others.
  EXPECT_EQ(0u, pixel->Release());
  EXPECT_EQ(0u, vertex->Release());
  EXPECT_EQ(live + 2, K_TestD3D9GetLiveObjectCount());
  EXPECT_EQ(deviceCount, Count(device));
  ASSERT_EQ(K_D3D_OK, device->GetPixelShader(&gotPixel));
  EXPECT_EQ(pixel, gotPixel);
  EXPECT_EQ(0u, gotPixel->Release());
  // Unbinding drops the last internal hold: the live count returns to where it was, and the getter
  // then gives null.
  ASSERT_EQ(K_D3D_OK, device->SetPixelShader(nullptr));
  ASSERT_EQ(K_D3D_OK, device->SetVertexShader(nullptr));
  EXPECT_EQ(live, K_TestD3D9GetLiveObjectCount());
  ASSERT_EQ(K_D3D_OK, device->GetPixelShader(&gotPixel));
  EXPECT_EQ(nullptr, gotPixel);
}

// Each file has a fixed number of registers: 256 float registers for vertex shaders, 224 for pixel
// shaders, 16 integer and 16 boolean registers for both.
TEST_F(D3D9ShaderTest, ConstantFilesAreRangeChecked) {
  struct Case {
    const char* name;
    bool pixel;
    char file;
    K_UINT size;
  } cases[] = {{"vertex F", false, 'F', 256}, {"pixel F", true, 'F', 224}, {"vertex I", false, 'I', 16},
               {"pixel I", true, 'I', 16},    {"vertex B", false, 'B', 16}, {"pixel B", true, 'B', 16}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Dispatches to the Set or Get call for the case's shader kind and file; the void pointer is
    // cast to that file's element type. Float registers read the int32 values as float bits, and
    // only the first element is compared back.
    auto call = [&](bool set, K_UINT start, K_UINT count, void* data) {
      switch (c.file) {
        case 'F':
          return c.pixel ? (set ? device->SetPixelShaderConstantF(start, static_cast<float*>(data), count)
                                : device->GetPixelShaderConstantF(start, static_cast<float*>(data), count))
                         : (set ? device->SetVertexShaderConstantF(start, static_cast<float*>(data), count)
                                : device->GetVertexShaderConstantF(start, static_cast<float*>(data), count));
        case 'I':
          return c.pixel ? (set ? device->SetPixelShaderConstantI(start, static_cast<K_INT*>(data), count)
                                : device->GetPixelShaderConstantI(start, static_cast<K_INT*>(data), count))
                         : (set ? device->SetVertexShaderConstantI(start, static_cast<K_INT*>(data), count)
                                : device->GetVertexShaderConstantI(start, static_cast<K_INT*>(data), count));
        default:
          return c.pixel ? (set ? device->SetPixelShaderConstantB(start, static_cast<K_BOOL*>(data), count)
                                : device->GetPixelShaderConstantB(start, static_cast<K_BOOL*>(data), count))
                         : (set ? device->SetVertexShaderConstantB(start, static_cast<K_BOOL*>(data), count)
                                : device->GetVertexShaderConstantB(start, static_cast<K_BOOL*>(data), count));
      }
    };
    // Eight ints cover the four elements one float or integer register takes; a boolean register
    // takes one.
    std::int32_t values[8] = {1, 2, 3, 4, 5, 6, 7, 8}, back[8] = {};
    EXPECT_EQ(K_D3D_OK, call(true, c.size - 1, 1, values));
    EXPECT_EQ(K_D3D_OK, call(false, c.size - 1, 1, back));
    EXPECT_EQ(values[0], back[0]);
    // Two registers starting at the last one run one past the file and are refused, as is starting
    // at the file's size.
    EXPECT_EQ(K_D3DERR_INVALIDCALL, call(true, c.size - 1, 2, values));
    EXPECT_EQ(K_D3DERR_INVALIDCALL, call(true, c.size, 1, values));
    // 0xFFFFFFFF plus 2 wraps to 1 in 32 bits; the call must still be refused rather than treated
    // as an in-range start.
    EXPECT_EQ(K_D3DERR_INVALIDCALL, call(true, 0xFFFFFFFFu, 2, values));
    EXPECT_EQ(K_D3DERR_INVALIDCALL, call(true, 0, 1, nullptr));
    EXPECT_EQ(K_D3DERR_INVALIDCALL, call(false, c.size, 1, back));
  }
}

// ---- pixel shaders ----

TEST_F(D3D9ShaderTest, PixelShadersComputeWithTheConstantsSetAndTheirOwn) {
  // All cases read pixel (3, 5) of a float target, where each case's values are exact and can be
  // compared with EXPECT_EQ.
  K_IDirect3DSurface9* target = FloatTarget();
  const float c[4][4] = {{0.5f, -2.0f, 4.0f, 0.0f}, {0.0f, -4.0f, 8.0f, 2.0f}, {1.0f, 1.0f, 1.0f, 1.0f},
                         {1.0f, 0.0f, 0.0f, 0.0f}};
  ASSERT_EQ(K_D3D_OK, device->SetPixelShaderConstantF(0, &c[0][0], 4));
  // i0 = (3, 0, 1, 0): rep runs its body i0.x = 3 times.
  const K_INT i0[4] = {3, 0, 1, 0};
  ASSERT_EQ(K_D3D_OK, device->SetPixelShaderConstantI(0, i0, 1));
  // b0 true and b1 false, for the if cases.
  const K_BOOL b[2] = {K_TRUE, K_FALSE};
  ASSERT_EQ(K_D3D_OK, device->SetPixelShaderConstantB(0, b, 2));
  struct Case {
    const char* name;
    const char* body;  // after "ps_3_0"
    float expected[4];
  } cases[] = {
      {"a constant", "mov oC0, c0", {0.5f, -2.0f, 4.0f, 0.0f}},
      {"def wins over the set value", "def c0, 1, 2, 3, 4\nmov oC0, c0", {1.0f, 2.0f, 3.0f, 4.0f}},
      {"swizzle, negate and abs", "mov oC0, -c0_abs.wzyx", {-0.0f, -4.0f, -2.0f, -0.5f}},
      {"saturate under a write mask", "mov r0, c1\nmov_sat r0.xz, c0\nmov oC0, r0", {0.5f, -4.0f, 1.0f, 2.0f}},
      {"rcp of zero is infinite", "rcp r0.x, c1.x\nmov r0.yzw, c0\nmov oC0, r0", {kInf, -2.0f, 4.0f, 0.0f}},
      {"rsq, log and pow take |x|", "rsq r0.x, c1.y\nlog r0.y, c0.y\npow r0.z, c0.y, c1.w\nexp r0.w, c1.w\nmov oC0, r0",
       {0.5f, 1.0f, 4.0f, 4.0f}},
      {"mad and dp3", "mad r0, c0, c1, c2\ndp3 r0.w, c0, c1\nmov oC0, r0", {1.0f, 9.0f, 33.0f, 40.0f}},
      {"rep runs i0.x times", "mov r0, c1.x\nrep i0\nadd r0, r0, c0.x\nendrep\nmov oC0, r0", {1.5f, 1.5f, 1.5f, 1.5f}},
      {"defi wins over the set value", "defi i0, 5, 0, 1, 0\nmov r0, c1.x\nrep i0\nadd r0, r0, c0.x\nendrep\nmov oC0, r0",
       {2.5f, 2.5f, 2.5f, 2.5f}},
      {"if on a true bool", "if b0\nmov r0, c0\nelse\nmov r0, c1\nendif\nmov oC0, r0", {0.5f, -2.0f, 4.0f, 0.0f}},
      {"if on a false bool", "if b1\nmov r0, c0\nelse\nmov r0, c1\nendif\nmov oC0, r0", {0.0f, -4.0f, 8.0f, 2.0f}},
      {"nested if with comparisons",
       "mov r0, c2\nif_gt c0.x, c1.x\nif_lt c0.y, c1.y\nmov r0, c3\nelse\nmov r0, c0\nendif\nendif\nmov oC0, r0",
       {0.5f, -2.0f, 4.0f, 0.0f}},
      {"breakc leaves the loop", "mov r0, c1.x\nrep i0\nadd r0, r0, c0.x\nbreakc_ge r0.x, c2.x\nendrep\nmov oC0, r0",
       {1.0f, 1.0f, 1.0f, 1.0f}},
      {"predicated move", "setp_gt p0, c0, c1\nmov r0, c1\n(p0) mov r0, c0\nmov oC0, r0", {0.5f, -2.0f, 8.0f, 2.0f}},
      {"call and ret", "call l0\nmov oC0, r0\nret\nlabel l0\nmov r0, c3\nret", {1.0f, 0.0f, 0.0f, 0.0f}},
      {"vPos is the pixel's position", "dcl vPos.xy\nmov r0.xy, vPos\nmov r0.zw, c1.x\nmov oC0, r0",
       {3.0f, 5.0f, 0.0f, 0.0f}},
      {"texkill keeps the target", "mov r0, c1\ntexkill r0\nmov oC0, c0", {kCleared, kCleared, kCleared, kCleared}},
  };
  // Worked values from the constants above: mad gives c0*c1 + c2 = (0+1, 8+1, 32+1, 0+1) and dp3
  // gives 0 + 8 + 32 = 40; rsq |-4| = 0.5, log2 |-2| = 1, |-2|^2 = 4 and 2^2 = 4; rep adds 0.5
  // three times to 0, giving 1.5; breakc stops once r0.x reaches 1; setp_gt compares (0.5, -2, 4,
  // 0) with (0, -4, 8, 2), true only in x and y. The -0.0 case compares equal to 0.0, so its sign
  // is not checked.
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // Cleared before each case so the texkill case sees the clear value, not the previous case's
    // output.
    ASSERT_EQ(K_D3D_OK, device->Clear(0, nullptr, K_D3DCLEAR_TARGET, 0x40404040u, 1.0f, 0));
    // Each case gets its own owned shader; "ps_3_0" is prefixed to the body.
    ASSERT_EQ(K_D3D_OK, device->SetPixelShader(PixelShader(std::string("ps_3_0\n") + k.body + "\n")));
    DrawScreen();
    ExpectFloats(target, 3, 5, k.expected);
  }
  ASSERT_EQ(K_D3D_OK, device->SetPixelShader(nullptr));
}

TEST_F(D3D9ShaderTest, VFaceTellsClockwiseFromCounterClockwise) {
  K_IDirect3DSurface9* target = FloatTarget();
  ASSERT_EQ(K_D3D_OK,
            device->SetPixelShader(PixelShader("ps_3_0\ndef c0, 1, 0, 0, 1\ndef c1, 0, 1, 0, 1\ndcl vFace\n"
                                               "if_gt vFace.x, c0.y\nmov oC0, c0\nelse\nmov oC0, c1\nendif\n")));
  // Left half clockwise and right half counter-clockwise; vFace is positive only for the clockwise
  // half, so that half takes c0 (red) and the other c1 (green).
  DrawRect(0, 0, 4, int(kSize), 1.0f, true);
  DrawRect(4, 0, int(kSize), int(kSize), 1.0f, false);
  const float front[4] = {1, 0, 0, 1}, back[4] = {0, 1, 0, 1};
  ExpectFloats(target, 1, 2, front);
  ExpectFloats(target, 6, 2, back);
  ASSERT_EQ(K_D3D_OK, device->SetPixelShader(nullptr));
}

TEST_F(D3D9ShaderTest, SamplingFollowsTheSamplerStatesAndTheQuadsDerivatives) {
  K_IDirect3DSurface9* back = BackBuffer();
  // A 4x4 texture of distinct texels for the filters, and a 16x16 chain of solid levels for the levels of detail.
  std::vector<K_DWORD> texels(16);
  // Texel i gets red i*16, green 255 - i*16 and blue 0x40, so each of the 16 texels differs.
  for (int i = 0; i < 16; ++i) texels[i] = 0xFF000000u | K_DWORD(i * 16) << 16 | K_DWORD(255 - i * 16) << 8 | 0x40u;
  K_IDirect3DTexture9* grid = Texture(4, {texels});
  // Levels 16, 8, 4, 2 and 1 texels wide in red, green, blue, white and black.
  K_IDirect3DTexture9* levels = SolidLevels(16, {0xFFFF0000u, 0xFF00FF00u, 0xFF0000FFu, 0xFFFFFFFFu, 0xFF000000u});
  auto texel = [&](int x, int y) { return texels[y * 4 + x]; };
  // Expected filtered colour with weight f/256 on b; for f = 64 a quarter of the way from a to b,
  // for f = 128 halfway, each channel rounded to the nearest byte.
  auto lerp = [](K_DWORD a, K_DWORD b, int f) {  // (a (256 - f) + b f) / 256 per channel, rounded to nearest
    K_DWORD out = 0;
    for (int shift = 0; shift < 32; shift += 8) {
      float ca = float((a >> shift) & 0xFF) / 255.0f, cb = float((b >> shift) & 0xFF) / 255.0f;
      float v = (ca * float(256 - f) + cb * float(f)) * 256.0f / 65536.0f;
      out |= K_DWORD(v * 255.0f + 0.5f) << shift;
    }
    return out;
  };
  struct Case {
    const char* name;
    K_IDirect3DTexture9* texture;
    K_DWORD filter, mipFilter;
    const char* body;  // after "ps_3_0\ndcl_texcoord0 v0\ndcl_2d s0\n"; c0 holds a coordinate
    float c0[4];
    K_DWORD expected;
  } cases[] = {
      {"point at a constant coordinate", grid, K_D3DTEXF_POINT, K_D3DTEXF_NONE, "mov r1, c0\ntexld r0, c0, s0\nmov oC0, r0",
       {1.5f / 4, 2.5f / 4, 0, 1}, texel(1, 2)},
      {"bilinear a quarter of the way", grid, K_D3DTEXF_LINEAR, K_D3DTEXF_NONE, "mov r1, c0\ntexld r0, c0, s0\nmov oC0, r0",
       {1.75f / 4, 2.5f / 4, 0, 1}, lerp(texel(1, 2), texel(2, 2), 64)},
      {"projected", grid, K_D3DTEXF_POINT, K_D3DTEXF_NONE, "mov r1, c0\ntexldp r0, c0, s0\nmov oC0, r0",
       {3.0f / 4, 5.0f / 4, 0, 2}, texel(1, 2)},
      {"dependent read through a temporary", grid, K_D3DTEXF_POINT, K_D3DTEXF_NONE,
       "add r1, c0, c0\ntexld r0, r1, s0\nmov oC0, r0", {1.25f / 4, 0.75f / 4, 0, 1}, texel(2, 1)},
      {"level from the quad: two texels a pixel", levels, K_D3DTEXF_POINT, K_D3DTEXF_POINT,
       "texld r0, v0, s0\nmov oC0, r0", {0, 0, 0, 0}, 0xFF00FF00u},
      {"a dependent read doubles the footprint", levels, K_D3DTEXF_POINT, K_D3DTEXF_POINT,
       "add r1, v0, v0\ntexld r0, r1, s0\nmov oC0, r0", {0, 0, 0, 0}, 0xFF0000FFu},
      {"texldb adds its bias", levels, K_D3DTEXF_POINT, K_D3DTEXF_POINT,
       "mov r1, v0\nmov r1.w, c0.w\ntexldb r0, r1, s0\nmov oC0, r0", {0, 0, 0, 2}, 0xFFFFFFFFu},
      {"texldl takes its level", levels, K_D3DTEXF_POINT, K_D3DTEXF_POINT,
       "mov r1, v0\nmov r1.w, c0.w\ntexldl r0, r1, s0\nmov oC0, r0", {0, 0, 0, 4}, 0xFF000000u},
      {"texldd takes its gradients", levels, K_D3DTEXF_POINT, K_D3DTEXF_POINT,
       "texldd r0, v0, s0, c0, c0\nmov oC0, r0", {0.25f, 0, 0, 0}, 0xFF0000FFu},
      {"the level's linear blend", levels, K_D3DTEXF_POINT, K_D3DTEXF_LINEAR,
       "mov r1, v0\nmov r1.w, c0.w\ntexldl r0, r1, s0\nmov oC0, r0", {0, 0, 0, 1.5f},
       lerp(0xFF00FF00u, 0xFF0000FFu, 128)},
  };
  // Worked coordinates on the 4x4 grid: (1.5/4, 2.5/4) is the centre of texel (1, 2); 1.75/4 lies
  // a quarter of a texel past the centre of texel 1 towards texel 2, hence lerp weight 64; texldp
  // divides (3/4, 5/4) by 2 to reach the same centre; doubling (1.25/4, 0.75/4) gives texel (2,
  // 1). On the 16-wide chain one pixel spans 2 texels, so level 1 (green); the doubled read spans
  // 4, level 2 (blue); bias 2 gives level 3; texldd with gradient 0.25 also spans 4 texels.
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ASSERT_EQ(K_D3D_OK, device->SetTexture(0, k.texture));
    for (K_D3DSAMPLERSTATETYPE s : {K_D3DSAMP_MAGFILTER, K_D3DSAMP_MINFILTER})
      ASSERT_EQ(K_D3D_OK, device->SetSamplerState(0, s, k.filter));
    ASSERT_EQ(K_D3D_OK, device->SetSamplerState(0, K_D3DSAMP_MIPFILTER, k.mipFilter));
    ASSERT_EQ(K_D3D_OK, device->SetPixelShaderConstantF(0, k.c0, 1));
    ASSERT_EQ(K_D3D_OK,
              device->SetPixelShader(PixelShader(std::string("ps_3_0\ndcl_texcoord0 v0\ndcl_2d s0\n") + k.body + "\n")));
    DrawScreen();  // 8x8 pixels over texture coordinates 0..1
    // Every third pixel in each direction, with alpha masked off since the back buffer is
    // X8R8G8B8.
    for (int y = 0; y < int(kSize); y += 3)
      for (int x = 0; x < int(kSize); x += 3) EXPECT_EQ(k.expected & 0xFFFFFFu, ReadPixel(back, x, y) & 0xFFFFFFu)
                                                 << "pixel " << x << ", " << y;
  }
  ASSERT_EQ(K_D3D_OK, device->SetPixelShader(nullptr));
  ASSERT_EQ(K_D3D_OK, device->SetTexture(0, nullptr));
}

TEST_F(D3D9ShaderTest, DerivativesComeFromEachQuad) {
  K_IDirect3DSurface9* target = FloatTarget();
  ASSERT_EQ(K_D3D_OK, device->SetPixelShader(PixelShader("ps_3_0\ndcl_texcoord0 v0\ndsx r0.xy, v0\ndsy r0.zw, v0.xyxy\n"
                                                         "mov oC0, r0\n")));
  DrawScreen();  // u and v grow by 1/8 a pixel
  // du/dx is 1/8 and dv/dx is 0; dsy on v0.xyxy puts du/dy = 0 in z and dv/dy = 1/8 in w. The
  // affine quad has the same derivatives everywhere, so the corner pixel matches pixel (3, 5).
  const float expected[4] = {0.125f, 0.0f, 0.0f, 0.125f};
  ExpectFloats(target, 3, 5, expected);
  ExpectFloats(target, 0, 0, expected);
  ASSERT_EQ(K_D3D_OK, device->SetPixelShader(nullptr));
}

TEST_F(D3D9ShaderTest, FourRenderTargetsTakeTheirOwnOutputsAndMasks) {
  K_IDirect3DSurface9* targets[4] = {FloatTarget(), Target(K_D3DFMT_A32B32G32R32F), Target(K_D3DFMT_A32B32G32R32F),
                                     Target(K_D3DFMT_A32B32G32R32F)};
  // Targets 1 to 3 are bound and filled with the clear value; FloatTarget already cleared target
  // 0.
  for (K_DWORD r = 1; r < 4; ++r) {
    ASSERT_EQ(K_D3D_OK, device->SetRenderTarget(r, targets[r]));
    ASSERT_EQ(K_D3D_OK, device->ColorFill(targets[r], nullptr, 0x40404040u));
  }
  K_IDirect3DSurface9* got = nullptr;
  ASSERT_EQ(K_D3D_OK, device->GetRenderTarget(2, &got));
  EXPECT_EQ(targets[2], got);
  got->Release();
  // Index 4 is past the four simultaneous targets the caps report.
  EXPECT_EQ(K_D3DERR_INVALIDCALL, device->SetRenderTarget(4, targets[1]));
  // Target 1 takes only red: its green, blue and alpha keep kCleared, as the expected row shows.
  ASSERT_EQ(K_D3D_OK, device->SetRenderState(K_D3DRS_COLORWRITEENABLE1, K_D3DCOLORWRITEENABLE_RED));
  ASSERT_EQ(K_D3D_OK, device->SetPixelShader(PixelShader(
                          "ps_3_0\ndef c0, 0.5, 1, 2, 3\ndef c1, 4, 5, 6, 7\ndef c2, 8, 9, 10, 11\n"
                          "def c3, -1, -2, -3, -4\nmov oC0, c0\nmov oC1, c1\nmov oC2, c2\nmov oC3, c3\n")));
  DrawScreen();
  const float expected[4][4] = {{0.5f, 1, 2, 3}, {4, kCleared, kCleared, kCleared}, {8, 9, 10, 11}, {-1, -2, -3, -4}};
  for (int r = 0; r < 4; ++r) {
    SCOPED_TRACE(r);
    ExpectFloats(targets[r], 2, 6, expected[r]);
  }
  ASSERT_EQ(K_D3D_OK, device->SetPixelShader(nullptr));
  for (K_DWORD r = 1; r < 4; ++r) ASSERT_EQ(K_D3D_OK, device->SetRenderTarget(r, nullptr));
  // After unbinding, target 1 is reported as not found rather than null.
  ASSERT_EQ(K_D3DERR_NOTFOUND, device->GetRenderTarget(1, &got));
}

TEST_F(D3D9ShaderTest, AlphaTestDepthAndBlendingFollowTheShader) {
  K_IDirect3DSurface9* back = BackBuffer();
  K_IDirect3DSurface9* depth = nullptr;
  // A 16-bit depth surface of the window's size, owned for release at TearDown.
  ASSERT_EQ(K_D3D_OK, device->CreateDepthStencilSurface(kSize, kSize, K_D3DFMT_D16, K_D3DMULTISAMPLE_NONE, 0, K_FALSE,
                                                        &depth, nullptr));
  Own(depth);
  ASSERT_EQ(K_D3D_OK, device->SetDepthStencilSurface(depth));
  ASSERT_EQ(K_D3D_OK, device->SetRenderState(K_D3DRS_ZENABLE, K_D3DZB_TRUE));
  ASSERT_EQ(K_D3D_OK, device->SetRenderState(K_D3DRS_ZFUNC, K_D3DCMP_LESS));
  // Depth cleared to 1.0 with the LESS test, so the first fragment at any depth below 1 passes.
  ASSERT_EQ(K_D3D_OK, device->Clear(0, nullptr, K_D3DCLEAR_TARGET | K_D3DCLEAR_ZBUFFER, 0xFF0000FFu, 1.0f, 0));
  // oDepth 0.25 draws red; 0.5 (green) fails against it; the interpolated 0.125 (blue-ish grey) passes.
  K_IDirect3DPixelShader9* withDepth = PixelShader("ps_3_0\nmov oC0, c0\nmov oDepth, c1.x\n");
  K_IDirect3DPixelShader9* plain = PixelShader("ps_3_0\nmov oC0, c0\n");
  struct Step {
    K_IDirect3DPixelShader9* shader;
    float colour[4], depth, z;
    K_DWORD expected;
  } steps[] = {{withDepth, {1, 0, 0, 1}, 0.25f, 0.9f, 0xFF0000u},
               {withDepth, {0, 1, 0, 1}, 0.5f, 0.0f, 0xFF0000u},
               {plain, {0.5f, 0.5f, 0.5f, 1}, 0.0f, 0.125f, 0x808080u}};
  // Step 1 writes oDepth 0.25, passes against 1.0 and draws red, though its z is 0.9. Step 2's
  // oDepth 0.5 fails against 0.25, so red stays even though its vertex z of 0 would pass. Step 3
  // has no oDepth; interpolated z 0.125 is below 0.25 and grey 0.5 rounds to 0x80 per channel.
  for (const Step& s : steps) {
    const float c1[4] = {s.depth, 0, 0, 0};
    ASSERT_EQ(K_D3D_OK, device->SetPixelShaderConstantF(0, s.colour, 1));
    ASSERT_EQ(K_D3D_OK, device->SetPixelShaderConstantF(1, c1, 1));
    ASSERT_EQ(K_D3D_OK, device->SetPixelShader(s.shader));
    DrawRect(0, 0, int(kSize), int(kSize), 1.0f, true, s.z);
    EXPECT_EQ(s.expected, ReadPixel(back, 4, 4) & 0xFFFFFFu);
  }
  ASSERT_EQ(K_D3D_OK, device->SetRenderState(K_D3DRS_ZENABLE, K_D3DZB_FALSE));

  // Alpha test on oC0's alpha, then blending with the target.
  ASSERT_EQ(K_D3D_OK, device->Clear(0, nullptr, K_D3DCLEAR_TARGET, 0xFF0000FFu, 1.0f, 0));
  const float halfRed[4] = {1, 0, 0, 0.5f};
  ASSERT_EQ(K_D3D_OK, device->SetPixelShaderConstantF(0, halfRed, 1));
  ASSERT_EQ(K_D3D_OK, device->SetPixelShader(plain));
  ASSERT_EQ(K_D3D_OK, device->SetRenderState(K_D3DRS_ALPHATESTENABLE, K_TRUE));
  ASSERT_EQ(K_D3D_OK, device->SetRenderState(K_D3DRS_ALPHAFUNC, K_D3DCMP_GREATER));
  ASSERT_EQ(K_D3D_OK, device->SetRenderState(K_D3DRS_ALPHAREF, 0x80));
  // The alpha test compares the output alpha 0.5 as 128 with the reference 0x80; GREATER fails, so
  // the blue clear remains.
  DrawScreen();  // 0.5 is 128, not greater than 128
  EXPECT_EQ(0x0000FFu, ReadPixel(back, 4, 4) & 0xFFFFFFu);
  ASSERT_EQ(K_D3D_OK, device->SetRenderState(K_D3DRS_ALPHAREF, 0x7F));
  ASSERT_EQ(K_D3D_OK, device->SetRenderState(K_D3DRS_ALPHABLENDENABLE, K_TRUE));
  ASSERT_EQ(K_D3D_OK, device->SetRenderState(K_D3DRS_SRCBLEND, K_D3DBLEND_SRCALPHA));
  ASSERT_EQ(K_D3D_OK, device->SetRenderState(K_D3DRS_DESTBLEND, K_D3DBLEND_INVSRCALPHA));
  DrawScreen();
  // With reference 0x7F the fragment passes and blends: 0.5 red over blue gives 0x80 red and 0x80
  // blue.
  EXPECT_EQ(0x800080u, ReadPixel(back, 4, 4) & 0xFFFFFFu);
  ASSERT_EQ(K_D3D_OK, device->SetPixelShader(nullptr));
}

TEST_F(D3D9ShaderTest, FogFollowsModelTwoPixelShadersOnly) {
  K_IDirect3DSurface9* back = BackBuffer();
  struct FogVertex {
    float x, y, z, rhw;
    K_DWORD diffuse, specular;  // the specular alpha carries the fog factor
  };
  const K_DWORD fvf = K_D3DFVF_XYZRHW | K_D3DFVF_DIFFUSE | K_D3DFVF_SPECULAR;
  // Corners at -0.5 and 7.5 cover all 64 pixels; specular alpha 0x80 gives each vertex the fog
  // factor 128/255.
  FogVertex v[4] = {{-0.5f, -0.5f, 0, 1, 0xFFFFFFFFu, 0x80000000u}, {7.5f, -0.5f, 0, 1, 0xFFFFFFFFu, 0x80000000u},
                    {-0.5f, 7.5f, 0, 1, 0xFFFFFFFFu, 0x80000000u}, {7.5f, 7.5f, 0, 1, 0xFFFFFFFFu, 0x80000000u}};
  ASSERT_EQ(K_D3D_OK, device->SetFVF(fvf));
  ASSERT_EQ(K_D3D_OK, device->SetRenderState(K_D3DRS_FOGENABLE, K_TRUE));
  ASSERT_EQ(K_D3D_OK, device->SetRenderState(K_D3DRS_FOGCOLOR, 0x000000FFu));
  const float red[4] = {1, 0, 0, 1};
  ASSERT_EQ(K_D3D_OK, device->SetPixelShaderConstantF(0, red, 1));
  // Fog factor f = 128/255: a model-two shader's red is blended with the blue fog colour as f *
  // red + (1 - f) * blue, giving red 0x80 and blue 0x7F after rounding.
  float f = 128.0f / 255.0f;
  auto byte = [](float x) { return K_DWORD(x * 255.0f + 0.5f); };
  struct Case {
    const char* version;
    K_DWORD expected;
  } cases[] = {{"ps_2_0", byte(f * 1.0f + (1.0f - f) * 0.0f) << 16 | byte(f * 0.0f + (1.0f - f) * 1.0f)},
               {"ps_3_0", 0xFF0000u}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    ASSERT_EQ(K_D3D_OK, device->SetPixelShader(PixelShader(std::string(c.version) + "\nmov oC0, c0\n")));
    ASSERT_EQ(K_D3D_OK, device->DrawPrimitiveUP(K_D3DPT_TRIANGLESTRIP, 2, v, sizeof(FogVertex)));
    EXPECT_EQ(c.expected, ReadPixel(back, 3, 3) & 0xFFFFFFu);
  }
  ASSERT_EQ(K_D3D_OK, device->SetPixelShader(nullptr));
}

TEST_F(D3D9ShaderTest, APixelShaderColoursPreTransformedSpritesAsTheEngineDrawsThem) {
  K_IDirect3DSurface9* back = BackBuffer();
  std::vector<K_DWORD> texels(16);
  // Texel i: red i*17, green 255 - i*17, blue 0xC0.
  for (int i = 0; i < 16; ++i) texels[i] = 0xFF000000u | K_DWORD(i * 17) << 16 | K_DWORD(255 - i * 17) << 8 | 0xC0u;
  ASSERT_EQ(K_D3D_OK, device->SetTexture(0, Texture(4, {texels})));
  ASSERT_EQ(K_D3D_OK, device->SetPixelShader(
                          PixelShader("ps_2_0\ndcl t0.xy\ndcl v0\ndcl_2d s0\ntexld r0, t0, s0\nmul r0, r0, v0\n"
                                      "mov oC0, r0\n")));
  ASSERT_EQ(K_D3D_OK, device->Clear(0, nullptr, K_D3DCLEAR_TARGET, 0xFF000000u, 1.0f, 0));
  // Pixel 2's centre sits at u = (2 - 1.5) / 4 = 0.125, the centre of texel 0, so every pixel of
  // the sprite samples exactly one texel whatever the filter.
  DrawRect(2, 2, 6, 6, 1.0f, true, 0.0f, 0xFF808080u);  // a 1:1 sprite over pixels 2..5
  for (int y = 0; y < int(kSize); ++y)
    for (int x = 0; x < int(kSize); ++x) {
      K_DWORD expected = 0;
      if (x >= 2 && x < 6 && y >= 2 && y < 6) {
        K_DWORD t = texels[(y - 2) * 4 + (x - 2)];
        for (int shift = 0; shift < 24; shift += 8) {
          // Texel channel times the diffuse 0x80 = 128/255, rounded to a byte; pixels outside the
          // sprite keep the black clear.
          float v = (float((t >> shift) & 0xFF) / 255.0f) * (128.0f / 255.0f);
          expected |= K_DWORD(v * 255.0f + 0.5f) << shift;
        }
      }
      EXPECT_EQ(expected, ReadPixel(back, x, y) & 0xFFFFFFu) << "pixel " << x << ", " << y;
    }
  ASSERT_EQ(K_D3D_OK, device->SetPixelShader(nullptr));
  ASSERT_EQ(K_D3D_OK, device->SetTexture(0, nullptr));
}

// ---- vertex shaders ----

TEST_F(D3D9ShaderTest, VertexShaderOutputsReachPixelShadersAndTheFixedStagesByUsage) {
  K_IDirect3DSurface9* target = FloatTarget();
  // Identity matrix in c0-c3: positions stay in clip space; pixel (x, y) has u = x / 8, v = y / 8.
  const float identity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  ASSERT_EQ(K_D3D_OK, device->SetVertexShaderConstantF(0, identity, 4));
  const float colour[4] = {0.2f, 0.4f, 0.6f, 0.8f};
  K_IDirect3DVertexShader9* vs2 = VertexShader(
      "vs_2_0\ndcl_position v0\ndcl_color v1\ndcl_texcoord v2\nm4x4 oPos, v0, c0\nmov oD0, v1\nmov oT0.xy, v2\n"
      "mov oT0.zw, c0.y\n");
  // The vs 3.0 shader writes its texture coordinate to o1 as xyyy and its colour c8 to o2; the
  // pixel shader of case 3 reads them from v0 and v3, so they must be matched by usage and index,
  // not by register number. Case 3's sum is (0.375 + 0.2, 0.625 + 0.4, 0.625 + 0.6, 0.625 + 0.8).
  K_IDirect3DVertexShader9* vs3 = VertexShader(
      "vs_3_0\ndcl_position v0\ndcl_color v1\ndcl_texcoord v2\ndcl_position o0\ndcl_texcoord3 o1\ndcl_color o2\n"
      "m4x4 o0, v0, c0\nmov o1, v2.xyyy\nmov o2, c8\n");
  ASSERT_EQ(K_D3D_OK, device->SetVertexShaderConstantF(8, colour, 1));
  struct Case {
    const char* name;
    K_IDirect3DVertexShader9* vs;
    const char* ps;  // null: the fixed-function stages select the diffuse colour
    float expected[4];
  } cases[] = {
      {"vs 2.0 texture coordinate to ps 2.0", vs2, "ps_2_0\ndcl t0\nmov oC0, t0\n", {0.375f, 0.625f, 0, 0}},
      {"vs 2.0 colour to ps 3.0", vs2, "ps_3_0\ndcl_color v0\nmov oC0, v0\n",
       {0.2f, 0.4f, 0.6f, 1.0f}},
      {"vs 3.0 outputs linked by usage to ps 3.0", vs3,
       "ps_3_0\ndcl_color v3\ndcl_texcoord3 v0\nadd oC0, v0, v3\n", {0.575f, 1.025f, 1.225f, 1.425f}},
      {"vs 3.0 colour to the fixed stages", vs3, nullptr, {0.2f, 0.4f, 0.6f, 0.8f}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ASSERT_EQ(K_D3D_OK, device->SetVertexShader(k.vs));
    ASSERT_EQ(K_D3D_OK, device->SetPixelShader(k.ps ? PixelShader(k.ps) : nullptr));
    ASSERT_EQ(K_D3D_OK, device->SetTextureStageState(0, K_D3DTSS_COLOROP, K_D3DTOP_SELECTARG1));
    ASSERT_EQ(K_D3D_OK, device->SetTextureStageState(0, K_D3DTSS_COLORARG1, K_D3DTA_DIFFUSE));
    ASSERT_EQ(K_D3D_OK, device->SetTextureStageState(0, K_D3DTSS_ALPHAOP, K_D3DTOP_SELECTARG1));
    ASSERT_EQ(K_D3D_OK, device->SetTextureStageState(0, K_D3DTSS_ALPHAARG1, K_D3DTA_DIFFUSE));
    DrawModelQuad(0xFF336699u);
    float got[4];
    ReadFloats(target, 3, 5, got);
    // EXPECT_NEAR because 0.2, 0.4 and their sums are not exact floats; the float target keeps
    // values above 1 such as 1.025.
    for (int c = 0; c < 4; ++c) EXPECT_NEAR(k.expected[c], got[c], 1e-6f) << "component " << c;
  }
  ASSERT_EQ(K_D3D_OK, device->SetVertexShader(nullptr));
  ASSERT_EQ(K_D3D_OK, device->SetPixelShader(nullptr));
}

TEST_F(D3D9ShaderTest, VertexShadersLoopOverConstantsAndReadVertexTextures) {
  K_IDirect3DSurface9* target = FloatTarget();
  const float identity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  ASSERT_EQ(K_D3D_OK, device->SetVertexShaderConstantF(0, identity, 4));
  // Registers c10 to c12 hold the loop's addends, so three passes sum to (111, 222, 333, 444).
  const float addends[3][4] = {{1, 2, 3, 4}, {10, 20, 30, 40}, {100, 200, 300, 400}};
  ASSERT_EQ(K_D3D_OK, device->SetVertexShaderConstantF(10, &addends[0][0], 3));
  // i0 = (3, 0, 1, 0): the loop runs 3 times with aL starting at 0 and stepping by 1, so c10[aL]
  // reads c10, c11 and c12 in turn.
  const K_INT loop[4] = {3, 0, 1, 0};
  ASSERT_EQ(K_D3D_OK, device->SetVertexShaderConstantI(0, loop, 1));
  // Two levels, red at level 0 and green at level 1; texldl with w = 1 in c5 reads level 1, green.
  K_IDirect3DTexture9* levels = SolidLevels(4, {0xFFFF0000u, 0xFF00FF00u});
  ASSERT_EQ(K_D3D_OK, device->SetTexture(K_D3DVERTEXTEXTURESAMPLER0, levels));
  ASSERT_EQ(K_D3D_OK, device->SetSamplerState(K_D3DVERTEXTEXTURESAMPLER0, K_D3DSAMP_MIPFILTER, K_D3DTEXF_POINT));
  K_IDirect3DBaseTexture9* bound = nullptr;
  ASSERT_EQ(K_D3D_OK, device->GetTexture(K_D3DVERTEXTEXTURESAMPLER0, &bound));
  EXPECT_EQ(static_cast<K_IDirect3DBaseTexture9*>(levels), bound);
  bound->Release();
  // There are four vertex samplers; the fifth index past the first is refused.
  EXPECT_EQ(K_D3DERR_INVALIDCALL, device->SetTexture(K_D3DVERTEXTEXTURESAMPLER0 + 4, levels));
  ASSERT_EQ(K_D3D_OK, device->SetPixelShader(PixelShader("ps_3_0\ndcl_texcoord0 v0\ndcl_texcoord1 v1\n"
                                                         "mov oC0, v0\n")));
  struct Case {
    const char* name;
    const char* body;
    float expected[4];
  } cases[] = {
      {"loop with aL over c10-c12", "mov r0, c4.x\nloop aL, i0\nadd r0, r0, c10[aL]\nendloop\nmov o1, r0",
       {111, 222, 333, 444}},
      {"texldl from a vertex texture, level 1", "def c5, 0.5, 0.5, 0, 1\ntexldl r0, c5, s0\nmov o1, r0",
       {0, 1, 0, 1}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ASSERT_EQ(K_D3D_OK, device->SetVertexShader(VertexShader(
                            std::string("vs_3_0\ndef c4, 0, 0, 0, 0\ndcl_position v0\ndcl_2d s0\ndcl_position o0\n"
                                        "dcl_texcoord0 o1\nm4x4 o0, v0, c0\n") +
                            k.body + "\n")));
    DrawModelQuad();
    // The vertex shader writes its result to o1, which the pixel shader reads as texture
    // coordinate 0 and writes out unchanged.
    ExpectFloats(target, 4, 4, k.expected);
  }
  ASSERT_EQ(K_D3D_OK, device->SetVertexShader(nullptr));
  ASSERT_EQ(K_D3D_OK, device->SetPixelShader(nullptr));
  ASSERT_EQ(K_D3D_OK, device->SetTexture(K_D3DVERTEXTEXTURESAMPLER0, nullptr));
}

TEST_F(D3D9ShaderTest, BandThreadsDrawTheSameBytesAsOne) {
  // A 96x80 target, large enough that several bands of rows are split between threads.
  K_IDirect3DSurface9* target = Target(K_D3DFMT_A8R8G8B8, 96, 80);
  ASSERT_EQ(K_D3D_OK, device->SetRenderTarget(0, target));
  std::vector<K_DWORD> texels(64);
  for (int i = 0; i < 64; ++i) texels[i] = 0xFF000000u | K_DWORD(i * 4) << 16 | K_DWORD(i * 37 % 256) << 8 | K_DWORD(i);
  std::vector<K_DWORD> half(16, 0xFF808080u);
  ASSERT_EQ(K_D3D_OK, device->SetTexture(0, Texture(8, {texels, half})));
  ASSERT_EQ(K_D3D_OK, device->SetSamplerState(0, K_D3DSAMP_MINFILTER, K_D3DTEXF_LINEAR));
  ASSERT_EQ(K_D3D_OK, device->SetSamplerState(0, K_D3DSAMP_MAGFILTER, K_D3DTEXF_LINEAR));
  ASSERT_EQ(K_D3D_OK, device->SetSamplerState(0, K_D3DSAMP_MIPFILTER, K_D3DTEXF_LINEAR));
  ASSERT_EQ(K_D3D_OK, device->SetPixelShader(PixelShader(
                          "ps_3_0\ndcl_texcoord0 v0\ndcl_color v1\ndcl_2d s0\nmul r1, v0, v0\ntexld r0, r1, s0\n"
                          "dsx r2, v0\nmad oC0, r0, v1, r2\n")));
  auto draw = [&](unsigned threads) {
    // Sets how many threads draw bands of the target; the same draw is made with 1 and then with
    // 4.
    K_TestD3D9SetBandThreads(threads);
    EXPECT_EQ(K_D3D_OK, device->Clear(0, nullptr, K_D3DCLEAR_TARGET, 0xFF102030u, 1.0f, 0));
    // A perspective triangle (rhw differing) across the whole target.
    ScreenVertex v[3] = {{-3.0f, 2.0f, 0, 1.0f, 0xFFFF8040u, 0, 0, 0, 1},
                         {95.0f, 10.0f, 0, 0.25f, 0xFF40FF80u, 3, 0, 0, 1},
                         {20.0f, 79.5f, 0, 0.5f, 0xFF8040FFu, 0, 2, 0, 1}};
    EXPECT_EQ(K_D3D_OK, device->SetFVF(kScreenFvf));
    EXPECT_EQ(K_D3D_OK, device->DrawPrimitiveUP(K_D3DPT_TRIANGLELIST, 1, v, sizeof(ScreenVertex)));
    // Rows are copied without pitch padding so the two runs compare only pixel bytes.
    std::vector<K_BYTE> bytes(96 * 80 * 4);
    K_D3DLOCKED_RECT locked{};
    EXPECT_EQ(K_D3D_OK, target->LockRect(&locked, nullptr, K_D3DLOCK_READONLY));
    for (int y = 0; y < 80; ++y)
      std::memcpy(&bytes[K_SIZE_T(y) * 96 * 4], static_cast<K_BYTE*>(locked.pBits) + y * locked.Pitch, 96 * 4);
    target->UnlockRect();
    return bytes;
  };
  std::vector<K_BYTE> one = draw(1);
  std::vector<K_BYTE> four = draw(4);
  // Splitting the work into bands must not change any byte, including where derivatives and level
  // selection depend on neighbouring pixels.
  EXPECT_TRUE(one == four);
  int drawn = 0;
  // Builds each pixel's low three bytes in little-endian order and counts those that differ from
  // the clear colour; more than a quarter must be drawn so the comparison is not of two empty
  // targets.
  for (K_SIZE_T i = 0; i < one.size(); i += 4) drawn += (one[i] | one[i + 1] << 8 | one[i + 2] << 16) != 0x102030;
  EXPECT_GT(drawn, 96 * 80 / 4);
  ASSERT_EQ(K_D3D_OK, device->SetPixelShader(nullptr));
  ASSERT_EQ(K_D3D_OK, device->SetTexture(0, nullptr));
}

}  // namespace

namespace {

// ---- drawing from vertex and index buffers ----

// The bytes of a 32-bit target.
std::vector<K_BYTE> TargetBytes(K_IDirect3DSurface9* target, K_UINT width, K_UINT height) {
  // `width` counts 32-bit words per row, not pixels: callers pass half the pixels for 16-bit
  // targets and four times the pixels for four-float targets.
  std::vector<K_BYTE> bytes(K_SIZE_T(width) * height * 4);
  K_D3DLOCKED_RECT locked{};
  EXPECT_EQ(K_D3D_OK, target->LockRect(&locked, nullptr, K_D3DLOCK_READONLY));
  // On a failed lock the zero-filled vector is returned, which the callers' comparisons then
  // report.
  if (locked.pBits == nullptr) return bytes;
  for (K_UINT y = 0; y < height; ++y)
    std::memcpy(&bytes[K_SIZE_T(y) * width * 4], static_cast<K_BYTE*>(locked.pBits) + y * K_UINT(locked.Pitch),
                width * 4);
  target->UnlockRect();
  return bytes;
}

// The scene drawn as a triangle list into `target` (cleared to 0x80405060 first), by the reference paths and then
// by the fast ones: the target's bytes each time, {reference, fast}.
std::array<std::vector<K_BYTE>, 2> DrawnBothWays(K_IDirect3DDevice9* device, K_IDirect3DSurface9* target,
                                                 K_UINT width, K_UINT height, const std::vector<ScreenVertex>& scene) {
  std::array<std::vector<K_BYTE>, 2> pictures;
  for (int fast = 0; fast < 2; ++fast) {
    // The reference paths go first, fast=0; the clear before each run makes both start from the
    // same bytes.
    K_D3D9SetPipelineFastPaths(fast == 1);
    EXPECT_EQ(K_D3D_OK, device->Clear(0, nullptr, K_D3DCLEAR_TARGET, 0x80405060u, 1.0f, 0));
    EXPECT_EQ(K_D3D_OK, device->SetFVF(kScreenFvf));
    EXPECT_EQ(K_D3D_OK, device->DrawPrimitiveUP(K_D3DPT_TRIANGLELIST, K_UINT(scene.size() / 3), scene.data(),
                                                sizeof(ScreenVertex)));
    pictures[fast] = TargetBytes(target, width, height);
  }
  // Leaves the fast paths on, so later draws in the test use them.
  K_D3D9SetPipelineFastPaths(true);
  return pictures;
}

TEST_F(D3D9ShaderTest, BufferDrawsEqualTheSameDrawsFromMemory) {
  constexpr K_UINT kSide = 32;
  K_IDirect3DSurface9* target = Target(K_D3DFMT_A8R8G8B8, kSide, kSide);
  ASSERT_EQ(K_D3D_OK, device->SetRenderTarget(0, target));
  ASSERT_EQ(K_D3D_OK, device->SetTextureStageState(0, K_D3DTSS_COLOROP, K_D3DTOP_SELECTARG1));
  ASSERT_EQ(K_D3D_OK, device->SetTextureStageState(0, K_D3DTSS_COLORARG1, K_D3DTA_DIFFUSE));
  // Twelve vertices spread over the target, colours all different.
  std::vector<ScreenVertex> vertices;
  for (int i = 0; i < 12; ++i) {
    // Twelve vertices at scattered positions within the 32x32 target, e.g. vertex 1 at (11.25,
    // 10.5); positions are not pixel centres, so edge rules are exercised.
    float x = float((i * 11) % 31) + 0.25f, y = float((i * 7 + 3) % 29) + 0.5f;
    vertices.push_back({x, y, 0, 1, 0xFF000000u | K_DWORD(i * 20) << 16 | K_DWORD(255 - i * 15) << 8 | 0x55u, 0, 0, 0, 1});
  }
  // Buffers with room before the data: the stream starts 2 vertices in, the indices 3 in.
  constexpr K_UINT kLead = 2;
  K_IDirect3DVertexBuffer9* vb = nullptr;
  // Room for kLead unused vertices before the twelve, filled below at byte offset kLead * stride.
  ASSERT_EQ(K_D3D_OK, device->CreateVertexBuffer(K_UINT((vertices.size() + kLead) * sizeof(ScreenVertex)), 0, kScreenFvf,
                                                 K_D3DPOOL_MANAGED, &vb, nullptr));
  Own(vb);
  void* data = nullptr;
  ASSERT_EQ(K_D3D_OK, vb->Lock(0, 0, &data, 0));
  std::memcpy(static_cast<K_BYTE*>(data) + kLead * sizeof(ScreenVertex), vertices.data(),
              vertices.size() * sizeof(ScreenVertex));
  vb->Unlock();
  // The first three entries are lead; the buffer draw skips them with a start index of 3 and the
  // memory draw by copying from index 3. The largest index, 10, plus base 1 reads vertex 11, the
  // last one.
  const K_UINT indices[] = {0, 0, 0, 3, 1, 4, 9, 2, 7, 5, 10, 6, 8, 10, 2, 0, 9, 4};  // the first 3 are lead
  struct IndexCase {
    K_D3DFORMAT format;
    K_IDirect3DIndexBuffer9* buffer;
  } indexBuffers[] = {{K_D3DFMT_INDEX16, nullptr}, {K_D3DFMT_INDEX32, nullptr}};
  for (IndexCase& ic : indexBuffers) {
    K_UINT size = ic.format == K_D3DFMT_INDEX16 ? 2 : 4;
    // Six bytes per two entries for 16-bit indices, four per entry for 32-bit ones: 36 or 72
    // bytes.
    ASSERT_EQ(K_D3D_OK, device->CreateIndexBuffer(K_UINT(sizeof indices / 4 * size), 0, ic.format, K_D3DPOOL_MANAGED,
                                                  &ic.buffer, nullptr));
    Own(ic.buffer);
    ASSERT_EQ(K_D3D_OK, ic.buffer->Lock(0, 0, &data, 0));
    for (K_SIZE_T i = 0; i < sizeof indices / 4; ++i) {
      // 16-bit buffers store each index narrowed; every index fits.
      K_WORD narrow = K_WORD(indices[i]);
      std::memcpy(static_cast<K_BYTE*>(data) + i * size, size == 2 ? static_cast<const void*>(&narrow) : &indices[i],
                  size);
    }
    ic.buffer->Unlock();
  }
  K_IDirect3DVertexDeclaration9* declaration = nullptr;
  // Position as four pre-transformed floats at offset 0 and the colour at offset 16, then the
  // standard end marker. No texture coordinate is declared, since the stage selects the diffuse
  // colour.
  const K_D3DVERTEXELEMENT9 elements[] = {{0, 0, K_D3DDECLTYPE_FLOAT4, 0, K_D3DDECLUSAGE_POSITIONT, 0},
                                          {0, 16, K_D3DDECLTYPE_D3DCOLOR, 0, K_D3DDECLUSAGE_COLOR, 0},
                                          {0xFF, 0, 17, 0, 0, 0}};
  ASSERT_EQ(K_D3D_OK, device->CreateVertexDeclaration(elements, &declaration));
  Own(declaration);

  struct Case {
    const char* name;
    K_D3DPRIMITIVETYPE type;
    // Every count stays within the eleven vertices from kStart: 3 triangles read 9, a strip of 8
    // reads 10, a fan of 7 reads 9, 4 lines read 8, a line strip of 9 reads 10 and 10 points read
    // 10.
    K_UINT count;
  } cases[] = {{"triangle list", K_D3DPT_TRIANGLELIST, 3}, {"triangle strip", K_D3DPT_TRIANGLESTRIP, 8},
               {"triangle fan", K_D3DPT_TRIANGLEFAN, 7},   {"line list", K_D3DPT_LINELIST, 4},
               {"line strip", K_D3DPT_LINESTRIP, 9},       {"point list", K_D3DPT_POINTLIST, 10}};
  const K_UINT kStart = 1;  // DrawPrimitive's first vertex within the stream
  ASSERT_EQ(K_D3D_OK, device->Clear(0, nullptr, K_D3DCLEAR_TARGET, 0xFF203040u, 1.0f, 0));
  // The cleared picture, so each draw can be shown to have drawn something.
  const std::vector<K_BYTE> cleared = TargetBytes(target, kSide, kSide);
  for (bool useDeclaration : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (useDeclaration ? " by declaration" : " by FVF"));
      auto layout = [&] {
        if (useDeclaration) ASSERT_EQ(K_D3D_OK, device->SetVertexDeclaration(declaration));
        else ASSERT_EQ(K_D3D_OK, device->SetFVF(kScreenFvf));
      };
      auto clear = [&] { ASSERT_EQ(K_D3D_OK, device->Clear(0, nullptr, K_D3DCLEAR_TARGET, 0xFF203040u, 1.0f, 0)); };
      // In order from a start vertex.
      clear();
      layout();
      // The memory draw starts at vertices[kStart], the same vertex DrawPrimitive reaches with
      // start vertex kStart past the stream's offset.
      ASSERT_EQ(K_D3D_OK, device->DrawPrimitiveUP(c.type, c.count, &vertices[kStart], sizeof(ScreenVertex)));
      std::vector<K_BYTE> fromMemory = TargetBytes(target, kSide, kSide);
      clear();
      layout();
      // Rebound before each buffer draw: the memory draw above unsets stream 0 and the indices, as
      // the next test checks.
      ASSERT_EQ(K_D3D_OK, device->SetStreamSource(0, vb, kLead * sizeof(ScreenVertex), sizeof(ScreenVertex)));
      ASSERT_EQ(K_D3D_OK, device->DrawPrimitive(c.type, kStart, c.count));
      std::vector<K_BYTE> fromBuffer = TargetBytes(target, kSide, kSide);
      EXPECT_TRUE(fromMemory == fromBuffer);
      EXPECT_TRUE(fromMemory != cleared);  // the draw drew
      // Indexed, with a base vertex: buffer index i reads vertex i + base - kLead of the memory draw's array.
      for (const IndexCase& ic : indexBuffers) {
        SCOPED_TRACE(ic.format);
        const K_INT base = 1;
        std::vector<K_UINT> shifted;
        // The memory draw has no base vertex, so base is added to each index in advance;
        // MinVertexIndex 1 and NumVertices 11 cover vertices 1 to 11.
        for (K_SIZE_T i = 3; i < sizeof indices / 4; ++i) shifted.push_back(indices[i] + K_UINT(base));
        std::vector<K_WORD> narrow(shifted.begin(), shifted.end());
        clear();
        layout();
        ASSERT_EQ(K_D3D_OK, device->DrawIndexedPrimitiveUP(
                                c.type, 1, 11, c.count,
                                ic.format == K_D3DFMT_INDEX16 ? static_cast<const void*>(narrow.data()) : shifted.data(),
                                ic.format, vertices.data(), sizeof(ScreenVertex)));
        fromMemory = TargetBytes(target, kSide, kSide);
        clear();
        layout();
        ASSERT_EQ(K_D3D_OK, device->SetStreamSource(0, vb, kLead * sizeof(ScreenVertex), sizeof(ScreenVertex)));
        ASSERT_EQ(K_D3D_OK, device->SetIndices(ic.buffer));
        // Base 1, range 0 to 10 and start index 3: index i reads stream vertex i + 1, the same
        // vertex the shifted memory index i + 1 reads.
        ASSERT_EQ(K_D3D_OK, device->DrawIndexedPrimitive(c.type, base, 0, 11, 3, c.count));
        fromBuffer = TargetBytes(target, kSide, kSide);
        EXPECT_TRUE(fromMemory == fromBuffer);
      }
    }
  }
}

TEST_F(D3D9ShaderTest, BufferDrawsRefuseWhatLiesOutsideTheirBuffers) {
  // A 4x4 quad with corners on integer coordinates; pixel (1, 1) lies inside it.
  ScreenVertex quad[4] = {{0, 0, 0, 1, 0xFFFFFFFFu, 0, 0, 0, 1}, {4, 0, 0, 1, 0xFFFFFFFFu, 0, 0, 0, 1},
                          {0, 4, 0, 1, 0xFFFFFFFFu, 0, 0, 0, 1}, {4, 4, 0, 1, 0xFFFFFFFFu, 0, 0, 0, 1}};
  K_IDirect3DVertexBuffer9* vb = nullptr;
  // Exactly four vertices, so any draw reaching a fifth is outside the buffer.
  ASSERT_EQ(K_D3D_OK, device->CreateVertexBuffer(sizeof quad, 0, kScreenFvf, K_D3DPOOL_DEFAULT, &vb, nullptr));
  void* data = nullptr;
  ASSERT_EQ(K_D3D_OK, vb->Lock(0, 0, &data, 0));
  std::memcpy(data, quad, sizeof quad);
  vb->Unlock();
  K_IDirect3DIndexBuffer9* ib = nullptr;
  ASSERT_EQ(K_D3D_OK, device->CreateIndexBuffer(12, 0, K_D3DFMT_INDEX16, K_D3DPOOL_DEFAULT, &ib, nullptr));
  ASSERT_EQ(K_D3D_OK, ib->Lock(0, 0, &data, 0));
  const K_WORD indices[6] = {0, 1, 2, 2, 1, 3};
  std::memcpy(data, indices, sizeof indices);
  ib->Unlock();
  ASSERT_EQ(K_D3D_OK, device->SetFVF(kScreenFvf));

  // Nothing bound yet.
  EXPECT_EQ(K_D3DERR_INVALIDCALL, device->DrawPrimitive(K_D3DPT_TRIANGLESTRIP, 0, 2));
  // Stream index 16 is past the sixteen streams and a stride of 256 past the cap; both are refused
  // before the valid binding.
  EXPECT_EQ(K_D3DERR_INVALIDCALL, device->SetStreamSource(16, vb, 0, sizeof(ScreenVertex)));  // 16 streams
  EXPECT_EQ(K_D3DERR_INVALIDCALL, device->SetStreamSource(0, vb, 0, 256));                    // stride cap
  ASSERT_EQ(K_D3D_OK, device->SetStreamSource(0, vb, 0, sizeof(ScreenVertex)));
  EXPECT_EQ(K_D3DERR_INVALIDCALL, device->DrawIndexedPrimitive(K_D3DPT_TRIANGLELIST, 0, 0, 4, 0, 2));  // no indices
  ASSERT_EQ(K_D3D_OK, device->SetIndices(ib));

  // The bindings count internally only; the getters add one.
  EXPECT_EQ(0u, vb->Release());
  EXPECT_EQ(0u, ib->Release());
  K_IDirect3DVertexBuffer9* gotVb = nullptr;
  K_UINT offset = 99, stride = 99;
  ASSERT_EQ(K_D3D_OK, device->GetStreamSource(0, &gotVb, &offset, &stride));
  EXPECT_EQ(vb, gotVb);
  EXPECT_EQ(0u, offset);
  EXPECT_EQ(sizeof(ScreenVertex), stride);
  K_IDirect3DIndexBuffer9* gotIb = nullptr;
  ASSERT_EQ(K_D3D_OK, device->GetIndices(&gotIb));
  EXPECT_EQ(ib, gotIb);
  // The getters' references are owned so TearDown releases them, freeing both buffers once the
  // bindings are gone.
  Own(gotVb);
  Own(gotIb);

  struct Case {
    const char* name;
    bool indexed;
    K_D3DPRIMITIVETYPE type;
    K_INT base;
    // Worked refusals: a strip from vertex 1 with 2 triangles reads vertices 1 to 4 of a 4-vertex
    // buffer; start index 1 with 2 triangles reads indices 1 to 6 of six; index 0 is below minimum
    // 1; base 1 moves index 3 to vertex 4; numVertices 0 leaves no room for any index.
    K_UINT start, count, minIndex, numVertices;
  } refused[] = {
      {"vertices past the buffer", false, K_D3DPT_TRIANGLESTRIP, 0, 1, 2, 0, 0},
      {"zero primitives", false, K_D3DPT_TRIANGLESTRIP, 0, 0, 0, 0, 0},
      {"an unknown type", false, K_D3DPRIMITIVETYPE(9), 0, 0, 2, 0, 0},
      {"indices past the index buffer", true, K_D3DPT_TRIANGLELIST, 0, 1, 2, 0, 4},
      {"an index below the range", true, K_D3DPT_TRIANGLELIST, 0, 0, 2, 1, 3},
      {"a base vertex past the stream", true, K_D3DPT_TRIANGLELIST, 1, 0, 2, 0, 4},
      {"a negative base vertex", true, K_D3DPT_TRIANGLELIST, -1, 0, 2, 0, 4},
      {"no vertices in the range", true, K_D3DPT_TRIANGLELIST, 0, 0, 2, 0, 0},
  };
  // The back buffer is the render target here; cleared to black so any stray draw from a refused
  // call would show at (1, 1).
  K_IDirect3DSurface9* back = BackBuffer();
  ASSERT_EQ(K_D3D_OK, device->Clear(0, nullptr, K_D3DCLEAR_TARGET, 0xFF000000u, 1.0f, 0));
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(K_D3DERR_INVALIDCALL,
              c.indexed ? device->DrawIndexedPrimitive(c.type, c.base, c.minIndex, c.numVertices, c.start, c.count)
                        : device->DrawPrimitive(c.type, c.start, c.count));
  }
  // None of the refused calls may have drawn before one is refused.
  EXPECT_EQ(0u, ReadPixel(back, 1, 1) & 0xFFFFFFu);  // nothing drawn
  ASSERT_EQ(K_D3D_OK, device->DrawIndexedPrimitive(K_D3DPT_TRIANGLELIST, 0, 0, 4, 0, 2));
  EXPECT_EQ(0xFFFFFFu, ReadPixel(back, 1, 1) & 0xFFFFFFu);

  // Drawing from memory unsets stream 0 and the indices.
  ASSERT_EQ(K_D3D_OK, device->DrawIndexedPrimitiveUP(K_D3DPT_TRIANGLELIST, 0, 4, 2, indices, K_D3DFMT_INDEX16, quad,
                                                     sizeof(ScreenVertex)));
  // Preset to the old pointers so the getters must be seen to write null.
  K_IDirect3DVertexBuffer9* none = vb;
  ASSERT_EQ(K_D3D_OK, device->GetStreamSource(0, &none, &offset, &stride));
  EXPECT_EQ(nullptr, none);
  K_IDirect3DIndexBuffer9* noIndices = ib;
  ASSERT_EQ(K_D3D_OK, device->GetIndices(&noIndices));
  EXPECT_EQ(nullptr, noIndices);
  EXPECT_EQ(K_D3DERR_INVALIDCALL, device->DrawPrimitive(K_D3DPT_TRIANGLESTRIP, 0, 2));
}

}  // namespace

namespace {

// Shaders that select or multiply the texel and the diffuse colour (the sprite shader and the 2D stage forms) may
// be drawn by the fixed-function span kernels: the bytes must be the executor's, whatever the target, blending,
// alpha test, shading and tints. Near misses (other channels, constants, a second colour) must keep the executor.
TEST_F(D3D9ShaderTest, TheSpriteShaderDrawsTheExecutorsBytesOnTheFastPaths) {
  constexpr K_UINT kSide = 48;
  std::vector<K_DWORD> texels(64);
  // Texel i: alpha (i*53) % 256, red i*4, green 255 - i*3, blue (i*29) % 256.
  for (int i = 0; i < 64; ++i)
    texels[i] = K_DWORD((i * 53) % 256) << 24 | K_DWORD(i * 4) << 16 | K_DWORD(255 - i * 3) << 8 | K_DWORD(i * 29 % 256);
  // Opaque and clear texels among the others, as pictures have them.
  for (int i = 0; i < 64; i += 5) texels[i] |= 0xFF000000u;
  // Every fifth texel made opaque and every seventh from index 2 fully clear, so blending and the
  // alpha test meet both extremes.
  for (int i = 2; i < 64; i += 7) texels[i] &= 0x00FFFFFFu;
  ASSERT_EQ(K_D3D_OK, device->SetTexture(0, Texture(8, {texels})));
  // Fourteen forms: three sprite shaders, four 2D stage forms and seven near misses that swizzle,
  // use a constant, read v1 in a model-two shader, write one channel, or negate the colour. Each
  // must match the reference bytes.
  const char* forms[] = {
      "ps_2_0\ndcl t0.xy\ndcl v0\ndcl_2d s0\ntexld r0, t0, s0\nmul r0, r0, v0\nmov oC0, r0\n",
      "ps_2_0\ndcl t0\ndcl v0\ndcl_2d s0\ntexld r1, t0, s0\nmul oC0, v0, r1\n",
      "ps_3_0\ndcl_color v1\ndcl_texcoord v0\ndcl_2d s0\ntexld r0, v0, s0\nmul oC0, r0, v1\n",
      // The 2D stage forms: texel times diffuse in two writes, the diffuse alpha, the texel alone, the diffuse alone.
      "ps_2_0\ndef c31, 1.0, 4.0, 0.0, 0.0\ndcl t0.xy\ndcl v0\ndcl_2d s0\ntexld r0, t0, s0\nmul r0.xyz, r0, v0\n"
      "mul r0.w, r0.w, v0.w\nmov oC0, r0\n",
      "ps_2_0\ndef c31, 1.0, 4.0, 0.0, 0.0\ndcl t0.xy\ndcl v0\ndcl_2d s0\ntexld r0, t0, s0\nmul r0.xyz, r0, v0\n"
      "mov r0.w, v0.w\nmov oC0, r0\n",
      "ps_2_0\ndcl t0.xy\ndcl_2d s0\ntexld r0, t0, s0\nmov oC0, r0\n",
      "ps_2_0\ndcl v0\nmov r0.xyz, v0\nmov r0.w, v0.w\nmov oC0, r0\n",
      // Near misses.
      "ps_3_0\ndcl_color v1\ndcl_texcoord v0\ndcl_2d s0\ntexld r0, v0, s0\nmul r0, r0, v1.wzyx\nmov oC0, r0\n",
      "ps_3_0\ndcl_color v1\ndcl_texcoord v0\ndcl_2d s0\ntexld r0, v0, s0\nmul r0.xyz, r0.zyxw, v1.zyxw\n"
      "mov r0.w, v1.w\nmov oC0, r0\n",
      "ps_3_0\ndcl_color v1\ndcl_texcoord v0\ndcl_2d s0\ntexld r0, v0.yxzw, s0\nmul oC0, r0, v1\n",
      "ps_2_0\ndef c3, 0.5, 0.5, 0.5, 1.0\ndcl t0.xy\ndcl v0\ndcl_2d s0\ntexld r0, t0, s0\nmul r0, r0, c3\n"
      "mov oC0, r0\n",
      "ps_2_0\ndcl t0.xy\ndcl v1\ndcl_2d s0\ntexld r0, t0, s0\nmul r0, r0, v1\nmov oC0, r0\n",
      "ps_2_0\ndcl t0.xy\ndcl v0\ndcl_2d s0\ntexld r0, t0, s0\nmul r0, r0, v0\nmov oC0, r0.x\n",
      "ps_2_0\ndcl t0.xy\ndcl v0\ndcl_2d s0\ntexld r0, t0, s0\nmul r0, r0, -v0\nmov oC0, r0\n",
  };
  struct State {
    const char* name;
    bool blend, alphaTest, flat;
  } states[] = {{"blended", true, false, false}, {"alpha tested", false, true, false},
                {"flat, opaque", false, false, true}, {"blended and tested", true, true, true}};
  // Sprites 1:1 and scaled, some tinted per vertex, over a cleared target.
  std::vector<ScreenVertex> scene;
  for (int i = 0; i < 12; ++i) {
    // Sprites start at half-pixel positions, e.g. i = 1 at (8.5, 2.5), so texel centres land on
    // pixel centres; sizes 8, 16 and 24 on the 8x8 texture are 1:1, 2x and 3x. i = 0 starts at
    // -4.5, partly off the target.
    float x = float((i * 13) % 40) - 4.5f, y = float((i * 7) % 40) - 4.5f, size = float(8 * (1 + i % 3));
    // Odd sprites are white and opaque; even ones carry alpha 0x80 and a colour that changes with
    // i.
    K_DWORD tint = i % 2 ? 0xFFFFFFFFu : 0x80000000u | K_DWORD(i * 20) << 16 | 0x8000u | K_DWORD(255 - i * 9);
    // Every fourth sprite's bottom-right vertex gets another colour, so Gouraud and flat shading
    // give different pictures.
    K_DWORD corner = i % 4 == 3 ? 0xFF20C040u : tint;
    ScreenVertex tl{x, y, 0, 1, tint, 0, 0, 0, 1}, tr{x + size, y, 0, 1, tint, 1, 0, 0, 1},
        bl{x, y + size, 0, 1, tint, 0, 1, 0, 1}, br{x + size, y + size, 0, 1, corner, 1, 1, 0, 1};
    scene.insert(scene.end(), {tl, tr, bl, br, bl, tr});
  }
  for (K_D3DFORMAT format : {K_D3DFMT_A8R8G8B8, K_D3DFMT_R5G6B5})
  for (const char* form : forms) {
    // A new owned target for each format and form, 28 in all, released at TearDown.
    K_IDirect3DSurface9* target = Target(format, kSide, kSide);
    ASSERT_EQ(K_D3D_OK, device->SetRenderTarget(0, target));
    // 48 R5G6B5 pixels fill 24 32-bit words per row.
    const K_UINT rowWords = format == K_D3DFMT_R5G6B5 ? kSide / 2 : kSide;  // 32-bit words per row
    ASSERT_EQ(K_D3D_OK, device->SetPixelShader(PixelShader(form)));
    for (const State& st : states) {
      SCOPED_TRACE(std::string(form) + st.name + (format == K_D3DFMT_R5G6B5 ? ", R5G6B5" : ""));
      ASSERT_EQ(K_D3D_OK, device->SetRenderState(K_D3DRS_ALPHABLENDENABLE, st.blend));
      ASSERT_EQ(K_D3D_OK, device->SetRenderState(K_D3DRS_SRCBLEND, K_D3DBLEND_SRCALPHA));
      ASSERT_EQ(K_D3D_OK, device->SetRenderState(K_D3DRS_DESTBLEND, K_D3DBLEND_INVSRCALPHA));
      ASSERT_EQ(K_D3D_OK, device->SetRenderState(K_D3DRS_ALPHATESTENABLE, st.alphaTest));
      ASSERT_EQ(K_D3D_OK, device->SetRenderState(K_D3DRS_ALPHAFUNC, K_D3DCMP_GREATER));
      ASSERT_EQ(K_D3D_OK, device->SetRenderState(K_D3DRS_ALPHAREF, 0x50));
      ASSERT_EQ(K_D3D_OK, device->SetRenderState(K_D3DRS_SHADEMODE, st.flat ? K_D3DSHADE_FLAT : K_D3DSHADE_GOURAUD));
      // Both runs draw the same scene under the same states; only the paths differ.
      const auto pictures = DrawnBothWays(device, target, rowWords, kSide, scene);
      EXPECT_TRUE(pictures[0] == pictures[1]);
    }
  }
  ASSERT_EQ(K_D3D_OK, device->SetPixelShader(nullptr));
  ASSERT_EQ(K_D3D_OK, device->SetTexture(0, nullptr));
}

// Any other pixel shader runs through the executor's translated kernels and the pipeline's quad, sampling and
// 32-bit resolve paths: the bytes must be those of the reference interpreter and the general per-pixel path, for
// each target format, sampler set-up, blending, alpha test and shading, on affine and perspective sprites.
TEST_F(D3D9ShaderTest, ShadedDrawsGiveTheReferenceInterpretersBytes) {
  constexpr K_UINT kSide = 48;
  std::vector<K_DWORD> texels(64);
  for (int i = 0; i < 64; ++i)
    texels[i] = K_DWORD((i * 53) % 256) << 24 | K_DWORD(i * 4) << 16 | K_DWORD(255 - i * 3) << 8 | K_DWORD(i * 29 % 256);
  ASSERT_EQ(K_D3D_OK, device->SetTexture(0, Texture(8, {texels})));
  // c0 to c2 are set once for all shaders; c2.w = 0.6 is the texkill threshold of the third shader
  // and c2's x and y scale vPos in the fifth.
  const float constants[3][4] = {{0.9f, 0.75f, 0.5f, 0.625f}, {0.05f, -0.1f, 0.2f, 0.0f}, {0.3f, 0.2f, 0.1f, 0.6f}};
  ASSERT_EQ(K_D3D_OK, device->SetPixelShaderConstantF(0, constants[0], 3));
  // Shaders the fast sprite forms cannot take: a constant multiply, a grey blend with lrp, texkill
  // with mad_sat, a dependent second read, and a model-three branch on the pixel position.
  const char* shaders[] = {
      "ps_2_0\ndcl t0.xy\ndcl v0\ndcl_2d s0\ntexld r0, t0, s0\nmul r0, r0, v0\nmul oC0, r0, c0\n",
      "ps_2_0\ndef c5, 0.299, 0.587, 0.114, 0\ndcl t0.xy\ndcl v0\ndcl_2d s0\ntexld r0, t0, s0\n"
      "dp3 r1.x, r0, c5\nlrp r0.rgb, c0.w, r1.x, r0\nmul oC0, r0, v0\n",
      "ps_2_0\ndcl t0\ndcl v0\ndcl_2d s0\ntexld r0, t0, s0\nsub r1, r0.w, c2.w\ntexkill r1\nmad_sat oC0, r0, v0, c1\n",
      "ps_2_0\ndef c5, 0.5, 0.25, 1, 0\ndcl t0\ndcl v0\ndcl_2d s0\ntexld r0, t0, s0\nmad r1, r0, c5.y, t0\n"
      "texld r2, r1, s0\nadd r2, r2, -r0\nabs r2, r2\nmul r2.rgb, r2, v0\nmov r2.a, v0.a\nmov oC0, r2\n",
      "ps_3_0\ndcl_color v1\ndcl_texcoord v0\ndcl vPos.xy\ndcl_2d s0\ntexld r0, v0, s0\nmul r1.xy, vPos, c2\n"
      "frc r1.xy, r1\nif_lt r1.x, c0.w\nmul r0, r0, v1\nelse\nmad r0.rgb, r0, c0, r1.y\nendif\nmov oC0, r0\n",
  };
  struct Sampling {
    const char* name;
    K_DWORD address, filter;
  } samplings[] = {{"point, wrapped", K_D3DTADDRESS_WRAP, K_D3DTEXF_POINT},
                   {"linear, bordered", K_D3DTADDRESS_BORDER, K_D3DTEXF_LINEAR},
                   {"point, bordered", K_D3DTADDRESS_BORDER, K_D3DTEXF_POINT}};
  struct State {
    const char* name;
    bool blend, alphaTest, flat;
  } states[] = {{"blended", true, false, false}, {"alpha tested", false, true, false},
                {"flat, opaque", false, false, true}, {"blended and tested", true, true, true}};
  // Sprites 1:1, scaled and reaching outside the texture, some tinted per vertex, some with a perspective rhw.
  std::vector<ScreenVertex> scene;
  for (int i = 0; i < 12; ++i) {
    float x = float((i * 13) % 40) - 4.5f, y = float((i * 7) % 40) - 4.5f, size = float(8 * (1 + i % 3));
    // Every third sprite reaches 1.5 and starts at -0.125 in u, outside the texture, to test wrap
    // and border; every fifth has rhw 0.5 on its right vertices, so it is perspective-divided.
    float reach = i % 3 == 2 ? 1.5f : 1.0f, far = i % 5 == 4 ? 0.5f : 1.0f;
    K_DWORD tint = i % 2 ? 0xFFFFFFFFu : 0x80000000u | K_DWORD(i * 20) << 16 | 0x8000u | K_DWORD(255 - i * 9);
    K_DWORD corner = i % 4 == 3 ? 0xFF20C040u : tint;
    ScreenVertex tl{x, y, 0, 1, tint, -0.25f * (reach - 1), 0, 0, 1}, tr{x + size, y, 0, far, tint, reach, 0, 0, 1},
        bl{x, y + size, 0, 1, tint, 0, reach, 0, 1}, br{x + size, y + size, 0, far, corner, reach, reach, 0, 1};
    scene.insert(scene.end(), {tl, tr, bl, br, bl, tr});
  }
  for (K_D3DFORMAT format : {K_D3DFMT_A8R8G8B8, K_D3DFMT_X8R8G8B8}) {
    K_IDirect3DSurface9* target = Target(format, kSide, kSide);
    ASSERT_EQ(K_D3D_OK, device->SetRenderTarget(0, target));
    for (const char* shader : shaders) {
      ASSERT_EQ(K_D3D_OK, device->SetPixelShader(PixelShader(shader)));
      for (const Sampling& sampling : samplings) {
        ASSERT_EQ(K_D3D_OK, device->SetSamplerState(0, K_D3DSAMP_ADDRESSU, sampling.address));
        ASSERT_EQ(K_D3D_OK, device->SetSamplerState(0, K_D3DSAMP_ADDRESSV, sampling.address));
        // A border colour with partial alpha, so bordered texels also take part in blending and
        // the alpha test.
        ASSERT_EQ(K_D3D_OK, device->SetSamplerState(0, K_D3DSAMP_BORDERCOLOR, 0x60FF8020u));
        ASSERT_EQ(K_D3D_OK, device->SetSamplerState(0, K_D3DSAMP_MAGFILTER, sampling.filter));
        ASSERT_EQ(K_D3D_OK, device->SetSamplerState(0, K_D3DSAMP_MINFILTER, sampling.filter));
        for (const State& st : states) {
          SCOPED_TRACE(std::string(shader) + sampling.name + ", " + st.name + (format == K_D3DFMT_X8R8G8B8 ? ", X8" : ""));
          ASSERT_EQ(K_D3D_OK, device->SetRenderState(K_D3DRS_ALPHABLENDENABLE, st.blend));
          ASSERT_EQ(K_D3D_OK, device->SetRenderState(K_D3DRS_SRCBLEND, K_D3DBLEND_SRCALPHA));
          ASSERT_EQ(K_D3D_OK, device->SetRenderState(K_D3DRS_DESTBLEND, K_D3DBLEND_INVSRCALPHA));
          ASSERT_EQ(K_D3D_OK, device->SetRenderState(K_D3DRS_ALPHATESTENABLE, st.alphaTest));
          ASSERT_EQ(K_D3D_OK, device->SetRenderState(K_D3DRS_ALPHAFUNC, K_D3DCMP_GREATER));
          ASSERT_EQ(K_D3D_OK, device->SetRenderState(K_D3DRS_ALPHAREF, 0x50));
          ASSERT_EQ(K_D3D_OK,
                    device->SetRenderState(K_D3DRS_SHADEMODE, st.flat ? K_D3DSHADE_FLAT : K_D3DSHADE_GOURAUD));
          const auto pictures = DrawnBothWays(device, target, kSide, kSide, scene);
          EXPECT_TRUE(pictures[0] == pictures[1]);
          // A picture of all zero bytes would match the reference trivially; the drawn picture
          // must not be one.
          EXPECT_NE(pictures[1], std::vector<K_BYTE>(pictures[1].size(), 0));
        }
      }
    }
  }
  ASSERT_EQ(K_D3D_OK, device->SetPixelShader(nullptr));
  ASSERT_EQ(K_D3D_OK, device->SetTexture(0, nullptr));
}

}  // namespace

namespace {

// Texel (x, y) of the sampling tests' pictures: every channel distinct, alpha from clear to opaque.
K_DWORD SamplingTexel(K_UINT x, K_UINT y) {
  // Alpha (x*37 + y*91) % 256, red (x*29) % 256, green (y*41) % 256, blue (x*y*13 + 7) % 256; at
  // (0, 0) only blue is non-zero, 7.
  return K_DWORD((x * 37 + y * 91) % 256) << 24 | K_DWORD(x * 29 % 256) << 16 | K_DWORD(y * 41 % 256) << 8 |
         K_DWORD((x * y * 13 + 7) % 256);
}

}  // namespace

// Texture reads of a pixel shader take four lanes at a time through the pipeline's 32-bit sampler and its quad
// resolve: the floats and bytes must be the reference path's for every address mode and filter, on textures of
// both 32-bit formats, a power-of-two size and another, with coordinates inside, around and far outside the
// texture (where the four-lane steps give way to the lane-by-lane ones).
TEST_F(D3D9ShaderTest, ShaderSamplingGivesTheReferenceValuesForEveryAddressModeAndFilter) {
  constexpr K_UINT kSide = 40;
  // A power-of-two ARGB texture, a 6x5 one, and a 16x4 XRGB one where the texels' alpha is
  // ignored.
  struct Picture {
    const char* name;
    K_D3DFORMAT format;
    K_UINT width, height;
  } pictures[] = {{"8x8 ARGB", K_D3DFMT_A8R8G8B8, 8, 8},
                  {"6x5 ARGB", K_D3DFMT_A8R8G8B8, 6, 5},
                  {"16x4 XRGB", K_D3DFMT_X8R8G8B8, 16, 4}};
  // All five address modes, each crossed with point and linear filtering and with both targets: 20
  // draws per picture.
  const K_DWORD addresses[] = {K_D3DTADDRESS_WRAP, K_D3DTADDRESS_MIRROR, K_D3DTADDRESS_CLAMP, K_D3DTADDRESS_BORDER,
                               K_D3DTADDRESS_MIRRORONCE};
  const K_DWORD filters[] = {K_D3DTEXF_POINT, K_D3DTEXF_LINEAR};
  // Sprites 1:1, magnified, minified, mirrored, shifted by fractions of a texel and reaching far outside.
  struct Span {
    // Each span is a square sprite with texture coordinates running from (u0, v0) to (u1, v1): one
    // exact 1:1 copy, magnified and minified spans, one mirrored from 1 to -1, one reaching ±3e6,
    // and one with every coordinate 0.5 so the footprint is a single point.
    float x, y, size, u0, v0, u1, v1;
  } spans[] = {{-0.5f, -0.5f, 8, 0, 0, 1, 1},          {7.5f, 1.5f, 13, -0.3f, -1.2f, 2.1f, 1.7f},
               {21.5f, 3.25f, 16, 1.0f, 1.0f, -1.0f, 0.0f}, {3.5f, 17.5f, 6, 0.01f, 0.02f, 4.03f, 3.5f},
               {12.5f, 20.5f, 18, -3e6f, 2.0f, 3e6f, -2.0f}, {29.5f, 29.5f, 10, 0.5f, 0.5f, 0.5f, 0.5f}};
  std::vector<ScreenVertex> scene;
  for (const Span& s : spans) {
    ScreenVertex tl{s.x, s.y, 0, 1, 0xFFFFFFFFu, s.u0, s.v0, 0, 1}, tr{s.x + s.size, s.y, 0, 1, 0xFFFFFFFFu, s.u1, s.v0, 0, 1},
        bl{s.x, s.y + s.size, 0, 1, 0xFFFFFFFFu, s.u0, s.v1, 0, 1},
        br{s.x + s.size, s.y + s.size, 0, 1, 0xFFFFFFFFu, s.u1, s.v1, 0, 1};
    scene.insert(scene.end(), {tl, tr, bl, br, bl, tr});
  }
  // (A shader the device cannot draw by its fixed-function stages: times a constant, set to one.)
  const float one[4] = {1.0f, 1.0f, 1.0f, 1.0f};
  // Multiplying by c7 = 1 leaves each texel as sampled but keeps the draw on the shader paths.
  ASSERT_EQ(K_D3D_OK, device->SetPixelShaderConstantF(7, one, 1));
  ASSERT_EQ(K_D3D_OK,
            device->SetPixelShader(PixelShader("ps_2_0\ndcl t0.xy\ndcl_2d s0\ntexld r0, t0, s0\nmul oC0, r0, c7\n")));
  ASSERT_EQ(K_D3D_OK, device->SetSamplerState(0, K_D3DSAMP_BORDERCOLOR, 0x60FF8020u));
  ASSERT_EQ(K_D3D_OK, device->SetRenderState(K_D3DRS_SRCBLEND, K_D3DBLEND_SRCALPHA));
  ASSERT_EQ(K_D3D_OK, device->SetRenderState(K_D3DRS_DESTBLEND, K_D3DBLEND_INVSRCALPHA));
  // The float target holds the sampled values as they are; the ARGB one blends them, so
  // conversions and blending are compared as bytes too.
  K_IDirect3DSurface9* floats = Target(K_D3DFMT_A32B32G32R32F, kSide, kSide);
  K_IDirect3DSurface9* bytes = Target(K_D3DFMT_A8R8G8B8, kSide, kSide);
  for (const Picture& picture : pictures) {
    K_IDirect3DTexture9* texture = nullptr;
    ASSERT_EQ(K_D3D_OK, device->CreateTexture(picture.width, picture.height, 1, 0, picture.format, K_D3DPOOL_MANAGED,
                                              &texture, nullptr));
    Own(texture);
    K_D3DLOCKED_RECT locked{};
    ASSERT_EQ(K_D3D_OK, texture->LockRect(0, &locked, nullptr, 0));
    for (K_UINT y = 0; y < picture.height; ++y)
      for (K_UINT x = 0; x < picture.width; ++x) {
        const K_DWORD texel = SamplingTexel(x, y);
        std::memcpy(static_cast<K_BYTE*>(locked.pBits) + y * K_UINT(locked.Pitch) + 4 * x, &texel, 4);
      }
    texture->UnlockRect(0);
    ASSERT_EQ(K_D3D_OK, device->SetTexture(0, texture));
    for (K_DWORD address : addresses)
      for (K_DWORD filter : filters)
        for (K_IDirect3DSurface9* target : {floats, bytes}) {
          const bool isFloat = target == floats;
          SCOPED_TRACE(std::string(picture.name) + ", address mode " + std::to_string(address) + ", filter " +
                       std::to_string(filter) + (isFloat ? ", float target" : ", blended into ARGB"));
          ASSERT_EQ(K_D3D_OK, device->SetRenderTarget(0, target));
          // Blending is on only for the ARGB target; the float target takes the shader's output
          // unblended.
          ASSERT_EQ(K_D3D_OK, device->SetRenderState(K_D3DRS_ALPHABLENDENABLE, !isFloat));
          ASSERT_EQ(K_D3D_OK, device->SetSamplerState(0, K_D3DSAMP_ADDRESSU, address));
          ASSERT_EQ(K_D3D_OK, device->SetSamplerState(0, K_D3DSAMP_ADDRESSV, address));
          ASSERT_EQ(K_D3D_OK, device->SetSamplerState(0, K_D3DSAMP_MAGFILTER, filter));
          ASSERT_EQ(K_D3D_OK, device->SetSamplerState(0, K_D3DSAMP_MINFILTER, filter));
          // Four-float pixels take 16 bytes, so a 40-pixel row is 160 32-bit words.
          const K_UINT rowWords = isFloat ? 4 * kSide : kSide;
          ASSERT_EQ(K_D3D_OK, device->Clear(0, nullptr, K_D3DCLEAR_TARGET, 0x80405060u, 1.0f, 0));
          // Taken after the clear so each run can be shown to have drawn something.
          const std::vector<K_BYTE> cleared = TargetBytes(target, rowWords, kSide);
          const auto drawn = DrawnBothWays(device, target, rowWords, kSide, scene);
          EXPECT_TRUE(drawn[0] == drawn[1]);
          // DrawnBothWays clears again before each run, so this compares the fast picture with a
          // plain clear.
          EXPECT_TRUE(drawn[1] != cleared);
        }
  }
  ASSERT_EQ(K_D3D_OK, device->SetPixelShader(nullptr));
  ASSERT_EQ(K_D3D_OK, device->SetTexture(0, nullptr));
}
