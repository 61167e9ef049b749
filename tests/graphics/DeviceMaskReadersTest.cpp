// Masked drawing held on the device for a draw-target graphic, then an operation that reads the graphic's pixels
// (a draw from the target into itself, in part, through free vertices, or as the blend graphic) or writes them
// outside the masked draw (a picture or a movie frame put into it), then more masked drawing: on every renderer and
// screen depth the target ends with the pixels of the same sequence with each masked draw written back at once. A
// target of fewer bits than the mask screen gives blended draws over earlier masked drawing the same pixels too.
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "Library/Main/KvBaseImage.h"
#include "Library/Main/KvGraphicsDevice.h"
#include "Library/Main/KvGraphicsInternal.h"
#include "Library/Main/KvMask.h"
#include "Library/Main/KvMovieInternal.h"
#include "MaskedTargetPixels.h"
#include "Platform/Graphics/KDirect3D9Test.h"
#include "ScreenFixture.h"

namespace {

struct ReaderConfig {
  K_D3D9Profile profile;
  int bits;
};

constexpr int kTargetWidth = 128, kTargetHeight = 96;

unsigned char MaskByteAt(int x, int y) { return (x / 5 + y / 3) % 3 == 0 ? 1 : 0; }

// A picture of many colours, w x h.
BaseImage Picture(int w, int h, int seed) {
  BaseImage image{};
  EXPECT_EQ(0, CreateXRGB8BaseImage(w, h, &image));
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const std::uint32_t v = 0xFF000000u | static_cast<std::uint32_t>((x * 4 + seed) & 0xFF) << 16 |
                              static_cast<std::uint32_t>((y * 9 + seed * 3) & 0xFF) << 8 |
                              static_cast<std::uint32_t>((255 - x * 3) & 0xFF);
      std::memcpy(image.Pixels + y * image.Pitch + x * 4, &v, 4);
    }
  return image;
}

class DeviceMaskReadersTest : public ScreenFixture, public ::testing::WithParamInterface<ReaderConfig> {
 protected:
  void SetUp() override {
    ScreenFixture::SetUp();
    K_TestD3D9SetProfile(GetParam().profile);
  }
  void TearDown() override {
    ReleaseBaseImage(&frame_);
    ScreenFixture::TearDown();
    EXPECT_EQ(0, K_TestD3D9GetLiveObjectCount()) << "a device object outlived shut-down";
    K_TestD3D9Reset();
  }
  bool OnDevice() const { return GetParam().profile != K_D3D9Profile::None; }

  // Graphics up, a draw-target graphic, a picture and the mask pattern over the whole screen, masked drawing off.
  void Start() {
    StartGraphics(GetParam().bits);
    ASSERT_EQ(OnDevice() ? 1 : 0, IsHardwareRendering());
    ASSERT_EQ(0, SelectDrawTarget(kDrawTargetBackScreen));
    ASSERT_NO_FATAL_FAILURE(RequestPatternedMask(MaskByteAt));
    // A target of the mask screen's own kind (32 bits), and a 16-bit one.
    GraphicCreateParams params;
    InitializeRenderTargetCreateParams(&params, 32, 0);
    target_ = CreateEmptyGraphic(&params, kTargetWidth, kTargetHeight, 0, 0, 0);
    ASSERT_GT(target_, 0);
    InitializeRenderTargetCreateParams(&params, 16, 0);
    narrow_ = CreateEmptyGraphic(&params, kTargetWidth, kTargetHeight, 0, 0, 0);
    ASSERT_GT(narrow_, 0);
    BaseImage picture = Picture(64, 24, 0);
    GraphicLoadParams load;
    InitializeGraphicLoadParams(&load);
    picture_ = LoadGraphicFromBaseImage(&load, 0, -1, &picture, nullptr, 0, 0, 0, 0);
    ReleaseBaseImage(&picture);
    ASSERT_GT(picture_, 0);
    frame_ = Picture(kTargetWidth, kTargetHeight, 77);
  }

  // Every pixel of a target graphic, row after row.
  std::vector<std::uint32_t> TargetPixels(int target) const {
    return ReadTargetPixels(OnDevice(), K_RECT{0, 0, kTargetWidth, kTargetHeight}, target);
  }

  // On `target`: a background drawn unmasked, then masked a box, `operation` (none: nothing), another box, a
  // sprite blended over both; with `each` every masked draw is written back at once. The target's pixels.
  std::vector<std::uint32_t> Run(int target, const std::function<int()>& operation, bool each) {
    auto next = [&] {
      if (each) FinishDeferredMaskDrawing();
    };
    EXPECT_EQ(0, EnableMaskScreen(0));
    EXPECT_EQ(0, SelectDrawTarget(target));
    SetClearColor(0, 0, 255);
    EXPECT_EQ(0, ClearDrawTarget(nullptr));
    for (int y = 0; y < kTargetHeight; y += 24)
      for (int x = (y / 24) * 16 - 32; x < kTargetWidth; x += 64) EXPECT_EQ(0, DrawGraphicAt(x, y, picture_, 0));
    EXPECT_EQ(0, EnableMaskScreen(1));
    EXPECT_EQ(0, DrawRectangle(6, 4, 90, 60, PackScreenColor(255, 128, 0), 1));
    next();
    if (OnDevice() && !each && target == target_) {
      EXPECT_LT(MaskScreen.DeferredRect.left, MaskScreen.DeferredRect.right) << "the box was not held";
    }
    if (operation) {
      EXPECT_EQ(0, operation());
    }
    next();
    EXPECT_EQ(0, DrawRectangle(50, 30, 120, 90, PackScreenColor(0, 200, 90), 1));
    next();
    SetDrawBlending(1, 160);
    EXPECT_EQ(0, DrawGraphicAt(20, 40, picture_, 0));
    SetDrawBlending(0, 255);
    next();
    EXPECT_EQ(0, EnableMaskScreen(0));
    std::vector<std::uint32_t> pixels = TargetPixels(target);
    EXPECT_EQ(0, SelectDrawTarget(kDrawTargetBackScreen));
    return pixels;
  }

  // Held and written back one by one give the same pixels, and `changed` against `without`; the count that differ.
  static int ExpectSame(const std::vector<std::uint32_t>& held, const std::vector<std::uint32_t>& each) {
    EXPECT_EQ(each.size(), held.size());
    int wrong = 0;
    for (std::size_t i = 0; i < each.size() && i < held.size(); ++i)
      if (held[i] != each[i] && ++wrong <= 3)
        ADD_FAILURE() << "pixel " << i % kTargetWidth << "," << i / kTargetWidth << ": " << std::hex << held[i]
                      << " instead of " << each[i];
    EXPECT_EQ(0, wrong) << wrong << " pixels differ from the draws written back one by one";
    return wrong;
  }

  int target_ = 0, narrow_ = 0, picture_ = 0;
  BaseImage frame_{};
};

TEST_P(DeviceMaskReadersTest, OperationsThatReadOrRewriteTheTargetSeeAndKeepTheHeldDrawing) {
  ASSERT_NO_FATAL_FAILURE(Start());
  MovieHandleRecord movie{};
  movie.FrameImage = &frame_;
  const K_RECT part{0, 0, 48, 40};
  struct Case {
    const char* name;
    std::function<int()> operation;
    bool software = true;  // the software renderer draws it too (it draws no free vertices, nor with a blend
                           // graphic on a draw target)
    bool masked = false;   // a masked draw: in software, on a 16-bit screen, it draws nothing into the 32-bit target
                           // (the software mask screen has the screen's pixel kind)
  };
  const Case cases[] = {
      {"the target drawn into itself", [&] { return DrawGraphicAt(30, 20, target_, 0); }, true, true},
      {"a part of the target drawn into itself",
       [&] { return DrawGraphicPart(60, 10, 10, 10, 60, 50, target_, 0, 0); }, true, true},
      {"the target drawn into itself through free vertices",
       [&] {
         const float w = kTargetWidth / 2.0f, h = kTargetHeight / 2.0f;
         auto at = [&](float x, float y, float u, float v) {
           return UserVertex{x - 0.5f + 40, y - 0.5f + 30, 0, 1, 255, 255, 255, 255, u, v};
         };
         const UserVertex quad[6] = {at(0, 0, 0, 0), at(w, 0, 0.5f, 0), at(0, h, 0, 0.5f),
                                     at(w, 0, 0.5f, 0), at(w, h, 0.5f, 0.5f), at(0, h, 0, 0.5f)};
         return DrawUserVertices(quad, 6, K_D3DPT_TRIANGLELIST, target_, 0);
       },
       false},
      {"the target as the blend graphic",
       [&] {
         if (SetBlendGraphic(target_, 0, 128) != 0) return -1;
         const int result = DrawGraphicAt(10, 30, picture_, 0);
         SetBlendGraphic(-1, 0, 0);
         return result;
       },
       false},
      {"a picture put into the target",
       [&] { return TransferImageToGraphic(&frame_, 0, target_, nullptr, nullptr, nullptr, &part, 20, 16, 0,
                                           nullptr, 0, 0, 0, 0); }},
      {"a movie frame put into the target", [&] { return UploadMovieFrameToGraphic(&movie, target_); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::uint32_t> without = Run(target_, nullptr, true);
    const std::vector<std::uint32_t> each = Run(target_, c.operation, true);
    ExpectSame(Run(target_, c.operation, false), each);
    ASSERT_EQ(without.size(), each.size());
    int changed = 0;
    for (std::size_t i = 0; i < each.size(); ++i) changed += each[i] != without[i] ? 1 : 0;
    if (OnDevice() || (c.software && (!c.masked || GetParam().bits == 32))) {
      EXPECT_GT(changed, 200) << "the operation changed too little to tell";
    }
  }
}

TEST_P(DeviceMaskReadersTest, ABlendedDrawOverHeldDrawingOnATargetOfFewerBitsReadsWhatTheTargetHolds) {
  ASSERT_NO_FATAL_FAILURE(Start());
  // A box colour a 16-bit target cannot hold: the blended sprite over it must meet the target's own value.
  ExpectSame(Run(narrow_, nullptr, false), Run(narrow_, nullptr, true));
}

INSTANTIATE_TEST_SUITE_P(Configs, DeviceMaskReadersTest,
                         ::testing::Values(ReaderConfig{K_D3D9Profile::None, 16}, ReaderConfig{K_D3D9Profile::None, 32},
                                           ReaderConfig{K_D3D9Profile::Fixed, 16},
                                           ReaderConfig{K_D3D9Profile::Fixed, 32},
                                           ReaderConfig{K_D3D9Profile::Shaders, 16},
                                           ReaderConfig{K_D3D9Profile::Shaders, 32}),
                         [](const ::testing::TestParamInfo<ReaderConfig>& info) {
                           const char* p = info.param.profile == K_D3D9Profile::None    ? "none"
                                           : info.param.profile == K_D3D9Profile::Fixed ? "fixed"
                                                                                        : "shaders";
                           return std::string(p) + "_" + std::to_string(info.param.bits);
                         });

}  // namespace
