// MIDI music through DirectMusic (MIDI mode 1): segments made from a music handle's MIDI bytes by the loader and
// played on the performance that sound start-up made.
#include "Library/Main/KvLog.h"
#include "Library/Main/KvMusicInternal.h"
#include "Library/Main/KvSoundInternal.h"

int PlayMusicSegment(MidiMusicRecord*, int) {
  WriteLogText("DirectMusic は使用できません\n");
  return -1;
}
int StopMusicSegment(MidiMusicRecord*) { return 0; }
int IsMusicSegmentPlaying(MidiMusicRecord*) { return 0; }
void ReleaseMusicSegment(MidiMusicRecord* record) { record->Segment = nullptr; }
