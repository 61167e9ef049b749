// The last error is per thread, as on Windows.
#include "Platform/Kernel/KErrors.h"

namespace {
thread_local K_DWORD lastError = K_ERROR_SUCCESS;
}

K_DWORD K_GetLastError() { return lastError; }
void K_SetLastError(K_DWORD error) { lastError = error; }
