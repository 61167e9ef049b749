// Graphics family: interpolation along a row for the row kernels (rules in KD3D9RowInputs.h). Four doubles at a
// time on AVX2, two on SSE2: the same multiplication, addition and rounding to float per lane (no fused
// multiply-add), so the floats are the same.
#include "Platform/Graphics/KD3D9RowInputs.h"

#include <immintrin.h>

#include "Platform/Kernel/KConcurrency.h"

namespace {

// Each of the two double vectors holds two pixels: lo holds x and x + 1, hi holds x + 2 and x + 3.
// Each lane computes base + slope * (pixel - planeX) in doubles and is rounded to float once.
// Whole blocks of four are stored, so n is covered rounded up to a multiple of four.
void InterpolateSse2(double base, double slope, int x, double planeX, float* out, int n) {
  const __m128d b = _mm_set1_pd(base), k = _mm_set1_pd(slope), from = _mm_set1_pd(planeX), four = _mm_set1_pd(4.0);
  __m128d lo = _mm_setr_pd(double(x), double(x) + 1.0), hi = _mm_setr_pd(double(x) + 2.0, double(x) + 3.0);
  for (int l = 0; l < n; l += 4, lo = _mm_add_pd(lo, four), hi = _mm_add_pd(hi, four)) {
    const __m128 a = _mm_cvtpd_ps(_mm_add_pd(b, _mm_mul_pd(k, _mm_sub_pd(lo, from))));
    const __m128 c = _mm_cvtpd_ps(_mm_add_pd(b, _mm_mul_pd(k, _mm_sub_pd(hi, from))));
    // _mm_cvtpd_ps leaves each pair of floats in the low half of its register, so movelh joins a's
    // two lanes and c's two lanes into four consecutive pixels.
    _mm_storeu_ps(out + l, _mm_movelh_ps(a, c));
  }
}

void FillSse2(float value, float* out, int n) {
  const __m128 v = _mm_set1_ps(value);
  for (int l = 0; l < n; l += 4) _mm_storeu_ps(out + l, v);
}

#include "Platform/Graphics/KAvx2Begin.h"
// One 256-bit vector carries all four pixel coordinates. For example, with x = 10, planeX = 9.5,
// base 1 and slope 2, lane 0 is 1 + 2 * 0.5 = 2.
void InterpolateAvx2(double base, double slope, int x, double planeX, float* out, int n) {
  const __m256d b = _mm256_set1_pd(base), k = _mm256_set1_pd(slope), from = _mm256_set1_pd(planeX);
  const __m256d four = _mm256_set1_pd(4.0);
  __m256d pixel = _mm256_add_pd(_mm256_set1_pd(double(x)), _mm256_setr_pd(0.0, 1.0, 2.0, 3.0));
  for (int l = 0; l < n; l += 4, pixel = _mm256_add_pd(pixel, four))
    _mm_storeu_ps(out + l, _mm256_cvtpd_ps(_mm256_add_pd(b, _mm256_mul_pd(k, _mm256_sub_pd(pixel, from)))));
}

// The loop stores eight floats at a time, then one or two stores of four cover the rest. For n =
// 13 the loop stops at l = 8, and the two stores fill lanes 8 to 15. For n = 12 only lanes 8 to 11
// are added.
void FillAvx2(float value, float* out, int n) {
  const __m256 v = _mm256_set1_ps(value);
  int l = 0;
  for (; l + 8 <= n; l += 8) _mm256_storeu_ps(out + l, v);
  if (l < n) _mm_storeu_ps(out + l, _mm256_castps256_ps128(v));
  if (l + 4 < n) _mm_storeu_ps(out + l + 4, _mm256_castps256_ps128(v));
}
#include "Platform/Graphics/KAvx2End.h"

}  // namespace

// The AVX2 form is taken only when the processor reports it, and both forms give the same floats.
void K_D3D9InterpolateRow(double base, double slope, int x, double planeX, float* out, int n) {
  if (KProcessorHasAvx2()) return InterpolateAvx2(base, slope, x, planeX, out, n);
  InterpolateSse2(base, slope, x, planeX, out, n);
}

void K_D3D9FillRow(float value, float* out, int n) {
  if (KProcessorHasAvx2()) return FillAvx2(value, out, n);
  FillSse2(value, out, n);
}
