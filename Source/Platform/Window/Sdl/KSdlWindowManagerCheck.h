// The SDL backend's one question to the X server itself, kept apart: Xlib's macros collide with the layer's names.
#pragma once

struct SDL_Window;

// Whether a window manager runs on the window's X server (false on other video drivers).
bool SdlWindowManagerRuns(SDL_Window* window);
