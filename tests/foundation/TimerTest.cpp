// The engine's clocks and dates over the settable clock and a fixed time zone.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>

#include "Library/Main/KvTimer.h"
#include "Library/Main/KvWinApi.h"
#include "Library/Main/Windows/KvWindowState.h"
#include "Platform/Kernel/KKernelTest.h"

namespace {

// Each test starts with no module marked absent, the test clock installed and the zone fixed.
// TearDown releases the API table that the tests load and undoes each of these steps.
class TimerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    K_TestApplyAbsentModulesText("");
    K_TestInstallClock();
    // In POSIX TZ syntax, "JST-9" means local time is UTC plus nine hours. The date tests rely on
    // this: 23:30 UTC reads as 08:30 on the next day.
    setenv("TZ", "JST-9", 1);
    tzset();
    // The counter fields are cleared so that a frequency set by one test does not carry into the
    // next.
    WinState.PerformanceCounterInUse = 0;
    WinState.PerformanceFrequency = 0;
  }
  void TearDown() override {
    ReleaseWinApiTable();
    K_TestResetAbsentModules();
    K_TestRemoveClock();
    unsetenv("TZ");
    tzset();
    WinState.PerformanceCounterInUse = 0;
    WinState.PerformanceFrequency = 0;
  }
};

// Without winmm both clocks read the performance counter, which the layer always has (one source feeds both).
TEST_F(TimerTest, WithoutWinmmTheClocksReadThePerformanceCounter) {
  // Marked absent before the table is loaded, so the load leaves timeGetTime null.
  K_TestSetModuleAbsent("winmm.dll", true);
  LoadWinApiTable();
  ASSERT_EQ(nullptr, WinApi.timeGetTime);
  struct Case {
    K_DWORD milliseconds;
    int expected;
  };
  // The last row shows the split between the two clocks: 0x80000005 ms reads as 5 from the
  // millisecond clock, whose top bit is masked, while the microsecond clock still gives the full
  // 0x80000005 × 1000.
  const Case cases[] = {{0, 0}, {1234, 1234}, {0x7FFFFFFFu, 0x7FFFFFFF}, {0x80000005u, 5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.milliseconds);
    // At 10 MHz, ms × 10000 ticks is exactly ms × 1000 µs, so both readings come out without
    // rounding.
    K_TestSetPerformanceCounter(static_cast<K_LONGLONG>(c.milliseconds) * 10000);  // the test clock's 10 MHz
    EXPECT_EQ(c.expected, ReadMillisecondTimer());
    EXPECT_EQ(static_cast<K_ULONGLONG>(c.milliseconds) * 1000u, ReadMicrosecondTimer());
  }
}

TEST_F(TimerTest, MillisecondTimerMasksTheTopBit) {
  LoadWinApiTable();
  struct Case {
    K_DWORD raw;
    int expected;
  };
  // Only the low 31 bits survive. For example, 0xFFFFFFFF reads as 0x7FFFFFFF and 0x80000000 reads
  // as 0.
  const Case cases[] = {{0, 0}, {0x7FFFFFFFu, 0x7FFFFFFF}, {0x80000000u, 0}, {0xFFFFFFFFu, 0x7FFFFFFF}, {0x80000005u, 5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    K_TestSetClockMilliseconds(c.raw);
    EXPECT_EQ(c.expected, ReadMillisecondTimer());
  }
}

TEST_F(TimerTest, ElapsedMillisecondsRunsOnAcrossTheClocksWrap) {
  struct Case {
    int start, now, expected;
  };
  // Every row equals (now − start) mod 2^31. For example, 5 − 10 = −5 becomes 2^31 − 5 =
  // 0x7FFFFFFB, and −1 → 0x7FFFFFFF gives 2^31 mod 2^31 = 0.
  const Case cases[] = {
      {1000, 1250, 250},
      {0x7FFFFFF0, 0x7FFFFFF0, 0},
      {0x7FFFFFF0, 0x10, 0x20},  // the clock wrapped at 2^31
      {0x7FFFFFFF, 0, 1},
      {10, 5, 0x7FFFFFFB},       // "now" before "start" reads as nearly a whole cycle
      {-1, 0x7FFFFFFF, 0},       // no clock at the start: defined, never an overflow
      {0x7FFFFFFF, -1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.start << " -> " << c.now);
    EXPECT_EQ(c.expected, ElapsedMilliseconds(c.start, c.now));
  }
}

TEST_F(TimerTest, MicrosecondTimerFromTheMultimediaTimerDoesNotWrapAt32Bits) {
  LoadWinApiTable();
  K_TestSetClockMilliseconds(4294967u);  // x 1000 just above 2^32
  EXPECT_EQ(4294967000ULL, ReadMicrosecondTimer());
  // 0xFFFFFFFF ms × 1000 = 4294967295000 µs, far beyond 32 bits, so the product must be formed in
  // 64 bits.
  K_TestSetClockMilliseconds(0xFFFFFFFFu);
  EXPECT_EQ(4294967295000ULL, ReadMicrosecondTimer());
}

TEST_F(TimerTest, MicrosecondTimerFromTheCounterIsExactBeyond64BitProducts) {
  LoadWinApiTable();
  // With this flag set, the microsecond reading comes from the counter. Each row then gives the
  // engine's stored frequency and the test clock's frequency the same value.
  WinState.PerformanceCounterInUse = 1;
  struct Case {
    K_LONGLONG frequency;
    K_LONGLONG counter;
    K_ULONGLONG expected;
  };
  // Expected values are counter × 10^6 / frequency, truncated. For example, 12345678 × 10^6 / 10^7
  // = 1234567.8 becomes 1234567, and 10 × 10^6 / 3 becomes 3333333.
  const Case cases[] = {
      {10000000, 12345678, 1234567},
      {3, 10, 3333333},
      // counter x 10^6 needs more than 64 bits here
      {10000000, 0x7FFFFFFFFFFFFFFFLL, 922337203685477580ULL},
      {2929687, 0x0123456789ABCDEFLL, 27984398748564913ULL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.counter);
    WinState.PerformanceFrequency = c.frequency;
    K_TestSetPerformanceFrequency(c.frequency);
    K_TestSetPerformanceCounter(c.counter);
    EXPECT_EQ(c.expected, ReadMicrosecondTimer());
  }
}

TEST_F(TimerTest, LocalDateTimeFromTheFixedWallClock) {
  // At UTC+9, the leap-day evening becomes 1 March, 08:30:15. The quarter second has no field in
  // the record and is dropped.
  K_TestFixWallClock(133537230152500000ULL);  // 2024-02-29 23:30:15.25 UTC
  DateTimeRecord record{};
  EXPECT_EQ(0, ReadLocalDateTime(&record));
  const int expected[6] = {2024, 3, 1, 8, 30, 15};
  const int actual[6] = {record.Year, record.Month, record.Day, record.Hour, record.Minute, record.Second};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(expected[i], actual[i]) << "field " << i;
}

TEST_F(TimerTest, FileTimeRecordsAreLocalAndRefusedOnesAreZero) {
  struct Case {
    const char* name;
    K_ULONGLONG value;
    DateTimeRecord expected;
  };
  // The epoch row is 1970-01-01 00:00 UTC, which reads as 09:00 local. The last two rows must come
  // back as all zeros.
  const Case cases[] = {
      {"unix epoch", 116444736000000000ULL, {1970, 1, 1, 9, 0, 0}},
      {"leap day evening", 133537230152500000ULL, {2024, 3, 1, 8, 30, 15}},
      {"too large for local time", 0x7FFFFFFFFFFFFFFFULL, {0, 0, 0, 0, 0, 0}},
      {"from 2^63", 0x8000000000000000ULL, {0, 0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The 64-bit value is split into its low and high 32-bit halves, low half first.
    K_FILETIME fileTime{static_cast<K_DWORD>(c.value), static_cast<K_DWORD>(c.value >> 32)};
    DateTimeRecord record;
    std::memset(&record, 0x55, sizeof record);  // a refused conversion must not leave these
    ConvertFileTimeToDateTime(&fileTime, &record);
    EXPECT_EQ(c.expected.Year, record.Year);
    EXPECT_EQ(c.expected.Month, record.Month);
    EXPECT_EQ(c.expected.Day, record.Day);
    EXPECT_EQ(c.expected.Hour, record.Hour);
    EXPECT_EQ(c.expected.Minute, record.Minute);
    EXPECT_EQ(c.expected.Second, record.Second);
  }
}

}  // namespace
