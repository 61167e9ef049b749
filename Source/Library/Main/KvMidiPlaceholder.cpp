// Placeholder of MIDI music's records and temporary file: records of handle type 5 hold only their header and no
// temporary MIDI file exists. The module that builds music replaces this file.
#include "Library/Main/KvSoundNeighbours.h"

int DeleteTemporaryMidiFile() { return 0; }
int InitializeMusicRecord(HandleRecordHeader*) { return 0; }
int ReleaseMusicRecord(HandleRecordHeader*) { return 0; }
