// The fixed constant registers of the built-in shaders, in bank 0 of the shader constant store.
//
// Dependencies: the device and its state cache.
#include "Library/Main/KvGraphicsBuiltInShaders.h"

namespace {

// Register counts of the six kinds.
constexpr int kRegisterCounts[6] = {256, 16, 16, 224, 16, 16};

}  // namespace

// Bank 0 as it stands until the store with its banks is in: every write goes straight to the device (with
// programmable shaders, as the store's uploads do).
int WriteBankZeroShaderConstants(int kind, int first, const void* values, int count) {
  if (kind < 0 || kind > 5 || first < 0 || count <= 0 || count > kRegisterCounts[kind] - first) return 0;
  if (D3D.Device == nullptr || D3DSettings.ProgrammableShaders == 0) return 0;
  K_IDirect3DDevice9* d = D3D.Device;
  const auto f = static_cast<const float*>(values);
  const auto i = static_cast<const K_INT*>(values);
  const auto b = static_cast<const K_BOOL*>(values);
  const auto start = static_cast<K_UINT>(first), n = static_cast<K_UINT>(count);
  switch (kind) {
    case kVertexFloat: d->SetVertexShaderConstantF(start, f, n); break;
    case kVertexInt: d->SetVertexShaderConstantI(start, i, n); break;
    case kVertexBool: d->SetVertexShaderConstantB(start, b, n); break;
    case kPixelFloat: d->SetPixelShaderConstantF(start, f, n); break;
    case kPixelInt: d->SetPixelShaderConstantI(start, i, n); break;
    default: d->SetPixelShaderConstantB(start, b, n); break;
  }
  return 0;
}
