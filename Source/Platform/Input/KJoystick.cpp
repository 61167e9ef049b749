// WinMM joysticks over the layer's pad list: SDL's game controllers and joysticks (Sdl/KSdlJoystick.cpp) and the
// pads tests add. Ids are kept for the run: a pad that goes away keeps its slot, and reads of it fail with
// JOYERR_UNPLUGGED, so that a program that counted its pads at start-up sees a gap rather than another pad moving
// into the id.
#include <algorithm>
#include <cstring>
#include <mutex>

#include "Platform/Input/KJoystick.h"
#include "Platform/Input/KJoystickInternal.h"
#include "Platform/Input/KJoystickTest.h"

namespace {

// A pad that exists at `id`, or null; the caller holds the lock.
KJoystickPad* Find(KJoystickPadList& list, K_UINT_PTR id) {
  if (id >= static_cast<K_UINT_PTR>(list.count)) return nullptr;
  return &list.pads[id];
}

int AxisCount(const KJoystickPad& pad) {
  int axes = 2;
  if (pad.caps & K_JOYCAPS_HASZ) axes++;
  if (pad.caps & K_JOYCAPS_HASR) axes++;
  if (pad.caps & K_JOYCAPS_HASU) axes++;
  return axes;
}

}  // namespace

KJoystickPadList& KJoystickPads() {
  static KJoystickPadList list;
  return list;
}

KJoystickPad* KJoystickAddPadLocked(KJoystickPadList& list, const char* name, K_UINT caps, int buttonCount) {
  if (list.count >= K_JOYSTICK_ID_COUNT) return nullptr;
  KJoystickPad& pad = list.pads[list.count++];
  pad = KJoystickPad{};
  if (name != nullptr) {
    std::strncpy(pad.name, name, sizeof(pad.name) - 1);
    pad.name[sizeof(pad.name) - 1] = '\0';
  }
  pad.caps = caps;
  pad.buttonCount = std::clamp(buttonCount, 0, 32);
  pad.plugged = true;
  pad.sdlInstance = -1;
  std::fill(std::begin(pad.axes), std::end(pad.axes), kJoystickAxisCentre);
  return &pad;
}

K_UINT K_joyGetDevCapsA(K_UINT_PTR joystickId, K_JOYCAPSA* caps, K_UINT capsSize) {
  if (caps == nullptr || capsSize < sizeof(K_JOYCAPSA)) return K_MMSYSERR_INVALPARAM;
  KJoystickPadList& list = KJoystickPads();
  std::lock_guard<std::mutex> guard(list.lock);
  KSdlJoystickRefreshLocked(list);
  const KJoystickPad* pad = Find(list, joystickId);
  if (pad == nullptr) return K_JOYERR_PARMS;
  std::memset(caps, 0, sizeof(*caps));
  std::memcpy(caps->szPname, pad->name, sizeof(caps->szPname));
  caps->szPname[K_MAXPNAMELEN - 1] = '\0';
  caps->wXmax = caps->wYmax = caps->wZmax = caps->wRmax = caps->wUmax = caps->wVmax = kJoystickAxisMax;
  caps->wNumButtons = static_cast<K_UINT>(pad->buttonCount);
  caps->wMaxButtons = 32;
  caps->wPeriodMin = 10;
  caps->wPeriodMax = 1000;
  caps->wCaps = pad->caps;
  caps->wMaxAxes = kJoystickAxisCount;
  caps->wNumAxes = static_cast<K_UINT>(AxisCount(*pad));
  return K_JOYERR_NOERROR;
}

K_UINT K_joyGetPosEx(K_UINT joystickId, K_JOYINFOEX* info) {
  if (info == nullptr || info->dwSize < sizeof(K_JOYINFOEX)) return K_MMSYSERR_INVALPARAM;
  KJoystickPadList& list = KJoystickPads();
  std::lock_guard<std::mutex> guard(list.lock);
  KSdlJoystickRefreshLocked(list);
  const KJoystickPad* pad = Find(list, joystickId);
  if (pad == nullptr) return K_JOYERR_PARMS;
  if (!pad->plugged) return K_JOYERR_UNPLUGGED;
  info->dwXpos = pad->axes[KJoystickAxisX];
  info->dwYpos = pad->axes[KJoystickAxisY];
  info->dwZpos = pad->axes[KJoystickAxisZ];
  info->dwRpos = pad->axes[KJoystickAxisR];
  info->dwUpos = pad->axes[KJoystickAxisU];
  info->dwVpos = pad->axes[KJoystickAxisV];
  info->dwButtons = pad->buttons;
  K_DWORD pressed = 0;
  for (K_DWORD bits = pad->buttons; bits != 0; bits &= bits - 1) pressed++;
  info->dwButtonNumber = pressed;
  info->dwPOV = 0xFFFF;  // centred: the pads of this layer have no hat
  info->dwReserved1 = info->dwReserved2 = 0;
  return K_JOYERR_NOERROR;
}

int KJoystickTest_AddPad(const char* name, K_UINT caps, int buttonCount) {
  KJoystickPadList& list = KJoystickPads();
  std::lock_guard<std::mutex> guard(list.lock);
  KJoystickPad* pad = KJoystickAddPadLocked(list, name, caps, buttonCount);
  return pad == nullptr ? -1 : static_cast<int>(pad - list.pads);
}

void KJoystickTest_MovePad(int id, KJoystickAxis axis, K_DWORD value) {
  if (axis < KJoystickAxisX || axis > KJoystickAxisV) return;
  KJoystickPadList& list = KJoystickPads();
  std::lock_guard<std::mutex> guard(list.lock);
  if (id < 0) return;
  if (KJoystickPad* pad = Find(list, static_cast<K_UINT_PTR>(id))) pad->axes[axis] = std::min(value, kJoystickAxisMax);
}

void KJoystickTest_SetButtons(int id, K_DWORD mask) {
  KJoystickPadList& list = KJoystickPads();
  std::lock_guard<std::mutex> guard(list.lock);
  if (id < 0) return;
  if (KJoystickPad* pad = Find(list, static_cast<K_UINT_PTR>(id))) pad->buttons = mask;
}

void KJoystickTest_UnplugPad(int id) {
  KJoystickPadList& list = KJoystickPads();
  std::lock_guard<std::mutex> guard(list.lock);
  if (id < 0) return;
  if (KJoystickPad* pad = Find(list, static_cast<K_UINT_PTR>(id))) pad->plugged = false;
}

void KJoystickTest_Reset() {
  KJoystickPadList& list = KJoystickPads();
  std::lock_guard<std::mutex> guard(list.lock);
  KSdlJoystickCloseLocked(list);
  list.count = 0;
  for (KJoystickPad& pad : list.pads) pad = KJoystickPad{};
}
