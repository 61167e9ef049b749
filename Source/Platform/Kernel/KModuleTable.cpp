// The built-in modules and their exports. A module or export that the layer does not provide yet is simply not
// listed, so it is absent, as on a machine that lacks it.
#include "Platform/Acm/KAcm.h"
#include "Platform/Audio/KDirectSound.h"
#include "Platform/Audio/KX3DAudio.h"
#include "Platform/Audio/KXAudio2.h"
#include "Platform/Com/KCom.h"
#include "Platform/Gdi/KGdiWindow.h"
#include "Platform/Graphics/KDirect3D9.h"
#include "Platform/Ime/KImm.h"
#include "Platform/Input/KJoystick.h"
#include "Platform/Input/KXInput.h"
#include "Platform/Kernel/KKernel.h"
#include "Platform/Kernel/KModuleInternal.h"
#include "Platform/Midi/KMci.h"
#include "Platform/WinSock/KWinSock.h"
#include "Platform/Window/KWindow.h"

namespace {

// GetProcAddress matches each name here with strcmp, so a row's name must match, case included,
// the name the engine asks for. kernel32 is the one module in the table marked resident, yet
// GetProcAddress on it finds only the functions listed in this array.
const KModuleExport kernel32Exports[] = {
    K_MODULE_EXPORT("GlobalMemoryStatusEx", K_GlobalMemoryStatusEx),
};

// One module can carry several families' exports: the timer, the joystick and MCI calls all
// resolve through the one winmm.dll record and share its reference count.
const KModuleExport winmmExports[] = {
    K_MODULE_EXPORT("timeBeginPeriod", K_timeBeginPeriod),
    K_MODULE_EXPORT("timeEndPeriod", K_timeEndPeriod),
    K_MODULE_EXPORT("timeGetTime", K_timeGetTime),
    K_MODULE_EXPORT("timeGetDevCaps", K_timeGetDevCaps),
    K_MODULE_EXPORT("joyGetPosEx", K_joyGetPosEx),
    K_MODULE_EXPORT("joyGetDevCapsA", K_joyGetDevCapsA),
    K_MODULE_EXPORT("mciSendCommandA", K_mciSendCommandA),
};

// CoTaskMemAlloc goes through K_HeapAlloc, so heap failure injection also reaches a program that
// looks it up here.
const KModuleExport ole32Exports[] = {
    K_MODULE_EXPORT("CoCreateInstance", K_CoCreateInstance),
    K_MODULE_EXPORT("CoTaskMemAlloc", K_CoTaskMemAlloc),
    K_MODULE_EXPORT("CoTaskMemFree", K_CoTaskMemFree),
    K_MODULE_EXPORT("CoInitializeEx", K_CoInitializeEx),
    K_MODULE_EXPORT("CoFreeUnusedLibraries", K_CoFreeUnusedLibraries),
    K_MODULE_EXPORT("CoUninitialize", K_CoUninitialize),
};

const KModuleExport user32Exports[] = {
    K_MODULE_EXPORT("WINNLSEnableIME", K_WINNLSEnableIME),
    K_MODULE_EXPORT("UpdateLayeredWindow", K_UpdateLayeredWindow),
};

const KModuleExport dwmapiExports[] = {
    K_MODULE_EXPORT("DwmEnableComposition", K_DwmEnableComposition),
};

const KModuleExport comctl32Exports[] = {
    K_MODULE_EXPORT("InitCommonControls", K_InitCommonControls),
};

// The two X3DAudio rows point at the same functions as x3daudio1_7.dll's rows. Absent entries are
// matched per module name, so marking "x3daudio1_7.dll" absent still leaves them reachable through
// xaudio2_8.dll.
const KModuleExport xaudio28Exports[] = {
    K_MODULE_EXPORT("XAudio2Create", K_XAudio2Create),
    K_MODULE_EXPORT("CreateAudioReverb", K_CreateAudioReverb),
    K_MODULE_EXPORT("X3DAudioInitialize", K_X3DAudioInitialize),
    K_MODULE_EXPORT("X3DAudioCalculate", K_X3DAudioCalculate),
};

const KModuleExport x3daudio17Exports[] = {
    K_MODULE_EXPORT("X3DAudioInitialize", K_X3DAudioInitialize),
    K_MODULE_EXPORT("X3DAudioCalculate", K_X3DAudioCalculate),
};

const KModuleExport dsoundExports[] = {
    K_MODULE_EXPORT("DirectSoundEnumerateA", K_DirectSoundEnumerateA),
};

// GetProcAddress calls KD3D9ExExportAvailable again at each look-up and returns the address only
// while it answers true. An absent entry "d3d9.dll!Direct3DCreate9Ex" hides the export whatever it
// answers, and Direct3DCreate9 stays findable in both cases.
const KModuleExport d3d9Exports[] = {
    K_MODULE_EXPORT_IF("Direct3DCreate9Ex", K_Direct3DCreate9Ex, KD3D9ExExportAvailable),
    K_MODULE_EXPORT("Direct3DCreate9", K_Direct3DCreate9),
};

const KModuleExport imm32Exports[] = {
    K_MODULE_EXPORT("ImmGetContext", K_ImmGetContext),
    K_MODULE_EXPORT("ImmReleaseContext", K_ImmReleaseContext),
    K_MODULE_EXPORT("ImmGetOpenStatus", K_ImmGetOpenStatus),
    K_MODULE_EXPORT("ImmGetConversionStatus", K_ImmGetConversionStatus),
    K_MODULE_EXPORT("ImmNotifyIME", K_ImmNotifyIME),
    K_MODULE_EXPORT("ImmSetOpenStatus", K_ImmSetOpenStatus),
    K_MODULE_EXPORT("ImmGetCandidateListA", K_ImmGetCandidateListA),
    K_MODULE_EXPORT("ImmGetCandidateListCountA", K_ImmGetCandidateListCountA),
    K_MODULE_EXPORT("ImmGetCompositionStringA", K_ImmGetCompositionStringA),
    K_MODULE_EXPORT("ImmSetCompositionStringA", K_ImmSetCompositionStringA),
};

// The xinput1_4.dll and xinput1_3.dll rows share this one array. Each row still gets its own
// record, so each has its own handle and reference count.
const KModuleExport xinputExports[] = {
    K_MODULE_EXPORT("XInputGetState", K_XInputGetState),
    K_MODULE_EXPORT("XInputSetState", K_XInputSetState),
};

const KModuleExport msacm32Exports[] = {
    K_MODULE_EXPORT("acmFormatSuggest", K_acmFormatSuggest),
    K_MODULE_EXPORT("acmStreamOpen", K_acmStreamOpen),
    K_MODULE_EXPORT("acmStreamClose", K_acmStreamClose),
    K_MODULE_EXPORT("acmMetrics", K_acmMetrics),
    K_MODULE_EXPORT("acmStreamSize", K_acmStreamSize),
    K_MODULE_EXPORT("acmStreamPrepareHeader", K_acmStreamPrepareHeader),
    K_MODULE_EXPORT("acmStreamUnprepareHeader", K_acmStreamUnprepareHeader),
    K_MODULE_EXPORT("acmStreamConvert", K_acmStreamConvert),
};

const KModuleExport ws2_32Exports[] = {
    K_MODULE_EXPORT("WSAStartup", K_WSAStartup),
    K_MODULE_EXPORT("WSACleanup", K_WSACleanup),
    K_MODULE_EXPORT("WSAGetLastError", K_WSAGetLastError),
    K_MODULE_EXPORT("WSAAsyncSelect", K_WSAAsyncSelect),
    K_MODULE_EXPORT("socket", K_socket),
    K_MODULE_EXPORT("bind", K_bind),
    K_MODULE_EXPORT("listen", K_listen),
    K_MODULE_EXPORT("accept", K_accept),
    K_MODULE_EXPORT("connect", K_connect),
    K_MODULE_EXPORT("closesocket", K_closesocket),
    K_MODULE_EXPORT("shutdown", K_shutdown),
    K_MODULE_EXPORT("recv", K_recv),
    K_MODULE_EXPORT("send", K_send),
    K_MODULE_EXPORT("htons", K_htons),
    K_MODULE_EXPORT("ntohs", K_ntohs),
    K_MODULE_EXPORT("inet_addr", K_inet_addr),
};

// The array size comes from the type at compile time. A pointer argument does not compile, which
// is why rows without exports write a literal 0.
template <typename T, K_SIZE_T N>
constexpr K_SIZE_T CountOf(const T (&)[N]) {
  return N;
}

}  // namespace

// EnsureReadyLocked makes one record per row in this order, and test modules are appended after
// them. FindRecordLocked takes the first match, so a name given without an extension, such as
// "dsound", finds the "dsound.dll" row. A row with null exports and count 0 still loads and frees
// normally. Because the count is 0, GetProcAddress's loop never reads the null pointer, and every
// look-up on such a row fails with K_ERROR_PROC_NOT_FOUND.
const KModuleEntry KModuleTable[] = {
    {"kernel32.dll", kernel32Exports, CountOf(kernel32Exports), true},
    {"winmm.dll", winmmExports, CountOf(winmmExports), false},
    {"ole32.dll", ole32Exports, CountOf(ole32Exports), false},
    {"user32.dll", user32Exports, CountOf(user32Exports), false},
    {"dwmapi.dll", dwmapiExports, CountOf(dwmapiExports), false},
    {"comctl32.dll", comctl32Exports, CountOf(comctl32Exports), false},
    {"xaudio2_8.dll", xaudio28Exports, CountOf(xaudio28Exports), false},
    {"xaudio2_7.dll", nullptr, 0, false},  // serves the COM class of version 2.7
    {"x3daudio1_7.dll", x3daudio17Exports, CountOf(x3daudio17Exports), false},
    {"dsound.dll", dsoundExports, CountOf(dsoundExports), false},  // also serves the COM class of DirectSound
    {"d3d9.dll", d3d9Exports, CountOf(d3d9Exports), false},
    {"ddraw.dll", nullptr, 0, false},  // serves the COM class of DirectDraw 7
    {"dinput.dll", nullptr, 0, false},   // serves the COM class of DirectInput 7
    {"dinput8.dll", nullptr, 0, false},  // serves the COM class of DirectInput 8
    {"xinput1_4.dll", xinputExports, CountOf(xinputExports), false},
    {"xinput1_3.dll", xinputExports, CountOf(xinputExports), false},
    {"imm32.dll", imm32Exports, CountOf(imm32Exports), false},
    {"ws2_32.dll", ws2_32Exports, CountOf(ws2_32Exports), false},
    {"msacm32.dll", msacm32Exports, CountOf(msacm32Exports), false},
    {"dmloader.dll", nullptr, 0, false},  // serves the COM class of DirectMusic's loader
    {"dmime.dll", nullptr, 0, false},     // serves the COM class of DirectMusic's performance
    {"dmusic.dll", nullptr, 0, false},    // serves the COM class of DirectMusic
    {"quartz.dll", nullptr, 0, false},    // serves the COM class of DirectShow's filter graph
    {"qedit.dll", nullptr, 0, false},     // serves the COM class of DirectShow's null renderer
};
// CountOf is constexpr, so the size is a constant. It is therefore set before any code runs, ready
// for the first EnsureReadyLocked.
const K_SIZE_T KModuleTableSize = CountOf(KModuleTable);
