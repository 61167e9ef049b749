// WinMM joysticks over the layer's pad list: SDL's game controllers and joysticks (Sdl/KSdlJoystick.cpp) and the
// pads tests add. The list's motors live here too: DirectInput's effects and XInput's vibration set them. Ids are kept for the run: a pad that goes away keeps its slot, and reads of it fail with
// JOYERR_UNPLUGGED, so that a program that counted its pads at start-up sees a gap rather than another pad moving
// into the id.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>

#include "Platform/Input/KJoystick.h"
#include "Platform/Input/KJoystickInternal.h"
#include "Platform/Input/KJoystickTest.h"
#include "Platform/Kernel/KKernel.h"

namespace {

// A pad that exists at `id`, or null; the caller holds the lock.
KJoystickPad* Find(KJoystickPadList& list, K_UINT_PTR id) {
  // Any slot below count is returned, unplugged or not, so callers can tell an id no pad ever had
  // (JOYERR_PARMS) from a pad that went away.
  if (id >= static_cast<K_UINT_PTR>(list.count)) return nullptr;
  return &list.pads[id];
}

// X and Y are always counted, and Z, R and U add one each by their capability bits, so a game
// controller with HASZ|HASR|HASU has 5 axes; V is never counted.
int AxisCount(const KJoystickPad& pad) {
  int axes = 2;
  if (pad.caps & K_JOYCAPS_HASZ) axes++;
  if (pad.caps & K_JOYCAPS_HASR) axes++;
  if (pad.caps & K_JOYCAPS_HASU) axes++;
  return axes;
}

}  // namespace

// The function-local static is initialised once, even when the first calls race.
KJoystickPadList& KJoystickPads() {
  // Never destroyed: devices and threads may still reach it while the process exits.
  static KJoystickPadList* list = new KJoystickPadList;
  return *list;
}

KJoystickPad* KJoystickAddPadLocked(KJoystickPadList& list, const char* name, K_UINT caps, int buttonCount) {
  // Slots are never reused: once 16 pads have arrived, unplugged ones included, no more are added
  // until KJoystickTest_Reset.
  if (list.count >= K_JOYSTICK_ID_COUNT) return nullptr;
  KJoystickPad& pad = list.pads[list.count++];
  // Wiping the slot clears motors, packet and the controller and rumble flags left by a pad from
  // before a reset; callers set controller and rumble afterwards.
  pad = KJoystickPad{};
  if (name != nullptr) {
    // strncpy leaves no terminator when the name fills the buffer, so the next line adds one: a
    // 40-character name keeps 31 characters.
    std::strncpy(pad.name, name, sizeof(pad.name) - 1);
    pad.name[sizeof(pad.name) - 1] = '\0';
  }
  pad.caps = caps;
  // Buttons live in a 32-bit mask, so -3 becomes 0 and 40 becomes 32.
  pad.buttonCount = std::clamp(buttonCount, 0, 32);
  pad.plugged = true;
  // -1 marks a pad with no SDL device; AddDevice overwrites it with the instance id.
  pad.sdlInstance = -1;
  pad.pov = kJoystickPovCentred;
  std::fill(std::begin(pad.axes), std::end(pad.axes), kJoystickAxisCentre);
  return &pad;
}

namespace {

// Hands the pad's motors to SDL, or to the test record for a pad without device.
void SendRumble(KJoystickPadList& list, int id, K_DWORD durationMs) {
  KJoystickPad& pad = list.pads[id];
  // This is stamped whether or not SDL accepts the request; KJoystickRefreshLocked measures the
  // renewal period from it.
  pad.rumbleSentAt = K_timeGetTime();
  if (pad.sdlInstance >= 0) {
    KSdlJoystickRumbleLocked(list, id, pad.motors[0], pad.motors[1], durationMs);
    return;
  }
  // A failed allocation only loses the test record; the motor state is already stored on the pad.
  try {
    list.testRumble.push_back({id, pad.motors[0], pad.motors[1], durationMs});
  } catch (const std::bad_alloc&) {
    // The record is only for tests; the motors are set all the same.
  }
}

// How long to ask SDL for: a held motor for one sending period, a timed one for what is left of it.
K_DWORD SendDuration(const KJoystickPad& pad, K_DWORD now) {
  // With motor 0 held and motor 1 timed, the result is 1000 because held wins. With motors ending
  // at now+200 and now+700, it is 700. With both off, it is 0.
  K_DWORD longest = 0;
  bool held = false;
  for (int m = 0; m < 2; ++m) {
    if (pad.motors[m] == 0) continue;
    if (pad.motorUntil[m] == 0) held = true;
    else longest = std::max(longest, pad.motorUntil[m] - now);
  }
  return held ? kJoystickRumbleSendMs : longest;
}

}  // namespace

// SDL is refreshed first, so pads that went away are already unplugged and skipped before motors
// are timed out.
void KJoystickRefreshLocked(KJoystickPadList& list) {
  KSdlJoystickRefreshLocked(list);
  const K_DWORD now = K_timeGetTime();
  for (int id = 0; id < list.count; ++id) {
    KJoystickPad& pad = list.pads[id];
    if (!pad.rumble || !pad.plugged) continue;
    bool changed = false;
    for (int m = 0; m < 2; ++m) {
      // Signed distance, so that a clock that wraps keeps working.
      if (pad.motorUntil[m] != 0 && static_cast<std::int32_t>(now - pad.motorUntil[m]) >= 0) {
        pad.motors[m] = 0;
        pad.motorUntil[m] = 0;
        changed = true;
      }
    }
    // A held motor is resent once 500 ms have passed since the last send, halfway through its 1000
    // ms request, so SDL never lets it lapse. Timed motors are resent only when one of them ran
    // out, and the other gets what it has left.
    const bool held = (pad.motors[0] != 0 && pad.motorUntil[0] == 0) || (pad.motors[1] != 0 && pad.motorUntil[1] == 0);
    if (changed || (held && now - pad.rumbleSentAt >= kJoystickRumbleRenewMs)) SendRumble(list, id, SendDuration(pad, now));
  }
}

void KJoystickSetMotorLocked(KJoystickPadList& list, int id, KJoystickMotor motor, K_WORD speed, K_DWORD durationMs) {
  // Bad ids, pads without motors and unplugged pads are ignored without an error.
  if (id < 0 || id >= list.count) return;
  KJoystickPad& pad = list.pads[id];
  if (!pad.rumble || !pad.plugged) return;
  const K_DWORD now = K_timeGetTime();
  // A stopped or held motor has no end tick, so stopping a motor that is already off sends
  // nothing. Example: speed 20000 for 250 ms at tick 1000 ends at 1250.
  const K_DWORD until = speed != 0 && durationMs != 0 ? now + std::max<K_DWORD>(durationMs, 1) : 0;
  // An unchanged request sends nothing and leaves rumbleSentAt alone, so renewal timing carries
  // on.
  if (pad.motors[motor] == speed && pad.motorUntil[motor] == until) return;
  pad.motors[motor] = speed;
  pad.motorUntil[motor] = until;
  SendRumble(list, id, SendDuration(pad, now));
}

void KJoystickSetMotorsLocked(KJoystickPadList& list, int id, K_WORD low, K_WORD high, K_DWORD durationMs) {
  if (id < 0 || id >= list.count) return;
  KJoystickPad& pad = list.pads[id];
  if (!pad.rumble || !pad.plugged) return;
  const K_DWORD now = K_timeGetTime();
  // Here a duration of 0 means held, and a motor set to 0 gets no end tick.
  const K_DWORD until = durationMs != 0 ? now + durationMs : 0;
  const K_WORD speeds[2] = {low, high};
  bool changed = false;
  for (int m = 0; m < 2; ++m) {
    const K_DWORD motorUntil = speeds[m] != 0 ? until : 0;
    if (pad.motors[m] == speeds[m] && pad.motorUntil[m] == motorUntil) continue;
    pad.motors[m] = speeds[m];
    pad.motorUntil[m] = motorUntil;
    changed = true;
  }
  // A program that calls XInputSetState every frame with the same speeds sends nothing more; held
  // motors are kept alive by the refresh.
  if (changed) SendRumble(list, id, SendDuration(pad, now));
}

// Only game controllers count, in id order, and unplugged ones count too, so a user keeps its pad.
// Example: with pad 0 a plain joystick and pads 1 and 2 controllers, user 1 is id 2.
int KJoystickXInputPadLocked(const KJoystickPadList& list, K_DWORD user) {
  K_DWORD seen = 0;
  for (int id = 0; id < list.count; ++id) {
    if (!list.pads[id].controller) continue;
    if (seen++ == user) return id;
  }
  return -1;
}

// Opposite directions cancel only on their own axis. Up+right gives kPov[2][2] = 4500;
// up+down+left gives kPov[1][0] = 27000.
K_DWORD KJoystickPovFromDpad(K_WORD dpad) {
  const bool up = (dpad & K_XINPUT_GAMEPAD_DPAD_UP) != 0, down = (dpad & K_XINPUT_GAMEPAD_DPAD_DOWN) != 0;
  const bool left = (dpad & K_XINPUT_GAMEPAD_DPAD_LEFT) != 0, right = (dpad & K_XINPUT_GAMEPAD_DPAD_RIGHT) != 0;
  const int y = up == down ? 0 : up ? 1 : -1;
  const int x = left == right ? 0 : right ? 1 : -1;
  static constexpr K_DWORD kPov[3][3] = {
      {22500, 18000, 13500},  // down: left, none, right
      {27000, kJoystickPovCentred, 9000},
      {31500, 0, 4500},  // up
  };
  return kPov[y + 1][x + 1];
}

K_UINT K_joyGetDevCapsA(K_UINT_PTR joystickId, K_JOYCAPSA* caps, K_UINT capsSize) {
  if (caps == nullptr || capsSize < sizeof(K_JOYCAPSA)) return K_MMSYSERR_INVALPARAM;
  KJoystickPadList& list = KJoystickPads();
  std::lock_guard<std::mutex> guard(list.lock);
  // Refreshing first lists a device plugged in since the last call.
  KJoystickRefreshLocked(list);
  const KJoystickPad* pad = Find(list, joystickId);
  // There is no plugged check here: a pad that went away still reports its capabilities.
  if (pad == nullptr) return K_JOYERR_PARMS;
  std::memset(caps, 0, sizeof(*caps));
  std::memcpy(caps->szPname, pad->name, sizeof(caps->szPname));
  caps->szPname[K_MAXPNAMELEN - 1] = '\0';
  // The minimums stay 0 from the memset, so every axis reads 0..65535 whether or not the pad has
  // it.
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

// dwFlags is not read: every field is filled whatever the flags ask for.
K_UINT K_joyGetPosEx(K_UINT joystickId, K_JOYINFOEX* info) {
  if (info == nullptr || info->dwSize < sizeof(K_JOYINFOEX)) return K_MMSYSERR_INVALPARAM;
  KJoystickPadList& list = KJoystickPads();
  std::lock_guard<std::mutex> guard(list.lock);
  KJoystickRefreshLocked(list);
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
  // Each step clears the lowest set bit, so mask 0b1011 counts 3.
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
  // The pointer difference is the slot index, which is the id.
  return pad == nullptr ? -1 : static_cast<int>(pad - list.pads);
}

int KJoystickTest_AddController(const char* name, bool rumble) {
  KJoystickPadList& list = KJoystickPads();
  std::lock_guard<std::mutex> guard(list.lock);
  // X, Y plus Z, R and U give 5 axes, and the 10 buttons follow the order KXInput.cpp maps to
  // XInput.
  KJoystickPad* pad = KJoystickAddPadLocked(list, name, K_JOYCAPS_HASZ | K_JOYCAPS_HASR | K_JOYCAPS_HASU, 10);
  if (pad == nullptr) return -1;
  pad->controller = true;
  pad->rumble = rumble;
  // KJoystickAddPadLocked fills only the 32-byte name; productName holds up to 127 characters.
  if (name != nullptr) {
    std::strncpy(pad->productName, name, sizeof(pad->productName) - 1);
    pad->productName[sizeof(pad->productName) - 1] = '\0';
  }
  return static_cast<int>(pad - list.pads);
}

void KJoystickTest_SetTriggers(int id, int left, int right) {
  KJoystickPadList& list = KJoystickPads();
  std::lock_guard<std::mutex> guard(list.lock);
  // Negative ids are rejected before the unsigned cast.
  if (id < 0) return;
  if (KJoystickPad* pad = Find(list, static_cast<K_UINT_PTR>(id))) {
    pad->triggers[0] = std::clamp(left, 0, 255);
    pad->triggers[1] = std::clamp(right, 0, 255);
  }
}

void KJoystickTest_SetDpad(int id, K_WORD xinputDpadBits) {
  KJoystickPadList& list = KJoystickPads();
  std::lock_guard<std::mutex> guard(list.lock);
  if (id < 0) return;
  if (KJoystickPad* pad = Find(list, static_cast<K_UINT_PTR>(id))) {
    // Only the four D-pad bits are kept, and the POV is derived from them so WinMM and DirectInput
    // see the same direction as XInput.
    pad->dpad = xinputDpadBits & 0x000F;
    pad->pov = KJoystickPovFromDpad(pad->dpad);
  }
}

void KJoystickTest_SetPov(int id, K_DWORD pov) {
  KJoystickPadList& list = KJoystickPads();
  std::lock_guard<std::mutex> guard(list.lock);
  if (id < 0) return;
  // 36000 and above, kJoystickPovCentred included, read as centred; 9000 (right) is kept.
  if (KJoystickPad* pad = Find(list, static_cast<K_UINT_PTR>(id))) pad->pov = pov < 36000 ? pov : kJoystickPovCentred;
}

std::vector<KJoystickRumble> KJoystickTest_TakeRumble() {
  KJoystickPadList& list = KJoystickPads();
  std::lock_guard<std::mutex> guard(list.lock);
  std::vector<KJoystickRumble> taken;
  // Swapping under the lock hands each recorded rumble out exactly once and leaves the record
  // empty.
  taken.swap(list.testRumble);
  return taken;
}

void KJoystickTest_MovePad(int id, KJoystickAxis axis, K_DWORD value) {
  // The axis is checked before the lock is taken; values above 65535 are cut to 65535.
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
  // The mask is stored as given, including bits beyond buttonCount.
  if (KJoystickPad* pad = Find(list, static_cast<K_UINT_PTR>(id))) pad->buttons = mask;
}

void KJoystickTest_UnplugPad(int id) {
  KJoystickPadList& list = KJoystickPads();
  std::lock_guard<std::mutex> guard(list.lock);
  if (id < 0) return;
  // The pad keeps its slot: reads return JOYERR_UNPLUGGED, and motor calls are ignored from then
  // on.
  if (KJoystickPad* pad = Find(list, static_cast<K_UINT_PTR>(id))) pad->plugged = false;
}

void KJoystickTest_Reset() {
  KJoystickPadList& list = KJoystickPads();
  std::lock_guard<std::mutex> guard(list.lock);
  // SDL handles are indexed by id, so they are released before the slots are wiped and ids restart
  // at 0.
  KSdlJoystickCloseLocked(list);
  list.count = 0;
  for (KJoystickPad& pad : list.pads) pad = KJoystickPad{};
  list.testRumble.clear();
}
