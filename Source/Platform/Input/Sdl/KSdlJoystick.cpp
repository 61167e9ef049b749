// SDL game controllers and joysticks as WinMM pads. SDL is asked only while its joystick subsystem is up: a
// program on the SDL window backend brings up the game-controller subsystem at its first joystick call; headless
// programs and tests see only the pads that tests add, unless a test starts the subsystem itself (SDL's virtual
// joysticks need no device).
//
// Game controllers use SDL's mapping: X, Y the left stick; Z both triggers (the left raises it, the right lowers
// it); R, U the right stick's Y and X; buttons A, B, X, Y, left and right shoulder, back, start, left and right
// stick as bits 0-9; the triggers also on their own (0..255) and the D-pad as XInput's bits and as the POV. Other
// joysticks give their axes in order as X, Y, Z, R, U, their buttons in order and their first hat as the POV. Axis
// values are SDL's plus 32768, so 0..65535. Names reach programs in code page 932, cut at a character.
#include <SDL.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "Platform/Input/KJoystickInternal.h"
#include "Platform/Window/KWindowInternal.h"

namespace {

struct SdlPadHandles {
  SDL_GameController* controller;
  SDL_Joystick* joystick;  // the controller's own joystick, or the plain joystick
};

SdlPadHandles handles[K_JOYSTICK_ID_COUNT];
bool triedToStart = false;

constexpr int kControllerButtonCount = 10;
constexpr SDL_GameControllerButton kControllerButtons[kControllerButtonCount] = {
    SDL_CONTROLLER_BUTTON_A,         SDL_CONTROLLER_BUTTON_B,          SDL_CONTROLLER_BUTTON_X,
    SDL_CONTROLLER_BUTTON_Y,         SDL_CONTROLLER_BUTTON_LEFTSHOULDER, SDL_CONTROLLER_BUTTON_RIGHTSHOULDER,
    SDL_CONTROLLER_BUTTON_BACK,      SDL_CONTROLLER_BUTTON_START,      SDL_CONTROLLER_BUTTON_LEFTSTICK,
    SDL_CONTROLLER_BUTTON_RIGHTSTICK,
};
constexpr KJoystickAxis kJoystickAxisOrder[] = {KJoystickAxisX, KJoystickAxisY, KJoystickAxisZ, KJoystickAxisR,
                                                KJoystickAxisU};

K_DWORD ToWinmmAxis(int sdlValue) { return static_cast<K_DWORD>(std::clamp(sdlValue + 32768, 0, 65535)); }

bool SdlJoysticksUp() {
  if (SDL_WasInit(SDL_INIT_GAMECONTROLLER) != 0) return true;
  if (SDL_WasInit(SDL_INIT_VIDEO) != 0 && !triedToStart) {
    triedToStart = true;
    return SDL_InitSubSystem(SDL_INIT_GAMECONTROLLER) == 0;
  }
  return false;
}

// The subsystem went down (SDL closed every device with it): the pads it served are gone.
void ForgetSdlPads(KJoystickPadList& list) {
  for (int id = 0; id < list.count; ++id) {
    if (list.pads[id].sdlInstance < 0) continue;
    list.pads[id].plugged = false;
    handles[id] = SdlPadHandles{};
  }
}

bool IsKnown(const KJoystickPadList& list, SDL_JoystickID instance) {
  for (int id = 0; id < list.count; ++id)
    if (list.pads[id].sdlInstance == instance) return true;
  return false;
}

void Close(SdlPadHandles& pad) {
  if (pad.controller != nullptr)
    SDL_GameControllerClose(pad.controller);
  else if (pad.joystick != nullptr)
    SDL_JoystickClose(pad.joystick);
  pad = SdlPadHandles{};
}

void AddDevice(KJoystickPadList& list, int deviceIndex) {
  SdlPadHandles opened{};
  const char* name = nullptr;
  K_UINT caps = 0;
  int buttons = 0;
  if (SDL_IsGameController(deviceIndex)) {
    opened.controller = SDL_GameControllerOpen(deviceIndex);
    if (opened.controller == nullptr) return;
    opened.joystick = SDL_GameControllerGetJoystick(opened.controller);
    name = SDL_GameControllerName(opened.controller);
    caps = K_JOYCAPS_HASZ | K_JOYCAPS_HASR | K_JOYCAPS_HASU;
    buttons = kControllerButtonCount;
  } else {
    opened.joystick = SDL_JoystickOpen(deviceIndex);
    if (opened.joystick == nullptr) return;
    name = SDL_JoystickName(opened.joystick);
    const int axes = SDL_JoystickNumAxes(opened.joystick);
    if (axes >= 3) caps |= K_JOYCAPS_HASZ;
    if (axes >= 4) caps |= K_JOYCAPS_HASR;
    if (axes >= 5) caps |= K_JOYCAPS_HASU;
    buttons = std::clamp(SDL_JoystickNumButtons(opened.joystick), 0, 32);
  }
  const std::string cp932 = KWindowUtf8ToCp932(name != nullptr ? name : "", nullptr, kJoystickProductNameSize - 1);
  KJoystickPad* pad = KJoystickAddPadLocked(list, cp932.c_str(), caps, buttons);
  if (pad == nullptr) {
    Close(opened);
    return;
  }
  std::memcpy(pad->productName, cp932.c_str(), cp932.size() + 1);
  pad->controller = opened.controller != nullptr;
  pad->rumble = SDL_JoystickHasRumble(opened.joystick) == SDL_TRUE;
  pad->vendor = SDL_JoystickGetVendor(opened.joystick);
  pad->product = SDL_JoystickGetProduct(opened.joystick);
  pad->sdlInstance = SDL_JoystickInstanceID(opened.joystick);
  handles[pad - list.pads] = opened;
}

K_BYTE ToTrigger(int sdlValue) { return static_cast<K_BYTE>(std::clamp(sdlValue, 0, 32767) * 255 / 32767); }

K_DWORD HatToPov(Uint8 hat) {
  K_WORD dpad = 0;
  if (hat & SDL_HAT_UP) dpad |= K_XINPUT_GAMEPAD_DPAD_UP;
  if (hat & SDL_HAT_DOWN) dpad |= K_XINPUT_GAMEPAD_DPAD_DOWN;
  if (hat & SDL_HAT_LEFT) dpad |= K_XINPUT_GAMEPAD_DPAD_LEFT;
  if (hat & SDL_HAT_RIGHT) dpad |= K_XINPUT_GAMEPAD_DPAD_RIGHT;
  return KJoystickPovFromDpad(dpad);
}

void Read(KJoystickPad& pad, const SdlPadHandles& device) {
  std::fill(std::begin(pad.axes), std::end(pad.axes), kJoystickAxisCentre);
  pad.buttons = 0;
  pad.triggers[0] = pad.triggers[1] = 0;
  pad.dpad = 0;
  pad.pov = kJoystickPovCentred;
  if (device.controller != nullptr) {
    SDL_GameController* c = device.controller;
    pad.axes[KJoystickAxisX] = ToWinmmAxis(SDL_GameControllerGetAxis(c, SDL_CONTROLLER_AXIS_LEFTX));
    pad.axes[KJoystickAxisY] = ToWinmmAxis(SDL_GameControllerGetAxis(c, SDL_CONTROLLER_AXIS_LEFTY));
    pad.axes[KJoystickAxisZ] = ToWinmmAxis(SDL_GameControllerGetAxis(c, SDL_CONTROLLER_AXIS_TRIGGERLEFT) -
                                           SDL_GameControllerGetAxis(c, SDL_CONTROLLER_AXIS_TRIGGERRIGHT));
    pad.axes[KJoystickAxisR] = ToWinmmAxis(SDL_GameControllerGetAxis(c, SDL_CONTROLLER_AXIS_RIGHTY));
    pad.axes[KJoystickAxisU] = ToWinmmAxis(SDL_GameControllerGetAxis(c, SDL_CONTROLLER_AXIS_RIGHTX));
    for (int b = 0; b < kControllerButtonCount; ++b)
      if (SDL_GameControllerGetButton(c, kControllerButtons[b]) != 0) pad.buttons |= 1u << b;
    pad.triggers[0] = ToTrigger(SDL_GameControllerGetAxis(c, SDL_CONTROLLER_AXIS_TRIGGERLEFT));
    pad.triggers[1] = ToTrigger(SDL_GameControllerGetAxis(c, SDL_CONTROLLER_AXIS_TRIGGERRIGHT));
    static constexpr struct {
      SDL_GameControllerButton Button;
      K_WORD Bit;
    } kDpad[] = {{SDL_CONTROLLER_BUTTON_DPAD_UP, K_XINPUT_GAMEPAD_DPAD_UP},
                 {SDL_CONTROLLER_BUTTON_DPAD_DOWN, K_XINPUT_GAMEPAD_DPAD_DOWN},
                 {SDL_CONTROLLER_BUTTON_DPAD_LEFT, K_XINPUT_GAMEPAD_DPAD_LEFT},
                 {SDL_CONTROLLER_BUTTON_DPAD_RIGHT, K_XINPUT_GAMEPAD_DPAD_RIGHT}};
    for (const auto& d : kDpad)
      if (SDL_GameControllerGetButton(c, d.Button) != 0) pad.dpad |= d.Bit;
    pad.pov = KJoystickPovFromDpad(pad.dpad);
    return;
  }
  if (SDL_JoystickNumHats(device.joystick) > 0) pad.pov = HatToPov(SDL_JoystickGetHat(device.joystick, 0));
  const int axes = std::min(SDL_JoystickNumAxes(device.joystick), 5);
  for (int a = 0; a < axes; ++a) pad.axes[kJoystickAxisOrder[a]] = ToWinmmAxis(SDL_JoystickGetAxis(device.joystick, a));
  const int buttons = std::min(SDL_JoystickNumButtons(device.joystick), 32);
  for (int b = 0; b < buttons; ++b)
    if (SDL_JoystickGetButton(device.joystick, b) != 0) pad.buttons |= 1u << b;
}

}  // namespace

void KSdlJoystickRefreshLocked(KJoystickPadList& list) {
  if (!SdlJoysticksUp()) {
    ForgetSdlPads(list);
    return;
  }
  SDL_GameControllerUpdate();  // reads the joysticks as well
  for (int id = 0; id < list.count; ++id) {
    KJoystickPad& pad = list.pads[id];
    if (pad.sdlInstance < 0 || !pad.plugged) continue;
    if (handles[id].joystick == nullptr || !SDL_JoystickGetAttached(handles[id].joystick)) {
      Close(handles[id]);
      pad.plugged = false;
    }
  }
  const int devices = SDL_NumJoysticks();
  for (int index = 0; index < devices && list.count < K_JOYSTICK_ID_COUNT; ++index) {
    const SDL_JoystickID instance = SDL_JoystickGetDeviceInstanceID(index);
    if (instance >= 0 && !IsKnown(list, instance)) AddDevice(list, index);
  }
  for (int id = 0; id < list.count; ++id)
    if (list.pads[id].sdlInstance >= 0 && list.pads[id].plugged) Read(list.pads[id], handles[id]);
}

void KSdlJoystickCloseLocked(KJoystickPadList& list) {
  const bool up = SDL_WasInit(SDL_INIT_GAMECONTROLLER) != 0;
  for (int id = 0; id < list.count; ++id) {
    if (up) Close(handles[id]);
    handles[id] = SdlPadHandles{};
  }
}

bool KSdlJoystickRumbleLocked(KJoystickPadList& list, int id, K_WORD low, K_WORD high, K_DWORD durationMs) {
  if (id < 0 || id >= list.count || SDL_WasInit(SDL_INIT_GAMECONTROLLER) == 0) return false;
  SdlPadHandles& device = handles[id];
  if (device.controller != nullptr) return SDL_GameControllerRumble(device.controller, low, high, durationMs) == 0;
  if (device.joystick != nullptr) return SDL_JoystickRumble(device.joystick, low, high, durationMs) == 0;
  return false;
}
