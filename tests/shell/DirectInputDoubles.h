// Doubles of DirectInput (7 and 8, served through a registered COM class) and of an XInput module (added to
// the layer's module table), with a fixture that puts input into DirectInput mode on the settable clock.
#pragma once

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "InputFixture.h"
#include "Library/Main/KvInputInternal.h"
#include "Library/Main/KvTimer.h"
#include "Platform/Com/KComTest.h"
#include "Platform/Kernel/KKernelTest.h"
#include "Platform/Kernel/KModuleInternal.h"

namespace input_doubles {

// References starts at 1, and Release only decrements it; the device's Effects vector owns the
// object. After a test, ExpectAllReleased wants 0, one release per effect.
struct FakeEffect : K_IDirectInputEffect {
  K_GUID Kind{};
  int References = 1;
  bool Running = false;
  int Starts = 0;
  int Stops = 0;
  // Every interface query fails and clears the output pointer.
  K_HRESULT QueryInterface(const K_IID&, void** object) override {
    *object = nullptr;
    return K_E_NOINTERFACE;
  }
  K_ULONG AddRef() override { return static_cast<K_ULONG>(++References); }
  K_ULONG Release() override { return static_cast<K_ULONG>(--References); }
  // Counts starts even when the effect is already running.
  K_HRESULT Start(K_DWORD, K_DWORD) override {
    Running = true;
    ++Starts;
    return K_DI_OK;
  }
  K_HRESULT Stop() override {
    Running = false;
    ++Stops;
    return K_DI_OK;
  }
};

// One record per SetProperty call, kept in call order.
struct PropertySet {
  // The value of the property pointer itself, compared with K_DIPROP_RANGE_ID.
  K_UINT_PTR Id;
  K_DWORD Object;
  K_LONG Low, High;  // range
  K_DWORD Value;     // word properties
};

// One device: a keyboard, a mouse or a game controller. The state it hands out is `State`; GetDeviceState fails
// while the device is not acquired, as after another program took it.
struct FakeDevice : K_IDirectInputDevice8A {
  K_GUID Instance{};
  std::string InstanceName, ProductName;
  bool Creatable = true;
  int References = 1;
  bool Acquired = false;
  int AcquireCalls = 0, UnacquireCalls = 0, StateReads = 0, Polls = 0;
  int AcquireFailures = 0;  // the next this many Acquire calls fail
  K_HRESULT DataFormatResult = K_DI_OK, CooperativeResult = K_DI_OK, PropertyResult = K_DI_OK;
  K_HRESULT NotificationResult = K_DI_OK, EffectResult = K_DI_OK;
  const K_DIDATAFORMAT* Format = nullptr;
  K_HWND CooperativeWindow = nullptr;
  K_DWORD CooperativeFlags = 0;
  K_HANDLE Event = nullptr;
  // 256 zero bytes until Joystick() resizes it to the joystick state.
  std::vector<unsigned char> State = std::vector<unsigned char>(256);
  std::vector<PropertySet> Properties;
  // The device owns its effects, so they outlive the engine's references.
  std::vector<std::unique_ptr<FakeEffect>> Effects;

  K_HRESULT QueryInterface(const K_IID&, void** object) override {
    *object = nullptr;
    return K_E_NOINTERFACE;
  }
  K_ULONG AddRef() override { return static_cast<K_ULONG>(++References); }
  K_ULONG Release() override { return static_cast<K_ULONG>(--References); }
  K_HRESULT SetProperty(const K_GUID* property, const K_DIPROPHEADER* header) override {
    // Only the fields that apply are filled; range records leave Value 0, and others leave Low and
    // High 0.
    PropertySet set{reinterpret_cast<K_UINT_PTR>(property), header->dwObj, 0, 0, 0};
    if (set.Id == K_DIPROP_RANGE_ID) {
      const auto* range = reinterpret_cast<const K_DIPROPRANGE*>(header);
      set.Low = range->lMin;
      set.High = range->lMax;
    } else {
      set.Value = reinterpret_cast<const K_DIPROPDWORD*>(header)->dwData;
    }
    // The call is recorded before PropertyResult is returned, so failing calls are recorded too.
    Properties.push_back(set);
    return PropertyResult;
  }
  K_HRESULT Acquire() override {
    // Every call is counted, failing or not.
    ++AcquireCalls;
    // For example, with AcquireFailures at 2 the first two calls return K_DIERR_INPUTLOST and the
    // third acquires.
    if (AcquireFailures > 0) {
      --AcquireFailures;
      return K_DIERR_INPUTLOST;
    }
    Acquired = true;
    return K_DI_OK;
  }
  K_HRESULT Unacquire() override {
    ++UnacquireCalls;
    Acquired = false;
    return K_DI_OK;
  }
  K_HRESULT GetDeviceState(K_DWORD size, void* data) override {
    // Reads are counted even when they fail.
    ++StateReads;
    if (!Acquired) return K_DIERR_NOTACQUIRED;
    // Zero-fills the full request first, so when the request is larger than State the bytes past
    // it come back as 0; a 16-byte request takes only the first 16 bytes of State.
    std::memset(data, 0, size);
    std::memcpy(data, State.data(), std::min<std::size_t>(size, State.size()));
    return K_DI_OK;
  }
  K_HRESULT SetDataFormat(const K_DIDATAFORMAT* format) override {
    Format = format;
    return DataFormatResult;
  }
  K_HRESULT SetEventNotification(K_HANDLE event) override {
    // Only K_DI_OK and K_DI_POLLEDDEVICE store the event; K_DI_POLLEDDEVICE is stored and still
    // returned to the caller.
    if (NotificationResult != K_DI_OK && NotificationResult != K_DI_POLLEDDEVICE) return NotificationResult;
    Event = event;
    return NotificationResult;
  }
  K_HRESULT SetCooperativeLevel(K_HWND window, K_DWORD flags) override {
    CooperativeWindow = window;
    CooperativeFlags = flags;
    return CooperativeResult;
  }
  K_HRESULT GetDeviceInfo(K_DIDEVICEINSTANCEA* info) override {
    // A name shorter than the buffer ends at its terminator, followed by filler.
    std::memset(info->tszInstanceName, 'x', sizeof info->tszInstanceName);  // unterminated when the name is long
    std::memset(info->tszProductName, 'y', sizeof info->tszProductName);
    // The copy includes the terminator when there is room and is cut at the buffer size otherwise.
    std::memcpy(info->tszInstanceName, InstanceName.c_str(), std::min(InstanceName.size() + 1, sizeof info->tszInstanceName));
    std::memcpy(info->tszProductName, ProductName.c_str(), std::min(ProductName.size() + 1, sizeof info->tszProductName));
    info->guidInstance = Instance;
    return K_DI_OK;
  }
  K_HRESULT CreateEffect(const K_GUID& kind, const K_DIEFFECT*, K_IDirectInputEffect** out, K_IUnknown*) override {
    *out = nullptr;
    // A failing EffectResult returns with out still null and no effect created.
    if (K_FAILED(EffectResult)) return EffectResult;
    Effects.push_back(std::make_unique<FakeEffect>());
    Effects.back()->Kind = kind;
    *out = Effects.back().get();
    return K_DI_OK;
  }
  K_HRESULT Poll() override {
    ++Polls;
    return K_DI_OK;
  }
  // Returns the first effect created with that kind, or null.
  FakeEffect* EffectOf(const K_GUID& kind) {
    for (auto& effect : Effects)
      if (effect->Kind == kind) return effect.get();
    return nullptr;
  }
  // The joystick state the device reports.
  K_DIJOYSTATE& Joystick() {
    // The resize discards any bytes beyond the joystick state and zero-fills new ones, so call it
    // before setting fields.
    State.resize(sizeof(K_DIJOYSTATE));
    return *reinterpret_cast<K_DIJOYSTATE*>(State.data());
  }
  // Signals new data as a device does.
  void Notify() const {
    // Does nothing until the engine has stored an event through SetEventNotification.
    if (Event != nullptr) K_SetEvent(Event);
  }
};

// What the registered DirectInput classes hand out, and how they behave.
struct DirectInputWorld {
  bool Version7Available = true, Version8Available = true;
  K_HRESULT InitializeResult7 = K_DI_OK, InitializeResult8 = K_DI_OK;
  // References to the DirectInput objects, shared by both versions.
  int References = 0;
  int DeviceCreations = 0;
  K_DWORD EnumeratedType = 0;
  K_HINSTANCE InitializedWith = nullptr;
  // The keyboard and mouse always exist; the Creatable flags below decide whether Find hands them
  // out.
  FakeDevice Keyboard, Mouse;
  bool KeyboardCreatable = true, MouseCreatable = true;
  std::vector<std::unique_ptr<FakeDevice>> Pads;  // attached game controllers, in enumeration order

  // Keyboard and mouse are matched by their system GUIDs and pads by instance GUID. A device that
  // is not creatable yields null, which makes Create fail.
  FakeDevice* Find(const K_GUID& guid) {
    if (guid == K_GUID_SysKeyboard) return KeyboardCreatable ? &Keyboard : nullptr;
    if (guid == K_GUID_SysMouse) return MouseCreatable ? &Mouse : nullptr;
    for (auto& pad : Pads)
      if (pad->Instance == guid) return pad->Creatable ? pad.get() : nullptr;
    return nullptr;
  }
  FakeDevice& AddPad(const std::string& name) {
    Pads.push_back(std::make_unique<FakeDevice>());
    FakeDevice& pad = *Pads.back();
    // The first field is 0x1000 plus the count after the push, so the first pad gets 0x1001 and
    // the second 0x1002, keeping the GUIDs distinct.
    pad.Instance = {0x1000u + static_cast<K_DWORD>(Pads.size()), 0, 0, {0, 0, 0, 0, 0, 0, 0, 1}};
    pad.InstanceName = name;
    pad.ProductName = name + " product";
    // Sizes State to the joystick layout, so a new pad reports a zeroed joystick.
    pad.Joystick();
    return pad;
  }
  // On failure the device pointer is null and nothing is counted; on success both the creation
  // count and the device's references go up.
  K_HRESULT Create(const K_GUID& guid, FakeDevice** device) {
    *device = Find(guid);
    if (*device == nullptr) return K_E_FAIL;
    ++DeviceCreations;
    ++(*device)->References;
    return K_DI_OK;
  }
  // The type is recorded but not used for filtering; only pads are listed, in order, and the loop
  // stops at K_DIENUM_STOP. The result is always K_DI_OK.
  K_HRESULT Enumerate(K_DWORD type, K_LPDIENUMDEVICESCALLBACKA callback, void* context) {
    EnumeratedType = type;
    for (auto& pad : Pads) {
      K_DIDEVICEINSTANCEA instance{};
      instance.dwSize = sizeof instance;
      instance.guidInstance = pad->Instance;
      // Copies at most size − 1 bytes into a zeroed record, so the name is always terminated.
      std::strncpy(instance.tszInstanceName, pad->InstanceName.c_str(), sizeof instance.tszInstanceName - 1);
      if (callback(&instance, context) == K_DIENUM_STOP) break;
    }
    return K_DI_OK;
  }
};

// Set by the fixture's SetUp and cleared in TearDown; every double dereferences it, so none may be
// called outside a fixture.
inline DirectInputWorld* world = nullptr;

struct FakeDirectInput7 : K_IDirectInput7A {
  K_HRESULT QueryInterface(const K_IID&, void** object) override {
    *object = nullptr;
    return K_E_NOINTERFACE;
  }
  K_ULONG AddRef() override { return static_cast<K_ULONG>(++world->References); }
  K_ULONG Release() override { return static_cast<K_ULONG>(--world->References); }
  K_HRESULT EnumDevices(K_DWORD type, K_LPDIENUMDEVICESCALLBACKA callback, void* context, K_DWORD) override {
    return world->Enumerate(type, callback, context);
  }
  // The instance is recorded even when the version is wrong; only 0x700 returns the configured
  // result.
  K_HRESULT Initialize(K_HINSTANCE instance, K_DWORD version) override {
    world->InitializedWith = instance;
    return version == 0x700 ? world->InitializeResult7 : K_E_INVALIDARG;
  }
  K_HRESULT CreateDeviceEx(const K_GUID& guid, const K_IID& iid, void** out, K_IUnknown*) override {
    *out = nullptr;
    // Only the device 7 interface is served; any other interface returns K_E_NOINTERFACE with out
    // null.
    if (!(iid == K_IID_IDirectInputDevice7A)) return K_E_NOINTERFACE;
    FakeDevice* device = nullptr;
    const K_HRESULT result = world->Create(guid, &device);
    *out = static_cast<K_IDirectInputDevice7A*>(device);
    return result;
  }
};

struct FakeDirectInput8 : K_IDirectInput8A {
  K_HRESULT QueryInterface(const K_IID&, void** object) override {
    *object = nullptr;
    return K_E_NOINTERFACE;
  }
  K_ULONG AddRef() override { return static_cast<K_ULONG>(++world->References); }
  K_ULONG Release() override { return static_cast<K_ULONG>(--world->References); }
  // No interface check is made here, unlike version 7.
  K_HRESULT CreateDevice(const K_GUID& guid, K_IDirectInputDevice8A** out, K_IUnknown*) override {
    FakeDevice* device = nullptr;
    const K_HRESULT result = world->Create(guid, &device);
    *out = device;
    return result;
  }
  K_HRESULT EnumDevices(K_DWORD type, K_LPDIENUMDEVICESCALLBACKA callback, void* context, K_DWORD) override {
    return world->Enumerate(type, callback, context);
  }
  K_HRESULT Initialize(K_HINSTANCE instance, K_DWORD version) override {
    world->InitializedWith = instance;
    // Only 0x800 returns InitializeResult8; any other version gets K_E_INVALIDARG.
    return version == 0x800 ? world->InitializeResult8 : K_E_INVALIDARG;
  }
};

// Single instances, so every creation hands out the same object and counting happens in world.
inline FakeDirectInput7 directInput7;
inline FakeDirectInput8 directInput8;

// The factory registered for K_CLSID_DirectInput. Each success adds one world reference, which the
// engine's Release must return.
inline K_HRESULT CreateDirectInput7(K_IUnknown*, const K_IID& iid, void** object) {
  *object = nullptr;
  if (!world->Version7Available) return K_E_FAIL;
  if (!(iid == K_IID_IDirectInput7A)) return K_E_NOINTERFACE;
  ++world->References;
  *object = static_cast<K_IDirectInput7A*>(&directInput7);
  return K_S_OK;
}

// Same behaviour for version 8; Version8Available set to false makes creation fail with K_E_FAIL.
inline K_HRESULT CreateDirectInput8(K_IUnknown*, const K_IID& iid, void** object) {
  *object = nullptr;
  if (!world->Version8Available) return K_E_FAIL;
  if (!(iid == K_IID_IDirectInput8A)) return K_E_NOINTERFACE;
  ++world->References;
  *object = static_cast<K_IDirectInput8A*>(&directInput8);
  return K_S_OK;
}

// ---- XInput ----

struct XInputWorld {
  // Indexed by user 0–3.
  bool Connected[4] = {};
  K_XINPUT_STATE States[4] = {};
  // Only calls to connected users are recorded.
  std::vector<std::pair<K_DWORD, K_XINPUT_VIBRATION>> Sent;  // user and speeds, in order
  int Reads = 0;
};

inline XInputWorld* xinput = nullptr;

inline K_DWORD FakeXInputGetState(K_DWORD user, K_XINPUT_STATE* state) {
  // Reads are counted for every user, including ones that are not connected.
  ++xinput->Reads;
  if (user >= 4 || !xinput->Connected[user]) return K_ERROR_DEVICE_NOT_CONNECTED;
  *state = xinput->States[user];
  return K_ERROR_SUCCESS;
}

inline K_DWORD FakeXInputSetState(K_DWORD user, K_XINPUT_VIBRATION* vibration) {
  // Calls for user 4 or above, or for an unconnected user, are refused and not recorded.
  if (user >= 4 || !xinput->Connected[user]) return K_ERROR_DEVICE_NOT_CONNECTED;
  xinput->Sent.push_back({user, *vibration});
  return K_ERROR_SUCCESS;
}

// The two entries match the count of 2 passed to K_TestAddModule.
inline const KModuleExport kXInputExports[] = {
    K_MODULE_EXPORT("XInputGetState", FakeXInputGetState),
    K_MODULE_EXPORT("XInputSetState", FakeXInputSetState),
};

}  // namespace input_doubles

// Input on DirectInput doubles: the keyboard and mouse devices always exist, pads and XInput controllers are
// added by the test before StartInput. OS version 0: the DirectInput keyboard is used (as before Vista).
class DirectInputFixture : public InputFixture {
 protected:
  void SetUp() override {
    InputFixture::SetUp();
    // The world pointers are set before the COM classes are registered, since the factories
    // dereference them.
    input_doubles::world = &world;
    input_doubles::xinput = &xinput;
    K_TestRegisterComClass(K_CLSID_DirectInput, nullptr, input_doubles::CreateDirectInput7);
    K_TestRegisterComClass(K_CLSID_DirectInput8, nullptr, input_doubles::CreateDirectInput8);
    // Every input option that would bypass the doubles is turned off.
    Input.WinmmOnly = 0;
    Input.NoXInput = 0;
    Input.NoForceFeedback = 0;
    Input.DirectInputKeyboardOnVista = 0;
    ASSERT_EQ(InitializeComApartment(), 0);
  }
  void TearDown() override {
    // Devices are released while the doubles are still registered and the world pointers still
    // valid; the pointers are cleared last.
    TerminateInputDevices();
    UninitializeComApartment();
    K_TestUnregisterComClass(K_CLSID_DirectInput);
    K_TestUnregisterComClass(K_CLSID_DirectInput8);
    K_TestRemoveModule(kDoubleXInputModule);
    // Makes the layer's own XInput modules present again.
    K_TestSetModuleAbsent("xinput1_4.dll;xinput1_3.dll", false);
    Input.WinmmOnly = 0;
    InputFixture::TearDown();
    input_doubles::world = nullptr;
    input_doubles::xinput = nullptr;
  }
  // The double stands in the last place the engine looks, with the layer's own XInput modules made absent.
  static constexpr const char* kDoubleXInputModule = "xinput9_1_0.dll";
  void AddXInputModule() {
    // With the layer's modules absent, the lookup reaches the double.
    K_TestSetModuleAbsent("xinput1_4.dll;xinput1_3.dll", true);
    ASSERT_TRUE(K_TestAddModule(kDoubleXInputModule, input_doubles::kXInputExports, 2));
  }
  // Every reference the engine took is given back.
  void ExpectAllReleased() {
    EXPECT_EQ(world.References, 0);
    // Keyboard, mouse and pads return to their own initial 1 after the engine releases what Create
    // added.
    EXPECT_EQ(world.Keyboard.References, 1);
    EXPECT_EQ(world.Mouse.References, 1);
    for (auto& pad : world.Pads) {
      EXPECT_EQ(pad->References, 1) << pad->InstanceName;
      // Effects start at 1, so 0 means the engine released each effect it created once.
      for (auto& effect : pad->Effects) EXPECT_EQ(effect->References, 0) << pad->InstanceName;
    }
  }
  // Owned by the fixture and pointed to by the namespace globals for the length of one test.
  input_doubles::DirectInputWorld world;
  input_doubles::XInputWorld xinput;
};
