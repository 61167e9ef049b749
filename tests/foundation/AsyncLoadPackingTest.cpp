// Parameter packing of asynchronous loads and the request table, without loader threads.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "Library/Main/KvASyncLoadInternal.h"
#include "Library/Main/KvMemory.h"
#include "Library/Main/KvWinApi.h"
#include "LogFixture.h"
#include "Platform/Kernel/KKernelTest.h"

namespace {

// Mixed member sizes give padding, so sizeof(Point3) and not the sum of its members is what gets
// packed.
struct Point3 {
  double X;
  short Y;
  char Z;
};

class AsyncLoadTableTest : public ::testing::Test {
 protected:
  // The test clock is installed before the WinApi table is loaded, and this thread is registered
  // as the main thread. TearDown deletes leftover requests without refusing running ones, so it
  // does not depend on how a test ended.
  void SetUp() override {
    K_TestInstallClock();
    LoadWinApiTable();  // the engine clock reads winmm through the table
    ASSERT_EQ(0, InitializeAsyncLoad(K_GetCurrentThreadId()));
  }
  void TearDown() override {
    for (int slot = 0; slot < kAsyncLoadRequestSlots; ++slot)
      if (AsyncLoad.Requests[slot] != nullptr) DeleteAsyncLoadRequest(slot, 0);
    TerminateAsyncLoad();
    K_TestRemoveClock();
    ReleaseWinApiTable();
  }

  // Sets the test clock to time before queueing, which the test below reads back as RequestTime.
  // No parameter bytes are allocated.
  static AsyncLoadRequest* Queue(int time) {
    K_TestSetClockMilliseconds(static_cast<K_DWORD>(time));
    AsyncLoadRequest* r = AllocateAsyncLoadRequest(0);
    EXPECT_NE(nullptr, r);
    EXPECT_EQ(0, QueueAsyncLoadRequest(r));
    return r;
  }
};

// Packs the same arguments twice: a dry run sizes them, the real run must end at the same offset.
int PackAll(AsyncLoadRequest* r, int* offset, const std::string& longText, const Point3& point) {
  // With a null request this is the dry run: only the offset advances. An int takes 4 bytes, a
  // string takes a 2-byte word plus its text and NUL, a null string takes just the word, and a
  // structure takes the word plus its size.
  int failures = 0;
  failures += PackAsyncLoadInt(r, offset, -123456) != 0;
  failures += PackAsyncLoadString(r, offset, "file\\a.png") != 0;
  failures += PackAsyncLoadString(r, offset, nullptr) != 0;
  failures += PackAsyncLoadString(r, offset, "") != 0;
  failures += PackAsyncLoadStruct(r, offset, &point, sizeof point) != 0;  // lands at an odd offset
  failures += PackAsyncLoadInt(r, offset, 7) != 0;
  failures += PackAsyncLoadString(r, offset, longText.c_str()) != 0;
  failures += PackAsyncLoadStruct(r, offset, nullptr, 0) != 0;
  return failures;
}

TEST(AsyncLoadPackingTest, DryRunEndsWhereTheRealRunDoesAndEverythingReadsBack) {
  // 65532 characters plus NUL plus the 2-byte word make 65535, the largest value a 16-bit word
  // holds.
  const std::string longText(65532, 'q');  // the longest text whose length word fits
  const Point3 point = {2.5, -7, 'z'};
  int size = 0;
  ASSERT_EQ(0, PackAll(nullptr, &size, longText, point));
  EXPECT_EQ(4 + (2 + 11) + 2 + (2 + 1) + (2 + static_cast<int>(sizeof point)) + 4 + (2 + 65533) + 2, size);

  AsyncLoadRequest* r = AllocateAsyncLoadRequest(size);
  ASSERT_NE(nullptr, r);
  int offset = 0;
  ASSERT_EQ(0, PackAll(r, &offset, longText, point));
  EXPECT_EQ(size, offset);

  // The byte layout: little-endian length words that count themselves.
  const unsigned char* p = AsyncLoadParameters(r);
  // The first string's word is 2 + 11 = 13 at offset 4. The null string's word is 2 at offset 4 +
  // 13 = 17; a word of 2 therefore means null, while an empty string's word is 3.
  EXPECT_EQ(13, p[4] | (p[5] << 8));
  EXPECT_EQ(std::string("file\\a.png"), reinterpret_cast<const char*>(p + 6));
  EXPECT_EQ(2, p[17] | (p[18] << 8));

  offset = 0;
  EXPECT_EQ(-123456, UnpackAsyncLoadInt(r, &offset));
  EXPECT_STREQ("file\\a.png", UnpackAsyncLoadString(r, &offset));
  EXPECT_EQ(nullptr, UnpackAsyncLoadString(r, &offset));
  const char* empty = UnpackAsyncLoadString(r, &offset);
  ASSERT_NE(nullptr, empty);
  EXPECT_STREQ("", empty);
  const void* packedPoint = UnpackAsyncLoadStruct(r, &offset);
  ASSERT_NE(nullptr, packedPoint);
  Point3 copy;
  std::memcpy(&copy, packedPoint, sizeof copy);  // may be unaligned: copied out, never read in place
  EXPECT_EQ(2.5, copy.X);
  EXPECT_EQ(-7, copy.Y);
  EXPECT_EQ('z', copy.Z);
  EXPECT_EQ(7, UnpackAsyncLoadInt(r, &offset));
  EXPECT_EQ(longText, UnpackAsyncLoadString(r, &offset));
  // The empty structure packed by PackAll still unpacks to a non-null pointer.
  EXPECT_NE(nullptr, UnpackAsyncLoadStruct(r, &offset));
  EXPECT_EQ(size, offset);
  // Past the packed area nothing is read.
  EXPECT_EQ(0, UnpackAsyncLoadInt(r, &offset));
  EXPECT_EQ(nullptr, UnpackAsyncLoadString(r, &offset));
  EXPECT_EQ(nullptr, UnpackAsyncLoadStruct(r, &offset));
  EXPECT_EQ(size, offset);
  FreeMemory(r);
}

TEST(AsyncLoadPackingTest, LengthsThatDoNotFitTheirWordAreRefused) {
  const std::string tooLong(65533, 'x');
  std::string bigStruct(65534, 's');
  struct Case {
    const char* name;
    int result;
  };
  // Refused packs leave the offset at 10. A 65533-byte structure plus its word is exactly 65535
  // and is accepted.
  int offset = 10;
  Case cases[] = {
      {"text of 65533 bytes", PackAsyncLoadString(nullptr, &offset, tooLong.c_str())},
      {"structure of 65534 bytes", PackAsyncLoadStruct(nullptr, &offset, bigStruct.data(), 65534)},
      {"negative structure size", PackAsyncLoadStruct(nullptr, &offset, bigStruct.data(), -1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(-1, c.result);
  }
  EXPECT_EQ(10, offset);
  EXPECT_EQ(0, PackAsyncLoadStruct(nullptr, &offset, bigStruct.data(), 65533));
  EXPECT_EQ(10 + 65535, offset);

  // Packing into a request never writes past its parameter area.
  AsyncLoadRequest* r = AllocateAsyncLoadRequest(5);
  ASSERT_NE(nullptr, r);
  offset = 0;
  EXPECT_EQ(0, PackAsyncLoadInt(r, &offset, 1));
  EXPECT_EQ(-1, PackAsyncLoadInt(r, &offset, 2));
  EXPECT_EQ(-1, PackAsyncLoadString(r, &offset, "ab"));
  EXPECT_EQ(4, offset);
  FreeMemory(r);
}

TEST(AsyncLoadPackingTest, NegativeParameterSizeIsRefused) { EXPECT_EQ(nullptr, AllocateAsyncLoadRequest(-8)); }

// Three requests fill slots 0, 1 and 2, and HighWaterIndex is one past the highest used slot. The
// refuse flag matters only for running requests, so deleting idle slot 1 with it still succeeds.
// Deleting slot 2 drops the high-water index past the empty slot 1 to 1.
TEST_F(AsyncLoadTableTest, SlotsHighWaterIndexAndRemoval) {
  AsyncLoadRequest* r0 = Queue(5);
  AsyncLoadRequest* r1 = Queue(6);
  AsyncLoadRequest* r2 = Queue(7);
  EXPECT_EQ(0, r0->Slot);
  EXPECT_EQ(2, r2->Slot);
  EXPECT_EQ(6, r1->RequestTime);
  EXPECT_EQ(0, r1->Running);
  EXPECT_EQ(-1, r1->Handle);
  EXPECT_EQ(3, AsyncLoad.HighWaterIndex);
  EXPECT_EQ(3, GetQueuedAsyncLoadCount());

  struct Step {
    const char* name;
    int slot, refuse;
    int result, highWater, queued;
  } steps[] = {
      {"middle slot: the high-water index stays", 1, 1, 0, 3, 2},          {"empty slot", 1, 0, -1, 3, 2},
      {"slot out of range", kAsyncLoadRequestSlots, 0, -1, 3, 2},          {"negative slot", -1, 0, -1, 3, 2},
      {"highest slot with slot 0 in use: one past slot 0", 2, 1, 0, 1, 1}, {"last request: back to 0", 0, 1, 0, 0, 0},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    EXPECT_EQ(s.result, DeleteAsyncLoadRequest(s.slot, s.refuse));
    EXPECT_EQ(s.highWater, AsyncLoad.HighWaterIndex);
    EXPECT_EQ(s.queued, GetQueuedAsyncLoadCount());
  }
  // With the table empty again, a new request takes slot 0.
  EXPECT_EQ(0, Queue(9)->Slot);
}

TEST_F(AsyncLoadTableTest, RunningRequestIsRefusedOnlyWhenAsked) {
  AsyncLoadRequest* r = Queue(1);
  r->Running = 1;
  // -2 means a running request was kept. Without the refuse flag the same slot is deleted anyway.
  EXPECT_EQ(-2, DeleteAsyncLoadRequest(r->Slot, 1));
  EXPECT_EQ(1, GetQueuedAsyncLoadCount());
  EXPECT_EQ(0, DeleteAsyncLoadRequest(r->Slot, 0));
  EXPECT_EQ(0, GetQueuedAsyncLoadCount());
}

TEST_F(AsyncLoadTableTest, FullHighWaterIndexReusesTheFirstEmptySlot) {
  // A full high-water index makes allocation search from slot 0 for the first empty one, and the
  // index stays at the maximum.
  AsyncLoad.HighWaterIndex = kAsyncLoadRequestSlots;
  AsyncLoadRequest* a = Queue(1);
  AsyncLoadRequest* b = Queue(1);
  EXPECT_EQ(0, a->Slot);
  EXPECT_EQ(1, b->Slot);
  EXPECT_EQ(kAsyncLoadRequestSlots, AsyncLoad.HighWaterIndex);
  DeleteAsyncLoadRequest(0, 0);
  EXPECT_EQ(0, Queue(2)->Slot);
}

TEST_F(AsyncLoadTableTest, CancellingByHandleLeavesOtherHandlesAndRunningRequests) {
  AsyncLoadRequest* a1 = Queue(1);
  AsyncLoadRequest* b = Queue(1);
  AsyncLoadRequest* a2 = Queue(1);
  AsyncLoadRequest* a3 = Queue(1);
  StampAsyncLoadRequestHandle(a1->Slot, 100);
  StampAsyncLoadRequestHandle(b->Slot, 200);
  StampAsyncLoadRequestHandle(b->Slot, 100);  // a stamp is never replaced
  a2->Handle = 100;                           // set by the loading module before queueing
  StampAsyncLoadRequestHandle(a3->Slot, 100);
  a3->Running = 1;
  EXPECT_EQ(200, b->Handle);
  // a1, a2 and the running a3 carry handle 100, but only a1 and a2 are cancelled. Queued
  // afterwards are b and a3.
  EXPECT_EQ(3, CountAsyncLoadsOfHandle(100));
  EXPECT_EQ(2, CancelAsyncLoadsOfHandle(100));
  EXPECT_EQ(1, CountAsyncLoadsOfHandle(100));
  EXPECT_EQ(1, CountAsyncLoadsOfHandle(200));
  EXPECT_EQ(0, CancelAsyncLoadsOfHandle(-1));
  EXPECT_EQ(2, GetQueuedAsyncLoadCount());
}

class AsyncLoadRequestMemoryTest : public LogFixture {};

TEST_F(AsyncLoadRequestMemoryTest, RefusedRequestMemoryIsLoggedWithTheFullSize) {
  SetLogNoTimeStamp(1);
  // The first heap call made on this thread fails, which is the request's own allocation.
  K_TestFailNthHeapCall(1, K_TestHeapFailureScope::ArmingThread);
  EXPECT_EQ(nullptr, AllocateAsyncLoadRequest(100));
  K_TestClearHeapFailure();
  // The allocator reports the refusal first; the request's own line ends the log.
  const std::string line = "非同期読み込みデータを格納するメモリ領域 " +
                           std::to_string(100 + sizeof(AsyncLoadRequest)) + "Byte の確保に失敗しました\r\n";
  const std::string log = ReadLog();
  ASSERT_GE(log.size(), line.size());
  EXPECT_EQ(line, log.substr(log.size() - line.size()));
}

TEST(AsyncLoadStateTest, InitializeOnceAndMainThread) {
  // Before initialisation no thread is the main thread. Initialising or terminating twice gives -1
  // the second time, and with nothing queued ServiceMainThreadRequests returns 0.
  EXPECT_EQ(0, IsMainThread());
  ASSERT_EQ(0, InitializeAsyncLoad(K_GetCurrentThreadId()));
  EXPECT_EQ(-1, InitializeAsyncLoad(K_GetCurrentThreadId()));
  EXPECT_EQ(1, IsMainThread());
  EXPECT_EQ(0, ServiceMainThreadRequests());
  EXPECT_EQ(0, TerminateAsyncLoad());
  EXPECT_EQ(-1, TerminateAsyncLoad());
  EXPECT_EQ(0, IsMainThread());
}

}  // namespace
