// A recording stand-in for the engine calls the game makes: every call is written as one line of text, handles
// name what they were loaded from, and the test scripts keys, inputs and answers.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

struct EngineRecorder {
  std::vector<std::string> calls;
  std::map<int, std::string> handleNames;  // handle -> "titles.png", "SE\select.ogg" shown by its file name
  std::set<int> keysDown;                  // DirectInput codes held this frame
  int firstPressedInput = 0;               // what FindFirstPressedInput answers
  int initializeResult = 0;
  int quitAfterFrames = -1;                // ProcessFrameMessages returns -1 once this many frames ran (-1 never)
  int framesProcessed = 0;
  int bgmPlaying = 0;                      // IsSoundHandlePlaying's answer
  int nextHandle = 100;

  void Reset();
  // Calls recorded since `from`.
  std::vector<std::string> CallsSince(std::size_t from) const;
  // Calls recorded since `from` whose text starts with `prefix`.
  std::vector<std::string> Matching(const std::string& prefix, std::size_t from = 0) const;
  std::string Name(int handle) const;
};

extern EngineRecorder recorder;

// DirectInput codes of letters.
int LetterKeyCode(char letter);
