// Test interface of the COM family: classes that only a test serves.
#pragma once

#include "Platform/Com/KComInternal.h"

// Registers (or replaces) a class served by `moduleName` (NULL: no module, never absent). False when out of memory.
bool K_TestRegisterComClass(const K_CLSID& classId, const char* moduleName, KComClassFactory create);
void K_TestUnregisterComClass(const K_CLSID& classId);
