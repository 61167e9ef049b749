// Placeholder until masks land: no mask screen exists, so there is nothing to start or end. Logs nothing. Weak, so
// that the mask module's definitions replace them.
#include "Library/Main/KvGraphicsInternal.h"

[[gnu::weak]] int InitializeMaskManager() { return 0; }
[[gnu::weak]] int TerminateMaskManager() { return 0; }
