// The Ogg Theora decoder on generated movies: the open and its tables against a model read from the pages' own
// segment tables, the frames shown after seeks, steps, wraps and jumps (each frame shows its index in blocks, so a
// frame one late fails), the colours within a tolerance, the chroma layouts and picture offsets, the stock, and
// damaged, truncated and refused files.
#include <set>
#include <thread>

#include "MovieTestFixture.h"
#include "OggFixture.h"

namespace {

constexpr int kTheoraSerial = 0x7E0A;

class TheoraDecoderTest : public MovieTestFixture {
 protected:
  void TearDown() override {
    for (auto& [decoder, file] : open_) {
      CloseTheoraDecoder(decoder);
      CloseFileViaTable(file);
    }
    open_.clear();
    MovieTestFixture::TearDown();
  }
  TheoraDecoder* Open(const char* name) {
    const FileValue file = OpenFileViaTable((std::string("C:\\snd\\") + name).c_str(), 0, 1, 0);
    EXPECT_NE(0, file);
    if (file == 0) return nullptr;
    TheoraDecoder* decoder = OpenTheoraDecoder(GetFileFunctionTable(), file, kMovieFrameStock, nullptr);
    if (decoder == nullptr) {
      CloseFileViaTable(file);
      return nullptr;
    }
    open_.push_back({decoder, file});
    return decoder;
  }
  void Close(TheoraDecoder* decoder) {
    for (std::size_t i = 0; i < open_.size(); ++i)
      if (open_[i].first == decoder) {
        CloseTheoraDecoder(decoder);
        CloseFileViaTable(open_[i].second);
        open_.erase(open_.begin() + static_cast<std::ptrdiff_t>(i));
        return;
      }
  }
  // Steps the decoder to time frame `target` the way the movie handle does (forward distance, one wrap).
  static void StepTo(TheoraDecoder* d, int target) {
    const int current = GetTheoraCurrentFrame(d);
    const int step = target >= current ? target - current : d->TimeFrameCount - current + target;
    AdvanceTheoraFrame(d, step);
  }
  std::vector<std::pair<TheoraDecoder*, FileValue>> open_;
};

// The page table the decoder must build, read from the segment tables: one entry per Theora page on which a data
// packet (any packet after the three headers) completes, a packet completing on each lacing value below 255.
struct PageModel {
  std::size_t Offset;
  int First;
  int Count;
};
std::vector<PageModel> ModelPages(const std::vector<unsigned char>& bytes) {
  std::vector<PageModel> model;
  int packets = 0;
  for (const OggPageView& page : ListOggPages(bytes)) {
    if (page.Serial != kTheoraSerial) continue;
    const int segments = bytes[page.Offset + 26];
    int completed = 0, data = 0;
    for (int i = 0; i < segments; ++i)
      if (bytes[page.Offset + 27 + i] < 255) {
        if (packets + completed >= 3) ++data;
        ++completed;
      }
    if (data > 0) model.push_back({page.Offset, packets + completed - data - 3, data});
    packets += completed;
  }
  if (!model.empty()) model[0].Offset = 0;
  return model;
}

void ExpectTablesMatchModel(const TheoraDecoder* d, const std::vector<unsigned char>& bytes, int frames) {
  const std::vector<PageModel> model = ModelPages(bytes);
  ASSERT_EQ(static_cast<int>(model.size()), d->PageCount);
  for (int i = 0; i < d->PageCount; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(static_cast<long long>(model[i].Offset), d->Pages[i].FileOffset);
    EXPECT_EQ(model[i].First, d->Pages[i].FirstDataFrame);
    EXPECT_EQ(model[i].Count, d->Pages[i].PacketCount);
    bool key = false;
    for (int f = model[i].First; f < model[i].First + model[i].Count; ++f) key = key || d->KeyframeTable[f] == 1;
    EXPECT_EQ(key ? 1 : 0, d->Pages[i].KeyframeMark);
  }
  EXPECT_EQ(frames, d->DataFrameCount);
  ASSERT_EQ(frames, d->TimeFrameCount);
  for (int t = 0; t < frames; ++t) ASSERT_EQ(t, d->TimeTable[t]) << "time frame " << t;
  EXPECT_EQ(1, d->KeyframeTable[0]);
}

TEST_F(TheoraDecoderTest, TablesMatchThePagesForEachLayoutOfPacketsOnPages) {
  struct Case {
    const char* name;
    int frames, packetsPerPage, pageFill, soundChannels;
  } cases[] = {
      {"one packet a page", 40, 1, 0, 0},
      {"three packets a page", 40, 3, 0, 0},
      {"packets across small pages", 30, 0, 40, 0},
      {"interleaved sound track", 40, 2, 0, 2},
      {"tables past a thousand entries", 1100, 1, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MovieFixtureRecipe recipe;
    recipe.Frames = c.frames;
    recipe.PacketsPerPage = c.packetsPerPage;
    recipe.PageFill = c.pageFill;
    recipe.SoundChannels = c.soundChannels;
    recipe.Quality = 40;
    const std::vector<unsigned char> bytes = AddMovie("m.ogv", recipe);
    TheoraDecoder* d = Open("m.ogv");
    ASSERT_NE(nullptr, d);
    ExpectTablesMatchModel(d, bytes, c.frames);
    for (int i = 1; i < d->PageCount; ++i) {
      // Every entry points at a page of the Theora stream, also between the sound track's pages.
      const std::size_t at = static_cast<std::size_t>(d->Pages[i].FileOffset);
      ASSERT_EQ(0, std::memcmp(bytes.data() + at, "OggS", 4));
      EXPECT_EQ(kTheoraSerial, bytes[at + 14] | bytes[at + 15] << 8 | bytes[at + 16] << 16 | bytes[at + 17] << 24);
    }
    EXPECT_EQ(0, ShownFrame(d));
    StepTo(d, c.frames - 1);
    EXPECT_EQ(c.frames - 1, ShownFrame(d));
    Close(d);
  }
}

TEST_F(TheoraDecoderTest, EachStepShowsItsOwnFrameAndTheColoursAreTheEncodersWithinATolerance) {
  struct Case {
    const char* name;
    int chroma, width, height, offsetX, offsetY, fpsNum, fpsDen;
  } cases[] = {
      {"4:2:0", 420, 64, 48, 0, 0, 30, 1},
      {"4:2:2", 422, 64, 48, 0, 0, 30, 1},
      {"4:4:4", 444, 64, 48, 0, 0, 30, 1},
      {"picture offset", 420, 40, 24, 8, 16, 30, 1},
      {"odd picture offset and size", 420, 45, 30, 3, 5, 30000, 1001},
      {"4:2:2 with an offset", 422, 48, 36, 6, 4, 25, 1},
  };
  // The largest difference of a block's centre from the encoder's input, per channel: the coding is lossy, and
  // blocks that straddle the codec's own blocks ring a little. A neighbouring frame differs by over 150.
  constexpr int kTolerance = 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MovieFixtureRecipe recipe;
    recipe.ChromaFormat = c.chroma;
    recipe.Width = c.width;
    recipe.Height = c.height;
    recipe.OffsetX = c.offsetX;
    recipe.OffsetY = c.offsetY;
    recipe.FpsNumerator = c.fpsNum;
    recipe.FpsDenominator = c.fpsDen;
    recipe.Frames = 24;
    AddMovie("m.ogv", recipe);
    TheoraDecoder* d = Open("m.ogv");
    ASSERT_NE(nullptr, d);
    TheoraMovieInfo info;
    GetTheoraMovieInfo(d, &info);
    EXPECT_EQ(c.width, info.Width);
    EXPECT_EQ(c.height, info.Height);
    EXPECT_DOUBLE_EQ(static_cast<double>(c.fpsNum) / c.fpsDen, info.FramesPerSecond);
    EXPECT_EQ(24, info.FrameCount);
    for (int t = 0; t < 24; ++t) {
      SCOPED_TRACE(t);
      StepTo(d, t);
      ASSERT_EQ(t, ShownFrame(d));
      const BaseImage* image = GetTheoraFrameImage(d);
      for (int block = 0; block < 12; ++block) {
        int x0, y0, x1, y1;
        MovieFixtureBlockRect(c.width, c.height, block, &x0, &y0, &x1, &y1);
        const MovieFixtureSample s = MovieFixtureBlockSample(t, block);
        std::uint8_t expected[3];
        ConvertYuvPixel(s.Y, s.U, s.V, &expected[0], &expected[1], &expected[2]);
        const std::uint8_t* p = image->Pixels + static_cast<std::size_t>((y0 + y1) / 2) * image->Pitch +
                                (x0 + x1) / 2 * 4;
        for (int ch = 0; ch < 3; ++ch)
          ASSERT_NEAR(expected[ch], p[ch], kTolerance) << "block " << block << " channel " << ch;
        ASSERT_EQ(255, p[3]);
      }
    }
    Close(d);
  }
}

TEST_F(TheoraDecoderTest, StepsWrapPastTheEndAndJumpsAheadDecodeFromTheLastKeyframe) {
  MovieFixtureRecipe recipe;
  recipe.Frames = 90;
  recipe.KeyframeInterval = 16;
  recipe.Quality = 40;
  AddMovie("m.ogv", recipe);
  TheoraDecoder* d = Open("m.ogv");
  ASSERT_NE(nullptr, d);
  // Steps of several sizes, wrapping three times, with jumps well past the stock.
  const int steps[] = {1, 1, 3, 9, 10, 11, 37, 1, 2, 50, 5, 89, 13, 64, 1, 1, 7};
  int t = 0;
  for (int step : steps) {
    t = (t + step) % 90;
    SCOPED_TRACE(t);
    AdvanceTheoraFrame(d, step);
    ASSERT_EQ(t, GetTheoraCurrentFrame(d));
    ASSERT_EQ(t, ShownFrame(d));
  }
  // A step of 0 or less changes nothing.
  AdvanceTheoraFrame(d, 0);
  AdvanceTheoraFrame(d, -3);
  EXPECT_EQ(t, GetTheoraCurrentFrame(d));
}

TEST_F(TheoraDecoderTest, SeeksClampAndRestartAtTheKeyframeBeforeTheTarget) {
  MovieFixtureRecipe recipe;
  recipe.Frames = 120;
  recipe.KeyframeInterval = 16;
  recipe.Quality = 40;
  AddMovie("m.ogv", recipe);
  TheoraDecoder* d = Open("m.ogv");
  ASSERT_NE(nullptr, d);
  const struct {
    int asked, shown;
  } seeks[] = {{70, 70}, {-5, 0}, {119, 119}, {500, 119}, {33, 33}, {16, 16}, {17, 17}, {1, 1}};
  for (const auto& s : seeks) {
    SCOPED_TRACE(s.asked);
    SeekTheoraFrame(d, s.asked);
    EXPECT_EQ(s.shown, GetTheoraCurrentFrame(d));
    ASSERT_EQ(s.shown, ShownFrame(d));
    StepTo(d, (s.shown + 2) % 120);
    ASSERT_EQ((s.shown + 2) % 120, ShownFrame(d));
  }
}

TEST_F(TheoraDecoderTest, TheStockSettlesOnTheCurrentFrameAndTheNextOnesThenIdles) {
  MovieFixtureRecipe recipe;
  recipe.Frames = 150;
  recipe.Quality = 20;
  AddMovie("m.ogv", recipe);
  TheoraDecoder* d = Open("m.ogv");
  ASSERT_NE(nullptr, d);
  auto settled = [d](const std::set<int>& wanted) {
    for (;;) {
      KV_ENTER_LOCK(&d->Lock);
      std::set<int> held;
      for (int i = 0; i < d->StockCount; ++i)
        if (d->Stock[i].Used) held.insert(d->Stock[i].DataFrame);
      const int state = d->State;
      LeaveLock(&d->Lock);
      if (state == kTheoraIdle && held == wanted) return;
      std::this_thread::yield();
    }
  };
  SeekTheoraFrame(d, 100);
  std::set<int> wanted;
  for (int f = 100; f < 110; ++f) wanted.insert(f);
  settled(wanted);
  // Near the end the window goes on at the start of the movie.
  SeekTheoraFrame(d, 145);
  wanted = {145, 146, 147, 148, 149, 0, 1, 2, 3, 4};
  settled(wanted);
  EXPECT_EQ(145, ShownFrame(d));
}

TEST_F(TheoraDecoderTest, WithTheDecodeThreadEndedSeeksAndConversionsReturnAndTheCloseStillWorks) {
  MovieFixtureRecipe recipe;
  recipe.Frames = 20;
  AddMovie("m.ogv", recipe);
  TheoraDecoder* d = Open("m.ogv");
  ASSERT_NE(nullptr, d);
  KV_ENTER_LOCK(&d->Lock);
  d->EndRequest = 1;
  LeaveLock(&d->Lock);
  for (;;) {
    KV_ENTER_LOCK(&d->Lock);
    const int state = d->State;
    LeaveLock(&d->Lock);
    if (state == kTheoraEnded) break;
    std::this_thread::yield();
  }
  // A seek waits for the thread to pause, which an ended thread never does: it must not wait for it.
  SeekTheoraFrame(d, 10);
  EXPECT_EQ(10, GetTheoraCurrentFrame(d));
  EXPECT_EQ(-2, ShownFrame(d));
  StepTo(d, 12);
  EXPECT_EQ(-2, ShownFrame(d));
}

TEST_F(TheoraDecoderTest, GranuleJumpsRepeatTheNextFrameAndAJumpPastTheLimitFailsTheOpen) {
  MovieFixtureRecipe recipe;
  recipe.Frames = 30;
  recipe.GranuleJumpAt = 10;
  recipe.GranuleJumpBy = 5;
  AddMovie("jump.ogv", recipe);
  TheoraDecoder* d = Open("jump.ogv");
  ASSERT_NE(nullptr, d);
  ASSERT_EQ(35, d->TimeFrameCount);
  for (int t = 0; t < 35; ++t) {
    SCOPED_TRACE(t);
    const int data = t < 10 ? t : std::max(10, t - 5);
    ASSERT_EQ(data, d->TimeTable[t]);
  }
  SeekTheoraFrame(d, 12);
  EXPECT_EQ(10, ShownFrame(d));
  // A time frame of the same data frame is no seek at all: the current time frame stays.
  SeekTheoraFrame(d, 14);
  EXPECT_EQ(12, GetTheoraCurrentFrame(d));
  StepTo(d, 20);
  EXPECT_EQ(15, ShownFrame(d));
  Close(d);

  recipe.GranuleJumpBy = kTheoraMaxGranuleJump + 1;
  AddMovie("far.ogv", recipe);
  const int blocks = GetAllocatedBlockCount();
  EXPECT_EQ(nullptr, Open("far.ogv"));
  EXPECT_EQ(blocks, GetAllocatedBlockCount());
  EXPECT_NE(std::string::npos, ReadLog().find("Theora ムービーのグラニュール位置が不正です"));
}

TEST_F(TheoraDecoderTest, RefusedFilesYieldNoDecoderAndLogOnlyWhatIsDamage) {
  // Not an Ogg file: four bytes are read, and nothing else happens.
  AddBytes("riff.ogv", std::vector<unsigned char>{'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E'});
  const FileValue riff = OpenFileViaTable("C:\\snd\\riff.ogv", 0, 1, 0);
  ASSERT_NE(0, riff);
  EXPECT_EQ(nullptr, OpenTheoraDecoder(GetFileFunctionTable(), riff, kMovieFrameStock, nullptr));
  EXPECT_EQ(4, TellFileViaTable(riff));
  CloseFileViaTable(riff);
  // An Ogg Vorbis sound: no Theora stream, no log entry.
  AddBytes("sound.ogg", EncodeOggVorbisFixture({{2, 22050, 4000}}));
  EXPECT_EQ(nullptr, Open("sound.ogg"));
  EXPECT_EQ(std::string::npos, ReadLog().find("Theora"));

  MovieFixtureRecipe recipe;
  recipe.Frames = 0;
  AddMovie("empty.ogv", recipe);
  recipe.Frames = 10;
  std::vector<unsigned char> zeroRate = EncodeTheoraMovieFixture(recipe);
  // The identification header stands alone on the first page: its frame-rate numerator is zeroed.
  const OggPageView first = ListOggPages(zeroRate)[0];
  const std::size_t numerator = first.Offset + 27 + zeroRate[first.Offset + 26] + 22;
  for (int i = 0; i < 4; ++i) zeroRate[numerator + i] = 0;
  ResealOggPage(zeroRate, first);
  AddBytes("zerorate.ogv", zeroRate);
  std::vector<unsigned char> headerCut = EncodeTheoraMovieFixture(recipe);
  headerCut.resize(ListOggPages(headerCut)[1].Offset + 20);
  AddBytes("headercut.ogv", headerCut);
  const struct {
    const char* name;
    const char* log;
  } cases[] = {
      {"empty.ogv", "Theora ムービーにフレームのデータがありません"},
      {"zerorate.ogv", nullptr},  // the header itself is refused
      {"headercut.ogv", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int blocks = GetAllocatedBlockCount();
    EXPECT_EQ(nullptr, Open(c.name));
    EXPECT_EQ(blocks, GetAllocatedBlockCount());
    if (c.log != nullptr) {
      EXPECT_NE(std::string::npos, ReadLog().find(c.log));
    }
  }
}

TEST_F(TheoraDecoderTest, AMovieCutAtEveryLengthOpensWhatItHoldsOrNothingAndLeavesNothing) {
  MovieFixtureRecipe recipe;
  recipe.Width = 32;
  recipe.Height = 24;
  recipe.Frames = 3;
  recipe.Quality = 40;
  const std::vector<unsigned char> whole = EncodeTheoraMovieFixture(recipe);
  const std::vector<OggPageView> pages = ListOggPages(whole);
  ASSERT_EQ(5u, pages.size()) << "two header pages and one page per frame";
  int opened = 0;
  for (std::size_t length = 0; length <= whole.size(); ++length) {
    SCOPED_TRACE(length);
    AddBytes("cut.ogv", std::vector<unsigned char>(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(length)));
    const int blocks = GetAllocatedBlockCount();
    TheoraDecoder* d = Open("cut.ogv");
    // The complete pages with a frame (header pages have granule position 0) are the frames there are.
    int completeDataPages = 0;
    for (const OggPageView& page : pages)
      if (page.Granule != 0 && page.Offset + page.Size <= length) ++completeDataPages;
    if (completeDataPages == 0) {
      EXPECT_EQ(nullptr, d);
    } else {
      ASSERT_NE(nullptr, d);
      ++opened;
      EXPECT_EQ(completeDataPages, d->TimeFrameCount);
      StepTo(d, d->TimeFrameCount - 1);
      EXPECT_EQ(d->TimeFrameCount - 1, ShownFrame(d));
      Close(d);
    }
    EXPECT_EQ(blocks, GetAllocatedBlockCount());
  }
  EXPECT_GT(opened, 0);
}

TEST_F(TheoraDecoderTest, DamageInsideTheFileSkipsItsFramesAndKeepsTheOffsetsOfTheLaterPages) {
  MovieFixtureRecipe recipe;
  recipe.Frames = 80;
  recipe.KeyframeInterval = 8;
  recipe.Quality = 30;
  std::vector<unsigned char> bytes = EncodeTheoraMovieFixture(recipe);
  // A page in the middle whose checksum no longer holds: the sync layer skips its bytes.
  std::vector<OggPageView> pages = ListOggPages(bytes);
  const OggPageView broken = pages[pages.size() / 2];
  bytes[broken.Offset + broken.Size - 1] ^= 0x5A;
  AddBytes("broken.ogv", bytes);
  TheoraDecoder* d = Open("broken.ogv");
  ASSERT_NE(nullptr, d);
  EXPECT_EQ(79, d->DataFrameCount);
  EXPECT_EQ(80, d->TimeFrameCount);
  for (int i = 1; i < d->PageCount; ++i) {
    const std::size_t at = static_cast<std::size_t>(d->Pages[i].FileOffset);
    ASSERT_EQ(0, std::memcmp(bytes.data() + at, "OggS", 4)) << "entry " << i;
  }
  // A seek past the damage lands on its frame; stepping through the whole movie ends.
  SeekTheoraFrame(d, 70);
  EXPECT_EQ(70, ShownFrame(d));
  // The lost frame's slot shows the frame after it (granule positions of shift 6 count frames from 1).
  const int lost = static_cast<int>((broken.Granule >> 6) + (broken.Granule & 63)) - 1;
  for (int t = 71; t < 80 + 80; ++t) {
    StepTo(d, t % 80);
    EXPECT_EQ(t % 80 == lost ? lost + 1 : t % 80, ShownFrame(d)) << t;
  }

  // A truncated copy indexes what it holds and plays it.
  std::vector<unsigned char> truncated = EncodeTheoraMovieFixture(recipe);
  truncated.resize(ListOggPages(truncated)[30].Offset + 7);
  AddBytes("cut.ogv", truncated);
  TheoraDecoder* cut = Open("cut.ogv");
  ASSERT_NE(nullptr, cut);
  const int frames = cut->TimeFrameCount;
  EXPECT_GT(frames, 20);
  EXPECT_LT(frames, 80);
  StepTo(cut, frames - 1);
  EXPECT_EQ(frames - 1, ShownFrame(cut));
  StepTo(cut, 1);
  EXPECT_EQ(1, ShownFrame(cut));
}

TEST_F(TheoraDecoderTest, EachAllocationOfTheOpenThatFailsFailsItWithItsMessageAndLeavesNothing) {
  MovieFixtureRecipe recipe;
  recipe.Frames = 1100;  // every table grows once
  recipe.Quality = 5;
  recipe.Width = 32;
  recipe.Height = 32;
  AddMovie("m.ogv", recipe);
  int failures = 0;
  for (unsigned nth = 1; nth <= 16; ++nth) {
    SCOPED_TRACE(nth);
    const int blocks = GetAllocatedBlockCount();
    K_TestFailNthHeapCall(nth, K_TestHeapFailureScope::ArmingThread);
    TheoraDecoder* d = Open("m.ogv");
    K_TestClearHeapFailure();
    if (d == nullptr) {
      ++failures;
      EXPECT_EQ(blocks, GetAllocatedBlockCount());
      continue;
    }
    EXPECT_EQ(1100, d->TimeFrameCount);
    StepTo(d, 1099);
    EXPECT_EQ(1099, ShownFrame(d));
    Close(d);
  }
  // The record, the three tables, their three growths, the frame image and the stock.
  EXPECT_EQ(9, failures);
  EXPECT_EQ("", FirstMissing(ReadLog(), {"Theora ムービーデコード処理用のメモリ確保に失敗しました"}));
  // The tables' messages stand once for the first allocation and once for the growth.
  const struct {
    const char* message;
    std::size_t count;
  } messages[] = {{"Theora ページ情報格納用メモリの確保に失敗しました", 2},
                  {"Theora キーフレーム情報格納用メモリの確保に失敗しました", 2},
                  {"Theora タイムフレームとデータフレーム対応情報格納用メモリの確保に失敗しました", 2},
                  {"Theora ムービーデコードフレームストック用画像バッファの確保に失敗しました", 1},
                  {"Theora ムービーデコードフレームストック用のメモリ確保に失敗しました", 1}};
  const std::string log = ReadLog();
  for (const auto& m : messages) {
    std::size_t count = 0;
    for (std::size_t at = log.find(m.message); at != std::string::npos; at = log.find(m.message, at + 1)) ++count;
    EXPECT_EQ(m.count, count) << m.message;
  }
}

TEST(YuvConversion, TheTablesRoundAsTheDecoderDoes) {
  BuildYuvConversionTables();
  const struct {
    int y, u, v, blue, green, red;
  } cases[] = {
      {235, 128, 128, 254, 254, 254},  // 19070 x 219 / 16384 truncated
      {16, 128, 128, 0, 0, 0},
      {0, 128, 128, 0, 0, 0},           // a negative sum clamps to 0
      {128, 255, 128, 255, 80, 130},    // blue 386 before the clamp
      {81, 90, 240, 0, 0, 254},         // sums of -1.02 and -0.54 truncate to -1 and 0
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.y);
    std::uint8_t b, g, r;
    ConvertYuvPixel(c.y, c.u, c.v, &b, &g, &r);
    const int t = 19070 * (c.y - 16);
    EXPECT_EQ(LookUpYuvClamp((t + 33062 * (c.u - 128)) / 16384), b);
    EXPECT_EQ(LookUpYuvClamp((t - 6406 * (c.u - 128) - 13320 * (c.v - 128)) / 16384), g);
    EXPECT_EQ(LookUpYuvClamp((t + 26148 * (c.v - 128)) / 16384), r);
    EXPECT_EQ(c.blue, b);
    EXPECT_EQ(c.green, g);
    EXPECT_EQ(c.red, r);
  }
  EXPECT_EQ(0, LookUpYuvClamp(-512));
  EXPECT_EQ(255, LookUpYuvClamp(767));
  EXPECT_EQ(77, LookUpYuvClamp(77));
}

}  // namespace
