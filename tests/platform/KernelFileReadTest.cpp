// Reading files, the 64-bit size and file pointer, finds and temporary files of the kernel family.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "Platform/Kernel/KFile.h"

namespace {

// Creates or truncates the file and writes the text. A failed ASSERT here returns only from this
// helper, so the calling test goes on.
void Touch(const std::string& path, const std::string& text) {
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(nullptr, f);
  std::fputs(text.c_str(), f);
  std::fclose(f);
}

// The pointer is traced over the ten-byte file "0123456789". Reading 4 bytes leaves it at 4. A
// move of -2 from the end puts it at 10 - 2 = 8. A 16-byte read then gets only the last 2 bytes,
// and the next read gets 0.
TEST(KernelFileRead, ReadsToTheEndAndMovesThe64BitPointer) {
  Touch("read.bin", "0123456789");
  K_HANDLE h = K_CreateFileA("read.bin", K_GENERIC_READ, K_FILE_SHARE_READ, nullptr, K_OPEN_EXISTING,
                             K_FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(K_INVALID_HANDLE_VALUE, h);
  K_LARGE_INTEGER size;
  ASSERT_NE(K_FALSE, K_GetFileSizeEx(h, &size));
  EXPECT_EQ(10, size.QuadPart);
  // The buffer is zeroed so that EXPECT_STREQ finds a terminator after the four bytes read.
  char buffer[16] = {};
  // The count starts at 99, so the checks below show that the read wrote it.
  K_DWORD got = 99;
  ASSERT_NE(K_FALSE, K_ReadFile(h, buffer, 4, &got, nullptr));
  EXPECT_EQ(4u, got);
  EXPECT_STREQ("0123", buffer);
  K_LARGE_INTEGER move, at;
  move.QuadPart = -2;
  ASSERT_NE(K_FALSE, K_SetFilePointerEx(h, move, &at, K_FILE_END));
  EXPECT_EQ(8, at.QuadPart);
  ASSERT_NE(K_FALSE, K_ReadFile(h, buffer, 16, &got, nullptr));
  EXPECT_EQ(2u, got);
  ASSERT_NE(K_FALSE, K_ReadFile(h, buffer, 16, &got, nullptr));
  EXPECT_EQ(0u, got) << "the end of the file reads nothing and succeeds";

  // Each of these moves lands before byte 0, so each must be refused. From the start, -1 gives -1.
  // From the end, 10 - 11 gives -1. From the current position, which is 10 after reading to the
  // end, -20 gives -10, and the most negative distance also lands below 0.
  const struct {
    K_LONGLONG distance;
    K_DWORD method;
  } refused[] = {{-1, K_FILE_BEGIN}, {-11, K_FILE_END}, {-20, K_FILE_CURRENT}, {INT64_MIN, K_FILE_CURRENT}};
  for (const auto& c : refused) {
    SCOPED_TRACE(c.distance);
    move.QuadPart = c.distance;
    EXPECT_EQ(K_FALSE, K_SetFilePointerEx(h, move, &at, c.method));
    EXPECT_EQ(K_ERROR_NEGATIVE_SEEK, K_GetLastError());
  }
  move.QuadPart = 0;
  ASSERT_NE(K_FALSE, K_SetFilePointerEx(h, move, &at, K_FILE_CURRENT));
  EXPECT_EQ(10, at.QuadPart) << "a refused move kept the position";
  // This target is far past the ten-byte file and above 32 bits. It is accepted, and the full
  // 64-bit position comes back.
  move.QuadPart = 5LL << 32;
  ASSERT_NE(K_FALSE, K_SetFilePointerEx(h, move, &at, K_FILE_BEGIN));
  EXPECT_EQ(5LL << 32, at.QuadPart);
  EXPECT_NE(K_FALSE, K_CloseHandle(h));
  // The closed handle's value must now be refused, not reused.
  EXPECT_EQ(K_FALSE, K_ReadFile(h, buffer, 1, &got, nullptr));
  EXPECT_EQ(K_ERROR_INVALID_HANDLE, K_GetLastError());

  // The handle is opened for writing only, with share mode 0, so a read on it must fail with
  // access denied.
  K_HANDLE w = K_CreateFileA("write-only.bin", K_GENERIC_WRITE, 0, nullptr, K_CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(K_INVALID_HANDLE_VALUE, w);
  EXPECT_EQ(K_FALSE, K_ReadFile(w, buffer, 1, &got, nullptr));
  EXPECT_EQ(K_ERROR_ACCESS_DENIED, K_GetLastError());
  K_CloseHandle(w);
}

// Returns names in the order the find gives them, or none when the first call fails. After the
// loop, the last error must be no-more-files. Closing succeeds once and fails the second time on
// the same handle.
std::vector<std::string> Find(const char* pattern) {
  std::vector<std::string> names;
  K_WIN32_FIND_DATAA data;
  K_HANDLE h = K_FindFirstFileA(pattern, &data);
  if (h == K_INVALID_HANDLE_VALUE) return names;
  do names.push_back(data.cFileName);
  while (K_FindNextFileA(h, &data) != K_FALSE);
  EXPECT_EQ(K_ERROR_NO_MORE_FILES, K_GetLastError());
  EXPECT_NE(K_FALSE, K_FindClose(h));
  EXPECT_EQ(K_FALSE, K_FindClose(h));
  return names;
}

TEST(KernelFind, PatternsIgnoreCaseAndListDotsFirst) {
  std::filesystem::create_directories("finds/sub");
  Touch("finds/Alpha.txt", "a");
  Touch("finds/beta.TXT", "bb");
  Touch("finds/gamma", "ccc");
  Touch("finds/\xE3\x82\xBD.txt", "d");       // "ソ": its code page 932 form ends in 0x5C
  Touch("finds/\xF0\x9F\x98\x80.txt", "e");   // an emoji: no code page 932 form, never listed
  struct Case {
    const char* pattern;
    std::vector<std::string> names;
  };
  // The lists are compared in order, so both the position of the dot entries and the order of the
  // names count. Backslash and slash both work as separators.
  const Case cases[] = {
      {"finds\\*", {".", "..", "Alpha.txt", "beta.TXT", "gamma", "sub", "\x83\x5C.txt"}},
      {"finds\\*.*", {".", "..", "Alpha.txt", "beta.TXT", "gamma", "sub", "\x83\x5C.txt"}},
      {"finds/*.txt", {"Alpha.txt", "beta.TXT", "\x83\x5C.txt"}},
      {"FINDS\\?AMMA", {"gamma"}},
      {"finds\\alpha.TXT", {"Alpha.txt"}},
      {"finds\\*a*", {"Alpha.txt", "beta.TXT", "gamma"}},
      {"finds\\\x83\x5C*", {"\x83\x5C.txt"}},
      {"finds\\?.txt", {"\x83\x5C.txt"}},  // one double-byte character is one character
      {"finds\\none*", {}},
      {"no such folder\\*", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    EXPECT_EQ(c.names, Find(c.pattern));
  }
  K_WIN32_FIND_DATAA data;
  // A missing match inside an existing folder and a missing folder give different errors.
  EXPECT_EQ(K_INVALID_HANDLE_VALUE, K_FindFirstFileA("finds\\none*", &data));
  EXPECT_EQ(K_ERROR_FILE_NOT_FOUND, K_GetLastError());
  EXPECT_EQ(K_INVALID_HANDLE_VALUE, K_FindFirstFileA("no such folder\\*", &data));
  EXPECT_EQ(K_ERROR_PATH_NOT_FOUND, K_GetLastError());

  // A name with no wildcard that names a folder finds the folder itself, marked as a directory.
  K_HANDLE h = K_FindFirstFileA("finds\\sub", &data);
  ASSERT_NE(K_INVALID_HANDLE_VALUE, h);
  EXPECT_NE(0u, data.dwFileAttributes & K_FILE_ATTRIBUTE_DIRECTORY);
  K_FindClose(h);
  EXPECT_FALSE(Find("C:\\*").empty());
  EXPECT_NE(".", Find("C:\\*")[0]) << "a drive's root lists no dot entries";
}

TEST(KernelFind, SizeAboveFourGigabytesAndTimes) {
  FILE* f = std::fopen("big.bin", "wb");
  ASSERT_NE(nullptr, f);
  std::fclose(f);
  // The size splits into a high half of 5 and a low half of 7 in the find data.
  ASSERT_EQ(0, truncate("big.bin", (5LL << 32) + 7));  // sparse: no disk space taken
  K_WIN32_FIND_DATAA data;
  K_HANDLE h = K_FindFirstFileA("big.bin", &data);
  ASSERT_NE(K_INVALID_HANDLE_VALUE, h);
  EXPECT_EQ(5u, data.nFileSizeHigh);
  EXPECT_EQ(7u, data.nFileSizeLow);
  EXPECT_EQ(0u, data.dwFileAttributes & K_FILE_ATTRIBUTE_DIRECTORY);
  const K_ULONGLONG write = (static_cast<K_ULONGLONG>(data.ftLastWriteTime.dwHighDateTime) << 32) |
                            data.ftLastWriteTime.dwLowDateTime;
  const K_ULONGLONG creation = (static_cast<K_ULONGLONG>(data.ftCreationTime.dwHighDateTime) << 32) |
                               data.ftCreationTime.dwLowDateTime;
  EXPECT_GT(write, 0x01D6000000000000ull);  // after 2020
  EXPECT_GT(creation, 0x01D6000000000000ull);
  K_FindClose(h);
  std::remove("big.bin");
}

TEST(KernelTempFile, NamesAreMadeOnceExclusivelyAndPrivately) {
  char folder[K_MAX_PATH];
  const K_DWORD n = K_GetTempPathA(sizeof folder, folder);
  ASSERT_GT(n, 3u);
  EXPECT_EQ('\\', folder[n - 1]);
  // For a path of n characters the first call returns n, with no terminator counted. With a 2-byte
  // buffer it returns n + 1, the size needed including the terminator.
  EXPECT_EQ(n + 1, K_GetTempPathA(2, folder)) << "a short buffer asks for the size";

  char here[K_MAX_PATH];
  ASSERT_GT(K_GetCurrentDirectoryA(sizeof here, here), 0u);
  char a[K_MAX_PATH], b[K_MAX_PATH];
  // With a unique number of 0, each call creates its file. Only the first three characters of the
  // prefix must appear in the name.
  const K_UINT ua = K_GetTempFileNameA(here, "tmpxyz", 0, a);
  const K_UINT ub = K_GetTempFileNameA(here, "tmp", 0, b);
  ASSERT_NE(0u, ua);
  ASSERT_NE(0u, ub);
  EXPECT_STRNE(a, b);
  // The bare name follows the last backslash. Since the folder is the current directory, stat
  // finds the created file, which must be empty and have mode 0600.
  const std::string nameA = std::strrchr(a, '\\') + 1;
  EXPECT_EQ("tmp", nameA.substr(0, 3));
  EXPECT_EQ(".tmp", nameA.substr(nameA.size() - 4));
  struct stat info;
  ASSERT_EQ(0, stat(nameA.c_str(), &info));
  EXPECT_EQ(0600u, info.st_mode & 0777u);
  EXPECT_EQ(0, info.st_size);

  char c[K_MAX_PATH];
  // A nonzero number is returned as given and written in hex, so 0x1234 with prefix "abc" gives
  // "abc1234.tmp".
  EXPECT_EQ(0x1234u, K_GetTempFileNameA(here, "abc", 0x1234, c));
  EXPECT_EQ(std::string("abc1234.tmp"), std::string(std::strrchr(c, '\\') + 1));
  EXPECT_NE(0, stat("abc1234.tmp", &info)) << "a given number makes no file";
}

}  // namespace
