// The end-to-end run's plan: the key script that plays level 1 through and the frames of its screenshots.
//
// The script is timed by the ride's phases: a door opens in 26 frames, a stop is typed one letter every two
// frames (down, up), the door closes in 26 frames and the move to the next stop takes 64. A key of presented
// frame N reaches the game's next frame. Every key lands a few frames after the game can take it, so a few
// frames presented before the game's first (the window's first paint) change nothing.
#pragma once

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace endtoend {

inline constexpr int kTitleShot = 50;      // the title is on screen
inline constexpr int kTitleKey = 60;       // Return passes the title
inline constexpr int kSpaceKey = kTitleKey + 20;  // the level selection takes Space after 10 frames
inline constexpr int kSlack = 4;           // frames between the game being ready for a key and the key
inline constexpr int kOpenFrames = 26, kCloseFrames = 26, kMoveFrames = 64;
inline constexpr int kGradeAfter = 92;     // result frames until the grade shows
inline constexpr int kLeaveAfter = 150;    // result frames until a key would leave the result

// Level 1's targets from a route table (its texts may be code page 932 or UTF-8: targets are ASCII).
inline std::vector<std::string> LevelOneTargets(const std::string& path) {
  std::ifstream table(path, std::ios::binary);
  std::vector<std::string> targets;
  std::string line;
  while (std::getline(table, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::vector<std::string> columns;
    std::stringstream row(line);
    for (std::string column; std::getline(row, column, ',');) columns.push_back(column);
    if (columns.size() == 5 && columns[1] == "1") targets.push_back(columns[4]);
  }
  return targets;
}

struct Plan {
  std::string script;
  int rideShot = 0;    // the first stop, door open, nothing typed yet
  int resultShot = 0;  // the result with its grade
  int lastFrame = 0;   // Escape
};

inline Plan MakePlan(const std::vector<std::string>& targets) {
  Plan plan;
  std::ostringstream s;
  auto press = [&](int frame, const std::string& key) {
    s << frame << " down " << key << "\n" << frame + 1 << " up " << key << "\n";
  };
  press(kTitleKey, "RETURN");
  press(kSpaceKey, "SPACE");
  // A key of frame N reaches the game's next frame. Space's frame starts the ride; ride frame r is presented as
  // frame kSpaceKey + 1 + r, and the first typing frame comes after the 26 opening ones.
  int ready = kSpaceKey + 1 + kOpenFrames;  // a key of this frame is the first typing frame's
  plan.rideShot = ready + kSlack;
  int end = 0;
  for (const std::string& target : targets) {
    int frame = ready + kSlack;
    s << "# " << target << "\n";
    for (char letter : target) {
      press(frame, std::string(1, letter));
      frame += 2;
    }
    // The last letter's frame completes the stop (frame - 1); then the door closes and the vehicle moves.
    end = frame - 1 + kCloseFrames + kMoveFrames;  // the frame that ends the move
    ready = end + kOpenFrames;
  }
  // The frame after the last move is the result's first.
  plan.resultShot = end + kGradeAfter + 20;
  plan.lastFrame = end + kLeaveAfter - 20;
  s << plan.lastFrame << " down ESCAPE\n";
  plan.script = s.str();
  return plan;
}

}  // namespace endtoend
