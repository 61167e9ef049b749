// The DIB blits onto a window's picture at the game's sizes, each beside a plain copy of the destination's
// bytes measured in the same run: StretchDIBits of a 640x480 16-bit picture to 1280x960 should stay within 6
// times that copy, SetDIBitsToDevice of a 640x480 32-bit picture within 2 times.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "Platform/Gdi/KGdiWindow.h"
#include "Platform/Window/KWindow.h"
#include "Platform/Window/KWindowTest.h"

namespace {

K_LRESULT BenchProc(K_HWND w, K_UINT m, K_WPARAM wp, K_LPARAM lp) { return K_DefWindowProcA(w, m, wp, lp); }

// A headless window with a client of the given size.
K_HWND MakeWindow(int width, int height) {
  // The headless reset and the class registration run only on the first call; later calls only
  // create another window of the class.
  static bool ready = false;
  if (!ready) {
    KWindowTest_Reset("headless");
    K_WNDCLASSEXA wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = BenchProc;
    wc.lpszClassName = "BenchClass";
    K_RegisterClassExA(&wc);
    ready = true;
  }
  return K_CreateWindowExA(0, "BenchClass", "", K_WS_POPUP, 0, 0, width, height, nullptr, nullptr, nullptr, nullptr);
}

struct Dib {
  K_BITMAPINFOHEADER header{};
  std::vector<std::uint8_t> bits;
  const K_BITMAPINFO* Info() const { return reinterpret_cast<const K_BITMAPINFO*>(&header); }
};

Dib MakeDib(int width, int height, int bitCount) {
  Dib d;
  d.header.biSize = 40;
  d.header.biWidth = width;
  // A negative height makes the rows top-down, so row 0 of bits is the picture's top row.
  d.header.biHeight = -height;
  d.header.biPlanes = 1;
  d.header.biBitCount = static_cast<K_WORD>(bitCount);
  // Each row is rounded up to a multiple of 4 bytes: 640 pixels at 16 bits give 1280 bytes,
  // already aligned, while 3 pixels at 16 bits give 6, rounded up to 8.
  std::size_t stride = (static_cast<std::size_t>(width) * bitCount / 8 + 3) / 4 * 4;
  d.bits.resize(stride * static_cast<std::size_t>(height));
  // A fixed fill that varies from byte to byte, so every run blits the same picture and it is not
  // a constant colour.
  for (std::size_t i = 0; i < d.bits.size(); ++i) d.bits[i] = static_cast<std::uint8_t>(i * 131 + 7);
  return d;
}

// Copies width*height*4 bytes, the size of a 32-bit destination. DoNotOptimize and ClobberMemory
// keep the compiler from dropping the copy, and items count pixels so the rate lines up with the
// blits'.
void CopyDestinationBytes(benchmark::State& state, int width, int height) {
  std::size_t bytes = static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4;
  std::vector<std::uint8_t> from(bytes, 1), to(bytes);
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), bytes);
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * width * height);
}

void BM_Memcpy_1280x960x32(benchmark::State& state) { CopyDestinationBytes(state, 1280, 960); }
void BM_Memcpy_640x480x32(benchmark::State& state) { CopyDestinationBytes(state, 640, 480); }

void BM_StretchDIBits_640x480x16_To_1280x960(benchmark::State& state) {
  // The client is twice the picture's size on each axis, so the blit below doubles it: 640x480 to
  // 1280x960.
  K_HWND w = MakeWindow(1280, 960);
  Dib d = MakeDib(640, 480, 16);
  K_HDC dc = K_GetDC(w);
  for (auto _ : state) {
    int rows = K_StretchDIBits(dc, 0, 0, 1280, 960, 0, 0, 640, 480, d.bits.data(), d.Info(), K_DIB_RGB_COLORS,
                               K_SRCCOPY);
    benchmark::DoNotOptimize(rows);
  }
  // Items are destination pixels, 1280*960 = 1,228,800 a call, the same count as the 1280x960
  // copy.
  state.SetItemsProcessed(state.iterations() * 1280 * 960);
  K_ReleaseDC(w, dc);
  K_DestroyWindow(w);
}

void BM_SetDIBitsToDevice_640x480x32(benchmark::State& state) {
  K_HWND w = MakeWindow(640, 480);
  Dib d = MakeDib(640, 480, 32);
  K_HDC dc = K_GetDC(w);
  for (auto _ : state) {
    int rows = K_SetDIBitsToDevice(dc, 0, 0, 640, 480, 0, 0, 0, 480, d.bits.data(), d.Info(), K_DIB_RGB_COLORS);
    benchmark::DoNotOptimize(rows);
  }
  state.SetItemsProcessed(state.iterations() * 640 * 480);
  K_ReleaseDC(w, dc);
  K_DestroyWindow(w);
}

// Each copy is registered just before the blit it is compared with, and all four are timed in
// wall-clock time.
BENCHMARK(BM_Memcpy_1280x960x32)->UseRealTime();
BENCHMARK(BM_StretchDIBits_640x480x16_To_1280x960)->UseRealTime();
BENCHMARK(BM_Memcpy_640x480x32)->UseRealTime();
BENCHMARK(BM_SetDIBitsToDevice_640x480x32)->UseRealTime();

}  // namespace
