// The tracked allocator: header fields, the ID counter, reallocation, the leak listing, trap lines, heap refusal
// and the damage report, read back from the log byte for byte.
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "Library/Main/KvMemory.h"
#include "LogFixture.h"

namespace {

// Log lines are written without time stamps so they can be compared byte for byte. TearDown clears
// the armed heap failure and every allocator switch, because these are global and would otherwise
// reach the next test.
class TrackedMemoryTest : public LogFixture {
 protected:
  void SetUp() override {
    LogFixture::SetUp();
    SetLogNoTimeStamp(1);
  }
  void TearDown() override {
    K_TestClearHeapFailure();
    SetAllocatorLogEveryCall(0);
    SetAllocatorTotalsEveryCall(0);
    SetAllocatorVerifyEveryCall(0);
    SetAllocatorTrapSize(0);
    LogFixture::TearDown();
  }
};

// The block's header begins kMemoryUserOffset bytes before the pointer the allocator hands out.
unsigned char* HeaderBytes(void* pointer) { return static_cast<unsigned char*>(pointer) - kMemoryUserOffset; }

// Copies the header out byte by byte instead of reading it through a cast pointer, so the test
// assumes nothing about its alignment.
MemoryBlockHeader ReadHeader(void* pointer) {
  MemoryBlockHeader header;
  std::memcpy(&header, HeaderBytes(pointer), sizeof header);
  return header;
}

// Pads on the right despite its name. For example, ("a.cpp", 8) gives "a.cpp   ", and longer text
// is returned whole, never cut.
std::string LeftPadded(const std::string& text, std::size_t width) {
  return text.size() >= width ? text : text + std::string(width - text.size(), ' ');
}

// Gives 16 lowercase hex digits with leading zeros.
std::string Address(const void* pointer) {
  char text[32];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(pointer)));
  return text;
}

// The block line's fields after the size part, as the log shows them.
std::string FileLineIdAddress(const char* file, int line, void* pointer) {
  // Reads the ID from the live header, so it may only be called while the block is still
  // allocated.
  return "  file:" + LeftPadded(file, 26) + "  line:" + LeftPadded(std::to_string(line), 5) +
         "  ID:" + LeftPadded(std::to_string(ReadHeader(pointer).Id), 5) + "  addr:" + Address(pointer);
}

}  // namespace

// The 16-byte file field holds at most the last 15 characters plus a NUL. For example, the
// 16-character "abcdefghijklmnop" keeps "bcdefghijklmnop". Bytes after the NUL keep the 0xA5 fill,
// and a null or empty name leaves just the NUL.
TEST_F(TrackedMemoryTest, FileFieldKeepsTheLastFifteenCharacters) {
  struct Case {
    const char* file;
    std::string expected;  // the 16 bytes of the field
  };
  const std::string fill(16, '\xA5');
  const Case cases[] = {
      {nullptr, std::string(1, '\0') + fill.substr(1)},
      {"", std::string(1, '\0') + fill.substr(1)},
      {"a.cpp", std::string("a.cpp") + '\0' + fill.substr(6)},
      {"abcdefghijklmn", std::string("abcdefghijklmn") + '\0' + fill.substr(15)},
      {"abcdefghijklmno", std::string("abcdefghijklmno") + '\0'},
      {"abcdefghijklmnop", std::string("bcdefghijklmnop") + '\0'},
      {"/src/Library/Main/KvGraphics.cpp", std::string("/KvGraphics.cpp") + '\0'},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file == nullptr ? "NULL" : c.file);
    void* p = AllocateMemory(8, c.file, 1);
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(c.expected, std::string(ReadHeader(p).SourceFile, 16));
    // Reallocation stamps the field afresh by the same rule, at a new size and at the same size.
    p = ReallocateMemory(p, 40, "x.cpp", 2);
    ASSERT_NE(nullptr, p);
    p = ReallocateMemory(p, 40, c.file, 3);
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(c.expected, std::string(ReadHeader(p).SourceFile, 16));
    p = ReallocateMemory(p, 12, c.file, 4);
    EXPECT_EQ(c.expected, std::string(ReadHeader(p).SourceFile, 16));
    FreeMemory(p);
  }
  // None of these sizes is the trap size, so nothing is logged.
  EXPECT_EQ("", ReadLog());
}

TEST_F(TrackedMemoryTest, LineIsCutToSixteenBits) {
  struct Case {
    int line;
    std::uint16_t expected;
  };
  // Lines are stored modulo 65536: 70000 − 65536 = 4464, and −1 becomes 65535.
  const Case cases[] = {{42, 42}, {65535, 65535}, {65536, 0}, {70000, 4464}, {-1, 65535}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    void* p = AllocateMemory(4, "l.cpp", c.line);
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(c.expected, ReadHeader(p).Line);
    EXPECT_EQ(4, ReadHeader(p).Size);
    FreeMemory(p);
  }
}

TEST_F(TrackedMemoryTest, IdCounterWrapsAfter65536Calls) {
  void* first = AllocateMemory(4, "id.cpp", 1);
  ASSERT_NE(nullptr, first);
  std::uint16_t id = ReadHeader(first).Id;
  // The first allocation and 65535 more calls (32768 allocations, 32767 reallocations, releases counting none)
  // bring the counter round to the first block's ID.
  void* p = nullptr;
  for (int i = 0; i < 32767; ++i) {
    p = AllocateMemory(4, "id.cpp", 2);
    // The size alternates between 4 and 5, so half of the reallocations keep their size and half
    // change it. Both kinds take an ID.
    p = ReallocateMemory(p, 4 + (i & 1), "id.cpp", 3);
    FreeMemory(p);
  }
  FreeMemory(AllocateMemory(4, "id.cpp", 3));
  void* next = AllocateMemory(4, "id.cpp", 4);
  EXPECT_EQ(id, ReadHeader(next).Id);
  void* after = AllocateMemory(4, "id.cpp", 5);
  EXPECT_EQ(static_cast<std::uint16_t>(id + 1), ReadHeader(after).Id);
  FreeMemory(after);
  FreeMemory(next);
  FreeMemory(first);
}

TEST_F(TrackedMemoryTest, ReallocationKeepsBytesAndLinks) {
  int blocks = GetAllocatedBlockCount();
  int total = GetAllocatedTotalSize();
  void* older = AllocateMemory(16, "older.cpp", 1);
  auto* p = static_cast<unsigned char*>(AllocateMemory(10, "first.cpp", 10));
  void* newer = AllocateMemory(16, "newer.cpp", 1);
  for (int i = 0; i < 10; ++i) p[i] = static_cast<unsigned char>(0xC0 + i);

  // The same size: the same block, with a new ID, file and line.
  std::uint16_t oldId = ReadHeader(p).Id;
  // A same-size reallocation returns the very same pointer.
  auto* same = static_cast<unsigned char*>(ReallocateMemory(p, 10, "second.cpp", 20));
  EXPECT_EQ(p, same);
  EXPECT_NE(oldId, ReadHeader(same).Id);
  EXPECT_STREQ("second.cpp", ReadHeader(same).SourceFile);
  EXPECT_EQ(20, ReadHeader(same).Line);

  // Growth keeps the bytes, and every added byte reads 0 (also where the old trailer lay).
  auto* grown = static_cast<unsigned char*>(ReallocateMemory(same, 300, "grow.cpp", 30));
  ASSERT_NE(nullptr, grown);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(0xC0 + i, grown[i]) << i;
  for (int i = 10; i < 300; ++i) ASSERT_EQ(0, grown[i]) << "added byte " << i;
  // The totals count user sizes only: older's 16 plus grown's 300 plus newer's 16, with no headers
  // or trailers.
  EXPECT_EQ(total + 16 + 300 + 16, GetAllocatedTotalSize());
  EXPECT_EQ(blocks + 3, GetAllocatedBlockCount());
  // Small growth: the added bytes lie wholly inside the former trailer.
  auto* small = static_cast<unsigned char*>(ReallocateMemory(KV_ALLOC(3), 7, "small.cpp", 1));
  for (int i = 3; i < 7; ++i) EXPECT_EQ(0, small[i]) << i;
  FreeMemory(small);

  auto* shrunk = static_cast<unsigned char*>(ReallocateMemory(grown, 5, "shrink.cpp", 40));
  for (int i = 0; i < 5; ++i) EXPECT_EQ(0xC0 + i, shrunk[i]);
  // After shrinking, the block's share of the total falls from 300 to 5.
  EXPECT_EQ(total + 16 + 5 + 16, GetAllocatedTotalSize());
  // The neighbours were resealed with the moved block's address: the whole list verifies.
  EXPECT_EQ(0, VerifyAllAllocations());
  FreeMemory(older);
  FreeMemory(shrunk);
  FreeMemory(newer);
  EXPECT_EQ(blocks, GetAllocatedBlockCount());
  EXPECT_EQ(total, GetAllocatedTotalSize());

  // Reallocating NULL is an allocation.
  void* fresh = ReallocateMemory(nullptr, 24, "null.cpp", 50);
  ASSERT_NE(nullptr, fresh);
  EXPECT_STREQ("null.cpp", ReadHeader(fresh).SourceFile);
  EXPECT_EQ(24, ReadHeader(fresh).Size);
  EXPECT_EQ(blocks + 1, GetAllocatedBlockCount());
  FreeMemory(fresh);
  EXPECT_EQ(0, FreeMemory(nullptr));
  // Only the address value is checked here, so it does not matter that the block was already
  // freed.
  EXPECT_EQ(0, reinterpret_cast<std::uintptr_t>(older) % 16);
}

TEST_F(TrackedMemoryTest, ExactLeakListing) {
  ASSERT_EQ(0, GetAllocatedBlockCount()) << "another test left engine blocks behind";
  DumpAllocations();
  // An empty listing still prints the heading and a zero total, with CRLF line ends.
  EXPECT_EQ("\r\nAlloc memory dump\r\n\tTotal size:0(0.000kb)  Alloc num:0\r\n\r\n", ReadLog());

  // Starts an empty log, so the next read holds only the listing below.
  ASSERT_EQ(0, InitializeLog());
  void* a = AllocateZeroedMemory(1024, "a.cpp", 10);
  auto* b = static_cast<char*>(AllocateMemory(512, "Source/Main/b.cpp", 70000));
  std::memcpy(b, "Hello, log\n\x01\x80\xFFxyzw", 16);
  DumpAllocations();
  std::string expected = "\r\nAlloc memory dump\r\n";
  // Blocks are listed newest first, so b comes before a. 512 bytes print as 0.500kb, and the data
  // part shows only the first 16 bytes.
  expected += "\tsize:       512(     0.500kb)" + FileLineIdAddress("urce/Main/b.cpp", 4464, b) +
              "  data:<Hello, log....xy> [48 65 6c 6c 6f 2c 20 6c 6f 67 0a 01 80 ff 78 79]\r\n";
  expected += "\tsize:      1024(     1.000kb)" + FileLineIdAddress("a.cpp", 10, a) +
              "  data:<................> [00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00]\r\n";
  expected += "\tTotal size:1536(1.500kb)  Alloc num:2\r\n\r\n";
  EXPECT_EQ(expected, ReadLog());
  FreeMemory(b);
  FreeMemory(a);
}

TEST_F(TrackedMemoryTest, AZeroedBlockIsZeroWhereTheHeapGivesBackMemoryFreedDirty) {
  // Small blocks come from memory the heap reuses, large ones from fresh mappings: each size is freed full of
  // bytes first, so that a block made in its place shows any byte left over.
  for (int size : {1, 40, 4096, 300000, 3 << 20}) {
    SCOPED_TRACE(size);
    for (int round = 0; round < 2; ++round) {
      auto* dirty = static_cast<unsigned char*>(AllocateMemory(size, "dirty.cpp", 1));
      ASSERT_NE(nullptr, dirty);
      // Fills the block with 0xA5 before freeing it, so any byte that the zeroed allocation fails
      // to clear shows up as nonzero.
      std::memset(dirty, 0xA5, static_cast<std::size_t>(size));
      FreeMemory(dirty);
      auto* zeroed = static_cast<unsigned char*>(AllocateZeroedMemory(size, "zeroed.cpp", 2));
      ASSERT_NE(nullptr, zeroed);
      EXPECT_EQ(size, ReadHeader(zeroed).Size);
      std::vector<unsigned char> zeros(static_cast<std::size_t>(size), 0);
      EXPECT_EQ(0, std::memcmp(zeros.data(), zeroed, zeros.size()));
      EXPECT_EQ(0, FreeMemory(zeroed));
    }
  }
  // Every block made inside the loop was freed, so the count must be back to zero.
  EXPECT_EQ(0, GetAllocatedBlockCount());
}

TEST_F(TrackedMemoryTest, TrapLinesForZeroBytesByDefault) {
  void* nothing = AllocateMemory(0, "zero.cpp", 7);
  ASSERT_NE(nullptr, nothing);
  // A zero-size block prints an empty data part, followed by the closing bracket.
  std::string allocLine = "\tsize:         0(     0.000kb)" + FileLineIdAddress("zero.cpp", 7, nothing) +
                          "  data:<> ]\r\n";
  EXPECT_EQ("mem alloc  " + allocLine, ReadLog());
  void* other = AllocateMemory(8, "eight.cpp", 1);  // not the trap size: silent
  FreeMemory(other);
  EXPECT_EQ("mem alloc  " + allocLine, ReadLog());
  FreeMemory(nothing);
  EXPECT_EQ("mem alloc  " + allocLine + "mem free  " + allocLine, ReadLog());

  struct Case {
    const char* name;
    int trapSize;
    int logEveryCall;
    int size;
    bool logged;
  };
  // A trap size of −1 and the log-every-call switch both log all calls. Once the trap size moves
  // to 3, zero-byte calls are no longer logged.
  const Case cases[] = {
      {"trap size matches", 20, 0, 20, true},     {"trap size differs", 20, 0, 21, false},
      {"negative trap: every call", -1, 0, 5, true}, {"log every call", 0, 1, 5, true},
      {"zero no longer trapped", 3, 0, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(0, InitializeLog());
    SetAllocatorTrapSize(c.trapSize);
    SetAllocatorLogEveryCall(c.logEveryCall);
    void* p = AllocateMemory(c.size, "t.cpp", 1);
    p = ReallocateMemory(p, c.size, "t.cpp", 2);
    FreeMemory(p);
    std::string log = ReadLog();
    // The allocation line must be the very first text in the log.
    EXPECT_EQ(c.logged, log.find("mem alloc  \tsize:") == 0) << log;
    EXPECT_EQ(c.logged, log.find("mem realloc  \tsize:") != std::string::npos);
    EXPECT_EQ(c.logged, log.find("mem free  \tsize:") != std::string::npos);
    SetAllocatorTrapSize(0);
    SetAllocatorLogEveryCall(0);
  }

  ASSERT_EQ(0, InitializeLog());
  // With totals on, each call appends one totals line. Verification of an intact list adds
  // nothing, so exactly two lines are expected: one after the allocation and one after the free.
  SetAllocatorTotalsEveryCall(1);
  SetAllocatorVerifyEveryCall(1);
  int total = GetAllocatedTotalSize();
  FreeMemory(AllocateMemory(6, "t.cpp", 1));
  char line[128];
  // The first line counts the new 6-byte block, and the second shows the totals back where they
  // started.
  std::snprintf(line, sizeof line, "\tTotal size:%d(%.3fkb)  Alloc num:%d\r\n", total + 6,
                static_cast<double>(total + 6) / 1024.0, GetAllocatedBlockCount() + 1);
  std::snprintf(line + std::strlen(line), sizeof line - std::strlen(line), "\tTotal size:%d(%.3fkb)  Alloc num:%d\r\n",
                total, static_cast<double>(total) / 1024.0, GetAllocatedBlockCount());
  EXPECT_EQ(line, ReadLog());
}

TEST_F(TrackedMemoryTest, DataPartShowsPrintableBytesAndHex) {
  SetAllocatorTrapSize(20);
  const unsigned char bytes[20] = {0x41, 0x7F, 0x80, 0x1F, 0x20, 0xFF, 0x00, 0x7E, 0x0A, 0x0D,
                                   0x5C, 0x83, 0x61, 0x09, 0x30, 0xA5, 0x31, 0x32, 0x33, 0x34};
  auto* p = static_cast<unsigned char*>(AllocateMemory(20, "d.cpp", 1));
  std::memcpy(p, bytes, 20);
  // The log is cleared after the allocation, so only the reallocation's line remains for the check
  // below.
  ASSERT_EQ(0, InitializeLog());
  p = static_cast<unsigned char*>(ReallocateMemory(p, 20, "d.cpp", 2));
  std::string log = ReadLog();
  // 0x20 to 0x7F stand for themselves, every other byte is a dot; the bracket shows all 16 in hex.
  const std::string expectedData =
      "  data:<A\x7F.. ..~..\\.a.0.> [41 7f 80 1f 20 ff 00 7e 0a 0d 5c 83 61 09 30 a5]\r\n";
  ASSERT_GE(log.size(), expectedData.size());
  EXPECT_EQ(expectedData, log.substr(log.size() - expectedData.size()));
  FreeMemory(p);
}

TEST_F(TrackedMemoryTest, HeapRefusalAndImpossibleSizes) {
  int blocks = GetAllocatedBlockCount();
  void* kept = AllocateMemory(8, "kept.cpp", 1);
  std::memcpy(kept, "12345678", 8);
  MemoryBlockHeader before = ReadHeader(kept);

  // Arms a failure for the next heap call, on this thread only.
  K_TestFailNthHeapCall(1, K_TestHeapFailureScope::ArmingThread);
  EXPECT_EQ(nullptr, AllocateMemory(16, "refused.cpp", 1));
  EXPECT_EQ(blocks + 1, GetAllocatedBlockCount());
  std::string log = ReadLog();
  // A refused allocation writes the full allocation listing, and that listing still names the kept
  // block.
  EXPECT_EQ(0u, log.find("\r\nAlloc memory dump\r\n")) << log;
  EXPECT_NE(std::string::npos, log.find("kept.cpp"));

  ASSERT_EQ(0, InitializeLog());
  K_TestFailNthHeapCall(1, K_TestHeapFailureScope::ArmingThread);
  EXPECT_EQ(nullptr, ReallocateMemory(kept, 4000, "refused.cpp", 2));
  EXPECT_EQ(0u, ReadLog().find("\r\nAlloc memory dump\r\n"));
  MemoryBlockHeader after = ReadHeader(kept);
  // A refused reallocation leaves the old block's header and bytes exactly as they were.
  EXPECT_EQ(0, std::memcmp(&before, &after, sizeof before));
  EXPECT_EQ(0, std::memcmp(kept, "12345678", 8));

  // Sizes the layout cannot hold fail before the heap is asked: the armed failure is still there afterwards.
  ASSERT_EQ(0, InitializeLog());
  // INT_MAX − kMemoryBlockOverhead + 1 is the smallest size whose total, with header and trailer
  // added, exceeds INT_MAX.
  const int impossible[] = {-1, INT_MIN, INT_MAX, INT_MAX - kMemoryBlockOverhead + 1};
  K_TestFailNthHeapCall(1, K_TestHeapFailureScope::ArmingThread);
  for (int size : impossible) {
    SCOPED_TRACE(size);
    EXPECT_EQ(nullptr, AllocateMemory(size, "big.cpp", 1));
    EXPECT_EQ(nullptr, AllocateZeroedMemory(size, "big.cpp", 1));
    EXPECT_EQ(nullptr, ReallocateMemory(kept, size, "big.cpp", 1));
  }
  EXPECT_EQ("", ReadLog());
  // This call proves the armed failure was not used up by the rejected sizes above.
  EXPECT_EQ(nullptr, AllocateMemory(1, "armed.cpp", 1));  // this one reaches the heap and is refused
  K_TestClearHeapFailure();
  EXPECT_EQ(0, std::memcmp(kept, "12345678", 8));
  FreeMemory(kept);
  EXPECT_EQ(blocks, GetAllocatedBlockCount());
}

TEST_F(TrackedMemoryTest, DamageEndsTheProcessAfterTheReport) {
  // The "fast" style runs the statement in a forked child, so the child sees the same damaged
  // block as the parent.
  GTEST_FLAG_SET(death_test_style, "fast");
  struct Case {
    const char* name;
    int offset;  // from the block's header; negative: from the end of the trailer
    unsigned char value;
  };
  // Offsets 0–15 are the file field, 16 is the ID, 19 is a byte of the line, 20 is a byte of the
  // size, and from 25 and 33 come the two link pointers. The guard copy starts at offset 40.
  // Within that copy, offset 23 is the size's top byte: 0x7F makes it huge and 0x80 makes it
  // negative.
  const Case cases[] = {
      {"file field", 3, 'Z'},
      {"allocation ID", 16, 0x77},
      {"line", 19, 0x01},
      {"size", 20, 0x7F},
      {"next pointer", 25, 0x10},
      {"previous pointer", 33, 0x10},
      {"guard copy's file field", 40, 'Q'},
      {"guard copy's size, huge", 40 + 23, 0x7F},  // the trailer would be read 2 GB away
      {"guard copy's size, negative", 40 + 23, 0x80},
      {"trailer", -38, 0x55},
      {"trailer's last byte", -1, 0x55},
  };
  constexpr int kSize = 24;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(0, InitializeLog());
    void* p = AllocateMemory(kSize, "damaged.cpp", 99);
    unsigned char* header = HeaderBytes(p);
    // A negative offset counts back from the end of the trailer. For example, −1 gives
    // kMemoryBlockOverhead + 24 − 1, the trailer's last byte.
    int offset = c.offset >= 0 ? c.offset : kMemoryBlockOverhead + kSize + c.offset;
    unsigned char original = header[offset];
    header[offset] = c.value;
    EXPECT_EXIT(FreeMemory(p), testing::ExitedWithCode(3), "");
    std::string log = ReadLog();
    // The report must begin with the damage heading, followed by the three header dumps.
    EXPECT_EQ(0u, log.find("以下のメモリ確保情報が破損しました、強制終了します\r\n")) << log;
    EXPECT_NE(std::string::npos, log.find("\r\nHEAD  BASE:"));
    EXPECT_NE(std::string::npos, log.find("\r\nHEAD TEMP1:"));
    EXPECT_NE(std::string::npos, log.find("\r\nHEAD TEMP2:"));
    // The block line with data, then the two copies without.
    std::size_t first = log.find("\tsize:");
    ASSERT_NE(std::string::npos, first);
    EXPECT_NE(std::string::npos, log.find("  data:<", first));
    std::size_t second = log.find("\tsize:", first + 1);
    ASSERT_NE(std::string::npos, second);
    EXPECT_NE(std::string::npos, log.find("\tsize:", second + 1));
    // The parent's copy of the block was damaged too, and it must be restored, or the free below
    // would end the test process itself.
    header[offset] = original;
    EXPECT_EQ(0, FreeMemory(p));
  }
}

TEST_F(TrackedMemoryTest, DamageReportPrintsFortyBytesPerCopy) {
  void* older = AllocateMemory(8, "older.cpp", 1);
  void* p = AllocateMemory(8, "victim.cpp", 2);
  unsigned char* header = HeaderBytes(p);
  // "victim.cpp" and its NUL fill bytes 0–10, so byte 12 lies in the fill.
  header[12] = '!';  // inside the file field's fill, after "victim.cpp" and its NUL
  EXPECT_EXIT(VerifyAllAllocations(), testing::ExitedWithCode(3), "");
  // Rebuilds a dump line: bytes are separated by one space, with two spaces every 4 bytes and four
  // spaces every 16.
  auto headLine = [](const char* label, const unsigned char* bytes) {
    std::string line = label;
    for (int i = 0; i < kMemorySealedBytes; ++i) {
      if (i > 0) line += i % 16 == 0 ? "    " : i % 4 == 0 ? "  " : " ";
      char hex[3];
      std::snprintf(hex, sizeof hex, "%02x", bytes[i]);
      line += hex;
    }
    return line + "\r\n";
  };
  std::string log = ReadLog();
  EXPECT_NE(std::string::npos, log.find(headLine("HEAD  BASE:", header))) << log;
  EXPECT_NE(std::string::npos, log.find(headLine("HEAD TEMP1:", header + kMemorySealedBytes)));
  // For an 8-byte block, the trailer starts right after the 8 user bytes.
  EXPECT_NE(std::string::npos, log.find(headLine("HEAD TEMP2:", header + kMemoryUserOffset + 8)));
  // The guard copy still holds the file field as it was sealed.
  EXPECT_NE(std::string::npos, log.find("file:" + LeftPadded("victim.cpp", 26) + "  line:2"));
  header[12] = 0xA5;
  FreeMemory(p);
  FreeMemory(older);
}

// Four threads each allocate 1500 blocks, reallocate every third one and free the oldest on every
// second step. The counts returning to their baseline and a clean verify show that the shared list
// survives concurrent use.
TEST_F(TrackedMemoryTest, ThreadsAllocateAtOnce) {
  int blocks = GetAllocatedBlockCount();
  int total = GetAllocatedTotalSize();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      std::vector<void*> held;
      for (int i = 0; i < 1500; ++i) {
        held.push_back(AllocateMemory(8 + t, "thread.cpp", i));
        if (i % 3 == 2) held.back() = ReallocateMemory(held.back(), 40 + t, "thread.cpp", i);
        if (i % 2 == 1) {
          FreeMemory(held.front());
          held.erase(held.begin());
        }
      }
      for (void* p : held) FreeMemory(p);
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(blocks, GetAllocatedBlockCount());
  EXPECT_EQ(total, GetAllocatedTotalSize());
  EXPECT_EQ(0, VerifyAllAllocations());
  EXPECT_EQ("", ReadLog());
}
