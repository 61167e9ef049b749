// The X server side of the screenshot test, kept in its own file: Xlib's names collide with the engine's.
#pragma once

#include <cstdint>
#include <vector>

bool XCaptureOpen();   // connects to the server that xvfb-run started; false without one
void XCaptureClose();
void XCaptureSync();   // waits until the server has handled every request
unsigned long XCaptureFindWindow(const char* title);  // a top-level window by its title, 0 when none
// The screen's pixels under a window's top-left w x h, 0x00RRGGBB each; empty when the server gives none.
std::vector<std::uint32_t> XCaptureWindow(unsigned long window, int w, int h);
