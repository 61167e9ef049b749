// Text layout and drawing on the scripted GDI: measuring, the pen, long strings, the cache's capacity, pixels on
// 8-, 16- and 32-bit targets, the edge mix, clipping, vertical text, and the direct and work-image paths.
#include "FontFixture.h"
#include "Library/Main/KvGraphicsInternal.h"
#include "Platform/Kernel/KKernelTest.h"

#include <vector>

namespace {

// Counts of the wrapped masked-draw calls, plus the last rectangle given to the begin call.
struct MaskCalls {
  int Begin = 0, End = 0;
  K_RECT Rect{};
} maskCalls;

}  // namespace

// The --wrap linker option puts this in place of BeginMaskedDraw(const K_RECT*), so masked drawing
// only records its rectangle and reports success.
extern "C" int __wrap__Z15BeginMaskedDrawPK6K_RECT(const K_RECT* rect) {
  maskCalls.Begin += 1;
  maskCalls.Rect = *rect;
  return 0;
}
extern "C" int __wrap__Z13EndMaskedDrawPK6K_RECT(const K_RECT*) {
  maskCalls.End += 1;
  return 0;
}

class TextDraw : public FontFixture {
 protected:
  // maskCalls is global and is reset for each test. AscentPercent 100 makes a 16-pixel font's
  // ascent 16, which Glyph's origin relies on.
  void SetUp() override {
    FontFixture::SetUp();
    maskCalls = MaskCalls{};
    Gdi.AscentPercent = 100;
  }
  void TearDown() override {
    // GraphicsBase outlives the test, so any masked drawing a test switched on is turned off
    // before the fixture's own teardown.
    GraphicsBase.MaskDrawingActive = 0;
    FontFixture::TearDown();
  }

  // A glyph of w x h pixels sitting on the top of the line (d = 0) with the given advance.
  void Glyph(unsigned int code, int w, int h, int advance, std::function<int(int, int)> level = nullptr) {
    ScriptedGlyph g{w, h, 0, 0, advance, std::move(level)};
    g.OriginY = 16;  // the ascent of a 16-pixel font without leading
    Gdi.Glyphs[code] = g;
  }

  int Measure(int handle, const char* text, int vertical = 0, int* size = nullptr) {
    // A first argument of 0 with no target or clip only lays the text out. The result is the total
    // advance, and size receives width and height.
    return RenderFontText(0, 0, 0, text, -1, 0, 0, handle, vertical, nullptr, nullptr, size);
  }
};

TEST_F(TextDraw, MeasuringAddsTheSpacingAfterEveryCharacter) {
  const int h = MakeFont(16, 0);
  Glyph('a', 4, 4, 8);
  Glyph('b', 4, 4, 9);
  // Spacing 2 follows every character, the last included: 8 + 2 + 9 + 2 = 21. Vertical text gives
  // the same length with width and height swapped.
  ASSERT_EQ(0, SetFontCharSpacing(2, h));
  int size[2] = {-5, -5};
  EXPECT_EQ(21, Measure(h, "ab", 0, size));
  EXPECT_EQ(21, size[0]);
  EXPECT_EQ(Record(h)->CellHeight, size[1]);
  EXPECT_EQ(21, Measure(h, "ab", 1, size));
  EXPECT_EQ(Record(h)->CellHeight, size[0]);
  EXPECT_EQ(21, size[1]);
  size[0] = size[1] = -5;
  EXPECT_EQ(0, Measure(h, "", 0, size));
  EXPECT_EQ(-5, size[0]) << "an empty text leaves the size alone";
}

TEST_F(TextDraw, SpacesAdvanceAndDrawNothing) {
  const int h = MakeFont(16, 0);
  Glyph('A', 3, 3, 5);
  Glyph(' ', 3, 3, 6);
  Glyph(0x8140, 3, 3, 7);
  for (const char* text : {"A A", "A\x81\x40" "A"}) {
    SCOPED_TRACE(text);
    FillTarget(kBackground);
    ASSERT_EQ(0, DrawTextWithFont(0, 0, text, 0xFFFFFF, h, 0, 0));
    EXPECT_EQ(18, CountChanged(SoftwareDrawTarget, kBackground)) << "two letters of nine pixels";
    // The first 'A' is at x 0. The second lands at 5 + 6 = 11 after the space, or at 5 + 7 = 12
    // after the double-byte character. That character, like the space, draws nothing although its
    // scripted glyph is 3 × 3.
    const int second = text[1] == ' ' ? 11 : 12;
    EXPECT_NE(kBackground, PixelOf(SoftwareDrawTarget, second, 0));
    EXPECT_EQ(kBackground, PixelOf(SoftwareDrawTarget, second - 1, 0));
  }
}

TEST_F(TextDraw, MoreDistinctCharactersThanSlotsAllDraw) {
  std::string text;
  for (int i = 0; i < 30; ++i) {
    const unsigned char c = static_cast<unsigned char>('A' + i);
    text += static_cast<char>(c);
    Glyph(c, 6, 8, 7, [c](int x, int y) { return (x + y + c) % 3 == 0 ? 16 : 0; });
  }
  // Thirty distinct characters through 20 slots must give the same picture as through 200 slots.
  // 30 × 7 = 210 columns fit in the 240 compared.
  const int small = MakeFont(16, 0, -1, 20);
  const int large = MakeFont(16, 0, -1, 200);
  ASSERT_EQ(0, DrawTextWithFont(0, 0, text.c_str(), 0xFFFFFF, large, 0, 0));
  const std::string expected = Picture(SoftwareDrawTarget, 0, 0, 240, 20, kBackground);
  FillTarget(kBackground);
  ASSERT_EQ(0, DrawTextWithFont(0, 0, text.c_str(), 0xFFFFFF, small, 0, 0));
  EXPECT_EQ(expected, Picture(SoftwareDrawTarget, 0, 0, 240, 20, kBackground));
  EXPECT_EQ(20, Record(small)->SlotCount);
}

TEST_F(TextDraw, ARepeatedCharacterIsRenderedOnce) {
  const int h = MakeFont(16, 0);
  Glyph('A', 3, 3, 5);
  EXPECT_EQ(20, Measure(h, "AAAA"));
  // OutlineCalls counts the GDI outline requests per code: four 'A's cost one request, and a
  // second measure costs none.
  EXPECT_EQ(1, Gdi.OutlineCalls['A']);
  EXPECT_EQ(20, Measure(h, "AAAA"));
  EXPECT_EQ(1, Gdi.OutlineCalls['A']) << "cached";
}

TEST_F(TextDraw, LongStringsDrawLikeShortOnes) {
  const int h = MakeFont(16, 0);
  Glyph('A', 2, 2, 1);
  Glyph('B', 2, 2, 2);
  std::string text;
  // 300 characters give 150 × (1 + 2) = 450 pixels of advance.
  for (int i = 0; i < 150; ++i) text += "AB";
  const int blocks = GetAllocatedBlockCount();
  EXPECT_EQ(450, Measure(h, text.c_str()));
  EXPECT_EQ(blocks, GetAllocatedBlockCount()) << "the long-string blocks are freed";
  // The drawing of the 300 characters matches their first 256 drawn as one short string, where both reach.
  ASSERT_EQ(0, DrawTextWithFont(0, 0, text.c_str(), 0xFFFFFF, h, 0, 0));
  // The first 256 characters span 128 × 3 = 384 columns, the width compared.
  const std::string longPicture = Picture(SoftwareDrawTarget, 0, 0, 384, 4, kBackground);
  FillTarget(kBackground);
  ASSERT_EQ(0, DrawTextWithFont(0, 0, text.substr(0, 256).c_str(), 0xFFFFFF, h, 0, 0));
  EXPECT_EQ(longPicture, Picture(SoftwareDrawTarget, 0, 0, 384, 4, kBackground));
  EXPECT_EQ(blocks, GetAllocatedBlockCount());
}

TEST_F(TextDraw, ALongStringWithoutMemoryDrawsNothing) {
  const int h = MakeFont(16, 0);
  Glyph('A', 2, 2, 3);
  const std::string text(300, 'A');
  // Measuring first caches 'A' (300 × 3 = 900), so the heap failures below hit the drawing's own
  // blocks.
  ASSERT_EQ(900, Measure(h, text.c_str()));  // cached
  const int blocks = GetAllocatedBlockCount();
  for (unsigned nth : {1u, 2u}) {
    SCOPED_TRACE(nth);  // the layout's block, then the cache's
    // Fails the nth heap call on this thread. The draw must return -1, leave every pixel alone and
    // free all it had taken.
    K_TestFailNthHeapCall(nth, K_TestHeapFailureScope::ArmingThread);
    EXPECT_EQ(-1, RenderFontText(1, 0, 0, text.c_str(), -1, 0xFFFFFF, 0, h, 0, SoftwareDrawTarget,
                                 &GraphicsBase.Draw.DrawArea, nullptr));
    K_TestClearHeapFailure();
    EXPECT_EQ(0, CountChanged(SoftwareDrawTarget, kBackground));
    EXPECT_EQ(blocks, GetAllocatedBlockCount());
  }
}

TEST_F(TextDraw, ALeadByteTakesItsTrailButNeverMoreThanTheTerminator) {
  const int h = MakeFont(16, 0, -1, 0, nullptr);
  // The fixture's SetTextCharSet(1) gives new fonts character set index 1, under which 0x82 acts
  // as a lead byte.
  ASSERT_EQ(1, Record(h)->CharSetIndex);
  GlyphCharRecord records[4];
  int count = 0;
  // With no limit, a lead byte just before the terminator becomes a record of its own with trail
  // 0, and the terminator is not taken.
  ASSERT_EQ(0, CacheTextGlyphs(-1, "A\x82", h, records, &count));
  ASSERT_EQ(2, count);
  EXPECT_EQ(0x82, records[1].Bytes[0]);
  EXPECT_EQ(0, records[1].Bytes[1]);
  // A limit of 2 bytes ends right after the lead byte, yet the trail 0xA0 is still read and the
  // double-byte character cached.
  ASSERT_EQ(0, CacheTextGlyphs(2, "A\x82\xA0", h, records, &count));
  ASSERT_EQ(2, count);
  EXPECT_EQ(0xA0, records[1].Bytes[1]) << "a limit after the lead byte still takes the trail";
  EXPECT_EQ(1, Record(h)->CodeTable[0x82 + 256 * 0xA0].Cached);
}

TEST_F(TextDraw, GlyphPixelsOnEveryDepth) {
  // A 2 x 1 glyph of levels 16 and 8 at (10, 10); the edge's left neighbour is at (9, 10).
  struct Case {
    int Depth, Type;
    bool AlphaImage;
  } cases[] = {{8, 0, false}, {16, 0, false}, {32, 0, false}, {8, 1, false}, {16, 1, false}, {32, 1, false},
               {8, 2, false}, {16, 2, true},  {32, 2, true},  {16, 3, true}, {32, 3, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "depth " << c.Depth << " type " << c.Type);
    MEMIMG* target = c.AlphaImage ? MakeAlphaImage(c.Depth, 64, 32) : MakeTarget(c.Depth, 64, 32);
    // The font is made on a 32-bit screen: made on an 8-bit one it would lose its antialiasing.
    Screen.ColorBitDepth = 32;
    const int h = MakeFont(16, c.Type, 1);
    ASSERT_EQ(c.Type, Record(h)->FontType);
    Screen.ColorBitDepth = c.Depth;
    const K_RECT all{0, 0, 64, 32};
    // The background is cut to the depth's width and read back as before, for pixels that must
    // stay untouched.
    FillMemImgRaw(target, &all, c.Depth == 8 ? 0x56 : 0x3456);
    const std::uint32_t before = PixelOf(target, 0, 0);
    Glyph('A', 2, 1, 5, [](int x, int) { return x == 0 ? 16 : 8; });
    const unsigned int red = PackScreenColor(255, 0, 0), blue = PackScreenColor(0, 0, 255);
    // Expected colours are the packed colours with any bit that packed black also sets cleared,
    // then cut to one byte on 8-bit targets.
    const std::uint32_t body = (red & ~PackScreenColor(0, 0, 0)) & (c.Depth == 8 ? 0xFF : 0xFFFFFFFF);
    const std::uint32_t edge = (blue & ~PackScreenColor(0, 0, 0)) & (c.Depth == 8 ? 0xFF : 0xFFFFFFFF);
    // Types 1 and 3 draw an edge one pixel out. The text is placed one pixel up and left so the
    // body stays at (10, 10), and the advance grows from 5 to 7.
    const int pad = (c.Type & 1) != 0 ? 1 : 0;
    ASSERT_EQ(5 + 2 * pad, RenderFontText(1, 10 - pad, 10 - pad, "A", -1, red, blue, h, 0, target, &all, nullptr));
    // Alpha sits above the colour in the 4-byte pixel, from bit 24 at 32 bits and from bit 16 at
    // 16 bits.
    const int alphaShift = c.Depth == 32 ? 24 : 16;
    switch (c.Type) {
      case 0:
        EXPECT_EQ(body, PixelOf(target, 10, 10));
        EXPECT_EQ(body, PixelOf(target, 11, 10));
        break;
      case 1:
        EXPECT_EQ(body, PixelOf(target, 10, 10));
        EXPECT_EQ(edge, PixelOf(target, 9, 10));
        EXPECT_EQ(edge, PixelOf(target, 10, 9));
        EXPECT_EQ(before, PixelOf(target, 9, 9)) << "no corners at edge size 1";
        break;
      // Type 2 alpha is 16 × (level − 1): level 16 gives 240 and level 8 gives 112.
      case 2:
        if (c.Depth == 8) {
          EXPECT_EQ(before, PixelOf(target, 10, 10)) << "an 8-bit target has no alpha";
        } else {
          EXPECT_EQ(body | (240u << alphaShift), PixelOf(target, 10, 10)) << "16 x 15 even at full coverage";
          EXPECT_EQ(body | (112u << alphaShift), PixelOf(target, 11, 10));
        }
        break;
      // A full type 3 body gives alpha 255, and its left edge gives 16 × 15 = 240.
      case 3:
        EXPECT_EQ(body | (255u << alphaShift), PixelOf(target, 10, 10));
        EXPECT_EQ(edge | (240u << alphaShift), PixelOf(target, 9, 10));
        break;
    }
    DeleteHandle(h);
  }
}

TEST_F(TextDraw, TheEdgeMixRoundsDownAlsoWhenNegative) {
  // Type 3 on a 32-bit alpha image is drawn at (9, 9). The body starts at (10, 10), and (11, 10)
  // holds the level-8 body under a full edge.
  MEMIMG* target = MakeAlphaImage(32, 64, 32);
  Screen.ColorBitDepth = 32;
  const K_RECT all{0, 0, 64, 32};
  const int h = MakeFont(16, 3, 1);
  Glyph('A', 2, 1, 5, [](int x, int) { return x == 0 ? 16 : 8; });
  RenderFontText(1, 9, 9, "A", -1, PackScreenColor(255, 0, 0), PackScreenColor(0, 0, 255), h, 0, target, &all,
                 nullptr);
  // Body 7 under edge 15: alpha 8 x 15 + 16 x 7 = 232, body share 4096 x 7 / 232 = 123;
  // red 0 + (255 x 123 >> 8) = 122, blue 255 + (-255 x 123 >> 8) = 255 - 123 = 132.
  EXPECT_EQ((232u << 24) | (122u << 16) | 132u, PixelOf(target, 11, 10));
}

TEST_F(TextDraw, TheDrawBrightnessTintsTheColours) {
  const int h = MakeFont(16, 0);
  Glyph('A', 1, 1, 5);
  // Brightness 128, 255, 0 scales white channel by channel to 0x80, 0xFF, 0x00. It is set back to
  // full afterwards.
  SetDrawBrightness(128, 255, 0);
  ASSERT_EQ(0, DrawTextWithFont(3, 3, "A", PackScreenColor(255, 255, 255), h, 0, 0));
  EXPECT_EQ(0x0080FF00u, PixelOf(SoftwareDrawTarget, 3, 3));
  SetDrawBrightness(255, 255, 255);
}

TEST_F(TextDraw, GlyphsAreWrittenOnlyInsideTheClip) {
  const int h = MakeFont(16, 0);
  Glyph('A', 4, 4, 5);
  SetClip(2, 2, 12, 12);
  ASSERT_EQ(0, DrawTextWithFont(0, 0, "AA", 0xFFFFFF, h, 0, 0));
  // The first glyph (0..3) is cut to 2..3 x 2..3; the second (5..8) to 5..8 x 2..3.
  EXPECT_EQ(4 + 8, CountChanged(SoftwareDrawTarget, kBackground));
  SetClip(0, 0, 640, 480);
  FillTarget(kBackground);
  const K_RECT far{100, 100, 110, 110};
  // A clip far from the text still lays it out and returns the 10 pixels of advance.
  EXPECT_EQ(10, RenderFontText(1, 0, 0, "AA", -1, 0xFFFFFF, 0, h, 0, SoftwareDrawTarget, &far, nullptr));
  EXPECT_EQ(0, CountChanged(SoftwareDrawTarget, kBackground)) << "outside the clip: advance only";
}

TEST_F(TextDraw, VerticalTextTurnsEachGlyphClockwise) {
  const int h = MakeFont(16, 0);
  // A 3 x 2 glyph with ink only in its top row's first two pixels.
  Glyph('A', 3, 2, 5, [](int x, int y) { return y == 0 && x < 2 ? 16 : 0; });
  ASSERT_EQ(0, DrawTextWithFont(20, 30, "AA", 0xFFFFFF, h, 0, 1));
  // The glyph turned clockwise puts its top row in the rightmost column of the CellHeight-wide
  // band that starts at x 20.
  const int right = 20 + Record(h)->CellHeight;  // OffsetY 0
  // Row 0 lands in the rightmost column, its columns going down.
  EXPECT_NE(kBackground, PixelOf(SoftwareDrawTarget, right - 1, 30));
  EXPECT_NE(kBackground, PixelOf(SoftwareDrawTarget, right - 1, 31));
  EXPECT_EQ(kBackground, PixelOf(SoftwareDrawTarget, right - 1, 32));
  EXPECT_NE(kBackground, PixelOf(SoftwareDrawTarget, right - 1, 35)) << "the second character, 5 further down";
  // Two ink pixels for each of the two characters.
  EXPECT_EQ(4, CountChanged(SoftwareDrawTarget, kBackground));
}

TEST_F(TextDraw, BlendingGoesThroughTheWorkImage) {
  const int h = MakeFont(16, 0);
  Glyph('A', 2, 2, 5);
  SetDrawBlending(1, 128);
  ASSERT_EQ(0, DrawTextWithFont(5, 5, "A", 0xFFFFFF, h, 0, 0));
  EXPECT_EQ(0, CountChanged(SoftwareDrawTarget, kBackground)) << "no work image: nothing drawn";
  MakeWorkImages();
  ASSERT_EQ(0, DrawTextWithFont(5, 5, "A", 1, h, 0, 0));
  EXPECT_EQ(2u, GraphicsDisplay.TextWorkScreens[0].Store->TransparentColor) << "colours 1 and 0 push it from 0 to 2";
  EXPECT_EQ(4, CountChanged(SoftwareDrawTarget, kBackground));
  const std::uint32_t mixed = PixelOf(SoftwareDrawTarget, 5, 5);
  EXPECT_NE(1u, mixed & 0xFFFFFF) << "blended, not copied";
  SetDrawBlending(0, 0);
  FillTarget(kBackground);
  ASSERT_EQ(0, DrawTextWithFont(5, 5, "A", 0xFFFFFF, h, 0, 0));
  EXPECT_EQ(0xFFFFFFu, PixelOf(SoftwareDrawTarget, 5, 5) & 0xFFFFFF) << "blend mode 0 draws directly";
  // After blended drawing, both the base draw area and the image module's copy must be back at the
  // full width.
  EXPECT_EQ(GraphicsBase.Draw.DrawArea.right, 640) << "the draw area is restored";
  EXPECT_EQ(g_MemImgDrawState.DrawArea.right, 640);
}

TEST_F(TextDraw, AntialiasedTextAlwaysGoesThroughTheAlphaWorkImage) {
  // Type 2 needs the second work image, the one MakeWorkImages creates with alpha. Without it the
  // text draws nothing, even with blending off.
  const int h = MakeFont(16, 2);
  Glyph('A', 2, 2, 5);
  ASSERT_EQ(0, DrawTextWithFont(5, 5, "A", 0xFFFFFF, h, 0, 0));
  EXPECT_EQ(0, CountChanged(SoftwareDrawTarget, kBackground)) << "no work image: nothing drawn";
  MakeWorkImages();
  ASSERT_EQ(0, DrawTextWithFont(5, 5, "A", 0xFFFFFF, h, 0, 0));
  EXPECT_EQ(4, CountChanged(SoftwareDrawTarget, kBackground));
  EXPECT_EQ(0u, GraphicsDisplay.TextWorkScreens[1].Store->TransparentColor);
}

TEST_F(TextDraw, BadHandlesEmptyTextsAndEmptyAreas) {
  const int h = MakeFont(16, 0);
  // An empty text returns 0 with the bad handle, and no handle error is logged.
  EXPECT_EQ(0, DrawTextWithFont(0, 0, "", 0xFFFFFF, h + 1, 0, 0));
  EXPECT_EQ(std::string::npos, ReadLog().find("フォントハンドル値が異常です"));
  EXPECT_EQ(-1, DrawTextWithFont(0, 0, "A", 0xFFFFFF, h + 1, 0, 0));
  const std::string log = ReadLog();
  const auto first = log.find("フォントハンドル値が異常です");
  ASSERT_NE(std::string::npos, first);
  // The bad handle is logged exactly once.
  EXPECT_EQ(std::string::npos, log.find("フォントハンドル値が異常です", first + 1));
  // An empty draw area, with left equal to right, draws nothing yet succeeds.
  SetClip(5, 5, 5, 5);
  EXPECT_EQ(0, DrawTextWithFont(0, 0, "A", 0xFFFFFF, h, 0, 0));
  EXPECT_EQ(0, CountChanged(SoftwareDrawTarget, kBackground));
  Gdi.DirectDraw = false;
  EXPECT_EQ(-1, Measure(h, "A"));
}

TEST_F(TextDraw, MaskedDrawingCoversTheWholeCell) {
  const int h = MakeFont(16, 0);
  FontHandleRecord* f = Record(h);
  // With BaselineAdjust 3 and y 20, the masked rectangle is expected to start at row 19 and span
  // CellHeight rows. It runs from x 10 to the draw area's right edge at 640.
  f->BaselineAdjust = 3;
  GraphicsBase.MaskDrawingActive = 1;
  ASSERT_EQ(0, DrawTextWithFont(10, 20, "A", 0xFFFFFF, h, 0, 0));
  EXPECT_EQ(1, maskCalls.Begin);
  EXPECT_EQ(1, maskCalls.End);
  const K_RECT expected{10, 19, 640, 19 + f->CellHeight};
  EXPECT_EQ(expected.left, maskCalls.Rect.left);
  EXPECT_EQ(expected.top, maskCalls.Rect.top);
  EXPECT_EQ(expected.right, maskCalls.Rect.right);
  EXPECT_EQ(expected.bottom, maskCalls.Rect.bottom);
  // The affected rectangle reported for the draw ends at the same bottom.
  EXPECT_EQ(expected.bottom, DrawAffectedRect.bottom);
  ASSERT_EQ(0, DrawTextWithFont(640, 20, "A", 0xFFFFFF, h, 0, 0));
  EXPECT_EQ(1, maskCalls.Begin) << "beyond the draw area: no masked draw";
}

TEST_F(TextDraw, FormattedTextDrawsThePrintfResultCutAt2047Bytes) {
  const int h = MakeFont(16, 0);
  for (unsigned int c = '0'; c <= '9'; ++c) Glyph(c, 2, 3, 3, [c](int x, int) { return (x + c) % 2 ? 16 : 0; });
  // "%d%d" with 5 and 17 gives "517", whose picture must match a plain draw of that text.
  ASSERT_EQ(0, DrawFormattedTextWithFont(0, 0, 0xFFFFFF, h, "%d%d", 5, 17));
  const std::string formatted = Picture(SoftwareDrawTarget, 0, 0, 20, 4, kBackground);
  FillTarget(kBackground);
  ASSERT_EQ(0, DrawTextWithFont(0, 0, "517", 0xFFFFFF, h, 0, 0));
  EXPECT_EQ(formatted, Picture(SoftwareDrawTarget, 0, 0, 20, 4, kBackground));

  // With a spacing that takes back every advance all characters fall on one spot: the 2048th character, '9', is
  // cut off and the 2047th, '8', is drawn.
  Glyph('7', 2, 3, 3, [](int x, int y) { return x == 0 && y == 0 ? 16 : 0; });
  Glyph('8', 2, 3, 3, [](int x, int y) { return x == 1 && y == 0 ? 16 : 0; });
  Glyph('9', 2, 3, 3, [](int x, int y) { return x == 0 && y == 2 ? 16 : 0; });
  const int fresh = MakeFont(16, 0);  // the digits above are cached in their old shapes
  ASSERT_EQ(0, SetFontCharSpacing(-3, fresh));
  FillTarget(kBackground);
  // 2046 '7's, then '8' and '9', make 2048 characters. Only the first 2047 are drawn, so row 0
  // shows '7' and '8', and (0, 2), where '9' would ink, stays blank.
  const std::string digits = std::string(2046, '7') + "89";
  ASSERT_EQ(0, DrawFormattedTextWithFont(0, 0, 0xFFFFFF, fresh, "%s", digits.c_str()));
  EXPECT_EQ("##\n..\n..\n", Picture(SoftwareDrawTarget, 0, 0, 2, 3, kBackground));
}

TEST_F(TextDraw, ARefusedGlyphStopsTheTextAfterTheCharactersBeforeIt) {
  const int h = MakeFont(16, 0);
  Glyph('A', 2, 2, 5);
  // 'B' has no outline, so the text stops there. The first 'A' draws and the one after 'B' never
  // does, yet the call returns 0.
  Gdi.RefusedCodes = {'B'};
  ASSERT_EQ(0, DrawTextWithFont(0, 0, "ABA", 0xFFFFFF, h, 0, 0));
  EXPECT_EQ(4, CountChanged(SoftwareDrawTarget, kBackground)) << "only the first A";
  EXPECT_NE(std::string::npos, ReadLog().find("テキストキャッシュの作成に失敗しました"));
}

TEST_F(TextDraw, TheDefaultFontComesBackAfterItWasDeleted) {
  Glyph('A', 2, 2, 5);
  ASSERT_EQ(0, DrawTextWithDefaultFont(0, 0, "A", 0xFFFFFF, 0));
  EXPECT_EQ(4, CountChanged(SoftwareDrawTarget, kBackground));
  const int before = ReadDefaultFontHandle();
  ASSERT_GT(before, 0);
  DeleteHandle(before);
  // Deleting the default font leaves -1 as its handle. Asking about handle -2 brings a new default
  // font back, as the positive handle after it shows.
  EXPECT_EQ(-1, ReadDefaultFontHandle());
  EXPECT_EQ(1, IsFontHandleValid(-2));
  EXPECT_GT(ReadDefaultFontHandle(), 0);
  FillTarget(kBackground);
  ASSERT_EQ(0, DrawTextWithDefaultFont(0, 0, "A", 0xFFFFFF, 0));
  EXPECT_EQ(4, CountChanged(SoftwareDrawTarget, kBackground));
}
