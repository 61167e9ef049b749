// The path model: Windows paths of the one drive C: over the Linux file system.
//
// A path is converted from CP932 to UTF-8 before it is split, so a trail byte 0x5C of a double-byte character is
// never taken for a separator. "." and ".." are applied to the text, as Windows does, before anything is looked
// up; then each component is looked up in turn, exactly or else ignoring ASCII case.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Platform/Kernel/KFile.h"
#include "Platform/Kernel/KFileInternal.h"
#include "Platform/Kernel/KTextInternal.h"

namespace {

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualIgnoringAsciiCase(const std::string& a, const char* b) {
  std::size_t n = std::strlen(b);
  if (a.size() != n) return false;
  for (std::size_t i = 0; i < n; ++i)
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  return true;
}

void SplitComponents(const std::string& text, std::size_t start, std::vector<std::string>* components) {
  std::size_t i = start;
  while (i < text.size()) {
    while (i < text.size() && IsSeparator(text[i])) ++i;
    std::size_t end = i;
    while (end < text.size() && !IsSeparator(text[end])) ++end;
    if (end > i) {
      std::string name = text.substr(i, end - i);
      if (name == "..") {
        if (!components->empty()) components->pop_back();
      } else if (name != ".") {
        components->push_back(name);
      }
    }
    i = end;
  }
}

std::string JoinPath(const std::string& directory, const std::string& name) {
  return directory == "/" ? "/" + name : directory + "/" + name;
}

// The entry of `directory` named `name`: the exact name when it exists, else the first in byte order of the names
// equal to it ignoring ASCII case. False when there is none.
bool FindEntry(const std::string& directory, const std::string& name, std::string* found) {
  std::string exact = JoinPath(directory, name);
  struct stat info;
  if (lstat(exact.c_str(), &info) == 0) {
    *found = exact;
    return true;
  }
  DIR* dir = opendir(directory.c_str());
  if (dir == nullptr) return false;
  std::string best;
  bool any = false;
  while (dirent* entry = readdir(dir)) {
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    if (!EqualIgnoringAsciiCase(name, entry->d_name)) continue;
    if (!any || std::strcmp(entry->d_name, best.c_str()) < 0) best = entry->d_name;
    any = true;
  }
  closedir(dir);
  if (any) *found = JoinPath(directory, best);
  return any;
}

bool IsDirectory(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace

K_DWORD KResolveWindowsPath(const char* windowsPath, std::string* linuxPath) {
  if (windowsPath == nullptr || windowsPath[0] == '\0') return K_ERROR_PATH_NOT_FOUND;
  if (strnlen(windowsPath, K_MAX_PATH) >= static_cast<std::size_t>(K_MAX_PATH)) return K_ERROR_PATH_NOT_FOUND;
  std::string text;
  if (!KConvertCp932ToUtf8(windowsPath, &text)) return K_ERROR_PATH_NOT_FOUND;

  std::size_t start = 0;
  bool absolute = false;
  char first = LowerAscii(text[0]);
  if (text.size() >= 2 && text[1] == ':' && first >= 'a' && first <= 'z') {
    if (first != 'c') return K_ERROR_PATH_NOT_FOUND;  // the only drive is C:
    start = 2;
    absolute = text.size() > 2 && IsSeparator(text[2]);  // "C:name" is relative
  } else if (IsSeparator(text[0])) {
    if (text.size() >= 2 && IsSeparator(text[1])) return K_ERROR_PATH_NOT_FOUND;  // no network shares
    absolute = true;
  }

  std::vector<std::string> components;
  if (!absolute) {
    char* current = getcwd(nullptr, 0);
    if (current == nullptr) return K_ERROR_PATH_NOT_FOUND;
    std::string cwd = current;
    free(current);
    SplitComponents(cwd, 0, &components);
  }
  SplitComponents(text, start, &components);

  // A path that exists as written resolves to itself: each component is then found exactly, which is what the walk
  // below would find, at one look-up instead of two for each component.
  std::string exact;
  for (const std::string& component : components) exact += "/" + component;
  if (exact.empty()) exact = "/";
  struct stat info;
  if (stat(exact.c_str(), &info) == 0) {
    *linuxPath = exact;
    return K_ERROR_SUCCESS;
  }

  std::string resolved = "/";
  for (std::size_t i = 0; i < components.size(); ++i) {
    bool last = i + 1 == components.size();
    std::string next;
    if (!FindEntry(resolved, components[i], &next)) {
      if (!last) return K_ERROR_PATH_NOT_FOUND;
      next = JoinPath(resolved, components[i]);  // a new file takes the name given
    } else if (!last && !IsDirectory(next)) {
      return K_ERROR_PATH_NOT_FOUND;
    }
    resolved = next;
  }
  *linuxPath = resolved;
  return K_ERROR_SUCCESS;
}

bool KMakeWindowsPath(const std::string& linuxPath, std::string* windowsPath) {
  std::string converted;
  if (!KConvertUtf8ToCp932(linuxPath.c_str(), &converted)) return false;
  std::string result = "C:";
  for (char c : converted) result.push_back(c == '/' ? '\\' : c);
  if (result.size() == 2) result.push_back('\\');
  *windowsPath = result;
  return true;
}
