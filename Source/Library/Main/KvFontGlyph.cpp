// Glyph rendering: characters of one font go into the font's memory glyph cache with the metrics text layout
// needs. GDI gives each glyph as a 1-bit bitmap, as grey levels, or as a 1-bit bitmap at 4 or 8 times the size
// that is reduced to levels by counting bits; a face without outlines draws the character with TextOutA into the
// font's fall-back DIB. Edge fonts get their outline by dilating the body with a fixed shape.
//
// Memory cache cell formats: type 0 one bit a pixel, most significant bit leftmost; type 1 one byte a pixel, 0
// empty, 1 body, 2 edge; types 2, 18, 34 one byte holding the level minus 1; types 3, 19, 35 the body's level
// minus 1 in the low four bits and the edge's in the high four. Levels run 0..16.
#include <cstring>

#include "Library/Main/KvFatalError.h"
#include "Library/Main/KvFontInternal.h"
#include "Library/Main/KvGraphics.h"
#include "Library/Main/KvLog.h"
#include "Library/Main/KvMemory.h"

namespace {

constexpr int kLevelRange = 16;  // memory caches hold levels 0..16

// A glyph's source pixels: 1-bit rows (bit 7 leftmost), one byte a pixel read as ink when non-zero (the
// fall-back DIB), or one level byte a pixel.
struct GlyphSource {
  enum Kind { Bits, InkBytes, Levels } Kind;
  const std::uint8_t* Data;
  int Pitch;
  int Width;
  int Height;

  // The pixel's level: 0..16, ink counting as full.
  int Level(int row, int column) const {
    const std::uint8_t* line = Data + static_cast<long long>(row) * Pitch;
    switch (Kind) {
      case Bits: return (line[column >> 3] >> (7 - (column & 7))) & 1 ? kLevelRange : 0;
      case InkBytes: return line[column] != 0 ? kLevelRange : 0;
      default: return line[column];
    }
  }
};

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

// Writes w x h source pixels into the cell whose top row is cellTop; the body starts pad pixels right and down.
void WriteGlyph(FontHandleRecord* font, int cellTop, int pad, const GlyphSource& source, int w, int h) {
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

// Reduces the oversampled 1-bit glyph to levels: each output row sums os source rows (the last block may be
// shorter), each output pixel the set bits of its share of a source byte. Reading starts r rows above the glyph,
// which the caller has padded with zero rows. Levels out are 0..16.
void ReduceOversampled(const std::uint8_t* first, int pitch, int rows, int os, int bytesPerRow, std::uint8_t* out,
                       int outPitch) {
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
        line[2 * i] = static_cast<std::uint8_t>(high);
        line[2 * i + 1] = static_cast<std::uint8_t>(low);
      } else {
        line[i] = static_cast<std::uint8_t>(all >> 2);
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
};

// Renders one character into the slot's cell; false when GDI refused it.
bool RenderGlyph(GlyphRenderContext& context, const GlyphCharRecord& record, GlyphCacheSlot* slot, int cellTop) {
  FontHandleRecord* font = context.Font;
  const int os = context.Os;
  const int maxSide = font->CellWidth - 2 * context.Pad;  // the body and its edge stay inside the cell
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
    const GlyphSource source{GlyphSource::InkBytes, font->FallbackBits, font->FallbackPitch, w, h};
    WriteGlyph(font, cellTop, context.Pad, source, w, h);
    return true;
  }

  const bool space = record.Bytes[0] == 0x20 || (record.Bytes[0] == 0x81 && record.Bytes[1] == 0x40);
  const unsigned int code = doubleByte ? record.Bytes[0] * 256u + record.Bytes[1] : record.Bytes[0];
  const bool levels = font->FontType == 2 || font->FontType == 3;
  const K_UINT format = levels ? K_GGO_GRAY4_BITMAP : K_GGO_BITMAP;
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
    const GlyphSource source{levels ? GlyphSource::Levels : GlyphSource::Bits, glyph, pitch, cw, h};
    WriteGlyph(font, cellTop, context.Pad, source, cw, h);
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
                                  reduced + outPitch, outPitch);
  FreeMemory(buffer);
  const GlyphSource source{GlyphSource::Levels, reduced + outPitch, outPitch, w, h};
  WriteGlyph(font, cellTop, context.Pad, source, w, h);
  FreeMemory(reduced);
  return true;
}

}  // namespace

GlyphCacheSlot* FillGlyphCache(int handle, int count, const GlyphCharRecord* records) {
  if (GetDirectDrawObject() == nullptr) return nullptr;
  FontHandleRecord* font = LookUpFontRecord(handle, 0);
  if (font == nullptr || count <= 0 || font->MemCachePixels == nullptr) return nullptr;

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
    const int cellTop = (cell % font->CellsPerColumn) * font->CellWidth;
    std::memset(font->MemCachePixels + static_cast<long long>(cellTop) * font->MemCachePitch, 0,
                static_cast<std::size_t>(font->CellWidth) * font->MemCachePitch);

    if (!RenderGlyph(context, records[i], slot, cellTop)) {
      last = nullptr;
      continue;
    }
    slot->Advance = static_cast<std::int16_t>(slot->Advance + 2 * context.Pad);
    slot->Width = static_cast<std::int16_t>(slot->Width + 2 * context.Pad);
    slot->Height = static_cast<std::int16_t>(slot->Height + 2 * context.Pad);
    GlyphCodeEntry* entry = &font->CodeTable[GlyphCodeIndex(records[i])];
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
