// The file function table and streams: the one global table of twelve file operations that every engine read
// goes through, its slot wrappers, the file and memory stream tables, and full-path resolution. Also the engine's
// default set of operations, the archive-aware one: archives standing for folders, cached with reference counts,
// and one table of open files for files of both kinds.
//
// Depends on: KvMemory, KvLog, KvString (double-byte text), KvThread (the archive lock), KvArchive_ (archive
// records and streams), KvFileWin (plain files; the default set when the plain-files-only setting is 1).
#include "Library/Main/KvFile.h"

#include <atomic>
#include <cstring>

#include "Library/Main/KvArchive_.h"
#include "Library/Main/KvFileInternal.h"
#include "Library/Main/KvHandle.h"
#include "Library/Main/KvLog.h"
#include "Library/Main/KvMemory.h"
#include "Library/Main/KvString.h"
#include "Library/Main/KvThread.h"
#include "Library/Main/Windows/KvFileWin.h"
#include "Platform/Kernel/KKernel.h"

namespace {

struct FileTableState {
  FileFunctionTable table;  // empty until start-up installs a set
  int plainFilesOnly;       // 1: the default set is the plain Windows set
};
FileTableState g_fileTable = {};

// The byte after a lead byte belongs to the same character, whatever its value (0x5C included).
bool IsPathLeadByte(unsigned char c) { return IsDoubleByteLead(c, GetTextCharSet()) != 0; }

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
  if (table != nullptr)
    g_fileTable.table = *table;
  else
    g_fileTable.table = g_fileTable.plainFilesOnly != 0 ? *GetPlainFileFunctionTable() : *GetArchiveAwareFunctionTable();
  return 0;
}

const FileFunctionTable* GetFileFunctionTable() { return &g_fileTable.table; }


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

int InitializeFileHandles() {
  // The stream tables are constants: nothing to fill here.
  return RegisterHandleType(kFileHandleType, static_cast<int>(sizeof(FileHandleRecord)), kFileHandleLimit, nullptr,
                            DestroyFileHandleRecord, "ファイル");
}

int TerminateFileHandles() { return UnregisterHandleType(kFileHandleType); }

int DestroyFileHandleRecord(HandleRecordHeader* record) {
  auto* r = reinterpret_cast<FileHandleRecord*>(record);
  if (r->kind == 0) {
    if (r->file != 0) CloseFileViaTable(r->file);
    r->file = 0;
  } else if (r->kind == 1) {
    FreeMemory(r->memoryImage);
    r->memoryImage = nullptr;
  }
  return 0;
}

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

// ---- The archive-aware set -----------------------------------------------------------------------------------

namespace {

constexpr std::uint32_t kFileValueMark = 0xF0000000u;  // high nibble of every file value of this set
constexpr std::uint32_t kFileValueSlotMask = 0x0FFFFFFFu;

struct ArchiveCacheEntry {
  int references;
  ArchiveRecord record;  // streams point at it: the entry never moves while cached
  char path[kFullPathCapacity];
};

struct OpenFileRecord {
  int inArchive;
  PlainFileRecord* plain;
  int cacheSlot;
  ArchiveStream stream;
};

struct ArchiveFindRecord {
  int inArchive;
  int cacheSlot;
  ArchiveFind* archiveFind;
  FindValue plainFind;
  ArchiveFindRecord* previous;  // the live finds, so that a foreign find value is recognised
  ArchiveFindRecord* next;
};

struct ArchiveLayerState {
  // Settings, fixed at their defaults: archive first, no key text, the extension "KVA".
  int keySet;
  const char* keyText;
  const char* extension;
  ArchiveCacheEntry* cache[kArchiveCacheSlots];
  int cacheCount;
  // The archive of the last successful search: its name, the length of the folder prefix (0: none) and its slot.
  char rememberedName[kFullPathCapacity];
  int rememberedPrefix;
  int rememberedSlot;
  OpenFileRecord* files[kOpenFileSlots];
  int fileCount;
  ArchiveFindRecord* finds;
  EngineLock lock;
  std::atomic<int> lockState;  // 0 none, 1 being created, 2 ready
  int initialized;
};
ArchiveLayerState g_archive = {0, nullptr, "KVA", {}, 0, {}, 0, -1, {}, 0, nullptr, {}, {0}, 0};

// Creates the archive lock once, whichever thread asks first.
void EnsureArchiveLock() {
  int expected = 0;
  if (g_archive.lockState.compare_exchange_strong(expected, 1)) {
    InitializeLock(&g_archive.lock);
    g_archive.lockState.store(2);
    return;
  }
  while (g_archive.lockState.load() != 2) K_Sleep(0);
}

struct ArchiveLockGuard {
  ArchiveLockGuard() {
    EnsureArchiveLock();
    KV_ENTER_LOCK(&g_archive.lock);
  }
  ~ArchiveLockGuard() { LeaveLock(&g_archive.lock); }
};

bool SamePathIgnoringCase(const char* a, const char* b) {
  for (;; ++a, ++b) {
    unsigned char x = static_cast<unsigned char>(*a);
    unsigned char y = static_cast<unsigned char>(*b);
    if (x >= 'a' && x <= 'z') x = static_cast<unsigned char>(x - 32);
    if (y >= 'a' && y <= 'z') y = static_cast<unsigned char>(y - 32);
    if (x != y) return false;
    if (x == 0) return true;
  }
}

void DropReference(int slot) {
  if (slot < 0 || slot >= kArchiveCacheSlots || g_archive.cache[slot] == nullptr) return;
  if (g_archive.cache[slot]->references > 0) --g_archive.cache[slot]->references;
}

// The open-file record of a value: the high nibble 0xF and a slot below the limit that holds a file.
OpenFileRecord* FindOpenFile(FileValue value) {
  const auto v = static_cast<std::uint64_t>(value);
  if (v > 0xFFFFFFFFu || (v & ~static_cast<std::uint64_t>(kFileValueSlotMask)) != kFileValueMark) return nullptr;
  const std::uint64_t slot = v & kFileValueSlotMask;
  if (slot >= kOpenFileSlots) return nullptr;
  return g_archive.files[slot];
}

bool IsLiveFind(const ArchiveFindRecord* find) {
  for (const ArchiveFindRecord* f = g_archive.finds; f != nullptr; f = f->next)
    if (f == find) return true;
  return false;
}

void UnlinkFind(ArchiveFindRecord* find) {
  if (find->previous != nullptr) find->previous->next = find->next;
  else g_archive.finds = find->next;
  if (find->next != nullptr) find->next->previous = find->previous;
}

void UppercaseInPlace(char* text) {
  for (int i = 0; text[i] != '\0'; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (IsPathLeadByte(c) && text[i + 1] != '\0') {
      ++i;
      continue;
    }
    if (c >= 'a' && c <= 'z') text[i] = static_cast<char>(c - 'a' + 'A');
  }
}

FileValue TableOpenArchiveAware(const char* path, int useCache, int ignored, int asynchronous) {
  return OpenFileArchiveAware(path, useCache, ignored, asynchronous);
}

constexpr FileFunctionTable kArchiveAwareFunctions = {
    TableOpenArchiveAware,     CloseFileArchiveAware,       TellFileArchiveAware,     SeekFileArchiveAware,
    ReadFileArchiveAware,      CheckEofArchiveAware,        CheckIdleArchiveAware,    ChangeDirectoryArchiveAware,
    GetDirectoryArchiveAware,  FindFirstFileArchiveAware,   FindNextFileArchiveAware, FindCloseArchiveAware};

}  // namespace

const FileFunctionTable* GetArchiveAwareFunctionTable() { return &kArchiveAwareFunctions; }

int SetPlainFilesOnly(int plainOnly) {
  g_fileTable.plainFilesOnly = plainOnly != 0 ? 1 : 0;
  return 0;
}

int GetPlainFilesOnly() { return g_fileTable.plainFilesOnly; }

int GetCachedArchiveCount() {
  ArchiveLockGuard guard;
  return g_archive.cacheCount;
}

int GetCachedArchiveReferences(int cacheSlot) {
  ArchiveLockGuard guard;
  if (cacheSlot < 0 || cacheSlot >= kArchiveCacheSlots || g_archive.cache[cacheSlot] == nullptr) return -1;
  return g_archive.cache[cacheSlot]->references;
}

int GetOpenArchiveAwareFileCount() {
  ArchiveLockGuard guard;
  return g_archive.fileCount;
}

int InitializeArchiveLayer() {
  EnsureArchiveLock();
  ArchiveLockGuard guard;
  if (g_archive.initialized != 0) return -1;
  g_archive.initialized = 1;
  CloseUnusedArchives();
  return 0;
}

int TerminateArchiveLayer() {
  {
    ArchiveLockGuard guard;
    if (g_archive.initialized == 0) return -1;
    CloseUnusedArchives();
    g_archive.initialized = 0;
  }
  // The lock goes too; a later Open or start-up makes a new one.
  DeleteLock(&g_archive.lock);
  g_archive.lockState.store(0);
  return 0;
}

int CloseUnusedArchives() {
  ArchiveLockGuard guard;
  for (int slot = 0; slot < kArchiveCacheSlots; ++slot) {
    ArchiveCacheEntry* e = g_archive.cache[slot];
    if (e == nullptr || e->references > 0) continue;
    CloseArchiveRecord(&e->record);
    FreeMemory(e);
    g_archive.cache[slot] = nullptr;
    --g_archive.cacheCount;
    if (slot == g_archive.rememberedSlot) {
      g_archive.rememberedPrefix = 0;  // a slot that was emptied is not remembered any more
      g_archive.rememberedSlot = -1;
    }
  }
  return 0;
}

int OpenCachedArchive(int rememberedSlot, const char* archivePath, void* image, std::uint64_t imageSize, int copy,
                      int keepScrambled, int wholeFile, int asynchronous) {
  if (archivePath == nullptr || strnlen(archivePath, kFullPathCapacity) >= static_cast<std::size_t>(kFullPathCapacity))
    return -1;
  ArchiveLockGuard guard;
  if (rememberedSlot >= 0 && rememberedSlot < kArchiveCacheSlots && g_archive.cache[rememberedSlot] != nullptr &&
      SamePathIgnoringCase(g_archive.cache[rememberedSlot]->path, archivePath)) {
    ++g_archive.cache[rememberedSlot]->references;
    return rememberedSlot;
  }
  int lastUsed = -1;
  for (int slot = 0; slot < kArchiveCacheSlots; ++slot)
    if (g_archive.cache[slot] != nullptr) lastUsed = slot;
  int emptyBeforeLastUsed = -1;
  for (int slot = 0; slot <= lastUsed; ++slot) {
    ArchiveCacheEntry* e = g_archive.cache[slot];
    if (e == nullptr) {
      emptyBeforeLastUsed = slot;
      continue;
    }
    if (SamePathIgnoringCase(e->path, archivePath)) {
      ++e->references;
      return slot;
    }
  }
  if (g_archive.cacheCount >= kArchiveCacheSlots) {
    CloseUnusedArchives();
    if (g_archive.cacheCount >= kArchiveCacheSlots) return -1;
    emptyBeforeLastUsed = -1;
  }
  int slot = emptyBeforeLastUsed;
  for (int k = 0; slot < 0 && k < kArchiveCacheSlots; ++k)
    if (g_archive.cache[k] == nullptr) slot = k;
  if (slot < 0) return -1;

  // Every folder of a path is tried as an archive, so a missing archive file is the common case: it is found
  // missing by one open of the plain file, which costs a case-blind search of each folder on the way, instead of
  // by a failed archive open and the open below that tells a missing file from a refused one.
  if (image == nullptr) {
    PlainFileRecord* present = OpenPlainFile(archivePath, 0, 1, 0);
    if (present == nullptr) return -1;
    ClosePlainFile(present);
  }
  auto* e = static_cast<ArchiveCacheEntry*>(KV_ALLOC_ZEROED(static_cast<int>(sizeof(ArchiveCacheEntry))));
  if (e == nullptr) return -1;
  const char* key = g_archive.keySet != 0 ? g_archive.keyText : nullptr;
  ClearArchiveRecord(&e->record);
  int opened;
  if (image != nullptr)
    opened = OpenArchiveFromMemory(&e->record, image, imageSize, copy, keepScrambled, key, archivePath);
  else if (wholeFile != 0)
    opened = OpenArchiveIntoMemory(&e->record, archivePath, key, asynchronous);
  else
    opened = OpenArchiveOnDisk(&e->record, archivePath, key);
  if (opened != 0) {
    FreeMemory(e);
    // A missing archive file says nothing (it may have gone since the look above); an archive that is there (or
    // an image given) but refused is a real failure.
    PlainFileRecord* probe = image == nullptr ? OpenPlainFile(archivePath, 0, 1, 0) : nullptr;
    if (image != nullptr || probe != nullptr) WriteLogFormat("ＫＶＡファイル %s は壊れているか形式が違うため使えません", archivePath);
    if (probe != nullptr) ClosePlainFile(probe);
    return -1;
  }
  e->references = 1;
  std::strcpy(e->path, archivePath);
  g_archive.cache[slot] = e;
  ++g_archive.cacheCount;
  return slot;
}

int MakeUpperCaseFullPath(char* output, const char* path) {
  output[0] = '\0';
  if (path == nullptr || strnlen(path, kFullPathCapacity) >= static_cast<std::size_t>(kFullPathCapacity)) return -1;
  char current[kFilePathCapacity];
  if (GetPlainDirectory(current) == 0) return -1;
  UppercaseInPlace(current);
  char upper[kFullPathCapacity];
  std::strcpy(upper, path);
  UppercaseInPlace(upper);
  return ResolveFullPathCore(upper, output, kFullPathCapacity, current);
}

int FindArchiveForPath(const char* path, int* cacheSlot, char* archiveName, char* pathInArchive) {
  char full[kFullPathCapacity];
  if (MakeUpperCaseFullPath(full, path) != 0) return -1;
  ArchiveLockGuard guard;
  const int length = static_cast<int>(std::strlen(full));
  const int extensionLength = static_cast<int>(std::strlen(g_archive.extension));
  int slot = -1;
  int prefix = 0;
  char name[kFullPathCapacity];

  const int remembered = g_archive.rememberedPrefix;
  if (remembered > 0 && remembered < length && std::strncmp(full, g_archive.rememberedName, remembered) == 0 &&
      IsPathSeparator(full[remembered])) {
    slot = OpenCachedArchive(g_archive.rememberedSlot, g_archive.rememberedName, nullptr, 0, 0, 0, 0, 0);
    if (slot < 0) return -1;  // the remembered archive is gone: no search
    std::strcpy(name, g_archive.rememberedName);
    prefix = remembered;
  } else {
    // Every folder of the path from the shortest on; a network path keeps its two leading backslashes.
    int i = (IsPathSeparator(full[0]) && IsPathSeparator(full[1])) ? 2 : 0;
    int componentStart = i;
    for (; i < length && slot < 0; ++i) {
      const auto c = static_cast<unsigned char>(full[i]);
      if (IsPathLeadByte(c) && i + 1 < length) {
        ++i;
        continue;
      }
      if (!IsPathSeparator(full[i])) continue;
      if (i == componentStart) break;  // an empty component ends the search
      const bool driveOnly = i == 2 && full[1] == ':';
      componentStart = i + 1;
      if (driveOnly) continue;  // "C:" is a drive, not a folder
      if (i + 1 + extensionLength >= kFullPathCapacity) break;
      std::memcpy(name, full, static_cast<std::size_t>(i));
      name[i] = '.';
      std::strcpy(name + i + 1, g_archive.extension);
      slot = OpenCachedArchive(-1, name, nullptr, 0, 0, 0, 0, 0);
      if (slot >= 0) prefix = i;
    }
    if (slot < 0) return -1;
    std::strcpy(g_archive.rememberedName, name);
    g_archive.rememberedPrefix = prefix;
    g_archive.rememberedSlot = slot;
  }
  *cacheSlot = slot;
  if (archiveName != nullptr) std::strcpy(archiveName, name);
  if (pathInArchive != nullptr) std::strcpy(pathInArchive, full + prefix + 1);
  return 0;
}

FileValue OpenFileArchiveAware(const char* path, int useCache, int, int asynchronous) {
  if (path == nullptr) return 0;
  ArchiveLockGuard guard;
  if (g_archive.fileCount >= kOpenFileSlots) {
    WriteLogText("同時に開けるファイルの数が限界を超えました\n");
    return 0;
  }
  int slot = 0;
  while (slot < kOpenFileSlots && g_archive.files[slot] != nullptr) ++slot;
  if (slot >= kOpenFileSlots) return 0;
  auto* f = static_cast<OpenFileRecord*>(KV_ALLOC_ZEROED(static_cast<int>(sizeof(OpenFileRecord))));
  if (f == nullptr) {
    WriteLogText("ファイルの情報を格納するメモリの確保に失敗しました\n");
    return 0;
  }
  char inner[kFullPathCapacity];
  int cacheSlot = -1;
  if (FindArchiveForPath(path, &cacheSlot, nullptr, inner) == 0) {
    f->inArchive = 1;
    f->cacheSlot = cacheSlot;
    if (OpenArchiveStream(&f->stream, &g_archive.cache[cacheSlot]->record, inner, asynchronous) != 0) {
      // The archive stands for the folder: the file is not looked for on the disk.
      ArchiveFileEntry entry;
      if (FindArchiveFileEntry(inner, &g_archive.cache[cacheSlot]->record, &entry) == 0)
        WriteLogFormat("ＫＶＡファイルの中のファイル %s は壊れているため読み出せません", inner);
      else
        WriteLogText("ＫＶＡファイルの中に指定のファイルは見つかりませんでした\n");
      DropReference(cacheSlot);
      FreeMemory(f);
      return 0;
    }
  } else {
    f->cacheSlot = -1;
    f->plain = OpenPlainFile(path, useCache, 1, asynchronous);
    if (f->plain == nullptr) {
      FreeMemory(f);
      return 0;
    }
  }
  g_archive.files[slot] = f;
  ++g_archive.fileCount;
  return static_cast<FileValue>(kFileValueMark | static_cast<std::uint32_t>(slot));
}

int CloseFileArchiveAware(FileValue file) {
  ArchiveLockGuard guard;
  OpenFileRecord* f = FindOpenFile(file);
  if (f == nullptr) return -1;
  if (f->inArchive != 0) {
    DropReference(f->cacheSlot);
    CloseArchiveStream(&f->stream);
  } else {
    ClosePlainFile(f->plain);
  }
  FreeMemory(f);
  g_archive.files[static_cast<std::uint64_t>(file) & kFileValueSlotMask] = nullptr;
  --g_archive.fileCount;
  return 0;
}

std::int64_t TellFileArchiveAware(FileValue file) {
  OpenFileRecord* f = FindOpenFile(file);
  if (f == nullptr) return -1;
  return f->inArchive != 0 ? TellArchiveStream(&f->stream) : TellPlainFile(f->plain);
}

int SeekFileArchiveAware(FileValue file, std::int64_t offset, int origin) {
  OpenFileRecord* f = FindOpenFile(file);
  if (f == nullptr) return -1;
  return f->inArchive != 0 ? SeekArchiveStream(&f->stream, offset, origin) : SeekPlainFile(f->plain, offset, origin);
}

std::size_t ReadFileArchiveAware(void* buffer, std::size_t elementSize, std::size_t count, FileValue file) {
  OpenFileRecord* f = FindOpenFile(file);
  if (f == nullptr || elementSize == 0) return 0;
  if (f->inArchive == 0) return ReadPlainFile(buffer, elementSize, count, f->plain);
  // Element size x count in 64 bits; a product beyond them asks for everything that remains.
  std::uint64_t bytes;
  if (__builtin_mul_overflow(static_cast<std::uint64_t>(elementSize), static_cast<std::uint64_t>(count), &bytes))
    bytes = ~std::uint64_t{0};
  return static_cast<std::size_t>(ReadArchiveStream(&f->stream, buffer, bytes) / elementSize);
}

int CheckEofArchiveAware(FileValue file) {
  OpenFileRecord* f = FindOpenFile(file);
  if (f == nullptr) return -1;
  return f->inArchive != 0 ? CheckArchiveStreamEof(&f->stream) : CheckPlainFileEof(f->plain);
}

int CheckIdleArchiveAware(FileValue file) {
  OpenFileRecord* f = FindOpenFile(file);
  if (f == nullptr) return 1;
  return f->inArchive != 0 ? CheckArchiveStreamIdle(&f->stream) : CheckPlainFileIdle(f->plain);
}

int ChangeDirectoryArchiveAware(const char* path) {
  return path != nullptr && ChangePlainDirectory(path) != 0 ? 0 : -1;
}

int GetDirectoryArchiveAware(char* buffer) {
  char current[kFilePathCapacity];
  const int n = GetPlainDirectory(current);
  if (n == 0 || n > 256) {
    buffer[0] = '\0';
    return -1;
  }
  std::memcpy(buffer, current, static_cast<std::size_t>(n) + 1);
  return 0;
}

FindValue FindFirstFileArchiveAware(const char* pattern, FileFindResult* result) {
  if (pattern == nullptr) return -1;
  ArchiveLockGuard guard;  // a find moves an archive's current directory and the remembered archive
  auto* find = static_cast<ArchiveFindRecord*>(KV_ALLOC_ZEROED(static_cast<int>(sizeof(ArchiveFindRecord))));
  if (find == nullptr) return -1;
  char inner[kFullPathCapacity];
  int cacheSlot = -1;
  if (FindArchiveForPath(pattern, &cacheSlot, nullptr, inner) == 0) {
    find->inArchive = 1;
    find->cacheSlot = cacheSlot;
    find->archiveFind = FindFirstInArchive(&g_archive.cache[cacheSlot]->record, inner, result);
    if (find->archiveFind == nullptr) {
      DropReference(cacheSlot);
      FreeMemory(find);
      return -1;
    }
    ++find->archiveFind->index;  // the next search starts after this result
  } else {
    find->cacheSlot = -1;
    find->plainFind = FindFirstPlainFile(pattern, result);
    if (find->plainFind == -1) {
      FreeMemory(find);
      return -1;
    }
  }
  find->next = g_archive.finds;
  if (g_archive.finds != nullptr) g_archive.finds->previous = find;
  g_archive.finds = find;
  return reinterpret_cast<FindValue>(find);
}

int FindNextFileArchiveAware(FindValue value, FileFindResult* result) {
  ArchiveLockGuard guard;
  auto* find = reinterpret_cast<ArchiveFindRecord*>(value);
  if (!IsLiveFind(find)) return -1;
  if (find->inArchive == 0) return FindNextPlainFile(find->plainFind, result);
  if (FindNextInArchive(find->archiveFind, result) != 0) return -1;
  ++find->archiveFind->index;
  return 0;
}

int FindCloseArchiveAware(FindValue value) {
  ArchiveLockGuard guard;
  auto* find = reinterpret_cast<ArchiveFindRecord*>(value);
  if (!IsLiveFind(find)) return -1;
  if (find->inArchive != 0) {
    CloseArchiveFind(find->archiveFind);
    DropReference(find->cacheSlot);
  } else {
    FindClosePlainFile(find->plainFind);
  }
  UnlinkFind(find);
  FreeMemory(find);
  return 0;
}

int ReleaseArchiveReference(int cacheSlot) {
  ArchiveLockGuard guard;
  DropReference(cacheSlot);
  return 0;
}
