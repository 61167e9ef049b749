// The calling thread's last error and the Windows error codes the layer reports.
#pragma once

#include "Platform/KTypes.h"

inline constexpr K_DWORD K_ERROR_SUCCESS = 0;
inline constexpr K_DWORD K_ERROR_FILE_NOT_FOUND = 2;
inline constexpr K_DWORD K_ERROR_PATH_NOT_FOUND = 3;
inline constexpr K_DWORD K_ERROR_ACCESS_DENIED = 5;
inline constexpr K_DWORD K_ERROR_INVALID_HANDLE = 6;
inline constexpr K_DWORD K_ERROR_FILE_EXISTS = 80;
inline constexpr K_DWORD K_ERROR_INVALID_PARAMETER = 87;
inline constexpr K_DWORD K_ERROR_INSUFFICIENT_BUFFER = 122;
inline constexpr K_DWORD K_ERROR_NEGATIVE_SEEK = 131;

K_DWORD K_GetLastError();             // the calling thread's last error
void K_SetLastError(K_DWORD error);   // sets the calling thread's last error
