// DirectInput 7 and 8 and XInput over the layer's keyboard, mouse and pads (test pads of the joystick family):
// the axis rule, enumeration, cooperative levels and acquisition across focus changes, effects and motors
// reaching rumble, keyboard and mouse reads, XInput's users, packets and motors, and the modules' absence.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Platform/Com/KCom.h"
#include "Platform/Input/KDirectInput.h"
#include "Platform/Input/KDirectInputInternal.h"
#include "Platform/Input/KJoystickTest.h"
#include "Platform/Input/KXInput.h"
#include "Platform/Kernel/KModuleInternal.h"
#include "WindowTestSupport.h"

namespace {

using windowtest::WindowFixture;

// One recorded rumble request cut down to the fields the tests compare. Equality is field by
// field, so whole sequences can be compared as vectors with EXPECT_EQ.
struct RumbleCall {
  K_WORD Low, High;
  K_DWORD Duration;
  bool operator==(const RumbleCall& o) const { return Low == o.Low && High == o.High && Duration == o.Duration; }
};

// Collects the rumble requests recorded for pad id, in the order recorded. Requests for other pads
// are left out of the result.
std::vector<RumbleCall> TakeRumble(int id) {
  std::vector<RumbleCall> calls;
  for (const KJoystickRumble& r : KJoystickTest_TakeRumble())
    if (r.id == id) calls.push_back({r.low, r.high, r.durationMs});
  return calls;
}

// Fixture for the DirectInput and XInput tests. SetUp resets the test pads, initialises a
// single-threaded apartment, makes two windows and gives window the focus. TearDown releases every
// object in held before COM is uninitialised.
class DirectInputTest : public WindowFixture {
 protected:
  void SetUp() override {
    WindowFixture::SetUp();
    // Each test starts with no test pads and no recorded rumble, so pad ids and enumeration order
    // depend only on the test's own AddController and AddPad calls.
    KJoystickTest_Reset();
    ASSERT_GE(K_CoInitializeEx(nullptr, K_COINIT_APARTMENTTHREADED), 0);
    window = Create();
    other = Create();
    ASSERT_NE(window, nullptr);
    K_ShowWindow(window, K_SW_SHOW);
    // Foreground cooperative levels need the focus, so tests start with window active. other is
    // used only to take the focus away later.
    Activate(window);
  }
  void TearDown() override {
    // Objects are released in vector order. The helpers put devices at the front, so each device
    // is released before the DirectInput object that made it.
    for (K_IUnknown* object : held) object->Release();
    K_CoUninitialize();
    KJoystickTest_Reset();
    WindowFixture::TearDown();
  }
  // Sets the foreground window, then pumps the queue so the focus change has reached the layer
  // before the next call.
  void Activate(K_HWND w) {
    K_SetForegroundWindow(w);
    PumpAll();
  }
  // Makes a DirectInput 8 object through COM and initialises it for version 0x800. The object
  // joins held before Initialize, so it is released even when a check fails. It returns null only
  // when creation failed.
  K_IDirectInput8A* Input8() {
    void* object = nullptr;
    EXPECT_EQ(K_CoCreateInstance(K_CLSID_DirectInput8, nullptr, K_CLSCTX_INPROC_SERVER, K_IID_IDirectInput8A, &object),
              K_S_OK);
    auto* input = static_cast<K_IDirectInput8A*>(object);
    if (input != nullptr) {
      held.push_back(input);
      EXPECT_EQ(input->Initialize(nullptr, 0x800), K_DI_OK);
    }
    return input;
  }
  // The DirectInput 7 counterpart of Input8, initialised for version 0x700.
  K_IDirectInput7A* Input7() {
    void* object = nullptr;
    EXPECT_EQ(K_CoCreateInstance(K_CLSID_DirectInput, nullptr, K_CLSCTX_INPROC_SERVER, K_IID_IDirectInput7A, &object),
              K_S_OK);
    auto* input = static_cast<K_IDirectInput7A*>(object);
    if (input != nullptr) {
      held.push_back(input);
      EXPECT_EQ(input->Initialize(nullptr, 0x700), K_DI_OK);
    }
    return input;
  }
  // The pad device of one enumerated instance, with the joystick format set; null on failure.
  K_IDirectInputDevice8A* Pad(K_IDirectInput8A* input, int index, K_DWORD level) {
    std::vector<K_DIDEVICEINSTANCEA> found = Enumerate(input, K_DI8DEVCLASS_GAMECTRL);
    // index counts only the attached game controllers, in enumeration order. An index past the end
    // gives null without a failed check.
    if (index >= static_cast<int>(found.size())) return nullptr;
    K_IDirectInputDevice8A* device = nullptr;
    EXPECT_EQ(input->CreateDevice(found[index].guidInstance, &device, nullptr), K_DI_OK);
    if (device == nullptr) return nullptr;
    held.insert(held.begin(), device);  // devices go before their DirectInput object
    EXPECT_EQ(device->SetDataFormat(&K_c_dfDIJoystick), K_DI_OK);
    // The level always names window, so any FOREGROUND level here follows window's focus.
    EXPECT_EQ(device->SetCooperativeLevel(window, level), K_DI_OK);
    return device;
  }
  // Lists the attached devices of one class in enumeration order. The callback copies each
  // instance into the vector passed as context and answers CONTINUE, so none is skipped.
  static std::vector<K_DIDEVICEINSTANCEA> Enumerate(K_IDirectInput8A* input, K_DWORD filter) {
    std::vector<K_DIDEVICEINSTANCEA> found;
    EXPECT_EQ(input->EnumDevices(
                  filter,
                  [](const K_DIDEVICEINSTANCEA* instance, void* context) -> K_BOOL {
                    static_cast<std::vector<K_DIDEVICEINSTANCEA>*>(context)->push_back(*instance);
                    return K_DIENUM_CONTINUE;
                  },
                  &found, K_DIEDFL_ATTACHEDONLY),
              K_DI_OK);
    return found;
  }
  // Reads a joystick state and checks the result against expected. The state is zero-filled first,
  // so a failed read returns all zeros.
  static K_DIJOYSTATE Read(K_IDirectInputDevice8A* device, K_HRESULT expected = K_DI_OK) {
    K_DIJOYSTATE state{};
    EXPECT_EQ(device->GetDeviceState(sizeof state, &state), expected);
    return state;
  }
  // Sets one property on one object or on the whole device. The range property takes low and high;
  // every other id takes low as its DWORD and ignores high.
  static K_HRESULT SetAxisProperty(K_IDirectInputDevice8A* device, K_UINT_PTR id, K_DWORD how, K_DWORD object,
                                   K_LONG low, K_LONG high) {
    if (id == K_DIPROP_RANGE_ID) {
      K_DIPROPRANGE range{{sizeof(K_DIPROPRANGE), sizeof(K_DIPROPHEADER), object, how}, low, high};
      return device->SetProperty(K_MAKEDIPROP(id), &range.diph);
    }
    K_DIPROPDWORD word{{sizeof(K_DIPROPDWORD), sizeof(K_DIPROPHEADER), object, how}, static_cast<K_DWORD>(low)};
    return device->SetProperty(K_MAKEDIPROP(id), &word.diph);
  }

  K_HWND window = nullptr;
  K_HWND other = nullptr;
  // Every COM object the test owns, released in order at TearDown.
  std::vector<K_IUnknown*> held;
};

// Checks the rule from raw value to range. Raw runs from -32768 to 32767, and the dead zone counts
// in parts of 10000 of the half-range. So a zone of 3499 hides raw 10000 (about 3052 parts) but
// not the ends. For example, 16384 in -1000..1000 gives about 16384 × 1000 / 32767 ≈ 500, and -1
// rounds to 0.
TEST(DirectInputAxisRule, RangeAndDeadZone) {
  // Raw is the pad's signed axis value; Low, High and DeadZone are what the properties would set.
  // The last case spans the whole LONG range, where the low end must come out as exactly the LONG
  // minimum.
  const struct {
    int Raw;
    K_LONG Low, High;
    K_DWORD DeadZone;
    K_LONG Expected;
  } kCases[] = {
      {-32768, -1000, 1000, 0, -1000}, {32767, -1000, 1000, 0, 1000},   {0, -1000, 1000, 0, 0},
      {-1, -1000, 1000, 0, 0},          {16384, -1000, 1000, 0, 500},   {-16384, -1000, 1000, 0, -500},
      {10000, -1000, 1000, 3499, 0},    {-10000, -1000, 1000, 3499, 0}, {32767, -1000, 1000, 3499, 1000},
      {-32768, -1000, 1000, 3499, -1000}, {-32768, 0, 65535, 0, 0},     {32767, 0, 65535, 0, 65535},
      {0, -1000, 1000, 10000, 0},       {32767, -1000, 1000, 20000, 0},  // a zone above the whole is the whole
      {-32768, -2147483647 - 1, 2147483647, 0, -2147483647 - 1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.Raw << " in " << c.Low << ".." << c.High << " zone " << c.DeadZone);
    EXPECT_EQ(KDirectInputMapAxis(c.Raw, c.Low, c.High, c.DeadZone), c.Expected);
  }
}

TEST_F(DirectInputTest, EnumerationListsEachDeviceOnceWithXInputsName) {
  const int first = KJoystickTest_AddController("Pad one", true);
  const int stick = KJoystickTest_AddPad("Stick", K_JOYCAPS_HASZ, 6);
  const int second = KJoystickTest_AddController("Pad two", false);
  ASSERT_GE(first, 0);
  ASSERT_GE(stick, 0);
  ASSERT_GE(second, 0);
  K_IDirectInput8A* input = Input8();
  ASSERT_NE(input, nullptr);
  std::vector<std::string> names;
  // Keyboard and mouse come first, then the pads in the order they were added. Each controller is
  // listed once, under the XInput controller name instead of its own, while the stick keeps its
  // own name.
  for (const K_DIDEVICEINSTANCEA& i : Enumerate(input, K_DI8DEVCLASS_ALL)) names.push_back(i.tszInstanceName);
  EXPECT_EQ(names, (std::vector<std::string>{"Keyboard", "Mouse", "Controller (XBOX 360 For Windows)", "Stick",
                                             "Controller (XBOX 360 For Windows)"}));
  // The instance GUIDs are fixed for the run: a second enumeration gives the same ones.
  const auto once = Enumerate(input, K_DI8DEVCLASS_GAMECTRL);
  const auto twice = Enumerate(input, K_DI8DEVCLASS_GAMECTRL);
  ASSERT_EQ(once.size(), 3u);
  ASSERT_EQ(twice.size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(once[i].guidInstance == twice[i].guidInstance) << i;
  // Different pads get different instance GUIDs.
  EXPECT_FALSE(once[0].guidInstance == once[1].guidInstance);
  // An unplugged pad is no longer listed, and a device cannot be made for it.
  KJoystickTest_UnplugPad(stick);
  EXPECT_EQ(Enumerate(input, K_DI8DEVCLASS_GAMECTRL).size(), 2u);
  K_IDirectInputDevice8A* device = nullptr;
  // The GUID taken before the unplug now names no registered device, and the out pointer stays
  // null.
  EXPECT_EQ(input->CreateDevice(once[1].guidInstance, &device, nullptr), K_DIERR_DEVICENOTREG);
  EXPECT_EQ(device, nullptr);
}

// A DirectInput 8 object refuses devices until Initialize and refuses any version but 0x800. The
// keyboard device then checks, in this order, cooperative levels, data format, acquisition and
// effects.
TEST_F(DirectInputTest, ObjectsRefuseWhatDirectInputRefuses) {
  void* object = nullptr;
  ASSERT_EQ(K_CoCreateInstance(K_CLSID_DirectInput8, nullptr, K_CLSCTX_INPROC_SERVER, K_IID_IDirectInput8A, &object),
            K_S_OK);
  auto* input = static_cast<K_IDirectInput8A*>(object);
  held.push_back(input);
  K_IDirectInputDevice8A* device = nullptr;
  // The object is not yet initialised, so no device can be made.
  EXPECT_EQ(input->CreateDevice(K_GUID_SysKeyboard, &device, nullptr), K_DIERR_NOTINITIALIZED);
  // 0x700 is older than the version 8 interface accepts, and 0x900 is newer.
  EXPECT_EQ(input->Initialize(nullptr, 0x700), K_DIERR_OLDDIRECTINPUTVERSION);
  EXPECT_EQ(input->Initialize(nullptr, 0x900), K_DIERR_BETADIRECTINPUTVERSION);
  ASSERT_EQ(input->Initialize(nullptr, 0x800), K_DI_OK);
  ASSERT_EQ(input->CreateDevice(K_GUID_SysKeyboard, &device, nullptr), K_DI_OK);
  held.insert(held.begin(), device);

  // Each level is tried on the keyboard in turn, and only the last one is valid, so the device
  // ends non-exclusive and background. A level needs exactly one of EXCLUSIVE and NONEXCLUSIVE and
  // one of FOREGROUND and BACKGROUND. The keyboard refuses exclusive background access, and a null
  // window is a handle error.
  const struct {
    const char* Name;
    K_HWND Window;
    K_DWORD Flags;
    K_HRESULT Expected;
  } kLevels[] = {
      {"both access kinds", window, K_DISCL_EXCLUSIVE | K_DISCL_NONEXCLUSIVE | K_DISCL_FOREGROUND, K_DIERR_INVALIDPARAM},
      {"no focus kind", window, K_DISCL_NONEXCLUSIVE, K_DIERR_INVALIDPARAM},
      {"exclusive background keyboard", window, K_DISCL_EXCLUSIVE | K_DISCL_BACKGROUND, K_DIERR_UNSUPPORTED},
      {"no window", nullptr, K_DISCL_NONEXCLUSIVE | K_DISCL_BACKGROUND, K_E_HANDLE},
      {"non-exclusive background", window, K_DISCL_NONEXCLUSIVE | K_DISCL_BACKGROUND, K_DI_OK},
  };
  for (const auto& c : kLevels) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(device->SetCooperativeLevel(c.Window, c.Flags), c.Expected);
  }
  EXPECT_EQ(device->Acquire(), K_DIERR_INVALIDPARAM);  // no data format yet
  // The joystick format does not fit a keyboard.
  EXPECT_EQ(device->SetDataFormat(&K_c_dfDIJoystick), K_DIERR_INVALIDPARAM);
  ASSERT_EQ(device->SetDataFormat(&K_c_dfDIKeyboard), K_DI_OK);
  K_BYTE keys[256];
  // The format is set, but the device is not acquired yet.
  EXPECT_EQ(device->GetDeviceState(sizeof keys, keys), K_DIERR_NOTACQUIRED);
  ASSERT_EQ(device->Acquire(), K_DI_OK);
  // A second Acquire while already acquired reports no effect rather than an error.
  EXPECT_EQ(device->Acquire(), K_DI_NOEFFECT);
  // A keyboard read must be 256 bytes.
  EXPECT_EQ(device->GetDeviceState(100, keys), K_DIERR_INVALIDPARAM);
  // While the device is acquired, both the format and the cooperative level are fixed.
  EXPECT_EQ(device->SetDataFormat(&K_c_dfDIKeyboard), K_DIERR_ACQUIRED);
  EXPECT_EQ(device->SetCooperativeLevel(window, K_DISCL_NONEXCLUSIVE | K_DISCL_FOREGROUND), K_DIERR_ACQUIRED);
  K_IDirectInputEffect* effect = nullptr;
  // The keyboard has no force feedback.
  EXPECT_EQ(device->CreateEffect(K_GUID_ConstantForce, nullptr, &effect, nullptr), K_DIERR_UNSUPPORTED);
}

// Keys pressed in the window show in a DirectInput 7 keyboard under their DirectInput scan codes,
// and each press signals the notification event.
TEST_F(DirectInputTest, KeyboardSeesKeysByCodeWhileTheProcessHasFocus) {
  K_IDirectInput7A* input = Input7();
  ASSERT_NE(input, nullptr);
  void* created = nullptr;
  ASSERT_EQ(input->CreateDeviceEx(K_GUID_SysKeyboard, K_IID_IDirectInputDevice7A, &created, nullptr), K_DI_OK);
  auto* keyboard = static_cast<K_IDirectInputDevice7A*>(created);
  held.insert(held.begin(), keyboard);
  ASSERT_EQ(keyboard->SetDataFormat(&K_c_dfDIKeyboard), K_DI_OK);
  ASSERT_EQ(keyboard->SetCooperativeLevel(window, K_DISCL_NONEXCLUSIVE | K_DISCL_BACKGROUND), K_DI_OK);
  // The event is manual-reset and starts unsignalled, so each key step resets it and then checks
  // that the press set it.
  K_HANDLE event = K_CreateEventA(nullptr, K_TRUE, K_FALSE, nullptr);
  ASSERT_EQ(keyboard->SetEventNotification(event), K_DI_OK);
  ASSERT_EQ(keyboard->Acquire(), K_DI_OK);

  const struct {
    K_BYTE Key;
    int Code;
  } kKeys[] = {{'A', 0x1E}, {'0', 0x0B}, {K_VK_ESCAPE, 0x01}, {K_VK_LEFT, 0xCB}, {K_VK_RSHIFT, 0x36},
               {K_VK_RCONTROL, 0x9D}, {K_VK_F10, 0x44}, {K_VK_NUMPAD0 + 8, 0x48}, {K_VK_SPACE, 0x39}};
  for (const auto& c : kKeys) {
    SCOPED_TRACE(c.Code);
    K_ResetEvent(event);
    KWindowTest_Key(window, c.Key, true);
    PumpAll();
    EXPECT_EQ(K_WaitForSingleObject(event, 0), K_WAIT_OBJECT_0);
    K_BYTE keys[256];
    ASSERT_EQ(keyboard->GetDeviceState(sizeof keys, keys), K_DI_OK);
    // Only the pressed key reads 0x80 and every other byte must be 0, so the release at the end of
    // each step matters for the next one.
    for (int code = 0; code < 256; ++code) EXPECT_EQ(keys[code], code == c.Code ? 0x80 : 0) << code;
    KWindowTest_Key(window, c.Key, false);
    PumpAll();
  }

  // A key held while the process loses the focus is not seen from then on, also after it comes back.
  KWindowTest_Key(window, 'Z', true);
  PumpAll();
  KWindowTest_Focus(window, false);
  PumpAll();
  K_BYTE keys[256];
  ASSERT_EQ(keyboard->GetDeviceState(sizeof keys, keys), K_DI_OK);  // a background device stays acquired
  // 0x2C is Z's scan code. Z was never released, yet it reads 0 both while the focus is away and
  // after Activate gives the focus back.
  EXPECT_EQ(keys[0x2C], 0);
  Activate(window);
  ASSERT_EQ(keyboard->GetDeviceState(sizeof keys, keys), K_DI_OK);
  EXPECT_EQ(keys[0x2C], 0);
  keyboard->Unacquire();
  K_CloseHandle(event);
}

// Each mouse read gives the motion since the previous read, not a position. The cursor is put at
// (10, 10) before Acquire, so the first delta is measured from there.
TEST_F(DirectInputTest, MouseMovesSinceTheLastReadWithWheelAndButtons) {
  K_IDirectInput8A* input = Input8();
  ASSERT_NE(input, nullptr);
  K_IDirectInputDevice8A* mouse = nullptr;
  ASSERT_EQ(input->CreateDevice(K_GUID_SysMouse, &mouse, nullptr), K_DI_OK);
  held.insert(held.begin(), mouse);
  ASSERT_EQ(mouse->SetDataFormat(&K_c_dfDIMouse2), K_DI_OK);
  ASSERT_EQ(mouse->SetCooperativeLevel(window, K_DISCL_NONEXCLUSIVE | K_DISCL_BACKGROUND), K_DI_OK);
  KWindowTest_MouseMove(window, 10, 10);
  PumpAll();
  ASSERT_EQ(mouse->Acquire(), K_DI_OK);
  // Each step may turn the wheel first, then moves or clicks at X, Y. Button -1 means a plain
  // move, 1 a left press and 0 a release. Traced: (10,10) to (25,4) reads 15, -6. Two wheel
  // notches read 240, at 120 per notch. The press at (20,4) reads -5 in X. The release with one
  // notch back reads -120 and no motion.
  const struct {
    const char* Name;
    int X, Y, Wheel, Button;
    K_LONG Dx, Dy, Dz;
    K_BYTE Left;
  } kSteps[] = {
      {"move", 25, 4, 0, -1, 15, -6, 0, 0},
      {"wheel away", 25, 4, 2, -1, 0, 0, 240, 0},
      {"left down", 20, 4, 0, 1, -5, 0, 0, 0x80},
      {"left up", 20, 4, -1, 0, 0, 0, -120, 0},
  };
  for (const auto& s : kSteps) {
    SCOPED_TRACE(s.Name);
    if (s.Wheel != 0) KWindowTest_Wheel(window, s.Wheel, false, s.X, s.Y);
    if (s.Button >= 0) KWindowTest_MouseButton(window, 0, s.Button == 1, s.X, s.Y);
    else KWindowTest_MouseMove(window, s.X, s.Y);
    PumpAll();
    K_DIMOUSESTATE2 state{};
    ASSERT_EQ(mouse->GetDeviceState(sizeof state, &state), K_DI_OK);
    EXPECT_EQ(state.lX, s.Dx);
    EXPECT_EQ(state.lY, s.Dy);
    EXPECT_EQ(state.lZ, s.Dz);
    EXPECT_EQ(state.rgbButtons[0], s.Left);
  }
}

// A controller read through the joystick format, with a range of -1000..1000 for the whole device
// and a 3499 dead zone on X only. U and R show as Rx and Ry, and the D-pad shows as the first POV.
TEST_F(DirectInputTest, PadAxesButtonsAndPovByRangeAndDeadZone) {
  const int id = KJoystickTest_AddController("Pad", false);
  K_IDirectInput8A* input = Input8();
  ASSERT_NE(input, nullptr);
  K_IDirectInputDevice8A* pad = Pad(input, 0, K_DISCL_NONEXCLUSIVE | K_DISCL_BACKGROUND);
  ASSERT_NE(pad, nullptr);
  EXPECT_EQ(SetAxisProperty(pad, K_DIPROP_RANGE_ID, K_DIPH_DEVICE, 0, -1000, 1000), K_DI_OK);
  EXPECT_EQ(SetAxisProperty(pad, K_DIPROP_DEADZONE_ID, K_DIPH_BYOFFSET, K_DIJOFS_X, 3499, 0), K_DI_OK);
  // A range whose two ends are equal is refused.
  EXPECT_EQ(SetAxisProperty(pad, K_DIPROP_RANGE_ID, K_DIPH_BYOFFSET, K_DIJOFS_Y, 100, 100), K_DIERR_INVALIDPARAM);
  // Dead zones run up to 10000, so 10001 is refused.
  EXPECT_EQ(SetAxisProperty(pad, K_DIPROP_DEADZONE_ID, K_DIPH_BYOFFSET, K_DIJOFS_Y, 10001, 0), K_DIERR_INVALIDPARAM);
  // Offset 3 falls inside X instead of starting an object, and 200 lies past the end of the
  // joystick state, so both name no object.
  EXPECT_EQ(SetAxisProperty(pad, K_DIPROP_RANGE_ID, K_DIPH_BYOFFSET, 3, -1, 1), K_DIERR_OBJECTNOTFOUND);
  EXPECT_EQ(SetAxisProperty(pad, K_DIPROP_RANGE_ID, K_DIPH_BYOFFSET, 200, -1, 1), K_DIERR_OBJECTNOTFOUND);
  K_HANDLE event = K_CreateEventA(nullptr, K_TRUE, K_FALSE, nullptr);
  // The polled device accepts the event but reports DI_POLLEDDEVICE; the checks below show that
  // Poll is what sets it.
  EXPECT_EQ(pad->SetEventNotification(event), K_DI_POLLEDDEVICE);
  ASSERT_EQ(pad->Acquire(), K_DI_OK);

  // Raw axes run from 0 to 65535, with 32768 as centre. In "left, up", X 25000 is 7768 left of
  // centre, about 2370 parts of 10000, which is inside X's 3499 zone, so lX reads 0. Y has no dead
  // zone, and 0 reads -1000. Y 49152 is half way from centre to the end and reads 500. Buttons
  // 0x201 press buttons 0 and 9. The POV is in hundredths of a degree: up-right is 4500, down-left
  // 22500, and opposing directions read centred.
  const struct {
    const char* Name;
    K_DWORD X, Y, U, R;
    K_DWORD Buttons;
    K_WORD Dpad;
    K_LONG lX, lY, lRx, lRy;
    K_DWORD Pov;
  } kCases[] = {
      {"centred", 32768, 32768, 32768, 32768, 0, 0, 0, 0, 0, 0, kJoystickPovCentred},
      {"left, up, in X's dead zone", 25000, 0, 65535, 0, 0, 0, 0, -1000, 1000, -1000, kJoystickPovCentred},
      {"X out, Y half", 65535, 49152, 32768, 32768, 0x201, K_XINPUT_GAMEPAD_DPAD_UP | K_XINPUT_GAMEPAD_DPAD_RIGHT,
       1000, 500, 0, 0, 4500},
      {"down-left", 0, 32768, 32768, 32768, 0, K_XINPUT_GAMEPAD_DPAD_DOWN | K_XINPUT_GAMEPAD_DPAD_LEFT, -1000, 0, 0,
       0, 22500},
      {"opposing D-pad", 32768, 32768, 32768, 32768, 0, K_XINPUT_GAMEPAD_DPAD_UP | K_XINPUT_GAMEPAD_DPAD_DOWN, 0, 0,
       0, 0, kJoystickPovCentred},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Name);
    KJoystickTest_MovePad(id, KJoystickAxisX, c.X);
    KJoystickTest_MovePad(id, KJoystickAxisY, c.Y);
    KJoystickTest_MovePad(id, KJoystickAxisU, c.U);
    KJoystickTest_MovePad(id, KJoystickAxisR, c.R);
    KJoystickTest_SetButtons(id, c.Buttons);
    KJoystickTest_SetDpad(id, c.Dpad);
    K_ResetEvent(event);
    EXPECT_EQ(pad->Poll(), K_DI_OK);
    const K_DIJOYSTATE state = Read(pad);
    EXPECT_EQ(state.lX, c.lX);
    EXPECT_EQ(state.lY, c.lY);
    EXPECT_EQ(state.lRx, c.lRx);
    EXPECT_EQ(state.lRy, c.lRy);
    EXPECT_EQ(state.lRz, 0);  // absent axes read 0
    EXPECT_EQ(state.rgdwPOV[0], c.Pov);
    // Only one POV exists, so the second reads centred.
    EXPECT_EQ(state.rgdwPOV[1], kJoystickPovCentred);
    // Pressed buttons read 0x80 and released ones 0, across all 32 button bytes.
    for (int b = 0; b < 32; ++b) EXPECT_EQ(state.rgbButtons[b], (c.Buttons >> b & 1) != 0 ? 0x80 : 0) << b;
  }
  // A poll signals the event only when something changed.
  K_ResetEvent(event);
  EXPECT_EQ(pad->Poll(), K_DI_OK);
  EXPECT_NE(K_WaitForSingleObject(event, 0), K_WAIT_OBJECT_0);
  // Pressing button 0 is a change, so the next poll sets the event.
  KJoystickTest_SetButtons(id, 1);
  EXPECT_EQ(pad->Poll(), K_DI_OK);
  EXPECT_EQ(K_WaitForSingleObject(event, 0), K_WAIT_OBJECT_0);
  // An unplugged pad is lost.
  KJoystickTest_UnplugPad(id);
  // After the unplug, a read reports lost input and the pad cannot be acquired again.
  Read(pad, K_DIERR_INPUTLOST);
  EXPECT_EQ(pad->Acquire(), K_DIERR_INPUTLOST);
  pad->SetEventNotification(nullptr);
  K_CloseHandle(event);
}

// One controller is opened three times: exclusive foreground, non-exclusive background and
// exclusive background. Exclusive access has one holder at a time, so rival is refused while
// foreground holds the pad.
TEST_F(DirectInputTest, ForegroundAcquisitionFollowsTheFocusAndExclusiveHasOneHolder) {
  KJoystickTest_AddController("Pad", true);
  K_IDirectInput8A* input = Input8();
  ASSERT_NE(input, nullptr);
  K_IDirectInputDevice8A* foreground = Pad(input, 0, K_DISCL_EXCLUSIVE | K_DISCL_FOREGROUND);
  K_IDirectInputDevice8A* background = Pad(input, 0, K_DISCL_NONEXCLUSIVE | K_DISCL_BACKGROUND);
  K_IDirectInputDevice8A* rival = Pad(input, 0, K_DISCL_EXCLUSIVE | K_DISCL_BACKGROUND);
  ASSERT_NE(foreground, nullptr);
  ASSERT_NE(background, nullptr);
  ASSERT_NE(rival, nullptr);
  ASSERT_EQ(foreground->Acquire(), K_DI_OK);
  ASSERT_EQ(background->Acquire(), K_DI_OK);
  EXPECT_EQ(rival->Acquire(), K_DIERR_OTHERAPPHASPRIO);

  // Once the focus moves to other, the foreground device loses its acquisition. Its first read
  // reports INPUTLOST and later reads report NOTACQUIRED, while the background device keeps
  // reading.
  Activate(other);
  Read(foreground, K_DIERR_INPUTLOST);
  Read(foreground, K_DIERR_NOTACQUIRED);
  Read(background, K_DI_OK);
  // Without the focus, the foreground device is refused with OTHERAPPHASPRIO.
  EXPECT_EQ(foreground->Acquire(), K_DIERR_OTHERAPPHASPRIO);
  EXPECT_EQ(rival->Acquire(), K_DI_OK);  // the lost device let go of the pad
  // rival lets go, so foreground can take exclusive access again once window is active.
  EXPECT_EQ(rival->Unacquire(), K_DI_OK);
  Activate(window);
  EXPECT_EQ(foreground->Acquire(), K_DI_OK);
  Read(foreground, K_DI_OK);
}

// Effects on a controller with motors become rumble requests for that controller. The test shows
// the constant force on the first motor and the sine on the second; a magnitude of 10000 becomes
// 0xFFFF and 5000 becomes 0x7FFF.
TEST_F(DirectInputTest, EffectsDriveTheMotorsAndStopWithTheAcquisition) {
  const int id = KJoystickTest_AddController("Pad", true);
  KJoystickTest_AddController("No motors", false);
  K_IDirectInput8A* input = Input8();
  ASSERT_NE(input, nullptr);
  K_IDirectInputDevice8A* pad = Pad(input, 0, K_DISCL_NONEXCLUSIVE | K_DISCL_FOREGROUND);
  // Controller 1 was added without motors, so creating an effect on it is unsupported.
  K_IDirectInputDevice8A* still = Pad(input, 1, K_DISCL_EXCLUSIVE | K_DISCL_FOREGROUND);
  ASSERT_NE(pad, nullptr);
  ASSERT_NE(still, nullptr);

  // Both effects use the two axes with a zero direction, full gain and no trigger button; only the
  // type-specific block and the duration change between them.
  K_DWORD axes[2] = {K_DIJOFS_X, K_DIJOFS_Y};
  K_LONG directions[2] = {0, 0};
  K_DICONSTANTFORCE constant{10000};
  // A sine of magnitude 5000 with no offset or phase and a period of 1.5 seconds, in microseconds.
  K_DIPERIODIC sine{5000, 0, 0, 1500000};
  K_DIEFFECT params{};
  params.dwSize = sizeof params;
  params.dwFlags = K_DIEFF_CARTESIAN | K_DIEFF_OBJECTOFFSETS;
  params.dwDuration = K_INFINITE;
  params.dwGain = 10000;
  params.dwTriggerButton = K_DIEB_NOTRIGGER;
  params.cAxes = 2;
  params.rgdwAxes = axes;
  params.rglDirection = directions;
  params.cbTypeSpecificParams = sizeof constant;
  params.lpvTypeSpecificParams = &constant;
  K_IDirectInputEffect* low = nullptr;
  K_IDirectInputEffect* high = nullptr;
  K_IDirectInputEffect* none = nullptr;
  EXPECT_EQ(still->CreateEffect(K_GUID_ConstantForce, &params, &none, nullptr), K_DIERR_UNSUPPORTED);
  ASSERT_EQ(pad->CreateEffect(K_GUID_ConstantForce, &params, &low, nullptr), K_DI_OK);
  params.cbTypeSpecificParams = sizeof sine;
  params.lpvTypeSpecificParams = &sine;
  params.dwDuration = 300000;  // 300 ms
  ASSERT_EQ(pad->CreateEffect(K_GUID_Sine, &params, &high, nullptr), K_DI_OK);
  // Two bytes are shorter than a periodic block, so creation is refused.
  params.cbTypeSpecificParams = 2;
  EXPECT_EQ(pad->CreateEffect(K_GUID_Sine, &params, &none, nullptr), K_DIERR_INVALIDPARAM);

  ASSERT_EQ(pad->Acquire(), K_DI_OK);
  // A non-exclusive device can be acquired, but effects need exclusive acquisition. The level can
  // only change while unacquired, so the pad is unacquired first.
  EXPECT_EQ(low->Start(1, 0), K_DIERR_NOTEXCLUSIVEACQUIRED);
  pad->Unacquire();
  ASSERT_EQ(pad->SetCooperativeLevel(window, K_DISCL_EXCLUSIVE | K_DISCL_FOREGROUND), K_DI_OK);
  ASSERT_EQ(pad->Acquire(), K_DI_OK);
  // Acquiring alone sends nothing.
  EXPECT_TRUE(TakeRumble(id).empty());

  EXPECT_EQ(low->Start(1, 0), K_DI_OK);
  // The constant force alone: the first motor at full, the second off, for kJoystickRumbleSendMs.
  EXPECT_EQ(TakeRumble(id), (std::vector<RumbleCall>{{0xFFFF, 0, kJoystickRumbleSendMs}}));
  EXPECT_EQ(high->Start(1, 0), K_DI_OK);
  // With both effects playing, the two motors travel in one request.
  EXPECT_EQ(TakeRumble(id), (std::vector<RumbleCall>{{0xFFFF, 0x7FFF, kJoystickRumbleSendMs}}));
  // The timed sine ends by itself; the held constant force is sent again before SDL would let it run out.
  K_TestAdvanceClock(300);
  // After 300 ms the sine's time is up, and the check after this read finds only the first motor
  // running.
  Read(pad);
  EXPECT_EQ(TakeRumble(id), (std::vector<RumbleCall>{{0xFFFF, 0, kJoystickRumbleSendMs}}));
  // One millisecond short of kJoystickRumbleRenewMs sends nothing; the millisecond after it sends
  // the held force again.
  K_TestAdvanceClock(kJoystickRumbleRenewMs - 1);
  Read(pad);
  EXPECT_TRUE(TakeRumble(id).empty());
  K_TestAdvanceClock(1);
  Read(pad);
  EXPECT_EQ(TakeRumble(id), (std::vector<RumbleCall>{{0xFFFF, 0, kJoystickRumbleSendMs}}));

  EXPECT_EQ(low->Stop(), K_DI_OK);
  // Stopping the last effect sends one request with both motors off and no duration.
  EXPECT_EQ(TakeRumble(id), (std::vector<RumbleCall>{{0, 0, 0}}));
  // Losing the window's focus ends the acquisition and stops what plays.
  EXPECT_EQ(low->Start(K_INFINITE, 0), K_DI_OK);
  // The start's own request is taken here, so the next check sees only the stop caused by the
  // focus loss.
  TakeRumble(id);
  Activate(other);
  Read(pad, K_DIERR_INPUTLOST);
  EXPECT_EQ(TakeRumble(id), (std::vector<RumbleCall>{{0, 0, 0}}));
  // A device that lost its acquisition also refuses to start effects.
  EXPECT_EQ(low->Start(1, 0), K_DIERR_NOTACQUIRED);
  // The effects are not in held, so they are released here.
  low->Release();
  high->Release();
}

// XInput users are the controllers in the order they were added. The stick is not a controller and
// takes no user, so the two controllers are users 0 and 1, and user 2 is not connected. User 4 is
// out of range, and a null state is refused.
TEST_F(DirectInputTest, XInputUsersAreTheFirstFourControllers) {
  KJoystickTest_AddPad("Stick", 0, 4);
  const int user0 = KJoystickTest_AddController("Pad", true);
  const int user1 = KJoystickTest_AddController("Pad", false);
  K_XINPUT_STATE state{};
  EXPECT_EQ(K_XInputGetState(4, &state), K_ERROR_BAD_ARGUMENTS);
  EXPECT_EQ(K_XInputGetState(0, nullptr), K_ERROR_BAD_ARGUMENTS);
  EXPECT_EQ(K_XInputGetState(2, &state), K_ERROR_DEVICE_NOT_CONNECTED);
  ASSERT_EQ(K_XInputGetState(1, &state), K_ERROR_SUCCESS);

  // The expected values follow X = raw − 32768 and Y = 32768 − raw capped at 32767, so up is
  // positive: Y 0 gives 32767 and Y 65535 gives −32767. U and R map to right X and Y in the same
  // way. Triggers pass through unchanged. The ten buttons of 0x3FF become the flags 0xF3F0, and
  // D-pad left adds 0x0004.
  const struct {
    const char* Name;
    K_DWORD X, Y, U, R;
    int Left, Right;
    K_DWORD Buttons;
    K_WORD Dpad;
    std::int16_t LX, LY, RX, RY;
    K_WORD XButtons;
  } kCases[] = {
      {"centred", 32768, 32768, 32768, 32768, 0, 0, 0, 0, 0, 0, 0, 0, 0},
      {"up is positive", 32768, 0, 65535, 65535, 0, 0, 0, 0, 0, 32767, 32767, -32767, 0},
      {"down and left", 0, 65535, 0, 32768, 0, 0, 0, 0, -32768, -32767, -32768, 0, 0},
      {"triggers and buttons", 32768, 32768, 32768, 32768, 255, 128, 0x3FF, K_XINPUT_GAMEPAD_DPAD_LEFT, 0, 0, 0, 0,
       0xF3F4},
  };
  // Holds the previous case's packet number; 0 means there was no earlier case.
  K_DWORD packet = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Name);
    KJoystickTest_MovePad(user0, KJoystickAxisX, c.X);
    KJoystickTest_MovePad(user0, KJoystickAxisY, c.Y);
    KJoystickTest_MovePad(user0, KJoystickAxisU, c.U);
    KJoystickTest_MovePad(user0, KJoystickAxisR, c.R);
    KJoystickTest_SetTriggers(user0, c.Left, c.Right);
    KJoystickTest_SetButtons(user0, c.Buttons);
    KJoystickTest_SetDpad(user0, c.Dpad);
    ASSERT_EQ(K_XInputGetState(0, &state), K_ERROR_SUCCESS);
    EXPECT_EQ(state.Gamepad.sThumbLX, c.LX);
    EXPECT_EQ(state.Gamepad.sThumbLY, c.LY);
    EXPECT_EQ(state.Gamepad.sThumbRX, c.RX);
    EXPECT_EQ(state.Gamepad.sThumbRY, c.RY);
    EXPECT_EQ(state.Gamepad.bLeftTrigger, c.Left);
    EXPECT_EQ(state.Gamepad.bRightTrigger, c.Right);
    EXPECT_EQ(state.Gamepad.wButtons, c.XButtons);
    const K_DWORD read = state.dwPacketNumber;
    ASSERT_EQ(K_XInputGetState(0, &state), K_ERROR_SUCCESS);
    EXPECT_EQ(state.dwPacketNumber, read);  // unchanged state, same packet
    if (packet != 0) {
      // Every case changes the state, so its packet number must be greater than the previous one.
      EXPECT_GT(read, packet);
    }
    packet = read;
  }

  K_XINPUT_VIBRATION motors{0x4000, 0x8000};
  EXPECT_EQ(K_XInputSetState(0, &motors), K_ERROR_SUCCESS);
  // The speeds go out at once as one rumble request.
  EXPECT_EQ(TakeRumble(user0), (std::vector<RumbleCall>{{0x4000, 0x8000, kJoystickRumbleSendMs}}));
  EXPECT_EQ(K_XInputSetState(0, &motors), K_ERROR_SUCCESS);  // the same speeds again change nothing
  EXPECT_TRUE(TakeRumble(user0).empty());
  // Once kJoystickRumbleRenewMs has passed, the next GetState on the user is followed by the same
  // speeds being sent again.
  K_TestAdvanceClock(kJoystickRumbleRenewMs);
  ASSERT_EQ(K_XInputGetState(0, &state), K_ERROR_SUCCESS);
  EXPECT_EQ(TakeRumble(user0), (std::vector<RumbleCall>{{0x4000, 0x8000, kJoystickRumbleSendMs}}));
  EXPECT_EQ(K_XInputSetState(1, &motors), K_ERROR_SUCCESS);  // a controller without motors takes it silently
  EXPECT_TRUE(TakeRumble(user1).empty());

  KJoystickTest_UnplugPad(user0);
  // After the unplug, user 0 reads and writes as not connected.
  EXPECT_EQ(K_XInputGetState(0, &state), K_ERROR_DEVICE_NOT_CONNECTED);
  EXPECT_EQ(K_XInputSetState(0, &motors), K_ERROR_DEVICE_NOT_CONNECTED);
  ASSERT_EQ(K_XInputGetState(1, &state), K_ERROR_SUCCESS);  // users keep their controllers
}

// Each case marks modules absent with a semicolon-separated list. The DirectInput 7 class needs
// dinput.dll and the version 8 class needs dinput8.dll. XInput loads only while its module names
// are present, and when it does, its XInputGetState export is the layer's own function.
TEST_F(DirectInputTest, ClassesAndExportsGoWithTheirModules) {
  const struct {
    const char* Absent;
    bool Seven, Eight, XInput;
  } kCases[] = {
      {"dinput.dll", false, true, true},
      {"dinput8.dll", true, false, true},
      {"dinput.dll;dinput8.dll", false, false, true},
      {"xinput1_4.dll;xinput1_3.dll", true, true, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Absent);
    K_TestSetModuleAbsent(c.Absent, true);
    void* object = nullptr;
    EXPECT_EQ(K_CoCreateInstance(K_CLSID_DirectInput, nullptr, K_CLSCTX_INPROC_SERVER, K_IID_IDirectInput7A, &object) ==
                  K_S_OK,
              c.Seven);
    // Objects made here are released at once instead of being kept in held.
    if (object != nullptr) static_cast<K_IUnknown*>(object)->Release();
    object = nullptr;
    EXPECT_EQ(K_CoCreateInstance(K_CLSID_DirectInput8, nullptr, K_CLSCTX_INPROC_SERVER, K_IID_IDirectInput8A, &object) ==
                  K_S_OK,
              c.Eight);
    if (object != nullptr) static_cast<K_IUnknown*>(object)->Release();
    for (const char* name : {"xinput1_4.dll", "xinput1_3.dll"}) {
      K_HMODULE module = K_LoadLibraryA(name);
      EXPECT_EQ(module != nullptr, c.XInput) << name;
      if (module != nullptr) {
        EXPECT_EQ(K_GetProcAddress(module, "XInputGetState"), KExportAddress(K_XInputGetState));
        K_FreeLibrary(module);
      }
    }
    // Absence is switched off again, so each case starts with every module present.
    K_TestSetModuleAbsent(c.Absent, false);
  }
}

}  // namespace
