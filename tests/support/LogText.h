// Reading files back in tests: the whole file as bytes (a log is CP932 text), and a check that texts stand in a
// log in a given order.
#pragma once

#include <cstring>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>

// The whole file, or "" when it cannot be read.
inline std::string ReadWholeFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// The log of the current folder.
inline std::string ReadLog() { return ReadWholeFile("Log.txt"); }

// The texts in this order in `log`; the first one missing, or "" when all are there.
inline std::string FirstMissing(const std::string& log, std::initializer_list<const char*> texts) {
  std::size_t at = 0;
  for (const char* text : texts) {
    const std::size_t found = log.find(text, at);
    if (found == std::string::npos) return text;
    at = found + std::strlen(text);
  }
  return "";
}
