// Graphics' device textures on the layer's device under the fixed, shaders and extended profiles: tiles under the
// caps the test sets, pictures uploaded in place into managed textures and through staging textures into
// default-pool ones, mip chains, block-compressed pictures with odd sides, the duplicated edge, key to alpha,
// draw targets starting transparent black, loads on a loader thread, and every device object released.
#include <atomic>
#include <memory>

#include "Library/Main/KvASyncLoad.h"
#include "Library/Main/KvBaseImage.h"
#include "Library/Main/KvGraphicsDevice.h"
#include "Library/Main/KvGraphicsInternal.h"
#include "Platform/Graphics/KDirect3D9Test.h"
#include "DeviceTextureRead.h"
#include "ScreenFixture.h"

namespace {

// The pattern of the test pictures: every pixel tells its position.
std::uint32_t Colour(int x, int y) { return 0xFF000000u | (x * 7 & 0xFF) << 16 | (y * 5 & 0xFF) << 8 | (((x + y) & 0x7F) | 0x80); }

// Owns a base image for one scope and releases it on the way out, including when an ASSERT returns
// early.
struct OwnedImage {
  BaseImage image{};
  ~OwnedImage() { ReleaseBaseImage(&image); }
};

// Makes a w x h XRGB8 picture with Colour(x, y) at every pixel, placing rows Pitch bytes apart. If
// the create fails, the ASSERT returns before anything is written.
void MakePicture(int w, int h, BaseImage* image) {
  ASSERT_EQ(0, CreateXRGB8BaseImage(w, h, image));
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      std::uint32_t v = Colour(x, y);
      std::memcpy(image->Pixels + y * image->Pitch + x * 4, &v, 4);
    }
}

// Runs every test once for each device profile. The caps the test layer reports can be changed
// before graphics start.
class GraphicTextureTest : public ScreenFixture, public ::testing::WithParamInterface<K_D3D9Profile> {
 protected:
  void SetUp() override {
    ScreenFixture::SetUp();
    // The profile is chosen before the default caps are read, so caps_ holds that profile's
    // defaults.
    K_TestD3D9SetProfile(GetParam());
    K_TestD3D9GetDefaultCaps(&caps_);
  }
  // Starts graphics on hardware with the three size caps (POW2, SQUAREONLY, NONPOW2CONDITIONAL)
  // cleared and then only the given ones set. A maxSize of 0 keeps the default limits.
  void Start(K_DWORD textureCaps, K_DWORD maxSize) {
    caps_.TextureCaps = (caps_.TextureCaps & ~(K_D3DPTEXTURECAPS_POW2 | K_D3DPTEXTURECAPS_SQUAREONLY |
                                              K_D3DPTEXTURECAPS_NONPOW2CONDITIONAL)) |
                        textureCaps;
    if (maxSize != 0) caps_.MaxTextureWidth = caps_.MaxTextureHeight = maxSize;
    K_TestD3D9SetCaps(&caps_);
    StartGraphics();
    ASSERT_EQ(1, IsHardwareRendering());
    ASSERT_NE(nullptr, D3D.Device);
  }
  // Once the fixture has shut graphics down, no device object may be left alive; the test layer is
  // then reset for the next test.
  void TearDown() override {
    ScreenFixture::TearDown();
    EXPECT_EQ(0, K_TestD3D9GetLiveObjectCount());
    K_TestD3D9Reset();
  }

  // True for the extended profile, where the tests expect default-pool textures filled through
  // staging ones.
  bool Extended() const { return GetParam() == K_D3D9Profile::Ex; }

  // Returns null for a handle that does not look up.
  static GraphicImageStore* StoreOf(int graphic) {
    GraphicHandleRecord* r = LookUpGraphicHandle(graphic, 0);
    return r != nullptr ? r->Store : nullptr;
  }
  // Tile textures are held untyped; the cube test casts to a cube texture instead.
  static K_IDirect3DTexture9* TextureOf(int graphic, int tile = 0) {
    return static_cast<K_IDirect3DTexture9*>(StoreOf(graphic)->Tiles[tile].Texture);
  }

  // Reads one level's texels, and width receives the row length in texels used to index them. An
  // empty read fails the test.
  static std::vector<std::uint32_t> ReadLevel(K_IDirect3DTexture9* texture, int level, int* width = nullptr) {
    std::vector<std::uint32_t> texels = ReadTextureLevel(texture, level, width);
    EXPECT_FALSE(texels.empty());
    return texels;
  }

  // Returns the width and height of one level as a pair, so expected sizes can be written as {w,
  // h}.
  static std::vector<int> LevelSize(K_IDirect3DTexture9* texture, int level = 0) {
    K_D3DSURFACE_DESC d{};
    texture->GetLevelDesc(level, &d);
    return {static_cast<int>(d.Width), static_cast<int>(d.Height)};
  }

  // Loads a new graphic from a base image with mipSetting 1 by default; the mip-chain test passes
  // -1.
  int Load(const BaseImage* image, int mipSetting = 1) {
    GraphicLoadParams params;
    InitializeGraphicLoadParams(&params);
    params.Create.Create.MipSetting = mipSetting;
    return LoadGraphicFromBaseImage(&params, 0, -1, image, nullptr, 0, 0, 0, 0);
  }

  K_D3DCAPS9 caps_{};
};

TEST_P(GraphicTextureTest, TilesFollowTheCapsTheDeviceReports) {
  struct Case {
    const char* name;
    K_DWORD textureCaps;
    K_DWORD maxSize;
    int width, height;
    std::vector<std::vector<int>> textures;  // width, height of every tile's texture
  };
  // Worked sizes: without POW2, 640x480 fits as it is; with POW2 it rounds up to 1024x512. With a
  // 256 limit, 1000x100 needs four 256-wide tiles (4 x 256 = 1024), each 128 high. With
  // square-only, 200x50 needs four 64x64 tiles.
  const std::vector<Case> cases = {
      {"any size", 0, 2048, 640, 480, {{640, 480}}},
      {"powers of two", K_D3DPTEXTURECAPS_POW2, 2048, 640, 480, {{1024, 512}}},
      {"limit 256", K_D3DPTEXTURECAPS_POW2, 256, 1000, 100, {{256, 128}, {256, 128}, {256, 128}, {256, 128}}},
      {"square only", K_D3DPTEXTURECAPS_POW2 | K_D3DPTEXTURECAPS_SQUAREONLY, 2048, 200, 50,
       {{64, 64}, {64, 64}, {64, 64}, {64, 64}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Start(c.textureCaps, c.maxSize);
    OwnedImage picture;
    MakePicture(c.width, c.height, &picture.image);
    const int g = Load(&picture.image);
    ASSERT_GE(g, 0);
    GraphicImageStore* store = StoreOf(g);
    ASSERT_EQ(static_cast<int>(c.textures.size()), store->TileCount);
    for (int t = 0; t < store->TileCount; ++t) {
      SCOPED_TRACE(t);
      K_IDirect3DTexture9* texture = TextureOf(g, t);
      ASSERT_NE(nullptr, texture);
      EXPECT_EQ(c.textures[t], LevelSize(texture));
      // Every tile holds its part of the picture.
      const GraphicTextureTile& tile = store->Tiles[t];
      int w = 0;
      const std::vector<std::uint32_t> texels = ReadLevel(texture, 0, &w);
      ASSERT_FALSE(texels.empty());
      // The first texel must be the picture pixel at the tile's origin, and the last used one the
      // pixel at its far corner.
      EXPECT_EQ(Colour(tile.X, tile.Y), texels[0]);
      EXPECT_EQ(Colour(tile.X + tile.UsedWidth - 1, tile.Y + tile.UsedHeight - 1),
                texels[(tile.UsedHeight - 1) * w + tile.UsedWidth - 1]);
    }
    // Each case restarts graphics with its own caps, so the previous start is shut down here and
    // must leave no device object.
    EngineStatus.Initialised = 0;
    TerminateGraphics();
    EXPECT_EQ(0, K_TestD3D9GetLiveObjectCount());
  }
}

// Two loads under POW2: the 64x32 picture fills its texture exactly, while the 50x20 one sits in a
// 64x32 texture with room to spare.
TEST_P(GraphicTextureTest, ManagedTexturesAreWrittenInPlaceAndDefaultPoolOnesThroughStagingTextures) {
  Start(K_D3DPTEXTURECAPS_POW2, 2048);
  OwnedImage whole, part;
  MakePicture(64, 32, &whole.image);
  MakePicture(50, 20, &part.image);
  // Only the two loads are journalled.
  K_TestD3D9SetJournal(true);
  const int full = Load(&whole.image);
  const int partial = Load(&part.image);
  ASSERT_GE(full, 0);
  ASSERT_GE(partial, 0);
  const std::vector<std::string> journal = K_TestD3D9TakeJournal();
  K_TestD3D9SetJournal(false);
  auto count = [&](const char* method) {
    int n = 0;
    // Counts the journal entries that begin with the method name; rfind at position 0 is a prefix
    // test.
    for (const std::string& e : journal) n += e.rfind(method, 0) == 0 ? 1 : 0;
    return n;
  };
  if (Extended()) {
    // The whole 64x32 texture through one staging texture and UpdateTexture, the 50x20 part through a staging
    // texture of its level's rectangle and UpdateSurface.
    EXPECT_EQ(1, count("UpdateTexture"));
    EXPECT_EQ(1, count("UpdateSurface"));
  } else {
    EXPECT_EQ(0, count("UpdateTexture"));
    EXPECT_EQ(0, count("UpdateSurface"));
  }
  for (int g : {full, partial}) {
    SCOPED_TRACE(g);
    int w = 0;
    const std::vector<std::uint32_t> texels = ReadLevel(TextureOf(g), 0, &w);
    // full is 64x32 and partial is 50x20.
    const int pw = g == full ? 64 : 50, ph = g == full ? 32 : 20;
    for (int y = 0; y < ph; ++y)
      for (int x = 0; x < pw; ++x) ASSERT_EQ(Colour(x, y), texels[y * w + x]) << x << "," << y;
  }
  // The 50x20 picture in a 64x32 texture: its last column and row are repeated once beyond it, the corner from the
  // pixel diagonally inside.
  int w = 0;
  const std::vector<std::uint32_t> texels = ReadLevel(TextureOf(partial), 0, &w);
  // w is the texture's row length, so texel (50, y) is the first column past the picture.
  for (int y = 0; y < 20; ++y) EXPECT_EQ(Colour(49, y), texels[y * w + 50]) << y;
  for (int x = 0; x < 50; ++x) EXPECT_EQ(Colour(x, 19), texels[20 * w + x]) << x;
  EXPECT_EQ(Colour(49, 19), texels[20 * w + 50]);
}

TEST_P(GraphicTextureTest, AMipChainIsMadeFromThePictureWhenItBringsOneLevel) {
  Start(K_D3DPTEXTURECAPS_POW2, 2048);
  OwnedImage picture;
  MakePicture(16, 8, &picture.image);
  // A mip setting of -1 on a picture with one level asks for a full chain: 16x8 down to 1x1 makes
  // five levels.
  const int g = Load(&picture.image, -1);
  ASSERT_GE(g, 0);
  K_IDirect3DTexture9* texture = TextureOf(g);
  ASSERT_EQ(5u, texture->GetLevelCount());
  const std::vector<std::vector<int>> sizes = {{16, 8}, {8, 4}, {4, 2}, {2, 1}, {1, 1}};
  std::vector<std::uint32_t> above = ReadLevel(texture, 0);
  int aboveW = 16;
  for (int level = 1; level < 5; ++level) {
    SCOPED_TRACE(level);
    EXPECT_EQ(sizes[level], LevelSize(texture, level));
    int w = 0;
    const std::vector<std::uint32_t> texels = ReadLevel(texture, level, &w);
    // Each texel is the mean of the 2x2 (or 2x1) texels above it, channel by channel, within one step.
    const int h = sizes[level][1];
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        // Only the 2x1 level has a single row, so the 1x1 level averages two texels instead of
        // four.
        const int rows = sizes[level - 1][1] > 1 ? 2 : 1;
        // Blue, green and red are checked; alpha is not.
        for (int shift : {0, 8, 16}) {
          int sum = 0;
          for (int dy = 0; dy < rows; ++dy)
            for (int dx = 0; dx < 2; ++dx) sum += above[(2 * y + dy) * aboveW + 2 * x + dx] >> shift & 0xFF;
          const int mean = sum / (2 * rows);
          EXPECT_NEAR(mean, static_cast<int>(texels[y * w + x] >> shift & 0xFF), 1) << x << "," << y;
        }
      }
    // The level just checked becomes the level above for the next pass.
    above = texels;
    aboveW = w;
  }
}

// A cube picture (six faces one after another) becomes a cube texture whose every face holds its own picture:
// locked in place in managed textures; on the extended profile the whole cube goes through one staging texture.
TEST_P(GraphicTextureTest, EveryFaceOfACubePictureReachesItsFaceOfTheTexture) {
  Start(K_D3DPTEXTURECAPS_POW2, 2048);
  constexpr int kSide = 16;
  // Each face shifts the pattern by 20 columns and 3 rows, so neighbouring faces hold different
  // texels at the same position.
  auto faceColour = [](int face, int x, int y) { return Colour(x + 20 * face, y + 3 * face); };
  OwnedImage cube;
  // Allocated six faces high, so the stacked faces can be written as one tall picture.
  ASSERT_EQ(0, CreateXRGB8BaseImage(kSide, kSide * 6, &cube.image));
  for (int face = 0; face < 6; ++face)
    for (int y = 0; y < kSide; ++y)
      for (int x = 0; x < kSide; ++x) {
        const std::uint32_t v = faceColour(face, x, y);
        std::memcpy(cube.image.Pixels + (face * kSide + y) * cube.image.Pitch + x * 4, &v, 4);
      }
  // The image is then described as one 16x16 face with CubeFlag 6, while the buffer still holds
  // the six faces one after another.
  cube.image.Height = kSide;
  cube.image.CubeFlag = 6;
  K_TestD3D9SetJournal(true);
  const int g = Load(&cube.image);
  const std::vector<std::string> journal = K_TestD3D9TakeJournal();
  K_TestD3D9SetJournal(false);
  ASSERT_GE(g, 0);
  GraphicImageStore* store = StoreOf(g);
  ASSERT_EQ(1, store->Params.CubeMap);
  ASSERT_EQ(1, store->TileCount);
  auto* texture = static_cast<K_IDirect3DCubeTexture9*>(store->Tiles[0].Texture);
  ASSERT_NE(nullptr, texture);
  K_D3DSURFACE_DESC desc{};
  ASSERT_EQ(K_D3D_OK, texture->GetLevelDesc(0, &desc));
  EXPECT_EQ(static_cast<K_UINT>(kSide), desc.Width);
  // The tile holds a surface for every face.
  for (int face = 0; face < 6; ++face) EXPECT_NE(nullptr, store->Tiles[0].Surfaces[face]) << face;
  int staged = 0;
  for (const std::string& e : journal) staged += e.rfind("UpdateTexture", 0) == 0 ? 1 : 0;
  if (Extended()) {
    EXPECT_EQ(K_D3DPOOL_DEFAULT, desc.Pool);
    EXPECT_EQ(1, staged);
    return;  // a default-pool cube cannot be locked to be read
  }
  EXPECT_EQ(0, staged);
  ASSERT_EQ(K_D3DPOOL_MANAGED, desc.Pool);
  const PixelFormatInfo* format = GetColorDataForD3DFormat(desc.Format);
  ASSERT_NE(nullptr, format);
  // Takes the bytes per texel from the texture's own format, so texels are read and unpacked at
  // whatever depth the device chose.
  const int bytes = format->BitsPerPixel / 8;
  for (int face = 0; face < 6; ++face) {
    SCOPED_TRACE(face);
    K_D3DLOCKED_RECT locked{};
    ASSERT_EQ(K_D3D_OK, texture->LockRect(static_cast<K_D3DCUBEMAP_FACES>(face), 0, &locked, nullptr,
                                          K_D3DLOCK_READONLY));
    int wrong = 0;
    for (int y = 0; y < kSide; ++y)
      for (int x = 0; x < kSide; ++x) {
        std::uint32_t v = 0;
        std::memcpy(&v, static_cast<const std::uint8_t*>(locked.pBits) + y * locked.Pitch + x * bytes, bytes);
        int r = 0, gr = 0, b = 0, a = 255;
        UnpackColorCode(format, v, &r, &gr, &b, &a);
        // Colour always has alpha 0xFF, so the unpacked alpha is left out and 0xFF is put in its
        // place.
        wrong += (0xFF000000u | r << 16 | gr << 8 | b) != faceColour(face, x, y);
      }
    texture->UnlockRect(static_cast<K_D3DCUBEMAP_FACES>(face), 0);
    EXPECT_EQ(0, wrong);
  }
}

TEST_P(GraphicTextureTest, BlockCompressedPicturesWithOddSidesArePassedThroughByBlockRows) {
  // There is no POW2 cap, so the 6x6 texture keeps its size.
  Start(0, 2048);
  // A 6x6 DXT1 picture: 2x2 blocks, each a different solid colour (colour 0 = colour 1, indices 0).
  const std::uint16_t colours[4] = {0xF800, 0x07E0, 0x001F, 0xFFFF};
  // Four 8-byte blocks, because a 6x6 picture rounds up to 2x2 blocks of 4x4 pixels.
  std::vector<std::uint8_t> blocks(4 * 8, 0);
  for (int i = 0; i < 4; ++i) {
    std::memcpy(&blocks[i * 8], &colours[i], 2);
    std::memcpy(&blocks[i * 8 + 2], &colours[i], 2);
  }
  BaseImage dxt{};
  dxt.Format.BlockFormat = 1;
  dxt.Width = dxt.Height = 6;
  dxt.Pixels = blocks.data();
  const int g = Load(&dxt);
  ASSERT_GE(g, 0);
  K_IDirect3DTexture9* texture = TextureOf(g);
  K_D3DSURFACE_DESC d{};
  texture->GetLevelDesc(0, &d);
  EXPECT_EQ(K_D3DFMT_DXT1, d.Format);
  EXPECT_EQ((std::vector<int>{6, 6}), LevelSize(texture));
  if (Extended()) {
    // Default-pool blocks are read back drawn: each 4x4 block in its colour, the odd edge blocks too.
    int w = 0;
    const std::vector<std::uint32_t> texels = ReadLevel(texture, 0, &w);
    ASSERT_EQ(36u, texels.size());
    const std::uint32_t expected[4] = {0xFFFF0000u, 0xFF00FF00u, 0xFF0000FFu, 0xFFFFFFFFu};
    for (int y = 0; y < 6; ++y)
      for (int x = 0; x < 6; ++x) EXPECT_EQ(expected[(y / 4) * 2 + x / 4], texels[y * w + x]) << x << "," << y;
    return;
  }
  K_D3DLOCKED_RECT locked{};
  ASSERT_EQ(K_D3D_OK, texture->LockRect(0, &locked, nullptr, K_D3DLOCK_READONLY));
  // Each block row is two 8-byte blocks, 16 bytes, compared against the texture row found at
  // locked.Pitch.
  for (int row = 0; row < 2; ++row)
    EXPECT_EQ(0, std::memcmp(static_cast<const std::uint8_t*>(locked.pBits) + row * locked.Pitch, &blocks[row * 16],
                             16))
        << row;
  texture->UnlockRect(0);
}

// A device that refuses a block format gives its pictures an uncompressed texture: they are decoded on the way
// in, every texel as the picture's blocks say (for DXT1 the 16-bit alpha-test format is refused too, so that the
// texture keeps every bit of the decoded colours). The blocks' end points all have the top bit of each channel
// set, so that no decoded pixel is the transparent colour black.
TEST_P(GraphicTextureTest, ABlockPictureOnADeviceRefusingItsFormatIsDecodedIntoItsTexture) {
  const K_D3DFORMAT formats[5] = {K_D3DFMT_DXT1, K_D3DFMT_DXT2, K_D3DFMT_DXT3, K_D3DFMT_DXT4, K_D3DFMT_DXT5};
  // For each block kind the device refuses that format, graphics start afresh, and the test layer
  // is reset at the end.
  for (int kind = 1; kind <= 5; ++kind) {
    SCOPED_TRACE(kind);
    K_TestD3D9RefuseFormat(formats[kind - 1], 0);
    if (kind == 1) K_TestD3D9RefuseFormat(K_D3DFMT_A1R5G5B5, 0);
    Start(0, 2048);
    // DXT1 blocks are 8 bytes; the others are 16, with the colour half last.
    const int blockBytes = kind == 1 ? 8 : 16;
    std::vector<std::uint8_t> blocks(16 * blockBytes);
    // A seeded linear congruential generator gives each kind its own repeatable blocks, taking the
    // top byte of each step.
    std::uint32_t seed = 0x2468ACEu + static_cast<std::uint32_t>(kind);
    auto next = [&seed] {
      seed = seed * 1664525u + 1013904223u;
      return static_cast<std::uint8_t>(seed >> 24);
    };
    for (int b = 0; b < 16; ++b) {
      std::uint8_t* block = &blocks[b * blockBytes];
      for (int i = 0; i < blockBytes; ++i) block[i] = next();
      std::uint8_t* colour = block + blockBytes - 8;
      // In little-endian order the ORs set 0x8410 in each 16-bit end point, which is the top bit
      // of red, green and blue in RGB565.
      colour[0] |= 0x10, colour[1] |= 0x84, colour[2] |= 0x10, colour[3] |= 0x84;
    }
    // In a block of exactly its size, so that a read past the picture shows.
    std::unique_ptr<std::uint8_t[]> data(new std::uint8_t[blocks.size()]);
    std::memcpy(data.get(), blocks.data(), blocks.size());
    // The picture as the DDS reader describes one.
    BaseImage dxt{};
    InitARGB8PixelFormat(&dxt.Format);
    dxt.Format.BlockFormat = static_cast<std::uint8_t>(kind);
    dxt.Format.BytesPerPixel = 4;
    // 4 bits per pixel for DXT1 (8 bytes per 16 pixels) and 8 for the others (16 bytes per 16
    // pixels).
    dxt.Format.BitsPerPixel = static_cast<std::uint8_t>(kind == 1 ? 4 : 8);
    // 16x16 is 4x4 blocks, which are the 16 blocks made above.
    dxt.Width = dxt.Height = 16;
    dxt.Pixels = data.get();
    // decoded starts as a copy of the descriptor. After DecompressBaseImage it is released on its
    // own, while data stays owned by the unique_ptr.
    BaseImage decoded = dxt;
    ASSERT_EQ(0, DecompressBaseImage(&decoded));
    const int g = Load(&dxt);
    ASSERT_GE(g, 0);
    K_D3DSURFACE_DESC d{};
    TextureOf(g)->GetLevelDesc(0, &d);
    // With the block format refused, the texture is uncompressed A8R8G8B8.
    EXPECT_EQ(K_D3DFMT_A8R8G8B8, d.Format);
    int w = 0;
    const std::vector<std::uint32_t> texels = ReadLevel(TextureOf(g), 0, &w);
    ASSERT_EQ(256u, texels.size());
    int wrong = 0;
    for (int y = 0; y < 16; ++y)
      for (int x = 0; x < 16; ++x) {
        std::uint32_t expected;
        std::memcpy(&expected, decoded.Pixels + y * decoded.Pitch + x * 4, 4);
        if (texels[y * w + x] != expected) ++wrong;
      }
    EXPECT_EQ(0, wrong);
    ReleaseBaseImage(&decoded);
    // Each kind shuts graphics down, must leave no device object, and resets the test layer; the
    // profile is then set again for the next start.
    EngineStatus.Initialised = 0;
    TerminateGraphics();
    EXPECT_EQ(0, K_TestD3D9GetLiveObjectCount());
    K_TestD3D9Reset();
    K_TestD3D9SetProfile(GetParam());
  }
}

TEST_P(GraphicTextureTest, APlainPictureCannotGoIntoABlockCompressedTexture) {
  Start(0, 2048);
  // One zeroed DXT1 block is the 4x4 picture's whole data.
  std::vector<std::uint8_t> blocks(8, 0);
  BaseImage dxt{};
  dxt.Format.BlockFormat = 1;
  dxt.Width = dxt.Height = 4;
  dxt.Pixels = blocks.data();
  const int g = Load(&dxt);
  ASSERT_GE(g, 0);
  OwnedImage plain;
  MakePicture(4, 4, &plain.image);
  const K_RECT rect = {0, 0, 4, 4};
  // The transfer returns 0 even though the plain picture cannot go into the block texture; the
  // refusal shows only in the log.
  EXPECT_EQ(0, TransferImageToGraphic(&plain.image, 0, g, nullptr, nullptr, nullptr, &rect, 0, 0, 0, nullptr, 0, 0,
                                      0, 0));
  // FirstMissing answers an empty string when every listed line is in the log.
  EXPECT_EQ("", FirstMissing({"DXTフォーマットのテクスチャに標準形式のイメージを転送することはできません\n"}));
}

TEST_P(GraphicTextureTest, TheTransparentColourBecomesAlphaZeroWhenAskedFor) {
  Start(0, 2048);
  GraphicCreateParams params;
  InitializeGraphicCreateParams(&params, 32, 0, 1);
  // Pixels of exactly this colour should come out with alpha 0.
  params.TransparentColor = 0x123456;
  const int g = CreateEmptyGraphic(&params, 4, 1, 0, 0, 0);
  ASSERT_GE(g, 0);
  OwnedImage picture;
  ASSERT_EQ(0, CreateXRGB8BaseImage(4, 1, &picture.image));
  const std::uint32_t pixels[4] = {0xFF123456u, 0xFF654321u, 0xFF123456u, 0xFF000000u};
  std::memcpy(picture.image.Pixels, pixels, sizeof pixels);
  ASSERT_EQ(0, TransferImageToWholeGraphic(nullptr, nullptr, nullptr, 0, &picture.image, nullptr, 0, 0, g, 1, 0));
  const std::vector<std::uint32_t> texels = ReadLevel(TextureOf(g), 0);
  // Texels 0 and 2 match the transparent colour and lose their alpha, while black (texel 3) stays
  // opaque, so only the set colour is keyed.
  EXPECT_EQ(0u, texels[0] >> 24);
  EXPECT_EQ(0xFF654321u, texels[1]);
  EXPECT_EQ(0u, texels[2] >> 24);
  EXPECT_EQ(0xFF000000u, texels[3]);
}

TEST_P(GraphicTextureTest, ADrawTargetStartsTransparentBlackAndTakesPictures) {
  Start(K_D3DPTEXTURECAPS_POW2, 2048);
  GraphicCreateParams params;
  InitializeRenderTargetCreateParams(&params, 32, 1);
  K_TestD3D9SetJournal(true);
  // Under POW2 the 100x100 target gets a 128x128 texture.
  const int g = CreateEmptyGraphic(&params, 100, 100, 0, 0, 0);
  ASSERT_GE(g, 0);
  int fills = 0;
  for (const std::string& e : K_TestD3D9TakeJournal()) fills += e.rfind("ColorFill", 0) == 0 ? 1 : 0;
  K_TestD3D9SetJournal(false);
  // Exactly one ColorFill clears the new target.
  EXPECT_EQ(1, fills);
  K_IDirect3DTexture9* texture = TextureOf(g);
  EXPECT_EQ((std::vector<int>{128, 128}), LevelSize(texture));
  // Every texel is 0, transparent black, including those outside the 100x100 area.
  for (std::uint32_t t : ReadLevel(texture, 0)) ASSERT_EQ(0u, t);
  OwnedImage picture;
  MakePicture(10, 10, &picture.image);
  const K_RECT rect = {0, 0, 10, 10};
  // The 10x10 picture goes to (5, 7): its (0, 0) lands on texel (5, 7) and its (9, 9) on texel
  // (14, 16).
  ASSERT_EQ(0, TransferImageToGraphic(&picture.image, 0, g, nullptr, nullptr, nullptr, &rect, 5, 7, 0, nullptr, 0, 0,
                                      0, 0));
  int w = 0;
  const std::vector<std::uint32_t> texels = ReadLevel(texture, 0, &w);
  EXPECT_EQ(Colour(0, 0), texels[7 * w + 5]);
  EXPECT_EQ(Colour(9, 9), texels[16 * w + 14]);
  // Texel (0, 0) lies outside the written area and stays 0.
  EXPECT_EQ(0u, texels[0]);
}

TEST_P(GraphicTextureTest, AQueuedLoadPostsItsDeviceCallsToTheMainThread) {
  Start(K_D3DPTEXTURECAPS_POW2, 2048);
  // Loads from here on are queued.
  EnableAsyncLoading(1);
  OwnedImage picture;
  MakePicture(40, 30, &picture.image);
  GraphicLoadParams params;
  InitializeGraphicLoadParams(&params);
  const int g = LoadGraphicFromBaseImage(&params, 0, -1, &picture.image, nullptr, 0, 0, 1, 0);
  ASSERT_GE(g, 0);
  while (GetQueuedAsyncLoadCount() > 0) ServiceMainThreadRequests();
  // Loads go back to running at once after the queue has emptied.
  EnableAsyncLoading(0);
  int w = 0;
  const std::vector<std::uint32_t> texels = ReadLevel(TextureOf(g), 0, &w);
  // Under POW2, 40x30 rounds up to 64x32.
  EXPECT_EQ((std::vector<int>{64, 32}), LevelSize(TextureOf(g)));
  for (int y = 0; y < 30; ++y)
    for (int x = 0; x < 40; ++x) ASSERT_EQ(Colour(x, y), texels[y * w + x]) << x << "," << y;
}

TEST_P(GraphicTextureTest, DeletingGraphicsReleasesTheirTexturesAndAFailedTextureFailsTheGraphic) {
  Start(K_D3DPTEXTURECAPS_POW2, 2048);
  // Start-up's own transfers (the in-place filter test with shaders, the default font's cache texture) leave
  // pooled objects.
  ReleaseStagingPools();
  // Takes the baseline after the pooled staging objects are released.
  const int before = K_TestD3D9GetLiveObjectCount();
  OwnedImage picture;
  MakePicture(40, 30, &picture.image);
  const int g = Load(&picture.image);
  ASSERT_GE(g, 0);
  EXPECT_LT(before, K_TestD3D9GetLiveObjectCount());
  // Deleting the graphic and releasing the pools brings the count back to the baseline.
  ASSERT_EQ(0, DeleteGraphic(g));
  ReleaseStagingPools();
  EXPECT_EQ(before, K_TestD3D9GetLiveObjectCount());
  // Makes the next CreateTexture call fail with out of video memory.
  K_TestD3D9FailCall("CreateTexture", 1, K_D3DERR_OUTOFVIDEOMEMORY);
  EXPECT_EQ(-1, Load(&picture.image));
  EXPECT_EQ("", FirstMissing({"テクスチャの作成に失敗しました\n"}));
  // The failed load leaves no device object behind.
  EXPECT_EQ(before, K_TestD3D9GetLiveObjectCount());
}

// Names the three instances fixed, shaders and ex after their profiles.
INSTANTIATE_TEST_SUITE_P(Profiles, GraphicTextureTest,
                         ::testing::Values(K_D3D9Profile::Fixed, K_D3D9Profile::Shaders, K_D3D9Profile::Ex),
                         [](const ::testing::TestParamInfo<K_D3D9Profile>& info) {
                           return info.param == K_D3D9Profile::Fixed     ? std::string("fixed")
                                  : info.param == K_D3D9Profile::Shaders ? std::string("shaders")
                                                                         : std::string("ex");
                         });

}  // namespace
