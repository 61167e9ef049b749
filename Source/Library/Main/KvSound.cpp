// Sound: the system's start-up and shut-down over XAudio2 2.8 (its module) or 2.7 (its COM class), the sound
// handles (type 3) with their load chain, play core, stop and queries, and the periodic work with the worker
// thread. Owns SoundSystem, the global block every file of the module reads.
//
// Depends on the handle manager and asynchronous loading, sound conversion, the file function table, the log, the
// shell's message step, graphics' loading switch and the platform's XAudio2 and X3DAudio. The neighbours still to
// come (MIDI and soft sounds) are reached through KvSoundNeighbours.h. DirectSound is tried as the last back end;
// the layer does not serve it yet.
#include "Library/Main/KvSound.h"

#include <cstring>

#include "Library/Main/KvASyncLoad.h"
#include "Library/Main/KvASyncLoadInternal.h"
#include "Library/Main/KvFile.h"
#include "Library/Main/KvGraphicsBase.h"
#include "Library/Main/KvLog.h"
#include "Library/Main/KvMemory.h"
#include "Library/Main/KvMusicInternal.h"
#include "Library/Main/KvSoundConvert.h"
#include "Library/Main/KvSoundInternal.h"
#include "Library/Main/KvSoftSound.h"
#include "Library/Main/KvSoundNeighbours.h"
#include "Library/Main/Windows/KvWindow.h"
#include "Library/Main/Windows/KvWindowState.h"
#include "Library/Main/KvWinApi.h"
#include "Platform/Audio/KDirectSound.h"
#include "Platform/Kernel/KKernel.h"

// The one state block of the sound module: back-end objects and entry points, the handle lists
// walked by the periodic work, the worker's flags and the listener. It is zero-initialised, so
// every pointer starts null and Initialized starts at 0.
SoundSystemState SoundSystem{};

namespace {

// Asks for the class in-process first or from a local server. Callers check both the result and
// the pointer, and count neither alone as success.
K_HRESULT CreateComObject(const K_CLSID& classId, const K_IID& iid, void** object) {
  return CreateComInstance(classId, nullptr, K_CLSCTX_INPROC_SERVER | K_CLSCTX_INPROC_HANDLER | K_CLSCTX_LOCAL_SERVER,
                           iid, object, 0);
}

// Frees the 2.8 module and clears every entry point taken from it, the two X3DAudio entries
// included. With no module loaded it only clears the fields.
void ClearXAudio28Module() {
  if (SoundSystem.XAudio28Module != nullptr) K_FreeLibrary(SoundSystem.XAudio28Module);
  SoundSystem.XAudio28Module = nullptr;
  SoundSystem.XAudio2CreateEntry = nullptr;
  SoundSystem.CreateAudioReverbEntry = nullptr;
  SoundSystem.X3DAudioInitializeEntry = nullptr;
  SoundSystem.X3DAudioCalculateEntry = nullptr;
}

// Clears the same two X3DAudio entry fields as ClearXAudio28Module, because both versions keep
// X3DAudio in them; only the module handle differs.
void ClearX3DAudio17Module() {
  if (SoundSystem.X3DAudio17Module != nullptr) K_FreeLibrary(SoundSystem.X3DAudio17Module);
  SoundSystem.X3DAudio17Module = nullptr;
  SoundSystem.X3DAudioInitializeEntry = nullptr;
  SoundSystem.X3DAudioCalculateEntry = nullptr;
}

// Casts the exported address to the entry type F. A missing export gives null, which StartXAudio28
// tests for all four entries before any call.
template <typename F>
F LookUpExport(K_HMODULE module, const char* name) {
  return reinterpret_cast<F>(K_GetProcAddress(module, name));
}

// Version 2.8 from its module. true when the device and the mastering voice are up; on false everything this
// attempt made is released again (the module too, so that no entry point is left behind).
bool StartXAudio28(K_HMODULE module) {
  // Stored first so that ClearXAudio28Module, called on each failure below, also frees the module
  // the caller passed in; the caller keeps no other handle to it.
  SoundSystem.XAudio28Module = module;
  WriteLogText("XAudio2_8.dll を使用します\n");
  SoundSystem.XAudio2CreateEntry = LookUpExport<K_PFN_XAudio2Create>(module, "XAudio2Create");
  SoundSystem.CreateAudioReverbEntry = LookUpExport<K_PFN_CreateAudioReverb>(module, "CreateAudioReverb");
  SoundSystem.X3DAudioInitializeEntry = LookUpExport<K_PFN_X3DAudioInitialize>(module, "X3DAudioInitialize");
  SoundSystem.X3DAudioCalculateEntry = LookUpExport<K_PFN_X3DAudioCalculate>(module, "X3DAudioCalculate");
  WriteLogText("XAudio2 インターフェースの取得と初期化を行います....  ");
  // A module without one of its entry points cannot be used: it would be called through null.
  if (SoundSystem.XAudio2CreateEntry == nullptr || SoundSystem.CreateAudioReverbEntry == nullptr ||
      SoundSystem.X3DAudioInitializeEntry == nullptr || SoundSystem.X3DAudioCalculateEntry == nullptr) {
    WriteLogText("初期化に失敗しました\n");
    ClearXAudio28Module();
    return false;
  }
  K_IXAudio2* device = nullptr;
  K_HRESULT hr = SoundSystem.XAudio2CreateEntry(&device, 0, K_XAUDIO2_ANY_PROCESSOR);
  if (K_FAILED(hr)) {
    WriteLogText("初期化に失敗しました\n");
    WriteLogFormat("エラーコード %x", static_cast<unsigned>(hr));
    // A failed create may still have set the pointer, so it is released and no device outlives the
    // attempt.
    if (device != nullptr) device->Release();
    ClearXAudio28Module();
    return false;
  }
  WriteLogText("成功 Ver2.8\n");
  // The mastering voice takes SoundSystem.MasteringSampleRate, which InitializeSoundSystem sets to
  // 44100 when it was left at 0.
  hr = device->CreateMasteringVoice(&SoundSystem.MasteringVoice28, 0,
                                    static_cast<K_UINT>(SoundSystem.MasteringSampleRate), 0, nullptr, nullptr,
                                    K_AudioCategory_GameEffects);
  if (K_FAILED(hr)) {
    WriteLogText("XAudio2MasteringVoiceの作成に失敗しました\n");
    SoundSystem.MasteringVoice28 = nullptr;
    device->Release();
    ClearXAudio28Module();
    return false;
  }
  // The device is stored only after the mastering voice exists. On any failure above, Device28
  // stays null and InitializeSoundSystem's fallback finds no half-made back end.
  SoundSystem.Device28 = device;
  // Every preset is converted once into the 2.8 layout; CopyReverbPreset later copies from this
  // table and does not convert again.
  for (int i = 0; i < kReverbPresetCount; ++i)
    ConvertReverbParams28(&ReverbPresetsI3DL2[i], &SoundSystem.ReverbPresets28[i]);
  return true;
}

// Version 2.7 through its COM class, with X3DAudio from its own module.
bool StartXAudio27() {
  WriteLogText("XAudio2 インターフェースの取得を行います....  ");
  // Newest version first; one row per version: release and debug class.
  static const K_CLSID* const kClasses[][2] = {{&K_CLSID_XAudio2_27, &K_CLSID_XAudio2_27_Debug}};
  K_IXAudio2_27* device = nullptr;
  int row = -1;
  // Takes the first row whose release class can be made, and resets the pointer after each failed
  // try so that a full failure leaves it null. With one row, success always reports version 2.7,
  // from 7 - row with row 0.
  for (int r = 0; r < static_cast<int>(sizeof kClasses / sizeof kClasses[0]); ++r) {
    if (K_SUCCEEDED(CreateComObject(*kClasses[r][0], K_IID_IXAudio2_27, reinterpret_cast<void**>(&device))) &&
        device != nullptr) {
      row = r;
      break;
    }
    device = nullptr;
  }
  if (row < 0) {
    WriteLogText("XAudio2インターフェースの取得に失敗しました\n");
    return false;
  }
  WriteLogFormat("成功 Ver2.%d\n", 7 - row);
  WriteLogText("引き続きインターフェースの初期化処理...  ");
  // A COM-made 2.7 device must be initialised before it makes voices. On failure it is released,
  // so nothing of the attempt remains.
  K_HRESULT hr = device->Initialize(0, K_XAUDIO2_ANY_PROCESSOR);
  if (K_FAILED(hr)) {
    WriteLogText("初期化に失敗しました\n");
    WriteLogFormat("エラーコード %x", static_cast<unsigned>(hr));
    device->Release();
    return false;
  }
  WriteLogText("成功\n");
  WriteLogText("X3DAudio.DLL の読み込み中... ");
  static const char* const kX3DAudioModules[] = {"X3DAudio1_7.dll"};
  // The first module name that loads wins. Without one, XAudio2 is given up and the device is
  // released, since ReportXAudio2Device calls the X3DAudio entry unconditionally.
  for (const char* name : kX3DAudioModules) {
    SoundSystem.X3DAudio17Module = K_LoadLibraryA(name);
    if (SoundSystem.X3DAudio17Module != nullptr) break;
  }
  if (SoundSystem.X3DAudio17Module == nullptr) {
    WriteLogText("失敗、X3DAudio、XAudio2は使用しません\n");
    device->Release();
    return false;
  }
  WriteLogText("成功\n");
  SoundSystem.X3DAudioInitializeEntry =
      LookUpExport<K_PFN_X3DAudioInitialize>(SoundSystem.X3DAudio17Module, "X3DAudioInitialize");
  SoundSystem.X3DAudioCalculateEntry =
      LookUpExport<K_PFN_X3DAudioCalculate>(SoundSystem.X3DAudio17Module, "X3DAudioCalculate");
  hr = device->CreateMasteringVoice(&SoundSystem.MasteringVoice27, 0,
                                    static_cast<K_UINT>(SoundSystem.MasteringSampleRate), 0, 0, nullptr);
  // On failure the X3DAudio module goes too, and its entry fields are cleared with it.
  if (K_FAILED(hr)) {
    WriteLogText("XAudio2MasteringVoiceの作成に失敗しました\n");
    SoundSystem.MasteringVoice27 = nullptr;
    ClearX3DAudio17Module();
    device->Release();
    return false;
  }
  SoundSystem.Device27 = device;
  for (int i = 0; i < kReverbPresetCount; ++i)
    ConvertReverbParams27(&ReverbPresetsI3DL2[i], &SoundSystem.ReverbPresets27[i]);
  return true;
}

// Releases what a DirectSound start-up made so far.
void ReleaseDirectSound() {
  // Each buffer is stopped before it is released, and the device goes last, after the buffers made
  // from it. All three fields are nulled, so a second call releases nothing.
  if (SoundSystem.PrimaryBuffer != nullptr) {
    SoundSystem.PrimaryBuffer->Stop();
    SoundSystem.PrimaryBuffer->Release();
  }
  if (SoundSystem.SilentBuffer != nullptr) {
    SoundSystem.SilentBuffer->Stop();
    SoundSystem.SilentBuffer->Release();
  }
  if (SoundSystem.DirectSoundDevice != nullptr) SoundSystem.DirectSoundDevice->Release();
  SoundSystem.SilentBuffer = nullptr;
  SoundSystem.PrimaryBuffer = nullptr;
  SoundSystem.DirectSoundDevice = nullptr;
}

// DirectSound through its COM class: the device, the cooperative level on the desktop, the primary buffer and its
// format. -1 after its log line when a step fails.
int StartDirectSound() {
  WriteLogText("DirectSound の初期化を行います\n");
  WriteLogText("DirectSound インターフェースの取得を行います....  ");
  K_IDirectSound* device = nullptr;
  if (K_FAILED(CreateComObject(K_CLSID_DirectSound, K_IID_IDirectSound, reinterpret_cast<void**>(&device))) ||
      device == nullptr) {
    WriteLogText("DirectSoundインターフェースの取得に失敗しました\n");
    return -1;
  }
  // Stored as soon as the object exists, so ReleaseDirectSound can undo every later step.
  SoundSystem.DirectSoundDevice = device;
  WriteLogText("成功\n");
  WriteLogText("引き続きインターフェースの初期化処理...  ");
  K_HRESULT hr = device->Initialize(nullptr);
  if (K_FAILED(hr)) {
    WriteLogText("初期化に失敗しました\n");
    WriteLogFormat("エラーコード %x", static_cast<unsigned>(hr));
    ReleaseDirectSound();
    return -1;
  }
  WriteLogText("成功\n");
  // Priority level is needed before the primary buffer's format can be set.
  if (K_FAILED(device->SetCooperativeLevel(K_GetDesktopWindow(), K_DSSCL_PRIORITY))) {
    WriteLogText("DirectSoundの協調レベルの設定に失敗しました\n");
    ReleaseDirectSound();
    return -1;
  }
  K_DSBUFFERDESC primary{};
  primary.dwSize = 36;
  primary.dwFlags = K_DSBCAPS_PRIMARYBUFFER | (SoundSystem.DirectSoundSoftwareBuffers ? K_DSBCAPS_LOCSOFTWARE : 0);
  if (K_FAILED(device->CreateSoundBuffer(&primary, &SoundSystem.PrimaryBuffer, nullptr))) {
    SoundSystem.PrimaryBuffer = nullptr;
    WriteLogText("DirectSoundのプライマリサウンドバッファの作成に失敗しました\n");
    ReleaseDirectSound();
    return -1;
  }
  // The primary format follows the device's capabilities. Stereo and 16-bit flags with a maximum
  // secondary rate of 48000 give 2 channels, 44100 Hz, block align 16 / 8 * 2 = 4 and 176400 bytes
  // a second; a device whose maximum is 22050 gets 22050.
  K_DSCAPS caps{};
  caps.dwSize = sizeof caps;
  device->GetCaps(&caps);
  K_WAVEFORMATEX f{};
  f.wFormatTag = K_WAVE_FORMAT_PCM;
  f.nChannels = (caps.dwFlags & K_DSCAPS_PRIMARYSTEREO) ? 2 : 1;
  f.nSamplesPerSec = caps.dwMaxSecondarySampleRate < 44100 ? caps.dwMaxSecondarySampleRate : 44100;
  f.wBitsPerSample = (caps.dwFlags & K_DSCAPS_PRIMARY16BIT) ? 16 : 8;
  f.nBlockAlign = static_cast<K_WORD>(f.wBitsPerSample / 8 * f.nChannels);
  f.nAvgBytesPerSec = f.nBlockAlign * f.nSamplesPerSec;
  // A rejected format is only logged: the primary buffer keeps its own format and start-up still
  // succeeds.
  if (K_FAILED(SoundSystem.PrimaryBuffer->SetFormat(&f)))
    WriteLogText("DirectSoundのプライマリサウンドバッファのフォーマット設定に失敗しました\n");
  return 0;
}

// The silent looping buffer that keeps the device running, and the device report.
void StartDirectSoundExtras() {
  K_WAVEFORMATEX f{K_WAVE_FORMAT_PCM, 2, 44100, 176400, 4, 16, 0};
  K_DSBUFFERDESC silent{};
  silent.dwSize = 36;
  silent.dwFlags = K_DSBCAPS_GLOBALFOCUS | (SoundSystem.DirectSoundSoftwareBuffers ? K_DSBCAPS_LOCSOFTWARE
                                                                                    : K_DSBCAPS_STATIC);
  // At the format's block align of 4, the 400 bytes hold 100 frames of silence.
  silent.dwBufferBytes = 400;
  silent.lpwfxFormat = &f;
  K_IDirectSound* device = SoundSystem.DirectSoundDevice;
  // Failing to make or lock the silent buffer is only logged and start-up goes on. A buffer that
  // could not be locked is released, so Play never runs on unwritten data.
  if (K_FAILED(device->CreateSoundBuffer(&silent, &SoundSystem.SilentBuffer, nullptr))) {
    SoundSystem.SilentBuffer = nullptr;
    WriteLogText("無音バッファの作成に失敗しました");
  } else {
    void* p1 = nullptr;
    void* p2 = nullptr;
    K_DWORD b1 = 0;
    K_DWORD b2 = 0;
    if (K_FAILED(SoundSystem.SilentBuffer->Lock(0, 400, &p1, &b1, &p2, &b2, 0))) {
      WriteLogText("無音バッファのロックに失敗しました");
      SoundSystem.SilentBuffer->Release();
      SoundSystem.SilentBuffer = nullptr;
    } else {
      std::memset(p1, 0, b1);
      if (p2 != nullptr) std::memset(p2, 0, b2);
      SoundSystem.SilentBuffer->Unlock(p1, b1, p2, b2);
      SoundSystem.SilentBuffer->Play(0, 0, K_DSBPLAY_LOOPING);
    }
  }

  // The indent rises twice, once for the report and once for the device list. Each branch below
  // lowers it once and the last line lowers it again, so every path leaves the indent as it found
  // it.
  IncreaseLogIndent();
  K_DSCAPS caps{};
  caps.dwSize = sizeof caps;
  device->GetCaps(&caps);
  WriteLogText("DirectSound デバイスを列挙します\n");
  IncreaseLogIndent();
  // DSOUND.DLL is loaded only for its enumeration export, and each path that loaded it frees it.
  K_HMODULE module = K_LoadLibraryA("DSOUND.DLL");
  if (module == nullptr) {
    WriteLogText("DSOUND.DLL のロードに失敗しました\n");
    DecreaseLogIndent();
  } else {
    auto enumerate = reinterpret_cast<K_PFN_DirectSoundEnumerateA>(K_GetProcAddress(module, "DirectSoundEnumerateA"));
    if (enumerate == nullptr) {
      K_FreeLibrary(module);
      WriteLogText("DirectSound デバイスの列挙用関数のポインタ取得に失敗しました\n");
      DecreaseLogIndent();
    } else {
      enumerate(reinterpret_cast<K_LPDSENUMCALLBACKA>(LogDirectSoundDeviceProc), nullptr);
      DecreaseLogIndent();
      // Each capability flag prints as OK or NO.
      auto okNo = [&caps](K_DWORD flag) { return (caps.dwFlags & flag) ? "OK" : "NO"; };
      WriteLogFormat("最大サンプリングレート:%.2fKHz 最小サンプリングレート:%.2fKHz ",
                     caps.dwMaxSecondarySampleRate / 1000.0, caps.dwMinSecondarySampleRate / 1000.0);
      WriteLogFormat("総サウンドメモリ領域:%.2fKB 空きサウンドメモリ領域:%.2fKB \n", caps.dwTotalHwMemBytes / 1024.0,
                     caps.dwFreeHwMemBytes / 1024.0);
      WriteLogText("利用可能サンプリング精度\n");
      WriteLogFormat(" プライマリ １６bit = %s  ８bit = %s ", okNo(K_DSCAPS_PRIMARY16BIT), okNo(K_DSCAPS_PRIMARY8BIT));
      WriteLogFormat(" セカンダリ １６bit = %s  ８bit = %s \n", okNo(K_DSCAPS_SECONDARY16BIT),
                     okNo(K_DSCAPS_SECONDARY8BIT));
      WriteLogText("利用可能チャンネル\n");
      WriteLogFormat(" プライマリ MONO = %s  STEREO = %s ", okNo(K_DSCAPS_PRIMARYMONO), okNo(K_DSCAPS_PRIMARYSTEREO));
      WriteLogFormat(" セカンダリ MONO = %s  STEREO = %s \n", okNo(K_DSCAPS_SECONDARYMONO),
                     okNo(K_DSCAPS_SECONDARYSTEREO));
      K_FreeLibrary(module);
    }
  }
  DecreaseLogIndent();
}

void ReportXAudio2Device() {
  // With 2.7 the device details give the output's channel mask and count directly. Otherwise the
  // mask comes from the 2.8 mastering voice and the count is its number of set bits.
  if (SoundSystem.Device27 != nullptr) {
    K_XAUDIO2_DEVICE_DETAILS details{};
    SoundSystem.Device27->GetDeviceDetails(0, &details);
    IncreaseLogIndent();
    WriteLogFormatWide(u"デバイス名：%s", details.DisplayName);
    WriteLogFormat("チャンネル数:%d", details.OutputFormat.Format.nChannels);
    WriteLogFormat("ビット精度:%dbit", details.OutputFormat.Format.wBitsPerSample);
    WriteLogFormat("サンプリングレート:%dHz", static_cast<int>(details.OutputFormat.Format.nSamplesPerSec));
    DecreaseLogIndent();
    SoundSystem.SpeakerChannelMask = details.OutputFormat.dwChannelMask;
    SoundSystem.SpeakerChannelCount = details.OutputFormat.Format.nChannels;
  } else {
    K_DWORD mask = 0;
    SoundSystem.MasteringVoice28->GetChannelMask(&mask);
    SoundSystem.SpeakerChannelMask = mask;
    int count = 0;
    // Each m &= m - 1 clears the lowest set bit. A mask of 0x3F goes 0x3E, 0x3C, 0x38, 0x30, 0x20,
    // 0 and gives 6.
    for (K_DWORD m = mask; m != 0; m &= m - 1) ++count;
    SoundSystem.SpeakerChannelCount = count;
  }
  // X3DAudio is set up for the speaker mask just found. Both back-end paths fill this entry before
  // the call runs.
  SoundSystem.X3DAudioInitializeEntry(SoundSystem.SpeakerChannelMask, K_X3DAUDIO_SPEED_OF_SOUND,
                                      SoundSystem.X3DInstance);
}

void SetListenerDefaults() {
  K_X3DAUDIO_CONE& cone = SoundSystem.ListenerCone;
  // The cone lives inside SoundSystem, so the listener's pointer to it stays valid for the whole
  // run. The Own fields below start with the same position, front and cone values as the X3DAudio
  // listener.
  cone = {2.617994f, 5.759587f, 1.0f, 0.75f, 0.0f, 0.25f, 0.708f, 1.0f};
  K_X3DAUDIO_LISTENER& l = SoundSystem.Listener;
  l.OrientFront = {0, 0, 1};
  l.OrientTop = {0, 1, 0};
  l.Position = {0, 0, 0};
  l.Velocity = {0, 0, 0};
  l.pCone = &cone;
  SoundSystem.OwnListenerPosition = {0, 0, 0};
  SoundSystem.OwnListenerFront = {0, 0, 1};
  SoundSystem.OwnListenerSide = {1, 0, 0};
  SoundSystem.OwnConeInnerAngle = 2.617994f;
  SoundSystem.OwnConeOuterAngle = 5.759587f;
  SoundSystem.OwnConeInnerVolume = 1.0f;
  SoundSystem.OwnConeOuterVolume = 0.75f;
}

// Soft-sound records need nothing set up when a handle is made; this is that type's create step.
int DoNothingCreate(HandleRecordHeader*) { return 0; }

void CloseWorkerWake() {
  if (SoundSystem.WorkerWake != nullptr) K_CloseHandle(SoundSystem.WorkerWake);
  SoundSystem.WorkerWake = nullptr;
}

void StartWorker() {
  // The state and counters are reset even when no thread starts, so a null thread with state 0
  // means no worker exists. On one logical processor no thread or event is made at all.
  SoundSystem.WorkerThread = nullptr;
  SoundSystem.WorkerState = 0;
  SoundSystem.WorkerWakePending = 0;
  SoundSystem.WorkerWaiting = 0;
  SoundSystem.WorkerPasses = 0;
  SoundSystem.WorkerIdleWaits = 0;
  if (WinState.LogicalProcessorCount <= 1) return;
  // Without the event the worker keeps its 10 ms cadence even when idle.
  SoundSystem.WorkerWake = K_CreateEventA(nullptr, K_FALSE, K_FALSE, nullptr);
  // The thread is made suspended so that its handle is stored and its priority raised before its
  // first pass.
  K_HANDLE thread = K_CreateThread(nullptr, 0, SoundWorkerThread, nullptr, K_CREATE_SUSPENDED,
                                   &SoundSystem.WorkerThreadId);
  // Without a thread the message step cannot take over (it serves only one processor), but nothing waits for a
  // worker that never ran either.
  if (thread == nullptr) {
    SoundSystem.WorkerThreadId = 0;
    // State 2 is what a finished worker leaves, so a later StopWorker, which returns at once on a
    // null thread, finds nothing to wait for.
    SoundSystem.WorkerState = 2;
    CloseWorkerWake();
    return;
  }
  SoundSystem.WorkerThread = thread;
  K_SetThreadPriority(thread, K_THREAD_PRIORITY_TIME_CRITICAL);
  K_ResumeThread(thread);
}

void StopWorker() {
  if (SoundSystem.WorkerThread == nullptr) return;
  // State 1 asks the thread to leave, and the event wakes a blocked wait so it sees the request.
  // Frame messages keep being processed every 2 ms until the thread sets 2; only then is the
  // thread waited on and closed.
  SoundSystem.WorkerState = 1;
  if (SoundSystem.WorkerWake != nullptr) K_SetEvent(SoundSystem.WorkerWake);
  ProcessFrameMessagesNoLock();
  while (SoundSystem.WorkerState == 1) {
    K_Sleep(2);
    ProcessFrameMessagesNoLock();
  }
  K_WaitForSingleObject(SoundSystem.WorkerThread, K_INFINITE);
  K_CloseHandle(SoundSystem.WorkerThread);
  SoundSystem.WorkerThread = nullptr;
  SoundSystem.WorkerThreadId = 0;
  CloseWorkerWake();
}

bool IsPlayingBuffer(SoundBuffer* b) {
  K_DWORD status = 0;
  // Status bit 0 counts as playing. A status that cannot be read counts as not playing.
  return GetSoundBufferStatus(b, &status) == 0 && (status & 1) != 0;
}

// Stops every playing buffer of the sound and clears its pause marks. Every buffer is stopped even when one status
// cannot be read; the failure is reported at the end (-1).
int HaltPlayBuffers(SoundHandleRecord* r) {
  int result = 0;
  // Bounded by both the record's count and the array size, so a count above the array never
  // indexes past it.
  for (int i = 0; i < r->BufferCount && i < kSoundPlayBuffers; ++i) {
    r->Paused[i] = 0;
    r->WasPlaying[i] = 0;
    K_DWORD status = 0;
    if (GetSoundBufferStatus(&r->Buffers[i], &status) != 0) {
      result = -1;
      continue;
    }
    if (status & 1) HaltSoundBuffer(&r->Buffers[i], 1);
  }
  return result;
}

int CreatePlayBuffers(SoundHandleRecord* r, int pcmSize, K_WAVEFORMATEX* format, int bufferCount) {
  // Buffer 0 is made from the PCM's format and size, and a second flag set is tried before giving
  // up. More buffers are copied from buffer 0 until one fails, so BufferCount counts only those
  // made: 4 asked with the third failing gives 2. A request below 1 leaves no buffer and still
  // returns 0.
  r->BufferCount = 0;
  r->Kind = 0;
  if (bufferCount < 1) return 0;
  K_DSBUFFERDESC desc{};
  desc.dwSize = 36;
  desc.dwFlags = SoundSystem.DirectSoundSoftwareBuffers ? 0x80E8 : 0x80E2;
  desc.dwBufferBytes = static_cast<K_DWORD>(pcmSize);
  desc.lpwfxFormat = format;
  if (SetUpSoundBuffer(&r->Buffers[0], &desc, nullptr, r->Is3D) != 0) {
    desc.dwFlags = SoundSystem.DirectSoundSoftwareBuffers ? 0xC8 : 0xC2;
    if (SetUpSoundBuffer(&r->Buffers[0], &desc, nullptr, r->Is3D) != 0) {
      WriteLogText("DirectSoundBuffer の作成に失敗しました\n");
      return -1;
    }
  }
  int made = 1;
  while (made < bufferCount && SetUpSoundBuffer(&r->Buffers[made], nullptr, &r->Buffers[0], r->Is3D) == 0) ++made;
  r->BufferCount = made;
  return 0;
}

void DestroyPlayBuffers(SoundHandleRecord* r) {
  // Only valid buffers are destroyed; the count then drops to 0, so later walks see none.
  for (int i = 0; i < r->BufferCount && i < kSoundPlayBuffers; ++i)
    if (r->Buffers[i].Valid) DestroySoundBuffer(&r->Buffers[i]);
  r->BufferCount = 0;
}

void ReleasePcm(SoundHandleRecord* r) {
  // PCM can be shared between handles through the count. With a count of 2, the first release only
  // lowers it to 1 and keeps the data; the last release frees both the PCM and the count. Without
  // a count the PCM belongs to this record alone. The record's pointers are cleared either way.
  if (r->PcmReferenceCount != nullptr) {
    if (--*r->PcmReferenceCount == 0) {
      FreeMemory(r->Pcm);
      FreeMemory(r->PcmReferenceCount);
    }
  } else if (r->Pcm != nullptr) {
    FreeMemory(r->Pcm);
  }
  r->Pcm = nullptr;
  r->PcmReferenceCount = nullptr;
}

// Puts the sound on the play-then-delete list once; the caller holds the type's lock.
void LinkPlayThenDelete(SoundHandleRecord* r, int handle) {
  // The flag keeps the node from being inserted twice into the list. The worker is woken because
  // the list now holds work.
  if (r->InPlayThenDeleteList) return;
  r->InPlayThenDeleteList = 1;
  InsertHandleNode(&SoundSystem.PlayThenDeleteHead, &r->PlayThenDeleteNode, handle, r);
  WakeSoundWorker();
}

int LoadSoundFileCore(SoundLoadParams* params, int handle, const char* fullPath, int bufferCount, int shareHandle,
                      int loaderThread) {
  SoundHandleRecord* r = GetSoundHandleRecord(handle, loaderThread);
  if (r == nullptr) return -1;
  // Clamped here, so LoadSoundAsPcm's own limit never rejects a file load. Streams (Kind not 0)
  // are opened from the path. Only PCM loads read the whole file, convert it and free the image
  // afterwards.
  if (bufferCount > kSoundPlayBuffers) bufferCount = kSoundPlayBuffers;
  if (params->Kind != 0) {
    if (AddStreamSourceFromFile(params, fullPath, 0, handle, params->Kind, shareHandle, loaderThread) != 0) return -1;
    PrimeStreamSound(handle, loaderThread);
    return 0;
  }
  void* image = nullptr;
  int size = 0;
  if (ReadWholeSoundFile(fullPath, &image, &size) != 0) {
    WriteLogFormat("右記の音声ファイルのロードに失敗しました_1：%s", fullPath);
    return -1;
  }
  int result = LoadSoundAsPcm(r, params, image, size, bufferCount, -1, loaderThread);
  FreeMemory(image);
  if (result != 0) {
    WriteLogFormat("右記の音声ファイルのロードに失敗しました_2：%s", fullPath);
    return -1;
  }
  return 0;
}

int LoadSoundAsyncCallback(AsyncLoadRequest* request) {
  int offset = 0;
  SoundLoadParams params{};
  // Fields are read in the order PackSoundLoad writes them: parameters, handle, path, buffer
  // count, share handle. A change to one order must be made in the other too. A missing parameter
  // block leaves zeroed parameters. The load runs as a loader-thread call.
  const void* packed = UnpackAsyncLoadStruct(request, &offset);
  if (packed != nullptr) std::memcpy(&params, packed, sizeof params);
  int handle = UnpackAsyncLoadInt(request, &offset);
  const char* path = UnpackAsyncLoadString(request, &offset);
  int bufferCount = UnpackAsyncLoadInt(request, &offset);
  int shareHandle = UnpackAsyncLoadInt(request, &offset);
  int result = path == nullptr ? -1 : LoadSoundFileCore(&params, handle, path, bufferCount, shareHandle, 1);
  // A load cannot delete its own handle: deleting waits for the handle's running loads, this one included. The
  // failed handle turns invalid at once and goes to the play-then-delete list, whose next walk deletes it.
  if (result != 0) {
    SoundHandleRecord* r = GetSoundHandleRecord(handle, 1);
    if (r != nullptr) {
      SoundLockGuard guard(SoundTypeLock());
      r->LoadFailed = 1;
      LinkPlayThenDelete(r, handle);
    }
  }
  // The pending count drops on every path, failure included, so DeleteFinishedOneShotSounds can
  // then see that the failed load is over.
  DecrementHandleAsyncLoadCount(handle);
  return 0;
}

int PackSoundLoad(AsyncLoadRequest* request, const SoundLoadParams* params, int handle, const char* path,
                  int bufferCount, int shareHandle) {
  // LoadSoundFileWithParams calls this twice. The first call, with no request, returns the offset
  // that sizes the request; the second fills it. Any negative step fails the whole packing.
  int offset = 0;
  if (PackAsyncLoadStruct(request, &offset, params, static_cast<int>(sizeof *params)) < 0) return -1;
  if (PackAsyncLoadInt(request, &offset, handle) < 0) return -1;
  if (PackAsyncLoadString(request, &offset, path) < 0) return -1;
  if (PackAsyncLoadInt(request, &offset, bufferCount) < 0) return -1;
  if (PackAsyncLoadInt(request, &offset, shareHandle) < 0) return -1;
  return offset;
}

// Stops one buffer as a deactivation does, without a reverb switch-off delay.
void PauseBuffer(SoundBuffer* b) { HaltSoundBuffer(b, 1); }

}  // namespace

// ---- Handles ----------------------------------------------------------------------------------------------------

SoundHandleRecord* GetSoundHandleRecord(int handle, int loaderThread) {
  if (!SoundSystem.Initialized || handle < 0) return nullptr;
  // The type bits must name the sound type, so a soft-sound handle (type 4) gets null here without
  // a lookup.
  if (((handle & kHandleTypeBits) >> kHandleTypeShift) != kSoundHandleType) return nullptr;
  if (!HandleTypeManagers[kSoundHandleType].Initialized) return nullptr;
  HandleRecordHeader* h = LookUpHandleRecord(handle);
  if (h == nullptr) return nullptr;
  // Outside loader threads, a handle whose load is queued or running reads as absent. A failed
  // load reads as absent everywhere. Loader threads pass 1 to reach their own record in mid-load.
  if (!loaderThread && ReadPendingAsyncLoads(h) > 0) return nullptr;
  auto* r = reinterpret_cast<SoundHandleRecord*>(h);
  return r->LoadFailed ? nullptr : r;
}

int AllocateSoundHandle(int is3D) {
  int handle = CreateHandle(kSoundHandleType, -1);
  if (handle < 0) return -1;
  auto* r = reinterpret_cast<SoundHandleRecord*>(LookUpHandleRecord(handle));
  if (r == nullptr) return -1;
  // Is3D is set before the list insertion, so the release step knows to unlink the node.
  r->Is3D = is3D;
  if (is3D) {
    // Loader threads allocate too: the list is shared, so the insertion takes the type's lock.
    SoundLockGuard guard(SoundTypeLock());
    InsertHandleNode(&SoundSystem.Sound3DHead, &r->Node3D, handle, r);
  }
  return handle;
}

int CopyReverbPreset(void* destination, unsigned index) {
  // -1 when sound is down, DirectSound is forced or the index is at or past kReverbPresetCount. A
  // null destination only checks these (0). Otherwise the table of the version that started is
  // copied.
  if (!SoundSystem.Initialized || SoundSystem.ForceDirectSound || index >= kReverbPresetCount) return -1;
  if (destination == nullptr) return 0;
  if (SoundSystem.XAudio28Module != nullptr) {
    std::memcpy(destination, &SoundSystem.ReverbPresets28[index], sizeof(K_XAUDIO2FX_REVERB_PARAMETERS_27));
  } else {
    std::memcpy(destination, &SoundSystem.ReverbPresets27[index], sizeof(K_XAUDIO2FX_REVERB_PARAMETERS_27));
  }
  return 0;
}

int InitializeSoundHandleRecord(HandleRecordHeader* record) {
  auto* r = reinterpret_cast<SoundHandleRecord*>(record);
  // Index 0 is always in range, so the copy fails only when sound is down or DirectSound is
  // forced, and the parameters are then left as they were.
  CopyReverbPreset(r->ReverbParams, 0);
  for (int& v : r->Volume) v = 0;
  r->Pan = 0;
  r->Frequency = 0;
  r->Position = {0, 0, 0};
  r->Velocity = {0, 0, 0};
  r->Radius = 14.0f;
  r->InPlayThenDeleteList = 0;
  r->LastBuffer = 0;
  r->SourceCount = 0;
  // -1 in these two fields means no shared buffer source and no current buffer user.
  // StreamNeedsRefill reads both.
  r->SharedBufferSource = -1;
  r->CurrentBufferUser = -1;
  return 0;
}

int ReleaseSoundHandleRecord(HandleRecordHeader* record) {
  auto* r = reinterpret_cast<SoundHandleRecord*>(record);
  // A stream is stopped first. While other handles share its buffer, ReleaseStreamSound takes over
  // at once and the record keeps its list places. Otherwise playing PCM buffers halt, the record
  // leaves the 3D, effect-off and play-then-delete lists, and only then are its buffers and PCM
  // freed.
  if (r->Kind == 1) {
    StopStreamSound(r->Header.Handle);
    // Others still play through its buffer: it stays, on its lists, until the last of them goes.
    if (r->SharerCount != 0) return ReleaseStreamSound(r);
  } else if (r->Kind == 0 && r->Buffers[0].Valid) {
    HaltPlayBuffers(r);
  }
  if (r->Is3D) {
    RemoveHandleNode(&r->Node3D);
    if (r->InEffectOffList) {
      RemoveHandleNode(&r->EffectOffNode);
      r->InEffectOffList = 0;
    }
  }
  if (r->InPlayThenDeleteList) {
    RemoveHandleNode(&r->PlayThenDeleteNode);
    r->InPlayThenDeleteList = 0;
  }
  if (r->Kind == 1) return ReleaseStreamSound(r);
  DestroyPlayBuffers(r);
  ReleasePcm(r);
  return 0;
}

// The device enumeration's callback: one log line a device. The primary driver has no module name (null): it is
// logged as an empty one.
int LogDirectSoundDeviceProc(K_GUID*, const char* description, const char* module, void*) {
  WriteLogFormat("モジュール名:%15s  ドライバ記述:%s ", module != nullptr ? module : "",
                 description != nullptr ? description : "");
  // Returning 1 keeps the enumeration going, so each device gets a line.
  return 1;
}

int SamplesToMilliseconds(int frames, int rate) {
  // Computes frames * 1000 / rate through a 128-bit product, so large counts do not overflow.
  // 88200 frames at 44100 Hz give 88200000 / 44100 = 2000 ms. A rate of 0 or less gives 0, and the
  // quotient is cut to 32 bits.
  if (rate <= 0) return 0;
  std::uint32_t product[4];
  MultiplyU64ToU128(static_cast<std::uint64_t>(static_cast<std::int64_t>(frames)), 1000, product);
  std::uint64_t quotient = 0;
  DivideU128ByU64(product, static_cast<std::uint64_t>(static_cast<std::int64_t>(rate)), &quotient);
  return static_cast<int>(static_cast<std::uint32_t>(quotient));
}

int ReadWholeSoundFile(const char* path, void** data, int* size) {
  const FileFunctionTable* files = GetFileFunctionTable();
  FileValue f = files->Open(path, 0, 1, 0);
  if (f == 0) {
    WriteLogFormat("右記のファイルのオープンに失敗しました：%s", path);
    return -1;
  }
  // Origin 2 seeks to the end to read the length, and 0 goes back to the start. An empty file, or
  // one past 0x7FFFFFF0 bytes, gets no buffer and fails as a failed allocation does. On success
  // the caller owns and frees the buffer.
  files->Seek(f, 0, 2);
  std::int64_t length = files->Tell(f);
  files->Seek(f, 0, 0);
  void* buffer = length > 0 && length <= 0x7FFFFFF0 ? KV_ALLOC(static_cast<int>(length)) : nullptr;
  if (buffer == nullptr) {
    WriteLogFormat("右記のファイルのロードに必要なメモリの確保に失敗しました：%s", path);
    files->Close(f);
    return -1;
  }
  // Bytes, not one element of the whole size: a short read keeps what arrived and nothing else is decoded.
  std::size_t got = files->Read(buffer, 1, static_cast<std::size_t>(length), f);
  files->Close(f);
  *data = buffer;
  *size = static_cast<int>(got);
  return 0;
}

namespace {

// Step 7 of the load: the image becomes the first source of a stream sound, primed at once.
int LoadAsStream(SoundHandleRecord* r, SoundLoadParams* params, const void* data, int size, int shareHandle,
                 int loaderThread) {
  int handle = r->Header.Handle;
  if (AddStreamSourceFromMemory(params, data, size, 0, handle, params->Kind, shareHandle, loaderThread) != 0)
    return -1;
  PrimeStreamSound(handle, loaderThread);
  return 0;
}

}  // namespace

int LoadSoundAsPcm(SoundHandleRecord* r, SoundLoadParams* params, const void* data, int size, int bufferCount,
                   int shareHandle, int loaderThread) {
  // Rejects too many buffers where LoadSoundFileCore clamps them. The image is wrapped in a memory
  // stream and converted whole. The conversion and the stream are closed before the result is
  // checked, so both paths release them.
  if (bufferCount > kSoundPlayBuffers) return -1;
  if (params->Kind != 0) return LoadAsStream(r, params, data, size, shareHandle, loaderThread);
  MemoryStream* memory = CreateMemoryStream(data, size);
  if (memory == nullptr) {
    WriteLogText("音声ファイルのＰＣＭへの変換に失敗しました");
    return -1;
  }
  DataStream stream{*GetMemoryStreamFunctions(), memory};
  auto* conversion = new (std::nothrow) SoundConvertRecord;
  if (conversion == nullptr ||
      OpenSoundConversion(conversion, &stream, params->DisableMask, params->OggBytesPerSample,
                          params->MovieAudio) != 0) {
    WriteLogText("音声ファイルのＰＣＭへの変換に失敗しました");
    delete conversion;
    CloseMemoryStream(memory);
    return -1;
  }
  K_WAVEFORMATEX format{};
  void* pcm = nullptr;
  int pcmSize = 0;
  int converted = ConvertWholeSound(conversion, &format, &pcm, &pcmSize);
  CloseConversion(conversion);
  delete conversion;
  CloseMemoryStream(memory);
  if (converted != 0) {
    WriteLogText("音声ファイルを格納するメモリ領域の確保に失敗しました");
    return -1;
  }
  // Longer than 180 seconds, or no play buffer: the sound becomes a stream whose file image stays in memory.
  if (static_cast<unsigned>(pcmSize) / format.nAvgBytesPerSec > 180 ||
      CreatePlayBuffers(r, pcmSize, &format, bufferCount) != 0) {
    FreeMemory(pcm);
    params->Kind = 2;
    return LoadAsStream(r, params, data, size, shareHandle, loaderThread);
  }
  // The frequency starts at the PCM's own rate.
  r->Frequency = static_cast<int>(format.nSamplesPerSec);
  r->PcmReferenceCount = static_cast<int*>(KV_ALLOC(static_cast<int>(sizeof(int))));
  if (r->PcmReferenceCount == nullptr) {
    WriteLogText("サウンドデータの参照数を保存するメモリ領域の確保に失敗しました");
    FreeMemory(pcm);
    DestroyPlayBuffers(r);
    return -1;
  }
  r->Format = format;
  r->Pcm = pcm;
  r->PcmSize = pcmSize;
  *r->PcmReferenceCount = 1;
  // Each play buffer gets its own copy of the whole PCM. A lock can split into two parts, and the
  // second part continues at byte b1 of the PCM.
  for (int i = 0; i < r->BufferCount; ++i) {
    void* p1 = nullptr;
    void* p2 = nullptr;
    K_DWORD b1 = 0;
    K_DWORD b2 = 0;
    if (LockSoundBuffer(&r->Buffers[i], 0, static_cast<K_DWORD>(pcmSize), &p1, &b1, &p2, &b2) != 0) {
      WriteLogText("サウンドデータの転送に失敗しました_1");
      return -1;
    }
    std::memcpy(p1, pcm, b1);
    if (p2 != nullptr && b2 > 0) std::memcpy(p2, static_cast<K_BYTE*>(pcm) + b1, b2);
    if (UnlockSoundBuffer(&r->Buffers[i], p1, b1, p2, b2) != 0) {
      WriteLogText("サウンドデータの転送に失敗しました_2");
      return -1;
    }
  }
  return 0;
}

int PickPlayBuffer(SoundHandleRecord* r, int topFlag) {
  // No play buffer: nothing to pick (and the index must not run past the ten buffers).
  if (r->BufferCount <= 0) return -1;
  // The position comes from the buffer played last, before moving on, so a play without topFlag
  // continues where that buffer stands. Buffers are used in turn: with 3 buffers and LastBuffer 2,
  // the next is 0. LastBuffer advances even when this returns 1 or -1.
  SoundBuffer* previous = &r->Buffers[r->LastBuffer];
  K_DWORD position = 0;
  if (previous->Valid) GetSoundBufferPosition(previous, &position, nullptr);
  ++r->LastBuffer;
  if (r->LastBuffer >= r->BufferCount) r->LastBuffer = 0;
  SoundBuffer* b = &r->Buffers[r->LastBuffer];
  if (!b->Valid) return -1;
  K_DWORD status = 0;
  if (GetSoundBufferStatus(b, &status) != 0) return -1;
  // A buffer still playing returns 1 without topFlag (nothing started). With topFlag it is halted
  // and restarted from 0. The record's settings go onto the buffer before it starts.
  if (status & 1) {
    if (!topFlag) return 1;
    HaltSoundBuffer(b, 0);
  }
  SetSoundBufferPosition(b, topFlag ? 0 : position);
  ApplySoundSettingsToBuffer(r, b);
  return 0;
}

void ApplySoundSettingsToBuffer(SoundHandleRecord* r, SoundBuffer* b) {
  // Each Next value is used once: its flag clears as it is applied, so the following play goes
  // back to the base value. Position, radius and velocity apply only to 3D sounds, and a stale 3D
  // buffer has its output recomputed here.
  for (int c = 0; c < kSoundChannelVolumes; ++c) {
    int v = r->Volume[c];
    if (r->NextVolumeFlags[c]) {
      r->NextVolumeFlags[c] = 0;
      v = r->NextVolume[c];
    }
    SetSoundBufferChannelVolume(b, v, c);
  }
  int pan = r->Pan;
  if (r->NextPanFlag) {
    r->NextPanFlag = 0;
    pan = r->NextPan;
  }
  SetSoundBufferPan(b, pan);
  int frequency = r->Frequency;
  if (r->NextFrequencyFlag) {
    r->NextFrequencyFlag = 0;
    frequency = r->NextFrequency;
  }
  SetSoundBufferFrequency(b, frequency);
  if (!r->Is3D) return;
  Vector3 position = r->Position;
  if (r->NextPositionFlag) {
    r->NextPositionFlag = 0;
    position = r->NextPosition;
  }
  float radius = r->Radius;
  if (r->NextRadiusFlag) {
    r->NextRadiusFlag = 0;
    radius = r->NextRadius;
  }
  Vector3 velocity = r->Velocity;
  if (r->NextVelocityFlag) {
    r->NextVelocityFlag = 0;
    velocity = r->NextVelocity;
  }
  SetSoundBuffer3DPosition(b, &position);
  SetSoundBuffer3DRadius(b, radius);
  SetSoundBuffer3DVelocity(b, &velocity);
  if (b->Valid && b->Is3D && b->Stale3D) RecomputeSound3DOutput(b);
}

int MarkSoundPlayThenDelete(int handle) {
  SoundHandleRecord* r = GetSoundHandleRecord(handle, 0);
  if (r == nullptr) return -1;
  // The lock covers the list insertion in LinkPlayThenDelete.
  SoundLockGuard guard(SoundTypeLock());
  LinkPlayThenDelete(r, handle);
  return 0;
}

// ---- Public handle calls ------------------------------------------------------------------------------------------

SoundLoadParams* GetSoundLoadParams(SoundLoadParams* params) {
  // Copies the defaults into the caller's block; null is returned as it came.
  if (params != nullptr) *params = SoundSystem.DefaultLoadParams;
  return params;
}

int LoadSoundFile(const char* path, int bufferCount, int shareHandle) {
  if (!SoundSystem.Initialized) return -1;
  // A copy, because the load may change its parameters (LoadSoundAsPcm sets Kind 2) and
  // SoundSystem's defaults must stay as they are.
  SoundLoadParams params = SoundSystem.DefaultLoadParams;
  return LoadSoundFileWithParams(&params, path, bufferCount, shareHandle, IsAsyncLoadingEnabled(), 0);
}

int LoadSoundFileWithParams(SoundLoadParams* params, const char* path, int bufferCount, int shareHandle,
                            int asyncAllowed, int loaderThread) {
  if (!SoundSystem.Initialized || params == nullptr || path == nullptr) return -1;
  int handle = AllocateSoundHandle(params->Is3D);
  // The handle exists before the path is resolved, so every later failure deletes it.
  if (handle < 0) return -1;
  char fullPath[kFullPathCapacity];
  if (ResolveFullPath(path, fullPath, kFullPathCapacity, nullptr) != 0) {
    DeleteHandle(handle);
    return -1;
  }
  // Only callers outside loader threads queue the load. The handle is returned at once and stays
  // unusable until the load ends; a failed load is later deleted by the worker. Otherwise the load
  // runs here, and a failure deletes the handle before returning.
  if (asyncAllowed && !loaderThread) {
    int size = PackSoundLoad(nullptr, params, handle, fullPath, bufferCount, shareHandle);
    AsyncLoadRequest* request = size < 0 ? nullptr : AllocateAsyncLoadRequest(size);
    if (request == nullptr) {
      DeleteHandle(handle);
      return -1;
    }
    request->Function = LoadSoundAsyncCallback;
    PackSoundLoad(request, params, handle, fullPath, bufferCount, shareHandle);
    QueueAsyncLoadRequestForHandle(request, handle);
    return handle;
  }
  if (LoadSoundFileCore(params, handle, fullPath, bufferCount, shareHandle, loaderThread) != 0) {
    DeleteHandle(handle);
    return -1;
  }
  return handle;
}

int PlaySoundHandle(int handle, int playType, int topFlag) {
  if (!SoundSystem.Initialized) return -1;
  if (ShouldWaitWhileInactive()) WaitWhileInactive();
  SoundHandleRecord* r = GetSoundHandleRecord(handle, 0);
  if (r == nullptr) return -1;
  // Stream handles play through the stream module. PickPlayBuffer's 1 (a busy buffer not
  // restarted) counts as success with nothing started.
  if (r->Kind == 1) return PlayStreamSound(handle, playType, topFlag);
  if (PickPlayBuffer(r, topFlag) == 1) return 0;
  // Play type 3 loops the buffer. A 3D sound joins the effect-off list once started, and play type
  // 0 blocks until the sound ends.
  if (StartSoundBuffer(&r->Buffers[r->LastBuffer], playType == 3 ? 1 : 0) != 0) return -1;
  if (r->Is3D) {
    SoundLockGuard guard(SoundTypeLock());
    LinkSoundEffectOff(r, handle);
  }
  if (playType == 0) WaitUntilSoundEnds(handle);
  return 0;
}

void LinkSoundEffectOff(SoundHandleRecord* r, int handle) {
  if (r->InEffectOffList) return;
  r->InEffectOffList = 1;
  InsertHandleNode(&SoundSystem.EffectOffHead, &r->EffectOffNode, handle, r);
  WakeSoundWorker();
}

void WaitUntilSoundEnds(int handle) {
  // Each turn stops when the message step reports nonzero or the handle no longer reads as
  // playing, which includes -1 for a handle that is gone. Turns are 1 ms apart.
  for (;;) {
    if (ProcessFrameMessagesNoLock() != 0) break;
    if (IsSoundHandlePlaying(handle) != 1) break;
    K_Sleep(1);
  }
}

int StopSoundHandle(int handle) {
  SoundHandleRecord* r = GetSoundHandleRecord(handle, 0);
  if (r == nullptr) return -1;
  // Stream handles stop through the stream module; PCM handles halt each playing buffer.
  if (r->Kind == 1) return StopStreamSound(handle);
  return HaltPlayBuffers(r);
}

int IsSoundHandlePlaying(int handle) {
  SoundHandleRecord* r = GetSoundHandleRecord(handle, 0);
  if (r == nullptr) return -1;
  if (r->Kind == 1) return IsStreamSoundPlaying(handle);
  // Buffers are read in order, and the first paused one answers with what it was doing at the
  // pause. A paused sound therefore still reads as playing, and DeleteFinishedOneShotSounds keeps
  // it.
  for (int i = 0; i < r->BufferCount; ++i) {
    if (r->Paused[i]) return r->WasPlaying[i] ? 1 : 0;
    if (IsPlayingBuffer(&r->Buffers[i])) return 1;
  }
  return 0;
}

int GetSoundSampleCount(int handle) {
  SoundHandleRecord* r = GetSoundHandleRecord(handle, 0);
  // A zero block align gives -1 before any division. PCM frames are bytes over block align: 176400
  // bytes at 4 bytes a frame make 44100 frames. Kinds other than 0 and 1 give -1.
  if (r == nullptr || r->Format.nBlockAlign == 0) return -1;
  if (r->Kind == 1) return r->TotalSampleFrames;
  if (r->Kind != 0) return -1;
  return r->PcmSize / static_cast<int>(r->Format.nBlockAlign);
}

int GetSoundDurationMilliseconds(int handle) {
  int frames = GetSoundSampleCount(handle);
  if (frames < 0) return -1;
  // GetSoundSampleCount has just found the record, so it is fetched again only for its rate.
  SoundHandleRecord* r = GetSoundHandleRecord(handle, 0);
  return SamplesToMilliseconds(frames, static_cast<int>(r->Format.nSamplesPerSec));
}

int GetSoundPlayPositionMilliseconds(int handle) {
  SoundHandleRecord* r = GetSoundHandleRecord(handle, 0);
  if (r == nullptr || r->Format.nBlockAlign == 0) return -1;
  if (r->Kind == 1) return GetStreamPlayPositionMilliseconds(handle);
  if (r->Kind != 0) return -1;
  K_DWORD position = 0;
  // Reads the buffer picked most recently, in bytes. Byte 88200 at block align 4 is frame 22050,
  // which is 500 ms at 44100 Hz.
  if (GetSoundBufferPosition(&r->Buffers[r->LastBuffer], &position, nullptr) != 0) return -1;
  return SamplesToMilliseconds(static_cast<int>(position / r->Format.nBlockAlign),
                               static_cast<int>(r->Format.nSamplesPerSec));
}

// ---- Periodic work ----------------------------------------------------------------------------------------------

int RefillAllStreamSounds() {
  if (!SoundSystem.Initialized) return -1;
  // The type's lock is held for the whole walk, and only streams with RefillActive are refilled.
  SoundLockGuard guard(SoundTypeLock());
  for (HandleListNode* n = SoundSystem.StreamSoundHead.Next; n != &SoundSystem.StreamSoundTail; n = n->Next) {
    auto* r = static_cast<SoundHandleRecord*>(n->Data);
    if (r->RefillActive) RefillStreamSound(n->Handle, 0);
  }
  return 0;
}

int RefillAllSoftSoundPlayers() {
  if (!SoundSystem.Initialized) return -1;
  // The message step walks without the worker's lock: the list must not change under the walk.
  SoundLockGuard guard(&HandleTypeManagers[kSoftSoundHandleType].Lock);
  for (HandleListNode* n = SoundSystem.SoftSoundPlayerHead.Next; n != &SoundSystem.SoftSoundPlayerTail; n = n->Next)
    RefillSoftSoundPlayer(static_cast<HandleRecordHeader*>(n->Data));
  return 0;
}

int DeleteFinishedOneShotSounds() {
  if (!SoundSystem.Initialized) return -1;
  SoundLockGuard guard(SoundTypeLock());
  HandleListNode* n = SoundSystem.PlayThenDeleteHead.Next;
  while (n != &SoundSystem.PlayThenDeleteTail) {
    auto* r = static_cast<SoundHandleRecord*>(n->Data);
    bool failedLoadDone = r->LoadFailed && ReadPendingAsyncLoads(&r->Header) == 0;
    // A record goes when its failed load has no pending load left, or when it reads as not
    // playing. A failed record reads -1 from IsSoundHandlePlaying, so only the first test removes
    // it. After a deletion the walk restarts at the head instead of following the deleted node.
    if (failedLoadDone || IsSoundHandlePlaying(n->Handle) == 0) {
      DeleteHandle(n->Handle);
      n = SoundSystem.PlayThenDeleteHead.Next;
      continue;
    }
    n = n->Next;
  }
  return 0;
}

int ProcessSoundEffectOffTimers() {
  if (!SoundSystem.Initialized) return -1;
  SoundLockGuard guard(SoundTypeLock());
  HandleListNode* n = SoundSystem.EffectOffHead.Next;
  while (n != &SoundSystem.EffectOffTail) {
    auto* r = static_cast<SoundHandleRecord*>(n->Data);
    bool pending = false;
    // Any valid buffer whose step returns 0 keeps the record listed. Once none does, the record
    // leaves the list and the walk restarts at the head.
    for (int i = 0; i < r->BufferCount; ++i)
      if (r->Buffers[i].Valid && StepSoundBufferEffectOff(&r->Buffers[i]) == 0) pending = true;
    if (pending) {
      n = n->Next;
      continue;
    }
    r->InEffectOffList = 0;
    RemoveHandleNode(&r->EffectOffNode);
    n = SoundSystem.EffectOffHead.Next;
  }
  return 0;
}

int PauseAllSoundHandles(int pause) {
  if (!SoundSystem.Initialized) return -1;
  HandleTypeManager& type = HandleTypeManagers[kSoundHandleType];
  SoundLockGuard guard(&type.Lock);
  // Walks every sound handle, not one list. Pausing records whether each buffer played, so
  // resuming restarts only those, with their loop setting. An already paused buffer is skipped so
  // that a second pause cannot overwrite WasPlaying. An unreadable status leaves the buffer
  // unpaused.
  for (HandleListNode* n = type.Head.Next; n != nullptr && n != &type.Tail; n = n->Next) {
    auto* header = static_cast<HandleRecordHeader*>(n->Data);
    // A record whose load still runs on a loader thread is not touched.
    if (header == nullptr || ReadPendingAsyncLoads(header) > 0) continue;
    auto* r = reinterpret_cast<SoundHandleRecord*>(header);
    for (int i = 0; i < kSoundPlayBuffers; ++i) {
      SoundBuffer* b = &r->Buffers[i];
      if (!b->Valid || !SoundBufferHasDevice(b)) continue;
      if (pause) {
        if (r->Paused[i]) continue;
        K_DWORD status = 0;
        if (GetSoundBufferStatus(b, &status) != 0) {
          r->Paused[i] = 0;
          continue;
        }
        r->Paused[i] = 1;
        if (status & 1) {
          r->WasPlaying[i] = 1;
          PauseBuffer(b);
        } else {
          r->WasPlaying[i] = 0;
        }
      } else {
        if (r->Paused[i] && r->WasPlaying[i]) StartSoundBuffer(b, b->Loop);
        r->Paused[i] = 0;
      }
    }
  }
  return 0;
}

namespace {

// A stream needs its refills while it owns its buffer and either waits for its first fill or plays; a loaded
// stream that stands stopped needs none until it starts (which wakes the worker).
bool StreamNeedsRefill(int handle, SoundHandleRecord* r) {
  if (!r->RefillActive) return false;
  SoundHandleRecord* owner = r;
  // A stream that shares a buffer is judged by the owner's first buffer. When another handle is
  // using that buffer, this one needs no refill.
  if (r->SharedBufferSource != -1) owner = GetSoundHandleRecord(r->SharedBufferSource, 1);
  if (owner == nullptr || (owner->CurrentBufferUser != -1 && owner->CurrentBufferUser != handle)) return false;
  return r->WriteCursor == -800 || IsPlayingBuffer(&owner->Buffers[0]);
}

}  // namespace

bool SoundWorkPending() {
  if (!SoundSystem.Initialized) return false;
  {
    SoundLockGuard guard(SoundTypeLock());
    if (SoundSystem.PlayThenDeleteHead.Next != &SoundSystem.PlayThenDeleteTail) return true;
    if (SoundSystem.EffectOffHead.Next != &SoundSystem.EffectOffTail) return true;
    for (HandleListNode* n = SoundSystem.StreamSoundHead.Next; n != &SoundSystem.StreamSoundTail; n = n->Next)
      if (StreamNeedsRefill(n->Handle, static_cast<SoundHandleRecord*>(n->Data))) return true;
  }
  SoundLockGuard guard(&HandleTypeManagers[kSoftSoundHandleType].Lock);
  for (HandleListNode* n = SoundSystem.SoftSoundPlayerHead.Next; n != &SoundSystem.SoftSoundPlayerTail; n = n->Next)
    if (static_cast<SoftSoundRecord*>(n->Data)->Active) return true;
  return false;
}

void WakeSoundWorker() {
  // The flag is cleared only as a pass begins, and that pass sees the work added before it was set.
  K_HANDLE wake = SoundSystem.WorkerWake;
  // Two wakes before a pass begins set the event only once, and the auto-reset event then releases
  // a single wait.
  if (wake != nullptr && SoundSystem.WorkerWakePending.exchange(1) == 0) K_SetEvent(wake);
}

K_DWORD SoundWorkerThread(void*) {
  while (SoundSystem.Initialized && SoundSystem.WorkerState != 1) {
    // Cleared before the lists are read, so a wake after this point sets the event again and is
    // not lost. Each pass refills streams, deletes finished one-shots and steps effect-off timers
    // under the sound lock, then refills soft-sound players under their own lock when a device
    // exists.
    SoundSystem.WorkerWakePending = 0;
    {
      SoundLockGuard guard(SoundTypeLock());
      RefillAllStreamSounds();
      DeleteFinishedOneShotSounds();
      ProcessSoundEffectOffTimers();
    }
    {
      SoundLockGuard guard(&HandleTypeManagers[kSoftSoundHandleType].Lock);
      if (SoundDeviceExists()) RefillAllSoftSoundPlayers();
    }
    SoundSystem.WorkerPasses += 1;
    // With work pending, or with no event to wait on, the worker sleeps 10 ms; otherwise it
    // blocks. State 2 on exit is what StopWorker waits for.
    const bool busy = SoundWorkPending() || SoundSystem.WorkerWake == nullptr;
    if (SoundSystem.WorkerState == 1) break;
    if (busy) {
      K_Sleep(10);
      continue;
    }
    // Nothing plays that needs the worker: it blocks until a start or new work wakes it (or the stop does).
    // The count goes up before the flag: whoever sees the flag set also sees this wait counted.
    SoundSystem.WorkerIdleWaits += 1;
    SoundSystem.WorkerWaiting = 1;
    K_WaitForSingleObject(SoundSystem.WorkerWake, K_INFINITE);
    SoundSystem.WorkerWaiting = 0;
  }
  SoundSystem.WorkerState = 2;
  return 0;
}

// ---- Start-up and shut-down -------------------------------------------------------------------------------------

int InitializeSoundSystem() {
  // Fails when sound is already up or a device already exists.
  if (SoundSystem.Initialized || SoundDeviceExists()) return -1;
  if (SoundSystem.MasteringSampleRate == 0) SoundSystem.MasteringSampleRate = 44100;
  const bool directMusic = SoundSystem.MidiMode == 1;
  if (directMusic) {
    const int music = StartDirectMusic();
    // A result of 1 retries once with MidiMode 0, which cannot reach this branch again; any other
    // non-zero result fails.
    if (music == 1) {
      // Without the loader, MIDI goes through MCI, and sound through DirectSound (the force flag stays set).
      SoundSystem.MidiMode = 0;
      return InitializeSoundSystem();
    }
    if (music != 0) return -1;
  } else if (!SoundSystem.ForceDirectSound) {
    WriteLogText("XAudio2 の初期化を行います\n");
    IncreaseLogIndent();
    K_HMODULE module = K_LoadLibraryA("XAudio2_8.dll");
    // 2.8 starts when its module loads; otherwise the 2.7 class is tried. Each start frees its own
    // partial objects, so a failure here only clears the device fields, forces DirectSound and
    // lowers the indent, which success lowers at the end instead.
    bool up = module != nullptr ? StartXAudio28(module) : StartXAudio27();
    // Without XAudio2 the start-up falls back to DirectSound.
    if (!up) {
      SoundSystem.Device28 = nullptr;
      SoundSystem.Device27 = nullptr;
      SoundSystem.ForceDirectSound = 1;
      DecreaseLogIndent();
    }
  }
  // Chooses between reporting the XAudio2 device and starting DirectSound with its silent buffer
  // and report.
  bool xaudio = !SoundSystem.ForceDirectSound;
  if (xaudio) {
    ReportXAudio2Device();
  } else if (!directMusic && StartDirectSound() != 0) {
    return -1;
  } else {
    StartDirectSoundExtras();
  }

  // Kind 0 loads as PCM, and Ogg decodes to 2 bytes a sample unless the caller changes it.
  SoundSystem.DefaultLoadParams = {};
  SoundSystem.DefaultLoadParams.Kind = 0;
  SoundSystem.DefaultLoadParams.OggBytesPerSample = 2;
  // The three handle types are registered with their limits of 32768, 8192 and 256 and their setup
  // and release steps. The lists exist and Initialized is set before the worker starts, so its
  // first pass walks empty lists.
  RegisterHandleType(kSoundHandleType, static_cast<int>(sizeof(SoundHandleRecord)), 32768,
                     InitializeSoundHandleRecord, ReleaseSoundHandleRecord, "サウンド");
  RegisterHandleType(kSoftSoundHandleType, static_cast<int>(sizeof(SoftSoundRecord)), 8192, DoNothingCreate,
                     ReleaseSoftSoundRecord, "ソフトサウンド");
  RegisterHandleType(kMusicHandleType, static_cast<int>(sizeof(MidiMusicRecord)), 256, InitializeMusicRecord,
                     ReleaseMusicRecord, "ミュージック");
  InitializeHandleNodeList(&SoundSystem.Sound3DHead, &SoundSystem.Sound3DTail);
  InitializeHandleNodeList(&SoundSystem.StreamSoundHead, &SoundSystem.StreamSoundTail);
  InitializeHandleNodeList(&SoundSystem.SoftSoundPlayerHead, &SoundSystem.SoftSoundPlayerTail);
  InitializeHandleNodeList(&SoundSystem.PlayThenDeleteHead, &SoundSystem.PlayThenDeleteTail);
  InitializeHandleNodeList(&SoundSystem.EffectOffHead, &SoundSystem.EffectOffTail);
  SetListenerDefaults();
  SoundSystem.Initialized = 1;
  StartWorker();
  if (xaudio) {
    DecreaseLogIndent();
    WriteLogText("XAudio2 の初期化は正常に終了しました\n");
  } else {
    WriteLogText("DirectSound の初期化は正常に終了しました\n");
  }
  return 0;
}

int TerminateSoundSystem() {
  if (!SoundSystem.Initialized || !SoundDeviceExists()) return -1;
  // The worker stops first, so no pass runs while handles go. The capture header is then written,
  // and sound handles, soft-sound players, soft-sound data and music are deleted in that order
  // before their types are unregistered.
  StopWorker();
  FinishSoundCaptureFile();
  DeleteAllHandlesOfType(kSoundHandleType, nullptr);
  DeleteAllHandlesOfType(kSoftSoundHandleType, IsSoftSoundPlayer);
  DeleteAllHandlesOfType(kSoftSoundHandleType, IsSoftSoundData);
  DeleteAllHandlesOfType(kMusicHandleType, nullptr);
  DeleteTemporaryMidiFile();
  UnregisterHandleType(kSoundHandleType);
  UnregisterHandleType(kSoftSoundHandleType);
  UnregisterHandleType(kMusicHandleType);
  if (SoundSystem.MidiMode == 1) EndDirectMusic();
  // Voices are destroyed before the devices that made them are released. The modules are freed
  // after both.
  if (SoundSystem.MasteringVoice28 != nullptr) SoundSystem.MasteringVoice28->DestroyVoice();
  if (SoundSystem.MasteringVoice27 != nullptr) SoundSystem.MasteringVoice27->DestroyVoice();
  SoundSystem.MasteringVoice28 = nullptr;
  SoundSystem.MasteringVoice27 = nullptr;
  if (SoundSystem.Device28 != nullptr) SoundSystem.Device28->Release();
  if (SoundSystem.Device27 != nullptr) SoundSystem.Device27->Release();
  ClearXAudio28Module();
  ClearX3DAudio17Module();
  SoundSystem.Device28 = nullptr;
  SoundSystem.Device27 = nullptr;
  if (SoundSystem.DirectSoundDevice != nullptr) {
    ReleaseDirectSound();
    WriteLogText("DirectSound の終了処理は正常に終了しました\n");
  }
  SoundSystem.Initialized = 0;
  return 0;
}
