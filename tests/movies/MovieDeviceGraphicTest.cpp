// The movie graphic on the layer's device: each due frame of a Theora movie and of a movie played through the
// filter graph reaches the graphic's texture, read back texel by texel.
#include <unistd.h>

#include <climits>

#include "../graphics/DeviceTextureRead.h"
#include "../graphics/ScreenFixture.h"
#include "AvMovieFixture.h"
#include "Library/Main/KvASyncLoad.h"
#include "Library/Main/KvGraphicsDevice.h"
#include "Library/Main/KvMovieInternal.h"
#include "MovieFixture.h"
#include "Platform/Graphics/KDirect3D9.h"
#include "Platform/DirectShow/KDirectShowTest.h"
#include "Platform/Graphics/KDirect3D9Test.h"
#include "Platform/Kernel/KKernelTest.h"

namespace {

class MovieDeviceGraphicTest : public ScreenFixture {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(ScreenFixture::SetUp());
    BuildYuvConversionTables();
    ASSERT_EQ(0, InitializeMovieManager());
    K_TestD3D9SetProfile(K_D3D9Profile::Fixed);
    StartGraphics();
    ASSERT_EQ(1, IsHardwareRendering());
  }
  void TearDown() override {
    DeleteAllHandlesOfType(kMovieHandleType, nullptr);
    EXPECT_EQ(0, TerminateMovieHandleManager());
    ScreenFixture::TearDown();
    for (const std::string& file : written_) unlink(file.c_str());
    EXPECT_EQ(0, K_TestD3D9GetLiveObjectCount());
    K_TestD3D9Reset();
  }
  std::string Here(const std::string& name) {
    char folder[PATH_MAX];
    written_.push_back(std::string(getcwd(folder, sizeof folder)) + "/" + name);
    return written_.back();
  }

  // The frame index the graphic's texture shows.
  static int TextureShows(int graphic, int pictureWidth = 64, int pictureHeight = 48,
                          std::vector<std::uint32_t>* read = nullptr, int* pitch = nullptr) {
    GraphicHandleRecord* record = LookUpGraphicHandle(graphic, 0);
    auto* texture = static_cast<K_IDirect3DTexture9*>(record->Store->Tiles[0].Texture);
    int width = 0, height = 0;
    std::vector<std::uint32_t> texels = ReadTextureLevel(texture, 0, &width, &height);
    if (texels.empty()) return -2;
    const int shown = ReadMovieFixtureFrameIndex(reinterpret_cast<const std::uint8_t*>(texels.data()), width * 4,
                                                 pictureWidth, pictureHeight);
    if (pitch != nullptr) *pitch = width;
    if (read != nullptr) *read = std::move(texels);
    return shown;
  }

  // The frame index the window shows once the graphic is drawn at its top-left corner and presented.
  int DrawnShows(int graphic, int pictureWidth = 64, int pictureHeight = 48) {
    if (SelectDrawTarget(kDrawTargetBackScreen) != 0 || ClearDrawTarget(nullptr) != 0 ||
        DrawGraphicAt(0, 0, graphic, 0) != 0 || PresentFrame() != 0)
      return -3;
    int width = 0;
    std::vector<std::uint32_t> pixels = Presented(&width);
    if (pixels.empty()) return -2;
    return ReadMovieFixtureFrameIndex(reinterpret_cast<const std::uint8_t*>(pixels.data()), width * 4, pictureWidth,
                                      pictureHeight);
  }

  std::vector<std::string> written_;
};

TEST_F(MovieDeviceGraphicTest, TheDueFrameOfEachKindOfMovieReachesTheTexture) {
  MovieFixtureRecipe theora;
  theora.Frames = 20;
  theora.Quality = 40;
  const std::vector<unsigned char> ogv = EncodeTheoraMovieFixture(theora);
  ASSERT_TRUE(WriteWholeFile(Here("clip.ogv").c_str(), ogv.data(), ogv.size()));
  AvMovieFixtureRecipe avi;
  avi.AudioCodec = nullptr;
  ASSERT_TRUE(WriteAvMovieFixture(Here("clip.avi"), avi));
  for (const char* name : {"clip.ogv", "clip.avi"}) {
    SCOPED_TRACE(name);
    const int graphic = LoadGraphicFile(name, 0);
    ASSERT_NE(-1, graphic) << ReadLog();
    GraphicHandleRecord* record = LookUpGraphicHandle(graphic, 0);
    ASSERT_FALSE(record->Store->Params.Software);
    const int movie = record->MovieHandle;
    MovieHandleRecord* m = LookUpMovieHandleRecord(movie);
    ASSERT_EQ(0, StartMoviePlayback(movie, 1, 0));
    int now = 0;  // milliseconds since the start, on both of the layer's clocks
    // Theora's frames are 1/30 s, the filter graph's fixture's 1/10 s.
    const int frameMs = m->TheoraFlag ? 1000 / 30 : 100;
    for (int frame : {0, 3, 7}) {
      SCOPED_TRACE(frame);
      const int due = frame * frameMs + frameMs / 2;
      K_TestAdvanceClock(static_cast<K_DWORD>(due - now));
      now = due;
      if (!m->TheoraFlag) {
        ASSERT_TRUE(KDirectShowTest_WaitSettled(m->Graph));
      }
      ASSERT_EQ(0, UpdateMovieFrame(movie, 0));
      EXPECT_EQ(frame, TextureShows(graphic));
      EXPECT_EQ(frame, DrawnShows(graphic));
    }
    // A new device: the textures come back empty, and the paused movie hands its frame over again.
    // (The presents above moved the clock on a little: the movie may stand a frame further.)
    ASSERT_EQ(0, PauseMoviePlayback(movie, 0));
    if (!m->TheoraFlag) {
      ASSERT_TRUE(KDirectShowTest_WaitSettled(m->Graph));
    }
    ASSERT_EQ(0, UpdateMovieFrame(movie, 0));
    const int paused = TextureShows(graphic);
    EXPECT_GE(paused, 7);
    ASSERT_EQ(0, RecreateGraphicsDevice());
    ASSERT_EQ(0, UpdateMovieFrame(movie, 0));
    EXPECT_EQ(paused, TextureShows(graphic));
    EXPECT_EQ(paused, DrawnShows(graphic));
    ASSERT_EQ(0, DeleteHandle(graphic));
  }
}

// A recovery releases the Theora movie's YUV surface with the device's other objects and marks it unusable; the
// movie makes it again at its next frame, and graphic and movie keep their handles.
TEST_F(MovieDeviceGraphicTest, ARecoveryReleasesTheMoviesYuvSurfaceAndTheNextFrameMakesItAgain) {
  MovieFixtureRecipe recipe;
  recipe.Frames = 4;
  const std::vector<unsigned char> ogv = EncodeTheoraMovieFixture(recipe);
  ASSERT_TRUE(WriteWholeFile(Here("loss.ogv").c_str(), ogv.data(), ogv.size()));
  const int graphic = LoadGraphicFile("loss.ogv", 0);
  ASSERT_NE(-1, graphic) << ReadLog();
  const int movie = LookUpGraphicHandle(graphic, 0)->MovieHandle;
  MovieHandleRecord* m = LookUpMovieHandleRecord(movie);
  ASSERT_NE(nullptr, m);
  ASSERT_TRUE(m->TheoraFlag);
  ASSERT_NE(nullptr, GetTheoraYuvSurface(m->Theora));
  K_TestD3D9LoseDevices();
  ASSERT_EQ(0, RecoverLostDevice());
  EXPECT_EQ(nullptr, GetTheoraYuvSurface(m->Theora));
  EXPECT_EQ(1, m->Theora->SurfaceUnusable);
  EXPECT_EQ(movie, LookUpGraphicHandle(graphic, 0)->MovieHandle);
  EXPECT_EQ(0, UpdateMovieFrame(movie, 0));
  EXPECT_NE(nullptr, GetTheoraYuvSurface(m->Theora));
  ASSERT_EQ(0, DeleteHandle(graphic));
}

// A movie opened on a loader thread has its YUV surface made on the main thread, which the loader thread waits for,
// in the first layout the device takes.
TEST_F(MovieDeviceGraphicTest, AMovieOpenedOnALoaderThreadGetsItsYuvSurfaceThroughTheMainThread) {
  MovieFixtureRecipe recipe;
  recipe.Frames = 4;
  const std::vector<unsigned char> ogv = EncodeTheoraMovieFixture(recipe);
  ASSERT_TRUE(WriteWholeFile(Here("async.ogv").c_str(), ogv.data(), ogv.size()));
  for (const K_D3DFORMAT want : {K_D3DFMT_YV12, K_D3DFMT_YUY2}) {
    SCOPED_TRACE(want == K_D3DFMT_YV12 ? "YV12" : "YUY2 when YV12 is refused");
    if (want == K_D3DFMT_YUY2) K_TestD3D9RefuseFormat(K_D3DFMT_YV12, 0);
    EnableAsyncLoading(1);  // the window's start-up started the loader threads
    const int graphic = LoadGraphicFile("async.ogv", 0);
    ASSERT_GT(graphic, 0);
    EXPECT_EQ(1, QueryHandleAsyncLoad(graphic));
    while (QueryHandleAsyncLoad(graphic) == 1) ServiceMainThreadRequests();
    EnableAsyncLoading(0);
    GraphicHandleRecord* record = LookUpGraphicHandle(graphic, 0);
    ASSERT_NE(nullptr, record);
    TheoraDecoder* decoder = LookUpMovieHandleRecord(record->MovieHandle)->Theora;
    EXPECT_NE(nullptr, GetTheoraYuvSurface(decoder));
    EXPECT_EQ(want, decoder->SurfaceFormat);
    ASSERT_EQ(0, StartMoviePlayback(record->MovieHandle, 1, 0));
    K_TestAdvanceClock(10);
    ASSERT_EQ(0, UpdateMovieFrame(record->MovieHandle, 0));
    EXPECT_EQ(0, TextureShows(graphic));
    ASSERT_EQ(0, DeleteHandle(graphic));
  }
}

TEST_F(MovieDeviceGraphicTest, ATheoraMovieReachesTheTextureThroughTheFirstYuvSurfaceTheDeviceTakes) {
  struct Case {
    const char* Name;
    std::vector<K_D3DFORMAT> Refused;
    K_D3DFORMAT Surface;  // 0: none, the frame image is uploaded instead
    int Chroma, Width, Height, OffsetX, OffsetY;
  };
  const Case cases[] = {
      {"YV12", {}, K_D3DFMT_YV12, 420, 64, 48, 0, 0},
      {"YUY2 when YV12 is refused", {K_D3DFMT_YV12}, K_D3DFMT_YUY2, 420, 64, 48, 0, 0},
      {"UYVY when YV12 and YUY2 are refused", {K_D3DFMT_YV12, K_D3DFMT_YUY2}, K_D3DFMT_UYVY, 420, 64, 48, 0, 0},
      {"the frame image when no YUV layout is taken", {K_D3DFMT_YV12, K_D3DFMT_YUY2, K_D3DFMT_UYVY}, 0, 420, 64, 48,
       0, 0},
      {"4:2:2 with an offset into YV12", {}, K_D3DFMT_YV12, 422, 48, 36, 6, 4},
      {"4:4:4 of odd offset and size into YUY2", {K_D3DFMT_YV12}, K_D3DFMT_YUY2, 444, 45, 30, 3, 5},
      {"4:2:0 of odd offset and size into UYVY", {K_D3DFMT_YV12, K_D3DFMT_YUY2}, K_D3DFMT_UYVY, 420, 45, 30, 3, 5},
  };
  // Lossy coding, then two conversions to RGB (the device's and the model's) that round differently.
  constexpr int kTolerance = 24;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    K_TestD3D9Reset();
    K_TestD3D9SetProfile(K_D3D9Profile::Fixed);
    for (K_D3DFORMAT refused : c.Refused) K_TestD3D9RefuseFormat(refused, 0);
    const int liveBefore = K_TestD3D9GetLiveObjectCount();
    MovieFixtureRecipe recipe;
    recipe.Frames = 20;
    recipe.ChromaFormat = c.Chroma;
    recipe.Width = c.Width;
    recipe.Height = c.Height;
    recipe.OffsetX = c.OffsetX;
    recipe.OffsetY = c.OffsetY;
    const std::vector<unsigned char> ogv = EncodeTheoraMovieFixture(recipe);
    ASSERT_FALSE(ogv.empty());
    ASSERT_TRUE(WriteWholeFile(Here("yuv.ogv").c_str(), ogv.data(), ogv.size()));
    const int graphic = LoadGraphicFile("yuv.ogv", 0);
    ASSERT_NE(-1, graphic) << ReadLog();
    const int movie = LookUpGraphicHandle(graphic, 0)->MovieHandle;
    TheoraDecoder* decoder = LookUpMovieHandleRecord(movie)->Theora;
    ASSERT_EQ(c.Surface != 0, GetTheoraYuvSurface(decoder) != nullptr);
    EXPECT_EQ(c.Surface, decoder->SurfaceFormat);
    ASSERT_EQ(0, StartMoviePlayback(movie, 1, 0));
    int now = 0;
    for (int frame : {0, 5, 6, 11, 12}) {
      SCOPED_TRACE(frame);
      if (frame == 6) {
        // Released for a new device: the next frame makes the surface again.
        ASSERT_EQ(0, DisableMovieYuvSurface(movie));
        EXPECT_EQ(nullptr, GetTheoraYuvSurface(decoder));
      }
      // A lock that fails makes the surface again too.
      if (frame == 12 && c.Surface != 0) K_TestD3D9FailCall("LockRect", 1, K_D3DERR_INVALIDCALL);
      const int due = frame * 1000 / 30 + 10;
      K_TestAdvanceClock(static_cast<K_DWORD>(due - now));
      now = due;
      ASSERT_EQ(0, UpdateMovieFrame(movie, 0));
      EXPECT_EQ(c.Surface != 0, GetTheoraYuvSurface(decoder) != nullptr);
      std::vector<std::uint32_t> texels;
      int pitch = 0;
      ASSERT_EQ(frame, TextureShows(graphic, c.Width, c.Height, &texels, &pitch));
      for (int block = 0; block < 12; ++block) {
        int x0, y0, x1, y1;
        MovieFixtureBlockRect(c.Width, c.Height, block, &x0, &y0, &x1, &y1);
        const MovieFixtureSample yuv = MovieFixtureBlockSample(frame, block);
        std::uint8_t expected[3];
        ConvertYuvPixel(yuv.Y, yuv.U, yuv.V, &expected[0], &expected[1], &expected[2]);
        const std::uint32_t texel = texels[static_cast<size_t>((y0 + y1) / 2) * pitch + (x0 + x1) / 2];
        for (int channel = 0; channel < 3; ++channel)
          ASSERT_NEAR(expected[channel], (texel >> (8 * channel)) & 0xFF, kTolerance)
              << "block " << block << " channel " << channel;
      }
    }
    ASSERT_EQ(0, DeleteHandle(graphic));
    if (c.Surface != 0) {
      EXPECT_EQ(liveBefore, K_TestD3D9GetLiveObjectCount()) << "the texture and the surface went";
    }
  }
}

}  // namespace
