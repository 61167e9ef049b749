// Asynchronous loading: the request table, the loader threads and their scheduler, and the calls that loader
// threads hand to the main thread.
//
// At most MaxRunningThreads loader threads run at a time; the others stay suspended. A thread marks itself
// suspended and lowers the running count under the lock just before it suspends itself, so a waker can find a
// thread marked suspended that has not stopped yet: its resume then reports a running thread, and the waker
// tries again. Threads are created suspended, so the first resume of each is never lost.
//
// Depends on the allocator, the log, the engine lock, thread records and the engine millisecond clock. One
// EngineLock guards all scheduling state; it is never held while a request function or a main-thread function
// runs. Lock order: a handle type's lock, then this lock; the allocator's and the log's are taken inside.
#include "Library/Main/KvASyncLoad.h"

#include <cstring>

#include "Library/Main/KvASyncLoadInternal.h"
#include "Library/Main/KvFatalError.h"
#include "Library/Main/KvHandle.h"
#include "Library/Main/KvLog.h"
#include "Library/Main/KvMemory.h"
#include "Library/Main/KvTimer.h"
#include "Library/Main/KvWinApi.h"

AsyncLoadState AsyncLoad;

namespace {

constexpr int kMaxPackedText = 0xFFFF - 3;    // text + NUL + the length word must fit a u16
constexpr int kMaxPackedStruct = 0xFFFF - 2;  // structure + the length word must fit a u16

AsyncLoadState& S = AsyncLoad;

void Lock() { KV_ENTER_LOCK(&S.Lock); }
void Unlock() { LeaveLock(&S.Lock); }

int Now() { return ReadMillisecondTimer(); }

void WriteU16(unsigned char* p, int value) {
  p[0] = static_cast<unsigned char>(value & 0xFF);
  p[1] = static_cast<unsigned char>((value >> 8) & 0xFF);
}

int ReadU16(const unsigned char* p) { return p[0] | (p[1] << 8); }

// Room for `n` more bytes at `offset` in the request's parameter area.
bool Fits(const AsyncLoadRequest* request, int offset, int n) {
  return offset >= 0 && offset <= request->ParameterSize && n <= request->ParameterSize - offset;
}

AsyncLoadThread* CallingLoaderThread(int* index) {
  const unsigned int id = K_GetCurrentThreadId();
  for (int i = 0; i < S.ThreadCount; ++i) {
    if (ThreadRecordExists(&S.Threads[i].Thread) && GetThreadRecordId(&S.Threads[i].Thread) == id) {
      *index = i;
      return &S.Threads[i];
    }
  }
  return nullptr;
}

// The oldest queued request that no thread runs; on equal times the later slot. Under the lock.
AsyncLoadRequest* PickRequest() {
  const int now = Now();
  AsyncLoadRequest* best = nullptr;
  int bestAge = -1;
  for (int slot = 0; slot < S.HighWaterIndex; ++slot) {
    AsyncLoadRequest* r = S.Requests[slot];
    if (r == nullptr || r->Running) continue;
    const int age = ElapsedMilliseconds(r->RequestTime, now);
    if (age >= bestAge) {
      best = r;
      bestAge = age;
    }
  }
  return best;
}

// A thread a waker may choose: it exists, has not ended, is marked suspended and waits for no main-thread call.
bool Resumable(const AsyncLoadThread* t) {
  return ThreadRecordExists(&t->Thread) && !t->Ended && t->Suspended && !t->WaitingForMainThread;
}

void MarkSuspended(AsyncLoadThread* t) {
  t->Suspended = 1;
  t->SuspendTime = Now();
  S.RunningCount -= 1;
}

// The body of each loader thread.
void RunLoaderLoop(AsyncLoadThread* self) {
  for (;;) {
    Lock();
    if (S.EndFlag) {
      self->Ended = 1;
      S.RunningCount -= 1;
      Unlock();
      return;
    }
    if (S.HighWaterIndex != 0) {
      AsyncLoadRequest* request = PickRequest();
      if (request != nullptr) {
        request->Running = 1;
        self->RunningRequest = 1;
        self->Request = request;
        Unlock();
        request->Function(request);
        Lock();
        DeleteAsyncLoadRequest(request->Slot, 0);
        self->RunningRequest = 0;
        self->Request = nullptr;
        Unlock();
        continue;
      }
      Unlock();
      // Nothing left for this thread: hand its place to a thread that waits to go on.
      WakeAsyncLoadThread(1);
      Lock();
      // A request queued while the lock was let go saw this thread still counted as running and may have woken
      // nobody: unless a thread was woken in its place, take it rather than sleep on it.
      if (S.RunningCount <= S.MaxRunningThreads && PickRequest() != nullptr) {
        Unlock();
        continue;
      }
    }
    MarkSuspended(self);
    Unlock();
    SuspendCurrentThread();
  }
}

void RunAsyncLoadThread(ThreadRecord* record, void* argument) {
  (void)record;
  RunLoaderLoop(static_cast<AsyncLoadThread*>(argument));
}

}  // namespace

unsigned char* AsyncLoadParameters(AsyncLoadRequest* request) {
  return reinterpret_cast<unsigned char*>(request) + sizeof(AsyncLoadRequest);
}

int InitializeAsyncLoad(unsigned int mainThreadId) {
  if (S.Initialized) return -1;
  S.MainThreadId = mainThreadId;
  InitializeLock(&S.Lock);
  S.Initialized = 1;
  return 0;
}

int TerminateAsyncLoad() {
  if (!S.Initialized) return -1;
  DeleteLock(&S.Lock);
  S.Initialized = 0;
  return 0;
}

int StartAsyncLoadThreads(int processorCount) {
  if (!S.Initialized) return -1;
  Lock();
  S.ThreadCount = kAsyncLoadThreadCount;
  S.MaxRunningThreads = processorCount - 1 < 1 ? 1 : processorCount - 1;
  S.EndFlag = 0;
  S.RunningCount = 0;
  for (AsyncLoadThread& t : S.Threads) {
    std::memset(&t, 0, sizeof t);
    t.Suspended = 1;
    t.SuspendTime = Now();
  }
  Unlock();
  // The threads are created suspended: none of them runs before a waker resumes it. Their ids are taken once all
  // are made, so that the start of each overlaps the creation of the next.
  bool failed = false;
  for (AsyncLoadThread& t : S.Threads) {
    if (CreateThreadRecordWithoutId(&t.Thread, RunAsyncLoadThread, &t) != 0) {
      failed = true;
      break;
    }
    SetThreadPriorityLevel(&t.Thread, 0);
  }
  for (AsyncLoadThread& t : S.Threads)
    if (ThreadRecordExists(&t.Thread)) TakeThreadRecordId(&t.Thread);
  if (failed) {
    StopAsyncLoadThreads();
    return -1;
  }
  return 0;
}

int StopAsyncLoadThreads() {
  // Before start-up (or after the end) the loading lock does not exist: there is nothing to stop.
  if (!S.Initialized) return 0;
  Lock();
  S.EndFlag = 1;
  Unlock();
  for (AsyncLoadThread& t : S.Threads) {
    if (!ThreadRecordExists(&t.Thread)) continue;
    for (;;) {
      Lock();
      const int ended = t.Ended;
      const int running = S.RunningCount;
      Unlock();
      if (ended) break;
      ServiceMainThreadRequests();
      if (running == 0) WakeAsyncLoadThread(0);
      SleepMilliseconds(1);
    }
    // The thread has left its loop; wait until it is gone before the lock it last released can be deleted.
    K_WaitForSingleObject(t.Thread.Thread, K_INFINITE);
    CloseThreadHandle(&t.Thread);
  }
  return 0;
}

AsyncLoadRequest* AllocateAsyncLoadRequest(int parameterSize) {
  const long long size = static_cast<long long>(sizeof(AsyncLoadRequest)) + parameterSize;
  AsyncLoadRequest* request = nullptr;
  if (parameterSize >= 0 && size <= 0x7FFFFFFF)
    request = static_cast<AsyncLoadRequest*>(KV_ALLOC_ZEROED(static_cast<int>(size)));
  if (request == nullptr) {
    WriteLogFormat("非同期読み込みデータを格納するメモリ領域 %dByte の確保に失敗しました", static_cast<int>(size));
    return nullptr;
  }
  request->Slot = -1;
  request->Handle = -1;
  request->ParameterSize = parameterSize;
  return request;
}

int PackAsyncLoadInt(AsyncLoadRequest* request, int* offset, int value) {
  if (request != nullptr) {
    if (!Fits(request, *offset, 4)) return -1;
    std::memcpy(AsyncLoadParameters(request) + *offset, &value, 4);
  }
  *offset += 4;
  return 0;
}

int PackAsyncLoadStruct(AsyncLoadRequest* request, int* offset, const void* data, int size) {
  if (size < 0 || size > kMaxPackedStruct || (data == nullptr && size != 0)) return -1;
  if (request != nullptr) {
    if (!Fits(request, *offset, 2 + size)) return -1;
    unsigned char* p = AsyncLoadParameters(request) + *offset;
    WriteU16(p, size + 2);
    if (size != 0) std::memcpy(p + 2, data, static_cast<size_t>(size));
  }
  *offset += 2 + size;
  return 0;
}

int PackAsyncLoadString(AsyncLoadRequest* request, int* offset, const char* text) {
  if (text == nullptr) {
    if (request != nullptr) {
      if (!Fits(request, *offset, 2)) return -1;
      WriteU16(AsyncLoadParameters(request) + *offset, 2);
    }
    *offset += 2;
    return 0;
  }
  const size_t length = std::strlen(text);
  if (length > static_cast<size_t>(kMaxPackedText)) return -1;
  const int n = static_cast<int>(length);
  if (request != nullptr) {
    if (!Fits(request, *offset, 2 + n + 1)) return -1;
    unsigned char* p = AsyncLoadParameters(request) + *offset;
    WriteU16(p, n + 1 + 2);
    std::memcpy(p + 2, text, length + 1);
  }
  *offset += 2 + n + 1;
  return 0;
}

int UnpackAsyncLoadInt(AsyncLoadRequest* request, int* offset) {
  if (!Fits(request, *offset, 4)) return 0;
  int value;
  std::memcpy(&value, AsyncLoadParameters(request) + *offset, 4);
  *offset += 4;
  return value;
}

const void* UnpackAsyncLoadStruct(AsyncLoadRequest* request, int* offset) {
  if (!Fits(request, *offset, 2)) return nullptr;
  const unsigned char* p = AsyncLoadParameters(request) + *offset;
  const int length = ReadU16(p);
  if (length < 2 || !Fits(request, *offset, length)) return nullptr;
  *offset += length;
  return p + 2;
}

const char* UnpackAsyncLoadString(AsyncLoadRequest* request, int* offset) {
  if (!Fits(request, *offset, 2)) return nullptr;
  const unsigned char* p = AsyncLoadParameters(request) + *offset;
  const int length = ReadU16(p);
  if (length == 2) {
    *offset += 2;
    return nullptr;
  }
  // A text's length word counts the NUL as well; anything else is not a packed text.
  if (length < 3 || !Fits(request, *offset, length) || p[length - 1] != 0) return nullptr;
  *offset += length;
  return reinterpret_cast<const char*>(p + 2);
}

namespace {

// Puts the request into the table. The caller holds the loaders' lock once: the fatal stop ends the engine, which
// stops the loader threads, so it must not run under their lock.
void EnqueueRequestLocked(AsyncLoadRequest* request) {
  if (S.QueuedCount >= kAsyncLoadRequestSlots) {
    Unlock();
    ExitOnFatalError("非同期読み込みデータの数が許容量を越えました終了します");
  }
  int slot = S.HighWaterIndex;
  if (slot >= kAsyncLoadRequestSlots) {
    slot = 0;
    while (S.Requests[slot] != nullptr) ++slot;
  }
  request->Slot = slot;
  request->Running = 0;
  request->RequestTime = Now();
  S.Requests[slot] = request;
  if (slot == S.HighWaterIndex) S.HighWaterIndex += 1;
  S.QueuedCount += 1;
}

}  // namespace

int QueueAsyncLoadRequest(AsyncLoadRequest* request) {
  Lock();
  EnqueueRequestLocked(request);
  WakeAsyncLoadThread(0);
  Unlock();
  return 0;
}

int QueueAsyncLoadRequestForHandle(AsyncLoadRequest* request, int handle) {
  Lock();
  EnqueueRequestLocked(request);
  // Counted before any loader thread can take the request: a finished request is freed at once, and the handle
  // must not see its load end before it began.
  IncrementHandleAsyncLoadCount(handle, request->Slot);
  WakeAsyncLoadThread(0);
  Unlock();
  return 0;
}

int DeleteAsyncLoadRequest(int slot, int refuseRunning) {
  if (slot < 0 || slot >= kAsyncLoadRequestSlots) return -1;
  Lock();
  AsyncLoadRequest* request = S.Requests[slot];
  if (request == nullptr) {
    Unlock();
    return -1;
  }
  if (request->Running && refuseRunning) {
    Unlock();
    return -2;
  }
  S.Requests[slot] = nullptr;
  S.QueuedCount -= 1;
  if (slot == S.HighWaterIndex - 1) {
    if (S.QueuedCount == 0) {
      S.HighWaterIndex = 0;
    } else {
      int top = slot;
      while (top > 0 && S.Requests[top - 1] == nullptr) --top;
      S.HighWaterIndex = top;
    }
  }
  FreeMemory(request);
  Unlock();
  return 0;
}

int GetQueuedAsyncLoadCount() {
  Lock();
  const int count = S.QueuedCount;
  Unlock();
  return count;
}

int IsMainThread() { return S.Initialized && K_GetCurrentThreadId() == S.MainThreadId ? 1 : 0; }

int WakeAsyncLoadThread(int extra) {
  Lock();
  if (S.RunningCount < S.MaxRunningThreads + extra) {
    for (;;) {
      const int now = Now();
      AsyncLoadThread* choice = nullptr;
      int choiceAge = -1;
      // First choice: a thread in the middle of a request, the oldest request first.
      for (int i = 0; i < S.ThreadCount; ++i) {
        AsyncLoadThread* t = &S.Threads[i];
        if (!Resumable(t) || !t->RunningRequest) continue;
        const int age = ElapsedMilliseconds(t->Request->RequestTime, now);
        if (age > choiceAge) {
          choice = t;
          choiceAge = age;
        }
      }
      // Otherwise the thread suspended longest.
      if (choice == nullptr) {
        for (int i = 0; i < S.ThreadCount; ++i) {
          AsyncLoadThread* t = &S.Threads[i];
          if (!Resumable(t)) continue;
          const int age = ElapsedMilliseconds(t->SuspendTime, now);
          if (age > choiceAge) {
            choice = t;
            choiceAge = age;
          }
        }
      }
      if (choice == nullptr) break;
      if (ResumeThreadRecord(&choice->Thread) != 0) {
        choice->Suspended = 0;
        S.RunningCount += 1;
        break;
      }
      // Marked suspended but still on its way to suspend itself: let it get there and try again.
      SleepMilliseconds(0);
    }
  }
  Unlock();
  return 0;
}

int ServiceMainThreadRequests() {
  if (!IsMainThread()) return -1;
  Lock();
  if (S.MainThreadRequestCount != 0) {
    const int start = Now();
    while (S.MainThreadRequestCount != 0) {
      if (ElapsedMilliseconds(start, Now()) > kMainThreadServiceBudgetMs) break;
      // Taken off the list before it runs, so that a service nested in the call does not run it again.
      MainThreadRequest* request = S.MainThreadRequests[0];
      S.MainThreadRequestCount -= 1;
      std::memmove(S.MainThreadRequests, S.MainThreadRequests + 1,
                   sizeof S.MainThreadRequests[0] * static_cast<size_t>(S.MainThreadRequestCount));
      Unlock();
      const int result = request->Function(request);
      Lock();
      request->Result = result;
      S.Threads[request->ThreadIndex].WaitingForMainThread = 0;
      WakeAsyncLoadThread(0);
    }
  }

  // Top up the loader threads while requests are queued.
  int wanted = S.MaxRunningThreads - 1 < 1 ? 1 : S.MaxRunningThreads - 1;
  if (wanted > S.QueuedCount) wanted = S.QueuedCount;
  while (S.QueuedCount != 0 && S.RunningCount < wanted) {
    const int before = S.RunningCount;
    WakeAsyncLoadThread(0);
    if (S.RunningCount == before) break;
  }
  Unlock();
  return 0;
}

int PostMainThreadRequest(MainThreadRequest* request) {
  Lock();
  if (S.MainThreadRequestCount >= kMainThreadRequestListSize) {
    Unlock();
    ExitOnFatalError("非同期読み込みスレッドからメインスレッドへの処理依頼数が許容量を越えました終了します");
  }
  int index = -1;
  AsyncLoadThread* self = CallingLoaderThread(&index);
  if (self == nullptr) {
    Unlock();
    ExitOnFatalError("非同期読み込みスレッド以外からメインスレッドへの処理依頼が行われました");
  }
  request->Result = 0;
  request->ThreadIndex = index;
  S.MainThreadRequests[S.MainThreadRequestCount++] = request;
  self->WaitingForMainThread = 1;
  WakeAsyncLoadThread(1);
  MarkSuspended(self);
  Unlock();
  SuspendCurrentThread();
  return request->Result;
}

int CancelAsyncLoadsOfHandle(int handle) {
  if (handle < 0 || !S.Initialized) return 0;
  int cancelled = 0;
  Lock();
  for (int slot = 0; slot < S.HighWaterIndex; ++slot) {
    AsyncLoadRequest* r = S.Requests[slot];
    // As in the count below: a running request may give its handle up outside the lock.
    if (r != nullptr && __atomic_load_n(&r->Handle, __ATOMIC_ACQUIRE) == handle && !r->Running &&
        DeleteAsyncLoadRequest(slot, 1) == 0)
      ++cancelled;
  }
  Unlock();
  return cancelled;
}

int CountAsyncLoadsOfHandle(int handle) {
  if (handle < 0 || !S.Initialized) return 0;
  int count = 0;
  Lock();
  for (int slot = 0; slot < S.HighWaterIndex; ++slot)
    // A running request gives its handle up with an atomic store outside the lock (a failed creation deleting it).
    if (S.Requests[slot] != nullptr && __atomic_load_n(&S.Requests[slot]->Handle, __ATOMIC_ACQUIRE) == handle) ++count;
  Unlock();
  return count;
}

void StampAsyncLoadRequestHandle(int slot, int handle) {
  if (slot < 0 || slot >= kAsyncLoadRequestSlots || !S.Initialized) return;
  Lock();
  if (S.Requests[slot] != nullptr && S.Requests[slot]->Handle == -1) S.Requests[slot]->Handle = handle;
  Unlock();
}

// The creation travels in pointer-sized argument words: each GUID whole in two words, each pointer in its own.
K_HRESULT PostCoCreateInstanceRequest(const K_CLSID& classId, K_IUnknown* outer, K_DWORD context,
                                      const K_IID& interfaceId, void** object) {
  static_assert(sizeof(K_GUID) == 2 * sizeof(std::uintptr_t), "a GUID fills two argument words");
  MainThreadRequest request = {};
  request.Function = RunCoCreateInstanceRequest;
  std::memcpy(&request.Arguments[0], &classId, sizeof classId);
  request.Arguments[2] = reinterpret_cast<std::uintptr_t>(outer);
  request.Arguments[3] = context;
  std::memcpy(&request.Arguments[4], &interfaceId, sizeof interfaceId);
  request.Arguments[6] = reinterpret_cast<std::uintptr_t>(object);
  return PostMainThreadRequest(&request);
}

int RunCoCreateInstanceRequest(MainThreadRequest* request) {
  K_CLSID classId;
  K_IID interfaceId;
  std::memcpy(&classId, &request->Arguments[0], sizeof classId);
  std::memcpy(&interfaceId, &request->Arguments[4], sizeof interfaceId);
  return CreateComInstance(classId, reinterpret_cast<K_IUnknown*>(request->Arguments[2]),
                           static_cast<K_DWORD>(request->Arguments[3]), interfaceId,
                           reinterpret_cast<void**>(request->Arguments[6]), 0);
}
