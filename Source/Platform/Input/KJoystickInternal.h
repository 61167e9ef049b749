// The WinMM joystick family's pad list, shared by its portable core (KJoystick.cpp) and its SDL source
// (Sdl/KSdlJoystick.cpp). Ids are slots of this list, handed out in order of arrival and kept for the run.
#pragma once

#include <mutex>

#include "Platform/Input/KJoystick.h"

enum KJoystickAxis { KJoystickAxisX, KJoystickAxisY, KJoystickAxisZ, KJoystickAxisR, KJoystickAxisU, KJoystickAxisV };
inline constexpr int kJoystickAxisCount = 6;
inline constexpr K_DWORD kJoystickAxisMax = 65535;
inline constexpr K_DWORD kJoystickAxisCentre = 32767;

struct KJoystickPad {
  char name[K_MAXPNAMELEN];
  K_UINT caps;
  int buttonCount;
  bool plugged;
  K_DWORD axes[kJoystickAxisCount];
  K_DWORD buttons;
  int sdlInstance;  // the SDL joystick instance id; -1 for a pad a test added
};

struct KJoystickPadList {
  std::mutex lock;
  int count = 0;
  KJoystickPad pads[K_JOYSTICK_ID_COUNT] = {};
};

KJoystickPadList& KJoystickPads();
// A new pad in the next free id with its axes centred; null when all ids are taken. The caller holds the lock.
KJoystickPad* KJoystickAddPadLocked(KJoystickPadList& list, const char* name, K_UINT caps, int buttonCount);
// Brings the SDL pads of the list up to date: new devices get the next ids, gone ones are unplugged, plugged ones
// are read. Nothing while SDL's joystick subsystem is down. The caller holds the lock.
void KSdlJoystickRefreshLocked(KJoystickPadList& list);
// Lets go of the SDL devices the list holds (the pads stay, unplugged). The caller holds the lock.
void KSdlJoystickCloseLocked(KJoystickPadList& list);
