// Graphics family: the pipeline's band threads: how a draw is split into bands of rows, drawn by the calling thread
// and helpers of the layer's parallel-for (KConcurrency.h), each band claimed by whichever thread asks first.
#include <algorithm>
#include <atomic>
#include <functional>

#include "Platform/Graphics/KD3D9PipelineDraw.h"
#include "Platform/Kernel/KConcurrency.h"

namespace kd3d9 {
namespace {

std::atomic<K_UINT> gThreads{0};

}  // namespace

// Rows of a draw's primitives [top, bottom] and its pixels (bounding boxes). Small draws cost more to hand over
// than to draw: they stay on the calling thread. Larger ones are cut into blocks of rows, one band each (at most
// kMaxBands), with helpers in proportion to the pixels.
BandSplit SplitDraw(int top, int bottom, i64 pixels) {
  constexpr i64 kThreadPixels = 16384;  // pixels worth waking one helper for
  constexpr int kMaxBands = 64;
  K_UINT threads = gThreads.load();
  if (threads == 1 || bottom < top) return {1, 0};
  int blocks = bottom / kBandRows - top / kBandRows + 1;
  if (threads == 0) {
    const int helpers = KParallelHelpersFor(pixels, kThreadPixels);
    if (helpers == 0 || blocks < 2) return {1, 0};
    return {std::min(blocks, kMaxBands), helpers};
  }
  // A count asked for: that many threads, each with a band at least.
  int helpers = int(std::min<K_UINT>(threads, 32)) - 1;
  return {std::max(std::min(blocks, kMaxBands), helpers + 1), helpers};
}

void RunBands(const BandSplit& split, const std::function<void(int)>& job) {
  KParallelFor(split.bands, split.helpers, job);
}

}  // namespace kd3d9

using namespace kd3d9;

void K_D3D9SetPipelineThreads(K_UINT count) { gThreads.store(count); }
K_UINT K_D3D9GetPipelineThreads() { return gThreads.load(); }
