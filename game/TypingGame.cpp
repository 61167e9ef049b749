// The ride: the route table, the four phases of each stop (door opening, typing, door closing, moving on) and the
// judging of typed letters.
//
// The route table "file\Textdata.csv" is outside input. Each row is read with the pattern
// "%d,%d,%[^,],%[^,],%s", one conversion at a time so that every text is read bounded to 99 bytes and the rest of
// an over-long column is skipped by a separate read: the stream stays aligned and later rows still read. Reading
// ends at the end of the file or at the first read that assigns no column, after 50 rows at the most.
#include <cmath>
#include <cstdlib>
#include <new>

#include "Library/Main/KvFont.h"
#include "Library/Main/KvGraphics.h"
#include "Library/Main/KvHandle.h"
#include "Library/Main/KvSound.h"
#include "Pindro.h"
#include "Platform/CRuntime/KCRuntime.h"

namespace {

// DirectInput key codes of the letters a to z.
constexpr unsigned char kLetterKeyCodes[26] = {0x1E, 0x30, 0x2E, 0x20, 0x12, 0x21, 0x22, 0x23, 0x17,
                                               0x24, 0x25, 0x26, 0x32, 0x31, 0x18, 0x19, 0x10, 0x13,
                                               0x1F, 0x14, 0x16, 0x2F, 0x11, 0x2D, 0x15, 0x2C};

constexpr int kDoorOpen = 130;
constexpr int kMoveLength = 640;

// Reads one row; returns the number of columns assigned (0 ends the table).
int ReadRouteRow(std::FILE* file, int& vehicle, int& level, char* mainText, char* subText, char* targetText) {
  if (std::fscanf(file, "%d", &vehicle) != 1) return 0;
  if (std::fscanf(file, ",%d", &level) != 1) return 1;
  if (std::fscanf(file, ",%99[^,]", mainText) != 1) return 2;
  (void)std::fscanf(file, "%*[^,]");
  if (std::fscanf(file, ",%99[^,]", subText) != 1) return 3;
  (void)std::fscanf(file, "%*[^,]");
  if (std::fscanf(file, ",%99s", targetText) != 1) return 4;
  // Not "%*s": that would skip white space first and swallow the next row's first column.
  (void)std::fscanf(file, "%*[^ \t\r\n\v\f]");
  return 5;
}

}  // namespace

int RouteStartRow(int level) {
  switch (level) {
    case 1: return 0;
    case 2: return 8;
    case 3: return 25;
    default: return 0;
  }
}

int TimeLimitFrames(int levelId) {
  switch (levelId) {
    case 1: return 2100;
    case 2: return 2160;
    case 3: return 2460;
    default: return 0;
  }
}

bool IsPlayableLevelId(int levelId) { return levelId >= 1 && levelId <= 3; }

void PlayFromStart(int sound) { PlaySoundHandle(sound, 1, 1); }

TypingGame::TypingGame(int level) {
  for (int letter = 'a'; letter <= 'z'; ++letter) heldFrames.emplace(letter, 0);
  routeTableOpened = LoadRouteTable() == 0;
  currentRow = RouteStartRow(level);
  startRow = currentRow;
  typedCount = 0;
  advancing = doorPhase = true;  // the ride begins with the door opening
  scrollOffset = 0;
  typingFrames = 0;
  cuePlayed = false;

  answerRightSound = LoadSoundFile("SE\\answer_right.ogg", 3, -1);
  answerWrongSound = LoadSoundFile("SE\\answer_wrong.ogg", 3, -1);
  openDoorSound = LoadSoundFile("SE\\open_door.ogg", 3, -1);
  closeDoorSound = LoadSoundFile("SE\\close_door.ogg", 3, -1);
  transportationSound = LoadSoundFile("SE\\transportation.ogg", 3, -1);
  typingSound = LoadSoundFile("SE\\typing.ogg", 3, -1);

  backgroundGraphics[0] = LoadGraphicFile("file\\bbackground.png", 0);
  backgroundGraphics[1] = LoadGraphicFile("file\\tbackground.png", 0);
  busDoorGraphic = LoadGraphicFile("file\\bdoor.png", 0);
  trainDoorGraphic = LoadGraphicFile("file\\tdoor.png", 0);
  signGraphics[0] = LoadGraphicFile("file\\busstop.png", 0);
  signGraphics[1] = LoadGraphicFile("file\\tstation.png", 0);
  marginGraphic = LoadGraphicFile("file\\margin.png", 0);
  clockGraphic = LoadGraphicFile("file\\clock.png", 0);
  needleGraphic = LoadGraphicFile("file\\needle.png", 0);

  textFont = CreateFontToHandle(nullptr, 32, -1, 0, -1, -1, 0, -1);
  signSpeed = kSignSpeed;
}

int TypingGame::LoadRouteTable() {
  std::FILE* file = K_fopen("file\\Textdata.csv", "r");
  if (file == nullptr) return -1;
  ReadRouteTable(file);
  std::fclose(file);
  return 0;
}

int TypingGame::ReadRouteTable(std::FILE* file) {
  for (int row = 0; row < kRouteRowCount; ++row) {
    if (ReadRouteRow(file, vehicleType[row], levelId[row], mainText[row], subText[row], targetText[row]) == 0) break;
  }
  return 0;
}

void TypingGame::SampleLetterKeys() {
  ReadAllKeyStates(keyStates);
  for (int i = 0; i < 26; ++i) {
    int& held = heldFrames[static_cast<int>('a' + i)];
    held = keyStates[kLetterKeyCodes[i]] == 1 ? held + 1 : 0;
  }
}

bool TypingGame::HasNextStop() const {
  int next = currentRow + 1;
  return next < kRouteRowCount && levelId[next] == levelId[startRow];
}

int TypingGame::UpdateTypingGame() {
  if (doorPhase && advancing) {  // the door opens
    if (!cuePlayed) {
      PlayFromStart(openDoorSound);
      cuePlayed = true;
    }
    doorOffset += kDoorStep;
    if (std::fabs(static_cast<double>(doorOffset) - 64.0) >= 64.0) {
      doorPhase = advancing = false;
      cuePlayed = false;
    }
  } else if (doorPhase) {  // the door closes
    doorOffset -= kDoorStep;
    if (!cuePlayed) {
      PlayFromStart(closeDoorSound);
      cuePlayed = true;
    }
    if (std::fabs(static_cast<double>(doorOffset) - 64.0) >= 64.0) {
      doorPhase = false;
      advancing = true;
      cuePlayed = false;
    }
  } else if (advancing) {  // moving on to the next stop
    if (!cuePlayed) {
      PlayFromStart(transportationSound);
      cuePlayed = true;
    }
    scrollOffset += kScrollStep;
    if (scrollOffset >= kMoveLength) {
      currentRow += 1;
      scrollOffset = 0;
      typedCount = 0;
      doorPhase = advancing = true;
      cuePlayed = false;
      // The stop after the last row belongs to no level, so the route ends there.
      if (currentRow >= kRouteRowCount || levelId[currentRow] != levelId[startRow]) return -1;
    }
  } else {  // typing
    SampleLetterKeys();
    typingFrames += 1;
    const char* target = targetText[currentRow];
    // Letters newly pressed in one frame are judged in alphabetical order.
    for (const auto& [letter, held] : heldFrames) {
      if (held != 1) continue;
      if (typedCount < kRouteTextBytes && target[typedCount] == letter) {
        typedCount += 1;
      } else {
        typedCount = 0;
        PlayFromStart(answerWrongSound);
      }
      if (target[0] != '\0' && target[typedCount] == '\0') {  // the stop is complete
        PlayFromStart(answerRightSound);
        doorPhase = true;
      }
      PlayFromStart(typingSound);
    }
  }
  return typingFrames > TimeLimit() ? 1 : 0;
}

TypingGame* NewTypingGame(int level) {
  void* storage = std::calloc(1, sizeof(TypingGame));
  if (storage == nullptr) return nullptr;
  return new (storage) TypingGame(level);
}

void DeleteTypingGame(TypingGame* game) {
  if (game == nullptr) return;
  for (int sound : {game->answerRightSound, game->answerWrongSound, game->openDoorSound, game->closeDoorSound,
                    game->transportationSound, game->typingSound})
    DeleteHandle(sound);
  for (int graphic : {game->backgroundGraphics[0], game->backgroundGraphics[1], game->busDoorGraphic,
                      game->trainDoorGraphic, game->signGraphics[0], game->signGraphics[1], game->marginGraphic,
                      game->clockGraphic, game->needleGraphic})
    DeleteHandle(graphic);
  DeleteHandle(game->textFont);
  game->~TypingGame();
  std::free(game);
}
