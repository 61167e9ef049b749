// The layer's ACM: each codec against sox's decode of a file sox encodes here, MPEG audio against libmpg123
// driven directly, the convert contract, and the refusal of malformed formats.
#include <gtest/gtest.h>
#include <mpg123.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "AcmFixtures.h"
#include "Platform/Acm/KAcm.h"

namespace {

using namespace acm_fixtures;

// A format block of at least 18 bytes.
Bytes FormatBlock(Bytes fmt) {
  // Pads short blocks with zeros to the 18 bytes of a WAVEFORMATEX with cbSize, so reads of the
  // header stay inside the buffer.
  if (fmt.size() < 18) fmt.resize(18, 0);
  return fmt;
}
// The pointer is into b's storage, so b must outlive every use of it and must not be resized
// meanwhile.
K_WAVEFORMATEX* AsFormat(Bytes& b) { return reinterpret_cast<K_WAVEFORMATEX*>(b.data()); }

// Decodes all of source through one stream, in source pieces of `piece` bytes and destination room of `room`
// bytes, carrying the unused source over like the engine does.
Bytes DecodeThroughAcm(Bytes format, const Bytes& source, size_t piece, size_t room) {
  // With WFORMATTAG only the PCM tag is fixed; suggest fills in the channels, rate and sample
  // size.
  K_WAVEFORMATEX pcm{};
  pcm.wFormatTag = K_WAVE_FORMAT_PCM;
  EXPECT_EQ(K_MMSYSERR_NOERROR,
            K_acmFormatSuggest(nullptr, AsFormat(format), &pcm, sizeof pcm, K_ACM_FORMATSUGGESTF_WFORMATTAG));
  K_HACMSTREAM stream = nullptr;
  EXPECT_EQ(K_MMSYSERR_NOERROR, K_acmStreamOpen(&stream, nullptr, AsFormat(format), &pcm, nullptr, 0, 0,
                                                K_ACM_STREAMOPENF_NONREALTIME));
  Bytes out, dst(room);
  size_t pos = 0;
  // The stream is null if opening failed, and then nothing is decoded.
  while (stream != nullptr && pos < source.size()) {
    Bytes src(source.begin() + pos, source.begin() + std::min(source.size(), pos + piece));
    K_ACMSTREAMHEADER h{};
    h.cbStruct = sizeof h;
    h.pbSrc = src.data();
    h.cbSrcLength = static_cast<K_DWORD>(src.size());
    h.pbDst = dst.data();
    h.cbDstLength = static_cast<K_DWORD>(dst.size());
    EXPECT_EQ(K_MMSYSERR_NOERROR, K_acmStreamPrepareHeader(stream, &h, 0));
    EXPECT_EQ(K_MMSYSERR_NOERROR, K_acmStreamConvert(stream, &h, K_ACM_STREAMCONVERTF_BLOCKALIGN));
    EXPECT_EQ(K_MMSYSERR_NOERROR, K_acmStreamUnprepareHeader(stream, &h, 0));
    EXPECT_LE(h.cbSrcLengthUsed, h.cbSrcLength);
    EXPECT_LE(h.cbDstLengthUsed, h.cbDstLength);
    // A call that produces nothing means the rest of the source holds no whole block; without this
    // break the loop would repeat that call forever.
    if (h.cbDstLengthUsed == 0) break;
    out.insert(out.end(), dst.begin(), dst.begin() + h.cbDstLengthUsed);
    // Only the used bytes advance the position; the rest is sent again at the front of the next
    // piece.
    pos += h.cbSrcLengthUsed;
  }
  if (stream != nullptr) {
    EXPECT_EQ(K_MMSYSERR_NOERROR, K_acmStreamClose(stream, 0));
  }
  return out;
}

struct SoxCase {
  const char* name;
  const char* encoding;  // sox's -e argument
  int channels;
  int rate;
  int frames;
};

class AcmSoxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without sox there is nothing to compare against, so the test is skipped rather than failed.
    if (!RunTool("command -v sox")) GTEST_SKIP() << "sox is not installed (scripts/setup installs it)";
  }
};

TEST_F(AcmSoxTest, BlockCodecsDecodeAsSoxDoes) {
  const SoxCase cases[] = {
      {"IMA ADPCM mono 8000", "ima-adpcm", 1, 8000, 4000},      {"IMA ADPCM stereo 22050", "ima-adpcm", 2, 22050, 7001},
      {"IMA ADPCM stereo 44100", "ima-adpcm", 2, 44100, 9000},  {"MS ADPCM mono 11025", "ms-adpcm", 1, 11025, 5000},
      {"MS ADPCM stereo 22050", "ms-adpcm", 2, 22050, 6003},     {"MS ADPCM stereo 44100", "ms-adpcm", 2, 44100, 9000},
      {"A-law mono", "a-law", 1, 8000, 3001},                   {"A-law stereo", "a-law", 2, 22050, 3000},
      {"mu-law mono", "u-law", 1, 8000, 3001},                  {"mu-law stereo", "u-law", 2, 44100, 3000},
      {"extensible 24-bit stereo", "signed-integer -b 24", 2, 48000, 3000},
      {"extensible 32-bit mono", "signed-integer -b 32", 1, 44100, 3000},
      {"extensible 16-bit, four channels", "signed-integer -b 16", 4, 22050, 3000},
  };
  TempDir dir;
  for (const SoxCase& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(EncodeAndDecodeWithSox(dir, c.encoding, c.channels, c.rate, c.frames, "expected.raw"));
    Bytes fmt, data;
    ASSERT_TRUE(SplitWave(ReadFile(dir / "coded.wav"), &fmt, &data));
    const Bytes expected = ReadFile(dir / "expected.raw");
    ASSERT_FALSE(expected.empty());
    // Block align is the little-endian 16-bit field at offset 12 of the format block.
    const int blockAlign = fmt[12] | (fmt[13] << 8);
    const size_t blocks = data.size() / blockAlign;
    // Each block must decode to the same number of bytes, so the expected PCM splits evenly into
    // blockOutput per block.
    ASSERT_EQ(0u, expected.size() % blocks);
    const size_t blockOutput = expected.size() / blocks;
    // sox pads the last block, so the whole data decodes; whole and in pieces of odd sizes give the same PCM.
    EXPECT_EQ(expected, DecodeThroughAcm(fmt, data, data.size(), 1 << 22));
    EXPECT_EQ(expected, DecodeThroughAcm(fmt, data, 2048, 1 << 16));
    // Pieces of three blocks plus one byte, with room for one and a half blocks' output, force one
    // block per call and carry source over from call to call.
    EXPECT_EQ(expected, DecodeThroughAcm(fmt, data, blockAlign * 3 + 1, blockOutput + blockOutput / 2));
    // A short final block is not a whole block: nothing of it decodes.
    const Bytes cut(data.begin(), data.end() - 1);
    const Bytes partial = DecodeThroughAcm(fmt, cut, cut.size(), 1 << 22);
    EXPECT_EQ(Bytes(expected.begin(), expected.end() - blockOutput), partial);
  }
}

TEST(AcmConvertTest, ExtensibleFloatFollowsTheFloatRule) {
  Bytes format;
  // An extensible block of one channel at 8000 Hz, four-byte blocks and 32 bits, cbSize 22; its
  // sub-format starts at byte 24.
  PutU16(format, 0xFFFE), PutU16(format, 1), PutU32(format, 8000), PutU32(format, 32000), PutU16(format, 4),
      PutU16(format, 32), PutU16(format, 22), PutU16(format, 32), PutU32(format, 4);
  format.insert(format.end(), {3, 0, 0, 0, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71});
  const float samples[] = {1.0f, -1.0f, 0.5f, 0.99999f, 2.5f, -7.0f, -0.00001f, std::nanf("")};
  // Full scale and anything beyond it clamp to the 16-bit range, 0.5 gives 16384, and NaN and tiny
  // values give 0.
  const short expected[] = {32767, -32768, 16384, 32767, 32767, -32768, 0, 0};
  Bytes source(sizeof samples);
  std::memcpy(source.data(), samples, sizeof samples);
  Bytes want(sizeof expected);
  std::memcpy(want.data(), expected, sizeof expected);
  EXPECT_EQ(want, DecodeThroughAcm(format, source, source.size(), 1024));
  // A sub-format other than PCM or float, and a float container other than 32 bits, are refused.
  Bytes other = format;
  // Changes the first byte of the sub-format.
  other[24] = 2;
  K_WAVEFORMATEX pcm{K_WAVE_FORMAT_PCM, 1, 8000, 16000, 2, 16, 0};
  EXPECT_EQ(K_ACMERR_NOTPOSSIBLE, K_acmFormatSuggest(nullptr, AsFormat(other), &pcm, sizeof pcm, 0));
  Bytes narrow = format;
  // A 24-bit float container, with the block align made to match it.
  narrow[14] = 24;
  narrow[12] = 3;
  EXPECT_EQ(K_ACMERR_NOTPOSSIBLE, K_acmFormatSuggest(nullptr, AsFormat(narrow), &pcm, sizeof pcm, 0));
}

// The convert contract with BLOCKALIGN: whole source blocks only, never past the destination, and only source
// bytes whose output was delivered count as used.
TEST(AcmConvertTest, ConvertTakesWholeBlocksThatFitTheDestination) {
  // The cases treat this as IMA ADPCM blocks of 256 bytes, each decoding to 505 mono 16-bit
  // samples, which is 1010 bytes.
  Bytes fmt = FormatBlock({0x11, 0, 1, 0, 0x40, 0x1F, 0, 0, 0, 0, 0, 0, 0, 1, 4, 0, 2, 0, 0xF9, 0x01});
  // Three whole blocks plus 100 bytes, so every case can take its source length from the same
  // buffer.
  Bytes src(256 * 3 + 100, 0x37);
  K_WAVEFORMATEX pcm{};
  pcm.wFormatTag = K_WAVE_FORMAT_PCM;
  ASSERT_EQ(K_MMSYSERR_NOERROR, K_acmFormatSuggest(nullptr, AsFormat(fmt), &pcm, sizeof pcm, K_ACM_FORMATSUGGESTF_WFORMATTAG));
  EXPECT_EQ(16, pcm.wBitsPerSample);
  EXPECT_EQ(1, pcm.nChannels);
  K_HACMSTREAM stream = nullptr;
  ASSERT_EQ(K_MMSYSERR_NOERROR, K_acmStreamOpen(&stream, nullptr, AsFormat(fmt), &pcm, nullptr, 0, 0, 0));
  const K_DWORD blockOut = 505 * 2;
  // Worked case: 640 bytes of source hold two whole blocks, so 512 bytes are used and 2020
  // produced; room for 1515 bytes fits only one block.
  struct Case {
    const char* name;
    K_DWORD srcLen, dstLen, used, produced;
  } cases[] = {
      {"two and a half blocks, room for all", 256 * 2 + 128, 10000, 512, 2 * blockOut},
      {"room for one block and a half", 256 * 3, blockOut + blockOut / 2, 256, blockOut},
      {"room for less than a block", 256 * 3, blockOut - 1, 0, 0},
      {"less than a block of source", 255, 10000, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Sixteen guard bytes beyond the destination length are checked afterwards, so any write past
    // the end is caught.
    Bytes dst(c.dstLen + 16, 0xAB);
    K_ACMSTREAMHEADER h{};
    h.cbStruct = sizeof h;
    h.pbSrc = src.data();
    h.cbSrcLength = c.srcLen;
    h.pbDst = dst.data();
    h.cbDstLength = c.dstLen;
    // A convert on a header that has not been prepared is refused.
    EXPECT_EQ(K_ACMERR_UNPREPARED, K_acmStreamConvert(stream, &h, K_ACM_STREAMCONVERTF_BLOCKALIGN));
    ASSERT_EQ(K_MMSYSERR_NOERROR, K_acmStreamPrepareHeader(stream, &h, 0));
    ASSERT_EQ(K_MMSYSERR_NOERROR, K_acmStreamConvert(stream, &h, K_ACM_STREAMCONVERTF_BLOCKALIGN));
    EXPECT_EQ(c.used, h.cbSrcLengthUsed);
    EXPECT_EQ(c.produced, h.cbDstLengthUsed);
    EXPECT_TRUE(h.fdwStatus & K_ACMSTREAMHEADER_STATUSF_DONE);
    for (size_t i = c.dstLen; i < dst.size(); ++i) ASSERT_EQ(0xAB, dst[i]) << "written past the destination";
    ASSERT_EQ(K_MMSYSERR_NOERROR, K_acmStreamUnprepareHeader(stream, &h, 0));
  }
  K_DWORD size = 0;
  // 1024 source bytes are four blocks, so 4040 bytes come out.
  EXPECT_EQ(K_MMSYSERR_NOERROR, K_acmStreamSize(stream, 256 * 4, &size, K_ACM_STREAMSIZEF_SOURCE));
  EXPECT_EQ(4 * blockOut, size);
  // 1011 destination bytes need more than one block's output, so the size given is the source for
  // two blocks, 512 bytes; sizes round up to whole blocks.
  EXPECT_EQ(K_MMSYSERR_NOERROR, K_acmStreamSize(stream, blockOut + 1, &size, K_ACM_STREAMSIZEF_DESTINATION));
  EXPECT_EQ(512u, size);
  EXPECT_EQ(K_MMSYSERR_NOERROR, K_acmStreamClose(stream, 0));
  K_DWORD maxFormat = 0;
  // An MS ADPCM block with seven coefficient pairs is 18 + 32 = 50 bytes, so the maximum format
  // size must be at least that.
  EXPECT_EQ(K_MMSYSERR_NOERROR, K_acmMetrics(nullptr, K_ACM_METRIC_MAX_SIZE_FORMAT, &maxFormat));
  EXPECT_GE(maxFormat, 50u);
}

// Writes the count given in numCoef, but at most seven coefficient pairs, so a count can disagree
// with the pairs that follow.
Bytes MsAdpcmFormat(int channels, int blockAlign, int samplesPerBlock, int numCoef, int cbSize) {
  static const short kCoef[7][2] = {{256, 0}, {512, -256}, {0, 0}, {192, 64}, {240, 0}, {460, -208}, {392, -232}};
  Bytes b;
  PutU16(b, 2), PutU16(b, channels), PutU32(b, 22050), PutU32(b, 11000), PutU16(b, blockAlign), PutU16(b, 4),
      PutU16(b, cbSize), PutU16(b, samplesPerBlock), PutU16(b, numCoef);
  for (int i = 0; i < numCoef && i < 7; ++i) PutU16(b, kCoef[i][0] & 0xFFFF), PutU16(b, kCoef[i][1] & 0xFFFF);
  return FormatBlock(b);
}

// Builds a 20-byte block: the 18-byte header plus one extra word. The average byte rate is rate
// times block align, and for IMA the extra word is the samples per block.
Bytes SimpleFormat(int tag, int channels, int rate, int blockAlign, int bits, int cbSize, int extraWord) {
  Bytes b;
  PutU16(b, tag), PutU16(b, channels), PutU32(b, rate), PutU32(b, rate * blockAlign), PutU16(b, blockAlign),
      PutU16(b, bits), PutU16(b, cbSize), PutU16(b, extraWord);
  return b;
}

// For mono IMA, 256-byte blocks hold (256 - 4) * 2 + 1 = 505 samples, so 506 disagrees with the
// block align.
TEST(AcmConvertTest, MalformedFormatsAreRefusedAtOpen) {
  struct Case {
    const char* name;
    Bytes format;
  } cases[] = {
      {"IMA without its extra bytes", SimpleFormat(0x11, 1, 8000, 256, 4, 0, 505)},
      {"IMA samples per block against block align", SimpleFormat(0x11, 1, 8000, 256, 4, 2, 506)},
      {"IMA block align not whole groups", SimpleFormat(0x11, 2, 8000, 260, 4, 2, 249)},
      {"IMA block align of the headers only", SimpleFormat(0x11, 1, 8000, 4, 4, 2, 1)},
      {"IMA with no channels", SimpleFormat(0x11, 0, 8000, 256, 4, 2, 505)},
      {"IMA with nine channels", SimpleFormat(0x11, 9, 8000, 9 * 8, 4, 2, 9)},
      {"MS ADPCM coefficients past the extra bytes", MsAdpcmFormat(1, 256, 500, 7, 4 + 4 * 6)},
      {"MS ADPCM without coefficients", MsAdpcmFormat(1, 256, 500, 0, 4)},
      {"MS ADPCM samples past the block", MsAdpcmFormat(1, 256, 501, 7, 32)},
      {"MS ADPCM block shorter than its headers", MsAdpcmFormat(2, 13, 2, 7, 32)},
      {"MS ADPCM with three channels", MsAdpcmFormat(3, 256, 160, 7, 32)},
      {"A-law of 16 bits", SimpleFormat(6, 1, 8000, 2, 16, 0, 0)},
      {"mu-law block align against channels", SimpleFormat(7, 2, 8000, 1, 8, 0, 0)},
      {"PCM of 12 bits", SimpleFormat(1, 1, 8000, 2, 12, 0, 0)},
      {"rate of zero", SimpleFormat(7, 1, 0, 1, 8, 0, 0)},
      {"unknown tag", SimpleFormat(0x55AA, 1, 8000, 1, 8, 0, 0)},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes format = FormatBlock(c.format);
    K_WAVEFORMATEX pcm{K_WAVE_FORMAT_PCM, 1, 8000, 16000, 2, 16, 0};
    EXPECT_EQ(K_ACMERR_NOTPOSSIBLE,
              K_acmFormatSuggest(nullptr, AsFormat(format), &pcm, sizeof pcm, K_ACM_FORMATSUGGESTF_WFORMATTAG));
    // The handle starts out non-null, so the check below shows that a failed open writes null.
    K_HACMSTREAM stream = reinterpret_cast<K_HACMSTREAM>(1);
    EXPECT_EQ(K_ACMERR_NOTPOSSIBLE, K_acmStreamOpen(&stream, nullptr, AsFormat(format), &pcm, nullptr, 0, 0, 0));
    EXPECT_EQ(nullptr, stream);
  }
  // A well-formed source with a destination other than the codec's PCM is refused too.
  Bytes ima = FormatBlock(SimpleFormat(0x11, 1, 8000, 256, 4, 2, 505));
  // A stereo destination for a mono source is refused; the same call with mono succeeds.
  K_WAVEFORMATEX wrong{K_WAVE_FORMAT_PCM, 2, 8000, 32000, 4, 16, 0};
  K_HACMSTREAM stream = nullptr;
  EXPECT_EQ(K_ACMERR_NOTPOSSIBLE, K_acmStreamOpen(&stream, nullptr, AsFormat(ima), &wrong, nullptr, 0, 0, 0));
  wrong = {K_WAVE_FORMAT_PCM, 1, 8000, 16000, 2, 16, 0};
  ASSERT_EQ(K_MMSYSERR_NOERROR, K_acmStreamOpen(&stream, nullptr, AsFormat(ima), &wrong, nullptr, 0, 0, 0));
  EXPECT_EQ(K_MMSYSERR_NOERROR, K_acmStreamClose(stream, 0));
}

// A tag-85 block with 12 extra bytes, built from the case's channels and rate.
Bytes Mp3Format(int channels, int rate) {
  Bytes b;
  PutU16(b, 85), PutU16(b, channels), PutU32(b, rate), PutU32(b, 16000), PutU16(b, 1), PutU16(b, 0), PutU16(b, 12),
      PutU16(b, 1), PutU32(b, 0), PutU16(b, 417), PutU16(b, 1), PutU16(b, 700);
  return b;
}

TEST_F(AcmSoxTest, MpegAudioDecodesAsTheLibraryDoes) {
  // lame encodes the input here, so without it the test is skipped.
  if (!RunTool("command -v lame")) GTEST_SKIP() << "lame is not installed (scripts/setup installs it)";
  struct Case {
    const char* name;
    int channels, rate;
    const char* options;
  } cases[] = {
      {"MPEG-1 Layer III stereo, constant rate", 2, 44100, "-b 128"},
      {"MPEG-1 Layer III mono, variable rate with an info frame", 1, 32000, "-V 4 -m m"},
      {"MPEG-2 Layer III stereo, constant rate", 2, 22050, "-b 64"},
      {"MPEG-2 Layer III mono, variable rate", 1, 16000, "-V 6 -m m"},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Half a second of audio plus 77 frames, so the end does not fall on a frame boundary.
    WriteFile(dir / "in.wav", MakePcmWave(c.channels, c.rate, c.rate / 2 + 77));
    ASSERT_TRUE(RunTool(std::string("lame --quiet --noreplaygain -t ") + c.options + " " + (dir / "in.wav") + " " +
                    (dir / "out.mp3")));
    const Bytes mp3 = ReadFile(dir / "out.mp3");
    const Bytes expected = DecodeWithLibrary(mp3, c.channels, c.rate);
    ASSERT_FALSE(expected.empty());
    // Rates below 32000 give 576 samples per frame, others 1152; at 2 bytes each, 44100 Hz stereo
    // gives 1152 * 2 * 2 = 4608 bytes.
    const size_t frameOutput = (c.rate < 32000 ? 576 : 1152) * 2 * c.channels;
    EXPECT_EQ(0u, expected.size() % frameOutput);
    // Every whole frame decodes at the call that gives it, the last one included.
    EXPECT_EQ(expected, DecodeThroughAcm(Mp3Format(c.channels, c.rate), mp3, mp3.size(), 1 << 22));
    EXPECT_EQ(expected, DecodeThroughAcm(Mp3Format(c.channels, c.rate), mp3, 2048, 1 << 16));
    // Room for one frame plus three bytes: each call can deliver at most one frame.
    EXPECT_EQ(expected, DecodeThroughAcm(Mp3Format(c.channels, c.rate), mp3, 1500, frameOutput + 3));
    // The last frame alone: it decodes at once, without a following header.
    size_t last = 0;
    // Walks the frames by their header lengths to find where the last one starts; a zero length
    // would stop the walk from advancing, so it fails the test.
    for (size_t pos = 0; pos + 4 <= mp3.size();) {
      const size_t length = Layer3FrameLength(&mp3[pos]);
      ASSERT_NE(0u, length);
      last = pos;
      pos += length;
    }
    const Bytes lastFrame(mp3.begin() + last, mp3.end());
    // The last frame alone decodes to exactly one frame of output.
    EXPECT_EQ(frameOutput, DecodeThroughAcm(Mp3Format(c.channels, c.rate), lastFrame, lastFrame.size(), 1 << 16).size());
  }
}

}  // namespace
