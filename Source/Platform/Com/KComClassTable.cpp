// The layer's built-in COM classes, each with the module that serves it. Families add their rows as they land.
#include "Platform/Com/KComInternal.h"

const KComClassEntry KComClassTable[] = {
    {{0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}}, nullptr, nullptr},  // keeps the array non-empty; never matches
};
const K_SIZE_T KComClassTableSize = sizeof KComClassTable / sizeof KComClassTable[0];
