// Placeholder until engine start-up and shut-down land: start-up reports failure, as an engine that cannot bring
// up its window and graphics does, so that no program runs a frame loop without a window; shut-down has nothing
// to end. Logs nothing. Weak, so that a test program can record the calls.
#include "Library/Main/Windows/KvWindow.h"

[[gnu::weak]] int InitializeEngineNoLock() { return -1; }
[[gnu::weak]] int TerminateEngineNoLock() { return 0; }
