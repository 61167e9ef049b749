// File calls of the kernel family: the current directory, creating and opening, writing, moving the file pointer
// and deleting. Paths go through the path model (KPath.cpp); open files join the kernel's handle table.
#include "Platform/Kernel/KFile.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "Platform/Kernel/KFileInternal.h"
#include "Platform/Kernel/KText.h"

namespace {

// Sets the calling thread's last error and returns INVALID_HANDLE_VALUE, so each failure path of
// K_CreateFileA is a single return.
K_HANDLE FailWith(K_DWORD error) {
  K_SetLastError(error);
  return K_INVALID_HANDLE_VALUE;
}

}  // namespace

// Runs when the last shared_ptr to the object drops, whether that is the handle table's or a copy
// a call got from KFindFile, so a read or write in progress keeps its descriptor open across a
// concurrent close.
KFileObject::~KFileObject() { close(Descriptor); }

// Looks the handle up by kind, so a find handle or other kind passed to a file call gives an empty
// pointer.
std::shared_ptr<KFileObject> KFindFile(K_HANDLE handle) { return KFindHandleAs<KFileObject>(handle, KHandleKind::File); }

// Linux gives ENOENT both for a missing file and for a missing folder; parentExists chooses
// FILE_NOT_FOUND or PATH_NOT_FOUND. Any errno not listed, such as EACCES, EPERM or EROFS, is
// reported as ACCESS_DENIED.
K_DWORD KErrorFromErrno(int error, bool parentExists) {
  switch (error) {
    case ENOENT:
      return parentExists ? K_ERROR_FILE_NOT_FOUND : K_ERROR_PATH_NOT_FOUND;
    case ENOTDIR:
    case ENAMETOOLONG:
    case ELOOP:
      return K_ERROR_PATH_NOT_FOUND;
    case EEXIST:
      return K_ERROR_FILE_EXISTS;
    case ENOMEM:
      return K_ERROR_NOT_ENOUGH_MEMORY;
    default:
      return K_ERROR_ACCESS_DENIED;
  }
}

K_DWORD K_GetCurrentDirectoryA(K_DWORD bufferLength, char* buffer) {
  // With a null buffer and size 0, glibc's getcwd allocates a buffer of the needed size, which is
  // freed once converted.
  char* current = getcwd(nullptr, 0);
  if (current == nullptr) {
    K_SetLastError(KErrorFromErrno(errno, false));
    return 0;
  }
  std::string windowsPath;
  bool converted = KMakeWindowsPath(current, &windowsPath);
  std::free(current);
  if (!converted) {
    K_SetLastError(K_ERROR_PATH_NOT_FOUND);  // a folder name with no CP932 form
    return 0;
  }
  auto length = static_cast<K_DWORD>(windowsPath.size());
  // Windows sizing rule: for "C:\work" (7 bytes), bufferLength 8 or more copies 8 bytes with the
  // NUL and returns 7; bufferLength 7 writes nothing and returns 8, so the caller can size a
  // buffer and call again.
  if (buffer == nullptr || bufferLength <= length) return length + 1;
  std::memcpy(buffer, windowsPath.c_str(), windowsPath.size() + 1);
  return length;
}

K_BOOL K_SetCurrentDirectoryA(const char* path) {
  std::string linuxPath;
  K_DWORD error = KResolveWindowsPath(path, &linuxPath);
  if (error != K_ERROR_SUCCESS) {
    K_SetLastError(error);
    return K_FALSE;
  }
  struct stat info;
  // stat follows links, so a link to a directory is accepted; a missing target gives
  // FILE_NOT_FOUND and an existing non-directory gives PATH_NOT_FOUND.
  if (stat(linuxPath.c_str(), &info) != 0) {
    K_SetLastError(K_ERROR_FILE_NOT_FOUND);
    return K_FALSE;
  }
  if (!S_ISDIR(info.st_mode)) {
    K_SetLastError(K_ERROR_PATH_NOT_FOUND);
    return K_FALSE;
  }
  // chdir changes the directory for every thread of the process, not only the caller.
  if (chdir(linuxPath.c_str()) != 0) {
    K_SetLastError(KErrorFromErrno(errno, true));
    return K_FALSE;
  }
  return K_TRUE;
}

K_HANDLE K_CreateFileA(const char* fileName, K_DWORD desiredAccess, K_DWORD, K_SECURITY_ATTRIBUTES*,
                       K_DWORD creationDisposition, K_DWORD, K_HANDLE) {
  std::string linuxPath;
  K_DWORD error = KResolveWindowsPath(fileName, &linuxPath);
  if (error != K_ERROR_SUCCESS) return FailWith(error);
  // Counted after resolving but before any existence check, so a create that fails because the
  // file is missing still counts.
  KCountFileCall(linuxPath, false);

  struct stat info;
  bool exists = stat(linuxPath.c_str(), &info) == 0;
  // A directory is refused before open() is tried, so every disposition reports ACCESS_DENIED for
  // it.
  if (exists && S_ISDIR(info.st_mode)) return FailWith(K_ERROR_ACCESS_DENIED);

  bool canRead = (desiredAccess & K_GENERIC_READ) != 0;
  bool canWrite = (desiredAccess & K_GENERIC_WRITE) != 0;
  // Access with neither right opens read-only, and the CanRead and CanWrite flags then refuse both
  // reads and writes. O_CLOEXEC keeps the descriptor out of child processes.
  int flags = O_CLOEXEC | (canRead && canWrite ? O_RDWR : canWrite ? O_WRONLY : O_RDONLY);
  // CREATE_NEW checks existence and also adds O_EXCL, so a file made between the stat and the open
  // still fails, with EEXIST mapped to FILE_EXISTS. Any disposition not listed is
  // INVALID_PARAMETER.
  switch (creationDisposition) {
    case K_CREATE_NEW:
      if (exists) return FailWith(K_ERROR_FILE_EXISTS);
      flags |= O_CREAT | O_EXCL;
      break;
    case K_CREATE_ALWAYS:
      flags |= O_CREAT | O_TRUNC;
      break;
    case K_OPEN_EXISTING:
      if (!exists) return FailWith(K_ERROR_FILE_NOT_FOUND);
      break;
    case K_OPEN_ALWAYS:
      flags |= O_CREAT;
      break;
    default:
      return FailWith(K_ERROR_INVALID_PARAMETER);
  }
  // For a new file, the process umask reduces mode 0666.
  int descriptor = open(linuxPath.c_str(), flags, 0666);
  if (descriptor < 0) return FailWith(KErrorFromErrno(errno, true));

  std::shared_ptr<KFileObject> file(new (std::nothrow) KFileObject(descriptor, canRead, canWrite));
  // No object owns the descriptor yet, so it is closed here by hand.
  if (!file) {
    close(descriptor);
    return FailWith(K_ERROR_NOT_ENOUGH_MEMORY);
  }
  // ReadFile counts its calls under this path.
  file->CounterPath = linuxPath;
  K_HANDLE handle = KRegisterHandle(file);
  if (handle == nullptr) return K_INVALID_HANDLE_VALUE;  // the descriptor goes with the object
  K_SetLastError(K_ERROR_SUCCESS);
  return handle;
}

K_BOOL K_WriteFile(K_HANDLE handle, const void* buffer, K_DWORD bytesToWrite, K_DWORD* bytesWritten,
                   K_OVERLAPPED*) {
  // Zeroed first, so every failure, an unknown handle included, reports 0 unless some bytes
  // already went out.
  if (bytesWritten != nullptr) *bytesWritten = 0;
  std::shared_ptr<KFileObject> file = KFindFile(handle);
  if (!file) return K_FALSE;
  if (!file->CanWrite) {
    K_SetLastError(K_ERROR_ACCESS_DENIED);
    return K_FALSE;
  }
  const auto* bytes = static_cast<const unsigned char*>(buffer);
  K_DWORD done = 0;
  // write() may take fewer bytes than asked, so the loop goes on until all are written and retries
  // EINTR. On an error, *bytesWritten keeps the partial count, e.g. 4096 of 10000.
  while (done < bytesToWrite) {
    ssize_t n = write(file->Descriptor, bytes + done, bytesToWrite - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (bytesWritten != nullptr) *bytesWritten = done;
      K_SetLastError(KErrorFromErrno(errno, true));
      return K_FALSE;
    }
    done += static_cast<K_DWORD>(n);
  }
  if (bytesWritten != nullptr) *bytesWritten = done;
  return K_TRUE;
}

// FILE_CURRENT reads the position with lseek without moving it; FILE_END takes fstat's size.
// Either failure leaves base at -1 with errno set. Example with FILE_END on a 100-byte file:
// distance -30 gives 70, and -130 gives -30, refused as NEGATIVE_SEEK.
K_DWORD KComputeSeekTarget(const KFileObject& file, K_LONGLONG distance, K_DWORD moveMethod, K_LONGLONG* target) {
  off_t base;
  if (moveMethod == K_FILE_BEGIN) {
    base = 0;
  } else if (moveMethod == K_FILE_CURRENT) {
    base = lseek(file.Descriptor, 0, SEEK_CUR);
  } else if (moveMethod == K_FILE_END) {
    struct stat info;
    base = fstat(file.Descriptor, &info) == 0 ? info.st_size : -1;
  } else {
    return K_ERROR_INVALID_PARAMETER;
  }
  if (base < 0) return KErrorFromErrno(errno, true);
  // A target before the start (or one the offset type cannot hold) is refused and the position kept.
  if (__builtin_add_overflow(static_cast<K_LONGLONG>(base), distance, target) || *target < 0)
    return K_ERROR_NEGATIVE_SEEK;
  return K_ERROR_SUCCESS;
}

K_DWORD K_SetFilePointer(K_HANDLE handle, K_LONG distanceLow, K_LONG* distanceHigh, K_DWORD moveMethod) {
  std::shared_ptr<KFileObject> file = KFindFile(handle);
  if (!file) return K_INVALID_SET_FILE_POINTER;
  // Without a high part the distance is the signed 32-bit value; with one, the two form a signed 64-bit value.
  K_LONGLONG distance = distanceHigh == nullptr
                            ? static_cast<K_LONGLONG>(distanceLow)
                            : static_cast<K_LONGLONG>((static_cast<K_ULONGLONG>(static_cast<K_ULONG>(*distanceHigh))
                                                       << 32) |
                                                      static_cast<K_ULONG>(distanceLow));
  // Example: high 0 and low 0x10 give 16; high 0xFFFFFFFF and low 0xFFFFFFF6 give -10.
  K_LONGLONG target;
  if (K_DWORD error = KComputeSeekTarget(*file, distance, moveMethod, &target); error != K_ERROR_SUCCESS) {
    K_SetLastError(error);
    return K_INVALID_SET_FILE_POINTER;
  }
  // Example: without a high part, a target of 0x100000000 (4 GiB) is refused before the file
  // pointer moves.
  if (distanceHigh == nullptr && target > 0xFFFFFFFFll) {
    K_SetLastError(K_ERROR_INVALID_PARAMETER);  // the new position would not fit the 32-bit result
    return K_INVALID_SET_FILE_POINTER;
  }
  // The pointer moves only after every check has passed, so a failed call leaves the position
  // where it was.
  if (lseek(file->Descriptor, static_cast<off_t>(target), SEEK_SET) < 0) {
    K_SetLastError(KErrorFromErrno(errno, true));
    return K_INVALID_SET_FILE_POINTER;
  }
  if (distanceHigh != nullptr) *distanceHigh = static_cast<K_LONG>(target >> 32);
  K_SetLastError(K_ERROR_SUCCESS);
  // A position whose low 32 bits are all ones returns the same value as a failure; callers tell
  // them apart by the last error, set to SUCCESS just above.
  return static_cast<K_DWORD>(target & 0xFFFFFFFF);
}

K_BOOL K_SetEndOfFile(K_HANDLE handle) {
  std::shared_ptr<KFileObject> file = KFindFile(handle);
  if (!file) return K_FALSE;
  if (!file->CanWrite) {
    K_SetLastError(K_ERROR_ACCESS_DENIED);
    return K_FALSE;
  }
  // ftruncate both cuts and extends to the current position; the file pointer itself does not
  // move.
  const off_t position = lseek(file->Descriptor, 0, SEEK_CUR);
  if (position < 0 || ftruncate(file->Descriptor, position) != 0) {
    K_SetLastError(KErrorFromErrno(errno, true));
    return K_FALSE;
  }
  K_SetLastError(K_ERROR_SUCCESS);
  return K_TRUE;
}

K_BOOL K_DeleteFileA(const char* fileName) {
  std::string linuxPath;
  K_DWORD error = KResolveWindowsPath(fileName, &linuxPath);
  if (error != K_ERROR_SUCCESS) {
    K_SetLastError(error);
    return K_FALSE;
  }
  struct stat info;
  // lstat, not stat: a symbolic link is judged, and unlinked, as itself, even when its target is
  // missing or is a directory.
  if (lstat(linuxPath.c_str(), &info) != 0) {
    K_SetLastError(K_ERROR_FILE_NOT_FOUND);
    return K_FALSE;
  }
  if (S_ISDIR(info.st_mode)) {
    K_SetLastError(K_ERROR_ACCESS_DENIED);
    return K_FALSE;
  }
  if (unlink(linuxPath.c_str()) != 0) {
    K_SetLastError(KErrorFromErrno(errno, true));
    return K_FALSE;
  }
  return K_TRUE;
}

K_BOOL K_DeleteFileW(const K_WCHAR* fileName) {
  if (fileName == nullptr) {
    K_SetLastError(K_ERROR_INVALID_PARAMETER);
    return K_FALSE;
  }
  // A name without an ANSI form names no file the layer can have made.
  char name[K_MAX_PATH * 2 + 1];
  K_BOOL lossy = 0;
  // With length -1, the terminating NUL is converted too. A name too long for the buffer gives 0,
  // and lossy flags characters the ANSI code page lacks; both report FILE_NOT_FOUND.
  const int bytes = K_WideCharToMultiByte(K_CP_ACP, 0, fileName, -1, name, sizeof name, nullptr, &lossy);
  if (bytes <= 0 || lossy) {
    K_SetLastError(K_ERROR_FILE_NOT_FOUND);
    return K_FALSE;
  }
  return K_DeleteFileA(name);
}
