// The parts of the window system that exist only to answer: no hook can be installed, the IME
// switch and the desktop-composition switch are remembered, common controls need nothing.
#include <atomic>

#include "Platform/Window/KWindow.h"
#include "Platform/Window/KWindowInternal.h"
#include "Platform/Window/KWindowTest.h"

namespace {
std::atomic<bool> imeEnabled{true};
std::atomic<bool> compositionEnabled{true};
std::atomic<int> compositionCalls{0};
}  // namespace

K_HHOOK K_SetWindowsHookExA(int, K_HOOKPROC, K_HINSTANCE, K_DWORD) { return nullptr; }
K_BOOL K_UnhookWindowsHookEx(K_HHOOK) { return K_FALSE; }
K_LRESULT K_CallNextHookEx(K_HHOOK, int, K_WPARAM, K_LPARAM) { return 0; }

K_BOOL K_WINNLSEnableIME(K_HWND, K_BOOL enable) { return imeEnabled.exchange(enable != 0) ? K_TRUE : K_FALSE; }
bool KWindowImeEnabled() { return imeEnabled.load(); }
K_HRESULT K_DwmEnableComposition(K_UINT action) {
  compositionEnabled.store(action != 0);
  compositionCalls.fetch_add(1);
  return K_S_OK;
}

bool KWindowTest_DesktopComposition(int* calls) {
  if (calls != nullptr) *calls = compositionCalls.load();
  return compositionEnabled.load();
}
void K_InitCommonControls() {}
