// Pindro's entry point: the process start-up calls WinMain, which runs the whole game.
#include "Platform/Process/KProcess.h"
#include "Pindro.h"

int WinMain(K_HINSTANCE, K_HINSTANCE, char*, int) { return RunPindro(); }
