// Placeholder until the fonts land: answers as the font system does before it is started (no font system, no
// default font), and logs nothing.
#include "Library/Main/KvFont.h"

#include <cstring>

int CreateFontToHandle(const char*, int, int, int, int, int, int, int) { return -1; }
int DrawTextWithFont(int, int, const char*, unsigned int, int, unsigned int, int) { return -1; }
int DrawTextWithDefaultFont(int, int, const char*, unsigned int, unsigned int) { return -1; }
int DrawFormattedTextWithDefaultFont(int, int, unsigned int, const char*, ...) { return -1; }
int DrawFormattedTextWithFont(int, int, unsigned int, int, const char*, ...) { return -1; }

int InitializeFontSystem() { return -1; }
int TerminateFontSystem() { return -1; }
int RebuildAllFonts() { return -1; }
FontCreateParams* GetFontCreateParams(FontCreateParams* out) {
  if (out != nullptr) std::memset(out, 0, sizeof(*out));
  return out;
}
int CreateFontHandleWithParams(const FontCreateParams*, const char*, int, int, int, int, int, int, int, int) {
  return -1;
}
int SetFontDeletedFlagPointer(int, int*) { return -1; }
int ReadDefaultFontHandle() { return -1; }
int IsFontHandleValid(int) { return 0; }
int GetFontSettings(char*, int*, int*, int, int*, int*, int*, int*) { return -1; }
int GetFontCharSpacing(int) { return -1; }
int ChangeDefaultFontSettings(const char*, int, int, int, int, int, int) { return 0; }
int SetDefaultFontCharSpacing(int) { return 0; }
