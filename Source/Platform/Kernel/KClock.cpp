// Clocks and local time. One monotonic source (CLOCK_MONOTONIC) feeds timeGetTime and the performance counter;
// the wall clock is CLOCK_REALTIME shown in the TZ time zone. The settable test clock replaces both.
#include <errno.h>
#include <sched.h>
#include <time.h>

#include <atomic>
#include <mutex>
#include <utility>
#include <vector>

#include "Platform/Kernel/KKernel.h"
#include "Platform/Kernel/KKernelInternal.h"
#include "Platform/Kernel/KKernelTest.h"

namespace {

// The real performance counter is the monotonic clock in 100 ns steps (nanoseconds / 100), so one
// second is 10,000,000 counts.
constexpr K_LONGLONG realCounterFrequency = 10000000;             // 100 ns counts, as the file times
constexpr K_ULONGLONG fileTimeUnixEpoch = 116444736000000000ULL;  // 1970-01-01 in 100 ns units since 1601
constexpr K_ULONGLONG fileTimeUnitsPerSecond = 10000000;
// These bounds serve only for argument checks: the period functions change no clock resolution and
// only move timerPeriodCount.
constexpr K_UINT timerPeriodMin = 1;
constexpr K_UINT timerPeriodMax = 1000000;

// Every field is read and written under Mutex; the atomic testClockInstalled is checked first so
// that the real-clock path never takes the lock.
struct TestClockState {
  std::mutex Mutex;
  K_DWORD Owner = 0;  // the installing thread
  K_DWORD Milliseconds = 0;
  K_LONGLONG Counter = 0;
  K_LONGLONG Frequency = realCounterFrequency;
  K_LONGLONG CounterRemainder = 0;  // thousandths of a count left over by advances, so that they stay exact
  K_LONGLONG MillisecondRemainder = 0;  // counts x 1000 not yet turned into milliseconds by blank waits
  // Added after each K_timeGetTime read, as CounterStep is after each K_QueryPerformanceCounter
  // read, so repeated reads move forward without explicit advances.
  K_DWORD MillisecondStep = 0;
  K_LONGLONG CounterStep = 0;
  bool WallFixed = false;
  K_ULONGLONG WallFileTime = 0;
};
TestClockState testClock;
std::atomic<bool> testClockInstalled{false};
std::atomic<bool> wallClockFixed{false};
std::atomic<K_UINT> timerPeriodCount{0};

// The watchers of the settable clock, called under their own lock (so that a removal waits for a call under way).
std::mutex watcherLock;
std::vector<std::pair<KClockWatcher, void*>> watchers;

// Every caller releases testClock.Mutex first, so a watcher may read the clock. A watcher must not
// add or remove watchers itself, because watcherLock is a plain std::mutex held during the call.
void TellWatchers() {
  std::lock_guard<std::mutex> guard(watcherLock);
  for (const auto& watcher : watchers) watcher.first(watcher.second);
}

K_ULONGLONG ReadMonotonicNanoseconds() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<K_ULONGLONG>(now.tv_sec) * 1000000000ULL + static_cast<K_ULONGLONG>(now.tv_nsec);
}

// Caller holds testClock.Mutex. Counts owed are kept in thousandths, so nothing is lost: at
// Frequency 1,000,003 each 1 ms adds 1,000 counts plus 3 to CounterRemainder, and 1,000 such
// advances add exactly 1,000,003.
void AdvanceLocked(K_DWORD milliseconds) {
  testClock.Milliseconds += milliseconds;  // wraps as the real value does
  __int128 thousandths = static_cast<__int128>(milliseconds) * testClock.Frequency + testClock.CounterRemainder;
  testClock.Counter += static_cast<K_LONGLONG>(thousandths / 1000);
  testClock.CounterRemainder = static_cast<K_LONGLONG>(thousandths % 1000);
}

// Days since 1970-01-01 to a civil date (proleptic Gregorian).
void CivilFromDays(K_LONGLONG days, K_LONGLONG* year, unsigned* month, unsigned* day) {
  // Worked case, days 0: era 4, dayOfEra 135080, yearOfEra 369, dayOfYear 306 and monthIndex 10
  // give day 1, month 1 and year 369 + 1600 + 1 = 1970. monthIndex counts from March, which is why
  // January and February add one to the year.
  days += 719468;
  // Floor division: C++ division truncates toward zero, so a negative day count is shifted down
  // first to land in the era before.
  K_LONGLONG era = (days >= 0 ? days : days - 146096) / 146097;
  unsigned dayOfEra = static_cast<unsigned>(days - era * 146097);
  unsigned yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  unsigned dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  unsigned monthIndex = (5 * dayOfYear + 2) / 153;
  *day = dayOfYear - (153 * monthIndex + 2) / 5 + 1;
  *month = monthIndex < 10 ? monthIndex + 3 : monthIndex - 9;
  *year = static_cast<K_LONGLONG>(yearOfEra) + era * 400 + (*month <= 2 ? 1 : 0);
}

// Whole seconds since 1970 (rounded down, also before 1970) and the 100 ns units left over.
time_t UnixSecondsFromFileTime(K_ULONGLONG fileTime, K_ULONGLONG* remainder) {
  // For file times before 1970 the unsigned subtraction wraps and the cast makes it negative, and
  // the fix-up then floors it. For example, 5 units before 1970 gives seconds -1 and remainder
  // 9,999,995.
  K_LONGLONG sinceUnixEpoch = static_cast<K_LONGLONG>(fileTime - fileTimeUnixEpoch);
  K_LONGLONG units = static_cast<K_LONGLONG>(fileTimeUnitsPerSecond);
  K_LONGLONG seconds = sinceUnixEpoch / units;
  K_LONGLONG left = sinceUnixEpoch % units;
  if (left < 0) {
    left += units;
    --seconds;
  }
  if (remainder != nullptr) *remainder = static_cast<K_ULONGLONG>(left);
  return static_cast<time_t>(seconds);
}

// Seconds east of UTC of the TZ zone at the current wall-clock moment.
long CurrentLocalBiasSeconds() {
  time_t seconds = UnixSecondsFromFileTime(KReadWallClockFileTime(), nullptr);
  tm local;
  // tm_gmtoff is the zone's offset at this moment; a failed conversion gives a bias of 0.
  if (localtime_r(&seconds, &local) == nullptr) return 0;
  return local.tm_gmtoff;
}

}  // namespace

// Moves the test clock only when it is installed and the caller is the thread that installed it;
// otherwise it returns false with the clock untouched.
bool KAdvanceTestClockForSleep(K_DWORD milliseconds) {
  if (!testClockInstalled.load(std::memory_order_acquire)) return false;
  {
    std::lock_guard<std::mutex> guard(testClock.Mutex);
    if (testClock.Owner != K_GetCurrentThreadId()) return false;
    AdvanceLocked(milliseconds);
  }
  TellWatchers();
  return true;
}

void KAddClockWatcher(KClockWatcher watcher, void* user) {
  std::lock_guard<std::mutex> guard(watcherLock);
  watchers.emplace_back(watcher, user);
}

// Removes only the first pair matching both the function and the user pointer, and ignores an
// absent pair, so repeated adds need one removal each.
void KRemoveClockWatcher(KClockWatcher watcher, void* user) {
  std::lock_guard<std::mutex> guard(watcherLock);
  for (auto it = watchers.begin(); it != watchers.end(); ++it) {
    if (it->first == watcher && it->second == user) {
      watchers.erase(it);
      return;
    }
  }
}

namespace {

constexpr K_LONGLONG kBlanksPerSecond = 60;

// The first blank after `counter` on a clock of `frequency` counts per second, as a counter value: blank k lies
// at k x frequency / 60 counts, rounded up so that the counter has reached it.
K_LONGLONG NextBlankCounter(K_LONGLONG counter, K_LONGLONG frequency) {
  // Worked case at 10,000,000 counts a second: counter 0 gives k 1 and target (10,000,000 + 59) /
  // 60 = 166,667. Counter 166,667 already sits on blank 1, so k is 2 and the wait goes on to the
  // next blank.
  __int128 k = static_cast<__int128>(counter) * kBlanksPerSecond / frequency + 1;
  return static_cast<K_LONGLONG>((k * frequency + kBlanksPerSecond - 1) / kBlanksPerSecond);
}

void SleepNanoseconds(K_ULONGLONG nanoseconds) {
  timespec span{static_cast<time_t>(nanoseconds / 1000000000ULL), static_cast<long>(nanoseconds % 1000000000ULL)};
  // nanosleep writes the time left back into span, so a wait cut short by a signal resumes with
  // the rest; any other error ends the wait.
  while (nanosleep(&span, &span) != 0 && errno == EINTR) {
  }
}

}  // namespace

// Under the test clock the installing thread never sleeps: it jumps the counter to the blank and
// wakes the watchers. Any other thread sleeps in real time for the counts left at the test
// frequency and leaves the clock unchanged.
void KWaitForNextVerticalBlank() {
  if (testClockInstalled.load(std::memory_order_acquire)) {
    K_ULONGLONG realWait = 0;
    {
      std::lock_guard<std::mutex> guard(testClock.Mutex);
      if (testClock.Frequency <= 0) return;
      K_LONGLONG target = NextBlankCounter(testClock.Counter, testClock.Frequency);
      K_LONGLONG delta = target - testClock.Counter;
      if (testClock.Owner != K_GetCurrentThreadId()) {
        realWait = static_cast<K_ULONGLONG>(static_cast<__int128>(delta) * 1000000000 / testClock.Frequency);
      } else {
        testClock.Counter = target;
        // The counter now sits exactly on the blank, so the fraction left by earlier advances is
        // dropped.
        testClock.CounterRemainder = 0;
        // The counts moved become milliseconds, with the rest carried. At 10,000,000 a second each
        // blank is 166,667 counts, giving 16, 17 and 17 ms over three blanks (50 in all), with
        // 1,000 left in MillisecondRemainder.
        __int128 thousandths = static_cast<__int128>(delta) * 1000 + testClock.MillisecondRemainder;
        testClock.Milliseconds += static_cast<K_DWORD>(thousandths / testClock.Frequency);
        testClock.MillisecondRemainder = static_cast<K_LONGLONG>(thousandths % testClock.Frequency);
      }
    }
    if (realWait == 0)
      TellWatchers();  // the installing thread moved the clock
    else
      SleepNanoseconds(realWait);
    return;
  }
  // The real counter counts 100 ns: the blank is a moment of the monotonic clock.
  K_ULONGLONG now = ReadMonotonicNanoseconds();
  K_ULONGLONG target = static_cast<K_ULONGLONG>(NextBlankCounter(static_cast<K_LONGLONG>(now / 100),
                                                                 realCounterFrequency)) * 100;
  timespec at{static_cast<time_t>(target / 1000000000ULL), static_cast<long>(target % 1000000000ULL)};
  // clock_nanosleep returns the error number rather than setting errno, and with an absolute
  // deadline a retry after a signal waits for the same moment without drift.
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
  }
}

long long KCurrentVerticalBlank() {
  K_LONGLONG counter, frequency;
  if (testClockInstalled.load(std::memory_order_acquire)) {
    std::lock_guard<std::mutex> guard(testClock.Mutex);
    counter = testClock.Counter;
    frequency = testClock.Frequency;
    if (frequency <= 0) return 0;
  } else {
    counter = static_cast<K_LONGLONG>(ReadMonotonicNanoseconds() / 100);
    frequency = realCounterFrequency;
  }
  // The blank index is floor(counter x 60 / frequency), so 10,000,000 counts at 10,000,000 a
  // second is blank 60.
  return static_cast<long long>(static_cast<__int128>(counter) * kBlanksPerSecond / frequency);
}

K_ULONGLONG KReadWallClockFileTime() {
  // The atomic flag skips the lock when no wall time is fixed; WallFixed is checked again under
  // the lock, since a release may land between the two.
  if (wallClockFixed.load(std::memory_order_acquire)) {
    std::lock_guard<std::mutex> guard(testClock.Mutex);
    if (testClock.WallFixed) return testClock.WallFileTime;
  }
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  // Unix time is shifted to the 1601 epoch, so tv_sec 0 gives fileTimeUnixEpoch.
  return fileTimeUnixEpoch + static_cast<K_ULONGLONG>(now.tv_sec) * fileTimeUnitsPerSecond +
         static_cast<K_ULONGLONG>(now.tv_nsec) / 100;
}

K_DWORD K_timeGetTime() {
  if (testClockInstalled.load(std::memory_order_acquire)) {
    std::lock_guard<std::mutex> guard(testClock.Mutex);
    // The value is returned before the step is added, so the first read after an install gives 0.
    K_DWORD value = testClock.Milliseconds;
    testClock.Milliseconds += testClock.MillisecondStep;
    return value;
  }
  return static_cast<K_DWORD>(ReadMonotonicNanoseconds() / 1000000);
}

K_MMRESULT K_timeGetDevCaps(K_TIMECAPS* caps, K_UINT size) {
  if (caps == nullptr || size != sizeof(K_TIMECAPS)) return K_TIMERR_NOCANDO;
  caps->wPeriodMin = timerPeriodMin;
  caps->wPeriodMax = timerPeriodMax;
  return K_TIMERR_NOERROR;
}

K_MMRESULT K_timeBeginPeriod(K_UINT period) {
  if (period < timerPeriodMin || period > timerPeriodMax) return K_TIMERR_NOCANDO;
  timerPeriodCount.fetch_add(1);
  return K_TIMERR_NOERROR;
}

K_MMRESULT K_timeEndPeriod(K_UINT period) {
  if (period < timerPeriodMin || period > timerPeriodMax) return K_TIMERR_NOCANDO;
  // Decrements only from above zero, so an unmatched end fails. compare_exchange_weak reloads
  // count whenever another thread changed it first.
  K_UINT count = timerPeriodCount.load();
  do {
    if (count == 0) return K_TIMERR_NOCANDO;
  } while (!timerPeriodCount.compare_exchange_weak(count, count - 1));
  return K_TIMERR_NOERROR;
}

K_BOOL K_QueryPerformanceFrequency(K_LARGE_INTEGER* frequency) {
  if (frequency == nullptr) {
    K_SetLastError(K_ERROR_INVALID_PARAMETER);
    return K_FALSE;
  }
  K_LONGLONG value = realCounterFrequency;
  if (testClockInstalled.load(std::memory_order_acquire)) {
    std::lock_guard<std::mutex> guard(testClock.Mutex);
    value = testClock.Frequency;
  }
  // QuadPart is written even when the call fails, so a test frequency of 0 leaves 0 there.
  frequency->QuadPart = value;
  if (value == 0) {
    K_SetLastError(K_ERROR_NOT_SUPPORTED);
    return K_FALSE;
  }
  return K_TRUE;
}

K_BOOL K_QueryPerformanceCounter(K_LARGE_INTEGER* counter) {
  if (counter == nullptr) {
    K_SetLastError(K_ERROR_INVALID_PARAMETER);
    return K_FALSE;
  }
  if (testClockInstalled.load(std::memory_order_acquire)) {
    std::lock_guard<std::mutex> guard(testClock.Mutex);
    counter->QuadPart = testClock.Counter;
    testClock.Counter += testClock.CounterStep;
    return K_TRUE;
  }
  counter->QuadPart = static_cast<K_LONGLONG>(ReadMonotonicNanoseconds() / 100);
  return K_TRUE;
}

void K_GetLocalTime(K_SYSTEMTIME* localTime) {
  if (localTime == nullptr) return;
  K_ULONGLONG remainder = 0;
  time_t seconds = UnixSecondsFromFileTime(KReadWallClockFileTime(), &remainder);
  tm local{};
  localtime_r(&seconds, &local);
  localTime->wYear = static_cast<K_WORD>(local.tm_year + 1900);
  localTime->wMonth = static_cast<K_WORD>(local.tm_mon + 1);
  localTime->wDayOfWeek = static_cast<K_WORD>(local.tm_wday);
  localTime->wDay = static_cast<K_WORD>(local.tm_mday);
  localTime->wHour = static_cast<K_WORD>(local.tm_hour);
  localTime->wMinute = static_cast<K_WORD>(local.tm_min);
  localTime->wSecond = static_cast<K_WORD>(local.tm_sec);
  // The remainder is in 100 ns units, so dividing by 10,000 gives milliseconds: 9,999,995 gives
  // 999.
  localTime->wMilliseconds = static_cast<K_WORD>(remainder / 10000);
}

K_BOOL K_FileTimeToLocalFileTime(const K_FILETIME* fileTime, K_FILETIME* localFileTime) {
  if (fileTime == nullptr || localFileTime == nullptr) {
    K_SetLastError(K_ERROR_INVALID_PARAMETER);
    return K_FALSE;
  }
  K_ULONGLONG utc = (static_cast<K_ULONGLONG>(fileTime->dwHighDateTime) << 32) | fileTime->dwLowDateTime;
  // The bias is that of the current moment, applied to whatever moment fileTime holds; one hour
  // east is 36,000,000,000 units. The check rejects an input of 2^63 or more, a westward shift
  // below 0, and an eastward one reaching 2^63.
  K_LONGLONG bias = static_cast<K_LONGLONG>(CurrentLocalBiasSeconds()) * static_cast<K_LONGLONG>(fileTimeUnitsPerSecond);
  // Local file times stay within the signed range, as every other file time.
  if (utc >= (1ULL << 63) || (bias < 0 && utc < static_cast<K_ULONGLONG>(-bias)) ||
      (bias > 0 && utc >= (1ULL << 63) - static_cast<K_ULONGLONG>(bias))) {
    K_SetLastError(K_ERROR_INVALID_PARAMETER);
    return K_FALSE;
  }
  K_ULONGLONG local = utc + static_cast<K_ULONGLONG>(bias);
  localFileTime->dwLowDateTime = static_cast<K_DWORD>(local);
  localFileTime->dwHighDateTime = static_cast<K_DWORD>(local >> 32);
  return K_TRUE;
}

K_BOOL K_FileTimeToSystemTime(const K_FILETIME* fileTime, K_SYSTEMTIME* systemTime) {
  if (fileTime == nullptr || systemTime == nullptr) {
    K_SetLastError(K_ERROR_INVALID_PARAMETER);
    return K_FALSE;
  }
  K_ULONGLONG value = (static_cast<K_ULONGLONG>(fileTime->dwHighDateTime) << 32) | fileTime->dwLowDateTime;
  if (value >= (1ULL << 63)) {
    K_SetLastError(K_ERROR_INVALID_PARAMETER);
    return K_FALSE;
  }
  constexpr K_ULONGLONG unitsPerDay = 86400ULL * fileTimeUnitsPerSecond;
  constexpr K_LONGLONG daysFrom1601To1970 = 134774;
  // Worked case: the value fileTimeUnixEpoch is 134,774 whole days with 0 left over, so
  // CivilFromDays gets 0 (1970-01-01) and wDayOfWeek is 134,775 % 7 = 4.
  K_LONGLONG days = static_cast<K_LONGLONG>(value / unitsPerDay);
  K_ULONGLONG inDay = value % unitsPerDay;
  K_LONGLONG year;
  unsigned month, day;
  CivilFromDays(days - daysFrom1601To1970, &year, &month, &day);
  systemTime->wYear = static_cast<K_WORD>(year);
  systemTime->wMonth = static_cast<K_WORD>(month);
  systemTime->wDay = static_cast<K_WORD>(day);
  systemTime->wDayOfWeek = static_cast<K_WORD>((days + 1) % 7);  // 1601-01-01 was a Monday
  systemTime->wHour = static_cast<K_WORD>(inDay / (3600 * fileTimeUnitsPerSecond));
  systemTime->wMinute = static_cast<K_WORD>(inDay / (60 * fileTimeUnitsPerSecond) % 60);
  systemTime->wSecond = static_cast<K_WORD>(inDay / fileTimeUnitsPerSecond % 60);
  systemTime->wMilliseconds = static_cast<K_WORD>(inDay % fileTimeUnitsPerSecond / 10000);
  return K_TRUE;
}

void K_TestInstallClock() {
  {
    std::lock_guard<std::mutex> guard(testClock.Mutex);
    testClock.Owner = K_GetCurrentThreadId();
    testClock.Milliseconds = 0;
    testClock.Counter = 0;
    testClock.Frequency = realCounterFrequency;
    testClock.CounterRemainder = 0;
    testClock.MillisecondRemainder = 0;
    testClock.MillisecondStep = 0;
    testClock.CounterStep = 0;
    // Stored under the lock, so a reader that sees true and then takes the lock finds the reset
    // values.
    testClockInstalled.store(true, std::memory_order_release);
  }
  TellWatchers();
}

// Also releases any fixed wall clock; the other fields keep their values until the next install
// resets them.
void K_TestRemoveClock() {
  {
    std::lock_guard<std::mutex> guard(testClock.Mutex);
    testClockInstalled.store(false, std::memory_order_release);
    wallClockFixed.store(false, std::memory_order_release);
    testClock.WallFixed = false;
    testClock.Owner = 0;
  }
  TellWatchers();
}

bool K_TestIsClockInstalled() { return testClockInstalled.load(std::memory_order_acquire); }

void K_TestSetClockMilliseconds(K_DWORD milliseconds) {
  {
    std::lock_guard<std::mutex> guard(testClock.Mutex);
    testClock.Milliseconds = milliseconds;
  }
  TellWatchers();
}

// Unlike the millisecond setter and K_TestAdvanceClock, this setter and the next one do not tell
// the watchers.
void K_TestSetPerformanceCounter(K_LONGLONG counter) {
  std::lock_guard<std::mutex> guard(testClock.Mutex);
  testClock.Counter = counter;
  testClock.CounterRemainder = 0;
}

// A frequency of 0 makes K_QueryPerformanceFrequency fail, and any frequency of 0 or less makes
// the vertical-blank functions return at once or report blank 0.
void K_TestSetPerformanceFrequency(K_LONGLONG frequency) {
  std::lock_guard<std::mutex> guard(testClock.Mutex);
  testClock.Frequency = frequency;
  testClock.CounterRemainder = 0;
}

void K_TestAdvanceClock(K_DWORD milliseconds) {
  {
    std::lock_guard<std::mutex> guard(testClock.Mutex);
    AdvanceLocked(milliseconds);
  }
  TellWatchers();
}

void K_TestSetClockReadSteps(K_DWORD millisecondStep, K_LONGLONG counterStep) {
  std::lock_guard<std::mutex> guard(testClock.Mutex);
  testClock.MillisecondStep = millisecondStep;
  testClock.CounterStep = counterStep;
}

// Works whether or not the test clock is installed; the time holds for KReadWallClockFileTime, and
// so for local time, until it is released or the test clock is removed.
void K_TestFixWallClock(K_ULONGLONG utcFileTime) {
  std::lock_guard<std::mutex> guard(testClock.Mutex);
  testClock.WallFixed = true;
  testClock.WallFileTime = utcFileTime;
  wallClockFixed.store(true, std::memory_order_release);
}

void K_TestReleaseWallClock() {
  std::lock_guard<std::mutex> guard(testClock.Mutex);
  testClock.WallFixed = false;
  wallClockFixed.store(false, std::memory_order_release);
}

K_UINT K_TestGetTimerPeriodCount() { return timerPeriodCount.load(); }
