// Filters on graphics whose pixels live in device textures when no filter shader is in use (the fixed profile):
// the graphic is read back, filtered the software way and written back, so that the result equals the same filter
// on a software copy of the picture. Pictures (managed textures), draw targets (render-target textures) and a cut of
// a larger picture, each in one texture and spread over several tiles; blends of two device graphics likewise.
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "Library/Main/KvBaseImage.h"
#include "Library/Main/KvGraphicFilter.h"
#include "Library/Main/KvGraphicsDevice.h"
#include "Library/Main/KvGraphicsInternal.h"
#include "Library/Main/KvMemory.h"
#include "Platform/Graphics/KDirect3D9Test.h"
#include "ScreenFixture.h"

namespace {

std::uint32_t Noise(int x, int y) {
  std::uint32_t v = static_cast<std::uint32_t>(x) * 73856093u ^ static_cast<std::uint32_t>(y) * 19349663u;
  v ^= v >> 13;
  v *= 0x5bd1e995u;
  return (v ^ (v >> 15)) | 0xFF000000u;
}

enum Kind { kPicture, kTarget, kCut };

// The parameter: the device's largest texture side (0: the profile's own, so every graphic fits one texture).
class GraphicFilterDeviceTest : public ScreenFixture, public ::testing::WithParamInterface<int> {
 protected:
  static constexpr int kWidth = 37, kHeight = 23;
  static constexpr int kCutX = 5, kCutY = 7;  // where a cut lies in its 50 x 40 picture

  void SetUp() override {
    ScreenFixture::SetUp();
    K_TestD3D9SetProfile(K_D3D9Profile::Fixed);
    K_D3DCAPS9 caps;
    K_TestD3D9GetDefaultCaps(&caps);
    if (GetParam() != 0) caps.MaxTextureWidth = caps.MaxTextureHeight = static_cast<K_DWORD>(GetParam());
    K_TestD3D9SetCaps(&caps);
    StartGraphics();
    ASSERT_EQ(1, IsHardwareRendering());
    ASSERT_EQ(0, AreFilterShadersInUse());
    ASSERT_EQ(0, CreateXRGB8BaseImage(kWidth, kHeight, &picture_));
    for (int y = 0; y < kHeight; ++y)
      for (int x = 0; x < kWidth; ++x) {
        const std::uint32_t v = Noise(x, y);
        std::memcpy(picture_.Pixels + y * picture_.Pitch + x * 4, &v, 4);
      }
  }
  void TearDown() override {
    ReleaseBaseImage(&picture_);
    ScreenFixture::TearDown();
    EXPECT_EQ(0, K_TestD3D9GetLiveObjectCount());
    K_TestD3D9Reset();
  }

  // The picture in a graphic of the asked kind; software: a graphic with a software store, made as software mode
  // makes it. A cut is the picture's rectangle of a larger one (*whole receives the larger one).
  int MakeGraphic(Kind kind, int software, int* whole = nullptr) {
    const int hardware = Screen.HardwareRendering;
    if (software) Screen.HardwareRendering = 0;
    GraphicCreateParams params;
    if (kind == kTarget) InitializeRenderTargetCreateParams(&params, 32, 0);
    else InitializeGraphicCreateParams(&params, 32, 0, 0);
    const int graphic = kind == kCut ? CreateEmptyGraphic(&params, 50, 40, 0, 0, 0)
                                     : CreateEmptyGraphic(&params, kWidth, kHeight, 0, 0, 0);
    Screen.HardwareRendering = hardware;
    if (graphic < 0) return graphic;
    const K_RECT all{0, 0, kWidth, kHeight};
    const int at = kind == kCut ? 1 : 0;
    if (TransferImageToGraphic(&picture_, 0, graphic, nullptr, nullptr, nullptr, &all, at * kCutX, at * kCutY, 0,
                               nullptr, 0, 0, 0, 0) != 0)
      return -1;
    if (kind != kCut) return graphic;
    if (whole != nullptr) *whole = graphic;
    return DeriveGraphic(kCutX, kCutY, kWidth, kHeight, graphic);
  }

  static std::vector<std::uint32_t> Read(int graphic) {
    BaseImage image{};
    std::vector<std::uint32_t> out;
    if (ReadGraphicToBaseImage(graphic, &image, nullptr) != 0) return out;
    for (int y = 0; y < image.Height; ++y)
      for (int x = 0; x < image.Width; ++x) {
        std::uint32_t v;
        std::memcpy(&v, image.Pixels + y * image.Pitch + x * 4, 4);
        out.push_back(v | 0xFF000000u);  // no alpha channel: the spare byte carries nothing
      }
    ReleaseBaseImage(&image);
    return out;
  }

  BaseImage picture_{};
};

TEST_P(GraphicFilterDeviceTest, ADeviceGraphicIsReadBackAsUploaded) {
  for (Kind kind : {kPicture, kTarget, kCut}) {
    SCOPED_TRACE(kind);
    int whole = -1;
    const int device = MakeGraphic(kind, 0, &whole);
    ASSERT_GE(device, 0);
    const GraphicHandleRecord* record = LookUpGraphicHandle(device, 0);
    ASSERT_FALSE(record->Store->Params.Software);
    K_D3DSURFACE_DESC desc{};
    static_cast<K_IDirect3DTexture9*>(record->Pieces[0].Tile->Texture)->GetLevelDesc(0, &desc);
    EXPECT_EQ(kind == kTarget ? K_D3DPOOL_DEFAULT : K_D3DPOOL_MANAGED, desc.Pool);
    if (GetParam() != 0) EXPECT_GT(record->DrawPieceCount, 1);
    const std::vector<std::uint32_t> texels = Read(device);
    ASSERT_EQ(static_cast<size_t>(kWidth * kHeight), texels.size());
    for (int y = 0; y < kHeight; y += 5)
      for (int x = 0; x < kWidth; x += 3) EXPECT_EQ(Noise(x, y), texels[y * kWidth + x]) << x << "," << y;
    // A rectangle reaching past the graphic: the part outside stays transparent black.
    BaseImage part{};
    const K_RECT rect{kWidth - 2, kHeight - 2, kWidth + 2, kHeight + 2};
    ASSERT_EQ(0, ReadGraphicToBaseImage(device, &part, &rect));
    std::uint32_t inside, outside;
    std::memcpy(&inside, part.Pixels + part.Pitch + 4, 4);
    std::memcpy(&outside, part.Pixels + 3 * part.Pitch + 3 * 4, 4);
    EXPECT_EQ(Noise(kWidth - 1, kHeight - 1) & 0xFFFFFFu, inside & 0xFFFFFFu);
    EXPECT_EQ(0u, outside);
    ReleaseBaseImage(&part);
    DeleteGraphic(device);
    if (whole >= 0) DeleteGraphic(whole);
  }
}

TEST_P(GraphicFilterDeviceTest, FiltersOnDeviceGraphicsEqualTheSoftwareForm) {
  struct Case {
    const char* name;
    std::function<int(int)> apply;
  } cases[] = {
      {"invert", [](int g) { return ApplyGraphicFilter(g, kFilterInvert); }},
      {"mono", [](int g) { return ApplyGraphicFilter(g, kFilterMono, 40, -25); }},
      {"gauss", [](int g) { return ApplyGraphicFilter(g, kFilterGauss, 16, 300); }},
      {"hsb", [](int g) { return ApplyGraphicFilter(g, kFilterHsb, 0, 70, 30, -20); }},
  };
  for (const Case& c : cases) {
    for (Kind kind : {kPicture, kTarget, kCut}) {
      SCOPED_TRACE(testing::Message() << c.name << " kind " << kind);
      int whole = -1;
      const int software = MakeGraphic(kPicture, 1);
      const int device = MakeGraphic(kind, 0, &whole);
      ASSERT_GE(software, 0);
      ASSERT_GE(device, 0);
      ASSERT_TRUE(LookUpGraphicHandle(software, 0)->Store->Params.Software);
      const std::vector<std::uint32_t> original = Read(software);
      const std::vector<std::uint32_t> wholeBefore = whole >= 0 ? Read(whole) : std::vector<std::uint32_t>{};
      ASSERT_EQ(0, c.apply(software));
      ASSERT_EQ(0, c.apply(device));
      const std::vector<std::uint32_t> expected = Read(software), got = Read(device);
      ASSERT_EQ(static_cast<size_t>(kWidth * kHeight), expected.size());
      EXPECT_NE(original, expected);  // the filter changed the picture
      EXPECT_EQ(expected, got);
      if (whole >= 0) {
        // The larger picture changed inside the cut only.
        const std::vector<std::uint32_t> wholeAfter = Read(whole);
        for (int y = 0; y < 40; ++y)
          for (int x = 0; x < 50; ++x) {
            const bool inside = x >= kCutX && x < kCutX + kWidth && y >= kCutY && y < kCutY + kHeight;
            EXPECT_EQ(inside ? expected[(y - kCutY) * kWidth + x - kCutX] : wholeBefore[y * 50 + x],
                      wholeAfter[y * 50 + x])
                << x << "," << y;
          }
        DeleteGraphic(whole);
      }
      DeleteGraphic(software);
      DeleteGraphic(device);
    }
  }
}

TEST_P(GraphicFilterDeviceTest, BlendsOfDeviceGraphicsEqualTheSoftwareForm) {
  // The blend graphic: the picture mirrored, so that every pixel meets another one.
  BaseImage mirrored{};
  ASSERT_EQ(0, CreateXRGB8BaseImage(kWidth, kHeight, &mirrored));
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x)
      std::memcpy(mirrored.Pixels + y * mirrored.Pitch + x * 4,
                  picture_.Pixels + (kHeight - 1 - y) * picture_.Pitch + (kWidth - 1 - x) * 4, 4);
  auto makeBlend = [&](int software) {
    std::swap(picture_, mirrored);
    const int g = MakeGraphic(kPicture, software);
    std::swap(picture_, mirrored);
    return g;
  };
  const int softwareBlend = makeBlend(1), deviceBlend = makeBlend(0);
  ASSERT_GE(softwareBlend, 0);
  ASSERT_GE(deviceBlend, 0);
  auto run = [](int type, int source, int blend, int destination) {
    GraphicFilterParams p;
    MakeGraphicFilterParams(&p, 1, type);
    return RunGraphicFilter(1, source, blend, destination, 200, type, 0, 0, kWidth, kHeight, 0, 0, 0, 0, 0, &p);
  };
  for (int type : {kBlendMultiple, kBlendOverlay, kBlendDifference}) {
    for (Kind kind : {kPicture, kTarget}) {
      SCOPED_TRACE(testing::Message() << "blend " << type << " kind " << kind);
      const int software = MakeGraphic(kPicture, 1), device = MakeGraphic(kind, 0);
      ASSERT_GE(software, 0);
      ASSERT_GE(device, 0);
      const std::vector<std::uint32_t> original = Read(software);
      ASSERT_EQ(0, run(type, software, softwareBlend, software));
      ASSERT_EQ(0, run(type, device, deviceBlend, device));
      const std::vector<std::uint32_t> expected = Read(software);
      EXPECT_NE(original, expected);
      EXPECT_EQ(expected, Read(device));
      DeleteGraphic(software);
      DeleteGraphic(device);
    }
  }
  DeleteGraphic(softwareBlend);
  DeleteGraphic(deviceBlend);
  ReleaseBaseImage(&mirrored);
}

// A filter or blend reading a block-compressed picture reads the blocks of its rectangle: the whole picture, a cut
// on block edges and one across them, each decoded as the picture's own decoder gives it, and no run keeps an
// engine block. The result goes into a plain graphic with an alpha channel.
TEST_P(GraphicFilterDeviceTest, AFilterOrBlendReadsABlockPictureByItsOwnBlocks) {
  std::vector<std::uint8_t> blocks(16 * 8);
  std::uint32_t seed = 0x13579BDu;
  for (std::uint8_t& b : blocks) {
    seed = seed * 1664525u + 1013904223u;
    b = static_cast<std::uint8_t>(seed >> 24);
  }
  BaseImage dxt{};
  InitARGB8PixelFormat(&dxt.Format);
  dxt.Format.BlockFormat = 1;
  dxt.Format.BytesPerPixel = 4;
  dxt.Format.BitsPerPixel = 4;
  dxt.Width = dxt.Height = 16;
  dxt.Pixels = blocks.data();
  BaseImage decoded = dxt;
  ASSERT_EQ(0, DecompressBaseImage(&decoded));
  GraphicLoadParams load;
  InitializeGraphicLoadParams(&load);
  const int picture = LoadGraphicFromBaseImage(&load, 0, -1, &dxt, nullptr, 0, 0, 0, 0);
  ASSERT_GE(picture, 0);
  K_D3DSURFACE_DESC desc{};
  static_cast<K_IDirect3DTexture9*>(LookUpGraphicHandle(picture, 0)->Store->Tiles[0].Texture)->GetLevelDesc(0, &desc);
  ASSERT_EQ(K_D3DFMT_DXT1, desc.Format);

  struct Cut {
    const char* name;
    int x, y, w, h;
  } cuts[] = {{"whole", 0, 0, 16, 16}, {"right half", 8, 0, 8, 16}, {"across blocks", 5, 3, 9, 11}};
  struct Run {
    const char* name;
    std::function<int(int source, int destination, int w, int h)> apply;
    std::uint32_t flip;  // what the run does to a pixel: XOR with this
  } runs[] = {
      {"channel mix",
       [](int source, int destination, int w, int h) {
         GraphicFilterParams p;
         MakeGraphicFilterParams(&p, 1, kBlendRgbaMix, 0, 1, 2, 3);
         return RunGraphicFilter(1, source, destination, destination, 255, kBlendRgbaMix, 0, 0, w, h, 0, 0, 0, 0, 0,
                                 &p);
       },
       0},
      {"invert",
       [](int source, int destination, int w, int h) {
         GraphicFilterParams p;
         MakeGraphicFilterParams(&p, 0, kFilterInvert);
         return RunGraphicFilter(0, source, -1, destination, 0, kFilterInvert, 0, 0, w, h, 0, 0, 0, 0, 0, &p);
       },
       0x00FFFFFFu},
  };
  GraphicCreateParams params;
  InitializeGraphicCreateParams(&params, 32, 1, 0);
  for (const Cut& cut : cuts) {
    for (const Run& run : runs) {
      SCOPED_TRACE(testing::Message() << cut.name << ", " << run.name);
      const int source = DeriveGraphic(cut.x, cut.y, cut.w, cut.h, picture);
      const int destination = CreateEmptyGraphic(&params, cut.w, cut.h, 0, 0, 0);
      ASSERT_GE(source, 0);
      ASSERT_GE(destination, 0);
      const int blocksBefore = GetAllocatedBlockCount();
      EXPECT_EQ(0, run.apply(source, destination, cut.w, cut.h));
      EXPECT_EQ(blocksBefore, GetAllocatedBlockCount()) << "engine blocks kept by the run";
      BaseImage result{};
      ASSERT_EQ(0, ReadGraphicToBaseImage(destination, &result, nullptr));
      int wrong = 0;
      for (int y = 0; y < cut.h; ++y)
        for (int x = 0; x < cut.w; ++x) {
          std::uint32_t expected, got;
          std::memcpy(&expected, decoded.Pixels + (cut.y + y) * decoded.Pitch + (cut.x + x) * 4, 4);
          std::memcpy(&got, result.Pixels + y * result.Pitch + x * 4, 4);
          if (got != (expected ^ run.flip)) ++wrong;
        }
      EXPECT_EQ(0, wrong) << "of " << cut.w * cut.h;
      ReleaseBaseImage(&result);
      DeleteGraphic(destination);
      DeleteGraphic(source);
    }
  }
  DeleteGraphic(picture);
  ReleaseBaseImage(&decoded);
}

TEST_P(GraphicFilterDeviceTest, AReadBackThatCannotBeMadeFailsTheFilterAndKeepsTheGraphic) {
  const int device = MakeGraphic(kPicture, 0);
  ASSERT_GE(device, 0);
  const std::vector<std::uint32_t> before = Read(device);
  GraphicTextureTile& tile = LookUpGraphicHandle(device, 0)->Store->Tiles[0];
  void* texture = tile.Texture;
  tile.Texture = nullptr;  // as after a lost texture
  EXPECT_EQ(-1, ApplyGraphicFilter(device, kFilterInvert));
  tile.Texture = texture;
  EXPECT_EQ(before, Read(device));
  DeleteGraphic(device);
}

INSTANTIATE_TEST_SUITE_P(TextureSizes, GraphicFilterDeviceTest, ::testing::Values(0, 16));

}  // namespace
