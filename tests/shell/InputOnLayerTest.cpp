// The engine's input on the layer's own DirectInput 7 and 8, XInput and WinMM joysticks, with pads added through
// the joystick family's test calls: which interface input starts on by the modules present, pads listed once,
// sticks and buttons reaching the input word, vibration reaching the motors, the DirectInput keyboard.
#include <string>
#include <vector>

#include "InputFixture.h"
#include "Library/Main/KvInputInternal.h"
#include "Library/Main/KvTimer.h"
#include "Library/Main/Windows/KvWindow.h"
#include "Platform/Kernel/KKernelTest.h"

namespace {

class InputOnLayerTest : public InputFixture {
 protected:
  void SetUp() override {
    InputFixture::SetUp();
    Input.WinmmOnly = 0;
    Input.NoXInput = 0;
    Input.NoForceFeedback = 0;
    Input.DirectInputKeyboardOnVista = 0;
    ASSERT_EQ(InitializeComApartment(), 0);
  }
  void TearDown() override {
    TerminateInputDevices();
    UninitializeComApartment();
    K_TestResetAbsentModules();
    Input.WinmmOnly = 0;
    InputFixture::TearDown();
  }
  // The motors a test controller was asked for, as (low, high) pairs.
  static std::vector<std::pair<int, int>> Motors(int id) {
    std::vector<std::pair<int, int>> calls;
    for (const KJoystickRumble& r : KJoystickTest_TakeRumble())
      if (r.id == id) calls.push_back({r.low, r.high});
    return calls;
  }
  static void Vibrate(int index, int power) {
    JoypadRecord& pad = Input.Joypads[index];
    pad.VibrationOn = 1;
    pad.VibrationPower = power;
    pad.VibrationDuration = -1;
    pad.VibrationLastTick = ReadMillisecondTimer();
  }
};

// By the modules present: DirectInput 7 first, then 8, else WinMM; XInput serves the controllers when it is
// there, and each pad is listed once.
TEST_F(InputOnLayerTest, InterfaceByModulesPresent) {
  const struct {
    const char* Absent;
    int DirectInput8;  // -1: WinMM mode
    std::vector<int> XInputUsers;
  } kCases[] = {
      {"", 0, {0, -1}},
      {"dinput.dll", 1, {0, -1}},
      {"xinput1_4.dll;xinput1_3.dll", 0, {-1, -1}},
      {"dinput.dll;dinput8.dll", -1, {-1, -1}},
  };
  StartWindowed();
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Absent);
    KJoystickTest_Reset();
    KJoystickTest_AddController("Pad", true);
    KJoystickTest_AddPad("Stick", K_JOYCAPS_HASZ, 4);
    K_TestResetAbsentModules();
    if (c.Absent[0] != '\0') K_TestSetModuleAbsent(c.Absent, true);
    Input.WinmmOnly = 0;
    ASSERT_EQ(InitializeInputDevices(), 0);
    if (c.DirectInput8 < 0) {
      EXPECT_FALSE(IsDirectInputInUse());
      EXPECT_EQ(Input.DirectInput, kInputWinmmMode);
    } else {
      ASSERT_TRUE(IsDirectInputInUse());
      EXPECT_EQ(Input.DirectInput8, c.DirectInput8);
      EXPECT_NE(Input.Keyboard, nullptr);
      EXPECT_NE(Input.Mouse, nullptr);
    }
    ASSERT_EQ(CountJoypads(), 2);
    std::vector<int> users;
    for (int i = 0; i < 2; ++i) users.push_back(Input.Joypads[i].XInputUser);
    EXPECT_EQ(users, c.XInputUsers);
    // The controller's stick pushed up and the stick's X pushed right reach the input words.
    KJoystickTest_MovePad(0, KJoystickAxisY, 0);
    KJoystickTest_MovePad(1, KJoystickAxisX, 65535);
    NextTick();
    EXPECT_EQ(ReadJoypadInputBits(1), 1 << 3);
    EXPECT_EQ(ReadJoypadInputBits(2), 1 << 2);
    KJoystickTest_SetButtons(0, 1);
    NextTick();
    EXPECT_EQ(ReadJoypadInputBits(1), 1 << 3 | 1 << 4);
    TerminateInputDevices();
    EXPECT_FALSE(IsInputStarted());
  }
}

TEST_F(InputOnLayerTest, VibrationReachesTheMotorsAndStopsWhileInactive) {
  const struct {
    const char* Absent;
    std::vector<std::pair<int, int>> Full, Half;
  } kCases[] = {
      // XInput: both motors at full power, the low one alone up to half power.
      {"", {{0xFFFF, 0xFFFF}}, {{0xFFFF, 0}}},
      // DirectInput: the constant force (low) and the sine (high) effects, each at the magnitude set up.
      {"xinput1_4.dll;xinput1_3.dll", {{0xFFFF, 0}, {0xFFFF, 0xFFFF}}, {{0xFFFF, 0}}},
  };
  StartWindowed();
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Absent);
    KJoystickTest_Reset();
    const int id = KJoystickTest_AddController("Pad", true);
    K_TestResetAbsentModules();
    if (c.Absent[0] != '\0') K_TestSetModuleAbsent(c.Absent, true);
    ASSERT_EQ(InitializeInputDevices(), 0);
    ASSERT_EQ(CountJoypads(), 1);
    KJoystickTest_TakeRumble();
    Vibrate(0, 10000);
    EXPECT_EQ(ApplyVibrationState(), 0);
    EXPECT_EQ(Motors(id), c.Full);
    WinState.Active = 0;
    ApplyVibrationState();
    EXPECT_EQ(Motors(id).back(), (std::pair<int, int>{0, 0}));
    WinState.Active = 1;
    Input.Joypads[0].VibrationPower = 5000;
    ApplyVibrationState();
    EXPECT_EQ(Motors(id), c.Half);
    EXPECT_EQ(StopJoypadVibrationNow(1), 0);
    EXPECT_EQ(Motors(id).back(), (std::pair<int, int>{0, 0}));
    TerminateInputDevices();
  }
}

TEST_F(InputOnLayerTest, DirectInputKeyboardAndMouseButtons) {
  WinState.OsVersionCode = 0;  // before Vista the DirectInput keyboard is read
  StartInput();
  ASSERT_NE(Input.Keyboard, nullptr);
  Key('A', true);
  Key(K_VK_RETURN, true);
  NextTick();
  EXPECT_EQ(PressedCodes(), (std::vector<int>{0x1C, 0x1E}));
  Key('A', false);
  Key(K_VK_RETURN, false);
  NextTick();
  EXPECT_TRUE(PressedCodes().empty());
  KWindowTest_MouseButton(WinState.MainWindow, 1, true, 5, 5);
  NextTick();
  RefreshKeyboardState(1);
  EXPECT_EQ(ReadMouseButtons(), 2);
}

}  // namespace
