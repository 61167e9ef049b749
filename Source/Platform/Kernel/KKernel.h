// Kernel family of the platform layer: threads, synchronisation, heap, clocks, local time, system information,
// debugger output and the run-time module table. Windows semantics as the engine relies on them, over POSIX and
// pthreads. Test hooks live apart, in KKernelTest.h.
#pragma once

#include "Platform/KTypes.h"

// ---- Last error -------------------------------------------------------------------------------------------------

inline constexpr K_DWORD K_ERROR_SUCCESS = 0;
inline constexpr K_DWORD K_ERROR_INVALID_FUNCTION = 1;
inline constexpr K_DWORD K_ERROR_INVALID_HANDLE = 6;
inline constexpr K_DWORD K_ERROR_NOT_ENOUGH_MEMORY = 8;
inline constexpr K_DWORD K_ERROR_OUTOFMEMORY = 14;
inline constexpr K_DWORD K_ERROR_NOT_SUPPORTED = 50;
inline constexpr K_DWORD K_ERROR_INVALID_PARAMETER = 87;
inline constexpr K_DWORD K_ERROR_MOD_NOT_FOUND = 126;
inline constexpr K_DWORD K_ERROR_PROC_NOT_FOUND = 127;

K_DWORD K_GetLastError();                 // the calling thread's last error code
void K_SetLastError(K_DWORD errorCode);  // sets the calling thread's last error code

// ---- Handles ----------------------------------------------------------------------------------------------------

K_BOOL K_CloseHandle(K_HANDLE handle);  // TRUE; FALSE + ERROR_INVALID_HANDLE for an unknown or closed handle

// ---- Critical sections: recursive, owned by one thread at a time ------------------------------------------------

struct K_CRITICAL_SECTION {
  void* Implementation;  // the layer's own lock record, made by K_InitializeCriticalSection
};

void K_InitializeCriticalSection(K_CRITICAL_SECTION* section);
void K_EnterCriticalSection(K_CRITICAL_SECTION* section);
K_BOOL K_TryEnterCriticalSection(K_CRITICAL_SECTION* section);
void K_LeaveCriticalSection(K_CRITICAL_SECTION* section);
void K_DeleteCriticalSection(K_CRITICAL_SECTION* section);

// ---- Threads ----------------------------------------------------------------------------------------------------

struct K_SECURITY_ATTRIBUTES;  // accepted and ignored: the layer has no security descriptors
using K_LPTHREAD_START_ROUTINE = K_DWORD (*)(void* parameter);

inline constexpr K_DWORD K_CREATE_SUSPENDED = 0x00000004;
inline constexpr K_DWORD K_STILL_ACTIVE = 259;
inline constexpr int K_THREAD_PRIORITY_IDLE = -15;
inline constexpr int K_THREAD_PRIORITY_LOWEST = -2;
inline constexpr int K_THREAD_PRIORITY_BELOW_NORMAL = -1;
inline constexpr int K_THREAD_PRIORITY_NORMAL = 0;
inline constexpr int K_THREAD_PRIORITY_ABOVE_NORMAL = 1;
inline constexpr int K_THREAD_PRIORITY_HIGHEST = 2;
inline constexpr int K_THREAD_PRIORITY_TIME_CRITICAL = 15;
inline constexpr int K_THREAD_PRIORITY_ERROR_RETURN = 0x7FFFFFFF;

// Starts `start`(parameter) on a new thread; with K_CREATE_SUSPENDED it waits for K_ResumeThread. The stack size
// is ignored (the system default). Writes the new thread's id to *threadId when given. NULL on failure.
K_HANDLE K_CreateThread(K_SECURITY_ATTRIBUTES* attributes, K_SIZE_T stackSize, K_LPTHREAD_START_ROUTINE start,
                        void* parameter, K_DWORD creationFlags, K_DWORD* threadId);
K_HANDLE K_GetCurrentThread();                      // pseudo handle standing for the calling thread
K_DWORD K_GetCurrentThreadId();                     // the calling thread's id
// A thread's id, waiting until a thread just created has started; 0 (last error set) for a handle of no thread.
K_DWORD K_GetThreadId(K_HANDLE thread);
K_DWORD K_ResumeThread(K_HANDLE thread);            // previous suspend count; (DWORD)-1 on failure
K_DWORD K_SuspendThread(K_HANDLE thread);           // calling thread only: previous count; (DWORD)-1 otherwise
K_BOOL K_SetThreadPriority(K_HANDLE thread, int priority);  // stores the value; the scheduler is not changed
int K_GetThreadPriority(K_HANDLE thread);           // the stored value; K_THREAD_PRIORITY_ERROR_RETURN on failure
[[noreturn]] void K_ExitThread(K_DWORD exitCode);   // ends a thread of the layer with the exit code
K_BOOL K_GetExitCodeThread(K_HANDLE thread, K_DWORD* exitCode);  // K_STILL_ACTIVE while running

// ---- Thread-pool work -------------------------------------------------------------------------------------------
// A callback that runs once per submission, beside the submitting thread. The layer runs each submission on a
// thread of its own. While the settable test clock is installed, a submission is held instead and run on the thread
// that waits for it (K_WaitForThreadpoolWorkCallbacks without cancelling), so that only the thread that installed
// the clock moves it; a held submission nobody waits for is dropped by cancelling or closing.

struct K_TP_WORK;
struct K_TP_CALLBACK_INSTANCE;
using K_PTP_WORK = K_TP_WORK*;
using K_PTP_CALLBACK_INSTANCE = K_TP_CALLBACK_INSTANCE*;
using K_PTP_WORK_CALLBACK = void (*)(K_PTP_CALLBACK_INSTANCE instance, void* context, K_PTP_WORK work);

// The environment must be NULL (the process's one pool). NULL on failure.
K_PTP_WORK K_CreateThreadpoolWork(K_PTP_WORK_CALLBACK callback, void* context, void* environment);
void K_SubmitThreadpoolWork(K_PTP_WORK work);
// Returns once no callback of `work` runs; with `cancelPending`, submissions not yet started never run.
void K_WaitForThreadpoolWorkCallbacks(K_PTP_WORK work, K_BOOL cancelPending);
// Frees the work object at once; submissions to threads still run (their callbacks get a null work), held ones
// are dropped.
void K_CloseThreadpoolWork(K_PTP_WORK work);

// ---- Events and waits -------------------------------------------------------------------------------------------

inline constexpr K_DWORD K_INFINITE = 0xFFFFFFFF;
inline constexpr K_DWORD K_WAIT_OBJECT_0 = 0;
inline constexpr K_DWORD K_WAIT_TIMEOUT = 0x00000102;
inline constexpr K_DWORD K_WAIT_FAILED = 0xFFFFFFFF;

// Unnamed events only: a name fails with ERROR_NOT_SUPPORTED. NULL on failure.
K_HANDLE K_CreateEventA(K_SECURITY_ATTRIBUTES* attributes, K_BOOL manualReset, K_BOOL initialState,
                        const char* name);
K_BOOL K_SetEvent(K_HANDLE event);
K_BOOL K_ResetEvent(K_HANDLE event);
// Waits on an event or a thread (signalled once it has ended). Time-outs run on real time, never on the test
// clock. K_WAIT_OBJECT_0, K_WAIT_TIMEOUT, or K_WAIT_FAILED with the last error set.
K_DWORD K_WaitForSingleObject(K_HANDLE handle, K_DWORD milliseconds);
void K_Sleep(K_DWORD milliseconds);  // 0 yields; on the thread that installed the test clock, advances it

// ---- Heap -------------------------------------------------------------------------------------------------------

using K_HHEAP = K_HANDLE;
inline constexpr K_DWORD K_HEAP_ZERO_MEMORY = 0x00000008;

K_HHEAP K_GetProcessHeap();  // the one heap of the process
// Blocks come from malloc, so the sanitizers see each one. NULL on failure (last error ERROR_NOT_ENOUGH_MEMORY).
void* K_HeapAlloc(K_HHEAP heap, K_DWORD flags, K_SIZE_T bytes);
void* K_HeapReAlloc(K_HHEAP heap, K_DWORD flags, void* block, K_SIZE_T bytes);  // NULL: the old block stays
K_BOOL K_HeapFree(K_HHEAP heap, K_DWORD flags, void* block);  // NULL block: TRUE; unknown block: FALSE

// ---- Clocks: one monotonic source -------------------------------------------------------------------------------

struct K_TIMECAPS {
  K_UINT wPeriodMin;
  K_UINT wPeriodMax;
};
using K_MMRESULT = K_UINT;
inline constexpr K_MMRESULT K_TIMERR_NOERROR = 0;
inline constexpr K_MMRESULT K_TIMERR_NOCANDO = 97;

K_DWORD K_timeGetTime();                                    // milliseconds, 32 bits, wraps
K_MMRESULT K_timeGetDevCaps(K_TIMECAPS* caps, K_UINT size);  // periods 1..1000000 ms
K_MMRESULT K_timeBeginPeriod(K_UINT period);                 // counted; K_TIMERR_NOCANDO out of range
K_MMRESULT K_timeEndPeriod(K_UINT period);                   // K_TIMERR_NOCANDO without a matching begin
K_BOOL K_QueryPerformanceFrequency(K_LARGE_INTEGER* frequency);  // counts per second
K_BOOL K_QueryPerformanceCounter(K_LARGE_INTEGER* counter);

// ---- Local time -------------------------------------------------------------------------------------------------

void K_GetLocalTime(K_SYSTEMTIME* localTime);  // wall clock in the TZ time zone
// Applies the time zone's current bias (not the bias at the given date), as the interface does.
K_BOOL K_FileTimeToLocalFileTime(const K_FILETIME* fileTime, K_FILETIME* localFileTime);
K_BOOL K_FileTimeToSystemTime(const K_FILETIME* fileTime, K_SYSTEMTIME* systemTime);  // FALSE from 2^63 on

// ---- System information and the process -------------------------------------------------------------------------

struct K_SYSTEM_INFO {
  K_WORD wProcessorArchitecture;
  K_WORD wReserved;
  K_DWORD dwPageSize;
  void* lpMinimumApplicationAddress;
  void* lpMaximumApplicationAddress;
  K_DWORD_PTR dwActiveProcessorMask;
  K_DWORD dwNumberOfProcessors;
  K_DWORD dwProcessorType;
  K_DWORD dwAllocationGranularity;
  K_WORD wProcessorLevel;
  K_WORD wProcessorRevision;
};
inline constexpr K_WORD K_PROCESSOR_ARCHITECTURE_INTEL = 0;

struct K_MEMORYSTATUSEX {
  K_DWORD dwLength;  // the caller sets sizeof(K_MEMORYSTATUSEX)
  K_DWORD dwMemoryLoad;
  K_ULONGLONG ullTotalPhys;
  K_ULONGLONG ullAvailPhys;
  K_ULONGLONG ullTotalPageFile;
  K_ULONGLONG ullAvailPageFile;
  K_ULONGLONG ullTotalVirtual;
  K_ULONGLONG ullAvailVirtual;
  K_ULONGLONG ullAvailExtendedVirtual;
};

// The 32-bit form: byte counts above 0xFFFFFFFF read as 0xFFFFFFFF.
struct K_MEMORYSTATUS {
  K_DWORD dwLength;
  K_DWORD dwMemoryLoad;
  K_DWORD dwTotalPhys;
  K_DWORD dwAvailPhys;
  K_DWORD dwTotalPageFile;
  K_DWORD dwAvailPageFile;
  K_DWORD dwTotalVirtual;
  K_DWORD dwAvailVirtual;
};

struct K_OSVERSIONINFOA {
  K_DWORD dwOSVersionInfoSize;  // the caller sets sizeof(K_OSVERSIONINFOA)
  K_DWORD dwMajorVersion;
  K_DWORD dwMinorVersion;
  K_DWORD dwBuildNumber;
  K_DWORD dwPlatformId;
  char szCSDVersion[128];
};
inline constexpr K_DWORD K_VER_PLATFORM_WIN32_NT = 2;

void K_GetSystemInfo(K_SYSTEM_INFO* info);                 // the real number of processors
K_BOOL K_GlobalMemoryStatusEx(K_MEMORYSTATUSEX* status);  // FALSE when dwLength is not the structure's size
void K_GlobalMemoryStatus(K_MEMORYSTATUS* status);
K_BOOL K_GetVersionExA(K_OSVERSIONINFOA* info);  // NT 6.1 build 7601 "Service Pack 1"; FALSE for a wrong size
[[noreturn]] void K_ExitProcess(K_UINT exitCode);  // ends the process at once, nothing else runs

inline constexpr K_DWORD K_PF_AVX2_INSTRUCTIONS_AVAILABLE = 40;
// TRUE when the processor offers the feature and the system supports it; only AVX2 is answered, every other feature
// reads as absent. AVX2 reads as absent too while a test forces the baseline (KKernelTest.h).
K_BOOL K_IsProcessorFeaturePresent(K_DWORD feature);

// ---- Debugger output --------------------------------------------------------------------------------------------

void K_OutputDebugStringA(const char* text);  // dropped unless a test captures it (KKernelTest.h)

// ---- Run-time modules: the layer's built-in libraries -----------------------------------------------------------

// Names ignore case; each load counts a reference. An absent module (KELVO_ABSENT_MODULES or a test call) fails
// with ERROR_MOD_NOT_FOUND. NULL on failure.
K_HMODULE K_LoadLibraryA(const char* fileName);
K_HMODULE K_GetModuleHandleA(const char* moduleName);  // NULL: the program's instance; else a loaded module
K_FARPROC K_GetProcAddress(K_HMODULE module, const char* procName);  // ordinals and absent exports fail
K_BOOL K_FreeLibrary(K_HMODULE module);  // drops one reference; FALSE for an unknown or unloaded module
