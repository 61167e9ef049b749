// Gdi fonts, glyphs and text: GetGlyphOutlineA's bitmaps, TextOutA and GetTextExtentPoint32A.
//
// Glyphs are hinted for monochrome output (so that every format of one glyph shares its advance) and rendered
// by FreeType. GetGlyphOutlineA's rows are top-down and DWORD-aligned: 1 bit per pixel, most significant bit
// leftmost, 1 = ink; or one byte per pixel of level 0..16 (GRAY4) or 0..64 (GRAY8), both ends reached. A blank
// glyph is 1x1 with size 0. TextOutA draws unantialiased text into an 8-bit section: the background is index 0
// and the ink index 255 (sections keep no colour table), whatever the DC's colours.
//
// Dependencies: the font objects (KGdiFont.cpp), the family's DCs and bitmaps.
#include <algorithm>
#include <cstring>

#include "Platform/Gdi/KGdiFontInternal.h"

namespace {

constexpr std::uint8_t kInkIndex = 255;  // 8-bit sections: ink
constexpr std::uint8_t kPaperIndex = 0;  // 8-bit sections: background

// One rendered glyph, one byte per pixel: 0/1 (monochrome) or 0..255 (grey).
struct GlyphImage {
  int width = 0;  // 0 or rows 0: a blank glyph
  int rows = 0;
  int left = 0;   // from the pen position to the first column
  int top = 0;    // from the baseline up to the first row
  int advance = 0;
  std::vector<std::uint8_t> pixels;
};

bool IsIdentity(const K_MAT2* m) {
  return m != nullptr && m->eM11.value == 1 && m->eM11.fract == 0 && m->eM12.value == 0 && m->eM12.fract == 0 &&
         m->eM21.value == 0 && m->eM21.fract == 0 && m->eM22.value == 1 && m->eM22.fract == 0;
}

FT_UInt GlyphIndexOf(const KGdiFontFace& font, K_UINT code) {
  char32_t c = KGdiFontDecode(font.codePage, code);
  return c == 0 ? 0 : FT_Get_Char_Index(font.face, c);  // 0, the face's default glyph, for what it lacks
}

// Renders glyph `index`; false when the face gives no image of it (or, with outlineOnly, no outline).
bool RenderGlyph(const KGdiFontFace& font, FT_UInt index, bool mono, bool outlineOnly, GlyphImage* out) {
  FT_Int32 flags = FT_LOAD_TARGET_MONO | (outlineOnly ? FT_LOAD_NO_BITMAP : 0);
  if (FT_Load_Glyph(font.face, index, flags) != 0) return false;
  FT_GlyphSlot slot = font.face->glyph;
  if (slot->format == FT_GLYPH_FORMAT_OUTLINE) {
    if (font.embolden && FT_Outline_EmboldenXY(&slot->outline, 64, 0) != 0) return false;
    if (FT_Render_Glyph(slot, mono ? FT_RENDER_MODE_MONO : FT_RENDER_MODE_NORMAL) != 0) return false;
  } else if (outlineOnly || slot->format != FT_GLYPH_FORMAT_BITMAP) {
    return false;
  }
  out->advance = static_cast<int>((slot->advance.x + 32) >> 6) + (font.embolden ? 1 : 0);
  const FT_Bitmap& b = slot->bitmap;
  out->left = slot->bitmap_left;
  out->top = slot->bitmap_top;
  out->width = static_cast<int>(b.width);
  out->rows = static_cast<int>(b.rows);
  out->pixels.clear();
  if (out->width == 0 || out->rows == 0 || b.buffer == nullptr) {
    out->width = out->rows = 0;
    return true;
  }
  unsigned pitch = static_cast<unsigned>(b.pitch < 0 ? -b.pitch : b.pitch);
  bool monoSource = b.pixel_mode == FT_PIXEL_MODE_MONO;
  if (!monoSource && b.pixel_mode != FT_PIXEL_MODE_GRAY) return false;
  if (monoSource ? pitch < (b.width + 7) / 8 : pitch < b.width) return false;
  int maxGray = b.num_grays > 1 ? b.num_grays - 1 : 255;
  out->pixels.assign(static_cast<std::size_t>(out->width) * out->rows, 0);
  for (int r = 0; r < out->rows; ++r) {
    // A negative pitch stores the bottom row first.
    const unsigned char* src = b.buffer + static_cast<std::size_t>(b.pitch < 0 ? out->rows - 1 - r : r) * pitch;
    std::uint8_t* dst = out->pixels.data() + static_cast<std::size_t>(r) * out->width;
    for (int x = 0; x < out->width; ++x) {
      int v = monoSource ? ((src[x >> 3] >> (7 - (x & 7))) & 1) * 255 : src[x] * 255 / maxGray;
      dst[x] = static_cast<std::uint8_t>(mono ? (v >= 128 ? 1 : 0) : v);
    }
  }
  // A glyph without ink (a space whose outline encloses nothing) is blank.
  if (std::all_of(out->pixels.begin(), out->pixels.end(), [](std::uint8_t v) { return v == 0; })) {
    out->width = out->rows = 0;
    out->pixels.clear();
  }
  return true;
}

// The glyph indexes of a string: single bytes, or lead + trail in the font's code page. A lead byte at the end
// takes the terminator as its trail and reads nothing more.
std::vector<FT_UInt> DecodeText(const KGdiFontFace& font, const char* text, int length) {
  std::vector<FT_UInt> glyphs;
  glyphs.reserve(static_cast<std::size_t>(length));
  for (int i = 0; i < length;) {
    auto b = static_cast<unsigned char>(text[i]);
    K_UINT code = b;
    ++i;
    if (KGdiFontIsLeadByte(font.codePage, b)) {
      code = b << 8;
      if (i < length) code |= static_cast<unsigned char>(text[i++]);
    }
    glyphs.push_back(GlyphIndexOf(font, code));
  }
  return glyphs;
}

// Where TextOutA draws: the 8-bit section selected into a memory DC.
bool TextTargetOf(K_HDC dc, KDibTarget* target) {
  K_HBITMAP bm = dc->kind == KGdiKind::MemoryDc ? dc->bitmap : nullptr;
  if (bm == nullptr || bm->stock || bm->bitsPerPixel != 8 || bm->bits == nullptr) return false;
  auto pitch = static_cast<std::ptrdiff_t>(bm->pitch);
  target->rowZero = bm->topDown ? bm->bits : bm->bits + (bm->height - 1) * pitch;
  target->pitch = bm->topDown ? pitch : -pitch;
  target->width = bm->width;
  target->height = bm->height;
  target->bytesPerPixel = 1;
  return true;
}

// Writes one index; the caller has clipped (x, y) to the target.
void PutIndex(const KDibTarget& t, long long x, long long y, std::uint8_t index) {
  t.rowZero[static_cast<std::ptrdiff_t>(y) * t.pitch + x] = index;
}

}  // namespace

K_DWORD K_GetGlyphOutlineA(K_HDC dc, K_UINT code, K_UINT format, K_GLYPHMETRICS* metrics, K_DWORD bufferSize,
                           void* buffer, const K_MAT2* matrix) {
  if (!KGdiIsLiveDc(dc) || metrics == nullptr || !IsIdentity(matrix)) return K_GDI_ERROR;
  if (format != K_GGO_METRICS && format != K_GGO_BITMAP && format != K_GGO_GRAY4_BITMAP &&
      format != K_GGO_GRAY8_BITMAP)
    return K_GDI_ERROR;
  std::lock_guard<std::recursive_mutex> guard(KGdiFontLock());
  std::shared_ptr<KGdiFontFace> font = KGdiFontOf(dc);
  if (font == nullptr || !font->scalable || KGdiFontOutlinesRefusedForTest(*font)) return K_GDI_ERROR;
  const bool grey = format == K_GGO_GRAY4_BITMAP || format == K_GGO_GRAY8_BITMAP;
  GlyphImage g;
  try {
    if (!RenderGlyph(*font, GlyphIndexOf(*font, code), !grey, true, &g)) return K_GDI_ERROR;
  } catch (...) {
    return K_GDI_ERROR;
  }
  K_GLYPHMETRICS gm = {};
  gm.gmCellIncX = static_cast<short>(std::clamp(g.advance, -32768, 32767));
  if (g.width == 0) {
    gm.gmBlackBoxX = gm.gmBlackBoxY = 1;
    *metrics = gm;
    return 0;
  }
  gm.gmBlackBoxX = static_cast<K_UINT>(g.width);
  gm.gmBlackBoxY = static_cast<K_UINT>(g.rows);
  gm.gmptGlyphOrigin.x = g.left;
  gm.gmptGlyphOrigin.y = g.top;
  *metrics = gm;
  if (format == K_GGO_METRICS) return 0;
  const std::size_t pitch = grey ? (static_cast<std::size_t>(g.width) + 3) / 4 * 4
                                 : (static_cast<std::size_t>(g.width) + 31) / 32 * 4;
  const std::size_t size = pitch * static_cast<std::size_t>(g.rows);
  if (size >= K_GDI_ERROR) return K_GDI_ERROR;
  if (buffer == nullptr || bufferSize == 0) return static_cast<K_DWORD>(size);
  if (bufferSize < size) return K_GDI_ERROR;
  auto* out = static_cast<std::uint8_t*>(buffer);
  std::memset(out, 0, size);
  const int levels = format == K_GGO_GRAY4_BITMAP ? 16 : 64;
  for (int r = 0; r < g.rows; ++r) {
    const std::uint8_t* src = g.pixels.data() + static_cast<std::size_t>(r) * g.width;
    std::uint8_t* row = out + r * pitch;
    for (int x = 0; x < g.width; ++x) {
      if (grey)
        row[x] = static_cast<std::uint8_t>((src[x] * levels + 127) / 255);
      else if (src[x] != 0)
        row[x >> 3] |= static_cast<std::uint8_t>(0x80 >> (x & 7));
    }
  }
  return static_cast<K_DWORD>(size);
}

K_BOOL K_GetTextExtentPoint32A(K_HDC dc, const char* text, int length, K_SIZE* size) {
  if (!KGdiIsLiveDc(dc) || size == nullptr || length < 0 || (text == nullptr && length > 0)) return K_FALSE;
  std::lock_guard<std::recursive_mutex> guard(KGdiFontLock());
  std::shared_ptr<KGdiFontFace> font = KGdiFontOf(dc);
  if (font == nullptr) return K_FALSE;
  long long width = 0;
  try {
    GlyphImage g;
    for (FT_UInt index : DecodeText(*font, text, length))
      if (RenderGlyph(*font, index, true, false, &g)) width += g.advance;
  } catch (...) {
    return K_FALSE;
  }
  size->cx = static_cast<K_LONG>(std::clamp<long long>(width, INT32_MIN, INT32_MAX));
  size->cy = font->metrics.tmHeight;
  return K_TRUE;
}

K_BOOL K_TextOutA(K_HDC dc, int x, int y, const char* text, int length) {
  if (!KGdiIsLiveDc(dc) || length < 0 || (text == nullptr && length > 0)) return K_FALSE;
  KDibTarget target;
  if (!TextTargetOf(dc, &target)) return K_FALSE;
  std::lock_guard<std::recursive_mutex> guard(KGdiFontLock());
  std::shared_ptr<KGdiFontFace> font = KGdiFontOf(dc);
  if (font == nullptr) return K_FALSE;
  try {
    std::vector<FT_UInt> glyphs = DecodeText(*font, text, length);
    std::vector<GlyphImage> images(glyphs.size());
    long long width = 0;
    for (std::size_t i = 0; i < glyphs.size(); ++i) {
      if (!RenderGlyph(*font, glyphs[i], true, false, &images[i])) images[i] = GlyphImage();
      width += images[i].advance;
    }
    if (dc->bkMode == K_OPAQUE) {
      // The whole text box, clipped to the surface.
      long long x0 = std::max<long long>(x, 0), x1 = std::min<long long>(x + width, target.width);
      long long y0 = std::max<long long>(y, 0);
      long long y1 = std::min<long long>(static_cast<long long>(y) + font->metrics.tmHeight, target.height);
      for (long long py = y0; py < y1; ++py)
        for (long long px = x0; px < x1; ++px) PutIndex(target, px, py, kPaperIndex);
    }
    const long long baseline = static_cast<long long>(y) + font->metrics.tmAscent;
    long long pen = x;
    for (const GlyphImage& g : images) {
      for (int r = 0; r < g.rows; ++r) {
        long long py = baseline - g.top + r;
        if (py < 0 || py >= target.height) continue;
        for (int c = 0; c < g.width; ++c) {
          long long px = pen + g.left + c;
          if (px < 0 || px >= target.width || g.pixels[static_cast<std::size_t>(r) * g.width + c] == 0) continue;
          PutIndex(target, px, py, kInkIndex);
        }
      }
      pen += g.advance;
    }
  } catch (...) {
    return K_FALSE;
  }
  return K_TRUE;
}
