// Texture glyph caches on the scripted GDI: the texels each font type writes into the CPU copy of its cache
// texture (straight and premultiplied, 16 and 64 levels, the two layers of an edge font). Graphics reports
// Direct3D rendering without a device, so the cache texture itself cannot be made and only its copy is filled.
#include <array>

#include "FontFixture.h"

namespace {

GlyphCharRecord Char(unsigned char first) { return GlyphCharRecord{{first, 0, 0}}; }

// The texel of glyph pixel (x, y) of a slot: one pixel in from the cell's corner; layer 1 is the edge layer.
std::uint32_t Texel(const FontHandleRecord* f, const GlyphCacheSlot* s, int x, int y, int layer = 0) {
  const int column = s->CellIndex / f->CellsPerColumn, row = s->CellIndex % f->CellsPerColumn;
  const int px = column * f->CellWidth + 1 + x + layer * f->CacheWidth, py = row * f->CellWidth + 1 + y;
  const BaseImage& image = f->CacheImage;
  std::uint32_t v = 0;
  std::memcpy(&v, image.Pixels + py * image.Pitch + px * image.Format.BytesPerPixel, image.Format.BytesPerPixel);
  return v;
}

class TextureCache : public FontFixture {
 protected:
  void SetUp() override {
    FontFixture::SetUp();
    Screen.HardwareRendering = 1;
    // A 3 x 2 glyph: levels 16, 8, 0 in the first row, 0, 16, 4 in the second; its top on the line's top.
    levels_ = {{{16, 8, 0}, {0, 16, 4}}};
    Gdi.AscentPercent = 100;
    Gdi.Glyphs['A'] = ScriptedGlyph{3, 2, 0, 16, 5, [this](int x, int y) { return levels_[y][x]; }};
  }
  void TearDown() override {
    Screen.HardwareRendering = 0;
    FontFixture::TearDown();
  }

  int MakeTextureFont(int type, int edge, int premultiplied, int force16) {
    FontCreateParams params{};
    params.CacheCellClearColor = premultiplied;
    params.Force16BitCacheTexture = force16;
    const int h = CreateFontHandleWithParams(&params, nullptr, 16, -1, type, -1, edge, 0, -1, 0);
    EXPECT_GT(h, 0);
    EXPECT_EQ(1, Record(h)->UsesTextureCache);
    return h;
  }

  std::array<std::array<int, 3>, 2> levels_{};
};

struct TexelCase {
  const char* Name;
  int Type, Premultiplied, Force16;
  std::uint32_t Expected[2][3];
};

TEST_F(TextureCache, EachCacheKindWritesItsTexels) {
  const TexelCase cases[] = {
      // A1R5G5B5: ink is white and opaque; the rest keeps the cleared value.
      {"1-bit straight", 0, 0, 0, {{0xFFFF, 0xFFFF, 0x7FFF}, {0x7FFF, 0xFFFF, 0xFFFF}}},
      {"1-bit premultiplied", 0, 1, 0, {{0xFFFF, 0xFFFF, 0}, {0, 0xFFFF, 0xFFFF}}},
      // A4R4G4B4 with 16 levels: straight alpha is the level minus 1, premultiplied every nibble holds the level.
      {"16 levels straight", 2, 0, 1, {{0xFFFF, 0x7FFF, 0x0FFF}, {0x0FFF, 0xFFFF, 0x3FFF}}},
      {"16 levels premultiplied", 2, 1, 1, {{0xFFFF, 0x8888, 0}, {0, 0xFFFF, 0x4444}}},
      // A8R8G8B8 with 64 levels (the scripted levels times 4).
      {"64 levels straight", 2, 0, 0, {{0xFCFFFFFF, 0x7CFFFFFF, 0x00FFFFFF}, {0x00FFFFFF, 0xFCFFFFFF, 0x3CFFFFFF}}},
      {"64 levels premultiplied", 2, 1, 0, {{0xFFFFFFFF, 0x80808080, 0}, {0, 0xFFFFFFFF, 0x40404040}}},
  };
  for (const TexelCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const int h = MakeTextureFont(c.Type, -1, c.Premultiplied, c.Force16);
    FontHandleRecord* f = Record(h);
    const GlyphCharRecord a = Char('A');
    const GlyphCacheSlot* s = FillGlyphCache(h, 1, &a);
    ASSERT_NE(nullptr, s);
    EXPECT_EQ(3, s->Width);
    EXPECT_EQ(2, s->Height);
    for (int y = 0; y < 2; ++y)
      for (int x = 0; x < 3; ++x) EXPECT_EQ(c.Expected[y][x], Texel(f, s, x, y)) << x << "," << y;
    DeleteHandle(h);
  }
}

TEST_F(TextureCache, AStraightSixteenLevelCacheGivesLevelOneNoAlphaAndPremultipliedAlphaOne) {
  levels_ = {{{1, 16, 0}, {0, 0, 0}}};
  const int straight = MakeTextureFont(2, -1, 0, 1);
  const GlyphCharRecord a = Char('A');
  const GlyphCacheSlot* s = FillGlyphCache(straight, 1, &a);
  ASSERT_NE(nullptr, s);
  EXPECT_EQ(0u, Texel(Record(straight), s, 0, 0) >> 12);
  EXPECT_EQ(0xFu, Texel(Record(straight), s, 1, 0) >> 12);
  DeleteHandle(straight);
  const int premultiplied = MakeTextureFont(2, -1, 1, 1);
  s = FillGlyphCache(premultiplied, 1, &a);
  ASSERT_NE(nullptr, s);
  EXPECT_EQ(1u, Texel(Record(premultiplied), s, 0, 0) >> 12);
}

TEST_F(TextureCache, AnEdgeFontWritesItsOutlineIntoTheEdgeLayer) {
  // One ink pixel: the body layer holds it, the edge layer its eight neighbours (a texture cache's size-1 shape).
  levels_ = {{{16, 0, 0}, {0, 0, 0}}};
  const int h = MakeTextureFont(1, 1, 0, 0);
  FontHandleRecord* f = Record(h);
  ASSERT_EQ(1, f->FontType);
  const GlyphCharRecord a = Char('A');
  const GlyphCacheSlot* s = FillGlyphCache(h, 1, &a);
  ASSERT_NE(nullptr, s);
  EXPECT_EQ(5, s->Width);
  EXPECT_EQ(4, s->Height);
  const char* body[3] = {"...", ".#.", "..."};
  const char* edge[3] = {"###", "#.#", "###"};
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 3; ++x) {
      SCOPED_TRACE(std::to_string(x) + "," + std::to_string(y));
      // Straight A1R5G5B5: opaque white where the layer has ink, transparent white elsewhere.
      EXPECT_EQ(body[y][x] == '#' ? 0xFFFFu : 0x7FFFu, Texel(f, s, x, y, 0));
      EXPECT_EQ(edge[y][x] == '#' ? 0xFFFFu : 0x7FFFu, Texel(f, s, x, y, 1));
    }
  DeleteHandle(h);
}

TEST_F(TextureCache, AGlyphLargerThanItsCellStaysInsideTheCellAndItsMargin) {
  // Far wider and taller than any cell: it is cut one pixel short of the next cell.
  Gdi.Glyphs['W'] = ScriptedGlyph{200, 200, 0, 16, 200, nullptr};
  const int h = MakeTextureFont(0, -1, 0, 0);
  FontHandleRecord* f = Record(h);
  const GlyphCharRecord w = Char('W');
  const GlyphCacheSlot* s = FillGlyphCache(h, 1, &w);
  ASSERT_NE(nullptr, s);
  EXPECT_EQ(f->CellWidth - 1, s->Width);
  EXPECT_EQ(f->CellWidth - 1, s->Height);
  DeleteHandle(h);
}

}  // namespace
