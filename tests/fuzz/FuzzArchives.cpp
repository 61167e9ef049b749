// Archives from outside: the input opened in the mode the first byte chooses (in place, copied, kept scrambled,
// read into memory at once or asynchronously, left on disk), every directory listed, every file found and read
// to its end through a stream (on disk also asynchronously). Each stream gives exactly its entry's size, an image
// descrambled in place is the caller's bytes again after release, and the engine's block count is unchanged.
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "Library/Main/KvArchive_.h"

namespace {

constexpr int kMaxFiles = 64;
constexpr int kMaxDepth = 6;
std::string diskName;  // this process's archive file for the disk modes

bool PlainName(const char* name) {
  if (name[0] == '\0' || std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) return false;
  for (const char* p = name; *p != '\0'; ++p)
    if (*p == '\\' || *p == '/' || *p == ':' || *p == '*' || *p == '?') return false;
  return true;
}

void ReadToEnd(ArchiveRecord* record, const std::string& path, int asynchronous) {
  ArchiveFileEntry entry;
  if (FindArchiveFileEntry(path.c_str(), record, &entry) != 0) return;
  ArchiveStream stream;
  if (OpenArchiveStream(&stream, record, path.c_str(), asynchronous) != 0) return;
  std::uint8_t buffer[4096];
  std::uint64_t total = 0;
  for (int reads = 0; reads < 1 << 16; ++reads) {
    const std::uint64_t n = ReadArchiveStream(&stream, buffer, sizeof buffer);
    while (CheckArchiveStreamIdle(&stream) == 0) {
    }
    if (n == 0) break;
    total += n;
  }
  FUZZ_CHECK(CheckArchiveStreamEof(&stream) == -1);
  // A stream gives its entry's bytes, or nothing when its stored bytes did not decode.
  FUZZ_CHECK(total == entry.size || (total == 0 && entry.compressed != 0));
  SeekArchiveStream(&stream, -1, 2);
  FUZZ_CHECK(TellArchiveStream(&stream) == (entry.size > 0 ? static_cast<std::int64_t>(entry.size) - 1 : 0));
  CloseArchiveStream(&stream);
}

void Walk(ArchiveRecord* record, const std::string& directory, int depth, int* files, bool onDisk) {
  FileFindResult found;
  ArchiveFind* find = FindFirstInArchive(record, (directory + "*").c_str(), &found);
  if (find == nullptr) return;
  std::vector<std::string> subdirectories;
  do {
    ++find->index;  // the caller steps past each result
    if (!PlainName(found.name)) continue;
    if (found.isDirectory != 0) {
      subdirectories.push_back(found.name);
    } else if ((*files)++ < kMaxFiles) {
      ReadToEnd(record, directory + found.name, 0);
      if (onDisk) ReadToEnd(record, directory + found.name, 1);
    }
  } while (FindNextInArchive(find, &found) == 0);
  CloseArchiveFind(find);
  if (depth >= kMaxDepth) return;
  for (const std::string& sub : subdirectories) Walk(record, directory + sub + "\\", depth + 1, files, onDisk);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  diskName = "fuzz_archive_" + std::to_string(getpid()) + ".kva";
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput in{data, size};
  const int mode = in.TakeByte() % 6;
  const bool useKey = (in.TakeByte() & 1) != 0;
  const char* key = useKey ? "kelvo" : nullptr;
  FuzzBlockCheck blocks;
  std::vector<std::uint8_t> image(in.data, in.data + in.size);
  const std::vector<std::uint8_t> original = image;
  ArchiveRecord record;
  ClearArchiveRecord(&record);
  int opened;
  if (mode <= 2) {
    opened = OpenArchiveFromMemory(&record, image.data(), image.size(), mode == 1, mode == 2, key, nullptr);
  } else {
    std::FILE* file = std::fopen(diskName.c_str(), "wb");
    if (file == nullptr) return 0;
    std::fwrite(image.data(), 1, image.size(), file);
    std::fclose(file);
    opened = mode == 5 ? OpenArchiveOnDisk(&record, diskName.c_str(), key)
                       : OpenArchiveIntoMemory(&record, diskName.c_str(), key, mode == 4);
  }
  if (opened == 0) {
    int files = 0;
    Walk(&record, "", 0, &files, mode == 5);
    CloseArchiveRecord(&record);
  }
  // A refused or released archive leaves the caller's image as it was.
  FUZZ_CHECK(image == original);
  return 0;
}
