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
