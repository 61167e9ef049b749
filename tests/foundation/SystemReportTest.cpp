// The system report, the memory report and the timer choice: log lines in order, every OS-version row, every
// CPUID level, both memory paths and both timer outcomes under the settable clock, and no hang without winmm.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "Library/Main/KvSystemReport.h"
#include "Library/Main/KvTimer.h"
#include "Library/Main/Windows/KvWindowState.h"
#include "LogFixture.h"

namespace {

// Formats one or two doubles with snprintf into 256 bytes. When the format has a single
// conversion, b defaults to 0 and is ignored.
std::string Format(const char* format, double a, double b = 0) {
  char text[256];
  std::snprintf(text, sizeof text, format, a, b);
  return text;
}

// The text is "<name> ( Build <build> <csd> )", with two spaces when the CSD text is empty. The 9x
// rows return 1 to 3, with the same code for both Windows 95 rows and both Windows 98 rows; the NT
// rows return 0x104 to 0x10A. Combinations outside the table, such as 4.50, 5.2, 6.3 and 10.0,
// give plain "Windows" and code 0.
TEST(OsVersionTest, EveryRowOfTheTable) {
  struct Case {
    K_DWORD platform, major, minor, build;
    const char* csd;
    const char* expected;
    int code;
  } cases[] = {
      {0, 3, 10, 5, "", "Windows3.1 ( Build 5  )", 0},
      {1, 4, 0, 950, "", "Windows95 ( Build 950  )", 1},
      {1, 4, 0, 1111, "C", "Windows95OSR2 ( Build 1111 C )", 1},
      {1, 4, 10, 1998, "", "Windows98 ( Build 1998  )", 2},
      {1, 4, 10, 2222, "A", "Windows98SE ( Build 2222 A )", 2},
      {1, 4, 90, 3000, "", "WindowsMe ( Build 3000  )", 3},
      {1, 4, 50, 1, "", "Windows ( Build 1  )", 0},
      {2, 3, 51, 1057, "", "WindowsNT 3.51 ( Build 1057  )", 0x104},
      {2, 4, 0, 1381, "Service Pack 6", "Windows4.0 ( Build 1381 Service Pack 6 )", 0x105},
      {2, 5, 0, 2195, "", "Windows2000 ( Build 2195  )", 0x106},
      {2, 5, 1, 2600, "Service Pack 3", "WindowsXP ( Build 2600 Service Pack 3 )", 0x107},
      {2, 5, 2, 3790, "", "Windows ( Build 3790  )", 0},
      {2, 6, 0, 6002, "Service Pack 2", "WindowsVista ( Build 6002 Service Pack 2 )", 0x108},
      {2, 6, 1, 7601, "Service Pack 1", "Windows7 ( Build 7601 Service Pack 1 )", 0x109},
      {2, 6, 2, 9200, "", "Windows8 ( Build 9200  )", 0x10A},
      {2, 6, 3, 9600, "", "Windows ( Build 9600  )", 0},
      {2, 10, 0, 19045, "", "Windows ( Build 19045  )", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    K_OSVERSIONINFOA info = {};
    info.dwOSVersionInfoSize = sizeof info;
    info.dwPlatformId = c.platform;
    info.dwMajorVersion = c.major;
    info.dwMinorVersion = c.minor;
    info.dwBuildNumber = c.build;
    std::strcpy(info.szCSDVersion, c.csd);
    char text[512];
    EXPECT_EQ(c.code, DescribeOsVersion(info, text, sizeof text));
    EXPECT_STREQ(c.expected, text);
  }
}

TEST(OsVersionTest, UnterminatedServicePackTextStaysBounded) {
  K_OSVERSIONINFOA info = {};
  info.dwPlatformId = 2;
  info.dwMajorVersion = 6;
  info.dwMinorVersion = 1;
  // The CSD field is filled with 'S' and no NUL; the expected text holds exactly 128 of them, so
  // reading stops at the field's end.
  std::memset(info.szCSDVersion, 'S', sizeof info.szCSDVersion);
  char text[512];
  EXPECT_EQ(0x109, DescribeOsVersion(info, text, sizeof text));
  EXPECT_EQ("Windows7 ( Build 0 " + std::string(128, 'S') + " )", text);
}

// Leaf0 is stored in the order EAX, EBX, ECX, EDX, while the vendor text reads EBX, EDX, ECX,
// which gives "GenuineIntel". The brand is 48 bytes: 19 characters followed by 29 spaces.
CpuIdWords Words(int hasCpuId, std::uint32_t leaf1Edx, std::uint32_t maxExtended) {
  CpuIdWords w = {};
  w.HasCpuId = hasCpuId;
  w.Leaf0[0] = 0xD;
  std::memcpy(&w.Leaf0[1], "Genu", 4);  // EBX
  std::memcpy(&w.Leaf0[3], "ineI", 4);  // EDX
  std::memcpy(&w.Leaf0[2], "ntel", 4);  // ECX
  w.Leaf1Edx = leaf1Edx;
  w.MaxExtendedLeaf = maxExtended;
  std::memcpy(w.Brand, "Test Processor 3000                             ", 48);
  return w;
}

// CPUID leaf 1 EDX feature bits: time-stamp counter bit 4, MMX bit 23, SSE bit 25, SSE2 bit 26.
constexpr std::uint32_t kTsc = 1u << 4, kMmx = 1u << 23, kSse = 1u << 25, kSse2 = 1u << 26;

class ProcessorFeaturesTest : public LogFixture {};

// The level is 0 without CPUID and 1 with it; MMX raises it to 3, SSE to 4 and SSE2 to 5. Each
// step needs the one below it, so SSE without MMX stays at 1 and SSE2 without SSE stays at 3. The
// time-stamp flag does not depend on the level. The name line appears only when the extended
// leaves reach 0x80000004.
TEST_F(ProcessorFeaturesTest, EveryCpuIdLevelWithItsLinesAndFlags) {
  SetLogNoTimeStamp(1);
  const std::string vendorLines =
      "ＣＰＵベンダ：GenuineIntel\r\nＣＰＵ名：Test Processor 3000" + std::string(29, ' ') + "\r\n";
  struct Case {
    const char* name;
    CpuIdWords words;
    int level, tsc, mmx, sse, sse2;
    std::string lines;
  } cases[] = {
      {"no CPUID", Words(0, kTsc | kMmx | kSse | kSse2, 0x80000004u), 0, 0, 0, 0, 0, "ＣＰＵＩＤ命令は使えません\r\n"},
      {"CPUID without MMX", Words(1, kTsc, 0x80000004u), 1, 1, 0, 0, 0, "ＭＭＸは使えません\r\n" + vendorLines},
      {"MMX", Words(1, kMmx, 0x80000004u), 3, 0, 1, 0, 0, "ＭＭＸ命令を使用します\r\n" + vendorLines},
      {"SSE without MMX counts as no MMX", Words(1, kSse | kSse2, 0x80000004u), 1, 0, 0, 0, 0,
       "ＭＭＸは使えません\r\n" + vendorLines},
      {"MMX and SSE", Words(1, kMmx | kSse, 0x80000004u), 4, 0, 1, 1, 0,
       "ＭＭＸ命令を使用します\r\nＳＳＥ命令が使用可能です\r\n" + vendorLines},
      {"SSE2 without SSE stops at MMX", Words(1, kMmx | kSse2, 0x80000004u), 3, 0, 1, 0, 0,
       "ＭＭＸ命令を使用します\r\n" + vendorLines},
      {"MMX, SSE and SSE2, no brand leaves", Words(1, kTsc | kMmx | kSse | kSse2, 0x80000003u), 5, 1, 1, 1, 1,
       "ＭＭＸ命令を使用します\r\nＳＳＥ命令が使用可能です\r\nＳＳＥ２命令が使用可能です\r\nＣＰＵベンダ：GenuineIntel"
       "\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh log file for each case means ReadLog returns only that case's lines.
    ASSERT_EQ(0, CreateLogFile());
    const CpuFeatures f = EvaluateCpuIdWords(c.words);
    EXPECT_EQ(c.level, f.Level);
    EXPECT_EQ(c.tsc, f.TimeStampCounter);
    // The flags are set to 7 first, so each expected 0 proves LogProcessorFeatures wrote the flag
    // rather than leaving it.
    WinState.MmxUsable = WinState.SseUsable = WinState.Sse2Usable = 7;
    LogProcessorFeatures(f);
    EXPECT_EQ(c.lines, ReadLog());
    EXPECT_EQ(c.mmx, WinState.MmxUsable);
    EXPECT_EQ(c.mmx, IsMmxAvailable());
    EXPECT_EQ(c.sse, WinState.SseUsable);
    EXPECT_EQ(c.sse2, WinState.Sse2Usable);
  }
}

class SystemReportTest : public LogFixture {
 protected:
  // WinState is zeroed so that values left by earlier tests cannot match what the report should
  // write.
  void SetUp() override {
    LogFixture::SetUp();
    SetLogNoTimeStamp(1);
    std::memset(&WinState, 0, sizeof WinState);
  }
};

TEST_F(SystemReportTest, ReportLinesInOrderOnThisMachine) {
  K_TestSetClockReadSteps(10, 0);  // the time-stamp measurement's 100 ms pass in ten reads
  const unsigned periodsBefore = K_TestGetTimerPeriodCount();
  ASSERT_EQ(0, LogSystemReport());

  K_SYSTEM_INFO system;
  K_GetSystemInfo(&system);
  const CpuFeatures f = EvaluateCpuIdWords(ReadCpuIdWords());
  // The expected report is rebuilt from the same CPUID reading and system information the report
  // uses. Every line after the heading starts with a tab.
  std::string expected = "システムの情報を出力します\r\n\tKelvo Ver1.00\r\n\t論理プロセッサの数 : " +
                         std::to_string(system.dwNumberOfProcessors) +
                         "\r\n\tＯＳ  Windows7 ( Build 7601 Service Pack 1 )\r\n";
  if (f.TimeStampCounter)
    expected +=
        "\t" + Format("ＣＰＵ動作速度：大体%.2fGHz", static_cast<unsigned>(WinState.ProcessorMhz) / 1000.0) + "\r\n";
  if (f.Level >= 3) expected += "\tＭＭＸ命令を使用します\r\n";
  if (f.Level >= 4) expected += "\tＳＳＥ命令が使用可能です\r\n";
  if (f.Level >= 5) expected += "\tＳＳＥ２命令が使用可能です\r\n";
  expected += std::string("\tＣＰＵベンダ：") + f.Vendor + "\r\n";
  if (f.Name[0] != '\0') expected += std::string("\tＣＰＵ名：") + f.Name + "\r\n";
  EXPECT_EQ(expected, ReadLog());

  EXPECT_EQ(0x109, WinState.OsVersionCode);
  EXPECT_STREQ("Windows7 ( Build 7601 Service Pack 1 )", WinState.OsDescription);
  EXPECT_EQ(static_cast<int>(system.dwNumberOfProcessors), WinState.LogicalProcessorCount);
  EXPECT_EQ(f.TimeStampCounter, WinState.TimeStampCounterAvailable);
  EXPECT_EQ(f.Level >= 3 ? 1 : 0, IsMmxAvailable());
  EXPECT_STREQ(f.Name, WinState.ProcessorName);
  // A report changes the timer-period count by exactly one.
  EXPECT_EQ(periodsBefore + 1, K_TestGetTimerPeriodCount());
  if (f.TimeStampCounter) {
    // MHz is cycles per second divided by a million, truncated.
    EXPECT_EQ(static_cast<K_ULONGLONG>(WinState.ProcessorCyclesPerSecond / 1000000u),
              static_cast<K_ULONGLONG>(WinState.ProcessorMhz));
  }
}

TEST_F(SystemReportTest, SpeedMeasurementEndsAcrossTheClockWrap) {
  // With one millisecond per read, the measurement's clock passes 0x7FFFFFFF and restarts at 0
  // partway through; the report must still finish.
  K_TestSetClockMilliseconds(0x7FFFFFF0u);  // 16 ms before the 31-bit clock wraps to 0
  K_TestSetClockReadSteps(1, 0);
  ASSERT_EQ(0, LogSystemReport());
  EXPECT_EQ(0x109, WinState.OsVersionCode);
}

// Without winmm the millisecond clock falls back to the performance counter: nothing hangs, the speed is
// measured against the counter, and the log is written.
TEST_F(SystemReportTest, WithoutWinmmTheClockFallsBackAndTheLogIsWritten) {
  // winmm is marked absent and the API table is reloaded, so timeGetTime resolves to null.
  K_TestSetModuleAbsent("winmm.dll", true);
  ReleaseWinApiTable();
  LoadWinApiTable();
  ASSERT_EQ(nullptr, WinApi.timeGetTime);
  K_TestSetClockReadSteps(1, 10000);
  const int start = ReadMillisecondTimer();
  EXPECT_NE(-1, start);
  // Two reads of the fall-back clock must be a positive number of milliseconds apart.
  EXPECT_GT(ElapsedMilliseconds(start, ReadMillisecondTimer()), 0) << "the fall-back clock moves";
  EXPECT_EQ(0, LogSystemReport());
  EXPECT_EQ(0x109, WinState.OsVersionCode);
  EXPECT_EQ(0, ChooseTimerSource());
  EXPECT_EQ(1, WinState.PerformanceCounterInUse);  // no probe: the counter stays
  const std::string log = ReadLog();
  EXPECT_NE(std::string::npos, log.find("Windows7 ( Build 7601 Service Pack 1 )")) << log;
  EXPECT_NE(std::string::npos, log.find("タイマーの精度を検査します")) << log;
  // The clock steps are reset so that later tests start with a standing clock.
  K_TestSetClockReadSteps(0, 0);
}

// The extended call is used only for OS codes of Windows 2000 and later and only when kernel32
// exports it; otherwise the older call fills the totals.
TEST_F(SystemReportTest, MemoryReportWithAndWithoutTheExtendedCall) {
  struct Case {
    const char* name;
    int osVersionCode;
    bool exportAbsent;
    bool extended;
  } cases[] = {
      {"Windows 7", 0x109, false, true},
      {"Windows 7 without GlobalMemoryStatusEx", 0x109, true, false},
      {"before Windows 2000", 0x105, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(0, CreateLogFile());
    K_TestClearDebugOutput();
    K_TestSetModuleAbsent("kernel32.dll!GlobalMemoryStatusEx", c.exportAbsent);
    WinState.OsVersionCode = c.osVersionCode;
    ASSERT_EQ(0, LogMemoryReport());
    // The export is restored before the test makes its own calls, so the comparison values come
    // from the real functions.
    K_TestSetModuleAbsent("kernel32.dll!GlobalMemoryStatusEx", false);

    K_MEMORYSTATUSEX wide = {};
    wide.dwLength = sizeof wide;
    ASSERT_TRUE(K_GlobalMemoryStatusEx(&wide));
    K_MEMORYSTATUS narrow = {};
    narrow.dwLength = sizeof narrow;
    K_GlobalMemoryStatus(&narrow);
    EXPECT_EQ(c.extended ? wide.ullTotalPhys : narrow.dwTotalPhys, WinState.TotalPhysicalMemory);
    if (!c.extended) {
      // On the older path the values come from 32-bit fields, so none exceeds 0xFFFFFFFF.
      EXPECT_LE(WinState.AvailablePhysicalMemory, 0xFFFFFFFFull);
    }
    const double totalMb = static_cast<double>(WinState.TotalPhysicalMemory) / 1048576.0;
    const double availableMb = static_cast<double>(WinState.AvailablePhysicalMemory) / 1048576.0;
    // Megabytes are bytes / 1048576 printed to two decimals; the line has two spaces between the
    // fields and a trailing space before CRLF.
    EXPECT_EQ(Format("メモリ総量:%.2fMB  空きメモリ領域:%.2fMB ", totalMb, availableMb) + "\r\n", ReadLog());
    // The debug output ends with the available megabytes and a newline, so only its tail is
    // compared.
    EXPECT_EQ(Format("%.2fMB\n", availableMb),
              K_TestReadDebugOutput().substr(K_TestReadDebugOutput().size() - Format("%.2fMB\n", availableMb).size()));
  }
}

// The probe counts how often each clock changes between reads. The clock whose count is higher
// wins, and a tie keeps the performance counter. Its frequency of 10000000 is logged as
// 10000.000000 KHz.
TEST_F(SystemReportTest, TimerChoiceBothWays) {
  struct Case {
    const char* name;
    K_DWORD millisecondStep;
    K_LONGLONG counterStep;
    int counterInUse;
    std::string log;
  } cases[] = {
      {"a counter that never moves loses", 1, 0, 0,
       "タイマーの精度を検査します\r\n精度結果 更新回数 マルチメディアタイマー：60  パフォーマンスカウンター：0\r\n"
       " Multi Media Timer を使用します Timer 精度 : 1.00 ms \r\n "},
      {"a counter that moves at every read wins", 0, 1, 1,
       "タイマーの精度を検査します\r\n精度結果 更新回数 マルチメディアタイマー：0  パフォーマンスカウンター：60\r\n"
       " パフォーマンスカウンターを使用します タイマー精度 : 10000.000000 KHz \r\n "},
      {"both move: a tie keeps the counter", 1, 1, 1,
       "タイマーの精度を検査します\r\n精度結果 更新回数 マルチメディアタイマー：60  パフォーマンスカウンター：60\r\n"
       " パフォーマンスカウンターを使用します タイマー精度 : 10000.000000 KHz \r\n "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(0, CreateLogFile());
    // The steps apply only during the probe and are cleared straight afterwards, so no case's
    // clock leaks into the next.
    K_TestSetClockReadSteps(c.millisecondStep, c.counterStep);
    ASSERT_EQ(0, ChooseTimerSource());
    K_TestSetClockReadSteps(0, 0);
    EXPECT_EQ(c.counterInUse, WinState.PerformanceCounterInUse);
    EXPECT_EQ(10000000, WinState.PerformanceFrequency);
    EXPECT_EQ(c.log, ReadLog());
  }
}

TEST_F(SystemReportTest, ProbeIsBoundedByOneSecondOfTheClock) {
  // The millisecond clock jumps 400 ms per read, the counter stands still: the bound (read at 800 ms) lets one
  // pass run and stops the next (at 1600 ms). The second runs across the 31-bit wrap, where a plain difference
  // would go negative and keep the probe running until a count reached 60.
  K_TestSetClockMilliseconds(0x7FFFFF00u);
  K_TestSetClockReadSteps(400, 0);
  ASSERT_EQ(0, ChooseTimerSource());
  K_TestSetClockReadSteps(0, 0);
  // In the single pass that ran, the millisecond clock changed once and the counter never did, so
  // the millisecond timer is chosen.
  EXPECT_EQ(0, WinState.PerformanceCounterInUse);
  EXPECT_NE(std::string::npos, ReadLog().find("マルチメディアタイマー：1  パフォーマンスカウンター：0\r\n"));
}

// A frequency of 0 means there is no counter: no probe runs, nothing is logged, and both the
// in-use flag and the frequency stay 0.
TEST_F(SystemReportTest, NoCounterNoProbe) {
  K_TestSetPerformanceFrequency(0);
  ASSERT_EQ(0, ChooseTimerSource());
  EXPECT_EQ(0, WinState.PerformanceCounterInUse);
  EXPECT_EQ(0, WinState.PerformanceFrequency);
  EXPECT_EQ("", ReadLog());
}

}  // namespace
