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
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "Platform/Ime/KImmInternal.h"
#include "Platform/Window/KWindow.h"
#include "Platform/Window/KWindowInternal.h"
#include "Platform/Window/KWindowTest.h"

namespace {

// Handles of the one system cursor and the one application icon.
K_HCURSOR const kArrowCursor = reinterpret_cast<K_HCURSOR>(static_cast<std::uintptr_t>(0x7F00));
// Handed out by K_LoadIconA for every request, whatever instance or name it is given.
K_HICON const kApplicationIcon = reinterpret_cast<K_HICON>(static_cast<std::uintptr_t>(0x7F10));

// Scan codes given to Shift events that arrive without one. Shift carries no extended bit, so
// KWindowInputRetrieved tells the two Shift keys apart by reading the right one back from lParam.
constexpr K_BYTE kScanLeftShift = 0x2A;
constexpr K_BYTE kScanRightShift = 0x36;

// One mutex guards every field. Each function holds it only for its read or update and releases it
// before calling a backend, queueing a message or notifying listeners.
struct InputState {
  std::mutex lock;
  // Key states at event time, indexed by virtual key. Bit 0x80 means down; bit 1 is the toggle
  // state that SetKeyDown keeps for CapsLock, NumLock and ScrollLock. Key events and mouse buttons
  // update it.
  K_BYTE async[256] = {};
  // Indexed by the code KWindowDikFromVirtualKey returns: 0x80 while down, 0 when up.
  // ForgetRawKeys clears it when the process loses activation.
  K_BYTE dik[256] = {};  // the devices' keyboard
  // Movement in screen pixels and wheel in WHEEL_DELTA units accumulate here across events. Only
  // KWindowInputReset sets them back to zero; readers see running totals.
  KRawMouse raw;
  // Same layout as async, but changed only by KWindowInputRetrieved. It therefore lags async until
  // the program takes the messages.
  K_BYTE retrieved[256] = {};
  K_POINT cursorScreen{};
  // ShowCursor counter: the cursor is visible while it is zero or more. It starts at 0, so a
  // single ShowCursor(FALSE) hides it and a matching TRUE shows it again.
  int displayCount = 0;
  K_HCURSOR cursor = kArrowCursor;
  // The visibility last reported to the backend, so the backend hears only changes. It starts true
  // to match a count of 0 and the arrow cursor.
  bool shownToBackend = true;
  bool clipped = false;
  K_RECT clip{};
};

// Allocated once and never deleted, so it stays usable from other objects' destructors at process
// end.
InputState& Input() {
  static InputState* state = new InputState;
  return *state;
}

struct RawListeners {
  std::mutex lock;
  std::vector<std::pair<KRawInputListener, void*>> entries;
};

// Like Input(), never deleted, so removal during process end still finds the list.
RawListeners& Listeners() {
  static RawListeners* listeners = new RawListeners;
  return *listeners;
}

// Listeners run in registration order while the list mutex is held. A listener must not add or
// remove listeners, because that would lock the same mutex again. The input lock is already
// released here, so a listener may call KWindowReadRawInput.
void NotifyRawListeners(bool keyboard) {
  RawListeners& l = Listeners();
  std::lock_guard<std::mutex> guard(l.lock);
  for (const auto& entry : l.entries) entry.first(entry.second, keyboard);
}

// Virtual key to DirectInput key code (the keyboard's scan code, 0x80 added for the extended keys).
struct DikTable {
  // Zero for every virtual key that has no code; KWindowDikFromVirtualKey returns that zero
  // unchanged.
  K_BYTE codes[256] = {};
  DikTable() {
    static constexpr char kLetters[] = {0x1E, 0x30, 0x2E, 0x20, 0x12, 0x21, 0x22, 0x23, 0x17, 0x24, 0x25, 0x26, 0x32,
                                        0x31, 0x18, 0x19, 0x10, 0x13, 0x1F, 0x14, 0x16, 0x2F, 0x11, 0x2D, 0x15, 0x2C};
    for (int i = 0; i < 26; ++i) codes['A' + i] = static_cast<K_BYTE>(kLetters[i]);
    // Digits 1 to 9 take consecutive codes and 0 comes after 9: '1' gets 0x02, '9' gets 0x0A, and
    // the next line gives '0' 0x0B.
    for (int i = 1; i <= 9; ++i) codes['0' + i] = static_cast<K_BYTE>(0x01 + i);
    codes['0'] = 0x0B;
    static constexpr K_BYTE kFunction[12] = {0x3B, 0x3C, 0x3D, 0x3E, 0x3F, 0x40, 0x41, 0x42, 0x43, 0x44, 0x57, 0x58};
    // Relies on F1 to F12 being consecutive virtual keys, as the next loop relies on NUMPAD0 to
    // NUMPAD9.
    for (int i = 0; i < 12; ++i) codes[K_VK_F1 + i] = kFunction[i];
    static constexpr K_BYTE kPad[10] = {0x52, 0x4F, 0x50, 0x51, 0x4B, 0x4C, 0x4D, 0x47, 0x48, 0x49};
    for (int i = 0; i < 10; ++i) codes[K_VK_NUMPAD0 + i] = kPad[i];
    static constexpr K_BYTE kPairs[][2] = {
        {K_VK_ESCAPE, 0x01}, {K_VK_BACK, 0x0E},    {K_VK_TAB, 0x0F},     {K_VK_RETURN, 0x1C},   {K_VK_SPACE, 0x39},
        {K_VK_LSHIFT, 0x2A}, {K_VK_RSHIFT, 0x36},  {K_VK_LCONTROL, 0x1D}, {K_VK_RCONTROL, 0x9D}, {K_VK_LMENU, 0x38},
        {K_VK_RMENU, 0xB8},  {K_VK_CAPITAL, 0x3A}, {K_VK_NUMLOCK, 0x45}, {K_VK_SCROLL, 0x46},  {K_VK_PAUSE, 0xC5},
        {K_VK_UP, 0xC8},     {K_VK_LEFT, 0xCB},    {K_VK_RIGHT, 0xCD},   {K_VK_DOWN, 0xD0},    {K_VK_HOME, 0xC7},
        {K_VK_END, 0xCF},    {K_VK_PRIOR, 0xC9},   {K_VK_NEXT, 0xD1},    {K_VK_INSERT, 0xD2},  {K_VK_DELETE, 0xD3},
        {K_VK_MULTIPLY, 0x37}, {K_VK_ADD, 0x4E},   {K_VK_SUBTRACT, 0x4A}, {K_VK_DECIMAL, 0x53}, {K_VK_DIVIDE, 0xB5},
        {K_VK_LWIN, 0xDB},   {K_VK_RWIN, 0xDC},    {K_VK_APPS, 0xDD},    {K_VK_KANA, 0x70},    {K_VK_KANJI, 0x94},
        {K_VK_CONVERT, 0x79}, {K_VK_NONCONVERT, 0x7B}, {K_VK_SNAPSHOT, 0xB7},
        {K_VK_OEM_PLUS, 0x27}, {K_VK_OEM_1, 0x92}, {K_VK_OEM_4, 0x1A},   {K_VK_OEM_6, 0x1B},   {K_VK_OEM_3, 0x91},
        {K_VK_OEM_102, 0x73}, {K_VK_OEM_COMMA, 0x33}, {K_VK_OEM_7, 0x90}, {K_VK_OEM_MINUS, 0x0C}, {K_VK_OEM_5, 0x7D},
        {K_VK_OEM_PERIOD, 0x34}, {K_VK_OEM_2, 0x35},
    };
    // Runs after the letters, digits and function keys, so a pair would override any of those
    // entries it shares.
    for (const auto& pair : kPairs) codes[pair[0]] = pair[1];
    // A plain Shift, Ctrl or Alt counts as the left one.
    codes[K_VK_SHIFT] = 0x2A;
    codes[K_VK_CONTROL] = 0x1D;
    codes[K_VK_MENU] = 0x38;
  }
};

// Folds the sided Shift, Ctrl and Alt keys into the plain one. Every other key, including the
// plain ones themselves, maps to itself.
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
  // The toggle bit flips only on a first press, so auto-repeats of a held CapsLock do not flip it
  // back and forth. Example: press gives 0x81, release 0x01, the next press 0x80.
  if (down) {
    if (firstPress && IsToggleKey(vk)) keys[vk] ^= 1;
    keys[vk] |= 0x80;
  } else {
    keys[vk] &= static_cast<K_BYTE>(~0x80);
  }
  K_BYTE generic = GenericKey(vk);
  if (generic != vk) {
    // Relies on each right-side key being the left one plus 1. Releasing RSHIFT while LSHIFT is
    // still down keeps SHIFT at 0x80. A plain SHIFT event sets its own entry directly, with no
    // union.
    K_BYTE left = generic == K_VK_SHIFT ? K_VK_LSHIFT : generic == K_VK_CONTROL ? K_VK_LCONTROL : K_VK_LMENU;
    bool any = ((keys[left] | keys[left + 1]) & 0x80) != 0;
    keys[generic] = static_cast<K_BYTE>((keys[generic] & ~0x80) | (any ? 0x80 : 0));
  }
}

// 0 is left, 1 right, 2 middle. Any other number counts as left here.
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

// Visibility needs a count of zero or more and a non-null cursor, so SetCursor(NULL) hides the
// pointer even with the count at 0. The backend is called outside the lock, and only when the
// visibility changes.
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
  // With no focus window, the window named by the event takes the key.
  K_HWND focus = K_GetFocus();
  return focus != nullptr ? focus : eventWindow;
}

void TranslateKey(const KWindowEvent& e) {
  InputState& s = Input();
  K_BYTE vk = e.virtualKey;
  K_BYTE generic = GenericKey(vk);
  K_BYTE scan = e.scanCode;
  // Fills in a scan code for a modifier event that has none, so the lParam built below always lets
  // KWindowInputRetrieved recover the side.
  if (scan == 0 && generic == K_VK_SHIFT) scan = vk == K_VK_RSHIFT ? kScanRightShift : kScanLeftShift;
  if (scan == 0 && generic == K_VK_CONTROL) scan = 0x1D;
  if (scan == 0 && generic == K_VK_MENU) scan = 0x38;
  // Right Ctrl and right Alt are always marked extended; that bit is what KWindowInputRetrieved
  // maps back to the right-side key.
  bool extended = e.extended || vk == K_VK_RCONTROL || vk == K_VK_RMENU;
  K_LPARAM lParam;
  K_UINT message;
  K_POINT point;
  {
    std::lock_guard<std::mutex> guard(s.lock);
    // Read before the update, so a repeat of a held key is told apart from its first press.
    bool wasDown = (s.async[vk] & 0x80) != 0;
    SetKeyDown(s.async, vk, e.down, !wasDown);
    // Uses the backend's own extended flag: the numpad Enter gets its separate code only when the
    // backend marks it. Keys without a code leave dik untouched.
    if (K_BYTE dik = KWindowDikFromVirtualKey(vk, e.extended)) s.dik[dik] = e.down ? 0x80 : 0;
    bool alt = (s.async[K_VK_MENU] & 0x80) != 0;
    bool ctrl = (s.async[K_VK_CONTROL] & 0x80) != 0;
    // Alt held without Ctrl, F10, or Alt itself without Ctrl makes a system key message. Alt+X
    // gives SYSKEYDOWN; Ctrl+Alt+X gives KEYDOWN.
    bool system = (alt && !ctrl) || generic == K_VK_F10 || (generic == K_VK_MENU && !ctrl);
    if (e.down) message = system ? K_WM_SYSKEYDOWN : K_WM_KEYDOWN;
    else message = system ? K_WM_SYSKEYUP : K_WM_KEYUP;
    // Repeat count 1, scan code in bits 16-23, extended in bit 24, Alt in bit 29, previous state
    // in bit 30 (repeats and every release), transition in bit 31 (releases). A first press with
    // scan 0x1E gives 0x001E0001; its release gives 0xC01E0001.
    K_DWORD bits = 1u | (static_cast<K_DWORD>(scan) << 16) | (extended ? 1u << 24 : 0u) | (alt ? 1u << 29 : 0u) |
                   (wasDown || !e.down ? 1u << 30 : 0u) | (e.down ? 0u : 1u << 31);
    lParam = static_cast<K_LPARAM>(bits);
    point = s.cursorScreen;
  }
  // wParam is the generic key, so the program sees plain Shift, Ctrl and Alt. The side travels in
  // the scan code and the extended bit.
  KWindowQueueInput(KeyTarget(e.window), message, generic, lParam, point);
  NotifyRawListeners(true);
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
    // Raw movement is measured from the last known cursor position. After K_SetCursorPos, the next
    // delta starts from the position that was set.
    s.raw.x += screen.x - s.cursorScreen.x;
    s.raw.y += screen.y - s.cursorScreen.y;
    s.cursorScreen = screen;
    if (e.kind == KWindowEvent::Kind::MouseButton) {
      SetKeyDown(s.async, ButtonKey(e.button), e.down, true);
      // A button number outside 0-2 still sets the left button in async through ButtonKey, but
      // changes no raw button.
      if (e.button >= 0 && e.button <= 2) s.raw.buttons[e.button] = e.down ? 0x80 : 0;
      static constexpr K_UINT downs[3] = {K_WM_LBUTTONDOWN, K_WM_RBUTTONDOWN, K_WM_MBUTTONDOWN};
      static constexpr K_UINT ups[3] = {K_WM_LBUTTONUP, K_WM_RBUTTONUP, K_WM_MBUTTONUP};
      int b = e.button >= 0 && e.button <= 2 ? e.button : 0;
      message = e.down ? downs[b] : ups[b];
    }
    // Read after the button update, so a down message includes its own button in wParam and an up
    // message leaves it out.
    flags = MouseKeyFlags(s.async);
  }
  // Mouse messages go to the event's window, not to the focus, with client coordinates in lParam.
  KWindowQueueInput(e.window, message, flags, K_MAKELPARAM(e.x, e.y), screen);
  NotifyRawListeners(false);
}

void TranslateWheel(const KWindowEvent& e) {
  InputState& s = Input();
  K_POINT screen{e.x, e.y};
  K_ClientToScreen(e.window, &screen);
  K_WPARAM flags;
  {
    std::lock_guard<std::mutex> guard(s.lock);
    s.raw.x += screen.x - s.cursorScreen.x;
    s.raw.y += screen.y - s.cursorScreen.y;
    s.raw.wheel += static_cast<long long>(e.wheelSteps) * K_WHEEL_DELTA;
    s.cursorScreen = screen;
    flags = MouseKeyFlags(s.async);
  }
  // The high word carries whole detents of WHEEL_DELTA; lParam holds screen coordinates.
  auto delta = static_cast<K_WORD>(static_cast<std::int16_t>(e.wheelSteps * K_WHEEL_DELTA));
  K_WPARAM wParam = (static_cast<K_WPARAM>(delta) << 16) | (flags & 0xFFFF);
  // Unlike buttons, wheel messages follow the focus, as keys do.
  KWindowQueueInput(KeyTarget(e.window), e.horizontal ? K_WM_MOUSEHWHEEL : K_WM_MOUSEWHEEL, wParam,
                    K_MAKELPARAM(screen.x, screen.y), screen);
  NotifyRawListeners(false);
}

// The process lost the activation: keys let go while it is away never reach it, so none stays down.
void ForgetRawKeys() {
  // Does nothing while any window of the process is still active. async and retrieved are kept
  // either way, so GetKeyState still answers.
  if (KWindowActive() != nullptr) return;
  InputState& s = Input();
  std::lock_guard<std::mutex> guard(s.lock);
  std::memset(s.dik, 0, sizeof s.dik);
  std::memset(s.raw.buttons, 0, sizeof s.raw.buttons);
}

}  // namespace

void KWindowTranslateEvent(const KWindowEvent& e) {
  using Kind = KWindowEvent::Kind;
  // A menu in use (or a click into a bar) takes the window's input first.
  if (KMenuTrackInput(e)) return;
  switch (e.kind) {
    case Kind::Key: TranslateKey(e); break;
    case Kind::Text:
      // Text that ends a composition is its result; other text is typed.
      if (KImmComposing()) KImmCommit(e.text);
      else TranslateText(e);
      break;
    case Kind::Composition:
      // An empty composition text cancels the composition.
      if (e.text.empty()) KImmCancel();
      else KImmCompose(e.text, e.x, e.y);
      break;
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
      // Runs after gaining focus as well, where it returns at once because a window is then
      // active.
      ForgetRawKeys();
      break;
    case Kind::ShowState: KWindowSetShowKind(e.window, e.showState); break;
    case Kind::UserResize: KWindowUserResize(e.window, e.x, e.y); break;
    case Kind::Expose: KWindowInvalidateAll(e.window); break;
    // Sent as a system command, so the window's own handling decides whether it closes.
    case Kind::Close: KWindowSendInternal(e.window, K_WM_SYSCOMMAND, K_SC_CLOSE, 0); break;
    case Kind::Drop: {
      // A window that does not accept files ignores drops.
      if (!KWindowAcceptsFiles(e.window)) break;
      K_HDROP drop = KWindowMakeDrop(e.files, K_POINT{e.x, e.y});
      // The drop is released here only when posting fails; once posted, it is left for the
      // receiver to release.
      if (drop != nullptr && !K_PostMessageA(e.window, K_WM_DROPFILES, reinterpret_cast<K_WPARAM>(drop), 0))
        K_DragFinish(drop);
      break;
    }
    case Kind::DesktopChange: KDisplaySetDesktopFromBackend(e.x, e.y); break;
  }
}

bool KWindowIsMouseMessage(K_UINT message) { return message >= K_WM_MOUSEFIRST && message <= K_WM_MOUSELAST; }

// Keeps retrieved in step with the messages the program takes. It turns the generic key back into
// the sided one using the scan code and extended bit that TranslateKey set.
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
      // Bit 30 is also set on every release; SetKeyDown ignores firstPress on release, so only
      // presses depend on it.
      bool repeat = (lp & (1u << 30)) != 0;
      SetKeyDown(s.retrieved, vk, down, !repeat);
      break;
    }
    // Buttons set only their own down bit; no generic entry is kept for them.
    case K_WM_LBUTTONDOWN: s.retrieved[K_VK_LBUTTON] |= 0x80; break;
    case K_WM_LBUTTONUP: s.retrieved[K_VK_LBUTTON] &= 0x7F; break;
    case K_WM_RBUTTONDOWN: s.retrieved[K_VK_RBUTTON] |= 0x80; break;
    case K_WM_RBUTTONUP: s.retrieved[K_VK_RBUTTON] &= 0x7F; break;
    case K_WM_MBUTTONDOWN: s.retrieved[K_VK_MBUTTON] |= 0x80; break;
    case K_WM_MBUTTONUP: s.retrieved[K_VK_MBUTTON] &= 0x7F; break;
    default: break;
  }
}

K_BYTE KWindowDikFromVirtualKey(K_BYTE virtualKey, bool extended) {
  static const DikTable table;
  // The numpad Enter gets a code of its own; every other key comes from the table, 0 for none.
  if (virtualKey == K_VK_RETURN && extended) return 0x9C;
  return table.codes[virtualKey];
}

void KWindowReadRawInput(K_BYTE* dikKeys256, KRawMouse* mouse) {
  // Decided before the lock is taken. When no window is active, keys and buttons read as up, but
  // the movement and wheel totals are still copied.
  const bool active = KWindowActive() != nullptr;
  InputState& s = Input();
  std::lock_guard<std::mutex> guard(s.lock);
  if (dikKeys256 != nullptr) {
    if (active) std::memcpy(dikKeys256, s.dik, 256);
    else std::memset(dikKeys256, 0, 256);
  }
  if (mouse != nullptr) {
    *mouse = s.raw;
    if (!active) std::memset(mouse->buttons, 0, sizeof mouse->buttons);
  }
}

// Fails only when memory runs out. A pair added twice is kept twice and called twice.
bool KWindowAddRawInputListener(KRawInputListener listener, void* context) {
  RawListeners& l = Listeners();
  std::lock_guard<std::mutex> guard(l.lock);
  try {
    l.entries.emplace_back(listener, context);
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

// Removes only the first matching pair; a duplicate needs one call per copy.
void KWindowRemoveRawInputListener(KRawInputListener listener, void* context) {
  RawListeners& l = Listeners();
  std::lock_guard<std::mutex> guard(l.lock);
  for (auto it = l.entries.begin(); it != l.entries.end(); ++it) {
    if (it->first == listener && it->second == context) {
      l.entries.erase(it);
      return;
    }
  }
}

// Clears keyboards, raw totals, the cursor position and clipping. The cursor handle and show count
// are left to KWindowCursorReset.
void KWindowInputReset() {
  InputState& s = Input();
  std::lock_guard<std::mutex> guard(s.lock);
  std::memset(s.async, 0, sizeof s.async);
  std::memset(s.dik, 0, sizeof s.dik);
  s.raw = KRawMouse{};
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
      // Reads the retrieved state, so Ctrl counts as down only once the program has taken the Ctrl
      // press.
      ctrl = (s.retrieved[K_VK_CONTROL] & 0x80) != 0;
    }
    switch (msg->wParam) {
      case K_VK_RETURN: ch = 13; break;
      case K_VK_BACK: ch = 8; break;
      case K_VK_TAB: ch = 9; break;
      case K_VK_ESCAPE: ch = 27; break;
      default:
        // Ctrl with a letter gives its control code: Ctrl+C gives 3 and Ctrl+Z gives 26.
        if (ctrl && msg->wParam >= 'A' && msg->wParam <= 'Z') ch = msg->wParam - 'A' + 1;
        break;
    }
  } else if (msg->message == K_WM_SYSKEYDOWN && msg->wParam == K_VK_RETURN) {
    ch = 13;
    kind = K_WM_SYSCHAR;
  }
  // The character message keeps the key message's window, lParam, time and point.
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
  // Bit 15 reports down, bit 0 the toggle: CapsLock pressed once and released gives 0x0001.
  return static_cast<K_SHORT>(((b & 0x80) != 0 ? 0x8000 : 0) | (b & 1));
}

K_SHORT K_GetAsyncKeyState(int virtualKey) {
  if (virtualKey < 0 || virtualKey > 255) return 0;
  InputState& s = Input();
  std::lock_guard<std::mutex> guard(s.lock);
  // Only the down bit is reported.
  return static_cast<K_SHORT>((s.async[virtualKey] & 0x80) != 0 ? 0x8000 : 0);
}

// ---- Cursor -------------------------------------------------------------------------------------------------

K_HCURSOR K_LoadCursorA(K_HINSTANCE instance, const char* name) {
  // Only the system's cursors exist (all drawn as the arrow); a program's own cursor resources do not.
  if (instance != nullptr) return nullptr;
  // Only a null instance and a name below 0x10000, an integer identifier rather than a string
  // pointer, give the arrow cursor; a string name gives null.
  return reinterpret_cast<std::uintptr_t>(name) < 0x10000 ? kArrowCursor : nullptr;
}

K_HICON K_LoadIconA(K_HINSTANCE, const char*) { return kApplicationIcon; }

// Returns the previous cursor. Passing null hides the pointer through UpdateBackendCursor.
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

// Returns the counter after the change, as ShowCursor does.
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
  // Only the stored position changes; no backend is told here.
  s.cursorScreen = K_POINT{x, y};
  return K_TRUE;
}

K_BOOL K_ClipCursor(const K_RECT* rect) {
  InputState& s = Input();
  std::lock_guard<std::mutex> guard(s.lock);
  s.clipped = rect != nullptr;
  // A null rect ends clipping but leaves the last rectangle stored.
  if (rect != nullptr) s.clip = *rect;
  return K_TRUE;
}

// ---- Text at the edge ---------------------------------------------------------------------------------------

// Converts one character at a time, so that a character code page 932 lacks, or a broken UTF-8 sequence, is
// dropped alone and the rest of the text survives. Stops before the first character that would pass maxBytes.
std::string KWindowUtf8ToCp932(const std::string& utf8, bool* complete, std::size_t maxBytes) {
  std::string out;
  bool ok = true;
  // Opened afresh on each call and closed before returning. If it cannot be opened, the result is
  // empty and complete is false.
  iconv_t cd = iconv_open("CP932", "UTF-8");
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    if (complete != nullptr) *complete = false;
    return out;
  }
  std::size_t i = 0;
  while (i < utf8.size()) {
    auto lead = static_cast<unsigned char>(utf8[i]);
    // The lead byte decides the length: below 0x80 gives 1, 110xxxxx gives 2, 1110xxxx gives 3,
    // 11110xxx gives 4. A continuation byte or 0xF8-0xFF gives 0, which marks the sequence broken.
    std::size_t len = lead < 0x80 ? 1 : (lead & 0xE0) == 0xC0 ? 2 : (lead & 0xF0) == 0xE0 ? 3 : (lead & 0xF8) == 0xF0 ? 4 : 0;
    // A sequence cut short by the end of the text is broken as well. After its lead byte is
    // dropped, each orphaned continuation byte is dropped on its own pass.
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
    // Resets the converter state before each character, so a failed character leaves nothing
    // behind for the next one.
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    if (iconv(cd, &src, &srcLeft, &dst, &dstLeft) == static_cast<std::size_t>(-1) || srcLeft != 0) {
      ok = false;  // a character the code page lacks
      i += len;
      continue;
    }
    auto produced = static_cast<std::size_t>(dst - converted);
    // out only grows when the next character fits, so the subtraction never underflows. Stopping
    // here leaves complete true unless an earlier character was dropped.
    if (produced > maxBytes - out.size()) break;  // the next character would not fit whole
    out.append(converted, produced);
    i += len;
  }
  iconv_close(cd);
  if (complete != nullptr) *complete = ok;
  return out;
}
