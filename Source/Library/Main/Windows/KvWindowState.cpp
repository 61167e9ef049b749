// The one WindowState block, zero at load.
#include "Library/Main/Windows/KvWindowState.h"

WindowState WinState;
