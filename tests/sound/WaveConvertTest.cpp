// Sound conversion of RIFF WAVE data (PCM and 32-bit float) and the conversion framework around every method:
// method order and rewinds, buffered delivery, the end flag, seeking and the whole conversion.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <type_traits>

#include "Library/Main/KvSoundConvertInternal.h"
#include "SoundConvertFixtures.h"

namespace {

// The Ogg Vorbis decoder keeps the address of the record's stream copy: a record stays where it was opened.
static_assert(!std::is_copy_constructible_v<SoundConvertRecord> && !std::is_move_constructible_v<SoundConvertRecord>);
static_assert(!std::is_copy_assignable_v<SoundConvertRecord> && !std::is_move_assignable_v<SoundConvertRecord>);
// Tag, channels, rate, average rate, block align, bits and extra size: 2+2+4+4+2+2+2 = 18 bytes
// with no padding.
static_assert(sizeof(K_WAVEFORMATEX) == 18);

// 31 holds all five disable bits, as the "all disabled" case shows. Clearing the WAVE bit leaves
// the WAVE parser as the only method, so a refusal comes from it alone.
constexpr int kOnlyWave = 31 & ~kSoundConvertDisableWave;

// A mono 8-bit file at 1000 Hz has a one-second output buffer of 1000 bytes, so a few thousand bytes of data
// cross several refills.
Bytes SmallPcmWave(std::size_t dataBytes, unsigned seed = 7) {
  // The seed varies the pattern, so two small files made with different seeds hold different
  // samples.
  return BuildRiff({PcmFmt(1, 1000, 8), {"data", PatternBytes(dataBytes, seed)}});
}

class WaveConvertTest : public SoundConvertLeakCheck {};

TEST_F(WaveConvertTest, PcmOfEveryWidthIsDeliveredAsItIs) {
  struct Case {
    const char* name;
    unsigned channels;
    std::uint32_t rate;
    unsigned bits;
    std::size_t frames;
  };
  const Case cases[] = {
      {"8-bit mono", 1, 1000, 8, 2500},     {"16-bit stereo", 2, 1000, 16, 1300},
      {"24-bit mono", 1, 2000, 24, 2100},   {"32-bit stereo", 2, 1000, 32, 1001},
      {"16-bit 8 channels", 8, 1000, 16, 300}, {"empty data", 2, 44100, 16, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The data size in bytes is frames × channels × bits / 8: 24-bit mono at 2100 frames gives
    // 6300 bytes, and the "empty data" case gives 0. The bit width is used as the pattern seed.
    const Bytes data = PatternBytes(c.frames * c.channels * c.bits / 8, c.bits);
    MemorySource source(BuildRiff({PcmFmt(c.channels, c.rate, c.bits), {"data", data}}));
    SoundConvertRecord record;
    // A disable mask of 0 leaves every method enabled, and WAVE is expected to win.
    ASSERT_EQ(0, OpenSoundConversion(&record, source.Stream(), 0, 2, 0));
    EXPECT_EQ(kSoundConvertMethodWave, record.Method);
    K_WAVEFORMATEX f{};
    EXPECT_EQ(0, GetConvertedFormat(&record, &f));
    EXPECT_EQ(1, f.wFormatTag);
    EXPECT_EQ(c.channels, f.nChannels);
    EXPECT_EQ(c.rate, f.nSamplesPerSec);
    EXPECT_EQ(c.bits, f.wBitsPerSample);
    EXPECT_EQ(c.channels * c.bits / 8, f.nBlockAlign);
    // For 16-bit stereo at 1000 Hz: block align 2 × 16 / 8 = 4 and average rate 4 × 1000 = 4000.
    EXPECT_EQ(f.nBlockAlign * c.rate, f.nAvgBytesPerSec);
    EXPECT_EQ(static_cast<int>(data.size()), GetConvertedSize(&record));
    // Odd piece sizes cross the refill boundaries at every offset.
    EXPECT_EQ(data, DrainConversion(&record, 333));
    EXPECT_EQ(1, record.EndOfData);
    // The whole conversion still yields all the data after the drain left the record at its end,
    // so it does not depend on the current output position.
    EXPECT_EQ(data, WholeConversion(&record));
    EXPECT_EQ(0, CloseConversion(&record));
  }
}

TEST_F(WaveConvertTest, FmtChunkOfSixteenBytesTakesBitsFromBlockAlign) {
  struct Case {
    const char* name;
    Bytes fmt;
    bool accepted;
    unsigned bits;
  };
  const Case cases[] = {
      // Block align 6 over 2 channels: 24 bits, whatever the header says.
      {"align 6, 2 channels", FmtBody(1, 2, 8000, 48000, 6, 99), true, 24},
      {"align 3, 3 channels", FmtBody(1, 3, 8000, 24000, 3, 16), true, 8},
      // Integer division first: 5 / 2 = 2 bytes, 16 bits, and block align 5 then fails the output check.
      {"align 5, 2 channels", FmtBody(1, 2, 8000, 40000, 5, 16), false, 0},
      // With the extra-size field the header's bits stay as they are.
      {"18 bytes keep their bits", FmtBody(1, 2, 8000, 32000, 4, 16, 0), true, 16},
      {"18 bytes, wrong bits", FmtBody(1, 2, 8000, 48000, 6, 99, 0), false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemorySource source(BuildRiff({{"fmt ", c.fmt}, {"data", PatternBytes(48)}}));
    SoundConvertRecord record;
    // Only the WAVE parser is enabled, so each refusal below is its own.
    const int result = OpenSoundConversion(&record, source.Stream(), kOnlyWave, 2, 0);
    EXPECT_EQ(c.accepted ? 0 : -1, result);
    if (result != 0) continue;
    K_WAVEFORMATEX f{};
    GetConvertedFormat(&record, &f);
    EXPECT_EQ(c.bits, f.wBitsPerSample);
    // The extra-size field is reported as 0 both for 16-byte fmt chunks and for 18-byte ones whose
    // field is 0.
    EXPECT_EQ(0, f.cbSize);
    CloseConversion(&record);
  }
}

// The cases show scaling by 32768, truncation toward zero and a clamp to the 16-bit range. For
// example, 1.0 gives 32768, clamped to 32767; 0.00004 gives 1.31, so 1; -0.00001 gives -0.33, so
// 0; and NaN gives 0.
TEST(FloatSampleTest, ScalesTruncatesTowardZeroAndClamps) {
  struct Case {
    float in;
    short out;
  };
  const Case cases[] = {
      {1.0f, 32767},     {-1.0f, -32768},  {0.99999f, 32767}, {2.5f, 32767},   {-2.5f, -32768},
      {0.5f, 16384},     {-0.5f, -16384},  {0.0f, 0},         {-0.00001f, 0},  {0.00004f, 1},
      {-0.00004f, -1},   {std::numeric_limits<float>::infinity(), 32767},
      {-std::numeric_limits<float>::infinity(), -32768},      {std::nanf(""), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(c.out, ConvertFloatSampleToPcm16(c.in));
  }
}

// Tag 3 with 4 bytes a sample: block align 4 × channels and average rate 4 × channels × rate. The
// trailing 0 makes it an 18-byte fmt chunk.
Bytes FloatWave(unsigned channels, std::uint32_t rate, const std::vector<float>& samples) {
  return BuildRiff(
      {{"fmt ", FmtBody(3, channels, rate, 4 * channels * rate, 4 * channels, 32, 0)}, {"data", FloatBytes(samples)}});
}

// The expected output is built sample by sample with the same converter the tests check
// separately, so it matches the conversion including its clamping.
Bytes Pcm16(const std::vector<float>& samples) {
  Bytes b;
  for (float f : samples) PutU16(b, static_cast<std::uint16_t>(ConvertFloatSampleToPcm16(f)));
  return b;
}

TEST_F(WaveConvertTest, FloatWaveBecomesSixteenBitPcm) {
  std::vector<float> samples;
  // Every third sample is scaled by 1.5, so peaks above 1.0 exercise the clamp.
  for (int i = 0; i < 2 * 2600; ++i) samples.push_back(std::sin(i * 0.01f) * (i % 3 == 0 ? 1.5f : 0.9f));
  MemorySource source(FloatWave(2, 1000, samples));
  SoundConvertRecord record;
  ASSERT_EQ(0, OpenSoundConversion(&record, source.Stream(), 0, 2, 0));
  K_WAVEFORMATEX f{};
  GetConvertedFormat(&record, &f);
  EXPECT_EQ(1, f.wFormatTag);
  EXPECT_EQ(2, f.nChannels);
  EXPECT_EQ(16, f.wBitsPerSample);
  EXPECT_EQ(4, f.nBlockAlign);
  EXPECT_EQ(4000u, f.nAvgBytesPerSec);
  EXPECT_EQ(0, f.cbSize);
  // Each 4-byte float becomes a 2-byte sample: 5200 samples give 10400 bytes.
  EXPECT_EQ(static_cast<int>(samples.size() * 2), GetConvertedSize(&record));
  const Bytes expected = Pcm16(samples);
  EXPECT_EQ(expected, DrainConversion(&record, 777));
  EXPECT_EQ(expected, WholeConversion(&record));
  CloseConversion(&record);
}

TEST_F(WaveConvertTest, FloatSeekPlacesSourceAndOutputPositions) {
  std::vector<float> samples;
  for (int i = 0; i < 3 * 1500; ++i) samples.push_back((i % 200) / 100.0f - 1.0f);
  MemorySource source(FloatWave(3, 1000, samples));
  SoundConvertRecord record;
  ASSERT_EQ(0, OpenSoundConversion(&record, source.Stream(), 0, 2, 0));
  const long long dataPosition = record.DataPosition;
  const Bytes all = Pcm16(samples);
  for (int frame : {1234, 7, 1499, 0, 1000}) {
    SCOPED_TRACE(frame);
    ASSERT_EQ(0, SeekConversion(&record, frame));
    // With 3 float channels a frame is 12 source bytes and 6 output bytes. Frame 1234 lies 14808
    // bytes past the data start and at output byte 7404.
    EXPECT_EQ(dataPosition + frame * 12, TellMemoryStream(source.Memory()));
    EXPECT_EQ(frame * 6, record.OutputPosition);
    Bytes piece(60);
    const int n = ConvertSoundBytes(&record, piece.data(), 60);
    // At frame 1499, the last one, only 6 bytes remain, so the read is short of 60.
    const int expectedCount = std::min(60, static_cast<int>(all.size()) - frame * 6);
    ASSERT_EQ(expectedCount, n);
    EXPECT_TRUE(std::equal(piece.begin(), piece.begin() + n, all.begin() + frame * 6));
  }
  CloseConversion(&record);
}

TEST_F(WaveConvertTest, ChunkWalkRules) {
  const Bytes data = PatternBytes(30);
  Bytes fmt17 = FmtBody(1, 1, 1000, 1000, 1, 8);
  // A 17-byte fmt chunk is odd, so by default the built file carries a pad byte after it.
  fmt17.push_back(0xAB);
  struct Case {
    const char* name;
    std::vector<RiffChunk> chunks;
    bool accepted;
  };
  // From the cases, the third chunk field overrides the stated size (-1 keeps the real one), and
  // the fourth says whether an odd chunk gets its pad byte.
  const Case cases[] = {
      {"plain", {PcmFmt(1, 1000, 8), {"data", data}}, true},
      // One "bext" may precede "fmt "; it is skipped by its size alone, so an odd one has no pad byte.
      {"bext without pad", {{"bext", PatternBytes(5), -1, false}, PcmFmt(1, 1000, 8), {"data", data}}, true},
      {"odd bext with pad", {{"bext", PatternBytes(5), -1, true}, PcmFmt(1, 1000, 8), {"data", data}}, false},
      {"two bext", {{"bext", PatternBytes(4)}, {"bext", PatternBytes(4)}, PcmFmt(1, 1000, 8), {"data", data}}, false},
      {"LIST before fmt", {{"LIST", PatternBytes(4)}, PcmFmt(1, 1000, 8), {"data", data}}, false},
      // Anything between "fmt " and "data" is skipped, odd chunks with their pad byte.
      {"odd chunk with pad", {PcmFmt(1, 1000, 8), {"junk", PatternBytes(7)}, {"data", data}}, true},
      {"several chunks",
       {PcmFmt(1, 1000, 8), {"LIST", PatternBytes(10)}, {"fact", PatternBytes(4)}, {"x", {}}, {"data", data}},
       false},  // "x" is one byte short of an id, so the walk loses step
      {"empty chunk", {PcmFmt(1, 1000, 8), {"fact", {}}, {"data", data}}, true},
      // A fmt chunk of odd size is followed by its pad byte, which the walk steps over.
      {"odd fmt", {{"fmt ", fmt17}, {"data", data}}, true},
      {"odd fmt without its pad", {{"fmt ", fmt17, -1, false}, {"data", data}}, false},
      {"fmt with extra bytes", {{"fmt ", FmtBody(1, 1, 1000, 1000, 1, 8, 6)}, {"data", data}}, true},
      {"no data chunk", {PcmFmt(1, 1000, 8), {"junk", PatternBytes(8)}}, false},
      {"no fmt chunk", {{"data", data}}, false},
      {"data before fmt", {{"data", data}, PcmFmt(1, 1000, 8)}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes file = BuildRiff(c.chunks);
    MemorySource source(file);
    SoundConvertRecord record;
    const int result = OpenSoundConversion(&record, source.Stream(), kOnlyWave, 2, 0);
    ASSERT_EQ(c.accepted ? 0 : -1, result);
    if (result != 0) continue;
    // An accepted walk must still land exactly on the data chunk's bytes.
    EXPECT_EQ(data, WholeConversion(&record));
    CloseConversion(&record);
  }
}

TEST_F(WaveConvertTest, MalformedHeadersAreRefused) {
  const Bytes data = PatternBytes(64);
  auto pcm = [&](Bytes fmt) { return BuildRiff({{"fmt ", std::move(fmt)}, {"data", data}}); };
  struct Case {
    const char* name;
    Bytes file;
  };
  Bytes notRiff = SmallPcmWave(16);
  // Byte 8 starts the "WAVE" tag, after the 4-byte "RIFF" id and the 4-byte size.
  notRiff[0] = 'X';
  Bytes notWave = SmallPcmWave(16);
  notWave[8] = 'A';
  Bytes shortFmt = FmtBody(1, 1, 1000, 1000, 1, 8);
  // 15 bytes is one short of the smallest fmt body of 16.
  shortFmt.resize(15);
  // The limit cases bound what is accepted: rates 999 and 384001 and 9 channels are refused, while
  // 1000 Hz and 8 channels pass elsewhere in this file.
  const Case cases[] = {
      {"not RIFF", notRiff},
      {"not WAVE", notWave},
      {"fmt of 15 bytes", pcm(shortFmt)},
      {"0 channels", pcm(FmtBody(1, 0, 8000, 16000, 2, 16))},
      {"block align 0", pcm(FmtBody(1, 2, 8000, 0, 0, 16))},
      {"0 channels, 16-byte rule", pcm(FmtBody(1, 0, 8000, 16000, 2, 16))},
      {"ADPCM tag", pcm(FmtBody(2, 1, 8000, 4096, 256, 4, 0))},
      {"extensible tag", pcm(FmtBody(0xFFFE, 2, 8000, 32000, 4, 16, 22))},
      {"float of 16 bits", pcm(FmtBody(3, 1, 8000, 16000, 2, 16, 0))},
      {"float of 64 bits", pcm(FmtBody(3, 1, 8000, 64000, 8, 64, 0))},
      {"float with wrong align", pcm(FmtBody(3, 2, 8000, 64000, 4, 32, 0))},
      {"float with huge rate", pcm(FmtBody(3, 8, 0xFFFFFFFFu, 0, 32, 32, 0))},
      {"9 channels", pcm(FmtBody(1, 9, 8000, 144000, 18, 16, 0))},
      {"rate 999", pcm(FmtBody(1, 1, 999, 999, 1, 8, 0))},
      {"rate 0", pcm(FmtBody(1, 1, 0, 0, 1, 8, 0))},
      {"rate 384001", pcm(FmtBody(1, 1, 384001, 384001, 1, 8, 0))},
      {"12 bits", pcm(FmtBody(1, 1, 8000, 16000, 2, 12, 0))},
      {"0 bits", pcm(FmtBody(1, 1, 8000, 8000, 1, 0, 0))},
      {"align disagrees with bits", pcm(FmtBody(1, 2, 8000, 24000, 3, 16, 0))},
      {"chunk size 0xFFFFFFFF before data",
       BuildRiff({PcmFmt(1, 1000, 8), {"junk", PatternBytes(8), 0xFFFFFFFFll}, {"data", data}})},
      {"bext of 0xFFFFFFFF", BuildRiff({{"bext", PatternBytes(8), 0xFFFFFFFFll}, PcmFmt(1, 1000, 8), {"data", data}})},
      {"fmt of 0xFFFFFFFF", BuildRiff({{"fmt ", FmtBody(1, 1, 1000, 1000, 1, 8), 0xFFFFFFFFll}, {"data", data}})},
      {"RIFF only", Bytes{'R', 'I', 'F', 'F'}},
      {"empty", Bytes{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemorySource source(c.file);
    SoundConvertRecord record;
    EXPECT_EQ(-1, OpenSoundConversion(&record, source.Stream(), 0, 2, 0));
    // A refused open leaves the record unopened with no output buffer, and closing it fails.
    EXPECT_EQ(0, record.Opened);
    EXPECT_EQ(nullptr, record.OutputBuffer);
    EXPECT_EQ(-1, CloseConversion(&record));
  }
}

TEST_F(WaveConvertTest, DataClaimBeyondTheStreamIsClampedToWhatIsThere) {
  const Bytes data = PatternBytes(2345);
  for (long long claim : {2346ll, 100000ll, 0x7FFFFFFFll, 0xFFFFFFFFll}) {
    SCOPED_TRACE(claim);
    // 2345 bytes is odd, but no pad is written, so the stream ends at the last sample and every
    // claim overruns it.
    MemorySource source(BuildRiff({PcmFmt(1, 1000, 8), {"data", data, claim, false}}));
    SoundConvertRecord record;
    ASSERT_EQ(0, OpenSoundConversion(&record, source.Stream(), 0, 2, 0));
    EXPECT_EQ(2345, GetConvertedSize(&record));
    EXPECT_EQ(data, DrainConversion(&record, 1000));
    EXPECT_EQ(data, WholeConversion(&record));
    CloseConversion(&record);
  }
}

TEST_F(WaveConvertTest, ZeroByteDataIsAnEmptySound) {
  MemorySource source(BuildRiff({PcmFmt(2, 22050, 16), {"data", {}}}));
  SoundConvertRecord record;
  ASSERT_EQ(0, OpenSoundConversion(&record, source.Stream(), 0, 2, 0));
  EXPECT_EQ(0, GetConvertedSize(&record));
  std::uint8_t byte = 0;
  EXPECT_EQ(0, ConvertSoundBytes(&record, &byte, 1));
  EXPECT_EQ(1, record.EndOfData);
  bool ok = false;
  EXPECT_TRUE(WholeConversion(&record, &ok).empty());
  EXPECT_TRUE(ok);
  CloseConversion(&record);
}

// Each cut of a valid file either fails or converts a prefix of the samples that are really there.
TEST_F(WaveConvertTest, EveryTruncationConvertsWhatIsThereOrFails) {
  std::vector<float> samples;
  for (int i = 0; i < 40; ++i) samples.push_back(i / 40.0f);
  const Bytes pcmData = PatternBytes(60);
  const Bytes files[] = {
      BuildRiff({{"bext", PatternBytes(3), -1, false}, PcmFmt(2, 1000, 16), {"LIST", PatternBytes(5)},
                 {"data", pcmData}}),
      FloatWave(2, 1000, samples),
  };
  const Bytes expected[] = {pcmData, Pcm16(samples)};
  for (int f = 0; f < 2; ++f) {
    // Every cut from 0 bytes to the full file is tried. A cut that fails to open is skipped, and
    // one that opens must yield a prefix both in 13-byte pieces and whole.
    for (std::size_t len = 0; len <= files[f].size(); ++len) {
      SCOPED_TRACE(testing::Message() << "file " << f << " cut at " << len);
      MemorySource source(Bytes(files[f].begin(), files[f].begin() + static_cast<long>(len)));
      SoundConvertRecord record;
      if (OpenSoundConversion(&record, source.Stream(), 0, 2, 0) != 0) continue;
      const Bytes pieces = DrainConversion(&record, 13);
      const Bytes whole = WholeConversion(&record);
      ASSERT_LE(whole.size(), expected[f].size());
      EXPECT_TRUE(std::equal(whole.begin(), whole.end(), expected[f].begin()));
      EXPECT_TRUE(std::equal(pieces.begin(), pieces.end(), expected[f].begin()));
      CloseConversion(&record);
    }
  }
}

// ---------------------------------------------------------------------------------------------------------------
// The framework, shown over WAVE data

TEST_F(WaveConvertTest, DeliveryCountsTheEndFlagAndAClosedRecord) {
  const Bytes data = PatternBytes(2500);
  MemorySource source(BuildRiff({PcmFmt(1, 1000, 8), {"data", data}}));
  SoundConvertRecord record;
  Bytes buffer(4000);
  // A record that was never opened refuses delivery.
  EXPECT_EQ(-1, ConvertSoundBytes(&record, buffer.data(), 10));
  ASSERT_EQ(0, OpenSoundConversion(&record, source.Stream(), 0, 2, 0));

  EXPECT_EQ(0, ConvertSoundBytes(&record, buffer.data(), 0));
  EXPECT_EQ(0, record.OutputPosition);
  // A zero or negative request delivers nothing and leaves the output position at 0.
  EXPECT_EQ(0, ConvertSoundBytes(&record, buffer.data(), -5));
  // At 1000 Hz mono 8-bit one refill is 1000 bytes, so 999 fits in the first.
  ASSERT_EQ(999, ConvertSoundBytes(&record, buffer.data(), 999));
  EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + 999, data.begin()));
  // 1501 remain: a larger request gets the remainder, and only then is the end flag set.
  ASSERT_EQ(1501, ConvertSoundBytes(&record, buffer.data(), 4000));
  EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + 1501, data.begin() + 999));
  EXPECT_EQ(2500, record.OutputPosition);
  EXPECT_EQ(1, record.EndOfData);
  EXPECT_EQ(0, ConvertSoundBytes(&record, buffer.data(), 10));

  // Frame 0 after the end gives the same bytes again.
  ASSERT_EQ(0, SeekConversion(&record, 0));
  EXPECT_EQ(0, record.EndOfData);
  EXPECT_EQ(data, DrainConversion(&record, 4000));

  ASSERT_EQ(0, CloseConversion(&record));
  EXPECT_EQ(-1, ConvertSoundBytes(&record, buffer.data(), 10));
  EXPECT_EQ(-1, SeekConversion(&record, 0));
  EXPECT_EQ(-1, CloseConversion(&record));
  // A closed record reports size 0 rather than -1.
  EXPECT_EQ(0, GetConvertedSize(&record));
  void* block = nullptr;
  int size = 0;
  K_WAVEFORMATEX f{};
  EXPECT_EQ(-1, ConvertWholeSound(&record, &f, &block, &size));
}

TEST_F(WaveConvertTest, SeeksWithinFifteenBytesChangeNothing) {
  const Bytes data = PatternBytes(3000);
  // Stereo 16-bit: 4 bytes a frame, so frames 3 away are 12 bytes away and frames 4 away are 16.
  MemorySource source(BuildRiff({PcmFmt(2, 1000, 16), {"data", data}}));
  SoundConvertRecord record;
  ASSERT_EQ(0, OpenSoundConversion(&record, source.Stream(), 0, 2, 0));
  Bytes buffer(400);
  ASSERT_EQ(400, ConvertSoundBytes(&record, buffer.data(), 400));  // at frame 100
  for (int frame : {100, 97, 103}) {
    SCOPED_TRACE(frame);
    const int valid = record.ValidBytes;
    // From frame 100 (byte 400), frames 97 and 103 lie 12 bytes away, inside the band, so neither
    // the position nor the buffered bytes change. Frame 104 lies 16 bytes away and seeks.
    ASSERT_EQ(0, SeekConversion(&record, frame));
    EXPECT_EQ(400, record.OutputPosition);
    EXPECT_EQ(valid, record.ValidBytes);
  }
  ASSERT_EQ(0, SeekConversion(&record, 104));
  EXPECT_EQ(416, record.OutputPosition);
  ASSERT_EQ(4, ConvertSoundBytes(&record, buffer.data(), 4));
  EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + 4, data.begin() + 416));

  // An end flag that is set stays set through a skipped seek, and a seek outside the band clears it.
  DrainConversion(&record, 4000);
  ASSERT_EQ(1, record.EndOfData);
  // After the drain the output stands at 3000. Byte 2988 is 12 away, so the seek is skipped and
  // the end flag holds.
  ASSERT_EQ(0, SeekConversion(&record, 747));  // 2988 bytes, 12 before the end
  EXPECT_EQ(1, record.EndOfData);
  EXPECT_EQ(0, ConvertSoundBytes(&record, buffer.data(), 4));
  // Frame 745 is byte 2980, 20 away, so the seek is done and 20 bytes remain.
  ASSERT_EQ(0, SeekConversion(&record, 745));
  EXPECT_EQ(0, record.EndOfData);
  EXPECT_EQ(20, ConvertSoundBytes(&record, buffer.data(), 400));
  CloseConversion(&record);
}

TEST_F(WaveConvertTest, SeeksOutsideTheDataEndIt) {
  MemorySource source(SmallPcmWave(500));
  SoundConvertRecord record;
  ASSERT_EQ(0, OpenSoundConversion(&record, source.Stream(), 0, 2, 0));
  Bytes buffer(64);
  // Frame 500 is the exact end of 500 one-byte frames. Past-the-end and negative frames end the
  // data in the same way.
  for (int frame : {500, 501, 100000, -1, -100000}) {
    SCOPED_TRACE(frame);
    ASSERT_EQ(0, SeekConversion(&record, frame));
    EXPECT_EQ(0, ConvertSoundBytes(&record, buffer.data(), 64));
    EXPECT_EQ(1, record.EndOfData);
  }
  CloseConversion(&record);
}

// The whole conversion reads plain PCM from the data position, also after a seek to frame 0 that the dead band
// skipped while the stream stood elsewhere.
TEST_F(WaveConvertTest, WholeConversionReadsFromTheDataPositionAfterASkippedSeek) {
  const Bytes data = PatternBytes(2500);
  MemorySource source(BuildRiff({PcmFmt(1, 1000, 8), {"data", data}}));
  SoundConvertRecord record;
  ASSERT_EQ(0, OpenSoundConversion(&record, source.Stream(), 0, 2, 0));
  Bytes buffer(10);
  ASSERT_EQ(10, ConvertSoundBytes(&record, buffer.data(), 10));  // one refill: the stream is a second ahead
  K_WAVEFORMATEX f{};
  void* block = nullptr;
  int size = 0;
  // The block holds the data and is freed by the caller with FreeMemory. The record stays open
  // afterwards.
  ASSERT_EQ(0, ConvertWholeSound(&record, &f, &block, &size));
  ASSERT_EQ(2500, size);
  EXPECT_EQ(0, std::memcmp(block, data.data(), data.size()));
  EXPECT_EQ(8, f.wBitsPerSample);
  FreeMemory(block);
  EXPECT_EQ(1, record.Opened);
  CloseConversion(&record);
}

// ---------------------------------------------------------------------------------------------------------------
// Method order, the disable mask and the rewinds

TEST_F(WaveConvertTest, DisableMaskAndRewinds) {
  struct Case {
    const char* name;
    int mask;
    std::size_t rewinds;  // seeks to offset 0 from the start
    bool reads;
  };
  const Case cases[] = {
      {"all disabled", 31, 1, false},
      // The ACM methods fail at once while the ACM functions are not loaded.
      {"ACM WAVE only", 31 & ~kSoundConvertDisableAcmWave, 2, false},
      // No rewind follows MP3 by ACM, nor the filter-graph method; the graph method measures the stream, coming
      // back to its start, and reads the whole of it.
      {"MP3 by ACM only", 31 & ~kSoundConvertDisableAcmMp3, 1, false},
      {"filter graph only", 31 & ~kSoundConvertDisableGraphMp3, 2, true},
      {"WAVE only", kOnlyWave, 2, true},
  };
  const Bytes notSound = PatternBytes(300);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemorySource source(notSound);
    RecordingStream spy(source.Stream());
    SoundConvertRecord record;
    // Plain pattern bytes are no sound, so each mask must end in refusal. The spy counts the
    // rewinds and reads the methods made on the way.
    EXPECT_EQ(-1, OpenSoundConversion(&record, spy.Stream(), c.mask, 2, 0));
    ASSERT_FALSE(spy.Calls().empty());
    EXPECT_EQ("seek 0 0", spy.Calls().front());
    EXPECT_EQ(c.rewinds, spy.Rewinds().size());
    bool read = false;
    for (const std::string& call : spy.Calls()) read = read || call.rfind("read", 0) == 0;
    EXPECT_EQ(c.reads, read);
    // The conversion never closes a stream it was given, even when it fails.
    EXPECT_EQ(0, spy.CloseCount());
  }
}

TEST_F(WaveConvertTest, WaveIsTriedFirstAndTheMovieMaskSkipsIt) {
  const Bytes wave = SmallPcmWave(100);
  {
    MemorySource source(wave);
    RecordingStream spy(source.Stream());
    SoundConvertRecord record;
    ASSERT_EQ(0, OpenSoundConversion(&record, spy.Stream(), 0, 2, 0));
    EXPECT_EQ(kSoundConvertMethodWave, record.Method);
    // One rewind only: WAVE is tried first and accepts, so no later method runs.
    EXPECT_EQ(1u, spy.Rewinds().size());
    // The open leaves the stream at the first sample byte.
    EXPECT_EQ(record.DataPosition, TellMemoryStream(source.Memory()));
    EXPECT_EQ(0, CloseConversion(&record));
    EXPECT_EQ(0, spy.CloseCount());
  }
  {
    MemorySource source(wave);
    SoundConvertRecord record;
    // With the movie mask and a last argument of 1, a valid WAVE file is refused.
    EXPECT_EQ(-1, OpenSoundConversion(&record, source.Stream(), kSoundConvertMovieMask, 2, 1));
  }
}

TEST_F(WaveConvertTest, ARecordOpensAgainAfterItsClose) {
  const Bytes first = SmallPcmWave(1200, 1);
  const Bytes second = SmallPcmWave(700, 2);
  MemorySource a(first);
  MemorySource b(second);
  SoundConvertRecord record;
  ASSERT_EQ(0, OpenSoundConversion(&record, a.Stream(), 0, 2, 0));
  EXPECT_EQ(1200, GetConvertedSize(&record));
  DrainConversion(&record, 5000);
  ASSERT_EQ(0, CloseConversion(&record));
  ASSERT_EQ(0, OpenSoundConversion(&record, b.Stream(), 0, 2, 0));
  // Reopening clears the end flag left by the drain of the first file.
  EXPECT_EQ(0, record.EndOfData);
  EXPECT_EQ(PatternBytes(700, 2), DrainConversion(&record, 5000));
  CloseConversion(&record);
}

TEST_F(WaveConvertTest, FileStreamsConvertLikeMemoryStreams) {
  std::vector<float> samples;
  for (int i = 0; i < 2400; ++i) samples.push_back(std::cos(i * 0.03f) * 1.2f);
  const Bytes files[] = {SmallPcmWave(2600, 3), FloatWave(1, 1000, samples)};
  const Bytes expected[] = {PatternBytes(2600, 3), Pcm16(samples)};
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    FileSource file("sound" + std::to_string(i) + ".wav", files[i]);
    ASSERT_TRUE(file.IsOpen());
    SoundConvertRecord record;
    ASSERT_EQ(0, OpenSoundConversion(&record, file.Stream(), 0, 2, 0));
    EXPECT_EQ(expected[i], DrainConversion(&record, 999));
    ASSERT_EQ(0, SeekConversion(&record, 321));
    Bytes piece(50);
    ASSERT_EQ(50, ConvertSoundBytes(&record, piece.data(), 50));
    // 8-bit mono is 1 byte a frame; the float file becomes 16-bit mono, 2 bytes a frame.
    const std::size_t at = 321u * (i == 0 ? 1 : 2);
    EXPECT_TRUE(std::equal(piece.begin(), piece.end(), expected[i].begin() + static_cast<long>(at)));
    EXPECT_EQ(expected[i], WholeConversion(&record));
    CloseConversion(&record);
  }
}

}  // namespace
