// Model textures: normal maps, power-of-two sizes under several device limits, the turn, one size for both
// pictures, every numbered failure, the embedded pictures, the grey ramp and the remaking of every base texture and
// override.
#include <cmath>
#include <set>
#include <string>

#include "../graphics/DeviceTextureRead.h"
#include "Library/Main/KvImageLoad.h"
#include "Library/Main/KvMath.h"
#include "ModelFixture.h"
#include "Platform/Kernel/KKernelTest.h"

namespace {

// A grey PNG of w x h (colour type 0), sample (x, y) = grey(x, y).
Bytes MakeGreyPng(int w, int h, const std::function<int(int, int)>& grey) {
  // Each row gets w bytes, one 8-bit grey sample per pixel. MakePng is passed colour type 0 and
  // bit depth 8, so each row is stored as it stands.
  std::vector<Bytes> rows(h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) rows[y].push_back(static_cast<std::uint8_t>(grey(x, y)));
  return MakePng(w, h, 0, 8, rows);
}

// The top byte is masked off so that comparisons see only red, green and blue, whatever alpha the
// image holds.
std::uint32_t Pixel(BaseImage& image, int x, int y) { return GetBaseImagePixelColorCode(&image, x, y) & 0xFFFFFF; }

// Gives the texture of the graphic's first tile, or nullptr when the handle has no record or the
// record has no store.
K_IDirect3DTexture9* FirstTexture(int graphic) {
  GraphicHandleRecord* r = LookUpGraphicHandle(graphic, 0);
  return r != nullptr && r->Store != nullptr ? static_cast<K_IDirect3DTexture9*>(r->Store->Tiles[0].Texture) : nullptr;
}

class ModelTextureTest : public ModelFixture {
 protected:
  // Both images are released first, so calling Make again in one test does not leak the previous
  // result. An empty Bytes passes nullptr with size 0. The tests expect 0 on success and -1 on
  // failure.
  int Make(const Bytes& color, const Bytes& alpha, int bump = 0, float scale = 1, int turn = 0) {
    ReleaseBaseImage(&color_);
    ReleaseBaseImage(&alpha_);
    return CreateModelTextureColorBaseImage(&color_, &alpha_, color.empty() ? nullptr : color.data(),
                                            static_cast<int>(color.size()), alpha.empty() ? nullptr : alpha.data(),
                                            static_cast<int>(alpha.size()), bump, scale, turn);
  }
  // The images are released before the fixture's own teardown runs.
  void TearDown() override {
    ReleaseBaseImage(&color_);
    ReleaseBaseImage(&alpha_);
    ModelFixture::TearDown();
  }
  BaseImage color_{}, alpha_{};
};

TEST_F(ModelTextureTest, AFlatHeightMapIsAFlatNormalMapAndScaleZeroIsBlack) {
  // Every height is equal, so every normal points straight up: (0, 0, 1) encodes as 0x7F, 0x7F,
  // 0xFF.
  const Bytes flat = MakeRgbPng(8, 4, [](int, int) { return 0x808080u; });
  ASSERT_EQ(0, Make(flat, {}, 1, 1));
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 8; ++x) ASSERT_EQ(0x7F7FFFu, Pixel(color_, x, y)) << x << "," << y;
  for (float scale : {0.0f, -2.0f}) {
    SCOPED_TRACE(scale);
    // A red ramp has real slopes, yet scale 0 and a negative scale still give 0 in every channel.
    ASSERT_EQ(0, Make(MakeRgbPng(8, 4, [](int x, int y) { return (x * 30 + y * 7) << 16; }), {}, 1, scale));
    for (int y = 0; y < 4; ++y)
      for (int x = 0; x < 8; ++x) ASSERT_EQ(0u, Pixel(color_, x, y)) << x << "," << y;
  }
}

TEST_F(ModelTextureTest, TheNormalMapWrapsAtTheLastColumnAndRow) {
  // Heights from the red channel only; the other channels must not matter.
  auto height = [](int x, int y) { return (x * 50 + y * 20) % 256; };
  const Bytes map = MakeRgbPng(4, 4, [&](int x, int y) { return static_cast<std::uint32_t>(height(x, y)) << 16 | 0x3344; });
  const float s = 2.5f;
  ASSERT_EQ(0, Make(map, {}, 1, s));
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x) {
      SCOPED_TRACE(testing::Message() << x << "," << y);
      // The neighbour to the right wraps to column 0. At (3, 0), height(0, 0) is 0 and height(3,
      // 0) is 150, so fx is -150/255.
      const float fx = static_cast<float>(height((x + 1) % 4, y) - height(x, y)) / 255.0f;
      const float fy = static_cast<float>(height(x, (y + 1) % 4) - height(x, y)) / 255.0f;
      // z is s squared while x and y scale by -s, so a larger s flattens the slopes' share after
      // normalising.
      const float vx = -s * fx, vy = -s * fy, vz = s * s;
      const float length = std::sqrt(vx * vx + vy * vy + vz * vz);
      // This maps a component in [-1, 1] to [0, 255], truncating: 0 gives 127 and 1 gives 255,
      // which is why a flat map reads 0x7F7FFF.
      auto channel = [&](float n) { return static_cast<std::uint32_t>(static_cast<int>((n / length + 1.0f) * 127.5f)); };
      const std::uint32_t expected = channel(vx) << 16 | channel(vy) << 8 | channel(vz);
      const std::uint32_t got = Pixel(color_, x, y);
      // The engine's normalisation may round its last bit differently: one step at most.
      for (int shift : {16, 8, 0})
        EXPECT_LE(std::abs(static_cast<int>(expected >> shift & 0xFF) - static_cast<int>(got >> shift & 0xFF)), 1)
            << std::hex << expected << " " << got;
    }
  // The last column compares with the first: a map that rises only from column 3 to 0 tilts column 3 alone.
  ASSERT_EQ(0, Make(MakeRgbPng(4, 2, [](int x, int) { return x == 0 ? 0xFF0000u : 0u; }), {}, 1, 1));
  // Column 1 compares with column 2 and with the row below, all 0, so it stays flat. Column 3
  // compares with column 0 at 255 and tilts, and column 0 tilts against column 1.
  EXPECT_EQ(0x7F7FFFu, Pixel(color_, 1, 0));
  EXPECT_NE(0x7F7FFFu, Pixel(color_, 3, 0));
  EXPECT_NE(0x7F7FFFu, Pixel(color_, 0, 0));
}

TEST_F(ModelTextureTest, SidesBecomePowersOfTwoWithinHalfTheDeviceLimit) {
  struct Case {
    int w, h, maxTexture, wantW, wantH;
  };
  // Each side rounds up to a power of two: 300 becomes 512 and 200 becomes 256. With a limit of
  // 256 both are capped at 128. A side already a power of two (512 here) keeps its size. A limit
  // of 0 gives the same as 256 in this case.
  const Case cases[] = {{300, 200, 4096, 512, 256}, {300, 200, 256, 128, 128}, {512, 512, 256, 512, 512},
                        {1, 3, 4096, 1, 4},         {300, 200, 0, 128, 128}};
  // The device limits are globals shared by later tests, so they are saved and put back after the
  // loop.
  const int savedW = GraphicLimits.MaxTextureWidth, savedH = GraphicLimits.MaxTextureHeight;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " max " << c.maxTexture);
    GraphicLimits.MaxTextureWidth = GraphicLimits.MaxTextureHeight = c.maxTexture;
    ASSERT_EQ(0, Make(MakeRgbPng(c.w, c.h, [](int x, int y) { return static_cast<std::uint32_t>(x ^ y); }), {}));
    EXPECT_EQ(c.wantW, color_.Width);
    EXPECT_EQ(c.wantH, color_.Height);
  }
  GraphicLimits.MaxTextureWidth = savedW;
  GraphicLimits.MaxTextureHeight = savedH;
}

TEST_F(ModelTextureTest, TheTurnAndThePairSizes) {
  const Bytes picture = MakeRgbPng(4, 2, [](int x, int y) { return static_cast<std::uint32_t>(x * 16 + y); });
  // Turn 1 rotates by 180 degrees. Output (0, 0) reads 0x31 = 3 * 16 + 1, the source pixel (3, 1).
  // Output (3, 0) reads source (0, 1). Alpha (0, 0) is 180 = 3 * 60, from source column 3.
  ASSERT_EQ(0, Make(picture, MakeGreyPng(4, 2, [](int x, int) { return x * 60; }), 0, 1, 1));
  EXPECT_EQ(0x000031u, Pixel(color_, 0, 0));
  EXPECT_EQ(0x000001u, Pixel(color_, 3, 0));
  int alpha = -1;
  GetBaseImagePixel(&alpha_, 0, 0, &alpha, nullptr, nullptr, nullptr);
  EXPECT_EQ(180, alpha);
  struct Case {
    int cw, ch, aw, ah, w, h;
  };
  // Both images end at one shared size. In these cases it is the colour picture's size unless the
  // alpha picture has more pixels. Equal counts, as in 256x256 against 512x128 or 32x64 against
  // 64x32, keep the colour's size.
  const Case cases[] = {{256, 256, 512, 128, 256, 256}, {128, 128, 256, 256, 256, 256}, {64, 64, 64, 64, 64, 64},
                        {32, 64, 64, 32, 32, 64}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.cw << "x" << c.ch << " " << c.aw << "x" << c.ah);
    ASSERT_EQ(0, Make(MakeRgbPng(c.cw, c.ch, [](int, int) { return 0x112233u; }),
                      MakeGreyPng(c.aw, c.ah, [](int, int) { return 99; })));
    EXPECT_EQ(c.w, color_.Width);
    EXPECT_EQ(c.h, color_.Height);
    EXPECT_EQ(c.w, alpha_.Width);
    EXPECT_EQ(c.h, alpha_.Height);
  }
}

TEST_F(ModelTextureTest, AnAlphaOnlyTextureIsWhiteAtTheAlphaImagesFinalSize) {
  // The alpha picture alone sets the size (300x200 becomes 512x256), and the colour image is made
  // white at that same size.
  ASSERT_EQ(0, Make({}, MakeGreyPng(300, 200, [](int x, int) { return x % 256; })));
  EXPECT_EQ(512, alpha_.Width);
  EXPECT_EQ(256, alpha_.Height);
  EXPECT_EQ(512, color_.Width);
  EXPECT_EQ(256, color_.Height);
  EXPECT_EQ(0xFFFFFFu, Pixel(color_, 0, 0));
  EXPECT_EQ(0xFFFFFFu, Pixel(color_, 511, 255));
}

TEST_F(ModelTextureTest, EveryFailureWritesItsNumberedLineAndLeaksNothing) {
  const Bytes good = MakeRgbPng(6, 6, [](int x, int y) { return static_cast<std::uint32_t>(x * 40 + y); });
  const Bytes goodAlpha = MakeGreyPng(5, 3, [](int x, int) { return x; });
  // These bytes are no known image format, so loading them fails.
  const Bytes bad = {'n', 'o', 't', ' ', 'a', 'n', ' ', 'i', 'm', 'a', 'g', 'e'};
  struct Case {
    const char* name;
    Bytes color, alpha;
    int maxTexture;
    const char* line;
  };
  const Case cases[] = {
      {"colour", bad, {}, 4096, "CreateModelTextureColorBaseImage : Error 1\n"},
      {"alpha", good, bad, 4096, "CreateModelTextureColorBaseImage : Error 2\n"},
      {"colour scaling", good, {}, 1, "CreateModelTextureColorBaseImage : Error 5\n"},
      {"alpha scaling", {}, goodAlpha, 1, "CreateModelTextureColorBaseImage : Error 6\n"},
      {"neither", {}, {}, 4096, "CreateModelTextureColorBaseImage : no colour or alpha image\n"},
  };
  const int savedW = GraphicLimits.MaxTextureWidth, savedH = GraphicLimits.MaxTextureHeight;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GraphicLimits.MaxTextureWidth = GraphicLimits.MaxTextureHeight = c.maxTexture;
    // Comparing the heap block count before and after the call shows that a failure frees
    // everything it allocated.
    const int blocks = GetAllocatedBlockCount();
    EXPECT_EQ(-1, Make(c.color, c.alpha, 1, 1));
    EXPECT_EQ(blocks, GetAllocatedBlockCount());
    EXPECT_EQ(nullptr, color_.Pixels);
    EXPECT_EQ(nullptr, alpha_.Pixels);
    EXPECT_EQ("", FirstMissing({c.line}));
  }
  GraphicLimits.MaxTextureWidth = savedW;
  GraphicLimits.MaxTextureHeight = savedH;
  // Each allocation failing in turn: every run fails with one of the numbered lines, or succeeds, and leaks nothing.
  struct Sweep {
    Bytes color, alpha;
    int bump;
  };
  const Sweep sweeps[] = {{good, goodAlpha, 1}, {{}, goodAlpha, 1}, {MakeRgbPng(4, 4, [](int, int) { return 7u; }),
                                                                     MakeGreyPng(8, 8, [](int, int) { return 1; }), 0}};
  std::set<std::string> lines;
  for (const Sweep& s : sweeps) {
    // nth counts heap calls from the first. The loop stops at the first success, because later
    // indexes lie beyond the calls the function makes.
    for (unsigned nth = 1; nth < 200; ++nth) {
      SCOPED_TRACE(nth);
      const std::size_t logBefore = LogText().size();
      const int blocks = GetAllocatedBlockCount();
      // Only allocations on this thread fail, and the failure is cleared before any checks, so the
      // test's own allocations are unaffected.
      K_TestFailNthHeapCall(nth, K_TestHeapFailureScope::ArmingThread);
      const int result = Make(s.color, s.alpha, s.bump);
      K_TestClearHeapFailure();
      if (result == 0) {
        ReleaseBaseImage(&color_);
        ReleaseBaseImage(&alpha_);
        EXPECT_EQ(blocks, GetAllocatedBlockCount());
        break;
      }
      EXPECT_EQ(blocks, GetAllocatedBlockCount());
      const std::string log = LogText();
      // Searching from logBefore ignores lines written by earlier runs.
      const std::size_t at = log.find("CreateModelTextureColorBaseImage : Error ", logBefore);
      ASSERT_NE(std::string::npos, at) << log;
      // 42 characters is the 41-character prefix plus the single error digit.
      lines.insert(log.substr(at, 42));
    }
  }
  // Across the three sweeps, every failing allocation together must produce each of the eight
  // numbered lines at least once. The third sweep, without a normal map and with different sizes,
  // reaches paths the first two do not.
  for (const char* line : {"CreateModelTextureColorBaseImage : Error 1", "CreateModelTextureColorBaseImage : Error 2",
                           "CreateModelTextureColorBaseImage : Error 3", "CreateModelTextureColorBaseImage : Error 4",
                           "CreateModelTextureColorBaseImage : Error 5", "CreateModelTextureColorBaseImage : Error 6",
                           "CreateModelTextureColorBaseImage : Error 7", "CreateModelTextureColorBaseImage : Error 8"})
    EXPECT_EQ(1u, lines.count(line)) << line;
}

TEST_F(ModelTextureTest, TheEmbeddedPicturesAndTheGreyRamp) {
  struct Case {
    int size, width, height;
    std::function<std::uint32_t(int)> colour;  // of column x
  };
  const Case cases[] = {{84, 8, 8, [](int) { return 0xFFFFFFu; }},
                        {76, 8, 8, [](int) { return 0u; }},
                        {172, 256, 8, [](int x) { return 0x555555u * static_cast<std::uint32_t>(x / 64); }}};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    int size = 0;
    const std::uint8_t* picture = ModelDefaultTexturePicture(i, &size);
    ASSERT_NE(nullptr, picture);
    EXPECT_EQ(cases[i].size, size);
    // Each picture ends with the 18-byte TGA footer signature, including its terminating NUL.
    EXPECT_EQ(0, std::memcmp(picture + size - 18, "TRUEVISION-XFILE.", 18));
    BaseImage image{};
    ASSERT_EQ(0, LoadBaseImage(nullptr, picture, size, 1, &image, 0));
    EXPECT_EQ(cases[i].width, image.Width);
    EXPECT_EQ(cases[i].height, image.Height);
    for (int y = 0; y < image.Height; ++y)
      for (int x = 0; x < image.Width; ++x) ASSERT_EQ(cases[i].colour(x), Pixel(image, x, y)) << x << "," << y;
    if (i == 0) {
      // The white picture is fully opaque, so the whole colour code, alpha included, is
      // 0xFFFFFFFF.
      EXPECT_EQ(0xFFFFFFFFu, GetBaseImagePixelColorCode(&image, 3, 3));
    }
    ReleaseBaseImage(&image);
  }
  EXPECT_EQ(nullptr, ModelDefaultTexturePicture(3, nullptr));
  // The graphic is filled with red first, so a grey result proves the ramp rewrote it. The same
  // handle comes back.
  const int ramp = MakeTextureGraphic(MakeRgbPng(256, 8, [](int, int) { return 0xFF0000u; }));
  EXPECT_EQ(ramp, CreateGreyRampTexture(ramp));
  int w = 0, h = 0;
  const std::vector<std::uint32_t> texels = ReadTextureLevel(FirstTexture(ramp), 0, &w, &h);
  ASSERT_EQ(256, w);
  ASSERT_EQ(8, h);
  // In the last row, texel x holds x in every channel: x = 200 gives 0xC8C8C8.
  for (int x = 0; x < 256; ++x) ASSERT_EQ(0x010101u * x, texels[7 * w + x] & 0xFFFFFF) << x;
}

TEST_F(ModelTextureTest, RestoringRemakesDefaultBaseAndOverrideTextures) {
  // Every graphic holds another picture of its size first, so that each refill shows.
  const auto red = [](int, int) { return 0xFF0000u; };
  // Defaults 0 and 1 are 8 wide and defaults 2 and 3 are 256 wide, matching the pictures they will
  // be refilled with.
  for (int i = 0; i < 4; ++i) ModelModule.DefaultTextures[i] = MakeTextureGraphic(MakeRgbPng(i < 2 ? 8 : 256, 8, red));
  const TextureShape normal{MakeRgbPng(4, 4, [](int, int) { return 0x404040u; }), {}, 1, 1};
  const TextureShape plain{MakeRgbPng(3, 3, [](int x, int) { return x == 0 ? 0xFF0000u : 0x0000FFu; }),
                          MakeGreyPng(3, 3, [](int, int) { return 128; })};
  const TextureShape overriding{MakeRgbPng(2, 2, [](int, int) { return 0x00FF00u; }), {}};
  const int base = MakeBase({{0, 0, 1, 4, 6, 0, false}}, {plain, normal});
  const int model = MakeInstance(base, &overriding);
  for (int* graphic : {&Base(base)->Textures[0].Graphic, &Base(base)->Textures[1].Graphic,
                       &Model(model)->Overrides[0].Graphic}) {
    // The override's picture is 2x2. The textures end 4 wide, since 3x3 rounds up to 4x4. Only
    // texture 0 has an alpha picture.
    const int w = *graphic == Model(model)->Overrides[0].Graphic ? 2 : 4;
    const bool alpha = *graphic == Base(base)->Textures[0].Graphic;
    DeleteGraphic(*graphic);
    *graphic = MakeTextureGraphic(MakeRgbPng(w, w, red), alpha ? MakeGreyPng(w, w, [](int, int) { return 255; }) : Bytes{});
  }
  // The second texture's override is not in use: it is not remade.
  Model(model)->Overrides[1].Graphic = MakeTextureGraphic();
  const ModelBaseHandleRecord* b = Base(base);
  ASSERT_EQ(0, RestoreModelTextures());
  auto texels = [](int graphic, int* w) { return ReadTextureLevel(FirstTexture(graphic), 0, w); };
  int w = 0;
  // Default 0 is refilled opaque white. Default 1's texel 9 (row 1, column 1 of 8) is opaque
  // black.
  EXPECT_EQ(0xFFFFFFFFu, texels(ModelModule.DefaultTextures[0], &w)[0]);
  EXPECT_EQ(8, w);
  EXPECT_EQ(0xFF000000u, texels(ModelModule.DefaultTextures[1], &w)[9]);
  std::vector<std::uint32_t> ramp = texels(ModelModule.DefaultTextures[2], &w);
  ASSERT_EQ(256, w);
  // Column 130 falls in the third band (130 / 64 = 2), so the value is 0xAAAAAA, opaque.
  EXPECT_EQ(0xFFAAAAAAu, ramp[w * 2 + 130]);
  ramp = texels(ModelModule.DefaultTextures[3], &w);
  // Default 3 is refilled as the grey ramp, so texel 200 holds 200 (0xC8) in each channel.
  EXPECT_EQ(0x00C8C8C8u, ramp[200] & 0xFFFFFF);
  // 3 x 3 scaled to 4 x 4, with its alpha: the images the texture's pictures become.
  std::vector<std::uint32_t> t = texels(b->Textures[0].Graphic, &w);
  ASSERT_EQ(4, w);
  // The same pictures are rebuilt here directly. Each texel should be their alpha in the top byte
  // over their colour.
  ASSERT_EQ(0, Make(plain.color, plain.alpha));
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x) {
      int a = 0;
      GetBaseImagePixel(&alpha_, x, y, &a, nullptr, nullptr, nullptr);
      EXPECT_EQ(static_cast<std::uint32_t>(a) << 24 | Pixel(color_, x, y), t[y * 4 + x]) << x << "," << y;
    }
  t = texels(b->Textures[1].Graphic, &w);
  // The 0x404040 height map is flat, so texel (1, 1) is the flat normal, opaque.
  EXPECT_EQ(0xFF7F7FFFu, t[5]);
  t = texels(Model(model)->Overrides[0].Graphic, &w);
  EXPECT_EQ(2, w);
  EXPECT_EQ(0xFF00FF00u, t[0]);
  t = texels(Model(model)->Overrides[1].Graphic, &w);
  EXPECT_EQ(0xFF102030u, t[0]);
  // A texture whose pictures fail keeps its graphic; a deleted default texture's refill does nothing.
  static_cast<std::uint8_t*>(Base(base)->Textures[1].ColorFile)[1] = 'X';
  DeleteGraphic(ModelModule.DefaultTextures[1]);
  ASSERT_EQ(0, RestoreModelTextures());
  EXPECT_EQ(0xFF7F7FFFu, texels(b->Textures[1].Graphic, &w)[5]);
  EXPECT_EQ("", FirstMissing({"CreateModelTextureColorBaseImage : Error 1\n"}));
  // The remaining defaults and the unused override are deleted here, since the fixture does not
  // know about them.
  for (int i : {0, 2, 3}) DeleteGraphic(ModelModule.DefaultTextures[i]);
  DeleteGraphic(Model(model)->Overrides[1].Graphic);
}

}  // namespace
