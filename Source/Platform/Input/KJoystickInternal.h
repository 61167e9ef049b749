// The joystick family's one pad list, shared by the WinMM joysticks (KJoystick.cpp), DirectInput's game
// controllers (KDirectInput.cpp), XInput (KXInput.cpp) and their SDL source (Sdl/KSdlJoystick.cpp). Ids are slots
// of this list, handed out in order of arrival and kept for the run.
#pragma once

#include <mutex>
#include <vector>

#include "Platform/Input/KJoystick.h"
#include "Platform/Input/KXInput.h"

enum KJoystickAxis { KJoystickAxisX, KJoystickAxisY, KJoystickAxisZ, KJoystickAxisR, KJoystickAxisU, KJoystickAxisV };
inline constexpr int kJoystickAxisCount = 6;
inline constexpr K_DWORD kJoystickAxisMax = 65535;
inline constexpr K_DWORD kJoystickAxisCentre = 32767;
inline constexpr K_DWORD kJoystickPovCentred = 0xFFFFFFFFu;
inline constexpr int kJoystickProductNameSize = 128;
// A motor held without end is sent to SDL for this long and sent again half way, so that it never runs out while
// it is wanted and stops soon after the program is gone.
inline constexpr K_DWORD kJoystickRumbleSendMs = 1000;
inline constexpr K_DWORD kJoystickRumbleRenewMs = 500;

enum KJoystickMotor { KJoystickMotorLow, KJoystickMotorHigh };

struct KJoystickPad {
  char name[K_MAXPNAMELEN];
  char productName[kJoystickProductNameSize];  // code page 932, terminated
  K_UINT caps;
  int buttonCount;
  bool plugged;
  bool controller;  // a game controller: XInput's users are the first four of them
  bool rumble;      // has motors
  K_DWORD axes[kJoystickAxisCount];  // 0..65535
  K_DWORD buttons;
  int triggers[2];  // left, right: 0..255
  K_WORD dpad;      // XInput's D-pad bits
  K_DWORD pov;      // hundredths of a degree clockwise from up; kJoystickPovCentred
  K_WORD vendor, product;
  int sdlInstance;  // the SDL joystick instance id; -1 for a pad a test added
  // Motors as last set (low-frequency left, high-frequency right), each held (until 0) or until a tick.
  K_WORD motors[2];
  K_DWORD motorUntil[2];
  K_DWORD rumbleSentAt;
  // XInput's packet: the gamepad as last read and its number, which grows when the gamepad changes.
  K_XINPUT_GAMEPAD lastGamepad;
  K_DWORD packet;
};

// What a pad without SDL device (added by a test) was asked to rumble, in order.
struct KJoystickRumble {
  int id;
  K_WORD low, high;
  K_DWORD durationMs;
};

struct KJoystickPadList {
  std::mutex lock;
  int count = 0;
  KJoystickPad pads[K_JOYSTICK_ID_COUNT] = {};
  std::vector<KJoystickRumble> testRumble;
};

KJoystickPadList& KJoystickPads();
// A new pad in the next free id with its axes centred; null when all ids are taken. The caller holds the lock.
KJoystickPad* KJoystickAddPadLocked(KJoystickPadList& list, const char* name, K_UINT caps, int buttonCount);
// Brings the list up to date (SDL's devices, motors that ran out or need sending again). The caller holds the
// lock.
void KJoystickRefreshLocked(KJoystickPadList& list);
// Sets one pad's motors (0..65535 each) for `durationMs`, 0 meaning until changed. The caller holds the lock.
void KJoystickSetMotorsLocked(KJoystickPadList& list, int id, K_WORD low, K_WORD high, K_DWORD durationMs);
// Sets one motor, the other kept. The caller holds the lock.
void KJoystickSetMotorLocked(KJoystickPadList& list, int id, KJoystickMotor motor, K_WORD speed, K_DWORD durationMs);
// The signed reading (-32768..32767) of an axis.
inline int KJoystickSigned(const KJoystickPad& pad, KJoystickAxis axis) {
  return static_cast<int>(pad.axes[axis]) - 32768;
}
// The id of XInput's user (0..3): the user-th game controller of the list, or -1. The caller holds the lock.
int KJoystickXInputPadLocked(const KJoystickPadList& list, K_DWORD user);
// The POV of XInput D-pad bits: hundredths of a degree, kJoystickPovCentred for none or opposing directions.
K_DWORD KJoystickPovFromDpad(K_WORD dpad);

// Brings the SDL pads of the list up to date: new devices get the next ids, gone ones are unplugged, plugged ones
// are read. Nothing while SDL's joystick subsystem is down. The caller holds the lock.
void KSdlJoystickRefreshLocked(KJoystickPadList& list);
// Lets go of the SDL devices the list holds (the pads stay, unplugged). The caller holds the lock.
void KSdlJoystickCloseLocked(KJoystickPadList& list);
// Asks SDL to rumble one pad; false when it cannot. The caller holds the lock.
bool KSdlJoystickRumbleLocked(KJoystickPadList& list, int id, K_WORD low, K_WORD high, K_DWORD durationMs);
