// Placeholder for masked drawing and the subtractive emulation until masks and the device land: masked drawing
// is never active and no device exists, so these are never reached by a draw; they leave the target untouched.
#include "Library/Main/KvGraphicsInternal.h"

int BeginMaskedDraw(const K_RECT*) { return 0; }
int EndMaskedDraw(const K_RECT*) { return 0; }
int BeginSubtractBlendEmulation(const K_RECT*) { return 0; }
int EndSubtractBlendEmulation(const K_RECT*) { return 0; }
int DeviceHasBlendOperations() { return 1; }
