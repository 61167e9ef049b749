// The font system's records and the calls its files make of one another: the font handle record with its glyph
// cache, the settings blocks, creation, glyph rendering and text layout. The game includes KvFont.h only.
#pragma once

#include <cstdint>

#include "Library/Main/KvASyncLoad.h"
#include "Library/Main/KvBaseImage.h"
#include "Library/Main/KvFont.h"
#include "Library/Main/KvHandle.h"
#include "Library/Main/KvMemImg.h"
#include "Platform/Gdi/KGdi.h"

// ---------------------------------------------------------------------------------------------------------------
// Limits

inline constexpr int kFontHandleType = 8;
inline constexpr int kFontHandleLimit = 40;
inline constexpr int kGlyphCodeCount = 65536;    // code-table entries, one per first byte + 256 x second byte
inline constexpr int kGlyphSlotLimit = 2024;     // usable slots of one cache
inline constexpr int kGlyphSlotArray = kGlyphSlotLimit + 1;  // one sentinel after the last usable slot
inline constexpr int kFontFaceBytes = 256;       // a record's face name with its NUL
inline constexpr int kDefaultFaceBytes = 128;    // the default settings' face name with its NUL
inline constexpr int kFaceListEntryBytes = 64;   // one entry of a face list
inline constexpr int kFaceListDefaultCapacity = 4096;
inline constexpr int kShortTextBytes = 256;      // strings up to this long draw without allocating
inline constexpr int kFormattedTextBytes = 2048; // buffer of the formatted text calls

// Font type bits.
inline constexpr int kFontTypeEdge = 0x01;
inline constexpr int kFontTypeAntialiased = 0x02;
inline constexpr int kFontTypeOversample4 = 0x10;
inline constexpr int kFontTypeOversample8 = 0x20;

// ---------------------------------------------------------------------------------------------------------------
// Records

struct GlyphCacheSlot;

struct GlyphCodeEntry {
  int Cached;            // 1 when the character is in the cache
  GlyphCacheSlot* Slot;  // the slot holding it
};

struct GlyphCacheSlot {
  std::uint8_t InUse;
  std::int16_t OffsetX;  // left edge of the glyph from the pen, output pixels
  std::int16_t OffsetY;  // top edge of the glyph from the top of the line
  std::int16_t Advance;  // pen advance without the character spacing
  int CellIndex;         // slot i owns cell i; -1 in the sentinel
  std::int16_t Width;    // glyph bitmap in the cell, edge border included
  std::int16_t Height;
  GlyphCodeEntry* CodeEntry;  // the entry that points here
};

// One character as handed to the cache: first byte, second byte of a double-byte character (else 0), and 0, so
// that it is also a string. Its code-table index is first + 256 x second.
struct GlyphCharRecord {
  unsigned char Bytes[3];
};

inline int GlyphCodeIndex(const GlyphCharRecord& record) { return record.Bytes[0] + 256 * record.Bytes[1]; }

struct FontHandleRecord {
  HandleRecordHeader Header;
  int GdiTextFallback;        // 1: no outlines, glyphs come from TextOutA into the fallback DIB
  K_HBITMAP FallbackBitmap;   // 8-bit top-down DIB section of CellWidth x CellWidth, or null
  std::uint8_t* FallbackBits;
  int FallbackPitch;
  int* DeletedFlag;           // the holder's int set to 1 when the record goes, or null
  GlyphCacheSlot Slots[kGlyphSlotArray];
  GlyphCodeEntry CodeTable[kGlyphCodeCount];
  // The two state entries that follow the character entries.
  int NextSlot;               // the slot the next new glyph takes
  int SlotCount;              // usable slots
  std::uint8_t* MemCachePixels;  // memory cache, null for a texture cache
  int MemCachePitch;          // bytes per memory-cache row
  int MemCacheBitsPerPixel;
  char FaceName[kFontFaceBytes];  // as requested; empty for the default face
  int Thickness;
  int Size;
  int CellHeight;
  int BaselineAdjust;         // height the leading correction added, output pixels
  int Italic;
  int CharSpacing;
  int CellWidth;              // side of the square cache cell
  K_HFONT FontObject;
  int FontType;
  int CharSetIndex;           // 0..4 into the character set table
  int EdgeSize;
  int CacheWidth;
  int CacheHeight;
  int CellsPerColumn;
  int CacheGraphic;           // texture cache graphic, -1 when none
  int EdgeCacheGraphic;
  int CacheTexturesLost;
  BaseImage CacheImage;
  int CacheTextureDepth;      // 16 or 32
  int PremultipliedCache;
  int UsesTextureCache;
  int CreationFailed;         // 1 after an asynchronous creation failed: invalid until it is deleted
  int CacheFailureLogged;     // 1 once a cache texture that cannot be made was logged; 0 again when it is made
  // 1 once a glyph went into the code table since it was last cleared; 0 while the table is all zero, as in a new
  // record. A clear then writes nothing: the table is a megabyte that a new font would otherwise touch whole.
  int CodeTableWritten;
};

// The default font's wanted settings; a ...Set flag is 1 when the setting was given before the system started.
struct DefaultFontSettingsBlock {
  int FaceNameSet;
  char FaceName[kDefaultFaceBytes];
  int SizeSet;
  int Size;
  int ThicknessSet;
  int Thickness;
  int FontTypeSet;
  int FontType;
  int CharSetIndexSet;
  int CharSetIndex;
  int EdgeSizeSet;
  int EdgeSize;
  int ItalicSet;
  int Italic;
  int CharSpacingSet;
  int CharSpacing;
};

// The font system's one state block.
struct FontSystemState {
  int Initialized;
  FontCreateParams GlobalParams;  // all zero, changed by nothing
  DefaultFontSettingsBlock Defaults;
  int DefaultFontHandle;          // 0 before the first start, -1 after the font was deleted; <= 0 none
  std::uint8_t BitCountTable[256];
};

extern FontSystemState FontSystem;
extern const int FontCharSetTable[5];  // GDI character set of each charset index

// ---------------------------------------------------------------------------------------------------------------
// Records and the glyph cache (KvFont.cpp)

int InitializeFontRecord(HandleRecordHeader* record);  // create callback of handle type 8; 0
int ReleaseFontRecord(HandleRecordHeader* record);     // delete callback of handle type 8; 0
FontHandleRecord* LookUpFontRecord(int handle, int fromLoader);  // -2 the default font; null when refused
int ClearGlyphCache(int handle, int fromLoader);       // 0, -1 for a bad handle
// Makes the cache graphic (and the edge graphic of an edge font) when CacheTexturesLost is 1, then empties the
// glyph cache: 0, or -1 when the handle is bad or the texture cannot be made (CacheTexturesLost stays 1, so the
// next draw tries again).
int CreateGlyphCacheTextures(int handle, int fromLoader);
int RebuildDefaultFontIfChanged();                     // 0
int ResetFontHandles(int ending);                      // 0, -1 without the DirectDraw object
int SetFontCharSpacing(int spacing, int fontHandle);   // 0, -1 for a bad handle
int GetFontSizeSetting(int fontHandle);                // the requested size, -1 for a bad handle
int OversampleFactor(int fontType);                    // 4, 8 or 1

// The defaults of a creation request, where one asks for -1: size 16, thickness 6, type 0, edge 1. An edge wider
// than 1 makes an edge font whatever the type says.
inline void ResolveFontRequestDefaults(int* size, int* thickness, int* fontType, int* edgeSize) {
  if (*fontType == -1) *fontType = 0;
  if (*edgeSize > 1) *fontType |= kFontTypeEdge;
  if (*size == -1) *size = 16;
  if (*thickness == -1) *thickness = 6;
  if (*edgeSize == -1) *edgeSize = 1;
}

// ---------------------------------------------------------------------------------------------------------------
// Creation (KvFontCreate.cpp)

int CFont(int size, const FontCreateParams* params, int handle, const char* faceName, int thickness, int fontType,
          int charSetIndex, int edgeSize, int italic, int fromLoader);  // 0, -1 (the caller deletes the handle)
int CreateFontAsyncCallback(AsyncLoadRequest* request);
int ListFontFaces(char (*list)[kFaceListEntryBytes], int capacity, const char* faceName,
                  int charSetIndex);  // entries listed

// The texture cache's size for square cells of cellWidth: it grows from 8 x 8, doubling the narrower side, until
// it holds charCount cells (charCount > 0) or covers 85 % of the screen with at least 10 cells, never beyond the
// maximum texture size nor past kGlyphSlotLimit cells. The cell count (the slot count), 0 when not one cell fits.
int ChooseTextureCacheSize(int cellWidth, int charCount, int screenWidth, int screenHeight, int maxTextureWidth,
                           int maxTextureHeight, int* width, int* height);

// ---------------------------------------------------------------------------------------------------------------
// Glyph rendering (KvFontGlyph.cpp)

GlyphCacheSlot* FillGlyphCache(int handle, int count, const GlyphCharRecord* records);  // last slot, or null

// ---------------------------------------------------------------------------------------------------------------
// Text layout and drawing (KvFontText.cpp)

int CacheTextGlyphs(int maxLength, const char* text, int fontHandle, GlyphCharRecord* records,
                    int* charCount);  // 0, -1
int RenderFontText(int draw, int x, int y, const char* text, int length, unsigned int color, unsigned int edgeColor,
                   int fontHandle, int vertical, MEMIMG* target, const K_RECT* clip,
                   int* size);  // the advance, 0 for no text, -1 on failure
int DrawFontTextByTexture(int fontHandle, const char* text, int x, int y, unsigned int color,
                          unsigned int edgeColor, int vertical);  // 0
int DrawFontTextBySoftware(int fontHandle, int x, int y, const char* text, unsigned int color,
                           unsigned int edgeColor, int vertical);  // 0

// ---------------------------------------------------------------------------------------------------------------
// Text on the Direct3D device (KvFontDevice.cpp): the glyphs of a texture cache as quads in the vertex batch

struct GraphicHandleRecord;

// One string's draw: what stays the same from glyph to glyph.
struct DeviceTextDraw {
  const FontHandleRecord* Font;
  int BodyGraphic, EdgeGraphic;  // graphic handles of the cache and its edge half (-1 without an edge)
  int Flags;                     // the draw-state flags of every glyph quad
  K_RECT Clip;                   // the draw area
  std::uint32_t BodyColor, EdgeColor;  // vertex colours: the prepared colours with the blend parameter's alpha
  float Depth;
  int Vertical;
  int SavedBlendGraphic;         // the caller's blend graphic, switched off while text draws
  MEMIMG* SavedBlendImage;
  void* SavedBlendTexture;       // its device texture and size
  int SavedBlendWidth, SavedBlendHeight;
};

// Gets a string's draw ready: 1 when the device can draw it, 0 when nothing is drawn (no device, or the cache
// graphics are gone). bodyBright and edgeBright are the prepared colours as 0x00RRGGBB.
int BeginDeviceTextDraw(const FontHandleRecord* font, int vertical, std::uint32_t bodyBright,
                        std::uint32_t edgeBright, DeviceTextDraw* draw);
// The glyph of slot (edge first, then body) with its line at (x, y) and the pen at pen.
void DrawGlyphOnDevice(DeviceTextDraw* draw, const GlyphCacheSlot* slot, int x, int y, int pen);
void EndDeviceTextDraw(DeviceTextDraw* draw);  // the caller's blend graphic back
