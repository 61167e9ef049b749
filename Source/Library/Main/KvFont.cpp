// Fonts: the font handle type and its records, the glyph cache's bookkeeping, the font system's start and end,
// the default font (handle -2) kept in step with its settings, the rebuild after a device loss, and the small
// setters and getters. Creation is KvFontCreate.cpp, glyph rendering KvFontGlyph.cpp, text KvFontText.cpp.
//
// Uses the handle manager, the log, graphics (the DirectDraw object, graphic deletion) and GDI font objects.
#include <cstring>

#include "Library/Main/KvFontInternal.h"
#include "Library/Main/KvGraphics.h"
#include "Library/Main/KvGraphicsBase.h"
#include "Library/Main/KvGraphicsInternal.h"
#include "Library/Main/KvLog.h"
#include "Library/Main/KvMemory.h"
#include "Library/Main/KvString.h"
#include "Library/Main/Windows/KvWindow.h"

// The single font-system state shared with the creation, glyph and text code: the default settings
// and their set-before-start flags, the global creation parameters, the default font's handle and
// the bit-count table.
FontSystemState FontSystem;
// Charset indices 0 to 4 map to these GDI charsets. Creation turns any other index into the
// default charset.
const int FontCharSetTable[5] = {K_DEFAULT_CHARSET, K_SHIFTJIS_CHARSET, K_HANGUL_CHARSET, K_CHINESEBIG5_CHARSET,
                                 K_GB2312_CHARSET};

namespace {

// The default settings resolved as creation resolves them, for comparing with a record.
struct ResolvedDefaults {
  // Edge is -1 unless the edge type bit is set. EdgeForCreation keeps that value from before
  // ResolveFontRequestDefaults, so the rebuild can pass CFont the same raw edge it resolves
  // itself.
  int Type, Size, Thickness, CharSetIndex, Edge, EdgeForCreation;
};

// Runs the defaults through the same ResolveFontRequestDefaults and charset-index choice that
// CFont applies, so they can be compared field by field with a created record.
ResolvedDefaults ResolveDefaultSettings() {
  const DefaultFontSettingsBlock& d = FontSystem.Defaults;
  ResolvedDefaults r{};
  r.Type = d.FontType;
  r.Edge = (d.FontType & kFontTypeEdge) != 0 ? d.EdgeSize : -1;
  r.EdgeForCreation = r.Edge;
  r.Size = d.Size;
  r.Thickness = d.Thickness;
  ResolveFontRequestDefaults(&r.Size, &r.Thickness, &r.Type, &r.Edge);
  r.CharSetIndex = d.CharSetIndex == -1 ? GetTextCharSet() : d.CharSetIndex;
  return r;
}

// Makes handle the default font: the handle manager sets DefaultFontHandle to -1 when it is deleted.
void AdoptDefaultFont(int handle) {
  // A failed creation stores -1 here. Because RebuildDefaultFontIfChanged skips the comparison for
  // a handle of 0 or less, the next use of handle -2 tries the creation again.
  FontSystem.DefaultFontHandle = handle;
  if (handle > 0) {
    RegisterHandleDeleteFlag(handle, &FontSystem.DefaultFontHandle);
    // CFont resets a record's spacing to 0, so the default spacing has to be applied again to each
    // new default font.
    SetFontCharSpacing(FontSystem.Defaults.CharSpacing, handle);
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------------
// Records

int OversampleFactor(int fontType) {
  // The 8x bit is tested first, so a type with both bits oversamples by 8. For example, size 16 at
  // 4x asks GDI for a height of 64.
  if ((fontType & kFontTypeOversample8) != 0) return 8;
  if ((fontType & kFontTypeOversample4) != 0) return 4;
  return 1;
}

int InitializeFontRecord(HandleRecordHeader* header) {
  auto* record = reinterpret_cast<FontHandleRecord*>(header);
  // -1 marks "no cache graphic": ReleaseFontRecord deletes the graphics only when CacheGraphic is
  // 0 or more.
  record->CacheGraphic = -1;
  record->EdgeCacheGraphic = -1;
  return 0;
}

int ReleaseFontRecord(HandleRecordHeader* header) {
  auto* record = reinterpret_cast<FontHandleRecord*>(header);
  if (record->FontObject != nullptr) {
    K_DeleteObject(record->FontObject);
    record->FontObject = nullptr;
  }
  if (record->MemCachePixels != nullptr) {
    FreeMemory(record->MemCachePixels);
    record->MemCachePixels = nullptr;
  }
  if (record->CacheGraphic >= 0) {
    DeleteGraphic(record->CacheGraphic, 0);
    // The edge graphic is derived from the cache graphic, so the two are released together.
    DeleteGraphic(record->EdgeCacheGraphic, 0);
    record->CacheGraphic = -1;
    record->EdgeCacheGraphic = -1;
  }
  if (record->CacheImage.Pixels != nullptr) {
    FreeMemory(record->CacheImage.Pixels);
    record->CacheImage.Pixels = nullptr;
  }
  if (record->FallbackBitmap != nullptr) {
    K_DeleteObject(record->FallbackBitmap);
    record->FallbackBitmap = nullptr;
    record->FallbackBits = nullptr;
  }
  // Raised last, once everything the record held is gone, so a holder sees 1 only after the font
  // is fully released.
  if (record->DeletedFlag != nullptr) *record->DeletedFlag = 1;
  return 0;
}

FontHandleRecord* LookUpFontRecord(int handle, int fromLoader) {
  if (handle == -2) {
    // Settings changed since the last use take effect before the real default handle is read.
    RebuildDefaultFontIfChanged();
    handle = FontSystem.DefaultFontHandle;
  }
  if (HandleTypeManagers[kFontHandleType].Initialized == 0 || handle < 0) return nullptr;
  // Rejects a live handle of another type, whose record would otherwise be cast to a font record.
  if ((handle & kHandleTypeBits) != (kFontHandleType << kHandleTypeShift)) return nullptr;
  HandleRecordHeader* header = LookUpHandleRecord(handle);
  if (header == nullptr) return nullptr;
  auto* record = reinterpret_cast<FontHandleRecord*>(header);
  // The loader thread passes fromLoader 1 so it can reach the record its own pending load is
  // filling. Every other caller sees a pending or failed font as invalid.
  if (fromLoader == 0 &&
      (ReadPendingAsyncLoads(header) > 0 || record->CreationFailed != 0)) {
    return nullptr;
  }
  return record;
}

int ClearGlyphCache(int handle, int fromLoader) {
  FontHandleRecord* record = LookUpFontRecord(handle, fromLoader);
  if (record == nullptr) return -1;
  if (record->CodeTableWritten != 0) std::memset(record->CodeTable, 0, sizeof(record->CodeTable));
  record->CodeTableWritten = 0;
  std::memset(record->Slots, 0, sizeof(record->Slots));
  // Slots needs SlotCount + 1 entries. The one past the last holds -1 as an end mark.
  for (int i = 0; i < record->SlotCount; ++i) record->Slots[i].CellIndex = i;
  record->Slots[record->SlotCount].CellIndex = -1;
  // The next glyph is written into the first cell.
  record->NextSlot = 0;
  return 0;
}

int CreateGlyphCacheTextures(int handle, int fromLoader) {
  FontHandleRecord* record = LookUpFontRecord(handle, fromLoader);
  if (record == nullptr) return -1;
  // MakeTextureCache sets the flag to 1 before its first call. Afterwards the graphic's deleted
  // flag raises it again.
  if (record->CacheTexturesLost != 1) return 0;
  const bool antialiased = (record->FontType & kFontTypeAntialiased) != 0;
  const bool edge = (record->FontType & kFontTypeEdge) != 0;
  GraphicCreateParams params;
  InitializeGraphicCreateParams(&params, antialiased ? record->CacheTextureDepth : 16, antialiased ? 1 : 0,
                                antialiased ? 0 : 1);

  // The edge graphic of a lost cache graphic still holds the old texture: it goes before the new one is made.
  if (record->EdgeCacheGraphic >= 0) DeleteGraphic(record->EdgeCacheGraphic, 0);
  record->EdgeCacheGraphic = -1;
  record->CacheGraphic = -1;
  const int hardwareRequest = GetUseHardwareRendering();
  // Hardware rendering is forced on so that the cache is made as a texture whatever the caller's
  // setting. The caller's setting is restored below on every path.
  SetUseHardwareRendering(1);
  // An edge font's cache is twice as wide: the glyphs use the left half and the edge graphic is
  // derived from x = CacheWidth. For example, CacheWidth 256 gives a 512-wide graphic with the
  // edge half at 256..511.
  const int width = edge ? 2 * record->CacheWidth : record->CacheWidth;
  int cache = CreateEmptyGraphic(&params, width, record->CacheHeight, 0, 0, fromLoader);
  int edgeCache = -1;
  if (cache >= 0 && edge) {
    edgeCache = DeriveGraphicAllowLoading(record->CacheWidth, 0, record->CacheWidth, record->CacheHeight, cache,
                                          fromLoader);
    // An edge font without its edge graphic cannot draw: the pair is made whole or not at all.
    if (edgeCache < 0) {
      DeleteGraphic(cache, 0);
      cache = -1;
    }
  }
  SetUseHardwareRendering(hardwareRequest);
  if (cache < 0) return -1;

  record->CacheGraphic = cache;
  record->EdgeCacheGraphic = edgeCache;
  // Clears CacheTexturesLost now (only on success, so a failure is tried again) and raises it when the graphic
  // goes: the next texture draw then makes the textures again.
  SetGraphicDeletedFlagTarget(cache, &record->CacheTexturesLost);
  record->CacheTexturesLost = 0;
  // Glyphs cached in the lost textures are gone, so the bookkeeping is emptied and every glyph is
  // rendered again.
  ClearGlyphCache(handle, fromLoader);
  return 0;
}

// ---------------------------------------------------------------------------------------------------------------
// The font system's life

int InitializeFontSystem() {
  if (FontSystem.Initialized == 1) return -1;
  FontSystem.Initialized = 1;
  RegisterHandleType(kFontHandleType, static_cast<int>(sizeof(FontHandleRecord)), kFontHandleLimit,
                     InitializeFontRecord, ReleaseFontRecord, "フォント");

  DefaultFontSettingsBlock& d = FontSystem.Defaults;
  // Settings given before the start (their Set flag is 1) are kept; the rest get size 16,
  // thickness 6, edge 1 and no italic. Clearing the flags afterwards means a later start after
  // termination goes back to these values unless they are set again before it.
  if (d.FaceNameSet == 0) std::memset(d.FaceName, 0, sizeof(d.FaceName));
  if (d.SizeSet == 0) d.Size = 16;
  if (d.ThicknessSet == 0) d.Thickness = 6;
  if (d.FontTypeSet == 0) d.FontType = 0;
  if (d.CharSetIndexSet == 0) d.CharSetIndex = GetTextCharSet();
  if (d.EdgeSizeSet == 0) d.EdgeSize = 1;
  if (d.ItalicSet == 0) d.Italic = 0;
  if (d.CharSpacingSet == 0) d.CharSpacing = 0;
  d.FaceNameSet = d.SizeSet = d.ThicknessSet = d.FontTypeSet = 0;
  d.CharSetIndexSet = d.EdgeSizeSet = d.ItalicSet = d.CharSpacingSet = 0;

  // Set bits per byte value; for example, 0xB3 gives 5.
  for (int b = 0; b < 256; ++b) FontSystem.BitCountTable[b] = static_cast<std::uint8_t>(__builtin_popcount(b));

  // Without a DirectDraw object this returns -1 and makes no default font. DefaultFontHandle then
  // stays at or below 0, and the first use of handle -2 creates the font.
  ResetFontHandles(0);
  return 0;
}

int TerminateFontSystem() {
  if (FontSystem.Initialized == 0) return -1;
  // Ending: every font is deleted and no default font is made.
  ResetFontHandles(1);
  UnregisterHandleType(kFontHandleType);
  FontSystem.Initialized = 0;
  return 0;
}

int ResetFontHandles(int ending) {
  if (GetDirectDrawObject() == nullptr) return -1;
  WriteLogText("フォントの初期化を行います\n");
  IncreaseLogIndent();

  // The default font's own record is the better source than the settings: CFont may have resolved them.
  struct {
    int Have;
    char FaceName[kFontFaceBytes];
    int Size, Thickness, FontType, CharSetIndex, EdgeSize, Italic;
  } saved{};
  // The record holds the values creation resolved, such as a charset index that fell back to 0, so
  // the new default font matches the old one exactly.
  if (FontSystem.DefaultFontHandle > 0) {
    FontHandleRecord* record = LookUpFontRecord(FontSystem.DefaultFontHandle, 0);
    if (record != nullptr) {
      saved.Have = 1;
      std::memcpy(saved.FaceName, record->FaceName, sizeof(saved.FaceName));
      saved.Size = record->Size;
      saved.Thickness = record->Thickness;
      saved.FontType = record->FontType;
      saved.CharSetIndex = record->CharSetIndex;
      saved.EdgeSize = record->EdgeSize;
      saved.Italic = record->Italic;
    }
  }

  // This also deletes the default font, and its registered flag sets DefaultFontHandle to -1.
  DeleteAllHandlesOfType(kFontHandleType, nullptr);

  if (ending == 0) {
    FontCreateParams params = FontSystem.GlobalParams;
    const DefaultFontSettingsBlock& d = FontSystem.Defaults;
    // Handle -1 and asynchronous 0: the default font is always made on this thread, with a fresh
    // handle.
    int handle = saved.Have != 0
                     ? CreateFontHandleWithParams(&params, saved.FaceName, saved.Size, saved.Thickness,
                                                  saved.FontType, saved.CharSetIndex, saved.EdgeSize, saved.Italic,
                                                  -1, 0)
                     : CreateFontHandleWithParams(&params, d.FaceName, d.Size, d.Thickness, d.FontType,
                                                  d.CharSetIndex, d.EdgeSize, d.Italic, -1, 0);
    AdoptDefaultFont(handle);
  }

  DecreaseLogIndent();
  WriteLogText("フォントの初期化は正常に終了しました\n");
  return 0;
}

int RebuildDefaultFontIfChanged() {
  const DefaultFontSettingsBlock& d = FontSystem.Defaults;
  const ResolvedDefaults wanted = ResolveDefaultSettings();
  if (FontSystem.DefaultFontHandle > 0) {
    FontHandleRecord* record = LookUpFontRecord(FontSystem.DefaultFontHandle, 0);
    // The face is compared as stored, while the other fields are compared after the same resolving
    // CFont does. Any difference, or a missing record, deletes the font and makes it again.
    if (record != nullptr && std::strcmp(d.FaceName, record->FaceName) == 0 && wanted.Type == record->FontType &&
        wanted.Size == record->Size && wanted.Thickness == record->Thickness &&
        wanted.CharSetIndex == record->CharSetIndex && wanted.Edge == record->EdgeSize &&
        d.Italic == record->Italic) {
      return 0;
    }
    DeleteHandle(FontSystem.DefaultFontHandle);
  }

  WaitWhileInactive();
  // CFont is called directly rather than through CreateFontHandleWithParams, so failed
  // asynchronous fonts are not swept and the creation is never queued.
  int handle = CreateHandle(kFontHandleType, -1);
  if (handle != -1) {
    FontCreateParams params = FontSystem.GlobalParams;
    if (CFont(d.Size, &params, handle, d.FaceName, d.Thickness, d.FontType, d.CharSetIndex, wanted.EdgeForCreation,
              d.Italic, 0) != 0) {
      DeleteHandle(handle);
      handle = -1;
    }
  }
  AdoptDefaultFont(handle);
  // Returns 0 even when the creation failed; -1 is then stored and the next lookup of handle -2
  // retries.
  return 0;
}

int RebuildAllFonts() {
  HandleTypeManager& manager = HandleTypeManagers[kFontHandleType];
  if (manager.Initialized == 0) return -1;
  // Each deleted font is re-created under its own handle number, so LiveCount does not drop and
  // the walk goes on over the same index range.
  for (int index = manager.LowestIndex; index <= manager.HighestIndex && manager.LiveCount > 0; ++index) {
    HandleRecordHeader* header = manager.Slots[index];
    if (header == nullptr) continue;
    auto* record = reinterpret_cast<FontHandleRecord*>(header);
    char faceName[kFontFaceBytes];
    // Everything needed is copied out first, because DeleteHandle frees the record.
    std::memcpy(faceName, record->FaceName, sizeof(faceName));
    const int fontType = record->FontType, charSetIndex = record->CharSetIndex, edgeSize = record->EdgeSize;
    const int size = record->Size, thickness = record->Thickness, italic = record->Italic;
    const int spacing = record->CharSpacing, handle = header->Handle;
    // The default-font and holder registrations go over to the re-created font, so that neither the default font
    // nor a holder's font is orphaned by a device rebuild; they are raised only when the font cannot come back.
    int* const deletedFlag = record->DeletedFlag;
    int* const deleteFlag = header->DeleteFlag;
    // The pointers are detached so that the deletion does not raise them: ReleaseFontRecord would
    // write 1 to DeletedFlag.
    record->DeletedFlag = nullptr;
    header->DeleteFlag = nullptr;
    DeleteHandle(handle);

    WaitWhileInactive();
    // Reusing the old number keeps every handle the game holds valid across the rebuild.
    int created = CreateHandle(kFontHandleType, handle);
    if (created != -1) {
      FontCreateParams params = FontSystem.GlobalParams;
      // The record's resolved charset index is passed, so CFont does not verify the face again.
      // The global parameters are used, not those the font was first made with.
      if (CFont(size, &params, created, faceName, thickness, fontType, charSetIndex, edgeSize, italic, 0) != 0) {
        DeleteHandle(created);
        created = -1;
      }
    }
    if (created != -1) {
      if (deleteFlag != nullptr) RegisterHandleDeleteFlag(created, deleteFlag);
      reinterpret_cast<FontHandleRecord*>(LookUpHandleRecord(created))->DeletedFlag = deletedFlag;
    } else {
      // On failure the holders see what a real deletion would give them: -1 for a delete flag (for
      // the default font, DefaultFontHandle) and 1 for a deleted flag.
      if (deleteFlag != nullptr) *deleteFlag = -1;
      if (deletedFlag != nullptr) *deletedFlag = 1;
    }
    // Restores the spacing CFont reset. When the creation failed, the lookup fails and this
    // returns -1 unheard.
    SetFontCharSpacing(spacing, handle);
  }
  return 0;
}

// ---------------------------------------------------------------------------------------------------------------
// Settings

int ReadDefaultFontHandle() { return FontSystem.DefaultFontHandle; }

int ChangeDefaultFontSettings(const char* faceName, int size, int thickness, int fontType, int charSetIndex,
                              int edgeSize, int italic) {
  // Values are stored resolved. A null face is stored empty, which creation treats as the default
  // face.
  ResolveFontRequestDefaults(&size, &thickness, &fontType, &edgeSize);
  DefaultFontSettingsBlock& d = FontSystem.Defaults;
  CopyStringBounded(d.FaceName, faceName != nullptr ? faceName : "", kDefaultFaceBytes - 1);
  d.Size = size;
  d.Thickness = thickness;
  d.FontType = fontType;
  d.CharSetIndex = charSetIndex;
  d.EdgeSize = edgeSize;
  d.Italic = italic;
  if (FontSystem.Initialized != 0) {
    RebuildDefaultFontIfChanged();
  } else {
    // Marks the values as set so InitializeFontSystem keeps them. The spacing has its own flag,
    // set by SetDefaultFontCharSpacing.
    d.FaceNameSet = d.SizeSet = d.ThicknessSet = d.FontTypeSet = 1;
    d.CharSetIndexSet = d.EdgeSizeSet = d.ItalicSet = 1;
  }
  return 0;
}

int SetDefaultFontCharSpacing(int spacing) {
  if (FontSystem.Initialized == 0) {
    FontSystem.Defaults.CharSpacing = spacing;
    FontSystem.Defaults.CharSpacingSet = 1;
    return 0;
  }
  // The rebuild runs first so the spacing lands on the font that stays, not on one about to be
  // replaced.
  RebuildDefaultFontIfChanged();
  FontSystem.Defaults.CharSpacing = spacing;
  // With no default font this lookup fails. AdoptDefaultFont applies the stored spacing when the
  // font is next made.
  SetFontCharSpacing(spacing, FontSystem.DefaultFontHandle);
  return 0;
}

int SetFontCharSpacing(int spacing, int fontHandle) {
  FontHandleRecord* record = LookUpFontRecord(fontHandle, 0);
  if (record == nullptr) return -1;
  record->CharSpacing = spacing;
  return 0;
}

int SetFontDeletedFlagPointer(int fontHandle, int* flag) {
  FontHandleRecord* record = LookUpFontRecord(fontHandle, 0);
  if (record == nullptr) return -1;
  record->DeletedFlag = flag;
  // Zeroed now and set to 1 by ReleaseFontRecord. CFont clears the pointer, so it must be set
  // after creation; RebuildAllFonts carries it over.
  if (flag != nullptr) *flag = 0;
  return 0;
}

int GetFontSettings(char* faceName, int* size, int* thickness, int fontHandle, int* fontType, int* charSetIndex,
                    int* edgeSize, int* italic) {
  FontHandleRecord* record = LookUpFontRecord(fontHandle, 0);
  if (record == nullptr) return -1;
  // faceName must hold kFontFaceBytes. The values are the record's resolved ones, not the values
  // asked for.
  if (faceName != nullptr) std::memcpy(faceName, record->FaceName, kFontFaceBytes);
  if (size != nullptr) *size = record->Size;
  if (thickness != nullptr) *thickness = record->Thickness;
  if (fontType != nullptr) *fontType = record->FontType;
  if (charSetIndex != nullptr) *charSetIndex = record->CharSetIndex;
  if (edgeSize != nullptr) *edgeSize = record->EdgeSize;
  if (italic != nullptr) *italic = record->Italic;
  return 0;
}

// Lookup runs with fromLoader 0, so a font still loading or one whose creation failed reports 0.
int IsFontHandleValid(int fontHandle) { return LookUpFontRecord(fontHandle, 0) != nullptr ? 1 : 0; }

int GetFontSizeSetting(int fontHandle) {
  FontHandleRecord* record = LookUpFontRecord(fontHandle, 0);
  return record != nullptr ? record->Size : -1;
}

int GetFontCharSpacing(int fontHandle) {
  FontHandleRecord* record = LookUpFontRecord(fontHandle, 0);
  return record != nullptr ? record->CharSpacing : -1;
}

FontCreateParams* GetFontCreateParams(FontCreateParams* out) {
  *out = FontSystem.GlobalParams;
  return out;
}
