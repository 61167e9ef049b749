// The layer's built-in COM classes, each with the module that serves it. Families add their rows as they land.
#include "Platform/Audio/KAudioMixer.h"
#include "Platform/Audio/KDirectSound.h"
#include "Platform/Audio/KAudioReverb.h"
#include "Platform/Com/KComInternal.h"
#include "Platform/DirectShow/KDirectShow.h"
#include "Platform/Graphics/KDirectDraw.h"
#include "Platform/Input/KDirectInput.h"
#include "Platform/Input/KDirectInputInternal.h"
#include "Platform/Midi/KDirectMusic.h"

const KComClassEntry KComClassTable[] = {
    {{0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}}, nullptr, nullptr},  // keeps the array non-empty; never matches
    {K_CLSID_XAudio2_27, "xaudio2_7.dll", KCreateXAudio2Object27},
    {K_CLSID_XAudio2_27_Debug, "xaudio2_7.dll", KCreateXAudio2Object27},
    {K_CLSID_AudioReverb_27, "xaudio2_7.dll", KCreateReverbObject27},
    {K_CLSID_DirectDraw7, "ddraw.dll", KCreateDirectDrawObject},
    {K_CLSID_DirectSound, "dsound.dll", KCreateDirectSoundObject},
    {K_CLSID_DirectInput, "dinput.dll", KCreateDirectInput7Object},
    {K_CLSID_DirectInput8, "dinput8.dll", KCreateDirectInput8Object},
    {K_CLSID_DirectMusicLoader, "dmloader.dll", KCreateDirectMusicLoaderObject},
    {K_CLSID_DirectMusicPerformance, "dmime.dll", KCreateDirectMusicPerformanceObject},
    {K_CLSID_DirectMusic, "dmusic.dll", KCreateDirectMusicObject},
    {K_CLSID_FilterGraph, "quartz.dll", KCreateFilterGraphObject},
    {K_CLSID_NullRenderer, "qedit.dll", KCreateNullRendererObject},
};
// The count includes the placeholder row; lookups skip that row because its Create is null.
const K_SIZE_T KComClassTableSize = sizeof KComClassTable / sizeof KComClassTable[0];
