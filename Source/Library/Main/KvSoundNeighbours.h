// What the sound module calls in neighbours that are not built yet: the MIDI music, soft-sound and capture-file
// work. A placeholder source file (KvSoftSoundPlaceholder.cpp) answers as the neighbour does when it is not
// started, and goes away when the neighbour is built.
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
