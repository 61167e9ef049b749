// Doubles for engine start-up's neighbours in the start-up test programs: the graphics layer with a scripted
// display-mode list and screen settings, and switches that make input or graphics start-up or DestroyWindow
// fail. The linker routes the engine's calls to them (--wrap in this folder's CMakeLists.txt).
#pragma once

#include <string>
#include <vector>

#include "Library/Main/KvGraphics.h"

struct EngineStartupDoubleState {
  std::vector<DisplayModeInfo> DisplayModes;  // what the display lists
  int Width = 640;                            // the wanted screen size
  int Height = 480;
  int ColorBits = 16;                         // the wanted colour depth
  int HardwareAllowed = 1;                    // 0: only software rendering was requested
  int GraphicsStartResult = 0;                // what InitializeGraphics answers
  bool FailInputStart = false;                // InitializeInputDevices answers -1 without starting
  bool RefuseDestroyWindow = false;           // DestroyWindow fails
  int DestroyWindowCalls = 0;
  std::vector<std::string> Calls;             // "Name(args)" of the recorded calls, in order
};

extern EngineStartupDoubleState StartupDoubles;
void ResetEngineStartupDoubles();
bool WasCalled(const std::string& call);
