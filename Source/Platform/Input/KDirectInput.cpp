// DirectInput 7 ("dinput.dll") and 8 ("dinput8.dll") over the layer's own input: the system keyboard by
// DirectInput key code and the system mouse (movement since the last read, wheel, eight buttons) from the window
// family's user input, and every pad of the joystick family's list as a game controller.
//
// Devices keep DirectInput's rules: a data format and a cooperative level before acquiring (the three standard
// formats only); a foreground device acquires only while its window is the active one and loses the acquisition
// when the window deactivates (DIERR_INPUTLOST once, then DIERR_NOTACQUIRED); an exclusive pad has one holder;
// axes take a range and a dead zone by offset or for the whole device; keyboards and mice signal their event on
// new input, pads (DI_POLLEDDEVICE) when a poll finds a change. A pad with motors takes a constant force (the low
// motor) and a sine (the high motor); starting one needs the exclusive acquisition, and losing it stops them.
// Keys are seen only while a window of the process is active.
//
// Lock order: a device's lock, then the pad list's lock. The window family's listener lock is never taken while a
// device's lock is held: its callbacks read only atomics.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "Platform/Com/KComInternal.h"
#include "Platform/Input/KDirectInput.h"
#include "Platform/Input/KDirectInputInternal.h"
#include "Platform/Input/KJoystickInternal.h"
#include "Platform/Kernel/KKernel.h"
#include "Platform/Window/KWindowInternal.h"

namespace {

enum class DeviceKind { Keyboard, Mouse, Pad };

constexpr int kJoystickAxes = 8;  // X, Y, Z, Rx, Ry, Rz and two sliders, in the joystick state's order
constexpr K_LONG kDefaultRangeMin = 0;
constexpr K_LONG kDefaultRangeMax = 65535;
constexpr K_DWORD kMaxDeadZone = 10000;
constexpr const char* kXInputInstanceName = "Controller (XBOX 360 For Windows)";

// Which device holds each pad exclusively; guarded by the pad list's lock.
const void* exclusiveHolders[K_JOYSTICK_ID_COUNT] = {};

K_GUID PadInstanceGuid(int id) {
  return {0x4B560000u | static_cast<K_DWORD>(id), 0x4A59, 0x11D0, {'K', 'e', 'l', 'v', 'o', 'P', 'a', 'd'}};
}

// DirectInput's product GUID of a USB device: product and vendor in the first word, "PIDVID" at the end.
K_GUID PadProductGuid(const KJoystickPad& pad) {
  return {static_cast<K_DWORD>(pad.product) << 16 | pad.vendor, 0, 0, {0, 0, 'P', 'I', 'D', 'V', 'I', 'D'}};
}

bool IsXInputPadLocked(const KJoystickPadList& list, int id) {
  for (K_DWORD user = 0; user < K_XUSER_MAX_COUNT; ++user)
    if (KJoystickXInputPadLocked(list, user) == id) return true;
  return false;
}

void CopyName(char (&to)[260], const char* from) {
  std::strncpy(to, from, sizeof to - 1);
  to[sizeof to - 1] = '\0';
}

// The device instance of one pad; the caller holds the pad list's lock.
K_DIDEVICEINSTANCEA PadInstanceLocked(const KJoystickPadList& list, int id, int version) {
  const KJoystickPad& pad = list.pads[id];
  K_DIDEVICEINSTANCEA instance{};
  instance.dwSize = sizeof instance;
  instance.guidInstance = PadInstanceGuid(id);
  instance.guidProduct = PadProductGuid(pad);
  instance.dwDevType = (version >= 0x800 ? K_DI8DEVTYPE_GAMEPAD | (2u << 8) : K_DIDEVTYPE_JOYSTICK | (3u << 8)) |
                       K_DIDEVTYPE_HID;
  // A pad that XInput serves carries the name of that driver, so that a program reading both lists it once.
  const char* name = IsXInputPadLocked(list, id) ? kXInputInstanceName
                     : pad.productName[0] != '\0' ? pad.productName
                                                  : pad.name;
  CopyName(instance.tszInstanceName, name);
  CopyName(instance.tszProductName, name);
  if (pad.rumble) instance.guidFFDriver = PadProductGuid(pad);
  instance.wUsagePage = 1;
  instance.wUsage = 5;
  return instance;
}

K_DIDEVICEINSTANCEA SystemInstance(DeviceKind kind, int version) {
  K_DIDEVICEINSTANCEA instance{};
  instance.dwSize = sizeof instance;
  const bool keyboard = kind == DeviceKind::Keyboard;
  instance.guidInstance = instance.guidProduct = keyboard ? K_GUID_SysKeyboard : K_GUID_SysMouse;
  if (version >= 0x800)
    instance.dwDevType = keyboard ? K_DI8DEVTYPE_KEYBOARD | (4u << 8) : K_DI8DEVTYPE_MOUSE | (2u << 8);
  else
    instance.dwDevType = keyboard ? K_DIDEVTYPE_KEYBOARD | (4u << 8) : K_DIDEVTYPE_MOUSE | (2u << 8);
  CopyName(instance.tszInstanceName, keyboard ? "Keyboard" : "Mouse");
  CopyName(instance.tszProductName, keyboard ? "Keyboard" : "Mouse");
  instance.wUsagePage = 1;
  instance.wUsage = keyboard ? 6 : 2;
  return instance;
}

// The signed reading of a joystick-state axis (X, Y, Z, Rx, Ry, Rz, sliders), or false when the pad lacks it.
bool PadAxis(const KJoystickPad& pad, int axis, int* value) {
  // Controllers: the right stick is Rx (U) and Ry (R); other joysticks give their fourth and fifth axes in order.
  static constexpr KJoystickAxis kController[] = {KJoystickAxisX, KJoystickAxisY, KJoystickAxisZ, KJoystickAxisU,
                                                  KJoystickAxisR};
  static constexpr KJoystickAxis kPlain[] = {KJoystickAxisX, KJoystickAxisY, KJoystickAxisZ, KJoystickAxisR,
                                             KJoystickAxisU};
  static constexpr K_UINT kNeeds[] = {0, 0, K_JOYCAPS_HASZ, K_JOYCAPS_HASR, K_JOYCAPS_HASU};
  if (axis < 0 || axis >= 5) return false;
  if (pad.controller) {
    *value = KJoystickSigned(pad, kController[axis]);
    return true;
  }
  if (kNeeds[axis] != 0 && (pad.caps & kNeeds[axis]) == 0) return false;
  *value = KJoystickSigned(pad, kPlain[axis]);
  return true;
}

}  // namespace

K_LONG KDirectInputMapAxis(int raw, K_LONG low, K_LONG high, K_DWORD deadZone) {
  // Distances from the centre in half steps, so that -32768 and 32767 lie equally far out.
  const std::int64_t offset = 2 * static_cast<std::int64_t>(std::clamp(raw, -32768, 32767)) + 1;
  const std::int64_t half = 65535;
  const std::int64_t dead = half * std::min<K_DWORD>(deadZone, kMaxDeadZone) / kMaxDeadZone;
  const std::int64_t span = static_cast<std::int64_t>(high) - low;
  const std::int64_t den = half - dead;
  std::int64_t t = den;  // 0 .. 2 * den: low .. high; den is the centre
  const std::int64_t distance = offset < 0 ? -offset : offset;
  if (den == 0) return static_cast<K_LONG>(low + span / 2);
  if (distance > dead) t = offset < 0 ? den - (distance - dead) : den + (distance - dead);
  return static_cast<K_LONG>(low + (span * t + den) / (2 * den));
}

namespace {

class DirectInputDevice;

class DirectInputEffect final : public KComObject<K_IDirectInputEffect> {
 public:
  DirectInputEffect(DirectInputDevice* device, KJoystickMotor motor, K_WORD speed, K_DWORD durationUs);
  K_HRESULT Start(K_DWORD iterations, K_DWORD flags) override;
  K_HRESULT Stop() override;
  // The device lost its acquisition: the motor stops. The device's lock is held.
  void StopLocked();

 protected:
  ~DirectInputEffect() override;
  const K_IID& OwnIid() const override { return K_IID_IDirectInputEffect; }

 private:
  DirectInputDevice* device_;
  KJoystickMotor motor_;
  K_WORD speed_;
  K_DWORD durationUs_;
  std::atomic<bool> playing_{false};
};

class DirectInputDevice final : public KComObject<K_IDirectInputDevice8A> {
 public:
  DirectInputDevice(DeviceKind kind, int padId, int version) : kind_(kind), padId_(padId), version_(version) {
    for (int axis = 0; axis < kJoystickAxes; ++axis) ranges_[axis] = {kDefaultRangeMin, kDefaultRangeMax};
    KWindowReadRawInput(nullptr, &mouseBase_);
  }

  K_HRESULT SetProperty(const K_GUID* property, const K_DIPROPHEADER* header) override {
    if (header == nullptr || header->dwHeaderSize != sizeof(K_DIPROPHEADER)) return K_DIERR_INVALIDPARAM;
    std::lock_guard<std::mutex> guard(lock_);
    switch (reinterpret_cast<K_UINT_PTR>(property)) {
      case K_DIPROP_BUFFERSIZE_ID:
        if (header->dwSize != sizeof(K_DIPROPDWORD) || header->dwHow != K_DIPH_DEVICE) return K_DIERR_INVALIDPARAM;
        if (acquired_) return K_DIERR_ACQUIRED;
        bufferSize_ = reinterpret_cast<const K_DIPROPDWORD*>(header)->dwData;
        return K_DI_OK;
      case K_DIPROP_RANGE_ID: {
        if (kind_ != DeviceKind::Pad) return K_DIERR_UNSUPPORTED;
        if (header->dwSize != sizeof(K_DIPROPRANGE)) return K_DIERR_INVALIDPARAM;
        const auto* range = reinterpret_cast<const K_DIPROPRANGE*>(header);
        if (range->lMin >= range->lMax) return K_DIERR_INVALIDPARAM;
        return ForAxes(*header, [&](int axis) { ranges_[axis] = {range->lMin, range->lMax}; });
      }
      case K_DIPROP_DEADZONE_ID: {
        if (kind_ != DeviceKind::Pad) return K_DIERR_UNSUPPORTED;
        if (header->dwSize != sizeof(K_DIPROPDWORD)) return K_DIERR_INVALIDPARAM;
        const K_DWORD zone = reinterpret_cast<const K_DIPROPDWORD*>(header)->dwData;
        if (zone > kMaxDeadZone) return K_DIERR_INVALIDPARAM;
        return ForAxes(*header, [&](int axis) { deadZones_[axis] = zone; });
      }
      default:
        return K_DIERR_UNSUPPORTED;
    }
  }

  K_HRESULT Acquire() override {
    std::lock_guard<std::mutex> guard(lock_);
    if (acquired_) return K_DI_NOEFFECT;
    if (format_ == nullptr) return K_DIERR_INVALIDPARAM;
    if ((level_ & K_DISCL_FOREGROUND) != 0 && KWindowActive() != window_) return K_DIERR_OTHERAPPHASPRIO;
    if (kind_ == DeviceKind::Pad) {
      KJoystickPadList& list = KJoystickPads();
      std::lock_guard<std::mutex> padGuard(list.lock);
      KJoystickRefreshLocked(list);
      if (!list.pads[padId_].plugged) return K_DIERR_INPUTLOST;
      if ((level_ & K_DISCL_EXCLUSIVE) != 0) {
        if (exclusiveHolders[padId_] != nullptr && exclusiveHolders[padId_] != this) return K_DIERR_OTHERAPPHASPRIO;
        exclusiveHolders[padId_] = this;
      }
      lastPolled_ = ReadPadLocked(list.pads[padId_]);
    }
    KWindowReadRawInput(nullptr, &mouseBase_);
    acquired_ = true;
    acquiredFlag_.store(true);
    lost_ = false;
    return K_DI_OK;
  }

  K_HRESULT Unacquire() override {
    std::lock_guard<std::mutex> guard(lock_);
    if (!acquired_) return K_DI_NOEFFECT;
    LetGoLocked();
    return K_DI_OK;
  }

  K_HRESULT GetDeviceState(K_DWORD size, void* data) override {
    if (data == nullptr) return K_DIERR_INVALIDPARAM;
    std::lock_guard<std::mutex> guard(lock_);
    if (K_HRESULT held = CheckAcquiredLocked(); held != K_DI_OK) return held;
    if (size != format_->dwDataSize) return K_DIERR_INVALIDPARAM;
    switch (kind_) {
      case DeviceKind::Keyboard:
        KWindowReadRawInput(static_cast<K_BYTE*>(data), nullptr);
        return K_DI_OK;
      case DeviceKind::Mouse: {
        KRawMouse now;
        KWindowReadRawInput(nullptr, &now);
        K_DIMOUSESTATE2 state{};
        state.lX = static_cast<K_LONG>(std::clamp<long long>(now.x - mouseBase_.x, INT32_MIN, INT32_MAX));
        state.lY = static_cast<K_LONG>(std::clamp<long long>(now.y - mouseBase_.y, INT32_MIN, INT32_MAX));
        state.lZ = static_cast<K_LONG>(std::clamp<long long>(now.wheel - mouseBase_.wheel, INT32_MIN, INT32_MAX));
        for (int b = 0; b < 3; ++b) state.rgbButtons[b] = now.buttons[b];
        mouseBase_ = now;
        std::memcpy(data, &state, sizeof state);
        return K_DI_OK;
      }
      case DeviceKind::Pad: {
        K_DIJOYSTATE state;
        if (!ReadPluggedPad(&state)) {
          LetGoLocked();
          return K_DIERR_INPUTLOST;
        }
        std::memcpy(data, &state, sizeof state);
        return K_DI_OK;
      }
    }
    return K_DIERR_INVALIDPARAM;
  }

  K_HRESULT SetDataFormat(const K_DIDATAFORMAT* format) override {
    if (format == nullptr) return K_DIERR_INVALIDPARAM;
    std::lock_guard<std::mutex> guard(lock_);
    if (acquired_) return K_DIERR_ACQUIRED;
    const K_DIDATAFORMAT* wanted = kind_ == DeviceKind::Keyboard ? &K_c_dfDIKeyboard
                                   : kind_ == DeviceKind::Mouse  ? &K_c_dfDIMouse2
                                                                 : &K_c_dfDIJoystick;
    // Only the standard layouts are served: a program's own format would need its objects mapped one by one.
    if (format != wanted) return K_DIERR_INVALIDPARAM;
    format_ = format;
    return K_DI_OK;
  }

  K_HRESULT SetEventNotification(K_HANDLE event) override {
    {
      std::lock_guard<std::mutex> guard(lock_);
      if (acquired_) return K_DIERR_ACQUIRED;
    }
    const bool wasListening = event_.exchange(event) != nullptr;
    if (kind_ != DeviceKind::Pad) {
      if (event != nullptr && !wasListening) {
        if (!KWindowAddRawInputListener(&DirectInputDevice::OnRawInput, this)) {
          event_.store(nullptr);
          return K_E_OUTOFMEMORY;
        }
      } else if (event == nullptr && wasListening) {
        KWindowRemoveRawInputListener(&DirectInputDevice::OnRawInput, this);
      }
    }
    return kind_ == DeviceKind::Pad ? K_DI_POLLEDDEVICE : K_DI_OK;
  }

  K_HRESULT SetCooperativeLevel(K_HWND window, K_DWORD flags) override {
    const K_DWORD access = flags & (K_DISCL_EXCLUSIVE | K_DISCL_NONEXCLUSIVE);
    const K_DWORD focus = flags & (K_DISCL_FOREGROUND | K_DISCL_BACKGROUND);
    if ((access != K_DISCL_EXCLUSIVE && access != K_DISCL_NONEXCLUSIVE) ||
        (focus != K_DISCL_FOREGROUND && focus != K_DISCL_BACKGROUND))
      return K_DIERR_INVALIDPARAM;
    if (kind_ == DeviceKind::Keyboard && access == K_DISCL_EXCLUSIVE && focus == K_DISCL_BACKGROUND)
      return K_DIERR_UNSUPPORTED;
    if (!K_IsWindow(window)) return K_E_HANDLE;
    std::lock_guard<std::mutex> guard(lock_);
    if (acquired_) return K_DIERR_ACQUIRED;
    window_ = window;
    level_ = access | focus;
    return K_DI_OK;
  }

  K_HRESULT GetDeviceInfo(K_DIDEVICEINSTANCEA* instance) override {
    if (instance == nullptr || instance->dwSize != sizeof(K_DIDEVICEINSTANCEA)) return K_DIERR_INVALIDPARAM;
    if (kind_ != DeviceKind::Pad) {
      *instance = SystemInstance(kind_, version_);
      return K_DI_OK;
    }
    KJoystickPadList& list = KJoystickPads();
    std::lock_guard<std::mutex> padGuard(list.lock);
    *instance = PadInstanceLocked(list, padId_, version_);
    return K_DI_OK;
  }

  K_HRESULT CreateEffect(const K_GUID& effect, const K_DIEFFECT* parameters, K_IDirectInputEffect** out,
                         K_IUnknown* outer) override {
    if (out == nullptr) return K_DIERR_INVALIDPARAM;
    *out = nullptr;
    if (outer != nullptr) return K_CLASS_E_NOAGGREGATION;
    if (kind_ != DeviceKind::Pad) return K_DIERR_UNSUPPORTED;
    {
      KJoystickPadList& list = KJoystickPads();
      std::lock_guard<std::mutex> padGuard(list.lock);
      if (!list.pads[padId_].rumble) return K_DIERR_UNSUPPORTED;
    }
    const bool constant = effect == K_GUID_ConstantForce;
    if (!constant && !(effect == K_GUID_Sine)) return K_DIERR_DEVICENOTREG;
    if (parameters == nullptr || parameters->dwSize != sizeof(K_DIEFFECT) || parameters->lpvTypeSpecificParams == nullptr)
      return K_DIERR_INVALIDPARAM;
    K_DWORD magnitude;
    if (constant) {
      if (parameters->cbTypeSpecificParams != sizeof(K_DICONSTANTFORCE)) return K_DIERR_INVALIDPARAM;
      const K_LONG m = static_cast<const K_DICONSTANTFORCE*>(parameters->lpvTypeSpecificParams)->lMagnitude;
      magnitude = m < 0 ? static_cast<K_DWORD>(-static_cast<std::int64_t>(m)) : static_cast<K_DWORD>(m);
    } else {
      if (parameters->cbTypeSpecificParams != sizeof(K_DIPERIODIC)) return K_DIERR_INVALIDPARAM;
      magnitude = static_cast<const K_DIPERIODIC*>(parameters->lpvTypeSpecificParams)->dwMagnitude;
    }
    const std::uint64_t scaled = std::min<std::uint64_t>(
        static_cast<std::uint64_t>(std::min<K_DWORD>(magnitude, K_DI_FFNOMINALMAX)) *
            std::min<K_DWORD>(parameters->dwGain, K_DI_FFNOMINALMAX) / K_DI_FFNOMINALMAX,
        K_DI_FFNOMINALMAX);
    const auto speed = static_cast<K_WORD>(scaled * 0xFFFF / K_DI_FFNOMINALMAX);
    auto* created = new (std::nothrow) DirectInputEffect(this, constant ? KJoystickMotorLow : KJoystickMotorHigh,
                                                         speed, parameters->dwDuration);
    if (created == nullptr) return K_E_OUTOFMEMORY;
    *out = created;
    return K_DI_OK;
  }

  K_HRESULT Poll() override {
    std::lock_guard<std::mutex> guard(lock_);
    if (K_HRESULT held = CheckAcquiredLocked(); held != K_DI_OK) return held;
    if (kind_ != DeviceKind::Pad) return K_DI_NOEFFECT;
    K_DIJOYSTATE now;
    if (!ReadPluggedPad(&now)) {
      LetGoLocked();
      return K_DIERR_INPUTLOST;
    }
    if (std::memcmp(&now, &lastPolled_, sizeof now) != 0) {
      lastPolled_ = now;
      if (K_HANDLE event = event_.load()) K_SetEvent(event);
    }
    return K_DI_OK;
  }

  // Effects: registered while they live, started only on an exclusive acquisition.
  void AddEffect(DirectInputEffect* effect) {
    std::lock_guard<std::mutex> guard(lock_);
    try {
      effects_.push_back(effect);
    } catch (const std::bad_alloc&) {
      // The effect still works; it is only not stopped when the acquisition ends.
    }
  }
  void RemoveEffect(DirectInputEffect* effect) {
    std::lock_guard<std::mutex> guard(lock_);
    effects_.erase(std::remove(effects_.begin(), effects_.end(), effect), effects_.end());
  }
  // Sets the motor for an effect that starts (speed non-zero) or stops; false when not exclusively acquired.
  K_HRESULT DriveMotor(KJoystickMotor motor, K_WORD speed, K_DWORD durationMs, bool starting) {
    std::lock_guard<std::mutex> guard(lock_);
    if (starting) {
      if (K_HRESULT held = CheckAcquiredLocked(); held != K_DI_OK) return held;
      if ((level_ & K_DISCL_EXCLUSIVE) == 0) return K_DIERR_NOTEXCLUSIVEACQUIRED;
    }
    KJoystickPadList& list = KJoystickPads();
    std::lock_guard<std::mutex> padGuard(list.lock);
    KJoystickSetMotorLocked(list, padId_, motor, speed, durationMs);
    return K_DI_OK;
  }

 protected:
  ~DirectInputDevice() override {
    if (kind_ != DeviceKind::Pad && event_.load() != nullptr)
      KWindowRemoveRawInputListener(&DirectInputDevice::OnRawInput, this);
    std::lock_guard<std::mutex> guard(lock_);
    if (acquired_) LetGoLocked();
  }
  const K_IID& OwnIid() const override {
    return version_ >= 0x800 ? K_IID_IDirectInputDevice8A : K_IID_IDirectInputDevice7A;
  }

 private:
  struct Range {
    K_LONG low, high;
  };

  static void OnRawInput(void* context, bool keyboard) {
    auto* device = static_cast<DirectInputDevice*>(context);
    if (keyboard != (device->kind_ == DeviceKind::Keyboard) || !device->acquiredFlag_.load()) return;
    if (K_HANDLE event = device->event_.load()) K_SetEvent(event);
  }

  // The axes a property header names: the whole device or one axis by its offset in the joystick state.
  template <class Apply>
  K_HRESULT ForAxes(const K_DIPROPHEADER& header, Apply apply) {
    if (header.dwHow == K_DIPH_DEVICE) {
      if (header.dwObj != 0) return K_DIERR_INVALIDPARAM;
      for (int axis = 0; axis < kJoystickAxes; ++axis) apply(axis);
      return K_DI_OK;
    }
    if (header.dwHow != K_DIPH_BYOFFSET) return K_DIERR_INVALIDPARAM;
    if (header.dwObj % 4 != 0 || header.dwObj / 4 >= kJoystickAxes) return K_DIERR_OBJECTNOTFOUND;
    apply(static_cast<int>(header.dwObj / 4));
    return K_DI_OK;
  }

  // DI_OK while acquired; a foreground device whose window lost the activation is let go here and reports the
  // loss once.
  K_HRESULT CheckAcquiredLocked() {
    if (acquired_ && (level_ & K_DISCL_FOREGROUND) != 0 && KWindowActive() != window_) {
      LetGoLocked();
      lost_ = true;
    }
    if (acquired_) return K_DI_OK;
    if (lost_) {
      lost_ = false;
      return K_DIERR_INPUTLOST;
    }
    return K_DIERR_NOTACQUIRED;
  }

  void LetGoLocked() {
    acquired_ = false;
    acquiredFlag_.store(false);
    for (DirectInputEffect* effect : effects_) effect->StopLocked();
    if (kind_ == DeviceKind::Pad) {
      KJoystickPadList& list = KJoystickPads();
      std::lock_guard<std::mutex> padGuard(list.lock);
      if (exclusiveHolders[padId_] == this) exclusiveHolders[padId_] = nullptr;
    }
  }

  // The pad's state after bringing the list up to date; false when it is unplugged. Takes the pad list's lock,
  // which LetGoLocked takes too: the two are never nested.
  bool ReadPluggedPad(K_DIJOYSTATE* state) const {
    KJoystickPadList& list = KJoystickPads();
    std::lock_guard<std::mutex> padGuard(list.lock);
    KJoystickRefreshLocked(list);
    if (!list.pads[padId_].plugged) return false;
    *state = ReadPadLocked(list.pads[padId_]);
    return true;
  }

  K_DIJOYSTATE ReadPadLocked(const KJoystickPad& pad) const {
    K_DIJOYSTATE state{};
    K_LONG* axes[kJoystickAxes] = {&state.lX, &state.lY, &state.lZ, &state.lRx, &state.lRy, &state.lRz,
                                   &state.rglSlider[0], &state.rglSlider[1]};
    for (int axis = 0; axis < kJoystickAxes; ++axis) {
      int raw = 0;
      if (PadAxis(pad, axis, &raw))
        *axes[axis] = KDirectInputMapAxis(raw, ranges_[axis].low, ranges_[axis].high, deadZones_[axis]);
    }
    state.rgdwPOV[0] = pad.pov;
    for (int pov = 1; pov < 4; ++pov) state.rgdwPOV[pov] = kJoystickPovCentred;
    for (int button = 0; button < std::min(pad.buttonCount, 32); ++button)
      state.rgbButtons[button] = (pad.buttons >> button & 1u) != 0 ? 0x80 : 0;
    return state;
  }

  const DeviceKind kind_;
  const int padId_;
  const int version_;
  std::mutex lock_;
  const K_DIDATAFORMAT* format_ = nullptr;
  K_HWND window_ = nullptr;
  K_DWORD level_ = K_DISCL_NONEXCLUSIVE | K_DISCL_BACKGROUND;
  bool acquired_ = false;
  bool lost_ = false;  // the loss is still to be reported
  std::atomic<bool> acquiredFlag_{false};
  std::atomic<K_HANDLE> event_{nullptr};
  K_DWORD bufferSize_ = 0;
  Range ranges_[kJoystickAxes];
  K_DWORD deadZones_[kJoystickAxes] = {};
  KRawMouse mouseBase_;
  K_DIJOYSTATE lastPolled_{};
  std::vector<DirectInputEffect*> effects_;

  friend class DirectInputEffect;
};

DirectInputEffect::DirectInputEffect(DirectInputDevice* device, KJoystickMotor motor, K_WORD speed,
                                     K_DWORD durationUs)
    : device_(device), motor_(motor), speed_(speed), durationUs_(durationUs) {
  device_->AddRef();
  device_->AddEffect(this);
}

DirectInputEffect::~DirectInputEffect() {
  Stop();
  device_->RemoveEffect(this);
  device_->Release();
}

K_HRESULT DirectInputEffect::Start(K_DWORD iterations, K_DWORD) {
  if (iterations == 0) return K_DIERR_INVALIDPARAM;
  K_DWORD durationMs = 0;  // held
  if (durationUs_ != K_INFINITE && iterations != K_INFINITE)
    durationMs = static_cast<K_DWORD>(std::min<std::uint64_t>(
        std::max<std::uint64_t>(static_cast<std::uint64_t>(durationUs_ / 1000) * iterations, 1), 0x7FFFFFFF));
  const K_HRESULT result = device_->DriveMotor(motor_, speed_, durationMs, true);
  if (result == K_DI_OK) playing_.store(true);
  return result;
}

K_HRESULT DirectInputEffect::Stop() {
  if (!playing_.exchange(false)) return K_DI_OK;
  return device_->DriveMotor(motor_, 0, 0, false);
}

void DirectInputEffect::StopLocked() {
  if (!playing_.exchange(false)) return;
  KJoystickPadList& list = KJoystickPads();
  std::lock_guard<std::mutex> padGuard(list.lock);
  KJoystickSetMotorLocked(list, device_->padId_, motor_, 0, 0);
}

// The pad id of an instance GUID, or -1.
int PadIdOfGuid(const K_GUID& guid) {
  for (int id = 0; id < K_JOYSTICK_ID_COUNT; ++id)
    if (PadInstanceGuid(id) == guid) return id;
  return -1;
}

// Makes a device of either version; DIERR_DEVICENOTREG for a GUID that names no device that is there.
K_HRESULT MakeDevice(const K_GUID& guid, int version, DirectInputDevice** out) {
  *out = nullptr;
  DeviceKind kind = DeviceKind::Pad;
  int padId = -1;
  if (guid == K_GUID_SysKeyboard) {
    kind = DeviceKind::Keyboard;
  } else if (guid == K_GUID_SysMouse) {
    kind = DeviceKind::Mouse;
  } else {
    padId = PadIdOfGuid(guid);
    if (padId < 0) return K_DIERR_DEVICENOTREG;
    KJoystickPadList& list = KJoystickPads();
    std::lock_guard<std::mutex> padGuard(list.lock);
    KJoystickRefreshLocked(list);
    if (padId >= list.count || !list.pads[padId].plugged) return K_DIERR_DEVICENOTREG;
  }
  *out = new (std::nothrow) DirectInputDevice(kind, padId, version);
  return *out == nullptr ? K_E_OUTOFMEMORY : K_DI_OK;
}

// The devices an enumeration lists for a filter of the version (0: all).
K_HRESULT Enumerate(int version, K_DWORD filter, K_LPDIENUMDEVICESCALLBACKA callback, void* context) {
  if (callback == nullptr) return K_DIERR_INVALIDPARAM;
  // Both versions use 2 for mice, 3 for keyboards and 4 for game controllers.
  const bool all = filter == 0;
  std::vector<K_DIDEVICEINSTANCEA> found;
  try {
    if (all || filter == 3) found.push_back(SystemInstance(DeviceKind::Keyboard, version));
    if (all || filter == 2) found.push_back(SystemInstance(DeviceKind::Mouse, version));
    if (all || filter == 4) {
      KJoystickPadList& list = KJoystickPads();
      std::lock_guard<std::mutex> padGuard(list.lock);
      KJoystickRefreshLocked(list);
      for (int id = 0; id < list.count; ++id)
        if (list.pads[id].plugged) found.push_back(PadInstanceLocked(list, id, version));
    }
  } catch (const std::bad_alloc&) {
    return K_E_OUTOFMEMORY;
  }
  // The callback runs without any lock: it may create the device it is shown.
  for (const K_DIDEVICEINSTANCEA& instance : found)
    if (callback(&instance, context) == K_DIENUM_STOP) break;
  return K_DI_OK;
}

// The version a DirectInput object was initialised with; DIERR_OLD/BETA for versions outside its range.
K_HRESULT CheckVersion(K_DWORD version, K_DWORD lowest, K_DWORD highest) {
  if (version < lowest) return K_DIERR_OLDDIRECTINPUTVERSION;
  if (version > highest) return K_DIERR_BETADIRECTINPUTVERSION;
  return K_DI_OK;
}

class DirectInput7 final : public KComObject<K_IDirectInput7A> {
 public:
  K_HRESULT EnumDevices(K_DWORD deviceType, K_LPDIENUMDEVICESCALLBACKA callback, void* context, K_DWORD) override {
    if (!initialized_.load()) return K_DIERR_NOTINITIALIZED;
    return Enumerate(0x700, deviceType & 0xFF, callback, context);
  }
  K_HRESULT Initialize(K_HINSTANCE, K_DWORD version) override {
    const K_HRESULT result = CheckVersion(version, 0x300, 0x700);
    if (result == K_DI_OK) initialized_.store(true);
    return result;
  }
  K_HRESULT CreateDeviceEx(const K_GUID& device, const K_IID& interfaceId, void** out, K_IUnknown* outer) override {
    if (out == nullptr) return K_DIERR_INVALIDPARAM;
    *out = nullptr;
    if (!initialized_.load()) return K_DIERR_NOTINITIALIZED;
    if (outer != nullptr) return K_CLASS_E_NOAGGREGATION;
    if (!(interfaceId == K_IID_IDirectInputDevice7A)) return K_E_NOINTERFACE;
    DirectInputDevice* created = nullptr;
    const K_HRESULT result = MakeDevice(device, 0x700, &created);
    *out = static_cast<K_IDirectInputDevice7A*>(created);
    return result;
  }

 protected:
  const K_IID& OwnIid() const override { return K_IID_IDirectInput7A; }

 private:
  std::atomic<bool> initialized_{false};
};

class DirectInput8 final : public KComObject<K_IDirectInput8A> {
 public:
  K_HRESULT CreateDevice(const K_GUID& device, K_IDirectInputDevice8A** out, K_IUnknown* outer) override {
    if (out == nullptr) return K_DIERR_INVALIDPARAM;
    *out = nullptr;
    if (!initialized_.load()) return K_DIERR_NOTINITIALIZED;
    if (outer != nullptr) return K_CLASS_E_NOAGGREGATION;
    DirectInputDevice* created = nullptr;
    const K_HRESULT result = MakeDevice(device, 0x800, &created);
    *out = created;
    return result;
  }
  K_HRESULT EnumDevices(K_DWORD deviceClass, K_LPDIENUMDEVICESCALLBACKA callback, void* context, K_DWORD) override {
    if (!initialized_.load()) return K_DIERR_NOTINITIALIZED;
    return Enumerate(0x800, deviceClass, callback, context);
  }
  K_HRESULT Initialize(K_HINSTANCE, K_DWORD version) override {
    const K_HRESULT result = CheckVersion(version, 0x800, 0x800);
    if (result == K_DI_OK) initialized_.store(true);
    return result;
  }

 protected:
  const K_IID& OwnIid() const override { return K_IID_IDirectInput8A; }

 private:
  std::atomic<bool> initialized_{false};
};

}  // namespace

K_HRESULT KCreateDirectInput7Object(K_IUnknown* outer, const K_IID& interfaceId, void** object) {
  return KCreateComObject<DirectInput7>(outer, interfaceId, object);
}

K_HRESULT KCreateDirectInput8Object(K_IUnknown* outer, const K_IID& interfaceId, void** object) {
  return KCreateComObject<DirectInput8>(outer, interfaceId, object);
}
