// The window and system state: one global block that every subsystem reads, zero at load. Window start-up clears
// it and restores the settings marked "kept". Fields join as the modules that write them land.
#pragma once

#include "Platform/KTypes.h"

struct WindowState {
  char OsDescription[512];            // "Windows" + version + " ( Build n sp )"; kept
  char ProcessorName[256];            // the processor's brand string; kept
  int ProcessorMhz;                   // measured processor speed; kept
  K_ULONGLONG AvailablePhysicalMemory;  // bytes
  K_ULONGLONG TotalPhysicalMemory;      // bytes
  int LogicalProcessorCount;          // kept
  int PerformanceCounterInUse;        // 1 while the microsecond clock reads the performance counter
  K_LONGLONG PerformanceFrequency;    // counts per second of the performance counter
  int OsVersionCode;                  // 0x104 NT 3.51 .. 0x10A Windows 8; 0..3 Windows 3.1 .. Me; kept
  int MmxUsable;                      // kept
  int SseUsable;                      // kept
  int Sse2Usable;                     // kept
  int TimeStampCounterAvailable;      // kept
  K_ULONGLONG ProcessorCyclesPerSecond;  // kept
};

extern WindowState WinState;
