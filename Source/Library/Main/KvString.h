// Text, character-set and memory helpers. Texts are NUL-terminated byte strings in the engine's text code page;
// the routines that search or change characters step over double-byte characters as units.
#pragma once

#include <cstdarg>

#include "Platform/KTypes.h"

// The text code page and character set every string helper follows (0 until window start-up sets them).
struct TextCharSettings {
  int CodePage;  // 932, 949, 950, 936, or 0
  int CharSet;   // 1 Shift-JIS, 2 Korean, 3 traditional Chinese, 4 simplified Chinese; 0 before it is set
};

// Character set
int SetTextCharSet(int charSet);    // sets the character set of TextCharSettings; 0
int GetTextCharSet();               // the character set, 0 before it is set
int SetTextCodePage(int codePage);  // sets the text code page; 0
int GetTextCodePage();              // the text code page, 0 before it is set
int IsDoubleByteLead(unsigned char byte, int charSet);  // 1 when the byte starts a double-byte character, else 0
int ClassifyCharAtPosition(const char* text, int position,
                           int charSet);  // 0 single, 1 first, 2 second byte; -1 at or past the end

// Strings
int CopyString(char* destination, const char* source);               // copies with the NUL; 0
int CopyStringBounded(char* destination, const char* source, int n);  // at most n bytes and a NUL; n <= 0: ""; 0
int AppendString(char* destination, const char* source);             // appends with the NUL; 0
int AppendWideString(K_WCHAR* destination, const K_WCHAR* source);   // the same for 16-bit text; 0
int GetStringLength(const char* text);                               // length in bytes
char* FindSubstring(const char* text, const char* wanted);  // first occurrence; NULL when none or text is ""
char* FindCharInString(const char* text, int character);    // first single-byte match (current set); NULL if none
int StringsDiffer(const char* a, const char* b);            // 0 equal, 1 otherwise
int StringsDifferBounded(const void* a, const void* b, int n);  // 0 when all n bytes are equal (past a NUL too)
int UppercaseString(char* text);  // a-z to A-Z in place, double-byte characters untouched; 0
int FormatString(char* buffer, const char* format, ...)  // sprintf into the caller's buffer (trusted text); 0
    __attribute__((format(printf, 2, 3)));
int FormatStringArgList(char* buffer, const char* format, va_list arguments);  // vsprintf; characters written
// Bounded forms for text from outside (paths, names read from files): at most size - 1 bytes and a NUL, cut at
// a character boundary of the current set. 0, or -1 when the text was cut (size <= 0 writes nothing).
int FormatStringBounded(char* buffer, int size, const char* format, ...) __attribute__((format(printf, 3, 4)));
int FormatStringArgListBounded(char* buffer, int size, const char* format, va_list arguments);
int IntToString(int value, char* buffer, int radix);  // digits 0-9 a-z, "-" if negative; 0; radix not 2-36: "", -1
int ConvertWideToMultiByte(int codePage, const K_WCHAR* wide, char* buffer,
                           int bufferBytes);  // whole text with its NUL; bytes written, 0 on failure
int ConvertMultiByteToWide(int codePage, const char* text, K_WCHAR* buffer,
                           int bufferChars);  // whole text with its NUL; wide characters written, 0 on failure

// Memory
int FillBytes(void* destination, int value, int n);                     // sets n bytes; 0
int FillInts(void* destination, unsigned int value, int n);             // sets n 32-bit words; 0
int CopyBytes(void* destination, const void* source, int n);            // forwards, no overlap; n
int MoveBytes(void* destination, const void* source, int n);            // overlapping ranges allowed; n
int BytesDiffer(const void* a, const void* b, int n);                   // 0 equal (always for n = 0), else 1
