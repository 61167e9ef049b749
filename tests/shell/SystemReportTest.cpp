// The machine's record: the Windows version table, processor features and speed, memory, the timer choice.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "Library/Main/KvWinApi.h"
#include "Library/Main/Windows/KvSystemReport.h"
#include "Library/Main/Windows/KvWindowState.h"
#include "Platform/Kernel/KKernelTest.h"

namespace {

// Each test rebuilds the win-API table itself, so module absence set beforehand takes effect when
// LoadWinApiTable runs.
class SystemReportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::memset(&WinState, 0, sizeof WinState);
    // An empty list marks no module or export absent.
    K_TestApplyAbsentModulesText("");
    K_TestInstallClock();
    K_TestSetClockReadSteps(1, 0);
  }
  // Undoes every kernel-test setting a test may have changed, so CPUID leaves, processor count and
  // captured debug output do not leak into the next test.
  void TearDown() override {
    ReleaseWinApiTable();
    K_TestResetAbsentModules();
    K_TestRemoveClock();
    K_TestClearCpuidLeaves();
    K_TestSetProcessorCount(0);
    K_TestCaptureDebugOutput(false);
    K_TestClearDebugOutput();
    std::memset(&WinState, 0, sizeof WinState);
  }
  // A processor: its vendor, the feature bits of leaf 1 EDX and a brand string ("" for none).
  static void DescribeProcessor(const char* vendor, K_DWORD features, const char* brand) {
    // Copies exactly 12 bytes, so vendor must be at least 12 characters long. Leaf 0 reports 1 as
    // its highest leaf and returns the vendor in EBX, EDX, ECX order, which is why words[2] goes
    // before words[1].
    K_DWORD words[3];
    std::memcpy(words, vendor, 12);
    K_TestSetCpuidLeaf(0, 1, words[0], words[2], words[1]);
    K_TestSetCpuidLeaf(1, 0, 0, 0, features);
    // A highest extended leaf of 0x80000001 tells the report there are no brand-string leaves.
    if (brand[0] == '\0') {
      K_TestSetCpuidLeaf(0x80000000u, 0x80000001u, 0, 0, 0);
      return;
    }
    char text[48] = {};
    std::strncpy(text, brand, sizeof text);
    // 0x80000004 as the highest extended leaf exposes the three brand leaves. Each one carries 16
    // bytes of the 48-byte text in EAX, EBX, ECX and EDX.
    K_TestSetCpuidLeaf(0x80000000u, 0x80000004u, 0, 0, 0);
    for (unsigned i = 0; i < 3; ++i) {
      K_DWORD r[4];
      std::memcpy(r, text + 16 * i, 16);
      K_TestSetCpuidLeaf(0x80000002u + i, r[0], r[1], r[2], r[3]);
    }
  }
};

// Platform, major and minor version plus the service-pack text select both the name and the code.
// A combination missing from the table, such as 4.50 or 6.3, gives "" and 0.
TEST(WindowsVersionTest, VersionTable) {
  struct Case {
    K_DWORD platform, major, minor;
    const char* servicePack;
    const char* text;
    int code;
  };
  const Case cases[] = {
      {0, 3, 10, "", "3.1", 0},       {1, 4, 0, "", "95", 1},          {1, 4, 0, "C", "95OSR2", 1},
      {1, 4, 10, "", "98", 2},        {1, 4, 10, "A", "98SE", 2},      {1, 4, 90, "", "Me", 3},
      {1, 4, 50, "", "", 0},          {2, 3, 51, "", "NT 3.51", 0x104}, {2, 4, 0, "", "4.0", 0x105},
      {2, 5, 0, "", "2000", 0x106},   {2, 5, 1, "", "XP", 0x107},      {2, 5, 2, "", "", 0},
      {2, 6, 0, "", "Vista", 0x108},  {2, 6, 1, "", "7", 0x109},       {2, 6, 2, "", "8", 0x10A},
      {2, 6, 3, "", "", 0},           {2, 10, 0, "", "", 0},           {3, 6, 1, "", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.platform) + " " + std::to_string(c.major) + "." + std::to_string(c.minor) + " " +
                 c.servicePack);
    K_OSVERSIONINFOA version{};
    version.dwPlatformId = c.platform;
    version.dwMajorVersion = c.major;
    version.dwMinorVersion = c.minor;
    // The service-pack letter is what separates 95 from 95OSR2 and 98 from 98SE.
    std::strcpy(version.szCSDVersion, c.servicePack);
    char text[16];
    int code = -1;
    DescribeWindowsVersion(version, text, &code);
    EXPECT_STREQ(c.text, text);
    EXPECT_EQ(c.code, code);
  }
}

TEST_F(SystemReportTest, ProcessorLevelsSetTheirFlags) {
  struct Case {
    const char* name;
    K_DWORD features;
    int mmx, sse, sse2, tsc;
  };
  // Feature bits in leaf 1 EDX: 4 is the time-stamp counter, 23 MMX, 25 SSE and 26 SSE2.
  constexpr K_DWORD tsc = 1u << 4, mmx = 1u << 23, sse = 1u << 25, sse2 = 1u << 26;
  // The flags chain: SSE counts only with MMX, and SSE2 only with SSE. So mmx|sse2 stops at MMX,
  // and sse|sse2 without mmx gives nothing.
  const Case cases[] = {
      {"nothing", 0, 0, 0, 0, 0},
      {"sse without mmx counts as no mmx", sse | sse2, 0, 0, 0, 0},
      {"mmx", mmx | tsc, 1, 0, 0, 1},
      {"mmx and sse, no sse2", mmx | sse | tsc, 1, 1, 0, 1},
      {"sse2 without sse stops at mmx", mmx | sse2, 1, 0, 0, 0},
      {"all", mmx | sse | sse2 | tsc, 1, 1, 1, 1},
  };
  // Loaded once for all cases; each case only replaces the CPUID leaves before reporting again.
  LoadWinApiTable();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DescribeProcessor("GenuineTestX", c.features, "Test Processor 9000");
    ASSERT_EQ(0, LogSystemReport());
    EXPECT_EQ(c.mmx, WinState.MmxUsable);
    EXPECT_EQ(c.mmx, IsMmxAvailable());
    EXPECT_EQ(c.sse, WinState.SseUsable);
    EXPECT_EQ(c.sse2, WinState.Sse2Usable);
    EXPECT_EQ(c.tsc, WinState.TimeStampCounterAvailable);
    EXPECT_STREQ("Test Processor 9000", WinState.ProcessorName);
  }
}

TEST_F(SystemReportTest, ProcessorWithoutCpuidReportsNothingOfIt) {
  LoadWinApiTable();
  DescribeProcessor("GenuineTestX", (1u << 4) | (1u << 23), "Should Not Appear");
  // With the instruction marked absent, the leaves above are never read, so neither the name nor
  // the speed is filled in.
  K_TestSetCpuidInstructionPresent(false);
  ASSERT_EQ(0, LogSystemReport());
  EXPECT_EQ(0, WinState.MmxUsable);
  EXPECT_EQ(0, WinState.TimeStampCounterAvailable);
  EXPECT_STREQ("", WinState.ProcessorName);
  EXPECT_EQ(0, WinState.ProcessorMhz);
}

TEST_F(SystemReportTest, SpeedIsMeasuredOverOneHundredMilliseconds) {
  LoadWinApiTable();
  DescribeProcessor("GenuineTestX", (1u << 4) | (1u << 23), "");
  // The time-stamp counter runs on the test clock's counter: 300 million cycles pass between its two reads.
  K_TestSetClockReadSteps(1, 300000000);
  // Over 100 ms, 300 million cycles become 3 000 000 000 per second, which is 3000 MHz.
  K_TestSetPerformanceCounter(1000);
  ASSERT_EQ(0, LogSystemReport());
  EXPECT_EQ(3000, WinState.ProcessorMhz);
  EXPECT_EQ(3000000000ULL, WinState.ProcessorCyclesPerSecond);
  EXPECT_STREQ("", WinState.ProcessorName) << "no brand string: no name";
}

TEST_F(SystemReportTest, SpeedMeasurementEndsWithoutTheMillisecondClock) {
  // With winmm.dll absent, the counter is still detected but no speed is measured, so ProcessorMhz
  // stays 0.
  K_TestSetModuleAbsent("winmm.dll", true);
  LoadWinApiTable();
  DescribeProcessor("GenuineTestX", (1u << 4) | (1u << 23), "");
  ASSERT_EQ(0, LogSystemReport());
  EXPECT_EQ(1, WinState.TimeStampCounterAvailable);
  EXPECT_EQ(0, WinState.ProcessorMhz);
}

TEST_F(SystemReportTest, SystemPartsOfTheReport) {
  LoadWinApiTable();
  K_TestSetProcessorCount(3);
  // The count is read before the report, so the check below is against this test's own increase of
  // one.
  K_UINT periods = K_TestGetTimerPeriodCount();
  ASSERT_EQ(0, LogSystemReport());
  EXPECT_EQ(3, WinState.LogicalProcessorCount);
  EXPECT_STREQ("Windows7 ( Build 7601 Service Pack 1 )", WinState.OsDescription);
  EXPECT_EQ(0x109, WinState.OsVersionCode);
  EXPECT_EQ(periods + 1, K_TestGetTimerPeriodCount()) << "the minimum timer period is set";
  // Balances the period the report began, so the kernel-test count does not carry into later
  // tests.
  K_timeEndPeriod(1);
}

// The wide form requires code 0x107 or later and the GlobalMemoryStatusEx export. Otherwise the
// total is capped at 0xFFFFFFFF.
TEST_F(SystemReportTest, MemoryReportTakesTheWideFormOrFallsBackToTheNarrowOne) {
  struct Case {
    const char* name;
    int osVersionCode;
    const char* absent;
    bool wide;
  };
  const Case cases[] = {
      {"Windows 7", 0x109, "", true},
      {"export absent", 0x109, "kernel32.dll!GlobalMemoryStatusEx", false},
      {"Windows XP", 0x107, "", true},
      {"before Windows 2000", 0x105, "", false},
  };
  // The machine's real figures give the expected total. Available memory changes between reads, so
  // it is only checked against the total.
  K_MEMORYSTATUSEX real;
  real.dwLength = sizeof real;
  ASSERT_TRUE(K_GlobalMemoryStatusEx(&real));
  K_TestCaptureDebugOutput(true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    K_TestApplyAbsentModulesText(c.absent);
    K_TestClearDebugOutput();
    WinState.OsVersionCode = c.osVersionCode;
    ASSERT_EQ(0, LogMemoryReport());
    // For example, 8 GiB of physical memory reads back as 4294967295 through the narrow form.
    K_ULONGLONG expectedTotal = c.wide ? real.ullTotalPhys : (real.ullTotalPhys > 0xFFFFFFFFULL ? 0xFFFFFFFFULL
                                                                                               : real.ullTotalPhys);
    EXPECT_EQ(expectedTotal, WinState.TotalPhysicalMemory);
    EXPECT_LE(WinState.AvailablePhysicalMemory, WinState.TotalPhysicalMemory);
    char expected[64];
    // The report prints available memory in MiB with two decimals; for example, 2147483648 bytes
    // gives "2048.00MB\n".
    std::snprintf(expected, sizeof expected, "%.2fMB\n", WinState.AvailablePhysicalMemory / 1048576.0);
    EXPECT_EQ(expected, K_TestReadDebugOutput());
  }
}

// The performance counter is kept when it advances as often as the millisecond clock, or when
// winmm.dll is absent and there is nothing to compare it with. A frequency of 0 or a counter that
// never moves loses. PerformanceFrequency is stored in every case.
TEST_F(SystemReportTest, TimerChoiceTable) {
  struct Case {
    const char* name;
    const char* absent;
    K_LONGLONG frequency;
    K_LONGLONG counterStep;
    int inUse;
  };
  const Case cases[] = {
      {"counter updates as often", "", 10000000, 1, 1},
      {"counter that does not advance loses", "", 10000000, 0, 0},
      {"no counter", "", 0, 1, 0},
      {"no winmm: nothing to compare", "winmm.dll", 10000000, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The table is rebuilt for each case because absent modules only take effect at load time.
    ReleaseWinApiTable();
    K_TestApplyAbsentModulesText(c.absent);
    LoadWinApiTable();
    K_TestSetPerformanceFrequency(c.frequency);
    K_TestSetClockReadSteps(1, c.counterStep);
    ASSERT_EQ(0, ChooseMicrosecondTimer());
    EXPECT_EQ(c.inUse, WinState.PerformanceCounterInUse);
    EXPECT_EQ(c.frequency, WinState.PerformanceFrequency);
  }
}

}  // namespace
