// Fonts and text drawing. Font handle -2 is the default font; colours are in the screen's pixel format.
#pragma once

// The global creation parameters every font is made with.
struct FontCreateParams {
  int NoTextureCache;         // 1 keeps glyphs in memory even when a texture cache could be had
  int Force16BitCacheTexture;  // 1 makes texture caches 16-bit
  int CacheCharCount;         // glyph slots, 0 for automatic
  int CacheCellClearColor;    // 1 clears a cell before a glyph is written into it
};

int CreateFontToHandle(const char* faceName, int size, int thickness, int fontType, int charSetIndex, int edgeSize,
                       int italic, int handleToReuse);  // a font handle, -1
int DrawTextWithFont(int x, int y, const char* text, unsigned int color, int fontHandle, unsigned int edgeColor,
                     int vertical);  // 0, -1 for a bad font handle
int DrawTextWithDefaultFont(int x, int y, const char* text, unsigned int color,
                            unsigned int edgeColor);  // DrawTextWithFont with the default font
int DrawFormattedTextWithDefaultFont(int x, int y, unsigned int color, const char* format, ...)
    __attribute__((format(printf, 4, 5)));  // printf-style text in the default font
int DrawFormattedTextWithFont(int x, int y, unsigned int color, int fontHandle, const char* format, ...)
    __attribute__((format(printf, 5, 6)));  // printf-style text in a font

// ---- The font system's life and the calls graphics and the on-screen log make ----
int InitializeFontSystem();  // 0, -1 when already running
int TerminateFontSystem();   // 0, -1 when not running
int RebuildAllFonts();       // 0, -1 when the font handle type is not registered
FontCreateParams* GetFontCreateParams(FontCreateParams* out);  // copies the global parameters; out
int CreateFontHandleWithParams(const FontCreateParams* params, const char* faceName, int size, int thickness,
                               int fontType, int charSetIndex, int edgeSize, int italic, int handleToReuse,
                               int asynchronous);  // a font handle, -1
int SetFontDeletedFlagPointer(int fontHandle, int* flag);  // 0, -1 for a bad handle
int ReadDefaultFontHandle();                              // the default font's handle as stored
int IsFontHandleValid(int fontHandle);                    // 1 for a live font, else 0
int GetFontSettings(char* faceName, int* size, int* thickness, int fontHandle, int* fontType, int* charSetIndex,
                    int* edgeSize, int* italic);  // 0, -1 for a bad handle; each out may be null
int GetFontCharSpacing(int fontHandle);             // the spacing, -1 for a bad handle
int ChangeDefaultFontSettings(const char* faceName, int size, int thickness, int fontType, int charSetIndex,
                              int edgeSize, int italic);  // 0
int SetDefaultFontCharSpacing(int spacing);               // 0
