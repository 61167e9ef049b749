// The game's assets as the build leaves them in the run folder: every file the game loads is there, the
// pictures load through the engine as RGBA at the sizes the draw calls expect, the sounds decode through the
// engine's Ogg Vorbis path at their planned lengths, and the route table reads with the game's own reader into
// three routes within the sign's limits.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "../support/LogText.h"
#include "Library/Main/KvImageLoad.h"
#include "Library/Main/KvSoundConvert.h"
#include "Pindro.h"

namespace {

// Every asset path is built from this folder plus "/file/" for pictures and the route table or
// "/SE/" for sounds.
const std::string kRunFolder = PINDRO_RUN_DIR;

// One picture to check: its file name under "/file/" and the width and height the test expects.
struct PictureCase {
  const char* name;
  int width, height;  // 0: checked by the case's own rule
};

TEST(AssetCheck, PicturesLoadAsRgbaAtTheirSizes) {
  const PictureCase cases[] = {
      {"titles.png", 640, 480},     {"titles1.png", 640, 480},  {"titles2.png", 640, 480},
      {"titles3.png", 640, 480},    {"result.png", 640, 480},   {"bbackground.png", 640, 480},
      {"tbackground.png", 640, 480}, {"bdoor.png", 640, 480},   {"tdoor.png", 320, 480},
      {"margin.png", 320, 240},     {"busstop.png", 0, 480},    {"tstation.png", 0, 480},
      {"clock.png", 0, 0},          {"needle.png", 0, 0},       {"PressAnyKey.png", 0, 0},
  };
  // Holds the size of whichever of clock.png and needle.png comes first, with {0, 0} meaning
  // neither has been seen yet; the second must match it, so a 120x120 clock requires a 120x120
  // needle.
  int clockSize[2] = {0, 0};
  for (const PictureCase& c : cases) {
    SCOPED_TRACE(c.name);
    BaseImage image;
    // An ASSERT inside the loop ends the whole test, so one missing or empty file stops every
    // later case too.
    const std::string bytes = ReadWholeFile(kRunFolder + "/file/" + c.name);
    ASSERT_FALSE(bytes.empty());
    ASSERT_EQ(0, LoadBaseImage(nullptr, bytes.data(), static_cast<int>(bytes.size()), 1, &image, 0));
    // 32 bits a pixel with the alpha mask in the top byte is the RGBA layout the draw calls
    // expect.
    EXPECT_EQ(32, image.Format.BitsPerPixel);
    EXPECT_EQ(0xFF000000u, image.Format.AlphaMask);
    if (c.width != 0) {
      EXPECT_EQ(c.width, image.Width);
    }
    if (c.height != 0) {
      EXPECT_EQ(c.height, image.Height);
    }
    // Even sizes make half of each dimension a whole number.
    EXPECT_EQ(0, image.Width % 2);
    EXPECT_EQ(0, image.Height % 2);
    // Only these two pictures have no fixed size; they are held to 160x160 at most and to one
    // shared size.
    if (std::strcmp(c.name, "clock.png") == 0 || std::strcmp(c.name, "needle.png") == 0) {
      EXPECT_LE(image.Width, 160);
      EXPECT_LE(image.Height, 160);
      if (clockSize[0] == 0) {
        clockSize[0] = image.Width;
        clockSize[1] = image.Height;
      } else {
        EXPECT_EQ(clockSize[0], image.Width);  // clock and needle turn about one centre
        EXPECT_EQ(clockSize[1], image.Height);
      }
    }
    ReleaseBaseImage(&image);
  }
}

TEST(AssetCheck, SoundsDecodeAtTheirPlannedLengths) {
  const struct {
    const char* name;
    double seconds;
  } cases[] = {
      {"choice.ogg", 0.115},        {"select.ogg", 0.385},       {"success.ogg", 1.19},
      {"failure.ogg", 1.1},         {"bgm.ogg", 32.0},           {"answer_right.ogg", 0.36},
      {"answer_wrong.ogg", 0.16},   {"open_door.ogg", 0.48},     {"close_door.ogg", 0.54},
      {"transportation.ogg", 1.1},  {"typing.ogg", 0.03},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bytes = ReadWholeFile(kRunFolder + "/SE/" + c.name);
    ASSERT_FALSE(bytes.empty());
    // The sound is decoded from memory; the DataStream pairs the memory stream's function table
    // with this stream.
    MemoryStream* memory = CreateMemoryStream(bytes.data(), static_cast<int>(bytes.size()));
    ASSERT_NE(nullptr, memory);
    DataStream stream{*GetMemoryStreamFunctions(), memory};
    SoundConvertRecord record;
    ASSERT_EQ(0, OpenSoundConversion(&record, &stream, kSoundConvertDisableWave, 2, 0));
    // Ogg Vorbis must be the method chosen, with wave input turned off by the flag.
    EXPECT_EQ(kSoundConvertMethodOgg, record.Method);
    K_WAVEFORMATEX format;
    GetConvertedFormat(&record, &format);
    EXPECT_EQ(1, format.nChannels);
    EXPECT_EQ(44100u, format.nSamplesPerSec);
    // Seconds are the converted byte count over 2 bytes a sample times 44100 samples a second for
    // one channel: bgm.ogg at 32 s is 2,822,400 bytes, and the 0.01 s tolerance is 882 bytes.
    const double seconds = static_cast<double>(GetConvertedSize(&record)) / (2.0 * 44100.0);
    EXPECT_NEAR(c.seconds, seconds, 0.01);
    // The conversion is closed before the memory stream it reads from.
    CloseConversion(&record);
    CloseMemoryStream(memory);
  }
}

TEST(AssetCheck, RouteTableHoldsThreeRoutesWithinTheLimits) {
  const std::string path = kRunFolder + "/file/Textdata.csv";
  std::FILE* file = std::fopen(path.c_str(), "r");
  ASSERT_NE(nullptr, file);
  TypingGame* game = NewTypingGame(1);
  ASSERT_NE(nullptr, game);
  // Rows the reader leaves unfilled then read as level 0, which ends the stop count of the level
  // before them.
  std::memset(game->levelId, 0, sizeof game->levelId);
  std::memset(game->vehicleType, 0, sizeof game->vehicleType);
  game->ReadRouteTable(file);
  std::fclose(file);

  const struct {
    int level, startRow, minStops, maxStops;
  } routes[] = {{1, 0, 8, 8}, {2, 8, 17, 17}, {3, 25, 2, 25}};
  for (const auto& route : routes) {
    SCOPED_TRACE(route.level);
    int stops = 0;
    // Counting stops at the table's end or at the first row of another level.
    for (int row = route.startRow; row < kRouteRowCount && game->levelId[row] == route.level; ++row) {
      ++stops;
      EXPECT_TRUE(game->vehicleType[row] == 1 || game->vehicleType[row] == 2);
      EXPECT_LE(std::strlen(game->mainText[row]), 16u);
      EXPECT_LE(std::strlen(game->subText[row]), 36u);
      const std::string target = game->targetText[row];
      EXPECT_FALSE(target.empty());
      EXPECT_LE(target.size(), 30u);
      // npos means every character is a lowercase ASCII letter; the empty case is checked
      // separately above.
      EXPECT_EQ(std::string::npos, target.find_first_not_of("abcdefghijklmnopqrstuvwxyz")) << target;
    }
    EXPECT_GE(stops, route.minStops);
    EXPECT_LE(stops, route.maxStops);
  }
  // Level 3 rides a bus, then a train.
  EXPECT_EQ(1, game->vehicleType[25]);
  // Walks forward from row 25 while the next row is still level 3, leaving the index of its last
  // stop.
  int lastLevel3 = 25;
  while (lastLevel3 + 1 < kRouteRowCount && game->levelId[lastLevel3 + 1] == 3) ++lastLevel3;
  EXPECT_EQ(2, game->vehicleType[lastLevel3]);
  DeleteTypingGame(game);
}

}  // namespace
