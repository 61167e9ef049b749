// The text clipboard of the main window. Its text comes from outside: it is read within its block and within the
// caller's buffer, and always terminated.
#include <algorithm>
#include <cstring>

#include "Library/Main/Windows/KvWindow.h"
#include "Library/Main/Windows/KvWindowState.h"

int ReadClipboardText(char* buffer, int size) {
  if (K_OpenClipboard(WinState.MainWindow) == 0) return -1;
  int result = -1;
  if (K_IsClipboardFormatAvailable(K_CF_TEXT) != 0) {
    K_HGLOBAL block = K_GetClipboardData(K_CF_TEXT);
    const K_SIZE_T blockSize = block != nullptr ? K_GlobalSize(block) : 0;
    const char* text = block != nullptr ? static_cast<const char*>(K_GlobalLock(block)) : nullptr;
    if (text != nullptr) {
      // The block need not hold a NUL: the text ends at the first one or at the block's end.
      const auto length = static_cast<K_SIZE_T>(std::find(text, text + blockSize, '\0') - text);
      if (buffer == nullptr) {
        result = length + 1 > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(length + 1);
      } else if (size > 0) {
        const K_SIZE_T copied = length < static_cast<K_SIZE_T>(size - 1) ? length : static_cast<K_SIZE_T>(size - 1);
        std::memcpy(buffer, text, copied);
        buffer[copied] = '\0';
        result = 0;
      }
      K_GlobalUnlock(block);
    }
  }
  K_CloseClipboard();
  return result;
}

int WriteClipboardText(const char* text) {
  if (text == nullptr) return 0;
  const K_SIZE_T length = std::strlen(text);
  K_HGLOBAL block = K_GlobalAlloc(K_GMEM_FIXED, length + 1);
  if (block == nullptr) return 0;
  std::memcpy(K_GlobalLock(block), text, length + 1);
  K_GlobalUnlock(block);
  bool owned = false;
  if (K_OpenClipboard(WinState.MainWindow) != 0) {
    K_EmptyClipboard();
    // The clipboard owns the block only once it took it; a refused block is ours to free.
    owned = K_SetClipboardData(K_CF_TEXT, block) != nullptr;
    K_CloseClipboard();
  }
  if (!owned) K_GlobalFree(block);
  return 0;
}
