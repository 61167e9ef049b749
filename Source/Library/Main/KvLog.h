// The log: "Log.txt" in code page 932, one stamped and indented line per entry, mirrored to the debugger output.
// Every writing call returns -1, so a failing function can return the result of its log call.
#pragma once

#include "Platform/KTypes.h"

int InitializeLog();                                // starts a fresh log file for this run; 0
int ContinueLog();                                  // as InitializeLog, appending to the file that is there; 0
int CreateLogFile();                                // deletes and re-creates the log file; 0
int WriteLogText(const char* text);                 // appends a text (no line end added); -1
int ForwardLogText(const char* text);               // the same as WriteLogText; -1
int WriteLogFormat(const char* format, ...)         // formats, appends "\n" and writes; -1
    __attribute__((format(printf, 1, 2)));
int WriteLogFormatWide(const K_WCHAR* format, ...);  // formats wide text, converts to code page 932; -1
int SetLogDirectory(const char* directory);        // the folder of the log file; -1 (unchanged) when too long
const char* GetLogDirectory();                      // the folder of the log file, "" until it is set
int IncreaseLogIndent();                            // one more tab at each line start; 0
int DecreaseLogIndent();                            // one tab fewer, never below 0; 0
