// Sound: the system's start-up and shut-down over XAudio2 2.8 or 2.7. Owns SoundSystem, the global block that
// every file of the module reads.
#include "Library/Main/KvSound.h"

#include "Library/Main/KvSoundInternal.h"

SoundSystemState SoundSystem{};
