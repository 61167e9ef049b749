// The engine's MT19937 generator.
//
// Seeding is the generator's 1998 reference seeding by the linear congruential generator 69069; regeneration
// and tempering are the published MT19937 ones. The MMX path computes two state words per step and gives the
// plain path's numbers; it must end with _mm_empty(), or later x87 arithmetic reads a dirty register stack.
//
// Depends on nothing but the processor.
#include "Library/Main/KvRandom.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <mmintrin.h>
#define KV_RANDOM_HAS_MMX_PATH 1
#else
#define KV_RANDOM_HAS_MMX_PATH 0
#endif

namespace {

constexpr int kN = kRandomStateWords;
constexpr int kM = 397;
constexpr std::uint32_t kMatrixA = 0x9908B0DFu;
constexpr std::uint32_t kUpperMask = 0x80000000u;
constexpr std::uint32_t kLowerMask = 0x7FFFFFFFu;
constexpr std::uint32_t kTemperingB = 0x9D2C5680u;
constexpr std::uint32_t kTemperingC = 0xEFC60000u;

std::uint32_t Temper(std::uint32_t y) {
  y ^= y >> 11;
  y ^= (y << 7) & kTemperingB;
  y ^= (y << 15) & kTemperingC;
  y ^= y >> 18;
  return y;
}

void FinishRegeneration(RandomGeneratorState* g) {
  g->FirstWordCopy = g->State[0];
  g->NextOutput = 0;
}

}  // namespace

RandomGeneratorState RandomGenerator;

int HasMmxSupport() {
#if KV_RANDOM_HAS_MMX_PATH
  // __get_cpuid checks that CPUID exists and that leaf 1 is within the highest leaf.
  unsigned int eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return 0;
  return (edx >> 23) & 1u ? 1 : 0;
#else
  return 0;
#endif
}

void SeedRandomGenerator(std::uint32_t seed) {
  RandomGeneratorState* g = &RandomGenerator;
  std::uint32_t x = seed;
  for (int i = 0; i < kN; ++i) {
    std::uint32_t word = x & 0xFFFF0000u;
    const std::uint32_t y = 69069u * x + 1u;
    word |= y >> 16;
    x = 69069u * y + 1u;
    g->State[i] = word;
  }
  g->UseMmx = HasMmxSupport();
  g->Seeded = 1;
  RegenerateRandomState();
}

void RegenerateRandomState() {
  RandomGeneratorState* g = &RandomGenerator;
  if (g->UseMmx) {
    RegenerateRandomStateMmx();
    return;
  }
  std::uint32_t* mt = g->State;
  for (int i = 0; i < kN; ++i) {
    const std::uint32_t y = (mt[i] & kUpperMask) | (mt[(i + 1) % kN] & kLowerMask);
    mt[i] = mt[(i + kM) % kN] ^ (y >> 1) ^ ((y & 1u) ? kMatrixA : 0u);
    g->Outputs[i] = Temper(mt[i]);
  }
  FinishRegeneration(g);
}

void RegenerateRandomStateMmx() {
#if KV_RANDOM_HAS_MMX_PATH
  RandomGeneratorState* g = &RandomGenerator;
  std::uint32_t* mt = g->State;
  const __m64 upper = _mm_set1_pi32(static_cast<int>(kUpperMask));
  const __m64 lower = _mm_set1_pi32(static_cast<int>(kLowerMask));
  const __m64 matrix = _mm_set1_pi32(static_cast<int>(kMatrixA));
  const __m64 one = _mm_set1_pi32(1);
  const __m64 temperB = _mm_set1_pi32(static_cast<int>(kTemperingB));
  const __m64 temperC = _mm_set1_pi32(static_cast<int>(kTemperingC));
  const __m64 zero = _mm_setzero_si64();
  auto pair = [&](int a, int b) { return _mm_set_pi32(static_cast<int>(mt[b % kN]), static_cast<int>(mt[a % kN])); };
  // Word i + 1 of a pair reads word i + 2 and word i + 1 + m, which the pair does not change, so both lanes can
  // be computed from the words as they stand before the step. Indexes wrap to words already regenerated, as
  // in the plain recurrence.
  for (int i = 0; i < kN; i += 2) {
    const __m64 current = pair(i, i + 1);
    const __m64 next = pair(i + 1, i + 2);
    const __m64 far = pair(i + kM, i + 1 + kM);
    const __m64 y = _mm_or_si64(_mm_and_si64(current, upper), _mm_and_si64(next, lower));
    // (y & 1) ? MATRIX_A : 0, as a lane mask: 0 - (y & 1) is all ones for odd y.
    const __m64 odd = _mm_sub_pi32(zero, _mm_and_si64(y, one));
    __m64 word = _mm_xor_si64(_mm_xor_si64(far, _mm_srli_pi32(y, 1)), _mm_and_si64(odd, matrix));
    mt[i] = static_cast<std::uint32_t>(_mm_cvtsi64_si32(word));
    mt[i + 1] = static_cast<std::uint32_t>(_mm_cvtsi64_si32(_mm_srli_si64(word, 32)));

    __m64 t = _mm_xor_si64(word, _mm_srli_pi32(word, 11));
    t = _mm_xor_si64(t, _mm_and_si64(_mm_slli_pi32(t, 7), temperB));
    t = _mm_xor_si64(t, _mm_and_si64(_mm_slli_pi32(t, 15), temperC));
    t = _mm_xor_si64(t, _mm_srli_pi32(t, 18));
    g->Outputs[i] = static_cast<std::uint32_t>(_mm_cvtsi64_si32(t));
    g->Outputs[i + 1] = static_cast<std::uint32_t>(_mm_cvtsi64_si32(_mm_srli_si64(t, 32)));
  }
  _mm_empty();
  FinishRegeneration(g);
#else
  // No MMX on this processor family: the flag is never set, but keep the contract of equal results.
  const int useMmx = RandomGenerator.UseMmx;
  RandomGenerator.UseMmx = 0;
  RegenerateRandomState();
  RandomGenerator.UseMmx = useMmx;
#endif
}
