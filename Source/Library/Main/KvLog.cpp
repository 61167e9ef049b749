// Placeholder until the log lands: entries are dropped, as before the log is started.
#include "Library/Main/KvLog.h"

int InitializeLog() { return 0; }
int CreateLogFile() { return 0; }
int WriteLogText(const char*) { return -1; }
int ForwardLogText(const char*) { return -1; }
int WriteLogFormat(const char*, ...) { return -1; }
int WriteLogFormatWide(const K_WCHAR*, ...) { return -1; }
int IncreaseLogIndent() { return 0; }
int DecreaseLogIndent() { return 0; }
