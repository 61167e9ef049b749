// A Theora movie graphic on the device is a draw target: its next frame, stretched into it from the decoder's YUV
// surface while masked drawing is held for it, lands after the held drawing, so the graphic ends as with every
// masked draw written back at once.
#include <unistd.h>

#include <climits>
#include <cstring>

#include "../graphics/ScreenFixture.h"
#include "Library/Main/KvGraphicsDevice.h"
#include "Library/Main/KvMask.h"
#include "Library/Main/KvMovieInternal.h"
#include "MovieFixture.h"
#include "Platform/Graphics/KDirect3D9Test.h"
#include "Platform/Kernel/KKernelTest.h"

namespace {

class MovieMaskedTargetTest : public ScreenFixture {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(ScreenFixture::SetUp());
    BuildYuvConversionTables();
    ASSERT_EQ(0, InitializeMovieManager());
    K_TestD3D9SetProfile(K_D3D9Profile::Fixed);
    StartGraphics(32);
    ASSERT_EQ(1, IsHardwareRendering());
  }
  void TearDown() override {
    DeleteAllHandlesOfType(kMovieHandleType, nullptr);
    EXPECT_EQ(0, TerminateMovieHandleManager());
    ScreenFixture::TearDown();
    if (!written_.empty()) unlink(written_.c_str());
    EXPECT_EQ(0, K_TestD3D9GetLiveObjectCount());
    K_TestD3D9Reset();
  }

  // The pixels of a draw-target graphic of 64x48, row after row.
  static std::vector<std::uint32_t> Pixels(int graphic) {
    const K_RECT r{0, 0, 64, 48};
    BaseImage image{};
    EXPECT_EQ(0, ReadBackRenderTarget(&r, &image, graphic, 0, 1, 0));
    std::vector<std::uint32_t> out;
    if (image.Pixels == nullptr) return out;
    for (int y = 0; y < 48; ++y)
      for (int x = 0; x < 64; ++x) {
        std::uint32_t v = 0;
        std::memcpy(&v, image.Pixels + y * image.Pitch + x * image.Format.BytesPerPixel,
                    static_cast<std::size_t>(image.Format.BytesPerPixel));
        out.push_back(v & 0xFFFFFF);
      }
    EndRenderTargetReadBack();
    return out;
  }

  std::string written_;
};

TEST_F(MovieMaskedTargetTest, AFrameStretchedIntoTheTargetLandsAfterTheHeldDrawing) {
  MovieFixtureRecipe recipe;
  recipe.Frames = 8;
  const std::vector<unsigned char> ogv = EncodeTheoraMovieFixture(recipe);
  char folder[PATH_MAX];
  written_ = std::string(getcwd(folder, sizeof folder)) + "/masked.ogv";
  ASSERT_TRUE(WriteWholeFile(written_.c_str(), ogv.data(), ogv.size()));
  // Two graphics of the same movie: one with the drawing held, one with each draw written back at once.
  int graphics[2], movies[2];
  for (int i = 0; i < 2; ++i) {
    graphics[i] = LoadGraphicFile("masked.ogv", 0);
    ASSERT_NE(-1, graphics[i]) << ReadLog();
    ASSERT_TRUE(LookUpGraphicHandle(graphics[i], 0)->Store->Params.DrawTarget);
    movies[i] = LookUpGraphicHandle(graphics[i], 0)->MovieHandle;
    ASSERT_TRUE(LookUpMovieHandleRecord(movies[i])->TheoraFlag);
    ASSERT_NE(nullptr, GetTheoraYuvSurface(LookUpMovieHandleRecord(movies[i])->Theora));
    ASSERT_EQ(0, StartMoviePlayback(movies[i], 1, 0));
  }
  ASSERT_EQ(0, RequestMaskScreen());
  std::vector<unsigned char> bytes(640 * 480);
  for (int y = 0; y < 480; ++y)
    for (int x = 0; x < 640; ++x) bytes[y * 640 + x] = (x / 3 + y / 2) % 3 == 0 ? 1 : 0;
  ASSERT_EQ(0, WriteMaskBytes(0, 0, 640, 480, bytes.data()));
  // Frame 0 in both, then frame 5 is due for both.
  K_TestAdvanceClock(1000 / 60);
  for (const int movie : movies) ASSERT_EQ(0, UpdateMovieFrame(movie, 0));
  const std::vector<std::uint32_t> first = Pixels(graphics[0]);
  K_TestAdvanceClock(5 * 1000 / 30);
  std::vector<std::uint32_t> pixels[2];
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i == 0 ? "held" : "each written back");
    auto next = [&] {
      if (i == 1) FinishDeferredMaskDrawing();
    };
    ASSERT_EQ(0, SelectDrawTarget(graphics[i]));
    ASSERT_EQ(0, EnableMaskScreen(1));
    ASSERT_EQ(0, DrawRectangle(4, 2, 40, 30, PackScreenColor(255, 128, 0), 1));
    next();
    if (i == 0) {
      ASSERT_LT(MaskScreen.DeferredRect.left, MaskScreen.DeferredRect.right) << "the box was not held";
    }
    ASSERT_EQ(0, UpdateMovieFrame(movies[i], 0));
    next();
    ASSERT_EQ(0, DrawRectangle(30, 20, 60, 44, PackScreenColor(0, 200, 90), 1));
    next();
    ASSERT_EQ(0, EnableMaskScreen(0));
    pixels[i] = Pixels(graphics[i]);
    ASSERT_EQ(0, SelectDrawTarget(kDrawTargetBackScreen));
  }
  ASSERT_EQ(first.size(), pixels[1].size());
  int changed = 0;
  for (std::size_t i = 0; i < first.size(); ++i) changed += first[i] != pixels[1][i] ? 1 : 0;
  EXPECT_GT(changed, 500) << "the frame and the boxes changed too little to tell";
  int wrong = 0;
  for (std::size_t i = 0; i < pixels[1].size() && i < pixels[0].size(); ++i)
    if (pixels[0][i] != pixels[1][i] && ++wrong <= 3)
      ADD_FAILURE() << "pixel " << i % 64 << "," << i / 64 << ": " << std::hex << pixels[0][i] << " instead of "
                    << pixels[1][i];
  EXPECT_EQ(0, wrong) << wrong << " pixels differ";
}

}  // namespace
