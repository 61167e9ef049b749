// The data formats a program hands SetDataFormat: which objects of the device land at which offset of the state
// GetDeviceState fills. The keyboard is 256 key bytes; the mouse three relative axes and eight buttons; the
// joystick six axes, two sliders, four POV hats and 32 buttons.
#include <array>
#include <cstddef>

#include "Platform/Input/KDirectInput.h"

namespace {

// Type masks that match any instance, so the GUID and the order in the array decide which object
// fills each offset.
constexpr K_DWORD kAnyAxis = K_DIDFT_AXIS | K_DIDFT_ANYINSTANCE;
constexpr K_DWORD kAnyButton = K_DIDFT_BUTTON | K_DIDFT_ANYINSTANCE;
constexpr K_DWORD kAnyPov = K_DIDFT_POV | K_DIDFT_ANYINSTANCE;

// Key n maps to byte n with instance n; for example, key 30 goes to offset 30 with 0x1E00 in its
// type. Every key is optional, so keyboards missing some keys still accept the format.
constexpr std::array<K_DIOBJECTDATAFORMAT, 256> MakeKeyboardObjects() {
  std::array<K_DIOBJECTDATAFORMAT, 256> objects{};
  for (K_DWORD key = 0; key < 256; ++key)
    objects[key] = {&K_GUID_Key, key, K_DIDFT_BUTTON | K_DIDFT_MAKEINSTANCE(key) | K_DIDFT_OPTIONAL, 0};
  return objects;
}
constexpr std::array<K_DIOBJECTDATAFORMAT, 256> kKeyboardObjects = MakeKeyboardObjects();

// X and Y are required and the wheel is optional. Buttons have a null GUID, so any button fills
// the next slot, and only the first two are required.
constexpr std::array<K_DIOBJECTDATAFORMAT, 11> MakeMouseObjects() {
  std::array<K_DIOBJECTDATAFORMAT, 11> objects{};
  objects[0] = {&K_GUID_XAxis, offsetof(K_DIMOUSESTATE2, lX), kAnyAxis, 0};
  objects[1] = {&K_GUID_YAxis, offsetof(K_DIMOUSESTATE2, lY), kAnyAxis, 0};
  objects[2] = {&K_GUID_ZAxis, offsetof(K_DIMOUSESTATE2, lZ), kAnyAxis | K_DIDFT_OPTIONAL, 0};
  for (K_DWORD button = 0; button < 8; ++button)
    objects[3 + button] = {nullptr, static_cast<K_DWORD>(offsetof(K_DIMOUSESTATE2, rgbButtons)) + button,
                           kAnyButton | (button < 2 ? 0 : K_DIDFT_OPTIONAL), 0};
  return objects;
}
constexpr std::array<K_DIOBJECTDATAFORMAT, 11> kMouseObjects = MakeMouseObjects();

// Every object is optional so any pad accepts the format. n walks the K_DIJOYSTATE layout: axes at
// 0 to 20, sliders at 24 and 28, POVs at 32 to 44 and buttons at 48 to 79, making 6 + 2 + 4 + 32 =
// 44 entries.
constexpr std::array<K_DIOBJECTDATAFORMAT, 44> MakeJoystickObjects() {
  std::array<K_DIOBJECTDATAFORMAT, 44> objects{};
  const K_GUID* axes[] = {&K_GUID_XAxis, &K_GUID_YAxis, &K_GUID_ZAxis, &K_GUID_RxAxis, &K_GUID_RyAxis, &K_GUID_RzAxis};
  std::size_t n = 0;
  for (K_DWORD axis = 0; axis < 6; ++axis)
    objects[n++] = {axes[axis], axis * 4, kAnyAxis | K_DIDFT_OPTIONAL, K_DIDF_ABSAXIS};
  for (K_DWORD slider = 0; slider < 2; ++slider)
    objects[n++] = {&K_GUID_Slider, static_cast<K_DWORD>(offsetof(K_DIJOYSTATE, rglSlider)) + slider * 4,
                    kAnyAxis | K_DIDFT_OPTIONAL, K_DIDF_ABSAXIS};
  for (K_DWORD pov = 0; pov < 4; ++pov)
    objects[n++] = {&K_GUID_POV, static_cast<K_DWORD>(offsetof(K_DIJOYSTATE, rgdwPOV)) + pov * 4,
                    kAnyPov | K_DIDFT_OPTIONAL, 0};
  for (K_DWORD button = 0; button < 32; ++button)
    objects[n++] = {nullptr, static_cast<K_DWORD>(offsetof(K_DIJOYSTATE, rgbButtons)) + button,
                    kAnyButton | K_DIDFT_OPTIONAL, 0};
  return objects;
}
constexpr std::array<K_DIOBJECTDATAFORMAT, 44> kJoystickObjects = MakeJoystickObjects();

}  // namespace

// The keyboard's dwDataSize of 256 gives one byte per key. The format-wide axis flag matters only
// where a format has axes: relative for the mouse and absolute for the joystick.
const K_DIDATAFORMAT K_c_dfDIKeyboard = {sizeof(K_DIDATAFORMAT), sizeof(K_DIOBJECTDATAFORMAT), K_DIDF_RELAXIS, 256,
                                         kKeyboardObjects.size(), kKeyboardObjects.data()};
const K_DIDATAFORMAT K_c_dfDIMouse2 = {sizeof(K_DIDATAFORMAT), sizeof(K_DIOBJECTDATAFORMAT), K_DIDF_RELAXIS,
                                       sizeof(K_DIMOUSESTATE2), kMouseObjects.size(), kMouseObjects.data()};
const K_DIDATAFORMAT K_c_dfDIJoystick = {sizeof(K_DIDATAFORMAT), sizeof(K_DIOBJECTDATAFORMAT), K_DIDF_ABSAXIS,
                                         sizeof(K_DIJOYSTATE), kJoystickObjects.size(), kJoystickObjects.data()};

// Keeps the sizeof values used as dwDataSize above in step with the 20-byte and 80-byte state
// layouts.
static_assert(sizeof(K_DIMOUSESTATE2) == 20 && sizeof(K_DIJOYSTATE) == 80);
