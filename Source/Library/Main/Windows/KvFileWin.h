// Plain Windows files for reading: opened directly (reads and seeks on the calling thread) or with an access thread
// of their own (asynchronous reads, read-ahead into a 128 KB cache). These operations are the plain file function
// set and serve the archive reader for archive files. Also the temporary file that the movie code writes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Library/Main/KvFile.h"
#include "Platform/KTypes.h"

struct PlainFileRecord;

inline constexpr int kPlainFileCacheSize = 0x20000;  // read-ahead cache of a file opened with the cache option

// The plain set, in table order; `ignored` is the table's third Open argument.
PlainFileRecord* OpenPlainFile(const char* path, int useCache, int ignored, int asynchronous);  // NULL on failure
int ClosePlainFile(PlainFileRecord* file);                          // 0; the record is freed even on failure (-1)
std::int64_t TellPlainFile(PlainFileRecord* file);                  // position
int SeekPlainFile(PlainFileRecord* file, std::int64_t offset, int origin);  // 0; -1 for a target before 0
std::size_t ReadPlainFile(void* buffer, std::size_t elementSize, std::size_t count,
                          PlainFileRecord* file);                   // whole elements read
int CheckPlainFileEof(PlainFileRecord* file);                       // -1 when the end flag is set, else 0
int CheckPlainFileIdle(PlainFileRecord* file);                      // 1 when no command is under way
int ChangePlainDirectory(const char* path);  // SetCurrentDirectoryA's result: non-zero on success
int GetPlainDirectory(char* buffer);         // GetCurrentDirectoryA's result for 260 characters; 0, empty on failure
FindValue FindFirstPlainFile(const char* pattern, FileFindResult* result);  // find handle, -1 when none
int FindNextPlainFile(FindValue find, FileFindResult* result);               // 0, -1 when no further match
int FindClosePlainFile(FindValue find);                                      // 0, -1 for an unknown find
const FileFunctionTable* GetPlainFileFunctionTable();               // the twelve operations above

std::int64_t GetPlainFileSize(PlainFileRecord* file);               // size taken at opening
// Bytes the last read really delivered, fewer than asked when the file has shrunk since it was opened; waits for an
// asynchronous read to finish.
std::uint64_t GetPlainFileLastReadSize(PlainFileRecord* file);
int WaitPlainFileIdle(PlainFileRecord* file);                       // waits (1 ms steps) for the idle state; 0

K_HANDLE OpenTempFileForWrite(char* fullName);  // fullName: kFullPathCapacity characters or NULL; NULL on failure
