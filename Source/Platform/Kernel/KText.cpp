// Code-page conversion over iconv: the double-byte code pages 932, 936, 949, 950 against UTF-16LE, and the file
// system's UTF-8 edge (engine paths are CP932, Linux names are UTF-8).
//
// One iconv descriptor per code page and direction, opened on first use; each has its own mutex, because an iconv
// descriptor carries shift state and must never be used by two threads at once.
#include "Platform/Kernel/KText.h"

#include <errno.h>
#include <iconv.h>

#include <cstring>
#include <mutex>
#include <string>

#include "Platform/Kernel/KTextInternal.h"

namespace {

enum Direction { kToUnicode = 0, kFromUnicode = 1 };

struct CodePageEntry {
  K_UINT codePage;
  const char* iconvName;
};

// Index 4 is the file system's UTF-8, reached only through the internal name conversion.
constexpr CodePageEntry kCodePages[] = {{932, "CP932"}, {936, "CP936"}, {949, "CP949"}, {950, "CP950"}, {0, "UTF-8"}};
constexpr int kUtf8Index = 4;
constexpr int kCodePageCount = sizeof kCodePages / sizeof kCodePages[0];

struct Converter {
  std::mutex lock;
  iconv_t descriptor = reinterpret_cast<iconv_t>(-1);
  bool failed = false;
};

struct TextState {
  Converter converters[kCodePageCount][2];
} text;

int FindCodePageIndex(K_UINT codePage) {
  if (codePage == K_CP_ACP || codePage == K_CP_OEMCP) codePage = 932;
  for (int i = 0; i < kUtf8Index; ++i)
    if (kCodePages[i].codePage == codePage) return i;
  return -1;
}

bool IsLeadByte(int index, unsigned char byte) {
  if (index == 0) return (byte >= 0x81 && byte <= 0x9F) || (byte >= 0xE0 && byte <= 0xFC);
  return byte >= 0x81 && byte <= 0xFE;
}

bool IsTrailByte(unsigned char byte) { return byte >= 0x40 && byte != 0x7F && byte != 0xFF; }

// How many input bytes an undefined sequence occupies: a lead byte takes a plausible trail byte with it, so that
// one undefined double-byte character becomes one "?". UTF-8 input (the file system edge) fails instead.
std::size_t UndefinedMultiByteLength(int index, const unsigned char* in, std::size_t left) {
  if (left >= 2 && IsLeadByte(index, in[0]) && IsTrailByte(in[1])) return 2;
  return 1;
}

// Runs one whole conversion through the descriptor of (index, direction). Undefined input becomes `substitute`
// (multibyte "?" or wide "?") when `substitute` is set, else the conversion fails. The output is raw bytes.
bool RunIconv(int index, Direction direction, const char* input, std::size_t inputBytes, std::string* output,
              bool substitute, bool* substituted = nullptr) {
  Converter& converter = text.converters[index][direction];
  std::lock_guard<std::mutex> guard(converter.lock);
  if (converter.descriptor == reinterpret_cast<iconv_t>(-1)) {
    if (converter.failed) return false;
    const char* name = kCodePages[index].iconvName;
    converter.descriptor = direction == kToUnicode ? iconv_open("UTF-16LE", name) : iconv_open(name, "UTF-16LE");
    if (converter.descriptor == reinterpret_cast<iconv_t>(-1)) {
      converter.failed = true;
      return false;
    }
  }
  iconv(converter.descriptor, nullptr, nullptr, nullptr, nullptr);
  output->clear();
  char* in = const_cast<char*>(input);
  std::size_t inLeft = inputBytes;
  char chunk[1024];
  while (inLeft > 0) {
    char* out = chunk;
    std::size_t outLeft = sizeof chunk;
    std::size_t result = iconv(converter.descriptor, &in, &inLeft, &out, &outLeft);
    output->append(chunk, static_cast<std::size_t>(out - chunk));
    if (result != static_cast<std::size_t>(-1)) break;
    if (errno == E2BIG) continue;
    if (!substitute) return false;
    if (substituted != nullptr) *substituted = true;
    // EILSEQ or EINVAL (an incomplete sequence at the end): one "?" and go on after the sequence.
    std::size_t skip;
    if (direction == kToUnicode) {
      skip = UndefinedMultiByteLength(index, reinterpret_cast<const unsigned char*>(in), inLeft);
      output->append("?\0", 2);
    } else {
      // UTF-16LE input: a surrogate pair stands for one character, anything else is one unit.
      skip = 2;
      if (inLeft >= 4) {
        unsigned first = static_cast<unsigned char>(in[0]) | static_cast<unsigned char>(in[1]) << 8;
        unsigned second = static_cast<unsigned char>(in[2]) | static_cast<unsigned char>(in[3]) << 8;
        if (first >= 0xD800 && first <= 0xDBFF && second >= 0xDC00 && second <= 0xDFFF) skip = 4;
      }
      if (skip > inLeft) skip = inLeft;
      output->push_back('?');
    }
    in += skip;
    inLeft -= skip;
  }
  return true;
}

int InputLength(const char* text, int length) {
  if (length >= 0) return length;
  return static_cast<int>(std::strlen(text)) + 1;
}

int InputLength(const K_WCHAR* text, int length) {
  if (length >= 0) return length;
  int n = 0;
  while (text[n] != 0) ++n;
  return n + 1;
}

}  // namespace

int K_MultiByteToWideChar(K_UINT codePage, K_DWORD, const char* input, int length, K_WCHAR* output,
                          int outputChars) {
  int index = FindCodePageIndex(codePage);
  if (index < 0 || input == nullptr || length < -1 || outputChars < 0 || (outputChars > 0 && output == nullptr)) {
    K_SetLastError(K_ERROR_INVALID_PARAMETER);
    return 0;
  }
  int inputBytes = InputLength(input, length);
  if (inputBytes == 0) {
    K_SetLastError(K_ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::string converted;
  if (!RunIconv(index, kToUnicode, input, static_cast<std::size_t>(inputBytes), &converted, true)) {
    K_SetLastError(K_ERROR_INVALID_PARAMETER);
    return 0;
  }
  int chars = static_cast<int>(converted.size() / 2);
  if (outputChars == 0) return chars;
  if (chars > outputChars) {
    K_SetLastError(K_ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  for (int i = 0; i < chars; ++i)
    output[i] = static_cast<K_WCHAR>(static_cast<unsigned char>(converted[2 * i]) |
                                     static_cast<unsigned char>(converted[2 * i + 1]) << 8);
  return chars;
}

int K_WideCharToMultiByte(K_UINT codePage, K_DWORD, const K_WCHAR* input, int length, char* output,
                          int outputBytes, const char*, K_BOOL* usedDefaultChar) {
  int index = FindCodePageIndex(codePage);
  if (index < 0 || input == nullptr || length < -1 || outputBytes < 0 || (outputBytes > 0 && output == nullptr)) {
    K_SetLastError(K_ERROR_INVALID_PARAMETER);
    return 0;
  }
  int inputChars = InputLength(input, length);
  if (inputChars == 0) {
    K_SetLastError(K_ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::string bytes(static_cast<std::size_t>(inputChars) * 2, '\0');
  for (int i = 0; i < inputChars; ++i) {
    bytes[2 * i] = static_cast<char>(input[i] & 0xFF);
    bytes[2 * i + 1] = static_cast<char>(input[i] >> 8);
  }
  std::string converted;
  bool substituted = false;
  if (!RunIconv(index, kFromUnicode, bytes.data(), bytes.size(), &converted, true, &substituted)) {
    K_SetLastError(K_ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (usedDefaultChar != nullptr) *usedDefaultChar = substituted ? K_TRUE : K_FALSE;
  int count = static_cast<int>(converted.size());
  if (outputBytes == 0) return count;
  if (count > outputBytes) {
    K_SetLastError(K_ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  std::memcpy(output, converted.data(), converted.size());
  return count;
}

K_UINT K_GetACP() { return 932; }
K_UINT K_GetOEMCP() { return 932; }

// The UTF-8 edge: both directions go through UTF-16LE with the strict descriptors, so that a name with no form in
// the other encoding fails instead of turning into "?".
bool KConvertCp932ToUtf8(const char* cp932, std::string* utf8) {
  std::string wide;
  if (!RunIconv(0, kToUnicode, cp932, std::strlen(cp932), &wide, false)) return false;
  return RunIconv(kUtf8Index, kFromUnicode, wide.data(), wide.size(), utf8, false);
}

bool KConvertUtf8ToCp932(const char* utf8, std::string* cp932) {
  std::string wide;
  if (!RunIconv(kUtf8Index, kToUnicode, utf8, std::strlen(utf8), &wide, false)) return false;
  return RunIconv(0, kFromUnicode, wide.data(), wide.size(), cp932, false);
}
