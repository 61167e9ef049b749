// A movie graphic across a device loss: releasing the device's objects marks the Theora decoder's own surface
// unusable, so that the movie makes it again itself; graphic and movie keep their handles and the movie updates on.
#include <unistd.h>

#include <climits>

#include "../graphics/ScreenFixture.h"
#include "Library/Main/KvGraphicsDevice.h"
#include "Library/Main/KvMovieInternal.h"
#include "MovieFixture.h"
#include "Platform/Graphics/KDirect3D9Test.h"

namespace {

class MovieDeviceLossTest : public ScreenFixture {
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
    unlink(path_.c_str());
    EXPECT_EQ(0, K_TestD3D9GetLiveObjectCount());
    K_TestD3D9Reset();
  }
  std::string path_;
};

TEST_F(MovieDeviceLossTest, ReleasingTheDeviceMarksTheMoviesSurfaceUnusable) {
  MovieFixtureRecipe recipe;
  recipe.Frames = 4;
  const std::vector<unsigned char> ogv = EncodeTheoraMovieFixture(recipe);
  char folder[PATH_MAX];
  path_ = std::string(getcwd(folder, sizeof folder)) + "/loss.ogv";
  ASSERT_TRUE(WriteWholeFile(path_.c_str(), ogv.data(), ogv.size()));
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
  EXPECT_EQ(graphic, LookUpGraphicHandle(graphic, 0)->Header.Handle);
  EXPECT_EQ(movie, LookUpGraphicHandle(graphic, 0)->MovieHandle);
  EXPECT_EQ(0, UpdateMovieFrame(movie, 0));
  ASSERT_EQ(0, DeleteHandle(graphic));
}

}  // namespace
