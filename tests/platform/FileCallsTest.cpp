// The first file calls: current directory, create/open dispositions, writing, the file pointer and deletion.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "Platform/Kernel/KFile.h"
#include "Platform/Kernel/KFileInternal.h"
#include "Platform/Kernel/KKernel.h"

namespace {

// Reads the file in binary through its stream buffer; a file that cannot be opened comes back as
// an empty string, so the tests check that a file is absent with stat and not by its content.
std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Creates or truncates the file and writes the bytes unchanged; the stream closes when it leaves
// scope, so the data is on disk before the next call.
void WriteWhole(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

// Each test works in a fresh folder of its own and returns to the process's folder afterwards.
class FileCallsTest : public testing::Test {
 protected:
  // Saves the process folder, then makes a uniquely named folder inside it and enters it, so
  // relative names such as f.txt land in a folder that no other test shares.
  void SetUp() override {
    char buffer[PATH_MAX];
    ASSERT_NE(nullptr, getcwd(buffer, sizeof buffer));
    processFolder_ = buffer;
    char pattern[] = "filesXXXXXX";
    // mkdtemp overwrites the six X characters in place, so pattern holds the real folder name
    // afterwards and cwd_ is built from it.
    ASSERT_NE(nullptr, mkdtemp(pattern));
    ASSERT_EQ(0, chdir(pattern));
    cwd_ = processFolder_ + "/" + pattern;
  }
  // Several tests change directory, one of them into a folder further down, and the next SetUp
  // creates its folder relative to wherever the process stands.
  void TearDown() override { ASSERT_EQ(0, chdir(processFolder_.c_str())); }

  std::string processFolder_;
  // The absolute Linux path of the test's folder, which the directory test turns into its Windows
  // form.
  std::string cwd_;
};

}  // namespace

TEST_F(FileCallsTest, DispositionsOnExistingAndMissingFiles) {
  struct Case {
    const char* name;
    K_DWORD disposition;
    bool exists;
    bool opens;
    K_DWORD error;
    const char* contentAfter;  // file content after opening and closing; NULL: no file
  };
  // For example, CREATE_ALWAYS on an existing file opens it and truncates old to an empty file,
  // while CREATE_NEW on it fails with FILE_EXISTS and leaves old as it was; 9 is no disposition
  // and is refused with the file unchanged.
  const Case cases[] = {
      {"create new, missing", K_CREATE_NEW, false, true, 0, ""},
      {"create new, existing", K_CREATE_NEW, true, false, K_ERROR_FILE_EXISTS, "old"},
      {"create always, missing", K_CREATE_ALWAYS, false, true, 0, ""},
      {"create always, existing", K_CREATE_ALWAYS, true, true, 0, ""},
      {"open existing, missing", K_OPEN_EXISTING, false, false, K_ERROR_FILE_NOT_FOUND, nullptr},
      {"open existing, existing", K_OPEN_EXISTING, true, true, 0, "old"},
      {"open always, missing", K_OPEN_ALWAYS, false, true, 0, ""},
      {"open always, existing", K_OPEN_ALWAYS, true, true, 0, "old"},
      {"bad disposition", 9, true, false, K_ERROR_INVALID_PARAMETER, "old"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts without the file; the call's failure when there is nothing to remove is
    // ignored.
    std::remove("f.txt");
    if (c.exists) WriteWhole("f.txt", "old");
    // A value that no case expects is stored first, so a refused call passes only if it sets its
    // own error.
    K_SetLastError(12345);
    // An existing file is found ignoring case; a missing one is created with the name given.
    const char* path = c.exists ? "F.TXT" : "f.txt";
    // Write access with share mode 0; only the disposition and the case of the name vary between
    // cases.
    K_HANDLE h = K_CreateFileA(path, K_GENERIC_WRITE, 0, nullptr, c.disposition, K_FILE_ATTRIBUTE_NORMAL, nullptr);
    if (c.opens) {
      ASSERT_NE(K_INVALID_HANDLE_VALUE, h);
      EXPECT_TRUE(K_CloseHandle(h));
    } else {
      EXPECT_EQ(K_INVALID_HANDLE_VALUE, h);
      EXPECT_EQ(c.error, K_GetLastError());
    }
    struct stat info;
    // A null contentAfter means that the refused open must not have created the file.
    if (c.contentAfter == nullptr) {
      EXPECT_NE(0, stat("f.txt", &info));
    } else {
      EXPECT_EQ(c.contentAfter, ReadWhole("f.txt"));
    }
    // Linux names are case-sensitive, so this shows that opening F.TXT found f.txt and did not
    // create a second file beside it.
    EXPECT_NE(0, stat("F.TXT", &info));
  }
}

TEST_F(FileCallsTest, NewFileTakesTheNameGivenAndFoldersAreRefused) {
  ASSERT_EQ(0, mkdir("Sub", 0755));
  // The backslash is taken as a separator and sub matches the folder Sub ignoring case, while the
  // new file keeps the exact case New.Txt.
  K_HANDLE h = K_CreateFileA("sub\\New.Txt", K_GENERIC_WRITE, 0, nullptr, K_CREATE_NEW, 0, nullptr);
  ASSERT_NE(K_INVALID_HANDLE_VALUE, h);
  K_CloseHandle(h);
  struct stat info;
  EXPECT_EQ(0, stat("Sub/New.Txt", &info));

  struct Case {
    const char* path;
    K_DWORD disposition;
    K_DWORD error;
  };
  // A folder opened as a file is refused with access denied under either disposition, while a
  // missing parent folder, the D: drive and an empty name all report path not found.
  const Case cases[] = {
      {"Sub", K_OPEN_EXISTING, K_ERROR_ACCESS_DENIED},
      {"SUB", K_OPEN_ALWAYS, K_ERROR_ACCESS_DENIED},
      {"Missing\\x.txt", K_CREATE_ALWAYS, K_ERROR_PATH_NOT_FOUND},
      {"D:\\x.txt", K_CREATE_ALWAYS, K_ERROR_PATH_NOT_FOUND},
      {"", K_OPEN_EXISTING, K_ERROR_PATH_NOT_FOUND},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(K_INVALID_HANDLE_VALUE, K_CreateFileA(c.path, K_GENERIC_READ, 0, nullptr, c.disposition, 0, nullptr));
    EXPECT_EQ(c.error, K_GetLastError());
  }
}

TEST_F(FileCallsTest, WriteAndMoveThePointer) {
  K_HANDLE h = K_CreateFileA("w.bin", K_GENERIC_WRITE, 0, nullptr, K_CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(K_INVALID_HANDLE_VALUE, h);
  K_DWORD written = 0;
  // The pointer now stands at 6, the end of the file.
  ASSERT_TRUE(K_WriteFile(h, "abcdef", 6, &written, nullptr));
  EXPECT_EQ(6u, written);

  struct Case {
    K_LONG distance;
    K_DWORD method;
    K_DWORD expected;  // INVALID_SET_FILE_POINTER: refused, position kept
  };
  // The cases run in order on the one handle, each starting where the last left the pointer: 2
  // from the start, then 3, then 6-1=5 from the end; -6 from 5 would be -1 and is refused with the
  // pointer kept at 5; 10 past the end gives 16, and 0 from the end gives 6 again, so seeking past
  // the end did not grow the file; method 7 is refused.
  const Case cases[] = {
      {2, K_FILE_BEGIN, 2},  {1, K_FILE_CURRENT, 3},   {-1, K_FILE_END, 5},
      {-6, K_FILE_CURRENT, K_INVALID_SET_FILE_POINTER},  // before the start
      {0, K_FILE_CURRENT, 5}, {10, K_FILE_END, 16},     {0, K_FILE_END, 6},
      {0, 7, K_INVALID_SET_FILE_POINTER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.distance << " from " << c.method);
    EXPECT_EQ(c.expected, K_SetFilePointer(h, c.distance, nullptr, c.method));
  }
  // Only the last refusal's error is checked: the unknown method 7 sets invalid parameter.
  EXPECT_EQ(K_ERROR_INVALID_PARAMETER, K_GetLastError());

  // The 64-bit form: the high part is read and written back.
  K_LONG high = 0;
  // With a high part of 0, distance 1 is the 64-bit offset 1, and the high part written back is 0.
  EXPECT_EQ(1u, K_SetFilePointer(h, 1, &high, K_FILE_BEGIN));
  EXPECT_EQ(0, high);
  // High -1 together with low -1 makes the 64-bit offset -1, which is refused as a negative seek.
  high = -1;
  EXPECT_EQ(K_INVALID_SET_FILE_POINTER, K_SetFilePointer(h, -1, &high, K_FILE_BEGIN));
  EXPECT_EQ(K_ERROR_NEGATIVE_SEEK, K_GetLastError());
  // The refused seek left the pointer at 1.
  EXPECT_EQ(1u, K_SetFilePointer(h, 0, nullptr, K_FILE_CURRENT));

  // Writing at 1 overwrites bc, giving aXYdef with the length unchanged.
  ASSERT_TRUE(K_WriteFile(h, "XY", 2, &written, nullptr));
  EXPECT_TRUE(K_CloseHandle(h));
  EXPECT_EQ("aXYdef", ReadWhole("w.bin"));

  // A closed handle and a read-only handle refuse writes.
  EXPECT_FALSE(K_WriteFile(h, "Z", 1, &written, nullptr));
  // A handle used after K_CloseHandle is reported as invalid, and closing it a second time fails
  // as well.
  EXPECT_EQ(K_ERROR_INVALID_HANDLE, K_GetLastError());
  EXPECT_FALSE(K_CloseHandle(h));
  // w.bin is closed by now; sharing read lets this reader open it.
  K_HANDLE reader = K_CreateFileA("w.bin", K_GENERIC_READ, K_FILE_SHARE_READ, nullptr, K_OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(K_INVALID_HANDLE_VALUE, reader);
  EXPECT_FALSE(K_WriteFile(reader, "Z", 1, &written, nullptr));
  EXPECT_EQ(K_ERROR_ACCESS_DENIED, K_GetLastError());
  // written still held 2 from the last successful write, so this shows that a refused write resets
  // the count to 0.
  EXPECT_EQ(0u, written);
  K_CloseHandle(reader);
  EXPECT_EQ("aXYdef", ReadWhole("w.bin"));
}

TEST_F(FileCallsTest, EndOfFileAtThePointer) {
  K_HANDLE h = K_CreateFileA("e.bin", K_GENERIC_WRITE, 0, nullptr, K_CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(K_INVALID_HANDLE_VALUE, h);
  K_DWORD written = 0;
  ASSERT_TRUE(K_WriteFile(h, "abcdef", 6, &written, nullptr));
  struct Case {
    K_LONG position;
    std::string expected;
  };
  // Truncating at 4 twice shows that the call can be repeated; 6 on a 4-byte file grows it with
  // two zero bytes; 0 empties it.
  const Case cases[] = {{4, "abcd"}, {4, "abcd"}, {6, std::string("abcd\0\0", 6)}, {0, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.position);
    ASSERT_EQ(static_cast<K_DWORD>(c.position), K_SetFilePointer(h, c.position, nullptr, K_FILE_BEGIN));
    EXPECT_TRUE(K_SetEndOfFile(h));
    // The file is read through a separate stream while h is still open, so each change of length
    // is visible at once.
    EXPECT_EQ(c.expected, ReadWhole("e.bin"));
    EXPECT_EQ(static_cast<K_DWORD>(c.position), K_SetFilePointer(h, 0, nullptr, K_FILE_CURRENT)) << "the pointer moved";
  }
  EXPECT_TRUE(K_CloseHandle(h));

  // A read-only handle and a closed one leave the file as it is.
  WriteWhole("kept.bin", "kept");
  K_HANDLE reader = K_CreateFileA("kept.bin", K_GENERIC_READ, K_FILE_SHARE_READ, nullptr, K_OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(K_INVALID_HANDLE_VALUE, reader);
  // A handle without write access cannot change the length.
  EXPECT_FALSE(K_SetEndOfFile(reader));
  EXPECT_EQ(K_ERROR_ACCESS_DENIED, K_GetLastError());
  K_CloseHandle(reader);
  // reader is already closed here, so the call sees an invalid handle.
  EXPECT_FALSE(K_SetEndOfFile(reader));
  EXPECT_EQ(K_ERROR_INVALID_HANDLE, K_GetLastError());
  EXPECT_EQ("kept", ReadWhole("kept.bin"));
}

TEST_F(FileCallsTest, DeleteFiles) {
  WriteWhole("gone.txt", "x");
  ASSERT_EQ(0, mkdir("Dir", 0755));
  struct Case {
    const char* path;
    K_BOOL result;
    K_DWORD error;
  };
  // The cases share one folder and run in order: GONE.TXT deletes gone.txt ignoring case, so the
  // same name is then not found; dir matches the folder Dir, which is refused; a missing parent
  // folder reports path not found.
  const Case cases[] = {
      {"GONE.TXT", K_TRUE, 0},
      {"gone.txt", K_FALSE, K_ERROR_FILE_NOT_FOUND},
      {"dir", K_FALSE, K_ERROR_ACCESS_DENIED},
      {"Nowhere\\gone.txt", K_FALSE, K_ERROR_PATH_NOT_FOUND},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(c.result, K_DeleteFileA(c.path));
    // A successful delete is not required to set an error, so the error code is read only on
    // failure.
    if (!c.result) {
      EXPECT_EQ(c.error, K_GetLastError());
    }
  }
  struct stat info;
  EXPECT_NE(0, stat("gone.txt", &info));
  // The folder survives the refused delete.
  EXPECT_EQ(0, stat("Dir", &info));
}

TEST_F(FileCallsTest, CurrentDirectoryWithWindowsBufferRules) {
  std::string expected;
  // KMakeWindowsPath turns the Linux folder into the form that the kernel calls report, and that
  // form must start at the C: drive root.
  ASSERT_TRUE(KMakeWindowsPath(cwd_, &expected));
  ASSERT_EQ("C:\\", expected.substr(0, 3));
  auto length = static_cast<K_DWORD>(expected.size());

  // A zero-size buffer asks for the size needed, counting the terminating NUL: for a 20-character
  // path the call returns 21.
  EXPECT_EQ(length + 1, K_GetCurrentDirectoryA(0, nullptr));
  std::string buffer(length + 8, '#');
  // A buffer exactly as long as the path again gets the size needed back and nothing written, as
  // the unchanged padding shows.
  EXPECT_EQ(length + 1, K_GetCurrentDirectoryA(length, buffer.data()));  // no room for the NUL
  EXPECT_EQ(std::string(length + 8, '#'), buffer);
  // With room for the NUL the call returns the length without it, 20 in the example above.
  EXPECT_EQ(length, K_GetCurrentDirectoryA(length + 1, buffer.data()));
  // c_str stops at the NUL that the call wrote, so the padding after it is ignored.
  EXPECT_EQ(expected, std::string(buffer.c_str()));

  ASSERT_EQ(0, mkdir("Inner", 0755));
  WriteWhole("plain", "x");
  // inner finds Inner ignoring case; getcwd then shows that the process really moved there, under
  // the real name.
  EXPECT_TRUE(K_SetCurrentDirectoryA("inner"));
  char here[PATH_MAX];
  ASSERT_NE(nullptr, getcwd(here, sizeof here));
  EXPECT_EQ(cwd_ + "/Inner", std::string(here));
  EXPECT_TRUE(K_SetCurrentDirectoryA(".."));
  EXPECT_FALSE(K_SetCurrentDirectoryA("missing"));
  EXPECT_EQ(K_ERROR_FILE_NOT_FOUND, K_GetLastError());
  // A plain file is refused as a directory.
  EXPECT_FALSE(K_SetCurrentDirectoryA("plain"));
  // A UNC path reports path not found.
  EXPECT_FALSE(K_SetCurrentDirectoryA("\\\\server\\share"));
  EXPECT_EQ(K_ERROR_PATH_NOT_FOUND, K_GetLastError());
  // None of the refused calls moved the process.
  ASSERT_NE(nullptr, getcwd(here, sizeof here));
  EXPECT_EQ(cwd_, std::string(here));
  // The absolute Windows form is accepted and leads back to the test folder.
  EXPECT_TRUE(K_SetCurrentDirectoryA(expected.c_str()));
}

TEST_F(FileCallsTest, NamesCrossToLinuxAsUtf8) {
  // "ソ.txt" in code page 932 is created under its UTF-8 name, and found again by either case of its extension.
  K_HANDLE h = K_CreateFileA("\x83\x5C.txt", K_GENERIC_WRITE, 0, nullptr, K_CREATE_NEW, 0, nullptr);
  ASSERT_NE(K_INVALID_HANDLE_VALUE, h);
  K_CloseHandle(h);
  struct stat info;
  // stat finds the file under the UTF-8 bytes of its name.
  EXPECT_EQ(0, stat("\xE3\x82\xBD.txt", &info));
  // Deleting through the upper-case extension removes the same file.
  EXPECT_TRUE(K_DeleteFileA("\x83\x5C.TXT"));
  EXPECT_NE(0, stat("\xE3\x82\xBD.txt", &info));

  // A current directory whose name has no code page 932 form cannot be reported.
  ASSERT_EQ(0, mkdir("\xEA\xB0\x80", 0755));  // Hangul
  // TearDown returns the process to its own folder afterwards.
  ASSERT_EQ(0, chdir("\xEA\xB0\x80"));
  char buffer[K_MAX_PATH] = "untouched";
  // The call returns 0 and leaves the buffer as it was, with no partial name written.
  EXPECT_EQ(0u, K_GetCurrentDirectoryA(sizeof buffer, buffer));
  EXPECT_STREQ("untouched", buffer);
}
