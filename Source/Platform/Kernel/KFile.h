// Files of the kernel family: Windows paths ("C:\..." or relative, either separator) over the Linux file system.
//
// The one drive C: is "/"; a component resolves to the exact name, else to the name equal ignoring ASCII case
// (the first in byte order when several are); new files take the name given. Paths are CP932 and cross to Linux
// as UTF-8. Other drives, "\\server\share" paths and paths of MAX_PATH bytes or more fail.
#pragma once

#include "Platform/KTypes.h"
#include "Platform/Kernel/KKernel.h"

inline constexpr K_DWORD K_ERROR_FILE_NOT_FOUND = 2;
inline constexpr K_DWORD K_ERROR_PATH_NOT_FOUND = 3;
inline constexpr K_DWORD K_ERROR_ACCESS_DENIED = 5;
inline constexpr K_DWORD K_ERROR_FILE_EXISTS = 80;
inline constexpr K_DWORD K_ERROR_NEGATIVE_SEEK = 131;

inline constexpr int K_MAX_PATH = 260;

inline constexpr K_DWORD K_GENERIC_READ = 0x80000000u;
inline constexpr K_DWORD K_GENERIC_WRITE = 0x40000000u;
inline constexpr K_DWORD K_FILE_SHARE_READ = 0x1;
inline constexpr K_DWORD K_FILE_SHARE_WRITE = 0x2;
inline constexpr K_DWORD K_CREATE_NEW = 1;
inline constexpr K_DWORD K_CREATE_ALWAYS = 2;
inline constexpr K_DWORD K_OPEN_EXISTING = 3;
inline constexpr K_DWORD K_OPEN_ALWAYS = 4;
inline constexpr K_DWORD K_FILE_ATTRIBUTE_NORMAL = 0x80;
inline constexpr K_DWORD K_FILE_BEGIN = 0;
inline constexpr K_DWORD K_FILE_CURRENT = 1;
inline constexpr K_DWORD K_FILE_END = 2;
inline constexpr K_DWORD K_INVALID_SET_FILE_POINTER = 0xFFFFFFFFu;


// Length of the current directory "C:\..." without the NUL when it fits the buffer, else the size needed with the
// NUL (buffer untouched); 0 on failure (a directory with no CP932 form).
K_DWORD K_GetCurrentDirectoryA(K_DWORD bufferLength, char* buffer);
K_BOOL K_SetCurrentDirectoryA(const char* path);
// Share modes are accepted, not enforced; directories are refused (ERROR_ACCESS_DENIED).
struct K_OVERLAPPED;

K_HANDLE K_CreateFileA(const char* fileName, K_DWORD desiredAccess, K_DWORD shareMode,
                       K_SECURITY_ATTRIBUTES* securityAttributes, K_DWORD creationDisposition,
                       K_DWORD flagsAndAttributes, K_HANDLE templateFile);
K_BOOL K_WriteFile(K_HANDLE file, const void* buffer, K_DWORD bytesToWrite, K_DWORD* bytesWritten,
                   K_OVERLAPPED* overlapped);
// The new position's low 32 bits (its high 32 bits in *distanceHigh when given); INVALID_SET_FILE_POINTER with
// the last error set on failure, the position unchanged.
K_DWORD K_SetFilePointer(K_HANDLE file, K_LONG distanceLow, K_LONG* distanceHigh, K_DWORD moveMethod);
// Ends the file at its current position: a longer file is cut there, a shorter one grows with zero bytes.
K_BOOL K_SetEndOfFile(K_HANDLE file);
K_BOOL K_DeleteFileA(const char* fileName);
K_BOOL K_DeleteFileW(const K_WCHAR* fileName);  // the name in the ANSI code page, then as K_DeleteFileA

// ---- Reading, finds and temporary files --------------------------------------------------------------------------

inline constexpr K_DWORD K_ERROR_NO_MORE_FILES = 18;
inline constexpr K_DWORD K_FILE_ATTRIBUTE_DIRECTORY = 0x10;
inline constexpr K_DWORD K_FILE_ATTRIBUTE_ARCHIVE = 0x20;

struct K_WIN32_FIND_DATAA {
  K_DWORD dwFileAttributes;
  K_FILETIME ftCreationTime;  // birth time where the file system keeps it, else the last write
  K_FILETIME ftLastAccessTime;
  K_FILETIME ftLastWriteTime;
  K_DWORD nFileSizeHigh;
  K_DWORD nFileSizeLow;
  K_DWORD dwReserved0;
  K_DWORD dwReserved1;
  char cFileName[K_MAX_PATH];
  char cAlternateFileName[14];
};

// TRUE with *bytesRead 0 at the end of the file; FALSE (ERROR_ACCESS_DENIED) for a file not opened for reading.
K_BOOL K_ReadFile(K_HANDLE file, void* buffer, K_DWORD bytesToRead, K_DWORD* bytesRead, K_OVERLAPPED* overlapped);
K_BOOL K_GetFileSizeEx(K_HANDLE file, K_LARGE_INTEGER* size);
// A target before the start fails with ERROR_NEGATIVE_SEEK and keeps the position.
K_BOOL K_SetFilePointerEx(K_HANDLE file, K_LARGE_INTEGER distance, K_LARGE_INTEGER* newPosition, K_DWORD moveMethod);
// "folder\pattern": "*" and "?" ignoring case, "*.*" every name; "." and ".." first, as Windows lists them below
// a drive's root; names with no CP932 form are skipped. INVALID_HANDLE_VALUE (ERROR_FILE_NOT_FOUND) for no match.
K_HANDLE K_FindFirstFileA(const char* pattern, K_WIN32_FIND_DATAA* findData);
K_BOOL K_FindNextFileA(K_HANDLE find, K_WIN32_FIND_DATAA* findData);  // FALSE (ERROR_NO_MORE_FILES) at the end
K_BOOL K_FindClose(K_HANDLE find);
// The temporary folder ("C:\...\" from TMPDIR, else /tmp): its length, or the size needed with the NUL.
K_DWORD K_GetTempPathA(K_DWORD bufferLength, char* buffer);
// pathName\prefix (3 characters) + 4 hex digits + ".tmp". With unique 0 the file is created once, exclusively,
// readable and writable by the user only, under the first free number; the number used, 0 on failure.
K_UINT K_GetTempFileNameA(const char* pathName, const char* prefix, K_UINT unique, char* tempFileName);
