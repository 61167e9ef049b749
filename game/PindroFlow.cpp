// The game's screens: the title with the level selection, the ride and the result with its grade.
#include <cmath>
#include <numbers>

#include "Library/Main/KvFont.h"
#include "Library/Main/KvGraphics.h"
#include "Library/Main/KvInput.h"
#include "Library/Main/KvLog.h"
#include "Library/Main/KvSound.h"
#include "Library/Main/Windows/KvWindow.h"
#include "Pindro.h"

namespace {

constexpr int kActionLockFrames = 10;  // Left, Right and Space are accepted from the 11th frame after an action
constexpr int kGradeShownAfter = 90;   // result frames before the grade shows
constexpr int kLeaveAllowedAfter = 150;  // result frames before an input leaves the result

// The prompt picture at half size, fading in and out.
void DrawBlinkingPrompt(PindroLoop* loop, int x, int y) {
  const int alpha = 155 - static_cast<int>(std::cos(loop->blinkPhase) * -100.0);
  SetDrawBlending(1, alpha);
  DrawGraphicRotated(x, y, 0.5, 0.0, loop->promptGraphic, 1, 0);
  SetDrawBlending(0, 255);
  loop->blinkPhase += 0.15;
}

// A fixed text ringed by sixteen dark copies on an ellipse 3 pixels wide and 2 high.
void DrawOutlinedText(int x, int y, int font, const char* text, unsigned int color) {
  const unsigned int dark = PackScreenColor(20, 20, 20);
  for (int j = 0; j < 16; ++j) {
    const double theta = j * std::numbers::pi * 0.125;
    DrawFormattedTextWithFont(static_cast<int>(std::sin(theta) * 3.0 + x), static_cast<int>(std::cos(theta) * 2.0 + y),
                              dark, font, "%s", text);
  }
  DrawFormattedTextWithFont(x, y, color, font, "%s", text);
}

void StepTitle(PindroLoop* loop) {
  if (!loop->titlePassed) {
    if (FindFirstPressedInput(7) != 0) {
      PlayFromStart(loop->selectSound);
      loop->titlePassed = true;
      loop->framesSinceAction = 0;
    }
    DrawGraphicAt(0, 0, loop->titleGraphic, 1);
  } else {
    if (IsKeyPressed(kKeyLeft) && loop->framesSinceAction > kActionLockFrames) {
      PlayFromStart(loop->choiceSound);
      loop->selectedLevel -= 1;
      loop->framesSinceAction = 0;
    }
    if (IsKeyPressed(kKeyRight) && loop->framesSinceAction > kActionLockFrames) {
      PlayFromStart(loop->choiceSound);
      loop->selectedLevel += 1;
      loop->framesSinceAction = 0;
    }
    if (loop->selectedLevel < 1) loop->selectedLevel = 1;
    if (loop->selectedLevel > 3) loop->selectedLevel = 3;
    if (IsKeyPressed(kKeySpace) && loop->framesSinceAction > kActionLockFrames) {
      TypingGame* game = NewTypingGame(loop->selectedLevel);
      // A route table without a playable level at the start row (missing, empty or broken) starts no ride.
      if (game != nullptr && IsPlayableLevelId(game->levelId[game->startRow])) {
        loop->game = game;
        PlayFromStart(loop->selectSound);
        loop->screenState = 1;
        loop->routeLevelId = game->levelId[game->startRow];
      } else {
        // Space would otherwise do nothing without a word: the log says why no ride starts.
        if (game == nullptr)
          WriteLogText("走行を始めるメモリが確保できませんでした\n");
        else if (!game->routeTableOpened)
          WriteLogText("路線表 file\\Textdata.csv を開けないため走行を始められません\n");
        else
          WriteLogFormat("路線表 file\\Textdata.csv にレベル %d の走行できる行がないため走行を始められません",
                         loop->selectedLevel);
        DeleteTypingGame(game);
      }
    }
  }
  if (!loop->titlePassed) {
    DrawBlinkingPrompt(loop, 320, 200);
  } else {
    DrawGraphicAt(0, 0, loop->levelGraphics[loop->selectedLevel - 1], 1);
    loop->blinkPhase = 0.0;
  }
}

void StepRide(PindroLoop* loop) {
  if (IsSoundHandlePlaying(loop->bgmSound) == 0) PlayFromStart(loop->bgmSound);
  loop->rideResult = loop->game->UpdateTypingGame();
  if (loop->rideResult != 0) {
    loop->screenState = 2;
    loop->framesSinceAction = 0;
    loop->resultFrames = 0;
    StopSoundHandle(loop->bgmSound);
    loop->framesUsed = loop->game->typingFrames;
  }
  DrawRideScene(loop->game);
  SetDrawBlending(1, 128);
  DrawRectangle(50, 400, 590, 450, PackScreenColor(0, 0, 0), 1);
  SetDrawBlending(0, 0);
  DrawTypingHud(loop->game);
}

void StepResult(PindroLoop* loop) {
  DrawGraphicAt(0, 0, loop->resultGraphic, 1);
  bool left = false;
  if (loop->resultFrames > kLeaveAllowedAfter) {
    if (FindFirstPressedInput(7) != 0) {
      left = true;
      loop->framesSinceAction = 0;
      loop->screenState = 0;
      loop->titlePassed = false;
      loop->resultCuePlayed = false;
      loop->blinkPhase = 0.0;
      DeleteTypingGame(loop->game);
      loop->game = nullptr;
    }
    DrawBlinkingPrompt(loop, 320, 420);
  }
  if (loop->resultFrames > kGradeShownAfter && !left) {
    if (loop->rideResult == 1) {
      DrawOutlinedText(520, 300, loop->largeFont, "F", PackScreenColor(155, 155, 100));
      if (!loop->resultCuePlayed) {
        PlayFromStart(loop->failureSound);
        loop->resultCuePlayed = true;
      }
    } else {
      if (!loop->resultCuePlayed) {
        PlayFromStart(loop->successSound);
        loop->resultCuePlayed = true;
      }
      DrawOutlinedText(520, 300, loop->largeFont, GradeForFrames(loop->routeLevelId, loop->framesUsed),
                       PackScreenColor(255, 255, 255));
    }
  }
  DrawOutlinedText(320, 240, loop->smallFont, "あなたの成績は...", PackScreenColor(255, 255, 255));
  loop->resultFrames += 1;
}

}  // namespace

const char* GradeForFrames(int levelId, int framesUsed) {
  // Bounds of A, B and C in typing frames; the grade is the first whose bound the frames stay below.
  static const int kBounds[3][3] = {{840, 1200, 1560}, {1080, 1440, 1800}, {1380, 1740, 2100}};
  static const char* const kGrades[4] = {"A", "B", "C", "D"};
  if (!IsPlayableLevelId(levelId)) return "D";
  for (int i = 0; i < 3; ++i)
    if (framesUsed < kBounds[levelId - 1][i]) return kGrades[i];
  return kGrades[3];
}

int StartPindro(PindroLoop* loop) {
  ChangeWindowMode(0);
  SetWindowCaption("Pindro");
  if (InitializeEngine() == -1) return -1;
  SetScreenMode(1600, 900, 24, 60);  // refused (24 bits): the engine keeps 640x480 with 16 bits
  SelectDrawTarget(-2);
  SetClearColor(0, 0, 255);
  loop->titleGraphic = LoadGraphicFile("file\\titles.png", 0);
  loop->choiceSound = LoadSoundFile("SE\\choice.ogg", 3, -1);
  loop->selectSound = LoadSoundFile("SE\\select.ogg", 3, -1);
  loop->successSound = LoadSoundFile("SE\\success.ogg", 3, -1);
  loop->failureSound = LoadSoundFile("SE\\failure.ogg", 3, -1);
  loop->bgmSound = LoadSoundFile("SE\\bgm.ogg", 3, -1);
  loop->promptGraphic = LoadGraphicFile("file\\PressAnyKey.png", 0);
  loop->levelGraphics[0] = LoadGraphicFile("file\\titles2.png", 0);
  loop->levelGraphics[1] = LoadGraphicFile("file\\titles3.png", 0);
  loop->levelGraphics[2] = LoadGraphicFile("file\\titles1.png", 0);
  loop->resultGraphic = LoadGraphicFile("file\\result.png", 0);
  loop->smallFont = CreateFontToHandle(nullptr, 32, -1, 0, -1, -1, 0, -1);
  loop->largeFont = CreateFontToHandle(nullptr, 96, -1, 0, -1, -1, 0, -1);
  return 0;
}

bool StepPindroFrame(PindroLoop* loop) {
  if (ProcessFrameMessages() != 0) return false;
  if (ClearDrawTarget(nullptr) != 0) return false;
  if (IsKeyPressed(kKeyEscape)) return false;
  loop->framesSinceAction += 1;
  switch (loop->screenState) {
    case 0: StepTitle(loop); break;
    case 1: StepRide(loop); break;
    case 2: StepResult(loop); break;
    default: break;
  }
  PresentFrame();
  return true;
}

int EndPindro(PindroLoop* loop) {
  // A ride left by Escape is still allocated: free it before the engine ends.
  DeleteTypingGame(loop->game);
  loop->game = nullptr;
  TerminateEngine();
  return 0;
}

int RunPindro() {
  PindroLoop loop;
  if (StartPindro(&loop) == -1) return -1;
  while (StepPindroFrame(&loop)) {
  }
  return EndPindro(&loop);
}
