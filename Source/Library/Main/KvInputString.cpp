// The input-character ring: 1025 byte slots, so that 1024 bytes fit and read == write means empty.
#include "Library/Main/KvInputString.h"

#include "Library/Main/KvString.h"
#include "Library/Main/Windows/KvWindow.h"

TextInputState TextInput;

namespace {
int Advance(int index) { return index + 1 == kInputCharRingSize ? 0 : index + 1; }
}  // namespace

int InputCharRingHasRoom() { return Advance(TextInput.WriteIndex) != TextInput.ReadIndex ? 1 : 0; }

int PushInputChar(unsigned char byte) {
  if (InputCharRingHasRoom() == 0) return -1;
  TextInput.Ring[TextInput.WriteIndex] = byte;
  TextInput.WriteIndex = Advance(TextInput.WriteIndex);
  return 0;
}

int TakeInputChar(unsigned char out[2], int consume) {
  out[0] = 0;
  out[1] = 0;
  if (TextInput.ReadIndex == TextInput.WriteIndex) return 0;
  const int start = TextInput.ReadIndex;
  out[0] = TextInput.Ring[start];
  int next = Advance(start);
  int result = 1;
  if (IsInputControlCode(out[0]) == 0 && IsDoubleByteLead(out[0], GetTextCharSet()) != 0) {
    if (next == TextInput.WriteIndex) {
      // The trail byte has not arrived yet: leave the lead byte for the next call.
      out[0] = 0;
      return 0;
    }
    out[1] = TextInput.Ring[next];
    next = Advance(next);
    result = 2;
  }
  if (consume != 0) TextInput.ReadIndex = next;
  return result;
}

int IsInputControlCode(unsigned char byte) {
  for (int i = 0; kKeyTranslationPairs[i].VirtualKey != 0; ++i) {
    if (kKeyTranslationPairs[i].ControlCode == byte) return 1;
  }
  return 0;
}

// Until key inputs and the IME land: no key input exists, IME messages take the default handling.
[[gnu::weak]] K_LRESULT HandleImeMessage(K_HWND window, K_UINT message, K_WPARAM wParam, K_LPARAM lParam) {
  return K_DefWindowProcA(window, message, wParam, lParam);
}
[[gnu::weak]] int UpdateKeyInputStrings() { return 0; }
[[gnu::weak]] int DeleteAllKeyInputHandles() { return 0; }
