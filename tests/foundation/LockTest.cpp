// The engine lock records its last locker and is re-entrant for the thread that holds it.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "Library/Main/KvThread.h"

TEST(EngineLockTest, RecordsLockerAndReenters) {
  EngineLock lock;
  ASSERT_EQ(0, InitializeLock(&lock));
  EXPECT_STREQ("", lock.SourceFile);
  ASSERT_EQ(0, EnterLock(&lock, "first.cpp", 10));
  ASSERT_EQ(0, EnterLock(&lock, "second.cpp", 20));
  EXPECT_STREQ("second.cpp", lock.SourceFile);
  EXPECT_EQ(20, lock.SourceLine);
  EXPECT_EQ(static_cast<int>(K_GetCurrentThreadId()), lock.ThreadId);
  LeaveLock(&lock);
  LeaveLock(&lock);
  DeleteLock(&lock);
}

TEST(EngineLockTest, LongSourcePathIsCutTo255Characters) {
  EngineLock lock;
  InitializeLock(&lock);
  const std::string path(300, 'p');
  EnterLock(&lock, path.c_str(), 1);
  EXPECT_EQ(std::string(255, 'p'), lock.SourceFile);
  LeaveLock(&lock);
  DeleteLock(&lock);
}

// While one thread holds the lock (twice, re-entered), another thread's EnterLock blocks; it gets the lock once
// both levels are left, and then the last-locker fields name the second thread.
TEST(EngineLockTest, SecondThreadBlocksUntilTheOwnerLeavesEveryLevel) {
  struct Shared {
    EngineLock lock;
    K_HANDLE attempting = K_CreateEventA(nullptr, K_TRUE, K_FALSE, nullptr);
    std::atomic<int> entered{0};
    std::atomic<K_DWORD> id{0};
  } shared;
  InitializeLock(&shared.lock);
  EnterLock(&shared.lock, "owner.cpp", 1);
  EnterLock(&shared.lock, "owner.cpp", 2);
  K_HANDLE thread = K_CreateThread(
      nullptr, 0,
      [](void* p) -> K_DWORD {
        auto* s = static_cast<Shared*>(p);
        s->id = K_GetCurrentThreadId();
        K_SetEvent(s->attempting);
        EnterLock(&s->lock, "waiter.cpp", 3);
        s->entered = 1;
        LeaveLock(&s->lock);
        return 0;
      },
      &shared, 0, nullptr);
  ASSERT_NE(nullptr, thread);
  ASSERT_EQ(K_WAIT_OBJECT_0, K_WaitForSingleObject(shared.attempting, K_INFINITE));
  LeaveLock(&shared.lock);
  // The waiter cannot have entered: the lock is still held once. A try from here re-enters, proving ownership.
  EXPECT_TRUE(K_TryEnterCriticalSection(&shared.lock.Section));
  K_LeaveCriticalSection(&shared.lock.Section);
  EXPECT_EQ(0, shared.entered.load());
  EXPECT_STREQ("owner.cpp", shared.lock.SourceFile);
  EXPECT_EQ(2, shared.lock.SourceLine);
  LeaveLock(&shared.lock);
  ASSERT_EQ(K_WAIT_OBJECT_0, K_WaitForSingleObject(thread, K_INFINITE));
  EXPECT_EQ(1, shared.entered.load());
  EXPECT_STREQ("waiter.cpp", shared.lock.SourceFile);
  EXPECT_EQ(3, shared.lock.SourceLine);
  EXPECT_EQ(static_cast<int>(shared.id.load()), shared.lock.ThreadId);
  K_CloseHandle(thread);
  K_CloseHandle(shared.attempting);
  DeleteLock(&shared.lock);
}
