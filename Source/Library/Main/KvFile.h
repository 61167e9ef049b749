// Files as the engine reads them: one global table of twelve file operations (plain files, files inside KVA
// archives, or a game's own set), streams over files or memory for the decoders, full-path resolution, the file
// handle type, and the archive-aware default set of operations.
#pragma once

#include <cstddef>
#include <cstdint>

// An open file as the table's operations know it: an opaque pointer-sized value, 0 for "no file".
using FileValue = std::intptr_t;
// A running search as the table's find operations know it: -1 for "nothing found".
using FindValue = std::intptr_t;

inline constexpr int kFilePathCapacity = 260;   // characters of a find name or a directory buffer, with the NUL
inline constexpr int kFullPathCapacity = 1024;  // characters of a resolved full path, with the NUL

// Local time of a file, six 32-bit fields.
struct DateTimeRecord {
  std::int32_t year;
  std::int32_t month;
  std::int32_t day;
  std::int32_t hour;
  std::int32_t minute;
  std::int32_t second;
};

// One entry reported by FindFirst / FindNext.
struct FileFindResult {
  char name[kFilePathCapacity];
  std::int32_t isDirectory;  // 1 for a directory
  std::int64_t size;         // bytes
  DateTimeRecord creationTime;
  DateTimeRecord lastWriteTime;
};

// The twelve file operations, in table order.
struct FileFunctionTable {
  FileValue (*Open)(const char* path, int useCache, int blockRead, int asynchronous);  // 0 on failure
  int (*Close)(FileValue file);                                                         // 0, -1 on failure
  std::int64_t (*Tell)(FileValue file);                                                 // byte position
  int (*Seek)(FileValue file, std::int64_t offset, int origin);  // origin 0 start, 1 position, 2 end; 0 / -1
  std::size_t (*Read)(void* buffer, std::size_t elementSize, std::size_t count, FileValue file);  // elements
  int (*Eof)(FileValue file);                                    // non-zero once the end was reached
  int (*IdleCheck)(FileValue file);                              // 1 when no asynchronous read is pending
  int (*ChangeDirectory)(const char* path);                      // see the installed set
  int (*GetDirectory)(char* buffer);                             // buffer of kFilePathCapacity characters
  FindValue (*FindFirst)(const char* pattern, FileFindResult* result);  // -1 when nothing matches
  int (*FindNext)(FindValue find, FileFindResult* result);              // 0, -1 when no further match
  int (*FindClose)(FindValue find);                                     // 0, -1 on failure
};

// The six stream operations; `data` is the stream's data pointer (a file value or a MemoryStream).
struct StreamFunctionTable {
  std::int64_t (*Tell)(void* data);                                  // byte position
  int (*Seek)(void* data, std::int64_t offset, int origin);          // 0 / -1
  std::size_t (*Read)(void* buffer, std::size_t elementSize, std::size_t count, void* data);  // elements read
  int (*Eof)(void* data);                                            // non-zero at the end
  int (*IdleCheck)(void* data);                                      // 1 when idle
  int (*Close)(void* data);                                          // 0
};

// A stream: its operations copied by value and the data they work on. Whoever makes one closes it.
struct DataStream {
  StreamFunctionTable functions;
  void* data;
};

// A stream over a block of memory that it does not own.
struct MemoryStream {
  const std::uint8_t* data;
  std::int32_t size;      // bytes
  std::int32_t position;  // bytes from the start
  std::int32_t endFlag;   // 1 after a read at the end
};

// The file function table.
int InstallFileFunctionTable(const FileFunctionTable* table);  // copies a caller's set, NULL the default; 0
const FileFunctionTable* GetFileFunctionTable();               // the current table
int SetPlainFilesOnly(int plainOnly);  // 1: the default set is the plain Windows set, not the archive-aware one
int GetPlainFilesOnly();               // the setting, 0 by default

FileValue OpenFileViaTable(const char* path, int useCache, int blockRead, int asynchronous);  // 0 on failure
int CloseFileViaTable(FileValue file);                                                       // slot 1
std::int64_t TellFileViaTable(FileValue file);                                               // slot 2
int SeekFileViaTable(FileValue file, std::int64_t offset, int origin);                       // slot 3
std::size_t ReadFileViaTable(void* buffer, std::size_t elementSize, std::size_t count, FileValue file);  // slot 4
int CheckEofViaTable(FileValue file);                                                        // slot 5
int CheckIdleViaTable(FileValue file);                                                       // slot 6
int ChangeDirectoryViaTable(const char* path);                                               // slot 7
int GetDirectoryViaTable(char* buffer);  // slot 8; buffer of kFilePathCapacity characters

// Streams. Both tables are constants, valid before InitializeFileHandles.
const StreamFunctionTable* GetFileStreamFunctions();    // file stream: slots 2, 3, 4, 5, 6 and 1 of the table
const StreamFunctionTable* GetMemoryStreamFunctions();  // memory stream operations

MemoryStream* CreateMemoryStream(const void* data, int size);  // position 0; NULL when refused
int CloseMemoryStream(MemoryStream* stream);                   // frees the record, not the data; 0
std::int64_t TellMemoryStream(MemoryStream* stream);           // position
int SeekMemoryStream(MemoryStream* stream, std::int64_t offset, int origin);  // clamps to 0..size; 0
std::size_t ReadMemoryStream(void* buffer, std::size_t elementSize, std::size_t count,
                             MemoryStream* stream);  // whole elements, or 1 for a last partial one
int CheckMemoryStreamEof(MemoryStream* stream);      // the end flag
int CheckMemoryStreamIdle(MemoryStream* stream);     // always 1

// Full paths. `currentDirectory` NULL takes GetDirectoryViaTable; 0, or -1 and an empty text when the result
// does not fit in outputSize characters (with the NUL).
int ResolveFullPath(const char* path, char* output, int outputSize, const char* currentDirectory);
int ResolveFullPathCore(const char* path, char* output, int outputSize, const char* currentDirectory);
