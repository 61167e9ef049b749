// Sound handles: load, play, stop and query.
#pragma once

int LoadSoundFile(const char* path, int bufferCount,
                  int shareHandle);  // a sound handle of up to 10 play buffers; -1
int PlaySoundHandle(int handle, int playType,
                    int topFlag);            // 0 wait, 1 background, 3 loop; topFlag 1 restarts; 0, -1
int StopSoundHandle(int handle);             // 0, -1
int IsSoundHandlePlaying(int handle);        // 1 playing, 0 not, -1 invalid handle

// ---- Calls of the application shell ----
int PauseAllSoundHandles(int pause);        // 0
int PauseAllSoftSoundPlayers(int pause);    // 0
int RefillAllStreamSounds();                // 0
int RefillAllSoftSoundPlayers();            // 0
int DeleteFinishedOneShotSounds();          // 0
int ProcessSoundEffectOffTimers();          // 0
int UpdateMusicPlayState();                 // 0
int HandleMidiNotify();                     // 0
