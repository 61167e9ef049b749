// The monotonic clock, the settable test clock, Sleep on and off the installing thread, and local time.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "Platform/Kernel/KKernel.h"
#include "Platform/Kernel/KKernelTest.h"

namespace {

class KernelClock : public ::testing::Test {
 protected:
  // The test clock exists only inside this fixture; the plain TEST cases read the real clock.
  void SetUp() override { K_TestInstallClock(); }
  void TearDown() override { K_TestRemoveClock(); }
  static K_LONGLONG Counter() {
    K_LARGE_INTEGER value;
    EXPECT_TRUE(K_QueryPerformanceCounter(&value));
    return value.QuadPart;
  }
};

TEST(KernelRealClock, MonotonicAndConsistent) {
  K_LARGE_INTEGER frequency, first, second;
  ASSERT_TRUE(K_QueryPerformanceFrequency(&frequency));
  // A frequency divisible by 1000 makes countsPerMs exact, so converting counter reads to
  // milliseconds does not drift.
  ASSERT_EQ(0, frequency.QuadPart % 1000);
  ASSERT_TRUE(K_QueryPerformanceCounter(&first));
  K_DWORD ms = K_timeGetTime();
  ASSERT_TRUE(K_QueryPerformanceCounter(&second));
  EXPECT_GE(second.QuadPart, first.QuadPart);
  // Both clocks come from one source: timeGetTime, read between two counter reads, lies between them.
  const K_LONGLONG countsPerMs = frequency.QuadPart / 1000;
  // Dividing by countsPerMs gives milliseconds; the cast to K_DWORD matches timeGetTime's 32-bit
  // width.
  EXPECT_LE(static_cast<K_DWORD>(first.QuadPart / countsPerMs), ms);
  EXPECT_GE(static_cast<K_DWORD>(second.QuadPart / countsPerMs), ms);
}

TEST_F(KernelClock, SetValuesAndAdvanceBothClocksTogether) {
  K_TestSetClockMilliseconds(1000);
  K_TestSetPerformanceFrequency(3);  // 3 counts a second: advances of 1 ms must accumulate exactly
  K_TestSetPerformanceCounter(0);
  EXPECT_EQ(1000u, K_timeGetTime());
  // One millisecond is 0.003 counts; rounding each step on its own would leave the counter at 0,
  // so the clock must keep the remainder to reach 3.
  for (int i = 0; i < 1000; ++i) K_TestAdvanceClock(1);
  EXPECT_EQ(2000u, K_timeGetTime());
  EXPECT_EQ(3, Counter());
  K_LARGE_INTEGER frequency;
  ASSERT_TRUE(K_QueryPerformanceFrequency(&frequency));
  EXPECT_EQ(3, frequency.QuadPart);
  // A zero frequency makes the query fail while still writing 0.
  K_TestSetPerformanceFrequency(0);
  EXPECT_FALSE(K_QueryPerformanceFrequency(&frequency));
  EXPECT_EQ(0, frequency.QuadPart);
}

TEST_F(KernelClock, MillisecondsWrapAt32Bits) {
  // 0xFFFFFFFE + 3 = 0x100000001, which kept to 32 bits is 1.
  K_TestSetClockMilliseconds(0xFFFFFFFEu);
  K_TestAdvanceClock(3);
  EXPECT_EQ(1u, K_timeGetTime());
}

TEST_F(KernelClock, ReadStepsLetAPollingLoopEnd) {
  // Each read returns the current value and then steps it: timeGetTime by 5 ms, the counter by 7
  // counts, so the first reads give 0 then 5.
  K_TestSetClockReadSteps(5, 7);
  EXPECT_EQ(0u, K_timeGetTime());
  EXPECT_EQ(5u, K_timeGetTime());
  EXPECT_EQ(0, Counter());
  EXPECT_EQ(7, Counter());
  K_DWORD start = K_timeGetTime();
  int reads = 0;
  while (K_timeGetTime() - start < 1000) ++reads;
  // start reads 10; the k-th loop read is start + 5k, so the loop runs while 5k < 1000, stopping
  // on read 200 after counting 199.
  EXPECT_EQ(199, reads);
}

TEST_F(KernelClock, SleepAdvancesOnlyOnTheInstallingThread) {
  K_TestSetClockMilliseconds(10);
  // On the installing thread Sleep advances the test clock instead of waiting: 10 + 250 = 260.
  K_Sleep(250);
  EXPECT_EQ(260u, K_timeGetTime());
  EXPECT_EQ(2500000, Counter()) << "250 ms at 10 MHz";
  K_HANDLE thread = K_CreateThread(
      nullptr, 0,
      [](void*) -> K_DWORD {
        K_Sleep(1);
        return 0;
      },
      nullptr, 0, nullptr);
  ASSERT_NE(nullptr, thread);
  ASSERT_EQ(K_WAIT_OBJECT_0, K_WaitForSingleObject(thread, K_INFINITE));
  K_CloseHandle(thread);
  EXPECT_EQ(260u, K_timeGetTime()) << "another thread's sleep leaves the test clock alone";
}

TEST(KernelTimerPeriod, BeginAndEndAreCountedAndChecked) {
  K_TIMECAPS caps;
  EXPECT_EQ(K_TIMERR_NOCANDO, K_timeGetDevCaps(&caps, sizeof caps - 1));
  ASSERT_EQ(K_TIMERR_NOERROR, K_timeGetDevCaps(&caps, sizeof caps));
  EXPECT_EQ(1u, caps.wPeriodMin);
  // The count is measured relative to its starting value, since other code may already hold a
  // period.
  K_UINT before = K_TestGetTimerPeriodCount();
  // Period 0 is refused and not counted.
  EXPECT_EQ(K_TIMERR_NOCANDO, K_timeBeginPeriod(0));
  EXPECT_EQ(K_TIMERR_NOERROR, K_timeBeginPeriod(caps.wPeriodMin));
  EXPECT_EQ(K_TIMERR_NOERROR, K_timeBeginPeriod(caps.wPeriodMin));
  EXPECT_EQ(before + 2, K_TestGetTimerPeriodCount());
  EXPECT_EQ(K_TIMERR_NOERROR, K_timeEndPeriod(caps.wPeriodMin));
  EXPECT_EQ(K_TIMERR_NOERROR, K_timeEndPeriod(caps.wPeriodMin));
  EXPECT_EQ(before, K_TestGetTimerPeriodCount());
  // An unmatched end is checked only when nothing else holds a period; otherwise it would close
  // someone else's begin.
  if (before == 0) {
    EXPECT_EQ(K_TIMERR_NOCANDO, K_timeEndPeriod(caps.wPeriodMin));
  }
}

// Local time in a fixed zone: JST (UTC+9, no summer time).
class KernelLocalTime : public ::testing::Test {
 protected:
  void SetUp() override {
    // POSIX TZ syntax: zone named JST, nine hours ahead of UTC, with no daylight rule.
    setenv("TZ", "JST-9", 1);
    tzset();
  }
  void TearDown() override {
    K_TestRemoveClock();
    unsetenv("TZ");
    tzset();
  }
  static K_FILETIME MakeFileTime(K_ULONGLONG value) {
    // FILETIME holds the low 32 bits first and the high 32 bits second.
    return {static_cast<K_DWORD>(value), static_cast<K_DWORD>(value >> 32)};
  }
};

// 2024-02-29 23:30:15.250 UTC in 100 ns units since 1601.
constexpr K_ULONGLONG leapDayEvening = 133537230152500000ULL;

TEST_F(KernelLocalTime, GetLocalTimeReadsTheFixedWallClockInTheZone) {
  // 23:30:15.250 UTC on 29 February plus nine hours is 08:30:15.250 on 1 March.
  K_TestFixWallClock(leapDayEvening);
  K_SYSTEMTIME local;
  K_GetLocalTime(&local);
  EXPECT_EQ(2024, local.wYear);
  EXPECT_EQ(3, local.wMonth);
  EXPECT_EQ(1, local.wDay);
  EXPECT_EQ(5, local.wDayOfWeek);  // Friday
  EXPECT_EQ(8, local.wHour);
  EXPECT_EQ(30, local.wMinute);
  EXPECT_EQ(15, local.wSecond);
  EXPECT_EQ(250, local.wMilliseconds);
}

TEST_F(KernelLocalTime, FileTimeToSystemTimeTable) {
  struct Case {
    const char* name;
    K_ULONGLONG value;
    bool ok;
    K_WORD year, month, day, dayOfWeek, hour, minute, second, ms;
  };
  // dayOfWeek counts from Sunday as 0: 1 January 1601 is 1 (Monday), the Unix epoch 4 (Thursday);
  // the largest signed 64-bit value converts, while any value with the top bit set fails.
  const Case cases[] = {
      {"origin", 0, true, 1601, 1, 1, 1, 0, 0, 0, 0},
      {"unix epoch", 116444736000000000ULL, true, 1970, 1, 1, 4, 0, 0, 0, 0},
      {"leap day", leapDayEvening, true, 2024, 2, 29, 4, 23, 30, 15, 250},
      {"last valid", 0x7FFFFFFFFFFFFFFFULL, true, 30828, 9, 14, 4, 2, 48, 5, 477},
      {"2^63", 0x8000000000000000ULL, false, 0, 0, 0, 0, 0, 0, 0, 0},
      {"all ones", 0xFFFFFFFFFFFFFFFFULL, false, 0, 0, 0, 0, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    K_FILETIME fileTime = MakeFileTime(c.value);
    K_SYSTEMTIME st{};
    ASSERT_EQ(c.ok ? K_TRUE : K_FALSE, K_FileTimeToSystemTime(&fileTime, &st));
    if (!c.ok) continue;
    EXPECT_EQ(c.year, st.wYear);
    EXPECT_EQ(c.month, st.wMonth);
    EXPECT_EQ(c.day, st.wDay);
    EXPECT_EQ(c.dayOfWeek, st.wDayOfWeek);
    EXPECT_EQ(c.hour, st.wHour);
    EXPECT_EQ(c.minute, st.wMinute);
    EXPECT_EQ(c.second, st.wSecond);
    EXPECT_EQ(c.ms, st.wMilliseconds);
  }
}

TEST_F(KernelLocalTime, FileTimeToLocalFileTimeAddsTheZoneBias) {
  K_FILETIME utc = MakeFileTime(leapDayEvening);
  K_FILETIME local;
  ASSERT_TRUE(K_FileTimeToLocalFileTime(&utc, &local));
  // Rejoins the two halves into the 64-bit count of 100 ns units.
  K_ULONGLONG value = (static_cast<K_ULONGLONG>(local.dwHighDateTime) << 32) | local.dwLowDateTime;
  // Nine hours is 9 × 3600 s × 10,000,000 units per second.
  EXPECT_EQ(leapDayEvening + 9ULL * 3600 * 10000000, value);
  K_FILETIME tooLate = MakeFileTime(0x7FFFFFFFFFFFFFFFULL);
  EXPECT_FALSE(K_FileTimeToLocalFileTime(&tooLate, &local)) << "the local time would leave the valid range";
}

}  // namespace
