// Reset: what it refuses (live default-pool resources, bad parameters, a lost device) with nothing changed, what
// it makes again (back buffers, the automatic depth surface, every state at its default) and what it keeps
// (managed and system-memory resources with their contents, shaders' and declarations' objects, counts).
#include <functional>
#include <vector>

#include "D3D9DeviceFixture.h"

using namespace d3d9device;

namespace {

using ResetTest = DeviceTest;

// Each kind of default-pool resource the application can hold: made, then released.
struct DefaultResource {
  // Label passed to SCOPED_TRACE, so a failure names the resource kind it happened with.
  const char* name;
  // Creates one resource on the given device and returns it as K_IUnknown holding the caller's
  // single reference. The lambdas check with EXPECT_EQ rather than ASSERT_EQ because googletest's
  // ASSERT macros only work in functions returning void.
  std::function<K_IUnknown*(K_IDirect3DDevice9*)> make;
};

// Builds a fresh list on every call, one entry per default-pool kind. Each entry is kept small
// (8x8, 4x4x4 or 64 bytes), so creation cost plays no part in the test.
std::vector<DefaultResource> DefaultResources() {
  return {
      {"texture",
       [](K_IDirect3DDevice9* d) {
         K_IDirect3DTexture9* t = nullptr;
         // A plain default-pool texture with no usage flags. It is separate from the render-target
         // texture below, so both kinds are shown to block a reset.
         EXPECT_EQ(K_D3D_OK, d->CreateTexture(8, 8, 1, 0, K_D3DFMT_A8R8G8B8, K_D3DPOOL_DEFAULT, &t, nullptr));
         return static_cast<K_IUnknown*>(t);
       }},
      {"render-target texture",
       [](K_IDirect3DDevice9* d) {
         K_IDirect3DTexture9* t = nullptr;
         EXPECT_EQ(K_D3D_OK, d->CreateTexture(8, 8, 1, K_D3DUSAGE_RENDERTARGET, K_D3DFMT_A8R8G8B8, K_D3DPOOL_DEFAULT,
                                              &t, nullptr));
         return static_cast<K_IUnknown*>(t);
       }},
      {"cube texture",
       [](K_IDirect3DDevice9* d) {
         K_IDirect3DCubeTexture9* t = nullptr;
         EXPECT_EQ(K_D3D_OK, d->CreateCubeTexture(8, 1, 0, K_D3DFMT_A8R8G8B8, K_D3DPOOL_DEFAULT, &t, nullptr));
         return static_cast<K_IUnknown*>(t);
       }},
      {"volume texture",
       [](K_IDirect3DDevice9* d) {
         K_IDirect3DVolumeTexture9* t = nullptr;
         EXPECT_EQ(K_D3D_OK,
                   d->CreateVolumeTexture(4, 4, 4, 1, 0, K_D3DFMT_X8R8G8B8, K_D3DPOOL_DEFAULT, &t, nullptr));
         return static_cast<K_IUnknown*>(t);
       }},
      {"render target",
       [](K_IDirect3DDevice9* d) {
         K_IDirect3DSurface9* s = nullptr;
         // Lockable is K_TRUE here, while the depth surface below passes K_FALSE for discard. Each
         // is the flag that parameter takes in its own call.
         EXPECT_EQ(K_D3D_OK, d->CreateRenderTarget(8, 8, K_D3DFMT_X8R8G8B8, K_D3DMULTISAMPLE_NONE, 0, K_TRUE, &s,
                                                   nullptr));
         return static_cast<K_IUnknown*>(s);
       }},
      {"depth surface",
       [](K_IDirect3DDevice9* d) {
         K_IDirect3DSurface9* s = nullptr;
         EXPECT_EQ(K_D3D_OK, d->CreateDepthStencilSurface(8, 8, K_D3DFMT_D16, K_D3DMULTISAMPLE_NONE, 0, K_FALSE, &s,
                                                          nullptr));
         return static_cast<K_IUnknown*>(s);
       }},
      {"plain surface",
       [](K_IDirect3DDevice9* d) {
         K_IDirect3DSurface9* s = nullptr;
         EXPECT_EQ(K_D3D_OK,
                   d->CreateOffscreenPlainSurface(8, 8, K_D3DFMT_X8R8G8B8, K_D3DPOOL_DEFAULT, &s, nullptr));
         return static_cast<K_IUnknown*>(s);
       }},
      {"vertex buffer",
       [](K_IDirect3DDevice9* d) {
         K_IDirect3DVertexBuffer9* b = nullptr;
         EXPECT_EQ(K_D3D_OK, d->CreateVertexBuffer(64, K_D3DUSAGE_WRITEONLY, 0, K_D3DPOOL_DEFAULT, &b, nullptr));
         return static_cast<K_IUnknown*>(b);
       }},
      {"index buffer",
       [](K_IDirect3DDevice9* d) {
         K_IDirect3DIndexBuffer9* b = nullptr;
         EXPECT_EQ(K_D3D_OK, d->CreateIndexBuffer(64, 0, K_D3DFMT_INDEX16, K_D3DPOOL_DEFAULT, &b, nullptr));
         return static_cast<K_IUnknown*>(b);
       }},
  };
}

// For each kind, a live resource makes Reset fail with K_D3DERR_INVALIDCALL and leave state and
// the back buffer as they were. Once the resource is released, the same parameters succeed.
TEST_F(ResetTest, LiveDefaultPoolResourcesRefuseResetAndChangeNothing) {
  MakeDevice();
  for (const DefaultResource& r : DefaultResources()) {
    SCOPED_TRACE(r.name);
    K_IUnknown* resource = r.make(device);
    ASSERT_NE(nullptr, resource);
    // Lighting is set to 0 as a marker. A refused reset must leave it at 0, and a successful one
    // must bring it back to its default of 1.
    ASSERT_EQ(K_D3D_OK, device->SetRenderState(K_D3DRS_LIGHTING, 0));
    K_IDirect3DSurface9* back = BackBuffer();
    K_D3DSURFACE_DESC before{}, desc{};
    ASSERT_EQ(K_D3D_OK, back->GetDesc(&before));
    // The requested width always differs from the current one, so a reset that took effect would
    // show. A 16-wide back buffer asks for 20, any other width asks for 16, and the height is
    // always 12.
    K_D3DPRESENT_PARAMETERS p = Windowed(before.Width == 16 ? 20 : 16, 12);
    EXPECT_EQ(K_D3DERR_INVALIDCALL, device->Reset(&p));
    // Nothing changed: the state set before and the old back buffer.
    K_DWORD lighting = 1;
    ASSERT_EQ(K_D3D_OK, device->GetRenderState(K_D3DRS_LIGHTING, &lighting));
    EXPECT_EQ(0u, lighting);
    ASSERT_EQ(K_D3D_OK, back->GetDesc(&desc));
    EXPECT_EQ(before.Width, desc.Width);
    // Drops the reference BackBuffer returned before the device is reset with the same parameters
    // below.
    back->Release();
    // Released, it no longer holds the reset back.
    EXPECT_EQ(0u, resource->Release());
    // The loop then goes on to the next kind on the device this reset has just remade.
    EXPECT_EQ(K_D3D_OK, device->Reset(&p));
    EXPECT_EQ(K_D3D_OK, device->GetRenderState(K_D3DRS_LIGHTING, &lighting));
    EXPECT_EQ(1u, lighting);  // back to the default
  }
}

// A default-pool texture that stays bound after the caller's last Release must not block Reset.
// The reset must destroy it and clear the binding.
TEST_F(ResetTest, ABoundTextureReleasedByTheCallerGoesWithTheReset) {
  MakeDevice();
  // Baseline of live objects, taken before the texture exists, so the later check proves the reset
  // destroyed it.
  int live = K_TestD3D9GetLiveObjectCount();
  K_IDirect3DTexture9* texture = nullptr;
  ASSERT_EQ(K_D3D_OK, device->CreateTexture(8, 8, 1, 0, K_D3DFMT_A8R8G8B8, K_D3DPOOL_DEFAULT, &texture, nullptr));
  ASSERT_EQ(K_D3D_OK, device->SetTexture(0, texture));
  EXPECT_EQ(0u, texture->Release());  // the binding keeps the object, not a reference the caller sees
  K_D3DPRESENT_PARAMETERS p = Windowed();
  ASSERT_EQ(K_D3D_OK, device->Reset(&p));
  // Back at the baseline, so the texture that only the binding kept alive went with the reset.
  EXPECT_EQ(live, K_TestD3D9GetLiveObjectCount());
  // Pre-set to a non-null value so the test can see GetTexture write null. The pointer is only
  // compared, never dereferenced.
  K_IDirect3DBaseTexture9* bound = reinterpret_cast<K_IDirect3DBaseTexture9*>(1);
  ASSERT_EQ(K_D3D_OK, device->GetTexture(0, &bound));
  EXPECT_EQ(nullptr, bound);
}

// One back-buffer interface is held across three resets. Each reset must remake the back buffer,
// render target, viewport and optional depth surface at the new size and format, without leaking
// references or objects.
TEST_F(ResetTest, ResetMakesTheBackBuffersAndDepthAgainFromTheNewParameters) {
  K_D3DPRESENT_PARAMETERS first = Windowed();
  first.EnableAutoDepthStencil = K_TRUE;
  first.AutoDepthStencilFormat = K_D3DFMT_D16;
  MakeDevice(first);
  K_IDirect3DSurface9* back = BackBuffer();
  // A non-zero fill, so the later check for zero shows that the reset cleared the buffer.
  ASSERT_EQ(K_D3D_OK, device->ColorFill(back, nullptr, 0xFF123456));
  // Recorded before any reset. The checks after the loop show that the three resets together leave
  // this count and the live-object count unchanged.
  K_ULONG deviceCount = Count(device);
  int live = K_TestD3D9GetLiveObjectCount();

  struct Case {
    const char* name;
    K_UINT width, height;  // 0: the window's client size
    K_D3DFORMAT format;
    bool depth;
    K_D3DFORMAT depthFormat;
  } cases[] = {{"smaller, 16-bit, D24X8", 16, 12, K_D3DFMT_R5G6B5, true, K_D3DFMT_D24X8},
               {"the window's size", 0, 0, K_D3DFMT_A8R8G8B8, true, K_D3DFMT_D32},
               {"larger, no depth", 40, 30, K_D3DFMT_X8R8G8B8, false, K_D3DFMT_UNKNOWN}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    K_D3DPRESENT_PARAMETERS p = Windowed(c.width, c.height, c.format);
    p.EnableAutoDepthStencil = c.depth ? K_TRUE : K_FALSE;
    p.AutoDepthStencilFormat = c.depthFormat;
    ASSERT_EQ(K_D3D_OK, device->Reset(&p));
    // A requested size of 0 becomes the fixture's kWidth/kHeight. For example, the second case
    // expects kWidth x kHeight, and the first expects 16x12.
    K_UINT width = c.width == 0 ? kWidth : c.width, height = c.height == 0 ? kHeight : c.height;
    // Reset writes the resolved size back into the caller's parameters.
    EXPECT_EQ(width, p.BackBufferWidth);  // filled in as CreateDevice fills them
    EXPECT_EQ(height, p.BackBufferHeight);
    // The caller's back-buffer interface is still the back buffer, at the new size, cleared.
    K_IDirect3DSurface9* now = BackBuffer();
    // The same pointer is returned, not a new interface, even though the size and format have
    // changed.
    EXPECT_EQ(back, now);
    K_D3DSURFACE_DESC desc{};
    ASSERT_EQ(K_D3D_OK, now->GetDesc(&desc));
    EXPECT_EQ(width, desc.Width);
    EXPECT_EQ(height, desc.Height);
    EXPECT_EQ(c.format, desc.Format);
    // Checks the bottom-right pixel, ignoring its top byte, for every format except the 16-bit
    // one. That pixel was set by the earlier 0xFF123456 fill or by the previous case's green
    // clear, so reading 0 means the reset cleared it.
    if (c.format != K_D3DFMT_R5G6B5) EXPECT_EQ(0u, Pixel(now, int(width) - 1, int(height) - 1) & 0xFFFFFF);
    now->Release();
    K_IDirect3DSurface9* target = nullptr;
    ASSERT_EQ(K_D3D_OK, device->GetRenderTarget(0, &target));
    EXPECT_EQ(back, target);
    target->Release();
    K_D3DVIEWPORT9 viewport{};
    ASSERT_EQ(K_D3D_OK, device->GetViewport(&viewport));
    EXPECT_EQ(width, viewport.Width);
    EXPECT_EQ(height, viewport.Height);
    K_IDirect3DSurface9* depth = nullptr;
    // 7 is not a value the checks below accept, so they fail unless GetRenderState writes the
    // value.
    K_DWORD zEnable = 7;
    ASSERT_EQ(K_D3D_OK, device->GetRenderState(K_D3DRS_ZENABLE, &zEnable));
    if (c.depth) {
      ASSERT_EQ(K_D3D_OK, device->GetDepthStencilSurface(&depth));
      ASSERT_EQ(K_D3D_OK, depth->GetDesc(&desc));
      EXPECT_EQ(c.depthFormat, desc.Format);
      EXPECT_EQ(width, desc.Width);
      // With an automatic depth surface, the reset switches Z testing on.
      EXPECT_EQ(K_D3DZB_TRUE, zEnable);
      depth->Release();
    } else {
      // Without an automatic depth surface, there is no depth surface to return and Z testing is
      // off.
      EXPECT_EQ(K_D3DERR_NOTFOUND, device->GetDepthStencilSurface(&depth));
      EXPECT_EQ(K_D3DZB_FALSE, zEnable);
    }
    // Something drawable: a clear of the new target.
    ASSERT_EQ(K_D3D_OK, device->Clear(0, nullptr, K_D3DCLEAR_TARGET, 0xFF00FF00, 1.0f, 0));
    // Presenting after the reset shows the new target can be drawn to and shown.
    ASSERT_EQ(K_D3D_OK, device->Present(nullptr, nullptr, nullptr, nullptr));
  }
  EXPECT_EQ(deviceCount, Count(device));
  EXPECT_EQ(live, K_TestD3D9GetLiveObjectCount());
  back->Release();
}

// Managed and system-memory resources survive Reset with their bytes and reference counts
// unchanged. Their bindings, like all device state, are cleared.
TEST_F(ResetTest, ManagedAndSystemMemoryResourcesKeepTheirContents) {
  MakeDevice();
  K_IDirect3DTexture9* managed = nullptr;
  K_IDirect3DSurface9* system = nullptr;
  K_IDirect3DVertexDeclaration9* declaration = nullptr;
  ASSERT_EQ(K_D3D_OK, device->CreateTexture(4, 4, 1, 0, K_D3DFMT_A8R8G8B8, K_D3DPOOL_MANAGED, &managed, nullptr));
  ASSERT_EQ(K_D3D_OK, device->CreateOffscreenPlainSurface(4, 4, K_D3DFMT_A8R8G8B8, K_D3DPOOL_SYSTEMMEM, &system,
                                                          nullptr));
  const K_D3DVERTEXELEMENT9 elements[] = {{0, 0, K_D3DDECLTYPE_FLOAT4, K_D3DDECLMETHOD_DEFAULT,
                                           K_D3DDECLUSAGE_POSITIONT, 0},
                                          K_D3DDECL_END};
  ASSERT_EQ(K_D3D_OK, device->CreateVertexDeclaration(elements, &declaration));
  K_IDirect3DSurface9* level = nullptr;
  ASSERT_EQ(K_D3D_OK, managed->GetSurfaceLevel(0, &level));
  K_D3DLOCKED_RECT locked{};
  // Both surfaces are 4x4 A8R8G8B8, so the 4 bytes written are exactly pixel (0, 0), which becomes
  // 0x5A5A5A5A.
  for (K_IDirect3DSurface9* s : {level, system}) {
    ASSERT_EQ(K_D3D_OK, s->LockRect(&locked, nullptr, 0));
    std::memset(locked.pBits, 0x5A, 4);
    s->UnlockRect();
  }
  ASSERT_EQ(K_D3D_OK, device->SetTexture(0, managed));
  ASSERT_EQ(K_D3D_OK, device->SetVertexDeclaration(declaration));
  // Counts are taken while both objects are bound. Equal counts after the reset show that
  // unbinding them adds or drops no reference the caller can see.
  K_ULONG managedCount = Count(managed), declarationCount = Count(declaration);
  K_D3DPRESENT_PARAMETERS p = Windowed(20, 10);
  ASSERT_EQ(K_D3D_OK, device->Reset(&p));
  EXPECT_EQ(0x5A5A5A5Au, Pixel(level, 0, 0));
  EXPECT_EQ(0x5A5A5A5Au, Pixel(system, 0, 0));
  EXPECT_EQ(managedCount, Count(managed));
  EXPECT_EQ(declarationCount, Count(declaration));
  // The bindings are gone.
  K_IDirect3DVertexDeclaration9* boundDeclaration = declaration;
  ASSERT_EQ(K_D3D_OK, device->GetVertexDeclaration(&boundDeclaration));
  EXPECT_EQ(nullptr, boundDeclaration);
  level->Release();
  // Each object's last reference is the caller's, so every release returns 0.
  EXPECT_EQ(0u, managed->Release());
  EXPECT_EQ(0u, system->Release());
  EXPECT_EQ(0u, declaration->Release());
}

TEST_F(ResetTest, EveryStateReturnsToANewDevicesDefault) {
  MakeDevice();
  // What a new device reports, before anything is set.
  K_DWORD renderDefaults[K_D3D_RENDERSTATE_COUNT] = {};
  // Starts at 1 and ignores the result. A state value the device refuses leaves its slot at 0, and
  // the comparison loop below skips it.
  for (K_DWORD state = 1; state < K_D3D_RENDERSTATE_COUNT; ++state)
    device->GetRenderState(static_cast<K_D3DRENDERSTATETYPE>(state), &renderDefaults[state]);
  K_DWORD stageDefault = 0, samplerDefault = 0;
  ASSERT_EQ(K_D3D_OK, device->GetTextureStageState(1, K_D3DTSS_COLOROP, &stageDefault));
  ASSERT_EQ(K_D3D_OK, device->GetSamplerState(2, K_D3DSAMP_MAGFILTER, &samplerDefault));

  ASSERT_EQ(K_D3D_OK, device->SetRenderState(K_D3DRS_CULLMODE, K_D3DCULL_CW));
  ASSERT_EQ(K_D3D_OK, device->SetRenderState(K_D3DRS_ALPHABLENDENABLE, 1));
  ASSERT_EQ(K_D3D_OK, device->SetTextureStageState(1, K_D3DTSS_COLOROP, K_D3DTOP_ADD));
  ASSERT_EQ(K_D3D_OK, device->SetSamplerState(2, K_D3DSAMP_MAGFILTER, K_D3DTEXF_LINEAR));
  K_D3DMATRIX world{};
  world.m[0][0] = 2.0f;
  ASSERT_EQ(K_D3D_OK, device->SetTransform(K_D3DTS_WORLD, &world));
  K_D3DLIGHT9 light{};
  light.Type = K_D3DLIGHT_DIRECTIONAL;
  light.Direction = K_D3DVECTOR{0, 0, 1};
  ASSERT_EQ(K_D3D_OK, device->SetLight(3, &light));
  ASSERT_EQ(K_D3D_OK, device->SetFVF(K_D3DFVF_XYZRHW));
  K_RECT scissor{1, 1, 2, 2};
  ASSERT_EQ(K_D3D_OK, device->SetScissorRect(&scissor));
  // A scene is left open across the reset. BeginScene succeeding afterwards shows the reset ended
  // it.
  ASSERT_EQ(K_D3D_OK, device->BeginScene());

  K_D3DPRESENT_PARAMETERS p = Windowed();
  ASSERT_EQ(K_D3D_OK, device->Reset(&p));
  for (K_DWORD state = 1; state < K_D3D_RENDERSTATE_COUNT; ++state) {
    K_DWORD value = 0;
    // States GetRenderState refuses are skipped, matching the ones left unread when the defaults
    // were taken.
    if (device->GetRenderState(static_cast<K_D3DRENDERSTATETYPE>(state), &value) != K_D3D_OK) continue;
    EXPECT_EQ(renderDefaults[state], value) << "render state " << state;
  }
  K_DWORD value = 0;
  ASSERT_EQ(K_D3D_OK, device->GetTextureStageState(1, K_D3DTSS_COLOROP, &value));
  EXPECT_EQ(stageDefault, value);
  ASSERT_EQ(K_D3D_OK, device->GetSamplerState(2, K_D3DSAMP_MAGFILTER, &value));
  EXPECT_EQ(samplerDefault, value);
  ASSERT_EQ(K_D3D_OK, device->GetTransform(K_D3DTS_WORLD, &world));
  // The world transform is back to identity, whose first element is 1.
  EXPECT_EQ(1.0f, world.m[0][0]);
  // Light 3 no longer exists after the reset, so GetLight refuses it.
  EXPECT_EQ(K_D3DERR_INVALIDCALL, device->GetLight(3, &light));
  ASSERT_EQ(K_D3D_OK, device->GetFVF(&value));
  EXPECT_EQ(0u, value);
  ASSERT_EQ(K_D3D_OK, device->GetScissorRect(&scissor));
  // The scissor rectangle spans the new back buffer again, whose width the reset with Windowed()
  // makes kWidth.
  EXPECT_EQ(K_LONG(kWidth), scissor.right);
  EXPECT_EQ(K_D3D_OK, device->BeginScene());  // the scene ended with the reset
  EXPECT_EQ(K_D3D_OK, device->EndScene());
}

// Refused parameters, the test's creation refusal and a lost device each make Reset fail with its
// own error. In every case the fog state set before stays at 1.
TEST_F(ResetTest, RefusedParametersAndALostDeviceChangeNothing) {
  MakeDevice();
  ASSERT_EQ(K_D3D_OK, device->SetRenderState(K_D3DRS_FOGENABLE, 1));
  // K_D3DFMT_D16 is a depth format, given here as the back-buffer format.
  K_D3DPRESENT_PARAMETERS depthFormat = Windowed(16, 16, K_D3DFMT_D16);
  K_D3DPRESENT_PARAMETERS tooLarge = Windowed(20000, 16);
  K_D3DPRESENT_PARAMETERS badDepth = Windowed(16, 16);
  badDepth.EnableAutoDepthStencil = K_TRUE;
  badDepth.AutoDepthStencilFormat = K_D3DFMT_A8R8G8B8;
  // A full-screen request at 17x13, a size not among the display modes.
  K_D3DPRESENT_PARAMETERS unlisted = Windowed(17, 13);
  unlisted.Windowed = K_FALSE;
  struct Case {
    const char* name;
    K_D3DPRESENT_PARAMETERS* parameters;
  } cases[] = {{"no parameters", nullptr},
               {"a depth format for the back buffer", &depthFormat},
               {"a back buffer too large", &tooLarge},
               {"a colour format for the depth surface", &badDepth},
               {"a full-screen mode that is not listed", &unlisted}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Includes a null parameters pointer, which must be refused like the others.
    EXPECT_EQ(K_D3DERR_INVALIDCALL, device->Reset(c.parameters));
    K_DWORD fog = 0;
    ASSERT_EQ(K_D3D_OK, device->GetRenderState(K_D3DRS_FOGENABLE, &fog));
    EXPECT_EQ(1u, fog);
  }
  K_TestD3D9RefuseBackBufferSize(16, 16);  // the test refusal of device creation holds for Reset too
  K_D3DPRESENT_PARAMETERS refused = Windowed(16, 16);
  EXPECT_EQ(K_D3DERR_NOTAVAILABLE, device->Reset(&refused));
  // After this, every Reset reports the device as lost.
  K_TestD3D9LoseDevices();
  K_D3DPRESENT_PARAMETERS p = Windowed();
  EXPECT_EQ(K_D3DERR_DEVICELOST, device->Reset(&p));
  K_DWORD fog = 0;
  ASSERT_EQ(K_D3D_OK, device->GetRenderState(K_D3DRS_FOGENABLE, &fog));
  EXPECT_EQ(1u, fog);
}

// An extended device is reset while a default-pool render-target texture is alive. The reset
// succeeds, and the texture keeps both its usability and its contents.
TEST_F(ResetTest, AnExtendedDeviceResetsWithDefaultPoolResourcesAlive) {
  MakeExDevice(Windowed());
  K_IDirect3DTexture9* texture = nullptr;
  ASSERT_EQ(K_D3D_OK, device->CreateTexture(4, 4, 1, K_D3DUSAGE_RENDERTARGET, K_D3DFMT_A8R8G8B8, K_D3DPOOL_DEFAULT,
                                            &texture, nullptr));
  K_IDirect3DSurface9* level = nullptr;
  ASSERT_EQ(K_D3D_OK, texture->GetSurfaceLevel(0, &level));
  ASSERT_EQ(K_D3D_OK, device->ColorFill(level, nullptr, 0xFF406080));
  K_D3DPRESENT_PARAMETERS p = Windowed(16, 8);
  // The same live default-pool texture that makes a plain device refuse Reset does not block an
  // extended one.
  ASSERT_EQ(K_D3D_OK, device->Reset(&p));
  // Still usable, contents kept: read back through a system-memory copy.
  K_IDirect3DSurface9* copy = nullptr;
  ASSERT_EQ(K_D3D_OK, device->CreateOffscreenPlainSurface(4, 4, K_D3DFMT_A8R8G8B8, K_D3DPOOL_SYSTEMMEM, &copy,
                                                          nullptr));
  // Copies the render-target level into system memory, where Pixel can read it. Pixel (3, 3) is
  // the last one of the 4x4 fill.
  ASSERT_EQ(K_D3D_OK, device->GetRenderTargetData(level, copy));
  EXPECT_EQ(0xFF406080u, Pixel(copy, 3, 3));
  copy->Release();
  level->Release();
  // The caller holds the texture's last reference, so its count drops to 0.
  EXPECT_EQ(0u, texture->Release());
}

}  // namespace
