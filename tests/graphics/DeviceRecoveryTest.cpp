// A lost Direct3D device released whole and made again: the draw target, draw area and the four transforms as
// before, the hooks and the restore function run once per recovery, the screen in the clear colour, the same
// number of device objects after every one of a hundred losses and none after shut-down; a device that cannot be
// made again keeps hardware mode without a device and recovers at the next try.
#include <atomic>

#include "Library/Main/KvASyncLoad.h"
#include "Library/Main/KvGraphicsDevice.h"
#include "Platform/Graphics/KDirect3D9Test.h"
#include "ScreenFixture.h"

namespace {

int lostCalls = 0, restoredCalls = 0, restoreFunctionCalls = 0;
void CountLost(void* value) { lostCalls += *static_cast<int*>(value); }
void CountRestored(void* value) { restoredCalls += *static_cast<int*>(value); }
void CountRestore() { ++restoreFunctionCalls; }

Matrix4 Scaled(float f) {
  Matrix4 m{};
  for (int i = 0; i < 4; ++i) m.m[i][i] = f;
  m.m[3][0] = f * 2;
  return m;
}

bool SameMatrix(const Matrix4& a, const Matrix4& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

class DeviceRecoveryTest : public ScreenFixture {
 protected:
  void SetUp() override {
    ScreenFixture::SetUp();
    K_TestD3D9SetProfile(K_D3D9Profile::Fixed);
    lostCalls = restoredCalls = restoreFunctionCalls = 0;
    StartGraphics();
    ASSERT_EQ(1, IsHardwareRendering());
    SetClearColor(10, 20, 200);
    ASSERT_EQ(0, SelectDrawTarget(kDrawTargetBackScreen));
    ASSERT_EQ(0, SetDrawClipRect(300, 200, 10, 20));
    world_ = Scaled(2);
    view_ = Scaled(3);
    projection_ = Scaled(0.5f);
    viewport_ = Scaled(4);
    SetWorldTransform(&world_);
    SetViewTransform(&view_);
    SetProjectionTransform(&projection_);
    SetViewportTransform(&viewport_);
    SetDeviceLostCallback(CountLost, &one_);
    SetDeviceRestoredCallback(CountRestored, &one_);
    SetGraphicRestoreCallback(CountRestore);
  }
  void TearDown() override {
    SetDeviceLostCallback(nullptr, nullptr);
    SetDeviceRestoredCallback(nullptr, nullptr);
    ScreenFixture::TearDown();
    EXPECT_EQ(0, K_TestD3D9GetLiveObjectCount());
    K_TestD3D9Reset();
  }

  void ExpectAsBefore() {
    EXPECT_EQ(kDrawTargetBackScreen, GetDrawTarget());
    EXPECT_EQ(0, GraphicsBase.Target.SurfaceIndex[0]);
    const K_RECT& a = GraphicsBase.Draw.DrawArea;
    EXPECT_EQ((std::vector<int>{10, 20, 300, 200}), (std::vector<int>{a.left, a.top, a.right, a.bottom}));
    EXPECT_TRUE(SameMatrix(world_, GraphicsBase.World));
    EXPECT_TRUE(SameMatrix(view_, GraphicsBase.ViewTransform));
    EXPECT_TRUE(SameMatrix(projection_, GraphicsBase.ProjectionTransform));
    EXPECT_TRUE(SameMatrix(viewport_, GraphicsBase.ViewportTransform));
    // The device viewport is the draw area again.
    EXPECT_EQ(10u, StateCache.Viewport.X);
    EXPECT_EQ(290u, StateCache.Viewport.Width);
  }

  // The window shows the clear colour everywhere.
  void ExpectClearColourShown() {
    int w = 0, h = 0;
    const std::vector<std::uint32_t> picture = Presented(&w, &h);
    ASSERT_EQ(640 * 480, static_cast<int>(picture.size()));
    EXPECT_EQ(0x0A14C8u, picture[0]);
    EXPECT_EQ(0x0A14C8u, picture[picture.size() - 1]);
  }

  int one_ = 1;
  Matrix4 world_, view_, projection_, viewport_;
};

TEST_F(DeviceRecoveryTest, AHundredLossesRestoreEverythingAndLeakNothing) {
  EnableAsyncLoading(1);
  int liveAfterRecovery = -1;
  for (int i = 0; i < 100; ++i) {
    SCOPED_TRACE(i);
    K_TestD3D9LoseDevices();
    ASSERT_EQ(1, DeviceTestCooperativeLevel());
    ASSERT_EQ(0, RecoverLostDevice());
    ASSERT_EQ(1, IsHardwareRendering());
    ASSERT_NE(nullptr, D3D.Device);
    EXPECT_EQ(0, DeviceTestCooperativeLevel());
    if (liveAfterRecovery < 0) liveAfterRecovery = K_TestD3D9GetLiveObjectCount();
    EXPECT_EQ(liveAfterRecovery, K_TestD3D9GetLiveObjectCount());
    EXPECT_EQ(i + 1, lostCalls);
    EXPECT_EQ(i + 1, restoredCalls);
    EXPECT_EQ(i + 1, restoreFunctionCalls);
    if (i == 0 || i == 99) {
      ExpectAsBefore();
      EXPECT_EQ(1, IsAsyncLoadingEnabled());
      ExpectClearColourShown();
    }
  }
  EnableAsyncLoading(0);
  EngineStatus.Initialised = 0;
  TerminateGraphics();
  EXPECT_EQ(0, K_TestD3D9GetLiveObjectCount());
}

TEST_F(DeviceRecoveryTest, AFullScreenDeactivationReleasesTheDeviceAndReactivationRestoresIt) {
  ReleaseDeviceOnDeactivate();
  EXPECT_EQ(nullptr, D3D.Device);
  EXPECT_EQ(0, K_TestD3D9GetLiveObjectCount());
  EXPECT_EQ(1, IsHardwareRendering());
  // Without a device drawing does nothing and the device counts as unusable.
  EXPECT_EQ(-1, FlushVertexBatch(0));
  EXPECT_EQ(0, PresentFrame());
  EXPECT_EQ(1, DeviceTestCooperativeLevel());
  ASSERT_EQ(0, RecoverLostDevice());
  EXPECT_NE(nullptr, D3D.Device);
  ExpectAsBefore();
  ExpectClearColourShown();
}

TEST_F(DeviceRecoveryTest, ARefusedNewDeviceFailsAndTheNextActivationRecovers) {
  K_TestD3D9LoseDevices();
  K_TestD3D9RefuseVertexProcessing(K_D3DCREATE_SOFTWARE_VERTEXPROCESSING);
  EXPECT_EQ(-1, RecoverLostDevice());
  EXPECT_EQ(1, IsHardwareRendering());
  EXPECT_EQ(nullptr, D3D.Device);
  EXPECT_EQ(0, K_TestD3D9GetLiveObjectCount());
  EXPECT_EQ(1, DeviceTestCooperativeLevel());
  EXPECT_EQ(0, restoredCalls);
  K_TestD3D9Reset();
  K_TestD3D9SetProfile(K_D3D9Profile::Fixed);
  ASSERT_EQ(0, RecoverLostDevice());
  EXPECT_NE(nullptr, D3D.Device);
  EXPECT_EQ(1, restoredCalls);
  ExpectAsBefore();
}

// A load still queued when the device is lost: it must be finished before the device-lost hook runs.
std::atomic<int> loadsDone{0};
int queuedAtLostHook = -1;
int SlowLoad(AsyncLoadRequest*) {
  K_Sleep(20);
  ++loadsDone;
  return 0;
}
void NoteQueuedLoads(void*) { queuedAtLostHook = GetQueuedAsyncLoadCount(); }

TEST_F(DeviceRecoveryTest, AWindowActivationRecoversALostDeviceAfterTheLoadsAreDone) {
  AsyncLoadRequest* request = AllocateAsyncLoadRequest(0);
  ASSERT_NE(nullptr, request);
  request->Function = SlowLoad;
  ASSERT_EQ(0, QueueAsyncLoadRequest(request));
  SetDeviceLostCallback(NoteQueuedLoads, nullptr);
  K_TestD3D9LoseDevices();
  ASSERT_EQ(0, HandleActivation(0, 0));
  // Deactivation in window mode releases nothing.
  EXPECT_NE(nullptr, D3D.Device);
  ASSERT_EQ(0, HandleActivation(1, 0));
  EXPECT_EQ(0, queuedAtLostHook);
  EXPECT_EQ(1, loadsDone.load());
  EXPECT_EQ(1, restoredCalls);
  EXPECT_EQ(0, DeviceTestCooperativeLevel());
  ExpectAsBefore();
  ExpectClearColourShown();
}

std::atomic<int> releaseStuckLoad{0};
int StuckLoad(AsyncLoadRequest*) {
  while (releaseStuckLoad.load() == 0) K_Sleep(1);
  return 0;
}

TEST_F(DeviceRecoveryTest, AProgramThatMustQuitStopsWaitingForLoads) {
  AsyncLoadRequest* request = AllocateAsyncLoadRequest(0);
  ASSERT_NE(nullptr, request);
  request->Function = StuckLoad;
  ASSERT_EQ(0, QueueAsyncLoadRequest(request));
  WinState.Quit = 1;
  K_TestD3D9LoseDevices();
  EXPECT_EQ(-1, RecoverLostDevice());
  EXPECT_EQ(0, lostCalls);
  WinState.Quit = 0;
  releaseStuckLoad = 1;
  while (GetQueuedAsyncLoadCount() > 0) ServiceMainThreadRequests();
  ASSERT_EQ(0, RecoverLostDevice());
  EXPECT_EQ(1, lostCalls);
}

TEST_F(DeviceRecoveryTest, AFailedReCreationIsTriedAgainAtTheNextWindowActivation) {
  K_TestD3D9LoseDevices();
  K_TestD3D9RefuseVertexProcessing(K_D3DCREATE_SOFTWARE_VERTEXPROCESSING);
  ASSERT_EQ(0, HandleActivation(0, 0));
  HandleActivation(1, 0);
  EXPECT_EQ(nullptr, D3D.Device);
  EXPECT_EQ(0, restoredCalls);
  K_TestD3D9Reset();
  K_TestD3D9SetProfile(K_D3D9Profile::Fixed);
  ASSERT_EQ(0, HandleActivation(0, 0));
  ASSERT_EQ(0, HandleActivation(1, 0));
  EXPECT_NE(nullptr, D3D.Device);
  EXPECT_EQ(1, restoredCalls);
  ExpectAsBefore();
}

}  // namespace
