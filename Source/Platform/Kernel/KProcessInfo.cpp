// The main thread, system information, memory status, the version and the end of the process.
#include <sys/sysinfo.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "Platform/Kernel/KKernel.h"
#include "Platform/Kernel/KKernelTest.h"
#include "Platform/Process/KProcess.h"

namespace {

// Stays 0 until K_RecordMainThread runs, so K_GetMainThreadId answers 0 before then.
std::atomic<K_DWORD> mainThreadId{0};
// 0 means no override. K_GetSystemInfo reads it on every call, so a change by the test hook shows
// at the next call.
std::atomic<K_DWORD> processorCountOverride{0};

// The affinity set comes first, so a process pinned to 2 of 8 processors reports 2. The online
// count is used if that fails, and 1 as a last resort, so the result is never 0.
K_DWORD RealProcessorCount() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<K_DWORD>(count);
  }
  long online = sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<K_DWORD>(online) : 1;
}

// Physical memory from /proc/meminfo (MemAvailable counts reclaimable caches, as Windows' figure does); sysinfo
// when that file cannot be read.
void ReadPhysicalMemory(K_ULONGLONG* total, K_ULONGLONG* available) {
  *total = 0;
  *available = 0;
  // Each line is tried against both patterns. Lines of other keys match neither, and the last
  // matching line wins.
  if (FILE* file = std::fopen("/proc/meminfo", "r")) {
    char line[256];
    unsigned long long kilobytes;
    while (std::fgets(line, sizeof line, file) != nullptr) {
      if (std::sscanf(line, "MemTotal: %llu kB", &kilobytes) == 1) *total = kilobytes * 1024ULL;
      if (std::sscanf(line, "MemAvailable: %llu kB", &kilobytes) == 1) *available = kilobytes * 1024ULL;
    }
    std::fclose(file);
  }
  // MemTotal was missing or the file could not be opened. sysinfo's freeram does not count caches,
  // so "available" then comes out lower than from MemAvailable.
  if (*total == 0) {
    struct sysinfo info;
    if (sysinfo(&info) == 0) {
      *total = static_cast<K_ULONGLONG>(info.totalram) * info.mem_unit;
      *available = static_cast<K_ULONGLONG>(info.freeram) * info.mem_unit;
    }
  }
  // Keeps total - available from wrapping around in dwMemoryLoad below.
  if (*available > *total) *available = *total;
}

// For example, 8 GB (0x200000000) reads as 0xFFFFFFFF.
K_DWORD CapTo32Bits(K_ULONGLONG value) { return value > 0xFFFFFFFFULL ? 0xFFFFFFFFu : static_cast<K_DWORD>(value); }

}  // namespace

void K_RecordMainThread() { mainThreadId = K_GetCurrentThreadId(); }

K_DWORD K_GetMainThreadId() { return mainThreadId; }

void K_GetSystemInfo(K_SYSTEM_INFO* info) {
  if (info == nullptr) return;
  std::memset(info, 0, sizeof *info);
  K_DWORD count = processorCountOverride.load();
  if (count == 0) count = RealProcessorCount();
  long pageSize = sysconf(_SC_PAGESIZE);
  info->wProcessorArchitecture = K_PROCESSOR_ARCHITECTURE_INTEL;
  info->dwPageSize = pageSize > 0 ? static_cast<K_DWORD>(pageSize) : 4096;
  info->lpMinimumApplicationAddress = reinterpret_cast<void*>(0x10000);
  info->lpMaximumApplicationAddress = reinterpret_cast<void*>(0x7FFEFFFF);
  // For example, 4 processors give (1 << 4) - 1 = 0xF. A count of at least the mask's bit width
  // gives all ones instead, since shifting by the full width is undefined.
  info->dwActiveProcessorMask = count >= 8 * sizeof(K_DWORD_PTR) ? ~K_DWORD_PTR{0} : (K_DWORD_PTR{1} << count) - 1;
  info->dwNumberOfProcessors = count;
  info->dwProcessorType = 586;
  info->dwAllocationGranularity = 65536;
  info->wProcessorLevel = 6;
}

K_BOOL K_GlobalMemoryStatusEx(K_MEMORYSTATUSEX* status) {
  if (status == nullptr || status->dwLength != sizeof(K_MEMORYSTATUSEX)) {
    K_SetLastError(K_ERROR_INVALID_PARAMETER);
    return K_FALSE;
  }
  K_ULONGLONG total, available;
  ReadPhysicalMemory(&total, &available);
  // For example, 16 GB total with 4 GB available gives 12 * 100 / 16 = 75. An empty total gives 0
  // rather than dividing by zero.
  status->dwMemoryLoad = total == 0 ? 0 : static_cast<K_DWORD>((total - available) * 100 / total);
  status->ullTotalPhys = total;
  status->ullAvailPhys = available;
  status->ullTotalPageFile = total;
  status->ullAvailPageFile = available;
  // A 32-bit process sees 2 GB of user address space.
  status->ullTotalVirtual = 0x7FFE0000ULL;
  status->ullAvailVirtual = 0x7FFE0000ULL;
  status->ullAvailExtendedVirtual = 0;
  return K_TRUE;
}

void K_GlobalMemoryStatus(K_MEMORYSTATUS* status) {
  if (status == nullptr) return;
  K_MEMORYSTATUSEX wide;
  wide.dwLength = sizeof wide;
  // The result is ignored: dwLength is set correctly and the pointer is not null, so the call
  // cannot fail.
  K_GlobalMemoryStatusEx(&wide);
  status->dwLength = sizeof(K_MEMORYSTATUS);
  status->dwMemoryLoad = wide.dwMemoryLoad;
  status->dwTotalPhys = CapTo32Bits(wide.ullTotalPhys);
  status->dwAvailPhys = CapTo32Bits(wide.ullAvailPhys);
  status->dwTotalPageFile = CapTo32Bits(wide.ullTotalPageFile);
  status->dwAvailPageFile = CapTo32Bits(wide.ullAvailPageFile);
  status->dwTotalVirtual = CapTo32Bits(wide.ullTotalVirtual);
  status->dwAvailVirtual = CapTo32Bits(wide.ullAvailVirtual);
}

K_BOOL K_GetVersionExA(K_OSVERSIONINFOA* info) {
  if (info == nullptr || info->dwOSVersionInfoSize != sizeof(K_OSVERSIONINFOA)) {
    K_SetLastError(K_ERROR_INVALID_PARAMETER);
    return K_FALSE;
  }
  info->dwMajorVersion = 6;
  info->dwMinorVersion = 1;
  info->dwBuildNumber = 7601;
  info->dwPlatformId = K_VER_PLATFORM_WIN32_NT;
  // Clearing the field first leaves every byte after the text zero.
  std::memset(info->szCSDVersion, 0, sizeof info->szCSDVersion);
  std::strcpy(info->szCSDVersion, "Service Pack 1");
  return K_TRUE;
}

// _exit ends the process at once. atexit handlers and static destructors do not run, and stdio
// buffers are not flushed.
void K_ExitProcess(K_UINT exitCode) { _exit(static_cast<int>(exitCode)); }

// No range check is made: any non-zero count is reported as given, and 0 returns to the real
// count.
void K_TestSetProcessorCount(K_DWORD count) { processorCountOverride.store(count); }
