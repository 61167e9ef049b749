// Placeholder of graphics for the sound module: loads run synchronously, as before graphics starts. The graphics
// issue replaces this file.
#include "Library/Main/KvSoundNeighbours.h"

int IsAsyncLoadingEnabled() { return 0; }
