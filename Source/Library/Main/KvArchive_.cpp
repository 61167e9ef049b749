// The archive reader (format in KvArchiveFormat.h). Archives are outside input: opening checks the header, the
// table block and every directory reachable from the root (entry ranges, names, data ranges, a tree without
// cycles) before anything walks them, so that lookups, finds and streams afterwards stay inside the table block
// and the archive. A bad archive fails to open and leaves a caller's image as it was.
//
// Depends on: KvMemory, KvFileWin (archive files), KvArchiveFormat.
#include "Library/Main/KvArchive_.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "Library/Main/KvMemory.h"
#include "Library/Main/Windows/KvFileWin.h"

namespace {

constexpr std::uint64_t kAllBits = ~std::uint64_t{0};
constexpr std::uint64_t kLargestBlock = INT_MAX;  // the allocator's limit for one block

struct ArchiveDirEntry {
  std::uint64_t fileEntry;
  std::uint64_t parent;
  std::uint64_t count;
  std::uint64_t firstEntry;
};

std::uint64_t ReadLE(const std::uint8_t* p, int width) {
  std::uint64_t v = 0;
  for (int i = width - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

int FieldWidth(const ArchiveRecord* r) { return r->oldFormat != 0 ? 4 : 8; }
std::uint64_t NoneValue(const ArchiveRecord* r) { return r->oldFormat != 0 ? 0xFFFFFFFFull : kAllBits; }

// Reads the directory entry at an offset of the directory table (checked by the caller or at opening).
ArchiveDirEntry ReadDirEntry(const ArchiveRecord* r, std::uint64_t dir) {
  const int w = FieldWidth(r);
  const std::uint8_t* p = r->tableBlock + r->dirTableOffset + dir;
  return {ReadLE(p, w), ReadLE(p + w, w), ReadLE(p + 2 * w, w), ReadLE(p + 3 * w, w)};
}

// Reads the file entry at an offset of the file table.
ArchiveFileEntry ReadFileEntry(const ArchiveRecord* r, std::uint64_t at) {
  const int w = FieldWidth(r);
  const std::uint8_t* p = r->tableBlock + r->fileTableOffset + at;
  ArchiveFileEntry e = {};
  e.nameOffset = ReadLE(p, w);
  e.attributes = ReadLE(p + w, w);
  e.creationTime = ReadLE(p + 2 * w, 8);
  e.accessTime = ReadLE(p + 2 * w + 8, 8);
  e.lastWriteTime = ReadLE(p + 2 * w + 16, 8);
  e.dataOffset = ReadLE(p + 2 * w + 24, w);
  e.size = ReadLE(p + 3 * w + 24, w);
  e.storedSize = r->version >= 2 ? ReadLE(p + 4 * w + 24, w) : NoneValue(r);
  e.compressed = e.storedSize != NoneValue(r) ? 1 : 0;
  return e;
}

bool IsDirectory(const ArchiveFileEntry& e) { return (e.attributes & kArchiveDirectoryAttribute) != 0; }
std::uint64_t StoredLength(const ArchiveFileEntry& e) { return e.compressed != 0 ? e.storedSize : e.size; }

// Phase of the first stored byte of a file at a position of its stored bytes.
std::uint64_t StoredPhase(const ArchiveRecord* r, const ArchiveFileEntry& e, std::uint64_t position) {
  if (r->version <= 4) return r->dataAreaOffset + e.dataOffset + position;
  return e.size + position;
}

bool NameEqualsAt(const ArchiveRecord* r, std::uint64_t nameOffset, const ArchiveNameRecord* name) {
  const std::uint8_t* p = r->tableBlock + nameOffset;
  if (ReadLE(p, 2) != name->length || ReadLE(p + 2, 2) != name->parity) return false;
  return std::memcmp(p + 4, name->upper, name->length * 4u) == 0;
}

// The first entry of the current directory with that name and kind, or -1. Only the name and attribute fields of
// the entries passed over are read: the whole entry is read once it is the one.
bool FindInCurrentDirectory(const ArchiveRecord* r, const ArchiveNameRecord* name, bool wantDirectory,
                            ArchiveFileEntry* found) {
  const ArchiveDirEntry d = ReadDirEntry(r, r->currentDir);
  const std::uint64_t size = static_cast<std::uint64_t>(ArchiveFileEntrySize(r->version));
  const int w = FieldWidth(r);
  for (std::uint64_t i = 0; i < d.count; ++i) {
    const std::uint8_t* p = r->tableBlock + r->fileTableOffset + d.firstEntry + i * size;
    const bool directory = (ReadLE(p + w, w) & kArchiveDirectoryAttribute) != 0;
    if (directory == wantDirectory && NameEqualsAt(r, ReadLE(p, w), name)) {
      *found = ReadFileEntry(r, d.firstEntry + i * size);
      return true;
    }
  }
  return false;
}

// A start offset and length that lie inside [0, total).
bool RangeInside(std::uint64_t start, std::uint64_t length, std::uint64_t total) {
  return start <= total && length <= total - start;
}

// The stored byte ranges of the files of a version 5 or 6 archive. Their scrambling depends on each file's size,
// so bytes shared by two entries (or one entry listed twice) would be descrambled twice in place: such archives
// are refused.
struct StoredRanges {
  struct Range {
    std::uint64_t start, length;
  };
  Range* items = nullptr;
  std::uint64_t count = 0, capacity = 0;
  StoredRanges() = default;
  StoredRanges(const StoredRanges&) = delete;
  StoredRanges& operator=(const StoredRanges&) = delete;
  ~StoredRanges() { FreeMemory(items); }
  bool Add(std::uint64_t start, std::uint64_t length) {
    if (count == capacity) {
      const std::uint64_t grown = capacity == 0 ? 64 : capacity * 2;
      if (grown > kLargestBlock / sizeof(Range)) return false;
      auto* more = static_cast<Range*>(KV_REALLOC(items, static_cast<int>(grown * sizeof(Range))));
      if (more == nullptr) return false;
      items = more;
      capacity = grown;
    }
    items[count++] = {start, length};
    return true;
  }
  bool Overlap() {
    std::sort(items, items + count, [](const Range& a, const Range& b) { return a.start < b.start; });
    for (std::uint64_t i = 1; i < count; ++i)
      if (items[i].start - items[i - 1].start < items[i - 1].length) return true;
    return false;
  }
};

// Checks everything reachable from the root before anything walks it: each directory entry is in the directory
// table, is reached once and names the directory that lists it as its parent (so the tree has no cycles), each
// list of entries lies in the file table, each name record in the table block, and each file's stored bytes in
// the archive and outside the table block.
bool ValidateArchiveTables(const ArchiveRecord* r) {
  const std::uint64_t dirSize = static_cast<std::uint64_t>(ArchiveDirEntrySize(r->version));
  const std::uint64_t fileSize = static_cast<std::uint64_t>(ArchiveFileEntrySize(r->version));
  const std::uint64_t block = r->tableBlockSize;
  if (r->fileTableOffset > block || r->dirTableOffset > block || dirSize > block - r->dirTableOffset) return false;
  const std::uint64_t slots = (block - r->dirTableOffset) / dirSize;
  const std::uint64_t fileArea = block - r->fileTableOffset;
  if (slots > kLargestBlock / 8) return false;
  auto* visited = static_cast<std::uint8_t*>(KV_ALLOC_ZEROED(static_cast<int>(slots / 8 + 1)));
  auto* stack = static_cast<std::uint64_t*>(KV_ALLOC(static_cast<int>(slots * 8)));
  bool ok = visited != nullptr && stack != nullptr;
  std::uint64_t depth = 0;
  StoredRanges ranges;
  if (ok) {
    ok = ReadDirEntry(r, 0).parent == NoneValue(r);
    visited[0] = 1;
    stack[depth++] = 0;
  }
  while (ok && depth > 0) {
    const std::uint64_t dir = stack[--depth];
    const ArchiveDirEntry d = ReadDirEntry(r, dir);
    if (d.firstEntry > fileArea || d.count > (fileArea - d.firstEntry) / fileSize) {
      ok = false;
      break;
    }
    for (std::uint64_t i = 0; ok && i < d.count; ++i) {
      const ArchiveFileEntry e = ReadFileEntry(r, d.firstEntry + i * fileSize);
      if (e.nameOffset > block || 4 > block - e.nameOffset) {
        ok = false;
        break;
      }
      const std::uint64_t units = ReadLE(r->tableBlock + e.nameOffset, 2);
      if (units == 0 || units * 8 > block - e.nameOffset - 4) {
        ok = false;
        break;
      }
      if (IsDirectory(e)) {
        const std::uint64_t child = e.dataOffset;
        if (child % dirSize != 0 || child / dirSize >= slots) {
          ok = false;
          break;
        }
        const std::uint64_t slot = child / dirSize;
        if ((visited[slot / 8] & (1u << (slot % 8))) != 0 || ReadDirEntry(r, child).parent != dir) {
          ok = false;
          break;
        }
        visited[slot / 8] |= static_cast<std::uint8_t>(1u << (slot % 8));
        stack[depth++] = child;
      } else {
        const std::uint64_t length = StoredLength(e);
        if (e.dataOffset > r->archiveSize || r->dataAreaOffset > r->archiveSize - e.dataOffset) {
          ok = false;
          break;
        }
        const std::uint64_t start = r->dataAreaOffset + e.dataOffset;
        if (!RangeInside(start, length, r->archiveSize)) {
          ok = false;
          break;
        }
        if (length > 0 && start < r->tableBlockOffset + r->tableBlockSize &&
            r->tableBlockOffset < start + length) {
          ok = false;
          break;
        }
        if (e.size > kLargestBlock) ok = false;  // a file is read or decoded into one block
        if (ok && r->version >= 5 && length > 0) ok = ranges.Add(start, length);
      }
    }
  }
  FreeMemory(stack);
  FreeMemory(visited);
  return ok && !ranges.Overlap();
}

// Reads the header from up to kArchiveHeaderSizeV6 raw bytes of the archive's start: the magic with the derived
// key, else with the fall-back key; the fields descrambled with the phase of their offsets. Checks the offsets
// against the archive's size.
int ParseArchiveHeader(ArchiveRecord* r, const std::uint8_t* raw, std::uint64_t available, const char* keyText) {
  std::uint8_t h[kArchiveHeaderSizeV6];
  const std::uint64_t n = available < sizeof h ? available : sizeof h;
  if (n < kArchiveHeaderSizeV0) return -1;
  DeriveArchiveKey(keyText, r->key);
  std::memcpy(h, raw, n);
  ApplyArchiveKey(h, n, 0, r->key);
  if (h[0] != kArchiveMagic0 || h[1] != kArchiveMagic1) {
    std::memcpy(r->key, kArchiveFallbackKey, kArchiveKeySize);
    std::memcpy(h, raw, n);
    ApplyArchiveKey(h, n, 0, r->key);
    if (h[0] != kArchiveMagic0 || h[1] != kArchiveMagic1) return -1;
  }
  const int version = static_cast<int>(ReadLE(h + 2, 2));
  if (version > kArchiveMaxVersion) return -1;
  if (n < static_cast<std::uint64_t>(ArchiveHeaderSize(version))) return -1;
  r->magic[0] = h[0];
  r->magic[1] = h[1];
  r->version = version;
  r->oldFormat = version <= 5 ? 1 : 0;
  r->tableBlockSize = ReadLE(h + 4, 4);
  const int w = version >= 6 ? 8 : 4;
  r->dataAreaOffset = ReadLE(h + 8, w);
  r->tableBlockOffset = ReadLE(h + 8 + w, w);
  r->fileTableOffset = ReadLE(h + 8 + 2 * w, w);
  r->dirTableOffset = ReadLE(h + 8 + 3 * w, w);
  r->codePage = version >= 4 ? ReadLE(h + 8 + 4 * w, w) : 0;
  r->charSet = version >= 4 ? ArchiveCharSetFromCodePage(r->codePage) : 0;
  if (!RangeInside(r->tableBlockOffset, r->tableBlockSize, r->archiveSize)) return -1;
  if (r->dataAreaOffset > r->archiveSize || r->tableBlockSize == 0 || r->tableBlockSize > kLargestBlock) return -1;
  return 0;
}

// Phase of the table block's first byte.
std::uint64_t TablePhase(const ArchiveRecord* r) { return r->version <= 4 ? r->tableBlockOffset : 0; }

// Applies the key to the stored bytes of every file below a directory of an in-memory image (versions 5 and 6).
// Walks with an explicit stack: opening has checked that the directories form a tree.
int ApplyKeyToFilesBelow(ArchiveRecord* r, std::uint64_t directory) {
  if (r->image == nullptr) return -1;
  const std::uint64_t dirSize = static_cast<std::uint64_t>(ArchiveDirEntrySize(r->version));
  const std::uint64_t fileSize = static_cast<std::uint64_t>(ArchiveFileEntrySize(r->version));
  const std::uint64_t slots = (r->tableBlockSize - r->dirTableOffset) / dirSize;
  auto* stack = static_cast<std::uint64_t*>(KV_ALLOC(static_cast<int>(slots * 8)));
  if (stack == nullptr) return -1;
  std::uint64_t depth = 0;
  stack[depth++] = directory;
  while (depth > 0) {
    const ArchiveDirEntry d = ReadDirEntry(r, stack[--depth]);
    for (std::uint64_t i = 0; i < d.count; ++i) {
      const ArchiveFileEntry e = ReadFileEntry(r, d.firstEntry + i * fileSize);
      if (IsDirectory(e)) {
        if (depth < slots) stack[depth++] = e.dataOffset;
      } else if (e.size != 0) {
        ApplyArchiveKey(r->image + r->dataAreaOffset + e.dataOffset, StoredLength(e), e.size, r->key);
      }
    }
  }
  FreeMemory(stack);
  return 0;
}

// Descrambles (or scrambles back) an in-memory image in place: versions 0 to 4 whole, versions 5 and 6 their
// files' stored bytes.
void ApplyKeyToImageData(ArchiveRecord* r) {
  if (r->version <= 4)
    ApplyArchiveKey(r->image, r->imageSize, 0, r->key);
  else
    ApplyKeyToFilesBelow(r, 0);
}

bool IsSeparator(std::uint8_t c) { return c == '\\' || c == '/'; }

// Upper-cases a-z in place, double-byte characters of the set left as they are.
void UppercaseArchiveText(char* text, int charSet) {
  for (int i = 0; text[i] != '\0'; ++i) {
    const auto c = static_cast<std::uint8_t>(text[i]);
    if (IsArchiveLeadByte(c, charSet) != 0 && text[i + 1] != '\0') {
      ++i;
      continue;
    }
    if (c >= 'a' && c <= 'z') text[i] = static_cast<char>(c - 'a' + 'A');
  }
}

// The walk of ChangeArchiveDirectory; `stoppedAtLast` tells whether a failing component was the last one.
int WalkArchiveDirectory(ArchiveRecord* r, const char* path, int restore, ArchiveNameRecord* lastName,
                         bool* stoppedAtLast) {
  const std::uint64_t start = r->currentDir;
  if (stoppedAtLast != nullptr) *stoppedAtLast = false;
  auto component = [&](const char* p, int length) -> int {
    if (lastName != nullptr) lastName->length = 0;  // "." and ".." name no file; length 0 matches no record
    if (length == 1 && p[0] == '.') return 0;
    if (length == 2 && p[0] == '.' && p[1] == '.') {
      const ArchiveDirEntry d = ReadDirEntry(r, r->currentDir);
      if (d.parent == NoneValue(r)) return -1;
      r->currentDir = d.parent;
      return 0;
    }
    ArchiveNameRecord name;
    int n = 0;
    if (BuildArchiveNameKey(p, &name, r->charSet, &n) != 0) return -1;  // longer than any name in an archive
    if (lastName != nullptr) *lastName = name;
    return FindArchiveEntryInDirectory(r, &name);
  };
  const char* p = path;
  if (IsSeparator(static_cast<std::uint8_t>(p[0])) && p[1] == '\0') {
    r->currentDir = 0;
    return 0;
  }
  for (;;) {
    // The component: up to a separator, double-byte characters stepped over.
    int n = 0;
    while (p[n] != '\0' && !IsSeparator(static_cast<std::uint8_t>(p[n]))) {
      if (IsArchiveLeadByte(static_cast<std::uint8_t>(p[n]), r->charSet) != 0 && p[n + 1] != '\0') ++n;
      ++n;
    }
    const bool last = p[n] == '\0' || (p[n + 1] == '\0');
    int result = 0;
    if (n == 0) {
      if (p[n] == '\0') break;  // nothing left
      r->currentDir = 0;        // an empty component goes to the root
    } else {
      result = component(p, n);
    }
    if (result != 0) {
      if (stoppedAtLast != nullptr) *stoppedAtLast = last;
      if (restore != 0) r->currentDir = start;
      return -1;
    }
    if (p[n] == '\0' || p[n + 1] == '\0') break;  // the rest is empty or one separator
    p += n + 1;
  }
  return 0;
}

void ToLocalDateTime(std::uint64_t fileTime, DateTimeRecord* out) {
  K_FILETIME t;
  t.dwLowDateTime = static_cast<K_DWORD>(fileTime);
  t.dwHighDateTime = static_cast<K_DWORD>(fileTime >> 32);
  ConvertFileTimeToDateTime(&t, out);
}

void FillFindResult(const ArchiveRecord* r, const ArchiveFileEntry& e, FileFindResult* result) {
  std::memset(result, 0, sizeof *result);
  const std::uint8_t* name = r->tableBlock + e.nameOffset;
  const std::uint64_t units = ReadLE(name, 2);
  const std::uint8_t* written = name + 4 + units * 4;
  std::uint64_t n = 0;
  while (n < units * 4 && n < kFilePathCapacity - 1 && written[n] != 0) ++n;
  std::memcpy(result->name, written, n);
  result->isDirectory = IsDirectory(e) ? 1 : 0;
  result->size = IsDirectory(e) ? 0 : static_cast<std::int64_t>(e.size);
  ToLocalDateTime(e.creationTime, &result->creationTime);
  ToLocalDateTime(e.lastWriteTime, &result->lastWriteTime);
}

void WaitForPreload(ArchiveRecord* r) {
  while (r->preloadPending != 0 && FinishArchivePreload(r) == 0) WaitPlainFileIdle(r->preloadFile);
}

// Decodes a compressed file's stored bytes (descrambled) into a new decoded copy. The block's header must declare
// the entry's size and fit the stored bytes before the copy is allocated. 0, or -1 with no copy.
int DecodeStoredBlock(ArchiveStream* s, const std::uint8_t* block) {
  const ArchiveFileEntry& e = s->entry;
  if (DecompressArchiveBlock(block, e.storedSize, nullptr, 0) != static_cast<std::int64_t>(e.size)) return -1;
  s->decoded = static_cast<std::uint8_t*>(KV_ALLOC(static_cast<int>(e.size > 0 ? e.size : 1)));
  if (s->decoded == nullptr) return -1;
  if (DecompressArchiveBlock(block, e.storedSize, s->decoded, e.size) < 0) {
    FreeMemory(s->decoded);
    s->decoded = nullptr;
    return -1;
  }
  return 0;
}

void WaitForStream(ArchiveStream* s) {
  while (s->pending != 0 && CheckArchiveStreamIdle(s) == 0) WaitPlainFileIdle(s->file);
}

// Reads the header and the table block of an archive file; the file is left at an unknown position.
int ReadArchiveTables(ArchiveRecord* r, PlainFileRecord* file, const char* keyText) {
  r->archiveSize = static_cast<std::uint64_t>(GetPlainFileSize(file));
  std::uint8_t raw[kArchiveHeaderSizeV6];
  if (SeekPlainFile(file, 0, 0) != 0) return -1;
  const std::uint64_t n = ReadPlainFile(raw, 1, sizeof raw < r->archiveSize ? sizeof raw : r->archiveSize, file);
  WaitPlainFileIdle(file);
  if (ParseArchiveHeader(r, raw, n, keyText) != 0) return -1;
  r->tableBlock = static_cast<std::uint8_t*>(KV_ALLOC(static_cast<int>(r->tableBlockSize)));
  if (r->tableBlock == nullptr) return -1;
  r->tableBlockOwned = 1;
  if (SeekPlainFile(file, static_cast<std::int64_t>(r->tableBlockOffset), 0) != 0 ||
      ReadPlainFileKeyed(file, r->tableBlock, r->tableBlockSize, r->key, TablePhase(r)) != r->tableBlockSize ||
      !ValidateArchiveTables(r)) {
    FreeMemory(r->tableBlock);
    r->tableBlock = nullptr;
    r->tableBlockOwned = 0;
    return -1;
  }
  return 0;
}

int CopyArchivePath(ArchiveRecord* r, const char* path) {
  if (path == nullptr) {
    r->path[0] = '\0';
    return 0;
  }
  const std::size_t n = strnlen(path, kArchivePathCapacity);
  if (n >= kArchivePathCapacity) return -1;
  std::memcpy(r->path, path, n + 1);
  return 0;
}

}  // namespace

int ClearArchiveRecord(ArchiveRecord* record) {
  std::memset(record, 0, sizeof *record);
  return 0;
}

int OpenArchiveFromMemory(ArchiveRecord* record, void* image, std::uint64_t size, int copy, int keepScrambled,
                          const char* keyText, const char* path) {
  if (record->file != nullptr || record->image != nullptr || image == nullptr) return -1;
  ArchiveRecord r;
  ClearArchiveRecord(&r);
  if (CopyArchivePath(&r, path) != 0) return -1;
  r.archiveSize = size;
  if (ParseArchiveHeader(&r, static_cast<const std::uint8_t*>(image), size, keyText) != 0) return -1;
  if (copy != 0) {
    if (size > kLargestBlock) return -1;
    r.image = static_cast<std::uint8_t*>(KV_ALLOC(static_cast<int>(size)));
    if (r.image == nullptr) return -1;
    std::memcpy(r.image, image, size);
    keepScrambled = 0;
  } else {
    r.image = static_cast<std::uint8_t*>(image);
  }
  r.imageSize = size;
  r.copied = copy != 0 ? 1 : 0;
  r.keepScrambled = keepScrambled != 0 ? 1 : 0;
  r.callerImagePointer = static_cast<std::uint8_t*>(image);
  r.callerImage = 1;
  r.inMemory = 1;

  if (r.keepScrambled != 0) {
    r.tableBlock = static_cast<std::uint8_t*>(KV_ALLOC(static_cast<int>(r.tableBlockSize)));
    if (r.tableBlock == nullptr) return -1;
    r.tableBlockOwned = 1;
    std::memcpy(r.tableBlock, r.image + r.tableBlockOffset, r.tableBlockSize);
    ApplyArchiveKey(r.tableBlock, r.tableBlockSize, TablePhase(&r), r.key);
    if (!ValidateArchiveTables(&r)) {
      FreeMemory(r.tableBlock);
      return -1;
    }
  } else {
    r.tableBlock = r.image + r.tableBlockOffset;
    if (r.version <= 4)
      ApplyArchiveKey(r.image, size, 0, r.key);
    else
      ApplyArchiveKey(r.tableBlock, r.tableBlockSize, 0, r.key);
    if (!ValidateArchiveTables(&r) || (r.version >= 5 && ApplyKeyToFilesBelow(&r, 0) != 0)) {
      // Put the image back as it came.
      if (r.version <= 4)
        ApplyArchiveKey(r.image, size, 0, r.key);
      else
        ApplyArchiveKey(r.tableBlock, r.tableBlockSize, 0, r.key);
      if (r.copied != 0) FreeMemory(r.image);
      return -1;
    }
  }
  r.currentDir = 0;
  *record = r;
  return 0;
}

int OpenArchiveIntoMemory(ArchiveRecord* record, const char* path, const char* keyText, int asynchronous) {
  if (record->file != nullptr || record->image != nullptr) return -1;
  ArchiveRecord r;
  ClearArchiveRecord(&r);
  if (CopyArchivePath(&r, path) != 0) return -1;
  PlainFileRecord* file = OpenPlainFile(path, 0, 1, asynchronous);
  if (file == nullptr) return -1;
  if (SeekPlainFile(file, 0, 2) != 0 || ReadArchiveTables(&r, file, keyText) != 0 ||
      r.archiveSize > kLargestBlock) {
    if (r.tableBlockOwned != 0) FreeMemory(r.tableBlock);
    ClosePlainFile(file);
    return -1;
  }
  r.image = static_cast<std::uint8_t*>(KV_ALLOC_ZEROED(static_cast<int>(r.archiveSize)));
  if (r.image == nullptr) {
    FreeMemory(r.tableBlock);
    ClosePlainFile(file);
    return -1;
  }
  r.imageSize = r.archiveSize;
  r.inMemory = 1;
  SeekPlainFile(file, 0, 0);
  ReadPlainFile(r.image, 1, r.archiveSize, file);
  r.preloadPending = 1;
  r.preloadFile = file;
  r.currentDir = 0;
  *record = r;
  if (asynchronous == 0) WaitForPreload(record);
  return 0;
}

int FinishArchivePreload(ArchiveRecord* record) {
  if (record->preloadPending == 0) return 1;
  if (CheckPlainFileIdle(record->preloadFile) == 0) return 0;
  ClosePlainFile(record->preloadFile);
  record->preloadFile = nullptr;
  record->preloadPending = 0;
  ApplyKeyToImageData(record);
  return 1;
}

int OpenArchiveOnDisk(ArchiveRecord* record, const char* path, const char* keyText) {
  if (record->file != nullptr || record->image != nullptr) return -1;
  ArchiveRecord r;
  ClearArchiveRecord(&r);
  if (CopyArchivePath(&r, path) != 0) return -1;
  PlainFileRecord* file = OpenPlainFile(path, 0, 1, 0);
  if (file == nullptr) return -1;
  if (ReadArchiveTables(&r, file, keyText) != 0) {
    ClosePlainFile(file);
    return -1;
  }
  r.file = file;
  r.currentDir = 0;
  *record = r;
  return 0;
}

int ReleaseArchiveRecord(ArchiveRecord* record) {
  WaitForPreload(record);
  if (record->file != nullptr) {
    ClosePlainFile(record->file);
    if (record->tableBlockOwned != 0) FreeMemory(record->tableBlock);
  } else if (record->image != nullptr) {
    if (record->callerImage == 0) {
      FreeMemory(record->image);
      if (record->tableBlockOwned != 0) FreeMemory(record->tableBlock);
    } else if (record->copied != 0) {
      FreeMemory(record->image);
    } else if (record->keepScrambled != 0) {
      FreeMemory(record->tableBlock);
    } else if (record->version <= 4) {
      ApplyArchiveKey(record->image, record->imageSize, 0, record->key);
    } else {
      ApplyKeyToFilesBelow(record, 0);
      ApplyArchiveKey(record->tableBlock, record->tableBlockSize, 0, record->key);
    }
  }
  ClearArchiveRecord(record);
  return 0;
}

int CloseArchiveRecord(ArchiveRecord* record) {
  ReleaseArchiveRecord(record);
  return ClearArchiveRecord(record);
}

std::uint8_t* GetArchiveMemoryImage(ArchiveRecord* record) {
  return record->inMemory != 0 ? record->image : nullptr;
}

int ApplyKeyToArchiveFilesV5(ArchiveRecord* record, std::uint64_t directory) {
  if (record->version != 5) return 0;
  if (record->inMemory == 0) return -1;
  return ApplyKeyToFilesBelow(record, directory);
}

int ApplyKeyToArchiveFilesV6(ArchiveRecord* record, std::uint64_t directory) {
  if (record->version != 6) return 0;
  if (record->inMemory == 0) return -1;
  return ApplyKeyToFilesBelow(record, directory);
}

int FindArchiveEntryInDirectory(ArchiveRecord* record, const ArchiveNameRecord* name) {
  ArchiveFileEntry e;
  if (!FindInCurrentDirectory(record, name, true, &e)) return -1;
  record->currentDir = e.dataOffset;
  return 0;
}

int ChangeArchiveDirectory(ArchiveRecord* record, const char* path, int restore, ArchiveNameRecord* lastName) {
  if (record->tableBlock == nullptr) return -1;
  WaitForPreload(record);
  return WalkArchiveDirectory(record, path, restore, lastName, nullptr);
}

namespace {

// The look-up of both entry layouts: the fields' width follows the record's version.
int LookUpArchiveFileEntry(const char* path, ArchiveRecord* record, ArchiveFileEntry* entry) {
  if (record->tableBlock == nullptr || path == nullptr) return -1;
  WaitForPreload(record);
  const std::uint64_t start = record->currentDir;
  ArchiveNameRecord name;
  name.length = 0;
  bool stoppedAtLast = false;
  // Walking into a directory of that name succeeds: the path names a directory, not a file. A walk that stops
  // before the last component names a file of a missing directory.
  const int walked = WalkArchiveDirectory(record, path, 0, &name, &stoppedAtLast);
  int result = -1;
  if (walked != 0 && stoppedAtLast && name.length != 0) {
    ArchiveFileEntry e;
    if (FindInCurrentDirectory(record, &name, false, &e)) {
      *entry = e;
      result = 0;
    }
  }
  record->currentDir = start;
  return result;
}

}  // namespace

int FindArchiveFileEntry(const char* path, ArchiveRecord* record, ArchiveFileEntry* entry) {
  if (record->oldFormat == 0) return FindArchiveFileEntryV6(path, record, entry);
  return LookUpArchiveFileEntry(path, record, entry);
}

int FindArchiveFileEntryV6(const char* path, ArchiveRecord* record, ArchiveFileEntry* entry) {
  if (record->oldFormat != 0) return -1;
  return LookUpArchiveFileEntry(path, record, entry);
}

int LocateArchiveFileData(ArchiveRecord* record, const char* path, std::uint64_t* offset, std::uint64_t* size) {
  ArchiveFileEntry e;
  if (FindArchiveFileEntry(path, record, &e) != 0) return -1;
  *offset = record->dataAreaOffset + e.dataOffset;
  *size = e.size;
  return 0;
}

std::uint64_t ReadPlainFileKeyed(PlainFileRecord* file, void* buffer, std::uint64_t size,
                                 const std::uint8_t key[kArchiveKeySize], std::uint64_t phase) {
  if (phase == kAllBits) phase = static_cast<std::uint64_t>(TellPlainFile(file));
  const std::uint64_t got = ReadPlainFile(buffer, 1, size, file);
  WaitPlainFileIdle(file);
  ApplyArchiveKey(buffer, got, phase, key);
  return got;
}

int OpenArchiveStream(ArchiveStream* stream, ArchiveRecord* record, const char* path, int asynchronous) {
  if (record->tableBlock == nullptr) return -1;
  WaitForPreload(record);
  std::memset(stream, 0, sizeof *stream);
  stream->archive = record;
  stream->asynchronous = asynchronous != 0 ? 1 : 0;
  if (record->file != nullptr) {
    stream->file = OpenPlainFile(record->path, 0, 1, asynchronous);
    if (stream->file == nullptr) return -1;
  }
  auto fail = [&]() {
    if (stream->file != nullptr) ClosePlainFile(stream->file);
    FreeMemory(stream->readBuffer);
    FreeMemory(stream->decoded);
    std::memset(stream, 0, sizeof *stream);
    return -1;
  };
  if (FindArchiveFileEntry(path, record, &stream->entry) != 0) return fail();
  const ArchiveFileEntry& e = stream->entry;
  const std::uint64_t start = record->dataAreaOffset + e.dataOffset;
  stream->readPosition = kAllBits;  // the stream's file has not been placed yet
  if (e.compressed == 0) return 0;

  // A compressed file is decoded whole now. Its size is bounded by what its stored bytes can decode to, and its
  // block must declare exactly that size, before the copy is allocated.
  if (e.storedSize > kLargestBlock || e.size / kArchiveLargestExpansion > e.storedSize) return fail();
  if (record->image != nullptr && record->keepScrambled == 0) {
    if (DecodeStoredBlock(stream, record->image + start) != 0) return fail();
    return 0;
  }
  stream->readBuffer = static_cast<std::uint8_t*>(KV_ALLOC(static_cast<int>(e.storedSize > 0 ? e.storedSize : 1)));
  if (stream->readBuffer == nullptr) return fail();
  if (record->image != nullptr) {
    std::memcpy(stream->readBuffer, record->image + start, e.storedSize);
    ApplyArchiveKey(stream->readBuffer, e.storedSize, StoredPhase(record, e, 0), record->key);
  } else {
    if (SeekPlainFile(stream->file, static_cast<std::int64_t>(start), 0) != 0) return fail();
    if (stream->asynchronous != 0) {
      // A file shorter than the stored bytes' end gives fewer: the stream is refused as a synchronous one is.
      if (ReadPlainFile(stream->readBuffer, 1, e.storedSize, stream->file) != e.storedSize) return fail();
      stream->pending = 1;
      stream->readPosition = start + e.storedSize;
      return 0;
    }
    if (ReadPlainFileKeyed(stream->file, stream->readBuffer, e.storedSize, record->key, StoredPhase(record, e, 0)) !=
        e.storedSize)
      return fail();
    stream->readPosition = start + e.storedSize;
  }
  const int decoded = DecodeStoredBlock(stream, stream->readBuffer);
  FreeMemory(stream->readBuffer);
  stream->readBuffer = nullptr;
  if (decoded != 0) return fail();
  return 0;
}

std::uint64_t ReadArchiveStream(ArchiveStream* stream, void* buffer, std::uint64_t bytes) {
  WaitForStream(stream);
  if (stream->failed != 0) stream->endFlag = 1;
  if (stream->endFlag != 0) return 0;
  const ArchiveFileEntry& e = stream->entry;
  if (stream->position >= e.size) {
    stream->endFlag = 1;
    return 0;
  }
  if (bytes > e.size - stream->position) bytes = e.size - stream->position;
  ArchiveRecord* r = stream->archive;
  if (stream->decoded != nullptr) {
    std::memcpy(buffer, stream->decoded + stream->position, bytes);
  } else if (r->image != nullptr) {
    std::memcpy(buffer, r->image + r->dataAreaOffset + e.dataOffset + stream->position, bytes);
    if (r->keepScrambled != 0) ApplyArchiveKey(buffer, bytes, StoredPhase(r, e, stream->position), r->key);
  } else {
    const std::uint64_t at = r->dataAreaOffset + e.dataOffset + stream->position;
    if (stream->readPosition != at) {
      if (SeekPlainFile(stream->file, static_cast<std::int64_t>(at), 0) != 0) return 0;
      stream->readPosition = at;
    }
    const std::uint64_t phase = StoredPhase(r, e, stream->position);
    if (stream->asynchronous != 0) {
      // The file gives at most what it held when the stream opened it; a stream reaching past that has lost its
      // end and ends with its error.
      const std::uint64_t posted = ReadPlainFile(buffer, 1, bytes, stream->file);
      if (posted < bytes) stream->failed = 1;
      if (posted > 0) {
        stream->pending = 2;
        stream->pendingBuffer = static_cast<std::uint8_t*>(buffer);
        stream->pendingLength = posted;
        stream->pendingPhase = phase;
      }
      // The access thread's read is waited for here: the count posted is what the file held when the stream
      // opened it, and only the bytes that arrived may be returned. The idle check takes the position back to
      // where they end and ends the stream there when the archive has shrunk since.
      const std::uint64_t from = stream->position;
      stream->readPosition += posted;
      stream->position += posted;
      WaitForStream(stream);
      stream->endFlag = stream->failed;
      return stream->position - from;
    } else {
      const std::uint64_t asked = bytes;
      bytes = ReadPlainFileKeyed(stream->file, buffer, bytes, r->key, phase);
      // The archive has shrunk under the stream: the stream ends here with its error, after what was read.
      if (bytes < asked) stream->failed = 1;
    }
    stream->readPosition += bytes;
  }
  stream->position += bytes;
  stream->endFlag = stream->failed;
  return bytes;
}

int SeekArchiveStream(ArchiveStream* stream, std::int64_t offset, int origin) {
  WaitForStream(stream);
  const std::int64_t size = static_cast<std::int64_t>(stream->entry.size);
  std::int64_t base = origin == 1 ? static_cast<std::int64_t>(stream->position) : origin == 2 ? size : 0;
  std::int64_t target;
  if (__builtin_add_overflow(base, offset, &target)) target = offset < 0 ? 0 : size;
  if (target < 0) target = 0;
  if (target > size) target = size;
  stream->position = static_cast<std::uint64_t>(target);
  stream->endFlag = stream->failed;
  return 0;
}

std::int64_t TellArchiveStream(ArchiveStream* stream) {
  WaitForStream(stream);
  return static_cast<std::int64_t>(stream->position);
}

int CheckArchiveStreamEof(ArchiveStream* stream) {
  WaitForStream(stream);
  return stream->endFlag != 0 ? -1 : 0;
}

int CheckArchiveStreamIdle(ArchiveStream* stream) {
  if (stream->asynchronous == 0 || stream->pending == 0) return 1;
  if (CheckPlainFileIdle(stream->file) == 0) return 0;
  ArchiveRecord* r = stream->archive;
  const ArchiveFileEntry& e = stream->entry;
  // The access thread delivers fewer bytes than asked when the archive has shrunk since the stream opened it.
  const std::uint64_t got = GetPlainFileLastReadSize(stream->file);
  if (stream->pending == 1) {
    // A stream whose stored bytes are short, or do not decode, ends here with its error: reads give nothing and
    // the end test reports the end, so that a read-to-end loop stops.
    bool decoded = false;
    if (got == e.storedSize) {
      ApplyArchiveKey(stream->readBuffer, e.storedSize, StoredPhase(r, e, 0), r->key);
      decoded = DecodeStoredBlock(stream, stream->readBuffer) == 0;
    }
    if (!decoded) {
      stream->failed = 1;
      stream->endFlag = 1;
    }
    FreeMemory(stream->readBuffer);
    stream->readBuffer = nullptr;
  } else {
    // Only the bytes read are descrambled: the rest of the caller's buffer is left as it was, the position goes
    // back to where the bytes end, and the stream ends there with its error.
    const std::uint64_t delivered = got < stream->pendingLength ? got : stream->pendingLength;
    ApplyArchiveKey(stream->pendingBuffer, delivered, stream->pendingPhase, r->key);
    if (delivered < stream->pendingLength) {
      const std::uint64_t missing = stream->pendingLength - delivered;
      stream->position -= missing;
      stream->readPosition -= missing;
      stream->failed = 1;
      stream->endFlag = 1;
    }
    stream->pendingBuffer = nullptr;
  }
  stream->pending = 0;
  return 1;
}

int CloseArchiveStream(ArchiveStream* stream) {
  WaitForStream(stream);
  if (stream->file != nullptr) ClosePlainFile(stream->file);
  FreeMemory(stream->readBuffer);
  FreeMemory(stream->decoded);
  std::memset(stream, 0, sizeof *stream);
  return 0;
}

int SplitArchivePath(const char* path, const ArchiveRecord* record, char* name, char* directory) {
  int cut = -1;
  int n = 0;
  for (; path[n] != '\0'; ++n) {
    const auto c = static_cast<std::uint8_t>(path[n]);
    if (IsArchiveLeadByte(c, record->charSet) != 0 && path[n + 1] != '\0') {
      ++n;
      continue;
    }
    if (c == '\\' || c == '/' || c == ':') cut = n;
  }
  const int dirLength = cut + 1;
  const int nameLength = n - dirLength;
  if (dirLength >= kArchivePatternCapacity || nameLength >= kArchivePatternCapacity) {
    name[0] = directory[0] = '\0';
    return -1;
  }
  std::memcpy(directory, path, static_cast<std::size_t>(dirLength));
  directory[dirLength] = '\0';
  std::memcpy(name, path + dirLength, static_cast<std::size_t>(nameLength));
  name[nameLength] = '\0';
  return 0;
}

int MatchArchiveWildcard(const char* name, const char* pattern, const ArchiveRecord* record) {
  const int set = record->charSet;
  const auto* n = reinterpret_cast<const std::uint8_t*>(name);
  const auto* p = reinterpret_cast<const std::uint8_t*>(pattern);
  for (;;) {
    if (*p == 0 && *n == 0) return 0;
    if (*p == 0 || *n == 0) return -1;  // one ends first: "abc" does not match "abc*"
    if (*p == '*') {
      while (*p == '*') ++p;
      if (*p == 0) return 0;  // a star at the end takes the rest of the name
      // Search the name for the pattern's next character, whole characters at a time so that the trail byte of
      // a double-byte character is never taken for it.
      const bool pair = IsArchiveLeadByte(*p, set) != 0 && p[1] != 0;
      for (;;) {
        if (*n == 0) return -1;
        const bool namePair = IsArchiveLeadByte(*n, set) != 0 && n[1] != 0;
        if (pair ? (namePair && n[0] == p[0] && n[1] == p[1]) : (!namePair && *n == *p)) break;
        n += namePair ? 2 : 1;
      }
      n += pair ? 2 : 1;
      p += pair ? 2 : 1;
      continue;
    }
    if (IsArchiveLeadByte(*p, set) != 0 && p[1] != 0) {
      if (n[0] != p[0] || n[1] != p[1]) return -1;
      n += 2;
      p += 2;
      continue;
    }
    if (*p != '?' && *p != *n) return -1;
    ++n;
    ++p;
  }
}

namespace {

// Tests the listed entries from the find's index on; the first match is the result and the index stays on it.
int FindFromIndex(ArchiveFind* find, FileFindResult* result) {
  ArchiveRecord* r = find->archive;
  WaitForPreload(r);
  const ArchiveDirEntry d = ReadDirEntry(r, find->directory);
  const bool root = d.parent == NoneValue(r);
  const std::int64_t specials = root ? 1 : 2;  // "." and, below the root, ".."
  const std::uint64_t fileSize = static_cast<std::uint64_t>(ArchiveFileEntrySize(r->version));
  for (std::int64_t i = find->index < 0 ? 0 : find->index;; ++i) {
    if (i < specials) {
      const char* special = i == 0 ? "." : "..";
      if (MatchArchiveWildcard(special, find->pattern, r) != 0) continue;
      if (result != nullptr) {
        std::memset(result, 0, sizeof *result);
        std::strcpy(result->name, special);
        result->isDirectory = 1;
      }
      find->index = i;
      return 0;
    }
    const std::uint64_t k = static_cast<std::uint64_t>(i - specials);
    if (k >= d.count) {
      find->index = i;
      return -1;
    }
    const ArchiveFileEntry e = ReadFileEntry(r, d.firstEntry + k * fileSize);
    char upper[kArchiveNameMax + 1];
    const std::uint8_t* record = r->tableBlock + e.nameOffset;
    const std::uint64_t bytes = ReadLE(record, 2) * 4;
    const std::uint64_t n = bytes < sizeof upper - 1 ? bytes : sizeof upper - 1;
    std::memcpy(upper, record + 4, n);
    upper[n] = '\0';
    if (MatchArchiveWildcard(upper, find->pattern, r) != 0) continue;
    if (result != nullptr) FillFindResult(r, e, result);
    find->index = i;
    return 0;
  }
}

}  // namespace

ArchiveFind* FindFirstInArchive(ArchiveRecord* record, const char* pattern, FileFindResult* result) {
  if (record->tableBlock == nullptr || pattern == nullptr) return nullptr;
  if (strnlen(pattern, kArchivePatternCapacity) >= kArchivePatternCapacity) return nullptr;
  WaitForPreload(record);
  char name[kArchivePatternCapacity];
  char directory[kArchivePatternCapacity];
  if (SplitArchivePath(pattern, record, name, directory) != 0) return nullptr;
  UppercaseArchiveText(name, record->charSet);
  UppercaseArchiveText(directory, record->charSet);
  std::uint64_t listed = record->currentDir;
  if (directory[0] != '\0') {
    const std::uint64_t start = record->currentDir;
    const int changed = WalkArchiveDirectory(record, directory, 1, nullptr, nullptr);
    listed = record->currentDir;
    record->currentDir = start;
    if (changed != 0) return nullptr;
  }
  auto* find = static_cast<ArchiveFind*>(KV_ALLOC_ZEROED(static_cast<int>(sizeof(ArchiveFind))));
  if (find == nullptr) return nullptr;
  find->archive = record;
  std::strcpy(find->pattern, name);
  find->directory = listed;
  find->index = 0;
  if (FindFromIndex(find, result) != 0) {
    FreeMemory(find);
    return nullptr;
  }
  return find;
}

int FindNextInArchive(ArchiveFind* find, FileFindResult* result) {
  if (find == nullptr) return -1;
  return FindFromIndex(find, result);
}

int CloseArchiveFind(ArchiveFind* find) {
  FreeMemory(find);
  return 0;
}
