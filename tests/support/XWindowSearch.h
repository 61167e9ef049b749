// The top-level window of an X server that carries a title: how the tests under Xvfb find the engine's window.
#pragma once

#include <X11/Xlib.h>

#include <cstring>

// The first child of the root window whose name is title, or 0.
inline Window FindXWindowByTitle(Display* display, const char* title) {
  Window root = DefaultRootWindow(display), parent, *children = nullptr;
  unsigned count = 0;
  Window found = 0;
  if (XQueryTree(display, root, &root, &parent, &children, &count) == 0) return 0;
  for (unsigned i = 0; i < count && found == 0; ++i) {
    char* name = nullptr;
    if (XFetchName(display, children[i], &name) && name != nullptr) {
      if (std::strcmp(name, title) == 0) found = children[i];
      XFree(name);
    }
  }
  if (children != nullptr) XFree(children);
  return found;
}

// The window named title anywhere under the root window, also inside a window manager's frames; with
// viewableOnly, only one that is shown. 0 when none.
inline Window FindXClientByTitle(Display* display, const char* title, bool viewableOnly = true,
                                 Window from = 0) {
  if (from == 0) from = DefaultRootWindow(display);
  Window root, parent, *children = nullptr;
  unsigned count = 0;
  Window found = 0;
  if (XQueryTree(display, from, &root, &parent, &children, &count) == 0) return 0;
  for (unsigned i = 0; i < count && found == 0; ++i) {
    char* name = nullptr;
    if (XFetchName(display, children[i], &name) && name != nullptr) {
      XWindowAttributes a;
      if (std::strcmp(name, title) == 0 &&
          (!viewableOnly || (XGetWindowAttributes(display, children[i], &a) && a.map_state == IsViewable)))
        found = children[i];
      XFree(name);
    }
    if (found == 0) found = FindXClientByTitle(display, title, viewableOnly, children[i]);
  }
  if (children != nullptr) XFree(children);
  return found;
}
