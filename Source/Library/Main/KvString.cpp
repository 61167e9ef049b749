// Text, character-set and memory helpers: the engine's own string and memory routines, so that every module
// steps over double-byte characters the same way, and the conversions between multibyte and 16-bit text.
//
// Depends on the platform's code-page conversion (K_MultiByteToWideChar, K_WideCharToMultiByte).
//
// Double-byte walking: at a lead byte of the character set, two bytes are one character. A lead byte right before
// the terminating NUL ends the text; no walker steps over the NUL.
#include "Library/Main/KvString.h"

#include <cstdio>
#include <cstring>

#include "Platform/Kernel/KText.h"

namespace {

TextCharSettings textCharSettings = {0, 0};

// Length of the character starting at text (1 or 2); a lead byte before the NUL counts as one byte, so that the
// caller stops at the NUL.
int CharLength(const char* text, int charSet) {
  if (IsDoubleByteLead(static_cast<unsigned char>(text[0]), charSet) && text[1] != '\0') return 2;
  return 1;
}

// Ends a text that vsnprintf cut at a byte: a lead byte left last is half of a cut double-byte character.
void DropCutLeadByte(char* text) {
  int charSet = textCharSettings.CharSet;
  int i = 0;
  while (text[i] != '\0') {
    if (IsDoubleByteLead(static_cast<unsigned char>(text[i]), charSet) && text[i + 1] == '\0') {
      text[i] = '\0';
      return;
    }
    i += CharLength(text + i, charSet);
  }
}

}  // namespace

int SetTextCharSet(int charSet) {
  textCharSettings.CharSet = charSet;
  return 0;
}

int GetTextCharSet() { return textCharSettings.CharSet; }

int SetTextCodePage(int codePage) {
  textCharSettings.CodePage = codePage;
  return 0;
}

int GetTextCodePage() { return textCharSettings.CodePage; }

int IsDoubleByteLead(unsigned char byte, int charSet) {
  if (charSet >= 2 && charSet <= 4) return byte >= 0x80 ? 1 : 0;
  return ((byte >= 0x81 && byte <= 0x9F) || (byte >= 0xE0 && byte <= 0xFC)) ? 1 : 0;
}

int ClassifyCharAtPosition(const char* text, int position, int charSet) {
  if (position < 0) return -1;
  int i = 0;
  while (text[i] != '\0') {
    int step = CharLength(text + i, charSet);
    if (position < i + step) return position == i ? (step == 2 ? 1 : 0) : 2;
    i += step;
  }
  return -1;
}

int CopyString(char* destination, const char* source) {
  std::memmove(destination, source, std::strlen(source) + 1);
  return 0;
}

int CopyStringBounded(char* destination, const char* source, int n) {
  int i = 0;
  for (; i < n && source[i] != '\0'; ++i) destination[i] = source[i];
  destination[i] = '\0';
  return 0;
}

int AppendString(char* destination, const char* source) {
  std::size_t length = std::strlen(destination);
  std::memmove(destination + length, source, std::strlen(source) + 1);
  return 0;
}

int AppendWideString(K_WCHAR* destination, const K_WCHAR* source) {
  while (*destination != 0) ++destination;
  do {
    *destination++ = *source;
  } while (*source++ != 0);
  return 0;
}

int GetStringLength(const char* text) { return static_cast<int>(std::strlen(text)); }

char* FindSubstring(const char* text, const char* wanted) {
  if (wanted[0] == '\0') return const_cast<char*>(text);
  if (text[0] == '\0') return nullptr;
  return const_cast<char*>(std::strstr(text, wanted));
}

char* FindCharInString(const char* text, int character) {
  int charSet = textCharSettings.CharSet;
  char wanted = static_cast<char>(character);
  for (int i = 0; text[i] != '\0';) {
    int step = CharLength(text + i, charSet);
    if (step == 1 && text[i] == wanted) return const_cast<char*>(text + i);
    i += step;
  }
  return nullptr;
}

int StringsDiffer(const char* a, const char* b) { return std::strcmp(a, b) == 0 ? 0 : 1; }

int StringsDifferBounded(const void* a, const void* b, int n) { return BytesDiffer(a, b, n); }

int UppercaseString(char* text) {
  int charSet = textCharSettings.CharSet;
  for (int i = 0; text[i] != '\0';) {
    int step = CharLength(text + i, charSet);
    if (step == 1 && text[i] >= 'a' && text[i] <= 'z') text[i] = static_cast<char>(text[i] - 'a' + 'A');
    i += step;
  }
  return 0;
}

int FormatString(char* buffer, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  FormatStringArgList(buffer, format, arguments);
  va_end(arguments);
  return 0;
}

int FormatStringArgList(char* buffer, const char* format, va_list arguments) {
  return std::vsprintf(buffer, format, arguments);
}

int FormatStringBounded(char* buffer, int size, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  int result = FormatStringArgListBounded(buffer, size, format, arguments);
  va_end(arguments);
  return result;
}

int FormatStringArgListBounded(char* buffer, int size, const char* format, va_list arguments) {
  if (size <= 0) return -1;
  int needed = std::vsnprintf(buffer, static_cast<std::size_t>(size), format, arguments);
  if (needed < 0) {
    buffer[0] = '\0';
    return -1;
  }
  if (needed < size) return 0;
  DropCutLeadByte(buffer);
  return -1;
}

int IntToString(int value, char* buffer, int radix) {
  if (radix < 2 || radix > 36) {
    buffer[0] = '\0';
    return -1;
  }
  // Digits are taken from the magnitude as unsigned, so the most negative int gives its exact value.
  unsigned int magnitude = value < 0 ? 0u - static_cast<unsigned int>(value) : static_cast<unsigned int>(value);
  char digits[33];
  int count = 0;
  do {
    unsigned int digit = magnitude % static_cast<unsigned int>(radix);
    digits[count++] = static_cast<char>(digit < 10 ? '0' + digit : 'a' + (digit - 10));
    magnitude /= static_cast<unsigned int>(radix);
  } while (magnitude != 0);
  int out = 0;
  if (value < 0) buffer[out++] = '-';
  while (count > 0) buffer[out++] = digits[--count];
  buffer[out] = '\0';
  return 0;
}

int ConvertWideToMultiByte(int codePage, const K_WCHAR* wide, char* buffer, int bufferBytes) {
  if (bufferBytes <= 0) return 0;
  return K_WideCharToMultiByte(static_cast<K_UINT>(codePage), 0, wide, -1, buffer, bufferBytes, nullptr, nullptr);
}

int ConvertMultiByteToWide(int codePage, const char* text, K_WCHAR* buffer, int bufferChars) {
  if (bufferChars <= 0) return 0;
  return K_MultiByteToWideChar(static_cast<K_UINT>(codePage), 0, text, -1, buffer, bufferChars);
}

int FillBytes(void* destination, int value, int n) {
  if (n > 0) std::memset(destination, value, static_cast<std::size_t>(n));
  return 0;
}

int FillInts(void* destination, unsigned int value, int n) {
  auto* out = static_cast<unsigned char*>(destination);
  for (int i = 0; i < n; ++i) std::memcpy(out + 4 * i, &value, 4);
  return 0;
}

int CopyBytes(void* destination, const void* source, int n) {
  auto* out = static_cast<unsigned char*>(destination);
  const auto* in = static_cast<const unsigned char*>(source);
  for (int i = 0; i < n; ++i) out[i] = in[i];
  return n;
}

int MoveBytes(void* destination, const void* source, int n) {
  if (n > 0 && destination != source) std::memmove(destination, source, static_cast<std::size_t>(n));
  return n;
}

int BytesDiffer(const void* a, const void* b, int n) {
  if (n <= 0) return 0;
  return std::memcmp(a, b, static_cast<std::size_t>(n)) == 0 ? 0 : 1;
}
