// Test interface of the kernel family: the hooks through which tests steer the layer (a settable clock, heap
// failures, captured debugger output, absent modules, the processor count and features). Programs never call these.
#pragma once

#include <string>

#include "Platform/KTypes.h"

// ---- Settable clock ---------------------------------------------------------------------------------------------
// While installed, timeGetTime, the performance counter and the wall clock read the test clock. K_Sleep on the
// installing thread advances it (and only yields); other threads sleep real time and leave it alone.

void K_TestInstallClock();      // installs a clock at 0 ms, counter 0, frequency 10 MHz; the caller owns it
void K_TestRemoveClock();       // back to the real monotonic clock and the real wall clock
bool K_TestIsClockInstalled();
void K_TestSetClockMilliseconds(K_DWORD milliseconds);       // what timeGetTime reads next
void K_TestSetPerformanceCounter(K_LONGLONG counter);        // what QueryPerformanceCounter reads next
void K_TestSetPerformanceFrequency(K_LONGLONG frequency);    // 0 makes QueryPerformanceFrequency fail
void K_TestAdvanceClock(K_DWORD milliseconds);               // both clocks, the counter exactly by ms x frequency
// Added after each read, so that a loop polling a clock sees it move and ends at once.
void K_TestSetClockReadSteps(K_DWORD millisecondStep, K_LONGLONG counterStep);
void K_TestFixWallClock(K_ULONGLONG utcFileTime);  // GetLocalTime and the local bias read this UTC moment
void K_TestReleaseWallClock();                     // the real wall clock again (the test clock may stay)
K_UINT K_TestGetTimerPeriodCount();                // timeBeginPeriod calls not yet ended

// ---- Heap failure injection -------------------------------------------------------------------------------------
// Counts K_HeapAlloc and K_HeapReAlloc calls (CoTaskMemAlloc goes through K_HeapAlloc).

enum class K_TestHeapFailureScope {
  ArmingThread,  // only the arming thread's calls count and fail
  Process,       // every thread's calls count and fail
};
void K_TestFailNthHeapCall(unsigned nth, K_TestHeapFailureScope scope);  // nth = 1: the next call fails, once
void K_TestFailEveryHeapCall(K_TestHeapFailureScope scope);              // every call fails until cleared
void K_TestClearHeapFailure();
K_SIZE_T K_TestGetLiveHeapBlockCount();  // blocks allocated and not yet freed

// ---- Debugger output --------------------------------------------------------------------------------------------

void K_TestCaptureDebugOutput(bool capture);  // starts or stops keeping K_OutputDebugStringA texts
std::string K_TestReadDebugOutput();          // everything kept so far, in order
void K_TestClearDebugOutput();

// ---- Run-time modules -------------------------------------------------------------------------------------------
// Entries as in KELVO_ABSENT_MODULES: "module" or "module!export". Unknown names are kept and simply match nothing.

void K_TestSetModuleAbsent(const char* entry, bool absent);
void K_TestResetAbsentModules();                 // back to what KELVO_ABSENT_MODULES says
void K_TestApplyAbsentModulesText(const char* text);  // replaces the absent set by a ";"-separated list
unsigned K_TestGetLoadLibraryCount();            // K_LoadLibraryA calls since the start or the last reset
void K_TestFailNextLoadLibrary(const char* moduleName);  // the next K_LoadLibraryA of it fails once; null: none
void K_TestResetLoadLibraryCount();
int K_TestGetModuleReferenceCount(const char* moduleName);  // 0 when not loaded, -1 when unknown
// Adds a module of test exports that LoadLibraryA finds by name (the exports are copied; the functions must outlive
// it). Adding a test module's name again replaces its exports; a built-in module's name is refused (false).
struct KModuleExport;
bool K_TestAddModule(const char* moduleName, const KModuleExport* exports, K_SIZE_T exportCount);
void K_TestRemoveModule(const char* moduleName);  // LoadLibraryA no longer finds it; its handles stop working

// ---- System information -----------------------------------------------------------------------------------------

void K_TestSetProcessorCount(K_DWORD count);  // what GetSystemInfo reports; 0 restores the real count
// True: the processor-feature probe reports the baseline (no AVX2), so every kernel that chooses by it, in the layer
// and through IsProcessorFeaturePresent in the engine, takes its SSE2 or plain form; false: what the processor has.
void K_TestForceBaselineProcessor(bool force);
// The times the parallel-for's helpers have looked whether a run was posted (KConcurrency.cpp): once when made, once
// after each wake-up and after each run they took part in. It stays put while no run is posted.
K_ULONGLONG K_TestGetParallelHelperLooks();
// What KParallelHelpersFor(units, unitsPerThread) answers when the last ask for work worth a helper came
// `lastGapMicroseconds` after the one before, that one `gapBeforeMicroseconds` after its own (negative: no such ask),
// with `helpersAvailable` helpers in the process: the rule without the clock.
int K_TestParallelHelpersFor(K_LONGLONG units, K_LONGLONG unitsPerThread, K_LONGLONG lastGapMicroseconds,
                             K_LONGLONG gapBeforeMicroseconds, int helpersAvailable);
