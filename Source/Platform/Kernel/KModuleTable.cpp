// The built-in modules and their exports. A module or export that the layer does not provide yet is simply not
// listed, so it is absent, as on a machine that lacks it.
#include "Platform/Audio/KX3DAudio.h"
#include "Platform/Audio/KXAudio2.h"
#include "Platform/Com/KCom.h"
#include "Platform/Kernel/KKernel.h"
#include "Platform/Kernel/KModuleInternal.h"

namespace {

const KModuleExport kernel32Exports[] = {
    {"GlobalMemoryStatusEx", KExportAddress(K_GlobalMemoryStatusEx)},
};

const KModuleExport winmmExports[] = {
    {"timeBeginPeriod", KExportAddress(K_timeBeginPeriod)},
    {"timeEndPeriod", KExportAddress(K_timeEndPeriod)},
    {"timeGetTime", KExportAddress(K_timeGetTime)},
    {"timeGetDevCaps", KExportAddress(K_timeGetDevCaps)},
};

const KModuleExport ole32Exports[] = {
    {"CoCreateInstance", KExportAddress(K_CoCreateInstance)},
    {"CoTaskMemAlloc", KExportAddress(K_CoTaskMemAlloc)},
    {"CoTaskMemFree", KExportAddress(K_CoTaskMemFree)},
    {"CoInitializeEx", KExportAddress(K_CoInitializeEx)},
    {"CoFreeUnusedLibraries", KExportAddress(K_CoFreeUnusedLibraries)},
    {"CoUninitialize", KExportAddress(K_CoUninitialize)},
};

const KModuleExport xaudio28Exports[] = {
    {"XAudio2Create", KExportAddress(K_XAudio2Create)},
    {"CreateAudioReverb", KExportAddress(K_CreateAudioReverb)},
    {"X3DAudioInitialize", KExportAddress(K_X3DAudioInitialize)},
    {"X3DAudioCalculate", KExportAddress(K_X3DAudioCalculate)},
};

const KModuleExport x3daudio17Exports[] = {
    {"X3DAudioInitialize", KExportAddress(K_X3DAudioInitialize)},
    {"X3DAudioCalculate", KExportAddress(K_X3DAudioCalculate)},
};

template <typename T, K_SIZE_T N>
constexpr K_SIZE_T CountOf(const T (&)[N]) {
  return N;
}

}  // namespace

const KModuleEntry KModuleTable[] = {
    {"kernel32.dll", kernel32Exports, CountOf(kernel32Exports), true},
    {"winmm.dll", winmmExports, CountOf(winmmExports), false},
    {"ole32.dll", ole32Exports, CountOf(ole32Exports), false},
    {"xaudio2_8.dll", xaudio28Exports, CountOf(xaudio28Exports), false},
    {"xaudio2_7.dll", nullptr, 0, false},  // serves the COM class of version 2.7
    {"x3daudio1_7.dll", x3daudio17Exports, CountOf(x3daudio17Exports), false},
};
const K_SIZE_T KModuleTableSize = CountOf(KModuleTable);
