// Threads, events, waits and the handle table.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <vector>

#include "Platform/Kernel/KKernel.h"
#include "Platform/Kernel/KKernelTest.h"

namespace {

// Owns a manual-reset event created unsignalled. Once set it stays set, so every waiter passes;
// the Gate's destructor closes it.
struct Gate {
  K_HANDLE event = K_CreateEventA(nullptr, K_TRUE, K_FALSE, nullptr);
  ~Gate() { K_CloseHandle(event); }
};

TEST(KernelThread, SuspendedThreadRunsOnlyAfterResume) {
  struct Shared {
    std::atomic<int> runs{0};
    // A plain field: the thread writes it, and it is read only after the wait on the thread's
    // handle returns.
    K_DWORD idSeen = 0;
  } shared;
  K_DWORD id = 0;
  // Created suspended, so the thread cannot run before the checks that it has not started.
  K_HANDLE thread = K_CreateThread(
      nullptr, 0,
      [](void* p) -> K_DWORD {
        auto* s = static_cast<Shared*>(p);
        s->idSeen = K_GetCurrentThreadId();
        ++s->runs;
        return 42;
      },
      &shared, K_CREATE_SUSPENDED, &id);
  ASSERT_NE(nullptr, thread);
  EXPECT_NE(0u, id);
  // A zero time-out only polls: a suspended thread is not signalled, and its exit code reads
  // STILL_ACTIVE.
  EXPECT_EQ(K_WAIT_TIMEOUT, K_WaitForSingleObject(thread, 0));
  K_DWORD code = 0;
  ASSERT_TRUE(K_GetExitCodeThread(thread, &code));
  EXPECT_EQ(K_STILL_ACTIVE, code);
  EXPECT_EQ(0, shared.runs.load());
  EXPECT_EQ(1u, K_ResumeThread(thread)) << "resume returns the previous suspend count";
  ASSERT_EQ(K_WAIT_OBJECT_0, K_WaitForSingleObject(thread, K_INFINITE));
  EXPECT_EQ(1, shared.runs.load());
  EXPECT_EQ(id, shared.idSeen);
  ASSERT_TRUE(K_GetExitCodeThread(thread, &code));
  EXPECT_EQ(42u, code);
  EXPECT_EQ(0u, K_ResumeThread(thread)) << "a running or ended thread has count 0";
  EXPECT_TRUE(K_CloseHandle(thread));
}

TEST(KernelThread, ThreadIdIsReadFromTheHandleWhenCreationDidNotAskForIt) {
  K_DWORD idSeen = 0;
  K_HANDLE thread = K_CreateThread(
      nullptr, 0,
      [](void* p) -> K_DWORD {
        *static_cast<K_DWORD*>(p) = K_GetCurrentThreadId();
        return 0;
      },
      &idSeen, K_CREATE_SUSPENDED, nullptr);
  ASSERT_NE(nullptr, thread);
  // Creation was given no out-parameter, so the id is read from the handle; it belongs to the new
  // thread, not the caller.
  const K_DWORD id = K_GetThreadId(thread);
  EXPECT_NE(0u, id);
  EXPECT_NE(K_GetCurrentThreadId(), id);
  EXPECT_EQ(K_WAIT_TIMEOUT, K_WaitForSingleObject(thread, 0)) << "reading the id does not start the thread";
  EXPECT_EQ(1u, K_ResumeThread(thread));
  ASSERT_EQ(K_WAIT_OBJECT_0, K_WaitForSingleObject(thread, K_INFINITE));
  EXPECT_EQ(id, idSeen);
  EXPECT_EQ(id, K_GetThreadId(thread)) << "an ended thread keeps its id while its handle is open";
  EXPECT_TRUE(K_CloseHandle(thread));
  // The pseudo-handle for the current thread resolves to the caller's own id.
  EXPECT_EQ(K_GetCurrentThreadId(), K_GetThreadId(K_GetCurrentThread()));
  Gate notAThread;
  // A closed thread handle, an event and null each give id 0 with a nonzero last error; the exact
  // error code is not checked.
  for (K_HANDLE wrong : {thread, notAThread.event, static_cast<K_HANDLE>(nullptr)}) {
    SCOPED_TRACE(wrong == thread ? "closed" : wrong == nullptr ? "null" : "an event");
    K_SetLastError(0);
    EXPECT_EQ(0u, K_GetThreadId(wrong));
    EXPECT_NE(0u, K_GetLastError());
  }
}

TEST(KernelThread, ThreadSuspendsItselfUntilResumed) {
  struct Shared {
    Gate aboutToSuspend;
    std::atomic<int> stage{0};
    // Starts at 99 so that an unwritten value can be told apart from the 0 the suspend call
    // returns.
    K_DWORD previousCount = 99;
  } shared;
  K_HANDLE thread = K_CreateThread(
      nullptr, 0,
      [](void* p) -> K_DWORD {
        auto* s = static_cast<Shared*>(p);
        s->stage = 1;
        K_SetEvent(s->aboutToSuspend.event);
        // Self-suspend returns the prior count, 0, and stays inside the call until the main thread
        // resumes it.
        s->previousCount = K_SuspendThread(K_GetCurrentThread());
        s->stage = 2;
        return 0;
      },
      &shared, 0, nullptr);
  ASSERT_NE(nullptr, thread);
  ASSERT_EQ(K_WAIT_OBJECT_0, K_WaitForSingleObject(shared.aboutToSuspend.event, K_INFINITE));
  // The thread may not have entered the suspension yet: resume until it reports a count of 1 taken.
  K_DWORD previous = 0;
  // A busy-wait with no sleep; it ends only once the self-suspend has raised the count to 1.
  while ((previous = K_ResumeThread(thread)) == 0) {
  }
  EXPECT_EQ(1u, previous);
  ASSERT_EQ(K_WAIT_OBJECT_0, K_WaitForSingleObject(thread, K_INFINITE));
  EXPECT_EQ(2, shared.stage.load());
  EXPECT_EQ(0u, shared.previousCount);
  K_CloseHandle(thread);
}

TEST(KernelThread, SuspendOfAnotherThreadIsRefused) {
  K_HANDLE thread = K_CreateThread(
      nullptr, 0, [](void*) -> K_DWORD { return 0; }, nullptr, K_CREATE_SUSPENDED, nullptr);
  ASSERT_NE(nullptr, thread);
  // Suspending a thread other than the caller is refused with (DWORD)-1; here the target is a
  // thread still suspended from creation.
  EXPECT_EQ(static_cast<K_DWORD>(-1), K_SuspendThread(thread));
  EXPECT_EQ(1u, K_ResumeThread(thread)) << "the refused suspend left the count alone";
  K_WaitForSingleObject(thread, K_INFINITE);
  K_CloseHandle(thread);
}

TEST(KernelThread, ExitThreadEndsWithItsCodeAndSignalsTheHandle) {
  struct Shared {
    std::atomic<bool> afterExit{false};
  } shared;
  K_HANDLE thread = K_CreateThread(
      nullptr, 0,
      [](void* p) -> K_DWORD {
        // ExitThread ends the thread here, so the flag is never set and the exit code is 7, not
        // the return value 1.
        K_ExitThread(7);
        static_cast<Shared*>(p)->afterExit = true;
        return 1;
      },
      &shared, 0, nullptr);
  ASSERT_NE(nullptr, thread);
  ASSERT_EQ(K_WAIT_OBJECT_0, K_WaitForSingleObject(thread, K_INFINITE));
  K_DWORD code = 0;
  ASSERT_TRUE(K_GetExitCodeThread(thread, &code));
  EXPECT_EQ(7u, code);
  EXPECT_FALSE(shared.afterExit.load());
  K_CloseHandle(thread);
}

TEST(KernelThread, PriorityIsStoredAndValidated) {
  // Kept suspended so that every priority change is made on a thread that has not run.
  K_HANDLE thread = K_CreateThread(
      nullptr, 0, [](void*) -> K_DWORD { return 0; }, nullptr, K_CREATE_SUSPENDED, nullptr);
  ASSERT_NE(nullptr, thread);
  EXPECT_EQ(K_THREAD_PRIORITY_NORMAL, K_GetThreadPriority(thread));
  const int values[] = {K_THREAD_PRIORITY_LOWEST, K_THREAD_PRIORITY_BELOW_NORMAL, K_THREAD_PRIORITY_HIGHEST,
                        K_THREAD_PRIORITY_NORMAL};
  for (int value : values) {
    SCOPED_TRACE(value);
    EXPECT_TRUE(K_SetThreadPriority(thread, value));
    EXPECT_EQ(value, K_GetThreadPriority(thread));
  }
  // 5 is refused, so the stored priority stays normal, the last value the loop set.
  EXPECT_FALSE(K_SetThreadPriority(thread, 5));
  EXPECT_EQ(K_THREAD_PRIORITY_NORMAL, K_GetThreadPriority(thread));
  // Resumed and waited for, so the thread has ended before its handle is closed.
  K_ResumeThread(thread);
  K_WaitForSingleObject(thread, K_INFINITE);
  K_CloseHandle(thread);
  EXPECT_TRUE(K_SetThreadPriority(K_GetCurrentThread(), K_THREAD_PRIORITY_BELOW_NORMAL));
  EXPECT_EQ(K_THREAD_PRIORITY_BELOW_NORMAL, K_GetThreadPriority(K_GetCurrentThread()));
  // Restored so the test's own thread runs later cases at normal priority.
  K_SetThreadPriority(K_GetCurrentThread(), K_THREAD_PRIORITY_NORMAL);
}

TEST(KernelThread, ClosingTheHandleOfARunningThreadKeepsItRunning) {
  struct Shared {
    Gate release;
    Gate done;
  } shared;
  K_HANDLE thread = K_CreateThread(
      nullptr, 0,
      [](void* p) -> K_DWORD {
        auto* s = static_cast<Shared*>(p);
        K_WaitForSingleObject(s->release.event, K_INFINITE);
        K_SetEvent(s->done.event);
        return 0;
      },
      &shared, 0, nullptr);
  ASSERT_NE(nullptr, thread);
  // The handle is closed before the thread is released, yet the thread still runs to the end and
  // signals done: closing drops only the handle.
  EXPECT_TRUE(K_CloseHandle(thread));
  K_SetEvent(shared.release.event);
  EXPECT_EQ(K_WAIT_OBJECT_0, K_WaitForSingleObject(shared.done.event, K_INFINITE));
}

TEST(KernelEvent, ManualResetStaysSignalledAutoResetReleasesOneWait) {
  struct Case {
    const char* name;
    K_BOOL manual;
    K_DWORD secondWait;
  };
  // Only the second zero-time-out wait differs. A manual-reset event is still set, while the first
  // successful wait cleared the auto-reset one.
  const Case cases[] = {{"manual reset", K_TRUE, K_WAIT_OBJECT_0}, {"auto reset", K_FALSE, K_WAIT_TIMEOUT}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    K_HANDLE event = K_CreateEventA(nullptr, c.manual, K_FALSE, nullptr);
    ASSERT_NE(nullptr, event);
    EXPECT_EQ(K_WAIT_TIMEOUT, K_WaitForSingleObject(event, 0));
    EXPECT_EQ(K_WAIT_TIMEOUT, K_WaitForSingleObject(event, 5)) << "a real time-out passes and reports";
    ASSERT_TRUE(K_SetEvent(event));
    EXPECT_EQ(K_WAIT_OBJECT_0, K_WaitForSingleObject(event, 0));
    EXPECT_EQ(c.secondWait, K_WaitForSingleObject(event, 0));
    ASSERT_TRUE(K_ResetEvent(event));
    EXPECT_EQ(K_WAIT_TIMEOUT, K_WaitForSingleObject(event, 0));
    EXPECT_TRUE(K_CloseHandle(event));
  }
  K_HANDLE initiallySet = K_CreateEventA(nullptr, K_TRUE, K_TRUE, nullptr);
  EXPECT_EQ(K_WAIT_OBJECT_0, K_WaitForSingleObject(initiallySet, 0));
  K_CloseHandle(initiallySet);
  // Named events are refused: a non-null name gives no handle.
  EXPECT_EQ(nullptr, K_CreateEventA(nullptr, K_TRUE, K_FALSE, "named"));
}

TEST(KernelEvent, SetEventWakesAWaitingThread) {
  struct Shared {
    Gate go;
    // 99 marks the result as not yet written; being atomic, it can be read once the thread's
    // handle is signalled.
    std::atomic<K_DWORD> result{99};
  } shared;
  K_HANDLE thread = K_CreateThread(
      nullptr, 0,
      [](void* p) -> K_DWORD {
        auto* s = static_cast<Shared*>(p);
        s->result = K_WaitForSingleObject(s->go.event, K_INFINITE);
        return 0;
      },
      &shared, 0, nullptr);
  ASSERT_NE(nullptr, thread);
  // The set may come before the thread starts waiting; the event is manual-reset, so it stays set
  // and the later wait returns at once.
  K_SetEvent(shared.go.event);
  ASSERT_EQ(K_WAIT_OBJECT_0, K_WaitForSingleObject(thread, K_INFINITE));
  EXPECT_EQ(K_WAIT_OBJECT_0, shared.result.load());
  K_CloseHandle(thread);
}

TEST(KernelHandles, UnknownClosedAndWrongKindHandlesFailCleanly) {
  K_HANDLE event = K_CreateEventA(nullptr, K_TRUE, K_FALSE, nullptr);
  ASSERT_NE(nullptr, event);
  ASSERT_TRUE(K_CloseHandle(event));
  // For each value, close fails with ERROR_INVALID_HANDLE, the wait returns WAIT_FAILED, SetEvent
  // fails and ResumeThread returns (DWORD)-1.
  const K_HANDLE bad[] = {nullptr, event, reinterpret_cast<K_HANDLE>(0x12345678), K_INVALID_HANDLE_VALUE};
  for (K_HANDLE handle : bad) {
    SCOPED_TRACE(reinterpret_cast<std::uintptr_t>(handle));
    K_SetLastError(0);
    EXPECT_FALSE(K_CloseHandle(handle));
    EXPECT_EQ(K_ERROR_INVALID_HANDLE, K_GetLastError());
    EXPECT_EQ(K_WAIT_FAILED, K_WaitForSingleObject(handle, 0));
    EXPECT_FALSE(K_SetEvent(handle));
    EXPECT_EQ(static_cast<K_DWORD>(-1), K_ResumeThread(handle));
  }
  K_HANDLE thread = K_CreateThread(
      nullptr, 0, [](void*) -> K_DWORD { return 0; }, nullptr, K_CREATE_SUSPENDED, nullptr);
  K_HANDLE other = K_CreateEventA(nullptr, K_TRUE, K_FALSE, nullptr);
  EXPECT_FALSE(K_SetEvent(thread)) << "a thread is not an event";
  EXPECT_EQ(static_cast<K_DWORD>(-1), K_ResumeThread(other)) << "an event is not a thread";
  K_ResumeThread(thread);
  K_WaitForSingleObject(thread, K_INFINITE);
  K_CloseHandle(thread);
  K_CloseHandle(other);
}

TEST(KernelHandles, ManyHandlesHaveNoSmallLimit) {
  std::vector<K_HANDLE> events;
  // 5000 events stay open at once. Every close must then succeed, which would not hold if two
  // creations had returned the same handle.
  for (int i = 0; i < 5000; ++i) {
    K_HANDLE event = K_CreateEventA(nullptr, K_TRUE, K_FALSE, nullptr);
    ASSERT_NE(nullptr, event) << i;
    events.push_back(event);
  }
  for (K_HANDLE event : events) ASSERT_TRUE(K_CloseHandle(event));
}


// Thread-pool work: what each run saw.
struct PoolRuns {
  Gate release;                       // the callbacks on threads wait for it
  // When set, each run blocks on release before counting, so the submitter can observe 0 runs
  // right after submitting.
  bool waitForRelease = false;
  K_DWORD sleepMs = 0;                // slept by each run
  std::atomic<int> runs{0};
  std::atomic<int> onSubmitter{0};    // runs on the thread that submitted
  // Captured when the struct is built on the test's thread, which is the thread that submits.
  K_DWORD submitter = K_GetCurrentThreadId();
};

// Shared by both pool tests: the fields of PoolRuns choose whether a run blocks or sleeps, and its
// counters record how many runs there were and on which thread.
void PoolCallback(K_PTP_CALLBACK_INSTANCE, void* context, K_PTP_WORK) {
  PoolRuns& r = *static_cast<PoolRuns*>(context);
  if (r.waitForRelease) K_WaitForSingleObject(r.release.event, K_INFINITE);
  if (r.sleepMs != 0) K_Sleep(r.sleepMs);
  if (K_GetCurrentThreadId() == r.submitter) r.onSubmitter.fetch_add(1);
  r.runs.fetch_add(1);
}

TEST(KernelThreadPool, EachSubmissionRunsBesideTheSubmitterAndTheWaitEndsWithThem) {
  // The checks below expect runs on other threads, and under the settable clock the work would run
  // on this thread instead.
  ASSERT_FALSE(K_TestIsClockInstalled());
  PoolRuns r;
  r.waitForRelease = true;
  K_PTP_WORK work = K_CreateThreadpoolWork(PoolCallback, &r, nullptr);
  ASSERT_NE(nullptr, work);
  // Both submissions return while their callbacks still wait: neither runs on this thread.
  K_SubmitThreadpoolWork(work);
  K_SubmitThreadpoolWork(work);
  EXPECT_EQ(0, r.runs.load());
  ASSERT_TRUE(K_SetEvent(r.release.event));
  // FALSE waits for both pending callbacks instead of cancelling them, so both runs are counted.
  K_WaitForThreadpoolWorkCallbacks(work, K_FALSE);
  EXPECT_EQ(2, r.runs.load());
  EXPECT_EQ(0, r.onSubmitter.load());
  K_CloseThreadpoolWork(work);
  // A null callback is refused at creation.
  EXPECT_EQ(nullptr, K_CreateThreadpoolWork(nullptr, &r, nullptr));
}

// Under the settable clock a submission waits for its waiter, which runs it and so moves the clock itself; a
// cancelled or closed one never runs.
TEST(KernelThreadPool, UnderTheSettableClockTheWaiterRunsTheWork) {
  K_TestInstallClock();
  PoolRuns r;
  r.sleepMs = 7;
  K_PTP_WORK work = K_CreateThreadpoolWork(PoolCallback, &r, nullptr);
  ASSERT_NE(nullptr, work);
  K_SubmitThreadpoolWork(work);
  K_SubmitThreadpoolWork(work);
  EXPECT_EQ(0, r.runs.load());
  // The settable clock starts at 0, and nothing has run yet to move it.
  EXPECT_EQ(0u, K_timeGetTime());
  // Both callbacks run inside this wait on this thread, and each 7 ms sleep moves the settable
  // clock: 0 + 7 + 7 = 14.
  K_WaitForThreadpoolWorkCallbacks(work, K_FALSE);
  EXPECT_EQ(2, r.runs.load());
  EXPECT_EQ(2, r.onSubmitter.load());
  EXPECT_EQ(14u, K_timeGetTime());

  K_SubmitThreadpoolWork(work);
  // TRUE cancels the pending submission, so it never runs, and the following wait has nothing left
  // to wait for.
  K_WaitForThreadpoolWorkCallbacks(work, K_TRUE);
  K_WaitForThreadpoolWorkCallbacks(work, K_FALSE);
  K_SubmitThreadpoolWork(work);
  // Closing with a submission still pending discards it: runs stays at 2 and the clock at 14.
  K_CloseThreadpoolWork(work);
  EXPECT_EQ(2, r.runs.load());
  EXPECT_EQ(14u, K_timeGetTime());
  // Removed so that later tests, which require the real clock, find none installed.
  K_TestRemoveClock();
}

}  // namespace
