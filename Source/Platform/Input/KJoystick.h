// WinMM joysticks: capabilities and positions of up to 16 pads. Ids are handed out in order of arrival and kept
// for the run; an unplugged pad keeps its id and its reads fail.
#pragma once

#include "Platform/KTypes.h"

inline constexpr K_UINT K_JOYERR_NOERROR = 0;
inline constexpr K_UINT K_MMSYSERR_INVALPARAM = 11;
inline constexpr K_UINT K_JOYERR_PARMS = 165;
inline constexpr K_UINT K_JOYERR_UNPLUGGED = 167;

inline constexpr K_UINT K_JOYCAPS_HASZ = 0x0001;
inline constexpr K_UINT K_JOYCAPS_HASR = 0x0002;
inline constexpr K_UINT K_JOYCAPS_HASU = 0x0004;
inline constexpr K_DWORD K_JOY_RETURNALL = 0x000000FF;
inline constexpr int K_MAXPNAMELEN = 32;
inline constexpr int K_MAX_JOYSTICKOEMVXDNAME = 260;
inline constexpr int K_JOYSTICK_ID_COUNT = 16;

struct K_JOYCAPSA {
  K_WORD wMid;
  K_WORD wPid;
  char szPname[K_MAXPNAMELEN];
  K_UINT wXmin, wXmax, wYmin, wYmax, wZmin, wZmax;
  K_UINT wNumButtons;
  K_UINT wPeriodMin, wPeriodMax;
  K_UINT wRmin, wRmax, wUmin, wUmax, wVmin, wVmax;
  K_UINT wCaps;
  K_UINT wMaxAxes, wNumAxes, wMaxButtons;
  char szRegKey[K_MAXPNAMELEN];
  char szOEMVxD[K_MAX_JOYSTICKOEMVXDNAME];
};

struct K_JOYINFOEX {
  K_DWORD dwSize;
  K_DWORD dwFlags;
  K_DWORD dwXpos, dwYpos, dwZpos, dwRpos, dwUpos, dwVpos;
  K_DWORD dwButtons;
  K_DWORD dwButtonNumber;
  K_DWORD dwPOV;
  K_DWORD dwReserved1, dwReserved2;
};

// JOYERR_NOERROR, JOYERR_PARMS for an id no pad ever had, MMSYSERR_INVALPARAM for a null or short record.
K_UINT K_joyGetDevCapsA(K_UINT_PTR joystickId, K_JOYCAPSA* caps, K_UINT capsSize);
// JOYERR_NOERROR, JOYERR_PARMS for an id no pad ever had, JOYERR_UNPLUGGED once the pad is gone.
K_UINT K_joyGetPosEx(K_UINT joystickId, K_JOYINFOEX* info);
