// The API lock admits threads strictly in arrival order, lets its holder re-enter, and sends a holder that leaves
// and comes back behind the threads already waiting. The three wrappers take it around the real work.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

#include "Library/Main/Windows/KvWindow.h"
#include "Platform/Kernel/KKernel.h"
#include "ShellFakes.h"

namespace {

int QueueLengthNow() {
  KV_ENTER_LOCK(&ApiLock.Guard);
  const int length = ApiLock.QueueLength;
  LeaveLock(&ApiLock.Guard);
  return length;
}

// Blocks until `length` threads wait in the queue; the waiters only get there by calling EnterApiLock.
void AwaitQueueLength(int length) {
  while (QueueLengthNow() != length) std::this_thread::yield();
}

class ApiLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetShellFakes();
    EngineStatus = EngineStatusFlags{};
  }
  void TearDown() override {
    EXPECT_EQ(ApiLock.Locked, 0);
    EXPECT_EQ(ApiLock.QueueLength, 0);
    EngineStatus = EngineStatusFlags{};
  }
};

TEST_F(ApiLockTest, AdmitsWaitersInArrivalOrder) {
  constexpr int kThreads = 6;
  std::mutex orderLock;
  std::vector<int> order;
  EnterApiLock();
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([i, &order, &orderLock] {
      EnterApiLock();
      {
        std::lock_guard<std::mutex> guard(orderLock);
        order.push_back(i);
      }
      LeaveApiLock();
    });
    AwaitQueueLength(i + 1);  // thread i has arrived before thread i + 1 starts
  }
  LeaveApiLock();
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(ApiLock.Holder, -1);
}

TEST_F(ApiLockTest, HolderReentersAndLeavesLevelByLevel) {
  EnterApiLock();
  EnterApiLock();
  EXPECT_EQ(ApiLock.Depth, 2);
  LeaveApiLock();
  EXPECT_EQ(ApiLock.Locked, 1);
  EXPECT_EQ(ApiLock.Holder, static_cast<int>(K_GetCurrentThreadId()));
  LeaveApiLock();
  EXPECT_EQ(ApiLock.Locked, 0);
  EXPECT_EQ(ApiLock.Holder, -1);
}

TEST_F(ApiLockTest, LeaveByAThreadThatDoesNotHoldItIsIgnored) {
  EnterApiLock();
  std::thread stranger([] { LeaveApiLock(); });
  stranger.join();
  EXPECT_EQ(ApiLock.Locked, 1);
  EXPECT_EQ(ApiLock.Depth, 1);
  LeaveApiLock();
  // And a leave with nobody holding the lock changes nothing.
  LeaveApiLock();
  EXPECT_EQ(ApiLock.Depth, 0);
}

TEST_F(ApiLockTest, ReleasingHolderThatReentersQueuesBehindWaiters) {
  std::vector<const char*> order;  // written only by the lock's holder
  EnterApiLock();
  std::thread waiter([&order] {
    EnterApiLock();
    order.push_back("waiter");
    LeaveApiLock();
  });
  AwaitQueueLength(1);
  LeaveApiLock();  // hands the lock to the waiter
  EnterApiLock();  // must wait for the waiter to finish
  order.push_back("holder");
  LeaveApiLock();
  waiter.join();
  EXPECT_EQ(order, (std::vector<const char*>{"waiter", "holder"}));
}

TEST_F(ApiLockTest, WrappersReturnEarlyWithoutTheLockedWork) {
  EngineStatus.Initialised = 1;
  EXPECT_EQ(InitializeEngine(), 0);
  EngineStatus.Initialised = 0;
  EXPECT_EQ(TerminateEngine(), 0);
  EXPECT_TRUE(ShellFakes.Calls.empty());
}

TEST_F(ApiLockTest, StartEndStartRunsEachStepInsideTheLock) {
  static int depthSeen = -1;
  static int holderSeen = 0;
  ShellFakes.DuringStartUp = [] {
    depthSeen = ApiLock.Depth;
    holderSeen = ApiLock.Holder;
  };
  EXPECT_EQ(InitializeEngine(), 0);
  EXPECT_EQ(depthSeen, 1);
  EXPECT_EQ(holderSeen, static_cast<int>(K_GetCurrentThreadId()));
  EXPECT_EQ(TerminateEngine(), 0);
  EXPECT_EQ(InitializeEngine(), 0);
  EXPECT_EQ(TerminateEngine(), 0);
  EXPECT_EQ(ShellFakes.Calls, (std::vector<std::string>{"InitializeEngineNoLock", "TerminateEngineNoLock",
                                                        "InitializeEngineNoLock", "TerminateEngineNoLock"}));
}

TEST_F(ApiLockTest, FailedStartUpReturnsItsResultAndFreesTheLock) {
  ShellFakes.StartUpResult = -1;
  EXPECT_EQ(InitializeEngine(), -1);
  EXPECT_EQ(EngineStatus.Initialised, 0);
  EXPECT_EQ(ApiLock.Locked, 0);
}

}  // namespace
