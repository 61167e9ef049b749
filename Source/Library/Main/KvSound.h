// Sound: start-up and shut-down of the sound system, sound handles loaded from files (WAVE, ACM-coded WAVE, Ogg
// Vorbis) and played in the background on up to ten play buffers each, the periodic sound work and the pausing of
// all sounds while the window is inactive. Every call returns -1 when sound is not started or the handle is not
// valid (also while its asynchronous load is pending).
#pragma once

// The five values that steer a sound load, in this order.
struct SoundLoadParams {
  int Is3D;               // non-zero: a 3D sound
  int Kind;               // 0 whole sound converted at load; 2, 3 stream kinds
  int DisableMask;        // bit n: conversion method n is not tried
  int OggBytesPerSample;  // 1 or 2
  int MovieAudio;         // 1: a movie's sound track
};

int InitializeSoundSystem();  // 0 when a back end is up; -1 when none, or already started
int TerminateSoundSystem();   // 0; -1 when not started

int LoadSoundFile(const char* path, int bufferCount, int shareHandle);  // a sound handle of up to 10 play buffers; -1
int LoadSoundFileWithParams(SoundLoadParams* params, const char* path, int bufferCount, int shareHandle,
                            int asyncAllowed, int loaderThread);  // a handle (its load may still run); -1
SoundLoadParams* GetSoundLoadParams(SoundLoadParams* params);    // copies the defaults into params; params
int PlaySoundHandle(int handle, int playType, int topFlag);  // 0 wait, 1 background, 3 loop; topFlag 1 restarts; 0, -1
int StopSoundHandle(int handle);                             // 0, -1
int IsSoundHandlePlaying(int handle);                        // 1 playing, 0 not, -1 invalid handle
int GetSoundPlayPositionMilliseconds(int handle);            // ms from the start, -1
int GetSoundDurationMilliseconds(int handle);                // ms, -1
int GetSoundSampleCount(int handle);                         // sample frames, -1

// Periodic work: the worker thread runs it every 10 ms; on one processor the message step calls it each frame.
int RefillAllStreamSounds();          // 0, -1
int RefillAllSoftSoundPlayers();      // 0, -1
int DeleteFinishedOneShotSounds();    // deletes play-then-delete sounds that fell silent; 0, -1
int ProcessSoundEffectOffTimers();    // switches stopped 3D sounds' reverb off; 0, -1
int PauseAllSoundHandles(int pause);  // 1 pauses every playing buffer, 0 resumes them; 0, -1
int PauseAllSoftSoundPlayers(int pause);  // the same for soft-sound players; 0, -1
