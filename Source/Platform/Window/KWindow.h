// Window family of the platform layer: the layer's own window manager with Windows' delivery rules.
//
// Windows, classes, per-thread message queues, sent and posted messages, geometry with the layer's own frame
// metrics, activation, show states, timers, keyboard state, cursor, the virtual desktop with its display modes,
// the clipboard and dropped files. A backend (headless or SDL2) feeds user input through one translator.
#pragma once

#include "Platform/KTypes.h"

using K_HWND = struct K_HWND__*;
using K_HMENU = struct K_HMENU__*;
using K_HICON = struct K_HICON__*;
using K_HCURSOR = K_HICON;
using K_HBRUSH = struct K_HBRUSH__*;
using K_HDC = struct K_HDC__*;
using K_HGDIOBJ = void*;
using K_HGLOBAL = void*;
using K_HDROP = struct K_HDROP__*;
using K_HHOOK = struct K_HHOOK__*;
using K_ATOM = K_WORD;
using K_SHORT = std::int16_t;

using K_WNDPROC = K_LRESULT (*)(K_HWND, K_UINT, K_WPARAM, K_LPARAM);
using K_TIMERPROC = void (*)(K_HWND, K_UINT, K_UINT_PTR, K_DWORD);
using K_HOOKPROC = K_LRESULT (*)(int, K_WPARAM, K_LPARAM);

inline const K_HWND K_HWND_TOP = nullptr;
inline const K_HWND K_HWND_BOTTOM = reinterpret_cast<K_HWND>(static_cast<std::intptr_t>(1));
inline const K_HWND K_HWND_TOPMOST = reinterpret_cast<K_HWND>(static_cast<std::intptr_t>(-1));
inline const K_HWND K_HWND_NOTOPMOST = reinterpret_cast<K_HWND>(static_cast<std::intptr_t>(-2));
// PeekMessageA's filter for messages posted to the thread itself (window NULL).
inline const K_HWND K_HWND_THREAD_MESSAGES = reinterpret_cast<K_HWND>(static_cast<std::intptr_t>(-1));

struct K_MSG {
  K_HWND hwnd;
  K_UINT message;
  K_WPARAM wParam;
  K_LPARAM lParam;
  K_DWORD time;
  K_POINT pt;
};

struct K_WNDCLASSEXA {
  K_UINT cbSize;
  K_UINT style;
  K_WNDPROC lpfnWndProc;
  int cbClsExtra;
  int cbWndExtra;
  K_HINSTANCE hInstance;
  K_HICON hIcon;
  K_HCURSOR hCursor;
  K_HBRUSH hbrBackground;
  const char* lpszMenuName;
  const char* lpszClassName;
  K_HICON hIconSm;
};

struct K_CREATESTRUCTA {
  void* lpCreateParams;
  K_HINSTANCE hInstance;
  K_HMENU hMenu;
  K_HWND hwndParent;
  int cy;
  int cx;
  int y;
  int x;
  K_LONG style;
  const char* lpszName;
  const char* lpszClass;
  K_DWORD dwExStyle;
};

struct K_PAINTSTRUCT {
  K_HDC hdc;
  K_BOOL fErase;
  K_RECT rcPaint;
  K_BOOL fRestore;
  K_BOOL fIncUpdate;
  K_BYTE rgbReserved[32];
};

struct K_DEVMODEA {
  char dmDeviceName[32];
  K_WORD dmSpecVersion;
  K_WORD dmDriverVersion;
  K_WORD dmSize;
  K_WORD dmDriverExtra;
  K_DWORD dmFields;
  K_LONG dmPositionX;
  K_LONG dmPositionY;
  K_DWORD dmDisplayOrientation;
  K_DWORD dmDisplayFixedOutput;
  K_SHORT dmColor;
  K_SHORT dmDuplex;
  K_SHORT dmYResolution;
  K_SHORT dmTTOption;
  K_SHORT dmCollate;
  char dmFormName[32];
  K_WORD dmLogPixels;
  K_DWORD dmBitsPerPel;
  K_DWORD dmPelsWidth;
  K_DWORD dmPelsHeight;
  K_DWORD dmDisplayFlags;
  K_DWORD dmDisplayFrequency;
  K_DWORD dmICMMethod;
  K_DWORD dmICMIntent;
  K_DWORD dmMediaType;
  K_DWORD dmDitherType;
  K_DWORD dmReserved1;
  K_DWORD dmReserved2;
  K_DWORD dmPanningWidth;
  K_DWORD dmPanningHeight;
};

// Messages.
inline constexpr K_UINT K_WM_NULL = 0x0000;
inline constexpr K_UINT K_WM_CREATE = 0x0001;
inline constexpr K_UINT K_WM_DESTROY = 0x0002;
inline constexpr K_UINT K_WM_MOVE = 0x0003;
inline constexpr K_UINT K_WM_SIZE = 0x0005;
inline constexpr K_UINT K_WM_ACTIVATE = 0x0006;
inline constexpr K_UINT K_WM_SETFOCUS = 0x0007;
inline constexpr K_UINT K_WM_KILLFOCUS = 0x0008;
inline constexpr K_UINT K_WM_SETTEXT = 0x000C;
inline constexpr K_UINT K_WM_PAINT = 0x000F;
inline constexpr K_UINT K_WM_CLOSE = 0x0010;
inline constexpr K_UINT K_WM_QUIT = 0x0012;
inline constexpr K_UINT K_WM_ERASEBKGND = 0x0014;
inline constexpr K_UINT K_WM_SHOWWINDOW = 0x0018;
inline constexpr K_UINT K_WM_ACTIVATEAPP = 0x001C;
inline constexpr K_UINT K_WM_SETCURSOR = 0x0020;
inline constexpr K_UINT K_WM_NCHITTEST = 0x0084;
inline constexpr K_UINT K_WM_NCRBUTTONDOWN = 0x00A4;
inline constexpr K_UINT K_WM_KEYDOWN = 0x0100;
inline constexpr K_UINT K_WM_KEYUP = 0x0101;
inline constexpr K_UINT K_WM_CHAR = 0x0102;
inline constexpr K_UINT K_WM_SYSKEYDOWN = 0x0104;
inline constexpr K_UINT K_WM_SYSKEYUP = 0x0105;
inline constexpr K_UINT K_WM_SYSCHAR = 0x0106;
inline constexpr K_UINT K_WM_COMMAND = 0x0111;
inline constexpr K_UINT K_WM_SYSCOMMAND = 0x0112;
inline constexpr K_UINT K_WM_TIMER = 0x0113;
inline constexpr K_UINT K_WM_MOUSEMOVE = 0x0200;
inline constexpr K_UINT K_WM_LBUTTONDOWN = 0x0201;
inline constexpr K_UINT K_WM_LBUTTONUP = 0x0202;
inline constexpr K_UINT K_WM_RBUTTONDOWN = 0x0204;
inline constexpr K_UINT K_WM_RBUTTONUP = 0x0205;
inline constexpr K_UINT K_WM_MBUTTONDOWN = 0x0207;
inline constexpr K_UINT K_WM_MBUTTONUP = 0x0208;
inline constexpr K_UINT K_WM_MOUSEWHEEL = 0x020A;
inline constexpr K_UINT K_WM_MOUSEHWHEEL = 0x020E;
inline constexpr K_UINT K_WM_SIZING = 0x0214;
inline constexpr K_UINT K_WM_MOVING = 0x0216;
inline constexpr K_UINT K_WM_ENTERMENULOOP = 0x0211;
inline constexpr K_UINT K_WM_EXITMENULOOP = 0x0212;
inline constexpr K_UINT K_WM_ENTERSIZEMOVE = 0x0231;
inline constexpr K_UINT K_WM_EXITSIZEMOVE = 0x0232;
inline constexpr K_UINT K_WM_DROPFILES = 0x0233;
inline constexpr K_UINT K_WM_DISPLAYCHANGE = 0x007E;
inline constexpr K_UINT K_WM_USER = 0x0400;
inline constexpr K_UINT K_WM_MOUSEFIRST = 0x0200;
inline constexpr K_UINT K_WM_MOUSELAST = 0x020E;
inline constexpr K_UINT K_WM_KEYFIRST = 0x0100;
inline constexpr K_UINT K_WM_KEYLAST = 0x0109;

// Window styles.
inline constexpr K_DWORD K_WS_OVERLAPPED = 0x00000000;
inline constexpr K_DWORD K_WS_POPUP = 0x80000000;
inline constexpr K_DWORD K_WS_CHILD = 0x40000000;
inline constexpr K_DWORD K_WS_MINIMIZE = 0x20000000;
inline constexpr K_DWORD K_WS_VISIBLE = 0x10000000;
inline constexpr K_DWORD K_WS_DISABLED = 0x08000000;
inline constexpr K_DWORD K_WS_MAXIMIZE = 0x01000000;
inline constexpr K_DWORD K_WS_CAPTION = 0x00C00000;
inline constexpr K_DWORD K_WS_BORDER = 0x00800000;
inline constexpr K_DWORD K_WS_SYSMENU = 0x00080000;
inline constexpr K_DWORD K_WS_THICKFRAME = 0x00040000;
inline constexpr K_DWORD K_WS_MINIMIZEBOX = 0x00020000;
inline constexpr K_DWORD K_WS_MAXIMIZEBOX = 0x00010000;
inline constexpr K_DWORD K_WS_OVERLAPPEDWINDOW = 0x00CF0000;
inline constexpr K_DWORD K_WS_EX_TOPMOST = 0x00000008;
inline constexpr K_DWORD K_WS_EX_ACCEPTFILES = 0x00000010;
inline constexpr K_DWORD K_WS_EX_TOOLWINDOW = 0x00000080;
inline constexpr K_DWORD K_WS_EX_WINDOWEDGE = 0x00000100;
inline constexpr K_DWORD K_WS_EX_CLIENTEDGE = 0x00000200;
inline constexpr K_DWORD K_WS_EX_LAYERED = 0x00080000;
inline constexpr K_UINT K_CS_VREDRAW = 0x0001;
inline constexpr K_UINT K_CS_HREDRAW = 0x0002;
inline constexpr int K_CW_USEDEFAULT = static_cast<int>(0x80000000u);

// ShowWindow commands and WM_SIZE kinds.
inline constexpr int K_SW_HIDE = 0;
inline constexpr int K_SW_SHOWNORMAL = 1;
inline constexpr int K_SW_SHOWMINIMIZED = 2;
inline constexpr int K_SW_MAXIMIZE = 3;
inline constexpr int K_SW_SHOWNOACTIVATE = 4;
inline constexpr int K_SW_SHOW = 5;
inline constexpr int K_SW_MINIMIZE = 6;
inline constexpr int K_SW_SHOWMINNOACTIVE = 7;
inline constexpr int K_SW_SHOWNA = 8;
inline constexpr int K_SW_RESTORE = 9;
inline constexpr K_WPARAM K_SIZE_RESTORED = 0;
inline constexpr K_WPARAM K_SIZE_MINIMIZED = 1;
inline constexpr K_WPARAM K_SIZE_MAXIMIZED = 2;

// SetWindowPos flags.
inline constexpr K_UINT K_SWP_NOSIZE = 0x0001;
inline constexpr K_UINT K_SWP_NOMOVE = 0x0002;
inline constexpr K_UINT K_SWP_NOZORDER = 0x0004;
inline constexpr K_UINT K_SWP_NOREDRAW = 0x0008;
inline constexpr K_UINT K_SWP_NOACTIVATE = 0x0010;
inline constexpr K_UINT K_SWP_SHOWWINDOW = 0x0040;
inline constexpr K_UINT K_SWP_HIDEWINDOW = 0x0080;

inline constexpr int K_GWL_WNDPROC = -4;
inline constexpr int K_GWL_STYLE = -16;
inline constexpr int K_GWL_EXSTYLE = -20;
inline constexpr int K_GWLP_USERDATA = -21;

// Activation, hit tests, system commands.
inline constexpr K_WORD K_WA_INACTIVE = 0;
inline constexpr K_WORD K_WA_ACTIVE = 1;
inline constexpr K_WORD K_WA_CLICKACTIVE = 2;
inline constexpr K_WORD K_HTCLIENT = 1;
inline constexpr K_WORD K_HTCAPTION = 2;
inline constexpr K_WORD K_HTMENU = 5;
inline constexpr K_WPARAM K_SC_SIZE = 0xF000;
inline constexpr K_WPARAM K_SC_MOVE = 0xF010;
inline constexpr K_WPARAM K_SC_MINIMIZE = 0xF020;
inline constexpr K_WPARAM K_SC_MAXIMIZE = 0xF030;
inline constexpr K_WPARAM K_SC_CLOSE = 0xF060;
inline constexpr K_WPARAM K_SC_KEYMENU = 0xF100;
inline constexpr K_WPARAM K_SC_RESTORE = 0xF120;
inline constexpr K_WPARAM K_SC_SCREENSAVE = 0xF140;
inline constexpr K_WPARAM K_SC_MONITORPOWER = 0xF170;
inline constexpr K_WPARAM K_WMSZ_LEFT = 1;
inline constexpr K_WPARAM K_WMSZ_RIGHT = 2;
inline constexpr K_WPARAM K_WMSZ_TOP = 3;
inline constexpr K_WPARAM K_WMSZ_TOPLEFT = 4;
inline constexpr K_WPARAM K_WMSZ_TOPRIGHT = 5;
inline constexpr K_WPARAM K_WMSZ_BOTTOM = 6;
inline constexpr K_WPARAM K_WMSZ_BOTTOMLEFT = 7;
inline constexpr K_WPARAM K_WMSZ_BOTTOMRIGHT = 8;

// PeekMessageA removal.
inline constexpr K_UINT K_PM_NOREMOVE = 0x0000;
inline constexpr K_UINT K_PM_REMOVE = 0x0001;

// Virtual keys.
inline constexpr K_BYTE K_VK_LBUTTON = 0x01;
inline constexpr K_BYTE K_VK_RBUTTON = 0x02;
inline constexpr K_BYTE K_VK_MBUTTON = 0x04;
inline constexpr K_BYTE K_VK_BACK = 0x08;
inline constexpr K_BYTE K_VK_TAB = 0x09;
inline constexpr K_BYTE K_VK_RETURN = 0x0D;
inline constexpr K_BYTE K_VK_SHIFT = 0x10;
inline constexpr K_BYTE K_VK_CONTROL = 0x11;
inline constexpr K_BYTE K_VK_MENU = 0x12;
inline constexpr K_BYTE K_VK_PAUSE = 0x13;
inline constexpr K_BYTE K_VK_CAPITAL = 0x14;
inline constexpr K_BYTE K_VK_KANA = 0x15;
inline constexpr K_BYTE K_VK_KANJI = 0x19;
inline constexpr K_BYTE K_VK_ESCAPE = 0x1B;
inline constexpr K_BYTE K_VK_CONVERT = 0x1C;
inline constexpr K_BYTE K_VK_NONCONVERT = 0x1D;
inline constexpr K_BYTE K_VK_SPACE = 0x20;
inline constexpr K_BYTE K_VK_PRIOR = 0x21;
inline constexpr K_BYTE K_VK_NEXT = 0x22;
inline constexpr K_BYTE K_VK_END = 0x23;
inline constexpr K_BYTE K_VK_HOME = 0x24;
inline constexpr K_BYTE K_VK_LEFT = 0x25;
inline constexpr K_BYTE K_VK_UP = 0x26;
inline constexpr K_BYTE K_VK_RIGHT = 0x27;
inline constexpr K_BYTE K_VK_DOWN = 0x28;
inline constexpr K_BYTE K_VK_SNAPSHOT = 0x2C;
inline constexpr K_BYTE K_VK_INSERT = 0x2D;
inline constexpr K_BYTE K_VK_DELETE = 0x2E;
inline constexpr K_BYTE K_VK_LWIN = 0x5B;
inline constexpr K_BYTE K_VK_RWIN = 0x5C;
inline constexpr K_BYTE K_VK_APPS = 0x5D;
inline constexpr K_BYTE K_VK_NUMPAD0 = 0x60;
inline constexpr K_BYTE K_VK_MULTIPLY = 0x6A;
inline constexpr K_BYTE K_VK_ADD = 0x6B;
inline constexpr K_BYTE K_VK_SUBTRACT = 0x6D;
inline constexpr K_BYTE K_VK_DECIMAL = 0x6E;
inline constexpr K_BYTE K_VK_DIVIDE = 0x6F;
inline constexpr K_BYTE K_VK_F1 = 0x70;
inline constexpr K_BYTE K_VK_F4 = 0x73;
inline constexpr K_BYTE K_VK_F10 = 0x79;
inline constexpr K_BYTE K_VK_NUMLOCK = 0x90;
inline constexpr K_BYTE K_VK_SCROLL = 0x91;
inline constexpr K_BYTE K_VK_LSHIFT = 0xA0;
inline constexpr K_BYTE K_VK_RSHIFT = 0xA1;
inline constexpr K_BYTE K_VK_LCONTROL = 0xA2;
inline constexpr K_BYTE K_VK_RCONTROL = 0xA3;
inline constexpr K_BYTE K_VK_LMENU = 0xA4;
inline constexpr K_BYTE K_VK_RMENU = 0xA5;
inline constexpr K_BYTE K_VK_OEM_1 = 0xBA;
inline constexpr K_BYTE K_VK_OEM_PLUS = 0xBB;
inline constexpr K_BYTE K_VK_OEM_COMMA = 0xBC;
inline constexpr K_BYTE K_VK_OEM_MINUS = 0xBD;
inline constexpr K_BYTE K_VK_OEM_PERIOD = 0xBE;
inline constexpr K_BYTE K_VK_OEM_2 = 0xBF;
inline constexpr K_BYTE K_VK_OEM_3 = 0xC0;
inline constexpr K_BYTE K_VK_OEM_4 = 0xDB;
inline constexpr K_BYTE K_VK_OEM_5 = 0xDC;
inline constexpr K_BYTE K_VK_OEM_6 = 0xDD;
inline constexpr K_BYTE K_VK_OEM_7 = 0xDE;
inline constexpr K_BYTE K_VK_OEM_102 = 0xE2;

// Key and mouse flags in wParam of the mouse messages.
inline constexpr K_WPARAM K_MK_LBUTTON = 0x0001;
inline constexpr K_WPARAM K_MK_RBUTTON = 0x0002;
inline constexpr K_WPARAM K_MK_SHIFT = 0x0004;
inline constexpr K_WPARAM K_MK_CONTROL = 0x0008;
inline constexpr K_WPARAM K_MK_MBUTTON = 0x0010;
inline constexpr int K_WHEEL_DELTA = 120;

// Cursors, icons and stock resources by number.
inline const char* const K_IDC_ARROW = reinterpret_cast<const char*>(static_cast<std::uintptr_t>(32512));
inline const char* const K_IDI_APPLICATION = reinterpret_cast<const char*>(static_cast<std::uintptr_t>(32512));

// System metrics and parameters.
inline constexpr int K_SM_CXSCREEN = 0;
inline constexpr int K_SM_CYSCREEN = 1;
inline constexpr K_UINT K_SPI_SETSCREENSAVEACTIVE = 0x0011;
inline constexpr K_UINT K_SPI_GETSCREENSAVEACTIVE = 0x0010;
inline constexpr K_UINT K_SPI_SETSCREENSAVERRUNNING = 0x0061;
inline constexpr K_UINT K_SPI_GETFOREGROUNDLOCKTIMEOUT = 0x2000;
inline constexpr K_UINT K_SPI_SETFOREGROUNDLOCKTIMEOUT = 0x2001;
inline constexpr K_UINT K_SPIF_SENDWININICHANGE = 0x0002;

// Display settings.
inline constexpr K_DWORD K_ENUM_CURRENT_SETTINGS = 0xFFFFFFFFu;
inline constexpr K_DWORD K_ENUM_REGISTRY_SETTINGS = 0xFFFFFFFEu;
inline constexpr K_DWORD K_DM_BITSPERPEL = 0x00040000;
inline constexpr K_DWORD K_DM_PELSWIDTH = 0x00080000;
inline constexpr K_DWORD K_DM_PELSHEIGHT = 0x00100000;
inline constexpr K_DWORD K_DM_DISPLAYFREQUENCY = 0x00400000;
inline constexpr K_DWORD K_CDS_FULLSCREEN = 0x00000004;
inline constexpr K_DWORD K_CDS_TEST = 0x00000002;
inline constexpr K_LONG K_DISP_CHANGE_SUCCESSFUL = 0;
inline constexpr K_LONG K_DISP_CHANGE_FAILED = -1;
inline constexpr K_LONG K_DISP_CHANGE_BADMODE = -2;

// Clipboard and global memory.
inline constexpr K_UINT K_CF_TEXT = 1;
inline constexpr K_UINT K_GMEM_FIXED = 0x0000;
inline constexpr K_UINT K_GMEM_MOVEABLE = 0x0002;
inline constexpr K_UINT K_GMEM_ZEROINIT = 0x0040;
inline constexpr K_UINT K_GHND = K_GMEM_MOVEABLE | K_GMEM_ZEROINIT;

// Hooks (none can be installed).
inline constexpr int K_WH_GETMESSAGE = 3;

inline constexpr K_WORD K_LOWORD(std::uintptr_t v) { return static_cast<K_WORD>(v & 0xFFFF); }
inline constexpr K_WORD K_HIWORD(std::uintptr_t v) { return static_cast<K_WORD>((v >> 16) & 0xFFFF); }
inline constexpr K_LPARAM K_MAKELPARAM(int lo, int hi) {
  return static_cast<K_LPARAM>(static_cast<K_DWORD>((static_cast<K_DWORD>(hi) << 16) | (static_cast<K_DWORD>(lo) & 0xFFFF)));
}
inline constexpr int K_GET_X_LPARAM(K_LPARAM v) { return static_cast<std::int16_t>(v & 0xFFFF); }
inline constexpr int K_GET_Y_LPARAM(K_LPARAM v) { return static_cast<std::int16_t>((v >> 16) & 0xFFFF); }

// Classes and windows.
K_ATOM K_RegisterClassExA(const K_WNDCLASSEXA* windowClass);          // 0 when the name exists or is empty
K_BOOL K_UnregisterClassA(const char* className, K_HINSTANCE instance);  // FALSE while windows of it exist
K_HWND K_CreateWindowExA(K_DWORD exStyle, const char* className, const char* windowName, K_DWORD style, int x, int y,
                         int width, int height, K_HWND parent, K_HMENU menu, K_HINSTANCE instance, void* param);
K_BOOL K_DestroyWindow(K_HWND window);                  // only on the creating thread; WM_DESTROY sent
K_BOOL K_IsWindow(K_HWND window);                       // FALSE once destroyed (handles are never reused)
// The desktop: a window of its own that is never created or destroyed; IsWindow is TRUE for it.
K_HWND K_GetDesktopWindow();
K_BOOL K_IsWindowVisible(K_HWND window);
K_BOOL K_IsIconic(K_HWND window);
K_BOOL K_IsZoomed(K_HWND window);
K_DWORD K_GetWindowThreadProcessId(K_HWND window, K_DWORD* processId);
K_HWND K_FindWindowA(const char* className, const char* windowName);  // also other processes' windows (see below)
K_BOOL K_SetWindowTextA(K_HWND window, const char* text);
int K_GetWindowTextA(K_HWND window, char* buffer, int size);  // bytes copied, terminated within size
K_LONG_PTR K_GetWindowLongPtrA(K_HWND window, int index);
K_LONG_PTR K_SetWindowLongPtrA(K_HWND window, int index, K_LONG_PTR value);  // style changes apply at next geometry
K_LONG K_GetWindowLongA(K_HWND window, int index);
K_LONG K_SetWindowLongA(K_HWND window, int index, K_LONG value);

// Messages.
K_BOOL K_PeekMessageA(K_MSG* msg, K_HWND window, K_UINT filterMin, K_UINT filterMax, K_UINT removeFlags);
K_BOOL K_GetMessageA(K_MSG* msg, K_HWND window, K_UINT filterMin, K_UINT filterMax);  // blocks; FALSE on WM_QUIT
K_BOOL K_TranslateMessage(const K_MSG* msg);  // WM_CHAR only for control keys; WM_SYSCHAR 13 for Alt+Enter
K_LRESULT K_DispatchMessageA(const K_MSG* msg);
K_BOOL K_PostMessageA(K_HWND window, K_UINT message, K_WPARAM wParam, K_LPARAM lParam);  // any thread
K_BOOL K_PostThreadMessageA(K_DWORD threadId, K_UINT message, K_WPARAM wParam, K_LPARAM lParam);
K_LRESULT K_SendMessageA(K_HWND window, K_UINT message, K_WPARAM wParam, K_LPARAM lParam);
void K_PostQuitMessage(int exitCode);
K_LRESULT K_DefWindowProcA(K_HWND window, K_UINT message, K_WPARAM wParam, K_LPARAM lParam);
K_LRESULT K_CallWindowProcA(K_WNDPROC proc, K_HWND window, K_UINT message, K_WPARAM wParam, K_LPARAM lParam);
K_BOOL K_IsDialogMessageA(K_HWND dialog, K_MSG* msg);  // no dialogs exist: always FALSE
int K_TranslateAcceleratorA(K_HWND window, void* accelerators, K_MSG* msg);  // no tables exist: always 0
K_DWORD K_GetMessageTime();

// Timers: WM_TIMER comes when nothing else waits; a TIMERPROC runs inside DispatchMessageA.
K_UINT_PTR K_SetTimer(K_HWND window, K_UINT_PTR id, K_UINT elapseMs, K_TIMERPROC proc);
K_BOOL K_KillTimer(K_HWND window, K_UINT_PTR id);

// Show state, activation, focus.
K_BOOL K_ShowWindow(K_HWND window, int command);  // previous visibility
K_BOOL K_UpdateWindow(K_HWND window);             // WM_PAINT sent at once when the client is invalid
K_BOOL K_InvalidateRect(K_HWND window, const K_RECT* rect, K_BOOL erase);
K_BOOL K_ValidateRect(K_HWND window, const K_RECT* rect);
K_BOOL K_GetUpdateRect(K_HWND window, K_RECT* rect, K_BOOL erase);
K_HWND K_SetActiveWindow(K_HWND window);
K_HWND K_GetActiveWindow();
K_HWND K_GetForegroundWindow();
K_BOOL K_SetForegroundWindow(K_HWND window);
K_HWND K_SetFocus(K_HWND window);
K_HWND K_GetFocus();
K_BOOL K_BringWindowToTop(K_HWND window);
K_BOOL K_AttachThreadInput(K_DWORD attachId, K_DWORD attachToId, K_BOOL attach);  // one shared input: TRUE

// Geometry, with the layer's frame metrics (caption 20, 16 for tool windows; borders 3 or 4; client edge 2).
K_BOOL K_AdjustWindowRectEx(K_RECT* rect, K_DWORD style, K_BOOL menu, K_DWORD exStyle);
K_BOOL K_GetWindowRect(K_HWND window, K_RECT* rect);
K_BOOL K_GetClientRect(K_HWND window, K_RECT* rect);
K_BOOL K_ClientToScreen(K_HWND window, K_POINT* point);
K_BOOL K_ScreenToClient(K_HWND window, K_POINT* point);
K_BOOL K_SetWindowPos(K_HWND window, K_HWND insertAfter, int x, int y, int width, int height, K_UINT flags);
K_BOOL K_MoveWindow(K_HWND window, int x, int y, int width, int height, K_BOOL repaint);

// Keyboard state as the retrieved input messages left it: 0x80 down, bit 0 the toggle of lock keys.
K_BOOL K_GetKeyboardState(K_BYTE* state256);
K_SHORT K_GetKeyState(int virtualKey);
K_SHORT K_GetAsyncKeyState(int virtualKey);

// Cursor.
K_HCURSOR K_LoadCursorA(K_HINSTANCE instance, const char* name);  // only the system arrow exists
K_HICON K_LoadIconA(K_HINSTANCE instance, const char* name);      // one application icon
K_HCURSOR K_SetCursor(K_HCURSOR cursor);                           // previous cursor
K_HCURSOR K_GetCursor();
int K_ShowCursor(K_BOOL show);  // display count, from 0; the cursor shows at >= 0 with a non-NULL cursor
K_BOOL K_GetCursorPos(K_POINT* point);
K_BOOL K_SetCursorPos(int x, int y);
K_BOOL K_ClipCursor(const K_RECT* rect);

// Virtual desktop.
int K_GetSystemMetrics(int index);
K_BOOL K_EnumDisplaySettingsA(const char* deviceName, K_DWORD modeIndex, K_DEVMODEA* mode);
K_LONG K_ChangeDisplaySettingsA(K_DEVMODEA* mode, K_DWORD flags);  // NULL restores the desktop
K_BOOL K_SystemParametersInfoA(K_UINT action, K_UINT uiParam, void* pvParam, K_UINT winIni);  // this process only

// Menus: a bar (CreateMenu) or drop-down (CreatePopupMenu) of appended items. A window's bar belongs to the
// window and goes with it; DestroyMenu takes the sub-menus along. Hooks cannot be installed.
inline constexpr K_UINT K_MF_STRING = 0x0000;
inline constexpr K_UINT K_MF_GRAYED = 0x0001;
inline constexpr K_UINT K_MF_DISABLED = 0x0002;
inline constexpr K_UINT K_MF_CHECKED = 0x0008;
inline constexpr K_UINT K_MF_POPUP = 0x0010;
inline constexpr K_UINT K_MF_SEPARATOR = 0x0800;
inline constexpr K_UINT K_MFT_STRING = 0x0000;
inline constexpr K_UINT K_MFT_SEPARATOR = 0x0800;
inline constexpr K_UINT K_MFS_GRAYED = 0x0003;
inline constexpr K_UINT K_MFS_CHECKED = 0x0008;
inline constexpr K_UINT K_MIIM_STATE = 0x0001;
inline constexpr K_UINT K_MIIM_ID = 0x0002;
inline constexpr K_UINT K_MIIM_SUBMENU = 0x0004;
inline constexpr K_UINT K_MIIM_TYPE = 0x0010;
inline constexpr K_UINT K_MIIM_STRING = 0x0040;
inline constexpr K_UINT K_MIIM_FTYPE = 0x0100;

struct K_MENUITEMINFOA {
  K_UINT cbSize;
  K_UINT fMask;
  K_UINT fType;
  K_UINT fState;
  K_UINT wID;
  K_HMENU hSubMenu;
  void* hbmpChecked;
  void* hbmpUnchecked;
  K_UINT_PTR dwItemData;
  char* dwTypeData;
  K_UINT cch;
  void* hbmpItem;
};

K_HMENU K_CreateMenu();
K_HMENU K_CreatePopupMenu();
// MF_POPUP: `idOrSubMenu` is the sub-menu, which then belongs to this menu.
K_BOOL K_AppendMenuA(K_HMENU menu, K_UINT flags, K_UINT_PTR idOrSubMenu, const char* name);
int K_GetMenuItemCount(K_HMENU menu);  // -1 for no menu
// The name is cut to cch - 1 bytes and terminated; cch returns the bytes copied (the full length without a buffer).
K_BOOL K_GetMenuItemInfoA(K_HMENU menu, K_UINT item, K_BOOL byPosition, K_MENUITEMINFOA* info);
K_BOOL K_SetMenu(K_HWND window, K_HMENU menu);
K_HMENU K_GetMenu(K_HWND window);
K_BOOL K_DrawMenuBar(K_HWND window);
K_BOOL K_DestroyMenu(K_HMENU menu);
K_HHOOK K_SetWindowsHookExA(int hookId, K_HOOKPROC proc, K_HINSTANCE instance, K_DWORD threadId);  // NULL
K_BOOL K_UnhookWindowsHookEx(K_HHOOK hook);
K_LRESULT K_CallNextHookEx(K_HHOOK hook, int code, K_WPARAM wParam, K_LPARAM lParam);

// IME, composition and common controls: accepted, nothing to do.
K_BOOL K_WINNLSEnableIME(K_HWND window, K_BOOL enable);  // previous state
K_HRESULT K_DwmEnableComposition(K_UINT action);
void K_InitCommonControls();

// Global memory blocks (the clipboard's currency).
K_HGLOBAL K_GlobalAlloc(K_UINT flags, K_SIZE_T bytes);
void* K_GlobalLock(K_HGLOBAL block);
K_BOOL K_GlobalUnlock(K_HGLOBAL block);
K_SIZE_T K_GlobalSize(K_HGLOBAL block);
K_HGLOBAL K_GlobalFree(K_HGLOBAL block);  // NULL on success

// Clipboard: CF_TEXT only; the clipboard owns a block once it is set.
K_BOOL K_OpenClipboard(K_HWND owner);  // fails while another open is not closed
K_BOOL K_CloseClipboard();
K_BOOL K_EmptyClipboard();
K_HGLOBAL K_SetClipboardData(K_UINT format, K_HGLOBAL block);
K_HGLOBAL K_GetClipboardData(K_UINT format);
K_BOOL K_IsClipboardFormatAvailable(K_UINT format);

// Dropped files.
void K_DragAcceptFiles(K_HWND window, K_BOOL accept);
K_UINT K_DragQueryFileA(K_HDROP drop, K_UINT index, char* buffer, K_UINT size);  // 0xFFFFFFFF: count
void K_DragFinish(K_HDROP drop);
