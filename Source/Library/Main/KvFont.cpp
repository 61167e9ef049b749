// Placeholder until the fonts land: answers as the font system does before it is started, and logs nothing.
#include "Library/Main/KvFont.h"

int CreateFontToHandle(const char*, int, int, int, int, int, int, int) { return -1; }
int DrawTextWithFont(int, int, const char*, unsigned int, int, unsigned int, int) { return -1; }
int DrawTextWithDefaultFont(int, int, const char*, unsigned int, unsigned int) { return -1; }
int DrawFormattedTextWithDefaultFont(int, int, unsigned int, const char*, ...) { return -1; }
int DrawFormattedTextWithFont(int, int, unsigned int, int, const char*, ...) { return -1; }
