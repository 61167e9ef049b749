// The system report of engine start-up, the memory report and the timer choice of window start-up.
//
// The OS-version table and the CPUID levels are functions of the version record and the CPUID words, so every
// row can be checked apart from the machine the program runs on. CPUID and the time-stamp counter are read with
// the compiler's intrinsics.
//
// Depends on the log, the run-time Windows function table (winmm, kernel32), the engine clocks and the window
// state that the report fills.
#include "Library/Main/KvSystemReport.h"

#include <cstdio>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <x86intrin.h>
#define KV_REPORT_HAS_CPUID 1
#else
#define KV_REPORT_HAS_CPUID 0
#endif

#include "Library/Main/KvLog.h"
#include "Library/Main/KvTimer.h"
#include "Library/Main/KvWinApi.h"
#include "Library/Main/Windows/KvWindowState.h"

const char* const kKelvoVersionText = "1.00";

namespace {

constexpr K_DWORD kPlatformWin32s = 0;
constexpr K_DWORD kPlatformWindows9x = 1;

struct OsVersionRow {
  K_DWORD Platform;
  int Major;  // -1: any
  int Minor;  // -1: any
  const char* Text;
  int Code;
};

// Windows 9x rows also carry their service-pack suffixes; see DescribeOsVersion.
constexpr OsVersionRow kOsVersionRows[] = {
    {kPlatformWin32s, -1, -1, "3.1", 0},
    {kPlatformWindows9x, -1, 0, "95", 1},
    {kPlatformWindows9x, -1, 10, "98", 2},
    {kPlatformWindows9x, -1, 90, "Me", 3},
    {K_VER_PLATFORM_WIN32_NT, 3, -1, "NT 3.51", 0x104},
    {K_VER_PLATFORM_WIN32_NT, 4, -1, "4.0", 0x105},
    {K_VER_PLATFORM_WIN32_NT, 5, 0, "2000", 0x106},
    {K_VER_PLATFORM_WIN32_NT, 5, 1, "XP", 0x107},
    {K_VER_PLATFORM_WIN32_NT, 6, 0, "Vista", 0x108},
    {K_VER_PLATFORM_WIN32_NT, 6, 1, "7", 0x109},
    {K_VER_PLATFORM_WIN32_NT, 6, 2, "8", 0x10A},
};

void CopyWords(char* out, const std::uint32_t* words, int count) {
  for (int i = 0; i < count; ++i) {
    for (int b = 0; b < 4; ++b) out[i * 4 + b] = static_cast<char>((words[i] >> (8 * b)) & 0xFF);
  }
}

// Sets the multimedia timer's period to its minimum; the minimum, or 0 without winmm.
int SetMinimumTimerPeriod() {
  if (WinApi.timeGetDevCaps == nullptr || WinApi.timeBeginPeriod == nullptr) return 0;
  K_TIMECAPS caps = {};
  if (WinApi.timeGetDevCaps(&caps, sizeof caps) != K_TIMERR_NOERROR) return 0;
  WinApi.timeBeginPeriod(caps.wPeriodMin);
  return static_cast<int>(caps.wPeriodMin);
}

// Counts time-stamp ticks over at least 100 ms of the millisecond clock. Without the clock (no winmm) there is
// nothing to measure against, and the speed stays unknown.
void MeasureProcessorSpeed() {
#if KV_REPORT_HAS_CPUID
  const int start = ReadMillisecondTimer();
  if (start == -1) return;
  const unsigned long long first = __rdtsc();
  while (ElapsedMilliseconds(start, ReadMillisecondTimer()) < 100) {
  }
  const unsigned long long difference = __rdtsc() - first;
  const int mhz = static_cast<int>(difference / 100000u);
  WinState.ProcessorCyclesPerSecond = difference * 10u;
  WinState.ProcessorMhz = mhz;
  WriteLogFormat("ＣＰＵ動作速度：大体%.2fGHz", static_cast<double>(static_cast<unsigned>(mhz)) / 1000.0);
#endif
}

}  // namespace

int DescribeOsVersion(const K_OSVERSIONINFOA& info, char* text, int textSize) {
  const OsVersionRow* row = nullptr;
  for (const OsVersionRow& r : kOsVersionRows) {
    if (r.Platform != info.dwPlatformId) continue;
    if (r.Major != -1 && static_cast<K_DWORD>(r.Major) != info.dwMajorVersion) continue;
    if (r.Minor != -1 && static_cast<K_DWORD>(r.Minor) != info.dwMinorVersion) continue;
    row = &r;
    break;
  }
  char csd[sizeof info.szCSDVersion + 1];
  std::memcpy(csd, info.szCSDVersion, sizeof info.szCSDVersion);
  csd[sizeof info.szCSDVersion] = '\0';

  char version[32] = "Windows";
  if (row != nullptr) {
    std::strcat(version, row->Text);
    if (row->Code == 1 && csd[0] == 'C') std::strcat(version, "OSR2");
    if (row->Code == 2 && csd[0] == 'A') std::strcat(version, "SE");
  }
  if (textSize > 0)
    std::snprintf(text, static_cast<size_t>(textSize), "%s ( Build %d %s )", version,
                  static_cast<int>(info.dwBuildNumber), csd);
  return row != nullptr ? row->Code : 0;
}

CpuIdWords ReadCpuIdWords() {
  CpuIdWords words = {};
#if KV_REPORT_HAS_CPUID
  // __get_cpuid_max(0) is 0 when CPUID is missing (the EFLAGS ID bit does not toggle).
  if (__get_cpuid_max(0, nullptr) == 0) return words;
  words.HasCpuId = 1;
  unsigned int a, b, c, d;
  __cpuid(0, a, b, c, d);
  words.Leaf0[0] = a;
  words.Leaf0[1] = b;
  words.Leaf0[2] = c;
  words.Leaf0[3] = d;
  __cpuid(1, a, b, c, d);
  words.Leaf1Edx = d;
  words.MaxExtendedLeaf = __get_cpuid_max(0x80000000u, nullptr);
  if (words.MaxExtendedLeaf >= 0x80000004u) {
    for (unsigned int i = 0; i < 3; ++i) {
      __cpuid(0x80000002u + i, a, b, c, d);
      words.Brand[i * 4 + 0] = a;
      words.Brand[i * 4 + 1] = b;
      words.Brand[i * 4 + 2] = c;
      words.Brand[i * 4 + 3] = d;
    }
  }
#endif
  return words;
}

CpuFeatures EvaluateCpuIdWords(const CpuIdWords& words) {
  CpuFeatures f = {};
  if (!words.HasCpuId) return f;
  f.Level = 1;
  // The vendor reads EBX, EDX, ECX in that order ("GenuineIntel").
  const std::uint32_t vendor[3] = {words.Leaf0[1], words.Leaf0[3], words.Leaf0[2]};
  CopyWords(f.Vendor, vendor, 3);
  f.TimeStampCounter = (words.Leaf1Edx >> 4) & 1u;
  if (words.MaxExtendedLeaf >= 0x80000004u) CopyWords(f.Name, words.Brand, 12);
  if ((words.Leaf1Edx >> 23) & 1u) {
    f.Level = 3;
    if ((words.Leaf1Edx >> 25) & 1u) {
      f.Level = 4;
      if ((words.Leaf1Edx >> 26) & 1u) f.Level = 5;
    }
  }
  return f;
}

void LogProcessorFeatures(const CpuFeatures& features) {
  WinState.MmxUsable = 0;
  WinState.SseUsable = 0;
  WinState.Sse2Usable = 0;
  switch (features.Level) {
    case 0:
      WriteLogText("ＣＰＵＩＤ命令は使えません\n");
      break;
    case 1:
      WriteLogText("ＭＭＸは使えません\n");
      break;
    default:
      if (features.Level >= 3) {
        WriteLogText("ＭＭＸ命令を使用します\n");
        WinState.MmxUsable = 1;
      }
      if (features.Level >= 4) {
        WriteLogText("ＳＳＥ命令が使用可能です\n");
        WinState.SseUsable = 1;
      }
      if (features.Level >= 5) {
        WriteLogText("ＳＳＥ２命令が使用可能です\n");
        WinState.Sse2Usable = 1;
      }
      break;
  }
  if (features.Level >= 1) {
    WriteLogText("ＣＰＵベンダ：");
    WriteLogText(features.Vendor);
    WriteLogText("\n");
    if (features.Name[0] != '\0') {
      WriteLogFormat("ＣＰＵ名：%s", features.Name);
      std::snprintf(WinState.ProcessorName, sizeof WinState.ProcessorName, "%s", features.Name);
    }
  }
}

int LogSystemReport() {
  WriteLogText("システムの情報を出力します\n");
  IncreaseLogIndent();

  char line[64];
  std::snprintf(line, sizeof line, "Kelvo Ver%s\n", kKelvoVersionText);
  WriteLogText(line);

  K_SYSTEM_INFO system = {};
  K_GetSystemInfo(&system);
  WinState.LogicalProcessorCount = static_cast<int>(system.dwNumberOfProcessors);
  WriteLogFormat("論理プロセッサの数 : %d", WinState.LogicalProcessorCount);

  K_OSVERSIONINFOA version = {};
  version.dwOSVersionInfoSize = sizeof version;
  K_GetVersionExA(&version);
  WinState.OsVersionCode = DescribeOsVersion(version, WinState.OsDescription, sizeof WinState.OsDescription);
  WriteLogText("ＯＳ  ");
  WriteLogFormat("%s", WinState.OsDescription);

  SetMinimumTimerPeriod();

  const CpuFeatures features = EvaluateCpuIdWords(ReadCpuIdWords());
  WinState.TimeStampCounterAvailable = features.TimeStampCounter;
  if (features.TimeStampCounter) MeasureProcessorSpeed();
  LogProcessorFeatures(features);

  DecreaseLogIndent();
  return 0;
}

int IsMmxAvailable() { return WinState.MmxUsable; }

int LogMemoryReport() {
  K_ULONGLONG total = 0;
  K_ULONGLONG available = 0;
  if (WinState.OsVersionCode >= 0x106) {
    K_HMODULE kernel = K_LoadLibraryA("Kernel32.dll");
    if (kernel != nullptr) {
      auto statusEx =
          reinterpret_cast<decltype(&K_GlobalMemoryStatusEx)>(K_GetProcAddress(kernel, "GlobalMemoryStatusEx"));
      K_MEMORYSTATUSEX status = {};
      status.dwLength = sizeof status;
      if (statusEx != nullptr && statusEx(&status)) {
        total = status.ullTotalPhys;
        available = status.ullAvailPhys;
      }
      K_FreeLibrary(kernel);
    }
  }
  if (total == 0) {
    K_MEMORYSTATUS status = {};
    status.dwLength = sizeof status;
    K_GlobalMemoryStatus(&status);
    total = status.dwTotalPhys;
    available = status.dwAvailPhys;
  }
  const double totalMb = static_cast<double>(total) / 1048576.0;
  const double availableMb = static_cast<double>(available) / 1048576.0;
  WriteLogFormat("メモリ総量:%.2fMB  空きメモリ領域:%.2fMB ", totalMb, availableMb);
  char text[64];
  std::snprintf(text, sizeof text, "%.2fMB\n", availableMb);
  K_OutputDebugStringA(text);
  WinState.TotalPhysicalMemory = total;
  WinState.AvailablePhysicalMemory = available;
  return 0;
}

int ChooseTimerSource() {
  K_LARGE_INTEGER frequency = {};
  if (!K_QueryPerformanceFrequency(&frequency)) frequency.QuadPart = 0;
  WinState.PerformanceFrequency = frequency.QuadPart;
  WinState.PerformanceCounterInUse = frequency.QuadPart != 0 ? 1 : 0;
  const int minimumPeriod = SetMinimumTimerPeriod();
  if (!WinState.PerformanceCounterInUse) return 0;

  WriteLogText("タイマーの精度を検査します\n");
  // How often each clock shows a new value in a tight loop, for up to 1000 ms or until one has changed 60
  // times. Without the millisecond clock there is no bound to run against, and the probe is skipped.
  int multimediaChanges = 0;
  int counterChanges = 0;
  const int start = ReadMillisecondTimer();
  if (WinApi.timeGetTime != nullptr) {
    K_LARGE_INTEGER counter;
    K_QueryPerformanceCounter(&counter);
    K_LONGLONG lastCounter = counter.QuadPart;
    K_DWORD lastMultimedia = WinApi.timeGetTime();
    while (multimediaChanges < 60 && counterChanges < 60 &&
           ElapsedMilliseconds(start, ReadMillisecondTimer()) < 1000) {
      K_QueryPerformanceCounter(&counter);
      if (counter.QuadPart != lastCounter) {
        ++counterChanges;
        lastCounter = counter.QuadPart;
      }
      const K_DWORD multimedia = WinApi.timeGetTime();
      if (multimedia != lastMultimedia) {
        ++multimediaChanges;
        lastMultimedia = multimedia;
      }
    }
  }
  WriteLogFormat("精度結果 更新回数 マルチメディアタイマー：%d  パフォーマンスカウンター：%d", multimediaChanges,
                 counterChanges);
  WriteLogText(" ");
  if (multimediaChanges > counterChanges) {
    WriteLogFormat("Multi Media Timer を使用します Timer 精度 : %d.00 ms ", minimumPeriod);
    WinState.PerformanceCounterInUse = 0;
  } else {
    WriteLogFormat("パフォーマンスカウンターを使用します タイマー精度 : %lf KHz ",
                   static_cast<double>(frequency.QuadPart) / 1000.0);
  }
  WriteLogText(" ");
  return 0;
}
