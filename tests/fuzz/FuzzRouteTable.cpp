// The game's route table from outside: rows read into a ride's table from the input as a file. Every text ends
// within its 100 bytes and no more than 50 rows are read.
#include <cstdio>
#include <cstring>

#include "FuzzSupport.h"
#include "Pindro.h"

namespace {
TypingGame* game = nullptr;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // No engine is started and no route file is there: the ride's pictures and sounds are simply not loaded.
  game = NewTypingGame(1);
  return game != nullptr ? 0 : 1;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::memset(game->mainText, 0x7F, sizeof game->mainText);
  std::memset(game->subText, 0x7F, sizeof game->subText);
  std::memset(game->targetText, 0x7F, sizeof game->targetText);
  std::memset(game->vehicleType, 0, sizeof game->vehicleType);
  std::memset(game->levelId, 0, sizeof game->levelId);
  std::FILE* file = fmemopen(const_cast<std::uint8_t*>(data), size, "r");
  if (file == nullptr) return 0;
  game->ReadRouteTable(file);
  std::fclose(file);
  for (int row = 0; row < kRouteRowCount; ++row) {
    // A text the row reached is ended inside its field; one it did not reach is untouched.
    for (const char* text : {game->mainText[row], game->subText[row], game->targetText[row]})
      FUZZ_CHECK(text[0] == 0x7F || strnlen(text, kRouteTextBytes) < static_cast<std::size_t>(kRouteTextBytes));
  }
  return 0;
}
