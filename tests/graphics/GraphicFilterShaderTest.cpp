// Filters and blends as filter shaders on the device (the shaders and ex profiles): each against the software form
// of the same call on a software copy of the picture, within the tolerance of its kind (invert and the channel mix
// exact; Gauss and HSB two steps; every other one one step, and a pixel decided by a threshold may fall on the
// other side when its luminance lies within one step of it). Pictures in one texture, cuts of a larger picture
// and pictures spread over tiles; draw targets. Then what the device form adds: the start-up self-test, the
// programs of the archive, a missing program, the work targets, and the draw states a run leaves.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "Library/Main/KvBaseImage.h"
#include "Library/Main/KvGraphicFilter.h"
#include "Library/Main/KvGraphicsBuiltInShaders.h"
#include "Library/Main/KvGraphicsDevice.h"
#include "Library/Main/KvGraphicsInternal.h"
#include "Library/Main/KvGraphicsShader.h"
#include "Library/Main/KvHandle.h"
#include "Platform/Graphics/KD3D9FilterShaped.h"
#include "Platform/Graphics/KDirect3D9Test.h"
#include "ScreenFixture.h"

namespace {

// Hashes the coordinates together with the seed into a full 32-bit value, so alpha is random too.
// The same x, y and seed always give the same pixel, which lets a software copy and a device copy
// start from identical pictures.
std::uint32_t Noise(int x, int y, std::uint32_t seed) {
  std::uint32_t v = (static_cast<std::uint32_t>(x) * 73856093u) ^ (static_cast<std::uint32_t>(y) * 19349663u) ^ seed;
  v ^= v >> 13;
  v *= 0x5bd1e995u;
  return v ^ (v >> 15);
}

// Channel 0 is the lowest byte and channel 3 the highest (alpha in ARGB8). For example,
// Byte(0x80FF2010, 2) shifts right by 16 to 0x80FF and masks it to 0xFF.
int Byte(std::uint32_t pixel, int channel) { return static_cast<int>(pixel >> (8 * channel) & 0xFF); }
// The software form's luminance in bytes (weights 1224, 2404, 466 over 4096).
double SoftwareLuminance(std::uint32_t p) {
  // The weights add up to 4094, not 4096, so white gives 255 * 4094 / 4096 ≈ 254.88. The software
  // luminance therefore never quite reaches 255.
  return (1224.0 * Byte(p, 2) + 2404.0 * Byte(p, 1) + 466.0 * Byte(p, 0)) / 4096.0;
}

// A picture is made with the plain create parameters and a target with the draw-target ones. A cut
// is a derived graphic placed at (kCutX, kCutY) inside a 50 x 40 graphic.
enum Kind { kPicture, kTarget, kCut };

// One test parameter: the emulated device profile, plus an optional override of the largest
// texture side.
struct Profile {
  K_D3D9Profile Profile;
  int MaxTexture;  // 0: the profile's own
};

// Each instance runs one profile and texture limit. Every test here asserts that filter shaders
// are in use, so it exercises the device path.
class GraphicFilterShaderTest : public ScreenFixture, public ::testing::WithParamInterface<Profile> {
 protected:
  static constexpr int kWidth = 37, kHeight = 23;
  static constexpr int kCutX = 5, kCutY = 7;  // where a cut lies in its 50 x 40 picture

  // The profile and caps are set before StartGraphics because start-up reads them. The asserts
  // stop the test early if the device fell back to software or did not enable filter shaders.
  void SetUp() override {
    ScreenFixture::SetUp();
    K_TestD3D9SetProfile(GetParam().Profile);
    K_D3DCAPS9 caps;
    K_TestD3D9GetDefaultCaps(&caps);
    // With a limit of 16 the 37 x 23 pictures no longer fit one texture. They are then spread over
    // tiles, and filters on them take the software path.
    if (GetParam().MaxTexture != 0) caps.MaxTextureWidth = caps.MaxTextureHeight = static_cast<K_DWORD>(GetParam().MaxTexture);
    K_TestD3D9SetCaps(&caps);
    StartGraphics();
    ASSERT_EQ(1, IsHardwareRendering());
    ASSERT_EQ(1, AreFilterShadersInUse());
    // Two different seeds, so a blend combines two unrelated noise pictures rather than a picture
    // with itself.
    picture_ = MakeImage(0x1234567u, true);
    blend_ = MakeImage(0x89ABCDEu, true);
  }
  // The two test hooks are cleared before the fixture's teardown so later tests see default
  // behaviour. The live-object check then proves every device object made by the test was
  // released.
  void TearDown() override {
    ReleaseBaseImage(&picture_);
    ReleaseBaseImage(&blend_);
    FilterShaderHiddenForTest = nullptr;
    FilterSelfTestReadBackFailsForTest = 0;
    ScreenFixture::TearDown();
    EXPECT_EQ(0, K_TestD3D9GetLiveObjectCount());
    K_TestD3D9Reset();
  }

  // Noise with every alpha; a few pixels fully transparent and opaque.
  static BaseImage MakeImage(std::uint32_t seed, bool alpha, int width = kWidth, int height = kHeight) {
    BaseImage image{};
    EXPECT_EQ(0, CreateARGB8BaseImage(width, height, &image));
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) {
        std::uint32_t v = Noise(x, y, seed);
        // Pixels on every seventh diagonal, and all pixels when alpha is off, get alpha 0xFF.
        if (!alpha || (x + y) % 7 == 0) v |= 0xFF000000u;
        // Applied after the opaque rule, so a pixel matching both patterns ends fully transparent.
        // For example, (0,0) satisfies both tests and gets alpha 0.
        if (alpha && (x * 3 + y) % 11 == 0) v &= 0x00FFFFFFu;
        std::memcpy(image.Pixels + y * image.Pitch + x * 4, &v, 4);
      }
    return image;
  }

  // The image in a graphic of the asked kind with an alpha channel; software: a graphic with a software store. A
  // cut is the image's rectangle of a larger picture (*whole receives the larger one).
  int MakeGraphic(const BaseImage& image, Kind kind, int software, int* whole = nullptr) {
    const int hardware = Screen.HardwareRendering;
    // Hardware rendering is switched off only around creation, so the store is made the software
    // way. The saved value is restored before the transfer.
    if (software) Screen.HardwareRendering = 0;
    GraphicCreateParams params;
    if (kind == kTarget) InitializeRenderTargetCreateParams(&params, 32, 1);
    else InitializeGraphicCreateParams(&params, 32, 1, 0);
    const int graphic = kind == kCut ? CreateEmptyGraphic(&params, 50, 40, 0, 0, 0)
                                     : CreateEmptyGraphic(&params, image.Width, image.Height, 0, 0, 0);
    Screen.HardwareRendering = hardware;
    if (graphic < 0) return graphic;
    const K_RECT all{0, 0, image.Width, image.Height};
    // For a cut the image is written at (5,7) and the derived graphic covers the same rectangle.
    // The rectangle fits because 5 + 37 = 42 ≤ 50 and 7 + 23 = 30 ≤ 40, so the cut shows exactly
    // the image.
    const int at = kind == kCut ? 1 : 0;
    if (TransferImageToGraphic(&image, 0, graphic, nullptr, nullptr, nullptr, &all, at * kCutX, at * kCutY, 0,
                               nullptr, 0, 0, 0, 0) != 0)
      return -1;
    if (kind != kCut) return graphic;
    if (whole != nullptr) *whole = graphic;
    return DeriveGraphic(kCutX, kCutY, image.Width, image.Height, graphic);
  }

  // Returns the pixels row by row, so pixel (x,y) sits at index y * width + x. An empty vector
  // means nothing could be read.
  static std::vector<std::uint32_t> Read(int graphic) {
    BaseImage image{};
    std::vector<std::uint32_t> out;
    if (ReadGraphicToBaseImage(graphic, &image, nullptr) != 0) {
      // A picture of the ex profile lives in a texture that cannot be read back: copied into a draw target first.
      int w, h;
      GraphicCreateParams params;
      InitializeRenderTargetCreateParams(&params, 32, 1);
      if (QueryGraphicSize(graphic, &w, &h) != 0) return out;
      const int copy = CreateEmptyGraphic(&params, w, h, 0, 0, 0);
      GraphicFilterParams p;
      MakeGraphicFilterParams(&p, 0, kFilterGauss, 8, 0);  // no strength: a plain copy
      const bool copied = copy >= 0 &&
                          RunGraphicFilter(0, graphic, -1, copy, 0, kFilterGauss, 0, 0, w, h, 0, 0, 0, 0, 0, &p) == 0;
      // Read is called on the draw-target copy, which is expected to read back directly.
      if (copied) out = Read(copy);
      if (copy >= 0) DeleteGraphic(copy);
      return out;
    }
    for (int y = 0; y < image.Height; ++y)
      for (int x = 0; x < image.Width; ++x) {
        std::uint32_t v;
        std::memcpy(&v, image.Pixels + y * image.Pitch + x * 4, 4);
        out.push_back(v);
      }
    ReleaseBaseImage(&image);
    return out;
  }

  BaseImage picture_{}, blend_{};
};

// One filter or blend call on (source, blend graphic), its tolerance per channel, and the source pixels that may
// land on the other side of a decision.
struct Case {
  // Used in the status and failure messages.
  const char* Name;
  std::function<int(int graphic, int blend)> Apply;
  // Largest allowed absolute difference between software and device, per byte, in any of the four
  // channels.
  int Tolerance;
  // Given the source pixel as it was before the call. When it returns true, that pixel is skipped
  // entirely.
  std::function<bool(std::uint32_t source)> Undecided;  // null: none
};

// Blends in place: the source is also the destination, over its whole queried size. The placed
// flag is 1 with the blend graphic at (0,0). s0 to s3 carry the channel selectors, which only the
// RGBA mix reads.
int Blend(int type, int source, int blend, int ratio = 200, int s0 = 0, int s1 = 0, int s2 = 0, int s3 = 0) {
  GraphicFilterParams p;
  MakeGraphicFilterParams(&p, 1, type, s0, s1, s2, s3);
  int w, h;
  QueryGraphicSize(source, &w, &h);
  return RunGraphicFilter(1, source, blend, source, ratio, type, 0, 0, w, h, 0, 0, 1, 0, 0, &p);
}

// Skips pixels whose software luminance lies within 1.5 of the threshold. With a threshold of 128,
// a luminance of 129.2 is skipped and 129.6 is compared.
std::function<bool(std::uint32_t)> NearThreshold(double threshold) {
  return [threshold](std::uint32_t p) { return std::abs(SoftwareLuminance(p) - threshold) <= 1.5; };
}

// A gradient entry is picked by the luminance byte, which the shader's float weights may put one step off.
bool LuminanceByteUndecided(std::uint32_t p) {
  // The float weights sum to exactly 1, while the software weights sum to 4094/4096.
  const double shader = 0.299 * Byte(p, 2) + 0.587 * Byte(p, 1) + 0.114 * Byte(p, 0);
  const double fraction = shader - static_cast<int>(shader);
  // A pixel is undecided if the two luminances truncate to different bytes, or if the float value
  // lies within 0.01 of a whole number. For a grey of 100, the software value 99.95 truncates to
  // 99 and the float value 100.0 to 100, so the pixel is skipped.
  return static_cast<int>(SoftwareLuminance(p)) != static_cast<int>(shader) || fraction < 0.01 || fraction > 0.99;
}

// The order of the cases matters: profiles other than the full one test only every fifth entry.
std::vector<Case> Cases() {
  std::vector<Case> cases = {
      {"invert", [](int g, int) { return ApplyGraphicFilter(g, kFilterInvert); }, 0, nullptr},
      {"mono", [](int g, int) { return ApplyGraphicFilter(g, kFilterMono, 40, -25); }, 1, nullptr},
      {"mono grey", [](int g, int) { return ApplyGraphicFilter(g, kFilterMono, 0, 0); }, 1, nullptr},
      {"gauss 8", [](int g, int) { return ApplyGraphicFilter(g, kFilterGauss, 8, 100); }, 2, nullptr},
      {"gauss 16", [](int g, int) { return ApplyGraphicFilter(g, kFilterGauss, 16, 300); }, 2, nullptr},
      {"gauss 32", [](int g, int) { return ApplyGraphicFilter(g, kFilterGauss, 32, 2500); }, 2, nullptr},
      {"down-scale 2", [](int g, int) { return ApplyGraphicFilter(g, kFilterDownScale, 2); }, 1, nullptr},
      {"down-scale 4", [](int g, int) { return ApplyGraphicFilter(g, kFilterDownScale, 4); }, 1, nullptr},
      {"down-scale 8", [](int g, int) { return ApplyGraphicFilter(g, kFilterDownScale, 8); }, 1, nullptr},
      {"bright clip less", [](int g, int) { return ApplyGraphicFilter(g, kFilterBrightClip, 2, 128, 0); }, 1,
       NearThreshold(128)},
      {"bright clip greater", [](int g, int) { return ApplyGraphicFilter(g, kFilterBrightClip, 5, 90, 0); }, 1,
       NearThreshold(90)},
      {"bright clip fill less",
       [](int g, int) { return ApplyGraphicFilter(g, kFilterBrightClip, 2, 128, 1, 0x102030u, 200); }, 1,
       NearThreshold(128)},
      {"bright clip fill greater",
       [](int g, int) { return ApplyGraphicFilter(g, kFilterBrightClip, 5, 170, 1, 0xFFEEDDu, 40); }, 1,
       NearThreshold(170)},
      {"hsb shift", [](int g, int) { return ApplyGraphicFilter(g, kFilterHsb, 0, 70, 30, -20); }, 2, nullptr},
      {"hsb shift back", [](int g, int) { return ApplyGraphicFilter(g, kFilterHsb, 0, -150, -90, 60); }, 2, nullptr},
      {"hsb set", [](int g, int) { return ApplyGraphicFilter(g, kFilterHsb, 1, 200, 100, 10); }, 2, nullptr},
      {"level", [](int g, int) { return ApplyGraphicFilter(g, kFilterLevel, 30, 220, 150, 10, 240); }, 1, nullptr},
      {"level step", [](int g, int) { return ApplyGraphicFilter(g, kFilterLevel, 100, 100, 100, 20, 200); }, 1,
       nullptr},
      {"two colour", [](int g, int) { return ApplyGraphicFilter(g, kFilterTwoColor, 120, 0x336699u, 255, 0xCC0011u, 80); },
       1, NearThreshold(120)},
      {"gradient map", [](int g, int b) { return ApplyGraphicFilter(g, kFilterGradientMap, b, 0); }, 1,
       LuminanceByteUndecided},
      {"gradient map reversed", [](int g, int b) { return ApplyGraphicFilter(g, kFilterGradientMap, b, 1); }, 1,
       LuminanceByteUndecided},
      {"premultiplied alpha", [](int g, int) { return ApplyGraphicFilter(g, kFilterPremultipliedAlpha); }, 1, nullptr},
      {"interpolated alpha", [](int g, int) { return ApplyGraphicFilter(g, kFilterInterpolatedAlpha); }, 1, nullptr},
  };
  // One case per blend type. The RGBA mix is left out here because it needs channel selectors and
  // is covered by the mixes below.
  for (int type = 0; type < kBlendTypeCount; ++type) {
    if (type == kBlendRgbaMix) continue;
    // Case.Name is a bare pointer, so the text must outlive Cases(). Static storage keeps it
    // alive, and each call rewrites the same slots.
    static char names[kBlendTypeCount][16];
    std::snprintf(names[type], sizeof names[type], "blend %d", type);
    cases.push_back({names[type], [type](int g, int b) { return Blend(type, g, b); }, 1, nullptr});
  }
  // The extreme ratios: full strength for the normal blend and zero for the alpha-channel add.
  cases.push_back({"blend ratio 255", [](int g, int b) { return Blend(kBlendNormal, g, b, 255); }, 1, nullptr});
  cases.push_back({"blend ratio 0", [](int g, int b) { return Blend(kBlendAddAlphaCh, g, b, 0); }, 1, nullptr});
  // Each selector lies in 0 to 7, the same range the archive test enumerates with three bits.
  const int mixes[][4] = {{0, 1, 2, 3}, {4, 5, 6, 7}, {0, 1, 2, 7}, {4, 5, 6, 3}, {2, 1, 0, 3},
                          {0, 5, 2, 3}, {1, 1, 1, 6}, {5, 5, 5, 0}, {3, 7, 0, 4}};
  for (const auto& m : mixes) {
    static char names[16][24];
    static int next = 0;
    // The names come from a ring of 16 static slots that continues across calls to Cases().
    char* name = names[next++ % 16];
    std::snprintf(name, 24, "mix %d%d%d%d", m[0], m[1], m[2], m[3]);
    // The selectors are copied into ints so the lambda holds values. The mixes array is local to
    // Cases() and is gone by the time the cases run.
    const int a = m[0], b = m[1], c = m[2], d = m[3];
    cases.push_back({name, [=](int g, int bl) { return Blend(kBlendRgbaMix, g, bl, 200, a, b, c, d); }, 0, nullptr});
  }
  return cases;
}

// The blend graphics are shared by every case; each case and kind makes its own pair of source
// graphics.
TEST_P(GraphicFilterShaderTest, EveryFilterAndBlendEqualsItsSoftwareForm) {
  const int softwareBlend = MakeGraphic(blend_, kPicture, 1), deviceBlend = MakeGraphic(blend_, kPicture, 0);
  ASSERT_GE(softwareBlend, 0);
  ASSERT_GE(deviceBlend, 0);
  const std::vector<Case> cases = Cases();
  for (size_t n = 0; n < cases.size(); ++n) {
    // The other profiles run the same programs (or, spread over tiles, the software form): a sample of the cases.
    if (GetParam().Profile != K_D3D9Profile::Shaders || GetParam().MaxTexture != 0) {
      if (n % 5 != 0) continue;
    }
    const Case& c = cases[n];
    for (Kind kind : {kPicture, kTarget, kCut}) {
      SCOPED_TRACE(testing::Message() << c.Name << ", kind " << kind);
      int whole = -1;
      const int software = MakeGraphic(picture_, kPicture, 1);
      const int device = MakeGraphic(picture_, kind, 0, &whole);
      ASSERT_GE(software, 0);
      ASSERT_GE(device, 0);
      const std::vector<std::uint32_t> original = Read(software);
      // HardwareRendering is set back to 1, not to a saved value; SetUp has already asserted that
      // it is 1.
      Screen.HardwareRendering = 0;  // the software form, as software mode runs it
      ASSERT_EQ(0, c.Apply(software, softwareBlend));
      Screen.HardwareRendering = 1;
      // Both counters are read before the device call, so an increase proves that this call drew
      // with a shader.
      const int draws = FilterShaderDrawCount;
      const K_ULONGLONG rowDraws = K_D3D9FilterShapedDrawCount();
      ASSERT_EQ(0, c.Apply(device, deviceBlend));
      // In one texture the device draws it; spread over tiles it is read back and filtered the software way.
      if (GetParam().MaxTexture == 0) EXPECT_LT(draws, FilterShaderDrawCount);
      // The blur's and the HSB filter's programs have the shape the device draws by rows.
      const bool rowShaped = std::strncmp(c.Name, "gauss", 5) == 0 || std::strncmp(c.Name, "hsb", 3) == 0;
      if (GetParam().MaxTexture == 0 && rowShaped) EXPECT_LT(rowDraws, K_D3D9FilterShapedDrawCount());
      const std::vector<std::uint32_t> expected = Read(software), got = Read(device);
      ASSERT_EQ(expected.size(), got.size());
      int reported = 0;
      // At most five failing pixels are reported per case and kind, and at most one channel per
      // pixel.
      for (size_t i = 0; i < expected.size() && reported < 5; ++i) {
        // Undecided judges the original source pixel, because the threshold decision is taken on
        // the input, not the output.
        if (c.Undecided && c.Undecided(original[i])) continue;
        for (int ch = 0; ch < 4; ++ch) {
          // A target made without... every graphic here has alpha; compare all four bytes.
          const int d = std::abs(Byte(expected[i], ch) - Byte(got[i], ch));
          if (d > c.Tolerance) {
            ADD_FAILURE() << "pixel " << i % kWidth << "," << i / kWidth << " channel " << ch << ": software "
                          << std::hex << expected[i] << ", shader " << got[i] << ", source " << original[i];
            ++reported;
            break;
          }
        }
      }
      // For a cut, the derived graphic is deleted before the larger graphic that holds its pixels.
      DeleteGraphic(software);
      DeleteGraphic(device);
      if (whole >= 0) DeleteGraphic(whole);
    }
  }
  DeleteGraphic(softwareBlend);
  DeleteGraphic(deviceBlend);
}

// Exercises source rectangles that reach outside the source, offset destinations and placed or
// stretched blend graphics. Each run is made once in software and once on the device, and the two
// destinations are compared.
TEST_P(GraphicFilterShaderTest, RunsBetweenGraphicsAtOtherPlacesEqualTheSoftwareForm) {
  struct Run {
    const char* Name;
    // The fields follow the argument order of RunGraphicFilter: rectangle, blend position, placed
    // flag, destination position.
    int IsBlend, Type, X1, Y1, X2, Y2, DestX, DestY, Placed, BlendX, BlendY, Tolerance;
  } runs[] = {
      {"invert from left of the source", 0, kFilterInvert, -10, 0, 50, 40, 0, 0, 0, 0, 0, 0},
      {"gauss moved", 0, kFilterGauss, 3, 2, 30, 20, 6, 1, 0, 0, 0, 2},
      {"down-scale moved", 0, kFilterDownScale, 1, 1, 37, 23, 4, 5, 0, 0, 0, 1},
      {"hsb moved", 0, kFilterHsb, 0, 0, 20, 20, 10, 2, 0, 0, 0, 2},
      {"bright clip keeps the destination", 0, kFilterBrightClip, 2, 2, 30, 20, 1, 1, 0, 0, 0, 1},
      {"multiply placed", 1, kBlendMultiple, 2, 3, 30, 20, 5, 1, 1, -3, 4, 1},
      {"overlay stretched", 1, kBlendOverlay, 2, 3, 30, 20, 5, 1, 0, 0, 0, 1},
      {"normal with alpha placed", 1, kBlendNormalAlphaCh, 0, 0, 30, 20, 3, 0, 1, 5, 2, 1},
      {"mix exchanged", 1, kBlendRgbaMix, 2, 3, 30, 20, 5, 1, 1, 4, 1, 0},
      // Stretched, the blend graphic is read between texels, where the device weighs its neighbours in 256ths: on
      // a noise picture that may move a byte by two.
      {"mix exchanged, stretched", 1, kBlendRgbaMix, 2, 3, 30, 20, 5, 1, 0, 0, 0, 2},
  };
  // Each type gets fixed parameters. Every blend gets selectors 4, 5, 6, 3, which only the RGBA
  // mix reads.
  auto params = [](const Run& r) {
    GraphicFilterParams p;
    if (r.IsBlend) MakeGraphicFilterParams(&p, 1, r.Type, 4, 5, 6, 3);
    else if (r.Type == kFilterGauss) MakeGraphicFilterParams(&p, 0, r.Type, 16, 250);
    else if (r.Type == kFilterDownScale) MakeGraphicFilterParams(&p, 0, r.Type, 4);
    else if (r.Type == kFilterHsb) MakeGraphicFilterParams(&p, 0, r.Type, 0, 100, 20, 10);
    else if (r.Type == kFilterBrightClip) MakeGraphicFilterParams(&p, 0, r.Type, 2, 128, 0);
    else MakeGraphicFilterParams(&p, 0, r.Type);
    return p;
  };
  const int softwareBlend = MakeGraphic(blend_, kPicture, 1), deviceBlend = MakeGraphic(blend_, kPicture, 0);
  for (const Run& r : runs) {
    for (Kind destinationKind : {kTarget, kPicture}) {
      SCOPED_TRACE(testing::Message() << r.Name << ", destination kind " << destinationKind);
      const GraphicFilterParams p = params(r);
      // Destinations are made from blend_, so pixels the run does not write keep known content and
      // are compared as well.
      int graphics[2][2];  // [software][source, destination]
      for (int software = 0; software < 2; ++software) {
        graphics[software][0] = MakeGraphic(picture_, kPicture, software);
        // A software graphic is always made as a picture; only the device destination varies
        // between target and picture.
        graphics[software][1] = MakeGraphic(blend_, software ? kPicture : destinationKind, software);
      }
      // The software run goes first with hardware rendering off, then the same arguments are
      // replayed on the device graphics.
      Screen.HardwareRendering = 0;
      ASSERT_EQ(0, RunGraphicFilter(r.IsBlend, graphics[1][0], softwareBlend, graphics[1][1], 180, r.Type, r.X1,
                                    r.Y1, r.X2, r.Y2, r.BlendX, r.BlendY, r.Placed, r.DestX, r.DestY, &p));
      Screen.HardwareRendering = 1;
      ASSERT_EQ(0, RunGraphicFilter(r.IsBlend, graphics[0][0], deviceBlend, graphics[0][1], 180, r.Type, r.X1,
                                    r.Y1, r.X2, r.Y2, r.BlendX, r.BlendY, r.Placed, r.DestX, r.DestY, &p));
      const std::vector<std::uint32_t> expected = Read(graphics[1][1]), got = Read(graphics[0][1]);
      ASSERT_EQ(expected.size(), got.size());
      int reported = 0;
      for (size_t i = 0; i < expected.size() && reported < 5; ++i)
        for (int ch = 0; ch < 4; ++ch)
          if (std::abs(Byte(expected[i], ch) - Byte(got[i], ch)) > r.Tolerance) {
            // The index is split by kWidth because every destination is made from blend_, which is
            // kWidth wide.
            ADD_FAILURE() << "pixel " << i % kWidth << "," << i / kWidth << ": software " << std::hex
                          << expected[i] << ", shader " << got[i];
            ++reported;
            break;
          }
      // All four graphics of the run are deleted, whatever the outcome of the comparison.
      for (auto& pair : graphics)
        for (int g : pair) DeleteGraphic(g);
    }
  }
  DeleteGraphic(softwareBlend);
  DeleteGraphic(deviceBlend);
}

// The hook makes the self-test's read-back fail, which turns in-place filters off. The hook must
// be cleared before the second run, which then turns them back on.
TEST_P(GraphicFilterShaderTest, TheStartUpSelfTestAllowsInPlaceFiltersWhenTheInvertReadsBack) {
  EXPECT_EQ(1, GraphicsDisplay.InPlaceFilterAllowed);
  FilterSelfTestReadBackFailsForTest = 1;
  RunInPlaceFilterSelfTest();
  EXPECT_EQ(0, GraphicsDisplay.InPlaceFilterAllowed);
  FilterSelfTestReadBackFailsForTest = 0;
  RunInPlaceFilterSelfTest();
  EXPECT_EQ(1, GraphicsDisplay.InPlaceFilterAllowed);
}

// Collects the file name of every program a filter, blend or mix can select. It then checks that
// each named program can be made and each precompiled one loads from the built-in archive.
TEST_P(GraphicFilterShaderTest, EveryProgramAFilterOrBlendCanSelectIsInTheArchiveAndMade) {
  std::vector<std::string> names;
  GraphicFilterParams p{};
  for (int type = 0; type < kFilterTypeCount; ++type)
    for (int variant = 0; variant < 3; ++variant)
      for (int pass = 0; pass < 2; ++pass) {
        std::memset(&p, 0, sizeof p);
        // Each variant doubles the Gauss width (8, 16, 32) and the down-scale factor (2, 4, 8) and
        // toggles the HSB mode and gradient direction. The pass number also serves as the clip
        // fill flag, so two variants and both fills are covered.
        p.GaussWidth = 8 << variant, p.DownScaleFactor = 2 << variant, p.HsbMode = variant & 1;
        p.ClipComparison = variant == 0 ? kFilterCompareLess : kFilterCompareGreater, p.ClipFill = pass;
        p.GradientReverse = variant & 1;
        names.push_back(GetFilterShaderFileName(type, &p, pass));
      }
  for (int type = 0; type < kBlendTypeCount; ++type)
    if (type != kBlendRgbaMix) names.push_back(GetBlendShaderFileName(type));
  std::vector<int> precompiled;
  // 4096 patterns: each of the four selectors takes three bits. Pattern 1234 gives {1234 >> 9 = 2,
  // 19 & 7 = 3, 154 & 7 = 2, 1234 & 7 = 2}.
  for (int pattern = 0; pattern < 8 * 8 * 8 * 8; ++pattern) {
    const int selectors[4] = {pattern >> 9 & 7, pattern >> 6 & 7, pattern >> 3 & 7, pattern & 7};
    RgbaMixShaderChoice choice;
    ASSERT_EQ(0, ChooseRgbaMixShader(selectors, &choice));
    // A mix either uses a precompiled program by its index in the archive or names a program to be
    // made.
    if (choice.Precompiled >= 0) precompiled.push_back(choice.Precompiled);
    else names.push_back(choice.Name);
  }
  std::sort(names.begin(), names.end());
  // Many parameter sets select the same program, so duplicates are removed before counting.
  names.erase(std::unique(names.begin(), names.end()), names.end());
  EXPECT_EQ(54u, names.size());  // 21 filter programs, 16 blends, 16 named mixes and the base one
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    // A positive result is a handle. It is deleted at once so no shader objects remain for the
    // teardown's live-object check.
    const int shader = CreateFilterShaderHandle(name.c_str());
    EXPECT_GT(shader, 0);
    if (shader > 0) DeleteHandle(shader);
  }
  for (int number : precompiled) {
    SCOPED_TRACE(number);
    // Data and Sizes are parallel arrays indexed by the same number.
    ASSERT_NE(nullptr, BuiltInShaderArchives.SizeTable.Data[number]);
    const int shader = CreatePixelShaderFromMemory(BuiltInShaderArchives.SizeTable.Data[number],
                                                   BuiltInShaderArchives.SizeTable.Sizes[number]);
    EXPECT_GT(shader, 0);
    if (shader > 0) DeleteHandle(shader);
  }
}

TEST_P(GraphicFilterShaderTest, AMissingProgramIsLoggedAndFailsTheFilterWithTheGraphicKept) {
  // All channels are noise, so inverting is certain to change the graphic.
  BaseImage small = MakeImage(0x5555u, true, 12, 12);  // in one texture on every device here
  const int graphic = MakeGraphic(small, kTarget, 0);
  ReleaseBaseImage(&small);
  ASSERT_GE(graphic, 0);
  const std::vector<std::uint32_t> before = Read(graphic);
  ASSERT_EQ(0, DeleteAllHandlesOfType(kShaderHandleType, nullptr));  // the self-test made it already
  // With the handles gone, Invert.pso must be made again, and the hook makes that attempt fail.
  FilterShaderHiddenForTest = "Invert.pso";
  EXPECT_EQ(-1, ApplyGraphicFilter(graphic, kFilterInvert));
  // An empty result means the log holds the expected line.
  EXPECT_EQ("", FirstMissing({"フィルター用シェーダーの作成に失敗しました Invert.pso"}));
  // The failed filter must leave the graphic's pixels untouched.
  EXPECT_EQ(before, Read(graphic));
  FilterShaderHiddenForTest = nullptr;
  // Once the hook is cleared the same call succeeds, which shows the failure came from the hidden
  // program alone.
  EXPECT_EQ(0, ApplyGraphicFilter(graphic, kFilterInvert));
  EXPECT_NE(before, Read(graphic));
  DeleteGraphic(graphic);
}

// The second invert can only succeed if the shader deleted in between is made again.
TEST_P(GraphicFilterShaderTest, DeletedShadersAreMadeAgainOnTheirNextUse) {
  const int graphic = MakeGraphic(picture_, kTarget, 0);
  ASSERT_GE(graphic, 0);
  const std::vector<std::uint32_t> before = Read(graphic);
  ASSERT_EQ(0, ApplyGraphicFilter(graphic, kFilterInvert));
  ASSERT_EQ(0, DeleteAllHandlesOfType(kShaderHandleType, nullptr));
  ASSERT_EQ(0, ApplyGraphicFilter(graphic, kFilterInvert));
  // Inverting twice restores the original pixels, so both runs must have drawn correctly.
  EXPECT_EQ(before, Read(graphic));  // inverted twice
  DeleteGraphic(graphic);
}

TEST_P(GraphicFilterShaderTest, ARunPutsBackTargetsDepthSurfaceAndDrawStatesAndLeavesTheSceneOpen) {
  const int graphic = MakeGraphic(picture_, kPicture, 0);
  ASSERT_GE(graphic, 0);
  // Non-default draw states are set first so any state a run fails to restore is detectable.
  SetDrawBlending(3, 128);
  SetDrawSamplingMode(0);
  SetAlphaTestMode(5, 20);
  K_IDirect3DSurface9* target = StateCache.RenderTargets[0];
  K_IDirect3DSurface9* depthBefore = nullptr;
  // GetDepthStencilSurface adds a reference to the surface, released at the end.
  D3D.Device->GetDepthStencilSurface(&depthBefore);
  GraphicsDisplay.InPlaceFilterAllowed = 0;  // every filter through a work target and a copy-back
  for (int type : {kFilterInvert, kFilterGauss, kFilterHsb}) {
    SCOPED_TRACE(type);
    const int result = type == kFilterGauss ? ApplyGraphicFilter(graphic, type, 16, 200)
                                            : (type == kFilterHsb ? ApplyGraphicFilter(graphic, type, 0, 40, 0, 0)
                                                                  : ApplyGraphicFilter(graphic, type));
    EXPECT_EQ(0, result);
    EXPECT_EQ(3, GraphicsBase.Draw.BlendMode);
    EXPECT_EQ(128, GraphicsBase.Draw.BlendParam);
    EXPECT_EQ(0, GraphicsBase.Draw.SamplingMode);
    EXPECT_EQ(5, GraphicsBase.Draw.AlphaTestMode);
    EXPECT_EQ(20, GraphicsBase.Draw.AlphaTestRef);
    EXPECT_EQ(target, StateCache.RenderTargets[0]);
    K_IDirect3DSurface9* depth = nullptr;
    D3D.Device->GetDepthStencilSurface(&depth);
    EXPECT_EQ(depthBefore, depth);
    // Releases the reference taken by this iteration's query.
    if (depth != nullptr) depth->Release();
    EXPECT_EQ(1, D3D.InScene);
  }
  if (depthBefore != nullptr) depthBefore->Release();
  // A 37 x 23 picture takes work targets of 64 x 64: slot 1 for the single passes, slot 0 for the first of two.
  for (int slot = 0; slot < 2 && GetParam().MaxTexture == 0; ++slot) {
    int w = 0, h = 0;
    EXPECT_EQ(0, QueryGraphicSize(GraphicsBase.WorkTargets[0][6][slot], &w, &h));
    EXPECT_EQ(64, w);
    EXPECT_EQ(64, h);
  }
  DeleteGraphic(graphic);
}

TEST_P(GraphicFilterShaderTest, TheLevelTableGraphicIsFilledOnlyWhenTheGammaChanges) {
  const int graphic = MakeGraphic(picture_, kTarget, 0);
  ASSERT_GE(graphic, 0);
  // On a device whose textures cannot hold the 256-entry table the level filter runs the software way, with its
  // own table.
  const int& count = GetParam().MaxTexture == 0 ? LevelTableGraphic.BuildCount : LevelSoftwareTable.BuildCount;
  const int builds = count;
  ASSERT_EQ(0, ApplyGraphicFilter(graphic, kFilterLevel, 0, 255, 150, 0, 255));
  // The first two calls share 150 as their third argument and together cause one build, although
  // the other arguments change.
  ASSERT_EQ(0, ApplyGraphicFilter(graphic, kFilterLevel, 10, 200, 150, 30, 255));
  EXPECT_EQ(builds + 1, count);
  // Only the third argument changes, from 150 to 151, and that alone causes a second build.
  ASSERT_EQ(0, ApplyGraphicFilter(graphic, kFilterLevel, 10, 200, 151, 30, 255));
  EXPECT_EQ(builds + 2, count);
  DeleteGraphic(graphic);
}

// Without filter shaders the self-test has nothing to try: filters never draw onto their own source.
class GraphicFilterFixedProfileTest : public ScreenFixture {
 protected:
  // Resets the emulated device after the fixture's teardown so the next test starts with the
  // default profile and caps.
  void TearDown() override {
    ScreenFixture::TearDown();
    K_TestD3D9Reset();
  }
};

TEST_F(GraphicFilterFixedProfileTest, TheStartUpSelfTestLeavesInPlaceFiltersOff) {
  // The profile is set before StartGraphics because start-up reads it.
  K_TestD3D9SetProfile(K_D3D9Profile::Fixed);
  StartGraphics();
  ASSERT_EQ(1, IsHardwareRendering());
  EXPECT_EQ(0, AreFilterShadersInUse());
  EXPECT_EQ(0, GraphicsDisplay.InPlaceFilterAllowed);
}

// A device with pixel shaders but no floating-point draw-target format: only the HSB filter's hue model needs
// one, so every other filter draws with its shader, from the start-up self-test on, and logs no failure; the hue
// shift alone takes the software form.
class GraphicFilterWithoutFloatTargetsTest : public ScreenFixture {
 protected:
  void TearDown() override {
    ScreenFixture::TearDown();
    EXPECT_EQ(0, K_TestD3D9GetLiveObjectCount());
    K_TestD3D9Reset();
  }
};

TEST_F(GraphicFilterWithoutFloatTargetsTest, OnlyTheHueModelLeavesTheShaders) {
  K_TestD3D9SetProfile(K_D3D9Profile::Shaders);
  // Every listed floating-point format is refused as a draw target before start-up, so the device
  // offers none of them.
  for (K_D3DFORMAT f : {K_D3DFMT_R16F, K_D3DFMT_G16R16F, K_D3DFMT_A16B16G16R16F, K_D3DFMT_R32F, K_D3DFMT_G32R32F,
                        K_D3DFMT_A32B32G32R32F})
    K_TestD3D9RefuseFormat(f, K_D3DUSAGE_RENDERTARGET);
  // The counter is read before start-up so draws made by the self-test are counted.
  const int drawsBeforeStart = FilterShaderDrawCount;
  StartGraphics();
  ASSERT_EQ(1, IsHardwareRendering());
  ASSERT_EQ(1, AreFilterShadersInUse());
  EXPECT_LT(drawsBeforeStart, FilterShaderDrawCount) << "the self-test's invert drew with its shader";
  EXPECT_EQ(1, GraphicsDisplay.InPlaceFilterAllowed);

  const int w = 16, h = 8;
  BaseImage image{};
  ASSERT_EQ(0, CreateARGB8BaseImage(w, h, &image));
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const std::uint32_t v = Noise(x, y, 0xC0FFEEu) | 0xFF000000u;
      std::memcpy(image.Pixels + y * image.Pitch + x * 4, &v, 4);
    }
  GraphicCreateParams params;
  InitializeGraphicCreateParams(&params, 32, 1, 0);
  const int graphic = CreateEmptyGraphic(&params, w, h, 0, 0, 0);
  ASSERT_GE(graphic, 0);
  const K_RECT all{0, 0, w, h};
  ASSERT_EQ(0, TransferImageToGraphic(&image, 0, graphic, nullptr, nullptr, nullptr, &all, 0, 0, 0, nullptr, 0, 0, 0,
                                      0));
  // Counts occurrences of the log line. Searching again from at + 1 counts each occurrence once,
  // and comparing the count before and after a call shows whether that call logged a new failure.
  auto failures = [this] {
    const std::string log = LogText(), line = "作業用描画可能テクスチャの作成に失敗しました";
    int n = 0;
    for (std::size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++n;
    return n;
  };
  struct Case {
    const char* name;
    std::function<int(int)> apply;
    bool shader;
  } cases[] = {
      {"invert", [](int g) { return ApplyGraphicFilter(g, kFilterInvert); }, true},
      {"mono", [](int g) { return ApplyGraphicFilter(g, kFilterMono, 40, -25); }, true},
      {"gauss", [](int g) { return ApplyGraphicFilter(g, kFilterGauss, 16, 300); }, true},
      {"hsb set", [](int g) { return ApplyGraphicFilter(g, kFilterHsb, 1, 200, 100, 10); }, true},
      {"hsb shift", [](int g) { return ApplyGraphicFilter(g, kFilterHsb, 0, 70, 30, -20); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int draws = FilterShaderDrawCount, failed = failures();
    BaseImage before{}, after{};
    ASSERT_EQ(0, ReadGraphicToBaseImage(graphic, &before, nullptr));
    EXPECT_EQ(0, c.apply(graphic));
    ASSERT_EQ(0, ReadGraphicToBaseImage(graphic, &after, nullptr));
    // Compares whole rows including the pitch padding; any difference counts as the filter having
    // changed the graphic.
    EXPECT_NE(0, std::memcmp(before.Pixels, after.Pixels, static_cast<std::size_t>(before.Pitch) * h));
    // Shader cases must draw and log no new failure. The hue shift must not draw at all.
    if (c.shader) {
      EXPECT_LT(draws, FilterShaderDrawCount);
      EXPECT_EQ(failed, failures());
    } else {
      EXPECT_EQ(draws, FilterShaderDrawCount);
    }
    // Every pixel is opaque, so an exact invert keeps alpha 0xFF and flips only the three colour
    // bytes.
    if (std::string(c.name) == "invert") {
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
          std::uint32_t b, a;
          std::memcpy(&b, before.Pixels + y * before.Pitch + x * 4, 4);
          std::memcpy(&a, after.Pixels + y * after.Pitch + x * 4, 4);
          EXPECT_EQ(b ^ 0x00FFFFFFu, a) << x << "," << y;
        }
    }
    ReleaseBaseImage(&before);
    ReleaseBaseImage(&after);
  }
  DeleteGraphic(graphic);
  ReleaseBaseImage(&image);
}

// Three instances: filter shaders with textures of the profile's own size, the same device limited
// to 16-texel sides, and the ex profile.
INSTANTIATE_TEST_SUITE_P(Profiles, GraphicFilterShaderTest,
                         ::testing::Values(Profile{K_D3D9Profile::Shaders, 0}, Profile{K_D3D9Profile::Shaders, 16},
                                           Profile{K_D3D9Profile::Ex, 0}));

}  // namespace
