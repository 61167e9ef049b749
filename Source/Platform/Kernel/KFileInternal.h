// The layer's path model, shared by every file call of the kernel family.
#pragma once

#include <string>

#include "Platform/KTypes.h"

// Resolves a Windows path (CP932) to the Linux path it names. Every component but the last must exist as a
// directory (ERROR_PATH_NOT_FOUND otherwise); the last resolves to an existing name when there is one, else keeps
// the name given, so that callers may create it. K_ERROR_SUCCESS with *linuxPath set, or the error code.
K_DWORD KResolveWindowsPath(const char* windowsPath, std::string* linuxPath);

// The Windows form ("C:\..." in CP932) of an absolute Linux path; false when a name has no CP932 form.
bool KMakeWindowsPath(const std::string& linuxPath, std::string* windowsPath);
