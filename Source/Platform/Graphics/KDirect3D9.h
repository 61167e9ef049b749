// Graphics family: the exports of "d3d9.dll". The layer has no Direct3D device yet, so both creation calls give
// no object; the engine then draws with its own software renderer.
#pragma once

#include "Platform/KTypes.h"

struct K_IDirect3D9;
struct K_IDirect3D9Ex;

inline constexpr K_UINT K_D3D_SDK_VERSION = 32;
inline constexpr K_HRESULT K_D3DERR_NOTAVAILABLE = static_cast<K_HRESULT>(0x8876086Au);

K_IDirect3D9* K_Direct3DCreate9(K_UINT sdkVersion);                       // NULL: no device can be made
K_HRESULT K_Direct3DCreate9Ex(K_UINT sdkVersion, K_IDirect3D9Ex** out);  // D3DERR_NOTAVAILABLE, *out NULL
