// The engine's fatal stop: logs the message on a line of its own, ends the engine and ends the process with exit
// code -1. The API lock lives for the whole process, so nothing of it is closed here.
//
// Depends on the log, engine shut-down and the platform kernel's ExitProcess.
#include "Library/Main/KvFatalError.h"

#include "Library/Main/KvLog.h"
#include "Library/Main/Windows/KvWindow.h"
#include "Platform/Kernel/KKernel.h"

namespace {
// A fatal error met while the engine is being ended here ends the process without a second shut-down.
int endingEngine = 0;
}  // namespace

void ExitOnFatalError(const char* message) {
  WriteLogText(message);
  WriteLogText("\n");
  // The engine is ended only on the thread that runs it: from a loader thread the shut-down would wait for that
  // very thread to stop, so there the process ends without it.
  const bool mainThread = WinState.MainThreadId == 0 || K_GetCurrentThreadId() == WinState.MainThreadId;
  if (endingEngine == 0 && mainThread) {
    endingEngine = 1;
    TerminateEngineNoLock();
  }
  K_ExitProcess(static_cast<K_UINT>(-1));
}
