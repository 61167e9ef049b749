// Shared helpers of the game tests: the route table file in the test's working folder, and the letters held.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>

#include "../support/WholeFile.h"
#include "EngineRecorder.h"
#include "Pindro.h"

inline void WriteRouteTable(const std::string& content) {
  mkdir("file", 0755);
  ASSERT_TRUE(WriteWholeFile("file/Textdata.csv", content.data(), content.size()));
}

inline void RemoveRouteTable() { std::remove("file/Textdata.csv"); }

// Holds exactly the letters of `letters` (and nothing else) for the next frames.
inline void HoldLetters(const std::string& letters) {
  recorder.keysDown.clear();
  for (char c : letters) recorder.keysDown.insert(LetterKeyCode(c));
}
