// The program's instance handle and the main thread.
#include <atomic>

#include "Platform/Kernel/KKernel.h"
#include "Platform/Process/KProcess.h"

namespace {
std::atomic<K_DWORD> mainThreadId{0};
char programInstance;  // its address is the program's instance handle
}  // namespace

void K_RecordMainThread() { mainThreadId = K_GetCurrentThreadId(); }

K_DWORD K_GetMainThreadId() { return mainThreadId; }

K_HMODULE K_GetModuleHandleA(const char* moduleName) {
  if (moduleName == nullptr) return reinterpret_cast<K_HMODULE>(&programInstance);
  return nullptr;
}
