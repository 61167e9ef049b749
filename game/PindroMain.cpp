// Pindro's entry point. The screens arrive with the game; until then the program starts and ends cleanly.
#include "Platform/Process/KProcess.h"

int WinMain(K_HINSTANCE, K_HINSTANCE, char*, int) { return 0; }
