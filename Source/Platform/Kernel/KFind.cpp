// Finds and temporary files of the kernel family. A find lists its folder once, at FindFirstFileA: "." and ".."
// first (not at the root, as on a drive's root), then the names in upper-case byte order; each is matched in its
// CP932 form, so names with no CP932 form are skipped.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "Platform/Kernel/KFile.h"
#include "Platform/Kernel/KFileInternal.h"
#include "Platform/Kernel/KTextInternal.h"

namespace {

// Holds every matching entry, filled once by FindFirstFileA. next is the entry FindNextFileA hands
// out next; lock guards it, as threads may share one handle.
struct KFindObject : KHandleObject {
  KFindObject() : KHandleObject(KHandleKind::Find) {}
  std::mutex lock;
  std::vector<K_WIN32_FIND_DATAA> entries;
  std::size_t next = 0;
};

// CP932 lead bytes. The trail byte after one may equal an ASCII byte such as '\\' or 'a', so every
// scan here steps by whole characters.
bool IsLead(unsigned char c) { return (c >= 0x81 && c <= 0x9F) || (c >= 0xE0 && c <= 0xFC); }

unsigned char UpperAscii(unsigned char c) { return c >= 'a' && c <= 'z' ? static_cast<unsigned char>(c - 32) : c; }

// One character of CP932 text: one byte, or a lead byte and its trail.
std::size_t CharWidth(const std::string& s, std::size_t i) {
  // A lead byte in the last position counts as one byte, so a cut-off pair is never read past the
  // end.
  return IsLead(static_cast<unsigned char>(s[i])) && i + 1 < s.size() ? 2 : 1;
}

bool SameChar(const std::string& a, std::size_t i, std::size_t wa, const std::string& b, std::size_t j,
              std::size_t wb) {
  // Characters of different widths never match; double-byte characters compare exactly, and single
  // bytes ignore ASCII case.
  if (wa != wb) return false;
  if (wa == 2) return a[i] == b[j] && a[i + 1] == b[j + 1];
  return UpperAscii(static_cast<unsigned char>(a[i])) == UpperAscii(static_cast<unsigned char>(b[j]));
}

// "*" any run of characters, "?" one character, others equal ignoring ASCII case; tries every split of a star.
bool MatchPattern(const std::string& name, std::size_t i, const std::string& pattern, std::size_t j) {
  while (j < pattern.size()) {
    // Consecutive stars collapse into one, and a trailing star matches the rest of the name, even
    // an empty rest. Otherwise each start k on a character boundary is tried: "ab.TXT" against
    // "*.txt" fails for k=0 and k=1, then succeeds at k=2.
    if (pattern[j] == '*') {
      while (j < pattern.size() && pattern[j] == '*') ++j;
      if (j == pattern.size()) return true;
      for (std::size_t k = i; k < name.size(); k += CharWidth(name, k))
        if (MatchPattern(name, k, pattern, j)) return true;
      return false;
    }
    if (i >= name.size()) return false;
    const std::size_t wn = CharWidth(name, i);
    const std::size_t wp = CharWidth(pattern, j);
    // '?' takes one whole character of the name, single or double byte.
    if (!(pattern[j] == '?' && wp == 1) && !SameChar(name, i, wn, pattern, j, wp)) return false;
    i += wn;
    j += wp;
  }
  // The whole name must be used, so "abc" does not match the pattern "ab".
  return i == name.size();
}

K_FILETIME ToFileTime(std::int64_t seconds, std::int64_t nanoseconds) {
  K_FILETIME t = {0, 0};
  // Shifts Unix seconds to the FILETIME epoch: Unix time 0 becomes 116444736000000000 units of 100
  // ns. Out of range gives a zero time.
  const std::int64_t since1601 = seconds + 11644473600LL;
  if (since1601 < 0 || since1601 > 922337203685LL) return t;  // before 1601, or beyond 64 bits of 100 ns
  const std::uint64_t v = static_cast<std::uint64_t>(since1601) * 10000000ULL + static_cast<std::uint64_t>(nanoseconds / 100);
  t.dwLowDateTime = static_cast<K_DWORD>(v);
  t.dwHighDateTime = static_cast<K_DWORD>(v >> 32);
  return t;
}

bool FillFindData(const std::string& linuxPath, const std::string& name, K_WIN32_FIND_DATAA* data) {
  struct statx info;
  // Flags 0 follows links, so a link reports its target, and a broken link fails and is left out.
  // stx_mask tells whether the file system filled the birth time.
  if (statx(AT_FDCWD, linuxPath.c_str(), 0, STATX_BASIC_STATS | STATX_BTIME, &info) != 0) return false;
  // cFileName holds at most 259 bytes plus the NUL; a longer name is left out of the listing.
  if (name.size() >= sizeof data->cFileName) return false;
  std::memset(data, 0, sizeof *data);
  const bool directory = S_ISDIR(info.stx_mode);
  data->dwFileAttributes = directory ? K_FILE_ATTRIBUTE_DIRECTORY : K_FILE_ATTRIBUTE_ARCHIVE;
  const std::uint64_t size = directory ? 0 : info.stx_size;
  data->nFileSizeHigh = static_cast<K_DWORD>(size >> 32);
  data->nFileSizeLow = static_cast<K_DWORD>(size);
  data->ftLastWriteTime = ToFileTime(info.stx_mtime.tv_sec, info.stx_mtime.tv_nsec);
  data->ftLastAccessTime = ToFileTime(info.stx_atime.tv_sec, info.stx_atime.tv_nsec);
  data->ftCreationTime = (info.stx_mask & STATX_BTIME) != 0
                             ? ToFileTime(info.stx_btime.tv_sec, info.stx_btime.tv_nsec)
                             : data->ftLastWriteTime;
  std::memcpy(data->cFileName, name.c_str(), name.size() + 1);
  return true;
}

// Only single-byte characters are upper-cased; the loop steps over each trail byte, which may
// itself lie in a-z.
std::string UpperKey(const std::string& s) {
  std::string r = s;
  for (std::size_t i = 0; i < r.size(); i += CharWidth(r, i))
    r[i] = static_cast<char>(UpperAscii(static_cast<unsigned char>(r[i])));
  return r;
}

// Advanced by 7919 on each call, so two calls in the same second of one process start their search
// at different numbers.
std::atomic<unsigned> g_tempCounter{0};

}  // namespace

K_HANDLE K_FindFirstFileA(const char* pattern, K_WIN32_FIND_DATAA* findData) {
  if (pattern == nullptr || findData == nullptr) {
    K_SetLastError(K_ERROR_INVALID_PARAMETER);
    return K_INVALID_HANDLE_VALUE;
  }
  const std::string text = pattern;
  std::size_t cut = std::string::npos;
  // Splits at the last '\\', '/' or ':' on a character boundary: "C:\logs\*.txt" gives folder
  // "C:\logs\" and pattern "*.txt", and "*.bin" gives folder "." and the whole text as pattern.
  for (std::size_t i = 0; i < text.size(); i += CharWidth(text, i))
    if (text[i] == '\\' || text[i] == '/' || text[i] == ':') cut = i;
  const std::string folder = cut == std::string::npos ? "." : text.substr(0, cut + 1);
  const std::string namePattern = cut == std::string::npos ? text : text.substr(cut + 1);

  std::string linuxFolder;
  // Any failure to resolve the folder is reported as PATH_NOT_FOUND.
  const K_DWORD error = KResolveWindowsPath(folder.c_str(), &linuxFolder);
  if (error != K_ERROR_SUCCESS) {
    K_SetLastError(K_ERROR_PATH_NOT_FOUND);
    return K_INVALID_HANDLE_VALUE;
  }
  DIR* dir = opendir(linuxFolder.c_str());
  if (dir == nullptr) {
    K_SetLastError(K_ERROR_PATH_NOT_FOUND);
    return K_INVALID_HANDLE_VALUE;
  }
  std::vector<std::pair<std::string, std::string>> names;  // CP932 name, Linux path
  while (dirent* e = readdir(dir)) {
    // The system's own "." and ".." are dropped here; they are added back after sorting, except at
    // the root.
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    std::string converted;
    if (!KConvertUtf8ToCp932(e->d_name, &converted)) continue;
    names.emplace_back(converted, linuxFolder == "/" ? "/" + std::string(e->d_name) : linuxFolder + "/" + e->d_name);
  }
  closedir(dir);
  // The key is upper-cased, so "a" lists before "B" even though 'B' < 'a' in bytes.
  std::sort(names.begin(), names.end(),
            [](const auto& a, const auto& b) { return UpperKey(a.first) < UpperKey(b.first); });
  char resolved[PATH_MAX];
  // realpath detects the root even when it is reached as "C:\tmp\..". Each entry goes in at the
  // front, ".." first, so "." ends up first.
  const bool atRoot = realpath(linuxFolder.c_str(), resolved) != nullptr && std::strcmp(resolved, "/") == 0;
  if (!atRoot) {
    names.insert(names.begin(), {"..", linuxFolder + "/.."});
    names.insert(names.begin(), {".", linuxFolder});
  }

  std::shared_ptr<KFindObject> find(new (std::nothrow) KFindObject());
  if (!find) {
    K_SetLastError(K_ERROR_NOT_ENOUGH_MEMORY);
    return K_INVALID_HANDLE_VALUE;
  }
  // "*.*" is a shortcut for every name, including names with no dot, which MatchPattern would
  // reject for the literal '.'.
  const bool everyName = namePattern == "*.*";
  for (const auto& [name, path] : names) {
    if (!everyName && !MatchPattern(name, 0, namePattern, 0)) continue;
    K_WIN32_FIND_DATAA data;
    // An entry that vanished since the listing, or whose name is too long, is dropped without a
    // word.
    if (FillFindData(path, name, &data)) find->entries.push_back(data);
  }
  // No match gives FILE_NOT_FOUND, and no handle is made.
  if (find->entries.empty()) {
    K_SetLastError(K_ERROR_FILE_NOT_FOUND);
    return K_INVALID_HANDLE_VALUE;
  }
  *findData = find->entries[0];
  // Entry 0 is already handed out by this call.
  find->next = 1;
  K_HANDLE handle = KRegisterHandle(find);
  if (handle == nullptr) return K_INVALID_HANDLE_VALUE;
  K_SetLastError(K_ERROR_SUCCESS);
  return handle;
}

K_BOOL K_FindNextFileA(K_HANDLE handle, K_WIN32_FIND_DATAA* findData) {
  std::shared_ptr<KFindObject> find = KFindHandleAs<KFindObject>(handle, KHandleKind::Find);
  if (!find) return K_FALSE;
  std::lock_guard<std::mutex> guard(find->lock);
  if (find->next >= find->entries.size()) {
    K_SetLastError(K_ERROR_NO_MORE_FILES);
    return K_FALSE;
  }
  *findData = find->entries[find->next++];
  return K_TRUE;
}

K_BOOL K_FindClose(K_HANDLE handle) {
  // Only a find handle is closed here; any other kind returns FALSE and stays open.
  if (!KFindHandle(handle, KHandleKind::Find)) return K_FALSE;
  return KCloseHandle(handle);
}

K_DWORD K_GetTempPathA(K_DWORD bufferLength, char* buffer) {
  const char* env = getenv("TMPDIR");
  // TMPDIR is used only when absolute. Trailing slashes are trimmed, but a lone "/" is kept, so
  // "/var/tmp/" becomes "C:\var\tmp\" once the backslash below is added.
  std::string linuxPath = env != nullptr && env[0] == '/' ? env : "/tmp";
  while (linuxPath.size() > 1 && linuxPath.back() == '/') linuxPath.pop_back();
  std::string windowsPath;
  if (!KMakeWindowsPath(linuxPath, &windowsPath)) {
    K_SetLastError(K_ERROR_PATH_NOT_FOUND);
    return 0;
  }
  if (windowsPath.back() != '\\') windowsPath += '\\';
  const auto length = static_cast<K_DWORD>(windowsPath.size());
  if (buffer == nullptr || bufferLength <= length) return length + 1;
  std::memcpy(buffer, windowsPath.c_str(), windowsPath.size() + 1);
  return length;
}

K_UINT K_GetTempFileNameA(const char* pathName, const char* prefix, K_UINT unique, char* tempFileName) {
  if (pathName == nullptr || tempFileName == nullptr) {
    K_SetLastError(K_ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::string folder = pathName;
  // An empty pathName adds no separator, so the name is relative to the current directory.
  if (!folder.empty() && folder.back() != '\\' && folder.back() != '/') folder += '\\';
  const std::string start = folder + std::string(prefix != nullptr ? prefix : "").substr(0, 3);
  auto nameFor = [&](unsigned number) {
    char digits[8];
    // %X writes no leading zeros: number 0x2A with prefix "abc" gives "abc2A.tmp".
    std::snprintf(digits, sizeof digits, "%X", number & 0xFFFFu);
    return start + digits + ".tmp";
  };
  // A nonzero unique only forms the name; no file is created or checked. It is cut to 16 bits:
  // 0x12345 gives "...2345.tmp" and returns 0x2345.
  if (unique != 0) {
    const std::string name = nameFor(unique);
    if (name.size() >= static_cast<std::size_t>(K_MAX_PATH)) {
      K_SetLastError(K_ERROR_INVALID_PARAMETER);
      return 0;
    }
    std::memcpy(tempFileName, name.c_str(), name.size() + 1);
    return unique & 0xFFFFu;
  }
  // Mixes the process id, the call counter and the clock, so processes and calls start their
  // search at different numbers.
  const unsigned first = (static_cast<unsigned>(getpid()) * 2654435761u + g_tempCounter.fetch_add(7919u) +
                          static_cast<unsigned>(time(nullptr))) & 0xFFFFu;
  // Walks all 65536 numbers from the start, wrapping around. 0 is skipped because a return of 0
  // means failure.
  for (unsigned k = 0; k < 0x10000u; ++k) {
    const unsigned number = (first + k) & 0xFFFFu;
    if (number == 0) continue;
    const std::string name = nameFor(number);
    if (name.size() >= static_cast<std::size_t>(K_MAX_PATH)) break;
    std::string linuxPath;
    const K_DWORD error = KResolveWindowsPath(name.c_str(), &linuxPath);
    if (error != K_ERROR_SUCCESS) {
      K_SetLastError(error);
      return 0;
    }
    // Created here once, exclusively and private to the user: nobody can slip another file under the name.
    const int fd = open(linuxPath.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
    if (fd >= 0) {
      close(fd);
      std::memcpy(tempFileName, name.c_str(), name.size() + 1);
      K_SetLastError(K_ERROR_SUCCESS);
      return number;
    }
    // EEXIST moves on to the next number; any other error, such as a missing folder or no
    // permission, stops the search at once.
    if (errno != EEXIST) {
      K_SetLastError(KErrorFromErrno(errno, true));
      return 0;
    }
  }
  // Every number was taken, or the name grew too long for MAX_PATH.
  K_SetLastError(K_ERROR_FILE_EXISTS);
  return 0;
}
