// Locks and worker threads of the engine.
//
// Depends on the platform kernel (critical sections, threads).
#include "Library/Main/KvThread.h"

#include <cstring>

int InitializeLock(EngineLock* lock) {
  K_InitializeCriticalSection(&lock->Section);
  lock->SourceFile[0] = '\0';
  lock->SourceLine = 0;
  lock->ThreadId = 0;
  return 0;
}

int EnterLock(EngineLock* lock, const char* sourceFile, int sourceLine) {
  K_EnterCriticalSection(&lock->Section);
  // Recorded after entering, while the lock is held.
  std::size_t length = sourceFile == nullptr ? 0 : strnlen(sourceFile, sizeof lock->SourceFile - 1);
  if (length != 0) std::memcpy(lock->SourceFile, sourceFile, length);
  lock->SourceFile[length] = '\0';
  lock->SourceLine = sourceLine;
  lock->ThreadId = static_cast<int>(K_GetCurrentThreadId());
  return 0;
}

int LeaveLock(EngineLock* lock) {
  K_LeaveCriticalSection(&lock->Section);
  return 0;
}

int DeleteLock(EngineLock* lock) {
  K_DeleteCriticalSection(&lock->Section);
  return 0;
}
