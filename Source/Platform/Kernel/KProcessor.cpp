// The processor intrinsics of the engine's probe: CPUID, the time-stamp counter and the ID flag, with the test
// overrides that let a test describe another processor.
#include <cpuid.h>
#include <x86intrin.h>

#include <atomic>
#include <mutex>
#include <new>
#include <vector>

#include "Platform/Kernel/KKernel.h"
#include "Platform/Kernel/KKernelTest.h"

namespace {

constexpr K_UINT_PTR idFlag = 1u << 21;

struct CpuidOverride {
  unsigned Leaf;
  K_DWORD Registers[4];
};

struct ProcessorState {
  std::mutex Mutex;
  std::vector<CpuidOverride> Overrides;
};
ProcessorState processor;
std::atomic<bool> cpuidPresent{true};
thread_local K_UINT_PTR emulatedFlags = 0x202;  // IF and the reserved bit 1, as a fresh thread has them

}  // namespace

void K___cpuid(int cpuInfo[4], int functionId) {
  unsigned leaf = static_cast<unsigned>(functionId);
  {
    std::lock_guard<std::mutex> guard(processor.Mutex);
    for (const CpuidOverride& entry : processor.Overrides) {
      if (entry.Leaf == leaf) {
        for (int i = 0; i < 4; ++i) cpuInfo[i] = static_cast<int>(entry.Registers[i]);
        return;
      }
    }
  }
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  __cpuid_count(leaf, 0, eax, ebx, ecx, edx);
  cpuInfo[0] = static_cast<int>(eax);
  cpuInfo[1] = static_cast<int>(ebx);
  cpuInfo[2] = static_cast<int>(ecx);
  cpuInfo[3] = static_cast<int>(edx);
}

K_ULONGLONG K___rdtsc() {
  if (K_TestIsClockInstalled()) {
    K_LARGE_INTEGER counter;
    K_QueryPerformanceCounter(&counter);
    return static_cast<K_ULONGLONG>(counter.QuadPart);
  }
  return __rdtsc();
}

K_UINT_PTR K___readeflags() { return emulatedFlags; }

void K___writeeflags(K_UINT_PTR value) {
  // Without CPUID the ID flag keeps its value whatever is written, which is how a probe tells.
  if (!cpuidPresent.load()) value = (value & ~idFlag) | (emulatedFlags & idFlag);
  emulatedFlags = value;
}

void K_TestSetCpuidLeaf(unsigned leaf, K_DWORD eax, K_DWORD ebx, K_DWORD ecx, K_DWORD edx) {
  std::lock_guard<std::mutex> guard(processor.Mutex);
  for (CpuidOverride& entry : processor.Overrides) {
    if (entry.Leaf == leaf) {
      entry = {leaf, {eax, ebx, ecx, edx}};
      return;
    }
  }
  try {
    processor.Overrides.push_back({leaf, {eax, ebx, ecx, edx}});
  } catch (const std::bad_alloc&) {
  }
}

void K_TestClearCpuidLeaves() {
  std::lock_guard<std::mutex> guard(processor.Mutex);
  processor.Overrides.clear();
  cpuidPresent.store(true);
}

void K_TestSetCpuidInstructionPresent(bool present) { cpuidPresent.store(present); }
