// The device state cache and vertex batch against plain device calls, in the same process on the layer's
// Direct3D 9 device (profile fixed, headless window, 640x480): each frame draws 2,000 8x8 quads of one texture
// with one blend state. The engine's side calls the cache's setters before every quad with unchanged values and
// appends the quad to the batch, which draws at its capacity and at the end of the frame; the reference sends
// every state and the texture before every quad and draws it with its own DrawPrimitiveUP. Both back buffers are
// compared once before timing. Items are quads.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "../BenchTurns.h"
#include "Library/Main/KvDebugInternal.h"
#include "Library/Main/KvGraphics.h"
#include "Library/Main/KvGraphicsDevice.h"
#include "Library/Main/Windows/KvWindow.h"
#include "Library/Main/Windows/KvWindowState.h"
#include "Platform/Graphics/KDirect3D9Test.h"
#include "Platform/Window/KWindowTest.h"

namespace {

constexpr int kQuads = 2000;
constexpr int kSide = 8;

struct Vertex {
  float x, y, z, rhw;
  K_D3DCOLOR diffuse;
  float u, v;
};

void QuadVertices(int i, Vertex* out) {
  const float x = static_cast<float>((i % 80) * kSide), y = static_cast<float>((i / 80) * kSide);
  const float s = static_cast<float>(kSide);
  const K_D3DCOLOR diffuse = 0xFFFFFFFFu;
  const Vertex corners[4] = {{x, y, 0, 1, diffuse, 0, 0},
                             {x + s, y, 0, 1, diffuse, 1, 0},
                             {x, y + s, 0, 1, diffuse, 0, 1},
                             {x + s, y + s, 0, 1, diffuse, 1, 1}};
  const int order[6] = {0, 1, 2, 1, 3, 2};
  for (int k = 0; k < 6; ++k) out[k] = corners[order[k]];
}

struct Scene {
  K_IDirect3DTexture9* texture = nullptr;
  bool ready = false;

  Scene() {
    KWindowTest_Reset("headless");
    K_TestD3D9SetProfile(K_D3D9Profile::Fixed);
    WinState.WindowMode = 1;
    WinState.RunWhileInactive = 1;
    SetLogOff(1);
    SetVerticalSyncWait(0);
    if (InitializeEngine() != 0 || IsHardwareRendering() == 0) return;
    if (K_FAILED(D3D.Device->CreateTexture(kSide, kSide, 1, 0, K_D3DFMT_A8R8G8B8, K_D3DPOOL_MANAGED, &texture,
                                           nullptr)))
      return;
    K_D3DLOCKED_RECT locked{};
    texture->LockRect(0, &locked, nullptr, 0);
    for (int y = 0; y < kSide; ++y)
      for (int x = 0; x < kSide; ++x) {
        const std::uint32_t c = 0xC0000000u | static_cast<std::uint32_t>(x * 30) << 16 | static_cast<std::uint32_t>(y * 30) << 8 | 0x40;
        std::memcpy(static_cast<unsigned char*>(locked.pBits) + y * locked.Pitch + x * 4, &c, 4);
      }
    texture->UnlockRect(0);
    ready = true;
  }
  ~Scene() {
    if (texture != nullptr) texture->Release();
    TerminateEngine();
    KWindowTest_Reset("headless");
    K_TestD3D9Reset();
  }

  // Every state one quad needs, sent to the device as it is.
  void SendAllStates() const {
    K_IDirect3DDevice9* d = D3D.Device;
    d->SetRenderState(K_D3DRS_ZENABLE, 0);
    d->SetRenderState(K_D3DRS_ZWRITEENABLE, 0);
    d->SetRenderState(K_D3DRS_CULLMODE, K_D3DCULL_NONE);
    d->SetRenderState(K_D3DRS_LIGHTING, 0);
    d->SetRenderState(K_D3DRS_FOGENABLE, 0);
    d->SetRenderState(K_D3DRS_ALPHABLENDENABLE, 1);
    d->SetRenderState(K_D3DRS_SRCBLEND, K_D3DBLEND_SRCALPHA);
    d->SetRenderState(K_D3DRS_DESTBLEND, K_D3DBLEND_INVSRCALPHA);
    d->SetRenderState(K_D3DRS_ALPHATESTENABLE, 0);
    d->SetSamplerState(0, K_D3DSAMP_MAGFILTER, K_D3DTEXF_POINT);
    d->SetSamplerState(0, K_D3DSAMP_MINFILTER, K_D3DTEXF_POINT);
    d->SetSamplerState(0, K_D3DSAMP_MIPFILTER, K_D3DTEXF_NONE);
    d->SetSamplerState(0, K_D3DSAMP_ADDRESSU, K_D3DTADDRESS_CLAMP);
    d->SetSamplerState(0, K_D3DSAMP_ADDRESSV, K_D3DTADDRESS_CLAMP);
    d->SetTextureStageState(0, K_D3DTSS_COLOROP, K_D3DTOP_MODULATE);
    d->SetTextureStageState(0, K_D3DTSS_ALPHAOP, K_D3DTOP_MODULATE);
    d->SetTexture(0, texture);
    d->SetFVF(0x144);
  }

  // The engine's side: the cache's setters with the values already in force, the quad appended to the batch.
  void EngineFrame() const {
    D3D.Device->Clear(0, nullptr, K_D3DCLEAR_TARGET, 0x203040, 1.0f, 0);
    SendAllStates();  // once a frame: the state the cache holds
    StateCache.Fvf = 0x144;
    for (int i = 0; i < kQuads; ++i) {
      SetDeviceZEnable(StateCache.ZEnable);
      SetDeviceZWriteEnable(StateCache.ZWriteEnable);
      SetDeviceCullMode(StateCache.CullMode);
      SetDeviceLighting(StateCache.Lighting);
      SetDeviceFogEnable(StateCache.FogEnable);
      SetDeviceSamplingMode(StateCache.SamplingMode);
      SetDeviceTextureAddress(K_D3DTADDRESS_CLAMP, 0);
      SetBlendModeInput(StateCache.BlendMode, StateCache.AlphaTestTransparency, StateCache.AlphaBlendTransparency);
      SetDrawTexture(texture);
      QuadVertices(i, reinterpret_cast<Vertex*>(ReserveBatchVertices(6, K_D3DPT_TRIANGLELIST)));
    }
    FlushVertexBatch(0);
    EndDeviceScene();
  }

  // The reference: every state and the texture before every quad, one draw call per quad.
  void ReferenceFrame() const {
    D3D.Device->Clear(0, nullptr, K_D3DCLEAR_TARGET, 0x203040, 1.0f, 0);
    D3D.Device->BeginScene();
    Vertex quad[6];
    for (int i = 0; i < kQuads; ++i) {
      SendAllStates();
      QuadVertices(i, quad);
      D3D.Device->DrawPrimitiveUP(K_D3DPT_TRIANGLELIST, 2, quad, sizeof(Vertex));
    }
    D3D.Device->EndScene();
    StateCache.Fvf = 0x144;
  }

  std::vector<std::uint8_t> BackBuffer() const {
    K_IDirect3DSurface9* copy = nullptr;
    D3D.Device->CreateOffscreenPlainSurface(640, 480, BackBufferFormat, K_D3DPOOL_SYSTEMMEM, &copy, nullptr);
    D3D.Device->GetRenderTargetData(D3D.BackBuffer, copy);
    K_D3DLOCKED_RECT locked{};
    copy->LockRect(&locked, nullptr, K_D3DLOCK_READONLY);
    std::vector<std::uint8_t> bytes(static_cast<size_t>(640 * 4 * 480));
    for (int y = 0; y < 480; ++y)
      std::memcpy(bytes.data() + y * 640 * 4, static_cast<unsigned char*>(locked.pBits) + y * locked.Pitch, 640 * 4);
    copy->UnlockRect();
    copy->Release();
    return bytes;
  }
};

void BM_BatchedQuadsAgainstOneDrawPerQuad(benchmark::State& state) {
  Scene scene;
  if (!scene.ready) {
    state.SkipWithError("the engine did not start on the device");
    return;
  }
  scene.EngineFrame();
  const std::vector<std::uint8_t> engine = scene.BackBuffer();
  scene.ReferenceFrame();
  if (engine != scene.BackBuffer()) {
    state.SkipWithError("the two sides drew different pictures");
    return;
  }
  benchturns::TakeTurns(state, kQuads, [&] { scene.EngineFrame(); }, [&] { scene.ReferenceFrame(); });
}
BENCHMARK(BM_BatchedQuadsAgainstOneDrawPerQuad)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
