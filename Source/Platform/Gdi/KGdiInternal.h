// Objects behind the Gdi family's handles, shared by the memory side and the window side.
//
// Every handle points at an object whose first member is its kind; the family keeps a registry of live objects
// so that a stale or foreign handle is refused instead of being followed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "Platform/Gdi/KDibDecode.h"
#include "Platform/Gdi/KGdi.h"

enum class KGdiKind : int { Bitmap = 1, MemoryDc = 2, WindowDc = 3, Brush = 4, Font = 5 };

struct KGdiFontFace;  // a created font's face and metrics (KGdiFont.cpp)

struct K_HBITMAP__ {
  KGdiKind kind;         // KGdiKind::Bitmap
  int width;
  int height;            // absolute
  int bitsPerPixel;      // 8 (palette indexes), 24 or 32 for DIB sections, 1 for the stock bitmap
  std::size_t pitch;     // bytes per scan line, a multiple of 4
  bool topDown;
  bool stock;            // the 1x1 bitmap every memory DC starts with; never freed
  std::uint8_t* bits;    // first scan line in memory (the bottom row when bottom-up)
  int selectedCount;     // DCs holding it
};

struct K_HDC__ {
  KGdiKind kind;       // KGdiKind::MemoryDc or KGdiKind::WindowDc
  K_HBITMAP bitmap;    // memory DCs: the selected bitmap
  void* owner;         // window DCs: the window
  // Where drawing calls put their pixels; false when the DC has no 24/32-bit surface.
  bool (*getTarget)(K_HDC dc, KDibTarget* target);
  // Text state (KGdiFont.cpp): the selected font, null while the stock font is; its face, held here so that
  // deleting the font object while it is selected leaves nothing dangling; TextOutA's colours and mode.
  K_HFONT font = nullptr;
  std::shared_ptr<KGdiFontFace> fontFace = nullptr;
  K_COLORREF textColor = 0x000000;
  K_COLORREF bkColor = 0xFFFFFF;
  int bkMode = K_OPAQUE;
};

void KGdiRegisterObject(void* object);    // adds a live object
void KGdiUnregisterObject(void* object);  // removes it
bool KGdiIsLiveObject(const void* object, KGdiKind kind);  // registered and of that kind
bool KGdiIsLiveDc(const void* object);  // a registered memory or window DC
bool KGdiBitmapTarget(K_HBITMAP bitmap, KDibTarget* target);  // a 24/32-bit bitmap as a top-down target
K_BOOL KGdiDeleteBrush(K_HGDIOBJ brush);  // the window side's brushes (KGdiWindow.cpp)
K_HGDIOBJ KGdiSelectFont(K_HDC dc, K_HFONT font);  // into a memory or window DC; the previous font, null on failure
K_BOOL KGdiDeleteFont(K_HGDIOBJ font);             // frees a font object (KGdiFont.cpp)
