// Graphics family: interpolation along a row for the row kernels (rules in KD3D9RowInputs.h). Four doubles at a
// time on AVX2, two on SSE2: the same multiplication, addition and rounding to float per lane (no fused
// multiply-add), so the floats are the same.
#include "Platform/Graphics/KD3D9RowInputs.h"

#include <immintrin.h>

#include <atomic>

namespace {

void InterpolateSse2(double base, double slope, const double* dx, float* out, int n) {
  const __m128d b = _mm_set1_pd(base), k = _mm_set1_pd(slope);
  for (int l = 0; l < n; l += 4) {
    const __m128 lo = _mm_cvtpd_ps(_mm_add_pd(b, _mm_mul_pd(k, _mm_loadu_pd(dx + l))));
    const __m128 hi = _mm_cvtpd_ps(_mm_add_pd(b, _mm_mul_pd(k, _mm_loadu_pd(dx + l + 2))));
    _mm_storeu_ps(out + l, _mm_movelh_ps(lo, hi));
  }
}

#include "Platform/Graphics/KAvx2Begin.h"
void InterpolateAvx2(double base, double slope, const double* dx, float* out, int n) {
  const __m256d b = _mm256_set1_pd(base), k = _mm256_set1_pd(slope);
  for (int l = 0; l < n; l += 4)
    _mm_storeu_ps(out + l, _mm256_cvtpd_ps(_mm256_add_pd(b, _mm256_mul_pd(k, _mm256_loadu_pd(dx + l)))));
}
#include "Platform/Graphics/KAvx2End.h"

bool HasAvx2() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
}
const bool kAvx2 = HasAvx2();
std::atomic<bool> gSse2Only{false};

}  // namespace

bool K_D3D9RowWide() { return kAvx2 && !gSse2Only.load(std::memory_order_relaxed); }

void K_D3D9SetRowSse2Only(bool only) { gSse2Only.store(only); }

void K_D3D9InterpolateRow(double base, double slope, const double* dx, float* out, int n) {
  if (K_D3D9RowWide()) return InterpolateAvx2(base, slope, dx, out, n);
  InterpolateSse2(base, slope, dx, out, n);
}
