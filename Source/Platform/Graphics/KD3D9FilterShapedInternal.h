// Graphics family: what the files of the filter-shaped path share (KD3D9FilterShaped.h says which draws it takes).
// The path runs in two parts, the planner apart from its executor:
//   KD3D9FilterShapedPlan.cpp     the planner: the pixel shader decoded into steps over rows of lanes, with the
//                                 constants folded, dead work dropped and neighbouring steps fused (MakePlan)
//   KD3D9FilterShaped.cpp         the executor: the draw's triangles (the pipeline's one set-up), its rows in
//                                 spans gathered into the lanes of one run, the steps over them, the rows written
//   KD3D9FilterShapedTexels.cpp   the float copies of the sampled levels, made as the rows first read them
//   KD3D9FilterShapedKernels.cpp  the steps, texld and the target writes on SSE2 and AVX2 (KD3D9FilterShapedSteps.h),
//                                 the widest the processor runs chosen once
//   KD3D9FilterShapedPool.cpp     the threads that take a draw's rows
#pragma once

#include <emmintrin.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "Platform/Graphics/KD3D9PipelineInternal.h"
#include "Platform/Graphics/Shader/KShaderInternal.h"

namespace kd3d9::filtershaped {

using i64 = long long;
using namespace KShaderIr;

// Pixels of a row run at once: 1024 and the few lanes past a row's end that a row of two triangles' parts may
// fill, so that a 1024-pixel row's two halves of a quad still run together.
constexpr int kLanes = 1024 + 8;

// ---------------------------------------------------------------------------------------------------------------
// Samplers: the general path's SampleLevel for one level of a 2D texture, over a float copy of the level.

struct Sampler {
  bool usable = false;  // false: the sampler reads 0, 0, 0, 1
  bool point = false;
  bool bytes = false;   // texels are byte / 255: finite and never negative
  K_DWORD addressU = 0, addressV = 0;
  alignas(16) float border[4] = {};
  K_D3D9SurfaceView level{};
  float* planes = nullptr;  // every texel of the level as four planes, R, G, B, A, each row after row
  // The level stays as it is through the draw and only one texld reads it, once per pixel: a run of texels one to a
  // lane goes from the level straight into the lanes, the float copy skipped (see CopyStepped).
  bool direct = false;
  bool clamped = false;  // CLAMP both ways: the four-lane path's case (other modes: blocks inside the level)
  // Each row's copy into the planes, made before the draw when the level is also the target or several texlds
  // read it, else by the first read of the row: kRowNone, kRowBusy (being made by another thread), kRowTame
  // (every texel finite, none -0, none past the largest half float: bytes always, 16-bit floats when they are;
  // see TexelRun) or kRowWild.
  mutable std::unique_ptr<std::atomic<std::uint8_t>[]> rows;
};

enum : std::uint8_t { kRowNone, kRowBusy, kRowTame, kRowWild };

// KD3D9FilterShapedTexels.cpp. Texels x0 .. x0 + n - 1 of row y of the level, as the general path's ReadTexel reads
// them, into out[c][0 .. n - 1] for each channel c whose out[c] is not null: 32-bit ARGB by byte / 255 (rounded as
// the scalar division), 16-bit floats by the codec, other formats through it. Returns whether every texel read is
// tame (see Sampler::rows; of a 16-bit float texel, the channels converted alone count).
bool ConvertTexels(const K_D3D9SurfaceView& v, K_UINT y, K_UINT x0, K_UINT n, float* const out[4]);
// Rows y0 .. y1 - 1 of the level into the four planes. Returns whether every texel is tame.
bool ConvertRows(const Sampler& s, K_UINT y0, K_UINT y1);
// The float copy of sampler i's level, `floats` long, kept by the drawing thread from one draw to the next so that a
// draw neither allocates nor touches fresh pages.
float* TexelStore(int sampler, std::size_t floats);
// Every 16-bit float's value, as the codec reads it.
struct HalfTable {
  float Of[65536];
  HalfTable();
};
const HalfTable& Halves();
// True converts 32-bit ARGB texels on SSE2 alone (tests run both), false restores the start-up choice.
void UnitsOfBytesSse2Only(bool only);

// Row y's copy, made now unless it is made (or being made by another thread, which is then waited for).
inline std::uint8_t NeedRow(const Sampler& s, std::size_t y) {
  std::atomic<std::uint8_t>& state = s.rows[y];
  std::uint8_t now = state.load(std::memory_order_acquire);
  if (now >= kRowTame) return now;
  if (now == kRowNone && state.compare_exchange_strong(now, kRowBusy, std::memory_order_acquire)) {
    now = ConvertRows(s, K_UINT(y), K_UINT(y) + 1) ? kRowTame : kRowWild;
    state.store(now, std::memory_order_release);
    return now;
  }
  while ((now = state.load(std::memory_order_acquire)) < kRowTame) std::this_thread::yield();
  return now;
}

// ---------------------------------------------------------------------------------------------------------------
// The program, decoded into steps over rows (KD3D9FilterShapedPlan.cpp).

struct Source {
  int reg = -1;                   // lane register, or -1: the constant below
  alignas(32) float splat[4][8];  // each component of the constant (swizzle and modifier applied) eight times
  std::uint8_t swizzle[4];
  std::uint8_t modifier = kModifierNone;
};

struct Step {
  std::uint16_t opcode;
  std::uint8_t mask, saturate;
  int dst;
  int sourceCount;
  Source src[3];
  int sampler;
  bool byBlocks;  // a component reads one of the destination's that the step writes before it
  // Operations that follow on the result with a constant (add, sub, mul, min, max of the destination and a
  // constant, into the same components), applied before the result is stored: the clamps of a filter tap's
  // coordinate, for one.
  struct Tail {
    std::uint16_t opcode;
    std::uint8_t saturate;
    alignas(32) float splat[4][8];
  } tails[3];
  int tailCount;
  // kFloorPair: `frc aux, x` then `sub x, x, aux` (x the destination), run as one pass; auxDead: no later step
  // reads what the frc wrote, which is then not stored.
  int aux;
  bool auxDead;
  // kPairStep: the two operations, (src0 pair[0] src1) pair[1] src2.
  std::uint16_t pair[2];
};

// The step of a frc followed by the subtraction that floors its source (x - frc(x)), the programs' floor.
constexpr std::uint16_t kFloorPair = 0xFFF0;
// Two sums, differences or products in one pass (see FeedsOnly).
constexpr std::uint16_t kPairStep = 0xFFF1;
// cmp with its condition negated: the second source where the condition is at most 0, else the third.
constexpr std::uint16_t kCmpNegated = 0xFFF2;

struct Plan {
  std::vector<Step> steps;
  // Registers read before any step writes them (the executor starts them at 0), and the input components
  // read at all, by register and component.
  std::vector<std::pair<int, int>> zeroRows;
  bool inputRead[kShaderPixelInputs][4] = {};
  int inputSlots[kShaderPixelInputs];  // attribute offset of each input slot in a vertex (-1: not an input)
  int colour = kOutputBase;  // the register written to the target: oC0, or the one a closing `mov oC0` copies
  Sampler samplers[K_D3D9_PIPELINE_SAMPLERS];
  // The input components read (4 slot + component), in order, for SetInputs.
  int reads[4 * kShaderPixelInputs];
  int readCount = 0;
  // The coordinate components (4 slot + component, or -1) of the first point-sampled texld whose coordinates are
  // an unmodified input, and the sampled level's size along each: triangles prove their steps once (SetUp).
  int stepAttribute[2] = {-1, -1};
  K_UINT stepSize[2] = {0, 0};
  // That texld's index in the steps when no other step reads those input components: a span whose texels it
  // takes by a proven step then leaves them out of its inputs. -1: none.
  int coordinatesOnly = -1;
};

// The program as steps, or false when it is not of the shape this path runs.
bool MakePlan(const K_D3D9PipelineState& state, Plan* plan);

// ---------------------------------------------------------------------------------------------------------------
// Running the steps over a chunk of a row: registers hold kLanes lanes per component, as the executor's do
// (KD3D9FilterShapedKernels.cpp).

struct Machine {
  alignas(32) float reg[kLaneRegisters][4][kLanes];
  alignas(32) float scratch[3][4][kLanes];
};

struct TexelRun;

// The arithmetic steps, texel runs and target writes of the widest kernels the processor runs (tests may narrow them
// to SSE2; K_D3D9SetFilterShapedSse2Only).
struct Kernels {
  void (*arithmetic)(Machine&, const Step&, int);
  void (*sampleRun)(const TexelRun&, const Sampler&, int, float*, bool);
  void (*pair)(Machine&, const Step&, int);
  void (*writeBytes)(const float* const c[4], K_BYTE* p, int n, bool opaque);
  int (*writeHalves)(const float* const c[4], K_BYTE* row, int n, bool blend);  // null: WriteRow's own blocks
};
extern std::atomic<const Kernels*> gKernels;

// The components a step writes and their rows.
struct Written {
  float (*to)[kLanes];
  int components[4];
  int count;
  Written(Machine& m, const Step& s) : to(m.reg[s.dst]), count(0) {
    for (int c = 0; c < 4; ++c)
      if (s.mask & (1u << c)) components[count++] = c;
  }
};

// A texld over lanes from .. to - 1 (whole blocks of four; the coordinate rows read through `to` lanes).
void SampleLanes(Machine& m, const Plan& plan, const Step& s, int from, int to);

// ---------------------------------------------------------------------------------------------------------------
// Threads (KD3D9FilterShapedPool.cpp).

// The threads for a draw of this many pixels (bounding boxes).
int ThreadCount(i64 pixels);
// Runs job(0) .. job(count - 1) on `threads` threads.
void Parallel(int count, int threads, const std::function<void(int)>& job);

}  // namespace kd3d9::filtershaped
