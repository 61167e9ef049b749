// Text: a string is cut into characters, their glyphs are made sure of in the font's cache (the missing ones
// rendered in one batch), and a pen walks the characters drawing or only measuring. A memory-cache font writes
// its glyph pixels straight into a memory image: the software draw target when no blending is needed, else a
// work image that the blit then blends onto the target. The public text calls sit on top.
//
// Strings up to 256 bytes use fixed buffers, so these calls are not re-entrant (main thread only).
#include <cstdarg>
#include <cstring>

#include "Library/Main/KvFontInternal.h"
#include "Library/Main/KvGraphics.h"
#include "Library/Main/KvGraphicsBase.h"
#include "Library/Main/KvGraphicsInternal.h"
#include "Library/Main/KvLog.h"
#include "Library/Main/KvMath.h"
#include "Library/Main/KvMemImgBlit.h"
#include "Library/Main/KvMemImgPixelIo.h"
#include "Library/Main/KvMemory.h"
#include "Library/Main/KvString.h"
#include "Library/Main/Windows/KvWindow.h"

namespace {

// The fixed buffers of strings up to kShortTextBytes bytes.
struct TextScratch {
  GlyphCharRecord Records[kShortTextBytes];        // RenderFontText's characters
  GlyphCharRecord CacheRecords[kShortTextBytes];   // CacheTextGlyphs' characters when the caller wants none
  GlyphCharRecord ToRender[kShortTextBytes];
  std::uint16_t Codes[kShortTextBytes];
};

// The codes of a long string sit at an odd offset of its block: they are read and written bytewise.
void StoreCode(std::uint8_t* codes, int index, int code) {
  const auto value = static_cast<std::uint16_t>(code);
  std::memcpy(codes + 2 * index, &value, 2);
}
int LoadCode(const std::uint8_t* codes, int index) {
  std::uint16_t value;
  std::memcpy(&value, codes + 2 * index, 2);
  return value;
}
TextScratch Scratch;

// The long-string blocks are tagged as the allocations of the text layout.
constexpr const char* kBlockTag = "KvFont.cpp";
constexpr int kRenderBlockLine = 4520;
constexpr int kCacheBlockLine = 997;

void* AllocateTextBlock(std::size_t bytes, int line) {
  if (bytes > 0x7FFFFFFF) return nullptr;
  return AllocateMemory(static_cast<int>(bytes), kBlockTag, line);
}

// A text colour prepared once per call: tinted by the draw brightness; packed without the format's constant bits
// for the memory path, and as 0x00RRGGBB, the brightness the device path draws with.
struct PreparedColor {
  unsigned int Packed;
  std::uint32_t Bright;
};

PreparedColor PrepareColor(unsigned int color) {
  int r = 0, g = 0, b = 0;
  UnpackScreenColor(color, &r, &g, &b);
  const std::uint32_t bright = GraphicsBase.Draw.DrawBright;
  r = r * static_cast<int>((bright >> 16) & 0xFF) / 255;
  g = g * static_cast<int>((bright >> 8) & 0xFF) / 255;
  b = b * static_cast<int>(bright & 0xFF) / 255;
  return PreparedColor{PackScreenColor(r, g, b) & ~PackScreenColor(0, 0, 0),
                       static_cast<std::uint32_t>(r) << 16 | static_cast<std::uint32_t>(g) << 8 |
                           static_cast<std::uint32_t>(b)};
}

bool IsBlankCharacter(const GlyphCharRecord& record) {
  return record.Bytes[0] == 0x20 || (record.Bytes[0] == 0x81 && record.Bytes[1] == 0x40);
}

// What each cache value writes: Writes[v] = 0 leaves the pixel, else Values[v] is stored.
struct PixelTable {
  std::uint8_t Writes[256];
  std::uint32_t Values[256];
};

// One edge-blended pixel of the antialiased edge types: body level B (low nibble) over edge level L (high).
std::uint32_t MixEdgePixel(int value, std::uint32_t body, std::uint32_t edge, bool wide) {
  const int bodyLevel = value & 0x0F;
  const int edgeLevel = value >> 4;
  const int alphaShift = wide ? 24 : 16;
  if (bodyLevel == 15) return body | (255u << alphaShift);
  if (bodyLevel == 0) return edge | (static_cast<std::uint32_t>(16 * edgeLevel) << alphaShift);
  const int alpha = (15 - bodyLevel) * edgeLevel + 16 * bodyLevel;
  const int share = 4096 * bodyLevel / alpha;
  // Each channel moves from the edge colour toward the body colour by the body's share; the shift rounds down,
  // also for a negative difference.
  auto mix = [share](int e, int b) { return e + (((b - e) * share) >> 8); };
  std::uint32_t color;
  if (wide) {
    color = static_cast<std::uint32_t>(mix((edge >> 16) & 0xFF, (body >> 16) & 0xFF)) << 16 |
            static_cast<std::uint32_t>(mix((edge >> 8) & 0xFF, (body >> 8) & 0xFF)) << 8 |
            static_cast<std::uint32_t>(mix(edge & 0xFF, body & 0xFF));
  } else {
    color = static_cast<std::uint32_t>(mix((edge >> 11) & 0x1F, (body >> 11) & 0x1F)) << 11 |
            static_cast<std::uint32_t>(mix((edge >> 5) & 0x3F, (body >> 5) & 0x3F)) << 5 |
            static_cast<std::uint32_t>(mix(edge & 0x1F, body & 0x1F));
  }
  return color | (static_cast<std::uint32_t>(alpha) << alphaShift);
}

void BuildPixelTable(PixelTable* table, int fontType, int depth, std::uint32_t body, std::uint32_t edge) {
  std::memset(table->Writes, 0, sizeof(table->Writes));
  if (depth == 8) {
    body &= 0xFF;
    edge &= 0xFF;
  }
  const bool antialiased = (fontType & kFontTypeAntialiased) != 0;
  for (int v = 1; v < 256; ++v) {
    std::uint32_t value = 0;
    if (!antialiased) {
      value = fontType == 1 && v != 1 ? edge : body;
    } else if (depth == 8) {
      continue;  // an 8-bit target has no alpha: antialiased glyphs draw nothing there
    } else if ((fontType & kFontTypeEdge) == 0) {
      value = (static_cast<std::uint32_t>(v) << (depth == 32 ? 28 : 20)) + body;
    } else {
      value = MixEdgePixel(v, body, edge, depth == 32);
    }
    table->Writes[v] = 1;
    table->Values[v] = value;
  }
}

template <int BytesPerPixel>
inline void StorePixel(std::uint8_t* at, std::uint32_t value) {
  if constexpr (BytesPerPixel == 1) {
    *at = static_cast<std::uint8_t>(value);
  } else if constexpr (BytesPerPixel == 2) {
    StoreU16(at, value);
  } else {
    StoreU32(at, value);
  }
}

struct GlyphPlacement {
  const std::uint8_t* Cache;  // the glyph's first cache row
  int CachePitch;
  int CacheColumn;            // the glyph's first column in the cache row
  int Width, Height;          // glyph pixels
  int Left, Top, Right;       // target rectangle (vertical: Right is the exclusive right edge)
  int R0, R1, C0, C1;         // glyph rows and columns that land inside the clip
};

// Writes the visible glyph pixels. Bits: the cache holds one bit a pixel (type 0).
template <bool Bits, int BytesPerPixel>
void WriteGlyphPixels(const GlyphPlacement& g, const PixelTable& table, std::uint8_t* target, int pitch,
                      bool vertical) {
  for (int r = g.R0; r < g.R1; ++r) {
    const std::uint8_t* row = g.Cache + static_cast<long long>(r) * g.CachePitch;
    for (int c = g.C0; c < g.C1; ++c) {
      const int column = g.CacheColumn + c;
      int value;
      if constexpr (Bits) {
        value = (row[column >> 3] >> (7 - (column & 7))) & 1;
      } else {
        value = row[column];
      }
      if (table.Writes[value] == 0) continue;
      const int tx = vertical ? g.Right - 1 - r : g.Left + c;
      const int ty = vertical ? g.Top + c : g.Top + r;
      StorePixel<BytesPerPixel>(target + static_cast<long long>(ty) * pitch + static_cast<long long>(tx) * BytesPerPixel,
                                table.Values[value]);
    }
  }
}

// The memory path of one character: where the glyph lands, clipped, then its pixels.
void DrawGlyphToImage(const FontHandleRecord* font, const GlyphCacheSlot* slot, int x, int y, int pen,
                      bool vertical, MEMIMG* target, const K_RECT& clip, const PixelTable& table, int bytesPerPixel) {
  GlyphPlacement g{};
  g.Width = slot->Width;
  g.Height = slot->Height;
  K_RECT box;
  if (!vertical) {
    g.Left = x + pen + slot->OffsetX;
    g.Top = y + slot->OffsetY;
    box = K_RECT{g.Left, g.Top, g.Left + g.Width, g.Top + g.Height};
  } else {
    g.Right = x + font->CellHeight - slot->OffsetY;
    g.Top = y + pen + slot->OffsetX;
    box = K_RECT{g.Right - g.Height, g.Top, g.Right, g.Top + g.Width};
  }
  ClipRectToRect(&box, &clip);
  if (box.left >= box.right || box.top >= box.bottom) return;
  if (!vertical) {
    g.C0 = box.left - g.Left;
    g.C1 = box.right - g.Left;
    g.R0 = box.top - g.Top;
    g.R1 = box.bottom - g.Top;
  } else {
    g.R0 = g.Right - box.right;
    g.R1 = g.Right - box.left;
    g.C0 = box.top - g.Top;
    g.C1 = box.bottom - g.Top;
  }
  const int cachePitch = font->MemCachePitch;
  const int cacheRow = (slot->CellIndex % font->CellsPerColumn) * font->CellWidth;
  g.Cache = font->MemCachePixels + static_cast<long long>(cacheRow) * cachePitch;
  g.CachePitch = cachePitch;
  g.CacheColumn = (slot->CellIndex / font->CellsPerColumn) * font->CellWidth;
  const bool bits = font->FontType == 0;
  std::uint8_t* pixels = target->Pixels;
  const int pitch = target->Store->Pitch;
  switch (bytesPerPixel) {
    case 1:
      bits ? WriteGlyphPixels<true, 1>(g, table, pixels, pitch, vertical)
           : WriteGlyphPixels<false, 1>(g, table, pixels, pitch, vertical);
      break;
    case 2:
      bits ? WriteGlyphPixels<true, 2>(g, table, pixels, pitch, vertical)
           : WriteGlyphPixels<false, 2>(g, table, pixels, pitch, vertical);
      break;
    default:
      bits ? WriteGlyphPixels<true, 4>(g, table, pixels, pitch, vertical)
           : WriteGlyphPixels<false, 4>(g, table, pixels, pitch, vertical);
      break;
  }
}

// Bytes a target pixel takes for this font at the screen's depth, 0 when nothing can be drawn.
int TargetBytesPerPixel(int depth, int fontType) {
  switch (depth) {
    case 8: return 1;
    case 16: return (fontType & kFontTypeAntialiased) != 0 ? 4 : 2;
    case 32: return 4;
    default: return 0;
  }
}

}  // namespace

int CacheTextGlyphs(int maxLength, const char* text, int fontHandle, GlyphCharRecord* records, int* charCount) {
  FontHandleRecord* font = LookUpFontRecord(fontHandle, 0);
  if (font == nullptr) return -1;
  std::size_t n = std::strlen(text);
  if (maxLength != -1 && static_cast<std::size_t>(maxLength) < n) n = static_cast<std::size_t>(maxLength);

  GlyphCharRecord* toRender = Scratch.ToRender;
  auto* codes = reinterpret_cast<std::uint8_t*>(Scratch.Codes);
  void* block = nullptr;
  if (n > kShortTextBytes) {
    // Records to render, then their codes; with no caller array the characters themselves follow.
    const std::size_t bytes = 5 * n + (records == nullptr ? 3 * n : 0);
    block = AllocateTextBlock(bytes, kCacheBlockLine);
    if (block == nullptr) return -1;
    toRender = static_cast<GlyphCharRecord*>(block);
    codes = static_cast<std::uint8_t*>(block) + 3 * n;
    if (records == nullptr) records = reinterpret_cast<GlyphCharRecord*>(static_cast<std::uint8_t*>(block) + 5 * n);
  } else if (records == nullptr) {
    records = Scratch.CacheRecords;
  }

  int count = 0;
  for (std::size_t i = 0; i < n;) {
    const auto lead = static_cast<unsigned char>(text[i]);
    GlyphCharRecord& record = records[count++];
    record.Bytes[2] = 0;
    if (IsDoubleByteLead(lead, font->CharSetIndex) != 0) {
      // A lead byte in the last position takes the next byte: the terminator at the string's end, never more.
      record.Bytes[0] = lead;
      record.Bytes[1] = static_cast<unsigned char>(text[i + 1]);
      i += 2;
    } else {
      record.Bytes[0] = lead;
      record.Bytes[1] = 0;
      i += 1;
    }
  }

  int collected = 0;
  for (int i = 0; i < count && collected < font->SlotCount; ++i) {
    const int code = GlyphCodeIndex(records[i]);
    GlyphCodeEntry& entry = font->CodeTable[code];
    if (entry.Cached != 0) continue;
    entry.Cached = 1;  // for the moment, so that a repeated character is collected once
    toRender[collected] = records[i];
    StoreCode(codes, collected, code);
    ++collected;
  }
  for (int i = 0; i < collected; ++i) font->CodeTable[LoadCode(codes, i)].Cached = 0;
  if (collected > 0) FillGlyphCache(font->Header.Handle, collected, toRender);

  if (charCount != nullptr) *charCount = count;
  FreeMemory(block);
  return 0;
}

int RenderFontText(int draw, int x, int y, const char* text, int length, unsigned int color, unsigned int edgeColor,
                   int fontHandle, int vertical, MEMIMG* target, const K_RECT* clip, int* size) {
  if (fontHandle == -2) {
    RebuildDefaultFontIfChanged();
    fontHandle = FontSystem.DefaultFontHandle;
  }
  if (GetDirectDrawObject() == nullptr) return -1;
  FontHandleRecord* font = LookUpFontRecord(fontHandle, 0);
  if (font == nullptr) return -1;

  const int half = font->BaselineAdjust / 2;
  if (vertical != 0) {
    x -= half;
  } else {
    y -= half;
  }
  const PreparedColor body = PrepareColor(color);
  const PreparedColor edge = PrepareColor(edgeColor);
  if (text == nullptr || text[0] == '\0') return 0;
  const std::size_t textLength = std::strlen(text);
  std::size_t n = textLength;
  if (length != -1 && static_cast<std::size_t>(length) < n) n = static_cast<std::size_t>(length);

  GlyphCharRecord* records = Scratch.Records;
  void* block = nullptr;
  if (n > kShortTextBytes) {
    block = AllocateTextBlock(3 * n, kRenderBlockLine);
    if (block == nullptr) return -1;
    records = static_cast<GlyphCharRecord*>(block);
  }
  int count = 0;
  if (CacheTextGlyphs(static_cast<int>(n), text, fontHandle, records, &count) != 0) {
    FreeMemory(block);
    return -1;
  }

  // The memory path's target: the clip cut to the image, the pixel size checked against the image's.
  const int depth = QueryColorBitDepth();
  const int bytesPerPixel = TargetBytesPerPixel(depth, font->FontType);
  bool drawToImage = draw != 0 && font->UsesTextureCache == 0 && target != nullptr && IsMemImgValid(target) != 0 &&
                     bytesPerPixel != 0 && clip != nullptr &&
                     GetMemImgBytesPerPixel(target->Store->ColorType, target->Store->HasPalette,
                                            target->Store->HasAlpha) == bytesPerPixel;
  K_RECT area{};
  PixelTable table;
  if (drawToImage) {
    area = *clip;
    const K_RECT bounds{0, 0, target->Width, target->Height};
    ClipRectToRect(&area, &bounds);
    drawToImage = area.left < area.right && area.top < area.bottom;
  }
  if (drawToImage) BuildPixelTable(&table, font->FontType, depth, body.Packed, edge.Packed);
  // A texture-cache font draws through the device; the caller's blend graphic is off until the string is done.
  DeviceTextDraw device{};
  const bool drawOnDevice = draw != 0 && font->UsesTextureCache == 1 &&
                            BeginDeviceTextDraw(font, vertical, body.Bright, edge.Bright, &device) != 0;

  int pen = 0;
  for (int i = 0; i < count; ++i) {
    const GlyphCharRecord& record = records[i];
    const GlyphCodeEntry& entry = font->CodeTable[GlyphCodeIndex(record)];
    const GlyphCacheSlot* slot = entry.Cached == 1 ? entry.Slot : FillGlyphCache(fontHandle, 1, &record);
    if (slot == nullptr) {
      WriteLogText("テキストキャッシュの作成に失敗しました");
      if (drawToImage) InvalidateMemImgDerivedPlanes(target->Store);
      if (drawOnDevice) EndDeviceTextDraw(&device);
      FreeMemory(block);
      return -1;
    }
    if (!IsBlankCharacter(record) && (slot->Width != 0 || slot->Height != 0)) {
      if (drawToImage) DrawGlyphToImage(font, slot, x, y, pen, vertical != 0, target, area, table, bytesPerPixel);
      if (drawOnDevice) DrawGlyphOnDevice(&device, slot, x, y, pen);
    }
    pen += slot->Advance + font->CharSpacing;
  }
  if (drawToImage) InvalidateMemImgDerivedPlanes(target->Store);
  if (drawOnDevice) EndDeviceTextDraw(&device);

  if (size != nullptr) {
    size[0] = vertical != 0 ? font->CellHeight : pen;
    size[1] = vertical != 0 ? pen : font->CellHeight;
  }
  FreeMemory(block);
  return pen;
}

// ---------------------------------------------------------------------------------------------------------------
// Draw paths

// A texture-cache font: its cache textures made again when they were lost (the glyph cache then starts empty),
// then the glyphs from the cache texture. While the texture cannot be made the draw fails, logged once per font.
int DrawFontTextByTexture(int fontHandle, const char* text, int x, int y, unsigned int color, unsigned int edgeColor,
                          int vertical) {
  FontHandleRecord* font = LookUpFontRecord(fontHandle, 0);
  if (font == nullptr || font->UsesTextureCache == 0) return 0;
  if (CreateGlyphCacheTextures(fontHandle, 0) != 0) {
    if (font->CacheFailureLogged == 0) WriteLogText("テクスチャ文字キャッシュの作成に失敗しました\n");
    font->CacheFailureLogged = 1;
    return -1;
  }
  font->CacheFailureLogged = 0;
  RenderFontText(1, x, y, text, -1, color, edgeColor, fontHandle, vertical, nullptr, nullptr, nullptr);
  return 0;
}

int DrawFontTextBySoftware(int fontHandle, int x, int y, const char* text, unsigned int color,
                           unsigned int edgeColor, int vertical) {
  FontHandleRecord* font = LookUpFontRecord(fontHandle, 0);
  if (font == nullptr) return 0;
  DrawSettings& draw = GraphicsBase.Draw;
  const bool antialiased = (font->FontType & kFontTypeAntialiased) != 0;
  if (!antialiased && (draw.BlendMode == 0 || (draw.BlendMode == 1 && draw.BlendParam == 255))) {
    // No blending: the glyphs go straight into the target.
    RenderFontText(1, x, y, text, -1, color, edgeColor, fontHandle, vertical, SoftwareDrawTarget, &draw.DrawArea,
                   nullptr);
    return 0;
  }

  int size[2] = {0, 0};
  if (RenderFontText(0, 0, 0, text, -1, 0, 0, fontHandle, vertical, nullptr, nullptr, size) < 0) return 0;
  // Graphics' two text work images: [0] without alpha, [1] with.
  MEMIMG* work = &GraphicsDisplay.TextWorkScreens[antialiased ? 1 : 0];
  if (IsMemImgValid(work) == 0 || SoftwareDrawTarget == nullptr) return 0;

  const K_RECT savedArea = draw.DrawArea;
  const K_RECT savedImageArea = g_MemImgDrawState.DrawArea;
  const K_DWORD savedImageBright = g_MemImgDrawState.DrawBright;

  K_RECT box{0, 0, size[0], size[1]};
  const K_RECT screen{0, 0, Screen.ScreenWidth, Screen.ScreenHeight};
  ClipRectToRect(&box, &screen);
  const K_RECT workBounds{0, 0, work->Width, work->Height};
  ClipRectToRect(&box, &workBounds);
  draw.DrawArea = box;
  SetMemImgDrawArea(&box);

  if (antialiased) {
    work->Store->TransparentColor = 0;
    FillMemImgRaw(work, &box, 0);
  } else {
    // The transparent colour must differ from both colours the text writes.
    K_DWORD& transparent = work->Store->TransparentColor;
    while (transparent == color || transparent == edgeColor) transparent += 1;
    FillMemImgRaw(work, &box, transparent);
  }
  RenderFontText(1, 0, 0, text, -1, color, edgeColor, fontHandle, vertical, work, &box, nullptr);

  K_RECT onTarget{x, y, x + box.right, y + box.bottom};
  ClipRectToRect(&onTarget, &savedArea);
  draw.DrawArea = onTarget;
  SetMemImgDrawArea(&onTarget);
  // The text colours already carry the draw brightness.
  SetMemImgDrawBright(0xFFFFFF);
  BlitMemImg(SoftwareDrawTarget, work, x, y, 1, SoftwareBlendImage);

  draw.DrawArea = savedArea;
  SetMemImgDrawArea(&savedImageArea);
  SetMemImgDrawBright(savedImageBright);
  return 0;
}

// ---------------------------------------------------------------------------------------------------------------
// Public text calls

int DrawTextWithFont(int x, int y, const char* text, unsigned int color, int fontHandle, unsigned int edgeColor,
                     int vertical) {
  if (fontHandle == -2) {
    RebuildDefaultFontIfChanged();
    fontHandle = FontSystem.DefaultFontHandle;
  }
  if (text == nullptr || text[0] == '\0') return 0;
  DrawSettings& draw = GraphicsBase.Draw;
  if (draw.DrawAreaEmpty != 0) return 0;
  if (IsFontHandleValid(fontHandle) == 0) {
    WriteLogText("フォントハンドル値が異常です\n");
    return -1;
  }
  WaitWhileInactive();
  FontHandleRecord* font = LookUpFontRecord(fontHandle, 0);
  if (font == nullptr) return -1;

  auto drawByPath = [&]() {
    return font->UsesTextureCache == 1 ? DrawFontTextByTexture(fontHandle, text, x, y, color, edgeColor, vertical)
                                       : DrawFontTextBySoftware(fontHandle, x, y, text, color, edgeColor, vertical);
  };
  const bool emulate = draw.BlendMode == 3 && DeviceHasBlendOperations() == 0 && font->UsesTextureCache == 1;
  const bool masked = GraphicsBase.MaskDrawingActive != 0;
  if (draw.DestinationCopy == 0 && !emulate && !masked) return drawByPath();

  // The screen area the text may change. It reaches the cell's bottom (the glyphs' last rows included).
  const int half = font->BaselineAdjust / 2;
  K_RECT box;
  if (vertical == 0) {
    box = K_RECT{x, y - half, draw.DrawArea.right, y - half + font->CellHeight};
  } else {
    box = K_RECT{x - half, y, x - half + font->CellHeight, draw.DrawArea.bottom};
  }
  if (box.left >= draw.DrawArea.right) return 0;
  auto clamp = [](K_LONG v, K_LONG lo, K_LONG hi) { return v < lo ? lo : (v > hi ? hi : v); };
  box.left = clamp(box.left, draw.DrawArea.left, draw.DrawArea.right);
  box.right = clamp(box.right, draw.DrawArea.left, draw.DrawArea.right);
  box.top = clamp(box.top, draw.DrawArea.top, draw.DrawArea.bottom);
  box.bottom = clamp(box.bottom, draw.DrawArea.top, draw.DrawArea.bottom);
  DrawAffectedRect = box;

  int result;
  if (emulate) {
    if (masked) BeginMaskedDraw(&box);
    BeginSubtractBlendEmulation(&box);
    result = DrawFontTextByTexture(fontHandle, text, x, y, color, edgeColor, vertical);
    EndSubtractBlendEmulation(&box);
    if (masked) EndMaskedDraw(&box);
  } else if (masked) {
    BeginMaskedDraw(&box);
    result = drawByPath();
    EndMaskedDraw(&box);
  } else {
    result = drawByPath();
  }
  return result;
}

int DrawTextWithDefaultFont(int x, int y, const char* text, unsigned int color, unsigned int edgeColor) {
  return DrawTextWithFont(x, y, text, color, -2, edgeColor, 0);
}

// The formats come from the program's own code, never from outside input; the text is cut at 2047 bytes.
int DrawFormattedTextWithDefaultFont(int x, int y, unsigned int color, const char* format, ...) {
  char buffer[kFormattedTextBytes];
  va_list arguments;
  va_start(arguments, format);
  FormatStringArgListBounded(buffer, kFormattedTextBytes, format, arguments);
  va_end(arguments);
  return DrawTextWithFont(x, y, buffer, color, -2, 0, 0);
}

// The formats come from the program's own code, never from outside input; the text is cut at 2047 bytes.
int DrawFormattedTextWithFont(int x, int y, unsigned int color, int fontHandle, const char* format, ...) {
  char buffer[kFormattedTextBytes];
  va_list arguments;
  va_start(arguments, format);
  FormatStringArgListBounded(buffer, kFormattedTextBytes, format, arguments);
  va_end(arguments);
  return DrawTextWithFont(x, y, buffer, color, fontHandle, 0, 0);
}
