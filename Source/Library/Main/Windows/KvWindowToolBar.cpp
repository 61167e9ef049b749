// The tool bar's helpers and its teardown at window shut-down. Nothing in the engine creates a tool bar; the
// teardown is guarded by the tool bar itself (not by which libraries happen to be loaded), so that a tool bar
// given to the engine is always taken down with the window.
#include "Library/Main/Windows/KvWindow.h"
#include "Library/Main/Windows/KvWindowState.h"
#include "Platform/Gdi/KGdi.h"

namespace {
constexpr K_UINT kTbDeleteButton = 0x0416;
constexpr int kSeparatorKind = 3;

bool HasToolBar() { return WinState.ToolBarInUse != 0 && WinState.ToolBarWindow != nullptr; }
}  // namespace

int FindToolBarButton(int commandId) {
  if (!HasToolBar()) return -1;
  for (int i = 0; i < WinState.ToolBarButtonCount; ++i) {
    const auto& button = WinState.ToolBarButtons[i];
    if (button.Kind != kSeparatorKind && button.CommandId == commandId) return i;
  }
  return -1;
}

int DeleteToolBarButtons() {
  if (!HasToolBar()) return -1;
  for (int i = 0; i < WinState.ToolBarButtonCount; ++i) K_SendMessageA(WinState.ToolBarWindow, kTbDeleteButton, 0, 0);
  WinState.ToolBarButtonCount = 0;
  return 0;
}

int TearDownToolBar() {
  if (!HasToolBar() || WinState.WindowMode != 1) return 0;
  DeleteToolBarButtons();
  K_SendMessageA(WinState.ToolBarWindow, K_WM_CLOSE, 0, 0);
  if (WinState.ToolBarBitmap != nullptr) K_DeleteObject(WinState.ToolBarBitmap);
  WinState.ToolBarBitmap = nullptr;
  WinState.ToolBarWindow = nullptr;
  WinState.ToolBarInUse = 0;
  FitWindowToClientSize();
  return 0;
}
