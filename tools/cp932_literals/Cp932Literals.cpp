// cp932_literals <source> <copy>: writes a copy of a UTF-8 C++ source whose narrow string and character literals
// carry every non-ASCII character as the octal escapes of its code page 932 bytes, so that a compiler whose
// execution charset is UTF-8 gives the same bytes as g++ with -fexec-charset=CP932. Comments, wide and UTF
// literals (L, u, U, u8) and raw strings are copied as they are. A "#line" directive keeps diagnostics on the
// original file. Exit status 1 when a literal holds a character without a code page 932 form.
#include <iconv.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

namespace {

bool IsIdentifierChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The literal prefix that ends at `at` (exclusive): "", "L", "u", "U", "u8", with an optional "R".
std::string PrefixBefore(const std::string& text, std::size_t at) {
  std::size_t start = at;
  while (start > 0 && IsIdentifierChar(text[start - 1])) --start;
  return text.substr(start, at - start);
}

std::size_t Utf8Length(unsigned char lead) {
  if (lead >= 0xF0) return 4;
  if (lead >= 0xE0) return 3;
  if (lead >= 0xC0) return 2;
  return 1;
}

bool AppendCp932Escapes(iconv_t cd, const std::string& character, std::string* out) {
  char in[8], converted[8];
  character.copy(in, character.size());
  char* src = in;
  char* dst = converted;
  std::size_t srcLeft = character.size(), dstLeft = sizeof converted;
  iconv(cd, nullptr, nullptr, nullptr, nullptr);
  if (iconv(cd, &src, &srcLeft, &dst, &dstLeft) == static_cast<std::size_t>(-1) || srcLeft != 0) return false;
  for (char* p = converted; p < dst; ++p) {
    char escape[8];
    std::snprintf(escape, sizeof escape, "\\%03o", static_cast<unsigned>(static_cast<unsigned char>(*p)));
    *out += escape;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: cp932_literals <source> <copy>\n";
    return 2;
  }
  std::ifstream input(argv[1], std::ios::binary);
  if (!input) {
    std::cerr << "cp932_literals: cannot read " << argv[1] << "\n";
    return 2;
  }
  std::stringstream whole;
  whole << input.rdbuf();
  const std::string text = whole.str();
  iconv_t cd = iconv_open("CP932", "UTF-8");
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    std::cerr << "cp932_literals: no UTF-8 to CP932 conversion\n";
    return 2;
  }

  std::string out = "#line 1 \"" + std::string(argv[1]) + "\"\n";
  std::size_t i = 0;
  bool ok = true;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '/' && i + 1 < text.size() && text[i + 1] == '/') {  // line comment
      const std::size_t end = text.find('\n', i);
      const std::size_t stop = end == std::string::npos ? text.size() : end;
      out.append(text, i, stop - i);
      i = stop;
    } else if (c == '/' && i + 1 < text.size() && text[i + 1] == '*') {  // block comment
      const std::size_t end = text.find("*/", i + 2);
      const std::size_t stop = end == std::string::npos ? text.size() : end + 2;
      out.append(text, i, stop - i);
      i = stop;
    } else if (c == '"' || (c == '\'' && (i == 0 || !IsIdentifierChar(text[i - 1]) ||
                                          PrefixBefore(text, i) == "L" || PrefixBefore(text, i) == "u" ||
                                          PrefixBefore(text, i) == "U" || PrefixBefore(text, i) == "u8"))) {
      const std::string prefix = PrefixBefore(text, i);
      const bool identifierBefore = !prefix.empty() && prefix != "L" && prefix != "u" && prefix != "U" &&
                                    prefix != "u8" && prefix != "R" && prefix != "LR" && prefix != "uR" &&
                                    prefix != "UR" && prefix != "u8R";
      if (c == '"' && !prefix.empty() && prefix.back() == 'R' && !identifierBefore) {  // raw string
        const std::size_t open = text.find('(', i);
        const std::string delimiter = ")" + text.substr(i + 1, open - i - 1) + "\"";
        const std::size_t end = text.find(delimiter, open);
        const std::size_t stop = end == std::string::npos ? text.size() : end + delimiter.size();
        out.append(text, i, stop - i);
        i = stop;
        continue;
      }
      const bool narrow = prefix.empty() || identifierBefore;
      out += c;
      ++i;
      while (i < text.size() && text[i] != c && text[i] != '\n') {
        if (text[i] == '\\' && i + 1 < text.size()) {
          out.append(text, i, 2);
          i += 2;
          continue;
        }
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x80 || !narrow) {
          out += text[i++];
          continue;
        }
        const std::size_t length = Utf8Length(byte);
        if (!AppendCp932Escapes(cd, text.substr(i, length), &out)) {
          const auto line = 1 + std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(i), '\n');
          std::cerr << argv[1] << ":" << line << ": a literal holds a character without a code page 932 form\n";
          ok = false;
        }
        i += length;
      }
      if (i < text.size() && text[i] == c) out += text[i++];
    } else {
      out += c;
      ++i;
    }
  }
  iconv_close(cd);
  if (!ok) return 1;
  std::ofstream copy(argv[2], std::ios::binary);
  copy << out;
  return copy ? 0 : 2;
}
