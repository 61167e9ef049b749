// The blend and stage set-up drawn on the layer's device: constant textures, a 4x4 target of its own with an
// alpha channel, a quad of the current batch layout and the pixel it leaves, and the device call journal.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "Library/Main/KvGraphicsDevice.h"
#include "Library/Main/KvGraphicsStageSetup.h"
#include "Platform/Graphics/KDirect3D9Test.h"
#include "ScreenFixture.h"

// The constant textures, vertex colour and factor of the rendered tables.
inline constexpr std::uint32_t kT = 0xB0306020, kB = 0x60E01070, kD = 0x904080FF, kF = 0x70FFFFFF;

class StageSetupFixture : public ScreenFixture {
 protected:
  // Graphics on the device of `profile`, the batch empty.
  void StartOn(K_D3D9Profile profile) {
    K_TestD3D9SetProfile(profile);
    StartGraphics();
    ASSERT_EQ(1, IsHardwareRendering());
    FlushVertexBatch(0);
  }
  void TearDown() override {
    K_TestD3D9SetJournal(false);
    StateCache.Force = 0;
    for (K_IUnknown* o : objects_) o->Release();
    objects_.clear();
    ScreenFixture::TearDown();
    EXPECT_EQ(0, K_TestD3D9GetLiveObjectCount());
    K_TestD3D9Reset();
  }

  K_IDirect3DTexture9* ConstantTexture(std::uint32_t colour) {
    K_IDirect3DTexture9* t = nullptr;
    EXPECT_EQ(K_D3D_OK, D3D.Device->CreateTexture(4, 4, 1, 0, K_D3DFMT_A8R8G8B8, K_D3DPOOL_MANAGED, &t, nullptr));
    K_D3DLOCKED_RECT locked{};
    EXPECT_EQ(K_D3D_OK, t->LockRect(0, &locked, nullptr, 0));
    for (int y = 0; y < 4; ++y)
      for (int x = 0; x < 4; ++x)
        std::memcpy(static_cast<std::uint8_t*>(locked.pBits) + y * locked.Pitch + x * 4, &colour, 4);
    t->UnlockRect(0);
    objects_.push_back(t);
    return t;
  }

  // A 4x4 target of its own with an alpha channel, so that the stage output's alpha can be read.
  void UseOwnTarget() {
    ASSERT_EQ(K_D3D_OK, D3D.Device->CreateRenderTarget(4, 4, K_D3DFMT_A8R8G8B8, K_D3DMULTISAMPLE_NONE, 0, 0,
                                                       &target_, nullptr));
    objects_.push_back(target_);
    SetDeviceRenderTarget(0, target_);
    SetDeviceZEnable(0);
    SetDeviceSpecularEnable(0);  // as a 2D draw's state application leaves it
  }

  // Draws a 4x4 quad of the current layout with the vertex colour `diffuse`, white specular and coordinates 0..1
  // in every set; the pixel at (1, 1).
  std::uint32_t DrawQuad(std::uint32_t diffuse = kD) {
    const int layout = VertexBatch.Layout;
    const int stride = BatchLayouts[layout].Stride;
    const float corners[6][2] = {{0, 0}, {4, 0}, {0, 4}, {4, 0}, {4, 4}, {0, 4}};
    unsigned char* v = ReserveBatchVertices(6, K_D3DPT_TRIANGLELIST);
    for (const auto& p : corners) {
      std::memset(v, 0, stride);
      const float pos[4] = {p[0] - 0.5f, p[1] - 0.5f, 0.0f, 1.0f};
      std::memcpy(v, pos, 16);
      std::memcpy(v + 16, &diffuse, 4);
      int at = 20;
      if (layout == 2) {
        const std::uint32_t white = 0xFFFFFFFF;
        std::memcpy(v + 20, &white, 4);
        at = 24;
      }
      for (; at + 8 <= stride; at += 8) {
        const float uv[2] = {p[0] / 4, p[1] / 4};
        std::memcpy(v + at, uv, 8);
      }
      v += stride;
    }
    FlushVertexBatch(0);
    return TargetPixel();
  }

  // The pixel at (1, 1) of the test's target.
  std::uint32_t TargetPixel() {
    K_IDirect3DSurface9* copy = nullptr;
    EXPECT_EQ(K_D3D_OK, D3D.Device->CreateOffscreenPlainSurface(4, 4, K_D3DFMT_A8R8G8B8, K_D3DPOOL_SYSTEMMEM, &copy,
                                                                nullptr));
    EXPECT_EQ(K_D3D_OK, D3D.Device->GetRenderTargetData(target_, copy));
    K_D3DLOCKED_RECT locked{};
    std::uint32_t pixel = 0;
    if (copy->LockRect(&locked, nullptr, K_D3DLOCK_READONLY) == K_D3D_OK) {
      std::memcpy(&pixel, static_cast<const std::uint8_t*>(locked.pBits) + locked.Pitch + 4, 4);
      copy->UnlockRect();
    }
    copy->Release();
    return pixel;
  }

  static std::vector<std::string> Journal(const std::function<void()>& action) {
    K_TestD3D9TakeJournal();
    K_TestD3D9SetJournal(true);
    action();
    K_TestD3D9SetJournal(false);
    return K_TestD3D9TakeJournal();
  }
  static int Count(const std::vector<std::string>& journal, const std::string& prefix) {
    int n = 0;
    for (const std::string& e : journal) n += e.compare(0, prefix.size(), prefix) == 0 ? 1 : 0;
    return n;
  }

  // Sets the blend inputs of a textured draw and builds its set-up.
  static void Build(int mode, int alphaTest, int alphaBlend) {
    SetBlendModeInput(mode, alphaTest, alphaBlend);
    StateCache.BlendChanged = 1;
    ApplyBlendAndTextureStages(nullptr, 0, 0);
  }

  K_IDirect3DSurface9* target_ = nullptr;
  std::vector<K_IUnknown*> objects_;
};
