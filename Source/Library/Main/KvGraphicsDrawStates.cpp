// The device states of a draw: ApplyDrawStates turns the draw settings, the drawn texture and the draw's flags
// into device states (shaders unbound, lighting, depth, fill, fog, the blend inputs and their stage set-up,
// shading, sampling, culling, addressing), every one through the state cache, so that a state equal to the
// cached one costs nothing; ForceReapplyDeviceStates sends every cached state again after the device was made or
// made anew, and the engine's copy of the shader constants with them.
//
// Dependencies: the state cache and the stage set-up (KvGraphicsDevice, KvGraphicsStageSetup), the draw settings
// and lights of the graphics base, the shader constant store.
#include <cstring>

#include "Library/Main/KvGraphicsDevice.h"
#include "Library/Main/KvGraphicsDeviceCalls.h"
#include "Library/Main/KvGraphicsInternal.h"
#include "Library/Main/KvGraphicsShaderConstants.h"

namespace {

// What the last ApplyDrawStates was called with; the kernels skip it while these and the states are unchanged.
struct AppliedDrawStates {
  K_IDirect3DTexture9* Texture;
  int Flags;
  int Known;  // 0 until a first application, and again after ForgetAppliedDrawStates
};
AppliedDrawStates Applied;

// Draw settings the state application reads that nothing sets: they keep their start values.
constexpr int kSpecularDisabled = 0;     // the draw settings never switch specular highlights off
constexpr int kForceAlphaModulation = 0; // nor force the alpha modulation
constexpr int kIgnoreTextureColor = 0;   // nor ask for the texture's colour to be ignored
constexpr int kDrawCullMode = 0;         // the draw settings' cull mode: none
constexpr int kDiffuseFromVertex = 0;    // the light settings take both material colours from the material
constexpr int kSpecularFromVertex = 0;

DeviceStateCacheState& C = StateCache;

void UnbindShaders() {
  if (C.VertexShader != nullptr || C.Force != 0) {
    FlushVertexBatch(0);
    DeviceSetVertexShader(nullptr);
    C.VertexShader = nullptr;
    C.Declaration = nullptr;
    C.Fvf = 0;
  }
  if ((C.PixelShader != nullptr && C.PixelShaderFromBlend == 0) || C.Force != 0) {
    FlushVertexBatch(0);
    DeviceSetPixelShader(nullptr);
    C.PixelShader = nullptr;
    C.PixelShaderFromBlend = 0;
  }
}

void ApplyLighting(int flags) {
  if ((flags & kDrawFlagLit) == 0) {
    if (C.Lighting != 0) SetDeviceLighting(0);
    return;
  }
  LightState& lights = GraphicsBase.Lights;
  if (lights.LightingOff == 0) {
    if (lights.LiveCount > 0) ApplyLights();
    else SetDeviceLighting(1);
  }
  if (lights.MaterialChanged != 0) {
    K_D3DMATERIAL9 material;
    static_assert(sizeof material == sizeof lights.Material, "the material is kept in the device's layout");
    std::memcpy(&material, &lights.Material, sizeof material);
    SetDeviceMaterial(&material);
    lights.MaterialChanged = 0;
  }
  SetDeviceDiffuseMaterialSource(kDiffuseFromVertex);
  SetDeviceSpecularMaterialSource(kSpecularFromVertex);
}

void ApplyDepth(int flags) {
  const GraphicsBaseState& b = GraphicsBase;
  const bool use3D = (flags & kDrawFlagDepth3D) != 0;
  const int enable = use3D ? b.DepthTest3D : b.DepthTest2D;
  if (enable != 0) {
    SetDeviceZEnable(enable);
    SetDeviceZWriteEnable(use3D ? b.DepthWrite3D : b.DepthWrite2D);
    SetDeviceZFunction(use3D ? b.DepthFunc3D : b.DepthFunc2D);
    SetDeviceDepthBias(0);
    return;
  }
  if (C.ZEnable != 0) SetDeviceZEnable(0);
  if (!use3D && C.ZWriteEnable != 0) SetDeviceZWriteEnable(0);
}

// A blend texture that is no longer a texture of the draw settings' blend graphic (the graphic was deleted, or the
// device made anew and the graphic's textures with it) is never sampled again.
void DropStaleBlendTexture() {
  if (C.BlendTexture == nullptr) return;
  const int blend = GraphicsBase.Draw.BlendGraphic;
  const GraphicHandleRecord* r = blend > 0 && IsGraphicHandleValid(blend) ? LookUpGraphicHandle(blend, 0) : nullptr;
  const GraphicImageStore* store = r != nullptr ? r->Store : nullptr;
  for (int t = 0; store != nullptr && t < store->TileCount; ++t)
    if (store->Tiles[t].Texture == C.BlendTexture) return;
  SetBlendTexture(nullptr, 0, 0);
}

// The blend inputs of the draw: its transparency kind, the modulation flags, the texture, the blend mode and the
// user alpha test; the stage set-up is rebuilt or its textures bound again when they changed.
void ApplyBlendInputs(K_IDirect3DTexture9* texture, int flags) {
  const DrawSettings& d = GraphicsBase.Draw;
  int alphaTest = 0, alphaBlend = 0;
  if (texture != nullptr && (flags & kDrawFlagTransparent) != 0) {
    const int t = (flags & kDrawFlagAlphaTest) != 0 ? 1 : 0, b = (flags & kDrawFlagAlphaChannel) != 0 ? 1 : 0;
    if (t != 0 || b != 0) {
      // A colour key cut by an alpha test leaves hard edges; a blend, or filtering that can land between texels,
      // needs the edges blended instead.
      const bool blended = (d.BlendMode != 0 && d.BlendMode != 8) ||
                           ((flags & kDrawFlagWholePixel) == 0 && d.SamplingMode == 1);
      alphaTest = blended ? 0 : t;
      alphaBlend = blended ? 1 : b;
    }
  }
  const int colourModulation = (flags & kDrawFlagModulateColor) != 0 || (d.DrawBright & 0xFFFFFF) != 0xFFFFFF;
  const int alphaModulation = (flags & kDrawFlagModulateAlpha) != 0 || d.BlendMode != 0 || kForceAlphaModulation != 0;
  DropStaleBlendTexture();
  SetColorModulationInput(colourModulation);
  SetAlphaModulationInput(alphaModulation);
  SetDrawTexture(texture);
  SetIgnoreTextureColorInput(kIgnoreTextureColor);
  SetBlendModeInput(d.BlendMode, alphaTest, alphaBlend);
  SetBlendRebuildInput((flags & kDrawFlagRebuildBlend) != 0 ? 1 : 0);
  // Only the device's comparison functions 1 (never) to 8 (always) make a test of the user's; anything else (the
  // default -1, or a block not yet set up) leaves the automatic one.
  const bool userTest = d.AlphaTestMode >= K_D3DCMP_NEVER && d.AlphaTestMode <= K_D3DCMP_ALWAYS;
  SetUserAlphaTestInput(userTest ? d.AlphaTestRef : 0, userTest ? d.AlphaTestMode : -1);
  const bool shaderNotOurs =
      D3DSettings.ProgrammableShaders != 0 && (C.PixelShader == nullptr || C.PixelShaderFromBlend == 0);
  if (C.BlendChanged != 0 || C.TextureChanged != 0 || shaderNotOurs) ApplyBlendAndTextureStages(nullptr, 0, 0);
}

void ApplyAddressing(int flags) {
  const DrawSettings& d = GraphicsBase.Draw;
  if ((flags & kDrawFlagAddressing) != 0) {
    for (int s = 0; s < 8; ++s) {
      SetDeviceTextureAddressU(d.TextureAddressU[s], s);
      SetDeviceTextureAddressV(d.TextureAddressV[s], s);
    }
    return;
  }
  for (int s = 0; s < 4; ++s)
    if (C.AddressU[s] != K_D3DTADDRESS_CLAMP || C.AddressV[s] != K_D3DTADDRESS_CLAMP)
      SetDeviceTextureAddress(K_D3DTADDRESS_CLAMP, s);
}

}  // namespace

int ApplyDrawStates(K_IDirect3DTexture9* texture, int flags) {
  C.StatesDirty = 0;
  if (D3D.Device == nullptr) return -1;
  if ((flags & kDrawFlagKeepShaders) == 0) UnbindShaders();
  ApplyLighting(flags);
  SetDeviceSpecularEnable((flags & kDrawFlagSpecular) != 0 && kSpecularDisabled == 0 ? 1 : 0);
  ApplyDepth(flags);
  // Point, wireframe or solid; a block not yet set up (start-up's first application) fills solid.
  const int fill = GraphicsBase.FillMode;
  SetDeviceFillMode(fill >= K_D3DFILL_POINT && fill <= K_D3DFILL_SOLID ? fill : K_D3DFILL_SOLID);
  SetDeviceFogEnable((flags & kDrawFlagFog) != 0 ? GraphicsBase.Draw.FogOn : 0);
  if ((flags & kDrawFlagKeepBlend) == 0) ApplyBlendInputs(texture, flags);
  SetDeviceShadeMode((flags & kDrawFlagGouraud) != 0 ? K_D3DSHADE_GOURAUD : K_D3DSHADE_FLAT);
  SetDeviceSamplingMode(GraphicsBase.Draw.SamplingMode);
  SetDeviceMaxAnisotropy(GraphicsBase.MaxAnisotropy);
  if ((flags & kDrawFlagCulling) != 0) SetDeviceCullMode(kDrawCullMode);
  else if (C.CullMode != 0) SetDeviceCullMode(0);
  ApplyAddressing(flags);
  // The setters above flush and mark the states dirty on a real change; the states are now the draw's.
  C.StatesDirty = 0;
  Applied = AppliedDrawStates{texture, flags, 1};
  return 0;
}

int ApplyDrawStatesWhenChanged(K_IDirect3DTexture9* texture, int flags) {
  if (C.StatesDirty != 0 || Applied.Known == 0 || Applied.Texture != texture || Applied.Flags != flags)
    ApplyDrawStates(texture, flags);
  return 0;
}

void ForgetAppliedDrawStates() { Applied.Known = 0; }

int ForceReapplyDeviceStates() {
  if (D3D.Device == nullptr) return 0;
  C.Force = 1;
  C.StatesDirty = 1;
  SetDeviceFogEnable(C.FogEnable);
  const K_D3DVIEWPORT9 viewport = C.Viewport;
  SetDeviceViewport(&viewport);
  const K_RECT scissor = C.Scissor;
  SetDeviceScissorRect(&scissor);
  SetDrawTexture(C.Texture);
  SetDefaultSamplerAndRenderStates();
  if (C.SamplingMode >= 0 && C.SamplingMode <= 2) SetDeviceSamplingMode(C.SamplingMode);
  C.BlendChanged = 1;
  ApplyBlendAndTextureStages(nullptr, 0, 0);
  SetDeviceZEnable(C.ZEnable);
  SetDeviceZWriteEnable(C.ZWriteEnable);
  SetDeviceZFunction(C.ZFunc);
  SetDeviceDepthBias(C.DepthBias);
  SetDeviceFillMode(C.FillMode);
  SetDeviceCullMode(C.CullMode);
  SetDeviceShadeMode(C.ShadeMode);
  const K_D3DMATERIAL9 material = C.Material;
  SetDeviceMaterial(&material);
  SetDeviceSpecularEnable(C.SpecularEnable);
  SetDeviceDiffuseMaterialSource(C.DiffuseMaterialSource);
  SetDeviceSpecularMaterialSource(C.SpecularMaterialSource);
  UploadAllShaderConstants(&ShaderConstants);
  C.Force = 0;
  C.StatesDirty = 1;
  Applied.Known = 0;
  return 0;
}
