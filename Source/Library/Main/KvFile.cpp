// The file function table and streams: the one global table of twelve file operations that every engine read
// goes through, its slot wrappers, the file and memory stream tables, and full-path resolution.
//
// Depends on: KvMemory (stream records). The default table is the archive-aware set of this module, or the plain
// Windows set of KvFileWin when the plain-files-only setting is 1.
#include "Library/Main/KvFile.h"

#include <cstring>

#include "Library/Main/KvMemory.h"

namespace {

struct FileTableState {
  FileFunctionTable table;  // empty until start-up installs a set
  int plainFilesOnly;       // 1: the default set is the plain Windows set
};
FileTableState g_fileTable = {};

// Shift-JIS lead bytes: the byte after one belongs to the same character, whatever its value (0x5C included).
bool IsPathLeadByte(unsigned char c) { return (c >= 0x81 && c <= 0x9F) || (c >= 0xE0 && c <= 0xFC); }

bool IsPathSeparator(char c) { return c == '\\' || c == '/'; }

// The memory stream operations as the stream table calls them.
std::int64_t MemoryTellAdapter(void* data) { return TellMemoryStream(static_cast<MemoryStream*>(data)); }
int MemorySeekAdapter(void* data, std::int64_t offset, int origin) {
  return SeekMemoryStream(static_cast<MemoryStream*>(data), offset, origin);
}
std::size_t MemoryReadAdapter(void* buffer, std::size_t elementSize, std::size_t count, void* data) {
  return ReadMemoryStream(buffer, elementSize, count, static_cast<MemoryStream*>(data));
}
int MemoryEofAdapter(void* data) { return CheckMemoryStreamEof(static_cast<MemoryStream*>(data)); }
int MemoryIdleAdapter(void* data) { return CheckMemoryStreamIdle(static_cast<MemoryStream*>(data)); }
int MemoryCloseAdapter(void* data) { return CloseMemoryStream(static_cast<MemoryStream*>(data)); }

// The file stream operations: the data pointer is a file value of the current table.
FileValue AsFile(void* data) { return reinterpret_cast<FileValue>(data); }
std::int64_t FileTellAdapter(void* data) { return TellFileViaTable(AsFile(data)); }
int FileSeekAdapter(void* data, std::int64_t offset, int origin) {
  return SeekFileViaTable(AsFile(data), offset, origin);
}
std::size_t FileReadAdapter(void* buffer, std::size_t elementSize, std::size_t count, void* data) {
  return ReadFileViaTable(buffer, elementSize, count, AsFile(data));
}
int FileEofAdapter(void* data) { return CheckEofViaTable(AsFile(data)); }
int FileIdleAdapter(void* data) { return CheckIdleViaTable(AsFile(data)); }
int FileCloseAdapter(void* data) { return CloseFileViaTable(AsFile(data)); }

constexpr StreamFunctionTable kMemoryStreamFunctions = {MemoryTellAdapter, MemorySeekAdapter, MemoryReadAdapter,
                                                        MemoryEofAdapter,  MemoryIdleAdapter, MemoryCloseAdapter};
constexpr StreamFunctionTable kFileStreamFunctions = {FileTellAdapter, FileSeekAdapter, FileReadAdapter,
                                                      FileEofAdapter,  FileIdleAdapter, FileCloseAdapter};

// A bounded text being built: every append checks the room left, and a refused append marks the whole result.
struct PathBuilder {
  char* text;
  int capacity;  // characters with the NUL
  int length;
  bool overflow;

  void Append(const char* s, int n) {
    if (overflow) return;
    if (n > capacity - 1 - length) {
      overflow = true;
      return;
    }
    std::memcpy(text + length, s, static_cast<std::size_t>(n));
    length += n;
    text[length] = '\0';
  }
};

// Removes the last component: cuts the text at its last separator; a drive's colon stops the search and nothing
// is removed. Walked forwards so that a trail byte equal to 0x5C is never taken for a separator.
void RemoveLastComponent(PathBuilder& b) {
  int cut = -1;
  bool atColon = false;
  for (int i = 0; i < b.length; ++i) {
    unsigned char c = static_cast<unsigned char>(b.text[i]);
    if (IsPathLeadByte(c) && i + 1 < b.length) {
      ++i;
      continue;
    }
    if (c == '\\' || c == '/') {
      cut = i;
      atColon = false;
    } else if (c == ':') {
      cut = i;
      atColon = true;
    }
  }
  if (cut < 0 || atColon) return;
  b.length = cut;
  b.text[cut] = '\0';
}

// Length of a text without a trailing separator (one that is not the trail byte of a double-byte character).
int LengthWithoutTrailingSeparator(const char* s) {
  int n = static_cast<int>(std::strlen(s));
  int lastSeparator = -1;
  for (int i = 0; i < n; ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (IsPathLeadByte(c) && i + 1 < n) {
      ++i;
      continue;
    }
    if (IsPathSeparator(s[i])) lastSeparator = i;
  }
  return lastSeparator == n - 1 && n > 0 ? n - 1 : n;
}

}  // namespace

int InstallFileFunctionTable(const FileFunctionTable* table) {
  if (table != nullptr) g_fileTable.table = *table;
  return 0;
}

const FileFunctionTable* GetFileFunctionTable() { return &g_fileTable.table; }

int SetPlainFilesOnly(int plainOnly) {
  g_fileTable.plainFilesOnly = plainOnly != 0 ? 1 : 0;
  return 0;
}

int GetPlainFilesOnly() { return g_fileTable.plainFilesOnly; }

FileValue OpenFileViaTable(const char* path, int useCache, int blockRead, int asynchronous) {
  return g_fileTable.table.Open(path, useCache, blockRead, asynchronous);
}
int CloseFileViaTable(FileValue file) { return g_fileTable.table.Close(file); }
std::int64_t TellFileViaTable(FileValue file) { return g_fileTable.table.Tell(file); }
int SeekFileViaTable(FileValue file, std::int64_t offset, int origin) {
  return g_fileTable.table.Seek(file, offset, origin);
}
std::size_t ReadFileViaTable(void* buffer, std::size_t elementSize, std::size_t count, FileValue file) {
  return g_fileTable.table.Read(buffer, elementSize, count, file);
}
int CheckEofViaTable(FileValue file) { return g_fileTable.table.Eof(file); }
int CheckIdleViaTable(FileValue file) { return g_fileTable.table.IdleCheck(file); }
int ChangeDirectoryViaTable(const char* path) { return g_fileTable.table.ChangeDirectory(path); }
int GetDirectoryViaTable(char* buffer) { return g_fileTable.table.GetDirectory(buffer); }

const StreamFunctionTable* GetFileStreamFunctions() { return &kFileStreamFunctions; }
const StreamFunctionTable* GetMemoryStreamFunctions() { return &kMemoryStreamFunctions; }

MemoryStream* CreateMemoryStream(const void* data, int size) {
  if (size < 0) return nullptr;
  auto* stream = static_cast<MemoryStream*>(KV_ALLOC_ZEROED(static_cast<int>(sizeof(MemoryStream))));
  if (stream == nullptr) return nullptr;
  stream->data = static_cast<const std::uint8_t*>(data);
  stream->size = size;
  return stream;
}

int CloseMemoryStream(MemoryStream* stream) {
  FreeMemory(stream);
  return 0;
}

std::int64_t TellMemoryStream(MemoryStream* stream) { return stream->position; }

int SeekMemoryStream(MemoryStream* stream, std::int64_t offset, int origin) {
  std::int64_t base = 0;
  bool known = true;
  switch (origin) {
    case 0: base = 0; break;
    case 1: base = stream->position; break;
    case 2: base = stream->size; break;
    default: known = false; break;
  }
  std::int64_t target = 0;
  if (known && __builtin_add_overflow(base, offset, &target)) target = offset < 0 ? 0 : stream->size;
  if (target < 0) target = 0;
  if (target > stream->size) target = stream->size;
  stream->position = static_cast<std::int32_t>(target);
  stream->endFlag = 0;
  return 0;
}

std::size_t ReadMemoryStream(void* buffer, std::size_t elementSize, std::size_t count, MemoryStream* stream) {
  if (stream->position >= stream->size) {
    stream->endFlag = 1;
    return 0;
  }
  if (elementSize == 0 || count == 0) return 0;
  const std::size_t remaining = static_cast<std::size_t>(stream->size - stream->position);
  // Compared by division so that a huge count cannot overflow the product.
  if (count > remaining / elementSize) count = remaining / elementSize;
  const std::uint8_t* from = stream->data + stream->position;
  if (count > 0) {
    const std::size_t bytes = count * elementSize;
    std::memcpy(buffer, from, bytes);
    stream->position += static_cast<std::int32_t>(bytes);
    stream->endFlag = 0;
    return count;
  }
  // Less than one element is left: hand out those bytes as one (partial) element.
  std::memcpy(buffer, from, remaining);
  stream->position = stream->size;
  stream->endFlag = 0;
  return 1;
}

int CheckMemoryStreamEof(MemoryStream* stream) { return stream->endFlag; }

int CheckMemoryStreamIdle(MemoryStream*) { return 1; }

int ResolveFullPath(const char* path, char* output, int outputSize, const char* currentDirectory) {
  return ResolveFullPathCore(path, output, outputSize, currentDirectory);
}

int ResolveFullPathCore(const char* path, char* output, int outputSize, const char* currentDirectory) {
  if (output == nullptr || outputSize <= 0) return -1;
  output[0] = '\0';
  char ownDirectory[kFilePathCapacity] = {};
  if (currentDirectory == nullptr) {
    if (g_fileTable.table.GetDirectory != nullptr) GetDirectoryViaTable(ownDirectory);
    ownDirectory[kFilePathCapacity - 1] = '\0';
    currentDirectory = ownDirectory;
  }
  PathBuilder b = {output, outputSize, 0, false};
  if (path == nullptr) {
    b.Append(currentDirectory, static_cast<int>(std::strlen(currentDirectory)));
  } else {
    const char* rest = path;
    if (IsPathSeparator(path[0]) && IsPathSeparator(path[1])) {
      b.Append("\\", 1);  // a network path keeps one backslash
      rest = path + 2;
    } else if (IsPathSeparator(path[0])) {
      b.Append(currentDirectory, static_cast<int>(strnlen(currentDirectory, 2)));  // the current drive
      rest = path + 1;
    } else if (path[0] != '\0' && !IsPathLeadByte(static_cast<unsigned char>(path[0])) && path[1] == ':') {
      b.Append(path, 2);
      rest = path + 2;
      if (IsPathSeparator(*rest)) ++rest;
    } else {
      b.Append(currentDirectory, LengthWithoutTrailingSeparator(currentDirectory));
    }
    // Components: separated by either separator; double-byte characters are stepped over as units.
    const char* start = rest;
    for (const char* p = rest;; ++p) {
      unsigned char c = static_cast<unsigned char>(*p);
      if (c != '\0' && IsPathLeadByte(c) && p[1] != '\0') {
        ++p;
        continue;
      }
      if (c != '\0' && !IsPathSeparator(*p)) continue;
      const int n = static_cast<int>(p - start);
      if (c == '\0') {
        // A last component stays as written, "." and ".." included.
        if (n > 0) {
          b.Append("\\", 1);
          b.Append(start, n);
        }
        break;
      }
      if (n == 1 && start[0] == '.') {
        // dropped
      } else if (n == 2 && start[0] == '.' && start[1] == '.') {
        RemoveLastComponent(b);
      } else if (n > 0) {
        b.Append("\\", 1);
        b.Append(start, n);
      }
      start = p + 1;
    }
  }
  if (b.overflow) {
    output[0] = '\0';
    return -1;
  }
  // Separators in the result are backslashes (the current directory may bring slashes).
  for (int i = 0; i < b.length; ++i) {
    unsigned char c = static_cast<unsigned char>(output[i]);
    if (IsPathLeadByte(c) && i + 1 < b.length) {
      ++i;
      continue;
    }
    if (c == '/') output[i] = '\\';
  }
  return 0;
}
