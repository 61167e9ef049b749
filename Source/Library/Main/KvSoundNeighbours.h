// What the sound module calls in its neighbours: the MIDI music (KvMusic.cpp), the soft sounds and the capture file
// (KvSoftSound.cpp).
#pragma once

#include "Library/Main/KvHandle.h"

// MIDI music, soft-sound players and the capture file.
int FinishSoundCaptureFile();                        // writes the capture file's header; 0
int DeleteTemporaryMidiFile();                       // 0
int ReleaseSoftSoundRecord(HandleRecordHeader* record);  // delete callback of handle type 4
int IsSoftSoundPlayer(HandleRecordHeader* record);       // 0 selects a player
int IsSoftSoundData(HandleRecordHeader* record);         // 0 selects a data handle
int InitializeMusicRecord(HandleRecordHeader* record);   // create callback of handle type 5
int ReleaseMusicRecord(HandleRecordHeader* record);      // delete callback of handle type 5
int RefillSoftSoundPlayer(HandleRecordHeader* record);   // feeds one player from its ring buffer
