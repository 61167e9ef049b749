// The top-level window of an X server that carries a title: how the tests under Xvfb find the engine's window.
#pragma once

#include <X11/Xlib.h>

#include <cstring>

// Whether the window's name is title.
inline bool XWindowNamed(Display* display, Window window, const char* title) {
  char* name = nullptr;
  if (!XFetchName(display, window, &name) || name == nullptr) return false;
  const bool same = std::strcmp(name, title) == 0;
  XFree(name);
  return same;
}

// The first window named title, or 0: among the children of `from` (the root window when 0), or with `deep` among
// all windows below it (a window manager's frames hold the clients); with `shownOnly`, only one that is shown.
inline Window FindXWindowByTitle(Display* display, const char* title, bool deep = false, bool shownOnly = false,
                                 Window from = 0) {
  if (from == 0) from = DefaultRootWindow(display);
  Window root, parent, *children = nullptr;
  unsigned count = 0;
  Window found = 0;
  if (XQueryTree(display, from, &root, &parent, &children, &count) == 0) return 0;
  for (unsigned i = 0; i < count && found == 0; ++i) {
    XWindowAttributes a;
    if (XWindowNamed(display, children[i], title) &&
        (!shownOnly || (XGetWindowAttributes(display, children[i], &a) && a.map_state == IsViewable)))
      found = children[i];
    else if (deep)
      found = FindXWindowByTitle(display, title, true, shownOnly, children[i]);
  }
  if (children != nullptr) XFree(children);
  return found;
}

// A client window by its title anywhere under the root window, also inside a window manager's frame.
inline Window FindXClientByTitle(Display* display, const char* title, bool shownOnly = true) {
  return FindXWindowByTitle(display, title, true, shownOnly);
}
