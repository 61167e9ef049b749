// The X server side of the screenshot test: one connection, window look-up by title, and the screen's pixels.
#include "XScreenCapture.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "../support/XWindowSearch.h"

#include <cstring>

namespace {
Display* display = nullptr;
}  // namespace

bool XCaptureOpen() {
  if (display == nullptr) display = XOpenDisplay(nullptr);
  return display != nullptr;
}

void XCaptureClose() {
  if (display != nullptr) XCloseDisplay(display);
  display = nullptr;
}

void XCaptureSync() {
  if (display != nullptr) XSync(display, False);
}

unsigned long XCaptureFindWindow(const char* title) {
  return display != nullptr ? FindXWindowByTitle(display, title) : 0;
}

std::vector<std::uint32_t> XCaptureWindow(unsigned long window, int w, int h) {
  if (display == nullptr || window == 0) return {};
  int x = 0, y = 0;
  Window child;
  XTranslateCoordinates(display, window, DefaultRootWindow(display), 0, 0, &x, &y, &child);
  // A window not yet placed, or reaching past the screen, has no whole picture on it yet.
  const int screenW = DisplayWidth(display, DefaultScreen(display));
  const int screenH = DisplayHeight(display, DefaultScreen(display));
  XWindowAttributes attributes;
  if (XGetWindowAttributes(display, window, &attributes) == 0 || attributes.map_state != IsViewable) return {};
  if (x < 0 || y < 0 || x + w > screenW || y + h > screenH) return {};
  XImage* image = XGetImage(display, DefaultRootWindow(display), x, y, static_cast<unsigned>(w),
                            static_cast<unsigned>(h), AllPlanes, ZPixmap);
  if (image == nullptr) return {};
  std::vector<std::uint32_t> out(static_cast<std::size_t>(w) * h);
  for (int row = 0; row < h; ++row)
    for (int col = 0; col < w; ++col)
      out[static_cast<std::size_t>(row) * w + col] = static_cast<std::uint32_t>(XGetPixel(image, col, row) & 0xFFFFFF);
  XDestroyImage(image);
  return out;
}
