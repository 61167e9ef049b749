// The call layer: every wrapper reaches its one method on the engine's device, its Direct3D object or the object
// passed in, with the arguments unchanged, and hands back what the method answered (a refusal included).
#include <functional>
#include <string>
#include <vector>

#include "Library/Main/KvGraphicsDeviceCalls.h"
#include "Platform/Graphics/KDirect3D9Test.h"
#include "DeviceJournal.h"
#include "ScreenFixture.h"

namespace {

// One row of the wrapper table. Method is both the prefix "Method(" that journal entries are
// matched against and the name given to K_TestD3D9FailCall. Call runs the wrapper and returns its
// result. A row whose Journaled text is non-empty must make that single call and nothing else.
struct WrapperCase {
  const char* Method;     // the interface method the wrapper calls
  const char* Journaled;  // the journal entry it makes ("" when only its method's name is checked)
  // Creating rows pass their result through Keep, so whatever they made is released in TearDown.
  std::function<K_HRESULT()> Call;
};

// Starts the engine's device on the shaders profile and makes six objects through the wrappers: a
// texture, a cube texture, a plain surface, a render target, a vertex buffer and an index buffer.
// The table's updating, locking and binding rows act on these.
class DeviceCallLayerTest : public ScreenFixture {
 protected:
  void SetUp() override {
    ScreenFixture::SetUp();
    // The profile is set before StartGraphics, because StartGraphics creates the device the
    // wrappers reach.
    K_TestD3D9SetProfile(K_D3D9Profile::Shaders);
    StartGraphics();
    // A fatal assert here ends SetUp, so no row ever runs without a device.
    ASSERT_EQ(1, DeviceExists());
    // Dynamic usage in the system-memory pool is what the table's LockRect and UnlockRect rows
    // lock, and what UpdateSurface and GetRenderTargetData copy from and into.
    ASSERT_EQ(K_D3D_OK, DeviceCreateTexture(8, 8, 1, K_D3DUSAGE_DYNAMIC, K_D3DFMT_A8R8G8B8, K_D3DPOOL_SYSTEMMEM,
                                            &texture_));
    ASSERT_EQ(K_D3D_OK, DeviceCreateCubeTexture(8, 1, K_D3DUSAGE_DYNAMIC, K_D3DFMT_A8R8G8B8, K_D3DPOOL_SYSTEMMEM,
                                                &cube_));
    ASSERT_EQ(K_D3D_OK, DeviceCreateOffscreenPlainSurface(8, 8, BackBufferFormat, K_D3DPOOL_SYSTEMMEM, &plain_));
    ASSERT_EQ(K_D3D_OK, DeviceCreateRenderTarget(8, 8, BackBufferFormat, K_D3DMULTISAMPLE_NONE, 0, 0, &target_));
    ASSERT_EQ(K_D3D_OK, DeviceCreateVertexBuffer(64, 0, 0, K_D3DPOOL_SYSTEMMEM, &vertices_));
    ASSERT_EQ(K_D3D_OK, DeviceCreateIndexBuffer(64, 0, K_D3DFMT_INDEX16, K_D3DPOOL_SYSTEMMEM, &indices_));
  }
  // The order matters. Slot 2 is unbound first so the device drops its reference. Then the objects
  // the rows made are released, then the fixture's own objects, and only after that is the live
  // count checked.
  void TearDown() override {
    DeviceSetTexture(2, nullptr);  // the device holds what is bound
    // Each object in made_ is released once, so a row that ran several times releases everything
    // it made.
    for (K_IUnknown* o : made_) ReleaseComObject(o);
    // The null check covers a SetUp that stopped at a failed assert before the later objects
    // existed.
    for (K_IUnknown* o : std::initializer_list<K_IUnknown*>{texture_, cube_, plain_, target_, vertices_, indices_})
      if (o != nullptr) ReleaseComObject(o);
    ScreenFixture::TearDown();
    // Zero live objects means every reference a wrapper handed out came back. A wrapper that took
    // an extra reference would leave the count above zero.
    EXPECT_EQ(0, K_TestD3D9GetLiveObjectCount());
    // Resets the test device's settings, so the next test starts from the layer's defaults.
    K_TestD3D9Reset();
  }

  // Objects a creating wrapper made, released at the end (read once the wrapper has answered).
  template <typename T>
  K_HRESULT Keep(K_HRESULT hr, T** object) {
    // The result argument is evaluated before Keep's body runs, so *object is read only after the
    // wrapper has answered. A refused create leaves the caller's null in place and records
    // nothing.
    if (*object != nullptr) made_.push_back(*object);
    return hr;
  }

  // The arguments are function statics, so the capture-free lambdas can name them and the output
  // parameters outlive each call. Because of this, the statics are shared by every row and by
  // every call of Cases.
  std::vector<WrapperCase> Cases() {
    static const K_RECT eight{0, 0, 8, 8};
    static const K_POINT origin{0, 0};
    static const float four[4] = {1, 2, 3, 4};
    static const K_INT ints[4] = {1, 2, 3, 4};
    static const K_BOOL one = 1;
    static const unsigned short index[3] = {0, 1, 2};
    static const float vertex[3][4] = {};
    static K_D3DMATRIX matrix{};
    static K_D3DVIEWPORT9 viewport{0, 0, 8, 8, 0, 1};
    static K_D3DMATERIAL9 material{};
    static K_D3DLIGHT9 light{};
    // These fields are assigned on every call, because the initialisers of statics run only on the
    // first call.
    light.Type = K_D3DLIGHT_DIRECTIONAL;
    light.Direction = {0, 0, 1};
    // The one element is a four-float pre-transformed position. K_D3DDECL_END ends the array the
    // wrapper reads.
    static const K_D3DVERTEXELEMENT9 elements[] = {{0, 0, K_D3DDECLTYPE_FLOAT4, 0, K_D3DDECLUSAGE_POSITIONT, 0},
                                                   K_D3DDECL_END};
    // These are output parameters the wrappers fill; nothing reads them afterwards.
    static K_D3DCAPS9 caps;
    static K_D3DADAPTER_IDENTIFIER9 identifier;
    static K_D3DSURFACE_DESC desc;
    static K_D3DLOCKED_RECT locked;
    static void* data;
    static K_IDirect3DSurface9* surface;
    
    // GetDeviceCaps, LockRect and UnlockRect each appear more than once, on different objects.
    // Each row is journaled and refused on its own, so a shared name does no harm.
    return {
        {"GetAdapterIdentifier", "", [] { return Direct3DGetAdapterIdentifier(0, 0, &identifier); }},
        {"CheckDeviceFormat", "", [] {
           // Adapter 0 on the hardware device type: an A8R8G8B8 texture checked against the back
           // buffer's format.
           return Direct3DCheckDeviceFormat(0, K_D3DDEVTYPE_HAL, BackBufferFormat, 0, K_D3DRTYPE_TEXTURE,
                                            K_D3DFMT_A8R8G8B8);
         }},
        {"CheckDepthStencilMatch", "", [] {
           return Direct3DCheckDepthStencilMatch(0, K_D3DDEVTYPE_HAL, BackBufferFormat, BackBufferFormat,
                                                 K_D3DFMT_D16);
         }},
        {"GetDeviceCaps", "", [] { return Direct3DGetDeviceCaps(0, K_D3DDEVTYPE_HAL, &caps); }},
        {"SetDialogBoxMode", "SetDialogBoxMode(1)", [] { return DeviceSetDialogBoxMode(1); }},
        {"GetDeviceCaps", "", [] { return DeviceGetDeviceCaps(&caps); }},
        {"GetBackBuffer", "", [this] {
           // The shared static is reset first, so Keep never sees an object returned by an earlier
           // row.
           surface = nullptr;
           return Keep(DeviceGetBackBuffer(0, 0, K_D3DBACKBUFFER_TYPE_MONO, &surface), &surface);
         }},
        {"CreateTexture", "", [this] {
           K_IDirect3DTexture9* t = nullptr;
           return Keep(DeviceCreateTexture(4, 4, 1, 0, K_D3DFMT_A8R8G8B8, K_D3DPOOL_MANAGED, &t), &t);
         }},
        {"CreateVolumeTexture", "", [this] {
           K_IDirect3DVolumeTexture9* t = nullptr;
           return Keep(DeviceCreateVolumeTexture(4, 4, 4, 1, 0, K_D3DFMT_A8R8G8B8, K_D3DPOOL_MANAGED, &t), &t);
         }},
        {"CreateCubeTexture", "", [this] {
           K_IDirect3DCubeTexture9* t = nullptr;
           return Keep(DeviceCreateCubeTexture(4, 1, 0, K_D3DFMT_A8R8G8B8, K_D3DPOOL_MANAGED, &t), &t);
         }},
        {"CreateVertexBuffer", "", [this] {
           K_IDirect3DVertexBuffer9* b = nullptr;
           return Keep(DeviceCreateVertexBuffer(32, 0, 0, K_D3DPOOL_DEFAULT, &b), &b);
         }},
        {"CreateIndexBuffer", "", [this] {
           K_IDirect3DIndexBuffer9* b = nullptr;
           return Keep(DeviceCreateIndexBuffer(32, 0, K_D3DFMT_INDEX16, K_D3DPOOL_DEFAULT, &b), &b);
         }},
        {"CreateRenderTarget", "", [this] {
           surface = nullptr;
           return Keep(DeviceCreateRenderTarget(4, 4, BackBufferFormat, K_D3DMULTISAMPLE_NONE, 0, 0, &surface),
                       &surface);
         }},
        {"CreateDepthStencilSurface", "", [this] {
           surface = nullptr;
           return Keep(DeviceCreateDepthStencilSurface(4, 4, K_D3DFMT_D16, K_D3DMULTISAMPLE_NONE, 0, 0, &surface),
                       &surface);
         }},
        {"UpdateSurface", "", [this] { return DeviceUpdateSurface(plain_, &eight, target_, &origin); }},
        {"UpdateTexture", "", [this] { return DeviceUpdateTexture(texture_, texture_); }},
        {"GetRenderTargetData", "", [this] { return DeviceGetRenderTargetData(target_, plain_); }},
        {"StretchRect", "", [this] {
           // Copies the 8 x 8 rectangle of the engine's back buffer into target_. A null
           // destination rectangle means the whole target.
           return DeviceStretchRect(D3D.BackBuffer, &eight, target_, nullptr, K_D3DTEXF_NONE);
         }},
        {"ColorFill", "", [this] { return DeviceColorFill(target_, nullptr, 0x123456); }},
        {"CreateOffscreenPlainSurface", "", [this] {
           surface = nullptr;
           return Keep(DeviceCreateOffscreenPlainSurface(4, 4, BackBufferFormat, K_D3DPOOL_SYSTEMMEM, &surface),
                       &surface);
         }},
        {"SetRenderTarget", "", [] { return DeviceSetRenderTarget(0, D3D.BackBuffer); }},
        {"SetDepthStencilSurface", "", [] { return DeviceSetDepthStencilSurface(D3D.DepthStencil); }},
        {"GetDepthStencilSurface", "", [this] {
           surface = nullptr;
           return Keep(DeviceGetDepthStencilSurface(&surface), &surface);
         }},
        {"BeginScene", "BeginScene()", [] { return DeviceBeginScene(); }},
        {"EndScene", "EndScene()", [] { return DeviceEndScene(); }},
        {"Clear", "", [] { return DeviceClear(1, &eight, K_D3DCLEAR_TARGET, 0xFF00FF, 1.0f, 0); }},
        {"SetTransform", "", [] { return DeviceSetTransform(K_D3DTS_VIEW, &matrix); }},
        {"SetViewport", "", [] { return DeviceSetViewport(&viewport); }},
        {"SetMaterial", "", [] { return DeviceSetMaterial(&material); }},
        {"GetMaterial", "", [] { return DeviceGetMaterial(&material); }},
        {"SetLight", "", [] { return DeviceSetLight(3, &light); }},
        {"LightEnable", "LightEnable(3, 1)", [] { return DeviceLightEnable(3, 1); }},
        {"SetRenderState", "SetRenderState(137, 0x0)", [] { return DeviceSetRenderState(K_D3DRS_LIGHTING, 0); }},
        {"SetTexture", "", [this] { return DeviceSetTexture(2, texture_); }},
        {"SetTextureStageState", "", [] { return DeviceSetTextureStageState(1, K_D3DTSS_TEXCOORDINDEX, 1); }},
        {"SetSamplerState", "SetSamplerState(5, 2, 0x3)",
         [] { return DeviceSetSamplerState(5, K_D3DSAMP_ADDRESSV, K_D3DTADDRESS_CLAMP); }},
        {"SetScissorRect", "", [] { return DeviceSetScissorRect(&eight); }},
        {"SetFVF", "SetFVF(0x104)", [] { return DeviceSetFVF(K_D3DFVF_XYZRHW | K_D3DFVF_TEX1); }},
        {"DrawPrimitiveUP", "", [] { return DeviceDrawPrimitiveUP(K_D3DPT_TRIANGLELIST, 1, vertex, 16); }},
        {"DrawIndexedPrimitiveUP", "", [] {
           // Zero is the lowest index, three vertices are used and one triangle is drawn. The
           // stride 16 is the four floats of each row of vertex.
           return DeviceDrawIndexedPrimitiveUP(K_D3DPT_TRIANGLELIST, 0, 3, 1, index, K_D3DFMT_INDEX16, vertex, 16);
         }},
        {"CreateVertexDeclaration", "", [this] {
           K_IDirect3DVertexDeclaration9* d = nullptr;
           return Keep(DeviceCreateVertexDeclaration(elements, &d), &d);
         }},
        {"SetVertexDeclaration", "", [] { return DeviceSetVertexDeclaration(nullptr); }},
        {"CreateVertexShader", "", [this] {
           K_IDirect3DVertexShader9* s = nullptr;
           return Keep(DeviceCreateVertexShader(nullptr, &s), &s);
         }},
        {"SetVertexShader", "", [] { return DeviceSetVertexShader(nullptr); }},
        {"SetVertexShaderConstantF", "", [] { return DeviceSetVertexShaderConstantF(2, four, 1); }},
        {"SetVertexShaderConstantI", "", [] { return DeviceSetVertexShaderConstantI(2, ints, 1); }},
        {"SetVertexShaderConstantB", "", [] { return DeviceSetVertexShaderConstantB(2, &one, 1); }},
        {"CreatePixelShader", "", [this] {
           K_IDirect3DPixelShader9* s = nullptr;
           return Keep(DeviceCreatePixelShader(nullptr, &s), &s);
         }},
        {"SetPixelShader", "", [] { return DeviceSetPixelShader(nullptr); }},
        {"SetPixelShaderConstantF", "", [] { return DeviceSetPixelShaderConstantF(2, four, 1); }},
        {"SetPixelShaderConstantI", "", [] { return DeviceSetPixelShaderConstantI(2, ints, 1); }},
        {"SetPixelShaderConstantB", "", [] { return DeviceSetPixelShaderConstantB(2, &one, 1); }},
        {"GetSurfaceLevel", "", [this] {
           surface = nullptr;
           return Keep(TextureGetSurfaceLevel(texture_, 0, &surface), &surface);
         }},
        {"LockRect", "", [this] {
           // The texture is unlocked only when the lock succeeded, so later rows never find it
           // still locked. A refused lock leaves nothing to undo.
           const K_HRESULT hr = TextureLockRect(texture_, 0, &locked, nullptr, 0);
           if (K_SUCCEEDED(hr)) TextureUnlockRect(texture_, 0);
           return hr;
         }},
        {"UnlockRect", "", [this] {
           // The lock's answer is ignored here. The unlock is this row's last call, and it is the
           // call whose answer the row returns and the refusal test aims at.
           TextureLockRect(texture_, 0, &locked, nullptr, 0);
           return TextureUnlockRect(texture_, 0);
         }},
        {"GetCubeMapSurface", "", [this] {
           surface = nullptr;
           return Keep(CubeTextureGetCubeMapSurface(cube_, K_D3DCUBEMAP_FACE_NEGATIVE_Y, 0, &surface),
                       &surface);
         }},
        {"LockRect", "", [this] {
           const K_HRESULT hr = CubeTextureLockRect(cube_, K_D3DCUBEMAP_FACE_POSITIVE_Z, 0, &locked, nullptr, 0);
           if (K_SUCCEEDED(hr)) CubeTextureUnlockRect(cube_, K_D3DCUBEMAP_FACE_POSITIVE_Z, 0);
           return hr;
         }},
        {"UnlockRect", "", [this] {
           CubeTextureLockRect(cube_, K_D3DCUBEMAP_FACE_POSITIVE_Z, 0, &locked, nullptr, 0);
           return CubeTextureUnlockRect(cube_, K_D3DCUBEMAP_FACE_POSITIVE_Z, 0);
         }},
        {"GetDesc", "", [this] { return SurfaceGetDesc(plain_, &desc); }},
        {"LockRect", "", [this] {
           // A read-only lock of the whole 8 x 8 surface.
           const K_HRESULT hr = SurfaceLockRect(plain_, &locked, &eight, K_D3DLOCK_READONLY);
           if (K_SUCCEEDED(hr)) SurfaceUnlockRect(plain_);
           return hr;
         }},
        {"UnlockRect", "", [this] {
           SurfaceLockRect(plain_, &locked, nullptr, 0);
           return SurfaceUnlockRect(plain_);
         }},
        {"Lock", "", [this] {
           // Offset 0 and size 0 lock the whole buffer.
           const K_HRESULT hr = BufferLock(vertices_, 0, 0, &data, 0);
           if (K_SUCCEEDED(hr)) BufferUnlock(vertices_);
           return hr;
         }},
        {"Unlock", "", [this] {
           BufferLock(indices_, 0, 0, &data, 0);
           return BufferUnlock(indices_);
         }},
    };
  }

  K_IDirect3DTexture9* texture_ = nullptr;
  K_IDirect3DCubeTexture9* cube_ = nullptr;
  K_IDirect3DSurface9* plain_ = nullptr;
  K_IDirect3DSurface9* target_ = nullptr;
  K_IDirect3DVertexBuffer9* vertices_ = nullptr;
  K_IDirect3DIndexBuffer9* indices_ = nullptr;
  // Objects made by creating rows. Cases can run many times per test, so this only grows until
  // TearDown.
  std::vector<K_IUnknown*> made_;
};

TEST_F(DeviceCallLayerTest, EveryWrapperCallsItsMethodOnceWithItsArguments) {
  for (const WrapperCase& c : Cases()) {
    SCOPED_TRACE(c.Method);
    // hr is written by the action but not checked; this test looks only at the journal.
    K_HRESULT hr = K_D3D_OK;
    // The journal holds only the calls made while Call runs, so SetUp's calls never count.
    const std::vector<std::string> journal = JournalOf([&] { hr = c.Call(); });
    const std::string call = std::string(c.Method) + "(";
    // Exactly one entry starts with "Method(", so the wrapper reached its method once. A lock made
    // before an unlock has a different name and is not counted.
    EXPECT_EQ(1, CountJournalEntries(journal, call));
    if (c.Journaled[0] != 0) {
      // For rows with a full entry, the wrapper's call must be the only one, and its arguments
      // must print exactly as expected.
      ASSERT_EQ(1u, journal.size());
      EXPECT_EQ(c.Journaled, journal[0]);
    }
  }
}

TEST_F(DeviceCallLayerTest, EveryWrapperHandsBackWhatItsMethodAnswered) {
  // Two different refusals, so a wrapper that always answered one fixed error code cannot pass.
  const K_HRESULT refusals[2] = {K_D3DERR_INVALIDCALL, K_D3DERR_OUTOFVIDEOMEMORY};
  for (K_HRESULT refusal : refusals) {
    for (const WrapperCase& c : Cases()) {
      SCOPED_TRACE(c.Method);
      // The method the wrapper is about is the last one a case calls: its earlier calls pass.
      const std::vector<std::string> journal = JournalOf([&] { c.Call(); });
      const std::string call = std::string(c.Method) + "(";
      unsigned nth = 0;
      // An entry counts only if it starts with the whole "Method(" prefix, so "LockRect(" never
      // counts toward "UnlockRect(".
      for (const std::string& e : journal) nth += e.rfind(call, 0) == 0 ? 1 : 0;
      ASSERT_GE(nth, 1u);
      // The nth call of that method answers refusal on the next run.
      K_TestD3D9FailCall(c.Method, nth, refusal);
      // The wrapper must hand the refusal back unchanged, not a code of its own.
      EXPECT_EQ(refusal, c.Call());
      // A refused unlock left its object locked: the case's lock is refused now and its unlock passes.
      if (std::string(c.Method).find("Unlock") != std::string::npos) c.Call();
    }
  }
}

TEST_F(DeviceCallLayerTest, ReleaseHandsBackTheNewReferenceCount) {
  // The added reference raises the count to two, so the first release answers 1 and the second
  // answers 0.
  texture_->AddRef();
  EXPECT_EQ(1u, ReleaseComObject(texture_));
  // Taken while the texture is still alive. The last release must lower it.
  const int live = K_TestD3D9GetLiveObjectCount();
  EXPECT_EQ(0u, ReleaseComObject(texture_));
  // Cleared so TearDown's null check skips the texture that is already gone.
  texture_ = nullptr;
  EXPECT_LT(K_TestD3D9GetLiveObjectCount(), live);
}

TEST_F(DeviceCallLayerTest, ScenesOpenOnceCloseBeforeDialogBoxModeAndTheDeviceReportsItsLoss) {
  // The test starts outside a scene, whatever StartGraphics left open.
  EndDeviceScene();
  const std::vector<std::string> opened = JournalOf([] {
    // The second open makes no device call, because a scene is already open.
    BeginDeviceScene();
    BeginDeviceScene();
  });
  EXPECT_EQ((std::vector<std::string>{"BeginScene()"}), opened);
  EXPECT_EQ(1, D3D.InScene);
  EXPECT_EQ(1, StateCache.StatesDirty);
  // A mode of 5 reaches the device as 1. The open scene is closed before the mode is set. The
  // journal is limited to the three scene and mode methods.
  EXPECT_EQ((std::vector<std::string>{"EndScene()", "SetDialogBoxMode(1)"}),
            JournalOf([] { EXPECT_EQ(0, SetDeviceDialogBoxMode(5)); }, {"BeginScene", "EndScene", "SetDialogBoxMode"}));
  EXPECT_EQ(0, D3D.InScene);
  // Closing with no scene open answers 0 and calls nothing.
  EXPECT_EQ((std::vector<std::string>{}), JournalOf([] { EXPECT_EQ(0, EndDeviceScene()); }, {"EndScene"}));
  EXPECT_EQ(1, Direct3DObjectExists());
  EXPECT_EQ(0, Direct3DExObjectExists());  // the plain object on this profile
  // The answer is 0 while the device is usable and 1 once the test layer has lost it.
  // RecoverLostDevice brings it back to 0.
  EXPECT_EQ(0, DeviceTestCooperativeLevel());
  K_TestD3D9LoseDevices();
  EXPECT_EQ(1, DeviceTestCooperativeLevel());
  ASSERT_EQ(0, RecoverLostDevice());
  EXPECT_EQ(0, DeviceTestCooperativeLevel());
}

}  // namespace
