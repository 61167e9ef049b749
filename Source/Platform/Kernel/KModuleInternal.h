// The layer's built-in run-time modules: what LoadLibraryA and GetProcAddress find.
#pragma once

#include "Platform/KTypes.h"

struct KModuleExport {
  const char* Name;  // matched exactly, as export names are
  K_FARPROC Address;
  bool (*Available)() = nullptr;  // when set, the export exists only while it answers true
};

struct KModuleEntry {
  const char* Name;  // "winmm.dll"; matched ignoring case
  const KModuleExport* Exports;
  K_SIZE_T ExportCount;
  bool Resident;  // mapped into every process (kernel32): found by GetModuleHandleA without a load
};

// The module table (KModuleTable.cpp); each family adds its module or its exports there as it lands.
extern const KModuleEntry KModuleTable[];
extern const K_SIZE_T KModuleTableSize;

// An export's address as the table stores it; the caller casts it back to the function's own type. A macro rather
// than a function keeps every row an address constant, filled before any code runs.
#define KExportAddress(function) reinterpret_cast<K_FARPROC>(&(function))

// One export row.
#define K_MODULE_EXPORT(name, function) \
  { name, KExportAddress(function) }
// An export that exists only while `available` answers true (e.g. by the profile of a family).
#define K_MODULE_EXPORT_IF(name, function, available) \
  { name, KExportAddress(function), available }
