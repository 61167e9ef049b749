// The engine lock records its last locker and is re-entrant for the thread that holds it.
#include <gtest/gtest.h>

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
