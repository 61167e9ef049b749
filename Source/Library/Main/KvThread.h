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
