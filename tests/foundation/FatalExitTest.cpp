// The engine's fatal stops: the message on a line of its own in the log, then exit code -1. Asynchronous
// loading stops this way on a full request table, a full main-thread list and a main-thread request from a
// thread that is not a loader.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>

#include "Library/Main/KvASyncLoadInternal.h"
#include "Library/Main/KvFatalError.h"
#include "LogFixture.h"

namespace {

class FatalExitTest : public LogFixture {
 protected:
  void SetUp() override {
    LogFixture::SetUp();
    SetLogNoTimeStamp(1);
    ASSERT_EQ(0, InitializeAsyncLoad(K_GetCurrentThreadId()));
  }
  void TearDown() override {
    TerminateAsyncLoad();
    LogFixture::TearDown();
  }
};

int Nothing(MainThreadRequest*) { return 0; }

int PostingRequest(AsyncLoadRequest*) {
  MainThreadRequest call = {};
  call.Function = Nothing;
  PostMainThreadRequest(&call);
  return 0;
}

// Keeps the main thread of a dying child busy until a loader thread ends the process.
[[noreturn]] void WaitForTheEnd() {
  std::mutex m;
  std::condition_variable never;
  std::unique_lock<std::mutex> lock(m);
  for (;;) never.wait(lock);
}

TEST_F(FatalExitTest, ExitOnFatalErrorLogsTheMessageAndExitsWithMinusOne) {
  EXPECT_EXIT(ExitOnFatalError("致命的な状態です"), testing::ExitedWithCode(255), "");
  EXPECT_EQ("致命的な状態です\r\n", ReadLog());
}

TEST_F(FatalExitTest, MainThreadRequestFromAThreadThatIsNotALoader) {
  MainThreadRequest call = {};
  call.Function = Nothing;
  EXPECT_EXIT(PostMainThreadRequest(&call), testing::ExitedWithCode(255), "");
  EXPECT_EQ("非同期読み込みスレッド以外からメインスレッドへの処理依頼が行われました\r\n", ReadLog());
}

TEST_F(FatalExitTest, FullRequestTable) {
  EXPECT_EXIT(
      {
        AsyncLoad.QueuedCount = kAsyncLoadRequestSlots;
        QueueAsyncLoadRequest(AllocateAsyncLoadRequest(0));
      },
      testing::ExitedWithCode(255), "");
  EXPECT_EQ("非同期読み込みデータの数が許容量を越えました終了します\r\n", ReadLog());
}

TEST_F(FatalExitTest, FullMainThreadRequestList) {
  EXPECT_EXIT(
      {
        StartAsyncLoadThreads(2);
        KV_ENTER_LOCK(&AsyncLoad.Lock);
        AsyncLoad.MainThreadRequestCount = kMainThreadRequestListSize;
        LeaveLock(&AsyncLoad.Lock);
        AsyncLoadRequest* request = AllocateAsyncLoadRequest(0);
        request->Function = PostingRequest;
        QueueAsyncLoadRequest(request);
        WaitForTheEnd();
      },
      testing::ExitedWithCode(255), "");
  EXPECT_EQ("非同期読み込みスレッドからメインスレッドへの処理依頼数が許容量を越えました終了します\r\n", ReadLog());
}

}  // namespace
