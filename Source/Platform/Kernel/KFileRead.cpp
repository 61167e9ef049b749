// Reading files of the kernel family: ReadFile, the 64-bit size and file pointer, and the per-path call counters
// that tests read through KFileTest.h.
#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <string>

#include "Platform/Kernel/KFile.h"
#include "Platform/Kernel/KFileInternal.h"
#include "Platform/Kernel/KFileTest.h"

namespace {

// How many CreateFileA and ReadFile calls one Linux path has seen since the last reset.
struct FileCallCounts {
  int creates = 0;
  int reads = 0;
};

struct CounterState {
  std::mutex lock;
  std::map<std::string, FileCallCounts> counts;  // by Linux path: one entry per distinct file touched
};

// A function-local static, built on its first use from any call.
CounterState& Counters() {
  static CounterState state;
  return state;
}

// Resolves the Windows path the way CreateFileA does, so spellings that differ only in case count
// together when they resolve to the same existing name. A path that does not resolve, or was never
// touched, counts 0.
int ReadCount(const char* windowsPath, bool isRead) {
  std::string linuxPath;
  if (KResolveWindowsPath(windowsPath, &linuxPath) != K_ERROR_SUCCESS) return 0;
  CounterState& c = Counters();
  std::lock_guard<std::mutex> guard(c.lock);
  auto it = c.counts.find(linuxPath);
  if (it == c.counts.end()) return 0;
  return isRead ? it->second.reads : it->second.creates;
}

}  // namespace

void KCountFileCall(const std::string& linuxPath, bool isRead) {
  CounterState& c = Counters();
  std::lock_guard<std::mutex> guard(c.lock);
  // operator[] adds a zeroed entry the first time a path is seen.
  FileCallCounts& n = c.counts[linuxPath];
  if (isRead)
    ++n.reads;
  else
    ++n.creates;
}

int KGetCreateFileCount(const char* windowsPath) { return ReadCount(windowsPath, false); }
int KGetReadFileCount(const char* windowsPath) { return ReadCount(windowsPath, true); }

void KResetFileCounters() {
  CounterState& c = Counters();
  std::lock_guard<std::mutex> guard(c.lock);
  c.counts.clear();
}

K_BOOL K_ReadFile(K_HANDLE handle, void* buffer, K_DWORD bytesToRead, K_DWORD* bytesRead, K_OVERLAPPED*) {
  if (bytesRead != nullptr) *bytesRead = 0;
  std::shared_ptr<KFileObject> file = KFindFile(handle);
  if (!file) return K_FALSE;
  if (!file->CanRead) {
    K_SetLastError(K_ERROR_ACCESS_DENIED);
    return K_FALSE;
  }
  // Counted only once the handle and the read right have been checked, under the path the file was
  // opened with.
  KCountFileCall(file->CounterPath, true);
  auto* bytes = static_cast<unsigned char*>(buffer);
  K_DWORD done = 0;
  // Reads until bytesToRead bytes are in or the file ends: asking 100 bytes with 40 left gives 40
  // and TRUE, and the next call gives 0 and TRUE.
  while (done < bytesToRead) {
    const ssize_t n = read(file->Descriptor, bytes + done, bytesToRead - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (bytesRead != nullptr) *bytesRead = done;
      K_SetLastError(KErrorFromErrno(errno, true));
      return K_FALSE;
    }
    if (n == 0) break;  // the end of the file
    done += static_cast<K_DWORD>(n);
  }
  if (bytesRead != nullptr) *bytesRead = done;
  K_SetLastError(K_ERROR_SUCCESS);
  return K_TRUE;
}

K_BOOL K_GetFileSizeEx(K_HANDLE handle, K_LARGE_INTEGER* size) {
  std::shared_ptr<KFileObject> file = KFindFile(handle);
  if (!file) return K_FALSE;
  struct stat info;
  // fstat on the open descriptor, so the size includes writes made through any handle to the file.
  if (fstat(file->Descriptor, &info) != 0) {
    K_SetLastError(KErrorFromErrno(errno, true));
    return K_FALSE;
  }
  size->QuadPart = static_cast<K_LONGLONG>(info.st_size);
  return K_TRUE;
}

// Unlike K_SetFilePointer, the whole 64-bit target is used, with no 32-bit limit.
K_BOOL K_SetFilePointerEx(K_HANDLE handle, K_LARGE_INTEGER distance, K_LARGE_INTEGER* newPosition,
                          K_DWORD moveMethod) {
  std::shared_ptr<KFileObject> file = KFindFile(handle);
  if (!file) return K_FALSE;
  K_LONGLONG target;
  if (K_DWORD error = KComputeSeekTarget(*file, distance.QuadPart, moveMethod, &target); error != K_ERROR_SUCCESS) {
    K_SetLastError(error);
    return K_FALSE;
  }
  if (lseek(file->Descriptor, static_cast<off_t>(target), SEEK_SET) < 0) {
    K_SetLastError(KErrorFromErrno(errno, true));
    return K_FALSE;
  }
  if (newPosition != nullptr) newPosition->QuadPart = target;
  K_SetLastError(K_ERROR_SUCCESS);
  return K_TRUE;
}
