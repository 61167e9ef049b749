// Watching an X server from a test under Xvfb: waiting for a condition without fixed sleeps, and reading a client
// window's state as the window manager sets it. Include after the engine's headers (Xlib's macros).
#pragma once

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <sched.h>
#include <time.h>

#include <functional>

// Windows come and go while a test looks at them: errors about gone windows are expected.
inline int IgnoreXError(Display*, XErrorEvent*) { return 0; }

// Monotonic seconds (<chrono> does not compile with some test files' execution charset).
inline double Now() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Waits until the condition holds, at most `seconds`: the program under test, the X server and the window manager
// answer at their own pace, never after a fixed sleep.
inline bool Until(Display* display, const std::function<bool()>& done, double seconds) {
  const double deadline = Now() + seconds;
  while (Now() < deadline) {
    XSync(display, False);
    if (done()) return true;
    sched_yield();
  }
  return false;
}

inline bool Viewable(Display* display, Window w) {
  XWindowAttributes a;
  return w != 0 && XGetWindowAttributes(display, w, &a) && a.map_state == IsViewable;
}

// The window manager's state of a client: IconicState, NormalState, or -1 when it set none.
inline long WmState(Display* display, Window w) {
  const Atom wmState = XInternAtom(display, "WM_STATE", False);
  Atom type;
  int format;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  long state = -1;
  if (XGetWindowProperty(display, w, wmState, 0, 2, False, wmState, &type, &format, &count, &after, &data) ==
          Success &&
      data != nullptr && count > 0 && format == 32)
    state = reinterpret_cast<long*>(data)[0];
  if (data != nullptr) XFree(data);
  return state;
}
