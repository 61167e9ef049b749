// Masks on the layer's device, in the same table as in software: a rectangle drawn through a mask of three column
// bands changes exactly the pixels whose mask byte lets it through (the fixed-function write-back under `fixed`,
// the mask pixel shader under `shaders`, the software mask screen under `none`, all giving the same pixels); the
// device's mask screen and mask texture made at the texture size and released at shut-down; after a forced device
// loss the mask screen is made again from the kept mask bytes and masks as before.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "Library/Main/KvBaseImage.h"
#include "Library/Main/KvGraphicsBuiltInShaders.h"
#include "Library/Main/KvGraphicsDevice.h"
#include "Library/Main/KvGraphicsInternal.h"
#include "Library/Main/KvMask.h"
#include "Platform/Graphics/KDirect3D9Test.h"
#include "ProfileTestName.h"
#include "ScreenFixture.h"

// The staging release passes through a recorder: whether the device was still there and the mask surfaces already
// released when it ran.
struct StagingRelease {
  bool deviceThere, maskSurfacesGone;
};
std::vector<StagingRelease>& StagingReleases() {
  static std::vector<StagingRelease> releases;
  return releases;
}
extern "C" int __real__Z19ReleaseStagingPoolsv();
extern "C" int __wrap__Z19ReleaseStagingPoolsv() {
  const MaskScreenState& m = MaskScreen;
  StagingReleases().push_back(StagingRelease{
      D3D.Device != nullptr, m.ImageTexture == nullptr && m.ScreenTexture == nullptr && m.ScreenSurface == nullptr});
  return __real__Z19ReleaseStagingPoolsv();
}

namespace {

constexpr std::uint32_t kBackground = 0x0000FF;  // the clear colour below
constexpr std::uint32_t kDrawn = 0xFF0000;       // the rectangle's colour

class DeviceMaskTest : public ScreenFixture, public ::testing::WithParamInterface<K_D3D9Profile> {
 protected:
  void SetUp() override {
    ScreenFixture::SetUp();
    K_TestD3D9SetProfile(GetParam());
  }
  void TearDown() override {
    ScreenFixture::TearDown();
    EXPECT_EQ(0, K_TestD3D9GetLiveObjectCount()) << "a device object outlived shut-down";
    K_TestD3D9Reset();
  }
  bool OnDevice() const { return GetParam() != K_D3D9Profile::None; }

  // Graphics up on the back screen cleared to the background, the mask screen requested with three bands of
  // mask bytes (left 1, middle 0, right 255) and the reverse switch set.
  void StartMasked(int reverse) {
    StartGraphics(32);
    ASSERT_EQ(OnDevice() ? 1 : 0, IsHardwareRendering());
    ASSERT_EQ(0, SelectDrawTarget(kDrawTargetBackScreen));
    SetClearColor(0, 0, 255);
    ASSERT_EQ(0, ClearDrawTarget(nullptr));
    ASSERT_EQ(0, RequestMaskScreen());
    std::vector<unsigned char> row(640, 0);
    std::memset(row.data(), 1, 200);
    std::memset(row.data() + 440, 255, 200);
    for (int y = 0; y < 480; ++y) ASSERT_EQ(0, WriteMaskBytes(0, y, 640, 1, row.data()));
    SetMaskReverse(reverse);
    ASSERT_EQ(0, EnableMaskScreen(1));
    ASSERT_EQ(1, GraphicsBase.MaskDrawingActive);
  }

  // The colour (no alpha) of the screen's pixels on row y at each of xs: the device's back buffer, or the software
  // primary screen.
  std::vector<std::uint32_t> ShownRow(int y, const std::vector<int>& xs) const {
    std::vector<std::uint32_t> shown;
    if (!OnDevice()) {
      for (const int x : xs) shown.push_back(ScreenPixel(x, y));
      return shown;
    }
    const K_RECT row{0, y, 640, y + 1};
    BaseImage image{};
    EXPECT_EQ(0, ReadBackRenderTarget(&row, &image, kDrawTargetBackScreen, 0, 1, 0));
    if (image.Pixels == nullptr) return shown;
    for (const int x : xs) {
      std::uint32_t v = 0;
      std::memcpy(&v, image.Pixels + x * 4, 4);
      shown.push_back(v & 0xFFFFFF);
    }
    EndRenderTargetReadBack();
    return shown;
  }

  // Draws the whole-screen rectangle through the mask and checks every band edge on three rows.
  void ExpectMaskedRectangle(int reverse) {
    K_TestD3D9TakeJournal();
    K_TestD3D9SetJournal(true);
    ASSERT_EQ(0, DrawRectangle(0, 0, 640, 480, PackScreenColor(255, 0, 0), 1));
    ASSERT_EQ(0, EnableMaskScreen(0));
    K_TestD3D9SetJournal(false);
    if (OnDevice()) {
      // One copy of the target into the mask screen; the write-back by the mask shader exactly when the device
      // runs the programmable pipeline.
      char shader[64];
      std::snprintf(shader, sizeof shader, "SetPixelShader(%p)", static_cast<void*>(MaskBlendPixelShader));
      int copies = 0, shaderBound = 0;
      for (const std::string& e : K_TestD3D9TakeJournal()) {
        copies += e.rfind("StretchRect(", 0) == 0 ? 1 : 0;
        shaderBound += MaskBlendPixelShader != nullptr && e == shader ? 1 : 0;
      }
      EXPECT_EQ(1, copies);
      EXPECT_EQ(GetParam() == K_D3D9Profile::Shaders ? 1 : 0, shaderBound);
      EXPECT_EQ(GetParam() == K_D3D9Profile::Shaders ? 1 : 0, D3DSettings.ProgrammableShaders);
    }
    const std::vector<int> xs{0, 199, 200, 439, 440, 639};
    for (const int y : {0, 240, 479}) {
      SCOPED_TRACE(testing::Message() << "row " << y);
      std::vector<std::uint32_t> want;
      for (const int x : xs) want.push_back(((x >= 200 && x < 440) == (reverse == 0)) ? kDrawn : kBackground);
      EXPECT_EQ(want, ShownRow(y, xs));
    }
  }
};

TEST_P(DeviceMaskTest, ARectangleChangesOnlyThePixelsTheMaskLetsThrough) {
  for (const int reverse : {0, 1}) {
    SCOPED_TRACE(testing::Message() << "reverse " << reverse);
    ASSERT_NO_FATAL_FAILURE(StartMasked(reverse));
    if (OnDevice()) {
      ASSERT_NE(nullptr, MaskScreen.ScreenSurface);
      K_D3DSURFACE_DESC desc{};
      ASSERT_EQ(K_D3D_OK, MaskScreen.ImageTexture->GetLevelDesc(0, &desc));
      EXPECT_EQ(1024u, desc.Width);
      EXPECT_EQ(512u, desc.Height);
    }
    ASSERT_NO_FATAL_FAILURE(ExpectMaskedRectangle(reverse));
    EngineStatus.Initialised = 0;
    TerminateGraphics();
    EXPECT_EQ(nullptr, MaskScreen.ScreenSurface);
    EXPECT_EQ(nullptr, MaskScreen.ImageTexture);
  }
}

TEST_P(DeviceMaskTest, AfterADeviceLossTheMaskBytesAndTheMaskedResultAreUnchanged) {
  if (!OnDevice()) GTEST_SKIP() << "no device to lose";
  ASSERT_NO_FATAL_FAILURE(StartMasked(0));
  const std::vector<unsigned char> before(MaskScreen.MaskBuffer,
                                          MaskScreen.MaskBuffer + MaskScreen.MaskPitch * MaskScreen.MaskHeight);
  K_TestD3D9LoseDevices();
  ASSERT_EQ(0, RecoverLostDevice());
  ASSERT_NE(nullptr, D3D.Device);
  ASSERT_NE(nullptr, MaskScreen.MaskBuffer) << "the loss emptied the mask";
  EXPECT_TRUE(std::equal(before.begin(), before.end(), MaskScreen.MaskBuffer));
  ASSERT_NE(nullptr, MaskScreen.ScreenSurface) << "the mask screen was not made again";
  EXPECT_EQ(1, GraphicsBase.MaskDrawingActive);
  ASSERT_EQ(0, EnableMaskScreen(0));
  SetClearColor(0, 0, 255);
  ASSERT_EQ(0, ClearDrawTarget(nullptr));
  ASSERT_EQ(0, EnableMaskScreen(1));
  ASSERT_NO_FATAL_FAILURE(ExpectMaskedRectangle(0));
}

TEST_P(DeviceMaskTest, RecoveryReleasesTheMaskSurfacesBeforeTheDeviceAndMakesTheMaskScreenBeforeBindingTheTarget) {
  if (!OnDevice()) GTEST_SKIP() << "no device to lose";
  struct Case {
    const char* name;
    std::function<void()> release;  // what ends the device before the recovery makes it again
  };
  const Case cases[] = {
      {"device loss", [] { K_TestD3D9LoseDevices(); }},
      {"full-screen deactivation", [] { EXPECT_EQ(0, ReleaseDeviceOnDeactivate()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(StartMasked(0));
    const int tw = MaskScreen.TextureWidth, th = MaskScreen.TextureHeight;
    StagingReleases().clear();
    K_TestD3D9TakeJournal();
    K_TestD3D9SetJournal(true);
    c.release();
    ASSERT_EQ(0, RecoverLostDevice());
    K_TestD3D9SetJournal(false);
    // The staging pools go with the device still there and the mask surfaces already gone.
    ASSERT_FALSE(StagingReleases().empty());
    EXPECT_TRUE(StagingReleases()[0].deviceThere);
    EXPECT_TRUE(StagingReleases()[0].maskSurfacesGone) << "the mask surfaces outlived the staging release";
    // On the new device both mask textures are made before the draw target is bound (the back buffer becomes
    // render target 0), and the mask screen is bound in the end.
    char image[64], screen[64], target[64];
    std::snprintf(image, sizeof image, "CreateTexture(%d, %d, 1, 0x%X,", tw, th, K_D3DUSAGE_DYNAMIC);
    std::snprintf(screen, sizeof screen, "CreateTexture(%d, %d, 1, 0x%X,", tw, th, K_D3DUSAGE_RENDERTARGET);
    std::snprintf(target, sizeof target, "SetRenderTarget(0, %p)", static_cast<void*>(D3D.BackBuffer));
    const std::vector<std::string> journal = K_TestD3D9TakeJournal();
    std::size_t created = journal.size(), madeImage = journal.size(), madeScreen = journal.size(),
                bound = journal.size();
    for (std::size_t i = 0; i < journal.size(); ++i) {
      const std::string& e = journal[i];
      if (e.rfind("CreateDevice(", 0) == 0) created = i;
      if (created == journal.size() || i < created) continue;
      if (madeImage == journal.size() && e.rfind(image, 0) == 0) madeImage = i;
      if (madeScreen == journal.size() && e.rfind(screen, 0) == 0) madeScreen = i;
      if (bound == journal.size() && e == target) bound = i;
    }
    ASSERT_LT(created, journal.size()) << "no new device";
    ASSERT_LT(bound, journal.size()) << "the draw target was not bound";
    EXPECT_LT(madeImage, bound) << "the mask image was made after the draw target was bound";
    EXPECT_LT(madeScreen, bound) << "the mask screen was made after the draw target was bound";
    EXPECT_EQ(MaskScreen.ScreenSurface, StateCache.RenderTargets[0]);
    ASSERT_NO_FATAL_FAILURE(ExpectMaskedRectangle(0));
    EngineStatus.Initialised = 0;
    TerminateGraphics();
  }
}

INSTANTIATE_TEST_SUITE_P(Profiles, DeviceMaskTest,
                         ::testing::Values(K_D3D9Profile::None, K_D3D9Profile::Fixed, K_D3D9Profile::Shaders),
                         ProfileTestName);

}  // namespace
