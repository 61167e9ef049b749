// Placeholder until input lands: no key is down and no window exists; logs nothing.
#include "Library/Main/KvInput.h"

#include <cstring>

int IsKeyPressed(int) { return 0; }
int ReadAllKeyStates(unsigned char* keyStates) {
  std::memset(keyStates, 0, kKeyStateCount);
  return 0;
}
int FindFirstPressedInput(int) { return -1; }
