// Sound conversion when the heap refuses a block: the open or the whole conversion fails and nothing stays
// allocated; a conversion that keeps working is unchanged.
#include <gtest/gtest.h>

#include "OggFixture.h"
#include "Platform/Kernel/KKernelTest.h"
#include "SoundConvertFixtures.h"

namespace {

// Clears any armed heap refusal before the base check, so the block count in that check is never
// taken while a refusal is still pending.
class SoundConvertMemoryTest : public SoundConvertLeakCheck {
 protected:
  void TearDown() override {
    K_TestClearHeapFailure();
    SoundConvertLeakCheck::TearDown();
  }
};

// Float format tag 3, stereo at 1000 Hz: 8-byte frames give 8000 bytes a second, and the extra
// size of 0 makes the fmt body 18 bytes; 1500 frames give 12000 data bytes.
Bytes FloatWaveFile() {
  std::vector<float> samples(2 * 1500, 0.25f);
  return BuildRiff({{"fmt ", FmtBody(3, 2, 1000, 8000, 8, 32, 0)}, {"data", FloatBytes(samples)}});
}

TEST_F(SoundConvertMemoryTest, RefusedBlockFailsTheOpenAndLeavesNothing) {
  const std::vector<unsigned char> ogg = EncodeOggVorbisFixture({{1, 22050, 6000}});
  struct Case {
    const char* name;
    Bytes file;
    int blocks;  // engine blocks the open takes
  };
  const Case cases[] = {
      {"PCM WAVE", BuildRiff({PcmFmt(2, 1000, 16), {"data", PatternBytes(4000)}}), 1},  // the output buffer
      {"float WAVE", FloatWaveFile(), 2},  // the float work buffer, then the output buffer
      {"Ogg Vorbis", Bytes(ogg.begin(), ogg.end()), 1},
  };
  for (const Case& c : cases) {
    // Each of the open's first `blocks` heap calls is refused in turn, and the last round refuses
    // a call the open never makes, so it succeeds: for float WAVE, rounds 1 and 2 fail and round 3
    // opens with 2 blocks.
    for (int nth = 1; nth <= c.blocks + 1; ++nth) {
      SCOPED_TRACE(testing::Message() << c.name << ", heap call " << nth << " refused");
      MemorySource source(c.file);
      // Counted after the source is built, so only the open's own blocks are measured.
      const int before = GetAllocatedBlockCount();
      SoundConvertRecord record;
      K_TestFailNthHeapCall(static_cast<unsigned>(nth), K_TestHeapFailureScope::ArmingThread);
      const int result = OpenSoundConversion(&record, source.Stream(), 0, 2, 0);
      // Cleared at once, so the close and later allocations are not refused.
      K_TestClearHeapFailure();
      if (nth <= c.blocks) {
        EXPECT_EQ(-1, result);
        EXPECT_EQ(0, record.Opened);
        EXPECT_EQ(before, GetAllocatedBlockCount());
      } else {
        ASSERT_EQ(0, result);
        EXPECT_EQ(before + c.blocks, GetAllocatedBlockCount());
        EXPECT_EQ(0, CloseConversion(&record));
        EXPECT_EQ(before, GetAllocatedBlockCount());
      }
    }
  }
}

TEST_F(SoundConvertMemoryTest, RefusedWholeBlockLeavesTheRecordAsItWas) {
  const Bytes data = PatternBytes(2400);
  MemorySource source(BuildRiff({PcmFmt(1, 1000, 8), {"data", data}}));
  SoundConvertRecord record;
  ASSERT_EQ(0, OpenSoundConversion(&record, source.Stream(), 0, 2, 0));
  Bytes piece(100);
  ASSERT_EQ(100, ConvertSoundBytes(&record, piece.data(), 100));
  K_WAVEFORMATEX f{};
  void* block = nullptr;
  int size = -1;
  // Refuses the first heap call ConvertWholeSound makes.
  K_TestFailNthHeapCall(1, K_TestHeapFailureScope::ArmingThread);
  EXPECT_EQ(-1, ConvertWholeSound(&record, &f, &block, &size));
  K_TestClearHeapFailure();
  EXPECT_EQ(nullptr, block);
  EXPECT_EQ(-1, size);
  EXPECT_EQ(100, record.OutputPosition);
  // 8-bit mono comes out as its own bytes, so the remaining 2300 bytes drain in pieces of 1000,
  // 1000 and 300, and the short last piece stops the loop.
  EXPECT_EQ(Bytes(data.begin() + 100, data.end()), DrainConversion(&record, 1000));
  CloseConversion(&record);
}

TEST_F(SoundConvertMemoryTest, BlocksAreListedUnderTheModuleName) {
  MemorySource source(FloatWaveFile());
  SoundConvertRecord record;
  ASSERT_EQ(0, OpenSoundConversion(&record, source.Stream(), 0, 2, 0));
  for (unsigned char* block : {record.OutputBuffer, record.Wave.FloatBuffer}) {
    // The block header lies kMemoryUserOffset bytes before the pointer handed out; SourceFile is
    // searched over its whole fixed size.
    const auto* header = reinterpret_cast<const MemoryBlockHeader*>(block - kMemoryUserOffset);
    EXPECT_NE(std::string::npos, std::string(header->SourceFile, sizeof header->SourceFile).find("KvSoundConvert"));
  }
  CloseConversion(&record);
}

}  // namespace
