// The glyph cache on the scripted GDI: slot replacement, glyph metrics, the cell formats of every font type, and
// glyphs that do not fit their cell or their GDI buffer.
#include <cstring>
#include <vector>

#include "FontFixture.h"

namespace {

// Builds a character record from a lead byte and an optional trail byte, with the third byte zero.
// The tests below find a double-byte character's code-table entry at first + 256 × second.
GlyphCharRecord Char(unsigned char first, unsigned char second = 0) { return GlyphCharRecord{{first, second, 0}}; }

// The memory-cache byte of a glyph pixel (one byte a pixel formats).
int CellByte(const FontHandleRecord* f, const GlyphCacheSlot* s, int x, int y) {
  // Cells are stacked down the memory cache, each CellWidth rows tall, so a slot's row is its cell
  // index times CellWidth plus y. With CellIndex 2, CellWidth 20 and y 3 that is row 43, read x
  // bytes into the row.
  return f->MemCachePixels[(s->CellIndex * f->CellWidth + y) * f->MemCachePitch + x];
}

// The 1-bit form of the same addressing puts eight pixels in a byte with the leftmost in the top
// bit, so x 9 reads bit 6 of the row's second byte.
int CellBit(const FontHandleRecord* f, const GlyphCacheSlot* s, int x, int y) {
  const std::uint8_t byte = f->MemCachePixels[(s->CellIndex * f->CellWidth + y) * f->MemCachePitch + x / 8];
  return (byte >> (7 - x % 8)) & 1;
}

}  // namespace

using GlyphCache = FontFixture;

// An Expected of -1 stands for the default capacity: 0x50000 bytes divided by the square cell's
// area. A request of 5000 is expected back as 2024 slots, and a 200-pixel font with the default
// gets 20.
TEST_F(GlyphCache, NewFontIsEmptyAndSizedFromItsCell) {
  struct Case {
    int CacheCount, Size;
    int Expected;  // slots
  } cases[] = {{0, 16, -1}, {100, 16, 100}, {5000, 16, 2024}, {0, 200, 20}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "count " << c.CacheCount << " size " << c.Size);
    const int h = MakeFont(c.Size, 0, -1, c.CacheCount);
    ASSERT_GT(h, 0);
    FontHandleRecord* f = Record(h);
    const int expected = c.Expected != -1 ? c.Expected : 0x50000 / (f->CellWidth * f->CellWidth);
    EXPECT_EQ(expected, f->SlotCount);
    EXPECT_EQ(0, f->NextSlot);
    EXPECT_EQ(f->SlotCount * f->CellWidth, f->CacheHeight);
    EXPECT_EQ((f->CellWidth + 7) / 8, f->MemCachePitch);
    // The record one past the last slot is expected to hold cell index -1.
    EXPECT_EQ(-1, f->Slots[f->SlotCount].CellIndex);
    // A single-byte code, a double-byte code and the table's last entry must all start uncached.
    for (int code : {0, int{'A'}, 0x82 + 256 * 0xA0, 65535}) EXPECT_EQ(0, f->CodeTable[code].Cached);
    DeleteHandle(h);
  }
}

// Twenty slots are filled in turn by 25 characters. 'a' to 't' take slots 0 to 19, then 'u' to 'y'
// reuse slots 0 to 4 and evict 'a' to 'e'. That leaves NextSlot at 25 mod 20 = 5 and 'u' (index
// 20) in slot 0.
TEST_F(GlyphCache, ARequestLargerThanTheCacheEvictsItsOwnFirstCharacters) {
  const int h = MakeFont(16, 0, -1, 20);
  FontHandleRecord* f = Record(h);
  GlyphCharRecord chars[25];
  for (int i = 0; i < 25; ++i) chars[i] = Char(static_cast<unsigned char>('a' + i));
  ASSERT_NE(nullptr, FillGlyphCache(h, 25, chars));
  EXPECT_EQ(5, f->NextSlot);
  for (int i = 0; i < 25; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(i < 5 ? 0 : 1, f->CodeTable['a' + i].Cached);
  }
  EXPECT_EQ(&f->Slots[0], f->CodeTable['a' + 20].Slot);
}

TEST_F(GlyphCache, AClearForgetsEveryCachedCharacterAndASecondClearFindsNothingLeft) {
  // Characters cached (a single-byte one and a double-byte one far into the table), cleared, cached again and
  // cleared twice: after each clear the whole code table is zero, slots free and in order.
  const int h = MakeFont(16, 0, -1, 20);
  FontHandleRecord* f = Record(h);
  const GlyphCharRecord chars[2] = {Char('A'), Char(0x82, 0xA0)};
  // A table of kGlyphCodeCount zeroed entries, compared byte for byte with the font's whole code
  // table.
  const std::vector<GlyphCodeEntry> zero(kGlyphCodeCount, GlyphCodeEntry{});
  auto tableIsZero = [&] { return std::memcmp(zero.data(), f->CodeTable, sizeof f->CodeTable) == 0; };
  ASSERT_TRUE(tableIsZero()) << "a new font's table";
  // The second round shows that a cleared cache fills and clears again like a new one.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_NE(nullptr, FillGlyphCache(h, 2, chars));
    EXPECT_EQ(1, f->CodeTable['A'].Cached);
    EXPECT_EQ(1, f->CodeTable[0x82 + 256 * 0xA0].Cached);
    EXPECT_EQ(0, ClearGlyphCache(h, 0));
    EXPECT_TRUE(tableIsZero());
    EXPECT_EQ(0, f->NextSlot);
    // Clearing hands the cells back in order, slot i on cell i, with the next fill starting at
    // slot 0.
    for (int i = 0; i < f->SlotCount; ++i) {
      EXPECT_EQ(0, f->Slots[i].InUse);
      EXPECT_EQ(i, f->Slots[i].CellIndex);
    }
    EXPECT_EQ(0, ClearGlyphCache(h, 0));
    EXPECT_TRUE(tableIsZero());
  }
}

// 'A' cached twice takes slots 0 and 1. The 19 others take slots 2 to 19, and the last of them
// wraps onto slot 0. 'A' stays cached because its entry points at slot 1, not at the evicted copy
// in slot 0.
TEST_F(GlyphCache, EvictingAnOlderCopyKeepsTheNewerEntry) {
  const int h = MakeFont(16, 0, -1, 20);
  FontHandleRecord* f = Record(h);
  const GlyphCharRecord a = Char('A');
  FillGlyphCache(h, 1, &a);  // slot 0
  FillGlyphCache(h, 1, &a);  // slot 1: the entry now points here
  GlyphCharRecord others[19];
  for (int i = 0; i < 19; ++i) others[i] = Char(static_cast<unsigned char>('a' + i));
  FillGlyphCache(h, 19, others);  // the last one takes slot 0 again
  EXPECT_EQ(1, f->CodeTable['A'].Cached);
  EXPECT_EQ(&f->Slots[1], f->CodeTable['A'].Slot);
}

// 'A' takes slot 0 and the refused 'B' gets no slot: NextSlot stays at 1, slot 1 is not in use and
// the outline failure is logged.
TEST_F(GlyphCache, ARefusedCharacterStaysUncachedAndLeavesItsSlotFree) {
  const int h = MakeFont(16, 0, -1, 20);
  FontHandleRecord* f = Record(h);
  Gdi.RefusedCodes = {'B'};
  const GlyphCharRecord chars[] = {Char('A'), Char('B')};
  EXPECT_EQ(nullptr, FillGlyphCache(h, 2, chars)) << "the last record was refused";
  EXPECT_EQ(1, f->NextSlot);
  EXPECT_EQ(0, f->CodeTable['B'].Cached);
  EXPECT_EQ(0, f->Slots[1].InUse);
  EXPECT_NE(std::string::npos, ReadLog().find("GetGlyphOutline 関数が失敗しました"));
  const GlyphCharRecord b = Char('B');
  // Refusing the second GDI call for a character, the bitmap request, also returns null without
  // taking a slot.
  Gdi.RefusedCodes.clear();
  Gdi.RefuseSecondCall = true;
  EXPECT_EQ(nullptr, FillGlyphCache(h, 1, &b)) << "the bitmap call failed";
  EXPECT_EQ(1, f->NextSlot);
}

// Three cases are refused and none caches anything: the DirectDraw object gone, a count of zero,
// and a handle one past the only font made.
TEST_F(GlyphCache, NothingRendersWithoutTheDirectDrawObjectOrForABadHandle) {
  const int h = MakeFont(16, 0);
  const GlyphCharRecord a = Char('A');
  Gdi.DirectDraw = false;
  EXPECT_EQ(nullptr, FillGlyphCache(h, 1, &a));
  Gdi.DirectDraw = true;
  EXPECT_EQ(nullptr, FillGlyphCache(h, 0, &a));
  EXPECT_EQ(nullptr, FillGlyphCache(h + 1, 1, &a));
  EXPECT_EQ(0, Record(h)->CodeTable['A'].Cached);
}

// AscentOffset places the glyph's origin below the ascent in GDI pixels, while the expectations
// are in output pixels. Type 18 samples 4 to 1, so width 30 becomes 8, offset 6 becomes 1 and
// advance 40 becomes 10. Type 34 samples 8 to 1: advance 45 comes back as 6 for a space and 5
// otherwise, and a space has no size. Edge 2 adds two pixels on each side, so 9 × 14 becomes 13 ×
// 18 and the advance becomes 14.
TEST_F(GlyphCache, GlyphMetricsFollowTheOversampling) {
  struct Case {
    const char* Name;
    int Type, Size, Edge;
    unsigned char Code;
    ScriptedGlyph Glyph;
    int AscentOffset;  // tmAscent - origin.y, with the font's ascent at 100 % of its height
    int OffsetX, OffsetY, Width, Height, Advance;
  } cases[] = {
      {"type 0", 0, 14, -1, 'A', {9, 14, 1, 13, 10, nullptr}, 1, 1, 1, 9, 14, 10},
      {"type 18", 18, 16, -1, 'A', {30, 41, 0, 0, 40, nullptr}, 6, 0, 1, 8, 11, 10},
      {"space type 34", 34, 16, -1, ' ', {8, 8, 0, 0, 45, nullptr}, 0, 0, 0, 0, 0, 6},
      {"non-space type 34", 34, 16, -1, 'A', {8, 8, 0, 0, 45, nullptr}, 0, 0, 0, 1, 1, 5},
      {"edge 2", 1, 14, 2, 'A', {9, 14, 1, 13, 10, nullptr}, 1, 1, 1, 13, 18, 14},
      {"edge 2 space", 1, 14, 2, ' ', {9, 14, 1, 13, 10, nullptr}, 1, 0, 0, 4, 4, 14},
  };
  Gdi.AscentPercent = 100;
  // Cases are taken by reference because each scripted glyph's origin y is filled in below from
  // the font's ascent.
  for (Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const int h = MakeFont(c.Size, c.Type, c.Edge);
    FontHandleRecord* f = Record(h);
    ASSERT_NE(nullptr, f);
    // With AscentPercent 100 the ascent is the size times the oversampling factor, for example 16
    // × 4 = 64 for type 18.
    const int ascent = f->Size * OversampleFactor(f->FontType);  // no leading: the GDI height
    c.Glyph.OriginY = ascent - c.AscentOffset;
    Gdi.Glyphs[c.Code] = c.Glyph;
    const GlyphCharRecord record = Char(c.Code);
    GlyphCacheSlot* s = FillGlyphCache(h, 1, &record);
    ASSERT_NE(nullptr, s);
    if (c.Code != ' ') {
      EXPECT_EQ(c.OffsetX, s->OffsetX);
      EXPECT_EQ(c.OffsetY, s->OffsetY);
    }
    EXPECT_EQ(c.Width, s->Width);
    EXPECT_EQ(c.Height, s->Height);
    EXPECT_EQ(c.Advance, s->Advance);
    DeleteHandle(h);
  }
}

TEST_F(GlyphCache, CellsHoldEachTypesFormat) {
  // A 3 x 2 glyph: levels 16, 8, 0 in the first row, 0, 16, 4 in the second.
  const int levels[2][3] = {{16, 8, 0}, {0, 16, 4}};
  ScriptedGlyph g{3, 2, 0, 0, 5, [&levels](int x, int y) { return levels[y][x]; }};
  Gdi.AscentPercent = 100;
  {
    SCOPED_TRACE("type 0: bits");
    const int h = MakeFont(16, 0);
    FontHandleRecord* f = Record(h);
    // An origin y of 16 puts the glyph's top on this 16-pixel font's ascent. The later blocks
    // reuse the glyph stored here for 'A'.
    g.OriginY = 16;
    Gdi.Glyphs['A'] = g;
    const GlyphCharRecord a = Char('A');
    GlyphCacheSlot* s = FillGlyphCache(h, 1, &a);
    ASSERT_NE(nullptr, s);
    // Every non-zero level, even 4, is expected as a set bit. The fourth column lies outside the
    // 3-pixel glyph and stays clear.
    const int expected[2][4] = {{1, 1, 0, 0}, {0, 1, 1, 0}};
    for (int y = 0; y < 2; ++y)
      for (int x = 0; x < 4; ++x) EXPECT_EQ(expected[y][x], CellBit(f, s, x, y)) << x << "," << y;
    DeleteHandle(h);
  }
  {
    SCOPED_TRACE("type 2: level - 1");
    const int h = MakeFont(16, 2);
    FontHandleRecord* f = Record(h);
    const GlyphCharRecord a = Char('A');
    GlyphCacheSlot* s = FillGlyphCache(h, 1, &a);
    ASSERT_NE(nullptr, s);
    // Each level is stored less one, while 0 stays 0.
    const int expected[2][3] = {{15, 7, 0}, {0, 15, 3}};
    for (int y = 0; y < 2; ++y)
      for (int x = 0; x < 3; ++x) EXPECT_EQ(expected[y][x], CellByte(f, s, x, y)) << x << "," << y;
    DeleteHandle(h);
  }
  {
    SCOPED_TRACE("type 1: body 1, edge 2 on the four neighbours");
    const int h = MakeFont(16, 1, 1);
    FontHandleRecord* f = Record(h);
    const GlyphCharRecord a = Char('A');
    GlyphCacheSlot* s = FillGlyphCache(h, 1, &a);
    ASSERT_NE(nullptr, s);
    // Edge size 1 grows the 3 × 2 glyph by one pixel on every side, to 5 × 4.
    EXPECT_EQ(5, s->Width);
    EXPECT_EQ(4, s->Height);
    // Body at (1, 1): ink (0,0), (1,0), (1,1), (2,1) of the glyph.
    const char* expected[4] = {".22..", "2112.", ".2112", "..22."};
    for (int y = 0; y < 4; ++y) {
      for (int x = 0; x < 5; ++x) {
        const char want = expected[y][x];
        EXPECT_EQ(want == '.' ? 0 : want - '0', CellByte(f, s, x, y)) << x << "," << y;
      }
    }
    DeleteHandle(h);
  }
  {
    SCOPED_TRACE("type 3: body in the low nibble, edge in the high");
    const int h = MakeFont(16, 3, 1);
    FontHandleRecord* f = Record(h);
    const GlyphCharRecord a = Char('A');
    GlyphCacheSlot* s = FillGlyphCache(h, 1, &a);
    ASSERT_NE(nullptr, s);
    // Only the low nibble is compared here, which leaves this pixel's edge bits out of the check.
    EXPECT_EQ(0x0F, CellByte(f, s, 1, 1) & 0x0F);      // level 16 body
    EXPECT_EQ(0xF0, CellByte(f, s, 0, 1));             // left of it: edge 15
    EXPECT_EQ(0xF7, CellByte(f, s, 2, 1)) << "body 8 (7) with the edge of its full neighbours (15)";
    EXPECT_EQ(0x03 | 0xF0, CellByte(f, s, 3, 2));      // level 4 body under the edge of (2, 2)
    DeleteHandle(h);
  }
}

TEST_F(GlyphCache, OversamplingCountsTheBitsOfEachBlock) {
  // Type 18 (4x): an 8 x 6 black box with ink in its left half makes 2 x 2 output pixels; d = 0.
  Gdi.AscentPercent = 100;
  // Size 4 at 4x gives an ascent of 16, equal to the origin y, so the glyph starts at the top of
  // the first block.
  const int h = MakeFont(4, 18);
  FontHandleRecord* f = Record(h);
  Gdi.Glyphs['A'] = ScriptedGlyph{8, 6, 0, 16, 32, [](int x, int) { return x < 4 ? 16 : 0; }};
  const GlyphCharRecord a = Char('A');
  GlyphCacheSlot* s = FillGlyphCache(h, 1, &a);
  ASSERT_NE(nullptr, s);
  // 8 columns / 4 give 2 pixels of width. The 6 rows fill one block of 4 and half of the next,
  // giving 2 rows.
  EXPECT_EQ(2, s->Width);
  EXPECT_EQ(2, s->Height);
  EXPECT_EQ(15, CellByte(f, s, 0, 0)) << "4 rows of 4 bits: level 16";
  EXPECT_EQ(0, CellByte(f, s, 1, 0));
  EXPECT_EQ(7, CellByte(f, s, 0, 1)) << "the last block has 2 rows: level 8";
  DeleteHandle(h);
}

TEST_F(GlyphCache, GlyphsLargerThanTheCellAreCutToIt) {
  // The font is type 1 with edge 2 and a 20-slot cache, and the scripted glyph is twice the cell
  // in each direction. Cell 1, which is marked below, starts side rows down.
  const int h = MakeFont(16, 1, 2, 20);
  FontHandleRecord* f = Record(h);
  const int side = f->CellWidth;
  Gdi.Glyphs['A'] = ScriptedGlyph{side * 2, side * 2, 0, 0, 10, nullptr};
  // Mark the next cell: nothing of the glyph may reach it.
  std::memset(f->MemCachePixels + side * f->MemCachePitch, 0xAB, static_cast<std::size_t>(side) * f->MemCachePitch);
  const GlyphCharRecord a = Char('A');
  GlyphCacheSlot* s = FillGlyphCache(h, 1, &a);
  ASSERT_NE(nullptr, s);
  // The slot's size is clamped to the cell, and the byte check below shows that the pixel writes
  // stop there too.
  EXPECT_EQ(side, s->Width);
  EXPECT_EQ(side, s->Height);
  for (int i = 0; i < side * f->MemCachePitch; ++i) {
    ASSERT_EQ(0xAB, f->MemCachePixels[side * f->MemCachePitch + i]) << "byte " << i << " of the next cell";
  }
  EXPECT_EQ(1, CellByte(f, s, side - 3, side - 3)) << "the body reaches the cell's last rows less the edge";
}

TEST_F(GlyphCache, BlankAndOutOfLineGlyphsStayInsideTheirBuffers) {
  // Size 8 gives ascents of 32 at 4x and 64 at 8x. Origin 70 or 140 puts the whole glyph above the
  // ascent: width 8/4 or 16/8 = 2, height 0. Origin 57 starts the 2 rows 64 − 57 = 7 rows down, on
  // rows 7 and 8, which fall in output rows 0 and 1. Empty glyphs get a 1 × 1 size.
  struct Case {
    const char* Name;
    int Type;
    ScriptedGlyph Glyph;
    int Width, Height;
  } cases[] = {
      {"no rows, 1-bit", 0, {0, 0, 0, 0, 7, nullptr}, 1, 1},
      {"no bitmap bytes, 1 x 1", 2, {1, 1, 0, 0, 7, [](int, int) { return 0; }}, 1, 1},
      {"above the ascent, 4x", 18, {8, 2, 0, 70, 7, nullptr}, 2, 0},
      {"above the ascent, 8x", 34, {16, 3, 0, 140, 7, nullptr}, 2, 0},
      {"7 rows below the ascent at 8x", 34, {16, 2, 0, 57, 7, nullptr}, 2, 2},
  };
  Gdi.AscentPercent = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const int h = MakeFont(8, c.Type);
    Gdi.Glyphs['A'] = c.Glyph;
    const GlyphCharRecord a = Char('A');
    GlyphCacheSlot* s = FillGlyphCache(h, 1, &a);
    ASSERT_NE(nullptr, s);
    EXPECT_EQ(c.Width, s->Width);
    EXPECT_EQ(c.Height, s->Height);
    EXPECT_EQ(1, Record(h)->CodeTable['A'].Cached);
    DeleteHandle(h);
  }
}

TEST_F(GlyphCache, FacesWithoutOutlinesDrawThroughTextOut) {
  // With NoOutlines the scripted GDI gives no outlines and reports a TextOut extent of 5 × 4.
  Gdi.NoOutlines = true;
  Gdi.FallbackExtentX = 5;
  Gdi.FallbackExtentY = 4;
  const int h = MakeFont(16, 2);
  FontHandleRecord* f = Record(h);
  ASSERT_NE(nullptr, f);
  EXPECT_EQ(1, f->GdiTextFallback);
  EXPECT_EQ(0, f->FontType) << "the fall-back loses the antialiasing";
  EXPECT_EQ(8, f->MemCacheBitsPerPixel) << "chosen before the fall-back";
  const GlyphCharRecord a = Char(0x82, 0xA0);
  GlyphCacheSlot* s = FillGlyphCache(h, 1, &a);
  ASSERT_NE(nullptr, s);
  // The double-byte character is drawn with one TextOut call, and its extent becomes the slot's
  // size and advance.
  EXPECT_EQ(1, Gdi.TextOutCalls);
  EXPECT_EQ(5, s->Width);
  EXPECT_EQ(4, s->Height);
  EXPECT_EQ(5, s->Advance);
  EXPECT_EQ(0, s->OffsetX);
  // The scripted TextOut output is expected as a 5 × 4 box outline, read with CellBit's 1-bit
  // addressing.
  const char* expected[4] = {"11111", "10001", "10001", "11111"};
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 5; ++x) EXPECT_EQ(expected[y][x] - '0', CellBit(f, s, x, y)) << x << "," << y;
}
