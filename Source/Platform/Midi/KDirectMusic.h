// DirectMusic 8 of the platform layer: three COM classes, each absent with its module: the loader
// ("dmloader.dll") making segments from MIDI files in memory, the performance ("dmime.dll") that sets up audio
// (making the audio family's DirectSound object) and plays segments through the MIDI family's voice
// (KMidiVoice.h), and DirectMusic ("dmusic.dll") listing the synthesizer as its one output port.
//
// A segment sounds from the first mixer pass after PlaySegmentEx until its end (after its repeats): IsPlaying
// answers S_FALSE before and after, S_OK while it sounds. A MIDI file that cannot be read is refused by the
// loader's GetObject.
#pragma once

#include "Platform/Audio/KDirectSound.h"
#include "Platform/Com/KCom.h"
#include "Platform/KTypes.h"
#include "Platform/Window/KWindow.h"

inline constexpr K_CLSID K_CLSID_DirectMusicLoader = {0x5E2A7C10, 0x3B41, 0x4C9D, {0x8E, 0x21, 0x6F, 0x00, 0x4D, 0x4D, 0x01, 0x01}};
inline constexpr K_CLSID K_CLSID_DirectMusicPerformance = {0x5E2A7C11, 0x3B41, 0x4C9D, {0x8E, 0x21, 0x6F, 0x00, 0x4D, 0x4D, 0x01, 0x02}};
inline constexpr K_CLSID K_CLSID_DirectMusic = {0x5E2A7C12, 0x3B41, 0x4C9D, {0x8E, 0x21, 0x6F, 0x00, 0x4D, 0x4D, 0x01, 0x03}};
inline constexpr K_CLSID K_CLSID_DirectMusicSegment = {0x5E2A7C13, 0x3B41, 0x4C9D, {0x8E, 0x21, 0x6F, 0x00, 0x4D, 0x4D, 0x01, 0x04}};
inline constexpr K_IID K_IID_IDirectMusicLoader8 = {0x5E2A7C20, 0x3B41, 0x4C9D, {0x8E, 0x21, 0x6F, 0x00, 0x4D, 0x4D, 0x02, 0x01}};
inline constexpr K_IID K_IID_IDirectMusicPerformance8 = {0x5E2A7C21, 0x3B41, 0x4C9D, {0x8E, 0x21, 0x6F, 0x00, 0x4D, 0x4D, 0x02, 0x02}};
inline constexpr K_IID K_IID_IDirectMusic = {0x5E2A7C22, 0x3B41, 0x4C9D, {0x8E, 0x21, 0x6F, 0x00, 0x4D, 0x4D, 0x02, 0x03}};
inline constexpr K_IID K_IID_IDirectMusic8 = {0x5E2A7C23, 0x3B41, 0x4C9D, {0x8E, 0x21, 0x6F, 0x00, 0x4D, 0x4D, 0x02, 0x04}};
inline constexpr K_IID K_IID_IDirectMusicSegment8 = {0x5E2A7C24, 0x3B41, 0x4C9D, {0x8E, 0x21, 0x6F, 0x00, 0x4D, 0x4D, 0x02, 0x05}};

inline constexpr K_HRESULT K_DMUS_E_NOT_INIT = static_cast<K_HRESULT>(0x88781191u);
inline constexpr K_HRESULT K_DMUS_E_ALREADY_INITED = static_cast<K_HRESULT>(0x88781192u);
inline constexpr K_HRESULT K_DMUS_E_UNSUPPORTED_STREAM = static_cast<K_HRESULT>(0x88781151u);

inline constexpr K_DWORD K_DMUS_OBJ_CLASS = 0x00000008;
inline constexpr K_DWORD K_DMUS_OBJ_MEMORY = 0x00000400;
inline constexpr K_DWORD K_DMUS_APATH_SHARED_STEREOPLUSREVERB = 1;
inline constexpr K_DWORD K_DMUS_AUDIOF_ALL = 0x3F;
inline constexpr K_DWORD K_DMUS_AUDIOPARAMS_FEATURES = 0x00000001;
inline constexpr K_DWORD K_DMUS_AUDIOPARAMS_SAMPLERATE = 0x00000004;
inline constexpr K_DWORD K_DMUS_PC_INPUTCLASS = 0;
inline constexpr K_DWORD K_DMUS_PC_OUTPUTCLASS = 1;
inline constexpr K_DWORD K_DMUS_SEG_REPEAT_INFINITE = 0xFFFFFFFF;

// What the loader is asked for: the fields it reads.
struct K_DMUS_OBJECTDESC {
  K_DWORD dwSize;
  K_DWORD dwValidData;  // DMUS_OBJ_CLASS | DMUS_OBJ_MEMORY
  K_GUID guidClass;     // K_CLSID_DirectMusicSegment
  K_LONGLONG llMemLength;
  const K_BYTE* pbMemData;
};

struct K_DMUS_PORTCAPS {
  K_DWORD dwSize;
  K_DWORD dwFlags;
  K_GUID guidPort;
  K_DWORD dwClass;  // DMUS_PC_INPUTCLASS or DMUS_PC_OUTPUTCLASS
  K_DWORD dwType;
  K_DWORD dwMemorySize;
  K_DWORD dwMaxChannelGroups;
  K_DWORD dwMaxVoices;
  K_DWORD dwMaxAudioChannels;
  K_DWORD dwEffectFlags;
  K_WCHAR wszDescription[128];
};

struct K_DMUS_AUDIOPARAMS {
  K_DWORD dwSize;
  K_BOOL fInitNow;
  K_DWORD dwValidData;
  K_DWORD dwFeatures;
  K_DWORD dwVoices;
  K_DWORD dwSampleRate;
  K_CLSID clsidDefaultSynth;
};

struct K_IDirectMusicSegment8 : K_IUnknown {
  virtual K_HRESULT SetRepeats(K_DWORD repeats) = 0;  // times played again after the first; DMUS_SEG_REPEAT_INFINITE
  virtual K_HRESULT Download(K_IUnknown* performance) = 0;
  virtual K_HRESULT Unload(K_IUnknown* performance) = 0;
};

struct K_IDirectMusicLoader8 : K_IUnknown {
  // A segment (K_IID_IDirectMusicSegment8) from a MIDI file in memory; the loader keeps a reference until
  // ReleaseObjectByUnknown.
  virtual K_HRESULT GetObject(const K_DMUS_OBJECTDESC* description, const K_IID& iid, void** object) = 0;
  virtual K_HRESULT ReleaseObjectByUnknown(K_IUnknown* object) = 0;
};

struct K_IDirectMusic8 : K_IUnknown {
  virtual K_HRESULT EnumPort(K_DWORD index, K_DMUS_PORTCAPS* caps) = 0;  // S_FALSE past the last port
};

struct K_IDirectMusicPerformance8 : K_IUnknown {
  // Makes the audio family's DirectSound object (initialised, priority level) and gives it in *directSound (with a
  // reference) when directSound is not null and *directSound is null.
  virtual K_HRESULT InitAudio(K_IDirectMusic8** directMusic, K_IDirectSound** directSound, K_HWND window,
                              K_DWORD defaultPathType, K_DWORD performanceChannels, K_DWORD flags,
                              K_DMUS_AUDIOPARAMS* parameters) = 0;
  virtual K_HRESULT PlaySegmentEx(K_IUnknown* source, const K_WCHAR* segmentName, K_IUnknown* transition,
                                  K_DWORD flags, K_LONGLONG startTime, K_IUnknown** segmentState, K_IUnknown* from,
                                  K_IUnknown* audioPath) = 0;
  virtual K_HRESULT IsPlaying(K_IDirectMusicSegment8* segment, K_IUnknown* segmentState) = 0;
  virtual K_HRESULT StopEx(K_IUnknown* object, K_LONGLONG stopTime, K_DWORD flags) = 0;  // null: everything
  virtual K_HRESULT Stop(K_IDirectMusicSegment8* segment, K_IUnknown* segmentState, K_LONG stopTime,
                         K_DWORD flags) = 0;  // null segment: everything
  virtual K_HRESULT CloseDown() = 0;
};

// Class factories (KDirectMusic.cpp), listed in the COM class table.
K_HRESULT KCreateDirectMusicLoaderObject(K_IUnknown* outer, const K_IID& iid, void** object);
K_HRESULT KCreateDirectMusicPerformanceObject(K_IUnknown* outer, const K_IID& iid, void** object);
K_HRESULT KCreateDirectMusicObject(K_IUnknown* outer, const K_IID& iid, void** object);
