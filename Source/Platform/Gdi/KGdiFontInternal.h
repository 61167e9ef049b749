// Gdi fonts, shared between the font objects (KGdiFont.cpp) and the glyph and text calls (KGdiFontGlyph.cpp).
#pragma once

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H
#include FT_TRUETYPE_TABLES_H
#include <iconv.h>

#include <climits>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Platform/Gdi/KGdiInternal.h"

// A created font: its FreeType face sized to the font's em, and the metrics GetTextMetricsA gives.
struct KGdiFontFace {
  FT_Face face = nullptr;
  std::string requestedName;  // the face name CreateFontA was given (at most 31 bytes)
  std::string familyName;     // the family it resolved to (UTF-8)
  K_BYTE charSet = K_SHIFTJIS_CHARSET;
  int codePage = 932;         // of the character set: codes and strings are decoded in it
  bool scalable = true;       // false: a bitmap face, which has no outlines
  bool embolden = false;      // synthetic bold: one pixel wider strokes and advances
  int ppem = 0;               // the em in pixels
  K_TEXTMETRICA metrics = {};
  ~KGdiFontFace();
};

struct K_HFONT__ {
  KGdiKind kind;  // KGdiKind::Font
  std::shared_ptr<KGdiFontFace> face;
  bool stock;     // the font every DC starts with; never freed
};

std::recursive_mutex& KGdiFontLock();  // guards FreeType, fontconfig, iconv and the catalogue
FT_Library KGdiFontLibrary();          // null when FreeType cannot start; under the lock
int KGdiFontCodePage(K_DWORD charSet);  // 932, 949, 950, 936 or 1252
bool KGdiFontIsLeadByte(int codePage, unsigned char byte);
char32_t KGdiFontDecode(int codePage, K_UINT code);  // one- or two-byte code to a code point; 0 when invalid
std::string KGdiFontEncodeName(const std::string& utf8, int codePage);  // empty when it does not convert
std::shared_ptr<KGdiFontFace> KGdiFontOf(K_HDC dc);  // the selected font's face, or the stock font's; under the lock
bool KGdiFontOutlinesRefusedForTest(const KGdiFontFace& font);  // named in the test switch; under the lock
