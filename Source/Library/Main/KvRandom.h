// The engine's pseudo-random generator: one MT19937 state, seeded by window start-up from the millisecond clock.
#pragma once

#include <cstdint>

constexpr int kRandomStateWords = 624;

struct RandomGeneratorState {
  std::uint32_t State[kRandomStateWords];    // the MT19937 state words
  std::uint32_t FirstWordCopy;               // State[0] as left by the last regeneration
  int NextOutput;                            // index of the next output to hand out; 0 after regeneration
  std::uint32_t Outputs[kRandomStateWords];  // the tempered outputs of the current state
  int Seeded;                                // 1 once seeded
  int UseMmx;                                // 1 when the processor has MMX; chosen when seeding
};

extern RandomGeneratorState RandomGenerator;

void SeedRandomGenerator(std::uint32_t seed);  // fills the state from the seed, picks the path, regenerates
int HasMmxSupport();                           // 1 when CPUID reports MMX (leaf 1, EDX bit 23), else 0
void RegenerateRandomState();                  // next 624 state words and their tempered outputs
void RegenerateRandomStateMmx();               // the same, two words at a time with MMX instructions
