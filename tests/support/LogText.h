// Reading logs back in tests (a log is CP932 text) and a check that texts stand in a log in a given order.
#pragma once

#include <cstring>
#include <initializer_list>
#include <string>

#include "WholeFile.h"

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
