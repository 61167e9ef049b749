// Fixture of the movie tests: the sound system's fixture (memory files under "C:\snd\", the log, manual-render
// audio, the settable clock) with the movie handle type registered and the YUV tables built, and helpers that
// read the frame a decoder or a movie shows.
#pragma once

#include <ogg/ogg.h>

#include "../sound/SoundSystemFixture.h"
#include "Library/Main/KvMovieInternal.h"
#include "MovieFixture.h"

class MovieTestFixture : public SoundSystemFixture {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(SoundSystemFixture::SetUp());
    BuildYuvConversionTables();
    ASSERT_EQ(0, InitializeMovieManager());
  }
  void TearDown() override {
    EXPECT_EQ(0, TerminateMovieHandleManager());
    SoundSystemFixture::TearDown();
  }

  // Stores the fixture as "C:\snd\<name>" and returns its bytes.
  static std::vector<unsigned char> AddMovie(const char* name, const MovieFixtureRecipe& recipe) {
    std::vector<unsigned char> bytes = EncodeTheoraMovieFixture(recipe);
    EXPECT_FALSE(bytes.empty());
    MemorySoundFiles::Files()[std::string("C:\\snd\\") + name] = bytes;
    return bytes;
  }
  static void AddBytes(const char* name, const std::vector<unsigned char>& bytes) {
    MemorySoundFiles::Files()[std::string("C:\\snd\\") + name] = bytes;
  }

  // The frame index the decoder's image shows after converting its current frame; -1 unreadable, -2 nothing came.
  static int ShownFrame(TheoraDecoder* decoder) {
    decoder->ImageDone = 0;
    if (ConvertTheoraFrameToImage(decoder, 1, 0, nullptr) != 1) return -2;
    const BaseImage* image = GetTheoraFrameImage(decoder);
    return ReadMovieFixtureFrameIndex(image->Pixels, image->Pitch, image->Width, image->Height);
  }
};

// The Ogg pages of a file, in order, with their byte offsets.
struct OggPageView {
  std::size_t Offset;
  std::size_t Size;
  int Serial;
  long long Granule;
};
inline std::vector<OggPageView> ListOggPages(const std::vector<unsigned char>& bytes) {
  std::vector<OggPageView> pages;
  std::size_t at = 0;
  while (at + 27 <= bytes.size()) {
    const unsigned char* h = bytes.data() + at;
    const int segments = h[26];
    std::size_t body = 0;
    for (int i = 0; i < segments; ++i) body += h[27 + i];
    long long granule = 0;
    for (int i = 7; i >= 0; --i) granule = granule << 8 | h[6 + i];
    const int serial = h[14] | h[15] << 8 | h[16] << 16 | h[17] << 24;
    const std::size_t size = 27 + static_cast<std::size_t>(segments) + body;
    pages.push_back({at, size, serial, granule});
    at += size;
  }
  return pages;
}

// Recomputes the checksum of the page at `offset` after its bytes were changed.
inline void ResealOggPage(std::vector<unsigned char>& bytes, const OggPageView& page) {
  ogg_page p;
  p.header = bytes.data() + page.Offset;
  p.header_len = 27 + bytes[page.Offset + 26];
  p.body = p.header + p.header_len;
  p.body_len = static_cast<long>(page.Size) - p.header_len;
  ogg_page_checksum_set(&p);
}
