// XInput over the joystick family's list: user n is the n-th game controller of the list (SDL's game controllers
// and the controllers tests add), so a user keeps its controller for the run and an unplugged one reads as not
// connected. The game controller mapping gives XInput's layout directly: sticks, triggers, ten buttons, D-pad.
#include "Platform/Input/KXInput.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "Platform/Input/KJoystickInternal.h"

namespace {

constexpr K_WORD kButtonOrder[10] = {
    K_XINPUT_GAMEPAD_A,     K_XINPUT_GAMEPAD_B,          K_XINPUT_GAMEPAD_X,          K_XINPUT_GAMEPAD_Y,
    K_XINPUT_GAMEPAD_LEFT_SHOULDER, K_XINPUT_GAMEPAD_RIGHT_SHOULDER, K_XINPUT_GAMEPAD_BACK, K_XINPUT_GAMEPAD_START,
    K_XINPUT_GAMEPAD_LEFT_THUMB, K_XINPUT_GAMEPAD_RIGHT_THUMB,
};

std::int16_t Thumb(int value) { return static_cast<std::int16_t>(std::clamp(value, -32768, 32767)); }

// The pad list's down-positive Y becomes XInput's up-positive one; -32768 turned over is kept in range.
std::int16_t ThumbUp(int value) { return Thumb(-value); }

K_XINPUT_GAMEPAD ReadGamepad(const KJoystickPad& pad) {
  K_XINPUT_GAMEPAD gamepad{};
  for (int b = 0; b < 10; ++b)
    if ((pad.buttons >> b & 1u) != 0) gamepad.wButtons |= kButtonOrder[b];
  gamepad.wButtons |= pad.dpad & 0x000F;
  gamepad.bLeftTrigger = static_cast<K_BYTE>(std::clamp(pad.triggers[0], 0, 255));
  gamepad.bRightTrigger = static_cast<K_BYTE>(std::clamp(pad.triggers[1], 0, 255));
  gamepad.sThumbLX = Thumb(KJoystickSigned(pad, KJoystickAxisX));
  gamepad.sThumbLY = ThumbUp(KJoystickSigned(pad, KJoystickAxisY));
  gamepad.sThumbRX = Thumb(KJoystickSigned(pad, KJoystickAxisU));
  gamepad.sThumbRY = ThumbUp(KJoystickSigned(pad, KJoystickAxisR));
  return gamepad;
}

bool SameGamepad(const K_XINPUT_GAMEPAD& a, const K_XINPUT_GAMEPAD& b) {
  return a.wButtons == b.wButtons && a.bLeftTrigger == b.bLeftTrigger && a.bRightTrigger == b.bRightTrigger &&
         a.sThumbLX == b.sThumbLX && a.sThumbLY == b.sThumbLY && a.sThumbRX == b.sThumbRX && a.sThumbRY == b.sThumbRY;
}

// The pad of a connected user, or -1; the caller holds the lock.
int ConnectedPadLocked(KJoystickPadList& list, K_DWORD user) {
  KJoystickRefreshLocked(list);
  const int id = KJoystickXInputPadLocked(list, user);
  return id >= 0 && list.pads[id].plugged ? id : -1;
}

}  // namespace

K_DWORD K_XInputGetState(K_DWORD userIndex, K_XINPUT_STATE* state) {
  if (userIndex >= K_XUSER_MAX_COUNT || state == nullptr) return K_ERROR_BAD_ARGUMENTS;
  KJoystickPadList& list = KJoystickPads();
  std::lock_guard<std::mutex> guard(list.lock);
  const int id = ConnectedPadLocked(list, userIndex);
  if (id < 0) return K_ERROR_DEVICE_NOT_CONNECTED;
  KJoystickPad& pad = list.pads[id];
  const K_XINPUT_GAMEPAD now = ReadGamepad(pad);
  if (!SameGamepad(now, pad.lastGamepad)) {
    pad.lastGamepad = now;
    ++pad.packet;
  }
  state->dwPacketNumber = pad.packet;
  state->Gamepad = now;
  return 0;
}

K_DWORD K_XInputSetState(K_DWORD userIndex, K_XINPUT_VIBRATION* vibration) {
  if (userIndex >= K_XUSER_MAX_COUNT || vibration == nullptr) return K_ERROR_BAD_ARGUMENTS;
  KJoystickPadList& list = KJoystickPads();
  std::lock_guard<std::mutex> guard(list.lock);
  const int id = ConnectedPadLocked(list, userIndex);
  if (id < 0) return K_ERROR_DEVICE_NOT_CONNECTED;
  KJoystickSetMotorsLocked(list, id, vibration->wLeftMotorSpeed, vibration->wRightMotorSpeed, 0);
  return 0;
}
