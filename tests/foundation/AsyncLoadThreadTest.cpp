// Loader threads: scheduling, the running limit, hand-over to the main thread with its time budget, the top-up,
// draining at stop, and handle deletion while loads are queued, running or waiting on the main thread. Threads
// are steered with gates and counters; the clock is the layer's settable one.
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "Library/Main/KvASyncLoadInternal.h"
#include "Library/Main/KvHandle.h"
#include "Library/Main/KvMemory.h"
#include "Library/Main/KvWinApi.h"
#include "Platform/Com/KComTest.h"
#include "Platform/Kernel/KKernelTest.h"

namespace {

// What the loads of a test share with it: a gate they wait behind, counts of running and finished loads, the
// order they ran in and what the main thread gave back.
struct LoadHarness {
  std::mutex Mutex;
  std::condition_variable Changed;
  bool GateOpen = true;
  int Running = 0;
  int MaxRunning = 0;
  int Finished = 0;
  std::vector<int> RunOrder;
  std::vector<int> PostOrder;
  std::vector<int> ServedOrder;
  std::vector<int> Results;
  std::vector<unsigned> ServedOnThread;
  int ClockStepPerServedCall = 0;
  int ValidAtFinish = 0;

  void WaitUntil(const std::function<bool()>& condition) {
    std::unique_lock<std::mutex> lock(Mutex);
    Changed.wait(lock, condition);
  }
  bool Check(const std::function<bool()>& condition) {
    std::lock_guard<std::mutex> guard(Mutex);
    return condition();
  }
  void Update(const std::function<void()>& change) {
    {
      std::lock_guard<std::mutex> guard(Mutex);
      change();
    }
    Changed.notify_all();
  }
};

LoadHarness* harness = nullptr;

int LoadIdOf(AsyncLoadRequest* request) {
  int offset = 0;
  return UnpackAsyncLoadInt(request, &offset);
}

int HandleOf(AsyncLoadRequest* request) {
  int offset = 4;
  return UnpackAsyncLoadInt(request, &offset);
}

void EnterLoad(int id) {
  harness->Update([id] {
    harness->RunOrder.push_back(id);
    harness->Running += 1;
    if (harness->Running > harness->MaxRunning) harness->MaxRunning = harness->Running;
  });
  harness->WaitUntil([] { return harness->GateOpen; });
}

void LeaveLoad(int handle) {
  const int valid = handle != -1 && LookUpHandleRecord(handle) != nullptr ? 1 : 0;
  if (handle != -1) DecrementHandleAsyncLoadCount(handle);
  harness->Update([valid] {
    harness->Running -= 1;
    harness->Finished += 1;
    harness->ValidAtFinish += valid;
  });
}

int GatedLoad(AsyncLoadRequest* request) {
  EnterLoad(LoadIdOf(request));
  LeaveLoad(HandleOf(request));
  return 0;
}

// A load that notes whether its handle already counted it when it began.
int CountedAtStart = 0;
int CheckCountedLoad(AsyncLoadRequest* request) {
  const int handle = HandleOf(request);
  if (QueryHandleAsyncLoad(handle) == 1) __atomic_add_fetch(&CountedAtStart, 1, __ATOMIC_RELAXED);
  EnterLoad(LoadIdOf(request));
  LeaveLoad(handle);
  return 0;
}

int ServeOnMainThread(MainThreadRequest* request) {
  const int id = static_cast<int>(request->Arguments[0]);
  harness->Update([id] {
    harness->ServedOrder.push_back(id);
    harness->ServedOnThread.push_back(K_GetCurrentThreadId());
  });
  if (harness->ClockStepPerServedCall != 0) K_TestAdvanceClock(static_cast<K_DWORD>(harness->ClockStepPerServedCall));
  return id * 10 + 1;
}

// A load that hands one call to the main thread and keeps its result.
int PostingLoad(AsyncLoadRequest* request) {
  const int id = LoadIdOf(request);
  EnterLoad(id);
  MainThreadRequest call = {};
  call.Function = ServeOnMainThread;
  call.Arguments[0] = static_cast<std::uintptr_t>(id);
  harness->Update([id] { harness->PostOrder.push_back(id); });
  const int result = PostMainThreadRequest(&call);
  harness->Update([result] { harness->Results.push_back(result); });
  LeaveLoad(HandleOf(request));
  return 0;
}

AsyncLoadRequest* QueueLoad(int id, AsyncLoadFunction function, int handle = -1) {
  int size = 0;
  PackAsyncLoadInt(nullptr, &size, id);
  PackAsyncLoadInt(nullptr, &size, handle);
  AsyncLoadRequest* request = AllocateAsyncLoadRequest(size);
  EXPECT_NE(nullptr, request);
  request->Function = function;
  int offset = 0;
  PackAsyncLoadInt(request, &offset, id);
  PackAsyncLoadInt(request, &offset, handle);
  if (handle != -1) {
    QueueAsyncLoadRequestForHandle(request, handle);
  } else {
    QueueAsyncLoadRequest(request);
  }
  return request;
}

int ListedMainThreadRequests() {
  KV_ENTER_LOCK(&AsyncLoad.Lock);
  const int count = AsyncLoad.MainThreadRequestCount;
  LeaveLock(&AsyncLoad.Lock);
  return count;
}

int RunningThreadCount() {
  KV_ENTER_LOCK(&AsyncLoad.Lock);
  const int count = AsyncLoad.RunningCount;
  LeaveLock(&AsyncLoad.Lock);
  return count;
}

// Polls a count that another thread raises; yields in between and never waits for an amount of time.
void YieldUntilListed(int count) {
  while (ListedMainThreadRequests() < count) K_Sleep(0);
}

// Runs the main thread's per-frame service until the condition holds, as the message step does each frame: a
// loader thread whose call was served may have to wait for a later frame's top-up before it is resumed.
void ServeUntil(const std::function<bool()>& condition) {
  while (!harness->Check(condition)) {
    ServiceMainThreadRequests();
    K_Sleep(0);
  }
}

class AsyncLoadThreadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    harness = &shared;
    K_TestInstallClock();
    LoadWinApiTable();  // the engine clock reads winmm through the table
    K_TestSetClockMilliseconds(1000);
    ASSERT_EQ(0, InitializeAsyncLoad(K_GetCurrentThreadId()));
  }
  void TearDown() override {
    shared.Update([this] { shared.GateOpen = true; });
    if (started) StopAsyncLoadThreads();
    for (int slot = 0; slot < kAsyncLoadRequestSlots; ++slot)
      if (AsyncLoad.Requests[slot] != nullptr) DeleteAsyncLoadRequest(slot, 0);
    TerminateAsyncLoad();
    K_TestRemoveClock();
    ReleaseWinApiTable();
    UnregisterHandleType(kType);
    harness = nullptr;
  }

  void Start(int processors) {
    ASSERT_EQ(0, StartAsyncLoadThreads(processors));
    started = true;
  }
  void CloseGate() {
    shared.Update([this] { shared.GateOpen = false; });
  }
  void OpenGate() {
    shared.Update([this] { shared.GateOpen = true; });
  }

  static constexpr int kType = 28;
  LoadHarness shared;
  bool started = false;
};

TEST_F(AsyncLoadThreadTest, OldestRequestFirstAndTheLaterSlotOnATie) {
  Start(2);  // one loader thread may run
  CloseGate();
  QueueLoad(0, GatedLoad);
  shared.WaitUntil([this] { return shared.Running == 1; });
  struct Queued {
    int id, time;
  } queued[] = {{1, 1100}, {2, 1100}, {3, 1100}, {4, 1050}, {5, 1070}};
  for (const Queued& q : queued) {
    K_TestSetClockMilliseconds(static_cast<K_DWORD>(q.time));
    QueueLoad(q.id, GatedLoad);
  }
  K_TestSetClockMilliseconds(1200);
  OpenGate();
  shared.WaitUntil([this] { return shared.Finished == 6; });
  EXPECT_EQ((std::vector<int>{0, 4, 5, 3, 2, 1}), shared.RunOrder);
  EXPECT_EQ(1, shared.MaxRunning);
}

TEST_F(AsyncLoadThreadTest, NeverMoreRunningThreadsThanAllowed) {
  struct Case {
    int processors;
    int allowed;
  } cases[] = {{4, 3}, {1, 1}, {2, 1}, {0, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.processors);
    shared.Update([this] {
      shared.MaxRunning = 0;
      shared.Finished = 0;
    });
    Start(c.processors);
    EXPECT_EQ(c.allowed, AsyncLoad.MaxRunningThreads);
    CloseGate();
    for (int i = 0; i < 8; ++i) QueueLoad(i, GatedLoad);
    shared.WaitUntil([this, &c] { return shared.Running == c.allowed; });
    EXPECT_EQ(c.allowed, RunningThreadCount());
    OpenGate();
    shared.WaitUntil([this] { return shared.Finished == 8; });
    EXPECT_EQ(c.allowed, shared.MaxRunning);
    StopAsyncLoadThreads();
    started = false;
  }
}

TEST_F(AsyncLoadThreadTest, LoaderWaitsForTheMainThreadAndGetsItsResult) {
  Start(2);
  QueueLoad(7, PostingLoad);
  YieldUntilListed(1);
  EXPECT_EQ(0, shared.Finished);  // suspended until the main thread serves it
  ASSERT_EQ(0, ServiceMainThreadRequests());
  EXPECT_EQ((std::vector<int>{7}), shared.ServedOrder);
  ServeUntil([this] { return shared.Finished == 1; });
  EXPECT_EQ((std::vector<int>{71}), shared.Results);
  EXPECT_EQ((std::vector<unsigned>{K_GetCurrentThreadId()}), shared.ServedOnThread);
  EXPECT_EQ(0, ListedMainThreadRequests());
}

TEST_F(AsyncLoadThreadTest, ServiceStopsWhenTheTwoMillisecondBudgetIsUsed) {
  shared.ClockStepPerServedCall = 1;  // each served call takes 1 ms of the test clock
  // Queued before the threads exist, then one thread is woken: each poster hands its place to the next thread,
  // which always finds a request waiting, so all four get listed without a service in between.
  for (int i = 1; i <= 4; ++i) QueueLoad(i, PostingLoad);
  Start(2);
  WakeAsyncLoadThread(0);
  YieldUntilListed(4);
  ASSERT_EQ(4u, shared.PostOrder.size());
  ASSERT_EQ(0, ServiceMainThreadRequests());  // calls at 0, 1 and 2 ms run; at 3 ms the budget is spent
  EXPECT_EQ(std::vector<int>(shared.PostOrder.begin(), shared.PostOrder.begin() + 3), shared.ServedOrder);
  EXPECT_EQ(1, ListedMainThreadRequests());
  EXPECT_EQ(static_cast<std::uintptr_t>(shared.PostOrder[3]), AsyncLoad.MainThreadRequests[0]->Arguments[0]);
  ASSERT_EQ(0, ServiceMainThreadRequests());
  EXPECT_EQ(shared.PostOrder, shared.ServedOrder);
  ServeUntil([this] { return shared.Finished == 4; });
  EXPECT_EQ(4u, shared.Results.size());
}

// A handed-over call runs without the loading lock, so that it may take other locks (a handle type's) without
// inverting the lock order: another thread takes the loading lock while the call runs.
int TakeTheLoadingLockFromAnotherThread(MainThreadRequest*) {
  int queued = -1;
  std::thread other([&queued] { queued = GetQueuedAsyncLoadCount(); });
  other.join();
  return queued;
}

int PostingLockProbe(AsyncLoadRequest* request) {
  EnterLoad(LoadIdOf(request));
  MainThreadRequest call = {};
  call.Function = TakeTheLoadingLockFromAnotherThread;
  const int result = PostMainThreadRequest(&call);
  harness->Update([result] { harness->Results.push_back(result); });
  LeaveLoad(-1);
  return 0;
}

TEST_F(AsyncLoadThreadTest, HandedOverCallsRunWithoutTheLoadingLock) {
  Start(2);
  QueueLoad(1, PostingLockProbe);
  YieldUntilListed(1);
  ASSERT_EQ(0, ServiceMainThreadRequests());
  ServeUntil([this] { return shared.Finished == 1; });
  EXPECT_EQ((std::vector<int>{1}), shared.Results);  // the probe's own request was still queued
}

TEST_F(AsyncLoadThreadTest, ServiceTopsUpTheRunningThreads) {
  Start(4);  // three may run; the top-up wakes up to two
  KV_ENTER_LOCK(&AsyncLoad.Lock);
  AsyncLoad.MaxRunningThreads = 0;  // queue without waking anyone
  LeaveLock(&AsyncLoad.Lock);
  CloseGate();
  for (int i = 0; i < 3; ++i) QueueLoad(i, GatedLoad);
  EXPECT_EQ(0, RunningThreadCount());
  KV_ENTER_LOCK(&AsyncLoad.Lock);
  AsyncLoad.MaxRunningThreads = 3;
  LeaveLock(&AsyncLoad.Lock);
  ASSERT_EQ(0, ServiceMainThreadRequests());
  EXPECT_EQ(2, RunningThreadCount());
  shared.WaitUntil([this] { return shared.Running == 2; });
  OpenGate();
  shared.WaitUntil([this] { return shared.Finished == 3; });
}

TEST_F(AsyncLoadThreadTest, ServiceIsRefusedOffTheMainThread) {
  int result = 0;
  std::thread other([&result] { result = ServiceMainThreadRequests(); });
  other.join();
  EXPECT_EQ(-1, result);
}

TEST_F(AsyncLoadThreadTest, StopServesWaitingThreadsAndEndsThemAll) {
  Start(3);
  QueueLoad(4, PostingLoad);
  YieldUntilListed(1);
  ASSERT_EQ(0, StopAsyncLoadThreads());
  started = false;
  EXPECT_EQ(1, shared.Finished);
  EXPECT_EQ((std::vector<int>{41}), shared.Results);
  for (const AsyncLoadThread& t : AsyncLoad.Threads) {
    EXPECT_EQ(1, t.Ended);
    EXPECT_EQ(0, ThreadRecordExists(const_cast<ThreadRecord*>(&t.Thread)));
  }
  EXPECT_EQ(0, GetQueuedAsyncLoadCount());
}

class AsyncLoadHandleTest : public AsyncLoadThreadTest {
 protected:
  void SetUp() override {
    AsyncLoadThreadTest::SetUp();
    ASSERT_EQ(0, RegisterHandleType(kType, sizeof(HandleRecordHeader) + 16, 64, nullptr, nullptr, "読込"));
  }

  // Opens the gate from another thread once the main thread has begun deleting (the flag reads -1).
  std::thread OpenGateWhenDeleting(int* flag) {
    return std::thread([this, flag] {
      while (__atomic_load_n(flag, __ATOMIC_ACQUIRE) != -1) K_Sleep(0);
      OpenGate();
    });
  }
};

TEST_F(AsyncLoadHandleTest, DeleteWaitsForARunningLoad) {
  Start(2);
  const int h = CreateHandle(kType, -1);
  int flag = 0;
  RegisterHandleDeleteFlag(h, &flag);
  CloseGate();
  QueueLoad(1, GatedLoad, h);
  shared.WaitUntil([this] { return shared.Running == 1; });
  EXPECT_EQ(1, QueryHandleAsyncLoad(h));
  std::thread opener = OpenGateWhenDeleting(&flag);
  EXPECT_EQ(0, DeleteHandle(h));
  opener.join();
  EXPECT_EQ(1, shared.Finished);
  EXPECT_EQ(1, shared.ValidAtFinish);  // the record outlived its load
  EXPECT_EQ(nullptr, LookUpHandleRecord(h));
  EXPECT_EQ(0, GetQueuedAsyncLoadCount());
}

TEST_F(AsyncLoadHandleTest, DeleteServesTheMainThreadForALoadThatWaitsOnIt) {
  Start(2);
  const int h = CreateHandle(kType, -1);
  QueueLoad(3, PostingLoad, h);
  YieldUntilListed(1);
  EXPECT_EQ(0, DeleteHandle(h));
  EXPECT_EQ(1, shared.Finished);
  EXPECT_EQ((std::vector<int>{31}), shared.Results);
  EXPECT_EQ(1, shared.ValidAtFinish);
  EXPECT_EQ(nullptr, LookUpHandleRecord(h));
}

TEST_F(AsyncLoadHandleTest, DeleteCancelsEveryQueuedLoadOfTheHandleAndNoOther) {
  Start(2);  // one runs at a time
  const int a = CreateHandle(kType, -1);
  const int b = CreateHandle(kType, -1);
  int flag = 0;
  RegisterHandleDeleteFlag(a, &flag);
  CloseGate();
  QueueLoad(1, GatedLoad, a);
  shared.WaitUntil([this] { return shared.Running == 1; });
  QueueLoad(2, GatedLoad, a);
  QueueLoad(3, GatedLoad, b);
  QueueLoad(4, GatedLoad, a);  // the newest load of a
  std::thread opener = OpenGateWhenDeleting(&flag);
  EXPECT_EQ(0, DeleteHandle(a));
  opener.join();
  shared.WaitUntil([this] { return shared.Finished == 2; });
  EXPECT_EQ((std::vector<int>{1, 3}), shared.RunOrder);
  EXPECT_NE(nullptr, LookUpHandleRecord(b));
  EXPECT_EQ(0, QueryHandleAsyncLoad(b));
}

TEST_F(AsyncLoadHandleTest, DeleteAllWithLoadsQueuedAndRunning) {
  Start(2);
  const int a = CreateHandle(kType, -1);
  const int b = CreateHandle(kType, -1);
  const int c = CreateHandle(kType, -1);
  int flag = 0;
  RegisterHandleDeleteFlag(a, &flag);
  CloseGate();
  QueueLoad(1, GatedLoad, a);
  shared.WaitUntil([this] { return shared.Running == 1; });
  QueueLoad(2, GatedLoad, b);
  QueueLoad(3, GatedLoad, a);
  QueueLoad(4, GatedLoad, c);
  QueueLoad(5, GatedLoad, b);
  std::thread opener = OpenGateWhenDeleting(&flag);
  EXPECT_EQ(0, DeleteAllHandlesOfType(kType, nullptr));
  opener.join();
  EXPECT_EQ((std::vector<int>{1}), shared.RunOrder);
  EXPECT_EQ(1, shared.Finished);
  EXPECT_EQ(0, GetQueuedAsyncLoadCount());
  EXPECT_EQ(0, HandleTypeManagers[kType].LiveCount);
}

TEST_F(AsyncLoadHandleTest, AQueuedLoadIsCountedBeforeALoaderCanRunIt) {
  // Idle loader threads take a request the moment it is queued: each load must find itself counted.
  Start(4);
  const int h = CreateHandle(kType, -1);
  CountedAtStart = 0;
  constexpr int kLoads = 50;
  for (int i = 0; i < kLoads; ++i) {
    QueueLoad(i, CheckCountedLoad, h);
    shared.WaitUntil([this, i] { return shared.Finished == i + 1; });
  }
  EXPECT_EQ(kLoads, __atomic_load_n(&CountedAtStart, __ATOMIC_RELAXED));
  EXPECT_EQ(0, QueryHandleAsyncLoad(h));
  EXPECT_EQ(0, DeleteHandle(h));
}

TEST_F(AsyncLoadHandleTest, AFinishedLoadsSlotTakenByAnotherHandleIsLeftAlone) {
  // No loader threads: loads stay queued, and "finishing" one is done by hand.
  const int a = CreateHandle(kType, -1);
  const int b = CreateHandle(kType, -1);
  AsyncLoadRequest* first = QueueLoad(1, GatedLoad, a);
  const int slot = first->Slot;
  DeleteAsyncLoadRequest(slot, 0);
  DecrementHandleAsyncLoadCount(a);
  AsyncLoadRequest* foreign = QueueLoad(2, GatedLoad, b);
  ASSERT_EQ(slot, foreign->Slot);
  QueueLoad(3, GatedLoad, a);
  QueueLoad(4, GatedLoad, a);
  EXPECT_EQ(2, LookUpHandleRecord(a)->PendingAsyncLoads);
  EXPECT_EQ(0, DeleteHandle(a));
  EXPECT_EQ(1, GetQueuedAsyncLoadCount());
  EXPECT_EQ(foreign, AsyncLoad.Requests[slot]);
  EXPECT_EQ(1, QueryHandleAsyncLoad(b));
  EXPECT_EQ(0, DeleteHandle(b));
  EXPECT_EQ(0, GetQueuedAsyncLoadCount());
}

TEST_F(AsyncLoadHandleTest, LoadThatFinishesBeforeItIsCountedLeavesNothingBehind) {
  // The calling order queues before it counts: a fast load can end, and its slot be reused, first.
  const int a = CreateHandle(kType, -1);
  const int b = CreateHandle(kType, -1);
  AsyncLoadRequest* request = QueueLoad(1, GatedLoad, -1);
  const int slot = request->Slot;
  DeleteAsyncLoadRequest(slot, 0);   // finished...
  DecrementHandleAsyncLoadCount(a);  // ...and counted down before it was counted up
  AsyncLoadRequest* foreign = QueueLoad(2, GatedLoad, b);
  ASSERT_EQ(slot, foreign->Slot);
  IncrementHandleAsyncLoadCount(a, slot);  // late count with a slot that now holds b's load
  EXPECT_EQ(b, foreign->Handle);
  EXPECT_EQ(0, QueryHandleAsyncLoad(a));
  EXPECT_EQ(0, DeleteHandle(a));
  EXPECT_EQ(foreign, AsyncLoad.Requests[slot]);
  EXPECT_EQ(0, DeleteHandle(b));
}

// A COM class of the test: records the thread its factory ran on.
struct CountedObject final : K_IUnknown {
  K_HRESULT QueryInterface(const K_IID&, void** object) override {
    *object = this;
    AddRef();
    return K_S_OK;
  }
  K_ULONG AddRef() override { return ++references; }
  K_ULONG Release() override {
    const K_ULONG left = --references;
    if (left == 0) delete this;
    return left;
  }
  K_ULONG references = 1;
};

constexpr K_CLSID kTestClass = {0x4B560104, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr K_IID kTestInterface = {0x4B560105, 0x9ABC, 0xDEF0, {8, 7, 6, 5, 4, 3, 2, 1}};
unsigned factoryThread = 0;
K_IUnknown* factoryObject = nullptr;
K_IID factoryInterfaceSeen = {};

K_HRESULT CreateCountedObject(K_IUnknown* outer, const K_IID& interfaceId, void** object) {
  if (outer != nullptr) return K_CLASS_E_NOAGGREGATION;
  factoryThread = K_GetCurrentThreadId();
  factoryInterfaceSeen = interfaceId;
  factoryObject = new CountedObject;
  *object = factoryObject;
  return static_cast<K_HRESULT>(0x00040123);  // a success code of its own, to see it come back whole
}

struct ComResult {
  K_HRESULT Result = K_E_FAIL;
  void* Object = nullptr;
} comResult;

int CreatingLoad(AsyncLoadRequest* request) {
  EnterLoad(LoadIdOf(request));
  comResult.Result =
      CreateComInstance(kTestClass, nullptr, K_CLSCTX_INPROC_SERVER, kTestInterface, &comResult.Object, 1);
  LeaveLoad(-1);
  return 0;
}

TEST_F(AsyncLoadThreadTest, ComCreationFromALoaderThreadRunsOnTheMainThread) {
  ASSERT_TRUE(K_TestRegisterComClass(kTestClass, nullptr, CreateCountedObject));
  ASSERT_TRUE(K_SUCCEEDED(K_CoInitializeEx(nullptr, K_COINIT_APARTMENTTHREADED)));
  factoryThread = 0;
  Start(2);
  QueueLoad(1, CreatingLoad);
  YieldUntilListed(1);
  EXPECT_EQ(0u, factoryThread);  // nothing is created before the main thread serves the request
  ServeUntil([this] { return shared.Finished == 1; });
  EXPECT_EQ(K_GetCurrentThreadId(), factoryThread);
  EXPECT_EQ(static_cast<K_HRESULT>(0x00040123), comResult.Result);
  EXPECT_EQ(static_cast<void*>(factoryObject), comResult.Object);
  EXPECT_TRUE(kTestInterface == factoryInterfaceSeen);
  factoryObject->Release();
  K_CoUninitialize();
  K_TestUnregisterComClass(kTestClass);
}

TEST_F(AsyncLoadThreadTest, ComCreationWithTheFlagOnTheMainThreadIsMadeDirectly) {
  ASSERT_TRUE(K_TestRegisterComClass(kTestClass, nullptr, CreateCountedObject));
  ASSERT_TRUE(K_SUCCEEDED(K_CoInitializeEx(nullptr, K_COINIT_APARTMENTTHREADED)));
  void* object = nullptr;
  EXPECT_EQ(static_cast<K_HRESULT>(0x00040123),
            CreateComInstance(kTestClass, nullptr, K_CLSCTX_INPROC_SERVER, kTestInterface, &object, 1));
  EXPECT_EQ(static_cast<void*>(factoryObject), object);
  EXPECT_EQ(0, ListedMainThreadRequests());
  factoryObject->Release();
  K_CoUninitialize();
  K_TestUnregisterComClass(kTestClass);
}

}  // namespace

// Stopping the loader threads before loading was started (or after it ended) touches no lock and returns.
TEST(AsyncLoadStopTest, StopWithoutLoadingStartedDoesNothing) {
  ASSERT_EQ(-1, TerminateAsyncLoad());  // not started in this test
  EXPECT_EQ(0, StopAsyncLoadThreads());
}
