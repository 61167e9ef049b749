// The display share: a virtual desktop with a fixed list of display modes, the screen metrics and the system
// parameters the engine sets.
//
// The desktop is 1920x1080 on the headless backend and display 0's desktop on SDL; its depth is 32 bits whatever
// the X server reports (a test may make it 16 or 24). The modes are 640x480, 800x600, 1024x768 and the desktop
// size, each at 16 and 32 bits and 60 Hz. A mode set with ChangeDisplaySettingsA is the virtual screen until it
// is restored; the real display is never switched (the SDL backend scales a full-screen window instead).
// System parameters are kept for this process only.
#include <algorithm>
#include <mutex>
#include <optional>
#include <vector>

#include "Platform/Window/KWindow.h"
#include "Platform/Window/KWindowInternal.h"
#include "Platform/Window/KWindowTest.h"

namespace {

constexpr int kHeadlessDesktopWidth = 1920;
constexpr int kHeadlessDesktopHeight = 1080;
constexpr K_DWORD kRefreshHz = 60;

struct Mode {
  K_DWORD width, height, bits;
};

struct DisplayState {
  std::mutex lock;  // last in the family's lock order (see KWindowInternal.h): nothing else is taken under it
  bool desktopKnown = false;
  int desktopWidth = kHeadlessDesktopWidth;
  int desktopHeight = kHeadlessDesktopHeight;
  int desktopBits = 32;
  std::vector<Mode> customModes;  // empty: the standard list
  std::optional<Mode> setMode;
  K_BOOL screenSaverActive = K_TRUE;
  K_BOOL screenSaverRunning = K_FALSE;
  K_DWORD foregroundLockTimeout = 200000;
};

DisplayState& Display() {
  static DisplayState* state = new DisplayState;
  return *state;
}

// Learns the desktop's size from the backend the first time it is needed. Called without the lock: asking may
// start the backend, which takes the locks that come before this one.
void EnsureDesktop(DisplayState& d) {
  {
    std::lock_guard<std::mutex> guard(d.lock);
    if (d.desktopKnown) return;
  }
  int w = 0, h = 0;
  const KWindowBackend* backend = KWindowCurrentBackend();
  if (backend != nullptr && backend->DesktopSize != nullptr) backend->DesktopSize(&w, &h);
  std::lock_guard<std::mutex> guard(d.lock);
  if (d.desktopKnown) return;  // told meanwhile by another thread, the backend or a test
  d.desktopKnown = true;
  if (w > 0 && h > 0) d.desktopWidth = w, d.desktopHeight = h;
}

std::vector<Mode> ModeList(DisplayState& d) {
  if (!d.customModes.empty()) return d.customModes;
  std::vector<std::pair<K_DWORD, K_DWORD>> sizes = {{640, 480}, {800, 600}, {1024, 768}};
  auto desktop = std::make_pair(static_cast<K_DWORD>(d.desktopWidth), static_cast<K_DWORD>(d.desktopHeight));
  if (std::find(sizes.begin(), sizes.end(), desktop) == sizes.end()) sizes.push_back(desktop);
  std::sort(sizes.begin(), sizes.end());
  std::vector<Mode> modes;
  for (auto [w, h] : sizes) {
    modes.push_back(Mode{w, h, 16});
    modes.push_back(Mode{w, h, 32});
  }
  return modes;
}

Mode VirtualScreen(DisplayState& d) {
  if (d.setMode) return *d.setMode;
  return Mode{static_cast<K_DWORD>(d.desktopWidth), static_cast<K_DWORD>(d.desktopHeight),
              static_cast<K_DWORD>(d.desktopBits)};
}

void FillMode(K_DEVMODEA* dm, const Mode& mode) {
  dm->dmBitsPerPel = mode.bits;
  dm->dmPelsWidth = mode.width;
  dm->dmPelsHeight = mode.height;
  dm->dmDisplayFrequency = kRefreshHz;
  dm->dmDisplayFlags = 0;
  dm->dmFields = K_DM_BITSPERPEL | K_DM_PELSWIDTH | K_DM_PELSHEIGHT | K_DM_DISPLAYFREQUENCY;
}

void AnnounceChange() {
  const KWindowBackend* backend = KWindowCurrentBackend();
  if (backend != nullptr && backend->VirtualScreenChanged != nullptr) backend->VirtualScreenChanged();
  KWindowBroadcastDisplayChange();
}

}  // namespace

void KDisplayVirtualScreen(int* width, int* height, int* bits) {
  DisplayState& d = Display();
  EnsureDesktop(d);
  std::lock_guard<std::mutex> guard(d.lock);
  Mode m = VirtualScreen(d);
  if (width != nullptr) *width = static_cast<int>(m.width);
  if (height != nullptr) *height = static_cast<int>(m.height);
  if (bits != nullptr) *bits = static_cast<int>(m.bits);
}

void KDisplaySetDesktopFromBackend(int width, int height) {
  bool changed;
  {
    DisplayState& d = Display();
    EnsureDesktop(d);
    std::lock_guard<std::mutex> guard(d.lock);
    if (width <= 0 || height <= 0) return;
    changed = !d.setMode && (width != d.desktopWidth || height != d.desktopHeight);
    d.desktopWidth = width;
    d.desktopHeight = height;
  }
  if (changed) KWindowBroadcastDisplayChange();
}

void KDisplayResetForTests() {
  DisplayState& d = Display();
  std::lock_guard<std::mutex> guard(d.lock);
  d.desktopKnown = false;
  d.desktopWidth = kHeadlessDesktopWidth;
  d.desktopHeight = kHeadlessDesktopHeight;
  d.desktopBits = 32;
  d.customModes.clear();
  d.setMode.reset();
  d.screenSaverActive = K_TRUE;
  d.screenSaverRunning = K_FALSE;
  d.foregroundLockTimeout = 200000;
}

int K_GetSystemMetrics(int index) {
  int w = 0, h = 0;
  KDisplayVirtualScreen(&w, &h, nullptr);
  if (index == K_SM_CXSCREEN) return w;
  if (index == K_SM_CYSCREEN) return h;
  return 0;
}

K_BOOL K_EnumDisplaySettingsA(const char*, K_DWORD modeIndex, K_DEVMODEA* dm) {
  if (dm == nullptr) return K_FALSE;
  DisplayState& d = Display();
  EnsureDesktop(d);
  std::lock_guard<std::mutex> guard(d.lock);
  if (modeIndex == K_ENUM_CURRENT_SETTINGS) {
    FillMode(dm, VirtualScreen(d));
    return K_TRUE;
  }
  if (modeIndex == K_ENUM_REGISTRY_SETTINGS) {
    FillMode(dm, Mode{static_cast<K_DWORD>(d.desktopWidth), static_cast<K_DWORD>(d.desktopHeight),
                      static_cast<K_DWORD>(d.desktopBits)});
    return K_TRUE;
  }
  std::vector<Mode> modes = ModeList(d);
  if (modeIndex >= modes.size()) return K_FALSE;
  FillMode(dm, modes[modeIndex]);
  return K_TRUE;
}

K_LONG K_ChangeDisplaySettingsA(K_DEVMODEA* dm, K_DWORD flags) {
  bool changed = false;
  {
    DisplayState& d = Display();
    EnsureDesktop(d);
    std::lock_guard<std::mutex> guard(d.lock);
    Mode before = VirtualScreen(d);
    if (dm == nullptr) {
      d.setMode.reset();
    } else {
      Mode wanted = before;
      if (dm->dmFields & K_DM_PELSWIDTH) wanted.width = dm->dmPelsWidth;
      if (dm->dmFields & K_DM_PELSHEIGHT) wanted.height = dm->dmPelsHeight;
      if (dm->dmFields & K_DM_BITSPERPEL) wanted.bits = dm->dmBitsPerPel;
      if ((dm->dmFields & K_DM_DISPLAYFREQUENCY) && dm->dmDisplayFrequency > 1 &&
          dm->dmDisplayFrequency != kRefreshHz)
        return K_DISP_CHANGE_BADMODE;
      std::vector<Mode> modes = ModeList(d);
      bool listed = std::any_of(modes.begin(), modes.end(), [&](const Mode& m) {
        return m.width == wanted.width && m.height == wanted.height && m.bits == wanted.bits;
      });
      if (!listed) return K_DISP_CHANGE_BADMODE;
      if (flags & K_CDS_TEST) return K_DISP_CHANGE_SUCCESSFUL;
      d.setMode = wanted;
    }
    Mode after = VirtualScreen(d);
    changed = after.width != before.width || after.height != before.height || after.bits != before.bits;
  }
  if (changed) AnnounceChange();
  return K_DISP_CHANGE_SUCCESSFUL;
}

K_BOOL K_SystemParametersInfoA(K_UINT action, K_UINT uiParam, void* pvParam, K_UINT) {
  DisplayState& d = Display();
  bool saverChanged = false;
  bool saverAllowed = true;
  {
    std::lock_guard<std::mutex> guard(d.lock);
    switch (action) {
      case K_SPI_SETSCREENSAVEACTIVE:
        d.screenSaverActive = uiParam != 0 ? K_TRUE : K_FALSE;
        saverChanged = true;
        saverAllowed = d.screenSaverActive != 0;
        break;
      case K_SPI_GETSCREENSAVEACTIVE:
        if (pvParam == nullptr) return K_FALSE;
        *static_cast<K_BOOL*>(pvParam) = d.screenSaverActive;
        break;
      case K_SPI_SETSCREENSAVERRUNNING:
        if (pvParam != nullptr) *static_cast<K_BOOL*>(pvParam) = d.screenSaverRunning;
        d.screenSaverRunning = uiParam != 0 ? K_TRUE : K_FALSE;
        break;
      case K_SPI_GETFOREGROUNDLOCKTIMEOUT:
        if (pvParam == nullptr) return K_FALSE;
        *static_cast<K_DWORD*>(pvParam) = d.foregroundLockTimeout;
        break;
      case K_SPI_SETFOREGROUNDLOCKTIMEOUT:
        d.foregroundLockTimeout = static_cast<K_DWORD>(reinterpret_cast<std::uintptr_t>(pvParam));
        break;
      default: return K_FALSE;
    }
  }
  if (saverChanged) {
    const KWindowBackend* backend = KWindowCurrentBackend();
    if (backend != nullptr && backend->ScreenSaver != nullptr) backend->ScreenSaver(saverAllowed);
  }
  return K_TRUE;
}

void KWindowTest_SetDesktop(int width, int height, int bits) {
  DisplayState& d = Display();
  std::lock_guard<std::mutex> guard(d.lock);
  d.desktopKnown = true;
  d.desktopWidth = width;
  d.desktopHeight = height;
  d.desktopBits = bits;
}

void KWindowTest_SetDisplayModes(const std::vector<K_DWORD>& widthHeightBits) {
  DisplayState& d = Display();
  std::lock_guard<std::mutex> guard(d.lock);
  d.customModes.clear();
  for (std::size_t i = 0; i + 2 < widthHeightBits.size(); i += 3)
    d.customModes.push_back(Mode{widthHeightBits[i], widthHeightBits[i + 1], widthHeightBits[i + 2]});
}
