// The path model: Windows paths of drive C: resolved on the Linux file system, with case fall-back and CP932
// names that cross to Linux as UTF-8.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "Platform/Kernel/KFile.h"
#include "Platform/Kernel/KFileInternal.h"

namespace {

// "ソ" (CP932 0x83 0x5C, whose trail byte is a backslash) and "フト", as UTF-8 names on the disk.
const char kSoUtf8[] = "\xE3\x82\xBD";
const char kFutoUtf8[] = "\xE3\x83\x95\xE3\x83\x88";

void MakeFile(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(nullptr, f) << path;
  std::fclose(f);
}

class PathTranslationTest : public testing::Test {
 protected:
  // Each test works in a fresh folder of its own inside the process's folder.
  void SetUp() override {
    char buffer[PATH_MAX];
    ASSERT_NE(nullptr, getcwd(buffer, sizeof buffer));
    processFolder_ = buffer;
    char pattern[] = "pathsXXXXXX";
    ASSERT_NE(nullptr, mkdtemp(pattern));
    ASSERT_EQ(0, chdir(pattern));
    cwd_ = processFolder_ + "/" + pattern;
    ASSERT_EQ(0, mkdir("Data", 0755));
    ASSERT_EQ(0, mkdir("Data/Sub", 0755));
    MakeFile("Data/Sub/File.txt");
    MakeFile("Mixed");
    MakeFile("mixed");
    MakeFile("mIXED");
    ASSERT_EQ(0, mkdir(kSoUtf8, 0755));
    MakeFile(std::string(kSoUtf8) + "/x");
    ASSERT_EQ(0, mkdir((std::string(kSoUtf8) + kFutoUtf8).c_str(), 0755));
    MakeFile(std::string(kSoUtf8) + kFutoUtf8 + "/a.txt");
    ASSERT_EQ(0, symlink("Data", "LinkDir"));
    ASSERT_EQ(0, symlink("Data/Sub/File.txt", "LinkFile"));
    ASSERT_EQ(0, symlink("Missing", "Dangling"));
    ASSERT_TRUE(KMakeWindowsPath(cwd_, &windowsCwd_));
  }

  void TearDown() override { ASSERT_EQ(0, chdir(processFolder_.c_str())); }

  std::string processFolder_;
  std::string cwd_;         // the test's working folder, a Linux path
  std::string windowsCwd_;  // the same as "C:\..."
};

}  // namespace

TEST_F(PathTranslationTest, ResolvesDrivesSeparatorsAndCase) {
  struct Case {
    std::string path;
    std::string expected;  // relative to the working folder ("" is the folder itself), or an absolute path
  };
  std::string drive = windowsCwd_;
  std::string noDrive = windowsCwd_.substr(2);  // "\tmp\..."
  std::string lowerDrive = "c" + windowsCwd_.substr(1);
  const Case cases[] = {
      {"Data\\Sub\\File.txt", "Data/Sub/File.txt"},
      {"data\\SUB\\file.TXT", "Data/Sub/File.txt"},
      {"Data/Sub/File.txt", "Data/Sub/File.txt"},
      {"Data\\\\Sub//File.txt", "Data/Sub/File.txt"},
      {drive + "\\Data\\Sub", "Data/Sub"},
      {lowerDrive + "/data/sub", "Data/Sub"},
      {noDrive + "\\Data", "Data"},
      {"C:Data\\Sub", "Data/Sub"},
      {".\\Data\\.\\Sub\\..\\Sub\\File.txt", "Data/Sub/File.txt"},
      {"Data\\Sub\\..\\..", ""},
      {"C:\\", "/"},
      {"/", "/"},
      {"C:\\..\\..\\" + noDrive.substr(1) + "\\Data", "Data"},  // ".." stops at the root
      {"Mixed", "Mixed"},
      {"mixed", "mixed"},
      {"MIXED", "Mixed"},  // "Mixed" < "mIXED" < "mixed" in byte order
      {"Data\\New.txt", "Data/New.txt"},
      {"data\\NEW.txt", "Data/NEW.txt"},  // a new name is kept as given, its folder resolved
      {"\x83\x5C\\x", std::string(kSoUtf8) + "/x"},
      {"LinkDir\\Sub\\File.txt", "LinkDir/Sub/File.txt"},  // a link to a folder is a folder on the way
      {"linkdir\\sub\\FILE.txt", "LinkDir/Sub/File.txt"},
      {"LinkFile", "LinkFile"},
      {"dangling", "Dangling"},  // the link itself, though what it names is missing
      {"\x83\x5C\x83\x74\x83\x67\\A.TXT", std::string(kSoUtf8) + kFutoUtf8 + "/a.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::string resolved;
    ASSERT_EQ(K_ERROR_SUCCESS, KResolveWindowsPath(c.path.c_str(), &resolved));
    std::string expected = c.expected.empty() ? cwd_ : c.expected[0] == '/' ? c.expected : cwd_ + "/" + c.expected;
    EXPECT_EQ(expected, resolved);
  }
}

TEST_F(PathTranslationTest, RefusesWhatHasNoLinuxForm) {
  const std::string tooLong(K_MAX_PATH, 'a');
  const std::string longest(K_MAX_PATH - 1, 'a');  // one byte shorter: accepted as a new name
  struct Case {
    const char* name;
    std::string path;
    K_DWORD error;
  };
  const Case cases[] = {
      {"empty", "", K_ERROR_PATH_NOT_FOUND},
      {"other drive", "D:\\Data", K_ERROR_PATH_NOT_FOUND},
      {"other drive, relative", "e:Data", K_ERROR_PATH_NOT_FOUND},
      {"network share", "\\\\server\\share\\x", K_ERROR_PATH_NOT_FOUND},
      {"network share, slashes", "//server/share", K_ERROR_PATH_NOT_FOUND},
      {"missing folder", "Data\\Missing\\new.txt", K_ERROR_PATH_NOT_FOUND},
      {"file as folder", "Data\\Sub\\File.txt\\x", K_ERROR_PATH_NOT_FOUND},
      {"link to a file as folder", "LinkFile\\x", K_ERROR_PATH_NOT_FOUND},
      {"dangling link as folder", "Dangling\\x", K_ERROR_PATH_NOT_FOUND},
      {"not code page 932", "\x80" "abc", K_ERROR_PATH_NOT_FOUND},
      {"MAX_PATH bytes", tooLong, K_ERROR_PATH_NOT_FOUND},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string resolved = "untouched";
    EXPECT_EQ(c.error, KResolveWindowsPath(c.path.c_str(), &resolved));
    EXPECT_EQ("untouched", resolved);
  }
  std::string resolved;
  EXPECT_EQ(K_ERROR_SUCCESS, KResolveWindowsPath(longest.c_str(), &resolved));
  EXPECT_EQ(K_ERROR_PATH_NOT_FOUND, KResolveWindowsPath(nullptr, &resolved));
}

TEST(WindowsPathFormTest, LinuxPathsAsDriveC) {
  struct Case {
    std::string linuxPath;
    bool ok;
    std::string expected;
  };
  const Case cases[] = {
      {"/", true, "C:\\"},
      {"/tmp/a b", true, "C:\\tmp\\a b"},
      {std::string("/") + kSoUtf8, true, "C:\\\x83\x5C"},
      {"/\xEA\xB0\x80", false, ""},       // Hangul has no CP932 form
      {"/\xF0\x9F\x98\x80", false, ""},   // nor has an emoji
      {"/\xFF", false, ""},               // nor bytes that are not UTF-8
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.linuxPath);
    std::string windowsPath = "untouched";
    EXPECT_EQ(c.ok, KMakeWindowsPath(c.linuxPath, &windowsPath));
    EXPECT_EQ(c.ok ? c.expected : "untouched", windowsPath);
  }
}
