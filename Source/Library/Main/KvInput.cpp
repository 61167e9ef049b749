// Keyboard, mouse and joypads. The game sees one 256-entry key table indexed by DirectInput key code, refreshed
// at most once per millisecond tick from the Windows keyboard state, and up to 16 pads whose axes read
// -1000..1000 whatever their source.
//
// This build runs input in WinMM mode: no DirectInput class is registered and no XInput library exists, so the
// start-up logs both attempts, falls back, and reads the keyboard and mouse buttons through GetKeyboardState and
// the pads through the WinMM joystick calls.
#include "Library/Main/KvInput.h"

#include <cstring>

#include "Library/Main/KvASyncLoad.h"
#include "Library/Main/KvLog.h"
#include "Library/Main/KvTimer.h"
#include "Library/Main/KvWinApi.h"
#include "Library/Main/Windows/KvWindow.h"
#include "Platform/Input/KJoystick.h"
#include "Platform/Window/KWindow.h"

namespace {

constexpr K_GUID kClsidDirectInput = {0x25E609E0, 0xB259, 0x11CF, {0xBF, 0xC7, 0x44, 0x45, 0x53, 0x54, 0x00, 0x00}};
constexpr K_GUID kIidDirectInput7A = {0x9A4CB684, 0x236D, 0x11D3, {0x8E, 0x9D, 0x00, 0xC0, 0x4F, 0x68, 0x44, 0xAE}};
constexpr K_GUID kClsidDirectInput8 = {0x25E609E4, 0xB259, 0x11CF, {0xBF, 0xC7, 0x44, 0x45, 0x53, 0x54, 0x00, 0x00}};
constexpr K_GUID kIidDirectInput8A = {0xBF798030, 0x483A, 0x4DA2, {0xAA, 0x99, 0x5D, 0x64, 0xED, 0x36, 0x97, 0x00}};

constexpr int kDikF10 = 0x44;
constexpr int kDikCapital = 0x3A;
constexpr int kDikKana = 0x70;
constexpr int kDikKanji = 0x94;
constexpr int kDefaultDeadZone = 22937;  // 0.35 of full deflection in 1/65536
constexpr int kKeysPerPadBit = 4;

// DirectInput-style joystick state: axes -1000..1000, POVs in hundredths of a degree (-1 centred), buttons with
// bit 7 set while pressed.
struct JoystickState {
  int lX, lY, lZ, lRx, lRy, lRz;
  int Sliders[2];
  int Pov[4];
  unsigned char Buttons[32];
};

struct JoypadRecord {
  int XInputUser;  // -1: not an XInput pad
  JoystickState State;
  int HasZAndR;
  int LastRefreshTick;
  int VibrationOn;
  int VibrationPower;
  char InstanceName[260];
  char ProductName[260];
  int DeadZone;
};

// DirectInput object value of WinMM mode: input started without DirectInput.
K_IUnknown* const kWinmmMode = reinterpret_cast<K_IUnknown*>(~static_cast<K_UINT_PTR>(0));

struct InputState {
  K_HMODULE XInputLibrary;
  int NoXInput;
  int WinmmOnly;
  int NoForceFeedback;
  int DirectInputKeyboardOnVista;
  int DirectInput8;
  K_IUnknown* DirectInput;  // null: not started; kWinmmMode: started without DirectInput
  int LastKeyboardTick;
  unsigned char Keys[kKeyStateCount];
  int KeyToPadReady;
  int KeyToPad[kMaxJoypads][32][kKeysPerPadBit];
  int MouseButtonsValid;
  unsigned char MouseLeft, MouseRight, MouseMiddle;
  int JoypadCount;
  JoypadRecord Joypads[kMaxJoypads];
  int KeyboardViaKeyState;
  int F10Flag;
  int PrivateInputFlag;
  unsigned char Refreshing;
  int StartingUp;
};

InputState Input;

bool InputStarted() { return Input.DirectInput != nullptr; }
bool DirectInputInUse() { return InputStarted() && Input.DirectInput != kWinmmMode; }

// The common prologue of the game's queries: wait for the window, then start input when nobody has asked the
// window to close. True when the caller must return `*result` at once. A failed start-up answers 0: the callers
// hand the result out as "pressed" otherwise.
bool StartInputForQuery(int* result) {
  if (ShouldWaitWhileInactive() != 0) WaitWhileInactive();
  if (InputStarted() || IsWindowCloseRequested() != 0) return false;
  InitializeInputDevices();
  *result = 0;
  return true;
}

void SetDefaultKeyToPad() {
  for (auto& pad : Input.KeyToPad)
    for (auto& entry : pad) {
      entry[0] = entry[1] = -1;
      entry[2] = entry[3] = 0;
    }
  static const int kPadOne[][2] = {{0x50, 0xD0}, {0x4B, 0xCB}, {0x4D, 0xCD}, {0x48, 0xC8}, {0x2C, -1},
                                   {0x2D, -1},   {0x2E, -1},   {0x1E, -1},   {0x1F, -1},   {0x20, -1},
                                   {0x10, -1},   {0x11, -1},   {0x01, -1},   {0x39, -1}};
  for (int bit = 0; bit < static_cast<int>(sizeof(kPadOne) / sizeof(kPadOne[0])); ++bit) {
    Input.KeyToPad[0][bit][0] = kPadOne[bit][0];
    Input.KeyToPad[0][bit][1] = kPadOne[bit][1];
  }
  Input.KeyToPadReady = 1;
}

// Tries DirectInput 7, then 8. This layer has no DirectInput interface yet: an object that a class factory
// hands out all the same cannot be initialised, so it is released and the attempt counts as failed.
bool TryCreateDirectInput(const K_GUID& classId, const K_GUID& interfaceId, bool logErrorCode) {
  void* object = nullptr;
  const K_HRESULT result =
      CreateComInstance(classId, nullptr, K_CLSCTX_INPROC_SERVER, interfaceId, &object, 0);
  if (result < 0 || object == nullptr) {
    WriteLogText("取得に失敗。");
    if (logErrorCode) {
      WriteLogText("\n");
      WriteLogFormat("エラーコード 0x%x", static_cast<unsigned>(result));
    }
    return false;
  }
  WriteLogText("成功\n");
  IncreaseLogIndent();
  WriteLogText("引き続き初期化処理... ");
  static_cast<K_IUnknown*>(object)->Release();
  WriteLogText("初期化に失敗。");
  DecreaseLogIndent();
  return false;
}

void TryDirectInput() {
  WriteLogText("DirectInput関係初期化処理\n");
  IncreaseLogIndent();
  if (Input.NoXInput == 0) {
    WriteLogText("XInput DLL の読み込み中... ");
    static const char* const kXInputLibraries[] = {"xinput1_4.dll", "xinput1_3.dll", "xinput9_1_0.dll"};
    K_HMODULE library = nullptr;
    for (const char* name : kXInputLibraries)
      if ((library = K_LoadLibraryA(name)) != nullptr) break;
    if (library == nullptr) {
      WriteLogText("失敗、XInputは使用しません\n");
    } else {
      WriteLogText("成功\n");
      Input.XInputLibrary = library;
    }
  }
  WriteLogText("DirectInput7 の取得中... ");
  if (!TryCreateDirectInput(kClsidDirectInput, kIidDirectInput7A, true)) {
    WriteLogText("DirectInput8 の取得を試みます...");
    TryCreateDirectInput(kClsidDirectInput8, kIidDirectInput8A, false);
    WriteLogText("DirectInput を使用しません。\n");
  }
  DecreaseLogIndent();
  Input.WinmmOnly = 1;
}

void CountWinmmJoypads() {
  IncreaseLogIndent();
  Input.JoypadCount = 0;
  for (int id = 0; id < kMaxJoypads; ++id) {
    K_JOYCAPSA caps{};
    if (WinApi.joyGetDevCapsA == nullptr || WinApi.joyGetDevCapsA(id, &caps, sizeof(caps)) != K_JOYERR_NOERROR)
      break;
    JoypadRecord& pad = Input.Joypads[Input.JoypadCount++];
    pad.XInputUser = -1;
    pad.HasZAndR = (caps.wCaps & K_JOYCAPS_HASZ) != 0 && (caps.wCaps & K_JOYCAPS_HASR) != 0 ? 1 : 0;
    pad.DeadZone = kDefaultDeadZone;
  }
  WriteLogFormat("パッドの数は %d 個です", Input.JoypadCount);
  DecreaseLogIndent();
}

int ReadKeyBit(int code) { return (Input.Keys[code] & 0x80) != 0 ? 1 : 0; }

}  // namespace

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
  if (InputStarted() || Input.StartingUp != 0) return 0;

  InputState kept{};
  kept.NoXInput = Input.NoXInput;
  kept.WinmmOnly = Input.WinmmOnly;
  kept.NoForceFeedback = Input.NoForceFeedback;
  kept.DirectInputKeyboardOnVista = Input.DirectInputKeyboardOnVista;
  kept.KeyToPadReady = Input.KeyToPadReady;
  std::memcpy(kept.KeyToPad, Input.KeyToPad, sizeof(kept.KeyToPad));
  Input = kept;
  Input.StartingUp = 1;

  if (Input.WinmmOnly == 0) TryDirectInput();
  CountWinmmJoypads();
  WriteLogText("入力関連の初期化をしました\n");
  Input.DirectInput = kWinmmMode;

  if (Input.KeyToPadReady == 0) SetDefaultKeyToPad();
  Input.StartingUp = 0;
  return 0;
}

int TerminateInputDevices() {
  if (!InputStarted()) return 0;
  WriteLogText("入力関連の終了処理... 完了\n");
  Input.DirectInput = nullptr;
  if (Input.XInputLibrary != nullptr) K_FreeLibrary(Input.XInputLibrary);
  Input.XInputLibrary = nullptr;
  Input.JoypadCount = 0;
  return 0;
}

// ---- Keyboard ----

int RefreshKeyboardState(int pumpFirst) {
  if (Input.Refreshing != 0) return 0;
  Input.Refreshing = 1;
  struct Guard {
    ~Guard() { Input.Refreshing = 0; }
  } guard;

  // The Windows keyboard state is the only keyboard of this build: there is never a DirectInput keyboard.
  if (IsMainThread() == 0) return 0;
  const int now = ReadMillisecondTimer();
  if (now == Input.LastKeyboardTick) return 0;
  Input.LastKeyboardTick = now;
  if (pumpFirst != 0 && ProcessFrameMessagesNoLock() != 0) return 0;

  K_BYTE state[256] = {};
  K_GetKeyboardState(state);
  std::memset(Input.Keys, 0, sizeof(Input.Keys));
  for (const VirtualKeyToDikRow* row = kVirtualKeyToDik; row->VirtualKey != 0xFFFF; ++row)
    Input.Keys[row->DikCode] = state[row->VirtualKey];
  Input.MouseLeft = (state[K_VK_LBUTTON] & 0x80) != 0 ? 1 : 0;
  Input.MouseRight = (state[K_VK_RBUTTON] & 0x80) != 0 ? 1 : 0;
  Input.MouseMiddle = (state[K_VK_MBUTTON] & 0x80) != 0 ? 1 : 0;
  Input.MouseButtonsValid = 1;
  return 1;
}

int ReacquireInputDevices() { return 0; }  // only DirectInput devices are acquired

int ReadMouseButtons() {
  RefreshKeyboardState(1);
  if (Input.MouseButtonsValid != 0)
    return Input.MouseLeft | (Input.MouseRight << 1) | (Input.MouseMiddle << 2);
  K_BYTE state[256] = {};
  K_GetKeyboardState(state);
  return ((state[K_VK_LBUTTON] & 0x80) != 0 ? 1 : 0) | ((state[K_VK_RBUTTON] & 0x80) != 0 ? 2 : 0) |
         ((state[K_VK_MBUTTON] & 0x80) != 0 ? 4 : 0);
}

int IsKeyPressed(int keyCode) {
  if (keyCode < 0 || keyCode >= kKeyStateCount) return 0;
  if (ShouldWaitWhileInactive() != 0) WaitWhileInactive();
  if (!InputStarted()) {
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
  if (!InputStarted() && IsWindowCloseRequested() == 0) return InitializeInputDevices();
  RefreshKeyboardState(1);
  for (int code = 0; code < kKeyStateCount; ++code) keyStates[code] = static_cast<unsigned char>(ReadKeyBit(code));
  return 0;
}

int FindFirstPressedInput(int flags) {
  if (GetEngineWindowHandle() == nullptr) return -1;
  int result = 0;
  if (StartInputForQuery(&result)) return result;

  if (flags & 1) {
    RefreshKeyboardState(1);
    for (int code = 0; code < kKeyStateCount; ++code) {
      if (code == kDikCapital || code == kDikKana || code == kDikKanji) continue;
      if (ReadKeyBit(code) != 0) return code;
    }
    if (Input.F10Flag != 0) return kDikF10;
  }
  if (flags & 2) {
    for (int pad = 1; pad <= Input.JoypadCount; ++pad)
      if (ReadJoypadInputBits(pad) != 0) return -1;
  }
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
      if (sx > 0) width /= sx;
      if (sy > 0) height /= sy;
    }
    if (x >= 0 && x <= width && y >= 0 && y <= height && IsWindowActive() != 0 && ReadMouseButtons() != 0)
      return -1;
  }
  return 0;
}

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

// ---- Joypads ----

int SetUpJoypads() { return DirectInputInUse() ? 0 : -1; }
int ReleaseJoypads() { return DirectInputInUse() ? 0 : -1; }
int CountJoypads() { return Input.JoypadCount; }

int ConvertWinmmAxis(K_DWORD value, int deadZone) {
  if (value == 0) return -1000;
  if (value == 32767) return 0;
  if (value >= 65535) return 1000;
  if (deadZone < 0) deadZone = 0;
  if (deadZone > 65535) deadZone = 65535;
  const unsigned d = (static_cast<unsigned>(deadZone) * 32768u) >> 16;
  const unsigned limit = 32768u - d;
  if (value < limit) return -static_cast<int>((limit - value) * 1000u / limit);
  if (value > d + 32768u) return static_cast<int>((value - d - 32768u) * 1000u / limit);
  return 0;
}

int RefreshJoypadState(int index) {
  if (index < 0 || index >= kMaxJoypads) return -1;
  JoypadRecord& pad = Input.Joypads[index];
  const int now = ReadMillisecondTimer();
  if (now == pad.LastRefreshTick) return 0;
  pad.LastRefreshTick = now;

  K_JOYINFOEX info{};
  info.dwSize = sizeof(info);
  info.dwFlags = K_JOY_RETURNALL;
  if (WinApi.joyGetPosEx == nullptr || WinApi.joyGetPosEx(static_cast<K_UINT>(index), &info) != K_JOYERR_NOERROR) {
    pad.State = JoystickState{};
    return 0;
  }
  const int dz = pad.DeadZone;
  pad.State.lX = ConvertWinmmAxis(info.dwXpos, dz);
  pad.State.lY = ConvertWinmmAxis(info.dwYpos, dz);
  pad.State.lZ = pad.HasZAndR != 0 ? ConvertWinmmAxis(info.dwZpos, dz) : 0;
  pad.State.lRz = pad.HasZAndR != 0 ? ConvertWinmmAxis(info.dwRpos, dz) : 0;
  pad.State.lRx = pad.HasZAndR != 0 ? ConvertWinmmAxis(info.dwUpos, dz) : 0;
  for (int button = 0; button < 24; ++button)
    pad.State.Buttons[button] = (info.dwButtons >> button) & 1 ? 0x80 : 0;
  return 0;
}

int ReadJoypadInputBits(int pad) {
  int result = 0;
  if (StartInputForQuery(&result)) return result;
  const int withKeys = pad & kJoypadWithKeys;
  const int number = pad & ~kJoypadWithKeys;
  if (number < 0 || number > kMaxJoypads) return 0;
  const int index = number - 1;
  if (withKeys == 0 && Input.JoypadCount > 0 && index >= Input.JoypadCount) return 0;

  int bits = 0;
  if (index >= 0 && index < Input.JoypadCount) {
    RefreshJoypadState(index);
    const JoystickState& state = Input.Joypads[index].State;
    if (state.lX < 0) bits |= 1 << 1;
    if (state.lX > 0) bits |= 1 << 2;
    if (state.lY < 0) bits |= 1 << 3;
    if (state.lY > 0) bits |= 1 << 0;
    for (int button = 0; button < 24; ++button)
      if (state.Buttons[button] & 0x80) bits |= 1 << (button + 4);
  }
  if (withKeys != 0) {
    RefreshKeyboardState(1);
    const auto& entries = Input.KeyToPad[index < 0 ? 0 : index];
    for (int bit = 0; bit < 32; ++bit)
      for (int code : entries[bit])
        if (code > 0 && code < kKeyStateCount && ReadKeyBit(code) != 0) {
          bits |= static_cast<int>(1u << bit);
          break;
        }
  }
  return bits;
}

// Vibration runs on XInput and DirectInput pads only; WinMM pads have no motors.
int StopJoypadVibrationNow(int pad) {
  int result = 0;
  if (StartInputForQuery(&result)) return result;
  (void)pad;
  return 0;
}
int RunJoypadVibrationTimers() { return 0; }
int ApplyVibrationState() { return 0; }
