// The MT19937 generator: the reference seeding, outputs equal to the standard library's engine for the same state
// words, and the MMX path equal to the plain one.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <sstream>
#include <vector>

#include "Library/Main/KvRandom.h"

namespace {

using Words = std::vector<std::uint32_t>;

// The 1998 reference seeding, written out from its definition.
Words ReferenceSeededWords(std::uint32_t seed) {
  Words words;
  std::uint64_t x = seed;
  for (int i = 0; i < kRandomStateWords; ++i) {
    std::uint64_t word = x & 0xFFFF0000u;
    x = (69069u * x + 1u) & 0xFFFFFFFFu;
    word |= x >> 16;
    x = (69069u * x + 1u) & 0xFFFFFFFFu;
    words.push_back(static_cast<std::uint32_t>(word));
  }
  return words;
}

// The standard library's engine, set to the given state words: its next 624 outputs.
Words StandardOutputs(const Words& state) {
  std::stringstream text;
  for (std::uint32_t w : state) text << w << ' ';
  std::mt19937 engine;
  text >> engine;
  Words outputs;
  for (int i = 0; i < kRandomStateWords; ++i) outputs.push_back(static_cast<std::uint32_t>(engine()));
  return outputs;
}

Words CurrentOutputs() { return Words(RandomGenerator.Outputs, RandomGenerator.Outputs + kRandomStateWords); }
Words CurrentState() { return Words(RandomGenerator.State, RandomGenerator.State + kRandomStateWords); }

void SetState(const Words& words) {
  for (int i = 0; i < kRandomStateWords; ++i) RandomGenerator.State[i] = words[static_cast<size_t>(i)];
}

const std::uint32_t kSeeds[] = {0u, 1u, 4357u, 0x12345678u, 0xFFFFFFFFu, 0x7FFFFFFFu};

TEST(RandomGeneratorTest, SeedingThenRegenerationMatchesTheStandardEngine) {
  for (std::uint32_t seed : kSeeds) {
    SCOPED_TRACE(seed);
    SeedRandomGenerator(seed);
    EXPECT_EQ(1, RandomGenerator.Seeded);
    EXPECT_EQ(HasMmxSupport(), RandomGenerator.UseMmx);
    EXPECT_EQ(0, RandomGenerator.NextOutput);
    EXPECT_EQ(RandomGenerator.State[0], RandomGenerator.FirstWordCopy);
    EXPECT_EQ(StandardOutputs(ReferenceSeededWords(seed)), CurrentOutputs());
  }
}

TEST(RandomGeneratorTest, SeedingKeepsTheUpperHalfOfEachStep) {
  // Each word takes its upper 16 bits from x itself, so seeds that differ only above bit 15 differ at once.
  const Words a = ReferenceSeededWords(0x00010005u);
  const Words b = ReferenceSeededWords(0x00020005u);
  EXPECT_EQ(0x00010000u, a[0] & 0xFFFF0000u);
  EXPECT_EQ(0x00020000u, b[0] & 0xFFFF0000u);
  SeedRandomGenerator(0x00010005u);
  const std::uint32_t firstA = RandomGenerator.FirstWordCopy;
  SeedRandomGenerator(0x00020005u);
  EXPECT_NE(firstA, RandomGenerator.FirstWordCopy);
}

TEST(RandomGeneratorTest, ConsecutiveRegenerationsContinueTheStandardSequence) {
  for (int useMmx = 0; useMmx <= HasMmxSupport(); ++useMmx) {
    SCOPED_TRACE(useMmx);
    SeedRandomGenerator(5489u);
    RandomGenerator.UseMmx = useMmx;
    std::stringstream text;
    for (std::uint32_t w : ReferenceSeededWords(5489u)) text << w << ' ';
    std::mt19937 engine;
    text >> engine;
    for (int block = 0; block < 3; ++block) {
      Words expected;
      for (int i = 0; i < kRandomStateWords; ++i) expected.push_back(static_cast<std::uint32_t>(engine()));
      EXPECT_EQ(expected, CurrentOutputs()) << "block " << block;
      RegenerateRandomState();
    }
  }
}

TEST(RandomGeneratorTest, MmxPathEqualsThePlainPath) {
  if (!HasMmxSupport()) GTEST_SKIP() << "no MMX on this processor";
  for (std::uint32_t seed : kSeeds) {
    SCOPED_TRACE(seed);
    const Words start = ReferenceSeededWords(seed);
    SetState(start);
    RandomGenerator.UseMmx = 0;
    RegenerateRandomState();
    const Words plainState = CurrentState();
    const Words plainOutputs = CurrentOutputs();
    SetState(start);
    RandomGenerator.NextOutput = 17;
    RegenerateRandomStateMmx();
    EXPECT_EQ(plainState, CurrentState());
    EXPECT_EQ(plainOutputs, CurrentOutputs());
    EXPECT_EQ(0, RandomGenerator.NextOutput);
    EXPECT_EQ(plainState[0], RandomGenerator.FirstWordCopy);
  }
  // The MMX path empties the register stack: x87 arithmetic afterwards is exact.
  volatile long double a = 1.5L;
  volatile long double b = 2.25L;
  EXPECT_EQ(3.375L, a * b);
}

}  // namespace
