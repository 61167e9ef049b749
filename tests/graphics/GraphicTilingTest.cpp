// Texture tiling, the tile grid, draw pieces, the texture-format choice and the creation-parameter bytes.
#include <vector>

#include "GraphicsFixture.h"

namespace {

struct SplitCase {
  const char* name;
  int length, maxSize, powerOfTwoOnly, drawTarget;
  std::vector<int> expected;  // empty: refused
};

// Each case sets the device limit to its maxSize and runs one split. A drawTarget case passes 0 as
// the last argument and every other case passes 1, so "draw target" rounds 100 up to 128 even with
// powerOfTwoOnly off.
TEST(GraphicTilingTest, SplitFollowsItsRulesLiterally) {
  const SplitCase cases[] = {
      {"fits, any size", 640, 2048, 0, 0, {640}},
      {"fits, powers of two", 640, 2048, 1, 0, {1024}},
      {"exact power of two", 256, 1024, 1, 0, {256}},
      {"draw target is never any size", 100, 2048, 0, 1, {128}},
      {"1000 under 256", 1000, 256, 1, 0, {256, 256, 256, 256}},
      // Not the next power of two: the tail is cut into ever smaller tiles.
      {"300 under 256", 300, 256, 1, 0, {256, 32, 8, 4}},
      {"768 under 512", 768, 512, 1, 0, {512, 256}},
      {"length 1", 1, 256, 1, 0, {1}},
      {"length 0", 0, 256, 1, 1, {1}},
      {"too many tiles", 40, 1, 1, 0, {}},
      {"32 tiles still fit", 32, 1, 1, 0, std::vector<int>(32, 1)},
  };
  for (const SplitCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The case's maxSize fills the first two limit values and its flag the third. The last two
    // stay 0, so square-only cutting (tested further down) is off here.
    GraphicLimits = GraphicDeviceLimits{c.maxSize, c.maxSize, c.powerOfTwoOnly, 0, 0};
    int out[kMaxTilesPerSide + 1];
    // A second argument of 0 leaves the size cap to the device limit; the next test shows a
    // nonzero value taking its place.
    int n = SplitIntoTextureTiles(c.length, 0, out, c.drawTarget ? 0 : 1);
    if (c.expected.empty()) {
      EXPECT_EQ(-1, n);
      continue;
    }
    // The count is checked before the contents, so a wrong count stops the test before it compares
    // tiles that were never written.
    ASSERT_EQ(static_cast<int>(c.expected.size()), n);
    EXPECT_EQ(c.expected, std::vector<int>(out, out + n));
  }
  // GraphicLimits is global, so it is cleared here and later tests do not inherit the last case's
  // limit.
  GraphicLimits = GraphicDeviceLimits{};
}

TEST(GraphicTilingTest, OverrideAndZeroDeviceLimit) {
  GraphicLimits = GraphicDeviceLimits{0, 0, 1, 0, 0};  // a reported 0 counts as 256
  int out[kMaxTilesPerSide];
  // 512 under the substituted 256 splits into two tiles of 256.
  ASSERT_EQ(2, SplitIntoTextureTiles(512, 0, out, 1));
  EXPECT_EQ(256, out[0]);
  // An override of 1024 replaces the limit of 256, so 512 fits in one tile, already a power of
  // two.
  ASSERT_EQ(1, SplitIntoTextureTiles(512, 1024, out, 1));
  EXPECT_EQ(512, out[0]);
  GraphicLimits = GraphicDeviceLimits{};
}

TEST(GraphicTilingTest, GridRowsColumnsAndSquareCut) {
  TextureCreateParams p{};
  GraphicTextureTile tiles[kMaxTilesPerGrid];
  GraphicLimits = GraphicDeviceLimits{256, 256, 1, 0, 0};
  // Tiles run row by row. 1000 wide gives four columns of 256 and 300 high gives rows of 256, 32,
  // 8 and 4, so tiles[1] is the second column and tiles[4] starts the second row.
  ASSERT_EQ(4 * 4, BuildTextureTileGrid(&p, 0, 1000, 300, tiles));  // rows 256, 32, 8, 4
  EXPECT_EQ(256, tiles[1].X);
  EXPECT_EQ(0, tiles[1].Y);
  EXPECT_EQ(256, tiles[4].Y);  // second row
  EXPECT_EQ(32, tiles[4].TextureHeight);
  // The last column starts at 3 x 256 = 768, so only 232 of its width is used.
  EXPECT_EQ(1000 - 768, tiles[3].UsedWidth);
  EXPECT_EQ(32, tiles[4].UsedHeight);
  // tiles[12] opens the fourth row at 256 + 32 + 8 = 296, leaving 4 used rows.
  EXPECT_EQ(300 - 296, tiles[12].UsedHeight);

  // Square-only: a 64x16 texture becomes four 16x16 tiles side by side, the extra ones after the grid.
  GraphicLimits = GraphicDeviceLimits{2048, 2048, 1, 0, 1};
  // Each tile takes the short side, 16. So 64 / 16 = 4 tiles sit at X 0, 16, 32 and 48.
  ASSERT_EQ(4, BuildTextureTileGrid(&p, 0, 64, 16, tiles));
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(16 * i, tiles[i].X);
    EXPECT_EQ(16, tiles[i].TextureWidth);
    EXPECT_EQ(16, tiles[i].TextureHeight);
    EXPECT_EQ(16, tiles[i].UsedWidth);
  }
  // A tall one stacks downwards.
  ASSERT_EQ(2, BuildTextureTileGrid(&p, 0, 8, 16, tiles));
  EXPECT_EQ(8, tiles[1].Y);

  // 20 x 20 tiles is beyond the store's 256.
  GraphicLimits = GraphicDeviceLimits{2, 2, 1, 0, 0};
  // A limit of 2 cuts 40 into 20 tiles per side. 20 x 20 = 400 is too many, so the grid is
  // refused.
  EXPECT_EQ(-1, BuildTextureTileGrid(&p, 0, 40, 40, tiles));
  GraphicLimits = GraphicDeviceLimits{};
}

// The fixture supplies the handle type, the screen and a block-leak check, so any store these
// tests attach must be freed again by DeleteGraphic.
class GraphicDrawPieceTest : public GraphicsFixture {
 protected:
  // A hardware store of w x h cut by the given device limit, attached to a fresh graphic showing (x, y, gw, gh).
  int MakeTiledGraphic(int limit, int w, int h, int x, int y, int gw, int gh) {
    GraphicLimits = GraphicDeviceLimits{limit, limit, 1, 0, 0};
    TextureCreateParams p{};
    p.Hardware = 1;
    GraphicTextureTile tiles[kMaxTilesPerGrid];
    int count = BuildTextureTileGrid(&p, 0, w, h, tiles);
    // A refused grid returns before any handle or store exists, so a failed call leaves nothing to
    // delete.
    if (count <= 0) return -1;
    int handle = AddGraphicHandle();
    GraphicImageStore* store = AllocateGraphicImageStore(count);
    // The store gets the grid's tiles, size and params. The record then points at the store and
    // shows the window (x, y, gw, gh) taken from it.
    std::memcpy(store->Tiles, tiles, sizeof(GraphicTextureTile) * count);
    store->Params = p;
    store->Width = w;
    store->Height = h;
    GraphicHandleRecord* r = LookUpGraphicHandle(handle, 0);
    r->Store = store;
    r->StoreX = x;
    r->StoreY = y;
    r->Width = gw;
    r->Height = gh;
    return handle;
  }
};

TEST_F(GraphicDrawPieceTest, PiecesOfATwoByTwoGrid) {
  // A 512 x 512 store under 256 is a 2 x 2 grid. The window at (200, 220), 100 x 60, crosses both
  // tile edges at 256. The top-left piece is therefore 256 - 200 = 56 wide and 256 - 220 = 36
  // high, and the bottom-right one is 44 x 24 from source 0.
  int h = MakeTiledGraphic(256, 512, 512, 200, 220, 100, 60);
  ASSERT_EQ(0, BuildGraphicDrawPieces(h, 0));
  GraphicHandleRecord* r = LookUpGraphicHandle(h, 0);
  ASSERT_EQ(4, r->DrawPieceCount);
  const GraphicDrawPiece& tl = r->Pieces[0];
  EXPECT_EQ(0, tl.DestX);
  EXPECT_EQ(200, tl.SourceX);
  EXPECT_EQ(56, tl.Width);
  EXPECT_EQ(36, tl.Height);
  const GraphicDrawPiece& br = r->Pieces[3];
  EXPECT_EQ(56, br.DestX);
  EXPECT_EQ(36, br.DestY);
  EXPECT_EQ(0, br.SourceX);
  EXPECT_EQ(44, br.Width);
  EXPECT_EQ(24, br.Height);
  // U is measured against the tile's width of 256. It runs from 200/256 to the tile's right edge,
  // and the last piece ends at 44/256, where X and Y reach the window's 100 x 60 corner.
  EXPECT_FLOAT_EQ(200.0f / 256, tl.Corners[0].U);
  EXPECT_FLOAT_EQ(1.0f, tl.Corners[1].U);
  EXPECT_FLOAT_EQ(44.0f / 256, br.Corners[3].U);
  EXPECT_FLOAT_EQ(100.0f, br.Corners[3].X);
  EXPECT_FLOAT_EQ(60.0f, br.Corners[3].Y);
  // Corners on or above the bottom-left to top-right diagonal carry 1.
  EXPECT_EQ((std::vector<int>{1, 1, 1, 0}), std::vector<int>(tl.CornerFlags, tl.CornerFlags + 4));
  EXPECT_EQ((std::vector<int>{0, 0, 0, 0}), std::vector<int>(br.CornerFlags, br.CornerFlags + 4));
  EXPECT_EQ(r->Store->Tiles + 3, br.Tile);

  // A 20 x 20 window at (10, 10) lies inside the first tile, so it yields one piece.
  int inside = MakeTiledGraphic(256, 512, 512, 10, 10, 20, 20);
  ASSERT_EQ(0, BuildGraphicDrawPieces(inside, 0));
  EXPECT_EQ(1, LookUpGraphicHandle(inside, 0)->DrawPieceCount);
  DeleteGraphic(h, 0);
  DeleteGraphic(inside, 0);
}

TEST_F(GraphicDrawPieceTest, MoreThanFourPiecesEnlargeTheRecordUnderTheSameHandle) {
  // A limit of 4 cuts 12 into three tiles per side, giving nine pieces.
  int h = MakeTiledGraphic(4, 12, 12, 0, 0, 12, 12);  // a 3x3 grid
  ASSERT_GT(h, 0);
  ASSERT_EQ(0, BuildGraphicDrawPieces(h, 0));
  GraphicHandleRecord* r = LookUpGraphicHandle(h, 0);
  ASSERT_NE(nullptr, r);
  ASSERT_EQ(9, r->DrawPieceCount);
  // Nine pieces exceed the record's inline room. The record is grown, yet the handle still
  // resolves and stays valid.
  EXPECT_GE(r->Header.RecordSize, GraphicRecordSize(9));
  for (int i = 0; i < 9; ++i) {
    SCOPED_TRACE(i);
    // Pieces follow the tiles row by row, each 4 pixels from the last.
    EXPECT_EQ((i % 3) * 4, r->Pieces[i].DestX);
    EXPECT_EQ((i / 3) * 4, r->Pieces[i].DestY);
    EXPECT_EQ(r->Store->Tiles + i, r->Pieces[i].Tile);
  }
  EXPECT_EQ(1, IsGraphicHandleValid(h));
  // A graphic that touches no tile has no pieces.
  r->StoreX = 100;
  EXPECT_EQ(-1, BuildGraphicDrawPieces(h, 0));
  DeleteGraphic(h, 0);
}

struct FormatCase {
  const char* name;
  GraphicCreateParams params;
  int alpha, blockKind, expected;
};

TEST_F(GraphicDrawPieceTest, TextureFormatChoice) {
  // Hardware rendering on a 16-bit screen is the base every case below changes.
  Screen.HardwareRendering = 1;
  Screen.ColorBitDepth = 16;
  GraphicCreateParams plain{}, dt{}, dtAlpha{}, fp{}, one{}, two{}, wide{}, blend{};
  InitializeGraphicCreateParams(&plain, 0, 0, 0);
  InitializeRenderTargetCreateParams(&dt, 32, 0);
  InitializeRenderTargetCreateParams(&dtAlpha, 32, 1);
  // Each variant copies a draw-target or plain base and changes one or two fields, so each case
  // isolates one input.
  fp = dt;
  fp.DrawTargetFloat = 1;
  fp.ChannelBitDepth = 16;
  one = dt;
  one.ChannelKind = 1;
  one.ChannelBitDepth = 8;
  two = fp;
  two.ChannelKind = 2;
  two.ChannelBitDepth = 32;
  wide = dt;
  wide.ChannelBitDepth = 16;
  blend = plain;
  blend.BlendGraphic = 1;
  GraphicCreateParams keyed = plain;
  keyed.AlphaTest = 1;
  GraphicCreateParams deep = keyed;
  deep.ColorBitDepth = 32;
  const FormatCase cases[] = {
      {"16-bit screen, no alpha", plain, 0, 0, 0},
      {"alpha channel picks 32 bits", plain, 1, 0, 3},
      {"alpha test", keyed, 0, 0, 4},
      {"alpha test 32", deep, 0, 0, 5},
      {"DXT3", plain, 0, 3, 8},
      {"draw target", dt, 0, 0, 12},
      {"draw target with alpha", dtAlpha, 0, 0, 13},
      {"float draw target", fp, 0, 0, 15},
      {"one channel", one, 0, 0, 17},
      {"two float channels of 32", two, 0, 0, 24},
      {"16-bit integer channels", wide, 0, 0, 14},
      {"blend graphic", blend, 0, 0, 3},
  };
  for (const FormatCase& c : cases) {
    SCOPED_TRACE(c.name);
    TextureCreateParams out;
    // The same 64 x 64 size is used for every case. Only alpha and the block kind vary, and the
    // mip argument of -1 takes the setting from the params.
    ASSERT_EQ(0, FillTextureCreateParams(&c.params, &out, 64, 64, c.alpha, 0, c.blockKind, -1));
    EXPECT_EQ(c.expected, ChooseTextureFormat(&out));
  }
  Screen.HardwareRendering = 0;
}

TEST_F(GraphicDrawPieceTest, CreationBytesMipLevelsAndSoftwareMode) {
  GraphicCreateParams cp;
  InitializeGraphicCreateParams(&cp, 0, 0, 1);
  TextureCreateParams out;
  struct MipCase {
    int setting, argument, expected;
  } mips[] = {{1, -1, 1}, {0, -1, 1}, {3, -1, 3}, {-1, -1, 8}, {-1, 2, 2}};
  Screen.HardwareRendering = 1;
  for (const MipCase& m : mips) {
    SCOPED_TRACE(m.setting);
    cp.MipSetting = m.setting;
    FillTextureCreateParams(&cp, &out, 128, 100, 0, 0, 0, m.argument);  // 128x100 halves 7 times
    EXPECT_EQ(m.expected, out.MipLevels);
  }
  // A draw target has one level, no managed pool and no alpha test.
  InitializeRenderTargetCreateParams(&cp, 32, 1);
  cp.MipSetting = -1;
  cp.ManagedPool = 1;
  FillTextureCreateParams(&cp, &out, 128, 128, 0, 0, 0, -1);
  EXPECT_EQ(1, out.MipLevels);
  EXPECT_EQ(0, out.ManagedPool);
  EXPECT_EQ(1, out.AlphaChannel);
  EXPECT_EQ(1, out.DrawTarget);

  // In software mode compression, mip levels and the alpha test are cleared, and the depth follows
  // the fixture's 32-bit screen.
  Screen.HardwareRendering = 0;
  InitializeGraphicCreateParams(&cp, 0, 0, 1);
  FillTextureCreateParams(&cp, &out, 16, 16, 1, 1, 3, -1);
  EXPECT_EQ(1, out.Software);
  EXPECT_EQ(0, out.Hardware);
  EXPECT_EQ(32, out.ColorBitDepth);  // the screen's depth
  EXPECT_EQ(1, out.Palette);
  EXPECT_EQ(1, out.DrawTarget);
  EXPECT_EQ(0, out.BlockCompression);
  EXPECT_EQ(0, out.MipLevels);
  EXPECT_EQ(0, out.AlphaTest);
}

TEST(GraphicFormatDataTest, FormatsOfIndicesAndParams) {
  // Indices outside the table, such as 25 and -1, yield null rather than a format.
  EXPECT_EQ(nullptr, GetColorDataForTextureFormat(25));
  EXPECT_EQ(nullptr, GetColorDataForTextureFormat(-1));
  const PixelFormatInfo* f = GetColorDataForTextureFormat(2);
  ASSERT_NE(nullptr, f);
  EXPECT_EQ(0xF000u, f->AlphaMask);
  EXPECT_EQ(16, f->BitsPerPixel);
  EXPECT_EQ(0xF800u, GetColorDataForTextureFormat(0)->RedMask);
  EXPECT_EQ(0x8000u, GetColorDataForTextureFormat(4)->AlphaMask);
  // Each flag combination must resolve to the same table entry its format index names.
  EXPECT_EQ(GetColorDataForTextureFormat(3), GetColorDataForTextureParams(1, 0, 1, 0));
  EXPECT_EQ(GetColorDataForTextureFormat(4), GetColorDataForTextureParams(0, 1, 0, 0));
  EXPECT_EQ(GetColorDataForTextureFormat(12), GetColorDataForTextureParams(0, 0, 1, 1));
}

}  // namespace
