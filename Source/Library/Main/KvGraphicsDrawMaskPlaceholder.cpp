// Placeholder for the subtractive emulation until the device lands: no device exists, so these are never reached
// by a draw; they leave the target untouched.
#include "Library/Main/KvGraphicsInternal.h"

int BeginSubtractBlendEmulation(const K_RECT*) { return 0; }
int EndSubtractBlendEmulation(const K_RECT*) { return 0; }
int DeviceHasBlendOperations() { return 1; }
