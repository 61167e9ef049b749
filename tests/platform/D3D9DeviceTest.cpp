// The Direct3D 9 device's objects: profiles, the adapter, format checks, caps, device creation and its refusals,
// COM counts, locks, copies, clears, presents, device loss and every test call. The pixel rules of drawing are
// tested beside the pipeline; here a draw only shows that the device hands its state and targets on.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Platform/Graphics/KD3D9Pipeline.h"
#include "Platform/Graphics/KDirect3D9.h"
#include "Platform/Graphics/KDirect3D9Test.h"
#include "Platform/Kernel/KKernel.h"
#include "Platform/Kernel/KKernelTest.h"
#include "D3D9DeviceFixture.h"

namespace {

using d3d9device::Count;

// The suite's window and back-buffer size, 64 by 48, different from the fixture's 32 by 24.
constexpr K_UINT kWidth = 64;
constexpr K_UINT kHeight = 48;

// A fresh window system and profile per test, the Direct3D object made at once; every object of the device must be
// gone at the end.
class D3D9Test : public d3d9device::DeviceTest {
 protected:
  // Hides DeviceTest's constants, so test bodies and the members below use 64 by 48.
  static constexpr K_UINT kWidth = ::kWidth;
  static constexpr K_UINT kHeight = ::kHeight;

  // Passes the suite size to the fixture, so SetUp's window is 64 by 48 as well.
  D3D9Test() : DeviceTest(kWidth, kHeight) {}

  void SetUp() override {
    // The Direct3D object is made at once, so adapter tests need no device. DeviceTest::MakeDevice
    // later reuses it instead of creating another.
    DeviceTest::SetUp();
    d3d = K_Direct3DCreate9(K_D3D_SDK_VERSION);
    ASSERT_NE(nullptr, d3d);
  }

  // The suite's back buffers wait for the vertical blank.
  K_D3DPRESENT_PARAMETERS Windowed(K_D3DFORMAT format = K_D3DFMT_X8R8G8B8) {
    // The size is passed explicitly. Interval ONE makes presents on the suite's devices go through
    // the frame queue.
    K_D3DPRESENT_PARAMETERS p = DeviceTest::Windowed(kWidth, kHeight, format);
    p.PresentationInterval = K_D3DPRESENT_INTERVAL_ONE;
    return p;
  }
  // Declaring MakeDevice here hides both base overloads, so this one is restated.
  void MakeDevice(K_D3DPRESENT_PARAMETERS p) { DeviceTest::MakeDevice(p); }
  // Redefined so that a bare MakeDevice() takes this class's Windowed(), with interval ONE. The
  // base version would call the base Windowed() and get an immediate interval.
  void MakeDevice() { MakeDevice(Windowed()); }
};

// ---- profiles ----

TEST_F(D3D9Test, ProfilesDecideTheObjectsAndTheExtendedExport) {
  // One row per profile: whether Direct3DCreate9 returns an object, and whether the library
  // exports Direct3DCreate9Ex and lets it succeed.
  struct Case {
    K_D3D9Profile profile;
    bool object;
    bool exExport;
  } cases[] = {{K_D3D9Profile::None, false, false},
               {K_D3D9Profile::Fixed, true, false},
               {K_D3D9Profile::Shaders, true, false},
               {K_D3D9Profile::Ex, true, true}};
  // The library is loaded so its export table can be looked at for each profile in turn.
  K_HMODULE d3d9 = K_LoadLibraryA("d3d9.dll");
  ASSERT_NE(nullptr, d3d9);
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.profile));
    // The profile changes while the fixture's own Direct3D object from SetUp still exists. Only
    // objects made in this loop are checked.
    K_TestD3D9SetProfile(c.profile);
    K_IDirect3D9* object = K_Direct3DCreate9(K_D3D_SDK_VERSION);
    EXPECT_EQ(c.object, object != nullptr);
    // The export's presence follows the profile in force, so it is looked up again after each
    // change.
    EXPECT_EQ(c.exExport, K_GetProcAddress(d3d9, "Direct3DCreate9Ex") != nullptr);
    K_IDirect3D9Ex* ex = nullptr;
    // Without the export, the call still returns D3DERR_NOTAVAILABLE rather than a pointer.
    EXPECT_EQ(c.exExport ? K_D3D_OK : K_D3DERR_NOTAVAILABLE, K_Direct3DCreate9Ex(K_D3D_SDK_VERSION, &ex));
    if (object != nullptr) {
      // Only the extended object answers for the extended interface.
      void* asEx = nullptr;
      EXPECT_EQ(K_E_NOINTERFACE, object->QueryInterface(K_IID_IDirect3D9Ex, &asEx));
      EXPECT_EQ(0u, object->Release());
    }
    if (ex != nullptr) {
      void* asPlain = nullptr;
      EXPECT_EQ(K_S_OK, ex->QueryInterface(K_IID_IDirect3D9, &asPlain));
      // Drops the reference QueryInterface added, so the Release below can return 0.
      static_cast<K_IDirect3D9*>(asPlain)->Release();
      EXPECT_EQ(0u, ex->Release());
    }
  }
  EXPECT_EQ(nullptr, K_Direct3DCreate9(K_D3D_SDK_VERSION - 1));  // another SDK version
  K_FreeLibrary(d3d9);
}

TEST_F(D3D9Test, TheEnvironmentChoosesTheProfileAndAnUnknownValueFallsBackOnce) {
  // The variable the test program started with is saved, so it can be put back at the end.
  const char* before = std::getenv("KELVO_D3D9");
  const std::string given = before != nullptr ? before : "";
  struct Case {
    const char* value;
    K_D3D9Profile profile;
    bool message;
  } cases[] = {{"ex", K_D3D9Profile::Ex, false}, {"fixed", K_D3D9Profile::Fixed, false},
               {"none", K_D3D9Profile::None, false}, {"shaders", K_D3D9Profile::Shaders, false},
               {"", K_D3D9Profile::Shaders, false}, {"bogus", K_D3D9Profile::Shaders, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    // setenv and unsetenv are the POSIX calls. The reset makes the layer read the variable again
    // on its next query.
    setenv("KELVO_D3D9", c.value, 1);
    K_TestD3D9Reset();
    // stderr is captured across both queries, so a message written twice would show up as a
    // mismatch.
    testing::internal::CaptureStderr();
    EXPECT_EQ(c.profile, K_TestD3D9GetProfile());
    EXPECT_EQ(c.profile, K_TestD3D9GetProfile());  // read once: a second question writes nothing more
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(c.message ? "KELVO_D3D9: unknown profile \"bogus\"; using \"shaders\"\n" : "", err);
  }
  unsetenv("KELVO_D3D9");
  K_TestD3D9Reset();
  EXPECT_EQ(K_D3D9Profile::Shaders, K_TestD3D9GetProfile());  // the default: the game draws on the device
  // The environment the test program was given comes back for the tests after this one.
  if (!given.empty()) setenv("KELVO_D3D9", given.c_str(), 1);
  // Resets again and puts back the Fixed profile that SetUp chose, so the rest of the test and
  // TearDown run in the fixture's usual state.
  K_TestD3D9Reset();
  K_TestD3D9SetProfile(K_D3D9Profile::Fixed);
}

// ---- the adapter ----

TEST_F(D3D9Test, OneAdapterWithItsIdentifierDesktopModeAndTheLayersModes) {
  // Adapter 0 is the only adapter, and index 1 below is out of range.
  EXPECT_EQ(1u, d3d->GetAdapterCount());
  K_D3DADAPTER_IDENTIFIER9 id;
  // Fills the struct with a non-zero byte first, so the memchr checks prove that each string has
  // its terminating zero inside its array.
  std::memset(&id, 0x7F, sizeof id);
  ASSERT_EQ(K_D3D_OK, d3d->GetAdapterIdentifier(0, 0, &id));
  EXPECT_NE(nullptr, std::memchr(id.Driver, 0, sizeof id.Driver));
  EXPECT_NE(nullptr, std::memchr(id.Description, 0, sizeof id.Description));
  EXPECT_NE(nullptr, std::memchr(id.DeviceName, 0, sizeof id.DeviceName));
  EXPECT_GT(std::strlen(id.Description), 0u);
  EXPECT_EQ(K_D3DERR_INVALIDCALL, d3d->GetAdapterIdentifier(1, 0, &id));

  K_D3DDISPLAYMODE desktop{};
  ASSERT_EQ(K_D3D_OK, d3d->GetAdapterDisplayMode(0, &desktop));
  EXPECT_EQ(K_D3DFMT_X8R8G8B8, desktop.Format);
  // The desktop mode reports the system-metrics screen width.
  EXPECT_EQ(static_cast<K_UINT>(K_GetSystemMetrics(K_SM_CXSCREEN)), desktop.Width);

  // The counts and modes follow the layer's list of display modes, by depth.
  struct Case {
    K_D3DFORMAT format;
    K_DWORD bits;
  } cases[] = {{K_D3DFMT_X8R8G8B8, 32}, {K_D3DFMT_R5G6B5, 16}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    std::vector<K_DEVMODEA> listed;
    K_DEVMODEA dm{};
    // Enumerates the layer's display modes until the call returns false, and keeps those whose
    // depth matches the case.
    for (K_DWORD i = 0; K_EnumDisplaySettingsA(nullptr, i, &dm); ++i)
      if (dm.dmBitsPerPel == c.bits) listed.push_back(dm);
    ASSERT_FALSE(listed.empty());
    // The adapter reports exactly as many modes as the layer lists at that depth, in the same
    // order.
    ASSERT_EQ(listed.size(), d3d->GetAdapterModeCount(0, c.format));
    for (K_UINT i = 0; i < listed.size(); ++i) {
      K_D3DDISPLAYMODE mode{};
      ASSERT_EQ(K_D3D_OK, d3d->EnumAdapterModes(0, c.format, i, &mode));
      EXPECT_EQ(listed[i].dmPelsWidth, mode.Width);
      EXPECT_EQ(listed[i].dmPelsHeight, mode.Height);
      EXPECT_EQ(c.format, mode.Format);
    }
    K_D3DDISPLAYMODE mode{};
    // An index equal to the count is one past the end and is refused.
    EXPECT_EQ(K_D3DERR_INVALIDCALL, d3d->EnumAdapterModes(0, c.format, static_cast<K_UINT>(listed.size()), &mode));
  }
  // A8R8G8B8 is not a display-mode format here, so it has no modes.
  EXPECT_EQ(0u, d3d->GetAdapterModeCount(0, K_D3DFMT_A8R8G8B8));
}

TEST_F(D3D9Test, FormatChecksFollowTheTableByUsageAndResourceType) {
  // Each row is one CheckDeviceFormat call against an X8R8G8B8 adapter on the HAL.
  struct Case {
    K_DWORD usage;
    K_D3DRESOURCETYPE type;
    K_D3DFORMAT format;
    K_HRESULT expected;
  } cases[] = {
      {0, K_D3DRTYPE_TEXTURE, K_D3DFMT_A8R8G8B8, K_D3D_OK},
      {0, K_D3DRTYPE_TEXTURE, K_D3DFMT_A8L8, K_D3D_OK},
      {0, K_D3DRTYPE_TEXTURE, K_D3DFMT_DXT1, K_D3D_OK},
      {0, K_D3DRTYPE_TEXTURE, K_D3DFMT_DXT5, K_D3D_OK},
      {0, K_D3DRTYPE_TEXTURE, K_D3DFMT_YV12, K_D3DERR_NOTAVAILABLE},  // video formats are plain surfaces only
      {0, K_D3DRTYPE_SURFACE, K_D3DFMT_YV12, K_D3D_OK},
      {0, K_D3DRTYPE_SURFACE, K_D3DFMT_YUY2, K_D3D_OK},
      {0, K_D3DRTYPE_SURFACE, K_D3DFMT_UYVY, K_D3D_OK},
      {0, K_D3DRTYPE_VOLUMETEXTURE, K_D3DFMT_DXT1, K_D3DERR_NOTAVAILABLE},
      {0, K_D3DRTYPE_VOLUMETEXTURE, K_D3DFMT_A8R8G8B8, K_D3D_OK},
      {K_D3DUSAGE_RENDERTARGET, K_D3DRTYPE_TEXTURE, K_D3DFMT_X8R8G8B8, K_D3D_OK},
      {K_D3DUSAGE_RENDERTARGET, K_D3DRTYPE_TEXTURE, K_D3DFMT_A16B16G16R16F, K_D3D_OK},
      {K_D3DUSAGE_RENDERTARGET, K_D3DRTYPE_TEXTURE, K_D3DFMT_DXT1, K_D3DERR_NOTAVAILABLE},
      {K_D3DUSAGE_DEPTHSTENCIL, K_D3DRTYPE_SURFACE, K_D3DFMT_D16, K_D3D_OK},
      {K_D3DUSAGE_DEPTHSTENCIL, K_D3DRTYPE_SURFACE, K_D3DFMT_D24X8, K_D3D_OK},
      {K_D3DUSAGE_DEPTHSTENCIL, K_D3DRTYPE_SURFACE, K_D3DFMT_D32, K_D3D_OK},
      {K_D3DUSAGE_DEPTHSTENCIL, K_D3DRTYPE_SURFACE, K_D3DFMT_D24S8, K_D3D_OK},
      {K_D3DUSAGE_DEPTHSTENCIL, K_D3DRTYPE_SURFACE, K_D3DFMT_D15S1, K_D3D_OK},
      {K_D3DUSAGE_DEPTHSTENCIL, K_D3DRTYPE_SURFACE, K_D3DFMT_D24X4S4, K_D3D_OK},
      {K_D3DUSAGE_DEPTHSTENCIL, K_D3DRTYPE_TEXTURE, K_D3DFMT_D16, K_D3DERR_NOTAVAILABLE},
      {K_D3DUSAGE_DEPTHSTENCIL, K_D3DRTYPE_SURFACE, K_D3DFMT_X8R8G8B8, K_D3DERR_NOTAVAILABLE},
      {0, K_D3DRTYPE_TEXTURE, K_D3DFMT_D16, K_D3DERR_NOTAVAILABLE},
      {0, K_D3DRTYPE_TEXTURE, K_D3DFMT_P8, K_D3DERR_NOTAVAILABLE},
      {K_D3DUSAGE_DYNAMIC, K_D3DRTYPE_TEXTURE, K_D3DFMT_A8R8G8B8, K_D3D_OK},
      {K_D3DUSAGE_AUTOGENMIPMAP, K_D3DRTYPE_TEXTURE, K_D3DFMT_A8R8G8B8, K_D3D_OK},
      {K_D3DUSAGE_AUTOGENMIPMAP, K_D3DRTYPE_TEXTURE, K_D3DFMT_DXT1, K_D3DOK_NOAUTOGEN},
  };
  for (const Case& c : cases) {
    // The format is traced with the usage and type, because the same format appears under several
    // of them.
    SCOPED_TRACE(testing::Message() << c.usage << " " << c.type << " " << c.format);
    EXPECT_EQ(c.expected, d3d->CheckDeviceFormat(0, K_D3DDEVTYPE_HAL, K_D3DFMT_X8R8G8B8, c.usage, c.type, c.format));
  }
  // Another device type or adapter format has nothing.
  EXPECT_EQ(K_D3DERR_NOTAVAILABLE,
            d3d->CheckDeviceFormat(0, K_D3DDEVTYPE_REF, K_D3DFMT_X8R8G8B8, 0, K_D3DRTYPE_TEXTURE, K_D3DFMT_A8R8G8B8));
  EXPECT_EQ(K_D3DERR_NOTAVAILABLE,
            d3d->CheckDeviceFormat(0, K_D3DDEVTYPE_HAL, K_D3DFMT_A8R8G8B8, 0, K_D3DRTYPE_TEXTURE, K_D3DFMT_A8R8G8B8));
  // A D24X8 depth format matches an X8R8G8B8 target, while a colour format given as depth does
  // not.
  EXPECT_EQ(K_D3D_OK, d3d->CheckDepthStencilMatch(0, K_D3DDEVTYPE_HAL, K_D3DFMT_X8R8G8B8, K_D3DFMT_X8R8G8B8,
                                                  K_D3DFMT_D24X8));
  EXPECT_EQ(K_D3DERR_NOTAVAILABLE, d3d->CheckDepthStencilMatch(0, K_D3DDEVTYPE_HAL, K_D3DFMT_X8R8G8B8,
                                                               K_D3DFMT_X8R8G8B8, K_D3DFMT_A8R8G8B8));
}

TEST_F(D3D9Test, ARefusedFormatIsRefusedByTheCheckAndByCreationAlike) {
  MakeDevice();
  // A refusal with usage 0 covers every usage of that format in these cases. One with RENDERTARGET
  // covers only render targets, so plain A8R8G8B8 textures stay available.
  K_TestD3D9RefuseFormat(K_D3DFMT_A4R4G4B4, 0);
  K_TestD3D9RefuseFormat(K_D3DFMT_A8R8G8B8, K_D3DUSAGE_RENDERTARGET);
  struct Case {
    K_DWORD usage;
    K_D3DFORMAT format;
    bool refused;
  } cases[] = {{0, K_D3DFMT_A4R4G4B4, true},
               {K_D3DUSAGE_RENDERTARGET, K_D3DFMT_A4R4G4B4, true},
               {K_D3DUSAGE_RENDERTARGET, K_D3DFMT_A8R8G8B8, true},
               {0, K_D3DFMT_A8R8G8B8, false},
               {K_D3DUSAGE_RENDERTARGET, K_D3DFMT_X8R8G8B8, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.usage << " " << c.format);
    EXPECT_EQ(c.refused ? K_D3DERR_NOTAVAILABLE : K_D3D_OK,
              d3d->CheckDeviceFormat(0, K_D3DDEVTYPE_HAL, K_D3DFMT_X8R8G8B8, c.usage, K_D3DRTYPE_TEXTURE, c.format));
    K_IDirect3DTexture9* texture = nullptr;
    // Creation refuses with D3DERR_INVALIDCALL where the check reports D3DERR_NOTAVAILABLE, and
    // leaves no texture behind.
    K_HRESULT hr = device->CreateTexture(8, 8, 1, c.usage, c.format, K_D3DPOOL_DEFAULT, &texture, nullptr);
    EXPECT_EQ(c.refused ? K_D3DERR_INVALIDCALL : K_D3D_OK, hr);
    EXPECT_EQ(c.refused, texture == nullptr);
    if (texture != nullptr) texture->Release();
  }
}

TEST_F(D3D9Test, CapsFollowTheDeviceDecisionsAndATestCallReplacesThemEverywhere) {
  MakeDevice();
  K_D3DCAPS9 hal{}, dev{};
  ASSERT_EQ(K_D3D_OK, d3d->GetDeviceCaps(0, K_D3DDEVTYPE_HAL, &hal));
  ASSERT_EQ(K_D3D_OK, device->GetDeviceCaps(&dev));
  EXPECT_EQ(0, std::memcmp(&hal, &dev, sizeof hal));  // HAL and device caps agree
  EXPECT_EQ(4096u, hal.MaxTextureWidth);
  EXPECT_EQ(4096u, hal.MaxTextureHeight);
  // None of the power-of-two or square-only limits is set, so textures of any size within 4096 are
  // allowed.
  EXPECT_EQ(0u, hal.TextureCaps & (K_D3DPTEXTURECAPS_POW2 | K_D3DPTEXTURECAPS_NONPOW2CONDITIONAL |
                                   K_D3DPTEXTURECAPS_SQUAREONLY));
  K_DWORD misc = K_D3DPMISCCAPS_BLENDOP | K_D3DPMISCCAPS_TSSARGTEMP | K_D3DPMISCCAPS_SEPARATEALPHABLEND;
  EXPECT_EQ(misc, hal.PrimitiveMiscCaps & misc);
  EXPECT_EQ(8u, hal.MaxTextureBlendStages);
  EXPECT_EQ(8u, hal.MaxSimultaneousTextures);
  EXPECT_EQ(1u, hal.NumSimultaneousRTs);
  // The primitive cap that DrawPrimitiveUP enforces. The drawing test's "over the caps" count is
  // this value plus one.
  EXPECT_EQ(0xFFFFFu, hal.MaxPrimitiveCount);
  EXPECT_EQ(0xFFFFFFu, hal.MaxVertexIndex);
  EXPECT_EQ(8u, hal.MaxActiveLights);
  EXPECT_EQ(0u, hal.MaxVertexBlendMatrices);
  // The low 16 bits hold the shader version, and zero means the Fixed profile offers no shaders.
  EXPECT_EQ(0u, hal.VertexShaderVersion & 0xFFFF);
  EXPECT_EQ(0u, hal.PixelShaderVersion & 0xFFFF);
  EXPECT_EQ(K_D3DERR_NOTAVAILABLE, d3d->GetDeviceCaps(0, K_D3DDEVTYPE_REF, &hal));

  // Starts from the device's own caps, so only the texture size differs.
  K_D3DCAPS9 custom = dev;
  custom.MaxTextureWidth = custom.MaxTextureHeight = 256;
  // The replacement applies both to the Direct3D object's HAL caps and to an existing device's
  // caps.
  K_TestD3D9SetCaps(&custom);
  ASSERT_EQ(K_D3D_OK, d3d->GetDeviceCaps(0, K_D3DDEVTYPE_HAL, &hal));
  ASSERT_EQ(K_D3D_OK, device->GetDeviceCaps(&dev));
  EXPECT_EQ(256u, hal.MaxTextureWidth);
  EXPECT_EQ(256u, dev.MaxTextureWidth);
  K_IDirect3DTexture9* texture = nullptr;  // creation follows the caps in force
  // 512 exceeds the replaced limit of 256, so the creation is refused.
  EXPECT_EQ(K_D3DERR_INVALIDCALL,
            device->CreateTexture(512, 4, 1, 0, K_D3DFMT_A8R8G8B8, K_D3DPOOL_MANAGED, &texture, nullptr));
  // nullptr puts the device's own caps back.
  K_TestD3D9SetCaps(nullptr);
  ASSERT_EQ(K_D3D_OK, device->GetDeviceCaps(&dev));
  EXPECT_EQ(4096u, dev.MaxTextureWidth);
}

TEST_F(D3D9Test, TheFixedProfileRefusesShadersAndKeepsConstants) {
  MakeDevice();
  // A version token followed by the end token: the smallest complete function.
  const K_DWORD function[] = {K_D3DVS_VERSION(2, 0), 0x0000FFFF};
  // Both pointers are preset to a non-null value, so the checks below prove that a refused
  // creation writes nullptr.
  K_IDirect3DVertexShader9* vs = reinterpret_cast<K_IDirect3DVertexShader9*>(1);
  K_IDirect3DPixelShader9* ps = reinterpret_cast<K_IDirect3DPixelShader9*>(1);
  EXPECT_EQ(K_D3DERR_INVALIDCALL, device->CreateVertexShader(function, &vs));
  EXPECT_EQ(K_D3DERR_INVALIDCALL, device->CreatePixelShader(function, &ps));
  EXPECT_EQ(nullptr, vs);
  EXPECT_EQ(nullptr, ps);
  // Binding no shader is still accepted in the Fixed profile.
  EXPECT_EQ(K_D3D_OK, device->SetVertexShader(nullptr));
  EXPECT_EQ(K_D3D_OK, device->SetPixelShader(nullptr));
  // Constants are kept and range-checked.
  const float four[4] = {1.0f, 2.0f, 3.0f, 4.0f};
  float back[4] = {};
  // Register 255 takes a count of 1, but a count of 2 would run past the vertex constants.
  // Register 224 lies outside the pixel constants.
  EXPECT_EQ(K_D3D_OK, device->SetVertexShaderConstantF(255, four, 1));
  EXPECT_EQ(K_D3D_OK, device->GetVertexShaderConstantF(255, back, 1));
  EXPECT_EQ(0, std::memcmp(four, back, sizeof four));
  EXPECT_EQ(K_D3DERR_INVALIDCALL, device->SetVertexShaderConstantF(255, four, 2));
  EXPECT_EQ(K_D3DERR_INVALIDCALL, device->SetPixelShaderConstantF(224, four, 1));
}

// ---- device creation ----

TEST_F(D3D9Test, CreationChecksItsParameters) {
  // Each row edits the windowed parameters or the creation flags before one CreateDevice call.
  // Full-screen rows must name a listed mode.
  struct Case {
    const char* name;
    void (*change)(K_D3DPRESENT_PARAMETERS*, K_DWORD*);
    K_HRESULT expected;
  } cases[] = {
      {"windowed X8R8G8B8", [](K_D3DPRESENT_PARAMETERS*, K_DWORD*) {}, K_D3D_OK},
      {"R5G6B5", [](K_D3DPRESENT_PARAMETERS* p, K_DWORD*) { p->BackBufferFormat = K_D3DFMT_R5G6B5; }, K_D3D_OK},
      {"X1R5G5B5", [](K_D3DPRESENT_PARAMETERS* p, K_DWORD*) { p->BackBufferFormat = K_D3DFMT_X1R5G5B5; }, K_D3D_OK},
      {"A8R8G8B8", [](K_D3DPRESENT_PARAMETERS* p, K_DWORD*) { p->BackBufferFormat = K_D3DFMT_A8R8G8B8; }, K_D3D_OK},
      {"A4R4G4B4", [](K_D3DPRESENT_PARAMETERS* p, K_DWORD*) { p->BackBufferFormat = K_D3DFMT_A4R4G4B4; },
       K_D3DERR_INVALIDCALL},
      {"full screen listed", [](K_D3DPRESENT_PARAMETERS* p, K_DWORD*) {
         // 640 by 480 is among the layer's display modes.
         p->Windowed = K_FALSE, p->BackBufferWidth = 640, p->BackBufferHeight = 480; }, K_D3D_OK},
      {"full screen not listed", [](K_D3DPRESENT_PARAMETERS* p, K_DWORD*) {
         // 641 is not a listed width, so the full-screen device is refused.
         p->Windowed = K_FALSE, p->BackBufferWidth = 641, p->BackBufferHeight = 480; }, K_D3DERR_INVALIDCALL},
      {"full screen 16-bit listed", [](K_D3DPRESENT_PARAMETERS* p, K_DWORD*) {
         p->Windowed = K_FALSE, p->BackBufferWidth = 800, p->BackBufferHeight = 600;
         p->BackBufferFormat = K_D3DFMT_R5G6B5; }, K_D3D_OK},
      {"full screen at 75 Hz", [](K_D3DPRESENT_PARAMETERS* p, K_DWORD*) {
         p->Windowed = K_FALSE, p->BackBufferWidth = 640, p->BackBufferHeight = 480;
         // The mode exists, but not at that refresh rate.
         p->FullScreen_RefreshRateInHz = 75; }, K_D3DERR_INVALIDCALL},
      {"COPY with two buffers", [](K_D3DPRESENT_PARAMETERS* p, K_DWORD*) { p->BackBufferCount = 2; },
       K_D3DERR_INVALIDCALL},
      {"DISCARD with two buffers", [](K_D3DPRESENT_PARAMETERS* p, K_DWORD*) {
         // More than one back buffer is accepted with DISCARD, but not with COPY (the row above).
         p->BackBufferCount = 2, p->SwapEffect = K_D3DSWAPEFFECT_DISCARD; }, K_D3D_OK},
      {"no swap effect", [](K_D3DPRESENT_PARAMETERS* p, K_DWORD*) { p->SwapEffect = 0; }, K_D3DERR_INVALIDCALL},
      {"multisampled", [](K_D3DPRESENT_PARAMETERS* p, K_DWORD*) {
         // Multisampled back buffers are refused even with DISCARD and without the lockable flag.
         p->MultiSampleType = K_D3DMULTISAMPLE_2_SAMPLES, p->SwapEffect = K_D3DSWAPEFFECT_DISCARD, p->Flags = 0; },
       K_D3DERR_INVALIDCALL},
      {"interval two", [](K_D3DPRESENT_PARAMETERS* p, K_DWORD*) {
         p->PresentationInterval = K_D3DPRESENT_INTERVAL_TWO; }, K_D3DERR_INVALIDCALL},
      {"auto depth D24X8", [](K_D3DPRESENT_PARAMETERS* p, K_DWORD*) {
         p->EnableAutoDepthStencil = K_TRUE, p->AutoDepthStencilFormat = K_D3DFMT_D24X8; }, K_D3D_OK},
      {"auto depth of a colour", [](K_D3DPRESENT_PARAMETERS* p, K_DWORD*) {
         p->EnableAutoDepthStencil = K_TRUE, p->AutoDepthStencilFormat = K_D3DFMT_X8R8G8B8; },
       K_D3DERR_INVALIDCALL},
      {"mixed processing", [](K_D3DPRESENT_PARAMETERS*, K_DWORD* f) { *f = K_D3DCREATE_MIXED_VERTEXPROCESSING; },
       K_D3D_OK},
      {"two processings", [](K_D3DPRESENT_PARAMETERS*, K_DWORD* f) {
         *f = K_D3DCREATE_MIXED_VERTEXPROCESSING | K_D3DCREATE_SOFTWARE_VERTEXPROCESSING; }, K_D3DERR_INVALIDCALL},
      {"no processing", [](K_D3DPRESENT_PARAMETERS*, K_DWORD* f) { *f = K_D3DCREATE_FPU_PRESERVE; },
       K_D3DERR_INVALIDCALL},
      {"no window", [](K_D3DPRESENT_PARAMETERS* p, K_DWORD*) { p->hDeviceWindow = nullptr; }, K_D3D_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    K_D3DPRESENT_PARAMETERS p = Windowed();
    K_DWORD flags = K_D3DCREATE_SOFTWARE_VERTEXPROCESSING;
    c.change(&p, &flags);
    // Preset to a non-null value, so a refusal must write nullptr.
    K_IDirect3DDevice9* made = reinterpret_cast<K_IDirect3DDevice9*>(1);
    EXPECT_EQ(c.expected, d3d->CreateDevice(0, K_D3DDEVTYPE_HAL, window, flags, &p, &made));
    EXPECT_EQ(c.expected == K_D3D_OK, made != nullptr);
    if (made != nullptr) {
      // Release must return 0, so creation left no extra reference on the device.
      EXPECT_EQ(0u, made->Release());
    }
    EXPECT_EQ(1, K_TestD3D9GetLiveObjectCount());  // nothing left behind but the Direct3D object
  }
  // Neither a focus window nor a device window.
  K_D3DPRESENT_PARAMETERS p = Windowed();
  p.hDeviceWindow = nullptr;
  K_IDirect3DDevice9* made = nullptr;
  EXPECT_EQ(K_D3DERR_INVALIDCALL,
            d3d->CreateDevice(0, K_D3DDEVTYPE_HAL, nullptr, K_D3DCREATE_SOFTWARE_VERTEXPROCESSING, &p, &made));
}

TEST_F(D3D9Test, AWindowedDeviceFillsInTheSizeAndFormatItChose) {
  // Zero sizes, an unknown format and a count of zero ask the device to choose for itself.
  K_D3DPRESENT_PARAMETERS p = Windowed(K_D3DFMT_UNKNOWN);
  p.BackBufferWidth = p.BackBufferHeight = 0;
  p.BackBufferCount = 0;
  MakeDevice(p);
  K_IDirect3DSwapChain9* chain = nullptr;
  ASSERT_EQ(K_D3D_OK, device->GetSwapChain(0, &chain));
  K_D3DPRESENT_PARAMETERS used{};
  ASSERT_EQ(K_D3D_OK, chain->GetPresentParameters(&used));
  chain->Release();
  EXPECT_EQ(kWidth, used.BackBufferWidth);  // the client size of the window
  EXPECT_EQ(kHeight, used.BackBufferHeight);
  EXPECT_EQ(K_D3DFMT_X8R8G8B8, used.BackBufferFormat);  // the desktop's
  EXPECT_EQ(1u, used.BackBufferCount);
}

TEST_F(D3D9Test, TestCallsRefuseDevicesByFormatSizeAndVertexProcessing) {
  // These refusals return D3DERR_NOTAVAILABLE, unlike the INVALIDCALL of bad parameters.
  K_TestD3D9RefuseBackBufferFormat(K_D3DFMT_R5G6B5);
  K_TestD3D9RefuseBackBufferSize(800, 600);
  K_TestD3D9RefuseVertexProcessing(K_D3DCREATE_MIXED_VERTEXPROCESSING);
  struct Case {
    K_D3DFORMAT format;
    K_UINT width, height;
    K_DWORD flags;
    K_HRESULT expected;
  } cases[] = {
      {K_D3DFMT_R5G6B5, kWidth, kHeight, K_D3DCREATE_SOFTWARE_VERTEXPROCESSING, K_D3DERR_NOTAVAILABLE},
      {K_D3DFMT_X8R8G8B8, 800, 600, K_D3DCREATE_SOFTWARE_VERTEXPROCESSING, K_D3DERR_NOTAVAILABLE},
      {K_D3DFMT_X8R8G8B8, kWidth, kHeight, K_D3DCREATE_MIXED_VERTEXPROCESSING, K_D3DERR_NOTAVAILABLE},
      {K_D3DFMT_X8R8G8B8, kWidth, kHeight, K_D3DCREATE_SOFTWARE_VERTEXPROCESSING, K_D3D_OK},
      {K_D3DFMT_X1R5G5B5, 1024, 768, K_D3DCREATE_HARDWARE_VERTEXPROCESSING, K_D3D_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.format << " " << c.width << " " << c.flags);
    K_D3DPRESENT_PARAMETERS p = Windowed(c.format);
    p.BackBufferWidth = c.width;
    p.BackBufferHeight = c.height;
    K_IDirect3DDevice9* made = nullptr;
    EXPECT_EQ(c.expected, d3d->CreateDevice(0, K_D3DDEVTYPE_HAL, window, c.flags, &p, &made));
    if (made != nullptr) made->Release();
  }
}

TEST_F(D3D9Test, TheExtendedProfileMakesExtendedDevicesThatRefuseTheManagedPool) {
  // The fixture's object is released and nulled, so TearDown does not release it a second time.
  d3d->Release();
  d3d = nullptr;
  K_TestD3D9SetProfile(K_D3D9Profile::Ex);
  K_IDirect3D9Ex* ex = nullptr;
  ASSERT_EQ(K_D3D_OK, K_Direct3DCreate9Ex(K_D3D_SDK_VERSION, &ex));
  d3d = ex;
  K_D3DPRESENT_PARAMETERS p = Windowed();
  K_IDirect3DDevice9Ex* device9ex = nullptr;
  // The fields are the struct size, width, height, refresh rate, format and scan-line ordering.
  K_D3DDISPLAYMODEEX mode{sizeof(K_D3DDISPLAYMODEEX), kWidth, kHeight, 60, K_D3DFMT_X8R8G8B8, 1};
  // A windowed device takes no full-screen mode.
  EXPECT_EQ(K_D3DERR_INVALIDCALL, ex->CreateDeviceEx(0, K_D3DDEVTYPE_HAL, window,
                                                     K_D3DCREATE_SOFTWARE_VERTEXPROCESSING, &p, &mode, &device9ex));
  ASSERT_EQ(K_D3D_OK, ex->CreateDeviceEx(0, K_D3DDEVTYPE_HAL, window, K_D3DCREATE_SOFTWARE_VERTEXPROCESSING, &p,
                                         nullptr, &device9ex));
  // Stored in device, so TearDown releases it before the extended Direct3D object.
  device = device9ex;
  EXPECT_EQ(K_D3D_OK, device9ex->SetMaximumFrameLatency(1));
  K_UINT latency = 0;
  EXPECT_EQ(K_D3D_OK, device9ex->GetMaximumFrameLatency(&latency));
  EXPECT_EQ(1u, latency);
  // 17 is outside the accepted range. The value 1 set before is kept.
  EXPECT_EQ(K_D3DERR_INVALIDCALL, device9ex->SetMaximumFrameLatency(17));
  K_IDirect3DTexture9* texture = nullptr;
  // Extended devices refuse the managed pool for textures and vertex buffers alike. The default
  // pool still works.
  EXPECT_EQ(K_D3DERR_INVALIDCALL,
            device->CreateTexture(8, 8, 1, 0, K_D3DFMT_A8R8G8B8, K_D3DPOOL_MANAGED, &texture, nullptr));
  K_IDirect3DVertexBuffer9* buffer = nullptr;
  EXPECT_EQ(K_D3DERR_INVALIDCALL, device->CreateVertexBuffer(64, 0, 0, K_D3DPOOL_MANAGED, &buffer, nullptr));
  EXPECT_EQ(K_D3D_OK, device->CreateTexture(8, 8, 1, 0, K_D3DFMT_A8R8G8B8, K_D3DPOOL_DEFAULT, &texture, nullptr));
  texture->Release();
}

// ---- COM counts ----

TEST_F(D3D9Test, CountsFollowEachCreateGetAndRelease) {
  // The fixture's reference is the only one on the Direct3D object.
  ASSERT_EQ(1u, Count(d3d));
  MakeDevice();
  EXPECT_EQ(2u, Count(d3d));  // the device holds its Direct3D object
  EXPECT_EQ(1u, Count(device));

  // Resources hold their device; a level, face or back buffer counts on its container.
  K_IDirect3DTexture9* texture = nullptr;
  ASSERT_EQ(K_D3D_OK, device->CreateTexture(16, 16, 0, 0, K_D3DFMT_A8R8G8B8, K_D3DPOOL_MANAGED, &texture, nullptr));
  // Asking for 0 levels gives the whole chain: 16, 8, 4, 2 and 1, which makes 5.
  EXPECT_EQ(5u, texture->GetLevelCount());
  EXPECT_EQ(1u, Count(texture));
  EXPECT_EQ(2u, Count(device));
  K_IDirect3DSurface9* level = nullptr;
  ASSERT_EQ(K_D3D_OK, texture->GetSurfaceLevel(2, &level));
  EXPECT_EQ(2u, Count(texture));
  // A level reports its container's count: 2 here, and the Release returns the texture's 1.
  EXPECT_EQ(2u, Count(level));
  EXPECT_EQ(1u, level->Release());
  EXPECT_EQ(1u, Count(texture));

  K_IDirect3DCubeTexture9* cube = nullptr;
  ASSERT_EQ(K_D3D_OK, device->CreateCubeTexture(8, 1, 0, K_D3DFMT_X8R8G8B8, K_D3DPOOL_MANAGED, &cube, nullptr));
  K_IDirect3DSurface9* face = nullptr;
  ASSERT_EQ(K_D3D_OK, cube->GetCubeMapSurface(K_D3DCUBEMAP_FACE_NEGATIVE_Z, 0, &face));
  EXPECT_EQ(2u, Count(cube));
  K_IDirect3DCubeTexture9* container = nullptr;
  // GetContainer adds a reference to the cube, which makes 3 with the face and the caller.
  ASSERT_EQ(K_D3D_OK, face->GetContainer(K_IID_IDirect3DCubeTexture9, reinterpret_cast<void**>(&container)));
  EXPECT_EQ(cube, container);
  EXPECT_EQ(3u, Count(cube));
  container->Release();
  face->Release();

  K_IDirect3DVolumeTexture9* volume = nullptr;
  ASSERT_EQ(K_D3D_OK,
            device->CreateVolumeTexture(8, 8, 4, 1, 0, K_D3DFMT_A8R8G8B8, K_D3DPOOL_MANAGED, &volume, nullptr));
  K_IDirect3DVolume9* slice = nullptr;
  ASSERT_EQ(K_D3D_OK, volume->GetVolumeLevel(0, &slice));
  EXPECT_EQ(2u, Count(volume));
  slice->Release();

  K_IDirect3DSurface9* back = BackBuffer();
  EXPECT_EQ(5u, Count(device));  // texture, cube, volume, the back buffer and the caller
  K_IDirect3DSurface9* target = nullptr;  // the render target is the back buffer, counted once more
  ASSERT_EQ(K_D3D_OK, device->GetRenderTarget(0, &target));
  EXPECT_EQ(back, target);
  EXPECT_EQ(6u, Count(device));
  target->Release();
  K_IDirect3DSurface9* depth = reinterpret_cast<K_IDirect3DSurface9*>(1);
  // The device has no depth surface. The out pointer, preset to a non-null value, must come back
  // null.
  EXPECT_EQ(K_D3DERR_NOTFOUND, device->GetDepthStencilSurface(&depth));
  EXPECT_EQ(nullptr, depth);
  K_IDirect3DSwapChain9* chain = nullptr;
  ASSERT_EQ(K_D3D_OK, device->GetSwapChain(0, &chain));
  // Getting the swap chain adds a device reference, as the released render target did before it.
  EXPECT_EQ(6u, Count(device));
  chain->Release();
  back->Release();

  K_IDirect3DDevice9* same = nullptr;
  ASSERT_EQ(K_D3D_OK, texture->GetDevice(&same));
  EXPECT_EQ(device, same);
  // The back buffer and chain are gone, so the count is texture, cube, volume, the caller and this
  // GetDevice: 5.
  EXPECT_EQ(5u, Count(device));
  same->Release();
  K_IDirect3D9* owner = nullptr;
  ASSERT_EQ(K_D3D_OK, device->GetDirect3D(&owner));
  // The fixture, the device and this GetDirect3D each hold the object: 3.
  EXPECT_EQ(3u, Count(d3d));
  owner->Release();

  // Binding never changes a count; a bound texture outlives its last reference until it is unbound.
  int liveBefore = K_TestD3D9GetLiveObjectCount();
  ASSERT_EQ(K_D3D_OK, device->SetTexture(0, texture));
  EXPECT_EQ(1u, Count(texture));
  // The last Release returns 0, yet the live count is unchanged, because the binding keeps the
  // texture.
  EXPECT_EQ(0u, texture->Release());
  EXPECT_EQ(liveBefore, K_TestD3D9GetLiveObjectCount());
  K_IDirect3DBaseTexture9* bound = nullptr;
  ASSERT_EQ(K_D3D_OK, device->GetTexture(0, &bound));  // a bound texture can be asked for again
  // The only reference is the one GetTexture just returned.
  EXPECT_EQ(1u, Count(bound));
  bound->Release();
  ASSERT_EQ(K_D3D_OK, device->SetTexture(0, nullptr));
  EXPECT_EQ(liveBefore - 6, K_TestD3D9GetLiveObjectCount());  // the texture and its five levels

  cube->Release();
  volume->Release();
  // With every resource released, only the caller holds the device.
  EXPECT_EQ(1u, Count(device));
}

TEST_F(D3D9Test, TheDeviceOutlivesItsLastReferenceWhileResourcesHoldIt) {
  MakeDevice();
  K_IDirect3DSurface9* target = nullptr;
  ASSERT_EQ(K_D3D_OK, device->CreateRenderTarget(8, 8, K_D3DFMT_X8R8G8B8, K_D3DMULTISAMPLE_NONE, 0, K_TRUE, &target,
                                                 nullptr));
  // The device's own render target is replaced by a surface that holds the device.
  ASSERT_EQ(K_D3D_OK, device->SetRenderTarget(0, target));
  K_IDirect3DVertexDeclaration9* declaration = nullptr;
  const K_D3DVERTEXELEMENT9 elements[] = {{0, 0, K_D3DDECLTYPE_FLOAT4, 0, K_D3DDECLUSAGE_POSITIONT, 0}, K_D3DDECL_END};
  ASSERT_EQ(K_D3D_OK, device->CreateVertexDeclaration(elements, &declaration));
  ASSERT_EQ(K_D3D_OK, device->SetVertexDeclaration(declaration));
  EXPECT_EQ(2u, device->Release());  // the surface and the declaration hold it
  // The declaration's count reaches 0 while it is still bound.
  EXPECT_EQ(0u, declaration->Release());
  K_IDirect3DDevice9* same = nullptr;
  // The device is still alive, so its resource can hand it out.
  ASSERT_EQ(K_D3D_OK, target->GetDevice(&same));
  same->Release();
  EXPECT_EQ(0u, target->Release());  // the device goes with its last resource, its bindings with it
  // Cleared because the device is already destroyed, so TearDown must not release it.
  device = nullptr;
  // Destroying the device dropped its reference on the Direct3D object.
  EXPECT_EQ(1u, Count(d3d));
}

// ---- resources and locks ----

TEST_F(D3D9Test, LocksAreCheckedAgainstPoolUsageAndLevel) {
  MakeDevice();
  // Each row creates a 16 by 16 single-level texture and makes one LockRect call on level 0,
  // either whole or on a given rectangle.
  struct Case {
    const char* name;
    K_DWORD usage;
    K_D3DPOOL pool;
    K_D3DFORMAT format;
    K_RECT rect;
    bool whole;
    K_DWORD flags;
    K_HRESULT expected;
  } cases[] = {
      {"managed whole", 0, K_D3DPOOL_MANAGED, K_D3DFMT_A8R8G8B8, {}, true, 0, K_D3D_OK},
      {"system memory rect", 0, K_D3DPOOL_SYSTEMMEM, K_D3DFMT_A8R8G8B8, {1, 2, 5, 6}, false, 0, K_D3D_OK},
      {"default pool", 0, K_D3DPOOL_DEFAULT, K_D3DFMT_A8R8G8B8, {}, true, 0, K_D3DERR_INVALIDCALL},
      {"dynamic default", K_D3DUSAGE_DYNAMIC, K_D3DPOOL_DEFAULT, K_D3DFMT_A8R8G8B8, {}, true, K_D3DLOCK_DISCARD,
       K_D3D_OK},
      {"render target", K_D3DUSAGE_RENDERTARGET, K_D3DPOOL_DEFAULT, K_D3DFMT_A8R8G8B8, {}, true, 0,
       K_D3DERR_INVALIDCALL},
      {"discard not dynamic", 0, K_D3DPOOL_MANAGED, K_D3DFMT_A8R8G8B8, {}, true, K_D3DLOCK_DISCARD,
       K_D3DERR_INVALIDCALL},
      {"outside", 0, K_D3DPOOL_MANAGED, K_D3DFMT_A8R8G8B8, {10, 10, 17, 12}, false, 0, K_D3DERR_INVALIDCALL},
      {"empty", 0, K_D3DPOOL_MANAGED, K_D3DFMT_A8R8G8B8, {3, 3, 3, 5}, false, 0, K_D3DERR_INVALIDCALL},
      {"negative", 0, K_D3DPOOL_MANAGED, K_D3DFMT_A8R8G8B8, {-1, 0, 2, 2}, false, 0, K_D3DERR_INVALIDCALL},
      {"DXT whole blocks", 0, K_D3DPOOL_MANAGED, K_D3DFMT_DXT1, {4, 8, 12, 16}, false, 0, K_D3D_OK},
      {"DXT half block", 0, K_D3DPOOL_MANAGED, K_D3DFMT_DXT5, {2, 0, 8, 4}, false, 0, K_D3DERR_INVALIDCALL},
      {"DXT ragged end", 0, K_D3DPOOL_MANAGED, K_D3DFMT_DXT3, {0, 0, 6, 4}, false, 0, K_D3DERR_INVALIDCALL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    K_IDirect3DTexture9* texture = nullptr;
    ASSERT_EQ(K_D3D_OK, device->CreateTexture(16, 16, 1, c.usage, c.format, c.pool, &texture, nullptr));
    K_D3DLOCKED_RECT locked{};
    // A null rectangle locks the whole level.
    EXPECT_EQ(c.expected, texture->LockRect(0, &locked, c.whole ? nullptr : &c.rect, c.flags));
    if (c.expected == K_D3D_OK) {
      EXPECT_NE(nullptr, locked.pBits);
      // A second lock is refused; after the unlock another is fine.
      K_D3DLOCKED_RECT again{};
      EXPECT_EQ(K_D3DERR_INVALIDCALL, texture->LockRect(0, &again, nullptr, 0));
      EXPECT_EQ(K_D3D_OK, texture->UnlockRect(0));
      EXPECT_EQ(K_D3D_OK, texture->LockRect(0, &again, nullptr, 0));
      EXPECT_EQ(K_D3D_OK, texture->UnlockRect(0));
    } else {
      // A refused lock leaves pBits null, and an unlock with no lock held is refused too.
      EXPECT_EQ(nullptr, locked.pBits);
      EXPECT_EQ(K_D3DERR_INVALIDCALL, texture->UnlockRect(0));
    }
    texture->Release();
  }
}

TEST_F(D3D9Test, ALockedRectangleAddressesTheLevelsLayout) {
  MakeDevice();
  // The rows trace the offset as top row times pitch plus left times bytes per texel. For A8R8G8B8
  // at width 10: pitch 40, and (3, 2) gives 80 + 12. For DXT1 at width 16: 4 blocks of 8 bytes
  // give pitch 32, and (4, 4) is block row 1, block 1. For DXT5 the blocks are 16 bytes: pitch 64,
  // and (8, 4) gives 64 + 32.
  struct Case {
    K_D3DFORMAT format;
    K_UINT width;
    K_RECT rect;
    int pitch;          // bytes from row to row (of blocks)
    std::ptrdiff_t at;  // offset of the rectangle from the level's start
  } cases[] = {
      {K_D3DFMT_A8R8G8B8, 10, {3, 2, 5, 4}, 40, 2 * 40 + 3 * 4},
      {K_D3DFMT_R5G6B5, 3, {1, 1, 2, 2}, 8, 8 + 2},  // rows rounded up to 4 bytes
      {K_D3DFMT_DXT1, 16, {4, 4, 8, 8}, 32, 32 + 8},
      {K_D3DFMT_DXT5, 16, {8, 4, 16, 8}, 64, 64 + 32},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    K_IDirect3DTexture9* texture = nullptr;
    ASSERT_EQ(K_D3D_OK, device->CreateTexture(c.width, 8, 1, 0, c.format, K_D3DPOOL_SYSTEMMEM, &texture, nullptr));
    K_D3DLOCKED_RECT whole{}, part{};
    ASSERT_EQ(K_D3D_OK, texture->LockRect(0, &whole, nullptr, 0));
    // Each lock is released before the next, because a second lock on a locked level is refused.
    texture->UnlockRect(0);
    ASSERT_EQ(K_D3D_OK, texture->LockRect(0, &part, &c.rect, 0));
    texture->UnlockRect(0);
    EXPECT_EQ(c.pitch, whole.Pitch);
    // The byte distance between the two locks' pointers is the rectangle's offset within the
    // level.
    EXPECT_EQ(c.at, static_cast<K_BYTE*>(part.pBits) - static_cast<K_BYTE*>(whole.pBits));
    texture->Release();
  }
}

TEST_F(D3D9Test, CreationRefusesBadSizesPoolsUsagesAndFormats) {
  MakeDevice();
  // Every row must be refused with D3DERR_INVALIDCALL and a null texture. An 8 by 8 texture has
  // four levels, so five is too many.
  struct Case {
    const char* name;
    K_UINT width, height, levels;
    K_DWORD usage;
    K_D3DFORMAT format;
    K_D3DPOOL pool;
  } cases[] = {
      {"zero width", 0, 8, 1, 0, K_D3DFMT_A8R8G8B8, K_D3DPOOL_MANAGED},
      {"too wide", 4097, 8, 1, 0, K_D3DFMT_A8R8G8B8, K_D3DPOOL_MANAGED},
      {"huge", 0x80000000u, 0x80000000u, 1, 0, K_D3DFMT_A8R8G8B8, K_D3DPOOL_MANAGED},
      {"too many levels", 8, 8, 5, 0, K_D3DFMT_A8R8G8B8, K_D3DPOOL_MANAGED},
      {"render target managed", 8, 8, 1, K_D3DUSAGE_RENDERTARGET, K_D3DFMT_A8R8G8B8, K_D3DPOOL_MANAGED},
      {"dynamic managed", 8, 8, 1, K_D3DUSAGE_DYNAMIC, K_D3DFMT_A8R8G8B8, K_D3DPOOL_MANAGED},
      {"depth texture", 8, 8, 1, K_D3DUSAGE_DEPTHSTENCIL, K_D3DFMT_D16, K_D3DPOOL_DEFAULT},
      {"unknown format", 8, 8, 1, 0, 12345, K_D3DPOOL_MANAGED},
      {"video texture", 8, 8, 1, 0, K_D3DFMT_YUY2, K_D3DPOOL_MANAGED},
      {"unknown pool", 8, 8, 1, 0, K_D3DFMT_A8R8G8B8, 7},
      {"generated mips below two levels", 8, 8, 2, K_D3DUSAGE_AUTOGENMIPMAP, K_D3DFMT_A8R8G8B8, K_D3DPOOL_DEFAULT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Preset to a non-null value, so each refusal must write nullptr.
    K_IDirect3DTexture9* texture = reinterpret_cast<K_IDirect3DTexture9*>(1);
    EXPECT_EQ(K_D3DERR_INVALIDCALL,
              device->CreateTexture(c.width, c.height, c.levels, c.usage, c.format, c.pool, &texture, nullptr));
    EXPECT_EQ(nullptr, texture);
  }
  // No refused creation left a reference on the device.
  EXPECT_EQ(1, Count(device));
  K_IDirect3DSurface9* surface = nullptr;
  // YV12 needs an even width.
  EXPECT_EQ(K_D3DERR_INVALIDCALL, device->CreateOffscreenPlainSurface(7, 8, K_D3DFMT_YV12, K_D3DPOOL_DEFAULT,
                                                                      &surface, nullptr));  // odd width
  EXPECT_EQ(K_D3DERR_INVALIDCALL, device->CreateOffscreenPlainSurface(8, 8, K_D3DFMT_A8R8G8B8, K_D3DPOOL_MANAGED,
                                                                      &surface, nullptr));
  EXPECT_EQ(K_D3DERR_INVALIDCALL, device->CreateRenderTarget(8, 8, K_D3DFMT_A8R8G8B8, K_D3DMULTISAMPLE_2_SAMPLES, 0,
                                                             K_FALSE, &surface, nullptr));  // no multisampling
  K_IDirect3DIndexBuffer9* indices = nullptr;
  // A zero length and a non-index format are both refused.
  EXPECT_EQ(K_D3DERR_INVALIDCALL,
            device->CreateIndexBuffer(0, 0, K_D3DFMT_INDEX16, K_D3DPOOL_MANAGED, &indices, nullptr));
  EXPECT_EQ(K_D3DERR_INVALIDCALL,
            device->CreateIndexBuffer(64, 0, K_D3DFMT_A8R8G8B8, K_D3DPOOL_MANAGED, &indices, nullptr));
}

TEST_F(D3D9Test, BuffersLockInsideTheirLength) {
  MakeDevice();
  K_IDirect3DVertexBuffer9* buffer = nullptr;
  ASSERT_EQ(K_D3D_OK, device->CreateVertexBuffer(64, K_D3DUSAGE_WRITEONLY, K_D3DFVF_XYZ, K_D3DPOOL_MANAGED, &buffer,
                                                 nullptr));
  // The rows are offset, size, flags and result. Offset 0 with size 0 locks the whole buffer. Any
  // lock that ends past 64 bytes is refused, including a size of 0xFFFFFFFF. DISCARD needs a
  // dynamic buffer.
  struct Case {
    K_UINT offset, size;
    K_DWORD flags;
    K_HRESULT expected;
  } cases[] = {{0, 0, 0, K_D3D_OK},          {60, 4, 0, K_D3D_OK},
               {64, 0, 0, K_D3D_OK},         {60, 8, 0, K_D3DERR_INVALIDCALL},
               {65, 0, 0, K_D3DERR_INVALIDCALL}, {0, 0xFFFFFFFFu, 0, K_D3DERR_INVALIDCALL},
               {0, 0, K_D3DLOCK_DISCARD, K_D3DERR_INVALIDCALL}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.offset << " " << c.size);
    // Preset to a non-null value, so a refused lock must write nullptr.
    void* data = reinterpret_cast<void*>(1);
    EXPECT_EQ(c.expected, buffer->Lock(c.offset, c.size, &data, c.flags));
    if (c.expected == K_D3D_OK) {
      EXPECT_EQ(K_D3D_OK, buffer->Unlock());
    }
    else EXPECT_EQ(nullptr, data);
  }
  // Every successful lock in the loop was unlocked, so nothing is locked now.
  EXPECT_EQ(K_D3DERR_INVALIDCALL, buffer->Unlock());
  K_D3DVERTEXBUFFER_DESC desc{};
  ASSERT_EQ(K_D3D_OK, buffer->GetDesc(&desc));
  EXPECT_EQ(64u, desc.Size);
  EXPECT_EQ(K_D3DFVF_XYZ, desc.FVF);
  buffer->Release();
}

// ---- copies, fills, clears ----

TEST_F(D3D9Test, CopiesMoveBytesBetweenPoolsAsDirect3DAllows) {
  MakeDevice();
  // Surfaces in three pools: system memory, a render target and a plain default-pool surface, plus
  // a system-memory surface to read back into.
  K_IDirect3DSurface9 *system = nullptr, *target = nullptr, *plain = nullptr, *readBack = nullptr;
  ASSERT_EQ(K_D3D_OK, device->CreateOffscreenPlainSurface(8, 8, K_D3DFMT_X8R8G8B8, K_D3DPOOL_SYSTEMMEM, &system,
                                                          nullptr));
  ASSERT_EQ(K_D3D_OK, device->CreateRenderTarget(8, 8, K_D3DFMT_X8R8G8B8, K_D3DMULTISAMPLE_NONE, 0, K_FALSE, &target,
                                                 nullptr));
  ASSERT_EQ(K_D3D_OK, device->CreateOffscreenPlainSurface(8, 8, K_D3DFMT_X8R8G8B8, K_D3DPOOL_DEFAULT, &plain,
                                                          nullptr));
  ASSERT_EQ(K_D3D_OK, device->CreateOffscreenPlainSurface(8, 8, K_D3DFMT_X8R8G8B8, K_D3DPOOL_SYSTEMMEM, &readBack,
                                                          nullptr));
  K_D3DLOCKED_RECT locked{};
  ASSERT_EQ(K_D3D_OK, system->LockRect(&locked, nullptr, 0));
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x)
      reinterpret_cast<K_DWORD*>(static_cast<K_BYTE*>(locked.pBits) + y * locked.Pitch)[x] = 0xFF000000u | (y << 8) | x;
  system->UnlockRect();

  // System memory into the default pool at a point, then back out of the render target.
  K_RECT part{2, 1, 6, 3};
  K_POINT at{1, 4};
  ASSERT_EQ(K_D3D_OK, device->ColorFill(target, nullptr, 0xFF112233u));
  ASSERT_EQ(K_D3D_OK, device->UpdateSurface(system, &part, target, &at));
  ASSERT_EQ(K_D3D_OK, device->GetRenderTargetData(target, readBack));
  EXPECT_EQ(0xFF000102u, Pixel(readBack, 1, 4));  // source (2, 1)
  EXPECT_EQ(0xFF000205u, Pixel(readBack, 4, 5));  // source (5, 2)
  EXPECT_EQ(0xFF112233u, Pixel(readBack, 5, 4));  // outside the copied rectangle
  EXPECT_EQ(0xFF112233u, Pixel(readBack, 1, 6));

  // Each refused call indexes surfaces[]: 0 system, 1 target, 2 plain, 3 readBack.
  struct Case {
    const char* name;
    K_HRESULT (*call)(K_IDirect3DDevice9*, K_IDirect3DSurface9**);
  } refused[] = {
      {"update into system memory", [](K_IDirect3DDevice9* d, K_IDirect3DSurface9** s) {
         return d->UpdateSurface(s[0], nullptr, s[3], nullptr); }},
      {"update from the default pool", [](K_IDirect3DDevice9* d, K_IDirect3DSurface9** s) {
         return d->UpdateSurface(s[2], nullptr, s[1], nullptr); }},
      {"update past the edge", [](K_IDirect3DDevice9* d, K_IDirect3DSurface9** s) {
         // At x 5, an 8-wide source runs 5 texels past the destination's edge.
         K_POINT p{5, 0};
         return d->UpdateSurface(s[0], nullptr, s[1], &p); }},
      {"read back a plain surface", [](K_IDirect3DDevice9* d, K_IDirect3DSurface9** s) {
         return d->GetRenderTargetData(s[2], s[3]); }},
      {"read back into the default pool", [](K_IDirect3DDevice9* d, K_IDirect3DSurface9** s) {
         return d->GetRenderTargetData(s[1], s[2]); }},
      {"fill system memory", [](K_IDirect3DDevice9* d, K_IDirect3DSurface9** s) {
         return d->ColorFill(s[0], nullptr, 0); }},
      {"fill outside", [](K_IDirect3DDevice9* d, K_IDirect3DSurface9** s) {
         // The right edge 9 lies past the 8-pixel surface.
         K_RECT r{4, 4, 9, 5};
         return d->ColorFill(s[1], &r, 0); }},
      {"stretch from system memory", [](K_IDirect3DDevice9* d, K_IDirect3DSurface9** s) {
         return d->StretchRect(s[0], nullptr, s[1], nullptr, K_D3DTEXF_NONE); }},
      {"stretch plain to plain scaled", [](K_IDirect3DDevice9* d, K_IDirect3DSurface9** s) {
         K_RECT r{0, 0, 4, 4};
         return d->StretchRect(s[2], nullptr, s[2], &r, K_D3DTEXF_NONE); }},
      {"stretch overlapping itself", [](K_IDirect3DDevice9* d, K_IDirect3DSurface9** s) {
         K_RECT a{0, 0, 4, 4}, b{2, 2, 6, 6};
         return d->StretchRect(s[1], &a, s[1], &b, K_D3DTEXF_NONE); }},
      {"stretch with an unknown filter", [](K_IDirect3DDevice9* d, K_IDirect3DSurface9** s) {
         return d->StretchRect(s[2], nullptr, s[1], nullptr, K_D3DTEXF_ANISOTROPIC); }},
      {"stretch null", [](K_IDirect3DDevice9* d, K_IDirect3DSurface9** s) {
         return d->StretchRect(nullptr, nullptr, s[1], nullptr, K_D3DTEXF_NONE); }},
  };
  K_IDirect3DSurface9* surfaces[] = {system, target, plain, readBack};
  // The target is read back before the refused calls, to give the picture they must leave alone.
  ASSERT_EQ(K_D3D_OK, device->GetRenderTargetData(target, readBack));
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(K_D3DERR_INVALIDCALL, c.call(device, surfaces));
  }
  // Nothing the refused calls aimed at changed.
  K_IDirect3DSurface9* again = nullptr;
  ASSERT_EQ(K_D3D_OK, device->CreateOffscreenPlainSurface(8, 8, K_D3DFMT_X8R8G8B8, K_D3DPOOL_SYSTEMMEM, &again,
                                                          nullptr));
  ASSERT_EQ(K_D3D_OK, device->GetRenderTargetData(target, again));
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) EXPECT_EQ(Pixel(readBack, x, y), Pixel(again, x, y));

  // A plain surface stretched onto a render target, scaled by the nearest pixel.
  ASSERT_EQ(K_D3D_OK, device->UpdateSurface(system, nullptr, plain, nullptr));
  K_RECT from{0, 0, 4, 4};
  // Four source pixels stretch over eight. Destination (1, 1) takes source (0, 0), which reads
  // 0xFF000000, and (7, 7) takes (3, 3), which reads 0xFF000303. The OR ignores the X8 byte.
  ASSERT_EQ(K_D3D_OK, device->StretchRect(plain, &from, target, nullptr, K_D3DTEXF_POINT));
  ASSERT_EQ(K_D3D_OK, device->GetRenderTargetData(target, again));
  EXPECT_EQ(0xFF000000u, Pixel(again, 1, 1) | 0xFF000000u);
  EXPECT_EQ(0xFF000303u, Pixel(again, 7, 7) | 0xFF000000u);
  for (K_IDirect3DSurface9* s : {system, target, plain, readBack, again}) s->Release();
}

TEST_F(D3D9Test, StretchRectTurnsVideoSurfacesIntoRgb) {
  MakeDevice();
  // Two pixels of each format: white (Y 235) then black (Y 16), no colour (U = V = 128).
  struct Case {
    K_D3DFORMAT format;
    std::vector<K_BYTE> bytes;  // the first row (for YV12: the Y row, then the planes follow)
  } cases[] = {{K_D3DFMT_YUY2, {235, 128, 16, 128}}, {K_D3DFMT_UYVY, {128, 235, 128, 16}},
               {K_D3DFMT_YV12, {235, 16}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    K_IDirect3DSurface9 *video = nullptr, *target = nullptr, *readBack = nullptr;
    ASSERT_EQ(K_D3D_OK, device->CreateOffscreenPlainSurface(2, 2, c.format, K_D3DPOOL_DEFAULT, &video, nullptr));
    K_D3DLOCKED_RECT locked{};
    ASSERT_EQ(K_D3D_OK, video->LockRect(&locked, nullptr, 0));
    auto* bits = static_cast<K_BYTE*>(locked.pBits);
    // The same bytes go into both rows, so reading row 1 also proves the rows are laid out by the
    // pitch.
    for (int row = 0; row < 2; ++row) std::memcpy(bits + row * locked.Pitch, c.bytes.data(), c.bytes.size());
    if (c.format == K_D3DFMT_YV12) {  // one V row, then one U row, at half the pitch
      bits[2 * locked.Pitch] = 128;
      bits[2 * locked.Pitch + locked.Pitch / 2] = 128;
    }
    video->UnlockRect();
    ASSERT_EQ(K_D3D_OK, device->CreateRenderTarget(2, 2, K_D3DFMT_X8R8G8B8, K_D3DMULTISAMPLE_NONE, 0, K_FALSE,
                                                   &target, nullptr));
    ASSERT_EQ(K_D3D_OK, device->CreateOffscreenPlainSurface(2, 2, K_D3DFMT_X8R8G8B8, K_D3DPOOL_SYSTEMMEM, &readBack,
                                                            nullptr));
    // The whole video surface is converted into the render target, which is then read back.
    EXPECT_EQ(K_D3D_OK, device->StretchRect(video, nullptr, target, nullptr, K_D3DTEXF_NONE));
    EXPECT_EQ(K_D3D_OK, device->GetRenderTargetData(target, readBack));
    EXPECT_EQ(0x00FFFFFFu, Pixel(readBack, 0, 1) & 0x00FFFFFFu);
    EXPECT_EQ(0x00000000u, Pixel(readBack, 1, 1) & 0x00FFFFFFu);
    for (K_IDirect3DSurface9* s : {video, target, readBack}) s->Release();
  }
}

TEST_F(D3D9Test, UpdateTextureCopiesTheMatchingLevels) {
  MakeDevice();
  K_IDirect3DTexture9 *source = nullptr, *destination = nullptr, *managed = nullptr;
  ASSERT_EQ(K_D3D_OK, device->CreateTexture(8, 8, 3, 0, K_D3DFMT_A8R8G8B8, K_D3DPOOL_SYSTEMMEM, &source, nullptr));
  // The destination starts at the source's second level (4x4), with two levels.
  ASSERT_EQ(K_D3D_OK, device->CreateTexture(4, 4, 2, K_D3DUSAGE_DYNAMIC, K_D3DFMT_A8R8G8B8, K_D3DPOOL_DEFAULT,
                                            &destination, nullptr));
  // Each source texel holds level << 24 | y << 8 | x, so a copied texel shows which source level
  // it came from.
  for (K_UINT level = 0; level < 3; ++level) {
    K_D3DLOCKED_RECT locked{};
    ASSERT_EQ(K_D3D_OK, source->LockRect(level, &locked, nullptr, 0));
    K_UINT size = 8u >> level;
    for (K_UINT y = 0; y < size; ++y)
      for (K_UINT x = 0; x < size; ++x)
        reinterpret_cast<K_DWORD*>(static_cast<K_BYTE*>(locked.pBits) + y * locked.Pitch)[x] =
            level << 24 | y << 8 | x;
    source->UnlockRect(level);
  }
  ASSERT_EQ(K_D3D_OK, device->UpdateTexture(source, destination));
  for (K_UINT level = 0; level < 2; ++level) {
    SCOPED_TRACE(level);
    K_D3DLOCKED_RECT locked{};
    ASSERT_EQ(K_D3D_OK, destination->LockRect(level, &locked, nullptr, K_D3DLOCK_READONLY));
    // Destination level n matches source level n + 1 by size, hence the (level + 1) << 24 in the
    // expected value.
    K_UINT size = 4u >> level;
    int wrong = 0;
    for (K_UINT y = 0; y < size; ++y)
      for (K_UINT x = 0; x < size; ++x)
        wrong += reinterpret_cast<K_DWORD*>(static_cast<K_BYTE*>(locked.pBits) + y * locked.Pitch)[x] !=
                 ((level + 1) << 24 | y << 8 | x);
    EXPECT_EQ(0, wrong);
    destination->UnlockRect(level);
  }
  // Pools the other way round, or a destination no source level matches, are refused.
  ASSERT_EQ(K_D3D_OK, device->CreateTexture(16, 16, 1, 0, K_D3DFMT_A8R8G8B8, K_D3DPOOL_MANAGED, &managed, nullptr));
  // A default-pool source and a managed destination are refused.
  EXPECT_EQ(K_D3DERR_INVALIDCALL, device->UpdateTexture(destination, source));
  EXPECT_EQ(K_D3DERR_INVALIDCALL, device->UpdateTexture(source, managed));
  K_IDirect3DTexture9* larger = nullptr;
  ASSERT_EQ(K_D3D_OK, device->CreateTexture(16, 16, 1, K_D3DUSAGE_DYNAMIC, K_D3DFMT_A8R8G8B8, K_D3DPOOL_DEFAULT,
                                            &larger, nullptr));
  // No level of the 8 by 8 source is 16 by 16.
  EXPECT_EQ(K_D3DERR_INVALIDCALL, device->UpdateTexture(source, larger));
  for (K_IDirect3DTexture9* t : {source, destination, managed, larger}) t->Release();
}

TEST_F(D3D9Test, ClearFillsRectanglesCutToTheViewportAndScissor) {
  MakeDevice();
  K_IDirect3DSurface9* back = BackBuffer();
  ASSERT_EQ(K_D3D_OK, device->Clear(0, nullptr, K_D3DCLEAR_TARGET, 0xFF000000u, 1.0f, 0));
  // The viewport covers x 4 to 23 and y 4 to 13.
  K_D3DVIEWPORT9 viewport{4, 4, 20, 10, 0.0f, 1.0f};
  ASSERT_EQ(K_D3D_OK, device->SetViewport(&viewport));
  // Cut to the viewport: the first rectangle becomes x 4 to 7, y 4 to 7; the second misses it; the
  // third becomes x 20 to 23, y 10 to 11.
  K_RECT rects[] = {{0, 0, 8, 8}, {30, 30, 40, 40}, {20, 10, 30, 12}};
  ASSERT_EQ(K_D3D_OK, device->Clear(3, rects, K_D3DCLEAR_TARGET, 0xFF00FF00u, 1.0f, 0));
  // Model: a pixel is green when it lies in a rectangle and in the viewport.
  int wrong = 0;
  for (int y = 0; y < static_cast<int>(kHeight); ++y)
    for (int x = 0; x < static_cast<int>(kWidth); ++x) {
      bool inViewport = x >= 4 && x < 24 && y >= 4 && y < 14;
      bool inRect = false;
      for (const K_RECT& r : rects) inRect |= x >= r.left && x < r.right && y >= r.top && y < r.bottom;
      // The OR with 0xFF000000 ignores the back buffer's unused top byte.
      wrong += (inViewport && inRect ? 0xFF00FF00u : 0xFF000000u) != (Pixel(back, x, y) | 0xFF000000u);
    }
  EXPECT_EQ(0, wrong);
  // With the scissor test the whole-viewport clear is cut again.
  K_RECT scissor{10, 5, 12, 7};
  ASSERT_EQ(K_D3D_OK, device->SetScissorRect(&scissor));
  ASSERT_EQ(K_D3D_OK, device->SetRenderState(K_D3DRS_SCISSORTESTENABLE, K_TRUE));
  ASSERT_EQ(K_D3D_OK, device->Clear(0, nullptr, K_D3DCLEAR_TARGET, 0xFFFF0000u, 1.0f, 0));
  EXPECT_EQ(0xFFFF0000u, Pixel(back, 10, 5) | 0xFF000000u);
  EXPECT_EQ(0xFFFF0000u, Pixel(back, 11, 6) | 0xFF000000u);
  // (12, 6) lies just past the scissor and in none of the green rectangles, so it stays black. (5,
  // 5) is in the first green rectangle and outside the scissor.
  EXPECT_EQ(0xFF000000u, Pixel(back, 12, 6) | 0xFF000000u);
  EXPECT_EQ(0xFF00FF00u, Pixel(back, 5, 5) | 0xFF000000u);
  // Bad clears change nothing.
  EXPECT_EQ(K_D3DERR_INVALIDCALL, device->Clear(1, nullptr, K_D3DCLEAR_TARGET, 0, 1.0f, 0));
  EXPECT_EQ(K_D3DERR_INVALIDCALL, device->Clear(0, nullptr, K_D3DCLEAR_ZBUFFER, 0, 1.0f, 0));  // no depth
  EXPECT_EQ(K_D3DERR_INVALIDCALL, device->Clear(0, nullptr, K_D3DCLEAR_STENCIL, 0, 1.0f, 0));
  EXPECT_EQ(0xFFFF0000u, Pixel(back, 10, 5) | 0xFF000000u);
  back->Release();
}

TEST_F(D3D9Test, ViewportsMustLieInsideTheTargetAndANewTargetResetsThem) {
  MakeDevice();
  struct Case {
    K_D3DVIEWPORT9 viewport;
    K_HRESULT expected;
  } cases[] = {{{0, 0, kWidth, kHeight, 0.0f, 1.0f}, K_D3D_OK},
               {{1, 0, kWidth, kHeight, 0.0f, 1.0f}, K_D3DERR_INVALIDCALL},
               {{0, 0, 0, 4, 0.0f, 1.0f}, K_D3DERR_INVALIDCALL},
               {{0xFFFFFFF0u, 0, 32, 4, 0.0f, 1.0f}, K_D3DERR_INVALIDCALL},
               {{0, 0, 4, 4, 0.0f, 2.0f}, K_D3DERR_INVALIDCALL},
               {{2, 3, 4, 5, 0.25f, 0.5f}, K_D3D_OK}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.viewport.X);
    EXPECT_EQ(c.expected, device->SetViewport(&c.viewport));
  }
  K_D3DVIEWPORT9 got{};
  // The last accepted viewport is the one in force, with X 2 and MaxZ 0.5.
  ASSERT_EQ(K_D3D_OK, device->GetViewport(&got));
  EXPECT_EQ(2u, got.X);
  EXPECT_EQ(0.5f, got.MaxZ);
  K_IDirect3DSurface9* target = nullptr;
  ASSERT_EQ(K_D3D_OK, device->CreateRenderTarget(16, 8, K_D3DFMT_A8R8G8B8, K_D3DMULTISAMPLE_NONE, 0, K_FALSE, &target,
                                                 nullptr));
  // A new render target resets the viewport and scissor to its own 16 by 8 size.
  ASSERT_EQ(K_D3D_OK, device->SetRenderTarget(0, target));
  ASSERT_EQ(K_D3D_OK, device->GetViewport(&got));
  EXPECT_EQ(16u, got.Width);
  EXPECT_EQ(8u, got.Height);
  EXPECT_EQ(0u, got.X);
  K_RECT scissor{};
  ASSERT_EQ(K_D3D_OK, device->GetScissorRect(&scissor));
  EXPECT_EQ(16, scissor.right);
  // Target 0 cannot be unset, and index 1 is past the single render target.
  EXPECT_EQ(K_D3DERR_INVALIDCALL, device->SetRenderTarget(0, nullptr));
  EXPECT_EQ(K_D3DERR_INVALIDCALL, device->SetRenderTarget(1, target));  // one render target
  target->Release();
}

// ---- state ----

TEST_F(D3D9Test, StatesAreStoredAndRefusedOutsideTheirTables) {
  MakeDevice();
  // Each row sets 0x1234 through one index and reads it back. A refused set and get must leave the
  // value 0. The rows probe just past each table: render states 0 and 210, stage 8, stage state
  // 12, sampler 16 and sampler state 14.
  struct Case {
    const char* name;
    K_HRESULT (*set)(K_IDirect3DDevice9*, K_DWORD);
    K_HRESULT (*get)(K_IDirect3DDevice9*, K_DWORD*);
    K_HRESULT expected;
  } cases[] = {
      {"render state", [](K_IDirect3DDevice9* d, K_DWORD v) { return d->SetRenderState(K_D3DRS_ZFUNC, v); },
       [](K_IDirect3DDevice9* d, K_DWORD* v) { return d->GetRenderState(K_D3DRS_ZFUNC, v); }, K_D3D_OK},
      {"render state 0", [](K_IDirect3DDevice9* d, K_DWORD v) { return d->SetRenderState(0, v); },
       [](K_IDirect3DDevice9* d, K_DWORD* v) { return d->GetRenderState(0, v); }, K_D3DERR_INVALIDCALL},
      {"render state 210", [](K_IDirect3DDevice9* d, K_DWORD v) { return d->SetRenderState(210, v); },
       [](K_IDirect3DDevice9* d, K_DWORD* v) { return d->GetRenderState(210, v); }, K_D3DERR_INVALIDCALL},
      {"stage 7", [](K_IDirect3DDevice9* d, K_DWORD v) { return d->SetTextureStageState(7, K_D3DTSS_COLORARG0, v); },
       [](K_IDirect3DDevice9* d, K_DWORD* v) { return d->GetTextureStageState(7, K_D3DTSS_COLORARG0, v); },
       K_D3D_OK},
      {"stage 8", [](K_IDirect3DDevice9* d, K_DWORD v) { return d->SetTextureStageState(8, K_D3DTSS_COLOROP, v); },
       [](K_IDirect3DDevice9* d, K_DWORD* v) { return d->GetTextureStageState(8, K_D3DTSS_COLOROP, v); },
       K_D3DERR_INVALIDCALL},
      {"stage state 12", [](K_IDirect3DDevice9* d, K_DWORD v) { return d->SetTextureStageState(0, 12, v); },
       [](K_IDirect3DDevice9* d, K_DWORD* v) { return d->GetTextureStageState(0, 12, v); }, K_D3DERR_INVALIDCALL},
      {"sampler 15", [](K_IDirect3DDevice9* d, K_DWORD v) { return d->SetSamplerState(15, K_D3DSAMP_ADDRESSW, v); },
       [](K_IDirect3DDevice9* d, K_DWORD* v) { return d->GetSamplerState(15, K_D3DSAMP_ADDRESSW, v); }, K_D3D_OK},
      {"sampler 16", [](K_IDirect3DDevice9* d, K_DWORD v) { return d->SetSamplerState(16, K_D3DSAMP_ADDRESSU, v); },
       [](K_IDirect3DDevice9* d, K_DWORD* v) { return d->GetSamplerState(16, K_D3DSAMP_ADDRESSU, v); },
       K_D3DERR_INVALIDCALL},
      {"sampler state 14", [](K_IDirect3DDevice9* d, K_DWORD v) { return d->SetSamplerState(0, 14, v); },
       [](K_IDirect3DDevice9* d, K_DWORD* v) { return d->GetSamplerState(0, 14, v); }, K_D3DERR_INVALIDCALL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.expected, c.set(device, 0x1234));
    K_DWORD value = 0;
    EXPECT_EQ(c.expected, c.get(device, &value));
    EXPECT_EQ(c.expected == K_D3D_OK ? 0x1234u : 0u, value);
  }
  // Defaults a new device reports.
  K_DWORD value = 0;
  ASSERT_EQ(K_D3D_OK, device->GetRenderState(K_D3DRS_CULLMODE, &value));
  EXPECT_EQ(K_D3DCULL_CCW, value);
  ASSERT_EQ(K_D3D_OK, device->GetRenderState(K_D3DRS_ZENABLE, &value));
  EXPECT_EQ(K_D3DZB_FALSE, value);  // no automatic depth surface
  ASSERT_EQ(K_D3D_OK, device->GetTextureStageState(0, K_D3DTSS_COLOROP, &value));
  EXPECT_EQ(K_D3DTOP_MODULATE, value);
  ASSERT_EQ(K_D3D_OK, device->GetTextureStageState(1, K_D3DTSS_COLOROP, &value));
  EXPECT_EQ(K_D3DTOP_DISABLE, value);
  ASSERT_EQ(K_D3D_OK, device->GetSamplerState(3, K_D3DSAMP_ADDRESSU, &value));
  EXPECT_EQ(K_D3DTADDRESS_WRAP, value);
}

TEST_F(D3D9Test, TransformsLightsAndMaterialRoundTrip) {
  MakeDevice();
  K_D3DMATRIX m{};
  // Entries 1 to 16 make every element distinct, so a transposed or partial copy would fail the
  // memcmp.
  for (int i = 0; i < 16; ++i) m.m[i / 4][i % 4] = static_cast<float>(i + 1);
  for (K_D3DTRANSFORMSTATETYPE t : {K_D3DTS_WORLD, K_D3DTS_VIEW, K_D3DTS_PROJECTION, K_D3DTS_TEXTURE7}) {
    SCOPED_TRACE(t);
    ASSERT_EQ(K_D3D_OK, device->SetTransform(t, &m));
    K_D3DMATRIX got{};
    ASSERT_EQ(K_D3D_OK, device->GetTransform(t, &got));
    EXPECT_EQ(0, std::memcmp(&m, &got, sizeof m));
  }
  // 4 is not an accepted transform type, while TEXTURE7 was.
  EXPECT_EQ(K_D3DERR_INVALIDCALL, device->SetTransform(4, &m));

  K_D3DLIGHT9 light{};
  light.Type = K_D3DLIGHT_POINT;
  light.Range = 10.0f;
  light.Diffuse = K_D3DCOLORVALUE{1.0f, 0.5f, 0.25f, 1.0f};
  // Light indices may be sparse. Setting a light leaves it disabled.
  ASSERT_EQ(K_D3D_OK, device->SetLight(100, &light));
  K_D3DLIGHT9 got{};
  ASSERT_EQ(K_D3D_OK, device->GetLight(100, &got));
  EXPECT_EQ(0.5f, got.Diffuse.g);
  K_BOOL on = K_TRUE;
  ASSERT_EQ(K_D3D_OK, device->GetLightEnable(100, &on));
  EXPECT_EQ(K_FALSE, on);
  // Index 7 has never been set, so it cannot be read yet.
  EXPECT_EQ(K_D3DERR_INVALIDCALL, device->GetLight(7, &got));
  // Enabling a light never set makes the default directional light.
  ASSERT_EQ(K_D3D_OK, device->LightEnable(7, K_TRUE));
  ASSERT_EQ(K_D3D_OK, device->GetLight(7, &got));
  EXPECT_EQ(K_D3DLIGHT_DIRECTIONAL, got.Type);
  EXPECT_EQ(1.0f, got.Direction.z);
  // At most eight at once.
  for (K_DWORD i = 0; i < 7; ++i) ASSERT_EQ(K_D3D_OK, device->LightEnable(i, K_TRUE));
  // Indices 0 to 7 are on, so 100 would be the ninth.
  EXPECT_EQ(K_D3DERR_INVALIDCALL, device->LightEnable(100, K_TRUE));
  EXPECT_EQ(K_D3D_OK, device->LightEnable(3, K_TRUE));  // already on
  // The light struct was zero-initialised, so its direction is zero.
  light.Type = K_D3DLIGHT_DIRECTIONAL;  // with no direction
  EXPECT_EQ(K_D3DERR_INVALIDCALL, device->SetLight(1, &light));

  K_D3DMATERIAL9 material{};
  material.Power = 12.0f;
  material.Emissive.b = 0.75f;
  ASSERT_EQ(K_D3D_OK, device->SetMaterial(&material));
  K_D3DMATERIAL9 back{};
  ASSERT_EQ(K_D3D_OK, device->GetMaterial(&back));
  EXPECT_EQ(0, std::memcmp(&material, &back, sizeof material));
}

TEST_F(D3D9Test, FvfAndDeclarationReplaceEachOther) {
  MakeDevice();
  const K_D3DVERTEXELEMENT9 elements[] = {{0, 0, K_D3DDECLTYPE_FLOAT3, 0, K_D3DDECLUSAGE_POSITION, 0},
                                          {0, 12, K_D3DDECLTYPE_D3DCOLOR, 0, K_D3DDECLUSAGE_COLOR, 0},
                                          K_D3DDECL_END};
  K_IDirect3DVertexDeclaration9* declaration = nullptr;
  ASSERT_EQ(K_D3D_OK, device->CreateVertexDeclaration(elements, &declaration));
  K_UINT count = 0;
  // A null array asks only for the count, which includes the end marker: 3.
  ASSERT_EQ(K_D3D_OK, declaration->GetDeclaration(nullptr, &count));
  EXPECT_EQ(3u, count);
  K_D3DVERTEXELEMENT9 copy[3];
  ASSERT_EQ(K_D3D_OK, declaration->GetDeclaration(copy, &count));
  EXPECT_EQ(0, std::memcmp(elements, copy, sizeof copy));

  ASSERT_EQ(K_D3D_OK, device->SetFVF(K_D3DFVF_XYZRHW | K_D3DFVF_DIFFUSE));
  // Binding a declaration clears the FVF to 0, and setting an FVF later clears the declaration to
  // null.
  ASSERT_EQ(K_D3D_OK, device->SetVertexDeclaration(declaration));
  K_DWORD fvf = 1;
  ASSERT_EQ(K_D3D_OK, device->GetFVF(&fvf));
  EXPECT_EQ(0u, fvf);
  K_IDirect3DVertexDeclaration9* bound = nullptr;
  ASSERT_EQ(K_D3D_OK, device->GetVertexDeclaration(&bound));
  EXPECT_EQ(declaration, bound);
  bound->Release();
  ASSERT_EQ(K_D3D_OK, device->SetFVF(K_D3DFVF_XYZ));
  ASSERT_EQ(K_D3D_OK, device->GetVertexDeclaration(&bound));
  EXPECT_EQ(nullptr, bound);
  ASSERT_EQ(K_D3D_OK, device->GetFVF(&fvf));
  EXPECT_EQ(K_D3DFVF_XYZ, fvf);
  declaration->Release();

  struct Case {
    const char* name;
    K_D3DVERTEXELEMENT9 first;
  } bad[] = {{"unaligned", {0, 2, K_D3DDECLTYPE_FLOAT3, 0, K_D3DDECLUSAGE_POSITION, 0}},
             {"unknown type", {0, 0, 40, 0, K_D3DDECLUSAGE_POSITION, 0}},
             {"unknown usage", {0, 0, K_D3DDECLTYPE_FLOAT3, 0, 30, 0}},
             {"twice", {0, 16, K_D3DDECLTYPE_D3DCOLOR, 0, K_D3DDECLUSAGE_COLOR, 0}}};
  for (const Case& c : bad) {
    SCOPED_TRACE(c.name);
    const K_D3DVERTEXELEMENT9 list[] = {c.first, {0, 12, K_D3DDECLTYPE_D3DCOLOR, 0, K_D3DDECLUSAGE_COLOR, 0},
                                        K_D3DDECL_END};
    K_IDirect3DVertexDeclaration9* made = nullptr;
    EXPECT_EQ(K_D3DERR_INVALIDCALL, device->CreateVertexDeclaration(list, &made));
    EXPECT_EQ(nullptr, made);
  }
  const K_D3DVERTEXELEMENT9 empty[] = {K_D3DDECL_END};
  K_IDirect3DVertexDeclaration9* made = nullptr;
  // A list holding only the end marker declares nothing and is refused.
  EXPECT_EQ(K_D3DERR_INVALIDCALL, device->CreateVertexDeclaration(empty, &made));
}

// ---- drawing ----

struct ScreenVertex {
  // Matches XYZRHW | DIFFUSE: a screen position with rhw, then the colour, 20 bytes in all.
  float x, y, z, rhw;
  K_DWORD colour;
};

TEST_F(D3D9Test, DrawsNeedAScenePrimitivesAndVerticesAndReachTheTarget) {
  MakeDevice();
  ASSERT_EQ(K_D3D_OK, device->Clear(0, nullptr, K_D3DCLEAR_TARGET, 0xFF000000u, 1.0f, 0));
  ASSERT_EQ(K_D3D_OK, device->SetFVF(K_D3DFVF_XYZRHW | K_D3DFVF_DIFFUSE));
  ASSERT_EQ(K_D3D_OK, device->SetRenderState(K_D3DRS_CULLMODE, K_D3DCULL_NONE));
  // Stage 0 outputs the vertex colour, so no texture is needed.
  ASSERT_EQ(K_D3D_OK, device->SetTextureStageState(0, K_D3DTSS_COLOROP, K_D3DTOP_SELECTARG1));
  ASSERT_EQ(K_D3D_OK, device->SetTextureStageState(0, K_D3DTSS_COLORARG1, K_D3DTA_DIFFUSE));
  // A quad over pixels 10..19 x 4..7 (pixel centres at integers).
  const ScreenVertex quad[] = {{9.5f, 3.5f, 0, 1, 0xFFFF8000u}, {19.5f, 3.5f, 0, 1, 0xFFFF8000u},
                               {9.5f, 7.5f, 0, 1, 0xFFFF8000u}, {19.5f, 7.5f, 0, 1, 0xFFFF8000u}};
  // Drawing outside a scene is refused, and so is a second BeginScene.
  EXPECT_EQ(K_D3DERR_INVALIDCALL, device->DrawPrimitiveUP(K_D3DPT_TRIANGLESTRIP, 2, quad, sizeof(ScreenVertex)));
  ASSERT_EQ(K_D3D_OK, device->BeginScene());
  EXPECT_EQ(K_D3DERR_INVALIDCALL, device->BeginScene());
  struct Case {
    const char* name;
    K_D3DPRIMITIVETYPE type;
    K_UINT count;
    const void* vertices;
    K_UINT stride;
  } refused[] = {{"no primitives", K_D3DPT_TRIANGLESTRIP, 0, quad, sizeof(ScreenVertex)},
                 {"over the caps", K_D3DPT_TRIANGLESTRIP, 0x100000, quad, sizeof(ScreenVertex)},
                 {"no vertices", K_D3DPT_TRIANGLESTRIP, 2, nullptr, sizeof(ScreenVertex)},
                 {"no stride", K_D3DPT_TRIANGLESTRIP, 2, quad, 0},
                 {"unknown type", 9, 2, quad, sizeof(ScreenVertex)}};
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(K_D3DERR_INVALIDCALL, device->DrawPrimitiveUP(c.type, c.count, c.vertices, c.stride));
  }
  // Index 9 lies past the 4 vertices that NumVertices allows.
  const K_WORD outside[] = {0, 1, 2, 2, 1, 9};
  EXPECT_EQ(K_D3DERR_INVALIDCALL, device->DrawIndexedPrimitiveUP(K_D3DPT_TRIANGLELIST, 0, 4, 2, outside,
                                                                 K_D3DFMT_INDEX16, quad, sizeof(ScreenVertex)));
  K_IDirect3DSurface9* back = BackBuffer();
  EXPECT_EQ(0xFF000000u, Pixel(back, 12, 5) | 0xFF000000u);  // the refused draws drew nothing
  const K_WORD indices[] = {0, 1, 2, 2, 1, 3};
  ASSERT_EQ(K_D3D_OK, device->DrawIndexedPrimitiveUP(K_D3DPT_TRIANGLELIST, 0, 4, 2, indices, K_D3DFMT_INDEX16, quad,
                                                     sizeof(ScreenVertex)));
  ASSERT_EQ(K_D3D_OK, device->EndScene());
  int wrong = 0;
  // Checks a margin of two pixels around the quad as well, so a quad that bled over its edges
  // would count as wrong.
  for (int y = 2; y < 10; ++y)
    for (int x = 8; x < 22; ++x) {
      bool inside = x >= 10 && x < 20 && y >= 4 && y < 8;
      wrong += (inside ? 0xFFFF8000u : 0xFF000000u) != (Pixel(back, x, y) | 0xFF000000u);
    }
  EXPECT_EQ(0, wrong);
  back->Release();
}

TEST_F(D3D9Test, BandThreadsAreSetByTheTestCall) {
  for (unsigned n : {1u, 3u, 8u}) {
    K_TestD3D9SetBandThreads(n);
    EXPECT_EQ(n, K_D3D9GetPipelineThreads());
  }
}

// ---- present ----

TEST_F(D3D9Test, PresentPutsExactlyTheBackBufferIntoTheWindowPicture) {
  MakeDevice();
  K_IDirect3DSurface9* back = BackBuffer();
  K_D3DLOCKED_RECT locked{};
  ASSERT_EQ(K_D3D_OK, back->LockRect(&locked, nullptr, 0));
  for (K_UINT y = 0; y < kHeight; ++y)
    for (K_UINT x = 0; x < kWidth; ++x)
      reinterpret_cast<K_DWORD*>(static_cast<K_BYTE*>(locked.pBits) + y * locked.Pitch)[x] =
          0xFF000000u | (y * 5) << 16 | (x * 3) << 8 | ((x ^ y) & 0xFF);
  back->UnlockRect();

  struct Case {
    const char* name;
    bool rects;
    K_RECT source, dest;
  } cases[] = {{"whole", false, {}, {}},
               {"a quarter doubled", true, {8, 4, 40, 28}, {0, 0, static_cast<K_LONG>(kWidth),
                                                            static_cast<K_LONG>(kHeight)}},
               {"shrunk into a corner", true, {0, 0, static_cast<K_LONG>(kWidth), static_cast<K_LONG>(kHeight)},
                {4, 6, 20, 30}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(K_D3D_OK, device->Present(c.rects ? &c.source : nullptr, c.rects ? &c.dest : nullptr, nullptr,
                                        nullptr));
    int width = 0, height = 0;
    std::vector<std::uint32_t> picture;
    EXPECT_TRUE(KWindowTest_ReadPresented(window, &width, &height, &picture));
    EXPECT_EQ(static_cast<int>(kWidth), width);
    EXPECT_EQ(static_cast<int>(kHeight), height);
    // A picture of the wrong size has already failed the checks above. Skipping it keeps the index
    // inside the vector.
    if (picture.size() != static_cast<std::size_t>(kWidth) * kHeight) continue;
    int wrong = 0;
    K_RECT s = c.rects ? c.source : K_RECT{0, 0, static_cast<K_LONG>(kWidth), static_cast<K_LONG>(kHeight)};
    K_RECT d = c.rects ? c.dest : s;
    for (int y = d.top; y < d.bottom; ++y)
      for (int x = d.left; x < d.right; ++x) {
        // Nearest-pixel model: in "a quarter doubled", destination x 5 takes source 8 + 5 * 32 /
        // 64 = 10.
        int sx = s.left + (x - d.left) * (s.right - s.left) / (d.right - d.left);
        int sy = s.top + (y - d.top) * (s.bottom - s.top) / (d.bottom - d.top);
        wrong += Pixel(back, sx, sy) != picture[static_cast<std::size_t>(y) * kWidth + x];
      }
    EXPECT_EQ(0, wrong);
  }
  back->Release();
}

// A 16-bit back buffer reaches the window with each 5- and 6-bit field widened by repeating its top bits, for every
// pixel value, whole and stretched.
TEST_F(D3D9Test, PresentWidensA16BitBackBuffer) {
  // A 16-bit back buffer with the copy swap effect.
  K_D3DPRESENT_PARAMETERS p = Windowed();
  p.BackBufferFormat = K_D3DFMT_R5G6B5;
  p.SwapEffect = K_D3DSWAPEFFECT_COPY;
  MakeDevice(p);
  K_IDirect3DSurface9* back = BackBuffer();
  auto widened = [](K_DWORD v) {
    // Widening repeats the top bits: red 31 becomes 248 | 7 = 255, and red 16 becomes 128 | 4 =
    // 132. Green's six bits use << 2 and >> 4.
    K_DWORD r = v >> 11, g = (v >> 5) & 0x3F, b = v & 0x1F;
    return 0xFF000000u | ((r << 3) | (r >> 2)) << 16 | ((g << 2) | (g >> 4)) << 8 | ((b << 3) | (b >> 2));
  };
  // Each pass writes 64 * 48 = 3072 consecutive values, so 22 passes cover all 65536. The last
  // pass runs over, and the K_BYTE writes and the & 0xFFFF in the expected value both wrap it.
  for (K_DWORD first = 0; first < 65536; first += kWidth * kHeight) {
    SCOPED_TRACE(first);
    K_D3DLOCKED_RECT locked{};
    ASSERT_EQ(K_D3D_OK, back->LockRect(&locked, nullptr, 0));
    for (K_UINT y = 0; y < kHeight; ++y)
      for (K_UINT x = 0; x < kWidth; ++x) {
        const K_DWORD v = first + y * kWidth + x;
        // Each pixel is written low byte first.
        K_BYTE* at = static_cast<K_BYTE*>(locked.pBits) + y * locked.Pitch + 2 * x;
        at[0] = K_BYTE(v);
        at[1] = K_BYTE(v >> 8);
      }
    back->UnlockRect();
    for (bool stretched : {false, true}) {
      // The left half stretched to full width, so destination x takes source x / 2.
      const K_RECT source = {0, 0, static_cast<K_LONG>(kWidth / 2), static_cast<K_LONG>(kHeight)};
      ASSERT_EQ(K_D3D_OK, device->Present(stretched ? &source : nullptr, nullptr, nullptr, nullptr));
      int width = 0, height = 0;
      std::vector<std::uint32_t> picture;
      ASSERT_TRUE(KWindowTest_ReadPresented(window, &width, &height, &picture));
      ASSERT_EQ(static_cast<std::size_t>(kWidth) * kHeight, picture.size());
      int wrong = 0;
      for (K_UINT y = 0; y < kHeight; ++y)
        for (K_UINT x = 0; x < kWidth; ++x)
          wrong += widened((first + y * kWidth + (stretched ? x / 2 : x)) & 0xFFFF) != picture[y * kWidth + x];
      EXPECT_EQ(0, wrong) << (stretched ? "stretched" : "whole");
    }
  }
  back->Release();
}

// Presents at an interval queue their frames one a blank: a present returns at once while no more than the maximum
// frame latency of frames wait (3 unless an extended device sets another), and otherwise waits one blank.
TEST_F(D3D9Test, PresentsAtAnIntervalWaitOnlyOnceTheFrameQueueIsFull) {
  K_LARGE_INTEGER frequency{};
  K_QueryPerformanceFrequency(&frequency);
  // The performance counter converted into 60 Hz blanks, so a difference counts the blanks that
  // passed.
  auto blank = [&] {
    K_LARGE_INTEGER now{};
    K_QueryPerformanceCounter(&now);
    return now.QuadPart * 60 / frequency.QuadPart;
  };
  struct Case {
    K_UINT interval;
    K_UINT latency;  // 0: the device's default
    int presents;
    long long blanks;
  } cases[] = {{K_D3DPRESENT_INTERVAL_ONE, 0, 5, 2},       {K_D3DPRESENT_INTERVAL_DEFAULT, 0, 3, 0},
               {K_D3DPRESENT_INTERVAL_IMMEDIATE, 0, 4, 0}, {K_D3DPRESENT_INTERVAL_ONE, 1, 5, 4},
               {K_D3DPRESENT_INTERVAL_ONE, 2, 2, 0}};
  for (const Case& c : cases) {
    // The key identifies the case, for example 101 for interval ONE with latency 1.
    SCOPED_TRACE(c.interval * 100 + c.latency);
    K_D3DPRESENT_PARAMETERS p = Windowed();
    p.PresentationInterval = c.interval;
    if (c.latency == 0) {
      MakeDevice(p);
    } else {
      MakeExDevice(p);
      ASSERT_EQ(K_D3D_OK, static_cast<K_IDirect3DDevice9Ex*>(device)->SetMaximumFrameLatency(c.latency));
    }
    long long before = blank();
    for (int i = 0; i < c.presents; ++i) ASSERT_EQ(K_D3D_OK, device->Present(nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(c.blanks, blank() - before);
    if (c.interval == K_D3DPRESENT_INTERVAL_ONE && c.latency == 0) {
      // Once the frames waiting have been shown, the queue takes three again without a wait.
      K_TestAdvanceClock(100);
      before = blank();
      for (int i = 0; i < 3; ++i) ASSERT_EQ(K_D3D_OK, device->Present(nullptr, nullptr, nullptr, nullptr));
      EXPECT_EQ(0, blank() - before);
      // A clock set back leaves no frame waiting for hundreds of blanks: the queue starts again.
      K_TestSetPerformanceCounter(1000);
      before = blank();
      for (int i = 0; i < 4; ++i) ASSERT_EQ(K_D3D_OK, device->Present(nullptr, nullptr, nullptr, nullptr));
      // Three presents go through at once, and the fourth waits one blank.
      EXPECT_EQ(1, blank() - before);
    }
    // The objects are released and nulled in each case, because the next case and TearDown need
    // both pointers null. MakeExDevice requires that.
    device->Release();
    device = nullptr;
    d3d->Release();
    d3d = nullptr;
  }
  // The cases left the layer on the Ex profile with changed latencies, so it is reset.
  K_TestD3D9Reset();
}

TEST_F(D3D9Test, AMinimisedWindowShowsNothing) {
  MakeDevice();
  K_ShowWindow(window, K_SW_MINIMIZE);
  int width = 0, height = 0;
  std::vector<std::uint32_t> picture;
  // Records what the window showed before, to compare after the present.
  bool before = KWindowTest_ReadPresented(window, &width, &height, &picture);
  std::size_t shown = picture.size();
  ASSERT_EQ(K_D3D_OK, device->Clear(0, nullptr, K_D3DCLEAR_TARGET, 0xFF123456u, 1.0f, 0));
  ASSERT_EQ(K_D3D_OK, device->Present(nullptr, nullptr, nullptr, nullptr));
  picture.clear();
  EXPECT_EQ(before, KWindowTest_ReadPresented(window, &width, &height, &picture));
  EXPECT_EQ(shown, picture.size());
  // The cleared colour must not have reached the window.
  for (std::uint32_t pixel : picture) EXPECT_NE(0xFF123456u, pixel | 0xFF000000u);
}

TEST_F(D3D9Test, TheBackBufferLocksOnlyWithTheLockableFlag) {
  for (K_DWORD flags : {0u, K_D3DPRESENTFLAG_LOCKABLE_BACKBUFFER}) {
    SCOPED_TRACE(flags);
    K_D3DPRESENT_PARAMETERS p = Windowed();
    p.Flags = flags;
    // The device from the first round was released, and MakeDevice reuses the fixture's Direct3D
    // object.
    MakeDevice(p);
    K_IDirect3DSurface9* back = BackBuffer();
    K_D3DLOCKED_RECT locked{};
    EXPECT_EQ(flags != 0 ? K_D3D_OK : K_D3DERR_INVALIDCALL, back->LockRect(&locked, nullptr, 0));
    if (flags != 0) back->UnlockRect();
    // Dialogs over a full-screen device need a lockable back buffer too.
    EXPECT_EQ(flags != 0 ? K_D3D_OK : K_D3DERR_INVALIDCALL, device->SetDialogBoxMode(K_TRUE));
    back->Release();
    EXPECT_EQ(0u, device->Release());
    device = nullptr;
  }
}

TEST_F(D3D9Test, PresentRectanglesNeedTheCopySwapEffect) {
  K_D3DPRESENT_PARAMETERS p = Windowed();
  p.SwapEffect = K_D3DSWAPEFFECT_DISCARD;
  MakeDevice(p);
  K_RECT r{0, 0, 4, 4};
  // A source rectangle with DISCARD is refused, while a plain present passes.
  EXPECT_EQ(K_D3DERR_INVALIDCALL, device->Present(&r, nullptr, nullptr, nullptr));
  EXPECT_EQ(K_D3D_OK, device->Present(nullptr, nullptr, nullptr, nullptr));
}

// ---- the other test calls ----

TEST_F(D3D9Test, ALostDeviceReportsItUntilReleased) {
  MakeDevice();
  EXPECT_EQ(K_D3D_OK, device->TestCooperativeLevel());
  // Every existing device becomes lost.
  K_TestD3D9LoseDevices();
  EXPECT_EQ(K_D3DERR_DEVICELOST, device->TestCooperativeLevel());
  EXPECT_EQ(K_D3DERR_DEVICELOST, device->Present(nullptr, nullptr, nullptr, nullptr));
  K_IDirect3DSwapChain9* chain = nullptr;
  ASSERT_EQ(K_D3D_OK, device->GetSwapChain(0, &chain));
  // A present through the swap chain reports the loss as well.
  EXPECT_EQ(K_D3DERR_DEVICELOST, chain->Present(nullptr, nullptr, nullptr, nullptr, 0));
  chain->Release();
  EXPECT_EQ(0u, device->Release());
  device = nullptr;
  MakeDevice();  // a new device is not lost
  EXPECT_EQ(K_D3D_OK, device->TestCooperativeLevel());
  EXPECT_EQ(K_D3D_OK, device->Present(nullptr, nullptr, nullptr, nullptr));
}

TEST_F(D3D9Test, TheNthCallOfAMethodFailsWithTheGivenResultAndChangesNothing) {
  MakeDevice();
  // Calls are counted per method name, so the second CreateTexture fails, and so does the first
  // SetRenderState after this point.
  K_TestD3D9FailCall("CreateTexture", 2, K_D3DERR_OUTOFVIDEOMEMORY);
  K_TestD3D9FailCall("SetRenderState", 1, K_E_FAIL);
  K_IDirect3DTexture9* first = nullptr;
  K_IDirect3DTexture9* second = reinterpret_cast<K_IDirect3DTexture9*>(1);
  K_IDirect3DTexture9* third = nullptr;
  EXPECT_EQ(K_D3D_OK, device->CreateTexture(4, 4, 1, 0, K_D3DFMT_A8R8G8B8, K_D3DPOOL_MANAGED, &first, nullptr));
  EXPECT_EQ(K_D3DERR_OUTOFVIDEOMEMORY,
            device->CreateTexture(4, 4, 1, 0, K_D3DFMT_A8R8G8B8, K_D3DPOOL_MANAGED, &second, nullptr));
  EXPECT_EQ(nullptr, second);
  EXPECT_EQ(K_D3D_OK, device->CreateTexture(4, 4, 1, 0, K_D3DFMT_A8R8G8B8, K_D3DPOOL_MANAGED, &third, nullptr));
  EXPECT_EQ(K_E_FAIL, device->SetRenderState(K_D3DRS_ZFUNC, K_D3DCMP_ALWAYS));
  K_DWORD value = 0;
  ASSERT_EQ(K_D3D_OK, device->GetRenderState(K_D3DRS_ZFUNC, &value));
  // The failed call left the default ZFUNC in place.
  EXPECT_EQ(K_D3DCMP_LESSEQUAL, value);  // unchanged
  // The failure fires once, so the next call goes through.
  EXPECT_EQ(K_D3D_OK, device->SetRenderState(K_D3DRS_ZFUNC, K_D3DCMP_ALWAYS));
  first->Release();
  third->Release();
  // The creation calls of the Direct3D object too.
  K_TestD3D9FailCall("CreateDevice", 1, K_D3DERR_NOTAVAILABLE);
  K_D3DPRESENT_PARAMETERS p = Windowed();
  K_IDirect3DDevice9* made = reinterpret_cast<K_IDirect3DDevice9*>(1);
  EXPECT_EQ(K_D3DERR_NOTAVAILABLE,
            d3d->CreateDevice(0, K_D3DDEVTYPE_HAL, window, K_D3DCREATE_SOFTWARE_VERTEXPROCESSING, &p, &made));
  EXPECT_EQ(nullptr, made);
}

TEST_F(D3D9Test, TheJournalRecordsCallsAndTheirArguments) {
  MakeDevice();
  K_TestD3D9SetJournal(true);
  device->SetRenderState(K_D3DRS_ALPHAREF, 0x80);
  K_IDirect3DTexture9* texture = nullptr;
  // Only the SetRenderState and the CreateTexture appear in the expected list, so the Release in
  // between is not recorded.
  device->CreateTexture(32, 16, 1, 0, K_D3DFMT_DXT1, K_D3DPOOL_MANAGED, &texture, nullptr);
  texture->Release();
  K_TestD3D9SetJournal(false);
  device->SetRenderState(K_D3DRS_ALPHAREF, 0x10);  // not recorded
  std::vector<std::string> expected = {
      "SetRenderState(24, 0x80)",
      "CreateTexture(32, 16, 1, 0x0, " + std::to_string(K_D3DFMT_DXT1) + ", 1)",
  };
  EXPECT_EQ(expected, K_TestD3D9TakeJournal());
  // Taking the journal empties it.
  EXPECT_TRUE(K_TestD3D9TakeJournal().empty());
}

TEST_F(D3D9Test, MultisampleLevelsAreOfferedOnlyWhenATestCallReportsThem) {
  K_DWORD levels = 99;
  // The non-multisampled type is always offered, with one quality level.
  EXPECT_EQ(K_D3D_OK, d3d->CheckDeviceMultiSampleType(0, K_D3DDEVTYPE_HAL, K_D3DFMT_X8R8G8B8, K_TRUE,
                                                      K_D3DMULTISAMPLE_NONE, &levels));
  EXPECT_EQ(1u, levels);
  for (K_D3DMULTISAMPLE_TYPE type : {K_D3DMULTISAMPLE_NONMASKABLE, K_D3DMULTISAMPLE_2_SAMPLES,
                                     K_D3DMULTISAMPLE_16_SAMPLES}) {
    SCOPED_TRACE(type);
    EXPECT_EQ(K_D3DERR_NOTAVAILABLE,
              d3d->CheckDeviceMultiSampleType(0, K_D3DDEVTYPE_HAL, K_D3DFMT_X8R8G8B8, K_TRUE, type, &levels));
    // A type that is not offered also reports zero levels.
    EXPECT_EQ(0u, levels);
  }
  K_TestD3D9SetMultisampleLevels(K_D3DMULTISAMPLE_4_SAMPLES, 3);
  // Once reported, the type is offered even for a depth format.
  EXPECT_EQ(K_D3D_OK, d3d->CheckDeviceMultiSampleType(0, K_D3DDEVTYPE_HAL, K_D3DFMT_D16, K_TRUE,
                                                      K_D3DMULTISAMPLE_4_SAMPLES, &levels));
  EXPECT_EQ(3u, levels);
  MakeDevice();
  // A reported type can be made, though never locked.
  K_IDirect3DSurface9* target = nullptr;
  // The quality must be below the reported count of 3, so 3 is refused and 2 is accepted.
  EXPECT_EQ(K_D3DERR_INVALIDCALL, device->CreateRenderTarget(8, 8, K_D3DFMT_X8R8G8B8, K_D3DMULTISAMPLE_4_SAMPLES, 3,
                                                             K_FALSE, &target, nullptr));
  ASSERT_EQ(K_D3D_OK, device->CreateRenderTarget(8, 8, K_D3DFMT_X8R8G8B8, K_D3DMULTISAMPLE_4_SAMPLES, 2, K_FALSE,
                                                 &target, nullptr));
  K_D3DLOCKED_RECT locked{};
  // A multisampled surface never locks.
  EXPECT_EQ(K_D3DERR_INVALIDCALL, target->LockRect(&locked, nullptr, 0));
  target->Release();
}

}  // namespace
