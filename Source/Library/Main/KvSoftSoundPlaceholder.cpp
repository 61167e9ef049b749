// Placeholder of MIDI music, soft-sound players and the capture file: no capture file, no temporary MIDI file, and
// records of handle types 4 and 5 hold only their header. The modules that build them replace this file.
#include "Library/Main/KvSoundNeighbours.h"

int FinishSoundCaptureFile() { return 0; }
int DeleteTemporaryMidiFile() { return 0; }
int ReleaseSoftSoundRecord(HandleRecordHeader*) { return 0; }
int IsSoftSoundPlayer(HandleRecordHeader*) { return 0; }
int IsSoftSoundData(HandleRecordHeader*) { return 0; }
int InitializeMusicRecord(HandleRecordHeader*) { return 0; }
int ReleaseMusicRecord(HandleRecordHeader*) { return 0; }
int RefillSoftSoundPlayer(HandleRecordHeader*) { return 0; }
