// The machine's record in the log, written at engine and window start-up.
//
// Depends on the log, the run-time table (winmm's timer functions), the millisecond clock and the platform
// kernel (system information, version, memory status, CPUID and the time-stamp counter). Writes its fields of
// WindowState.
#include "Library/Main/Windows/KvSystemReport.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "Library/Main/KvLog.h"
#include "Library/Main/KvTimer.h"
#include "Library/Main/KvWinApi.h"
#include "Library/Main/Windows/KvWindowState.h"

namespace {

// Bit 21 of EFLAGS is the ID flag; a processor that lets a program flip it supports the CPUID
// instruction.
constexpr K_UINT_PTR eflagsIdBit = 1u << 21;
// Feature bits of EDX returned by CPUID leaf 1: time-stamp counter, MMX, SSE and SSE2.
constexpr int cpuidEdxTimeStampCounter = 1 << 4;
constexpr int cpuidEdxMmx = 1 << 23;
constexpr int cpuidEdxSse = 1 << 25;
constexpr int cpuidEdxSse2 = 1 << 26;

// Formats and writes one log entry as it is (no line end added).
void WriteLogPrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
void WriteLogPrintf(const char* format, ...) {
  char text[1024];
  va_list arguments;
  va_start(arguments, format);
  // vsnprintf cuts the entry to 1023 characters and terminates it, so a longer entry is logged cut
  // short rather than overrunning text.
  std::vsnprintf(text, sizeof text, format, arguments);
  va_end(arguments);
  WriteLogText(text);
}

// The smallest timer period, or 0 without winmm.
K_UINT ReadMinimumTimerPeriod() {
  // Returns 0 both when winmm was not loaded and when the query fails, and callers treat 0 as no
  // period to use.
  if (WinApi.timeGetDevCaps == nullptr) return 0;
  K_TIMECAPS caps;
  if (WinApi.timeGetDevCaps(&caps, sizeof caps) != K_TIMERR_NOERROR) return 0;
  return caps.wPeriodMin;
}

void SetMinimumTimerPeriod() {
  K_UINT period = ReadMinimumTimerPeriod();
  // timeBeginPeriod is called only with a real period, so a missing winmm leaves the system timer
  // resolution untouched.
  if (period != 0 && WinApi.timeBeginPeriod != nullptr) WinApi.timeBeginPeriod(period);
}

// True when the ID flag of the flags register can be toggled, i.e. the processor knows CPUID.
bool HasCpuidInstruction() {
  K_UINT_PTR before = K___readeflags();
  // Flips only the ID bit, reads the flags back, then restores the original value, so the test
  // leaves EFLAGS as it found it. If the processor forces the bit back, before and after agree and
  // the result is false.
  K___writeeflags(before ^ eflagsIdBit);
  K_UINT_PTR after = K___readeflags();
  K___writeeflags(before);
  return ((before ^ after) & eflagsIdBit) != 0;
}

// Milliseconds from `start` on the 31-bit millisecond clock, across its wrap.
int ElapsedMilliseconds(int start, int now) { return (now - start) & 0x7FFFFFFF; }

}  // namespace

void DescribeWindowsVersion(const K_OSVERSIONINFOA& version, char* text, int* code) {
  // Starts from an empty text and code 0. Every path that finds no match then reports unknown,
  // such as Windows 9x with another minor version or an unknown platform id.
  text[0] = '\0';
  *code = 0;
  const K_DWORD major = version.dwMajorVersion;
  const K_DWORD minor = version.dwMinorVersion;
  switch (version.dwPlatformId) {
    case 0:  // Win32s
      std::strcpy(text, "3.1");
      return;
    case 1:  // Windows 95, 98, Me
      if (minor == 0) {
        std::strcpy(text, "95");
        // The first letter of the service-pack text marks the OSR2 and SE releases; it is appended
        // to the base name, giving for example "95OSR2".
        if (version.szCSDVersion[0] == 'C') std::strcat(text, "OSR2");
        *code = 1;
      } else if (minor == 10) {
        std::strcpy(text, "98");
        if (version.szCSDVersion[0] == 'A') std::strcat(text, "SE");
        *code = 2;
      } else if (minor == 90) {
        std::strcpy(text, "Me");
        *code = 3;
      }
      return;
    case K_VER_PLATFORM_WIN32_NT:
      break;
    default:
      return;
  }
  struct NtVersion {
    K_DWORD major;
    K_DWORD minor;  // ignored for majors 3 and 4
    const char* text;
    int code;
  };
  static const NtVersion versions[] = {{3, 0, "NT 3.51", 0x104}, {4, 0, "4.0", 0x105}, {5, 0, "2000", 0x106},
                                       {5, 1, "XP", 0x107},      {6, 0, "Vista", 0x108}, {6, 1, "7", 0x109},
                                       {6, 2, "8", 0x10A}};
  for (const NtVersion& entry : versions) {
    // The first match wins. For majors 3 and 4 the minor is not compared, so NT 3.1, 3.5 and 3.51
    // all give "NT 3.51". Version 5.1 gives "XP" and 0x107, while 6.3 or 10.0 match nothing and
    // stay "" with code 0.
    if (entry.major == major && (major <= 4 || entry.minor == minor)) {
      std::strcpy(text, entry.text);
      *code = entry.code;
      return;
    }
  }
}

int LogSystemReport() {
  WriteLogText("システムの情報を出力します\n");
  IncreaseLogIndent();
  WriteLogPrintf("Kelvo Ver%s\n", KV_ENGINE_VERSION_TEXT);

  K_SYSTEM_INFO system;
  K_GetSystemInfo(&system);
  // The logical processor count is kept in WinState; StartUpWindow passes it to
  // StartAsyncLoadThreads.
  WinState.LogicalProcessorCount = static_cast<int>(system.dwNumberOfProcessors);
  WriteLogPrintf("論理プロセッサの数 : %d", WinState.LogicalProcessorCount);

  K_OSVERSIONINFOA version;
  // The structure is zeroed and its size set before GetVersionExA. If that call fails, the zeroed
  // fields still give a printable description, "Windows ( Build 0  )".
  std::memset(&version, 0, sizeof version);
  version.dwOSVersionInfoSize = sizeof version;
  char versionText[16] = "";
  int code = 0;
  if (K_GetVersionExA(&version)) DescribeWindowsVersion(version, versionText, &code);
  WinState.OsVersionCode = code;
  char windowsName[32];
  std::snprintf(windowsName, sizeof windowsName, "Windows%s", versionText);
  // Joins name, build and service-pack text: version 6.1, build 7601 with an empty service-pack
  // text gives "Windows7 ( Build 7601  )".
  std::snprintf(WinState.OsDescription, sizeof WinState.OsDescription, "%s ( Build %d %s )", windowsName,
                static_cast<int>(version.dwBuildNumber), version.szCSDVersion);
  WriteLogText("ＯＳ  ");
  WriteLogPrintf("%s", WinState.OsDescription);

  SetMinimumTimerPeriod();

  // The feature flags are cleared first, so a machine without CPUID reports none of them.
  WinState.MmxUsable = 0;
  WinState.SseUsable = 0;
  WinState.Sse2Usable = 0;
  WinState.TimeStampCounterAvailable = 0;
  int level = 0;
  char vendor[13] = "";
  char brand[49] = "";
  int features = 0;
  if (HasCpuidInstruction()) {
    // level records the highest feature found: 0 no CPUID, 1 CPUID only, 3 MMX, 4 SSE, 5 SSE2.
    // Each step is tested only inside the one before, so SSE without MMX still reads 1.
    level = 1;
    int registers[4];
    K___cpuid(registers, 0);
    // The vendor text is the twelve bytes of EBX, EDX and ECX in that order; vendor has 13 zeroed
    // bytes, so it stays terminated.
    std::memcpy(vendor, &registers[1], 4);
    std::memcpy(vendor + 4, &registers[3], 4);
    std::memcpy(vendor + 8, &registers[2], 4);
    K___cpuid(registers, 1);
    features = registers[3];
    WinState.TimeStampCounterAvailable = (features & cpuidEdxTimeStampCounter) != 0 ? 1 : 0;
    K___cpuid(registers, static_cast<int>(0x80000000u));
    // The brand text needs extended leaves up to 0x80000004. Each of the three leaves gives 16
    // bytes, 48 in all, and brand's 49th zero byte terminates them. Older processors leave brand
    // empty, and no name is logged.
    if (static_cast<unsigned>(registers[0]) >= 0x80000004u) {
      for (int i = 0; i < 3; ++i) {
        K___cpuid(registers, static_cast<int>(0x80000002u + i));
        std::memcpy(brand + 16 * i, registers, 16);
      }
    }
    if ((features & cpuidEdxMmx) != 0) {
      level = 3;
      if ((features & cpuidEdxSse) != 0) {
        level = 4;
        if ((features & cpuidEdxSse2) != 0) level = 5;
      }
    }
  }

  // The speed is measured over 100 ms of the millisecond clock; without that clock (no winmm) it would never end.
  int startMs = ReadMillisecondTimer();
  if (WinState.TimeStampCounterAvailable != 0 && startMs != -1) {
    // Counts time-stamp cycles over at least 100 ms of the millisecond clock; the loop also stops
    // if the clock starts returning -1.
    K_ULONGLONG startCycles = K___rdtsc();
    int nowMs = startMs;
    while (nowMs != -1 && ElapsedMilliseconds(startMs, nowMs) < 100) nowMs = ReadMillisecondTimer();
    K_ULONGLONG cycles = K___rdtsc() - startCycles;
    // cycles / 100 is cycles per millisecond, and a further / 1000 gives MHz. For example,
    // 300,000,000 cycles in 100 ms give 3000 MHz, 3,000,000,000 cycles per second and a logged
    // 3.00 GHz.
    WinState.ProcessorMhz = static_cast<int>(cycles / 100000);
    WinState.ProcessorCyclesPerSecond = cycles * 10;
    WriteLogPrintf("ＣＰＵ動作速度：大体%.2fGHz", static_cast<unsigned>(WinState.ProcessorMhz) / 1000.0);
  }

  // MMX, SSE and SSE2 are marked usable only here, from level, so the state matches what the log
  // says.
  switch (level) {
    case 0:
      WriteLogText("ＣＰＵＩＤ命令は使えません\n");
      break;
    case 1:
      WriteLogText("ＭＭＸは使えません\n");
      break;
    default:
      WriteLogText("ＭＭＸ命令を使用します\n");
      WinState.MmxUsable = 1;
      if (level >= 4) {
        WriteLogText("ＳＳＥ命令が使用可能です\n");
        WinState.SseUsable = 1;
      }
      if (level >= 5) {
        WriteLogText("ＳＳＥ２命令が使用可能です\n");
        WinState.Sse2Usable = 1;
      }
      break;
  }

  if (level >= 1) {
    WriteLogText("ＣＰＵベンダ：");
    WriteLogText(vendor);
    WriteLogText("\n");
    // The processor name is stored only when the brand text was read.
    if (brand[0] != '\0') {
      WriteLogPrintf("ＣＰＵ名：%s", brand);
      std::snprintf(WinState.ProcessorName, sizeof WinState.ProcessorName, "%s", brand);
    }
  }
  DecreaseLogIndent();
  return 0;
}

int LogMemoryReport() {
  K_ULONGLONG total = 0;
  K_ULONGLONG available = 0;
  // Codes 0x106 and above are the NT codes from Windows 2000 on. For these, GlobalMemoryStatusEx
  // is looked up at run time, and the library is freed again once the figures are read.
  if (WinState.OsVersionCode >= 0x106) {
    if (K_HMODULE kernel = K_LoadLibraryA("Kernel32.dll")) {
      using GlobalMemoryStatusExFunction = decltype(&K_GlobalMemoryStatusEx);
      auto statusEx = reinterpret_cast<GlobalMemoryStatusExFunction>(K_GetProcAddress(kernel, "GlobalMemoryStatusEx"));
      K_MEMORYSTATUSEX status;
      std::memset(&status, 0, sizeof status);
      status.dwLength = sizeof status;
      if (statusEx != nullptr && statusEx(&status)) {
        total = status.ullTotalPhys;
        available = status.ullAvailPhys;
      }
      K_FreeLibrary(kernel);
    }
  }
  // Falls back to GlobalMemoryStatus whenever the extended call was skipped, missing or failing,
  // or reported zero total memory.
  if (total == 0) {
    K_MEMORYSTATUS status;
    std::memset(&status, 0, sizeof status);
    status.dwLength = sizeof status;
    K_GlobalMemoryStatus(&status);
    total = status.dwTotalPhys;
    available = status.dwAvailPhys;
  }
  // 1048576 bytes make one MB, so 8,589,934,592 bytes are logged as 8192.00MB. The free amount
  // also goes to the debugger output.
  WriteLogPrintf("メモリ総量:%.2fMB  空きメモリ領域:%.2fMB ", total / 1048576.0, available / 1048576.0);
  char text[64];
  std::snprintf(text, sizeof text, "%.2fMB\n", available / 1048576.0);
  K_OutputDebugStringA(text);
  WinState.TotalPhysicalMemory = total;
  WinState.AvailablePhysicalMemory = available;
  return 0;
}

int ChooseMicrosecondTimer() {
  K_LARGE_INTEGER frequency;
  frequency.QuadPart = 0;
  // A frequency of 0 means no performance counter. PerformanceCounterInUse then stays 0, and the
  // function returns before any probe.
  K_QueryPerformanceFrequency(&frequency);
  WinState.PerformanceFrequency = frequency.QuadPart;
  WinState.PerformanceCounterInUse = frequency.QuadPart != 0 ? 1 : 0;
  SetMinimumTimerPeriod();
  // Without winmm there is neither a multimedia timer to compare with nor a millisecond clock to bound the probe.
  if (WinState.PerformanceCounterInUse == 0 || WinApi.timeGetTime == nullptr) return 0;

  WriteLogText("タイマーの精度を検査します\n");
  // The probe spins for up to one second of the millisecond clock, or until either source has
  // changed 60 times, counting how often each reading changes.
  int counterUpdates = 0;
  int multimediaUpdates = 0;
  K_LARGE_INTEGER counter;
  K_QueryPerformanceCounter(&counter);
  K_LONGLONG lastCounter = counter.QuadPart;
  K_DWORD lastMultimedia = WinApi.timeGetTime();
  int startMs = ReadMillisecondTimer();
  while (ElapsedMilliseconds(startMs, ReadMillisecondTimer()) < 1000 && counterUpdates < 60 &&
         multimediaUpdates < 60) {
    K_QueryPerformanceCounter(&counter);
    if (counter.QuadPart != lastCounter) {
      lastCounter = counter.QuadPart;
      ++counterUpdates;
    }
    K_DWORD multimedia = WinApi.timeGetTime();
    if (multimedia != lastMultimedia) {
      lastMultimedia = multimedia;
      ++multimediaUpdates;
    }
  }
  WriteLogPrintf("精度結果 更新回数 マルチメディアタイマー：%d  パフォーマンスカウンター：%d", multimediaUpdates,
                 counterUpdates);
  WriteLogText(" ");
  // The source that changed more often is taken as the finer one, and a tie keeps the performance
  // counter. Choosing the multimedia timer clears PerformanceCounterInUse.
  if (multimediaUpdates > counterUpdates) {
    WriteLogPrintf("Multi Media Timer を使用します Timer 精度 : %d.00 ms ", static_cast<int>(ReadMinimumTimerPeriod()));
    WinState.PerformanceCounterInUse = 0;
  } else {
    WriteLogPrintf("パフォーマンスカウンターを使用します タイマー精度 : %lf KHz ",
                   static_cast<double>(frequency.QuadPart) / 1000.0);
  }
  WriteLogText(" ");
  return 0;
}

int IsMmxAvailable() { return WinState.MmxUsable; }
