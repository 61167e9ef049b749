// The layer's window manager: classes, windows, per-thread message queues, geometry, activation, show states,
// painting state and timers, with Windows' delivery rules.
//
// Delivery: a message sent to a window of the calling thread reaches its procedure at once; one sent to another
// thread's window waits in that thread's sent list, which PeekMessageA empties before it looks at anything else.
// PeekMessageA then returns, in this order: messages made by TranslateMessage, posted messages, input, WM_QUIT,
// WM_PAINT of an invalid window and WM_TIMER of a due timer.
//
// Locking: one lock guards the whole state. No window procedure, TIMERPROC or backend input path runs while it is
// held: every function collects what it needs under the lock, lets it go, then calls out. The family's locks are
// taken in one order (see KWindowInternal.h): the start lock, the backend's lock, this lock, the display's lock.
// So the backend is started, and the desktop asked for, before this lock is taken, and no backend call is made
// under it.
//
// Dependencies: the backend table (Headless/, Sdl/), the family's clock, the display share (virtual screen).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <unistd.h>

#include "Platform/Kernel/KKernel.h"
#include "Platform/Process/KProcess.h"
#include "Platform/Window/KWindow.h"
#include "Platform/Ime/KImmInternal.h"
#include "Platform/Ime/KImmTest.h"
#include "Platform/Window/KWindowInternal.h"
#include "Platform/Window/KWindowTest.h"

namespace {

// Frame sizes in pixels that FrameInsets adds around the client area. For example, a style with
// the full caption bits and a thick frame gets insets {4, 24, 4, 4}: a 4-pixel border on each
// side, plus the 20-pixel caption on top.
constexpr int kCaptionHeight = 20;
constexpr int kToolCaptionHeight = 16;
constexpr int kCaptionBorder = 3;
constexpr int kThickBorder = 4;
constexpr int kClientEdge = 2;
constexpr int kDefaultWidth = 640;
constexpr int kDefaultHeight = 480;
// These bits are stripped from WindowRecord::style and kept as separate flags instead.
// GetWindowLongPtrA(GWL_STYLE) ORs them back in from visible, minimized and maximized.
constexpr K_DWORD kStateStyleBits = K_WS_VISIBLE | K_WS_MINIMIZE | K_WS_MAXIMIZE;
// Posted messages a thread's queue holds; further posts fail, so a flood cannot grow memory without end.
constexpr std::size_t kPostedQueueLimit = 10000;

// A registered class. `windows` counts the live windows created from it. UnregisterClassA refuses
// while that count is above zero, and EraseWindow lowers it by matching the name
// case-insensitively.
struct ClassRecord {
  std::string name;
  K_UINT style = 0;
  K_WNDPROC proc = nullptr;
  K_HCURSOR cursor = nullptr;
  K_HBRUSH brush = nullptr;
  K_HINSTANCE instance = nullptr;
  int windows = 0;
};

// One window's whole state, owned by WindowManager::windows. The class's style, brush, cursor and
// procedure are copied in at creation, so later lookups never go back to the ClassRecord.
struct WindowRecord {
  K_HWND handle = nullptr;
  std::string className;
  K_UINT classStyle = 0;
  K_HBRUSH classBrush = nullptr;
  K_HCURSOR classCursor = nullptr;
  K_WNDPROC proc = nullptr;
  std::string title;
  K_DWORD style = 0;  // without the state bits (visible, minimised, maximised)
  K_DWORD exStyle = 0;
  K_HWND parent = nullptr;
  K_DWORD threadId = 0;
  K_RECT rect{};         // outer rectangle, screen coordinates
  K_RECT restoreRect{};  // before maximising
  bool visible = false;
  bool minimized = false;
  bool maximized = false;
  // Set first by DestroyWindow. From then on, ShowWindow, SetWindowPos, PostMessageA, input
  // queueing and activation refuse the window, while WM_DESTROY and sent messages still reach its
  // procedure.
  bool destroying = false;
  // invalid, erase and invalidRect make up the update region, in client coordinates. PeekMessageA
  // reports WM_PAINT while `invalid` holds and the window is visible. ValidateRect or
  // KWindowTakePaintRect (BeginPaint/EndPaint) clear it.
  bool invalid = false;
  bool erase = false;
  K_RECT invalidRect{};
  bool reported = false;  // WM_SIZE and WM_MOVE have told the procedure a size and origin
  // The client size, show kind and client origin last sent in WM_SIZE/WM_MOVE. ReportGeometry
  // compares against these, so an unchanged geometry sends nothing.
  int reportedWidth = 0;
  int reportedHeight = 0;
  int reportedKind = 0;
  K_POINT reportedOrigin{};
  K_LONG_PTR userData = 0;
  bool acceptFiles = false;
  // Only top-level windows take a class marker at creation. EraseWindow and KWindowTest_Reset
  // release it again, which is what keeps KWindowClassMarkerExists accurate.
  bool markerHeld = false;
  bool menuBar = false;  // a top-level window with a bar: its row lies between the caption and the client area
  // Replaced by ResizePicture when the client size changes. A DC or backend still holding the old
  // shared_ptr keeps drawing into, or showing, that old picture until it lets go.
  std::shared_ptr<KWindowPicture> picture;
};

// Shared between the sender and the owning thread's sent list. `done` and `result` are written
// under the manager's lock, either by DeliverPendingSent or, when the window goes away, by
// ForgetWindow with result 0. Deliver creates these with waited false and SendMessageA with waited
// true.
struct SentMessage {
  K_HWND window;
  K_UINT message;
  K_WPARAM wParam;
  K_LPARAM lParam;
  bool waited;  // a SendMessageA of another thread waits for the result
  bool done = false;
  K_LRESULT result = 0;
};

// `due` is an absolute reading of KWindowClockMs. PeekMessageA compares it by signed 32-bit
// difference, so a timer stays correct across the clock's wraparound.
struct TimerRecord {
  K_HWND window;
  K_UINT_PTR id;
  K_UINT elapseMs;
  K_TIMERPROC proc;
  K_DWORD threadId;
  K_DWORD due;
};

// One per thread id, made on first mention by QueueOf. The quit request is a flag plus a code, not
// a queued message, so at most one WM_QUIT is pending. messageTime is the time of the last message
// removed on this thread.
struct ThreadQueue {
  std::deque<K_MSG> translated;  // WM_CHAR and WM_SYSCHAR made by TranslateMessage: retrieved next
  std::deque<K_MSG> posted;
  std::deque<K_MSG> input;
  std::deque<std::shared_ptr<SentMessage>> sent;
  bool quit = false;
  int quitCode = 0;
  K_DWORD messageTime = 0;
};

// The manager's one state block.
struct WindowManager {
  std::mutex startLock;  // first in the family's lock order: held while the backend starts, under no other lock
  // Guards every field below. It is recursive, so a thread that already holds it may take it
  // again.
  std::recursive_mutex lock;
  // Posts, sends, replies, quit requests and queued input notify it. Due timers and newly invalid
  // windows do not, so every waiter uses a 5 ms timeout and then polls again.
  std::condition_variable_any wake;  // a post, a send or a reply arrived
  // Set once the backend was started, then read without a lock: backends and other locks' holders ask for it.
  std::atomic<bool> started{false};
  // Atomic so the NotifyBackend helpers and KWindowCurrentBackend can read it without the
  // manager's lock, as the lock order requires.
  std::atomic<const KWindowBackend*> backend{nullptr};
  std::vector<ClassRecord> classes;
  // Keyed by the handle's value. Handles only grow and are never reused, so iterating the map
  // visits windows in creation order (FindWindowA, the WM_PAINT search, TopLevelWindows).
  std::map<std::uintptr_t, std::unique_ptr<WindowRecord>> windows;
  std::map<K_DWORD, ThreadQueue> queues;
  std::vector<TimerRecord> timers;
  // Own windows get 0x10000, 0x10004, 0x10008 and so on. FindWindowA's foreign handles take
  // nextHandle + 2 and also advance the counter, so they are 2 modulo 4 away from every own handle
  // and can never equal one.
  std::uintptr_t nextHandle = 0x10000;  // handles step by 4 and are never reused
  // Pre-incremented on each thread timer (window NULL), so the first id given out is 0x7F01.
  K_UINT_PTR nextThreadTimerId = 0x7F00;
  // Activate sets both `active` and `focus` together. SetFocus changes only `focus`.
  K_HWND active = nullptr;
  K_HWND focus = nullptr;
  std::vector<K_HWND> activationOrder;  // most recently active last
};

// Built on first use, and the pointer is never deleted, so no destructor runs during static
// teardown.
WindowManager& Manager() {
  static WindowManager* manager = new WindowManager;  // lives until exit: other threads may still post
  return *manager;
}

using Guard = std::lock_guard<std::recursive_mutex>;

// Folds only 'A'–'Z'. Bytes of code page 932 or UTF-8 text pass unchanged, so class names match
// case-insensitively only in their ASCII letters.
std::string LowerAscii(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

std::uintptr_t HandleKey(K_HWND window) { return reinterpret_cast<std::uintptr_t>(window); }

// The name is chosen in this order: an explicit name, then KELVO_WINDOW_BACKEND if set and
// non-empty, then "sdl". The match ignores case, so "Headless" selects the headless table. Any
// other name gives NULL, and so can "sdl" when the SDL table is absent. With no backend,
// CreateWindowExA fails.
const KWindowBackend* ChooseBackend(const char* name) {
  std::string wanted = name != nullptr ? name : "";
  if (wanted.empty()) {
    const char* env = std::getenv("KELVO_WINDOW_BACKEND");
    wanted = env != nullptr && env[0] != '\0' ? env : "sdl";
  }
  wanted = LowerAscii(wanted);
  if (wanted == "headless") return &KHeadlessBackend;
  if (wanted == "sdl") return KSdlBackendTable();
  return nullptr;
}

// Starts the backend the environment names the first time the family is used, and gives the backend in use
// (NULL when none could start). The first call must hold no lock of the family: the start takes the start lock
// and the backend's own lock. Later calls only read.
const KWindowBackend* EnsureStarted(WindowManager& m) {
  // A fast path that needs no lock once started. The relaxed re-check under startLock is enough
  // because the mutex orders it against the thread that did the start.
  if (!m.started.load(std::memory_order_acquire)) {
    std::lock_guard<std::mutex> once(m.startLock);
    if (!m.started.load(std::memory_order_relaxed)) {
      const KWindowBackend* backend = ChooseBackend(nullptr);
      // A table without a Start slot counts as started. A failed Start still marks the family
      // started, so it is not retried, and every later call returns NULL until a test reset.
      if (backend != nullptr && (backend->Start == nullptr || backend->Start())) m.backend.store(backend);
      m.started.store(true, std::memory_order_release);
    }
  }
  return m.backend.load(std::memory_order_acquire);
}

// NULL for any handle not in the map. That includes NULL, the desktop handle 0xFFF0 and
// FindWindowA's foreign handles, since none of them are ever keys.
WindowRecord* FindWindowRecord(WindowManager& m, K_HWND window) {
  auto it = m.windows.find(HandleKey(window));
  if (it == m.windows.end()) return nullptr;
  return it->second.get();
}

// operator[] creates an empty queue for an unseen thread id. Posting to any non-zero thread id
// therefore succeeds, even for a thread that owns no windows.
ThreadQueue& QueueOf(WindowManager& m, K_DWORD threadId) { return m.queues[threadId]; }

// The frame's share of each side, from the current style: a style change shows at the next geometry call.
K_RECT FrameInsets(K_DWORD style, K_DWORD exStyle) {
  // The caption counts only when every caption bit is set. Example: a thick frame,
  // WS_EX_CLIENTEDGE and a caption give a border of 4 + 2 = 6 on each side and a top of 6 + 20 =
  // 26, so the insets are {6, 26, 6, 6}. A tool window's caption is 16 instead of 20.
  bool caption = (style & K_WS_CAPTION) == K_WS_CAPTION;
  int border = (style & K_WS_THICKFRAME) != 0 ? kThickBorder : (caption ? kCaptionBorder : 0);
  int edge = (exStyle & K_WS_EX_CLIENTEDGE) != 0 ? kClientEdge : 0;
  int captionHeight = caption ? ((exStyle & K_WS_EX_TOOLWINDOW) != 0 ? kToolCaptionHeight : kCaptionHeight) : 0;
  return K_RECT{border + edge, border + edge + captionHeight, border + edge, border + edge};
}

// The frame of a window as it is: its style's and, with a bar, the bar's row.
K_RECT WindowInsets(const WindowRecord& w) {
  // The bar adds kMenuBarHeight to the top, just as AdjustWindowRectEx does for its `menu`
  // argument, so the two computations agree.
  K_RECT f = FrameInsets(w.style, w.exStyle);
  if (w.menuBar) f.top += kMenuBarHeight;
  return f;
}

// Client rectangle in screen coordinates; empty while minimised.
K_RECT ClientScreenRect(const WindowRecord& w) {
  // The result is clamped so that a window smaller than its frame has an empty client area rather
  // than an inverted one. Example: rect {0, 0, 8, 8} with insets {4, 24, 4, 4} gives {4, 24, 4,
  // 24}. A minimised window also collapses to zero size at its client origin.
  K_RECT f = WindowInsets(w);
  K_RECT c{w.rect.left + f.left, w.rect.top + f.top, w.rect.right - f.right, w.rect.bottom - f.bottom};
  if (c.right < c.left) c.right = c.left;
  if (c.bottom < c.top) c.bottom = c.top;
  if (w.minimized) c.right = c.left, c.bottom = c.top;
  return c;
}

// Minimised is tested first because minimising leaves `maximized` set. A maximised window that is
// minimised therefore reports SIZE_MINIMIZED, and becomes maximised again when restored.
int SizeKind(const WindowRecord& w) {
  if (w.minimized) return static_cast<int>(K_SIZE_MINIMIZED);
  if (w.maximized) return static_cast<int>(K_SIZE_MAXIMIZED);
  return static_cast<int>(K_SIZE_RESTORED);
}

bool IsTopLevel(const WindowRecord& w) { return (w.style & K_WS_CHILD) == 0; }

// Marks the whole client area, in client coordinates, for repaint and erase.
void InvalidateWhole(WindowRecord& w) {
  K_RECT c = ClientScreenRect(w);
  w.invalid = true;
  w.erase = true;
  w.invalidRect = K_RECT{0, 0, c.right - c.left, c.bottom - c.top};
}

// A zero or negative size (for example a minimised client) keeps the current picture, and so does
// the same size. Otherwise a new zero-filled picture replaces it. A window created with an empty
// client starts with no picture at all.
void ResizePicture(WindowRecord& w, int width, int height) {
  if (width <= 0 || height <= 0) return;
  if (w.picture != nullptr && w.picture->width == width && w.picture->height == height) return;
  auto picture = std::make_shared<KWindowPicture>();
  picture->width = width;
  picture->height = height;
  picture->pixels.assign(static_cast<std::size_t>(width) * static_cast<std::size_t>(height), 0);
  w.picture = std::move(picture);
}

// Calls the procedure of a window of the calling thread, or leaves the message in its owner's sent list.
K_LRESULT Deliver(K_HWND window, K_UINT message, K_WPARAM wParam, K_LPARAM lParam) {
  WindowManager& m = Manager();
  K_WNDPROC proc = nullptr;
  {
    Guard guard(m.lock);
    WindowRecord* w = FindWindowRecord(m, window);
    if (w == nullptr) return 0;
    if (w->threadId != K_GetCurrentThreadId()) {
      auto sent = std::make_shared<SentMessage>(SentMessage{window, message, wParam, lParam, false});
      QueueOf(m, w->threadId).sent.push_back(std::move(sent));
      m.wake.notify_all();
      return 0;
    }
    proc = w->proc;
  }
  return proc != nullptr ? proc(window, message, wParam, lParam) : 0;
}

// Both helpers read the backend atomically and are called only after the manager's lock is
// released, keeping the backend's lock ahead of the manager's in the lock order.
void NotifyBackendChanged(K_HWND window) {
  const KWindowBackend* backend = Manager().backend.load(std::memory_order_acquire);
  if (backend != nullptr && backend->WindowChanged != nullptr) backend->WindowChanged(window);
}

void NotifyBackendShown(K_HWND window, bool shown) {
  const KWindowBackend* backend = Manager().backend.load(std::memory_order_acquire);
  if (backend != nullptr && backend->WindowShown != nullptr) backend->WindowShown(window, shown);
}

// Sends WM_SIZE when the client size or the show state changed and WM_MOVE when the client origin changed, as
// the procedure last heard them.
void ReportGeometry(K_HWND window) {
  // Everything is decided under the lock, and the reported fields are updated before any message
  // goes out. So a ReportGeometry reached again from inside the WM_SIZE handler sees nothing new
  // and sends nothing twice.
  WindowManager& m = Manager();
  bool sendSize = false, sendMove = false;
  K_WPARAM kind = 0;
  int width = 0, height = 0;
  K_POINT origin{};
  {
    Guard guard(m.lock);
    WindowRecord* w = FindWindowRecord(m, window);
    if (w == nullptr) return;
    K_RECT c = ClientScreenRect(*w);
    width = c.right - c.left;
    height = c.bottom - c.top;
    kind = static_cast<K_WPARAM>(SizeKind(*w));
    origin = K_POINT{c.left, c.top};
    sendSize = !w->reported || width != w->reportedWidth || height != w->reportedHeight ||
               static_cast<int>(kind) != w->reportedKind;
    // No WM_MOVE is sent while minimised. reportedOrigin keeps its earlier value, so a restore to
    // the same place sends no WM_MOVE.
    sendMove = !w->minimized && (!w->reported || origin.x != w->reportedOrigin.x || origin.y != w->reportedOrigin.y);
    // The picture changes only for a real size change of a non-minimised window. Example: minimise
    // a 640x480 window and WM_SIZE reports 0x0 with no resize. On restore, 640 differs from the
    // recorded 0, ResizePicture keeps the same-sized picture, and the visible window is
    // invalidated whole.
    if (sendSize && !w->minimized && (width != w->reportedWidth || height != w->reportedHeight)) {
      ResizePicture(*w, width, height);
      if (w->visible) InvalidateWhole(*w);
    }
    w->reported = true;
    w->reportedWidth = width;
    w->reportedHeight = height;
    w->reportedKind = static_cast<int>(kind);
    if (sendMove) w->reportedOrigin = origin;
  }
  // WM_SIZE carries the show kind in wParam and the client width and height in lParam. It goes out
  // before WM_MOVE.
  if (sendSize) Deliver(window, K_WM_SIZE, kind, K_MAKELPARAM(width, height));
  if (sendMove) Deliver(window, K_WM_MOVE, 0, K_MAKELPARAM(origin.x, origin.y));
}

// `first` is listed first whenever it still exists, even while it is being destroyed. It is
// followed by the other live top-level windows in handle order. Activate uses the list for
// WM_ACTIVATEAPP.
std::vector<K_HWND> TopLevelWindows(WindowManager& m, K_HWND first) {
  std::vector<K_HWND> list;
  if (first != nullptr && FindWindowRecord(m, first) != nullptr) list.push_back(first);
  for (auto& [key, w] : m.windows)
    if (IsTopLevel(*w) && w->handle != first && !w->destroying) list.push_back(w->handle);
  return list;
}

// The window that takes the activation when `leaving` gives it up: the most recently active other window that
// is visible and not minimised.
K_HWND NextActivatable(WindowManager& m, K_HWND leaving) {
  // Walks from the most recently active window back to the oldest, skipping `leaving`.
  for (auto it = m.activationOrder.rbegin(); it != m.activationOrder.rend(); ++it) {
    if (*it == leaving) continue;
    WindowRecord* w = FindWindowRecord(m, *it);
    if (w != nullptr && w->visible && !w->minimized && !w->destroying && IsTopLevel(*w)) return *it;
  }
  return nullptr;
}

// Moves the activation. Deactivation: WM_ACTIVATE(WA_INACTIVE), then WM_ACTIVATEAPP(FALSE) when the process
// loses it; activation: WM_ACTIVATEAPP(TRUE) when the process gains it, then WM_ACTIVATE(WA_ACTIVE). The high
// word of WM_ACTIVATE is set while the window is minimised.
void Activate(K_HWND target) {
  // Nothing happens when the target is unknown, being destroyed, or already active. WM_ACTIVATEAPP
  // is sent only when the process as a whole gains or loses activation. Moving between two windows
  // of the process sends only the two WM_ACTIVATE messages.
  WindowManager& m = Manager();
  K_HWND old = nullptr;
  bool oldMinimized = false, targetMinimized = false;
  std::vector<K_HWND> appWindows;
  {
    Guard guard(m.lock);
    if (target != nullptr) {
      WindowRecord* w = FindWindowRecord(m, target);
      if (w == nullptr || w->destroying) return;
      targetMinimized = w->minimized;
    }
    if (m.active == target) return;
    old = m.active;
    if (WindowRecord* o = FindWindowRecord(m, old)) oldMinimized = o->minimized;
    m.active = target;
    m.focus = target;
    if (target != nullptr) {
      // Moves the target to the end of activationOrder, so NextActivatable will find it first
      // later on.
      m.activationOrder.erase(std::remove(m.activationOrder.begin(), m.activationOrder.end(), target),
                              m.activationOrder.end());
      m.activationOrder.push_back(target);
    }
    appWindows = TopLevelWindows(m, old != nullptr ? old : target);
  }
  if (old != nullptr) {
    // The lParam of each WM_ACTIVATE names the other window of the switch: the one gaining
    // activation here, and the one losing it in the call below.
    Deliver(old, K_WM_ACTIVATE, (oldMinimized ? 0x10000u : 0u) | K_WA_INACTIVE, reinterpret_cast<K_LPARAM>(target));
    if (target == nullptr)
      for (K_HWND w : appWindows) Deliver(w, K_WM_ACTIVATEAPP, K_FALSE, 0);
  }
  if (target != nullptr) {
    if (old == nullptr)
      for (K_HWND w : appWindows) Deliver(w, K_WM_ACTIVATEAPP, K_TRUE, 0);
    Deliver(target, K_WM_ACTIVATE, (targetMinimized ? 0x10000u : 0u) | K_WA_ACTIVE, reinterpret_cast<K_LPARAM>(old));
    // The backend hears of the newly active window through WindowChanged, outside the lock.
    NotifyBackendChanged(target);
  }
}

// Messages that carry a block the receiver would free: dropped with their message, the block goes too.
void FinishDroppedMessage(const K_MSG& msg) {
  if (msg.message == K_WM_DROPFILES) K_DragFinish(reinterpret_cast<K_HDROP>(msg.wParam));
}

// Removes what belongs to a window from every queue and timer list. Called with the lock held.
void ForgetWindow(WindowManager& m, K_HWND window) {
  // Each dropped message is finished (releasing a WM_DROPFILES block) before the deque is
  // compacted.
  auto drop = [window](std::deque<K_MSG>& q) {
    for (const K_MSG& msg : q)
      if (msg.hwnd == window) FinishDroppedMessage(msg);
    q.erase(std::remove_if(q.begin(), q.end(), [window](const K_MSG& msg) { return msg.hwnd == window; }), q.end());
  };
  for (auto& [id, q] : m.queues) {
    drop(q.translated);
    drop(q.posted);
    drop(q.input);
    // Sent entries are marked done before removal. A SendMessageA waiting on one then returns its
    // default result of 0 instead of waiting for a procedure that will never run.
    for (auto& s : q.sent)
      if (s->window == window) s->done = true;
    q.sent.erase(std::remove_if(q.sent.begin(), q.sent.end(),
                                [window](const std::shared_ptr<SentMessage>& s) { return s->window == window; }),
                 q.sent.end());
  }
  // The `window != nullptr` test keeps thread timers, whose window is NULL, from being swept if
  // this is ever called with NULL.
  m.timers.erase(std::remove_if(m.timers.begin(), m.timers.end(),
                                [window](const TimerRecord& t) { return t.window == window && window != nullptr; }),
                 m.timers.end());
  m.activationOrder.erase(std::remove(m.activationOrder.begin(), m.activationOrder.end(), window),
                          m.activationOrder.end());
  // The active window is left alone here. DestroyWindow has already moved the activation before it
  // erases the window.
  if (m.focus == window) m.focus = nullptr;
  // Wakes any sender whose entry was just marked done.
  m.wake.notify_all();
}

// After this call, any WindowRecord* obtained for the window is dangling. The marker release and
// the queue sweep run under the manager's lock.
void EraseWindow(WindowManager& m, K_HWND window) {
  WindowRecord* w = FindWindowRecord(m, window);
  if (w == nullptr) return;
  for (ClassRecord& c : m.classes)
    if (LowerAscii(c.name) == LowerAscii(w->className)) --c.windows;
  if (w->markerHeld) KWindowClassMarkerRelease(w->className);
  ForgetWindow(m, window);
  m.windows.erase(HandleKey(window));
}

// A range of 0..0 means no filter. Otherwise both ends are inclusive.
bool MatchesRange(K_UINT message, K_UINT filterMin, K_UINT filterMax) {
  if (filterMin == 0 && filterMax == 0) return true;
  return message >= filterMin && message <= filterMax;
}

// Window filter: NULL takes everything of the thread, -1 only messages posted to the thread itself, a window
// only that window's messages.
bool MatchesWindow(K_HWND msgWindow, K_HWND filter) {
  if (filter == nullptr) return true;
  if (filter == K_HWND_THREAD_MESSAGES) return msgWindow == nullptr;
  return msgWindow == filter;
}

// Takes the first message, in arrival order, that passes both filters. Messages that do not match
// stay queued in place. Without `remove`, the message is only copied.
bool TakeFrom(std::deque<K_MSG>& q, K_HWND filter, K_UINT filterMin, K_UINT filterMax, bool remove, K_MSG* out) {
  for (auto it = q.begin(); it != q.end(); ++it) {
    if (!MatchesWindow(it->hwnd, filter) || !MatchesRange(it->message, filterMin, filterMax)) continue;
    *out = *it;
    if (remove) q.erase(it);
    return true;
  }
  return false;
}

// Takes one sent message at a time, releasing the lock around the procedure so that it may itself
// send, post or destroy. Each result is stored under the lock and waiters are woken. The loop ends
// only when the thread's sent list is empty.
void DeliverPendingSent(K_DWORD threadId) {
  WindowManager& m = Manager();
  for (;;) {
    std::shared_ptr<SentMessage> sent;
    K_WNDPROC proc = nullptr;
    {
      Guard guard(m.lock);
      ThreadQueue& q = QueueOf(m, threadId);
      if (q.sent.empty()) return;
      sent = q.sent.front();
      q.sent.pop_front();
      WindowRecord* w = FindWindowRecord(m, sent->window);
      if (w == nullptr) {
        sent->done = true;
        m.wake.notify_all();
        continue;
      }
      proc = w->proc;
    }
    K_LRESULT result = proc != nullptr ? proc(sent->window, sent->message, sent->wParam, sent->lParam) : 0;
    Guard guard(m.lock);
    sent->result = result;
    sent->done = true;
    m.wake.notify_all();
  }
}

// May start the backend. Its Pump reports the calling thread's events through
// KWindowTranslateEvent, and the resulting input is queued before PeekMessageA looks.
void PumpBackend() {
  WindowManager& m = Manager();
  const KWindowBackend* backend = EnsureStarted(m);
  if (backend != nullptr && backend->Pump != nullptr) backend->Pump(K_GetCurrentThreadId());
}


}  // namespace

// ---- Classes -------------------------------------------------------------------------------------------------

K_ATOM K_RegisterClassExA(const K_WNDCLASSEXA* wc) {
  // Fails, returning 0, on a NULL or empty name or a name already registered (ignoring ASCII
  // case).
  if (wc == nullptr || wc->lpszClassName == nullptr || wc->lpszClassName[0] == '\0') return 0;
  WindowManager& m = Manager();
  // The backend is started before the manager's lock is taken, as the lock order requires.
  EnsureStarted(m);
  Guard guard(m.lock);
  std::string lower = LowerAscii(wc->lpszClassName);
  for (const ClassRecord& c : m.classes)
    if (LowerAscii(c.name) == lower) return 0;
  ClassRecord c;
  c.name = wc->lpszClassName;
  c.style = wc->style;
  c.proc = wc->lpfnWndProc;
  c.cursor = wc->hCursor;
  c.brush = wc->hbrBackground;
  c.instance = wc->hInstance;
  m.classes.push_back(c);
  // The atom comes from the class count: the first class gets 0xC001, the second 0xC002.
  return static_cast<K_ATOM>(0xC000 + m.classes.size());
}

// Fails while any window of the class exists. The instance argument is not consulted.
K_BOOL K_UnregisterClassA(const char* className, K_HINSTANCE) {
  if (className == nullptr) return K_FALSE;
  WindowManager& m = Manager();
  Guard guard(m.lock);
  std::string lower = LowerAscii(className);
  for (auto it = m.classes.begin(); it != m.classes.end(); ++it) {
    if (LowerAscii(it->name) != lower) continue;
    if (it->windows > 0) return K_FALSE;
    m.classes.erase(it);
    return K_TRUE;
  }
  return K_FALSE;
}

// ---- Window life --------------------------------------------------------------------------------------------

K_HWND K_CreateWindowExA(K_DWORD exStyle, const char* className, const char* windowName, K_DWORD style, int x, int y,
                         int width, int height, K_HWND parent, K_HMENU menu, K_HINSTANCE instance, void* param) {
  if (className == nullptr) return nullptr;
  WindowManager& m = Manager();
  K_HWND handle = nullptr;
  // No window can exist without a backend.
  if (EnsureStarted(m) == nullptr) return nullptr;
  {
    Guard guard(m.lock);
    if (parent != nullptr && FindWindowRecord(m, parent) == nullptr) return nullptr;
    ClassRecord* cls = nullptr;
    std::string lower = LowerAscii(className);
    for (ClassRecord& c : m.classes)
      if (LowerAscii(c.name) == lower) cls = &c;
    if (cls == nullptr) return nullptr;
    // CW_USEDEFAULT for x also forces y to 0. For width, it sets the default 640x480 and overrides
    // `height`.
    if (x == K_CW_USEDEFAULT) x = 0, y = 0;
    if (width == K_CW_USEDEFAULT) width = kDefaultWidth, height = kDefaultHeight;
    auto w = std::make_unique<WindowRecord>();
    handle = reinterpret_cast<K_HWND>(m.nextHandle);
    m.nextHandle += 4;
    w->handle = handle;
    w->className = cls->name;
    w->classStyle = cls->style;
    w->classBrush = cls->brush;
    w->classCursor = cls->cursor;
    w->proc = cls->proc;
    w->title = windowName != nullptr ? windowName : "";
    // WS_VISIBLE, WS_MINIMIZE and WS_MAXIMIZE are not stored. They only pick the ShowWindow
    // command after WM_CREATE.
    w->style = style & ~kStateStyleBits;
    w->exStyle = exStyle;
    w->parent = parent;
    w->threadId = K_GetCurrentThreadId();
    w->rect = K_RECT{x, y, x + std::max(width, 0), y + std::max(height, 0)};
    w->acceptFiles = (exStyle & K_WS_EX_ACCEPTFILES) != 0;
    K_RECT c = ClientScreenRect(*w);
    // The picture is sized from the client area the frame leaves. An empty client area leaves the
    // window without a picture until ReportGeometry sees a real size.
    ResizePicture(*w, c.right - c.left, c.bottom - c.top);
    ++cls->windows;
    bool share = IsTopLevel(*w);
    m.windows[HandleKey(handle)] = std::move(w);
    if (share) {
      KWindowClassMarkerAcquire(cls->name);
      m.windows[HandleKey(handle)]->markerHeld = true;
    }
    // Makes sure the creating thread has a queue even before it peeks.
    QueueOf(m, K_GetCurrentThreadId());
  }
  // A top-level window's menu argument is its bar; a child's is its id.
  if (menu != nullptr && (style & K_WS_CHILD) == 0 && K_SetMenu(handle, menu) == K_FALSE) {
    Guard guard(m.lock);
    EraseWindow(m, handle);
    return nullptr;
  }
  // Fields are given in K_CREATESTRUCTA's declared order, which lists the size and position in
  // reverse.
  K_CREATESTRUCTA create{param, instance, menu, parent, height, width, y, x, static_cast<K_LONG>(style),
                         windowName, className, exStyle};
  // A result of -1 from WM_CREATE cancels creation. The record is erased without WM_DESTROY and
  // NULL is returned.
  if (Deliver(handle, K_WM_CREATE, 0, reinterpret_cast<K_LPARAM>(&create)) == -1) {
    Guard guard(m.lock);
    EraseWindow(m, handle);
    return nullptr;
  }
  // The first report always sends WM_SIZE and WM_MOVE, because `reported` is still false.
  ReportGeometry(handle);
  if ((style & K_WS_VISIBLE) != 0) {
    int command = (style & K_WS_MINIMIZE) != 0 ? K_SW_SHOWMINIMIZED
                  : (style & K_WS_MAXIMIZE) != 0 ? K_SW_MAXIMIZE
                                                 : K_SW_SHOW;
    K_ShowWindow(handle, command);
  }
  // The procedure may have destroyed the window during WM_CREATE, WM_SIZE or the show messages,
  // and then NULL is returned.
  return K_IsWindow(handle) ? handle : nullptr;
}

// Only the creating thread may destroy a window. A second call made while destruction is under way
// (for example from WM_DESTROY) returns TRUE and does nothing.
K_BOOL K_DestroyWindow(K_HWND window) {
  WindowManager& m = Manager();
  {
    Guard guard(m.lock);
    WindowRecord* w = FindWindowRecord(m, window);
    if (w == nullptr || w->threadId != K_GetCurrentThreadId()) return K_FALSE;
    if (w->destroying) return K_TRUE;
    w->destroying = true;
  }
  K_HWND next = nullptr;
  bool wasActive = false;
  {
    Guard guard(m.lock);
    wasActive = m.active == window;
    if (wasActive) next = NextActivatable(m, window);
  }
  // The activation moves away before the window is hidden or told of its end, so the next window's
  // WM_ACTIVATE arrives before WM_DESTROY.
  if (wasActive) Activate(next);
  bool wasVisible = false;
  {
    Guard guard(m.lock);
    WindowRecord* w = FindWindowRecord(m, window);
    if (w != nullptr) {
      wasVisible = w->visible;
      w->visible = false;
    }
  }
  if (wasVisible) NotifyBackendShown(window, false);
  Deliver(window, K_WM_DESTROY, 0, 0);
  // Children go with their parent.
  std::vector<K_HWND> children;
  {
    Guard guard(m.lock);
    for (auto& [key, w] : m.windows)
      if (w->parent == window) children.push_back(w->handle);
  }
  // Children are destroyed after the parent's WM_DESTROY, each going through the same steps.
  for (K_HWND child : children) K_DestroyWindow(child);
  const KWindowBackend* backend;
  {
    Guard guard(m.lock);
    EraseWindow(m, window);
    backend = m.backend;
  }
  // The menu family and the backend hear of the end only after the record is gone and the lock is
  // released.
  KMenuWindowDestroyed(window);
  if (backend != nullptr && backend->WindowDestroyed != nullptr) backend->WindowDestroyed(window);
  return K_TRUE;
}

// Below the first handle the manager gives out, so never one of its windows.
K_HWND K_GetDesktopWindow() { return reinterpret_cast<K_HWND>(static_cast<std::intptr_t>(0xFFF0)); }

K_BOOL K_IsWindow(K_HWND window) {
  // The desktop handle counts as a window, although it has no record.
  if (window == K_GetDesktopWindow()) return K_TRUE;
  WindowManager& m = Manager();
  Guard guard(m.lock);
  return FindWindowRecord(m, window) != nullptr ? K_TRUE : K_FALSE;
}

K_BOOL K_IsWindowVisible(K_HWND window) {
  WindowManager& m = Manager();
  Guard guard(m.lock);
  WindowRecord* w = FindWindowRecord(m, window);
  return w != nullptr && w->visible ? K_TRUE : K_FALSE;
}

K_BOOL K_IsIconic(K_HWND window) {
  WindowManager& m = Manager();
  Guard guard(m.lock);
  WindowRecord* w = FindWindowRecord(m, window);
  return w != nullptr && w->minimized ? K_TRUE : K_FALSE;
}

K_BOOL K_IsZoomed(K_HWND window) {
  WindowManager& m = Manager();
  Guard guard(m.lock);
  WindowRecord* w = FindWindowRecord(m, window);
  // A maximised window that is minimised is reported as not zoomed.
  return w != nullptr && w->maximized && !w->minimized ? K_TRUE : K_FALSE;
}

K_DWORD K_GetWindowThreadProcessId(K_HWND window, K_DWORD* processId) {
  WindowManager& m = Manager();
  Guard guard(m.lock);
  WindowRecord* w = FindWindowRecord(m, window);
  if (w == nullptr) return 0;
  // Every window in the map belongs to this process, so the process id is always getpid().
  if (processId != nullptr) *processId = static_cast<K_DWORD>(getpid());
  return w->threadId;
}

// Own top-level windows are searched first, in creation order, and either name may be NULL to
// match anything.
K_HWND K_FindWindowA(const char* className, const char* windowName) {
  WindowManager& m = Manager();
  EnsureStarted(m);
  {
    Guard guard(m.lock);
    std::string lowerClass = className != nullptr ? LowerAscii(className) : std::string();
    for (auto& [key, w] : m.windows) {
      if (!IsTopLevel(*w) || w->destroying) continue;
      if (className != nullptr && LowerAscii(w->className) != lowerClass) continue;
      if (windowName != nullptr && w->title != windowName) continue;
      return w->handle;
    }
    // Another process's window is known only by its class marker; its handle is one this process never uses
    // for a window of its own.
    if (className == nullptr || windowName != nullptr || !KWindowClassMarkerExists(className)) return nullptr;
    std::uintptr_t foreign = m.nextHandle + 2;
    m.nextHandle += 4;
    return reinterpret_cast<K_HWND>(foreign);
  }
}

K_BOOL K_SetWindowTextA(K_HWND window, const char* text) {
  WindowManager& m = Manager();
  {
    Guard guard(m.lock);
    WindowRecord* w = FindWindowRecord(m, window);
    if (w == nullptr) return K_FALSE;
    // NULL sets an empty title. The backend is told after the lock is released.
    w->title = text != nullptr ? text : "";
  }
  NotifyBackendChanged(window);
  return K_TRUE;
}

// At most size - 1 bytes are copied, and the result is always NUL-terminated. Example: size 4 with
// the title "Hello" yields "Hel" and returns 3. An unknown window yields an empty string.
int K_GetWindowTextA(K_HWND window, char* buffer, int size) {
  if (buffer == nullptr || size <= 0) return 0;
  WindowManager& m = Manager();
  Guard guard(m.lock);
  WindowRecord* w = FindWindowRecord(m, window);
  if (w == nullptr) {
    buffer[0] = '\0';
    return 0;
  }
  int n = static_cast<int>(std::min<std::size_t>(w->title.size(), static_cast<std::size_t>(size - 1)));
  std::memcpy(buffer, w->title.data(), static_cast<std::size_t>(n));
  buffer[n] = '\0';
  return n;
}

K_LONG_PTR K_GetWindowLongPtrA(K_HWND window, int index) {
  WindowManager& m = Manager();
  Guard guard(m.lock);
  WindowRecord* w = FindWindowRecord(m, window);
  if (w == nullptr) return 0;
  switch (index) {
    case K_GWL_STYLE: {
      K_DWORD style = w->style;
      if (w->visible) style |= K_WS_VISIBLE;
      if (w->minimized) style |= K_WS_MINIMIZE;
      if (w->maximized) style |= K_WS_MAXIMIZE;
      return static_cast<K_LONG_PTR>(style);
    }
    case K_GWL_EXSTYLE: return static_cast<K_LONG_PTR>(w->exStyle);
    case K_GWL_WNDPROC: return reinterpret_cast<K_LONG_PTR>(w->proc);
    case K_GWLP_USERDATA: return w->userData;
    default: return 0;
  }
}

// The previous value is read first, under its own lock, so for GWL_STYLE it includes the state
// bits. An unknown index returns 0 and changes nothing.
K_LONG_PTR K_SetWindowLongPtrA(K_HWND window, int index, K_LONG_PTR value) {
  WindowManager& m = Manager();
  K_LONG_PTR previous = K_GetWindowLongPtrA(window, index);
  int shown = -1;
  {
    Guard guard(m.lock);
    WindowRecord* w = FindWindowRecord(m, window);
    if (w == nullptr) return 0;
    switch (index) {
      case K_GWL_STYLE: {
        K_DWORD style = static_cast<K_DWORD>(value);
        // Minimise and maximise bits in the new style are ignored. Only WS_VISIBLE acts, and it
        // sends no WM_SIZE and no activation.
        w->style = style & ~kStateStyleBits;
        // The visible bit shows or hides without activation, as the bit alone does.
        bool visible = (style & K_WS_VISIBLE) != 0;
        if (visible != w->visible) {
          w->visible = visible;
          if (visible) InvalidateWhole(*w);
          shown = visible ? 1 : 0;
        }
        break;
      }
      case K_GWL_EXSTYLE:
        w->exStyle = static_cast<K_DWORD>(value);
        // Setting WS_EX_ACCEPTFILES turns file drops on. Clearing the bit here leaves acceptFiles
        // as it was; only DragAcceptFiles turns it off.
        if ((w->exStyle & K_WS_EX_ACCEPTFILES) != 0) w->acceptFiles = true;
        break;
      case K_GWL_WNDPROC: w->proc = reinterpret_cast<K_WNDPROC>(value); break;
      case K_GWLP_USERDATA: w->userData = value; break;
      default: return 0;
    }
  }
  // Backend calls happen after the lock is released.
  if (shown >= 0) NotifyBackendShown(window, shown == 1);
  if (index == K_GWL_STYLE || index == K_GWL_EXSTYLE) NotifyBackendChanged(window);
  return previous;
}

K_LONG K_GetWindowLongA(K_HWND window, int index) {
  return static_cast<K_LONG>(K_GetWindowLongPtrA(window, index));
}

K_LONG K_SetWindowLongA(K_HWND window, int index, K_LONG value) {
  // Style values are zero-extended through K_DWORD, so a set high bit such as 0x80000000 does not
  // spread into the upper half of a 64-bit K_LONG_PTR. Other indexes are sign-extended.
  K_LONG_PTR v = index == K_GWL_STYLE || index == K_GWL_EXSTYLE ? static_cast<K_LONG_PTR>(static_cast<K_DWORD>(value))
                                                               : static_cast<K_LONG_PTR>(value);
  return static_cast<K_LONG>(K_SetWindowLongPtrA(window, index, v));
}

// ---- Messages -----------------------------------------------------------------------------------------------

K_BOOL K_PeekMessageA(K_MSG* msg, K_HWND window, K_UINT filterMin, K_UINT filterMax, K_UINT removeFlags) {
  if (msg == nullptr) return K_FALSE;
  WindowManager& m = Manager();
  K_DWORD self = K_GetCurrentThreadId();
  bool remove = (removeFlags & K_PM_REMOVE) != 0;
  // The backend is pumped and pending sends are served before any queue is examined, so sent
  // messages run even when nothing is returned.
  PumpBackend();
  DeliverPendingSent(self);

  K_MSG found{};
  bool haveInput = false;
  {
    Guard guard(m.lock);
    ThreadQueue& q = QueueOf(m, self);
    K_DWORD now = KWindowClockMs();
    // A window filter naming an unknown window, or another thread's window, returns nothing.
    if (window != nullptr && window != K_HWND_THREAD_MESSAGES) {
      WindowRecord* w = FindWindowRecord(m, window);
      if (w == nullptr || w->threadId != self) return K_FALSE;
    }
    if (TakeFrom(q.translated, window, filterMin, filterMax, remove, &found) ||
        TakeFrom(q.posted, window, filterMin, filterMax, remove, &found)) {
      // GetMessageTime changes only on removal.
      if (remove) q.messageTime = found.time;
      *msg = found;
      return K_TRUE;
    }
    // An input message is finished after the lock is released, so that KWindowInputRetrieved and
    // WM_SETCURSOR run without it.
    if (TakeFrom(q.input, window, filterMin, filterMax, remove, &found)) {
      haveInput = true;
    } else if (q.quit && (window == nullptr || window == K_HWND_THREAD_MESSAGES) &&
               MatchesRange(K_WM_QUIT, filterMin, filterMax)) {
      *msg = K_MSG{nullptr, K_WM_QUIT, static_cast<K_WPARAM>(q.quitCode), 0, now, {}};
      if (remove) q.quit = false;
      return K_TRUE;
    } else {
      // WM_PAINT is never removed from anywhere. It keeps coming back on each peek until the
      // window is validated, as BeginPaint/EndPaint or DefWindowProcA's WM_PAINT do. The first
      // invalid visible window in creation order is returned.
      if (MatchesRange(K_WM_PAINT, filterMin, filterMax) && window != K_HWND_THREAD_MESSAGES) {
        for (auto& [key, w] : m.windows) {
          if (w->threadId != self || !w->invalid || !w->visible || w->destroying) continue;
          if (window != nullptr && w->handle != window) continue;
          *msg = K_MSG{w->handle, K_WM_PAINT, 0, 0, now, {}};
          return K_TRUE;
        }
      }
      if (MatchesRange(K_WM_TIMER, filterMin, filterMax)) {
        for (TimerRecord& t : m.timers) {
          // The test is a signed difference. Example: due 0xFFFFFFF0 with now 0x00000005 gives now
          // - due = 21, so the timer is due even though the clock has wrapped.
          if (t.threadId != self || static_cast<std::int32_t>(now - t.due) < 0) continue;
          if (!MatchesWindow(t.window, window)) continue;
          *msg = K_MSG{t.window, K_WM_TIMER, t.id, reinterpret_cast<K_LPARAM>(t.proc), now, {}};
          // The next due time counts from now, so a late timer fires once rather than catching up.
          // A peek without removal leaves the timer due.
          if (remove) t.due = now + t.elapseMs;
          return K_TRUE;
        }
      }
      return K_FALSE;
    }
    if (remove) q.messageTime = found.time;
  }
  // Keyboard and mouse state advance only when input is removed. Then, for a mouse message other
  // than a wheel, WM_SETCURSOR is sent with HTCLIENT in the low word and the mouse message in the
  // high word.
  if (haveInput && remove) {
    KWindowInputRetrieved(found);
    // The cursor shape is settled before the mouse message is handed out, as the procedure expects.
    if (KWindowIsMouseMessage(found.message) && found.message != K_WM_MOUSEWHEEL &&
        found.message != K_WM_MOUSEHWHEEL)
      Deliver(found.hwnd, K_WM_SETCURSOR, reinterpret_cast<K_WPARAM>(found.hwnd),
              K_MAKELPARAM(K_HTCLIENT, static_cast<int>(found.message)));
  }
  *msg = found;
  return K_TRUE;
}

// Returns FALSE only for WM_QUIT. While the queues are empty it waits at most 5 ms and peeks
// again, because timers, paint and backend events do not always signal `wake`.
K_BOOL K_GetMessageA(K_MSG* msg, K_HWND window, K_UINT filterMin, K_UINT filterMax) {
  WindowManager& m = Manager();
  for (;;) {
    if (K_PeekMessageA(msg, window, filterMin, filterMax, K_PM_REMOVE))
      return msg->message == K_WM_QUIT ? K_FALSE : K_TRUE;
    std::unique_lock<std::recursive_mutex> guard(m.lock);
    ThreadQueue& q = QueueOf(m, K_GetCurrentThreadId());
    if (q.posted.empty() && q.sent.empty() && q.input.empty() && !q.quit)
      m.wake.wait_for(guard, std::chrono::milliseconds(5));
  }
}

K_BOOL K_TranslateMessage(const K_MSG* msg);  // KWindowInput.cpp

// A WM_TIMER carrying a TIMERPROC goes to that procedure with the current clock as its last
// argument. Thread messages (NULL window), unknown windows and other threads' windows are not
// dispatched, and 0 is returned.
K_LRESULT K_DispatchMessageA(const K_MSG* msg) {
  if (msg == nullptr) return 0;
  if (msg->message == K_WM_TIMER && msg->lParam != 0) {
    auto proc = reinterpret_cast<K_TIMERPROC>(msg->lParam);
    proc(msg->hwnd, K_WM_TIMER, msg->wParam, KWindowClockMs());
    return 0;
  }
  if (msg->hwnd == nullptr) return 0;
  K_WNDPROC proc = nullptr;
  {
    WindowManager& m = Manager();
    Guard guard(m.lock);
    WindowRecord* w = FindWindowRecord(m, msg->hwnd);
    if (w == nullptr || w->threadId != K_GetCurrentThreadId()) return 0;
    proc = w->proc;
  }
  return proc != nullptr ? proc(msg->hwnd, msg->message, msg->wParam, msg->lParam) : 0;
}

// A NULL window posts to the calling thread. The post fails once the owner's posted queue holds
// kPostedQueueLimit messages, and also for a window being destroyed.
K_BOOL K_PostMessageA(K_HWND window, K_UINT message, K_WPARAM wParam, K_LPARAM lParam) {
  if (window == nullptr) return K_PostThreadMessageA(K_GetCurrentThreadId(), message, wParam, lParam);
  WindowManager& m = Manager();
  Guard guard(m.lock);
  WindowRecord* w = FindWindowRecord(m, window);
  if (w == nullptr || w->destroying) return K_FALSE;
  ThreadQueue& q = QueueOf(m, w->threadId);
  if (q.posted.size() >= kPostedQueueLimit) return K_FALSE;
  q.posted.push_back(K_MSG{window, message, wParam, lParam, KWindowClockMs(), {}});
  m.wake.notify_all();
  return K_TRUE;
}

// Thread id 0 is refused. Any other id gets a queue, made on demand by QueueOf.
K_BOOL K_PostThreadMessageA(K_DWORD threadId, K_UINT message, K_WPARAM wParam, K_LPARAM lParam) {
  if (threadId == 0) return K_FALSE;
  WindowManager& m = Manager();
  Guard guard(m.lock);
  ThreadQueue& q = QueueOf(m, threadId);
  if (q.posted.size() >= kPostedQueueLimit) return K_FALSE;
  q.posted.push_back(K_MSG{nullptr, message, wParam, lParam, KWindowClockMs(), {}});
  m.wake.notify_all();
  return K_TRUE;
}

K_LRESULT K_SendMessageA(K_HWND window, K_UINT message, K_WPARAM wParam, K_LPARAM lParam) {
  WindowManager& m = Manager();
  K_DWORD self = K_GetCurrentThreadId();
  std::shared_ptr<SentMessage> sent;
  {
    Guard guard(m.lock);
    WindowRecord* w = FindWindowRecord(m, window);
    if (w == nullptr) return 0;
    if (w->threadId != self) {
      sent = std::make_shared<SentMessage>(SentMessage{window, message, wParam, lParam, true});
      QueueOf(m, w->threadId).sent.push_back(sent);
      m.wake.notify_all();
    }
  }
  // Same thread: the procedure is called directly through Deliver.
  if (sent == nullptr) return Deliver(window, message, wParam, lParam);
  // While it waits, the sender still serves messages sent to its own windows, so two threads that send to each
  // other cannot lock each other out.
  for (;;) {
    DeliverPendingSent(self);
    std::unique_lock<std::recursive_mutex> guard(m.lock);
    if (sent->done) return sent->result;
    // It sleeps only while its own sent list is empty. Otherwise it loops straight back to serve
    // it. A window destroyed before replying ends the wait with 0, through ForgetWindow.
    if (QueueOf(m, self).sent.empty()) m.wake.wait_for(guard, std::chrono::milliseconds(5));
  }
}

// A later call overwrites the code of a quit that has not yet been retrieved.
void K_PostQuitMessage(int exitCode) {
  WindowManager& m = Manager();
  Guard guard(m.lock);
  ThreadQueue& q = QueueOf(m, K_GetCurrentThreadId());
  q.quit = true;
  q.quitCode = exitCode;
  m.wake.notify_all();
}

K_LRESULT K_CallWindowProcA(K_WNDPROC proc, K_HWND window, K_UINT message, K_WPARAM wParam, K_LPARAM lParam) {
  return proc != nullptr ? proc(window, message, wParam, lParam) : 0;
}

// No dialog navigation or accelerator tables exist: every message goes on to TranslateMessage and
// DispatchMessageA.
K_BOOL K_IsDialogMessageA(K_HWND, K_MSG*) { return K_FALSE; }

int K_TranslateAcceleratorA(K_HWND, void*, K_MSG*) { return 0; }

// Includes the time of removed input messages as well as posted ones.
K_DWORD K_GetMessageTime() {
  WindowManager& m = Manager();
  Guard guard(m.lock);
  return QueueOf(m, K_GetCurrentThreadId()).messageTime;
}

// ---- Timers -------------------------------------------------------------------------------------------------

K_UINT_PTR K_SetTimer(K_HWND window, K_UINT_PTR id, K_UINT elapseMs, K_TIMERPROC proc) {
  // Only the owning thread may set a window timer. A thread timer (NULL window) ignores `id` and
  // gets a new id each time, so it never replaces an earlier one.
  WindowManager& m = Manager();
  Guard guard(m.lock);
  K_DWORD owner = K_GetCurrentThreadId();
  if (window != nullptr) {
    WindowRecord* w = FindWindowRecord(m, window);
    if (w == nullptr || w->threadId != owner) return 0;
  } else {
    id = ++m.nextThreadTimerId;
  }
  // An interval of 0 becomes 1 ms.
  if (elapseMs == 0) elapseMs = 1;
  K_DWORD now = KWindowClockMs();
  // Setting an existing window timer again replaces its interval and procedure and restarts its
  // count from now.
  for (TimerRecord& t : m.timers) {
    if (t.window == window && t.id == id && window != nullptr) {
      t.elapseMs = elapseMs;
      t.proc = proc;
      t.due = now + elapseMs;
      return id;
    }
  }
  m.timers.push_back(TimerRecord{window, id, elapseMs, proc, owner, now + elapseMs});
  return window != nullptr ? (id != 0 ? id : 1) : id;
}

// Matches the window and id exactly. A thread timer is killed with NULL and the id SetTimer
// returned.
K_BOOL K_KillTimer(K_HWND window, K_UINT_PTR id) {
  WindowManager& m = Manager();
  Guard guard(m.lock);
  for (auto it = m.timers.begin(); it != m.timers.end(); ++it) {
    if (it->window == window && it->id == id) {
      m.timers.erase(it);
      return K_TRUE;
    }
  }
  return K_FALSE;
}

// ---- Show state and activation ------------------------------------------------------------------------------

K_BOOL K_ShowWindow(K_HWND window, int command) {
  WindowManager& m = Manager();
  bool wasVisible = false, becameVisible = false, becameHidden = false, wasMinimized = false;
  bool topLevel = false, nowMinimized = false;
  K_HWND next = nullptr;
  bool wasActive = false;
  // The screen a maximised window covers, asked for before the lock (the display's first answer comes from the
  // backend).
  int screenWidth = 0, screenHeight = 0;
  // The screen is read before the manager's lock, because the display's first answer comes from
  // the backend.
  if (command == K_SW_MAXIMIZE) KDisplayVirtualScreen(&screenWidth, &screenHeight, nullptr);
  {
    Guard guard(m.lock);
    WindowRecord* w = FindWindowRecord(m, window);
    if (w == nullptr || w->destroying) return K_FALSE;
    wasVisible = w->visible;
    wasMinimized = w->minimized;
    topLevel = IsTopLevel(*w);
    wasActive = m.active == window;
    switch (command) {
      case K_SW_HIDE:
        // Hiding an already hidden window changes nothing and returns FALSE.
        if (!w->visible) return K_FALSE;
        w->visible = false;
        becameHidden = true;
        break;
      case K_SW_MINIMIZE:
      case K_SW_SHOWMINIMIZED:
      case K_SW_SHOWMINNOACTIVE:
        // Minimising leaves `maximized` and `rect` untouched, so restoring returns to the earlier
        // state.
        w->minimized = true;
        w->visible = true;
        break;
      case K_SW_MAXIMIZE:
        w->visible = true;
        if (!w->maximized || w->minimized) {
          // restoreRect is saved only when leaving the normal state. Maximising a minimised window
          // that was already maximised keeps its earlier restore rectangle.
          if (!w->maximized) w->restoreRect = w->rect;
          K_RECT f = WindowInsets(*w);
          // The frame lies outside the screen; the caption stays on it.
          w->rect = K_RECT{-f.left, -f.left, screenWidth + f.right, screenHeight + f.bottom};
          w->maximized = true;
          w->minimized = false;
        }
        break;
      case K_SW_RESTORE:
      case K_SW_SHOWNORMAL:
        w->visible = true;
        // A minimised window only loses its minimised state here, so one that was maximised comes
        // back maximised. A second restore returns it to restoreRect.
        if (w->minimized) {
          w->minimized = false;
        } else if (w->maximized) {
          w->maximized = false;
          w->rect = w->restoreRect;
        }
        break;
      default:  // SW_SHOW, SW_SHOWNA, SW_SHOWNOACTIVATE
        w->visible = true;
        break;
    }
    // A window that becomes visible is invalidated whole, so PeekMessageA will offer WM_PAINT.
    if (!wasVisible && w->visible) {
      becameVisible = true;
      InvalidateWhole(*w);
    }
    nowMinimized = w->minimized;
    // SW_SHOWMINIMIZED keeps the activation on the minimised window. Every other way of hiding or
    // minimising passes it on, if the window held it.
    if ((becameHidden || (nowMinimized && command != K_SW_SHOWMINIMIZED)) && wasActive)
      next = NextActivatable(m, window);
  }
  if (becameVisible) NotifyBackendShown(window, true);
  if (becameHidden) {
    NotifyBackendShown(window, false);
    if (wasActive) Activate(next);
    // The return value is always the visibility before the call. Hiding sends no WM_SIZE or
    // WM_MOVE.
    return wasVisible ? K_TRUE : K_FALSE;
  }
  ReportGeometry(window);
  NotifyBackendChanged(window);
  // Only top-level windows are activated, and never by SW_SHOWNA, SW_SHOWNOACTIVATE,
  // SW_SHOWMINNOACTIVE or SW_MINIMIZE.
  bool activates = command != K_SW_SHOWNA && command != K_SW_SHOWNOACTIVATE && command != K_SW_SHOWMINNOACTIVE &&
                   command != K_SW_MINIMIZE && topLevel;
  if (nowMinimized && command != K_SW_SHOWMINIMIZED) {
    if (wasActive) Activate(next);
  } else if (activates) {
    if (!wasActive) {
      Activate(window);
    } else if (wasMinimized && !nowMinimized) {
      // Restoring the window that kept the activation while minimised tells it that it is now really active.
      Deliver(window, K_WM_ACTIVATE, K_WA_ACTIVE, 0);
    }
  }
  return wasVisible ? K_TRUE : K_FALSE;
}

// Sends WM_PAINT straight to the procedure, bypassing the queue, and only when the window is
// invalid and visible. To another thread's window, the message is queued without waiting.
K_BOOL K_UpdateWindow(K_HWND window) {
  WindowManager& m = Manager();
  {
    Guard guard(m.lock);
    WindowRecord* w = FindWindowRecord(m, window);
    if (w == nullptr) return K_FALSE;
    if (!w->invalid || !w->visible) return K_TRUE;
  }
  Deliver(window, K_WM_PAINT, 0, 0);
  return K_TRUE;
}

// The area is clipped to the client area. If nothing is left, the call succeeds without change.
// Otherwise it is joined to the existing region's bounding box. Example: {0, 0, 10, 10} joined
// with {5, 5, 20, 30} gives {0, 0, 20, 30}.
K_BOOL K_InvalidateRect(K_HWND window, const K_RECT* rect, K_BOOL erase) {
  WindowManager& m = Manager();
  Guard guard(m.lock);
  WindowRecord* w = FindWindowRecord(m, window);
  if (w == nullptr) return K_FALSE;
  K_RECT c = ClientScreenRect(*w);
  K_RECT r = rect != nullptr ? *rect : K_RECT{0, 0, c.right - c.left, c.bottom - c.top};
  r.left = std::max<K_LONG>(r.left, 0);
  r.top = std::max<K_LONG>(r.top, 0);
  r.right = std::min<K_LONG>(r.right, c.right - c.left);
  r.bottom = std::min<K_LONG>(r.bottom, c.bottom - c.top);
  if (r.right <= r.left || r.bottom <= r.top) return K_TRUE;
  if (w->invalid) {
    w->invalidRect.left = std::min(w->invalidRect.left, r.left);
    w->invalidRect.top = std::min(w->invalidRect.top, r.top);
    w->invalidRect.right = std::max(w->invalidRect.right, r.right);
    w->invalidRect.bottom = std::max(w->invalidRect.bottom, r.bottom);
  } else {
    w->invalidRect = r;
  }
  w->invalid = true;
  // Passing FALSE for erase never clears an erase already requested.
  if (erase) w->erase = true;
  return K_TRUE;
}

// The rectangle is not consulted: the whole window is validated.
K_BOOL K_ValidateRect(K_HWND window, const K_RECT*) {
  WindowManager& m = Manager();
  Guard guard(m.lock);
  WindowRecord* w = FindWindowRecord(m, window);
  if (w == nullptr) return K_FALSE;
  w->invalid = false;
  w->erase = false;
  return K_TRUE;
}

K_BOOL K_GetUpdateRect(K_HWND window, K_RECT* rect, K_BOOL) {
  WindowManager& m = Manager();
  Guard guard(m.lock);
  WindowRecord* w = FindWindowRecord(m, window);
  if (w == nullptr) return K_FALSE;
  if (rect != nullptr) *rect = w->invalid ? w->invalidRect : K_RECT{0, 0, 0, 0};
  return w->invalid ? K_TRUE : K_FALSE;
}

// Only top-level windows qualify. Visibility is not checked.
K_HWND K_SetActiveWindow(K_HWND window) {
  K_HWND previous = KWindowActive();
  {
    WindowManager& m = Manager();
    Guard guard(m.lock);
    WindowRecord* w = FindWindowRecord(m, window);
    if (w == nullptr || !IsTopLevel(*w)) return nullptr;
  }
  Activate(window);
  return previous;
}

// Foreground and active are the same window here.
K_HWND K_GetActiveWindow() { return KWindowActive(); }
K_HWND K_GetForegroundWindow() { return KWindowActive(); }

K_BOOL K_SetForegroundWindow(K_HWND window) {
  if (!K_IsWindow(window)) return K_FALSE;
  Activate(window);
  return K_TRUE;
}

// Changes no activation and sends no focus messages. An unknown non-NULL window leaves the focus
// unchanged, but the previous focus is still returned.
K_HWND K_SetFocus(K_HWND window) {
  WindowManager& m = Manager();
  Guard guard(m.lock);
  K_HWND previous = m.focus;
  if (window == nullptr || FindWindowRecord(m, window) != nullptr) m.focus = window;
  return previous;
}

K_HWND K_GetFocus() {
  WindowManager& m = Manager();
  Guard guard(m.lock);
  return m.focus;
}

// No z-order is kept. A visible window is activated, and a hidden one is left as it is.
K_BOOL K_BringWindowToTop(K_HWND window) {
  if (!K_IsWindow(window)) return K_FALSE;
  bool visible = K_IsWindowVisible(window) != 0;
  if (visible) Activate(window);
  return K_TRUE;
}

// Threads' input states are not joined. The call only reports success.
K_BOOL K_AttachThreadInput(K_DWORD, K_DWORD, K_BOOL) { return K_TRUE; }

// ---- Geometry -----------------------------------------------------------------------------------------------

K_BOOL K_AdjustWindowRectEx(K_RECT* rect, K_DWORD style, K_BOOL menu, K_DWORD exStyle) {
  if (rect == nullptr) return K_FALSE;
  K_RECT f = FrameInsets(style, exStyle);
  if (menu != 0) f.top += kMenuBarHeight;
  rect->left -= f.left;
  rect->top -= f.top;
  rect->right += f.right;
  rect->bottom += f.bottom;
  return K_TRUE;
}

K_BOOL K_GetWindowRect(K_HWND window, K_RECT* rect) {
  if (rect == nullptr) return K_FALSE;
  WindowManager& m = Manager();
  Guard guard(m.lock);
  WindowRecord* w = FindWindowRecord(m, window);
  if (w == nullptr) return K_FALSE;
  *rect = w->rect;
  return K_TRUE;
}

K_BOOL K_GetClientRect(K_HWND window, K_RECT* rect) {
  if (rect == nullptr) return K_FALSE;
  WindowManager& m = Manager();
  Guard guard(m.lock);
  WindowRecord* w = FindWindowRecord(m, window);
  if (w == nullptr) return K_FALSE;
  K_RECT c = ClientScreenRect(*w);
  *rect = K_RECT{0, 0, c.right - c.left, c.bottom - c.top};
  return K_TRUE;
}

K_BOOL K_ClientToScreen(K_HWND window, K_POINT* point) {
  if (point == nullptr) return K_FALSE;
  WindowManager& m = Manager();
  Guard guard(m.lock);
  WindowRecord* w = FindWindowRecord(m, window);
  if (w == nullptr) return K_FALSE;
  // A minimised window's client origin still lies inside its frame, because ClientScreenRect keeps
  // the left and top corner.
  K_RECT c = ClientScreenRect(*w);
  point->x += c.left;
  point->y += c.top;
  return K_TRUE;
}

K_BOOL K_ScreenToClient(K_HWND window, K_POINT* point) {
  if (point == nullptr) return K_FALSE;
  WindowManager& m = Manager();
  Guard guard(m.lock);
  WindowRecord* w = FindWindowRecord(m, window);
  if (w == nullptr) return K_FALSE;
  K_RECT c = ClientScreenRect(*w);
  point->x -= c.left;
  point->y -= c.top;
  return K_TRUE;
}

K_BOOL K_SetWindowPos(K_HWND window, K_HWND insertAfter, int x, int y, int width, int height, K_UINT flags) {
  WindowManager& m = Manager();
  bool visible = false, minimized = false;
  {
    Guard guard(m.lock);
    WindowRecord* w = FindWindowRecord(m, window);
    if (w == nullptr || w->destroying) return K_FALSE;
    K_RECT r = w->rect;
    if ((flags & K_SWP_NOMOVE) == 0) {
      K_LONG dx = x - r.left, dy = y - r.top;
      r.left += dx, r.right += dx, r.top += dy, r.bottom += dy;
    }
    if ((flags & K_SWP_NOSIZE) == 0) {
      r.right = r.left + std::max(width, 0);
      r.bottom = r.top + std::max(height, 0);
    }
    // When moving or sizing, a minimised or maximised window stores the new rectangle as its
    // restore rectangle. A normal window takes it at once. A maximised window given a rectangle
    // different from its current one leaves the maximised state and takes it.
    if ((flags & (K_SWP_NOMOVE | K_SWP_NOSIZE)) != (K_SWP_NOMOVE | K_SWP_NOSIZE)) {
      if (w->minimized || w->maximized) w->restoreRect = r;
      if (!w->minimized && !w->maximized) w->rect = r;
      if (w->maximized && (r.left != w->rect.left || r.top != w->rect.top || r.right != w->rect.right ||
                           r.bottom != w->rect.bottom)) {
        w->maximized = false;
        w->rect = r;
      }
    }
    // Only the topmost flag changes. No stacking order is recorded.
    if ((flags & K_SWP_NOZORDER) == 0) {
      if (insertAfter == K_HWND_TOPMOST) w->exStyle |= K_WS_EX_TOPMOST;
      if (insertAfter == K_HWND_NOTOPMOST) w->exStyle &= ~K_WS_EX_TOPMOST;
    }
    visible = w->visible;
    minimized = w->minimized;
  }
  // Showing and hiding go through ShowWindow after the lock is released.
  if ((flags & K_SWP_SHOWWINDOW) != 0 && !visible) {
    K_ShowWindow(window, (flags & K_SWP_NOACTIVATE) != 0 ? K_SW_SHOWNA : K_SW_SHOW);
    visible = true;
  }
  if ((flags & K_SWP_HIDEWINDOW) != 0 && visible) {
    K_ShowWindow(window, K_SW_HIDE);
    visible = false;
  }
  // Sizes are reported and the backend is told even for a call that only shows, hides or changes
  // z-order.
  ReportGeometry(window);
  NotifyBackendChanged(window);
  // Activation happens only when neither SWP_NOACTIVATE nor SWP_NOZORDER is given, and only for a
  // visible top-level window that was not minimised when the call started.
  if ((flags & (K_SWP_NOACTIVATE | K_SWP_NOZORDER)) == 0 && visible && !minimized) {
    bool topLevel = false;
    {
      Guard guard(m.lock);
      WindowRecord* w = FindWindowRecord(m, window);
      topLevel = w != nullptr && IsTopLevel(*w);
    }
    if (topLevel) Activate(window);
  }
  return K_TRUE;
}

// Never activates. With `repaint`, the whole client area is invalidated with erase.
K_BOOL K_MoveWindow(K_HWND window, int x, int y, int width, int height, K_BOOL repaint) {
  if (!K_SetWindowPos(window, nullptr, x, y, width, height, K_SWP_NOZORDER | K_SWP_NOACTIVATE)) return K_FALSE;
  if (repaint) K_InvalidateRect(window, nullptr, K_TRUE);
  return K_TRUE;
}

// ---- Default procedure --------------------------------------------------------------------------------------

K_LRESULT K_DefWindowProcA(K_HWND window, K_UINT message, K_WPARAM wParam, K_LPARAM lParam) {
  switch (message) {
    // Closing destroys the window at once, with no confirmation step.
    case K_WM_CLOSE: K_DestroyWindow(window); return 0;
    case 0x010F: return KImmDefaultProcessing(window, message, wParam, lParam);  // WM_IME_COMPOSITION
    case K_WM_SYSCOMMAND:
      // The low four bits of the command are masked off, as system commands require.
      switch (wParam & 0xFFF0) {
        case K_SC_CLOSE: K_SendMessageA(window, K_WM_CLOSE, 0, 0); return 0;
        case K_SC_MINIMIZE: K_ShowWindow(window, K_SW_MINIMIZE); return 0;
        case K_SC_MAXIMIZE: K_ShowWindow(window, K_SW_MAXIMIZE); return 0;
        case K_SC_RESTORE: K_ShowWindow(window, K_SW_RESTORE); return 0;
        case K_SC_KEYMENU: KMenuTrackKeyboard(window); return 0;
        default: return 0;  // SC_MOVE, SC_SIZE: no modal loops exist
      }
    case K_WM_SYSKEYDOWN:
      // Alt+F4 closes through the system command, as the close box does.
      if (wParam == K_VK_F4 && (lParam & (1 << 29)) != 0) K_SendMessageA(window, K_WM_SYSCOMMAND, K_SC_CLOSE, 0);
      return 0;
    case K_WM_SYSKEYUP:
      // F10 puts the menu bar under the keyboard.
      if (wParam == K_VK_F10) K_SendMessageA(window, K_WM_SYSCOMMAND, K_SC_KEYMENU, 0);
      return 0;
    case K_WM_SETCURSOR:
      // In the client area, the class cursor is set and TRUE ends the search. A class without a
      // cursor returns FALSE.
      if (K_LOWORD(static_cast<std::uintptr_t>(lParam)) == K_HTCLIENT) {
        K_HCURSOR cursor = nullptr;
        {
          WindowManager& m = Manager();
          Guard guard(m.lock);
          if (WindowRecord* w = FindWindowRecord(m, window)) cursor = w->classCursor;
        }
        if (cursor != nullptr) {
          K_SetCursor(cursor);
          return K_TRUE;
        }
      }
      return K_FALSE;
    case K_WM_PAINT: {
      K_RECT r;
      bool erase;
      // Validates the window. Without this, PeekMessageA would keep reporting WM_PAINT.
      KWindowTakePaintRect(window, &r, &erase);
      return 0;
    }
    case K_WM_NCHITTEST: return K_HTCLIENT;
    case K_WM_ERASEBKGND: return 0;
    default: return 0;
  }
}

// ---- What the family's other files use ----------------------------------------------------------------------

void KWindowQueueInput(K_HWND window, K_UINT message, K_WPARAM wParam, K_LPARAM lParam, K_POINT screenPoint) {
  // Input is queued on the owner thread's input list with the clock's time and the screen point. A
  // window being destroyed receives nothing.
  WindowManager& m = Manager();
  Guard guard(m.lock);
  WindowRecord* w = FindWindowRecord(m, window);
  if (w == nullptr || w->destroying) return;
  QueueOf(m, w->threadId).input.push_back(K_MSG{window, message, wParam, lParam, KWindowClockMs(), screenPoint});
  m.wake.notify_all();
}

// Goes to the calling thread's own list, which PeekMessageA checks before anything posted.
void KWindowQueueTranslated(const K_MSG& msg) {
  WindowManager& m = Manager();
  Guard guard(m.lock);
  QueueOf(m, K_GetCurrentThreadId()).translated.push_back(msg);
}

// Same rules as Deliver: a message to another thread's window is queued and returns 0 without
// waiting.
K_LRESULT KWindowSendInternal(K_HWND window, K_UINT message, K_WPARAM wParam, K_LPARAM lParam) {
  return Deliver(window, message, wParam, lParam);
}

void KWindowActivate(K_HWND window) { Activate(window); }

K_HWND KWindowActive() {
  WindowManager& m = Manager();
  Guard guard(m.lock);
  return m.active;
}

void KWindowSetShowKind(K_HWND window, int sizeKind) {
  // SW_MINIMIZE never activates. SW_MAXIMIZE and SW_RESTORE activate a top-level window that is
  // not active.
  if (sizeKind == static_cast<int>(K_SIZE_MINIMIZED)) K_ShowWindow(window, K_SW_MINIMIZE);
  else if (sizeKind == static_cast<int>(K_SIZE_MAXIMIZED)) K_ShowWindow(window, K_SW_MAXIMIZE);
  else K_ShowWindow(window, K_SW_RESTORE);
}

// A user resize proposes the new outer rectangle with WM_SIZING (bottom-right corner dragged) and applies what
// the procedure leaves in it.
void KWindowUserResize(K_HWND window, int clientWidth, int clientHeight) {
  K_RECT proposed{};
  {
    WindowManager& m = Manager();
    Guard guard(m.lock);
    WindowRecord* w = FindWindowRecord(m, window);
    if (w == nullptr || w->destroying) return;
    K_RECT f = WindowInsets(*w);
    // The top-left corner stays fixed. Example: at rect left 10, top 10 with insets {4, 24, 4, 4},
    // a client of 800x600 proposes {10, 10, 818, 638}.
    proposed = K_RECT{w->rect.left, w->rect.top, w->rect.left + f.left + clientWidth + f.right,
                      w->rect.top + f.top + clientHeight + f.bottom};
  }
  Deliver(window, K_WM_SIZING, K_WMSZ_BOTTOMRIGHT, reinterpret_cast<K_LPARAM>(&proposed));
  // Applies whatever the WM_SIZING handler left in `proposed`, without activation or z-order
  // change.
  K_SetWindowPos(window, nullptr, proposed.left, proposed.top, proposed.right - proposed.left,
                 proposed.bottom - proposed.top, K_SWP_NOZORDER | K_SWP_NOACTIVATE);
}

void KWindowInvalidateAll(K_HWND window) { K_InvalidateRect(window, nullptr, K_TRUE); }

bool KWindowAcceptsFiles(K_HWND window) {
  WindowManager& m = Manager();
  Guard guard(m.lock);
  WindowRecord* w = FindWindowRecord(m, window);
  return w != nullptr && w->acceptFiles;
}

void K_DragAcceptFiles(K_HWND window, K_BOOL accept) {
  WindowManager& m = Manager();
  Guard guard(m.lock);
  if (WindowRecord* w = FindWindowRecord(m, window)) w->acceptFiles = accept != 0;
}

void KWindowBroadcastDisplayChange() {
  int width = 0, height = 0, bits = 0;
  // The screen is read before the lock. wParam is the bit depth, and lParam packs the width and
  // height. Only top-level windows are told.
  KDisplayVirtualScreen(&width, &height, &bits);
  std::vector<K_HWND> list;
  {
    WindowManager& m = Manager();
    Guard guard(m.lock);
    list = TopLevelWindows(m, nullptr);
  }
  for (K_HWND w : list) Deliver(w, K_WM_DISPLAYCHANGE, static_cast<K_WPARAM>(bits), K_MAKELPARAM(width, height));
}

bool KWindowQueryInfo(K_HWND window, KWindowInfo* info) {
  WindowManager& m = Manager();
  Guard guard(m.lock);
  WindowRecord* w = FindWindowRecord(m, window);
  // A snapshot copied under the lock, so the backend can use it after the lock is released. Its
  // style excludes the state bits, which are given as separate flags.
  if (w == nullptr || info == nullptr) return false;
  info->threadId = w->threadId;
  info->style = w->style;
  info->exStyle = w->exStyle;
  info->visible = w->visible;
  info->minimized = w->minimized;
  info->maximized = w->maximized;
  info->topLevel = IsTopLevel(*w);
  info->windowRect = w->rect;
  info->clientRect = ClientScreenRect(*w);
  info->title = w->title;
  info->menuBar = w->menuBar;
  return true;
}

void KWindowSetMenuBar(K_HWND window, bool present) {
  WindowManager& m = Manager();
  bool created = false;
  {
    Guard guard(m.lock);
    WindowRecord* w = FindWindowRecord(m, window);
    // Only top-level windows have a bar, and setting the same state again does nothing.
    if (w == nullptr || !IsTopLevel(*w) || w->menuBar == present) return;
    w->menuBar = present;
    created = w->reported;  // a window still being made reports its size once it is made
  }
  // The window keeps its rectangle; its client area gives the bar its row.
  if (created) ReportGeometry(window);
  NotifyBackendChanged(window);
}

std::shared_ptr<KWindowPicture> KWindowGetPicture(K_HWND window) {
  WindowManager& m = Manager();
  Guard guard(m.lock);
  WindowRecord* w = FindWindowRecord(m, window);
  // The caller holds its own reference. After a resize it still has the old picture, while the
  // window has a new one.
  return w != nullptr ? w->picture : nullptr;
}

void KWindowPresent(K_HWND window, const std::shared_ptr<KWindowPicture>& picture, bool repaint) {
  WindowManager& m = Manager();
  // The backend is started before the lock, and Present is called after the lock is released.
  const KWindowBackend* backend = EnsureStarted(m);
  {
    Guard guard(m.lock);
    if (FindWindowRecord(m, window) == nullptr) return;  // a DC that outlived its window shows nothing
  }
  if (backend != nullptr && backend->Present != nullptr && picture != nullptr)
    backend->Present(window, picture, repaint);
}

// Hands out the update region and erase flag, then clears both. A valid window yields an empty
// rectangle.
bool KWindowTakePaintRect(K_HWND window, K_RECT* rect, bool* erase) {
  WindowManager& m = Manager();
  Guard guard(m.lock);
  WindowRecord* w = FindWindowRecord(m, window);
  if (w == nullptr) return false;
  *rect = w->invalid ? w->invalidRect : K_RECT{0, 0, 0, 0};
  *erase = w->erase;
  w->invalid = false;
  w->erase = false;
  return true;
}

K_HBRUSH KWindowClassBrush(K_HWND window) {
  WindowManager& m = Manager();
  Guard guard(m.lock);
  WindowRecord* w = FindWindowRecord(m, window);
  return w != nullptr ? w->classBrush : nullptr;
}

// May start the backend on first use.
const KWindowBackend* KWindowCurrentBackend() { return EnsureStarted(Manager()); }

// ---- Test calls ---------------------------------------------------------------------------------------------

bool KWindowTest_Reset(const char* backendName) {
  WindowManager& m = Manager();
  // startLock is held throughout, so no start can run alongside the reset. `started` stays true,
  // so EnsureStarted's fast path returns the NULL backend until the new one is stored.
  std::lock_guard<std::mutex> once(m.startLock);
  const KWindowBackend* old;
  std::vector<std::string> markers;
  {
    Guard guard(m.lock);
    old = m.backend;
    for (auto& [key, w] : m.windows)
      if (w->markerHeld) markers.push_back(w->className);
    m.windows.clear();
    m.classes.clear();
    for (auto& [id, q] : m.queues)
      for (const K_MSG& msg : q.posted) FinishDroppedMessage(msg);
    m.queues.clear();
    m.timers.clear();
    m.active = nullptr;
    m.focus = nullptr;
    m.activationOrder.clear();
    m.backend.store(nullptr);
    m.started.store(true);
  }
  // Markers are released and the old backend stopped after the manager's lock is let go, keeping
  // the backend's lock ahead of it in the lock order.
  for (const std::string& name : markers) KWindowClassMarkerRelease(name);
  if (old != nullptr && old->Stop != nullptr) old->Stop();
  KWindowInputReset();
  KClipboardReset();
  KMenuTrackReset();
  KImmTest_Reset();
  KDisplayResetForTests();
  KWindowCursorReset();
  // A NULL name falls back to the environment or "sdl", as at the first start. If no backend can
  // start, false is returned and the family is left with none.
  const KWindowBackend* backend = ChooseBackend(backendName);
  if (backend == nullptr || (backend->Start != nullptr && !backend->Start())) return false;
  m.backend.store(backend);
  return true;
}

// A 32-bit millisecond count that wraps. Message times and timer due times share it, and they are
// compared by signed difference.
K_DWORD KWindowClockMs() { return K_timeGetTime(); }

const char* KWindowTest_BackendName() {
  // May start the backend. With none, it returns an empty name.
  const KWindowBackend* backend = KWindowCurrentBackend();
  return backend != nullptr ? backend->name : "";
}
