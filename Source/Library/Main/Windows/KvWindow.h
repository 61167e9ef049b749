// The application shell: the engine's window, its procedure, the per-frame message step, activation, and the
// API lock around the three life-cycle calls.
#pragma once

#include "Library/Main/Windows/KvWindowState.h"
#include "Platform/Window/KWindow.h"

// ---- Public calls ----
int ChangeWindowMode(int windowed);      // 1 windowed, 0 full screen; 0, -1
int SetWindowCaption(const char* text);  // the window title; 0
int InitializeEngine();                  // 0 running, -1 start-up failed
int TerminateEngine();                   // ends the engine and releases every handle; 0 when not running
int ProcessFrameMessages();              // the per-frame message step; 0, -1 once the program must quit

// ---- API lock ----
extern ApiLockState ApiLock;
void EnterApiLock();
void LeaveApiLock();  // a leave by a thread that does not hold the lock is ignored

// ---- Engine start-up and shut-down ----
int InitializeEngineNoLock();  // 0, -1
int TerminateEngineNoLock();   // 0

// ---- Message step ----
int ProcessFrameMessagesNoLock();  // 0, -1 once the program must quit
int ShouldWaitWhileInactive();     // 1 when engine calls must wait for the window
void WaitWhileInactive();

// ---- Main window ----
inline constexpr char kDefaultWindowClassName[] = "K460215V";
inline constexpr char kDefaultWindowCaption[] = "Kelvo";
struct WindowStylePreset {
  K_DWORD WindowStyle;
  K_DWORD WindowExStyle;
  K_DWORD FullScreenStyle;
  K_DWORD FullScreenExStyle;
};
extern const WindowStylePreset kWindowStylePresets[12];

int StartUpWindow();   // 0, -1
const char* ChooseWindowClassName();  // the class name set, else the caption set, else the engine's default
int FindRefusingRunningCopy();        // 1 when a running copy's window exists and a second copy is not allowed
int ShutDownWindow();  // 0
int InitializeComApartment();    // 0, -1 when already initialised or refused
int UninitializeComApartment();  // 0, -1 when not initialised
int StoreWindowModeFlag(int flag);
int ApplyWindowStyle();
int FitWindowToClientSize();
double GetWindowScale(double* x, double* y);
int SetWindowScale(double x, double y);
K_DWORD ComposeWindowStyle();    // the window-mode style with the setting bits
K_DWORD ComposeWindowExStyle();  // the window-mode ex-style with the layered bit
// The caption's height above the client area (the frame's top edge included) when the window-mode style of the
// preset has a caption, else 0: the rows a layered window's picture leaves for it.
int MeasureCaptionHeight();

// Posts WM_CLOSE to the window unless a close was already asked for.
void RequestWindowClose(K_HWND window);
// The desktop's colour depth in bits per pixel.
int ReadDesktopColorBits();
// Whether the display lists a mode of this size and, unless bits is 0, this colour depth.
bool IsDisplayModeListed(int width, int height, int bits);

K_HWND GetEngineWindowHandle();
int IsWindowedMode();
int IsWindowActive();
int IsRunWhileInactiveSet();
int IsWindowCloseRequested();
K_HWND GetDrawTargetWindow();
int GetClientScreenRect(K_RECT* rect);
int GetDesktopModeInfo(int* width, int* height, int* bits);
int EnableDesktopComposition(int flag);
void ForceForegroundWindow(K_HWND window, int topmost);

// The layered-window pixel rule: an ARGB pixel as it goes into the layered window (colour key in XRGB).
K_DWORD LayeredArgbPixel(K_DWORD argb, K_DWORD colorKey, int premultiplied, int perPixelAlpha);
// Shows a picture through the layered window: a source DC's picture by the colour key, else the image (the part in
// `rect` when given) by its alpha (alphaFlag; premultipliedFlag: colours already premultiplied) or the colour key,
// below the caption rows. 0, -1 without the layered-update function, a window or a picture, or when refused.
int PresentToLayeredWindow(const BaseImage* image, const K_RECT* rect, K_HDC sourceDc, int alphaFlag,
                           int premultipliedFlag);
int LoadLayeredWindowFunction();       // window start-up: takes UpdateLayeredWindow from user32; 0, -1 absent
void ReleaseLayeredWindowDib();        // deletes the DIB section pictures are prepared in
void ReleaseLayeredWindowResources();  // window shut-down: the DIB section, then user32

// ---- Window procedure ----
K_LRESULT EngineWindowProc(K_HWND window, K_UINT message, K_WPARAM wParam, K_LPARAM lParam);
int HandleWindowMove(K_LPARAM lParam);
struct KeyTranslationPair {
  K_BYTE VirtualKey;
  K_BYTE ControlCode;
};
extern const KeyTranslationPair kKeyTranslationPairs[];  // ended by a 0 key
inline constexpr int kMaxDroppedFiles = 1000;
// The WM_SIZING rule on its own: adjusts the proposed window rectangle for the dragged edge.
void ApplySizingRule(K_WPARAM edge, K_RECT* proposed);

// ---- Activation ----
int QueueActivationMessage(int first, int second);
int HandleActivation(int first, int second);  // 0, -1
int RepaintFromSavedScreen(K_HDC dc);        // 0, -1
K_LRESULT FilterHookedSystemKey(int code, K_WPARAM wParam, K_LPARAM lParam);
void ReleaseSystemKeyHook();  // removes the system-key hooks and frees their library

// ---- Menus, cursor, mouse, dropped files ----
int ShowMouseCursor(int flag);
int IsMenuBarShown();
int ShowMenuBar(int flag);
int AutoShowFullScreenMenu();
int ReadMousePosition(int* x, int* y);
void LogMouseClick(int button);
int MeasureToolBarHeight();
int FindToolBarButton(int commandId);  // the index of a button that is not a separator, -1
int DeleteToolBarButtons();            // TB_DELETEBUTTON once per button; 0, -1 without a tool bar
int TearDownToolBar();                 // window shut-down: buttons, window, bitmap; 0
int ClearDroppedFiles();
int ApplyDropFilesSetting();  // DragAcceptFiles by the accept-dropped-files setting; 0

// The menu's item table: walked depth first at start-up (at most 128 items kept), read back by command id.
int ReadMenuItemInfo(K_HMENU menu, K_MENUITEMINFOA* info, int position);  // 0, 1 for a separator, -1
int CollectMenuItems(K_HMENU menu);                                      // 0, -1
int LookUpMenuItemName(int commandId, char* text, int size);             // 0, -1; the name cut to size - 1 bytes
void HandleMenuCommand(K_WPARAM wParam);  // a WM_COMMAND that is no tool-bar command

// The text clipboard (the paste of key inputs). With a null buffer: the size a buffer needs (the text and its NUL);
// else copies at most size - 1 bytes of the text, terminated, and returns 0. -1 when the clipboard cannot be
// opened or holds no text.
int ReadClipboardText(char* buffer, int size);
int WriteClipboardText(const char* text);  // 0
