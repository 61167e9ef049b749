// Watching which windows an X server shows, for the tests of full-screen pictures under Xvfb. Include after the
// engine's headers (Xlib's macros).
#pragma once

#include <X11/Xlib.h>

#include <map>
#include <string>

// The windows shown on the X screen, learnt from the root window's structure events, which the X server queues for
// every window however briefly it lived: a window of the picture's size or larger that does not cover the screen
// shows the picture unscaled (the program's own window, or the window manager's frame around it). The windows of
// the tests' other programs are smaller.
class ShownWindowsWatch {
 public:
  ShownWindowsWatch(int pictureWidth, int pictureHeight) : pictureWidth_(pictureWidth), pictureHeight_(pictureHeight) {}

  // Learns the root window's children as they are now and watches them from now on.
  void Start(Display* display) {
    display_ = display;
    XSelectInput(display, DefaultRootWindow(display), SubstructureNotifyMask);
    XSync(display, False);
    Window root, parent, *children = nullptr;
    unsigned count = 0;
    if (XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count) != 0)
      for (unsigned i = 0; i < count; ++i) {
        XWindowAttributes a;
        if (XGetWindowAttributes(display, children[i], &a))
          windows_[children[i]] = Shape{a.width, a.height, a.map_state != IsUnmapped};
      }
    if (children != nullptr) XFree(children);
    // What happened before the children were read is in them already.
    XEvent e;
    while (XPending(display) > 0) XNextEvent(display, &e);
  }

  // Goes through the events queued since the last call: "" when no window was shown unscaled, else those that were.
  std::string Unscaled() {
    XSync(display_, False);
    while (XPending(display_) > 0) {
      XEvent e;
      XNextEvent(display_, &e);
      switch (e.type) {
        case CreateNotify:
          if (e.xcreatewindow.parent == DefaultRootWindow(display_))
            windows_[e.xcreatewindow.window] = Shape{e.xcreatewindow.width, e.xcreatewindow.height, false};
          break;
        case ConfigureNotify:
          Note(e.xconfigure.window, [&](Shape& s) { s.width = e.xconfigure.width, s.height = e.xconfigure.height; });
          break;
        case MapNotify: Note(e.xmap.window, [](Shape& s) { s.mapped = true; }); break;
        case UnmapNotify: Note(e.xunmap.window, [](Shape& s) { s.mapped = false; }); break;
        case ReparentNotify:
          if (e.xreparent.parent != DefaultRootWindow(display_)) windows_.erase(e.xreparent.window);
          break;
        case DestroyNotify: windows_.erase(e.xdestroywindow.window); break;
        default: break;
      }
    }
    std::string found;
    found.swap(unscaled_);
    return found;
  }

 private:
  struct Shape {
    int width = 0, height = 0;
    bool mapped = false;
  };
  template <typename Change>
  void Note(Window w, Change change) {
    auto it = windows_.find(w);
    if (it == windows_.end()) return;  // not the root's child
    change(it->second);
    const Shape& s = it->second;
    const int screenWidth = DisplayWidth(display_, DefaultScreen(display_));
    const int screenHeight = DisplayHeight(display_, DefaultScreen(display_));
    if (s.mapped && s.width >= pictureWidth_ && s.height >= pictureHeight_ &&
        !(s.width == screenWidth && s.height == screenHeight))
      unscaled_ += "a window of " + std::to_string(s.width) + "x" + std::to_string(s.height) + " shown; ";
  }

  const int pictureWidth_, pictureHeight_;
  Display* display_ = nullptr;
  std::map<Window, Shape> windows_;
  std::string unscaled_;
};
