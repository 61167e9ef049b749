// The record of the machine in the log: system report, memory report and the choice of the microsecond clock's
// source. Each fills its fields of WindowState.
#pragma once

#include "Platform/Kernel/KKernel.h"

#define KV_ENGINE_VERSION_TEXT "1.00"  // the engine's version text in the system report

int LogSystemReport();          // processors, Windows version, timer period, processor features and speed; 0
int LogMemoryReport();          // total and available physical memory; 0
int ChooseMicrosecondTimer();   // performance counter or multimedia timer, whichever updates more often; 0
int IsMmxAvailable();           // 1 when the system report found MMX usable

// The Windows version as the report names it: "7" for NT 6.1, "" when unknown; *code the OS version code
// (0x104 NT 3.51 .. 0x10A Windows 8, 0..3 Windows 3.1 .. Me, 0 when unknown). `text` holds at least 16 bytes.
void DescribeWindowsVersion(const K_OSVERSIONINFOA& version, char* text, int* code);
