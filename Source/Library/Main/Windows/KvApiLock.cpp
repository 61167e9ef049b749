// The API lock: one recursive lock for the engine's three life-cycle calls, admitting threads strictly in the
// order in which they arrived. Each waiter sleeps on an event of its own; the holder hands the lock to the first
// waiter when it leaves for the last time.
//
// The lock is built once, under a process-wide once-flag, and stays for the life of the process: tearing its
// events and guard down at engine end would pull them from under threads that still wait.
#include <mutex>

#include "Library/Main/Windows/KvWindow.h"
#include "Platform/Kernel/KKernel.h"

ApiLockState ApiLock;

namespace {

std::once_flag apiLockOnce;
constexpr int kQueueEntries = static_cast<int>(sizeof ApiLock.Queue / sizeof ApiLock.Queue[0]);

void CreateApiLock() {
  std::call_once(apiLockOnce, [] {
    InitializeLock(&ApiLock.Guard);
    for (ApiLockWaiter& waiter : ApiLock.Queue) {
      waiter.ThreadId = 0;
      waiter.Event = K_CreateEventA(nullptr, 1, 0, nullptr);
    }
    ApiLock.Holder = -1;
    ApiLock.EventsCreated = 1;
  });
}

}  // namespace

void EnterApiLock() {
  CreateApiLock();
  const int self = static_cast<int>(K_GetCurrentThreadId());
  KV_ENTER_LOCK(&ApiLock.Guard);
  if (ApiLock.Locked == 0 || (ApiLock.Holder == self && ApiLock.Depth > 0)) {
    ApiLock.Locked = 1;
    ApiLock.Holder = self;
    ++ApiLock.Depth;
    LeaveLock(&ApiLock.Guard);
    return;
  }
  // Join the queue at its end. Events at rest are unsignalled: each woken waiter resets its own.
  if (ApiLock.QueueLength == kQueueEntries) {
    // Every entry is taken: come back once a waiter has been let in.
    LeaveLock(&ApiLock.Guard);
    K_Sleep(0);
    EnterApiLock();
    return;
  }
  ApiLockWaiter& entry = ApiLock.Queue[ApiLock.QueueLength];
  entry.ThreadId = self;
  K_HANDLE event = entry.Event;
  ++ApiLock.QueueLength;
  LeaveLock(&ApiLock.Guard);
  for (;;) {
    K_WaitForSingleObject(event, 0xFFFFFFFFu);
    KV_ENTER_LOCK(&ApiLock.Guard);
    K_ResetEvent(event);
    const bool admitted = ApiLock.Holder == self && ApiLock.Locked == 1;
    LeaveLock(&ApiLock.Guard);
    // The leaving holder made this thread the holder with depth 1 before it signalled.
    if (admitted) return;
  }
}

void LeaveApiLock() {
  CreateApiLock();
  const int self = static_cast<int>(K_GetCurrentThreadId());
  KV_ENTER_LOCK(&ApiLock.Guard);
  if (ApiLock.Locked == 0 || ApiLock.Holder != self) {
    LeaveLock(&ApiLock.Guard);
    return;
  }
  if (--ApiLock.Depth > 0) {
    LeaveLock(&ApiLock.Guard);
    return;
  }
  if (ApiLock.QueueLength == 0) {
    ApiLock.Locked = 0;
    ApiLock.Holder = -1;
    LeaveLock(&ApiLock.Guard);
    return;
  }
  // Hand over to the oldest waiter. Its event goes to the far end of the table, behind every free entry, so that
  // no new waiter can take it before the woken thread has seen and reset it; all 4096 handles stay in the table.
  const ApiLockWaiter first = ApiLock.Queue[0];
  for (int i = 1; i < kQueueEntries; ++i) ApiLock.Queue[i - 1] = ApiLock.Queue[i];
  ApiLock.Queue[kQueueEntries - 1] = {0, first.Event};
  --ApiLock.QueueLength;
  ApiLock.Holder = first.ThreadId;
  ApiLock.Depth = 1;
  K_SetEvent(first.Event);
  LeaveLock(&ApiLock.Guard);
}

int InitializeEngine() {
  if (EngineStatus.Initialised == 1) return 0;
  EnterApiLock();
  const int result = InitializeEngineNoLock();
  LeaveApiLock();
  return result;
}

int TerminateEngine() {
  if (EngineStatus.Initialised == 0) return 0;
  EnterApiLock();
  const int result = TerminateEngineNoLock();
  LeaveApiLock();
  return result;
}

int ProcessFrameMessages() {
  EnterApiLock();
  const int result = ProcessFrameMessagesNoLock();
  LeaveApiLock();
  return result;
}
