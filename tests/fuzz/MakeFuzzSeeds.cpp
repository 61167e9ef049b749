// fuzz_seeds <folder>: writes the small seed corpora of the fuzz targets, one subfolder per target, from the
// project's own writers (pictures through libpng and libjpeg and byte by byte, archives of every version through
// the archive writer, Ogg Vorbis through the fixture encoder). Each seed starts with the option bytes its target
// takes from the front of the input.
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include <png.h>

#include "ImageFixtures.h"
#include "Library/Main/KvArchiveFormat.h"
#include "tests/sound/MidiFixtures.h"
#include "tools/kvapack/KvaWriter.h"
#include "tools/moviefixture/MovieFixture.h"
#include "tools/oggfixture/OggFixture.h"

namespace {

std::string root;

void Write(const std::string& target, int index, const Bytes& options, const Bytes& body) {
  const std::string folder = root + "/" + target;
  mkdir(folder.c_str(), 0755);
  const std::string path = folder + "/seed" + std::to_string(index);
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return;
  std::fwrite(options.data(), 1, options.size(), file);
  std::fwrite(body.data(), 1, body.size(), file);
  std::fclose(file);
}

Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

void ImageSeeds() {
  std::vector<Bytes> pictures = {
      MakePng(3, 2, PNG_COLOR_TYPE_RGB_ALPHA, 8, {Bytes(12, 9), Bytes(12, 200)}),
      MakePng(2, 2, PNG_COLOR_TYPE_GRAY_ALPHA, 8, {{1, 2, 3, 4}, {5, 6, 7, 8}}),
      MakePng(4, 1, PNG_COLOR_TYPE_PALETTE, 2, {{0x1B}}, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, {0, 128}),
      MakePng(9, 9, PNG_COLOR_TYPE_RGB, 8, std::vector<Bytes>(9, Bytes(27, 77)), {}, {}, true),
      MakeJpeg(16, 8, 3, Bytes(16 * 8 * 3, 120)),
      MakeJpeg(8, 8, 1, Bytes(64, 30)),
      MakeRawBgra(2, 2, false, Bytes(16, 5)),
  };
  BmpSpec shortTable;
  shortTable.width = 4;
  shortTable.height = 2;
  shortTable.bitCount = 8;
  shortTable.colorsUsed = 3;
  shortTable.colorTable = {0x102030, 0x405060, 0x708090};
  shortTable.pixels = {0, 1, 2, 1, 2, 1, 0, 0};
  pictures.push_back(MakeBmp(shortTable));
  BmpSpec alpha;
  alpha.width = 2;
  alpha.height = -1;
  alpha.bitCount = 32;
  alpha.compression = 3;
  alpha.infoSize = 124;
  alpha.headerMasks = {0xFF0000, 0xFF00, 0xFF, 0xFF000000u};
  alpha.pixels = {1, 2, 3, 4, 5, 6, 7, 8};
  pictures.push_back(MakeBmp(alpha));
  BmpSpec rle;
  rle.width = 4;
  rle.height = 2;
  rle.bitCount = 8;
  rle.compression = 1;
  rle.colorTable = {0xFF0000, 0x00FF00};
  rle.pixels = {3, 1, 0, 0, 2, 0, 0, 2, 1, 0, 0, 1};
  pictures.push_back(MakeBmp(rle));
  TgaSpec tga;
  tga.type = 10;
  tga.pixelBits = 16;
  tga.descriptor = 1;
  tga.data = {0x81, 0x1F, 0x80, 0x81, 0x00, 0x7C};
  tga.footer = true;
  pictures.push_back(MakeTga(tga));
  DdsSpec dds;
  dds.data = Bytes(64, 33);
  pictures.push_back(MakeDds(dds));
  int index = 0;
  for (const Bytes& picture : pictures) {
    Write("fuzz_images", index++, {0x00, 0x00}, picture);
    Write("fuzz_images", index++, {0x0F, 0x00}, picture);
  }
}

void ArchiveSeeds() {
  // Versions 0 and 1 store every file plain (their entries have no stored size); from version 2 on the first and
  // the last file are compressed, so that the reads through the block decoder are in the seeds of every version
  // that has them.
  std::vector<kva::WriterEntry> entries(4);
  entries[0].path = "a.txt";
  entries[0].data = Text("kelvo kelvo kelvo kelvo kelvo kelvo kelvo kelvo");
  entries[0].storage = kva::Storage::kCompressed;
  entries[1].path = "dir\\b.bin";
  entries[1].data = Bytes(40, 7);
  entries[1].storage = kva::Storage::kPlain;
  entries[2].path = "dir\\sub\\c.txt";
  entries[2].data = Text("pindro");
  entries[3].path = "dir\\sub\\d.bin";
  for (int i = 0; i < 600; ++i) entries[3].data.push_back(static_cast<std::uint8_t>(i % 7 * 40 + i / 150));
  entries[3].storage = kva::Storage::kCompressed;
  int index = 0;
  for (int version = 0; version <= kArchiveMaxVersion; ++version) {
    kva::WriterOptions options;
    options.version = version;
    const Bytes archive = kva::WriteArchive(entries, options);
    for (std::uint8_t mode : {0, 2, 5}) Write("fuzz_archives", index++, {mode, 0}, archive);
  }
}

void SoundSeeds() {
  Bytes wave = Text("RIFF");
  PutU32(wave, 36 + 8);
  for (const char* part : {"WAVEfmt "}) wave.insert(wave.end(), part, part + 8);
  PutU32(wave, 16);
  PutU16(wave, 1);
  PutU16(wave, 1);
  PutU32(wave, 8000);
  PutU32(wave, 16000);
  PutU16(wave, 2);
  PutU16(wave, 16);
  wave.insert(wave.end(), {'d', 'a', 't', 'a'});
  PutU32(wave, 8);
  PutBytes(wave, {1, 0, 2, 0, 3, 0, 4, 0});
  const Bytes options = {0x00, 10, 5, 0, 0, 0, 200, 0, 0, 0};
  Write("fuzz_sound_convert", 0, options, wave);
  Write("fuzz_sound_convert", 1, options, EncodeOggVorbisFixture({{1, 8000, 600}}));
  Write("fuzz_sound_convert", 2, options, EncodeOggVorbisFixture({{2, 8000, 300}, {2, 8000, 400}}));
}

void RouteSeeds() {
  Write("fuzz_route_table", 0, {},
        Text("1,1,Tokyo,tokyo,toukyou\r\n1,1,\x93\x8c\x8b\x9e,\x82\xc6\x82\xa4,toukyou\r\n2,2,A B,a b,ab\n"));
  Write("fuzz_route_table", 1, {}, Text("1,3,x,y,z\n9,9,,\n1,1," + std::string(150, 'w') + ",s,t\n"));
}

// Pictures whose every pixel differs from its neighbours, so that a colour, a column or a row taken from the
// wrong place shows in the target's check.
Bytes Varied(std::size_t count, int step) {
  Bytes b(count);
  for (std::size_t i = 0; i < count; ++i) b[i] = static_cast<std::uint8_t>(17 + i * static_cast<std::size_t>(step));
  return b;
}

void DibSeeds() {
  // The header, then its colour table (256 distinct colours) or its three masks.
  auto info = [&](int width, int height, int bits, std::uint32_t compression, std::uint32_t sizeImage) {
    Bytes h;
    PutU32(h, 40);
    PutU32(h, static_cast<std::uint32_t>(width));
    PutU32(h, static_cast<std::uint32_t>(height));
    PutU16(h, 1);
    PutU16(h, static_cast<unsigned>(bits));
    PutU32(h, compression);
    PutU32(h, sizeImage);
    for (int i = 0; i < 4; ++i) PutU32(h, 0);
    if (compression == 3) {
      for (std::uint32_t mask : {0xF800u, 0x7E0u, 0x1Fu}) PutU32(h, mask);
    } else {
      for (unsigned i = 0; i < 256; ++i)
        PutBytes(h, {static_cast<std::uint8_t>(i * 3), static_cast<std::uint8_t>(255 - i),
                     static_cast<std::uint8_t>(i * 7 + 1), 0});
    }
    h.resize(40 + 256 * 4, 0);
    return h;
  };
  std::vector<Bytes> pictures;
  pictures.push_back(info(4, 4, 24, 0, 0));
  PutBytes(pictures.back(), Varied(48, 37));
  pictures.push_back(info(4, 4, 8, 1, 10));
  PutBytes(pictures.back(), {4, 1, 0, 0, 2, 3, 0, 2, 0, 1});
  pictures.push_back(info(5, 3, 4, 0, 0));
  PutBytes(pictures.back(), Varied(12, 29));
  pictures.push_back(info(16, 3, 16, 3, 0));
  PutBytes(pictures.back(), Varied(96, 53));
  pictures.push_back(info(9, -3, 32, 0, 0));
  PutBytes(pictures.back(), Varied(108, 11));
  // Placement: destination x and y, width and height, source x and y, first scan line and count, and the target
  // (bit 0: 4-byte pixels, bit 1: stored bottom-up).
  const Bytes placements[] = {{0, 0, 16, 16, 0, 0, 0, 16, 1}, {3, 2, 7, 3, 1, 1, 1, 2, 2}};
  int index = 0;
  for (const Bytes& picture : pictures)
    for (const Bytes& placement : placements) Write("fuzz_dib_decode", index++, placement, picture);
}

void WindowTextSeeds() {
  Write("fuzz_window_text", 0, {0}, Text("plain text \xE3\x83\x86\xE3\x82\xB9\xE3\x83\x88"));
  Write("fuzz_window_text", 1, {1}, Text("/tmp/a.png\n/home/\xE3\x83\x86/b.txt\nrelative"));
}

void MovieSeeds() {
  MovieFixtureRecipe recipe;
  recipe.Width = 32;
  recipe.Height = 32;
  recipe.Frames = 6;
  recipe.Quality = 10;
  const Bytes moves = {3, 0x85, 1, 0xFF, 2, 0x81};
  Write("fuzz_theora_movie", 0, moves, EncodeTheoraMovieFixture(recipe));
  recipe.PacketsPerPage = 0;
  recipe.PageFill = 30;
  recipe.ChromaFormat = 422;
  recipe.OffsetX = 3;
  recipe.OffsetY = 2;
  Write("fuzz_theora_movie", 1, moves, EncodeTheoraMovieFixture(recipe));
  recipe.SoundChannels = 1;
  recipe.SoundRate = 8000;
  recipe.GranuleJumpAt = 3;
  recipe.GranuleJumpBy = 4;
  Write("fuzz_theora_movie", 2, moves, EncodeTheoraMovieFixture(recipe));
}

void MidiSeeds() {
  Write("fuzz_midi_file", 0, {}, midifix::TwoNoteTune());
  midifix::Track conductor;
  conductor.Tempo(0, 400000).Tempo(96, 600000).End(96);
  midifix::Track notes;
  notes.Program(0, 9, 0).NoteOn(0, 9, 36, 120).Event(24, {38, 100}).Event(0, {0xF0, 0x02, 0x01, 0xF7})
      .NoteOff(24, 9, 36).End(0);
  Write("fuzz_midi_file", 1, {}, midifix::File(1, 96, {conductor, notes}));
  Write("fuzz_midi_file", 2, {}, midifix::File(0, static_cast<std::uint16_t>((0x100 - 25) << 8 | 40), {notes}));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fuzz_seeds <folder>\n");
    return 2;
  }
  root = argv[1];
  mkdir(root.c_str(), 0755);
  ImageSeeds();
  ArchiveSeeds();
  SoundSeeds();
  RouteSeeds();
  DibSeeds();
  WindowTextSeeds();
  MovieSeeds();
  MidiSeeds();
  return 0;
}
