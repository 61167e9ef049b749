// XInput: the state and vibration of up to four controllers. The layer has no xinput module yet; programs look
// for one with LoadLibraryA and take XInputGetState and XInputSetState from it.
#pragma once

#include <cstdint>

#include "Platform/KTypes.h"

inline constexpr K_DWORD K_XUSER_MAX_COUNT = 4;
inline constexpr K_DWORD K_ERROR_DEVICE_NOT_CONNECTED = 1167;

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
