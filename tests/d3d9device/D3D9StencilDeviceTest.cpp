// Stencil through the device: surfaces of the stencil formats, clears of the stencil (rectangles, viewport and
// scissor, refused without stencil bits) and a mask drawn into the stencil that a later draw is held to.
#include "D3D9DeviceFixture.h"

using namespace d3d9device;

namespace {

using StencilDeviceTest = DeviceTest;

struct Vertex {
  float x, y, z, rhw;
  K_DWORD colour;
};
constexpr K_DWORD kFvf = K_D3DFVF_XYZRHW | K_D3DFVF_DIFFUSE;

// A rectangle of pixels [x0, x1) x [y0, y1) in one colour.
void DrawRect(K_IDirect3DDevice9* device, float x0, float y0, float x1, float y1, K_DWORD colour) {
  const Vertex quad[4] = {{x0 - 0.5f, y0 - 0.5f, 0.5f, 1, colour},
                          {x1 - 0.5f, y0 - 0.5f, 0.5f, 1, colour},
                          {x0 - 0.5f, y1 - 0.5f, 0.5f, 1, colour},
                          {x1 - 0.5f, y1 - 0.5f, 0.5f, 1, colour}};
  ASSERT_EQ(K_D3D_OK, device->BeginScene());
  ASSERT_EQ(K_D3D_OK, device->DrawPrimitiveUP(K_D3DPT_TRIANGLESTRIP, 2, quad, sizeof(Vertex)));
  ASSERT_EQ(K_D3D_OK, device->EndScene());
}

TEST_F(StencilDeviceTest, ClearsAndAMaskHoldLaterDrawsToTheStencil) {
  K_D3DPRESENT_PARAMETERS p = Windowed();
  p.EnableAutoDepthStencil = K_TRUE;
  p.AutoDepthStencilFormat = K_D3DFMT_D24S8;
  MakeDevice(p);
  K_D3DCAPS9 caps{};
  ASSERT_EQ(K_D3D_OK, device->GetDeviceCaps(&caps));
  EXPECT_EQ(K_D3DSTENCILCAPS_ALL, caps.StencilCaps);
  ASSERT_EQ(K_D3D_OK, device->SetFVF(kFvf));
  ASSERT_EQ(K_D3D_OK, device->SetRenderState(K_D3DRS_ZENABLE, K_D3DZB_FALSE));
  ASSERT_EQ(K_D3D_OK, device->SetRenderState(K_D3DRS_CULLMODE, K_D3DCULL_NONE));
  ASSERT_EQ(K_D3D_OK, device->SetRenderState(K_D3DRS_LIGHTING, K_FALSE));
  // Stencil 0 everywhere, 3 in one rectangle, and the scissor cutting a second clear to 7.
  ASSERT_EQ(K_D3D_OK, device->Clear(0, nullptr, K_D3DCLEAR_TARGET | K_D3DCLEAR_STENCIL, 0xFF000000, 1.0f, 0));
  K_RECT three{2, 2, 10, 8};
  ASSERT_EQ(K_D3D_OK, device->Clear(1, &three, K_D3DCLEAR_STENCIL, 0, 1.0f, 3));
  K_RECT scissor{20, 0, 24, 4};
  ASSERT_EQ(K_D3D_OK, device->SetScissorRect(&scissor));
  ASSERT_EQ(K_D3D_OK, device->SetRenderState(K_D3DRS_SCISSORTESTENABLE, K_TRUE));
  ASSERT_EQ(K_D3D_OK, device->Clear(0, nullptr, K_D3DCLEAR_STENCIL, 0, 1.0f, 0x107));  // the low 8 bits: 7
  ASSERT_EQ(K_D3D_OK, device->SetRenderState(K_D3DRS_SCISSORTESTENABLE, K_FALSE));
  // A mask: the pixels of a rectangle drawn where the stencil is 3 become 5.
  ASSERT_EQ(K_D3D_OK, device->SetRenderState(K_D3DRS_STENCILENABLE, K_TRUE));
  ASSERT_EQ(K_D3D_OK, device->SetRenderState(K_D3DRS_STENCILFUNC, K_D3DCMP_EQUAL));
  ASSERT_EQ(K_D3D_OK, device->SetRenderState(K_D3DRS_STENCILREF, 3));
  ASSERT_EQ(K_D3D_OK, device->SetRenderState(K_D3DRS_STENCILPASS, K_D3DSTENCILOP_INCRSAT));
  ASSERT_EQ(K_D3D_OK, device->SetRenderState(K_D3DRS_COLORWRITEENABLE, 0));
  DrawRect(device, 6, 0, 16, 16, 0xFFFFFFFF);  // 3 -> 4 in [6, 10) x [2, 8)
  ASSERT_EQ(K_D3D_OK, device->SetRenderState(K_D3DRS_COLORWRITEENABLE, 0xF));
  // Three full-screen draws, each where the stencil holds its value.
  const struct {
    K_DWORD ref, colour;
  } layers[] = {{3, 0xFF0000FF}, {4, 0xFF00FF00}, {7, 0xFFFF0000}};
  ASSERT_EQ(K_D3D_OK, device->SetRenderState(K_D3DRS_STENCILPASS, K_D3DSTENCILOP_KEEP));
  for (const auto& layer : layers) {
    ASSERT_EQ(K_D3D_OK, device->SetRenderState(K_D3DRS_STENCILREF, layer.ref));
    DrawRect(device, 0, 0, float(kWidth), float(kHeight), layer.colour);
  }
  K_IDirect3DSurface9* back = BackBuffer();
  for (int y = 0; y < int(kHeight); ++y)
    for (int x = 0; x < int(kWidth); ++x) {
      K_DWORD expected = 0x000000;
      if (x >= 2 && x < 10 && y >= 2 && y < 8) expected = x >= 6 ? 0x00FF00 : 0x0000FF;
      if (x >= 20 && x < 24 && y < 4) expected = 0xFF0000;
      ASSERT_EQ(expected, Pixel(back, x, y) & 0xFFFFFF) << "pixel " << x << ", " << y;
    }
  back->Release();
}

TEST_F(StencilDeviceTest, StencilClearsNeedStencilBits) {
  K_D3DPRESENT_PARAMETERS p = Windowed();
  p.EnableAutoDepthStencil = K_TRUE;
  p.AutoDepthStencilFormat = K_D3DFMT_D24X8;
  MakeDevice(p);
  EXPECT_EQ(K_D3DERR_INVALIDCALL, device->Clear(0, nullptr, K_D3DCLEAR_STENCIL, 0, 1.0f, 1));
  EXPECT_EQ(K_D3DERR_INVALIDCALL, device->Clear(0, nullptr, K_D3DCLEAR_ZBUFFER | K_D3DCLEAR_STENCIL, 0, 1.0f, 1));
  K_IDirect3DSurface9* stencil = nullptr;
  for (K_D3DFORMAT format : {K_D3DFMT_D24S8, K_D3DFMT_D24X4S4, K_D3DFMT_D15S1}) {
    SCOPED_TRACE(format);
    ASSERT_EQ(K_D3D_OK, device->CreateDepthStencilSurface(kWidth, kHeight, format, K_D3DMULTISAMPLE_NONE, 0, K_FALSE,
                                                          &stencil, nullptr));
    ASSERT_EQ(K_D3D_OK, device->SetDepthStencilSurface(stencil));
    EXPECT_EQ(K_D3D_OK, device->Clear(0, nullptr, K_D3DCLEAR_ZBUFFER | K_D3DCLEAR_STENCIL, 0, 0.5f, 1));
    ASSERT_EQ(K_D3D_OK, device->SetDepthStencilSurface(nullptr));
    EXPECT_EQ(0u, stencil->Release());
  }
}

}  // namespace
