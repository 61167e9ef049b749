// Placeholder until engine start-up and shut-down land: both succeed without doing anything, and log nothing.
// Weak, so that a test program can record the calls.
#include "Library/Main/Windows/KvWindow.h"

[[gnu::weak]] int InitializeEngineNoLock() { return 0; }
[[gnu::weak]] int TerminateEngineNoLock() { return 0; }
