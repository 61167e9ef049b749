// Keyboard, mouse and joypad input. Key codes are DirectInput keyboard codes (1 Escape, 57 Space, ...): the game
// sees one 256-entry key table indexed by them, refreshed at most once per millisecond tick.
#pragma once

#include "Platform/KTypes.h"

constexpr int kKeyStateCount = 256;
constexpr int kMaxJoypads = 16;
constexpr int kJoypadWithKeys = 0x1000;  // ReadJoypadInputBits: add the keyboard keys assigned to the pad

// ---- Public calls ----
int IsKeyPressed(int keyCode);                    // 1 down, 0 up (also for codes outside 0..255)
int ReadAllKeyStates(unsigned char* keyStates);   // fills 256 bytes with 1 (down) or 0 (up); 0
int FindFirstPressedInput(int flags);             // 1 keyboard, 2 joypads, 4 mouse: a key code, -1, 0 none

// ---- Input start-up, shut-down and keyboard ----
int InitializeInputDevices();        // 0, -1
int TerminateInputDevices();         // 0
int RefreshKeyboardState(int pumpFirst);  // 1 when the key table was refreshed, else 0
int ReacquireInputDevices();         // 0
int ReadMouseButtons();              // bit 0 left, bit 1 right, bit 2 middle
int SetF10KeyFlag();                 // 0
int ClearF10KeyFlag();               // 0
int SetPrivateInputFlag();           // 0
int ClearPrivateInputFlag();         // 0

// ---- Joypads ----
int SetUpJoypads();                  // 0, -1 when DirectInput is not in use
int ReleaseJoypads();                // 0, -1 when DirectInput is not in use
int RefreshJoypadState(int index);   // 0..15; 0, -1
int ReadJoypadInputBits(int pad);    // pad 1..16, plus kJoypadWithKeys; the input word
int StopJoypadVibrationNow(int pad); // 0
int RunJoypadVibrationTimers();      // 0
int ApplyVibrationState();           // 0
int CountJoypads();                  // the pads listed at input start-up

// The key-table row that maps a virtual key onto a DirectInput key code; the table ends with key 0xFFFF.
struct VirtualKeyToDikRow {
  K_WORD VirtualKey;
  K_WORD DikCode;
  K_WORD Kind;  // 1 for the arrows and every row from the numeric pad on
};
extern const VirtualKeyToDikRow kVirtualKeyToDik[];

// The WinMM axis conversion on its own: a value 0..65535, with a dead zone in 1/65536 of full deflection, to
// -1000..1000.
int ConvertWinmmAxis(K_DWORD value, int deadZone);
