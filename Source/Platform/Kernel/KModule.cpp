// LoadLibraryA, GetModuleHandleA, GetProcAddress and FreeLibrary over the layer's module table.
//
// A module handle is the address of the module's record here; the program's own instance is a separate tag.
// Modules and single exports can be made absent, by the environment variable KELVO_ABSENT_MODULES ("module" or
// "module!export", ";"-separated) or by a test call: that is how the engine's fall-back paths run.
#include <atomic>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <strings.h>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "Platform/Kernel/KKernel.h"
#include "Platform/Kernel/KKernelInternal.h"
#include "Platform/Kernel/KKernelTest.h"
#include "Platform/Kernel/KModuleInternal.h"

namespace {

struct ModuleRecord {
  const KModuleEntry* Entry;
  int References;
  bool Removed;  // a test module taken away again: found by no name
};

// A module a test added, with its own copy of the name and of the exports.
struct TestModule {
  std::string Name;
  std::vector<KModuleExport> Exports;
  KModuleEntry Entry;
};

struct AbsentEntry {
  std::string Module;  // lower case
  std::string Export;  // empty: the whole module
};

struct ModuleState {
  std::mutex Mutex;
  std::deque<ModuleRecord> Records;  // a handle is a record's address: added records never move the others
  std::deque<TestModule> TestModules;
  std::vector<AbsentEntry> Absent;
  bool Ready = false;
};
ModuleState modules;
std::atomic<unsigned> loadLibraryCount{0};
std::string failNextLoad;  // guarded by modules.Mutex: the next LoadLibraryA of this module fails once
char programInstance;  // its address is the program's instance handle

std::string LowerCase(const char* text) {
  std::string lower(text);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower;
}

// Parses a ";"-separated list. Empty and malformed entries (an empty side of "!", more than one "!") are skipped.
std::vector<AbsentEntry> ParseAbsentList(const char* text) {
  std::vector<AbsentEntry> entries;
  if (text == nullptr) return entries;
  std::string list(text);
  std::size_t start = 0;
  while (start <= list.size()) {
    std::size_t end = list.find(';', start);
    if (end == std::string::npos) end = list.size();
    std::string item = list.substr(start, end - start);
    start = end + 1;
    std::size_t first = item.find_first_not_of(" \t");
    std::size_t last = item.find_last_not_of(" \t");
    if (first == std::string::npos) continue;
    item = item.substr(first, last - first + 1);
    std::size_t bang = item.find('!');
    if (bang == std::string::npos) {
      entries.push_back({LowerCase(item.c_str()), std::string()});
      continue;
    }
    if (item.find('!', bang + 1) != std::string::npos || bang == 0 || bang + 1 == item.size()) continue;
    entries.push_back({LowerCase(item.substr(0, bang).c_str()), item.substr(bang + 1)});
  }
  return entries;
}

// Builds the records and reads the environment once; the caller holds the mutex.
bool EnsureReadyLocked() {
  if (modules.Ready) return true;
  try {
    modules.Records.clear();
    for (K_SIZE_T i = 0; i < KModuleTableSize; ++i) modules.Records.push_back({&KModuleTable[i], 0, false});
    modules.Absent = ParseAbsentList(std::getenv("KELVO_ABSENT_MODULES"));
  } catch (const std::bad_alloc&) {
    return false;
  }
  modules.Ready = true;
  return true;
}

// A name without an extension means the ".dll" of that name, as on Windows ("user32" is "user32.dll"); a name
// ending in "." has no extension and stays as it is (without the dot).
bool NamesSameModule(const char* tableName, const char* name) {
  if (strcasecmp(tableName, name) == 0) return true;
  const char* lastSeparator = std::strrchr(name, '\\');
  const char* base = lastSeparator != nullptr ? lastSeparator + 1 : name;
  if (std::strchr(base, '.') != nullptr) return false;
  std::size_t length = std::strlen(name);
  return std::strlen(tableName) == length + 4 && strncasecmp(tableName, name, length) == 0 &&
         strcasecmp(tableName + length, ".dll") == 0;
}

ModuleRecord* FindRecordLocked(const char* name) {
  for (ModuleRecord& record : modules.Records)
    if (!record.Removed && NamesSameModule(record.Entry->Name, name)) return &record;
  return nullptr;
}

ModuleRecord* RecordFromHandleLocked(K_HMODULE module) {
  for (ModuleRecord& record : modules.Records)
    if (reinterpret_cast<K_HMODULE>(&record) == module) return &record;
  return nullptr;
}

bool IsModuleAbsentLocked(const KModuleEntry& entry) {
  for (const AbsentEntry& absent : modules.Absent)
    if (absent.Export.empty() && NamesSameModule(entry.Name, absent.Module.c_str())) return true;
  return false;
}

bool IsExportAbsentLocked(const KModuleEntry& entry, const char* exportName) {
  for (const AbsentEntry& absent : modules.Absent)
    if (!absent.Export.empty() && absent.Export == exportName && NamesSameModule(entry.Name, absent.Module.c_str()))
      return true;
  return false;
}

bool IsLoadedLocked(const ModuleRecord& record) { return record.References > 0 || record.Entry->Resident; }

}  // namespace

bool KIsModuleAvailable(const char* moduleName) {
  std::lock_guard<std::mutex> guard(modules.Mutex);
  if (!EnsureReadyLocked()) return false;
  ModuleRecord* record = FindRecordLocked(moduleName);
  return record != nullptr && !IsModuleAbsentLocked(*record->Entry);
}

K_HMODULE K_LoadLibraryA(const char* fileName) {
  loadLibraryCount.fetch_add(1);
  if (fileName == nullptr) {
    K_SetLastError(K_ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::lock_guard<std::mutex> guard(modules.Mutex);
  if (!EnsureReadyLocked()) {
    K_SetLastError(K_ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  ModuleRecord* record = FindRecordLocked(fileName);
  bool failOnce = record != nullptr && !failNextLoad.empty() && NamesSameModule(record->Entry->Name, failNextLoad.c_str());
  if (failOnce) failNextLoad.clear();
  if (record == nullptr || IsModuleAbsentLocked(*record->Entry) || failOnce) {
    K_SetLastError(K_ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  ++record->References;
  return reinterpret_cast<K_HMODULE>(record);
}

K_HMODULE K_GetModuleHandleA(const char* moduleName) {
  if (moduleName == nullptr) return reinterpret_cast<K_HMODULE>(&programInstance);
  std::lock_guard<std::mutex> guard(modules.Mutex);
  if (!EnsureReadyLocked()) {
    K_SetLastError(K_ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  ModuleRecord* record = FindRecordLocked(moduleName);
  if (record == nullptr || IsModuleAbsentLocked(*record->Entry) || !IsLoadedLocked(*record)) {
    K_SetLastError(K_ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  return reinterpret_cast<K_HMODULE>(record);
}

K_FARPROC K_GetProcAddress(K_HMODULE module, const char* procName) {
  // Names below 0x10000 are ordinals, which the layer's modules do not export.
  if (procName == nullptr || reinterpret_cast<std::uintptr_t>(procName) < 0x10000) {
    K_SetLastError(K_ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  std::lock_guard<std::mutex> guard(modules.Mutex);
  ModuleRecord* record = modules.Ready ? RecordFromHandleLocked(module) : nullptr;
  if (record == nullptr || !IsLoadedLocked(*record)) {
    K_SetLastError(K_ERROR_INVALID_HANDLE);
    return nullptr;
  }
  const KModuleEntry& entry = *record->Entry;
  if (!IsExportAbsentLocked(entry, procName)) {
    for (K_SIZE_T i = 0; i < entry.ExportCount; ++i)
      if (std::strcmp(entry.Exports[i].Name, procName) == 0) {
        if (entry.Exports[i].Available != nullptr && !entry.Exports[i].Available()) break;
        return entry.Exports[i].Address;
      }
  }
  K_SetLastError(K_ERROR_PROC_NOT_FOUND);
  return nullptr;
}

K_BOOL K_FreeLibrary(K_HMODULE module) {
  std::lock_guard<std::mutex> guard(modules.Mutex);
  ModuleRecord* record = modules.Ready ? RecordFromHandleLocked(module) : nullptr;
  if (record == nullptr || record->References == 0) {
    K_SetLastError(K_ERROR_INVALID_HANDLE);
    return K_FALSE;
  }
  --record->References;
  return K_TRUE;
}

void K_TestSetModuleAbsent(const char* entry, bool absent) {
  std::lock_guard<std::mutex> guard(modules.Mutex);
  if (!EnsureReadyLocked() || entry == nullptr) return;
  try {
    std::vector<AbsentEntry> parsed = ParseAbsentList(entry);
    for (const AbsentEntry& item : parsed) {
      auto same = [&](const AbsentEntry& other) { return other.Module == item.Module && other.Export == item.Export; };
      std::erase_if(modules.Absent, same);
      if (absent) modules.Absent.push_back(item);
    }
  } catch (const std::bad_alloc&) {
  }
}

void K_TestResetAbsentModules() {
  std::lock_guard<std::mutex> guard(modules.Mutex);
  if (!EnsureReadyLocked()) return;
  try {
    modules.Absent = ParseAbsentList(std::getenv("KELVO_ABSENT_MODULES"));
  } catch (const std::bad_alloc&) {
  }
}

void K_TestApplyAbsentModulesText(const char* text) {
  std::lock_guard<std::mutex> guard(modules.Mutex);
  if (!EnsureReadyLocked()) return;
  try {
    modules.Absent = ParseAbsentList(text);
  } catch (const std::bad_alloc&) {
  }
}

unsigned K_TestGetLoadLibraryCount() { return loadLibraryCount.load(); }

void K_TestFailNextLoadLibrary(const char* moduleName) {
  std::lock_guard<std::mutex> guard(modules.Mutex);
  failNextLoad = moduleName != nullptr ? moduleName : "";
}

void K_TestResetLoadLibraryCount() { loadLibraryCount.store(0); }

int K_TestGetModuleReferenceCount(const char* moduleName) {
  std::lock_guard<std::mutex> guard(modules.Mutex);
  if (!EnsureReadyLocked()) return -1;
  ModuleRecord* record = FindRecordLocked(moduleName);
  return record == nullptr ? -1 : record->References;
}

bool K_TestAddModule(const char* moduleName, const KModuleExport* exports, K_SIZE_T exportCount) {
  if (moduleName == nullptr || (exports == nullptr && exportCount != 0)) return false;
  std::lock_guard<std::mutex> guard(modules.Mutex);
  if (!EnsureReadyLocked()) return false;
  try {
    // A test module of the same name is refilled in place, so that a handle a program still holds stays valid.
    TestModule* module = nullptr;
    for (TestModule& candidate : modules.TestModules)
      if (strcasecmp(candidate.Name.c_str(), moduleName) == 0) module = &candidate;
    if (module == nullptr) {
      if (FindRecordLocked(moduleName) != nullptr) return false;  // a built-in module keeps its exports
      module = &modules.TestModules.emplace_back();
      module->Name = moduleName;
      modules.Records.push_back({&module->Entry, 0, false});
    }
    module->Exports.assign(exports, exports + exportCount);
    module->Entry = {module->Name.c_str(), module->Exports.data(), module->Exports.size(), false};
    for (ModuleRecord& record : modules.Records)
      if (record.Entry == &module->Entry) record.Removed = false;
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

void K_TestRemoveModule(const char* moduleName) {
  if (moduleName == nullptr) return;
  std::lock_guard<std::mutex> guard(modules.Mutex);
  if (!EnsureReadyLocked()) return;
  for (TestModule& module : modules.TestModules) {
    if (strcasecmp(module.Name.c_str(), moduleName) != 0) continue;
    for (ModuleRecord& record : modules.Records)
      if (record.Entry == &module.Entry) {
        record.Removed = true;
        record.References = 0;
      }
  }
}
