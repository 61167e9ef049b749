// The log entries of the file layer: a thread-mode open that fails, a file missing from the archive standing for
// its folder, and the open-file limit; and the failures that write nothing.
#include <string>
#include <vector>

#include "../foundation/LogFixture.h"
#include "DiskFileSupport.h"
#include "Library/Main/KvFile.h"
#include "Library/Main/KvFileInternal.h"
#include "Library/Main/Windows/KvFileWin.h"
#include "tools/kvapack/KvaWriter.h"

namespace {

class FileLogTest : public LogFixture {
 protected:
  char startDirectory_[K_MAX_PATH] = {};

  void SetUp() override {
    LogFixture::SetUp();
    SetLogNoTimeStamp(1);
    ASSERT_NE(0u, K_GetCurrentDirectoryA(sizeof startDirectory_, startDirectory_));
    kva::WriterEntry e;
    e.path = "f.txt";
    e.data = std::vector<std::uint8_t>(16, 'f');
    const std::vector<std::uint8_t> archive = kva::WriteArchive({e}, {});
    ASSERT_NO_FATAL_FAILURE(filetest::WriteDiskFile("logged/DATA.KVA", archive));
    // On the disk, but the archive stands for the folder.
    ASSERT_NO_FATAL_FAILURE(filetest::WriteDiskFile("logged/data/g.txt", {}));
    ASSERT_NE(0, K_SetCurrentDirectoryA("logged"));
  }

  void TearDown() override {
    EXPECT_EQ(0, GetOpenArchiveAwareFileCount());
    CloseUnusedArchives();
    K_SetCurrentDirectoryA(startDirectory_);
    LogFixture::TearDown();
  }
};

TEST_F(FileLogTest, OnlyAThreadModeOpenLogsItsFailure) {
  struct Case {
    const char* name;
    int cache;
    int asynchronous;
    std::string expected;
  };
  const Case cases[] = {
      {"direct", 0, 0, ""},
      {"cache", 1, 0, "ファイルのオープンに失敗しました\r\n"},
      {"asynchronous", 0, 1, "ファイルのオープンに失敗しました\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(0, InitializeLog());
    EXPECT_EQ(nullptr, OpenPlainFile("missing.bin", c.cache, 1, c.asynchronous));
    EXPECT_EQ(c.expected, ReadLog());
  }
}

TEST_F(FileLogTest, FileMissingFromItsArchiveIsLoggedAMissingPlainFileIsNot) {
  EXPECT_EQ(0, OpenFileArchiveAware("data\\g.txt", 0, 1, 0));
  EXPECT_EQ("ＫＶＡファイルの中に指定のファイルは見つかりませんでした\r\n", ReadLog());
  ASSERT_EQ(0, InitializeLog());
  EXPECT_EQ(0, OpenFileArchiveAware("other\\g.txt", 0, 1, 0));
  EXPECT_EQ("", ReadLog());
  const FileValue f = OpenFileArchiveAware("data\\f.txt", 0, 1, 0);
  EXPECT_NE(0, f);
  EXPECT_EQ(0, CloseFileArchiveAware(f));
  EXPECT_EQ("", ReadLog());
}

TEST_F(FileLogTest, OpenFileLimit) {
  // An archive image cached under the name the search probes, so that the files need no descriptors.
  kva::WriterEntry e;
  e.path = "f.txt";
  e.data = std::vector<std::uint8_t>(16, 'm');
  std::vector<std::uint8_t> image = kva::WriteArchive({e}, {});
  char name[kFullPathCapacity];
  ASSERT_EQ(0, MakeUpperCaseFullPath(name, "MEM.KVA"));
  const int slot = OpenCachedArchive(-1, name, image.data(), image.size(), 1, 0, 0, 0);
  ASSERT_GE(slot, 0);
  std::vector<FileValue> files;
  for (int i = 0; i < kOpenFileSlots; ++i) {
    const FileValue f = OpenFileArchiveAware("mem\\f.txt", 0, 1, 0);
    ASSERT_NE(0, f) << "file " << i;
    files.push_back(f);
  }
  EXPECT_EQ("", ReadLog());
  EXPECT_EQ(0, OpenFileArchiveAware("mem\\f.txt", 0, 1, 0));
  EXPECT_EQ("同時に開けるファイルの数が限界を超えました\r\n", ReadLog());
  EXPECT_EQ(kOpenFileSlots + 1, GetCachedArchiveReferences(slot));
  EXPECT_EQ(0, CloseFileArchiveAware(files[77]));
  const FileValue again = OpenFileArchiveAware("mem\\f.txt", 0, 1, 0);
  EXPECT_EQ(files[77], again) << "the first empty slot is taken";
  for (FileValue f : files) EXPECT_EQ(0, CloseFileArchiveAware(f));
  ReleaseArchiveReference(slot);
  EXPECT_EQ(0, GetCachedArchiveReferences(slot));
}

}  // namespace
