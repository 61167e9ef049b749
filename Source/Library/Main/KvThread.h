// Locks and worker threads of the engine.
#pragma once

#include "Platform/Kernel/KKernel.h"

// The engine's lock: a recursive critical section that remembers who took it last.
struct EngineLock {
  K_CRITICAL_SECTION Section;
  char SourceFile[256];  // last locker's source path, cut to 255 characters
  int SourceLine;        // last locker's line
  int ThreadId;          // last locker's thread id
};

int InitializeLock(EngineLock* lock);                                        // 0; source text emptied
int EnterLock(EngineLock* lock, const char* sourceFile, int sourceLine);    // 0; records file, line, thread
int LeaveLock(EngineLock* lock);                                             // 0
int DeleteLock(EngineLock* lock);                                            // 0

#define KV_ENTER_LOCK(lock) EnterLock((lock), __FILE__, __LINE__)

// A worker thread that runs one function. The thread is created suspended, so the function runs only after the
// first ResumeThreadRecord, which therefore returns 1.
struct ThreadRecord;
using ThreadFunction = void (*)(ThreadRecord* record, void* argument);
struct ThreadRecord {
  ThreadFunction Function;  // called with the record and the argument
  void* Argument;           // an integer or a pointer
  int Reserved;
  K_HANDLE Thread;          // NULL while the record holds no thread
  K_DWORD ThreadId;
};

int CreateThreadRecord(ThreadRecord* record, ThreadFunction function, void* argument);  // 0, -1 on failure
// The same in two steps, for a creator of many threads: the first does not wait for the new thread to start (its
// ThreadId stays 0), the second fills ThreadId, waiting for the start if need be. Between them the threads of
// every record start side by side instead of one after another. 0, -1 on failure (the second: without thread).
int CreateThreadRecordWithoutId(ThreadRecord* record, ThreadFunction function, void* argument);
int TakeThreadRecordId(ThreadRecord* record);
int SetThreadPriorityLevel(ThreadRecord* record, int level);  // 0 lowest .. 3 highest; others change nothing; 0
int ResumeThreadRecord(ThreadRecord* record);  // 1 when it had been suspended, 0 when running, -1 without thread
int SuspendCurrentThread();                    // suspends the calling thread until resumed; 0
int SleepMilliseconds(int milliseconds);       // 0
K_DWORD GetThreadRecordId(const ThreadRecord* record);  // the thread's id
int ThreadRecordExists(const ThreadRecord* record);     // 1 when the record holds a thread handle
int CloseThreadHandle(ThreadRecord* record);            // CloseHandle's result; the handle is cleared
