// Text input: the ring of typed characters that the window procedure fills, the key inputs that take characters
// from it once a frame and edit themselves, and the IME state the window follows.
#pragma once

#include "Platform/Window/KWindow.h"

inline constexpr int kInputCharRingSize = 1025;  // holds 1024 bytes
inline constexpr int kCompositionSize = 1025;    // 1024 bytes of text and a NUL
inline constexpr int kMaxKeyInputs = 256;
inline constexpr int kKeyInputHandleType = 9;
inline constexpr int kMaxCompositionClauses = 1024;

struct KeyInputRecord {
  int Used;
  int CheckId;
  int Ended;      // 1 once Enter or Escape finished the input
  int Cancelled;  // 1 when Escape ended it
  int Length;     // bytes
  int MaxLength;  // bytes
  int SelectionStart, SelectionEnd;  // byte positions; -1 when nothing is selected
  int View;       // a byte position, never beyond the length
  int Cursor;     // byte position
  char* Text;     // NUL-terminated, MaxLength + 1 bytes, from the engine allocator
  int CancelAllowed;
  int SingleByteOnly;
  int NumericOnly;
  int DoubleByteOnly;
};

struct TextInputState {
  unsigned char Ring[kInputCharRingSize];
  int ReadIndex;
  int WriteIndex;
  int Composing;
  int CompositionCursor;  // in characters
  char Composition[kCompositionSize];
  char SavedComposition[kCompositionSize];  // the IME restore sequence's copy
  void* CandidateList;  // the IME's CANDIDATELIST, from the engine allocator
  int CandidateListSize;
  int UseIme;           // the use-IME setting
  int KeyInputActive;
  int ImeEnabled;
  int ImeOpen;
  int LimitCompositionToRoom;  // setting
  int CompositionMaximum;      // setting, bytes; 0 none
  int ImeRestoreStep;   // 0 idle, 1..4
  void* EditBuffer;     // shared, freed when the last key input goes
  int Clauses[kMaxCompositionClauses];
  int ClauseCount;
  unsigned char Attributes[kMaxCompositionClauses];
  int AttributeLength;
  int ImeUsed;  // set by every IME message
  int Colors[18];
  int Reserved0;
  int BlinkStart;     // ms
  int BlinkInterval;  // ms
  int CursorVisible;
  int ActiveHandle;  // -1 none
  int Reserved1;
  KeyInputRecord KeyInputs[kMaxKeyInputs];
  int ImeNotifyGuard;  // 1 while IMN_SETOPENSTATUS pumps messages
  int UpdateGuard;     // 1 while the key-input update runs (it may pump messages)
  int NextCheckId;
};

extern TextInputState TextInput;

int PushInputChar(unsigned char byte);                     // 0, -1 when the ring is full
int TakeInputChar(unsigned char out[2], int consume);      // 0 none, 1 or 2 bytes taken
int IsInputControlCode(unsigned char byte);                // 1 for the control code of an editing key
int InputCharRingHasRoom();                                // 1 when one more byte fits
int CountInputCharRingRoom();                              // how many more bytes fit
int InitializeCharInput();  // engine start-up: empties the ring and the IME state, keeps the IME settings; 0
int CountCharsInBytes(const char* text, int n);  // characters starting within the first n bytes
int RestartCursorBlink();                        // 0

// Key inputs and the IME.
K_LRESULT HandleImeMessage(K_HWND window, K_UINT message, K_WPARAM wParam, K_LPARAM lParam);
int UpdateKeyInputStrings();     // 0, -1 for an invalid active handle
int DeleteKeyInputHandle(int handle);  // 0, -1
int DeleteAllKeyInputHandles();  // 0
int DeleteKeyInputSelection(KeyInputRecord* record);  // 0
// The record of a valid handle, or null.
KeyInputRecord* FindKeyInput(int handle);
// The IME parts of the per-frame update: the restore sequence and the composition limit.
void RunImeRestoreSequence();
void LimitComposition(const KeyInputRecord& record);
