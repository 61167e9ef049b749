// C run-time services that take Windows paths: the path is resolved by the layer's path model (drive, both
// separators, names matched ignoring case, code page 932 names), then opened with the C library.
#include "Platform/CRuntime/KCRuntime.h"

#include <string>

#include "Platform/Kernel/KFileInternal.h"
#include "Platform/Kernel/KKernel.h"

std::FILE* K_fopen(const char* path, const char* mode) {
  if (path == nullptr || mode == nullptr) return nullptr;
  std::string linuxPath;
  if (KResolveWindowsPath(path, &linuxPath) != K_ERROR_SUCCESS) return nullptr;
  return std::fopen(linuxPath.c_str(), mode);
}
