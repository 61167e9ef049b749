// Placeholder until sound playback lands: answers as sound does before it is started, and logs nothing.
#include "Library/Main/KvSound.h"

int LoadSoundFile(const char*, int, int) { return -1; }
int PlaySoundHandle(int, int, int) { return -1; }
int StopSoundHandle(int) { return -1; }
int IsSoundHandlePlaying(int) { return -1; }
