// What the window family's own files and its backends share: the backend table, the events a backend reports,
// the translator that turns them into messages, the window picture and the family's clock.
//
// Lock order. Threads take the family's locks only in this order, never the other way round:
//   1. the window manager's start lock (held while the backend starts or a test resets the family);
//   2. the backend's lock (the SDL backend holds it while it asks the manager and the display about a window);
//   3. the window manager's lock (never held while the manager calls the backend);
//   4. the display's lock (held only over the display's own state).
// So the backend is started, and the desktop asked for, before the window manager's lock is taken: starting takes
// locks 1 and 2, and the display's first answer asks the backend. KWindowCurrentBackend() takes no lock once the
// family has started.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Platform/Window/KWindow.h"

// A window's picture: 32-bit pixels (blue, green, red, spare) of the client size, top-down. GetDC hands it out;
// a DC keeps its picture alive, so a resize (which gives the window a new picture) never leaves a DC dangling.
//
// Which rows may differ from what the backend last showed: a backend that shows a picture notes, under the lock, that
// from then on only the rows in `changedTop` .. `changedBottom` - 1 differ (none at first), and a writer that knows
// exactly which rows it rewrote widens that range under the lock. GDI draws without the lock and knows no rows: each
// of its draws counts in `gdiDraws`, and a range noted before the count moved says nothing.
struct KWindowPicture {
  std::mutex lock;
  int width = 0;
  int height = 0;
  std::vector<std::uint32_t> pixels;  // width * height
  std::atomic<std::uint64_t> gdiDraws{0};
  const void* keptBy = nullptr;  // the writer that last wrote the picture under the lock, when it keeps what it wrote
  bool changedKnown = false;     // the range below holds (set by the backend that shows the picture)
  std::uint64_t changedSince = 0;  // gdiDraws when the backend last showed the picture
  int changedTop = 0;
  int changedBottom = 0;

  // Called with the lock held by a writer that rewrote rows top .. bottom - 1 and nothing else.
  void RowsChanged(int top, int bottom) {
    if (top >= bottom) return;
    if (changedTop >= changedBottom) {
      changedTop = top;
      changedBottom = bottom;
    } else {
      changedTop = std::min(changedTop, top);
      changedBottom = std::max(changedBottom, bottom);
    }
  }
  // Called with the lock held by the backend: true with the rows to take when only they may differ from what it
  // showed last (`shownBefore`: it showed this same picture last, every row of it). From now on it shows all rows.
  bool TakeChangedRows(bool shownBefore, int* top, int* bottom) {
    const std::uint64_t draws = gdiDraws.load();
    const bool known = shownBefore && changedKnown && changedSince == draws;
    *top = changedTop;
    *bottom = changedBottom;
    changedKnown = true;
    changedSince = draws;
    changedTop = changedBottom = 0;
    return known;
  }
};

// One thing the user did, as a backend reports it. Coordinates are client coordinates of `window`.
struct KWindowEvent {
  enum class Kind { Key, Text, MouseMove, MouseButton, Wheel, Focus, ShowState, UserResize, Expose, Close, Drop,
                    DesktopChange, Composition };
  Kind kind = Kind::Key;
  K_HWND window = nullptr;
  // Key: the virtual key (left/right variants for Shift, Ctrl and Alt), its scan code and extended flag.
  K_BYTE virtualKey = 0;
  K_BYTE scanCode = 0;
  bool extended = false;
  bool down = false;           // Key, MouseButton; Focus: gained
  std::string text;            // Text, Composition: UTF-8 (an empty composition ends it)
  int x = 0, y = 0;            // mouse position; UserResize and DesktopChange: the new size; Composition: the
                               // cursor and the selection's length in characters
  int button = 0;              // MouseButton: 0 left, 1 right, 2 middle
  int wheelSteps = 0;          // Wheel: detents, positive away from the user
  bool horizontal = false;     // Wheel
  int showState = 0;           // ShowState: K_SIZE_RESTORED, K_SIZE_MINIMIZED or K_SIZE_MAXIMIZED
  std::vector<std::string> files;  // Drop: Linux paths, UTF-8
};

// A layered window's picture as UpdateLayeredWindow made it: premultiplied 0xAARRGGBB pixels, top-down, alpha 0
// where the window is see-through, placed with its top-left at `origin` (screen coordinates).
struct KLayeredPicture {
  int width = 0;
  int height = 0;
  K_POINT origin{};
  std::vector<std::uint32_t> pixels;  // width * height
};

// The table a backend fills. Every slot may be left empty.
struct KWindowBackend {
  const char* name;
  bool (*Start)();
  void (*Stop)();
  // Collects what the user did for windows of the calling thread and reports it through KWindowTranslateEvent.
  void (*Pump)(K_DWORD threadId);
  void (*DesktopSize)(int* width, int* height);  // the real desktop when the family starts
  void (*WindowShown)(K_HWND window, bool shown);  // shown or hidden, on the creating thread
  void (*WindowChanged)(K_HWND window);            // geometry, style, title or show state
  void (*WindowDestroyed)(K_HWND window);
  // `repaint`: an EndPaint, which shows again what the window holds; else a frame (ReleaseDC, a device's present).
  void (*Present)(K_HWND window, const std::shared_ptr<KWindowPicture>& picture, bool repaint);
  void (*CursorVisible)(bool visible);
  void (*VirtualScreenChanged)();
  void (*ScreenSaver)(bool allowed);
  bool (*ReadClipboard)(std::string* utf8);   // outside clipboard text, UTF-8; false when there is none
  void (*WriteClipboard)(const std::string& utf8);
  void (*ResetTextInput)();  // the input method starts again (a composition was cancelled)
  // A layered window's new picture, shown from now on instead of its GDI picture.
  void (*PresentLayered)(K_HWND window, const std::shared_ptr<const KLayeredPicture>& picture);
};

extern const KWindowBackend KHeadlessBackend;
// The SDL2 backend's table, or NULL when the layer is built without it.
const KWindowBackend* KSdlBackendTable();
const KWindowBackend* KWindowCurrentBackend();
void KWindowQueueTranslated(const K_MSG& msg);
K_HDROP KWindowMakeDrop(const std::vector<std::string>& linuxPaths, K_POINT point);
void KDisplaySetDesktopFromBackend(int width, int height);

// The translator: one backend event becomes sent and queued messages. Called by a backend's Pump.
void KWindowTranslateEvent(const KWindowEvent& event);

// What the translator needs of the window manager.
void KWindowQueueInput(K_HWND window, K_UINT message, K_WPARAM wParam, K_LPARAM lParam, K_POINT screenPoint);
K_LRESULT KWindowSendInternal(K_HWND window, K_UINT message, K_WPARAM wParam, K_LPARAM lParam);
void KWindowActivate(K_HWND window);  // NULL: the process loses the activation
K_HWND KWindowActive();
void KWindowSetShowKind(K_HWND window, int sizeKind);  // a show state the user chose through the backend
void KWindowUserResize(K_HWND window, int clientWidth, int clientHeight);
void KWindowInvalidateAll(K_HWND window);
bool KWindowAcceptsFiles(K_HWND window);
void KWindowBroadcastDisplayChange();
// Keyboard and mouse state as retrieved messages leave it (called by PeekMessageA on removal).
void KWindowInputRetrieved(const K_MSG& msg);
bool KWindowIsMouseMessage(K_UINT message);
void KWindowInputReset();
bool KWindowImeEnabled();  // WINNLSEnableIME's switch

// The devices' view of the keyboard and mouse, as user input arrives (not as messages are retrieved): keys by
// DirectInput key code (0x80 down) and the mouse's running totals of movement and wheel (WHEEL_DELTA a detent).
// Nothing is seen while no window of the process is active.
struct KRawMouse {
  long long x = 0, y = 0, wheel = 0;
  K_BYTE buttons[3] = {};  // left, right, middle: 0x80 down
};
void KWindowReadRawInput(K_BYTE* dikKeys256, KRawMouse* mouse);
// Called (with `context`) after each key (keyboard true) or mouse event a backend reports; until removed.
using KRawInputListener = void (*)(void* context, bool keyboard);
bool KWindowAddRawInputListener(KRawInputListener listener, void* context);
void KWindowRemoveRawInputListener(KRawInputListener listener, void* context);
// The DirectInput key code of a virtual key (0 none); `extended` tells the numeric pad's Enter from the main one.
K_BYTE KWindowDikFromVirtualKey(K_BYTE virtualKey, bool extended);
void KClipboardReset();
void KWindowCursorReset();

// Snapshot of a window for backends.
struct KWindowInfo {
  K_DWORD threadId = 0;
  K_DWORD style = 0;
  K_DWORD exStyle = 0;
  bool visible = false;
  bool minimized = false;
  bool maximized = false;
  bool topLevel = false;
  K_RECT windowRect{};
  K_RECT clientRect{};  // in screen coordinates
  std::string title;
  bool menuBar = false;  // a bar's row lies above the client area
};
bool KWindowQueryInfo(K_HWND window, KWindowInfo* info);

// The window's current picture (NULL for an unknown window).
std::shared_ptr<KWindowPicture> KWindowGetPicture(K_HWND window);
// Shows the picture through the backend: a frame (ReleaseDC of a window DC, a device's present) or, with `repaint`,
// the window's repaint (EndPaint).
void KWindowPresent(K_HWND window, const std::shared_ptr<KWindowPicture>& picture, bool repaint = false);
// Validates the whole client of the window (EndPaint) and reads its paint rectangle (BeginPaint).
bool KWindowTakePaintRect(K_HWND window, K_RECT* rect, bool* erase);
K_HBRUSH KWindowClassBrush(K_HWND window);

// The family's clock: the layer's millisecond clock (timeGetTime), which tests replace with the settable one.
K_DWORD KWindowClockMs();

// Virtual screen (a set display mode, else the desktop).
void KDisplayVirtualScreen(int* width, int* height, int* bits);
void KDisplayResetForTests();

// Cross-process class markers for FindWindowA.
void KWindowClassMarkerAcquire(const std::string& className);
void KWindowClassMarkerRelease(const std::string& className);
bool KWindowClassMarkerExists(const std::string& className);

// Text helpers of the family's edge: UTF-8 to code page 932, skipping what cannot be converted.
std::string KWindowUtf8ToCp932(const std::string& utf8, bool* complete,
                               std::size_t maxBytes = static_cast<std::size_t>(-1));  // whole characters only
// Code page 932 to UTF-8, up to the first NUL or `size` bytes; what cannot be converted is dropped.
std::string KWindowCp932ToUtf8(const char* text, std::size_t size);

// The window's menu bar goes with the window.
void KMenuWindowDestroyed(K_HWND window);

// The menu bar's row: kMenuBarHeight pixels between the caption and the client area of a top-level window with a
// bar. SetMenu tells the window manager (which reports the new client size) through KWindowSetMenuBar.
inline constexpr int kMenuBarHeight = 20;
void KWindowSetMenuBar(K_HWND window, bool present);

// Choosing from the bar with the mouse and the keyboard (KMenuBar.cpp). Only one menu is followed at a time, as
// Windows' menu mode is one. Entering it sends WM_ENTERMENULOOP, leaving it WM_EXITMENULOOP; a chosen command is
// posted as WM_COMMAND before the exit is sent.
// A user event of the window while the bar is in use, or a click into the bar: true when the menu took it.
bool KMenuTrackInput(const KWindowEvent& event);
void KMenuTrackKeyboard(K_HWND window);  // F10 (SC_KEYMENU): the first bar item is highlighted
void KMenuTrackEnd(K_HWND window);       // the window goes away or loses its bar: leaves the menu without choosing
void KMenuTrackReset();                  // forgets the menu in use without a message (the family starts again)
// Draws the bar and the open drop-downs over a picture of the bar's row and the client area below it (32-bit
// 0x00RRGGBB, `width` x `height`, the bar in rows 0 .. kMenuBarHeight - 1).
void KMenuPaint(K_HWND window, std::uint32_t* pixels, int width, int height);
