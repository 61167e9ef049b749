// What the input family's own files share with the COM class table and with tests of the axis rule.
#pragma once

#include "Platform/Com/KComInternal.h"

// DirectInput's axis rule: a signed reading (-32768..32767) within the dead zone (0..10000 of the half range
// around the centre) gives the centre of [low, high]; beyond it the rest of the way out is spread over the whole
// half range, so the ends give low and high.
K_LONG KDirectInputMapAxis(int raw, K_LONG low, K_LONG high, K_DWORD deadZone);

// The class factories of CLSID_DirectInput (version 7) and CLSID_DirectInput8.
K_HRESULT KCreateDirectInput7Object(K_IUnknown* outer, const K_IID& interfaceId, void** object);
K_HRESULT KCreateDirectInput8Object(K_IUnknown* outer, const K_IID& interfaceId, void** object);
