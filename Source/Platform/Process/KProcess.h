// Process start-up: the layer's main() records the main thread and calls the program's WinMain.
#pragma once

#include "Platform/Kernel/KKernel.h"

// Defined by the program (the game); called by the layer's main() with the arguments joined by spaces.
int WinMain(K_HINSTANCE instance, K_HINSTANCE previousInstance, char* commandLine, int showCommand);

void K_RecordMainThread();    // remembers the calling thread as the process's main thread
K_DWORD K_GetMainThreadId();  // the thread id recorded by K_RecordMainThread, 0 before
