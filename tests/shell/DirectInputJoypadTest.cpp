// DirectInput pads through doubles: how a game controller is set up, the failures that skip it or a property,
// what a pad that is not listed gives back, a controller seen by XInput as well listed once, the 16-pad limit,
// reads once a tick unless the device signals, a lost device re-acquired, and vibration through the two effects.
#include <string>

#include "DirectInputDoubles.h"

namespace {

using input_doubles::FakeDevice;

// Tests add their pads to world before input starts or before InitializeInputDevices runs, since
// pads are enumerated during set-up.
class DirectInputJoypadTest : public DirectInputFixture {};

// Bits of the word ReadJoypadInputBits returns: down is bit 0 and left is bit 1, and buttons start
// at bit 4, so button 23 lands on bit 27.
constexpr int kLeft = 1 << 1, kDown = 1 << 0;

// With version 7 the joystick device type is enumerated. The pad has no XInput user (-1) and takes
// exclusive foreground access on the engine window. It gets twelve properties: a range for each of
// the six axes, then a dead zone for each axis in the same order.
TEST_F(DirectInputJoypadTest, ControllerSetUp) {
  FakeDevice& device = world.AddPad("Stick");
  StartInput();
  ASSERT_EQ(CountJoypads(), 1);
  EXPECT_EQ(world.EnumeratedType, K_DIDEVTYPE_JOYSTICK);
  const JoypadRecord& pad = Input.Joypads[0];
  EXPECT_EQ(pad.XInputUser, -1);
  EXPECT_STREQ(pad.InstanceName, "Stick");
  EXPECT_STREQ(pad.ProductName, "Stick product");
  EXPECT_EQ(device.Format, &K_c_dfDIJoystick);
  EXPECT_EQ(device.CooperativeWindow, GetEngineWindowHandle());
  EXPECT_EQ(device.CooperativeFlags, K_DISCL_EXCLUSIVE | K_DISCL_FOREGROUND);
  ASSERT_EQ(device.Properties.size(), 12u);
  const K_DWORD kOffsets[] = {K_DIJOFS_X, K_DIJOFS_Y, K_DIJOFS_Z, K_DIJOFS_RX, K_DIJOFS_RY, K_DIJOFS_RZ};
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(device.Properties[i].Id, K_DIPROP_RANGE_ID);
    EXPECT_EQ(device.Properties[i].Object, kOffsets[i]);
    EXPECT_EQ(device.Properties[i].Low, -1000);
    EXPECT_EQ(device.Properties[i].High, 1000);
    EXPECT_EQ(device.Properties[6 + i].Id, K_DIPROP_DEADZONE_ID);
    EXPECT_EQ(device.Properties[6 + i].Object, kOffsets[i]);
    EXPECT_EQ(device.Properties[6 + i].Value, 3499u);
  }
  // Both vibration effects, the sine and the constant force, are created during set-up.
  EXPECT_NE(device.EffectOf(K_GUID_Sine), nullptr);
  EXPECT_NE(device.EffectOf(K_GUID_ConstantForce), nullptr);
  EXPECT_NE(device.Event, nullptr);
  EXPECT_TRUE(device.Acquired);
  EXPECT_EQ(pad.DeadZone, 22937);
  EXPECT_EQ(pad.VibrationPower, 10000);

  // Shut-down closes the event and unacquires the device, and no double may still hold a reference
  // afterwards.
  TerminateInputDevices();
  EXPECT_EQ(device.Event, nullptr);
  EXPECT_FALSE(device.Acquired);
  ExpectAllReleased();
}

// When version 7 is not available, version 8 is used, and it enumerates the game-controller class
// instead of the joystick type.
TEST_F(DirectInputJoypadTest, Version8EnumeratesGameControllers) {
  world.Version7Available = false;
  world.AddPad("Stick");
  StartInput();
  EXPECT_EQ(Input.DirectInput8, 1);
  EXPECT_EQ(world.EnumeratedType, K_DI8DEVCLASS_GAMECTRL);
  EXPECT_EQ(CountJoypads(), 1);
}

// Each row makes one set-up call fail on the first of two pads. A failed data format drops the pad
// before any effect exists. A refused cooperative level or property only loses that setting. A
// polled result from the notification still counts as success. A refused event drops the pad after
// both effects were made. The second pad is always listed, so the count is 2 or 1.
TEST_F(DirectInputJoypadTest, SetUpFailures) {
  const struct {
    const char* Name;
    K_HRESULT Format, Cooperative, Property, Notification, Effect;
    int NoForceFeedback;
    bool Listed;
    int Effects;
  } kCases[] = {
      {"not a joystick", K_E_FAIL, K_DI_OK, K_DI_OK, K_DI_OK, K_DI_OK, 0, false, 0},
      {"cooperative level refused", K_DI_OK, K_E_FAIL, K_DI_OK, K_DI_OK, K_DI_OK, 0, true, 2},
      {"properties refused", K_DI_OK, K_DI_OK, K_E_FAIL, K_DI_OK, K_DI_OK, 0, true, 2},
      {"no effects", K_DI_OK, K_DI_OK, K_DI_OK, K_DI_OK, K_E_FAIL, 0, true, 0},
      {"force feedback switched off", K_DI_OK, K_DI_OK, K_DI_OK, K_DI_OK, K_DI_OK, 1, true, 0},
      {"polled device", K_DI_OK, K_DI_OK, K_DI_OK, K_DI_POLLEDDEVICE, K_DI_OK, 0, true, 2},
      {"event refused", K_DI_OK, K_DI_OK, K_DI_OK, K_E_FAIL, K_DI_OK, 0, false, 2},
  };
  StartWindowed();
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Name);
    // Pads are cleared so that each case enumerates two fresh doubles.
    world.Pads.clear();
    FakeDevice& device = world.AddPad("Stick");
    world.AddPad("Second");
    device.DataFormatResult = c.Format;
    device.CooperativeResult = c.Cooperative;
    device.PropertyResult = c.Property;
    device.NotificationResult = c.Notification;
    device.EffectResult = c.Effect;
    Input.NoForceFeedback = c.NoForceFeedback;
    ASSERT_EQ(InitializeInputDevices(), 0);
    ASSERT_EQ(CountJoypads(), c.Listed ? 2 : 1);
    EXPECT_STREQ(Input.Joypads[0].InstanceName, c.Listed ? "Stick" : "Second");
    // Effects counts every effect created on the device, including ones already released, as in
    // the event-refused case.
    EXPECT_EQ(static_cast<int>(device.Effects.size()), c.Effects);
    if (!c.Listed) {
      // What a skipped pad took is given back at once: the device, its effects and its event.
      EXPECT_EQ(device.References, 1);
      for (auto& effect : device.Effects) EXPECT_EQ(effect->References, 0);
      EXPECT_EQ(device.Event, nullptr);
    }
    TerminateInputDevices();
    ExpectAllReleased();
  }
}

// A pad that enumerates but cannot be created is skipped, and the next pad takes slot 0.
TEST_F(DirectInputJoypadTest, DeviceThatCannotBeCreatedIsSkipped) {
  world.AddPad("Gone");
  world.AddPad("Stick");
  world.Pads[0]->Creatable = false;  // enumerated, but the device cannot be had
  StartInput();
  EXPECT_EQ(CountJoypads(), 1);
  EXPECT_STREQ(Input.Joypads[0].InstanceName, "Stick");
}

// With XInput user 0 connected, the pad carrying the XInput controller's name is looked at and
// then released without an event. Slot 0 goes to XInput user 0 and the plain stick follows in slot
// 1, giving two pads rather than three.
TEST_F(DirectInputJoypadTest, ControllerSeenByXInputAndDirectInputIsListedOnce) {
  AddXInputModule();
  xinput.Connected[0] = true;
  FakeDevice& same = world.AddPad("Controller (XBOX 360 For Windows)");
  world.AddPad("Stick");
  StartInput();
  ASSERT_EQ(CountJoypads(), 2);
  EXPECT_EQ(Input.Joypads[0].XInputUser, 0);
  EXPECT_EQ(Input.Joypads[1].XInputUser, -1);
  EXPECT_STREQ(Input.Joypads[1].InstanceName, "Stick");
  EXPECT_EQ(same.References, 1);  // created to be looked at, then given back
  EXPECT_EQ(same.Event, nullptr);
}

// Without the XInput module, the same name becomes an ordinary DirectInput pad with its own
// device.
TEST_F(DirectInputJoypadTest, WithoutXInputTheControllerIsADirectInputPad) {
  world.AddPad("Controller (XBOX 360 For Windows)");
  StartInput();
  ASSERT_EQ(CountJoypads(), 1);
  EXPECT_EQ(Input.Joypads[0].XInputUser, -1);
  EXPECT_NE(Input.Joypads[0].Device, nullptr);
}

// Longer names are cut to 259 characters.
TEST_F(DirectInputJoypadTest, NamesAreBounded) {
  world.AddPad(std::string(300, 'n'));
  world.Pads[0]->ProductName = std::string(400, 'p');
  StartInput();
  ASSERT_EQ(CountJoypads(), 1);
  EXPECT_EQ(std::string(Input.Joypads[0].InstanceName), std::string(259, 'n'));
  EXPECT_EQ(std::string(Input.Joypads[0].ProductName), std::string(259, 'p'));
}

// Eighteen pads are offered, but only sixteen are taken. Pad 15 fills the last slot, and Pad 16 is
// never created, so it keeps only its own reference and has no data format.
TEST_F(DirectInputJoypadTest, AtMostSixteenPads) {
  for (int i = 0; i < 18; ++i) world.AddPad("Pad " + std::to_string(i));
  StartInput();
  EXPECT_EQ(CountJoypads(), 16);
  EXPECT_STREQ(Input.Joypads[15].InstanceName, "Pad 15");
  EXPECT_EQ(world.Pads[16]->References, 1);  // never created
  EXPECT_EQ(world.Pads[16]->Format, nullptr);
  TerminateInputDevices();
  ExpectAllReleased();
}

// ReadJoypadInputBits takes a 1-based pad number. Within a tick the device is read once, so
// changes to its state go unseen until Notify signals the event, and the read that follows resets
// that event.
TEST_F(DirectInputJoypadTest, ReadOncePerTickUnlessTheDeviceSignals) {
  FakeDevice& device = world.AddPad("Stick");
  StartInput();
  NextTick();
  EXPECT_EQ(ReadJoypadInputBits(1), 0);
  device.Joystick().lX = -1000;
  device.Joystick().lY = 300;
  device.Joystick().rgbButtons[23] = 0x80;
  device.Joystick().rgbButtons[24] = 0x80;  // beyond the 24 buttons the word holds
  // Same tick and no signal, so the cached zero comes back.
  EXPECT_EQ(ReadJoypadInputBits(1), 0);
  device.Notify();
  // lX at -1000 gives left and lY at 300 gives down. Button 23 gives bit 27, and button 24 adds
  // nothing.
  EXPECT_EQ(ReadJoypadInputBits(1), kLeft | kDown | (1 << 27));
  EXPECT_FALSE(IsEventSignalled(device.Event));
  device.Joystick() = K_DIJOYSTATE{};
  NextTick();
  EXPECT_EQ(ReadJoypadInputBits(1), 0);
  // The new tick reads the cleared state, and Polls shows the device was polled for it.
  EXPECT_GT(device.Polls, 0);
}

// RefreshJoypadState takes slot 0. A device lost before the tick is acquired again inside the
// refresh, which returns 0 and copies the pressed button.
TEST_F(DirectInputJoypadTest, LostDeviceIsReacquired) {
  FakeDevice& device = world.AddPad("Stick");
  StartInput();
  device.Joystick().rgbButtons[0] = 0x80;
  device.Unacquire();
  NextTick();
  EXPECT_EQ(RefreshJoypadState(0), 0);
  EXPECT_EQ(Input.Joypads[0].State.rgbButtons[0], 0x80);

  // It cannot be had back: the pad keeps its last state.
  device.Joystick().rgbButtons[0] = 0;
  device.Unacquire();
  device.AcquireFailures = 1;
  NextTick();
  // With one acquire failure queued, the refresh returns -1 and State keeps 0x80 instead of the
  // cleared button.
  EXPECT_EQ(RefreshJoypadState(0), -1);
  EXPECT_EQ(Input.Joypads[0].State.rgbButtons[0], 0x80);
}

TEST_F(DirectInputJoypadTest, EffectsFollowTheVibrationAndTheWindow) {
  FakeDevice& device = world.AddPad("Stick");
  StartInput();
  input_doubles::FakeEffect& constant = *device.EffectOf(K_GUID_ConstantForce);
  input_doubles::FakeEffect& sine = *device.EffectOf(K_GUID_Sine);
  JoypadRecord& pad = Input.Joypads[0];
  pad.VibrationOn = 1;
  pad.VibrationPower = 4000;
  pad.VibrationDuration = 300;
  pad.VibrationLastTick = ReadMillisecondTimer();
  // At power 4000 only the constant force starts.
  RunJoypadVibrationTimers();
  EXPECT_TRUE(constant.Running);
  EXPECT_FALSE(sine.Running);  // the strong part only above half power

  // At 9000 the sine starts as well.
  pad.VibrationPower = 9000;
  RunJoypadVibrationTimers();
  EXPECT_TRUE(sine.Running);

  // Losing activation stops both effects. Regaining it starts both again, which is the second
  // start of the constant force.
  HandleActivation(K_WA_INACTIVE, 0);
  EXPECT_FALSE(constant.Running);
  EXPECT_FALSE(sine.Running);
  K_TestAdvanceClock(100);
  HandleActivation(K_WA_ACTIVE, 0);
  EXPECT_TRUE(constant.Running);
  EXPECT_TRUE(sine.Running);

  // By now 100 + 200 = 300 ms have passed since VibrationLastTick, equal to VibrationDuration. The
  // timer therefore clears VibrationOn and stops both effects.
  K_TestAdvanceClock(200);
  RunJoypadVibrationTimers();
  EXPECT_EQ(pad.VibrationOn, 0);
  EXPECT_FALSE(constant.Running);
  EXPECT_FALSE(sine.Running);
  EXPECT_EQ(constant.Starts, 2);
}

// A VibrationLastTick 100000 ms ahead of the clock adds nothing to VibrationElapsed. The next 300
// ms are then counted from the current time, which reaches the 300 ms duration.
TEST_F(DirectInputJoypadTest, ClockGoingBackwardsDoesNotEndVibration) {
  world.AddPad("Stick");
  StartInput();
  JoypadRecord& pad = Input.Joypads[0];
  pad.VibrationOn = 1;
  pad.VibrationDuration = 300;
  pad.VibrationLastTick = ReadMillisecondTimer() + 100000;  // as after the clock went back
  RunJoypadVibrationTimers();
  EXPECT_EQ(pad.VibrationOn, 1);
  EXPECT_EQ(pad.VibrationElapsed, 0);
  K_TestAdvanceClock(300);
  RunJoypadVibrationTimers();
  EXPECT_EQ(pad.VibrationOn, 0);
}

// StopJoypadVibrationNow takes a 1-based pad number. For a pad whose effects failed it returns 0
// and leaves VibrationOn set. It also returns 0 for 0, for an unlisted 2, for 17 and for -1.
TEST_F(DirectInputJoypadTest, PadWithoutEffectsHasNoVibrationToStop) {
  world.AddPad("Stick").EffectResult = K_E_FAIL;
  StartInput();
  Input.Joypads[0].VibrationOn = 1;
  Input.Joypads[0].VibrationPower = 3000;
  EXPECT_EQ(StopJoypadVibrationNow(1), 0);
  EXPECT_EQ(Input.Joypads[0].VibrationOn, 1);  // no constant force: nothing to stop
  for (int pad : {0, 2, 17, -1}) EXPECT_EQ(StopJoypadVibrationNow(pad), 0) << pad;
}

}  // namespace
