// The device state cache and the vertex batch on the layer's device: every cached setter against the common rule
// (an unchanged value sends nothing, a change draws the pending batch once and sends, the force flag sends without
// drawing), the setters with rules of their own, the start values and the re-application seen in the device's
// journal; the batch's flushes by capacity, type and layout, its primitive counts, the closed window and a flush
// asked for by a loader thread.
#include <atomic>
#include <functional>

#include "Library/Main/KvASyncLoad.h"
#include "Library/Main/KvGraphicsDevice.h"
#include "Platform/Graphics/KDirect3D9Test.h"
#include "ScreenFixture.h"

namespace {

class DeviceStateCacheTest : public ScreenFixture {
 protected:
  void SetUp() override {
    ScreenFixture::SetUp();
    K_TestD3D9SetProfile(K_D3D9Profile::Fixed);
    StartGraphics();
    ASSERT_EQ(1, IsHardwareRendering());
    FlushVertexBatch(0);
  }
  void TearDown() override {
    K_TestD3D9SetJournal(false);
    StateCache.Force = 0;
    ScreenFixture::TearDown();
    EXPECT_EQ(0, K_TestD3D9GetLiveObjectCount());
    K_TestD3D9Reset();
  }

  // Puts `count` vertices of a triangle list into the batch.
  static void Pending(int count = 3) { ReserveBatchVertices(count, K_D3DPT_TRIANGLELIST); }

  // The journal of `action`.
  static std::vector<std::string> Journal(const std::function<void()>& action) {
    K_TestD3D9TakeJournal();
    K_TestD3D9SetJournal(true);
    action();
    K_TestD3D9SetJournal(false);
    return K_TestD3D9TakeJournal();
  }

  static int Count(const std::vector<std::string>& journal, const std::string& prefix) {
    int n = 0;
    for (const std::string& e : journal) n += e.compare(0, prefix.size(), prefix) == 0 ? 1 : 0;
    return n;
  }
};

TEST_F(DeviceStateCacheTest, EverySetterFollowsTheCommonRule) {
  struct Case {
    const char* name;
    std::function<int(int)> set;  // the setter with one of two values (0 or 1)
    const char* sent;              // the journal entry it sends
  } cases[] = {
      {"z enable", [](int v) { return SetDeviceZEnable(v); }, "SetRenderState(7,"},
      {"z write", [](int v) { return SetDeviceZWriteEnable(v); }, "SetRenderState(14,"},
      {"z function", [](int v) { return SetDeviceZFunction(v == 0 ? 4 : 8); }, "SetRenderState(23,"},
      {"depth bias", [](int v) { return SetDeviceDepthBias(v == 0 ? 0u : 0x3F000000u); }, "SetRenderState(195,"},
      {"fill mode", [](int v) { return SetDeviceFillMode(v == 0 ? 3 : 2); }, "SetRenderState(8,"},
      {"shade mode", [](int v) { return SetDeviceShadeMode(v == 0 ? 1 : 2); }, "SetRenderState(9,"},
      {"cull", [](int v) { return SetDeviceCullMode(v == 0 ? 0 : 2); }, "SetRenderState(22,"},
      {"specular", [](int v) { return SetDeviceSpecularEnable(v == 0 ? 1 : 0); }, "SetRenderState(29,"},
      {"diffuse source", [](int v) { return SetDeviceDiffuseMaterialSource(v); }, "SetRenderState(145,"},
      {"specular source", [](int v) { return SetDeviceSpecularMaterialSource(v); }, "SetRenderState(146,"},
      {"scissor",
       [](int v) {
         const K_RECT r{0, 0, v == 0 ? 640 : 320, 480};
         return SetDeviceScissorRect(&r);
       },
       "SetScissorRect("},
      {"viewport", [](int v) { return SetDeviceViewportRect(0, 0, v == 0 ? 640 : 320, 480); }, "SetViewport("},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A first value to compare against.
    ASSERT_EQ(0, c.set(0));
    // The same value sends nothing and leaves the batch pending.
    Pending();
    std::vector<std::string> j = Journal([&] { EXPECT_EQ(0, c.set(0)); });
    EXPECT_TRUE(j.empty()) << j.front();
    EXPECT_EQ(3, VertexBatch.Count);
    // A change draws the batch once, then sends.
    j = Journal([&] { EXPECT_EQ(0, c.set(1)); });
    ASSERT_EQ(1, Count(j, "DrawPrimitiveUP(4, 1,"));
    EXPECT_EQ(1, Count(j, c.sent));
    EXPECT_LT(std::find_if(j.begin(), j.end(), [](const std::string& e) { return e.rfind("DrawPrimitiveUP", 0) == 0; }),
              std::find_if(j.begin(), j.end(), [&](const std::string& e) { return e.rfind(c.sent, 0) == 0; }));
    EXPECT_EQ(0, VertexBatch.Count);
    // Forced: the same value goes again, the batch stays.
    Pending();
    StateCache.Force = 1;
    j = Journal([&] { EXPECT_EQ(0, c.set(1)); });
    StateCache.Force = 0;
    EXPECT_EQ(1, Count(j, c.sent));
    EXPECT_EQ(0, Count(j, "DrawPrimitiveUP"));
    EXPECT_EQ(3, VertexBatch.Count);
    FlushVertexBatch(0);
  }
}

TEST_F(DeviceStateCacheTest, SettersWithRulesOfTheirOwn) {
  // Sampling mode: the first four samplers' three filters; an unknown mode sends nothing. Start-up's first draw
  // states left point sampling, whose mip filter (none) linear sampling shares.
  ASSERT_EQ(0, StateCache.SamplingMode);
  std::vector<std::string> j = Journal([] { EXPECT_EQ(0, SetDeviceSamplingMode(1)); });
  EXPECT_EQ(4, Count(j, "SetSamplerState(0, 5,") + Count(j, "SetSamplerState(1, 5,") +
                   Count(j, "SetSamplerState(2, 5,") + Count(j, "SetSamplerState(3, 5,"));
  EXPECT_EQ(1, Count(j, "SetSamplerState(0, 5, 0x2)"));
  EXPECT_EQ(1, Count(j, "SetSamplerState(0, 6, 0x2)"));
  EXPECT_EQ(0, Count(j, "SetSamplerState(0, 7,"));
  j = Journal([] { EXPECT_EQ(-1, SetDeviceSamplingMode(3)); });
  EXPECT_EQ(0, Count(j, "SetSamplerState"));
  EXPECT_EQ(1, StateCache.SamplingMode);
  // Anisotropic: linear magnification, anisotropic minification, linear mip filter.
  j = Journal([] { EXPECT_EQ(0, SetDeviceSamplingMode(2)); });
  EXPECT_EQ(1, Count(j, "SetSamplerState(0, 6, 0x3)"));
  EXPECT_EQ(1, Count(j, "SetSamplerState(0, 7, 0x2)"));
  EXPECT_EQ(0, Count(j, "SetSamplerState(0, 5,"));  // already linear

  // Addressing: -1 covers all twelve samplers, 12 is refused.
  j = Journal([] { EXPECT_EQ(0, SetDeviceTextureAddress(1, -1)); });
  EXPECT_EQ(36, Count(j, "SetSamplerState("));
  EXPECT_EQ(-1, SetDeviceTextureAddress(1, 12));
  j = Journal([] { EXPECT_EQ(0, SetDeviceTextureAddress(1, -1)); });
  EXPECT_TRUE(j.empty());
  j = Journal([] { EXPECT_EQ(0, SetDeviceTextureAddressV(3, 5)); });
  EXPECT_EQ((std::vector<std::string>{"SetSamplerState(5, 2, 0x3)"}), j);

  // Anisotropy: at most the filtered samplers, values of 0 and below count as 1.
  j = Journal([] { EXPECT_EQ(0, SetDeviceMaxAnisotropy(4)); });
  EXPECT_EQ(4, Count(j, "SetSamplerState("));
  j = Journal([] { EXPECT_EQ(0, SetDeviceMaxAnisotropy(0)); });
  EXPECT_EQ(1, StateCache.MaxAnisotropyValue);
  EXPECT_EQ(1, Count(j, "SetSamplerState(3, 10, 0x1)"));

  // Lights: the highest enabled index follows enabling and disabling.
  K_D3DLIGHT9 light{};
  light.Type = K_D3DLIGHT_DIRECTIONAL;
  light.Direction = K_D3DVECTOR{0, 0, 1};
  for (int i : {1, 3, 6}) SetLightAndEnable(i, 1, &light);
  EXPECT_EQ(6, StateCache.HighestLight);
  SetDeviceLightEnable(6, 0);
  EXPECT_EQ(3, StateCache.HighestLight);
  SetDeviceLightEnable(3, 0);
  SetDeviceLightEnable(1, 0);
  EXPECT_EQ(0, StateCache.HighestLight);

  // Ambient: no comparison, always drawn first, kept as four channels.
  Pending();
  j = Journal([] { EXPECT_EQ(0, SetDeviceAmbient(0x80FF4000)); });
  EXPECT_EQ(1, Count(j, "DrawPrimitiveUP"));
  EXPECT_EQ(1, Count(j, "SetRenderState(139, 0x80FF4000)"));
  EXPECT_FLOAT_EQ(1.0f, StateCache.Ambient[0]);
  EXPECT_FLOAT_EQ(64.0f / 255.0f, StateCache.Ambient[1]);
  j = Journal([] { SetDeviceAmbient(0x80FF4000); });
  EXPECT_EQ(1, Count(j, "SetRenderState(139,"));

  // Fog: draws the batch also under force; the range compares each end on its own.
  Pending();
  StateCache.Force = 1;
  j = Journal([] { SetDeviceFogColor(StateCache.FogColor); });
  StateCache.Force = 0;
  EXPECT_EQ(1, Count(j, "DrawPrimitiveUP"));
  j = Journal([] { SetDeviceFogRange(StateCache.FogStart, 0x44FA0000); });
  EXPECT_EQ((std::vector<std::string>{"SetRenderState(37, 0x44FA0000)"}), j);

  // A texture transform without a device sends nothing.
  K_IDirect3DDevice9* device = D3D.Device;
  D3D.Device = nullptr;
  K_D3DMATRIX m{};
  EXPECT_EQ(-1, SetDeviceTextureTransform(0, 1, &m));
  D3D.Device = device;
}

TEST_F(DeviceStateCacheTest, AViewportTheDeviceRefusesLeavesTheCacheAndLogs) {
  const K_D3DVIEWPORT9 before = StateCache.Viewport;
  K_TestD3D9FailCall("SetViewport", 1, K_D3DERR_INVALIDCALL);
  EXPECT_EQ(-1, SetDeviceViewportRect(10, 10, 20, 20));
  EXPECT_EQ(before.Width, StateCache.Viewport.Width);
  EXPECT_EQ(before.X, StateCache.Viewport.X);
  EXPECT_EQ("", FirstMissing({"ビューポートのセットに失敗しました ErrorCode 8876086c\n\n"}));
}

TEST_F(DeviceStateCacheTest, StartValuesAndTheReApplicationReachTheDevice) {
  // Start-up sent the cache's start values, then the states of a first untextured 2D draw (point sampling, no
  // depth test), and left one point to draw.
  EXPECT_EQ(0, StateCache.SamplingMode);
  EXPECT_EQ(0, StateCache.ZEnable);
  EXPECT_EQ(0, StateCache.Lighting);
  EXPECT_EQ(K_D3DCMP_LESSEQUAL, StateCache.ZFunc);
  EXPECT_EQ(D3D.BackBuffer, StateCache.RenderTargets[0]);
  SetDeviceZFunction(8);
  SetDeviceFogEnable(1);
  SetDeviceCullMode(1);
  const std::vector<std::string> j = Journal([] { EXPECT_EQ(0, ReapplyDeviceStatesAfterReset()); });
  // The re-application sends each state, and the full re-application at its end sends them once more.
  EXPECT_EQ(2, Count(j, "SetRenderState(23, 0x8)"));
  EXPECT_EQ(2, Count(j, "SetRenderState(28, 0x1)"));
  EXPECT_EQ(3, Count(j, "SetRenderState(22, 0x3)"));  // cull is sent twice, then once more
  EXPECT_EQ(2, Count(j, "SetRenderState(26, 0x0)"));
  // Addressing of samplers 0 to 7 in all three directions, and no further sampler.
  EXPECT_EQ(1, Count(j, "SetSamplerState(7, 1,"));
  EXPECT_EQ(1, Count(j, "SetSamplerState(7, 3,"));
  EXPECT_EQ(0, Count(j, "SetSamplerState(8, 1,"));
  EXPECT_EQ(0, StateCache.Force);
}

TEST_F(DeviceStateCacheTest, DrawSettingsAndLightsReachTheDeviceThroughTheCache) {
  EnableLighting(1);  // 2D draws leave lighting off; switching it off must show
  Pending();
  std::vector<std::string> j = Journal([] {
    SetFogColor(1, 2, 3);
    SetFogRange(10.0f, 500.0f);
    SetFogMode(1);
    SetDrawSamplingMode(1);
    EnableLighting(0);
  });
  EXPECT_EQ(1, Count(j, "DrawPrimitiveUP"));
  EXPECT_EQ(1, Count(j, "SetRenderState(34, 0xFF010203)"));
  EXPECT_EQ(1, Count(j, "SetRenderState(36, 0x41200000)"));
  EXPECT_EQ(1, Count(j, "SetRenderState(37, 0x43FA0000)"));
  EXPECT_EQ(1, Count(j, "SetRenderState(140, 0x1)"));
  EXPECT_EQ(1, Count(j, "SetSamplerState(0, 5, 0x2)"));
  EXPECT_EQ(1, Count(j, "SetRenderState(137, 0x0)"));
  // The lights go to the device in order, the default directional light first.
  EnableLighting(1);
  j = Journal([] { ApplyLights(); });
  EXPECT_EQ(1, Count(j, "SetLight(0,"));
  EXPECT_EQ(1, Count(j, "LightEnable(0, 1)"));
}

// ---------------------------------------------------------------------------------------------------------------
// Batching

TEST_F(DeviceStateCacheTest, TheBatchFlushesAtCapacityAndOnTypeChange) {
  // Six-vertex quads in layout 0: 383 fit, the 384th flushes first.
  std::vector<std::string> j = Journal([] {
    for (int i = 0; i < 384; ++i) ReserveBatchVertices(6, K_D3DPT_TRIANGLELIST);
  });
  ASSERT_EQ(1, Count(j, "DrawPrimitiveUP("));
  EXPECT_EQ(1, Count(j, "DrawPrimitiveUP(4, 766,"));
  EXPECT_EQ(6, VertexBatch.Count);
  j = Journal([] { ReserveBatchVertices(2, K_D3DPT_LINELIST); });
  EXPECT_EQ(1, Count(j, "DrawPrimitiveUP(4, 2,"));
  EXPECT_EQ(K_D3DPT_LINELIST, VertexBatch.PrimitiveType);
  // A layout change on an empty batch: its own FVF at the next flush.
  FlushVertexBatch(0);
  SelectBatchLayout(1);
  j = Journal([] {
    ReserveBatchVertices(3, K_D3DPT_TRIANGLELIST);
    FlushVertexBatch(0);
  });
  EXPECT_EQ(1, Count(j, "SetFVF(0x244)"));
  EXPECT_EQ(1, Count(j, "DrawPrimitiveUP(4, 1,"));
  SelectBatchLayout(0);
}

TEST_F(DeviceStateCacheTest, PrimitiveCountsByTypeAndEmptyOrClosedFlushes) {
  struct Case {
    int type, vertices, primitives;
  } cases[] = {{1, 5, 5}, {2, 5, 2}, {3, 5, 4}, {4, 7, 2}, {5, 5, 3}, {6, 5, 3}, {9, 5, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    EXPECT_EQ(c.primitives, PrimitiveCountOf(c.type, c.vertices));
  }
  // A strip of one vertex has no primitive: no draw call.
  std::vector<std::string> j = Journal([] {
    ReserveBatchVertices(1, K_D3DPT_LINESTRIP);
    EXPECT_EQ(0, FlushVertexBatch(0));
  });
  EXPECT_EQ(0, Count(j, "DrawPrimitiveUP"));
  EXPECT_EQ(0, VertexBatch.Count);
  j = Journal([] { EXPECT_EQ(0, FlushVertexBatch(0)); });
  EXPECT_TRUE(j.empty());
  // After the window closed, a batch is emptied without drawing.
  Pending();
  SetWindowClosedFlag();
  j = Journal([] { EXPECT_EQ(0, FlushVertexBatch(0)); });
  ClearWindowClosedFlag();
  EXPECT_EQ(0, Count(j, "DrawPrimitiveUP"));
  EXPECT_EQ(0, VertexBatch.Count);
}

TEST_F(DeviceStateCacheTest, StartUpLeavesOnePointAndTheMainThreadFlushesItself) {
  // The start values of a device leave one point at the corner for the first flush to draw.
  ASSERT_EQ(0, InitializeDeviceStateAndBatches());
  EXPECT_EQ(1, VertexBatch.Count);
  EXPECT_EQ(K_D3DPT_POINTLIST, VertexBatch.PrimitiveType);
  EXPECT_EQ(0, VertexBatch.Layout);
  // Asked with the loader flag on the main thread: flushed here, not posted to itself.
  const std::vector<std::string> j = Journal([] { EXPECT_EQ(0, FlushVertexBatch(1)); });
  EXPECT_EQ(1, Count(j, "DrawPrimitiveUP(1, 1,"));
}

std::atomic<int> loaderFlushResult{-2};
int FlushingLoad(AsyncLoadRequest*) {
  loaderFlushResult = FlushVertexBatch(1);
  return 0;
}

TEST_F(DeviceStateCacheTest, ALoaderThreadsFlushRunsOnTheMainThread) {
  Pending();
  AsyncLoadRequest* request = AllocateAsyncLoadRequest(0);
  ASSERT_NE(nullptr, request);
  request->Function = FlushingLoad;
  const std::vector<std::string> j = Journal([&] {
    ASSERT_EQ(0, QueueAsyncLoadRequest(request));
    while (GetQueuedAsyncLoadCount() > 0) ServiceMainThreadRequests();
  });
  EXPECT_EQ(0, loaderFlushResult.load());
  EXPECT_EQ(1, Count(j, "DrawPrimitiveUP(4, 1,"));
  EXPECT_EQ(0, VertexBatch.Count);
}

}  // namespace
