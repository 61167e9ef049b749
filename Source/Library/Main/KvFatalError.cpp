// The engine's fatal stop: logs the message on a line of its own and ends the process with exit code -1.
//
// Depends on the log and the platform kernel's ExitProcess.
#include "Library/Main/KvFatalError.h"

#include "Library/Main/KvLog.h"
#include "Platform/Kernel/KKernel.h"

void ExitOnFatalError(const char* message) {
  WriteLogText(message);
  WriteLogText("\n");
  K_ExitProcess(static_cast<K_UINT>(-1));
}
