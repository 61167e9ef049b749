// Bytes in memory behind the engine's file function table, for the programs that hand a generated movie straight
// to the Theora decoder (the fuzz target, the benchmarks): the decoder reads through Seek, Read and Eof only.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "Library/Main/KvFile.h"

struct MovieMemoryFile {
  const std::uint8_t* Data;
  std::int64_t Size;
  std::int64_t Position;

  FileValue Value() { return reinterpret_cast<FileValue>(this); }
};

namespace moviefixture {

inline MovieMemoryFile* AsFile(FileValue f) { return reinterpret_cast<MovieMemoryFile*>(f); }
inline FileValue OpenNothing(const char*, int, int, int) { return 0; }
inline int CloseNothing(FileValue) { return 0; }
inline std::int64_t Tell(FileValue f) { return AsFile(f)->Position; }
inline int Seek(FileValue f, std::int64_t offset, int origin) {
  MovieMemoryFile* file = AsFile(f);
  const std::int64_t base = origin == 0 ? 0 : origin == 1 ? file->Position : file->Size;
  if (base + offset < 0) return -1;
  file->Position = base + offset;
  return 0;
}
inline std::size_t Read(void* buffer, std::size_t elementSize, std::size_t count, FileValue f) {
  MovieMemoryFile* file = AsFile(f);
  if (elementSize == 0 || file->Position >= file->Size) return 0;
  const std::size_t left = static_cast<std::size_t>(file->Size - file->Position);
  const std::size_t n = std::min(count, left / elementSize);
  std::memcpy(buffer, file->Data + file->Position, n * elementSize);
  file->Position += static_cast<std::int64_t>(n * elementSize);
  return n;
}
inline int Eof(FileValue f) { return AsFile(f)->Position >= AsFile(f)->Size; }
inline int Idle(FileValue) { return 1; }
inline int ChangeNothing(const char*) { return -1; }
inline int GetNothing(char* buffer) {
  buffer[0] = '\0';
  return 0;
}
inline FindValue FindNothing(const char*, FileFindResult*) { return -1; }
inline int FindNextNothing(FindValue, FileFindResult*) { return -1; }
inline int FindCloseNothing(FindValue) { return 0; }

}  // namespace moviefixture

// The table: opening by name finds nothing; files are made by the caller as MovieMemoryFile values.
inline const FileFunctionTable* MovieMemoryFileTable() {
  using namespace moviefixture;
  static const FileFunctionTable table = {OpenNothing, CloseNothing,  Tell,       Seek,        Read,
                                          Eof,         Idle,          ChangeNothing, GetNothing, FindNothing,
                                          FindNextNothing, FindCloseNothing};
  return &table;
}
