// The headless backend: no screen. Input is what tests script; each event waits until the family's clock
// reaches its time and is then delivered by the pump of the thread that owns its window. Presented pictures and
// the cursor's visibility are kept for tests to read; the clipboard is a string in memory.
#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "Platform/Window/KWindowHook.h"
#include "Platform/Window/KWindowInternal.h"
#include "Platform/Window/KWindowTest.h"

namespace {

// An input waiting for the family's clock; an atMs of 0 makes it due at the very next pump.
// `order` keeps events with the same time in the order they were scheduled.
struct ScheduledEvent {
  K_DWORD atMs;
  std::uint64_t order;
  KWindowEvent event;
};

// A private copy of the last picture presented to a window, so tests can read it without touching
// the picture's own lock.
struct Presented {
  int width = 0;
  int height = 0;
  std::vector<std::uint32_t> pixels;
};

// Shared by every thread's pump, the backend callbacks and the test calls; every field is read and
// written only under `lock`.
struct HeadlessState {
  std::mutex lock;
  std::vector<ScheduledEvent> events;
  std::uint64_t nextOrder = 0;
  std::map<K_HWND, Presented> presented;
  std::map<K_HWND, std::shared_ptr<const KLayeredPicture>> layered;
  bool cursorVisible = true;
  std::string clipboard;
  bool clipboardSet = false;
};

HeadlessState& State() {
  // Never deleted, so calls made while other statics are being destroyed still find it.
  static HeadlessState* state = new HeadlessState;
  return *state;
}

void Schedule(KWindowEvent event, K_DWORD atMs) {
  HeadlessState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  // `nextOrder` only grows (a reset leaves it alone), so it ranks every event ever scheduled.
  s.events.push_back(ScheduledEvent{atMs, s.nextOrder++, std::move(event)});
}

void ResetHeadlessState() {
  HeadlessState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  s.events.clear();
  s.presented.clear();
  s.layered.clear();
  s.cursorVisible = true;
  s.clipboard.clear();
  s.clipboardSet = false;
}

// Start and stop both clear the state, so each run begins with no leftover events, pictures,
// cursor state or clipboard text.
bool HeadlessStart() {
  ResetHeadlessState();
  KWindowHookStart();
  return true;
}

void HeadlessStop() {
  ResetHeadlessState();
  KWindowHookStop();
}

// Events are due once the clock has reached their time (a signed distance, so the 32-bit clock may wrap).
void HeadlessPump(K_DWORD threadId) {
  // Collected under the lock but translated only after it is released, since translating can call
  // back into this backend (present, clipboard), which takes the same lock.
  std::vector<KWindowEvent> due;
  {
    HeadlessState& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    K_DWORD now = KWindowClockMs();
    // Orders by signed distance: a.atMs = 0xFFFFFFF0 and b.atMs = 0x10 give a - b = -32 as int32,
    // so the event just before the wrap runs first.
    std::stable_sort(s.events.begin(), s.events.end(), [](const ScheduledEvent& a, const ScheduledEvent& b) {
      return static_cast<std::int32_t>(a.atMs - b.atMs) < 0 || (a.atMs == b.atMs && a.order < b.order);
    });
    for (auto it = s.events.begin(); it != s.events.end();) {
      // Not yet due while now is behind atMs: now = 5 and atMs = 0xFFFFFFFA give now - atMs = 11,
      // so an event scheduled just before the clock wrapped is due.
      if (it->atMs != 0 && static_cast<std::int32_t>(now - it->atMs) < 0) {
        ++it;
        continue;
      }
      KWindowInfo info;
      // A window-less event goes to whichever thread pumps first; a window's events go only to the
      // thread that owns it; an event whose window the query no longer knows counts as this
      // thread's, so it is removed here.
      bool mine = it->event.window == nullptr ? true
                  : KWindowQueryInfo(it->event.window, &info) ? info.threadId == threadId
                                                              : true;  // a destroyed window's events are dropped
      if (!mine) {
        ++it;
        continue;
      }
      // Erased either way; it is delivered only if it has no window or its window still exists.
      if (it->event.window == nullptr || K_IsWindow(it->event.window)) due.push_back(std::move(it->event));
      it = s.events.erase(it);
    }
  }
  // The hook sees the due list for this thread before any of it is translated.
  KWindowHookTakeDueKeys(threadId, &due);
  for (const KWindowEvent& e : due) KWindowTranslateEvent(e);
}

void HeadlessDesktopSize(int* width, int* height) {
  *width = 1920;
  *height = 1080;
}

// Forgets the destroyed window's pictures, so tests reading it afterwards get false.
void HeadlessDestroyed(K_HWND window) {
  HeadlessState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  s.presented.erase(window);
  s.layered.erase(window);
}

// Copies the pixels under the picture's own lock; the trailing bool is ignored by this backend.
void HeadlessPresent(K_HWND window, const std::shared_ptr<KWindowPicture>& picture, bool) {
  Presented copy;
  {
    std::lock_guard<std::mutex> guard(picture->lock);
    copy.width = picture->width;
    copy.height = picture->height;
    copy.pixels = picture->pixels;
  }
  // Handed to the hook outside the state lock, before the copy is stored.
  KWindowHookPresented(window, copy.width, copy.height, copy.pixels.data());
  HeadlessState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  s.presented[window] = std::move(copy);
}

// Layered pictures are shared through the pointer rather than copied.
void HeadlessPresentLayered(K_HWND window, const std::shared_ptr<const KLayeredPicture>& picture) {
  HeadlessState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  s.layered[window] = picture;
}

void HeadlessCursorVisible(bool visible) {
  HeadlessState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  s.cursorVisible = visible;
}

// False until something was written, so an untouched clipboard differs from one holding empty
// text.
bool HeadlessReadClipboard(std::string* utf8) {
  HeadlessState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  if (!s.clipboardSet) return false;
  *utf8 = s.clipboard;
  return true;
}

void HeadlessWriteClipboard(const std::string& utf8) {
  HeadlessState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  s.clipboard = utf8;
  s.clipboardSet = true;
}

KWindowEvent MakeEvent(KWindowEvent::Kind kind, K_HWND window) {
  KWindowEvent e;
  e.kind = kind;
  e.window = window;
  return e;
}

}  // namespace

// Null slots are callbacks this backend does not provide; callers check each pointer before
// calling.
const KWindowBackend KHeadlessBackend = {
    "headless",      HeadlessStart,         HeadlessStop,          HeadlessPump,
    HeadlessDesktopSize, nullptr,           nullptr,               HeadlessDestroyed,
    HeadlessPresent, HeadlessCursorVisible, nullptr,               nullptr,
    HeadlessReadClipboard, HeadlessWriteClipboard, nullptr, HeadlessPresentLayered,
};

// Each test call builds one event and queues it; it is delivered by the pump of the thread owning
// `window` once the clock reaches atMs (0: at once).
void KWindowTest_Key(K_HWND window, K_BYTE virtualKey, bool down, K_DWORD atMs) {
  KWindowEvent e = MakeEvent(KWindowEvent::Kind::Key, window);
  e.virtualKey = virtualKey;
  e.down = down;
  Schedule(std::move(e), atMs);
}

void KWindowTest_Text(K_HWND window, const std::string& utf8, K_DWORD atMs) {
  KWindowEvent e = MakeEvent(KWindowEvent::Kind::Text, window);
  e.text = utf8;
  Schedule(std::move(e), atMs);
}

void KWindowTest_MouseMove(K_HWND window, int x, int y, K_DWORD atMs) {
  KWindowEvent e = MakeEvent(KWindowEvent::Kind::MouseMove, window);
  e.x = x;
  e.y = y;
  Schedule(std::move(e), atMs);
}

void KWindowTest_MouseButton(K_HWND window, int button, bool down, int x, int y, K_DWORD atMs) {
  KWindowEvent e = MakeEvent(KWindowEvent::Kind::MouseButton, window);
  e.button = button;
  e.down = down;
  e.x = x;
  e.y = y;
  Schedule(std::move(e), atMs);
}

void KWindowTest_Wheel(K_HWND window, int steps, bool horizontal, int x, int y, K_DWORD atMs) {
  KWindowEvent e = MakeEvent(KWindowEvent::Kind::Wheel, window);
  e.wheelSteps = steps;
  e.horizontal = horizontal;
  e.x = x;
  e.y = y;
  Schedule(std::move(e), atMs);
}

void KWindowTest_Focus(K_HWND window, bool gained, K_DWORD atMs) {
  KWindowEvent e = MakeEvent(KWindowEvent::Kind::Focus, window);
  e.down = gained;
  Schedule(std::move(e), atMs);
}

void KWindowTest_ShowState(K_HWND window, int sizeKind, K_DWORD atMs) {
  KWindowEvent e = MakeEvent(KWindowEvent::Kind::ShowState, window);
  e.showState = sizeKind;
  Schedule(std::move(e), atMs);
}

// The client size travels in x and y.
void KWindowTest_UserResize(K_HWND window, int clientWidth, int clientHeight, K_DWORD atMs) {
  KWindowEvent e = MakeEvent(KWindowEvent::Kind::UserResize, window);
  e.x = clientWidth;
  e.y = clientHeight;
  Schedule(std::move(e), atMs);
}

void KWindowTest_Expose(K_HWND window, K_DWORD atMs) { Schedule(MakeEvent(KWindowEvent::Kind::Expose, window), atMs); }

void KWindowTest_Close(K_HWND window, K_DWORD atMs) { Schedule(MakeEvent(KWindowEvent::Kind::Close, window), atMs); }

void KWindowTest_Drop(K_HWND window, const std::vector<std::string>& linuxPaths, int x, int y, K_DWORD atMs) {
  KWindowEvent e = MakeEvent(KWindowEvent::Kind::Drop, window);
  e.files = linuxPaths;
  e.x = x;
  e.y = y;
  Schedule(std::move(e), atMs);
}

// No window, so the first thread to pump delivers it.
void KWindowTest_DesktopChange(int width, int height, K_DWORD atMs) {
  KWindowEvent e = MakeEvent(KWindowEvent::Kind::DesktopChange, nullptr);
  e.x = width;
  e.y = height;
  Schedule(std::move(e), atMs);
}

// Text written here looks to the clipboard code like text another program left.
void KWindowTest_SetOutsideClipboardText(const std::string& utf8) { HeadlessWriteClipboard(utf8); }

// False when nothing was presented to the window or it was destroyed; otherwise copies the last
// picture out.
bool KWindowTest_ReadPresented(K_HWND window, int* width, int* height, std::vector<std::uint32_t>* pixels) {
  HeadlessState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  auto it = s.presented.find(window);
  if (it == s.presented.end()) return false;
  *width = it->second.width;
  *height = it->second.height;
  *pixels = it->second.pixels;
  return true;
}

bool KWindowTest_CursorVisible() {
  HeadlessState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  return s.cursorVisible;
}

// Reads the last layered picture kept for the window, its origin included; false when none was
// presented.
bool KWindowTest_ReadLayered(K_HWND window, int* width, int* height, K_POINT* origin,
                             std::vector<std::uint32_t>* pixels) {
  HeadlessState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  auto it = s.layered.find(window);
  if (it == s.layered.end()) return false;
  *width = it->second->width;
  *height = it->second->height;
  *origin = it->second->origin;
  *pixels = it->second->pixels;
  return true;
}
