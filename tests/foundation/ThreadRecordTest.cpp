// Thread records: created suspended, run once resumed, priority levels, handle closing.
#include <gtest/gtest.h>

#include <atomic>

#include "Library/Main/KvThread.h"

namespace {

struct Probe {
  std::atomic<int> runs{0};
  ThreadRecord* recordSeen = nullptr;
  void* argumentSeen = nullptr;
  K_DWORD idSeen = 0;
};

void RecordRun(ThreadRecord* record, void* argument) {
  auto* probe = static_cast<Probe*>(argument);
  probe->recordSeen = record;
  probe->argumentSeen = argument;
  probe->idSeen = K_GetCurrentThreadId();
  ++probe->runs;
}

// Checks the whole life of a record: it is created suspended, the first resume returns 1 and runs
// the function once with exit code 0, a resume after the end returns 0, and once the handle is
// closed a resume returns -1 and a second close returns K_FALSE.
TEST(ThreadRecordTest, FunctionRunsOnlyAfterTheFirstResumeWhichReturnsOne) {
  Probe probe;
  ThreadRecord record{};
  ASSERT_EQ(0, CreateThreadRecord(&record, RecordRun, &probe));
  EXPECT_EQ(1, ThreadRecordExists(&record));
  EXPECT_NE(0u, GetThreadRecordId(&record));
  // A zero timeout makes this a poll, and it times out because the thread was created suspended
  // and has not run yet.
  EXPECT_EQ(K_WAIT_TIMEOUT, K_WaitForSingleObject(record.Thread, 0));
  EXPECT_EQ(0, probe.runs.load()) << "nothing runs before the resume";
  EXPECT_EQ(1, ResumeThreadRecord(&record));
  ASSERT_EQ(K_WAIT_OBJECT_0, K_WaitForSingleObject(record.Thread, K_INFINITE));
  EXPECT_EQ(1, probe.runs.load());
  EXPECT_EQ(&record, probe.recordSeen);
  EXPECT_EQ(&probe, probe.argumentSeen);
  EXPECT_EQ(GetThreadRecordId(&record), probe.idSeen);
  // Preset to 99 so that a call that wrote nothing could not pass as exit code 0.
  K_DWORD code = 99;
  ASSERT_TRUE(K_GetExitCodeThread(record.Thread, &code));
  EXPECT_EQ(0u, code);
  EXPECT_EQ(0, ResumeThreadRecord(&record)) << "an ended thread is not suspended";
  EXPECT_EQ(K_TRUE, CloseThreadHandle(&record));
  EXPECT_EQ(0, ThreadRecordExists(&record));
  EXPECT_EQ(-1, ResumeThreadRecord(&record)) << "no thread: no resume to report";
  EXPECT_EQ(K_FALSE, CloseThreadHandle(&record));
}

TEST(ThreadRecordTest, RecordsMadeWithoutIdGetTheirIdsAfterwardsAndRunOnlyWhenResumed) {
  constexpr int kCount = 6;
  Probe probes[kCount];
  ThreadRecord records[kCount]{};
  for (int i = 0; i < kCount; ++i) {
    // Preset to 77 so that the expected 0 below shows the create call clears the id rather than
    // keeping a stale one.
    records[i].ThreadId = 77;
    ASSERT_EQ(0, CreateThreadRecordWithoutId(&records[i], RecordRun, &probes[i]));
    EXPECT_EQ(0u, GetThreadRecordId(&records[i])) << "no id before it is taken";
  }
  // Ids are taken only after all six records exist, while every thread is still suspended.
  for (ThreadRecord& r : records) ASSERT_EQ(0, TakeThreadRecordId(&r));
  for (int i = 0; i < kCount; ++i) {
    SCOPED_TRACE(i);
    EXPECT_NE(0u, GetThreadRecordId(&records[i]));
    // Compares each id with every earlier record's id, so all six are checked pairwise for
    // distinctness.
    for (int j = 0; j < i; ++j) EXPECT_NE(GetThreadRecordId(&records[j]), GetThreadRecordId(&records[i]));
    EXPECT_EQ(0, probes[i].runs.load()) << "nothing runs before the resume";
    EXPECT_EQ(1, ResumeThreadRecord(&records[i]));
    ASSERT_EQ(K_WAIT_OBJECT_0, K_WaitForSingleObject(records[i].Thread, K_INFINITE));
    EXPECT_EQ(1, probes[i].runs.load());
    EXPECT_EQ(GetThreadRecordId(&records[i]), probes[i].idSeen);
    EXPECT_EQ(K_TRUE, CloseThreadHandle(&records[i]));
  }
  // A zero-initialised record has no thread, which makes both the take and the get fall back.
  ThreadRecord none{};
  EXPECT_EQ(-1, TakeThreadRecordId(&none)) << "no thread: no id to take";
  EXPECT_EQ(0u, GetThreadRecordId(&none));
}

TEST(ThreadRecordTest, PriorityLevelsMapAndOthersChangeNothing) {
  ThreadRecord record{};
  Probe probe;
  ASSERT_EQ(0, CreateThreadRecord(&record, RecordRun, &probe));
  struct Case {
    int level;
    int expected;
  };
  // Each row starts from the row before: an out-of-range level keeps what the previous row set.
  const Case cases[] = {{0, K_THREAD_PRIORITY_LOWEST}, {4, K_THREAD_PRIORITY_LOWEST},
                        {1, K_THREAD_PRIORITY_BELOW_NORMAL}, {-1, K_THREAD_PRIORITY_BELOW_NORMAL},
                        {3, K_THREAD_PRIORITY_HIGHEST}, {2, K_THREAD_PRIORITY_NORMAL}, {100, K_THREAD_PRIORITY_NORMAL}};
  // Every level is set while the thread is still suspended, so the priority read back is the one
  // this call left.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level);
    EXPECT_EQ(0, SetThreadPriorityLevel(&record, c.level));
    EXPECT_EQ(c.expected, K_GetThreadPriority(record.Thread));
  }
  // The thread is resumed and awaited before the test returns, so it never runs after the record
  // and probe on this stack frame are gone.
  ResumeThreadRecord(&record);
  K_WaitForSingleObject(record.Thread, K_INFINITE);
  CloseThreadHandle(&record);
}

TEST(ThreadRecordTest, SuspendCurrentThreadWaitsForAResume) {
  struct Shared {
    K_HANDLE suspending = K_CreateEventA(nullptr, K_TRUE, K_FALSE, nullptr);
    std::atomic<int> after{0};
  } shared;
  ThreadRecord record{};
  // The lambda captures nothing, so it converts to the plain function pointer that the creator
  // takes, just as RecordRun does.
  ASSERT_EQ(0, CreateThreadRecord(
                   &record,
                   [](ThreadRecord*, void* argument) {
                     auto* s = static_cast<Shared*>(argument);
                     // Signals the test just before suspending, so that the test's resume loop can
                     // start only once the thread is about to suspend.
                     K_SetEvent(s->suspending);
                     SuspendCurrentThread();
                     s->after = 1;
                   },
                   &shared));
  ResumeThreadRecord(&record);
  ASSERT_EQ(K_WAIT_OBJECT_0, K_WaitForSingleObject(shared.suspending, K_INFINITE));
  // Resume until the resume finds the thread suspended; before that it may still be on its way in.
  while (ResumeThreadRecord(&record) == 0) {
  }
  // This wait can end only after the thread has been resumed out of SuspendCurrentThread and has
  // set after.
  ASSERT_EQ(K_WAIT_OBJECT_0, K_WaitForSingleObject(record.Thread, K_INFINITE));
  EXPECT_EQ(1, shared.after.load());
  CloseThreadHandle(&record);
  K_CloseHandle(shared.suspending);
}

}  // namespace
