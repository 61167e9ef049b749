// The per-frame message step: the Alt+Enter switch, a pump of at most five dispatches, waiting while the window
// is inactive, the queued activation changes, then the per-frame jobs. Also activation itself.
#include "Library/Main/KvASyncLoad.h"
#include "Library/Main/KvGraphics.h"
#include "Library/Main/KvInput.h"
#include "Library/Main/KvInputString.h"
#include "Library/Main/KvLog.h"
#include "Library/Main/KvMovie.h"
#include "Library/Main/KvMusic.h"
#include "Library/Main/KvNetwork.h"
#include "Library/Main/KvSound.h"
#include "Library/Main/Windows/KvWindow.h"
#include "Platform/Gdi/KGdiWindow.h"
#include "Platform/Kernel/KKernel.h"

namespace {

// Pending activation pairs go into a ring of 512 slots; read and write indices wrap modulo this
// size, and once the count reaches it, QueueActivationMessage handles a new pair at once.
constexpr int kActivationQueueSize = 512;

bool OnMainThread() { return K_GetCurrentThreadId() == WinState.MainThreadId; }

// True while the window is inactive or minimised and the program is not set to run while inactive;
// in this state Pump sleeps and does the background jobs.
bool WindowWaits() {
  return (WinState.Active == 0 || WinState.Minimised != 0) && WinState.RunWhileInactive == 0;
}

// Pump may return only when one of these holds; a queued activation counts so that Pump returns
// and the queue can be drained after it.
bool NoWaitNeeded() {
  return WinState.ClosePosted != 0 || WinState.ActivationCount != 0 || WinState.RunWhileInactive != 0 ||
         (WinState.Active != 0 && WinState.Minimised == 0);
}

void RunSoundJobs() {
  RefillAllStreamSounds();
  RefillAllSoftSoundPlayers();
  DeleteFinishedOneShotSounds();
  ProcessSoundEffectOffTimers();
}

void ReleaseIdleStaging() {
  ReleaseIdleStagingTextures();
  ReleaseIdleStagingSurfaces();
}

// The first peek only looks; if any message is waiting, the next one for any window is removed.
// Otherwise thread messages are tried, then those of the main window.
bool FetchMessage(K_MSG* msg) {
  if (K_PeekMessageA(msg, nullptr, 0, 0, K_PM_NOREMOVE) != 0) return K_PeekMessageA(msg, nullptr, 0, 0, K_PM_REMOVE) != 0;
  if (K_PeekMessageA(msg, K_HWND_THREAD_MESSAGES, 0, 0, K_PM_REMOVE) != 0) return true;
  return K_PeekMessageA(msg, WinState.MainWindow, 0, 0, K_PM_REMOVE) != 0;
}

// One pass of the pump; false when the pump must end (a message arrived after quit).
enum class LoopEnd { Drained, Limit, QuitDrop };

// Each pass takes at most one message and then gives the dialog window and every extra window one
// peeked message each. The dispatch counter lives in the caller, so the limit of five counts
// across calls. Returns Drained when a pass found nothing, Limit on the fifth dispatch, and
// QuitDrop when a message arrives after quit; that message is removed and never dispatched.
LoopEnd PumpLoop(int* dispatched, int* idlePass) {
  for (;;) {
    K_MSG msg{};
    const bool found = FetchMessage(&msg);
    if (found) {
      if (WinState.DialogWindow != nullptr && K_IsDialogMessageA(WinState.DialogWindow, &msg) != 0) {
        *idlePass = 0;
      } else {
        // In window mode the active flag follows WM_ACTIVATEAPP as the message is taken from the
        // queue, before it is dispatched.
        if (msg.message == K_WM_ACTIVATEAPP && WinState.WindowMode == 1) {
          WinState.Active = K_LOWORD(msg.wParam) != 0 ? 1 : 0;
        }
        if (WinState.Quit == 1) return LoopEnd::QuitDrop;
        if (msg.message == K_WM_QUIT) {
          WinState.Quit = 1;
          SetWindowClosedFlag();
        }
        // A message that matches the accelerator table is used up by the translation and is not
        // dispatched again.
        if (K_TranslateAcceleratorA(WinState.MainWindow, WinState.AcceleratorTable, &msg) == 0) {
          K_TranslateMessage(&msg);
          K_DispatchMessageA(&msg);
        }
        // Example: with five messages queued, the fifth dispatch resets the counter to 0, sets
        // idlePass and returns Limit, so Pump can leave even though messages remain.
        if (++*dispatched == 5) {
          *dispatched = 0;
          *idlePass = 1;
          return LoopEnd::Limit;
        }
        *idlePass = 0;
      }
    }
    if (WinState.DialogWindow != nullptr) {
      K_MSG dialogMsg{};
      if (K_PeekMessageA(&dialogMsg, WinState.DialogWindow, 0, 0, K_PM_REMOVE) != 0) {
        K_IsDialogMessageA(WinState.DialogWindow, &dialogMsg);
      }
    }
    for (int i = 0; i < WinState.ExtraWindowCount; ++i) {
      K_MSG extra{};
      if (K_PeekMessageA(&extra, WinState.ExtraWindows[i], 0, 0, K_PM_REMOVE) != 0) {
        K_TranslateMessage(&extra);
        K_DispatchMessageA(&extra);
      }
    }
    if (!found) return LoopEnd::Drained;
  }
}

// Before each pump pass idlePass is set to 1, and every dispatch other than the fifth clears it.
// Pump therefore returns on the first round that dispatches nothing, or after the limit, once no
// wait is needed or quit is set.
void Pump() {
  int dispatched = 0;
  int passes = 0;
  int idlePass = 0;
  for (;;) {
    if (NoWaitNeeded() && (idlePass == 1 || WinState.Quit == 1)) return;
    idlePass = 1;
    if (WindowWaits()) {
      K_Sleep(1);
      // The unsigned difference cast to int survives timeGetTime wrapping. Example: last
      // 0xFFFFFFF0, now 0x31 gives 65 > 64, so a repaint runs. Repaints come at most once per 64
      // ms.
      const K_DWORD now = K_timeGetTime();
      if (WinState.RepaintPending != 0 &&
          static_cast<int>(now - static_cast<K_DWORD>(WinState.LastRepaintTime)) > 64) {
        // The pending flag is cleared even when an inactive picture exists and nothing is
        // refreshed.
        if (WinState.InactivePicture.Pixels == nullptr) RefreshWindowFromBackBuffer();
        WinState.LastRepaintTime = static_cast<int>(now);
        WinState.RepaintPending = 0;
      }
    }
    if (PumpLoop(&dispatched, &idlePass) == LoopEnd::QuitDrop) return;
    // While waiting, the background jobs run here, then a 24 ms sleep keeps the loop from
    // spinning.
    if (WindowWaits()) {
      ProcessNetworkMessages(1);
      if (WinState.LogicalProcessorCount <= 1) RunSoundJobs();
      ReleaseIdleStaging();
      ServiceMainThreadRequests();
      K_Sleep(24);
    }
    // Other threads get only one round. During closing, the pump gives up after ten rounds so
    // shut-down does not hang on an inactive window.
    if (WinState.Quit == 1 || !OnMainThread()) return;
    ++passes;
    if (WinState.ClosingState != 0 && passes >= 10) return;
  }
}

// A non-zero pause suspends movies and zero resumes them; sound handles and soft players get the
// same flag.
void PauseMedia(int pause) {
  if (pause != 0) SuspendAllMovies();
  else ResumeAllMovies();
  PauseAllSoundHandles(pause);
  PauseAllSoftSoundPlayers(pause);
}

}  // namespace

// UpdateGuard is set around UpdateKeyInputStrings, so a call made from inside it returns 0 at
// once. MessageStepDepth counts nesting, and activations are queued only while it is above 0.
int ProcessFrameMessagesNoLock() {
  if (TextInput.UpdateGuard != 0) return 0;
  ++WinState.MessageStepDepth;

  if (WinState.ClipCursorSetting != 0 && WinState.Active != 0 && WinState.Minimised == 0 &&
      WinState.WindowMode == 1 && WinState.CursorClipped == 0) {
    K_POINT cursor{};
    K_GetCursorPos(&cursor);
    const K_RECT& c = WinState.ClientRect;
    // The cursor is clipped only once it is inside the client rectangle: left and top are
    // exclusive, right and bottom inclusive. Example: with the rectangle 0,0,640,480, the point
    // (0,10) is not clipped but (640,480) is.
    if (c.left < cursor.x && cursor.x <= c.right && c.top < cursor.y && cursor.y <= c.bottom) {
      WinState.CursorClipped = 1;
      K_ClipCursor(&WinState.ClientRect);
    }
  }

  if (EngineStatus.Windowless == 0) {
    // With no main window the depth is restored first; the call returns -1 only when quit is set.
    if (WinState.MainWindow == nullptr) {
      --WinState.MessageStepDepth;
      return WinState.Quit == 1 ? -1 : 0;
    }
    if (WinState.UserWindowMode == 0) {
      // The Alt+Enter toggle runs only on the main thread when switching is allowed; the callback
      // follows the mode change.
      if (WinState.AltEnterPending == 1 && WinState.ModeSwitchAllowed == 1 && OnMainThread()) {
        WinState.AltEnterPending = 0;
        ChangeWindowMode(WinState.WindowMode == 0 ? 1 : 0);
        if (WinState.ModeSwitchCallback != nullptr) WinState.ModeSwitchCallback(WinState.ModeSwitchCallbackData);
      }
      Pump();
      if (OnMainThread() && WinState.MenuAlwaysShown == 0) AutoShowFullScreenMenu();
    }
    if (WinState.ClosePosted == 0) {
      // The index and count advance before HandleActivation. An activation raised inside it is
      // queued, since the depth is still above 0, and this loop handles it too.
      while (WinState.ActivationCount > 0) {
        const int first = WinState.ActivationFirst[WinState.ActivationReadIndex];
        const int second = WinState.ActivationSecond[WinState.ActivationReadIndex];
        WinState.ActivationReadIndex = (WinState.ActivationReadIndex + 1) % kActivationQueueSize;
        --WinState.ActivationCount;
        HandleActivation(first, second);
      }
    }
  }

  if (WinState.LogicalProcessorCount <= 1) RunSoundJobs();
  ReleaseIdleStaging();
  // Main-thread requests are no longer served once quit is set.
  if (WinState.Quit != 1) ServiceMainThreadRequests();
  UpdateMusicPlayState();
  RefreshKeyboardState(0);
  RunJoypadVibrationTimers();
  ProcessNetworkMessages(1);
  TextInput.UpdateGuard = 1;
  UpdateKeyInputStrings();
  TextInput.UpdateGuard = 0;

  --WinState.MessageStepDepth;
  return WinState.Quit == 1 ? -1 : 0;
}

// Returns 1 only in window mode 0 or 1 when no present or paint is under way. The window must also
// be inactive or minimised, with no user window, not windowless and not set to run while inactive.
int ShouldWaitWhileInactive() {
  if (WinState.WindowMode != 0 && WinState.WindowMode != 1) return 0;
  if (IsPresentInProgress() != 0 || WinState.InPaint != 0) return 0;
  if (WinState.Active != 0 && WinState.Minimised == 0) return 0;
  if (WinState.UserWindowMode != 0 || EngineStatus.Windowless != 0) return 0;
  return WinState.RunWhileInactive == 0 ? 1 : 0;
}

void WaitWhileInactive() {
  if (ShouldWaitWhileInactive() == 0 || WinState.Quit != 0 || WinState.MainWindow == nullptr) return;
  // Runs message steps until quit makes one return -1, or until the window is active and not
  // minimised.
  while (ProcessFrameMessagesNoLock() == 0 && (WinState.Active == 0 || WinState.Minimised != 0)) {
  }
}

// ---- Activation ----

int QueueActivationMessage(int first, int second) {
  // A pair is queued only inside a message step, outside window creation, and while there is room;
  // otherwise it is handled immediately.
  if (WinState.MessageStepDepth > 0 && WinState.WindowCreationRunning == 0 &&
      WinState.ActivationCount < kActivationQueueSize) {
    WinState.ActivationFirst[WinState.ActivationWriteIndex] = first;
    WinState.ActivationSecond[WinState.ActivationWriteIndex] = second;
    WinState.ActivationWriteIndex = (WinState.ActivationWriteIndex + 1) % kActivationQueueSize;
    ++WinState.ActivationCount;
    return 0;
  }
  HandleActivation(first, second);
  return 0;
}

int HandleActivation(int first, int second) {
  // The low word of first gives the active state, and a non-zero high word forces inactive. During
  // window creation only the flag is recorded. An unchanged state returns early, so repeats have
  // no effect.
  int active = K_LOWORD(static_cast<std::uintptr_t>(static_cast<unsigned>(first))) != 0 ? 1 : 0;
  if (WinState.WindowCreationRunning == 1) {
    WinState.Active = active;
    return 0;
  }
  if (K_HIWORD(static_cast<std::uintptr_t>(static_cast<unsigned>(first))) != 0) active = 0;
  if (WinState.Active == active) return 0;
  WinState.Active = active;

  if (active == 1) {
    if (TextInput.ImeEnabled != 0 && TextInput.ImeOpen != 0) TextInput.ImeRestoreStep = 1;
    // Hardware mode without a device: its re-creation failed at the last activation and is tried again.
    if (WinState.WindowMode == 1 && (HasDirect3DDevice() != 0 || IsHardwareRendering() != 0)) {
      EndDeviceScene();
      if (DeviceTestCooperativeLevel() != 0) RecoverLostDevice();
    }
    // In full screen a returning window recovers the device and resumes media. In window mode
    // media resumes only when deactivation paused it, the same RunWhileInactive test as on
    // deactivation.
    if (WinState.WindowMode == 0 && EngineStatus.Initialised != 0) {
      RecoverLostDevice();
      WinState.PausedOnDeactivation = 0;
      PauseMedia(0);
    } else if (WinState.WindowMode == 1 && WinState.RunWhileInactive == 0) {
      PauseMedia(0);
    }
    ReacquireInputDevices();
  } else {
    bool handled = false;
    if (WinState.WindowMode == 0) {
      ReleaseDeviceOnDeactivate();
      if (WinState.OsVersionCode >= 0x108 || IsHardwareRendering() == 0) {
        K_ChangeDisplaySettingsA(nullptr, 0);
        K_ShowWindow(WinState.MainWindow, K_SW_MINIMIZE);
      }
      if (IsFullScreenMode() != 0 && HasDirectDrawObject() != 0) {
        if (WinState.CompositionDisabled != 0) EnableDesktopComposition(1);
        // With no restore callback and no user window, close is requested and -1 returned.
        // Vibration, the callback and the key lock are then skipped.
        if (HasGraphicRestoreCallback() == 0 && WinState.UserWindowMode == 0) {
          WriteLogText("復元関数が登録されていないため終了します\n");
          RequestWindowClose(WinState.MainWindow);
          return -1;
        }
        PauseMedia(1);
        WinState.PausedOnDeactivation = 1;
        handled = true;
      }
    }
    // When the full-screen branch did not take over, media is paused unless the program runs while
    // inactive.
    if (!handled) {
      if (WinState.RunWhileInactive == 0) PauseMedia(1);
      ReacquireInputDevices();
    }
    if (WinState.ClipCursorSetting != 0) {
      K_ClipCursor(nullptr);
      WinState.CursorClipped = 0;
    }
    K_HWND target = GetDrawTargetWindow();
    K_HDC dc = target != nullptr ? K_GetDC(target) : nullptr;
    if (dc != nullptr) {
      RepaintFromSavedScreen(dc);
      K_ReleaseDC(target, dc);
    }
  }
  ApplyVibrationState();
  // The user callback is called only when second is zero.
  if (WinState.ActivationCallback != nullptr && second == 0) {
    WinState.ActivationCallback(active, WinState.ActivationCallbackData);
  }
  if (WinState.SystemKeyLock == 1) {
    if (WinState.OsVersionCode < 0x104) {
      int scratch = 0;
      K_SystemParametersInfoA(K_SPI_SETSCREENSAVERRUNNING, static_cast<K_UINT>(active), &scratch, 0);
    } else if (WinState.SystemKeyHook == nullptr && active == 1) {
      // The hook library is only looked up among the layer's own modules; an outside file never loads.
      K_HMODULE library = K_LoadLibraryA(WinState.HookLibraryFile);
      if (library != nullptr) {
        using SetHook = int (*)(K_HWND, K_HHOOK*);
        auto entry = reinterpret_cast<SetHook>(K_GetProcAddress(library, "SetMSGHookDll"));
        // The library stays loaded only when its hook entry is found; otherwise it is freed at
        // once.
        if (entry != nullptr) {
          entry(WinState.MainWindow, &WinState.SystemKeyLibraryHook);
          WinState.SystemKeyHook =
              K_SetWindowsHookExA(K_WH_GETMESSAGE, FilterHookedSystemKey, WinState.Instance, 0);
          WinState.HookLibrary = library;
        } else {
          K_FreeLibrary(library);
        }
      }
    } else if (WinState.SystemKeyHook != nullptr && active == 0) {
      ReleaseSystemKeyHook();
    }
    WinState.SystemKeyLockApplied = 1;
  }
  return 0;
}

K_LRESULT FilterHookedSystemKey(int code, K_WPARAM wParam, K_LPARAM lParam) {
  // While active with the key lock on, a matching hooked message has its message set to 0. Every
  // message still goes to the next hook.
  if (WinState.Active != 0 && WinState.SystemKeyLock == 1 && lParam != 0) {
    auto* msg = reinterpret_cast<K_MSG*>(lParam);
    if (msg->message == 0x504) msg->message = 0;
  }
  return K_CallNextHookEx(WinState.SystemKeyHook, code, wParam, lParam);
}

// Both hooks are removed and the library freed, then all three are set to null. A later activation
// installs the hook only while SystemKeyHook is null.
void ReleaseSystemKeyHook() {
  if (WinState.SystemKeyHook != nullptr) K_UnhookWindowsHookEx(WinState.SystemKeyHook);
  if (WinState.SystemKeyLibraryHook != nullptr) K_UnhookWindowsHookEx(WinState.SystemKeyLibraryHook);
  if (WinState.HookLibrary != nullptr) K_FreeLibrary(WinState.HookLibrary);
  WinState.SystemKeyHook = WinState.SystemKeyLibraryHook = nullptr;
  WinState.HookLibrary = nullptr;
}

int RepaintFromSavedScreen(K_HDC) {
  if (WinState.ClosingState == 1) return 0;
  if (WinState.InactivePicture.Pixels == nullptr) return -1;
  const int runWhileInactive = WinState.RunWhileInactive;
  // RunWhileInactive is forced to 1 for the duration and restored on every return after this
  // point.
  WinState.RunWhileInactive = 1;
  // The graphic for the saved picture is made on first use and kept across calls while its handle
  // stays valid.
  if (IsGraphicHandleValid(WinState.InactivePictureGraphic) == 0) {
    WinState.InactivePictureGraphic = CreateGraphicFromBaseImages(&WinState.InactivePicture, nullptr);
    if (WinState.InactivePictureGraphic < 0) {
      WinState.RunWhileInactive = runWhileInactive;
      return -1;
    }
  }
  const int target = GetDrawTarget();
  const int sampling = GetDrawSamplingMode();
  const int vsync = GetWaitVSyncFlag();
  SelectDrawTarget(-2);
  SetDrawSamplingMode(1);
  SetWaitVSyncFlag(0);
  int result = 0;
  int width = 0, height = 0;
  QueryScreenState(&width, &height, nullptr);
  // The screen is copied first and drawn back after the refresh, so the back buffer holds its old
  // contents once the picture has been shown. The copy is deleted afterwards.
  const int saved = MakeScreenCopyGraphic(width, height);
  // Without a copy of the screen the picture could not be taken away again: draw nothing.
  if (saved < 0 || CopyDrawTargetToGraphic(0, 0, width, height, saved) != 0) {
    result = -1;
  } else {
    // A picture of another size is stretched, for example a 320x240 picture onto a 640x480 screen.
    if (WinState.InactivePicture.Width == width && WinState.InactivePicture.Height == height) {
      DrawGraphicAt(0, 0, WinState.InactivePictureGraphic, 0);
    } else {
      DrawGraphicStretched(0, 0, width, height, WinState.InactivePictureGraphic, 0);
    }
    RefreshWindowFromBackBuffer();
    DrawGraphicAt(0, 0, saved, 0);
  }
  if (saved >= 0) DeleteGraphic(saved);
  SelectDrawTarget(target);
  SetDrawSamplingMode(sampling);
  SetWaitVSyncFlag(vsync);
  WinState.RunWhileInactive = runWhileInactive;
  return result;
}
