// Font creation: a request (face, size, thickness, type, charset, edge, italic) becomes a ready font record: a GDI
// font corrected for its leading, square glyph cells, the glyph cache, and the TextOutA fall-back for faces
// without outlines. Creation runs on the caller's thread or on an asynchronous loader thread.
//
// While Direct3D draws, a font gets a texture glyph cache: a graphic sized to hold its cells and a CPU copy of it.
// A cache texture that cannot be made does not fail the font: it keeps its texture cache and every draw tries to
// make the texture again. In software mode (or when asked) the font gets a memory cache.
#include <cstring>
#include <initializer_list>

#include "Library/Main/KvASyncLoadInternal.h"
#include "Library/Main/KvFatalError.h"
#include "Library/Main/KvFontInternal.h"
#include "Library/Main/KvGraphics.h"
#include "Library/Main/KvGraphicsBase.h"
#include "Library/Main/KvLog.h"
#include "Library/Main/KvMemory.h"
#include "Library/Main/KvString.h"
#include "Library/Main/Windows/KvWindow.h"
#include "Library/Main/Windows/KvWindowState.h"
#include "Platform/Gdi/KGdiWindow.h"

namespace {

// The face asked for when none is given.
const char kDefaultFace[] = "ＭＳ ゴシック";

int CharSetOfIndex(int index) { return index >= 0 && index < 5 ? FontCharSetTable[index] : K_DEFAULT_CHARSET; }

int StripAntialiasing(int fontType) {
  switch (fontType) {
    case 2: case 18: case 34: return 0;
    case 3: case 19: case 35: return 1;
    default: return fontType;
  }
}

K_HFONT MakeGdiFont(int height, int weight, int italic, int charSet, const char* face) {
  return K_CreateFontA(height, 0, 0, 0, weight, static_cast<K_DWORD>(italic), 0, 0, static_cast<K_DWORD>(charSet),
                       K_OUT_DEFAULT_PRECIS, K_CLIP_DEFAULT_PRECIS, K_NONANTIALIASED_QUALITY, K_FIXED_PITCH, face);
}

struct FaceCollector {
  char (*List)[kFaceListEntryBytes];
  int Count;
  int Capacity;  // 0: none, the list's own limit holds
};

int CollectFontFaceProc(const K_LOGFONTA* font, const K_TEXTMETRICA*, K_DWORD, K_LPARAM context) {
  auto* collector = reinterpret_cast<FaceCollector*>(context);
  const auto* full = reinterpret_cast<const K_ENUMLOGFONTEXA*>(font);
  char name[kFaceListEntryBytes];
  CopyStringBounded(name, reinterpret_cast<const char*>(full->elfFullName), kFaceListEntryBytes - 1);
  if (name[0] == '@') return 1;  // a vertical-writing face
  for (int i = 0; i < collector->Count; ++i) {
    if (std::strcmp(collector->List[i], name) == 0) return 1;
  }
  std::memcpy(collector->List[collector->Count], name, kFaceListEntryBytes);
  collector->Count += 1;
  if (collector->Capacity != 0 && collector->Count >= collector->Capacity) return 0;
  return collector->Count >= kFaceListDefaultCapacity ? 0 : 1;
}

// Whether the face is installed under the charset index, listed exactly by that name.
bool IsFaceListed(const char* face, int charSetIndex) {
  char list[16][kFaceListEntryBytes];
  int count = ListFontFaces(list, 16, face, charSetIndex);
  char (*entries)[kFaceListEntryBytes] = list;
  char(*allocated)[kFaceListEntryBytes] = nullptr;
  if (count >= 16) {
    // A capacity of 0 would mean no limit: a count that came back 0 keeps the first listing.
    const int total = ListFontFaces(nullptr, 0, face, charSetIndex);
    if (total > 0) allocated = static_cast<char(*)[kFaceListEntryBytes]>(KV_ALLOC(total * kFaceListEntryBytes));
    if (allocated != nullptr) {
      count = ListFontFaces(allocated, total, face, charSetIndex);
      entries = allocated;
    } else {
      count = 16;
    }
  }
  bool found = false;
  for (int i = 0; i < count && !found; ++i) found = std::strcmp(entries[i], face) == 0;
  FreeMemory(allocated);
  return found;
}

// Step 6 of creation: the GDI font for the face, or the fall-backs. Null after the failure was logged.
K_HFONT CreateGdiFontForRequest(FontHandleRecord* record, const char* face, bool verifyFace, int* charSetIndex,
                                int height) {
  const int weight = record->Thickness * 100;
  K_HFONT font = nullptr;
  if (face != nullptr && face[0] != '\0') {
    CopyStringBounded(record->FaceName, face, kFontFaceBytes - 1);
    if (verifyFace && !IsFaceListed(face, *charSetIndex)) *charSetIndex = 0;
    font = MakeGdiFont(height, weight, record->Italic, CharSetOfIndex(*charSetIndex), face);
    if (font == nullptr) font = MakeGdiFont(height, weight, record->Italic, K_DEFAULT_CHARSET, face);
    if (font == nullptr) font = MakeGdiFont(height, weight, record->Italic, K_SHIFTJIS_CHARSET, face);
    if (font == nullptr) WriteLogText("指定のフォントの作成に失敗しました\n");
  } else {
    font = MakeGdiFont(height, weight, record->Italic, CharSetOfIndex(*charSetIndex), kDefaultFace);
    if (font == nullptr) font = MakeGdiFont(height, weight, 0, K_DEFAULT_CHARSET, kDefaultFace);
    if (font == nullptr) font = MakeGdiFont(height, weight, 0, K_DEFAULT_CHARSET, nullptr);
    if (font == nullptr) WriteLogText("フォントの作成に失敗しました\n");
  }
  return font;
}

// The texture cache: its size and cells, the cache texture (a failure is tried again at each draw) and the CPU copy
// the glyphs are rendered into. -1 after the failure was logged.
int MakeTextureCache(FontHandleRecord* record, const FontCreateParams* params, int handle, int fromLoader) {
  int width = 0, height = 0;
  const int slots = ChooseTextureCacheSize(record->CellWidth, params->CacheCharCount, Screen.ScreenWidth,
                                           Screen.ScreenHeight, GraphicLimits.MaxTextureWidth,
                                           GraphicLimits.MaxTextureHeight, &width, &height);
  if (slots <= 0) {
    // A cell larger than the largest texture: no glyph could ever be cached.
    WriteLogText("テクスチャ文字キャッシュの作成に失敗しました\n");
    return -1;
  }
  record->SlotCount = slots;
  record->CacheWidth = width;
  record->CacheHeight = height;
  record->CellsPerColumn = height / record->CellWidth;
  record->CacheTexturesLost = 1;
  if (CreateGlyphCacheTextures(handle, fromLoader) != 0) {
    WriteLogText("テクスチャ文字キャッシュの作成に失敗しました\n");
    record->CacheFailureLogged = 1;
  }

  const bool antialiased = (record->FontType & kFontTypeAntialiased) != 0;
  const PixelFormatInfo* format =
      GetColorDataForTextureParams(antialiased ? 1 : 0, antialiased ? 0 : 1, record->CacheTextureDepth != 16, 0);
  const int imageWidth = (record->FontType & kFontTypeEdge) != 0 ? 2 * width : width;
  const long long pitch = static_cast<long long>(format->BytesPerPixel) * imageWidth;
  const long long bytes = pitch * height;
  BaseImage& image = record->CacheImage;
  image = BaseImage{};
  image.Format = *format;
  image.Width = imageWidth;
  image.Height = height;
  image.Pitch = static_cast<int>(pitch);
  image.Pixels = bytes <= 0x7FFFFFFF ? static_cast<std::uint8_t*>(KV_ALLOC(static_cast<int>(bytes))) : nullptr;
  if (image.Pixels == nullptr) {
    WriteLogText("文字キャッシュ基本イメージ用のメモリの確保に失敗しました\n");
    return -1;
  }
  if (record->PremultipliedCache != 0) {
    FillBaseImage(&image, 0, 0, 0, 0);
  } else {
    FillBaseImage(&image, 255, 255, 255, 0);
  }
  return 0;
}

int MakeMemoryCache(FontHandleRecord* record, const FontCreateParams* params) {
  record->MemCacheBitsPerPixel = record->FontType == 0 ? 1 : 8;
  int slots = params->CacheCharCount;
  if (slots <= 0) {
    slots = 0x50000 / (record->CellWidth * record->CellWidth);
    if (slots < 20) slots = 20;
  }
  if (slots > kGlyphSlotLimit) slots = kGlyphSlotLimit;
  record->SlotCount = slots;
  record->CacheWidth = record->CellWidth;
  record->CacheHeight = slots * record->CellWidth;
  record->CellsPerColumn = slots;
  record->MemCachePitch = (record->CellWidth * record->MemCacheBitsPerPixel + 7) / 8;
  const long long bytes = static_cast<long long>(record->CacheHeight) * record->MemCachePitch;
  record->MemCachePixels = bytes <= 0x7FFFFFFF ? static_cast<std::uint8_t*>(KV_ALLOC(static_cast<int>(bytes)))
                                               : nullptr;
  if (record->MemCachePixels == nullptr) {
    WriteLogText("フォントのキャッシュ用メモリの確保に失敗しました in CreateFontToHandle");
    return -1;
  }
  return 0;
}

// The 8-bit DIB that TextOutA draws a character into for a face without outlines. Any colour table does: the
// glyph code reads only zero (background) against non-zero (ink).
void MakeFallbackBitmap(FontHandleRecord* record) {
  const int infoSize = static_cast<int>(sizeof(K_BITMAPINFOHEADER) + 256 * sizeof(K_RGBQUAD));
  auto* info = static_cast<K_BITMAPINFO*>(KV_ALLOC_ZEROED(infoSize));
  if (info == nullptr) ExitOnFatalError("メモリの確保に失敗しました in CFont");
  info->bmiHeader.biSize = 40;
  info->bmiHeader.biWidth = record->CellWidth;
  info->bmiHeader.biHeight = -record->CellWidth;
  info->bmiHeader.biPlanes = 1;
  info->bmiHeader.biBitCount = 8;
  info->bmiHeader.biCompression = K_BI_RGB;
  info->bmiHeader.biSizeImage = static_cast<K_DWORD>(record->CellWidth * record->CellWidth);
  for (int i = 0; i < 256; ++i) {
    info->bmiColors[i].rgbRed = info->bmiColors[i].rgbGreen = info->bmiColors[i].rgbBlue = static_cast<K_BYTE>(i);
  }
  K_HDC dc = K_CreateCompatibleDC(nullptr);
  void* bits = nullptr;
  record->FallbackBitmap = K_CreateDIBSection(dc, info, K_DIB_PAL_COLORS, &bits, nullptr, 0);
  record->FallbackBits = record->FallbackBitmap != nullptr ? static_cast<std::uint8_t*>(bits) : nullptr;
  K_BITMAP description{};
  if (record->FallbackBitmap != nullptr &&
      K_GetObjectA(record->FallbackBitmap, static_cast<int>(sizeof(description)), &description) != 0) {
    record->FallbackPitch = description.bmWidthBytes;
  }
  if (dc != nullptr) K_DeleteDC(dc);
  FreeMemory(info);
}

// A handle whose asynchronous creation failed: invalid to every call, deleted by the next creation on the main
// thread (a loader cannot delete the handle it works on: deleting waits for that very load).
int SelectFailedFont(HandleRecordHeader* header) {
  return reinterpret_cast<FontHandleRecord*>(header)->CreationFailed != 0 ? 0 : 1;
}

}  // namespace

int ChooseTextureCacheSize(int cellWidth, int charCount, int screenWidth, int screenHeight, int maxTextureWidth,
                           int maxTextureHeight, int* width, int* height) {
  const int maxWidth = maxTextureWidth > 0 ? maxTextureWidth : 256;
  const int maxHeight = maxTextureHeight > 0 ? maxTextureHeight : 256;
  const long long limit = static_cast<long long>(screenWidth) * screenHeight * 85 / 100;
  int w = 8, h = 8;
  auto cells = [cellWidth](int a, int b) { return (a / cellWidth) * (b / cellWidth); };
  int n = cellWidth > 0 ? cells(w, h) : 0;
  while (cellWidth > 0 && n < kGlyphSlotLimit) {
    if (charCount > 0) {
      if (n >= charCount) break;
    } else if (static_cast<long long>(w) * h >= limit && n >= 10) {
      break;
    }
    // The narrower side doubles; a side never grows past the largest texture (a maximum that is not a power of
    // two, or a non-square one, would otherwise be overshot).
    const bool widthCanGrow = w <= maxWidth / 2, heightCanGrow = h <= maxHeight / 2;
    if (w <= h && widthCanGrow) {
      w *= 2;
    } else if (heightCanGrow) {
      h *= 2;
    } else if (widthCanGrow) {
      w *= 2;
    } else {
      break;
    }
    n = cells(w, h);
    if (n >= kGlyphSlotLimit) n = kGlyphSlotLimit;
  }
  *width = w;
  *height = h;
  return n;
}

int ListFontFaces(char (*list)[kFaceListEntryBytes], int capacity, const char* faceName, int charSetIndex) {
  K_LOGFONTA font{};
  font.lfCharSet = static_cast<K_BYTE>(charSetIndex < 0 ? K_DEFAULT_CHARSET : CharSetOfIndex(charSetIndex));
  if (faceName != nullptr) CopyStringBounded(font.lfFaceName, faceName, 31);
  FaceCollector collector{list, 0, capacity};
  if (list == nullptr) {
    collector.List = static_cast<char(*)[kFaceListEntryBytes]>(
        KV_ALLOC(kFaceListDefaultCapacity * kFaceListEntryBytes));
    if (collector.List == nullptr) return 0;
    collector.Capacity = 0;
  }
  K_HDC screen = K_GetDC(nullptr);
  K_EnumFontFamiliesExA(screen, &font, CollectFontFaceProc, reinterpret_cast<K_LPARAM>(&collector), 0);
  K_ReleaseDC(nullptr, screen);
  if (list == nullptr) FreeMemory(collector.List);
  return collector.Count;
}

int CFont(int size, const FontCreateParams* params, int handle, const char* faceName, int thickness, int fontType,
          int charSetIndex, int edgeSize, int italic, int fromLoader) {
  if (WinState.WindowDestroyed != 0) return -1;
  auto* record = reinterpret_cast<FontHandleRecord*>(LookUpHandleRecord(handle));
  if (record == nullptr) return -1;

  ResolveFontRequestDefaults(&size, &thickness, &fontType, &edgeSize);
  bool verifyFace = false;
  if (charSetIndex == -1) {
    charSetIndex = GetTextCharSet();
    verifyFace = true;
  }
  if (QueryColorBitDepth() == 8) fontType = StripAntialiasing(fontType);
  const int os = OversampleFactor(fontType);
  const int height = size * os;

  record->Thickness = thickness;
  record->Size = size;
  record->FontType = fontType;
  record->EdgeSize = edgeSize;
  record->Italic = italic;
  record->CharSpacing = 0;
  record->UsesTextureCache = IsHardwareRendering() != 0 && params->NoTextureCache == 0 ? 1 : 0;
  record->CacheTextureDepth =
      record->UsesTextureCache == 1 && (fontType & kFontTypeAntialiased) != 0 && params->Force16BitCacheTexture == 0
          ? 32
          : 16;
  record->PremultipliedCache = params->CacheCellClearColor;

  // The leading correction makes the characters, not the cell, the requested size: the font is made again taller
  // by the share of the cell its leading took. It runs only for a leading inside the cell (0 < L < T1): a leading
  // as tall as the cell would divide by zero or give a negative height.
  int extra = 0;
  int firstHeight = 0;
  bool secondPass = false;
  K_HFONT font = nullptr;
  K_HDC dc = nullptr;
  K_HGDIOBJ previous = nullptr;
  K_TEXTMETRICA metrics{};
  for (;;) {
    font = CreateGdiFontForRequest(record, faceName, verifyFace, &charSetIndex, height + extra);
    if (font == nullptr) return -1;
    dc = K_CreateCompatibleDC(nullptr);
    if (dc == nullptr) {
      WriteLogText("ＤＣの取得に失敗しました\n");
      K_DeleteObject(font);
      return -1;
    }
    previous = K_SelectObject(dc, font);
    K_GetTextMetricsA(dc, &metrics);
    if (secondPass) {
      record->BaselineAdjust = (metrics.tmHeight - firstHeight) / os;
      break;
    }
    const int leading = metrics.tmInternalLeading + metrics.tmExternalLeading;
    if (leading <= 0 || leading >= metrics.tmHeight) {
      record->BaselineAdjust = 0;
      break;
    }
    firstHeight = metrics.tmHeight;
    const double corrected = height / (1.0 - static_cast<double>(leading) / firstHeight);
    extra = static_cast<int>(static_cast<float>(corrected)) - height;
    K_SelectObject(dc, previous);
    K_DeleteDC(dc);
    K_DeleteObject(font);
    secondPass = true;
  }

  const int edgePad = (fontType & kFontTypeEdge) != 0 ? 2 * edgeSize : 0;
  int width = metrics.tmMaxCharWidth / os + 4 + edgePad;
  width = (width + 7) / 8 * 8;
  int cellHeight = metrics.tmHeight / os + 1 + edgePad;
  if (cellHeight % 2 != 0) cellHeight += 1;
  record->CellHeight = cellHeight;
  record->CellWidth = width > cellHeight ? width : cellHeight;

  K_GLYPHMETRICS glyph{};
  const K_MAT2 identity{{0, 1}, {0, 0}, {0, 0}, {0, 1}};
  record->GdiTextFallback = 0;
  if (K_GetGlyphOutlineA(dc, ' ', K_GGO_BITMAP, &glyph, 0, nullptr, &identity) == K_GDI_ERROR) {
    record->GdiTextFallback = 1;
    record->CacheTextureDepth = 16;
  }

  K_SelectObject(dc, previous);
  K_DeleteDC(dc);
  if (record->FontObject != nullptr) K_DeleteObject(record->FontObject);
  record->FontObject = font;

  if (record->UsesTextureCache == 1) {
    if (MakeTextureCache(record, params, handle, fromLoader) != 0) return -1;
  } else if (MakeMemoryCache(record, params) != 0) {
    return -1;
  }

  record->FallbackBitmap = nullptr;
  record->FallbackBits = nullptr;
  record->FallbackPitch = 0;
  if (record->GdiTextFallback == 1) {
    record->FontType = StripAntialiasing(record->FontType);
    MakeFallbackBitmap(record);
  }

  ClearGlyphCache(handle, fromLoader);
  record->DeletedFlag = nullptr;
  record->CharSetIndex = charSetIndex;
  return 0;
}

int CreateFontHandleWithParams(const FontCreateParams* params, const char* faceName, int size, int thickness,
                               int fontType, int charSetIndex, int edgeSize, int italic, int handleToReuse,
                               int asynchronous) {
  if (params == nullptr) params = &FontSystem.GlobalParams;
  WaitWhileInactive();
  if (HandleTypeManagers[kFontHandleType].Initialized != 0) DeleteAllHandlesOfType(kFontHandleType, SelectFailedFont);
  const int handle = CreateHandle(kFontHandleType, handleToReuse);
  if (handle == -1) return -1;
  if (asynchronous == 0) {
    if (CFont(size, params, handle, faceName, thickness, fontType, charSetIndex, edgeSize, italic, 0) != 0) {
      DeleteHandle(handle);
      return -1;
    }
    return handle;
  }

  auto pack = [&](AsyncLoadRequest* request, int* offset) {
    int failed = PackAsyncLoadStruct(request, offset, params, static_cast<int>(sizeof(FontCreateParams)));
    failed |= PackAsyncLoadInt(request, offset, handle);
    failed |= PackAsyncLoadString(request, offset, faceName);
    for (int value : {size, thickness, fontType, charSetIndex, edgeSize, italic}) {
      failed |= PackAsyncLoadInt(request, offset, value);
    }
    return failed;
  };
  int size0 = 0;
  AsyncLoadRequest* request = pack(nullptr, &size0) == 0 ? AllocateAsyncLoadRequest(size0) : nullptr;
  if (request == nullptr) {
    DeleteHandle(handle);
    return -1;
  }
  request->Function = CreateFontAsyncCallback;
  int offset = 0;
  pack(request, &offset);
  QueueAsyncLoadRequestForHandle(request, handle);
  return handle;
}

int CreateFontAsyncCallback(AsyncLoadRequest* request) {
  int offset = 0;
  FontCreateParams params{};
  const void* packed = UnpackAsyncLoadStruct(request, &offset);
  if (packed != nullptr) std::memcpy(&params, packed, sizeof(params));
  const int handle = UnpackAsyncLoadInt(request, &offset);
  const char* faceName = UnpackAsyncLoadString(request, &offset);
  int values[6];
  for (int& value : values) value = UnpackAsyncLoadInt(request, &offset);
  const int result = CFont(values[0], &params, handle, faceName, values[1], values[2], values[3], values[4],
                           values[5], 1);
  if (result != 0) {
    auto* record = reinterpret_cast<FontHandleRecord*>(LookUpHandleRecord(handle));
    if (record != nullptr) record->CreationFailed = 1;
  }
  DecrementHandleAsyncLoadCount(handle);
  return 0;
}

int CreateFontToHandle(const char* faceName, int size, int thickness, int fontType, int charSetIndex, int edgeSize,
                       int italic, int handleToReuse) {
  FontCreateParams params = FontSystem.GlobalParams;
  return CreateFontHandleWithParams(&params, faceName, size, thickness, fontType, charSetIndex, edgeSize, italic,
                                    handleToReuse, IsAsyncLoadingEnabled());
}
