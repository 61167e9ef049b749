// The scripted GDI of the font tests (see ScriptedGdi.h).
#include "ScriptedGdi.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "Library/Main/KvGraphics.h"
#include "Platform/Gdi/KGdiWindow.h"

// The script and its counters, shared by every fake below and read by the tests. ResetScriptedGdi
// restores its defaults.
ScriptedGdiState Gdi;

namespace {

// A fake font handle is the address of one of these, so AsFont can tell fakes from real GDI
// objects.
struct FakeFont {
  int Height;
};

// The 8-bit fall-back DIB, kept by the script so that TextOutA can draw into it.
struct FakeDib {
  int Width, Height, Pitch;
  std::vector<unsigned char> Bits;
};

// These vectors own every fake object. A handle stays a fake only while its object is in the
// vector; once deleted or reset, the same pointer is forwarded to the real layer.
std::vector<std::unique_ptr<FakeFont>> fonts;
std::vector<std::unique_ptr<FakeDib>> dibs;
// Per DC, the fake font and fall-back DIB currently selected. GetTextMetricsA, GetGlyphOutlineA
// and TextOutA answer only for a DC that has one.
std::map<K_HDC, FakeFont*> selectedFont;
std::map<K_HDC, FakeDib*> selectedDib;
// Only the addresses of these markers matter. They are returned as the previously selected object,
// and selecting one back undoes the fake selection.
int stockFontMarker = 0;
int stockBitmapMarker = 0;

FakeFont* AsFont(const void* object) {
  for (auto& f : fonts) {
    if (f.get() == object) return f.get();
  }
  return nullptr;
}

FakeDib* AsDib(const void* object) {
  for (auto& d : dibs) {
    if (d.get() == object) return d.get();
  }
  return nullptr;
}

// Metrics are integer percentages of the height. With the defaults, height 20 gives ascent 16,
// descent 4, no internal leading, max width 10 and average width 5. Height 13 gives ascent 10 and
// descent 3.
K_TEXTMETRICA MetricsOf(const FakeFont& font) {
  K_TEXTMETRICA tm{};
  tm.tmHeight = font.Height;
  tm.tmAscent = font.Height * Gdi.AscentPercent / 100;
  tm.tmDescent = tm.tmHeight - tm.tmAscent;
  tm.tmInternalLeading = font.Height * Gdi.InternalLeadingPercent / 100;
  tm.tmExternalLeading = Gdi.ExternalLeading;
  tm.tmMaxCharWidth = font.Height * Gdi.MaxCharWidthPercent / 100;
  tm.tmAveCharWidth = tm.tmMaxCharWidth / 2;
  return tm;
}

}  // namespace

// Drops every fake object and selection together with the script, so handles from before the reset
// are no longer recognised as fakes.
void ResetScriptedGdi() {
  Gdi = ScriptedGdiState{};
  fonts.clear();
  dibs.clear();
  selectedFont.clear();
  selectedDib.clear();
}

// ---- The fakes ----

extern "C" K_HGDIOBJ __real_SelectObject(K_HDC dc, K_HGDIOBJ object) __asm__("__real__Z14K_SelectObjectP7K_HDC__Pv");
// The real layer's functions, reached for any object that is not one of the fakes.
extern "C" K_BOOL __real_DeleteObject(K_HGDIOBJ object) __asm__("__real__Z14K_DeleteObjectPv");
extern "C" int __real_GetObject(K_HGDIOBJ object, int size, void* out) __asm__("__real__Z12K_GetObjectAPviS_");

// Each call is recorded, failed ones included, with a null face recorded as "<null>".
// FailCreateFonts counts down one failure per call. The handle returned is the new FakeFont's
// address, and LiveFonts counts fonts not yet deleted.
K_HFONT FakeCreateFontA(int height, int, int, int, int weight, K_DWORD italic, K_DWORD, K_DWORD, K_DWORD charSet,
                        K_DWORD, K_DWORD, K_DWORD, K_DWORD, const char* face) {
  Gdi.Requests.push_back({height, weight, static_cast<int>(italic), static_cast<int>(charSet),
                          face != nullptr ? face : "<null>"});
  if (Gdi.FailCreateFonts > 0) {
    Gdi.FailCreateFonts -= 1;
    return nullptr;
  }
  fonts.push_back(std::make_unique<FakeFont>(FakeFont{height}));
  Gdi.LiveFonts += 1;
  return reinterpret_cast<K_HFONT>(fonts.back().get());
}

// The first font selected on a DC returns the stock font marker, and a later font returns the font
// it replaces. Selecting the marker back clears the DC's font. A DIB always returns the bitmap
// marker, whatever was selected before. Anything else goes to the real SelectObject.
K_HGDIOBJ FakeSelectObject(K_HDC dc, K_HGDIOBJ object) {
  if (FakeFont* font = AsFont(object)) {
    FakeFont* previous = selectedFont[dc];
    selectedFont[dc] = font;
    return previous != nullptr ? static_cast<K_HGDIOBJ>(previous) : &stockFontMarker;
  }
  if (object == &stockFontMarker) {
    selectedFont.erase(dc);
    return nullptr;
  }
  if (FakeDib* dib = AsDib(object)) {
    selectedDib[dc] = dib;
    return &stockBitmapMarker;
  }
  if (object == &stockBitmapMarker) {
    selectedDib.erase(dc);
    return nullptr;
  }
  return __real_SelectObject(dc, object);
}

// A fake font or DIB is freed here, and a fake font also lowers LiveFonts. Other objects go to the
// real DeleteObject.
K_BOOL FakeDeleteObject(K_HGDIOBJ object) {
  for (auto it = fonts.begin(); it != fonts.end(); ++it) {
    if (it->get() == object) {
      fonts.erase(it);
      Gdi.LiveFonts -= 1;
      return 1;
    }
  }
  for (auto it = dibs.begin(); it != dibs.end(); ++it) {
    if (it->get() == object) {
      dibs.erase(it);
      return 1;
    }
  }
  return __real_DeleteObject(object);
}

// Builds a one-byte-per-pixel DIB. The height is made positive for top-down requests, and the
// pitch is rounded up to 4 bytes, so width 10 gives pitch 12. The zeroed bytes stay at a fixed
// address because the vector is never resized after this.
K_HBITMAP FakeCreateDIBSection(K_HDC, const K_BITMAPINFO* info, K_UINT, void** bits, K_HANDLE, K_DWORD) {
  auto dib = std::make_unique<FakeDib>();
  dib->Width = info->bmiHeader.biWidth;
  dib->Height = info->bmiHeader.biHeight < 0 ? -info->bmiHeader.biHeight : info->bmiHeader.biHeight;
  dib->Pitch = (dib->Width + 3) & ~3;
  dib->Bits.assign(static_cast<std::size_t>(dib->Pitch) * dib->Height, 0);
  *bits = dib->Bits.data();
  dibs.push_back(std::move(dib));
  return reinterpret_cast<K_HBITMAP>(dibs.back().get());
}

// Copies at most size bytes of the BITMAP but returns its full size. A size of 0 copies nothing,
// leaving the caller just the size.
int FakeGetObjectA(K_HGDIOBJ object, int size, void* out) {
  if (FakeDib* dib = AsDib(object)) {
    K_BITMAP bm{};
    bm.bmWidth = dib->Width;
    bm.bmHeight = dib->Height;
    bm.bmWidthBytes = dib->Pitch;
    bm.bmPlanes = 1;
    bm.bmBitsPixel = 8;
    bm.bmBits = dib->Bits.data();
    std::memcpy(out, &bm, std::min<std::size_t>(static_cast<std::size_t>(size), sizeof bm));
    return static_cast<int>(sizeof bm);
  }
  return __real_GetObject(object, size, out);
}

K_BOOL FakeGetTextMetricsA(K_HDC dc, K_TEXTMETRICA* out) {
  auto it = selectedFont.find(dc);
  if (it == selectedFont.end()) return 0;
  *out = MetricsOf(*it->second);
  return 1;
}

// Refusals are checked in order: no font on the DC, NoOutlines, then a refused code. A code found
// in Glyphs uses its scripted glyph; any other code uses DefaultGlyph.
K_DWORD FakeGetGlyphOutlineA(K_HDC dc, K_UINT code, K_UINT format, K_GLYPHMETRICS* gm, K_DWORD size, void* buffer,
                             const K_MAT2*) {
  if (selectedFont.find(dc) == selectedFont.end()) return K_GDI_ERROR;
  if (Gdi.NoOutlines) return K_GDI_ERROR;
  if (std::find(Gdi.RefusedCodes.begin(), Gdi.RefusedCodes.end(), code) != Gdi.RefusedCodes.end()) {
    return K_GDI_ERROR;
  }
  auto it = Gdi.Glyphs.find(code);
  ScriptedGlyph g = it != Gdi.Glyphs.end() ? it->second : Gdi.DefaultGlyph;
  // A glyph without ink is, as the layer gives it, a 1 x 1 box of no bytes.
  bool ink = false;
  // A null Level means every black-box pixel is ink.
  for (int y = 0; y < g.BlackBoxY && !ink; ++y)
    for (int x = 0; x < g.BlackBoxX && !ink; ++x) ink = !g.Level || g.Level(x, y) != 0;
  // An inkless glyph answers 0 bytes whether or not a buffer was given, yet still reports its
  // origin and advance.
  if (!ink) {
    gm->gmBlackBoxX = 1;
    gm->gmBlackBoxY = 1;
    gm->gmptGlyphOrigin.x = g.OriginX;
    gm->gmptGlyphOrigin.y = g.OriginY;
    gm->gmCellIncX = static_cast<short>(g.CellIncX);
    gm->gmCellIncY = 0;
    return 0;
  }
  gm->gmBlackBoxX = static_cast<K_UINT>(g.BlackBoxX);
  gm->gmBlackBoxY = static_cast<K_UINT>(g.BlackBoxY);
  gm->gmptGlyphOrigin.x = g.OriginX;
  gm->gmptGlyphOrigin.y = g.OriginY;
  gm->gmCellIncX = static_cast<short>(g.CellIncX);
  gm->gmCellIncY = 0;
  const bool bits = format == K_GGO_BITMAP;
  // GGO_BITMAP packs 8 pixels per byte, while gray formats take a byte per pixel, and each row is
  // padded to 4 bytes. The default 6 x 8 glyph needs 4 * 8 = 32 bytes as a bitmap and 8 * 8 = 64
  // bytes as gray.
  const int rowBytes = bits ? (g.BlackBoxX + 7) / 8 : g.BlackBoxX;
  const int pitch = (rowBytes + 3) & ~3;
  const K_DWORD needed = static_cast<K_DWORD>(pitch * g.BlackBoxY);
  // A size query is answered without counting it in OutlineCalls.
  if (buffer == nullptr || size == 0) return needed;
  // Counted before RefuseSecondCall is checked, so refused buffer calls still show up in
  // OutlineCalls.
  Gdi.OutlineCalls[code] += 1;
  if (Gdi.RefuseSecondCall || size < needed) return K_GDI_ERROR;
  auto* out = static_cast<unsigned char*>(buffer);
  std::memset(out, 0, needed);
  for (int y = 0; y < g.BlackBoxY; ++y) {
    for (int x = 0; x < g.BlackBoxX; ++x) {
      const int level = g.Level ? g.Level(x, y) : 16;
      // Levels 0..16 are scaled to 0..64 for GRAY8, so level 8 becomes 32. Other gray formats keep
      // 0..16 as is.
      const int maxLevel = format == K_GGO_GRAY8_BITMAP ? 64 : 16;
      if (bits) {
        // Bits fill from the high bit, so x = 0 sets 0x80 of the row's first byte.
        if (level != 0) out[y * pitch + x / 8] |= static_cast<unsigned char>(0x80 >> (x % 8));
      } else {
        out[y * pitch + x] = static_cast<unsigned char>(level * maxLevel / 16);
      }
    }
  }
  return needed;
}

K_BOOL FakeGetTextExtentPoint32A(K_HDC, const char*, int, K_SIZE* size) {
  // The same extent is given for any text, so each fall-back character gets one fixed box.
  size->cx = Gdi.FallbackExtentX;
  size->cy = Gdi.FallbackExtentY;
  return 1;
}

// Draws the character's box as ink: a frame one pixel wide, so that every glyph row and column has ink at its ends.
K_BOOL FakeTextOutA(K_HDC dc, int x, int y, const char*, int) {
  // Counted even when the DC has no DIB, in which case nothing is drawn and 0 is returned.
  Gdi.TextOutCalls += 1;
  auto it = selectedDib.find(dc);
  if (it == selectedDib.end()) return 0;
  FakeDib& dib = *it->second;
  for (int r = 0; r < Gdi.FallbackExtentY; ++r) {
    for (int c = 0; c < Gdi.FallbackExtentX; ++c) {
      const int px = x + c, py = y + r;
      if (px < 0 || py < 0 || px >= dib.Width || py >= dib.Height) continue;
      // With the default 7 x 9 extent, rows 0 and 8 and columns 0 and 6 become 255. The inside is
      // set to 0, and pixels outside the DIB are skipped.
      const bool frame = r == 0 || c == 0 || r == Gdi.FallbackExtentY - 1 || c == Gdi.FallbackExtentX - 1;
      dib.Bits[static_cast<std::size_t>(py) * dib.Pitch + px] = frame ? 255 : 0;
    }
  }
  return 1;
}

// Faces are filtered by charset unless DEFAULT_CHARSET is asked for, and by name unless the face
// name is empty. Only the full name and charset are filled in; the LOGFONT's face name and the
// metrics stay zero. It returns 1 when no face matches, otherwise the last callback's result, and
// it stops at the first 0.
int FakeEnumFontFamiliesExA(K_HDC, const K_LOGFONTA* font, K_FONTENUMPROCA proc, K_LPARAM context, K_DWORD) {
  int result = 1;
  for (const auto& face : Gdi.Faces) {
    if (font->lfCharSet != K_DEFAULT_CHARSET && face.second != font->lfCharSet) continue;
    if (font->lfFaceName[0] != '\0' && face.first != font->lfFaceName) continue;
    K_ENUMLOGFONTEXA e{};
    e.elfLogFont.lfCharSet = static_cast<K_BYTE>(face.second);
    std::strncpy(reinterpret_cast<char*>(e.elfFullName), face.first.c_str(), sizeof(e.elfFullName) - 1);
    K_TEXTMETRICA tm{};
    Gdi.EnumCallbacks += 1;
    result = proc(&e.elfLogFont, &tm, 0, context);
    if (result == 0) break;
  }
  return result;
}

namespace {
int fakeDirectDraw = 0;
}

extern "C" K_IDirectDraw7* __real_GetDirectDrawObject() __asm__("__real__Z19GetDirectDrawObjectv");

// Graphics' own object once graphics has started, else a stand-in.
K_IDirectDraw7* FakeGetDirectDrawObject() {
  // With DirectDraw false the script gives no object at all. Otherwise it gives the real object,
  // or fakeDirectDraw's address before graphics starts.
  if (!Gdi.DirectDraw) return nullptr;
  K_IDirectDraw7* real = __real_GetDirectDrawObject();
  return real != nullptr ? real : reinterpret_cast<K_IDirectDraw7*>(&fakeDirectDraw);
}

// ---- The wrapped names ----

extern "C" {
// Each __wrap_ name is the mangled symbol of the layer function it replaces, so under --wrap the
// layer's calls land in the fakes above.
K_HFONT __wrap__Z13K_CreateFontAiiiiijjjjjjjjPKc(int a, int b, int c, int d, int e, K_DWORD f, K_DWORD g, K_DWORD h,
                                                 K_DWORD i, K_DWORD j, K_DWORD k, K_DWORD l, K_DWORD m,
                                                 const char* n) {
  return FakeCreateFontA(a, b, c, d, e, f, g, h, i, j, k, l, m, n);
}
K_BOOL __wrap__Z17K_GetTextMetricsAP7K_HDC__P13K_TEXTMETRICA(K_HDC dc, K_TEXTMETRICA* out) {
  return FakeGetTextMetricsA(dc, out);
}
K_DWORD __wrap__Z18K_GetGlyphOutlineAP7K_HDC__jjP14K_GLYPHMETRICSjPvPK6K_MAT2(K_HDC dc, K_UINT code, K_UINT format,
                                                                             K_GLYPHMETRICS* gm, K_DWORD size,
                                                                             void* buffer, const K_MAT2* m) {
  return FakeGetGlyphOutlineA(dc, code, format, gm, size, buffer, m);
}
K_BOOL __wrap__Z10K_TextOutAP7K_HDC__iiPKci(K_HDC dc, int x, int y, const char* text, int length) {
  return FakeTextOutA(dc, x, y, text, length);
}
K_BOOL __wrap__Z23K_GetTextExtentPoint32AP7K_HDC__PKciP6K_SIZE(K_HDC dc, const char* text, int length, K_SIZE* size) {
  return FakeGetTextExtentPoint32A(dc, text, length, size);
}
int __wrap__Z21K_EnumFontFamiliesExAP7K_HDC__PK10K_LOGFONTAPFiS3_PK13K_TEXTMETRICAjlElj(
    K_HDC dc, const K_LOGFONTA* font, K_FONTENUMPROCA proc, K_LPARAM context, K_DWORD flags) {
  return FakeEnumFontFamiliesExA(dc, font, proc, context, flags);
}
K_HGDIOBJ __wrap__Z14K_SelectObjectP7K_HDC__Pv(K_HDC dc, K_HGDIOBJ object) { return FakeSelectObject(dc, object); }
K_BOOL __wrap__Z14K_DeleteObjectPv(K_HGDIOBJ object) { return FakeDeleteObject(object); }
int __wrap__Z12K_GetObjectAPviS_(K_HGDIOBJ object, int size, void* out) { return FakeGetObjectA(object, size, out); }
K_HBITMAP __wrap__Z18K_CreateDIBSectionP7K_HDC__PK12K_BITMAPINFOjPPvS4_j(K_HDC dc, const K_BITMAPINFO* info,
                                                                        K_UINT usage, void** bits, K_HANDLE section,
                                                                        K_DWORD offset) {
  return FakeCreateDIBSection(dc, info, usage, bits, section, offset);
}
K_IDirectDraw7* __wrap__Z19GetDirectDrawObjectv() { return FakeGetDirectDrawObject(); }
}
