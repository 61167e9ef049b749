// Audio family of the platform layer: DirectSound, the COM class K_CLSID_DirectSound served by "dsound.dll", which
// also exports DirectSoundEnumerateA. Its secondary buffers play in the family's one mixer (KAudioMixer.h): each is
// a source voice fed from the buffer's bytes at its play cursor, so the same PCM gives the same mixed samples as
// under XAudio2.
//
// Buffers: the primary buffer only records its format. A secondary buffer holds PCM of 1 to 8 channels of 8 to 32
// bits. Play starts it from its play cursor, once or looping; Stop keeps the cursor. The play cursor moves once per
// mixer pass by what the pass played at the buffer's frequency, wrapping when looping; the write cursor stands one
// pass ahead. A one-shot buffer that reaches its end stops with its cursor at 0. Volume (-10000..0) and pan
// (-10000..10000) are in 1/100 dB: a positive pan attenuates the left side by pan / 100 dB, a negative one the
// right. Duplicates share the data and start with the original's volume, pan and frequency, cursor 0, stopped.
#pragma once

#include "Platform/Audio/KWaveFormat.h"
#include "Platform/Com/KCom.h"
#include "Platform/KTypes.h"
#include "Platform/Window/KWindow.h"

inline constexpr K_CLSID K_CLSID_DirectSound = {0x4B3C1A70, 0x7D21, 0x4E7A, {0x9A, 0x11, 0xD5, 0x00, 0x4B, 0x56, 0x41, 0x01}};
inline constexpr K_IID K_IID_IDirectSound = {0x4B3C1A71, 0x7D21, 0x4E7A, {0x9A, 0x11, 0xD5, 0x00, 0x4B, 0x56, 0x41, 0x02}};
inline constexpr K_IID K_IID_IDirectSoundBuffer = {0x4B3C1A72, 0x7D21, 0x4E7A, {0x9A, 0x11, 0xD5, 0x00, 0x4B, 0x56, 0x41, 0x03}};

inline constexpr K_HRESULT K_DSERR_INVALIDPARAM = static_cast<K_HRESULT>(0x80070057u);
inline constexpr K_HRESULT K_DSERR_CONTROLUNAVAIL = static_cast<K_HRESULT>(0x8878001Eu);
inline constexpr K_HRESULT K_DSERR_INVALIDCALL = static_cast<K_HRESULT>(0x88780032u);
inline constexpr K_HRESULT K_DSERR_UNINITIALIZED = static_cast<K_HRESULT>(0x887800AAu);
inline constexpr K_HRESULT K_DSERR_ALREADYINITIALIZED = static_cast<K_HRESULT>(0x88780082u);
inline constexpr K_HRESULT K_DSERR_BADFORMAT = static_cast<K_HRESULT>(0x88780064u);
inline constexpr K_HRESULT K_DSERR_NODRIVER = static_cast<K_HRESULT>(0x88780078u);

inline constexpr K_DWORD K_DSSCL_NORMAL = 1;
inline constexpr K_DWORD K_DSSCL_PRIORITY = 2;
inline constexpr K_DWORD K_DSSCL_EXCLUSIVE = 3;
inline constexpr K_DWORD K_DSSCL_WRITEPRIMARY = 4;

inline constexpr K_DWORD K_DSBCAPS_PRIMARYBUFFER = 0x1;
inline constexpr K_DWORD K_DSBCAPS_STATIC = 0x2;
inline constexpr K_DWORD K_DSBCAPS_LOCHARDWARE = 0x4;
inline constexpr K_DWORD K_DSBCAPS_LOCSOFTWARE = 0x8;
inline constexpr K_DWORD K_DSBCAPS_CTRL3D = 0x10;
inline constexpr K_DWORD K_DSBCAPS_CTRLFREQUENCY = 0x20;
inline constexpr K_DWORD K_DSBCAPS_CTRLPAN = 0x40;
inline constexpr K_DWORD K_DSBCAPS_CTRLVOLUME = 0x80;
inline constexpr K_DWORD K_DSBCAPS_CTRLPOSITIONNOTIFY = 0x100;
inline constexpr K_DWORD K_DSBCAPS_STICKYFOCUS = 0x4000;
inline constexpr K_DWORD K_DSBCAPS_GLOBALFOCUS = 0x8000;
inline constexpr K_DWORD K_DSBCAPS_GETCURRENTPOSITION2 = 0x10000;
inline constexpr K_DWORD K_DSBSIZE_MIN = 4;
inline constexpr K_DWORD K_DSBSIZE_MAX = 0x0FFFFFFF;
inline constexpr K_DWORD K_DSBPLAY_LOOPING = 0x1;
inline constexpr K_DWORD K_DSBSTATUS_PLAYING = 0x1;
inline constexpr K_DWORD K_DSBSTATUS_LOOPING = 0x4;
inline constexpr K_DWORD K_DSBFREQUENCY_ORIGINAL = 0;
inline constexpr K_DWORD K_DSBFREQUENCY_MIN = 100;
inline constexpr K_DWORD K_DSBFREQUENCY_MAX = 200000;
inline constexpr int K_DSBVOLUME_MIN = -10000;
inline constexpr int K_DSBVOLUME_MAX = 0;
inline constexpr int K_DSBPAN_LEFT = -10000;
inline constexpr int K_DSBPAN_RIGHT = 10000;

inline constexpr K_DWORD K_DSCAPS_PRIMARYMONO = 0x1;
inline constexpr K_DWORD K_DSCAPS_PRIMARYSTEREO = 0x2;
inline constexpr K_DWORD K_DSCAPS_PRIMARY8BIT = 0x4;
inline constexpr K_DWORD K_DSCAPS_PRIMARY16BIT = 0x8;
inline constexpr K_DWORD K_DSCAPS_SECONDARYMONO = 0x100;
inline constexpr K_DWORD K_DSCAPS_SECONDARYSTEREO = 0x200;
inline constexpr K_DWORD K_DSCAPS_SECONDARY8BIT = 0x400;
inline constexpr K_DWORD K_DSCAPS_SECONDARY16BIT = 0x800;

// The buffer description (36 bytes in its native form): size, flags, bytes, reserved, format, 3D algorithm.
struct K_DSBUFFERDESC {
  K_DWORD dwSize;
  K_DWORD dwFlags;
  K_DWORD dwBufferBytes;
  K_DWORD dwReserved;
  K_WAVEFORMATEX* lpwfxFormat;
  K_GUID guid3DAlgorithm;
};

// The device's capabilities. The layer's are synthetic (K_TestSetDirectSoundCaps changes them): mono and stereo,
// 8 and 16 bits on both sides, secondary rates 100..200000 Hz, no hardware memory.
struct K_DSCAPS {
  K_DWORD dwSize;
  K_DWORD dwFlags;
  K_DWORD dwMinSecondarySampleRate;
  K_DWORD dwMaxSecondarySampleRate;
  K_DWORD dwPrimaryBuffers;
  K_DWORD dwMaxHwMixingAllBuffers;
  K_DWORD dwMaxHwMixingStaticBuffers;
  K_DWORD dwMaxHwMixingStreamingBuffers;
  K_DWORD dwFreeHwMixingAllBuffers;
  K_DWORD dwFreeHwMixingStaticBuffers;
  K_DWORD dwFreeHwMixingStreamingBuffers;
  K_DWORD dwMaxHw3DAllBuffers;
  K_DWORD dwMaxHw3DStaticBuffers;
  K_DWORD dwMaxHw3DStreamingBuffers;
  K_DWORD dwFreeHw3DAllBuffers;
  K_DWORD dwFreeHw3DStaticBuffers;
  K_DWORD dwFreeHw3DStreamingBuffers;
  K_DWORD dwTotalHwMemBytes;
  K_DWORD dwFreeHwMemBytes;
  K_DWORD dwMaxContigFreeHwMemBytes;
  K_DWORD dwUnlockTransferRateHwBuffers;
  K_DWORD dwPlayCpuOverheadSwBuffers;
  K_DWORD dwReserved1;
  K_DWORD dwReserved2;
};

struct K_IDirectSoundBuffer : K_IUnknown {
  virtual K_HRESULT GetCurrentPosition(K_DWORD* playCursor, K_DWORD* writeCursor) = 0;
  virtual K_HRESULT GetVolume(int* volume) = 0;
  virtual K_HRESULT GetPan(int* pan) = 0;
  virtual K_HRESULT GetFrequency(K_DWORD* frequency) = 0;
  virtual K_HRESULT GetStatus(K_DWORD* status) = 0;
  // Up to two parts: from the offset to the end, then from the start. Bytes above the buffer's size are refused.
  virtual K_HRESULT Lock(K_DWORD offset, K_DWORD bytes, void** part1, K_DWORD* part1Bytes, void** part2,
                         K_DWORD* part2Bytes, K_DWORD flags) = 0;
  virtual K_HRESULT Play(K_DWORD reserved, K_DWORD priority, K_DWORD flags) = 0;
  virtual K_HRESULT SetCurrentPosition(K_DWORD playCursor) = 0;
  virtual K_HRESULT SetFormat(const K_WAVEFORMATEX* format) = 0;  // the primary buffer only
  virtual K_HRESULT SetVolume(int volume) = 0;
  virtual K_HRESULT SetPan(int pan) = 0;
  virtual K_HRESULT SetFrequency(K_DWORD frequency) = 0;  // 0: the data's own rate
  virtual K_HRESULT Stop() = 0;
  virtual K_HRESULT Unlock(void* part1, K_DWORD part1Bytes, void* part2, K_DWORD part2Bytes) = 0;

 protected:
  ~K_IDirectSoundBuffer() = default;
};

struct K_IDirectSound : K_IUnknown {
  virtual K_HRESULT CreateSoundBuffer(const K_DSBUFFERDESC* description, K_IDirectSoundBuffer** buffer,
                                      K_IUnknown* outer) = 0;
  virtual K_HRESULT GetCaps(K_DSCAPS* caps) = 0;  // dwSize must be set
  virtual K_HRESULT DuplicateSoundBuffer(K_IDirectSoundBuffer* original, K_IDirectSoundBuffer** duplicate) = 0;
  // A window of the process, or the desktop window.
  virtual K_HRESULT SetCooperativeLevel(K_HWND window, K_DWORD level) = 0;
  virtual K_HRESULT Initialize(const K_GUID* device) = 0;  // null: the default output; before anything else

 protected:
  ~K_IDirectSound() = default;
};

// The export of "dsound.dll": the callback hears of the primary driver (null GUID, description "Primary Sound
// Driver", empty module name), then of each output device SDL knows (its name as the description, in CP932, module
// name ""), until it returns FALSE.
using K_LPDSENUMCALLBACKA = K_BOOL (*)(K_GUID* guid, const char* description, const char* module, void* context);
K_HRESULT K_DirectSoundEnumerateA(K_LPDSENUMCALLBACKA callback, void* context);
using K_PFN_DirectSoundEnumerateA = decltype(&K_DirectSoundEnumerateA);

// The class factory of K_CLSID_DirectSound (KDirectSound.cpp), listed in the COM class table.
K_HRESULT KCreateDirectSoundObject(K_IUnknown* outer, const K_IID& iid, void** object);

// ---- Test calls -------------------------------------------------------------------------------------------------

enum class K_TestDirectSoundCall {
  Initialize,
  SetCooperativeLevel,
  GetCaps,
  SetFormat,
  Lock,
  Unlock,
  GetStatus,
  Play,
  DuplicateSoundBuffer,
  Count
};
// Makes every later call of the method fail with `result` until K_S_OK is set again.
void K_TestSetDirectSoundCallResult(K_TestDirectSoundCall call, K_HRESULT result);
// Makes CreateSoundBuffer fail with `result` for descriptions with exactly these flags (one rule at a time; a
// result of K_S_OK removes it).
void K_TestSetDirectSoundCreateFailure(K_DWORD flags, K_HRESULT result);
void K_TestResetDirectSound();  // no failure, the default caps
void K_TestSetDirectSoundCaps(const K_DSCAPS* caps);  // what GetCaps reports from now on
// The format the primary buffer was last given (zero before any SetFormat).
K_WAVEFORMATEX K_TestGetDirectSoundPrimaryFormat();
