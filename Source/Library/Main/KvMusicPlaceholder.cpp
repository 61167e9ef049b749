// Placeholder until music lands: nothing plays, and logs nothing.
#include "Library/Main/KvMusic.h"

[[gnu::weak]] int UpdateMusicPlayState() { return 0; }
[[gnu::weak]] int HandleMidiNotify() { return 0; }
[[gnu::weak]] int StopMusicFilePlayback() { return 0; }
