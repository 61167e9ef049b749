// Process start-up: the layer's main() records the main thread and calls the program's WinMain.
#pragma once

#include "Platform/KTypes.h"

// Defined by the program (the game); called by the layer's main() with the joined command line.
int WinMain(K_HINSTANCE instance, K_HINSTANCE previousInstance, char* commandLine, int showCommand);

void K_RecordMainThread();       // remembers the calling thread as the process's main thread
K_DWORD K_GetMainThreadId();     // the thread id recorded by K_RecordMainThread, 0 before
K_HMODULE K_GetModuleHandleA(const char* moduleName);  // NULL: the program's own instance
