// The engine window's procedure: keeps WindowState in step with the window, feeds the input-character ring,
// keeps the aspect ratio while the user resizes, collects dropped files, wheel movement and clicks.
#include <cstring>

#include "Library/Main/KvGraphics.h"
#include "Library/Main/KvInput.h"
#include "Library/Main/KvInputString.h"
#include "Library/Main/KvLog.h"
#include "Library/Main/KvMemory.h"
#include "Library/Main/KvMovie.h"
#include "Library/Main/KvMusic.h"
#include "Library/Main/KvNetwork.h"
#include "Library/Main/KvSound.h"
#include "Library/Main/Windows/KvWindow.h"
#include "Platform/Gdi/KGdiWindow.h"
#include "Platform/Kernel/KKernel.h"

// Scanned by the key-down handler until the {0, 0} row, so that row must stay last.
const KeyTranslationPair kKeyTranslationPairs[] = {
    {K_VK_DELETE, 0x10}, {K_VK_LEFT, 0x1D}, {K_VK_RIGHT, 0x1C}, {K_VK_UP, 0x1E},   {K_VK_DOWN, 0x1F},
    {K_VK_HOME, 0x1A},   {K_VK_END, 0x19},  {K_VK_PRIOR, 0x17}, {K_VK_NEXT, 0x15}, {0, 0},
};

namespace {

constexpr K_UINT kMciNotify = 0x3B9;
constexpr K_UINT kF10KeyMessage = 0x46F;
constexpr K_UINT kPrivateInputMessage = 0x470;
constexpr K_UINT kSocketMessage = 0x505;

// ShowCursor(0) lowers the display counter each call; looping until it is negative hides the
// cursor however many show calls came before.
void HideCursorWhenNotShown() {
  if (WinState.CursorShownState != 0) return;
  K_SetCursor(nullptr);
  while (K_ShowCursor(0) >= 0) {
  }
}

void HandleWmSize(K_HWND window, K_WPARAM wParam, K_LPARAM lParam) {
  K_GetWindowRect(window, &WinState.WindowRect);
  // Any non-maximised size drops the saved client rect, so the next maximise records a fresh one.
  if (wParam != K_SIZE_MAXIMIZED) WinState.MaximisedClientRectValid = 0;
  WinState.Minimised = wParam == K_SIZE_MINIMIZED ? 1 : 0;
  if (wParam == K_SIZE_MAXIMIZED) {
    if (WinState.ModeSwitchAllowed != 0) {
      // In windowed mode a maximise becomes a pending Alt+Enter switch. This does not happen while
      // a mode change or window creation is running, because then the size comes from the engine
      // itself.
      if (WinState.WindowMode == 1 && WinState.ModeChangeRunning == 0 && WinState.WindowCreationRunning == 0) {
        WinState.AltEnterPending = 1;
      }
    } else {
      // Only the first maximise after a non-maximised size records the client rect; later maximise
      // messages keep it.
      if (WinState.MaximisedClientRectValid == 0) {
        K_RECT client;
        if (K_GetClientRect(window, &client) != 0) {
          WinState.MaximisedClientRect = client;
          WinState.MaximisedClientRectValid = 1;
        }
      }
      FitWindowToClientSize();
    }
  } else if (wParam != K_SIZE_MINIMIZED) {
    // A minimised window keeps its size: fitting it would spoil the placement it is restored to.
    FitWindowToClientSize();
  }
  // The tool bar gets the same size message so it can lay itself out again.
  if (WinState.ToolBarInUse != 0 && WinState.ToolBarWindow != nullptr) {
    K_SendMessageA(WinState.ToolBarWindow, K_WM_SIZE, wParam, lParam);
  }
}

void HandleWmPaint(K_HWND window) {
  // Set before BeginPaint, so it marks that a paint arrived even when no device context could be
  // had.
  WinState.Painted = 1;
  K_PAINTSTRUCT paint;
  K_HDC dc = K_BeginPaint(window, &paint);
  if (dc == nullptr) return;
  if (WinState.WindowMode == 1) {
    WinState.InPaint = 1;
    // While inactive with a saved picture, and not set to keep running, the window shows that
    // picture instead of live output; a minimised window is skipped.
    if (WinState.Active == 0 && WinState.InactivePicture.Pixels != nullptr && WinState.RunWhileInactive == 0) {
      if (WinState.Minimised == 0) RepaintFromSavedScreen(dc);
    } else if (EngineStatus.Initialised == 0 && WinState.WindowRegion == nullptr) {
      int red = 0, green = 0, blue = 0;
      K_HBRUSH brush = nullptr;
      if (QueryClearColor(&red, &green, &blue) != 0) brush = K_CreateSolidBrush(K_RGB(red, green, blue));
      if (brush != nullptr) {
        K_FillRect(dc, &paint.rcPaint, brush);
        K_DeleteObject(brush);  // one brush per paint, never kept
      } else {
        K_FillRect(dc, &paint.rcPaint, static_cast<K_HBRUSH>(K_GetStockObject(K_BLACK_BRUSH)));
      }
    } else if (GetDrawTarget() == -2) {
      // Waiting for vertical sync is switched off for the refresh and restored afterwards, so a
      // paint never blocks on it.
      const int vsync = GetWaitVSyncFlag();
      SetWaitVSyncFlag(0);
      K_RECT client{};
      K_GetClientRect(GetDrawTargetWindow(), &client);
      const K_DWORD now = K_timeGetTime();
      // A paint of the whole client area refreshes at once. Partial paints are coalesced instead:
      // the first one only marks a pending repaint and its time, and a later one refreshes once
      // more than 64 ms have passed. For example, partial paints at 1000 and 1030 ms do nothing,
      // and one at 1070 ms refreshes.
      if (paint.rcPaint.left == client.left && paint.rcPaint.top == client.top &&
          paint.rcPaint.right == client.right && paint.rcPaint.bottom == client.bottom) {
        RefreshWindowFromBackBuffer();
      } else if (WinState.RepaintPending == 0) {
        WinState.RepaintPending = 1;
        WinState.LastRepaintTime = static_cast<int>(now);
      } else if (static_cast<int>(now - static_cast<K_DWORD>(WinState.LastRepaintTime)) > 64) {
        RefreshWindowFromBackBuffer();
        WinState.LastRepaintTime = static_cast<int>(K_timeGetTime());
      }
      SetWaitVSyncFlag(vsync);
    }
    WinState.InPaint = 0;
  }
  K_EndPaint(window, &paint);
}

// The activation that a menu loop or a move or resize took away comes back when it ends.
void EndMenuOrSizeMoveDeactivation() {
  // The flag is cleared before queueing, so repeated cursor messages queue the reactivation only
  // once.
  if (WinState.MenuOrSizeMoveDeactivation == 0) return;
  WinState.MenuOrSizeMoveDeactivation = 0;
  QueueActivationMessage(1, 0);
}

void HandleWmSetCursor(K_LPARAM lParam) {
  EndMenuOrSizeMoveDeactivation();
  // In full screen with hardware rendering and a menu, pointing at the menu bar or caption
  // switches the device to dialog-box mode and draws the menu bar, at most 5 times. Any other
  // non-zero hit area leaves that mode and resets the count to 0.
  if (IsHardwareRendering() != 0 && WinState.WindowMode == 0 && WinState.MenuInUse != 0) {
    const int hit = K_LOWORD(static_cast<std::uintptr_t>(lParam));
    if ((hit == K_HTMENU || hit == K_HTCAPTION) && WinState.FullScreenMenuState < 5) {
      SetDeviceDialogBoxMode(1);
      K_DrawMenuBar(WinState.MainWindow);
      ++WinState.FullScreenMenuState;
      ShowMouseCursor(-1);
    } else if (hit != 0 && hit != K_HTMENU && hit != K_HTCAPTION && WinState.FullScreenMenuState > 0) {
      SetDeviceDialogBoxMode(0);
      WinState.FullScreenMenuState = 0;
    }
  }
  HideCursorWhenNotShown();
}

void HandleDisplayChange(K_HWND window, K_WPARAM wParam, K_LPARAM lParam) {
  // Only a change the engine did not make itself, in windowed mode, is checked here.
  if (WinState.WindowMode == 1 && WinState.ModeChangeRunning == 0) {
    const int bits = static_cast<int>(wParam);
    const int width = K_LOWORD(static_cast<std::uintptr_t>(lParam));
    const int height = K_HIWORD(static_cast<std::uintptr_t>(lParam));
    int screenWidth = 0, screenHeight = 0, screenBits = 0;
    QueryScreenState(&screenWidth, &screenHeight, &screenBits);
    if (width != screenWidth || height != screenHeight || bits != screenBits) {
      // Such a change is survived only with a graphic restore callback, a depth other than 24, no
      // drop to 8 from another depth, and no shrinking. For example, if the reported state is
      // 800x600 at 32 bits, 1024x768 at 16 bits resumes movies, while 640x480 closes the window.
      if (HasGraphicRestoreCallback() == 0 || bits == 24 || (bits == 8 && screenBits != 8) || width < screenWidth ||
          height < screenHeight) {
        WriteLogText("復元関数が登録されていないためか画面が２４ビットカラーに変更されたため終了します\n");
        WriteLogText("またはスクリーンが小さすぎるためか色ビット数の違いが大きいためか終了します\n");
        RequestWindowClose(window);
        return;
      }
      CheckMovieManagerReady();
      ResumeAllMovies();
    }
  }
  // Set for every display-change message, whatever the mode or outcome.
  WinState.DisplayChanged = 1;
}

void HandleDropFiles(K_WPARAM wParam) {
  K_HDROP drop = reinterpret_cast<K_HDROP>(wParam);
  // An index of 0xFFFFFFFF asks for the number of files rather than a name.
  const K_UINT count = K_DragQueryFileA(drop, 0xFFFFFFFFu, nullptr, 0);
  for (K_UINT i = 0; i < count && WinState.DroppedFileCount < kMaxDroppedFiles; ++i) {
    const K_UINT length = K_DragQueryFileA(drop, i, nullptr, 0);
    // Each name gets its own KV_ALLOC block of length plus one, held in DroppedFiles. Names past
    // kMaxDroppedFiles, or after a failed allocation, are skipped, while DragFinish still releases
    // the drop.
    char* name = static_cast<char*>(KV_ALLOC(static_cast<int>(length) + 1));
    if (name == nullptr) break;
    K_DragQueryFileA(drop, i, name, length + 1);
    name[length] = '\0';
    WinState.DroppedFiles[WinState.DroppedFileCount++] = name;
  }
  K_DragFinish(drop);
}

// Corner edges count too, so a clamp on a right or bottom drag moves the dragged side and keeps
// the opposite one fixed.
bool IsRightEdge(K_WPARAM edge) {
  return edge == K_WMSZ_RIGHT || edge == K_WMSZ_TOPRIGHT || edge == K_WMSZ_BOTTOMRIGHT;
}
bool IsBottomEdge(K_WPARAM edge) {
  return edge == K_WMSZ_BOTTOM || edge == K_WMSZ_BOTTOMLEFT || edge == K_WMSZ_BOTTOMRIGHT;
}

}  // namespace

// Rewrites the proposed window rect r during a drag. fw and fh are the frame sizes, window minus
// client, and ncw and nch are the proposed client size capped to the desktop minus the frame.
// Nothing changes when the client size query gives zero or less.
void ApplySizingRule(K_WPARAM edge, K_RECT* r) {
  int sw = 0, sh = 0;
  QueryWindowClientSize(&sw, &sh);
  if (sw <= 0 || sh <= 0) return;
  K_RECT window{}, client{};
  K_GetWindowRect(WinState.MainWindow, &window);
  K_GetClientRect(WinState.MainWindow, &client);
  const int fw = (window.right - window.left) - (client.right - client.left);
  const int fh = (window.bottom - window.top) - (client.bottom - client.top);
  int ncw = (r->right - r->left) - fw;
  int nch = (r->bottom - r->top) - fh;
  if (ncw > WinState.DesktopWidth - fw) ncw = WinState.DesktopWidth - fw;
  if (nch > WinState.DesktopHeight - fh) nch = WinState.DesktopHeight - fh;

  // With a kept user size or a set client size the aspect is free. Only a client larger than the
  // scaled base size is cut back, on the dragged side.
  if (WinState.KeepUserSize != 0 || WinState.ClientSizeSet != 0) {
    const int limitW = static_cast<int>(sw * WinState.ScaleX);
    const int limitH = static_cast<int>(sh * WinState.ScaleY);
    if (ncw > limitW) {
      if (IsRightEdge(edge)) r->right = r->left + limitW + fw;
      else r->left = r->right - limitW - fw;
    }
    if (nch > limitH) {
      if (IsBottomEdge(edge)) r->bottom = r->top + limitH + fh;
      else r->top = r->bottom - limitH - fh;
    }
    return;
  }

  // Left and right drags follow the width and top and bottom drags follow the height. A corner
  // follows whichever axis grew more in proportion. For example, with sw=640, sh=480 and a corner
  // proposal of 1280x720, 720/480=1.5 is less than 1280/640=2, so width leads: the scale is 2 and
  // nch=1280*480/640=960.
  bool widthLed;
  if (edge == K_WMSZ_LEFT || edge == K_WMSZ_RIGHT) widthLed = true;
  else if (edge == K_WMSZ_TOP || edge == K_WMSZ_BOTTOM) widthLed = false;
  else widthLed = static_cast<double>(nch) / sh < static_cast<double>(ncw) / sw;
  if (widthLed) {
    if (ncw > WinState.DesktopWidth - fw) ncw = WinState.DesktopWidth - fw;
    WinState.ScaleX = WinState.ScaleY = static_cast<double>(ncw) / sw;
    // Integer division truncates, so the derived side may be one pixel short of the exact ratio.
    nch = ncw * sh / sw;
  } else {
    if (nch > WinState.DesktopHeight - fh) nch = WinState.DesktopHeight - fh;
    WinState.ScaleX = WinState.ScaleY = static_cast<double>(nch) / sh;
    ncw = nch * sw / sh;
  }
  // The client never goes below 128 on its shorter side. For example, with sw=640 and sh=480, a
  // 100-pixel width becomes nch=128 and ncw=128*640/480=170, and the scale becomes 170/640.
  if (ncw < 128 || nch < 128) {
    if (sw > sh) {
      nch = 128;
      ncw = 128 * sw / sh;
    } else {
      ncw = 128;
      nch = 128 * sh / sw;
    }
    WinState.ScaleX = WinState.ScaleY = static_cast<double>(ncw) / sw;
  }
  // The side or corner being dragged moves and the opposite one stays. A pure left or right drag
  // grows downward, and a pure top or bottom drag grows to the right.
  switch (edge) {
    case K_WMSZ_LEFT:
      r->left = r->right - ncw - fw;
      r->bottom = r->top + nch + fh;
      break;
    case K_WMSZ_RIGHT:
      r->right = r->left + ncw + fw;
      r->bottom = r->top + nch + fh;
      break;
    case K_WMSZ_TOP:
    case K_WMSZ_TOPRIGHT:
      r->right = r->left + ncw + fw;
      r->top = r->bottom - nch - fh;
      break;
    case K_WMSZ_TOPLEFT:
      r->left = r->right - ncw - fw;
      r->top = r->bottom - nch - fh;
      break;
    case K_WMSZ_BOTTOM:
    case K_WMSZ_BOTTOMRIGHT:
      r->right = r->left + ncw + fw;
      r->bottom = r->top + nch + fh;
      break;
    case K_WMSZ_BOTTOMLEFT:
      r->left = r->right - ncw - fw;
      r->bottom = r->top + nch + fh;
      break;
    default:
      break;
  }
}

// The lParam of a move message carries the client origin in screen coordinates. ClientRect is
// rebuilt from that origin and the draw-target window's client size. Nothing is done in
// user-window mode or if the size query fails.
int HandleWindowMove(K_LPARAM lParam) {
  if (WinState.UserWindowMode != 0) return 0;
  K_RECT client;
  if (K_GetClientRect(GetDrawTargetWindow(), &client) == 0) return 0;
  WinState.ClientRect.left = K_GET_X_LPARAM(lParam);
  WinState.ClientRect.top = K_GET_Y_LPARAM(lParam);
  WinState.ClientRect.right = WinState.ClientRect.left + client.right;
  WinState.ClientRect.bottom = WinState.ClientRect.top + client.bottom;
  // The mask screen is turned off and then back to its previous state, which reapplies it at the
  // new position.
  if (GetDrawTarget() == -4) {
    const int mask = IsMaskScreenInUse();
    EnableMaskScreen(0);
    EnableMaskScreen(mask);
  }
  return 0;
}

// In user-window mode the user's previous procedure runs first, and its result replaces
// DefWindowProc at the end. A message hook may then end handling early by setting the handled
// flag, which is reset on every call.
K_LRESULT EngineWindowProc(K_HWND window, K_UINT message, K_WPARAM wParam, K_LPARAM lParam) {
  bool haveUserResult = false;
  K_LRESULT userResult = 0;
  if (WinState.UserWindowMode != 0 && WinState.UserWindowProc != nullptr) {
    userResult = K_CallWindowProcA(WinState.UserWindowProc, window, message, wParam, lParam);
    haveUserResult = true;
  }
  if (WinState.UserMessageHook != nullptr) {
    WinState.UserMessageHookHandled = 0;
    const K_LRESULT hooked = WinState.UserMessageHook(window, message, wParam, lParam, &WinState.UserMessageHookHandled);
    if (WinState.UserMessageHookHandled != 0) return hooked;
  }

  switch (message) {
    case K_WM_CREATE:
      break;
    case K_WM_DESTROY:
      // Only an engine-owned window marks the engine to quit. WM_QUIT is posted unless
      // NoQuitMessage is set.
      if (WinState.UserWindowMode == 0) {
        WriteLogText("ウインドウが破棄されようとしています\n");
        WinState.WindowDestroyed = 1;
        if (WinState.NoQuitMessage == 0) K_PostQuitMessage(0);
        WinState.Quit = 1;
        SetWindowClosedFlag();
        WriteLogText("ソフトを終了する準備が整いました\n");
      }
      break;
    case K_WM_MOVE:
      K_GetWindowRect(window, &WinState.WindowRect);
      if (WinState.WindowMode == 1 && WinState.ModeChangeRunning == 0) HandleWindowMove(lParam);
      break;
    case K_WM_SIZE:
      HandleWmSize(window, wParam, lParam);
      break;
    case K_WM_ACTIVATE:
      QueueActivationMessage(static_cast<int>(wParam), 0);
      break;
    case K_WM_PAINT:
      HandleWmPaint(window);
      break;
    case K_WM_CLOSE:
      if (WinState.UserWindowMode == 0) {
        WriteLogText("ウインドウを閉じようとしています\n");
        // During engine shut-down (ClosingState 1) the window is always destroyed; otherwise it is
        // destroyed only when it need not be kept. Returning 0 keeps DefWindowProc from destroying
        // it on its own.
        if (WinState.KeepWindowOnClose == 0 || WinState.ClosingState == 1) K_DestroyWindow(WinState.MainWindow);
        if (WinState.ClosingState == 0) WinState.ClosingState = 4;
        return 0;
      }
      break;
    case K_WM_ACTIVATEAPP:
      // Only the application losing activation is queued here; gaining it comes through
      // WM_ACTIVATE.
      if (wParam == 0) QueueActivationMessage(0, 1);
      break;
    case K_WM_SETCURSOR:
      HandleWmSetCursor(lParam);
      break;
    case K_WM_DISPLAYCHANGE:
      HandleDisplayChange(window, wParam, lParam);
      break;
    case K_WM_NCHITTEST:
      // In full screen with hardware rendering, the top 8 rows act as menu, so the pointer
      // reaching the top reveals the menu through the set-cursor handler.
      if (IsHardwareRendering() != 0 && WinState.WindowMode == 0 && K_HIWORD(static_cast<std::uintptr_t>(lParam)) < 8) {
        return K_HTMENU;
      }
      break;
    case K_WM_NCRBUTTONDOWN:
    case K_WM_ENTERMENULOOP:
    case K_WM_ENTERSIZEMOVE:
      // Right clicks on the frame, menu loops and moves or resizes deactivate the engine once; the
      // matching exit messages reactivate it.
      if (WinState.WindowMode == 1 && WinState.MenuOrSizeMoveDeactivation == 0) {
        WinState.MenuOrSizeMoveDeactivation = 1;
        HandleActivation(0, 0);
      }
      break;
    case K_WM_EXITMENULOOP:
    case K_WM_EXITSIZEMOVE:
      EndMenuOrSizeMoveDeactivation();
      break;
    case K_WM_KEYDOWN:
      // Navigation keys produce no character message, so they are pushed here as the table's
      // codes, and only while the ring has room.
      if (InputCharRingHasRoom() != 0) {
        for (int i = 0; kKeyTranslationPairs[i].VirtualKey != 0; ++i) {
          if (kKeyTranslationPairs[i].VirtualKey == wParam) {
            PushInputChar(kKeyTranslationPairs[i].ControlCode);
            break;
          }
        }
      }
      break;
    case K_WM_CHAR: {
      // A line feed is folded to a carriage return, so both forms of Enter push 13. Control codes
      // not in the list below are dropped.
      const K_WPARAM code = wParam == 10 ? 13 : wParam;
      if (code >= 0x20) {
        PushInputChar(static_cast<unsigned char>(code));
      } else {
        switch (code) {
          case 1: case 3: case 8: case 9: case 13: case 0x10: case 0x16: case 0x18: case 0x1B:
            PushInputChar(static_cast<unsigned char>(code));
            break;
          default:
            break;
        }
      }
      break;
    }
    case K_WM_SYSCHAR:
      // Alt+Enter requests a mode switch when switching is allowed. Returning 0 keeps the system
      // from handling the key.
      if ((wParam & 0xFF) == 13 && WinState.ModeSwitchAllowed != 0) {
        WinState.AltEnterPending = 1;
        return 0;
      }
      break;
    // All five are answered by HandleImeMessage, whose result bypasses both the user procedure's
    // result and DefWindowProc.
    case 0x010D:  // IME start composition
    case 0x010E:  // IME end composition
    case 0x010F:  // IME composition
    case 0x0281:  // IME set context
    case 0x0282:  // IME notify
      return HandleImeMessage(window, message, wParam, lParam);
    case K_WM_COMMAND: {
      const int id = K_LOWORD(wParam);
      // Ids from 0x500 up are tool bar buttons while the tool bar is in use. Only buttons of kind
      // 0 within the button count are marked clicked.
      if (WinState.ToolBarInUse != 0 && id >= 0x500) {
        const int index = id - 0x500;
        if (index < WinState.ToolBarButtonCount && WinState.ToolBarButtons[index].Kind == 0) {
          WinState.ToolBarButtons[index].Clicked = 1;
        }
      } else {
        HandleMenuCommand(wParam);
      }
      break;
    }
    case K_WM_SYSCOMMAND:
      switch (wParam & 0xFFF0) {
        case K_SC_MOVE:
          // Unlike WM_ENTERSIZEMOVE, this deactivation happens in full screen as well.
          if (WinState.MenuOrSizeMoveDeactivation == 0) {
            WinState.MenuOrSizeMoveDeactivation = 1;
            HandleActivation(0, 0);
          }
          break;
        case K_SC_KEYMENU:
          // With the lock at 1, the keyboard menu request is swallowed.
          if (WinState.SystemKeyLock == 1) return 0;
          break;
        case K_SC_MONITORPOWER:
        case K_SC_SCREENSAVE:
          // Answering 1 without DefWindowProc keeps the screen saver and monitor power-off from
          // starting.
          return 1;
        default:
          break;
      }
      break;
    case K_WM_LBUTTONDOWN:
    case K_WM_RBUTTONDOWN:
    case K_WM_MBUTTONDOWN:
      // Left, right and middle buttons are logged as 1, 2 and 4.
      LogMouseClick(message == K_WM_LBUTTONDOWN ? 1 : message == K_WM_RBUTTONDOWN ? 2 : 4);
      HideCursorWhenNotShown();
      break;
    case K_WM_MOUSEMOVE:
    case K_WM_LBUTTONUP:
    case K_WM_RBUTTONUP:
    case K_WM_MBUTTONUP:
      HideCursorWhenNotShown();
      break;
    case K_WM_MOUSEWHEEL:
      // The wheel delta is the signed high word; deltas add up until the total is read elsewhere.
      WinState.WheelTotal += static_cast<std::int16_t>(K_HIWORD(wParam));
      break;
    case K_WM_MOUSEHWHEEL:
      WinState.HorizontalWheelTotal += static_cast<std::int16_t>(K_HIWORD(wParam));
      break;
    case K_WM_SIZING:
      if (WinState.WindowMode == 1 && WinState.UserWindowMode == 0) {
        K_GetWindowRect(window, &WinState.WindowRect);
        // The rect is changed in place, and the system uses the changed rect as the new size.
        ApplySizingRule(wParam, reinterpret_cast<K_RECT*>(lParam));
      }
      break;
    case K_WM_MOVING:
      K_GetWindowRect(window, &WinState.WindowRect);
      // In full screen the proposed rect is overwritten with the current one, which pins the
      // window.
      if (WinState.WindowMode == 0) *reinterpret_cast<K_RECT*>(lParam) = WinState.WindowRect;
      break;
    case K_WM_DROPFILES:
      HandleDropFiles(wParam);
      break;
    case kMciNotify:
      HandleMidiNotify(wParam, lParam);
      break;
    case kF10KeyMessage:
      // 1 sets the flag; any other value clears it.
      if (wParam == 1) SetF10KeyFlag();
      else ClearF10KeyFlag();
      break;
    case kPrivateInputMessage:
      if (wParam == 1) SetPrivateInputFlag();
      else ClearPrivateInputFlag();
      break;
    case kSocketMessage:
      return HandleSocketEvent(window, message, wParam, lParam);
    default:
      break;
  }
  if (haveUserResult) return userResult;
  return K_DefWindowProcA(window, message, wParam, lParam);
}
