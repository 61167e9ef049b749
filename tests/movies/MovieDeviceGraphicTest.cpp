// The movie graphic on the layer's device: each due frame of a Theora movie and of a movie played through the
// filter graph reaches the graphic's texture, read back texel by texel.
#include <unistd.h>

#include <climits>

#include "../graphics/DeviceTextureRead.h"
#include "../graphics/ScreenFixture.h"
#include "AvMovieFixture.h"
#include "Library/Main/KvGraphicsDevice.h"
#include "Library/Main/KvMovieInternal.h"
#include "MovieFixture.h"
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
  static int TextureShows(int graphic) {
    GraphicHandleRecord* record = LookUpGraphicHandle(graphic, 0);
    auto* texture = static_cast<K_IDirect3DTexture9*>(record->Store->Tiles[0].Texture);
    int width = 0, height = 0;
    const std::vector<std::uint32_t> texels = ReadTextureLevel(texture, 0, &width, &height);
    if (texels.empty()) return -2;
    return ReadMovieFixtureFrameIndex(reinterpret_cast<const std::uint8_t*>(texels.data()), width * 4, 64, 48);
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
        ASSERT_TRUE(KDirectShowTest_WaitStreamingPass(m->Graph));
      }
      ASSERT_EQ(0, UpdateMovieFrame(movie, 0));
      EXPECT_EQ(frame, TextureShows(graphic));
    }
    ASSERT_EQ(0, DeleteHandle(graphic));
  }
}

// Releasing the device's objects marks the Theora decoder's own surface unusable, so that the movie makes it again
// itself; graphic and movie keep their handles across a recovery and the movie updates on.
TEST_F(MovieDeviceGraphicTest, ReleasingTheDeviceMarksTheMoviesSurfaceUnusable) {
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
  EXPECT_EQ(0, m->Theora->SurfaceUnusable);
  EXPECT_EQ(0, ReleaseStagingPools());
  EXPECT_EQ(1, m->Theora->SurfaceUnusable);
  ASSERT_EQ(0, RecreateDeviceResources());
  // The same through a whole recovery.
  m->Theora->SurfaceUnusable = 0;
  K_TestD3D9LoseDevices();
  ASSERT_EQ(0, RecoverLostDevice());
  EXPECT_EQ(1, m->Theora->SurfaceUnusable);
  EXPECT_EQ(movie, LookUpGraphicHandle(graphic, 0)->MovieHandle);
  EXPECT_EQ(0, UpdateMovieFrame(movie, 0));
  ASSERT_EQ(0, DeleteHandle(graphic));
}

}  // namespace
