// Glyph rendering: characters of one font go into the font's glyph cache with the metrics text layout needs. GDI gives each glyph as a 1-bit bitmap, as grey levels, or as a 1-bit bitmap at 4 or 8 times the size
// that is reduced to levels by counting bits; a face without outlines draws the character with TextOutA into the
// font's fall-back DIB. Edge fonts get their outline by dilating the body with a fixed shape.
//
// Memory cache cell formats: type 0 one bit a pixel, most significant bit leftmost; type 1 one byte a pixel, 0
// empty, 1 body, 2 edge; types 2, 18, 34 one byte holding the level minus 1; types 3, 19, 35 the body's level
// minus 1 in the low four bits and the edge's in the high four. Levels run 0..16.
//
// Texture caches: the glyph goes one pixel in from its cell's corner into the CPU copy of the cache texture, in
// the texture's pixel format (white, coverage in alpha; premultiplied caches carry it in every channel), and the
// changed rectangle is copied into the texture. 32-bit caches keep levels 0..64, 16-bit ones 0..16. An edge
// font's texture is twice as wide: the edge layer of each glyph lies CacheWidth to the right of its body.
#include <cstring>

#include "Library/Main/KvFatalError.h"
#include "Library/Main/KvFontInternal.h"
#include "Library/Main/KvGraphics.h"
#include "Library/Main/KvGraphicsBase.h"
#include "Library/Main/KvLog.h"
#include "Library/Main/KvMath.h"
#include "Library/Main/KvMemory.h"

namespace {

// A glyph's source pixels: 1-bit rows (bit 7 leftmost), one byte a pixel read as ink when non-zero (the
// fall-back DIB), or one level byte a pixel.
struct GlyphSource {
  enum Kind { Bits, InkBytes, Levels } Kind;
  const std::uint8_t* Data;
  int Pitch;
  int Width;
  int Height;
  int Full;  // the level of full coverage: 16 or 64

  // The pixel's level: 0..Full, ink counting as full.
  int Level(int row, int column) const {
    const std::uint8_t* line = Data + static_cast<long long>(row) * Pitch;
    switch (Kind) {
      case Bits: return (line[column >> 3] >> (7 - (column & 7))) & 1 ? Full : 0;
      case InkBytes: return line[column] != 0 ? Full : 0;
      default: return line[column];
    }
  }
  bool Binary() const { return Kind != Levels; }
};

// The level range of a font's cache: 64 for a 32-bit cache texture, 16 otherwise.
int LevelRangeOf(const FontHandleRecord* font) {
  return font->UsesTextureCache == 1 && font->CacheTextureDepth == 32 ? 64 : 16;
}

// Half the width of the edge shape's row dy (|dy| <= size), or -1 when the row is outside it. Sizes 2 to 4 are
// rounded shapes; from 5 on the shape is the full square.
int EdgeHalfWidth(int size, int dy) {
  static const int kSize2[5] = {1, 2, 2, 2, 1};
  static const int kSize3[7] = {0, 2, 2, 3, 2, 2, 0};
  static const int kSize4[9] = {2, 3, 4, 4, 4, 4, 4, 3, 2};
  switch (size) {
    case 1: return dy == 0 ? 1 : 0;
    case 2: return kSize2[dy + 2];
    case 3: return kSize3[dy + 3];
    case 4: return kSize4[dy + 4];
    default: return size;
  }
}

// Calls visit(offset) for each cache byte of the edge shape around a body pixel. Size 1 in a memory cache is the
// four direct neighbours; larger shapes include the pixel itself.
template <typename Visit>
void ForEachEdgePosition(int size, int pitch, Visit visit) {
  for (int dy = -size; dy <= size; ++dy) {
    const int half = EdgeHalfWidth(size, dy);
    for (int dx = -half; dx <= half; ++dx) {
      if (size == 1 && dx == 0 && dy == 0) continue;
      visit(dy * pitch + dx);
    }
  }
}

// Writes w x h source pixels into the memory cell whose top row is cellTop; the body starts pad pixels right and
// down.
void WriteMemoryGlyph(FontHandleRecord* font, int cellTop, int pad, const GlyphSource& source, int w, int h) {
  const int pitch = font->MemCachePitch;
  std::uint8_t* cell = font->MemCachePixels + static_cast<long long>(cellTop) * pitch;
  switch (font->FontType) {
    case 0:
      for (int r = 0; r < h; ++r) {
        std::uint8_t* row = cell + static_cast<long long>(r) * pitch;
        for (int c = 0; c < w; ++c) {
          if (source.Level(r, c) != 0) row[c >> 3] |= static_cast<std::uint8_t>(0x80 >> (c & 7));
        }
      }
      break;
    case 2: case 18: case 34:
      for (int r = 0; r < h; ++r) {
        std::uint8_t* row = cell + static_cast<long long>(r) * pitch;
        for (int c = 0; c < w; ++c) {
          const int level = source.Level(r, c);
          if (level >= 1) row[c] = static_cast<std::uint8_t>(level - 1);
        }
      }
      break;
    case 1:
      for (int r = 0; r < h; ++r) {
        for (int c = 0; c < w; ++c) {
          if (source.Level(r, c) == 0) continue;
          std::uint8_t* at = cell + static_cast<long long>(r + pad) * pitch + (c + pad);
          *at = 1;
          ForEachEdgePosition(font->EdgeSize, pitch, [at](int offset) {
            if (at[offset] != 1) at[offset] = 2;
          });
        }
      }
      break;
    default:  // 3, 19, 35
      for (int r = 0; r < h; ++r) {
        for (int c = 0; c < w; ++c) {
          const int level = source.Level(r, c);
          if (level == 0) continue;
          const int v = level - 1;
          std::uint8_t* at = cell + static_cast<long long>(r + pad) * pitch + (c + pad);
          *at = static_cast<std::uint8_t>(*at | v);
          ForEachEdgePosition(font->EdgeSize, pitch, [at, v](int offset) {
            if ((at[offset] >> 4) < v) at[offset] = static_cast<std::uint8_t>((at[offset] & 0x0F) | (v << 4));
          });
        }
      }
      break;
  }
}

// 0 -> 0, L -> 4L - 1 (64 -> 255): a 32-bit cache's level as an 8-bit channel.
int LevelToByte(int level) { return level == 0 ? 0 : 4 * level - 1; }

// The texture cache's pixel reads and writes: 2 or 4 bytes a pixel, little-endian.
struct CachePixels {
  BaseImage* Image;
  int Bytes;  // 2 or 4

  std::uint8_t* At(int x, int y) const {
    return Image->Pixels + static_cast<long long>(y) * Image->Pitch + static_cast<long long>(x) * Bytes;
  }
  std::uint32_t Load(int x, int y) const {
    std::uint32_t v = 0;
    std::memcpy(&v, At(x, y), static_cast<std::size_t>(Bytes));
    return v;
  }
  void Store(int x, int y, std::uint32_t v) const { std::memcpy(At(x, y), &v, static_cast<std::size_t>(Bytes)); }
};

// What one coverage level becomes in a texture cache without edge. Level 0 is never written: it is what the cell
// was cleared to (transparent black, or transparent white for a straight cache).
struct TexelRule {
  const PixelFormatInfo* F;
  int Full;
  bool Premultiplied;

  std::uint32_t Rgb() const { return F->RedMask | F->GreenMask | F->BlueMask; }
  std::uint32_t All() const { return Rgb() | F->AlphaMask; }
  // Premultiplied: the level in the top bits of every channel.
  std::uint32_t Scaled(int level) const {
    const int drop = Full == 64 ? 6 : 4;
    std::uint32_t v = 0;
    const int shifts[4] = {F->RedShift + F->RedWidth, F->GreenShift + F->GreenWidth, F->BlueShift + F->BlueWidth,
                           F->AlphaShift + F->AlphaWidth};
    for (int top : shifts) v |= static_cast<std::uint32_t>(level) << (top - drop);
    return v;
  }
  // Straight: white with the level as alpha.
  std::uint32_t Straight(int level) const {
    if (Full == 64) return Rgb() | static_cast<std::uint32_t>(level - 1) << (F->AlphaShift + F->AlphaWidth - 6);
    const std::uint32_t alpha = (static_cast<std::uint32_t>(level) << (F->AlphaShift + F->AlphaWidth - 4)) - 1;
    return (Rgb() | alpha) & 0xFFFF;
  }
  std::uint32_t Of(int level) const {
    if (level >= Full) return Premultiplied ? All() : Straight(level);
    return Premultiplied ? Scaled(level) : Straight(level);
  }
};

// Calls visit(dx, dy) for each position of the edge shape around a body pixel in a texture cache: size 1 is the
// eight neighbours, larger shapes include the pixel itself.
template <typename Visit>
void ForEachTextureEdgeOffset(int size, Visit visit) {
  for (int dy = -size; dy <= size; ++dy) {
    const int half = size == 1 ? 1 : EdgeHalfWidth(size, dy);
    for (int dx = -half; dx <= half; ++dx) {
      if (size == 1 && dx == 0 && dy == 0) continue;
      visit(dx, dy);
    }
  }
}

// Writes w x h source pixels at (x, y) of a texture cache's CPU copy; with an edge the body starts pad pixels right
// and down, and its edge layer lies CacheWidth to the right.
void WriteTextureGlyph(FontHandleRecord* font, int x, int y, int pad, const GlyphSource& source, int w, int h) {
  BaseImage* image = &font->CacheImage;
  const PixelFormatInfo* f = &image->Format;
  const CachePixels pixels{image, f->BytesPerPixel == 4 ? 4 : 2};
  const TexelRule rule{f, source.Full, font->PremultipliedCache != 0};
  if (pad == 0) {
    for (int r = 0; r < h; ++r) {
      for (int c = 0; c < w; ++c) {
        const int level = source.Level(r, c);
        if (level == 0) continue;
        // Ink of a 1-bit source is full coverage: every mask, premultiplied or not.
        pixels.Store(x + c, y + r, source.Binary() ? rule.All() : rule.Of(level));
      }
    }
    return;
  }

  // First pass: levels in the pixel slots (the cell was cleared to 0). The edge layer takes the union of the
  // coverages around each body pixel.
  const int full = source.Full;
  const int edgeX = font->CacheWidth;
  for (int r = 0; r < h; ++r) {
    for (int c = 0; c < w; ++c) {
      const int level = source.Level(r, c);
      if (level == 0) continue;
      const int bx = x + pad + c, by = y + pad + r;
      pixels.Store(bx, by, source.Binary() ? 1 : static_cast<std::uint32_t>(level));
      ForEachTextureEdgeOffset(font->EdgeSize, [&](int dx, int dy) {
        const int ex = edgeX + bx + dx, ey = by + dy;
        if (source.Binary()) {
          pixels.Store(ex, ey, 1);
        } else {
          const int e = static_cast<int>(pixels.Load(ex, ey));
          pixels.Store(ex, ey, static_cast<std::uint32_t>(e + (full - e) * level / full));
        }
      });
    }
  }

  // Second pass: both layers into texels. The edge layer keeps only the outline outside fully covered body pixels.
  const std::uint32_t rgb = rule.Rgb(), all = rule.All();
  const int alphaShift4 = f->AlphaShift + f->AlphaWidth - 4;
  auto straight16 = [&](int v) { return v == 0 ? rgb : ((rgb | ((static_cast<std::uint32_t>(v) << alphaShift4) - 1)) & 0xFFFF); };
  auto straight64 = [&](int v) { return v == 0 ? rgb : rgb | static_cast<std::uint32_t>(LevelToByte(v)) << f->AlphaShift; };
  auto scaled64 = [&](int v) {
    const std::uint32_t b = static_cast<std::uint32_t>(LevelToByte(v));
    return b << f->RedShift | b << f->GreenShift | b << f->BlueShift | b << f->AlphaShift;
  };
  for (int r = 0; r < h + 2 * pad; ++r) {
    for (int c = 0; c < w + 2 * pad; ++c) {
      const int px = x + c, py = y + r;
      const int b = static_cast<int>(pixels.Load(px, py));
      const int e = static_cast<int>(pixels.Load(edgeX + px, py));
      std::uint32_t body, edge;
      if (source.Binary()) {
        if (rule.Premultiplied) {
          body = b != 0 ? all : 0;
          edge = b == 0 && e != 0 ? all : 0;
        } else {
          body = b != 0 ? all : rgb;
          edge = b == 0 && e != 0 ? all : rgb;
        }
      } else if (full == 16) {
        if (rule.Premultiplied) {
          body = b == 16 ? all : (b >= 1 ? rule.Scaled(b) : 0);
          edge = b == 16 ? 0 : (e >= 16 ? all : (e >= 1 ? rule.Scaled(e) : 0));
        } else {
          body = straight16(b);
          edge = b == 16 ? rgb : straight16(e);
        }
      } else {
        if (rule.Premultiplied) {
          body = b == 64 ? all : (b >= 1 ? scaled64(b) : 0);
          edge = b == 64 ? 0 : (e == 64 ? all : (e >= 1 ? scaled64(e) : 0));
        } else {
          body = b == 64 ? all : straight64(b);
          edge = b == 64 ? rgb : straight64(e);
        }
      }
      pixels.Store(px, py, body);
      pixels.Store(edgeX + px, py, edge);
    }
  }
}

// Reduces the oversampled 1-bit glyph to levels: each output row sums os source rows (the last block may be
// shorter), each output pixel the set bits of its share of a source byte. Reading starts r rows above the glyph,
// which the caller has padded with zero rows. Levels out are 0..full (16 or 64).
void ReduceOversampled(const std::uint8_t* first, int pitch, int rows, int os, int bytesPerRow, std::uint8_t* out,
                       int outPitch, int full) {
  const std::uint8_t* bitCount = FontSystem.BitCountTable;
  const int blocks = rows / os;
  const int rest = rows % os;
  for (int b = 0; b <= blocks; ++b) {
    const int count = b < blocks ? os : rest;
    if (count == 0) break;
    std::uint8_t* line = out + static_cast<long long>(b) * outPitch;
    for (int i = 0; i < bytesPerRow; ++i) {
      int high = 0, low = 0, all = 0;
      for (int k = 0; k < count; ++k) {
        const std::uint8_t byte = first[static_cast<long long>(b * os + k) * pitch + i];
        high += bitCount[byte >> 4];
        low += bitCount[byte & 0x0F];
        all += bitCount[byte];
      }
      if (os == 4) {
        const int scale = full == 64 ? 4 : 1;
        line[2 * i] = static_cast<std::uint8_t>(high * scale);
        line[2 * i + 1] = static_cast<std::uint8_t>(low * scale);
      } else {
        line[i] = static_cast<std::uint8_t>(full == 64 ? all : all >> 2);
      }
    }
  }
}

struct GlyphRenderContext {
  FontHandleRecord* Font;
  K_HDC Dc;
  K_TEXTMETRICA Metrics;
  int Os;
  int Pad;
  int Full;  // level range of the cache
};

// The glyph origin in the cache: its cell's corner, one pixel in for a texture cache.
struct GlyphOrigin {
  int X, Y;
};

void WriteGlyph(const GlyphRenderContext& context, GlyphOrigin at, const GlyphSource& source, int w, int h) {
  if (context.Font->UsesTextureCache == 1) {
    WriteTextureGlyph(context.Font, at.X, at.Y, context.Pad, source, w, h);
  } else {
    WriteMemoryGlyph(context.Font, at.Y, context.Pad, source, w, h);
  }
}

// Clears a texture cell of the CPU copy (both layers of an edge font) to what no coverage looks like.
void ClearTextureCell(FontHandleRecord* font, GlyphOrigin corner) {
  BaseImage* image = &font->CacheImage;
  const int side = font->CellWidth;
  if ((font->FontType & kFontTypeEdge) != 0 || font->PremultipliedCache != 0) {
    ClearBaseImageRect(image, corner.X, corner.Y, side, side);
    if ((font->FontType & kFontTypeEdge) != 0) ClearBaseImageRect(image, corner.X + font->CacheWidth, corner.Y, side, side);
  } else {
    FillBaseImageRect(image, corner.X, corner.Y, side, side, 255, 255, 255, 0);
  }
}

// Copies the rectangle a glyph changed from the CPU copy into the cache texture: the whole cell with its margin,
// or for an edge font the glyph's box with its margin in both layers. slot holds the glyph's own size.
void UploadGlyph(FontHandleRecord* font, GlyphOrigin at, const GlyphCacheSlot* slot, int pad) {
  BaseImage* image = &font->CacheImage;
  const bool edge = (font->FontType & kFontTypeEdge) != 0;
  K_RECT rect = edge ? K_RECT{at.X - 1, at.Y - 1, at.X + slot->Width + 2 * pad, at.Y + slot->Height + 2 * pad}
                     : K_RECT{at.X - 1, at.Y - 1, at.X + font->CellWidth, at.Y + font->CellWidth};
  const K_RECT bounds{0, 0, image->Width, image->Height};
  for (int layer = 0; layer < (edge ? 2 : 1); ++layer) {
    K_RECT part = rect;
    if (layer == 1) {
      part.left += font->CacheWidth;
      part.right += font->CacheWidth;
    }
    ClipRectToRect(&part, &bounds);
    if (part.left >= part.right || part.top >= part.bottom) continue;
    CopyImageIntoGraphicRect(nullptr, nullptr, nullptr, 0, image, nullptr, &part, part.left, part.top,
                             font->CacheGraphic);
  }
}

// Renders one character into the slot's cell; false when GDI refused it.
bool RenderGlyph(GlyphRenderContext& context, const GlyphCharRecord& record, GlyphCacheSlot* slot, GlyphOrigin at) {
  FontHandleRecord* font = context.Font;
  const int os = context.Os;
  // The body and its edge stay inside the cell, and in a texture cell inside its one-pixel margin: a glyph may
  // not run into the next cell, nor past the cache's last column.
  const int margin = font->UsesTextureCache == 1 ? 1 : 0;
  const int maxSide = font->CellWidth - margin - 2 * context.Pad;
  const bool doubleByte = record.Bytes[1] != 0;
  const char* chars = reinterpret_cast<const char*>(record.Bytes);
  const int length = doubleByte ? 2 : 1;

  if (font->GdiTextFallback == 1) {
    if (font->FallbackBits == nullptr) return false;
    K_SIZE extent{};
    K_GetTextExtentPoint32A(context.Dc, chars, length, &extent);
    K_TextOutA(context.Dc, 0, 0, chars, length);
    int w = extent.cx < maxSide ? extent.cx : maxSide;
    int h = extent.cy < maxSide ? extent.cy : maxSide;
    if (w < 0) w = 0;
    if (h < 0) h = 0;
    slot->OffsetX = 0;
    slot->OffsetY = 0;
    slot->Advance = static_cast<std::int16_t>(extent.cx);
    slot->Width = static_cast<std::int16_t>(w);
    slot->Height = static_cast<std::int16_t>(h);
    const GlyphSource source{GlyphSource::InkBytes, font->FallbackBits, font->FallbackPitch, w, h, context.Full};
    WriteGlyph(context, at, source, w, h);
    return true;
  }

  const bool space = record.Bytes[0] == 0x20 || (record.Bytes[0] == 0x81 && record.Bytes[1] == 0x40);
  const unsigned int code = doubleByte ? record.Bytes[0] * 256u + record.Bytes[1] : record.Bytes[0];
  const bool levels = font->FontType == 2 || font->FontType == 3;
  const K_UINT format = !levels ? K_GGO_BITMAP : context.Full == 64 ? K_GGO_GRAY8_BITMAP : K_GGO_GRAY4_BITMAP;
  const K_MAT2 identity{{0, 1}, {0, 0}, {0, 0}, {0, 1}};
  K_GLYPHMETRICS gm{};
  const K_DWORD size = K_GetGlyphOutlineA(context.Dc, code, format, &gm, 0, nullptr, &identity);
  if (size == K_GDI_ERROR) {
    WriteLogText("GetGlyphOutline 関数が失敗しました\n");
    return false;
  }
  if (space) {
    slot->Advance = static_cast<std::int16_t>((gm.gmCellIncX + os / 2) / os);
    slot->Width = 0;
    slot->Height = 0;
    return true;
  }

  const int boxX = static_cast<int>(gm.gmBlackBoxX);
  const int boxY = static_cast<int>(gm.gmBlackBoxY);
  const int d = context.Metrics.tmAscent - gm.gmptGlyphOrigin.y;
  const int r = d - os * (d / os);
  int width = (boxX + os - 1) / os;
  int height = (boxY + r + os - 1) / os;
  slot->OffsetX = static_cast<std::int16_t>((gm.gmptGlyphOrigin.x + os / 4) / os);
  slot->OffsetY = static_cast<std::int16_t>(d / os);
  slot->Advance = static_cast<std::int16_t>((gm.gmCellIncX + os / 4) / os);
  if (width < 0) width = 0;
  if (height < 0) height = 0;
  const int w = width < maxSide ? width : maxSide;
  const int h = height < maxSide ? height : maxSide;
  slot->Width = static_cast<std::int16_t>(w);
  slot->Height = static_cast<std::int16_t>(h);
  // A blank glyph (no bitmap bytes, or no rows) keeps its metrics and has no ink.
  if (size == 0 || boxY <= 0 || w <= 0 || h <= 0) return true;

  // GDI rows are DWORD-aligned: the pitch follows from the size. Zero rows above the glyph let the reduction
  // start r rows above it; max(rows + 1, os) of them cover every r, also the negative one of a glyph reaching
  // above the ascent, whose reading then starts inside the glyph.
  const int pitch = static_cast<int>(size / static_cast<K_DWORD>(boxY)) & ~3;
  const int zeroRows = boxY + 1 > os ? boxY + 1 : os;
  const long long bytes = static_cast<long long>(size) + static_cast<long long>(zeroRows + 1) * pitch;
  if (bytes > 0x7FFFFFFF) return false;
  auto* buffer = static_cast<std::uint8_t*>(KV_ALLOC_ZEROED(static_cast<int>(bytes)));
  if (buffer == nullptr) ExitOnFatalError("アンチエイリアス文字取得用バッファの確保に失敗しました");
  std::uint8_t* glyph = buffer + static_cast<long long>(zeroRows) * pitch;
  if (K_GetGlyphOutlineA(context.Dc, code, format, &gm, size, glyph, &identity) == K_GDI_ERROR) {
    WriteLogText("GetGlyphOutline 関数が失敗しました\n");
    FreeMemory(buffer);
    return false;
  }

  if (os == 1) {
    // A row holds at most pitch bytes: never read a column beyond it.
    const int fit = levels ? pitch : pitch * 8;
    const int cw = w < fit ? w : fit;
    const GlyphSource source{levels ? GlyphSource::Levels : GlyphSource::Bits, glyph, pitch, cw, h, context.Full};
    WriteGlyph(context, at, source, cw, h);
    FreeMemory(buffer);
    return true;
  }

  const int rows = boxY + r;
  const int even = (width + 1) & ~1;
  const int outPitch = even + 4;
  auto* reduced = static_cast<std::uint8_t*>(KV_ALLOC_ZEROED((height + 2) * outPitch));
  if (reduced == nullptr) ExitOnFatalError("文字イメージリサンプリング用バッファの確保に失敗しました");
  int bytesPerRow = os == 4 ? even / 2 : even;
  if (bytesPerRow > pitch) bytesPerRow = pitch;
  if (rows > 0) ReduceOversampled(glyph - static_cast<long long>(r) * pitch, pitch, rows, os, bytesPerRow,
                                  reduced + outPitch, outPitch, context.Full);
  FreeMemory(buffer);
  const GlyphSource source{GlyphSource::Levels, reduced + outPitch, outPitch, w, h, context.Full};
  WriteGlyph(context, at, source, w, h);
  FreeMemory(reduced);
  return true;
}

}  // namespace

GlyphCacheSlot* FillGlyphCache(int handle, int count, const GlyphCharRecord* records) {
  if (GetDirectDrawObject() == nullptr) return nullptr;
  FontHandleRecord* font = LookUpFontRecord(handle, 0);
  if (font == nullptr || count <= 0) return nullptr;
  const bool texture = font->UsesTextureCache == 1;
  if ((texture ? font->CacheImage.Pixels : font->MemCachePixels) == nullptr || font->SlotCount <= 0) return nullptr;

  GlyphRenderContext context{};
  context.Font = font;
  context.Dc = K_CreateCompatibleDC(nullptr);
  if (context.Dc == nullptr) ExitOnFatalError("テキストキャッシュサーフェスのＤＣの取得に失敗しました");
  K_HGDIOBJ previousFont = K_SelectObject(context.Dc, font->FontObject);
  if (previousFont == nullptr) {
    K_DeleteDC(context.Dc);
    ExitOnFatalError("テキストキャッシュサーフェスのＤＣの取得に失敗しました");
  }
  K_GetTextMetricsA(context.Dc, &context.Metrics);
  K_HGDIOBJ previousBitmap = nullptr;
  if (font->GdiTextFallback == 1) {
    if (font->FallbackBitmap != nullptr) previousBitmap = K_SelectObject(context.Dc, font->FallbackBitmap);
    K_SetTextColor(context.Dc, 0xFFFFFF);
    K_SetBkColor(context.Dc, 0x000000);
    K_SetBkMode(context.Dc, K_OPAQUE);
  }
  context.Os = OversampleFactor(font->FontType);
  context.Pad = (font->FontType & kFontTypeEdge) != 0 ? font->EdgeSize : 0;
  context.Full = LevelRangeOf(font);

  GlyphCacheSlot* last = nullptr;
  for (int i = 0; i < count; ++i) {
    GlyphCacheSlot* slot = &font->Slots[font->NextSlot];
    if (slot->InUse == 1) {
      // The entry may already point at a newer slot of the same character: only a pointer here is cleared.
      GlyphCodeEntry* entry = slot->CodeEntry;
      if (entry != nullptr && entry->Slot == slot) {
        entry->Cached = 0;
        entry->Slot = nullptr;
      }
      slot->InUse = 0;
    }
    const int cell = slot->CellIndex;
    const int cellWidth = font->CellWidth;
    const GlyphOrigin corner{(cell / font->CellsPerColumn) * cellWidth, (cell % font->CellsPerColumn) * cellWidth};
    if (texture) {
      ClearTextureCell(font, corner);
    } else {
      std::memset(font->MemCachePixels + static_cast<long long>(corner.Y) * font->MemCachePitch, 0,
                  static_cast<std::size_t>(cellWidth) * font->MemCachePitch);
    }

    const GlyphOrigin at = texture ? GlyphOrigin{corner.X + 1, corner.Y + 1} : corner;
    if (!RenderGlyph(context, records[i], slot, at)) {
      last = nullptr;
      continue;
    }
    if (texture) UploadGlyph(font, at, slot, context.Pad);
    slot->Advance = static_cast<std::int16_t>(slot->Advance + 2 * context.Pad);
    slot->Width = static_cast<std::int16_t>(slot->Width + 2 * context.Pad);
    slot->Height = static_cast<std::int16_t>(slot->Height + 2 * context.Pad);
    GlyphCodeEntry* entry = &font->CodeTable[GlyphCodeIndex(records[i])];
    font->CodeTableWritten = 1;
    entry->Cached = 1;
    entry->Slot = slot;
    slot->CodeEntry = entry;
    slot->InUse = 1;
    font->NextSlot += 1;
    if (font->NextSlot >= font->SlotCount) font->NextSlot = 0;
    last = slot;
  }

  if (previousBitmap != nullptr) K_SelectObject(context.Dc, previousBitmap);
  K_SelectObject(context.Dc, previousFont);
  K_DeleteDC(context.Dc);
  return last;
}
