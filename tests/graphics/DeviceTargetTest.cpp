// Draw-target graphics on the layer's device under the fixed, shaders and extended profiles: a graphic selected as
// target and cleared, drawn into, copied into and read back; further render-target indices where the device has four; the
// depth surface bound with each target, read from the call journal; the destination-copy texture of a target with
// an alpha channel; a multisampled target resolved into its texture; the target graphic deleted; a mode rebuild;
// and targets through forced device losses.
#include <cstdio>

#include "Library/Main/KvBaseImage.h"
#include "Library/Main/KvGraphicsDevice.h"
#include "Library/Main/KvGraphicsInternal.h"
#include "Platform/Graphics/KDirect3D9Test.h"
#include "DeviceTextureRead.h"
#include "ScreenFixture.h"

namespace {

struct TargetOptions {
  int alpha = 1;
  int depth = 0;
  int multisample = 0;
  int cube = 0;
};

class DeviceTargetTest : public ScreenFixture, public ::testing::WithParamInterface<K_D3D9Profile> {
 protected:
  void SetUp() override {
    ScreenFixture::SetUp();
    K_TestD3D9SetProfile(GetParam());
    K_TestD3D9SetMultisampleLevels(K_D3DMULTISAMPLE_4_SAMPLES, 1);
    StartGraphics();
    ASSERT_EQ(1, IsHardwareRendering());
    ASSERT_NE(nullptr, D3D.Device);
    ASSERT_EQ(0, SelectDrawTarget(kDrawTargetBackScreen));
  }
  void TearDown() override {
    ScreenFixture::TearDown();
    EXPECT_EQ(0, K_TestD3D9GetLiveObjectCount());
    K_TestD3D9Reset();
  }

  bool FourTargets() const { return GetParam() != K_D3D9Profile::Fixed; }

  // Several targets at once need the programmable pipeline: the profiles with shaders have it (the flag is what
  // the binding reads).
  void UseProgrammableShaders() {
    if (FourTargets()) D3DSettings.ProgrammableShaders = 1;
  }

  static int MakeTarget(int width, int height, TargetOptions o = {}) {
    GraphicCreateParams params;
    InitializeRenderTargetCreateParams(&params, 32, o.alpha);
    params.DepthBuffer = o.depth;
    params.MultisampleCount = o.multisample;
    params.CubeMap = o.cube;
    return CreateEmptyGraphic(&params, width, height, 0, 0, 0);
  }

  // A 40 x 30 picture (not a draw target) of one colour.
  static int MakePicture(std::uint32_t colour) {
    BaseImage picture{};
    EXPECT_EQ(0, CreateXRGB8BaseImage(40, 30, &picture));
    for (int y = 0; y < 30; ++y)
      for (int x = 0; x < 40; ++x) std::memcpy(picture.Pixels + y * picture.Pitch + x * 4, &colour, 4);
    GraphicLoadParams params;
    InitializeGraphicLoadParams(&params);
    const int graphic = LoadGraphicFromBaseImage(&params, 0, -1, &picture, nullptr, 0, 0, 0, 0);
    ReleaseBaseImage(&picture);
    return graphic;
  }

  static GraphicTextureTile& TileOf(int graphic) { return LookUpGraphicHandle(graphic, 0)->Store->Tiles[0]; }
  static K_IDirect3DSurface9* SurfaceOf(int graphic, int face = 0) {
    return static_cast<K_IDirect3DSurface9*>(TileOf(graphic).Surfaces[face]);
  }
  static K_IDirect3DTexture9* TextureOf(int graphic) {
    return static_cast<K_IDirect3DTexture9*>(TileOf(graphic).Texture);
  }
  static std::vector<std::uint32_t> Texels(int graphic, int* width = nullptr) {
    return ReadTextureLevel(TextureOf(graphic), 0, width);
  }

  // The surface the device has bound at `index` (NULL when none), without keeping a reference.
  static K_IDirect3DSurface9* DeviceTarget(int index) {
    K_IDirect3DSurface9* s = nullptr;
    if (D3D.Device->GetRenderTarget(static_cast<K_DWORD>(index), &s) != K_D3D_OK) return nullptr;
    s->Release();
    return s;
  }
  static K_IDirect3DSurface9* DeviceDepth() {
    K_IDirect3DSurface9* s = nullptr;
    if (D3D.Device->GetDepthStencilSurface(&s) != K_D3D_OK) return nullptr;
    s->Release();
    return s;
  }

  // The depth surfaces that `select` sent, in order, from the journal.
  template <typename Select>
  static std::vector<std::string> DepthCalls(Select select) {
    K_TestD3D9TakeJournal();
    K_TestD3D9SetJournal(true);
    select();
    K_TestD3D9SetJournal(false);
    std::vector<std::string> calls;
    for (const std::string& e : K_TestD3D9TakeJournal())
      if (e.rfind("SetDepthStencilSurface(", 0) == 0) calls.push_back(e);
    return calls;
  }
  static std::string DepthCall(const void* surface) {
    char text[64];
    std::snprintf(text, sizeof text, "SetDepthStencilSurface(%p)", surface);
    return text;
  }
};

constexpr std::uint32_t kClear = 0x000A141E;  // the clear colour below, alpha 0

TEST_P(DeviceTargetTest, AGraphicTargetIsBoundClearedAndReadBack) {
  const int target = MakeTarget(100, 100);
  ASSERT_GE(target, 0);
  ASSERT_EQ(0, SelectDrawTarget(target));
  EXPECT_EQ(target, GetDrawTarget());
  EXPECT_EQ(SurfaceOf(target), StateCache.RenderTargets[0]);
  EXPECT_EQ(SurfaceOf(target), DeviceTarget(0));
  EXPECT_EQ(100, GraphicsBase.Target.TargetWidth);
  // The draw area and the device viewport become the whole graphic.
  EXPECT_EQ((std::vector<unsigned>{0, 0, 100, 100}),
            (std::vector<unsigned>{StateCache.Viewport.X, StateCache.Viewport.Y, StateCache.Viewport.Width,
                                   StateCache.Viewport.Height}));

  SetClearColor(10, 20, 30);
  ASSERT_EQ(0, ClearDrawTarget(nullptr));
  SetClearColor(200, 100, 50);
  const K_RECT part{10, 20, 30, 25};
  ASSERT_EQ(0, ClearDrawTarget(&part));
  int w = 0;
  std::vector<std::uint32_t> texels = Texels(target, &w);
  ASSERT_EQ(128, w);
  struct Case { int x, y; std::uint32_t colour; } cases[] = {
      {0, 0, kClear}, {99, 99, kClear}, {10, 20, 0x00C86432}, {29, 24, 0x00C86432}, {30, 24, kClear},
      {100, 5, 0}, {5, 127, 0},  // the texture beyond the graphic is not part of the target
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.x << "," << c.y);
    EXPECT_EQ(c.colour, texels[static_cast<size_t>(c.y * w + c.x)]);
  }
  // Read back through the call layer: the rectangle of the graphic.
  const K_RECT rect{8, 18, 12, 22};
  BaseImage image{};
  ASSERT_EQ(0, ReadBackRenderTarget(&rect, &image, target, 0, 1, 0));
  std::uint32_t corner[2];
  std::memcpy(&corner[0], image.Pixels, 4);
  std::memcpy(&corner[1], image.Pixels + 3 * image.Pitch + 3 * 4, 4);
  EndRenderTargetReadBack();
  EXPECT_EQ(kClear, corner[0]);
  EXPECT_EQ(0x00C86432u, corner[1]);

  // A picture is no target; back to the screen binds the back buffer again.
  const int picture = MakePicture(0xFF102030);
  EXPECT_EQ(-1, SelectDrawTarget(picture));
  EXPECT_EQ(target, GetDrawTarget());
  ASSERT_EQ(0, SelectDrawTarget(kDrawTargetBackScreen));
  EXPECT_EQ(D3D.BackBuffer, DeviceTarget(0));
  EXPECT_EQ(640u, StateCache.Viewport.Width);
}

TEST_P(DeviceTargetTest, PicturesAndRectanglesAreDrawnIntoATarget) {
  for (TargetOptions options : {TargetOptions{}, TargetOptions{.multisample = 4}}) {
    SCOPED_TRACE(options.multisample);
    const int target = MakeTarget(100, 100, options);
    const int picture = MakePicture(0xFF102030);
    ASSERT_EQ(K_D3D_OK, D3D.Device->ColorFill(D3D.BackBuffer, nullptr, 0x445566));
    ASSERT_EQ(0, SelectDrawTarget(target));
    SetClearColor(0, 0, 0);
    ASSERT_EQ(0, ClearDrawTarget(nullptr));
    ASSERT_EQ(0, DrawGraphicAt(20, 10, picture, 0));
    ASSERT_EQ(0, FillRectangle(70, 70, 80, 90, PackScreenColor(200, 100, 50)));
    // Back on the screen, the drawing is in the graphic's texture (resolved when multisampled).
    ASSERT_EQ(0, SelectDrawTarget(kDrawTargetBackScreen));
    int w = 0;
    const std::vector<std::uint32_t> texels = Texels(target, &w);
    struct Case { int x, y; std::uint32_t colour; } cases[] = {
        {20, 10, 0xFF102030}, {59, 39, 0xFF102030}, {60, 39, 0}, {19, 10, 0}, {20, 40, 0},
        {70, 70, 0xFFC86432}, {79, 89, 0xFFC86432}, {80, 89, 0}, {69, 75, 0},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << c.x << "," << c.y);
      EXPECT_EQ(c.colour, texels[static_cast<size_t>(c.y * w + c.x)]);
    }
    // Nothing reached the screen.
    const K_RECT drawn{20, 10, 21, 11};
    BaseImage screen{};
    ASSERT_EQ(0, ReadBackRenderTarget(&drawn, &screen, kDrawTargetBackScreen, 0, 1, 0));
    std::uint32_t shown = 0;
    std::memcpy(&shown, screen.Pixels, 4);
    EndRenderTargetReadBack();
    EXPECT_EQ(0x445566u, shown & 0xFFFFFF);
    DeleteGraphic(picture);
    DeleteGraphic(target);
  }
}

TEST_P(DeviceTargetTest, DeviceCopiesGoIntoTargetsAndPictures) {
  ASSERT_EQ(K_D3D_OK, D3D.Device->ColorFill(D3D.BackBuffer, nullptr, 0x112233));
  const K_RECT patch{300, 220, 340, 260};
  ASSERT_EQ(K_D3D_OK, D3D.Device->ColorFill(D3D.BackBuffer, &patch, 0x445566));
  const int target = MakeTarget(100, 100);
  const int other = MakeTarget(64, 64, {.alpha = 0});
  const int picture = MakePicture(0xFF102030);
  ASSERT_GE(picture, 0);

  // Screen into a target at (5, 5): the patch lands at (25..64, 25..64).
  ASSERT_EQ(0, CopyTargetRectToGraphic(kDrawTargetBackScreen, 0, 280, 200, 340, 260, 5, 5, target));
  int w = 0;
  std::vector<std::uint32_t> texels = Texels(target, &w);
  EXPECT_EQ(0u, texels[4 * w + 4]);
  EXPECT_EQ(0xFF112233u, texels[5 * w + 5]);
  EXPECT_EQ(0xFF445566u, texels[25 * w + 25]);
  EXPECT_EQ(0xFF445566u, texels[64 * w + 64]);
  EXPECT_EQ(0u, texels[65 * w + 65]);

  // A target into another target, and into a picture through memory.
  ASSERT_EQ(0, CopyTargetRectToGraphic(target, 0, 20, 20, 30, 30, 0, 0, other));
  texels = Texels(other, &w);
  EXPECT_EQ(0xFF112233u, texels[0]);
  EXPECT_EQ(0xFF445566u, texels[5 * w + 5]);
  ASSERT_EQ(0, CopyTargetRectToGraphic(target, 0, 20, 20, 30, 30, 30, 20, picture));
  texels = Texels(picture, &w);
  EXPECT_EQ(0xFF102030u, texels[19 * w + 29]);
  EXPECT_EQ(0xFF112233u, texels[20 * w + 30]);
  EXPECT_EQ(0xFF445566u, texels[29 * w + 39]);

  // The current target, copied whole by the draw-target copy.
  ASSERT_EQ(0, SelectDrawTarget(target));
  const int piece = MakeTarget(10, 10);
  ASSERT_EQ(0, CopyDrawTargetToGraphic(60, 60, 70, 70, piece));
  texels = Texels(piece, &w);
  EXPECT_EQ(0xFF445566u, texels[4 * w + 4]);
  EXPECT_EQ(0u, texels[5 * w + 5]);

  // Rectangles outside either graphic, and a face the target does not have.
  EXPECT_EQ(-1, CopyTargetRectToGraphic(target, 0, 90, 0, 101, 10, 0, 0, other));
  EXPECT_EQ(-1, CopyTargetRectToGraphic(target, 0, 0, 0, 10, 10, 60, 0, other));
  EXPECT_EQ(-1, CopyTargetRectToGraphic(target, 1, 0, 0, 10, 10, 0, 0, other));
}

TEST_P(DeviceTargetTest, RenderTargetZeroIsNeverEmpty) {
  const int target = MakeTarget(100, 100);
  ASSERT_EQ(0, SelectDrawTarget(target));
  K_TestD3D9TakeJournal();
  K_TestD3D9SetJournal(true);
  EXPECT_EQ(-1, SetDeviceRenderTarget(0, nullptr));
  K_TestD3D9SetJournal(false);
  EXPECT_TRUE(K_TestD3D9TakeJournal().empty());
  EXPECT_EQ(SurfaceOf(target), StateCache.RenderTargets[0]);
  EXPECT_EQ(SurfaceOf(target), DeviceTarget(0));
  // Index 0 cannot be emptied through the index call either, whatever the surface index.
  UseProgrammableShaders();
  EXPECT_EQ(-1, SetDrawTargetByIndex(0, 0, 1));
  EXPECT_EQ(-1, SetDrawTargetByIndex(0, kDrawTargetBackScreen, 2));
  EXPECT_EQ(target, GetDrawTarget());
  EXPECT_EQ(SurfaceOf(target), DeviceTarget(0));
}

TEST_P(DeviceTargetTest, FurtherIndicesBindWhereTheDeviceHasThem) {
  UseProgrammableShaders();
  const int main = MakeTarget(64, 64);
  const int second = MakeTarget(64, 64);
  const int cube = MakeTarget(64, 64, {.cube = 1});
  ASSERT_GE(cube, 0);
  ASSERT_EQ(0, SelectDrawTarget(main));
  if (!FourTargets()) {
    EXPECT_EQ(1, DeviceCaps.RenderTargetCount);
    EXPECT_EQ(-1, SetDrawTargetByIndex(1, second, 0));
    // Without shaders a face other than 0 cannot be chosen either.
    EXPECT_EQ(-1, SetDrawTargetByIndex(0, cube, 3));
    return;
  }
  ASSERT_EQ(4, DeviceCaps.RenderTargetCount);
  EXPECT_EQ(1, GraphicsBase.Draw.DestinationCopy);
  ASSERT_EQ(0, SetDrawTargetByIndex(1, second, 0));
  EXPECT_EQ(second, GraphicsBase.Target.Targets[1]);
  EXPECT_EQ(SurfaceOf(second), DeviceTarget(1));
  // While a second target is bound no destination copy applies.
  EXPECT_EQ(0, GraphicsBase.Draw.DestinationCopy);
  ASSERT_EQ(0, SetDrawTargetByIndex(3, cube, 5));
  EXPECT_EQ(SurfaceOf(cube, 5), DeviceTarget(3));

  struct Refusal { const char* what; int index, graphic, surface; } refusals[] = {
      {"index past the device's", 4, second, 0},
      {"negative index", -1, second, 0},
      {"a picture", 2, MakePicture(0xFF000000), 0},
      {"a face a flat target lacks", 2, second, 1},
      {"a cube face past 5", 2, cube, 6},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(-1, SetDrawTargetByIndex(r.index, r.graphic, r.surface));
    EXPECT_EQ(nullptr, DeviceTarget(2));
  }
  // Emptying an index.
  ASSERT_EQ(0, SetDrawTargetByIndex(1, 0, 0));
  EXPECT_EQ(0, GraphicsBase.Target.Targets[1]);
  EXPECT_EQ(nullptr, DeviceTarget(1));
  ASSERT_EQ(0, SetDrawTargetByIndex(3, -1, 0));
  EXPECT_EQ(nullptr, DeviceTarget(3));
  EXPECT_EQ(1, GraphicsBase.Draw.DestinationCopy);
  // A cube face as target 0, the draw area kept.
  ASSERT_EQ(0, SetDrawClipRect(4, 8, 40, 50));
  ASSERT_EQ(0, SetDrawTargetByIndex(0, cube, 2));
  EXPECT_EQ((std::vector<unsigned>{4, 8, 36, 42}),
            (std::vector<unsigned>{StateCache.Viewport.X, StateCache.Viewport.Y, StateCache.Viewport.Width,
                                   StateCache.Viewport.Height}));
  EXPECT_EQ(cube, GetDrawTarget());
  EXPECT_EQ(2, GraphicsBase.Target.SurfaceIndex[0]);
  EXPECT_EQ(SurfaceOf(cube, 2), DeviceTarget(0));
}

TEST_P(DeviceTargetTest, TheDepthSurfaceFollowsTheTarget) {
  const int plain = MakeTarget(100, 100);
  const int own = MakeTarget(100, 100, {.depth = 1});
  const int large = MakeTarget(1024, 1024);  // taller than the default 1024 x 512 buffer
  const int lender = MakeTarget(256, 256, {.depth = 1});
  ASSERT_GE(large, 0);
  ASSERT_NE(nullptr, TileOf(own).DepthSurface);
  EXPECT_EQ(nullptr, TileOf(plain).DepthSurface);
  const void* ownDepth = TileOf(own).DepthSurface;
  const void* lent = TileOf(lender).DepthSurface;

  struct Case { const char* what; int target; const void* depth; } cases[] = {
      {"a target without its own takes the default", plain, D3D.DepthStencil},
      {"a target with its own", own, ownDepth},
      {"a target the default cannot cover has none", large, nullptr},
      {"the screen", kDrawTargetBackScreen, D3D.DepthStencil},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(std::vector<std::string>{DepthCall(c.depth)},
              DepthCalls([&] { ASSERT_EQ(0, SelectDrawTarget(c.target)); }));
    EXPECT_EQ(c.depth, DeviceDepth());
  }

  // The program's depth graphic replaces them where it covers the target.
  EXPECT_EQ(-1, SetUserDepthBufferGraphic(plain));  // no depth surface to lend
  EXPECT_EQ(-1, SetUserDepthBufferGraphic(MakePicture(0xFF000000)));
  ASSERT_EQ(0, SelectDrawTarget(plain));
  EXPECT_EQ(std::vector<std::string>{DepthCall(lent)},
            DepthCalls([&] { ASSERT_EQ(0, SetUserDepthBufferGraphic(lender)); }));
  const Case lending[] = {
      {"covered target", own, lent},
      {"uncovered target keeps its own choice", large, nullptr},
      {"uncovered screen", kDrawTargetBackScreen, D3D.DepthStencil},
  };
  for (const Case& c : lending) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(std::vector<std::string>{DepthCall(c.depth)},
              DepthCalls([&] { ASSERT_EQ(0, SelectDrawTarget(c.target)); }));
  }
  // Deleting the lender drops it.
  ASSERT_EQ(0, SelectDrawTarget(plain));
  DeleteGraphic(lender);
  EXPECT_EQ(D3D.DepthStencil, DeviceDepth());
}

TEST_P(DeviceTargetTest, ATargetWithoutDepthIsStillCleared) {
  const int large = MakeTarget(1024, 1024);
  ASSERT_EQ(0, SelectDrawTarget(large));
  ASSERT_EQ(nullptr, DeviceDepth());
  SetClearColor(10, 20, 30);
  ASSERT_EQ(0, ClearDrawTarget(nullptr));
  int w = 0;
  const std::vector<std::uint32_t> texels = Texels(large, &w);
  ASSERT_EQ(1024, w);
  EXPECT_EQ(kClear, texels[0]);
  EXPECT_EQ(kClear, texels.back());
}

TEST_P(DeviceTargetTest, ATargetWithAlphaGetsADestinationCopy) {
  const int target = MakeTarget(100, 100);
  const int opaque = MakeTarget(100, 100, {.alpha = 0});
  StateCache.BlendChanged = 0;
  ASSERT_EQ(0, SelectDrawTarget(target));
  ASSERT_EQ(1, GraphicsBase.Draw.DestinationCopy);
  EXPECT_EQ(1, StateCache.BlendChanged);
  const DestinationCopyState& copy = DestinationCopyTarget;
  ASSERT_EQ(copy.Graphic, GetWorkRenderTargetGraphic(0, 100, 100, 0));
  EXPECT_EQ(TextureOf(copy.Graphic), copy.Texture);
  EXPECT_EQ(SurfaceOf(copy.Graphic), copy.Surface);
  EXPECT_EQ(SurfaceOf(target), copy.Source);
  EXPECT_FLOAT_EQ(1.0f / 128, copy.TexelScaleU);
  EXPECT_FLOAT_EQ(1.0f / 128, copy.TexelScaleV);

  // Before a blend that reads the destination, the affected rectangle of the target goes into the copy.
  SetClearColor(10, 20, 30);
  ASSERT_EQ(0, ClearDrawTarget(nullptr));
  const K_RECT affected{10, 10, 30, 20};
  ASSERT_EQ(0, CopyTargetRectForDestinationBlend(&affected));
  int w = 0;
  const std::vector<std::uint32_t> texels = Texels(copy.Graphic, &w);
  EXPECT_EQ(kClear, texels[10 * w + 10]);
  EXPECT_EQ(kClear, texels[19 * w + 29]);
  EXPECT_EQ(0u, texels[20 * w + 29]);
  EXPECT_EQ(0u, texels[10 * w + 30]);

  // Targets without alpha and the screen have none.
  for (int other : {opaque, kDrawTargetBackScreen}) {
    SCOPED_TRACE(other);
    ASSERT_EQ(0, SelectDrawTarget(other));
    EXPECT_EQ(0, GraphicsBase.Draw.DestinationCopy);
    EXPECT_EQ(nullptr, copy.Texture);
    EXPECT_EQ(-1, CopyTargetRectForDestinationBlend(&affected));
  }
  // The work graphic deleted under a selected target: the copy is forgotten, not left dangling.
  ASSERT_EQ(0, SelectDrawTarget(target));
  DeleteGraphic(copy.Graphic);
  EXPECT_EQ(nullptr, copy.Texture);
  EXPECT_EQ(0, GraphicsBase.Draw.DestinationCopy);
  EXPECT_EQ(-1, CopyTargetRectForDestinationBlend(&affected));
}

TEST_P(DeviceTargetTest, AMultisampledTargetIsResolvedWhenDrawingIntoItEnds) {
  const int target = MakeTarget(64, 64, {.multisample = 4});
  ASSERT_GE(target, 0);
  GraphicTextureTile& tile = TileOf(target);
  ASSERT_NE(nullptr, tile.MultisampleSurface);
  ASSERT_EQ(0, SelectDrawTarget(target));
  EXPECT_EQ(tile.MultisampleSurface, DeviceTarget(0));
  // Multisampled on a device whose screen is not: its own depth surface.
  EXPECT_EQ(tile.DepthSurface, DeviceDepth());
  SetClearColor(10, 20, 30);
  ASSERT_EQ(0, ClearDrawTarget(nullptr));
  EXPECT_EQ(0u, Texels(target)[0]);  // still in the multisample surface
  const K_RECT rect{0, 0, 4, 4};
  BaseImage image{};
  ASSERT_EQ(0, ReadBackRenderTarget(&rect, &image, target, 0, 1, 0));
  std::uint32_t first = 0;
  std::memcpy(&first, image.Pixels, 4);
  EndRenderTargetReadBack();
  EXPECT_EQ(kClear, first);
  ASSERT_EQ(0, SelectDrawTarget(kDrawTargetBackScreen));
  const std::vector<std::uint32_t> texels = Texels(target);
  EXPECT_EQ(kClear, texels[0]);
  EXPECT_EQ(kClear, texels.back());
}

// The read-back's rectangle is the graphic's: a cut reads its own part of the target, at its place in the texture.
TEST_P(DeviceTargetTest, ACutOfATargetIsReadBackAtItsPlaceInTheTexture) {
  const int target = MakeTarget(100, 100);
  ASSERT_EQ(0, SelectDrawTarget(target));
  SetClearColor(10, 20, 30);
  ASSERT_EQ(0, ClearDrawTarget(nullptr));
  SetClearColor(200, 100, 50);
  const K_RECT patch{20, 10, 30, 20};
  ASSERT_EQ(0, ClearDrawTarget(&patch));
  ASSERT_EQ(0, SelectDrawTarget(kDrawTargetBackScreen));
  const int cut = DeriveGraphic(15, 5, 40, 40, target);
  ASSERT_GT(cut, 0);
  // (4, 4)-(6, 6) of the cut is (19, 9)-(21, 11) of the target: outside the patch, then inside.
  const K_RECT rect{4, 4, 6, 6};
  BaseImage image{};
  ASSERT_EQ(0, ReadBackRenderTarget(&rect, &image, cut, 0, 1, 0));
  std::uint32_t pixels[2];
  std::memcpy(&pixels[0], image.Pixels, 4);
  std::memcpy(&pixels[1], image.Pixels + image.Pitch + 4, 4);
  EndRenderTargetReadBack();
  EXPECT_EQ(kClear, pixels[0]);
  EXPECT_EQ(0x00C86432u, pixels[1]);
  // Outside the cut, a surface index it lacks, a negative one, and a picture the device cannot read from.
  struct Refusal { const char* what; int graphic, index; K_RECT rect; } refusals[] = {
      {"outside the cut", cut, 0, {30, 30, 41, 41}},
      {"a face a flat target lacks", cut, 1, {0, 0, 4, 4}},
      {"a negative surface index", cut, -2, {0, 0, 4, 4}},
      {"a picture", MakePicture(0xFF102030), 0, {0, 0, 4, 4}},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(-1, ReadBackRenderTarget(&r.rect, &image, r.graphic, r.index, 1, 0));
  }
}

// A target larger than the device's textures lies in several tiles: each tile's part is read back from that tile.
TEST_P(DeviceTargetTest, ALaterTileOfATargetIsReadBackFromItsOwnTexture) {
  EngineStatus.Initialised = 0;
  TerminateGraphics();
  K_D3DCAPS9 caps{};
  K_TestD3D9GetDefaultCaps(&caps);
  caps.MaxTextureWidth = caps.MaxTextureHeight = 64;
  caps.TextureCaps |= K_D3DPTEXTURECAPS_POW2;
  K_TestD3D9SetCaps(&caps);
  StartGraphics();
  ASSERT_EQ(1, IsHardwareRendering());
  const int target = MakeTarget(100, 40);
  ASSERT_GE(target, 0);
  GraphicImageStore* store = LookUpGraphicHandle(target, 0)->Store;
  int later = -1;
  for (int t = 0; t < store->TileCount; ++t)
    if (store->Tiles[t].X == 64 && store->Tiles[t].Y == 0) later = t;
  ASSERT_GT(later, 0);
  const GraphicTextureTile& second = store->Tiles[later];
  // The second tile: one colour, with one texel of another at the graphic's (70, 5).
  auto* surface = static_cast<K_IDirect3DSurface9*>(second.Surfaces[0]);
  ASSERT_EQ(K_D3D_OK, D3D.Device->ColorFill(surface, nullptr, 0xFF336699));
  const K_RECT texel{6, 5, 7, 6};
  ASSERT_EQ(K_D3D_OK, D3D.Device->ColorFill(surface, &texel, 0xFFCC2211));
  const K_RECT rect{69, 4, 71, 6};
  BaseImage image{};
  ASSERT_EQ(0, ReadBackRenderTarget(&rect, &image, target, 0, 1, later));
  std::uint32_t pixels[2];
  std::memcpy(&pixels[0], image.Pixels, 4);
  std::memcpy(&pixels[1], image.Pixels + image.Pitch + 4, 4);
  EndRenderTargetReadBack();
  EXPECT_EQ(0xFF336699u, pixels[0]);
  EXPECT_EQ(0xFFCC2211u, pixels[1]);
  // A rectangle across both tiles cannot come from one of them.
  const K_RECT across{60, 0, 70, 4};
  EXPECT_EQ(-1, ReadBackRenderTarget(&across, &image, target, 0, 1, later));
  EXPECT_EQ(-1, ReadBackRenderTarget(&across, &image, target, 0, 1, 0));
}

// Each face of a cube target is drawn into as target 0 and read back by its surface index, holding its own colour.
TEST_P(DeviceTargetTest, EveryFaceOfACubeTargetIsDrawnAndReadBack) {
  UseProgrammableShaders();
  const int cube = MakeTarget(32, 32, {.cube = 1});
  ASSERT_GE(cube, 0);
  const int faces = FourTargets() ? 6 : 1;  // without shaders only face 0 can be chosen
  for (int face = 0; face < faces; ++face) {
    SCOPED_TRACE(face);
    ASSERT_EQ(0, SetDrawTargetByIndex(0, cube, face));
    EXPECT_EQ(SurfaceOf(cube, face), DeviceTarget(0));
    SetClearColor(10 * face, 20, 30);
    ASSERT_EQ(0, ClearDrawTarget(nullptr));
    SetClearColor(200, 10 * face + 5, 50);
    const K_RECT corner{face, face, face + 2, face + 2};
    ASSERT_EQ(0, ClearDrawTarget(&corner));
  }
  ASSERT_EQ(0, SelectDrawTarget(kDrawTargetBackScreen));
  for (int face = 0; face < faces; ++face) {
    SCOPED_TRACE(face);
    const K_RECT rect{0, 0, 32, 32};
    BaseImage image{};
    ASSERT_EQ(0, ReadBackRenderTarget(&rect, &image, cube, face, 1, 0));
    int wrong = 0;
    for (int y = 0; y < 32; ++y)
      for (int x = 0; x < 32; ++x) {
        std::uint32_t v = 0;
        std::memcpy(&v, image.Pixels + y * image.Pitch + x * 4, 4);
        const bool inCorner = x >= face && x < face + 2 && y >= face && y < face + 2;
        const std::uint32_t expected = inCorner ? (200u << 16 | static_cast<std::uint32_t>(10 * face + 5) << 8 | 50u)
                                                : (static_cast<std::uint32_t>(10 * face) << 16 | 20u << 8 | 30u);
        wrong += v != expected;
      }
    EndRenderTargetReadBack();
    EXPECT_EQ(0, wrong);
  }
}

// Binding render target 0 gives the device and the cache a viewport of the whole new surface; further indices
// leave the viewport alone.
TEST_P(DeviceTargetTest, RenderTargetZeroBringsAViewportOfItsWholeSurface) {
  UseProgrammableShaders();
  const int small = MakeTarget(48, 24);
  const int other = MakeTarget(64, 64);
  const K_D3DVIEWPORT9 part{3, 4, 10, 12, 0.25f, 0.75f};
  ASSERT_EQ(0, SetDeviceViewport(&part));
  auto same = [](const K_D3DVIEWPORT9& a, const K_D3DVIEWPORT9& b) {
    return a.X == b.X && a.Y == b.Y && a.Width == b.Width && a.Height == b.Height && a.MinZ == b.MinZ &&
           a.MaxZ == b.MaxZ;
  };
  if (FourTargets()) {
    ASSERT_EQ(0, SetDeviceRenderTarget(1, SurfaceOf(other)));
    K_D3DVIEWPORT9 device{};
    ASSERT_EQ(K_D3D_OK, D3D.Device->GetViewport(&device));
    EXPECT_TRUE(same(part, StateCache.Viewport));
    EXPECT_TRUE(same(part, device));
    ASSERT_EQ(0, SetDeviceRenderTarget(1, nullptr));
  }
  ASSERT_EQ(0, SetDeviceRenderTarget(0, SurfaceOf(small)));
  K_D3DSURFACE_DESC desc{};  // the texture's size, which may be larger than the graphic
  ASSERT_EQ(K_D3D_OK, SurfaceOf(small)->GetDesc(&desc));
  const K_D3DVIEWPORT9 whole{0, 0, desc.Width, desc.Height, 0.0f, 1.0f};
  K_D3DVIEWPORT9 device{};
  ASSERT_EQ(K_D3D_OK, D3D.Device->GetViewport(&device));
  EXPECT_TRUE(same(whole, StateCache.Viewport));
  EXPECT_TRUE(same(whole, device));
  ASSERT_EQ(0, SelectDrawTarget(kDrawTargetBackScreen));
}

TEST_P(DeviceTargetTest, ADeletedTargetLeavesNoSurfaceBound) {
  UseProgrammableShaders();
  const int live = K_TestD3D9GetLiveObjectCount();
  const int target = MakeTarget(100, 100);
  const int second = MakeTarget(100, 100);
  ASSERT_EQ(0, SelectDrawTarget(target));
  if (FourTargets()) {
    ASSERT_EQ(0, SetDrawTargetByIndex(1, second, 0));
    DeleteGraphic(second);
    EXPECT_EQ(0, GraphicsBase.Target.Targets[1]);
    EXPECT_EQ(nullptr, DeviceTarget(1));
    EXPECT_EQ(nullptr, StateCache.RenderTargets[1]);
  } else {
    DeleteGraphic(second);
  }
  DeleteGraphic(target);
  EXPECT_EQ(kDrawTargetFrontScreen, GetDrawTarget());
  EXPECT_EQ(D3D.BackBuffer, DeviceTarget(0));
  EXPECT_EQ(D3D.BackBuffer, StateCache.RenderTargets[0]);
  EXPECT_EQ(0, GraphicsBase.Draw.DestinationCopy);
  EXPECT_EQ(640, GraphicsBase.Target.TargetWidth);
  // Only the work graphic of the destination copy remains of what was made.
  DeleteGraphic(GetWorkRenderTargetGraphic(0, 100, 100, 0));
  EXPECT_EQ(live, K_TestD3D9GetLiveObjectCount());
  SetClearColor(1, 2, 3);
  EXPECT_EQ(0, ClearDrawTarget(nullptr));
}

TEST_P(DeviceTargetTest, AModeRebuildEmptiesTheFurtherTargets) {
  UseProgrammableShaders();
  const int target = MakeTarget(64, 64);
  const int second = MakeTarget(64, 64);
  ASSERT_EQ(0, SelectDrawTarget(target));
  if (FourTargets()) ASSERT_EQ(0, SetDrawTargetByIndex(2, second, 0));
  ASSERT_EQ(0, ApplyScreenModeChange(-1, -1, -1, 1, -1));
  ASSERT_NE(nullptr, D3D.Device);
  EXPECT_EQ(kDrawTargetFrontScreen, GetDrawTarget());
  EXPECT_EQ(D3D.BackBuffer, DeviceTarget(0));
  for (int i = 1; i < kRenderTargetCount; ++i) EXPECT_EQ(0, GraphicsBase.Target.Targets[i]) << i;
  if (FourTargets()) EXPECT_EQ(nullptr, DeviceTarget(2));
}

// The new device's built-in shaders: the flag is set again before the further targets are bound.
void KeepProgrammableShaders(void* on) { D3DSettings.ProgrammableShaders = *static_cast<int*>(on); }

TEST_P(DeviceTargetTest, TargetsComeBackAfterDeviceLosses) {
  UseProgrammableShaders();
  int programmable = D3DSettings.ProgrammableShaders;
  SetDeviceRestoredCallback(KeepProgrammableShaders, &programmable);
  const int target = MakeTarget(100, 100);
  const int second = MakeTarget(100, 100);
  const int idle = MakeTarget(32, 32);
  ASSERT_EQ(0, SelectDrawTarget(target));
  if (FourTargets()) ASSERT_EQ(0, SetDrawTargetByIndex(1, second, 0));
  SetClearColor(10, 20, 30);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    // Pixels the loss takes away.
    ASSERT_EQ(K_D3D_OK, D3D.Device->ColorFill(SurfaceOf(idle), nullptr, 0xFF808080));
    K_TestD3D9LoseDevices();
    ASSERT_EQ(0, RecoverLostDevice());
    ASSERT_NE(nullptr, D3D.Device);
    EXPECT_EQ(target, GetDrawTarget());
    EXPECT_EQ(SurfaceOf(target), DeviceTarget(0));
    EXPECT_EQ(SurfaceOf(target), StateCache.RenderTargets[0]);
    if (FourTargets()) {
      EXPECT_EQ(second, GraphicsBase.Target.Targets[1]);
      EXPECT_EQ(SurfaceOf(second), DeviceTarget(1));
    }
    // The recovery clears the current target to the clear colour; other targets start transparent black.
    EXPECT_EQ(kClear, Texels(target)[0]);
    const std::vector<std::uint32_t> idleTexels = Texels(idle);
    ASSERT_FALSE(idleTexels.empty());
    EXPECT_EQ(0u, idleTexels[0]);
    // The destination copy reads the new device's objects.
    EXPECT_EQ(FourTargets() ? 0 : 1, GraphicsBase.Draw.DestinationCopy);
    if (!FourTargets()) {
      EXPECT_EQ(TextureOf(DestinationCopyTarget.Graphic), DestinationCopyTarget.Texture);
      EXPECT_EQ(SurfaceOf(target), DestinationCopyTarget.Source);
    }
  }
  SetDeviceRestoredCallback(nullptr, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Profiles, DeviceTargetTest,
                         ::testing::Values(K_D3D9Profile::Fixed, K_D3D9Profile::Shaders, K_D3D9Profile::Ex),
                         [](const ::testing::TestParamInfo<K_D3D9Profile>& info) {
                           return info.param == K_D3D9Profile::Fixed     ? std::string("fixed")
                                  : info.param == K_D3D9Profile::Shaders ? std::string("shaders")
                                                                         : std::string("ex");
                         });

}  // namespace
