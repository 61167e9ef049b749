// Files as the engine reads them: one global table of twelve file operations (plain files, files inside KVA
// archives, or a game's own set), streams over files or memory for the decoders, full-path resolution, the file
// handle type, and the archive-aware default set of operations.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Library/Main/KvHandle.h"
#include "Library/Main/KvTimer.h"

// An open file as the table's operations know it: an opaque pointer-sized value, 0 for "no file".
using FileValue = std::intptr_t;
// A running search as the table's find operations know it: -1 for "nothing found".
using FindValue = std::intptr_t;

inline constexpr int kFilePathCapacity = 260;   // characters of a find name or a directory buffer, with the NUL
inline constexpr int kFullPathCapacity = 1024;  // characters of a resolved full path, with the NUL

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

// The file handle type: records a game may make to hold an open file or a memory image.
inline constexpr int kFileHandleType = 17;
inline constexpr int kFileHandleLimit = 32768;
struct FileHandleRecord {
  HandleRecordHeader header;
  std::int32_t kind;  // 0 a file opened through the table, 1 a memory image
  FileValue file;
  void* memoryImage;  // from the allocator
};

int InitializeFileHandles();  // registers the file handle type; 0, -1 when called twice
int TerminateFileHandles();   // unregisters it, closing what its records hold; 0, -1 when not initialised
int DestroyFileHandleRecord(HandleRecordHeader* record);  // closes the file or frees the image; 0

// Full paths. `currentDirectory` NULL takes GetDirectoryViaTable; 0, or -1 and an empty text when the result
// does not fit in outputSize characters (with the NUL).
int ResolveFullPath(const char* path, char* output, int outputSize, const char* currentDirectory);
int ResolveFullPathCore(const char* path, char* output, int outputSize, const char* currentDirectory);

// The archive-aware set: a path such as data\a.png is read from the file A.PNG of an archive DATA.KVA standing for
// the folder data when there is one, else from the disk. Archives stay cached with reference counts.
inline constexpr int kArchiveCacheSlots = 4096;   // archives cached at once
inline constexpr int kOpenFileSlots = 32768;      // files open at once through this set

FileValue OpenFileArchiveAware(const char* path, int useCache, int ignored, int asynchronous);  // 0 on failure
int CloseFileArchiveAware(FileValue file);                                  // 0, -1 for a value not open
std::int64_t TellFileArchiveAware(FileValue file);                          // position, -1 for a value not open
int SeekFileArchiveAware(FileValue file, std::int64_t offset, int origin);  // 0 / -1
std::size_t ReadFileArchiveAware(void* buffer, std::size_t elementSize, std::size_t count,
                                 FileValue file);                           // whole elements read
int CheckEofArchiveAware(FileValue file);                                   // -1 at the end, else 0
int CheckIdleArchiveAware(FileValue file);                                  // 1 when idle
int ChangeDirectoryArchiveAware(const char* path);                          // 0, -1 on failure
int GetDirectoryArchiveAware(char* buffer);         // 0; -1 and an empty text on failure
FindValue FindFirstFileArchiveAware(const char* pattern, FileFindResult* result);  // -1 when nothing matches
int FindNextFileArchiveAware(FindValue find, FileFindResult* result);               // 0, -1 when no more
int FindCloseArchiveAware(FindValue find);                                          // 0, -1 for a foreign value
const FileFunctionTable* GetArchiveAwareFunctionTable();  // the twelve operations above

int InitializeArchiveLayer();  // 0, -1 when already done: the archive lock; closes unreferenced archives
int TerminateArchiveLayer();   // 0, -1 when not initialised: closes unreferenced archives, deletes the lock
// A cache slot for the archive at `archivePath` (an image, the whole file or the file on disk), one reference
// taken; -1 when it cannot be opened or the cache is full of referenced archives.
int OpenCachedArchive(int rememberedSlot, const char* archivePath, void* image, std::uint64_t imageSize, int copy,
                      int keepScrambled, int wholeFile, int asynchronous);
int CloseUnusedArchives();  // releases every cached archive with no reference; 0
// The archive standing for a folder of the path (one reference taken): 0, or -1 when there is none. The archive's
// name and the path inside it hold kFullPathCapacity characters.
int FindArchiveForPath(const char* path, int* cacheSlot, char* archiveName, char* pathInArchive);
int MakeUpperCaseFullPath(char* output, const char* path);  // output: kFullPathCapacity characters; 0 / -1
