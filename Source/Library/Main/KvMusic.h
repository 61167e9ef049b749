// Music: the calls the application shell makes.
#pragma once

int UpdateMusicPlayState();  // 0
int HandleMidiNotify();      // 0
int StopMusicFilePlayback();  // 0
