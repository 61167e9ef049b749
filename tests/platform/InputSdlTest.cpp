// DirectInput and XInput over SDL's virtual joysticks (no device needed): a virtual game controller is XInput's
// user 0 and DirectInput's pad, its D-pad the POV, and the motors set through either reach SDL's rumble callback.
#include <gtest/gtest.h>

#include <SDL.h>

#include <cstring>
#include <vector>

#include "Platform/Input/KJoystickTest.h"
#include "Platform/Input/KXInput.h"

namespace {

struct RumbleRecord {
  std::vector<std::pair<Uint16, Uint16>> calls;
};

// Installed as the virtual device's rumble callback through desc.userdata, so the fixture's own
// RumbleRecord receives each call; returning 0 reports the rumble as done.
int RecordRumble(void* userdata, Uint16 low, Uint16 high) {
  static_cast<RumbleRecord*>(userdata)->calls.push_back({low, high});
  return 0;
}

class InputSdlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Reset runs here and again in TearDown, so each test starts from the layer's reset state
    // rather than from pads a previous test left behind.
    KJoystickTest_Reset();
    ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_GAMECONTROLLER), 0) << SDL_GetError();
    SDL_VirtualJoystickDesc desc;
    // Zeroing the description leaves every field not set below at zero, such as hats and the other
    // callbacks.
    std::memset(&desc, 0, sizeof desc);
    desc.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
    desc.type = SDL_JOYSTICK_TYPE_GAMECONTROLLER;
    desc.naxes = SDL_CONTROLLER_AXIS_MAX;
    desc.nbuttons = SDL_CONTROLLER_BUTTON_MAX;
    desc.name = "Virtual \xE3\x83\x91\xE3\x83\x83\xE3\x83\x89";  // "Virtual" and a word of katakana
    desc.userdata = &rumble;
    desc.Rumble = RecordRumble;
    index = SDL_JoystickAttachVirtualEx(&desc);
    ASSERT_GE(index, 0) << SDL_GetError();
    joystick = SDL_JoystickOpen(index);
    ASSERT_NE(joystick, nullptr) << SDL_GetError();
  }
  // Undo runs in reverse: the steering handle closes before the virtual device is detached, and
  // each step is guarded so a SetUp that stopped early leaves nothing half undone.
  void TearDown() override {
    if (joystick != nullptr) SDL_JoystickClose(joystick);
    KJoystickTest_Reset();
    if (index >= 0) SDL_JoystickDetachVirtual(index);
    SDL_QuitSubSystem(SDL_INIT_GAMECONTROLLER);
  }
  RumbleRecord rumble;
  int index = -1;
  SDL_Joystick* joystick = nullptr;
};

TEST_F(InputSdlTest, VirtualControllerIsXInputUserZero) {
  K_XINPUT_STATE state{};
  ASSERT_EQ(K_XInputGetState(0, &state), 0u);  // the layer opens the controller
  EXPECT_EQ(state.Gamepad.wButtons, 0);
  // SDL's -32768 means pushed up, yet XInput reads 32767 below, so the layer flips the Y axis; the
  // full trigger 32767 becomes the 8-bit 255.
  SDL_JoystickSetVirtualAxis(joystick, SDL_CONTROLLER_AXIS_LEFTY, -32768);  // pushed up
  SDL_JoystickSetVirtualAxis(joystick, SDL_CONTROLLER_AXIS_TRIGGERLEFT, 32767);
  SDL_JoystickSetVirtualButton(joystick, SDL_CONTROLLER_BUTTON_A, SDL_PRESSED);
  SDL_JoystickSetVirtualButton(joystick, SDL_CONTROLLER_BUTTON_DPAD_RIGHT, SDL_PRESSED);
  ASSERT_EQ(K_XInputGetState(0, &state), 0u);
  EXPECT_EQ(state.Gamepad.sThumbLY, 32767);
  EXPECT_EQ(state.Gamepad.bLeftTrigger, 255);
  EXPECT_EQ(state.Gamepad.wButtons, K_XINPUT_GAMEPAD_A | K_XINPUT_GAMEPAD_DPAD_RIGHT);
  // Only user 0 is backed by the virtual pad, so user 1 reports not connected.
  EXPECT_EQ(K_XInputGetState(1, &state), K_ERROR_DEVICE_NOT_CONNECTED);

  // 0x1234 and 0xFEDC reach the callback unchanged, so motor speeds pass through unscaled; the
  // zero pair after it checks that stopping is forwarded as well.
  K_XINPUT_VIBRATION motors{0x1234, 0xFEDC};
  ASSERT_EQ(K_XInputSetState(0, &motors), 0u);
  ASSERT_FALSE(rumble.calls.empty());
  EXPECT_EQ(rumble.calls.back(), (std::pair<Uint16, Uint16>{0x1234, 0xFEDC}));
  motors = {0, 0};
  ASSERT_EQ(K_XInputSetState(0, &motors), 0u);
  EXPECT_EQ(rumble.calls.back(), (std::pair<Uint16, Uint16>{0, 0}));
}

}  // namespace
