// The archive-aware file set: archives standing for folders, the cache and its references, the open-file table,
// finds in archives and on disk, and values that are not files of the set.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "DiskFileSupport.h"
#include "Library/Main/KvFile.h"
#include "Library/Main/KvFileInternal.h"
#include "Platform/Kernel/KFile.h"
#include "Platform/Kernel/KFileTest.h"
#include "tools/kvapack/KvaWriter.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using filetest::WriteDiskFile;

// Deterministic test bytes. A position i with i % 97 below 50 gets 'a' + i % 7, and the rest of
// each 97-byte stretch comes from an mt19937 seeded with seed. So i = 0 gives 'a', i = 8 gives
// 'b', and i = 50 to 96 are random. The same seed gives the same bytes, and different seeds make
// the members differ.
Bytes Pattern(std::size_t n, std::uint32_t seed) {
  std::mt19937 random(seed);
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i % 97 < 50 ? 'a' + i % 7 : random());
  return b;
}

// The data vector is moved into the entry, so a caller that keeps its bytes passes a copy, as the
// fixture does with its members.
kva::WriterEntry Entry(const char* path, Bytes data) {
  kva::WriterEntry e;
  e.path = path;
  e.data = std::move(data);
  return e;
}

// A folder "game" holding DATA.KVA (standing for the folder data) and plain files; the test runs inside it.
struct ArchiveAwareFixture : ::testing::Test {
  // The contents written into DATA.KVA, which the tests compare reads against. ten has 10 bytes,
  // which is not a multiple of the 4-byte elements the partial-read test uses.
  Bytes a = Pattern(5000, 1), b = Pattern(300, 2), ten = Pattern(10, 3), x = Pattern(123, 4);
  char startDirectory[kFilePathCapacity] = {};

  void SetUp() override {
    // The start folder is taken before the first write, since every later path is relative to it.
    ASSERT_NE(0u, K_GetCurrentDirectoryA(sizeof startDirectory, startDirectory));
    // The backslash in "sub\\x.png" puts x.png in a folder sub inside the archive, which later
    // tests list and open.
    std::vector<kva::WriterEntry> entries = {Entry("a.png", a), Entry("b.png", b), Entry("t10.bin", ten),
                                             Entry("sub\\x.png", x)};
    WriteDiskFile("game/DATA.KVA", kva::WriteArchive(entries, {}));
    WriteDiskFile("game/data/missing.png", Pattern(20, 5));  // must stay hidden behind the archive
    WriteDiskFile("game/plain/x.txt", x);
    WriteDiskFile("game/plain/t10.bin", ten);
    // Entering game only after every file is written keeps the "game/..." paths of the writes
    // valid. Installing nullptr gives the default table, so each test starts archive-aware unless
    // it changes the plain-only flag.
    ASSERT_NE(0, K_SetCurrentDirectoryA("game"));
    InstallFileFunctionTable(nullptr);
  }

  void TearDown() override {
    // A file left open keeps its archive reference, which would also leave the cache nonempty for
    // the check after CloseUnusedArchives.
    EXPECT_EQ(0, GetOpenArchiveAwareFileCount()) << "a test left files open";
    CloseUnusedArchives();
    EXPECT_EQ(0, GetCachedArchiveCount());
    // Restoring the folder keeps the next test's "game/..." writes from landing inside this test's
    // folder.
    K_SetCurrentDirectoryA(startDirectory);
  }

  // Reads a whole file through whichever table is installed. It seeks to the end (origin 2), tells
  // for the size, seeks back (origin 0), then reads one element of that size, which counts 1 on
  // success. A failed open returns a two-byte marker that matches no member, and an empty file
  // skips the read.
  static Bytes ReadWholeViaTable(const char* path) {
    const FileValue f = OpenFileViaTable(path, 0, 1, 0);
    if (f == 0) return Bytes{0xBA, 0xD0};
    SeekFileViaTable(f, 0, 2);
    const std::int64_t size = TellFileViaTable(f);
    SeekFileViaTable(f, 0, 0);
    Bytes out(static_cast<std::size_t>(size));
    if (size > 0) {
      EXPECT_EQ(1u, ReadFileViaTable(out.data(), out.size(), 1, f));
    }
    EXPECT_EQ(0, CloseFileViaTable(f));
    return out;
  }
};

TEST_F(ArchiveAwareFixture, DefaultTableIsTheArchiveAwareSetUnlessPlainOnly) {
  EXPECT_EQ(0, GetPlainFilesOnly());
  // Comparing the tables byte for byte checks every function pointer at once.
  EXPECT_EQ(0, std::memcmp(GetFileFunctionTable(), GetArchiveAwareFunctionTable(), sizeof(FileFunctionTable)));
  SetPlainFilesOnly(1);
  // The table is installed again after each flag change, before it is compared or used.
  InstallFileFunctionTable(nullptr);
  EXPECT_NE(0, std::memcmp(GetFileFunctionTable(), GetArchiveAwareFunctionTable(), sizeof(FileFunctionTable)));
  // With plain files only, data is an ordinary folder: the 20-byte disk file opens, and a.png,
  // which exists only inside DATA.KVA, does not.
  EXPECT_EQ(20u, ReadWholeViaTable("data\\missing.png").size());  // the plain file, no archive
  EXPECT_EQ(Bytes({0xBA, 0xD0}), ReadWholeViaTable("data\\a.png"));
  SetPlainFilesOnly(0);
  InstallFileFunctionTable(nullptr);
  EXPECT_EQ(a, ReadWholeViaTable("data\\a.png"));
}

TEST_F(ArchiveAwareFixture, ArchiveStandsForItsFolderAndIsReusedWithoutProbes) {
  EXPECT_EQ(x, ReadWholeViaTable("plain\\x.txt"));  // no archive: the plain file, after probing every folder
  // At least one probe for ..\\GAME.KVA shows the search also tried the enclosing folder's name as
  // an archive before taking the plain file.
  EXPECT_GE(KGetCreateFileCount("..\\GAME.KVA"), 1);
  EXPECT_EQ(a, ReadWholeViaTable("data\\a.png"));
  // The same member under upper case and '/' separators shows the lookup ignores both.
  EXPECT_EQ(a, ReadWholeViaTable("DATA/A.PNG"));
  // Counters are cleared so the next open shows only what a remembered archive costs.
  KResetFileCounters();
  EXPECT_EQ(b, ReadWholeViaTable("data\\b.png"));
  EXPECT_EQ(0, KGetCreateFileCount("..\\GAME.KVA")) << "the remembered archive was searched for again";
  EXPECT_EQ(1, KGetCreateFileCount("DATA.KVA")) << "only the stream's own file is opened";
  EXPECT_EQ(x, ReadWholeViaTable("data\\sub\\x.png"));
  // sub is a folder within the archive, so opening it as a file fails.
  EXPECT_EQ(Bytes({0xBA, 0xD0}), ReadWholeViaTable("data\\sub"));
}

TEST_F(ArchiveAwareFixture, FileMissingFromItsArchiveIsNotTakenFromTheDisk) {
  const FileValue f = OpenFileArchiveAware("data\\missing.png", 0, 1, 0);
  EXPECT_EQ(0, f);
  EXPECT_EQ(0, OpenFileArchiveAware("nothere\\x.png", 0, 1, 0));
  // The failed open gave its archive reference back.
  int slot = -1;
  // FindArchiveForPath takes a reference of its own, so a count of exactly 1 means neither failed
  // open kept one. The release balances it so the cache check in TearDown can pass.
  ASSERT_EQ(0, FindArchiveForPath("data\\a.png", &slot, nullptr, nullptr));
  EXPECT_EQ(1, GetCachedArchiveReferences(slot));
  ReleaseArchiveReference(slot);
}

TEST_F(ArchiveAwareFixture, ReferencesCountOpenFilesAndArchivesStayCachedUntilClosedAsUnused) {
  const FileValue f1 = OpenFileArchiveAware("data\\a.png", 0, 1, 0);
  const FileValue f2 = OpenFileArchiveAware("data\\b.png", 0, 1, 0);
  ASSERT_NE(0, f1);
  ASSERT_NE(0, f2);
  // Archive members get values carrying the 0xF0000000 tag bits, which the refusal test varies.
  EXPECT_EQ(0xF0000000u, static_cast<std::uint64_t>(f1) & 0xF0000000u);
  EXPECT_EQ(2, GetOpenArchiveAwareFileCount());
  int slot = -1;
  char name[kFullPathCapacity], inner[kFullPathCapacity];
  ASSERT_EQ(0, FindArchiveForPath("data\\sub\\x.png", &slot, name, inner));
  EXPECT_STREQ("SUB\\X.PNG", inner);
  // name holds the archive's full path. Only its last nine characters are compared, since the
  // start folder varies.
  EXPECT_EQ(std::string("\\DATA.KVA"), std::string(name).substr(std::strlen(name) - 9));
  // Two open files plus the reference FindArchiveForPath just took.
  EXPECT_EQ(3, GetCachedArchiveReferences(slot));
  ReleaseArchiveReference(slot);
  EXPECT_EQ(0, CloseFileArchiveAware(f1));
  EXPECT_EQ(-1, CloseFileArchiveAware(f1)) << "a closed value closed twice";
  EXPECT_EQ(0, CloseFileArchiveAware(f2));
  EXPECT_EQ(0, GetCachedArchiveReferences(slot));
  // With no references left, the archive stays cached until CloseUnusedArchives. After that the
  // slot reports -1.
  EXPECT_EQ(1, GetCachedArchiveCount());
  ReleaseArchiveReference(slot);
  EXPECT_EQ(0, GetCachedArchiveReferences(slot)) << "references never go below 0";
  CloseUnusedArchives();
  EXPECT_EQ(-1, GetCachedArchiveReferences(slot));
}

TEST_F(ArchiveAwareFixture, FirstFileValueAndPartialLastElements) {
  const FileValue archived = OpenFileArchiveAware("data\\t10.bin", 0, 1, 0);
  // The first file opened into an empty table gets the bare tag value.
  ASSERT_EQ(static_cast<FileValue>(0xF0000000u), archived);
  std::uint8_t buffer[12];
  std::memset(buffer, 0xEE, sizeof buffer);
  // From an archive every remaining byte is copied, and only whole elements are counted.
  EXPECT_EQ(2u, ReadFileArchiveAware(buffer, 4, 3, archived));
  EXPECT_EQ(0, std::memcmp(buffer, ten.data(), 10));
  // At the end, another 4-byte read gets nothing, and the end-of-file check then reports -1.
  EXPECT_EQ(0u, ReadFileArchiveAware(buffer, 4, 1, archived));
  EXPECT_EQ(-1, CheckEofArchiveAware(archived));
  // Seeking to 2 clears the end-of-file state and leaves 8 bytes to read.
  EXPECT_EQ(0, SeekFileArchiveAware(archived, 2, 0));
  EXPECT_EQ(0, CheckEofArchiveAware(archived));
  EXPECT_EQ(0u, ReadFileArchiveAware(buffer, 0, 5, archived));
  // A size of 2 times SIZE_MAX overflows; the read still copies the 8 remaining bytes and counts 8
  // / 2 = 4 elements.
  EXPECT_EQ(4u, ReadFileArchiveAware(buffer, 2, SIZE_MAX, archived)) << "a count whose product overflows";
  EXPECT_EQ(1, CheckIdleArchiveAware(archived));

  const FileValue plain = OpenFileArchiveAware("plain\\t10.bin", 0, 1, 0);
  ASSERT_NE(0, plain);
  std::memset(buffer, 0xEE, sizeof buffer);
  // The plain file gives the same count of 2 but copies only 8 bytes and stops at position 8. Its
  // 2 remaining bytes then make 0 whole 4-byte elements.
  EXPECT_EQ(2u, ReadFileArchiveAware(buffer, 4, 3, plain));
  EXPECT_EQ(0, std::memcmp(buffer, ten.data(), 8));
  EXPECT_EQ(0xEE, buffer[8]) << "the plain read copies whole elements only";
  EXPECT_EQ(8, TellFileArchiveAware(plain));
  EXPECT_EQ(0u, ReadFileArchiveAware(buffer, 4, 1, plain));
  EXPECT_EQ(-1, CheckEofArchiveAware(plain));
  EXPECT_EQ(0, CloseFileArchiveAware(plain));
  EXPECT_EQ(0, CloseFileArchiveAware(archived));
}

TEST_F(ArchiveAwareFixture, ValuesThatAreNotOpenFilesAreRefused) {
  // Zero, small numbers, the tag with slots 5 and 40000 where nothing is open, a wrong tag, a bit
  // above the low 32, and -1.
  const FileValue values[] = {0, 1, 0x12345, static_cast<FileValue>(0xF0000000u | 5),
                              static_cast<FileValue>(0xF0000000u | 40000), static_cast<FileValue>(0xE0000000u),
                              static_cast<FileValue>(0x1F0000000ull), -1};
  for (FileValue v : values) {
    SCOPED_TRACE(v);
    std::uint8_t buffer[4];
    EXPECT_EQ(-1, CloseFileArchiveAware(v));
    EXPECT_EQ(-1, TellFileArchiveAware(v));
    EXPECT_EQ(-1, SeekFileArchiveAware(v, 0, 0));
    EXPECT_EQ(0u, ReadFileArchiveAware(buffer, 1, 4, v));
    EXPECT_EQ(-1, CheckEofArchiveAware(v));
  }
  EXPECT_EQ(-1, FindNextFileArchiveAware(0x12345, nullptr));
  EXPECT_EQ(-1, FindCloseArchiveAware(-1));
  // A null path and a 3000-character path both fail to open with 0, and the long pattern fails a
  // find with -1.
  EXPECT_EQ(0, OpenFileArchiveAware(nullptr, 0, 1, 0));
  const std::string longPath(3000, 'a');
  EXPECT_EQ(0, OpenFileArchiveAware(longPath.c_str(), 0, 1, 0));
  EXPECT_EQ(-1, FindFirstFileArchiveAware(longPath.c_str(), nullptr));
}

// Collects a find's names in the order returned. FindFirst already fills r, so the loop stores
// before asking for the next name. A find that fails to start gives an empty list, which is what
// the "none" cases expect.
std::vector<std::string> ListViaTable(const char* pattern) {
  std::vector<std::string> names;
  FileFindResult r;
  const FindValue find = FindFirstFileArchiveAware(pattern, &r);
  if (find == -1) return names;
  do names.push_back(r.name);
  while (FindNextFileArchiveAware(find, &r) == 0);
  EXPECT_EQ(0, FindCloseArchiveAware(find));
  EXPECT_EQ(-1, FindCloseArchiveAware(find)) << "a closed find closed twice";
  return names;
}

TEST_F(ArchiveAwareFixture, FindsListArchivesAndTheDisk) {
  struct Case {
    const char* pattern;
    std::vector<std::string> names;
  };
  // Inside the archive, names follow the order the entries were written, with "." listed but ".."
  // only in the subfolder. On disk, "*.TXT" finding x.txt shows the pattern match ignores case.
  const Case cases[] = {
      {"data\\*", {".", "a.png", "b.png", "t10.bin", "sub"}},
      {"data\\*.png", {"a.png", "b.png"}},
      {"data\\sub\\*", {".", "..", "x.png"}},
      {"data\\none\\*", {}},
      {"plain\\*", {".", "..", "t10.bin", "x.txt"}},
      {"plain\\*.TXT", {"x.txt"}},
      {"plain\\*.none", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    EXPECT_EQ(c.names, ListViaTable(c.pattern));
  }
  int slot = -1;
  // Taken after every find has closed, so a count above 1 would mean a find kept its reference.
  ASSERT_EQ(0, FindArchiveForPath("data\\a.png", &slot, nullptr, nullptr));
  EXPECT_EQ(1, GetCachedArchiveReferences(slot)) << "finds gave their references back";
  ReleaseArchiveReference(slot);
  FileFindResult r;
  const FindValue find = FindFirstFileArchiveAware("plain\\x.txt", &r);
  ASSERT_NE(-1, find);
  // A find naming one disk file reports its size of 123 bytes and that it is not a folder.
  EXPECT_EQ(123, r.size);
  EXPECT_EQ(0, r.isDirectory);
  FindCloseArchiveAware(find);
}

TEST_F(ArchiveAwareFixture, DirectoryCallsReportFailure) {
  char directory[kFilePathCapacity];
  ASSERT_EQ(0, GetDirectoryArchiveAware(directory));
  // Only the tail is compared, since the start folder varies.
  EXPECT_EQ(std::string("\\game"), std::string(directory).substr(std::strlen(directory) - 5));
  EXPECT_EQ(-1, ChangeDirectoryArchiveAware("no such folder"));
  EXPECT_EQ(0, ChangeDirectoryArchiveAware("plain"));
  // After changing into plain, relative paths resolve there.
  EXPECT_EQ(x, ReadWholeViaTable("x.txt"));
  EXPECT_EQ(0, ChangeDirectoryArchiveAware(".."));
}

TEST(ArchiveLayer, InitialiseAndTerminateOnce) {
  EXPECT_EQ(0, InitializeArchiveLayer());
  // A second call in a row is refused with -1, for Initialize and for Terminate alike.
  EXPECT_EQ(-1, InitializeArchiveLayer());
  EXPECT_EQ(0, TerminateArchiveLayer());
  EXPECT_EQ(-1, TerminateArchiveLayer());
  EXPECT_EQ(0, OpenFileArchiveAware("no such file", 0, 1, 0));  // the first Open makes the lock again
  EXPECT_EQ(0, InitializeArchiveLayer());
  EXPECT_EQ(0, TerminateArchiveLayer());
}

}  // namespace
