// Engine start-up and shut-down: every subsystem brought up in a fixed order under the API lock, the wanted
// full-screen mode checked against the display, a 24-bit desktop refused, the system report written; and taken
// down again in its own order, until the main window is really gone and the leaked blocks are listed.
//
// Subsystems not built yet answer through their thin entry points, as they do when not started. Every step of
// the shut-down leaves a part that was never started alone, so a failed start-up runs the same sequence.
#include "Library/Main/KvBaseImage.h"
#include "Library/Main/KvFile.h"
#include "Library/Main/KvGraphics.h"
#include "Library/Main/KvGraphicsBase.h"
#include "Library/Main/KvInput.h"
#include "Library/Main/KvInputString.h"
#include "Library/Main/KvLog.h"
#include "Library/Main/KvMemImg.h"
#include "Library/Main/KvMemory.h"
#include "Library/Main/KvModel.h"
#include "Library/Main/KvMovie.h"
#include "Library/Main/KvMusic.h"
#include "Library/Main/KvNetwork.h"
#include "Library/Main/KvSound.h"
#include "Library/Main/KvSoundConvert.h"
#include "Library/Main/KvSystemReport.h"
#include "Library/Main/KvWinApi.h"
#include "Library/Main/Windows/KvWindow.h"
#include "Platform/Gdi/KGdiWindow.h"
#include "Platform/Kernel/KKernel.h"

namespace {

// Shut-down destroys a main window that outlived the window's own shut-down; a window that refuses is tried
// this often, 100 ms apart, and then left to the process end instead of holding the program for ever.
constexpr int kDestroyWindowTries = 20;

// The wanted full-screen mode against the display's list: 640x480x16 is tried once more at 32 bits, 320x240 is
// shown through 640x480 unless only software rendering may be used, any other unlisted mode runs in a window.
void CheckFullScreenMode() {
  bool retriedAt32 = false;
  for (;;) {
    const int bits = QueryColorBitDepth();
    int width = 0, height = 0;
    QueryWindowClientSize(&width, &height);
    WriteLogFormat("設定されている画面設定 %dx%d %dbit color", width, height, bits);
    if (IsDisplayModeListed(width, height, bits)) break;
    WriteLogText("対応している画面モードなし\n");
    // One retry: a graphics layer that does not take the new depth must not keep this loop going.
    if (width == 640 && height == 480 && bits == 16 && !retriedAt32) {
      retriedAt32 = true;
      SetScreenMode(640, 480, 32, Screen.RefreshRate);
      continue;
    }
    if (!(width == 320 && height == 240 && GetUseHardwareRendering() != 0)) ChangeWindowMode(1);
    break;
  }
  int width = 0, height = 0;
  QueryWindowClientSize(&width, &height);
  if (WinState.WindowMode == 0 && width == 320 && height == 240) {
    SetEmulate320x240Flag(1);
    SetScreenAndWindowSize(640, 480);
  }
}

// The shut-down after its check of the running flag: after a successful start-up, or after a failed one for what
// it brought up.
void RunShutDownSequence() {
  WinState.ClosingState = 1;
  DeleteAllSoftImages();
  TerminateOnScreenLog();
  TerminateNetwork();
  StopMusicFilePlayback();
  TerminateModelManager();
  TerminateGraphics();
  EndBaseImageModule();
  EndSoftImageHandles();
  TerminateMovieHandleManager();
  TerminateInputDevices();
  TerminateSoundSystem();
  TerminateSoundDecoding();
  ShutDownWindow();
  UninitializeComApartment();
  EngineStatus.Initialised = 0;

  if (EngineStatus.Windowless == 0) {
    while (ProcessFrameMessagesNoLock() == 0 && WinState.Quit == 0 && WinState.WindowDestroyed == 0) {
    }
  }
  const bool classGone = K_UnregisterClassA(WinState.ClassName, WinState.Instance) != 0;
  if (EngineStatus.Windowless == 0) {
    for (int tries = 0; tries < kDestroyWindowTries && WinState.MainWindow != nullptr &&
                        K_FindWindowA(WinState.ClassName, nullptr) == WinState.MainWindow;
         ++tries) {
      K_DestroyWindow(WinState.MainWindow);
      K_Sleep(100);
    }
    // A window that outlived the window's shut-down kept its class registered above; with the window gone the
    // class goes too, or the next start-up could not register it.
    if (!classGone && WinState.MainWindow != nullptr && K_IsWindow(WinState.MainWindow) == 0) {
      K_UnregisterClassA(WinState.ClassName, WinState.Instance);
    }
  }
  ChangeDirectoryViaTable(WinState.StartDirectory);
  TerminateArchiveLayer();
  DumpAllocations();
  ReleaseWinApiTable();
}

}  // namespace

int InitializeEngineNoLock() {
  if (EngineStatus.Initialised == 1) return 0;
  EngineStatus.Initialising = 1;
  ClearWindowClosedFlag();
  LoadWinApiTable();
  BuildYuvConversionTables();
  InitializeArchiveLayer();
  InstallFileFunctionTable(nullptr);
  GetDirectoryViaTable(WinState.StartDirectory);
  if (GetLogDirectory()[0] == '\0') SetLogDirectory(WinState.StartDirectory);
  // A copy that the second-copy check of window start-up will refuse shares the running copy's log folder: it adds
  // its lines to that log instead of making the file anew, so the running copy's log stays whole.
  if (FindRefusingRunningCopy() != 0)
    ContinueLog();
  else
    InitializeLog();

  if (WinState.WindowMode == 0) CheckFullScreenMode();

  if (EngineStatus.Windowless == 0 &&
      ((ReadDesktopColorBits() == 24 && WinState.WindowMode == 1) || QueryColorBitDepth() == 24)) {
    WriteLogText("Kelvoは２４ビットカラーモードに対応していません\n");
    // The archive layer and the function table loaded above are taken down again, silently, so that the
    // refusal stays the last entry and a later start-up finds them as it would after a shut-down.
    TerminateArchiveLayer();
    ReleaseWinApiTable();
    EngineStatus.Initialising = 0;
    return -1;
  }

  K_LARGE_INTEGER frequency{};
  if (K_QueryPerformanceFrequency(&frequency) == 0) frequency.QuadPart = 0;
  WinState.PerformanceFrequency = frequency.QuadPart;
  WinState.PerformanceCounterInUse = frequency.QuadPart != 0 ? 1 : 0;
  LogSystemReport();
  SetGraphicRestoreCallback(nullptr);
  InitializeComApartment();

  bool failed = StartUpWindow() == -1;
  if (!failed && EngineStatus.NoInput == 0) failed = InitializeInputDevices() == -1;
  if (!failed && EngineStatus.NoSound == 0) {
    InitializeSoundDecoding();
    InitializeSoundSystem();
  }
  if (!failed && EngineStatus.NoGraphics == 0) {
    StartBaseImageModule();
    StartSoftImageHandles();
    InitializeMovieManager();
    failed = InitializeGraphics() < 0;
  }
  if (failed) {
    RunShutDownSequence();
    EngineStatus.Initialising = 0;
    return -1;
  }

  InitializeCharInput();
  EngineStatus.Initialised = 1;
  if (WinState.WindowMode == 0 && WinState.UserWindowMode == 0) ForceForegroundWindow(WinState.MainWindow, 1);
  InitializeOnScreenLog();
  SelectDrawTarget(-2);
  SelectDrawTarget(-4);
  if (EngineStatus.NoGraphics == 0) InitializeModelManager();

  EngineStatus.Initialising = 0;
  if (WinState.ClearClientSizeAfterStartUp == 1) WinState.ClientSizeSet = 0;
  return 0;
}

int TerminateEngineNoLock() {
  if (EngineStatus.Initialised == 0) return 0;
  RunShutDownSequence();
  return 0;
}
