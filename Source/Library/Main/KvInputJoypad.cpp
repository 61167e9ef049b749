// Joypads: up to 16, read through XInput (the first four XInput controllers), DirectInput (other game
// controllers, with a constant-force and a sine effect for vibration) or, without DirectInput, the WinMM joystick
// calls. Every pad holds a DirectInput-style joystick state with axes in -1000..1000, which ReadJoypadInputBits
// turns into one input word, optionally with the keyboard keys assigned to the pad. Vibration has a power
// (0..10000) and an optional duration, run by a timer of the message step.
#include <algorithm>
#include <cstring>

#include "Library/Main/KvInput.h"
#include "Library/Main/KvInputInternal.h"
#include "Library/Main/KvLog.h"
#include "Library/Main/KvTimer.h"
#include "Library/Main/KvWinApi.h"
#include "Library/Main/Windows/KvWindow.h"
#include "Platform/Input/KJoystick.h"
#include "Platform/Kernel/KKernel.h"

namespace {

// kFullPower is the power a pad starts with and returns to when vibration is stopped. Above
// kHalfPower the high motor or sine effect runs as well as the low one.
constexpr int kFullPower = 10000;
constexpr int kHalfPower = 5000;
// This is DirectInput's centred point-of-view value. It must not be left as zero, because zero
// means the hat points up.
constexpr K_DWORD kCentredPov = 0xFFFFFFFF;
// DirectInput expresses dead zones in 0..10000 of the axis range, so this is about 35 percent.
constexpr K_DWORD kDeviceDeadZone = 3499;  // of 10000
// XInput pads get this name. AddDirectInputJoypad looks for part of it in DirectInput instance
// names so that it can skip the same controller seen a second time.
constexpr const char* kXInputPadName = "Controller (XBOX 360 For Windows)";

// XInput buttons in the order of joystick buttons 0..9.
constexpr K_WORD kXInputButtonOrder[] = {
    K_XINPUT_GAMEPAD_A,           K_XINPUT_GAMEPAD_B,          K_XINPUT_GAMEPAD_X,    K_XINPUT_GAMEPAD_Y,
    K_XINPUT_GAMEPAD_LEFT_SHOULDER, K_XINPUT_GAMEPAD_RIGHT_SHOULDER, K_XINPUT_GAMEPAD_BACK, K_XINPUT_GAMEPAD_START,
    K_XINPUT_GAMEPAD_LEFT_THUMB,  K_XINPUT_GAMEPAD_RIGHT_THUMB,
};

// These are the six axes that AddDirectInputJoypad gives the -1000..1000 range and the device dead
// zone.
constexpr K_DWORD kAxisOffsets[] = {K_DIJOFS_X, K_DIJOFS_Y, K_DIJOFS_Z, K_DIJOFS_RX, K_DIJOFS_RY, K_DIJOFS_RZ};

// The state is zeroed first, and then every hat is set to centred, since a zero hat would read as
// pressed up.
void ClearJoystickState(K_DIJOYSTATE& state) {
  state = K_DIJOYSTATE{};
  for (K_DWORD& pov : state.rgdwPOV) pov = kCentredPov;
}

// A cleared record with the defaults every pad starts with.
void ResetPadRecord(JoypadRecord& pad) {
  // An XInputUser of -1 marks the record as not XInput. The power starts at full, matching what
  // StopJoypadVibrationNow restores.
  pad = JoypadRecord{};
  pad.XInputUser = -1;
  pad.DeadZone = kDefaultDeadZone;
  pad.VibrationPower = kFullPower;
  ClearJoystickState(pad.State);
}

// The copy is truncated to 259 characters plus the terminator, so a longer name still fits the
// 260-byte field.
void CopyName(char (&to)[kPadNameSize], const char* from) {
  std::size_t length = 0;
  while (length < sizeof(to) - 1 && from[length] != '\0') ++length;
  std::memcpy(to, from, length);
  to[length] = '\0';
}

// The pointer is nulled, so a second call on the same field does nothing.
void ReleaseEffect(K_IDirectInputEffect*& effect) {
  if (effect == nullptr) return;
  effect->Stop();
  effect->Release();
  effect = nullptr;
}

// This is true only when SetUpJoypads has already listed an XInput controller. Only then is the
// DirectInput copy of such a controller skipped.
bool HasXInputPad() {
  for (int i = 0; i < Input.JoypadCount; ++i)
    if (Input.Joypads[i].XInputUser >= 0) return true;
  return false;
}

// The range property carries low and high, and any other property carries the single value.
// K_DIPH_BYOFFSET makes the offset name the axis by its place in the joystick state.
K_HRESULT SetAxisProperty(K_IDirectInputDevice7A* device, K_UINT_PTR property, K_DWORD offset, K_LONG low,
                          K_LONG high, K_DWORD value) {
  if (property == K_DIPROP_RANGE_ID) {
    K_DIPROPRANGE range{{sizeof(K_DIPROPRANGE), sizeof(K_DIPROPHEADER), offset, K_DIPH_BYOFFSET}, low, high};
    return device->SetProperty(K_MAKEDIPROP(property), &range.diph);
  }
  K_DIPROPDWORD word{{sizeof(K_DIPROPDWORD), sizeof(K_DIPROPHEADER), offset, K_DIPH_BYOFFSET}, value};
  return device->SetProperty(K_MAKEDIPROP(property), &word.diph);
}

// The two vibration effects on the X and Y axes; an effect the device refuses stays absent.
void CreateVibrationEffects(JoypadRecord& pad) {
  // Both effects act on the X and Y axes with a zero direction.
  K_DWORD axes[2] = {K_DIJOFS_X, K_DIJOFS_Y};
  K_LONG directions[2] = {0, 0};
  K_DIEFFECT effect{};
  effect.dwSize = sizeof(effect);
  effect.dwDuration = K_INFINITE;
  effect.dwGain = K_DI_FFNOMINALMAX;
  effect.dwTriggerButton = K_DIEB_NOTRIGGER;
  effect.cAxes = 2;
  effect.rgdwAxes = axes;
  effect.rglDirection = directions;
  effect.dwStartDelay = 0;

  // DirectInput times are in microseconds. The sine therefore rises from level 0 over 0.5 s and
  // fades to 0 over 1 s, with a 1.5 s period at full magnitude.
  K_DIENVELOPE envelope{sizeof(K_DIENVELOPE), 0, 500000, 0, 1000000};
  K_DIPERIODIC periodic{K_DI_FFNOMINALMAX, 0, 0, 1500000};
  effect.dwFlags = K_DIEFF_OBJECTOFFSETS | K_DIEFF_POLAR;
  effect.lpEnvelope = &envelope;
  effect.cbTypeSpecificParams = sizeof(periodic);
  effect.lpvTypeSpecificParams = &periodic;
  // A refused effect stays null, and SwitchEffect and StopPadMotors then skip it.
  if (K_FAILED(pad.Device->CreateEffect(K_GUID_Sine, &effect, &pad.Sine, nullptr))) pad.Sine = nullptr;

  K_DICONSTANTFORCE constant{static_cast<K_LONG>(K_DI_FFNOMINALMAX)};
  // The same effect description is reused for the constant force, so the envelope and the periodic
  // parameters must be replaced here.
  effect.dwFlags = K_DIEFF_OBJECTOFFSETS | K_DIEFF_CARTESIAN;
  effect.lpEnvelope = nullptr;
  effect.cbTypeSpecificParams = sizeof(constant);
  effect.lpvTypeSpecificParams = &constant;
  if (K_FAILED(pad.Device->CreateEffect(K_GUID_ConstantForce, &effect, &pad.ConstantForce, nullptr)))
    pad.ConstantForce = nullptr;
}

// A thumb value -32768..32767 to -1000..1000 around the dead zone dz.
int ConvertXInputThumb(int value, int dz) {
  // The two ends are pinned to exactly -1000 and 1000. Between the dead zone and an end the value
  // is scaled linearly. For example, with dz 11468, a value of 20000 gives
  // (20000-11468)*1000/21299 = 400.
  if (value == -32768) return -1000;
  if (value == 32767) return 1000;
  if (value < -dz) return (value + dz) * 1000 / (32767 - dz);
  if (value > dz) return (value - dz) * 1000 / (32767 - dz);
  return 0;
}

// The result is in hundredths of a degree, clockwise from up. With no direction pressed the hat is
// centred. Conflicting presses resolve by the order of the tests, so up with down gives 0 and up
// with right and down gives 4500.
K_DWORD PovFromDpad(K_WORD buttons) {
  const bool up = buttons & K_XINPUT_GAMEPAD_DPAD_UP, down = buttons & K_XINPUT_GAMEPAD_DPAD_DOWN;
  const bool left = buttons & K_XINPUT_GAMEPAD_DPAD_LEFT, right = buttons & K_XINPUT_GAMEPAD_DPAD_RIGHT;
  if (up && !left && !right) return 0;
  if (up && right) return 4500;
  if (right && !up && !down) return 9000;
  if (right && down) return 13500;
  if (down && !right && !left) return 18000;
  if (down && left) return 22500;
  if (left && !down && !up) return 27000;
  if (left && up) return 31500;
  return kCentredPov;
}

// The index is passed as the WinMM joystick id. CountWinmmJoypads fills records in id order from
// 0, so record i is id i.
void RefreshWinmmPad(JoypadRecord& pad, int index) {
  K_JOYINFOEX info{};
  info.dwSize = sizeof(info);
  info.dwFlags = K_JOY_RETURNALL;
  // If the call is missing or fails, the state is cleared, so the pad reads as centred with no
  // buttons.
  if (WinApi.joyGetPosEx == nullptr || WinApi.joyGetPosEx(static_cast<K_UINT>(index), &info) != K_JOYERR_NOERROR) {
    ClearJoystickState(pad.State);
    return;
  }
  const int dz = pad.DeadZone;
  pad.State.lX = ConvertWinmmAxis(info.dwXpos, dz);
  pad.State.lY = ConvertWinmmAxis(info.dwYpos, dz);
  // Z, R and U are read only for pads with both Z and R. U lands in the Rx axis.
  pad.State.lZ = pad.HasZAndR != 0 ? ConvertWinmmAxis(info.dwZpos, dz) : 0;
  pad.State.lRz = pad.HasZAndR != 0 ? ConvertWinmmAxis(info.dwRpos, dz) : 0;
  pad.State.lRx = pad.HasZAndR != 0 ? ConvertWinmmAxis(info.dwUpos, dz) : 0;
  // Each of the 24 WinMM button bits becomes 0x80, which is the DirectInput pressed mark tested by
  // ReadJoypadInputBits.
  for (int button = 0; button < 24; ++button)
    pad.State.rgbButtons[button] = (info.dwButtons >> button) & 1 ? 0x80 : 0;
}

void RefreshXInputPad(JoypadRecord& pad) {
  K_XINPUT_STATE state{};
  if (Input.XInputGetState == nullptr ||
      Input.XInputGetState(static_cast<K_DWORD>(pad.XInputUser), &state) != K_ERROR_SUCCESS) {
    ClearJoystickState(pad.State);
    return;
  }
  pad.XInputState = state;
  const K_XINPUT_GAMEPAD& g = state.Gamepad;
  // The dead zone in 1/65536 is scaled to the thumb range. The default 22937 becomes
  // 22937*32767>>16 = 11468.
  const int deadZone = std::clamp(pad.DeadZone, 0, 65535);
  const int dz = static_cast<std::int16_t>((deadZone * 32767) >> 16);
  // The state is cleared before filling, so lZ starts at zero for the trigger sums and buttons 10
  // and above read released.
  ClearJoystickState(pad.State);
  pad.State.lX = ConvertXInputThumb(g.sThumbLX, dz);
  // Y is negated because XInput reports up as positive. After negation, up gives a negative lY,
  // which ReadJoypadInputBits turns into bit 3.
  pad.State.lY = -ConvertXInputThumb(g.sThumbLY, dz);
  pad.State.lRx = ConvertXInputThumb(g.sThumbRX, dz);
  pad.State.lRy = -ConvertXInputThumb(g.sThumbRY, dz);
  for (int button = 0; button < 10; ++button)
    pad.State.rgbButtons[button] = (g.wButtons & kXInputButtonOrder[button]) != 0 ? 0x80 : 0;
  pad.State.rgdwPOV[0] = PovFromDpad(g.wButtons);
  // Both triggers share the Z axis: the left one raises it, the right one lowers it.
  const int tz = (deadZone * 255) >> 16;
  if (g.bLeftTrigger > tz) pad.State.lZ += (g.bLeftTrigger - tz) * 1000 / (255 - tz);
  if (g.bRightTrigger > tz) pad.State.lZ += (tz - g.bRightTrigger) * 1000 / (255 - tz);
}

// False when the program must quit or input was ended while the message step ran.
bool PumpStillRunning() { return ProcessFrameMessagesNoLock() == 0 && IsInputStarted(); }

// Poll serves polled devices. The read goes into a scratch state, so a failed read keeps the
// previous State.
int RefreshDirectInputPad(JoypadRecord& pad, bool signalled) {
  pad.Device->Poll();
  K_DIJOYSTATE scratch;
  ClearJoystickState(scratch);
  int result = 0;
  if (K_FAILED(pad.Device->GetDeviceState(sizeof(scratch), &scratch))) {
    // The message step may end input and release the devices, so this check comes before each
    // further device call.
    if (!PumpStillRunning()) return -1;
    if (K_FAILED(pad.Device->Acquire())) return -1;  // the old state stays
    if (!PumpStillRunning()) return -1;
    if (K_FAILED(pad.Device->GetDeviceState(sizeof(scratch), &scratch))) result = -1;
  }
  if (result == 0) pad.State = scratch;
  // The manual-reset event is cleared after a successful pass. Otherwise it would stay signalled
  // and force a read on every call.
  if (signalled) K_ResetEvent(pad.Event);
  return result;
}

// The left and right values become the XInput motor speeds, 0..65535.
void SendMotorSpeeds(JoypadRecord& pad, int left, int right) {
  if (Input.XInputSetState == nullptr) return;
  K_XINPUT_VIBRATION vibration{static_cast<K_WORD>(left), static_cast<K_WORD>(right)};
  Input.XInputSetState(static_cast<K_DWORD>(pad.XInputUser), &vibration);
}

// Start(1, 0) plays the effect once. Since the effects were created with an infinite duration, it
// runs until Stop.
void SwitchEffect(K_IDirectInputEffect* effect, bool on) {
  if (effect == nullptr) return;
  if (on)
    effect->Start(1, 0);
  else
    effect->Stop();
}

// The low motor runs whenever vibration is on, and the high motor only above half power. The
// device is touched only when one of these flags changes. Starting from off at power 7500, both
// change: left becomes 0xFFFF and right becomes 2500*65535/5000 = 32767. At power 2500, left
// becomes 32767 and the high motor stays off.
void ApplyPadVibration(JoypadRecord& pad) {
  const int low = pad.VibrationOn != 0 ? 1 : 0;
  const int high = pad.VibrationOn != 0 && pad.VibrationPower > kHalfPower ? 1 : 0;
  const bool lowChanged = low != pad.LowApplied, highChanged = high != pad.HighApplied;
  if (pad.XInputUser >= 0) {
    int left = 0, right = 0;
    if (lowChanged && low != 0) left = pad.VibrationPower > kHalfPower ? 0xFFFF : pad.VibrationPower * 0xFFFF / kHalfPower;
    if (highChanged && high != 0) right = (pad.VibrationPower - kHalfPower) * 0xFFFF / kHalfPower;
    if (lowChanged || highChanged) SendMotorSpeeds(pad, left, right);
  } else if (pad.Device != nullptr) {
    if (lowChanged) SwitchEffect(pad.ConstantForce, low != 0);
    if (highChanged) SwitchEffect(pad.Sine, high != 0);
  } else {
    // A pad with neither XInput nor a device keeps its applied flags untouched.
    return;
  }
  pad.LowApplied = low;
  pad.HighApplied = high;
}

// The motors stop while the window is inactive; the cleared flags let reactivation start them again.
void StopPadMotors(JoypadRecord& pad) {
  // Only motors recorded as running are stopped. Clearing both flags makes the next
  // ApplyPadVibration see a change and start them again.
  if (pad.LowApplied == 0 && pad.HighApplied == 0) return;
  if (pad.XInputUser >= 0) {
    SendMotorSpeeds(pad, 0, 0);
  } else if (pad.Device != nullptr) {
    if (pad.LowApplied != 0 && pad.ConstantForce != nullptr) pad.ConstantForce->Stop();
    if (pad.HighApplied != 0 && pad.Sine != nullptr) pad.Sine->Stop();
  }
  pad.LowApplied = pad.HighApplied = 0;
}

}  // namespace

// Each input bit has four key slots. The first two start at -1 and the last two at 0, and
// ReadJoypadInputBits skips codes that are not positive.
void SetDefaultKeyToPad() {
  for (auto& pad : Input.KeyToPad)
    for (auto& entry : pad) {
      entry[0] = entry[1] = -1;
      entry[2] = entry[3] = 0;
    }
  // Only pad one gets default keys: one or two DirectInput codes for each of the first 14 bits,
  // with -1 for no second key. Bit 12 is Escape (1) and bit 13 is Space (57).
  static const int kPadOne[][2] = {{0x50, 0xD0}, {0x4B, 0xCB}, {0x4D, 0xCD}, {0x48, 0xC8}, {0x2C, -1},
                                   {0x2D, -1},   {0x2E, -1},   {0x1E, -1},   {0x1F, -1},   {0x20, -1},
                                   {0x10, -1},   {0x11, -1},   {0x01, -1},   {0x39, -1}};
  for (int bit = 0; bit < static_cast<int>(sizeof(kPadOne) / sizeof(kPadOne[0])); ++bit) {
    Input.KeyToPad[0][bit][0] = kPadOne[bit][0];
    Input.KeyToPad[0][bit][1] = kPadOne[bit][1];
  }
  Input.KeyToPadReady = 1;
}

// Counting stops at the first id whose caps cannot be read. Listed pads are therefore ids 0 to
// count-1 with no gaps.
void CountWinmmJoypads() {
  IncreaseLogIndent();
  Input.JoypadCount = 0;
  for (int id = 0; id < kMaxJoypads; ++id) {
    K_JOYCAPSA caps{};
    if (WinApi.joyGetDevCapsA == nullptr || WinApi.joyGetDevCapsA(id, &caps, sizeof(caps)) != K_JOYERR_NOERROR)
      break;
    JoypadRecord& pad = Input.Joypads[Input.JoypadCount++];
    ResetPadRecord(pad);
    pad.HasZAndR = (caps.wCaps & K_JOYCAPS_HASZ) != 0 && (caps.wCaps & K_JOYCAPS_HASR) != 0 ? 1 : 0;
  }
  WriteLogFormat("パッドの数は %d 個です", Input.JoypadCount);
  DecreaseLogIndent();
}

// Any earlier pads are released first. XInput controllers are listed before the DirectInput
// enumeration, because AddDirectInputJoypad needs HasXInputPad to see them and takes its slot from
// JoypadCount.
int SetUpJoypads() {
  if (!IsDirectInputInUse()) return -1;
  ReleaseJoypads();
  WriteLogText("ジョイパッドの初期化... \n");
  Input.JoypadCount = 0;
  if (Input.XInputLibrary != nullptr && Input.XInputGetState != nullptr) {
    for (K_DWORD user = 0; user < K_XUSER_MAX_COUNT; ++user) {
      K_XINPUT_STATE state{};
      if (Input.XInputGetState(user, &state) != K_ERROR_SUCCESS) continue;
      WriteLogFormat("ジョイパッドナンバー %d は Xbox360 Controller です", Input.JoypadCount);
      JoypadRecord& pad = Input.Joypads[Input.JoypadCount++];
      ResetPadRecord(pad);
      pad.XInputUser = static_cast<int>(user);
      CopyName(pad.InstanceName, kXInputPadName);
      CopyName(pad.ProductName, kXInputPadName);
    }
  }
  // DirectInput8 chooses both the interface type and the device class used for enumeration.
  if (Input.DirectInput8 != 0)
    static_cast<K_IDirectInput8A*>(Input.DirectInput)
        ->EnumDevices(K_DI8DEVCLASS_GAMECTRL, AddDirectInputJoypad, nullptr, K_DIEDFL_ATTACHEDONLY);
  else
    static_cast<K_IDirectInput7A*>(Input.DirectInput)
        ->EnumDevices(K_DIDEVTYPE_JOYSTICK, AddDirectInputJoypad, nullptr, K_DIEDFL_ATTACHEDONLY);
  WriteLogText("ジョイパッドの初期化は正常に終了しました\n");
  return 0;
}

// The slot at JoypadCount is filled in place but counted only on success. Every failure path
// releases what it took and resets the slot, so the next device reuses it.
K_BOOL AddDirectInputJoypad(const K_DIDEVICEINSTANCEA* instance, void*) {
  if (Input.JoypadCount >= kMaxJoypads) return K_DIENUM_STOP;
  if (instance == nullptr) return K_DIENUM_CONTINUE;
  JoypadRecord& pad = Input.Joypads[Input.JoypadCount];
  ResetPadRecord(pad);
  pad.Device = CreateInputDevice(instance->guidInstance);
  if (pad.Device == nullptr) {
    WriteLogText("入力装置の取得に失敗しました\n");
    return K_DIENUM_CONTINUE;
  }

  K_DIDEVICEINSTANCEA info{};
  info.dwSize = sizeof(info);
  pad.Device->GetDeviceInfo(&info);
  // The names are terminated before strstr and CopyName read them.
  info.tszInstanceName[sizeof(info.tszInstanceName) - 1] = '\0';
  info.tszProductName[sizeof(info.tszProductName) - 1] = '\0';
  // An XInput controller shows up here as well; it is read through XInput.
  if (std::strstr(info.tszInstanceName, "XBOX 360 For Windows") != nullptr && HasXInputPad()) {
    pad.Device->Release();
    ResetPadRecord(pad);
    return K_DIENUM_CONTINUE;
  }

  WriteLogText("入力装置を見つけました\n");
  CopyName(pad.InstanceName, info.tszInstanceName);
  CopyName(pad.ProductName, info.tszProductName);
  IncreaseLogIndent();
  WriteLogFormat("デバイスの登録名:%s", pad.InstanceName);
  WriteLogFormat("デバイスの製品登録名:%s", pad.ProductName);
  DecreaseLogIndent();

  if (K_FAILED(pad.Device->SetDataFormat(&K_c_dfDIJoystick))) {
    pad.Device->Release();
    ResetPadRecord(pad);
    WriteLogText("ジョイパッドデバイスではありませんでした、又は設定に失敗しました\n");
    return K_DIENUM_CONTINUE;
  }
  // A failed cooperative level is only logged, and the pad is still added.
  if (K_FAILED(pad.Device->SetCooperativeLevel(GetEngineWindowHandle(), K_DISCL_EXCLUSIVE | K_DISCL_FOREGROUND)))
    WriteLogText("ジョイパッドデバイスの協調レベルの設定に失敗しました\n");

  // The range matches the -1000..1000 axes that the WinMM and XInput paths produce.
  for (K_DWORD offset : kAxisOffsets) {
    if (K_FAILED(SetAxisProperty(pad.Device, K_DIPROP_RANGE_ID, offset, -1000, 1000, 0))) {
      if (offset == K_DIJOFS_X) WriteLogText("ジョイパッドデバイスのＸ軸関係の設定に失敗しました\n");
      if (offset == K_DIJOFS_Y) WriteLogText("ジョイパッドデバイスのＹ軸関係の設定に失敗しました\n");
    }
  }
  for (K_DWORD offset : kAxisOffsets) {
    if (K_FAILED(SetAxisProperty(pad.Device, K_DIPROP_DEADZONE_ID, offset, 0, 0, kDeviceDeadZone))) {
      if (offset == K_DIJOFS_X) WriteLogText("ジョイパッドデバイスのＸ軸の無効ゾーンの設定に失敗しました\n");
      if (offset == K_DIJOFS_Y) WriteLogText("ジョイパッドデバイスのＹ軸の無効ゾーンの設定に失敗しました\n");
    }
  }
  if (Input.NoForceFeedback == 0) CreateVibrationEffects(pad);

  // A manual-reset event that starts unsignalled is used. DI_POLLEDDEVICE is also accepted; such a
  // device is read through the Poll call in RefreshDirectInputPad.
  K_HANDLE event = K_CreateEventA(nullptr, K_TRUE, K_FALSE, nullptr);
  const K_HRESULT notified = event != nullptr ? pad.Device->SetEventNotification(event) : K_E_FAIL;
  if (notified != K_DI_OK && notified != K_DI_POLLEDDEVICE) {
    WriteLogText("ジョイパッドイベントのセットアップが失敗しました\n");
    // The pad is not listed, so nothing would ever release what it holds.
    if (event != nullptr) {
      pad.Device->SetEventNotification(nullptr);
      K_CloseHandle(event);
    }
    ReleaseEffect(pad.ConstantForce);
    ReleaseEffect(pad.Sine);
    pad.Device->Release();
    ResetPadRecord(pad);
    return K_DIENUM_CONTINUE;
  }
  // A failed Acquire is not fatal here, because RefreshDirectInputPad reacquires the device when a
  // read fails.
  pad.Device->Acquire();
  pad.Event = event;
  ++Input.JoypadCount;
  WriteLogText("ジョイパッドの追加は正常に終了しました\n");
  // Enumeration stops once all 16 records are used.
  return Input.JoypadCount < kMaxJoypads ? K_DIENUM_CONTINUE : K_DIENUM_STOP;
}

// All 16 records are walked, not just the listed ones, so any record still holding a device or
// event is freed, and every record ends reset.
int ReleaseJoypads() {
  if (!IsDirectInputInUse()) return -1;
  for (JoypadRecord& pad : Input.Joypads) {
    if (pad.Device != nullptr) {
      // The device is unacquired and its notification detached before the event handle is closed.
      pad.Device->Unacquire();
      pad.Device->SetEventNotification(nullptr);
      ReleaseEffect(pad.ConstantForce);
      ReleaseEffect(pad.Sine);
      pad.Device->Release();
    }
    if (pad.Event != nullptr) K_CloseHandle(pad.Event);
    ResetPadRecord(pad);
  }
  Input.JoypadCount = 0;
  return 0;
}

int CountJoypads() { return Input.JoypadCount; }

// 0, 32767 and 65535 map straight to -1000, 0 and 1000. Otherwise the dead zone is scaled to half
// the range, and the rest of each half is scaled linearly. With the default 22937, d = 11468 and
// limit = 21300. A value of 10650 gives -500, and 54886 gives 500.
int ConvertWinmmAxis(K_DWORD value, int deadZone) {
  if (value == 0) return -1000;
  if (value == 32767) return 0;
  if (value >= 65535) return 1000;
  deadZone = std::clamp(deadZone, 0, 65535);
  const unsigned d = (static_cast<unsigned>(deadZone) * 32768u) >> 16;
  const unsigned limit = 32768u - d;
  if (value < limit) return -static_cast<int>((limit - value) * 1000u / limit);
  if (value > d + 32768u) return static_cast<int>((value - d - 32768u) * 1000u / limit);
  return 0;
}

// Each pad is read at most once per millisecond tick. A DirectInput pad whose event is signalled
// is read anyway. The WinMM mode is tested first because its records have no device.
int RefreshJoypadState(int index) {
  if (index < 0 || index >= kMaxJoypads) return -1;
  JoypadRecord& pad = Input.Joypads[index];
  const int now = ReadMillisecondTimer();
  if (Input.DirectInput == kInputWinmmMode) {
    if (now == pad.LastRefreshTick) return 0;
    pad.LastRefreshTick = now;
    RefreshWinmmPad(pad, index);
    return 0;
  }
  if (pad.Device != nullptr) {
    const bool signalled = IsEventSignalled(pad.Event);
    if (now == pad.LastRefreshTick && !signalled) return 0;
    pad.LastRefreshTick = now;
    return RefreshDirectInputPad(pad, signalled);
  }
  if (pad.XInputUser >= 0) {
    if (now == pad.LastRefreshTick) return 0;
    pad.LastRefreshTick = now;
    RefreshXInputPad(pad);
  }
  return 0;
}

// The pad number is 1..16, optionally plus kJoypadWithKeys. For example, 0x1002 is the second pad
// with its keys.
int ReadJoypadInputBits(int pad) {
  int result = 0;
  if (StartInputForQuery(&result)) return result;
  const int withKeys = pad & kJoypadWithKeys;
  const int number = pad & ~kJoypadWithKeys;
  // The key-to-pad table holds 16 pads: a larger number names no pad and no keys.
  if (number < 0 || number > kMaxJoypads) return 0;
  const int index = number - 1;
  // Without keys, a number beyond the listed pads returns 0 at once.
  if (withKeys == 0 && Input.JoypadCount > 0 && index >= Input.JoypadCount) return 0;

  int bits = 0;
  if (index >= 0 && index < Input.JoypadCount) {
    RefreshJoypadState(index);
    const K_DIJOYSTATE& state = Input.Joypads[index].State;
    // A negative X sets bit 1 and a positive X sets bit 2. A negative Y sets bit 3 and a positive
    // Y sets bit 0. Buttons 0..23 fill bits 4..27.
    if (state.lX < 0) bits |= 1 << 1;
    if (state.lX > 0) bits |= 1 << 2;
    if (state.lY < 0) bits |= 1 << 3;
    if (state.lY > 0) bits |= 1 << 0;
    for (int button = 0; button < 24; ++button)
      if (state.rgbButtons[button] & 0x80) bits |= 1 << (button + 4);
  }
  if (withKeys != 0) {
    // The keyboard is refreshed with a message pump first. Any of the four key slots can then set
    // any of the 32 bits.
    RefreshKeyboardState(1);
    const auto& entries = Input.KeyToPad[index < 0 ? 0 : index];
    for (int bit = 0; bit < 32; ++bit)
      for (int code : entries[bit])
        if (code > 0 && code < kKeyStateCount && (Input.Keys[code] & 0x80) != 0) {
          // The unsigned shift keeps bit 31 defined.
          bits |= static_cast<int>(1u << bit);
          break;
        }
  }
  return bits;
}

// The pad number is 1-based. Only pads with XInput, or with a DirectInput constant-force effect,
// count as having motors. The change is applied to every pad through ApplyVibrationState.
int StopJoypadVibrationNow(int pad) {
  int result = 0;
  if (StartInputForQuery(&result)) return result;
  const int index = pad - 1;
  if (index < 0 || index >= Input.JoypadCount) return 0;
  JoypadRecord& record = Input.Joypads[index];
  const bool hasMotors = record.XInputUser >= 0 || (record.Device != nullptr && record.ConstantForce != nullptr);
  if (!hasMotors || record.VibrationOn == 0) return 0;
  record.VibrationOn = 0;
  record.VibrationPower = kFullPower;
  ApplyVibrationState();
  return 0;
}

// A negative duration never expires. Elapsed time only grows: with a last tick of 1000, a call at
// 1016 adds 16 ms, and a 300 ms vibration stops once the total reaches 300.
int RunJoypadVibrationTimers() {
  if (!IsDirectInputInUse()) return 0;
  const int now = ReadMillisecondTimer();
  for (int i = 0; i < Input.JoypadCount; ++i) {
    JoypadRecord& pad = Input.Joypads[i];
    if (pad.VibrationOn == 0 || (pad.XInputUser < 0 && pad.Device == nullptr) || pad.VibrationDuration < 0)
      continue;
    if (now != pad.VibrationLastTick) {
      if (now > pad.VibrationLastTick) pad.VibrationElapsed += now - pad.VibrationLastTick;
      pad.VibrationLastTick = now;  // a clock that went backwards counts on from now
    }
    if (pad.VibrationElapsed >= pad.VibrationDuration) StopJoypadVibrationNow(i + 1);
  }
  ApplyVibrationState();
  return 0;
}

// While the window is inactive the motors are stopped and their flags cleared, so the first call
// after reactivation starts them again from the stored state.
int ApplyVibrationState() {
  if (!IsDirectInputInUse()) return 0;
  const bool active = IsWindowActive() != 0;
  for (int i = 0; i < Input.JoypadCount; ++i) {
    if (active)
      ApplyPadVibration(Input.Joypads[i]);
    else
      StopPadMotors(Input.Joypads[i]);
  }
  return 0;
}
