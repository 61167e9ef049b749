// A lost Direct3D device released whole and made again: the draw target, draw area and the four transforms as
// before, the hooks and the restore function run once per recovery, input restarted between the release and the
// new device, the screen in the clear colour, the same number of device objects after every one of a hundred losses
// and none after shut-down, a loaded graphic's texture holding its picture again, a draw-target graphic's texture
// made again transparent black, a graphic marked to go with the device gone and a font's text drawn from its new
// glyph cache with the same pixels after every one; a device that cannot be made again keeps hardware mode without
// a device and recovers at the next try.
#include <atomic>

#include "Library/Main/KvASyncLoad.h"
#include "Library/Main/KvBaseImage.h"
#include "Library/Main/KvFont.h"
#include "Library/Main/KvFontInternal.h"
#include "Library/Main/KvGraphicsInternal.h"
#include "Library/Main/KvGraphicsDevice.h"
#include "Library/Main/KvInput.h"
#include "Library/Main/KvInputInternal.h"
#include "Platform/Graphics/KDirect3D9Test.h"
#include "DeviceTextureRead.h"
#include "ScreenFixture.h"

namespace {

int lostCalls = 0, restoredCalls = 0, restoreFunctionCalls = 0;
void CountLost(void* value) { lostCalls += *static_cast<int*>(value); }
void CountRestored(void* value) { restoredCalls += *static_cast<int*>(value); }
// A program's restore function: counts, and brings the graphics' pictures back as the engine's own would.
void CountRestore() {
  ++restoreFunctionCalls;
  RestoreAllGraphics();
}

std::uint32_t PatternColour(int x, int y) { return 0xFF000000u | (x * 9 & 0xFF) << 16 | (y * 3 & 0xFF) << 8 | 0x80; }

K_IDirect3DTexture9* FirstTexture(int graphic) {
  GraphicHandleRecord* r = LookUpGraphicHandle(graphic, 0);
  return r != nullptr && r->Store != nullptr ? static_cast<K_IDirect3DTexture9*>(r->Store->Tiles[0].Texture) : nullptr;
}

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

  // The screen after clearing it and drawing a word in `font`.
  std::vector<std::uint32_t> DrawnText(int font) {
    ClearDrawTarget(nullptr);
    EXPECT_EQ(0, DrawTextWithFont(30, 40, "Pindro", PackScreenColor(255, 255, 255), font, 0, 0));
    PresentFrame();
    return Presented();
  }

  int one_ = 1;
  Matrix4 world_, view_, projection_, viewport_;
};

TEST_F(DeviceRecoveryTest, AHundredLossesRestoreEverythingAndLeakNothing) {
  BaseImage picture{};
  ASSERT_EQ(0, CreateXRGB8BaseImage(40, 30, &picture));
  for (int y = 0; y < 30; ++y)
    for (int x = 0; x < 40; ++x) {
      const std::uint32_t v = PatternColour(x, y);
      std::memcpy(picture.Pixels + y * picture.Pitch + x * 4, &v, 4);
    }
  GraphicLoadParams params;
  InitializeGraphicLoadParams(&params);
  params.KeepNoRestoreSource = 0;
  const int loaded = LoadGraphicFromBaseImage(&params, 0, -1, &picture, nullptr, 0, 0, 0, 0);
  ASSERT_GE(loaded, 0);
  GraphicCreateParams targetParams;
  InitializeRenderTargetCreateParams(&targetParams, 32, 1);
  const int target = CreateEmptyGraphic(&targetParams, 100, 100, 0, 0, 0);
  ASSERT_GE(target, 0);
  // The draw target gets pictures that a loss takes away.
  const K_RECT whole = {0, 0, 40, 30};
  ASSERT_EQ(0, TransferImageToGraphic(&picture, 0, target, nullptr, nullptr, nullptr, &whole, 0, 0, 0, nullptr, 0,
                                      0, 0, 0));
  // A font drawing through its texture glyph cache, and its text on the screen before any loss.
  FontCreateParams fontParams{};
  const int font = CreateFontHandleWithParams(&fontParams, nullptr, 24, -1, 0, -1, -1, 0, -1, 0);
  ASSERT_GT(font, 0);
  ASSERT_EQ(1, LookUpFontRecord(font, 0)->UsesTextureCache);
  const std::vector<std::uint32_t> textBefore = DrawnText(font);
  ASSERT_NE(0x0A14C8u, textBefore[50 * 640 + 40]) << "the text is not where it is looked for";
  EnableAsyncLoading(1);
  int liveAfterRecovery = -1;
  for (int i = 0; i < 100; ++i) {
    SCOPED_TRACE(i);
    // A graphic that is to go with the device: a new one before every loss.
    const int passing = LoadGraphicFromBaseImage(&params, 0, -1, &picture, nullptr, 0, 0, 0, 0);
    ASSERT_GE(passing, 0);
    ASSERT_EQ(0, SetGraphicDeleteOnDeviceLoss(passing, 1));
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
    int w = 0;
    const std::vector<std::uint32_t> texels = ReadTextureLevel(FirstTexture(loaded), 0, &w);
    ASSERT_FALSE(texels.empty());
    for (int y = 0; y < 30; ++y)
      for (int x = 0; x < 40; ++x) ASSERT_EQ(PatternColour(x, y), texels[y * w + x]) << x << "," << y;
    const std::vector<std::uint32_t> targetTexels = ReadTextureLevel(FirstTexture(target), 0);
    ASSERT_EQ(128u * 128u, targetTexels.size());
    for (std::uint32_t t : targetTexels) ASSERT_EQ(0u, t);
    EXPECT_EQ(0, IsGraphicHandleValid(passing));
    if (i == 0 || i == 99) {
      ExpectAsBefore();
      EXPECT_EQ(1, IsAsyncLoadingEnabled());
      ExpectClearColourShown();
    }
    // The font keeps its handle and draws the same pixels from its new cache.
    ASSERT_EQ(1, IsFontHandleValid(font));
    ASSERT_EQ(1, LookUpFontRecord(font, 0)->UsesTextureCache);
    ASSERT_EQ(1, IsGraphicHandleValid(LookUpFontRecord(font, 0)->CacheGraphic));
    const std::vector<std::uint32_t> text = DrawnText(font);
    ASSERT_EQ(textBefore.size(), text.size());
    for (std::size_t p = 0; p < text.size(); ++p) ASSERT_EQ(textBefore[p], text[p]) << "pixel " << p;
  }
  EnableAsyncLoading(0);
  EngineStatus.Initialised = 0;
  TerminateGraphics();
  EXPECT_EQ(0, K_TestD3D9GetLiveObjectCount());
  ReleaseBaseImage(&picture);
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

// What the hooks saw: whether a device and input were there when each ran.
int deviceAtLostHook = -1, inputAtLostHook = -1, deviceAtRestoredHook = -1, inputAtRestoredHook = -1;
void NoteLost(void*) {
  deviceAtLostHook = D3D.Device != nullptr ? 1 : 0;
  inputAtLostHook = IsInputStarted() ? 1 : 0;
}
void NoteRestored(void*) {
  deviceAtRestoredHook = D3D.Device != nullptr ? 1 : 0;
  inputAtRestoredHook = IsInputStarted() ? 1 : 0;
}

TEST_F(DeviceRecoveryTest, InputIsRestartedBetweenReleasingTheDeviceAndMakingItAgain) {
  ASSERT_EQ(0, InitializeInputDevices());
  ASSERT_TRUE(IsInputStarted());
  SetDeviceLostCallback(NoteLost, nullptr);
  SetDeviceRestoredCallback(NoteRestored, nullptr);
  const std::size_t logBefore = LogText().size();
  K_TestD3D9LoseDevices();
  ASSERT_EQ(0, RecoverLostDevice());
  EXPECT_EQ(1, deviceAtLostHook);
  EXPECT_EQ(1, inputAtLostHook);
  EXPECT_EQ(1, deviceAtRestoredHook);
  EXPECT_EQ(1, inputAtRestoredHook);
  EXPECT_TRUE(IsInputStarted());
  // In the log: the old device released, input ended and started, then the new device made.
  const std::string log = LogText().substr(logBefore);
  std::size_t at = 0;
  for (const char* line : {"Direct3DDevice9 の解放", "DirectInput 関連の終了処理... 完了",
                           "DirectInput 関連の初期化は正常に終了しました", "IDirect3DDevice9 オブジェクトを取得します"}) {
    SCOPED_TRACE(line);
    const std::size_t next = log.find(line, at);
    ASSERT_NE(std::string::npos, next) << log;
    at = next;
  }
  ExpectAsBefore();
  TerminateInputDevices();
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
