// Gdi family: device contexts, bitmaps and device-independent bitmaps.
#pragma once

#include "Platform/KTypes.h"

using K_HDC = struct K_HDC__*;
using K_HBITMAP = struct K_HBITMAP__*;
using K_HGDIOBJ = void*;

struct K_BITMAPINFOHEADER {
  K_DWORD biSize;
  K_LONG biWidth;
  K_LONG biHeight;  // < 0: rows stored top-down
  K_WORD biPlanes;
  K_WORD biBitCount;
  K_DWORD biCompression;
  K_DWORD biSizeImage;
  K_LONG biXPelsPerMeter;
  K_LONG biYPelsPerMeter;
  K_DWORD biClrUsed;
  K_DWORD biClrImportant;
};

struct K_RGBQUAD {
  K_BYTE rgbBlue;
  K_BYTE rgbGreen;
  K_BYTE rgbRed;
  K_BYTE rgbReserved;
};

// The colour table (or the three BI_BITFIELDS masks) follows the header; callers allocate room for it.
struct K_BITMAPINFO {
  K_BITMAPINFOHEADER bmiHeader;
  K_RGBQUAD bmiColors[1];
};

inline constexpr K_DWORD K_BI_RGB = 0;
inline constexpr K_DWORD K_BI_RLE8 = 1;
inline constexpr K_DWORD K_BI_RLE4 = 2;
inline constexpr K_DWORD K_BI_BITFIELDS = 3;
inline constexpr K_UINT K_DIB_RGB_COLORS = 0;
inline constexpr K_UINT K_DIB_PAL_COLORS = 1;

// Memory side: memory DCs, DIB sections and drawing DIBs into them.
K_HDC K_CreateCompatibleDC(K_HDC dc);  // a memory DC holding a 1x1 stock bitmap; dc must be null
K_BOOL K_DeleteDC(K_HDC dc);           // frees a memory DC; its selected bitmap stays alive
K_HGDIOBJ K_SelectObject(K_HDC dc, K_HGDIOBJ object);  // selects a bitmap, returns the previous; null on failure
K_BOOL K_DeleteObject(K_HGDIOBJ object);  // frees a bitmap; FALSE for bad handles or a selected bitmap
K_HBITMAP K_CreateDIBSection(K_HDC dc, const K_BITMAPINFO* info, K_UINT usage, void** bits, K_HANDLE section,
                             K_DWORD offset);  // zero-filled 8/24/32-bit section, rows 4-byte aligned; null on failure
// A bitmap's description as GetObjectA gives it.
struct K_BITMAP {
  K_LONG bmType;        // 0
  K_LONG bmWidth;
  K_LONG bmHeight;      // absolute
  K_LONG bmWidthBytes;  // bytes per scan line
  K_WORD bmPlanes;      // 1
  K_WORD bmBitsPixel;
  void* bmBits;         // the first scan line in memory; null for the stock bitmap
};
int K_GetObjectA(K_HGDIOBJ object, int size, void* out);  // a bitmap's K_BITMAP; bytes written, 0 on failure
int K_SetDIBitsToDevice(K_HDC dc, int xDest, int yDest, K_DWORD width, K_DWORD height, int xSrc, int ySrc,
                        K_UINT startScan, K_UINT scanLines, const void* bits, const K_BITMAPINFO* info,
                        K_UINT colorUse);  // rows set, 0 on failure

// ---- Fonts and text: GDI fonts over the system's outline fonts ------------------------------------------------
//
// A font is an object selected into a DC like a bitmap. Codes and strings are in the code page of the font's
// character set (SHIFTJIS 932, HANGUL 949, CHINESEBIG5 950, GB2312 936; DEFAULT and ANSI take 932); a double-byte
// character passed to GetGlyphOutlineA is lead x 256 + trail.
using K_HFONT = struct K_HFONT__*;
using K_COLORREF = K_DWORD;  // 0x00BBGGRR

struct K_LOGFONTA {
  K_LONG lfHeight;  // > 0: cell height in pixels; < 0: em height; 0: a default height
  K_LONG lfWidth;
  K_LONG lfEscapement;
  K_LONG lfOrientation;
  K_LONG lfWeight;
  K_BYTE lfItalic;
  K_BYTE lfUnderline;
  K_BYTE lfStrikeOut;
  K_BYTE lfCharSet;
  K_BYTE lfOutPrecision;
  K_BYTE lfClipPrecision;
  K_BYTE lfQuality;
  K_BYTE lfPitchAndFamily;
  char lfFaceName[32];
};

struct K_TEXTMETRICA {
  K_LONG tmHeight;
  K_LONG tmAscent;
  K_LONG tmDescent;
  K_LONG tmInternalLeading;
  K_LONG tmExternalLeading;
  K_LONG tmAveCharWidth;
  K_LONG tmMaxCharWidth;
  K_LONG tmWeight;
  K_LONG tmOverhang;
  K_LONG tmDigitizedAspectX;
  K_LONG tmDigitizedAspectY;
  K_BYTE tmFirstChar;
  K_BYTE tmLastChar;
  K_BYTE tmDefaultChar;
  K_BYTE tmBreakChar;
  K_BYTE tmItalic;
  K_BYTE tmUnderlined;
  K_BYTE tmStruckOut;
  K_BYTE tmPitchAndFamily;
  K_BYTE tmCharSet;
};

// TEXTMETRICA's fields followed by four more, as one flat structure.
struct K_NEWTEXTMETRICA : K_TEXTMETRICA {
  K_DWORD ntmFlags;
  K_UINT ntmSizeEM;
  K_UINT ntmCellHeight;
  K_UINT ntmAvgWidth;
};
static_assert(sizeof(K_TEXTMETRICA) == 56 && sizeof(K_NEWTEXTMETRICA) == 72);

struct K_FONTSIGNATURE {
  K_DWORD fsUsb[4];
  K_DWORD fsCsb[2];
};

struct K_NEWTEXTMETRICEXA {
  K_NEWTEXTMETRICA ntmTm;
  K_FONTSIGNATURE ntmFontSig;
};

struct K_ENUMLOGFONTEXA {
  K_LOGFONTA elfLogFont;
  K_BYTE elfFullName[64];  // in the code page of elfLogFont.lfCharSet
  K_BYTE elfStyle[32];
  K_BYTE elfScript[32];
};

struct K_FIXED {
  K_WORD fract;
  short value;
};

struct K_MAT2 {
  K_FIXED eM11;
  K_FIXED eM12;
  K_FIXED eM21;
  K_FIXED eM22;
};

struct K_GLYPHMETRICS {
  K_UINT gmBlackBoxX;
  K_UINT gmBlackBoxY;
  K_POINT gmptGlyphOrigin;  // y: rows above the baseline
  short gmCellIncX;
  short gmCellIncY;
};

// The enumeration callback; its first argument is a K_ENUMLOGFONTEXA, its second a K_NEWTEXTMETRICEXA. 0 stops.
using K_FONTENUMPROCA = int (*)(const K_LOGFONTA* font, const K_TEXTMETRICA* metrics, K_DWORD fontType,
                                K_LPARAM param);

inline constexpr K_BYTE K_ANSI_CHARSET = 0;
inline constexpr K_BYTE K_DEFAULT_CHARSET = 1;
inline constexpr K_BYTE K_SYMBOL_CHARSET = 2;
inline constexpr K_BYTE K_SHIFTJIS_CHARSET = 128;
inline constexpr K_BYTE K_HANGUL_CHARSET = 129;
inline constexpr K_BYTE K_HANGEUL_CHARSET = 129;
inline constexpr K_BYTE K_GB2312_CHARSET = 134;
inline constexpr K_BYTE K_CHINESEBIG5_CHARSET = 136;

inline constexpr int K_FW_DONTCARE = 0;
inline constexpr int K_FW_THIN = 100;
inline constexpr int K_FW_EXTRALIGHT = 200;
inline constexpr int K_FW_LIGHT = 300;
inline constexpr int K_FW_NORMAL = 400;
inline constexpr int K_FW_MEDIUM = 500;
inline constexpr int K_FW_SEMIBOLD = 600;
inline constexpr int K_FW_BOLD = 700;
inline constexpr int K_FW_EXTRABOLD = 800;
inline constexpr int K_FW_HEAVY = 900;

inline constexpr K_DWORD K_OUT_DEFAULT_PRECIS = 0;
inline constexpr K_DWORD K_CLIP_DEFAULT_PRECIS = 0;
inline constexpr K_DWORD K_DEFAULT_QUALITY = 0;
inline constexpr K_DWORD K_DRAFT_QUALITY = 1;
inline constexpr K_DWORD K_PROOF_QUALITY = 2;
inline constexpr K_DWORD K_NONANTIALIASED_QUALITY = 3;
inline constexpr K_DWORD K_ANTIALIASED_QUALITY = 4;
inline constexpr K_DWORD K_DEFAULT_PITCH = 0;
inline constexpr K_DWORD K_FIXED_PITCH = 1;
inline constexpr K_DWORD K_VARIABLE_PITCH = 2;
inline constexpr K_DWORD K_FF_DONTCARE = 0x00;
inline constexpr K_DWORD K_FF_MODERN = 0x30;

inline constexpr K_UINT K_GGO_METRICS = 0;
inline constexpr K_UINT K_GGO_BITMAP = 1;
inline constexpr K_UINT K_GGO_GRAY4_BITMAP = 5;  // levels 0..16
inline constexpr K_UINT K_GGO_GRAY8_BITMAP = 6;  // levels 0..64
inline constexpr K_DWORD K_GDI_ERROR = 0xFFFFFFFFu;
inline constexpr K_COLORREF K_CLR_INVALID = 0xFFFFFFFFu;

inline constexpr int K_TRANSPARENT = 1;
inline constexpr int K_OPAQUE = 2;

inline constexpr K_DWORD K_RASTER_FONTTYPE = 0x0001;
inline constexpr K_DWORD K_DEVICE_FONTTYPE = 0x0002;
inline constexpr K_DWORD K_TRUETYPE_FONTTYPE = 0x0004;

// Null on failure: an unusable face file or no face at all. A face the system lacks resolves to IPAGothic.
K_HFONT K_CreateFontA(int height, int width, int escapement, int orientation, int weight, K_DWORD italic,
                      K_DWORD underline, K_DWORD strikeOut, K_DWORD charSet, K_DWORD outPrecision,
                      K_DWORD clipPrecision, K_DWORD quality, K_DWORD pitchAndFamily, const char* face);
K_BOOL K_GetTextMetricsA(K_HDC dc, K_TEXTMETRICA* metrics);  // of the DC's selected font
// GGO_METRICS, GGO_BITMAP, GGO_GRAY4_BITMAP, GGO_GRAY8_BITMAP under the identity matrix. With no buffer (or size
// 0) the bitmap's size in bytes; with one, that many bytes written (rows top-down, DWORD-aligned). GDI_ERROR on
// failure or a buffer too small.
K_DWORD K_GetGlyphOutlineA(K_HDC dc, K_UINT code, K_UINT format, K_GLYPHMETRICS* metrics, K_DWORD bufferSize,
                           void* buffer, const K_MAT2* matrix);
// Into a selected 8-bit DIB section, unantialiased: the text box filled with index 0 (opaque mode), ink written
// as index 255 (sections keep no colour table). FALSE for DCs without an 8-bit section.
K_BOOL K_TextOutA(K_HDC dc, int x, int y, const char* text, int length);
K_BOOL K_GetTextExtentPoint32A(K_HDC dc, const char* text, int length, K_SIZE* size);
K_COLORREF K_SetTextColor(K_HDC dc, K_COLORREF color);  // the previous colour, CLR_INVALID on failure
K_COLORREF K_SetBkColor(K_HDC dc, K_COLORREF color);    // the previous colour, CLR_INVALID on failure
int K_SetBkMode(K_HDC dc, int mode);                    // the previous mode, 0 on failure
// One callback per (family, charset) that matches the LOGFONTA's charset (DEFAULT_CHARSET: every charset a family
// covers) and face name (empty: every family). The last callback's result, or 1 when none ran.
int K_EnumFontFamiliesExA(K_HDC dc, const K_LOGFONTA* font, K_FONTENUMPROCA callback, K_LPARAM param,
                          K_DWORD flags);
// Test switch: GetGlyphOutlineA answers GDI_ERROR for fonts created under this face name or resolved to this
// family (null clears), as it does for a face without outlines, so that the text fall-back runs.
void KGdiFontFailGlyphOutlinesForTest(const char* face);
// Test hook: a family of that name served by that font file, found before the system's; false when refused.
bool KGdiFontAddFaceForTest(const char* family, const char* path);
