// Weak recorders in place of the neighbours' placeholders; the shell's own code is what the tests exercise.
#include "ShellFakes.h"

#include <algorithm>

#include "Library/Main/KvMovie.h"
#include "Library/Main/KvNetwork.h"
#include "Library/Main/Windows/KvWindow.h"

// Every recorder reads its answer from this one shared state and appends its call to Calls, so a
// test sets fields before the shell runs and inspects Calls afterwards.
ShellFakeState ShellFakes;

// Assigning a value-initialised state restores each default from the header, for example
// ScreenCopyGraphic back to -1 and StartUpSetsInitialised back to 1, and empties Calls.
void ResetShellFakes() { ShellFakes = ShellFakeState{}; }

// Counts exact string matches, so recorded arguments are part of the key:
// "ApplyScreenModeChange(1)" and "ApplyScreenModeChange(0)" are counted separately.
int CountShellFakeCalls(const std::string& call) {
  return static_cast<int>(std::count(ShellFakes.Calls.begin(), ShellFakes.Calls.end(), call));
}

namespace {
// Returns 0 so that a recorder can hand its result straight back as the call's answer.
int Record(const std::string& call) {
  ShellFakes.Calls.push_back(call);
  return 0;
}
}  // namespace

// A weak definition yields to any strong one at link time, so these apply only when the test
// program links no other definition.
#define FAKE [[gnu::weak]]

// Neighbours that are built already cannot be replaced by weak recorders: the linker routes the shell's calls to
// them to the __wrap_ recorders below instead (--wrap in this folder's CMakeLists.txt, by mangled name).

extern "C" int __wrap__Z25ReleaseDeviceOnDeactivatev() { return Record("ReleaseDeviceOnDeactivate"); }
extern "C" int __wrap__Z17RecoverLostDevicev() { return Record("RecoverLostDevice"); }
// With no DisplayModes set, this answers 0 and every QueryDisplayMode index is out of range.
extern "C" int __wrap__Z17CountDisplayModesv() { return static_cast<int>(ShellFakes.DisplayModes.size()); }
// An index outside DisplayModes yields {-1, -1, -1, -1}. The chosen mode is written to out when
// out is non-null and is also returned.
extern "C" DisplayModeInfo __wrap__Z16QueryDisplayModeP15DisplayModeInfoi(DisplayModeInfo* out, int index) {
  DisplayModeInfo mode{-1, -1, -1, -1};
  if (index >= 0 && index < static_cast<int>(ShellFakes.DisplayModes.size())) mode = ShellFakes.DisplayModes[index];
  if (out != nullptr) *out = mode;
  return mode;
}
extern "C" int __wrap__Z25HasGraphicRestoreCallbackv() { return ShellFakes.RestoreCallbackInstalled; }
extern "C" int __wrap__Z19HasDirectDrawObjectv() { return ShellFakes.DirectDrawObject; }
// Only the force argument is recorded, so tests can tell a forced switch from an unforced one but
// not its size or depth.
extern "C" int __wrap__Z21ApplyScreenModeChangeiiiii(int, int, int, int force, int) {
  Record("ApplyScreenModeChange(" + std::to_string(force) + ")");
  return ShellFakes.ScreenModeChangeResult;
}
// Writes through all three pointers without checking them, so callers must pass valid ones; the
// return says whether a clear colour was set.
extern "C" int __wrap__Z15QueryClearColorPiS_S_(int* red, int* green, int* blue) {
  *red = ShellFakes.ClearColor[0];
  *green = ShellFakes.ClearColor[1];
  *blue = ShellFakes.ClearColor[2];
  return ShellFakes.ClearColorSet;
}
extern "C" int __wrap__Z20IsGraphicHandleValidi(int) { return ShellFakes.GraphicsValid; }
extern "C" int __wrap__Z21MakeScreenCopyGraphicii(int, int) { return ShellFakes.ScreenCopyGraphic; }
extern "C" int __wrap__Z23CopyDrawTargetToGraphiciiiii(int, int, int, int, int graphic) {
  Record("CopyDrawTargetToGraphic(" + std::to_string(graphic) + ")");
  return ShellFakes.CopyResult;
}
// The sampling mode and vsync getters answer fixed values (3 and 1) without recording a call,
// while their setters record the value passed.
extern "C" int __wrap__Z19GetDrawSamplingModev() { return 3; }
extern "C" int __wrap__Z19SetDrawSamplingModei(int mode) {
  return Record("SetDrawSamplingMode(" + std::to_string(mode) + ")");
}
extern "C" int __wrap__Z16GetWaitVSyncFlagv() { return 1; }
extern "C" int __wrap__Z16SetWaitVSyncFlagi(int flag) { return Record("SetWaitVSyncFlag(" + std::to_string(flag) + ")"); }
extern "C" int __wrap__Z20DrawGraphicStretchediiiiii(int, int, int, int, int graphic, int) {
  return Record("DrawGraphicStretched(" + std::to_string(graphic) + ")");
}
extern "C" int __wrap__Z27RefreshWindowFromBackBufferv() { return Record("RefreshWindowFromBackBuffer"); }
extern "C" int __wrap__Z13DeleteGraphicii(int graphic, int) {
  return Record("DeleteGraphic(" + std::to_string(graphic) + ")");
}
extern "C" int __wrap__Z16SuspendAllMoviesv() { return Record("SuspendAllMovies"); }
extern "C" int __wrap__Z15ResumeAllMoviesv() { return Record("ResumeAllMovies"); }
extern "C" int __wrap__Z22ProcessNetworkMessagesi(int) { return Record("ProcessNetworkMessages"); }

// Runs DuringStartUp inside the call, so a test can act mid-start-up. Initialised is set only when
// StartUpResult is 0 and StartUpSetsInitialised is non-zero.
FAKE int InitializeEngineNoLock() {
  Record("InitializeEngineNoLock");
  if (ShellFakes.DuringStartUp != nullptr) ShellFakes.DuringStartUp();
  if (ShellFakes.StartUpResult == 0 && ShellFakes.StartUpSetsInitialised != 0) EngineStatus.Initialised = 1;
  return ShellFakes.StartUpResult;
}
// Always clears Initialised and succeeds, whatever state start-up left.
FAKE int TerminateEngineNoLock() {
  Record("TerminateEngineNoLock");
  EngineStatus.Initialised = 0;
  return 0;
}
