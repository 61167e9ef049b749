// The ring buffer: growth sizes, straightening on growth, reads and peeks across the wrap, refusals.
#include <gtest/gtest.h>

#include <climits>
#include <vector>

#include "Library/Main/KvMemory.h"
#include "Library/Main/KvRingBuffer.h"
#include "LogFixture.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Builds count bytes with values first, first + 1, and so on; the cast wraps values modulo 256, so
// Sequence(3, 254) gives 254, 255, 0, which is why the growth test can expect byte values of 850
// and up.
Bytes Sequence(int count, int first) {
  Bytes bytes(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) bytes[static_cast<size_t>(i)] = static_cast<unsigned char>(first + i);
  return bytes;
}

// Each test starts from an initialised ring and ends by terminating it, so storage made by
// reserve, Write or Fill is released even when a test replaces the ring's fields by hand.
class RingBufferTest : public ::testing::Test {
 protected:
  void SetUp() override { InitializeRingBuffer(&ring); }
  void TearDown() override { TerminateRingBuffer(&ring); }

  // Gives the ring a storage of `size` bytes holding `stored` bytes 0, 1, 2, ... from `readOffset` on,
  // wrapping at the end; the bytes outside the stored run are 0xAA.
  void Fill(int size, int readOffset, int stored) {
    // Fill releases any existing storage before installing its own, then sets every field
    // directly, bypassing reserve, so a test can start from any layout, including a wrapped or
    // full one.
    TerminateRingBuffer(&ring);
    ring.Data = static_cast<unsigned char*>(KV_ALLOC(size));
    ASSERT_NE(nullptr, ring.Data);
    for (int i = 0; i < size; ++i) ring.Data[i] = 0xAA;
    // Example: size 16, readOffset 14, stored 9 puts bytes 0 and 1 at offsets 14 and 15 and bytes
    // 2 to 8 at offsets 0 to 6; WriteOffset becomes 23 % 16 = 7.
    for (int i = 0; i < stored; ++i) ring.Data[(readOffset + i) % size] = static_cast<unsigned char>(i);
    ring.Size = size;
    ring.ReadOffset = readOffset;
    // When stored equals size, the ring is full and WriteOffset equals ReadOffset.
    ring.WriteOffset = (readOffset + stored) % size;
    ring.StoredCount = stored;
  }

  // Writes bytes as the ring's users do: reserve, normalise, copy with the wrap, advance.
  int Write(const Bytes& bytes) {
    const int n = static_cast<int>(bytes.size());
    // Reserve may grow and straighten the storage, so Data, Size and WriteOffset are read only
    // after it succeeds.
    if (ReserveRingBuffer(&ring, n) != 0) return -1;
    // An offset left equal to Size is turned into 0 here, so the first copied byte never lands at
    // Data[Size].
    NormalizeRingBuffer(&ring);
    for (int i = 0; i < n; ++i) {
      ring.Data[ring.WriteOffset] = bytes[static_cast<size_t>(i)];
      ring.WriteOffset = (ring.WriteOffset + 1) % ring.Size;
    }
    // StoredCount is raised once after the copy; the write offset alone wraps, modulo Size.
    ring.StoredCount += n;
    return 0;
  }

  Bytes Read(int n, int peek) {
    // The output is pre-filled with 0xEE so that any byte the read fails to write shows up as a
    // mismatch against the expected sequence.
    Bytes out(static_cast<size_t>(n), 0xEE);
    EXPECT_EQ(0, ReadRingBuffer(&ring, out.data(), n, peek));
    return out;
  }

  RingBuffer ring;
};

// When stored + reserve exceeds Size, the new size is reserve + stored * 3 / 2 + 1000; otherwise
// Size stays. Example: 501 stored plus 500 gives 1001 > 1000, so the size is 500 + 751 + 1000. In
// the last case, 3 * 3 / 2 = 4 in integer division, so the size is 2 + 4 + 1000.
TEST_F(RingBufferTest, GrowthFollowsTheSizeRuleAndStraightensTheContents) {
  struct Case {
    const char* name;
    int size, readOffset, stored, reserve;
    int expectedSize;
  } cases[] = {
      {"500 stored at 0, 600 more", 1000, 0, 500, 600, 600 + 750 + 1000},
      {"500 stored wrapping at the end, 600 more", 1000, 800, 500, 600, 2350},
      {"500 stored, exactly the free 500 fits", 1000, 0, 500, 500, 1000},
      {"501 stored, 500 more grows", 1000, 0, 501, 500, 500 + 751 + 1000},
      {"full ring, read offset in the middle", 1000, 999, 1000, 1, 1 + 1500 + 1000},
      {"3 stored, odd stored count rounds down", 4, 2, 3, 2, 2 + 4 + 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fill(c.size, c.readOffset, c.stored);
    ASSERT_EQ(0, ReserveRingBuffer(&ring, c.reserve));
    EXPECT_EQ(c.expectedSize, ring.Size);
    // Straightening to offset 0 is required only after growth; a ring that fits keeps its layout,
    // and both kinds are then checked by a full read.
    if (c.expectedSize != c.size) {
      EXPECT_EQ(0, ring.ReadOffset);
      EXPECT_EQ(c.stored, ring.WriteOffset);
      EXPECT_EQ(Sequence(c.stored, 0), Bytes(ring.Data, ring.Data + c.stored));
    }
    EXPECT_EQ(c.stored, ring.StoredCount);
    EXPECT_EQ(Sequence(c.stored, 0), Read(c.stored, 0));
  }
}

// A zero reserve on an empty ring allocates nothing; 100 then gives 100 + 0 + 1000 = 1100.
TEST_F(RingBufferTest, FirstReserveOfAnEmptyRing) {
  ASSERT_EQ(0, ReserveRingBuffer(&ring, 0));
  EXPECT_EQ(nullptr, ring.Data);
  ASSERT_EQ(0, ReserveRingBuffer(&ring, 100));
  EXPECT_EQ(1100, ring.Size);
  EXPECT_NE(nullptr, ring.Data);
}

// Each case peeks twice to show that peeking moves neither ReadOffset nor StoredCount, then
// consumes, then peeks the rest to show it follows on. For "across the end", 12 + 7 = 19 wraps to
// 3; for "up to the end exactly", the offset stays at 16 rather than becoming 0.
TEST_F(RingBufferTest, ReadsAndPeeksAcrossTheWrap) {
  struct Case {
    const char* name;
    int size, readOffset, stored, n;
    int expectedReadOffset;
  } cases[] = {
      {"inside the storage", 16, 2, 10, 4, 6},    {"up to the end exactly", 16, 10, 6, 6, 16},
      {"across the end", 16, 12, 10, 7, 3},       {"from an offset equal to the size", 16, 16, 5, 3, 3},
      {"all stored, wrapping", 16, 9, 16, 16, 9}, {"zero bytes", 16, 5, 3, 0, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fill needs an in-range offset to lay the bytes out; the next line then restores the
    // unreduced one.
    Fill(c.size, c.readOffset % c.size, c.stored);
    ring.ReadOffset = c.readOffset;  // an offset equal to the size stands for 0
    EXPECT_EQ(Sequence(c.n, 0), Read(c.n, 1));
    EXPECT_EQ(Sequence(c.n, 0), Read(c.n, 1));
    EXPECT_EQ(c.stored, ring.StoredCount);
    EXPECT_EQ(Sequence(c.n, 0), Read(c.n, 0));
    EXPECT_EQ(c.stored - c.n, ring.StoredCount);
    EXPECT_EQ(c.expectedReadOffset, ring.ReadOffset);
    EXPECT_EQ(Sequence(c.stored - c.n, c.n), Read(c.stored - c.n, 1));
  }
}

TEST_F(RingBufferTest, ReadingEverythingAcrossTheEndMeetsTheWriteOffset) {
  // With a write offset of (10 + 12) % 16 = 6, reading 12 bytes from offset 10 also ends at 10 +
  // 12 - 16 = 6.
  Fill(16, 10, 12);
  EXPECT_EQ(Sequence(12, 0), Read(12, 0));
  EXPECT_EQ(0, ring.StoredCount);
  EXPECT_EQ(ring.WriteOffset, ring.ReadOffset);
}

TEST_F(RingBufferTest, WritesAfterReadsWrapAndSurviveGrowth) {
  // Starting from an empty ring, 900 bytes grow the storage to 900 + 0 + 1000 = 1900.
  ASSERT_EQ(0, Write(Sequence(900, 0)));
  ASSERT_EQ(1900, ring.Size);
  Read(850, 0);
  // After the read, 50 bytes remain at offsets 850 to 899; the write ends at (900 + 1500) - 1900 =
  // 500, below the read offset.
  ASSERT_EQ(0, Write(Sequence(1500, 50)));  // 1550 stored in 1900: fits, wraps at the end
  EXPECT_EQ(1900, ring.Size);
  EXPECT_LT(ring.WriteOffset, ring.ReadOffset);
  ASSERT_EQ(0, Write(Sequence(400, 30)));  // 1950 > 1900: grows to 400 + 2325 + 1000
  EXPECT_EQ(400 + 1550 * 3 / 2 + 1000, ring.Size);
  // The 50 bytes left from the first write hold the values of 850 to 899, wrapped by the cast in
  // Sequence.
  Bytes expected = Sequence(50, 850);
  for (const Bytes& part : {Sequence(1500, 50), Sequence(400, 30)})
    expected.insert(expected.end(), part.begin(), part.end());
  EXPECT_EQ(expected, Read(1950, 0));
}

TEST_F(RingBufferTest, RefusalsChangeNothing) {
  Fill(16, 14, 9);
  // A struct copy, so Data is compared as a pointer: a refusal must keep the same storage.
  const RingBuffer before = ring;
  unsigned char out[32] = {};
  struct Case {
    const char* name;
    int result;
  } cases[] = {
      {"10 bytes when 9 are stored", ReadRingBuffer(&ring, out, 10, 0)},
      {"10 bytes peeked when 9 are stored", ReadRingBuffer(&ring, out, 10, 1)},
      {"a negative read", ReadRingBuffer(&ring, out, -1, 0)},
      {"a negative reserve", ReserveRingBuffer(&ring, -5)},
      {"INT_MIN reserve", ReserveRingBuffer(&ring, INT_MIN)},
      {"a reserve whose size passes 32 bits", ReserveRingBuffer(&ring, INT_MAX - 1000)},
      {"INT_MAX reserve", ReserveRingBuffer(&ring, INT_MAX)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(-1, c.result);
    EXPECT_EQ(before.Data, ring.Data);
    EXPECT_EQ(before.Size, ring.Size);
    EXPECT_EQ(before.ReadOffset, ring.ReadOffset);
    EXPECT_EQ(before.StoredCount, ring.StoredCount);
  }
  // After all seven refusals, the nine stored bytes still read back in order across the wrap.
  EXPECT_EQ(Sequence(9, 0), Read(9, 0));
}

// Offsets equal to Size become 0, offsets inside the storage stay, and the function returns its
// argument.
TEST_F(RingBufferTest, NormalizeResetsOffsetsAtTheEnd) {
  Fill(8, 0, 8);
  ring.ReadOffset = 8;
  ring.WriteOffset = 8;
  EXPECT_EQ(&ring, NormalizeRingBuffer(&ring));
  EXPECT_EQ(0, ring.ReadOffset);
  EXPECT_EQ(0, ring.WriteOffset);
  ring.ReadOffset = 3;
  ring.WriteOffset = 7;
  NormalizeRingBuffer(&ring);
  EXPECT_EQ(3, ring.ReadOffset);
  EXPECT_EQ(7, ring.WriteOffset);
}

// After a write has allocated storage, terminate returns 0 and zeroes the pointer, size, count and
// both offsets.
TEST_F(RingBufferTest, TerminateFreesAndClears) {
  ASSERT_EQ(0, Write(Sequence(10, 0)));
  EXPECT_EQ(0, TerminateRingBuffer(&ring));
  EXPECT_EQ(nullptr, ring.Data);
  EXPECT_EQ(0, ring.Size);
  EXPECT_EQ(0, ring.StoredCount);
  EXPECT_EQ(0, ring.ReadOffset);
  EXPECT_EQ(0, ring.WriteOffset);
}

// LogFixture supplies the log that ReadLog returns, which is needed to check the failure message.
class RingBufferGrowthFailureTest : public LogFixture {};

TEST_F(RingBufferGrowthFailureTest, FailedGrowthKeepsStorageAndContents) {
  SetLogNoTimeStamp(1);
  RingBuffer ring;
  InitializeRingBuffer(&ring);
  ASSERT_EQ(0, ReserveRingBuffer(&ring, 100));  // 1100 bytes
  for (int i = 0; i < 700; ++i) ring.Data[i] = static_cast<unsigned char>(i * 7);
  ring.WriteOffset = 700;
  ring.StoredCount = 700;
  unsigned char* const storage = ring.Data;

  // The next heap call made on this thread fails, and that call is the growth allocation.
  K_TestFailNthHeapCall(1, K_TestHeapFailureScope::ArmingThread);
  // 700 + 500 = 1200 exceeds 1100, so growth asks for 500 + 700 * 3 / 2 + 1000 = 2550, the size
  // named in the logged line.
  EXPECT_EQ(-1, ReserveRingBuffer(&ring, 500));  // asks for 500 + 1050 + 1000
  K_TestClearHeapFailure();
  const std::string line = "リングバッファの再確保に失敗しました(確保しようとしたサイズ 2550 byte)\r\n";
  const std::string log = ReadLog();
  ASSERT_GE(log.size(), line.size());
  EXPECT_EQ(line, log.substr(log.size() - line.size()));  // after the allocator's own report
  // On failure the old storage, size, count and bytes all remain, as the read of all 700 bytes
  // confirms.
  EXPECT_EQ(storage, ring.Data);
  EXPECT_EQ(1100, ring.Size);
  EXPECT_EQ(700, ring.StoredCount);
  Bytes out(700);
  ASSERT_EQ(0, ReadRingBuffer(&ring, out.data(), 700, 0));
  for (int i = 0; i < 700; ++i) ASSERT_EQ(static_cast<unsigned char>(i * 7), out[static_cast<size_t>(i)]) << i;
  TerminateRingBuffer(&ring);
}

}  // namespace
