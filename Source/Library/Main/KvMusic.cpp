// MIDI music (handle type 5): music handles holding a MIDI file, played through MCI's sequencer (MIDI mode 0) from a
// temporary file, looped by restarting at the sequencer's end notice, or through DirectMusic (mode 1) as a segment
// whose playing state the message step polls; and the music-file shortcut, which remembers what it started so that
// the engine's end stops it.
//
// Only MCI_NOTIFY_SUCCESSFUL of the device this module opened acts on the music: a failing device's notice would
// otherwise restart a looping music in a tight loop, and another device's notice would end ours.
#include <cstring>

#include "Library/Main/KvLog.h"
#include "Library/Main/KvMemory.h"
#include "Library/Main/KvMusicInternal.h"
#include "Library/Main/KvSoundInternal.h"
#include "Library/Main/KvSoundNeighbours.h"
#include "Library/Main/KvWinApi.h"
#include "Library/Main/Windows/KvWindow.h"
#include "Platform/Kernel/KFile.h"
#include "Platform/Midi/KMci.h"

namespace {

// MCI state of the sound system.
struct MidiState {
  int MciPlaying;
  char TemporaryPath[260];
  int TemporaryFile;  // 1 while the temporary file exists
  K_MCIDEVICEID DeviceId;
  int Loop;
  int MusicFileHandle;  // 0 none
  int MusicFileKind;    // 1 a sound handle, else a music handle
};
MidiState Midi;

using MciSendCommand = K_MCIERROR (*)(K_MCIDEVICEID, K_UINT, K_DWORD_PTR, K_DWORD_PTR);

// mciSendCommandA from the run-time table; a missing export fails the command instead of calling through null.
K_MCIERROR SendMci(K_MCIDEVICEID device, K_UINT message, K_DWORD flags, void* parameters) {
  auto send = reinterpret_cast<MciSendCommand>(WinApi.mciSendCommandA);
  if (send == nullptr) return K_MCIERR_UNRECOGNIZED_COMMAND;
  return send(device, message, flags, reinterpret_cast<K_DWORD_PTR>(parameters));
}

MidiMusicRecord* GetMusicRecord(int handle) {
  if (!SoundSystem.Initialized || handle < 0) return nullptr;
  if (((handle & kHandleTypeBits) >> kHandleTypeShift) != kMusicHandleType) return nullptr;
  if (!HandleTypeManagers[kMusicHandleType].Initialized) return nullptr;
  return reinterpret_cast<MidiMusicRecord*>(LookUpHandleRecord(handle));
}

int PlayMciFromStart() {
  K_MCI_PLAY_PARMS play{};
  play.dwCallback = reinterpret_cast<K_DWORD_PTR>(GetEngineWindowHandle());
  play.dwFrom = 0;
  return SendMci(Midi.DeviceId, K_MCI_PLAY, K_MCI_NOTIFY | K_MCI_FROM, &play) == 0 ? 0 : -1;
}

// The action of an end notice (and of StopMusicHandle, which clears the loop flag first): restart a looping music,
// else close the device. A restart that fails closes the device too, so nothing waits for a notice that never comes.
void RestartOrCloseMci() {
  if (Midi.Loop == 1) {
    if (PlayMciFromStart() == 0) {
      Midi.MciPlaying = 1;
      return;
    }
    WriteLogText("MIDI の再生の再開に失敗しました\n");
    Midi.Loop = 0;
    Midi.MciPlaying = 1;
  }
  if (Midi.MciPlaying == 1) {
    SendMci(Midi.DeviceId, K_MCI_CLOSE, 0, nullptr);
    Midi.MciPlaying = 0;
  }
}

// Writes the music into a new temporary file and opens it as MCI's sequencer: 0, -1 after a log line.
int OpenMciMusic(const MidiMusicRecord* r) {
  char folder[260];
  K_DWORD length = K_GetTempPathA(sizeof folder, folder);
  if (length == 0 || length >= sizeof folder ||
      K_GetTempFileNameA(folder, "kvm", 0, Midi.TemporaryPath) == 0) {
    WriteLogText("MIDI の一時ファイルの作成に失敗しました\n");
    return -1;
  }
  Midi.TemporaryFile = 1;
  K_HANDLE f = K_CreateFileA(Midi.TemporaryPath, K_GENERIC_WRITE, 0, nullptr, K_CREATE_ALWAYS, 0, nullptr);
  K_DWORD written = 0;
  bool ok = f != K_INVALID_HANDLE_VALUE &&
            K_WriteFile(f, r->MidiData, static_cast<K_DWORD>(r->MidiSize), &written, nullptr) &&
            written == static_cast<K_DWORD>(r->MidiSize);
  if (f != K_INVALID_HANDLE_VALUE) K_CloseHandle(f);
  if (!ok) {
    WriteLogText("MIDI の一時ファイルの書き込みに失敗しました\n");
    return -1;
  }
  K_MCI_OPEN_PARMSA open{};
  open.lpstrDeviceType = "sequencer";
  open.lpstrElementName = Midi.TemporaryPath;
  K_MCIERROR e = SendMci(0, K_MCI_OPEN, K_MCI_OPEN_TYPE | K_MCI_OPEN_ELEMENT, &open);
  if (e != 0) {
    WriteLogFormat("MCI で MIDI ファイルを開けませんでした エラーコード %d", static_cast<int>(e));
    return -1;
  }
  Midi.DeviceId = open.wDeviceID;
  return 0;
}

int PlayMusicMci(MidiMusicRecord* r, int loop) {
  // One MCI music plays at a time: a new one ends the old.
  if (Midi.MciPlaying == 1) {
    Midi.Loop = 0;
    RestartOrCloseMci();
  }
  DeleteTemporaryMidiFile();
  if (OpenMciMusic(r) != 0) {
    DeleteTemporaryMidiFile();
    return -1;
  }
  Midi.Loop = loop;
  if (PlayMciFromStart() != 0) {
    WriteLogText("MIDI の再生に失敗しました\n");
    SendMci(Midi.DeviceId, K_MCI_CLOSE, 0, nullptr);
    Midi.Loop = 0;
    DeleteTemporaryMidiFile();
    return -1;
  }
  Midi.MciPlaying = 1;
  r->Playing = 1;
  r->Started = 0;
  return 0;
}

void ForgetMusicFile() {
  Midi.MusicFileHandle = 0;
  Midi.MusicFileKind = 0;
}

}  // namespace

// DirectMusic's half (KvMusicDirectMusic.cpp).
int PlayMusicSegment(MidiMusicRecord* record, int loop);
int StopMusicSegment(MidiMusicRecord* record);
int IsMusicSegmentPlaying(MidiMusicRecord* record);  // 1 when the performance answers S_OK
void ReleaseMusicSegment(MidiMusicRecord* record);

int InitializeMusicRecord(HandleRecordHeader* record) {
  reinterpret_cast<MidiMusicRecord*>(record)->Volume = 255;
  return 0;
}

int ReleaseMusicRecord(HandleRecordHeader* record) {
  auto* r = reinterpret_cast<MidiMusicRecord*>(record);
  if (IsMusicHandlePlaying(record->Handle) == 1) StopMusicHandle(record->Handle);
  if (r->Segment != nullptr) ReleaseMusicSegment(r);
  if (r->MidiData != nullptr) {
    std::memset(r->MidiData, 0, static_cast<std::size_t>(r->MidiSize));
    FreeMemory(r->MidiData);
    r->MidiData = nullptr;
  }
  return 0;
}

int DeleteTemporaryMidiFile() {
  if (Midi.TemporaryFile == 1) {
    K_DeleteFileA(Midi.TemporaryPath);
    Midi.TemporaryFile = 0;
  }
  return 0;
}

int UpdateMusicPlayState() {
  if (!SoundSystem.Initialized || !HandleTypeManagers[kMusicHandleType].Initialized) return -1;
  if (SoundSystem.MidiMode != 1) return 0;
  const HandleTypeManager& m = HandleTypeManagers[kMusicHandleType];
  if (m.LiveCount == 0) return 0;
  for (int i = m.LowestIndex; i <= m.HighestIndex; ++i) {
    auto* r = reinterpret_cast<MidiMusicRecord*>(m.Slots[i]);
    if (r == nullptr || r->Playing != 1) continue;
    int playing = IsMusicSegmentPlaying(r);
    if (r->Started == 0) {
      if (playing == 1) r->Started = 1;
    } else {
      r->Playing = playing;
    }
  }
  return 0;
}

int HandleMidiNotify(K_WPARAM wParam, K_LPARAM lParam) {
  if (wParam != K_MCI_NOTIFY_SUCCESSFUL || Midi.MciPlaying != 1 ||
      lParam != static_cast<K_LPARAM>(Midi.DeviceId))
    return 0;
  RestartOrCloseMci();
  return 0;
}

int LoadMusicFromMemory(const void* data, int size) {
  if (!SoundSystem.Initialized || data == nullptr || size <= 0) return -1;
  int handle = CreateHandle(kMusicHandleType, -1);
  if (handle == -1) return -1;
  auto* r = GetMusicRecord(handle);
  r->MidiData = AllocateMemory(size, __FILE__, __LINE__);
  if (r->MidiData == nullptr) {
    DeleteHandle(handle);
    return -1;
  }
  std::memcpy(r->MidiData, data, static_cast<std::size_t>(size));
  r->MidiSize = size;
  return handle;
}

int PlayMusicHandle(int handle, int loop) {
  MidiMusicRecord* r = GetMusicRecord(handle);
  if (r == nullptr) return -1;
  loop = loop != 0 ? 1 : 0;
  switch (SoundSystem.MidiMode) {
    case 0: return PlayMusicMci(r, loop);
    case 1: return PlayMusicSegment(r, loop);
    default: return -1;
  }
}

int StopMusicHandle(int handle) {
  MidiMusicRecord* r = GetMusicRecord(handle);
  if (r == nullptr) return -1;
  if (Midi.MusicFileHandle != 0 && Midi.MusicFileKind == 1) {
    StopSoundHandle(Midi.MusicFileHandle);
    DeleteHandle(Midi.MusicFileHandle);
    ForgetMusicFile();
    return 0;
  }
  Midi.Loop = 0;
  if (SoundSystem.MidiMode == 0) {
    RestartOrCloseMci();
    for (int i = 0; i < 5; ++i) ProcessFrameMessagesNoLock();
  } else if (SoundSystem.MidiMode == 1) {
    StopMusicSegment(r);
  }
  DeleteTemporaryMidiFile();
  r->Playing = 0;
  r->Started = 0;
  return 0;
}

int IsMusicHandlePlaying(int handle) {
  MidiMusicRecord* r = GetMusicRecord(handle);
  if (r == nullptr) return -1;
  if (Midi.MusicFileHandle != 0 && Midi.MusicFileKind == 1) return IsSoundHandlePlaying(Midi.MusicFileHandle);
  switch (SoundSystem.MidiMode) {
    case 0: return Midi.MciPlaying;
    case 1: return r->Playing;
    default: return -1;
  }
}

int StopMusicFilePlayback() {
  if (Midi.MusicFileHandle == 0) return 0;
  int handle = Midi.MusicFileHandle;
  if (Midi.MusicFileKind == 1) {
    StopSoundHandle(handle);
  } else {
    StopMusicHandle(handle);
  }
  DeleteHandle(handle);
  ForgetMusicFile();
  return 0;
}

int PlayMusicFile(const char* path, int loop) {
  if (!SoundSystem.Initialized || path == nullptr) return -1;
  StopMusicFilePlayback();
  void* data = nullptr;
  int size = 0;
  if (ReadWholeSoundFile(path, &data, &size) != 0) return -1;
  const bool midi = size >= 4 && std::memcmp(data, "MThd", 4) == 0;
  int handle = -1;
  if (midi) {
    handle = LoadMusicFromMemory(data, size);
    FreeMemory(data);
    if (handle == -1) return -1;
    if (PlayMusicHandle(handle, loop) != 0) {
      DeleteHandle(handle);
      return -1;
    }
  } else {
    FreeMemory(data);
    handle = LoadSoundFile(path, 1, -1);
    if (handle == -1) return -1;
    if (PlaySoundHandle(handle, loop != 0 ? 3 : 1, 1) != 0) {
      DeleteHandle(handle);
      return -1;
    }
  }
  Midi.MusicFileHandle = handle;
  Midi.MusicFileKind = midi ? 0 : 1;
  return 0;
}

int SetMidiMode(int mode) {
  if (mode != 0 && mode != 1) return -1;
  SoundSystem.MidiMode = mode;
  return 0;
}

int GetMusicFileHandle() { return Midi.MusicFileHandle; }
