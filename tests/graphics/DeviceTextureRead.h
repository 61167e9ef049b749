// Reads a texture level of the engine's device back as 0xAARRGGBB per texel, whatever its pool: managed levels are
// locked, render-target levels copied out with GetRenderTargetData, and default-pool levels (which cannot be
// locked) drawn 1:1 with point sampling into a render target first. The device's render target 0 is put back.
#pragma once
#include <cstring>
#include <vector>

#include "Library/Main/KvGraphicsDevice.h"
#include "Library/Main/KvPixelFormat.h"

// The level's size is written through width and height before any texel is read, so a caller can
// get the dimensions with an empty vector when a later step fails; every failure yields an empty
// vector rather than an error code.
inline std::vector<std::uint32_t> ReadTextureLevel(K_IDirect3DTexture9* texture, int level, int* width = nullptr,
                                                   int* height = nullptr) {
  K_IDirect3DDevice9* device = D3D.Device;
  K_D3DSURFACE_DESC d{};
  // A null texture, no device or a level that does not exist returns before width and height are
  // touched.
  if (texture == nullptr || device == nullptr || texture->GetLevelDesc(level, &d) != K_D3D_OK) return {};
  if (width != nullptr) *width = static_cast<int>(d.Width);
  if (height != nullptr) *height = static_cast<int>(d.Height);
  // The format changes only when the level is drawn into a new A8R8G8B8 render target, because the
  // texels are then read in that target's format.
  K_D3DFORMAT format = d.Format;
  K_IDirect3DSurface9 *levelSurface = nullptr, *target = nullptr, *copy = nullptr;
  K_D3DLOCKED_RECT locked{};
  // Only a managed level is locked in place; the texture lock is undone after the read, and only
  // if it succeeded.
  const bool managed = d.Pool == K_D3DPOOL_MANAGED;
  bool ok = true;
  if (managed) {
    ok = texture->LockRect(level, &locked, nullptr, K_D3DLOCK_READONLY) == K_D3D_OK;
  } else {
    ok = texture->GetSurfaceLevel(level, &levelSurface) == K_D3D_OK;
    K_IDirect3DSurface9* source = levelSurface;
    // A level created as a render target is already one, so GetRenderTargetData can read it
    // directly and it is not drawn.
    if (ok && (d.Usage & K_D3DUSAGE_RENDERTARGET) == 0) {
      format = K_D3DFMT_A8R8G8B8;
      ok = device->CreateRenderTarget(d.Width, d.Height, format, K_D3DMULTISAMPLE_NONE, 0, 0, &target, nullptr) ==
           K_D3D_OK;
      K_IDirect3DSurface9* previous = nullptr;
      // The current target is fetched even if creating the new target failed, so the restore after
      // drawing still runs; GetRenderTarget adds a reference, which is released once the target is
      // put back.
      device->GetRenderTarget(0, &previous);
      if (ok) ok = device->SetRenderTarget(0, target) == K_D3D_OK;
      // A scene is opened only when the engine is not already in one, because Direct3D 9 refuses
      // nested BeginScene calls.
      const bool inScene = D3D.InScene != 0;
      if (!inScene) device->BeginScene();
      device->SetVertexShader(nullptr);
      device->SetPixelShader(nullptr);
      device->SetFVF(K_D3DFVF_XYZRHW | K_D3DFVF_TEX1);
      device->SetTexture(0, texture);
      device->SetTextureStageState(0, K_D3DTSS_COLOROP, K_D3DTOP_SELECTARG1);
      device->SetTextureStageState(0, K_D3DTSS_COLORARG1, K_D3DTA_TEXTURE);
      device->SetTextureStageState(0, K_D3DTSS_ALPHAOP, K_D3DTOP_SELECTARG1);
      device->SetTextureStageState(0, K_D3DTSS_ALPHAARG1, K_D3DTA_TEXTURE);
      device->SetTextureStageState(0, K_D3DTSS_TEXCOORDINDEX, 0);
      device->SetTextureStageState(0, K_D3DTSS_TEXTURETRANSFORMFLAGS, 0);
      device->SetTextureStageState(1, K_D3DTSS_COLOROP, K_D3DTOP_DISABLE);
      device->SetSamplerState(0, K_D3DSAMP_MINFILTER, K_D3DTEXF_POINT);
      device->SetSamplerState(0, K_D3DSAMP_MAGFILTER, K_D3DTEXF_POINT);
      device->SetSamplerState(0, K_D3DSAMP_MIPFILTER, K_D3DTEXF_POINT);
      // MAXMIPLEVEL makes the requested level the most detailed one the sampler may use, so the
      // quad samples that level; it is set back to 0 after the draw.
      device->SetSamplerState(0, K_D3DSAMP_MAXMIPLEVEL, static_cast<K_DWORD>(level));
      device->SetSamplerState(0, K_D3DSAMP_ADDRESSU, K_D3DTADDRESS_CLAMP);
      device->SetSamplerState(0, K_D3DSAMP_ADDRESSV, K_D3DTADDRESS_CLAMP);
      // Blending, testing, fog, scissor and stencil could drop or change texels, so all of them
      // are switched off before the copy.
      for (K_D3DRENDERSTATETYPE state : {K_D3DRS_ALPHABLENDENABLE, K_D3DRS_ALPHATESTENABLE, K_D3DRS_ZENABLE,
                                         K_D3DRS_FOGENABLE, K_D3DRS_SCISSORTESTENABLE, K_D3DRS_STENCILENABLE})
        device->SetRenderState(state, 0);
      device->SetRenderState(K_D3DRS_CULLMODE, K_D3DCULL_NONE);
      device->SetRenderState(K_D3DRS_COLORWRITEENABLE, 0xF);
      // Pretransformed vertices put pixel centres on whole numbers, so the quad's edges are
      // shifted half a pixel. For a width of 4, x runs from -0.5 to 3.5, and pixel 0's centre at
      // x=0 samples u=0.125, the centre of texel 0.
      const float w = static_cast<float>(d.Width) - 0.5f, h = static_cast<float>(d.Height) - 0.5f;
      // Each vertex is x, y, z, rhw, u, v, matching the XYZRHW|TEX1 layout set above, listed in
      // triangle-strip order.
      const float quad[4][6] = {{-0.5f, -0.5f, 0, 1, 0, 0}, {w, -0.5f, 0, 1, 1, 0}, {-0.5f, h, 0, 1, 0, 1},
                                {w, h, 0, 1, 1, 1}};
      // The draw is skipped after an earlier failure, but the scene, texture, sampler and target
      // are still restored below.
      if (ok) ok = device->DrawPrimitiveUP(K_D3DPT_TRIANGLESTRIP, 2, quad, sizeof quad[0]) == K_D3D_OK;
      if (!inScene) device->EndScene();
      device->SetTexture(0, nullptr);
      device->SetSamplerState(0, K_D3DSAMP_MAXMIPLEVEL, 0);
      if (previous != nullptr) {
        device->SetRenderTarget(0, previous);
        previous->Release();
      }
      // Runs after every direct state change above, whether or not the draw succeeded.
      ForceReapplyDeviceStates();
      source = target;
    }
    // Default-pool surfaces cannot be locked, so the data goes to a system-memory surface of the
    // same size and format and is locked there; each step runs only if the one before it
    // succeeded.
    if (ok)
      ok = device->CreateOffscreenPlainSurface(d.Width, d.Height, format, K_D3DPOOL_SYSTEMMEM, &copy, nullptr) ==
               K_D3D_OK &&
           device->GetRenderTargetData(source, copy) == K_D3D_OK &&
           copy->LockRect(&locked, nullptr, K_D3DLOCK_READONLY) == K_D3D_OK;
  }
  std::vector<std::uint32_t> out;
  // A format with no pixel layout, such as a depth format, gives a null entry and an empty result,
  // though the cleanup below still runs.
  const PixelFormatInfo* f = GetColorDataForD3DFormat(format);
  if (ok && f != nullptr) {
    out.resize(static_cast<size_t>(d.Width) * d.Height);
    const int bytes = f->BitsPerPixel / 8;
    for (K_UINT y = 0; y < d.Height; ++y)
      for (K_UINT x = 0; x < d.Width; ++x) {
        std::uint32_t v = 0;
        // Rows are stepped by the lock's Pitch, which may be larger than Width times the texel
        // size; the texel's bytes fill the low end of v on the little-endian x86 platform.
        std::memcpy(&v, static_cast<const std::uint8_t*>(locked.pBits) + y * locked.Pitch + x * bytes, bytes);
        int r = 0, g = 0, b = 0, a = 255;
        UnpackColorCode(f, v, &r, &g, &b, &a);
        // Formats without an alpha mask read as opaque, so the unused byte of a format such as
        // X8R8G8B8 is ignored.
        if (f->AlphaMask == 0) a = 255;
        // For example, r=0x12, g=0x34, b=0x56 with no alpha gives 0xFF123456.
        out[y * d.Width + x] = static_cast<std::uint32_t>(a) << 24 | r << 16 | g << 8 | b;
      }
  }
  if (managed && ok) texture->UnlockRect(level);
  // The copy surface exists only on the non-managed path, and only if it was created.
  if (copy != nullptr) {
    copy->UnlockRect();
    copy->Release();
  }
  if (target != nullptr) target->Release();
  if (levelSurface != nullptr) levelSurface->Release();
  return out;
}
