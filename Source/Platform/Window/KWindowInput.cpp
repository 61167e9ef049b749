// The translator and the input state: backend events become key, character, mouse and wheel messages and the
// sent messages that go with focus, show state, resizing, exposure, closing, drops and desktop changes.
//
// Two keyboard states are kept. The one at event time (GetAsyncKeyState) decides the message kind and the
// context bits of lParam; the one that GetKeyboardState reads follows the input messages the program has
// retrieved, as a program that reads it after each message expects.
//
// Dependencies: the window manager (KWindowManager.cpp), the display share, the drop files, iconv.
#include <iconv.h>

#include <cstring>
#include <mutex>
#include <string>

#include "Platform/Window/KWindow.h"
#include "Platform/Window/KWindowInternal.h"
#include "Platform/Window/KWindowTest.h"

namespace {

// Handles of the one system cursor and the one application icon.
K_HCURSOR const kArrowCursor = reinterpret_cast<K_HCURSOR>(static_cast<std::uintptr_t>(0x7F00));
K_HICON const kApplicationIcon = reinterpret_cast<K_HICON>(static_cast<std::uintptr_t>(0x7F10));

constexpr K_BYTE kScanLeftShift = 0x2A;
constexpr K_BYTE kScanRightShift = 0x36;

struct InputState {
  std::mutex lock;
  K_BYTE async[256] = {};
  K_BYTE retrieved[256] = {};
  K_POINT cursorScreen{};
  int displayCount = 0;
  K_HCURSOR cursor = kArrowCursor;
  bool shownToBackend = true;
  bool clipped = false;
  K_RECT clip{};
};

InputState& Input() {
  static InputState* state = new InputState;
  return *state;
}

K_BYTE GenericKey(K_BYTE vk) {
  switch (vk) {
    case K_VK_LSHIFT:
    case K_VK_RSHIFT: return K_VK_SHIFT;
    case K_VK_LCONTROL:
    case K_VK_RCONTROL: return K_VK_CONTROL;
    case K_VK_LMENU:
    case K_VK_RMENU: return K_VK_MENU;
    default: return vk;
  }
}

bool IsToggleKey(K_BYTE vk) { return vk == K_VK_CAPITAL || vk == K_VK_NUMLOCK || vk == K_VK_SCROLL; }

// Sets or clears the down bit of a key, keeping the generic Shift/Ctrl/Alt entry as the union of both sides.
void SetKeyDown(K_BYTE* keys, K_BYTE vk, bool down, bool firstPress) {
  if (down) {
    if (firstPress && IsToggleKey(vk)) keys[vk] ^= 1;
    keys[vk] |= 0x80;
  } else {
    keys[vk] &= static_cast<K_BYTE>(~0x80);
  }
  K_BYTE generic = GenericKey(vk);
  if (generic != vk) {
    K_BYTE left = generic == K_VK_SHIFT ? K_VK_LSHIFT : generic == K_VK_CONTROL ? K_VK_LCONTROL : K_VK_LMENU;
    bool any = ((keys[left] | keys[left + 1]) & 0x80) != 0;
    keys[generic] = static_cast<K_BYTE>((keys[generic] & ~0x80) | (any ? 0x80 : 0));
  }
}

K_BYTE ButtonKey(int button) { return button == 1 ? K_VK_RBUTTON : button == 2 ? K_VK_MBUTTON : K_VK_LBUTTON; }

K_WPARAM MouseKeyFlags(const K_BYTE* keys) {
  K_WPARAM flags = 0;
  if (keys[K_VK_LBUTTON] & 0x80) flags |= K_MK_LBUTTON;
  if (keys[K_VK_RBUTTON] & 0x80) flags |= K_MK_RBUTTON;
  if (keys[K_VK_MBUTTON] & 0x80) flags |= K_MK_MBUTTON;
  if (keys[K_VK_SHIFT] & 0x80) flags |= K_MK_SHIFT;
  if (keys[K_VK_CONTROL] & 0x80) flags |= K_MK_CONTROL;
  return flags;
}

void UpdateBackendCursor() {
  InputState& s = Input();
  bool visible;
  {
    std::lock_guard<std::mutex> guard(s.lock);
    visible = s.displayCount >= 0 && s.cursor != nullptr;
    if (visible == s.shownToBackend) return;
    s.shownToBackend = visible;
  }
  const KWindowBackend* backend = KWindowCurrentBackend();
  if (backend != nullptr && backend->CursorVisible != nullptr) backend->CursorVisible(visible);
}

// Keys go to the window with the focus; a backend that names another window is overruled.
K_HWND KeyTarget(K_HWND eventWindow) {
  K_HWND focus = K_GetFocus();
  return focus != nullptr ? focus : eventWindow;
}

void TranslateKey(const KWindowEvent& e) {
  InputState& s = Input();
  K_BYTE vk = e.virtualKey;
  K_BYTE generic = GenericKey(vk);
  K_BYTE scan = e.scanCode;
  if (scan == 0 && generic == K_VK_SHIFT) scan = vk == K_VK_RSHIFT ? kScanRightShift : kScanLeftShift;
  if (scan == 0 && generic == K_VK_CONTROL) scan = 0x1D;
  if (scan == 0 && generic == K_VK_MENU) scan = 0x38;
  bool extended = e.extended || vk == K_VK_RCONTROL || vk == K_VK_RMENU;
  K_LPARAM lParam;
  K_UINT message;
  K_POINT point;
  {
    std::lock_guard<std::mutex> guard(s.lock);
    bool wasDown = (s.async[vk] & 0x80) != 0;
    SetKeyDown(s.async, vk, e.down, !wasDown);
    bool alt = (s.async[K_VK_MENU] & 0x80) != 0;
    bool ctrl = (s.async[K_VK_CONTROL] & 0x80) != 0;
    bool system = (alt && !ctrl) || generic == K_VK_F10 || (generic == K_VK_MENU && !ctrl);
    if (e.down) message = system ? K_WM_SYSKEYDOWN : K_WM_KEYDOWN;
    else message = system ? K_WM_SYSKEYUP : K_WM_KEYUP;
    K_DWORD bits = 1u | (static_cast<K_DWORD>(scan) << 16) | (extended ? 1u << 24 : 0u) | (alt ? 1u << 29 : 0u) |
                   (wasDown || !e.down ? 1u << 30 : 0u) | (e.down ? 0u : 1u << 31);
    lParam = static_cast<K_LPARAM>(bits);
    point = s.cursorScreen;
  }
  KWindowQueueInput(KeyTarget(e.window), message, generic, lParam, point);
}

void TranslateText(const KWindowEvent& e) {
  bool complete = true;
  std::string bytes = KWindowUtf8ToCp932(e.text, &complete);
  K_POINT point;
  {
    InputState& s = Input();
    std::lock_guard<std::mutex> guard(s.lock);
    point = s.cursorScreen;
  }
  K_HWND target = KeyTarget(e.window);
  // One WM_CHAR per code-page byte, lead byte first.
  for (unsigned char byte : bytes) KWindowQueueInput(target, K_WM_CHAR, byte, 1, point);
}

void TranslateMouse(const KWindowEvent& e) {
  InputState& s = Input();
  K_POINT screen{e.x, e.y};
  K_ClientToScreen(e.window, &screen);
  K_UINT message = K_WM_MOUSEMOVE;
  K_WPARAM flags;
  {
    std::lock_guard<std::mutex> guard(s.lock);
    s.cursorScreen = screen;
    if (e.kind == KWindowEvent::Kind::MouseButton) {
      SetKeyDown(s.async, ButtonKey(e.button), e.down, true);
      static constexpr K_UINT downs[3] = {K_WM_LBUTTONDOWN, K_WM_RBUTTONDOWN, K_WM_MBUTTONDOWN};
      static constexpr K_UINT ups[3] = {K_WM_LBUTTONUP, K_WM_RBUTTONUP, K_WM_MBUTTONUP};
      int b = e.button >= 0 && e.button <= 2 ? e.button : 0;
      message = e.down ? downs[b] : ups[b];
    }
    flags = MouseKeyFlags(s.async);
  }
  KWindowQueueInput(e.window, message, flags, K_MAKELPARAM(e.x, e.y), screen);
}

void TranslateWheel(const KWindowEvent& e) {
  InputState& s = Input();
  K_POINT screen{e.x, e.y};
  K_ClientToScreen(e.window, &screen);
  K_WPARAM flags;
  {
    std::lock_guard<std::mutex> guard(s.lock);
    s.cursorScreen = screen;
    flags = MouseKeyFlags(s.async);
  }
  // The high word carries whole detents of WHEEL_DELTA; lParam holds screen coordinates.
  auto delta = static_cast<K_WORD>(static_cast<std::int16_t>(e.wheelSteps * K_WHEEL_DELTA));
  K_WPARAM wParam = (static_cast<K_WPARAM>(delta) << 16) | (flags & 0xFFFF);
  KWindowQueueInput(KeyTarget(e.window), e.horizontal ? K_WM_MOUSEHWHEEL : K_WM_MOUSEWHEEL, wParam,
                    K_MAKELPARAM(screen.x, screen.y), screen);
}

}  // namespace

void KWindowTranslateEvent(const KWindowEvent& e) {
  using Kind = KWindowEvent::Kind;
  switch (e.kind) {
    case Kind::Key: TranslateKey(e); break;
    case Kind::Text: TranslateText(e); break;
    case Kind::MouseMove:
    case Kind::MouseButton: TranslateMouse(e); break;
    case Kind::Wheel: TranslateWheel(e); break;
    case Kind::Focus:
      if (e.down) {
        // A minimised window that gets the focus back is restored first, as choosing it on the task bar does:
        // without a window manager nothing else would ever restore it.
        KWindowInfo info;
        if (KWindowQueryInfo(e.window, &info) && info.minimized) K_ShowWindow(e.window, K_SW_RESTORE);
        KWindowActivate(e.window);
      } else if (KWindowActive() == e.window) {
        KWindowActivate(nullptr);
      }
      break;
    case Kind::ShowState: KWindowSetShowKind(e.window, e.showState); break;
    case Kind::UserResize: KWindowUserResize(e.window, e.x, e.y); break;
    case Kind::Expose: KWindowInvalidateAll(e.window); break;
    case Kind::Close: KWindowSendInternal(e.window, K_WM_SYSCOMMAND, K_SC_CLOSE, 0); break;
    case Kind::Drop: {
      if (!KWindowAcceptsFiles(e.window)) break;
      K_HDROP drop = KWindowMakeDrop(e.files, K_POINT{e.x, e.y});
      if (drop != nullptr && !K_PostMessageA(e.window, K_WM_DROPFILES, reinterpret_cast<K_WPARAM>(drop), 0))
        K_DragFinish(drop);
      break;
    }
    case Kind::DesktopChange: KDisplaySetDesktopFromBackend(e.x, e.y); break;
  }
}

bool KWindowIsMouseMessage(K_UINT message) { return message >= K_WM_MOUSEFIRST && message <= K_WM_MOUSELAST; }

void KWindowInputRetrieved(const K_MSG& msg) {
  InputState& s = Input();
  std::lock_guard<std::mutex> guard(s.lock);
  auto lp = static_cast<K_DWORD>(msg.lParam);
  switch (msg.message) {
    case K_WM_KEYDOWN:
    case K_WM_SYSKEYDOWN:
    case K_WM_KEYUP:
    case K_WM_SYSKEYUP: {
      bool down = msg.message == K_WM_KEYDOWN || msg.message == K_WM_SYSKEYDOWN;
      auto vk = static_cast<K_BYTE>(msg.wParam);
      bool extended = (lp & (1u << 24)) != 0;
      K_BYTE scan = static_cast<K_BYTE>(lp >> 16);
      if (vk == K_VK_SHIFT) vk = scan == kScanRightShift ? K_VK_RSHIFT : K_VK_LSHIFT;
      else if (vk == K_VK_CONTROL) vk = extended ? K_VK_RCONTROL : K_VK_LCONTROL;
      else if (vk == K_VK_MENU) vk = extended ? K_VK_RMENU : K_VK_LMENU;
      bool repeat = (lp & (1u << 30)) != 0;
      SetKeyDown(s.retrieved, vk, down, !repeat);
      break;
    }
    case K_WM_LBUTTONDOWN: s.retrieved[K_VK_LBUTTON] |= 0x80; break;
    case K_WM_LBUTTONUP: s.retrieved[K_VK_LBUTTON] &= 0x7F; break;
    case K_WM_RBUTTONDOWN: s.retrieved[K_VK_RBUTTON] |= 0x80; break;
    case K_WM_RBUTTONUP: s.retrieved[K_VK_RBUTTON] &= 0x7F; break;
    case K_WM_MBUTTONDOWN: s.retrieved[K_VK_MBUTTON] |= 0x80; break;
    case K_WM_MBUTTONUP: s.retrieved[K_VK_MBUTTON] &= 0x7F; break;
    default: break;
  }
}

void KWindowInputReset() {
  InputState& s = Input();
  std::lock_guard<std::mutex> guard(s.lock);
  std::memset(s.async, 0, sizeof s.async);
  std::memset(s.retrieved, 0, sizeof s.retrieved);
  s.cursorScreen = K_POINT{};
  s.clipped = false;
}

void KWindowCursorReset() {
  InputState& s = Input();
  std::lock_guard<std::mutex> guard(s.lock);
  s.displayCount = 0;
  s.cursor = kArrowCursor;
  s.shownToBackend = true;
}

// Typed text comes as text events, so only the keys that type no text make characters here.
K_BOOL K_TranslateMessage(const K_MSG* msg) {
  if (msg == nullptr) return K_FALSE;
  if (msg->message != K_WM_KEYDOWN && msg->message != K_WM_SYSKEYDOWN && msg->message != K_WM_KEYUP &&
      msg->message != K_WM_SYSKEYUP)
    return K_FALSE;
  K_WPARAM ch = 0;
  K_UINT kind = K_WM_CHAR;
  if (msg->message == K_WM_KEYDOWN) {
    bool ctrl;
    {
      InputState& s = Input();
      std::lock_guard<std::mutex> guard(s.lock);
      ctrl = (s.retrieved[K_VK_CONTROL] & 0x80) != 0;
    }
    switch (msg->wParam) {
      case K_VK_RETURN: ch = 13; break;
      case K_VK_BACK: ch = 8; break;
      case K_VK_TAB: ch = 9; break;
      case K_VK_ESCAPE: ch = 27; break;
      default:
        if (ctrl && msg->wParam >= 'A' && msg->wParam <= 'Z') ch = msg->wParam - 'A' + 1;
        break;
    }
  } else if (msg->message == K_WM_SYSKEYDOWN && msg->wParam == K_VK_RETURN) {
    ch = 13;
    kind = K_WM_SYSCHAR;
  }
  if (ch != 0) KWindowQueueTranslated(K_MSG{msg->hwnd, kind, ch, msg->lParam, msg->time, msg->pt});
  return K_TRUE;
}

K_BOOL K_GetKeyboardState(K_BYTE* state256) {
  if (state256 == nullptr) return K_FALSE;
  InputState& s = Input();
  std::lock_guard<std::mutex> guard(s.lock);
  std::memcpy(state256, s.retrieved, 256);
  return K_TRUE;
}

K_SHORT K_GetKeyState(int virtualKey) {
  if (virtualKey < 0 || virtualKey > 255) return 0;
  InputState& s = Input();
  std::lock_guard<std::mutex> guard(s.lock);
  K_BYTE b = s.retrieved[virtualKey];
  return static_cast<K_SHORT>(((b & 0x80) != 0 ? 0x8000 : 0) | (b & 1));
}

K_SHORT K_GetAsyncKeyState(int virtualKey) {
  if (virtualKey < 0 || virtualKey > 255) return 0;
  InputState& s = Input();
  std::lock_guard<std::mutex> guard(s.lock);
  return static_cast<K_SHORT>((s.async[virtualKey] & 0x80) != 0 ? 0x8000 : 0);
}

// ---- Cursor -------------------------------------------------------------------------------------------------

K_HCURSOR K_LoadCursorA(K_HINSTANCE instance, const char* name) {
  // Only the system's cursors exist (all drawn as the arrow); a program's own cursor resources do not.
  if (instance != nullptr) return nullptr;
  return reinterpret_cast<std::uintptr_t>(name) < 0x10000 ? kArrowCursor : nullptr;
}

K_HICON K_LoadIconA(K_HINSTANCE, const char*) { return kApplicationIcon; }

K_HCURSOR K_SetCursor(K_HCURSOR cursor) {
  K_HCURSOR previous;
  {
    InputState& s = Input();
    std::lock_guard<std::mutex> guard(s.lock);
    previous = s.cursor;
    s.cursor = cursor;
  }
  UpdateBackendCursor();
  return previous;
}

K_HCURSOR K_GetCursor() {
  InputState& s = Input();
  std::lock_guard<std::mutex> guard(s.lock);
  return s.cursor;
}

int K_ShowCursor(K_BOOL show) {
  int count;
  {
    InputState& s = Input();
    std::lock_guard<std::mutex> guard(s.lock);
    s.displayCount += show ? 1 : -1;
    count = s.displayCount;
  }
  UpdateBackendCursor();
  return count;
}

K_BOOL K_GetCursorPos(K_POINT* point) {
  if (point == nullptr) return K_FALSE;
  InputState& s = Input();
  std::lock_guard<std::mutex> guard(s.lock);
  *point = s.cursorScreen;
  return K_TRUE;
}

K_BOOL K_SetCursorPos(int x, int y) {
  InputState& s = Input();
  std::lock_guard<std::mutex> guard(s.lock);
  s.cursorScreen = K_POINT{x, y};
  return K_TRUE;
}

K_BOOL K_ClipCursor(const K_RECT* rect) {
  InputState& s = Input();
  std::lock_guard<std::mutex> guard(s.lock);
  s.clipped = rect != nullptr;
  if (rect != nullptr) s.clip = *rect;
  return K_TRUE;
}

// ---- Text at the edge ---------------------------------------------------------------------------------------

// Converts one character at a time, so that a character code page 932 lacks, or a broken UTF-8 sequence, is
// dropped alone and the rest of the text survives. Stops before the first character that would pass maxBytes.
std::string KWindowUtf8ToCp932(const std::string& utf8, bool* complete, std::size_t maxBytes) {
  std::string out;
  bool ok = true;
  iconv_t cd = iconv_open("CP932", "UTF-8");
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    if (complete != nullptr) *complete = false;
    return out;
  }
  std::size_t i = 0;
  while (i < utf8.size()) {
    auto lead = static_cast<unsigned char>(utf8[i]);
    std::size_t len = lead < 0x80 ? 1 : (lead & 0xE0) == 0xC0 ? 2 : (lead & 0xF0) == 0xE0 ? 3 : (lead & 0xF8) == 0xF0 ? 4 : 0;
    bool wellFormed = len != 0 && len <= utf8.size() - i;
    for (std::size_t k = 1; wellFormed && k < len; ++k)
      wellFormed = (static_cast<unsigned char>(utf8[i + k]) & 0xC0) == 0x80;
    if (!wellFormed) {  // a broken sequence loses its first byte only
      ok = false;
      ++i;
      continue;
    }
    char in[4];
    std::memcpy(in, utf8.data() + i, len);
    char converted[8];
    char* src = in;
    std::size_t srcLeft = len;
    char* dst = converted;
    std::size_t dstLeft = sizeof converted;
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    if (iconv(cd, &src, &srcLeft, &dst, &dstLeft) == static_cast<std::size_t>(-1) || srcLeft != 0) {
      ok = false;  // a character the code page lacks
      i += len;
      continue;
    }
    auto produced = static_cast<std::size_t>(dst - converted);
    if (produced > maxBytes - out.size()) break;  // the next character would not fit whole
    out.append(converted, produced);
    i += len;
  }
  iconv_close(cd);
  if (complete != nullptr) *complete = ok;
  return out;
}
