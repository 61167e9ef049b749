// Plain files: direct, cached and asynchronous modes give the same reads and seeks; read-ahead seen through the
// kernel's ReadFile counter; finds with local times; the temporary file. Runs with TZ=UTC.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "DiskFileSupport.h"
#include "Library/Main/Windows/KvFileWin.h"
#include "Platform/Kernel/KFile.h"
#include "Platform/Kernel/KFileTest.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using filetest::WriteDiskFile;

Bytes Noise(std::size_t n, std::uint32_t seed) {
  std::mt19937 random(seed);
  Bytes b(n);
  for (auto& v : b) v = static_cast<std::uint8_t>(random());
  return b;
}

struct ModeCase {
  const char* name;
  int cache;
  int asynchronous;
};
const ModeCase kModes[] = {{"direct", 0, 0}, {"cache", 1, 0}, {"asynchronous", 0, 1}, {"both", 1, 1}};

// Waits for an asynchronous command by polling the idle check, never by sleeping.
void WaitIdle(PlainFileRecord* f) {
  while (CheckPlainFileIdle(f) == 0) std::this_thread::yield();
}

TEST(PlainFile, WholeElementsEndFlagAndSeeksInEveryMode) {
  const Bytes ten = Noise(10, 1);
  WriteDiskFile("ten.bin", ten);
  for (const ModeCase& m : kModes) {
    SCOPED_TRACE(m.name);
    PlainFileRecord* f = OpenPlainFile("ten.bin", m.cache, 1, m.asynchronous);
    ASSERT_NE(nullptr, f);
    EXPECT_EQ(10, GetPlainFileSize(f));
    std::uint8_t buffer[12];
    std::memset(buffer, 0xEE, sizeof buffer);
    EXPECT_EQ(2u, ReadPlainFile(buffer, 4, 3, f));
    WaitIdle(f);
    EXPECT_EQ(0, std::memcmp(buffer, ten.data(), 8));
    EXPECT_EQ(0xEE, buffer[8]) << "a partial element was delivered";
    EXPECT_EQ(8, TellPlainFile(f));
    EXPECT_EQ(0u, ReadPlainFile(buffer, 4, 1, f));
    EXPECT_EQ(-1, CheckPlainFileEof(f));
    EXPECT_EQ(0u, ReadPlainFile(buffer, 0, 1, f));

    // A target before the start from the position or the end is refused and the position kept.
    EXPECT_EQ(-1, SeekPlainFile(f, -9, 1));
    EXPECT_EQ(-1, SeekPlainFile(f, -11, 2));
    EXPECT_EQ(-1, SeekPlainFile(f, INT64_MIN, 1));
    EXPECT_EQ(8, TellPlainFile(f));
    EXPECT_EQ(-1, CheckPlainFileEof(f));
    // From the start a negative offset takes position 0 and clears the end flag, as memory and archive streams do.
    for (std::int64_t offset : {std::int64_t{-10}, INT64_MIN}) {
      SCOPED_TRACE(offset);
      EXPECT_EQ(0, SeekPlainFile(f, 8, 0));
      EXPECT_EQ(0, SeekPlainFile(f, offset, 0));
      EXPECT_EQ(0, TellPlainFile(f));
      EXPECT_EQ(0, CheckPlainFileEof(f));
      EXPECT_EQ(1u, ReadPlainFile(buffer, 1, 1, f));
      WaitIdle(f);
      EXPECT_EQ(ten[0], buffer[0]);
    }
    EXPECT_EQ(0, SeekPlainFile(f, 8, 0));
    // A target past the end reads nothing and sets the end flag.
    EXPECT_EQ(0, SeekPlainFile(f, 5, 2));
    EXPECT_EQ(15, TellPlainFile(f));
    EXPECT_EQ(0, CheckPlainFileEof(f));
    EXPECT_EQ(0u, ReadPlainFile(buffer, 1, 1, f));
    EXPECT_EQ(-1, CheckPlainFileEof(f));
    EXPECT_EQ(0, SeekPlainFile(f, -4, 2));
    EXPECT_EQ(1u, ReadPlainFile(buffer, 3, 1, f));
    WaitIdle(f);
    EXPECT_EQ(0, std::memcmp(buffer, ten.data() + 6, 3));
    EXPECT_EQ(0, SeekPlainFile(f, -2, 1));
    EXPECT_EQ(3u, ReadPlainFile(buffer, 1, 5, f));
    WaitIdle(f);
    EXPECT_EQ(0, std::memcmp(buffer, ten.data() + 7, 3));
    EXPECT_EQ(0, ClosePlainFile(f));
  }
}

// A file that shrinks while it is read ends where its bytes end now: a read-to-end loop through the plain table
// stops. (Direct mode: the access thread's read-ahead would make what a cached file sees depend on timing.)
TEST(PlainFile, FileShrinkingWhileReadEndsAtItsNewEnd) {
  const Bytes data = Noise(10000, 7);
  WriteDiskFile("shrinks.bin", data);
  const FileFunctionTable* t = GetPlainFileFunctionTable();
  const FileValue f = t->Open("shrinks.bin", 0, 1, 0);
  ASSERT_NE(0, f);
  ASSERT_EQ(0, truncate("shrinks.bin", 3001));
  Bytes got;
  std::uint8_t buffer[1000];
  int reads = 0;
  while (t->Eof(f) == 0 && reads < 100) {
    const std::size_t n = t->Read(buffer, 1, sizeof buffer, f);
    got.insert(got.end(), buffer, buffer + n);
    ++reads;
  }
  EXPECT_EQ(4, reads) << "a read-to-end loop stops after the short read";
  EXPECT_EQ(Bytes(data.begin(), data.begin() + 3001), got);
  EXPECT_EQ(3001, t->Tell(f));
  EXPECT_EQ(0u, t->Read(buffer, 1, sizeof buffer, f));
  EXPECT_EQ(0, t->Close(f));
}

TEST(PlainFile, MissingOrOverlongPathsGiveNothing) {
  for (const ModeCase& m : kModes) {
    SCOPED_TRACE(m.name);
    EXPECT_EQ(nullptr, OpenPlainFile("no such file.bin", m.cache, 1, m.asynchronous));
    const std::string longPath(300, 'a');
    EXPECT_EQ(nullptr, OpenPlainFile(longPath.c_str(), m.cache, 1, m.asynchronous));
    EXPECT_EQ(nullptr, OpenPlainFile(nullptr, m.cache, 1, m.asynchronous));
  }
}

TEST(PlainFile, ReadAheadServesSequentialReadsWithoutTheFileSystem) {
  const Bytes data = Noise(kPlainFileCacheSize, 2);  // the whole file fits the cache
  WriteDiskFile("ahead.bin", data);
  KResetFileCounters();
  PlainFileRecord* f = OpenPlainFile("ahead.bin", 1, 1, 0);
  ASSERT_NE(nullptr, f);
  EXPECT_EQ(2, KGetCreateFileCount("ahead.bin"));  // the size, then the access thread's own handle
  // The access thread reads ahead once no command has come for a while.
  while (KGetReadFileCount("ahead.bin") == 0) std::this_thread::yield();
  WaitIdle(f);
  const int readsAfterReadAhead = KGetReadFileCount("ahead.bin");
  Bytes got(5000);
  EXPECT_EQ(5000u, ReadPlainFile(got.data(), 1, got.size(), f));
  EXPECT_TRUE(std::equal(got.begin(), got.end(), data.begin()));
  EXPECT_EQ(1000u, ReadPlainFile(got.data(), 2, 1000, f));
  EXPECT_TRUE(std::equal(got.begin(), got.begin() + 2000, data.begin() + 5000));
  EXPECT_EQ(readsAfterReadAhead, KGetReadFileCount("ahead.bin")) << "a sequential read went to the file";

  // A read elsewhere goes to the file and is still right; so is a read continuing from it.
  ASSERT_EQ(0, SeekPlainFile(f, 100000, 0));
  EXPECT_EQ(3000u, ReadPlainFile(got.data(), 1, 3000, f));
  EXPECT_TRUE(std::equal(got.begin(), got.begin() + 3000, data.begin() + 100000));
  EXPECT_GT(KGetReadFileCount("ahead.bin"), readsAfterReadAhead);
  EXPECT_EQ(100u, ReadPlainFile(got.data(), 1, 100, f));
  EXPECT_TRUE(std::equal(got.begin(), got.begin() + 100, data.begin() + 103000));
  ASSERT_EQ(0, SeekPlainFile(f, 7, 0));
  EXPECT_EQ(10u, ReadPlainFile(got.data(), 1, 10, f));
  EXPECT_TRUE(std::equal(got.begin(), got.begin() + 10, data.begin() + 7));
  EXPECT_EQ(0, ClosePlainFile(f));
}

TEST(PlainFile, AsynchronousReadCompletesThroughTheIdleCheck) {
  const Bytes data = Noise(300000, 3);
  WriteDiskFile("async.bin", data);
  PlainFileRecord* f = OpenPlainFile("async.bin", 0, 1, 1);
  ASSERT_NE(nullptr, f);
  Bytes got(data.size());
  EXPECT_EQ(3u, ReadPlainFile(got.data(), 100000, 3, f));
  WaitIdle(f);
  EXPECT_EQ(data, got);
  EXPECT_EQ(300000, TellPlainFile(f));
  EXPECT_EQ(0, ClosePlainFile(f));
}

TEST(PlainFile, PlainTableAndFindsWithLocalTimes) {
  WriteDiskFile("when.txt", Bytes(7, 'w'));
  struct utimbuf times = {1589718896, 1589718896};  // 2020-05-17 12:34:56 UTC
  ASSERT_EQ(0, utime("when.txt", &times));
  const FileFunctionTable* t = GetPlainFileFunctionTable();
  FileFindResult r;
  const FindValue find = t->FindFirst("WHEN.TXT", &r);
  ASSERT_NE(-1, find);
  EXPECT_STREQ("when.txt", r.name);
  EXPECT_EQ(7, r.size);
  EXPECT_EQ(0, r.isDirectory);
  const DateTimeRecord expected = {2020, 5, 17, 12, 34, 56};
  EXPECT_EQ(0, std::memcmp(&expected, &r.lastWriteTime, sizeof expected));
  EXPECT_GE(r.creationTime.Year, 2020);
  EXPECT_EQ(-1, t->FindNext(find, &r));
  EXPECT_EQ(0, t->FindClose(find));
  EXPECT_EQ(-1, t->FindClose(find));
  EXPECT_EQ(-1, t->FindFirst("nothing*.here", &r));

  char directory[kFilePathCapacity];
  EXPECT_GT(t->GetDirectory(directory), 0);
  EXPECT_EQ('C', directory[0]);
  EXPECT_EQ(0, t->ChangeDirectory("no such folder"));  // the system call's FALSE

  const FileValue f = t->Open("when.txt", 0, 1, 0);
  ASSERT_NE(0, f);
  char text[8] = {};
  EXPECT_EQ(7u, t->Read(text, 1, 8, f));
  EXPECT_STREQ("wwwwwww", text);
  EXPECT_EQ(0, t->Close(f));
}

TEST(PlainFile, TemporaryFileIsCreatedOncePrivately) {
  char name1[kFullPathCapacity], name2[kFullPathCapacity];
  K_HANDLE h1 = OpenTempFileForWrite(name1);
  K_HANDLE h2 = OpenTempFileForWrite(name2);
  ASSERT_NE(nullptr, h1);
  ASSERT_NE(nullptr, h2);
  EXPECT_STRNE(name1, name2);
  char folder[K_MAX_PATH];
  ASSERT_GT(K_GetTempPathA(sizeof folder, folder), 0u);
  EXPECT_EQ(0, std::strncmp(name1, folder, std::strlen(folder)));
  K_DWORD written = 0;
  EXPECT_NE(K_FALSE, K_WriteFile(h1, "movie", 5, &written, nullptr));
  EXPECT_EQ(5u, written);
  EXPECT_NE(K_FALSE, K_CloseHandle(h1));
  EXPECT_NE(K_FALSE, K_CloseHandle(h2));
  // The Linux path: drive C: is "/", backslashes are slashes.
  std::string linuxPath = name1 + 2;
  for (char& c : linuxPath)
    if (c == '\\') c = '/';
  struct stat info;
  ASSERT_EQ(0, stat(linuxPath.c_str(), &info));
  EXPECT_EQ(0600u, info.st_mode & 0777u);
  EXPECT_EQ(5, info.st_size);
  EXPECT_NE(K_FALSE, K_DeleteFileA(name1));
  EXPECT_NE(K_FALSE, K_DeleteFileA(name2));
}

}  // namespace
