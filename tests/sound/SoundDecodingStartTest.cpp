// Start and end of sound decoding while "msacm32.dll" is not there: the ACM functions stay unloaded, and WAVE and
// Ogg Vorbis still convert.
#include <gtest/gtest.h>

#include "OggFixture.h"
#include "Library/Main/KvWinApi.h"
#include "Platform/Kernel/KKernel.h"
#include "Platform/Kernel/KKernelTest.h"
#include "SoundConvertFixtures.h"

namespace {

class SoundDecodingStartTest : public SoundConvertLeakCheck {};

TEST_F(SoundDecodingStartTest, WithoutTheAcmModuleOnlyTheAcmMethodsAreLost) {
  K_TestSetModuleAbsent("msacm32.dll", true);
  K_TestResetLoadLibraryCount();
  EXPECT_EQ(-1, InitializeSoundDecoding());
  EXPECT_EQ(1u, K_TestGetLoadLibraryCount());
  EXPECT_EQ(0, WinApi.SoundConversionLoaded);
  EXPECT_EQ(nullptr, WinApi.Msacm32Module);
  EXPECT_EQ(nullptr, WinApi.acmStreamOpen);
  // Nothing was loaded, so there is nothing to unload, and a second start tries again.
  EXPECT_EQ(-1, TerminateSoundDecoding());
  EXPECT_EQ(-1, InitializeSoundDecoding());
  EXPECT_EQ(2u, K_TestGetLoadLibraryCount());

  const Bytes pcm = PatternBytes(1500);
  const std::vector<unsigned char> ogg = EncodeOggVorbisFixture({{1, 22050, 8000}});
  struct Case {
    const char* name;
    Bytes file;
    int method;
    int size;
  };
  const Case cases[] = {
      {"WAVE", BuildRiff({PcmFmt(1, 1000, 8), {"data", pcm}}), kSoundConvertMethodWave, 1500},
      {"Ogg Vorbis", Bytes(ogg.begin(), ogg.end()), kSoundConvertMethodOgg, 16000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemorySource source(c.file);
    SoundConvertRecord record;
    ASSERT_EQ(0, OpenSoundConversion(&record, source.Stream(), 0, 2, 0));
    EXPECT_EQ(c.method, record.Method);
    EXPECT_EQ(c.size, static_cast<int>(WholeConversion(&record).size()));
    EXPECT_EQ(0, CloseConversion(&record));
  }
  EXPECT_EQ(-1, TerminateSoundDecoding());
  K_TestSetModuleAbsent("msacm32.dll", false);
}

// A module handle already in the table is taken as loaded; the end frees it and empties the group.
TEST_F(SoundDecodingStartTest, LoadedFlagGuardsStartAndEnd) {
  WinApi.Msacm32Module = K_LoadLibraryA("winmm.dll");
  ASSERT_NE(nullptr, WinApi.Msacm32Module);
  const int references = K_TestGetModuleReferenceCount("winmm.dll");
  K_TestResetLoadLibraryCount();
  EXPECT_EQ(0, InitializeSoundDecoding());
  EXPECT_EQ(0u, K_TestGetLoadLibraryCount());
  EXPECT_EQ(1, WinApi.SoundConversionLoaded);
  EXPECT_EQ(-1, InitializeSoundDecoding());
  EXPECT_EQ(0, TerminateSoundDecoding());
  EXPECT_EQ(0, WinApi.SoundConversionLoaded);
  EXPECT_EQ(nullptr, WinApi.Msacm32Module);
  EXPECT_EQ(references - 1, K_TestGetModuleReferenceCount("winmm.dll"));
  EXPECT_EQ(-1, TerminateSoundDecoding());
}

}  // namespace
