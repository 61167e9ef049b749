// The ride frame: the scrolling scene with the stop signs and their texts, the doors, the typed letters and the
// clock. Neither call changes the ride.
#include <cstring>
#include <numbers>

#include "Library/Main/KvFont.h"
#include "Library/Main/KvGraphics.h"
#include "Pindro.h"

namespace {

// Pictures exist for vehicle types 1 (bus) and 2 (train) only.
bool HasVehiclePictures(int vehicleType) { return vehicleType == 1 || vehicleType == 2; }

int TextLength(const char* text) { return static_cast<int>(strnlen(text, kRouteTextBytes)); }

// The three texts of a row's sign, shifted by `shift` (the sign's offset from the centre).
void DrawSignTexts(const TypingGame* game, int row, int shift) {
  const unsigned int black = PackScreenColor(0, 0, 0);
  const char* name = game->mainText[row];
  const char* reading = game->subText[row];
  const char* target = game->targetText[row];
  DrawTextWithFont(shift + 340 - 10 * TextLength(name), 130, name, black, game->textFont, 0, 0);
  DrawTextWithDefaultFont(shift + 325 - 4 * TextLength(reading), 170, reading, black, 0);
  DrawTextWithDefaultFont(shift + 325 - 4 * TextLength(target), 190, target, black, 0);
}

}  // namespace

void DrawRideScene(const TypingGame* game) {
  const int s = game->scrollOffset % 640;
  const int k = game->signSpeed;
  const int type = game->vehicleType[game->currentRow];
  const bool pictures = HasVehiclePictures(type);
  const int background = pictures ? game->backgroundGraphics[type - 1] : -1;
  const int sign = pictures ? game->signGraphics[type - 1] : -1;
  const bool next = game->HasNextStop();

  if (pictures) {
    DrawGraphicRotated(s + 320, 240, 1.0, 0.0, background, 1, 0);
    DrawGraphicRotated(s * k + 320, 240, 1.0, 0.0, sign, 1, 0);
    DrawGraphicRotated(s - 320, 240, 1.0, 0.0, background, 1, 0);
    // The next stop comes in with the current vehicle's sign.
    if (next) DrawGraphicRotated((s - 640) * k + 320, 240, 1.0, 0.0, sign, 1, 0);
  }
  DrawSignTexts(game, game->currentRow, s * k);
  if (next) DrawSignTexts(game, game->currentRow + 1, (s - 640) * k);

  if (type == 1) {
    DrawGraphicAt(-5 * game->doorOffset, 0, game->busDoorGraphic, 1);
    DrawGraphicRotated(320, 240, 2.0, 0.0, game->marginGraphic, 1, 0);
  } else if (type == 2) {
    DrawGraphicRotated(2 * (80 - game->doorOffset), 240, 1.0, 0.0, game->trainDoorGraphic, 1, 0);
    DrawGraphicRotated(2 * game->doorOffset + 480, 240, 1.0, 0.0, game->trainDoorGraphic, 1, 1);
  }
}

void DrawTypingHud(const TypingGame* game) {
  const unsigned int white = PackScreenColor(255, 255, 255);
  const char* target = game->targetText[game->currentRow];
  for (int i = 0; i < game->typedCount && i < kRouteTextBytes; ++i)
    DrawFormattedTextWithDefaultFont(60 + 10 * i, 420, white, "%c", target[i]);
  DrawGraphicRotated(550, 80, 1.0, 0.0, game->clockGraphic, 1, 0);
  const double limit = game->TimeLimit();
  const double angle = limit > 0.0 ? game->typingFrames / limit * 4.0 * std::numbers::pi / 3.0 : 0.0;
  DrawGraphicRotated(550, 80, 1.0, angle, game->needleGraphic, 1, 0);
}
