// Test calls of the window family: choose the backend, script user input on the headless backend (scheduled on
// the layer's clock), steer the virtual desktop and cross-process window markers, read pictures.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Platform/Window/KWindow.h"

// Tears every window, queue, timer and clipboard block down and starts again on the named backend
// ("headless" or "sdl"; NULL: KELVO_WINDOW_BACKEND, else sdl). FALSE when that backend cannot start.
bool KWindowTest_Reset(const char* backendName);
const char* KWindowTest_BackendName();

// Headless input, delivered by the next pump once the layer's clock (timeGetTime, the settable clock in
// tests) reaches `atMs` (0: at once). Keys take the
// left/right virtual keys for Shift, Ctrl and Alt; mouse positions are client coordinates.
void KWindowTest_Key(K_HWND window, K_BYTE virtualKey, bool down, K_DWORD atMs = 0);
void KWindowTest_Text(K_HWND window, const std::string& utf8, K_DWORD atMs = 0);
void KWindowTest_MouseMove(K_HWND window, int x, int y, K_DWORD atMs = 0);
void KWindowTest_MouseButton(K_HWND window, int button, bool down, int x, int y, K_DWORD atMs = 0);
void KWindowTest_Wheel(K_HWND window, int steps, bool horizontal, int x, int y, K_DWORD atMs = 0);
void KWindowTest_Focus(K_HWND window, bool gained, K_DWORD atMs = 0);
void KWindowTest_ShowState(K_HWND window, int sizeKind, K_DWORD atMs = 0);
void KWindowTest_UserResize(K_HWND window, int clientWidth, int clientHeight, K_DWORD atMs = 0);
void KWindowTest_Expose(K_HWND window, K_DWORD atMs = 0);
void KWindowTest_Close(K_HWND window, K_DWORD atMs = 0);
void KWindowTest_Drop(K_HWND window, const std::vector<std::string>& linuxPaths, int x, int y, K_DWORD atMs = 0);
void KWindowTest_DesktopChange(int width, int height, K_DWORD atMs = 0);

// Virtual desktop: size, depth (16, 24 or 32) and, when `modes` is not empty, the mode list (width, height,
// bits triples) instead of the standard one.
void KWindowTest_SetDesktop(int width, int height, int bits);
void KWindowTest_SetDisplayModes(const std::vector<K_DWORD>& widthHeightBits);

// Cross-process window markers for FindWindowA: off by default on the headless backend.
void KWindowTest_ShareWindowClasses(bool on);

// Chooses the command `id` from the window's menu bar as a click would: sends WM_ENTERMENULOOP, posts WM_COMMAND,
// sends WM_EXITMENULOOP. FALSE when the window has no bar or no enabled item with that id.
bool KWindowTest_ChooseMenuItem(K_HWND window, K_UINT id);

// The menu in use on the window: the highlighted bar item and, per open drop-down (outermost first), its
// highlighted entry (-1 none). FALSE when no menu of the window is in use.
bool KWindowTest_MenuState(K_HWND window, int* barItem, std::vector<int>* highlights);
// Where a bar item lies (bar coordinates: (0, 0) is the bar's top-left, the client area starts at kMenuBarHeight).
bool KWindowTest_MenuBarItemRect(K_HWND window, int position, K_RECT* rect);
// Where an entry of an open drop-down lies, in bar coordinates.
bool KWindowTest_MenuEntryRect(K_HWND window, int level, int position, K_RECT* rect);

// Whether desktop composition is on as DwmEnableComposition last left it, and how often it was called.
bool KWindowTest_DesktopComposition(int* calls);

// Outside clipboard text, as another program would leave it (UTF-8).
void KWindowTest_SetOutsideClipboardText(const std::string& utf8);

// The last picture the backend was asked to show for the window: width, height, pixels (empty when none).
bool KWindowTest_ReadPresented(K_HWND window, int* width, int* height, std::vector<std::uint32_t>* pixels);
// The last picture UpdateLayeredWindow gave the window: size, screen position, premultiplied 0xAARRGGBB pixels.
bool KWindowTest_ReadLayered(K_HWND window, int* width, int* height, K_POINT* origin,
                             std::vector<std::uint32_t>* pixels);
// How many pictures the SDL backend has put into the window's texture (-1: no SDL window).
long long KWindowTest_SdlPictureUploads(K_HWND window);
// The rows the SDL backend put into the window's texture last: top .. bottom - 1 (false: no SDL window).
bool KWindowTest_SdlLastUploadRows(K_HWND window, int* top, int* bottom);
// Whether the SDL backend's last drawing of the window drew those rows alone rather than the whole picture.
bool KWindowTest_SdlLastDrewRowsAlone(K_HWND window);
// The cursor as the backend shows it.
bool KWindowTest_CursorVisible();
