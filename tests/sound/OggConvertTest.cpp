// Sound conversion of Ogg Vorbis data. The expected PCM is what vorbisfile itself decodes from the same bytes
// with a plain ov_read loop, never the signal that was encoded.
#define OV_EXCLUDE_STATIC_CALLBACKS
#include <vorbis/vorbisfile.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "OggFixture.h"
#include "SoundConvertFixtures.h"

namespace {

// The reference: vorbisfile over the bytes with callbacks of its own.
struct ReferenceSource {
  const Bytes* bytes;
  std::size_t position;
};

size_t ReferenceRead(void* buffer, size_t size, size_t count, void* source) {
  auto* s = static_cast<ReferenceSource*>(source);
  const std::size_t left = s->bytes->size() - s->position;
  const std::size_t n = std::min(left, size * count);
  std::memcpy(buffer, s->bytes->data() + s->position, n);
  s->position += n;
  return size == 0 ? 0 : n / size;
}

int ReferenceSeek(void* source, ogg_int64_t offset, int origin) {
  auto* s = static_cast<ReferenceSource*>(source);
  const long long base = origin == SEEK_SET ? 0 : origin == SEEK_CUR ? static_cast<long long>(s->position)
                                                                     : static_cast<long long>(s->bytes->size());
  const long long target = base + offset;
  if (target < 0 || target > static_cast<long long>(s->bytes->size())) return -1;
  s->position = static_cast<std::size_t>(target);
  return 0;
}

long ReferenceTell(void* source) { return static_cast<long>(static_cast<ReferenceSource*>(source)->position); }

// Every sample from `frame` on as vorbisfile's ov_read gives it; holes are read past.
Bytes ReferenceDecode(const Bytes& bytes, int bytesPerSample, long long frame = 0) {
  ReferenceSource source{&bytes, 0};
  OggVorbis_File vf;
  const ov_callbacks callbacks = {ReferenceRead, ReferenceSeek, nullptr, ReferenceTell};
  Bytes out;
  if (ov_open_callbacks(&source, &vf, nullptr, 0, callbacks) != 0) return out;
  if (frame != 0) ov_pcm_seek(&vf, frame);
  char buffer[4096];
  for (;;) {
    int section = 0;
    const long n = ov_read(&vf, buffer, sizeof buffer, 0, bytesPerSample, bytesPerSample == 1 ? 0 : 1, &section);
    if (n == OV_HOLE) continue;
    if (n <= 0) break;
    out.insert(out.end(), buffer, buffer + n);
  }
  ov_clear(&vf);
  return out;
}

// Byte offsets of the pages of an Ogg file.
std::vector<std::size_t> PageOffsets(const Bytes& bytes) {
  std::vector<std::size_t> pages;
  for (std::size_t i = 0; i + 4 <= bytes.size(); ++i)
    if (std::memcmp(bytes.data() + i, "OggS", 4) == 0) pages.push_back(i);
  return pages;
}

// Rewrites the end position (granule position) of the file's last page and its checksum.
Bytes WithLastGranule(Bytes bytes, long long granule) {
  const std::size_t page = PageOffsets(bytes).back();
  for (int i = 0; i < 8; ++i) bytes[page + 6 + i] = static_cast<std::uint8_t>(granule >> (8 * i));
  std::memset(&bytes[page + 22], 0, 4);
  std::uint32_t crc = 0;
  for (std::size_t i = page; i < bytes.size(); ++i) {
    crc ^= static_cast<std::uint32_t>(bytes[i]) << 24;
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
  }
  for (int i = 0; i < 4; ++i) bytes[page + 22 + i] = static_cast<std::uint8_t>(crc >> (8 * i));
  return bytes;
}

class OggConvertTest : public SoundConvertLeakCheck {};

TEST_F(OggConvertTest, OutputMatchesVorbisfileByteForByte) {
  struct Case {
    const char* name;
    std::vector<OggFixtureLink> links;
    int bytesPerSample;
  };
  const Case cases[] = {
      {"mono 16-bit", {{1, 44100, 20000}}, 2},
      {"stereo 16-bit", {{2, 22050, 15000}}, 2},
      {"stereo 8-bit", {{2, 22050, 15000}}, 1},
      {"mono 8-bit", {{1, 8000, 9000}}, 1},
      {"chained, same format", {{2, 22050, 40000}, {2, 22050, 30000}}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes ogg = EncodeOggVorbisFixture(c.links);
    ASSERT_FALSE(ogg.empty());
    const Bytes expected = ReferenceDecode(ogg, c.bytesPerSample);
    long long frames = 0;
    for (const OggFixtureLink& link : c.links) frames += link.Frames;
    const int channels = c.links[0].Channels;
    ASSERT_EQ(static_cast<std::size_t>(frames * channels * c.bytesPerSample), expected.size());

    MemorySource source(ogg);
    SoundConvertRecord record;
    ASSERT_EQ(0, OpenSoundConversion(&record, source.Stream(), 0, c.bytesPerSample, 0));
    EXPECT_EQ(kSoundConvertMethodOgg, record.Method);
    K_WAVEFORMATEX f{};
    GetConvertedFormat(&record, &f);
    EXPECT_EQ(1, f.wFormatTag);
    EXPECT_EQ(channels, f.nChannels);
    EXPECT_EQ(static_cast<K_DWORD>(c.links[0].Rate), f.nSamplesPerSec);
    EXPECT_EQ(8 * c.bytesPerSample, f.wBitsPerSample);
    EXPECT_EQ(channels * c.bytesPerSample, f.nBlockAlign);
    EXPECT_EQ(f.nBlockAlign * f.nSamplesPerSec, f.nAvgBytesPerSec);
    EXPECT_EQ(0, f.cbSize);
    // The total comes from the encoded frame counts of all links.
    EXPECT_EQ(frames * channels * c.bytesPerSample, GetConvertedSize(&record));
    EXPECT_EQ(expected, DrainConversion(&record, 1000));
    EXPECT_EQ(1, record.EndOfData);
    EXPECT_EQ(expected, WholeConversion(&record));
    EXPECT_EQ(0, CloseConversion(&record));
  }
}

TEST_F(OggConvertTest, MonoAt44100HasTheDocumentedFormat) {
  const Bytes ogg = EncodeOggVorbisFixture({{1, 44100, 4410}});
  MemorySource source(ogg);
  SoundConvertRecord record;
  ASSERT_EQ(0, OpenSoundConversion(&record, source.Stream(), 0, 2, 0));
  K_WAVEFORMATEX f{};
  GetConvertedFormat(&record, &f);
  EXPECT_EQ(1, f.nChannels);
  EXPECT_EQ(2, f.nBlockAlign);
  EXPECT_EQ(88200u, f.nAvgBytesPerSec);
  EXPECT_EQ(2 * 4410, GetConvertedSize(&record));
  CloseConversion(&record);
}

TEST_F(OggConvertTest, SeeksLandWhereVorbisfileLands) {
  const Bytes ogg = EncodeOggVorbisFixture({{2, 22050, 30000}});
  MemorySource source(ogg);
  SoundConvertRecord record;
  ASSERT_EQ(0, OpenSoundConversion(&record, source.Stream(), 0, 2, 0));
  const Bytes all = WholeConversion(&record);
  for (int frame : {12345, 100, 29990, 0}) {
    SCOPED_TRACE(frame);
    ASSERT_EQ(0, SeekConversion(&record, frame));
    EXPECT_EQ(frame * 4LL, record.OutputPosition);
    EXPECT_EQ(0, record.ValidBytes);
    const Bytes rest = DrainConversion(&record, 4096);
    EXPECT_EQ(ReferenceDecode(ogg, 2, frame), rest);
  }
  // Frame 0 after the end plays the sound again from its start.
  ASSERT_EQ(1, record.EndOfData);
  ASSERT_EQ(0, SeekConversion(&record, 0));
  EXPECT_EQ(all, DrainConversion(&record, 3000));
  CloseConversion(&record);
}

TEST_F(OggConvertTest, RefusedStreamsAndFormats) {
  struct Case {
    const char* name;
    Bytes bytes;
    int bytesPerSample;
  };
  const Bytes good = EncodeOggVorbisFixture({{2, 22050, 3000}});
  Bytes notVorbis = good;
  notVorbis[28 + 1] ^= 0xFF;  // the first packet's "vorbis" signature
  const Case cases[] = {
      {"chained, channels differ", EncodeOggVorbisFixture({{2, 22050, 3000}, {1, 22050, 3000}}), 2},
      {"chained, rates differ", EncodeOggVorbisFixture({{1, 22050, 3000}, {1, 44100, 3000}}), 2},
      {"9 channels", EncodeOggVorbisFixture({{9, 22050, 2000}}), 2},
      {"3 bytes per sample", good, 3},
      {"0 bytes per sample", good, 0},
      {"not Vorbis", notVorbis, 2},
      {"random bytes", PatternBytes(5000), 2},
      {"empty", Bytes{}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.bytes.size() > 0 || std::string(c.name) == "empty");
    MemorySource source(c.bytes);
    SoundConvertRecord record;
    EXPECT_EQ(-1, OpenSoundConversion(&record, source.Stream(), kSoundConvertMovieMask, c.bytesPerSample, 1));
    EXPECT_EQ(0, record.Opened);
    EXPECT_EQ(0, record.Ogg.DecoderOpen);
  }
}

// The total comes from the last page's end position: a claim the stream could hold is reported, one beyond 4096
// frames per byte of the stream is refused rather than allocated.
TEST_F(OggConvertTest, EndPositionClaimsAreBoundedByTheStream) {
  // Several audio pages, so that the claim of the last one does not also set where the sound begins.
  const Bytes ogg = EncodeOggVorbisFixture({{1, 8000, 40000}});
  ASSERT_GT(PageOffsets(ogg).size(), 4u);
  ASSERT_EQ(ReferenceDecode(ogg, 2).size(), 80000u);
  const long long bound = 4096LL * static_cast<long long>(ogg.size());
  struct Case {
    const char* name;
    long long granule;
    bool accepted;
  };
  const Case cases[] = {
      {"as encoded", 40000, true},
      {"larger, within reach", 500000, true},
      {"at the bound", bound, true},
      {"beyond the bound", bound + 4096, false},
      {"beyond 31 bits of bytes", 0x40000000LL, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes file = WithLastGranule(ogg, c.granule);
    const Bytes expected = ReferenceDecode(file, 2);
    MemorySource source(file);
    SoundConvertRecord record;
    const int result = OpenSoundConversion(&record, source.Stream(), kSoundConvertMovieMask, 2, 1);
    ASSERT_EQ(c.accepted ? 0 : -1, result);
    if (result != 0) continue;
    EXPECT_EQ(2 * c.granule, GetConvertedSize(&record));
    EXPECT_EQ(expected, DrainConversion(&record, 4096));
    CloseConversion(&record);
  }
}

TEST_F(OggConvertTest, MovieSoundTrackOpensWithOnlyOggEnabled) {
  const Bytes ogg = EncodeOggVorbisFixture({{2, 44100, 5000}});
  MemorySource source(ogg);
  RecordingStream spy(source.Stream());
  SoundConvertRecord record;
  ASSERT_EQ(0, OpenSoundConversion(&record, spy.Stream(), kSoundConvertMovieMask, 2, 1));
  EXPECT_EQ(1, record.MovieAudio);
  EXPECT_EQ(kSoundConvertMethodOgg, record.Method);
  EXPECT_EQ(ReferenceDecode(ogg, 2), WholeConversion(&record));
  EXPECT_EQ(0, CloseConversion(&record));
  // The decoder's close callback leaves the stream to its owner.
  EXPECT_EQ(0, spy.CloseCount());
  EXPECT_EQ(0, record.Ogg.DecoderOpen);
}

// A page cut out of the middle makes a hole: the conversion reads past it as vorbisfile's own loop does.
TEST_F(OggConvertTest, HoleInTheDataIsReadPast) {
  const Bytes ogg = EncodeOggVorbisFixture({{1, 22050, 220500}});
  const std::vector<std::size_t> pages = PageOffsets(ogg);
  ASSERT_GT(pages.size(), 6u);
  const std::size_t cut = pages.size() / 2;
  Bytes holed(ogg.begin(), ogg.begin() + static_cast<long>(pages[cut]));
  holed.insert(holed.end(), ogg.begin() + static_cast<long>(pages[cut + 1]), ogg.end());

  const Bytes expected = ReferenceDecode(holed, 2);
  ASSERT_FALSE(expected.empty());
  MemorySource source(holed);
  SoundConvertRecord record;
  ASSERT_EQ(0, OpenSoundConversion(&record, source.Stream(), 0, 2, 0));
  EXPECT_EQ(expected, DrainConversion(&record, 4096));
  CloseConversion(&record);
}

// Every cut of a small file, and bytes damaged here and there, either fail or convert without fault.
TEST_F(OggConvertTest, TruncatedAndDamagedFilesAreHandled) {
  const Bytes ogg = EncodeOggVorbisFixture({{2, 8000, 2500}});
  ASSERT_FALSE(ogg.empty());
  std::vector<Bytes> inputs;
  for (std::size_t len = 0; len < ogg.size(); ++len) inputs.emplace_back(ogg.begin(), ogg.begin() + static_cast<long>(len));
  std::uint32_t s = 99;
  for (int i = 0; i < 200; ++i) {
    Bytes damaged = ogg;
    for (int k = 0; k < 3; ++k) {
      s = s * 1103515245u + 12345u;
      damaged[(s >> 8) % damaged.size()] ^= static_cast<std::uint8_t>(1u << ((s >> 4) & 7));
    }
    inputs.push_back(std::move(damaged));
  }
  int opened = 0;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    SCOPED_TRACE(i);
    MemorySource source(inputs[i]);
    SoundConvertRecord record;
    if (OpenSoundConversion(&record, source.Stream(), 0, 2, 0) != 0) continue;
    ++opened;
    const int size = GetConvertedSize(&record);
    const Bytes pieces = DrainConversion(&record, 4000);
    EXPECT_EQ(0, pieces.size() % 4);
    bool ok = false;
    const Bytes whole = WholeConversion(&record, &ok);
    EXPECT_TRUE(ok);
    EXPECT_LE(whole.size(), static_cast<std::size_t>(size));
    SeekConversion(&record, 1000);
    DrainConversion(&record, 4000);
    EXPECT_EQ(0, CloseConversion(&record));
  }
  EXPECT_GT(opened, 0);
}

void FillTone(void* context, float** channels, int first, int count) {
  const float step = *static_cast<const float*>(context);
  for (int i = 0; i < count; ++i) channels[0][i] = 0.4f * std::sin(step * static_cast<float>(first + i));
}

// A chained file whose first link fits in one page plays both links from the first, whole and piecewise.
TEST_F(OggConvertTest, ChainedFileWithAOnePageFirstLinkPlaysEveryLink) {
  struct Case {
    const char* name;
    int frames[2];
  };
  const Case cases[] = {{"two short links", {300, 500}}, {"a short link, then a long one", {200, 20000}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    float steps[2] = {0.05f, 0.21f};
    Bytes links[2];
    for (int i = 0; i < 2; ++i)
      ASSERT_TRUE(AppendOggVorbisLink(links[i], 1, 8000, c.frames[i], 100 + i, 0.2f, FillTone, &steps[i]));
    Bytes chained = links[0];
    chained.insert(chained.end(), links[1].begin(), links[1].end());
    Bytes expected = ReferenceDecode(links[0], 2);
    const Bytes second = ReferenceDecode(links[1], 2);
    expected.insert(expected.end(), second.begin(), second.end());
    ASSERT_EQ(2u * (c.frames[0] + c.frames[1]), expected.size());

    MemorySource source(chained);
    SoundConvertRecord record;
    ASSERT_EQ(0, OpenSoundConversion(&record, source.Stream(), 0, 2, 0));
    EXPECT_EQ(static_cast<int>(expected.size()), GetConvertedSize(&record));
    EXPECT_EQ(expected, DrainConversion(&record, 1000));
    EXPECT_EQ(expected, WholeConversion(&record));
    EXPECT_EQ(0, CloseConversion(&record));
    MemorySource again(chained);
    ASSERT_EQ(0, OpenSoundConversion(&record, again.Stream(), 0, 2, 0));
    EXPECT_EQ(expected, WholeConversion(&record));
    EXPECT_EQ(0, CloseConversion(&record));
  }
}

// Pages that claim fewer samples than they hold deliver only the announced size, whole and piecewise; a seek the
// library cannot make fails.
TEST_F(OggConvertTest, DeliveryStopsAtTheAnnouncedSizeAndFailedSeeksFail) {
  const Bytes ogg = EncodeOggVorbisFixture({{1, 8000, 40000}});
  const Bytes file = WithLastGranule(ogg, 20000);
  const Bytes held = ReferenceDecode(file, 2);
  ASSERT_GT(held.size(), 40000u) << "the fixture's pages hold more than the claim";
  const Bytes expected(held.begin(), held.begin() + 40000);
  for (int piece : {4096, 333}) {
    SCOPED_TRACE(piece);
    MemorySource source(file);
    SoundConvertRecord record;
    ASSERT_EQ(0, OpenSoundConversion(&record, source.Stream(), 0, 2, 0));
    ASSERT_EQ(40000, GetConvertedSize(&record));
    EXPECT_EQ(expected, DrainConversion(&record, piece));
    std::uint8_t more[16];
    EXPECT_EQ(0, ConvertSoundBytes(&record, more, sizeof more));
    EXPECT_EQ(1, record.EndOfData);
    EXPECT_EQ(expected, WholeConversion(&record));
    CloseConversion(&record);
  }
  MemorySource source(ogg);
  SoundConvertRecord record;
  ASSERT_EQ(0, OpenSoundConversion(&record, source.Stream(), 0, 2, 0));
  EXPECT_EQ(ReferenceDecode(ogg, 2), WholeConversion(&record));
  EXPECT_EQ(-1, SeekConversion(&record, 1000000));  // far past the last frame
  ASSERT_EQ(0, SeekConversion(&record, 39000));
  EXPECT_EQ(ReferenceDecode(ogg, 2, 39000), DrainConversion(&record, 4096));
  CloseConversion(&record);
}

TEST_F(OggConvertTest, FileStreamConvertsLikeMemory) {
  const Bytes ogg = EncodeOggVorbisFixture({{2, 22050, 12000}});
  FileSource file("effect.ogg", ogg);
  ASSERT_TRUE(file.IsOpen());
  SoundConvertRecord record;
  ASSERT_EQ(0, OpenSoundConversion(&record, file.Stream(), 0, 2, 0));
  EXPECT_EQ(ReferenceDecode(ogg, 2), WholeConversion(&record));
  ASSERT_EQ(0, SeekConversion(&record, 5000));
  EXPECT_EQ(ReferenceDecode(ogg, 2, 5000), DrainConversion(&record, 2048));
  CloseConversion(&record);
}

}  // namespace
