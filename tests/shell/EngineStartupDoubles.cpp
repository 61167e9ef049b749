// Doubles for engine start-up's neighbours; see EngineStartupDoubles.h.
#include "EngineStartupDoubles.h"

#include <algorithm>
#include <cstdio>

#include "Library/Main/Windows/KvWindow.h"
#include "Platform/Window/KWindow.h"

// The one state every double reads and writes; each test resets it to the defaults from
// EngineStartupDoubles.h before use.
EngineStartupDoubleState StartupDoubles;

void ResetEngineStartupDoubles() { StartupDoubles = EngineStartupDoubleState{}; }

// Matches a whole recorded entry exactly, so the arguments must be spelled as Args writes them,
// e.g. "SetScreenMode(640,480,32,0)".
bool WasCalled(const std::string& call) {
  return std::find(StartupDoubles.Calls.begin(), StartupDoubles.Calls.end(), call) != StartupDoubles.Calls.end();
}

namespace {
// Joins with commas and no spaces: {640, 480, 32, 0} gives "640,480,32,0".
std::string Args(std::initializer_list<int> values) {
  std::string text;
  for (int v : values) text += (text.empty() ? "" : ",") + std::to_string(v);
  return text;
}
}  // namespace

// By mangled name: the graphics layer's shell calls, input start-up and DestroyWindow.
extern "C" {
// Under the linker's --wrap, these __real_ names reach the engine's own functions, so a double can
// fall through to them.
int __real__Z22InitializeInputDevicesv();
K_BOOL __real__Z15K_DestroyWindowP8K_HWND__(K_HWND window);

int __wrap__Z17CountDisplayModesv() { return static_cast<int>(StartupDoubles.DisplayModes.size()); }

// An index outside the scripted list gives a mode of all -1, which is also written to out when out
// is not null.
DisplayModeInfo __wrap__Z16QueryDisplayModeP15DisplayModeInfoi(DisplayModeInfo* out, int index) {
  DisplayModeInfo mode{-1, -1, -1, -1};
  if (index >= 0 && index < static_cast<int>(StartupDoubles.DisplayModes.size())) {
    mode = StartupDoubles.DisplayModes[static_cast<std::size_t>(index)];
  }
  if (out != nullptr) *out = mode;
  return mode;
}

int __wrap__Z18QueryColorBitDepthv() { return StartupDoubles.ColorBits; }

// Answers the wanted size kept in StartupDoubles rather than a real window's, and always succeeds.
int __wrap__Z21QueryWindowClientSizePiS_(int* width, int* height) {
  if (width != nullptr) *width = StartupDoubles.Width;
  if (height != nullptr) *height = StartupDoubles.Height;
  return 0;
}

// The requested mode becomes the new wanted setting, so later queries see it: a retry at
// 640x480x32 makes QueryColorBitDepth answer 32.
int __wrap__Z13SetScreenModeiiii(int width, int height, int bits, int refreshRate) {
  StartupDoubles.Calls.push_back("SetScreenMode(" + Args({width, height, bits, refreshRate}) + ")");
  StartupDoubles.Width = width;
  StartupDoubles.Height = height;
  StartupDoubles.ColorBits = bits;
  return 0;
}

int __wrap__Z23GetUseHardwareRenderingv() { return StartupDoubles.HardwareAllowed; }

int __wrap__Z21SetEmulate320x240Flagi(int flag) {
  StartupDoubles.Calls.push_back("SetEmulate320x240Flag(" + Args({flag}) + ")");
  return 0;
}

int __wrap__Z22SetScreenAndWindowSizeii(int width, int height) {
  StartupDoubles.Calls.push_back("SetScreenAndWindowSize(" + Args({width, height}) + ")");
  return 0;
}

int __wrap__Z18InitializeGraphicsv() {
  StartupDoubles.Calls.push_back("InitializeGraphics");
  return StartupDoubles.GraphicsStartResult;
}

int __wrap__Z17TerminateGraphicsv() {
  StartupDoubles.Calls.push_back("TerminateGraphics");
  return 0;
}

// The call is recorded even when it fails, so a test can see that input start-up was reached.
int __wrap__Z22InitializeInputDevicesv() {
  StartupDoubles.Calls.push_back("InitializeInputDevices");
  if (StartupDoubles.FailInputStart) return -1;
  return __real__Z22InitializeInputDevicesv();
}

// Every attempt is counted, refused ones included, so a test can bound how often shut-down
// retries.
K_BOOL __wrap__Z15K_DestroyWindowP8K_HWND__(K_HWND window) {
  ++StartupDoubles.DestroyWindowCalls;
  if (StartupDoubles.RefuseDestroyWindow) return 0;
  return __real__Z15K_DestroyWindowP8K_HWND__(window);
}
}

// The process end: says on stderr whether a window of the engine's class is still there, for the death tests.
extern "C" {
[[noreturn]] void __real__Z13K_ExitProcessj(K_UINT exitCode);
// The class name falls back to the default when WinState holds none, and stderr is flushed before
// the real exit ends the process.
[[noreturn]] void __wrap__Z13K_ExitProcessj(K_UINT exitCode) {
  const char* name = WinState.ClassName[0] != '\0' ? WinState.ClassName : kDefaultWindowClassName;
  std::fputs(K_FindWindowA(name, nullptr) != nullptr ? "engine window left at exit\n" : "no engine window at exit\n",
             stderr);
  std::fflush(stderr);
  __real__Z13K_ExitProcessj(exitCode);
}
}
