// The engine's main window: class, styles, creation centred and scaled in window mode or as a full-screen popup,
// the mode switch, fitting to the wanted client size, the scale, COM for the main thread, the cursor and the
// other small services of the window.
#include "Library/Main/Windows/KvWindow.h"

#include <cstring>

#include "Library/Main/KvASyncLoad.h"
#include "Library/Main/KvFile.h"
#include "Library/Main/KvGraphics.h"
#include "Library/Main/KvGraphicsInternal.h"
#include "Library/Main/KvInputString.h"
#include "Library/Main/KvLog.h"
#include "Library/Main/KvMemory.h"
#include "Library/Main/KvRandom.h"
#include "Library/Main/KvString.h"
#include "Library/Main/KvWinApi.h"
#include "Library/Main/KvSystemReport.h"
#include "Platform/Gdi/KGdiWindow.h"
#include "Platform/Kernel/KFile.h"
#include "Platform/Kernel/KKernel.h"
#include "Platform/Kernel/KText.h"

namespace {
// Shared style parts for the presets: a captioned popup with system menu and minimise box, a
// raised client edge, and the full-screen pair of a bare popup that stays topmost.
constexpr K_DWORD kCaptioned = K_WS_POPUP | K_WS_CAPTION | K_WS_SYSMENU | K_WS_MINIMIZEBOX;
constexpr K_DWORD kEdges = K_WS_EX_WINDOWEDGE | K_WS_EX_CLIENTEDGE;
constexpr K_DWORD kFullStyle = K_WS_POPUP;
constexpr K_DWORD kFullEx = K_WS_EX_TOPMOST;
}  // namespace

// Indexed by WinState.StylePreset through Preset(). The first two columns vary by preset; every
// entry ends with the same full-screen popup and topmost pair.
const WindowStylePreset kWindowStylePresets[12] = {
    {kCaptioned, kEdges, kFullStyle, kFullEx},
    {K_WS_POPUP | K_WS_SYSMENU, kEdges, kFullStyle, kFullEx},
    {K_WS_POPUP | K_WS_SYSMENU, 0, kFullStyle, kFullEx},
    {kCaptioned, K_WS_EX_TOOLWINDOW, kFullStyle, kFullEx},
    {K_WS_POPUP | K_WS_SYSMENU, K_WS_EX_TOOLWINDOW, kFullStyle, kFullEx},
    {K_WS_POPUP | K_WS_CAPTION | K_WS_SYSMENU, K_WS_EX_WINDOWEDGE, kFullStyle, kFullEx},
    {kCaptioned, kEdges, kFullStyle, kFullEx},
    {kCaptioned | K_WS_MAXIMIZEBOX, kEdges, kFullStyle, kFullEx},
    {kCaptioned | K_WS_MAXIMIZE | K_WS_MAXIMIZEBOX, kEdges, kFullStyle, kFullEx},
    {kCaptioned, K_WS_EX_WINDOWEDGE, kFullStyle, kFullEx},
    {kCaptioned | K_WS_MAXIMIZE | K_WS_MAXIMIZEBOX, K_WS_EX_WINDOWEDGE, kFullStyle, kFullEx},
    {K_WS_POPUP | K_WS_CAPTION, kEdges, kFullStyle, kFullEx},
};

namespace {

const WindowStylePreset& Preset() {
  // Any preset number outside 0..11 falls back to entry 0, so a bad setting never indexes past the
  // table.
  const int index = WinState.StylePreset >= 0 && WinState.StylePreset < 12 ? WinState.StylePreset : 0;
  return kWindowStylePresets[index];
}

void ScreenSizeForWindow(int* width, int* height, bool replaceAlways) {
  // Starts from the screen's client size. In half-size or 320x240 emulation the window is laid out
  // for 640x480 instead; without replaceAlways that happens only in full-screen mode.
  QueryWindowClientSize(width, height);
  if ((replaceAlways || WinState.WindowMode == 0) && (GetHalfSizeModeFlag() != 0 || GetEmulate320x240Flag() != 0)) {
    *width = 640;
    *height = 480;
  }
}

// Copies at most size - 1 bytes, never cutting a double-byte character in two.
void CopyTextBounded(char* destination, const char* source, int size) {
  int n = 0;
  const int charSet = GetTextCharSet();
  while (source[n] != '\0') {
    // A lead byte followed by the terminator counts as one byte. The loop stops before a character
    // that would not fit: with size 4 and a double-byte character at offset 2, only two bytes are
    // copied. The result is always terminated.
    const int step = IsDoubleByteLead(static_cast<unsigned char>(source[n]), charSet) != 0 && source[n + 1] != '\0' ? 2 : 1;
    if (n + step > size - 1) break;
    n += step;
  }
  std::memcpy(destination, source, static_cast<K_SIZE_T>(n));
  destination[n] = '\0';
}

// The main window as StartUpWindow makes it: the arguments of its CreateWindowExA.
struct MainWindowPlan {
  K_DWORD exStyle = 0;
  K_DWORD style = 0;
  int x = 0, y = 0, width = 0, height = 0;
  K_HMENU menu = nullptr;
};

// Works out the main window from the settings: a client size set before start-up becomes the window scale.
MainWindowPlan PlanMainWindow() {
  int sw = 0, sh = 0;
  ScreenSizeForWindow(&sw, &sh, true);
  MainWindowPlan plan;
  // Full screen gets a bare topmost popup at 0,0 covering the screen size, with no menu.
  if (WinState.WindowMode != 1) {
    plan.exStyle = Preset().FullScreenExStyle;
    plan.style = Preset().FullScreenStyle;
    plan.width = sw;
    plan.height = sh;
    return plan;
  }
  int width, height;
  // A client size set before start-up is used as it is when the user's size is kept. Otherwise it
  // becomes a scale: 960x720 on a 640x480 screen sets 1.5 by 1.5, which yields the same client
  // size.
  if (WinState.ClientSizeSet == 1 && WinState.KeepUserSize == 1) {
    width = WinState.ClientWidthSetting;
    height = WinState.ClientHeightSetting;
  } else {
    if (WinState.ClientSizeSet == 1) {
      SetWindowScale(static_cast<double>(WinState.ClientWidthSetting) / sw,
                     static_cast<double>(WinState.ClientHeightSetting) / sh);
    }
    double sx = 1, sy = 1;
    GetWindowScale(&sx, &sy);
    width = static_cast<int>(sw * sx);
    height = static_cast<int>(sh * sy);
  }
  plan.style = ComposeWindowStyle();
  plan.exStyle = ComposeWindowExStyle();
  K_RECT outer{0, 0, width, height};
  // AdjustWindowRectEx grows the client rectangle by frame and caption, leaving negative left and
  // top. The outer size is centred and then shifted by those offsets: a 656x519 window with left
  // -8 and top -31 on 1920x1080 lands at 624,249.
  K_AdjustWindowRectEx(&outer, plan.style, 0, plan.exStyle);
  plan.width = outer.right - outer.left;
  plan.height = outer.bottom - outer.top;
  plan.x = outer.left + (K_GetSystemMetrics(K_SM_CXSCREEN) - plan.width) / 2;
  plan.y = outer.top + (K_GetSystemMetrics(K_SM_CYSCREEN) - plan.height) / 2;
  // A set position overrides the centring; StartUpWindow clears PositionSet at the end of
  // start-up.
  if (WinState.PositionSet == 1) {
    plan.x = WinState.PositionX;
    plan.y = WinState.PositionY;
  }
  plan.menu = WinState.Menu;
  return plan;
}

void RecordClientRect() {
  K_RECT client{};
  // Records the draw target's client area in screen coordinates; if GetClientRect fails, the
  // previous ClientRect is kept.
  K_HWND target = GetDrawTargetWindow();
  if (K_GetClientRect(target, &client) == 0) return;
  K_POINT origin{0, 0};
  K_ClientToScreen(target, &origin);
  WinState.ClientRect = {origin.x, origin.y, origin.x + client.right, origin.y + client.bottom};
}

}  // namespace

K_DWORD ComposeWindowStyle() {
  K_DWORD style = Preset().WindowStyle;
  // The preset's style, plus the maximise box when mode switching is allowed, WS_VISIBLE once
  // VisibleStyle is 1, and a sizing frame when Sizable is 1.
  if (WinState.ModeSwitchAllowed != 0) style |= K_WS_MAXIMIZEBOX;
  if (WinState.VisibleStyle == 1) style |= K_WS_VISIBLE;
  if (WinState.Sizable == 1) style |= K_WS_THICKFRAME;
  return style;
}

K_DWORD ComposeWindowExStyle() {
  K_DWORD exStyle = Preset().WindowExStyle;
  // Either layered mode needs WS_EX_LAYERED on the window.
  if (WinState.LayeredColorKey == 1 || WinState.LayeredPerPixelAlpha == 1) exStyle |= K_WS_EX_LAYERED;
  return exStyle;
}

int MeasureCaptionHeight() {
  // WS_CAPTION is two bits, and only presets that carry both count as captioned. The negative top
  // of an empty rectangle adjusted for the composed styles is the height of caption plus top frame
  // above the client area.
  if ((Preset().WindowStyle & K_WS_CAPTION) != K_WS_CAPTION) return 0;
  K_RECT r{0, 0, 0, 0};
  K_AdjustWindowRectEx(&r, ComposeWindowStyle(), 0, ComposeWindowExStyle());
  return -r.top;
}

void RequestWindowClose(K_HWND window) {
  // ClosePosted makes WM_CLOSE go out once, however often a close is requested; StartUpWindow
  // resets it.
  if (WinState.ClosePosted != 0) return;
  WinState.ClosePosted = 1;
  K_PostMessageA(window, K_WM_CLOSE, 0, 0);
}

// ---- Queries ----

int ReadDesktopColorBits() {
  K_HDC dc = K_GetDC(nullptr);
  // The colour depth is planes times bits per pixel.
  const int bits = K_GetDeviceCaps(dc, K_PLANES) * K_GetDeviceCaps(dc, K_BITSPIXEL);
  K_ReleaseDC(nullptr, dc);
  return bits;
}

bool IsDisplayModeListed(int width, int height, int bits) {
  const int count = CountDisplayModes();
  for (int i = 0; i < count; ++i) {
    DisplayModeInfo mode{};
    QueryDisplayMode(&mode, i);
    // A bits value of 0 accepts any colour depth for the size.
    if (mode.Width == width && mode.Height == height && (bits == 0 || mode.ColorBits == bits)) return true;
  }
  return false;
}

K_HWND GetEngineWindowHandle() { return WinState.MainWindow; }
int IsWindowedMode() { return WinState.WindowMode; }
int IsWindowActive() { return WinState.Active; }
int IsRunWhileInactiveSet() { return WinState.RunWhileInactive; }
int IsWindowCloseRequested() { return WinState.ClosePosted; }

K_HWND GetDrawTargetWindow() {
  // In user window mode with a given target, drawing goes to that window; otherwise it goes to the
  // main window.
  if (WinState.UserWindowMode != 0 && WinState.UserTargetWindow != nullptr) return WinState.UserTargetWindow;
  return WinState.MainWindow;
}

int GetClientScreenRect(K_RECT* rect) {
  *rect = WinState.ClientRect;
  // The rectangle moves down by the tool bar's height and keeps its size, so it starts below the
  // tool bar.
  const int toolBar = MeasureToolBarHeight();
  rect->top += toolBar;
  rect->bottom += toolBar;
  return 0;
}

int GetDesktopModeInfo(int* width, int* height, int* bits) {
  // Once the engine is initialised, the desktop values cached by StartUpWindow are returned;
  // before that the system is asked. Null outputs are skipped.
  if (EngineStatus.Initialised != 0) {
    if (width != nullptr) *width = WinState.DesktopWidth;
    if (height != nullptr) *height = WinState.DesktopHeight;
    if (bits != nullptr) *bits = WinState.DesktopBits;
    return 0;
  }
  if (width != nullptr) *width = K_GetSystemMetrics(K_SM_CXSCREEN);
  if (height != nullptr) *height = K_GetSystemMetrics(K_SM_CYSCREEN);
  if (bits != nullptr) *bits = ReadDesktopColorBits();
  return 0;
}

int EnableDesktopComposition(int flag) {
  const int disabled = flag == 0 ? 1 : 0;
  // A request matching the recorded state does nothing. The state is recorded even without
  // DwmEnableComposition, so later calls treat it as applied.
  if (WinState.CompositionDisabled == disabled) return 0;
  if (WinApi.DwmEnableComposition != nullptr) {
    reinterpret_cast<K_HRESULT (*)(K_UINT)>(WinApi.DwmEnableComposition)(static_cast<K_UINT>(flag));
  }
  WinState.CompositionDisabled = disabled;
  return 0;
}

void ForceForegroundWindow(K_HWND window, int topmost) {
  // Attaching this thread's input to the foreground window's thread and setting the foreground
  // lock timeout to 0 lets SetForegroundWindow take focus. The old timeout is read first and
  // restored afterwards, and the threads are then detached.
  const K_DWORD self = K_GetWindowThreadProcessId(window, nullptr);
  const K_DWORD foreground = K_GetWindowThreadProcessId(K_GetForegroundWindow(), nullptr);
  K_AttachThreadInput(self, foreground, 1);
  K_DWORD timeout = 0;
  K_SystemParametersInfoA(K_SPI_GETFOREGROUNDLOCKTIMEOUT, 0, &timeout, 0);
  K_SystemParametersInfoA(K_SPI_SETFOREGROUNDLOCKTIMEOUT, 0, nullptr, 0);
  K_SetForegroundWindow(window);
  K_SystemParametersInfoA(K_SPI_SETFOREGROUNDLOCKTIMEOUT, 0,
                          reinterpret_cast<void*>(static_cast<std::uintptr_t>(timeout)), 0);
  K_AttachThreadInput(self, foreground, 0);
  // A topmost value of 1 also puts the main window into the topmost band without moving, sizing or
  // redrawing it.
  if (topmost == 1) {
    K_SetWindowPos(WinState.MainWindow, K_HWND_TOPMOST, 0, 0, 0, 0, K_SWP_NOMOVE | K_SWP_NOSIZE | K_SWP_NOREDRAW);
  }
}

// ---- Caption, scale, style ----

int SetWindowCaption(const char* text) {
  // A null text becomes an empty caption, cut to fit without splitting a double-byte character.
  // CaptionSet stops start-up from replacing it with the default caption and lets it name the
  // window class.
  CopyTextBounded(WinState.Caption, text != nullptr ? text : "", static_cast<int>(sizeof WinState.Caption));
  WinState.CaptionSet = 1;
  if (WinState.MainWindow != nullptr) K_SetWindowTextA(WinState.MainWindow, WinState.Caption);
  return 0;
}

double GetWindowScale(double* x, double* y) {
  // Non-positive scales are repaired to 1 in the state itself; full screen always reports scale 1.
  if (WinState.ScaleX <= 0) WinState.ScaleX = 1;
  if (WinState.ScaleY <= 0) WinState.ScaleY = 1;
  double sx = WinState.ScaleX, sy = WinState.ScaleY;
  if (WinState.WindowMode == 0) {
    sx = sy = 1;
  } else if (WinState.MaximisedClientRectValid != 0 && WinState.KeepUserSize == 0 && WinState.ClientSizeSet == 0) {
    int sw = 0, sh = 0;
    QueryWindowClientSize(&sw, &sh);
    const K_RECT& m = WinState.MaximisedClientRect;
    const double h = static_cast<double>(m.bottom - m.top - 1) / sh;
    const double w = static_cast<double>(m.right - m.left - 1) / sw;
    sx = sy = h < w ? h : w;
  }
  if (x != nullptr) *x = sx;
  if (y != nullptr) *y = sy;
  return sx;
}

int SetWindowScale(double x, double y) {
  // A non-positive y means the same scale as x; repeating the current scale changes nothing.
  if (y <= 0) y = x;
  if (x == WinState.ScaleX && y == WinState.ScaleY) return 0;
  WinState.ScaleX = x <= 0 ? 1 : x;
  WinState.ScaleY = y <= 0 ? 1 : y;
  // Clearing ClientSizeSet makes the scale, not an earlier client size, decide the next window
  // size. In window mode the window is resized at once.
  WinState.ClientSizeSet = 0;
  if (WinState.WindowMode == 1) ApplyWindowStyle();
  return 0;
}

int StoreWindowModeFlag(int flag) {
  WinState.WindowMode = flag;
  WriteLogText(flag != 0 ? "ウインドウモードフラグが立てられました\n" : "ウインドウモードフラグが倒されました\n");
  // The menu is attached only in window mode; full screen detaches it, and MenuAttached records
  // which.
  if (WinState.MenuInUse == 1 && WinState.MainWindow != nullptr) {
    K_SetMenu(WinState.MainWindow, flag != 0 ? WinState.Menu : nullptr);
    WinState.MenuAttached = flag != 0 ? 1 : 0;
  }
  return 0;
}

int ApplyWindowStyle() {
  // Does nothing before the window exists or when the engine draws into a user's window.
  if (WinState.MainWindow == nullptr || WinState.UserWindowMode != 0) return 0;
  K_HWND window = WinState.MainWindow;
  K_RECT current{};
  // The current client size is read before the styles change, for the KeepUserSize case.
  K_GetClientRect(window, &current);
  int sw = 0, sh = 0;
  ScreenSizeForWindow(&sw, &sh, true);
  if (WinState.WindowMode == 1) {
    WriteLogText("ウインドウスタイルをウインドウモード用に変更します... ");
    const K_DWORD style = ComposeWindowStyle();
    const K_DWORD exStyle = ComposeWindowExStyle();
    K_SetWindowLongA(window, K_GWL_EXSTYLE, static_cast<K_LONG>(exStyle));
    K_SetWindowLongA(window, K_GWL_STYLE, static_cast<K_LONG>(style));
    int cw, ch;
    // The client size comes from a set client size first, then the user's current size, then
    // screen times scale plus tool bar: 640x480 at 1.5 gives 960x720.
    if (WinState.ClientSizeSet == 1) {
      cw = WinState.ClientWidthSetting;
      ch = WinState.ClientHeightSetting;
    } else if (WinState.KeepUserSize == 1) {
      cw = current.right;
      ch = current.bottom;
    } else {
      cw = static_cast<int>(sw * WinState.ScaleX);
      ch = static_cast<int>(sh * WinState.ScaleY) + MeasureToolBarHeight();
    }
    K_RECT outer{0, 0, cw, ch};
    K_AdjustWindowRectEx(&outer, style, 0, exStyle);
    const int ow = outer.right - outer.left, oh = outer.bottom - outer.top;
    int x = outer.left + (WinState.DesktopWidth - ow) / 2;
    int y = outer.top + (WinState.DesktopHeight - oh) / 2;
    if (WinState.PositionSet == 1) {
      x = WinState.PositionX;
      y = WinState.PositionY;
    }
    // NOTOPMOST first takes the window out of the topmost band that a full-screen style left it
    // in; the second call raises it to the top of the normal windows.
    K_SetWindowPos(window, K_HWND_NOTOPMOST, x, y, ow, oh, 0);
    K_SetWindowPos(window, K_HWND_TOP, x, y, ow, oh, 0);
    RecordClientRect();
    // If the client area ended up left of or above the screen's origin, the window is shifted so
    // the client starts at 0. A set position still wins over the shift.
    bool moved = false;
    if (WinState.ClientRect.left < 0) {
      x -= WinState.ClientRect.left;
      WinState.ClientRect.right -= WinState.ClientRect.left;
      WinState.ClientRect.left = 0;
      moved = true;
    }
    if (WinState.ClientRect.top < 0) {
      y -= WinState.ClientRect.top;
      WinState.ClientRect.bottom -= WinState.ClientRect.top;
      WinState.ClientRect.top = 0;
      moved = true;
    }
    if (moved) {
      if (WinState.PositionSet == 1) {
        x = WinState.PositionX;
        y = WinState.PositionY;
      }
      K_SetWindowPos(window, K_HWND_TOP, x, y, ow, oh, 0);
    }
    ShowMouseCursor(1);
  } else {
    WriteLogText("ウインドウスタイルをフルスクリーンモード用に変更します... ");
    // Full screen uses the preset's popup styles, a client rectangle equal to the screen size,
    // topmost placement at 0,0 and a hidden cursor.
    K_SetWindowLongA(window, K_GWL_EXSTYLE, static_cast<K_LONG>(Preset().FullScreenExStyle));
    K_SetWindowLongA(window, K_GWL_STYLE, static_cast<K_LONG>(Preset().FullScreenStyle));
    WinState.ClientRect = {0, 0, sw, sh};
    K_ShowWindow(window, K_SW_SHOW);
    K_UpdateWindow(window);
    K_SetWindowPos(window, K_HWND_TOPMOST, 0, 0, sw, sh, K_SWP_NOREDRAW);
    ShowMouseCursor(0);
  }
  WriteLogText("完了\n");
  K_SetActiveWindow(window);
  // Posting WM_SETCURSOR lets the cursor be set again for the new mode.
  K_PostMessageA(window, K_WM_SETCURSOR, reinterpret_cast<K_WPARAM>(window), 0);
  return 0;
}

int FitWindowToClientSize() {
  if (WinState.UserWindowMode != 0 || WinState.MainWindow == nullptr) return 0;
  int sw = 0, sh = 0;
  // Here the 640x480 substitution applies only in full screen, because replaceAlways is false.
  ScreenSizeForWindow(&sw, &sh, false);
  double sx = 1, sy = 1;
  GetWindowScale(&sx, &sy);
  const int scaledW = static_cast<int>(sw * sx);
  const int scaledH = static_cast<int>(sh * sy);
  K_RECT window{}, client{};
  K_GetWindowRect(WinState.MainWindow, &window);
  if (K_GetClientRect(WinState.MainWindow, &client) == 0) return 0;
  // ClientRect keeps its origin and takes the window's present client size.
  WinState.ClientRect.right = WinState.ClientRect.left + client.right;
  WinState.ClientRect.bottom = WinState.ClientRect.top + client.bottom;
  // The frame size is window minus client: a 656x519 window around 640x480 has a 16x39 frame, so a
  // 960x720 client needs a 976x759 window plus the tool bar.
  const int frameW = (window.right - window.left) - client.right;
  const int frameH = (window.bottom - window.top) - client.bottom;
  int cw, ch;
  // A kept user size and a set client size are both capped at the scaled screen size.
  if (WinState.KeepUserSize == 1 && WinState.ClientSizeSet == 0) {
    cw = client.right < scaledW ? client.right : scaledW;
    ch = client.bottom < scaledH ? client.bottom : scaledH;
  } else if (WinState.ClientSizeSet == 1) {
    cw = WinState.ClientWidthSetting < scaledW ? WinState.ClientWidthSetting : scaledW;
    ch = WinState.ClientHeightSetting < scaledH ? WinState.ClientHeightSetting : scaledH;
    // With a sizable window or a kept user size, the set client size is used once and then
    // dropped. During start-up the clearing waits, through ClearClientSizeAfterStartUp.
    if (WinState.Sizable == 1 || WinState.KeepUserSize == 1) {
      if (EngineStatus.Initialising != 0) WinState.ClearClientSizeAfterStartUp = 1;
      else WinState.ClientSizeSet = 0;
    }
  } else {
    cw = scaledW;
    ch = scaledH;
  }
  K_RECT r{window.left, window.top, window.left + frameW + cw, window.top + frameH + ch + MeasureToolBarHeight()};
  // A set position replaces the top-left corner and keeps the computed size.
  if (WinState.PositionSet == 1) {
    const int w = r.right - r.left, h = r.bottom - r.top;
    r = {WinState.PositionX, WinState.PositionY, WinState.PositionX + w, WinState.PositionY + h};
    // Start-up and a screen mode change size the window more than once: the position holds for all of them.
    const bool changing =
        EngineStatus.Initialising != 0 || WinState.ModeChangeRunning != 0 || GraphicsDisplay.ModeChangeActive != 0;
    // Outside start-up and mode changes, the position is used once and then cleared.
    if (!changing) {
      WinState.PositionSet = 0;
    } else if (WinState.LayeredColorKey == 1 || WinState.LayeredPerPixelAlpha == 1) {
      // A layered window's picture covers the whole window: it is the screen and the caption's rows.
      r.right = WinState.PositionX + sw;
      r.bottom = WinState.PositionY + sh + MeasureCaptionHeight();
    }
  }
  K_MoveWindow(WinState.MainWindow, r.left, r.top, r.right - r.left, r.bottom - r.top, 1);
  // A window-mode window still without WS_VISIBLE gets it now, through a second ApplyWindowStyle.
  if (WinState.WindowMode == 1 && WinState.VisibleStyle == 0) {
    WinState.VisibleStyle = 1;
    ApplyWindowStyle();
  }
  return 0;
}

int ChangeWindowMode(int windowed) {
  WriteLogText("ChangeWindowMode実行 \n");
  // Calling with the present mode does nothing and returns 0.
  if (windowed == WinState.WindowMode) return 0;
  // Going full screen needs a display mode of the current screen size at any depth. 320x240 is
  // also accepted with hardware rendering and is then emulated at 640x480. Any other unlisted size
  // returns -1 with nothing changed.
  if (windowed == 0 && WinState.MainWindow != nullptr && WinState.UserWindowMode == 0) {
    int sw = 0, sh = 0;
    QueryWindowClientSize(&sw, &sh);
    if (!IsDisplayModeListed(sw, sh, 0)) {
      if (!(sw == 320 && sh == 240 && GetUseHardwareRendering() != 0)) return -1;
    }
    if (sw == 320 && sh == 240) {
      SetEmulate320x240Flag(1);
      SetScreenAndWindowSize(640, 480);
    }
  }
  WinState.VisibleStyle = 1;
  WinState.DisplayChanged = 0;
  StoreWindowModeFlag(windowed);
  // Without a window, or in user window mode, only the flag is stored.
  if (WinState.MainWindow == nullptr || WinState.UserWindowMode != 0) return 0;
  // ModeChangeRunning keeps a set position in force through the sizing calls of the mode change,
  // as FitWindowToClientSize checks.
  WinState.ModeChangeRunning = 1;
  ApplyWindowStyle();
  const int result = ApplyScreenModeChange(-1, -1, -1, 1, -1);
  WinState.ModeChangeRunning = 0;
  // Entering full screen resets the full-screen menu state until AutoShowFullScreenMenu sets it
  // again.
  if (windowed == 0) WinState.FullScreenMenuState = 0;
  return result;
}

// ---- COM ----

int InitializeComApartment() {
  // Returns -1 when COM was already initialised here, or when CoInitializeEx is missing or returns
  // a negative HRESULT. Only success sets ComInitialised, which UninitializeComApartment requires.
  if (WinState.ComInitialised != 0) return -1;
  WriteLogText("ＣＯＭの初期化... ");
  const K_HRESULT result =
      WinApi.CoInitializeEx != nullptr ? WinApi.CoInitializeEx(nullptr, K_COINIT_APARTMENTTHREADED) : -1;
  if (result < 0) {
    WriteLogText("ＣＯＭの初期化に失敗しました\n");
    return -1;
  }
  WriteLogText("成功しました\n");
  WinState.ComInitialised = 1;
  return 0;
}

int UninitializeComApartment() {
  if (WinState.ComInitialised == 0) return -1;
  if (WinApi.CoUninitialize != nullptr) WinApi.CoUninitialize();
  WriteLogText("ＣＯＭを終了... 完了\n");
  WinState.ComInitialised = 0;
  return 0;
}

// ---- Window start-up and shut-down ----

const char* ChooseWindowClassName() {
  // A stored class name wins; otherwise a set, non-empty caption names the class; otherwise the
  // default name does.
  if (WinState.ClassName[0] != '\0') return WinState.ClassName;
  return WinState.CaptionSet != 0 && WinState.Caption[0] != '\0' ? WinState.Caption : kDefaultWindowClassName;
}

int FindRefusingRunningCopy() {
  // Returns 1 only for a windowed engine that forbids a second copy while a window of the same
  // class exists.
  return EngineStatus.Windowless == 0 && WinState.AllowSecondInstance == 0 &&
                 K_FindWindowA(ChooseWindowClassName(), nullptr) != nullptr
             ? 1
             : 0;
}

int StartUpWindow() {
  // Clears run-time state first; settings given before start-up survive and are read below.
  ClearWindowStateKeepingSettings();
  WinState.Instance = K_GetModuleHandleA(nullptr);
  WinState.MainThreadId = K_GetCurrentThreadId();
  InitializeAsyncLoad(WinState.MainThreadId);
  InitializeFileHandles();
  LoadLayeredWindowFunction();
  // The class name is fixed before the double-start check, which searches for windows of this
  // class.
  if (WinState.ClassName[0] == '\0')
    CopyTextBounded(WinState.ClassName, ChooseWindowClassName(), static_cast<int>(sizeof WinState.ClassName));
  LogMemoryReport();
  WinState.DesktopWidth = K_GetSystemMetrics(K_SM_CXSCREEN);
  WinState.DesktopHeight = K_GetSystemMetrics(K_SM_CYSCREEN);
  WinState.DesktopBits = ReadDesktopColorBits();
  ChooseTimerSource();
  SeedRandomGenerator(K_timeGetTime());
  // The screen saver is switched off for the run, and ShutDownWindow switches it back on.
  K_SystemParametersInfoA(K_SPI_SETSCREENSAVEACTIVE, 0, nullptr, K_SPIF_SENDWININICHANGE);
  // Only when neither a character set nor a code page was chosen before start-up does the OEM code
  // page pick them. Any unlisted code page falls back to set 1 and code page 0.
  if (GetTextCharSet() == 0 && GetTextCodePage() == 0) {
    switch (K_GetOEMCP()) {
      case 932: SetTextCharSet(1); SetTextCodePage(932); break;
      case 936: SetTextCharSet(4); SetTextCodePage(936); break;
      case 949: SetTextCharSet(2); SetTextCodePage(949); break;
      case 950: SetTextCharSet(3); SetTextCodePage(950); break;
      default: SetTextCharSet(1); SetTextCodePage(0); break;
    }
  }
  if (EngineStatus.Windowless == 0) {
    WriteLogText("ソフトの二重起動検査... ");
    // A window of this class that is already running ends start-up with -1, unless second copies
    // are allowed.
    if (K_FindWindowA(WinState.ClassName, nullptr) != nullptr) {
      if (WinState.AllowSecondInstance == 0) {
        WriteLogText("二重起動されています、ソフトを終了します\n");
        WinState.Quit = 1;
        SetWindowClosedFlag();
        return -1;
      }
      WriteLogText("二重起動されていますが続行します\n");
    } else {
      WriteLogText("二重起動はされていませんでした\n");
    }
    if (WinState.MenuInUse != 0) {
      WinState.MenuItemCount = 0;
      CollectMenuItems(WinState.Menu);
    }
    if (WinState.UserWindowMode != 0) {
      // In user window mode the user's window becomes the main window and its window procedure is
      // saved; ShutDownWindow puts it back.
      WinState.UserWindowProc =
          reinterpret_cast<K_WNDPROC>(K_GetWindowLongPtrA(WinState.UserWindow, K_GWL_WNDPROC));
      WinState.MainWindow = WinState.UserWindow;
    } else {
      WinState.WindowCreationRunning = 1;
      K_WNDCLASSEXA windowClass{};
      windowClass.cbSize = sizeof windowClass;
      windowClass.style = K_CS_HREDRAW | K_CS_VREDRAW;
      windowClass.lpfnWndProc = EngineWindowProc;
      windowClass.hInstance = WinState.Instance;
      // An icon handle given before start-up wins over loading the icon resource by id; id 0 uses
      // 32512.
      windowClass.hIcon = WinState.IconHandle != nullptr
                              ? WinState.IconHandle
                              : K_LoadIconA(WinState.Instance, reinterpret_cast<const char*>(static_cast<std::uintptr_t>(
                                                                   WinState.IconId != 0 ? WinState.IconId : 32512)));
      windowClass.hCursor = K_LoadCursorA(nullptr, K_IDC_ARROW);
      // A null background brush means the class erases nothing behind the client area.
      windowClass.hbrBackground = static_cast<K_HBRUSH>(K_GetStockObject(K_NULL_BRUSH));
      windowClass.lpszClassName = WinState.ClassName;
      WriteLogText("ウインドウクラスを登録します... ");
      if (K_RegisterClassExA(&windowClass) != 0) {
        WriteLogText("登録に成功しました\n");
      } else {
        WinState.Quit = 1;
        SetWindowClosedFlag();
      }
      if (WinState.CaptionSet == 0) {
        CopyTextBounded(WinState.Caption, kDefaultWindowCaption, static_cast<int>(sizeof WinState.Caption));
      }
      K_HWND window = nullptr;
      // The cursor is shown by default in window mode and hidden in full screen.
      if (WinState.WindowMode == 1) {
        WriteLogText("ウインドウモード起動用のウインドウを作成します\n");
        WinState.CursorShownSetting = 1;
      } else {
        WriteLogText("フルスクリーンモード用のウインドウを作成します\n");
        WinState.CursorShownSetting = 0;
      }
      const MainWindowPlan plan = PlanMainWindow();
      window = K_CreateWindowExA(plan.exStyle, WinState.ClassName, WinState.Caption, plan.style, plan.x, plan.y,
                                 plan.width, plan.height, nullptr, plan.menu, WinState.Instance, nullptr);
      if (window == nullptr) {
        WinState.Quit = 1;
        SetWindowClosedFlag();
        WriteLogText("ウインドウの作成に失敗しました\n");
        WinState.WindowCreationRunning = 0;
        return -1;
      }
      WriteLogText("ウインドウの作成に成功しました\n");
      WinState.MainWindow = window;
      // A hidden start takes precedence over a minimised start; otherwise the window is shown and
      // painted.
      if (WinState.StartHidden != 0) {
        K_ShowWindow(window, K_SW_HIDE);
      } else if (WinState.StartMinimised != 0) {
        K_ShowWindow(window, K_SW_MINIMIZE);
        K_UpdateWindow(window);
      } else {
        WriteLogText("ウインドウを表示します\n");
        K_ShowWindow(window, K_SW_SHOW);
        K_UpdateWindow(window);
      }
    }
    WinState.ClosePosted = 0;
    WinState.WindowDestroyed = 0;
    WinState.Active = 1;
    ApplyDropFilesSetting();  // a setting given before start-up holds from the first frame
    if (WinState.WindowMode == 0) {
      WriteLogText("カーソルを不可視にしました\n");
      K_SetCursor(nullptr);
    }
    WriteLogText("ＩＭＥを無効にしました\n");
    // With IME use on, the IME is enabled. Otherwise it is disabled, except at a minimised start,
    // which leaves it as it is.
    if (WinApi.WINNLSEnableIME != nullptr) {
      auto enable = reinterpret_cast<K_BOOL (*)(K_HWND, K_BOOL)>(WinApi.WINNLSEnableIME);
      if (TextInput.UseIme != 0) enable(WinState.MainWindow, 1);
      else if (WinState.StartMinimised == 0) enable(WinState.MainWindow, 0);
    }
    if (WinState.WindowMode == 1) RecordClientRect();
    ShowMouseCursor(WinState.CursorShownSetting);
    WinState.ClosingState = 0;
    // Only an engine-made window that starts visible is brought to the top and fitted to its
    // client size. The creation flag then drops for any engine-made window.
    if (WinState.UserWindowMode == 0) {
      if (WinState.StartHidden == 0 && WinState.StartMinimised == 0) {
        K_BringWindowToTop(WinState.MainWindow);
        FitWindowToClientSize();
      }
      WinState.WindowCreationRunning = 0;
    }
    // A set position applies to start-up only.
    WinState.PositionSet = 0;
  }
  // Windowless engines skip all window work but still start the loading threads, with the logical
  // processor count from LogSystemReport.
  if (StartAsyncLoadThreads(WinState.LogicalProcessorCount) != 0) {
    WriteLogText("非同期読み込み処理を行うスレッドの立ち上げに失敗しました\n");
    WinState.Quit = 1;
    SetWindowClosedFlag();
    return -1;
  }
  return 0;
}

int ShutDownWindow() {
  // If start-up failed before making a window, only the file handles and layered-window resources
  // are released.
  if (WinState.MainWindow == nullptr && EngineStatus.Windowless == 0) {
    TerminateFileHandles();           // a start-up that failed before its window registered the type
    ReleaseLayeredWindowResources();  // a start-up that made no window may have loaded user32
    return 0;
  }
  K_SystemParametersInfoA(K_SPI_SETSCREENSAVEACTIVE, 1, nullptr, K_SPIF_SENDWININICHANGE);
  if (EngineStatus.Windowless != 0) {
    WinState.Quit = 1;
    SetWindowClosedFlag();
  } else {
    if (WinApi.WINNLSEnableIME != nullptr) {
      reinterpret_cast<K_BOOL (*)(K_HWND, K_BOOL)>(WinApi.WINNLSEnableIME)(WinState.MainWindow, 1);
    }
    WinState.CursorShownSetting = 1;
    // If the cursor was hidden, the system's display count is raised until the cursor shows again.
    if (WinState.CursorShownState == 0) {
      while (K_ShowCursor(1) < 0) {
      }
      K_PostMessageA(WinState.MainWindow, K_WM_SETCURSOR, reinterpret_cast<K_WPARAM>(WinState.MainWindow), 0);
      WinState.CursorShownState = 1;
    }
    ReleaseSystemKeyHook();
    // The hook library file is deleted only when it is marked for deletion and named.
    if (WinState.HookLibraryDelete != 0 && WinState.HookLibraryFile[0] != '\0') K_DeleteFileA(WinState.HookLibraryFile);
    if (WinState.WindowRegion != nullptr) {
      K_DeleteObject(WinState.WindowRegion);
      WinState.WindowRegion = nullptr;
    }
    if (WinState.MenuInUse != 0) {
      ShowMenuBar(0);
      K_DestroyMenu(WinState.Menu);
      WinState.Menu = nullptr;
      WinState.MenuInUse = 0;
      WinState.ChosenCommandCount = 0;
      WinState.MenuItemCount = 0;
    }
    TearDownToolBar();
    if (WinState.UserWindowMode != 0) {
      K_SetWindowLongPtrA(WinState.UserWindow, K_GWL_WNDPROC, reinterpret_cast<K_LONG_PTR>(WinState.UserWindowProc));
      WinState.Quit = 1;
      SetWindowClosedFlag();
    } else {
      // The engine's window is closed by posting WM_CLOSE and pumping messages until it is
      // destroyed or the pump returns nonzero. Only then is its class unregistered.
      RequestWindowClose(WinState.MainWindow);
      while (ProcessFrameMessagesNoLock() == 0 && WinState.WindowDestroyed == 0) {
      }
      K_UnregisterClassA(WinState.ClassName, WinState.Instance);
    }
    DeleteAllKeyInputHandles();
    if (WinState.InactivePictureGraphic > 0) DeleteGraphic(WinState.InactivePictureGraphic);
    WinState.InactivePictureGraphic = 0;
    ClearDroppedFiles();
  }
  StopAsyncLoadThreads();
  TerminateFileHandles();
  TerminateAsyncLoad();
  // Every period begun by the timer choice at start-up ends here.
  if (WinApi.timeGetDevCaps != nullptr && WinApi.timeEndPeriod != nullptr) {
    K_TIMECAPS caps{};
    if (WinApi.timeGetDevCaps(&caps, sizeof caps) == K_TIMERR_NOERROR && caps.wPeriodMin != 0) {
      WinApi.timeEndPeriod(caps.wPeriodMin);
    }
  }
  ReleaseLayeredWindowResources();
  return 0;
}

// ---- Cursor, menu bar, mouse, clicks, tool bar, dropped files ----

int IsMenuBarShown() {
  // No menu bar shows without a window, or when the menu is unused or hidden. Otherwise it shows
  // in window mode, when always shown, or while the full-screen menu state is on.
  if (WinState.MainWindow == nullptr || WinState.MenuInUse == 0 || WinState.MenuHidden != 0) return 0;
  return WinState.MenuAlwaysShown == 1 || WinState.WindowMode == 1 || WinState.FullScreenMenuState != 0 ? 1 : 0;
}

int ShowMenuBar(int flag) {
  if (WinState.MenuInUse == 0) return 0;
  // The hidden flag is stored even before the window exists. SetMenu runs only when the shown
  // state differs from the last one applied.
  WinState.MenuHidden = flag == 0 ? 1 : 0;
  if (WinState.MainWindow == nullptr) return 0;
  const int shown = IsMenuBarShown();
  if (shown != WinState.LastMenuBarState) {
    if (shown != 0 && WinState.MenuAttached == 0) {
      K_SetMenu(WinState.MainWindow, WinState.Menu);
      WinState.MenuAttached = 1;
    } else if (shown == 0 && WinState.MenuAttached != 0) {
      K_SetMenu(WinState.MainWindow, nullptr);
      WinState.MenuAttached = 0;
    }
    // In window mode the window is restyled and resized after the menu bar comes or goes.
    if (WinState.WindowMode == 1) ApplyWindowStyle();
    K_UpdateWindow(WinState.MainWindow);
    WinState.LastMenuBarState = shown;
  }
  return 0;
}

int ShowMouseCursor(int flag) {
  // A flag of -1 keeps the stored setting and skips the early return, so the cursor state is
  // applied again.
  if (flag != -1) WinState.CursorShownSetting = flag;
  // A shown menu bar forces the cursor visible.
  const int wanted = WinState.CursorShownSetting == 1 || IsMenuBarShown() != 0 ? 1 : 0;
  if (flag != -1 && wanted == WinState.CursorShownState) return 0;
  if (wanted != 0) {
    // ShowCursor moves a display counter, and the cursor shows while that counter is 0 or more.
    // The loops raise it until it reaches 0 or more, or lower it until it is below 0, whatever
    // earlier calls left.
    while (K_ShowCursor(1) < 0) {
    }
  } else {
    while (K_ShowCursor(0) >= 0) {
    }
  }
  if (WinState.MainWindow != nullptr) {
    K_PostMessageA(WinState.MainWindow, K_WM_SETCURSOR, reinterpret_cast<K_WPARAM>(WinState.MainWindow), 0);
  }
  WinState.CursorShownState = wanted;
  return 0;
}

int ReadMousePosition(int* x, int* y) {
  K_POINT point{};
  K_GetCursorPos(&point);
  int px = point.x, py = point.y;
  if (WinState.WindowMode == 1) {
    double sx = 1, sy = 1;
    GetWindowScale(&sx, &sy);
    // In window mode the screen position becomes a position in the drawing's pixels: client origin
    // and tool bar are subtracted and the result divided by the scale. A cursor at 424,300 with
    // the client at 100,60, no tool bar and scale 2 gives 162,120.
    px = static_cast<int>((px - WinState.ClientRect.left) / sx);
    py = static_cast<int>((py - WinState.ClientRect.top - MeasureToolBarHeight()) / sy);
  }
  if (x != nullptr) *x = px;
  if (y != nullptr) *y = py;
  return 0;
}

int AutoShowFullScreenMenu() {
  if (WinState.WindowMode == 1) return 0;
  int x = 0, y = 0;
  ReadMousePosition(&x, &y);
  // With hardware rendering the menu is attached and left attached; the cursor is applied again
  // when the mouse is below row 60.
  if (IsHardwareRendering() != 0) {
    if (WinState.Menu != nullptr && WinState.MenuAttached == 0 && WinState.MainWindow != nullptr) {
      K_SetMenu(WinState.MainWindow, WinState.Menu);
      WinState.MenuAttached = 1;
    }
    if (y > 60) ShowMouseCursor(WinState.CursorShownSetting);
  } else {
    // Otherwise the menu appears while the mouse is within the top 60 rows and hides below them.
    WinState.FullScreenMenuState = y < 60 ? 1 : 0;
    SetFullScreenMenuVisible(IsFullScreenMenuVisible());
    ShowMouseCursor(WinState.CursorShownSetting);
    ShowMenuBar(WinState.MenuHidden == 0 ? 1 : 0);
  }
  return 0;
}

void LogMouseClick(int button) {
  // At most 32 clicks are kept; further ones are dropped until the count is reset.
  if (WinState.ClickCount >= 32) return;
  int x = 0, y = 0;
  ReadMousePosition(&x, &y);
  // Positions are in drawing coordinates, through ReadMousePosition.
  WinState.Clicks[WinState.ClickCount] = {button, x, y};
  ++WinState.ClickCount;
}

int MeasureToolBarHeight() {
  if (WinState.ToolBarInUse == 0 || WinState.ToolBarWindow == nullptr) return 0;
  K_RECT rect{};
  K_GetWindowRect(WinState.ToolBarWindow, &rect);
  // The tool bar's outer height, frame included.
  return rect.bottom - rect.top;
}

int ApplyDropFilesSetting() {
  if (WinState.MainWindow != nullptr) K_DragAcceptFiles(WinState.MainWindow, WinState.AcceptDroppedFiles != 0);
  return 0;
}

int ClearDroppedFiles() {
  for (int i = 0; i < WinState.DroppedFileCount; ++i) {
    // Each entry is freed and nulled before the count drops to zero.
    FreeMemory(WinState.DroppedFiles[i]);
    WinState.DroppedFiles[i] = nullptr;
  }
  WinState.DroppedFileCount = 0;
  return 0;
}

K_DWORD LayeredArgbPixel(K_DWORD argb, K_DWORD colorKey, int premultiplied, int perPixelAlpha) {
  const K_DWORD alpha = argb >> 24;
  // The colour key compares RGB only and applies only without per-pixel alpha; a keyed pixel
  // becomes fully transparent 0.
  const bool keyed = perPixelAlpha == 0 && (argb & 0xFFFFFF) == (colorKey & 0xFFFFFF);
  // Already premultiplied pixels pass through unchanged, apart from the key.
  if (premultiplied != 0) return keyed ? 0 : argb;
  if (alpha == 0 || keyed) return 0;
  if (alpha == 255) return argb;
  // Otherwise each channel is multiplied by alpha and shifted right by 8, so 0x80FF4020 gives
  // 0x807F2010. Alphas 0 and 255 skip the arithmetic.
  const K_DWORD r = (((argb >> 16) & 0xFF) * alpha) >> 8;
  const K_DWORD g = (((argb >> 8) & 0xFF) * alpha) >> 8;
  const K_DWORD b = ((argb & 0xFF) * alpha) >> 8;
  return (alpha << 24) | (r << 16) | (g << 8) | b;
}
