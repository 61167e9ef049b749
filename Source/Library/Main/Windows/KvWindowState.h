// The window and system state: one global block that every subsystem reads, zero at load. Window start-up clears
// it and restores the settings marked "kept" (the table kWindowStateKeptFields lists them).
#pragma once

#include "Library/Main/KvBaseImage.h"
#include "Library/Main/KvThread.h"
#include "Platform/KTypes.h"
#include "Platform/Window/KWindow.h"

struct WindowState {
  char OsDescription[512];            // "Windows" + version + " ( Build n sp )"; kept
  char ProcessorName[256];            // the processor's brand string; kept
  int ProcessorMhz;                   // measured processor speed; kept
  K_ULONGLONG AvailablePhysicalMemory;  // bytes
  K_ULONGLONG TotalPhysicalMemory;      // bytes
  int LogicalProcessorCount;          // kept
  int PerformanceCounterInUse;        // 1 while the microsecond clock reads the performance counter
  K_LONGLONG PerformanceFrequency;    // counts per second of the performance counter
  int OsVersionCode;                  // 0x104 NT 3.51 .. 0x10A Windows 8; 0..3 Windows 3.1 .. Me; kept
  int MmxUsable;                      // kept
  int SseUsable;                      // kept
  int Sse2Usable;                     // kept
  int TimeStampCounterAvailable;      // kept
  K_ULONGLONG ProcessorCyclesPerSecond;  // kept

  // ---- The window ----
  K_HINSTANCE Instance;
  K_HWND MainWindow;
  K_HWND UserWindow;           // user-window mode: the window the program made; kept
  K_HWND UserTargetWindow;     // user-window mode: where drawing goes, NULL for UserWindow; kept
  void* WindowRegion;          // applied on creation, deleted at window shut-down; kept
  int StylePreset;             // 0..11; kept
  int UserWindowMode;          // kept
  K_WNDPROC UserWindowProc;    // the user window's previous procedure
  K_DWORD MainThreadId;
  K_RECT WindowRect;           // screen coordinates
  K_RECT ClientRect;           // screen coordinates
  int WindowMode;              // 1 windowed, 0 full screen; kept
  int ModeChangeRunning;
  int ModeSwitchAllowed;       // kept
  void (*ModeSwitchCallback)(void* data);  // kept
  void* ModeSwitchCallbackData;            // kept
  int Quit;
  int ClosePosted;
  int WindowDestroyed;
  int DisplayChanged;
  int RepaintPending;
  int LastRepaintTime;         // ms
  int Active;
  int Minimised;
  int PausedOnDeactivation;
  int AltEnterPending;
  int KeepWindowOnClose;       // kept
  int NoQuitMessage;           // kept
  int ClosingState;            // 0 running, 1 engine shut-down, 4 the window was asked to close
  int InPaint;
  int Painted;
  int PreserveFpu;             // kept
  int CursorShownSetting;
  int CursorShownState;
  int WheelTotal;
  int HorizontalWheelTotal;
  int ClickCount;
  struct { int Button, X, Y; } Clicks[32];
  int ActivationCount;
  int ActivationReadIndex;
  int ActivationWriteIndex;
  int ActivationFirst[512];
  int ActivationSecond[512];
  int DesktopWidth;
  int DesktopHeight;
  int DesktopBits;
  int ComInitialised;          // survives the clearing at window start-up, so that COM is always ended
  int WindowCreationRunning;
  int MessageStepDepth;        // nesting depth of the message step (0 outside it)
  int AllowSecondInstance;     // kept
  BaseImage InactivePicture;
  int InactivePictureGraphic;
  void (*ActivationCallback)(int active, void* data);
  void* ActivationCallbackData;
  char StartDirectory[260];    // kept
  int CaptionSet;              // kept
  char Caption[256];           // kept
  char ClassName[256];         // kept
  int RunWhileInactive;        // kept
  int IconId;                  // kept
  K_HICON IconHandle;          // kept
  int CompositionDisabled;
  // ---- Menus and tool bar ----
  void* AcceleratorTable;
  K_HMENU Menu;                // kept
  int MenuAttached;
  int MenuInUse;               // kept
  void (*MenuCommandCallback)(K_WPARAM wParam);                // kept
  void (*MenuNameCallback)(const char* name, int commandId);   // kept
  int MenuHidden;              // kept
  int LastMenuBarState;
  int MenuAlwaysShown;         // kept
  int FullScreenMenuState;
  int ChosenCommandCount;
  int ChosenCommands[64];
  int MenuItemCount;
  struct { K_HMENU Menu; K_WORD Position; K_WORD CommandId; char Name[128]; } MenuItems[128];
  int ToolBarInUse;
  K_HWND ToolBarWindow;
  void* ToolBarBitmap;
  int ToolBarButtonCount;
  struct { int CommandId, Reserved1, Kind, Reserved2, Clicked; } ToolBarButtons[64];
  // ---- Size settings ----
  int Sizable;                 // kept
  double ScaleX;               // kept
  double ScaleY;               // kept
  int KeepUserSize;            // kept
  int ClientWidthSetting;      // kept
  int ClientHeightSetting;     // kept
  int ClientSizeSet;           // kept
  int ClearClientSizeAfterStartUp;
  int PositionX;               // kept
  int PositionY;               // kept
  int PositionSet;             // kept
  int VisibleStyle;
  int StartHidden;             // kept
  int StartMinimised;          // kept
  K_RECT MaximisedClientRect;
  int MaximisedClientRectValid;
  int ClipCursorSetting;       // kept
  int CursorClipped;
  int MenuOrSizeMoveDeactivation;
  // ---- System-key lock ----
  int SystemKeyLock;           // kept
  K_HHOOK SystemKeyHook;
  K_HHOOK SystemKeyLibraryHook;
  char HookLibraryFile[260];   // kept
  K_HMODULE HookLibrary;
  void* HookLibraryEntry;
  int HookLibraryDelete;       // kept
  int SystemKeyLockApplied;
  // ---- Layered window ----
  int LayeredColorKey;         // kept
  int LayeredPerPixelAlpha;    // kept
  void* UpdateLayeredWindowEntry;
  K_HMODULE LayeredUser32;     // user32, held while the entry above is kept
  void* LayeredDib;
  void* LayeredDibBits;
  int LayeredDibWidth;
  int LayeredDibHeight;
  PixelFormatInfo LayeredDibFormat;
  // ---- Hooks and extra windows ----
  K_LRESULT (*UserMessageHook)(K_HWND, K_UINT, K_WPARAM, K_LPARAM, int* handled);  // kept
  int UserMessageHookHandled;
  int ExtraWindowCount;
  K_HWND ExtraWindows[100];
  K_HWND DialogWindow;
  int AcceptDroppedFiles;      // kept
  int DroppedFileCount;
  char* DroppedFiles[1000];
  K_UINT TimerPeriod;          // the period begun at start-up, 0 when none
};

// The API lock of the three life-cycle calls: first come, first served, recursive. It lives outside WindowState
// and for the whole process, so no clearing and no shut-down can pull it from under a waiting thread.
struct ApiLockWaiter {
  int ThreadId;
  K_HANDLE Event;
};
struct ApiLockState {
  int Depth;
  int Locked;
  int Holder;  // thread id, -1 after the last leave
  ApiLockWaiter Queue[4096];
  int EventsCreated;
  int QueueLength;
  EngineLock Guard;
};

// The engine's start-up switches and state.
struct EngineStatusFlags {
  int Initialised;
  int Initialising;
  int Windowless;
  int NoGraphics;
  int NoSound;
  int NoInput;
};

extern EngineStatusFlags EngineStatus;

// The settings kept over the clearing at window start-up: one row per field, its offset and size.
struct WindowStateField {
  K_SIZE_T Offset;
  K_SIZE_T Size;
};
extern const WindowStateField kWindowStateKeptFields[];
extern const int kWindowStateKeptFieldCount;
void ClearWindowStateKeepingSettings();  // clears WinState, keeping the fields of the table

extern WindowState WinState;
