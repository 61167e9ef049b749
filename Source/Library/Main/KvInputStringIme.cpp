// The IME side of text input: the window's IME messages (composition, result, candidates, open state), the
// restore sequence after a reactivation and the composition limit of the active key input. The IMM functions come
// from the run-time table; every context taken is given back.
//
// The IME's texts come from outside: each read is sized by a query first and bounded by its buffer, a negative
// size reads as nothing, and a composition is cut only at a character boundary.
#include <cstring>

#include "Library/Main/KvFatalError.h"
#include "Library/Main/KvGraphicsInternal.h"
#include "Library/Main/KvInputString.h"
#include "Library/Main/KvLog.h"
#include "Library/Main/KvMemory.h"
#include "Library/Main/KvString.h"
#include "Library/Main/KvSystemReport.h"
#include "Library/Main/KvTimer.h"
#include "Library/Main/KvWinApi.h"
#include "Library/Main/Windows/KvWindow.h"
#include "Library/Main/Windows/KvWindowState.h"
#include "Platform/Ime/KImm.h"

namespace {

constexpr int kVistaVersionCode = 0x107;
constexpr K_ULONGLONG kOpenStatusPumpUs = 2000;

template <class Function>
Function Imm(K_FARPROC entry) {
  return reinterpret_cast<Function>(entry);
}

// The context of the window for the duration of one use; empty without IMM32 or a context.
class ImeContext {
 public:
  explicit ImeContext(K_HWND window) : window_(window) {
    if (WinApi.ImmGetContext != nullptr && window != nullptr)
      context_ = Imm<decltype(&K_ImmGetContext)>(WinApi.ImmGetContext)(window);
  }
  ~ImeContext() {
    if (context_ != nullptr && WinApi.ImmReleaseContext != nullptr)
      Imm<decltype(&K_ImmReleaseContext)>(WinApi.ImmReleaseContext)(window_, context_);
  }
  ImeContext(const ImeContext&) = delete;
  ImeContext& operator=(const ImeContext&) = delete;
  K_HIMC get() const { return context_; }
  explicit operator bool() const { return context_ != nullptr; }

  // The bytes of one composition string (0 when it cannot be read), at most `size`.
  int Read(K_DWORD index, void* buffer, int size) const {
    if (context_ == nullptr || WinApi.ImmGetCompositionStringA == nullptr || size <= 0) return 0;
    const K_LONG got = Imm<decltype(&K_ImmGetCompositionStringA)>(WinApi.ImmGetCompositionStringA)(
        context_, index, buffer, static_cast<K_DWORD>(size));
    return got < 0 ? 0 : got > size ? size : static_cast<int>(got);
  }
  // The size the IME reports for a string; 0 for none or an error.
  int Query(K_DWORD index) const {
    if (context_ == nullptr || WinApi.ImmGetCompositionStringA == nullptr) return 0;
    const K_LONG got =
        Imm<decltype(&K_ImmGetCompositionStringA)>(WinApi.ImmGetCompositionStringA)(context_, index, nullptr, 0);
    return got < 0 ? 0 : static_cast<int>(got);
  }

 private:
  K_HWND window_;
  K_HIMC context_ = nullptr;
};

// The longest prefix of `text` (n bytes) that ends at a character boundary and fits in `limit` bytes.
int CutAtCharacter(const char* text, int n, int limit) {
  const int charSet = GetTextCharSet();
  int end = 0;
  while (end < n) {
    const int size = IsDoubleByteLead(static_cast<unsigned char>(text[end]), charSet) != 0 && end + 1 < n ? 2 : 1;
    if (end + size > limit) break;
    end += size;
  }
  return end;
}

// Reads the composition string anew, cut at a character boundary to the 1024 bytes it holds.
void ReadComposition(const ImeContext& ime) {
  char buffer[kCompositionSize * 2] = {};
  const int got = ime.Read(K_GCS_COMPSTR, buffer, sizeof buffer - 1);
  const int kept = CutAtCharacter(buffer, got, kCompositionSize - 1);
  std::memcpy(TextInput.Composition, buffer, static_cast<size_t>(kept));
  TextInput.Composition[kept] = '\0';
}

void FreeCandidateList() {
  FreeMemory(TextInput.CandidateList);
  TextInput.CandidateList = nullptr;
  TextInput.CandidateListSize = 0;
}

void HandleComposition(K_HWND window, K_LPARAM flags) {
  const ImeContext ime(window);
  if (flags & K_GCS_COMPSTR) ReadComposition(ime);
  if (flags & K_GCS_RESULTSTR) {
    // Sized by the query: a result of any length arrives whole, as far as the ring takes it.
    const int size = ime.Query(K_GCS_RESULTSTR);
    if (size > 0) {
      char* result = static_cast<char*>(KV_ALLOC(size + 1));
      if (result != nullptr) {
        const int got = ime.Read(K_GCS_RESULTSTR, result, size);
        for (int i = 0; i < got; ++i) PushInputChar(static_cast<unsigned char>(result[i]));
        FreeMemory(result);
      }
    }
    TextInput.Composition[0] = '\0';
    ReadComposition(ime);
    FreeCandidateList();
  }
  if (flags & K_GCS_CURSORPOS) {
    const int bytes = ime.Query(K_GCS_CURSORPOS);
    const int chars = CountCharsInBytes(TextInput.Composition, bytes);
    if (chars != TextInput.CompositionCursor) FreeCandidateList();
    TextInput.CompositionCursor = chars;
  }
  if (flags & K_GCS_COMPCLAUSE) {
    const int got = ime.Read(K_GCS_COMPCLAUSE, TextInput.Clauses, sizeof TextInput.Clauses);
    TextInput.ClauseCount = got / 4;
  }
  if (flags & K_GCS_COMPATTR)
    TextInput.AttributeLength = ime.Read(K_GCS_COMPATTR, TextInput.Attributes, sizeof TextInput.Attributes);
}

void StoreCandidateList(K_HWND window) {
  const ImeContext ime(window);
  if (!ime || WinApi.ImmGetCandidateListA == nullptr) return;
  auto read = Imm<decltype(&K_ImmGetCandidateListA)>(WinApi.ImmGetCandidateListA);
  const K_DWORD size = read(ime.get(), 0, nullptr, 0);
  if (size == 0) return;
  const int bytes = size > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(size);
  TextInput.CandidateListSize = bytes;
  FreeMemory(TextInput.CandidateList);
  TextInput.CandidateList = KV_ALLOC(bytes);
  if (TextInput.CandidateList == nullptr)
    ExitWithFormattedError("漢字変換候補を保存するメモリの確保に失敗しました( 確保しようとしたサイズ %d バイト )", bytes);
  if (read(ime.get(), 0, static_cast<K_CANDIDATELIST*>(TextInput.CandidateList), size) == 0) {
    FreeCandidateList();
    WriteLogFormat("漢字変換候補の取得に失敗しました  BufSize:%d", bytes);
  }
}

void HandleOpenStatus(K_HWND window, K_UINT message, K_WPARAM wParam, K_LPARAM lParam) {
  if (TextInput.ImeNotifyGuard != 0) return;
  TextInput.ImeNotifyGuard = 1;
  K_DefWindowProcA(window, message, wParam, lParam);
  const K_ULONGLONG start = ReadMicrosecondTimer();
  while (ProcessFrameMessagesNoLock() == 0 && ReadMicrosecondTimer() - start < kOpenStatusPumpUs) {
  }
  TextInput.ImeNotifyGuard = 0;
  const ImeContext ime(window);
  if (ime && WinApi.ImmGetOpenStatus != nullptr)
    TextInput.ImeOpen = Imm<decltype(&K_ImmGetOpenStatus)>(WinApi.ImmGetOpenStatus)(ime.get()) != 0 ? 1 : 0;
}

}  // namespace

K_LRESULT HandleImeMessage(K_HWND window, K_UINT message, K_WPARAM wParam, K_LPARAM lParam) {
  TextInput.ImeUsed = 1;
  RestartCursorBlink();
  switch (message) {
    case K_WM_IME_STARTCOMPOSITION:
      TextInput.CompositionCursor = 0;
      TextInput.Composing = 1;
      if (WinState.OsVersionCode > kVistaVersionCode) TextInput.ImeOpen = 1;
      return 0;
    case K_WM_IME_ENDCOMPOSITION:
      TextInput.Composition[0] = '\0';
      TextInput.Composing = 0;
      if (WinState.OsVersionCode > kVistaVersionCode) TextInput.ImeOpen = 0;
      return 0;
    case K_WM_IME_COMPOSITION:
      HandleComposition(window, lParam);
      return 0;
    case K_WM_IME_SETCONTEXT:
      return K_DefWindowProcA(window, message, wParam, 0);
    case K_WM_IME_NOTIFY:
      switch (wParam) {
        case K_IMN_CHANGECANDIDATE:
        case K_IMN_OPENCANDIDATE:
        case K_IMN_SETCANDIDATEPOS:
          StoreCandidateList(window);
          return 0;
        case K_IMN_CLOSECANDIDATE:
          FreeCandidateList();
          return 0;
        case K_IMN_SETOPENSTATUS:
          HandleOpenStatus(window, message, wParam, lParam);
          return 0;
        default:
          return K_DefWindowProcA(window, message, wParam, lParam);
      }
    default:
      return K_DefWindowProcA(window, message, wParam, lParam);
  }
}

void RunImeRestoreSequence() {
  const int first = TextInput.ImeRestoreStep;
  if (first < 1 || first > 4) return;
  // Done before the steps: the open-state changes they make pump messages, which must not start them again.
  TextInput.ImeRestoreStep = 0;
  K_HWND window = GetEngineWindowHandle();
  const ImeContext ime(window);
  if (ime) {
    auto setOpen = Imm<decltype(&K_ImmSetOpenStatus)>(WinApi.ImmSetOpenStatus);
    for (int step = first; step <= 4; ++step) {
      switch (step) {
        case 1:
          TextInput.Composition[0] = '\0';
          std::memset(TextInput.SavedComposition, 0, sizeof TextInput.SavedComposition);
          {
            char buffer[kCompositionSize * 2] = {};
            const int got = ime.Read(K_GCS_COMPSTR, buffer, sizeof buffer - 1);
            const int kept = CutAtCharacter(buffer, got, kCompositionSize - 1);
            std::memcpy(TextInput.SavedComposition, buffer, static_cast<size_t>(kept));
          }
          if (WinApi.ImmNotifyIME != nullptr)
            Imm<decltype(&K_ImmNotifyIME)>(WinApi.ImmNotifyIME)(ime.get(), K_NI_COMPOSITIONSTR, K_CPS_CANCEL, 0);
          break;
        case 2:
          if (setOpen != nullptr) setOpen(ime.get(), K_FALSE);
          break;
        case 3:
          if (setOpen != nullptr) setOpen(ime.get(), K_TRUE);
          break;
        case 4:
          if (setOpen != nullptr) setOpen(ime.get(), K_TRUE);
          if (WinApi.ImmSetCompositionStringA != nullptr)
            Imm<decltype(&K_ImmSetCompositionStringA)>(WinApi.ImmSetCompositionStringA)(
                ime.get(), K_SCS_SETSTR, TextInput.SavedComposition,
                static_cast<K_DWORD>(std::strlen(TextInput.SavedComposition)), nullptr, 0);
          break;
      }
    }
  }
}

void LimitComposition(const KeyInputRecord& record) {
  const int c = static_cast<int>(std::strlen(TextInput.Composition));
  int limit = 65536;
  bool applies = false;
  if (TextInput.LimitCompositionToRoom != 0 && record.Length + c > record.MaxLength) {
    limit = record.MaxLength - record.Length;
    applies = true;
  }
  if (TextInput.CompositionMaximum > 0 && c > TextInput.CompositionMaximum) {
    if (TextInput.CompositionMaximum < limit) limit = TextInput.CompositionMaximum;
    applies = true;
  }
  if (!applies) return;
  const ImeContext ime(GetEngineWindowHandle());
  if (!ime) return;
  char buffer[kCompositionSize * 2] = {};
  const int got = ime.Read(K_GCS_COMPSTR, buffer, sizeof buffer - 1);
  if (got <= limit) return;
  const int kept = CutAtCharacter(buffer, got, limit < 0 ? 0 : limit);
  if (WinApi.ImmNotifyIME != nullptr)
    Imm<decltype(&K_ImmNotifyIME)>(WinApi.ImmNotifyIME)(ime.get(), K_NI_COMPOSITIONSTR, K_CPS_CANCEL, 0);
  if (WinApi.ImmSetCompositionStringA != nullptr)
    Imm<decltype(&K_ImmSetCompositionStringA)>(WinApi.ImmSetCompositionStringA)(
        ime.get(), K_SCS_SETSTR, buffer, static_cast<K_DWORD>(kept), nullptr, 0);
}
