// A device on a fresh headless window system for each test; every object of the device must be gone at the end.
#pragma once

#include <gtest/gtest.h>

#include <cstring>

#include "Platform/Graphics/KDirect3D9.h"
#include "Platform/Graphics/KDirect3D9Test.h"
#include "WindowTestSupport.h"

namespace d3d9device {

// Returns the reference count without changing it: AddRef raises the count by one and Release
// lowers it again and returns what is left, so a result of 2 means two references were held before
// the call. The object must not be null.
inline K_ULONG Count(K_IUnknown* object) {
  object->AddRef();
  return object->Release();
}

// Each test gets a fresh window system from WindowFixture, and a reset Direct3D 9 layer on the
// Fixed profile with one band thread. It also gets a popup window of windowWidth by windowHeight.
// d3d and device are made on demand by MakeDevice or MakeExDevice and released in TearDown.
// TearDown then compares the live-object count with the one SetUp recorded.
class DeviceTest : public windowtest::WindowFixture {
 protected:
  // The window size used when a suite takes the default constructor.
  static constexpr K_UINT kWidth = 32;
  static constexpr K_UINT kHeight = 24;

  DeviceTest() = default;
  // A suite of another window size.
  DeviceTest(K_UINT width, K_UINT height) : windowWidth(width), windowHeight(height) {}

  // The window system comes up first so that Create can make the window. The layer is reset before
  // the profile and thread count are set, so no setting from an earlier test carries over.
  // liveAtStart is read last, so it is the baseline the test's own Direct3D objects are measured
  // against.
  void SetUp() override {
    WindowFixture::SetUp();
    K_TestD3D9Reset();
    K_TestD3D9SetProfile(K_D3D9Profile::Fixed);
    K_TestD3D9SetBandThreads(1);
    window = Create(K_WS_POPUP, 0, 0, 0, static_cast<int>(windowWidth), static_cast<int>(windowHeight));
    ASSERT_NE(nullptr, window);
    liveAtStart = K_TestD3D9GetLiveObjectCount();
  }
  void TearDown() override {
    // The device goes first because it holds a reference on its Direct3D object. Each Release must
    // return 0, so the test may keep no other reference. A test that releases either object itself
    // must set the pointer to nullptr so that it is not released twice.
    if (device != nullptr) {
      EXPECT_EQ(0u, device->Release());
    }
    if (d3d != nullptr) {
      EXPECT_EQ(0u, d3d->Release());
    }
    EXPECT_EQ(liveAtStart, K_TestD3D9GetLiveObjectCount());  // none left by this test
    // A second reset, after the count check, so that refusals, caps or failures a test installed
    // cannot reach the next one.
    K_TestD3D9Reset();
    WindowFixture::TearDown();
  }

  // Uses the fixture's window size. The overload below fills the parameters for a windowed device
  // in the fixture window: one back buffer, copied on present, shown at once, and lockable so that
  // Pixel can read it.
  K_D3DPRESENT_PARAMETERS Windowed() { return Windowed(windowWidth, windowHeight); }
  K_D3DPRESENT_PARAMETERS Windowed(K_UINT width, K_UINT height, K_D3DFORMAT format = K_D3DFMT_X8R8G8B8) {
    K_D3DPRESENT_PARAMETERS p{};
    p.BackBufferWidth = width;
    p.BackBufferHeight = height;
    p.BackBufferFormat = format;
    p.BackBufferCount = 1;
    p.SwapEffect = K_D3DSWAPEFFECT_COPY;
    p.hDeviceWindow = window;
    p.Windowed = K_TRUE;
    p.Flags = K_D3DPRESENTFLAG_LOCKABLE_BACKBUFFER;
    p.PresentationInterval = K_D3DPRESENT_INTERVAL_IMMEDIATE;
    return p;
  }

  void MakeDevice(K_D3DPRESENT_PARAMETERS p) {
    // Reuses a Direct3D object that already exists, such as the one D3D9Test::SetUp makes, and
    // creates one only when d3d is null. An ASSERT failure here returns from this helper only; the
    // calling test goes on running.
    if (d3d == nullptr) d3d = K_Direct3DCreate9(K_D3D_SDK_VERSION);
    ASSERT_NE(nullptr, d3d);
    ASSERT_EQ(K_D3D_OK, d3d->CreateDevice(0, K_D3DDEVTYPE_HAL, window, K_D3DCREATE_SOFTWARE_VERTEXPROCESSING, &p,
                                          &device));
  }
  void MakeDevice() { MakeDevice(Windowed()); }

  // The extended object and device (profile `ex`).
  void MakeExDevice(K_D3DPRESENT_PARAMETERS p) {
    // The Ex profile must be in force before Direct3DCreate9Ex, which otherwise returns
    // D3DERR_NOTAVAILABLE. d3d must be null on entry, because it is overwritten here.
    K_TestD3D9SetProfile(K_D3D9Profile::Ex);
    K_IDirect3D9Ex* ex = nullptr;
    ASSERT_EQ(K_D3D_OK, K_Direct3DCreate9Ex(K_D3D_SDK_VERSION, &ex));
    d3d = ex;
    K_IDirect3DDevice9Ex* made = nullptr;
    // The display mode is null because a windowed device refuses one.
    ASSERT_EQ(K_D3D_OK, ex->CreateDeviceEx(0, K_D3DDEVTYPE_HAL, window, K_D3DCREATE_SOFTWARE_VERTEXPROCESSING, &p,
                                           nullptr, &made));
    device = made;
  }

  // The caller owns the returned reference and must release it. The result is null when
  // GetBackBuffer fails.
  K_IDirect3DSurface9* BackBuffer() {
    K_IDirect3DSurface9* back = nullptr;
    EXPECT_EQ(K_D3D_OK, device->GetBackBuffer(0, 0, K_D3DBACKBUFFER_TYPE_MONO, &back));
    return back;
  }

  // The 32-bit texel (x, y) of a lockable surface.
  static K_DWORD Pixel(K_IDirect3DSurface9* surface, int x, int y) {
    // Reads a 32-bit texel at y * Pitch + x * 4, so it suits only 4-byte formats, and x and y must
    // lie inside the surface. When the lock yields no bits, it returns a fixed marker value
    // without unlocking.
    K_D3DLOCKED_RECT locked{};
    EXPECT_EQ(K_D3D_OK, surface->LockRect(&locked, nullptr, K_D3DLOCK_READONLY));
    if (locked.pBits == nullptr) return 0xDEADBEEF;
    K_DWORD value;
    // memcpy reads the four bytes whatever their alignment. For example, with a pitch of 256, the
    // texel (3, 2) starts 2 * 256 + 3 * 4 = 524 bytes in.
    std::memcpy(&value, static_cast<K_BYTE*>(locked.pBits) + y * locked.Pitch + x * 4, 4);
    surface->UnlockRect();
    return value;
  }

  // Set by the constructor. Windowed() and SetUp use it for the window and the default back
  // buffer.
  K_UINT windowWidth = kWidth;
  K_UINT windowHeight = kHeight;
  // The live-object count after SetUp, which TearDown expects to see again.
  int liveAtStart = 0;
  K_HWND window = nullptr;
  // Owned by the fixture, and released in TearDown when not null.
  K_IDirect3D9* d3d = nullptr;
  K_IDirect3DDevice9* device = nullptr;
};

}  // namespace d3d9device
