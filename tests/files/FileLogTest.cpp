// The log entries of the file layer: a thread-mode open that fails, a file missing from the archive standing for
// its folder, and the open-file limit; and the failures that write nothing.
#include <algorithm>
#include <string>
#include <vector>

#include "../foundation/LogFixture.h"
#include "DiskFileSupport.h"
#include "Library/Main/KvArchiveFormat.h"
#include "Library/Main/KvFile.h"
#include "Library/Main/KvFileInternal.h"
#include "Library/Main/KvImageLoad.h"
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

// A 1x1 24-bit BMP.
std::vector<std::uint8_t> TinyBmp() {
  std::vector<std::uint8_t> b = {'B', 'M', 58, 0, 0, 0, 0, 0, 0, 0, 54, 0, 0, 0, 40, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0,
                                 1, 0, 24, 0};
  b.resize(54, 0);
  b.insert(b.end(), {10, 20, 30, 0});
  return b;
}

// Only real failures are logged: a picture loaded from an archive (whose alpha companion is looked for and not
// found) logs nothing; an archive file that is there but refused, and a damaged file in an archive, are logged.
TEST_F(FileLogTest, PicturesFromArchivesLogNothingAndRefusedArchivesAreLogged) {
  kva::WriterEntry picture;
  picture.path = "pic.bmp";
  picture.data = TinyBmp();
  kva::WriterEntry text;
  text.path = "t.txt";
  text.data = std::vector<std::uint8_t>(3000, 'k');
  text.storage = kva::Storage::kCompressed;
  kva::WriterOptions options;
  options.version = 4;
  std::vector<std::uint8_t> archive = kva::WriteArchive({picture, text}, options);
  ASSERT_NO_FATAL_FAILURE(filetest::WriteDiskFile("PICS.KVA", archive));
  // The same archive with the compressed file's block cut to its header (version 4 scrambles the whole archive
  // by offset): the block header still agrees with the entry, its tokens are gone.
  std::vector<std::uint8_t> damaged = archive;
  std::uint8_t key[kArchiveKeySize];
  DeriveArchiveKey(nullptr, key);
  ApplyArchiveKey(damaged.data(), damaged.size(), 0, key);
  const std::uint8_t decodedSize[4] = {0xB8, 0x0B, 0, 0};  // 3000
  auto block = std::search(damaged.begin() + kArchiveHeaderSizeV4, damaged.end(), decodedSize, decodedSize + 4);
  ASSERT_NE(damaged.end(), block);
  block[4] = kArchiveBlockHeaderSize;
  block[5] = block[6] = block[7] = 0;
  ApplyArchiveKey(damaged.data(), damaged.size(), 0, key);
  ASSERT_NO_FATAL_FAILURE(filetest::WriteDiskFile("HURT.KVA", damaged));
  ASSERT_NO_FATAL_FAILURE(filetest::WriteDiskFile("BROKEN.KVA", std::vector<std::uint8_t>(100, 0x5A)));
  ASSERT_NO_FATAL_FAILURE(filetest::WriteDiskFile("broken/g.txt", std::vector<std::uint8_t>(4, 'g')));

  ASSERT_EQ(0, InitializeLog());
  BaseImage colour{}, alpha{};
  EXPECT_EQ(1, LoadColorAndAlphaImagesDefault("pics\\pic.bmp", nullptr, 0, 0, nullptr, 0, 0, &colour, &alpha, 0));
  EXPECT_EQ(1, colour.Width);
  ReleaseBaseImage(&colour);
  ReleaseBaseImage(&alpha);
  EXPECT_EQ("", ReadLog()) << "the missing alpha companion is no failure";

  ASSERT_EQ(0, InitializeLog());
  const FileValue g = OpenFileArchiveAware("broken\\g.txt", 0, 1, 0);
  EXPECT_NE(0, g) << "the refused archive is passed over for the plain file";
  if (g != 0) {
    EXPECT_EQ(0, CloseFileArchiveAware(g));
  }
  EXPECT_NE(std::string::npos, ReadLog().find("BROKEN.KVA は壊れているか形式が違うため使えません\r\n")) << ReadLog();

  ASSERT_EQ(0, InitializeLog());
  EXPECT_EQ(0, OpenFileArchiveAware("hurt\\t.txt", 0, 1, 0));
  EXPECT_EQ("ＫＶＡファイルの中のファイル T.TXT は壊れているため読み出せません\r\n", ReadLog());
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
