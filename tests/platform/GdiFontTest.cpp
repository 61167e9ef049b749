// Gdi fonts: metrics, glyph bitmaps in every format, code pages, face resolution, TextOutA into 8-bit sections,
// extents, enumeration, selection and broken font files. Exact values are checked against glyphs and tables read
// straight from FreeType here, with the sizing rule written out again.
#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_TRUETYPE_TABLES_H
#include <gtest/gtest.h>
#include <iconv.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Gdi/KGdi.h"
#include "Platform/Gdi/KGdiWindow.h"

namespace {

// Shift-JIS (code page 932) spellings, written as bytes.
const char kMsGothic[] = "\x82\x6c\x82\x72\x20\x83\x53\x83\x56\x83\x62\x83\x4e";       // full-width MS Gothic
const char kIpaGothicJa[] = "IPA\x83\x53\x83\x56\x83\x62\x83\x4e";                        // IPA + Gothic in kana
const char kIpaPGothicJa[] = "IPA P\x83\x53\x83\x56\x83\x62\x83\x4e";                     // IPA P + Gothic in kana

// The file of a family's style as fontconfig lists it: the roman, normal-width file nearest to the weight.
std::string FontFile(const char* family, int fcWeight) {
  // FcFontList matches the family pattern without fontconfig's substitution, so an unknown family
  // gives an empty set and FontFile returns an empty path, which RefFace then fails to open. Only
  // the file, weight, slant and width are fetched for each listed font.
  FcInit();
  FcPattern* pattern = FcPatternCreate();
  FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(family));
  FcObjectSet* objects = FcObjectSetBuild(FC_FILE, FC_WEIGHT, FC_SLANT, FC_WIDTH, nullptr);
  FcFontSet* set = FcFontList(nullptr, pattern, objects);
  std::string best;
  // Starts far above any real weight distance, so the first roman, normal-width candidate always
  // replaces it.
  int bestScore = 1 << 30;
  for (int i = 0; set != nullptr && i < set->nfont; ++i) {
    FcChar8* file = nullptr;
    // The defaults stand in for properties a font leaves out: a font without FC_WIDTH counts as
    // normal width and one without FC_SLANT as roman.
    int weight = 0, slant = 0, width = 100;
    FcPatternGetString(set->fonts[i], FC_FILE, 0, &file);
    FcPatternGetInteger(set->fonts[i], FC_WEIGHT, 0, &weight);
    FcPatternGetInteger(set->fonts[i], FC_SLANT, 0, &slant);
    FcPatternGetInteger(set->fonts[i], FC_WIDTH, 0, &width);
    // Italic or oblique files and condensed or expanded widths are skipped, so only upright,
    // normal-width files compete.
    if (slant != 0 || width != 100) continue;
    // The score is the distance in fontconfig weight units: asking for FC_WEIGHT_BOLD (200) among
    // a regular file (80) and a bold file (200) scores 120 and 0, so the bold file wins.
    int score = std::abs(weight - fcWeight);
    // The strict comparison keeps the first file listed when two files are equally near the
    // weight.
    if (score < bestScore) {
      bestScore = score;
      // The path is copied into the string here because the set's own storage is freed below.
      best = reinterpret_cast<const char*>(file);
    }
  }
  // Every fontconfig object made above is released before returning, whether or not a file was
  // found.
  if (set != nullptr) FcFontSetDestroy(set);
  FcObjectSetDestroy(objects);
  FcPatternDestroy(pattern);
  return best;
}

// A glyph as FreeType renders it, monochrome or grey, with its placement.
struct RefGlyph {
  // width and rows give the bitmap size in pixels; left is the offset from the pen to the bitmap's
  // left edge; top is the height of its top row above the baseline; advance is the pen step,
  // rounded to whole pixels.
  int width = 0, rows = 0, left = 0, top = 0, advance = 0;
  std::vector<int> pixels;  // 0/1 or 0..255
  // Pixels are stored row by row with no padding, so the stride is width, not the FreeType pitch.
  bool ink(int x, int y) const { return pixels[static_cast<std::size_t>(y) * width + x] != 0; }
};

// A face opened straight from its file, sized by the cell-height rule: the em is the cell height scaled by
// unitsPerEm / (winAscent + winDescent), rounded.
struct RefFace {
  FT_Library library = nullptr;
  FT_Face face = nullptr;
  long upem = 0, winAscent = 0, winDescent = 0, lineGap = 0, hheaSpan = 0, maxAdvance = 0;
  long ppem = 0;
  // When the file can't be opened, face stays null and every other field keeps its zero; each test
  // asserts on face before it uses anything else.
  RefFace(const std::string& path, int cellHeight) {
    FT_Init_FreeType(&library);
    if (FT_New_Face(library, path.c_str(), 0, &face) != 0) {
      face = nullptr;
      return;
    }
    // Selecting the Unicode charmap lets Render look glyphs up by code point.
    FT_Select_Charmap(face, FT_ENCODING_UNICODE);
    auto* os2 = static_cast<TT_OS2*>(FT_Get_Sfnt_Table(face, FT_SFNT_OS2));
    auto* hhea = static_cast<TT_HoriHeader*>(FT_Get_Sfnt_Table(face, FT_SFNT_HHEA));
    upem = face->units_per_EM;
    winAscent = os2->usWinAscent;
    winDescent = os2->usWinDescent;
    lineGap = hhea->Line_Gap;
    // The hhea descender is negative, so subtracting it gives the full hhea span in font units.
    hheaSpan = hhea->Ascender - hhea->Descender;
    maxAdvance = hhea->advance_Width_Max;
    // The em comes from the cell height shared out over the Windows ascent plus descent. For
    // example, cell 16, upem 1000 and a win span of 1200 give 16 * 1000 / 1200 = 13.33, so 13
    // pixels per em.
    ppem = std::lround(cellHeight * static_cast<double>(upem) / (winAscent + winDescent));
    // A width of 0 tells FreeType to use the same value as the height, so the face is sized square
    // at ppem.
    FT_Set_Pixel_Sizes(face, 0, static_cast<FT_UInt>(ppem));
  }
  ~RefFace() {
    if (face != nullptr) FT_Done_Face(face);
    FT_Done_FreeType(library);
  }
  // With byIndex, c is taken as a glyph index rather than a code point; Render(0, true, true)
  // renders glyph 0, which the tests use as the face's default glyph.
  RefGlyph Render(char32_t c, bool mono, bool byIndex = false) const {
    RefGlyph g;
    FT_UInt index = byIndex ? static_cast<FT_UInt>(c) : FT_Get_Char_Index(face, c);
    // Both modes load with mono-target hinting, and FT_LOAD_NO_BITMAP makes FreeType ignore
    // embedded strikes and render from the outline.
    EXPECT_EQ(FT_Load_Glyph(face, index, FT_LOAD_TARGET_MONO | FT_LOAD_NO_BITMAP), 0);
    EXPECT_EQ(FT_Render_Glyph(face->glyph, mono ? FT_RENDER_MODE_MONO : FT_RENDER_MODE_NORMAL), 0);
    const FT_Bitmap& b = face->glyph->bitmap;
    g.width = static_cast<int>(b.width);
    g.rows = static_cast<int>(b.rows);
    g.left = face->glyph->bitmap_left;
    g.top = face->glyph->bitmap_top;
    // The advance is in 26.6 fixed point; adding 32 before dividing rounds to the nearest pixel.
    // For example, 600 gives 632 / 64 = 9 (9.375 rounded down), and 620 gives 10.
    g.advance = static_cast<int>((face->glyph->advance.x + 32) / 64);
    for (int y = 0; y < g.rows; ++y)
      for (int x = 0; x < g.width; ++x) {
        // Rows are addressed through the FreeType pitch, which can be wider than the pixel width
        // because of padding.
        const unsigned char* row = b.buffer + y * b.pitch;
        // In mono bitmaps bit 7 of each byte is the leftmost pixel: x = 10 reads byte 1, shifted
        // right by 7 - 2 = 5.
        g.pixels.push_back(mono ? (row[x / 8] >> (7 - x % 8)) & 1 : row[x]);
      }
    return g;
  }
};

// A memory DC with a font selected; both freed at the end.
struct FontDc {
  K_HDC dc = nullptr;
  K_HFONT font = nullptr;
  K_HGDIOBJ previous = nullptr;
  // The defaults request IPAGothic at normal weight in the Shift-JIS charset, non-antialiased and
  // fixed pitch, which is what most tests compare against.
  explicit FontDc(int height, const char* face = "IPAGothic", int weight = K_FW_NORMAL,
                  K_DWORD charSet = K_SHIFTJIS_CHARSET) {
    dc = K_CreateCompatibleDC(nullptr);
    font = K_CreateFontA(height, 0, 0, 0, weight, 0, 0, 0, charSet, K_OUT_DEFAULT_PRECIS, K_CLIP_DEFAULT_PRECIS,
                         K_NONANTIALIASED_QUALITY, K_FIXED_PITCH, face);
    // The DC's previous object is kept only when the font was created and selected, so the
    // destructor restores it only then.
    if (font != nullptr) previous = K_SelectObject(dc, font);
  }
  ~FontDc() {
    // The original object goes back into the DC before this font is deleted, then the DC itself is
    // deleted.
    if (previous != nullptr) K_SelectObject(dc, previous);
    if (font != nullptr) K_DeleteObject(font);
    K_DeleteDC(dc);
  }
  K_TEXTMETRICA Metrics() const {
    K_TEXTMETRICA tm{};
    // The expectation runs inside the caller's test, so a failed metrics call is reported there
    // while tm stays zeroed.
    EXPECT_TRUE(K_GetTextMetricsA(dc, &tm));
    return tm;
  }
};

// Each MAT2 entry is a fixed-point value written as {fract, value}, so {0, 1} is 1.0 and this is
// the identity transform.
const K_MAT2 kIdentity = {{0, 1}, {0, 0}, {0, 0}, {0, 1}};

struct Outline {
  // result stays K_GDI_ERROR when the size query fails, so callers can test that one field.
  K_DWORD result = K_GDI_ERROR;
  K_GLYPHMETRICS gm{};
  // bits holds exactly the size the query reported.
  std::vector<std::uint8_t> bits;
};

// The size query, then the bitmap into a buffer of exactly that size.
Outline GetOutline(K_HDC dc, K_UINT code, K_UINT format) {
  Outline o;
  // The first call passes no buffer, so it returns the size needed.
  K_DWORD size = K_GetGlyphOutlineA(dc, code, format, &o.gm, 0, nullptr, &kIdentity);
  if (size == K_GDI_ERROR) return o;
  // The buffer is pre-filled with 0xCD, so bytes the call leaves unwritten stay recognisable.
  o.bits.assign(size, 0xCD);
  // A zero size, as for a blank glyph, passes a null buffer so nothing can be written.
  o.result = K_GetGlyphOutlineA(dc, code, format, &o.gm, size, size ? o.bits.data() : nullptr, &kIdentity);
  return o;
}

std::size_t PitchOf(K_UINT format, K_UINT width) {
  // 1-bit rows are padded to whole 32-bit words: width 33 gives (33 + 31) / 32 * 4 = 8 bytes. Grey
  // rows take one byte per pixel padded to four: width 13 gives 16 bytes.
  return format == K_GGO_BITMAP ? (width + 31) / 32 * 4 : (width + 3) / 4 * 4;
}

// Compares a 1-bit outline with FreeType's monochrome glyph, bit for bit, padding bits included.
void ExpectSameBits(const Outline& o, const RefGlyph& ref) {
  // The ASSERTs end this helper early on a size mismatch, so the loop below never reads past
  // either bitmap.
  ASSERT_EQ(o.gm.gmBlackBoxX, static_cast<K_UINT>(ref.width));
  ASSERT_EQ(o.gm.gmBlackBoxY, static_cast<K_UINT>(ref.rows));
  std::size_t pitch = PitchOf(K_GGO_BITMAP, o.gm.gmBlackBoxX);
  int wrong = 0;
  for (int y = 0; y < ref.rows; ++y)
    for (std::size_t x = 0; x < pitch * 8; ++x) {
      bool bit = (o.bits[y * pitch + x / 8] >> (7 - x % 8)) & 1;
      // Past ref.width the wanted value is false, and ref.ink is never asked about x outside the
      // glyph.
      bool want = static_cast<int>(x) < ref.width && ref.ink(static_cast<int>(x), y);
      wrong += bit != want;
    }
  EXPECT_EQ(wrong, 0);
}

TEST(GdiFont, MetricsSpreadTheWinMetricsOverTheCellHeight) {
  struct Case {
    const char* face;
    const char* family;
  };
  const Case faces[] = {{"IPAGothic", "IPAGothic"}, {"DejaVu Sans", "DejaVu Sans"}};
  for (const Case& f : faces)
    for (int height : {8, 12, 16, 24, 33, 64, 256}) {
      SCOPED_TRACE(std::string(f.face) + " " + std::to_string(height));
      RefFace ref(FontFile(f.family, FC_WEIGHT_REGULAR), height);
      ASSERT_NE(ref.face, nullptr);
      FontDc font(height, f.face);
      ASSERT_NE(font.font, nullptr);
      K_TEXTMETRICA tm = font.Metrics();
      // scale converts font units to pixels at the em the cell-height rule chose.
      const double scale = static_cast<double>(ref.ppem) / ref.upem;
      // The ascent is the Windows ascent's share of the cell, rounded: with height 16, winAscent
      // 880 and winDescent 120 it is 14.08, so 14, leaving a descent of 2.
      long ascent = std::lround(ref.winAscent * static_cast<double>(height) / (ref.winAscent + ref.winDescent));
      // The external leading is the hhea line gap minus the part of the Windows span that exceeds
      // the hhea span, scaled to pixels; a negative result is clamped to 0 in the check below.
      long external = std::lround((ref.lineGap - (ref.winAscent + ref.winDescent - ref.hheaSpan)) * scale);
      EXPECT_EQ(tm.tmHeight, height);
      EXPECT_EQ(tm.tmAscent, ascent);
      EXPECT_EQ(tm.tmDescent, height - ascent);
      // The internal leading is whatever of the cell lies outside the em.
      EXPECT_EQ(tm.tmInternalLeading, height - ref.ppem);
      EXPECT_EQ(tm.tmExternalLeading, std::max(0L, external));
      EXPECT_GE(tm.tmExternalLeading, 0);
      EXPECT_EQ(tm.tmMaxCharWidth, std::lround(ref.maxAdvance * scale));
      EXPECT_EQ(tm.tmCharSet, K_SHIFTJIS_CHARSET);
      EXPECT_EQ(tm.tmWeight, K_FW_NORMAL);
    }
}

TEST(GdiFont, NegativeHeightIsTheEm) {
  // The reference face here is used only for upem and the Windows ascent and descent, so the size
  // it was opened at doesn't matter.
  RefFace ref(FontFile("IPAGothic", FC_WEIGHT_REGULAR), 16);
  for (int em : {10, 16, 40}) {
    SCOPED_TRACE(em);
    FontDc font(-em);
    ASSERT_NE(font.font, nullptr);
    K_TEXTMETRICA tm = font.Metrics();
    // A negative height asks for the em, and the cell is the em scaled back up by the win span: em
    // 16, upem 1000 and span 1200 give 19.2, so 19, with 3 pixels of internal leading.
    EXPECT_EQ(tm.tmHeight, std::lround(em * static_cast<double>(ref.winAscent + ref.winDescent) / ref.upem));
    EXPECT_EQ(tm.tmInternalLeading, tm.tmHeight - em);
  }
}

TEST(GdiFont, GlyphBitmapsInEveryFormatAndHeight) {
  // 'A', HIRAGANA A, the CP932-only circled one (NEC row 13), and 0x5C, which stays a backslash.
  struct Code {
    K_UINT code;
    char32_t unicode;
  };
  // Each entry pairs the byte code passed to the API with the Unicode code point FreeType renders
  // for it.
  const Code codes[] = {{'A', U'A'}, {0x82A0, U'\u3042'}, {0x8740, U'\u2460'}, {0x5C, U'\\'}};
  const K_UINT formats[] = {K_GGO_BITMAP, K_GGO_GRAY4_BITMAP, K_GGO_GRAY8_BITMAP};
  for (int height : {12, 16, 32, 256}) {  // 256: eight times a 32-pixel text
    RefFace ref(FontFile("IPAGothic", FC_WEIGHT_REGULAR), height);
    FontDc font(height);
    ASSERT_NE(font.font, nullptr);
    for (const Code& c : codes)
      for (K_UINT format : formats) {
        SCOPED_TRACE("height " + std::to_string(height) + " code " + std::to_string(c.code) + " format " +
                     std::to_string(format));
        // Only the 1-bit format is compared bit for bit; grey formats are compared level by level.
        const bool mono = format == K_GGO_BITMAP;
        RefGlyph want = ref.Render(c.unicode, mono);
        Outline o = GetOutline(font.dc, c.code, format);
        ASSERT_NE(o.result, K_GDI_ERROR);
        // The returned size is the padded row length times the number of rows, so it is also
        // always a multiple of four.
        EXPECT_EQ(o.result, PitchOf(format, o.gm.gmBlackBoxX) * o.gm.gmBlackBoxY);
        EXPECT_EQ(o.result % 4, 0u);
        EXPECT_EQ(o.gm.gmCellIncX, want.advance);
        EXPECT_EQ(o.gm.gmCellIncY, 0);
        EXPECT_EQ(o.gm.gmptGlyphOrigin.x, want.left);
        // The glyph origin's y matches FreeType's bitmap_top, measured upward from the baseline.
        EXPECT_EQ(o.gm.gmptGlyphOrigin.y, want.top);  // above the baseline
        EXPECT_GT(o.gm.gmptGlyphOrigin.y, 0);
        if (mono) {
          ExpectSameBits(o, want);
          K_GLYPHMETRICS metricsOnly{};
          // GGO_METRICS returns 0 and must fill in exactly the same metrics as the bitmap call.
          EXPECT_EQ(K_GetGlyphOutlineA(font.dc, c.code, K_GGO_METRICS, &metricsOnly, 0, nullptr, &kIdentity), 0u);
          EXPECT_EQ(std::memcmp(&metricsOnly, &o.gm, sizeof metricsOnly), 0);
          continue;
        }
        ASSERT_EQ(o.gm.gmBlackBoxX, static_cast<K_UINT>(want.width));
        ASSERT_EQ(o.gm.gmBlackBoxY, static_cast<K_UINT>(want.rows));
        // GRAY4 levels run from 0 to 16 and GRAY8 levels from 0 to 64.
        const int top = format == K_GGO_GRAY4_BITMAP ? 16 : 64;
        std::size_t pitch = PitchOf(format, o.gm.gmBlackBoxX);
        int highest = 0, misplaced = 0;
        for (int y = 0; y < want.rows; ++y)
          for (std::size_t x = 0; x < pitch; ++x) {
            int level = o.bits[y * pitch + x];
            highest = std::max(highest, level);
            // A level passes when level * 255 is within 255 of coverage * top. For GRAY8 with
            // coverage 128, the ideal is 32.1: level 32 differs by 32 and passes, 33 differs by
            // 223 and passes, 34 differs by 478 and counts as misplaced. Padding bytes must be 0.
            int coverage = static_cast<int>(x) < want.width ? want.pixels[y * want.width + x] : 0;
            // A level stands for its share of the pixel's coverage, to within one level.
            misplaced += std::abs(level * 255 - coverage * top) > 255 || level > top;
          }
        EXPECT_EQ(misplaced, 0);
        // From 32 pixels up, some pixel of each glyph is fully covered, so the top level must
        // appear; smaller glyphs might have none.
        if (height >= 32) {
          EXPECT_EQ(highest, top);
        }
      }
  }
}

TEST(GdiFont, BlankGlyphsAreOneByOneWithSizeZero) {
  FontDc font(24);
  for (K_UINT code : {0x20u, 0x8140u})  // space, ideographic space
    for (K_UINT format : {K_GGO_BITMAP, K_GGO_GRAY4_BITMAP, K_GGO_GRAY8_BITMAP}) {
      SCOPED_TRACE(std::to_string(code) + " " + std::to_string(format));
      K_GLYPHMETRICS gm{};
      // A blank glyph reports size 0 yet still a 1x1 black box and a positive advance.
      EXPECT_EQ(K_GetGlyphOutlineA(font.dc, code, format, &gm, 0, nullptr, &kIdentity), 0u);
      EXPECT_EQ(gm.gmBlackBoxX, 1u);
      EXPECT_EQ(gm.gmBlackBoxY, 1u);
      EXPECT_GT(gm.gmCellIncX, 0);
      // A buffer is passed with size 0; the sentinel byte must survive, showing nothing was
      // written.
      std::uint8_t byte = 0xAB;
      EXPECT_EQ(K_GetGlyphOutlineA(font.dc, code, format, &gm, 0, &byte, &kIdentity), 0u);
      EXPECT_EQ(byte, 0xAB);
    }
}

// A double-byte code decoded by iconv in a code page; 0 when it means nothing there.
char32_t DecodeWithIconv(const char* codePage, K_UINT code) {
  // An unknown code page name makes iconv_open fail, which reads as 0, the same as an undecodable
  // code.
  iconv_t cd = iconv_open("UTF-32LE", codePage);
  if (cd == reinterpret_cast<iconv_t>(-1)) return 0;
  // The lead byte is the high byte: 0x82A0 is passed as 0x82 then 0xA0.
  char in[2] = {static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
  char32_t out[2] = {};
  char* inPtr = in;
  char* outPtr = reinterpret_cast<char*>(out);
  std::size_t inLeft = 2, outLeft = sizeof out;
  std::size_t r = iconv(cd, &inPtr, &inLeft, &outPtr, &outLeft);
  iconv_close(cd);
  // outLeft of 4 means exactly one character was produced into the 8-byte buffer; a conversion
  // error, an incomplete sequence or two characters all return 0.
  return r == static_cast<std::size_t>(-1) || outLeft != 4 ? 0 : out[0];
}

TEST(GdiFont, CodesDecodeInTheCodePageOfTheCharset) {
  // 'A', a native character of each charset spelled in its code page, and the bytes of the CP932-only circled
  // one, which mean something else (or nothing) in the other code pages.
  struct Case {
    K_DWORD charSet;
    const char* codePage;
    K_UINT native;
    char32_t nativeUnicode;
  };
  // DEFAULT_CHARSET is expected to decode the same as Shift-JIS, through CP932.
  const Case cases[] = {{K_SHIFTJIS_CHARSET, "CP932", 0x82A0, U'\u3042'},
                        {K_DEFAULT_CHARSET, "CP932", 0x82A0, U'\u3042'},
                        {K_HANGUL_CHARSET, "CP949", 0xAAA2, U'\u3042'},
                        {K_GB2312_CHARSET, "CP936", 0xA4A2, U'\u3042'},
                        {K_CHINESEBIG5_CHARSET, "CP950", 0xA4A4, U'\u4E2D'}};
  RefFace ref(FontFile("IPAGothic", FC_WEIGHT_REGULAR), 32);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.codePage + std::to_string(c.charSet));
    // The code page table is checked first, so a later mismatch points at the font code and not at
    // the test's spelling.
    ASSERT_EQ(DecodeWithIconv(c.codePage, c.native), c.nativeUnicode);
    FontDc font(32, "IPAGothic", K_FW_NORMAL, c.charSet);
    ASSERT_NE(font.font, nullptr);
    // 'A' is a single byte and must render identically under every charset.
    ExpectSameBits(GetOutline(font.dc, 'A', K_GGO_BITMAP), ref.Render(U'A', true));
    ExpectSameBits(GetOutline(font.dc, c.native, K_GGO_BITMAP), ref.Render(c.nativeUnicode, true));
    char32_t other = DecodeWithIconv(c.codePage, 0x8740);
    if (std::string(c.codePage) == "CP932") ASSERT_EQ(other, U'\u2460');
    else ASSERT_NE(other, U'\u2460');
    // When the bytes mean nothing in the code page, the default glyph (index 0) is expected. A
    // code point IPAGothic lacks also renders glyph 0 through Render, since FT_Get_Char_Index
    // returns 0 for it.
    ExpectSameBits(GetOutline(font.dc, 0x8740, K_GGO_BITMAP), other ? ref.Render(other, true) : ref.Render(0, true, true));
  }
}

TEST(GdiFont, Cp932ExtensionRowsDecode) {
  RefFace ref(FontFile("IPAGothic", FC_WEIGHT_REGULAR), 32);
  FontDc font(32);
  struct Case {
    K_UINT code;
    char32_t unicode;
  };
  // NEC row 13, NEC-selected IBM extensions, IBM extensions.
  for (const Case& c : {Case{0x8754, U'\u2160'}, Case{0xED40, U'\u7E8A'}, Case{0xFA40, U'\u2170'}}) {
    SCOPED_TRACE(c.code);
    // The face must actually hold the character, otherwise the comparison would pass against the
    // default glyph even if decoding failed.
    ASSERT_NE(FT_Get_Char_Index(ref.face, c.unicode), 0u);
    ExpectSameBits(GetOutline(font.dc, c.code, K_GGO_BITMAP), ref.Render(c.unicode, true));
  }
}

TEST(GdiFont, CodesTheFaceLacksGiveItsDefaultGlyph) {
  RefFace ref(FontFile("IPAGothic", FC_WEIGHT_REGULAR), 32);
  RefGlyph fallback = ref.Render(0, true, true);
  // IPAGothic has no glyph for U+AC00, so the Hangul code below can only map to the default glyph.
  ASSERT_EQ(FT_Get_Char_Index(ref.face, U'\uAC00'), 0u);
  FontDc hangul(32, "IPAGothic", K_FW_NORMAL, K_HANGUL_CHARSET);
  ExpectSameBits(GetOutline(hangul.dc, 0xB0A1, K_GGO_BITMAP), fallback);  // HANGUL SYLLABLE GA
  FontDc japanese(32);
  ExpectSameBits(GetOutline(japanese.dc, 0x81, K_GGO_BITMAP), fallback);    // a lead byte alone
  // A trail byte of 0 doesn't complete the lead byte, so this pair also gives the default glyph.
  ExpectSameBits(GetOutline(japanese.dc, 0x8200, K_GGO_BITMAP), fallback);  // a lead byte with no trail
}

TEST(GdiFont, RequestsOutsideTheSupportedSetFail) {
  FontDc font(16);
  K_GLYPHMETRICS gm{};
  // {0, 2} is 2.0 on the diagonal, a doubling transform; only the identity is accepted.
  const K_MAT2 doubled = {{0, 2}, {0, 0}, {0, 0}, {0, 2}};
  EXPECT_EQ(K_GetGlyphOutlineA(font.dc, 'A', K_GGO_BITMAP, &gm, 0, nullptr, &doubled), K_GDI_ERROR);
  // The null matrix, null metrics, format 2, and a null DC on the following lines are each refused
  // with K_GDI_ERROR.
  EXPECT_EQ(K_GetGlyphOutlineA(font.dc, 'A', K_GGO_BITMAP, &gm, 0, nullptr, nullptr), K_GDI_ERROR);
  EXPECT_EQ(K_GetGlyphOutlineA(font.dc, 'A', K_GGO_BITMAP, nullptr, 0, nullptr, &kIdentity), K_GDI_ERROR);
  EXPECT_EQ(K_GetGlyphOutlineA(font.dc, 'A', 2 /* native outline */, &gm, 0, nullptr, &kIdentity), K_GDI_ERROR);
  EXPECT_EQ(K_GetGlyphOutlineA(nullptr, 'A', K_GGO_BITMAP, &gm, 0, nullptr, &kIdentity), K_GDI_ERROR);
  // A buffer one byte short is refused and not written.
  K_DWORD size = K_GetGlyphOutlineA(font.dc, 'A', K_GGO_GRAY8_BITMAP, &gm, 0, nullptr, &kIdentity);
  ASSERT_NE(size, K_GDI_ERROR);
  // The buffer is filled with 0xEE so any write from the refused call would show in the count
  // below.
  std::vector<std::uint8_t> buffer(size, 0xEE);
  EXPECT_EQ(K_GetGlyphOutlineA(font.dc, 'A', K_GGO_GRAY8_BITMAP, &gm, size - 1, buffer.data(), &kIdentity),
            K_GDI_ERROR);
  EXPECT_EQ(std::count(buffer.begin(), buffer.end(), 0xEE), static_cast<long>(size));
  // A height of 100000 is refused outright, with no font handle returned.
  EXPECT_EQ(K_CreateFontA(100000, 0, 0, 0, 400, 0, 0, 0, K_SHIFTJIS_CHARSET, 0, 0, 0, 0, "IPAGothic"), nullptr);
}

TEST(GdiFont, TheTestSwitchRefusesOutlinesOfTheNamedFace) {
  FontDc named(16, "DejaVu Sans");
  FontDc other(16, "IPAGothic");
  K_GLYPHMETRICS gm{};
  // The switch is process-wide state and is cleared again before the test ends, so later tests see
  // working outlines.
  KGdiFontFailGlyphOutlinesForTest("DejaVu Sans");
  // Even the blank space glyph, which needs no bitmap, is refused for the named face.
  EXPECT_EQ(K_GetGlyphOutlineA(named.dc, ' ', K_GGO_BITMAP, &gm, 0, nullptr, &kIdentity), K_GDI_ERROR);
  EXPECT_EQ(K_GetGlyphOutlineA(named.dc, 'A', K_GGO_GRAY4_BITMAP, &gm, 0, nullptr, &kIdentity), K_GDI_ERROR);
  EXPECT_NE(K_GetGlyphOutlineA(other.dc, 'A', K_GGO_BITMAP, &gm, 0, nullptr, &kIdentity), K_GDI_ERROR);
  K_SIZE extent{};
  // Only outline requests are refused; text measurement through the same face still works.
  EXPECT_TRUE(K_GetTextExtentPoint32A(named.dc, "A", 1, &extent));  // text still draws
  EXPECT_GT(extent.cx, 0);
  KGdiFontFailGlyphOutlinesForTest(nullptr);
  EXPECT_NE(K_GetGlyphOutlineA(named.dc, 'A', K_GGO_BITMAP, &gm, 0, nullptr, &kIdentity), K_GDI_ERROR);
}

// The advance of 'i' and the widest advance tell the monospaced and proportional IPA faces and DejaVu apart.
struct FaceSignature {
  K_LONG maxWidth;
  // short matches gmCellIncX's type in K_GLYPHMETRICS.
  short advanceOfI;
  bool operator==(const FaceSignature& o) const { return maxWidth == o.maxWidth && advanceOfI == o.advanceOfI; }
};
FaceSignature SignatureOf(const char* face) {
  // Height 40 is large enough that the three faces' advances and widest advances differ in whole
  // pixels.
  FontDc font(40, face);
  EXPECT_NE(font.font, nullptr);
  K_GLYPHMETRICS gm{};
  // The call's result isn't checked; a failure leaves gm zeroed, giving an advance of 0 that
  // matches no expected signature.
  K_GetGlyphOutlineA(font.dc, 'i', K_GGO_BITMAP, &gm, 0, nullptr, &kIdentity);
  return {font.Metrics().tmMaxCharWidth, gm.gmCellIncX};
}

TEST(GdiFont, FacesResolveByEveryNameAndFallBackToIpaGothic) {
  const FaceSignature gothic = SignatureOf("IPAGothic");
  const FaceSignature proportional = SignatureOf("IPAPGothic");
  const FaceSignature dejaVu = SignatureOf("DejaVu Sans");
  // The signatures must differ, or a case resolving to the wrong face could still pass.
  ASSERT_FALSE(gothic == proportional);
  ASSERT_FALSE(gothic == dejaVu);
  struct Case {
    const char* name;
    const char* face;
    FaceSignature want;
  };
  // null, empty, unknown and CP932 names all resolve to IPAGothic; a Japanese name picks its own
  // face; matching ignores case.
  const Case cases[] = {{"null", nullptr, gothic},
                        {"empty", "", gothic},
                        {"MS Gothic in CP932", kMsGothic, gothic},
                        {"unknown", "No Such Face", gothic},
                        {"Japanese name", kIpaGothicJa, gothic},
                        {"Japanese name of the proportional face", kIpaPGothicJa, proportional},
                        {"other case", "dejavu sans", dejaVu}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(SignatureOf(c.face) == c.want);
  }
}

TEST(GdiFont, BoldWithoutABoldStyleIsEmboldenedByOnePixel) {
  for (int height : {16, 32}) {
    SCOPED_TRACE(height);
    FontDc regular(height, "IPAGothic", K_FW_NORMAL);
    // FW_SEMIBOLD is requested of IPAGothic; the test expects a synthetic emboldening, which adds
    // exactly one pixel to both the widest advance and each glyph's advance.
    FontDc bold(height, "IPAGothic", K_FW_SEMIBOLD);
    EXPECT_EQ(bold.Metrics().tmMaxCharWidth, regular.Metrics().tmMaxCharWidth + 1);
    Outline a = GetOutline(regular.dc, 0x82A0, K_GGO_BITMAP);
    Outline b = GetOutline(bold.dc, 0x82A0, K_GGO_BITMAP);
    EXPECT_EQ(b.gm.gmCellIncX, a.gm.gmCellIncX + 1);
    // The emboldened black box is at least as wide as the regular one.
    EXPECT_GE(b.gm.gmBlackBoxX, a.gm.gmBlackBoxX);
  }
  // A family with a bold style uses it as it is.
  RefFace boldFile(FontFile("DejaVu Sans", FC_WEIGHT_BOLD), 32);
  FontDc dejaVuBold(32, "DejaVu Sans", K_FW_BOLD);
  EXPECT_EQ(dejaVuBold.Metrics().tmMaxCharWidth,
            std::lround(boldFile.maxAdvance * static_cast<double>(boldFile.ppem) / boldFile.upem));
  ExpectSameBits(GetOutline(dejaVuBold.dc, 'A', K_GGO_BITMAP), boldFile.Render(U'A', true));
}

TEST(GdiFont, FaceNamesAreCutAtThirtyOneBytes) {
  // 31 bytes is the longest face name that fits a 32-byte face name field with its terminator.
  const std::string family = "Abcdefghijklmnopqrstuvwxyz01234";  // 31 bytes
  ASSERT_TRUE(KGdiFontAddFaceForTest(family.c_str(), FontFile("DejaVu Sans", FC_WEIGHT_REGULAR).c_str()));
  const std::string longer = family + "56789 and more";
  // Only the first 31 bytes of the longer name are used, which equal the registered family, so it
  // resolves to the DejaVu file.
  EXPECT_TRUE(SignatureOf(longer.c_str()) == SignatureOf("DejaVu Sans"));
}

void WriteFile(const char* path, const std::vector<char>& bytes) {
  // Files are written into the working directory, relative to wherever the test runs.
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

TEST(GdiFont, FontFilesFreeTypeRefusesFailCreation) {
  std::vector<char> garbage(4096);
  // A fixed byte pattern from the index, so every run writes the same file.
  for (std::size_t i = 0; i < garbage.size(); ++i) garbage[i] = static_cast<char>(i * 131 + 7);
  WriteFile("garbage.ttf", garbage);
  WriteFile("empty.ttf", {});
  // The first 12 bytes of the pattern are reused as an sfnt offset table; the bytes overwritten
  // here give a table count of 127 with no table directory following.
  std::vector<char> header(garbage.begin(), garbage.begin() + 12);
  header[0] = 0, header[1] = 1, header[2] = 0, header[3] = 0, header[4] = 0, header[5] = 0x7F;  // 127 tables
  WriteFile("tables.ttf", header);
  struct Case {
    const char* family;
    const char* path;
  };
  for (const Case& c : {Case{"Broken Garbage", "garbage.ttf"}, Case{"Broken Empty", "empty.ttf"},
                        Case{"Broken Tables", "tables.ttf"}, Case{"Broken Missing", "missing.ttf"}}) {
    SCOPED_TRACE(c.family);
    // Registering accepts any path, even a missing file; the failure has to appear when the font
    // is created.
    ASSERT_TRUE(KGdiFontAddFaceForTest(c.family, c.path));
    EXPECT_EQ(K_CreateFontA(16, 0, 0, 0, 400, 0, 0, 0, K_SHIFTJIS_CHARSET, 0, 0, 0, 0, c.family), nullptr);
  }
}

TEST(GdiFont, TruncatedFontFilesNeverWriteOutsideTheirBuffers) {
  std::ifstream in(FontFile("DejaVu Sans", FC_WEIGHT_REGULAR), std::ios::binary);
  std::vector<char> whole((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The file must be large enough that the four cuts fall at clearly different depths.
  ASSERT_GT(whole.size(), 100000u);
  // Cuts range from inside the header to just short of the end, so both early and late parse
  // failures are exercised.
  for (std::size_t cut : {std::size_t{64}, std::size_t{2048}, whole.size() / 2, whole.size() - 1000}) {
    SCOPED_TRACE(cut);
    std::string family = "Cut " + std::to_string(cut);
    std::string path = family + ".ttf";
    // Each cut gets its own family and file name, so no cut reuses a face registered for another.
    WriteFile(path.c_str(), std::vector<char>(whole.begin(), whole.begin() + static_cast<long>(cut)));
    ASSERT_TRUE(KGdiFontAddFaceForTest(family.c_str(), path.c_str()));
    FontDc font(24, family.c_str());
    if (font.font == nullptr) continue;  // refused: the outcome wanted for most cuts
    // Whatever loads must answer within its buffers (the sanitizers watch the writes).
    for (K_UINT code : {K_UINT{'A'}, K_UINT{'g'}, K_UINT{0x82A0}}) {
      Outline o = GetOutline(font.dc, code, K_GGO_GRAY8_BITMAP);
      if (o.result != K_GDI_ERROR) {
        // When an outline succeeds, its size must match the buffer sized by the query.
        EXPECT_EQ(o.result, o.bits.size());
      }
    }
    K_SIZE extent{};
    // The result is ignored; only that measurement stays within its memory matters.
    K_GetTextExtentPoint32A(font.dc, "Ag", 2, &extent);
  }
}

// An 8-bit top-down section selected into a memory DC, as the text fall-back makes it.
struct TextSection {
  K_HDC dc = nullptr;
  K_HBITMAP bitmap = nullptr;
  K_HGDIOBJ previousBitmap = nullptr;
  std::uint8_t* bits = nullptr;
  K_BITMAP info{};
  TextSection(int width, int height) {
    // The header is followed by room for 256 palette entries, all zero.
    std::vector<std::uint8_t> header(sizeof(K_BITMAPINFOHEADER) + 256 * sizeof(K_RGBQUAD), 0);
    auto* h = reinterpret_cast<K_BITMAPINFOHEADER*>(header.data());
    // 40 is the size of K_BITMAPINFOHEADER.
    h->biSize = 40;
    h->biWidth = width;
    // A negative height makes the section top-down, so row 0 is the top row that at() reads first.
    h->biHeight = -height;
    h->biPlanes = 1;
    h->biBitCount = 8;
    h->biCompression = K_BI_RGB;
    dc = K_CreateCompatibleDC(nullptr);
    void* p = nullptr;
    bitmap = K_CreateDIBSection(dc, reinterpret_cast<K_BITMAPINFO*>(header.data()), K_DIB_PAL_COLORS, &p, nullptr,
                                0);
    bits = static_cast<std::uint8_t*>(p);
    if (bitmap != nullptr) {
      previousBitmap = K_SelectObject(dc, bitmap);
      // The K_BITMAP filled here supplies bmWidthBytes, the padded row length at() depends on.
      K_GetObjectA(bitmap, sizeof info, &info);
    }
  }
  ~TextSection() {
    if (previousBitmap != nullptr) K_SelectObject(dc, previousBitmap);
    K_DeleteObject(bitmap);
    K_DeleteDC(dc);
  }
  // Rows are bmWidthBytes apart, which can exceed the pixel width.
  std::uint8_t at(int x, int y) const { return bits[y * info.bmWidthBytes + x]; }
};

TEST(GdiFontText, TextOutFillsTheBoxAndInksTheGlyphsUnantialiased) {
  for (int height : {16, 32}) {
    SCOPED_TRACE(height);
    RefFace ref(FontFile("IPAGothic", FC_WEIGHT_REGULAR), height);
    // An odd width forces padding: height 16 gives 49 pixels and rows of 52 bytes.
    TextSection section(3 * height + 1, height + 9);  // odd width: the rows are padded
    ASSERT_NE(section.bitmap, nullptr);
    EXPECT_EQ(section.info.bmWidthBytes % 4, 0);
    EXPECT_EQ(section.info.bmWidthBytes, (3 * height + 1 + 3) / 4 * 4);
    EXPECT_EQ(section.info.bmBitsPixel, 8);
    // Every byte starts as 0x77, so any pixel written outside the text box shows up.
    std::memset(section.bits, 0x77, static_cast<std::size_t>(section.info.bmWidthBytes) * (height + 9));
    K_HFONT font = K_CreateFontA(height, 0, 0, 0, 400, 0, 0, 0, K_SHIFTJIS_CHARSET, 0, 0, 0, 0, "IPAGothic");
    K_HGDIOBJ previousFont = K_SelectObject(section.dc, font);
    // With white text on a black background, ink is expected as 255 and the opaque background as 0
    // in the 8-bit section.
    K_SetTextColor(section.dc, 0xFFFFFF);
    K_SetBkColor(section.dc, 0x000000);
    const char text[] = "A\x82\xa0";  // 'A', HIRAGANA A
    K_SIZE extent{};
    ASSERT_TRUE(K_GetTextExtentPoint32A(section.dc, text, 3, &extent));
    RefGlyph a = ref.Render(U'A', true);
    RefGlyph hiragana = ref.Render(U'\u3042', true);
    // The extent is the sum of the two reference advances, and its height is the full cell.
    EXPECT_EQ(extent.cx, a.advance + hiragana.advance);
    EXPECT_EQ(extent.cy, height);
    const int x0 = 2, y0 = 5;
    ASSERT_TRUE(K_TextOutA(section.dc, x0, y0, text, 3));
    K_TEXTMETRICA tm{};
    K_GetTextMetricsA(section.dc, &tm);
    int wrong = 0;
    for (int y = 0; y < height + 9; ++y)
      for (int x = 0; x < 3 * height + 1; ++x) {
        // In opaque mode the whole box from the origin over the extent and the cell height must be
        // written.
        bool inBox = x >= x0 && x < x0 + extent.cx && y >= y0 && y < y0 + height;
        auto inkOf = [&](const RefGlyph& g, int penX) {
          // Each glyph's bitmap sits with its top row g.top pixels above the baseline, which is at
          // y0 plus the font's ascent.
          int gx = x - penX - g.left, gy = y - (y0 + tm.tmAscent - g.top);
          return gx >= 0 && gy >= 0 && gx < g.width && gy < g.rows && g.ink(gx, gy);
        };
        // Hiragana A is placed after A's advance.
        bool ink = inkOf(a, x0) || inkOf(hiragana, x0 + a.advance);
        std::uint8_t v = section.at(x, y);
        if (!inBox) wrong += v != 0x77;
        else wrong += ink ? v != 255 : v != 0;
      }
    EXPECT_EQ(wrong, 0);
    K_SelectObject(section.dc, previousFont);
    K_DeleteObject(font);
  }
}

TEST(GdiFontText, TransparentTextLeavesTheBackgroundAndClipsToTheSection) {
  // The 24-pixel font is taller than the 12-row section, so every draw is clipped.
  TextSection section(20, 12);
  ASSERT_NE(section.bitmap, nullptr);
  K_HFONT font = K_CreateFontA(24, 0, 0, 0, 400, 0, 0, 0, K_SHIFTJIS_CHARSET, 0, 0, 0, 0, "IPAGothic");
  K_HGDIOBJ previous = K_SelectObject(section.dc, font);
  std::memset(section.bits, 0x33, static_cast<std::size_t>(section.info.bmWidthBytes) * 12);
  // Opaque is expected as the initial mode, returned when it is replaced.
  EXPECT_EQ(K_SetBkMode(section.dc, K_TRANSPARENT), K_OPAQUE);
  // The nine origins below put the text partly above, left of, right of and below the section;
  // only ink may change pixels inside it.
  const char text[] = "\x82\xa0\x82\xa0\x82\xa0";
  // Partly above, left of, right of and below the section: only pixels inside are written, only with ink.
  for (int x : {-15, 10, 30})
    for (int y : {-14, 2, 11}) ASSERT_TRUE(K_TextOutA(section.dc, x, y, text, 6));
  int ink = 0, other = 0;
  for (int y = 0; y < 12; ++y)
    for (int x = 0; x < 20; ++x) {
      std::uint8_t v = section.at(x, y);
      ink += v == 255;
      // Any pixel that is neither ink nor the original 0x33 shows the background was painted or
      // something was written wrongly.
      other += v != 255 && v != 0x33;
    }
  EXPECT_GT(ink, 0);
  EXPECT_EQ(other, 0);
  // Mode 7 isn't a valid background mode, so the call returns 0.
  EXPECT_EQ(K_SetBkMode(section.dc, 7), 0);
  K_SelectObject(section.dc, previous);
  K_DeleteObject(font);
}

// A bitmap-only face: an 8-pixel strike with a hollow box for 'A'.
const char kBitmapFace[] =
    "STARTFONT 2.1\n"
    "FONT -kelvo-box-medium-r-normal--8-80-75-75-c-80-iso10646-1\n"
    "SIZE 8 75 75\n"
    "FONTBOUNDINGBOX 8 8 0 -1\n"
    "STARTPROPERTIES 4\n"
    "FONT_ASCENT 7\n"
    "FONT_DESCENT 1\n"
    "CHARSET_REGISTRY \"ISO10646\"\n"
    "CHARSET_ENCODING \"1\"\n"
    "ENDPROPERTIES\n"
    "CHARS 1\n"
    "STARTCHAR A\n"
    "ENCODING 65\n"
    "SWIDTH 1000 0\n"
    "DWIDTH 8 0\n"
    "BBX 8 8 0 -1\n"
    "BITMAP\n"
    "FF\n81\n81\n81\n81\n81\n81\nFF\n"
    "ENDCHAR\n"
    "ENDFONT\n";

TEST(GdiFontText, FacesWithoutOutlinesRefuseGlyphOutlinesAndDrawWithTextOut) {
  // The string's terminator is left out of the file.
  WriteFile("box.bdf", std::vector<char>(kBitmapFace, kBitmapFace + sizeof kBitmapFace - 1));
  ASSERT_TRUE(KGdiFontAddFaceForTest("Bitmap Box", "box.bdf"));
  TextSection section(12, 10);
  ASSERT_NE(section.bitmap, nullptr);
  K_HFONT font = K_CreateFontA(8, 0, 0, 0, 400, 0, 0, 0, K_SHIFTJIS_CHARSET, 0, 0, 0, 0, "Bitmap Box");
  ASSERT_NE(font, nullptr);
  K_HGDIOBJ previous = K_SelectObject(section.dc, font);
  K_TEXTMETRICA tm{};
  ASSERT_TRUE(K_GetTextMetricsA(section.dc, &tm));
  // The height and ascent come from the strike's 8-pixel size and its FONT_ASCENT of 7.
  EXPECT_EQ(tm.tmHeight, 8);
  EXPECT_EQ(tm.tmAscent, 7);
  K_GLYPHMETRICS gm{};
  // A face with no outlines refuses every outline request, even for a blank glyph.
  EXPECT_EQ(K_GetGlyphOutlineA(section.dc, ' ', K_GGO_BITMAP, &gm, 0, nullptr, &kIdentity), K_GDI_ERROR);
  EXPECT_EQ(K_GetGlyphOutlineA(section.dc, 'A', K_GGO_GRAY8_BITMAP, &gm, 0, nullptr, &kIdentity), K_GDI_ERROR);
  K_SIZE extent{};
  ASSERT_TRUE(K_GetTextExtentPoint32A(section.dc, "A", 1, &extent));
  // The extent uses the glyph's 8-pixel device width and the 8-pixel cell.
  EXPECT_EQ(extent.cx, 8);
  EXPECT_EQ(extent.cy, 8);
  std::memset(section.bits, 0x11, static_cast<std::size_t>(section.info.bmWidthBytes) * 10);
  // Drawing at (2, 1) puts the 8x8 box over x 2 to 9 and y 1 to 8; its border is expected as ink,
  // its inside as 0, and everything else must keep 0x11.
  ASSERT_TRUE(K_TextOutA(section.dc, 2, 1, "A", 1));
  int wrong = 0;
  for (int y = 0; y < 10; ++y)
    for (int x = 0; x < 12; ++x) {
      bool inBox = x >= 2 && x < 10 && y >= 1 && y < 9;
      bool ink = inBox && (y == 1 || y == 8 || x == 2 || x == 9);
      wrong += section.at(x, y) != (ink ? 255 : inBox ? 0 : 0x11);
    }
  EXPECT_EQ(wrong, 0);
  K_SelectObject(section.dc, previous);
  K_DeleteObject(font);
}

TEST(GdiFontText, TextOutNeedsAnEightBitSection) {
  // No section is selected here, so the DC still holds its 1x1 stock bitmap and drawing text must
  // fail.
  FontDc noSection(16);  // the DC still holds its 1x1 stock bitmap
  EXPECT_FALSE(K_TextOutA(noSection.dc, 0, 0, "A", 1));
  // A 32-bit, 8x8, top-down DIB: drawing into it must fail too, and none of its bytes may change.
  std::vector<std::uint8_t> header(sizeof(K_BITMAPINFOHEADER) + 16, 0);
  auto* h = reinterpret_cast<K_BITMAPINFOHEADER*>(header.data());
  *h = {40, 8, -8, 1, 32, K_BI_RGB, 0, 0, 0, 0, 0};
  void* bits = nullptr;
  K_HBITMAP truecolor =
      K_CreateDIBSection(nullptr, reinterpret_cast<K_BITMAPINFO*>(header.data()), K_DIB_RGB_COLORS, &bits, nullptr, 0);
  ASSERT_NE(truecolor, nullptr);
  K_HGDIOBJ previous = K_SelectObject(noSection.dc, truecolor);
  EXPECT_FALSE(K_TextOutA(noSection.dc, 0, 0, "A", 1));
  // All 8 * 8 * 4 bytes are expected to still be zero, so the refused call wrote nothing.
  EXPECT_EQ(std::count(static_cast<std::uint8_t*>(bits), static_cast<std::uint8_t*>(bits) + 8 * 8 * 4, 0), 8 * 8 * 4);
  K_SelectObject(noSection.dc, previous);
  K_DeleteObject(truecolor);
  TextSection section(8, 8);
  // A negative count is refused, while a null string with a zero count succeeds and draws nothing.
  EXPECT_FALSE(K_TextOutA(section.dc, 0, 0, "A", -1));
  EXPECT_TRUE(K_TextOutA(section.dc, 0, 0, nullptr, 0));
}

TEST(GdiFontText, ALeadByteAtTheEndTakesTheTerminatorAsItsTrail) {
  FontDc font(20);
  RefFace ref(FontFile("IPAGothic", FC_WEIGHT_REGULAR), 20);
  // The vector holds exactly two bytes, so the trailing lead byte pairs with an implied terminator
  // rather than with memory past the end.
  std::vector<char> exact = {'A', '\x82'};  // no terminator in the buffer: nothing past it may be read
  K_SIZE extent{};
  ASSERT_TRUE(K_GetTextExtentPoint32A(font.dc, exact.data(), 2, &extent));
  // The width is A's advance plus the default glyph's, showing the lone lead byte measured as one
  // undecodable character.
  EXPECT_EQ(extent.cx, ref.Render(U'A', true).advance + ref.Render(0, true, true).advance);
  // A negative count fails; a null string with a zero count succeeds with a zero width.
  EXPECT_FALSE(K_GetTextExtentPoint32A(font.dc, exact.data(), -1, &extent));
  EXPECT_TRUE(K_GetTextExtentPoint32A(font.dc, nullptr, 0, &extent));
  EXPECT_EQ(extent.cx, 0);
}

struct Enumerated {
  std::vector<std::string> names;
  std::vector<int> charSets;
  // When non-zero, CollectFont returns 0 once that many entries have been collected.
  int stopAfter = 0;  // 0: never stop
};

int CollectFont(const K_LOGFONTA* font, const K_TEXTMETRICA* metrics, K_DWORD type, K_LPARAM param) {
  auto* out = reinterpret_cast<Enumerated*>(param);
  // The callback's pointers are read as the extended structs, which the enumeration is expected to
  // pass.
  const auto* full = reinterpret_cast<const K_ENUMLOGFONTEXA*>(font);
  const auto* ntm = reinterpret_cast<const K_NEWTEXTMETRICEXA*>(metrics);
  // Each entry's metrics must report the charset of that entry.
  EXPECT_EQ(ntm->ntmTm.tmCharSet, font->lfCharSet);
  EXPECT_EQ(type, K_TRUETYPE_FONTTYPE);
  // The full name must be terminated within its array.
  EXPECT_LT(std::strlen(reinterpret_cast<const char*>(full->elfFullName)), sizeof full->elfFullName);
  out->names.emplace_back(reinterpret_cast<const char*>(full->elfFullName));
  out->charSets.push_back(font->lfCharSet);
  // Returning 0 once stopAfter entries are collected asks the enumeration to stop; 1 lets it
  // continue.
  return out->stopAfter != 0 && static_cast<int>(out->names.size()) >= out->stopAfter ? 0 : 1;
}

Enumerated Enumerate(K_BYTE charSet, const char* face, int stopAfter = 0, int* result = nullptr) {
  K_LOGFONTA lf{};
  lf.lfCharSet = charSet;
  // lf is zeroed first, so copying at most 31 bytes leaves the face name terminated.
  std::strncpy(lf.lfFaceName, face, sizeof lf.lfFaceName - 1);
  Enumerated out;
  out.stopAfter = stopAfter;
  K_HDC screen = K_GetDC(nullptr);  // enumeration runs on the screen DC
  // The callback's data pointer carries out, so each entry lands in this call's result.
  int r = K_EnumFontFamiliesExA(screen, &lf, CollectFont, reinterpret_cast<K_LPARAM>(&out), 0);
  if (result != nullptr) *result = r;
  K_ReleaseDC(nullptr, screen);
  return out;
}

bool Has(const Enumerated& e, const std::string& name) {
  return std::find(e.names.begin(), e.names.end(), name) != e.names.end();
}

TEST(GdiFontText, EnumerationListsTheFamiliesOfTheCharsetInItsCodePage) {
  // An empty face name lists every family that covers the charset; names come back spelled in that
  // charset's code page.
  Enumerated japanese = Enumerate(K_SHIFTJIS_CHARSET, "");
  EXPECT_TRUE(Has(japanese, kIpaGothicJa));
  EXPECT_FALSE(Has(japanese, "DejaVu Sans"));  // it covers no Japanese
  for (int c : japanese.charSets) EXPECT_EQ(c, K_SHIFTJIS_CHARSET);

  Enumerated western = Enumerate(K_ANSI_CHARSET, "");
  EXPECT_TRUE(Has(western, "DejaVu Sans"));

  // A named family under DEFAULT_CHARSET: one entry per charset it covers, each once.
  Enumerated named = Enumerate(K_DEFAULT_CHARSET, "IPAGothic");
  ASSERT_FALSE(named.names.empty());
  std::vector<int> sets = named.charSets;
  std::sort(sets.begin(), sets.end());
  // After sorting, adjacent_find finding nothing means no charset appears twice.
  EXPECT_TRUE(std::adjacent_find(sets.begin(), sets.end()) == sets.end());
  EXPECT_TRUE(std::count(sets.begin(), sets.end(), K_SHIFTJIS_CHARSET) == 1);
  for (const std::string& n : named.names) EXPECT_EQ(n, "IPAGothic");

  EXPECT_TRUE(Enumerate(K_DEFAULT_CHARSET, "No Such Face").names.empty());
  // Naming the family by its Japanese spelling in the Shift-JIS charset returns exactly one entry,
  // with that spelling.
  EXPECT_EQ(Enumerate(K_SHIFTJIS_CHARSET, kIpaGothicJa).names, std::vector<std::string>{kIpaGothicJa});
}

TEST(GdiFontText, AZeroFromTheCallbackStopsTheEnumeration) {
  int result = -1;
  Enumerated all = Enumerate(K_DEFAULT_CHARSET, "");
  ASSERT_GT(all.names.size(), 2u);
  // Stopping after two entries leaves exactly two names and makes the enumeration return 0, the
  // callback's last value.
  Enumerated stopped = Enumerate(K_DEFAULT_CHARSET, "", 2, &result);
  EXPECT_EQ(stopped.names.size(), 2u);
  EXPECT_EQ(result, 0);
  // An uninterrupted enumeration returns 1, the last value the callback gave.
  Enumerate(K_DEFAULT_CHARSET, "", 0, &result);
  EXPECT_EQ(result, 1);
  K_LOGFONTA lf{};
  // A null DC fails with 0 and doesn't call the callback.
  EXPECT_EQ(K_EnumFontFamiliesExA(nullptr, &lf, CollectFont, 0, 0), 0);
}

TEST(GdiFontText, FontsAreSelectedIntoDcsLikeOtherObjects) {
  K_HDC dc = K_CreateCompatibleDC(nullptr);
  K_TEXTMETRICA stock{};
  // A fresh DC already has a font selected; its cell is 16 pixels.
  ASSERT_TRUE(K_GetTextMetricsA(dc, &stock));  // every DC starts with a font
  EXPECT_EQ(stock.tmHeight, 16);
  K_HFONT big = K_CreateFontA(40, 0, 0, 0, 400, 0, 0, 0, K_SHIFTJIS_CHARSET, 0, 0, 0, 0, "IPAGothic");
  K_HFONT small = K_CreateFontA(10, 0, 0, 0, 400, 0, 0, 0, K_SHIFTJIS_CHARSET, 0, 0, 0, 0, "IPAGothic");
  // The first selection returns the DC's stock font, which is restored later.
  K_HGDIOBJ first = K_SelectObject(dc, big);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(K_SelectObject(dc, small), big);
  K_TEXTMETRICA tm{};
  K_GetTextMetricsA(dc, &tm);
  EXPECT_EQ(tm.tmHeight, 10);
  // Deleting a selected font leaves the DC working; the stale handle is refused afterwards.
  EXPECT_TRUE(K_DeleteObject(small));
  ASSERT_TRUE(K_GetTextMetricsA(dc, &tm));
  EXPECT_EQ(tm.tmHeight, 10);
  // Once deleted, the handle is refused by select and by a second delete.
  EXPECT_EQ(K_SelectObject(dc, small), nullptr);
  EXPECT_FALSE(K_DeleteObject(small));
  // Selecting another object still returns the stale handle it replaces.
  EXPECT_EQ(K_SelectObject(dc, first), small);  // the previous handle, even stale
  K_GetTextMetricsA(dc, &tm);
  EXPECT_EQ(tm.tmHeight, 16);
  EXPECT_TRUE(K_DeleteObject(big));
  // Deleting the stock font reports success, yet the DC keeps using it, as the check below shows.
  EXPECT_TRUE(K_DeleteObject(first));  // the stock font is never freed
  ASSERT_TRUE(K_GetTextMetricsA(dc, &tm));
  EXPECT_EQ(tm.tmHeight, 16);
  // SetTextColor returns the previous colour, starting from 0.
  EXPECT_EQ(K_SetTextColor(dc, 0x123456), 0u);
  EXPECT_EQ(K_SetTextColor(dc, 0), 0x123456u);
  // A null DC gives K_CLR_INVALID rather than a previous colour.
  EXPECT_EQ(K_SetBkColor(nullptr, 0), K_CLR_INVALID);
  K_DeleteDC(dc);
  // After the DC is deleted, its handle fails.
  EXPECT_FALSE(K_GetTextMetricsA(dc, &tm));
}

TEST(GdiFontText, ThreadsCreateAndRenderFontsAtOnce) {
  // A loader thread creates fonts while another draws: each must see its own glyphs intact.
  auto work = [](int height, K_UINT code, std::vector<std::uint8_t>* first, int* mismatches) {
    for (int i = 0; i < 20; ++i) {
      FontDc font(height);
      Outline o = GetOutline(font.dc, code, K_GGO_GRAY8_BITMAP);
      if (i == 0) *first = o.bits;
      else *mismatches += o.bits != *first;
    }
  };
  std::vector<std::uint8_t> firstA, firstB;
  int mismatchesA = 0, mismatchesB = 0;
  // The two threads use different heights and codes and write only their own result variables.
  std::thread a(work, 24, 0x82A0u, &firstA, &mismatchesA);
  std::thread b(work, 31, K_UINT{'g'}, &firstB, &mismatchesB);
  a.join();
  b.join();
  // An empty first bitmap would mean the outline failed, which would make the mismatch counts
  // meaningless.
  EXPECT_FALSE(firstA.empty());
  EXPECT_FALSE(firstB.empty());
  EXPECT_EQ(mismatchesA, 0);
  EXPECT_EQ(mismatchesB, 0);
}

}  // namespace
