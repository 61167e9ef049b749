// MIDI music inside the engine: the record of a music handle (type 5) and the calls that make and play music. No
// public call loads music; the game never includes this header.
#pragma once

#include "Library/Main/KvHandle.h"
#include "Library/Main/KvMusic.h"
#include "Platform/Midi/KDirectMusic.h"

struct MidiMusicRecord {
  HandleRecordHeader Header;
  int Playing;  // 1 while the music plays
  int Started;  // DirectMusic: 1 once the performance reported the segment playing
  int Volume;   // 255 when made
  void* MidiData;  // engine allocation owned by the record
  int MidiSize;
  K_IDirectMusicSegment8* Segment;  // DirectMusic segment, when loaded
};

// A music handle holding a copy of `size` bytes of a MIDI file: the handle, or -1 (sound not started, no data).
int LoadMusicFromMemory(const void* data, int size);
// Plays a music handle from its start, looping when `loop` is 1: MCI opens it from a temporary file, DirectMusic
// plays it as a segment. 0, or -1 after a log line (the file refused, MCI or DirectMusic failing).
int PlayMusicHandle(int handle, int loop);
// The music-file shortcut: plays the file as music when it is a MIDI file, else as a sound handle, and remembers it
// for StopMusicFilePlayback. 0, -1.
int PlayMusicFile(const char* path, int loop);
int StopMusicHandle(int handle);       // 0, -1 invalid
int IsMusicHandlePlaying(int handle);  // 1, 0, -1 (invalid handle, or a MIDI mode other than 0 and 1)
int SetMidiMode(int mode);             // 0 MCI, 1 DirectMusic; read at sound start-up. 0, -1 for another value
int GetMusicFileHandle();              // the remembered music-file handle, 0 none

// DirectMusic (MIDI mode 1), KvMusicDirectMusic.cpp: the start-up's DirectMusic set-up (0; 1 when the loader cannot
// be made and start-up must run again in mode 0; -1 after its log line) and the shut-down's end of it.
int StartDirectMusic();
void EndDirectMusic();
