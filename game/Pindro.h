// Pindro, the typing game: the ride (route table, phases, typing), its scene and HUD, and the game's screens.
// Every duration is a count of frames (passes of the main loop); coordinates are pixels of a 640x480 screen.
#pragma once

#include <cstdio>
#include <map>

#include "Library/Main/KvInput.h"

constexpr int kRouteRowCount = 50;     // rows of the route table
constexpr int kRouteTextBytes = 100;   // each text: at most 99 bytes and a terminating zero
constexpr int kDoorStep = 5;           // door opening per frame; 0 shut, 130 open
constexpr int kScrollStep = 10;        // background scroll per moving frame; a move is 640 pixels
constexpr int kSignSpeed = 5;          // parallax of signs and texts against the background

// Key codes (DirectInput keyboard codes).
constexpr int kKeyEscape = 1;
constexpr int kKeySpace = 57;
constexpr int kKeyLeft = 203;
constexpr int kKeyRight = 205;

int RouteStartRow(int level);     // 0, 8 or 25 for levels 1 to 3; 0 for any other level
int TimeLimitFrames(int levelId);  // typing frames allowed: 2100, 2160, 2460 for level ids 1 to 3; 0 otherwise
bool IsPlayableLevelId(int levelId);  // 1 to 3: a level with a time limit and grades
void PlayFromStart(int sound);        // plays a sound in the background from its start, restarting it if it plays

// One ride along a route. Constructed on zero-filled storage (see NewTypingGame); fields in this order.
struct TypingGame {
  char mainText[kRouteRowCount][kRouteTextBytes];    // the stop's name
  char subText[kRouteRowCount][kRouteTextBytes];     // its reading
  char targetText[kRouteRowCount][kRouteTextBytes];  // what the player types, a to z
  int vehicleType[kRouteRowCount];                   // 1 bus, 2 train
  int levelId[kRouteRowCount];                       // 1 to 3
  unsigned char keyStates[kKeyStateCount];           // this frame's key states, 1 down
  std::map<int, int> heldFrames;                     // 'a'..'z' -> typing frames held; 1 = newly pressed
  int currentRow;
  int typedCount;    // letters of the current target typed right so far
  int scrollOffset;  // 0 to 630 while moving
  int signSpeed;
  int doorOffset;    // 0 shut to 130 open
  int startRow;
  bool advancing;    // phase flags: opening (door, advancing), typing (neither), closing (door), moving (advancing)
  bool doorPhase;
  bool cuePlayed;    // the current phase's sound has been played
  int answerRightSound, answerWrongSound, openDoorSound, closeDoorSound, transportationSound, typingSound;
  int backgroundGraphics[2];  // by vehicle type 1, 2
  int busDoorGraphic, trainDoorGraphic;
  int signGraphics[2];  // by vehicle type 1, 2
  int marginGraphic, clockGraphic, needleGraphic;
  int textFont;
  int typingFrames;  // frames spent typing since the ride began
  bool routeTableOpened;  // "file\Textdata.csv" could be opened

  explicit TypingGame(int level);
  int LoadRouteTable();   // reads "file\Textdata.csv"; 0, -1 when it cannot be opened
  int ReadRouteTable(std::FILE* file);  // reads the rows of an open table; 0
  int UpdateTypingGame();  // one frame: 0 going on, 1 time over, -1 route finished
  void SampleLetterKeys();
  bool HasNextStop() const;  // the row after the current one continues the route
  int TimeLimit() const { return TimeLimitFrames(levelId[startRow]); }
};

TypingGame* NewTypingGame(int level);     // zero-filled storage, constructed; NULL when none can be had
void DeleteTypingGame(TypingGame* game);  // deletes its handles and frees it; NULL is ignored
void DrawRideScene(const TypingGame* game);
void DrawTypingHud(const TypingGame* game);

// The main loop's state, one step per frame, so that tests can drive the game frame by frame.
struct PindroLoop {
  int screenState = 0;  // 0 title and level selection, 1 ride, 2 result
  bool titlePassed = false;
  int selectedLevel = 1;
  int framesSinceAction = 0;
  double blinkPhase = 0.0;
  int resultFrames = 0;
  bool resultCuePlayed = false;
  TypingGame* game = nullptr;
  int rideResult = 0;
  int framesUsed = 0;
  int routeLevelId = 0;

  int titleGraphic = -1, promptGraphic = -1, resultGraphic = -1;
  int levelGraphics[3] = {-1, -1, -1};
  int choiceSound = -1, selectSound = -1, successSound = -1, failureSound = -1, bgmSound = -1;
  int smallFont = -1, largeFont = -1;
};

const char* GradeForFrames(int levelId, int framesUsed);  // "A" to "D" by the level's bounds
int StartPindro(PindroLoop* loop);      // configures and starts the engine, loads the shared assets; 0, -1
bool StepPindroFrame(PindroLoop* loop);  // one pass of the main loop; false once the loop must end
int EndPindro(PindroLoop* loop);        // deletes the ride, ends the engine; 0
int RunPindro();                        // the whole game; -1 when the engine cannot be started, else 0
