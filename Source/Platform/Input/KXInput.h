// XInput: the state and vibration of up to four controllers, served by "xinput1_4.dll" and "xinput1_3.dll"
// (KXInput.cpp). Users 0-3 are the first four game controllers of the joystick family's list, kept for the run.
#pragma once

#include <cstdint>

#include "Platform/KTypes.h"

inline constexpr K_DWORD K_XUSER_MAX_COUNT = 4;
inline constexpr K_DWORD K_ERROR_DEVICE_NOT_CONNECTED = 1167;
inline constexpr K_DWORD K_ERROR_BAD_ARGUMENTS = 160;

inline constexpr K_WORD K_XINPUT_GAMEPAD_DPAD_UP = 0x0001;
inline constexpr K_WORD K_XINPUT_GAMEPAD_DPAD_DOWN = 0x0002;
inline constexpr K_WORD K_XINPUT_GAMEPAD_DPAD_LEFT = 0x0004;
inline constexpr K_WORD K_XINPUT_GAMEPAD_DPAD_RIGHT = 0x0008;
inline constexpr K_WORD K_XINPUT_GAMEPAD_START = 0x0010;
inline constexpr K_WORD K_XINPUT_GAMEPAD_BACK = 0x0020;
inline constexpr K_WORD K_XINPUT_GAMEPAD_LEFT_THUMB = 0x0040;
inline constexpr K_WORD K_XINPUT_GAMEPAD_RIGHT_THUMB = 0x0080;
inline constexpr K_WORD K_XINPUT_GAMEPAD_LEFT_SHOULDER = 0x0100;
inline constexpr K_WORD K_XINPUT_GAMEPAD_RIGHT_SHOULDER = 0x0200;
inline constexpr K_WORD K_XINPUT_GAMEPAD_A = 0x1000;
inline constexpr K_WORD K_XINPUT_GAMEPAD_B = 0x2000;
inline constexpr K_WORD K_XINPUT_GAMEPAD_X = 0x4000;
inline constexpr K_WORD K_XINPUT_GAMEPAD_Y = 0x8000;

struct K_XINPUT_GAMEPAD {
  K_WORD wButtons;
  K_BYTE bLeftTrigger;
  K_BYTE bRightTrigger;
  std::int16_t sThumbLX;
  std::int16_t sThumbLY;  // up is positive
  std::int16_t sThumbRX;
  std::int16_t sThumbRY;
};

struct K_XINPUT_STATE {
  K_DWORD dwPacketNumber;
  K_XINPUT_GAMEPAD Gamepad;
};

struct K_XINPUT_VIBRATION {
  K_WORD wLeftMotorSpeed;   // low-frequency motor, 0..65535
  K_WORD wRightMotorSpeed;  // high-frequency motor
};

static_assert(sizeof(K_XINPUT_STATE) == 16);

// The exports' types: ERROR_SUCCESS, or ERROR_DEVICE_NOT_CONNECTED for a user without a controller.
using K_XInputGetStateFunction = K_DWORD (*)(K_DWORD userIndex, K_XINPUT_STATE* state);
using K_XInputSetStateFunction = K_DWORD (*)(K_DWORD userIndex, K_XINPUT_VIBRATION* vibration);

// ERROR_SUCCESS with the controller's state; the packet number grows whenever the state changed since the last
// read. Thumb Y up is positive; triggers 0..255.
K_DWORD K_XInputGetState(K_DWORD userIndex, K_XINPUT_STATE* state);
// Sets both motors; they stay as set until set again (or the controller goes away).
K_DWORD K_XInputSetState(K_DWORD userIndex, K_XINPUT_VIBRATION* vibration);
