// The pixel copier on a 1024x1024 X8R8G8B8 picture to R5G6B5 and back, beside plain per-pixel loops that compute
// the same values. Each case checks that both outputs are equal before it times anything.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "Library/Main/KvPixelCopy.h"
#include "Library/Main/KvPixelFormat.h"

namespace {

constexpr int kSide = 1024;

// Every buffer is packed with no row padding, so each row pitch is kSide times the bytes per
// pixel. Source pixels come from a linear congruential sequence with the top byte forced to 0xFF.
struct Pictures {
  PixelFormatInfo xrgb{}, r565{};
  std::vector<std::uint8_t> source, wide, narrow;  // X8R8G8B8 input, X8R8G8B8 output, R5G6B5 output
  Pictures() : source(kSide * kSide * 4), wide(kSide * kSide * 4), narrow(kSide * kSide * 2) {
    InitXRGB8PixelFormat(&xrgb);
    InitPixelFormatFromMasks(&r565, 16, 0xF800, 0x7E0, 0x1F, 0, 0, 0, 0);
    std::uint32_t seed = 12345;
    for (std::size_t i = 0; i < source.size(); i += 4) {
      seed = seed * 1664525u + 1013904223u;
      std::uint32_t v = seed | 0xFF000000u;
      std::memcpy(&source[i], &v, 4);
    }
  }
};

// Built once on first call and shared by all four benchmarks, so their outputs overwrite the same
// narrow and wide buffers.
Pictures& Shared() {
  static Pictures pictures;
  return pictures;
}

void CopierToR565(Pictures& p, std::vector<std::uint8_t>& out) {
  K_RECT rect{0, 0, kSide, kSide};
  CopyPixelsWithConversion(out.data(), kSide * 2, &p.r565, p.source.data(), kSide * 4, &p.xrgb, nullptr, 0, nullptr,
                           0, 0, &rect, 0, 0, 0, 0, 0, 0, 0, 0);
}

// Keeps the top 5, 6 and 5 bits of red, green and blue; for example, 0xFF123456 gives 0x1000 |
// 0x1A0 | 0xA = 0x11AA.
void LoopToR565(const std::vector<std::uint8_t>& in, std::vector<std::uint8_t>& out) {
  for (int i = 0; i < kSide * kSide; ++i) {
    std::uint32_t v;
    std::memcpy(&v, &in[i * 4], 4);
    auto p = static_cast<std::uint16_t>(((v >> 8) & 0xF800) | ((v >> 5) & 0x7E0) | ((v >> 3) & 0x1F));
    std::memcpy(&out[i * 2], &p, 2);
  }
}

void CopierFromR565(Pictures& p, const std::vector<std::uint8_t>& in, std::vector<std::uint8_t>& out) {
  K_RECT rect{0, 0, kSide, kSide};
  CopyPixelsWithConversion(out.data(), kSide * 4, &p.xrgb, in.data(), kSide * 2, &p.r565, nullptr, 0, nullptr, 0, 0,
                           &rect, 0, 0, 0, 0, 0, 0, 0, 0);
}

// Shifts each field back to the top of its 8-bit channel with zero low bits and alpha 0xFF; for
// example, 0x11AA gives 0xFF103450. The copier must produce these exact bytes for the check to
// pass.
void LoopFromR565(const std::vector<std::uint8_t>& in, std::vector<std::uint8_t>& out) {
  for (int i = 0; i < kSide * kSide; ++i) {
    std::uint16_t v;
    std::memcpy(&v, &in[i * 2], 2);
    std::uint32_t p = 0xFF000000u | static_cast<std::uint32_t>(v >> 11) << 19 |
                      static_cast<std::uint32_t>((v >> 5) & 0x3F) << 10 | static_cast<std::uint32_t>(v & 0x1F) << 3;
    std::memcpy(&out[i * 4], &p, 4);
  }
}

// Compares every output byte once before timing; any difference makes the benchmark skip instead
// of timing.
bool SameResultToR565() {
  Pictures& p = Shared();
  std::vector<std::uint8_t> a(kSide * kSide * 2), b(kSide * kSide * 2);
  CopierToR565(p, a);
  LoopToR565(p.source, b);
  return a == b;
}

// Both sides widen the loop's narrow output, so only the widening step is tested here.
bool SameResultFromR565() {
  Pictures& p = Shared();
  std::vector<std::uint8_t> narrow(kSide * kSide * 2), a(kSide * kSide * 4), b(kSide * kSide * 4);
  LoopToR565(p.source, narrow);
  CopierFromR565(p, narrow, a);
  LoopFromR565(narrow, b);
  return a == b;
}

void BM_CopierXrgbToR565(benchmark::State& state) {
  // SkipWithError returns void, so returning it ends the benchmark without running the timed loop.
  if (!SameResultToR565()) return state.SkipWithError("copier and loop disagree");
  Pictures& p = Shared();
  for (auto _ : state) {
    CopierToR565(p, p.narrow);
    // Makes the stores into the shared buffer count as visible, so the conversion cannot be
    // dropped as unused.
    benchmark::ClobberMemory();
  }
  // Each iteration converts 1024 × 1024 = 1,048,576 pixels.
  state.SetItemsProcessed(state.iterations() * kSide * kSide);
}

void BM_LoopXrgbToR565(benchmark::State& state) {
  if (!SameResultToR565()) return state.SkipWithError("copier and loop disagree");
  Pictures& p = Shared();
  for (auto _ : state) {
    LoopToR565(p.source, p.narrow);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kSide * kSide);
}

void BM_CopierR565ToXrgb(benchmark::State& state) {
  if (!SameResultFromR565()) return state.SkipWithError("copier and loop disagree");
  Pictures& p = Shared();
  // Fills the narrow input before timing, so the copier and the loop widen the same data.
  LoopToR565(p.source, p.narrow);
  for (auto _ : state) {
    CopierFromR565(p, p.narrow, p.wide);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kSide * kSide);
}

void BM_LoopR565ToXrgb(benchmark::State& state) {
  if (!SameResultFromR565()) return state.SkipWithError("copier and loop disagree");
  Pictures& p = Shared();
  LoopToR565(p.source, p.narrow);
  for (auto _ : state) {
    LoopFromR565(p.narrow, p.wide);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kSide * kSide);
}

BENCHMARK(BM_CopierXrgbToR565)->UseRealTime();
BENCHMARK(BM_LoopXrgbToR565)->UseRealTime();
BENCHMARK(BM_CopierR565ToXrgb)->UseRealTime();
BENCHMARK(BM_LoopR565ToXrgb)->UseRealTime();

}  // namespace
