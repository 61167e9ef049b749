// The movie graphic on the software renderer: a file that is no picture loads as a graphic of the movie's picture
// size, every draw brings the frame that the clock selects into it and onto the screen, the right-half-alpha
// layout makes a graphic half as wide with alpha, and deleting the graphic deletes its movie.
#include "../graphics/GraphicsFixture.h"
#include "Library/Main/KvASyncLoad.h"
#include "Library/Main/KvGraphics.h"
#include "Library/Main/KvGraphicsInternal.h"
#include "Library/Main/KvMemImgRaster.h"
#include "Library/Main/KvMovieInternal.h"
#include "Library/Main/Windows/KvWindowState.h"
#include "../support/LogText.h"
#include "MovieFixture.h"
#include "tools/kvapack/KvaWriter.h"
#include "Platform/Kernel/KKernelTest.h"

namespace {

class MovieGraphicTest : public GraphicsFixture {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(GraphicsFixture::SetUp());
    BuildYuvConversionTables();
    ASSERT_EQ(0, InitializeMovieManager());
    EngineStatus.Initialised = 1;
    ASSERT_EQ(0, SelectDrawTarget(kDrawTargetBackScreen));
  }
  void TearDown() override {
    UnregisterHandleType(kGraphicHandleType);
    EXPECT_EQ(0, TerminateMovieHandleManager());
    ReleaseUserVertexWorkBuffer();
    ReleaseMemImgRowTables();
    EngineStatus.Initialised = 0;
    GraphicsFixture::TearDown();
  }
  static void WriteMovie(const char* name, const MovieFixtureRecipe& recipe) {
    const std::vector<unsigned char> bytes = EncodeTheoraMovieFixture(recipe);
    ASSERT_FALSE(bytes.empty());
    ASSERT_TRUE(WriteWholeFile(name, bytes.data(), bytes.size()));
  }
  // The frame index that a 32-bit memory image shows in the rectangle at (x, y) of the picture's size.
  static int ShownIn(const MEMIMG& image, int x, int y, int width, int height) {
    return ReadMovieFixtureFrameIndex(image.Pixels + y * image.Store->Pitch + x * 4, image.Store->Pitch, width,
                                      height);
  }
};

TEST_F(MovieGraphicTest, DrawingAMovieGraphicShowsTheFrameTheClockSelects) {
  MovieFixtureRecipe recipe;
  recipe.Frames = 40;
  recipe.Quality = 40;
  ASSERT_NO_FATAL_FAILURE(WriteMovie("clip.ogv", recipe));
  const int graphic = LoadGraphicFile("clip.ogv", 0);
  ASSERT_NE(-1, graphic);
  int width = 0, height = 0;
  ASSERT_EQ(0, QueryGraphicSize(graphic, &width, &height));
  EXPECT_EQ(64, width);
  EXPECT_EQ(48, height);
  GraphicHandleRecord* record = LookUpGraphicHandle(graphic, 0);
  ASSERT_NE(nullptr, record);
  const int movie = record->MovieHandle;
  ASSERT_NE(nullptr, LookUpMovieHandleRecord(movie));
  ASSERT_EQ(0, StartMoviePlayback(movie, 3, 0));
  const struct {
    int advanceMs, frame;
  } steps[] = {{0, 0}, {110, 3}, {500, 18}, {1000, 8}, {34, 9}};
  int x = 10;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.advanceMs);
    K_TestAdvanceClock(static_cast<K_DWORD>(s.advanceMs));
    ASSERT_EQ(0, DrawGraphicAtF(static_cast<float>(x), 20.0f, graphic, 0));
    EXPECT_EQ(s.frame, ShownIn(record->SoftImage, 0, 0, 64, 48));
    EXPECT_EQ(s.frame, ShownIn(SoftwarePrimaryScreen, x, 20, 64, 48));
    x += 70;
  }
  // Deleting the graphic deletes its movie.
  ASSERT_EQ(0, DeleteHandle(graphic));
  EXPECT_EQ(nullptr, LookUpMovieHandleRecord(movie));
  EXPECT_EQ(0, HandleTypeManagers[kMovieHandleType].LiveCount);
}

TEST_F(MovieGraphicTest, AMovieInsideAnArchivePlaysThroughTheFileFunctions) {
  MovieFixtureRecipe recipe;
  recipe.Frames = 30;
  recipe.Quality = 30;
  const std::vector<unsigned char> movie = EncodeTheoraMovieFixture(recipe);
  const bool layerStarted = InitializeArchiveLayer() == 0;
  {
    kva::WriterEntry entry;
    entry.path = "clip.ogv";
    entry.data.assign(movie.begin(), movie.end());
    entry.storage = kva::Storage::kPlain;
    const std::vector<std::uint8_t> archive = kva::WriteArchive({entry}, {});
    ASSERT_TRUE(WriteWholeFile("CLIPS.KVA", archive.data(), archive.size()));
    const int graphic = LoadGraphicFile("clips\\clip.ogv", 0);
    ASSERT_NE(-1, graphic);
    GraphicHandleRecord* record = LookUpGraphicHandle(graphic, 0);
    ASSERT_NE(nullptr, record);
    ASSERT_EQ(0, StartMoviePlayback(record->MovieHandle, 3, 0));
    // Frames counted from the start, the last one past the end: the loop shows frame 2 again.
    int elapsed = 0;
    for (int frame : {4, 17, 29, 32}) {
      const int due = frame * 1000 / 30 + 10;
      K_TestAdvanceClock(static_cast<K_DWORD>(due - elapsed));
      elapsed = due;
      ASSERT_EQ(0, DrawGraphicAtF(0, 0, graphic, 0));
      EXPECT_EQ(frame % 30, ShownIn(record->SoftImage, 0, 0, 64, 48));
    }
    ASSERT_EQ(0, DeleteHandle(graphic));
  }
  // The archive stays open for later files until the layer closes it.
  if (layerStarted) TerminateArchiveLayer();
}

TEST_F(MovieGraphicTest, TheRightHalfAlphaLayoutMakesAGraphicHalfAsWideWithTheRightHalfAsAlpha) {
  MovieFixtureRecipe recipe;
  recipe.Width = 128;
  recipe.Frames = 8;
  recipe.Quality = 40;
  ASSERT_NO_FATAL_FAILURE(WriteMovie("alpha.ogv", recipe));
  GraphicLoadParams params;
  InitializeGraphicLoadParams(&params);
  params.MovieSettings[0] = 1;
  const int graphic = LoadGraphicFileWithParams(&params, 0, -1, "alpha.ogv", 0, 0, 0, 0);
  ASSERT_NE(-1, graphic);
  int width = 0, height = 0;
  ASSERT_EQ(0, QueryGraphicSize(graphic, &width, &height));
  EXPECT_EQ(64, width);
  EXPECT_EQ(48, height);
  GraphicHandleRecord* record = LookUpGraphicHandle(graphic, 0);
  ASSERT_NE(nullptr, record);
  ASSERT_EQ(1, record->Store->Image.Store->HasAlpha);
  ASSERT_EQ(0, UpdateMovieFrame(record->MovieHandle, 0));
  // Frame 0: every block clear. Blocks 0 and 1 (left half) are colour, blocks 2 and 3 (right half) the alpha of
  // the same rows: dark grey (luma 60 gives 51) as alpha, wherever the colour is.
  for (int y : {4, 20, 40})
    for (int x : {4, 30, 60}) {
      SCOPED_TRACE(x * 1000 + y);
      const std::uint32_t pixel = MemImgPixel32(record->SoftImage, x, y);
      EXPECT_NEAR(51, static_cast<int>(pixel >> 24), 12);
      EXPECT_NEAR(51, static_cast<int>(pixel >> 16 & 0xFF), 12);
    }
  ASSERT_EQ(0, DeleteHandle(graphic));
}

TEST_F(MovieGraphicTest, AFileThatIsNeitherPictureNorMovieFailsWithTheGraphicsMessage) {
  std::string text(500, 'z');
  ASSERT_TRUE(WriteWholeFile("notes.ogv", text.data(), text.size()));
  EXPECT_EQ(-1, LoadGraphicFile("notes.ogv", 0));
  EXPECT_EQ(0, HandleTypeManagers[kMovieHandleType].LiveCount);
  EXPECT_EQ("", FirstMissing(ReadLog(), {"CLSID_FilterGraph の作成に失敗しました",
                                         "ムービーファイルオープン処理時にエラーが発生しました",
                                         "右記のグラフィックファイルのロードに失敗しました：notes.ogv"}));
}

TEST_F(MovieGraphicTest, AnAsynchronousLoadOpensTheMovieOnALoaderThread) {
  MovieFixtureRecipe recipe;
  recipe.Frames = 12;
  recipe.Quality = 30;
  ASSERT_NO_FATAL_FAILURE(WriteMovie("async.ogv", recipe));
  ASSERT_EQ(0, InitializeAsyncLoad(K_GetCurrentThreadId()));
  EnableAsyncLoading(1);
  const int graphic = LoadGraphicFile("async.ogv", 0);
  ASSERT_GT(graphic, 0);
  EXPECT_EQ(1, QueryHandleAsyncLoad(graphic));
  ASSERT_EQ(0, StartAsyncLoadThreads(2));
  while (QueryHandleAsyncLoad(graphic) == 1) ServiceMainThreadRequests();
  GraphicHandleRecord* record = LookUpGraphicHandle(graphic, 0);
  ASSERT_NE(nullptr, record);
  ASSERT_NE(nullptr, LookUpMovieHandleRecord(record->MovieHandle));
  ASSERT_EQ(0, StartMoviePlayback(record->MovieHandle, 1, 0));
  K_TestAdvanceClock(250);
  ASSERT_EQ(0, DrawGraphicAtF(0, 0, graphic, 0));
  EXPECT_EQ(7, ShownIn(record->SoftImage, 0, 0, 64, 48));
  ASSERT_EQ(0, DeleteHandle(graphic));
  StopAsyncLoadThreads();
  EnableAsyncLoading(0);
  TerminateAsyncLoad();
}

}  // namespace
