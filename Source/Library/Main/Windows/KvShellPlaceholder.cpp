// Placeholder of the application shell for the sound module: no window, so nothing to pump and nothing to wait
// for. The shell's issue replaces this file.
#include "Library/Main/KvSoundNeighbours.h"

int ProcessFrameMessagesNoLock() { return 0; }
int ShouldWaitWhileInactive() { return 0; }
void WaitWhileInactive() {}
