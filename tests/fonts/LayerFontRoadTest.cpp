// Fonts on the real GDI layer: the default face, Japanese and ASCII glyphs of every font type drawn into software
// targets, and the TextOutA fall-back of a face without outlines.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "../graphics/GraphicsFixture.h"
#include "../graphics/ScreenFixture.h"
#include "Library/Main/KvFontInternal.h"
#include "Library/Main/KvGraphicsBase.h"
#include "Library/Main/KvMemImg.h"
#include "Library/Main/KvString.h"
#include "Platform/Gdi/KGdi.h"

namespace {
int directDrawStandIn = 0;
}

// Graphics' own object once graphics has started, else a stand-in: text draws only while one exists.
extern "C" K_IDirectDraw7* __real_GetDirectDrawObject() __asm__("__real__Z19GetDirectDrawObjectv");
// Under the linker's --wrap of GetDirectDrawObject, calls to it arrive here and __real_ reaches
// the real function. Until graphics has started, the address of directDrawStandIn is handed out
// instead of null; this file never reads that int.
extern "C" K_IDirectDraw7* __wrap__Z19GetDirectDrawObjectv() {
  K_IDirectDraw7* real = __real_GetDirectDrawObject();
  return real != nullptr ? real : reinterpret_cast<K_IDirectDraw7*>(&directDrawStandIn);
}

class FontRoad : public GraphicsFixture {
 protected:
  // Zeroes the font system's globals and picks text char set 1 before InitializeFontSystem runs,
  // so each test starts from a fresh font system. The software target is the primary screen with a
  // 640 x 480 draw area, so nothing drawn in the tests is clipped. The screen is cleared so InkBox
  // sees only what the test itself draws.
  void SetUp() override {
    GraphicsFixture::SetUp();
    std::memset(&FontSystem, 0, sizeof(FontSystem));
    SetTextCharSet(1);
    SoftwareDrawTarget = &SoftwarePrimaryScreen;
    GraphicsBase.Draw.DrawArea = K_RECT{0, 0, 640, 480};
    GraphicsBase.Draw.DrawAreaEmpty = 0;
    SetMemImgDrawArea(&GraphicsBase.Draw.DrawArea);
    Clear(&SoftwarePrimaryScreen);
    ASSERT_EQ(0, InitializeFontSystem());
  }
  // Undoes SetUp roughly in reverse. It first stops failing glyph outlines for any face, so later
  // tests get outlines again. It then ends the font system and releases alpha_, which
  // EveryTypeDrawsOnItsTarget may have created.
  void TearDown() override {
    KGdiFontFailGlyphOutlinesForTest(nullptr);
    TerminateFontSystem();
    ReleaseMemImg(&alpha_);
    std::memset(&alpha_, 0, sizeof(alpha_));
    std::memset(&FontSystem, 0, sizeof(FontSystem));
    SetTextCharSet(0);
    GraphicsFixture::TearDown();
  }

  // Fills the whole image with raw 0, so afterwards any non-zero pixel counts as ink in InkBox.
  static void Clear(MEMIMG* image) {
    const K_RECT all{0, 0, image->Width, image->Height};
    FillMemImgRaw(image, &all, 0);
  }

  // The box of the non-zero pixels of an image, or an empty box.
  static K_RECT InkBox(const MEMIMG* image) {
    // The box starts inverted (left = Width, right = 0), so with no ink left >= right, which the
    // tests' ASSERT_LT(box.left, box.right) catches. A single ink pixel at (3, 5) gives {3, 5, 4,
    // 6}.
    K_RECT box{image->Width, image->Height, 0, 0};
    const int bpp = GetMemImgBytesPerPixel(image->Store->ColorType, image->Store->HasPalette, image->Store->HasAlpha);
    for (int y = 0; y < image->Height; ++y) {
      for (int x = 0; x < image->Width; ++x) {
        std::uint32_t v = 0;
        // Copies bpp bytes into a zeroed word, so 1- to 4-byte pixels compare against 0 without an
        // aligned read. Rows are stepped by the store's Pitch, not Width * bpp.
        std::memcpy(&v, image->Pixels + y * image->Store->Pitch + x * bpp, static_cast<std::size_t>(bpp));
        if (v == 0) continue;
        if (x < box.left) box.left = x;
        if (y < box.top) box.top = y;
        if (x + 1 > box.right) box.right = x + 1;
        if (y + 1 > box.bottom) box.bottom = y + 1;
      }
    }
    return box;
  }

  static FontHandleRecord* Record(int handle) { return LookUpFontRecord(handle, 0); }

  // The second target, used by font types with bit 2 set. It is created only by
  // EveryTypeDrawsOnItsTarget and released in TearDown.
  MEMIMG alpha_{};
};

TEST_F(FontRoad, TheDefaultFaceDrawsJapaneseAndAscii) {
  struct Case {
    const char* Text;
    int Size;
  } cases[] = {{"A", 16}, {"あ", 16}, {"Pindro", 32}, {"日本語", 32}, {"\x87\x40", 24}};  // \x87\x40: a circled 1
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Text);
    // A null face name asks for the default face at the case's size.
    const int h = CreateFontToHandle(nullptr, c.Size, -1, 0, -1, -1, 0, -1);
    ASSERT_GT(h, 0);
    Clear(&SoftwarePrimaryScreen);
    ASSERT_EQ(0, DrawTextWithFont(100, 100, c.Text, PackScreenColor(255, 255, 255), h, 0, 0));
    int size[2] = {0, 0};
    // The measuring call comes after the drawing. Its return is taken as the advance width, and
    // size[1] as the line height checked against CellHeight below.
    const int advance = RenderFontText(0, 0, 0, c.Text, -1, 0, 0, h, 0, nullptr, nullptr, size);
    const K_RECT box = InkBox(&SoftwarePrimaryScreen);
    ASSERT_LT(box.left, box.right) << "ink drawn";
    // The line's top is raised by half the leading correction.
    const int top = 100 - Record(h)->BaselineAdjust / 2;
    // The ink must lie in the cell from x 100 to 100 + advance, and from top to top + CellHeight.
    // For example, a BaselineAdjust of 4 puts top at 98.
    EXPECT_GE(box.left, 100);
    EXPECT_GE(box.top, top);
    EXPECT_LE(box.right, 100 + advance);
    EXPECT_LE(box.bottom, top + Record(h)->CellHeight);
    // For size 16 the ink must be more than 5 rows tall; for size 32, more than 10.
    EXPECT_GT(box.bottom - box.top, c.Size / 3) << "glyphs of about the font's size";
    EXPECT_EQ(Record(h)->CellHeight, size[1]);
    DeleteHandle(h);
  }
}

TEST_F(FontRoad, EveryTypeDrawsOnItsTarget) {
  ASSERT_EQ(0, CreateMemImg(&alpha_, 640, 480, -1, 0, MEMIMG_COLOR_X8R8G8B8, 0, 1, 0, nullptr));
  // Odd types get 2 as their fifth argument, the others -1. Types with bit 2 set (2, 3, 18, 19,
  // 34, 35) draw into alpha_, while 0 and 1 draw onto the primary screen.
  for (int type : {0, 1, 2, 3, 18, 19, 34, 35}) {
    SCOPED_TRACE(type);
    const int h = CreateFontToHandle(nullptr, 24, -1, type, -1, (type & 1) != 0 ? 2 : -1, 0, -1);
    ASSERT_GT(h, 0);
    EXPECT_EQ(type, Record(h)->FontType);
    MEMIMG* target = (type & 2) != 0 ? &alpha_ : &SoftwarePrimaryScreen;
    Clear(target);
    const K_RECT all{0, 0, 640, 480};
    // Two characters at size 24 must advance more than 24 pixels in total.
    EXPECT_GT(RenderFontText(1, 10, 10, "Aあ", -1, PackScreenColor(255, 255, 255), PackScreenColor(0, 0, 255), h, 0,
                             target, &all, nullptr),
              24);
    const K_RECT box = InkBox(target);
    EXPECT_LT(box.left, box.right);
    // The ink may be at most one cell high.
    EXPECT_LT(box.bottom - box.top, Record(h)->CellHeight + 1);
    DeleteHandle(h);
  }
}

TEST_F(FontRoad, AFaceWithoutOutlinesDrawsThroughTextOut) {
  // Makes the real layer fail glyph outlines for this face only, so the font falls back to
  // TextOutA. The record then shows GdiTextFallback 1, and its FontType drops from the requested 2
  // to 0.
  KGdiFontFailGlyphOutlinesForTest("IPAGothic");
  const int h = CreateFontToHandle("IPAGothic", 24, -1, 2, 1, -1, 0, -1);
  ASSERT_GT(h, 0);
  EXPECT_EQ(1, Record(h)->GdiTextFallback);
  EXPECT_EQ(0, Record(h)->FontType);
  ASSERT_EQ(0, DrawTextWithFont(50, 60, "Pindroあ", PackScreenColor(255, 255, 255), h, 0, 0));
  const K_RECT box = InkBox(&SoftwarePrimaryScreen);
  ASSERT_LT(box.left, box.right);
  EXPECT_GE(box.left, 50);
  EXPECT_GE(box.top, 60 - Record(h)->BaselineAdjust / 2);
  // At size 24, more than 72 pixels of ink width are required.
  EXPECT_GT(box.right - box.left, 24 * 3) << "seven characters side by side";
}

using FontAfterStartUp = ScreenFixture;

// This test runs on ScreenFixture rather than FontRoad, so it sets up and tears down the font
// state itself. It starts graphics, so the real DirectDraw object exists.
TEST_F(FontAfterStartUp, PindroIsInkInItsBoxOnTheBlueScreen) {
  std::memset(&FontSystem, 0, sizeof(FontSystem));
  SetTextCharSet(1);
  StartGraphics(32);
  SetClearColor(0, 0, 255);
  ClearDrawTarget(nullptr);
  const int h = CreateFontToHandle(nullptr, 32, -1, 0, -1, -1, 0, -1);
  ASSERT_GT(h, 0);
  const unsigned int white = PackScreenColor(255, 255, 255);
  ASSERT_EQ(0, DrawTextWithFont(100, 100, "Pindro", white, h, 0, 0));
  const int advance = RenderFontText(0, 0, 0, "Pindro", -1, 0, 0, h, 0, nullptr, nullptr, nullptr);
  ASSERT_GT(advance, 32 * 2);
  const FontHandleRecord* f = LookUpFontRecord(h, 0);
  const int top = 100 - f->BaselineAdjust / 2;
  const K_RECT box{100, top, 100 + advance, top + f->CellHeight};
  // ink counts white pixels inside the expected cell. changed counts every pixel that is neither
  // white inside the cell nor the blue clear colour, so stray white outside the cell fails the
  // test too.
  int ink = 0, changed = 0;
  for (int y = 0; y < SoftwarePrimaryScreen.Height; ++y) {
    for (int x = 0; x < SoftwarePrimaryScreen.Width; ++x) {
      const std::uint32_t p = ScreenPixel(x, y);
      const bool inside = x >= box.left && x < box.right && y >= box.top && y < box.bottom;
      if (p == 0xFFFFFF && inside) ++ink;
      else if (p != 0x0000FF) ++changed;
    }
  }
  // Six letters at size 32 must leave more than 120 white pixels.
  EXPECT_GT(ink, 6 * 20) << "six letters of ink";
  EXPECT_EQ(0, changed) << "nothing but the letters changed";
  DeleteHandle(h);
  TerminateGraphics();
  SetTextCharSet(0);
  std::memset(&FontSystem, 0, sizeof(FontSystem));
}
