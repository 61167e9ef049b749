// A movie's sound track through the Ogg Vorbis conversion: the file interleaves the pictures' pages with the
// sound's, which the library cannot bisect. The conversion must still start at the first sample and seek, giving
// exactly the samples of the sound track alone.
#include "Library/Main/KvSoundConvert.h"
#include "MovieTestFixture.h"

namespace {

// The pages of one logical stream.
std::vector<unsigned char> OnlyStream(const std::vector<unsigned char>& bytes, int serial) {
  std::vector<unsigned char> out;
  for (const OggPageView& page : ListOggPages(bytes))
    if (page.Serial == serial)
      out.insert(out.end(), bytes.begin() + static_cast<std::ptrdiff_t>(page.Offset),
                 bytes.begin() + static_cast<std::ptrdiff_t>(page.Offset + page.Size));
  return out;
}

struct Converted {
  std::vector<unsigned char> whole;
  std::vector<unsigned char> afterSeek;
};

Converted Convert(const std::vector<unsigned char>& file, int seekFrame) {
  Converted out;
  MemoryStream* memory = CreateMemoryStream(file.data(), static_cast<int>(file.size()));
  DataStream stream{*GetMemoryStreamFunctions(), memory};
  SoundConvertRecord record;
  EXPECT_EQ(0, OpenSoundConversion(&record, &stream, kSoundConvertMovieMask, 2, 1));
  K_WAVEFORMATEX format;
  void* block = nullptr;
  int size = 0;
  if (ConvertWholeSound(&record, &format, &block, &size) == 0) {
    out.whole.assign(static_cast<unsigned char*>(block), static_cast<unsigned char*>(block) + size);
    FreeMemory(block);
  }
  EXPECT_EQ(0, SeekConversion(&record, seekFrame));
  std::vector<unsigned char> piece(4000);
  const int n = ConvertSoundBytes(&record, piece.data(), static_cast<int>(piece.size()));
  out.afterSeek.assign(piece.begin(), piece.begin() + std::max(0, n));
  CloseConversion(&record);
  CloseMemoryStream(memory);
  return out;
}

class MovieSoundTrackTest : public MovieTestFixture {};

TEST_F(MovieSoundTrackTest, AnInterleavedTrackConvertsAndSeeksLikeTheTrackAlone) {
  MovieFixtureRecipe recipe;
  recipe.Frames = 30;
  recipe.Quality = 20;
  recipe.SoundChannels = 2;
  recipe.SoundRate = 22050;
  const std::vector<unsigned char> movie = EncodeTheoraMovieFixture(recipe);
  const std::vector<unsigned char> alone = OnlyStream(movie, 0x5A17);
  ASSERT_LT(alone.size(), movie.size());
  for (int seekFrame : {0, 5000, 17}) {
    SCOPED_TRACE(seekFrame);
    const Converted fromMovie = Convert(movie, seekFrame);
    const Converted fromTrack = Convert(alone, seekFrame);
    ASSERT_EQ(22050u * 4, fromTrack.whole.size());
    EXPECT_TRUE(fromMovie.whole == fromTrack.whole);
    ASSERT_FALSE(fromTrack.afterSeek.empty());
    EXPECT_TRUE(fromMovie.afterSeek == fromTrack.afterSeek);
  }
}

}  // namespace
