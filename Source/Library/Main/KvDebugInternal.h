// Debug settings of the allocator and options of the log, for tests. The engine never calls these and leaves
// every setting at its default (all 0).
#pragma once

int SetAllocatorLogEveryCall(int on);     // 1: every allocation, reallocation and release writes a block line
int SetAllocatorTotalsEveryCall(int on);  // 1: every call writes the totals line
int SetAllocatorVerifyEveryCall(int on);  // 1: every call verifies every live block
int SetAllocatorTrapSize(int size);       // calls for this many bytes write a block line; < 0: every call

int SetLogNoTimeStamp(int on);    // non-zero: lines start without the millisecond stamp
int SetLogOff(int on);            // non-zero: no log file and no entries
int SetLogDatedFileName(int on);  // non-zero: "Log<year>_<month>_<day>_<hour>_<minute>_<second>.txt"
