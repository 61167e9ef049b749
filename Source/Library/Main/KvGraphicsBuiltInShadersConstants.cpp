// The fixed constant registers of the built-in shaders, in bank 0 of the shader constant store: transforms,
// material, lights, fog and the constants every program may read. The cached state setters call
// WriteFixedShaderConstants after each change they make; the store sends only registers whose values changed.
//
// Dependencies: the device, its transforms and its state cache, the shader constant store.
#include <cmath>
#include <cstring>

#include "Library/Main/KvGraphicsBuiltInShaders.h"
#include "Library/Main/KvGraphicsShaderConstants.h"

namespace {

using Register4 = float[4];

void Colour(const K_D3DCOLORVALUE& c, Register4 out) {
  out[0] = c.r, out[1] = c.g, out[2] = c.b, out[3] = c.a;
}
void Product(const K_D3DCOLORVALUE& x, const K_D3DCOLORVALUE& y, Register4 out) {
  out[0] = x.r * y.r, out[1] = x.g * y.g, out[2] = x.b * y.b, out[3] = x.a * y.a;
}
void Set(Register4 out, float x, float y, float z, float w) { out[0] = x, out[1] = y, out[2] = z, out[3] = w; }

// The transform the device holds (the identity when it cannot be read).
K_D3DMATRIX DeviceTransform(K_D3DTRANSFORMSTATETYPE which) {
  K_D3DMATRIX m{};
  if (K_FAILED(D3D.Device->GetTransform(which, &m)))
    for (int i = 0; i < 4; ++i) m.m[i][i] = 1.0f;
  return m;
}

// Four registers holding the matrix transposed: register i is column i.
void Transposed(const K_D3DMATRIX& m, Register4 out[4]) {
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) out[i][j] = m.m[j][i];
}

// A point (w 1) or a direction (w 0, the rotation only) through the view matrix.
void ThroughView(const K_D3DMATRIX& m, const K_D3DVECTOR& v, float w, Register4 out) {
  for (int j = 0; j < 3; ++j) out[j] = v.x * m.m[0][j] + v.y * m.m[1][j] + v.z * m.m[2][j] + w * m.m[3][j];
  out[3] = w;
}

// The seven registers of a light: position and direction in view space, its colours times the material's, range
// and attenuation, and the spot cone.
void LightRegisters(const K_D3DLIGHT9& l, const K_D3DMATERIAL9& material, const K_D3DMATRIX& view, Register4 out[7]) {
  ThroughView(view, l.Position, 1.0f, out[0]);
  ThroughView(view, l.Direction, 0.0f, out[1]);
  Product(l.Diffuse, material.Diffuse, out[2]);
  Product(l.Specular, material.Specular, out[3]);
  Product(l.Ambient, material.Ambient, out[4]);
  Set(out[5], l.Range * l.Range, l.Falloff, l.Attenuation0, l.Attenuation1);
  const float inner = std::cos(l.Theta / 2), outer = std::cos(l.Phi / 2);
  // Equal cones have no ramp between them: 0 instead of a division by zero.
  Set(out[6], l.Attenuation2, outer, inner != outer ? 1.0f / (inner - outer) : 0.0f, 0.0f);
}

float FloatOf(K_DWORD bits) {
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

// Bank 0 of the store, kept in force across bank switches.
void WriteBankZero(int kind, int first, const void* values, int count) {
  WriteShaderConstants(&ShaderConstants, kind, 0, first, values, count, 1);
}

}  // namespace

int WriteFixedShaderConstants(int) {
  if (D3D.Device == nullptr || D3DSettings.ProgrammableShaders == 0) return 0;
  const DeviceStateCacheState& c = StateCache;
  const K_D3DMATERIAL9& material = c.Material;
  Register4 v[98] = {}, p[86] = {};
  Set(v[0], 0, 1, 0, 0);
  Set(p[0], 0, 0.5f, 1, 2);
  // Global ambient: the ambient colour times the material's ambient, plus its emissive colour.
  for (int k = 0; k < 4; ++k) {
    const float ambient = c.Ambient[k] * (&material.Ambient.r)[k] + (&material.Emissive.r)[k];
    v[1][k] = p[1][k] = ambient;
  }
  // The device's projection is the product of the projection, viewport and inverse draw-area viewport.
  const K_D3DMATRIX view = DeviceTransform(K_D3DTS_VIEW);
  Transposed(DeviceTransform(K_D3DTS_PROJECTION), &v[2]);
  Transposed(view, &v[6]);
  Transposed(DeviceTransform(K_D3DTS_WORLD), &v[94]);
  const float start = FloatOf(c.FogStart), end = FloatOf(c.FogEnd);
  Set(v[10], end / (end - start), -1.0f / (end - start), FloatOf(c.FogDensity), 2.7182817f);
  Set(p[8], static_cast<float>(c.FogColor >> 16 & 0xFF) / 255.0f, static_cast<float>(c.FogColor >> 8 & 0xFF) / 255.0f,
      static_cast<float>(c.FogColor & 0xFF) / 255.0f, 1.0f);
  Colour(material.Diffuse, v[11]);
  Colour(material.Specular, v[12]);
  Set(v[13], material.Power, 0, 0, 0);
  std::memcpy(p[2], v[11], 3 * sizeof(Register4));
  Set(v[43], c.DiffuseMaterialSource != 0 ? 1.0f : 0.0f, c.SpecularMaterialSource != 0 ? 1.0f : 0.0f, 0, 0);
  K_BOOL flags[16] = {};
  flags[0] = c.FogMode == K_D3DFOG_LINEAR;
  flags[1] = c.FogMode == K_D3DFOG_EXP;
  flags[2] = c.FogMode == K_D3DFOG_EXP2;
  flags[3] = c.FogEnable != 0 && c.FogMode != K_D3DFOG_NONE;
  for (int light = 0; light < 6; ++light) {
    Register4 regs[7];
    LightRegisters(c.Lights[light], material, view, regs);
    std::memcpy(p[32 + 7 * light], regs, sizeof regs);
    if (light >= 4) continue;
    std::memcpy(v[14 + 7 * light], regs, sizeof regs);
    std::memcpy(p[74 + 3 * light], regs[2], 3 * sizeof(Register4));
    const K_DWORD type = c.Lights[light].Type;
    flags[4 + 3 * light] = c.LightEnabled[light] != 0;
    flags[5 + 3 * light] = type == K_D3DLIGHT_POINT || type == K_D3DLIGHT_SPOT;
    flags[6 + 3 * light] = type == K_D3DLIGHT_SPOT;
  }
  WriteBankZero(kVertexFloatConstants, 0, v, 44);
  WriteBankZero(kVertexFloatConstants, 94, v[94], 4);
  WriteBankZero(kPixelFloatConstants, 0, p, 5);
  WriteBankZero(kPixelFloatConstants, 8, p[8], 1);
  WriteBankZero(kPixelFloatConstants, 32, p[32], 54);
  WriteBankZero(kVertexBoolConstants, 0, flags, 16);
  return 0;
}
