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

// Runs the record's function once the creator has resumed the thread. The thread is created suspended rather
// than suspending itself: a resume that came before a self-suspension would be lost and the thread would sleep
// for ever.
static K_DWORD ThreadStartTrampoline(void* parameter) {
  auto* record = static_cast<ThreadRecord*>(parameter);
  record->Function(record, record->Argument);
  return 0;
}

int CreateThreadRecord(ThreadRecord* record, ThreadFunction function, void* argument) {
  if (CreateThreadRecordWithoutId(record, function, argument) != 0) return -1;
  return TakeThreadRecordId(record);
}

int CreateThreadRecordWithoutId(ThreadRecord* record, ThreadFunction function, void* argument) {
  record->Function = function;
  record->Argument = argument;
  record->ThreadId = 0;
  record->Thread = K_CreateThread(nullptr, 0, ThreadStartTrampoline, record, K_CREATE_SUSPENDED, nullptr);
  return record->Thread != nullptr ? 0 : -1;
}

int TakeThreadRecordId(ThreadRecord* record) {
  if (record->Thread == nullptr) return -1;
  record->ThreadId = K_GetThreadId(record->Thread);
  return 0;
}

int SetThreadPriorityLevel(ThreadRecord* record, int level) {
  static const int priorities[] = {K_THREAD_PRIORITY_LOWEST, K_THREAD_PRIORITY_BELOW_NORMAL,
                                   K_THREAD_PRIORITY_NORMAL, K_THREAD_PRIORITY_HIGHEST};
  if (level < 0 || level > 3) return 0;
  K_SetThreadPriority(record->Thread, priorities[level]);
  return 0;
}

int ResumeThreadRecord(ThreadRecord* record) {
  K_DWORD previous = K_ResumeThread(record->Thread);
  if (previous == static_cast<K_DWORD>(-1)) return -1;  // no thread: not a resume that happened
  return previous != 0 ? 1 : 0;
}

int SuspendCurrentThread() {
  K_SuspendThread(K_GetCurrentThread());
  return 0;
}

int SleepMilliseconds(int milliseconds) {
  K_Sleep(milliseconds < 0 ? 0 : static_cast<K_DWORD>(milliseconds));
  return 0;
}

K_DWORD GetThreadRecordId(const ThreadRecord* record) { return record->ThreadId; }

int ThreadRecordExists(const ThreadRecord* record) { return record->Thread != nullptr ? 1 : 0; }

int CloseThreadHandle(ThreadRecord* record) {
  K_BOOL closed = K_CloseHandle(record->Thread);
  record->Thread = nullptr;
  return closed;
}
