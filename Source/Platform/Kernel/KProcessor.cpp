// The processor-feature probe (KConcurrency.h) and IsProcessorFeaturePresent, which answers the engine from it.
// The processor is asked once; a test may force the baseline (SSE2) so that every kernel takes its narrow form.
#include <atomic>

#include "Platform/Kernel/KConcurrency.h"
#include "Platform/Kernel/KKernel.h"
#include "Platform/Kernel/KKernelTest.h"

namespace {

std::atomic<bool> gForceBaseline{false};

bool ProcessorHasAvx2() {
#if defined(__x86_64__) || defined(__i386__)
  // Also true only when the system saves the AVX registers on a switch of threads.
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") != 0;
#else
  return false;
#endif
}

}  // namespace

bool KProcessorHasAvx2() {
  static const bool avx2 = ProcessorHasAvx2();
  return avx2 && !gForceBaseline.load(std::memory_order_relaxed);
}

K_BOOL K_IsProcessorFeaturePresent(K_DWORD feature) {
  if (feature == K_PF_AVX2_INSTRUCTIONS_AVAILABLE) return KProcessorHasAvx2() ? K_TRUE : K_FALSE;
  return K_FALSE;
}

void K_TestForceBaselineProcessor(bool force) { gForceBaseline.store(force); }
