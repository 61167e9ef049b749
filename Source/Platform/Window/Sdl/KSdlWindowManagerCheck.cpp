// Whether a window manager runs: it names its check window on the root window.
#include "Platform/Window/Sdl/KSdlWindowManagerCheck.h"

#include <SDL.h>
#include <SDL_syswm.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>

bool SdlWindowManagerRuns(SDL_Window* window) {
  SDL_SysWMinfo wm;
  // SDL_GetWindowWMInfo needs the version the caller was compiled against filled in first.
  SDL_VERSION(&wm.version);
  if (SDL_GetWindowWMInfo(window, &wm) != SDL_TRUE || wm.subsystem != SDL_SYSWM_X11) return false;
  Display* display = wm.info.x11.display;
  // Passing True means the atom is not created: None shows that no client on this server ever
  // interned the name.
  const Atom check = XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", True);
  if (check == None) return false;
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  // Reads at most one window-typed item from the root window, and counts only a property that
  // holds exactly one.
  const bool named = XGetWindowProperty(display, DefaultRootWindow(display), check, 0, 1, False, XA_WINDOW, &type,
                                        &format, &count, &after, &data) == Success &&
                     count == 1;
  // Xlib allocates the buffer, so it must be freed whatever the outcome.
  if (data != nullptr) XFree(data);
  return named;
}
