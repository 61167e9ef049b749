// What the handle manager and the tests need of asynchronous loading beyond its public functions.
#pragma once

#include "Library/Main/KvASyncLoad.h"

// Removes every queued, not yet running request of the handle; the number removed. The caller holds the
// handle type's lock or nothing (lock order: handle type, then asynchronous loading).
int CancelAsyncLoadsOfHandle(int handle);
// Requests of the handle still in the table (running ones, once the queued ones are cancelled).
int CountAsyncLoadsOfHandle(int handle);
// Marks the request in the slot as working on the handle, unless it already names one.
void StampAsyncLoadRequestHandle(int slot, int handle);

#include "Library/Main/KvThread.h"
#include "Platform/Com/KCom.h"

constexpr int kAsyncLoadThreadCount = 32;
constexpr int kAsyncLoadRequestSlots = 32768;
constexpr int kMainThreadRequestListSize = kAsyncLoadThreadCount;
constexpr int kMainThreadServiceBudgetMs = 2;

struct AsyncLoadThread {
  ThreadRecord Thread;
  int Ended;                  // 1 once the thread has seen the end flag and left its loop
  int RunningRequest;         // 1 while it is in the middle of a request
  int WaitingForMainThread;   // 1 while its main-thread request is listed and not yet served
  int Suspended;              // set under the lock just before the thread suspends itself
  int SuspendTime;            // engine millisecond clock when it was marked suspended
  AsyncLoadRequest* Request;  // the request it runs
};

struct AsyncLoadState {
  int Initialized;
  unsigned int MainThreadId;
  int EndFlag;
  int ThreadCount;
  int MaxRunningThreads;
  AsyncLoadThread Threads[kAsyncLoadThreadCount];
  int RunningCount;
  EngineLock Lock;
  MainThreadRequest* MainThreadRequests[kMainThreadRequestListSize];
  int MainThreadRequestCount;
  AsyncLoadRequest* Requests[kAsyncLoadRequestSlots];
  int QueuedCount;
  int HighWaterIndex;  // one past the highest slot filled since the table was last empty
};

extern AsyncLoadState AsyncLoad;

// CoCreateInstance handed from a loader thread to the main thread; the main thread's HRESULT.
K_HRESULT PostCoCreateInstanceRequest(const K_CLSID& classId, K_IUnknown* outer, K_DWORD context,
                                      const K_IID& interfaceId, void** object);
// The main thread's side: unpacks the creation and makes it directly.
int RunCoCreateInstanceRequest(MainThreadRequest* request);
