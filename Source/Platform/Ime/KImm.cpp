// IMM32 over the layer's one input context: the composition an input method edits (SDL2's text-editing events on
// the SDL backend, test calls on the headless one), held in code page 932 with the cursor as a byte offset, one
// clause, and attributes that mark the input method's selection as the conversion target. The messages go to the
// window with the focus in Windows' order: WM_IME_STARTCOMPOSITION, WM_IME_COMPOSITION with the GCS flags that
// changed (the result with GCS_RESULTSTR), WM_IME_ENDCOMPOSITION; WM_IME_NOTIFY for the candidate list and the open
// state. A result can be read only while its message is being handled, so it never arrives twice; DefWindowProcA
// of that message posts its bytes as WM_CHAR, lead byte first.
//
// Input-method text is outside input: what is not valid UTF-8 or has no code page 932 form is dropped, and a
// composition is cut, at a character, to kMaxComposition bytes.
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "Platform/Ime/KImm.h"
#include "Platform/Ime/KImmInternal.h"
#include "Platform/Ime/KImmTest.h"
#include "Platform/Window/KWindowInternal.h"

namespace {

// The byte cap on composition text. The UTF-8 conversions take it as their limit, and
// K_ImmSetCompositionStringA cuts raw bytes to it.
constexpr std::size_t kMaxComposition = 4096;
// The only input-context handle handed out. Every IMM32 call below compares its context against it
// and never dereferences it.
K_HIMC const kContext = reinterpret_cast<K_HIMC>(static_cast<std::uintptr_t>(0x1C00));

// Shared by the backend, test and IMM32 sides. Every access takes lock, and every message is sent
// after the lock is released. std::mutex is not recursive, so a window procedure that calls
// K_ImmGetCompositionStringA while handling a message would otherwise deadlock.
struct ImeState {
  std::mutex lock;
  bool open = true;
  bool composing = false;
  std::string composition;  // code page 932
  K_DWORD cursor = 0;       // bytes
  // The byte range that GCS_COMPATTR marks as the conversion target. It starts at the cursor.
  K_DWORD selectionStart = 0, selectionEnd = 0;  // bytes
  std::string result;       // readable while WM_IME_COMPOSITION with GCS_RESULTSTR is handled
  std::vector<std::string> candidates;  // code page 932
};

ImeState& State() {
  // The state is allocated and never deleted, so it stays valid even during static destruction.
  static ImeState* state = new ImeState;
  return *state;
}

// Send does nothing when neither a focus window nor an active window exists.
K_HWND Target() {
  K_HWND focus = K_GetFocus();
  return focus != nullptr ? focus : K_GetActiveWindow();
}

bool Usable() { return KWindowImeEnabled() && State().open; }

// The code page 932 bytes of the first `chars` characters of UTF-8 text.
K_DWORD BytesOfChars(const std::string& utf8, int chars) {
  std::size_t i = 0;
  for (int n = 0; n < chars && i < utf8.size(); ++n) {
    ++i;
    while (i < utf8.size() && (static_cast<unsigned char>(utf8[i]) & 0xC0) == 0x80) ++i;
  }
  return static_cast<K_DWORD>(KWindowUtf8ToCp932(utf8.substr(0, i), nullptr, kMaxComposition).size());
}

// With no buffer or a zero size it returns the full size. Otherwise it copies and returns
// min(size, bufferSize): 10 bytes into a buffer of 4 gives 4.
K_LONG CopyOut(const void* data, std::size_t size, void* buffer, K_DWORD bufferSize) {
  if (buffer == nullptr || bufferSize == 0) return static_cast<K_LONG>(size);
  const std::size_t copied = size < bufferSize ? size : bufferSize;
  std::memcpy(buffer, data, copied);
  return static_cast<K_LONG>(copied);
}

void Send(K_UINT message, K_WPARAM wParam, K_LPARAM lParam) {
  if (K_HWND window = Target()) K_SendMessageA(window, message, wParam, lParam);
}

constexpr K_LPARAM kCompositionFlags = K_GCS_COMPSTR | K_GCS_COMPATTR | K_GCS_COMPCLAUSE | K_GCS_CURSORPOS;

// Ends a composition without a result; the caller holds no lock.
void CancelComposition() {
  {
    ImeState& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    // With no composition there is nothing to end, so no messages are sent.
    if (!s.composing) return;
    s.composing = false;
    s.composition.clear();
    s.cursor = s.selectionStart = s.selectionEnd = 0;
  }
  // No GCS_RESULTSTR flag is sent: the handler reads the now empty composition before
  // WM_IME_ENDCOMPOSITION.
  Send(K_WM_IME_COMPOSITION, 0, kCompositionFlags);
  Send(K_WM_IME_ENDCOMPOSITION, 0, 0);
}

}  // namespace

// ---- The backend's and tests' side ------------------------------------------------------------------------

void KImmCompose(const std::string& utf8, int cursor, int selectionLength) {
  // While the IME is disabled or closed, editing from the input method is dropped.
  if (!Usable()) return;
  const std::string text = KWindowUtf8ToCp932(utf8, nullptr, kMaxComposition);
  const K_DWORD cursorBytes = BytesOfChars(utf8, cursor < 0 ? 0 : cursor);
  // The selection ends cursor + selectionLength characters in. For "あいう" with cursor 1 and length
  // 2, it runs from byte 2 to byte 6. Negative arguments count as 0.
  const K_DWORD selectionEnd = BytesOfChars(utf8, (cursor < 0 ? 0 : cursor) + (selectionLength < 0 ? 0 : selectionLength));
  bool start = false;
  K_LPARAM flags = 0;
  {
    ImeState& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    start = !s.composing;
    s.composing = true;
    // Only the parts that changed are flagged. Repeating an identical composition sends no message
    // at all.
    if (start || text != s.composition) flags |= K_GCS_COMPSTR | K_GCS_COMPCLAUSE;
    if (start || text != s.composition || cursorBytes != s.selectionStart || selectionEnd != s.selectionEnd)
      flags |= K_GCS_COMPATTR;
    if (start || cursorBytes != s.cursor) flags |= K_GCS_CURSORPOS;
    s.composition = text;
    s.cursor = s.selectionStart = cursorBytes;
    s.selectionEnd = selectionEnd;
  }
  if (start) Send(K_WM_IME_STARTCOMPOSITION, 0, 0);
  if (flags != 0) Send(K_WM_IME_COMPOSITION, 0, flags);
}

// Without a usable input method, the text is converted anyway so it can be posted as typed bytes.
void KImmCommit(const std::string& utf8) {
  const std::string text = KWindowUtf8ToCp932(utf8, nullptr, kMaxComposition);
  if (!Usable()) {
    // Without an input method the text is typed: one WM_CHAR per byte, lead byte first.
    if (K_HWND window = Target())
      for (unsigned char byte : text) K_PostMessageA(window, K_WM_CHAR, byte, 1);
    return;
  }
  bool start = false;
  {
    ImeState& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    // A commit with no composition under way still opens with WM_IME_STARTCOMPOSITION.
    start = !s.composing;
    s.composing = true;
    s.composition.clear();
    s.cursor = s.selectionStart = s.selectionEnd = 0;
    // The result is set only for the duration of the send below.
    // K_ImmGetCompositionStringA(GCS_RESULTSTR) and KImmDefaultProcessing read it from there.
    s.result = text;
  }
  if (start) Send(K_WM_IME_STARTCOMPOSITION, 0, 0);
  // wParam carries the first result byte, or 0 for an empty result. The composition flags are
  // added because the composition was cleared.
  Send(K_WM_IME_COMPOSITION, text.empty() ? 0 : static_cast<unsigned char>(text[0]), K_GCS_RESULTSTR | kCompositionFlags);
  {
    ImeState& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    // Cleared once the handler returns, so a later WM_IME_COMPOSITION with GCS_RESULTSTR finds
    // nothing to post.
    s.result.clear();
    s.composing = false;
  }
  Send(K_WM_IME_ENDCOMPOSITION, 0, 0);
}

void KImmCancel() { CancelComposition(); }

bool KImmComposing() {
  ImeState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  return s.composing;
}

// The backend or its hook may be null; then nothing happens.
void KImmResetInputMethod() {
  const KWindowBackend* backend = KWindowCurrentBackend();
  if (backend != nullptr && backend->ResetTextInput != nullptr) backend->ResetTextInput();
}

void KImmSetCandidates(const std::vector<std::string>& utf8) {
  if (!Usable()) return;
  bool wasOpen;
  {
    ImeState& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    wasOpen = !s.candidates.empty();
    s.candidates.clear();
    for (const std::string& candidate : utf8) {
      // Each candidate is converted with a limit of 255. Candidates that convert to nothing are
      // skipped, and at most 100 are kept.
      std::string text = KWindowUtf8ToCp932(candidate, nullptr, 255);
      if (!text.empty()) s.candidates.push_back(text);
      if (s.candidates.size() == 100) break;
    }
    // A list that was empty and stays empty sends no notification.
    if (s.candidates.empty() && !wasOpen) return;
  }
  const bool nowOpen = !State().candidates.empty();
  // lParam 1 is the bit for candidate list 0, the only list K_ImmGetCandidateListA serves.
  Send(K_WM_IME_NOTIFY, nowOpen ? (wasOpen ? K_IMN_CHANGECANDIDATE : K_IMN_OPENCANDIDATE) : K_IMN_CLOSECANDIDATE, 1);
}

K_LRESULT KImmDefaultProcessing(K_HWND window, K_UINT message, K_WPARAM, K_LPARAM lParam) {
  // Only a result message gets default processing; every message returns 0.
  if (message != K_WM_IME_COMPOSITION || (lParam & K_GCS_RESULTSTR) == 0) return 0;
  std::string result;
  {
    ImeState& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    result = s.result;
  }
  // The bytes are copied under the lock but posted outside it.
  for (unsigned char byte : result) K_PostMessageA(window, K_WM_CHAR, byte, 1);
  return 0;
}

void KImmTest_Compose(const std::string& text, int cursor, int selectionLength) { KImmCompose(text, cursor, selectionLength); }
void KImmTest_Commit(const std::string& text) { KImmCommit(text); }
void KImmTest_Cancel() { KImmCancel(); }
void KImmTest_SetCandidates(const std::vector<std::string>& candidates) { KImmSetCandidates(candidates); }
// Resets the state without sending any messages.
void KImmTest_Reset() {
  ImeState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  s.open = true;
  s.composing = false;
  s.composition.clear();
  s.result.clear();
  s.candidates.clear();
  s.cursor = s.selectionStart = s.selectionEnd = 0;
}

// ---- IMM32 ------------------------------------------------------------------------------------------------

K_HIMC K_ImmGetContext(K_HWND window) {
  // Every existing window gets the same context while the IME is enabled.
  if (!K_IsWindow(window) || !KWindowImeEnabled()) return nullptr;
  return kContext;
}

// Nothing is freed. This only checks that the window exists and the handle matches.
K_BOOL K_ImmReleaseContext(K_HWND window, K_HIMC context) {
  return K_IsWindow(window) && context == kContext ? K_TRUE : K_FALSE;
}

K_BOOL K_ImmGetOpenStatus(K_HIMC context) {
  if (context != kContext) return K_FALSE;
  ImeState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  return s.open ? K_TRUE : K_FALSE;
}

K_BOOL K_ImmSetOpenStatus(K_HIMC context, K_BOOL open) {
  if (context != kContext) return K_FALSE;
  bool changed;
  {
    ImeState& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    // Any nonzero open counts as open. Setting the status it already has returns TRUE without a
    // notification.
    changed = s.open != (open != 0);
  }
  if (!changed) return K_TRUE;
  // A composition is cancelled before open is cleared, so its end messages go out while the
  // context is still open.
  if (open == 0) CancelComposition();
  {
    ImeState& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    s.open = open != 0;
  }
  Send(K_WM_IME_NOTIFY, K_IMN_SETOPENSTATUS, 0);
  return K_TRUE;
}

K_BOOL K_ImmGetConversionStatus(K_HIMC context, K_DWORD* conversion, K_DWORD* sentence) {
  if (context != kContext) return K_FALSE;
  if (conversion != nullptr) *conversion = 0x9;  // native, full shape: what a Japanese input method starts in
  if (sentence != nullptr) *sentence = 0x8;
  return K_TRUE;
}

K_BOOL K_ImmNotifyIME(K_HIMC context, K_DWORD action, K_DWORD index, K_DWORD) {
  // Only a composition cancel is handled. It ends the layer's composition and then resets the
  // backend's input method.
  if (context != kContext || action != K_NI_COMPOSITIONSTR || index != K_CPS_CANCEL) return K_FALSE;
  CancelComposition();
  KImmResetInputMethod();
  return K_TRUE;
}

K_LONG K_ImmGetCompositionStringA(K_HIMC context, K_DWORD index, void* buffer, K_DWORD size) {
  if (context != kContext) return -1;  // IMM_ERROR_GENERAL
  ImeState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  switch (index) {
    case K_GCS_COMPSTR: return CopyOut(s.composition.data(), s.composition.size(), buffer, size);
    case K_GCS_RESULTSTR: return CopyOut(s.result.data(), s.result.size(), buffer, size);
    // The cursor is returned as the value itself; the buffer is untouched.
    case K_GCS_CURSORPOS: return static_cast<K_LONG>(s.cursor);
    case K_GCS_COMPATTR: {
      // One attribute byte per composition byte. A 6-byte composition with a selection from 2 to 6
      // gives 0,0,1,1,1,1.
      std::string attributes(s.composition.size(), static_cast<char>(K_ATTR_INPUT));
      for (K_DWORD i = s.selectionStart; i < s.selectionEnd && i < attributes.size(); ++i)
        attributes[i] = static_cast<char>(K_ATTR_TARGET_CONVERTED);
      return CopyOut(attributes.data(), attributes.size(), buffer, size);
    }
    case K_GCS_COMPCLAUSE: {
      if (s.composition.empty()) return 0;
      // A single clause spanning the whole composition: two boundary DWORDs.
      const K_DWORD clause[2] = {0, static_cast<K_DWORD>(s.composition.size())};
      return CopyOut(clause, sizeof clause, buffer, size);
    }
    default: return -1;
  }
}

K_BOOL K_ImmSetCompositionStringA(K_HIMC context, K_DWORD index, const void* composition, K_DWORD compositionSize,
                                  const void*, K_DWORD) {
  if (context != kContext || index != K_SCS_SETSTR || (composition == nullptr && compositionSize != 0)) return K_FALSE;
  std::string text(static_cast<const char*>(composition), compositionSize);
  // The text is cut at its first NUL byte.
  text = text.substr(0, std::strlen(text.c_str()));
  if (text.size() > kMaxComposition) text.resize(kMaxComposition);
  bool start;
  {
    ImeState& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    start = !s.composing && !text.empty();
    // An empty text with no composition under way is accepted silently. An empty text during a
    // composition empties it but keeps composing set.
    if (text.empty() && !s.composing) return K_TRUE;
    s.composing = true;
    s.composition = text;
    // The cursor goes to the end of the text, and the selection is left empty.
    s.cursor = s.selectionStart = s.selectionEnd = static_cast<K_DWORD>(text.size());
  }
  if (start) Send(K_WM_IME_STARTCOMPOSITION, 0, 0);
  Send(K_WM_IME_COMPOSITION, 0, kCompositionFlags);
  return K_TRUE;
}

K_DWORD K_ImmGetCandidateListA(K_HIMC context, K_DWORD index, K_CANDIDATELIST* list, K_DWORD size) {
  if (context != kContext || index != 0) return 0;
  ImeState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  if (s.candidates.empty()) return 0;
  const K_DWORD count = static_cast<K_DWORD>(s.candidates.size());
  // The layout is the fixed fields, then count offsets, then NUL-terminated strings. For
  // candidates of 4 and 2 bytes, header is offsetof(dwOffset) + 8, and total adds 5 + 3.
  const K_DWORD header = static_cast<K_DWORD>(offsetof(K_CANDIDATELIST, dwOffset)) + 4 * count;
  K_DWORD total = header;
  for (const std::string& c : s.candidates) total += static_cast<K_DWORD>(c.size() + 1);
  if (list == nullptr || size == 0) return total;
  // A buffer that is too small gets nothing copied and a return of 0.
  if (size < total) return 0;
  auto* bytes = reinterpret_cast<unsigned char*>(list);
  // Selection and page start are 0, and the page size is at most 9.
  K_CANDIDATELIST head{total, 1 /* IME_CAND_READ */, count, 0, 0, count < 9 ? count : 9, {0}};
  // Only the fixed fields come from head. The offsets are written one by one below, because
  // dwOffset holds a single entry.
  std::memcpy(bytes, &head, offsetof(K_CANDIDATELIST, dwOffset));
  K_DWORD at = header;
  for (K_DWORD i = 0; i < count; ++i) {
    std::memcpy(bytes + offsetof(K_CANDIDATELIST, dwOffset) + 4 * i, &at, 4);
    std::memcpy(bytes + at, s.candidates[i].c_str(), s.candidates[i].size() + 1);
    at += static_cast<K_DWORD>(s.candidates[i].size() + 1);
  }
  return total;
}

K_DWORD K_ImmGetCandidateListCountA(K_HIMC context, K_DWORD* listCount) {
  if (context != kContext) return 0;
  // Returns the size of list 0, which is 0 when there are no candidates; listCount becomes 1 or 0
  // to match.
  const K_DWORD size = K_ImmGetCandidateListA(context, 0, nullptr, 0);
  if (listCount != nullptr) *listCount = size != 0 ? 1 : 0;
  return size;
}
