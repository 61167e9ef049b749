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

// Every sample vorbisfile's ov_read gives after `start` has placed the freshly opened decoder; holes are read past.
template <typename Start>
Bytes ReferenceDecodeAfter(const Bytes& bytes, int bytesPerSample, Start start) {
  ReferenceSource source{&bytes, 0};
  OggVorbis_File vf;
  const ov_callbacks callbacks = {ReferenceRead, ReferenceSeek, nullptr, ReferenceTell};
  Bytes out;
  if (ov_open_callbacks(&source, &vf, nullptr, 0, callbacks) != 0) return out;
  start(&vf);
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

// Every sample from `frame` on as vorbisfile's ov_read gives it.
Bytes ReferenceDecode(const Bytes& bytes, int bytesPerSample, long long frame = 0) {
  return ReferenceDecodeAfter(bytes, bytesPerSample, [frame](OggVorbis_File* vf) {
    if (frame != 0) ov_pcm_seek(vf, frame);
  });
}

// Every sample from the file's first byte on (ov_raw_seek to 0).
Bytes ReferenceDecodeFromFirstByte(const Bytes& bytes, int bytesPerSample) {
  return ReferenceDecodeAfter(bytes, bytesPerSample, [](OggVorbis_File* vf) { ov_raw_seek(vf, 0); });
}

// Every sample after the decoder read to the end and then searched its pages for frame 0 (ov_pcm_seek).
Bytes ReferenceDecodeAfterSearchedRewind(const Bytes& bytes, int bytesPerSample) {
  return ReferenceDecodeAfter(bytes, bytesPerSample, [bytesPerSample](OggVorbis_File* vf) {
    char buffer[4096];
    for (;;) {
      int section = 0;
      const long n = ov_read(vf, buffer, sizeof buffer, 0, bytesPerSample, bytesPerSample == 1 ? 0 : 1, &section);
      if (n != OV_HOLE && n <= 0) break;
    }
    ov_pcm_seek(vf, 0);
  });
}

// Byte offsets of the pages of an Ogg file.
std::vector<std::size_t> PageOffsets(const Bytes& bytes) {
  std::vector<std::size_t> pages;
  for (std::size_t i = 0; i + 4 <= bytes.size(); ++i)
    if (std::memcmp(bytes.data() + i, "OggS", 4) == 0) pages.push_back(i);
  return pages;
}

// The pages of an Ogg file read by their headers: where each starts and how many bytes it has.
struct PageSpan {
  std::size_t offset;
  std::size_t size;
};
std::vector<PageSpan> PageSpans(const Bytes& bytes) {
  std::vector<PageSpan> pages;
  for (std::size_t at = 0; at + 27 <= bytes.size();) {
    const std::size_t header = 27 + std::size_t{bytes[at + 26]};
    if (at + header > bytes.size()) break;
    std::size_t body = 0;
    for (std::size_t i = 27; i < header; ++i) body += bytes[at + i];
    pages.push_back({at, header + body});
    at += header + body;
  }
  return pages;
}

// Writes the checksum of the page at `offset` again after its bytes were changed.
void ResealPage(Bytes& bytes, std::size_t offset) {
  ogg_page page;
  page.header = bytes.data() + offset;
  page.header_len = 27 + bytes[offset + 26];
  page.body = page.header + page.header_len;
  page.body_len = 0;
  for (long i = 27; i < page.header_len; ++i) page.body_len += bytes[offset + static_cast<std::size_t>(i)];
  ogg_page_checksum_set(&page);
}

void SetPageGranule(Bytes& bytes, std::size_t offset, long long granule) {
  for (int i = 0; i < 8; ++i) bytes[offset + 6 + i] = static_cast<std::uint8_t>(granule >> (8 * i));
  ResealPage(bytes, offset);
}

// Rewrites the end position (granule position) of the file's last page and its checksum.
Bytes WithLastGranule(Bytes bytes, long long granule) {
  SetPageGranule(bytes, PageOffsets(bytes).back(), granule);
  return bytes;
}

// Every audio page's end position moved on by `frames`: a stream that starts after frame 0, as one cut out of a
// longer stream does.
Bytes WithGranulesShifted(Bytes bytes, long long frames) {
  for (const PageSpan& page : PageSpans(bytes)) {
    long long granule = 0;
    for (int i = 7; i >= 0; --i) granule = granule << 8 | bytes[page.offset + 6 + static_cast<std::size_t>(i)];
    if (granule > 0) SetPageGranule(bytes, page.offset, granule + frames);
  }
  return bytes;
}

// A damaged file that leads the library's search for a frame on the sound's first audio page astray: the headers
// of a 400-frame stereo stream, 3 stray bytes, a page of another stream, stray bytes, and the only audio page
// exactly 2048 bytes after that other page. The search reads the other page and then, in the same place of its
// read buffer, the audio page; it takes in a page made of the one's header and the other's size, and the packets
// it then hands out reach past the bytes it holds.
Bytes FileThatMisleadsThePageSearch() {
  const Bytes ogg = EncodeOggVorbisFixture({{2, 8000, 400}});
  const std::vector<PageSpan> pages = PageSpans(ogg);
  if (pages.size() != 3) return Bytes{};
  const std::size_t data = pages[2].offset;
  Bytes out(ogg.begin(), ogg.begin() + static_cast<long>(data));
  out.insert(out.end(), 3, 0);
  const std::size_t other = out.size();
  const std::uint8_t header[28] = {'O', 'g', 'g', 'S', 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0x77, 0x77, 0, 0,
                                   0,   0,   0,   0,   0, 0, 0, 0, 1, 30};
  out.insert(out.end(), header, header + sizeof header);
  out.insert(out.end(), 30, 0x5A);
  ResealPage(out, other);
  out.resize(other + 2048, 0);
  out.insert(out.end(), ogg.begin() + static_cast<long>(data), ogg.end());
  return out;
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

// A mono link of a tone, with its own serial number.
Bytes ToneLink(int frames, int serial, float step) {
  Bytes link;
  EXPECT_TRUE(AppendOggVorbisLink(link, 1, 8000, frames, serial, 0.2f, FillTone, &step));
  return link;
}

// On valid files a rewind gives the bytes of the first play, which are also what the library gives after searching
// its pages for frame 0 and what it decodes from the file's first byte; a seek anywhere else lands where the
// library's page search lands. The whole sound is its links decoded one by one.
TEST_F(OggConvertTest, RewindsAndSeeksOfValidFilesGiveWhatTheLibraryGives) {
  struct Case {
    const char* name;
    std::vector<Bytes> links;
    int bytesPerSample;
  };
  const Case cases[] = {
      {"mono 16-bit", {EncodeOggVorbisFixture({{1, 44100, 30000}})}, 2},
      {"stereo 8-bit", {EncodeOggVorbisFixture({{2, 22050, 20000}})}, 1},
      {"starts after frame 0", {WithGranulesShifted(EncodeOggVorbisFixture({{2, 22050, 20000}}), 5000)}, 2},
      {"chained", {ToneLink(9000, 200, 0.05f), ToneLink(12000, 201, 0.13f), ToneLink(5000, 202, 0.21f)}, 2},
      {"chained, a one-page first link", {ToneLink(300, 100, 0.05f), ToneLink(9000, 101, 0.21f)}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes file, whole;
    for (const Bytes& link : c.links) {
      file.insert(file.end(), link.begin(), link.end());
      const Bytes samples = ReferenceDecode(link, c.bytesPerSample);
      ASSERT_FALSE(samples.empty());
      whole.insert(whole.end(), samples.begin(), samples.end());
    }
    EXPECT_EQ(whole, ReferenceDecodeAfterSearchedRewind(file, c.bytesPerSample));
    EXPECT_EQ(whole, ReferenceDecodeFromFirstByte(file, c.bytesPerSample));

    MemorySource source(file);
    SoundConvertRecord record;
    ASSERT_EQ(0, OpenSoundConversion(&record, source.Stream(), 0, c.bytesPerSample, 0));
    EXPECT_EQ(static_cast<int>(whole.size()), GetConvertedSize(&record));
    EXPECT_EQ(whole, DrainConversion(&record, 4096));
    EXPECT_EQ(0, SeekConversion(&record, 0));
    EXPECT_EQ(whole, DrainConversion(&record, 1000));
    EXPECT_EQ(whole, WholeConversion(&record));
    const long long frames = static_cast<long long>(whole.size()) / record.Format.nBlockAlign;
    for (long long frame : {1LL, 777LL, frames / 2, frames - 10}) {
      SCOPED_TRACE(frame);
      EXPECT_EQ(0, SeekConversion(&record, static_cast<int>(frame)));
      EXPECT_EQ(ReferenceDecode(file, c.bytesPerSample, frame), DrainConversion(&record, 4096));
    }
    EXPECT_EQ(0, CloseConversion(&record));
  }
}

// A file on which the library's own search for a frame near the start corrupts the decoder: the conversion starts
// and rewinds at the file's first byte, and a seek within the first page reads on from there, so every delivery
// is what the library decodes from the first byte.
TEST_F(OggConvertTest, FileThatMisleadsThePageSearchConvertsFromItsFirstByte) {
  const Bytes file = FileThatMisleadsThePageSearch();
  ASSERT_FALSE(file.empty()) << "the fixture's stream no longer fits in one audio page";
  const Bytes expected = ReferenceDecodeFromFirstByte(file, 2);
  ASSERT_EQ(400u * 4, expected.size());
  MemorySource source(file);
  SoundConvertRecord record;
  ASSERT_EQ(0, OpenSoundConversion(&record, source.Stream(), 0, 2, 0));
  ASSERT_EQ(kSoundConvertMethodOgg, record.Method);
  ASSERT_EQ(400 * 4, GetConvertedSize(&record));
  EXPECT_EQ(expected, WholeConversion(&record));
  for (int frame : {200, 52, 390, 1}) {
    SCOPED_TRACE(frame);
    ASSERT_EQ(0, SeekConversion(&record, frame));
    EXPECT_EQ(Bytes(expected.begin() + frame * 4, expected.end()), DrainConversion(&record, 1000));
  }
  ASSERT_EQ(0, SeekConversion(&record, 0));
  EXPECT_EQ(expected, DrainConversion(&record, 1000));
  EXPECT_EQ(0, CloseConversion(&record));
}

}  // namespace
