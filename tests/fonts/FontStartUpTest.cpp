// Fonts after graphics start-up on the scripted GDI: the font system started by graphics with its default font,
// and the on-screen log drawing its lines with a font of its own.
#include <vector>

#include "../graphics/ScreenFixture.h"
#include "Library/Main/KvFontInternal.h"
#include "Library/Main/KvOnScreenLog.h"
#include "ScriptedGdi.h"

namespace {

std::vector<int> drawnLineTops;  // y of every DrawTextWithFont call

}  // namespace

extern "C" int __real_DrawTextWithFont(int, int, const char*, unsigned int, int, unsigned int, int) __asm__(
    "__real__Z16DrawTextWithFontiiPKcjiji");
extern "C" int __wrap__Z16DrawTextWithFontiiPKcjiji(int x, int y, const char* text, unsigned int color, int font,
                                                    unsigned int edge, int vertical) {
  drawnLineTops.push_back(y);
  return __real_DrawTextWithFont(x, y, text, color, font, edge, vertical);
}

class FontStartUp : public ScreenFixture {
 protected:
  void SetUp() override {
    ScreenFixture::SetUp();
    ResetScriptedGdi();
    Gdi.AscentPercent = 100;
    Gdi.Glyphs['L'] = ScriptedGlyph{4, 4, 0, 16, 6, nullptr};
    std::memset(&FontSystem, 0, sizeof(FontSystem));
    drawnLineTops.clear();
  }
  void TearDown() override {
    TerminateOnScreenLog();
    ScreenFixture::TearDown();
    std::memset(&FontSystem, 0, sizeof(FontSystem));
    EXPECT_EQ(0, Gdi.LiveFonts);
  }
};

TEST_F(FontStartUp, GraphicsStartsTheFontSystemWithItsDefaultFont) {
  StartGraphics(32);
  EXPECT_EQ(1, FontSystem.Initialized);
  EXPECT_GT(ReadDefaultFontHandle(), 0);
  EXPECT_EQ("", FirstMissing({"フォントの初期化を行います\n", "フォントの初期化は正常に終了しました\n"}));
  EXPECT_EQ(0, DrawTextWithDefaultFont(10, 10, "L", PackScreenColor(255, 255, 255), 0));
  EXPECT_EQ(0xFFFFFFu, ScreenPixel(10, 10));
  // Blended text goes through graphics' work image.
  const std::uint32_t before = ScreenPixel(30, 10);
  SetDrawBlending(1, 128);
  EXPECT_EQ(0, DrawTextWithDefaultFont(30, 10, "L", PackScreenColor(255, 255, 255), 0));
  SetDrawBlending(0, 0);
  EXPECT_NE(before, ScreenPixel(30, 10));
  EXPECT_NE(0xFFFFFFu, ScreenPixel(30, 10));
  TerminateGraphics();
  EXPECT_EQ(0, FontSystem.Initialized);
  EXPECT_EQ(0, Gdi.LiveFonts);
}

TEST_F(FontStartUp, TheOnScreenLogDrawsItsLinesWithItsOwnFont) {
  StartGraphics(32);
  ASSERT_EQ(0, InitializeOnScreenLog());
  for (int i = 0; i < kOnScreenLogLines; ++i) std::strcpy(OnScreenLog.Lines[i], "L");
  ASSERT_EQ(0, DrawOnScreenLog());
  const int font = OnScreenLog.FontHandle;
  ASSERT_EQ(1, IsFontHandleValid(font));
  EXPECT_EQ(16, GetFontSizeSetting(font));
  EXPECT_NE(ReadDefaultFontHandle(), font);
  int height = 0;
  QueryWindowClientSize(nullptr, &height);
  const int lines = height / 16 < kOnScreenLogLines ? height / 16 : kOnScreenLogLines;
  ASSERT_EQ(static_cast<std::size_t>(lines), drawnLineTops.size());
  for (int i = 0; i < lines; ++i) EXPECT_EQ(16 * i, drawnLineTops[i]);
  // Every line's glyph is ink 16 pixels below the one before (edge font: the body one pixel in).
  for (int i = 0; i < lines; ++i) EXPECT_EQ(0xFFFFFFu, ScreenPixel(1, 16 * i + 1)) << "line " << i;

  DeleteHandle(font);
  EXPECT_EQ(1, OnScreenLog.FontMissing);
  ASSERT_EQ(0, DrawOnScreenLog());
  EXPECT_EQ(0, OnScreenLog.FontMissing);
  EXPECT_EQ(1, IsFontHandleValid(OnScreenLog.FontHandle)) << "a new font after its font was deleted";
}
