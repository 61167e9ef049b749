// The run-time table of Windows functions. The engine loads these libraries at start-up instead of linking them,
// so that it starts where some are missing; every user tests its entry and takes NULL as the facility absent.
//
// Each library is one list of (function, type). A function whose family the platform layer does not declare yet
// is typed K_FARPROC and gets its own type when that family lands.
#pragma once

#include "Platform/Com/KCom.h"
#include "Platform/Input/KJoystick.h"
#include "Platform/Kernel/KKernel.h"
#include "Platform/WinSock/KWinSock.h"

#define KV_WINAPI_WS2_32(X)                                                                                       \
  X(WSAGetLastError, decltype(&K_WSAGetLastError))                                                                \
  X(WSAStartup, decltype(&K_WSAStartup))                                                                          \
  X(WSACleanup, decltype(&K_WSACleanup))                                                                          \
  X(WSAAsyncSelect, decltype(&K_WSAAsyncSelect))                                                                  \
  X(getaddrinfo, K_FARPROC)                                                                                       \
  X(gethostbyaddr, K_FARPROC)                                                                                     \
  X(gethostbyname, K_FARPROC)                                                                                     \
  X(gethostname, K_FARPROC)                                                                                       \
  X(ntohs, decltype(&K_ntohs))                                                                                    \
  X(htons, decltype(&K_htons))                                                                                    \
  X(connect, decltype(&K_connect))                                                                                \
  X(socket, decltype(&K_socket))                                                                                  \
  X(send, decltype(&K_send))                                                                                      \
  X(sendto, K_FARPROC)                                                                                            \
  X(recvfrom, K_FARPROC)                                                                                          \
  X(accept, decltype(&K_accept))                                                                                  \
  X(closesocket, decltype(&K_closesocket))                                                                        \
  X(shutdown, decltype(&K_shutdown))                                                                              \
  X(listen, decltype(&K_listen))                                                                                  \
  X(bind, decltype(&K_bind))                                                                                      \
  X(inet_addr, decltype(&K_inet_addr))                                                                            \
  X(recv, decltype(&K_recv))

#define KV_WINAPI_IMM32(X)                                                                                        \
  X(ImmGetContext, K_FARPROC)                                                                                     \
  X(ImmReleaseContext, K_FARPROC)                                                                                 \
  X(ImmGetOpenStatus, K_FARPROC)                                                                                  \
  X(ImmGetConversionStatus, K_FARPROC)                                                                            \
  X(ImmNotifyIME, K_FARPROC)                                                                                      \
  X(ImmSetOpenStatus, K_FARPROC)                                                                                  \
  X(ImmGetCandidateListA, K_FARPROC)                                                                              \
  X(ImmGetCandidateListCountA, K_FARPROC)                                                                         \
  X(ImmGetCompositionStringA, K_FARPROC)                                                                          \
  X(ImmSetCompositionStringA, K_FARPROC)

#define KV_WINAPI_WINMM(X)                                                                                        \
  X(timeSetEvent, K_FARPROC)                                                                                      \
  X(timeKillEvent, K_FARPROC)                                                                                     \
  X(timeBeginPeriod, decltype(&K_timeBeginPeriod))                                                                \
  X(timeEndPeriod, decltype(&K_timeEndPeriod))                                                                    \
  X(timeGetTime, decltype(&K_timeGetTime))                                                                        \
  X(timeGetDevCaps, decltype(&K_timeGetDevCaps))                                                                  \
  X(joyGetPosEx, decltype(&K_joyGetPosEx))                                                                        \
  X(joyGetDevCapsA, decltype(&K_joyGetDevCapsA))                                                                 \
  X(mciSendCommandA, K_FARPROC)

#define KV_WINAPI_OLE32(X)                                                                                        \
  X(CoCreateInstance, decltype(&K_CoCreateInstance))                                                              \
  X(CoTaskMemAlloc, decltype(&K_CoTaskMemAlloc))                                                                  \
  X(CoTaskMemFree, decltype(&K_CoTaskMemFree))                                                                    \
  X(CoInitializeEx, decltype(&K_CoInitializeEx))                                                                  \
  X(CoFreeUnusedLibraries, decltype(&K_CoFreeUnusedLibraries))                                                    \
  X(CoUninitialize, decltype(&K_CoUninitialize))

#define KV_WINAPI_COMCTL32(X) X(InitCommonControls, K_FARPROC)

#define KV_WINAPI_DWMAPI(X) X(DwmEnableComposition, K_FARPROC)

#define KV_WINAPI_USER32(X) X(WINNLSEnableIME, K_FARPROC)

// Loaded and released by the sound conversion's start and end, not by LoadWinApiTable.
#define KV_WINAPI_MSACM32(X)                                                                                      \
  X(acmStreamOpen, K_FARPROC)                                                                                     \
  X(acmFormatSuggest, K_FARPROC)                                                                                  \
  X(acmStreamClose, K_FARPROC)                                                                                    \
  X(acmMetrics, K_FARPROC)                                                                                        \
  X(acmStreamPrepareHeader, K_FARPROC)                                                                            \
  X(acmStreamConvert, K_FARPROC)                                                                                  \
  X(acmStreamUnprepareHeader, K_FARPROC)                                                                          \
  X(acmStreamSize, K_FARPROC)

// The libraries that LoadWinApiTable loads, in order: (module field, file name, function list).
#define KV_WINAPI_LIBRARIES(X)                     \
  X(Ws2_32Module, "ws2_32.dll", KV_WINAPI_WS2_32)  \
  X(Imm32Module, "Imm32.dll", KV_WINAPI_IMM32)     \
  X(WinmmModule, "winmm.dll", KV_WINAPI_WINMM)     \
  X(Ole32Module, "ole32.dll", KV_WINAPI_OLE32)     \
  X(Comctl32Module, "comctl32.dll", KV_WINAPI_COMCTL32) \
  X(DwmapiModule, "dwmapi.dll", KV_WINAPI_DWMAPI)  \
  X(User32Module, "User32.dll", KV_WINAPI_USER32)

#define KV_WINAPI_DECLARE_FUNCTION(name, type) type name;

// Per library its module handle followed by its functions; then the sound-conversion flag and msacm32.
struct WinApiTable {
  K_HMODULE Ws2_32Module;
  KV_WINAPI_WS2_32(KV_WINAPI_DECLARE_FUNCTION)
  K_HMODULE Imm32Module;
  KV_WINAPI_IMM32(KV_WINAPI_DECLARE_FUNCTION)
  K_HMODULE WinmmModule;
  KV_WINAPI_WINMM(KV_WINAPI_DECLARE_FUNCTION)
  K_HMODULE Ole32Module;
  KV_WINAPI_OLE32(KV_WINAPI_DECLARE_FUNCTION)
  K_HMODULE Comctl32Module;
  KV_WINAPI_COMCTL32(KV_WINAPI_DECLARE_FUNCTION)
  K_HMODULE DwmapiModule;
  KV_WINAPI_DWMAPI(KV_WINAPI_DECLARE_FUNCTION)
  K_HMODULE User32Module;
  KV_WINAPI_USER32(KV_WINAPI_DECLARE_FUNCTION)
  int SoundConversionLoaded;  // 1 once the msacm32 entries are loaded
  K_HMODULE Msacm32Module;
  KV_WINAPI_MSACM32(KV_WINAPI_DECLARE_FUNCTION)
};

extern WinApiTable WinApi;  // the one table, NULL entries until LoadWinApiTable

int LoadWinApiTable();     // loads each library whose module entry is empty and fills its entries; 0
int ReleaseWinApiTable();  // frees each loaded library and clears its module and function entries; 0
// CoCreateInstance through the table; REGDB_E_CLASSNOTREG when ole32 is not loaded. A non-zero asynchronous flag
// marks a call from a loader thread.
K_HRESULT CreateComInstance(const K_CLSID& classId, K_IUnknown* outer, K_DWORD context, const K_IID& interfaceId,
                            void** object, int asynchronous);
