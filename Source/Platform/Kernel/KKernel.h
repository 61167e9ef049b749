// Kernel family of the platform layer: threads, synchronisation, heap, clocks, system information.
// Windows semantics as the engine relies on them, over POSIX and pthreads.
#pragma once

#include "Platform/KTypes.h"

// Critical sections: recursive, owned by one thread at a time.
struct K_CRITICAL_SECTION {
  void* Implementation;  // the layer's own lock record, made by K_InitializeCriticalSection
};

void K_InitializeCriticalSection(K_CRITICAL_SECTION* section);
void K_EnterCriticalSection(K_CRITICAL_SECTION* section);
K_BOOL K_TryEnterCriticalSection(K_CRITICAL_SECTION* section);
void K_LeaveCriticalSection(K_CRITICAL_SECTION* section);
void K_DeleteCriticalSection(K_CRITICAL_SECTION* section);

K_DWORD K_GetCurrentThreadId();
