// Placeholder until sound playback lands: answers as sound does before it is started, and logs nothing.
#include "Library/Main/KvSound.h"

int LoadSoundFile(const char*, int, int) { return -1; }
int PlaySoundHandle(int, int, int) { return -1; }
int StopSoundHandle(int) { return -1; }
int IsSoundHandlePlaying(int) { return -1; }

// Calls of the application shell: sound not started. Weak, so that a test program can record them.
[[gnu::weak]] int PauseAllSoundHandles(int) { return 0; }
[[gnu::weak]] int PauseAllSoftSoundPlayers(int) { return 0; }
[[gnu::weak]] int RefillAllStreamSounds() { return 0; }
[[gnu::weak]] int RefillAllSoftSoundPlayers() { return 0; }
[[gnu::weak]] int DeleteFinishedOneShotSounds() { return 0; }
[[gnu::weak]] int ProcessSoundEffectOffTimers() { return 0; }
[[gnu::weak]] int UpdateMusicPlayState() { return 0; }
[[gnu::weak]] int HandleMidiNotify() { return 0; }
