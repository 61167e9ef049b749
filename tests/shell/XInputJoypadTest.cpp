// XInput pads through a module of test exports: thumbs around the dead zone, triggers on one axis, the D-pad as
// a POV hat, the button order, unplugged controllers, and vibration: timed stops, and motors stopped on
// deactivation and started again on reactivation.
#include "DirectInputDoubles.h"

namespace {

// Each test starts with the module of XInput test exports added on top of the base input fixture.
class XInputJoypadTest : public DirectInputFixture {
 protected:
  void SetUp() override {
    DirectInputFixture::SetUp();
    AddXInputModule();
  }
  // Returns a reference into the fake's state, so writes here are what the next XInput read
  // reports for that user.
  K_XINPUT_GAMEPAD& Pad(int user) { return xinput.States[user].Gamepad; }
  // Advances the tick first because the pads are read at most once per tick; without it a second
  // Read in the same tick would return the old state.
  const K_DIJOYSTATE& Read(int index) {
    NextTick();
    EXPECT_EQ(RefreshJoypadState(index), 0);
    return Input.Joypads[index].State;
  }
  // Switches vibration on as the game's setter would: power, duration (negative: no end), counted from now.
  static void Vibrate(int index, int power, int durationMs) {
    JoypadRecord& pad = Input.Joypads[index];
    pad.VibrationOn = 1;
    pad.VibrationPower = power;
    pad.VibrationDuration = durationMs;
    pad.VibrationElapsed = 0;
    // Elapsed time is counted from this timer reading, so a duration runs from the moment of this
    // call.
    pad.VibrationLastTick = ReadMillisecondTimer();
  }
  // Keeps the motor speed pairs sent to one user, in the order they were sent.
  std::vector<std::pair<int, int>> SentTo(K_DWORD user) const {
    std::vector<std::pair<int, int>> speeds;
    for (const auto& [to, vibration] : xinput.Sent)
      if (to == user) speeds.push_back({vibration.wLeftMotorSpeed, vibration.wRightMotorSpeed});
    return speeds;
  }
};

using Speeds = std::vector<std::pair<int, int>>;

// Users 1 and 3 are connected; they become pads 0 and 1, in user order, with no gaps.
TEST_F(XInputJoypadTest, ConnectedControllersBecomePadsInUserOrder) {
  xinput.Connected[1] = xinput.Connected[3] = true;
  StartInput();
  ASSERT_EQ(CountJoypads(), 2);
  EXPECT_EQ(Input.Joypads[0].XInputUser, 1);
  EXPECT_EQ(Input.Joypads[1].XInputUser, 3);
  EXPECT_STREQ(Input.Joypads[0].InstanceName, "Controller (XBOX 360 For Windows)");
  EXPECT_EQ(Input.Joypads[0].DeadZone, 22937);
  TerminateInputDevices();
  // After termination the test module's reference count is back to zero.
  EXPECT_EQ(K_TestGetModuleReferenceCount(kDoubleXInputModule), 0);
}

TEST_F(XInputJoypadTest, ThumbsAroundTheDeadZone) {
  // Dead zone 22937/65536 of 32767: 11468; the rest scales over 21299 steps, truncating toward zero.
  xinput.Connected[0] = true;
  StartInput();
  const struct {
    int Thumb;
    int Expected;
  } kCases[] = {{0, 0},       {11468, 0},     {11469, 0},      {22118, 500},  {32766, 999},
                {32767, 1000}, {-11468, 0},   {-11469, 0},     {-22118, -500}, {-32767, -1000},
                {-32768, -1000}, {11490, 1}, {-11490, -1}};
  // Worked case: 22118 minus the dead zone 11468 is 10650; 10650 * 1000 / 21299 is 500.02, which
  // truncates to 500.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Thumb);
    Pad(0) = K_XINPUT_GAMEPAD{};
    // All four axes get the same value; the Y axes come out negated.
    Pad(0).sThumbLX = Pad(0).sThumbLY = Pad(0).sThumbRX = Pad(0).sThumbRY = static_cast<std::int16_t>(c.Thumb);
    const K_DIJOYSTATE& state = Read(0);
    EXPECT_EQ(state.lX, c.Expected);
    EXPECT_EQ(state.lY, -c.Expected);  // up is negative
    EXPECT_EQ(state.lRx, c.Expected);
    EXPECT_EQ(state.lRy, -c.Expected);
  }
  Pad(0) = K_XINPUT_GAMEPAD{};
  Pad(0).sThumbLY = 32767;
  NextTick();
  // Full up on the left thumb sets bit 3 of the direction bits.
  EXPECT_EQ(ReadJoypadInputBits(1), 1 << 3);
}

// Left trigger pushes Z positive and right trigger negative, so equal pulls cancel: 255 and 255
// give 0.
TEST_F(XInputJoypadTest, TriggersShareTheZAxis) {
  // Trigger dead zone: 22937 * 255 >> 16 = 89; the rest scales over 166 steps.
  xinput.Connected[0] = true;
  StartInput();
  const struct {
    int Left, Right;
    int Expected;
  } kCases[] = {{0, 0, 0}, {255, 0, 1000}, {0, 255, -1000}, {255, 255, 0}, {89, 89, 0}, {90, 0, 6}, {172, 0, 500}};
  // Worked case: 172 minus 89 is 83; 83 * 1000 / 166 gives 500, and 90 gives 1000 / 166, truncated
  // to 6.
  for (const auto& c : kCases) {
    SCOPED_TRACE(::testing::Message() << c.Left << "," << c.Right);
    Pad(0) = K_XINPUT_GAMEPAD{};
    Pad(0).bLeftTrigger = static_cast<K_BYTE>(c.Left);
    Pad(0).bRightTrigger = static_cast<K_BYTE>(c.Right);
    EXPECT_EQ(Read(0).lZ, c.Expected);
  }
}

// The POV is given in hundredths of a degree clockwise from up, and 0xFFFFFFFF means centred.
TEST_F(XInputJoypadTest, DpadToPovAndButtonOrder) {
  xinput.Connected[0] = true;
  StartInput();
  constexpr K_WORD U = K_XINPUT_GAMEPAD_DPAD_UP, D = K_XINPUT_GAMEPAD_DPAD_DOWN, L = K_XINPUT_GAMEPAD_DPAD_LEFT,
                   R = K_XINPUT_GAMEPAD_DPAD_RIGHT;
  const struct {
    K_WORD Buttons;
    K_DWORD Pov;
  } kPov[] = {
      {0, 0xFFFFFFFF}, {U, 0},          {U | R, 4500}, {R, 9000},      {R | D, 13500},
      {D, 18000},      {D | L, 22500},  {L, 27000},    {L | U, 31500},
      {U | D, 0},      {L | R, 9000},   {U | L | R, 4500},  // the first rule that matches
  };
  for (const auto& c : kPov) {
    SCOPED_TRACE(c.Buttons);
    Pad(0) = K_XINPUT_GAMEPAD{};
    Pad(0).wButtons = c.Buttons;
    const K_DIJOYSTATE& state = Read(0);
    EXPECT_EQ(state.rgdwPOV[0], c.Pov);
    // Only the first POV is fed from the D-pad; the second always reads centred.
    EXPECT_EQ(state.rgdwPOV[1], 0xFFFFFFFFu);
  }
  const K_WORD kOrder[] = {K_XINPUT_GAMEPAD_A,           K_XINPUT_GAMEPAD_B,
                           K_XINPUT_GAMEPAD_X,           K_XINPUT_GAMEPAD_Y,
                           K_XINPUT_GAMEPAD_LEFT_SHOULDER, K_XINPUT_GAMEPAD_RIGHT_SHOULDER,
                           K_XINPUT_GAMEPAD_BACK,        K_XINPUT_GAMEPAD_START,
                           K_XINPUT_GAMEPAD_LEFT_THUMB,  K_XINPUT_GAMEPAD_RIGHT_THUMB};
  // Buttons map to bits 4 to 13 in the order of kOrder.
  for (int button = 0; button < 10; ++button) {
    SCOPED_TRACE(button);
    Pad(0) = K_XINPUT_GAMEPAD{};
    Pad(0).wButtons = kOrder[button];
    NextTick();
    EXPECT_EQ(ReadJoypadInputBits(1), 1 << (button + 4));
  }
}

// An unplugged controller reads as no bits and a centred POV, but it is still counted as a pad.
TEST_F(XInputJoypadTest, UnpluggedControllerReadsCleared) {
  xinput.Connected[0] = true;
  StartInput();
  Pad(0).sThumbLX = -32768;
  Pad(0).wButtons = K_XINPUT_GAMEPAD_A;
  NextTick();
  // Full left sets bit 1 and button A sets bit 4.
  EXPECT_EQ(ReadJoypadInputBits(1), (1 << 1) | (1 << 4));
  xinput.Connected[0] = false;
  NextTick();
  EXPECT_EQ(ReadJoypadInputBits(1), 0);
  EXPECT_EQ(Input.Joypads[0].State.rgdwPOV[0], 0xFFFFFFFFu);
  EXPECT_EQ(CountJoypads(), 1);
}

// Repeated reads within one tick reuse the state from the first read; the fake sees one more read
// only after the next tick.
TEST_F(XInputJoypadTest, ReadOncePerTick) {
  xinput.Connected[0] = true;
  StartInput();
  NextTick();
  ReadJoypadInputBits(1);
  const int reads = xinput.Reads;
  ReadJoypadInputBits(1);
  ReadJoypadInputBits(1);
  EXPECT_EQ(xinput.Reads, reads);
  NextTick();
  ReadJoypadInputBits(1);
  EXPECT_EQ(xinput.Reads, reads + 1);
}

// Power below 5000 drives only the left motor, scaled on 0xFFFF: 3000 gives 0xFFFF * 3000 / 5000 =
// 39321. Above 5000 the right motor takes the rest: 7500 gives 32767.
TEST_F(XInputJoypadTest, MotorSpeedsFollowThePower) {
  xinput.Connected[0] = true;
  StartInput();
  const struct {
    int Power;
    std::pair<int, int> Speeds;
  } kCases[] = {{10000, {0xFFFF, 0xFFFF}}, {7500, {0xFFFF, 32767}}, {5000, {0xFFFF, 0}}, {3000, {39321, 0}},
                {0, {0, 0}}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Power);
    xinput.Sent.clear();
    Vibrate(0, c.Power, -1);
    ApplyVibrationState();
    ApplyVibrationState();  // nothing changed: nothing sent
    EXPECT_EQ(SentTo(0), Speeds{c.Speeds});
    // Stopping the vibration also puts the power back to 10000.
    EXPECT_EQ(StopJoypadVibrationNow(1), 0);
    EXPECT_EQ(Input.Joypads[0].VibrationPower, 10000);
  }
}

// The motors run for 299 ms of a 300 ms duration; at 300 ms the vibration ends, zero speeds are
// sent once, and later runs send nothing more.
TEST_F(XInputJoypadTest, TimedVibrationStopsAtItsDuration) {
  xinput.Connected[0] = true;
  StartInput();
  Vibrate(0, 10000, 300);
  // The first timer run sends the full speeds.
  RunJoypadVibrationTimers();
  K_TestAdvanceClock(299);
  RunJoypadVibrationTimers();
  EXPECT_EQ(Input.Joypads[0].VibrationOn, 1);
  EXPECT_EQ(SentTo(0), (Speeds{{0xFFFF, 0xFFFF}}));
  K_TestAdvanceClock(1);
  RunJoypadVibrationTimers();
  EXPECT_EQ(Input.Joypads[0].VibrationOn, 0);
  EXPECT_EQ(SentTo(0), (Speeds{{0xFFFF, 0xFFFF}, {0, 0}}));
  K_TestAdvanceClock(1000);
  RunJoypadVibrationTimers();
  EXPECT_EQ(SentTo(0).size(), 2u);
}

TEST_F(XInputJoypadTest, VibrationWithoutEndRunsOn) {
  xinput.Connected[0] = true;
  StartInput();
  // A negative duration has no end, so even 100 seconds later nothing more is sent.
  Vibrate(0, 10000, -1);
  RunJoypadVibrationTimers();
  K_TestAdvanceClock(100000);
  RunJoypadVibrationTimers();
  EXPECT_EQ(Input.Joypads[0].VibrationOn, 1);
  EXPECT_EQ(SentTo(0), (Speeds{{0xFFFF, 0xFFFF}}));
}

TEST_F(XInputJoypadTest, DeactivationStopsTheMotorsAndReactivationStartsThem) {
  xinput.Connected[0] = xinput.Connected[1] = true;
  StartInput();
  ASSERT_EQ(WinState.Active, 1);
  Vibrate(0, 10000, -1);
  ApplyVibrationState();
  // Deactivation sends zero speeds and clears LowApplied, so reactivation sends the running speeds
  // again.
  EXPECT_EQ(HandleActivation(K_WA_INACTIVE, 0), 0);
  EXPECT_EQ(WinState.Active, 0);
  EXPECT_EQ(Input.Joypads[0].LowApplied, 0);
  EXPECT_EQ(HandleActivation(K_WA_ACTIVE, 0), 0);
  EXPECT_EQ(SentTo(0), (Speeds{{0xFFFF, 0xFFFF}, {0, 0}, {0xFFFF, 0xFFFF}}));
  EXPECT_TRUE(SentTo(1).empty());  // the pad that does not vibrate is left alone
}

// The module exports only XInputGetState: input is still read, but vibration sends nothing and is
// still marked as applied.
TEST_F(XInputJoypadTest, TheModuleWithoutXInputSetStateReadsButSendsNothing) {
  static const KModuleExport kGetOnly[] = {K_MODULE_EXPORT("XInputGetState", input_doubles::FakeXInputGetState)};
  ASSERT_TRUE(K_TestAddModule(kDoubleXInputModule, kGetOnly, 1));
  xinput.Connected[0] = true;
  StartInput();
  Pad(0).sThumbLX = 32767;
  NextTick();
  EXPECT_EQ(ReadJoypadInputBits(1), 1 << 2);
  Vibrate(0, 10000, -1);
  ApplyVibrationState();
  EXPECT_TRUE(xinput.Sent.empty());
  EXPECT_EQ(Input.Joypads[0].LowApplied, 1);
}

// The module the tests add behaves as a library would: found by name, ignoring case, until it is taken away;
// a built-in module cannot be shadowed.
TEST_F(XInputJoypadTest, ModuleOfTestExports) {
  // The upper-case name still finds the test module.
  K_HMODULE module = K_LoadLibraryA("XINPUT9_1_0.DLL");
  ASSERT_NE(module, nullptr);
  EXPECT_EQ(K_GetProcAddress(module, "XInputGetState"), KExportAddress(input_doubles::FakeXInputGetState));
  // A name missing from the test exports gives no address.
  EXPECT_EQ(K_GetProcAddress(module, "XInputGetCapabilities"), nullptr);
  EXPECT_EQ(K_LoadLibraryA("xinput1_3.dll"), nullptr);
  EXPECT_TRUE(K_FreeLibrary(module));
  // A test module cannot be added under the name of a built-in module, so winmm keeps its own
  // exports.
  EXPECT_FALSE(K_TestAddModule("winmm.dll", input_doubles::kXInputExports, 2));
  K_HMODULE winmm = K_LoadLibraryA("winmm.dll");
  EXPECT_EQ(K_GetProcAddress(winmm, "XInputGetState"), nullptr);
  K_FreeLibrary(winmm);
  K_TestRemoveModule(kDoubleXInputModule);
  EXPECT_EQ(K_LoadLibraryA(kDoubleXInputModule), nullptr);
  xinput.Connected[0] = true;
  StartInput();
  // Once the module is removed, a connected controller gives no pads.
  EXPECT_EQ(CountJoypads(), 0);  // without the library the controller is not seen
}

}  // namespace
