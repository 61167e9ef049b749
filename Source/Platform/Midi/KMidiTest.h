// Test interface of the MIDI family. Programs never call these.
#pragma once

#include "Platform/KTypes.h"

// Names the sound font later synthesizers load (null: the default). A path that does not load makes music silent.
void K_TestSetMidiSoundFont(const char* path);
// MCI devices open now: 0 once every device is closed.
int K_TestGetOpenMciDeviceCount();
// The id of the newest open MCI device, 0 when none is open.
unsigned K_TestGetNewestMciDeviceId();
// Makes DirectMusic's InitAudio fail with `result` until set back to S_OK.
void K_TestSetDirectMusicInitAudioResult(K_HRESULT result);
