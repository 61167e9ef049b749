// Keyboard and mouse, and input start-up and shut-down. The game sees one 256-entry key table indexed by
// DirectInput key code, refreshed at most once per millisecond tick: from the DirectInput keyboard when there is
// one (version 7, else 8), otherwise from the Windows keyboard state translated through the VK-to-DIK table.
// Mouse buttons come from a DirectInput mouse or from the keyboard state. Without DirectInput, input runs in
// WinMM mode: keyboard state for keys and buttons, WinMM joysticks for the pads (KvInputJoypad.cpp).
#include "Library/Main/KvInput.h"

#include <cstring>

#include "Library/Main/KvASyncLoad.h"
#include "Library/Main/KvFatalError.h"
#include "Library/Main/KvInputInternal.h"
#include "Library/Main/KvLog.h"
#include "Library/Main/KvTimer.h"
#include "Library/Main/KvWinApi.h"
#include "Library/Main/Windows/KvWindow.h"
#include "Library/Main/Windows/KvWindowState.h"
#include "Platform/Kernel/KKernel.h"
#include "Platform/Window/KWindow.h"

// The one state shared by every function here and by the joypad code. InitializeInputDevices
// rebuilds it from scratch, carrying over only NoXInput, WinmmOnly, NoForceFeedback,
// DirectInputKeyboardOnVista and the key-to-pad mapping.
InputState Input;

namespace {

// DirectInput key codes used below: Right Shift is patched from the Windows state after a
// DirectInput read, the lock keys are skipped by the first-pressed search, and kDikF10 is what
// that search answers for the F10 flag.
constexpr int kDikRShift = 0x36;
constexpr int kDikF10 = 0x44;
constexpr int kDikCapital = 0x3A;
constexpr int kDikKana = 0x70;
constexpr int kDikKanji = 0x94;
// With WinState.OsVersionCode at or above this value, keys and mouse buttons come from the Windows
// keyboard state unless DirectInputKeyboardOnVista is set.
constexpr int kVistaVersionCode = 0x108;
// Number of buffered keyboard events asked of the device; a failure to set it is only logged.
constexpr K_DWORD kKeyboardBufferSize = 100;

// Two views of the same Input.DirectInput pointer. Input.DirectInput8 records which interface was
// created, and CreateInputDevice picks the view from it.
K_IDirectInput7A* DirectInput7() { return static_cast<K_IDirectInput7A*>(Input.DirectInput); }
K_IDirectInput8A* DirectInput8() { return static_cast<K_IDirectInput8A*>(Input.DirectInput); }

// 1 when the high bit of the key's entry is set, which marks a held key in both the DirectInput
// table and the Windows keyboard-state table.
int ReadKeyBit(int code) { return (Input.Keys[code] & 0x80) != 0 ? 1 : 0; }

// Creates and initialises DirectInput of one version, with the log lines of each outcome; null on failure.
K_IUnknown* CreateDirectInputObject(const K_CLSID& classId, const K_IID& interfaceId, K_DWORD version,
                                    bool logErrorCode) {
  void* object = nullptr;
  const K_HRESULT result = CreateComInstance(classId, nullptr, K_CLSCTX_INPROC_SERVER, interfaceId, &object, 0);
  if (K_FAILED(result) || object == nullptr) {
    WriteLogText("取得に失敗。");
    if (logErrorCode) {
      WriteLogText("\n");
      WriteLogFormat("エラーコード 0x%x", static_cast<unsigned>(result));
    }
    return nullptr;
  }
  WriteLogText("成功\n");
  IncreaseLogIndent();
  WriteLogText("引き続き初期化処理... ");
  K_IUnknown* unknown;
  K_HRESULT initialized;
  // The version picks the interface: 0x800 means the caller created the version 8 interface, any
  // other value the version 7 one.
  if (version == 0x800) {
    auto* input = static_cast<K_IDirectInput8A*>(object);
    unknown = input;
    initialized = input->Initialize(WinState.Instance, version);
  } else {
    auto* input = static_cast<K_IDirectInput7A*>(object);
    unknown = input;
    initialized = input->Initialize(WinState.Instance, version);
  }
  // The object is released on a failed Initialize, so the caller only ever holds an initialised
  // one. Success leaves the log indent raised; StartDirectInput's next DecreaseLogIndent lowers
  // it.
  if (K_FAILED(initialized)) {
    WriteLogText("初期化に失敗。");
    unknown->Release();
    DecreaseLogIndent();
    return nullptr;
  }
  WriteLogText("初期化成功\n");
  return unknown;
}

// Unacquires before releasing and nulls the caller's pointer, so a second call, or a call for a
// device never created, does nothing.
void ReleaseDevice(K_IDirectInputDevice7A*& device) {
  if (device == nullptr) return;
  device->Unacquire();
  device->Release();
  device = nullptr;
}

void ReleaseXInputLibrary() {
  // The function pointers are cleared with the library, so none of them outlives the module it
  // came from.
  if (Input.XInputLibrary != nullptr) K_FreeLibrary(Input.XInputLibrary);
  Input.XInputLibrary = nullptr;
  Input.XInputGetState = nullptr;
  Input.XInputSetState = nullptr;
}

// Lets go of every DirectInput device, the object and the XInput library; input is then not started.
void ReleaseDirectInput() {
  // Joypads, keyboard with its event, and mouse are let go before the DirectInput object they were
  // created from.
  ReleaseJoypads();
  ReleaseDevice(Input.Keyboard);
  if (Input.KeyboardEvent != nullptr) K_CloseHandle(Input.KeyboardEvent);
  Input.KeyboardEvent = nullptr;
  ReleaseDevice(Input.Mouse);
  if (IsDirectInputInUse()) Input.DirectInput->Release();
  Input.DirectInput = nullptr;
  ReleaseXInputLibrary();
}

// Keyboard set-up failures the engine cannot run without.
[[noreturn]] void FailKeyboardSetUp(const char* message) {
  // Only keyboard, mouse and the DirectInput object are released; StartingUp is cleared, then
  // ExitOnFatalError ends the program.
  ReleaseDevice(Input.Keyboard);
  ReleaseDevice(Input.Mouse);
  if (IsDirectInputInUse()) Input.DirectInput->Release();
  Input.DirectInput = nullptr;
  Input.StartingUp = 0;
  ExitOnFatalError(message);
}

void LoadXInput() {
  WriteLogText("XInput DLL の読み込み中... ");
  // Tried in this order and the first that loads is kept. Either function pointer stays null when
  // the library lacks that export.
  static const char* const kXInputLibraries[] = {"xinput1_4.dll", "xinput1_3.dll", "xinput9_1_0.dll"};
  K_HMODULE library = nullptr;
  for (const char* name : kXInputLibraries)
    if ((library = K_LoadLibraryA(name)) != nullptr) break;
  if (library == nullptr) {
    WriteLogText("失敗、XInputは使用しません\n");
    return;
  }
  WriteLogText("成功\n");
  Input.XInputLibrary = library;
  Input.XInputGetState = reinterpret_cast<K_XInputGetStateFunction>(K_GetProcAddress(library, "XInputGetState"));
  Input.XInputSetState = reinterpret_cast<K_XInputSetStateFunction>(K_GetProcAddress(library, "XInputSetState"));
}

// DirectInput 7, else 8; true with the object in Input.DirectInput. Without either, WinMM mode from now on.
bool CreateDirectInput() {
  // Version 7 is tried first, with its error code logged; version 8 only when that fails, and then
  // Input.DirectInput8 tells CreateInputDevice which interface to use.
  WriteLogText("DirectInput7 の取得中... ");
  Input.DirectInput = CreateDirectInputObject(K_CLSID_DirectInput, K_IID_IDirectInput7A, 0x700, true);
  if (Input.DirectInput != nullptr) return true;
  WriteLogText("DirectInput8 の取得を試みます...");
  Input.DirectInput = CreateDirectInputObject(K_CLSID_DirectInput8, K_IID_IDirectInput8A, 0x800, false);
  if (Input.DirectInput != nullptr) {
    Input.DirectInput8 = 1;
    return true;
  }
  WriteLogText("DirectInput を使用しません。\n");
  DecreaseLogIndent();
  // WinmmOnly makes InitializeInputDevices finish in WinMM mode now, and since it survives the
  // state reset, later start-ups skip DirectInput entirely.
  Input.WinmmOnly = 1;
  return false;
}

void SetUpMouse() {
  WriteLogText("マウスデバイスの初期化... ");
  // A mouse that cannot be created or configured is not an error: Input.Mouse stays null and
  // ReadMouseButtons falls back to the Windows keyboard state.
  K_IDirectInputDevice7A* mouse = CreateInputDevice(K_GUID_SysMouse);
  if (mouse == nullptr || K_FAILED(mouse->SetDataFormat(&K_c_dfDIMouse2)) ||
      K_FAILED(mouse->SetCooperativeLevel(GetEngineWindowHandle(), K_DISCL_NONEXCLUSIVE | K_DISCL_BACKGROUND))) {
    if (mouse != nullptr) mouse->Release();
    WriteLogText("マウスデバイスの取得に失敗しました\n");
    return;
  }
  Input.Mouse = mouse;
  WriteLogText("初期化成功\n");
}

// 0, or -1 when the keyboard's event cannot be set up (everything is released then). The other failures end the
// program.
int SetUpKeyboard() {
  WriteLogText("キーボードデバイスの初期化... ");
  Input.Keyboard = CreateInputDevice(K_GUID_SysKeyboard);
  if (Input.Keyboard == nullptr) FailKeyboardSetUp("キーボードデバイスの取得に失敗しました");
  if (K_FAILED(Input.Keyboard->SetDataFormat(&K_c_dfDIKeyboard)))
    FailKeyboardSetUp("キーボードデバイスのデータ形式の設定に失敗しました");
  if (K_FAILED(Input.Keyboard->SetCooperativeLevel(GetEngineWindowHandle(), K_DISCL_NONEXCLUSIVE | K_DISCL_BACKGROUND)))
    FailKeyboardSetUp("キーボードデバイスの協調レベルの設定に失敗しました");
  K_DIPROPDWORD buffer{};
  buffer.diph = {sizeof(K_DIPROPDWORD), sizeof(K_DIPROPHEADER), 0, K_DIPH_DEVICE};
  buffer.dwData = kKeyboardBufferSize;
  if (K_FAILED(Input.Keyboard->SetProperty(K_MAKEDIPROP(K_DIPROP_BUFFERSIZE_ID), &buffer.diph)))
    WriteLogText("キーボードのプロパティ設定に失敗しました\n");
  // Manual-reset event, created unsignalled: DirectInput sets it when keyboard state changes, and
  // RefreshFromDirectInput resets it after a successful read.
  Input.KeyboardEvent = K_CreateEventA(nullptr, K_TRUE, K_FALSE, nullptr);
  const K_HRESULT notified =
      Input.KeyboardEvent != nullptr ? Input.Keyboard->SetEventNotification(Input.KeyboardEvent) : K_E_FAIL;
  // DI_POLLEDDEVICE is accepted as success: notification is set up, the device just will not
  // signal by itself.
  if (notified != K_DI_OK && notified != K_DI_POLLEDDEVICE) {
    WriteLogText("キーボードイベントのセットアップが失敗しました\n");
    // Nothing may stay held: a later start-up begins from a cleared state and would lose these for good.
    ReleaseDirectInput();
    return -1;
  }
  // The second Acquire gives the device one retry before the program ends.
  if (K_FAILED(Input.Keyboard->Acquire()) && K_FAILED(Input.Keyboard->Acquire()))
    FailKeyboardSetUp("キーボードデバイスの取得に失敗しました");
  WriteLogText("初期化成功\n");
  Input.LastKeyboardTick = ReadMillisecondTimer();
  return 0;
}

// DirectInput mode's steps; -1 when the keyboard's event could not be set up.
int StartDirectInput() {
  WriteLogText("DirectInput関係初期化処理\n");
  IncreaseLogIndent();
  // XInput is loaded before DirectInput is tried, so the library stays held even when input falls
  // back to WinMM mode; TerminateInputDevices frees it in that case.
  if (Input.NoXInput == 0) LoadXInput();
  // Without DirectInput this answers 0 with WinmmOnly set, and the caller carries on in WinMM
  // mode.
  if (!CreateDirectInput()) return 0;
  DecreaseLogIndent();
  ProcessFrameMessagesNoLock();
  SetUpJoypads();
  SetUpMouse();
  Input.LastKeyboardTick = ReadMillisecondTimer();
  // With KeyboardViaKeyState at 1 no DirectInput keyboard is created, and keys always come from
  // the Windows keyboard state.
  if (Input.KeyboardViaKeyState != 1 && SetUpKeyboard() != 0) {
    DecreaseLogIndent();
    return -1;
  }
  DecreaseLogIndent();
  WriteLogText("DirectInput 関連の初期化は正常に終了しました\n");
  return 0;
}

bool UsesKeyboardState() {
  // The keyboard-state path is used in WinMM mode, when asked for, when no DirectInput keyboard
  // exists, or on Vista and later unless DirectInputKeyboardOnVista is set.
  return Input.DirectInput == kInputWinmmMode || Input.KeyboardViaKeyState == 1 || Input.Keyboard == nullptr ||
         (Input.DirectInputKeyboardOnVista == 0 && WinState.OsVersionCode >= kVistaVersionCode);
}

int RefreshFromDirectInput(int pumpFirst) {
  const int now = ReadMillisecondTimer();
  const bool signalled = IsEventSignalled(Input.KeyboardEvent);
  // At most one read per millisecond tick, except that a signalled keyboard event forces a read
  // within the same tick. Two calls at tick 500 read once; with a key event between them, both
  // read.
  if (now == Input.LastKeyboardTick && !signalled) return 0;
  // A nonzero answer from the message pump ends the refresh with 0 and leaves the old key table.
  if (pumpFirst != 0 && ProcessFrameMessagesNoLock() != 0) return 0;
  if (Input.DirectInput == nullptr || Input.Keyboard == nullptr) return 0;
  if (K_FAILED(Input.Keyboard->GetDeviceState(sizeof(Input.Keys), Input.Keys))) {
    // Another program or a focus change took the keyboard: take it back and read again at once.
    if (K_FAILED(Input.Keyboard->Acquire())) return 0;
    if (K_FAILED(Input.Keyboard->GetDeviceState(sizeof(Input.Keys), Input.Keys))) return 0;
  }
  // The tick is stored only after a successful read, so a failed read is retried by the next call
  // even within the same tick.
  Input.LastKeyboardTick = now;
  if (signalled) K_ResetEvent(Input.KeyboardEvent);
  // The mouse buttons of an earlier keyboard-state refresh (the message step of the start-up runs one before the
  // keyboard exists) would otherwise answer for the mouse from then on.
  Input.MouseButtonsValid = 0;
  // Right Shift is read from the Windows keyboard state.
  K_BYTE state[256] = {};
  K_GetKeyboardState(state);
  Input.Keys[kDikRShift] = state[K_VK_RSHIFT];
  return 1;
}

int RefreshFromKeyboardState(int pumpFirst) {
  // GetKeyboardState reports the calling thread's state, so only the main thread refreshes; others
  // get 0 and the table as it stands.
  if (IsMainThread() == 0) return 0;
  const int now = ReadMillisecondTimer();
  if (now == Input.LastKeyboardTick) return 0;
  // The tick is taken before the message pump, so a pump that ends the refresh still uses up this
  // tick.
  Input.LastKeyboardTick = now;
  if (pumpFirst != 0 && ProcessFrameMessagesNoLock() != 0) return 0;

  K_BYTE state[256] = {};
  K_GetKeyboardState(state);
  // Cleared first, so DIK codes with no row in the mapping always read as released. VK 0x0D has
  // two rows: Enter held sets both 0x1C and 0x9C.
  std::memset(Input.Keys, 0, sizeof(Input.Keys));
  for (const VirtualKeyToDikRow* row = kVirtualKeyToDik; row->VirtualKey != 0xFFFF; ++row)
    Input.Keys[row->DikCode] = state[row->VirtualKey];
  Input.MouseLeft = (state[K_VK_LBUTTON] & 0x80) != 0 ? 1 : 0;
  Input.MouseRight = (state[K_VK_RBUTTON] & 0x80) != 0 ? 1 : 0;
  Input.MouseMiddle = (state[K_VK_MBUTTON] & 0x80) != 0 ? 1 : 0;
  // The three button fields stay current until a DirectInput refresh clears this mark.
  Input.MouseButtonsValid = 1;
  return 1;
}

}  // namespace

// True with *result 0 when this call had to start input; false when input already runs or the
// window is closing, and the caller then reads the devices itself.
bool StartInputForQuery(int* result) {
  if (ShouldWaitWhileInactive() != 0) WaitWhileInactive();
  if (IsInputStarted() || IsWindowCloseRequested() != 0) return false;
  // A failed start-up answers 0: the callers would hand its -1 out as "pressed".
  InitializeInputDevices();
  *result = 0;
  return true;
}

K_IDirectInputDevice7A* CreateInputDevice(const K_GUID& device) {
  // Null in WinMM mode or before DirectInput exists, which SetUpMouse and SetUpKeyboard treat as a
  // device failure.
  if (!IsDirectInputInUse()) return nullptr;
  if (Input.DirectInput8 != 0) {
    K_IDirectInputDevice8A* created = nullptr;
    if (K_FAILED(DirectInput8()->CreateDevice(device, &created, nullptr))) created = nullptr;
    return created;
  }
  void* created = nullptr;
  if (K_FAILED(DirectInput7()->CreateDeviceEx(device, K_IID_IDirectInputDevice7A, &created, nullptr))) return nullptr;
  return static_cast<K_IDirectInputDevice7A*>(created);
}

bool IsEventSignalled(K_HANDLE event) {
  // Zero timeout, so this polls without blocking; a null event counts as unsignalled.
  return event != nullptr && K_WaitForSingleObject(event, 0) == K_WAIT_OBJECT_0;
}

// Windows virtual-key code to DIK code; RefreshFromKeyboardState walks it up to the 0xFFFF row.
const VirtualKeyToDikRow kVirtualKeyToDik[] = {
    {0x41, 0x1E, 0}, {0x42, 0x30, 0}, {0x43, 0x2E, 0}, {0x44, 0x20, 0}, {0x45, 0x12, 0}, {0x46, 0x21, 0},
    {0x47, 0x22, 0}, {0x48, 0x23, 0}, {0x49, 0x17, 0}, {0x4A, 0x24, 0}, {0x4B, 0x25, 0}, {0x4C, 0x26, 0},
    {0x4D, 0x32, 0}, {0x4E, 0x31, 0}, {0x4F, 0x18, 0}, {0x50, 0x19, 0}, {0x51, 0x10, 0}, {0x52, 0x13, 0},
    {0x53, 0x1F, 0}, {0x54, 0x14, 0}, {0x55, 0x16, 0}, {0x56, 0x2F, 0}, {0x57, 0x11, 0}, {0x58, 0x2D, 0},
    {0x59, 0x15, 0}, {0x5A, 0x2C, 0},
    {0x30, 0x0B, 0}, {0x31, 0x02, 0}, {0x32, 0x03, 0}, {0x33, 0x04, 0}, {0x34, 0x05, 0}, {0x35, 0x06, 0},
    {0x36, 0x07, 0}, {0x37, 0x08, 0}, {0x38, 0x09, 0}, {0x39, 0x0A, 0},
    {0x25, 0xCB, 1}, {0x26, 0xC8, 1}, {0x27, 0xCD, 1}, {0x28, 0xD0, 1},
    {0xBB, 0x27, 0}, {0xBA, 0x92, 0}, {0xDB, 0x1A, 0}, {0xDD, 0x1B, 0}, {0xC0, 0x91, 0}, {0xE2, 0x2B, 0},
    {0xBC, 0x33, 0}, {0xDE, 0x90, 0}, {0xBD, 0x0C, 0}, {0xDC, 0x7D, 0}, {0xBE, 0x34, 0}, {0xBF, 0x35, 0},
    {0x2E, 0xD3, 0}, {0x1B, 0x01, 0}, {0x20, 0x39, 0}, {0x08, 0x0E, 0}, {0x09, 0x0F, 0}, {0x0D, 0x1C, 0},
    {0x60, 0x52, 1}, {0x61, 0x4F, 1}, {0x62, 0x50, 1}, {0x63, 0x51, 1}, {0x64, 0x4B, 1}, {0x65, 0x4C, 1},
    {0x66, 0x4D, 1}, {0x67, 0x47, 1}, {0x68, 0x48, 1}, {0x69, 0x49, 1},
    {0x6A, 0x37, 1}, {0x6B, 0x4E, 1}, {0x6D, 0x4A, 1}, {0x6E, 0x53, 1}, {0x6F, 0xB5, 1}, {0x0D, 0x9C, 1},
    {0xA0, 0x2A, 1}, {0xA1, 0x36, 1}, {0xA2, 0x1D, 1}, {0xA3, 0x9D, 1},
    {0x21, 0xC9, 1}, {0x22, 0xD1, 1}, {0x23, 0xCF, 1}, {0x24, 0xC7, 1}, {0x2D, 0xD2, 1}, {0xA4, 0x38, 1},
    {0xA5, 0xB8, 1}, {0x91, 0x46, 1}, {0x14, 0x3A, 1}, {0x13, 0xC5, 1},
    {0x70, 0x3B, 1}, {0x71, 0x3C, 1}, {0x72, 0x3D, 1}, {0x73, 0x3E, 1}, {0x74, 0x3F, 1}, {0x75, 0x40, 1},
    {0x76, 0x41, 1}, {0x77, 0x42, 1}, {0x78, 0x43, 1}, {0x79, 0x44, 1}, {0x7A, 0x57, 1}, {0x7B, 0x58, 1},
    {0xFFFF, 0, 0},
};

// ---- Start-up and shut-down ----

int InitializeInputDevices() {
  // A call while input runs, or while a start-up is under way, answers 0 at once.
  if (IsInputStarted() || Input.StartingUp != 0) return 0;

  // Only these settings survive; every other field, device pointers included, returns to its
  // default.
  InputState kept{};
  kept.NoXInput = Input.NoXInput;
  kept.WinmmOnly = Input.WinmmOnly;
  kept.NoForceFeedback = Input.NoForceFeedback;
  kept.DirectInputKeyboardOnVista = Input.DirectInputKeyboardOnVista;
  kept.KeyToPadReady = Input.KeyToPadReady;
  std::memcpy(kept.KeyToPad, Input.KeyToPad, sizeof(kept.KeyToPad));
  Input = kept;
  // -1 marks a pad with no XInput user assigned.
  for (JoypadRecord& pad : Input.Joypads) pad.XInputUser = -1;
  Input.StartingUp = 1;

  // -1 comes only from a failed keyboard event, with everything already released, so the next call
  // starts over from a cleared state.
  if (Input.WinmmOnly == 0 && StartDirectInput() != 0) {
    Input.StartingUp = 0;
    return -1;
  }
  // Also reached when CreateDirectInput has just set WinmmOnly. Input.DirectInput then holds
  // kInputWinmmMode, which the refresh and mouse functions test.
  if (Input.WinmmOnly != 0) {
    CountWinmmJoypads();
    WriteLogText("入力関連の初期化をしました\n");
    Input.DirectInput = kInputWinmmMode;
  }

  // The default key-to-pad mapping is set only when none was kept from before.
  if (Input.KeyToPadReady == 0) SetDefaultKeyToPad();
  Input.StartingUp = 0;
  return 0;
}

int TerminateInputDevices() {
  if (!IsInputStarted()) return 0;
  // WinMM mode holds no DirectInput objects, only possibly the XInput library, so only that, the
  // marker and the pad count are cleared.
  if (Input.DirectInput == kInputWinmmMode) {
    WriteLogText("入力関連の終了処理... 完了\n");
    Input.DirectInput = nullptr;
    // The library of a DirectInput attempt that failed later is not used, but it is held.
    ReleaseXInputLibrary();
    Input.JoypadCount = 0;
    return 0;
  }
  WriteLogText("DirectInput 関連の終了処理... 完了\n");
  ReleaseDirectInput();
  return 0;
}

// ---- Keyboard ----

int RefreshKeyboardState(int pumpFirst) {
  // A nested call made during a refresh answers 0 instead of refreshing again.
  if (Input.Refreshing != 0) return 0;
  Input.Refreshing = 1;
  const int refreshed = UsesKeyboardState() ? RefreshFromKeyboardState(pumpFirst) : RefreshFromDirectInput(pumpFirst);
  Input.Refreshing = 0;
  return refreshed;
}

int ReacquireInputDevices() {
  if (!IsDirectInputInUse()) return 0;
  // Active window: joypads are taken exclusively in the foreground; otherwise shared and in the
  // background. The keyboard keeps the level it was set up with and is only reacquired.
  const K_DWORD level = IsWindowActive() != 0 ? K_DISCL_EXCLUSIVE | K_DISCL_FOREGROUND
                                              : K_DISCL_NONEXCLUSIVE | K_DISCL_BACKGROUND;
  for (int i = 0; i < Input.JoypadCount; ++i) {
    K_IDirectInputDevice7A* device = Input.Joypads[i].Device;
    if (device == nullptr) continue;
    device->Unacquire();
    device->SetCooperativeLevel(GetEngineWindowHandle(), level);
    device->Acquire();
  }
  if (Input.Keyboard != nullptr) {
    Input.Keyboard->Unacquire();
    Input.Keyboard->Acquire();
  }
  return 0;
}

int ReadMouseButtons() {
  // Keyboard-state path in WinMM mode, without a DirectInput mouse, or on Vista and later unless
  // DirectInputKeyboardOnVista is 1.
  if (Input.DirectInput == kInputWinmmMode || Input.Mouse == nullptr ||
      (WinState.OsVersionCode >= kVistaVersionCode && Input.DirectInputKeyboardOnVista != 1)) {
    RefreshKeyboardState(1);
    // Bit 0 left, bit 1 right, bit 2 middle: left and middle held give 1 | 4 = 5. After a
    // DirectInput refresh the fields are marked stale, so the keyboard state is read directly
    // below.
    if (Input.MouseButtonsValid != 0)
      return Input.MouseLeft | (Input.MouseRight << 1) | (Input.MouseMiddle << 2);
    K_BYTE state[256] = {};
    K_GetKeyboardState(state);
    return ((state[K_VK_LBUTTON] & 0x80) != 0 ? 1 : 0) | ((state[K_VK_RBUTTON] & 0x80) != 0 ? 2 : 0) |
           ((state[K_VK_MBUTTON] & 0x80) != 0 ? 4 : 0);
  }
  K_DIMOUSESTATE2 mouse{};
  if (K_FAILED(Input.Mouse->GetDeviceState(sizeof(mouse), &mouse))) {
    if (K_FAILED(Input.Mouse->Acquire()) || K_FAILED(Input.Mouse->GetDeviceState(sizeof(mouse), &mouse))) return 0;
  }
  int buttons = 0;
  // Bit i for each held button, up to eight; every successful read also adds the wheel's lZ to
  // WheelTotal.
  for (int i = 0; i < 8; ++i)
    if (mouse.rgbButtons[i] & 0x80) buttons |= 1 << i;
  Input.WheelTotal += mouse.lZ;
  return buttons;
}

int IsKeyPressed(int keyCode) {
  // Codes outside 0..kKeyStateCount-1 answer 0 without starting input.
  if (keyCode < 0 || keyCode >= kKeyStateCount) return 0;
  if (ShouldWaitWhileInactive() != 0) WaitWhileInactive();
  // The call that starts input reports 0; later calls read the refreshed table.
  if (!IsInputStarted()) {
    if (IsWindowCloseRequested() != 0) return 0;
    InitializeInputDevices();
    return 0;
  }
  RefreshKeyboardState(1);
  return ReadKeyBit(keyCode);
}

int ReadAllKeyStates(unsigned char* keyStates) {
  if (keyStates == nullptr) return -1;
  std::memset(keyStates, 0, kKeyStateCount);
  if (ShouldWaitWhileInactive() != 0) WaitWhileInactive();
  // Starting input answers with InitializeInputDevices' result and leaves the array all zero.
  if (!IsInputStarted() && IsWindowCloseRequested() == 0) return InitializeInputDevices();
  RefreshKeyboardState(1);
  for (int code = 0; code < kKeyStateCount; ++code) keyStates[code] = static_cast<unsigned char>(ReadKeyBit(code));
  return 0;
}

int FindFirstPressedInput(int flags) {
  if (GetEngineWindowHandle() == nullptr) return -1;
  int result = 0;
  // The call that starts input answers 0 without reading anything.
  if (StartInputForQuery(&result)) return result;

  // Bit 0: the lowest pressed key code wins, so with A (0x1E) and S (0x1F) both held the answer is
  // 0x1E. Caps Lock, Kana and Kanji are never reported.
  if (flags & 1) {
    RefreshKeyboardState(1);
    for (int code = 0; code < kKeyStateCount; ++code) {
      if (code == kDikCapital || code == kDikKana || code == kDikKanji) continue;
      if (ReadKeyBit(code) != 0) return code;
    }
    if (Input.F10Flag != 0) return kDikF10;
  }
  if (flags & 2) {
    // Bit 1: pads are numbered from 1, and input on any pad answers -1 rather than a code.
    for (int pad = 1; pad <= Input.JoypadCount; ++pad)
      if (ReadJoypadInputBits(pad) != 0) return -1;
  }
  // Bit 2: a button counts only with the pointer inside the client area and the window active.
  if (flags & 4) {
    int x = 0, y = 0;
    ReadMousePosition(&x, &y);
    K_RECT client{};
    GetClientScreenRect(&client);
    double width = client.right - client.left, height = client.bottom - client.top;
    if (WinState.WindowMode == 1) {
      // The position comes in the game's units (divided by the window scale): the client size follows.
      double sx = 1, sy = 1;
      GetWindowScale(&sx, &sy);
      // An 800 by 600 client at scale 2 becomes 400 by 300, so (400, 300) still counts and (401,
      // 0) does not.
      if (sx > 0) width /= sx;
      if (sy > 0) height /= sy;
    }
    if (x >= 0 && x <= width && y >= 0 && y <= height && IsWindowActive() != 0 && ReadMouseButtons() != 0)
      return -1;
  }
  return 0;
}

// While set, FindFirstPressedInput answers kDikF10 even when no key is held.
int SetF10KeyFlag() {
  Input.F10Flag = 1;
  return 0;
}
int ClearF10KeyFlag() {
  Input.F10Flag = 0;
  return 0;
}
int SetPrivateInputFlag() {
  Input.PrivateInputFlag = 1;
  return 0;
}
int ClearPrivateInputFlag() {
  Input.PrivateInputFlag = 0;
  return 0;
}
