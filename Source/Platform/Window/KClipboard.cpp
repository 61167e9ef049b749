// The clipboard (plain text, CF_TEXT, code page 932) and the global memory blocks it trades in.
//
// A block handed to SetClipboardData belongs to the clipboard from then on: the clipboard frees it when it is
// replaced or emptied. Text that another program left on the backend's clipboard arrives as UTF-8 and becomes a
// block of its own: converted a character at a time (invalid sequences and characters the code page lacks are
// dropped), cut at a whole character so that it fits in 1 MiB with its terminating NUL.
// Only one OpenClipboard is in force at a time; a second one fails until CloseClipboard.
#include <iconv.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "Platform/Kernel/KKernel.h"
#include "Platform/Window/KWindow.h"
#include "Platform/Window/KWindowInternal.h"
#include "Platform/Window/KWindowTest.h"

namespace {

constexpr std::size_t kOutsideTextLimit = 1u << 20;  // bytes, the NUL included

struct GlobalBlocks {
  std::mutex lock;
  std::map<void*, K_SIZE_T> sizes;  // live blocks: the handle is the data pointer
};

GlobalBlocks& Blocks() {
  static GlobalBlocks* blocks = new GlobalBlocks;
  return *blocks;
}

struct ClipboardState {
  std::mutex lock;
  bool open = false;
  K_HGLOBAL text = nullptr;       // owned by the clipboard
  std::string textAsWritten;      // UTF-8 of `text` as the backend was given it
  bool textFromOutside = false;
};

ClipboardState& Clipboard() {
  static ClipboardState* state = new ClipboardState;
  return *state;
}

}  // namespace

std::string KWindowCp932ToUtf8(const char* text, std::size_t size) {
  std::string out;
  iconv_t cd = iconv_open("UTF-8", "CP932");
  if (cd == reinterpret_cast<iconv_t>(-1)) return out;
  std::size_t i = 0;
  while (i < size && text[i] != '\0') {
    auto lead = static_cast<unsigned char>(text[i]);
    std::size_t len = ((lead >= 0x81 && lead <= 0x9F) || (lead >= 0xE0 && lead <= 0xFC)) && i + 1 < size ? 2 : 1;
    char in[2];
    std::memcpy(in, text + i, len);
    char converted[8];
    char* src = in;
    std::size_t srcLeft = len;
    char* dst = converted;
    std::size_t dstLeft = sizeof converted;
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    if (iconv(cd, &src, &srcLeft, &dst, &dstLeft) != static_cast<std::size_t>(-1) && srcLeft == 0)
      out.append(converted, static_cast<std::size_t>(dst - converted));
    i += len;
  }
  iconv_close(cd);
  return out;
}

namespace {

// Converts outside text and cuts it at the last whole character that leaves room for the NUL.
K_HGLOBAL MakeOutsideTextBlock(const std::string& utf8) {
  std::string bytes = KWindowUtf8ToCp932(utf8, nullptr, kOutsideTextLimit - 1);
  std::size_t keep = bytes.size();
  // A NUL inside the text would end it early for every reader: the text ends there.
  std::size_t nul = bytes.find('\0');
  if (nul != std::string::npos && nul < keep) keep = nul;
  K_HGLOBAL block = K_GlobalAlloc(K_GMEM_FIXED, keep + 1);
  if (block == nullptr) return nullptr;
  std::memcpy(block, bytes.data(), keep);
  static_cast<char*>(block)[keep] = '\0';
  return block;
}

}  // namespace

// ---- Global memory ------------------------------------------------------------------------------------------

K_HGLOBAL K_GlobalAlloc(K_UINT flags, K_SIZE_T bytes) {
  void* data = (flags & K_GMEM_ZEROINIT) != 0 ? std::calloc(bytes != 0 ? bytes : 1, 1)
                                              : std::malloc(bytes != 0 ? bytes : 1);
  if (data == nullptr) return nullptr;
  GlobalBlocks& b = Blocks();
  std::lock_guard<std::mutex> guard(b.lock);
  b.sizes[data] = bytes;
  return data;
}

void* K_GlobalLock(K_HGLOBAL block) {
  GlobalBlocks& b = Blocks();
  std::lock_guard<std::mutex> guard(b.lock);
  return b.sizes.count(block) != 0 ? block : nullptr;
}

K_BOOL K_GlobalUnlock(K_HGLOBAL) { return K_FALSE; }

K_SIZE_T K_GlobalSize(K_HGLOBAL block) {
  GlobalBlocks& b = Blocks();
  std::lock_guard<std::mutex> guard(b.lock);
  auto it = b.sizes.find(block);
  return it != b.sizes.end() ? it->second : 0;
}

K_HGLOBAL K_GlobalFree(K_HGLOBAL block) {
  if (block == nullptr) return nullptr;
  {
    GlobalBlocks& b = Blocks();
    std::lock_guard<std::mutex> guard(b.lock);
    auto it = b.sizes.find(block);
    if (it == b.sizes.end()) return block;
    b.sizes.erase(it);
  }
  std::free(block);
  return nullptr;
}

// ---- Clipboard ----------------------------------------------------------------------------------------------

K_BOOL K_OpenClipboard(K_HWND) {
  ClipboardState& c = Clipboard();
  std::lock_guard<std::mutex> guard(c.lock);
  if (c.open) return K_FALSE;
  c.open = true;
  return K_TRUE;
}

K_BOOL K_CloseClipboard() {
  ClipboardState& c = Clipboard();
  std::lock_guard<std::mutex> guard(c.lock);
  if (!c.open) return K_FALSE;
  c.open = false;
  return K_TRUE;
}

K_BOOL K_EmptyClipboard() {
  K_HGLOBAL old;
  {
    ClipboardState& c = Clipboard();
    std::lock_guard<std::mutex> guard(c.lock);
    if (!c.open) return K_FALSE;
    old = c.text;
    c.text = nullptr;
    c.textAsWritten.clear();
    c.textFromOutside = false;
  }
  K_GlobalFree(old);
  const KWindowBackend* backend = KWindowCurrentBackend();
  if (backend != nullptr && backend->WriteClipboard != nullptr) backend->WriteClipboard(std::string());
  return K_TRUE;
}

K_HGLOBAL K_SetClipboardData(K_UINT format, K_HGLOBAL block) {
  if (format != K_CF_TEXT || K_GlobalSize(block) == 0) return nullptr;
  std::string utf8 = KWindowCp932ToUtf8(static_cast<const char*>(block), K_GlobalSize(block));
  K_HGLOBAL old;
  {
    ClipboardState& c = Clipboard();
    std::lock_guard<std::mutex> guard(c.lock);
    if (!c.open) return nullptr;
    old = c.text != block ? c.text : nullptr;
    c.text = block;
    c.textAsWritten = utf8;
    c.textFromOutside = false;
  }
  K_GlobalFree(old);
  const KWindowBackend* backend = KWindowCurrentBackend();
  if (backend != nullptr && backend->WriteClipboard != nullptr) backend->WriteClipboard(utf8);
  return block;
}

K_HGLOBAL K_GetClipboardData(K_UINT format) {
  if (format != K_CF_TEXT) return nullptr;
  const KWindowBackend* backend = KWindowCurrentBackend();
  std::string outside;
  bool haveOutside = backend != nullptr && backend->ReadClipboard != nullptr && backend->ReadClipboard(&outside);
  ClipboardState& c = Clipboard();
  K_HGLOBAL old = nullptr;
  K_HGLOBAL result;
  {
    std::lock_guard<std::mutex> guard(c.lock);
    if (!c.open) return nullptr;
    // What this process wrote stays its own block until another program replaces the text.
    if (!haveOutside || (c.text != nullptr && outside == c.textAsWritten)) return c.text;
    if (outside.empty()) return c.text;
    old = c.text;
    c.text = MakeOutsideTextBlock(outside);
    c.textAsWritten = outside;
    c.textFromOutside = true;
    result = c.text;
  }
  K_GlobalFree(old);
  return result;
}

K_BOOL K_IsClipboardFormatAvailable(K_UINT format) {
  if (format != K_CF_TEXT) return K_FALSE;
  const KWindowBackend* backend = KWindowCurrentBackend();
  std::string outside;
  if (backend != nullptr && backend->ReadClipboard != nullptr && backend->ReadClipboard(&outside) &&
      !outside.empty())
    return K_TRUE;
  ClipboardState& c = Clipboard();
  std::lock_guard<std::mutex> guard(c.lock);
  return c.text != nullptr ? K_TRUE : K_FALSE;
}

void KClipboardReset() {
  K_HGLOBAL old;
  {
    ClipboardState& c = Clipboard();
    std::lock_guard<std::mutex> guard(c.lock);
    old = c.text;
    c.text = nullptr;
    c.open = false;
    c.textAsWritten.clear();
    c.textFromOutside = false;
  }
  K_GlobalFree(old);
}
