// Recorders that stand in for the shell's neighbours in the shell test program: each records its call in order
// and answers what the test set.
#pragma once

#include <string>
#include <vector>

#include "Library/Main/KvGraphics.h"

struct ShellFakeState {
  std::vector<std::string> Calls;          // "Name(args)" in call order
  std::vector<DisplayModeInfo> DisplayModes;
  int RestoreCallbackInstalled = 0;
  int DirectDrawObject = 0;
  int ScreenModeChangeResult = 0;
  int GraphicsValid = 0;                   // IsGraphicHandleValid's answer
  int ScreenCopyGraphic = -1;              // MakeScreenCopyGraphic's answer
  int CopyResult = 0;                      // CopyDrawTargetToGraphic's answer
  int ClearColorSet = 0;
  int ClearColor[3] = {0, 0, 0};
  int StartUpResult = 0;                   // what InitializeEngineNoLock answers
  int StartUpSetsInitialised = 1;          // InitializeEngineNoLock marks the engine up
  void (*DuringStartUp)() = nullptr;       // run inside InitializeEngineNoLock
};

extern ShellFakeState ShellFakes;
void ResetShellFakes();
int CountShellFakeCalls(const std::string& call);
