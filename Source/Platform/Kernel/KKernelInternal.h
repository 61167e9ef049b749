// What the kernel's own files share with each other (and with the layer's other families); not for the engine.
#pragma once

#include "Platform/KTypes.h"

// Clock: true when the settable clock is installed and the calling thread installed it; then the sleep has been
// taken as an advance of that clock and the caller only yields.
bool KAdvanceTestClockForSleep(K_DWORD milliseconds);

// Watching the settable clock: each watcher is called, on the thread that moved the clock, whenever the settable
// clock is installed, removed, set or advanced, so that a wait for a time on the layer's clock (which the real clock
// reaches by itself) ends when a test moves the clock there. Watchers are called outside the clock's lock and must
// not add or remove watchers; once KRemoveClockWatcher returns, the watcher is not running and is not called again.
using KClockWatcher = void (*)(void* user);
void KAddClockWatcher(KClockWatcher watcher, void* user);
void KRemoveClockWatcher(KClockWatcher watcher, void* user);

// The vertical blank: blank k lies at k / 60 s of the performance counter. Returns at the first blank after now.
// On the settable clock, the installing thread advances the clock to that blank (both clocks move together);
// other threads sleep the same span in real time and leave the clock alone.
void KWaitForNextVerticalBlank();
// The number of the last blank at or before now (on the settable clock when it is installed).
long long KCurrentVerticalBlank();

// The wall clock now, as 100 ns units since 1601-01-01 UTC (the test clock's fixed value when set).
K_ULONGLONG KReadWallClockFileTime();

// Modules: true when `moduleName` is one of the layer's modules and not made absent. A COM class follows the
// module that serves it: an absent module takes its classes with it.
bool KIsModuleAvailable(const char* moduleName);
