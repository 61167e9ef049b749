// COM over the layer's class table: per-thread apartments, object creation, task memory.
#include <mutex>
#include <new>
#include <vector>

#include "Platform/Com/KCom.h"
#include "Platform/Com/KComInternal.h"
#include "Platform/Com/KComTest.h"
#include "Platform/Kernel/KKernel.h"
#include "Platform/Kernel/KKernelInternal.h"

namespace {

// Per-thread COM state: InitCount counts the successful K_CoInitializeEx calls not yet ended by
// K_CoUninitialize, and Model keeps the threading bit of the first of them.
struct Apartment {
  unsigned InitCount = 0;
  K_DWORD Model = 0;
};
// Each thread starts with a count of zero, so K_CoCreateInstance on a thread that never
// initialized returns CO_E_NOTINITIALIZED.
thread_local Apartment apartment;

struct TestClassState {
  std::mutex Mutex;
  std::vector<KComClassEntry> Classes;
};
// Test registrations are shared by all threads, so every access takes Mutex.
TestClassState testClasses;

// The class entry for `classId`: a test's registration first, then the built-in table.
bool FindClass(const K_CLSID& classId, KComClassEntry* entry) {
  {
    std::lock_guard<std::mutex> guard(testClasses.Mutex);
    for (const KComClassEntry& candidate : testClasses.Classes) {
      if (candidate.ClassId == classId) {
        *entry = candidate;
        return true;
      }
    }
  }
  // Rows without a factory are skipped, which keeps the table's leading placeholder row from ever
  // being returned.
  for (K_SIZE_T i = 0; i < KComClassTableSize; ++i) {
    if (KComClassTable[i].Create != nullptr && KComClassTable[i].ClassId == classId) {
      *entry = KComClassTable[i];
      return true;
    }
  }
  return false;
}

}  // namespace

K_HRESULT K_CoInitializeEx(void*, K_DWORD coInit) {
  // Only the apartment-threaded bit is compared: coInit 0x2 and 0x6 both give model 0x2, while 0x0
  // and 0x8 both give 0.
  K_DWORD model = coInit & K_COINIT_APARTMENTTHREADED;
  if (apartment.InitCount > 0) {
    // A call with the other model leaves the count as it was, so it needs no matching
    // K_CoUninitialize.
    if (apartment.Model != model) return K_RPC_E_CHANGED_MODE;
    ++apartment.InitCount;
    return K_S_FALSE;
  }
  apartment.InitCount = 1;
  apartment.Model = model;
  return K_S_OK;
}

void K_CoUninitialize() {
  // Calls beyond the count are ignored; once it reaches zero, creation fails again on this thread.
  if (apartment.InitCount > 0) --apartment.InitCount;
}

K_HRESULT K_CoCreateInstance(const K_CLSID& classId, K_IUnknown* outer, K_DWORD, const K_IID& interfaceId,
                             void** object) {
  if (object == nullptr) return K_E_POINTER;
  *object = nullptr;
  if (apartment.InitCount == 0) return K_CO_E_NOTINITIALIZED;
  KComClassEntry entry;
  if (!FindClass(classId, &entry)) return K_REGDB_E_CLASSNOTREG;
  // A known class whose module is absent is reported like an unknown one; a test class registered
  // without a module skips this check.
  if (entry.ModuleName != nullptr && !KIsModuleAvailable(entry.ModuleName)) return K_REGDB_E_CLASSNOTREG;
  // The factory fills *object, which was cleared above, so a factory that fails without touching
  // it leaves null.
  return entry.Create(outer, interfaceId, object);
}

void* K_CoTaskMemAlloc(K_SIZE_T bytes) { return K_HeapAlloc(K_GetProcessHeap(), 0, bytes); }

void K_CoTaskMemFree(void* block) {
  if (block != nullptr) K_HeapFree(K_GetProcessHeap(), 0, block);
}

void K_CoFreeUnusedLibraries() {}

// An existing entry is replaced in place, so each class id appears at most once, and FindClass's
// search of these before the table lets a test override a built-in class.
bool K_TestRegisterComClass(const K_CLSID& classId, const char* moduleName, KComClassFactory create) {
  std::lock_guard<std::mutex> guard(testClasses.Mutex);
  for (KComClassEntry& candidate : testClasses.Classes) {
    if (candidate.ClassId == classId) {
      candidate.ModuleName = moduleName;
      candidate.Create = create;
      return true;
    }
  }
  try {
    testClasses.Classes.push_back({classId, moduleName, create});
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

void K_TestUnregisterComClass(const K_CLSID& classId) {
  std::lock_guard<std::mutex> guard(testClasses.Mutex);
  // Only one entry can match, because registration never duplicates an id; an unknown id changes
  // nothing.
  for (auto it = testClasses.Classes.begin(); it != testClasses.Classes.end(); ++it) {
    if (it->ClassId == classId) {
      testClasses.Classes.erase(it);
      return;
    }
  }
}
