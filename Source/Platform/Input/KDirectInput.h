// DirectInput 7 and 8: the objects, devices, properties, effects and data formats that the engine's keyboard,
// mouse and joypad code uses. The layer serves CLSID_DirectInput (version 7, module "dinput.dll") and
// CLSID_DirectInput8 ("dinput8.dll") over the window family's keyboard and mouse and the joystick family's pads
// (KDirectInput.cpp); each class is gone with its module.
#pragma once

#include "Platform/Com/KCom.h"
#include "Platform/Window/KWindow.h"

// ---- Classes, interfaces and GUIDs ----

inline constexpr K_CLSID K_CLSID_DirectInput = {0x25E609E0, 0xB259, 0x11CF, {0xBF, 0xC7, 0x44, 0x45, 0x53, 0x54, 0x00, 0x00}};
// Only the first field separates the version 7 class from the version 8 class, so a slip there
// yields the other class rather than an unknown one.
inline constexpr K_CLSID K_CLSID_DirectInput8 = {0x25E609E4, 0xB259, 0x11CF, {0xBF, 0xC7, 0x44, 0x45, 0x53, 0x54, 0x00, 0x00}};
inline constexpr K_IID K_IID_IDirectInput7A = {0x9A4CB684, 0x236D, 0x11D3, {0x8E, 0x9D, 0x00, 0xC0, 0x4F, 0x68, 0x44, 0xAE}};
inline constexpr K_IID K_IID_IDirectInput8A = {0xBF798030, 0x483A, 0x4DA2, {0xAA, 0x99, 0x5D, 0x64, 0xED, 0x36, 0x97, 0x00}};
inline constexpr K_IID K_IID_IDirectInputDevice7A = {0x57D7C6BC, 0x2356, 0x11D3, {0x8E, 0x9D, 0x00, 0xC0, 0x4F, 0x68, 0x44, 0xAE}};
inline constexpr K_IID K_IID_IDirectInputDevice8A = {0x54D41080, 0xDC15, 0x4833, {0xA4, 0x1B, 0x74, 0x8F, 0x73, 0xA3, 0x81, 0x79}};
inline constexpr K_IID K_IID_IDirectInputEffect = {0xE7E1F7C0, 0x88D2, 0x11D0, {0x9A, 0xD0, 0x00, 0xA0, 0xC9, 0xA0, 0x6E, 0x35}};

// Passed to CreateDevice or CreateDeviceEx to open the system mouse and keyboard; the axis,
// slider, POV and key GUIDs below fill pguid in the data formats built in KDirectInputFormats.cpp.
inline constexpr K_GUID K_GUID_SysMouse = {0x6F1D2B60, 0xD5A0, 0x11CF, {0xBF, 0xC7, 0x44, 0x45, 0x53, 0x54, 0x00, 0x00}};
inline constexpr K_GUID K_GUID_SysKeyboard = {0x6F1D2B61, 0xD5A0, 0x11CF, {0xBF, 0xC7, 0x44, 0x45, 0x53, 0x54, 0x00, 0x00}};
inline constexpr K_GUID K_GUID_XAxis = {0xA36D02E0, 0xC9F3, 0x11CF, {0xBF, 0xC7, 0x44, 0x45, 0x53, 0x54, 0x00, 0x00}};
inline constexpr K_GUID K_GUID_YAxis = {0xA36D02E1, 0xC9F3, 0x11CF, {0xBF, 0xC7, 0x44, 0x45, 0x53, 0x54, 0x00, 0x00}};
inline constexpr K_GUID K_GUID_ZAxis = {0xA36D02E2, 0xC9F3, 0x11CF, {0xBF, 0xC7, 0x44, 0x45, 0x53, 0x54, 0x00, 0x00}};
inline constexpr K_GUID K_GUID_RzAxis = {0xA36D02E3, 0xC9F3, 0x11CF, {0xBF, 0xC7, 0x44, 0x45, 0x53, 0x54, 0x00, 0x00}};
inline constexpr K_GUID K_GUID_Slider = {0xA36D02E4, 0xC9F3, 0x11CF, {0xBF, 0xC7, 0x44, 0x45, 0x53, 0x54, 0x00, 0x00}};
inline constexpr K_GUID K_GUID_POV = {0xA36D02F2, 0xC9F3, 0x11CF, {0xBF, 0xC7, 0x44, 0x45, 0x53, 0x54, 0x00, 0x00}};
inline constexpr K_GUID K_GUID_RxAxis = {0xA36D02F4, 0xC9F3, 0x11CF, {0xBF, 0xC7, 0x44, 0x45, 0x53, 0x54, 0x00, 0x00}};
inline constexpr K_GUID K_GUID_RyAxis = {0xA36D02F5, 0xC9F3, 0x11CF, {0xBF, 0xC7, 0x44, 0x45, 0x53, 0x54, 0x00, 0x00}};
inline constexpr K_GUID K_GUID_Key = {0x55728220, 0xD33C, 0x11CF, {0xBF, 0xC7, 0x44, 0x45, 0x53, 0x54, 0x00, 0x00}};
// Effect GUIDs for CreateEffect: constant force takes a K_DICONSTANTFORCE as its type-specific
// parameters, and sine takes a K_DIPERIODIC.
inline constexpr K_GUID K_GUID_ConstantForce = {0x13541C20, 0x8E33, 0x11D0, {0x9A, 0xD0, 0x00, 0xA0, 0xC9, 0xA0, 0x6E, 0x35}};
inline constexpr K_GUID K_GUID_Sine = {0x13541C23, 0x8E33, 0x11D0, {0x9A, 0xD0, 0x00, 0xA0, 0xC9, 0xA0, 0x6E, 0x35}};

// ---- Results ----

inline constexpr K_HRESULT K_DI_OK = 0;
inline constexpr K_HRESULT K_DI_POLLEDDEVICE = 2;  // success: the device has no notification of its own
// Failures are unsigned literals with the high bit set, cast to K_HRESULT, while K_DI_NOEFFECT and
// K_DI_POLLEDDEVICE are small positive successes, so success must be tested by sign rather than by
// equality with K_DI_OK.
inline constexpr K_HRESULT K_DIERR_NOTACQUIRED = static_cast<K_HRESULT>(0x8007000Cu);
inline constexpr K_HRESULT K_DIERR_INPUTLOST = static_cast<K_HRESULT>(0x8007001Eu);
inline constexpr K_HRESULT K_DI_NOEFFECT = 1;  // success: nothing to do (already acquired, ...)
inline constexpr K_HRESULT K_DIERR_INVALIDPARAM = static_cast<K_HRESULT>(0x80070057u);
inline constexpr K_HRESULT K_DIERR_NOTINITIALIZED = static_cast<K_HRESULT>(0x80070015u);
inline constexpr K_HRESULT K_DIERR_ACQUIRED = static_cast<K_HRESULT>(0x800700AAu);
inline constexpr K_HRESULT K_DIERR_OTHERAPPHASPRIO = static_cast<K_HRESULT>(0x80070005u);
inline constexpr K_HRESULT K_DIERR_UNSUPPORTED = static_cast<K_HRESULT>(0x80004001u);
inline constexpr K_HRESULT K_DIERR_DEVICENOTREG = static_cast<K_HRESULT>(0x80040154u);
inline constexpr K_HRESULT K_DIERR_NOTEXCLUSIVEACQUIRED = static_cast<K_HRESULT>(0x80040205u);
inline constexpr K_HRESULT K_DIERR_OLDDIRECTINPUTVERSION = static_cast<K_HRESULT>(0x8007047Eu);
inline constexpr K_HRESULT K_DIERR_BETADIRECTINPUTVERSION = static_cast<K_HRESULT>(0x80070481u);
inline constexpr K_HRESULT K_DIERR_OBJECTNOTFOUND = static_cast<K_HRESULT>(0x80070002u);
inline constexpr K_HRESULT K_E_HANDLE = static_cast<K_HRESULT>(0x80070006u);

// ---- Flags ----

inline constexpr K_DWORD K_DISCL_EXCLUSIVE = 0x1;
// Exclusive/nonexclusive and foreground/background are separate bit pairs, and SetCooperativeLevel
// takes one of each OR'd together; for example, NONEXCLUSIVE | FOREGROUND gives 0x6.
inline constexpr K_DWORD K_DISCL_NONEXCLUSIVE = 0x2;
inline constexpr K_DWORD K_DISCL_FOREGROUND = 0x4;
inline constexpr K_DWORD K_DISCL_BACKGROUND = 0x8;

inline constexpr K_DWORD K_DIDEVTYPE_MOUSE = 2;       // DirectInput 7 device types (also its filters)
inline constexpr K_DWORD K_DIDEVTYPE_KEYBOARD = 3;
inline constexpr K_DWORD K_DIDEVTYPE_JOYSTICK = 4;
inline constexpr K_DWORD K_DI8DEVCLASS_ALL = 0;       // DirectInput 8 enumeration filters
inline constexpr K_DWORD K_DI8DEVCLASS_POINTER = 2;
inline constexpr K_DWORD K_DI8DEVCLASS_KEYBOARD = 3;
inline constexpr K_DWORD K_DI8DEVCLASS_GAMECTRL = 4;
inline constexpr K_DWORD K_DI8DEVTYPE_MOUSE = 0x12;   // DirectInput 8 device types
inline constexpr K_DWORD K_DI8DEVTYPE_KEYBOARD = 0x13;
inline constexpr K_DWORD K_DI8DEVTYPE_GAMEPAD = 0x15;
// A flag above the type byte, so dwDevType must be masked before it is compared with the type
// numbers; for example, 0x00010015 & 0xFF = 0x15, which is K_DI8DEVTYPE_GAMEPAD.
inline constexpr K_DWORD K_DIDEVTYPE_HID = 0x00010000;
inline constexpr K_DWORD K_DIEDFL_ATTACHEDONLY = 0x1;
// An enumeration callback returns one of these, and K_DIENUM_STOP ends EnumDevices after the
// current device.
inline constexpr K_BOOL K_DIENUM_STOP = 0;
inline constexpr K_BOOL K_DIENUM_CONTINUE = 1;

// Values for dwHow in K_DIPROPHEADER: DEVICE addresses the whole device with dwObj 0, and BYOFFSET
// addresses one object by its data format offset, such as K_DIJOFS_Y = 4 for the Y axis.
inline constexpr K_DWORD K_DIPH_DEVICE = 0;
inline constexpr K_DWORD K_DIPH_BYOFFSET = 1;

// Property identifiers are small numbers passed where a GUID pointer is expected; never dereferenced.
inline const K_GUID* K_MAKEDIPROP(K_UINT_PTR id) { return reinterpret_cast<const K_GUID*>(id); }
// Buffer size applies to the whole device, while range and dead zone are set per axis by offset;
// range uses a K_DIPROPRANGE and the other two use a K_DIPROPDWORD.
inline constexpr K_UINT_PTR K_DIPROP_BUFFERSIZE_ID = 1;
inline constexpr K_UINT_PTR K_DIPROP_RANGE_ID = 4;
inline constexpr K_UINT_PTR K_DIPROP_DEADZONE_ID = 5;

// Offsets of the joystick state's axes, for properties and effects addressed by offset.
inline constexpr K_DWORD K_DIJOFS_X = 0;
// Each axis is a four-byte LONG laid out in order from the start of K_DIJOYSTATE, so its offset is
// its index times 4, the same rule KDirectInputFormats.cpp uses for the joystick axes.
inline constexpr K_DWORD K_DIJOFS_Y = 4;
inline constexpr K_DWORD K_DIJOFS_Z = 8;
inline constexpr K_DWORD K_DIJOFS_RX = 12;
inline constexpr K_DWORD K_DIJOFS_RY = 16;
inline constexpr K_DWORD K_DIJOFS_RZ = 20;

// Object types and flags of the data formats.
inline constexpr K_DWORD K_DIDFT_AXIS = 0x00000003;
inline constexpr K_DWORD K_DIDFT_BUTTON = 0x0000000C;
inline constexpr K_DWORD K_DIDFT_POV = 0x00000010;
// Fills the 16-bit field that K_DIDFT_MAKEINSTANCE shifts into bits 8 to 23, so it matches any
// instance number.
inline constexpr K_DWORD K_DIDFT_ANYINSTANCE = 0x00FFFF00;
// Lets SetDataFormat accept a device that lacks the object.
inline constexpr K_DWORD K_DIDFT_OPTIONAL = 0x80000000;
// Used in dwFlags of K_DIDATAFORMAT to choose whether the format's axes report absolute positions
// or relative motion.
inline constexpr K_DWORD K_DIDF_ABSAXIS = 0x1;
inline constexpr K_DWORD K_DIDF_RELAXIS = 0x2;
// For example, instance 5 becomes 0x500, which lies inside the ANYINSTANCE field.
constexpr K_DWORD K_DIDFT_MAKEINSTANCE(K_DWORD n) { return n << 8; }

// OBJECTOFFSETS makes rgdwAxes hold data format offsets such as K_DIJOFS_X, and CARTESIAN or POLAR
// chooses how rglDirection is read.
inline constexpr K_DWORD K_DIEFF_OBJECTOFFSETS = 0x02;
inline constexpr K_DWORD K_DIEFF_CARTESIAN = 0x10;
inline constexpr K_DWORD K_DIEFF_POLAR = 0x20;
// Goes in dwTriggerButton when no button starts the effect.
inline constexpr K_DWORD K_DIEB_NOTRIGGER = 0xFFFFFFFF;
inline constexpr K_DWORD K_DIES_SOLO = 0x1;
inline constexpr K_DWORD K_DIES_NODOWNLOAD = 0x80000000;
// Full scale for magnitudes, gains and envelope levels; for example, a dwGain of 5000 is half
// strength.
inline constexpr K_DWORD K_DI_FFNOMINALMAX = 10000;

// ---- Structures ----

struct K_DIPROPHEADER {
  // dwSize is the size of the whole property struct, such as sizeof(K_DIPROPDWORD), and
  // dwHeaderSize is sizeof(K_DIPROPHEADER); the header must come first so SetProperty can take a
  // pointer to it.
  K_DWORD dwSize;
  K_DWORD dwHeaderSize;
  K_DWORD dwObj;
  K_DWORD dwHow;
};

struct K_DIPROPDWORD {
  K_DIPROPHEADER diph;
  K_DWORD dwData;
};

struct K_DIPROPRANGE {
  K_DIPROPHEADER diph;
  K_LONG lMin;
  K_LONG lMax;
};

// Filled for each device by EnumDevices and by GetDeviceInfo; dwSize must hold
// sizeof(K_DIDEVICEINSTANCEA) before the call.
struct K_DIDEVICEINSTANCEA {
  K_DWORD dwSize;
  K_GUID guidInstance;
  K_GUID guidProduct;
  K_DWORD dwDevType;
  char tszInstanceName[260];
  char tszProductName[260];
  K_GUID guidFFDriver;
  K_WORD wUsagePage;
  K_WORD wUsage;
};

// dwOfs must leave room for the object inside the format's dwDataSize, which is four bytes for an
// axis or POV and one byte for a button.
struct K_DIOBJECTDATAFORMAT {
  const K_GUID* pguid;  // null: any object of the type
  K_DWORD dwOfs;
  K_DWORD dwType;
  K_DWORD dwFlags;
};

// dwSize and dwObjSize give the struct sizes so the receiver can check the layout, and rgodf
// points to dwNumObjs entries.
struct K_DIDATAFORMAT {
  K_DWORD dwSize;
  K_DWORD dwObjSize;
  K_DWORD dwFlags;
  K_DWORD dwDataSize;  // bytes of the state GetDeviceState fills
  K_DWORD dwNumObjs;
  const K_DIOBJECTDATAFORMAT* rgodf;
};

// The mouse of eight buttons (20 bytes) and the joystick (80 bytes), as GetDeviceState fills them.
struct K_DIMOUSESTATE2 {
  // Three LONGs plus eight bytes make 12 + 8 = 20 bytes with no padding, as the static_assert in
  // KDirectInputFormats.cpp checks.
  K_LONG lX, lY, lZ;
  K_BYTE rgbButtons[8];
};

// Six axes at 24 bytes, sliders at 8, POVs at 16 and buttons at 32 add up to 80 bytes.
struct K_DIJOYSTATE {
  K_LONG lX, lY, lZ;
  K_LONG lRx, lRy, lRz;
  K_LONG rglSlider[2];
  K_DWORD rgdwPOV[4];  // hundredths of a degree clockwise from up; 0xFFFFFFFF centred
  // The high bit of a button byte is set while the button is pressed.
  K_BYTE rgbButtons[32];
};

// Levels use the 0 to K_DI_FFNOMINALMAX scale, and dwSize must be sizeof(K_DIENVELOPE).
struct K_DIENVELOPE {
  K_DWORD dwSize;
  K_DWORD dwAttackLevel;
  K_DWORD dwAttackTime;  // microseconds
  K_DWORD dwFadeLevel;
  K_DWORD dwFadeTime;
};

// Parameters for periodic effects such as K_GUID_Sine, with magnitude on the 0 to 10000 scale and
// phase in hundredths of a degree.
struct K_DIPERIODIC {
  K_DWORD dwMagnitude;
  K_LONG lOffset;
  K_DWORD dwPhase;
  K_DWORD dwPeriod;  // microseconds
};

struct K_DICONSTANTFORCE {
  K_LONG lMagnitude;
};

// rgdwAxes and rglDirection each hold cAxes entries, read as offsets when K_DIEFF_OBJECTOFFSETS is
// set; lpvTypeSpecificParams points to cbTypeSpecificParams bytes of the struct that matches the
// effect GUID.
struct K_DIEFFECT {
  K_DWORD dwSize;
  K_DWORD dwFlags;
  K_DWORD dwDuration;  // microseconds, INFINITE for no end
  K_DWORD dwSamplePeriod;
  K_DWORD dwGain;
  K_DWORD dwTriggerButton;
  K_DWORD dwTriggerRepeatInterval;
  K_DWORD cAxes;
  K_DWORD* rgdwAxes;
  K_LONG* rglDirection;
  K_DIENVELOPE* lpEnvelope;
  K_DWORD cbTypeSpecificParams;
  void* lpvTypeSpecificParams;
  K_DWORD dwStartDelay;
};

// The data formats of the system keyboard, the eight-button mouse and the joystick.
extern const K_DIDATAFORMAT K_c_dfDIKeyboard;
extern const K_DIDATAFORMAT K_c_dfDIMouse2;
extern const K_DIDATAFORMAT K_c_dfDIJoystick;

// ---- Interfaces ----

struct K_IDirectInputEffect : K_IUnknown {
  virtual K_HRESULT Start(K_DWORD iterations, K_DWORD flags) = 0;
  virtual K_HRESULT Stop() = 0;

 protected:
  // The protected destructor keeps callers from deleting through the interface, so they must
  // release it through the K_IUnknown base.
  ~K_IDirectInputEffect() = default;
};

// Version 7 device; the version 8 device extends the same table with calls the engine does not make.
struct K_IDirectInputDevice7A : K_IUnknown {
  // property is a K_MAKEDIPROP id, and header is the first member of a K_DIPROPDWORD or
  // K_DIPROPRANGE.
  virtual K_HRESULT SetProperty(const K_GUID* property, const K_DIPROPHEADER* header) = 0;
  // Call after SetDataFormat and SetCooperativeLevel, since both of those fail with
  // K_DIERR_ACQUIRED while the device is acquired.
  virtual K_HRESULT Acquire() = 0;
  virtual K_HRESULT Unacquire() = 0;
  // size must equal the format's dwDataSize, such as 80 for K_c_dfDIJoystick; K_DIERR_INPUTLOST or
  // K_DIERR_NOTACQUIRED means Acquire must be called again.
  virtual K_HRESULT GetDeviceState(K_DWORD size, void* data) = 0;
  virtual K_HRESULT SetDataFormat(const K_DIDATAFORMAT* format) = 0;
  virtual K_HRESULT SetEventNotification(K_HANDLE event) = 0;
  virtual K_HRESULT SetCooperativeLevel(K_HWND window, K_DWORD flags) = 0;
  virtual K_HRESULT GetDeviceInfo(K_DIDEVICEINSTANCEA* instance) = 0;
  virtual K_HRESULT CreateEffect(const K_GUID& effect, const K_DIEFFECT* parameters, K_IDirectInputEffect** out,
                                 K_IUnknown* outer) = 0;
  // When Acquire returns K_DI_POLLEDDEVICE, Poll must be called before each GetDeviceState.
  virtual K_HRESULT Poll() = 0;

 protected:
  ~K_IDirectInputDevice7A() = default;
};

struct K_IDirectInputDevice8A : K_IDirectInputDevice7A {
 protected:
  ~K_IDirectInputDevice8A() = default;
};

using K_LPDIENUMDEVICESCALLBACKA = K_BOOL (*)(const K_DIDEVICEINSTANCEA* instance, void* context);

// Initialize takes the module instance and a version and must be called before EnumDevices or
// CreateDeviceEx, which report K_DIERR_NOTINITIALIZED until then.
struct K_IDirectInput7A : K_IUnknown {
  virtual K_HRESULT EnumDevices(K_DWORD deviceType, K_LPDIENUMDEVICESCALLBACKA callback, void* context,
                                K_DWORD flags) = 0;
  virtual K_HRESULT Initialize(K_HINSTANCE instance, K_DWORD version) = 0;
  // interfaceId chooses the device interface written to out, such as K_IID_IDirectInputDevice7A.
  virtual K_HRESULT CreateDeviceEx(const K_GUID& device, const K_IID& interfaceId, void** out, K_IUnknown* outer) = 0;

 protected:
  ~K_IDirectInput7A() = default;
};

// CreateDevice returns the version 8 device directly, and EnumDevices filters by K_DI8DEVCLASS
// values instead of K_DIDEVTYPE values.
struct K_IDirectInput8A : K_IUnknown {
  virtual K_HRESULT CreateDevice(const K_GUID& device, K_IDirectInputDevice8A** out, K_IUnknown* outer) = 0;
  virtual K_HRESULT EnumDevices(K_DWORD deviceClass, K_LPDIENUMDEVICESCALLBACKA callback, void* context,
                                K_DWORD flags) = 0;
  virtual K_HRESULT Initialize(K_HINSTANCE instance, K_DWORD version) = 0;

 protected:
  ~K_IDirectInput8A() = default;
};
