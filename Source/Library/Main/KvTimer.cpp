// The engine's clocks and local date.
//
// Depends on the run-time table (timeGetTime from winmm; without it the clocks read the performance counter), the
// platform kernel (performance counter, local time) and WindowState (whether the performance counter is in use,
// and its frequency).
#include "Library/Main/KvTimer.h"

#include <cstring>

#include "Library/Main/KvWinApi.h"
#include "Library/Main/Windows/KvWindowState.h"
#include "Platform/Kernel/KKernel.h"

namespace {

// The performance counter, which the platform always has, scaled to `unitsPerSecond`: the clock's fall-back when
// winmm or its timeGetTime is missing. 0 when the counter cannot be read.
K_ULONGLONG ReadCounterIn(K_ULONGLONG unitsPerSecond) {
  K_LARGE_INTEGER counter, frequency;
  if (!K_QueryPerformanceFrequency(&frequency) || frequency.QuadPart <= 0 || !K_QueryPerformanceCounter(&counter))
    return 0;
  // 128 bits: counter x units leaves 64 bits after about 30 minutes of a 10 MHz counter.
  const unsigned __int128 product =
      static_cast<unsigned __int128>(static_cast<K_ULONGLONG>(counter.QuadPart)) * unitsPerSecond;
  return static_cast<K_ULONGLONG>(product / static_cast<K_ULONGLONG>(frequency.QuadPart));
}

}  // namespace

int ReadMillisecondTimer() {
  if (WinApi.timeGetTime == nullptr) return static_cast<int>(ReadCounterIn(1000) & 0x7FFFFFFFu);
  return static_cast<int>(WinApi.timeGetTime() & 0x7FFFFFFFu);
}

int ElapsedMilliseconds(int start, int now) {
  // Subtracted as unsigned: any two ints, -1 (no clock) as well, give a defined difference.
  return static_cast<int>((static_cast<unsigned>(now) - static_cast<unsigned>(start)) & 0x7FFFFFFFu);
}

K_ULONGLONG ReadMicrosecondTimer() {
  if (WinState.PerformanceCounterInUse != 0 && WinState.PerformanceFrequency > 0) {
    K_LARGE_INTEGER counter;
    K_QueryPerformanceCounter(&counter);
    // 128 bits: counter x 1000000 leaves 64 bits after about 30 minutes of a 10 MHz counter.
    unsigned __int128 product = static_cast<unsigned __int128>(static_cast<K_ULONGLONG>(counter.QuadPart)) * 1000000u;
    return static_cast<K_ULONGLONG>(product / static_cast<K_ULONGLONG>(WinState.PerformanceFrequency));
  }
  if (WinApi.timeGetTime == nullptr) return ReadCounterIn(1000000);
  // In 64 bits: a 32-bit product would wrap after 71 minutes.
  return static_cast<K_ULONGLONG>(WinApi.timeGetTime()) * 1000u;
}

int ReadLocalDateTime(DateTimeRecord* record) {
  K_SYSTEMTIME now;
  K_GetLocalTime(&now);
  record->Year = now.wYear;
  record->Month = now.wMonth;
  record->Day = now.wDay;
  record->Hour = now.wHour;
  record->Minute = now.wMinute;
  record->Second = now.wSecond;
  return 0;
}

void ConvertFileTimeToDateTime(const K_FILETIME* fileTime, DateTimeRecord* record) {
  K_FILETIME local;
  K_SYSTEMTIME date;
  if (!K_FileTimeToLocalFileTime(fileTime, &local) || !K_FileTimeToSystemTime(&local, &date)) {
    std::memset(record, 0, sizeof *record);
    return;
  }
  record->Year = date.wYear;
  record->Month = date.wMonth;
  record->Day = date.wDay;
  record->Hour = date.wHour;
  record->Minute = date.wMinute;
  record->Second = date.wSecond;
}
