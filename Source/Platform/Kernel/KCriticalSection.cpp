// Recursive critical sections over pthread mutexes.
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <new>

#include "Platform/Kernel/KKernel.h"

void K_InitializeCriticalSection(K_CRITICAL_SECTION* section) {
  pthread_mutexattr_t attributes;
  pthread_mutexattr_init(&attributes);
  pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
  auto* mutex = new (std::nothrow) pthread_mutex_t;
  if (mutex == nullptr) std::abort();  // as on Windows, a section that cannot be made ends the process
  pthread_mutex_init(mutex, &attributes);
  pthread_mutexattr_destroy(&attributes);
  section->Implementation = mutex;
}

void K_EnterCriticalSection(K_CRITICAL_SECTION* section) {
  pthread_mutex_lock(static_cast<pthread_mutex_t*>(section->Implementation));
}

K_BOOL K_TryEnterCriticalSection(K_CRITICAL_SECTION* section) {
  return pthread_mutex_trylock(static_cast<pthread_mutex_t*>(section->Implementation)) == 0 ? K_TRUE : K_FALSE;
}

void K_LeaveCriticalSection(K_CRITICAL_SECTION* section) {
  pthread_mutex_unlock(static_cast<pthread_mutex_t*>(section->Implementation));
}

void K_DeleteCriticalSection(K_CRITICAL_SECTION* section) {
  auto* mutex = static_cast<pthread_mutex_t*>(section->Implementation);
  if (mutex == nullptr) return;
  pthread_mutex_destroy(mutex);
  delete mutex;
  section->Implementation = nullptr;
}

// Asked on every engine lock: the id is read from the system once per thread, not by a system call each time.
K_DWORD K_GetCurrentThreadId() {
  thread_local const K_DWORD id = static_cast<K_DWORD>(syscall(SYS_gettid));
  return id;
}
