// A full-screen swap chain and the display mode: the device sets the mode of its back buffer (the layer's screen
// takes it, the desktop keeps its own), reports it through GetDisplayMode, and gives the desktop its mode back when it
// resets to a window or goes. A windowed device leaves the mode alone.
#include <vector>

#include "D3D9DeviceFixture.h"

using namespace d3d9device;

namespace {

using FullScreenTest = DeviceTest;

constexpr K_UINT kDesktopWidth = 1920, kDesktopHeight = 1080;  // the headless desktop, 32 bits

// The layer's screen: width, height and bits.
std::vector<K_DWORD> ScreenMode() {
  K_DEVMODEA mode{};
  if (K_EnumDisplaySettingsA(nullptr, K_ENUM_CURRENT_SETTINGS, &mode) == 0) return {};
  return {mode.dmPelsWidth, mode.dmPelsHeight, mode.dmBitsPerPel};
}

const std::vector<K_DWORD> kDesktop{kDesktopWidth, kDesktopHeight, 32};

struct ModeCase {
  const char* name;
  K_UINT width, height;
  K_D3DFORMAT format;
  K_DWORD bits;
  K_D3DFORMAT reported;  // GetDisplayMode's format: the adapter offers its 16-bit modes as R5G6B5
};

const ModeCase kModes[] = {
    {"640x480 R5G6B5", 640, 480, K_D3DFMT_R5G6B5, 16, K_D3DFMT_R5G6B5},
    {"800x600 X8R8G8B8", 800, 600, K_D3DFMT_X8R8G8B8, 32, K_D3DFMT_X8R8G8B8},
    {"1024x768 X1R5G5B5", 1024, 768, K_D3DFMT_X1R5G5B5, 16, K_D3DFMT_R5G6B5},
};

K_D3DPRESENT_PARAMETERS FullScreen(K_D3DPRESENT_PARAMETERS p, const ModeCase& mode) {
  p.Windowed = K_FALSE;
  p.BackBufferWidth = mode.width;
  p.BackBufferHeight = mode.height;
  p.BackBufferFormat = mode.format;
  return p;
}

TEST_F(FullScreenTest, AFullScreenDeviceSetsItsModeUntilItGoes) {
  for (const ModeCase& mode : kModes) {
    SCOPED_TRACE(mode.name);
    MakeDevice(FullScreen(Windowed(), mode));
    ASSERT_NE(nullptr, device);
    EXPECT_EQ((std::vector<K_DWORD>{mode.width, mode.height, mode.bits}), ScreenMode());
    K_D3DDISPLAYMODE shown{};
    ASSERT_EQ(K_D3D_OK, device->GetDisplayMode(0, &shown));
    EXPECT_EQ(mode.width, shown.Width);
    EXPECT_EQ(mode.height, shown.Height);
    EXPECT_EQ(mode.reported, shown.Format);
    // The swap chain counts on the device: the mode stays until the last reference goes.
    K_IDirect3DSwapChain9* chain = nullptr;
    ASSERT_EQ(K_D3D_OK, device->GetSwapChain(0, &chain));
    EXPECT_EQ(1u, device->Release());
    device = nullptr;
    EXPECT_EQ((std::vector<K_DWORD>{mode.width, mode.height, mode.bits}), ScreenMode());
    EXPECT_EQ(0u, chain->Release());
    EXPECT_EQ(kDesktop, ScreenMode()) << "the desktop has its mode back";
  }
}

TEST_F(FullScreenTest, AWindowedDeviceLeavesTheModeAlone) {
  K_DEVMODEA mode{};
  mode.dmSize = sizeof mode;
  mode.dmPelsWidth = 800;
  mode.dmPelsHeight = 600;
  mode.dmBitsPerPel = 16;
  mode.dmFields = K_DM_PELSWIDTH | K_DM_PELSHEIGHT | K_DM_BITSPERPEL;
  ASSERT_EQ(K_DISP_CHANGE_SUCCESSFUL, K_ChangeDisplaySettingsA(&mode, K_CDS_FULLSCREEN));
  MakeDevice();
  EXPECT_EQ((std::vector<K_DWORD>{800, 600, 16}), ScreenMode());
  EXPECT_EQ(0u, device->Release());
  device = nullptr;
  EXPECT_EQ((std::vector<K_DWORD>{800, 600, 16}), ScreenMode()) << "a mode the program set is not the device's";
  K_ChangeDisplaySettingsA(nullptr, 0);
}

// Reset between a window and full screen: each full-screen reset sets its mode, a windowed one gives the desktop its
// mode back, and a refused reset changes nothing.
TEST_F(FullScreenTest, ResetSetsAndGivesBackTheMode) {
  MakeDevice();
  struct Step {
    const char* name;
    bool windowed;
    const ModeCase* mode;
    K_HRESULT result;
    std::vector<K_DWORD> screen;
  };
  const ModeCase unlisted{"640x400 X8R8G8B8", 640, 400, K_D3DFMT_X8R8G8B8, 32, K_D3DFMT_X8R8G8B8};
  const Step steps[] = {
      {"window to full screen", false, &kModes[0], K_D3D_OK, {640, 480, 16}},
      {"full screen to another mode", false, &kModes[1], K_D3D_OK, {800, 600, 32}},
      {"a refused mode", false, &unlisted, K_D3DERR_INVALIDCALL, {800, 600, 32}},
      {"full screen to a window", true, nullptr, K_D3D_OK, kDesktop},
      {"a window again", true, nullptr, K_D3D_OK, kDesktop},
      {"back to full screen", false, &kModes[2], K_D3D_OK, {1024, 768, 16}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    K_D3DPRESENT_PARAMETERS p = step.windowed ? Windowed() : FullScreen(Windowed(), *step.mode);
    EXPECT_EQ(step.result, device->Reset(&p));
    EXPECT_EQ(step.screen, ScreenMode());
  }
  EXPECT_EQ(0u, device->Release());
  device = nullptr;
  EXPECT_EQ(kDesktop, ScreenMode());
}

// Two devices: the mode is the last full-screen one's, and one that no longer holds it gives nothing back.
TEST_F(FullScreenTest, OnlyTheDeviceHoldingTheModeGivesItBack) {
  MakeDevice(FullScreen(Windowed(), kModes[0]));
  K_IDirect3DDevice9* second = nullptr;
  K_D3DPRESENT_PARAMETERS p = FullScreen(Windowed(), kModes[1]);
  ASSERT_EQ(K_D3D_OK, d3d->CreateDevice(0, K_D3DDEVTYPE_HAL, window, K_D3DCREATE_SOFTWARE_VERTEXPROCESSING, &p,
                                        &second));
  EXPECT_EQ((std::vector<K_DWORD>{800, 600, 32}), ScreenMode());
  EXPECT_EQ(0u, device->Release());
  device = nullptr;
  EXPECT_EQ((std::vector<K_DWORD>{800, 600, 32}), ScreenMode());
  EXPECT_EQ(0u, second->Release());
  EXPECT_EQ(kDesktop, ScreenMode());
}

}  // namespace
