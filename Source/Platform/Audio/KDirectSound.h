// Audio family of the platform layer: the identifiers of the DirectSound COM class, served by "dsound.dll". The
// class itself is not in the layer's class table yet, so creating it fails with REGDB_E_CLASSNOTREG, as on a
// machine without DirectSound.
#pragma once

#include "Platform/KTypes.h"

inline constexpr K_CLSID K_CLSID_DirectSound = {0x4B3C1A70, 0x7D21, 0x4E7A, {0x9A, 0x11, 0xD5, 0x00, 0x4B, 0x56, 0x41, 0x01}};
inline constexpr K_IID K_IID_IDirectSound = {0x4B3C1A71, 0x7D21, 0x4E7A, {0x9A, 0x11, 0xD5, 0x00, 0x4B, 0x56, 0x41, 0x02}};
