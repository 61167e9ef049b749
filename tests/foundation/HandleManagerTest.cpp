// The handle manager: slot choice, check IDs, refusal of stale and foreign values, deletion with callbacks, flags
// and queued loads, record resizing and the node lists.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "Library/Main/KvASyncLoadInternal.h"
#include "Library/Main/KvHandle.h"
#include "LogFixture.h"

namespace {

// kType is registered afresh in every fixture test. kOtherType stays unregistered unless a test
// registers it, so values that carry its bits can be checked for refusal; TearDown unregisters
// both.
constexpr int kType = 30;
constexpr int kOtherType = 29;

// The header has to come first, because the tests cast a HandleRecordHeader pointer straight to
// TestRecord. Payload lets a test tell records apart once they are deleted or moved.
struct TestRecord {
  HandleRecordHeader Header;
  int Payload;
};

// The callbacks are plain functions with no context, so they report through these globals, and
// SetUp resets them before each test.
int createCalls = 0;
int keepOnDelete = 0;
std::vector<int> deletedPayloads;

int CountCreate(HandleRecordHeader*) {
  ++createCalls;
  return 0;
}

// Records payloads in the order the manager deletes them. DeleteFlagAndKeepingCallback shows that
// a nonzero return keeps the record alive after DeleteHandle.
int RecordDelete(HandleRecordHeader* record) {
  deletedPayloads.push_back(reinterpret_cast<TestRecord*>(record)->Payload);
  return keepOnDelete;
}

// Returns 0 for even payloads. DeleteAllWithAndWithoutFilter expects exactly the even payloads to
// be deleted, so a zero return selects a record for deletion.
int SelectEvenPayload(HandleRecordHeader* record) { return reinterpret_cast<TestRecord*>(record)->Payload % 2; }

// Per the first test, a handle is (checkId << 16) | (type << 26) | index. For the first handle of
// type 30, (1 << 16) | (30 << 26) gives index 0, and the 0x3FF mask yields check ID 1 without the
// type bits above it.
int IndexOf(int handle) { return handle & kHandleIndexBits; }
int CheckIdOf(int handle) { return (handle >> kHandleCheckIdShift) & 0x3FF; }

class HandleManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    createCalls = 0;
    keepOnDelete = 0;
    deletedPayloads.clear();
    HandleTypeManagers[kType].LastCheckId = 0;  // the cycle survives unregistration: start each test afresh
    // Every test starts with kType at a limit of 16. Tests that need another limit unregister it
    // and register again.
    ASSERT_EQ(0, Register(16));
  }
  void TearDown() override {
    keepOnDelete = 0;
    // The return values are ignored: kOtherType is usually not registered, and a second
    // unregistration returns -1.
    UnregisterHandleType(kType);
    UnregisterHandleType(kOtherType);
  }

  static int Register(int limit) {
    return RegisterHandleType(kType, sizeof(TestRecord), limit, CountCreate, RecordDelete, "テスト");
  }
  static HandleTypeManager& Manager() { return HandleTypeManagers[kType]; }

  // Creates handles at indexes 0 .. count-1 of a fresh type; payload = index.
  std::vector<int> CreateMany(int count) {
    std::vector<int> handles;
    for (int i = 0; i < count; ++i) {
      // Index i holds only on an empty type, where each new handle takes highest + 1 starting from
      // 0. Payload is written after creation because a new record's payload starts at 0.
      const int h = CreateHandle(kType, -1);
      EXPECT_EQ(i, IndexOf(h));
      reinterpret_cast<TestRecord*>(LookUpHandleRecord(h))->Payload = i;
      handles.push_back(h);
    }
    return handles;
  }

  // The live records in list order (newest first), checked for consistent links on the way.
  static std::vector<int> ListedHandles() {
    std::vector<int> handles;
    // Walks from the Head sentinel to the Tail sentinel. It checks every back link, checks that
    // Data points at the record that embeds the node, and finally checks that Tail.Previous is the
    // last node seen.
    const HandleListNode* previous = &Manager().Head;
    for (const HandleListNode* n = Manager().Head.Next; n != &Manager().Tail; n = n->Next) {
      EXPECT_EQ(previous, n->Previous);
      EXPECT_EQ(n, &static_cast<HandleRecordHeader*>(n->Data)->Node);
      handles.push_back(n->Handle);
      previous = n;
    }
    EXPECT_EQ(previous, Manager().Tail.Previous);
    return handles;
  }
};

TEST_F(HandleManagerTest, FirstHandlesTakeIndexZeroAndCheckIdOneThenTwo) {
  const int first = CreateHandle(kType, -1);
  const int second = CreateHandle(kType, -1);
  EXPECT_EQ((1 << 16) | (kType << 26) | 0, first);
  EXPECT_EQ((2 << 16) | (kType << 26) | 1, second);
  EXPECT_EQ(2, createCalls);
  const HandleRecordHeader* record = LookUpHandleRecord(second);
  ASSERT_NE(nullptr, record);
  EXPECT_EQ(2, record->CheckId);
  EXPECT_EQ(second, record->Handle);
  EXPECT_EQ(static_cast<int>(sizeof(TestRecord)), record->RecordSize);
  EXPECT_EQ(nullptr, record->DeleteFlag);
  EXPECT_EQ(0, reinterpret_cast<const TestRecord*>(record)->Payload);
  // New records are linked right after Head, so the list runs newest first.
  EXPECT_EQ((std::vector<int>{second, first}), ListedHandles());
}

TEST_F(HandleManagerTest, SlotIndexRules) {
  struct Case {
    const char* name;
    int limit;
    int created;               // handles at 0 .. created-1
    std::vector<int> deleted;  // then these indexes are deleted
    int wantedIndex;           // -1: no wanted handle
    int expectedIndex;
  } cases[] = {
      {"wanted handle with a free slot", 16, 3, {}, 9, 9},
      {"wanted handle with a taken slot falls to highest + 1", 16, 3, {}, 1, 3},
      {"no handle live", 16, 4, {0, 1, 2, 3}, -1, 0},
      {"highest + 1 after a hole", 16, 10, {5}, -1, 10},
      {"highest at the limit: lowest - 1", 8, 8, {0, 1, 2, 5}, -1, 2},
      {"highest at the limit, lowest 1: first free from 0", 8, 8, {0, 4}, -1, 0},
      {"highest at the limit, lowest 0: first free from 0", 8, 8, {6, 3}, -1, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Unregistering drops every record of the previous case, so CreateMany again starts at index
    // 0.
    UnregisterHandleType(kType);
    ASSERT_EQ(0, Register(c.limit));
    std::vector<int> handles = CreateMany(c.created);
    for (int index : c.deleted) ASSERT_EQ(0, DeleteHandle(handles[static_cast<size_t>(index)]));
    const int wanted = c.wantedIndex < 0 ? -1 : ((77 << 16) | (kType << 26) | c.wantedIndex);
    const int h = CreateHandle(kType, wanted);
    ASSERT_NE(-1, h);
    EXPECT_EQ(c.expectedIndex, IndexOf(h));
    if (wanted != -1) {
      EXPECT_EQ(77, CheckIdOf(h));
    }
    EXPECT_EQ(h, LookUpHandleRecord(h)->Handle);
  }
}

TEST_F(HandleManagerTest, UsedIndexRangeFollowsDeletions) {
  std::vector<int> handles = CreateMany(8);
  struct Step {
    int index;
    int lowest, highest;
  } steps[] = {{7, 0, 6}, {6, 0, 5}, {0, 1, 5}, {2, 1, 5}, {1, 3, 5}, {5, 3, 4}, {4, 3, 3}, {3, 0, 0}};
  for (const Step& s : steps) {
    SCOPED_TRACE(s.index);
    ASSERT_EQ(0, DeleteHandle(handles[static_cast<size_t>(s.index)]));
    EXPECT_EQ(s.lowest, Manager().LowestIndex);
    EXPECT_EQ(s.highest, Manager().HighestIndex);
  }
  EXPECT_EQ(0, Manager().LiveCount);
}

TEST_F(HandleManagerTest, CheckIdsCycleThrough1022AndZeroAndRunOnAcrossRegistration) {
  int firstOfType = 0;
  // 1024 create-and-delete rounds pass the wrap. Check IDs run 1 to 1022 and then 0, so 1023 is
  // never handed out.
  for (int i = 1; i <= 1024; ++i) {
    const int h = CreateHandle(kType, -1);
    if (i == 1) firstOfType = h;
    const int expected = i <= 1022 ? i : i - 1023;  // 1 .. 1022, then 0, then 1
    ASSERT_EQ(expected, CheckIdOf(h)) << "handle " << i;
    ASSERT_EQ(0, DeleteHandle(h));
  }
  const int before = CreateHandle(kType, -1);
  // The count continues from the loop: its last ID was 1, so this handle gets 2. The handle after
  // re-registration gets 3, proving that LastCheckId outlives unregistration.
  EXPECT_EQ(2, CheckIdOf(before));
  ASSERT_EQ(0, UnregisterHandleType(kType));
  EXPECT_EQ(-1, UnregisterHandleType(kType));
  ASSERT_EQ(0, Register(16));
  const int after = CreateHandle(kType, -1);
  EXPECT_EQ(IndexOf(before), IndexOf(after));
  EXPECT_EQ(3, CheckIdOf(after));
  // Unregistration removed the old records, so neither old value resolves, even though `after`
  // reuses `before`'s index.
  EXPECT_EQ(nullptr, LookUpHandleRecord(before));
  EXPECT_EQ(nullptr, LookUpHandleRecord(firstOfType));
  EXPECT_NE(nullptr, LookUpHandleRecord(after));
}

TEST_F(HandleManagerTest, RegistrationRefusals) {
  struct Case {
    const char* name;
    int type, recordSize, limit;
  } cases[] = {
      {"registered already", kType, static_cast<int>(sizeof(TestRecord)), 16},
      {"type 0", 0, static_cast<int>(sizeof(TestRecord)), 16},
      {"type 32", 32, static_cast<int>(sizeof(TestRecord)), 16},
      {"negative type", -3, static_cast<int>(sizeof(TestRecord)), 16},
      {"limit 0", kOtherType, static_cast<int>(sizeof(TestRecord)), 0},
      {"limit past the 16-bit index", kOtherType, static_cast<int>(sizeof(TestRecord)), 0x10001},
      {"record smaller than its header", kOtherType, 8, 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(-1, RegisterHandleType(c.type, c.recordSize, c.limit, nullptr, nullptr, "x"));
  }
  // Refused registrations leave the type uninitialized. The refused re-registration of kType
  // leaves its limit at 16.
  EXPECT_EQ(0, HandleTypeManagers[kOtherType].Initialized);
  EXPECT_EQ(16, Manager().Limit);
}

TEST_F(HandleManagerTest, CreationRefusals) {
  CreateMany(3);
  struct Case {
    const char* name;
    int type, wanted;
  } cases[] = {
      {"unregistered type", kOtherType, -1},
      {"type 0", 0, -1},
      {"type 31 unregistered", 31, -1},
      {"type 32", 32, -1},
      {"negative type", -1, -1},
      {"huge type", INT_MAX, -1},
      {"wanted index at the limit", kType, (5 << 16) | (kType << 26) | 16},
      {"wanted index far above the limit", kType, (5 << 16) | (kType << 26) | 0xFFFF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(-1, CreateHandle(c.type, c.wanted));
    EXPECT_EQ(3, Manager().LiveCount);
    EXPECT_EQ(2, Manager().HighestIndex);
  }
  // The create callback runs only for the three handles that were made, never for a refused one.
  EXPECT_EQ(3, createCalls);
}

TEST_F(HandleManagerTest, TypeFullRefusesTheNextHandle) {
  UnregisterHandleType(kType);
  ASSERT_EQ(0, Register(4));
  CreateMany(4);
  EXPECT_EQ(-1, CreateHandle(kType, -1));
  EXPECT_EQ(4, Manager().LiveCount);
}

TEST_F(HandleManagerTest, InvalidValuesAreRefusedEverywhere) {
  std::vector<int> handles = CreateMany(3);
  ASSERT_EQ(0, RegisterHandleType(kOtherType, sizeof(TestRecord), 4, nullptr, nullptr, "other"));
  const int deleted = handles[1];
  ASSERT_EQ(0, DeleteHandle(deleted));
  // Reuses the deleted handle's slot with check ID + 1. The slot is then occupied, so the lookup
  // of `deleted` fails only if check IDs are compared.
  const int reused = CreateHandle(kType, (CheckIdOf(deleted) + 1) << 16 | (kType << 26) | IndexOf(deleted));
  ASSERT_EQ(IndexOf(deleted), IndexOf(reused));
  const int live = handles[0];
  struct Case {
    const char* name;
    int value;
  } cases[] = {
      {"no handle", -1},
      {"INT_MIN", INT_MIN},
      {"negative with valid low bits", live | INT_MIN},
      {"deleted, slot reused with another check ID", deleted},
      {"wrong check ID", live ^ (1 << 16)},
      {"other registered type's bits", (live & ~kHandleTypeBits) | (kOtherType << 26)},
      {"unregistered type's bits", (live & ~kHandleTypeBits) | (31 << 26)},
      {"type 0", live & ~kHandleTypeBits},
      {"index at the limit", (live & ~kHandleIndexBits) | 16},
      {"index 0xFFFF", live | 0xFFFF},
      {"empty slot", (live & ~kHandleIndexBits) | 7},
  };
  int flag = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(nullptr, LookUpHandleRecord(c.value));
    EXPECT_EQ(-1, QueryHandleAsyncLoad(c.value));
    EXPECT_EQ(-1, IncrementHandleAsyncLoadCount(c.value, 0));
    EXPECT_EQ(-1, DecrementHandleAsyncLoadCount(c.value));
    EXPECT_EQ(-1, RegisterHandleDeleteFlag(c.value, &flag));
    EXPECT_EQ(-1, ResizeHandleRecord(c.value, 200));
    EXPECT_EQ(-1, DeleteHandle(c.value));
  }
  EXPECT_EQ(3, Manager().LiveCount);
  EXPECT_NE(nullptr, LookUpHandleRecord(live));
  EXPECT_NE(nullptr, LookUpHandleRecord(reused));
  // No refused registration stored &flag, so no deletion could write to it.
  EXPECT_EQ(0, flag);
}

TEST_F(HandleManagerTest, DeletingTwiceGivesZeroThenMinusOne) {
  const int h = CreateHandle(kType, -1);
  EXPECT_EQ(0, DeleteHandle(h));
  EXPECT_EQ(-1, DeleteHandle(h));
  // The second DeleteHandle is refused before the callback, so only one payload is recorded.
  EXPECT_EQ(1u, deletedPayloads.size());
  EXPECT_TRUE(ListedHandles().empty());
}

TEST_F(HandleManagerTest, DeleteFlagAndKeepingCallback) {
  std::vector<int> handles = CreateMany(2);
  int flag = 5;
  ASSERT_EQ(0, RegisterHandleDeleteFlag(handles[1], &flag));
  keepOnDelete = 1;
  EXPECT_EQ(0, DeleteHandle(handles[1]));
  // The registration survives a kept record: after flag is set to 5 again, the second deletion
  // writes -1 again.
  EXPECT_EQ(-1, flag);  // written before the callback, also when it keeps the record
  EXPECT_NE(nullptr, LookUpHandleRecord(handles[1]));
  EXPECT_EQ(2, Manager().LiveCount);
  // The kept record still counts as live and stays in its slot and list.
  EXPECT_EQ((std::vector<int>{1}), deletedPayloads);

  keepOnDelete = 0;
  flag = 5;
  EXPECT_EQ(0, DeleteHandle(handles[1]));
  EXPECT_EQ(-1, flag);
  EXPECT_EQ(nullptr, LookUpHandleRecord(handles[1]));
  EXPECT_EQ(1, Manager().LiveCount);
  EXPECT_EQ((std::vector<int>{handles[0]}), ListedHandles());
}

TEST_F(HandleManagerTest, DeleteAllWithAndWithoutFilter) {
  CreateMany(7);
  EXPECT_EQ(0, DeleteAllHandlesOfType(kType, SelectEvenPayload));
  // Requires the even payloads in ascending order, which here is also index order.
  EXPECT_EQ((std::vector<int>{0, 2, 4, 6}), deletedPayloads);
  EXPECT_EQ(3, Manager().LiveCount);
  for (int h : ListedHandles()) EXPECT_EQ(1, reinterpret_cast<TestRecord*>(LookUpHandleRecord(h))->Payload % 2);

  EXPECT_EQ(0, DeleteAllHandlesOfType(kType, nullptr));
  EXPECT_EQ(0, Manager().LiveCount);
  // Emptying the type resets HighestIndex to 0, as single deletions do.
  EXPECT_EQ(0, Manager().HighestIndex);
  EXPECT_TRUE(ListedHandles().empty());
  EXPECT_EQ(-1, DeleteAllHandlesOfType(kOtherType, nullptr));
  // 40 is outside the type table; kOtherType is in range but unregistered. Both give -1.
  EXPECT_EQ(-1, DeleteAllHandlesOfType(40, nullptr));
}

TEST_F(HandleManagerTest, ResizeMovesTheRecordAndEverythingFollows) {
  std::vector<int> handles = CreateMany(3);
  const int middle = handles[1];
  reinterpret_cast<TestRecord*>(LookUpHandleRecord(middle))->Payload = 4242;
  EXPECT_EQ(0, ResizeHandleRecord(middle, sizeof(TestRecord)));  // same size: nothing to do
  EXPECT_EQ(-1, ResizeHandleRecord(middle, 4));                  // smaller than the header
  bool moved = false;
  // Sizes 128, 512 and so on, up to 524288. The loop stops at the first resize that changes the
  // address, since the allocator may grow a block in place. Only a moved record shows that the
  // slot, Data and neighbour links are rewritten.
  for (int size = 128; size <= (1 << 20) && !moved; size *= 4) {
    HandleRecordHeader* before = LookUpHandleRecord(middle);
    ASSERT_EQ(0, ResizeHandleRecord(middle, size));
    HandleRecordHeader* after = LookUpHandleRecord(middle);
    ASSERT_NE(nullptr, after);
    EXPECT_EQ(size, after->RecordSize);
    moved = after != before;
  }
  ASSERT_TRUE(moved);
  HandleRecordHeader* record = LookUpHandleRecord(middle);
  EXPECT_EQ(4242, reinterpret_cast<TestRecord*>(record)->Payload);
  EXPECT_EQ(record, Manager().Slots[IndexOf(middle)]);
  EXPECT_EQ(record, record->Node.Data);
  EXPECT_EQ(&record->Node, record->Node.Previous->Next);
  EXPECT_EQ(&record->Node, record->Node.Next->Previous);
  // The move keeps the record's place in the list, newest first.
  EXPECT_EQ((std::vector<int>{handles[2], handles[1], handles[0]}), ListedHandles());
  EXPECT_EQ(0, DeleteHandle(middle));
  EXPECT_EQ((std::vector<int>{handles[2], handles[0]}), ListedHandles());
}

TEST_F(HandleManagerTest, LoadCountersAndQuery) {
  const int h = CreateHandle(kType, -1);
  EXPECT_EQ(0, QueryHandleAsyncLoad(h));
  // The second argument is kept as NewestLoadSlot: the last value given, 40, wins. Each call adds
  // one to PendingAsyncLoads.
  EXPECT_EQ(0, IncrementHandleAsyncLoadCount(h, 12));
  EXPECT_EQ(0, IncrementHandleAsyncLoadCount(h, 40));
  // Query reports 1 while any load is pending and 0 once the count is back at zero.
  EXPECT_EQ(1, QueryHandleAsyncLoad(h));
  EXPECT_EQ(2, LookUpHandleRecord(h)->PendingAsyncLoads);
  EXPECT_EQ(40, LookUpHandleRecord(h)->NewestLoadSlot);
  EXPECT_NE(nullptr, LookUpHandleRecord(h));  // the manager's own lookup ignores pending loads
  EXPECT_EQ(0, DecrementHandleAsyncLoadCount(h));
  EXPECT_EQ(0, DecrementHandleAsyncLoadCount(h));
  EXPECT_EQ(0, QueryHandleAsyncLoad(h));
}

class HandleMessageTest : public LogFixture {
 protected:
  void SetUp() override {
    LogFixture::SetUp();
    SetLogNoTimeStamp(1);
    // A limit of 2 with no callbacks. Time stamps are off, so log lines can be matched as exact
    // strings.
    ASSERT_EQ(0, RegisterHandleType(kType, sizeof(TestRecord), 2, nullptr, nullptr, "テスト"));
  }
  void TearDown() override {
    UnregisterHandleType(kType);
    LogFixture::TearDown();
  }
};

TEST_F(HandleMessageTest, FullTypeAndRefusedMemoryAreLogged) {
  const int first = CreateHandle(kType, -1);
  // Fails this thread's first heap call, so the record allocation of the second CreateHandle is
  // refused.
  K_TestFailNthHeapCall(1, K_TestHeapFailureScope::ArmingThread);
  EXPECT_EQ(-1, CreateHandle(kType, -1));
  K_TestClearHeapFailure();
  EXPECT_EQ(1, HandleTypeManagers[kType].LiveCount);
  // The failed creation leaves LiveCount at 1 and slot 1 empty, so the next CreateHandle takes
  // index 1. The one after that hits the limit of 2.
  EXPECT_EQ(nullptr, HandleTypeManagers[kType].Slots[1]);  // the slot stays free
  EXPECT_NE(-1, CreateHandle(kType, -1));
  EXPECT_EQ(-1, CreateHandle(kType, -1));
  // The allocator writes its own report of the refusal before the handle manager's line.
  const std::string log = ReadLog();
  const size_t memory = log.find("\nテストハンドルのデータを格納するメモリ領域の確保に失敗しました\r\n");
  const size_t full = log.find("\nテストハンドルの数が限界数( 2 )に達していて新たなハンドルを作成できません\r\n");
  ASSERT_NE(std::string::npos, memory);
  ASSERT_NE(std::string::npos, full);
  EXPECT_LT(memory, full);
  // The limit message is the last thing written, so the log must end exactly with it.
  EXPECT_EQ(log.size(),
            full + std::strlen("\nテストハンドルの数が限界数( 2 )に達していて新たなハンドルを作成できません\r\n"));
  EXPECT_NE(nullptr, LookUpHandleRecord(first));
}

TEST_F(HandleMessageTest, RefusedResizeKeepsTheRecord) {
  const int h = CreateHandle(kType, -1);
  HandleRecordHeader* record = LookUpHandleRecord(h);
  K_TestFailNthHeapCall(1, K_TestHeapFailureScope::ArmingThread);
  EXPECT_EQ(-1, ResizeHandleRecord(h, 4096));
  K_TestClearHeapFailure();
  // A refused resize keeps the old block: the same address and the old RecordSize.
  EXPECT_EQ(record, LookUpHandleRecord(h));
  EXPECT_EQ(static_cast<int>(sizeof(TestRecord)), record->RecordSize);
}

TEST(HandleNodeListTest, InsertsAfterTheHeadAndRemoves) {
  HandleListNode head, tail, a, b, c;
  // Both sentinels get Handle -1 and point at each other, with their outer links null.
  InitializeHandleNodeList(&head, &tail);
  EXPECT_EQ(-1, head.Handle);
  EXPECT_EQ(-1, tail.Handle);
  EXPECT_EQ(&tail, head.Next);
  EXPECT_EQ(&head, tail.Previous);
  EXPECT_EQ(nullptr, head.Previous);
  EXPECT_EQ(nullptr, tail.Next);
  int data = 0;
  InsertHandleNode(&head, &a, 1, &data);
  InsertHandleNode(&head, &b, 2, nullptr);
  InsertHandleNode(&head, &c, 3, nullptr);
  EXPECT_EQ(1, a.Handle);
  EXPECT_EQ(&data, a.Data);
  RemoveHandleNode(&b);
  std::vector<int> forward, backward;
  for (HandleListNode* n = head.Next; n != &tail; n = n->Next) forward.push_back(n->Handle);
  for (HandleListNode* n = tail.Previous; n != &head; n = n->Previous) backward.push_back(n->Handle);
  // Each insertion goes right after the head, so 1, 2, 3 read as 3, 2, 1. Removing 2 must relink
  // both neighbours, which the backward walk checks.
  EXPECT_EQ((std::vector<int>{3, 1}), forward);
  EXPECT_EQ((std::vector<int>{1, 3}), backward);
}

}  // namespace
