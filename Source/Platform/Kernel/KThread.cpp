// Threads, events, waits, Sleep and the last error, over pthreads.
//
// A thread of the layer is a handle object that the running thread also holds, so it outlives a CloseHandle
// made while it runs. Its suspend count works as Windows' does for the one case the layer allows: a thread
// created suspended waits before its start function until the count reaches 0, and a thread may suspend itself.
// Threads the layer did not create (the main thread) get an object of their own on first use of the pseudo
// handle, so priorities and exit codes work there too.
#include <pthread.h>
#include <sched.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <thread>

#include "Platform/Kernel/KHandleTable.h"
#include "Platform/Kernel/KKernel.h"
#include "Platform/Kernel/KKernelInternal.h"

namespace {

struct ThreadObject : KHandleObject {
  ThreadObject() : KHandleObject(KHandleKind::Thread) {}
  std::mutex Mutex;
  std::condition_variable Changed;
  K_LPTHREAD_START_ROUTINE Start = nullptr;
  void* Parameter = nullptr;
  K_DWORD Id = 0;
  bool IdKnown = false;
  K_DWORD SuspendCount = 0;
  bool Ended = false;
  K_DWORD ExitCode = K_STILL_ACTIVE;
  K_DWORD PendingExitCode = 0;  // what K_ExitThread asked for
  int Priority = K_THREAD_PRIORITY_NORMAL;
};

struct EventObject : KHandleObject {
  EventObject() : KHandleObject(KHandleKind::Event) {}
  std::mutex Mutex;
  std::condition_variable Changed;
  bool ManualReset = true;
  bool Signalled = false;
};

// The calling thread's object: set at start for the layer's own threads, made on first use for the others.
thread_local std::shared_ptr<ThreadObject> currentThread;
thread_local K_DWORD lastError = 0;

const K_HANDLE currentThreadPseudoHandle = reinterpret_cast<K_HANDLE>(static_cast<std::intptr_t>(-2));

std::shared_ptr<ThreadObject> CurrentThreadObject() {
  if (!currentThread) {
    currentThread = KMakeHandleObject<ThreadObject>();
    if (currentThread) {
      currentThread->Id = K_GetCurrentThreadId();
      currentThread->IdKnown = true;
    }
  }
  return currentThread;
}

// The thread object behind a handle or the pseudo handle; NULL with the last error set.
std::shared_ptr<ThreadObject> FindThread(K_HANDLE handle) {
  if (handle == currentThreadPseudoHandle) {
    std::shared_ptr<ThreadObject> self = CurrentThreadObject();
    if (!self) K_SetLastError(K_ERROR_NOT_ENOUGH_MEMORY);
    return self;
  }
  return KFindHandleAs<ThreadObject>(handle, KHandleKind::Thread);
}

// Marks the thread ended when its start routine returns or K_ExitThread unwinds it.
struct ThreadEndMarker {
  ThreadObject* Thread;
  K_DWORD* ExitCode;
  ~ThreadEndMarker() {
    std::lock_guard<std::mutex> guard(Thread->Mutex);
    Thread->Ended = true;
    Thread->ExitCode = *ExitCode;
    Thread->Changed.notify_all();
  }
};

void* RunThread(void* argument) {
  // The creator handed over one reference; this thread keeps the object alive until it ends.
  std::shared_ptr<ThreadObject> self(std::move(*static_cast<std::shared_ptr<ThreadObject>*>(argument)));
  delete static_cast<std::shared_ptr<ThreadObject>*>(argument);
  currentThread = self;
  K_DWORD exitCode = 0;
  {
    std::unique_lock<std::mutex> lock(self->Mutex);
    self->Id = K_GetCurrentThreadId();
    self->IdKnown = true;
    self->Changed.notify_all();
    self->Changed.wait(lock, [&] { return self->SuspendCount == 0; });
  }
  {
    ThreadEndMarker marker{self.get(), &exitCode};
    try {
      exitCode = self->Start(self->Parameter);
    } catch (...) {
      // K_ExitThread unwinds through here; the marker records its code.
      exitCode = self->PendingExitCode;
      throw;
    }
  }
  currentThread.reset();
  return nullptr;
}

}  // namespace

K_DWORD K_GetLastError() { return lastError; }

void K_SetLastError(K_DWORD errorCode) { lastError = errorCode; }

K_HANDLE K_CreateThread(K_SECURITY_ATTRIBUTES*, K_SIZE_T, K_LPTHREAD_START_ROUTINE start, void* parameter,
                        K_DWORD creationFlags, K_DWORD* threadId) {
  if (start == nullptr) {
    K_SetLastError(K_ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::shared_ptr<ThreadObject> thread = KMakeHandleObject<ThreadObject>();
  auto* handOver = new (std::nothrow) std::shared_ptr<ThreadObject>(thread);
  if (!thread || handOver == nullptr) {
    delete handOver;
    K_SetLastError(K_ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  thread->Start = start;
  thread->Parameter = parameter;
  thread->SuspendCount = (creationFlags & K_CREATE_SUSPENDED) != 0 ? 1 : 0;
  K_HANDLE handle = KRegisterHandle(thread);
  if (handle == nullptr) {
    delete handOver;
    return nullptr;
  }
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  pthread_t native;
  int failed = pthread_create(&native, &attributes, RunThread, handOver);
  pthread_attr_destroy(&attributes);
  if (failed != 0) {
    delete handOver;
    KCloseHandle(handle);
    K_SetLastError(K_ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  // The id is known only once the new thread runs: a creator that does not ask for it does not wait for that.
  if (threadId != nullptr) *threadId = K_GetThreadId(handle);
  return handle;
}

K_DWORD K_GetThreadId(K_HANDLE handle) {
  std::shared_ptr<ThreadObject> thread = FindThread(handle);
  if (!thread) return 0;
  std::unique_lock<std::mutex> lock(thread->Mutex);
  thread->Changed.wait(lock, [&] { return thread->IdKnown; });
  return thread->Id;
}

K_HANDLE K_GetCurrentThread() { return currentThreadPseudoHandle; }

K_DWORD K_ResumeThread(K_HANDLE handle) {
  std::shared_ptr<ThreadObject> thread = FindThread(handle);
  if (!thread) return static_cast<K_DWORD>(-1);
  std::lock_guard<std::mutex> guard(thread->Mutex);
  K_DWORD previous = thread->SuspendCount;
  if (previous > 0 && --thread->SuspendCount == 0) thread->Changed.notify_all();
  return previous;
}

K_DWORD K_SuspendThread(K_HANDLE handle) {
  std::shared_ptr<ThreadObject> thread = FindThread(handle);
  if (!thread) return static_cast<K_DWORD>(-1);
  std::shared_ptr<ThreadObject> self = CurrentThreadObject();
  if (thread != self) {
    // Stopping another thread at an arbitrary point cannot be done safely with pthreads.
    K_SetLastError(K_ERROR_NOT_SUPPORTED);
    return static_cast<K_DWORD>(-1);
  }
  std::unique_lock<std::mutex> lock(thread->Mutex);
  K_DWORD previous = thread->SuspendCount++;
  thread->Changed.wait(lock, [&] { return thread->SuspendCount == 0; });
  return previous;
}

K_BOOL K_SetThreadPriority(K_HANDLE handle, int priority) {
  switch (priority) {
    case K_THREAD_PRIORITY_IDLE:
    case K_THREAD_PRIORITY_LOWEST:
    case K_THREAD_PRIORITY_BELOW_NORMAL:
    case K_THREAD_PRIORITY_NORMAL:
    case K_THREAD_PRIORITY_ABOVE_NORMAL:
    case K_THREAD_PRIORITY_HIGHEST:
    case K_THREAD_PRIORITY_TIME_CRITICAL:
      break;
    default:
      K_SetLastError(K_ERROR_INVALID_PARAMETER);
      return K_FALSE;
  }
  std::shared_ptr<ThreadObject> thread = FindThread(handle);
  if (!thread) return K_FALSE;
  // Only stored: raising a thread above its peers needs privileges a game does not have on Linux.
  std::lock_guard<std::mutex> guard(thread->Mutex);
  thread->Priority = priority;
  return K_TRUE;
}

int K_GetThreadPriority(K_HANDLE handle) {
  std::shared_ptr<ThreadObject> thread = FindThread(handle);
  if (!thread) return K_THREAD_PRIORITY_ERROR_RETURN;
  std::lock_guard<std::mutex> guard(thread->Mutex);
  return thread->Priority;
}

void K_ExitThread(K_DWORD exitCode) {
  std::shared_ptr<ThreadObject> self = CurrentThreadObject();
  if (self) {
    std::lock_guard<std::mutex> guard(self->Mutex);
    self->PendingExitCode = exitCode;
  }
  self.reset();
  pthread_exit(nullptr);  // unwinds the thread's stack; RunThread's marker records the code
}

K_BOOL K_GetExitCodeThread(K_HANDLE handle, K_DWORD* exitCode) {
  if (exitCode == nullptr) {
    K_SetLastError(K_ERROR_INVALID_PARAMETER);
    return K_FALSE;
  }
  std::shared_ptr<ThreadObject> thread = FindThread(handle);
  if (!thread) return K_FALSE;
  std::lock_guard<std::mutex> guard(thread->Mutex);
  *exitCode = thread->Ended ? thread->ExitCode : K_STILL_ACTIVE;
  return K_TRUE;
}

K_HANDLE K_CreateEventA(K_SECURITY_ATTRIBUTES*, K_BOOL manualReset, K_BOOL initialState, const char* name) {
  if (name != nullptr) {
    K_SetLastError(K_ERROR_NOT_SUPPORTED);
    return nullptr;
  }
  std::shared_ptr<EventObject> event = KMakeHandleObject<EventObject>();
  if (!event) {
    K_SetLastError(K_ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  event->ManualReset = manualReset != K_FALSE;
  event->Signalled = initialState != K_FALSE;
  return KRegisterHandle(event);
}

K_BOOL K_SetEvent(K_HANDLE handle) {
  std::shared_ptr<EventObject> event = KFindHandleAs<EventObject>(handle, KHandleKind::Event);
  if (!event) return K_FALSE;
  std::lock_guard<std::mutex> guard(event->Mutex);
  event->Signalled = true;
  if (event->ManualReset)
    event->Changed.notify_all();
  else
    event->Changed.notify_one();
  return K_TRUE;
}

K_BOOL K_ResetEvent(K_HANDLE handle) {
  std::shared_ptr<EventObject> event = KFindHandleAs<EventObject>(handle, KHandleKind::Event);
  if (!event) return K_FALSE;
  std::lock_guard<std::mutex> guard(event->Mutex);
  event->Signalled = false;
  return K_TRUE;
}

namespace {

// Waits on `mutex`/`changed` until `ready` holds or the real-time time-out passes.
template <typename Ready>
K_DWORD WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& changed, K_DWORD milliseconds,
                  Ready ready) {
  if (milliseconds == K_INFINITE) {
    changed.wait(lock, ready);
    return K_WAIT_OBJECT_0;
  }
  return changed.wait_for(lock, std::chrono::milliseconds(milliseconds), ready) ? K_WAIT_OBJECT_0 : K_WAIT_TIMEOUT;
}

}  // namespace

K_DWORD K_WaitForSingleObject(K_HANDLE handle, K_DWORD milliseconds) {
  std::shared_ptr<KHandleObject> object;
  if (handle == currentThreadPseudoHandle) {
    object = CurrentThreadObject();
  } else {
    object = KFindAnyHandle(handle);
  }
  if (!object) return K_WAIT_FAILED;
  if (object->Kind == KHandleKind::Thread) {
    auto* thread = static_cast<ThreadObject*>(object.get());
    std::unique_lock<std::mutex> lock(thread->Mutex);
    return WaitUntil(lock, thread->Changed, milliseconds, [&] { return thread->Ended; });
  }
  if (object->Kind == KHandleKind::Event) {
    auto* event = static_cast<EventObject*>(object.get());
    std::unique_lock<std::mutex> lock(event->Mutex);
    K_DWORD result = WaitUntil(lock, event->Changed, milliseconds, [&] { return event->Signalled; });
    if (result == K_WAIT_OBJECT_0 && !event->ManualReset) event->Signalled = false;
    return result;
  }
  K_SetLastError(K_ERROR_INVALID_HANDLE);
  return K_WAIT_FAILED;
}

void K_Sleep(K_DWORD milliseconds) {
  if (KAdvanceTestClockForSleep(milliseconds) || milliseconds == 0) {
    sched_yield();
    return;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}
