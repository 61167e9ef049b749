// The engine's clocks and local date: milliseconds for timing and the log, microseconds for frame pacing.
#pragma once

#include "Platform/KTypes.h"

// A local date and time, field by field.
struct DateTimeRecord {
  int Year;
  int Month;
  int Day;
  int Hour;
  int Minute;
  int Second;
};

int ReadMillisecondTimer();                 // timeGetTime with the top bit cleared (wraps at 2^31); without winmm
                                            // the performance counter in milliseconds, likewise
int ElapsedMilliseconds(int start, int now);  // now - start on that clock, modulo 2^31: its wrap is no jump
K_ULONGLONG ReadMicrosecondTimer();         // exact for any counter value; the counter also without winmm
int ReadLocalDateTime(DateTimeRecord* record);  // the local date and time now; 0
// A file time as a local date; a file time the conversion refuses gives a record of zeros.
void ConvertFileTimeToDateTime(const K_FILETIME* fileTime, DateTimeRecord* record);
