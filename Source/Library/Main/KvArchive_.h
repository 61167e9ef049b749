// The reader of one open KVA archive: opened from a memory image, read whole into memory, or left on disk; its
// directory tree walked, files found by path and read through archive streams, directories listed by wildcard.
// Records and streams are not locked here: the archive-aware file access serialises lookups on one record.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Library/Main/KvArchiveFormat.h"
#include "Library/Main/KvFile.h"

struct PlainFileRecord;

inline constexpr int kArchivePathCapacity = 1024;    // an archive's path, with the NUL
inline constexpr int kArchivePatternCapacity = 260;  // a find pattern, with the NUL

// One open archive. Offsets are 64-bit whatever the version; the tables are walked through offsets that opening
// has checked against the table block, never through raw pointers taken from the file.
struct ArchiveRecord {
  int oldFormat;  // 1 for versions 0 to 5 (32-bit fields)
  // Header.
  std::uint8_t magic[2];
  int version;
  std::uint64_t tableBlockSize;
  std::uint64_t dataAreaOffset;
  std::uint64_t tableBlockOffset;
  std::uint64_t fileTableOffset;  // within the table block
  std::uint64_t dirTableOffset;   // within the table block
  std::uint64_t codePage;
  int charSet;
  PlainFileRecord* file;        // an archive left on disk
  std::uint8_t* image;          // the archive's bytes in the memory modes
  std::uint8_t* tableBlock;     // descrambled: an allocated copy or a pointer into the image
  int tableBlockOwned;          // 1 when tableBlock is an allocated copy
  std::uint64_t currentDir;     // offset of the current directory entry in the directory table
  std::uint64_t archiveSize;    // bytes of the archive file or image
  char path[kArchivePathCapacity];
  std::uint8_t key[kArchiveKeySize];
  int inMemory;
  int callerImage;              // the image came from the caller
  std::uint64_t imageSize;
  int copied;                   // the caller's image was copied
  int keepScrambled;            // the stored bytes stay scrambled in the image
  std::uint8_t* callerImagePointer;
  int preloadPending;
  PlainFileRecord* preloadFile;
};

// A file entry as read from the file table.
struct ArchiveFileEntry {
  std::uint64_t nameOffset;
  std::uint64_t attributes;
  std::uint64_t creationTime;
  std::uint64_t accessTime;
  std::uint64_t lastWriteTime;
  std::uint64_t dataOffset;
  std::uint64_t size;
  std::uint64_t storedSize;
  int compressed;
};

// One file of an archive being read.
struct ArchiveStream {
  ArchiveRecord* archive;
  ArchiveFileEntry entry;
  std::uint8_t* decoded;      // the decoded copy of a compressed file
  std::uint8_t* readBuffer;   // a compressed file's stored bytes while they are read
  PlainFileRecord* file;      // the stream's own archive file (archives on disk)
  int endFlag;
  std::uint64_t position;     // within the file's bytes
  int asynchronous;
  int pending;                // 0 none, 1 stored bytes of a compressed file, 2 plain bytes being read (within the
                              // read, which waits for them)
  std::uint64_t readPosition; // absolute offset in the archive of the next byte read from the file
  std::uint8_t* pendingBuffer;
  std::uint64_t pendingLength;
  std::uint64_t pendingPhase;
  int failed;                 // stored bytes that did not decode, or an archive that shrank under a read: reads
                              // give 0, at its end
};

// One enumeration.
struct ArchiveFind {
  ArchiveRecord* archive;
  char pattern[kArchivePatternCapacity];  // the name part, upper case
  std::uint64_t directory;                // directory entry being listed
  std::int64_t index;                     // next listed entry to test: 0 ".", 1 "..", then the entries
};

int ClearArchiveRecord(ArchiveRecord* record);  // zeroes every field; 0
int OpenArchiveFromMemory(ArchiveRecord* record, void* image, std::uint64_t size, int copy, int keepScrambled,
                          const char* keyText, const char* path);  // 0 / -1; a failure leaves the image as it was
int OpenArchiveIntoMemory(ArchiveRecord* record, const char* path, const char* keyText, int asynchronous);  // 0/-1
int OpenArchiveOnDisk(ArchiveRecord* record, const char* path, const char* keyText);  // 0 / -1
int FinishArchivePreload(ArchiveRecord* record);  // 1 when no whole-file read is pending, 0 while it runs
int ReleaseArchiveRecord(ArchiveRecord* record);  // 0; a caller's image descrambled in place is restored
int CloseArchiveRecord(ArchiveRecord* record);    // release, then clear; 0
std::uint8_t* GetArchiveMemoryImage(ArchiveRecord* record);  // NULL for an archive on disk

// Absolute offset of a file's stored bytes in the image and the file's size; 0 / -1.
int LocateArchiveFileData(ArchiveRecord* record, const char* path, std::uint64_t* offset, std::uint64_t* size);
// Moves the current directory along a path; 0 / -1 (restore 1: back to where it was on failure).
int ChangeArchiveDirectory(ArchiveRecord* record, const char* path, int restore, ArchiveNameRecord* lastName);
int FindArchiveEntryInDirectory(ArchiveRecord* record, const ArchiveNameRecord* name);  // into a subdirectory; 0/-1
// The file entry a path names (NULL for a missing file or a directory); the current directory is kept.
int FindArchiveFileEntry(const char* path, ArchiveRecord* record, ArchiveFileEntry* entry);  // 0 / -1
// The same for version 6 archives (64-bit fields); -1 for an archive of an older version.
int FindArchiveFileEntryV6(const char* path, ArchiveRecord* record, ArchiveFileEntry* entry);  // 0 / -1

int OpenArchiveStream(ArchiveStream* stream, ArchiveRecord* record, const char* path, int asynchronous);  // 0/-1
// Bytes read; an asynchronous stream on disk waits for its access thread's read and returns the bytes that arrived.
std::uint64_t ReadArchiveStream(ArchiveStream* stream, void* buffer, std::uint64_t bytes);
int SeekArchiveStream(ArchiveStream* stream, std::int64_t offset, int origin);  // clamps to 0..size; 0
std::int64_t TellArchiveStream(ArchiveStream* stream);                          // position
int CheckArchiveStreamEof(ArchiveStream* stream);                               // -1 at the end, else 0
int CheckArchiveStreamIdle(ArchiveStream* stream);                              // 1 when idle
int CloseArchiveStream(ArchiveStream* stream);                                  // 0

ArchiveFind* FindFirstInArchive(ArchiveRecord* record, const char* pattern, FileFindResult* result);  // NULL: none
int FindNextInArchive(ArchiveFind* find, FileFindResult* result);  // 0, -1 when no further match
int CloseArchiveFind(ArchiveFind* find);                            // releases the find state; 0

// Splits at the last backslash, slash or colon (kept in the directory part); name and directory hold
// kArchivePatternCapacity characters. 0, -1 when a part does not fit.
int SplitArchivePath(const char* path, const ArchiveRecord* record, char* name, char* directory);
int MatchArchiveWildcard(const char* name, const char* pattern, const ArchiveRecord* record);  // 0 match, -1 not

// Reads through the plain file, waits until it is idle and descrambles from the phase (all bits set: the file
// position before the read). Bytes read.
std::uint64_t ReadPlainFileKeyed(PlainFileRecord* file, void* buffer, std::uint64_t size,
                                 const std::uint8_t key[kArchiveKeySize], std::uint64_t phase);
// Applies the key to every file's stored bytes of an in-memory image (phase: the file's size) below a directory.
int ApplyKeyToArchiveFilesV5(ArchiveRecord* record, std::uint64_t directory);  // version 5 only; 0 / -1
int ApplyKeyToArchiveFilesV6(ArchiveRecord* record, std::uint64_t directory);  // version 6 only; 0 / -1
