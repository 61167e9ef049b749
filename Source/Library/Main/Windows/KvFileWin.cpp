// Plain Windows files for reading, and the temporary file for writing.
//
// Direct mode: reads and seeks are system calls on the caller's thread. Thread mode (the cache or asynchronous
// option): an access thread owns its own handle of the file and carries out one command at a time, handed over
// through two manual-reset events: the caller waits for "done", stores the command, clears "done" and sets
// "request"; the thread clears "request", works, and sets "done". With the cache option the thread reads ahead
// into 128 KB while no command comes for 100 ms, and serves a read from the cache when it continues exactly at
// the cache's position.
//
// Depends on: KvMemory, KvLog, KvFile (full paths, the find record), KvTimer (local dates), the kernel family.
#include "Library/Main/Windows/KvFileWin.h"

#include <cstring>

#include "Library/Main/KvLog.h"
#include "Library/Main/KvMemory.h"
#include "Platform/Kernel/KFile.h"
#include "Platform/Kernel/KKernel.h"

struct PlainFileRecord {
  K_HANDLE handle;  // direct mode
  int threadMode;
  int cacheOption;
  int asyncOption;
  int endFlag;
  std::int64_t position;
  std::int64_t size;
  // The access thread's part.
  K_DWORD threadId;
  K_HANDLE thread;
  K_HANDLE threadFile;
  K_HANDLE requestEvent;  // manual reset, created clear
  K_HANDLE doneEvent;     // manual reset, created set
  int command;
  volatile int exited;
  int openFailed;
  char path[K_MAX_PATH];
  std::uint8_t* readDestination;
  std::int64_t readPosition;
  std::uint64_t readSize;
  std::uint64_t readDone;  // bytes the last read command really delivered
  std::int64_t seekTarget;
  std::uint8_t* cache;
  std::int64_t cachePosition;
  std::uint64_t cacheBytes;
};

namespace {

enum FileCommand { kCommandOpen = 0, kCommandClose = 1, kCommandRead = 2, kCommandSeek = 3, kCommandExit = 4 };

constexpr int kCacheWaitMs = 100;
constexpr K_DWORD kLargestSystemRead = 0x40000000;  // one ReadFile call moves at most 1 GB

K_HANDLE OpenForReading(const char* path) {
  return K_CreateFileA(path, K_GENERIC_READ, K_FILE_SHARE_READ, nullptr, K_OPEN_EXISTING, K_FILE_ATTRIBUTE_NORMAL,
                       nullptr);
}

bool SetSystemPosition(K_HANDLE handle, std::int64_t position) {
  K_LARGE_INTEGER to;
  to.QuadPart = position;
  return K_SetFilePointerEx(handle, to, nullptr, K_FILE_BEGIN) != K_FALSE;
}

// Reads up to `bytes` with as many system reads as it takes; stops at the end of the file or an error.
std::uint64_t ReadSystem(K_HANDLE handle, std::uint8_t* to, std::uint64_t bytes) {
  std::uint64_t done = 0;
  while (done < bytes) {
    const std::uint64_t left = bytes - done;
    const K_DWORD ask = left > kLargestSystemRead ? kLargestSystemRead : static_cast<K_DWORD>(left);
    K_DWORD got = 0;
    if (K_ReadFile(handle, to + done, ask, &got, nullptr) == K_FALSE || got == 0) break;
    done += got;
  }
  return done;
}

void PostCommand(PlainFileRecord* f, int command) {
  K_WaitForSingleObject(f->doneEvent, K_INFINITE);
  f->command = command;
  K_ResetEvent(f->doneEvent);
  K_SetEvent(f->requestEvent);
}

void ServeRead(PlainFileRecord* f) {
  std::uint8_t* to = f->readDestination;
  std::int64_t at = f->readPosition;
  std::uint64_t want = f->readSize;
  std::uint64_t done = 0;
  if (f->cache != nullptr && f->cacheBytes > 0 && f->cachePosition == at) {
    const std::uint64_t n = want < f->cacheBytes ? want : f->cacheBytes;
    std::memcpy(to, f->cache, n);
    to += n;
    at += static_cast<std::int64_t>(n);
    want -= n;
    done += n;
    // What is left in the cache now starts n bytes further on.
    f->cachePosition += static_cast<std::int64_t>(n);
    f->cacheBytes -= n;
    std::memmove(f->cache, f->cache + n, f->cacheBytes);
  }
  if (want > 0) {
    std::uint64_t got = 0;
    if (SetSystemPosition(f->threadFile, at)) got = ReadSystem(f->threadFile, to, want);
    done += got;
    if (f->cache != nullptr) {
      f->cachePosition = at + static_cast<std::int64_t>(got);
      f->cacheBytes = 0;
    }
  }
  f->readDone = done;
}

void ReadAhead(PlainFileRecord* f) {
  if (f->threadFile == nullptr || f->cacheBytes >= kPlainFileCacheSize) return;
  if (f->cachePosition + static_cast<std::int64_t>(f->cacheBytes) >= f->size) return;  // nothing left to read
  if (!SetSystemPosition(f->threadFile, f->cachePosition + static_cast<std::int64_t>(f->cacheBytes))) return;
  f->cacheBytes += ReadSystem(f->threadFile, f->cache + f->cacheBytes, kPlainFileCacheSize - f->cacheBytes);
}

K_DWORD RunFileAccessThread(void* parameter) {
  auto* f = static_cast<PlainFileRecord*>(parameter);
  for (;;) {
    if (f->cache == nullptr) {
      K_WaitForSingleObject(f->requestEvent, K_INFINITE);
    } else if (K_WaitForSingleObject(f->requestEvent, kCacheWaitMs) == K_WAIT_TIMEOUT) {
      ReadAhead(f);
      continue;
    }
    K_ResetEvent(f->requestEvent);
    K_ResetEvent(f->doneEvent);
    switch (f->command) {
      case kCommandOpen:
        f->threadFile = OpenForReading(f->path);
        if (f->threadFile == K_INVALID_HANDLE_VALUE || f->threadFile == nullptr) {
          f->threadFile = nullptr;
          f->openFailed = 1;
          f->exited = 1;
          K_SetEvent(f->doneEvent);
          return 1;
        }
        break;
      case kCommandClose:
        K_CloseHandle(f->threadFile);
        f->threadFile = nullptr;
        break;
      case kCommandRead: ServeRead(f); break;
      case kCommandSeek:
        if (f->threadFile != nullptr) SetSystemPosition(f->threadFile, f->seekTarget);
        if (f->cache != nullptr) {
          f->cachePosition = f->seekTarget;
          f->cacheBytes = 0;
        }
        break;
      case kCommandExit:
        if (f->threadFile != nullptr) K_CloseHandle(f->threadFile);
        f->threadFile = nullptr;
        f->exited = 1;
        K_SetEvent(f->doneEvent);
        return 1;
      default: break;
    }
    K_SetEvent(f->doneEvent);
  }
}

// Frees what a thread-mode record holds besides the record itself.
void ReleaseThreadParts(PlainFileRecord* f) {
  if (f->thread != nullptr) {
    K_WaitForSingleObject(f->thread, K_INFINITE);  // signalled once the thread has ended
    K_CloseHandle(f->thread);
  }
  if (f->requestEvent != nullptr) K_CloseHandle(f->requestEvent);
  if (f->doneEvent != nullptr) K_CloseHandle(f->doneEvent);
  FreeMemory(f->cache);
}

DateTimeRecord ToDateTime(const K_FILETIME& t) {
  DateTimeRecord r;
  ConvertFileTimeToDateTime(&t, &r);
  return r;
}

void ConvertFindDataToFileInfo(FileFindResult* result, const K_WIN32_FIND_DATAA& data) {
  std::memset(result, 0, sizeof *result);
  std::memcpy(result->name, data.cFileName, sizeof result->name);
  result->name[sizeof result->name - 1] = '\0';
  result->isDirectory = (data.dwFileAttributes & K_FILE_ATTRIBUTE_DIRECTORY) != 0 ? 1 : 0;
  result->size = static_cast<std::int64_t>((static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow);
  result->creationTime = ToDateTime(data.ftCreationTime);
  result->lastWriteTime = ToDateTime(data.ftLastWriteTime);
}

// The table's operations over file values.
PlainFileRecord* AsRecord(FileValue file) { return reinterpret_cast<PlainFileRecord*>(file); }
FileValue TableOpen(const char* path, int useCache, int ignored, int asynchronous) {
  return reinterpret_cast<FileValue>(OpenPlainFile(path, useCache, ignored, asynchronous));
}
int TableClose(FileValue f) { return ClosePlainFile(AsRecord(f)); }
std::int64_t TableTell(FileValue f) { return TellPlainFile(AsRecord(f)); }
int TableSeek(FileValue f, std::int64_t offset, int origin) { return SeekPlainFile(AsRecord(f), offset, origin); }
std::size_t TableRead(void* buffer, std::size_t elementSize, std::size_t count, FileValue f) {
  return ReadPlainFile(buffer, elementSize, count, AsRecord(f));
}
int TableEof(FileValue f) { return CheckPlainFileEof(AsRecord(f)); }
int TableIdle(FileValue f) { return CheckPlainFileIdle(AsRecord(f)); }

constexpr FileFunctionTable kPlainFileFunctions = {
    TableOpen, TableClose,           TableTell,         TableSeek,          TableRead,         TableEof,
    TableIdle, ChangePlainDirectory, GetPlainDirectory, FindFirstPlainFile, FindNextPlainFile, FindClosePlainFile};

}  // namespace

PlainFileRecord* OpenPlainFile(const char* path, int useCache, int, int asynchronous) {
  if (path == nullptr || strnlen(path, K_MAX_PATH) >= static_cast<std::size_t>(K_MAX_PATH)) return nullptr;
  auto* f = static_cast<PlainFileRecord*>(KV_ALLOC_ZEROED(static_cast<int>(sizeof(PlainFileRecord))));
  if (f == nullptr) return nullptr;
  f->threadMode = (useCache != 0 || asynchronous != 0) ? 1 : 0;
  f->cacheOption = useCache != 0 ? 1 : 0;
  f->asyncOption = asynchronous != 0 ? 1 : 0;

  K_HANDLE h = OpenForReading(path);
  K_LARGE_INTEGER size;
  if (h == K_INVALID_HANDLE_VALUE || h == nullptr) {
    // A file that cannot be opened is reported in thread mode only, the same whichever open finds it missing.
    const int threadMode = f->threadMode;
    FreeMemory(f);
    if (threadMode != 0) WriteLogText("ファイルのオープンに失敗しました\n");
    return nullptr;
  }
  if (K_GetFileSizeEx(h, &size) == K_FALSE) {
    K_CloseHandle(h);
    FreeMemory(f);
    return nullptr;
  }
  f->size = size.QuadPart;
  if (f->threadMode == 0) {
    f->handle = h;
    return f;
  }
  K_CloseHandle(h);

  if (f->cacheOption != 0) {
    f->cache = static_cast<std::uint8_t*>(KV_ALLOC(kPlainFileCacheSize));
    if (f->cache == nullptr) {
      FreeMemory(f);
      WriteLogText("ファイル読み込みキャッシュ用メモリの確保に失敗しました\n");
      return nullptr;
    }
  }
  f->requestEvent = K_CreateEventA(nullptr, K_TRUE, K_FALSE, nullptr);
  f->doneEvent = K_CreateEventA(nullptr, K_TRUE, K_TRUE, nullptr);
  if (f->requestEvent != nullptr && f->doneEvent != nullptr)
    f->thread = K_CreateThread(nullptr, 0, RunFileAccessThread, f, K_CREATE_SUSPENDED, &f->threadId);
  if (f->thread == nullptr) {
    ReleaseThreadParts(f);
    FreeMemory(f);
    WriteLogText("ファイルアクセス専用スレッドの作成に失敗しました\n");
    return nullptr;
  }
  K_SetThreadPriority(f->thread, K_THREAD_PRIORITY_LOWEST);
  K_ResumeThread(f->thread);

  std::strcpy(f->path, path);
  PostCommand(f, kCommandOpen);
  K_WaitForSingleObject(f->doneEvent, K_INFINITE);
  if (f->openFailed != 0) {
    ReleaseThreadParts(f);
    FreeMemory(f);
    WriteLogText("ファイルのオープンに失敗しました\n");
    return nullptr;
  }
  return f;
}

int ClosePlainFile(PlainFileRecord* f) {
  if (f == nullptr) return -1;
  if (f->threadMode == 0) {
    // The record goes whatever the system says, so that a failed close leaks nothing.
    const K_BOOL closed = K_CloseHandle(f->handle);
    FreeMemory(f);
    return closed != K_FALSE ? 0 : -1;
  }
  PostCommand(f, kCommandExit);
  K_WaitForSingleObject(f->doneEvent, K_INFINITE);
  ReleaseThreadParts(f);
  FreeMemory(f);
  return 0;
}

std::int64_t TellPlainFile(PlainFileRecord* f) { return f->position; }

int SeekPlainFile(PlainFileRecord* f, std::int64_t offset, int origin) {
  std::int64_t base = 0;
  if (origin == 1) base = f->position;
  if (origin == 2) base = f->size;
  std::int64_t target = 0;
  if (origin >= 0 && origin <= 2 && __builtin_add_overflow(base, offset, &target)) return -1;
  // A seek from the start takes 0 for a negative offset, as memory and archive streams do; a target before the
  // start from the position or the end is refused. A target past the end reads nothing and sets the end flag.
  if (origin == 0 && target < 0) target = 0;
  if (target < 0) return -1;
  if (f->threadMode == 0) {
    if (!SetSystemPosition(f->handle, target)) return -1;
  } else {
    K_WaitForSingleObject(f->doneEvent, K_INFINITE);
    f->seekTarget = target;
    PostCommand(f, kCommandSeek);
  }
  f->position = target;
  f->endFlag = 0;
  return 0;
}

std::size_t ReadPlainFile(void* buffer, std::size_t elementSize, std::size_t count, PlainFileRecord* f) {
  if (elementSize == 0) return 0;
  if (f->position >= f->size) {
    f->endFlag = 1;
    return 0;
  }
  const std::uint64_t left = static_cast<std::uint64_t>(f->size - f->position);
  if (count > left / elementSize) count = left / elementSize;  // whole elements only
  if (count == 0) {
    f->endFlag = 1;
    return 0;
  }
  const std::uint64_t bytes = static_cast<std::uint64_t>(count) * elementSize;
  std::uint64_t got = bytes;
  if (f->threadMode == 0) {
    got = ReadSystem(f->handle, static_cast<std::uint8_t*>(buffer), bytes);
    f->readDone = got;
  } else {
    K_WaitForSingleObject(f->doneEvent, K_INFINITE);
    f->readDestination = static_cast<std::uint8_t*>(buffer);
    f->readPosition = f->position;
    f->readSize = bytes;
    PostCommand(f, kCommandRead);
    if (f->asyncOption == 0) {
      K_WaitForSingleObject(f->doneEvent, K_INFINITE);
      got = f->readDone;
    }
  }
  f->position += static_cast<std::int64_t>(got);
  // A file that has shrunk since it was opened ends where its bytes end now, so that a read-to-end loop stops.
  if (got < bytes) f->endFlag = 1;
  return static_cast<std::size_t>(got / elementSize);
}

int CheckPlainFileEof(PlainFileRecord* f) { return f->endFlag != 0 ? -1 : 0; }

int CheckPlainFileIdle(PlainFileRecord* f) {
  if (f->threadMode == 0) return 1;
  return K_WaitForSingleObject(f->doneEvent, 0) == K_WAIT_OBJECT_0 ? 1 : 0;
}

int WaitPlainFileIdle(PlainFileRecord* f) {
  if (f != nullptr && f->threadMode != 0) K_WaitForSingleObject(f->doneEvent, K_INFINITE);
  return 0;
}

std::int64_t GetPlainFileSize(PlainFileRecord* f) { return f->size; }

std::uint64_t GetPlainFileLastReadSize(PlainFileRecord* f) {
  WaitPlainFileIdle(f);
  return f->readDone;
}

int ChangePlainDirectory(const char* path) { return K_SetCurrentDirectoryA(path); }

int GetPlainDirectory(char* buffer) {
  const K_DWORD n = K_GetCurrentDirectoryA(kFilePathCapacity, buffer);
  if (n == 0 || n >= static_cast<K_DWORD>(kFilePathCapacity)) {
    buffer[0] = '\0';
    return 0;
  }
  return static_cast<int>(n);
}

FindValue FindFirstPlainFile(const char* pattern, FileFindResult* result) {
  K_WIN32_FIND_DATAA data;
  K_HANDLE h = K_FindFirstFileA(pattern, &data);
  if (h == K_INVALID_HANDLE_VALUE) return -1;
  if (result != nullptr) ConvertFindDataToFileInfo(result, data);
  return reinterpret_cast<FindValue>(h);
}

int FindNextPlainFile(FindValue find, FileFindResult* result) {
  K_WIN32_FIND_DATAA data;
  if (K_FindNextFileA(reinterpret_cast<K_HANDLE>(find), &data) == K_FALSE) return -1;
  if (result != nullptr) ConvertFindDataToFileInfo(result, data);
  return 0;
}

int FindClosePlainFile(FindValue find) {
  return K_FindClose(reinterpret_cast<K_HANDLE>(find)) != K_FALSE ? 0 : -1;
}

const FileFunctionTable* GetPlainFileFunctionTable() { return &kPlainFileFunctions; }

K_HANDLE OpenTempFileForWrite(char* fullName) {
  char folder[K_MAX_PATH + 1];
  const K_DWORD n = K_GetTempPathA(256, folder);
  if (n == 0 || n > 256) return nullptr;
  if (folder[n - 1] != '\\') {
    folder[n] = '\\';
    folder[n + 1] = '\0';
  }
  // The system makes a unique name and creates the file once, exclusively and private to the user; it is then
  // opened as it is, never deleted and made again under a name someone else could have taken meanwhile.
  char name[K_MAX_PATH];
  if (K_GetTempFileNameA(folder, "tmp", 0, name) == 0) return nullptr;
  char full[kFullPathCapacity];
  if (ResolveFullPath(name, full, sizeof full, nullptr) != 0) {
    K_DeleteFileA(name);
    return nullptr;
  }
  K_HANDLE h = K_CreateFileA(full, K_GENERIC_WRITE, 0, nullptr, K_OPEN_EXISTING, K_FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == K_INVALID_HANDLE_VALUE || h == nullptr) {
    K_DeleteFileA(name);
    return nullptr;
  }
  if (fullName != nullptr) std::strcpy(fullName, full);
  return h;
}
