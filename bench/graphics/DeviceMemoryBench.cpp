// Large device resources on memory mapped on their own with large pages (the device's default) against the same
// resources from the C heap (its plain form, K_TestD3D9SetLargePages(false)), made in turns in one process on the
// layer's device (profile shaders, headless window):
//   - the lookup volume as graphics start-up makes it: a 128x128x128 X8R8G8B8 system-memory volume (8 MB) filled with
//     the engine's texels, uploaded into a default-pool volume of the same size, both released;
//   - a 1024x1024 A8R8G8B8 managed texture (4 MB), a whole-screen-sized resource, written whole and released.
// Resources under 2 MB (sprites) take heap memory on both sides and are not timed here.
// glibc's threshold for mapping large blocks is fixed at its start value, so that every large block on both sides is
// fresh memory, as at start-up (left to itself, the heap keeps a freed block's pages for the next block). Before
// timing, each case's written resource is compared byte for byte between the two sides. Items are bytes made.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

#include "../BenchTurns.h"
#include "Library/Main/KvGraphicsBuiltInShaders.h"
#include "Platform/Graphics/KDirect3D9.h"
#include "Platform/Graphics/KDirect3D9Test.h"
#include "Platform/Window/KWindow.h"
#include "Platform/Window/KWindowTest.h"

namespace {

constexpr K_UINT kSide = kMaxBrightnessVolumeSide;
constexpr K_UINT kTextureSide = 1024;

K_LRESULT PlainProc(K_HWND window, K_UINT message, K_WPARAM w, K_LPARAM l) {
  return K_DefWindowProcA(window, message, w, l);
}

// A device on a headless window.
struct DeviceScene {
  K_HWND window = nullptr;
  K_IDirect3D9* d3d = nullptr;
  K_IDirect3DDevice9* device = nullptr;

  DeviceScene() {
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    KWindowTest_Reset("headless");
    K_TestD3D9SetProfile(K_D3D9Profile::Shaders);
    K_WNDCLASSEXA wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = PlainProc;
    wc.lpszClassName = "DeviceMemoryBench";
    K_RegisterClassExA(&wc);
    window = K_CreateWindowExA(0, "DeviceMemoryBench", "", K_WS_POPUP, 0, 0, 64, 64, nullptr, nullptr, nullptr,
                               nullptr);
    d3d = K_Direct3DCreate9(K_D3D_SDK_VERSION);
    if (window == nullptr || d3d == nullptr) return;
    K_D3DPRESENT_PARAMETERS p{};
    p.BackBufferWidth = 64;
    p.BackBufferHeight = 64;
    p.BackBufferFormat = K_D3DFMT_X8R8G8B8;
    p.BackBufferCount = 1;
    p.SwapEffect = K_D3DSWAPEFFECT_COPY;
    p.hDeviceWindow = window;
    p.Windowed = K_TRUE;
    if (d3d->CreateDevice(0, K_D3DDEVTYPE_HAL, window, K_D3DCREATE_SOFTWARE_VERTEXPROCESSING, &p, &device) != K_D3D_OK)
      device = nullptr;
  }
  ~DeviceScene() {
    if (device != nullptr) device->Release();
    if (d3d != nullptr) d3d->Release();
    if (window != nullptr) K_DestroyWindow(window);
    K_TestD3D9Reset();
    KWindowTest_Reset("headless");
  }
};

// The system-memory volume filled with the lookup texels; `keep` receives its bytes when given. NULL on failure.
K_IDirect3DVolumeTexture9* FilledVolume(K_IDirect3DDevice9* device, std::vector<std::uint8_t>* keep) {
  K_IDirect3DVolumeTexture9* source = nullptr;
  if (device->CreateVolumeTexture(kSide, kSide, kSide, 1, 0, K_D3DFMT_X8R8G8B8, K_D3DPOOL_SYSTEMMEM, &source,
                                  nullptr) != K_D3D_OK)
    return nullptr;
  K_D3DLOCKED_BOX box{};
  if (source->LockBox(0, &box, nullptr, 0) != K_D3D_OK) {
    source->Release();
    return nullptr;
  }
  auto* bits = static_cast<std::uint8_t*>(box.pBits);
  FillMaxBrightnessVolume(bits, box.RowPitch, box.SlicePitch);
  if (keep != nullptr) {
    keep->clear();
    for (K_UINT s = 0; s < kSide; ++s)
      for (K_UINT r = 0; r < kSide; ++r) {
        const std::uint8_t* row = bits + s * box.SlicePitch + r * box.RowPitch;
        keep->insert(keep->end(), row, row + 4 * kSide);
      }
  }
  source->UnlockBox(0);
  return source;
}

// The lookup volume made as start-up makes it; false on failure.
bool MakeLookupVolume(K_IDirect3DDevice9* device, std::vector<std::uint8_t>* keep) {
  K_IDirect3DVolumeTexture9* volume = nullptr;
  if (device->CreateVolumeTexture(kSide, kSide, kSide, 1, 0, K_D3DFMT_X8R8G8B8, K_D3DPOOL_DEFAULT, &volume,
                                  nullptr) != K_D3D_OK)
    return false;
  K_IDirect3DVolumeTexture9* source = FilledVolume(device, keep);
  const bool uploaded = source != nullptr && device->UpdateTexture(source, volume) == K_D3D_OK;
  if (source != nullptr) source->Release();
  volume->Release();
  return uploaded;
}

// A managed texture written whole; false on failure.
bool MakeWrittenTexture(K_IDirect3DDevice9* device, std::vector<std::uint8_t>* keep) {
  K_IDirect3DTexture9* texture = nullptr;
  if (device->CreateTexture(kTextureSide, kTextureSide, 1, 0, K_D3DFMT_A8R8G8B8, K_D3DPOOL_MANAGED, &texture,
                            nullptr) != K_D3D_OK)
    return false;
  K_D3DLOCKED_RECT rect{};
  const bool locked = texture->LockRect(0, &rect, nullptr, 0) == K_D3D_OK;
  if (locked) {
    auto* bits = static_cast<std::uint8_t*>(rect.pBits);
    if (keep != nullptr) keep->clear();
    for (K_UINT y = 0; y < kTextureSide; ++y) {
      auto* row = reinterpret_cast<std::uint32_t*>(bits + y * rect.Pitch);
      for (K_UINT x = 0; x < kTextureSide; ++x) row[x] = 0xFF000000u | ((x * 0x10203u) ^ (y * 0x30201u));
      if (keep != nullptr) keep->insert(keep->end(), bits + y * rect.Pitch, bits + y * rect.Pitch + 4 * kTextureSide);
    }
    texture->UnlockRect(0);
  }
  texture->Release();
  return locked;
}

void RunCase(benchmark::State& state, bool (*make)(K_IDirect3DDevice9*, std::vector<std::uint8_t>*), double bytes) {
  DeviceScene scene;
  if (scene.device == nullptr) {
    state.SkipWithError("no device");
    return;
  }
  std::vector<std::uint8_t> large, heap;
  K_TestD3D9SetLargePages(true);
  const bool madeLarge = make(scene.device, &large);
  K_TestD3D9SetLargePages(false);
  const bool madeHeap = make(scene.device, &heap);
  if (!madeLarge || !madeHeap || large != heap) {
    state.SkipWithError("the two sides' resources differ or could not be made");
    return;
  }
  bool failed = false;
  benchturns::TakeTurns(
      state, bytes,
      [&] {
        K_TestD3D9SetLargePages(true);
        failed |= !make(scene.device, nullptr);
      },
      [&] {
        K_TestD3D9SetLargePages(false);
        failed |= !make(scene.device, nullptr);
      });
  if (failed) state.SkipWithError("a resource could not be made while timing");
}

void BM_LookupVolumeOnLargePagesAgainstHeap(benchmark::State& state) {
  RunCase(state, MakeLookupVolume, 2.0 * 4 * kSide * kSide * kSide);
}
BENCHMARK(BM_LookupVolumeOnLargePagesAgainstHeap)->UseManualTime();

void BM_ScreenSizedTextureOnLargePagesAgainstHeap(benchmark::State& state) {
  RunCase(state, MakeWrittenTexture, 4.0 * kTextureSide * kTextureSide);
}
BENCHMARK(BM_ScreenSizedTextureOnLargePagesAgainstHeap)->UseManualTime();

}  // namespace
