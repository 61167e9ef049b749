// The SDL2 backend.
#include "Platform/Window/KWindowInternal.h"

const KWindowBackend* KSdlBackendTable() { return nullptr; }
