// Placeholder until input lands: no key is down and no window exists; logs nothing.
#include "Library/Main/KvInput.h"

#include <cstring>

int IsKeyPressed(int) { return 0; }
int ReadAllKeyStates(unsigned char* keyStates) {
  std::memset(keyStates, 0, kKeyStateCount);
  return 0;
}
int FindFirstPressedInput(int) { return -1; }

// Calls of the application shell: input not started. Weak, so that a test program can record them.
[[gnu::weak]] int ReacquireInputDevices() { return 0; }
[[gnu::weak]] int RefreshKeyboardState(int) { return 0; }
[[gnu::weak]] int RunJoypadVibrationTimers() { return 0; }
[[gnu::weak]] int ApplyVibrationState() { return 0; }
[[gnu::weak]] int SetF10KeyFlag() { return 0; }
[[gnu::weak]] int ClearF10KeyFlag() { return 0; }
[[gnu::weak]] int SetPrivateInputFlag() { return 0; }
[[gnu::weak]] int ClearPrivateInputFlag() { return 0; }
