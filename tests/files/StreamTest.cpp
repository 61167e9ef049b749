// Memory streams, the file stream table over a caller's file table, and full-path resolution.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Library/Main/KvFile.h"
#include "Library/Main/KvMemory.h"

namespace {

// Each test gets a fresh stream over the ten bytes 0 to 9 at position 0. TearDown expects the
// close to return 0, so no test may close the stream itself.
struct MemoryStreamFixture : ::testing::Test {
  std::uint8_t bytes[10] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  MemoryStream* stream = nullptr;
  void SetUp() override {
    stream = CreateMemoryStream(bytes, sizeof bytes);
    ASSERT_NE(nullptr, stream);
  }
  void TearDown() override { EXPECT_EQ(0, CloseMemoryStream(stream)); }
};

TEST_F(MemoryStreamFixture, WholeElementsThenPartialLastElementThenEnd) {
  std::uint8_t out[12];
  std::memset(out, 0xEE, sizeof out);
  // Three 4-byte elements are asked for but only 10 bytes exist, so 2 whole elements (8 bytes) are
  // counted and the position becomes 8. out[8] keeping 0xEE shows no part of a third element is
  // copied in this call, and the end flag stays clear.
  EXPECT_EQ(2u, ReadMemoryStream(out, 4, 3, stream));
  EXPECT_EQ(8, TellMemoryStream(stream));
  EXPECT_EQ(0, CheckMemoryStreamEof(stream));
  EXPECT_EQ(0, std::memcmp(out, bytes, 8));
  EXPECT_EQ(0xEE, out[8]);

  std::uint8_t last[4] = {0xEE, 0xEE, 0xEE, 0xEE};
  // With count 1, the last two bytes (8 and 9) are copied and counted as one element. The position
  // reaches 10 and bytes 2 and 3 of the buffer are untouched.
  EXPECT_EQ(1u, ReadMemoryStream(last, 4, 1, stream));  // two bytes given as one element
  EXPECT_EQ(8, last[0]);
  EXPECT_EQ(9, last[1]);
  EXPECT_EQ(0xEE, last[2]);
  EXPECT_EQ(10, TellMemoryStream(stream));
  EXPECT_EQ(0, CheckMemoryStreamEof(stream));

  // The end flag is set only by a read that finds nothing left. Reaching position 10 on the
  // previous read did not set it.
  EXPECT_EQ(0u, ReadMemoryStream(last, 4, 1, stream));
  EXPECT_NE(0, CheckMemoryStreamEof(stream));
}

TEST_F(MemoryStreamFixture, ZeroSizedRequestsReadNothing) {
  std::uint8_t out[4] = {};
  // A zero count or a zero size returns 0 without moving the position or setting the end flag.
  EXPECT_EQ(0u, ReadMemoryStream(out, 4, 0, stream));
  EXPECT_EQ(0u, ReadMemoryStream(out, 0, 5, stream));
  EXPECT_EQ(0, TellMemoryStream(stream));
  EXPECT_EQ(0, CheckMemoryStreamEof(stream));
}

TEST_F(MemoryStreamFixture, HugeCountIsCutToWhatRemains) {
  // SIZE_MAX / 2 + 2 is 2^63 + 1, and times size 2 that is 2^64 + 2, which wraps to 2. A read that
  // trusted the product would give 1 element. The expected 5 is the 10 remaining bytes divided by
  // 2.
  std::uint8_t out[10] = {};
  // count x size would wrap around in 64 bits; the stream must still give only what it holds.
  EXPECT_EQ(5u, ReadMemoryStream(out, 2, SIZE_MAX / 2 + 2, stream));
  EXPECT_EQ(10, TellMemoryStream(stream));
}

TEST_F(MemoryStreamFixture, SeekClampsAndClearsTheEndFlag) {
  struct Case {
    const char* name;
    std::int64_t start;
    std::int64_t offset;
    int origin;
    std::int64_t expected;
  };
  // Every case starts at position 4, and each target is clamped into 0..10. For example, end -2
  // gives 8, and position -6 gives 0. The unknown origin 7 still returns 0 and leaves position 0.
  // The 4 + INT64_MAX case overflows 64 bits and is expected to clamp to 10, not wrap negative.
  const Case cases[] = {
      {"start -5", 4, -5, 0, 0},
      {"start 7", 4, 7, 0, 7},
      {"start past the end", 4, 20, 0, 10},
      {"position +3", 4, 3, 1, 7},
      {"position -6", 4, -6, 1, 0},
      {"end -2", 4, -2, 2, 8},
      {"end +10", 4, 10, 2, 10},
      {"unknown origin", 4, 3, 7, 0},
      {"start, largest offset", 4, INT64_MAX, 0, 10},
      {"position, overflowing offset", 4, INT64_MAX, 1, 10},
      {"position, lowest offset", 4, INT64_MIN, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(0, SeekMemoryStream(stream, c.start, 0));
    std::uint8_t out[10];
    ReadMemoryStream(out, 1, 10, stream);
    ReadMemoryStream(out, 1, 1, stream);  // at the end: sets the flag
    ASSERT_NE(0, CheckMemoryStreamEof(stream));
    ASSERT_EQ(0, SeekMemoryStream(stream, c.start, 0));
    ReadMemoryStream(out, 1, 10, stream);
    ReadMemoryStream(out, 1, 1, stream);
    SeekMemoryStream(stream, c.start, 0);
    EXPECT_EQ(c.start, TellMemoryStream(stream));
    // Every case, including the unknown origin and the overflowing offsets, is expected to return
    // 0 rather than an error.
    EXPECT_EQ(0, SeekMemoryStream(stream, c.offset, c.origin));
    EXPECT_EQ(c.expected, TellMemoryStream(stream));
    EXPECT_EQ(0, CheckMemoryStreamEof(stream));
  }
}

TEST(MemoryStreamTable, DataStreamReadsThroughTheMemoryTable) {
  const char text[] = "abcdef";
  MemoryStream* m = CreateMemoryStream(text, 6);
  ASSERT_NE(nullptr, m);
  // The DataStream holds a copy of the memory function table and the stream pointer. Each call
  // passes the pointer back as its data argument.
  DataStream s = {*GetMemoryStreamFunctions(), m};
  char out[4] = {};
  EXPECT_EQ(0, s.functions.Seek(s.data, -2, 2));
  EXPECT_EQ(4, s.functions.Tell(s.data));
  // Seek -2 from the end of 6 bytes gives position 4. Only 2 bytes remain, so three 2-byte
  // elements yield 1, "ef". The next 1-byte read finds nothing and sets the end flag. The idle
  // check reports 1 because a memory stream has nothing pending.
  EXPECT_EQ(1u, s.functions.Read(out, 2, 3, s.data));
  EXPECT_EQ(std::string("ef"), std::string(out, 2));
  EXPECT_EQ(0u, s.functions.Read(out, 1, 1, s.data));
  EXPECT_NE(0, s.functions.Eof(s.data));
  EXPECT_EQ(1, s.functions.IdleCheck(s.data));
  EXPECT_EQ(0, s.functions.Close(s.data));
}

// A caller's file table over one in-memory file, counting the calls it gets.
struct FakeFile {
  // The whole file content. position is the byte offset into it; end is set only by a read that
  // gives no element and is cleared by every seek.
  std::string bytes;
  std::int64_t position = 0;
  bool end = false;
  bool closed = false;
};
// FakeOpen returns this one file whatever the path. g_calls records open, close, seek and
// directory changes in order. Tell, read and eof are not recorded, so the expected list omits
// them.
FakeFile* g_fake = nullptr;
std::vector<std::string> g_calls;

FileValue FakeOpen(const char* path, int useCache, int blockRead, int asynchronous) {
  // The three flags are joined as digits after the path, so Open("data\\a.png", 0, 1, 0) is logged
  // as "open data\\a.png 010".
  g_calls.push_back(std::string("open ") + path + " " + std::to_string(useCache) + std::to_string(blockRead) +
                    std::to_string(asynchronous));
  return reinterpret_cast<FileValue>(g_fake);
}
int FakeClose(FileValue f) {
  g_calls.push_back("close");
  reinterpret_cast<FakeFile*>(f)->closed = true;
  return 0;
}
std::int64_t FakeTell(FileValue f) { return reinterpret_cast<FakeFile*>(f)->position; }
int FakeSeek(FileValue f, std::int64_t offset, int origin) {
  g_calls.push_back("seek " + std::to_string(offset) + " " + std::to_string(origin));
  auto* file = reinterpret_cast<FakeFile*>(f);
  // Origin 2 adds the content size. Any other origin takes the offset as absolute, which is enough
  // for the origins 0 and 2 this test uses.
  file->position = offset + (origin == 2 ? static_cast<std::int64_t>(file->bytes.size()) : 0);
  file->end = false;
  return 0;
}
std::size_t FakeRead(void* buffer, std::size_t size, std::size_t count, FileValue f) {
  auto* file = reinterpret_cast<FakeFile*>(f);
  // Whole elements only. With 10 bytes at position 0, size 3 and count 4, left is 10 and 10 / 3 is
  // 3, so 9 bytes are copied and the position becomes 9. A further 3-byte read finds left 1, gives
  // 0 and sets end.
  std::size_t left = file->bytes.size() - static_cast<std::size_t>(file->position);
  std::size_t n = size == 0 ? 0 : std::min(count, left / size);
  if (n == 0) file->end = true;
  std::memcpy(buffer, file->bytes.data() + file->position, n * size);
  file->position += static_cast<std::int64_t>(n * size);
  return n;
}
int FakeEof(FileValue f) { return reinterpret_cast<FakeFile*>(f)->end ? 1 : 0; }
int FakeIdle(FileValue) { return 1; }
int FakeChangeDirectory(const char* path) {
  g_calls.push_back(std::string("cd ") + path);
  return 42;
}
int FakeGetDirectory(char* buffer) {
  // 7 is the length of "C:\\game". Full-path resolution later uses this text as the current
  // directory.
  std::strcpy(buffer, "C:\\game");
  return 7;
}
FindValue FakeFindFirst(const char*, FileFindResult*) { return -1; }
int FakeFindNext(FindValue, FileFindResult*) { return -1; }
int FakeFindClose(FindValue) { return -1; }

// Aggregate initialization is positional, so this order must match the member order of
// FileFunctionTable: open, close, tell, seek, read, eof, idle, the two directory calls and the
// three find calls.
const FileFunctionTable kFakeTable = {FakeOpen,  FakeClose,          FakeTell,         FakeSeek,
                                      FakeRead,  FakeEof,            FakeIdle,         FakeChangeDirectory,
                                      FakeGetDirectory, FakeFindFirst, FakeFindNext, FakeFindClose};

TEST(FileFunctionTableInstall, CallerTableServesEverySlotAndTheFileStream) {
  // The previous table is copied here and reinstalled at the end, so later tests run against the
  // table they expect.
  const FileFunctionTable saved = *GetFileFunctionTable();
  FakeFile file;
  file.bytes = "0123456789";
  g_fake = &file;
  g_calls.clear();
  ASSERT_EQ(0, InstallFileFunctionTable(&kFakeTable));
  // After installation, the active table holds exactly the fake's twelve function pointers.
  EXPECT_EQ(0, std::memcmp(GetFileFunctionTable(), &kFakeTable, sizeof kFakeTable));

  FileValue f = OpenFileViaTable("data\\a.png", 0, 1, 0);
  ASSERT_EQ(reinterpret_cast<FileValue>(&file), f);
  // The file stream functions take the FileValue as their data pointer and forward each call to
  // the installed table.
  DataStream s = {*GetFileStreamFunctions(), reinterpret_cast<void*>(f)};
  EXPECT_EQ(0, s.functions.Seek(s.data, 0, 2));
  EXPECT_EQ(10, s.functions.Tell(s.data));
  EXPECT_EQ(0, s.functions.Seek(s.data, 0, 0));
  char out[10];
  // Four 3-byte elements from 10 bytes give 3, and the position becomes 9. Eof is still 0 because
  // that read delivered elements. The next 3-byte read finds 1 byte, returns 0 and sets end
  // through FakeRead.
  EXPECT_EQ(3u, s.functions.Read(out, 3, 4, s.data));
  EXPECT_EQ(0, s.functions.Eof(s.data));
  EXPECT_EQ(0u, s.functions.Read(out, 3, 1, s.data));
  EXPECT_NE(0, s.functions.Eof(s.data));
  EXPECT_EQ(1, s.functions.IdleCheck(s.data));
  EXPECT_EQ(0, s.functions.Close(s.data));
  EXPECT_TRUE(file.closed);
  EXPECT_EQ(42, ChangeDirectoryViaTable("C:\\x"));
  char dir[kFilePathCapacity];
  EXPECT_EQ(7, GetDirectoryViaTable(dir));
  // The sequence shows each stream seek and close reach the caller's table exactly once, with
  // offset and origin unchanged, and the open with the path and flags as given.
  const std::vector<std::string> expected = {"open data\\a.png 010", "seek 0 2", "seek 0 0", "close", "cd C:\\x"};
  EXPECT_EQ(expected, g_calls);

  // The current directory of the installed table serves full-path resolution.
  char full[kFullPathCapacity];
  // A null current directory makes ResolveFullPath take it from the installed table's GetDirectory
  // ("C:\\game"). So "..\\a.png" climbs to "C:\\a.png", and a null path gives the directory
  // itself.
  EXPECT_EQ(0, ResolveFullPath("..\\a.png", full, sizeof full, nullptr));
  EXPECT_STREQ("C:\\a.png", full);
  EXPECT_EQ(0, ResolveFullPath(nullptr, full, sizeof full, nullptr));
  EXPECT_STREQ("C:\\game", full);
  InstallFileFunctionTable(&saved);
}

TEST(FullPath, ResolvesAgainstTheCurrentDirectory) {
  struct Case {
    const char* path;
    const char* current;
    const char* expected;
  };
  // The expected results encode these rules. "." and ".." are folded only when more follows, so
  // trailing ones stay literal. A leading slash means the drive's root. "D:a" starts at D's root.
  // ".." stops at the root. Doubled separators collapse and slashes become backslashes. A trailing
  // separator on the directory is not doubled. A "\\\\server" path is kept as given.
  const Case cases[] = {
      {"..\\a.png", "C:\\game", "C:\\a.png"},
      {"data\\..\\a.png", "C:\\game", "C:\\game\\a.png"},
      {"data\\..", "C:\\game", "C:\\game\\data\\.."},
      {"data\\.", "C:\\game", "C:\\game\\data\\."},
      {".\\data\\.\\b.png", "C:\\game", "C:\\game\\data\\b.png"},
      {"\\x", "C:\\game", "C:\\x"},
      {"/x/y", "C:\\game", "C:\\x\\y"},
      {"C:..\\x", "C:\\game", "C:\\x"},
      {"D:\\a\\b", "C:\\game", "D:\\a\\b"},
      {"D:a", "C:\\game", "D:\\a"},
      {"..\\..\\..\\a", "C:\\game\\sub", "C:\\a"},
      {"data//b.png", "C:\\game", "C:\\game\\data\\b.png"},
      {"data/sub/b.png", "C:\\game\\", "C:\\game\\data\\sub\\b.png"},
      {"\\\\server\\share\\f", "C:\\game", "\\\\server\\share\\f"},
      {"a.png", "C:/game/", "C:\\game\\a.png"},
      {nullptr, "C:\\game", "C:\\game"},
      // "ソ" ends in 0x5C: it is one character, not a separator, in the path and at the directory's end.
      {"ソ\\..\\b", "C:\\game", "C:\\game\\b"},
      {"ソ\\b", "C:\\game", "C:\\game\\ソ\\b"},
      {"..\\b", "C:\\ソ", "C:\\b"},
      {"b", "C:\\ソ", "C:\\ソ\\b"},
      {"x\\ソ", "C:\\game", "C:\\game\\x\\ソ"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path != nullptr ? c.path : "(null)");
    char out[kFullPathCapacity];
    // Filling with 'Z' makes STREQ fail if the terminator is not written.
    std::memset(out, 'Z', sizeof out);
    EXPECT_EQ(0, ResolveFullPath(c.path, out, sizeof out, c.current));
    EXPECT_STREQ(c.expected, out);
  }
}

TEST(FullPath, ResultThatDoesNotFitIsRefused) {
  char out[16];
  std::memset(out, 'Z', sizeof out);
  // "C:\\game\\abcdefgh" is 16 characters, so it needs 17 bytes with the NUL and does not fit 16.
  // The failure returns -1 and leaves an empty string. One letter fewer needs exactly 16 bytes and
  // fits.
  EXPECT_EQ(-1, ResolveFullPath("abcdefgh", out, sizeof out, "C:\\game"));  // needs 17 with the NUL
  EXPECT_STREQ("", out);
  EXPECT_EQ(0, ResolveFullPath("abcdefg", out, sizeof out, "C:\\game"));
  EXPECT_STREQ("C:\\game\\abcdefg", out);

  std::string longPath(3000, 'a');
  char full[kFullPathCapacity];
  // A path longer than the result buffer is refused the same way: -1 and an empty string.
  EXPECT_EQ(-1, ResolveFullPath(longPath.c_str(), full, sizeof full, "C:\\game"));
  EXPECT_STREQ("", full);
}

}  // namespace

namespace {

// Counts calls to the Close slot of the installed table, so the test can see which records make
// the handle type close their file.
int g_closes = 0;
int CountingClose(FileValue) {
  ++g_closes;
  return 0;
}

TEST(FileHandles, TypeSeventeenClosesWhatItsRecordsHold) {
  const FileFunctionTable saved = *GetFileFunctionTable();
  // Only Close is replaced; the other slots keep the saved table's functions.
  FileFunctionTable table = saved;
  table.Close = CountingClose;
  InstallFileFunctionTable(&table);
  g_closes = 0;

  // The handle type starts once; a second start returns -1.
  ASSERT_EQ(0, InitializeFileHandles());
  EXPECT_EQ(-1, InitializeFileHandles());
  struct Case {
    const char* name;
    int kind;
    FileValue file;
    bool image;
    int closes;
  };
  // Kind 0 with a nonzero file closes it once; kind 0 with file 0 closes nothing. Kind 1 frees its
  // 64-byte memory image without any Close. An unchanged block count after each delete shows both
  // the record and any image were freed.
  const Case cases[] = {
      {"open file", 0, 0x1234, false, 1},
      {"no file", 0, 0, false, 0},
      {"memory image", 1, 0, true, 0},
      {"no image", 1, 0, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_closes = 0;
    const int blocks = GetAllocatedBlockCount();
    const int handle = CreateHandle(kFileHandleType, -1);
    ASSERT_NE(-1, handle);
    auto* record = reinterpret_cast<FileHandleRecord*>(LookUpHandleRecord(handle));
    ASSERT_NE(nullptr, record);
    record->kind = c.kind;
    record->file = c.file;
    record->memoryImage = c.image ? KV_ALLOC(64) : nullptr;
    EXPECT_EQ(0, DeleteHandle(handle));
    EXPECT_EQ(c.closes, g_closes);
    EXPECT_EQ(blocks, GetAllocatedBlockCount()) << "the record or its image was kept";
  }
  // A handle still alive at the end is closed by the type's end.
  const int handle = CreateHandle(kFileHandleType, -1);
  // This handle is left alive holding file 0x77. Ending the type closes it exactly once, and a
  // second end returns -1.
  auto* record = reinterpret_cast<FileHandleRecord*>(LookUpHandleRecord(handle));
  ASSERT_NE(nullptr, record);
  record->file = 0x77;
  g_closes = 0;
  EXPECT_EQ(0, TerminateFileHandles());
  EXPECT_EQ(1, g_closes);
  EXPECT_EQ(-1, TerminateFileHandles());
  InstallFileFunctionTable(&saved);
}

}  // namespace
