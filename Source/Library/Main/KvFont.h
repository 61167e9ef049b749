// Fonts and text drawing. Font handle -2 is the default font; colours are in the screen's pixel format.
#pragma once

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
