// Code-page conversion of the kernel family: multibyte text in code pages 932, 936, 949 and 950 to and from
// UTF-16LE wide text, over iconv. The system's ANSI and OEM code pages are both 932.
#pragma once

#include "Platform/KTypes.h"
#include "Platform/Kernel/KKernel.h"

inline constexpr K_DWORD K_ERROR_INSUFFICIENT_BUFFER = 122;

inline constexpr K_UINT K_CP_ACP = 0;    // the ANSI code page (932)
inline constexpr K_UINT K_CP_OEMCP = 1;  // the OEM code page (932)

// Windows' conventions: length -1 converts through the NUL and counts it; an output size of 0 asks for the size
// needed; a too-small output gives 0 (ERROR_INSUFFICIENT_BUFFER) with nothing written past it. A sequence the code
// page does not define becomes "?" (reported through usedDefaultChar) and the rest goes on. Flags and the default
// character are accepted and ignored.
int K_MultiByteToWideChar(K_UINT codePage, K_DWORD flags, const char* text, int length, K_WCHAR* output,
                          int outputChars);
int K_WideCharToMultiByte(K_UINT codePage, K_DWORD flags, const K_WCHAR* text, int length, char* output,
                          int outputBytes, const char* defaultChar, K_BOOL* usedDefaultChar);
K_UINT K_GetACP();    // 932
K_UINT K_GetOEMCP();  // 932
