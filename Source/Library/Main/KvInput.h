// Keyboard, mouse and joypad queries. Key codes are DirectInput keyboard codes (1 Escape, 57 Space, ...).
#pragma once

constexpr int kKeyStateCount = 256;

int IsKeyPressed(int keyCode);                    // 1 down, 0 up
int ReadAllKeyStates(unsigned char* keyStates);   // fills 256 bytes with 1 (down) or 0 (up); 0
int FindFirstPressedInput(int flags);             // 1 keyboard, 2 joypads, 4 mouse: a key code, -1, 0 none

// ---- Calls of the application shell ----
int ReacquireInputDevices();     // 0
int RefreshKeyboardState(int);   // 0
int RunJoypadVibrationTimers();  // 0
int ApplyVibrationState();       // 0
int SetF10KeyFlag();             // 0
int ClearF10KeyFlag();           // 0
int SetPrivateInputFlag();       // 0
int ClearPrivateInputFlag();     // 0
