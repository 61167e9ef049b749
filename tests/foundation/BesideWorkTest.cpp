// Work run beside the caller: it runs exactly once by the time Join returns, on another thread on the real clock
// and on the joining thread under the settable clock; a second start joins the first; the destructor joins.
#include <gtest/gtest.h>

#include <vector>

#include "Library/Main/KvBesideWork.h"
#include "Platform/Kernel/KKernelTest.h"

namespace {

std::vector<int> runs;
std::vector<K_DWORD> threads;

void RunFirst() {
  runs.push_back(1);
  threads.push_back(K_GetCurrentThreadId());
}
void RunSecond() {
  runs.push_back(2);
  threads.push_back(K_GetCurrentThreadId());
}

class BesideWorkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    runs.clear();
    threads.clear();
  }
  void TearDown() override {
    if (K_TestIsClockInstalled()) K_TestRemoveClock();
  }
};

TEST_F(BesideWorkTest, OnTheRealClockTheWorkRunsOnceOnAnotherThreadByTheJoin) {
  BesideWork work;
  EXPECT_FALSE(work.Started());
  work.Join();  // nothing started: nothing to wait for
  work.Start(RunFirst);
  EXPECT_TRUE(work.Started());
  work.Join();
  EXPECT_FALSE(work.Started());
  ASSERT_EQ(std::vector<int>{1}, runs);
  EXPECT_NE(K_GetCurrentThreadId(), threads[0]);
  work.Join();
  EXPECT_EQ(std::vector<int>{1}, runs);
}

TEST_F(BesideWorkTest, UnderTheSettableClockTheJoinRunsTheHeldWorkItself) {
  K_TestInstallClock();
  BesideWork work;
  work.Start(RunFirst);
  EXPECT_TRUE(runs.empty()) << "a held submission runs only when it is joined";
  work.Join();
  ASSERT_EQ(std::vector<int>{1}, runs);
  EXPECT_EQ(K_GetCurrentThreadId(), threads[0]);
}

TEST_F(BesideWorkTest, ASecondStartJoinsTheFirstAndTheDestructorJoinsTheLast) {
  K_TestInstallClock();
  {
    BesideWork work;
    work.Start(RunFirst);
    work.Start(RunSecond);
    EXPECT_EQ(std::vector<int>{1}, runs);
  }
  EXPECT_EQ((std::vector<int>{1, 2}), runs);
}

}  // namespace
