// The input state shared by the keyboard and mouse module (KvInput.cpp) and the joypad module
// (KvInputJoypad.cpp). Tests reach the settings through it: the engine has no setters for them.
#pragma once

#include "Library/Main/KvInput.h"
#include "Platform/Input/KDirectInput.h"
#include "Platform/Input/KXInput.h"

constexpr int kDefaultDeadZone = 22937;  // 0.35 of full deflection in 1/65536
constexpr int kKeysPerPadBit = 4;
constexpr int kPadNameSize = 260;

struct JoypadRecord {
  int XInputUser;  // 0..3; -1: a DirectInput or WinMM pad
  K_XINPUT_STATE XInputState;
  K_IDirectInputDevice7A* Device;
  K_IDirectInputEffect* ConstantForce;
  K_IDirectInputEffect* Sine;
  K_HANDLE Event;  // manual reset, signalled by the device when it has new data
  K_DIJOYSTATE State;  // axes -1000..1000 whatever the source
  int HasZAndR;        // WinMM pads: both a Z and an R axis
  int LastRefreshTick;
  int VibrationOn;
  int VibrationPower;     // 0..10000
  int VibrationDuration;  // ms; negative: without end
  int VibrationElapsed;   // ms
  int VibrationLastTick;
  int LowApplied;   // XInput left motor, DirectInput constant force
  int HighApplied;  // XInput right motor, DirectInput sine effect
  char InstanceName[kPadNameSize];
  char ProductName[kPadNameSize];
  int DeadZone;  // 1/65536 of full deflection
};

struct InputState {
  K_HMODULE XInputLibrary;
  K_XInputGetStateFunction XInputGetState;
  K_XInputSetStateFunction XInputSetState;
  // Settings, kept over the start-up's clearing.
  int NoXInput;
  int WinmmOnly;  // 1: no DirectInput; also set once DirectInput cannot be had
  int NoForceFeedback;
  int DirectInputKeyboardOnVista;
  int DirectInput8;        // 0: DirectInput 7
  K_IUnknown* DirectInput;  // null: not started; kInputWinmmMode: started without DirectInput
  K_IDirectInputDevice7A* Mouse;
  K_IDirectInputDevice7A* Keyboard;
  K_HANDLE KeyboardEvent;
  int LastKeyboardTick;
  unsigned char Keys[kKeyStateCount];
  int KeyToPadReady;
  int KeyToPad[kMaxJoypads][32][kKeysPerPadBit];  // DirectInput key codes per pad and input bit; <= 0 none
  int MouseButtonsValid;
  unsigned char MouseLeft, MouseRight, MouseMiddle;
  int WheelTotal;  // sum of the DirectInput mouse's z movements
  int JoypadCount;
  JoypadRecord Joypads[kMaxJoypads];
  int KeyboardViaKeyState;  // 1: never create the DirectInput keyboard
  int F10Flag;
  int PrivateInputFlag;
  unsigned char Refreshing;
  int StartingUp;
};

extern InputState Input;

// The DirectInput object value of WinMM mode: input started without DirectInput.
inline K_IUnknown* const kInputWinmmMode = reinterpret_cast<K_IUnknown*>(~static_cast<K_UINT_PTR>(0));

inline bool IsInputStarted() { return Input.DirectInput != nullptr; }
inline bool IsDirectInputInUse() { return IsInputStarted() && Input.DirectInput != kInputWinmmMode; }

// The common prologue of the game's queries: wait for the window, then start input when nobody has asked the
// window to close. True when the caller must return `*result` at once.
bool StartInputForQuery(int* result);
// Creates a DirectInput device of the version in use; null on failure.
K_IDirectInputDevice7A* CreateInputDevice(const K_GUID& device);
// Counts the WinMM pads (WinMM mode) and logs the count.
void CountWinmmJoypads();
void SetDefaultKeyToPad();
// The DirectInput device-enumeration callback: lists one game controller; DIENUM_CONTINUE or DIENUM_STOP.
K_BOOL AddDirectInputJoypad(const K_DIDEVICEINSTANCEA* instance, void* context);
bool IsEventSignalled(K_HANDLE event);
