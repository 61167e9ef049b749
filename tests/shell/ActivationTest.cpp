// Activation: changes queued during the pump and applied in arrival order, the overflow beyond 512, minimised
// activations, WM_ACTIVATEAPP, run-while-inactive, a full-screen deactivation without a restore function.
#include <vector>

#include "ShellWindowFixture.h"

namespace {

// Filled by the activation callback installed in SetUp; each entry is the active value the
// callback received.
std::vector<int> callbackStates;

class ActivationTest : public ShellWindowFixture {
 protected:
  void SetUp() override {
    ShellWindowFixture::SetUp();
    // The window is started and settled before the record is cleared and the callback installed,
    // so each test begins with an empty record.
    StartWindowedAndSettle();
    callbackStates.clear();
    WinState.ActivationCallback = [](int active, void*) { callbackStates.push_back(active); };
  }
};

TEST_F(ActivationTest, ChangesDuringThePumpApplyInArrivalOrder) {
  // With the depth above zero, activation messages are queued instead of applied. The test below
  // shows Active still 1 after three messages.
  ++WinState.MessageStepDepth;  // as inside the pump
  QueueActivationMessage(K_WA_INACTIVE, 0);
  QueueActivationMessage(K_WA_ACTIVE, 0);
  QueueActivationMessage(K_WA_INACTIVE, 1);  // WM_ACTIVATEAPP: no callback
  --WinState.MessageStepDepth;
  // Three messages are queued and none is applied yet.
  EXPECT_EQ(WinState.ActivationCount, 3);
  EXPECT_EQ(WinState.Active, 1);
  WinState.RunWhileInactive = 1;  // so that the final deactivation does not wait
  // Processing applies the queue in order: inactive (callback 0), active (callback 1), then the
  // application deactivation with no callback. This leaves Active 0 and an empty queue.
  EXPECT_EQ(ProcessFrameMessagesNoLock(), 0);
  EXPECT_EQ(callbackStates, (std::vector<int>{0, 1}));
  EXPECT_EQ(WinState.Active, 0);
  EXPECT_EQ(WinState.ActivationCount, 0);
}

// The queue holds 512 changes; a 513th is not counted and is applied at once.
TEST_F(ActivationTest, OverflowBeyond512IsHandledAtOnce) {
  ++WinState.MessageStepDepth;
  for (int i = 0; i < 512; ++i) QueueActivationMessage(K_WA_ACTIVE, 0);
  EXPECT_EQ(WinState.ActivationCount, 512);
  QueueActivationMessage(K_WA_INACTIVE, 0);
  // The count stays at 512 after the 513th message.
  EXPECT_EQ(WinState.ActivationCount, 512);
  // The overflowing deactivation has already taken effect.
  EXPECT_EQ(WinState.Active, 0);
  EXPECT_EQ(callbackStates, (std::vector<int>{0}));
  --WinState.MessageStepDepth;
}

TEST_F(ActivationTest, ActivationRules) {
  // first and second are the two values passed to HandleActivation.
  struct Case {
    const char* name;
    int activeBefore;
    int first, second;
    int activeAfter;
    std::vector<int> callbacks;
  };
  const Case cases[] = {
      {"deactivation", 1, K_WA_INACTIVE, 0, 0, {0}},
      {"activation", 0, K_WA_CLICKACTIVE, 0, 1, {1}},
      {"activation while minimised counts as deactivation", 1, K_WA_ACTIVE | (1 << 16), 0, 0, {0}},
      {"minimised activation of an inactive window changes nothing", 0, K_WA_ACTIVE | (1 << 16), 0, 0, {}},
      {"application deactivation calls no callback", 1, 0, 1, 0, {}},
      {"no change", 1, K_WA_ACTIVE, 0, 1, {}},
  };
  // Active is set before each call, so cases do not depend on one another.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    callbackStates.clear();
    WinState.Active = c.activeBefore;
    EXPECT_EQ(HandleActivation(c.first, c.second), 0);
    EXPECT_EQ(WinState.Active, c.activeAfter);
    EXPECT_EQ(callbackStates, c.callbacks);
  }
}

TEST_F(ActivationTest, ActivateAppPassesOnlyItsDeactivation) {
  Send(K_WM_ACTIVATEAPP, 1);
  WinState.Active = 0;
  // An application activation does not set Active.
  Send(K_WM_ACTIVATEAPP, 1);
  EXPECT_EQ(WinState.Active, 0);
  WinState.Active = 1;
  // An application deactivation clears Active.
  Send(K_WM_ACTIVATEAPP, 0);
  EXPECT_EQ(WinState.Active, 0);
  // Neither message reaches the callback.
  EXPECT_TRUE(callbackStates.empty());
}

TEST_F(ActivationTest, WindowModeDeactivationPausesMediaUnlessRunningWhileInactive) {
  // Run 0 pauses media on deactivation and resumes it on activation; run 1 records no calls at
  // all.
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    // Clears the recorded calls, so each run compares only its own.
    ResetShellFakes();
    WinState.RunWhileInactive = run;
    WinState.Active = 1;
    HandleActivation(K_WA_INACTIVE, 0);
    HandleActivation(K_WA_ACTIVE, 0);
    const std::vector<std::string> paused{"SuspendAllMovies", "ResumeAllMovies"};
    EXPECT_EQ(ShellFakes.Calls, run == 0 ? paused : std::vector<std::string>{});
  }
}

TEST_F(ActivationTest, FullScreenDeactivationWithoutRestoreFunctionClosesOnce) {
  WinState.WindowMode = 0;
  ShellFakes.DirectDrawObject = 1;
  // Pending closes are drained first, so the count at the end covers only this test.
  DrainMessages(K_WM_CLOSE);
  EXPECT_EQ(HandleActivation(K_WA_INACTIVE, 0), -1);
  // Active is set again so that the second call is also a deactivation.
  WinState.Active = 1;
  EXPECT_EQ(HandleActivation(K_WA_INACTIVE, 0), -1);
  // Two failing deactivations post only one close, while the device is released on each.
  EXPECT_EQ(WinState.ClosePosted, 1);
  EXPECT_EQ(DrainMessages(K_WM_CLOSE), 1);
  EXPECT_EQ(CountShellFakeCalls("ReleaseDeviceOnDeactivate"), 2);
  EXPECT_EQ(CountShellFakeCalls("SuspendAllMovies"), 0);
  // WindowMode is shared state, so it is restored for later tests.
  WinState.WindowMode = 1;
}

TEST_F(ActivationTest, FullScreenDeactivationWithRestoreFunctionPausesAndResumes) {
  WinState.WindowMode = 0;
  ShellFakes.DirectDrawObject = 1;
  ShellFakes.RestoreCallbackInstalled = 1;
  EngineStatus.Initialised = 1;
  // With a restore function installed and the engine initialised, deactivation returns 0 and marks
  // the pause.
  EXPECT_EQ(HandleActivation(K_WA_INACTIVE, 0), 0);
  EXPECT_EQ(WinState.PausedOnDeactivation, 1);
  EXPECT_EQ(HandleActivation(K_WA_ACTIVE, 0), 0);
  EXPECT_EQ(WinState.PausedOnDeactivation, 0);
  // The device is released and movies suspended on deactivation, then the device is recovered
  // before movies resume.
  EXPECT_EQ(ShellFakes.Calls,
            (std::vector<std::string>{"ReleaseDeviceOnDeactivate", "SuspendAllMovies", "RecoverLostDevice",
                                      "ResumeAllMovies"}));
  EngineStatus.Initialised = 0;
  WinState.WindowMode = 1;
}

TEST_F(ActivationTest, RepaintFromSavedScreenWithoutAPicture) {
  // Without a picture, the call returns -1 while the window is not closing.
  EXPECT_EQ(RepaintFromSavedScreen(nullptr), -1);
  WinState.ClosingState = 1;
  // While closing, the same call returns 0.
  EXPECT_EQ(RepaintFromSavedScreen(nullptr), 0);
  WinState.ClosingState = 0;
  EXPECT_EQ(WinState.RunWhileInactive, 0);
}

TEST_F(ActivationTest, RepaintFromSavedScreenRestoresEverythingWhenTheScreenCannotBeSaved) {
  unsigned char pixel[4] = {};
  // A one-pixel buffer is enough here, because the fakes only record the calls.
  WinState.InactivePicture.Pixels = pixel;
  WinState.InactivePicture.Width = 320;  // not the screen size: stretched
  WinState.InactivePicture.Height = 240;
  ShellFakes.GraphicsValid = 1;
  struct Case {
    const char* name;
    int copyGraphic, copyResult;
    int result;
    std::vector<std::string> calls;
  };
  // Every case starts with this setup pair and ends with the restore pair, whatever the copy does.
  const std::vector<std::string> setUp{"SetDrawSamplingMode(1)", "SetWaitVSyncFlag(0)"};
  const std::vector<std::string> restore{"SetDrawSamplingMode(3)", "SetWaitVSyncFlag(1)"};
  // a is taken by value, so each join returns a new vector and leaves the setup and restore lists
  // untouched.
  auto join = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const Case cases[] = {
      {"no graphic for the copy", -1, 0, -1, join(setUp, restore)},
      {"copy refused", 9, -1, -1, join(join(setUp, {"CopyDrawTargetToGraphic(9)", "DeleteGraphic(9)"}), restore)},
      {"picture shown", 9, 0, 0,
       join(join(setUp, {"CopyDrawTargetToGraphic(9)", "DrawGraphicStretched(0)", "RefreshWindowFromBackBuffer",
                         "DeleteGraphic(9)"}),
            restore)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // GraphicsValid is set again after each reset, so every case starts from the same fakes.
    ResetShellFakes();
    ShellFakes.GraphicsValid = 1;
    ShellFakes.ScreenCopyGraphic = c.copyGraphic;
    ShellFakes.CopyResult = c.copyResult;
    EXPECT_EQ(RepaintFromSavedScreen(nullptr), c.result);
    EXPECT_EQ(ShellFakes.Calls, c.calls);
    EXPECT_EQ(WinState.RunWhileInactive, 0);
  }
  // The picture points at the local pixel array, so it is cleared before that array goes out of
  // scope.
  WinState.InactivePicture = BaseImage{};
}

}  // namespace
