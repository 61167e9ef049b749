// The ACM conversion method through the conversion framework: ACM-coded WAVE files sox encodes and MP3 files lame
// encodes, converted whole and piecewise, with seeks; the MPEG audio frame scan and header parsing; and the files
// the method must refuse or clamp.
#include <gtest/gtest.h>

#include "AcmFixtures.h"
#include "Library/Main/KvSoundConvertInternal.h"
#include "Library/Main/KvWinApi.h"
#include "SoundConvertFixtures.h"

namespace {

using acm_fixtures::DecodeWithLibrary;
using acm_fixtures::EncodeAndDecodeWithSox;
using acm_fixtures::Layer3FrameLength;
using acm_fixtures::MakePcmWave;
using acm_fixtures::ReadFile;
using acm_fixtures::RunTool;
using acm_fixtures::SplitWave;
using acm_fixtures::TempDir;
using acm_fixtures::WriteFile;

// Each test brings sound decoding up after the leak check's own SetUp and takes it down before the
// leak check's TearDown, so decoding's lifetime nests inside it; a nonzero result from either call
// fails the test.
class AcmConversionTest : public SoundConvertLeakCheck {
 protected:
  void SetUp() override {
    SoundConvertLeakCheck::SetUp();
    ASSERT_EQ(0, InitializeSoundDecoding());
  }
  void TearDown() override {
    EXPECT_EQ(0, TerminateSoundDecoding());
    SoundConvertLeakCheck::TearDown();
  }
  // `command -v` exits 0 only when the shell can find the tool, and RunTool turns that exit status
  // into the result, so tests skip rather than fail where sox or lame is absent.
  static bool HaveTool(const char* tool) { return RunTool(std::string("command -v ") + tool); }
};

// Both ends are clamped to the buffer and an end before the start yields nothing: on 10 bytes,
// Slice(b, 8, 20) gives bytes 8 and 9 and Slice(b, 12, 20) gives an empty vector, which is what a
// read past the end must match.
Bytes Slice(const Bytes& b, size_t from, size_t to) {
  from = std::min(from, b.size());
  return Bytes(b.begin() + from, b.begin() + std::min(std::max(from, to), b.size()));
}

// Whole, piecewise, and after seeks forward (past the buffer and within it) and backward, every result equals
// the expected PCM from the frame sought.
void CheckConversion(const Bytes& file, const Bytes& expected, int channels, int rate) {
  MemorySource source(file);
  SoundConvertRecord record;
  // A flags argument of 0 leaves every flag bit clear, unlike the tests below that pass masks.
  ASSERT_EQ(0, OpenSoundConversion(&record, source.Stream(), 0, 2, 0));
  EXPECT_EQ(kSoundConvertMethodAcm, record.Method);
  EXPECT_EQ(K_WAVE_FORMAT_PCM, record.Format.wFormatTag);
  EXPECT_EQ(channels, record.Format.nChannels);
  EXPECT_EQ(static_cast<K_DWORD>(rate), record.Format.nSamplesPerSec);
  EXPECT_EQ(16, record.Format.wBitsPerSample);
  // The converted size is known right after opening, before any byte is converted, and must match
  // the expected PCM exactly.
  EXPECT_EQ(static_cast<int>(expected.size()), GetConvertedSize(&record));
  EXPECT_EQ(expected, WholeConversion(&record));
  EXPECT_EQ(0, SeekConversion(&record, 0));
  // After the whole conversion the record is rewound and drained with a request size of 999 bytes,
  // an odd size, so requests end in the middle of 16-bit samples and must still join up to the
  // whole.
  EXPECT_EQ(expected, DrainConversion(&record, 999));
  // Bytes per output frame, 16-bit samples times channels: 2 for mono, 4 for stereo; frame numbers
  // become byte offsets through it.
  const size_t align = 2 * channels;
  const int frames = static_cast<int>(expected.size() / align);
  // The seeks run in table order, each from where the previous read stopped, so their names
  // describe the jump from that position; with 30000 frames they go to 0, 20000, 15000, 15100 and
  // 30050.
  struct Seek {
    const char* name;
    int frame;
  } seeks[] = {{"back to the start", 0},   {"forward past the buffer", frames * 2 / 3},
               {"back a little", frames / 2}, {"forward within the buffer", frames / 2 + 100},
               {"past the end", frames + 50}};
  // Seeking to a third and reading 1000 bytes first puts the record mid-file, so the table's first
  // entry is a real backward seek rather than a no-op.
  EXPECT_EQ(0, SeekConversion(&record, frames / 3));
  Bytes head(1000);
  ASSERT_EQ(1000, ConvertSoundBytes(&record, head.data(), 1000));
  EXPECT_EQ(Slice(expected, frames / 3 * align, frames / 3 * align + 1000), head);
  for (const Seek& s : seeks) {
    SCOPED_TRACE(s.name);
    EXPECT_EQ(0, SeekConversion(&record, s.frame));
    Bytes got(3000);
    const int n = ConvertSoundBytes(&record, got.data(), 3000);
    // A read past the end may return zero or a negative count; either leaves got empty, and Slice
    // from beyond the expected data is empty too, so the last case checks that nothing comes back.
    got.resize(n > 0 ? static_cast<size_t>(n) : 0);
    EXPECT_EQ(Slice(expected, s.frame * align, s.frame * align + 3000), got);
  }
  EXPECT_EQ(0, CloseConversion(&record));
}

TEST_F(AcmConversionTest, AcmCodedWaveFilesConvertAsSoxDecodesThem) {
  if (!HaveTool("sox")) GTEST_SKIP() << "sox is not installed (scripts/setup installs it)";
  struct Case {
    const char* name;
    const char* encoding;
    int channels, rate, frames;
  } cases[] = {
      {"IMA ADPCM mono", "ima-adpcm", 1, 22050, 30000},
      {"MS ADPCM stereo", "ms-adpcm", 2, 44100, 50000},
      {"A-law stereo", "a-law", 2, 8000, 20000},
      {"mu-law mono", "u-law", 1, 11025, 20000},
      {"24-bit extensible stereo", "signed-integer -b 24", 2, 48000, 20000},
      // Blocks of 4096 bytes: larger than the usual refill piece, yet they decode.
      {"IMA ADPCM stereo with large blocks", "ima-adpcm", 2, 96000, 60000},
  };
  // One temporary directory serves all cases; each case rewrites in.wav, coded.wav and out.raw
  // before they are read.
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The expected bytes are sox's own decode of the coded file as raw 16-bit PCM, not the tone
    // that went in, so a lossy codec's error does not count against the conversion; the 24-bit
    // case carries its depth inside the encoding string.
    ASSERT_TRUE(EncodeAndDecodeWithSox(dir, c.encoding, c.channels, c.rate, c.frames, "out.raw"));
    // Even the 24-bit source is checked as 16-bit output, since CheckConversion always expects 16
    // bits per sample.
    CheckConversion(ReadFile(dir / "coded.wav"), ReadFile(dir / "out.raw"), c.channels, c.rate);
  }
}

// Builds an ID3v2 tag: 'ID3', the major version, revision 0, the flags and the body size as four
// 7-bit bytes, high first; 300 becomes 0, 0, 2, 44, since 300 = 2 × 128 + 44. The body is bodySize
// bytes of 0x11.
Bytes Id3v2(int major, int flags, int bodySize) {
  Bytes b = {'I', 'D', '3', static_cast<unsigned char>(major), 0, static_cast<unsigned char>(flags),
             static_cast<unsigned char>((bodySize >> 21) & 0x7F), static_cast<unsigned char>((bodySize >> 14) & 0x7F),
             static_cast<unsigned char>((bodySize >> 7) & 0x7F), static_cast<unsigned char>(bodySize & 0x7F)};
  b.resize(b.size() + bodySize, 0x11);
  // With version 4 and flag 0x10, ten more bytes beginning '3DI' follow the body; the size written
  // in the header does not count them.
  if (major == 4 && (flags & 0x10)) b.insert(b.end(), {'3', 'D', 'I', 4, 0, 0, 0, 0, 0, 0});
  return b;
}

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST_F(AcmConversionTest, Mp3FilesConvertAsTheLibraryDecodesTheirFrames) {
  if (!HaveTool("lame")) GTEST_SKIP() << "lame is not installed (scripts/setup installs it)";
  TempDir dir;
  struct Encoding {
    const char* name;
    int channels, rate;
    const char* options;
  } encodings[] = {
      {"MPEG-1 stereo, constant rate", 2, 44100, "-b 128"},
      {"MPEG-2 mono, variable rate with an info frame", 1, 22050, "-V 5 -m m"},
  };
  // An ID3v1 trailer is 128 bytes beginning with 'TAG'.
  Bytes trailer = {'T', 'A', 'G'};
  trailer.resize(128, 0xFF);  // sync-like bytes that the trailer rule keeps out of the data
  for (const Encoding& e : encodings) {
    SCOPED_TRACE(e.name);
    WriteFile(dir / "in.wav", MakePcmWave(e.channels, e.rate, e.rate + 333));
    ASSERT_TRUE(RunTool(std::string("lame --quiet --noreplaygain -t ") + e.options + " " + (dir / "in.wav") + " " +
                        (dir / "out.mp3")));
    const Bytes frames = ReadFile(dir / "out.mp3");
    // libmpg123 decoding the bare frames, with gapless trimming off and the info frame ignored,
    // gives the PCM every variant below must convert to, so tags, the trailer and stray bytes may
    // add no samples.
    const Bytes expected = DecodeWithLibrary(frames, e.channels, e.rate);
    // Each variant wraps the same frames; in the stray bytes 0xFF is followed by 0x00 and by 0x1F,
    // whose top three bits are not all set, so neither is a frame sync and the scan must move past
    // them.
    struct Variant {
      const char* name;
      Bytes file;
    } variants[] = {
        {"bare frames", frames},
        {"ID3v2.3 before", Concat({Id3v2(3, 0, 300), frames})},
        {"ID3v2.4 with a footer before", Concat({Id3v2(4, 0x10, 77), frames})},
        {"ID3v1 trailer after", Concat({frames, trailer})},
        {"stray bytes before the first frame", Concat({{0xFF, 0x00, 0x12, 0xFF, 0x1F}, frames})},
    };
    for (const Variant& v : variants) {
      SCOPED_TRACE(v.name);
      CheckConversion(v.file, expected, e.channels, e.rate);
    }
  }
}

TEST_F(AcmConversionTest, Mp3ScanBuildsTheLayer3FormatFromTheFirstFrame) {
  // Three MPEG-1 Layer III frames at 128 kbit/s, 44100 Hz, padding on, single channel; zero payloads decode to
  // silence.
  Bytes frame = {0xFF, 0xFB, 0x92, 0xC0};
  // 418 bytes is the padded frame length: 144 × 128000 / 44100 = 417.96, truncated to 417, plus
  // one padding byte.
  frame.resize(418, 0);
  const Bytes file = Concat({frame, frame, frame});
  MemorySource source(file);
  SoundConvertRecord record;
  // The flags are the five low bits with kSoundConvertDisableAcmMp3 cleared.
  ASSERT_EQ(0, OpenSoundConversion(&record, source.Stream(), ~kSoundConvertDisableAcmMp3 & 31, 2, 0));
  // Acm.SourceFormat holds the 30-byte format block built from the first frame's header, compared
  // byte for byte.
  const unsigned char* f = record.Acm.SourceFormat;
  const Bytes expectedFormat = {85, 0, 1, 0, 0x44, 0xAC, 0, 0, 0x80, 0x3E, 0, 0, 1, 0, 0,   0,
                                12, 0, 1, 0, 1,    0,    0, 0, 0xA2, 0x01, 1, 0, 0xBC, 0x02};
  EXPECT_EQ(expectedFormat, Bytes(f, f + 30));
  // No tag precedes the frames, so the data starts at 0 and spans all three 418-byte frames.
  EXPECT_EQ(0, record.DataPosition);
  EXPECT_EQ(3 * 418, record.DataSize);
  // Three frames of 1152 samples, one channel of 16 bits: 3 × 1152 × 2 = 6912 bytes.
  EXPECT_EQ(3 * 1152 * 2, GetConvertedSize(&record));
  EXPECT_EQ(0, CloseConversion(&record));
}

TEST_F(AcmConversionTest, Mp3ScanRefusesReservedHeadersAndFilesWithoutFrames) {
  // 417 bytes: the same rate and bitrate without padding, two channels.
  Bytes frame = {0xFF, 0xFB, 0x90, 0x00};
  frame.resize(417, 0);
  struct Case {
    const char* name;
    Bytes file;
  } cases[] = {
      {"stray sync with a reserved layer before the frames", Concat({{0xFF, 0xF9, 0x90, 0x00}, frame})},
      {"stray sync with bitrate index 15 between frames", Concat({frame, {0xFF, 0xFB, 0xF0, 0x00}, frame})},
      {"no frame at all", Bytes(500, 0x42)},
      {"a frame inside an ID3v2 tag only", Concat({Id3v2(3, 0, 417), {1, 2, 3}})},
  };
  // The last case: the tag's body is filled with 0x11, so plant the frame in it.
  std::copy(frame.begin(), frame.end(), cases[3].file.begin() + 10);
  // Unlike the stray bytes the MP3 test accepts, these sync-like headers carry a reserved layer or
  // bitrate index 15 and make the open fail; in the last case the only frame lies inside the tag's
  // 417-byte body, right after its 10-byte header, so it counts as a file without frames.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemorySource source(c.file);
    SoundConvertRecord record;
    EXPECT_EQ(-1, OpenSoundConversion(&record, source.Stream(), ~kSoundConvertDisableAcmMp3 & 31, 2, 0));
  }
}

TEST(Mp3FrameHeaderTest, ParsesEachVersionAndLayerAndRefusesReservedFields) {
  struct Case {
    const char* name;
    unsigned char bytes[4];
    int result;
    Mp3FrameInfo info;
  } cases[] = {
      {"MPEG-1 Layer III 128k 44100 stereo", {0xFF, 0xFB, 0x90, 0x00}, 0, {2, 0, 9, 0, 0, 2, 44100, 128, 417, 1152}},
      {"MPEG-1 Layer III padded mono", {0xFF, 0xFB, 0x92, 0xC0}, 0, {2, 0, 9, 0, 1, 1, 44100, 128, 418, 1152}},
      {"MPEG-2 Layer III 64k 22050", {0xFF, 0xF3, 0x80, 0x40}, 0, {2, 1, 8, 0, 0, 2, 22050, 64, 208, 576}},
      {"MPEG-1 Layer II 192k 48000", {0xFF, 0xFD, 0xA4, 0x00}, 0, {1, 0, 10, 1, 0, 2, 48000, 192, 576, 1152}},
      {"MPEG-2 Layer II 32k 16000", {0xFF, 0xF5, 0x48, 0xC0}, 0, {1, 1, 4, 2, 0, 1, 16000, 32, 288, 1152}},
      {"MPEG-1 Layer I 384k 32000 padded", {0xFF, 0xFF, 0xCA, 0x00}, 0, {0, 0, 12, 2, 1, 2, 32000, 384, 580, 384}},
      {"not a sync", {0xFF, 0xE3, 0x90, 0x00}, -2, {}},
      {"first byte not 0xFF", {0xFE, 0xFB, 0x90, 0x00}, -2, {}},
      {"reserved layer", {0xFF, 0xF9, 0x90, 0x00}, -1, {}},
      {"free format", {0xFF, 0xFB, 0x00, 0x00}, -1, {}},
      {"bitrate index 15", {0xFF, 0xFB, 0xF0, 0x00}, -1, {}},
      {"reserved sample rate", {0xFF, 0xFB, 0x9C, 0x00}, -1, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Mp3FrameInfo info{};
    // -2 marks the two headers not taken as a sync at all, -1 a sync whose layer, bitrate or rate
    // field is reserved, or free format with bitrate index 0.
    ASSERT_EQ(c.result, ParseMp3FrameHeader(&info, c.bytes));
    // On failure the parsed fields are not compared.
    if (c.result != 0) continue;
    EXPECT_EQ(c.info.Layer, info.Layer);
    EXPECT_EQ(c.info.Mpeg2, info.Mpeg2);
    EXPECT_EQ(c.info.BitrateIndex, info.BitrateIndex);
    EXPECT_EQ(c.info.SampleRateIndex, info.SampleRateIndex);
    EXPECT_EQ(c.info.Padding, info.Padding);
    EXPECT_EQ(c.info.Channels, info.Channels);
    EXPECT_EQ(c.info.SampleRate, info.SampleRate);
    EXPECT_EQ(c.info.Bitrate, info.Bitrate);
    EXPECT_EQ(c.info.FrameLength, info.FrameLength);
    EXPECT_EQ(c.info.SamplesPerFrame, info.SamplesPerFrame);
  }
}

// An IMA ADPCM WAVE file made here: 256-byte mono blocks of 505 samples.
Bytes ImaWave(unsigned cbSize, unsigned fmtSize, K_DWORD claimedData, size_t realData) {
  Bytes fmt;
  // Fields in order: format tag 0x11, one channel, 8000 Hz, 4055 bytes per second (about 8000 ×
  // 256 / 505), 256-byte blocks, 4 bits, cbSize, then 505 samples per block: the 4-byte block
  // header carries one sample and the other 252 bytes two each.
  PutU16(fmt, 0x11), PutU16(fmt, 1), PutU32(fmt, 8000), PutU32(fmt, 4055), PutU16(fmt, 256), PutU16(fmt, 4),
      PutU16(fmt, cbSize), PutU16(fmt, 505);
  // fmtSize cuts or pads the chunk: 20 keeps every field, 18 drops the samples per block, 14 ends
  // before the bits per sample.
  fmt.resize(fmtSize, 0);
  Bytes data(realData);
  // Data bytes cycle through i × 37 mod 251, so blocks are not all zero.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i * 37 % 251);
  Bytes file = BuildRiff({{"fmt ", fmt}, {"data", data}});
  // BuildRiff writes the real size; the claim replaces it.
  const size_t dataHeader = 12 + 8 + fmt.size() + (fmt.size() & 1);
  // The claimed size overwrites the 4-byte little-endian size field after the 'data' tag.
  file[dataHeader + 4] = claimedData & 0xFF, file[dataHeader + 5] = (claimedData >> 8) & 0xFF,
  file[dataHeader + 6] = (claimedData >> 16) & 0xFF, file[dataHeader + 7] = claimedData >> 24;
  return file;
}

// Each 256-byte block decodes to 505 mono 16-bit samples, 1010 bytes: 512 real bytes give 2
// blocks, and a 4 GB claim over 768 real bytes converts only the 3 blocks present.
TEST_F(AcmConversionTest, ClaimsBeyondTheFileAreClampedOrRefused) {
  struct Case {
    const char* name;
    Bytes file;
    int result;
    int size;  // converted bytes when opened
  } cases[] = {
      {"a data chunk as long as it claims", ImaWave(2, 20, 512, 512), 0, 2 * 1010},
      {"a data chunk claiming 4 GB converts what the file holds", ImaWave(2, 20, 0xFFFFFFF0u, 768), 0, 3 * 1010},
      {"extra size past the fmt chunk, the chunk holding what the codec needs", ImaWave(40, 20, 512, 512), 0, 2 * 1010},
      {"extra size past the fmt chunk, which lacks the samples per block", ImaWave(2, 18, 512, 512), -1, 0},
      {"a fmt chunk shorter than its fields", ImaWave(2, 14, 512, 512), -1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemorySource source(c.file);
    SoundConvertRecord record;
    // The flags are the five low bits with kSoundConvertDisableAcmWave cleared.
    const int result = OpenSoundConversion(&record, source.Stream(), ~kSoundConvertDisableAcmWave & 31, 2, 0);
    EXPECT_EQ(c.result, result);
    if (result != 0) continue;
    EXPECT_EQ(c.size, GetConvertedSize(&record));
    // The whole conversion yields exactly the size reported at open.
    EXPECT_EQ(static_cast<size_t>(c.size), WholeConversion(&record).size());
    EXPECT_EQ(0, CloseConversion(&record));
  }
}

}  // namespace
