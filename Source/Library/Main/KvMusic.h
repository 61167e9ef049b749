// Music: the calls the application shell makes.
#pragma once

#include "Platform/KTypes.h"

int UpdateMusicPlayState();  // polls DirectMusic's playing state each frame; 0, -1 when sound is not started
int HandleMidiNotify(K_WPARAM wParam, K_LPARAM lParam);  // MCI's end notice (MM_MCINOTIFY); 0
int StopMusicFilePlayback();  // stops and deletes what the music-file shortcut started; 0
