// Text input: the ring of typed characters that the window procedure fills and the key inputs read, and the
// IME state the window follows.
#pragma once

#include "Platform/Window/KWindow.h"

inline constexpr int kInputCharRingSize = 1025;  // holds 1024 bytes

struct TextInputState {
  unsigned char Ring[kInputCharRingSize];
  int ReadIndex;
  int WriteIndex;
  int UseIme;           // the use-IME setting
  int ImeEnabled;
  int ImeOpen;
  int ImeRestoreStep;   // 0 idle, 1..4
  int UpdateGuard;      // 1 while the key-input update runs (it may pump messages)
};

extern TextInputState TextInput;

int PushInputChar(unsigned char byte);                     // 0, -1 when the ring is full
int TakeInputChar(unsigned char out[2], int consume);      // 0 none, 1 or 2 bytes taken
int IsInputControlCode(unsigned char byte);                // 1 for the control code of an editing key
int InputCharRingHasRoom();                                // 1 when one more byte fits
int InitializeCharInput();  // engine start-up: empties the ring and the IME state, keeps the IME settings; 0

// The rest of text input (key inputs and the IME).
K_LRESULT HandleImeMessage(K_HWND window, K_UINT message, K_WPARAM wParam, K_LPARAM lParam);
int UpdateKeyInputStrings();     // 0
int DeleteAllKeyInputHandles();  // 0
