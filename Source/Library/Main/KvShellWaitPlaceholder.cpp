// Placeholder for the shell's inactive wait until the per-frame message step lands: the window counts as always
// active, so nothing waits. Weak, so that the message step's own definition replaces it.
#include "Library/Main/KvGraphicsInternal.h"

__attribute__((weak)) int WaitWhileInactive() { return 0; }
