// The exports of "d3d9.dll" while the layer has no Direct3D device: both creation calls give no object, as on a
// machine whose driver offers no hardware device.
#include "Platform/Graphics/KDirect3D9.h"

K_IDirect3D9* K_Direct3DCreate9(K_UINT) { return nullptr; }

K_HRESULT K_Direct3DCreate9Ex(K_UINT, K_IDirect3D9Ex** out) {
  if (out != nullptr) *out = nullptr;
  return K_D3DERR_NOTAVAILABLE;
}
