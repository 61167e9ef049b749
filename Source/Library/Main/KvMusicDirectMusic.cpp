// MIDI music through DirectMusic (MIDI mode 1): the start-up that makes the loader, the performance and, through
// the performance's InitAudio, the DirectSound device the sound system then uses; segments made from a music
// handle's MIDI bytes by the loader and played on the performance; the shut-down of both.
#include "Library/Main/KvLog.h"
#include "Library/Main/KvMusicInternal.h"
#include "Library/Main/KvSoundInternal.h"
#include "Library/Main/KvString.h"
#include "Library/Main/KvWinApi.h"
#include "Platform/Kernel/KText.h"
#include "Platform/Midi/KDirectMusic.h"

namespace {

// The loader and performance StartDirectMusic makes; both stay null until it succeeds, and
// PlayMusicSegment refuses to play while either is null.
struct DirectMusicState {
  K_IDirectMusicLoader8* Loader;
  K_IDirectMusicPerformance8* Performance;
};
DirectMusicState DirectMusic;

K_HRESULT CreateDirectMusicObject(const K_CLSID& classId, K_DWORD context, const K_IID& iid, void** object) {
  return CreateComInstance(classId, nullptr, context, iid, object, 0);
}

// Releases at most once and nulls the pointer, so a later call on the same pointer does nothing;
// FailDirectMusic and EndDirectMusic can therefore clear every object whatever was made so far.
template <class T>
void ReleaseAndClear(T*& object) {
  if (object != nullptr) object->Release();
  object = nullptr;
}

// Every failure after the loader: the objects made so far go, and the device object with them.
int FailDirectMusic(const char* text) {
  WriteLogText(text);
  ReleaseAndClear(DirectMusic.Performance);
  ReleaseAndClear(DirectMusic.Loader);
  ReleaseAndClear(SoundSystem.DirectSoundDevice);
  return -1;
}

// Asks for ports by index until EnumPort answers other than S_OK, logging each as an output or
// input port with its description.
void LogPorts(K_IDirectMusic8* music) {
  K_DMUS_PORTCAPS caps{};
  caps.dwSize = sizeof caps;
  for (K_DWORD i = 0; music->EnumPort(i, &caps) == K_S_OK; ++i) {
    char description[256];
    if (ConvertWideToMultiByte(K_CP_ACP, caps.wszDescription, description, sizeof description) == 0)
      description[0] = '\0';
    WriteLogFormat("%s  Device%d:%s ", caps.dwClass == K_DMUS_PC_OUTPUTCLASS ? "出力ポート" : "入力ポート",
                   static_cast<int>(i), description);
    // Cleared again each pass, with dwSize set anew, so one port's fields do not carry into the
    // next.
    caps = K_DMUS_PORTCAPS{};
    caps.dwSize = sizeof caps;
  }
}

}  // namespace

// Makes the loader, then the performance, then a DirectMusic object used only to log the ports,
// then has InitAudio make the DirectSound device. A failing loader returns 1 with nothing to
// release; later failures return -1. ForceDirectSound stays set on every path.
int StartDirectMusic() {
  SoundSystem.ForceDirectSound = 1;
  WriteLogText("DirectSound8 の初期化を行います\n");
  const K_DWORD inProcess = K_CLSCTX_INPROC_SERVER | K_CLSCTX_INPROC_HANDLER;
  if (K_FAILED(CreateDirectMusicObject(K_CLSID_DirectMusicLoader, inProcess, K_IID_IDirectMusicLoader8,
                                       reinterpret_cast<void**>(&DirectMusic.Loader)))) {
    DirectMusic.Loader = nullptr;
    WriteLogText("DirectMusicLoader8 オブジェクトの作成に失敗しました\n");
    WriteLogText("前バージョンでの初期化処理に移ります\n");
    return 1;
  }
  if (K_FAILED(CreateDirectMusicObject(K_CLSID_DirectMusicPerformance, inProcess, K_IID_IDirectMusicPerformance8,
                                       reinterpret_cast<void**>(&DirectMusic.Performance)))) {
    DirectMusic.Performance = nullptr;
    return FailDirectMusic("DirectMusicPerformance オブジェクトの作成に失敗しました\n");
  }
  K_IDirectMusic8* music = nullptr;
  if (K_FAILED(CreateDirectMusicObject(K_CLSID_DirectMusic, K_CLSCTX_INPROC_SERVER, K_IID_IDirectMusic,
                                       reinterpret_cast<void**>(&music))))
    return FailDirectMusic("DirectMusic オブジェクトの取得に失敗しました\n");
  K_IDirectMusic8* music8 = nullptr;
  if (K_FAILED(music->QueryInterface(K_IID_IDirectMusic8, reinterpret_cast<void**>(&music8)))) {
    music->Release();
    return FailDirectMusic("DirectMusic8 オブジェクトの取得に失敗しました\n");
  }
  LogPorts(music8);
  music8->Release();
  // Neither interface is kept: both go once the ports are logged.
  music->Release();

  // Null so that InitAudio makes a new DirectSound device and stores it here for the sound system.
  SoundSystem.DirectSoundDevice = nullptr;
  K_IDirectMusic8* made = nullptr;
  K_DMUS_AUDIOPARAMS parameters{};
  parameters.dwSize = sizeof parameters;
  parameters.fInitNow = K_TRUE;
  parameters.dwValidData = K_DMUS_AUDIOPARAMS_FEATURES | K_DMUS_AUDIOPARAMS_SAMPLERATE;
  parameters.dwFeatures = K_DMUS_AUDIOF_ALL;
  parameters.dwSampleRate = 44100;
  // 64 performance channels on the shared stereo-plus-reverb audio path, at 44100 Hz with all
  // audio features; dwValidData marks both fields as set.
  K_HRESULT hr = DirectMusic.Performance->InitAudio(&made, &SoundSystem.DirectSoundDevice, nullptr,
                                                    K_DMUS_APATH_SHARED_STEREOPLUSREVERB, 64, K_DMUS_AUDIOF_ALL,
                                                    &parameters);
  // The DirectMusic object InitAudio makes is not used: dropping it keeps its reference from leaking.
  ReleaseAndClear(made);
  // Only S_OK counts as success; any other code fails and releases the device too.
  if (hr != K_S_OK) return FailDirectMusic("DirectMusicPerformanceオブジェクトの初期化に失敗しました\n");
  return 0;
}

// Stops everything on the performance and closes it down before its release; the DirectSound
// device is left alone.
void EndDirectMusic() {
  if (DirectMusic.Performance != nullptr) {
    DirectMusic.Performance->Stop(nullptr, nullptr, 0, 0);
    DirectMusic.Performance->CloseDown();
  }
  ReleaseAndClear(DirectMusic.Performance);
  ReleaseAndClear(DirectMusic.Loader);
}

// The segment is made once per record from its MIDI bytes in memory and kept; later plays only set
// its repeats again. Started is cleared so UpdateMusicPlayState waits until the performance
// reports the segment playing before taking its answer as Playing.
int PlayMusicSegment(MidiMusicRecord* r, int loop) {
  if (DirectMusic.Loader == nullptr || DirectMusic.Performance == nullptr) {
    WriteLogText("DirectMusic が初期化されていません\n");
    return -1;
  }
  if (r->Segment == nullptr) {
    K_DMUS_OBJECTDESC d{};
    d.dwSize = sizeof d;
    d.dwValidData = K_DMUS_OBJ_CLASS | K_DMUS_OBJ_MEMORY;
    d.guidClass = K_CLSID_DirectMusicSegment;
    d.llMemLength = r->MidiSize;
    d.pbMemData = static_cast<const K_BYTE*>(r->MidiData);
    K_HRESULT hr = DirectMusic.Loader->GetObject(&d, K_IID_IDirectMusicSegment8, reinterpret_cast<void**>(&r->Segment));
    if (K_FAILED(hr)) {
      r->Segment = nullptr;
      WriteLogFormat("DirectMusic で MIDI データを読み込めませんでした エラーコード %x", static_cast<unsigned>(hr));
      return -1;
    }
    // Downloads the segment's instruments to the performance before it is first played.
    r->Segment->Download(DirectMusic.Performance);
  }
  r->Segment->SetRepeats(loop != 0 ? K_DMUS_SEG_REPEAT_INFINITE : 0);
  K_HRESULT hr = DirectMusic.Performance->PlaySegmentEx(r->Segment, nullptr, nullptr, 0, 0, nullptr, nullptr,
                                                        nullptr);
  if (K_FAILED(hr)) {
    WriteLogFormat("DirectMusic で MIDI の再生に失敗しました エラーコード %x", static_cast<unsigned>(hr));
    return -1;
  }
  r->Playing = 1;
  r->Started = 0;
  return 0;
}

// Does nothing without a performance or segment, and returns 0 either way; the record's flags are
// left to the caller.
int StopMusicSegment(MidiMusicRecord* r) {
  if (DirectMusic.Performance != nullptr && r->Segment != nullptr)
    DirectMusic.Performance->StopEx(r->Segment, 0, 0);
  return 0;
}

// 0 when there is nothing to ask.
int IsMusicSegmentPlaying(MidiMusicRecord* r) {
  if (DirectMusic.Performance == nullptr || r->Segment == nullptr) return 0;
  return DirectMusic.Performance->IsPlaying(r->Segment, nullptr) == K_S_OK ? 1 : 0;
}

// Needs a segment: it is unloaded from the performance, dropped from the loader's cache, then
// released, and the record no longer holds it.
void ReleaseMusicSegment(MidiMusicRecord* r) {
  if (DirectMusic.Performance != nullptr) r->Segment->Unload(DirectMusic.Performance);
  if (DirectMusic.Loader != nullptr) DirectMusic.Loader->ReleaseObjectByUnknown(r->Segment);
  r->Segment->Release();
  r->Segment = nullptr;
}
