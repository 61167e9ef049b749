// Soft sounds and the sound capture file, inside the engine: the game never includes this header. A soft sound is
// either data (one PCM block) or a player: a looping buffer that the periodic sound step keeps fed from a byte ring
// of PCM that a producer fills while it plays.
#pragma once

#include "Library/Main/KvRingBuffer.h"
#include "Library/Main/KvSoundInternal.h"

struct SoftSoundRecord {
  HandleRecordHeader Header;
  int IsPlayer;           // 1 player, 0 data
  K_WAVEFORMATEX Format;  // of the PCM
  void* Data;             // data form: the PCM block, owned
  int DataSize;
  // player form
  HandleListNode PlayerNode;  // in SoftSoundPlayerList
  int AvailableFrames;        // frames in the ring not yet written to the buffer
  RingBuffer Ring;
  int Paused;
  int WasPlaying;
  SoundBuffer Buffer;
  int BufferSize;     // bytes
  int WritePosition;  // bytes: where the next refill writes
  int EndMark;        // bytes: where the data ended, -1 none
  int LastPlay;       // play cursor at the last look
  int Starved;        // 1 once the play cursor passed the end mark
  int Threshold;      // bytes: the refill keeps between this and twice this queued
  int Active;
};

// Makes soft-sound data holding a copy of `bytes` of PCM: the handle, or -1.
int MakeSoftSoundData(const K_WAVEFORMATEX* format, const void* pcm, int bytes);
// Makes an inactive player of a looping buffer of `bufferBytes` refilled `thresholdBytes` ahead of its play cursor:
// the handle, or -1 (no sound, a format that is not PCM, a threshold of 0 or above half the buffer).
int MakeSoftSoundPlayer(const K_WAVEFORMATEX* format, int bufferBytes, int thresholdBytes);
// Adds whole frames of PCM to a player's ring and its available frames together, under the soft-sound lock: 0, -1.
int WriteSoftSoundPlayer(int handle, const void* pcm, int bytes);
// Active 1 fills the buffer ahead and starts it looping; 0 halts it. 0, -1.
int SetSoftSoundPlayerActive(int handle, int active);
SoftSoundRecord* GetSoftSoundRecord(int handle);  // null when the handle is not a soft sound

// The capture file: 16-bit stereo 44100 Hz, the header written at sound shut-down.
int OpenSoundCaptureFile(const char* path);                   // 0, -1 (already open, cannot create)
int WriteSoundCaptureFrames(const short* frames, int count);  // count stereo frames; 0, -1
