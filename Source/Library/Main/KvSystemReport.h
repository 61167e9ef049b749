// The record of the machine that engine start-up writes into the log: engine version, processors, Windows
// version, processor features and speed, physical memory, and the choice of the microsecond clock's source.
#pragma once

#include <cstdint>

#include "Platform/Kernel/KKernel.h"

extern const char* const kKelvoVersionText;  // the engine's version in the report

// The words of the CPUID instruction that the report reads.
struct CpuIdWords {
  int HasCpuId;                   // the ID bit (21) of EFLAGS can be toggled
  std::uint32_t Leaf0[4];         // EAX (highest leaf), EBX, ECX, EDX of leaf 0
  std::uint32_t Leaf1Edx;         // feature bits of leaf 1
  std::uint32_t MaxExtendedLeaf;  // EAX of leaf 0x80000000
  std::uint32_t Brand[12];        // EAX, EBX, ECX, EDX of leaves 0x80000002 .. 0x80000004
};

struct CpuFeatures {
  int Level;             // 0 no CPUID, 1 CPUID, 3 MMX, 4 SSE, 5 SSE2
  int TimeStampCounter;  // 1 when leaf 1 reports the time-stamp counter
  char Vendor[13];       // twelve characters of leaf 0 and a NUL
  char Name[49];         // the brand string when the extended leaves reach it, else empty
};

CpuIdWords ReadCpuIdWords();                              // this processor's words
CpuFeatures EvaluateCpuIdWords(const CpuIdWords& words);  // level, vendor, name and counter flag
// The OS description ("Windows" + version text + " ( Build %d %s )") into text; the OS version code.
int DescribeOsVersion(const K_OSVERSIONINFOA& info, char* text, int textSize);

// Logs the feature lines of the level and sets the window state's MMX, SSE and SSE2 flags from it.
void LogProcessorFeatures(const CpuFeatures& features);

int LogSystemReport();    // the report (start-up); 0
int IsMmxAvailable();     // 1 once the report found MMX usable, else 0
int LogMemoryReport();    // physical memory into the log, the debugger output and the window state; 0
int ChooseTimerSource();  // performance counter or multimedia timer for the microsecond clock; 0
