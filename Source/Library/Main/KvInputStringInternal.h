// What the game's setters would do, for tests: the engine has no public call that creates key inputs or sets the
// IME settings.
#pragma once

#include "Library/Main/KvInputString.h"

// Creates a key input of `maxLength` bytes with the given flags and makes it the active one; its handle, -1 when
// no record or no memory is left.
int CreateKeyInputForTest(int maxLength, int cancelAllowed, int singleByteOnly, int numericOnly, int doubleByteOnly);
