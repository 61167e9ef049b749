// The layer's path model, shared by every file call of the kernel family.
#pragma once

#include <memory>
#include <string>

#include "Platform/KTypes.h"
#include "Platform/Kernel/KHandleTable.h"

// An open file of the handle table. The descriptor is closed when the last user lets go, so a call that is still
// working on the file when another thread closes its handle finishes on the same file.
struct KFileObject : KHandleObject {
  KFileObject(int descriptor, bool canRead, bool canWrite)
      : KHandleObject(KHandleKind::File), Descriptor(descriptor), CanRead(canRead), CanWrite(canWrite) {}
  ~KFileObject() override;
  const int Descriptor;
  const bool CanRead;
  const bool CanWrite;
  std::string CounterPath;  // the Linux path the call counters of KFileTest.h count this file under
};

// Counts a CreateFileA or ReadFile call for the file's path (KFileTest.h).
void KCountFileCall(const std::string& linuxPath, bool isRead);

// The open file behind `handle`; empty (last error ERROR_INVALID_HANDLE) when it is not an open file.
std::shared_ptr<KFileObject> KFindFile(K_HANDLE handle);

// The Windows error for a failed file call's errno; `parentExists` tells a missing file from a missing folder.
K_DWORD KErrorFromErrno(int error, bool parentExists);

// The absolute position a seek of `distance` from `moveMethod` (FILE_BEGIN, _CURRENT, _END) lands on, without
// moving the file; K_ERROR_SUCCESS, or the error to report (a target before the start is refused).
K_DWORD KComputeSeekTarget(const KFileObject& file, K_LONGLONG distance, K_DWORD moveMethod, K_LONGLONG* target);

// Resolves a Windows path (CP932) to the Linux path it names. Every component but the last must exist as a
// directory (ERROR_PATH_NOT_FOUND otherwise); the last resolves to an existing name when there is one, else keeps
// the name given, so that callers may create it. K_ERROR_SUCCESS with *linuxPath set, or the error code.
K_DWORD KResolveWindowsPath(const char* windowsPath, std::string* linuxPath);

// The Windows form ("C:\..." in CP932) of an absolute Linux path; false when a name has no CP932 form.
bool KMakeWindowsPath(const std::string& linuxPath, std::string* windowsPath);
